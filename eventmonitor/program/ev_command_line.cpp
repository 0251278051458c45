#include "eventmonitor/program/ev_command_line.h"

#include "common/runtime/vl_command_line.h"
#include "common/runtime/vl_log_format.h"
#include "eventmonitor/store/ev_globals.h"

namespace vl::qv::event_monitor {

namespace {

constexpr const char16_t* kHelpPieces[] = {
    u"The following command line switches are supported:\n\n",
    u"  --svc-install\n\n",
    u"    Installs the program as a native NT service.\n",
    u"    Program terminates immediately after performing this task.\n\n",
    u"    Use the \"--instance-name\" switch if installing a specific\n",
    u"    instance of the service.\n\n\n",
    u"  --svc-uninstall\n\n",
    u"    Uninstalls the program from the native NT service database.\n",
    u"    Program terminates immediately after performing this task.\n\n",
    u"    Use the \"--instance-name\" switch if uninstalling a specific\n",
    u"    instance of the service.\n\n\n",
    u"  --svc-start\n\n",
    u"    Start the native NT service associated with the program.\n",
    u"    Program terminates immediately after performing this task.\n\n",
    u"    Use the \"--instance-name\" switch if starting a specific\n",
    u"    instance of the service.\n\n\n",
    u"  --svc-stop\n\n",
    u"    Stop the native NT service associated with the program.\n",
    u"    Program terminates immediately after performing this task.\n\n",
    u"    Use the \"--instance-name\" switch if stopping a specific\n",
    u"    instance of the service.\n\n\n",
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
    u"  --help or -?\n\n",
    u"    Display command line switch help information for this program.\n\n\n",
};

bool IsExclusive(const VLStringWCHAR& sName) {
    return sName == u"--daemon" || sName == u"--svc-install" || sName == u"--svc-uninstall" ||
           sName == u"--svc-start" || sName == u"--svc-stop";
}

}  // namespace

VLStringWCHAR GetCommandLineHelpText() {
    VLStringWCHAR sText;
    sText.reserve(8192);
    for (const char16_t* psz : kHelpPieces) sText += psz;
    return sText;
}

bool IsValidInstanceName(const VLStringWCHAR& sName) {
    if (sName.empty() || sName == u"." || sName == u"..") return false;
    // No blank either: the folder name is trimmed and its blanks collapsed,
    // so " " would share the unnamed instance's folders and "a b" those of
    // "a  b"; the unit's command line would split such a name as well.
    for (char16_t c : sName)
        if (c == u'/' || c == u'\\' || c <= 0x20 || c == 0x7F || c == 0xA0) return false;
    return true;
}

bool ParseCommandLine(const std::vector<VLStringWCHAR>& xArgs, EventGlobals* pGlobals, SwitchMap& mapSwitches,
                      bool& bDaemon) {
    bDaemon = false;
    mapSwitches.clear();
    bool bInvalid = xArgs.empty();
    bool bHelp = false;
    bool bExclusive = false;
    for (const VLStringWCHAR& sArg : xArgs) {
        const auto [sName, sValue] = SplitSwitchArgument(sArg);
        if (sName == u"--help" || sName == u"-?") {
            bHelp = true;
            break;
        }
        if (IsExclusive(sName)) {
            if (bExclusive) {
                bInvalid = true;
                continue;
            }
            bExclusive = true;
            if (sName == u"--daemon") bDaemon = true;
            mapSwitches[sName] = VLStringWCHAR();
        } else if (sName == u"--instance-name") {
            if (!IsValidInstanceName(sValue)) {
                bInvalid = true;
                continue;
            }
            mapSwitches[sName] = sValue;
            if (pGlobals != nullptr) pGlobals->SetInstanceName(sValue);
        } else if (sName == u"--log-level") {
            if (!IsLogLevelSwitchValue(sValue)) {
                bInvalid = true;
                continue;
            }
            mapSwitches[sName] = sValue;
        } else if (sName == u"--create-dirs") {
            mapSwitches[sName] = VLStringWCHAR();
        } else {
            bInvalid = true;
        }
    }
    if (!bInvalid && !bHelp && !bExclusive && mapSwitches.count(u"--create-dirs") == 0) bInvalid = true;
    if (!bInvalid && !bHelp) return true;

    if (bInvalid) bDaemon = false;
    WriteLineToStdOut(CommandLineReport(GetCommandLineHelpText(), xArgs, bInvalid));
    mapSwitches.clear();
    return false;
}

ServiceIdentity GetServiceIdentity(const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sInstance) {
    return MakeServiceIdentity(sProgramFileSpec, sInstance, u"Quorvane v1.0 for AD: Windows Event Monitor",
                               u"Quorvane for Active Directory - Windows Event Monitor");
}

bool PerformServiceActions(const SwitchMap& mapSwitches, const VLStringWCHAR& sProgramFileSpec,
                           const VLStringWCHAR& sInstance, const std::function<bool()>& fnLoadConfiguration,
                           std::int32_t& nExitCode) {
    if (mapSwitches.count(u"--daemon") != 0) return true;
    const ServiceIdentity xService = GetServiceIdentity(sProgramFileSpec, sInstance);
    if (mapSwitches.count(u"--create-dirs") != 0 && fnLoadConfiguration) fnLoadConfiguration();

    for (const auto& [sSwitch, sValue] : mapSwitches) {
        VLResult r = VLR_SUCCESS;
        if (!PerformServiceAction(sSwitch, xService, sProgramFileSpec, sInstance, r)) continue;
        nExitCode = r;
        return VLSucceeded(r);
    }
    return true;
}

}  // namespace vl::qv::event_monitor
