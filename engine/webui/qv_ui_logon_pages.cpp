// Log-on and log-off: the log-on and error pages and their actions.
#include "engine/webui/qv_ui_logon_pages.h"

#include "common/core/vl_string.h"
#include "common/ds/vl_ds_auth_users.h"
#include "common/net/vl_httpx_server.h"
#include "engine/core/qv_global_access.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_logon_pages_auth.h"
#include "engine/webui/qv_ui_page_context.h"

namespace vl::qv::ui {

namespace {

// One constant serves both the read in AuthUserAction and the wipe below, so the field that is
// read is also the field that is cleared.
constexpr char16_t kPasswordField[] = u"Password";

// The password leaves the request too: its form values (the map and the
// ordered list the pages read) and the posted body that held it.
void WipePasswordFromRequest(VLHTTPxRequestContext& xRequest) {
    const auto it = xRequest.m_xFormValues.find(kPasswordField);
    if (it != xRequest.m_xFormValues.end()) SecureClearWString(it->second);
    // A form may repeat a field, so the loop goes on after a match and clears every entry of that
    // name.
    for (auto& [sName, sValue] : xRequest.m_xFormValueList)
        if (sName == kPasswordField) SecureClearWString(sValue);
    // The whole body goes, not just the password's part, so nothing later may read the posted
    // text; AuthUserAction takes its other fields from the parsed form values.
    SecureClearString(xRequest.m_sBody);
}

}  // namespace

VLResult LoginPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/, UIMsgHandlerParam& xParam) {
    if (xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    UIPageContext& xContext = *xParam.m_pPageContext;
    VLStringWCHAR sCallingPage = xContext.GetFormValue(u"r");
    if (!sCallingPage.empty()) {
        // With r "a.html?x=1" and id "7" the page becomes "a.html?x=1&id=7". The id is encoded so
        // that an "&" inside it cannot start another parameter.
        const VLStringWCHAR sId = xContext.GetFormValue(u"id");
        if (!sId.empty() && sCallingPage.find(u"id=") == VLStringWCHAR::npos)
            sCallingPage += u"&id=" + URLEncodeText(sId);
    }
    VLStringWCHAR sPage = sRequest;
    // Request text lands in the page's HTML, so it is escaped before it replaces the placeholder.
    ReplaceAll(u"%CALLINGPAGE%", HTMLEscapeText(sCallingPage), sPage);
    ReplaceAll(u"%ADMIN%", HTMLEscapeText(xContext.GetUserName()), sPage);
    return SetPageOutput(u"Login", sPage, xParam, false);
}

VLResult ErrorPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/, UIMsgHandlerParam& xParam) {
    if (xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sPage = sRequest;
    // The comparison is exact: a missing field or "TRUE" gives "false".
    const bool bClose = xParam.m_pPageContext->GetFormValue(u"IsPopup") == u"true";
    ReplaceAll(u"<ShouldCloseWindow/>", bClose ? u"true" : u"false", sPage);
    return SetPageOutput(u"Error", sPage, xParam, false);
}

VLResult AuthUserAction(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& sResponse,
                        UIMsgHandlerParam& xParam) {
    sResponse.clear();
    if (xParam.m_pPageContext == nullptr || xParam.m_pGlobals == nullptr) return VLR_INVALID_PARAMETER;
    UIPageContext& xContext = *xParam.m_pPageContext;
    VLHTTPxRequestContext& xRequest = xContext.GetRequest();
    // This copy has to be taken before the wipe, or the log-on would see an empty password and
    // refuse it. LogOnWebUser clears the copy itself on every return.
    VLStringWCHAR sPassword = xContext.GetFormValue(kPasswordField);
    WipePasswordFromRequest(xRequest);
    const VLStringWCHAR sAccount = xContext.GetFormValue(u"Admin");
    const VLStringWCHAR sClient =
        xRequest.m_pServer != nullptr ? UTF8ToWString(xRequest.m_pServer->GetClientAddress(xRequest)) : u"";

    WebLogon xLogon;
    const VLResult r = LogOnWebUser(*xParam.m_pGlobals, xParam.m_xLog, sAccount, sPassword, sClient, xLogon);
    if (r != VLR_SUCCESS) {
        // Some failures, such as a session that could not be stored, bring no message; the
        // context's error message is then left as it was.
        if (!xLogon.sErrorMessage.empty()) xContext.SetErrorMessage(xLogon.sErrorMessage);
        return r;
    }
    // On success the session entry has already been added to the authenticated users, so the token
    // names an existing session.
    xContext.SetSessionToken(xLogon.sToken);
    xContext.SetUserName(xLogon.sUserName);
    VLStringWCHAR sTarget = xContext.GetFormValue(u"CallingPage");
    if (sTarget.empty())
        sTarget = xParam.m_pGlobals->IsSetupMode() ? u"wizard/WizardProxy.html" : u"ServerStatus.html";
    xContext.SetRedirectURI(sTarget);
    return VLR_SUCCESS;
}

VLResult LogoutAction(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& /*sResponse*/,
                      UIMsgHandlerParam& xParam) {
    if (xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    UIPageContext& xContext = *xParam.m_pPageContext;
    const VLStringWCHAR sToken = xContext.GetSessionToken();
    // The server's entry is removed while the token is still at hand. Without a token this is
    // skipped, and the log-off still succeeds.
    if (!sToken.empty() && xParam.m_pGlobals != nullptr)
        xParam.m_pGlobals->GetAuthenticatedUsers().Remove(sToken);
    xContext.SetSessionToken(VLStringWCHAR());
    xContext.SetUserName(VLStringWCHAR());
    xContext.SetRedirectURI(u"login.html");
    return VLR_SUCCESS;
}

void RegisterLogonCommands(MaintenanceUI& xUI) {
    // All handlers share one signature: the two pages take their template from sRequest, the two
    // actions ignore it.
    xUI.RegisterHandler(kCmdLoginPage, LoginPage);
    xUI.RegisterHandler(kCmdErrorPage, ErrorPage);
    xUI.RegisterHandler(kCmdAuthUserAction, AuthUserAction);
    xUI.RegisterHandler(kCmdLogoutAction, LogoutAction);
}

}  // namespace vl::qv::ui
