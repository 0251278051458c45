/*
 * Supplies the event monitor's own part of a command line that shared service code parses and
 * carries out. ParseCommandLine hands a rule table and the help pieces to ParseServiceSwitches,
 * which fills the switch map and passes accepted values to a callback; the callback stores the
 * instance name in the globals. PerformServiceActions then takes the same map and runs at most one
 * service action under the names GetServiceIdentity builds.
 */
#include "eventmonitor/program/ev_command_line.h"

#include "common/runtime/vl_command_line.h"
#include "common/runtime/vl_log_format.h"
#include "eventmonitor/store/ev_globals.h"

namespace vl::qv::event_monitor {

namespace {

// Between the service switches and the help switch.
constexpr const char16_t* kHelpPieces[] = {
    u"  --log-level:<log-level#>\n\n",
    u"    The logging level must be a valid log_levels_t value from log_level_fatal [1]\n",
    u"    thru log_level_debug [8] {or log_level_developer [9]}.  This value will override\n",
    u"    the value for logging level that is obtained from the configuration file.\n\n",
    u"    Use only with the \"--daemon\" switch.\n\n\n",
    u"  --instance-name:<instance-name>\n\n",
    u"    The instance-name value must not have any spaces or punctuation characters\n",
    u"    in it.  Restrict the range of values to mixed case alphanumerics [lower\n",
    u"    case on Linux].\n\n",
    u"    Use with the \"--daemon\" switch or the \"--svc-*\" switches.\n\n\n",
    u"  --create-dirs\n\n",
    u"    Forces the creation of the data & config directories in the default location\n",
    u"    if they do not already exist.\n\n",
    u"    Use with the \"--daemon\" switch or the \"--svc-install\" switch.\n\n\n",
    u"  --daemon\n\n",
    u"    Run the program's main loop and do normal application processing.  If this\n",
    u"    switch is missing, the program will not run as normal.  This switch cannot\n",
    u"    be specified in combination with any of the \"--svc-*\" switches.\n\n",
    u"    Use the \"--instance-name\" switch if running as a specific instance of the\n",
    u"    application.\n\n\n",
};

constexpr VLSwitchRule kSwitches[] = {
    {u"--instance-name", VLSwitchKind::Value, &IsValidInstanceName},
    {u"--log-level", VLSwitchKind::LogLevel},
    {u"--create-dirs", VLSwitchKind::Flag, nullptr, true},
};

}  // namespace

VLStringWCHAR GetCommandLineHelpText() {
    return ServiceSwitchHelp(kHelpPieces);
}

bool ParseCommandLine(const std::vector<VLStringWCHAR>& xArgs, EventGlobals* pGlobals, SwitchMap& mapSwitches,
                      bool& bDaemon) {
    VLSwitchTable xTable;
    xTable.xRules = kSwitches;
    xTable.xHelpPieces = kHelpPieces;
    // Only the instance name is passed on here; the other switches reach the caller through
    // mapSwitches alone. The null test allows parsing without globals, as the tests do.
    xTable.fnTaken = [pGlobals](const VLStringWCHAR& sName, const VLStringWCHAR& sValue) {
        if (sName == u"--instance-name" && pGlobals != nullptr) pGlobals->SetInstanceName(sValue);
    };
    return ParseServiceSwitches(xArgs, xTable, mapSwitches, bDaemon);
}

ServiceIdentity GetServiceIdentity(const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sInstance) {
    return MakeServiceIdentity(sProgramFileSpec, sInstance, u"Quorvane v1.0 for AD: Windows Event Monitor",
                               u"Quorvane for Active Directory - Windows Event Monitor");
}

bool PerformServiceActions(const SwitchMap& mapSwitches, const VLStringWCHAR& sProgramFileSpec,
                           const VLStringWCHAR& sInstance, const std::function<bool()>& fnLoadConfiguration,
                           std::int32_t& nExitCode) {
    // Checked before anything else, so with "--daemon" the configuration is not loaded here even
    // if "--create-dirs" is given, and nExitCode keeps the caller's value.
    if (mapSwitches.count(u"--daemon") != 0) return true;
    const ServiceIdentity xService = GetServiceIdentity(sProgramFileSpec, sInstance);
    if (mapSwitches.count(u"--create-dirs") != 0 && fnLoadConfiguration) fnLoadConfiguration();

    for (const auto& [sSwitch, sValue] : mapSwitches) {
        VLResult r = VLR_SUCCESS;
        // False means that the switch names no action, as with "--instance-name", and the loop
        // moves on. The first real action ends the loop; the parser refuses two "--svc-*" switches
        // together, so the map's order does not decide which one runs.
        if (!PerformServiceAction(sSwitch, xService, sProgramFileSpec, sInstance, r)) continue;
        nExitCode = r;
        return VLSucceeded(r);
    }
    // Reached when no switch named an action, for instance "--create-dirs" alone: success, with
    // nExitCode untouched.
    return true;
}

}  // namespace vl::qv::event_monitor
