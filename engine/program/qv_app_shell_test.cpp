/*
 * Tests the engine's shell from the outside: they fill its argument list, set configuration values
 * directly, run one phase or the whole thread function, and compare captured output, switches and
 * exit codes. Most build on one fixture that owns a shell; a derived fixture adds a domain
 * controller that refuses connections. Many log checks first raise the shell's own log level,
 * because an absent line proves nothing if its level was filtered out. Environment variables,
 * directory settings and the service unit folder are shared by the whole process, so tests that
 * change them set them again at the end.
 */
#include "engine/program/qv_app_shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ds/adsi/vl_adsi.h"
#include "common/platform/vl_domain_join.h"
#include "common/platform/vl_service.h"
#include "engine/core/db/qv_databases.h"
#include "tests/support/shell_log_lines.h"

namespace {

using vl::qv::engine::QVAppShell;
using vl::qv::engine::QVRelogonSchedule;

// Converts the engine's wide strings to UTF-8, so they can be compared with plain literals and
// printed readably in failure messages.
std::string U8(const vl::VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

// One command line with its expected outcome. For an invalid line the switches field is not
// consulted: the test then expects the shell to hold no switches at all.
struct ParseCase {
    std::vector<std::u16string> args;
    bool bValid;
    bool bDaemon;
    std::map<std::u16string, std::u16string> switches;
};

class AppShellTest : public ::testing::Test {
protected:
    // Replaces the argument list and parses it, returning what was printed to stdout through sOut.
    // One shell is used for many parses, so the tests also rely on a parse not keeping switches
    // from the one before.
    bool Parse(const std::vector<std::u16string>& args, bool& bDaemon, std::string& sOut) {
        m_xShell.m_xArgumentList.assign(args.begin(), args.end());
        testing::internal::CaptureStdout();
        const bool b = m_xShell.ParseCommandLine(bDaemon);
        sOut = testing::internal::GetCapturedStdout();
        return b;
    }

    // Starting event processing loads the stored requests and work: both
    // engine databases in a new folder of their own; its path, empty on
    // failure.
    static std::string MakeEngineDatabases(vl::qv::engine::QVGlobals& xGlobals) {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char szDir[] = "/tmp/qv_shell_db_XXXXXX";
        if (::mkdtemp(szDir) == nullptr) return {};
        vl::qv::engine::QVConfig& xConfig = xGlobals.GetConfig();
        xConfig.SetDatabasePath(vl::UTF8ToWString(szDir));
        xConfig.SetDataPath(vl::UTF8ToWString(szDir));
        xConfig.m_sMainDBName.clear();
        xConfig.m_sECacheDBName.clear();
        // Opens one database file with its creation script and the revision the engine expects.
        // The scripts are taken from the source tree, so the tests need that tree at the path
        // given by QV_SOURCE_DIR.
        const auto Open = [&](const vl::VLStringWCHAR& sFile, const char* pszScript, std::int32_t nRevision) {
            return xGlobals.OpenDatabase(
                u"", 0, u"", u"", sFile,
                vl::UTF8ToWString(std::string(QV_SOURCE_DIR "/engine/core/sql/") + pszScript), nRevision);
        };
        const vl::VLResult r1 =
            Open(xConfig.GetMainDatabaseFileSpec(), "dbase_DDL.sql", vl::qv::engine::kMainDatabaseRevision);
        const vl::VLResult r2 = Open(xConfig.GetECacheDatabaseFileSpec(), "ecache_DDL.sql",
                                     vl::qv::engine::kECacheDatabaseRevision);
        // These are EXPECT checks because the ASSERT macros can be used only in functions that
        // return void. The empty string returned on failure lets the caller stop with an ASSERT of
        // its own.
        EXPECT_EQ(r1, 0);
        EXPECT_EQ(r2, 0);
        return r1 == 0 && r2 == 0 ? std::string(szDir) : std::string();
    }

    QVAppShell m_xShell;
};

TEST_F(AppShellTest, SwitchTable) {
    // The log level rows mark the limits: 9 and "01" are accepted, while 0, "00", 10, "010" and
    // "5x" are not. Other rows show that a value given to a switch that takes none is dropped, as
    // with "--no-accepting:x", that --version turns off the daemon run even beside --daemon, and
    // that switch names are case sensitive.
    const ParseCase kCases[] = {
        {{u"--daemon"}, true, true, {{u"--daemon", u""}}},
        {{u"--daemon", u"--svc-install"}, false, false, {}},
        {{u"--svc-install", u"--instance-name:Two"},
         true,
         false,
         {{u"--svc-install", u""}, {u"--instance-name", u"Two"}}},
        {{u"--daemon", u"--log-level:0"}, false, false, {}},
        {{u"--daemon", u"--log-level:10"}, false, false, {}},
        {{u"--daemon", u"--log-level:5x"}, false, false, {}},
        {{u"--daemon", u"--log-level:9"}, true, true, {{u"--daemon", u""}, {u"--log-level", u"9"}}},
        {{u"--daemon", u"--log-level:01"}, true, true, {{u"--daemon", u""}, {u"--log-level", u"01"}}},
        {{u"--daemon", u"--log-level:010"}, false, false, {}},
        {{u"--daemon", u"--log-level:00"}, false, false, {}},
        {{u"--daemon", u"--instance-name"}, false, false, {}},
        {{u"--daemon", u"--instance-name:"}, false, false, {}},
        // Instance names that would leave their folder, share another
        // instance's or split the unit's command line.
        {{u"--daemon", u"--instance-name:/"}, false, false, {}},
        {{u"--daemon", u"--instance-name:.."}, false, false, {}},
        {{u"--daemon", u"--instance-name:a/b"}, false, false, {}},
        {{u"--daemon", u"--instance-name:a b"}, false, false, {}},
        // The password is accepted and kept nowhere.
        {{u"--daemon", u"--password"}, true, true, {{u"--daemon", u""}, {u"--password", u""}}},
        {{u"--daemon", u"--password:secret"}, true, true, {{u"--daemon", u""}, {u"--password", u""}}},
        {{u"--Daemon"}, false, false, {}},
        {{u"--force-proxy-reset"}, true, false, {{u"--force-proxy-reset", u""}}},
        {{u"--daemon", u"--no-accepting:x", u"--no-processing", u"--create-dirs"},
         true,
         true,
         {{u"--daemon", u""}, {u"--no-accepting", u""}, {u"--no-processing", u""}, {u"--create-dirs", u""}}},
        {{u"--daemon", u"--version"}, true, false, {{u"--daemon", u""}}},
        {{u"--version"}, true, false, {}},
        {{u"--instance-name:Two"}, false, false, {}},  // no action switch
        {{u"--help", u"--bogus"}, false, false, {}},
        {{}, false, false, {}},
    };
    for (const ParseCase& x : kCases) {
        std::string sArgs;
        for (const auto& a : x.args) sArgs += U8(a) + " ";
        // Starts as true, so a case that expects false passes only if the parser has really
        // written the value.
        bool bDaemon = true;
        std::string sOut;
        EXPECT_EQ(Parse(x.args, bDaemon, sOut), x.bValid) << sArgs;
        EXPECT_EQ(bDaemon, x.bDaemon) << sArgs;
        // The switches are copied into an ordinary map of the same type as the expected one, so
        // the comparison does not depend on the container or key order the shell uses.
        std::map<std::u16string, std::u16string> xSwitches(m_xShell.GetSwitches().begin(),
                                                           m_xShell.GetSwitches().end());
        EXPECT_EQ(xSwitches, x.bValid ? x.switches : decltype(xSwitches)()) << sArgs;
    }
}

// A configured level the logger cannot take is named, not dropped silently.
TEST_F(AppShellTest, ConfiguredLogLevelsOutsideTheRangeAreNamed) {
    vl::qv::engine::QVConfig& xConfig = m_xShell.GetGlobals().GetConfig();
    // The value is put into the configuration directly, so ApplyConfiguredLogLevels is what has to
    // deal with it. 12 lies above the accepted range of 1 to 8.
    xConfig.m_nLogLevel = 12;
    m_xShell.GetShellLog().SetOwnLevel(vl::VL_LOG_LEVEL_WARNING);
    testing::internal::CaptureStderr();
    m_xShell.ApplyConfiguredLogLevels();
    xConfig.m_nLogLevel = 0;  // no level configured: nothing to name
    m_xShell.ApplyConfiguredLogLevels();
    // Both calls are covered by one capture, so the same text must contain the complaint about 12
    // and must not contain one about 0.
    const std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(sLog.find("The configured log level 12 is not one of 1 to 8 and was not applied."),
              std::string::npos)
        << sLog;
    EXPECT_EQ(sLog.find("log level 0"), std::string::npos) << sLog;
}

// Pins the printed text byte for byte, blank lines included. Any change to the help wording, the
// listing or the version has to be made here as well.
TEST_F(AppShellTest, HelpVersionAndListingBytes) {
    const std::string sHelp = U8(QVAppShell::GetHelpText());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with this passage.
    EXPECT_EQ(sHelp.rfind("The following command line switches are supported:\n\n  --svc-install\n\n", 0),
              0u);
    EXPECT_NE(
        sHelp.find("    Run the program with the engine in \"Not Accepting Events\" mode initially.\n\n\n"
                   "  --version\n\n    Display program version\n\n\n"),
        std::string::npos);
    const std::string sLast =
        "\n\n\n  --help or -?\n\n    Display command line switch help information for this program.\n\n\n";
    EXPECT_EQ(sHelp.substr(sHelp.size() - sLast.size()), sLast);

    bool bDaemon = false;
    std::string sOut;
    // Help alone: the text, no listing.
    EXPECT_FALSE(Parse({u"-?"}, bDaemon, sOut));
    EXPECT_EQ(sOut, sHelp + "\n");
    // No argument: invalid, but nothing to list.
    EXPECT_FALSE(Parse({}, bDaemon, sOut));
    EXPECT_EQ(sOut, sHelp + "\n");
    // Invalid: the help text and the listing, the password masked.
    EXPECT_FALSE(Parse({u"--bogus", u"--password:secret", u"--help"}, bDaemon, sOut));
    EXPECT_EQ(sOut,
              sHelp +
                  "Invalid command line syntax.\nActual command line switches:\n\n--bogus\n--password:***\n"
                  "--help\n\n\n\n");
    // Follows from the exact comparison above, but states the rule by itself: if the listing's
    // layout changes and that text is updated, a password that gets printed still fails the test.
    EXPECT_EQ(sOut.find("secret"), std::string::npos);

    EXPECT_TRUE(Parse({u"--version"}, bDaemon, sOut));
    EXPECT_EQ(sOut, "\nQuorvane Engine  -  Release build\nVersion: 1.0.0.55\n\n\n");
}

TEST_F(AppShellTest, ServiceIdentityAndUnitFileOfInstanceTwo) {
    // The process id in the name keeps parallel test runs from sharing a folder. The unit folder
    // is pointed here before the install, so no unit file is written to the system's own location.
    const std::filesystem::path xUnits =
        std::filesystem::temp_directory_path() / ("qv-shell-units-" + std::to_string(::getpid()));
    std::filesystem::create_directories(xUnits);
    vl::os_windows::SetServiceUnitFolder(vl::UTF8ToWString(xUnits.string()));
    bool bDaemon = false;
    std::string sOut;
    ASSERT_TRUE(Parse({u"--svc-install", u"--instance-name:Two"}, bDaemon, sOut));
    const QVAppShell::ServiceIdentity x = m_xShell.GetServiceIdentity();
    // The service name is built from the running program's file name, which here is the test
    // binary. The expected name is therefore derived in the same way and not written as a literal.
    const std::string sProgram = std::filesystem::path(U8(QVAppShell::GetProgramFileSpec())).stem().string();
    EXPECT_EQ(U8(x.sName), sProgram + "Svc_Two");
    EXPECT_EQ(U8(x.sDisplayName), "Quorvane 1.0 for AD: Windows Engine (Two)");
    EXPECT_EQ(U8(x.sDescription), "Quorvane 1.0 for Active Directory - Windows Engine");
    EXPECT_EQ(U8(x.sArguments), "--daemon --instance-name:Two");

    testing::internal::CaptureStdout();
    const bool bOK = m_xShell.PerformServiceActions();
    sOut = testing::internal::GetCapturedStdout();
    // No systemd here: the unit file stays written and the result is 182.
    EXPECT_FALSE(bOK);
    // The same code has to turn up in the exit code and in the printed line, so a caller that sees
    // only the exit status learns as much as one that reads the output.
    EXPECT_EQ(m_xShell.m_nExitCode.load(), 182);
    EXPECT_EQ(sOut,
              "Action = Install program as a native NT service.\n\n\n"
              "Completed installing the native NT service, Instance = \"Two\", Result = 182, bOK = 0.\n\n");
    // The unit file is read back to show that it was written although the action as a whole
    // reported failure, and that it carries the arguments and display name of the instance.
    std::ifstream xUnit(xUnits / vl::os_windows::MakeServiceUnitName(x.sName));
    const std::string sUnit((std::istreambuf_iterator<char>(xUnit)), std::istreambuf_iterator<char>());
    EXPECT_NE(sUnit.find("--daemon --instance-name:Two"), std::string::npos) << sUnit;
    EXPECT_NE(sUnit.find("Quorvane 1.0 for AD: Windows Engine (Two)"), std::string::npos) << sUnit;
    // The unit folder is a setting outside the shell object, so it is set again before the
    // temporary folder is deleted. Otherwise later tests in this process would still point at a
    // folder that is gone.
    vl::os_windows::SetServiceUnitFolder(u"");
    std::filesystem::remove_all(xUnits);
}

TEST_F(AppShellTest, SignalTableLinesAndWakeUps) {
    // The same number means different things depending on its source: 1 is a stop from the service
    // manager but a Ctrl+Break from the console, which is why bFromService is part of each row.
    // Unknown codes are logged but must not wake the shell.
    const struct {
        bool bFromService;
        std::uint32_t nCode;
        const char* pszName;
        bool bWakes;
    } kCases[] = {
        {true, 1, "{SERVICE_CONTROL_STOP} 1.", true},
        {true, 2, "{SERVICE_CONTROL_PAUSE} 2.", true},
        {true, 3, "{SERVICE_CONTROL_CONTINUE} 3.", true},
        {true, 4, "{Unknown SCM Control Code} 4.", false},
        {false, 0, "{CTRL_C_EVENT} 0.", true},
        {false, 1, "{CTRL_BREAK_EVENT} 1.", true},
        {false, 5, "{Unknown Console Control Code} 5.", false},
    };
    m_xShell.GetShellLog().SetOwnLevel(vl::VL_LOG_LEVEL_WARNING);
    // Drains releases left on the semaphore, since a leftover one would look like a wake-up in the
    // first case. A wait of 0 returns at once, so the loop ends as soon as nothing is left.
    while (m_xShell.m_xShellSemaphore.Wait(0) == vl::VL_WAIT_OBJECT_0) {
    }
    for (const auto& x : kCases) {
        testing::internal::CaptureStderr();
        // The handler is expected to return true for unknown codes too; the only difference the
        // table looks for is the wake-up.
        EXPECT_TRUE(m_xShell.SignalHandler(x.nCode, x.bFromService));
        const std::string sErr = testing::internal::GetCapturedStderr();
        EXPECT_NE(sErr.find(std::string("Engine::SignalHandler() - Invoked.  Signal = ") + x.pszName),
                  std::string::npos)
            << sErr;
        // This wait is a test and a clean-up in one: if the signal released the semaphore, the
        // wait takes that release away again before the next case.
        EXPECT_EQ(m_xShell.m_xShellSemaphore.Wait(0) == vl::VL_WAIT_OBJECT_0, x.bWakes) << x.pszName;
    }
}

TEST(RelogonSchedule, AttemptsBackOffUpToTheCeilingWithOneNoticeAMinute) {
    QVRelogonSchedule x;
    const std::int64_t t = 1'000'000;
    std::vector<std::int64_t> xAttempts;
    std::int64_t nNotices = 0;
    // One watchdog pass every 5 seconds for a little over three hours; every
    // attempt fails.
    for (std::int64_t now = t; now < t + 12'000; now += 5) {
        // A pass is either an attempt or a possible notice, not both: TakeNotice is asked only
        // while the next attempt is not yet due.
        if (x.IsDue(now)) {
            x.Attempt(now);
            xAttempts.push_back(now - t);
            x.Failed();
        } else if (x.TakeNotice(now)) {
            ++nNotices;
        }
    }
    // Nine attempts are the least with which the gap check further down has anything to compare,
    // as it begins with the ninth attempt and the one before it.
    ASSERT_GE(xAttempts.size(), 9u);
    // The first passes after t, t+300, t+900, t+1800, t+3000.
    const std::int64_t kExpected[] = {0, 305, 910, 1815, 3020};
    // A pass counts as due only once more than the delay has gone by, hence the extra 5 seconds
    // each time. The second attempt comes at 305, not 300; with the third at 910 and a delay of
    // 900, 1810 is still too early and the fourth comes at 1815.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(xAttempts[i], kExpected[i]) << i;
    EXPECT_EQ(x.Failures(), xAttempts.size());
    // From the eighth failure on the delay stays 2400 s.
    for (std::size_t i = 8; i < xAttempts.size(); ++i) EXPECT_EQ(xAttempts[i] - xAttempts[i - 1], 2405) << i;
    // At most one notice per minute of waiting.
    EXPECT_LE(nNotices, 12'000 / 60 + 1);
    // The lower bound uses 65 seconds because a notice that needs more than 60 seconds comes on
    // the next 5-second pass. That gives 12,000 / 65 = 184, from which the attempts are taken off,
    // since a pass that makes an attempt gives no notice.
    EXPECT_GE(nNotices, 12'000 / 65 - static_cast<std::int64_t>(xAttempts.size()));
    // After a reset the schedule must be due even at t, which lies before the last attempt, so no
    // earlier time may be remembered.
    x.Reset();
    EXPECT_EQ(x.Failures(), 0u);
    EXPECT_TRUE(x.IsDue(t));
}

// Two threads switch the setup mode against each other, and after each round the processing state
// has to match the mode that won. If a switch changed the mode and the processing in two separate
// steps, one thread could set the mode while the other had the last word on processing.
TEST_F(AppShellTest, SetupModeSwitchesFromTwoThreadsLeaveProcessingMatchingTheMode) {
    auto& xGlobals = m_xShell.GetGlobals();
    const std::string sDir = MakeEngineDatabases(xGlobals);
    ASSERT_FALSE(sDir.empty());
    xGlobals.GetConfig().m_nWorkerThreadCount = 0;  // the switches, not the execution of events
    auto& xEvents = *xGlobals.GetEventProcessing();
    auto& xScheduler = *xGlobals.GetScheduler();
    for (int nRound = 0; nRound < 5; ++nRound) {
        std::thread a([&] {
            // This thread ends with i = 19 and asks for false, while the other ends with the same
            // i and asks for true. Which mode remains depends on which thread finishes last, so
            // the checks compare with IsSetupMode and not with a fixed value.
            for (int i = 0; i < 20; ++i) xGlobals.SetSetupMode(i % 2 == 0);
        });
        std::thread b([&] {
            for (int i = 0; i < 20; ++i) xGlobals.SetSetupMode(i % 2 != 0);
        });
        a.join();
        b.join();
        // These are read only after both joins, when no switch is in progress. During a switch the
        // mode and the processing state may differ for a moment.
        EXPECT_EQ(xGlobals.IsSetupMode(), !xEvents.IsProcessing());
        EXPECT_EQ(xGlobals.IsSetupMode(), !xEvents.IsAccepting());
        EXPECT_EQ(xGlobals.IsSetupMode(), !xScheduler.IsStarted());
    }
    // The rounds leave either mode behind, so the mode is set once more from a single thread
    // before the checks that need a known state.
    xGlobals.SetSetupMode(true);
    EXPECT_FALSE(xEvents.IsProcessing());
    EXPECT_FALSE(xScheduler.IsStarted());
    EXPECT_EQ(U8(xEvents.GetNotAcceptingReason()), "Setup Mode");
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(sDir, ec);
}

// The two start switches: accepting off with the command line as its reason,
// event processing left stopped.
TEST_F(AppShellTest, NoAcceptingAndNoProcessingSwitches) {
    const struct {
        std::vector<std::u16string> args;
        bool bAccepting, bProcessing;
    } kCases[] = {
        {{u"--daemon"}, true, true},
        {{u"--daemon", u"--no-accepting"}, false, true},
        {{u"--daemon", u"--no-processing"}, true, false},
        {{u"--daemon", u"--no-accepting", u"--no-processing"}, false, false},
    };
    for (const auto& x : kCases) {
        // Each case gets a shell of its own in place of the fixture's, because a shell whose event
        // processing has already been started or stopped would carry that state into the next
        // case.
        QVAppShell xShell;
        const std::string sDir = MakeEngineDatabases(xShell.GetGlobals());
        ASSERT_FALSE(sDir.empty());
        xShell.GetGlobals().GetConfig().m_nWorkerThreadCount = 0;
        xShell.m_xArgumentList.assign(x.args.begin(), x.args.end());
        bool bDaemon = false;
        // The switches have to be parsed before StartNormalModeProcessing, which acts on what the
        // parse has stored.
        ASSERT_TRUE(xShell.ParseCommandLine(bDaemon));
        xShell.StartNormalModeProcessing();
        auto& xEvents = *xShell.GetGlobals().GetEventProcessing();
        const std::string sCase = U8(x.args.back());
        EXPECT_EQ(xEvents.IsAccepting(), x.bAccepting) << sCase;
        // The reason must be empty while events are accepted, so a reason left over from some
        // other state would be noticed as well.
        EXPECT_EQ(U8(xEvents.GetNotAcceptingReason()), x.bAccepting ? "" : "Command Line Request") << sCase;
        EXPECT_EQ(xEvents.IsProcessing(), x.bProcessing) << sCase;
        // Event processing works on the databases in this folder, so it is told to stop before the
        // folder is removed.
        xEvents.Shutdown();
        std::error_code ec;
        std::filesystem::remove_all(sDir, ec);
    }
}

TEST_F(AppShellTest, PhaseIIStopsAtAFailingNameSource) {
    m_xShell.GetGlobals().SetConfigPath(u"/tmp");
    // Stands in for the system call that reads the host name, so the failure can be produced on
    // any machine. It fails in the fourth step of the phase, after the certificate step and before
    // the O.S. version.
    m_xShell.SetHostNameSource([](vl::VLStringWCHAR& s) {
        s.clear();
        return vl::VLR_OS_FAILURE;
    });
    // The start lines of the steps are informational. At a higher threshold the check that no
    // "O.S. version" line appears would pass whether or not that step had run.
    m_xShell.GetShellLog().SetOwnLevel(vl::VL_LOG_LEVEL_INFORMATIONAL);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m_xShell.GetOperationalDataPhaseII());
    const std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(sErr.find("ML:  Engine completed determining its own NetBIOS node name, Result = 10, bOK = 0"),
              std::string::npos)
        << sErr;
    EXPECT_EQ(sErr.find("O.S. version"), std::string::npos) << sErr;
    EXPECT_NE(sErr.find("ML:  Completed getting Operational Data [Phase II], bOK = 0."), std::string::npos);
    EXPECT_TRUE(m_xShell.GetGlobals().GetOSVersion().empty());
}

}  // namespace

namespace {

// Runs the same phase twice on one shell, with only the file's mode changed in between, so the
// mode alone accounts for the different results. It also shows that a refused phase can be
// repeated once the file is corrected.
TEST_F(AppShellTest, PhaseIIRefusesSecuritySettingsOthersCanRead) {
    const std::filesystem::path xFolder =
        std::filesystem::temp_directory_path() / ("qv-shell-cfg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(xFolder);
    const std::filesystem::path xFile = xFolder / "qvengine.cfg";
    // The temporary stream is closed at the end of this statement, so the file exists before its
    // mode is set. Its content plays no part: the phase looks only at the file's permission bits,
    // and the identity is put into the configuration in memory below.
    std::ofstream(xFile) << "<Config />";
    auto& xGlobals = m_xShell.GetGlobals();
    xGlobals.SetConfigPath(vl::UTF8ToWString(xFolder.string()));
    xGlobals.GetConfig().m_xSecurity.identity = u"Deployment-Identity";
    m_xShell.GetShellLog().SetOwnLevel(vl::VL_LOG_LEVEL_INFORMATIONAL);

    std::filesystem::permissions(xFile, std::filesystem::perms(0644));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m_xShell.GetOperationalDataPhaseII());
    std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(sErr.find("holds Config/Security but group or others may read it"), std::string::npos) << sErr;
    // The missing signature line shows that the refusal came before the settings were applied and
    // copied, not merely before the end of the phase.
    EXPECT_EQ(sErr.find("Setting the XML Message Signature object"), std::string::npos) << sErr;

    std::filesystem::permissions(xFile, std::filesystem::perms(0600));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m_xShell.GetOperationalDataPhaseII());
    sErr = testing::internal::GetCapturedStderr();
    // Reads the identity from the globals' own copy of the signature, which proves the order of
    // the two steps: the settings were applied first and the signature was copied after that.
    EXPECT_EQ(U8(xGlobals.GetSignature().GetIdentity()), "Deployment-Identity") << sErr;
    std::filesystem::remove_all(xFolder);
}

}  // namespace

namespace {

// A join file whose one domain controller refuses every connection: a
// loopback port bound but never listening.
class UnreachableDomainTest : public AppShellTest {
protected:
    void SetUp() override {
        m_nSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(m_nSocket, 0);
        sockaddr_in xAddress{};
        xAddress.sin_family = AF_INET;
        xAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one and getsockname reports which. The
        // socket then stays open for the whole test; once it was closed, another process could
        // take the port and answer on it.
        socklen_t nLength = sizeof xAddress;
        ASSERT_EQ(::bind(m_nSocket, reinterpret_cast<sockaddr*>(&xAddress), nLength), 0);
        ASSERT_EQ(::getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&xAddress), &nLength), 0);
        const int nPort = ntohs(xAddress.sin_port);

        m_xJoinFile =
            std::filesystem::temp_directory_path() / ("qv-shell-join-" + std::to_string(::getpid()));
        std::ofstream(m_xJoinFile) << "domain_dns=unreachable.test\ndomain_netbios=UNREACHABLE\n"
                                      "dc_hosts=127.0.0.1\nldaps_port="
                                   << nPort
                                   << "\ncomputer_account=HOST$\ncomputer_password=not-used\n"
                                      "computer_dn=CN=HOST,CN=Computers,DC=unreachable,DC=test\n"
                                      "ca_file=/nonexistent/ca.pem\n";
        std::filesystem::permissions(m_xJoinFile, std::filesystem::perms(0600));
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, m_xJoinFile.c_str(), 1);
        // The join data is read again after the environment variable has been set, so the
        // directory code works with this file and not with data it loaded earlier.
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), vl::VLR_SUCCESS);
        vl::adsi::Settings xSettings;
        // The current settings are fetched, changed and written back, so the ones not mentioned
        // here keep their values. The short timeout limits how long a test can hang if the refusal
        // does not come at once.
        ASSERT_EQ(vl::adsi::GetSettings(xSettings), vl::VLR_SUCCESS);
        xSettings.bUseDNS = false;
        xSettings.nNetworkTimeoutSeconds = 2;
        vl::adsi::SetSettings(xSettings);
    }
    // The order matters: the variable is removed before the join data is reloaded, so the reload
    // does not pick up the test's file again. GoogleTest calls this method even when SetUp stopped
    // at a failed ASSERT, which is why the socket is checked before it is closed.
    void TearDown() override {
        vl::adsi::ResetSettings();
        ::unsetenv(vl::platform::DOMAIN_JOIN_FILE_ENV);
        vl::platform::ReloadDomainJoin();
        std::filesystem::remove(m_xJoinFile);
        if (m_nSocket >= 0) ::close(m_nSocket);
    }

    int m_nSocket = -1;
    std::filesystem::path m_xJoinFile;
};

// With a retry limit of 0 the engine looks once, sleeps once and then fails
// the phase on the forest root it cannot read.
TEST_F(UnreachableDomainTest, PhaseIIIGivesUpAfterTheRetryLimit) {
    vl::qv::engine::QVConfig& xConfig = m_xShell.GetGlobals().GetConfig();
    xConfig.m_nWaitForDSReadyInterval = 10;
    xConfig.m_nWaitForDSReadyRetryLimit = 0;
    m_xShell.GetShellLog().SetOwnLevel(vl::VL_LOG_LEVEL_INFORMATIONAL);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m_xShell.GetOperationalDataPhaseIII());
    const std::string sErr = testing::internal::GetCapturedStderr();
    // The text stops before the result code, because which code a refused connection leads to is
    // up to the directory library and is not what this test is about.
    const std::string sAttempt =
        "ML:  Engine failed to obtain its own FDN on attempt #1 [max # of attempts is 0], Result = ";
    const std::size_t nAttempt = sErr.find(sAttempt);
    ASSERT_NE(nAttempt, std::string::npos) << sErr;
    // The search starts at the attempt's own position, so the sleep notice has to belong to that
    // attempt or come after it.
    EXPECT_NE(sErr.find("Engine will sleep for 10 ms and then retry...", nAttempt), std::string::npos)
        << sErr;
    EXPECT_EQ(sErr.find("attempt #2"), std::string::npos) << sErr;
    EXPECT_NE(sErr.find("ML:  Engine completed determining its own FDN, Result = "), std::string::npos);
    EXPECT_NE(
        sErr.find("ML:  Engine is finished preparing DS Context, Forest Root Domain DNS = \"\", Result = "),
        std::string::npos)
        << sErr;
    EXPECT_NE(sErr.find("ML:  Completed getting Operational Data [Phase III], bOK = 0."), std::string::npos);
    // The tree name is stored only after a successful forest root lookup, so it must still be
    // empty here.
    EXPECT_TRUE(m_xShell.GetGlobals().GetTreeName().empty());
}

}  // namespace

namespace {

// Reads the file unchanged, line ends included. A file that cannot be opened gives an empty
// string, so a missing golden file shows up as a failed comparison.
std::string ReadText(const std::filesystem::path& xPath) {
    std::ifstream xIn(xPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(xIn)), std::istreambuf_iterator<char>());
}

TEST_F(AppShellTest, HelpTextIsTheGoldenFile) {
    // Any change to the help text has to be made in the golden file as well, since the whole text
    // is compared and not only parts of it.
    EXPECT_EQ(U8(QVAppShell::GetHelpText()),
              ReadText(std::filesystem::path(QV_SOURCE_DIR) / "engine/program/testdata/help.txt"));
}

// A daemon run without a configuration: the phases it passes, the failure,
// the shutdown and the end, line for line and in this order.
TEST_F(AppShellTest, DaemonWithoutConfigurationRunsThePhasesInOrder) {
    char szRoot[] = "/tmp/qv_shell_root_XXXXXX";
    ASSERT_NE(::mkdtemp(szRoot), nullptr);
    ::setenv("QV_ROOT", szRoot, 1);
    m_xShell.m_xArgumentList = {u"--daemon", u"--instance-name:Pin"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The thread function returns success although the start-up failed: the return value says that
    // the thread ran to its end, and the failure is reported through m_nExitCode.
    EXPECT_EQ(m_xShell.ThreadFunction(nullptr, nullptr), vl::VLR_SUCCESS);
    const std::string sErr = testing::internal::GetCapturedStderr();
    // The failed start-up is no success for the service manager either.
    EXPECT_EQ(m_xShell.m_nExitCode.load(), vl::VLR_ILLOGICAL);
    // The text is not needed, but the capture begun above has to be ended, or the next
    // CaptureStdout in this process would fail.
    testing::internal::GetCapturedStdout();
    ::unsetenv("QV_ROOT");
    const std::string sConfig =
        std::string(szRoot) + "/var/opt/Velmora Corporation/Quorvane-AD/Engine/config/Pin";
    std::vector<std::string> xExpected = {
        "ML:  Configuring the Logging subsystem [Phase I]...",
        "ML:  Completed configuring the Logging subsystem [Phase I], bOK = 1.",
        "ML:  Thread has started.",
        "ML:  Getting Operational Data [Phase I]...",
        "ML:  Engine's instance name = \"Pin\".",
        "ML:  Engine is getting configuration path information...",
        "ML:  Engine completed getting configuration path information, Result = 0, bOK = 1, path = \"" +
            sConfig + "\".",
        "ML:  Engine is getting program path information...",
    };
    const std::vector<std::string> xLines = qv_test::MainlineLines(sErr);
    // The next check reads the line right after the expected ones, so the test stops here if there
    // is none and does not index past the end.
    ASSERT_GT(xLines.size(), xExpected.size()) << sErr;
    // The program's folder differs by build tree.
    EXPECT_EQ(xLines[xExpected.size()].rfind(
                  "ML:  Engine completed getting program path information, bOK = 1, path = \"", 0),
              0u)
        << sErr;
    // Once its fixed beginning has been checked, the actual line is taken over into the expected
    // list. The full comparison below can then cover the lines before and after it in one piece,
    // whatever the build folder is called.
    xExpected.push_back(xLines[xExpected.size()]);
    for (const std::string& s : std::vector<std::string>{
             "ML:  Completed getting Operational Data [Phase I], bOK = 1.",
             "ML:  Initializing the Configuration...",
             "ML:  The configuration file \"" + sConfig + "/qvengine.cfg\" does not exist.",
             "ML:  Completed initializing the Configuration, bOK = 0.",
             "ML:  Failed to load the configuration file.",
             "ML:  Failed to initialize 1 or more components and/or subsystems.  Engine is switching to "
             "stop-pending state.",
             "ML:  Engine is shutting down...",
             "ML:  Saving state information...",
             "ML:  Saving the Salt state information...",
         })
        xExpected.push_back(s);
    const std::size_t nFixed = xExpected.size();
    // Guards the iterator arithmetic below. Eight lines, the one taken over and nine more make 18
    // fixed lines, and the three closing lines bring the minimum to 21.
    ASSERT_GE(xLines.size(), nFixed + 3) << sErr;
    EXPECT_EQ(std::vector<std::string>(xLines.begin(), xLines.begin() + static_cast<std::ptrdiff_t>(nFixed)),
              xExpected)
        << sErr;
    // The salt has nowhere to go without a configuration.
    EXPECT_EQ(std::vector<std::string>(xLines.begin() + static_cast<std::ptrdiff_t>(nFixed), xLines.end()),
              (std::vector<std::string>{"ML:  Saved the Salt state information, bResult = 0.",
                                        "ML:  Completed saving state information, bOK = 0.",
                                        "ML:  Engine has shut down.  Thread is terminating..."}))
        << sErr;
    std::filesystem::remove_all(szRoot);
}

}  // namespace

namespace {

// A service action whose configuration folder cannot be had fails the run
// with the folder's result, as the monitor's does (it ended with 0).
TEST_F(AppShellTest, ConfigurationFolderThatCannotBeHadFailsAServiceAction) {
    ::setenv("QV_ROOT", "/dev/null/qv-root", 1);
    // /dev/null is a device and not a directory, so no folder can be created beneath it, not even
    // by root. That makes the failure certain on any machine.
    m_xShell.m_xArgumentList = {u"--svc-stop"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_xShell.ThreadFunction(nullptr, nullptr), vl::VLR_SUCCESS);
    const std::string sErr = testing::internal::GetCapturedStderr();
    const std::string sOut = testing::internal::GetCapturedStdout();
    ::unsetenv("QV_ROOT");
    // The exact code comes from the folder lookup and is not fixed here; what counts is that the
    // run does not end with 0.
    EXPECT_NE(m_xShell.m_nExitCode.load(), 0) << sErr;
    // The action's heading must not appear either, which shows that the run gave up before it
    // touched the service.
    EXPECT_EQ(sOut.find("Action = Stop"), std::string::npos) << sOut;
}

}  // namespace
