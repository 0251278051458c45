/*
 * Checks the command line from the raw arguments to the service action, including the exact text
 * written to the standard output. Parse and Act capture that output around a single call, and Help
 * and Listing rebuild the text expected for refused command lines. The service tests write real
 * unit files, but into a temporary folder that the fixture sets up and removes. Their expected
 * result codes hold only on a machine where systemd is not running.
 */
#include "eventmonitor/program/ev_command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/core/vl_string.h"
#include "common/platform/vl_service.h"

namespace vl::qv::event_monitor {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so line ends are compared as stored. A file that cannot be opened gives an
// empty string, which makes the comparisons that use it fail rather than throw.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// bDaemon starts true, the opposite of what a refused command line must give, so the tests notice
// a parser that leaves it alone.
struct Parsed {
    bool bResult = false;
    bool bDaemon = true;
    SwitchMap map;
    std::string sOut;
};

// Passes null globals, so the instance name is observed only through the map. The capture
// surrounds the call alone and must be ended before the next one starts.
Parsed Parse(const std::vector<VLStringWCHAR>& xArgs) {
    Parsed x;
    testing::internal::CaptureStdout();
    x.bResult = ParseCommandLine(xArgs, nullptr, x.map, x.bDaemon);
    x.sOut = testing::internal::GetCapturedStdout();
    return x;
}

std::string Help() {
    return WStringToUTF8(GetCommandLineHelpText());
}

// The block that follows the help text after a syntax error. For one argument "--bogus" it ends in
// "--bogus\n\n\n"; the callers add one more "\n" for the line end that the output function
// appends.
std::string Listing(const std::vector<std::string>& xArgs) {
    std::string s = "Invalid command line syntax.\nActual command line switches:\n\n";
    for (const std::string& a : xArgs) s += a + "\n";
    return s + "\n\n";
}

// Compares byte for byte, so a change to the help pieces needs the same change in
// testdata/help.txt.
TEST(EventCommandLine, HelpTextIsTheGoldenFile) {
    EXPECT_EQ(Help(), ReadFile(fs::path(QV_SOURCE_DIR) / "eventmonitor/program/testdata/help.txt"));
}

// Valid rows must print nothing and give exactly the listed map; refused rows must give an empty
// map, bDaemon false and the full listing. The log level rows 0 and 10 lie just outside the
// accepted range of 1 to 9. A repeated "--instance-name" keeps the last value, and a value given
// to "--daemon" is dropped.
TEST(EventCommandLine, SwitchTable) {
    const struct {
        std::vector<VLStringWCHAR> args;
        bool bValid;
        bool bDaemon;
        SwitchMap map;
    } kCases[] = {
        {{u"--daemon"}, true, true, {{u"--daemon", u""}}},
        {{u"--daemon:ignored"}, true, true, {{u"--daemon", u""}}},
        {{u"--daemon", u"--log-level:9", u"--instance-name:a", u"--instance-name:b"},
         true,
         true,
         {{u"--daemon", u""}, {u"--log-level", u"9"}, {u"--instance-name", u"b"}}},
        {{u"--svc-install", u"--instance-name:b", u"--create-dirs"},
         true,
         false,
         {{u"--svc-install", u""}, {u"--instance-name", u"b"}, {u"--create-dirs", u""}}},
        {{u"--create-dirs"}, true, false, {{u"--create-dirs", u""}}},
        {{u"--svc-stop"}, true, false, {{u"--svc-stop", u""}}},
        {{u"--daemon", u"--svc-start"}, false, false, {}},
        {{u"--svc-start", u"--svc-stop"}, false, false, {}},
        {{u"--daemon", u"--log-level:0"}, false, false, {}},
        {{u"--daemon", u"--log-level:10"}, false, false, {}},
        {{u"--daemon", u"--log-level:x"}, false, false, {}},
        {{u"--daemon", u"--log-level"}, false, false, {}},
        {{u"--daemon", u"--log-level:"}, false, false, {}},
        {{u"--daemon", u"--instance-name"}, false, false, {}},
        {{u"--daemon", u"--instance-name:"}, false, false, {}},
        {{u"--instance-name:b"}, false, false, {}},
        {{u"--daemon", u"--bogus"}, false, false, {}},
        // Instance names that would leave their folder or split the unit name.
        {{u"--daemon", u"--instance-name:a/b"}, false, false, {}},
        {{u"--daemon", u"--instance-name:a\\b"}, false, false, {}},
        {{u"--daemon", u"--instance-name:."}, false, false, {}},
        {{u"--daemon", u"--instance-name:.."}, false, false, {}},
        {{u"--daemon", u"--instance-name:a\nb"}, false, false, {}},
        // Blanks: the folder name is trimmed and collapsed, so these would
        // share the unnamed instance's folders or each other's.
        {{u"--daemon", u"--instance-name: "}, false, false, {}},
        {{u"--daemon", u"--instance-name:a b"}, false, false, {}},
        {{u"--daemon", u"--instance-name:a  b"}, false, false, {}},
        {{u"--daemon", u"--instance-name: a"}, false, false, {}},
        {{u"--daemon", u"--instance-name:a\tb"}, false, false, {}},
    };
    for (const auto& c : kCases) {
        // Labels a failure with the first switch and the number of further arguments, such as
        // "--daemon +1". Several rows share a label, so it narrows the search but does not name
        // the row.
        const std::string sWhat = WStringToUTF8(c.args.front()) + " +" + std::to_string(c.args.size() - 1);
        const Parsed x = Parse(c.args);
        EXPECT_EQ(x.bResult, c.bValid) << sWhat;
        EXPECT_EQ(x.bDaemon, c.bDaemon) << sWhat;
        EXPECT_EQ(x.map, c.map) << sWhat;
        if (c.bValid) {
            EXPECT_EQ(x.sOut, "") << sWhat;
        } else {
            std::vector<std::string> xListed;
            for (const VLStringWCHAR& a : c.args) xListed.push_back(WStringToUTF8(a));
            // The listing repeats all arguments in the order given, including the valid ones, not
            // just the switch that was refused.
            EXPECT_EQ(x.sOut, Help() + Listing(xListed) + "\n") << sWhat;
        }
    }
}

// Asking for help counts as a refused parse as well: the result is false and the map empty, even
// when a valid "--daemon" was read before the help switch.
TEST(EventCommandLine, HelpAndEmptyCommandLine) {
    // No arguments, and help before a bad switch: the help text alone.
    for (const std::vector<VLStringWCHAR>& args :
         {std::vector<VLStringWCHAR>{}, {u"--help", u"--bogus"}, {u"-?"}, {u"--daemon", u"-?:x"}}) {
        const Parsed x = Parse(args);
        EXPECT_FALSE(x.bResult);
        EXPECT_TRUE(x.map.empty());
        EXPECT_EQ(x.sOut, Help() + "\n");
    }
    // Help after a bad switch: the listing follows.
    const Parsed x = Parse({u"--bogus", u"--help"});
    EXPECT_EQ(x.sOut, Help() + Listing({"--bogus", "--help"}) + "\n");
}

// The instance shows up in three places: as the suffix "_b" of the service name, in brackets in
// the display name, and as a switch in the arguments the service starts with. Without an instance
// all three are left out, and the description is the same in both cases.
TEST(EventCommandLine, ServiceIdentity) {
    const ServiceIdentity x = GetServiceIdentity(u"/opt/qv/QVEvent-AD", u"b");
    EXPECT_EQ(x.sName, u"QVEvent-ADSvc_b");
    EXPECT_EQ(x.sDisplayName, u"Quorvane v1.0 for AD: Windows Event Monitor (b)");
    EXPECT_EQ(x.sDescription, u"Quorvane for Active Directory - Windows Event Monitor");
    EXPECT_EQ(x.sArguments, u"--daemon --instance-name:b");
    const ServiceIdentity y = GetServiceIdentity(u"/opt/qv/QVEvent-AD", u"");
    EXPECT_EQ(y.sName, u"QVEvent-ADSvc");
    EXPECT_EQ(y.sDisplayName, u"Quorvane v1.0 for AD: Windows Event Monitor");
    EXPECT_EQ(y.sArguments, u"--daemon");
}

// Gives each test its own folder with a dummy program file and a place for unit files, so that
// installing and uninstalling leave the machine's own units alone.
class EventServiceActions : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char dir[] = "/tmp/qv-ev-units-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_root = dir;
        fs::create_directories(m_root / "units");
        m_program = m_root / "QVEvent-AD";
        std::ofstream(m_program) << "#!/bin/sh\n";
        os_windows::SetServiceUnitFolder(UTF8ToWString((m_root / "units").string()));
    }
    void TearDown() override {
        // The unit folder is set through a free function and outlives the fixture. Without this
        // call it would still name the folder that is deleted on the next line.
        os_windows::SetServiceUnitFolder(u"");
        fs::remove_all(m_root);
    }
    // Runs one action; returns its output, sets the result and the exit code.
    std::string Act(const VLStringWCHAR& sSwitch, bool& bOK, std::int32_t& nExit, int* pLoads = nullptr) {
        SwitchMap map{{sSwitch, u""}, {u"--instance-name", u"b"}};
        // pLoads does two jobs: when given it adds "--create-dirs" to the map and also counts the
        // loads. The loader returns false on purpose, since its result must not stop the action.
        if (pLoads != nullptr) map[u"--create-dirs"] = u"";
        testing::internal::CaptureStdout();
        bOK = PerformServiceActions(
            map, UTF8ToWString(m_program.string()), u"b",
            [pLoads] {
                if (pLoads != nullptr) ++*pLoads;
                return false;
            },
            nExit);
        return testing::internal::GetCapturedStdout();
    }

    fs::path m_root;
    fs::path m_program;
};

// Walks one unit through its whole life. Each step expects the failing code 182, yet the file work
// is still done: installing leaves a unit file behind and uninstalling deletes it. The steps build
// on each other, so their order matters.
TEST_F(EventServiceActions, InstallStartStopUninstallWithoutSystemd) {
    if (::access("/run/systemd/system", F_OK) == 0)
        GTEST_SKIP() << "systemd runs here; this test expects it absent";
    bool bOK = true;
    std::int32_t nExit = 0;
    int nLoads = 0;
    std::string sOut = Act(u"--svc-install", bOK, nExit, &nLoads);
    EXPECT_EQ(nLoads, 1);
    EXPECT_FALSE(bOK);
    EXPECT_EQ(nExit, 182);
    EXPECT_EQ(sOut,
              "Action = Install program as a native NT service.\n\n\n"
              "Completed installing the native NT service, Instance = \"b\", Result = 182, bOK = 0.\n\n");
    const std::string sUnit = ReadFile(m_root / "units" / "QVEvent-ADSvc_b.service");
    // The program path must be quoted in the unit, while the arguments follow outside the quotes.
    EXPECT_NE(sUnit.find("ExecStart=\"" + m_program.string() + "\" --daemon --instance-name:b\n"),
              std::string::npos)
        << sUnit;
    EXPECT_NE(sUnit.find("Description=Quorvane for Active Directory - Windows Event Monitor"),
              std::string::npos);

    sOut = Act(u"--svc-start", bOK, nExit);
    EXPECT_EQ(nExit, 182);
    EXPECT_EQ(sOut,
              "Action = Start a native NT service.\n\n\n"
              "Completed starting the native NT service, Instance = \"b\", Result = 182, bOK = 0.\n");
    sOut = Act(u"--svc-stop", bOK, nExit);
    EXPECT_EQ(nExit, 182);
    EXPECT_NE(
        sOut.find("Completed stopping the native NT service, Instance = \"b\", Result = 182, bOK = 0.\n"),
        std::string::npos);
    sOut = Act(u"--svc-uninstall", bOK, nExit);
    EXPECT_EQ(nExit, 182);
    EXPECT_FALSE(fs::exists(m_root / "units" / "QVEvent-ADSvc_b.service"));
    // Nothing left to uninstall: 211.
    sOut = Act(u"--svc-uninstall", bOK, nExit);
    EXPECT_EQ(nExit, 211);
    EXPECT_NE(sOut.find("Result = 211, bOK = 0."), std::string::npos);
}

// nExit starts at 5 as a marker: neither call names a service action, so the value must still be 5
// at the end. The load count stays 0 with "--daemon" and becomes 1 with "--create-dirs" alone.
TEST_F(EventServiceActions, DaemonAndCreateDirsAlone) {
    std::int32_t nExit = 5;
    int nLoads = 0;
    const auto fnLoad = [&nLoads] {
        ++nLoads;
        return true;
    };
    EXPECT_TRUE(PerformServiceActions({{u"--daemon", u""}, {u"--create-dirs", u""}}, u"/x/QVEvent-AD", u"",
                                      fnLoad, nExit));
    EXPECT_EQ(nLoads, 0);
    EXPECT_TRUE(PerformServiceActions({{u"--create-dirs", u""}}, u"/x/QVEvent-AD", u"", fnLoad, nExit));
    EXPECT_EQ(nLoads, 1);
    EXPECT_EQ(nExit, 5);
}

}  // namespace
}  // namespace vl::qv::event_monitor
