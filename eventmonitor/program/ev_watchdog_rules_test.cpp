#include "eventmonitor/program/ev_watchdog_rules.h"

#include <gtest/gtest.h>

namespace vl::qv::event_monitor {
namespace {

TEST(WatchdogRules, SaltIsMasked) {
    EXPECT_EQ(MaskSalt(u"s3cr3t-proxy-password"), u"********");
    EXPECT_EQ(MaskSalt(u"x"), u"********");
    EXPECT_EQ(MaskSalt(u""), u"");
}

}  // namespace
}  // namespace vl::qv::event_monitor
