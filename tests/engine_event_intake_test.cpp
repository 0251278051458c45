// Intake of monitors' event record requests on a real ecache.db: a request
// answered 0 is committed (another connection sees it at once, a killed
// process keeps it), concurrent posts share commits and queue in id order,
// failures store and queue nothing, and the stored backlog comes back in
// order after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/events/qv_event_processor.h"
#include "engine/events/qv_event_worklist.h"
#include "support/engine_events_env.h"

namespace {

using namespace qvtest;
using vl::qv::engine::EventProcessor;
using vl::qv::engine::PendingEventEntry;
using vl::qv::engine::QVEventRequest;

// The processor with its queue and state in reach of the tests.
class IntakeProcessor : public EventProcessor {
public:
    void ForceState(std::int32_t nState) { m_nState = nState; }
    // Pending row id and monitor name of every queued request, in order.
    std::vector<std::string> Queue() {
        std::vector<std::string> x;
        vl::CCritSecLock xIncoming(m_xIncomingLock);
        for (const PendingEventEntry& e : m_xIncoming)
            x.push_back(std::to_string(e.nPendingID) + "|" + vl::WStringToUTF8(e.xRequest.GetName()));
        return x;
    }
    std::uint64_t FrontSequence() {
        vl::CCritSecLock xIncoming(m_xIncomingLock);
        return m_xIncoming.empty() ? ~0ull : m_xIncoming.front().xRequest.GetSequence();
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
