// User and group synchronization and the membership preview.
#include "engine/policy/qv_policy_sync.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>

#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_expand.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_filter.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_members.h"
#include "common/ds/vl_ds_modify.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_search.h"
#include "common/fs/vl_os_sid.h"
#include "common/runtime/vl_log_handle.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/qv_event_processing.h"
#include "engine/core/qv_global_access.h"

namespace vl::qv::policy {

namespace {

// Returned by GetPolicyMembershipPreview when the source answers its look-up with success but
// hands back an empty reference, so a caller can tell that case from a failed look-up.
constexpr VLResult kPolicyNotCached = 530;
constexpr VLResult kPolicyWithoutObjects = 533;
// An answer rather than an error for the policy look-ups. NoneIsEmpty turns it into an empty list,
// the last phase of PlanUser ends the run on it with success, and SynchronizeGroup maps it to
// VLR_NO_OPERATION.
constexpr VLResult kNoPolicies = 535;

// The synchronization-operations log at level 5 in its own category.
template <class... Args>
void SyncLog(WFormat pszFormat, const Args&... args) {
    // Without a logger the line is dropped, so callers need no check of their own. The pointer is
    // read once and the same value is then used for the call.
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
// Null selects g_xProductionDirectory in GetSyncDirectory. A pointer set here is not owned, so
// whoever sets it must keep the object alive until it is replaced and no run uses it any more.
std::atomic<SyncDirectory*> g_pDirectory{nullptr};
std::atomic<PolicySyncSource*> g_pPolicySource{nullptr};

// Fetches the policy source at the start of a run and turns a missing one into VLR_NULL_POINTER,
// so that the callers can dereference pSource after a plain result check.
VLResult NeedSource(PolicySyncSource*& pSource) {
    pSource = GetPolicySyncSource();
    return pSource != nullptr ? VLR_SUCCESS : VLR_NULL_POINTER;
}

// The first associated FDN of the policy: its target group; empty when it
// has none.
VLResult TargetGroupOf(PolicySyncSource& xSource, PolicyData& xPolicy, VLStringWCHAR& sGroup) {
    // Cleared before the read, so a failed read leaves an empty name and not the group of the
    // policy that the caller handled before.
    sGroup.clear();
    FDNSet xAssociated;
    const VLResult r = xSource.GetAssociatedFDNs(xPolicy, xAssociated);
    if (!VLSucceeded(r)) return r;
    // The set is sorted, so "first" means lowest in string order and not first associated. With
    // the groups "CN=B" and "CN=A" the target is "CN=A", whatever order they were stored in.
    if (!xAssociated.empty()) sGroup = *xAssociated.begin();
    return VLR_SUCCESS;
}

// A policy look-up where 535 means "none".
VLResult NoneIsEmpty(VLResult r, SyncPolicyList& xList) {
    // Clearing matters because PlanUser reuses one list for several look-ups; policies left from
    // the previous group would otherwise be run again for this one. Any other code passes through
    // unchanged, with the list as the source left it.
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
    // The reads are chained, and the first failure skips the rest. The sets may then be partly
    // filled, so x must be used only on success: an exclusion set that was not read would look
    // like a policy without exclusions.
    VLResult r = xSource.GetQueryTargetFDNs(xPolicy, x.xQueryTargets);
    if (VLSucceeded(r)) r = xSource.GetIncludedGUIDs(xPolicy, x.xIncluded);
    if (VLSucceeded(r)) r = xSource.GetExcludedGUIDs(xPolicy, x.xExcluded);
    return r;
}

VLResult CheckStoredFilter(PolicyData& xPolicy, const VLStringWCHAR& sFilter);

VLResult ComputeForPolicy(PolicyData& xPolicy, const PolicyInputs& x, vl::ds::VLDSContext& xContext,
                          const VLStringWCHAR& sGroupFDN, FDNSet& xDesired, FDNSet& xToAdd, FDNSet& xToRemove,
                          FDNSet* pKeptPrimaryMembers) {
    if (xPolicy.GetUseLdap()) {
        // ComputeGroupMembershipChanges checks the filter as well, but it does not know the policy
        // and reports nothing. The check here comes first so that a broken stored filter is logged
        // with the policy's name and id.
        if (const VLResult r = CheckStoredFilter(xPolicy, xPolicy.GetLdapQuery()); r != VLR_SUCCESS) return r;
    }
    return ComputeGroupMembershipChanges(xPolicy.GetQueryRules(), x.xQueryTargets, xContext, x.xIncluded,
                                         x.xExcluded, xPolicy.GetLdapQuery(), xPolicy.GetUseLdap(), sGroupFDN,
                                         xPolicy.GetContainerSearchFlags() == POLICY_SEARCH_SUBTREE, xDesired,
                                         xToAdd, xToRemove, pKeptPrimaryMembers);
}

vl::qv::engine::EventProcessing* Processing() {
    vl::qv::engine::QVGlobalState* pState = vl::qv::engine::GetGlobalState();
    // Null before the global state exists. IsProcessing reads that as "not running" and StopCause
    // as "no reason given".
    return pState != nullptr ? pState->GetEventProcessing() : nullptr;
}

bool IsProcessing() {
    // With no engine state the answer is false, so WriteInBatches then refuses to write and
    // returns VLR_TASK_INTERRUPTED.
    vl::qv::engine::EventProcessing* p = Processing();
    return p != nullptr && p->IsProcessing();
}

// Why a run stopped before its writes: the engine's stop, or an
// administrator's stop of event processing.
VLStringWCHAR StopCause() {
    vl::qv::engine::EventProcessing* p = Processing();
    const VLStringWCHAR sReason = p != nullptr ? p->GetStopReason() : VLStringWCHAR();
    // The reason text is compared exactly. "Engine Shutdown" becomes "the engine is stopping"; a
    // reason such as "maintenance" becomes "event processing was stopped (maintenance)"; an empty
    // one leaves the parentheses out.
    if (sReason == u"Engine Shutdown") return u"the engine is stopping";
    return sReason.empty() ? VLStringWCHAR(u"event processing was stopped")
                           : u"event processing was stopped (" + sReason + u")";
}

// Writes the members in batches of at most 1000, in set order, while event
// processing runs. -1 when members of a batch failed (logged).
VLResult WriteInBatches(bool bAdd, vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                        const FDNSet& xMembers, VLResult& rLast) {
    // Shared by the add and the remove half of a group run. An empty member set returns success
    // without a directory call and leaves rLast as it was, so the caller's earlier result stands.
    // With 2500 members the batches hold 1000, 1000 and 500.
    SyncDirectory& xDirectory = GetSyncDirectory();
    auto it = xMembers.begin();
    while (it != xMembers.end()) {
        // Checked again before each batch, so a stop takes effect between two batches. Batches
        // already written are not undone; the next run computes its differences from the
        // membership it then finds.
        if (!IsProcessing()) return VLR_TASK_INTERRUPTED;
        FDNSet xBatch;
        while (it != xMembers.end() && xBatch.size() < vl::ds_ad::DS_MEMBER_BATCH_MAX) xBatch.insert(*it++);
        SyncDirectory::FailureMap xFailures;
        rLast = bAdd ? xDirectory.AddMembers(xContext, sGroupFDN, xBatch, xFailures)
                     : xDirectory.RemoveMembers(xContext, sGroupFDN, xBatch, xFailures);
        // A batch that failed as a whole returns its own code. This differs from the case below,
        // where the call succeeded but single members were refused, which ends in VLR_UNSPECIFIED.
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
        // The remaining batches are not tried once a member has failed. In
        // SynchronizeGroupPolicies this also means that failed adds keep the removals from
        // starting.
        return VLR_UNSPECIFIED;
    }
    return VLR_SUCCESS;
}

}  // namespace

SyncPolicyRef& SyncPolicyRef::operator=(SyncPolicyRef&& x) noexcept {
    // The held reference is released before the new one is taken over. Without the self test,
    // assigning a reference to itself would release it and then set it to null.
    if (this != &x) {
        if (m_p != nullptr) m_p->Release(VL_REFCOUNT_TYPE_1);
        m_p = x.m_p;
        x.m_p = nullptr;
    }
    return *this;
}

SyncPolicyRef::~SyncPolicyRef() {
    // Gives back a reference of type 1. Code that builds a SyncPolicyRef from a raw pointer must
    // therefore have taken one of the same type first, as BatchPolicySource::Policies does with
    // its AddRef.
    if (m_p != nullptr) m_p->Release(VL_REFCOUNT_TYPE_1);
}

// --- The production directory ----------------------------------------------

VLResult SyncDirectory::FindUsers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sBaseFDN,
                                  std::int32_t eScope, const VLStringWCHAR& sFilter, FDNSet& xOut) {
    // The rows are collected into xOut as FDNs. Callers treat an unsuccessful result as "unknown"
    // and not as "nobody matched", because a missing row can lead to a user being removed from a
    // group.
    return vl::ds::GetObjectList(xContext, sBaseFDN, vl::ds::ds_object_category_user, eScope,
                                 vl::ds::DS_COLLECT_INTO_SET, u"", sFilter, true, 0,
                                 vl::ds::ds_search_result_fdn, &xOut, vl::ds::CollectObjectListRows, 0, 0);
}

VLResult SyncDirectory::GetGroupMembers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                        FDNSet& xMembers, FDNSet& xPrimaryMembers) {
    // Members by the "member" attribute and members by primary group come back in separate sets.
    // ComputeGroupMembershipChanges depends on that split, since the second kind cannot be removed
    // by writing to the group.
    return vl::ds_ad::GetGroupMembersAndPrimaryMembers(PathOf(sGroupFDN), xMembers, xContext,
                                                       xPrimaryMembers);
}

VLResult SyncDirectory::GetFDNFromGUID(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGUID,
                                       VLStringWCHAR& sFDN) {
    vl::ds::VLDSObjectInfo xInfo;
    const VLResult r =
        vl::ds::GetObjectInfoFromGUID(xContext, xInfo, sGUID, vl::ds::ds_object_info_field_fdn);
    // The output is emptied on failure, so the FDN of an earlier look-up cannot be taken for this
    // GUID's object. ComputeGroupMembershipChanges tells "not found" from other failures by the
    // returned code and not by the empty text.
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

VLResult SyncDirectory::FindByGUIDs(vl::ds::VLDSContext& xContext, const GUIDSet& xGUIDs,
                                    std::map<VLStringWCHAR, FoundObject>& xOut) {
    namespace dirq = vl::ds_ad::dirq;
    // Emptied first, so a GUID that is missing from the map after success was not found in any of
    // the searched domains. On a later failure the map may already hold objects from earlier
    // searches and should not be used as a full answer.
    xOut.clear();
    if (xGUIDs.empty()) return VLR_SUCCESS;
    VLResult r = vl::ds_ad::CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    // The entries name their objectGUID in binary: the key back to the text.
    std::map<std::string, VLStringWCHAR> xByValue;
    std::vector<std::string> xTerms;
    for (const VLStringWCHAR& sGUID : xGUIDs) {
        unsigned char xBytes[16] = {};
        VLStringWCHAR sTerm;
        // A text that is no GUID names no object.
        if (vl::os_windows::GetGUIDFromString(sGUID, xBytes) != VLR_SUCCESS ||
            vl::ds_ad::EncodeGUIDTextForSearch(sGUID, sTerm) != VLR_SUCCESS)
            continue;
        // The raw 16 bytes are the key because that is the form in which objectGUID comes back.
        // The value is the caller's own spelling, so xOut is keyed by the text the caller passed
        // in.
        xByValue[std::string(reinterpret_cast<const char*>(xBytes), sizeof(xBytes))] = sGUID;
        xTerms.push_back(WStringToUTF8(sTerm));
    }
    std::vector<dirq::Domain> xDomains;
    if ((r = dirq::GetDomains(dirq::Target{}, xDomains)) != VLR_SUCCESS) return r;
    // Keeps one filter to a bounded length. With 1200 GUIDs and two domains there are three
    // searches per domain, with 500, 500 and 200 terms, so six in total. If no text could be
    // encoded, no search is sent, as "(|)" would have no terms.
    constexpr std::size_t kTermsPerSearch = 500;
    for (const dirq::Domain& xDomain : xDomains) {
        for (std::size_t nFirst = 0; nFirst < xTerms.size(); nFirst += kTermsPerSearch) {
            std::string sFilter = "(|";
            for (std::size_t i = nFirst; i < std::min(xTerms.size(), nFirst + kTermsPerSearch); ++i)
                sFilter += xTerms[i];
            sFilter += ")";
            std::vector<vl::adsi::Entry> xFound;
            // Each domain is searched through a target set to its own naming context, because the
            // GUIDs do not say which domain holds the object.
            dirq::Target xTarget;
            xTarget.sDomainDN = xDomain.sNC;
            r = dirq::Search(xTarget, xDomain.sNC, vl::adsi::kScopeSubtree, sFilter,
                             {"objectGUID", "memberOf"}, xFound);
            if (r != VLR_SUCCESS) return r;
            for (const vl::adsi::Entry& e : xFound) {
                const auto it = xByValue.find(dirq::Value(e, "objectGUID"));
                // A row whose GUID was not asked for is ignored, so xOut gets no entry under an
                // unknown key.
                if (it == xByValue.end()) continue;
                FoundObject& x = xOut[it->second];
                x.sFDN = UTF8ToWString(e.sDN);
                bool bRanged = false;
                for (const auto& [sName, xValues] : e.xAttributes) {
                    // Active Directory returns a long value list under a name with a range option,
                    // such as "memberOf;range=0-1499". Fifteen characters are compared, the length
                    // of "memberOf;range=". The exact comparison below does not take such a slice,
                    // so the full list is read separately afterwards.
                    if (strncasecmp(sName.c_str(), "memberOf;range=", 15) == 0) bRanged = true;
                    if (strcasecmp(sName.c_str(), "memberOf") != 0) continue;
                    for (const std::string& sValue : xValues) x.xGroups.insert(UTF8ToWString(sValue));
                }
                // More groups than one answer holds: read to their end.
                if (bRanged && (r = GetGroupsOf(xContext, x.sFDN, x.xGroups)) != VLR_SUCCESS) return r;
            }
        }
    }
    return VLR_SUCCESS;
}

VLResult SyncDirectory::AddMembers(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                                   const FDNSet& xMembers, FailureMap& xFailures) {
    // A successful result alone does not mean that every member was added: refused members are
    // listed in xFailures with their codes, and both WriteInBatches and RunSteps look there after
    // a success.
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
    // Loaded once into a local, so the null test and the dereference see the same pointer even if
    // SetSyncDirectory runs in between.
    SyncDirectory* p = g_pDirectory.load();
    return p != nullptr ? *p : g_xProductionDirectory;
}

SyncDirectory* SetSyncDirectory(SyncDirectory* pDirectory) {
    // Returns the previous pointer, so a caller can put it back afterwards. Passing null goes back
    // to the production directory.
    return g_pDirectory.exchange(pDirectory);
}

PolicySyncSource* GetPolicySyncSource() {
    // A source set through SetPolicySyncSource takes precedence over the engine's own. Null comes
    // back when neither exists, which NeedSource turns into an error.
    if (PolicySyncSource* p = g_pPolicySource.load()) return p;
    vl::qv::engine::QVGlobalState* pState = vl::qv::engine::GetGlobalState();
    return pState != nullptr ? pState->GetPolicySyncSource() : nullptr;
}

PolicySyncSource* SetPolicySyncSource(PolicySyncSource* pSource) {
    return g_pPolicySource.exchange(pSource);
}

// --- LDAP filter syntax -----------------------------------------------------------

bool BrokenFilterReports::Note(PolicyID nPolicy, const VLStringWCHAR& sFilter, bool bValid) {
    // Returns true when the caller should log. For one policy, filter A logs, A again does not, B
    // logs, and A after B logs again, because only the latest text is kept. The lock covers
    // look-up and update together, so two threads that meet the same broken filter do not both
    // report it.
    std::lock_guard<std::mutex> xGuard(m_xLock);
    if (bValid) {
        // A valid filter forgets the policy, so if the same broken text is stored again later it
        // is reported anew.
        m_xReported.erase(nPolicy);
        return false;
    }
    const auto it = m_xReported.find(nPolicy);
    if (it != m_xReported.end()) {
        if (it->second == sFilter) return false;
        it->second = sFilter;
        return true;
    }
    // Bounds the memory by dropping the whole table when it is full. The cost is that policies
    // which are still broken are logged once more at their next check; no check result depends on
    // this table.
    if (m_xReported.size() >= kMaxPolicies) m_xReported.clear();
    m_xReported.emplace(nPolicy, sFilter);
    return true;
}

std::size_t BrokenFilterReports::GetCount() const {
    std::lock_guard<std::mutex> xGuard(m_xLock);
    return m_xReported.size();
}

namespace {

// A stored filter that does not parse fails every search of its policy: it
// is reported once per policy and text, not at every event.
VLResult CheckStoredFilter(PolicyData& xPolicy, const VLStringWCHAR& sFilter) {
    // One table for the whole process, shared by group runs, user runs and the preview, so a
    // broken filter met by several of them is still reported once.
    static BrokenFilterReports s_xReports;
    VLStringWCHAR sWhy;
    const bool bValid = vl::ds::CheckLDAPFilter(sFilter, sWhy);
    // Called for valid filters too, since that is what clears an earlier report. It therefore has
    // to come before the early return.
    const bool bNew = s_xReports.Note(xPolicy.GetID(), sFilter, bValid);
    if (bValid) return VLR_SUCCESS;
    if (bNew) {
        const VLStringWCHAR sName = xPolicy.GetName();
        SyncLog(u"The LDAP filter of policy '%ls' (id %lld) is not a valid filter (%ls): %ls", sName,
                static_cast<long long>(xPolicy.GetID()), sWhy, sFilter);
        VLLogHandle(4, u"Policy")
            .LogError(
                u"Sync: The LDAP filter of policy '%ls' (id %lld) is not a valid filter (%ls); the policy "
                u"is not applied until its filter is corrected: %ls",
                sName, static_cast<long long>(xPolicy.GetID()), sWhy, sFilter);
    }
    return VLR_INVALID_PARAMETER;
}

}  // namespace

// --- Match test and user synchronization --------------------------------------

VLResult GetPolicyFilter(PolicyData& xPolicy, VLStringWCHAR& sFilter) {
    // An LDAP policy returns its stored text, checked first; any other policy has its filter built
    // from its rules. On failure sFilter may still hold the broken text, so callers must test the
    // result before they search with it.
    if (xPolicy.GetUseLdap()) {
        sFilter = xPolicy.GetLdapQuery();
        return CheckStoredFilter(xPolicy, sFilter);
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
    // The container test comes before the directory search. A policy that does not search the
    // user's container ends here with bMatch false and success, without a filter being built.
    vl::ds::GetParentFDN(sUserFDN, sContainer, xContext);
    if (xPolicy.GetContainerSearchFlags() == POLICY_SEARCH_CHILDREN) {
        if (xTargets.count(sContainer) == 0) return VLR_SUCCESS;
    } else {
        // Walks up one parent at a time until a query target is met or the parent is empty. With
        // the target "OU=Sales,DC=x", a user in "OU=East,OU=Sales,DC=x" is found at the second
        // step, while one in "OU=HR,DC=x" runs out of parents and does not match.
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
    // The name from the FDN carries DN escapes, which have to be undone before the filter escapes
    // are applied; a name stored as "Doe\, Ann" is searched as "Doe, Ann". An empty or malformed
    // name is an invalid parameter and not a non-match, since a non-match could count as a reason
    // for removal.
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
    // The search covers just the user's own entry, so any row should be the user. Looking for the
    // FDN itself makes the answer depend on that entry and not merely on a row having come back.
    bMatch = xFound.count(sUserFDN) != 0;
    return VLR_SUCCESS;
}

namespace {

// What a user's run writes or says, in the order of its run.
enum class StepKind {
    kIncludeWithoutGroup,  // a line only
    kAddIncluded,
    kRemoveExcluded,
    kRemoveNonMatching,
    kTargetWithoutGroup,  // a line only
    kAddIncludedSearched,
    kAddMatching,
};

// One planned action. sGroup is set for the kinds that write and nPolicy for the kinds that are
// only logged; LogStep and RunSteps read the field that fits the kind.
struct UserStep {
    StepKind eKind;
    VLStringWCHAR sGroup;
    PolicyID nPolicy = 0;

    bool Writes() const {
        return eKind != StepKind::kIncludeWithoutGroup && eKind != StepKind::kTargetWithoutGroup;
    }
    // Meaningful only when Writes() is true, since the two line-only kinds also answer true here.
    // RunSteps tests Writes() first and then uses this to choose between AddMembers and
    // RemoveMembers.
    bool Adds() const { return eKind != StepKind::kRemoveExcluded && eKind != StepKind::kRemoveNonMatching; }
    // A failed add of a searching policy ends the run with its last line;
    // any other failure ends it at once.
    bool EndsWithLastLine() const {
        return eKind == StepKind::kAddIncludedSearched || eKind == StepKind::kAddMatching;
    }
};

// Decides the closing log line in RunSteps: kComplete writes the usual one, kNoPolicies one that
// says no policy targets the container, and kReturned none, as the plan's read failure is then the
// user's result.
enum class RunEnd { kComplete, kNoPolicies, kReturned };

// The decisions of one user's run: its steps, and the read failure that
// ended the run early (kReturned).
struct UserPlan {
    VLStringWCHAR sName;
    std::vector<UserStep> xSteps;
    VLResult nResult = VLR_SUCCESS;
    RunEnd eEnd = RunEnd::kComplete;
};

using MatchTest = std::function<VLResult(PolicyData& xPolicy, bool& bMatch)>;

void LogStep(const UserStep& x, const VLStringWCHAR& sName, VLResult r) {
    switch (x.eKind) {
        case StepKind::kIncludeWithoutGroup:
            SyncLog(u"Policy %lld includes user %ls but is not associated with a group, passed over",
                    x.nPolicy, sName);
            break;
        case StepKind::kAddIncluded:
        case StepKind::kAddIncludedSearched:
            SyncLog(u"Attempted to add explicitly included user %ls to group %ls, result: %ld", sName,
                    x.sGroup, r);
            break;
        case StepKind::kRemoveExcluded:
            SyncLog(u"Attempted to remove explicitly excluded user %ls from group %ls, result: %ld", sName,
                    x.sGroup, r);
            break;
        case StepKind::kRemoveNonMatching:
            SyncLog(u"Attempted to remove non-matching user %ls from group %ls, result: %ld", sName, x.sGroup,
                    r);
            break;
        case StepKind::kTargetWithoutGroup:
            SyncLog(
                u"Policy %lld targets user %ls's container but is not associated with a group, passed over",
                x.nPolicy, sName);
            break;
        case StepKind::kAddMatching:
            SyncLog(u"Attempted to add matching user %ls to group %ls, result: %ld", sName, x.sGroup, r);
            break;
    }
}

// One user's run as decided from its groups and the policies, the match
// tests answered by fnMatch: explicit inclusions add, the policies of the
// groups it is in can only remove (not when restricted to one group), the
// policies that search its container can only add.
void PlanUser(PolicySyncSource& xSource, const UserSyncItem& xUser, const VLStringWCHAR& sRestrictToGroupFDN,
              vl::ds::VLDSContext& xContext, const MatchTest& fnMatch, UserPlan& x) {
    // SynchronizeUsers plans each user twice into the same object, so the steps of the first pass,
    // which were based on provisional match answers, have to be thrown away here.
    x = UserPlan{};
    vl::ds::GetNameFromFDN(xUser.sFDN, x.sName, xContext);
    // Steps planned before the failure stay in the plan and are still run. The failure becomes the
    // user's result only if none of those steps fails first.
    const auto Fail = [&x](VLResult r) {
        x.nResult = r;
        x.eEnd = RunEnd::kReturned;
    };
    VLStringWCHAR sContainer;
    vl::ds::GetParentFDN(xUser.sFDN, sContainer, xContext);
    // Policies that an earlier phase has settled. A policy that includes the user explicitly is
    // not looked at again for removal, and one already judged through a group the user is in is
    // not considered again for an add by container.
    std::set<PolicyID> xHandled;
    VLResult r;

    SyncPolicyList xPolicies;
    if ((r = NoneIsEmpty(xSource.GetExplicitIncludePolicies(xUser.sFDN, xPolicies), xPolicies)) !=
        VLR_SUCCESS)
        return Fail(r);
    for (const SyncPolicyRef& xPolicy : xPolicies) {
        // Marked before the group is looked up, so a policy without a group, or one for a group
        // outside the restriction, still counts as handled in the later phases.
        xHandled.insert(xPolicy->GetID());
        VLStringWCHAR sGroup;
        if (!VLSucceeded(r = TargetGroupOf(xSource, *xPolicy, sGroup))) return Fail(r);
        if (sGroup.empty()) {
            x.xSteps.push_back({StepKind::kIncludeWithoutGroup, {}, xPolicy->GetID()});
            continue;
        }
        // With a restriction, policies for other groups are passed over without a log line. The
        // comparison is on the exact text, so the caller must pass the group in the same spelling
        // as the source does.
        if (!sRestrictToGroupFDN.empty() && sGroup != sRestrictToGroupFDN) continue;
        x.xSteps.push_back({StepKind::kAddIncluded, sGroup});
    }

    // In a restricted run SynchronizeUser does not read the user's groups at all, so there is
    // nothing here to judge for removal.
    if (sRestrictToGroupFDN.empty()) {
        for (const VLStringWCHAR& sGroup : xUser.xGroups) {
            if ((r = NoneIsEmpty(xSource.GetAssociatedPolicies(sGroup, xPolicies), xPolicies)) != VLR_SUCCESS)
                return Fail(r);
            for (const SyncPolicyRef& xPolicy : xPolicies) {
                // insert() tests and marks in one step. A policy that is associated with two of
                // the user's groups is judged at the first one in set order and skipped at the
                // second.
                if (!xHandled.insert(xPolicy->GetID()).second) continue;
                GUIDSet xIncluded, xExcluded;
                if (!VLSucceeded(r = xSource.GetIncludedGUIDs(*xPolicy, xIncluded))) return Fail(r);
                // Inclusion is tested before exclusion, so a user on both lists of a policy is
                // left in the group here. The test also spares a directory search for users whose
                // membership does not depend on the filter.
                if (xIncluded.count(xUser.sGUID) != 0) continue;
                if (!VLSucceeded(r = xSource.GetExcludedGUIDs(*xPolicy, xExcluded))) return Fail(r);
                if (xExcluded.count(xUser.sGUID) != 0) {
                    x.xSteps.push_back({StepKind::kRemoveExcluded, sGroup});
                    continue;
                }
                bool bMatch = false;
                // A partial read ends the run here, before the removal it would decide.
                if (!VLSucceeded(r = fnMatch(*xPolicy, bMatch))) return Fail(r);
                // A match needs no step because the user is already in the group; the policy stays
                // marked as handled, so the container phase does not add the user again.
                if (!bMatch) x.xSteps.push_back({StepKind::kRemoveNonMatching, sGroup});
            }
        }
    }

    // The code 535 is not passed through NoneIsEmpty here, because "no policy searches this
    // container" ends the run with a log line of its own. Steps from the two phases above are kept
    // and still run.
    r = xSource.GetQueryTargetPolicies(sContainer, xPolicies);
    if (r == kNoPolicies) {
        x.eEnd = RunEnd::kNoPolicies;
        return;
    }
    if (!VLSucceeded(r)) return Fail(r);
    for (const SyncPolicyRef& xPolicy : xPolicies) {
        // Read only, without marking. The list comes from a single look-up, and no later phase
        // needs to know which policies were seen here.
        if (xHandled.count(xPolicy->GetID()) != 0) continue;
        VLStringWCHAR sGroup;
        if (!VLSucceeded(r = TargetGroupOf(xSource, *xPolicy, sGroup))) return Fail(r);
        if (sGroup.empty()) {
            x.xSteps.push_back({StepKind::kTargetWithoutGroup, {}, xPolicy->GetID()});
            continue;
        }
        if (!sRestrictToGroupFDN.empty() && sGroup != sRestrictToGroupFDN) continue;
        GUIDSet xIncluded, xExcluded;
        if (!VLSucceeded(r = xSource.GetIncludedGUIDs(*xPolicy, xIncluded))) return Fail(r);
        if (xIncluded.count(xUser.sGUID) != 0) {
            x.xSteps.push_back({StepKind::kAddIncludedSearched, sGroup});
            continue;
        }
        if (!VLSucceeded(r = xSource.GetExcludedGUIDs(*xPolicy, xExcluded))) return Fail(r);
        // An excluded user is simply not added. Removal belongs to the phase above, which looks at
        // the groups the user is already in.
        if (xExcluded.count(xUser.sGUID) != 0) continue;
        bool bMatch = false;
        if (!VLSucceeded(r = fnMatch(*xPolicy, bMatch))) return Fail(r);
        if (bMatch) x.xSteps.push_back({StepKind::kAddMatching, sGroup});
    }
}

// The match tests of the users' runs for one policy: the users are searched
// below the query target they lie in (the nearest one for a subtree policy),
// with the policy's filter and an OR of their GUIDs.
struct PolicyMatches {
    // A failure here applies to every user who asks for this policy. No search is then made, and
    // the second planning pass hands this code to each of those runs.
    VLResult nSetUp = VLR_SUCCESS;  // reading the targets or building the filter
    VLStringWCHAR sFilter;
    FDNSet xTargets;
    bool bChildren = true;
    std::map<std::size_t, VLStringWCHAR> xTargetOf;  // user -> target; empty: in no searched container
    // Kept per user and not per policy: a failed search for one target or one block of GUIDs must
    // not spoil the answers of users searched elsewhere.
    std::map<std::size_t, VLResult> xFailed;         // user -> its search's failure
    std::set<VLStringWCHAR> xMatched;                // FDNs found, lowered
};

// GUIDs per search: short filters, and well below a result page.
constexpr std::size_t kMatchSearchGUIDs = 500;

VLResult SearchMatches(PolicyMatches& x, const std::vector<UserSyncItem>& xUsers,
                       vl::ds::VLDSContext& xContext) {
    // Turns user-to-target into target-to-users, so users below the same target share searches.
    // Users with an empty target are left out; the second pass answers "no match" for them without
    // a search.
    std::map<VLStringWCHAR, std::vector<std::size_t>> xByTarget;
    for (const auto& [nUser, sTarget] : x.xTargetOf)
        if (!sTarget.empty()) xByTarget[sTarget].push_back(nUser);
    const std::int32_t eScope =
        x.bChildren ? vl::ds::ds_search_scope_one_level : vl::ds::ds_search_scope_subtree;
    for (const auto& [sTarget, xInTarget] : xByTarget) {
        for (std::size_t nFirst = 0; nFirst < xInTarget.size(); nFirst += kMatchSearchGUIDs) {
            const std::size_t nEnd = std::min(xInTarget.size(), nFirst + kMatchSearchGUIDs);
            // The OR of the encoded GUIDs. With the policy filter "(department=5)" and two users
            // whose terms are T1 and T2, the search filter becomes "(&(department=5)(|T1T2))",
            // which can return no one but those two.
            VLStringWCHAR sAny;
            std::vector<std::size_t> xSearched;
            for (std::size_t i = nFirst; i < nEnd; ++i) {
                VLStringWCHAR sTerm;
                const VLResult r = vl::ds_ad::EncodeGUIDTextForSearch(xUsers[xInTarget[i]].sGUID, sTerm);
                if (r != VLR_SUCCESS) {
                    // A GUID that cannot be encoded fails its own user and is left out of the
                    // filter. If it were dropped without a mark, the user would look like a
                    // non-match and could be removed from a group.
                    x.xFailed[xInTarget[i]] = r;
                    continue;
                }
                sAny += sTerm;
                xSearched.push_back(xInTarget[i]);
            }
            // When no GUID of the block could be encoded, there is nobody to search for and the OR
            // would have no terms.
            if (xSearched.empty()) continue;
            FDNSet xFound;
            // A partial search (308) fails its users: a missing row must not
            // read as a user that no longer matches.
            const VLResult r = GetSyncDirectory().FindUsers(xContext, sTarget, eScope,
                                                            u"(&" + x.sFilter + u"(|" + sAny + u"))", xFound);
            if (!VLSucceeded(r)) {
                for (std::size_t nUser : xSearched) x.xFailed[nUser] = r;
                continue;
            }
            // Lowered because the directory may spell an FDN in another case than the caller did.
            // The match test in SynchronizeUsers lowers the user's FDN in the same way before it
            // looks here.
            for (const VLStringWCHAR& s : xFound) x.xMatched.insert(LowerCasedWString(s));
        }
    }
    return VLR_SUCCESS;
}

// The container test of DoesUserMatchPolicy: the target whose search holds
// the user, or empty.
VLStringWCHAR SearchedTargetOf(const PolicyMatches& x, const VLStringWCHAR& sUserFDN,
                               vl::ds::VLDSContext& xContext) {
    VLStringWCHAR sContainer;
    vl::ds::GetParentFDN(sUserFDN, sContainer, xContext);
    // For a policy that searches direct children, only the user's own container can be the target;
    // parents further up do not count even if they are targets.
    if (x.bChildren) return x.xTargets.count(sContainer) != 0 ? sContainer : VLStringWCHAR();
    // Stops at the nearest target above the user, so a user below two nested targets is searched
    // once. When no parent is left, the container is empty, which means no searched target holds
    // the user.
    while (!sContainer.empty() && x.xTargets.count(sContainer) == 0) {
        VLStringWCHAR sParent;
        vl::ds::GetParentFDN(sContainer, sParent, xContext);
        sContainer = sParent;
    }
    return sContainer;
}

// Runs the users' steps: round by round each open run's next step, the
// writes of one round gathered per group and kind into batches.
void RunSteps(std::vector<UserSyncItem>& xUsers, std::vector<UserPlan>& xPlans,
              vl::ds::VLDSContext& xContext) {
    SyncDirectory& xDirectory = GetSyncDirectory();
    // xNext holds the index of each user's next step and xEnded marks runs stopped by a failed
    // write. Together they keep a user's steps in planned order while the writes of many users are
    // batched.
    std::vector<std::size_t> xNext(xUsers.size(), 0);
    std::vector<bool> xEnded(xUsers.size(), false);
    for (;;) {
        // Keyed by add or remove and by group. If user A plans to add to G1 and then to remove
        // from G2, and user B plans to add to G1, round one adds A and B to G1 in one batch and
        // round two removes A from G2.
        std::map<std::pair<bool, VLStringWCHAR>, std::vector<std::size_t>> xWrites;
        bool bAny = false;
        for (std::size_t u = 0; u < xUsers.size(); ++u) {
            if (xEnded[u] || xNext[u] >= xPlans[u].xSteps.size()) continue;
            bAny = true;
            const UserStep& xStep = xPlans[u].xSteps[xNext[u]];
            if (!xStep.Writes()) {
                LogStep(xStep, xPlans[u].sName, VLR_SUCCESS);
                // Line-only steps are done at once but still use up the user's turn, so a user
                // puts at most one write into a round. Without that, the result loop below could
                // not tell which step a write belongs to.
                ++xNext[u];
                continue;
            }
            xWrites[{xStep.Adds(), xStep.sGroup}].push_back(u);
        }
        // No open run has a step left. Each pass advances every user it counted, so the loop ends
        // after as many rounds as the longest plan has steps.
        if (!bAny) break;
        for (const auto& [xKey, xWriters] : xWrites) {
            const auto& [bAdd, sGroup] = xKey;
            for (std::size_t nFirst = 0; nFirst < xWriters.size(); nFirst += vl::ds_ad::DS_MEMBER_BATCH_MAX) {
                const std::size_t nEnd = std::min(xWriters.size(), nFirst + vl::ds_ad::DS_MEMBER_BATCH_MAX);
                FDNSet xBatch;
                // Rebuilt from the same index range that the result loop uses. Users who share an
                // FDN collapse into one entry of the set, but each of them still gets a result, as
                // results are looked up by FDN.
                for (std::size_t i = nFirst; i < nEnd; ++i) xBatch.insert(xUsers[xWriters[i]].sFDN);
                SyncDirectory::FailureMap xFailures;
                const VLResult rBatch = bAdd ? xDirectory.AddMembers(xContext, sGroup, xBatch, xFailures)
                                             : xDirectory.RemoveMembers(xContext, sGroup, xBatch, xFailures);
                for (std::size_t i = nFirst; i < nEnd; ++i) {
                    const std::size_t u = xWriters[i];
                    const UserStep& xStep = xPlans[u].xSteps[xNext[u]++];
                    // The batch result applies to everyone in it when the call itself failed.
                    // After a successful call a user fails only if listed in xFailures, so one
                    // refused member does not stop the others, unlike in WriteInBatches.
                    VLResult r = rBatch;
                    if (VLSucceeded(r)) {
                        const auto it = xFailures.find(xUsers[u].sFDN);
                        if (it != xFailures.end()) r = it->second;
                    }
                    LogStep(xStep, xPlans[u].sName, r);
                    if (VLSucceeded(r)) continue;
                    xUsers[u].nResult = r;
                    // The rest of this user's steps are dropped. The runs of other users,
                    // including those in the same batch, go on.
                    xEnded[u] = true;
                    if (xStep.EndsWithLastLine())
                        SyncLog(u"Synchronization operation for user %ls complete, result: %ld",
                                xUsers[u].sFDN, r);
                }
            }
        }
    }
    for (std::size_t u = 0; u < xUsers.size(); ++u) {
        // Runs ended by a failed write already have their result and, where due, their closing
        // line, and must not be overwritten with the plan's result.
        if (xEnded[u]) continue;
        const UserPlan& x = xPlans[u];
        // Success, or the read failure that cut the planning short. For kNoPolicies the log line
        // shows 535 while the user's result stays success.
        xUsers[u].nResult = x.nResult;
        if (x.eEnd == RunEnd::kComplete) {
            SyncLog(u"Synchronization operation for user %ls complete, result: %ld", xUsers[u].sFDN,
                    x.nResult);
        } else if (x.eEnd == RunEnd::kNoPolicies) {
            SyncLog(
                u"No policies target user %ls's container, synchronization operation complete, result: %ld",
                xUsers[u].sFDN, kNoPolicies);
        }
    }
}

}  // namespace

namespace {

// The policy source's answers for the users of one batch, each asked once:
// the users of a burst share their containers, groups and policies, and each
// answer is a database read (those of a container under the policy cache's
// lock, those of a policy under the policy's), which would otherwise be
// repeated for every user and each of its two planning passes. The batch
// runs on the policies as they are at its start.
class BatchPolicySource : public PolicySyncSource {
public:
    explicit BatchPolicySource(PolicySyncSource& xSource) : m_xSource(xSource) {}

    // Passed straight through and not kept, as neither planning pass asks for a policy by id.
    VLResult GetPolicy(PolicyID nID, SyncPolicyRef& xOut) override { return m_xSource.GetPolicy(nID, xOut); }
    VLResult GetExplicitIncludePolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) override {
        return Policies(m_xExplicit, sFDN, xOut, &PolicySyncSource::GetExplicitIncludePolicies);
    }
    VLResult GetAssociatedPolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) override {
        return Policies(m_xAssociated, sFDN, xOut, &PolicySyncSource::GetAssociatedPolicies);
    }
    VLResult GetQueryTargetPolicies(const VLStringWCHAR& sContainerFDN, SyncPolicyList& xOut) override {
        return Policies(m_xQueryTarget, sContainerFDN, xOut, &PolicySyncSource::GetQueryTargetPolicies);
    }
    VLResult GetQueryTargetFDNs(PolicyData& xPolicy, FDNSet& xOut) override {
        return Texts(m_xTargetFDNs, xPolicy, xOut, &PolicySyncSource::GetQueryTargetFDNs);
    }
    VLResult GetIncludedGUIDs(PolicyData& xPolicy, GUIDSet& xOut) override {
        return Texts(m_xIncluded, xPolicy, xOut, &PolicySyncSource::GetIncludedGUIDs);
    }
    VLResult GetExcludedGUIDs(PolicyData& xPolicy, GUIDSet& xOut) override {
        return Texts(m_xExcluded, xPolicy, xOut, &PolicySyncSource::GetExcludedGUIDs);
    }
    VLResult GetAssociatedFDNs(PolicyData& xPolicy, FDNSet& xOut) override {
        return Texts(m_xAssociatedFDNs, xPolicy, xOut, &PolicySyncSource::GetAssociatedFDNs);
    }

private:
    using PolicyAnswers = std::map<VLStringWCHAR, std::pair<VLResult, SyncPolicyList>>;
    // Keyed by the policy object: the lists above hold it for the batch.
    using TextAnswers = std::map<const PolicyData*, std::pair<VLResult, std::set<VLStringWCHAR>>>;

    VLResult Policies(PolicyAnswers& xAnswers, const VLStringWCHAR& sKey, SyncPolicyList& xOut,
                      VLResult (PolicySyncSource::*pfnAsk)(const VLStringWCHAR&, SyncPolicyList&)) {
        // The result code is kept along with the list, so a failed read is not repeated within the
        // batch either: each user who needs it gets the same failure, and the two planning passes
        // cannot see different answers.
        auto it = xAnswers.find(sKey);
        if (it == xAnswers.end()) {
            SyncPolicyList xList;
            const VLResult r = (m_xSource.*pfnAsk)(sKey, xList);
            it = xAnswers.emplace(sKey, std::make_pair(r, std::move(xList))).first;
        }
        // The stored list keeps its own references and the caller gets fresh ones. Each needs an
        // AddRef first, because the new SyncPolicyRef releases one when it is destroyed.
        xOut.clear();
        for (const SyncPolicyRef& x : it->second.second) {
            x->AddRef(VL_REFCOUNT_TYPE_1);
            xOut.emplace_back(&*x);
        }
        return it->second.first;
    }
    VLResult Texts(TextAnswers& xAnswers, PolicyData& xPolicy, std::set<VLStringWCHAR>& xOut,
                   VLResult (PolicySyncSource::*pfnAsk)(PolicyData&, std::set<VLStringWCHAR>&)) {
        // The pointer is a valid key only while the policy lives. The stored lists keep their
        // references until the batch ends, so an address cannot be reused for another policy in
        // the meantime.
        auto it = xAnswers.find(&xPolicy);
        if (it == xAnswers.end()) {
            std::set<VLStringWCHAR> xTexts;
            const VLResult r = (m_xSource.*pfnAsk)(xPolicy, xTexts);
            it = xAnswers.emplace(&xPolicy, std::make_pair(r, std::move(xTexts))).first;
        }
        xOut = it->second.second;
        return it->second.first;
    }

    PolicySyncSource& m_xSource;
    // One map per question, because the same FDN can be asked about in different roles and each
    // question has its own answer.
    PolicyAnswers m_xExplicit, m_xAssociated, m_xQueryTarget;
    TextAnswers m_xTargetFDNs, m_xIncluded, m_xExcluded, m_xAssociatedFDNs;
};

}  // namespace

void SynchronizeUsers(std::vector<UserSyncItem>& xUsers, vl::ds::VLDSContext& xContext,
                      const VLStringWCHAR& sRestrictToGroupFDN) {
    for (UserSyncItem& x : xUsers) {
        SyncLog(u"Starting synchronization operation for user %ls", x.sFDN);
        x.nResult = VLR_SUCCESS;
    }
    PolicySyncSource* pShared = nullptr;
    if (const VLResult r = NeedSource(pShared); r != VLR_SUCCESS) {
        // Without a policy source nothing can be decided, so every user gets the same failure and
        // the directory is not written.
        for (UserSyncItem& x : xUsers) x.nResult = r;
        return;
    }
    BatchPolicySource xBatchSource(*pShared);
    PolicySyncSource* pSource = &xBatchSource;

    // First the runs are planned to learn which match tests they ask for...
    std::map<PolicyID, PolicyMatches> xMatches;
    std::vector<UserPlan> xPlans(xUsers.size());
    for (std::size_t u = 0; u < xUsers.size(); ++u) {
        PlanUser(
            *pSource, xUsers[u], sRestrictToGroupFDN, xContext,
            [&](PolicyData& xPolicy, bool& bMatch) {
                // A provisional answer. It may plan a removal that is not due, but nothing is run
                // from this pass and the second one rebuilds the plan. Since match answers do not
                // change which policies are asked about later, this pass collects every test the
                // second will need.
                bMatch = false;
                auto [it, bNew] = xMatches.try_emplace(xPolicy.GetID());
                PolicyMatches& x = it->second;
                // Targets and filter are read once per policy, when the first user asks for it.
                // The filter is skipped if the targets could not be read.
                if (bNew) {
                    x.bChildren = xPolicy.GetContainerSearchFlags() == POLICY_SEARCH_CHILDREN;
                    x.nSetUp = pSource->GetQueryTargetFDNs(xPolicy, x.xTargets);
                    if (VLSucceeded(x.nSetUp)) x.nSetUp = GetPolicyFilter(xPolicy, x.sFilter);
                }
                // Recorded once per user and policy. An empty target is stored too, so the second
                // pass can answer "no match" from it.
                if (VLSucceeded(x.nSetUp) && x.xTargetOf.count(u) == 0)
                    x.xTargetOf[u] = SearchedTargetOf(x, xUsers[u].sFDN, xContext);
                return VLResult(VLR_SUCCESS);
            },
            xPlans[u]);
    }
    // ... then each policy's tests are searched at once, and the runs decided.
    for (auto& [nID, x] : xMatches)
        if (VLSucceeded(x.nSetUp)) SearchMatches(x, xUsers, xContext);
    for (std::size_t u = 0; u < xUsers.size(); ++u) {
        PlanUser(
            *pSource, xUsers[u], sRestrictToGroupFDN, xContext,
            [&](PolicyData& xPolicy, bool& bMatch) {
                bMatch = false;
                const auto it = xMatches.find(xPolicy.GetID());
                // Both passes follow the same path through the cached source, so a policy missing
                // here breaks that assumption. It ends the run with an error instead of counting
                // as a non-match that would remove the user.
                if (it == xMatches.end()) return VLResult(VLR_ILLOGICAL);
                const PolicyMatches& x = it->second;
                if (!VLSucceeded(x.nSetUp)) return x.nSetUp;
                const auto itTarget = x.xTargetOf.find(u);
                if (itTarget == x.xTargetOf.end() || itTarget->second.empty()) return VLResult(VLR_SUCCESS);
                // Returned as a failure before bMatch is worked out, so PlanUser stops at this
                // policy instead of planning a removal from an incomplete search.
                if (const auto itFailed = x.xFailed.find(u); itFailed != x.xFailed.end())
                    return itFailed->second;
                bMatch = x.xMatched.count(LowerCasedWString(xUsers[u].sFDN)) != 0;
                return VLResult(VLR_SUCCESS);
            },
            xPlans[u]);
    }
    RunSteps(xUsers, xPlans, xContext);
}

VLResult SynchronizeUser(const VLStringWCHAR& sUserFDN, vl::ds::VLDSContext& xContext,
                         const VLStringWCHAR& sRestrictToGroupFDN) {
    // Runs a batch of one user. It reads the GUID and, without a restriction, the groups, then
    // leaves the decisions to SynchronizeUsers and returns the item's result.
    SyncDirectory& xDirectory = GetSyncDirectory();
    std::vector<UserSyncItem> xUsers(1);
    UserSyncItem& x = xUsers.front();
    x.sFDN = sUserFDN;
    VLResult r = xDirectory.GetObjectGUID(xContext, sUserFDN, x.sGUID);
    if (r == VLR_DS_OBJECT_NOT_FOUND) {
        // SynchronizeUsers writes the "Starting" line itself, so the two early returns in this
        // method write it on their own and each run still logs it once. A user who no longer
        // exists is no error and gives VLR_NO_OPERATION.
        SyncLog(u"Starting synchronization operation for user %ls", sUserFDN);
        return VLR_NO_OPERATION;
    }
    if (VLSucceeded(r) && sRestrictToGroupFDN.empty())
        r = xDirectory.GetGroupsOf(xContext, sUserFDN, x.xGroups);
    if (!VLSucceeded(r)) {
        SyncLog(u"Starting synchronization operation for user %ls", sUserFDN);
        return r;
    }
    SynchronizeUsers(xUsers, xContext, sRestrictToGroupFDN);
    return x.nResult;
}

// --- Group membership ------------------------------------------------------------

VLResult ComputeGroupMembershipChanges(QueryRuleList& xRules, const FDNSet& xQueryTargets,
                                       vl::ds::VLDSContext& xContext, const GUIDSet& xIncludedGUIDs,
                                       const GUIDSet& xExcludedGUIDs, const VLStringWCHAR& sLdapQuery,
                                       bool bUseLdap, const VLStringWCHAR& sGroupFDN,
                                       bool bSearchSubContainers, FDNSet& xDesired, FDNSet& xToAdd,
                                       FDNSet& xToRemove, FDNSet* pKeptPrimaryMembers) {
    SyncDirectory& xDirectory = GetSyncDirectory();
    // The membership is read before the output sets are cleared. If this read fails, the caller's
    // sets are left as they were and must not be taken as a result.
    FDNSet xMembers, xPrimaryMembers;
    VLResult r = xDirectory.GetGroupMembers(xContext, sGroupFDN, xMembers, xPrimaryMembers);
    if (!VLSucceeded(r)) return r;
    xDesired.clear();
    xToAdd.clear();
    xToRemove.clear();
    if (pKeptPrimaryMembers != nullptr) pKeptPrimaryMembers->clear();

    VLStringWCHAR sFilter;
    if (bUseLdap) {
        // An unsaved filter of the preview too: nothing reaches libldap
        // that the checker did not pass.
        if (VLStringWCHAR sWhy; !vl::ds::CheckLDAPFilter(sLdapQuery, sWhy)) return VLR_INVALID_PARAMETER;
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
        // Adds the FDNs of each target to one set, so a user found below two overlapping targets
        // counts once.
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
    // Runs after the searches and the inclusions, so an exclusion wins here: a user found by the
    // filter or included by GUID is still taken out of xDesired.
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

    // Both inputs are sorted sets, as set_difference requires. With desired {A, B, C} and members
    // {B, D}, xToAdd becomes {A, C} and xToRemove, computed below, becomes {D}.
    std::set_difference(xDesired.begin(), xDesired.end(), xMembers.begin(), xMembers.end(),
                        std::inserter(xToAdd, xToAdd.end()));
    // Someone who belongs to the group through the primary group is already a member, so an add to
    // "member" is not needed.
    for (const VLStringWCHAR& s : xPrimaryMembers) xToAdd.erase(s);
    std::set_difference(xMembers.begin(), xMembers.end(), xDesired.begin(), xDesired.end(),
                        std::inserter(xToRemove, xToRemove.end()));
    // A member only by its primary group cannot leave the group by a write
    // to "member": it stays, and the others are still removed.
    for (const VLStringWCHAR& s : xPrimaryMembers) {
        // Reports just those who are no longer wanted and are members through the primary group
        // alone. A user who is wanted needs no note, and one who is also listed in xMembers is
        // already in xToRemove.
        if (xDesired.count(s) != 0 || xMembers.count(s) != 0) continue;
        if (pKeptPrimaryMembers != nullptr) pKeptPrimaryMembers->insert(s);
    }
    return r;
}

namespace {

// A run that failed at a policy's search names the policy's LDAP filter as
// the cause when the domain controller refuses it: the same search without
// the filter is answered.
void NameRefusedFilter(PolicyData& xPolicy, const FDNSet& xQueryTargets, vl::ds::VLDSContext& xContext,
                       const VLStringWCHAR& sGroupFDN) {
    VLResult rReason = VLR_SUCCESS;
    const std::int32_t eScope = xPolicy.GetContainerSearchFlags() == POLICY_SEARCH_SUBTREE
                                    ? vl::ds::ds_search_scope_subtree
                                    : vl::ds::ds_search_scope_one_level;
    // Rule-built filters are not tested, as there is no stored text for an administrator to
    // correct. If the directory does not clearly refuse the filter, nothing is logged here and
    // SynchronizeGroup still logs the general failure.
    if (!xPolicy.GetUseLdap() ||
        !IsFilterRefusedByDirectory(xContext, xQueryTargets, eScope, xPolicy.GetLdapQuery(), rReason))
        return;
    // Samba's answer to a term it does not evaluate below the base has no
    // code of its own here.
    const VLStringWCHAR sReason =
        rReason == VLR_OS_FAILURE
            ? VLStringWCHAR(u"an operations error (a term of the filter is one it does not evaluate)")
            : GetResultCodeText(rReason);
    SyncLog(
        u"Synchronization operation for group %ls failed: the domain controller refuses the LDAP filter %ls "
        u"of policy '%ls': %ls",
        sGroupFDN, xPolicy.GetLdapQuery(), xPolicy.GetName(), sReason);
    VLLogHandle(4, u"Policy")
        .LogError(
            u"Sync: The domain controller refuses the LDAP filter %ls of policy '%ls' (group %ls): %ls, "
            u"result: %d.",
            xPolicy.GetLdapQuery(), xPolicy.GetName(), sGroupFDN, sReason, rReason);
}

VLResult SynchronizeGroupPolicies(const VLStringWCHAR& sGroupFDN, vl::ds::VLDSContext& xContext) {
    PolicySyncSource* pSource = nullptr;
    if (const VLResult r = NeedSource(pSource); r != VLR_SUCCESS) return r;
    SyncPolicyList xPolicies;
    VLResult r = pSource->GetAssociatedPolicies(sGroupFDN, xPolicies);
    // Both codes are passed up unchanged, because SynchronizeGroup turns each of them into
    // VLR_NO_OPERATION and logs the missing group in its own words.
    if (r == VLR_DS_OBJECT_NOT_FOUND || r == kNoPolicies) return r;
    if (!VLSucceeded(r)) return r;
    // A policy is computed and written before the next one starts, and the membership is read
    // afresh for each, so a later policy works on what the earlier one left. The first failure
    // ends the run for the policies that remain.
    for (const SyncPolicyRef& xPolicy : xPolicies) {
        PolicyInputs xInputs;
        if (!VLSucceeded(r = ReadInputs(*pSource, *xPolicy, xInputs))) return r;
        FDNSet xDesired, xToAdd, xToRemove, xKept;
        if (!VLSucceeded(r = ComputeForPolicy(*xPolicy, xInputs, xContext, sGroupFDN, xDesired, xToAdd,
                                              xToRemove, &xKept))) {
            NameRefusedFilter(*xPolicy, xInputs.xQueryTargets, xContext, sGroupFDN);
            return r;
        }
        // Adds come before removals, so a run that stops in between leaves members too many rather
        // than too few. The code of the last write goes into r, which is what the closing line
        // reports.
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

}  // namespace

namespace {

// The answer of a search that found a row: it need not go on.
constexpr VLResult kFirstRowFound = VLR_ABORTED;

VLResult StopAtFirstRow(vl::ds::VLDSContext& /*xContext*/, std::int32_t eEvent,
                        vl::ds::VLDSSearchRequest& xRequest, std::int32_t /*nWord*/, std::int32_t /*eKind*/,
                        void* /*pData*/) {
    // A search delivers its rows in one of three lists depending on its result form, so all three
    // are checked. A batch event without rows lets the search go on.
    const bool bRow =
        !xRequest.m_xTextRows.empty() || !xRequest.m_xDNRows.empty() || !xRequest.m_xObjectInfoRows.empty();
    return eEvent == vl::ds::ds_search_event_batch && bRow ? kFirstRowFound : VLR_SUCCESS;
}

}  // namespace

bool IsFilterRefusedByDirectory(vl::ds::VLDSContext& xContext, const FDNSet& xBases, std::int32_t eScope,
                                const VLStringWCHAR& sFilter, VLResult& rReason) {
    rReason = VLR_SUCCESS;
    // With no filter there is nothing the directory could refuse. An empty set of bases also ends
    // in false, as no search is made.
    if (sFilter.empty()) return false;
    // At the base the filter alone: a term the directory will not evaluate
    // is not passed over behind a category term that already fails.
    const bool bBase = eScope == vl::ds::ds_search_scope_base;
    const auto Search = [&](const VLStringWCHAR& sBase, const VLStringWCHAR& s) {
        const VLResult r = vl::ds::GetObjectList(
            xContext, sBase, bBase ? vl::ds::ds_object_category_any : vl::ds::ds_object_category_user, eScope,
            0, u"", s, false, 0, vl::ds::ds_search_result_callback, nullptr, StopAtFirstRow, 0, 1);
        // Stopping at the first row makes the search end with VLR_ABORTED, which here means that
        // the directory accepted the filter and answered, so it is turned back into success.
        return r == kFirstRowFound ? VLR_SUCCESS : r;
    };
    for (const VLStringWCHAR& sBase : xBases) {
        const VLResult r = Search(sBase, sFilter);
        // A base that answers the filter says nothing against it, but the others are still tried,
        // since a refusal at any one of them is enough for a true result.
        if (VLSucceeded(r)) continue;
        // Without the filter the directory does not answer either: it has
        // not judged the filter.
        if (!VLSucceeded(Search(sBase, u"(objectClass=*)"))) continue;
        // A failure that may pass, such as a busy server, gets a second try before the filter is
        // blamed. If the second try succeeds, the base is skipped; if not, the first failure is
        // given as the reason.
        if (vl::ds::IsPassingDirectoryFailure(r) && VLSucceeded(Search(sBase, sFilter))) continue;
        rReason = r;
        return true;
    }
    return false;
}

// A run that ends early says why, in SyncOperations and in the engine's log:
// otherwise it leaves only its "Starting" line.
VLResult SynchronizeGroup(const VLStringWCHAR& sGroupFDN, vl::ds::VLDSContext& xContext) {
    SyncLog(u"Starting synchronization operation for group %ls", sGroupFDN);
    const VLResult r = SynchronizeGroupPolicies(sGroupFDN, xContext);
    // A group without policies is nothing to do, so the caller gets VLR_NO_OPERATION and neither a
    // warning nor an error is logged.
    if (r == kNoPolicies) return VLR_NO_OPERATION;
    if (VLSucceeded(r)) return r;
    VLLogHandle xLog(4, u"Policy");
    if (r == VLR_DS_OBJECT_NOT_FOUND) {
        SyncLog(
            u"Synchronization operation for group %ls not done: the group no longer exists in the "
            u"directory",
            sGroupFDN);
        xLog.LogWarning(
            u"Sync: Group %ls no longer exists in the directory; the policies that target it "
            u"were not synchronized.",
            sGroupFDN);
        return VLR_NO_OPERATION;
    }
    // An interruption is logged as a warning with its cause and not as an error, but the code is
    // still returned, so the caller can see that the run did not finish.
    if (r == VLR_TASK_INTERRUPTED) {
        const VLStringWCHAR sCause = StopCause();
        SyncLog(u"Synchronization operation for group %ls stopped: %ls", sGroupFDN, sCause);
        xLog.LogWarning(u"Sync: Synchronization of group %ls stopped before its changes were written: %ls.",
                        sGroupFDN, sCause);
        return r;
    }
    SyncLog(u"Synchronization operation for group %ls failed, result: %ld", sGroupFDN, r);
    xLog.LogError(u"Sync: Synchronization of group %ls failed, result: %d.", sGroupFDN, r);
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
    // A policy without a target group has no membership to compare with, so the preview ends with
    // its own code, 533, before any directory search.
    if (!VLSucceeded(r = TargetGroupOf(*pSource, *xPolicy, sGroup))) return r;
    if (sGroup.empty()) return kPolicyWithoutObjects;
    PolicyInputs xInputs;
    if (!VLSucceeded(r = ReadInputs(*pSource, *xPolicy, xInputs))) return r;
    // The same computation as in a group run but with no write after it, so the preview shows what
    // a run would change at this moment. Members kept through their primary group are not
    // reported, hence the null pointer.
    return ComputeForPolicy(*xPolicy, xInputs, xContext, sGroup, xDesired, xToAdd, xToRemove, nullptr);
}

}  // namespace vl::qv::policy
