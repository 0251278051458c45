// The log management page and its action.
#include "common/core/vl_format.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/webui/qv_ui_event_pages.h"
#include "engine/webui/qv_ui_log_settings.h"
#include "engine/webui/qv_ui_page_context.h"

namespace vl::qv::ui {
namespace {

// Both file tables of the page link with this prefix; BuildFileTable puts the URL-encoded file
// name right behind it.
constexpr char16_t kLogLinkPrefix[] = u"/QV/reports/logs/";

// The engine logger with a reference of the caller's; null when none.
struct LoggerRef {
    // Null globals give a null logger, so a caller that has tested p for null may also dereference
    // the globals it passed in.
    explicit LoggerRef(vl::qv::engine::QVWebGlobalState* pGlobals)
        : p(pGlobals != nullptr ? pGlobals->GetLogger() : nullptr) {}
    // Gives back the reference taken in the constructor on every way out of a handler, the early
    // error returns included.
    ~LoggerRef() {
        if (p != nullptr) p->Release();
    }
    // A copy would release the same reference a second time, so copying is ruled out.
    LoggerRef(const LoggerRef&) = delete;
    LoggerRef& operator=(const LoggerRef&) = delete;
    vl::VLLogger* p;
};

// The current type is matched by value, not by position: type 5 selects "Hourly", the fourth
// entry. A type without an entry, such as 4, leaves no option marked.
VLStringWCHAR RolloverSelect(std::uint32_t nType) {
    struct Option {
        std::uint32_t nValue;
        const char16_t* pszLabel;
    };
    // These values are the ones SetRollover accepts when the form comes back; a new option needs a
    // case there too.
    static const Option kOptions[] = {{1, u"None"}, {2, u"Size"}, {3, u"Daily"}, {5, u"Hourly"}};
    VLStringWCHAR sSelect = u"<select name=\"logfilerollovertype\">", s;
    for (const Option& x : kOptions)
        sSelect +=
            FormatWString(s, u"<option value=\"%lu\"%ls>%ls</option>", static_cast<unsigned long>(x.nValue),
                          x.nValue == nType ? u" SELECTED" : u"", x.pszLabel);
    return sSelect + u"</select>";
}

}  // namespace

VLResult LogManagementPage(const VLStringWCHAR& sPage, VLStringWCHAR& /*sResponse*/,
                           UIMsgHandlerParam& xParam) {
    const LoggerRef xLogger(xParam.m_pGlobals);
    if (xLogger.p == nullptr) {
        xParam.m_pPageContext->SetErrorMessage(u"Failed to get a reference to the logger.");
        return VLR_NULL_POINTER;
    }
    vl::qv::engine::QVWebGlobalState& xGlobals = *xParam.m_pGlobals;
    vl::qv::engine::QVConfig& xConfig = xGlobals.GetConfig();
    // The scratch text s is refilled for each control and copied into the body before its next
    // use.
    VLStringWCHAR sBody = sPage, s;
    ReplaceAll(u"<DefaultLogLevel/>",
               MakeLogLevelSelect(u"defaultloglevel", true,
                                  static_cast<std::int32_t>(xLogger.p->GetLogFileDefaultLevel())),
               sBody);
    const std::uint32_t nType = xLogger.p->GetRolloverType();
    ReplaceAll(u"<LogFileRolloverType/>", RolloverSelect(nType), sBody);
    // The size field is enabled for type 2 alone. Browsers do not post a disabled field, so saving
    // with another type normally hands ApplyLogSettings an empty limit, and it then takes its
    // default of 10 MB.
    ReplaceAll(u"<LogFileRetentionLimit/>",
               FormatWString(s,
                             u"<input type=\"text\" size=\"4\" value=\"%lu\" name=\"logfileretentionlimit\" "
                             u"maxlength=\"4\" class=\"NumberBox\" %ls/>&nbsp;MB",
                             static_cast<unsigned long>(ShownLogFileMegabytes(xLogger.p->GetFileSizeMax())),
                             nType == 2 ? u"" : u" DISABLED"),
               sBody);
    ReplaceAll(u"<LogFileRetentionCount/>",
               FormatWString(s,
                             u"<input type=\"text\" size=\"4\" value=\"%lu\" name=\"logfileretentioncount\" "
                             u"maxlength=\"4\" class=\"NumberBox\" />&nbsp;files",
                             static_cast<unsigned long>(xLogger.p->GetFilesToRetain())),
               sBody);
    const bool bAdvanced = xConfig.IsAdvancedLoggingEnabled();
    ReplaceAll(u"<Advanced/>",
               FormatWString(s, u"<input type=\"checkbox\" value=\"1\" name=\"Advanced\" %ls/>",
                             bAdvanced ? u" checked='checked' " : u""),
               sBody);
    for (const LogCategoryField& x : kLogCategoryFields) {
        // As a signed 32-bit number kLogLevelDefault is -1, the same value the select gets below
        // when advanced logging is off.
        std::int32_t nLevel = static_cast<std::int32_t>(kLogLevelDefault);
        bool bFound = false;
        // A category without an entry in the configuration is set back to the default, whatever
        // the look-up left in nLevel.
        if (bAdvanced && VLSucceeded(xConfig.GetLogCategoryLevel(x.pszCategory, bFound, nLevel)) && !bFound)
            nLevel = static_cast<std::int32_t>(kLogLevelDefault);
        ReplaceAll(x.pszTag, MakeLogLevelSelect(x.pszField, bAdvanced, bAdvanced ? nLevel : -1), sBody);
    }
    const VLStringWCHAR sLogPath = xGlobals.GetLogPath();
    VLStringWCHAR sEngineTable, sSyncTable;
    // The results are ignored on purpose of display: a folder that cannot be listed still yields a
    // closed table without rows, and the rest of the page stays usable.
    BuildFileTable(sEngineTable, u"QVEngine*.*", sLogPath, kLogLinkPrefix);
    BuildFileTable(sSyncTable, u"SyncOperations*.*", sLogPath, kLogLinkPrefix);
    ReplaceAll(u"%ENGINEOBJECTS%", sEngineTable, sBody);
    ReplaceAll(u"%SYNCOBJECTS%", sSyncTable, sBody);
    return SetPageOutput(u"Log Management", sBody, xParam, true);
}

// The settings reach the running logger and the configuration in memory first, and the
// configuration file is written last. A refused form therefore returns before anything is saved.
VLResult SaveLogManagementAction(const VLStringWCHAR& /*sPage*/, VLStringWCHAR& /*sResponse*/,
                                 UIMsgHandlerParam& xParam) {
    UIPageContext& xContext = *xParam.m_pPageContext;
    VLStringWCHAR s;
    const LoggerRef xLogger(xParam.m_pGlobals);
    if (xLogger.p == nullptr) {
        xContext.SetErrorMessage(
            FormatWString(s, u"Failed to save log management configuration; Result = %d.", VLR_NULL_POINTER));
        return VLR_NULL_POINTER;
    }
    // The lambda borrows xContext by reference, which holds because ApplyLogSettings reads the
    // form values during the call and keeps no reader.
    const VLResult r =
        ApplyLogSettings([&](const char16_t* pszField) { return xContext.GetFormValue(pszField); },
                         *xLogger.p, xParam.m_pGlobals->GetConfig());
    if (VLFailed(r)) {
        xContext.SetErrorMessage(
            FormatWString(s, u"Failed to save log management configuration; Result = %d.", r));
        return r;
    }
    // The redirect is set before the file is written, so it stands even when saving fails; the
    // caller then gets the failure as the result. The reloaded page reads level, rollover, limit
    // and count from the running logger, not from the posted form.
    xContext.SetRedirectURI(u"LogManagement.html");
    return xParam.m_pGlobals->SaveConfigFile(u"Log Management");
}

}  // namespace vl::qv::ui
