// Intake of monitors' event record requests on a real ecache.db: a request
// answered 0 is committed (another connection sees it at once, a killed
// process keeps it), concurrent posts share commits and queue in id order,
// failures store and queue nothing (a failed group fails every caller in
// it), and the stored backlog comes back in order after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/events/qv_event_worklist.h"
#include "engine/events/qv_pending_event_writer.h"
#include "support/engine_events_env.h"

namespace {

using namespace qvtest;
using vl::qv::engine::EventProcessor;
using vl::qv::engine::PendingEventEntry;
using vl::qv::engine::PendingEventWriter;
using vl::qv::engine::QVEventRequest;

// The processor with its queue and state in reach of the tests.
class IntakeProcessor : public EventProcessor {
public:
    void ForceState(std::int32_t nState) { m_nState = nState; }
    // Pending row id and monitor name of every queued request, in order, as
    // the parser reads them.
    std::vector<std::string> Queue() {
        std::vector<std::string> x;
        for (PendingEventEntry& e : Entries())
            x.push_back(std::to_string(e.nPendingID) + "|" + vl::WStringToUTF8(e.xRequest.GetName()));
        return x;
    }
    std::uint64_t FrontSequence() {
        const std::vector<PendingEventEntry> xEntries = Entries();
        return xEntries.empty() ? ~0ull : xEntries.front().xRequest.GetSequence();
    }

private:
    std::vector<PendingEventEntry> Entries() {
        std::vector<PendingEventEntry> xEntries;
        {
            vl::CCritSecLock xIncoming(m_xIncomingLock);
            xEntries.assign(m_xIncoming.begin(), m_xIncoming.end());
        }
        for (PendingEventEntry& e : xEntries) {
            EXPECT_EQ(ReadPendingRequest(e, GetLogHandle()), 0);
            EXPECT_EQ(e.sSender, e.xRequest.GetDuplicateKeyOwner());
        }
        return xEntries;
    }
};

QVEventRequest Request(const std::string& sName, std::uint64_t nSequence = 0) {
    QVEventRequest x;
    x.SetComponent(2);
    x.SetOperation(4);
    x.SetVersion(nSequence != 0 ? 1 : 2);
    x.SetSequence(nSequence);
    x.SetName(vl::UTF8ToWString(sName));
    x.SetEREs(u"<ERE><Sequence>1</Sequence><Event><Version>5</Version><Type>6</Type></Event></ERE>");
    return x;
}

// Holds the writer at its next commit until released, so that the callers
// who arrive meanwhile form the group after it together.
class CommitGate {
public:
    static void Arm() {
        std::lock_guard<std::mutex> xGuard(s_xLock);
        s_bArmed = true;
        s_bHeld = s_bReleased = false;
        vl::qv::engine::SetEventFaultHook(&Hook);
    }
    static bool WaitHeld() {
        std::unique_lock<std::mutex> xGuard(s_xLock);
        return s_xChange.wait_for(xGuard, std::chrono::seconds(60), [] { return s_bHeld; });
    }
    static void Release() {
        {
            std::lock_guard<std::mutex> xGuard(s_xLock);
            s_bReleased = true;
        }
        s_xChange.notify_all();
        vl::qv::engine::SetEventFaultHook(nullptr);
    }

private:
    static void Hook(const char* pszPoint) {
        if (std::string(pszPoint) != "intake-before-commit") return;
        std::unique_lock<std::mutex> xGuard(s_xLock);
        if (!s_bArmed) return;
        s_bArmed = false;
        s_bHeld = true;
        s_xChange.notify_all();
        s_xChange.wait(xGuard, [] { return s_bReleased; });
    }
    static inline std::mutex s_xLock;
    static inline std::condition_variable s_xChange;
    static inline bool s_bArmed = false, s_bHeld = false, s_bReleased = false;
};

class EventIntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.SetUp();
        m_env.OpenECache();
    }
    void TearDown() override { m_env.TearDown(); }

    // "id|NAME" of every stored request, as another connection reads them.
    std::vector<std::string> Stored() {
        return m_env.Rows(
            "SELECT id || '|' || substr(eventdata, instr(eventdata, '<NAME>') + 6, "
            "instr(eventdata, '</NAME>') - instr(eventdata, '<NAME>') - 6) FROM pending_events ORDER BY id",
            "ecache.db");
    }
    void Exec(const std::string& sql) { m_env.Exec(sql, "ecache.db"); }

    EventsEnvironment m_env;
};

TEST_F(EventIntakeTest, RefusalsWriteNothingAndShutDownStillStores) {
    struct Case {
        const char* name;
        bool accepting;
        std::int32_t state;
        vl::VLResult result;
    };
    const Case cases[] = {
        {"not accepting", false, 2, 1}, {"not accepting while shutting down", false, 4, 1},
        {"shutting down", true, 4, 8},  {"loaded, stopped", true, 2, 0},
        {"shut down", true, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("DELETE FROM pending_events");
        IntakeProcessor xProcessor;
        xProcessor.SetAccepting(u"Command Line Request", c.accepting);
        EXPECT_EQ(xProcessor.GetNotAcceptingReason(), c.accepting ? u"" : u"Command Line Request");
        xProcessor.ForceState(c.state);
        EXPECT_EQ(xProcessor.AcceptEvent(Request("DC1")), c.result);
        const auto xStored = Stored();
        EXPECT_EQ(xStored.size(), c.result == 0 ? 1u : 0u);
        EXPECT_EQ(xProcessor.Queue(), xStored);
    }
    // A request that fails validation cannot be stored.
    Exec("DELETE FROM pending_events");
    IntakeProcessor xProcessor;
    QVEventRequest xInvalid = Request("DC1");
    xInvalid.SetOperation(5);
    EXPECT_EQ(xProcessor.AcceptEvent(xInvalid), 45);
    EXPECT_EQ(Stored(), std::vector<std::string>{});
}

// Each caller that hears 0 finds its row with another connection at once;
// the queue holds every request once, in id order.
TEST_F(EventIntakeTest, ConcurrentPostsAreCommittedBeforeTheyAreAnswered) {
    IntakeProcessor xProcessor;
    constexpr int kCallers = 64;
    std::vector<std::thread> xThreads;
    std::vector<vl::VLResult> xResults(kCallers, -1);
    std::vector<std::vector<std::string>> xSeen(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        xThreads.emplace_back([&, i] {
            const std::string sName = "DC" + std::to_string(i);
            xResults[i] = xProcessor.AcceptEvent(Request(sName));
            xSeen[i] = m_env.Rows(
                "SELECT COUNT(*) FROM pending_events WHERE eventdata LIKE '%<NAME>" + sName + "</NAME>%'",
                "ecache.db");
        });
    }
    for (std::thread& t : xThreads) t.join();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(xResults[i], 0) << i;
        EXPECT_EQ(xSeen[i], std::vector<std::string>{"1"}) << i;
    }
    const auto xStored = Stored();
    EXPECT_EQ(xStored.size(), static_cast<std::size_t>(kCallers));
    EXPECT_EQ(xProcessor.Queue(), xStored);
}

// A failing insert fails its caller with the database's code, stores and
// queues nothing of it, and the next request is stored as usual.
TEST_F(EventIntakeTest, FailedInsertStoresAndQueuesNothing) {
    Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON pending_events WHEN NEW.eventdata LIKE '%<NAME>bad</NAME>%' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    IntakeProcessor xProcessor;
    EXPECT_EQ(xProcessor.AcceptEvent(Request("bad")), 781);
    EXPECT_EQ(Stored(), std::vector<std::string>{});
    EXPECT_EQ(xProcessor.Queue(), std::vector<std::string>{});
    EXPECT_EQ(xProcessor.AcceptEvent(Request("good")), 0);
    const auto xStored = Stored();
    ASSERT_EQ(xStored.size(), 1u);
    EXPECT_EQ(xProcessor.Queue(), xStored);
}

// The callers who wait while a commit runs are stored as one group, which
// commits or fails as one: a row the database refuses only at the commit fails
// every caller of its group, none of them hears 0, no row of it is stored or
// handed on; the next group is stored as usual, in arrival order.
TEST_F(EventIntakeTest, GatheredGroupCommitsOrFailsAsOne) {
    // A row naming "bad" leaves a deferred foreign key unmet, which only the
    // commit refuses (after every insert of the group succeeded).
    Exec(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER dangling AFTER INSERT ON pending_events WHEN NEW.eventdata LIKE '%<NAME>bad</NAME>%' "
        "BEGIN INSERT INTO child VALUES (1); END;");
    const vl::VLStringWCHAR sFile = vl::qv::engine::GetGlobalState()->GetConfig().GetECacheDatabaseFileSpec();
    std::mutex xHandedLock;
    std::vector<std::vector<std::string>> xHanded;  // "id|NAME" of each committed group
    vl::VLLogHandle xLog(2, u"Intake");
    PendingEventWriter xWriter(xLog, [&](const std::vector<PendingEventWriter::Stored>& xStored) {
        std::vector<std::string> xGroup;
        for (const PendingEventWriter::Stored& x : xStored)
            xGroup.push_back(std::to_string(x.nID) + "|" + *static_cast<const std::string*>(x.pTag));
        std::lock_guard<std::mutex> xGuard(xHandedLock);
        xHanded.push_back(xGroup);
    });
    const auto fnStore = [&](std::string* pName) {
        return xWriter.Store(sFile, "<RECORD><NAME>" + *pName + "</NAME></RECORD>", pName);
    };

    // One round: a caller holds the writer at its commit while the others
    // queue behind it one after another; then it lets go.
    const auto fnRound = [&](std::vector<std::string>& xNames, std::vector<vl::VLResult>& xResults) {
        CommitGate::Arm();
        std::string sGate = "gate";
        vl::VLResult nGate = -1;
        std::thread xGate([&] { nGate = fnStore(&sGate); });
        ASSERT_TRUE(CommitGate::WaitHeld()) << "the gate's commit was not reached";
        xResults.assign(xNames.size(), -1);
        std::vector<std::thread> xThreads;
        for (std::size_t i = 0; i < xNames.size(); ++i) {
            xThreads.emplace_back([&, i] { xResults[i] = fnStore(&xNames[i]); });
            const auto xDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (xWriter.GetWaitingCount() < i + 1 && std::chrono::steady_clock::now() < xDeadline)
                std::this_thread::yield();
            ASSERT_EQ(xWriter.GetWaitingCount(), i + 1) << "caller " << i << " did not queue";
        }
        CommitGate::Release();
        xGate.join();
        for (std::thread& t : xThreads) t.join();
        EXPECT_EQ(nGate, 0);
    };

    // Names of the stored rows, and the handed-on groups in one list.
    const auto fnStoredNames = [&] {
        std::vector<std::string> x;
        for (const std::string& sRow : Stored()) x.push_back(sRow.substr(sRow.find('|') + 1));
        return x;
    };
    const auto fnHanded = [&] {
        std::vector<std::string> x;
        for (const auto& xGroup : xHanded) x.insert(x.end(), xGroup.begin(), xGroup.end());
        return x;
    };

    std::vector<std::string> xFirst = {"a1", "a2", "bad", "a4"};
    std::vector<vl::VLResult> xResults;
    fnRound(xFirst, xResults);
    for (std::size_t i = 0; i < xFirst.size(); ++i) {
        EXPECT_NE(xResults[i], 0) << xFirst[i];
        EXPECT_EQ(xResults[i], xResults[0]) << xFirst[i];
    }
    EXPECT_EQ(fnStoredNames(), std::vector<std::string>{"gate"});
    EXPECT_EQ(fnHanded(), Stored());

    std::vector<std::string> xSecond = {"b1", "b2", "b3"};
    fnRound(xSecond, xResults);
    for (std::size_t i = 0; i < xSecond.size(); ++i) EXPECT_EQ(xResults[i], 0) << xSecond[i];
    EXPECT_EQ(fnStoredNames(), (std::vector<std::string>{"gate", "gate", "b1", "b2", "b3"}));
    // One group each gate, one for the three behind it; ids ascend.
    EXPECT_EQ(fnHanded(), Stored());
    ASSERT_EQ(xHanded.size(), 3u);
    EXPECT_EQ(xHanded[2].size(), 3u);
}

// The stored backlog replaces the queue in id order, each request once; what
// is accepted later queues behind it. A stored single-event request keeps its
// sequence number.
TEST_F(EventIntakeTest, BacklogReloadsInIdOrderOnce) {
    IntakeProcessor xProcessor;
    ASSERT_EQ(xProcessor.AcceptEvent(Request("DC1", 7)), 0);
    ASSERT_EQ(xProcessor.AcceptEvent(Request("DC2")), 0);
    // A request of an earlier run, not in this queue.
    Exec(
        "INSERT INTO pending_events (eventdata) VALUES ('<RECORD><VERSION>2</VERSION><COMPONENT>2</COMPONENT>"
        "<NAME>DC3</NAME><OPERATION>4</OPERATION><EREs>x</EREs></RECORD>')");
    ASSERT_EQ(xProcessor.LoadPendingEvents(), 0);
    EXPECT_EQ(xProcessor.Queue(), (std::vector<std::string>{"1|DC1", "2|DC2", "3|DC3"}));
    EXPECT_EQ(xProcessor.FrontSequence(), 7u);
    ASSERT_EQ(xProcessor.AcceptEvent(Request("DC4")), 0);
    EXPECT_EQ(xProcessor.Queue(), (std::vector<std::string>{"1|DC1", "2|DC2", "3|DC3", "4|DC4"}));

    // A fresh processor (the next start) finds the same backlog.
    IntakeProcessor xNext;
    ASSERT_EQ(xNext.LoadPendingEvents(), 0);
    EXPECT_EQ(xNext.Queue(), Stored());
    EXPECT_EQ(xNext.FrontSequence(), 7u);
}

TEST_F(EventIntakeTest, StartRunsTheParserOnce) {
    IntakeProcessor xProcessor;
    EXPECT_TRUE(xProcessor.IsIncomingEventParserStopped());
    ASSERT_EQ(xProcessor.AcceptEvent(Request("DC1")), 0);
    ASSERT_TRUE(xProcessor.Start());
    EXPECT_FALSE(xProcessor.IsIncomingEventParserStopped());
    // Running: a second Start neither reloads nor starts anything.
    Exec("INSERT INTO pending_events (eventdata) VALUES ('x')");
    const auto xQueue = xProcessor.Queue();
    EXPECT_TRUE(xProcessor.Start());
    EXPECT_EQ(xProcessor.Queue(), xQueue);
    EXPECT_EQ(xProcessor.Shutdown(), 0);
    EXPECT_TRUE(xProcessor.IsIncomingEventParserStopped());
    EXPECT_EQ(xProcessor.GetState(), vl::qv::engine::qv_processing_shut_down);
}

// A child process accepts one request and is killed at a fault point: before
// the commit nothing is stored; once committed, the request survives the kill.
TEST_F(EventIntakeTest, KillBeforeCommitStoresNothingAfterCommitKeepsTheRequest) {
    static const char* s_pszKillAt = nullptr;
    for (const char* pszPoint : {"intake-before-commit", "intake-after-commit"}) {
        SCOPED_TRACE(pszPoint);
        Exec("DELETE FROM pending_events");
        s_pszKillAt = pszPoint;
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            vl::qv::engine::SetEventFaultHook([](const char* p) {
                if (std::string(p) == s_pszKillAt) kill(getpid(), SIGKILL);
            });
            IntakeProcessor xProcessor;
            xProcessor.AcceptEvent(Request("DC1"));
            _exit(3);  // the fault point was not reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const bool bCommitted = std::string(pszPoint) == "intake-after-commit";
        EXPECT_EQ(Stored().size(), bCommitted ? 1u : 0u);
        IntakeProcessor xNext;
        ASSERT_EQ(xNext.LoadPendingEvents(), 0);
        EXPECT_EQ(xNext.Queue(), Stored());
    }
}

}  // namespace
