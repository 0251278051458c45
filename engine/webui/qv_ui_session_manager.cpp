/*
 * Wraps UI commands in a session check: Prepare fills the handler's parameter, PreHook takes a use
 * of the session and sets the thread's identity, and PostHook reverts the thread and gives the use
 * back. The steps share the session list behind the globals and look the session up afresh by the
 * token that Prepare stored in the parameter. When PreHook fails after taking a use, it ends that
 * use or removes the session itself. Without globals there is no list, and commands that need a
 * session are refused.
 */
#include "engine/webui/qv_ui_session_manager.h"

#include "common/net/vl_httpx_server.h"
#include "engine/core/qv_global_access.h"
#include "engine/webui/qv_ui_page_context.h"

namespace vl::qv::ui {

namespace {

constexpr char16_t kFormTokenKey[] = u"FormToken";

bool IsImpersonatingLevel(std::int32_t nAccessLevel) {
    return nAccessLevel == kAccessProxy || nAccessLevel == kAccessAdmin;
}

}  // namespace

bool IsSessionExemptCommand(std::int32_t nCommand) {
    return nCommand == 1 || nCommand == 2 || nCommand == 27 || nCommand == 32;
}

bool SetSessionFormToken(vl::ds::VLAuthenticatedUser& xUser, const VLStringWCHAR& sFormToken) {
    return xUser.SetReservedValue(kFormTokenKey, sFormToken);
}

VLStringWCHAR GetSessionFormToken(vl::ds::VLAuthenticatedUser& xUser) {
    VLStringWCHAR s;
    xUser.GetReservedValue(kFormTokenKey, s);
    return s;
}

bool ConstantTimeEquals(const VLStringWCHAR& sA, const VLStringWCHAR& sB) {
    // The length of a token is no secret; its digits are.
    if (sA.size() != sB.size()) return false;
    char16_t nDiff = 0;
    // The loop runs over the whole length with no early exit. Equal units give 0, while 'a' (0x61)
    // against 'c' (0x63) gives 2, and the OR keeps that bit whatever follows. Two empty texts
    // compare equal.
    for (std::size_t i = 0; i < sA.size(); ++i) nDiff |= static_cast<char16_t>(sA[i] ^ sB[i]);
    return nDiff == 0;
}

QVUISessionManager::~QVUISessionManager() {
    ReleaseGlobals();
}

bool QVUISessionManager::SetGlobals(vl::qv::engine::QVWebGlobalState* pGlobals) {
    // The new reference is taken before the old one is released, so passing the pointer already
    // held cannot drop its last reference in between.
    if (pGlobals != nullptr) pGlobals->AddRef(VL_REFCOUNT_TYPE_1);
    if (m_pGlobals != nullptr) m_pGlobals->Release(VL_REFCOUNT_TYPE_1);
    m_pGlobals = pGlobals;
    return true;
}

vl::ds::VLAuthenticatedUserList* QVUISessionManager::Sessions() {
    return m_pGlobals != nullptr ? &m_pGlobals->GetAuthenticatedUsers() : nullptr;
}

VLResult QVUISessionManager::Prepare(std::int32_t nCommand, const VLStringWCHAR& /*sRequest*/,
                                     UIMsgHandlerParam& xParam, void* pContext) {
    auto* pPage = static_cast<UIPageContext*>(pContext);
    if (pPage == nullptr) return VLR_INVALID_PARAMETER;
    xParam.m_nCommand = nCommand;
    xParam.m_pGlobals = m_pGlobals;
    xParam.m_xLog = m_xLog;
    xParam.m_pPageContext = pPage;
    xParam.m_sSessionToken = pPage->GetSessionToken();
    vl::ds::VLAuthenticatedUserList* pSessions = Sessions();
    vl::ds::VLAuthenticatedUser xUser;
    // An unknown or empty token is no error here, because the exempt commands run without a
    // session; the page just gets no user name. PreHook does the refusing.
    if (pSessions != nullptr && !xParam.m_sSessionToken.empty() &&
        pSessions->Get(xUser, xParam.m_sSessionToken))
        pPage->SetUserName(xUser.GetAccountName());
    return 0;
}

VLResult QVUISessionManager::PreHook(std::int32_t nAccessLevel, UIMsgHandlerParam& xParam) {
    if (IsSessionExemptCommand(xParam.m_nCommand)) return 0;
    vl::ds::VLAuthenticatedUserList* pSessions = Sessions();
    if (pSessions == nullptr) return VLR_INVALID_TOKEN;
    vl::ds::VLAuthenticatedUser xUser;
    // Acquire starts the use that PostHook's Release ends. If it fails, or the entry is not valid,
    // the entry leaves the list.
    if (!pSessions->Acquire(xUser, xParam.m_sSessionToken) || !xUser.IsValid()) {
        pSessions->Remove(xParam.m_sSessionToken);
        return VLR_INVALID_TOKEN;
    }
    // A valid session: its connection never gives way to a crowd's, within
    // what one account may hold so.
    if (xParam.m_pPageContext != nullptr && xParam.m_pPageContext->GetRequest().m_pServer != nullptr)
        xParam.m_pPageContext->GetRequest().m_pServer->MarkProven(xParam.m_pPageContext->GetRequest(),
                                                                  WStringToUTF8(xUser.GetAccountName()));
    if (!IsImpersonatingLevel(nAccessLevel)) {
        // The engine's own identity; a failure leaves the thread as it is,
        // which is that identity too.
        if (VLFailed(xParam.m_xDSContext.UseDefaultSecurityCtx()))
            xParam.m_xDSContext.UseDefaultSecurityCtx();
        return 0;
    }
    const std::uint32_t nSlot = nAccessLevel == kAccessProxy ? kProxySlot : kAdminSlot;
    if (!xUser.GetDSContext(nSlot, xParam.m_xDSContext)) {
        m_xLog.LogWarning(u"UI:  Session without the directory context of slot %u; it is logged out.", nSlot);
        xUser.SetLoggedOut();
        xUser.EndUse();
        return VLR_INVALID_TOKEN;
    }
    const VLResult r = xParam.m_xDSContext.Impersonate();
    // The handler's identity could not be set, so the use taken above ends here.
    if (VLFailed(r)) xUser.EndUse();
    return r;
}

VLResult QVUISessionManager::PostHook(std::int32_t nAccessLevel, UIMsgHandlerParam& xParam) {
    if (IsSessionExemptCommand(xParam.m_nCommand)) return 0;
    VLResult r = 0;
    // The thread reverts even when the session went away meanwhile.
    if (IsImpersonatingLevel(nAccessLevel)) r = xParam.m_xDSContext.RevertToSelf();
    vl::ds::VLAuthenticatedUserList* pSessions = Sessions();
    vl::ds::VLAuthenticatedUser xUser;
    if (pSessions == nullptr || !pSessions->Get(xUser, xParam.m_sSessionToken)) return VLR_INVALID_TOKEN;
    if (!pSessions->Release(xParam.m_sSessionToken)) {
        pSessions->Remove(xParam.m_sSessionToken);
        return VLR_INVALID_TOKEN;
    }
    return r;
}

}  // namespace vl::qv::ui
