// The DirSync monitor object: binding, start and stop over its lifecycle,
// and its statistics lines. The poll itself runs against the test DC
// (tests/eventmonitor_dirsync_test.cpp).
#include "eventmonitor/detect/ev_event_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eventmonitor/store/ev_globals.h"
#include "tests/support/ev_log_capture.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {
namespace {

// Without a server FDN the run ends at start-up, without a critical failure:
// a thread that starts, logs and finishes on its own.
void NotADC(EventMonitor& x) {
    EventMonitorTestHooks xHooks;
    xHooks.fnIsDSRunningOnLocalSystem = [](bool& b) {
        b = false;
        return VLResult{0};
    };
    x.SetTestHooks(xHooks);
}

bool WaitStopped(EventMonitor& x) {
    for (int i = 0; i < 500; ++i) {
        if (x.IsFinished()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(EventMonitor, BindingAndSettings) {
    EventGlobals xGlobals;
    EventMonitor x;
    NotADC(x);
    // Unbound, or a signature missing a key part: Start refuses.
    EXPECT_FALSE(x.Start());
    EXPECT_TRUE(x.IsStopped());  // never started: stays as it is
    xGlobals.SetSignature(VLXMLMessageSignature());
    EXPECT_FALSE(x.Initialize(&xGlobals));
    EXPECT_FALSE(x.Start());

    xGlobals.SetSignature(test::TestSignature(u"monitor-test"));
    xGlobals.m_xConfig.m_nEMInterval = 0xFFFFFFFFu;
    EXPECT_TRUE(x.Initialize(&xGlobals));
    EXPECT_EQ(kDefaultEMInterval, x.GetInterval());
    const struct {
        std::uint32_t nSet, nExpected;
    } xIntervals[] = {{0, 30000}, {0xFFFFFFFFu, 30000}, {5, 5}, {45000, 45000}};
    for (const auto& c : xIntervals) {
        EXPECT_TRUE(x.SetInterval(c.nSet));
        EXPECT_EQ(c.nExpected, x.GetInterval());
    }
    EXPECT_FALSE(x.SetSignature(VLXMLMessageSignature()));
    EXPECT_FALSE(x.Start());
    EXPECT_TRUE(x.SetSignature(test::TestSignature(u"monitor-test")));
    EXPECT_FALSE(x.HasFailed());
    EXPECT_FALSE(x.HasCriticalFailure());
    EXPECT_EQ(0, x.GetFailureCount());
    EXPECT_EQ(-1, x.GetTimestamp());
    EXPECT_TRUE(x.Uninitialize());
    EXPECT_FALSE(x.Start());  // no globals
}

TEST(EventMonitor, Lifecycle) {
    EventGlobals xGlobals;
    xGlobals.SetSignature(test::TestSignature(u"monitor-test"));
    test::LogCapture xLog(3, u"Event Monitor");
    {
        EventMonitor x;
        NotADC(x);
        x.AttachLogger(xLog.Logger());
        ASSERT_TRUE(x.Initialize(&xGlobals));
        // Each row: the call, what it returns, then the state the object is in.
        ASSERT_TRUE(x.Start());
        EXPECT_FALSE(x.Start());  // running or finished, not ready
        ASSERT_TRUE(WaitStopped(x));
        EXPECT_FALSE(x.Start());  // finished: refused until IsStopped has reset it
        EXPECT_TRUE(x.IsStopped());
        EXPECT_TRUE(x.IsReady());
        EXPECT_NE(-1, x.GetTimestamp());
        // Its set-up failed (no directory): a failure that stays counted
        // through the run's end, until a good poll; the watchdog restarts it.
        EXPECT_TRUE(x.HasFailed());
        EXPECT_EQ(1, x.GetFailureCount());
        ASSERT_TRUE(x.Start());
        ASSERT_TRUE(WaitStopped(x));
        EXPECT_TRUE(x.IsStopped());
        EXPECT_EQ(2u, x.GetStartCount());

        // Terminate acts once: the second call neither signals nor resumes.
        x.Terminate();
        x.Terminate();
        EXPECT_FALSE(x.Start());  // stop requested
        EXPECT_TRUE(x.IsStopped());
        EXPECT_TRUE(x.Start());  // IsStopped rebound it
        ASSERT_TRUE(WaitStopped(x));
        EXPECT_TRUE(x.IsStopped());
        EXPECT_EQ(3u, x.GetStartCount());
        x.LogStats(VL_LOG_LEVEL_INFORMATIONAL);
        EXPECT_TRUE(x.Uninitialize());
        x.DetachLogger();
    }
    const auto xLines = xLog.Lines();
    EXPECT_EQ(3u, test::LogCapture::Count(xLines, "EM:  Thread has started."));
    EXPECT_EQ(3u, test::LogCapture::Count(xLines,
                                          "EM:  Failed to obtain the Domain FDN from the Local System FDN"));
    EXPECT_EQ(3u, test::LogCapture::Count(xLines, "EM:  Thread has terminated."));
    EXPECT_EQ(0u, test::LogCapture::Count(xLines, "critical error"));
    for (const char* psz : {"EM:  LogStats() - Start TS = ", "EM:  LogStats() - Start Count = 3",
                            "EM:  LogStats() - DirSync Total # Rows Processed = 0",
                            "EM:  LogStats() - DirSync Total # Rows Processed in 1st Run mode = 0",
                            "EM:  LogStats() - DirSync Total # Polling Iterations = 0",
                            "EM:  LogStats() - Total # of CNEs created = 0",
                            "EM:  LogStats() - Total # of CNEs created in 1st Run mode = 0",
                            "EM:  LogStats() - Total # of non-Event CNEs created = 0",
                            "EM:  LogStats() - Total # of Object Delete CNEs created = 0"}) {
        EXPECT_TRUE(test::LogCapture::Has(xLines, psz)) << psz;
    }
}

TEST(EventMonitor, NoGlobalsAndNullData) {
    EXPECT_EQ(VLR_NULL_POINTER, EventMonitor::ThreadFunction(nullptr, nullptr));
    test::LogCapture xLog(3, u"Event Monitor");
    EventMonitor x;
    x.AttachLogger(xLog.Logger());
    EXPECT_EQ(VLR_SUCCESS, EventMonitor::ThreadFunction(&x, &x));
    EXPECT_FALSE(x.HasCriticalFailure());
    x.DetachLogger();
    const auto xLines = xLog.Lines();
    EXPECT_TRUE(test::LogCapture::Has(
        xLines, "EM:  Detected a configuration error and must terminate {m_pxGlobalData is NULL}."));
    EXPECT_TRUE(test::LogCapture::Has(xLines, "EM:  Thread is terminating..."));
}

TEST(EventMonitor, WhileTheThreadRuns) {
    EventGlobals xGlobals;
    xGlobals.SetSignature(test::TestSignature(u"monitor-test"));
    EventMonitor x;
    // The thread holds in its start-up until released.
    std::atomic<bool> bRelease{false}, bInside{false};
    EventMonitorTestHooks xHooks;
    xHooks.fnIsDSRunningOnLocalSystem = [&](bool& b) {
        bInside = true;
        while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        b = false;
        return VLResult{0};
    };
    x.SetTestHooks(xHooks);
    ASSERT_TRUE(x.Initialize(&xGlobals));
    ASSERT_TRUE(x.Start());
    while (!bInside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(x.IsStopped());
    EXPECT_FALSE(x.Uninitialize());  // the globals stay bound under a running thread
    EXPECT_FALSE(x.SetGlobalData(&xGlobals));
    // Terminate resumes a paused thread so that it sees the request.
    ASSERT_TRUE(x.Pause());
    EXPECT_TRUE(x.IsPaused());
    x.Terminate();
    EXPECT_FALSE(x.IsPaused());
    bRelease = true;
    ASSERT_TRUE(WaitStopped(x));
    EXPECT_TRUE(x.IsStopped());
    EXPECT_TRUE(x.Uninitialize());
}

}  // namespace
}  // namespace vl::qv::event_monitor
