/*
 * Checks the command-line helpers from splitting one argument up to parsing whole lines against a
 * small switch table. The parser test runs each row through ParseServiceSwitches with counting and
 * recording callbacks, captures the standard output, and compares the result, the map and the
 * printed help. The service test calls PerformServiceAction only with a switch it refuses, so no
 * service is touched.
 */
#include "common/runtime/vl_command_line.h"

#include <gtest/gtest.h>

namespace {

using vl::VLStringWCHAR;

// The last two rows fix the edge cases: later colons stay in the value, and a leading colon gives
// an empty name.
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
    // An error without arguments prints no trailer, since there is nothing to list.
    EXPECT_EQ(u"HELP\n", vl::CommandLineReport(u"HELP\n", {}, true));
    // The mask returns other arguments unchanged, so the expected text shows that fnListed is
    // applied to each argument separately.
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
    // A file without an extension and an empty instance add nothing to the name, not even the
    // underscore.
    EXPECT_EQ(u"QVXSvc", vl::MakeServiceIdentity(u"/opt/bin/QVX", u"", u"D", u"E").sName);
    // 99 is only a marker: it must still be there afterwards, because a refused switch leaves r
    // alone.
    vl::VLResult r = 99;
    EXPECT_FALSE(vl::PerformServiceAction(u"--daemon", x, u"/opt/bin/QVX", u"b", r));
    EXPECT_EQ(99, r);
}

}  // namespace

namespace {

// Accepts one to three characters, so "abc" passes and "abcd" fails in the rows below. It refuses
// the empty value itself because a rule's check replaces the parser's own test.
bool IsShort(const VLStringWCHAR& s) {
    return !s.empty() && s.size() <= 3;
}

// Covers each kind except Help, which comes from the common rules. "--name" has no check and
// "--short" has one; "--flag" and "--alone" differ only in bRunsAlone.
constexpr vl::VLSwitchRule kRules[] = {
    {u"--other", vl::VLSwitchKind::Action},
    {u"--version", vl::VLSwitchKind::Version},
    {u"--name", vl::VLSwitchKind::Value},
    {u"--short", vl::VLSwitchKind::Value, &IsShort},
    {u"--log-level", vl::VLSwitchKind::LogLevel},
    {u"--flag", vl::VLSwitchKind::Flag},
    {u"--alone", vl::VLSwitchKind::Flag, nullptr, true},
};
constexpr const char16_t* kPieces[] = {u"  --name:<x>\n\n\n"};

TEST(CommandLine, SwitchTableRules) {
    // Each row gives the arguments, then the expected result, bDaemon, map and number of version
    // calls. The two rows pairing "--daemon" with "--version" show that order counts: the version
    // is shown in both, but only the line with "--version" last is valid.
    const struct {
        std::vector<VLStringWCHAR> args;
        bool bValid, bDaemon;
        vl::VLSwitchMap map;
        int nVersions;
    } kCases[] = {
        {{u"--daemon:x"}, true, true, {{u"--daemon", u""}}, 0},
        {{u"--other"}, true, false, {{u"--other", u""}}, 0},
        {{u"--svc-stop"}, true, false, {{u"--svc-stop", u""}}, 0},
        {{u"--svc-stop", u"--other"}, false, false, {}, 0},
        {{u"--daemon", u"--other"}, false, false, {}, 0},
        {{u"--daemon", u"--version"}, true, false, {{u"--daemon", u""}}, 1},
        {{u"--version", u"--daemon"}, false, false, {}, 1},
        {{u"--name:a", u"--name:b", u"--daemon"}, true, true, {{u"--name", u"b"}, {u"--daemon", u""}}, 0},
        {{u"--name:", u"--daemon"}, false, false, {}, 0},
        {{u"--short:abcd", u"--daemon"}, false, false, {}, 0},
        {{u"--short:abc", u"--daemon"}, true, true, {{u"--short", u"abc"}, {u"--daemon", u""}}, 0},
        {{u"--log-level:0", u"--daemon"}, false, false, {}, 0},
        {{u"--log-level:09", u"--daemon"}, true, true, {{u"--log-level", u"09"}, {u"--daemon", u""}}, 0},
        {{u"--flag:kept-nowhere", u"--daemon"}, true, true, {{u"--flag", u""}, {u"--daemon", u""}}, 0},
        {{u"--flag"}, false, false, {}, 0},
        {{u"--alone"}, true, false, {{u"--alone", u""}}, 0},
        {{u"--bogus", u"--daemon"}, false, false, {}, 0},
        {{u"--Daemon"}, false, false, {}, 0},
        {{}, false, false, {}, 0},
        {{u"--help", u"--bogus"}, false, false, {}, 0},
    };
    for (const auto& c : kCases) {
        int nVersions = 0;
        std::vector<std::pair<VLStringWCHAR, VLStringWCHAR>> xTaken;
        vl::VLSwitchTable xTable;
        xTable.xRules = kRules;
        xTable.xHelpPieces = kPieces;
        xTable.fnShowVersion = [&] { ++nVersions; };
        xTable.fnTaken = [&](const VLStringWCHAR& n, const VLStringWCHAR& v) { xTaken.emplace_back(n, v); };
        vl::VLSwitchMap xMap;
        // Starts as the opposite of the expected value, so a parse that never sets bDaemon fails
        // the row.
        bool bDaemon = !c.bDaemon;
        testing::internal::CaptureStdout();
        const bool bValid = vl::ParseServiceSwitches(c.args, xTable, xMap, bDaemon);
        const std::string sOut = testing::internal::GetCapturedStdout();
        // Names the row in failure messages by its first argument; front() must not be called on
        // an empty list.
        const std::string sWhat = c.args.empty() ? std::string("(none)") : vl::WStringToUTF8(c.args.front());
        EXPECT_EQ(c.bValid, bValid) << sWhat;
        EXPECT_EQ(c.bDaemon, bDaemon) << sWhat;
        EXPECT_EQ(c.map, xMap) << sWhat;
        EXPECT_EQ(c.nVersions, nVersions) << sWhat;
        // The help goes out exactly when the parse fails.
        EXPECT_EQ(!bValid, sOut.find("  --name:<x>\n\n\n  --help or -?\n") != std::string::npos) << sOut;
        // "--log-level" and the flags are stored in the map without a call to fnTaken, so only the
        // two Value switches may turn up here.
        for (const auto& [n, v] : xTaken) EXPECT_TRUE(n == u"--name" || n == u"--short") << sWhat;
    }
}

TEST(CommandLine, HelpIsTheServiceSwitchesThePiecesAndTheHelpSwitch) {
    const std::string s = vl::WStringToUTF8(vl::ServiceSwitchHelp(kPieces));
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // the service switches.
    EXPECT_EQ(0u, s.rfind("The following command line switches are supported:\n\n  --svc-install\n\n", 0));
    // The searched text spans both joins, from the last service switch through the piece to the
    // help switch, which proves the order and that nothing is put between them.
    EXPECT_NE(std::string::npos,
              s.find("    instance of the service.\n\n\n  --name:<x>\n\n\n  --help or -?\n\n"));
    EXPECT_EQ(vl::LogLevelSwitchValue(u"07"), 7);
}

}  // namespace
