#include "common/runtime/vl_relogon_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Failing attempts with a watchdog pass every second: each attempt comes one
// pass after its delay (5, 10, 15 ... minutes, then every 40).
TEST(RelogonSchedule, FailedAttemptsBackOffUpToFortyMinutes) {
    vl::VLRelogonSchedule x;
    std::vector<std::int64_t> xAttempts;
    const std::int64_t nStart = 1'000'000;
    for (std::int64_t t = nStart; t < nStart + 240 * 60; ++t) {
        if (!x.IsDue(t)) continue;
        xAttempts.push_back(t - nStart);
        x.Attempt(t);
        x.Failed();
    }
    std::vector<std::int64_t> xExpected{0};
    const std::int64_t kDelays[] = {300, 600, 900, 1200, 1500, 1800, 2100, 2400, 2400, 2400};
    for (std::int64_t d : kDelays) xExpected.push_back(xExpected.back() + d + 1);
    while (xExpected.back() >= 240 * 60) xExpected.pop_back();
    EXPECT_EQ(xAttempts, xExpected);
    // In minutes: 0, 5, 15, 30, 50, 75, 105, 140, then every 40.
    const std::int64_t kMinutes[] = {0, 5, 15, 30, 50, 75, 105, 140, 180, 220};
    for (std::size_t i = 0; i < xAttempts.size(); ++i) EXPECT_EQ(xAttempts[i] / 60, kMinutes[i]) << i;
    EXPECT_EQ(x.Delay(), 2400);

    // A success resets the schedule: the next loss of the identity tries at once.
    x.Reset();
    EXPECT_EQ(x.Failures(), 0u);
    EXPECT_TRUE(x.IsDue(nStart + 240 * 60 + 1));
}

TEST(RelogonSchedule, NextAttemptNoticeAtMostOnceAMinute) {
    vl::VLRelogonSchedule x;
    x.Attempt(1000);
    x.Failed();
    EXPECT_TRUE(x.TakeNotice(1001));
    EXPECT_FALSE(x.TakeNotice(1030));
    EXPECT_FALSE(x.TakeNotice(1061));
    EXPECT_TRUE(x.TakeNotice(1062));
    EXPECT_EQ(x.NextAttempt(), 1300);
}

}  // namespace
