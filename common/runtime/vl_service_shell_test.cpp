/*
 * Checks the service mainline's order of phases, log lines, run state and exit codes with a shell
 * whose phases record their names instead of doing work. ScriptedShell collects those names in
 * m_xCalls, and its watchdog callbacks store the next scripted state, so a run ends by itself on
 * the test's own thread. The log lines are taken from the captured stderr. Several tests compare
 * whole lists, so a phase or line added to the mainline has to be added to them at its exact
 * place.
 */
#include "common/runtime/vl_service_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/shell_log_lines.h"

namespace vl {
namespace {

// A program of phases that only say they ran; the watchdog follows a script
// of states, one a pass.
class ScriptedShell : public VLServiceShell {
public:
    explicit ScriptedShell(const VLServiceShellTexts& x) : VLServiceShell(x) {
        // Counts for tests that call SignalHandler or WatchDog directly; ThreadFunction sets the
        // handle's level again from m_nLogLevel.
        m_xLogHandle.SetOwnLevel(VL_LOG_LEVEL_INFORMATIONAL);
    }

    bool ParseCommandLine(bool& bDaemon) override {
        m_xCalls.push_back("parse");
        // Set even when parsing is to fail, so a test can combine a bad command line with either
        // kind of run.
        bDaemon = m_bDaemon;
        return m_bParsed;
    }
    bool ConfigureLoggingPhaseI() override { return Call("logging I"); }
    bool GetOperationalDataPhaseI() override { return Call("data I"); }
    bool PerformServiceActions() override { return Call("actions"); }
    VLResult WatchDog() override {
        m_xCalls.push_back("watchdog");
        std::size_t nPass = 0;
        // Called at the end of a pass to choose the state of the next one. Past the end of the
        // script it stores stop pending, without which the loop would never end.
        const auto next = [&] {
            m_nState.store(nPass < m_xScript.size() ? m_xScript[nPass] : VL_SHELL_STATE_STOP_PENDING);
            ++nPass;
        };
        // The first pass is not part of the script: a script of four states makes five passes.
        m_nState.store(m_nFirstState);
        return RunWatchdog(
            1,
            [&] {
                m_xCalls.push_back("running pass");
                next();
            },
            [&] {
                m_xCalls.push_back("paused pass");
                next();
            });
    }

    bool IsReadyToRun() override { return true; }
    void OnDaemonStart() override { m_xCalls.push_back("daemon start"); }
    void EndWithoutDaemon(bool bOK) override {
        m_xCalls.push_back(bOK ? "console end" : "console end, failed");
    }
    bool StartUp(bool bOK) override {
        m_xCalls.push_back(bOK ? "start-up" : "start-up, failed before");
        // Follows the mainline's rule that an earlier failure must not lead into the watchdog.
        return bOK && m_bStarts;
    }
    void ShutDown() override { m_xCalls.push_back("shutdown"); }
    void ReleaseProcessObjects() override { m_xCalls.push_back("release objects"); }
    bool ReleaseLogging(bool bImmediate) override {
        return Call(bImmediate ? "release logging at once" : "release logging");
    }
    void ApplySinkLevel(std::int32_t nLevel) override {
        m_xCalls.push_back("sink level " + std::to_string(nLevel));
    }

    // Records the name before answering, so a phase that fails still appears in m_xCalls.
    bool Call(const char* psz) {
        m_xCalls.push_back(psz);
        return m_xFailing != psz;
    }

    bool m_bDaemon = true;
    bool m_bParsed = true;
    bool m_bStarts = true;
    std::int32_t m_nFirstState = VL_SHELL_STATE_RUNNING;
    // The name of the phase to fail, exactly as given to Call. "parse" and "start-up" do not go
    // through Call; m_bParsed and m_bStarts fail those.
    std::string m_xFailing;
    std::vector<std::int32_t> m_xScript;
    // The phases and watchdog passes in the order they ran.
    std::vector<std::string> m_xCalls;
};

// The paused repeat level is Verbose, not the struct's default of Debug, so that it differs from
// the level of a repeated running line and the tests can tell the two apart.
constexpr VLServiceShellTexts kTexts = {.pszLogCategory = u"Test Watchdog",
                                        .pszProgram = u"Test Program",
                                        .pszSignalSource = u"Test",
                                        .pszStopping = u"Test server",
                                        .nPausedRepeatLevel = VL_LOG_LEVEL_VERBOSE};

struct MainlineRun {
    VLResult nResult;
    std::vector<std::string> xLines;
};

// The capture spans the whole run and is ended before returning. GoogleTest allows one stderr
// capture at a time, so a caller must not hold one of its own.
MainlineRun RunMainline(ScriptedShell& x) {
    testing::internal::CaptureStderr();
    const VLResult r = x.ThreadFunction(nullptr, nullptr);
    return {r, qv_test::MainlineLines(testing::internal::GetCapturedStderr())};
}

TEST(ServiceShell, DaemonRunsThePhasesTheWatchdogAndTheShutdownInOrder) {
    ScriptedShell x(kTexts);
    // A repeated running and paused line is below Informational: not shown.
    x.m_xScript = {VL_SHELL_STATE_RUNNING, VL_SHELL_STATE_PAUSED, VL_SHELL_STATE_PAUSED,
                   VL_SHELL_STATE_RUNNING};
    const MainlineRun r = RunMainline(x);
    EXPECT_EQ(r.nResult, VLR_SUCCESS);
    EXPECT_EQ(x.m_nExitCode.load(), 0);
    // The first two running passes are the initial state and the first scripted one. "sink level
    // 5" is the default m_nLogLevel, applied again by the mainline just before the shutdown.
    EXPECT_EQ(x.m_xCalls,
              (std::vector<std::string>{"parse", "daemon start", "logging I", "data I", "actions", "start-up",
                                        "watchdog", "running pass", "running pass", "paused pass",
                                        "paused pass", "running pass", "sink level 5", "shutdown",
                                        "release objects", "release logging"}));
    // Five passes leave three state lines: running, paused and running again. The second running
    // and second paused pass repeat the state before them and stay hidden.
    EXPECT_EQ(r.xLines, (std::vector<std::string>{
                            "ML:  Thread has started.",
                            "ML:  Completed initialization.  Test Program is now running.",
                            "WD:  Test Program mainline thread is entering the Watch Dog function...",
                            "WD:  Test Program is running...",
                            "WD:  Test Program is paused...",
                            "WD:  Test Program is running...",
                            "WD:  Test Program mainline thread is leaving the Watch Dog function...",
                            "ML:  Test Program is shutting down...",
                            "ML:  Test Program has shut down.  Thread is terminating...",
                        }));
}

TEST(ServiceShell, RepeatedWatchdogLinesHaveTheirOwnLevels) {
    // With the initial state, the script below makes three running and three paused passes. The
    // first of each group is Informational; the two repeats are Debug for running and Verbose for
    // paused. So Verbose shows 1 and 3, and Debug shows 3 and 3.
    const struct {
        VLLogLevel nShown;
        std::size_t nRunning, nPaused;
    } kCases[] = {
        {VL_LOG_LEVEL_INFORMATIONAL, 1, 1}, {VL_LOG_LEVEL_VERBOSE, 1, 3}, {VL_LOG_LEVEL_DEBUG, 3, 3}};
    for (const auto& c : kCases) {
        ScriptedShell x(kTexts);
        x.m_xScript = {VL_SHELL_STATE_RUNNING, VL_SHELL_STATE_RUNNING, VL_SHELL_STATE_PAUSED,
                       VL_SHELL_STATE_PAUSED, VL_SHELL_STATE_PAUSED};
        testing::internal::CaptureStderr();
        // WatchDog is called directly because ThreadFunction would replace this level with
        // m_nLogLevel.
        x.m_xLogHandle.SetOwnLevel(c.nShown);
        x.WatchDog();
        const std::vector<std::string> xLines =
            qv_test::MainlineLines(testing::internal::GetCapturedStderr());
        EXPECT_EQ(static_cast<std::size_t>(
                      std::count(xLines.begin(), xLines.end(), "WD:  Test Program is running...")),
                  c.nRunning)
            << c.nShown;
        EXPECT_EQ(static_cast<std::size_t>(
                      std::count(xLines.begin(), xLines.end(), "WD:  Test Program is paused...")),
                  c.nPaused)
            << c.nShown;
    }
}

// The state before the first pass counts as unknown: an unknown state is
// named at the paused level from the first pass on, and inspects nothing.
TEST(ServiceShell, UnknownStateIsNamedAtThePausedLevelAndInspectsNothing) {
    for (const VLLogLevel nShown : {VL_LOG_LEVEL_INFORMATIONAL, VL_LOG_LEVEL_VERBOSE}) {
        ScriptedShell x(kTexts);
        // Zero is also what the loop takes as the state before its first pass, so even the first
        // line counts as a repeat and Informational does not show it.
        x.m_nFirstState = 0;
        x.m_xLogHandle.SetOwnLevel(nShown);
        testing::internal::CaptureStderr();
        // In an unknown state neither callback runs, so the script cannot move on and another
        // thread has to end the loop.
        std::thread xStop([&x] {
            // The pause also puts the stop after WatchDog's own store of the first state; the
            // other way round, that store would overwrite the stop and the loop would not end.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            x.m_nState.store(VL_SHELL_STATE_STOP_PENDING);
        });
        x.WatchDog();
        // The thread holds a reference to x, so it has to finish before x goes out of scope.
        xStop.join();
        const std::vector<std::string> xLines =
            qv_test::MainlineLines(testing::internal::GetCapturedStderr());
        const auto nUnknown =
            std::count(xLines.begin(), xLines.end(), "WD:  Test Program is in an unknown state...");
        // Compares two truths: the line must appear at Verbose and be absent at Informational. How
        // many passes fit into the pause depends on timing, so no exact count is expected.
        EXPECT_EQ(nUnknown > 0, nShown == VL_LOG_LEVEL_VERBOSE) << nUnknown;
        // Fatal on failure, because front and back below need a vector that is not empty.
        ASSERT_GE(xLines.size(), 2u);
        EXPECT_EQ(xLines.front(), "WD:  Test Program mainline thread is entering the Watch Dog function...");
        EXPECT_EQ(xLines.back(), "WD:  Test Program mainline thread is leaving the Watch Dog function...");
        // No running or paused pass is recorded, only the entry into the watchdog.
        EXPECT_EQ(x.m_xCalls, std::vector<std::string>{"watchdog"});
    }
}

TEST(ServiceShell, FailedStartUpStopsWithAFailingExitCode) {
    ScriptedShell x(kTexts);
    x.m_bStarts = false;
    const MainlineRun r = RunMainline(x);
    // No phase stored a code, so the mainline replaces the 0 with VLR_ILLOGICAL.
    EXPECT_EQ(x.m_nExitCode.load(), VLR_ILLOGICAL);
    EXPECT_EQ(x.m_nState.load(), VL_SHELL_STATE_STOP_PENDING);
    // The watchdog is missing, yet the shutdown and both releases run as after a normal stop.
    EXPECT_EQ(x.m_xCalls,
              (std::vector<std::string>{"parse", "daemon start", "logging I", "data I", "actions", "start-up",
                                        "sink level 5", "shutdown", "release objects", "release logging"}));
    EXPECT_EQ(r.xLines,
              (std::vector<std::string>{
                  "ML:  Thread has started.",
                  "ML:  Failed to initialize 1 or more components and/or subsystems.  Test server is "
                  "switching to stop-pending state.",
                  "ML:  Test Program is shutting down...",
                  "ML:  Test Program has shut down.  Thread is terminating...",
              }));
    // A code a phase gave stays.
    ScriptedShell y(kTexts);
    y.m_bStarts = false;
    // Any value but 0 would serve: the mainline fills in its own code only where none is stored.
    y.m_nExitCode.store(28);
    RunMainline(y);
    EXPECT_EQ(y.m_nExitCode.load(), 28);
}

TEST(ServiceShell, PhasesAfterAFailureAreSkippedTheEndAlwaysRuns) {
    // A failed first logging phase: the start-up learns of it and the end runs.
    ScriptedShell x(kTexts);
    // The failure short-circuits "data I" and "actions", while StartUp is still called, with
    // false.
    x.m_xFailing = "logging I";
    RunMainline(x);
    EXPECT_EQ(x.m_xCalls,
              (std::vector<std::string>{"parse", "daemon start", "logging I", "start-up, failed before",
                                        "sink level 5", "shutdown", "release objects", "release logging"}));
    // A console run: no logger, no start-up, no lines; the logger goes at once.
    ScriptedShell y(kTexts);
    y.m_bDaemon = false;
    const MainlineRun r = RunMainline(y);
    // Neither "daemon start" nor "logging I" appears, and with no start-up there is no shutdown
    // either.
    EXPECT_EQ(y.m_xCalls, (std::vector<std::string>{"parse", "data I", "actions", "console end",
                                                    "release objects", "release logging at once"}));
    // The mainline puts the handle at Error for a console run, which hides its Informational
    // lines.
    EXPECT_TRUE(r.xLines.empty());
    // A bad command line: nothing but the end.
    ScriptedShell z(kTexts);
    z.m_bDaemon = false;
    z.m_bParsed = false;
    RunMainline(z);
    EXPECT_EQ(z.m_xCalls, (std::vector<std::string>{"parse", "console end, failed", "release objects",
                                                    "release logging at once"}));
}

TEST(ServiceShell, SignalsWakeTheMainlineForRunStateControlsOnly) {
    ScriptedShell x(kTexts);
    // Empties the semaphore first: a count left from construction would let the waits below
    // succeed without any control. Wait(0) only polls.
    while (x.m_xShellSemaphore.Wait(0) == VL_WAIT_OBJECT_0) {
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(x.SignalHandler(2, true));
    // Also takes the one release away, so the check after the unknown control starts from an empty
    // semaphore.
    EXPECT_EQ(x.m_xShellSemaphore.Wait(0), VL_WAIT_OBJECT_0);
    // An unknown control is logged and answered with true as well; only the wake-up is missing.
    EXPECT_TRUE(x.SignalHandler(9, true));
    EXPECT_NE(x.m_xShellSemaphore.Wait(0), VL_WAIT_OBJECT_0);
    const std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(sErr.find("Test::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_PAUSE} 2."),
              std::string::npos)
        << sErr;
    EXPECT_EQ(VLServiceShell::WatchdogPeriod(0), 5000u);
    EXPECT_EQ(VLServiceShell::WatchdogPeriod(250), 250u);
}

TEST(ServiceShell, ControlTable) {
    // The codes 0, 1 and 2 appear for both sources, because each source reads them differently: 2
    // pauses a service and wakes the mainline, but from a console it is unknown and does not.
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
        EXPECT_EQ(VLServiceShell::DescribeControl(c.nCode, c.bService, u"Event", sLine), c.bWakes)
            << c.nCode << c.bService;
        EXPECT_EQ(sLine, c.pszLine);
    }
}

}  // namespace
}  // namespace vl
