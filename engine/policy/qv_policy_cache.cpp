/*
 * Keeps policies in memory by id, loads them from the database and builds from them the filters of
 * the event monitors. StartRebuild runs RunRebuild on a thread of its own, which refills the map
 * and then regenerates the monitors' controls; ReloadPolicy does the same for one policy on the
 * caller's thread. The map is guarded by the cache lock, which these paths take again while
 * holding it, so it must allow nesting. The state of a rebuild has a separate mutex and condition
 * variable, so waiting for a rebuild does not block readers of the map.
 */
#include "engine/policy/qv_policy_cache.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string_view>

#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::policy {

namespace {

constexpr const char16_t* kNullGUID = u"{00000000-0000-0000-0000-000000000000}";
// objectGUID and objectClass.
constexpr std::uint32_t kControlObjectFields =
    vl::ds::ds_object_info_field_object_guid | vl::ds::ds_object_info_field_object_class;

}  // namespace

PolicyCache::PolicyCache(vl::qv::engine::QVGlobalState* pGlobals) : m_pGlobals(pGlobals) {
    m_xLogHandle.SetOwnLevel(VL_LOG_LEVEL_CRITICAL);
}

PolicyCache::~PolicyCache() {
    m_xRebuildThread.WaitForFinish();
}

// Falls back to the process-wide state when the cache was built without one. The result can still
// be null, and callers here test for it.
vl::qv::engine::QVGlobalState* PolicyCache::Globals() const {
    return m_pGlobals != nullptr ? m_pGlobals : vl::qv::engine::GetGlobalState();
}

void PolicyCache::DetachLogHandle() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    m_xLogHandle.Detach();
}

// ---- Rebuild ---------------------------------------------------------------

VLResult PolicyCache::StartRebuild() {
    m_xLogHandle.LogVerbose(u"PC:  Called StartRebuild()");
    {
        // The flag is tested and cleared under one lock, so of two simultaneous callers one starts
        // the rebuild and the other gets VLR_REBUILD_RUNNING.
        std::lock_guard<std::mutex> xGuard(m_xRebuildMutex);
        if (!m_bRebuildComplete.load()) return VLR_REBUILD_RUNNING;
        m_bRebuildComplete.store(false);
    }
    // This reference belongs to the thread and keeps the cache alive while it runs. It is taken
    // before Start, because the thread may finish and release it before Start returns.
    AddRef(VL_REFCOUNT_TYPE_1);
    // The chain stops at the first step that fails, and Start comes last, so the thread never runs
    // without its function and data.
    const bool bStarted = m_xRebuildThread.Reset() &&
                          m_xRebuildThread.SetName(u"PolicyCacheRebuild_thread") &&
                          m_xRebuildThread.SetThreadFunction(&PolicyCache::PolicyCacheRebuildThread) &&
                          m_xRebuildThread.SetThreadData(this) && m_xRebuildThread.Start();
    if (bStarted) return 0;
    // No thread is running to give the reference back, so it is dropped here. The caller must hold
    // a reference of its own, since the object is still used on the next line. Marking the rebuild
    // complete wakes waiters and lets a later StartRebuild through.
    Release(VL_REFCOUNT_TYPE_1);
    SetRebuildComplete(VLR_OS_FAILURE);
    return VLR_OS_FAILURE;
}

VLResult PolicyCache::PolicyCacheRebuildThread(VLThread* /*pThread*/, void* pData) {
    if (pData == nullptr) return VLR_NULL_POINTER;
    auto* pCache = static_cast<PolicyCache*>(pData);
    const VLResult r = pCache->RunRebuild();
    // Complete only once everything is done, so that the next rebuild can
    // reuse the thread object.
    pCache->SetRebuildComplete(r);
    // Must stay the last use of pCache: this may be the final reference. The result is returned
    // from a local for the same reason.
    pCache->Release(VL_REFCOUNT_TYPE_1);
    return r;
}

void PolicyCache::SetRebuildComplete(VLResult nResult) {
    {
        std::lock_guard<std::mutex> xGuard(m_xRebuildMutex);
        // The result is stored before the flag, so whoever sees the rebuild complete reads the
        // result of that run. Both are written under the mutex, so WaitForRebuild cannot miss the
        // wake-up between testing the flag and going to sleep.
        m_nLastRebuildResult.store(nResult);
        m_bRebuildComplete.store(true);
    }
    m_xRebuildDone.notify_all();
}

// True means that no rebuild is running, not that the last one succeeded; its outcome is in
// m_nLastRebuildResult. A timeout returns false and leaves the rebuild running, and 0 milliseconds
// just polls the flag.
bool PolicyCache::WaitForRebuild(std::uint32_t nMilliseconds) {
    std::unique_lock<std::mutex> xGuard(m_xRebuildMutex);
    return m_xRebuildDone.wait_for(xGuard, std::chrono::milliseconds(nMilliseconds),
                                   [this] { return m_bRebuildComplete.load(); });
}

VLResult PolicyCache::RunRebuild() {
    vl::sql::SQLQuery xQuery(m_xLogHandle);
    m_xLogHandle.LogDebug(u"PC:  Starting PolicyCacheRebuildThread");

    // The proxy context comes from the global state before the cache lock:
    // the global state's lock is taken before the cache's on every path.
    vl::ds::VLDSContext xContext;
    vl::qv::engine::QVGlobalState* pGlobals = Globals();
    // Without a global state or a proxy context the rebuild still goes on; it only skips the
    // impersonation further down.
    const bool bContext = pGlobals != nullptr && pGlobals->GetProxyDSContext(xContext);

    VLResult r = 0;
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (!xLock) return VLR_SYNC_FAILURE;
        bool bLoaded = false;
        try {
            vl::sql::SQLRowList xRows;
            r = xQuery.Execute(xRows, u"select id, name from policies", vl::sql::SQLParamList());
            if (VLFailed(r)) {
                // An unreadable table is no empty one: the policies and the
                // monitors' filters stay as they are.
                m_xLogHandle.LogError(
                    u"PC:  Failed to read the policies; the Policy Cache is unchanged. "
                    u"result = '%d' - %ls",
                    r, xQuery.GetLastErrorText());
            } else {
                // Set before the map is emptied: from here on the monitors' filters no longer
                // match the map and have to be regenerated, even if loading then throws.
                bLoaded = true;
                // Readers take the same lock, so they wait and never see the map empty or half
                // filled during the reload.
                m_mapPolicies.clear();
                if (xRows.empty()) {
                    m_xLogHandle.LogInformational(u"PC:  No policies currently available");
                } else {
                    m_xLogHandle.LogInformational(u"PC:  Loading %lld policies into Policy Cache",
                                                  static_cast<long long>(xRows.size()));
                    for (auto& xRow : xRows) {
                        const auto itID = xRow.find(u"id");
                        const PolicyID nID = itID == xRow.end() ? -1 : vl::WStringToInt64(itID->second);
                        const auto itName = xRow.find(u"name");
                        // Rows without a name are skipped. The result of LoadPolicy is not looked
                        // at, so one unreadable policy is left out and the others still load.
                        if (itName != xRow.end() && !itName->second.empty()) LoadPolicy(nID);
                    }
                }
            }
        } catch (...) {
            m_xLogHandle.LogCritical(
                u"PolicyCacheRebuildThread() - ***Exception***  Thread encountered an exception.");
            // The exception may have come halfway through the loading, so the controls are
            // regenerated from whatever the map now holds.
            bLoaded = true;
        }
        if (bLoaded) {
            if (bContext) xContext.Impersonate();
            // Replaces the result of the query, so after a successful read the rebuild reports how
            // the regeneration went.
            r = RegenerateControls(xContext);
            xContext.RevertToSelf();
        }
    }
    m_xLogHandle.LogDebug(u"PC:  Exiting PolicyCacheRebuildThread");
    return r;
}

VLResult PolicyCache::RegenerateControls(vl::ds::VLDSContext& xContext) {
    vl::qv::engine::QVGlobalState* pGlobals = Globals();
    vl::qv::engine::EventMonitorManager* pRegistry =
        pGlobals != nullptr ? pGlobals->GetEventMonitorManager() : nullptr;
    const VLResult r = pRegistry != nullptr ? pRegistry->RegenerateComponentControls(xContext, *this) : 0;
    // What was stored stands: a passing failure of the directory is the
    // registry's to try again, with the monitors' heartbeats.
    return vl::ds::IsPassingDirectoryFailure(r) ? VLResult{0} : r;
}

// ---- Policies --------------------------------------------------------------

VLResult PolicyCache::ReadPolicy(PolicyID nID, PolicyDataRef& xOut, bool& bFound) {
    // Reads into a new object, never into the cached one, so threads that hold the old policy do
    // not see it change under them.
    xOut = PolicyDataRef::Adopt(new PolicyData());
    return xOut->LoadFromDatabase(nID, bFound);
}

// Tells three cases apart: a failed read leaves the cached policy alone, a found row replaces it,
// and a successful read without a row removes it and returns VLR_POLICY_NOT_FOUND.
VLResult PolicyCache::StorePolicy(PolicyID nID, VLResult nRead, bool bFound, const PolicyDataRef& xPolicy) {
    if (VLFailed(nRead)) return nRead;
    if (bFound) return AddOrReplacePolicy(xPolicy);
    // The row is gone: so is the policy.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    m_mapPolicies.erase(nID);
    return VLR_POLICY_NOT_FOUND;
}

VLResult PolicyCache::LoadPolicy(PolicyID nID) {
    // Read and stored under the cache lock, as a delete writes and drops a
    // policy: a read that a delete overtakes must not bring the policy back.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    PolicyDataRef xPolicy;
    bool bFound = false;
    const VLResult r = ReadPolicy(nID, xPolicy, bFound);
    return StorePolicy(nID, r, bFound, xPolicy);
}

VLResult PolicyCache::ReloadPolicy(PolicyID nID, vl::ds::VLDSContext& xContext) {
    // Read first, then swap: readers keep finding the policy until then.
    const VLResult r = LoadPolicy(nID);
    if (VLFailed(r)) return r;
    return RegenerateControls(xContext);
}

VLResult PolicyCache::AddOrReplacePolicy(const PolicyDataRef& xPolicy) {
    if (!xPolicy) return VLR_NULL_POINTER;
    const PolicyID nID = xPolicy->GetID();
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    // Filed under the policy's own id, replacing an earlier entry. References already handed out
    // by GetPolicy go on pointing at the old object.
    m_mapPolicies[nID] = xPolicy;
    return 0;
}

VLResult PolicyCache::GetPolicy(PolicyID nID, PolicyDataRef& xOut) {
    // Emptied first, so after any failure the caller holds no policy rather than the one from an
    // earlier call.
    xOut.Reset();
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    const auto it = m_mapPolicies.find(nID);
    if (it == m_mapPolicies.end()) return VLR_POLICY_NOT_FOUND;
    xOut = it->second;
    return 0;
}

VLResult PolicyCache::GetAllPolicies(PolicyList& xOut) {
    xOut.clear();
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (!xLock) return VLR_SYNC_FAILURE;
        for (const auto& [nID, xPolicy] : m_mapPolicies) xOut.push_back(xPolicy);
    }
    // Sorted after the lock is released, since the list holds its own references. Being stable,
    // the sort keeps policies whose names compare equal in the order of the map.
    std::stable_sort(xOut.begin(), xOut.end(), ComparePolicyNames);
    return 0;
}

VLStringWCHAR PolicyCache::GetPolicyName(PolicyID nID) {
    PolicyDataRef xPolicy;
    return VLSucceeded(GetPolicy(nID, xPolicy)) ? xPolicy->GetName() : VLStringWCHAR();
}

// Asks the table, not the map, and takes no cache lock. An unknown id and a failed query both give
// an empty name; only the failure is logged.
VLStringWCHAR PolicyCache::GetPolicyNameFromDatabase(PolicyID nID) {
    vl::sql::SQLQuery xQuery(m_xLogHandle);
    vl::sql::SQLRow xRow;
    const VLResult r =
        xQuery.ExecuteSingleRow(u"select name from policies where id=?", {vl::qv::Int64Param(nID)}, xRow);
    if (VLFailed(r)) {
        m_xLogHandle.LogError(
            u"PC:  Failed to get policy name from database for ID '%lld'.  result = '%d' - %ls'",
            static_cast<long long>(nID), r, xQuery.GetLastErrorText());
        return VLStringWCHAR();
    }
    const auto it = xRow.find(u"name");
    return it == xRow.end() ? VLStringWCHAR() : it->second;
}

// A strict "less than" that ignores case, as the sort requires: "Alpha" and "ALPHA" are equal,
// neither coming first. Both references must be set.
bool ComparePolicyNames(const PolicyDataRef& a, const PolicyDataRef& b) {
    return CompareWStringNoCase(a->GetName(), b->GetName()) < 0;
}

// ---- Event monitor filters -------------------------------------------------

VLResult PolicyCache::GenerateComponentControl(vl::ds::VLDSContext& xContext,
                                               vl::qv::event_monitor::EventComponentControl& xControl,
                                               const VLStringWCHAR& sMonitoredDomainFDN) {
    // Held through the directory reads below, so the map cannot change during the loop, and other
    // users of the cache wait until the filter is built.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    xControl.Reset();
    vl::qv::event_monitor::EventMonitorFilter& xFilter = xControl.GetFilter();

    VLResult r = 0;
    ObjectTextSet xAttributes;
    ObjectTextSet xFDNs;
    for (const auto& [nID, xPolicy] : m_mapPolicies) {
        r = xPolicy->GetAssociatedFDNs(xFDNs);
        if (VLFailed(r)) break;
        bool bFound = false;
        for (const VLStringWCHAR& sFDN : xFDNs) {
            VLStringWCHAR sDomainFDN;
            const VLResult rDomain = vl::ds_ad::GetDomainFDNFromFDN(sDomainFDN, sFDN);
            if (VLFailed(rDomain)) {
                m_xLogHandle.LogError(
                    u"PC: GenerateComponentControl() - Failed to get domain FDN from FDN '%ls'. result = "
                    u"'%d'",
                    sFDN, rDomain);
                // The domain is worked out before it is compared, so an FDN that cannot be split
                // ends the whole generation, even when it belongs to a domain other than the
                // monitored one.
                return rDomain;
            }
            if (sDomainFDN != sMonitoredDomainFDN) continue;
            // Set before the object is read: a policy with an object in this domain contributes
            // its attributes even if the directory no longer holds that object.
            bFound = true;
            vl::ds::VLDSObjectInfo xInfo;
            // Stays a failure when the context is not a valid Active Directory one or the FDN is
            // empty, so those cases take the same path as a failed read.
            VLResult rInfo = VLR_INVALID_PARAMETER;
            if (xContext.m_bValid && !sFDN.empty() && xContext.m_nType == vl::ds::ds_type_active_directory) {
                vl::ds_ad::VLADsPath xPath;
                xPath.Parse(u"", u"", u"", sFDN);
                rInfo = vl::ds::GetObjectInfo(xContext, xPath, xInfo, kControlObjectFields);
            }
            if (VLFailed(rInfo)) {
                m_xLogHandle.LogError(
                    u"PC: GenerateComponentControl() - Failed to load object info for '%ls'. result = '%d'",
                    sFDN, rInfo);
                // Left out, the object's changes would go unreported until the
                // next regeneration: only one the directory does not hold is.
                if (vl::ds::IsPassingDirectoryFailure(rInfo)) return rInfo;
                continue;
            }
            if (!xFilter.AddIncludedObject(xInfo.GetObjectGUID(),
                                           static_cast<std::uint32_t>(xInfo.GetObjectType())))
                return VLR_BUSY_NOW;
        }
        if (!bFound) continue;
        if (xPolicy->GetUseLdap()) {
            ObjectTextSet xNames;
            // The names are gathered in a set of their own, because the parser clears the set it
            // is given and would otherwise wipe out those of earlier policies.
            if (VLSucceeded(GetAttributeNamesFromLdapFilter(xPolicy->GetLdapQuery(), xNames)))
                xAttributes.insert(xNames.begin(), xNames.end());
        } else {
            QueryRuleList& xRules = xPolicy->GetQueryRules();
            const std::uint32_t nCount = xRules.GetCount();
            QueryRule xRule;
            for (std::uint32_t i = 0; i < nCount; ++i) {
                if (xRules.GetAt(i, xRule)) xAttributes.insert(xRule.m_sAttributeName);
            }
        }
    }
    if (!xAttributes.empty() && !xFilter.AddAttributeNames(xAttributes)) return VLR_BUSY_NOW;
    // Added whether or not an object or attribute was found above, so it does not depend on the
    // policies.
    xFilter.AddIncludedObject(kNullGUID, vl::ds::ds_object_class_group);
    // Stamped last: the early returns above leave without setting the time.
    xControl.SetFilterTimeStamp(static_cast<std::int64_t>(std::time(nullptr)));
    return r;
}

// Finds each comparison operator and takes the text between it and the "(" or "!" before it. In
// "(&(cn=a)(age>=5))" the first operator is at 5 and its opener at 2, giving "cn"; reading resumes
// at 6, where ">" is at relative position 6 and the opener at 2, giving "age". It then resumes at
// 14, finds no operator in "5))" and stops. The result is always 0; a filter that cannot be
// followed further yields the names found so far.
VLResult GetAttributeNamesFromLdapFilter(const VLStringWCHAR& sFilter, ObjectTextSet& xNames) {
    xNames.clear();
    // The rest of the filter is read from nRest on: positions below are
    // relative to it, and nothing is copied, so a wide filter is read in
    // one pass.
    const std::u16string_view sAll(sFilter);
    std::size_t nRest = 0;
    for (;;) {
        const std::u16string_view sRest = sAll.substr(nRest);
        const std::size_t p = sRest.find_first_of(u"><~=");
        if (p == std::u16string_view::npos) break;
        // An operator character right after a backslash is taken as part of a value, so reading
        // goes on behind it.
        if (p > 0 && sRest[p - 1] == u'\\') {
            nRest += p + 1;
            continue;
        }
        // The name needs at least one character between its opener and p.
        if (p < 2) break;
        const std::size_t nOpen = sRest.find_last_of(u"(!", p - 2);
        if (nOpen == std::u16string_view::npos) break;
        // Blanks a filter takes after its '(' are no part of the name.
        std::size_t nName = nOpen + 1;
        while (nName < p && (sRest[nName] == u' ' || sRest[nName] == u'\t' || sRest[nName] == u'\n')) ++nName;
        // Nothing is added when only blanks stood between the opener and the operator.
        if (nName < p) xNames.insert(VLStringWCHAR(sRest.substr(nName, p - nName)));
        // Steps over both characters of ">=", "<=" and "~=", so that the "=" is not taken for a
        // second operator. This needs at least one character after them.
        const bool bTwoCharacters = p + 1 < sRest.size() && sRest[p + 1] == u'=' && p + 2 < sRest.size();
        nRest += bTwoCharacters ? p + 2 : p + 1;
    }
    return 0;
}

}  // namespace vl::qv::policy
