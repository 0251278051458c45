// The web interface's command dispatcher: every page and form action is a
// numbered UI command, and before its handler runs the session manager finds
// the caller's session by the "Token" cookie, checks it and makes the
// handler's thread run as the identity of the command's access level:
//   0  the engine's own identity (the computer account),
//   1  the session's proxy context (slot 1),
//   2  the session's logged-on administrator (slot 2).
// Commands 1, 2, 27 and 32 (log-on and error pages, log-on and log-off
// actions) need no session at all. After the handler the thread reverts and
// the session use ends. A session that is missing, logged out or idle past
// its time-out gives VLR_INVALID_TOKEN, which the router turns into the
// log-on page.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_auth_users.h"
#include "common/ds/vl_ds_context.h"
#include "common/runtime/vl_command_dispatcher.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::qv::engine {
class QVWebGlobalState;
}

namespace vl::qv::ui {

class UIPageContext;

// "Authentication failed with invalid token.": the session-expired signal.
inline constexpr VLResult VLR_INVALID_TOKEN = 63;

// Access levels of UI commands.
inline constexpr std::int32_t kAccessEngine = 0;
inline constexpr std::int32_t kAccessProxy = 1;
inline constexpr std::int32_t kAccessAdmin = 2;
// Session slots of the proxy's and the administrator's directory contexts.
inline constexpr std::uint32_t kProxySlot = 1;
inline constexpr std::uint32_t kAdminSlot = 2;

// The parameter every UI command handler gets; fresh for each command.
struct UIMsgHandlerParam {
    UIMsgHandlerParam() = default;

    std::int32_t m_nCommand = 0;
    vl::ds::VLAuthenticatedUser m_xUser;
    // The identity the handler runs under (impersonated for levels 1, 2).
    vl::ds::VLDSContext m_xDSContext;
    vl::qv::engine::QVWebGlobalState* m_pGlobals = nullptr;  // no reference held
    VLLogHandle m_xLog;
    VLStringWCHAR m_sSessionToken;
    UIPageContext* m_pPageContext = nullptr;
};

// The one handler shape: a page gets its page file's text as sRequest and
// leaves its page with SetPageOutput; an action gets an empty sRequest.
// sResponse is not used by the web interface.
using UIMsgHandler = VLCommandDispatcher<UIMsgHandlerParam>::Handler;

// Commands that run with no session check.
bool IsSessionExemptCommand(std::int32_t nCommand);

// The session's form token: made at log-on, kept with the session entry,
// required as the "FormToken" field of every action run with a session.
bool SetSessionFormToken(vl::ds::VLAuthenticatedUser& xUser, const VLStringWCHAR& sFormToken);
VLStringWCHAR GetSessionFormToken(vl::ds::VLAuthenticatedUser& xUser);
// Equal texts, compared in time independent of where they differ.
bool ConstantTimeEquals(const VLStringWCHAR& sA, const VLStringWCHAR& sB);

class QVUISessionManager : public VLCommandDispatcher<UIMsgHandlerParam> {
public:
    QVUISessionManager() = default;
    ~QVUISessionManager() override;

    // Holds one reference of the globals (null releases it).
    bool SetGlobals(vl::qv::engine::QVWebGlobalState* pGlobals);
    bool ReleaseGlobals() { return SetGlobals(nullptr); }
    vl::qv::engine::QVWebGlobalState* GetGlobals() const { return m_pGlobals; }
    bool DetachLogHandle() { return m_xLog.Detach(); }

    // pContext is the request's UIPageContext; 14 without one.
    VLResult Prepare(std::int32_t nCommand, const VLStringWCHAR& sRequest, UIMsgHandlerParam& xParam,
                     void* pContext) override;
    VLResult PreHook(std::int32_t nAccessLevel, UIMsgHandlerParam& xParam) override;
    VLResult PostHook(std::int32_t nAccessLevel, UIMsgHandlerParam& xParam) override;
    VLStringWCHAR GetRequestOwner(const UIMsgHandlerParam& xParam) override { return xParam.m_sSessionToken; }

private:
    vl::ds::VLAuthenticatedUserList* Sessions();

    vl::qv::engine::QVWebGlobalState* m_pGlobals = nullptr;  // one reference held
};

}  // namespace vl::qv::ui
