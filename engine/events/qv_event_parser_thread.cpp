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
#include "engine/events/qv_event_cache.h"
#include "engine/events/qv_event_parser.h"
#include "engine/events/qv_event_processor.h"
#include "engine/events/qv_event_set_aside.h"
#include "engine/events/qv_event_worklist.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::engine {

using vl::qv::event::VLEventRef;

namespace {

constexpr std::uint32_t kFirstPauseMilliseconds = 1000;
constexpr std::uint32_t kLongestPauseMilliseconds = 60000;
constexpr std::int64_t kFailureLogSeconds = 60;
// The longest the parser waits for the processor's lock while its write scope
// holds the databases.
constexpr std::uint32_t kLockWhileWritingMilliseconds = 20;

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

// ---- The thread's steps

using InWork = std::list<ParserRequest>::iterator;

// One write scope: the requests in turn whose events it queues, their rows,
// cache entries and the deletions of the pending rows of those done committed
// together, so that a burst of small requests pays a few commits per scope
// instead of some per request. The main database's rows are written as the
// events are queued; the event cache's part at the end, in a short
// transaction after the main one's commit (as event by event), so that the
// intake, which stores the monitors' requests in that database, does not wait
// for the scope. The events reach the work list only after the commit; a
// failure rolls the whole scope back, and its requests start again.
struct ParserScope {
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
    EventProcessor::HeldEvents xHeld;
    std::uint32_t nEvents = 0;  // queued in the scope
    // What failed, and the pause before its next attempt: the set-aside
    // bookkeeping names it; the backoff's own line is for requests not set aside.
    ParserRequest* pFailed = nullptr;
    const char16_t* pszFailed = u"";
    std::uint32_t nPause = 0;
    bool bFailed = false;  // the scope is rolled back
    bool bMainCommitted = false;
    bool bStopped = false;
};

// The IncomingEventParser thread: takes a request, applies it (and the requests
// in turn after it) in a write scope, then commits the scope or hands its
// requests back.
class IncomingParser {
public:
    IncomingParser(EventProcessor& xProcessor, VLThread& xThread)
        : m_x(xProcessor), m_xThread(xThread), m_xLog(xProcessor.m_xLog) {}
    VLResult Run();

private:
    bool Stopped() const { return m_xThread.IsStopRequested() || m_xThread.IsInterruptRequested(); }
    std::uint32_t Slice() const { return std::max<std::uint32_t>(1, m_x.m_nSliceEvents); }
    std::uint32_t ScopeEvents() const { return std::max(Slice(), m_x.m_nScopeEvents); }
    InWork NextDue(InWork itFrom, std::chrono::steady_clock::time_point tNow);

    // Take a request.
    void TakeIncoming();
    void TakeNextOf(InWork itAfter, ParserScope& s);
    // Apply it in the scope.
    bool Prepare(ParserRequest& x, ParserScope& s);
    std::uint32_t Failed(ParserScope& s, ParserRequest& x, const char16_t* pszWhat);
    void Apply(ParserScope& s, InWork itWork, std::chrono::steady_clock::time_point tNow);
    VLResult BeginMain(vl::sql::SQLWriteScope& xScope);
    VLResult LockProcessor(vl::sql::SQLWriteScope& xScope);
    bool QueueSlice(ParserScope& s, ParserScope::Member& m, std::chrono::steady_clock::time_point tEnd);
    // Commit or hand back.
    bool WriteCache(ParserScope& s, vl::sql::SQLWriteScope& xScope);
    bool DeletePending(ParserScope& s, ParserRequest& x);
    void Commit(ParserScope& s, vl::sql::SQLWriteScope& xScope, ParserRequest& xFirst);
    void Committed(ParserScope& s);
    void HandBack(ParserScope& s);
    void EndTurns(ParserScope& s, InWork itWork);

    EventProcessor& m_x;
    VLThread& m_xThread;
    VLLogHandle& m_xLog;
    // One request in work per sending monitor, taken in turn a slice at a
    // time; a monitor's later requests wait in the incoming queue, so that
    // its records keep their order.
    std::list<ParserRequest> m_xInWork;
    VLResult m_nLast = VLR_SUCCESS;
    // Opened once: the scopes' connections and the reader of stored requests
    // (made outside any scope, so that a read holds no write lock; made
    // again after a failed read).
    vl::sql::SQLScopeConnections m_xConnections;
    std::optional<vl::sql::SQLQuery> m_xReader;
};

VLResult EventProcessor::IncomingEventParserThread(VLThread* pThread, void* pData) {
    return IncomingParser(*static_cast<EventProcessor*>(pData), *pThread).Run();
}

VLResult IncomingParser::Run() {
    while (!Stopped()) {
        // Taken before looking for work: a request committed after the look
        // ends the sleep that follows it.
        const std::uint64_t nWakeups = m_x.GetParserWakeupCount();
        // The dependencies of a parsed event on stored transactions are only
        // known once the per-object map is complete: the backlog waits.
        if (!m_x.m_bObjectMapLoaded.load()) {
            m_x.SleepParserUnlessStopped(m_xThread, m_x.m_nIdleMilliseconds, nWakeups);
            continue;
        }
        TakeIncoming();
        // The next request in turn whose pause after a failure is over.
        const auto tNow = std::chrono::steady_clock::now();
        const InWork itWork = NextDue(m_xInWork.begin(), tNow);
        if (itWork == m_xInWork.end()) {
            EventFaultPoint("parser-idle");
            std::uint32_t nSleep = m_x.m_nIdleMilliseconds;
            for (const ParserRequest& r : m_xInWork) {
                const auto nLeft =
                    std::chrono::duration_cast<std::chrono::milliseconds>(r.tRetryAt - tNow).count();
                nSleep = std::min(nSleep, static_cast<std::uint32_t>(nLeft) + 1);
            }
            m_x.SleepParserUnlessStopped(m_xThread, nSleep, nWakeups);
            continue;
        }
        if (!m_xReader) {
            m_xReader.emplace(m_xLog);
            m_xReader->SetDatabaseFileSpec(EventProcessor::GetECacheDatabaseFileSpec());
            m_xReader->Connect();
        }
        ParserScope s;
        if (Prepare(*itWork, s)) Apply(s, itWork, tNow);
        if (s.bStopped) {
            m_x.DropHeldEvents(s.xHeld.xEvents);
            return VLR_TASK_INTERRUPTED;
        }
        if (!s.bFailed)
            Committed(s);
        else
            HandBack(s);
        // A failed request waits out its pause on its own; the next monitor's
        // turn comes either way.
        if (s.pFailed != nullptr) m_x.AfterRequestFailed(*s.pFailed, s.nPause, m_nLast, s.pszFailed);
        EndTurns(s, itWork);
    }
    return m_nLast;
}

InWork IncomingParser::NextDue(InWork itFrom, std::chrono::steady_clock::time_point tNow) {
    return std::find_if(itFrom, m_xInWork.end(), [&](const ParserRequest& r) { return r.tRetryAt <= tNow; });
}

// ---- Take a request

void IncomingParser::TakeIncoming() {
    CCritSecLock xIncoming(m_x.m_xIncomingLock);
    for (auto it = m_x.m_xIncoming.begin(); it != m_x.m_xIncoming.end();) {
        // A request set aside no longer holds its monitor's turn.
        if (std::any_of(m_xInWork.begin(), m_xInWork.end(),
                        [&](const ParserRequest& x) { return !x.bSetAside() && x.sSender == it->sSender; })) {
            ++it;
            continue;
        }
        ParserRequest& x = m_xInWork.emplace_back();
        x.xEntry = std::move(*it);
        x.sSender = x.xEntry.sSender;
        it = m_x.m_xIncoming.erase(it);
    }
}

// The sender's next request, taken into work right after it (a request done
// in a scope lets the next one of its monitor into the same scope).
void IncomingParser::TakeNextOf(InWork itAfter, ParserScope& s) {
    if (itAfter->bTakesNoNext) return;
    CCritSecLock xIncoming(m_x.m_xIncomingLock);
    const auto it = std::find_if(m_x.m_xIncoming.begin(), m_x.m_xIncoming.end(),
                                 [&](const PendingEventEntry& x) { return x.sSender == itAfter->sSender; });
    if (it == m_x.m_xIncoming.end()) return;
    const InWork itTaken = m_xInWork.emplace(std::next(itAfter));
    itTaken->xEntry = std::move(*it);
    itTaken->sSender = itTaken->xEntry.sSender;
    m_x.m_xIncoming.erase(it);
    s.xTaken.push_back(itTaken);
}

// ---- Apply it in the scope

std::uint32_t IncomingParser::Failed(ParserScope& s, ParserRequest& x, const char16_t* pszWhat) {
    s.pFailed = &x;
    s.pszFailed = pszWhat;
    s.nPause = x.bSetAside() ? 1u : x.xBackoff.Failed(m_xLog, pszWhat, x.xEntry.nPendingID, m_nLast);
    return s.nPause;
}

// Read and parsed once, with no lock held; false when it failed (its pause is set).
bool IncomingParser::Prepare(ParserRequest& x, ParserScope& s) {
    if (!x.bDeletePending && !x.bParsed && !x.xEntry.bRead) {
        m_nLast = EventProcessor::ReadPendingRequest(x.xEntry, m_xLog, m_xReader ? &*m_xReader : nullptr);
        if (VLFailed(m_nLast)) {
            m_xReader.reset();
            Failed(s, x, u"Reading");
            return false;
        }
    }
    if (!x.bAnnounced && x.xEntry.bRead) {
        m_xLog.Log(VL_LOG_LEVEL_DEBUG, u"EP: Preparing to parse event data: %ls.",
                   x.xEntry.xRequest.GetEREs());
        x.bAnnounced = true;
    }
    if (x.bDeletePending || x.bParsed) return true;
    m_nLast = m_x.ParseEvent(x.xEntry.xRequest, x.xEvents);
    x.nNext = 0;
    if (IsUnreadableRecord(m_nLast)) {
        m_xLog.Log(VL_LOG_LEVEL_INFORMATIONAL, u"EP: ParseEvent() discarding event due to parse failure.");
        x.xEvents.clear();
        x.bDeletePending = true;
    } else if (VLFailed(m_nLast)) {
        // Events parsed before the failure are dropped; the next parse makes them again.
        x.xEvents.clear();
        Failed(s, x, u"Parsing");
        return false;
    } else {
        x.bParsed = true;
    }
    return true;
}

// The requests in turn from itWork on, while the scope lasts
// (m_nScopeEvents, m_nScopeMilliseconds at most). The scope takes the main
// database before the processor's lock, so that waiting for a worker's write
// holds up no other worker (they take that lock to take and finish events);
// the lock is let go before the commit.
void IncomingParser::Apply(ParserScope& s, InWork itWork, std::chrono::steady_clock::time_point tNow) {
    vl::sql::SQLWriteScope xScope(m_xConnections);
    m_nLast = BeginMain(xScope);
    if (VLSucceeded(m_nLast)) m_nLast = LockProcessor(xScope);
    if (VLFailed(m_nLast)) {
        Failed(s, *itWork, u"Queuing an event");
        s.bFailed = true;
        return;
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_x.m_nScopeMilliseconds);
    for (auto it = itWork; it != m_xInWork.end(); it = NextDue(std::next(it), tNow)) {
        ParserRequest& x = *it;
        if (!s.xMembers.empty() &&
            (s.nEvents >= ScopeEvents() || std::chrono::steady_clock::now() >= tEnd || !Prepare(x, s)))
            break;
        ParserScope::Member& m = s.xMembers.emplace_back(ParserScope::Member{it, x.nNext, {}});
        // Its slice used up: the next turn goes on with it.
        if (!QueueSlice(s, m, tEnd)) break;
        // Its monitor's next request may follow it in this scope.
        if (s.nEvents < ScopeEvents()) TakeNextOf(it, s);
    }
    m_x.Unlock();
    if (!s.bFailed && !s.bStopped) Commit(s, xScope, *itWork);
}

// Only the main database while the events are queued: waiting for a worker's
// write, or a long scope, holds no request of the intake up.
VLResult IncomingParser::BeginMain(vl::sql::SQLWriteScope& xScope) {
    return xScope.Begin(VLStringWCHAR());
}

// A thread that holds the processor's lock may be waiting for the database
// the scope holds (a worker queueing an event): after a short wait for the
// lock, the scope lets it go (nothing is written yet), takes the lock first,
// as that thread does, and then the database again.
VLResult IncomingParser::LockProcessor(vl::sql::SQLWriteScope& xScope) {
    if (m_x.TryLockFor(kLockWhileWritingMilliseconds)) return VLR_SUCCESS;
    xScope.Rollback();
    m_x.Lock();
    const VLResult nResult = BeginMain(xScope);
    if (VLFailed(nResult)) m_x.Unlock();
    return nResult;
}

// Queues the request's next events, up to its slice; true once all are
// queued. The processor's lock is held.
bool IncomingParser::QueueSlice(ParserScope& s, ParserScope::Member& m,
                                std::chrono::steady_clock::time_point tEnd) {
    ParserRequest& x = *m.it;
    for (bool bFirst = true; !x.bDeletePending && x.nNext < x.xEvents.size() && s.nEvents < ScopeEvents() &&
                             x.nTurnEvents + (x.nNext - m.nFirst) < Slice() &&
                             (bFirst || std::chrono::steady_clock::now() < tEnd);
         bFirst = false, ++s.nEvents) {
        if (Stopped()) {
            s.bStopped = true;
            return false;
        }
        // The event stays the next one until its scope is committed, so that
        // a retry queues the same event (with the row it may have got).
        const VLEventRef& xEvent = x.xEvents[x.nNext];
        m.xAttempts.push_back({xEvent, xEvent->GetTransactionID(), xEvent->GetDependentTransactionID()});
        s.xHeld.pCacheReader = m_xReader ? &*m_xReader : nullptr;
        m_nLast = m_x.QueueEvent(xEvent, true, true, true, &x.xEntry.xRequest, &s.xHeld);
        m_xLog.Log(VL_LOG_LEVEL_DEBUG,
                   u"EP: ParseEvent() Got valid event pointer, attempted to add to queue, result: %d.",
                   m_nLast);
        if (m_nLast == vl::sql::SQL_CONSTRAINT) {
            m_xLog.Log(VL_LOG_LEVEL_INFORMATIONAL,
                       u"EP: ParseEvent() discarding pending event due to constraint violation.");
        } else if (VLFailed(m_nLast)) {
            Failed(s, x, u"Queuing an event");
            s.bFailed = true;
            return false;
        }
        ++x.nNext;
        if (x.nNext < x.xEvents.size()) EventFaultPoint("between-events");
    }
    if (x.bParsed && x.nNext >= x.xEvents.size()) x.bDeletePending = true;
    return x.bDeletePending;
}

// The event cache's part of the scope, once the main database's is committed:
// the cache entries of its events and the pending rows of the requests done,
// in one transaction. A kill before its commit brings those requests back,
// and their events are dropped by the keys the start restores from the main
// rows.
bool IncomingParser::WriteCache(ParserScope& s, vl::sql::SQLWriteScope& xScope) {
    const bool bDone = std::any_of(s.xMembers.begin(), s.xMembers.end(),
                                   [](const ParserScope::Member& m) { return m.it->bDeletePending; });
    if (s.xHeld.xCacheEntries.empty() && !bDone) return true;
    m_nLast = xScope.Begin(EventProcessor::GetECacheDatabaseFileSpec());
    if (VLFailed(m_nLast)) return false;
    vl::qv::event::EventCache* pCache = EventProcessor::GetEventCache();
    for (const EventProcessor::HeldEvents::CacheEntry& x : s.xHeld.xCacheEntries) {
        m_nLast = pCache != nullptr ? pCache->AddToCache(x.xEvent, x.nRequestSequence) : VLR_SYNC_FAILURE;
        if (VLFailed(m_nLast)) return false;
        EventFaultPoint("after-cache-commit");
    }
    for (ParserScope::Member& m : s.xMembers) {
        if (m.it->bDeletePending && !DeletePending(s, *m.it)) return false;
    }
    return true;
}

// A request done: its pending row goes in the commit that makes its events durable.
bool IncomingParser::DeletePending(ParserScope& s, ParserRequest& x) {
    EventFaultPoint("before-pending-delete");
    vl::sql::SQLQuery xQuery(m_xLog);
    xQuery.SetDatabaseFileSpec(EventProcessor::GetECacheDatabaseFileSpec());
    m_nLast = xQuery.ExecuteNonQuery(u"DELETE FROM pending_events WHERE id=?",
                                     {vl::qv::Int64Param(x.xEntry.nPendingID)});
    if (VLSucceeded(m_nLast)) return true;
    Failed(s, x, u"Deleting");
    s.bFailed = true;
    return false;
}

// ---- Commit or hand back

void IncomingParser::Commit(ParserScope& s, vl::sql::SQLWriteScope& xScope, ParserRequest& xFirst) {
    m_nLast = xScope.Commit(VLStringWCHAR());
    s.bMainCommitted = VLSucceeded(m_nLast);
    if (s.bMainCommitted) {
        EventFaultPoint("after-main-commit");
        if (WriteCache(s, xScope)) m_nLast = xScope.Commit();
    }
    // A failed deletion has named its request already.
    if (s.bFailed) return;
    if (VLFailed(m_nLast)) {
        Failed(s, xFirst, u"Committing the events");
        s.bFailed = true;
    }
}

// The events join the work list; each member's turn counts them.
void IncomingParser::Committed(ParserScope& s) {
    m_x.ReleaseHeldEvents(s.xHeld.xEvents);
    for (ParserScope::Member& m : s.xMembers) {
        m.it->xBackoff.Succeeded();
        m.it->nTurnEvents += static_cast<std::uint32_t>(m.it->nNext - m.nFirst);
        for (std::size_t i = m.nFirst; i < m.it->nNext; ++i) m.it->xEvents[i].Reset();
        if (!m.it->bDeletePending) EventFaultPoint("after-scope-commit");
    }
}

// Rows that were not committed are gone: their events start again without
// them (a committed main row stays the event's). A request taken into the
// failed scope goes back to the head of the incoming queue, so that its
// monitor's order holds whatever waits (a failure of its own is met again in
// a scope of its own, with its own pause); the requests before it take no
// other into their next scope.
void IncomingParser::HandBack(ParserScope& s) {
    m_x.DropHeldEvents(s.xHeld.xEvents);
    for (auto itMember = s.xMembers.rbegin(); itMember != s.xMembers.rend(); ++itMember) {
        ParserRequest& x = *itMember->it;
        for (auto it = itMember->xAttempts.rbegin(); it != itMember->xAttempts.rend(); ++it) {
            if (it->nTransactionID > 0 || (s.bMainCommitted && it->xEvent->GetTransactionID() > 0)) continue;
            it->xEvent->SetTransactionID(it->nTransactionID);
            it->xEvent->SetDependentTransactionID(it->nDependentID);
        }
        x.nNext = itMember->nFirst;
        x.bDeletePending = x.bDeletePending && !x.bParsed;
    }
    if (s.xTaken.empty()) return;
    for (ParserScope::Member& m : s.xMembers) m.it->bTakesNoNext = true;
    std::erase_if(s.xMembers, [&](const ParserScope::Member& m) {
        return std::find(s.xTaken.begin(), s.xTaken.end(), m.it) != s.xTaken.end();
    });
    CCritSecLock xIncoming(m_x.m_xIncomingLock);
    for (auto it = s.xTaken.rbegin(); it != s.xTaken.rend(); ++it) {
        if (s.pFailed == &**it) s.pFailed = nullptr;
        m_x.m_xIncoming.push_front(std::move((*it)->xEntry));
        m_xInWork.erase(*it);
    }
}

// A request done leaves the work; one whose turn is over (a slice used up, a
// failure) goes to the end, so that the next monitor's turn comes; one whose
// scope ended before its slice did goes on first with the next scope.
void IncomingParser::EndTurns(ParserScope& s, InWork itWork) {
    if (s.xMembers.empty()) s.xMembers.push_back(ParserScope::Member{itWork, 0, {}});
    for (ParserScope::Member& m : s.xMembers) {
        if (!s.bFailed && m.it->bDeletePending) {
            m_x.AfterRequestHandled(m_xInWork, *m.it);
            m_xInWork.erase(m.it);
        } else if (s.bFailed || s.pFailed == &*m.it || m.it->nTurnEvents >= Slice()) {
            m.it->nTurnEvents = 0;
            m_xInWork.splice(m_xInWork.end(), m_xInWork, m.it);
        }
    }
}

}  // namespace vl::qv::engine
