// User and group synchronization and the membership preview.
#include "engine/policy/qv_policy_sync.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_expand.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_members.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_search.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/qv_event_processing.h"
#include "engine/core/qv_global_access.h"

namespace vl::qv::policy {

namespace {

constexpr VLResult kPolicyNotCached = 530;
constexpr VLResult kPolicyWithoutObjects = 533;
constexpr VLResult kNoPolicies = 535;

// The synchronization-operations log at level 5 in its own category.
template <class... Args>
void SyncLog(WFormat pszFormat, const Args&... args) {
    if (VLLogger* p = g_pxSyncOperationsLogger) {
        p->Enqueue(VL_LOG_LEVEL_INFORMATIONAL, SYNC_OPERATIONS_LOG_CATEGORY, pszFormat, args...);
    }
}

vl::ds_ad::VLADsPath PathOf(const VLStringWCHAR& sDN) {
    vl::ds_ad::VLADsPath xPath;
    xPath.Parse(u"", u"", u"", sDN);
    return xPath;
}

SyncDirectory g_xProductionDirectory;
std::atomic<SyncDirectory*> g_pDirectory{nullptr};
std::atomic<PolicySyncSource*> g_pPolicySource{nullptr};

VLResult NeedSource(PolicySyncSource*& pSource) {
    pSource = GetPolicySyncSource();
    return pSource != nullptr ? VLR_SUCCESS : VLR_NULL_POINTER;
}

// The first associated FDN of the policy: its target group; empty when it
// has none.
VLResult TargetGroupOf(PolicySyncSource& xSource, PolicyData& xPolicy, VLStringWCHAR& sGroup) {
    sGroup.clear();
    FDNSet xAssociated;
    const VLResult r = xSource.GetAssociatedFDNs(xPolicy, xAssociated);
    if (!VLSucceeded(r)) return r;
    if (!xAssociated.empty()) sGroup = *xAssociated.begin();
    return VLR_SUCCESS;
}

// A policy look-up where 535 means "none".
VLResult NoneIsEmpty(VLResult r, SyncPolicyList& xList) {
    if (r == kNoPolicies) {
        xList.clear();
        return VLR_SUCCESS;
    }
    return r;
}

// The inputs of the membership computation of one policy.
struct PolicyInputs {
    FDNSet xQueryTargets;
    GUIDSet xIncluded;
    GUIDSet xExcluded;
};

VLResult ReadInputs(PolicySyncSource& xSource, PolicyData& xPolicy, PolicyInputs& x) {
    VLResult r = xSource.GetQueryTargetFDNs(xPolicy, x.xQueryTargets);
    if (VLSucceeded(r)) r = xSource.GetIncludedGUIDs(xPolicy, x.xIncluded);
    if (VLSucceeded(r)) r = xSource.GetExcludedGUIDs(xPolicy, x.xExcluded);
    return r;
}

VLResult ComputeForPolicy(PolicyData& xPolicy, const PolicyInputs& x, vl::ds::VLDSContext& xContext,
                          const VLStringWCHAR& sGroupFDN, FDNSet& xDesired, FDNSet& xToAdd, FDNSet& xToRemove,
                          FDNSet* pKeptPrimaryMembers) {
    return ComputeGroupMembershipChanges(xPolicy.GetQueryRules(), x.xQueryTargets, xContext, x.xIncluded,
                                         x.xExcluded, xPolicy.GetLdapQuery(), xPolicy.GetUseLdap(), sGroupFDN,
                                         xPolicy.GetContainerSearchFlags() == POLICY_SEARCH_SUBTREE, xDesired,
                                         xToAdd, xToRemove, pKeptPrimaryMembers);
}

bool IsProcessing() {
    vl::qv::engine::QVGlobalState* pState = vl::qv::engine::GetGlobalState();
    vl::qv::engine::EventProcessing* p = pState != nullptr ? pState->GetEventProcessing() : nullptr;
    return p != nullptr && p->IsProcessing();
}

// Writes the members in batches of at most 1000, in set order, while event
// processing runs. -1 when members of a batch failed (logged).
VLResult WriteInBatches(bool bAdd, vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                        const FDNSet& xMembers, VLResult& rLast) {
    SyncDirectory& xDirectory = GetSyncDirectory();
    auto it = xMembers.begin();
    while (it != xMembers.end()) {
        if (!IsProcessing()) return VLR_TASK_INTERRUPTED;
        FDNSet xBatch;
        while (it != xMembers.end() && xBatch.size() < vl::ds_ad::DS_MEMBER_BATCH_MAX) xBatch.insert(*it++);
        SyncDirectory::FailureMap xFailures;
        rLast = bAdd ? xDirectory.AddMembers(xContext, sGroupFDN, xBatch, xFailures)
                     : xDirectory.RemoveMembers(xContext, sGroupFDN, xBatch, xFailures);
        if (!VLSucceeded(rLast)) return rLast;
        if (xFailures.empty()) continue;
        if (bAdd) {
            SyncLog(u"%lu members failed to be added to group %ls, aborting operation.", xFailures.size(),
                    sGroupFDN);
            if (VLLogger* p = g_pxSyncOperationsLogger) {
                for (const auto& [sMember, rMember] : xFailures) {
                    p->Enqueue(VL_LOG_LEVEL_VERBOSE, VL_LOG_CATEGORY_APPLICATION,
                               u"%ls failed to be added to group %ls, result: %ld", sMember, sGroupFDN,
                               rMember);
                }
            }
        } else {
            SyncLog(u"%lu members failed to be removed from group %ls, aborting operation.", xFailures.size(),
                    sGroupFDN);
        }
        return VLR_UNSPECIFIED;
    }
    return VLR_SUCCESS;
}

}  // namespace

SyncPolicyRef& SyncPolicyRef::operator=(SyncPolicyRef&& x) noexcept {
    if (this != &x) {
        if (m_p != nullptr) m_p->Release(VL_REFCOUNT_TYPE_1);
        m_p = x.m_p;
        x.m_p = nullptr;
    }
    return *this;
}

SyncPolicyRef::~SyncPolicyRef() {
    if (m_p != nullptr) m_p->Release(VL_REFCOUNT_TYPE_1);
}

// --- The production directory ----------------------------------------------

VLResult SyncDirectory::FindUsers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sBaseFDN,
                                  std::int32_t eScope, const VLStringWCHAR& sFilter, FDNSet& xOut) {
    return vl::ds::GetObjectList(xContext, sBaseFDN, vl::ds::ds_object_category_user, eScope,
                                 vl::ds::DS_COLLECT_INTO_SET, u"", sFilter, true, 0,
                                 vl::ds::ds_search_result_fdn, &xOut, vl::ds::CollectObjectListRows, 0, 0);
}

VLResult SyncDirectory::GetGroupMembers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                        FDNSet& xMembers, FDNSet& xPrimaryMembers) {
    return vl::ds_ad::GetGroupMembersAndPrimaryMembers(PathOf(sGroupFDN), xMembers, xContext,
                                                       xPrimaryMembers);
}

VLResult SyncDirectory::GetFDNFromGUID(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGUID,
                                       VLStringWCHAR& sFDN) {
    vl::ds::VLDSObjectInfo xInfo;
    const VLResult r =
        vl::ds::GetObjectInfoFromGUID(xContext, xInfo, sGUID, vl::ds::ds_object_info_field_fdn);
    sFDN = VLSucceeded(r) ? xInfo.GetFDN() : VLStringWCHAR();
    return r;
}

VLResult SyncDirectory::GetObjectGUID(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sFDN,
                                      VLStringWCHAR& sGUID) {
    vl::ds::VLDSObjectInfo xInfo;
    const VLResult r = vl::ds::GetObjectInfo(xContext, sFDN, xInfo, vl::ds::ds_object_info_field_object_guid);
    sGUID = VLSucceeded(r) ? xInfo.GetObjectGUID() : VLStringWCHAR();
    return r;
}

VLResult SyncDirectory::GetGroupsOf(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sFDN, FDNSet& xOut) {
    return vl::ds::GetGroupMemberSet(xContext, &xOut, sFDN);
}

VLResult SyncDirectory::AddMembers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                   const FDNSet& xMembers, FailureMap& xFailures) {
    return vl::ds_ad::GroupMembersAdd(xMembers, xContext, PathOf(sGroupFDN), xFailures);
}

VLResult SyncDirectory::RemoveMembers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                      const FDNSet& xMembers, FailureMap& xFailures) {
    return vl::ds_ad::GroupMembersRemove(xMembers, xContext, PathOf(sGroupFDN), xFailures);
}

VLResult SyncDirectory::AddMember(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                  const VLStringWCHAR& sMemberFDN) {
    return vl::ds::GroupMemberAdd(xContext, sGroupFDN, sMemberFDN);
}

VLResult SyncDirectory::RemoveMember(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                     const VLStringWCHAR& sMemberFDN) {
    return vl::ds::GroupMemberRemove(xContext, sGroupFDN, sMemberFDN);
}

SyncDirectory& GetSyncDirectory() {
    SyncDirectory* p = g_pDirectory.load();
    return p != nullptr ? *p : g_xProductionDirectory;
}

SyncDirectory* SetSyncDirectory(SyncDirectory* pDirectory) {
    return g_pDirectory.exchange(pDirectory);
}

PolicySyncSource* GetPolicySyncSource() {
    if (PolicySyncSource* p = g_pPolicySource.load()) return p;
    vl::qv::engine::QVGlobalState* pState = vl::qv::engine::GetGlobalState();
    return pState != nullptr ? pState->GetPolicySyncSource() : nullptr;
}

PolicySyncSource* SetPolicySyncSource(PolicySyncSource* pSource) {
    return g_pPolicySource.exchange(pSource);
}

// --- Match test and user synchronization --------------------------------------

VLResult GetPolicyFilter(PolicyData& xPolicy, VLStringWCHAR& sFilter) {
    if (xPolicy.GetUseLdap()) {
        sFilter = xPolicy.GetLdapQuery();
        return VLR_SUCCESS;
    }
    return BuildLdapFilter(xPolicy.GetQueryRules(), sFilter);
}

VLResult DoesUserMatchPolicy(bool& bMatch, PolicyData& xPolicy, vl::ds::VLDSContext& xContext,
                             const VLStringWCHAR& sUserFDN) {
    bMatch = false;
    PolicySyncSource* pSource = nullptr;
    if (const VLResult r = NeedSource(pSource); r != VLR_SUCCESS) return r;
    FDNSet xTargets;
    if (const VLResult r = pSource->GetQueryTargetFDNs(xPolicy, xTargets); !VLSucceeded(r)) return r;

    VLStringWCHAR sContainer;
    vl::ds::GetParentFDN(sUserFDN, sContainer, xContext);
    if (xPolicy.GetContainerSearchFlags() == POLICY_SEARCH_CHILDREN) {
        if (xTargets.count(sContainer) == 0) return VLR_SUCCESS;
    } else {
        while (!sContainer.empty() && xTargets.count(sContainer) == 0) {
            VLStringWCHAR sParent;
            vl::ds::GetParentFDN(sContainer, sParent, xContext);
            sContainer = sParent;
        }
        if (sContainer.empty()) return VLR_SUCCESS;
    }

    VLStringWCHAR sFilter;
    if (const VLResult r = GetPolicyFilter(xPolicy, sFilter); !VLSucceeded(r)) return r;
    // The name test is a term of the filter with the name escaped, so that a
    // name that looks like a filter stays a name.
    VLStringWCHAR sName =
        vl::ds::VLDistinguishedName::GetLeafRDN(sUserFDN, vl::ds::ds_type_active_directory, true);
    if (sName.empty() ||
        !vl::ds::VLDistinguishedName::UnescapeValue(sName, vl::ds::ds_type_active_directory)) {
        return VLR_INVALID_PARAMETER;
    }
    const VLStringWCHAR sBaseFilter =
        u"(&(name=" + vl::ds::EscapeLDAPFilterValue(sName) + u")" + sFilter + u")";
    FDNSet xFound;
    const VLResult r =
        GetSyncDirectory().FindUsers(xContext, sUserFDN, vl::ds::ds_search_scope_base, sBaseFilter, xFound);
    if (!VLSucceeded(r)) return r;
    bMatch = xFound.count(sUserFDN) != 0;
    return VLR_SUCCESS;
}

VLResult SynchronizeUser(const VLStringWCHAR& sUserFDN, vl::ds::VLDSContext& xContext,
                         const VLStringWCHAR& sRestrictToGroupFDN) {
    SyncLog(u"Starting synchronization operation for user %ls", sUserFDN);
    PolicySyncSource* pSource = nullptr;
    if (const VLResult r = NeedSource(pSource); r != VLR_SUCCESS) return r;
    SyncDirectory& xDirectory = GetSyncDirectory();
    VLStringWCHAR sName;
    vl::ds::GetNameFromFDN(sUserFDN, sName, xContext);

    VLStringWCHAR sGUID;
    VLResult r = xDirectory.GetObjectGUID(xContext, sUserFDN, sGUID);
    if (r == VLR_DS_OBJECT_NOT_FOUND) return VLR_NO_OPERATION;
    if (!VLSucceeded(r)) return r;
    VLStringWCHAR sContainer;
    vl::ds::GetParentFDN(sUserFDN, sContainer, xContext);
    std::set<PolicyID> xHandled;

    // Explicit inclusions add and decide their policies.
    SyncPolicyList xPolicies;
    if ((r = NoneIsEmpty(pSource->GetExplicitIncludePolicies(sUserFDN, xPolicies), xPolicies)) != VLR_SUCCESS)
        return r;
    for (const SyncPolicyRef& xPolicy : xPolicies) {
        xHandled.insert(xPolicy->GetID());
        VLStringWCHAR sGroup;
        if (!VLSucceeded(r = TargetGroupOf(*pSource, *xPolicy, sGroup))) return r;
        if (sGroup.empty()) {
            SyncLog(u"Policy %lld includes user %ls but is not associated with a group, passed over",
                    xPolicy->GetID(), sName);
            continue;
        }
        if (!sRestrictToGroupFDN.empty() && sGroup != sRestrictToGroupFDN) continue;
        r = xDirectory.AddMember(xContext, sGroup, sUserFDN);
        SyncLog(u"Attempted to add explicitly included user %ls to group %ls, result: %ld", sName, sGroup, r);
        if (!VLSucceeded(r)) return r;
    }

    // The policies of the groups the user is in can only remove.
    if (sRestrictToGroupFDN.empty()) {
        FDNSet xGroups;
        if (!VLSucceeded(r = xDirectory.GetGroupsOf(xContext, sUserFDN, xGroups))) return r;
        for (const VLStringWCHAR& sGroup : xGroups) {
            if ((r = NoneIsEmpty(pSource->GetAssociatedPolicies(sGroup, xPolicies), xPolicies)) !=
                VLR_SUCCESS)
                return r;
            for (const SyncPolicyRef& xPolicy : xPolicies) {
                if (!xHandled.insert(xPolicy->GetID()).second) continue;
                GUIDSet xIncluded, xExcluded;
                if (!VLSucceeded(r = pSource->GetIncludedGUIDs(*xPolicy, xIncluded))) return r;
                if (xIncluded.count(sGUID) != 0) continue;
                if (!VLSucceeded(r = pSource->GetExcludedGUIDs(*xPolicy, xExcluded))) return r;
                if (xExcluded.count(sGUID) != 0) {
                    r = xDirectory.RemoveMember(xContext, sGroup, sUserFDN);
                    SyncLog(u"Attempted to remove explicitly excluded user %ls from group %ls, result: %ld",
                            sName, sGroup, r);
                    if (!VLSucceeded(r)) return r;
                    continue;
                }
                bool bMatch = false;
                // A partial read ends the run here, before the removal it would decide.
                if (!VLSucceeded(r = DoesUserMatchPolicy(bMatch, *xPolicy, xContext, sUserFDN))) return r;
                if (bMatch) continue;
                r = xDirectory.RemoveMember(xContext, sGroup, sUserFDN);
                SyncLog(u"Attempted to remove non-matching user %ls from group %ls, result: %ld", sName,
                        sGroup, r);
                if (!VLSucceeded(r)) return r;
            }
        }
    }

    // The policies that search the user's container can only add.
    r = pSource->GetQueryTargetPolicies(sContainer, xPolicies);
    if (r == kNoPolicies) {
        SyncLog(u"No policies target user %ls's container, synchronization operation complete, result: %ld",
                sUserFDN, r);
        return VLR_SUCCESS;
    }
    if (!VLSucceeded(r)) return r;
    for (const SyncPolicyRef& xPolicy : xPolicies) {
        if (xHandled.count(xPolicy->GetID()) != 0) continue;
        VLStringWCHAR sGroup;
        VLResult rStep = TargetGroupOf(*pSource, *xPolicy, sGroup);
        if (!VLSucceeded(rStep)) return rStep;
        if (sGroup.empty()) {
            SyncLog(
                u"Policy %lld targets user %ls's container but is not associated with a group, passed over",
                xPolicy->GetID(), sName);
            continue;
        }
        if (!sRestrictToGroupFDN.empty() && sGroup != sRestrictToGroupFDN) continue;
        GUIDSet xIncluded, xExcluded;
        if (!VLSucceeded(rStep = pSource->GetIncludedGUIDs(*xPolicy, xIncluded))) return rStep;
        if (xIncluded.count(sGUID) != 0) {
            r = xDirectory.AddMember(xContext, sGroup, sUserFDN);
            SyncLog(u"Attempted to add explicitly included user %ls to group %ls, result: %ld", sName, sGroup,
                    r);
            if (!VLSucceeded(r)) break;
            continue;
        }
        if (!VLSucceeded(rStep = pSource->GetExcludedGUIDs(*xPolicy, xExcluded))) return rStep;
        if (xExcluded.count(sGUID) != 0) continue;
        bool bMatch = false;
        if (!VLSucceeded(rStep = DoesUserMatchPolicy(bMatch, *xPolicy, xContext, sUserFDN))) return rStep;
        if (!bMatch) continue;
        r = xDirectory.AddMember(xContext, sGroup, sUserFDN);
        SyncLog(u"Attempted to add matching user %ls to group %ls, result: %ld", sName, sGroup, r);
        if (!VLSucceeded(r)) break;
    }
    SyncLog(u"Synchronization operation for user %ls complete, result: %ld", sUserFDN, r);
    return r;
}

// --- Group membership ------------------------------------------------------------

VLResult ComputeGroupMembershipChanges(QueryRuleList& xRules, const FDNSet& xQueryTargets,
                                       vl::ds::VLDSContext& xContext, const GUIDSet& xIncludedGUIDs,
                                       const GUIDSet& xExcludedGUIDs, const VLStringWCHAR& sLdapQuery,
                                       bool bUseLdap, const VLStringWCHAR& sGroupFDN,
                                       bool bSearchSubContainers, FDNSet& xDesired, FDNSet& xToAdd,
                                       FDNSet& xToRemove, FDNSet* pKeptPrimaryMembers) {
    SyncDirectory& xDirectory = GetSyncDirectory();
    FDNSet xMembers, xPrimaryMembers;
    VLResult r = xDirectory.GetGroupMembers(xContext, sGroupFDN, xMembers, xPrimaryMembers);
    if (!VLSucceeded(r)) return r;
    xDesired.clear();
    xToAdd.clear();
    xToRemove.clear();
    if (pKeptPrimaryMembers != nullptr) pKeptPrimaryMembers->clear();

    VLStringWCHAR sFilter;
    if (bUseLdap) {
        sFilter = sLdapQuery;
    } else if (!VLSucceeded(r = BuildLdapFilter(xRules, sFilter))) {
        return r;
    }
    const std::int32_t eScope =
        bSearchSubContainers ? vl::ds::ds_search_scope_subtree : vl::ds::ds_search_scope_one_level;
    for (const VLStringWCHAR& sTarget : xQueryTargets) {
        FDNSet xFound;
        // A partial search (308) fails here: its missing rows must not read as
        // users to remove.
        if (!VLSucceeded(r = xDirectory.FindUsers(xContext, sTarget, eScope, sFilter, xFound))) return r;
        xDesired.merge(xFound);
    }
    for (const VLStringWCHAR& sGUID : xIncludedGUIDs) {
        VLStringWCHAR sFDN;
        r = xDirectory.GetFDNFromGUID(xContext, sGUID, sFDN);
        if (r == VLR_DS_OBJECT_NOT_FOUND) {
            r = VLR_SUCCESS;  // gone from the directory: passed over
            continue;
        }
        if (!VLSucceeded(r)) return r;
        xDesired.insert(sFDN);
    }
    for (const VLStringWCHAR& sGUID : xExcludedGUIDs) {
        VLStringWCHAR sFDN;
        r = xDirectory.GetFDNFromGUID(xContext, sGUID, sFDN);
        if (r == VLR_DS_OBJECT_NOT_FOUND) {
            r = VLR_SUCCESS;
            continue;
        }
        if (!VLSucceeded(r)) return r;
        xDesired.erase(sFDN);
    }

    std::set_difference(xDesired.begin(), xDesired.end(), xMembers.begin(), xMembers.end(),
                        std::inserter(xToAdd, xToAdd.end()));
    for (const VLStringWCHAR& s : xPrimaryMembers) xToAdd.erase(s);
    std::set_difference(xMembers.begin(), xMembers.end(), xDesired.begin(), xDesired.end(),
                        std::inserter(xToRemove, xToRemove.end()));
    // A member only by its primary group cannot leave the group by a write
    // to "member": it stays, and the others are still removed.
    for (const VLStringWCHAR& s : xPrimaryMembers) {
        if (xDesired.count(s) != 0 || xMembers.count(s) != 0) continue;
        if (pKeptPrimaryMembers != nullptr) pKeptPrimaryMembers->insert(s);
    }
    return r;
}

VLResult SynchronizeGroup(const VLStringWCHAR& sGroupFDN, vl::ds::VLDSContext& xContext) {
    SyncLog(u"Starting synchronization operation for group %ls", sGroupFDN);
    PolicySyncSource* pSource = nullptr;
    if (const VLResult r = NeedSource(pSource); r != VLR_SUCCESS) return r;
    SyncPolicyList xPolicies;
    VLResult r = pSource->GetAssociatedPolicies(sGroupFDN, xPolicies);
    if (r == VLR_DS_OBJECT_NOT_FOUND || r == kNoPolicies) return VLR_NO_OPERATION;
    if (!VLSucceeded(r)) return r;
    for (const SyncPolicyRef& xPolicy : xPolicies) {
        PolicyInputs xInputs;
        if (!VLSucceeded(r = ReadInputs(*pSource, *xPolicy, xInputs))) return r;
        FDNSet xDesired, xToAdd, xToRemove, xKept;
        if (!VLSucceeded(r = ComputeForPolicy(*xPolicy, xInputs, xContext, sGroupFDN, xDesired, xToAdd,
                                              xToRemove, &xKept))) {
            return r;
        }
        if (const VLResult rWrite = WriteInBatches(true, xContext, sGroupFDN, xToAdd, r);
            rWrite != VLR_SUCCESS)
            return rWrite;
        for (const VLStringWCHAR& s : xKept)
            SyncLog(u"%ls stays in group %ls: it is the member's primary group", s, sGroupFDN);
        if (const VLResult rWrite = WriteInBatches(false, xContext, sGroupFDN, xToRemove, r);
            rWrite != VLR_SUCCESS)
            return rWrite;
    }
    SyncLog(u"Synchronization operation for group %ls complete, result: %ld", sGroupFDN, r);
    return r;
}

VLResult GetPolicyMembershipPreview(PolicyID nID, vl::ds::VLDSContext& xContext, FDNSet& xDesired,
                                    FDNSet& xToAdd, FDNSet& xToRemove) {
    PolicySyncSource* pSource = nullptr;
    if (const VLResult r = NeedSource(pSource); r != VLR_SUCCESS) return r;
    SyncPolicyRef xPolicy;
    VLResult r = pSource->GetPolicy(nID, xPolicy);
    if (!VLSucceeded(r)) return r;
    if (!xPolicy) return kPolicyNotCached;
    VLStringWCHAR sGroup;
    if (!VLSucceeded(r = TargetGroupOf(*pSource, *xPolicy, sGroup))) return r;
    if (sGroup.empty()) return kPolicyWithoutObjects;
    PolicyInputs xInputs;
    if (!VLSucceeded(r = ReadInputs(*pSource, *xPolicy, xInputs))) return r;
    return ComputeForPolicy(*xPolicy, xInputs, xContext, sGroup, xDesired, xToAdd, xToRemove, nullptr);
}

}  // namespace vl::qv::policy
