#include "engine/events/qv_event_policy.h"

#include <atomic>

#include "engine/events/qv_event.h"

namespace vl::qv::event {

namespace {
std::atomic<DeletePolicyFunction> g_pfnDeletePolicy{nullptr};
}

DeletePolicyFunction SetDeletePolicyFunction(DeletePolicyFunction pfnDelete) {
    return g_pfnDeletePolicy.exchange(pfnDelete, std::memory_order_acq_rel);
}

VLResult DeletePolicy(std::int64_t nPolicyID) {
    const DeletePolicyFunction pfnDelete = g_pfnDeletePolicy.load(std::memory_order_acquire);
    return pfnDelete != nullptr ? pfnDelete(nPolicyID) : VLR_POLICY_NOT_FOUND;
}

}  // namespace vl::qv::event
