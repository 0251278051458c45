// The kill -9 tests of the event monitor run a driver program of tests/ in a
// process of its own: it works on a data folder against the test DC and
// kills itself when it reaches a named point, or the test kills it after a
// while.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/spawn.h"
#include "tests/support/testdc.h"

namespace qvtest {

// Runs tests/<pszProgram> with the arguments and waits for it: its exit code,
// or minus the signal that ended it.
inline int RunTestProgram(const char* pszProgram, std::vector<std::string> xArgs) {
    const std::string sProgram = std::string(QV_BINARY_DIR) + "/tests/" + pszProgram;
    const pid_t pid = Spawn(sProgram).Args(xArgs).Start();
    if (pid <= 0) {
        ADD_FAILURE() << sProgram << ": " << std::strerror(errno);
        return 127;
    }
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
    const pid_t child = Spawn(sDriver)
                            .Args({sFolder, sServer, dc.admin_upn, dc.admin_password, sPoint,
                                   std::to_string(nK), std::to_string(nPasses)})
                            .Start();
    if (child <= 0) {
        ADD_FAILURE() << sDriver << ": " << std::strerror(errno);
        return false;
    }
    if (nKillAfterMs > 0) {
        // A run that ends before its moment is not waited out.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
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
