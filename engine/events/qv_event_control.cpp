// Control of the event processor (start, stop, shutdown, abort of one event)
// and the views into it (one event, the paged event list, the active events,
// the count).
#include <iterator>
#include <optional>

#include "common/core/vl_format.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_backfill_processor.h"
#include "engine/events/qv_event_list_clause.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::engine {

using vl::qv::event::VLEvent;
using vl::qv::event::VLEventRef;

VLResult EventProcessor::StartProcessing() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    if (m_nState.load() <= qv_processing_not_loaded) {
        const VLResult nResult = LoadWorkList();
        if (VLFailed(nResult)) return nResult;
    }
    const std::int32_t nState = m_nState.load();
    if (nState == qv_processing_stopped || nState == qv_processing_shut_down) {
        m_nState = qv_processing_running;
        m_bProcessing = true;
        StartWorkers();
        m_sStopReason.clear();
    }
    return VLR_SUCCESS;
}

VLResult EventProcessor::StopProcessing(const VLStringWCHAR& sReason) {
    bool bWasProcessing = false;
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (xLock && m_bProcessing.load()) {
            m_nState = qv_processing_stopped;
            m_bProcessing = false;
            m_sStopReason = sReason;
            bWasProcessing = true;
        }
    }
    if (bWasProcessing) {
        // Idle workers wake up, see the flag and leave; the pool waits for them.
        WakeSleepers();
        m_xWorkerPool.SetMaxThreadCount(0, false);
    }
    return VLR_SUCCESS;
}

bool EventProcessor::IsProcessing() {
    return m_bProcessing.load();
}

VLStringWCHAR EventProcessor::GetStopReason() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? m_sStopReason : VLStringWCHAR();
}

// Takes no processor lock: the parser may need it to finish its pass.
VLResult EventProcessor::Shutdown() {
    if (m_nState.load() == qv_processing_running) StopProcessing(u"Engine Shutdown");
    m_nState = qv_processing_shutting_down;
    if (m_xParserThread.IsValid()) m_xParserThread.RequestInterrupt();
    WakeSleepers();
    while (m_xParserThread.GetState() == VL_THREAD_RUNNING) m_xParserThread.WaitForFinish(500);
    m_nState = qv_processing_shut_down;
    return VLR_SUCCESS;
}

VLResult EventProcessor::AbortEvent(std::int64_t nTransactionID) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    // The aborted row passes its outcome to the rows waiting for it and the
    // waiting events in memory learn it, before the map frees them: both the
    // live dependents and those reloaded after a restart abort.
    const auto it = m_xQueuedEvents.find(nTransactionID);
    if (it != m_xQueuedEvents.end()) {
        const VLEventRef xEvent = it->second;
        xEvent->Abort();
        vl::qv::event::PassOutcomeToDependents(m_xWorkList, *xEvent);
        RemoveFromObjectTransactionMap(xEvent);
        RemoveFromWorkList(nTransactionID);
        // A worker that holds it settles it as aborted when its attempt ends.
        return VLR_SUCCESS;
    }
    VLEventRef xEvent;
    VLResult nResult = VLEvent::LoadFromDatabase(xEvent, nTransactionID);
    if (VLFailed(nResult)) return nResult;
    if (xEvent->HasFollowOnEvent()) {
        VLEventRef xFollowOn;
        xEvent->CreateFollowOnEvent(xFollowOn);
        if (xFollowOn) nResult = QueueEvent(xFollowOn, false, false, false, nullptr);
    }
    xEvent->Abort();
    vl::qv::event::PassOutcomeToDependents(m_xWorkList, *xEvent);
    RemoveFromObjectTransactionMap(xEvent);
    xEvent->DeleteLogFile();
    return nResult;
}

VLEventRef EventProcessor::GetEvent(std::int64_t nTransactionID) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    VLEventRef xEvent;
    if (!xLock) return xEvent;
    const auto it = m_xQueuedEvents.find(nTransactionID);
    if (it != m_xQueuedEvents.end()) return it->second;
    if (VLFailed(VLEvent::LoadFromDatabase(xEvent, nTransactionID))) xEvent.Reset();
    return xEvent;
}

VLResult EventProcessor::OpenEventListQuery(const VLStringWCHAR& sWhere, std::int64_t nLimit,
                                            std::int64_t nOffset, const VLStringWCHAR& sOrderBy,
                                            const vl::sql::SQLParamList& xParams, EventListQuery*& pHandle) {
    pHandle = nullptr;
    // The clauses come from web requests: only column comparisons with bound
    // values and a column order reach the statement.
    std::size_t nPlaceholders = 0;
    VLResult nResult = vl::qv::event::ValidateEventListClauses(sWhere, sOrderBy, &nPlaceholders);
    if (VLFailed(nResult)) return nResult;
    if (nPlaceholders != xParams.size()) return VLR_INVALID_DATA;

    VLStringWCHAR sSQL = u"SELECT *,'' as agent_name FROM transactions ";
    if (!sWhere.empty()) sSQL += u" WHERE " + sWhere;
    sSQL += u" ORDER by " + (sOrderBy.empty() ? VLStringWCHAR(u"id") : sOrderBy);
    vl::sql::SQLParamList xAll = xParams;
    if (nLimit > 0) {
        sSQL += u" LIMIT ? ";
        xAll.push_back(vl::qv::Int64Param(nLimit));
        if (nOffset > 0) {
            sSQL += u" OFFSET ? ";
            xAll.push_back(vl::qv::Int64Param(nOffset));
        }
    }
    vl::sql::SQLTable xRows;
    vl::sql::SQLQuery xQuery(m_xLog);
    nResult = xQuery.Execute(xRows, sSQL, xAll);
    if (VLFailed(nResult)) return nResult;
    // The rows are kept by column position, the names once: a list of
    // thousands of rows is read and freed in a fraction of the time a map
    // per row takes.
    const vl::qv::event::EventRowLayout xLayout(xRows);
    const std::ptrdiff_t nIDColumn = xRows.FindColumn(u"id");
    OpenEventList xList{std::move(xRows), xLayout, nIDColumn};

    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    const std::int64_t nID = m_nNextQueryID++;
    m_xOpenQueries.emplace(nID, std::move(xList));
    pHandle = new EventListQuery{nID, 0};
    return VLR_SUCCESS;
}

VLResult EventProcessor::GetNextEventFromQuery(EventListQuery* pHandle, VLEventRef& xEvent) {
    xEvent.Reset();
    if (pHandle == nullptr) return VLR_INVALID_DATA;
    std::vector<VLStringWCHAR> xCells;
    std::optional<vl::qv::event::EventRowLayout> xLayout;
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (!xLock) return VLR_SYNC_FAILURE;
        const auto it = m_xOpenQueries.find(pHandle->nQueryID);
        if (it == m_xOpenQueries.end()) return VLR_INVALID_DATA;
        OpenEventList& xList = it->second;
        if (pHandle->nPosition >= xList.xRows.RowCount()) return vl::sql::SQL_NO_MORE_ROWS;
        VLStringWCHAR* pRow = xList.xRows.Row(pHandle->nPosition);
        ++pHandle->nPosition;
        // A queued event is shown as it is now, not as the row was read.
        if (xList.nIDColumn >= 0) {
            const auto itQueued =
                m_xQueuedEvents.find(static_cast<std::int64_t>(WStringToUInt64(pRow[xList.nIDColumn])));
            if (itQueued != m_xQueuedEvents.end()) {
                xEvent = itQueued->second;
                return VLR_SUCCESS;
            }
        }
        // Each row is read once: its cells move out.
        xCells.assign(std::make_move_iterator(pRow),
                      std::make_move_iterator(pRow + xList.xRows.xColumns.size()));
        xLayout = xList.xLayout;
    }
    xEvent = VLEvent::CreateFromCells(*xLayout, xCells.data());
    return xEvent ? VLR_SUCCESS : VLR_INVALID_DATA;
}

VLResult EventProcessor::CloseEventListQuery(EventListQuery* pHandle) {
    if (pHandle == nullptr) return VLR_INVALID_DATA;
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        m_xOpenQueries.erase(pHandle->nQueryID);
    }
    delete pHandle;
    return VLR_SUCCESS;
}

VLResult EventProcessor::GetQueuedEvents(std::vector<VLEventRef>& xEvents) {
    xEvents.clear();
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    for (const auto& [nID, xEvent] : m_xActiveEvents) xEvents.push_back(xEvent);
    return VLR_SUCCESS;
}

VLResult EventProcessor::IsEventActive(std::int64_t nTransactionID, bool& bActive) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    bActive = xLock && m_xActiveEvents.count(nTransactionID) != 0;
    return VLR_SUCCESS;
}

VLResult EventProcessor::GetEventCount(std::int32_t& nCount) {
    vl::sql::SQLQuery xQuery(m_xLog);
    vl::sql::SQLRow xRow;
    const VLResult nResult =
        xQuery.ExecuteSingleRow(u"SELECT count(*) AS eventcount FROM transactions", xRow);
    if (VLFailed(nResult)) return VLR_BUSY_NOW;
    nCount = static_cast<std::int32_t>(WStringToInt64(xRow[u"eventcount"]));
    return nResult;
}

bool EventProcessor::DetachLogger() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return m_xLog.Detach();
}

namespace {

BackfillProcessor* GetBackfill() {
    QVGlobalState* pGlobals = GetGlobalState();
    return pGlobals != nullptr ? pGlobals->GetBackfillProcessor() : nullptr;
}

}  // namespace

// The global state owns the backfill processor; the engine core reaches it
// here, beside event processing.
bool EventProcessor::StartBackfill() {
    BackfillProcessor* pBackfill = GetBackfill();
    return pBackfill != nullptr && pBackfill->Start();
}

void EventProcessor::StopBackfill() {
    if (BackfillProcessor* pBackfill = GetBackfill()) pBackfill->Stop();
}

bool EventProcessor::IsBackfillRunning() {
    BackfillProcessor* pBackfill = GetBackfill();
    return pBackfill != nullptr && pBackfill->IsRunning();
}

}  // namespace vl::qv::engine
