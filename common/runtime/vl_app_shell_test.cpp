/*
 * Runs a shell as a console program and as a service behind a notify socket, and checks the
 * states, exit codes and reports that come out. TestShell makes itself the process shell, so the
 * static handlers called by the tests act on it, and its mainline notes each new state it finds.
 * That record serves as a handshake: a test sends a control, waits until the mainline has seen the
 * resulting state, and then sends the next one. The process shell and the service layer are shared
 * by the whole process, so the tests must not overlap.
 */
#include "common/runtime/vl_app_shell.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/vl_logger.h"
#include "tests/support/notify_socket.h"
#include "tests/support/wait_until.h"

namespace vl {
namespace {

namespace os = vl::os_windows;
using namespace std::chrono_literals;

// A mainline that waits on the shell semaphore, remembers the states it saw
// and, when asked, lingers a while in stop pending before it ends.
class TestShell : public VLAppShell {
public:
    explicit TestShell(std::int32_t nExitCode, bool bReturnAtOnce = false, int nLingerMs = 0)
        : m_nWantedExitCode(nExitCode), m_bReturnAtOnce(bReturnAtOnce), m_nLingerMs(nLingerMs) {
        SetProcessShell(this);
    }
    // The wait has to happen in this destructor: ThreadFunction uses members of this class, and
    // they are destroyed as soon as this body ends.
    ~TestShell() override { WaitForFinish(); }

    // Reads the state once per pass and records it only when it differs from the last one.
    // Starting at -1 makes the first state count as a change. The result of the semaphore wait is
    // ignored, because the loop rereads the state whether it was woken or timed out.
    VLResult ThreadFunction(VLThread*, void*) override {
        std::int32_t nLast = -1;
        while (!m_bReturnAtOnce) {
            const std::int32_t nState = m_nState.load();
            if (nState != nLast) {
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_xSeen.push_back(nState);
                }
                nLast = nState;
            }
            // Checked after the recording, so stop pending is still the last entry in m_xSeen.
            if (nState == VL_SHELL_STATE_STOP_PENDING) break;
            m_xShellSemaphore.Wait(1000);
        }
        if (m_nLingerMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_nLingerMs));
        // Stored before the return, because Run() and the final service status are expected to
        // carry this value once the mainline has ended.
        m_nExitCode.store(m_nWantedExitCode);
        return VLR_SUCCESS;
    }

    bool SignalHandler(std::uint32_t nControl, bool bFromService) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_xSignals.emplace_back(nControl, bFromService);
        return true;
    }

    // Compares only the newest entry. After 4, 7 a wait for 4 is not met by the first 4, so a test
    // really waits for the resume.
    bool WaitUntilSeen(std::int32_t nState) {
        return qvtest::WaitUntil([&] {
            std::lock_guard<std::mutex> guard(m_lock);
            return !m_xSeen.empty() && m_xSeen.back() == nState;
        });
    }

    // Guards m_xSeen and m_xSignals, which the mainline and the threads calling the handlers fill
    // while the test reads them.
    std::mutex m_lock;
    std::vector<std::int32_t> m_xSeen;
    std::vector<std::pair<std::uint32_t, bool>> m_xSignals;

private:
    std::int32_t m_nWantedExitCode;
    bool m_bReturnAtOnce;
    int m_nLingerMs;
};

TEST(VLAppShell, ConstructionAndVersion) {
    TestShell shell(0, true);
    EXPECT_EQ(shell.m_nState.load(), 0);
    EXPECT_EQ(shell.m_nExitCode.load(), 0);
    EXPECT_FALSE(shell.m_bRunningAsService.load());
    EXPECT_EQ(shell.m_pxLogger, nullptr);
    EXPECT_TRUE(shell.m_xShellSemaphore.IsCreated());
    // With a maximum of 1, several wake-ups can merge into one, so a mainline must look at the
    // state and not count wake-ups.
    EXPECT_EQ(shell.m_xShellSemaphore.GetMaximumCount(), 1);
    EXPECT_EQ(shell.m_xLogHandle.GetOwnLevel(), 2u);
    // Filled beforehand to show that GetVersion replaces the text and does not append to it.
    VLStringWCHAR sVersion = u"old";
    EXPECT_EQ(shell.GetVersion(sVersion), VLR_SUCCESS);
    EXPECT_EQ(sVersion, u"1.0.0.55");
    EXPECT_EQ(VLAppShell::GetProcessShell(), &shell);
}

TEST(VLAppShell, ShellPointerIsClearedWhenTheShellGoes) {
    {
        TestShell shell(0, true);
        EXPECT_EQ(VLAppShell::GetProcessShell(), &shell);
    }
    EXPECT_EQ(VLAppShell::GetProcessShell(), nullptr);
    // Without a shell the entry gives 11 and the handlers do nothing.
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(VLAppShellMain(1, argv), VL_EXIT_NO_SHELL);
    EXPECT_FALSE(VLAppShell::ConsoleCtrlHandler(os::CTRL_C_EVENT));
}

TEST(VLAppShell, MainlineThatReturnsAtOnceEndsTheRunLoopWithItsExitCode) {
    TestShell shell(42, true);
    shell.SetFinishCallback(&VLAppShell::OnThreadFinished);
    EXPECT_EQ(shell.Run(), 42);
    // No control was sent, so stop pending can only come from the end of the mainline itself.
    EXPECT_EQ(shell.m_nState.load(), VL_SHELL_STATE_STOP_PENDING);
    // Console mode: the record holds the last state, nothing was sent.
    EXPECT_EQ(shell.GetServiceStatusRecord().dwCurrentState, os::SERVICE_STOP_PENDING);
}

TEST(VLAppShell, ThreadThatCannotStartGives163) {
    TestShell shell(0, true);
    shell.SetFinishCallback(&VLAppShell::OnThreadFinished);
    EXPECT_EQ(shell.Run(), 0);
    // The finished thread cannot start again.
    EXPECT_EQ(shell.Run(), VL_EXIT_THREAD_NOT_STARTED);
}

TEST(VLAppShell, ConsoleCtrlBreakTogglesPauseAndCtrlCStops) {
    TestShell shell(7);
    shell.SetFinishCallback(&VLAppShell::OnThreadFinished);
    int nResult = -100;
    // Run() blocks until the mainline is over, so it gets its own thread while the test plays the
    // console. nResult is read only after the join.
    std::thread runner([&] { nResult = shell.Run(); });
    ASSERT_TRUE(shell.WaitUntilSeen(VL_SHELL_STATE_RUNNING));
    EXPECT_TRUE(VLAppShell::ConsoleCtrlHandler(os::CTRL_BREAK_EVENT));
    // Without this wait two quick toggles could bring the state back to 4 before the mainline
    // looked, and the pause would be missing from m_xSeen.
    ASSERT_TRUE(shell.WaitUntilSeen(VL_SHELL_STATE_PAUSED));
    EXPECT_TRUE(VLAppShell::ConsoleCtrlHandler(os::CTRL_BREAK_EVENT));
    ASSERT_TRUE(shell.WaitUntilSeen(VL_SHELL_STATE_RUNNING));
    // Close, logoff and shutdown are left to the default handling.
    EXPECT_FALSE(VLAppShell::ConsoleCtrlHandler(os::CTRL_CLOSE_EVENT));
    EXPECT_TRUE(VLAppShell::ConsoleCtrlHandler(os::CTRL_C_EVENT));
    // Ctrl-Break while stopping changes nothing.
    EXPECT_TRUE(VLAppShell::ConsoleCtrlHandler(os::CTRL_BREAK_EVENT));
    EXPECT_EQ(shell.m_nState.load(), VL_SHELL_STATE_STOP_PENDING);
    runner.join();
    EXPECT_EQ(nResult, 7);
    std::lock_guard<std::mutex> guard(shell.m_lock);
    // Running, paused, running again, stop pending. The late Ctrl-Break adds nothing.
    EXPECT_EQ(shell.m_xSeen, (std::vector<std::int32_t>{4, 7, 4, 3}));
    ASSERT_EQ(shell.m_xSignals.size(), 5u);
    for (const auto& [nEvent, bFromService] : shell.m_xSignals) EXPECT_FALSE(bFromService);
    // Five events were sent, and the third was the close event: SignalHandler sees it even though
    // ConsoleCtrlHandler returned false for it.
    EXPECT_EQ(shell.m_xSignals[2].first, os::CTRL_CLOSE_EVENT);
}

TEST(VLAppShell, DestructorStopsALoggerTheDerivedShellLeftRunning) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qv-shell-log-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    auto* pLogger = new VLLogger();
    ASSERT_TRUE(
        pLogger->Configure(u"QVShellTest", UTF8ToWString(dir), u"QVShellTest", VL_LOG_ROLLOVER_NONE, 0, 0));
    ASSERT_TRUE(pLogger->Start());
    pLogger->AddRef();  // the test's own reference, to look at it afterwards
    {
        TestShell shell(0, true);
        // The shell is never run, so only its destruction at the end of this scope can stop the
        // logger.
        shell.m_pxLogger = pLogger;
    }
    EXPECT_TRUE(pLogger->IsStopped());
    pLogger->Release();
    std::filesystem::remove_all(dir);
}

TEST(VLAppShell, ServiceReportsPauseInterrogateAndStopPendingUntilTheMainlineEnds) {
    qv_test::NotifySocket sock;
    ASSERT_TRUE(sock.IsOpen());
    ::setenv("NOTIFY_SOCKET", sock.Path().c_str(), 1);
    // Lingering for 600 ms keeps the service in stop pending long enough to send more controls. At
    // one report every 100 ms it also leaves ample room for the three reports expected below.
    TestShell shell(5, false, 600);
    shell.SetFinishCallback(&VLAppShell::OnThreadFinished);
    bool bDispatched = false;
    std::uint32_t dwError = 0;
    // The dispatcher call lasts as long as the service, so it runs beside the test. bDispatched
    // and dwError belong to that thread until the join.
    std::thread dispatcher(
        [&] { bDispatched = os::StartServiceCtrlDispatcher(u"", &VLAppShell::ServiceMain, dwError); });
    ASSERT_TRUE(sock.WaitFor("READY=1"));
    ASSERT_TRUE(shell.WaitUntilSeen(VL_SHELL_STATE_RUNNING));
    EXPECT_TRUE(shell.m_bRunningAsService.load());

    // Interrogation while running re-reports running with check point 0.
    VLAppShell::ServiceCtrlHandler(os::SERVICE_CONTROL_INTERROGATE);
    // A copy of the status, which must be fetched again after each control.
    os::SERVICE_STATUS x = os::GetLastServiceStatus();
    EXPECT_EQ(x.dwCurrentState, os::SERVICE_RUNNING);
    EXPECT_EQ(x.dwCheckPoint, 0u);
    EXPECT_EQ(x.dwControlsAccepted, os::SERVICE_ACCEPT_STOP | os::SERVICE_ACCEPT_PAUSE_CONTINUE);

    VLAppShell::ServiceCtrlHandler(os::SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(shell.WaitUntilSeen(VL_SHELL_STATE_PAUSED));
    x = os::GetLastServiceStatus();
    EXPECT_EQ(x.dwCurrentState, os::SERVICE_PAUSED);
    const std::uint32_t nPauseCheckPoint = x.dwCheckPoint;
    EXPECT_GT(nPauseCheckPoint, 0u);
    // Pause while paused is reported again with the next check point.
    VLAppShell::ServiceCtrlHandler(os::SERVICE_CONTROL_PAUSE);
    EXPECT_GT(os::GetLastServiceStatus().dwCheckPoint, nPauseCheckPoint);

    VLAppShell::ServiceCtrlHandler(os::SERVICE_CONTROL_STOP);
    ASSERT_TRUE(shell.WaitUntilSeen(VL_SHELL_STATE_STOP_PENDING));
    // While the mainline lingers: interrogation re-reports stop pending with a
    // rising check point, and neither pause nor continue leaves stop pending.
    const std::uint32_t nBefore = os::GetLastServiceStatus().dwCheckPoint;
    VLAppShell::ServiceCtrlHandler(os::SERVICE_CONTROL_INTERROGATE);
    x = os::GetLastServiceStatus();
    EXPECT_EQ(x.dwCurrentState, os::SERVICE_STOP_PENDING);
    // Only a rise is checked, not an exact step, because the periodic reports may raise the check
    // point in between.
    EXPECT_GT(x.dwCheckPoint, nBefore);
    VLAppShell::ServiceCtrlHandler(os::SERVICE_CONTROL_CONTINUE);
    VLAppShell::ServiceCtrlHandler(os::SERVICE_CONTROL_PAUSE);
    // The mainline has left its loop and records no more states, so m_nState itself has to be
    // checked.
    EXPECT_EQ(shell.m_nState.load(), VL_SHELL_STATE_STOP_PENDING);

    // Joined before NOTIFY_SOCKET is removed and the last status is read, so the final stopped
    // report is already made.
    dispatcher.join();
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(bDispatched);
    x = os::GetLastServiceStatus();
    EXPECT_EQ(x.dwCurrentState, os::SERVICE_STOPPED);
    EXPECT_EQ(x.dwWin32ExitCode, 5u);
    EXPECT_EQ(x.dwCheckPoint, 0u);
    sock.Settle();
    // Stop pending was reported every 100 ms while the mainline lingered.
    EXPECT_GE(sock.Count("STOPPING=1"), 3);
    EXPECT_EQ(sock.Count("STATUS=Stopped, exit code 5"), 1);
    {
        std::lock_guard<std::mutex> guard(shell.m_lock);
        // The second pause left the state at 7, so it adds no entry, though its signal was
        // recorded like the others.
        EXPECT_EQ(shell.m_xSeen, (std::vector<std::int32_t>{4, 7, 3}));
        for (const auto& [nControl, bFromService] : shell.m_xSignals) EXPECT_TRUE(bFromService);
    }
    os::ResetServiceLayerForTests();
}

TEST(VLAppShell, EntryRunsAsConsoleProgramWithoutNotifySocket) {
    ::unsetenv("NOTIFY_SOCKET");
    TestShell shell(13, true);
    // Static, so that the hook lambdas can count without capturing anything.
    static int s_nInstalled = 0;
    static int s_nUninstalled = 0;
    static int s_nReleased = 0;
    static int s_nStarted = 0;
    VLProcessEntryHooks hooks;
    hooks.pfnStartProcessObjects = [] { ++s_nStarted; };
    hooks.pfnInstallADShimCallback = [] { return ++s_nInstalled, VLR_SUCCESS; };
    hooks.pfnUninstallADShimCallback = [] { return ++s_nUninstalled, VLR_SUCCESS; };
    // Reports busy on purpose: the exit code must still be 13 and the uninstall hook must still
    // run.
    hooks.pfnReleaseADsObjectCache = [] { return ++s_nReleased, VLR_BUSY_NOW; };
    char a0[] = "prog", a1[] = "--daemon", a2[] = "--instance-name:Two";
    char* argv[] = {a0, a1, a2, nullptr};
    EXPECT_EQ(VLAppShellMain(3, argv, hooks), 13);
    // The program name is dropped and the other arguments are kept in order, unparsed.
    EXPECT_EQ(shell.m_xArgumentList, (std::vector<VLStringWCHAR>{u"--daemon", u"--instance-name:Two"}));
    EXPECT_EQ(s_nStarted, 1);
    EXPECT_EQ(s_nInstalled, 1);
    EXPECT_EQ(s_nReleased, 1);
    EXPECT_EQ(s_nUninstalled, 1);
    // The entry blocked the control signals in this thread; undo it.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    os::SetConsoleCtrlHandler(&VLAppShell::ConsoleCtrlHandler, false);
    os::ResetServiceLayerForTests();
}

}  // namespace
}  // namespace vl
