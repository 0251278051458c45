// Starting and stopping the scheduler's threads, without a database: the
// engine stops and resumes a scheduler it may never have loaded (Setup Mode
// from the start) and does so from its mainline and from web threads.
#include "engine/policy/qv_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace vl::qv::engine {
namespace {

// The system clock, counting the threads inside a timed wait: the scheduling
// thread waits there for its queue's next run or load (an hour here).
class WaitCountingClock : public QVSchedulerClock {
public:
    bool Wait(CSemaphoreHandle& xSemaphore, std::uint32_t nMilliseconds) override {
        ++m_nWaiting;
        const bool b = QVSchedulerClock::Wait(xSemaphore, nMilliseconds);
        --m_nWaiting;
        return b;
    }
    // Polls until the count is n; false after five seconds.
    bool WaitForWaiting(int n) {
        for (int i = 0; i < 5000; ++i) {
            if (m_nWaiting == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::atomic<int> m_nWaiting{0};
};

// A Stop that misses a thread waits for it without end: the test fails
// rather than hangs.
template <typename F>
void WithinOneMinute(F&& f) {
    auto xDone = std::async(std::launch::async, std::forward<F>(f));
    if (xDone.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        std::fprintf(stderr, "The scheduler's threads did not stop.\n");
        std::abort();
    }
    xDone.get();
}

TEST(SchedulerThreads, StopAndResumeRightAfterEachOtherFromTwoThreads) {
    WaitCountingClock xClock;
    WithinOneMinute([&] {
        QVScheduler xScheduler(&xClock);
        EXPECT_EQ(xScheduler.Stop(), 0);
        EXPECT_FALSE(xScheduler.IsStarted());
        // A Stop right after the start finds threads not yet running.
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(xScheduler.ResumeSchedules(), 0);
            EXPECT_EQ(xScheduler.Stop(), 0);
        }
        auto Switch = [&](bool bFirst) {
            for (int i = 0; i < 100; ++i) {
                if ((i % 2 == 0) == bFirst)
                    xScheduler.ResumeSchedules();
                else
                    xScheduler.Stop();
            }
        };
        std::thread a(Switch, true);
        std::thread b(Switch, false);
        a.join();
        b.join();

        // Whatever the interleaving, the state is whole: resumed, the
        // scheduling thread waits; stopped, no thread is left.
        EXPECT_EQ(xScheduler.ResumeSchedules(), 0);
        EXPECT_TRUE(xScheduler.IsStarted());
        EXPECT_TRUE(xClock.WaitForWaiting(1));
        EXPECT_EQ(xScheduler.Stop(), 0);
        EXPECT_FALSE(xScheduler.IsStarted());
        EXPECT_EQ(xClock.m_nWaiting, 0);
        EXPECT_EQ(xScheduler.ResumeSchedules(), 0);
        EXPECT_TRUE(xClock.WaitForWaiting(1));
        // The destructor stops the threads the last call left running.
    });
}

}  // namespace
}  // namespace vl::qv::engine
