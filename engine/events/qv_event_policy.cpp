#include "engine/events/qv_event_policy.h"

#include <atomic>

#include "engine/events/qv_event.h"

namespace vl::qv::event {

namespace {

// Until the policy subsystem is installed nothing can be synchronized: every
// call answers "policy not found" and the event stays where it is.
class MissingPolicyServices : public EventPolicyServices {
public:
    VLResult SynchronizeUser(const VLStringWCHAR&, vl::ds::VLDSContext&, const VLStringWCHAR&) override {
        return VLR_POLICY_NOT_FOUND;
    }
    VLResult SynchronizeGroup(const VLStringWCHAR&, vl::ds::VLDSContext&) override {
        return VLR_POLICY_NOT_FOUND;
    }
    VLResult GetPolicy(std::int64_t, EventPolicyHandle& xOut) override {
        xOut.reset();
        return VLR_POLICY_NOT_FOUND;
    }
    VLResult GetAssociatedPolicyIDsByFDN(const VLStringWCHAR&, EventPolicyList& xOut) override {
        xOut.clear();
        return VLR_POLICY_NOT_FOUND;
    }
    VLResult DeletePolicy(std::int64_t) override { return VLR_POLICY_NOT_FOUND; }
};

MissingPolicyServices g_xMissing;
std::atomic<EventPolicyServices*> g_pServices{nullptr};

}  // namespace

EventPolicyServices& GetEventPolicyServices() {
    EventPolicyServices* pServices = g_pServices.load(std::memory_order_acquire);
    return pServices != nullptr ? *pServices : g_xMissing;
}

EventPolicyServices* SetEventPolicyServices(EventPolicyServices* pServices) {
    return g_pServices.exchange(pServices, std::memory_order_acq_rel);
}

}  // namespace vl::qv::event
