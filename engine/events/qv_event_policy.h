// The one piece of policy work the events cannot reach through the
// synchronization's policy source: deleting a policy (the policy cache's
// DeletePolicy, which refuses with 554 while a transaction names the policy).
// The engine installs the cache's at start-up; until then the deletion answers
// 530 ("The specified policy was not found.") and the event stays where it is.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"

namespace vl::qv::event {

using DeletePolicyFunction = VLResult (*)(std::int64_t nPolicyID);

// Installs the deletion (null: none); returns the one installed before.
DeletePolicyFunction SetDeletePolicyFunction(DeletePolicyFunction pfnDelete);
// Deletes the policy through the installed deletion.
VLResult DeletePolicy(std::int64_t nPolicyID);

}  // namespace vl::qv::event
