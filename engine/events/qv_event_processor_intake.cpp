/*
 * Stores monitors' requests, mirrors the stored rows in the incoming queue, and starts the thread
 * that parses them. AcceptEvent hands the stored form to the pending writer, whose hook
 * AppendCommitted queues the new row's id and sender and wakes the parser; the request itself is
 * read back later by ReadPendingRequest. LoadPendingEvents rebuilds the queue from the table, and
 * the highest queued id keeps the two paths from adding a row twice. The sleep and wake functions
 * share one mutex and two counters, one for the general sleepers and one for the parser.
 */
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::engine {

using vl::sql::SQLQuery;
using vl::sql::SQLRowList;

namespace {

constexpr std::uint32_t kLoadRetryMilliseconds = 1000;

}  // namespace

EventProcessor::EventProcessor()
    : m_xPendingWriter(m_xLog, [this](const std::vector<PendingEventWriter::Stored>& xStored) {
          AppendCommitted(xStored);
      }) {
    m_xIncomingLock.Init();
    // The pool's threads get this struct by address, and it points back at the processor and its
    // work list, so the processor has to stay at one address while workers run.
    m_xWorkerData = {this, &m_xWorkList};
    m_xWorkerPool.SetThreadFunction(&EventProcessor::DoEvent);
    m_xWorkerPool.SetThreadData(&m_xWorkerData);
    m_xWorkerPool.SetName(u"EventWorker");
}

EventProcessor::~EventProcessor() {
    if (m_xParserThread.IsValid()) {
        // The interrupt is requested before the wake-up because a woken sleeper tests that flag;
        // in the reverse order it could look too early and report that it may go on.
        m_xParserThread.RequestInterrupt();
        WakeSleepers();
        m_xParserThread.WaitForFinish();
        m_xParserThread.Reset();
    }
    m_xWorkerPool.RequestStopAll();
    m_xWorkerPool.SetMaxThreadCount(0, false);
}

// ---------------------------------------------------------------------------
// Intake

VLResult EventProcessor::AcceptEvent(const QVEventRequest& xRequest) {
    // A copy keeps its own component; the stored form is the original's.
    QVEventRequest xCopy(xRequest);
    xCopy.SetComponent(xRequest.GetComponent());
    // The empty string makes the other overload serialize the copy itself.
    return AcceptEvent(std::move(xCopy), std::string());
}

VLResult EventProcessor::AcceptEvent(QVEventRequest&& xRequest, std::string sStored) {
    if (!m_bAccepting.load()) {
        m_xLog.Log(VL_LOG_LEVEL_INFORMATIONAL, u"EP: Not accepting events because of override.");
        return 1;
    }
    // Just the shutting-down state refuses here. While processing is stopped or not yet loaded a
    // request is still stored, and its row waits in the table.
    if (m_nState.load() == qv_processing_shutting_down) {
        m_xLog.Log(VL_LOG_LEVEL_INFORMATIONAL, u"EP: Not accepting events because of shut down.");
        return VLR_BUSY_NOW;
    }
    VLResult nResult = VLR_SUCCESS;
    if (sStored.empty()) {
        VLStringWCHAR sXML;
        // SaveToXML validates through the request's hooks, which only write.
        nResult = xRequest.SaveToXML(sXML, 0, XMLLayoutFragment);
        if (VLFailed(nResult)) {
            m_xLog.Log(VL_LOG_LEVEL_DEBUG, u"EP: Failed to serialize event to XML: %d.", nResult);
            return nResult;
        }
        sStored = WStringToUTF8(sXML);
    }
    m_xLog.Log(VL_LOG_LEVEL_DEBUG, u"EP: Accepted event from Event Monitor: %ls.", xRequest.GetName());
    // The stored text and the sender are made on the caller's thread: the
    // writer's thread, which every request passes, only queues the row once
    // it is committed. The parser reads the request back from the row.
    VLStringWCHAR sSender = xRequest.GetDuplicateKeyOwner();
    // The writer gets the address of the local sSender as the row's tag, and AppendCommitted moves
    // the string out through it. The hook therefore has to run before Store returns, and sSender
    // must not be used afterwards.
    nResult = m_xPendingWriter.Store(GetECacheDatabaseFileSpec(), sStored, &sSender);
    if (VLFailed(nResult)) {
        m_xLog.Log(VL_LOG_LEVEL_INFORMATIONAL,
                   u"EP: AcceptEvent() failed to insert event into pending_events: %ls; Result = %d.",
                   UTF8ToWString(sStored), nResult);
    }
    return nResult;
}

void EventProcessor::AppendCommitted(const std::vector<PendingEventWriter::Stored>& xStored) {
    {
        CCritSecLock xIncoming(m_xIncomingLock);
        for (const PendingEventWriter::Stored& xRow : xStored) {
            // Rows are taken in ascending id order. If a reload has read rows 5 to 7, the last id
            // is 7: a commit that then reports 7 and 8 skips 7 and appends 8.
            if (xRow.nID <= m_nLastIncomingID) continue;  // already loaded by a reload
            PendingEventEntry& xEntry = m_xIncoming.emplace_back();
            xEntry.nPendingID = xRow.nID;
            // The tag is the sender string on the stack of the AcceptEvent call that waits for
            // this row. The entry's bRead stays false, so the parser fetches the request by id.
            xEntry.sSender = std::move(*static_cast<VLStringWCHAR*>(xRow.pTag));
            m_nLastIncomingID = xRow.nID;
        }
    }
    // Called after the incoming lock is released, so the woken parser does not run straight into
    // it.
    WakeParser();
}

void EventProcessor::SetAccepting(const VLStringWCHAR& sReason, bool bAccepting) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    // A call that does not change the flag leaves the reason alone: switching off twice with
    // different reasons keeps the first one.
    if (!xLock || m_bAccepting.load() == bAccepting) return;
    m_sNotAcceptingReason = bAccepting ? VLStringWCHAR() : sReason;
    m_bAccepting = bAccepting;
}

bool EventProcessor::IsAccepting() {
    return m_bAccepting.load();
}

VLStringWCHAR EventProcessor::GetNotAcceptingReason() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    // The reason is a plain string, unlike the atomic flag, so it is copied under the processor
    // lock; if the lock cannot be had the result is empty.
    return xLock ? m_sNotAcceptingReason : VLStringWCHAR();
}

std::size_t EventProcessor::GetIncomingCount() {
    CCritSecLock xIncoming(m_xIncomingLock);
    return m_xIncoming.size();
}

std::vector<EventProcessor::SetAsideRequest> EventProcessor::GetSetAsideRequests() {
    CCritSecLock xIncoming(m_xIncomingLock);
    return m_xSetAside;
}

// ---------------------------------------------------------------------------
// Pending events and the parser's start

VLResult EventProcessor::LoadPendingEvents() {
    SQLQuery xQuery(m_xLog);
    xQuery.SetDatabaseFileSpec(GetECacheDatabaseFileSpec());
    SQLRowList xRows;
    // The incoming lock is held across the read, so that a request committed
    // meanwhile is appended after the reload, once.
    CCritSecLock xIncoming(m_xIncomingLock);
    const VLResult nResult =
        xQuery.Execute(xRows, u"SELECT id, eventdata FROM pending_events ORDER BY id", {});
    // Returning before the clear leaves the queue and the set-aside list as they were when the
    // read fails, so Start can simply try again.
    if (VLFailed(nResult)) return nResult;
    // The stored rows replace the queue: requests accepted while no parser
    // ran are among them.
    m_xIncoming.clear();
    // A set-aside request whose row is still stored comes back as an ordinary queue entry, so its
    // old listing must go.
    m_xSetAside.clear();
    for (const vl::sql::SQLRow& xRow : xRows) {
        PendingEventEntry xEntry;
        const auto itID = xRow.find(u"id");
        const auto itData = xRow.find(u"eventdata");
        if (itID == xRow.end() || !IsValidInt64(itID->second)) continue;
        xEntry.nPendingID = WStringToInt64(itID->second);
        const VLResult nLoad =
            itData != xRow.end() ? xEntry.xRequest.LoadFromXML(itData->second) : VLR_INVALID_DATA;
        // An unreadable row is logged but still queued and marked read; its failure then surfaces
        // when it is parsed, and it does not stop the rows behind it from loading.
        if (VLFailed(nLoad)) {
            m_xLog.LogWarning(u"EP: Stored event request %lld cannot be read: %d.", xEntry.nPendingID, nLoad);
        }
        xEntry.sSender = xEntry.xRequest.GetDuplicateKeyOwner();
        xEntry.bRead = true;
        // Raising the mark under the incoming lock is what lets a commit hook waiting for that
        // lock recognize rows this reload has already queued.
        if (xEntry.nPendingID > m_nLastIncomingID) m_nLastIncomingID = xEntry.nPendingID;
        m_xIncoming.push_back(std::move(xEntry));
    }
    return nResult;
}

VLResult EventProcessor::ReadPendingRequest(PendingEventEntry& xEntry, VLLogHandle& xLog, SQLQuery* pReader) {
    if (xEntry.bRead) return VLR_SUCCESS;
    std::optional<SQLQuery> xOwn;
    if (pReader == nullptr) {
        // The optional lives until the function returns, so the pointer to the runner made here
        // stays valid for the query below.
        pReader = &xOwn.emplace(xLog);
        pReader->SetDatabaseFileSpec(GetECacheDatabaseFileSpec());
    }
    SQLRowList xRows;
    const VLResult nResult = pReader->Execute(xRows, u"SELECT eventdata FROM pending_events WHERE id=?",
                                              {vl::qv::Int64Param(xEntry.nPendingID)});
    // bRead stays false here, so a later call fetches the row again.
    if (VLFailed(nResult)) return nResult;
    // This starting value covers both a row that is gone and a row without the column.
    VLResult nLoad = VLR_INVALID_DATA;
    if (!xRows.empty()) {
        const auto itData = xRows.front().find(u"eventdata");
        if (itData != xRows.front().end()) nLoad = xEntry.xRequest.LoadFromXML(itData->second);
    }
    if (VLFailed(nLoad)) {
        xLog.LogWarning(u"EP: Stored event request %lld cannot be read: %d.", xEntry.nPendingID, nLoad);
    }
    xEntry.bRead = true;
    return VLR_SUCCESS;
}

bool EventProcessor::Start() {
    const std::int32_t nThreadState = m_xParserThread.GetState();
    if (m_xParserThread.IsValid() && (nThreadState == VL_THREAD_RUNNING || nThreadState == VL_THREAD_STARTED))
        return true;
    // Goes by the order of the state values: 0, 2 and 3 keep retrying, while 4 and 5 end the loop
    // even though the load failed.
    while (VLFailed(LoadPendingEvents()) && m_nState.load() < qv_processing_shutting_down) {
        std::unique_lock<std::mutex> xGuard(m_xSleepLock);
        // The predicate looks at the state alone, so wake-ups for new work do not cut the pause
        // short, but one sent after shutdown has begun does.
        m_xSleepWake.wait_for(xGuard, std::chrono::milliseconds(kLoadRetryMilliseconds),
                              [&] { return m_nState.load() >= qv_processing_shutting_down; });
    }
    // A parser thread that has ended is waited for before its handle is reset and used for the new
    // thread.
    m_xParserThread.WaitForFinish();
    m_xParserThread.Reset();
    m_xParserThread.SetThreadFunction(&EventProcessor::IncomingEventParserThread);
    m_xParserThread.SetName(u"IncomingEventParser");
    m_xParserThread.SetThreadData(this);
    if (!m_xParserThread.Start()) return false;
    // Returns once the thread runs, so that a Shutdown right after finds it
    // running and waits for it.
    while (m_xParserThread.GetState() == VL_THREAD_STARTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

bool EventProcessor::IsIncomingEventParserStopped() {
    if (!m_xParserThread.IsValid()) return true;
    // A thread that was started and is about to run counts as running, so
    // that a second Start does not meet it.
    const std::int32_t nThreadState = m_xParserThread.GetState();
    return nThreadState != VL_THREAD_RUNNING && nThreadState != VL_THREAD_STARTED;
}

// ---------------------------------------------------------------------------
// Helpers of the processor's threads

vl::qv::event::EventCache* EventProcessor::GetEventCache() {
    QVGlobalState* pGlobals = GetGlobalState();
    return pGlobals != nullptr ? pGlobals->GetEventCache() : nullptr;
}

VLStringWCHAR EventProcessor::GetECacheDatabaseFileSpec() {
    QVGlobalState* pGlobals = GetGlobalState();
    return pGlobals != nullptr ? pGlobals->GetConfig().GetECacheDatabaseFileSpec() : VLStringWCHAR();
}

bool EventProcessor::SleepUnlessStopped(VLThread& xThread, std::uint32_t nMilliseconds) {
    // The count is taken at the call, so a wake-up sent between the caller's look for work and
    // this call goes unnoticed; callers that look first need the overload below.
    return SleepUnlessStopped(xThread, nMilliseconds, GetWakeupCount());
}

bool EventProcessor::SleepUnlessStopped(VLThread& xThread, std::uint32_t nMilliseconds,
                                        std::uint64_t nWakeups) {
    const auto fnStopped = [&] { return xThread.IsStopRequested() || xThread.IsInterruptRequested(); };
    std::unique_lock<std::mutex> xGuard(m_xSleepLock);
    // If the caller took count 7 and a wake-up made it 8 before this point, the predicate holds at
    // once and there is no sleep. A spurious wake-up changes neither the count nor the flags, so
    // the wait goes on.
    m_xSleepWake.wait_for(xGuard, std::chrono::milliseconds(nMilliseconds),
                          [&] { return fnStopped() || m_nWakeups != nWakeups; });
    // True means the time ran out or a wake-up came; the caller cannot tell which and has to look
    // for work again.
    return !fnStopped();
}

std::uint64_t EventProcessor::GetWakeupCount() {
    std::lock_guard<std::mutex> xGuard(m_xSleepLock);
    return m_nWakeups;
}

void EventProcessor::WakeSleepers() {
    {
        // Needed even for a plain stop request, whose flag is not guarded by this lock: without it
        // a notify could fall between a sleeper's test of the predicate and its wait, and be lost.
        std::lock_guard<std::mutex> xGuard(m_xSleepLock);
        ++m_nWakeups;
        ++m_nParserWakeups;
    }
    m_xSleepWake.notify_all();
    m_xParserWake.notify_all();
}

bool EventProcessor::SleepParserUnlessStopped(VLThread& xThread, std::uint32_t nMilliseconds,
                                              std::uint64_t nWakeups) {
    const auto fnStopped = [&] { return xThread.IsStopRequested() || xThread.IsInterruptRequested(); };
    std::unique_lock<std::mutex> xGuard(m_xSleepLock);
    // Waits on the parser's own condition and counter, so WakeWorkers does not disturb it, while
    // WakeSleepers raises both counters and ends this sleep too.
    m_xParserWake.wait_for(xGuard, std::chrono::milliseconds(nMilliseconds),
                           [&] { return fnStopped() || m_nParserWakeups != nWakeups; });
    return !fnStopped();
}

std::uint64_t EventProcessor::GetParserWakeupCount() {
    std::lock_guard<std::mutex> xGuard(m_xSleepLock);
    return m_nParserWakeups;
}

void EventProcessor::WakeWorkers() {
    {
        std::lock_guard<std::mutex> xGuard(m_xSleepLock);
        // The parser's counter is left alone, so a sleeping parser stays asleep.
        ++m_nWakeups;
    }
    m_xSleepWake.notify_all();
}

void EventProcessor::WakeParser() {
    {
        std::lock_guard<std::mutex> xGuard(m_xSleepLock);
        // The counterpart for the parser: m_nWakeups does not change, so idle workers sleep on
        // when a request is committed.
        ++m_nParserWakeups;
    }
    m_xParserWake.notify_all();
}

}  // namespace vl::qv::engine
