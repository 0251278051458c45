// The engine's event processor. Event monitors' requests are stored in
// pending_events of ecache.db before the monitor hears "accepted"; the
// IncomingEventParser thread turns their records into events and queues each
// (its transactions row, its place in the work list, the transaction of the
// same object it waits for); the EventWorker pool executes the work list. The
// engine core and the web interface control it through EventProcessing and
// the list operations.
//
// Sources: qv_event_processor_intake.cpp (construction, intake, pending
// events, parser start), qv_event_worklist*.cpp (queueing, work lists, the
// per-object transaction map), qv_event_parser*.cpp (the parser thread and the
// free record handlers of qv_event_parser.h), qv_event_workers*.cpp (the worker pool),
// qv_event_control*.cpp (control and event lists; the backfill operations
// reach the global state's BackfillProcessor).
//
// Locks: the processor lock (recursive) before an event's own lock, before the
// event cache's lock. The incoming lock is never held together with the
// processor lock, and the intake never takes the processor lock: the accepting
// flag and the state are atomics. A thread that writes a database while it
// holds the processor lock takes that lock first; the parser's write scope
// takes its databases first (so that its wait for a worker's write holds no
// worker up) and then waits for the processor lock only a short while, after
// which it lets them go and takes the lock first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_event_processing.h"
#include "engine/core/sql/sql_connection.h"
#include "engine/events/qv_event.h"
#include "engine/events/qv_event_request.h"
#include "engine/events/qv_event_worklist.h"
#include "engine/events/qv_pending_event_writer.h"

namespace vl::qv::event {
class EventCache;
}
namespace vl::sql {
class SQLQuery;
}

namespace vl::qv::engine {

enum EventProcessingState : std::int32_t {
    qv_processing_not_loaded = 0,
    qv_processing_stopped = 2,
    qv_processing_running = 3,
    qv_processing_shutting_down = 4,
    qv_processing_shut_down = 5,
};

// A request that is stored and not yet parsed: its pending_events row id,
// whose records it holds (the duplicate key's owner) and, once read, the
// request. A request the intake hands over is read back from its committed
// row when the parser takes it, so that a backlog holds no copy of every
// request in memory.
struct PendingEventEntry {
    std::int64_t nPendingID = 0;
    VLStringWCHAR sSender;
    QVEventRequest xRequest;
    bool bRead = false;
};

// The work list: every queued event, ascending transaction id.
using EventWorkList = std::vector<vl::qv::event::VLEventRef>;
// Transaction id -> event.
using EventIDMap = std::map<std::int64_t, vl::qv::event::VLEventRef>;

// Handle of an open event-list query: its id and the position of its next
// row in the rows the processor keeps for it.
struct EventListQuery {
    std::int64_t nQueryID = 0;
    std::size_t nPosition = 0;
};

class EventProcessor;
// A stored request the parser is working on, and the parser thread's steps
// (qv_event_parser_thread.cpp).
struct ParserRequest;
class IncomingParser;

// Job data of the worker pool.
struct EventWorkerData {
    EventProcessor* pProcessor = nullptr;
    EventWorkList* pWorkList = nullptr;
};

class EventProcessor : public CMTACritSecImpl, public EventProcessing {
public:
    EventProcessor();
    EventProcessor(const EventProcessor&) = delete;
    EventProcessor& operator=(const EventProcessor&) = delete;
    // Stops the parser and the workers and waits for them.
    ~EventProcessor() override;

    // ---- Intake and pending events (qv_event_processor_intake.cpp)

    // Stores the request in pending_events and appends it to the incoming
    // queue; 0 only once its row is committed. 1 not accepting, 8 shutting
    // down, 45 not serializable, else the database's code (nothing stored).
    VLResult AcceptEvent(const QVEventRequest& xRequest);
    // The same with the request taken over and its stored form (UTF-8, as
    // SaveToXML's fragment layout gives it) made by the caller; an empty one
    // is made here.
    VLResult AcceptEvent(QVEventRequest&& xRequest, std::string sStored);
    void SetAccepting(const VLStringWCHAR& sReason, bool bAccepting) override;
    bool IsAccepting() override;
    VLStringWCHAR GetNotAcceptingReason() override;
    // Replaces the incoming queue with every stored request, in id order.
    VLResult LoadPendingEvents();
    // Unless the parser runs: reloads the stored requests (retrying once a
    // second while the database fails and no shutdown has begun) and starts
    // the parser thread.
    bool Start() override;
    bool IsIncomingEventParserStopped() override;
    // The processing state (EventProcessingState).
    std::int32_t GetState() const { return m_nState.load(); }
    bool IsShuttingDown() override { return m_nState.load() == qv_processing_shutting_down; }
    // Number of requests in the incoming queue.
    std::size_t GetIncomingCount();
    // A stored request set aside after its failures: tried again while the
    // engine runs, listed until it has been handled.
    struct SetAsideRequest {
        std::int64_t nPendingID = 0;
        VLStringWCHAR sMonitor;
        std::int64_t nSince = 0;    // UTC
        std::int64_t nNextTry = 0;  // UTC
    };
    std::vector<SetAsideRequest> GetSetAsideRequests();

    // ---- Queueing and work lists (qv_event_worklist*.cpp)

    // The events a write scope of the parser queues, held out of the work
    // list until ReleaseHeldEvents: the rows of a write scope are not durable
    // before its commit, and no worker may start on them sooner. Their cache
    // entries wait for the scope's end too, and the cache is read outside the
    // scope, so that the scope takes the event cache's database, where the
    // intake stores the monitors' requests, for its commit only.
    struct HeldEvents {
        struct CacheEntry {
            vl::qv::event::VLEventRef xEvent;
            std::uint64_t nRequestSequence = 0;
        };
        std::vector<vl::qv::event::VLEventRef> xEvents;
        std::vector<CacheEntry> xCacheEntries;
        // The keys of xCacheEntries: a record met twice in one scope is a
        // duplicate as well.
        std::set<VLStringWCHAR> xKeys;
        // Reads the event cache (a runner made outside the scope).
        vl::sql::SQLQuery* pCacheReader = nullptr;
    };
    // With pHeld the event is held (see HeldEvents).
    VLResult QueueEvent(const vl::qv::event::VLEventRef& xEvent, bool bResolveDependency, bool bFromMonitor,
                        bool bCheckRedundancy, const QVEventRequest* pRequest, HeldEvents* pHeld = nullptr);
    // Held events whose rows were committed join the work list.
    void ReleaseHeldEvents(const std::vector<vl::qv::event::VLEventRef>& xHeld);
    // Held events whose rows were rolled back leave the processor's maps, as
    // if never queued.
    void DropHeldEvents(const std::vector<vl::qv::event::VLEventRef>& xHeld);
    // 0, or -2 when the event is redundant.
    VLResult IsRedundantEvent(const vl::qv::event::VLEventRef& xEvent);
    VLResult FindDependency(const vl::qv::event::VLEventRef& xEvent, std::int64_t& nDependentID);
    VLResult FindLatestObjectTransaction(const VLStringWCHAR& sObjectGUID, const EventTypeSet& xTypes,
                                         std::int64_t nTransactionID, std::int64_t nPolicyFilter,
                                         bool bAnyOrder, bool& bFound, std::int64_t& nLatestID);
    // 0, or -2 when the entry is already there.
    VLResult AddToObjectTransactionMap(const vl::qv::event::VLEventRef& xEvent);
    // Drops the event's wait for a transaction no longer in the object map
    // (the processor's lock held).
    void ForgetFinishedDependency(const vl::qv::event::VLEventRef& xEvent);
    // Copies the policy id into the transaction's entry: -2.
    VLResult UpdateObjectTransactionPolicy(const VLStringWCHAR& sObjectGUID, std::int64_t nTransactionID,
                                           std::int64_t nPolicyID) override;
    // 0, or -2 when no entry was found; frees the events waiting for it.
    VLResult RemoveFromObjectTransactionMap(const vl::qv::event::VLEventRef& xEvent);
    // 0, or 64 when the event is not queued.
    VLResult RemoveFromWorkList(std::int64_t nTransactionID);
    // Finished (complete or aborted) events out of the map and the lists in
    // one pass: the events in memory that wait for one of them learn its
    // outcome and are freed, as PassOutcomeToDependents and
    // RemoveFromObjectTransactionMap do for one.
    void RemoveFinishedEvents(const std::vector<vl::qv::event::VLEventRef>& xFinished);
    // Lower bound of the event's transaction id in [first, last).
    EventWorkList::iterator FindWorkListPosition(EventWorkList::iterator itFirst,
                                                 EventWorkList::iterator itLast,
                                                 const vl::qv::event::VLEventRef& xEvent);
    VLResult LoadObjectTransactionMap() override;
    // 0 or 8.
    VLResult LoadWorkList();
    VLResult ReloadTransactions();

    // ---- Parser (qv_event_parser*.cpp)

    static VLResult IncomingEventParserThread(VLThread* pThread, void* pData);
    VLResult ParseEvent(const QVEventRequest& xRequest, std::vector<vl::qv::event::VLEventRef>& xEvents);
    VLResult ParseEventRecordList(const QVEventRequest& xRequest,
                                  std::vector<vl::qv::event::VLEventRef>& xEvents);

    // ---- Workers (qv_event_workers*.cpp)

    VLResult StartWorkers();
    static VLResult DoEvent(VLThread* pThread, void* pData);
    // Takes the oldest queued event that may run now (eligible, no
    // transaction to wait for, held by no worker) and marks it active; null
    // when there is none. One batch of a kind runs at a time: an event that
    // would start another batch of a running kind waits for its end, and a
    // later event of another kind is taken meanwhile. A change of another
    // object waits for one batch at most, in the workers and in the
    // directory, which would otherwise work every batch of a large change
    // queued before it (their writes to one group) ahead of the change's.
    vl::qv::event::VLEventRef TakeReadyEvent();
    // The leader (taken, batchable) and up to a batch of the oldest events
    // that may run now with its batch key, marked active.
    std::vector<vl::qv::event::VLEventRef> TakeBatchPartners(const vl::qv::event::VLEventRef& xLeader);
    // The end of a batch of the kind TakeReadyEvent gave its leader: the
    // kind may run again (the batch's events are finished or released).
    void EndBatch(const VLStringWCHAR& sKind);
    // A worker's active event back in the work list, to be taken again.
    void ReleaseActiveEvent(const vl::qv::event::VLEventRef& xEvent);
    // Marks a queued event that may run once it waits for no transaction
    // (the processor's lock held).
    void MarkReady(const vl::qv::event::VLEventRef& xEvent);

    // ---- Control and event lists (qv_event_control*.cpp)

    VLResult StartProcessing() override;
    VLResult StopProcessing(const VLStringWCHAR& sReason);
    bool IsProcessing() override;
    VLStringWCHAR GetStopReason() override;
    VLResult Shutdown() override;
    VLResult AbortEvent(std::int64_t nTransactionID);
    vl::qv::event::VLEventRef GetEvent(std::int64_t nTransactionID);
    // The caller's parameters fill the where clause's placeholders. A null
    // handle on failure.
    VLResult OpenEventListQuery(const VLStringWCHAR& sWhere, std::int64_t nLimit, std::int64_t nOffset,
                                const VLStringWCHAR& sOrderBy, const vl::sql::SQLParamList& xParams,
                                EventListQuery*& pHandle);
    // 787 after the last row; 45 for a null handle or a row without event.
    VLResult GetNextEventFromQuery(EventListQuery* pHandle, vl::qv::event::VLEventRef& xEvent);
    VLResult CloseEventListQuery(EventListQuery* pHandle);
    // The events workers hold now, ascending transaction id.
    VLResult GetQueuedEvents(std::vector<vl::qv::event::VLEventRef>& xEvents);
    VLResult IsEventActive(std::int64_t nTransactionID, bool& bActive);
    VLResult GetEventCount(std::int32_t& nCount);
    bool DetachLogger() override;
    bool StartBackfill() override;
    void StopBackfill() override;
    bool IsBackfillRunning() override;

    VLLogHandle& GetLogHandle() { return m_xLog; }

protected:
    // The event cache of the global state; null when there is none.
    static vl::qv::event::EventCache* GetEventCache();
    // The event-cache database (ecache.db) of the configuration.
    static VLStringWCHAR GetECacheDatabaseFileSpec();
    // Sleeps up to the time on the processor's threads, or until woken by
    // WakeSleepers (new requests, Shutdown); false at once when the thread is
    // asked to stop or interrupted.
    bool SleepUnlessStopped(VLThread& xThread, std::uint32_t nMilliseconds);
    // The same, ending at once when WakeSleepers was called since
    // GetWakeupCount gave nWakeups: a thread that takes the count before it
    // looks for work misses no wake-up between its look and its sleep.
    bool SleepUnlessStopped(VLThread& xThread, std::uint32_t nMilliseconds, std::uint64_t nWakeups);
    std::uint64_t GetWakeupCount();
    // Wakes every SleepUnlessStopped and SleepParserUnlessStopped (new work,
    // stop, interrupt).
    void WakeSleepers();
    // The parser's own sleep and wake-up: a stored request is the parser's
    // work alone, and each wake-up of the workers costs each of them a take
    // under the processor's lock, which the parser then waits for (many a
    // second while a monitor posts a large change).
    bool SleepParserUnlessStopped(VLThread& xThread, std::uint32_t nMilliseconds, std::uint64_t nWakeups);
    std::uint64_t GetParserWakeupCount();
    void WakeParser();
    // Wakes the idle workers only (the parser has nothing new).
    void WakeWorkers();
    // Appends committed requests to the incoming queue (the writer's hook).
    void AppendCommitted(const std::vector<PendingEventWriter::Stored>& xStored);
    // Reads the entry's request from its pending_events row unless it is read
    // already; a row that is missing or cannot be loaded is logged and counts
    // as read (its parse fails), as in a reload. Fails with the database's
    // code when the row cannot be fetched (the entry stays unread). pReader:
    // a runner on ecache.db the caller keeps (else one is opened).
    static VLResult ReadPendingRequest(PendingEventEntry& xEntry, VLLogHandle& xLog,
                                       vl::sql::SQLQuery* pReader = nullptr);

    VLLogHandle m_xLog{8, u"Event Processor"};
    EventWorkList m_xWorkList;
    // The work list's events that may run by kind (empty: an event that runs
    // alone, else its batch key), ascending transaction id, so that a take
    // looks at the oldest of each kind, not at the whole list. An event is
    // marked where it joins the work list, leaves a worker or is freed from
    // its wait, and checked when looked at: an entry that was taken, left the
    // list or waits again meanwhile is dropped then.
    std::map<VLStringWCHAR, std::set<std::int64_t>> m_xReadyByKind;
    // Marked events passed by for their retry delay: (next eligible time, id).
    std::set<std::pair<std::int64_t, std::int64_t>> m_xNotYetEligible;
    // The batch kinds a worker runs now (a batch taken and not yet ended).
    std::set<VLStringWCHAR> m_xRunningKinds;
    // The oldest event of xIDs (the kind sKind) that may run now; the entries
    // before it are dropped or moved (bMoved: to another kind).
    vl::qv::event::VLEventRef FirstReady(std::set<std::int64_t>& xIDs, const VLStringWCHAR& sKind,
                                         bool& bMoved);
    ObjectTransactionMap m_xObjectTransactions;
    EventIDMap m_xQueuedEvents;
    EventIDMap m_xActiveEvents;
    VLThreadPool m_xWorkerPool;
    EventWorkerData m_xWorkerData;
    VLThread m_xParserThread;
    CCritSec m_xIncomingLock;
    // Used first in, first out; ascending pending row id.
    std::deque<PendingEventEntry> m_xIncoming;
    // The highest pending row id ever put into the incoming queue (a reload
    // and a commit that meet append each row once).
    std::int64_t m_nLastIncomingID = 0;
    std::atomic<std::int32_t> m_nState{qv_processing_not_loaded};
    std::atomic<bool> m_bAccepting{true};
    std::atomic<bool> m_bProcessing{false};
    VLStringWCHAR m_sStopReason;
    VLStringWCHAR m_sNotAcceptingReason;
    std::int64_t m_nNextQueryID = 0;
    // The rows of each open event-list query, read once at its open.
    struct OpenEventList {
        vl::sql::SQLTable xRows;
        vl::qv::event::EventRowLayout xLayout;
        std::ptrdiff_t nIDColumn = -1;
    };
    std::map<std::int64_t, OpenEventList> m_xOpenQueries;
    // Set once the per-object transaction map is complete (by
    // LoadObjectTransactionMap or the first LoadWorkList): the parser takes
    // no request before, so no parsed event misses a stored dependency.
    std::atomic<bool> m_bObjectMapLoaded{false};
    // Failed attempts (parse, queue or delete) after which a stored request
    // is set aside, so that the requests behind it go on: it is tried again
    // on a timer whose period doubles from m_nSetAsideRetryMilliseconds to
    // m_nSetAsideLongestMilliseconds, and besides once per period when a
    // request of its monitor has been handled, no sooner than
    // m_nSetAsideEarlyDelayMilliseconds after its last failed try. With the
    // parser's pauses the attempts take about six minutes.
    std::uint32_t m_nRequestAttempts = 12;
    std::uint32_t m_nSetAsideRetryMilliseconds = 300000;
    std::uint32_t m_nSetAsideLongestMilliseconds = 3600000;
    std::uint32_t m_nSetAsideEarlyDelayMilliseconds = 60000;
    // Guarded by m_xIncomingLock.
    std::vector<SetAsideRequest> m_xSetAside;
    friend class IncomingParser;
    // The set-aside bookkeeping of the parser's requests in work (the
    // parser thread's own).
    std::uint32_t AfterRequestFailed(ParserRequest& x, std::uint32_t nPause, VLResult nLast,
                                     const char16_t* pszWhat);
    void AfterRequestHandled(std::list<ParserRequest>& xInWork, const ParserRequest& x);
    void ListSetAside(const ParserRequest& x);
    // Events of one request queued before the parser turns to the request of
    // another monitor: a large batch cannot hold up the others, and no lock
    // or transaction is held between its slices.
    std::uint32_t m_nSliceEvents = 100;
    // The longest the parser keeps a write scope open before it commits:
    // other writers of the databases (workers, the intake) wait for it
    // meanwhile. A scope takes the requests in turn, a slice of each at most,
    // and m_nScopeEvents events at most (a slice at least): while a backlog
    // waits, its two commits are shared by that many events.
    std::uint32_t m_nScopeMilliseconds = 100;
    std::uint32_t m_nScopeEvents = 500;
    // The parser's sleep when it has no request to work on.
    std::uint32_t m_nIdleMilliseconds = 3000;
    std::mutex m_xSleepLock;
    std::condition_variable m_xSleepWake;
    std::condition_variable m_xParserWake;
    // Count WakeSleepers calls, and those and WakeParser's (guarded by the
    // sleep lock).
    std::uint64_t m_nWakeups = 0;
    std::uint64_t m_nParserWakeups = 0;
    // Last, so that its thread ends before the queue it appends to goes.
    PendingEventWriter m_xPendingWriter;
};

}  // namespace vl::qv::engine
