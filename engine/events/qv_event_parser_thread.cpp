// The IncomingEventParser thread: takes stored requests from the incoming
// queue in order (one per sending monitor at a time, the monitors in turn, a
// slice of events each), queues the events of their records and deletes a
// request's pending_events row only once it has been fully handled, so that
// a crash in between brings the request back (its queued events are then
// dropped by their hash). A failure other than an unreadable request keeps the request
// and the event being queued, and tries again after a growing pause, which is
// that request's alone: the other monitors' requests are served meanwhile.
// After a bounded number of failures the request is set aside so that its
// monitor's later requests go on; its row stays, and it is tried again on a
// timer of its own (SetAsideSchedule), one try at a time.
#include <algorithm>
#include <chrono>
#include <list>
#include <optional>

#include "common/core/vl_time.h"
#include "engine/core/sql/sql_connection.h"
#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_worklist.h"
#include "engine/events/qv_event_parser.h"
#include "engine/events/qv_event_processor.h"
#include "engine/events/qv_event_set_aside.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::engine {

using vl::qv::event::VLEventRef;

namespace {

constexpr std::uint32_t kFirstPauseMilliseconds = 1000;
constexpr std::uint32_t kLongestPauseMilliseconds = 60000;
constexpr std::int64_t kFailureLogSeconds = 60;

std::int64_t SteadyMilliseconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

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

// A stored request being applied: its events parsed once, queued in slices.
struct ParserRequest {
    PendingEventEntry xEntry;
    VLStringWCHAR sSender;  // whose records (the duplicate key's owner)
    std::vector<VLEventRef> xEvents;
    std::size_t nNext = 0;  // the first event not yet queued
    bool bParsed = false;
    bool bDeletePending = false;
    bool bAnnounced = false;        // its data logged once read
    std::uint32_t nTurnEvents = 0;  // events queued in its current turn
    // A request of its monitor taken into its scope was in a scope that
    // failed: the next one waits for a scope of its own.
    bool bTakesNoNext = false;
    ParserBackoff xBackoff;
    // Not tried again before (after a failure).
    std::chrono::steady_clock::time_point tRetryAt{};
    SetAsideSchedule xAside;
    bool bSetAside() const { return xAside.IsSetAside(); }
};

// A failure: the pause before the next attempt. Once the attempts are spent
// the request is set aside, with one Error; a set-aside request's failed try
// waits for its timer, with one line below Warning.
std::uint32_t EventProcessor::AfterRequestFailed(ParserRequest& x, std::uint32_t nPause, VLResult nLast,
                                                 const char16_t* pszWhat) {
    const auto tNow = std::chrono::steady_clock::now();
    const std::int64_t nNow = SteadyMilliseconds(tNow);
    if (x.bSetAside()) {
        x.xAside.TryFailed(nNow);
        ListSetAside(x);
        m_xLog.Log(
            VL_LOG_LEVEL_INFORMATIONAL,
            u"EP: %ls of stored request %lld of Event Monitor '%ls', set aside, failed again with result "
            u"%d (try %u); it is tried again in %lld minutes.",
            pszWhat, x.xEntry.nPendingID, x.xEntry.xRequest.GetName(), nLast, x.xAside.Tries(),
            static_cast<long long>((x.xAside.NextTry() - nNow + 59999) / 60000));
    } else if (x.xBackoff.Failures() >= m_nRequestAttempts) {
        x.xAside = SetAsideSchedule(m_nSetAsideRetryMilliseconds, m_nSetAsideLongestMilliseconds,
                                    m_nSetAsideEarlyDelayMilliseconds);
        x.xAside.SetAside(nNow);
        const std::uint32_t nMinutes = (m_nSetAsideRetryMilliseconds + 59999) / 60000;
        m_xLog.LogError(
            u"EP: Stored request %lld of Event Monitor '%ls' failed %u times, the last with "
            u"result %d; it is set aside (tried again in %u minutes, or when a request of its "
            u"monitor succeeds) and the requests behind it go on.",
            x.xEntry.nPendingID, x.xEntry.xRequest.GetName(), x.xBackoff.Failures(), nLast, nMinutes);
        EventFaultPoint("request-set-aside");
        x.xBackoff = ParserBackoff();
        ListSetAside(x);
    } else {
        x.tRetryAt = tNow + std::chrono::milliseconds(nPause);
        return nPause;
    }
    x.tRetryAt = tNow + std::chrono::milliseconds(std::max<std::int64_t>(x.xAside.NextTry() - nNow, 0));
    return 1;
}

// On the list of Server Status: since when, and the next try (UTC).
void EventProcessor::ListSetAside(const ParserRequest& x) {
    const std::int64_t nNowUTC = vl::GetTime();
    const std::int64_t nNext =
        nNowUTC + (x.xAside.NextTry() - SteadyMilliseconds(std::chrono::steady_clock::now()) + 999) / 1000;
    CCritSecLock xIncoming(m_xIncomingLock);
    for (SetAsideRequest& r : m_xSetAside) {
        if (r.nPendingID != x.xEntry.nPendingID) continue;
        r.nNextTry = nNext;
        return;
    }
    m_xSetAside.push_back({x.xEntry.nPendingID, x.xEntry.xRequest.GetName(), nNowUTC, nNext});
}

// A handled request leaves the list, and its monitor's set-aside requests may
// be tried once early: whatever held them may then be gone.
void EventProcessor::AfterRequestHandled(std::list<ParserRequest>& xInWork, const ParserRequest& x) {
    if (x.bSetAside()) {
        CCritSecLock xIncoming(m_xIncomingLock);
        std::erase_if(m_xSetAside,
                      [&](const SetAsideRequest& r) { return r.nPendingID == x.xEntry.nPendingID; });
    }
    const auto tNow = std::chrono::steady_clock::now();
    const std::int64_t nNow = SteadyMilliseconds(tNow);
    for (ParserRequest& r : xInWork) {
        if (&r == &x || !r.bSetAside() || r.sSender != x.sSender) continue;
        const std::int64_t nBefore = r.xAside.NextTry();
        r.xAside.MonitorHandled(nNow);
        if (r.xAside.NextTry() == nBefore) continue;
        r.tRetryAt = tNow + std::chrono::milliseconds(r.xAside.NextTry() - nNow);
        ListSetAside(r);
    }
}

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

    // One request in work per sending monitor, taken in turn a slice at a
    // time; a monitor's later requests wait in the incoming queue, so that
    // its records keep their order.
    std::list<ParserRequest> xInWork;
    VLResult nLast = VLR_SUCCESS;
    const auto fnTakeIncoming = [pSelf, &xInWork] {
        CCritSecLock xIncoming(pSelf->m_xIncomingLock);
        for (auto it = pSelf->m_xIncoming.begin(); it != pSelf->m_xIncoming.end();) {
            // A request set aside no longer holds its monitor's turn.
            if (std::any_of(xInWork.begin(), xInWork.end(), [&](const ParserRequest& x) {
                    return !x.bSetAside() && x.sSender == it->sSender;
                })) {
                ++it;
                continue;
            }
            ParserRequest& x = xInWork.emplace_back();
            x.xEntry = std::move(*it);
            x.sSender = x.xEntry.sSender;
            it = pSelf->m_xIncoming.erase(it);
        }
    };
    // The sender's next request, taken into work right after it (a request
    // done in a scope lets the next one of its monitor into the same scope).
    using InWork = std::list<ParserRequest>::iterator;
    const auto fnTakeNextOf = [pSelf, &xInWork](InWork itAfter, std::vector<InWork>& xTaken) {
        if (itAfter->bTakesNoNext) return;
        CCritSecLock xIncoming(pSelf->m_xIncomingLock);
        const auto it =
            std::find_if(pSelf->m_xIncoming.begin(), pSelf->m_xIncoming.end(),
                         [&](const PendingEventEntry& x) { return x.sSender == itAfter->sSender; });
        if (it == pSelf->m_xIncoming.end()) return;
        const InWork itTaken = xInWork.emplace(std::next(itAfter));
        itTaken->xEntry = std::move(*it);
        itTaken->sSender = itTaken->xEntry.sSender;
        pSelf->m_xIncoming.erase(it);
        xTaken.push_back(itTaken);
    };

    while (!fnStopped()) {
        // Taken before looking for work: a request committed after the look
        // ends the sleep that follows it.
        const std::uint64_t nWakeups = pSelf->GetWakeupCount();
        // The dependencies of a parsed event on stored transactions are only
        // known once the per-object map is complete: the backlog waits.
        if (!pSelf->m_bObjectMapLoaded.load()) {
            pSelf->SleepUnlessStopped(*pThread, pSelf->m_nIdleMilliseconds, nWakeups);
            continue;
        }
        fnTakeIncoming();
        // The next request in turn whose pause after a failure is over.
        const auto tNow = std::chrono::steady_clock::now();
        const auto itWork = std::find_if(xInWork.begin(), xInWork.end(),
                                         [&](const ParserRequest& r) { return r.tRetryAt <= tNow; });
        if (itWork == xInWork.end()) {
            EventFaultPoint("parser-idle");
            std::uint32_t nSleep = pSelf->m_nIdleMilliseconds;
            for (const ParserRequest& r : xInWork) {
                const auto nLeft =
                    std::chrono::duration_cast<std::chrono::milliseconds>(r.tRetryAt - tNow).count();
                nSleep = std::min(nSleep, static_cast<std::uint32_t>(nLeft) + 1);
            }
            pSelf->SleepUnlessStopped(*pThread, nSleep, nWakeups);
            continue;
        }
        // The requests in turn share one write scope while it lasts (a slice
        // of events at most, m_nScopeMilliseconds at most): their rows, cache entries
        // and the deletions of the pending rows of those done are committed
        // together (the main database first, as event by event), so a burst
        // of small requests pays a few commits per scope instead of some per
        // request. The events reach the work list only after the commit; a
        // failure rolls the whole scope back, and its requests start again.
        struct Attempt {
            VLEventRef xEvent;
            std::int64_t nTransactionID;  // before the attempt (> 0: its row was durable)
            std::int64_t nDependentID;
        };
        struct Member {
            InWork it;
            std::size_t nFirst;  // its first event queued in the scope
            std::vector<Attempt> xAttempts;
        };
        std::vector<Member> xMembers;
        std::vector<InWork> xTaken;  // taken from the incoming queue into the scope
        std::vector<VLEventRef> xHeld;
        std::uint32_t nPause = 0;
        ParserRequest* pFailed = nullptr;
        // What failed: the set-aside bookkeeping names it; the backoff's own
        // line is for requests not set aside.
        const char16_t* pszFailed = u"";
        const auto fnFailed = [&](ParserRequest& x, const char16_t* pszWhat) {
            pFailed = &x;
            pszFailed = pszWhat;
            return x.bSetAside() ? 1u : x.xBackoff.Failed(xLog, pszWhat, x.xEntry.nPendingID, nLast);
        };
        // Read and parsed once; false when it failed (its pause is set).
        const auto fnPrepare = [&](ParserRequest& x) {
            if (!x.bDeletePending && !x.bParsed && !x.xEntry.bRead) {
                nLast = ReadPendingRequest(x.xEntry, xLog);
                if (VLFailed(nLast)) {
                    nPause = fnFailed(x, u"Reading");
                    return false;
                }
            }
            if (!x.bAnnounced && x.xEntry.bRead) {
                xLog.Log(VL_LOG_LEVEL_DEBUG, u"EP: Preparing to parse event data: %ls.",
                         x.xEntry.xRequest.GetEREs());
                x.bAnnounced = true;
            }
            if (!x.bDeletePending && !x.bParsed) {
                nLast = pSelf->ParseEvent(x.xEntry.xRequest, x.xEvents);
                x.nNext = 0;
                if (IsUnreadableRecord(nLast)) {
                    xLog.Log(VL_LOG_LEVEL_INFORMATIONAL,
                             u"EP: ParseEvent() discarding event due to parse failure.");
                    x.xEvents.clear();
                    x.bDeletePending = true;
                } else if (VLFailed(nLast)) {
                    // Events parsed before the failure are dropped; the next
                    // parse makes them again.
                    x.xEvents.clear();
                    nPause = fnFailed(x, u"Parsing");
                    return false;
                } else {
                    x.bParsed = true;
                }
            }
            return true;
        };
        bool bPrepared = fnPrepare(*itWork);
        bool bMainCommitted = false;
        bool bScopeFailed = false;
        if (bPrepared) {
            // The processor's lock is taken before the scope's database locks,
            // as every other thread takes them (a worker may write a row while
            // it holds the processor's lock); it is let go before the commit.
            CMTALock xProcessorLock(static_cast<CMultiThreadedAccess*>(pSelf));
            std::optional<vl::sql::SQLWriteScope> xScope(std::in_place);
            const auto tScopeEnd =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(pSelf->m_nScopeMilliseconds);
            const std::uint32_t nSlice = std::max<std::uint32_t>(1, pSelf->m_nSliceEvents);
            std::uint32_t nTurn = 0;
            for (auto it = itWork; it != xInWork.end() && !bScopeFailed;
                 it = std::find_if(std::next(it), xInWork.end(),
                                   [&](const ParserRequest& r) { return r.tRetryAt <= tNow; })) {
                ParserRequest& x = *it;
                if (!xMembers.empty() &&
                    (nTurn >= nSlice || std::chrono::steady_clock::now() >= tScopeEnd || !fnPrepare(x)))
                    break;
                Member& xMember = xMembers.emplace_back(Member{it, x.nNext, {}});
                for (bool bFirst = true; !x.bDeletePending && x.nNext < x.xEvents.size() && nTurn < nSlice &&
                                         x.nTurnEvents + (x.nNext - xMember.nFirst) < nSlice &&
                                         (bFirst || std::chrono::steady_clock::now() < tScopeEnd);
                     bFirst = false, ++nTurn) {
                    if (fnStopped()) {
                        xScope.reset();
                        pSelf->DropHeldEvents(xHeld);
                        return VLR_TASK_INTERRUPTED;
                    }
                    // The event stays the next one until its scope is committed,
                    // so that a retry queues the same event (with the row it may
                    // have got).
                    const VLEventRef& xEvent = x.xEvents[x.nNext];
                    xMember.xAttempts.push_back(
                        {xEvent, xEvent->GetTransactionID(), xEvent->GetDependentTransactionID()});
                    nLast = pSelf->QueueEvent(xEvent, true, true, true, &x.xEntry.xRequest, &xHeld);
                    xLog.Log(
                        VL_LOG_LEVEL_DEBUG,
                        u"EP: ParseEvent() Got valid event pointer, attempted to add to queue, result: %d.",
                        nLast);
                    if (nLast == vl::sql::SQL_CONSTRAINT) {
                        xLog.Log(VL_LOG_LEVEL_INFORMATIONAL,
                                 u"EP: ParseEvent() discarding pending event due to constraint violation.");
                    } else if (VLFailed(nLast)) {
                        nPause = fnFailed(x, u"Queuing an event");
                        bScopeFailed = true;
                        break;
                    }
                    ++x.nNext;
                    if (x.nNext < x.xEvents.size()) EventFaultPoint("between-events");
                }
                if (bScopeFailed) break;
                if (x.bParsed && x.nNext >= x.xEvents.size()) x.bDeletePending = true;
                if (x.bDeletePending) {
                    EventFaultPoint("before-pending-delete");
                    vl::sql::SQLQuery xQuery(xLog);
                    xQuery.SetDatabaseFileSpec(GetECacheDatabaseFileSpec());
                    nLast = xQuery.ExecuteNonQuery(u"DELETE FROM pending_events WHERE id=?",
                                                   {vl::qv::Int64Param(x.xEntry.nPendingID)});
                    if (VLFailed(nLast)) {
                        nPause = fnFailed(x, u"Deleting");
                        bScopeFailed = true;
                        break;
                    }
                    // Its monitor's next request may follow it in this scope.
                    if (nTurn < nSlice) fnTakeNextOf(it, xTaken);
                } else {
                    break;  // its slice is used up: the next turn goes on with it
                }
            }
            xProcessorLock.Unlock();
            if (!bScopeFailed) {
                nLast = xScope->Commit(VLStringWCHAR());
                bMainCommitted = VLSucceeded(nLast);
                if (bMainCommitted) {
                    EventFaultPoint("after-main-commit");
                    nLast = xScope->Commit();
                }
                if (VLFailed(nLast)) {
                    nPause = fnFailed(*itWork, u"Committing the events");
                    bScopeFailed = true;
                }
            }
            // What follows writes on its own (a freed dependency is saved), not
            // in a scope that is already over.
            xScope.reset();
        }
        if (!bScopeFailed) {
            pSelf->ReleaseHeldEvents(xHeld);
            for (Member& m : xMembers) {
                m.it->xBackoff.Succeeded();
                m.it->nTurnEvents += static_cast<std::uint32_t>(m.it->nNext - m.nFirst);
                for (std::size_t i = m.nFirst; i < m.it->nNext; ++i) m.it->xEvents[i].Reset();
                if (!m.it->bDeletePending) EventFaultPoint("after-scope-commit");
            }
        } else {
            pSelf->DropHeldEvents(xHeld);
            // Rows that were not committed are gone: their events start again
            // without them. A committed main row stays the event's.
            for (auto itMember = xMembers.rbegin(); itMember != xMembers.rend(); ++itMember) {
                ParserRequest& x = *itMember->it;
                for (auto it = itMember->xAttempts.rbegin(); it != itMember->xAttempts.rend(); ++it) {
                    if (it->nTransactionID > 0 || (bMainCommitted && it->xEvent->GetTransactionID() > 0))
                        continue;
                    it->xEvent->SetTransactionID(it->nTransactionID);
                    it->xEvent->SetDependentTransactionID(it->nDependentID);
                }
                x.nNext = itMember->nFirst;
                x.bDeletePending = x.bDeletePending && !x.bParsed;
            }
            // A request taken into the failed scope goes back to the head of
            // the incoming queue, so that its monitor's order holds whatever
            // waits (a failure of its own is met again in a scope of its own,
            // with its own pause); the requests before it take no other into
            // their next scope.
            if (!xTaken.empty()) {
                for (Member& m : xMembers) m.it->bTakesNoNext = true;
                std::erase_if(xMembers, [&](const Member& m) {
                    return std::find(xTaken.begin(), xTaken.end(), m.it) != xTaken.end();
                });
                CCritSecLock xIncoming(pSelf->m_xIncomingLock);
                for (auto it = xTaken.rbegin(); it != xTaken.rend(); ++it) {
                    if (pFailed == &**it) pFailed = nullptr;
                    pSelf->m_xIncoming.push_front(std::move((*it)->xEntry));
                    xInWork.erase(*it);
                }
            }
        }
        // A failed request waits out its pause on its own; the next monitor's
        // turn comes either way.
        if (pFailed != nullptr) pSelf->AfterRequestFailed(*pFailed, nPause, nLast, pszFailed);
        if (xMembers.empty()) xMembers.push_back(Member{itWork, 0, {}});
        const std::uint32_t nSlice = std::max<std::uint32_t>(1, pSelf->m_nSliceEvents);
        for (Member& m : xMembers) {
            if (!bScopeFailed && m.it->bDeletePending) {
                pSelf->AfterRequestHandled(xInWork, *m.it);
                xInWork.erase(m.it);
            } else if (bScopeFailed || pFailed == &*m.it || m.it->nTurnEvents >= nSlice) {
                // Its turn is over: the next monitor's comes.
                m.it->nTurnEvents = 0;
                xInWork.splice(xInWork.end(), xInWork, m.it);
            }
            // Otherwise it keeps its turn (the scope ended before its slice
            // did) and goes on first with the next scope.
        }
    }
    return nLast;
}

}  // namespace vl::qv::engine
