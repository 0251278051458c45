// Every policy of the policies table in memory, keyed by id, as counted
// handles; the writers of the policy tables; the look-ups that answer which
// policies concern an object; and the event monitors' filters, made from the
// policies that govern objects of a monitored domain.
//
// Lock order, on every path: the global state's lock (the proxy context),
// then the cache lock, then a policy's own lock or the event-monitor
// registry's lock. Nothing here asks the global state for anything while it
// holds the cache lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_event_monitors.h"
#include "engine/core/sql/sql_query.h"
#include "engine/policy/qv_policy_data.h"

namespace vl::ds {
class VLDSContext;
}
namespace vl::qv {
class DSObjectData;
}
namespace vl::qv::engine {
class QVGlobalState;
}

namespace vl::qv::policy {

inline constexpr VLResult VLR_REBUILD_RUNNING = 212;
inline constexpr VLResult VLR_NO_SECURITY_CONTEXT = 180;
inline constexpr VLResult VLR_POLICY_NOT_FOUND = 530;    // "The specified policy was not found."
inline constexpr VLResult VLR_NO_POLICIES_APPLY = 535;   // "No policies apply."
inline constexpr VLResult VLR_POLICY_IN_USE = 554;       // "The specified policy is currently in use."
inline constexpr VLResult VLR_POLICY_NOT_WRITTEN = 551;  // "The policy could not be written."

// Exception types of the exceptions table.
inline constexpr std::int32_t POLICY_EXCEPTION_INCLUDE = 0;
inline constexpr std::int32_t POLICY_EXCEPTION_EXCLUDE = 1;

using PolicyList = std::vector<PolicyDataRef>;

// Who wrote a policy last and when: its modified stamp (seconds since 1970;
// 0 for a row never stamped) and the modifier (empty: the engine's own
// write, such as a rename that follows its group's). Every write of a policy
// moves the stamp past the one stored, so that a form read before it tells.
struct PolicyStamp {
    std::int64_t nModified = 0;
    VLStringWCHAR sModifier;
};

// The objects a policy names, by GUID: its group (the association), its
// explicit exclusions and inclusions and the containers it searches.
struct PolicyObjects {
    ObjectTextSet xGroups;
    ObjectTextSet xExcluded;
    ObjectTextSet xIncluded;
    ObjectTextSet xTargets;
};

class PolicyCache : public CRefCountHeapOnly<CRefCountOneBasedImpl>,
                    public CMTACritSecImpl,
                    public vl::qv::engine::EventMonitorControlSource {
public:
    // pGlobals (not owned) gives the proxy context and the event-monitor
    // registry; null means the installed global state.
    explicit PolicyCache(vl::qv::engine::QVGlobalState* pGlobals = nullptr);
    // Waits for a running rebuild; the owner destroys the cache only then.
    ~PolicyCache() override;
    PolicyCache(const PolicyCache&) = delete;
    PolicyCache& operator=(const PolicyCache&) = delete;

    VLLogHandle& GetLogHandle() { return m_xLogHandle; }
    // Detaches the log handle under the cache lock (the logger is going away).
    void DetachLogHandle();

    // ---- The cache -------------------------------------------------------

    // 0 when the rebuild thread started, 212 while one runs, 10 when the
    // thread cannot be started.
    VLResult StartRebuild();
    static VLResult PolicyCacheRebuildThread(VLThread* pThread, void* pData);
    bool IsRebuildComplete() const { return m_bRebuildComplete.load(); }
    // Waits until no rebuild runs or the time passes; true when complete.
    bool WaitForRebuild(std::uint32_t nMilliseconds);
    // The result of the last finished rebuild (0 before the first).
    VLResult GetLastRebuildResult() const { return m_nLastRebuildResult.load(); }

    // Reads one policy into the cache, under the cache lock (a delete that
    // overtakes the read is not undone). A policy without a row is not cached
    // (an entry of its id is dropped) and answers 530.
    VLResult LoadPolicy(PolicyID nID);
    // LoadPolicy, then the monitors' filters are regenerated. The cached
    // policy stays readable until the fresh one replaces it.
    VLResult ReloadPolicy(PolicyID nID, vl::ds::VLDSContext& xContext);
    VLResult AddOrReplacePolicy(const PolicyDataRef& xPolicy);
    // 530 when the id is not cached.
    VLResult GetPolicy(PolicyID nID, PolicyDataRef& xOut);
    // Sorted by name without regard to case; equal names in id order.
    VLResult GetAllPolicies(PolicyList& xOut);
    VLStringWCHAR GetPolicyName(PolicyID nID);
    VLStringWCHAR GetPolicyNameFromDatabase(PolicyID nID);

    // The filter of the monitor watching the domain sMonitoredDomainFDN: the
    // associated objects of that domain with the attribute names their
    // policies compare, and the null GUID of kind 2.
    VLResult GenerateComponentControl(vl::ds::VLDSContext& xContext,
                                      vl::qv::event_monitor::EventComponentControl& xControl,
                                      const VLStringWCHAR& sMonitoredDomainFDN) override;

    // ---- Storage ---------------------------------------------------------

    // Inserts a new policy (id < 0) and writes every column in one
    // transaction, stamped with the modifier, then reloads it. A new policy
    // whose write is rolled back gets id -1 back. sError receives the
    // database's error text. A stored policy whose row is gone is not
    // written (530); with pExpected, nor one whose stamp is another (551,
    // with the stored stamp in *pStored).
    VLResult SavePolicy(vl::ds::VLDSContext& xContext, PolicyData& xPolicy, VLStringWCHAR& sError,
                        const VLStringWCHAR& sModifier = VLStringWCHAR(),
                        const std::int64_t* pExpected = nullptr, PolicyStamp* pStored = nullptr);
    // SavePolicy with every object the policy names, in the same one
    // transaction: a reader sees all of the save or none of it, and a policy
    // deleted meanwhile keeps no part of it. The objects are read from the
    // directory first; each list replaces the stored one, and each group is
    // taken from any policy it belonged to, save that a group associated
    // with another policy refuses the save (551, with that policy's stamp in
    // *pStored): a save never leaves a policy without its group. The event
    // monitors' filters are regenerated after the write.
    VLResult SavePolicyWithObjects(vl::ds::VLDSContext& xContext, PolicyData& xPolicy,
                                   const PolicyObjects& xObjects, VLStringWCHAR& sError,
                                   const VLStringWCHAR& sModifier, const std::int64_t* pExpected,
                                   PolicyStamp* pStored);
    // The stored stamp of a policy; 530 when it has no row.
    VLResult GetPolicyStamp(PolicyID nID, PolicyStamp& xOut);
    // 554 while transactions name the policy; 173/180 when the proxy
    // context cannot be used.
    VLResult DeletePolicy(PolicyID nID);
    VLResult SetPolicyModifier(const VLStringWCHAR& sModifier, VLStringWCHAR& sError, PolicyID nID);
    VLResult UpdatePolicyAssociation(const PolicyDataRef& xPolicy, const ObjectTextSet& xGUIDs,
                                     VLStringWCHAR& sError, vl::ds::VLDSContext& xContext);
    // Each object is taken from whatever policy it belonged to and associated
    // with this one, all in one transaction.
    VLResult RebuildAssociations(VLStringWCHAR& sError, const ObjectTextSet& xGUIDs, PolicyID nID,
                                 vl::ds::VLDSContext& xContext);
    VLResult SetExceptions(const ObjectTextSet& xGUIDs, PolicyID nID, std::int32_t nExceptionType,
                           vl::ds::VLDSContext& xContext);
    VLResult SetQueryTargets(const ObjectTextSet& xGUIDs, PolicyID nID, vl::ds::VLDSContext& xContext);

    // ---- Look-ups (handles of cached policies) ----------------------------

    // 535 when the object has no ds_objects row; 530 for a policy not cached.
    VLResult GetExplicitIncludePolicyIDs(const VLStringWCHAR& sFDN, PolicyList& xOut);
    // sTable: "policy_associations", "exceptions" or "policy_query_targets"
    // (anything else: 14). 535 when no row names the object.
    VLResult GetPolicyIDsFromTable(const VLStringWCHAR& sTable, std::int64_t nObjectID, PolicyList& xOut);
    VLResult GetAssociatedPolicyIDs(const vl::qv::DSObjectData& xObject, PolicyList& xOut);
    VLResult GetAssociatedPolicyIDsByFDN(const VLStringWCHAR& sFDN, PolicyList& xOut);
    VLResult GetAssociatedPolicyIDsByGUID(const VLStringWCHAR& sGUID, PolicyList& xOut);
    // The policies that target the container, then those with container
    // search flags 3 that target one of its ancestors; duplicates kept.
    VLResult GetQueryTargetPolicyIDsByFDN(const VLStringWCHAR& sFDN, PolicyList& xOut);

private:
    vl::qv::engine::QVGlobalState* Globals() const;
    VLResult RunRebuild();
    // Loads a policy outside the cache lock; bFound false for a missing row.
    VLResult ReadPolicy(PolicyID nID, PolicyDataRef& xOut, bool& bFound);
    VLResult StorePolicy(PolicyID nID, VLResult nRead, bool bFound, const PolicyDataRef& xPolicy);
    // The policy's row as SavePolicy writes it, in the query's transaction;
    // fnObjects (when given) writes more in it before the stamp is read back.
    VLResult WritePolicy(vl::ds::VLDSContext& xContext, PolicyData& xPolicy, VLStringWCHAR& sError,
                         const VLStringWCHAR& sModifier, const std::int64_t* pExpected, PolicyStamp* pStored,
                         const std::function<VLResult(vl::sql::SQLQuery&, PolicyID)>& fnObjects);
    // The registry's regeneration of every authorized monitor's control; 0
    // without a registry.
    VLResult RegenerateControls(vl::ds::VLDSContext& xContext);
    // Saves each object's row, then replaces the policy's rows of one table
    // in a transaction; the insert's parameters are the prefix with the
    // object's row id put second.
    VLResult ReplaceObjectList(const ObjectTextSet& xGUIDs, const VLStringWCHAR& sDeleteSQL,
                               const vl::sql::SQLParamList& xDeleteParams, const VLStringWCHAR& sInsertSQL,
                               const vl::sql::SQLParamList& xInsertPrefix, vl::ds::VLDSContext& xContext);
    void SetRebuildComplete(VLResult nResult);

    vl::qv::engine::QVGlobalState* m_pGlobals;
    std::map<PolicyID, PolicyDataRef> m_mapPolicies;
    VLLogHandle m_xLogHandle{4, u"Policy"};
    VLThread m_xRebuildThread;
    std::atomic<bool> m_bRebuildComplete{true};
    std::atomic<VLResult> m_nLastRebuildResult{0};
    std::mutex m_xRebuildMutex;
    std::condition_variable m_xRebuildDone;
};

// The attribute names a filter compares: each name between "(" or "!" and
// an operator (=, >=, <=, ~=); escaped operators are skipped. Always 0.
VLResult GetAttributeNamesFromLdapFilter(const VLStringWCHAR& sFilter, ObjectTextSet& xNames);

// True when a's name sorts before b's, without regard to case.
bool ComparePolicyNames(const PolicyDataRef& a, const PolicyDataRef& b);

}  // namespace vl::qv::policy
