/*
 * Checks the lock registry and its handle with real threads, comparing against the numeric result
 * codes. Holds belong to threads, so conflicts are staged by running lock calls on Worker threads
 * while the test thread observes. LogCapture swaps in its own log writers so that messages can be
 * counted. The registry, the captured lines and the wait step are shared by the whole process, so
 * the tests use different spec texts, give their locks back and rely on running one after another.
 */
#include "common/fs/vl_fs_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/vl_string.h"
#include "common/fs/vl_fs_log.h"

namespace vl::fs {
namespace {

using namespace std::chrono_literals;
using Reg = VLFSObjectSingleton;

const VLFSContext kWin = VLFSContext::WindowsSyntax();
const VLFSContext kUnix(2);

// Captures what the library logs.
struct LogCapture {
    // Static, like the rest of the capture state, because the log writers are installed as plain
    // functions and have no object to reach it through.
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<std::uint32_t, std::string>>& Lines() {
        static std::vector<std::pair<std::uint32_t, std::string>> v;
        return v;
    }
    // Called on whichever thread logs, at times while the registry's mutex is held, so it takes
    // only its own mutex and never calls the registry.
    static VLResult Write(std::uint32_t level, const VLStringWCHAR& s) {
        std::lock_guard<std::mutex> g(Lock());
        Lines().emplace_back(level, WStringToUTF8(s));
        return 0;
    }
    static VLResult WriteLines(const VLStringWCHAR&, const std::vector<VLStringWCHAR>& lines) {
        // Each line is stored on its own, so Count sees single lines of a dump. The mutex is taken
        // inside Write; holding it here as well would deadlock.
        for (const auto& s : lines) Write(4, s);
        return 0;
    }
    LogCapture() {
        // Emptied before the writers are installed, so counts start at zero for each test that
        // captures.
        Lines().clear();
        SetFSToolsLogWriters(&Write, &WriteLines);
    }
    ~LogCapture() { SetFSToolsLogWriters(nullptr, nullptr); }
    static std::size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> g(Lock());
        std::size_t n = 0;
        // Adds 1 for each line that contains the text, however often it occurs within that line.
        for (const auto& l : Lines()) n += l.second.find(part) != std::string::npos;
        return n;
    }
};

// A thread that runs steps on request, so a test can hold locks on another thread.
class Worker {
public:
    Worker() : m_thread([this] { Loop(); }) {}
    // The quit job goes through the same queue, so jobs posted earlier finish first. Locks the
    // worker still holds are released as its thread ends, before join returns.
    ~Worker() {
        Post([] { return 0; }, true);
        m_thread.join();
    }
    // Runs f on the worker and returns its result.
    VLResult Run(std::function<VLResult()> f) { return Post(std::move(f), false).get(); }
    // Starts f on the worker without waiting.
    std::future<VLResult> Start(std::function<VLResult()> f) { return Post(std::move(f), false); }

private:
    struct Job {
        std::function<VLResult()> f;
        std::promise<VLResult> p;
        bool bQuit;
    };
    std::future<VLResult> Post(std::function<VLResult()> f, bool bQuit) {
        std::lock_guard<std::mutex> g(m_lock);
        m_jobs.push_back(Job{std::move(f), {}, bQuit});
        // The future is taken while the mutex is held; once it is free, Loop may move the job out
        // of the queue and back() would no longer be this job.
        auto fut = m_jobs.back().p.get_future();
        m_cv.notify_one();
        return fut;
    }
    // Runs jobs in posting order, one at a time. While a started job is blocked on a lock, a Run
    // on the same worker waits behind it.
    void Loop() {
        for (;;) {
            Job j;
            {
                std::unique_lock<std::mutex> l(m_lock);
                // The condition covers a job posted before the thread got here, as well as
                // wake-ups without a job.
                m_cv.wait(l, [this] { return !m_jobs.empty(); });
                j = std::move(m_jobs.front());
                m_jobs.erase(m_jobs.begin());
            }
            // Runs with the queue's mutex free, so Post does not block while a job waits for an
            // advisory lock.
            j.p.set_value(j.f());
            if (j.bQuit) return;
        }
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Job> m_jobs;
    // Declared last so that the mutex, the condition variable and the queue exist before Loop
    // starts using them.
    std::thread m_thread;
};

TEST(FSAdvisoryLock, SharedHoldersBlockAnExclusiveWaiterUntilBothRelease) {
    const VLStringWCHAR spec = u"shared-spec";
    Worker a, b, c;
    ASSERT_EQ(a.Run([&] { return Reg::LockFSObjSpec(spec, kWin, 1); }), 0);
    ASSERT_EQ(b.Run([&] { return Reg::LockFSObjSpec(spec, kWin, 1); }), 0);
    EXPECT_EQ(c.Run([&] { return Reg::TryLockFSObjSpec(spec, kWin, 2); }), 226);
    // Started without waiting for the result, since this call has to stay blocked while the other
    // two workers release.
    auto waiting = c.Start([&] { return Reg::LockFSObjSpec(spec, kWin, 2); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(a.Run([&] { return Reg::UnlockFSObjSpec(spec, kWin); }), 0);
    // The first release wakes the waiter, but its retry still finds b's shared hold and it goes
    // back to sleep.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(b.Run([&] { return Reg::UnlockFSObjSpec(spec, kWin); }), 0);
    // Woken by the release, well before a polling step would matter.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    // Shows that the waiter really got exclusive: even a shared request is now refused.
    EXPECT_EQ(a.Run([&] { return Reg::TryLockFSObjSpec(spec, kWin, 1); }), 226);
    EXPECT_EQ(c.Run([&] { return Reg::UnlockFSObjSpec(spec, kWin); }), 0);
}

TEST(FSAdvisoryLock, ReentrantCountsDeadlockAndUnlockCodes) {
    LogCapture log;
    const VLStringWCHAR spec = u"reentrant-spec";
    Worker other;
    ASSERT_EQ(Reg::LockFSObjSpec(spec, kWin, 2), 0);
    ASSERT_EQ(Reg::LockFSObjSpec(spec, kWin, 2), 0);
    EXPECT_EQ(Reg::GetThreadLockCount(spec, kWin, Reg::CurrentThreadID()), 2u);
    // Asking for the other type while holding it would deadlock: refused at once.
    EXPECT_EQ(Reg::LockFSObjSpec(spec, kWin, 1), 300);
    // The waiting call logs a refusal that is not a plain conflict. The 1 after the spec is the
    // lock type asked for.
    EXPECT_EQ(
        LogCapture::Count("Called TryLockFSObjSpec(..., L\"reentrant-spec\", 1), xFSContext.GetType() = 1, "
                          "Result = 300."),
        1u);
    // 173 because the spec is held, but not by this thread; once nobody holds it the answer
    // becomes 28, as the last unlock below shows.
    EXPECT_EQ(other.Run([&] { return Reg::UnlockFSObjSpec(spec, kWin); }), 173);
    EXPECT_EQ(Reg::UnlockFSObjSpec(spec, kWin), 0);
    // One of the two counts has been given back, so the spec is still held exclusively.
    EXPECT_EQ(other.Run([&] { return Reg::TryLockFSObjSpec(spec, kWin, 2); }), 226);
    EXPECT_EQ(Reg::UnlockFSObjSpec(spec, kWin), 0);
    EXPECT_EQ(Reg::UnlockFSObjSpec(spec, kWin), 28);

    // The other direction, from shared to exclusive, is refused in the same way even though this
    // thread is the only holder.
    ASSERT_EQ(Reg::LockFSObjSpec(spec, kWin, 1), 0);
    EXPECT_EQ(Reg::LockFSObjSpec(spec, kWin, 2), 300);
    EXPECT_EQ(Reg::UnlockFSObjSpec(spec, kWin), 0);

    // In turn: an unknown lock type, an empty spec, and context types 0 and 5, which are not
    // valid.
    EXPECT_EQ(Reg::TryLockFSObjSpec(spec, kWin, 3), 14);
    EXPECT_EQ(Reg::TryLockFSObjSpec(u"", kWin, 1), 14);
    EXPECT_EQ(Reg::TryLockFSObjSpec(spec, VLFSContext(0), 1), 14);
    EXPECT_EQ(Reg::UnlockFSObjSpec(spec, VLFSContext(5)), 14);
}

TEST(FSAdvisoryLock, ContextTypesKeepSeparateLocks) {
    const VLStringWCHAR spec = u"/same/text";
    Worker other;
    ASSERT_EQ(Reg::LockFSObjSpec(spec, kWin, 2), 0);
    // The same text is free under types 2 and 3, because each type has its own map.
    EXPECT_EQ(other.Run([&] { return Reg::TryLockFSObjSpec(spec, kUnix, 2); }), 0);
    EXPECT_EQ(other.Run([&] { return Reg::TryLockFSObjSpec(spec, VLFSContext(3), 2); }), 0);
    // The native and the Windows syntax are both type 1: one lock.
    EXPECT_EQ(other.Run([&] { return Reg::TryLockFSObjSpec(spec, DefaultFSContext(), 2); }), 226);
    EXPECT_EQ(other.Run([&] { return Reg::UnlockFSObjSpec(spec, kUnix); }), 0);
    EXPECT_EQ(other.Run([&] { return Reg::UnlockFSObjSpec(spec, VLFSContext(3)); }), 0);
    EXPECT_EQ(Reg::UnlockFSObjSpec(spec, kWin), 0);
}

TEST(FSAdvisoryLock, BoundedWaitGivesUpWith226) {
    const VLStringWCHAR spec = u"bounded-spec";
    Worker other;
    ASSERT_EQ(other.Run([&] { return Reg::LockFSObjSpec(spec, kWin, 2); }), 0);
    auto t0 = std::chrono::steady_clock::now();
    // With the default 100 ms step the wait runs in two parts: a full step, then the remaining 50
    // ms or so, rounded up. The next check finds no time left and gives 226.
    EXPECT_EQ(Reg::LockFSObjSpec(spec, kWin, 1, 150), 226);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    // A limit of 0 makes one attempt and returns without sleeping.
    EXPECT_EQ(Reg::LockFSObjSpec(spec, kWin, 1, 0), 226);
    auto late = std::async(std::launch::async, [&] { return Reg::LockFSObjSpec(spec, kWin, 1, INT64_MAX); });
    EXPECT_EQ(late.wait_for(200ms), std::future_status::timeout);  // a huge limit waits, no overflow
    EXPECT_EQ(other.Run([&] { return Reg::UnlockFSObjSpec(spec, kWin); }), 0);
    EXPECT_EQ(late.get(), 0);  // its thread has ended: the lock went with it
    // The waiting form is used because the ended thread's release may still be finishing at this
    // moment.
    ASSERT_EQ(other.Run([&] { return Reg::LockFSObjSpec(spec, kWin, 2); }), 0);
    VLFSObjectAdvisoryLock lk;
    // The text is held exclusively by the other thread, but under type 1, so the zero-wait lock
    // below succeeds at once.
    ASSERT_EQ(lk.Assign(spec, kUnix), 0);  // other type: free
    VLResult r = -1;
    EXPECT_TRUE(lk.Lock(2, 0, &r));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(other.Run([&] { return Reg::UnlockFSObjSpec(spec, kWin); }), 0);
}

TEST(FSAdvisoryLock, LocksOfAnEndedThreadAreReleased) {
    LogCapture log;
    const VLStringWCHAR spec = u"ended-thread-spec";
    // Locks twice and ends without unlocking, leaving one entry with a count of 2 for the exit
    // release to find.
    std::thread t([&] {
        EXPECT_EQ(Reg::LockFSObjSpec(spec, kWin, 2), 0);
        EXPECT_EQ(Reg::LockFSObjSpec(spec, kWin, 2), 0);
    });
    t.join();
    // The limit of one second makes a lock that was not released show up as 226 instead of hanging
    // the test.
    EXPECT_EQ(Reg::LockFSObjSpec(spec, kWin, 2, 1000), 0);
    EXPECT_EQ(LogCapture::Count("Released the advisory locks of an ending thread"), 1u);
    EXPECT_EQ(LogCapture::Count("nLockCount = 2."), 1u);
    EXPECT_EQ(Reg::UnlockFSObjSpec(spec, kWin), 0);
}

TEST(FSAdvisoryLockHandle, AssignCaseFoldsWindowsSpecsAndCountsLocks) {
    LogCapture log;
    VLFSObjectAdvisoryLock a, b;
    ASSERT_EQ(a.Assign(u"C:\\Data\\File.TXT", kWin), 0);
    EXPECT_EQ(a.GetFSObjSpec(), u"\\\\?\\c:\\data\\file.txt");
    ASSERT_EQ(b.Assign(u"c:\\data\\file.txt", kWin), 0);
    EXPECT_EQ(b.GetFSObjSpec(), a.GetFSObjSpec());
    EXPECT_TRUE(a.Lock(1));
    EXPECT_TRUE(a.Lock(1));
    EXPECT_EQ(a.GetLockCount(), 2u);
    // Same registry entry: the same thread asking exclusive gets 300 at once.
    VLResult r = 0;
    // Even without a time limit this returns at once, because 300 is not a result the registry
    // waits on. The refused lock leaves b's count at 0.
    EXPECT_FALSE(b.Lock(2, kFSLockWaitInfinite, &r));
    EXPECT_EQ(r, 300);
    EXPECT_EQ(b.GetLockCount(), 0u);
    EXPECT_EQ(a.Init(), 0);
    EXPECT_EQ(a.GetLockCount(), 0u);
    EXPECT_TRUE(a.GetFSObjSpec().empty());
    EXPECT_FALSE(a.GetContext().IsValid());
    // Works only because a.Init gave back both shared counts; a single one left would give 300
    // again.
    EXPECT_TRUE(b.Lock(2));
    EXPECT_EQ(b.Init(), 0);

    // Native names are case-sensitive, as the file system is.
    ASSERT_EQ(a.Assign(u"/Var/Opt/X", DefaultFSContext()), 0);
    EXPECT_EQ(a.GetFSObjSpec(), u"/Var/Opt/X");
    ASSERT_EQ(a.Assign(u"/A/b", kUnix), 0);
    EXPECT_EQ(a.GetFSObjSpec(), u"/A/b");

    // In turn: an empty spec, context type 4, which is not valid, and a spec that does not
    // convert. After each failure the handle is left unassigned.
    EXPECT_EQ(a.Assign(u"", kWin), 14);
    EXPECT_EQ(a.Assign(u"x", VLFSContext(4)), 14);
    EXPECT_EQ(a.Assign(u"C:", kWin), 45);
    EXPECT_TRUE(a.GetFSObjSpec().empty());
}

TEST(FSAdvisoryLockHandle, DestructorReleasesSilentlyAndLogsAFailedRelease) {
    LogCapture log;
    {
        VLFSObjectAdvisoryLock a;
        ASSERT_EQ(a.Assign(u"/dtor/ok", DefaultFSContext()), 0);
        ASSERT_TRUE(a.Lock(2));
        ASSERT_TRUE(a.Lock(2));
    }
    EXPECT_EQ(Reg::TryLockFSObjSpec(u"/dtor/ok", DefaultFSContext(), 2), 0);
    EXPECT_EQ(Reg::UnlockFSObjSpec(u"/dtor/ok", DefaultFSContext()), 0);
    EXPECT_EQ(LogCapture::Count("~VLFSObjectAdvisoryLock"), 0u);

    // Destroyed on another thread after the locking thread ended: its exit
    // already freed the lock, so the handle's release finds nothing (28), logged.
    auto* p = new VLFSObjectAdvisoryLock();
    std::thread t([&] {
        ASSERT_EQ(p->Assign(u"/dtor/other-thread", DefaultFSContext()), 0);
        ASSERT_TRUE(p->Lock(1));
    });
    t.join();
    // The handle still counts one lock, but the entry is gone, so the result is 28 and not 173.
    // Init stops there, which is why the message reports m_nLockCount = 1.
    delete p;
    EXPECT_EQ(LogCapture::Count("VLFSObjectAdvisoryLock::~VLFSObjectAdvisoryLock() - Called Init(), "
                                "m_xFSContext.GetType() = 1, m_sFSObjSpec = \"/dtor/other-thread\", "
                                "m_nLockCount = 1, Result = 28."),
              1u);
}

TEST(FSAdvisoryLock, LongWaitsDumpOnceWarnPeriodicallyAndSwitchOff) {
    LogCapture log;
    // Has to come before the waits begin, as each waiting call copies the step at its start. At 1
    // ms the dump is due after about 50 ms and the first warning at 300 ms.
    Reg::SetWaitStep(1ms);
    const VLStringWCHAR spec = u"diag-spec";
    Worker holder, w1, w2;
    ASSERT_EQ(holder.Run([&] { return Reg::LockFSObjSpec(spec, kWin, 2); }), 0);
    auto f1 = w1.Start([&] { return Reg::LockFSObjSpec(spec, kWin, 1); });
    auto f2 = w2.Start([&] { return Reg::LockFSObjSpec(spec, kWin, 1); });
    // Long enough for both waiters to pass step 300, so each writes at least one warning, while
    // the dump appears only once because the mode is shared.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(Reg::IsDiagnosticModeOn());
    EXPECT_EQ(LogCapture::Count("Enabling diagnostic logging for FS Tools Advisory Locks."), 1u);
    EXPECT_EQ(LogCapture::Count("Dumping the content of the Windows FS Object Specification Sync Item Map:"),
              1u);
    // Only holders are in the map, so the two waiters add no lines.
    EXPECT_EQ(LogCapture::Count("Map entry \"diag-spec\" : sFSObjspec = \"diag-spec\", nThreadID = "), 1u);
    EXPECT_GE(
        LogCapture::Count("Blocked waiting to acquire FS Tools Advisory Lock, xFSContext.GetType() = 1, "
                          "sFSObjSpec = \"diag-spec\", eLockType = 1, nLockTryCount = "),
        2u);
    EXPECT_EQ(holder.Run([&] { return Reg::UnlockFSObjSpec(spec, kWin); }), 0);
    EXPECT_EQ(f1.get(), 0);
    EXPECT_EQ(f2.get(), 0);
    EXPECT_EQ(w1.Run([&] { return Reg::UnlockFSObjSpec(spec, kWin); }), 0);
    EXPECT_EQ(w2.Run([&] { return Reg::UnlockFSObjSpec(spec, kWin); }), 0);
    // 600 steps after the last extension the next granted lock switches it off.
    std::this_thread::sleep_for(700ms);
    // The mode is switched off only by a granted waiting lock, so TryLockFSObjSpec would not do
    // here.
    EXPECT_EQ(Reg::LockFSObjSpec(spec, kWin, 1), 0);
    EXPECT_EQ(Reg::UnlockFSObjSpec(spec, kWin), 0);
    EXPECT_FALSE(Reg::IsDiagnosticModeOn());
    EXPECT_EQ(LogCapture::Count("Disabling diagnostic logging for FS Tools Advisory Locks."), 1u);
    // Restores the default step, which is shared by the whole process, for tests that run later.
    Reg::SetWaitStep(100ms);
}

}  // namespace
}  // namespace vl::fs
