// qvtest::Spawn (tests/support/spawn.h), which the tests use to start the
// programs they drive: the child gets its arguments, environment and
// descriptors, and starts while the test's other threads allocate.
#include "tests/support/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
    std::ifstream x(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>()};
}

// The exit status once it ended, or -1 when it did not within the bound
// (then it is killed).
int Reap(pid_t pid, std::chrono::milliseconds bound = qvtest::kWaitBound) {
    int nStatus = 0;
    if (qvtest::WaitUntil([&] { return ::waitpid(pid, &nStatus, WNOHANG) == pid; }, bound))
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// An allocation from a call stack that is new nearly every time, so that
// the sanitizers' store of stacks keeps growing (and keeps taking its lock to
// map more room) for as long as the threads run: each level calls one of 16
// functions, as four bits of nPath say (the sanitizers keep a stack's
// innermost 30 frames: 14 levels, 56 bits).
void AllocateAt(std::uint64_t nPath, int nDepth);
template <int K>
__attribute__((noinline)) void AllocateVia(std::uint64_t nPath, int nDepth) {
    AllocateAt(nPath, nDepth);
    asm volatile("" ::: "memory");
}
template <int... K>
constexpr std::array<void (*)(std::uint64_t, int), sizeof...(K)> kAllocateVia{&AllocateVia<K>...};
__attribute__((noinline)) void AllocateAt(std::uint64_t nPath, int nDepth) {
    if (nDepth == 0) {
        delete[] new volatile char[48];
        return;
    }
    kAllocateVia<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>[nPath & 15](nPath >> 4, nDepth - 1);
    asm volatile("" ::: "memory");
}

class SpawnTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_xDir = fs::temp_directory_path() / ("qv-spawn-" + std::to_string(::getpid()));
        fs::create_directories(m_xDir);
        ::setenv("QV_SPAWN_KEPT", "kept", 1);
        ::setenv("QV_SPAWN_GONE", "gone", 1);
    }
    void TearDown() override {
        ::unsetenv("QV_SPAWN_KEPT");
        ::unsetenv("QV_SPAWN_GONE");
        std::error_code ec;
        fs::remove_all(m_xDir, ec);
    }
    fs::path m_xDir;
};

TEST_F(SpawnTest, TheChildGetsItsArgumentsEnvironmentAndDescriptors) {
    const std::string sOut = (m_xDir / "out.txt").string();
    std::ofstream(sOut) << "before\n";
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t pid =
        qvtest::Spawn("/bin/sh")
            .Args({"-c",
                   "read x; echo \"$1 $x $QV_SPAWN_KEPT ${QV_SPAWN_GONE-unset} $QV_SPAWN_SET\"; echo err >&2",
                   "sh", "first argument"})
            .Env("QV_SPAWN_SET", "a b=c")
            .Env("QV_SPAWN_KEPT", "replaced")
            .Env("QV_SPAWN_KEPT", "kept")
            .Unset("QV_SPAWN_GONE")
            .Dup(0, in[0])
            .Open(1, sOut, O_WRONLY | O_APPEND)
            .Dup(2, 1)
            .Start();
    ASSERT_GT(pid, 0);
    ::close(in[0]);
    ASSERT_EQ(::write(in[1], "piped\n", 6), 6);
    ::close(in[1]);
    EXPECT_EQ(Reap(pid), 0);
    EXPECT_EQ(ReadAll(sOut), "before\nfirst argument piped kept unset a b=c\nerr\n");
    // This process's environment is as it was.
    EXPECT_STREQ(std::getenv("QV_SPAWN_GONE"), "gone");
    EXPECT_EQ(std::getenv("QV_SPAWN_SET"), nullptr);
}

// A program that is not there, and a file the child cannot open: either is
// the start's own failure, -1 with the cause, not a child that ends badly.
TEST_F(SpawnTest, AProgramThatCannotStartIsReported) {
    errno = 0;
    EXPECT_EQ(qvtest::Spawn((m_xDir / "missing").string()).Start(), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    const pid_t pid =
        qvtest::Spawn("/bin/true").Open(1, (m_xDir / "no/such/folder").string(), O_WRONLY).Start();
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(errno, ENOENT);
    if (pid > 0) Reap(pid);
}

// The child starts with no signal blocked, whatever the thread that starts
// it blocks (a program's control thread blocks its stop signals).
TEST_F(SpawnTest, TheChildStartsWithNoSignalBlocked) {
    sigset_t xBlocked, xBefore;
    sigemptyset(&xBlocked);
    for (const int n : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) sigaddset(&xBlocked, n);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &xBlocked, &xBefore), 0);
    const std::string sOut = (m_xDir / "status.txt").string();
    const pid_t pid = qvtest::Spawn("/bin/grep")
                          .Args({"^SigBlk:", "/proc/self/status"})
                          .Open(1, sOut, O_WRONLY | O_CREAT | O_TRUNC)
                          .Start();
    ::pthread_sigmask(SIG_SETMASK, &xBefore, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Reap(pid), 0);
    EXPECT_EQ(ReadAll(sOut), "SigBlk:\t0000000000000000\n");
}

// A fork()ed child that allocated before its exec hung now and then on a
// lock another thread of the test held at the fork: every child starts
// while four threads allocate without pause.
TEST_F(SpawnTest, ChildrenStartWhileOtherThreadsAllocate) {
    std::atomic<bool> bStop{false};
    std::vector<std::thread> xThreads;
    for (int i = 0; i < 4; ++i) {
        xThreads.emplace_back([&bStop, i] {
            std::uint64_t n = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15u;
            while (!bStop) AllocateAt(n = n * 6364136223846793005u + 1442695040888963407u, 14);
        });
    }
    const std::string sOut = (m_xDir / "out.txt").string();
    int nHung = 0, nFailed = 0;
    for (int i = 0; i < 100 && nHung == 0; ++i) {
        const pid_t pid = qvtest::Spawn("/bin/true")
                              .Env("QV_SPAWN_RUN", std::to_string(i))
                              .Open(1, sOut, O_WRONLY | O_CREAT | O_APPEND)
                              .Dup(2, 1)
                              .Start();
        if (pid <= 0) {
            ++nFailed;
            continue;
        }
        const int nExit = Reap(pid);
        nHung += nExit == -1 ? 1 : 0;
        nFailed += nExit > 0 ? 1 : 0;
    }
    bStop = true;
    for (std::thread& t : xThreads) t.join();
    EXPECT_EQ(nHung, 0);
    EXPECT_EQ(nFailed, 0);
}

}  // namespace
