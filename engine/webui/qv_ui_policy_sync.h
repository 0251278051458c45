// The synchronization and deletion prompts of one policy and their form
// actions. The prompts remember in the "Redirect" cookie where they were
// opened from; the actions return there.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::ui {

class UIPageContext;
struct UIMsgHandlerParam;

// Where a policy action returns: the request's "Redirect" cookie when it
// names a page (not an action) the web interface may redirect to, else the
// policy list.
VLStringWCHAR PolicyActionReturnTarget(const UIPageContext& xPage);
// Puts the referer path into the response's "Redirect" cookie. A referer that
// names an action is skipped unless bEvenAfterAction, leaving the browser's
// cookie as it was.
void RememberPromptOrigin(UIPageContext& xPage, bool bEvenAfterAction);

// Queues the synchronization of the policy's group (its first associated
// object); an event already queued for it counts as done.
VLResult SynchronizePolicy(UIMsgHandlerParam& xParam, std::int64_t nPolicyID);
// Deletes the policy under the engine's own identity: the request thread
// stops impersonating the session's user for it.
VLResult DeletePolicy(UIMsgHandlerParam& xParam, std::int64_t nPolicyID);
// Whether a worker runs a synchronization of the policy's group now: it
// computed the members from the rules it read when it began.
bool IsPolicySyncRunning(UIMsgHandlerParam& xParam, std::int64_t nPolicyID);

VLResult PolicySyncPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
VLResult PolicyDeletePage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
VLResult PolicySyncAction(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
VLResult PolicyDeleteAction(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                            UIMsgHandlerParam& xParam);

}  // namespace vl::qv::ui
