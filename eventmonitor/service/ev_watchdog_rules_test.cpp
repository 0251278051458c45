/*
 * Pins down the watchdog's small rules: when a failed proxy logon is tried again, how often its
 * line may be logged, how a salt is masked and which controls wake the watchdog. The schedule
 * tests pass in plain second counts as the time, so they need no clock and no waiting.
 */
#include "eventmonitor/service/ev_watchdog_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace vl::qv::event_monitor {
namespace {

// Failing attempts with a watchdog pass every second: each attempt comes one
// pass after its delay (5, 10, 15 ... minutes, then every 40).
TEST(ProxyLogonSchedule, FailedAttemptsBackOffUpToFortyMinutes) {
    ProxyLogonSchedule x;
    std::vector<std::int64_t> xAttempts;
    const std::int64_t nStart = 1'000'000;
    for (std::int64_t t = nStart; t < nStart + 240 * 60; ++t) {
        if (!x.IsDue(t)) continue;
        xAttempts.push_back(t - nStart);
        x.Attempted(t, false);
    }
    std::vector<std::int64_t> xExpected{0};
    const std::int64_t kDelays[] = {300, 600, 900, 1200, 1500, 1800, 2100, 2400, 2400, 2400};
    // The extra second comes from IsDue comparing with a strict greater-than: after a failure at 0
    // with delay 300, second 300 is not yet due and 301 is. The last sum, 15610, lies beyond the
    // 14400 simulated seconds and is popped, which leaves ten attempts.
    for (std::int64_t d : kDelays) xExpected.push_back(xExpected.back() + d + 1);
    while (xExpected.back() >= 240 * 60) xExpected.pop_back();
    EXPECT_EQ(xAttempts, xExpected);
    // In minutes: 0, 5, 15, 30, 50, 75, 105, 140, then every 40.
    const std::int64_t kMinutes[] = {0, 5, 15, 30, 50, 75, 105, 140, 180, 220};
    // Whole-minute division hides the seconds gathered so far: the tenth attempt, at 13209, still
    // gives 220.
    for (std::size_t i = 0; i < xAttempts.size(); ++i) EXPECT_EQ(xAttempts[i] / 60, kMinutes[i]) << i;
    EXPECT_EQ(x.Delay(), 2400);

    // A success resets the schedule: the next loss of the identity tries at once.
    x.Attempted(nStart + 240 * 60, true);
    EXPECT_EQ(x.Failures(), 0u);
    // One second after the success is enough, so the delay must be back at zero.
    EXPECT_TRUE(x.IsDue(nStart + 240 * 60 + 1));
}

TEST(ProxyLogonSchedule, NextAttemptLineAtMostOnceAMinute) {
    ProxyLogonSchedule x;
    x.Attempted(1000, false);
    EXPECT_TRUE(x.TakeNextAttemptLine(1001));
    EXPECT_FALSE(x.TakeNextAttemptLine(1030));
    // Exactly 60 seconds after the line at 1001 is still too early. The refusal at 1030 must not
    // move the remembered time, or 1062 would be refused as well.
    EXPECT_FALSE(x.TakeNextAttemptLine(1061));
    EXPECT_TRUE(x.TakeNextAttemptLine(1062));
    EXPECT_EQ(x.NextAttempt(), 1300);
}

TEST(WatchdogRules, SaltIsMasked) {
    EXPECT_EQ(MaskSalt(u"s3cr3t-proxy-password"), u"********");
    // One character gives the same eight stars as a long salt, so the mask does not reveal the
    // length.
    EXPECT_EQ(MaskSalt(u"x"), u"********");
    EXPECT_EQ(MaskSalt(u""), u"");
}

TEST(WatchdogRules, ControlTable) {
    const struct {
        std::uint32_t nCode;
        bool bService;
        const char16_t* pszLine;
        bool bWakes;
    } kCases[] = {
        {1, true, u"Event::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_STOP} 1.", true},
        {2, true, u"Event::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_PAUSE} 2.", true},
        {3, true, u"Event::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_CONTINUE} 3.", true},
        {0, true, u"Event::SignalHandler() - Invoked.  Signal = {Unknown SCM Control Code} 0.", false},
        {4, true, u"Event::SignalHandler() - Invoked.  Signal = {Unknown SCM Control Code} 4.", false},
        {0, false, u"Event::SignalHandler() - Invoked.  Signal = {CTRL_C_EVENT} 0.", true},
        {1, false, u"Event::SignalHandler() - Invoked.  Signal = {CTRL_BREAK_EVENT} 1.", true},
        {2, false, u"Event::SignalHandler() - Invoked.  Signal = {Unknown Console Control Code} 2.", false},
    };
    // The same code differs by mode: 0 wakes the watchdog on a console but not as a service. The
    // line is checked for unknown codes too, so it must be filled even when the result is false.
    for (const auto& c : kCases) {
        VLStringWCHAR sLine;
        EXPECT_EQ(DescribeControl(c.nCode, c.bService, sLine), c.bWakes) << c.nCode << c.bService;
        EXPECT_EQ(sLine, c.pszLine);
    }
}

}  // namespace
}  // namespace vl::qv::event_monitor
