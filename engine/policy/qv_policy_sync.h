// Synchronization: the code that decides and writes group memberships. A
// policy's query rules become an LDAP filter; a user is brought in line with
// every policy-managed group (SynchronizeUser), a whole group with its
// policies (SynchronizeGroup, batches of at most 1000 members, adds before
// removes), and a preview computes the same difference without writing.
//
// Every decision rests on complete directory reads: a read that answers 308
// (partial) ends the operation with 308 before any write that depended on it.
// Every message goes to the "SyncOperations" log.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/runtime/vl_log_types.h"
#include "engine/policy/qv_policy_data.h"
#include "engine/policy/qv_query_rule.h"

namespace vl {
class VLLogger;
}

namespace vl::qv::policy {

using FDNSet = std::set<VLStringWCHAR>;
using GUIDSet = std::set<VLStringWCHAR>;

inline constexpr VLLogCategory SYNC_OPERATIONS_LOG_CATEGORY = 5;

// The synchronization-operations log; null until InitializeSyncOperationsLog.
extern VLLogger* g_pxSyncOperationsLogger;
// Creates and starts it from the configuration's Logger settings; false when
// it cannot be created or started, or a setting was refused.
bool InitializeSyncOperationsLog();
// Stops and releases it (engine shutdown).
void ReleaseSyncOperationsLog();

// True for "yes", "true", "on" and "1" in any case. Always 0.
VLResult ParseBooleanValue(const VLStringWCHAR& sText, bool& bValue);

// The filter of a rule list: the normal-account condition and one term per
// rule, in list order. Values are escaped for the filter except "*", which
// stays a wildcard of equality and "contains" terms. 8/15/16 from the schema
// attribute cache, 45 for a comparison the attribute's kind has no form for.
VLResult BuildLdapFilter(QueryRuleList& xRules, VLStringWCHAR& sFilter);

// Which stored filters that do not parse are reported: a policy's once per
// text, and again once its filter was seen mended or changed. It remembers
// at most kMaxPolicies policies (past that it starts afresh).
class BrokenFilterReports {
public:
    static constexpr std::size_t kMaxPolicies = 4096;
    // True when the policy's filter, found valid or not, is to be reported now.
    bool Note(PolicyID nPolicy, const VLStringWCHAR& sFilter, bool bValid);
    std::size_t GetCount() const;

private:
    mutable std::mutex m_xLock;
    std::map<PolicyID, VLStringWCHAR> m_xReported;
};

// A counted hold on one policy: adopts one kind-1 reference and gives it back.
class SyncPolicyRef {
public:
    SyncPolicyRef() = default;
    explicit SyncPolicyRef(PolicyData* p) : m_p(p) {}
    SyncPolicyRef(SyncPolicyRef&& x) noexcept : m_p(x.m_p) { x.m_p = nullptr; }
    SyncPolicyRef& operator=(SyncPolicyRef&& x) noexcept;
    SyncPolicyRef(const SyncPolicyRef&) = delete;
    SyncPolicyRef& operator=(const SyncPolicyRef&) = delete;
    ~SyncPolicyRef();

    PolicyData* operator->() const { return m_p; }
    PolicyData& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    PolicyData* m_p = nullptr;
};
using SyncPolicyList = std::vector<SyncPolicyRef>;

// What synchronization reads of the policy cache and of the policies' stored
// relations. Policy look-ups answer 535 when there are none and 530 for a
// policy that is not cached; the explicit-include look-up answers 535 also
// when the object has no ds_objects row.
class PolicySyncSource {
public:
    virtual ~PolicySyncSource() = default;
    virtual VLResult GetPolicy(PolicyID nID, SyncPolicyRef& xOut) = 0;
    // Policies that explicitly include the object, in policy-id order.
    virtual VLResult GetExplicitIncludePolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) = 0;
    // Policies whose target is the object.
    virtual VLResult GetAssociatedPolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) = 0;
    // Policies that search the container: those with the container itself as
    // a query target, then, up through its ancestors, those with search flags
    // 3 that have the ancestor as a query target.
    virtual VLResult GetQueryTargetPolicies(const VLStringWCHAR& sContainerFDN, SyncPolicyList& xOut) = 0;
    virtual VLResult GetQueryTargetFDNs(PolicyData& xPolicy, FDNSet& xOut) = 0;
    virtual VLResult GetIncludedGUIDs(PolicyData& xPolicy, GUIDSet& xOut) = 0;
    virtual VLResult GetExcludedGUIDs(PolicyData& xPolicy, GUIDSet& xOut) = 0;
    virtual VLResult GetAssociatedFDNs(PolicyData& xPolicy, FDNSet& xOut) = 0;
};

// The directory calls of the synchronization. The production form calls the
// directory layer; tests wrap it to count writes or to shorten a read.
class SyncDirectory {
public:
    using FailureMap = std::map<VLStringWCHAR, VLResult>;

    virtual ~SyncDirectory() = default;
    // Users below the base (scope 1 base, 2 children, 4 subtree) that match
    // the filter, as FDNs.
    virtual VLResult FindUsers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sBaseFDN,
                               std::int32_t eScope, const VLStringWCHAR& sFilter, FDNSet& xOut);
    // The group's member values and the accounts whose primary group it is.
    virtual VLResult GetGroupMembers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                     FDNSet& xMembers, FDNSet& xPrimaryMembers);
    // 15 when no object has the GUID.
    virtual VLResult GetFDNFromGUID(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGUID,
                                    VLStringWCHAR& sFDN);
    // 15 when there is no such object.
    virtual VLResult GetObjectGUID(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sFDN,
                                   VLStringWCHAR& sGUID);
    // The groups the object is a direct member of (memberOf).
    virtual VLResult GetGroupsOf(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sFDN, FDNSet& xOut);
    // The objects among the GUIDs that the directory has, with their FDN and
    // direct groups: one search per domain of the forest. A GUID it does not
    // return has no entry.
    struct FoundObject {
        VLStringWCHAR sFDN;
        FDNSet xGroups;
    };
    virtual VLResult FindByGUIDs(vl::ds::VLDSContext& xContext, const GUIDSet& xGUIDs,
                                 std::map<VLStringWCHAR, FoundObject>& xOut);
    // Batches of at most 1000; the map gets the members that failed.
    virtual VLResult AddMembers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                const FDNSet& xMembers, FailureMap& xFailures);
    virtual VLResult RemoveMembers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                   const FDNSet& xMembers, FailureMap& xFailures);
    virtual VLResult AddMember(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                               const VLStringWCHAR& sMemberFDN);
    virtual VLResult RemoveMember(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                  const VLStringWCHAR& sMemberFDN);
};

// The directory the synchronization uses: the production form unless a test
// installed its own. Installing returns the one installed before; null puts
// the production form back.
SyncDirectory& GetSyncDirectory();
SyncDirectory* SetSyncDirectory(SyncDirectory* pDirectory);

// The policy source the synchronization uses: one installed here, else the
// engine globals' (GetPolicySyncSource); null when there is none.
PolicySyncSource* GetPolicySyncSource();
PolicySyncSource* SetPolicySyncSource(PolicySyncSource* pSource);

// The raw LDAP query of a use-LDAP policy, else the filter of its rules.
VLResult GetPolicyFilter(PolicyData& xPolicy, VLStringWCHAR& sFilter);

// Whether the user lies in a container the policy searches and satisfies its
// filter.
VLResult DoesUserMatchPolicy(bool& bMatch, PolicyData& xPolicy, vl::ds::VLDSContext& xContext,
                             const VLStringWCHAR& sUserFDN);

// Brings the user's membership in every policy-managed group (only the group
// sRestrictToGroupFDN when it is not empty; no removal then) in line with the
// policies. 0 or -2 on success; -2 when the user does not exist.
VLResult SynchronizeUser(const VLStringWCHAR& sUserFDN, vl::ds::VLDSContext& xContext,
                         const VLStringWCHAR& sRestrictToGroupFDN);

// One user of a batch synchronization: its GUID, where the directory has it
// and its direct groups (SyncDirectory::FindByGUIDs); the outcome as
// SynchronizeUser would return it for this user alone.
struct UserSyncItem {
    VLStringWCHAR sGUID;
    VLStringWCHAR sFDN;
    FDNSet xGroups;
    VLResult nResult = VLR_SUCCESS;
};

// SynchronizeUser for many users at once, each with the decisions and the
// SyncOperations lines of its own run: the match tests of a policy are one
// search per query target for all users it concerns, and the member writes
// of one group are batched (a value the directory refuses fails only its
// user). A read that fails (308 too) fails the users whose decisions rest on
// it, before any write it would decide.
void SynchronizeUsers(std::vector<UserSyncItem>& xUsers, vl::ds::VLDSContext& xContext,
                      const VLStringWCHAR& sRestrictToGroupFDN);

// What the policy's group should contain (desired) against what it contains:
// the members to add and to remove. Members present only because the group
// is their primary group are never members to remove (the directory refuses
// that); they are listed in pKeptPrimaryMembers when given. Changes nothing.
VLResult ComputeGroupMembershipChanges(QueryRuleList& xRules, const FDNSet& xQueryTargets,
                                       vl::ds::VLDSContext& xContext, const GUIDSet& xIncludedGUIDs,
                                       const GUIDSet& xExcludedGUIDs, const VLStringWCHAR& sLdapQuery,
                                       bool bUseLdap, const VLStringWCHAR& sGroupFDN,
                                       bool bSearchSubContainers, FDNSet& xDesired, FDNSet& xToAdd,
                                       FDNSet& xToRemove, FDNSet* pKeptPrimaryMembers = nullptr);

// Whether the domain controller refuses an LDAP filter: the search a policy
// makes with it (users below each base in the scope, the first of them at
// most; at a base scope, any object with the filter alone) fails, while the
// same search without the filter is answered, and a failure that may pass (a
// dropped connection, an operations error) fails once more. rReason
// receives the result of the search with the filter. Asks nothing for an
// empty filter or no bases.
bool IsFilterRefusedByDirectory(vl::ds::VLDSContext& xContext, const FDNSet& xBases, std::int32_t eScope,
                                const VLStringWCHAR& sFilter, VLResult& rReason);

// Writes the difference of each policy of the group in batches of at most
// 1000, adds before removes, while event processing runs (67 otherwise). 0 or
// -2 on success; -2 when no policy manages the group; -1 when members failed.
VLResult SynchronizeGroup(const VLStringWCHAR& sGroupFDN, vl::ds::VLDSContext& xContext);

// The computation for a cached policy's group; 530 when the policy is not
// cached, 533 when it has no group. Writes and logs nothing.
VLResult GetPolicyMembershipPreview(PolicyID nID, vl::ds::VLDSContext& xContext, FDNSet& xDesired,
                                    FDNSet& xToAdd, FDNSet& xToRemove);

}  // namespace vl::qv::policy
