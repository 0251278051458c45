// The IncomingEventParser thread: takes stored requests from the incoming
// queue in order, queues the events of their records and deletes a request's
// pending_events row only once it has been fully handled, so that a crash in
// between brings the request back (its queued events are then dropped by
// their hash). A failure other than an unreadable request keeps the request
// and the event being queued, and tries again after a growing pause; after
// a bounded number of failures the request is set aside (its row stays, for
// the next start) so that one request cannot hold up every later one.
#include <algorithm>
#include <chrono>

#include "common/core/vl_time.h"
#include "engine/core/sql/sql_connection.h"
#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_parser.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::engine {

using vl::qv::event::VLEventRef;

namespace {

constexpr std::uint32_t kIdleMilliseconds = 3000;
constexpr std::uint32_t kFirstPauseMilliseconds = 1000;
constexpr std::uint32_t kLongestPauseMilliseconds = 60000;
constexpr std::int64_t kFailureLogSeconds = 60;

// The pause after failed attempts: 1 s, doubling up to a minute; a failure is
// logged at most once a minute.
class ParserBackoff {
public:
    void Succeeded() {
        m_nPause = 0;
        m_nFailures = 0;
    }
    std::uint32_t Failures() const { return m_nFailures; }
    std::uint32_t Failed(VLLogHandle& xLog, const char16_t* pszWhat, std::int64_t nPendingID,
                         VLResult nResult) {
        ++m_nFailures;
        m_nPause =
            m_nPause == 0 ? kFirstPauseMilliseconds : std::min(m_nPause * 2, kLongestPauseMilliseconds);
        const std::int64_t nNow = vl::GetTime();
        if (nNow - m_nLastLog >= kFailureLogSeconds) {
            m_nLastLog = nNow;
            xLog.Log(VL_LOG_LEVEL_WARNING, u"EP: %ls of stored request %lld failed, trying again: %d.",
                     pszWhat, nPendingID, nResult);
        }
        return m_nPause;
    }

private:
    std::uint32_t m_nPause = 0;
    std::uint32_t m_nFailures = 0;
    std::int64_t m_nLastLog = 0;
};

}  // namespace

VLResult EventProcessor::ParseEvent(const QVEventRequest& xRequest, std::vector<VLEventRef>& xEvents) {
    if (xRequest.GetVersion() == kEventRequestVersionBatch) return ParseEventRecordList(xRequest, xEvents);
    return ParseRequestRecords(xRequest.GetVersion(), xRequest.GetEREs(), xRequest.GetName(),
                               xRequest.GetTriggerTime(), xRequest.GetSequence(), xEvents,
                               xRequest.GetDuplicateKeyOwner());
}

VLResult EventProcessor::ParseEventRecordList(const QVEventRequest& xRequest,
                                              std::vector<VLEventRef>& xEvents) {
    xEvents.clear();
    return vl::qv::engine::ParseEventRecordList(xRequest.GetEREs(), xRequest.GetName(),
                                                xRequest.GetTriggerTime(), xEvents,
                                                xRequest.GetDuplicateKeyOwner());
}

VLResult EventProcessor::IncomingEventParserThread(VLThread* pThread, void* pData) {
    auto* pSelf = static_cast<EventProcessor*>(pData);
    VLLogHandle& xLog = pSelf->m_xLog;
    const auto fnStopped = [pThread] {
        return pThread->IsStopRequested() || pThread->IsInterruptRequested();
    };

    PendingEventEntry xCurrent;
    bool bHasRequest = false;
    bool bDeletePending = false;
    std::vector<VLEventRef> xEvents;  // parsed, not yet queued, front first
    VLEventRef xHeld;                 // being queued
    ParserBackoff xBackoff;
    VLResult nLast = VLR_SUCCESS;

    while (!fnStopped()) {
        // The dependencies of a parsed event on stored transactions are only
        // known once the per-object map is complete: the backlog waits.
        if (!pSelf->m_bObjectMapLoaded.load()) {
            pSelf->SleepUnlessStopped(*pThread, kIdleMilliseconds);
            continue;
        }
        bool bQueueHadEntries = bHasRequest;
        if (!bHasRequest) {
            CCritSecLock xIncoming(pSelf->m_xIncomingLock);
            bQueueHadEntries = !pSelf->m_xIncoming.empty();
            if (bQueueHadEntries) {
                xCurrent = std::move(pSelf->m_xIncoming.front());
                pSelf->m_xIncoming.pop_front();
                bHasRequest = true;
                xLog.Log(VL_LOG_LEVEL_DEBUG, u"EP: Preparing to parse event data: %ls.",
                         xCurrent.xRequest.GetEREs());
            }
        }
        std::uint32_t nPause = 0;
        if (bHasRequest && !bDeletePending) {
            if (xEvents.empty() && !xHeld) {
                nLast = pSelf->ParseEvent(xCurrent.xRequest, xEvents);
                if (IsUnreadableRecord(nLast)) {
                    xLog.Log(VL_LOG_LEVEL_INFORMATIONAL,
                             u"EP: ParseEvent() discarding event due to parse failure.");
                    xEvents.clear();
                    bDeletePending = true;
                } else if (VLFailed(nLast)) {
                    // Events parsed before the failure are dropped; the next
                    // parse makes them again.
                    xEvents.clear();
                    nPause = xBackoff.Failed(xLog, u"Parsing", xCurrent.nPendingID, nLast);
                }
            }
            while (nPause == 0 && !bDeletePending && (xHeld || !xEvents.empty())) {
                if (fnStopped()) return VLR_TASK_INTERRUPTED;
                if (!xHeld) {
                    xHeld = xEvents.front();
                    xEvents.erase(xEvents.begin());
                }
                nLast = pSelf->QueueEvent(xHeld, true, true, true, &xCurrent.xRequest);
                xLog.Log(VL_LOG_LEVEL_DEBUG,
                         u"EP: ParseEvent() Got valid event pointer, attempted to add to queue, "
                         u"result: %d.",
                         nLast);
                if (nLast == vl::sql::SQL_CONSTRAINT) {
                    xLog.Log(VL_LOG_LEVEL_INFORMATIONAL,
                             u"EP: ParseEvent() discarding pending event due to constraint violation.");
                } else if (VLFailed(nLast)) {
                    nPause = xBackoff.Failed(xLog, u"Queuing an event", xCurrent.nPendingID, nLast);
                    break;
                }
                xHeld.Reset();
                if (!xEvents.empty()) EventFaultPoint("between-events");
            }
            if (nPause == 0 && !xHeld && xEvents.empty()) bDeletePending = true;
        }
        if (bDeletePending) {
            EventFaultPoint("before-pending-delete");
            vl::sql::SQLQuery xQuery(xLog);
            xQuery.SetDatabaseFileSpec(GetECacheDatabaseFileSpec());
            nLast = xQuery.ExecuteNonQuery(u"DELETE FROM pending_events WHERE id=?",
                                           {vl::qv::Int64Param(xCurrent.nPendingID)});
            if (VLSucceeded(nLast)) {
                bDeletePending = false;
                bHasRequest = false;
                xBackoff.Succeeded();
            } else {
                nPause = xBackoff.Failed(xLog, u"Deleting", xCurrent.nPendingID, nLast);
            }
        }
        if (nPause != 0 && xBackoff.Failures() >= pSelf->m_nRequestAttempts) {
            xLog.LogError(u"EP: Stored request %lld of Event Monitor '%ls' failed %u times, the last with "
                          u"result %d; it is set aside (kept in pending_events until the next start) and "
                          u"the requests behind it go on.",
                          xCurrent.nPendingID, xCurrent.xRequest.GetName(), xBackoff.Failures(), nLast);
            xEvents.clear();
            xHeld.Reset();
            bDeletePending = false;
            bHasRequest = false;
            xBackoff.Succeeded();
            continue;
        }
        if (nPause != 0) {
            // New requests wake the sleep; the pause still runs its length.
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nPause);
            for (auto tNow = std::chrono::steady_clock::now(); tNow < tEnd;
                 tNow = std::chrono::steady_clock::now()) {
                const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count();
                if (!pSelf->SleepUnlessStopped(*pThread, static_cast<std::uint32_t>(nLeft) + 1)) break;
            }
        } else if (!bQueueHadEntries) {
            pSelf->SleepUnlessStopped(*pThread, kIdleMilliseconds);
        }
    }
    return nLast;
}

}  // namespace vl::qv::engine
