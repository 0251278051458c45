// The web administration interface behind the engine's HTTPx server: it maps
// every page (".html") and form action (".Action") below "/QV" to a numbered
// UI command, runs the command through the session manager, and answers
// with a composed page, a redirect, a web-root file or a report.
//
// How to add a page or action:
//   1. Write its handler (UIMsgHandler shape) in your area's own file, named
//      after the page or action with "Page" or "Action" appended.
//   2. Register it in your area's hook below with
//      xUI.RegisterHandler(kCmd..., Handler): the command table gives its
//      name, kind and access level; a command without a handler is not
//      served (404 for a page, 500 for an action).
//   3. Put its .html file in engine/webui/www (wizard pages in "wizard/"),
//      with "<FormToken/>" inside every form that posts an action.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/webui/qv_ui_notices.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_session_manager.h"
#include "engine/webui/qv_web_ui.h"

namespace vl::qv::ui {

// UI command numbers.
enum UICommand : std::int32_t {
    kCmdLoginPage = 1,
    kCmdErrorPage = 2,
    kCmdWizardProxyPage = 6,
    kCmdWizardFinishedPage = 7,
    kCmdServerStatusPage = 8,
    kCmdObjectSelectPage = 9,
    kCmdStopProcessingEventsPage = 10,
    kCmdTreeWalkPage = 12,
    kCmdPolicyEditPage = 13,
    kCmdPolicyPreviewPage = 15,
    kCmdPolicySyncPage = 16,
    kCmdPolicyDeletePage = 17,
    kCmdProductUpdatesPage = 19,
    kCmdAllPoliciesPage = 20,
    kCmdEventsPage = 21,
    kCmdSchedulePage = 22,
    kCmdLogManagementPage = 23,
    kCmdRuntimeConfigPage = 24,
    kCmdRuntimeConfigViewPage = 25,
    kCmdAttributeHelpPage = 26,
    kCmdAuthUserAction = 27,
    kCmdProxySettingsAction = 29,
    kCmdStopProcessingEventsAction = 30,
    kCmdSavePolicyAction = 31,
    kCmdLogoutAction = 32,
    kCmdManageEventsAction = 33,
    kCmdFinishWizardAction = 34,
    kCmdPolicyDeleteAction = 35,
    kCmdPolicySyncAction = 36,
    kCmdSaveLogManagementAction = 37,
    kCmdRuntimeConfigAction = 38,
};

// One row of the command table.
struct UICommandInfo {
    std::int32_t nCommand;
    const char16_t* pszName;  // "Events.html", "AuthUser.Action"
    bool bAction;
    std::int32_t nAccessLevel;
};
// The row of a command number; null when there is none.
const UICommandInfo* FindUICommand(std::int32_t nCommand);

// Texts of the page machinery.
inline constexpr char16_t kSessionExpiredMessage[] = u"Your session has expired.";
// The same turn to the log-on page for a browser without a session at all
// (a first visit, or one after log-off): nothing expired.
inline constexpr char16_t kLogOnFirstMessage[] = u"Please log on.";
inline constexpr char16_t kNotInSetupModeMessage[] =
    u"This page is not accessible when the Quorvane engine is in Setup Mode.";
inline constexpr char16_t kOnlyInSetupModeMessage[] =
    u"This page is only accessible when the Quorvane engine is in Setup Mode.";

class MaintenanceUI : public vl::qv::engine::QVWebUI, public CMTACritSecImpl {
public:
    MaintenanceUI();
    ~MaintenanceUI() override;
    MaintenanceUI(const MaintenanceUI&) = delete;
    MaintenanceUI& operator=(const MaintenanceUI&) = delete;

    // --- The server's seam ---
    std::int32_t HandleRequest(VLHTTPxRequestContext& xRequest, std::string& sBody,
                               std::string& sContentType) override;
    bool SetGlobals(vl::qv::engine::QVWebGlobalState* pGlobals) override;
    bool ReleaseGlobals() override;
    bool SetWebRoot(const VLStringWCHAR& sWebRoot) override;
    // Runs every area's registration hook.
    bool RegisterCommands() override;
    bool DetachLogHandles() override;

    // Adds the command's name to the page or action map and its handler to
    // the dispatcher, with the level of the command table; false for a
    // number the table does not hold.
    bool RegisterHandler(std::int32_t nCommand, UIMsgHandler pfnHandler);

    // --- Routing ---
    std::int32_t HandlePageRequest(UIPageContext& xContext, std::string& sBody);
    std::int32_t HandleActionRequest(UIPageContext& xContext, std::string& sBody);
    // A redirect to the log-on page, with or without a return target; 200.
    std::int32_t RedirectToLogin(UIPageContext& xContext, std::string& sBody, bool bKeepTarget,
                                 bool bWasAction);
    // A redirect to error.html with the context's error message; 200.
    std::int32_t RedirectToErrorPage(UIPageContext& xContext, std::string& sBody);
    // A redirect that takes the context's error message (and, for an action
    // that keeps its form, the refused form) to the next page as a notice; 200.
    std::int32_t RedirectWithNotice(UIPageContext& xContext, const VLStringWCHAR& sTarget,
                                    std::string& sBody);

    // A web-root file by its name relative to the root: 0, 14 for an empty
    // name, 2 (not found) for a name that leaves the root.
    VLResult ReadWebFile(std::string& sText, const VLStringWCHAR& sName);
    // A report below "/QV/reports/rtconfig", "/actions", "/concheck" or
    // "/logs"; 14 for any other URI.
    VLResult ReadReportFile(const VLStringWCHAR& sURI, std::string& sText);

    // Setup Mode of the engine; false without globals or when the globals'
    // lock cannot be taken.
    bool IsSetupMode();
    // Whether the event processor is processing (for the menu entry).
    bool IsProcessing();
    VLStringWCHAR GetEngineVersion();
    // The form token of the session under that token; empty without one.
    VLStringWCHAR GetSessionFormToken(const VLStringWCHAR& sSessionToken);
    vl::qv::engine::QVWebGlobalState* GetGlobals() const { return m_pGlobals; }
    QVUISessionManager& GetSessionManager() { return m_xDispatcher; }
    VLLogHandle& GetLogHandle() { return m_xLog; }
    VLStringWCHAR GetWebRoot() const { return m_sWebRoot; }

private:
    // A session that is there and valid; its use begins and ends here.
    bool HasValidSession(UIPageContext& xContext);
    // Whose notice a request leaves: its session's when valid, else its
    // client address's.
    UINoticeOwner NoticeOwner(UIPageContext& xContext);
    // For a request with a session: the form's "FormToken" is the session's.
    bool HasMatchingFormToken(UIPageContext& xContext);
    // The HTTPS port the clear listener sends the UI to (false without one)
    // and the host name the redirect names.
    bool SecureRedirectTarget(std::int32_t& nPort, std::string& sHost);
    VLResult ReadFileBelow(const VLStringWCHAR& sFolder, const VLStringWCHAR& sName, std::string& sText);

    VLStringWCHAR m_sWebRoot;
    VLLogHandle m_xLog;
    QVUISessionManager m_xDispatcher;
    vl::qv::engine::QVWebGlobalState* m_pGlobals = nullptr;  // one reference held
    std::map<VLStringWCHAR, std::int32_t> m_mapPages;
    std::map<VLStringWCHAR, std::int32_t> m_mapActions;
    UINotices m_xNotices;
};

// Registration hooks, one per area, each in its area's own file.
void RegisterLogonCommands(MaintenanceUI& xUI);         // 1, 2, 27, 32
void RegisterStatusCommands(MaintenanceUI& xUI);        // 8, 10, 30
void RegisterSetupCommands(MaintenanceUI& xUI);         // 6, 7, 19, 29, 34
void RegisterPolicyEditCommands(MaintenanceUI& xUI);    // 9, 12, 13, 26, 31
void RegisterPolicyManageCommands(MaintenanceUI& xUI);  // 15, 16, 17, 20, 22, 35, 36
void RegisterEventCommands(MaintenanceUI& xUI);         // 21, 23, 24, 25, 33, 37, 38

}  // namespace vl::qv::ui
