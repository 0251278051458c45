#include "common/runtime/vl_command_line.h"

#include "common/core/vl_format.h"
#include "common/fs/vl_fs_path.h"
#include "common/platform/vl_service.h"
#include "common/runtime/vl_log_format.h"

namespace vl {

bool IsLogLevelSwitchValue(const VLStringWCHAR& sValue) {
    if (!IsValidULong(sValue, 10)) return false;
    // Leading zeros aside, a valid number of one significant digit.
    std::size_t n = 0;
    while (n + 1 < sValue.size() && sValue[n] == u'0') ++n;
    return sValue.size() - n == 1 && sValue[n] >= u'1' && sValue[n] <= u'9';
}

VLSwitchArgument SplitSwitchArgument(const VLStringWCHAR& sArg) {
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
    if (bInvalid && !xArgs.empty()) {
        sText += u"Invalid command line syntax.\n";
        sText += u"Actual command line switches:\n\n";
        for (const VLStringWCHAR& sArg : xArgs) sText += (fnListed ? fnListed(sArg) : sArg) + u"\n";
        sText += u"\n\n";
    }
    return sText;
}

VLServiceIdentity MakeServiceIdentity(const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sInstance,
                                      const VLStringWCHAR& sDisplayName, const VLStringWCHAR& sDescription) {
    VLServiceIdentity x;
    x.sName = fs::GetFSObjNameWithoutExtension(sProgramFileSpec) + u"Svc";
    x.sDisplayName = sDisplayName;
    x.sDescription = sDescription;
    x.sArguments = u"--daemon";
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
        return true;
    }
    return false;
}

}  // namespace vl
