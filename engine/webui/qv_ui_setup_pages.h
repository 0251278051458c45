// The setup wizard, which a Domain Admin runs in Setup Mode to create or
// check the engine's administrators group, proxy rights group and proxy user
// and to leave Setup Mode, and the product updates page.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::ui {

// "DOMAIN\name" -> "name"; a name without a backslash stays as it is.
VLStringWCHAR WithoutDomainPart(const VLStringWCHAR& sAccount);

// Directory-type wrappers of the setup operations: an Active Directory
// context performs the operation, a dotted one answers 182, any other 0.
VLResult WizardCreateGroup(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup);
VLResult WizardGrantBatchLogonRight(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sAccount);
VLResult WizardAddGroupMember(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup,
                              const VLStringWCHAR& sAccount);
// The proxy's rights on this computer, then the domain's built-in
// Administrators, then this server's (55, "none to join", counts as done).
VLResult WizardGrantProxyRights(const VLStringWCHAR& sRightsGroup, vl::ds::VLDSContext& xContext);
VLResult WizardCreateProxyUser(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sProxyUser);
VLResult WizardConfigureProxyUser(const VLStringWCHAR& sRightsGroup, vl::ds::VLDSContext& xContext,
                                  const VLStringWCHAR& sProxyUser);

// Puts the logged-on proxy's context into the session's proxy slot in place
// of the one its log-on stored there (in Setup Mode one without an
// identity). False when the session is gone.
bool SetSessionProxyContext(vl::ds::VLAuthenticatedUserList& xSessions, const VLStringWCHAR& sToken,
                            const vl::ds::VLDSContext& xProxy);

// wizard/WizardProxy.html: the names (after a refused step the ones this
// session typed, else the stored ones), the logged-on user, the domain.
VLResult WizardProxyPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
// Creates or checks the three accounts, sets the proxy's new password, logs
// it on into the session's proxy slot, saves names and salt; a refused step
// keeps the typed names with the session for the page. Refused (54)
// outside Setup Mode.
VLResult ProxySettingsAction(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                             UIMsgHandlerParam& xParam);
VLResult WizardFinishedPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                            UIMsgHandlerParam& xParam);
// Leaves Setup Mode when the proxy is logged on in this session and the
// accounts and configuration hold; else back to the proxy page. Outside
// Setup Mode it only sends the browser to the status page.
VLResult FinishWizardAction(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                            UIMsgHandlerParam& xParam);

}  // namespace vl::qv::ui

namespace vl::qv::ui {

// "host" (port 443) or "host:port" of the update service; false for an
// empty host or a port that is no number from 1 to 65535.
bool ParseUpdateServer(const VLStringWCHAR& sServer, VLStringWCHAR& sHost, std::uint16_t& nPort);
// The update service's reply put into the page's placeholders with the
// running version; a failed post (any result but 0 and -2) or a reply
// without ENGINE-AD, VERSION or URL gives the page's error message. Reply
// values are text; the URL is a link only when it is an https URL.
VLStringWCHAR FillProductUpdatesPage(const VLStringWCHAR& sPage, const VLStringWCHAR& sCurrentVersion,
                                     VLResult rPost, const VLStringWCHAR& sReply, VLStringWCHAR& sError);
// ProductUpdates.html: asks the configured update service over HTTPS each
// time; with none configured it asks nobody and says it cannot connect.
VLResult ProductUpdatesPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                            UIMsgHandlerParam& xParam);

}  // namespace vl::qv::ui
