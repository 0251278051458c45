// The event monitor's heartbeat client against a test engine over loopback,
// in the clear and over TLS with a test certificate made at run time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/core/vl_time.h"
#include "common/ext/vl_heartbeat_client.h"
#include "tests/support/vl_net_test_support.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/link/ev_heartbeat.h"
#include "tests/support/ev_log_capture.h"
#include "tests/support/test_engine.h"
#include "tests/support/wait_until.h"

namespace {

using vl::VLHeartBeat;
using vl::comm::test::TestPki;

// Runs heartbeat exchanges against a TestEngine that answers with whatever reply body the test has
// set, first through a plain VLHeartBeat and then through the EventHeartbeat thread.
// HeartbeatClient starts the engine, and HeartbeatThread adds the globals from which the thread is
// initialized. The reply has to be set before the exchange that is to receive it, so the thread
// tests set it before Start, then use wake-ups to force exchanges and poll the thread's state.
// Engine and clients are given the one signature made here.
vl::VLXMLMessageSignature Signer() {
    vl::VLXMLMessageSignature s;
    s.Set(u"TestMonitor", u"KeyA", u"KeyB");
    return s;
}

// Makes the body of a ProxySalt element for the "accepted" reply. The account set here is the one
// that case expects back. The check is an EXPECT because a gtest ASSERT cannot be used in a
// function that returns a value.
std::string ProxySaltXML() {
    vl::VLSaltState x;
    x.SetSalt(u"0123456789ABCDEF0123456789ABCDEF");
    x.SetAccount(u"svc-proxy");
    vl::VLStringWCHAR s;
    EXPECT_EQ(0, x.SaveToXMLCompact(s));
    return vl::WStringToUTF8(s);
}

class HeartbeatClient : public ::testing::TestWithParam<bool> {
protected:
    // The parameter chooses the transport: false is in the clear, true is TLS. Only the TLS run
    // depends on the certificates, so the clear run goes on without them.
    void SetUp() override {
        m_bSecure = GetParam();
        if (m_bSecure && !TestPki::Get().ok) GTEST_SKIP() << "openssl could not make the test certificates";
        ASSERT_TRUE(m_xEngine.Start(m_bSecure, TestPki::Get().serverPem, Signer()));
    }
    // Points a client at the fixture's engine. A test that wants another engine must change the
    // port after this call, since the port is set here each time.
    void Configure(VLHeartBeat& x, const std::string& sCAFile) {
        ASSERT_TRUE(x.m_xClient.SetHost(u"127.0.0.1"));
        x.m_xClient.Client().SetPort(m_xEngine.Port());
        x.m_xClient.Client().SetSecure(m_bSecure);
        x.m_xClient.Client().SetCAFile(sCAFile);
        x.m_xClient.Client().SetXMLMessaging(true);
        x.m_xClient.SetPath(u"/QV/HB");
        ASSERT_TRUE(x.SetSignature(Signer()));
    }
    vl::VLHeartBeatRequest Request() {
        vl::VLHeartBeatRequest x;
        return x;
    }
    bool m_bSecure = false;
    qvtest::TestEngine m_xEngine;
};

TEST_P(HeartbeatClient, ReplyFieldsTable) {
    const std::string salt = ProxySaltXML();
    // The expected outcome of one reply: result is what DoHeartBeat returns, the other fields are
    // what the client holds afterwards. A status or cmd of -1 stands for a value that was not
    // taken from the reply.
    struct Case {
        const char* name;
        std::string body;
        vl::VLResult result;
        std::int32_t status, cmd;
        std::uint32_t batch;
        const char16_t* account;
    };
    // STATUS decides how far the reply is read. With 5, or with none, CMDSTATUS stays -1 even
    // though the reply carries 0; with 0 or -2 the reading goes on, and a missing CMDSTATUS
    // becomes 6. A batch size of "abc" or -5 gives 0. In "accepted" the ProxySalt account wins
    // over PROXYACCT, which counts only when it comes without a ProxySalt, as in "legacy".
    const Case cases[] = {
        {"status 5 stops the reading",
         "<RESULT><VERSION>1</VERSION><STATUS>5</STATUS><CMDSTATUS>0</CMDSTATUS>"
         "<EventRecordBatchSize>9</EventRecordBatchSize></RESULT>",
         0, 5, -1, 0, u""},
        {"no status", "<RESULT><VERSION>1</VERSION><CMDSTATUS>0</CMDSTATUS></RESULT>", 0, -1, -1, 0, u""},
        {"no cmdstatus", "<RESULT><VERSION>1</VERSION><STATUS>0</STATUS></RESULT>", 0, 0, 6, 0, u""},
        {"accepted",
         "<RESULT><VERSION>1</VERSION><STATUS>0</STATUS><CMDSTATUS>1</CMDSTATUS><ProxySalt>" + salt +
             "</ProxySalt><SALT>legacy</SALT><PROXYACCT>legacy-acct</PROXYACCT>"
             "<EventRecordBatchSize>25</EventRecordBatchSize></RESULT>",
         0, 0, 1, 25, u"svc-proxy"},
        {"batch abc", "<RESULT><STATUS>0</STATUS><EventRecordBatchSize>abc</EventRecordBatchSize></RESULT>",
         0, 0, 6, 0, u""},
        {"batch -5", "<RESULT><STATUS>-2</STATUS><EventRecordBatchSize>-5</EventRecordBatchSize></RESULT>", 0,
         -2, 6, 0, u""},
        {"legacy", "<RESULT><STATUS>0</STATUS><PROXYACCT>old-acct</PROXYACCT></RESULT>", 0, 0, 6, 0,
         u"old-acct"},
        {"empty body", "", 7, -1, -1, 0, u""},
        {"no RESULT", "<OTHER/>", 45, -1, -1, 0, u""},
    };
    // One client serves all the cases, so they also check that nothing is left over from the reply
    // before: after "accepted" sets batch 25 and svc-proxy, "batch abc" must show 0 and no
    // account.
    VLHeartBeat x;
    Configure(x, TestPki::Get().caFile);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_xEngine.SetHeartbeatReply(c.body);
        // The result tells whether a reply could be read, not what the engine decided: STATUS 5
        // still returns 0, while an empty body gives 7 and a missing RESULT gives 45.
        EXPECT_EQ(c.result, x.DoHeartBeat(Request()));
        EXPECT_EQ(c.status, x.m_nStatus);
        EXPECT_EQ(c.cmd, x.m_nCmdStatus);
        EXPECT_EQ(c.batch, x.m_nEventRecordBatchSize);
        EXPECT_EQ(c.account, x.m_xProxySaltState.GetAccount());
    }
    // The legacy salt: empty SALT marks the state changed with no time stamp.
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS><SALT></SALT></RESULT>");
    ASSERT_EQ(0, x.DoHeartBeat(Request()));
    EXPECT_TRUE(x.m_xProxySaltState.IsChanged());
    EXPECT_EQ(0u, x.m_xProxySaltState.GetTimeStamp());
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS><PROXYACCT>a</PROXYACCT></RESULT>");
    ASSERT_EQ(0, x.DoHeartBeat(Request()));
    // A PROXYACCT without a SALT does stamp the state, with the current time; the tolerance of 5
    // covers the time between the exchange and this check.
    EXPECT_NEAR(static_cast<double>(vl::GetTime()), static_cast<double>(x.m_xProxySaltState.GetTimeStamp()),
                5);
    // The nine cases and the two legacy exchanges make 11 requests, so the bound leaves a margin
    // of one.
    EXPECT_GE(m_xEngine.HeartbeatRequests().size(), 10u);
}

TEST_P(HeartbeatClient, IncompleteSignatureOrForeignCertificateFails) {
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS></RESULT>");
    VLHeartBeat x;
    Configure(x, TestPki::Get().caFile);
    ASSERT_EQ(0, x.DoHeartBeat(Request()));
    vl::VLXMLMessageSignature incomplete;
    incomplete.Set(u"TestMonitor", u"KeyA", u"");
    // Configure had already given x a complete signature. The refused one does not leave that in
    // place: the client ends up with none, and the next exchange fails with 107.
    EXPECT_FALSE(x.SetSignature(incomplete));
    EXPECT_FALSE(x.HasSignature());
    EXPECT_EQ(107, x.DoHeartBeat(Request()));

    if (!m_bSecure) return;
    // An engine whose certificate another CA signed is refused.
    qvtest::TestEngine rogue;
    // The rogue engine has the same signature as the real one, so the certificate is the only
    // thing that can make the exchange fail.
    ASSERT_TRUE(rogue.Start(true, TestPki::Get().roguePem, Signer()));
    VLHeartBeat y;
    Configure(y, TestPki::Get().caFile);
    y.m_xClient.Client().SetPort(rogue.Port());
    EXPECT_NE(0, y.DoHeartBeat(Request()));
    // The refusal comes before the heartbeat is sent: the rogue engine must not have seen a
    // request.
    EXPECT_TRUE(rogue.HeartbeatRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(ClearAndTLS, HeartbeatClient, ::testing::Bool());

using vl::qv::event_monitor::EventGlobals;
using vl::qv::event_monitor::EventHeartbeat;

class HeartbeatThread : public HeartbeatClient {
protected:
    void SetUp() override {
        HeartbeatClient::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be looked for here before the engine's port is used.
        if (IsSkipped() || HasFatalFailure()) return;
        EventGlobals& g = m_xGlobals;
        g.m_xConfig.m_sHostAddress = u"127.0.0.1";
        g.m_xConfig.m_nPort = m_xEngine.Port();
        g.m_xConfig.m_bSSL = m_bSecure;
        // Zero makes the heartbeat fall back to 60000 ms, too long for these tests to wait for, so
        // they force each further exchange with a wake-up.
        g.m_xConfig.m_nHBInterval = 0;
        g.m_xConfig.m_nHTTPXClientTimeout = 20;
        g.m_xConfig.m_sCAFile = vl::UTF8ToWString(TestPki::Get().caFile);
        g.m_sNetBIOSName = u"HOST1";
        g.m_sFileVersion = u"1.0.0.0";
        g.m_sOSVersion = u"Linux";
        // This name is looked for in the request and is also the server named in the refusal
        // message.
        g.m_sDomainFDN = u"DC=corp,DC=example";
        g.m_sServerGUID = u"{GUID}";
        g.m_nServerPlatform = 2;
        g.SetSignature(Signer());
    }
    // One more heartbeat, then the thread's view of it.
    void Beat(const std::string& reply) {
        m_xEngine.SetHeartbeatReply(reply);
        const std::int64_t before = m_pxHeartbeat->GetTimestamp();
        const std::size_t sent = m_xEngine.HeartbeatRequests().size();
        // Tries for about 20 seconds (2000 times 10 ms). One new request is enough if the failure
        // count has changed since the last Beat. If the count stays the same, say 0 after 0, only
        // a second new request shows that the thread is done with the first reply: with 4 sent
        // before, the loop ends at 6.
        for (int i = 0; i < 2000; ++i) {
            m_xGlobals.WakeupEventHeartbeat();
            if (m_xEngine.HeartbeatRequests().size() > sent && m_pxHeartbeat->GetTimestamp() >= before &&
                m_pxHeartbeat->GetFailureCount() != m_nLastCount)
                break;
            if (m_xEngine.HeartbeatRequests().size() > sent + 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The reply is read under the lock that GetFailureCount takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_nLastCount = m_pxHeartbeat->GetFailureCount();
    }
    void TearDown() override {
        // The heartbeat goes first, while the globals it was initialized with and the engine it
        // talks to still exist.
        m_pxHeartbeat.reset();
        HeartbeatClient::TearDown();
    }
    EventGlobals m_xGlobals;
    std::unique_ptr<EventHeartbeat> m_pxHeartbeat;
    // Differs from the 0 that follows an accepted heartbeat, so the first Beat after one need not
    // wait for a second request.
    std::int32_t m_nLastCount = -5;
};

TEST_P(HeartbeatThread, VerdictsOfTheEngine) {
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS><CMDSTATUS>0</CMDSTATUS></RESULT>");
    m_pxHeartbeat = std::make_unique<EventHeartbeat>();
    ASSERT_TRUE(m_pxHeartbeat->Initialize(&m_xGlobals));
    EXPECT_EQ(60000u, m_pxHeartbeat->GetHBInterval());
    ASSERT_TRUE(m_pxHeartbeat->CanStart());
    ASSERT_TRUE(m_pxHeartbeat->Start());
    struct Case {
        const char* name;
        std::string reply;
        bool authorized, buffering;
    };
    // The order matters, because a verdict carries over to the next case. The NAK and the engine
    // fault show authorized only because an accepted heartbeat came before them. "authorized
    // again" makes the final false a real change; a missing CMDSTATUS counts as 6, the same as
    // "unauthorized". Refusing the monitor outright does not buffer, while 1 and 107 do.
    const Case cases[] = {
        {"authorized", "<RESULT><STATUS>0</STATUS><CMDSTATUS>0</CMDSTATUS></RESULT>", true, false},
        {"NAK keeps the verdict", "<RESULT><STATUS>5</STATUS></RESULT>", true, true},
        {"not accepting events", "<RESULT><STATUS>0</STATUS><CMDSTATUS>1</CMDSTATUS></RESULT>", true, true},
        {"engine fault keeps the verdict", "<RESULT><STATUS>0</STATUS><CMDSTATUS>107</CMDSTATUS></RESULT>",
         true, true},
        {"unauthorized", "<RESULT><STATUS>0</STATUS><CMDSTATUS>6</CMDSTATUS></RESULT>", false, false},
        {"authorized again", "<RESULT><STATUS>0</STATUS><CMDSTATUS>0</CMDSTATUS></RESULT>", true, false},
        {"missing cmdstatus", "<RESULT><STATUS>0</STATUS></RESULT>", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Beat(c.reply);
        EXPECT_EQ(c.authorized, m_pxHeartbeat->IsAuthorized());
        EXPECT_EQ(c.buffering, m_pxHeartbeat->IsBuffering());
    }
    const std::string request = m_xEngine.HeartbeatRequests().back();
    EXPECT_NE(std::string::npos, request.find("HOST1"));
    EXPECT_NE(std::string::npos, request.find("DC=corp,DC=example"));
    m_pxHeartbeat->Terminate();
}

TEST_P(HeartbeatThread, FailedExchangesCountAndAnAckResets) {
    // 70000 is above the highest TCP port, 65535. Initialize still succeeds but leaves the port at
    // 0, and CanStart stays false until SetPort supplies a usable one.
    m_xGlobals.m_xConfig.m_nPort = 70000;
    m_pxHeartbeat = std::make_unique<EventHeartbeat>();
    EXPECT_TRUE(m_pxHeartbeat->Initialize(&m_xGlobals));
    EXPECT_EQ(0, m_pxHeartbeat->GetPort());
    EXPECT_FALSE(m_pxHeartbeat->CanStart());
    ASSERT_TRUE(m_pxHeartbeat->SetPort(m_xEngine.Port()));
    // Replies without a body: every exchange fails the same way.
    m_xEngine.SetHeartbeatReply("");
    ASSERT_TRUE(m_pxHeartbeat->Start());
    // Each wake-up asks for an exchange now instead of after the 60-second interval, so three
    // failures gather quickly.
    for (int i = 0; i < 2000 && m_pxHeartbeat->GetFailureCount() < 3; ++i) {
        m_xGlobals.WakeupEventHeartbeat();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(m_pxHeartbeat->GetFailureCount(), 3);
    EXPECT_FALSE(m_pxHeartbeat->IsAuthorized());
    // Failed exchanges leave the monitor unauthorized yet buffering, unlike a CMDSTATUS of 6,
    // which gives neither.
    EXPECT_TRUE(m_pxHeartbeat->IsBuffering());
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS><CMDSTATUS>0</CMDSTATUS></RESULT>");
    for (int i = 0; i < 2000 && !m_pxHeartbeat->IsAuthorized(); ++i) {
        m_xGlobals.WakeupEventHeartbeat();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(m_pxHeartbeat->IsAuthorized());
    EXPECT_EQ(0, m_pxHeartbeat->GetFailureCount());
    // Terminate only asks for the stop, so the test polls IsStopped before it checks that the
    // heartbeat can start again.
    m_pxHeartbeat->Terminate();
    for (int i = 0; i < 2000 && !m_pxHeartbeat->IsStopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(m_pxHeartbeat->IsStopped());
    EXPECT_TRUE(m_pxHeartbeat->CanStart());  // re-armed
}

// Refused because another authorized monitor watches the server: one plain
// sentence names the server and how often it asks again, however many
// exchanges are refused; the queue is kept as for an engine fault.
TEST_P(HeartbeatThread, ARefusalForAWatchedServerIsSaidOncePlainly) {
    vl::qv::event_monitor::test::LogCapture xLog(2, u"Event Heartbeat");
    m_pxHeartbeat = std::make_unique<EventHeartbeat>();
    ASSERT_TRUE(m_pxHeartbeat->Initialize(&m_xGlobals));
    ASSERT_TRUE(m_pxHeartbeat->AttachLogger(xLog.Logger()));
    // Set before Start, so that the thread's very first exchange is already refused and the three
    // Beats repeat the same refusal.
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS><CMDSTATUS>160</CMDSTATUS></RESULT>");
    ASSERT_TRUE(m_pxHeartbeat->Start());
    for (int i = 0; i < 3; ++i) Beat("<RESULT><STATUS>0</STATUS><CMDSTATUS>160</CMDSTATUS></RESULT>");
    EXPECT_GE(m_xEngine.HeartbeatRequests().size(), 3u);
    EXPECT_TRUE(m_pxHeartbeat->IsBuffering());
    m_pxHeartbeat->Terminate();
    for (int i = 0; i < 2000 && !m_pxHeartbeat->IsStopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The lines are read only after the wait for the thread to stop, so that a repeat written late
    // is counted too.
    m_pxHeartbeat->DetachLogger();
    const auto xLines = xLog.Lines();
    const std::string sSaid =
        "HB:  The engine refuses this Event Monitor: another authorized Event Monitor already watches the "
        "server "
        "\"DC=corp,DC=example\" (nCmdStatus = 160).  This Event Monitor asks again every 60 seconds for as "
        "long "
        "as it runs; the engine takes it once it no longer authorizes the other one.";
    std::size_t nSaid = 0;
    // Each line that holds the sentence adds 1, so the check below fails both when it is missing
    // and when it is repeated.
    for (const std::string& sLine : xLines) nSaid += sLine.find(sSaid) != std::string::npos;
    EXPECT_EQ(1u, nSaid);
}

// A stop asked after the thread's last look at its flags and before its wait
// (the hook asks it there) ends the thread at once, not after the interval;
// so does a wake-up asked there (one more exchange).
TEST_P(HeartbeatThread, AStopOrWakeUpJustBeforeTheWaitIsNotLost) {
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS><CMDSTATUS>0</CMDSTATUS></RESULT>");
    const auto Within = [](auto fn) { return qvtest::WaitUntil(fn); };
    // One hour, so that a second exchange or a prompt stop can come only from the request made in
    // the hook and not from the interval running out.
    m_xGlobals.m_xConfig.m_nHBInterval = 3600000;
    m_pxHeartbeat = std::make_unique<EventHeartbeat>();
    ASSERT_TRUE(m_pxHeartbeat->Initialize(&m_xGlobals));
    std::atomic<int> nWaits{0};
    m_pxHeartbeat->SetBeforeWaitHook([&] {
        // Only the first wait is woken. Waking at every wait would keep the thread exchanging
        // without a pause.
        if (nWaits++ == 0) m_xGlobals.WakeupEventHeartbeat();
    });
    ASSERT_TRUE(m_pxHeartbeat->Start());
    // The first request comes from Start, the second from the wake-up in the hook.
    EXPECT_TRUE(Within([&] { return m_xEngine.HeartbeatRequests().size() >= 2; }))
        << "the wake-up asked right before the wait was lost";
    m_pxHeartbeat->Terminate();
    // The second half runs only if the stop is not seen in time: it wakes the thread and waits
    // once more, because the next part needs a stopped thread to start again.
    ASSERT_TRUE(Within([&] { return m_pxHeartbeat->IsStopped(); }) ||
                (m_xGlobals.WakeupEventHeartbeat(), Within([&] { return m_pxHeartbeat->IsStopped(); })));

    // The hook is replaced only once the thread has stopped. This one runs on the heartbeat's own
    // thread, just before its wait, and asks for the stop there.
    m_pxHeartbeat->SetBeforeWaitHook([&] { m_pxHeartbeat->Terminate(); });
    ASSERT_TRUE(m_pxHeartbeat->Start());
    EXPECT_TRUE(Within([&] { return m_pxHeartbeat->IsStopped(); }))
        << "a stop asked right before the wait waits out the interval";
    m_xGlobals.WakeupEventHeartbeat();  // ends such a wait
    for (int i = 0; i < 2000 && !m_pxHeartbeat->IsStopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_pxHeartbeat->SetBeforeWaitHook({});
}

// The derived fixture needs its own instantiation; the HeartbeatClient tests are not run again
// under it.
INSTANTIATE_TEST_SUITE_P(ClearAndTLS, HeartbeatThread, ::testing::Bool());

}  // namespace
