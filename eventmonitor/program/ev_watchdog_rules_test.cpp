#include "eventmonitor/program/ev_watchdog_rules.h"

#include <gtest/gtest.h>

namespace vl::qv::event_monitor {
namespace {

TEST(WatchdogRules, SaltIsMasked) {
    EXPECT_EQ(MaskSalt(u"s3cr3t-proxy-password"), u"********");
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
    for (const auto& c : kCases) {
        VLStringWCHAR sLine;
        EXPECT_EQ(DescribeControl(c.nCode, c.bService, sLine), c.bWakes) << c.nCode << c.bService;
        EXPECT_EQ(sLine, c.pszLine);
    }
}

}  // namespace
}  // namespace vl::qv::event_monitor
