// Log-on and log-off: login.html, error.html, AuthUser.Action and
// Logout.Action. All four run without a session.
#pragma once

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::ui {

// The log-on form: "%CALLINGPAGE%" is where the browser goes after the
// log-on ("r", with "id" when "r" lacks one), "%ADMIN%" the name to offer.
VLResult LoginPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
// "<ShouldCloseWindow/>" is "true" only for IsPopup=true.
VLResult ErrorPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
// Logs "Admin" on with "Password" (wiped from the request as well) and opens
// a session; the browser then goes to "CallingPage", else the landing page
// of the engine's mode.
VLResult AuthUserAction(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
// Ends the request's session, if any, and goes to the log-on page.
VLResult LogoutAction(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);

}  // namespace vl::qv::ui
