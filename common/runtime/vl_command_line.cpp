/*
 * Turns a service program's command line into a map of switches, or prints the help text when the
 * line is wrong or asks for help. ParseServiceSwitches splits each argument, looks its name up in
 * the program's own rules and then in the common ones, and lets the kind of the rule decide what
 * is kept. LogLevelSwitchValue relies on the parse having accepted the text it converts. For the
 * service actions, MakeServiceIdentity derives the names and arguments that PerformServiceAction
 * hands to the platform calls. Apart from constant tables, nothing is kept between calls.
 */
#include "common/runtime/vl_command_line.h"

#include "common/core/vl_format.h"
#include "common/fs/vl_fs_path.h"
#include "common/platform/vl_service.h"
#include "common/runtime/vl_log_format.h"

namespace vl {

bool IsValidInstanceName(const VLStringWCHAR& sName) {
    // An empty name means the unnamed instance elsewhere, so it is no valid name here; "." and
    // ".." would name an existing folder.
    if (sName.empty() || sName == u"." || sName == u"..") return false;
    // No blank either: the folder name is trimmed and its blanks collapsed,
    // so " " would share the unnamed instance's folders and "a b" those of
    // "a  b"; the unit's command line would split such a name as well.
    for (char16_t c : sName)
        if (c == u'/' || c == u'\\' || c <= 0x20 || c == 0x7F || c == 0xA0) return false;
    return true;
}

bool IsLogLevelSwitchValue(const VLStringWCHAR& sValue) {
    if (!IsValidULong(sValue, 10)) return false;
    // Leading zeros aside, a valid number of one significant digit.
    std::size_t n = 0;
    while (n + 1 < sValue.size() && sValue[n] == u'0') ++n;
    // The loop leaves the last digit standing: "00" ends as "0" and is refused, "09" ends as "9"
    // and passes, "010" keeps two digits and fails. The length is tested first, so sValue[n] is
    // read only when one character is left.
    return sValue.size() - n == 1 && sValue[n] >= u'1' && sValue[n] <= u'9';
}

VLSwitchArgument SplitSwitchArgument(const VLStringWCHAR& sArg) {
    // "--x" and "--x:" both give an empty value, so the parser cannot tell them apart.
    const std::size_t nColon = sArg.find(u':');
    if (nColon == VLStringWCHAR::npos) return {sArg, VLStringWCHAR()};
    return {sArg.substr(0, nColon), sArg.substr(nColon + 1)};
}

VLStringWCHAR CommandLineReport(const VLStringWCHAR& sHelp, const std::vector<VLStringWCHAR>& xArgs,
                                bool bInvalid,
                                const std::function<VLStringWCHAR(const VLStringWCHAR&)>& fnListed) {
    VLStringWCHAR sText;
    sText.reserve(8192);
    sText = sHelp;
    // With no arguments there is nothing to list, so an empty command line yields the help text
    // alone, although it is invalid.
    if (bInvalid && !xArgs.empty()) {
        sText += u"Invalid command line syntax.\n";
        sText += u"Actual command line switches:\n\n";
        // fnListed gets the whole argument, name and value, so it can hide the value of a switch.
        for (const VLStringWCHAR& sArg : xArgs) sText += (fnListed ? fnListed(sArg) : sArg) + u"\n";
        sText += u"\n\n";
    }
    return sText;
}

namespace {

// The pieces are joined without separators, so each one carries its own line ends and blank lines.
constexpr const char16_t* kServiceSwitchHelp[] = {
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
};

// The switches of every service program, after the program's own.
constexpr VLSwitchRule kServiceSwitches[] = {
    {u"--daemon", VLSwitchKind::Action},
    {u"--svc-install", VLSwitchKind::Action},
    {u"--svc-uninstall", VLSwitchKind::Action},
    {u"--svc-start", VLSwitchKind::Action},
    {u"--svc-stop", VLSwitchKind::Action},
    {u"--help", VLSwitchKind::Help},
    {u"-?", VLSwitchKind::Help},
};

// The comparison is exact and case-sensitive, and the first match wins. The result points into the
// caller's table and lives only as long as that does; null means an unknown name.
const VLSwitchRule* FindRule(std::span<const VLSwitchRule> xRules, const VLStringWCHAR& sName) {
    for (const VLSwitchRule& x : xRules)
        if (sName == x.pszName) return &x;
    return nullptr;
}

constexpr const char16_t* kHelpSwitchHelp =
    u"  --help or -?\n\n    Display command line switch help information for this program.\n\n\n";

}  // namespace

VLStringWCHAR ServiceSwitchHelp(std::span<const char16_t* const> xHelpPieces) {
    VLStringWCHAR sText;
    sText.reserve(8192);
    for (const char16_t* psz : kServiceSwitchHelp) sText += psz;
    for (const char16_t* psz : xHelpPieces) sText += psz;
    sText += kHelpSwitchHelp;
    return sText;
}

// A bad argument only sets bInvalid and the loop goes on, so a later help switch is still seen and
// one report covers everything. The callbacks run inside the loop, before the line is known to be
// valid: a Value switch followed by an unknown one has already reached fnTaken when the parse
// fails.
bool ParseServiceSwitches(const std::vector<VLStringWCHAR>& xArgs, const VLSwitchTable& xTable,
                          VLSwitchMap& xSwitches, bool& bDaemon) {
    bDaemon = false;
    xSwitches.clear();
    bool bInvalid = xArgs.empty();
    bool bHelp = false;
    bool bAction = false;
    bool bRuns = false;
    for (const VLStringWCHAR& sArg : xArgs) {
        const auto [sName, sValue] = SplitSwitchArgument(sArg);
        const VLSwitchRule* pRule = FindRule(xTable.xRules, sName);
        // The program's rules were searched first, so a rule there takes precedence over a common
        // one of the same name.
        if (pRule == nullptr) pRule = FindRule(kServiceSwitches, sName);
        if (pRule == nullptr) {
            bInvalid = true;
            continue;
        }
        switch (pRule->eKind) {
            case VLSwitchKind::Action:
                // The same action given twice is refused as well.
                if (bAction) {
                    bInvalid = true;
                    break;
                }
                bAction = true;
                bDaemon = sName == u"--daemon";
                // Anything after the colon is dropped: "--daemon:x" is stored as "--daemon" with
                // an empty value.
                xSwitches[sName] = VLStringWCHAR();
                break;
            case VLSwitchKind::Version:
                // Order matters: "--daemon --version" passes with bDaemon false and "--daemon"
                // still in the map, while "--version --daemon" fails because bAction is already
                // set.
                bAction = true;
                bDaemon = false;
                if (xTable.fnShowVersion) xTable.fnShowVersion();
                break;
            case VLSwitchKind::Value:
                // A check replaces the non-empty test instead of adding to it, so it has to refuse
                // an empty value itself.
                if (pRule->pfnValid != nullptr ? !pRule->pfnValid(sValue) : sValue.empty()) {
                    bInvalid = true;
                    break;
                }
                // A repeated switch overwrites the earlier value, but fnTaken is called for each
                // accepted one, in order.
                xSwitches[sName] = sValue;
                if (xTable.fnTaken) xTable.fnTaken(sName, sValue);
                break;
            case VLSwitchKind::LogLevel:
                if (!IsLogLevelSwitchValue(sValue)) {
                    bInvalid = true;
                    break;
                }
                xSwitches[sName] = sValue;
                break;
            case VLSwitchKind::Flag:
                // The value is not kept ("--password:..." is read by nothing).
                xSwitches[sName] = VLStringWCHAR();
                bRuns = bRuns || pRule->bRunsAlone;
                break;
            case VLSwitchKind::Help:
                bHelp = true;
                break;
        }
        // The breaks above leave only the switch, so the loop needs this one. Arguments after the
        // help switch are not looked at: "--help --bogus" is no syntax error, "--bogus --help" is.
        if (bHelp) break;
    }
    // Values and plain flags do not say what to run. Help excuses the missing action.
    if (!bHelp && !bAction && !bRuns) bInvalid = true;
    if (!bInvalid && !bHelp) return true;
    // A help request leaves bDaemon as the loop set it, true after "--daemon --help", so callers
    // must test the return value first.
    if (bInvalid) bDaemon = false;
    WriteLineToStdOut(
        CommandLineReport(ServiceSwitchHelp(xTable.xHelpPieces), xArgs, bInvalid, xTable.fnListed));
    xSwitches.clear();
    return false;
}

// Digits and overflow are not checked, so the text must have passed IsLogLevelSwitchValue. "09"
// gives 0, then 0 * 10 + 9 = 9.
std::int32_t LogLevelSwitchValue(const VLStringWCHAR& sValue) {
    std::int32_t n = 0;
    for (char16_t c : sValue) n = n * 10 + (c - u'0');
    return n;
}

VLServiceIdentity MakeServiceIdentity(const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sInstance,
                                      const VLStringWCHAR& sDisplayName, const VLStringWCHAR& sDescription) {
    VLServiceIdentity x;
    x.sName = fs::GetFSObjNameWithoutExtension(sProgramFileSpec) + u"Svc";
    x.sDisplayName = sDisplayName;
    x.sDescription = sDescription;
    x.sArguments = u"--daemon";
    // The instance goes in unquoted and unchecked, so it must already satisfy IsValidInstanceName.
    if (!sInstance.empty()) {
        x.sName += u"_" + sInstance;
        x.sDisplayName += u" (" + sInstance + u")";
        x.sArguments += u" --instance-name:" + sInstance;
    }
    return x;
}

bool PerformServiceAction(const VLStringWCHAR& sSwitch, const VLServiceIdentity& xService,
                          const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sInstance,
                          VLResult& r) {
    // A row's position selects the call in the switch below, so rows and cases must keep the same
    // order; the last row is the default case.
    static const struct {
        const char16_t* pszSwitch;
        const char16_t* pszOpening;
        const char16_t* pszClosing;
    } kActions[] = {
        {u"--svc-install", u"Action = Install program as a native NT service.\n\n",
         u"Completed installing the native NT service, Instance = \"%ls\", Result = %d, bOK = %u.\n"},
        {u"--svc-uninstall", u"Action = Uninstall program as a native NT service.\n\n",
         u"Completed uninstalling the native NT service, Instance = \"%ls\", Result = %d, bOK = %u.\n"},
        {u"--svc-start", u"Action = Start a native NT service.\n\n",
         u"Completed starting the native NT service, Instance = \"%ls\", Result = %d, bOK = %u."},
        {u"--svc-stop", u"Action = Stop a native NT service.\n\n",
         u"Completed stopping the native NT service, Instance = \"%ls\", Result = %d, bOK = %u.\n"},
    };
    for (std::size_t i = 0; i < std::size(kActions); ++i) {
        if (sSwitch != kActions[i].pszSwitch) continue;
        WriteLineToStdOut(kActions[i].pszOpening);
        switch (i) {
            case 0:
                r = os_windows::InstallNTService(xService.sName, xService.sDisplayName, xService.sDescription,
                                                 sProgramFileSpec, xService.sArguments);
                break;
            case 1:
                r = os_windows::UninstallNTService(xService.sName);
                break;
            case 2:
                r = os_windows::StartNTService(xService.sName);
                break;
            default:
                r = os_windows::StopNTService(xService.sName);
                break;
        }
        VLStringWCHAR sLine;
        FormatWString(sLine, kActions[i].pszClosing, sInstance, r,
                      static_cast<std::uint32_t>(VLSucceeded(r)));
        WriteLineToStdOut(sLine);
        // True only says that sSwitch was one of the table's actions; whether it worked is in r.
        return true;
    }
    return false;
}

}  // namespace vl
