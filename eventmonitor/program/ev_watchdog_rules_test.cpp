/*
 * Checks the watchdog's rules with fixed times and plain values, so no worker, clock or directory
 * is needed.
 */
#include "eventmonitor/program/ev_watchdog_rules.h"

#include <gtest/gtest.h>

namespace vl::qv::event_monitor {
namespace {

TEST(WatchdogRules, SaltIsMasked) {
    EXPECT_EQ(MaskSalt(u"s3cr3t-proxy-password"), u"********");
    EXPECT_EQ(MaskSalt(u"x"), u"********");
    EXPECT_EQ(MaskSalt(u""), u"");
}

// Failing once a poll has waited on the directory for more than an interval.
TEST(WatchdogRules, ADetectorWaitingOnTheDirectoryLongerThanAnIntervalFails) {
    const std::int64_t nNow = 1'800'000'000;
    // Each row is one poll. The pairs 30 and 31 s at 30000 ms, and 1 and 2 s at 1000 ms, sit on
    // both sides of the limit, which itself does not count as failing.
    struct Row {
        bool bRunning;
        std::int64_t nWaited;  // -1: between polls
        std::uint32_t nIntervalMs;
        bool bFailing;
    } const xRows[] = {
        {true, 0, 30000, false},  {true, 30, 30000, false},   {true, 31, 30000, true},
        {true, 600, 30000, true}, {false, 600, 30000, false}, {true, -1, 30000, false},
        {true, 2, 1000, true},    {true, 1, 1000, false},     {true, 600, 0, false},
    };
    for (const Row& x : xRows) {
        EventSubsystemStatus s;
        s.m_bIsRunning = x.bRunning;
        s.m_nFailureCount = 2;
        // An hour old, so it cannot be mistaken for any of the waiting times in the table.
        s.m_nTimeStamp = static_cast<std::uint64_t>(nNow - 3600);
        const std::int64_t nSince = x.nWaited < 0 ? 0 : nNow - x.nWaited;
        const EventSubsystemStatus r = DetectorStatus(s, nSince, x.nIntervalMs, nNow);
        EXPECT_EQ(r.m_bHasFailed, x.bFailing) << x.nWaited << " s";
        EXPECT_EQ(r.m_nFailureCount, 2u);
        // A failing detector shows the moment its wait began; otherwise the old time stamp must
        // come through unchanged.
        EXPECT_EQ(r.m_nTimeStamp, static_cast<std::uint64_t>(x.bFailing ? nSince : nNow - 3600));
    }
}

// Only the pair of processing mode and a pending build is changed; the other modes pass through
// whatever the flag says.
TEST(WatchdogRules, AReplicaStillToBeBuiltIsNotReportedProcessing) {
    EXPECT_EQ(ReportedReplicaState(ReplicaStateProcessing, true), ReplicaStateNotStarted);
    EXPECT_EQ(ReportedReplicaState(ReplicaStateProcessing, false), ReplicaStateProcessing);
    EXPECT_EQ(ReportedReplicaState(ReplicaStateBuilding, true), ReplicaStateBuilding);
    EXPECT_EQ(ReportedReplicaState(ReplicaStateUpgrading, false), ReplicaStateUpgrading);
}

}  // namespace
}  // namespace vl::qv::event_monitor
