#include "eventmonitor/store/ev_write_retry.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eventmonitor/store/ev_files.h"
#include "tests/support/spawn.h"

namespace {

using vl::VLResult;
using vl::qv::event_monitor::StoreWriteRetry;
using vl::qv::event_monitor::WriteOutcome;

// The attempts' results in turn; the retry's waits and reports.
struct RetryRun {
    std::vector<VLResult> xResults;
    bool bStopAtWait = false;
    std::vector<std::uint32_t> xWaits;
    std::vector<std::pair<bool, std::uint32_t>> xReports;
    std::size_t nAttempts = 0;

    WriteOutcome Run() {
        vl::VLLogHandle xLog;
        Recorded x(xLog, *this);
        return x.Run(u"the file", [&] { return xResults[nAttempts++]; });
    }
    // The retry with its waits noted instead of waited.
    struct Recorded : StoreWriteRetry {
        Recorded(vl::VLLogHandle& xLog, RetryRun& r)
            : StoreWriteRetry(
                  xLog, u"T:", [&r](bool b, std::uint32_t n) { r.xReports.emplace_back(b, n); },
                  [] { return false; }),
              m_r(r) {}
        bool Wait(std::uint32_t n) override {
            m_r.xWaits.push_back(n);
            return !m_r.bStopAtWait;
        }
        RetryRun& m_r;
    };
};

TEST(StoreWriteRetry, APassingCauseIsWaitedOutEachWaitLongerAndALastingOneEndsAtOnce) {
    const VLResult kFull = vl::VLR_DISK_FULL;
    {
        // No space eight times, then written: the wait doubles up to its cap,
        // the thread says it is failing before each wait and not once written.
        RetryRun x;
        x.xResults = {kFull, kFull, kFull, kFull, vl::VLR_OS_FAILURE, kFull, vl::VLR_OUT_OF_MEMORY, kFull, 0};
        EXPECT_EQ(WriteOutcome::kWritten, x.Run());
        EXPECT_EQ((std::vector<std::uint32_t>{500, 1000, 2000, 4000, 8000, 16000, 32000, 60000}), x.xWaits);
        ASSERT_EQ(9u, x.xReports.size());
        EXPECT_TRUE(x.xReports[7].first);
        EXPECT_EQ(std::make_pair(false, 9u), x.xReports[8]);
    }
    {
        // No right to write, a read-only file system: no wait, no report.
        for (const VLResult r : {vl::VLR_ACCESS_DENIED, vl::VLR_READ_ONLY, vl::VLR_SYNC_FAILURE}) {
            RetryRun x;
            x.xResults = {r};
            EXPECT_EQ(WriteOutcome::kLasting, x.Run()) << r;
            EXPECT_TRUE(x.xWaits.empty());
            EXPECT_TRUE(x.xReports.empty());
        }
    }
    {
        // A stop during the wait ends the tries.
        RetryRun x;
        x.xResults = {kFull, 0};
        x.bStopAtWait = true;
        EXPECT_EQ(WriteOutcome::kStopped, x.Run());
        EXPECT_EQ(1u, x.nAttempts);
    }
    {
        // Written at once: nothing said.
        RetryRun x;
        x.xResults = {0};
        EXPECT_EQ(WriteOutcome::kWritten, x.Run());
        EXPECT_TRUE(x.xReports.empty());
    }
}

// The retry's own wait: out when its time is, and cut short by a stop only,
// which ends the tries.
TEST(StoreWriteRetry, TheWaitEndsOnAStopAndOnNothingElse) {
    vl::VLLogHandle xLog;
    std::atomic<int> nStopAsked{0};
    std::atomic<bool> bStop{false};
    // Atomic: the stopping thread below spins on it.
    std::atomic<std::uint32_t> nAttempts{0};
    StoreWriteRetry x(
        xLog, u"T:", [](bool, std::uint32_t) {},
        [&] {
            ++nStopAsked;
            return bStop.load();
        });
    const auto t0 = std::chrono::steady_clock::now();
    // Written at the second attempt: the first wait (500 ms) is waited out whole.
    EXPECT_EQ(WriteOutcome::kWritten,
              x.Run(u"the file", [&] { return ++nAttempts == 1 ? vl::VLR_DISK_FULL : VLResult{0}; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(vl::qv::event_monitor::kWriteRetryFirstMs));
    EXPECT_GT(nStopAsked.load(), 1) << "the stop is looked at during the wait";
    // A stop asked while it waits ends the tries without another attempt.
    nAttempts = 0;
    std::thread xStop([&] {
        while (nAttempts == 0) std::this_thread::yield();
        bStop = true;
    });
    EXPECT_EQ(WriteOutcome::kStopped, x.Run(u"the file", [&] {
        ++nAttempts;
        return vl::VLR_DISK_FULL;
    }));
    xStop.join();
    EXPECT_EQ(1u, nAttempts.load());
}

// A real full file system: a small tmpfs in a mount namespace of a child
// process. The store's write says "no space", a passing cause, and goes
// through once a file is removed. Root only (the mount). The child is this
// program again, started with posix_spawn (a fork()ed copy of the threaded
// test process must not allocate), told by its environment to be the child.
constexpr char kFullChild[] = "QV_STORE_FULL_CHILD";

int FillAndWriteInAMountNamespace() {
    char tmpl[] = "/tmp/qv_store_full_XXXXXX";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mkdtemp(tmpl) == nullptr || ::mount("tmpfs", tmpl, "tmpfs", 0, "size=64k,mode=0700") != 0)
        return 77;
    const std::string sDir = tmpl;
    {
        std::ofstream xFill(sDir + "/fill", std::ios::binary);
        const std::string sBlock(4096, 'x');
        while (xFill.write(sBlock.data(), static_cast<std::streamsize>(sBlock.size())) && xFill.flush()) {
        }
    }
    int nCode = 0;
    const vl::VLStringWCHAR sFile = vl::UTF8ToWString(sDir + "/entry.dat");
    const VLResult r = vl::qv::event_monitor::WriteStoreFile(sFile, std::string(8192, 'e'));
    if (r != vl::VLR_DISK_FULL) nCode = 1;
    if (!vl::qv::event_monitor::IsTransientWriteFailure(r)) nCode = 2;
    vl::VLLogHandle xLog;
    int nWaits = 0;
    // Room is made while the retry waits: it ends its wait on no stop.
    StoreWriteRetry x(
        xLog, u"T:",
        [&](bool b, std::uint32_t) {
            if (!b) return;
            ++nWaits;
            if (::unlink((sDir + "/fill").c_str()) != 0 && errno != ENOENT) nCode = 5;
        },
        [] { return false; });
    const WriteOutcome e = x.Run(
        u"the entry", [&] { return vl::qv::event_monitor::WriteStoreFile(sFile, std::string(8192, 'e')); });
    if (e != WriteOutcome::kWritten || nWaits != 1) nCode = 3;
    // The entry is there whole.
    std::string sBytes;
    if (vl::qv::event_monitor::ReadStoreFile(sFile, sBytes) != 0 || sBytes.size() != 8192) nCode = 4;
    ::umount(tmpl);
    ::rmdir(tmpl);
    return nCode;
}

TEST(StoreWriteRetry, AFullFileSystemFailsTheStoreWriteForAPassingCauseUntilThereIsRoom) {
    if (std::getenv(kFullChild) != nullptr) ::_exit(FillAndWriteInAMountNamespace());
    const std::string sSelf = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t pid = qvtest::Spawn(sSelf)
                          .Arg(
                              "--gtest_filter=StoreWriteRetry."
                              "AFullFileSystemFailsTheStoreWriteForAPassingCauseUntilThereIsRoom")
                          .Env(kFullChild, "1")
                          .Start();
    ASSERT_GT(pid, 0) << std::strerror(errno);
    int nStatus = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &nStatus, 0));
    ASSERT_TRUE(WIFEXITED(nStatus)) << nStatus;
    if (WEXITSTATUS(nStatus) == 77) GTEST_SKIP() << "no tmpfs mount here (root and a mount namespace needed)";
    EXPECT_EQ(0, WEXITSTATUS(nStatus));
}

}  // namespace
