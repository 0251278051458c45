// The policy cache as synchronization reads it: counted holds on cached
// policies and the policies' stored relations.
#pragma once

#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_policy_sync.h"

namespace vl::qv::policy {

class PolicyCacheSyncSource : public PolicySyncSource {
public:
    explicit PolicyCacheSyncSource(PolicyCache& xCache) : m_xCache(xCache) {}

    VLResult GetPolicy(PolicyID nID, SyncPolicyRef& xOut) override;
    VLResult GetExplicitIncludePolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) override;
    VLResult GetAssociatedPolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) override;
    // 535 when no policy searches the container.
    VLResult GetQueryTargetPolicies(const VLStringWCHAR& sContainerFDN, SyncPolicyList& xOut) override;
    VLResult GetQueryTargetFDNs(PolicyData& xPolicy, FDNSet& xOut) override;
    VLResult GetIncludedGUIDs(PolicyData& xPolicy, GUIDSet& xOut) override;
    VLResult GetExcludedGUIDs(PolicyData& xPolicy, GUIDSet& xOut) override;
    VLResult GetAssociatedFDNs(PolicyData& xPolicy, FDNSet& xOut) override;

private:
    PolicyCache& m_xCache;
};

}  // namespace vl::qv::policy
