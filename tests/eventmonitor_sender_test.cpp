// The event sender against the test engine over loopback (clear and TLS):
// batches over one connection, the single-event form, the authorization gate,
// replies that keep the records, a mark that lags behind the engine's
// acknowledgements, a mark write that fails for a while, and the failures
// that stop the sender for good.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/vl_net_test_support.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/link/ev_sender.h"
#include "eventmonitor/store/ev_write_retry.h"
#include "tests/support/test_engine.h"
#include "tests/support/wait_until.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using vl::comm::test::TestPki;
using vl::qv::event_monitor::EventGlobals;
using vl::qv::event_monitor::EventRecordEntry;
using vl::qv::event_monitor::EventSender;

vl::VLXMLMessageSignature Signer() {
    vl::VLXMLMessageSignature s;
    s.Set(u"TestMonitor", u"KeyA", u"KeyB");
    return s;
}

// Waits up to 120 s for the condition (a loaded two-core machine).
template <class Fn>
bool Eventually(Fn fn) {
    return qvtest::WaitUntil(fn, std::chrono::seconds(120));
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class EventSenderTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        m_bSecure = GetParam();
        if (m_bSecure && !TestPki::Get().ok) GTEST_SKIP() << "openssl could not make the test certificates";
        ASSERT_TRUE(m_xEngine.Start(m_bSecure, TestPki::Get().serverPem, Signer()));
        m_xEngine.SetEventReply("<RESULT><VERSION>1</VERSION><STATUS>0</STATUS></RESULT>");
        m_dir = stdfs::temp_directory_path() /
                ("qv_sender_" + std::to_string(::getpid()) + "_" + std::to_string(m_bSecure));
        stdfs::remove_all(m_dir);
        stdfs::create_directories(m_dir / "data/state");
        // A state folder used before: its records are numbered from 1 here.
        std::ofstream(m_dir / "data/state/event_record_sequence_high_water_mark.dat") << "0";
        ASSERT_NO_FATAL_FAILURE(LoadGlobals(m_dir / "data"));
    }
    // The monitor's state as a start loads it from the data folder.
    void LoadGlobals(const stdfs::path& data) {
        m_pxGlobals = std::make_unique<EventGlobals>();
        EventGlobals& g = *m_pxGlobals;
        g.m_xConfig.SetDataPath(vl::UTF8ToWString(data.string()));
        g.m_xConfig.SetLogPath(vl::UTF8ToWString((m_dir / "log").string()));
        g.m_xConfig.m_sHostAddress = u"127.0.0.1";
        g.m_xConfig.m_nPort = m_xEngine.Port();
        g.m_xConfig.m_bSSL = m_bSecure;
        g.m_xConfig.m_nHTTPXClientTimeout = 20;
        g.m_xConfig.m_sCAFile = vl::UTF8ToWString(TestPki::Get().caFile);
        g.m_sServerGUID = u"{SERVER&GUID}";
        g.m_sNetBIOSName = u"HOST1";
        g.SetSignature(Signer());
        ASSERT_TRUE(g.ValidateDataPaths());
        ASSERT_TRUE(g.LoadEventRecordQFromCache());
        ASSERT_TRUE(g.SetAuthorizationState(vl::qv::event_monitor::kAuthorizationAuthorized));
    }
    void TearDown() override {
        if (m_pxSender) {
            m_pxSender->Terminate();
            m_pxSender.reset();
        }
        vl::qv::event_monitor::SetStoreWriteFault(nullptr);
        m_pxGlobals.reset();
        stdfs::remove_all(m_dir);
    }
    void Queue(int n) {
        for (int i = 0; i < n; ++i) {
            EventRecordEntry x(Signer());
            x.m_nSequence = m_pxGlobals->GetNextEventRecordSequence();
            x.m_sEventRecord = "<Event>" + std::to_string(x.m_nSequence) + "</Event>";
            ASSERT_TRUE(m_pxGlobals->AddEntryToTailOfEventRecordQ(x));
        }
    }
    void StartSender() {
        m_pxSender = std::make_unique<EventSender>();
        ASSERT_TRUE(m_pxSender->Initialize(m_pxGlobals.get()));
        ASSERT_TRUE(m_pxSender->Start());
    }
    void StopSender() {
        m_pxSender->Terminate();
        ASSERT_TRUE(Eventually([&] { return m_pxSender->IsStopped(); }));
        m_pxSender.reset();
    }
    std::string Mark() const {
        std::ifstream in(m_dir / "data/state/event_record_sequence_high_water_mark.dat");
        std::string s;
        in >> s;
        return s;
    }

    bool m_bSecure = false;
    qvtest::TestEngine m_xEngine;
    stdfs::path m_dir;
    std::unique_ptr<EventGlobals> m_pxGlobals;
    std::unique_ptr<EventSender> m_pxSender;
};

TEST(EventRecordRequest, BothFormsByteForByte) {
    EventRecordEntry a(Signer());
    a.m_nSequence = 7;
    a.m_sEventRecord = "<Event>a&b</Event>";
    EventRecordEntry b(Signer());
    b.m_nSequence = 8;
    b.m_sEventRecord = "<Event/>";
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><RECORD><VERSION>2</VERSION>"
        "<COMPONENT>2</COMPONENT><GUID>{G&amp;1}</GUID><NAME>HOST1</NAME><OPERATION>4</OPERATION><EREs><ERE>"
        "<Sequence>7</Sequence><Event>a&b</Event></ERE><ERE><Sequence>8</Sequence><Event/></ERE></EREs>"
        "</RECORD>",
        vl::qv::event_monitor::BuildEventRecordRequest({a, b}, false, u"{G&1}", u"HOST1"));
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><RECORD><VERSION>1</VERSION>"
        "<COMPONENT>2</COMPONENT><GUID/><NAME>HOST1</NAME><OPERATION>4</OPERATION><SEQUENCE>7</SEQUENCE>"
        "<Event>a&b</Event></RECORD>",
        vl::qv::event_monitor::BuildEventRecordRequest({a}, true, u"", u"HOST1"));
}

TEST_P(EventSenderTest, BatchesGoOutBackToBack) {
    ASSERT_TRUE(m_pxGlobals->SetEventRecordBatchSize(50));
    Queue(120);
    StartSender();
    ASSERT_TRUE(Eventually([&] { return m_pxGlobals->GetEventRecordQueueSize() == 0; }));
    const auto requests = m_xEngine.EventRequests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(50u, Count(requests[0], "<ERE>"));
    EXPECT_EQ(50u, Count(requests[1], "<ERE>"));
    EXPECT_EQ(20u, Count(requests[2], "<ERE>"));
    EXPECT_NE(std::string::npos, requests[0].find("<GUID>{SERVER&amp;GUID}</GUID><NAME>HOST1</NAME>"));
    EXPECT_EQ("120", Mark());
    EXPECT_EQ(1u, m_xEngine.EventConnectionCount()) << "each batch paid a new connection";
    // The files go on the sender's companion thread, after the queue.
    EXPECT_TRUE(Eventually([&] { return stdfs::is_empty(m_dir / "data/cache/ere"); }));
}

// The mark lags: over 50 acknowledgements in a row it is written at most once
// an interval (the first, then one an interval, and the one that empties the
// queue), not once an acknowledgement; it covers every record at the end.
TEST_P(EventSenderTest, TheMarkIsWrittenAtMostOnceAnIntervalWhileRecordsKeepComing) {
    ASSERT_TRUE(m_pxGlobals->SetEventRecordBatchSize(1));
    Queue(50);
    const auto nWrites = std::make_shared<std::atomic<int>>(0);
    vl::qv::event_monitor::SetStoreWriteFault([nWrites](const std::string& sPath) -> vl::VLResult {
        if (sPath.find("event_record_sequence_high_water_mark") != std::string::npos) ++*nWrites;
        return 0;
    });
    const auto t0 = std::chrono::steady_clock::now();
    StartSender();
    ASSERT_TRUE(Eventually([&] { return m_pxGlobals->GetEventRecordQueueSize() == 0; }));
    const auto tTaken = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(50u, m_xEngine.EventRequests().size());
    EXPECT_EQ("50", Mark());
    EXPECT_LE(nWrites->load(), 2 + static_cast<int>(tTaken / vl::qv::event_monitor::kSenderMarkInterval))
        << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(tTaken).count() << " ms";
}

// Each event record of the requests: sequence -> its texts.
std::map<unsigned long long, std::set<std::string>> Records(const std::vector<std::string>& requests) {
    static const std::regex ere("<Sequence>([0-9]+)</Sequence>(<Event>[^<]*</Event>)");
    std::map<unsigned long long, std::set<std::string>> x;
    for (const std::string& r : requests)
        for (std::sregex_iterator it(r.begin(), r.end(), ere), end; it != end; ++it)
            x[std::stoull((*it)[1])].insert((*it)[2]);
    return x;
}

// The mark on disk lags behind the acknowledgements. The monitor killed after
// the engine acknowledged records and before the mark covering them is
// written (the disk as it is at that moment) sends those records again at
// its next start, each with its sequence and text, which the engine's key
// drops; none is lost, and the records behind them follow.
TEST_P(EventSenderTest, AKillBeforeTheMarkIsWrittenSendsTheAcknowledgedRecordsAgain) {
    ASSERT_TRUE(m_pxGlobals->SetEventRecordBatchSize(50));
    Queue(120);
    const stdfs::path killed = m_dir / "killed";
    struct Kill {
        std::atomic<bool> bKilled{false};
        std::atomic<std::size_t> nAcknowledged{0};
    };
    // The disk copied as the first mark is about to be written (the store's
    // seam; cleared in TearDown, after the sender).
    const auto k = std::make_shared<Kill>();
    vl::qv::event_monitor::SetStoreWriteFault([this, k, killed](const std::string& sPath) -> vl::VLResult {
        if (sPath.find("event_record_sequence_high_water_mark") != std::string::npos && !k->bKilled) {
            k->nAcknowledged = m_xEngine.EventRequests().size();
            stdfs::copy(m_dir / "data", killed, stdfs::copy_options::recursive);
            k->bKilled = true;
        }
        return 0;
    });
    StartSender();
    ASSERT_TRUE(Eventually([&] { return m_pxGlobals->GetEventRecordQueueSize() == 0; }));
    ASSERT_TRUE(k->bKilled);
    ASSERT_GE(k->nAcknowledged.load(), 1u);
    StopSender();
    vl::qv::event_monitor::SetStoreWriteFault(nullptr);
    const auto before = m_xEngine.EventRequests();
    const std::size_t nBefore = before.size();

    ASSERT_NO_FATAL_FAILURE(LoadGlobals(killed));
    ASSERT_TRUE(m_pxGlobals->SetEventRecordBatchSize(50));
    EXPECT_EQ(120u, m_pxGlobals->GetEventRecordQueueSize());
    StartSender();
    ASSERT_TRUE(Eventually([&] { return m_pxGlobals->GetEventRecordQueueSize() == 0; }));
    const auto all = m_xEngine.EventRequests();
    const auto first = Records(before);
    const auto again =
        Records(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(nBefore), all.end()));
    ASSERT_EQ(120u, first.size());
    EXPECT_EQ(first, again) << "the records sent after the kill differ from the acknowledged ones";
    for (const auto& [sequence, texts] : Records(all)) EXPECT_EQ(1u, texts.size()) << sequence;
}

// A mark write that fails for a cause that passes (no space or quota, an
// interrupted call or too many open files, no memory) is tried again with a
// growing wait: the sender lives and says it is failing meanwhile, then is
// normal again; every record arrives once, and the mark covers it.
TEST_P(EventSenderTest, AMarkWriteThatFailsForAWhileIsTriedAgain) {
    struct Fault {
        std::atomic<vl::VLResult> nCause{0};
        std::atomic<int> nFailuresLeft{0};
        std::atomic<bool> bSawFailing{false};
    };
    // The store's seam at the mark's file (cleared in TearDown, after the sender).
    const auto x = std::make_shared<Fault>();
    vl::qv::event_monitor::SetStoreWriteFault([this, x](const std::string& sPath) -> vl::VLResult {
        if (sPath.find("event_record_sequence_high_water_mark") == std::string::npos || x->nFailuresLeft <= 0)
            return 0;
        // The attempt after the first failure: the status says so.
        if (x->nFailuresLeft == 1)
            x->bSawFailing = m_pxSender->HasFailed() && m_pxSender->GetFailureCount() >= 1;
        --x->nFailuresLeft;
        return x->nCause.load();
    });
    StartSender();
    int nSent = 0;
    for (const vl::VLResult cause : {vl::VLR_DISK_FULL, vl::VLResult(10), vl::VLR_OUT_OF_MEMORY}) {
        SCOPED_TRACE(cause);
        x->nCause = cause;
        x->bSawFailing = false;
        x->nFailuresLeft = 2;
        Queue(1);
        ++nSent;
        m_pxGlobals->WakeupEventSender();
        ASSERT_TRUE(Eventually([&] { return m_pxGlobals->GetEventRecordQueueSize() == 0; }));
        EXPECT_TRUE(x->bSawFailing);
        EXPECT_FALSE(m_pxSender->HasFailed());
        EXPECT_FALSE(m_pxSender->HasCriticalFailure());
        EXPECT_FALSE(m_pxSender->IsStopped());
        EXPECT_EQ(std::to_string(nSent), Mark());
        EXPECT_EQ(static_cast<std::size_t>(nSent), m_xEngine.EventRequests().size());
    }
}

// The sender's wait loses no wake-up: a record queued, or a stop asked, after
// the thread's last look and before its wait (the hook does it there) is
// acted on at once, not after the hour-long interval.
TEST_P(EventSenderTest, AWakeUpJustBeforeTheWaitIsNotLost) {
    const auto Within = [](auto fn) { return qvtest::WaitUntil(fn); };
    m_pxGlobals->m_xConfig.m_nESInterval = 3600000;
    m_pxSender = std::make_unique<EventSender>();
    ASSERT_TRUE(m_pxSender->Initialize(m_pxGlobals.get()));
    std::atomic<int> nWaits{0};
    m_pxSender->SetBeforeWaitHook([&] {
        if (nWaits++ != 0) return;
        Queue(1);
        m_pxGlobals->WakeupEventSender();  // as the processor does; the sender does not wait yet
    });
    ASSERT_TRUE(m_pxSender->Start());
    EXPECT_TRUE(Within([&] { return m_xEngine.EventRequests().size() == 1; }))
        << "the record queued right before the wait waits out the interval";
    ASSERT_TRUE(Eventually([&] { return nWaits >= 2; }));  // back in its wait, nothing left
    m_pxSender->Terminate();
    ASSERT_TRUE(Eventually([&] { return m_pxSender->IsStopped(); }));

    m_pxSender->SetBeforeWaitHook([&] { m_pxSender->Terminate(); });
    ASSERT_TRUE(m_pxSender->Start());
    EXPECT_TRUE(Within([&] { return m_pxSender->IsStopped(); }))
        << "a stop asked right before the wait waits out the interval";
    m_pxGlobals->WakeupEventSender();  // ends such a wait
    ASSERT_TRUE(Eventually([&] { return m_pxSender->IsStopped(); }));
    m_pxSender->SetBeforeWaitHook({});
}

TEST_P(EventSenderTest, SingleFormAndTheGate) {
    ASSERT_TRUE(m_pxGlobals->SetAuthorizationState(vl::qv::event_monitor::kAuthorizationBuffering));
    Queue(2);
    StartSender();
    m_pxGlobals->WakeupEventSender();
    std::this_thread::sleep_for(300ms);  // buffering: nothing may leave
    EXPECT_TRUE(m_xEngine.EventRequests().empty());
    ASSERT_TRUE(m_pxGlobals->SetAuthorizationState(vl::qv::event_monitor::kAuthorizationAuthorized));
    ASSERT_TRUE(Eventually([&] {
        m_pxGlobals->WakeupEventSender();
        return m_pxGlobals->GetEventRecordQueueSize() == 0;
    }));
    const auto requests = m_xEngine.EventRequests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].find("<VERSION>1</VERSION>"));
    EXPECT_NE(std::string::npos, requests[0].find("<SEQUENCE>1</SEQUENCE><Event>1</Event></RECORD>"));
}

TEST_P(EventSenderTest, RepliesThatKeepTheRecords) {
    Queue(3);
    vl::CSignal heartbeat;
    ASSERT_TRUE(heartbeat.Create());
    ASSERT_TRUE(m_pxGlobals->SetEventHeartbeatSignal(&heartbeat));
    m_xEngine.SetEventReply("<RESULT><VERSION>1</VERSION><STATUS>1</STATUS></RESULT>");
    std::thread waiter([&] { EXPECT_TRUE(heartbeat.Wait(20000)); });
    while (heartbeat.GetWaiterCount() == 0) std::this_thread::yield();
    StartSender();
    waiter.join();
    EXPECT_EQ(3u, m_pxGlobals->GetEventRecordQueueSize());

    m_xEngine.SetEventReply("<RESULT><VERSION>1</VERSION><STATUS>6</STATUS></RESULT>");
    ASSERT_TRUE(Eventually([&] {
        m_pxGlobals->WakeupEventSender();
        return m_pxSender->GetFailureCount() >= 2;
    }));
    EXPECT_TRUE(m_pxSender->HasFailed());
    EXPECT_EQ(3u, m_pxGlobals->GetEventRecordQueueSize());
    m_pxGlobals->SetEventHeartbeatSignal(nullptr);

    std::vector<EventRecordEntry> entries;
    ASSERT_TRUE(m_pxGlobals->GetEntriesAtHeadOfEventRecordQ(entries, 1));
    m_xEngine.SetEventReply("<RESULT><VERSION>1</VERSION><STATUS>x</STATUS></RESULT>");
    EXPECT_EQ(7, m_pxSender->DoSendEvent(entries, true));
    EXPECT_EQ(14, m_pxSender->DoSendEvent({}, true));
}

TEST_P(EventSenderTest, AMarkThatCannotBeWrittenStopsTheSenderForGood) {
    Queue(1);
    const stdfs::path mark = m_dir / "data/state/event_record_sequence_high_water_mark.dat";
    stdfs::remove(mark);
    stdfs::create_directory(mark);
    StartSender();
    ASSERT_TRUE(Eventually([&] { return m_pxSender->HasCriticalFailure() && m_pxSender->IsStopped(); }));
    EXPECT_FALSE(m_pxSender->CanStart());
    EXPECT_EQ(1u, m_pxGlobals->GetEventRecordQueueSize());
}

INSTANTIATE_TEST_SUITE_P(ClearAndTLS, EventSenderTest, ::testing::Bool());

}  // namespace
