// The retry schedule of a set-aside request over a simulated day.
#include "engine/events/qv_event_set_aside.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using vl::qv::engine::SetAsideSchedule;

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// A request that always fails, its monitor handling another request every
// nEveryMs (0: none) for a day: the times it is tried.
std::vector<std::int64_t> TriesInADay(std::int64_t nEveryMs) {
    SetAsideSchedule x;
    x.SetAside(0);
    std::vector<std::int64_t> xTries;
    for (std::int64_t nNow = 0; nNow <= 24 * kHour; nNow += kSecond) {
        if (nEveryMs != 0 && nNow % nEveryMs == 0) x.MonitorHandled(nNow);
        if (x.NextTry() <= nNow) {
            xTries.push_back(nNow);
            x.TryFailed(nNow);
        }
    }
    EXPECT_EQ(x.Tries(), xTries.size());
    return xTries;
}

TEST(SetAsideSchedule, OnItsOwnTheTimerDoublesFromFiveMinutesToAnHour) {
    const std::vector<std::int64_t> x = TriesInADay(0);
    ASSERT_GE(x.size(), 5u);
    EXPECT_EQ(x[0], 5 * kMinute);
    EXPECT_EQ(x[1] - x[0], 10 * kMinute);
    EXPECT_EQ(x[2] - x[1], 20 * kMinute);
    EXPECT_EQ(x[3] - x[2], 40 * kMinute);
    for (std::size_t i = 4; i < x.size(); ++i) EXPECT_EQ(x[i] - x[i - 1], kHour) << i;
    EXPECT_EQ(x.size(), 26u);
}

// A monitor that sends a request a second, each handled: the old schedule
// tried the request after each of them (a fresh series of failures and an
// Error every few seconds); now each period allows one early try.
TEST(SetAsideSchedule, ABusyMonitorBringsATryForwardOncePerPeriod) {
    const std::vector<std::int64_t> x = TriesInADay(kSecond);
    // Not on the success in the set-aside's second: a minute after it.
    EXPECT_EQ(x.front(), kMinute);
    std::size_t nLastHours = 0;
    for (std::int64_t t : x) nLastHours += t >= 12 * kHour ? 1 : 0;
    EXPECT_LE(nLastHours, 2u * 12u + 1u);
    EXPECT_LE(x.size(), 2u * 26u + 1u);
    for (std::size_t i = 2; i < x.size(); ++i)
        EXPECT_GE(x[i] - x[i - 2], 5 * kMinute) << "three tries within one period at " << x[i];
}

// A request set aside for a cause that is gone at 6 minutes, its monitor
// handling another request every second: it is applied within two minutes
// of that, not on the timer (at 15 minutes).
TEST(SetAsideSchedule, ACauseThatPassesIsNoticedSoon) {
    const std::int64_t nGone = 6 * kMinute;
    SetAsideSchedule x;
    x.SetAside(0);
    std::int64_t nApplied = -1;
    for (std::int64_t nNow = 0; nNow <= 2 * kHour && nApplied < 0; nNow += kSecond) {
        x.MonitorHandled(nNow);
        if (x.NextTry() > nNow) continue;
        if (nNow >= nGone) {
            nApplied = nNow;
        } else {
            x.TryFailed(nNow);
        }
    }
    ASSERT_GE(nApplied, nGone);
    EXPECT_LE(nApplied - nGone, 2 * kMinute) << "applied at " << nApplied / kSecond << " s";
}

TEST(SetAsideSchedule, TheEarlyTryIsOncePerPeriodAndLeavesTheTimer) {
    SetAsideSchedule x;
    EXPECT_FALSE(x.IsSetAside());
    x.MonitorHandled(10);  // not set aside: nothing
    x.SetAside(0);
    EXPECT_TRUE(x.IsSetAside());
    EXPECT_EQ(x.NextTry(), 5 * kMinute);
    x.MonitorHandled(kMinute);
    EXPECT_EQ(x.NextTry(), kMinute);
    x.TryFailed(kMinute);
    EXPECT_EQ(x.NextTry(), 5 * kMinute);  // the timer stands
    x.MonitorHandled(2 * kMinute);
    EXPECT_EQ(x.NextTry(), 5 * kMinute);  // the period's early try is used
    x.TryFailed(5 * kMinute);
    EXPECT_EQ(x.NextTry(), 15 * kMinute);
    x.MonitorHandled(6 * kMinute);  // a new period: one early try again
    EXPECT_EQ(x.NextTry(), 6 * kMinute);
    x.TryFailed(6 * kMinute);
    x.TryFailed(15 * kMinute);
    EXPECT_EQ(x.NextTry(), 35 * kMinute);
    // A success in the second of a failed try: the early try a minute after it.
    x.MonitorHandled(15 * kMinute);
    EXPECT_EQ(x.NextTry(), 16 * kMinute);
    x.SetAside(kHour);  // set aside anew: the series starts over
    EXPECT_EQ(x.NextTry(), kHour + 5 * kMinute);
    EXPECT_EQ(x.Tries(), 0u);
}

}  // namespace
