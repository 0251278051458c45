// Deleting a policy for the events: the policy cache's DeletePolicy (refused
// with 554 while a transaction names the policy), reached through the engine's
// global state; 530 ("The specified policy was not found.") while there is no
// cache, so the event stays where it is. A test may put a deletion of its own
// in place of the cache's.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"

namespace vl::qv::event {

using DeletePolicyFunction = VLResult (*)(std::int64_t nPolicyID);

// Installs a deletion in place of the cache's (null: the cache's again);
// returns the one installed before.
DeletePolicyFunction SetDeletePolicyFunction(DeletePolicyFunction pfnDelete);
VLResult DeletePolicy(std::int64_t nPolicyID);

}  // namespace vl::qv::event
