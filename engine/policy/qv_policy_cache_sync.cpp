/*
 * Translates between the policy cache's types and those synchronization uses. A policy look-up
 * fills local handles whose references then move into the caller's holds, while a relation is read
 * through the policy itself and copied into a plain set. The cache's and the policy's result codes
 * pass through, save in one query-target case.
 */
#include "engine/policy/qv_policy_cache_sync.h"

#include <set>

namespace vl::qv::policy {

namespace {

// The cache's handles as synchronization's holds (each hold takes over the
// handle's reference); the list keeps what the look-up gave, also on failure.
VLResult Hand(VLResult r, PolicyList& xPolicies, SyncPolicyList& xOut) {
    xOut.clear();
    // Detach empties the handle, so the reference count does not move here and xPolicies ends as a
    // list of null handles.
    for (PolicyDataRef& x : xPolicies) xOut.emplace_back(x.Detach());
    return r;
}

VLResult Texts(VLResult r, const ObjectTextSet& xIn, std::set<VLStringWCHAR>& xOut) {
    xOut = std::set<VLStringWCHAR>(xIn.begin(), xIn.end());
    return r;
}

}  // namespace

VLResult PolicyCacheSyncSource::GetPolicy(PolicyID nID, SyncPolicyRef& xOut) {
    PolicyDataRef x;
    const VLResult r = m_xCache.GetPolicy(nID, x);
    // Replaces xOut on failure too, so a hold it had before the call does not outlive it.
    xOut = SyncPolicyRef(x.Detach());
    return r;
}

VLResult PolicyCacheSyncSource::GetExplicitIncludePolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) {
    PolicyList x;
    // Hand takes x by reference, so its body sees the filled list whatever order the arguments are
    // evaluated in.
    return Hand(m_xCache.GetExplicitIncludePolicyIDs(sFDN, x), x, xOut);
}

VLResult PolicyCacheSyncSource::GetAssociatedPolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) {
    PolicyList x;
    return Hand(m_xCache.GetAssociatedPolicyIDsByFDN(sFDN, x), x, xOut);
}

VLResult PolicyCacheSyncSource::GetQueryTargetPolicies(const VLStringWCHAR& sContainerFDN,
                                                       SyncPolicyList& xOut) {
    PolicyList x;
    const VLResult r = Hand(m_xCache.GetQueryTargetPolicyIDsByFDN(sContainerFDN, x), x, xOut);
    // Only an empty success turns into 535; an error keeps its own code.
    return VLSucceeded(r) && xOut.empty() ? VLR_NO_POLICIES_APPLY : r;
}

VLResult PolicyCacheSyncSource::GetQueryTargetFDNs(PolicyData& xPolicy, FDNSet& xOut) {
    ObjectTextSet x;
    return Texts(xPolicy.GetQueryTargetFDNs(x), x, xOut);
}

VLResult PolicyCacheSyncSource::GetIncludedGUIDs(PolicyData& xPolicy, GUIDSet& xOut) {
    ObjectTextSet x;
    return Texts(xPolicy.GetIncludedGUIDs(x), x, xOut);
}

VLResult PolicyCacheSyncSource::GetExcludedGUIDs(PolicyData& xPolicy, GUIDSet& xOut) {
    ObjectTextSet x;
    return Texts(xPolicy.GetExcludedGUIDs(x), x, xOut);
}

VLResult PolicyCacheSyncSource::GetAssociatedFDNs(PolicyData& xPolicy, FDNSet& xOut) {
    ObjectTextSet x;
    return Texts(xPolicy.GetAssociatedFDNs(x), x, xOut);
}

}  // namespace vl::qv::policy
