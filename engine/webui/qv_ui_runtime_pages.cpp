// The runtime configuration pages: the action that writes a report, the list
// of report files and the view of one report.
#include <filesystem>

#include "common/core/vl_wildcard.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_path.h"
#include "engine/core/qv_global_access.h"
#include "engine/webui/qv_ui_event_pages.h"
#include "engine/webui/qv_ui_log_settings.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_runtime_report.h"

namespace vl::qv::ui {
namespace {

constexpr char16_t kReportMask[] = u"RuntimeConfig*.*";
// Each report opens in the view page.
constexpr char16_t kReportLinkPrefix[] = u"RuntimeConfigView.html?f=";
// The reports folder is not configured.
constexpr VLResult kNoReportFolder = 7;

}  // namespace

VLResult CheckRuntimeConfigFileName(const VLStringWCHAR& sFolder, const VLStringWCHAR& sName) {
    namespace fs = std::filesystem;
    if (sFolder.empty() || sName.empty() || sName == u"." || sName == u".." ||
        sName.find_first_of(u"/\\") != VLStringWCHAR::npos || sName.find(u'\0') != VLStringWCHAR::npos ||
        !WildcardMatchWholeW(sName, kReportMask, false))
        return VLR_INVALID_NAME;
    // A name that exists must lead (links followed) to a file of the folder.
    std::error_code ec;
    const fs::path xFolder(WStringToUTF8(sFolder));
    const fs::path xFile = xFolder / WStringToUTF8(sName);
    if (!fs::exists(fs::symlink_status(xFile, ec))) return VLR_SUCCESS;
    const fs::path xReal = fs::canonical(xFile, ec);
    if (ec || xReal.parent_path() != fs::canonical(xFolder, ec) || ec || !fs::is_regular_file(xReal, ec))
        return VLR_INVALID_NAME;
    return VLR_SUCCESS;
}

VLResult RuntimeConfigAction(const VLStringWCHAR& /*sPage*/, VLStringWCHAR& sResponse,
                             UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr) return VLR_NULL_POINTER;
    const VLResult r = WriteRuntimeConfigReport(sResponse, xParam.m_xDSContext, *xParam.m_pGlobals);
    if (VLFailed(r)) {
        xParam.m_pPageContext->SetErrorMessage(u"Error during Runtime Configuration Export");
        return r;
    }
    xParam.m_pPageContext->SetRedirectURI(u"RuntimeConfig.html");
    return r;
}

VLResult RuntimeConfigPage(const VLStringWCHAR& sPage, VLStringWCHAR& /*sResponse*/,
                           UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr) return VLR_NULL_POINTER;
    const VLStringWCHAR sFolder = xParam.m_pGlobals->GetRtConfigPath();
    if (sFolder.empty()) return kNoReportFolder;
    VLStringWCHAR sTable;
    const VLResult r = BuildFileTable(sTable, kReportMask, sFolder, kReportLinkPrefix);
    if (VLFailed(r)) return r;
    VLStringWCHAR sBody = sPage;
    ReplaceAll(u"%OBJECTS%", sTable, sBody);
    return SetPageOutput(u"Runtime Configuration", sBody, xParam, true);
}

VLResult RuntimeConfigViewPage(const VLStringWCHAR& sPage, VLStringWCHAR& /*sResponse*/,
                               UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr) return VLR_NULL_POINTER;
    UIPageContext& xContext = *xParam.m_pPageContext;
    const VLStringWCHAR sName = xContext.GetFormValue(u"f");
    const VLStringWCHAR sFolder = xParam.m_pGlobals->GetRtConfigPath();
    if (VLFailed(CheckRuntimeConfigFileName(sFolder, sName))) {
        xContext.SetErrorMessage(u"Invalid File Name");
        return VLR_INVALID_NAME;
    }
    VLStringWCHAR sText;
    const VLResult r = vl::fs::GetFileAsWideString(vl::fs::CombineFSObjSpec(sFolder, sName), sText);
    if (VLFailed(r)) {
        xContext.SetErrorMessage(u"Error on FileOpen(" + sName + u")");
        return r;
    }
    VLStringWCHAR sBody = sPage;
    // The report carries names from outside (policies, monitors, FDNs), and
    // policy descriptions with the product's "&trade;", escaped once.
    ReplaceAll(u"%FileName%", HTMLEscapeText(sName), sBody);
    ReplaceAll(u"%OBJECTS%", u"<pre>" + HTMLEscapeMessage(sText) + u"</pre>", sBody);
    // Inside the site's frame, like the list it is opened from.
    return SetPageOutput(u"Runtime Configuration", sBody, xParam, true);
}

}  // namespace vl::qv::ui
