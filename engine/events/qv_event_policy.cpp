/*
 * Sends a policy deletion to an installed function if there is one, otherwise to the policy cache.
 * The atomic pointer is the only state kept here, so installing and deleting may happen on
 * different threads.
 */
#include "engine/events/qv_event_policy.h"

#include <atomic>

#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event.h"
#include "engine/policy/qv_policy_cache.h"

namespace vl::qv::event {

namespace {
std::atomic<DeletePolicyFunction> g_pfnDeletePolicy{nullptr};
}

DeletePolicyFunction SetDeletePolicyFunction(DeletePolicyFunction pfnDelete) {
    return g_pfnDeletePolicy.exchange(pfnDelete, std::memory_order_acq_rel);
}

VLResult DeletePolicy(std::int64_t nPolicyID) {
    // Loaded once into a local, so the function tested is the one called even if another thread
    // swaps the pointer in between.
    if (const DeletePolicyFunction pfnDelete = g_pfnDeletePolicy.load(std::memory_order_acquire))
        return pfnDelete(nPolicyID);
    vl::qv::engine::QVGlobalState* pGlobals = vl::qv::engine::GetGlobalState();
    vl::qv::policy::PolicyCache* pCache = pGlobals != nullptr ? pGlobals->GetPolicyCache() : nullptr;
    return pCache != nullptr ? pCache->DeletePolicy(nPolicyID) : VLR_POLICY_NOT_FOUND;
}

}  // namespace vl::qv::event
