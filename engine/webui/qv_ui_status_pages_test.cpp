#include "engine/webui/qv_ui_status_pages.h"

#include <gtest/gtest.h>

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
    x.m_xComponentStatus.SetReplicaState(vl::qv::event_monitor::ReplicaStateProcessing);
    return x;
}

// A monitor whose heartbeats stopped is not shown as it last reported: after
// three of its heartbeat periods (60 s until it has shown its own), both
// cells say it is not reporting.
TEST(ServerStatusTexts, AMonitorWhoseHeartbeatsStoppedIsNotReporting) {
    const std::int64_t nNow = 1'800'000'000;
    struct Row {
        std::int64_t nAge;
        std::int64_t nGaps[2];  // the gaps of its last heartbeats; 0 unknown
        bool bReporting;
    } const xRows[] = {
        {0, {0, 0}, true},    {180, {0, 0}, true},   {181, {0, 0}, false},
        {30, {10, 10}, true}, {31, {10, 10}, false}, {45, {15, 2}, true},
        {46, {2, 15}, false}, {3, {1, 1}, true},     {4, {1, 1}, false},
    };
    for (const Row& r : xRows) {
        auto x = ReportedMonitor(nNow - r.nAge);
        x.m_nHeartbeatGap[0] = r.nGaps[0];
        x.m_nHeartbeatGap[1] = r.nGaps[1];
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
}

}  // namespace
}  // namespace vl::qv::ui
