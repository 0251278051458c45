// The shell demo as a child process: a console program stopped with SIGINT
// and SIGTERM and paused with SIGQUIT, and a systemd-style service whose
// reports arrive on a datagram socket standing in for NOTIFY_SOCKET.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/notify_socket.h"

// Each test spawns the demo through Demo, follows it by the lines it prints, steers it with
// signals and checks the exit code that Wait collects. The child prints a state only once its
// mainline has seen it, so waiting for that line before the next signal keeps the steps in order.
// Lines are consumed as they are matched, so they must be asked for in the order they are printed.
// The service tests open their socket before the spawn, pass its path to the child, and compare
// the order and number of its messages after the child has ended.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The demo with its standard output on a pipe.
class Demo {
public:
    // When the pipe or the spawn fails, m_pid stays or becomes -1 and Started() is false.
    Demo(const std::vector<std::string>& args, const std::string& sNotifySocket) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> xArgs{QV_SHELL_DEMO};
        xArgs.insert(xArgs.end(), args.begin(), args.end());
        // The pointers lead into the strings of xArgs, so xArgs must be complete first and outlive
        // the spawn; growing it later could move them. The same holds for envp and xEnv.
        std::vector<char*> argv;
        for (auto& a : xArgs) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> xEnv;
        for (char** e = environ; *e != nullptr; ++e) {
            // A NOTIFY_SOCKET inherited from the test's own environment would turn the console
            // tests into service runs. 14 is the length of the name with its equals sign.
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) xEnv.emplace_back(*e);
        }
        if (!sNotifySocket.empty()) xEnv.push_back("NOTIFY_SOCKET=" + sNotifySocket);
        std::vector<char*> envp;
        for (auto& e : xEnv) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A spawned child inherits the caller's signal mask, and a signal blocked there would
        // never reach the demo. The empty mask takes effect only with the flag set below.
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        if (posix_spawn(&m_pid, QV_SHELL_DEMO, &actions, &attr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        // The parent's write end is closed by now; otherwise read would not report the end of the
        // output when the child exits.
        m_fd = fds[0];
    }
    // A failed ASSERT leaves the test with the child still running, so it is killed and reaped
    // here. After a successful Wait the pid may belong to another process and is left alone.
    ~Demo() {
        if (m_pid > 0 && !m_bReaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0) ::close(m_fd);
    }

    bool Started() const { return m_pid > 0; }
    // Only valid once Started() is true: kill with a pid of -1 signals every process the caller
    // may reach.
    void Signal(int sig) { ::kill(m_pid, sig); }

    // Reads lines until one equals the wanted text; false after 10 s or at the
    // end of the output. Every line read is kept in m_xLines.
    bool WaitForLine(const std::string& sWanted) {
        // One deadline covers the whole call, however many other lines arrive meanwhile.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            while (m_nNext < m_xLines.size()) {
                // The position moves past a line whether it matches or not. If one read brings
                // "state 4" and "state 7", waiting for the first leaves the second for the next
                // call.
                if (m_xLines[m_nNext++] == sWanted) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buf[256];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) return false;
            // A read may end inside a line: "sta" stays here until "te 4" and its newline arrive.
            m_sPartial.append(buf, static_cast<std::size_t>(n));
            std::size_t pos;
            while ((pos = m_sPartial.find('\n')) != std::string::npos) {
                m_xLines.push_back(m_sPartial.substr(0, pos));
                m_sPartial.erase(0, pos + 1);
            }
        }
    }

    // The exit code, or -1000 when it did not end within 10 s or was killed.
    int Wait() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_bReaped = true;
                // A death by signal gives -1000 minus its number, so SIGKILL (9) reads as -1009
                // and cannot pass for an exit code.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
            }
            ::usleep(20000);
        }
        return -1000;
    }

    // Holds only what WaitForLine has read so far; Wait reads no output.
    std::vector<std::string> m_xLines;

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_bReaped = false;
    std::size_t m_nNext = 0;
    std::string m_sPartial;
};

TEST(ShellDemoConsole, CtrlCEndsWithTheMainlinesExitCode) {
    Demo demo({"--exit-code:7"}, "");
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(demo.WaitForLine("mainline started (console)"));
    ASSERT_TRUE(demo.WaitForLine("state 4"));
    demo.Signal(SIGINT);
    EXPECT_TRUE(demo.WaitForLine("state 3"));
    EXPECT_TRUE(demo.WaitForLine("mainline ended"));
    EXPECT_EQ(demo.Wait(), 7);
}

TEST(ShellDemoConsole, CtrlBreakTwicePausesThenResumesAndSigtermStops) {
    Demo demo({"--exit-code:3"}, "");
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(demo.WaitForLine("state 4"));
    demo.Signal(SIGQUIT);
    ASSERT_TRUE(demo.WaitForLine("state 7"));
    // Sent only after state 7 was seen, since two pending signals of the same kind merge into one.
    demo.Signal(SIGQUIT);
    ASSERT_TRUE(demo.WaitForLine("state 4"));
    // Pause and continue mean nothing to a console program.
    demo.Signal(SIGUSR1);
    // SIGUSR1 ends a process by default, so the exit code 3 below also shows that the demo
    // survived it.
    demo.Signal(SIGTERM);
    EXPECT_TRUE(demo.WaitForLine("state 3"));
    EXPECT_EQ(demo.Wait(), 3);
    EXPECT_EQ(std::count(demo.m_xLines.begin(), demo.m_xLines.end(), "state 7"), 1);
}

TEST(ShellDemoConsole, MainlineThatReturnsAtOnceEndsTheProcess) {
    Demo demo({"--return-at-once", "--exit-code:9"}, "");
    ASSERT_TRUE(demo.Started());
    EXPECT_TRUE(demo.WaitForLine("mainline ended"));
    EXPECT_EQ(demo.Wait(), 9);
}

TEST(ShellDemoService, ReportsReadyThenStoppingAndStopsOnSigterm) {
    qv_test::NotifySocket sock;
    ASSERT_TRUE(sock.IsOpen());
    Demo demo({"--exit-code:5"}, sock.Path());
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(demo.WaitForLine("mainline started (service)"));
    ASSERT_TRUE(sock.WaitFor("READY=1"));
    // SIGQUIT toggles pause, SIGUSR2 continues.
    demo.Signal(SIGQUIT);
    ASSERT_TRUE(demo.WaitForLine("state 7"));
    ASSERT_TRUE(sock.WaitFor("STATUS=Paused"));
    demo.Signal(SIGUSR2);
    ASSERT_TRUE(demo.WaitForLine("state 4"));
    demo.Signal(SIGTERM);
    EXPECT_TRUE(demo.WaitForLine("state 3"));
    // In service mode the process ends with 0; the exit code goes to systemd.
    EXPECT_EQ(demo.Wait(), 0);
    sock.Settle();
    const int nStart = sock.IndexOf("STATUS=Starting");
    const int nReady = sock.IndexOf("READY=1");
    const int nStopping = sock.IndexOf("STOPPING=1");
    const int nStopped = sock.IndexOf("STATUS=Stopped, exit code 5");
    // The position serves as an index below, so a missing message must stop the test here.
    ASSERT_GE(nStart, 0);
    // The timeout extension, 3 s in microseconds, must come in the same message as the starting
    // status.
    EXPECT_NE(sock.Messages()[static_cast<std::size_t>(nStart)].find("EXTEND_TIMEOUT_USEC=3000000"),
              std::string::npos);
    EXPECT_LT(nStart, nReady);
    EXPECT_LT(nReady, nStopping);
    EXPECT_LT(nStopping, nStopped);
    EXPECT_EQ(nStopped, static_cast<int>(sock.Messages().size()) - 1);
}

TEST(ShellDemoService, SigintStopsTheServiceToo) {
    qv_test::NotifySocket sock;
    ASSERT_TRUE(sock.IsOpen());
    Demo demo({}, sock.Path());
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(sock.WaitFor("READY=1"));
    ASSERT_TRUE(demo.WaitForLine("state 4"));
    demo.Signal(SIGINT);
    EXPECT_TRUE(demo.WaitForLine("mainline ended"));
    EXPECT_EQ(demo.Wait(), 0);
    sock.Settle();
    EXPECT_GE(sock.IndexOf("STOPPING=1"), 0);
    EXPECT_GE(sock.IndexOf("STATUS=Stopped"), 0);
}

TEST(ShellDemoService, MainlineThatReturnsAtOnceGivesOneStopPendingReport) {
    qv_test::NotifySocket sock;
    ASSERT_TRUE(sock.IsOpen());
    Demo demo({"--return-at-once"}, sock.Path());
    ASSERT_TRUE(demo.Started());
    // Waits for the exit alone, as this mainline skips its loop and prints no states.
    EXPECT_EQ(demo.Wait(), 0);
    sock.Settle();
    EXPECT_EQ(sock.Count("STOPPING=1"), 1);
    EXPECT_EQ(sock.Count("STATUS=Stopped"), 1);
}

}  // namespace
