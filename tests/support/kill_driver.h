// The kill -9 tests of the event monitor run a driver program of tests/ in a
// process of its own: it works on a data folder against the test DC and
// kills itself when it reaches a named point, or the test kills it after a
// while.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testdc.h"

namespace qvtest {

// Runs tests/<pszProgram> with the arguments and waits for it: its exit code,
// or minus the signal that ended it.
inline int RunTestProgram(const char* pszProgram, std::vector<std::string> xArgs) {
    const std::string sProgram = std::string(QV_BINARY_DIR) + "/tests/" + pszProgram;
    xArgs.insert(xArgs.begin(), sProgram);
    std::vector<char*> argv;
    for (std::string& s : xArgs) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, sProgram.c_str(), nullptr, nullptr, argv.data(), environ), 0) << sProgram;
    int nStatus = 0;
    EXPECT_EQ(::waitpid(pid, &nStatus, 0), pid);
    return WIFSIGNALED(nStatus) ? -WTERMSIG(nStatus) : WEXITSTATUS(nStatus);
}

// Runs tests/<pszDriver> with the folder, the server's FDN, the DC's
// administrator and the point, its count k (0: any) and the number of passes;
// kills it after nKillAfterMs when that is not 0 and it still runs then. True
// when it was killed; a run that was not must have ended with 0.
inline bool RunKillDriver(const char* pszDriver, const TestDc& dc, const std::string& sFolder,
                          const std::string& sServer, const std::string& sPoint, int nK, int nPasses,
                          int nKillAfterMs) {
    const std::string sDriver = std::string(QV_BINARY_DIR) + "/tests/" + pszDriver;
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string sK = std::to_string(nK), sN = std::to_string(nPasses);
        ::execl(sDriver.c_str(), sDriver.c_str(), sFolder.c_str(), sServer.c_str(), dc.admin_upn.c_str(),
                dc.admin_password.c_str(), sPoint.c_str(), sK.c_str(), sN.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_GT(child, 0);
    if (nKillAfterMs > 0) {
        // A run that ends before its moment is not waited out.
        const int fd = child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1;
        pollfd p{fd, POLLIN, 0};
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(nKillAfterMs));
        if (fd < 0 || ::poll(&p, 1, nKillAfterMs) != 1) ::kill(child, SIGKILL);
        if (fd >= 0) ::close(fd);
    }
    int nStatus = 0;
    EXPECT_EQ(child, ::waitpid(child, &nStatus, 0));
    const bool bKilled = WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL;
    if (!bKilled) {
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << sPoint << " " << nStatus;
    }
    return bKilled;
}

}  // namespace qvtest
