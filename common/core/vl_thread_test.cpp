/*
 * Runs the thread handle and the thread pool on real operating-system threads and checks states,
 * exit codes, callbacks and log lines. The fixture swaps in a log hook that collects messages
 * under a lock, so a test can see what a thrown exception leaves behind. Thread functions report
 * back through the void* data, so the object behind it has to outlive the thread that writes to
 * it. Tests follow progress through WaitForFinish or by polling a flag, a count or the collected
 * lines.
 */
#include "common/core/vl_thread.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vl {
namespace {

// Guards g_logLines: a thread under test can append while the test thread reads.
std::mutex g_logLock;
std::vector<std::pair<std::uint32_t, VLStringWCHAR>> g_logLines;

// The hook is a plain function pointer and cannot carry a fixture object, so the lines go to
// globals.
void CaptureLog(std::uint32_t level, const VLStringWCHAR& text) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_logLines.emplace_back(level, text);
}

class ThreadTest : public ::testing::Test {
protected:
    // The hook is process-wide, so the previous one is kept for TearDown to put back.
    void SetUp() override {
        previous_ = GetThreadLogHook();
        SetThreadLogHook(&CaptureLog);
        std::lock_guard<std::mutex> guard(g_logLock);
        g_logLines.clear();
    }
    void TearDown() override { SetThreadLogHook(previous_); }
    // Returns a copy, so the caller can walk through it without the lock while threads go on
    // logging.
    static std::vector<std::pair<std::uint32_t, VLStringWCHAR>> Lines() {
        std::lock_guard<std::mutex> guard(g_logLock);
        return g_logLines;
    }
    VLThreadLogHook previous_ = nullptr;
};

VLResult ReturnZero(VLThread*, void*) {
    return 0;
}

VLResult Throwing(VLThread*, void*) {
    throw std::runtime_error("boom");
}

// Used as a finish callback; data must point to a std::atomic<int>.
VLResult CountCallback(VLThread*, void* data) {
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    return 0;
}

// Raises the flag first, so a test that sees it knows the function is already running. The 42 must
// come back as the exit code, distinct from the initial 0.
VLResult WaitForStop(VLThread* self, void* data) {
    static_cast<std::atomic<bool>*>(data)->store(true);
    while (!self->IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 42;
}

TEST_F(ThreadTest, StartNeedsAFunctionAndRunsOnce) {
    VLThread thread;
    // Without a function Start refuses and the state stays ready, so the same handle can still be
    // configured below.
    EXPECT_FALSE(thread.Start());
    EXPECT_TRUE(thread.IsReady());

    std::atomic<int> finished{0};
    ASSERT_TRUE(thread.SetThreadFunction(&ReturnZero));
    ASSERT_TRUE(thread.SetFinishCallback(&CountCallback));
    ASSERT_TRUE(thread.SetFinishCallbackData(&finished));
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Start());
    ASSERT_TRUE(thread.WaitForFinish(5000));
    EXPECT_TRUE(thread.IsFinished());
    EXPECT_EQ(thread.GetExitCode(), 0);
    // Read without polling, so this holds only if the finish callback runs before WaitForFinish is
    // released.
    EXPECT_EQ(finished.load(), 1);
    // Setters refuse anything but a ready thread.
    EXPECT_FALSE(thread.SetThreadFunction(&Throwing));

    // Reset takes the finished handle back to ready, which lets the setters work again for a
    // second run.
    ASSERT_TRUE(thread.Reset());
    EXPECT_TRUE(thread.IsReady());
    EXPECT_FALSE(thread.CanStart());  // Reset cleared the function
    ASSERT_TRUE(thread.SetThreadFunction(&ReturnZero));
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.WaitForFinish(5000));
}

// Two libraries' end-of-thread hooks: each runs on the finishing thread,
// once, whichever was added last (one added again runs once still).
std::atomic<int> g_nFirstHookRuns{0}, g_nSecondHookRuns{0};
void FirstEndOfThreadHook() {
    ++g_nFirstHookRuns;
}
void SecondEndOfThreadHook() {
    ++g_nSecondHookRuns;
}

TEST_F(ThreadTest, EveryLibrarysEndOfThreadHookRuns) {
    ASSERT_TRUE(VLThread::AddEndOfThreadHook(&FirstEndOfThreadHook));
    ASSERT_TRUE(VLThread::AddEndOfThreadHook(&SecondEndOfThreadHook));
    ASSERT_TRUE(VLThread::AddEndOfThreadHook(&FirstEndOfThreadHook));
    EXPECT_FALSE(VLThread::AddEndOfThreadHook(nullptr));
    // The class has no call to remove a hook, so both stay registered for later threads too.
    // Counts are therefore compared with a starting value: from 0 the first hook must reach 1, not
    // 2, although it was added twice.
    const int nFirst = g_nFirstHookRuns.load(), nSecond = g_nSecondHookRuns.load();
    VLThread thread;
    ASSERT_TRUE(thread.SetThreadFunction(&ReturnZero));
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.WaitForFinish(5000));
    EXPECT_EQ(nFirst + 1, g_nFirstHookRuns.load());
    EXPECT_EQ(nSecond + 1, g_nSecondHookRuns.load());
}

// The stack size the running thread actually got.
VLResult ReportStackSize(VLThread*, void* data) {
    pthread_attr_t attr;
    std::size_t size = 0;
    // Asks for the attributes of the running thread, not the requested ones. The attribute object
    // is destroyed only if the call filled it; on failure the reported size stays 0.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<std::size_t*>(data) = size;
    return 0;
}

TEST_F(ThreadTest, StackSizeIsAppliedOnlyWhenSet) {
    // Plain variables are enough here: each is written by one thread and read only after
    // WaitForFinish has returned.
    std::size_t defaultSize = 0, smallSize = 0;
    VLThread plain(&ReportStackSize, &defaultSize);
    ASSERT_TRUE(plain.Start());
    ASSERT_TRUE(plain.WaitForFinish(5000));

    VLThread small(&ReportStackSize, &smallSize);
    EXPECT_FALSE(small.SetStackSize(1));  // below the system minimum
    ASSERT_TRUE(small.SetStackSize(256 * 1024));
    ASSERT_TRUE(small.Start());
    EXPECT_FALSE(small.SetStackSize(512 * 1024));  // only while ready
    ASSERT_TRUE(small.WaitForFinish(5000));
    EXPECT_EQ(smallSize, 256u * 1024);
    // Relies on the system default stack being larger than 256 KiB.
    EXPECT_GT(defaultSize, smallSize);
}

// An exception that left the operating-system thread would terminate the process. It has to become
// exit code -3 instead, with the finish callback still run.
TEST_F(ThreadTest, ThrowingFunctionEndsWithMinus3AndOneLogLine) {
    std::atomic<int> finished{0};
    VLThread thread(&Throwing, nullptr);
    thread.SetFinishCallback(&CountCallback);
    thread.SetFinishCallbackData(&finished);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.WaitForFinish(5000));
    // The log line is written right after the state turns finished.
    for (int i = 0; i < 200 && Lines().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(thread.GetExitCode(), -3);
    EXPECT_EQ(finished.load(), 1);
    const auto lines = Lines();
    // An assertion that ends the test, since lines[0] must not be read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 2u);
    EXPECT_EQ(lines[0].second, u"VLThread::ThreadProc() - Unhandled exception occurred in thread function.");
}

TEST_F(ThreadTest, CopiesShareOneState) {
    std::atomic<bool> started{false};
    // Lives on the heap so that this handle can be destroyed while its thread still runs.
    auto* creator = new VLThread(&WaitForStop, &started);
    VLThread copy;
    // Assigns over a handle that already has a state of its own; from here both handles refer to
    // the creator's.
    copy = *creator;
    ASSERT_TRUE(creator->Start());
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(copy.IsRunning());
    EXPECT_TRUE(copy.Pause());
    EXPECT_TRUE(creator->IsPaused());
    EXPECT_TRUE(creator->Resume());
    // Dropping the creator's handle does not end the thread.
    delete creator;
    EXPECT_TRUE(copy.IsRunning());
    EXPECT_TRUE(copy.RequestStop());
    ASSERT_TRUE(copy.WaitForFinish(5000));
    EXPECT_EQ(copy.GetExitCode(), 42);
}

// A long sleep on behalf of a thread ends with its stop or interrupt request,
// not with the time; without one it runs out.
TEST_F(ThreadTest, SleepUnlessStoppedEndsOnStopOrInterrupt) {
    for (bool bInterrupt : {false, true}) {
        // Never started: the sleep depends only on the shared state, so any thread can sleep on
        // its behalf.
        VLThread thread;
        // Starts at -1 so that neither outcome, 0 for stopped or 1 for time up, can be mistaken
        // for a sleep that never returned.
        std::atomic<int> slept{-1};
        std::thread sleeper([&] { slept = thread.SleepUnlessStopped(600000) ? 1 : 0; });
        // Gives the sleeper time to begin waiting. If it is late, it finds the request already
        // made and the result is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(bInterrupt ? thread.RequestInterrupt() : thread.RequestStop());
        sleeper.join();
        EXPECT_EQ(slept.load(), 0) << bInterrupt;
        // Already requested: at once.
        EXPECT_FALSE(thread.SleepUnlessStopped(600000));
    }
    VLThread idle;
    EXPECT_TRUE(idle.SleepUnlessStopped(1));
}

// Shared by all workers of a pool as their data, hence atomics throughout.
struct PoolJobs {
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<bool> throwFirst{false};
};

VLResult PoolJob(VLThread*, void* data) {
    auto* jobs = static_cast<PoolJobs*>(data);
    const int now = jobs->running.fetch_add(1) + 1;
    int seen = jobs->maxRunning.load();
    // Raises the maximum unless another worker has stored a higher one. A failed exchange reloads
    // seen: with now 2 and seen 1, finding 3 stored meanwhile ends the loop and keeps 3.
    while (now > seen && !jobs->maxRunning.compare_exchange_weak(seen, now)) {
    }
    // Keeps jobs overlapping long enough for maxRunning to show how many run at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    jobs->running.fetch_sub(1);
    jobs->runs.fetch_add(1);
    // The exchange lets a single job throw, however many run. The job has already been counted in
    // runs by then.
    if (jobs->throwFirst.exchange(false)) throw std::runtime_error("job failed");
    return 0;
}

using qvtest::WaitUntil;

TEST_F(ThreadTest, PoolOfThreeWokenFiveTimesRunsFiveJobsAtMostThreeAtOnce) {
    // Declared before the pool and so destroyed after it, because workers hold its address.
    PoolJobs jobs;
    VLThreadPool pool;
    ASSERT_TRUE(pool.SetName(u"EventWorker"));
    ASSERT_TRUE(pool.SetThreadFunction(&PoolJob));
    ASSERT_TRUE(pool.SetThreadData(&jobs));
    ASSERT_TRUE(pool.SetMaxThreadCount(3, false));
    ASSERT_TRUE(pool.StartAllThreads());
    EXPECT_EQ(pool.GetThreadCount(), 3);
    // Five wake-ups for three workers: two of them have to stay pending until a worker is free
    // again.
    ASSERT_TRUE(pool.WakeupAThread(5));
    EXPECT_TRUE(WaitUntil([&] { return jobs.runs.load() == 5; }));
    EXPECT_LE(jobs.maxRunning.load(), 3);
    // Twice the length of a job, so a surplus sixth run would show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(jobs.runs.load(), 5);
    EXPECT_EQ(pool.GetPendingJobCount(), 0u);

    // Refused without effect.
    EXPECT_FALSE(pool.WakeupAThread(0));
    EXPECT_FALSE(pool.WakeupAThread(0xFFFFFFFFu));
    EXPECT_FALSE(pool.SetMaxThreadCount(0xFFFFFFFFu, true));
    EXPECT_EQ(pool.GetThreadCount(), 3);
    // Configuration is frozen while workers exist.
    EXPECT_FALSE(pool.SetName(u"Other"));

    // Shrinking with waiting returns when one worker is left.
    ASSERT_TRUE(pool.SetMaxThreadCount(1, false));
    EXPECT_EQ(pool.GetThreadCount(), 1);
    ASSERT_TRUE(pool.WakeupAThread(1));
    EXPECT_TRUE(WaitUntil([&] { return jobs.runs.load() == 6; }));
}

TEST_F(ThreadTest, WorkerNames) {
    VLThreadPool named;
    named.SetName(u"EventWorker");
    // The index is used as given, and a name can be asked for before any worker exists.
    EXPECT_EQ(named.GetThreadName(2), u"EventWorker #2");
    VLThreadPool unnamed;
    EXPECT_EQ(unnamed.GetThreadName(2), u"Thread #2");
}

TEST_F(ThreadTest, FailingJobIsLoggedAndTheWorkerStays) {
    PoolJobs jobs;
    jobs.throwFirst = true;
    VLThreadPool pool;
    pool.SetThreadFunction(&PoolJob);
    pool.SetThreadData(&jobs);
    pool.SetWaitTimeout(50);
    ASSERT_TRUE(pool.SetMaxThreadCount(1, false));
    ASSERT_TRUE(pool.StartAllThreads());
    ASSERT_TRUE(pool.WakeupAThread(1));
    ASSERT_TRUE(WaitUntil([&] { return jobs.runs.load() == 1; }));
    // Waited for separately, because the job raises runs before it throws and the log line comes
    // later.
    ASSERT_TRUE(WaitUntil([&] { return !Lines().empty(); }));
    EXPECT_EQ(Lines()[0].first, 2u);
    // Only the beginning is compared, since the address after 0x differs from run to run.
    EXPECT_NE(Lines()[0].second.find(u"VLThreadPool::ThreadFunction() - Unhandled exception occurred in "
                                     u"m_pfnThreadFunction(..., 0x"),
              VLStringWCHAR::npos);
    // The same worker takes the next job.
    ASSERT_TRUE(pool.WakeupAThread(1));
    EXPECT_TRUE(WaitUntil([&] { return jobs.runs.load() == 2; }));
    EXPECT_EQ(pool.GetThreadCount(), 1);
    EXPECT_EQ(pool.GetBusyThreadCount(), 0);
}

TEST_F(ThreadTest, StopRequestEndsIdleWorkers) {
    PoolJobs jobs;
    VLThreadPool pool;
    pool.SetThreadFunction(&PoolJob);
    pool.SetThreadData(&jobs);
    // An idle worker looks at its stop conditions at the latest after this wait, so a short one
    // keeps the test quick.
    pool.SetWaitTimeout(20);
    ASSERT_TRUE(pool.SetMaxThreadCount(2, false));
    ASSERT_TRUE(pool.StartAllThreads());
    // Both workers must be idle first, so that the request meets waiting workers and not ones
    // still starting.
    ASSERT_TRUE(WaitUntil([&] { return pool.GetIdleThreadCount() == 2; }));
    ASSERT_TRUE(pool.RequestStopAll());
    EXPECT_TRUE(WaitUntil([&] { return pool.GetThreadCount() == 0; }));
}

}  // namespace
}  // namespace vl
