#include "engine/webui/qv_maintenance_ui.h"

#include <array>

#include "common/fs/vl_fs_files.h"
#include "common/net/vl_socket.h"
#include "engine/core/qv_event_processing.h"
#include "engine/core/shell/qv_globals.h"

namespace vl::qv::ui {

namespace {

constexpr std::array<UICommandInfo, 31> kCommandTable = {{
    {kCmdLoginPage, u"login.html", false, kAccessEngine},
    {kCmdErrorPage, u"error.html", false, kAccessEngine},
    {kCmdWizardProxyPage, u"WizardProxy.html", false, kAccessAdmin},
    {kCmdWizardFinishedPage, u"WizardFinished.html", false, kAccessAdmin},
    {kCmdServerStatusPage, u"ServerStatus.html", false, kAccessEngine},
    {kCmdObjectSelectPage, u"ObjectSelect.html", false, kAccessAdmin},
    {kCmdAttributeHelpPage, u"AttributeHelp.html", false, kAccessAdmin},
    {kCmdStopProcessingEventsPage, u"StopProcessingEvents.html", false, kAccessAdmin},
    {kCmdTreeWalkPage, u"TreeWalk.html", false, kAccessAdmin},
    {kCmdPolicyEditPage, u"PolicyEdit.html", false, kAccessAdmin},
    {kCmdPolicyPreviewPage, u"PolicyPreview.html", false, kAccessAdmin},
    {kCmdPolicySyncPage, u"PolicySync.html", false, kAccessAdmin},
    {kCmdPolicyDeletePage, u"PolicyDelete.html", false, kAccessAdmin},
    {kCmdProductUpdatesPage, u"ProductUpdates.html", false, kAccessEngine},
    {kCmdAllPoliciesPage, u"AllPolicies.html", false, kAccessAdmin},
    {kCmdEventsPage, u"Events.html", false, kAccessAdmin},
    {kCmdSchedulePage, u"Schedule.html", false, kAccessAdmin},
    {kCmdLogManagementPage, u"LogManagement.html", false, kAccessAdmin},
    {kCmdRuntimeConfigPage, u"RuntimeConfig.html", false, kAccessAdmin},
    {kCmdRuntimeConfigViewPage, u"RuntimeConfigView.html", false, kAccessAdmin},
    {kCmdAuthUserAction, u"AuthUser.Action", true, kAccessEngine},
    {kCmdProxySettingsAction, u"ProxySettings.Action", true, kAccessAdmin},
    {kCmdLogoutAction, u"Logout.Action", true, kAccessEngine},
    {kCmdStopProcessingEventsAction, u"StopProcessingEvents.Action", true, kAccessAdmin},
    {kCmdSavePolicyAction, u"SavePolicy.Action", true, kAccessProxy},
    {kCmdManageEventsAction, u"ManageEvents.Action", true, kAccessAdmin},
    {kCmdFinishWizardAction, u"FinishWizard.Action", true, kAccessProxy},
    {kCmdPolicyDeleteAction, u"PolicyDelete.Action", true, kAccessProxy},
    {kCmdPolicySyncAction, u"PolicySync.Action", true, kAccessProxy},
    {kCmdSaveLogManagementAction, u"SaveLogManagement.Action", true, kAccessProxy},
    {kCmdRuntimeConfigAction, u"RuntimeConfig.Action", true, kAccessProxy},
}};

}  // namespace

const UICommandInfo* FindUICommand(std::int32_t nCommand) {
    for (const UICommandInfo& x : kCommandTable) {
        if (x.nCommand == nCommand) return &x;
    }
    return nullptr;
}

MaintenanceUI::MaintenanceUI() : m_xLog(10, u"Web UI") {}

MaintenanceUI::~MaintenanceUI() {
    DetachLogHandles();
    ReleaseGlobals();
}

bool MaintenanceUI::SetGlobals(vl::qv::engine::QVGlobals* pGlobals) {
    CMTALock lock(this);
    if (!lock) return false;
    if (pGlobals != nullptr) pGlobals->AddRef(VL_REFCOUNT_TYPE_1);
    if (m_pGlobals != nullptr) m_pGlobals->Release(VL_REFCOUNT_TYPE_1);
    m_pGlobals = pGlobals;
    return m_xDispatcher.SetGlobals(pGlobals);
}

bool MaintenanceUI::ReleaseGlobals() {
    return SetGlobals(nullptr);
}

bool MaintenanceUI::SetWebRoot(const VLStringWCHAR& sWebRoot) {
    CMTALock lock(this);
    if (!lock) return false;
    m_sWebRoot = sWebRoot;
    return true;
}

bool MaintenanceUI::DetachLogHandles() {
    const bool bDispatcher = m_xDispatcher.DetachLogHandle();
    return m_xLog.Detach() && bDispatcher;
}

bool MaintenanceUI::RegisterCommands() {
    RegisterLogonCommands(*this);
    RegisterStatusCommands(*this);
    RegisterSetupCommands(*this);
    RegisterPolicyEditCommands(*this);
    RegisterPolicyManageCommands(*this);
    RegisterEventCommands(*this);
    return true;
}

bool MaintenanceUI::RegisterHandler(std::int32_t nCommand, UIMsgHandler pfnHandler) {
    const UICommandInfo* pInfo = FindUICommand(nCommand);
    if (pInfo == nullptr || !pfnHandler) return false;
    (pInfo->bAction ? m_mapActions : m_mapPages)[pInfo->pszName] = nCommand;
    m_xDispatcher.RegisterCommand(nCommand, pInfo->nAccessLevel, std::move(pfnHandler));
    return true;
}

// Stubs until the routing lands: every request is "not found".
std::int32_t MaintenanceUI::HandleRequest(VLHTTPxRequestContext&, std::string&, std::string&) {
    return 404;
}
std::int32_t MaintenanceUI::HandlePageRequest(UIPageContext&, std::string&) {
    return 404;
}
std::int32_t MaintenanceUI::HandleActionRequest(UIPageContext&, std::string&) {
    return 500;
}
std::int32_t MaintenanceUI::RedirectToLogin(UIPageContext&, std::string& sBody, bool, bool) {
    return MakeRedirectPage(u"/QV/login.html", sBody);
}
std::int32_t MaintenanceUI::RedirectToErrorPage(UIPageContext& xContext, std::string& sBody) {
    return MakeRedirectPage(u"/QV/error.html?e=" + URLEncodeText(xContext.GetErrorMessage()), sBody);
}
VLResult MaintenanceUI::ReadWebFile(std::string&, const VLStringWCHAR& sName) {
    return sName.empty() ? VLR_INVALID_PARAMETER : VLR_NOT_IMPLEMENTED;
}
VLResult MaintenanceUI::ReadReportFile(const VLStringWCHAR&, std::string&) {
    return VLR_INVALID_PARAMETER;
}

bool MaintenanceUI::IsSetupMode() {
    return m_pGlobals != nullptr && m_pGlobals->IsSetupMode();
}

bool MaintenanceUI::IsProcessing() {
    if (m_pGlobals == nullptr) return false;
    vl::qv::engine::EventProcessing* pProcessor = m_pGlobals->GetEventProcessing();
    return pProcessor != nullptr && pProcessor->IsProcessing();
}

VLStringWCHAR MaintenanceUI::GetEngineVersion() {
    return m_pGlobals != nullptr ? m_pGlobals->GetEngineVersion() : VLStringWCHAR();
}

VLStringWCHAR MaintenanceUI::GetSessionFormToken(const VLStringWCHAR& sSessionToken) {
    if (m_pGlobals == nullptr || sSessionToken.empty()) return VLStringWCHAR();
    vl::ds::VLAuthenticatedUser xUser;
    if (!m_pGlobals->GetAuthenticatedUsers().Get(xUser, sSessionToken)) return VLStringWCHAR();
    return ::vl::qv::ui::GetSessionFormToken(xUser);
}

}  // namespace vl::qv::ui
