#include "engine/webui/qv_ui_status_pages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/core/qv_event_monitors.h"

namespace vl::qv::ui {
namespace {

std::string StatusU8(const VLStringWCHAR& s) {
    return WStringToUTF8(s);
}

bool StatusStartsWith(const VLStringWCHAR& s, const char* psz) {
    return StatusU8(s).rfind(psz, 0) == 0;
}

// A monitor as a heartbeat left it: detector running, replica in use.
vl::qv::engine::EventMonitor ReportedMonitor(std::int64_t nLastBeat) {
    vl::qv::engine::EventMonitor x;
    x.m_nLastHeartbeat = nLastBeat;
    vl::qv::event_monitor::EventSubsystemStatus xEM;
    xEM.m_bIsRunning = true;
    x.m_xComponentStatus.SetEM(xEM);
    x.m_xComponentStatus.SetEP(xEM);
    x.m_xComponentStatus.SetReplicaState(vl::qv::event_monitor::ReplicaStateProcessing);
    return x;
}

// A monitor whose heartbeats stopped is not shown as it last reported: after
// three of its heartbeat intervals (60 s until the registry has learned its
// own), both cells say it is not reporting.
TEST(ServerStatusTexts, AMonitorWhoseHeartbeatsStoppedIsNotReporting) {
    const std::int64_t nNow = 1'800'000'000;
    struct Row {
        std::int64_t nAge;
        std::int64_t nPeriod;  // as the registry learned it; 0 unknown
        bool bReporting;
    } const xRows[] = {
        {0, 0, true},   {180, 0, true},  {181, 0, false}, {30, 10, true}, {31, 10, false},
        {45, 15, true}, {46, 15, false}, {3, 1, true},    {4, 1, false},
    };
    for (const Row& r : xRows) {
        auto x = ReportedMonitor(nNow - r.nAge);
        x.m_nHeartbeatPeriod = r.nPeriod;
        const MonitorStatusTexts s = GetMonitorStatusTexts(x, nNow);
        if (r.bReporting) {
            EXPECT_EQ(StatusU8(s.sReplica), "Normal") << r.nAge;
            EXPECT_EQ(StatusU8(s.sChangeDetection), "Normal") << r.nAge;
        } else {
            EXPECT_TRUE(StatusStartsWith(s.sReplica, "Not reporting since ")) << StatusU8(s.sReplica);
            EXPECT_EQ(s.sChangeDetection, s.sReplica);
        }
    }
}

// The registry as a monitor's heartbeats reach it, on the registry's clock:
// a monitor at an address of its own, heard but not authorized.
class StatusOfBeats : public ::testing::Test {
protected:
    static constexpr std::int64_t kStart = 1'800'000'000;
    void SetUp() override {
        char szDir[] = "/tmp/qv_status_beats_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szDir));
        m_sDir = szDir;
        ASSERT_EQ(0, m_xRegistry.SetFilePath(UTF8ToWString(m_sDir + "/eventmonitors.dat")));
        m_xRegistry.SetClock([this] { return m_nNow; });
    }
    void TearDown() override { std::filesystem::remove_all(m_sDir); }
    // A heartbeat at kStart + nAt: change detection running (or not), failing (or not).
    void Beat(std::int64_t nAt, bool bRunning = true, bool bFailing = false) {
        m_nNow = kStart + nAt;
        vl::VLHeartBeatRequest x;
        x.SetVersion(vl::HeartBeatVersionCurrent);
        x.SetComponent(vl::ComponentTypeEventMonitor);
        x.SetServerPlatform(2);
        x.SetServer(u"mon1");
        x.SetServerVersion(u"1.0.0.28");
        x.SetHostAddr(u"10.0.0.7");
        x.SetTargetServer(u"DC=corp,DC=example");
        x.SetGUID(u"{MONITOR-1}");
        vl::qv::event_monitor::EventComponentStatus xStatus;
        xStatus.SetReplicaState(vl::qv::event_monitor::ReplicaStateProcessing);
        vl::qv::event_monitor::EventSubsystemStatus xWorker;
        xWorker.m_bIsRunning = bRunning;
        xStatus.SetEP(xWorker);
        xStatus.SetES(xWorker);
        xWorker.m_bHasFailed = bFailing;
        xStatus.SetEM(xWorker);
        x.GetComponentStatus().Assign(xStatus);
        vl::qv::event_monitor::EventComponentControl xControl;
        EXPECT_EQ(vl::qv::engine::VLR_MONITOR_NOT_AUTHORIZED,
                  m_xRegistry.UpdateFromComponentStatus(x, xControl));
    }
    static MonitorStatusTexts Texts(vl::qv::engine::EventMonitorManager& xRegistry, std::int64_t nAt) {
        vl::qv::engine::EventMonitorMap xMonitors;
        EXPECT_EQ(0, xRegistry.GetEventMonitors(xMonitors));
        EXPECT_EQ(1u, xMonitors.size());
        if (xMonitors.size() != 1) return {};
        return GetMonitorStatusTexts(xMonitors.begin()->second, kStart + nAt);
    }
    static std::string ChangeDetection(vl::qv::engine::EventMonitorManager& xRegistry, std::int64_t nAt) {
        return StatusU8(Texts(xRegistry, nAt).sChangeDetection);
    }
    std::string ChangeDetection(std::int64_t nAt) { return ChangeDetection(m_xRegistry, nAt); }
    static bool NotReporting(const std::string& s) { return s.rfind("Not reporting since ", 0) == 0; }

    std::string m_sDir;
    std::int64_t m_nNow = kStart;
    vl::qv::engine::EventMonitorManager m_xRegistry{nullptr};
};

// A monitor sends a heartbeat at once when its state changes, between its
// regular ones: those close heartbeats never shorten the period the rule
// reads. Its regular gaps (60 s) give it; three missed ones make "Not
// reporting".
TEST_F(StatusOfBeats, CloseHeartbeatsNeverMakeNotReporting) {
    Beat(0);
    Beat(60);
    Beat(120);
    // A DC restart: failing, then no longer, 4 and 6 s apart.
    Beat(124, true, true);
    Beat(130);
    EXPECT_EQ("Normal", ChangeDetection(130 + 180));
    EXPECT_TRUE(NotReporting(ChangeDetection(130 + 181)));
    // Three heartbeats a second apart with nothing changed (a wake-up).
    Beat(131);
    Beat(132);
    Beat(133);
    EXPECT_EQ("Normal", ChangeDetection(133 + 180));
    EXPECT_TRUE(NotReporting(ChangeDetection(133 + 181)));
}

// The interval learned is the monitor's own, kept across an engine restart:
// a monitor of 10 s that never comes back is "Not reporting" 30 s after its
// last heartbeat on the restarted engine too, not after the 180 s of the
// default; and a clean stop, told in the monitor's last heartbeat, shows at
// once.
TEST_F(StatusOfBeats, TheIntervalOutlivesAnEngineRestartAndACleanStopShowsAtOnce) {
    for (std::int64_t n = 0; n <= 40; n += 10) Beat(n);
    EXPECT_EQ("Normal", ChangeDetection(40 + 30));
    EXPECT_TRUE(NotReporting(ChangeDetection(40 + 31)));
    ASSERT_EQ(0, m_xRegistry.SaveToFile());  // as the engine stops
    vl::qv::engine::EventMonitorManager xRestarted(nullptr);
    ASSERT_EQ(0, xRestarted.SetFilePath(UTF8ToWString(m_sDir + "/eventmonitors.dat")));
    ASSERT_EQ(0, xRestarted.LoadFromFile());
    EXPECT_EQ("Normal", ChangeDetection(xRestarted, 40 + 30));
    EXPECT_TRUE(NotReporting(ChangeDetection(xRestarted, 40 + 31)));

    Beat(45, false);
    EXPECT_EQ("Not running", ChangeDetection(45));
    EXPECT_EQ("Not running", StatusU8(Texts(m_xRegistry, 45).sReplica));
}

TEST(ServerStatusTexts, ChangeDetectionTellsAFailureAndAnUnansweredPoll) {
    const std::int64_t nNow = 1'800'000'000;
    auto x = ReportedMonitor(nNow);
    vl::qv::event_monitor::EventSubsystemStatus xEM = x.m_xComponentStatus.GetEM();
    xEM.m_bHasFailed = true;
    xEM.m_nTimeStamp = static_cast<std::uint64_t>(nNow - 40);
    x.m_xComponentStatus.SetEM(xEM);
    EXPECT_TRUE(StatusStartsWith(GetMonitorStatusTexts(x, nNow).sChangeDetection,
                                 "Failing: no answer from the directory since "));
    xEM.m_nFailureCount = 3;
    x.m_xComponentStatus.SetEM(xEM);
    EXPECT_EQ(StatusU8(GetMonitorStatusTexts(x, nNow).sChangeDetection), "Failing, 3 failures in a row");
    xEM.m_bIsRunning = false;
    x.m_xComponentStatus.SetEM(xEM);
    EXPECT_EQ(StatusU8(GetMonitorStatusTexts(x, nNow).sChangeDetection), "Not running");
    // A replica not yet built comes as state 0.
    x.m_xComponentStatus.SetReplicaState(vl::qv::event_monitor::ReplicaStateNotStarted);
    EXPECT_EQ(StatusU8(GetMonitorStatusTexts(x, nNow).sReplica), "Unknown");
    // A processor that is down keeps no replica, whatever state it left.
    vl::qv::event_monitor::EventSubsystemStatus xEP = x.m_xComponentStatus.GetEP();
    xEP.m_bIsRunning = false;
    x.m_xComponentStatus.SetEP(xEP);
    EXPECT_EQ(StatusU8(GetMonitorStatusTexts(x, nNow).sReplica), "Not running");
    xEP.m_bHasCriticalFailure = true;
    x.m_xComponentStatus.SetEP(xEP);
    EXPECT_EQ(StatusU8(GetMonitorStatusTexts(x, nNow).sReplica), "Stopped after a critical failure");
}

}  // namespace
}  // namespace vl::qv::ui
