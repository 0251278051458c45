// The event monitor's shell: the watchdog's verdicts with fake change-detector
// and processor workers and the real heartbeat and sender against a test
// engine on loopback, the signal handler, and start-up runs of the mainline
// against files in a temporary QV_ROOT.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/core/vl_time.h"
#include "common/fs/vl_fs_path.h"
#include "tests/support/vl_net_test_support.h"
#include "common/platform/vl_domain_join.h"
#include "common/runtime/vl_logger.h"
#include "eventmonitor/program/ev_app_shell.h"
#include "tests/support/ev_log_capture.h"
#include "tests/support/ev_test_support.h"
#include "tests/support/shell_log_lines.h"
#include "tests/support/test_engine.h"

namespace {

namespace stdfs = std::filesystem;
using namespace vl::qv::event_monitor;
using vl::qv::event_monitor::test::LogCapture;

vl::VLXMLMessageSignature Signer() {
    vl::VLXMLMessageSignature s;
    s.Set(u"TestMonitor", u"KeyA", u"KeyB");
    return s;
}

// The change detector or the processor as the watchdog sees it.
class FakeWorker : public EventShellWorker {
public:
    std::atomic<bool> bStopped{true}, bCritical{false}, bPaused{false};
    std::atomic<int> nStarts{0}, nPauses{0}, nSnapshots{0};
    std::atomic<std::int64_t> nTimestamp{0};
    std::atomic<std::int64_t> nAwaitingSince{0};
    std::atomic<std::uint32_t> nIntervalMs{0};

    bool IsValid() override { return true; }
    bool Initialize() override { return true; }
    void Uninitialize() override {}
    bool Start() override {
        ++nStarts;
        bStopped = false;
        return true;
    }
    // A stuck worker ignores Terminate, as a thread caught in a call that
    // never returns would.
    std::atomic<bool> bStuck{false};
    void Terminate() override {
        if (!bStuck) bStopped = true;
    }
    bool IsStopped() override { return bStopped; }
    bool IsRunning() override { return !bStopped && !bPaused; }
    bool HasFailed() override { return bCritical; }
    bool HasCriticalFailure() override { return bCritical; }
    std::int32_t GetFailureCount() override { return bCritical ? 1 : 0; }
    WorkerSnapshot ReadSnapshot() override {
        ++nSnapshots;
        WorkerSnapshot s;
        s.bLocked = true;
        s.bFailed = s.bCriticalFailure = bCritical;
        s.nFailureCount = GetFailureCount();
        s.nTimestamp = nTimestamp;
        s.nAwaitingSince = nAwaitingSince;
        s.nIntervalMs = nIntervalMs;
        return s;
    }
    bool IsPaused() override { return bPaused; }
    bool Pause() override {
        ++nPauses;
        if (bStopped) return false;
        bPaused = true;
        return true;
    }
    bool Resume() override {
        bPaused = false;
        return true;
    }
    bool Wakeup() override { return true; }
    bool AttachLogger(vl::VLLogger*) override { return true; }
    void DetachLogger() override {}
};

std::string Reply(int nCmdStatus, const std::string& sExtra = "") {
    return "<RESULT><VERSION>2</VERSION><STATUS>0</STATUS><CMDSTATUS>" + std::to_string(nCmdStatus) +
           "</CMDSTATUS>" + sExtra + "</RESULT>";
}

std::string SaltXML(const char16_t* pszAccount, const char16_t* pszSalt) {
    vl::VLSaltState x;
    x.SetSalt(pszSalt);
    x.SetAccount(pszAccount);
    x.SetRightsGroup(u"QV Rights");
    vl::VLStringWCHAR s;
    EXPECT_EQ(0, x.SaveToXMLCompact(s));
    return "<ProxySalt>" + vl::WStringToUTF8(s) + "</ProxySalt>";
}

std::string ControlXML(std::int64_t nFilterTS) {
    EventComponentControl x;
    x.SetComponentType(vl::ComponentTypeEventMonitor);
    x.SetFilterTimeStamp(nFilterTS);
    vl::VLStringWCHAR s;
    EXPECT_EQ(0, x.SaveToXMLCompact(s));
    return vl::WStringToUTF8(s);
}

class ShellWatchdog : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_TRUE(m_xEngine.Start(false, "", Signer()));
        m_xEngine.SetHeartbeatReply(Reply(0));
        m_xEngine.SetEventReply("<RESULT><VERSION>2</VERSION><STATUS>1</STATUS></RESULT>");
        m_pxShell = std::make_unique<EventAppShell>();
        auto pxEM = std::make_unique<FakeWorker>();
        auto pxEP = std::make_unique<FakeWorker>();
        m_pxEM = pxEM.get();
        m_pxEP = pxEP.get();
        m_pxShell->SetWorkers(std::move(pxEM), std::move(pxEP));
        m_pxShell->SetClock([this] { return m_nNow.load(); });
        m_pxShell->SetProxyLogon(
            [this] {
                ++m_nLogons;
                m_bIdentity = m_bLogonSucceeds.load();
                return m_bLogonSucceeds ? vl::VLR_SUCCESS : vl::VLResult{5};
            },
            [this] { return m_bIdentity.load(); });
        EventGlobals& g = m_pxShell->GetAppData();
        g.m_xConfig.SetDataPath(Spec("data"));
        g.m_xConfig.SetLogPath(Spec("log"));
        g.m_xConfig.m_sHostAddress = u"127.0.0.1";
        g.m_xConfig.m_nPort = m_xEngine.Port();
        g.m_xConfig.m_nHTTPXClientTimeout = 20;
        g.m_sNetBIOSName = u"HOST1";
        g.m_sFileVersion = kEventMonitorVersion;
        g.m_sOSVersion = u"Linux";
        g.m_sDomainFDN = u"DC=corp,DC=example";
        g.m_sServerGUID = u"{GUID}";
        g.m_nServerPlatform = 2;
        ASSERT_TRUE(g.SetSignature(Signer()));
        ASSERT_TRUE(g.SetConfigPathSpec(Spec()));
        ASSERT_TRUE(g.ValidateDataPaths());
        ASSERT_TRUE(g.LoadEventRecordQFromCache());
        // The salt the monitor holds at start: account and salt set.
        vl::VLSaltState xSalt;
        xSalt.SetAccount(u"svc-proxy");
        xSalt.SetSalt(u"OLDSALT");
        xSalt.SetRightsGroup(u"QV Rights");
        ASSERT_TRUE(g.SetSaltState(xSalt));
        m_pxShell->GetShellLog().SetCategory(kWatchdogLogName, kWatchdogLogCategory);
        ASSERT_TRUE(m_pxShell->GetShellLog().AttachLogger(m_xLog.Logger()));
        ASSERT_TRUE(m_pxShell->InitializeSubsystems());
        ASSERT_TRUE(m_pxShell->StartSubsystems());
    }
    void TearDown() override {
        if (m_pxShell) {
            m_pxShell->GetShellLog().Detach();
            m_pxShell->TerminateSubsystems();
            m_pxShell->UninitializeSubsystems();
            m_pxShell.reset();
        }
        TempFolderTest::TearDown();
    }
    // Two heartbeats with this reply: the first one's reply has been read by
    // the time the engine sees the second request.
    void Beat(const std::string& sReply) {
        m_xEngine.SetHeartbeatReply(sReply);
        for (int n = 0; n < 2; ++n) {
            const std::size_t nSent = m_xEngine.HeartbeatRequests().size();
            for (int i = 0; i < 1000 && m_xEngine.HeartbeatRequests().size() <= nSent; ++i) {
                m_pxShell->GetAppData().WakeupEventHeartbeat();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_GT(m_xEngine.HeartbeatRequests().size(), nSent);
        }
    }
    // A pass that looks at the heartbeat's outcome even when it saw it before.
    void Pass() {
        m_x.nHeartbeatExchange = ~std::uint64_t{0};
        m_pxShell->RunningPass(m_x);
    }
    // The component status of the last heartbeat the engine received.
    EventComponentStatus LastPostedStatus() {
        const std::vector<std::string> xSent = m_xEngine.HeartbeatRequests();
        vl::VLHeartBeatRequest x;
        EXPECT_FALSE(xSent.empty());
        if (!xSent.empty()) {
            EXPECT_EQ(0, x.LoadFromXML(vl::UTF8ToWString(xSent.back())));
        }
        return EventComponentStatus(x.GetComponentStatus());
    }
    std::int32_t State() { return m_pxShell->GetAppData().GetAuthorizationState(); }
    std::int64_t Status() { return m_pxShell->GetAppData().GetMonitorStatus(); }

    qvtest::TestEngine m_xEngine;
    LogCapture m_xLog{kWatchdogLogCategory, kWatchdogLogName};
    std::unique_ptr<EventAppShell> m_pxShell;
    FakeWorker* m_pxEM = nullptr;
    FakeWorker* m_pxEP = nullptr;
    EventAppShell::WatchdogMemory m_x;
    std::atomic<std::int64_t> m_nNow{1'800'000'000};
    std::atomic<bool> m_bIdentity{true};
    std::atomic<bool> m_bLogonSucceeds{true};
    std::atomic<int> m_nLogons{0};
};

// A worker that does not stop: the shutdown wait ends at its bound with an
// Error line naming the worker, and the shell knows one was left running.
TEST_F(ShellWatchdog, TheShutdownWaitForAStuckWorkerIsBounded) {
    m_pxEP->bStuck = true;
    m_pxShell->SetShutdownWait(500);
    auto xStop = std::async(std::launch::async, [&] { return m_pxShell->TerminateSubsystems(); });
    const bool bReturned = xStop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(bReturned) << "the shutdown still waits for the stuck EP worker after 60 s";
    m_pxEP->bStuck = false;
    m_pxEP->bStopped = true;  // lets a wait without bound end
    EXPECT_EQ(!bReturned, xStop.get());
    EXPECT_TRUE(m_pxShell->HasWorkersLeftRunning());
    const auto lines = m_xLog.Lines();
    EXPECT_TRUE(LogCapture::Has(lines, "ML:  The EP subsystem did not shut down within 500 ms."));
    EXPECT_FALSE(LogCapture::Has(lines, "ML:  The EM subsystem did not shut down"));
}

TEST_F(ShellWatchdog, EventMonitoringStateFollowsTheEngine) {
    EventGlobals& g = m_pxShell->GetAppData();
    struct Step {
        const char* name;
        std::string reply;
        std::int32_t state;
    };
    const Step steps[] = {
        {"authorized", Reply(0), kAuthorizationAuthorized},
        {"not accepting events", Reply(1), kAuthorizationBuffering},
        {"unauthorized", Reply(6), kAuthorizationUnauthorized},
        {"authorized again", Reply(0), kAuthorizationAuthorized},
        {"a failed heartbeat", "<RESULT><VERSION>2</VERSION><STATUS>5</STATUS></RESULT>",
         kAuthorizationUnknown},
        {"authorized after the failure", Reply(0), kAuthorizationAuthorized},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.state == kAuthorizationUnauthorized) {
            // Records queued while buffering are purged with their files.
            EventRecordEntry x(Signer());
            x.m_nSequence = g.GetNextEventRecordSequence();
            x.m_sEventRecord = "<Event>1</Event>";
            ASSERT_TRUE(g.AddEntryToTailOfEventRecordQ(x));
            ASSERT_EQ(1u, g.GetEventRecordQueueSize());
        }
        Beat(s.reply);
        Pass();
        EXPECT_EQ(s.state, State());
        if (s.state == kAuthorizationUnauthorized) {
            EXPECT_EQ(0u, g.GetEventRecordQueueSize());
            EXPECT_TRUE(stdfs::is_empty(Path("data/cache/ere")));
        }
    }
    const auto lines = m_xLog.Lines();
    EXPECT_EQ(3u, LogCapture::Count(lines, "now in the \"authorized\" event monitoring state"));
    EXPECT_EQ(1u, LogCapture::Count(lines, "now in the \"unknown\" event monitoring state"));
    EXPECT_TRUE(LogCapture::Has(lines, "WD:  Detected a HB [Heartbeat] subsystem failure."));
}

// The watchdog looks at the heartbeat whenever its period comes, while the
// heartbeat's thread goes on. The engine answering and failing in turn (as
// one killed and started again does) must never read as its "unauthorized"
// verdict, which purges the queued records, nor as a reply without a batch
// size: a look sees one whole exchange, never the reply of one with the
// failure count of the next.
TEST_F(ShellWatchdog, AHeartbeatIsNeverReadHalfDone) {
    EventGlobals& g = m_pxShell->GetAppData();
    const std::string sAnswer = Reply(0, "<EventRecordBatchSize>5</EventRecordBatchSize>");
    Beat(sAnswer);
    Pass();
    ASSERT_EQ(kAuthorizationAuthorized, State());
    ASSERT_EQ(5u, g.GetEventRecordBatchSize());
    EventRecordEntry xRecord(Signer());
    xRecord.m_nSequence = g.GetNextEventRecordSequence();
    xRecord.m_sEventRecord = "<Event>1</Event>";
    ASSERT_TRUE(g.AddEntryToTailOfEventRecordQ(xRecord));

    // An empty reply fails the exchange as a refused connection does, and
    // leaves the thread without a reply of its own.
    std::atomic<bool> bDone{false};
    std::atomic<int> nExchanges{0};
    std::thread xEngine([&] {
        for (int i = 0; !bDone; ++i) {
            m_xEngine.SetHeartbeatReply(i % 2 == 0 ? "" : sAnswer);
            const std::size_t nSent = m_xEngine.HeartbeatRequests().size();
            while (!bDone && m_xEngine.HeartbeatRequests().size() == nSent) {
                g.WakeupEventHeartbeat();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ++nExchanges;
        }
    });
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (nExchanges < 200 && State() != kAuthorizationUnauthorized &&
           std::chrono::steady_clock::now() < tEnd)
        Pass();
    bDone = true;
    xEngine.join();
    EXPECT_GE(nExchanges.load(), 200) << "the heartbeat did not go on for 200 exchanges within 120 s";
    EXPECT_NE(kAuthorizationUnauthorized, State());
    EXPECT_EQ(1u, g.GetEventRecordQueueSize());
    const auto lines = m_xLog.Lines();
    EXPECT_FALSE(LogCapture::Has(lines, "now in the \"unauthorized\" event monitoring state"));
    EXPECT_FALSE(LogCapture::Has(lines, "using an Event Record Batch Size of 0 EREs"));
}

// Heartbeat outcomes that fall in one second are each seen at the next
// pass: the engine's "unauthorized" right after its "authorized", and the
// heartbeat thread's end right after that (it is restarted).
TEST_F(ShellWatchdog, OutcomesWithinOneSecondAreEachSeen) {
    EventHeartbeat& hb = m_pxShell->GetHeartbeat();
    const auto Stamp = [&] { return hb.GetOutcome().nTimestamp; };
    bool bChecked = false;
    for (int nTry = 0; nTry < 20 && !bChecked; ++nTry) {
        Beat(Reply(0));
        m_x = EventAppShell::WatchdogMemory();  // a pass that looks, whatever came before
        m_pxShell->RunningPass(m_x);
        ASSERT_EQ(kAuthorizationAuthorized, State());
        const std::int64_t nSecond = Stamp();
        Beat(Reply(6));
        if (Stamp() != nSecond) continue;  // not within that second: again
        m_pxShell->RunningPass(m_x);
        ASSERT_EQ(kAuthorizationUnauthorized, State()) << "the second outcome of one second was not seen";

        hb.Terminate();
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (hb.GetState() != vl::VL_THREAD_FINISHED && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(vl::VL_THREAD_FINISHED, hb.GetState());
        if (Stamp() != nSecond) {
            // Ended in the next second: the look is shown, the restart too.
            m_pxShell->RunningPass(m_x);
            continue;
        }
        const std::size_t nSent = m_xEngine.HeartbeatRequests().size();
        m_pxShell->RunningPass(m_x);
        EXPECT_TRUE(LogCapture::Has(m_xLog.Lines(),
                                    "WD:  Detected that the HB [Heartbeat] subsystem is not running."));
        for (int i = 0; i < 6000 && m_xEngine.HeartbeatRequests().size() == nSent; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(m_xEngine.HeartbeatRequests().size(), nSent)
            << "the ended heartbeat thread was not restarted";
        bChecked = true;
    }
    EXPECT_TRUE(bChecked) << "in 20 tries no two exchanges and the thread's end fell in one second";
}

TEST_F(ShellWatchdog, FilterAndBatchSizeFromTheReply) {
    EventGlobals& g = m_pxShell->GetAppData();
    const stdfs::path cfg = Path("qvevent.cfg");
    Beat(Reply(0, "<EventRecordBatchSize>25</EventRecordBatchSize><ComponentControl>" + ControlXML(1000) +
                      "</ComponentControl>"));
    Pass();
    std::int64_t nTS = 0;
    ASSERT_TRUE(g.m_xConfig.GetEventMonitorFilterTS(nTS));
    EXPECT_EQ(1000, nTS);
    EXPECT_EQ(25u, g.GetEventRecordBatchSize());
    // Stored and written in the same pass.
    ASSERT_TRUE(stdfs::exists(cfg));
    EXPECT_FALSE(g.m_xConfig.IsChanged());
    EXPECT_NE(std::string::npos, ReadBytes(cfg).find("1000"));

    // The same time stamp again changes nothing.
    stdfs::remove(cfg);
    Pass();
    EXPECT_FALSE(stdfs::exists(cfg));
    // A new one is stored and written at once.
    Beat(Reply(0, "<EventRecordBatchSize>25</EventRecordBatchSize><ComponentControl>" + ControlXML(2000) +
                      "</ComponentControl>"));
    Pass();
    ASSERT_TRUE(g.m_xConfig.GetEventMonitorFilterTS(nTS));
    EXPECT_EQ(2000, nTS);
    EXPECT_TRUE(stdfs::exists(cfg));
    const auto lines = m_xLog.Lines();
    EXPECT_EQ(1u, LogCapture::Count(lines, "using an Event Record Batch Size of 25 EREs per transmission"));
}

TEST_F(ShellWatchdog, SaltStatesFromTheEngine) {
    EventGlobals& g = m_pxShell->GetAppData();
    // An empty account: ignored, warned about in each pass that saw a new
    // heartbeat, and the salt never shown.
    Beat(Reply(0, SaltXML(u"", u"SECRETSALT")));
    Pass();
    // The same heartbeat outcome: no second look. A heartbeat that one of
    // Beat's wake-ups still brought after it is a new one.
    const std::uint64_t nSeen = m_x.nHeartbeatExchange;
    m_pxShell->RunningPass(m_x);
    const bool bLateBeat = m_x.nHeartbeatExchange != nSeen;
    Pass();
    EXPECT_EQ(u"svc-proxy", g.GetSaltState().GetAccount());
    EXPECT_EQ(0, m_nLogons.load());

    // A valid one: taken, saved owner-only, and the logon tried again at once.
    Beat(Reply(0, SaltXML(u"svc-new", u"SECRETSALT")));
    Pass();
    EXPECT_EQ(u"svc-new", g.GetSaltState().GetAccount());
    struct stat st {};
    ASSERT_EQ(0, ::stat(Path("data/state/salt.dat").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_EQ(1, m_nLogons.load());
    const auto lines = m_xLog.Lines();
    EXPECT_EQ(bLateBeat ? 3u : 2u, LogCapture::Count(lines, "but the account name is empty"));
    EXPECT_TRUE(LogCapture::Has(lines, "Salt = \"********\""));
    EXPECT_FALSE(LogCapture::Has(lines, "SECRETSALT"));
    EXPECT_TRUE(LogCapture::Has(lines, "Re-authentication of the proxy account is required."));
}

TEST_F(ShellWatchdog, ProxyLogonRetriesOnTheClock) {
    m_bIdentity = false;
    m_bLogonSucceeds = false;
    const std::int64_t t0 = m_nNow;
    struct Step {
        std::int64_t nSeconds;
        int nLogons;
    };
    // Attempts at once, then later than 5 minutes after it, then 10 minutes
    // after that; the next-attempt line at most once a minute in between.
    const Step steps[] = {{0, 1},   {1, 1},   {30, 1},  {299, 1}, {301, 2},
                          {302, 2}, {360, 2}, {901, 2}, {902, 3}};
    for (const Step& s : steps) {
        m_nNow = t0 + s.nSeconds;
        m_pxShell->RunningPass(m_x);
        EXPECT_EQ(s.nLogons, m_nLogons.load()) << s.nSeconds;
        EXPECT_EQ(2, Status()) << s.nSeconds;
    }
    m_bLogonSucceeds = true;
    m_nNow = t0 + 902 + 901;
    m_pxShell->RunningPass(m_x);
    EXPECT_EQ(4, m_nLogons.load());
    EXPECT_EQ(0, Status());
    EXPECT_EQ(0u, m_x.xLogon.Failures());
    const auto lines = m_xLog.Lines();
    // At 1, 299, 360 and 901: never within a minute of the last one.
    EXPECT_EQ(4u, LogCapture::Count(lines, "WD:  Next attempt to authenticate as the Proxy Account"));
    EXPECT_TRUE(
        LogCapture::Has(lines, "Successfully authenticated the Proxy Account credentials after 3 repeated"));
}

TEST_F(ShellWatchdog, StoppedWorkersAreRestartedOrReported) {
    EventGlobals& g = m_pxShell->GetAppData();
    // The processor stopped on its own: restarted in the same pass.
    m_pxEP->bStopped = true;
    m_pxEP->nTimestamp = 10;
    const int nEPStarts = m_pxEP->nStarts;
    // The change detector stopped with a critical failure: status 1, no restart.
    m_pxEM->bStopped = true;
    m_pxEM->bCritical = true;
    m_pxEM->nTimestamp = 10;
    const int nEMStarts = m_pxEM->nStarts;
    // The sender stopped without one: restarted.
    m_pxShell->GetSender().Terminate();
    for (int i = 0; i < 500 && !m_pxShell->GetSender().IsStopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(m_pxShell->GetSender().IsStopped());
    Pass();
    EXPECT_EQ(nEPStarts + 1, m_pxEP->nStarts.load());
    EXPECT_EQ(nEMStarts, m_pxEM->nStarts.load());
    EXPECT_FALSE(m_pxShell->GetSender().IsStopped());
    EXPECT_EQ(1, Status());

    // Status 1 stays, through a failed logon and a good one, and reaches the engine.
    m_bIdentity = false;
    m_bLogonSucceeds = false;
    m_nNow += 10;
    m_pxShell->RunningPass(m_x);
    EXPECT_EQ(1, Status());
    m_bLogonSucceeds = true;
    m_nNow += 400;
    m_pxShell->RunningPass(m_x);
    EXPECT_EQ(1, Status());
    Beat(Reply(0));
    EXPECT_NE(std::string::npos, m_xEngine.HeartbeatRequests().back().find("<SERVERSTATUS>1</SERVERSTATUS>"));
    (void)g;
    const auto lines = m_xLog.Lines();
    EXPECT_TRUE(
        LogCapture::Has(lines, "EM [Event Monitor] subsystem has terminated due to a critical failure"));
    EXPECT_TRUE(
        LogCapture::Has(lines, "WD:  Detected that the EP [Event Processor] subsystem is not running."));
    EXPECT_TRUE(LogCapture::Has(lines, "WD:  Detected that the ES [Event Sender] subsystem is not running."));
}

// The workers' time stamps count whole seconds: one that stops in the second
// the watchdog already saw is started again all the same, and the status the
// pass hands the heartbeat says it was not running.
TEST_F(ShellWatchdog, AWorkerThatStopsInTheSecondAlreadySeenIsStartedAgain) {
    const struct {
        FakeWorker* pxWorker;
        bool (*fnRunning)(const EventComponentStatus&);
    } xRows[] = {
        {m_pxEM, [](const EventComponentStatus& s) { return s.GetEM().m_bIsRunning; }},
        {m_pxEP, [](const EventComponentStatus& s) { return s.GetEP().m_bIsRunning; }},
    };
    for (const auto& r : xRows) {
        r.pxWorker->nTimestamp = 20;
        Pass();  // the watchdog sees the second
        ASSERT_FALSE(r.pxWorker->bStopped);
        EXPECT_TRUE(r.fnRunning(m_x.xStatus));
        const int nStarts = r.pxWorker->nStarts;
        r.pxWorker->bStopped = true;  // and the worker stops within it
        Pass();
        EXPECT_FALSE(r.fnRunning(m_x.xStatus));
        EXPECT_EQ(nStarts + 1, r.pxWorker->nStarts.load());
        EXPECT_FALSE(r.pxWorker->bStopped);
    }
}

// A clean stop is the monitor's last word to the engine: with the other
// workers stopped the heartbeat posts their status once more, so that the
// engine shows the monitor stopped at once, not after its missed heartbeats.
TEST_F(ShellWatchdog, ACleanStopSendsTheStoppedWorkersInALastHeartbeat) {
    Pass();
    Beat(Reply(0));
    ASSERT_TRUE(LastPostedStatus().GetEM().m_bIsRunning);
    ASSERT_TRUE(m_pxShell->TerminateSubsystems());
    const EventComponentStatus s = LastPostedStatus();
    EXPECT_FALSE(s.GetEM().m_bIsRunning);
    EXPECT_FALSE(s.GetEP().m_bIsRunning);
    EXPECT_FALSE(s.GetES().m_bIsRunning);
}

// A poll that waits on the directory for more than its interval reaches the
// engine as failing change detection, since the moment it waits: what the
// heartbeat carries, not the rule alone.
TEST_F(ShellWatchdog, APollWaitingOnTheDirectoryReachesTheEngineAsFailing) {
    m_pxEM->nIntervalMs = 30000;
    m_pxEM->nAwaitingSince = m_nNow - 20;  // within the interval
    Pass();
    Beat(Reply(0));
    EXPECT_FALSE(LastPostedStatus().GetEM().m_bHasFailed);
    m_pxEM->nAwaitingSince = m_nNow - 40;
    Pass();
    Beat(Reply(0));
    const EventComponentStatus s = LastPostedStatus();
    EXPECT_TRUE(s.GetEM().m_bIsRunning);
    EXPECT_TRUE(s.GetEM().m_bHasFailed);
    EXPECT_EQ(0u, s.GetEM().m_nFailureCount);
    EXPECT_EQ(static_cast<std::uint64_t>(m_nNow - 40), s.GetEM().m_nTimeStamp);
}

TEST_F(ShellWatchdog, PausedWatchdogInspectsNothing) {
    EventGlobals& g = m_pxShell->GetAppData();
    g.m_xConfig.m_nWatchdogInterval = 10;
    m_pxEM->bStopped = false;
    m_pxEP->bStopped = true;  // stopped: neither reported nor restarted while paused
    m_pxEP->nTimestamp = 99;
    const int nEPStarts = m_pxEP->nStarts;
    m_pxShell->m_nState.store(vl::VL_SHELL_STATE_PAUSED);
    std::thread xWatchdog([this] { m_pxShell->WatchDog(); });
    // Each pass pauses what is not paused yet (a thread still starting is
    // paused by a later pass).
    const auto paused = [this] {
        return m_pxEM->bPaused && m_pxShell->GetHeartbeat().IsPaused() && m_pxShell->GetSender().IsPaused();
    };
    for (int i = 0; i < 1000 && !paused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(m_pxEM->bPaused);
    EXPECT_TRUE(m_pxShell->GetHeartbeat().IsPaused());
    EXPECT_TRUE(m_pxShell->GetSender().IsPaused());
    EXPECT_EQ(0, m_pxEM->nSnapshots.load());
    EXPECT_EQ(nEPStarts, m_pxEP->nStarts.load());

    // Running again: resumed, inspected, the processor restarted.
    m_pxShell->m_nState.store(vl::VL_SHELL_STATE_RUNNING);
    m_pxShell->m_xShellSemaphore.Release();
    for (int i = 0; i < 500 && m_pxEP->nStarts == nEPStarts; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_pxShell->m_nState.store(vl::VL_SHELL_STATE_STOP_PENDING);
    m_pxShell->m_xShellSemaphore.Release();
    xWatchdog.join();
    EXPECT_FALSE(m_pxEM->bPaused);
    EXPECT_FALSE(m_pxShell->GetHeartbeat().IsPaused());
    EXPECT_GT(m_pxEM->nSnapshots.load(), 0);
    EXPECT_EQ(nEPStarts + 1, m_pxEP->nStarts.load());
}

TEST_F(ShellWatchdog, ControlsAndPeriod) {
    vl::CSemaphoreHandle& xSem = m_pxShell->m_xShellSemaphore;
    while (xSem.Wait(0) == vl::VL_WAIT_OBJECT_0) {
    }
    struct Case {
        std::uint32_t nCode;
        bool bService, bWakes;
    };
    const Case cases[] = {{1, true, true},  {2, true, true},  {3, true, true},  {0, true, false},
                          {4, true, false}, {0, false, true}, {1, false, true}, {2, false, false}};
    for (const Case& c : cases) {
        EXPECT_TRUE(m_pxShell->SignalHandler(c.nCode, c.bService));
        EXPECT_EQ(c.bWakes, xSem.Wait(0) == vl::VL_WAIT_OBJECT_0) << c.nCode << " " << c.bService;
    }
    EventConfig& xConfig = m_pxShell->GetAppData().m_xConfig;
    xConfig.m_nWatchdogInterval = 0;
    EXPECT_EQ(5000u, m_pxShell->GetWatchdogPeriod());
    xConfig.m_nWatchdogInterval = 2000;
    EXPECT_EQ(2000u, m_pxShell->GetWatchdogPeriod());
    const auto lines = m_xLog.Lines();
    EXPECT_TRUE(LogCapture::Has(lines, "Signal = {Unknown SCM Control Code} 4."));
    EXPECT_TRUE(LogCapture::Has(lines, "Signal = {CTRL_BREAK_EVENT} 1."));
}

// Start-up runs of the mainline in a temporary QV_ROOT (no directory needed:
// each stops before the directory is asked).
class ShellStartup : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ::setenv("QV_ROOT", m_dir.c_str(), 1);
        m_pxShell = NewShell();
    }
    void TearDown() override {
        m_pxShell.reset();
        ::unsetenv("QV_ROOT");
        TempFolderTest::TearDown();
    }
    static std::unique_ptr<EventAppShell> NewShell() {
        auto px = std::make_unique<EventAppShell>();
        px->SetWorkers(std::make_unique<FakeWorker>(), std::make_unique<FakeWorker>());
        return px;
    }
    // Runs the mainline on this thread; the console output it wrote.
    std::string Run(std::vector<vl::VLStringWCHAR> xArgs) {
        m_pxShell->m_xArgumentList = std::move(xArgs);
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(0, m_pxShell->ThreadFunction(nullptr, nullptr));
        ::testing::internal::GetCapturedStdout();
        return ::testing::internal::GetCapturedStderr();
    }
    stdfs::path ConfigFolder() const { return Path("var/opt/Velmora Corporation/Quorvane-AD/Event/config"); }
    // A shell whose shared state has its data folders, as after the configuration load.
    void PrepareData(EventAppShell& x) {
        EventGlobals& g = x.GetAppData();
        g.m_xConfig.SetDataPath(Spec("data"));
        g.m_xConfig.SetLogPath(Spec("log"));
        g.m_sServerFDN = u"CN=HOST1,CN=Computers,DC=corp,DC=example";
        g.m_sDomainFDN = u"DC=corp,DC=example";
        ASSERT_TRUE(g.SetSignature(Signer()));
        ASSERT_TRUE(g.ValidateDataPaths());
    }
    std::unique_ptr<EventAppShell> m_pxShell;
};

TEST_F(ShellStartup, ConsoleRunShowsErrorsOnlyAndWritesNoLog) {
    const std::string sOut = Run({u"--create-dirs"});
    EXPECT_EQ(vl::VL_SHELL_STATE_STOP_PENDING, m_pxShell->m_nState.load());
    EXPECT_TRUE(stdfs::is_directory(ConfigFolder()));
    // The missing file is an error (shown); the phase lines are not.
    EXPECT_NE(std::string::npos, sOut.find("qvevent.cfg\" does not exist.")) << sOut;
    EXPECT_EQ(std::string::npos, sOut.find("Getting Operational Data")) << sOut;
    for (const auto& e : stdfs::recursive_directory_iterator(m_dir))
        EXPECT_NE(".log", e.path().extension()) << e.path();
}

TEST_F(ShellStartup, DaemonStopsWithoutItsConfiguration) {
    // No configuration folder and no "--create-dirs": 28.
    std::string sOut = Run({u"--daemon"});
    EXPECT_EQ(28, m_pxShell->m_nExitCode.load());
    EXPECT_NE(std::string::npos, sOut.find("Result = 28, bOK = 0")) << sOut;
    EXPECT_NE(std::string::npos, sOut.find("Event server is switching to stop-pending state.")) << sOut;
    EXPECT_NE(std::string::npos, sOut.find("ML:  Event Monitor has shut down.")) << sOut;
    // The folder made, but no "qvevent.cfg".
    m_pxShell = NewShell();
    sOut = Run({u"--daemon", u"--create-dirs", u"--instance-name:e2e"});
    EXPECT_TRUE(stdfs::is_directory(ConfigFolder() / "e2e"));
    EXPECT_NE(std::string::npos, sOut.find("config/e2e/qvevent.cfg\" does not exist.")) << sOut;
    EXPECT_NE(0, m_pxShell->m_nExitCode.load());
}

// A daemon run without a configuration file: the phases it passes, the
// failure, the shutdown and the end, line for line and in this order.
TEST_F(ShellStartup, DaemonWithoutConfigurationRunsThePhasesInOrder) {
    const std::string sOut = Run({u"--daemon", u"--create-dirs", u"--instance-name:Pin"});
    const std::string sConfig = (ConfigFolder() / "Pin").string();
    const std::string sProgram =
        vl::WStringToUTF8(vl::fs::GetFSObjParentSpec(m_pxShell->GetProgramFileSpec()));
    const std::vector<std::string> xExpected = {
        "ML:  Configuring the Logging subsystem [Phase I]...",
        "ML:  Completed configuring the Logging subsystem [Phase I], bOK = 1.",
        "ML:  Thread has started.",
        "ML:  Getting Operational Data [Phase I]...",
        "ML:  Event Monitor's instance name = \"Pin\".",
        "ML:  Event Monitor is getting configuration path information...",
        "ML:  Event Monitor completed getting configuration path information, Result = 0, bOK = 1, path = "
        "\"" +
            sConfig + "\".",
        "ML:  Event Monitor is getting program path information...",
        "ML:  Event Monitor completed getting program path information, bOK = 1, path = \"" + sProgram +
            "\".",
        "ML:  Completed getting Operational Data [Phase I], bOK = 1.",
        "ML:  Loading the Configuration...",
        "ML:  The configuration file \"" + sConfig + "/qvevent.cfg\" does not exist.",
        "ML:  Completed loading the Configuration, bOK = 0.",
        "ML:  Failed to initialize 1 or more components and/or subsystems.  Event server is switching to "
        "stop-pending state.",
        "ML:  Event Monitor is shutting down...",
        "ML:  Event Monitor has shut down.  Thread is terminating...",
    };
    EXPECT_EQ(qv_test::MainlineLines(sOut), xExpected) << sOut;
    EXPECT_NE(0, m_pxShell->m_nExitCode.load());
}

TEST_F(ShellStartup, MissingReplicaIsStartedAfreshAndEmptiesTheChangeQueue) {
    {
        auto px = NewShell();
        PrepareData(*px);
        EventGlobals& g = px->GetAppData();
        ASSERT_TRUE(g.LoadChangeNotifyQFromCache());
        ChangeNotifyEntry x(Signer());
        x.m_nSequence = g.GetNextChangeNotifySequence();
        x.m_sGUID = u"{11111111-2222-3333-4444-555555555555}";
        x.m_eObjectType = 1;
        x.m_nTimeStamp = 1000;
        ASSERT_TRUE(g.AddEntryToTailOfChangeNotifyQ(x));
        ASSERT_TRUE(g.SaveChangeNotifyQToCache(true));
    }
    PrepareData(*m_pxShell);
    EventGlobals& g = m_pxShell->GetAppData();
    ASSERT_FALSE(stdfs::exists(Path("data/replica/replica.dat")));
    EXPECT_TRUE(m_pxShell->LoadState());
    EXPECT_EQ(0u, g.GetChangeNotifyQueueSize());
    EXPECT_TRUE(g.GetReplicaRebuildRequired());
    EXPECT_TRUE(stdfs::exists(Path("data/replica/replica.dat")));
    EXPECT_TRUE(m_pxShell->SaveState());
}

TEST_F(ShellStartup, TamperedEventRecordFailsTheLoadAndStays) {
    {
        auto px = NewShell();
        PrepareData(*px);
        EventGlobals& g = px->GetAppData();
        ASSERT_TRUE(g.LoadEventRecordQFromCache());
        ASSERT_TRUE(g.SetAuthorizationState(kAuthorizationBuffering));
        EventRecordEntry x(Signer());
        x.m_nSequence = g.GetNextEventRecordSequence();
        x.m_sEventRecord = "<Event>1</Event>";
        ASSERT_TRUE(g.AddEntryToTailOfEventRecordQ(x));
        ASSERT_TRUE(g.SaveEventRecordQToCache());
    }
    std::vector<stdfs::path> xFiles;
    for (const auto& e : stdfs::directory_iterator(Path("data/cache/ere"))) xFiles.push_back(e.path());
    ASSERT_EQ(1u, xFiles.size());
    std::string sBytes = ReadBytes(xFiles[0]);
    sBytes.replace(sBytes.find("<Event>1"), 8, "<Event>2");
    WriteBytes(xFiles[0], sBytes);
    PrepareData(*m_pxShell);
    EXPECT_FALSE(m_pxShell->LoadState());
    EXPECT_TRUE(stdfs::exists(xFiles[0]));
}

TEST_F(ShellStartup, DirectoryThatDoesNotAnswerIsTriedOnceWithRetryLimitZero) {
    const stdfs::path xJoin = Path("domain-join.conf");
    WriteBytes(xJoin,
               "domain_dns=corp.example\ndomain_netbios=CORP\nsite=Default-First-Site-Name\n"
               "dc_hosts=127.0.0.1\nldaps_port=1\ncomputer_account=HOST1$\ncomputer_password=unused\n"
               "computer_dn=CN=HOST1,CN=Computers,DC=corp,DC=example\nca_file=" +
                   vl::comm::test::TestPki::Get().caFile + "\n");
    stdfs::permissions(xJoin, stdfs::perms::owner_read | stdfs::perms::owner_write);
    ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, xJoin.c_str(), 1);
    ASSERT_EQ(0, vl::platform::ReloadDomainJoin());
    EventConfig& xConfig = m_pxShell->GetAppData().m_xConfig;
    xConfig.m_nWaitForDSReadyRetryLimit = 0;
    xConfig.m_nWaitForDSReadyInterval = 600000;
    LogCapture xLog(kWatchdogLogCategory, kWatchdogLogName);
    m_pxShell->GetShellLog().SetCategory(kWatchdogLogName, kWatchdogLogCategory);
    ASSERT_TRUE(m_pxShell->GetShellLog().AttachLogger(xLog.Logger()));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_pxShell->GetOperationalDataPhaseII());
    // No wait after the one attempt (a wait would last ten minutes).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(5));
    m_pxShell->GetShellLog().Detach();
    ::unsetenv(vl::platform::DOMAIN_JOIN_FILE_ENV);
    vl::platform::ReloadDomainJoin();
    const auto lines = xLog.Lines();
    EXPECT_EQ(1u, LogCapture::Count(lines, "Will retry this operation after a short wait."));
    EXPECT_TRUE(LogCapture::Has(lines, "ML:  Event Monitor completed determining its own FDN, Result = "));
    EXPECT_FALSE(LogCapture::Has(lines, "ML:  Event Monitor is getting its own Domain FDN..."));
}

}  // namespace
