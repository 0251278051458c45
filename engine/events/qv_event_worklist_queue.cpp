// The event processor's queueing: duplicates and redundant events are dropped,
// a new event gets its transactions row and the transaction of its object it
// waits for, and takes its place in the work list by transaction id.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_fs_dirlist.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_path.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_cache.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::engine {

using vl::qv::event::VLEvent;
using vl::qv::event::VLEventRef;
using vl::sql::SQLQuery;
using vl::sql::SQLRowList;

namespace {

const VLStringWCHAR kNullGUID = u"{00000000-0000-0000-0000-000000000000}";

ObjectTransactionEntry EntryOf(VLEvent& xEvent) {
    const std::int64_t nPolicy = xEvent.GetPolicyID();
    return ObjectTransactionEntry{xEvent.GetTransactionID(), nPolicy > 0 ? nPolicy : 0,
                                  xEvent.GetEventType()};
}

std::int64_t Int64Column(const vl::sql::SQLRow& xRow, const char16_t* pszColumn) {
    const auto it = xRow.find(pszColumn);
    return it != xRow.end() && IsValidInt64(it->second) ? WStringToInt64(it->second) : 0;
}

// Copies into the event cache every stored transaction whose record key the
// cache lacks: a process killed between the main row's commit and the cache's
// would otherwise turn the record into a second transaction when its request
// is parsed again.
VLResult RestoreCachedRecords(VLLogHandle& xLog) {
    QVGlobalState* pGlobals = GetGlobalState();
    vl::qv::event::EventCache* pCache = pGlobals != nullptr ? pGlobals->GetEventCache() : nullptr;
    if (pCache == nullptr) return VLR_SUCCESS;
    SQLQuery xQuery(xLog);
    SQLRowList xRows;
    VLResult nResult =
        xQuery.Execute(xRows, u"SELECT * FROM transactions WHERE event_hash IS NOT NULL ORDER BY id", {});
    for (auto it = xRows.begin(); VLSucceeded(nResult) && it != xRows.end(); ++it) {
        const VLEventRef xEvent = VLEvent::CreateFromRow(*it);
        if (!xEvent) continue;
        xEvent->SetEventHash((*it)[u"event_hash"]);
        bool bCached = false;
        nResult = pCache->IsCached(xEvent, bCached);
        if (VLSucceeded(nResult) && !bCached) {
            xLog.Log(VL_LOG_LEVEL_INFORMATIONAL, u"EP: Restoring the cache entry of transaction %lld (%ls).",
                     xEvent->GetTransactionID(), xEvent->GetEventHash());
            nResult = pCache->AddToCache(xEvent, 0);
        }
    }
    return nResult;
}

// Deletes the log file of every transaction without a row: a finished
// transaction's row goes before its log file does, so a process killed in
// between leaves the file behind for good.
void RemoveOrphanLogFiles(const std::set<std::int64_t>& xRowIDs) {
    QVGlobalState* pGlobals = GetGlobalState();
    const VLStringWCHAR sFolder = pGlobals != nullptr ? pGlobals->GetTransLogPath() : VLStringWCHAR();
    if (sFolder.empty()) return;
    VLStringListW xNames;
    vl::fs::DirListAsyncEx(vl::fs::DefaultFSContext(), sFolder, u"*.log", u"", vl::fs::dirlist_files, true, 0,
                           0, &xNames, vl::fs::CollectDirListEntry, 0);
    for (const VLStringWCHAR& sName : xNames) {
        const VLStringWCHAR sID = sName.substr(0, sName.size() - 4);
        if (IsValidInt64(sID) && xRowIDs.count(WStringToInt64(sID)) == 0)
            vl::fs::RemoveFile(vl::fs::DefaultFSContext(), vl::fs::CombineFSObjSpec(sFolder, sName), 1);
    }
}

}  // namespace

VLResult EventProcessor::QueueEvent(const VLEventRef& xEvent, bool bResolveDependency, bool bFromMonitor,
                                    bool bCheckRedundancy, const QVEventRequest* pRequest,
                                    HeldEvents* pHeld) {
    if (!xEvent) return VLR_INVALID_PARAMETER;
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;

    vl::qv::event::EventCache* pCache = bFromMonitor ? GetEventCache() : nullptr;
    bool bCached = false;
    if (bFromMonitor) {
        if (pCache == nullptr) return VLR_SYNC_FAILURE;
        const VLResult r =
            pCache->IsCached(xEvent, bCached, pHeld != nullptr ? pHeld->pCacheReader : nullptr);
        if (VLFailed(r)) return r;
        if (pHeld != nullptr && !bCached)
            bCached = pHeld->xKeys.count(vl::qv::event::EventCache::GetEventKey(xEvent)) != 0;
    }
    if (xEvent->GetEventType() == 0) return VLR_INVALID_DATA;
    const std::int64_t nID = xEvent->GetTransactionID();
    if (nID > 0 && m_xQueuedEvents.count(nID) != 0) return VLR_NO_OPERATION;
    // A monitor event that already has its row is the same event queued
    // again after a failure of a later step: its cache entry may be its own.
    const bool bHasRow = nID > 0;
    if (bFromMonitor && bCached && !bHasRow) {
        m_xLog.Log(VL_LOG_LEVEL_INFORMATIONAL,
                   u"EP: Event is already in cache. Ignoring Event from EM '%ls' for object '%ls'.",
                   xEvent->GetEventSource(), xEvent->GetObjectFDN());
        return VLR_NO_OPERATION;
    }
    if ((bFromMonitor || bCheckRedundancy) && IsRedundantEvent(xEvent) == VLR_NO_OPERATION)
        return VLR_NO_OPERATION;

    {
        vl::qv::DSObjectData xObject;
        if (VLSucceeded(xObject.LoadFromDatabaseByGUIDEx(xEvent->GetObjectGUID())))
            xEvent->SetObjectInfo(xObject);
    }

    // The transaction of the object it waits for is known before its row is
    // written, so that both land together: the load after a crash takes
    // stored rows as they are.
    VLResult nResult = VLR_SUCCESS;
    if (bResolveDependency && xEvent->GetDependentTransactionID() < 0) {
        std::int64_t nDependent = -1;
        nResult = FindDependency(xEvent, nDependent);
        if (VLSucceeded(nResult) && nDependent > 0) nResult = xEvent->SetDependentTransactionID(nDependent);
        if (VLFailed(nResult)) return nResult;
    }
    if (!bHasRow) {
        SQLQuery xQuery(m_xLog);
        nResult = xEvent->Insert(xQuery);
        if (VLFailed(nResult)) return nResult;
        EventFaultPoint("after-main-insert");
        nResult = xEvent->Save();
    }
    if (VLSucceeded(nResult) && bFromMonitor && !bCached) {
        const std::uint64_t nSequence = pRequest != nullptr ? pRequest->GetSequence() : 0;
        if (pHeld != nullptr) {
            // Written by the scope's end, which holds the event.
            pHeld->xKeys.insert(vl::qv::event::EventCache::GetEventKey(xEvent));
            pHeld->xCacheEntries.push_back({xEvent, nSequence});
        } else {
            // The cache keeps the event's own (main database) id on every path.
            nResult = pCache->AddToCache(xEvent, nSequence);
            if (VLSucceeded(nResult)) EventFaultPoint("after-cache-commit");
        }
    }
    if (VLFailed(nResult)) return nResult;

    ForgetFinishedDependency(xEvent);
    nResult = AddToObjectTransactionMap(xEvent);
    if (VLFailed(nResult)) return nResult;
    {
        vl::ds::VLDSContext xContext;
        QVGlobalState* pGlobals = GetGlobalState();
        if (pGlobals != nullptr && pGlobals->GetProxyDSContext(xContext)) xEvent->SetDSContext(xContext);
    }
    m_xQueuedEvents[xEvent->GetTransactionID()] = xEvent;
    if (pHeld != nullptr) {
        pHeld->xEvents.push_back(xEvent);
    } else {
        m_xWorkList.insert(FindWorkListPosition(m_xWorkList.begin(), m_xWorkList.end(), xEvent), xEvent);
        MarkReady(xEvent);
    }
    return VLR_SUCCESS;
}

void EventProcessor::ForgetFinishedDependency(const VLEventRef& xEvent) {
    // A transaction it waits for that finished while this event waited for
    // another attempt (or for its commit) has left the map and freed no one:
    // nothing to wait for.
    const std::int64_t nDependent = xEvent->GetDependentTransactionID();
    if (nDependent <= 0) return;
    const ObjectTransactionList xList = m_xObjectTransactions.Get(xEvent->GetObjectGUID());
    if (std::none_of(xList.begin(), xList.end(),
                     [&](const ObjectTransactionEntry& x) { return x.nTransactionID == nDependent; }))
        xEvent->SetDependentTransactionID(-1);
}

void EventProcessor::ReleaseHeldEvents(const std::vector<VLEventRef>& xHeld) {
    if (xHeld.empty()) return;
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        for (const VLEventRef& xEvent : xHeld) {
            ForgetFinishedDependency(xEvent);
            m_xWorkList.insert(FindWorkListPosition(m_xWorkList.begin(), m_xWorkList.end(), xEvent), xEvent);
            MarkReady(xEvent);
        }
    }
    WakeSleepers();
}

void EventProcessor::DropHeldEvents(const std::vector<VLEventRef>& xHeld) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    for (auto it = xHeld.rbegin(); it != xHeld.rend(); ++it) {
        const std::int64_t nID = (*it)->GetTransactionID();
        m_xObjectTransactions.Remove((*it)->GetObjectGUID(), nID);
        m_xQueuedEvents.erase(nID);
    }
}

VLResult EventProcessor::IsRedundantEvent(const VLEventRef& xEvent) {
    const std::int32_t nType = xEvent->GetEventType();
    const EventTypeSet xTypes = GetRedundancyTypes(nType);
    if (xTypes.empty()) return VLR_SUCCESS;
    const std::int64_t nPolicy = xEvent->GetPolicyID();
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SUCCESS;
    // Only an equal event that has not started covers the new one: one that
    // a worker runs may have read the object before the change this one
    // reports.
    std::int64_t nLatest = -1;
    for (const ObjectTransactionEntry& x : m_xObjectTransactions.Get(xEvent->GetObjectGUID())) {
        if (x.nTransactionID == xEvent->GetTransactionID() ||
            std::find(xTypes.begin(), xTypes.end(), x.nEventType) == xTypes.end())
            continue;
        if (nPolicy > 0 && x.nPolicyID != nPolicy) continue;
        if (m_xActiveEvents.count(x.nTransactionID) != 0) continue;
        nLatest = std::max(nLatest, x.nTransactionID);
    }
    if (nLatest < 0) return VLR_SUCCESS;
    if (nType == vl::qv::event::qv_event_create_user) return VLR_NO_OPERATION;
    const VLEventRef xLatest = GetEvent(nLatest);
    if (!xLatest) return VLR_SUCCESS;
    return IsRedundantSetPolicy(xLatest->GetEventType(), xLatest->GetPolicyID(), nPolicy) ? VLR_NO_OPERATION
                                                                                          : VLR_SUCCESS;
}

VLResult EventProcessor::FindDependency(const VLEventRef& xEvent, std::int64_t& nDependentID) {
    const VLStringWCHAR sGUID = xEvent->GetObjectGUID();
    if (sGUID == kNullGUID) return VLR_SUCCESS;
    const EventTypeSet xTypes = GetDependencyTypes(xEvent->GetEventType());
    if (xTypes.empty()) return VLR_SUCCESS;
    bool bFound = false;
    std::int64_t nLatest = -1;
    // An event without its row yet comes after every stored one.
    const std::int64_t nID = xEvent->GetTransactionID();
    FindLatestObjectTransaction(sGUID, xTypes, nID > 0 ? nID : std::numeric_limits<std::int64_t>::max(), 0,
                                false, bFound, nLatest);
    if (bFound) nDependentID = nLatest;
    return VLR_SUCCESS;
}

VLResult EventProcessor::FindLatestObjectTransaction(const VLStringWCHAR& sObjectGUID,
                                                     const std::vector<std::int32_t>& xTypes,
                                                     std::int64_t nTransactionID, std::int64_t nPolicyFilter,
                                                     bool bAnyOrder, bool& bFound, std::int64_t& nLatestID) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    m_xObjectTransactions.FindLatest(sObjectGUID, xTypes, nTransactionID, nPolicyFilter, bAnyOrder, bFound,
                                     nLatestID);
    return VLR_SUCCESS;
}

VLResult EventProcessor::AddToObjectTransactionMap(const VLEventRef& xEvent) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return m_xObjectTransactions.Add(xEvent->GetObjectGUID(), EntryOf(*xEvent));
}

VLResult EventProcessor::UpdateObjectTransactionPolicy(const VLStringWCHAR& sObjectGUID,
                                                       std::int64_t nTransactionID, std::int64_t nPolicyID) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    m_xObjectTransactions.UpdatePolicy(sObjectGUID, nTransactionID, nPolicyID);
    return VLR_NO_OPERATION;
}

VLResult EventProcessor::RemoveFromObjectTransactionMap(const VLEventRef& xEvent) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    const std::int64_t nID = xEvent->GetTransactionID();
    const bool bRemoved = m_xObjectTransactions.Remove(xEvent->GetObjectGUID(), nID);
    // The events that waited for it may run now: idle workers look at once,
    // not at their next idle tick.
    bool bFreed = false;
    for (const VLEventRef& xWaiting : m_xWorkList) {
        if (xWaiting->GetDependentTransactionID() != nID) continue;
        xWaiting->SetDependentTransactionID(-1);
        MarkReady(xWaiting);
        bFreed = true;
    }
    if (bFreed) WakeSleepers();
    return bRemoved ? VLR_SUCCESS : VLR_NO_OPERATION;
}

VLResult EventProcessor::RemoveFromWorkList(std::int64_t nTransactionID) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    const auto it = m_xQueuedEvents.find(nTransactionID);
    if (it == m_xQueuedEvents.end()) return vl::qv::event::VLR_PENDING_EVENT_NOT_FOUND;
    const VLEventRef xEvent = it->second;
    const auto itPos = FindWorkListPosition(m_xWorkList.begin(), m_xWorkList.end(), xEvent);
    if (itPos != m_xWorkList.end() && itPos->Get() == xEvent.Get()) m_xWorkList.erase(itPos);
    m_xQueuedEvents.erase(it);
    m_xActiveEvents.erase(nTransactionID);
    return VLR_SUCCESS;
}

void EventProcessor::RemoveFinishedEvents(const std::vector<VLEventRef>& xFinished) {
    if (xFinished.empty()) return;
    struct Outcome {
        bool bSucceeded;
        VLResult nLastError;
    };
    std::map<std::int64_t, Outcome> xOutcomes;
    std::set<const VLEvent*> xLeaving;
    for (const VLEventRef& x : xFinished) {
        xOutcomes[x->GetTransactionID()] = {!x->IsAborted(), x->GetLastError()};
        xLeaving.insert(x.Get());
    }
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    // One walk of the work list for the whole set: a burst's bookkeeping
    // stays linear in its size.
    bool bFreed = false;
    for (const VLEventRef& xWaiting : m_xWorkList) {
        if (xLeaving.count(xWaiting.Get()) != 0) continue;
        const auto it = xOutcomes.find(xWaiting->GetDependentTransactionID());
        if (it == xOutcomes.end()) continue;
        xWaiting->SetDependentStatus(it->second.bSucceeded, it->second.nLastError);
        xWaiting->SetDependentTransactionID(-1);
        MarkReady(xWaiting);
        bFreed = true;
    }
    for (const VLEventRef& x : xFinished) {
        const std::int64_t nID = x->GetTransactionID();
        m_xObjectTransactions.Remove(x->GetObjectGUID(), nID);
        m_xQueuedEvents.erase(nID);
        m_xActiveEvents.erase(nID);
    }
    std::erase_if(m_xWorkList, [&xLeaving](const VLEventRef& x) { return xLeaving.count(x.Get()) != 0; });
    // The events that waited may run now: idle workers look at once, not at
    // their next idle tick.
    if (bFreed) WakeSleepers();
}

EventWorkList::iterator EventProcessor::FindWorkListPosition(EventWorkList::iterator itFirst,
                                                             EventWorkList::iterator itLast,
                                                             const VLEventRef& xEvent) {
    const std::int64_t nID = xEvent->GetTransactionID();
    return std::lower_bound(itFirst, itLast, nID,
                            [](const VLEventRef& x, std::int64_t n) { return x->GetTransactionID() < n; });
}

VLResult EventProcessor::LoadObjectTransactionMap() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    SQLQuery xQuery(m_xLog);
    SQLRowList xRows;
    const VLResult nResult = xQuery.Execute(
        xRows,
        u"SELECT transactions.object_guid AS object_guid, transactions.event_type as event_type, "
        u"transactions.id AS transaction_id,  transactions.policy_id AS policy_id, "
        u"COALESCE(policies.pathtype, 0) AS path_type FROM transactions LEFT JOIN policies ON "
        u"transactions.policy_id = policies.id ORDER BY object_guid, transaction_id",
        {});
    if (VLFailed(nResult)) return nResult;
    if (!m_bObjectMapLoaded.load()) {
        const VLResult nRestore = RestoreCachedRecords(m_xLog);
        if (VLFailed(nRestore)) return nRestore;
    }
    m_xObjectTransactions.Clear();
    for (const vl::sql::SQLRow& xRow : xRows) {
        const auto itGUID = xRow.find(u"object_guid");
        const std::int64_t nPolicy = Int64Column(xRow, u"policy_id");
        m_xObjectTransactions.Append(itGUID != xRow.end() ? itGUID->second : VLStringWCHAR(),
                                     {Int64Column(xRow, u"transaction_id"), nPolicy > 0 ? nPolicy : 0,
                                      static_cast<std::int32_t>(Int64Column(xRow, u"event_type"))});
    }
    m_bObjectMapLoaded = true;
    WakeSleepers();
    return nResult;
}

VLResult EventProcessor::LoadWorkList() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    if (m_nState.load() >= 1) return VLR_SUCCESS;
    if (!m_bObjectMapLoaded.load() && VLFailed(RestoreCachedRecords(m_xLog))) return VLR_BUSY_NOW;
    const VLResult nResult = ReloadTransactions();
    if (VLFailed(nResult)) return VLR_BUSY_NOW;
    m_nState = qv_processing_stopped;
    m_bObjectMapLoaded = true;
    WakeSleepers();
    return VLR_SUCCESS;
}

VLResult EventProcessor::ReloadTransactions() {
    SQLQuery xQuery(m_xLog);
    SQLRowList xRows;
    VLResult nResult = xQuery.Execute(xRows, u"SELECT * FROM transactions ORDER BY id", {});
    if (VLFailed(nResult)) return nResult;
    // At the first load no worker runs yet: every log file belongs to one of
    // these rows.
    if (m_nState.load() == qv_processing_not_loaded) {
        std::set<std::int64_t> xRowIDs;
        for (const vl::sql::SQLRow& xRow : xRows) xRowIDs.insert(Int64Column(xRow, u"id"));
        RemoveOrphanLogFiles(xRowIDs);
    }
    for (const vl::sql::SQLRow& xRow : xRows) {
        const VLEventRef xEvent = VLEvent::CreateFromRow(xRow);
        if (xEvent) nResult = QueueEvent(xEvent, false, false, false, nullptr);
    }
    return nResult;
}

}  // namespace vl::qv::engine
