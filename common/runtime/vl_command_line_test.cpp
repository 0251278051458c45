#include "common/runtime/vl_command_line.h"

#include <gtest/gtest.h>

namespace {

using vl::VLStringWCHAR;

TEST(CommandLine, SwitchSplitsAtItsFirstColon) {
    const struct {
        const char16_t *arg, *name, *value;
    } cases[] = {
        {u"--daemon", u"--daemon", u""},
        {u"--instance-name:", u"--instance-name", u""},
        {u"--password:a:b", u"--password", u"a:b"},
        {u":x", u"", u"x"},
    };
    for (const auto& c : cases) {
        const vl::VLSwitchArgument x = vl::SplitSwitchArgument(c.arg);
        EXPECT_EQ(VLStringWCHAR(c.name), x.sName);
        EXPECT_EQ(VLStringWCHAR(c.value), x.sValue);
    }
}

TEST(CommandLine, ReportListsTheArgumentsOnlyForASyntaxError) {
    const std::vector<VLStringWCHAR> args = {u"--daemon", u"--password:secret"};
    EXPECT_EQ(u"HELP\n", vl::CommandLineReport(u"HELP\n", args, false));
    EXPECT_EQ(u"HELP\n", vl::CommandLineReport(u"HELP\n", {}, true));
    const auto masked = [](const VLStringWCHAR& s) {
        return s.starts_with(u"--password") ? VLStringWCHAR(u"--password:***") : s;
    };
    EXPECT_EQ(
        u"HELP\nInvalid command line syntax.\nActual command line "
        u"switches:\n\n--daemon\n--password:***\n\n\n",
        vl::CommandLineReport(u"HELP\n", args, true, masked));
}

TEST(CommandLine, ServiceIdentityOfAnInstanceAndActionsOfOtherSwitches) {
    const vl::VLServiceIdentity x = vl::MakeServiceIdentity(u"/opt/bin/QVX.bin", u"b", u"Disp", u"Desc");
    EXPECT_EQ(u"QVXSvc_b", x.sName);
    EXPECT_EQ(u"Disp (b)", x.sDisplayName);
    EXPECT_EQ(u"Desc", x.sDescription);
    EXPECT_EQ(u"--daemon --instance-name:b", x.sArguments);
    EXPECT_EQ(u"QVXSvc", vl::MakeServiceIdentity(u"/opt/bin/QVX", u"", u"D", u"E").sName);
    vl::VLResult r = 99;
    EXPECT_FALSE(vl::PerformServiceAction(u"--daemon", x, u"/opt/bin/QVX", u"b", r));
    EXPECT_EQ(99, r);
}

}  // namespace
