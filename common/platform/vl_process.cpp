/*
 * Starts a helper program with posix_spawnp, feeds it optional input and collects what it prints
 * until both output streams close or the time limit passes. The public functions differ only in
 * the input and place they hand to Run, which does the work on the calling thread. One poll loop
 * serves input, output and error together, so that neither side blocks on a full buffer while the
 * other waits. The child is then reaped and its exit status stored in the result.
 */
#include "common/platform/vl_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace vl::platform {
namespace {

constexpr std::size_t kMaxErrorOutput = 4096;

// Keeps the first nCap bytes and drops the rest. With a cap of 3, "answer" finds room for 3,
// leaves "ans" and sets bTruncated. The caller goes on reading past the cap, since a program
// facing a full pipe would stall.
void Append(std::string& s, const char* p, std::size_t n, std::size_t nCap, bool& bTruncated) {
    const std::size_t nRoom = s.size() < nCap ? nCap - s.size() : 0;
    if (n > nRoom) bTruncated = true;
    s.append(p, n < nRoom ? n : nRoom);
}

// A null pInput connects standard input to /dev/null; a pointer to an empty string gives a socket
// that is closed at once. The program reads end of file either way.
VLResult Run(const std::vector<std::string>& xArgv, const std::string* pInput, std::size_t nMaxOutput,
             int nTimeoutMs, const VLProgramPlace& xPlace, VLProgramRun& xRun);

}  // namespace

VLResult RunProgram(const std::vector<std::string>& xArgv, std::size_t nMaxOutput, int nTimeoutMs,
                    VLProgramRun& xRun) {
    return Run(xArgv, nullptr, nMaxOutput, nTimeoutMs, VLProgramPlace{}, xRun);
}

VLResult RunProgramWithInput(const std::vector<std::string>& xArgv, const std::string& sInput,
                             std::size_t nMaxOutput, int nTimeoutMs, VLProgramRun& xRun) {
    return Run(xArgv, &sInput, nMaxOutput, nTimeoutMs, VLProgramPlace{}, xRun);
}

VLResult RunProgramWithInput(const std::vector<std::string>& xArgv, const std::string& sInput,
                             std::size_t nMaxOutput, int nTimeoutMs, const VLProgramPlace& xPlace,
                             VLProgramRun& xRun) {
    return Run(xArgv, &sInput, nMaxOutput, nTimeoutMs, xPlace, xRun);
}

namespace {

VLResult Run(const std::vector<std::string>& xArgv, const std::string* pInput, std::size_t nMaxOutput,
             int nTimeoutMs, const VLProgramPlace& xPlace, VLProgramRun& xRun) {
    // Cleared before the first return, so that a reused result shows nothing of an earlier run.
    xRun = VLProgramRun{};
    if (xArgv.empty() || xArgv.front().empty()) return VLR_INVALID_PARAMETER;
    // -1 marks input that is not in use; the later checks rely on it, and poll skips negative
    // descriptors.
    int out[2], err[2], in[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of the program, while the dup2 copies on 0, 1 and
    // 2 stay open. A program that inherited in[1] would hold its own input open and never see its
    // end.
    if (::pipe2(out, O_CLOEXEC) != 0) return VLR_OS_FAILURE;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return VLR_OS_FAILURE;
    }
    // A socket pair, not a pipe: send() with MSG_NOSIGNAL spares the caller a
    // SIGPIPE when the program exits without reading.
    if (pInput != nullptr && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        return VLR_OS_FAILURE;
    }
    // The spawn call wants pointers to non-const text. They point into this copy, which must not
    // change until the call is done.
    std::vector<std::string> xCopy = xArgv;
    std::vector<char*> argv;
    for (auto& a : xCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> xEnvCopy = xPlace.xEnvironment;
    std::vector<char*> envp;
    for (auto& e : xEnvCopy) envp.push_back(e.data());
    // With bOwnEnvironment and no entries this null stands alone, and the program gets an empty
    // environment.
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    if (pInput != nullptr)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child changes folder before it executes the program, so a missing folder shows up as a
    // failed start.
    if (!xPlace.sDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, xPlace.sDirectory.c_str());
    posix_spawnattr_init(&attr);
    // The child must not inherit the caller's blocked signals.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(),
                                xPlace.bOwnEnvironment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // The parent lets go of the child's ends. Holding a write end of out or err would keep end of
    // file from ever arriving; holding in[0] would hide that the program has stopped reading.
    if (in[0] >= 0) ::close(in[0]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        if (in[1] >= 0) ::close(in[1]);
        xRun.nStartError = rc;
        return VLR_OS_FAILURE;
    }
    // The input is written as the program takes it.
    std::size_t nWritten = 0;
    if (in[1] >= 0) {
        ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
        // There is nothing to send, so the close that means end of input comes now.
        if (pInput->empty()) {
            ::close(in[1]);
            in[1] = -1;
        }
    }

    // One deadline for the entire run: the wait is worked out anew on each pass, so steady output
    // does not prolong it.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // Counts the two output pipes only. Input the program never takes does not keep the loop
    // going.
    int nOpen = 2;
    // What a program says on standard error beyond its cap is dropped: its
    // standard output, the answer, is whole all the same.
    bool bErrorCut = false;
    char buf[4096];
    while (nOpen > 0) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now())
                .count();
        if (nLeft <= 0) {
            xRun.bTimedOut = true;
            break;
        }
        const int n = ::poll(fds, 3, static_cast<int>(nLeft));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t w =
                (fds[2].revents & POLLOUT) != 0
                    ? ::send(fds[2].fd, pInput->data() + nWritten, pInput->size() - nWritten, MSG_NOSIGNAL)
                    : -1;
            if (w > 0) nWritten += static_cast<std::size_t>(w);
            // Closing after the last byte gives the program its end of file. A failed send, as
            // when the program has exited, ends the writing but not the run.
            if (nWritten == pInput->size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and the pipe is
            // closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                if (i == 0)
                    Append(xRun.sOutput, buf, static_cast<std::size_t>(r), nMaxOutput, xRun.bTruncated);
                else
                    Append(xRun.sError, buf, static_cast<std::size_t>(r), kMaxErrorOutput, bErrorCut);
            } else if (r == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --nOpen;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // The kill comes first, as the wait below lasts until the program has ended. The wait also
    // reaps it, so no zombie is left.
    if (xRun.bTimedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output gathered up to the limit stays in xRun.
    if (xRun.bTimedOut) return VLR_OS_FAILURE;
    xRun.nExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return VLR_SUCCESS;
}

}  // namespace

}  // namespace vl::platform
