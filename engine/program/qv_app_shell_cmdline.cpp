// The engine's command line: the switches, the help and version texts, and
// the service actions carried out without "--daemon".
#include "common/core/vl_xml_persistence.h"
#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/net/vl_security_settings.h"
#include "common/runtime/vl_command_line.h"
#include "common/runtime/vl_log_format.h"
#include "engine/program/qv_app_shell.h"

namespace vl::qv::engine {

namespace {

// The switches of the engine itself; "--daemon" and the "--svc-*" switches have no rule here and
// are left to ParseServiceSwitches, although PerformServiceActions looks for them in the same map.
// Only "--instance-name" names a function that checks its value. A new switch needs a rule here
// and its text in kHelpPieces.
constexpr VLSwitchRule kSwitches[] = {
    {u"--force-proxy-reset", VLSwitchKind::Action},
    {u"--version", VLSwitchKind::Version},
    {u"--instance-name", VLSwitchKind::Value, &IsValidInstanceName},
    {u"--log-level", VLSwitchKind::LogLevel},
    {u"--username", VLSwitchKind::Value},
    {u"--password", VLSwitchKind::Flag},
    {u"--default-server", VLSwitchKind::Value},
    {u"--create-dirs", VLSwitchKind::Flag},
    {u"--no-processing", VLSwitchKind::Flag},
    {u"--no-accepting", VLSwitchKind::Flag},
};

// The argument as the invalid-syntax listing shows it: a password never.
VLStringWCHAR Listed(const VLStringWCHAR& sArg) {
    // The name ends at the first colon, so colons inside a password do not matter.
    // "--password:a:b" has its first colon at 10, which gives the name "--password" and the masked
    // form; "--log-level:3" is listed unchanged. Without a colon the whole argument is the name,
    // so a bare "--password" is masked as well.
    const VLStringWCHAR sName = sArg.substr(0, sArg.find(u':'));
    return sName == u"--password" ? VLStringWCHAR(u"--password:***") : sArg;
}

// Between the service switches and the help switch.
constexpr const char16_t* kHelpPieces[] = {
    u"  --log-level:<log-level#>\n\n",
    u"    The logging level must be a valid log_levels_t value from\n",
    u"    log_level_fatal [1] thru log_level_debug [8] {or\n",
    u"    log_level_developer [9]}.  This value will override the value\n",
    u"    for logging level that is obtained from the configuration file.\n\n",
    u"    Use only with the \"--daemon\" switch.\n\n\n",
    u"  --instance-name:<instance-name>\n\n",
    u"    The instance-name value must not have any spaces or punctuation\n",
    u"    characters in it.  Restrict the range of values to mixed case\n",
    u"    alphanumerics [lower case on Linux].\n\n",
    u"    Use with the \"--daemon\" switch or the \"--svc-*\" switches.\n\n\n",
    u"  --create-dirs\n\n",
    u"    Forces the creation of the data and config directories in the\n",
    u"    default location if they do not already exist.\n\n",
    u"    Use with the \"--daemon\" switch or the \"--svc-install\"\n",
    u"    switch.\n\n\n",
    u"  --daemon\n\n",
    u"    Run the program's main loop and do normal application\n",
    u"    processing.  If this switch is missing, the program will not run\n",
    u"    as normal.  This switch cannot be specified in combination with\n",
    u"    any of the \"--svc-*\" switches.\n\n",
    u"    Use the \"--instance-name\" switch if running as a specific\n",
    u"    instance of the application.\n\n\n",
    u"  --force-proxy-reset\n\n",
    u"    Attempt to reset the proxy account password.  Program terminates\n",
    u"    afterward.\n\n",
    u"    If run on Linux in an eDir environment, the --username and\n",
    u"    --password switches must be present with valid values to specify\n",
    u"    an account to use to perform the password reset, and the\n",
    u"    --default-server switch must be present with a valid value.\n\n\n",
    u"  --username:<typeful-user-fdn>\n\n",
    u"    The value must be a valid eDir \"NDAP\" object FDN in dotted\n",
    u"    form.  If the type information is omitted, default typing rules\n",
    u"    will be used [e.g. \"CN,OU,O\"].\n\n\n",
    u"  --password[:<password>]\n\n",
    u"    The password that is associated with the object name that was\n",
    u"    provided with the --username switch.  If the object has no\n",
    u"    password, then use the switch without a value trailing after the\n",
    u"    switch.\n\n\n",
    u"  --default-server:<server>\n\n",
    u"    The value of <server> can be a fully qualified DNS host name or\n",
    u"    an IP address that identifies the server to which a connection\n",
    u"    is established when authenticating to eDirectory.\n\n\n",
    u"  --no-processing\n\n",
    u"    Run the program with event processing stopped initially.\n\n\n",
    u"  --no-accepting\n\n",
    u"    Run the program with the engine in \"Not Accepting Events\" mode initially.\n\n\n",
    u"  --version\n\n",
    u"    Display program version\n\n\n",
};

}  // namespace

VLStringWCHAR QVAppShell::GetHelpText() {
    // ParseCommandLine passes the same pieces to the parser, so a change to the array reaches both
    // help texts.
    return ServiceSwitchHelp(kHelpPieces);
}

VLStringWCHAR QVAppShell::GetVersionText() {
    VLStringWCHAR sVersion;
    // A version that cannot be read, or is empty, still gives a text of the same shape, which the
    // split in ParseCommandLine relies on.
    if (VLFailed(GetVersion(sVersion)) || sVersion.empty()) sVersion = u"Unknown";
    return u"\nQuorvane Engine  -  Release build\nVersion: " + sVersion + u"\n\n";
}

bool QVAppShell::ParseCommandLine(bool& bDaemon) {
    VLSwitchTable xTable;
    xTable.xRules = kSwitches;
    xTable.xHelpPieces = kHelpPieces;
    xTable.fnShowVersion = [this] {
        const VLStringWCHAR sText = GetVersionText();
        // The search starts at 1 to pass over the leading line break at 0. The next break is at
        // 34, after "Release build", so the first write takes the blank line and the program name,
        // and the second starts at "Version:".
        const std::size_t nBreak = sText.find(u'\n', 1);
        WriteLineToStdOut(sText.substr(0, nBreak));
        WriteLineToStdOut(sText.substr(nBreak + 1));
    };
    xTable.fnTaken = [this](const VLStringWCHAR& sName, const VLStringWCHAR& sValue) {
        // The name goes to the global state because GetServiceIdentity and PerformServiceActions
        // read it from there and not from m_xSwitches.
        if (sName == u"--instance-name") m_pGlobals->SetInstanceName(sValue);
    };
    xTable.fnListed = Listed;
    return ParseServiceSwitches(m_xArgumentList, xTable, m_xSwitches, bDaemon);
}

QVAppShell::ServiceIdentity QVAppShell::GetServiceIdentity() {
    // The instance name is part of the identity, so this gives the right service only after the
    // command line has been parsed.
    return MakeServiceIdentity(GetProgramFileSpec(), m_pGlobals->GetInstanceName(),
                               u"Quorvane 1.0 for AD: Windows Engine",
                               u"Quorvane 1.0 for Active Directory - Windows Engine");
}

void QVAppShell::GiveInstallationKeys() {
    // A configuration not yet set up gets message keys of its own. A file
    // not there yet is left to the set-up wizard, which makes them at its
    // proxy step; a configured one keeps its values: its proxy password
    // derives from the pepper.
    const VLStringWCHAR sFile = m_pGlobals->GetConfigFileSpec();
    if (sFile.empty() || !vl::fs::FileExists(sFile)) return;
    QVConfig xConfig;
    // A file that does not load as a configuration is treated like an incomplete one and goes on
    // to the key check.
    if (LoadXMLObjectFromFile(sFile, xConfig) == VLR_SUCCESS && xConfig.IsComplete()) return;
    const std::string sPath = WStringToUTF8(sFile);
    VLSecuritySettings xKeys;
    VLResult r = LoadSecuritySettings(sPath, xKeys);
    // Keys the installation already has are kept, without any output, so a repeated
    // "--svc-install" does not replace them. From here each step runs only if the one before
    // succeeded, and r holds the first failure for the line printed below.
    if (r == VLR_SUCCESS && HoldsOwnSecrets(xKeys)) return;
    if (r == VLR_SUCCESS) r = GenerateSecuritySettings(xKeys);
    if (r == VLR_SUCCESS) r = SaveSecuritySettings(sPath, xKeys);
    VLStringWCHAR sLine;
    if (r == VLR_SUCCESS) {
        FormatWString(sLine,
                      u"Wrote message keys of this installation's own into \"%ls\"; give every event monitor "
                      u"the same values: qvkeys --from qvengine.cfg qvevent.cfg.\n",
                      sFile);
    } else {
        FormatWString(sLine, u"Could not write message keys into \"%ls\", Result = %d.\n", sFile, r);
    }
    WriteLineToStdOut(sLine);
}

bool QVAppShell::PerformServiceActions() {
    // With "--daemon" no action is carried out, even if "--force-proxy-reset" is given too;
    // without it, the result tells whether an action was found and succeeded.
    if (HasSwitch(u"--daemon")) return true;
    const ServiceIdentity xService = GetServiceIdentity();
    const VLStringWCHAR sInstance = m_pGlobals->GetInstanceName();
    // The map is sorted by name, so the order on the command line does not count. Switches for
    // which PerformServiceAction returns false are passed over, and the first one it takes ends
    // the method: a second service switch, or "--force-proxy-reset" beside it, is not carried out.
    for (const auto& [sSwitch, sValue] : m_xSwitches) {
        VLResult r = VLR_SUCCESS;
        if (!PerformServiceAction(sSwitch, xService, GetProgramFileSpec(), sInstance, r)) continue;
        // The keys do not depend on systemd taking the unit.
        if (sSwitch == u"--svc-install") GiveInstallationKeys();
        // The exit code is that of the service action alone; GiveInstallationKeys reports its own
        // result only as a printed line.
        m_nExitCode.store(r);
        return VLSucceeded(r);
    }
    if (!HasSwitch(u"--force-proxy-reset")) return false;
    WriteLineToStdOut(u"Action = Force Proxy Reset.\n\n");
    bool bOK = true;
    VLResult r = VLR_SUCCESS;
    // The state is loaded only once the configuration has been, and the reset is attempted only
    // with both at hand.
    if (!InitializeConfiguration() || !LoadState()) {
        bOK = false;
    } else {
        // Runs as the process identity: the computer account of the domain
        // join file, which needs the right to reset the password.
        vl::ds::VLDSContext xContext(vl::ds::ds_type_active_directory);
        xContext.CreateSecurityContext();
        r = xContext.UseDefaultSecurityCtx();
        // The second argument is true here and false in the rotation at start-up, which
        // impersonates the proxy account itself. This path does not need the proxy's current
        // password to work, as it uses the process identity.
        if (VLSucceeded(r)) r = m_pGlobals->GenerateNewSaltAndProxyPassword(xContext, true);
        // Reached whether or not the context was set up or the reset succeeded, so the thread is
        // back to its own identity before the result is printed.
        xContext.RevertToSelf();
    }
    if (!VLSucceeded(r)) bOK = false;
    m_nExitCode.store(r);
    VLStringWCHAR sLine;
    FormatWString(sLine,
                  u"Completed a force reset of the proxy, Instance = \"%ls\", Result = %d, bOK = %u.\n",
                  sInstance, r, static_cast<std::uint32_t>(bOK));
    WriteLineToStdOut(sLine);
    return bOK;
}

}  // namespace vl::qv::engine
