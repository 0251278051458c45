// The event processor's queueing and its parser thread on real dbase.db and
// ecache.db files: duplicates and redundant events get no row, an event waits
// for the latest earlier transaction of its object, and every stored request
// becomes its transactions exactly once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/core/vl_time.h"
#include "engine/events/qv_event_worklist.h"
#include "support/engine_events_env.h"
#include "support/engine_processor_env.h"
#include "support/kill_driver.h"

namespace {

using namespace qvtest;
using vl::qv::engine::EventProcessor;
using vl::qv::engine::QVEventRequest;

const VLStringWCHAR kNullGUID = u"{00000000-0000-0000-0000-000000000000}";

// The processor with its lists in view.
class ViewProcessor : public EventProcessor {
public:
    using EventProcessor::m_nIdleMilliseconds;
    using EventProcessor::m_nRequestAttempts;
    using EventProcessor::m_nScopeMilliseconds;
    using EventProcessor::m_nSetAsideEarlyDelayMilliseconds;
    using EventProcessor::m_nSetAsideRetryMilliseconds;
    using EventProcessor::m_nSliceEvents;
    using EventProcessor::m_xActiveEvents;
    using EventProcessor::m_xObjectTransactions;
    using EventProcessor::m_xQueuedEvents;
    using EventProcessor::m_xRunningKinds;
    using EventProcessor::m_xWorkList;

    std::vector<std::int64_t> WorkListIDs() {
        std::vector<std::int64_t> x;
        for (const VLEventRef& e : m_xWorkList) x.push_back(e->GetTransactionID());
        return x;
    }
};

class EventWorkListTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.SetUp();
        ASSERT_EQ(m_globals.OpenFolder(m_env.m_dir.string()), 0);
        vl::qv::engine::SetGlobalState(&m_globals);
        m_pProcessor = &m_globals.NewProcessor<ViewProcessor>();
    }
    void TearDown() override {
        vl::qv::engine::SetEventFaultHook(nullptr);
        m_globals.m_pProcessor.reset();
        m_env.TearDown();
    }

    // Stores one request a user, {U<i>} for i in [nFirst, nEnd), each one
    // record numbered i + 1, from the monitor DC1.
    void StoreUserRequests(int nFirst, int nEnd) {
        for (int i = nFirst; i < nEnd; ++i) {
            const VLStringWCHAR sGUID = vl::UTF8ToWString("{U" + std::to_string(i) + "}");
            ASSERT_EQ(m_pProcessor->AcceptEvent(
                          MonitorRequest(u"DC1", Ere(static_cast<std::uint64_t>(i + 1),
                                                     MonitorRecord(2, 1, sGUID, u"<FDN>CN=x</FDN>")))),
                      0);
        }
    }

    template <class T, class... A>
    VLEventRef Event(const VLStringWCHAR& sHash, A&&... args) {
        VLEventRef x;
        x.Attach(new T(std::forward<A>(args)...));
        if (!sHash.empty()) {
            x->SetEventHash(sHash);
            x->SetEventSource(u"DC1");
        }
        x->SetEventTriggerTime(vl::GetTime());
        return x;
    }
    // As the parser queues a monitor's event.
    vl::VLResult FromMonitor(const VLEventRef& x) {
        const QVEventRequest xRequest = MonitorRequest(u"DC1", u"<ERE/>");
        return m_pProcessor->QueueEvent(x, true, true, true, &xRequest);
    }
    std::vector<std::string> Rows(const std::string& sql, const char* pszFile = "dbase.db") {
        return m_env.Rows(sql, pszFile);
    }
    std::string Count(const char* pszWhere, const char* pszFile = "dbase.db") {
        return Rows(std::string("SELECT count(*) FROM transactions WHERE ") + pszWhere, pszFile).front();
    }

    EventsEnvironment m_env;
    ProcessorGlobals m_globals;
    ViewProcessor* m_pProcessor = nullptr;
};

TEST_F(EventWorkListTest, RedundantAndDuplicateEventsGetNoRowAndEventsWaitForTheirObject) {
    // Redundant: a second creation while one is pending, a policy
    // re-evaluation after a pending deletion.
    EXPECT_EQ(FromMonitor(Event<CreateUserEvent>(u"DC1|1", u"{U1}", u"CN=u1")), 0);
    EXPECT_EQ(FromMonitor(Event<CreateUserEvent>(u"DC1|2", u"{U1}", u"CN=u1")), vl::VLR_NO_OPERATION);
    EXPECT_EQ(FromMonitor(Event<DeleteUserEvent>(u"DC1|3", u"{U2}", u"CN=u2")), 0);
    EXPECT_EQ(FromMonitor(Event<SetPolicyUserEvent>(u"DC1|4", u"{U2}", u"CN=u2")), vl::VLR_NO_OPERATION);
    // A record already cached (posted again) is a duplicate, whatever its object.
    EXPECT_EQ(FromMonitor(Event<DeleteUserEvent>(u"DC1|3", u"{U9}", u"CN=u9")), vl::VLR_NO_OPERATION);
    EXPECT_EQ(Count("1"), "2");
    EXPECT_EQ(Count("1", "ecache.db"), "2");

    // A deletion waits for the move before it; a creation never waits for a
    // creation; the null GUID waits for nothing.
    const VLEventRef xMove = Event<MoveUserEvent>(u"DC1|5", u"CN=u3,OU=a", u"{U3}", u"CN=u3,OU=b");
    const VLEventRef xDelete = Event<DeleteUserEvent>(u"DC1|6", u"{U3}", u"CN=u3,OU=b");
    ASSERT_EQ(FromMonitor(xMove), 0);
    ASSERT_EQ(FromMonitor(xDelete), 0);
    EXPECT_EQ(xDelete->GetDependentTransactionID(), xMove->GetTransactionID());
    EXPECT_EQ(m_env.Row(xDelete->GetTransactionID(), "dependent_transaction_id"),
              std::to_string(xMove->GetTransactionID()));
    const VLEventRef xNull1 = Event<MoveUserEvent>(u"", u"CN=x", kNullGUID, u"CN=y");
    const VLEventRef xNull2 = Event<DeleteUserEvent>(u"", kNullGUID, u"CN=y");
    ASSERT_EQ(m_pProcessor->QueueEvent(xNull1, true, false, true, nullptr), 0);
    ASSERT_EQ(m_pProcessor->QueueEvent(xNull2, true, false, true, nullptr), 0);
    EXPECT_EQ(xNull2->GetDependentTransactionID(), -1);

    // Ascending ids in the work list, one entry each in the maps.
    const std::vector<std::int64_t> xIDs = m_pProcessor->WorkListIDs();
    ASSERT_EQ(xIDs.size(), 6u);
    EXPECT_TRUE(std::is_sorted(xIDs.begin(), xIDs.end()));
    EXPECT_EQ(m_pProcessor->m_xQueuedEvents.size(), 6u);
    EXPECT_EQ(m_pProcessor->m_xObjectTransactions.Get(u"{U3}").size(), 2u);

    // Finishing the move frees the deletion; the move leaves the lists once.
    EXPECT_EQ(m_pProcessor->RemoveFromObjectTransactionMap(xMove), 0);
    EXPECT_EQ(xDelete->GetDependentTransactionID(), -1);
    EXPECT_EQ(m_pProcessor->RemoveFromObjectTransactionMap(xMove), vl::VLR_NO_OPERATION);
    EXPECT_EQ(m_pProcessor->RemoveFromWorkList(xMove->GetTransactionID()), 0);
    EXPECT_EQ(m_pProcessor->RemoveFromWorkList(xMove->GetTransactionID()), VLR_PENDING_EVENT_NOT_FOUND);
    EXPECT_EQ(m_pProcessor->WorkListIDs().size(), 5u);
}

// An equal event that a worker runs does not make a new one redundant: the
// running synchronization may have read the user before the change the new
// event reports. One that waits still does.
TEST_F(EventWorkListTest, ARunningEqualEventDoesNotMakeANewOneRedundant) {
    const VLEventRef xRunning = Event<SetPolicyUserEvent>(u"DC1|1", u"{U1}", u"CN=u1");
    ASSERT_EQ(FromMonitor(xRunning), 0);
    m_pProcessor->m_xActiveEvents[xRunning->GetTransactionID()] = xRunning;
    const VLEventRef xNew = Event<SetPolicyUserEvent>(u"DC1|2", u"{U1}", u"CN=u1");
    EXPECT_EQ(FromMonitor(xNew), 0);
    EXPECT_EQ(FromMonitor(Event<SetPolicyUserEvent>(u"DC1|3", u"{U1}", u"CN=u1")), vl::VLR_NO_OPERATION);
    EXPECT_EQ(m_pProcessor->WorkListIDs(),
              (std::vector<std::int64_t>{xRunning->GetTransactionID(), xNew->GetTransactionID()}));
    m_pProcessor->m_xActiveEvents.clear();
}

TEST_F(EventWorkListTest, StoredObjectRecordFillsTheEventBeforeItsRowIsWritten) {
    m_env.Exec(
        "INSERT INTO ds_objects (guid, fdn, type, sam_account_name, netbios_domain) "
        "VALUES ('{U1}', 'CN=u1,DC=qv', 1, 'u1', 'QV')");
    const VLEventRef x = Event<CreateUserEvent>(u"DC1|1", u"{U1}", u"CN=u1,DC=qv");
    ASSERT_EQ(FromMonitor(x), 0);
    EXPECT_EQ(m_env.Row(x->GetTransactionID(), "object_type, object_sam_account_name, object_netbios_domain"),
              "1|u1|QV");
    EXPECT_GT(x->GetObjectID(), 0);
}

// A failure after the main row was written (here the cache copy) is retried
// with the same event: no second row, and the cache gets its copy then.
TEST_F(EventWorkListTest, RetryOfAnEventWithItsRowWritesNoSecondRow) {
    m_env.Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON transactions WHEN NEW.object_guid = '{U1}' "
        "BEGIN SELECT RAISE(FAIL, 'test'); END",
        "ecache.db");
    const VLEventRef x = Event<DeleteUserEvent>(u"DC1|1", u"{U1}", u"CN=u1");
    EXPECT_TRUE(vl::VLFailed(FromMonitor(x)));
    const std::int64_t nID = x->GetTransactionID();
    EXPECT_GT(nID, 0) << "the event keeps its main row's id";
    EXPECT_TRUE(m_pProcessor->m_xQueuedEvents.empty());
    m_env.Exec("DROP TRIGGER refuse", "ecache.db");
    EXPECT_EQ(FromMonitor(x), 0);
    EXPECT_EQ(x->GetTransactionID(), nID);
    EXPECT_EQ(Count("1"), "1");
    EXPECT_EQ(Count("event_hash = 'DC1|1'", "ecache.db"), "1");
    EXPECT_EQ(m_pProcessor->WorkListIDs(), std::vector<std::int64_t>{nID});
}

// A worker's take looks at the events that may run, not at the whole work
// list: behind a large change the workers take their events while it waits,
// and the parser waits for their takes on the processor's lock. The takes of
// the same events look at as many entries from a list ten times as long,
// whether the events ahead of them belong to a running batch's kind or wait
// out a retry delay.
std::atomic<int> g_nEntryLooks{0};

TEST_F(EventWorkListTest, ATakeLooksAtAsManyEntriesWhateverTheWorkListsLength) {
    constexpr int kTakes = 8;
    vl::qv::engine::SetEventFaultHook([](const char* pszPoint) {
        if (std::string(pszPoint) == "worker-look-entry") ++g_nEntryLooks;
    });
    int nGUID = 0;
    // A removal from one group (a batch kind), or a deletion, which runs alone.
    auto Queue = [&](bool bDelayed, bool bAlone) {
        const std::string sID = std::to_string(++nGUID);
        const VLStringWCHAR sGUID = vl::UTF8ToWString("{U" + sID + "}");
        const VLStringWCHAR sFDN = vl::UTF8ToWString("CN=u" + sID);
        const VLEventRef x = bAlone ? Event<DeleteUserEvent>(u"", sGUID, sFDN)
                                    : Event<RemoveCollaborativeMemberEvent>(u"", u"CN=g,OU=q", sGUID, sFDN);
        if (bDelayed) x->SetNextEligibleTime(vl::GetTime() + 3600);
        return m_pProcessor->QueueEvent(x, false, false, false, nullptr);
    };
    struct Case {
        const char* pszAhead;
        bool bDelayed;
    };
    for (const Case& c : {Case{"a running batch's kind", false}, Case{"a retry delay", true}}) {
        std::vector<int> xLooks;
        for (const int nLength : {kTakes + 2, (kTakes + 2) * 10}) {
            SCOPED_TRACE(std::string(c.pszAhead) + ", " + std::to_string(nLength) + " events");
            m_pProcessor = &m_globals.NewProcessor<ViewProcessor>();
            // The events ahead come first: delayed ones, or removals whose
            // batch the first take starts; the takes get the deletions.
            for (int i = 0; i < nLength; ++i) ASSERT_EQ(Queue(c.bDelayed, false), 0);
            if (c.bDelayed) {
                ASSERT_EQ(Queue(false, false), 0);
            }
            for (int i = 0; i < kTakes; ++i) ASSERT_EQ(Queue(false, true), 0);
            ASSERT_TRUE(m_pProcessor->TakeReadyEvent());
            g_nEntryLooks = 0;
            for (int i = 0; i < kTakes; ++i) ASSERT_TRUE(m_pProcessor->TakeReadyEvent()) << i;
            xLooks.push_back(g_nEntryLooks.load());
            m_pProcessor->m_xActiveEvents.clear();
        }
        EXPECT_LT(xLooks[1], 2 * xLooks[0] + kTakes)
            << c.pszAhead << ": " << kTakes << " takes looked at " << xLooks[0] << " entries of "
            << kTakes + 2 << " events and at " << xLooks[1] << " of " << (kTakes + 2) * 10;
    }
}

// One batch of a kind runs at a time: while it runs, a later event of
// another kind is taken, and a second batch of the kind waits for its end
// (the directory would otherwise work every batch of a large change to one
// group ahead of another object's change).
TEST_F(EventWorkListTest, ASecondBatchOfAKindWaitsForTheRunningOne) {
    std::vector<VLEventRef> xRemovals;
    for (int i = 0; i < 3; ++i) {
        const VLStringWCHAR sID = vl::UTF8ToWString(std::to_string(i));
        xRemovals.push_back(
            Event<RemoveCollaborativeMemberEvent>(u"", u"CN=g,OU=q", u"{R" + sID + u"}", u"CN=r" + sID));
        ASSERT_EQ(m_pProcessor->QueueEvent(xRemovals.back(), false, false, false, nullptr), 0);
    }
    const VLEventRef xOther = Event<DeleteUserEvent>(u"", u"{U1}", u"CN=u1");
    ASSERT_EQ(m_pProcessor->QueueEvent(xOther, false, false, false, nullptr), 0);

    EXPECT_EQ(m_pProcessor->TakeReadyEvent().Get(), xRemovals[0].Get());
    ASSERT_EQ(m_pProcessor->m_xRunningKinds.size(), 1u);
    const VLStringWCHAR sKind = *m_pProcessor->m_xRunningKinds.begin();
    EXPECT_EQ(m_pProcessor->TakeReadyEvent().Get(), xOther.Get());
    EXPECT_FALSE(m_pProcessor->TakeReadyEvent()) << "a second batch of the running kind was started";
    m_pProcessor->EndBatch(sKind);
    EXPECT_EQ(m_pProcessor->TakeReadyEvent().Get(), xRemovals[1].Get());
    m_pProcessor->m_xActiveEvents.clear();
}

// Another door to the same wait: behind events that each run alone (a large
// deletion), a batch's head is taken by the next free worker, not once every
// one of them is taken; with none of them running the oldest goes first.
TEST_F(EventWorkListTest, ABatchsHeadGoesBeforeEventsRunningAloneOnceOneRuns) {
    std::vector<VLEventRef> xAlone;
    for (int i = 0; i < 3; ++i) {
        const VLStringWCHAR sID = vl::UTF8ToWString(std::to_string(i));
        xAlone.push_back(Event<DeleteUserEvent>(u"", u"{D" + sID + u"}", u"CN=d" + sID));
        ASSERT_EQ(m_pProcessor->QueueEvent(xAlone.back(), false, false, false, nullptr), 0);
    }
    const VLEventRef xRemoval = Event<RemoveCollaborativeMemberEvent>(u"", u"CN=g,OU=q", u"{R}", u"CN=r");
    ASSERT_EQ(m_pProcessor->QueueEvent(xRemoval, false, false, false, nullptr), 0);

    EXPECT_EQ(m_pProcessor->TakeReadyEvent().Get(), xAlone[0].Get());
    EXPECT_EQ(m_pProcessor->TakeReadyEvent().Get(), xRemoval.Get()) << "the batch waited for every deletion";
    EXPECT_EQ(m_pProcessor->TakeReadyEvent().Get(), xAlone[1].Get());
    m_pProcessor->m_xActiveEvents.clear();
}

TEST_F(EventWorkListTest, WorkListAndObjectMapLoadFromStoredTransactionsOnce) {
    const VLEventRef xMove = m_env.Inserted<MoveUserEvent>(u"CN=u,OU=a", u"{U1}", u"CN=u,OU=b");
    const VLEventRef xSync = m_env.Inserted<SynchronizePolicyEvent>(kNullGUID, u"", 7);
    const VLEventRef xCreate = m_env.Inserted<CreateUserEvent>(u"{U2}", u"CN=v");

    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    EXPECT_EQ(m_pProcessor->m_xObjectTransactions.Get(u"{U1}").size(), 1u);
    EXPECT_EQ(m_pProcessor->m_xObjectTransactions.Get(kNullGUID).front().nPolicyID, 7);
    // A parsed deletion of the first user waits for the stored move.
    const VLEventRef xDelete = Event<DeleteUserEvent>(u"DC1|1", u"{U1}", u"CN=u,OU=b");
    ASSERT_EQ(FromMonitor(xDelete), 0);
    EXPECT_EQ(xDelete->GetDependentTransactionID(), xMove->GetTransactionID());

    // The log file of a transaction whose row went before it (a kill in
    // between) is deleted by the load; a stored transaction's stays.
    xMove->WriteLog(-1, u"stored");
    const std::filesystem::path xOrphan = m_env.m_dir / "translog" / "99.log";
    std::ofstream(xOrphan) << "finished\n";
    ASSERT_EQ(m_pProcessor->LoadWorkList(), 0);
    EXPECT_FALSE(std::filesystem::exists(xOrphan));
    EXPECT_TRUE(std::filesystem::exists(vl::WStringToUTF8(xMove->GetLogFileSpec())));
    EXPECT_EQ(m_pProcessor->GetState(), vl::qv::engine::qv_processing_stopped);
    EXPECT_EQ(m_pProcessor->WorkListIDs(),
              (std::vector<std::int64_t>{xMove->GetTransactionID(), xSync->GetTransactionID(),
                                         xCreate->GetTransactionID(), xDelete->GetTransactionID()}));
    // Every stored transaction is queued already: the second pass adds nothing.
    EXPECT_EQ(m_pProcessor->ReloadTransactions(), vl::VLR_NO_OPERATION);
    EXPECT_EQ(m_pProcessor->WorkListIDs().size(), 4u);
    EXPECT_EQ(m_pProcessor->m_xObjectTransactions.Get(u"{U1}").size(), 2u);
}

// ---- The parser thread ------------------------------------------------------

class EventParserTest : public EventWorkListTest {
protected:
    // Waits until every stored request is done (or 20 s pass).
    bool WaitForPendingDone() {
        for (int i = 0; i < 400; ++i) {
            if (Rows("SELECT count(*) FROM pending_events", "ecache.db").front() == "0" &&
                m_pProcessor->GetIncomingCount() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::vector<std::string> Transactions() {
        return Rows("SELECT event_type, object_guid FROM transactions ORDER BY id");
    }
    // Monitor DC1's request for {BAD} (the tests make it fail), then DC2's for {U1}.
    void AcceptFailingThenGoodRequest() {
        ASSERT_EQ(m_pProcessor->AcceptEvent(
                      MonitorRequest(u"DC1", Ere(1, MonitorRecord(2, 1, u"{BAD}", u"<FDN>CN=x</FDN>")))),
                  0);
        ASSERT_EQ(m_pProcessor->AcceptEvent(
                      MonitorRequest(u"DC2", Ere(1, MonitorRecord(2, 1, u"{U1}", u"<FDN>CN=a</FDN>")))),
                  0);
    }
    // The duplicate keys in the event cache without the digest of the record.
    std::vector<std::string> Keys() {
        std::vector<std::string> x = Rows("SELECT event_hash FROM transactions ORDER BY id", "ecache.db");
        for (std::string& s : x) s = s.substr(0, s.rfind('|'));
        return x;
    }
};

TEST_F(EventParserTest, RequestsBecomeTransactionsInOrderOnceTheObjectMapIsKnown) {
    // A move of U1 stored by an earlier run.
    const VLEventRef xStoredMove = m_env.Inserted<MoveUserEvent>(u"CN=a,OU=1", u"{U1}", u"CN=a,OU=2");
    ASSERT_TRUE(m_pProcessor->Start());
    ASSERT_EQ(
        m_pProcessor->AcceptEvent(MonitorRequest(
            u"DC1", Ere(15, MonitorRecord(2, 1, u"{U1}", u"<FDN>CN=a,OU=2</FDN>")) +
                        Ere(16, u"<Event><Version>5</Version><GUID>{X}</GUID></Event>") +
                        Ere(17, MonitorRecord(4, 1, u"{U2}",
                                              u"<FDN><Old>CN=b,OU=1</Old><New>CN=b,OU=2</New></FDN>")))),
        0);
    // "DC11" + "5" and "DC1" + "15" run together to the same text: both count.
    ASSERT_EQ(m_pProcessor->AcceptEvent(
                  MonitorRequest(u"DC11", Ere(5, MonitorRecord(2, 1, u"{U3}", u"<FDN>CN=c</FDN>")))),
              0);
    // The backlog waits on disk until the per-object map is known.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Rows("SELECT count(*) FROM pending_events", "ecache.db").front(), "2");
    EXPECT_EQ(Transactions().size(), 1u);

    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(WaitForPendingDone());
    EXPECT_EQ(Transactions(), (std::vector<std::string>{"2|{U1}", "4|{U1}", "2|{U2}", "4|{U3}"}));
    const auto xDelete = Rows(
        "SELECT dependent_transaction_id FROM transactions WHERE event_type = 4 "
        "AND object_guid = '{U1}'");
    EXPECT_EQ(xDelete, std::vector<std::string>{std::to_string(xStoredMove->GetTransactionID())});
    EXPECT_EQ(Keys(), (std::vector<std::string>{"{DC1}|15", "{DC1}|17", "{DC11}|5"}));

    // The same batch posted again (its reply went missing) adds nothing.
    ASSERT_EQ(m_pProcessor->AcceptEvent(
                  MonitorRequest(u"DC11", Ere(5, MonitorRecord(2, 1, u"{U3}", u"<FDN>CN=c</FDN>")))),
              0);
    ASSERT_TRUE(WaitForPendingDone());
    EXPECT_EQ(Transactions().size(), 4u);
    m_pProcessor->Shutdown();
}

// Single-event requests of one monitor stored before a restart keep their own
// sequence numbers, so the second is no duplicate of the first.
TEST_F(EventParserTest, StoredSingleEventRequestsAllQueueAfterARestart) {
    for (std::uint64_t nSequence : {9, 10}) {
        ASSERT_EQ(m_pProcessor->AcceptEvent(MonitorRequest(
                      u"DC2", MonitorRecord(2, 1, nSequence == 9 ? u"{U1}" : u"{U2}", u"<FDN>CN=e</FDN>"), 1,
                      nSequence)),
                  0);
    }
    m_pProcessor = &m_globals.NewProcessor<ViewProcessor>();
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(m_pProcessor->Start());
    ASSERT_TRUE(WaitForPendingDone());
    EXPECT_EQ(Transactions(), (std::vector<std::string>{"4|{U1}", "4|{U2}"}));
    EXPECT_EQ(Keys(), (std::vector<std::string>{"{DC2}|9", "{DC2}|10"}));
    m_pProcessor->Shutdown();
}

// A backlog of requests is applied in write scopes of many requests: the
// commits (and connections) of the parser are paid per scope, not per request
// nor per slice of a monitor's events;
// every record still becomes its transaction in order, and no pending row
// stays.
TEST_F(EventParserTest, ABacklogOfRequestsSharesItsCommits) {
    constexpr int kRequests = 200;
    static std::atomic<int> s_nScopes;
    s_nScopes = 0;
    // Scopes bounded by their slice of events alone, not by the time a loaded
    // machine takes.
    m_pProcessor->m_nScopeMilliseconds = 600000;
    vl::qv::engine::SetEventFaultHook([](const char* pszPoint) {
        if (std::string(pszPoint) == "after-main-commit") ++s_nScopes;
    });
    ASSERT_TRUE(m_pProcessor->Start());
    std::vector<std::string> xExpected;
    for (int i = 0; i < kRequests; ++i) {
        VLStringWCHAR sEREs;
        for (int k = 0; k < 5; ++k) {
            const VLStringWCHAR sGUID = vl::UTF8ToWString("{U" + std::to_string(i * 5 + k) + "}");
            sEREs += Ere(static_cast<std::uint64_t>(i * 5 + k + 1),
                         MonitorRecord(2, 1, sGUID, u"<FDN>CN=x</FDN>"));
            xExpected.push_back("4|" + vl::WStringToUTF8(sGUID));
        }
        ASSERT_EQ(m_pProcessor->AcceptEvent(MonitorRequest(u"DC1", sEREs)), 0);
    }
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(WaitForPendingDone());
    m_pProcessor->Shutdown();
    EXPECT_EQ(Transactions(), xExpected);
    EXPECT_LE(s_nScopes.load(), kRequests / 4) << "scopes for " << kRequests << " requests";
    // Its events share the commits by hundreds, not by a monitor's slice.
    EXPECT_LE(s_nScopes.load(), kRequests * 5 / 250)
        << s_nScopes.load() << " scopes for " << kRequests * 5 << " events";
}

// A worker's write holds the main database for a while (well within the
// scope's wait for it): the parser waits for it holding neither the event
// cache's database, which the intake stores the requests in (they are
// accepted meanwhile), nor the processor's lock, which the other workers take
// to take and finish events (a worker's look, again and again through the
// write); the backlog is taken in once the write ends.
TEST_F(EventParserTest, AWorkersWriteHoldsUpNeitherTheIntakeNorTheOtherWorkers) {
    ASSERT_TRUE(m_pProcessor->Start());
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    sqlite3* pWriter = nullptr;
    ASSERT_EQ(sqlite3_open((m_env.m_dir / "dbase.db").string().c_str(), &pWriter), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(pWriter, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto tWrite = std::chrono::steady_clock::now();
    constexpr int kRequests = 20;
    StoreUserRequests(0, kRequests);
    int nLooks = 0, nRefused = 0;
    while (std::chrono::steady_clock::now() - tWrite < std::chrono::milliseconds(600)) {
        ++nLooks;
        if (m_pProcessor->TryLockFor(200))
            m_pProcessor->Unlock();
        else
            ++nRefused;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(sqlite3_exec(pWriter, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(pWriter);
    ASSERT_TRUE(WaitForPendingDone());
    m_pProcessor->Shutdown();
    EXPECT_EQ(nRefused, 0) << "of " << nLooks << " looks at the processor's lock during the write";
    EXPECT_EQ(Transactions().size(), static_cast<std::size_t>(kRequests));
}

// A worker may hold the processor's lock for a while (queueing a follow-on
// event, a long list operation): the parser then waits for it, but the intake
// does not. Every request is stored and answered while the lock is held, and
// they all become transactions once it is let go. The control takes the same
// requests with nobody holding the lock.
class LockHolder {
public:
    explicit LockHolder(EventProcessor& xProcessor) {
        m_xThread = std::thread([this, &xProcessor] {
            xProcessor.Lock();
            std::unique_lock xGuard(m_xMutex);
            m_bLocked = true;
            m_xCondition.notify_all();
            // Let go when told, or after a minute (an intake stuck behind the lock).
            m_bHeldToTheEnd =
                m_xCondition.wait_for(xGuard, std::chrono::minutes(1), [this] { return m_bLetGo; });
            xGuard.unlock();
            xProcessor.Unlock();
        });
        std::unique_lock xGuard(m_xMutex);
        m_xCondition.wait(xGuard, [this] { return m_bLocked; });
    }
    ~LockHolder() { LetGo(); }
    // True when the lock was held until now.
    bool LetGo() {
        if (m_xThread.joinable()) {
            {
                std::lock_guard xGuard(m_xMutex);
                m_bLetGo = true;
            }
            m_xCondition.notify_all();
            m_xThread.join();
        }
        return m_bHeldToTheEnd;
    }

private:
    std::mutex m_xMutex;
    std::condition_variable m_xCondition;
    bool m_bLocked = false, m_bLetGo = false, m_bHeldToTheEnd = false;
    std::thread m_xThread;
};

TEST_F(EventParserTest, RequestsAreTakenInWhileAWorkerHoldsTheProcessorsLock) {
    ASSERT_TRUE(m_pProcessor->Start());
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    constexpr int kRequests = 20;
    int nFirst = 0;
    for (const bool bHeld : {false, true}) {
        SCOPED_TRACE(bHeld ? "a worker holds the processor's lock" : "control: nobody holds it");
        std::optional<LockHolder> xWorker;
        if (bHeld) xWorker.emplace(*m_pProcessor);
        StoreUserRequests(nFirst, nFirst + kRequests);
        if (xWorker) {
            // Stored, and none queued: the parser did wait for the lock.
            EXPECT_EQ(Rows("SELECT count(*) FROM pending_events", "ecache.db").front(),
                      std::to_string(kRequests));
            EXPECT_EQ(Transactions().size(), static_cast<std::size_t>(nFirst));
            EXPECT_TRUE(xWorker->LetGo()) << "the lock was let go only after a minute";
        }
        nFirst += kRequests;
        ASSERT_TRUE(WaitForPendingDone());
        EXPECT_EQ(Transactions().size(), static_cast<std::size_t>(nFirst));
    }
    m_pProcessor->Shutdown();
}

// The intake stores requests while the parser's write scope is open (events
// of an earlier request queued, none committed): the scope holds the event
// cache's database, where the intake stores, only for its commit, so that the
// monitors' posts do not take turns with the parser's scopes. The requests
// posted from inside the scope are answered at once and join it: a repeat of
// the scope's own request (its reply went missing) is dropped by the keys the
// scope has not written yet, and every record becomes its transaction once,
// in order, in one commit.
EventProcessor* g_pScopeProcessor = nullptr;
EventsEnvironment* g_pScopeEnv = nullptr;
VLStringWCHAR g_sScopeRequest;
std::atomic<bool> g_bPostedInScope{false};
std::atomic<int> g_nScopeCommits{0};
std::vector<vl::VLResult> g_xStoredInScope;
std::string g_sRowsInScope;

TEST_F(EventParserTest, TheIntakeStoresWhileTheParsersScopeIsOpen) {
    g_pScopeProcessor = m_pProcessor;
    g_pScopeEnv = &m_env;
    g_sScopeRequest = Ere(1, MonitorRecord(2, 1, u"{U1}", u"<FDN>CN=a</FDN>")) +
                      Ere(2, MonitorRecord(2, 1, u"{U2}", u"<FDN>CN=b</FDN>")) +
                      Ere(3, MonitorRecord(2, 1, u"{U3}", u"<FDN>CN=c</FDN>"));
    g_bPostedInScope = false;
    g_nScopeCommits = 0;
    g_xStoredInScope.clear();
    g_sRowsInScope.clear();
    // One scope for the three requests, however long a loaded machine takes.
    m_pProcessor->m_nScopeMilliseconds = 600000;
    vl::qv::engine::SetEventFaultHook([](const char* pszPoint) {
        const std::string sPoint = pszPoint;
        if (sPoint == "after-main-commit") ++g_nScopeCommits;
        if (sPoint != "between-events" || g_bPostedInScope.exchange(true)) return;
        g_xStoredInScope.push_back(g_pScopeProcessor->AcceptEvent(MonitorRequest(u"DC1", g_sScopeRequest)));
        g_xStoredInScope.push_back(g_pScopeProcessor->AcceptEvent(
            MonitorRequest(u"DC1", Ere(4, MonitorRecord(2, 1, u"{U4}", u"<FDN>CN=d</FDN>")))));
        g_sRowsInScope = g_pScopeEnv->Rows("SELECT count(*) FROM transactions", "dbase.db").front() + "|" +
                         g_pScopeEnv->Rows("SELECT count(*) FROM pending_events", "ecache.db").front();
    });
    ASSERT_TRUE(m_pProcessor->Start());
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_EQ(m_pProcessor->AcceptEvent(MonitorRequest(u"DC1", g_sScopeRequest)), 0);
    ASSERT_TRUE(WaitForPendingDone());
    m_pProcessor->Shutdown();
    ASSERT_TRUE(g_bPostedInScope.load()) << "the parser's scope never queued a second event";
    EXPECT_EQ(g_xStoredInScope, (std::vector<vl::VLResult>{0, 0}))
        << "the intake waited for the parser's scope";
    // Nothing of the scope committed yet; the three requests stored.
    EXPECT_EQ(g_sRowsInScope, "0|3");
    EXPECT_EQ(g_nScopeCommits.load(), 1);
    EXPECT_EQ(Transactions(), (std::vector<std::string>{"4|{U1}", "4|{U2}", "4|{U3}", "4|{U4}"}));
    EXPECT_EQ(Keys(), (std::vector<std::string>{"{DC1}|1", "{DC1}|2", "{DC1}|3", "{DC1}|4"}));
}

// A stored request is the parser's work alone: the intake wakes the parser,
// not the workers, each of which would take the processor's lock for a look
// at the work list, which the parser then waits for (hundreds of times a
// second while a monitor posts a large change). Idle workers look once a
// second on their own; the control counts their looks while nothing is
// stored, for as long as the storing took.
std::atomic<int> g_nWorkerLooks{0};

TEST_F(EventParserTest, AStoredRequestWakesTheParserNotTheWorkers) {
    constexpr int kRequests = 200;
    m_globals.GetConfig().m_nWorkerThreadCount = 2;
    g_nWorkerLooks = 0;
    vl::qv::engine::SetEventFaultHook([](const char* pszPoint) {
        if (std::string(pszPoint) == "worker-look") ++g_nWorkerLooks;
    });
    // The workers only: the requests stay stored, and no event wakes them.
    ASSERT_EQ(m_pProcessor->StartProcessing(), 0);
    const auto tStart = std::chrono::steady_clock::now();
    const int nBefore = g_nWorkerLooks.load();
    StoreUserRequests(0, kRequests);
    const int nStoring = g_nWorkerLooks.load() - nBefore;
    const auto tStoring = std::chrono::steady_clock::now() - tStart;
    const int nIdleBefore = g_nWorkerLooks.load();
    std::this_thread::sleep_for(tStoring);
    const int nIdle = g_nWorkerLooks.load() - nIdleBefore;
    // The parser takes them all once it runs.
    ASSERT_TRUE(m_pProcessor->Start());
    ASSERT_TRUE(WaitForPendingDone());
    m_pProcessor->Shutdown();
    EXPECT_LT(nStoring, kRequests) << "the workers looked " << nStoring << " times while " << kRequests
                                   << " requests were stored (" << nIdle << " times idle as long)";
    EXPECT_EQ(Transactions().size(), static_cast<std::size_t>(kRequests));
}

// Duplicate keys belong to the sending monitor: a true repeat (the same
// stored record sent again) is dropped; a monitor that numbers from 1 again
// (its state folder was lost) has its new records applied; another sender's
// records under the monitor's NAME and numbers neither drop nor are dropped
// by the monitor's own.
TEST_F(EventParserTest, DuplicateKeysBelongToTheSendingMonitor) {
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(m_pProcessor->Start());
    const VLStringWCHAR sFirst = Ere(1, MonitorRecord(2, 1, u"{U1}", u"<FDN>CN=a</FDN>"));
    const VLStringWCHAR kMonitor = u"{5A5A0000-0000-4000-8000-0000000000D1}";
    const VLStringWCHAR kOther = u"{5A5A0000-0000-4000-8000-0000000000E9}";
    ASSERT_EQ(m_pProcessor->AcceptEvent(MonitorRequest(u"DC1", sFirst, 2, 0, kOther)), 0);
    ASSERT_EQ(m_pProcessor->AcceptEvent(MonitorRequest(u"DC1", sFirst, 2, 0, kMonitor)), 0);
    ASSERT_EQ(m_pProcessor->AcceptEvent(MonitorRequest(u"DC1", sFirst, 2, 0, kMonitor)), 0);
    ASSERT_EQ(m_pProcessor->AcceptEvent(MonitorRequest(
                  u"DC1", Ere(1, MonitorRecord(2, 1, u"{U2}", u"<FDN>CN=b</FDN>")), 2, 0, kMonitor)),
              0);
    ASSERT_TRUE(WaitForPendingDone());
    EXPECT_EQ(Transactions(), (std::vector<std::string>{"4|{U1}", "4|{U1}", "4|{U2}"}));
    const std::string sOther = vl::WStringToUTF8(kOther), sMonitor = vl::WStringToUTF8(kMonitor);
    EXPECT_EQ(Keys(), (std::vector<std::string>{sOther + "|1", sMonitor + "|1", sMonitor + "|1"}));
    m_pProcessor->Shutdown();
}

// A request that keeps failing for another reason than being unreadable is
// set aside after its tries with an Error naming it: its row stays, and the
// requests behind it become transactions.
TEST_F(EventParserTest, PersistentlyFailingRequestIsSetAsideAndTheQueueMovesOn) {
    m_env.Exec(
        "CREATE TRIGGER fail BEFORE INSERT ON transactions WHEN NEW.object_guid = '{BAD}' "
        "BEGIN SELECT abs(-9223372036854775808); END");
    m_pProcessor->m_nRequestAttempts = 3;
    m_pProcessor->GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_INFORMATIONAL);
    static std::atomic<bool> s_bSetAside;
    s_bSetAside = false;
    vl::qv::engine::SetEventFaultHook([](const char* pszPoint) {
        if (std::string(pszPoint) == "request-set-aside") s_bSetAside = true;
    });
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(m_pProcessor->Start());
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(AcceptFailingThenGoodRequest());
    bool bDone = false;
    for (int i = 0; i < 1200 && !bDone; ++i) {
        bDone = Transactions().size() == 1 && m_pProcessor->GetIncomingCount() == 0 && s_bSetAside;
        if (!bDone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_pProcessor->Shutdown();
    const std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bDone)
        << "waited 60 s for the second request's transaction and the first's setting aside; saw "
        << Transactions().size();
    EXPECT_EQ(Transactions(), (std::vector<std::string>{"4|{U1}"}));
    EXPECT_EQ(Rows("SELECT count(*) FROM pending_events WHERE eventdata LIKE '%{BAD}%'", "ecache.db").front(),
              "1");
    EXPECT_NE(sLog.find("of Event Monitor 'DC1' failed 3 times, the last with result "), std::string::npos)
        << sLog;
}

// A request of the same monitor taken into a scope after the one before it
// was done, and failing there, fails only itself: the one before it becomes
// its transaction once, the failing one is set aside after its own tries, and
// the monitor's request behind it is applied in its order.
TEST_F(EventParserTest, ARequestTakenIntoAScopeAndFailingThereFailsOnlyItself) {
    m_env.Exec(
        "CREATE TRIGGER fail BEFORE INSERT ON transactions WHEN NEW.object_guid = '{BAD}' "
        "BEGIN SELECT abs(-9223372036854775808); END");
    m_pProcessor->m_nRequestAttempts = 3;
    m_pProcessor->m_nScopeMilliseconds = 600000;
    for (const char16_t* pszGUID : {u"{U1}", u"{BAD}", u"{U2}"}) {
        ASSERT_EQ(m_pProcessor->AcceptEvent(
                      MonitorRequest(u"DC1", Ere(1, MonitorRecord(2, 1, pszGUID, u"<FDN>CN=x</FDN>")))),
                  0);
    }
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(m_pProcessor->Start());
    bool bDone = false;
    for (int i = 0; i < 1200 && !bDone; ++i) {
        bDone = Transactions().size() == 2 && m_pProcessor->GetIncomingCount() == 0;
        if (!bDone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_pProcessor->Shutdown();
    EXPECT_TRUE(bDone) << "waited 60 s for the two good requests; saw " << Transactions().size();
    EXPECT_EQ(Transactions(), (std::vector<std::string>{"4|{U1}", "4|{U2}"}));
    EXPECT_EQ(Rows("SELECT count(*) FROM pending_events", "ecache.db").front(), "1");
}

// A request that keeps failing waits out its pauses alone: the request of
// another monitor behind it is applied meanwhile, and the failing one still
// goes through once its cause is gone.
TEST_F(EventParserTest, AFailingRequestBacksOffAloneWhileOtherMonitorsAreServed) {
    m_env.Exec(
        "CREATE TRIGGER fail BEFORE INSERT ON transactions WHEN NEW.object_guid = '{BAD}' "
        "BEGIN SELECT abs(-9223372036854775808); END");
    m_pProcessor->m_nRequestAttempts = 1000;  // never set aside here
    // Both wait on disk until the per-object map is known: the failing one
    // is taken first.
    ASSERT_NO_FATAL_FAILURE(AcceptFailingThenGoodRequest());
    ASSERT_TRUE(m_pProcessor->Start());
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    const auto fnWaitFor = [&](const std::vector<std::string>& xExpected) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Transactions() != xExpected && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Transactions() == xExpected;
    };
    ASSERT_TRUE(fnWaitFor({"4|{U1}"})) << "the second monitor's request waited for the failing one";
    EXPECT_EQ(Rows("SELECT count(*) FROM pending_events WHERE eventdata LIKE '%{BAD}%'", "ecache.db").front(),
              "1");
    m_env.Exec("DROP TRIGGER fail");
    EXPECT_TRUE(fnWaitFor({"4|{U1}", "4|{BAD}"}));
    EXPECT_TRUE(WaitForPendingDone());
    m_pProcessor->Shutdown();
}

// A request set aside while the main database is held locked is applied
// while the engine runs: at once when a later request of its monitor goes
// through, or after the longer pause; meanwhile it is listed with its monitor.
class SetAsideRequestTest : public EventParserTest, public testing::WithParamInterface<bool> {};

TEST_P(SetAsideRequestTest, IsAppliedWithoutARestartOnceTheLockIsGone) {
    const bool bByLaterRequest = GetParam();
    m_pProcessor->m_nRequestAttempts = 2;
    m_pProcessor->m_nSetAsideRetryMilliseconds = bByLaterRequest ? 600000 : 2000;
    m_pProcessor->m_nSetAsideEarlyDelayMilliseconds = 1000;
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(m_pProcessor->Start());
    sqlite3* pLock = nullptr;
    ASSERT_EQ(sqlite3_open((m_env.m_dir / "dbase.db").string().c_str(), &pLock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(pLock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::int64_t nBefore = vl::GetTime();
    ASSERT_EQ(m_pProcessor->AcceptEvent(
                  MonitorRequest(u"DC1", Ere(1, MonitorRecord(2, 1, u"{U1}", u"<FDN>CN=a</FDN>")))),
              0);
    const auto fnWait = [](const auto& fnDone) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fnDone() && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fnDone();
    };
    const bool bSetAside = fnWait([&] { return !m_pProcessor->GetSetAsideRequests().empty(); });
    sqlite3_exec(pLock, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(pLock);
    ASSERT_TRUE(bSetAside);
    const auto xSetAside = m_pProcessor->GetSetAsideRequests();
    ASSERT_EQ(xSetAside.size(), 1u);
    EXPECT_EQ(xSetAside[0].sMonitor, VLStringWCHAR(u"DC1"));
    EXPECT_GE(xSetAside[0].nSince, nBefore);
    std::vector<std::string> xExpected{"4|{U1}"};
    if (bByLaterRequest) {
        ASSERT_EQ(m_pProcessor->AcceptEvent(
                      MonitorRequest(u"DC1", Ere(2, MonitorRecord(2, 1, u"{U2}", u"<FDN>CN=b</FDN>")))),
                  0);
        xExpected.push_back("4|{U2}");
    }
    const auto fnApplied = [&] {
        std::vector<std::string> x = Transactions();
        std::sort(x.begin(), x.end());
        return x;
    };
    EXPECT_TRUE(fnWait([&] { return fnApplied() == xExpected; })) << testing::PrintToString(Transactions());
    EXPECT_TRUE(WaitForPendingDone());
    // The list lets the request go just after its pending row's deletion is
    // committed.
    EXPECT_TRUE(fnWait([&] { return m_pProcessor->GetSetAsideRequests().empty(); }));
    m_pProcessor->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(EventParser, SetAsideRequestTest, testing::Bool(),
                         [](const auto& x) { return x.param ? "ByALaterRequest" : "AfterThePause"; });

// A request committed after the parser found none and before it went to
// sleep wakes that sleep: it is taken long before the idle time is over.
EventProcessor* g_pAccepting = nullptr;

TEST_F(EventParserTest, ARequestCommittedAsTheParserGoesIdleIsTakenAtOnce) {
    m_pProcessor->m_nIdleMilliseconds = 600000;
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    g_pAccepting = m_pProcessor;
    vl::qv::engine::SetEventFaultHook([](const char* pszPoint) {
        if (std::string(pszPoint) != "parser-idle" || g_pAccepting == nullptr) return;
        EventProcessor* pProcessor = std::exchange(g_pAccepting, nullptr);
        EXPECT_EQ(pProcessor->AcceptEvent(
                      MonitorRequest(u"DC1", Ere(1, MonitorRecord(2, 1, u"{U1}", u"<FDN>CN=a</FDN>")))),
                  0);
    });
    ASSERT_TRUE(m_pProcessor->Start());
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Transactions().empty() && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_pAccepting, nullptr) << "the parser never went idle";
    EXPECT_EQ(Transactions(), std::vector<std::string>{"4|{U1}"}) << "the request waited for the idle time";
    m_pProcessor->Shutdown();
}

// A large batch is applied in slices: the request of another monitor that
// waits behind it is applied after the first slice, the batch's records keep
// their order, and a reader of dbase.db is served while the batch is applied.
TEST_F(EventParserTest, ALargeBatchIsAppliedInSlicesWithOtherMonitorsBetween) {
    constexpr int kRecords = 40;
    m_pProcessor->m_nSliceEvents = 10;
    ASSERT_TRUE(m_pProcessor->Start());
    VLStringWCHAR sBatch;
    std::vector<std::string> xExpected;
    for (int i = 1; i <= kRecords; ++i) {
        const std::string sGUID = "{A" + std::to_string(i) + "}";
        sBatch += Ere(i, MonitorRecord(2, 1, vl::UTF8ToWString(sGUID), u"<FDN>CN=a</FDN>"));
        xExpected.push_back("4|" + sGUID);
    }
    xExpected.insert(xExpected.begin() + 10, "4|{B1}");
    // Both wait on disk until the per-object map is known.
    ASSERT_EQ(m_pProcessor->AcceptEvent(MonitorRequest(u"DC1", sBatch)), 0);
    ASSERT_EQ(m_pProcessor->AcceptEvent(
                  MonitorRequest(u"DC2", Ere(1, MonitorRecord(2, 1, u"{B1}", u"<FDN>CN=b</FDN>")))),
              0);

    // A scope committed while the batch is not done: its slices are durable
    // one by one (a reader that looked now and then missed them on a fast run).
    static std::atomic<int> s_nSlicesCommitted;
    s_nSlicesCommitted = 0;
    vl::qv::engine::SetEventFaultHook([](const char* pszPoint) {
        if (std::string(pszPoint) == "after-scope-commit") ++s_nSlicesCommitted;
    });
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(WaitForPendingDone()) << "waited for both requests; transactions: " << Transactions().size();
    EXPECT_EQ(Transactions(), xExpected);
    EXPECT_GE(s_nSlicesCommitted.load(), kRecords / 10 - 1);
    m_pProcessor->Shutdown();
}

// The second record of a batch meets a locked main database (taken once the
// first record's slice of one event is committed): the request is kept and the
// rest queued later, without a second transaction for the first.
sqlite3* g_pLocker = nullptr;
std::string g_sLockFile;

TEST_F(EventParserTest, LockedDatabaseKeepsTheRequestWithoutRepeatingItsFirstEvent) {
    g_sLockFile = (m_env.m_dir / "dbase.db").string();
    vl::qv::engine::SetEventFaultHook([](const char* pszPoint) {
        if (std::string(pszPoint) != "after-scope-commit" || g_pLocker != nullptr) return;
        EXPECT_EQ(sqlite3_open(g_sLockFile.c_str(), &g_pLocker), SQLITE_OK);
        sqlite3_exec(g_pLocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    });
    m_pProcessor->m_nSliceEvents = 1;
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(m_pProcessor->Start());
    ASSERT_EQ(m_pProcessor->AcceptEvent(
                  MonitorRequest(u"DC1", Ere(1, MonitorRecord(2, 1, u"{U1}", u"<FDN>CN=a</FDN>")) +
                                             Ere(2, MonitorRecord(2, 1, u"{U2}", u"<FDN>CN=b</FDN>")))),
              0);
    // Released once the second event has failed at least once.
    for (int i = 0; i < 200 && g_pLocker == nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(g_pLocker, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Rows("SELECT count(*) FROM pending_events", "ecache.db").front(), "1");
    sqlite3_exec(g_pLocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(g_pLocker);
    g_pLocker = nullptr;
    ASSERT_TRUE(WaitForPendingDone());
    EXPECT_EQ(Transactions(), (std::vector<std::string>{"4|{U1}", "4|{U2}"}));
    m_pProcessor->Shutdown();
}

// A worker deletes the row of a finished transaction before the transaction
// leaves the per-object map. An event of the same object parsed in between
// counts that transaction as done: its row names none, it waits for nothing
// and no statement fails on the way.
TEST_F(EventParserTest, ATransactionFinishedBeforeItsDependentIsQueuedCountsAsDone) {
    const VLEventRef xMove = m_env.Inserted<MoveUserEvent>(u"CN=a,OU=1", u"{U1}", u"CN=a,OU=2");
    ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    // The finished move's row is gone; the map still holds it.
    m_env.Exec("DELETE FROM transactions WHERE id = " + std::to_string(xMove->GetTransactionID()));
    ASSERT_EQ(m_pProcessor->m_xObjectTransactions.Get(u"{U1}").size(), 1u);
    ASSERT_TRUE(m_pProcessor->Start());
    m_pProcessor->GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_INFORMATIONAL);
    testing::internal::CaptureStderr();
    ASSERT_EQ(m_pProcessor->AcceptEvent(
                  MonitorRequest(u"DC1", Ere(15, MonitorRecord(2, 1, u"{U1}", u"<FDN>CN=a,OU=2</FDN>")))),
              0);
    const bool bDone = WaitForPendingDone();
    const std::string sLog = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bDone);
    EXPECT_EQ(Rows("SELECT event_type, object_guid, dependent_transaction_id FROM transactions"),
              std::vector<std::string>{"4|{U1}|NULL"});
    EXPECT_EQ(Keys(), std::vector<std::string>{"{DC1}|15"});
    {
        vl::CMTALock xLock(static_cast<vl::CMultiThreadedAccess*>(m_pProcessor));
        ASSERT_EQ(m_pProcessor->m_xWorkList.size(), 1u);
        EXPECT_EQ(m_pProcessor->m_xWorkList.front()->GetDependentTransactionID(), -1) << "it may run now";
    }
    EXPECT_EQ(sLog.find("FOREIGN KEY"), std::string::npos) << sLog;
    EXPECT_EQ(sLog.find("constraint violation"), std::string::npos) << sLog;
    m_pProcessor->Shutdown();
}

}  // namespace

// ---- Crash points -------------------------------------------------------------

// Requests accepted by one process; a child runs the parser on the same files
// and kills itself at a fault point; a fresh child finishes the work. Every
// record comes out as exactly one transaction, in order, whatever the point.
class EventCrashTest : public EventParserTest {
protected:
    // 0 exit code, or -signal.
    int RunChild(std::vector<std::string> xArgs) {
        xArgs.insert(xArgs.begin(), m_env.m_dir.string());
        return qvtest::RunTestProgram("engine_event_crash_child", std::move(xArgs));
    }
};

TEST_F(EventCrashTest, EveryRecordOnceWhereverTheParserIsKilled) {
    const struct {
        const char* point;
        const char* hit;
    } kCases[] = {
        {"after-main-insert", "2"},     {"after-cache-commit", "1"}, {"between-events", "2"},
        {"before-pending-delete", "1"}, {"after-cache-commit", "4"}, {"after-main-commit", "1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.point) + " #" + c.hit);
        TearDown();
        SetUp();
        ASSERT_EQ(m_pProcessor->AcceptEvent(MonitorRequest(
                      u"DC1", Ere(15, MonitorRecord(2, 1, u"{U1}", u"<FDN>CN=a</FDN>")) +
                                  Ere(16, MonitorRecord(4, 1, u"{U2}",
                                                        u"<FDN><Old>CN=b</Old><New>CN=c</New></FDN>")) +
                                  Ere(17, MonitorRecord(2, 1, u"{U3}", u"<FDN>CN=d</FDN>")))),
                  0);
        ASSERT_EQ(m_pProcessor->AcceptEvent(
                      MonitorRequest(u"DC2", MonitorRecord(2, 1, u"{U4}", u"<FDN>CN=e</FDN>"), 1, 9)),
                  0);
        m_globals.m_pProcessor.reset();

        EXPECT_EQ(RunChild({c.point, c.hit}), -SIGKILL);
        EXPECT_EQ(RunChild({}), 0);
        EXPECT_EQ(Transactions(), (std::vector<std::string>{"4|{U1}", "2|{U2}", "4|{U3}", "4|{U4}"}));
        EXPECT_EQ(Rows("SELECT count(DISTINCT event_hash), count(*) FROM transactions", "ecache.db"),
                  std::vector<std::string>{"4|4"});
        m_pProcessor = &m_globals.NewProcessor<ViewProcessor>();
    }
}

// An event killed right after its row was committed (before its cache entry)
// still waits for the earlier transaction of its object once the rows are
// loaded again.
TEST_F(EventCrashTest, ARowWrittenBeforeAKillKeepsTheTransactionItWaitsFor) {
    ASSERT_EQ(
        m_pProcessor->AcceptEvent(MonitorRequest(
            u"DC1", Ere(1, MonitorRecord(4, 1, u"{U1}", u"<FDN><Old>CN=a</Old><New>CN=b</New></FDN>")) +
                        Ere(2, MonitorRecord(4, 1, u"{U1}", u"<FDN><Old>CN=b</Old><New>CN=c</New></FDN>")))),
        0);
    m_globals.m_pProcessor.reset();
    // Killed once the second row is committed, whether the parser's scope
    // committed the two together or one by one.
    EXPECT_EQ(RunChild({"after-main-commit", "rows:2"}), -SIGKILL);
    const std::vector<std::string> xStored{"1|NULL", "2|1"};
    EXPECT_EQ(Rows("SELECT id, dependent_transaction_id FROM transactions ORDER BY id"), xStored);
    EXPECT_EQ(RunChild({}), 0);
    EXPECT_EQ(Rows("SELECT id, dependent_transaction_id FROM transactions ORDER BY id"), xStored);
    m_pProcessor = &m_globals.NewProcessor<ViewProcessor>();
}
