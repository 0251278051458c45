// What the events call in the policy subsystem: the user and group
// synchronizations and the policy cache. The engine installs the
// implementation once at start-up (the policy cache and the synchronizations);
// until one is installed every call answers 530 ("The specified policy was not
// found."), so an event keeps its state and is retried.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::ds {
class VLDSContext;
}

namespace vl::qv::event {

// A counted hold on one cached policy; dropping it releases the policy.
class EventPolicy {
public:
    virtual ~EventPolicy() = default;
    virtual std::int64_t GetID() = 0;
    // The FDNs of the objects associated with the policy (its target groups).
    virtual VLResult GetAssociatedFDNs(std::set<VLStringWCHAR>& xFDNs) = 0;
};
using EventPolicyHandle = std::unique_ptr<EventPolicy>;
using EventPolicyList = std::vector<EventPolicyHandle>;

class EventPolicyServices {
public:
    virtual ~EventPolicyServices() = default;
    // Brings the user's memberships in line with the policies that concern
    // it; a non-empty group FDN limits the work to that group. 15, 169 and 215
    // for a user that cannot be found or mapped.
    virtual VLResult SynchronizeUser(const VLStringWCHAR& sUserFDN, vl::ds::VLDSContext& xContext,
                                     const VLStringWCHAR& sGroupFDN) = 0;
    // Full synchronization of the group's membership; 15 when it is gone.
    virtual VLResult SynchronizeGroup(const VLStringWCHAR& sGroupFDN, vl::ds::VLDSContext& xContext) = 0;
    // The cached policy; 530 when the cache does not hold it.
    virtual VLResult GetPolicy(std::int64_t nPolicyID, EventPolicyHandle& xOut) = 0;
    // The cached policies associated with the stored object of that FDN; 535
    // when it is not stored or has none.
    virtual VLResult GetAssociatedPolicyIDsByFDN(const VLStringWCHAR& sFDN, EventPolicyList& xOut) = 0;
    // Deletes the policy; 554 while a transaction names it.
    virtual VLResult DeletePolicy(std::int64_t nPolicyID) = 0;
};

// The installed services (never null: a stand-in that answers 530 until one is
// installed). The caller keeps ownership of what it installs; installing null
// puts the stand-in back. Returns the one installed before (null for the
// stand-in).
EventPolicyServices& GetEventPolicyServices();
EventPolicyServices* SetEventPolicyServices(EventPolicyServices* pServices);

}  // namespace vl::qv::event
