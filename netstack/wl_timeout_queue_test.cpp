#include "netstack/wl_timeout_queue.h"

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace wirelane2 {
namespace {

// A queue on a clock the test sets, recording what fires; the thread's tick is
// long, so only the test's own Pass() fires anything.
struct QueueFixture : ::testing::Test {
    std::atomic<int64_t> now{1000};
    std::vector<TimeoutEntry> fired;
    TimeoutQueue queue{[this] { return now.load(); }, [this](const TimeoutEntry& e) { fired.push_back(e); },
                       std::chrono::hours(1)};

    TimeoutQueue::Token Add(int64_t due, uint64_t id, int32_t kind = 0) {
        return queue.Register(TimeoutEntry{due, kind, nullptr, id});
    }
    std::vector<uint64_t> FiredIds() const {
        std::vector<uint64_t> ids;
        for (const auto& e : fired) ids.push_back(e.connection_id);
        return ids;
    }
};

TEST_F(QueueFixture, FiresDueEntriesInOrderSameDueTimeLastRegisteredFirst) {
    Add(1005, 1);
    Add(1003, 2);
    Add(1005, 3);
    Add(999, 4);  // already past: fires at the next pass
    queue.Pass();
    EXPECT_EQ(FiredIds(), (std::vector<uint64_t>{4}));
    now = 1005;
    queue.Pass();
    EXPECT_EQ(FiredIds(), (std::vector<uint64_t>{4, 2, 3, 1}));
    EXPECT_TRUE(queue.Pending().empty());
}

TEST_F(QueueFixture, UnregisterLeavesTheOthersAndIgnoresFiredTokens) {
    auto first = Add(1001, 1);
    auto second = Add(1002, 2);
    Add(1003, 3);
    queue.Unregister(first);
    now = 1002;
    queue.Pass();
    EXPECT_EQ(FiredIds(), (std::vector<uint64_t>{2}));
    queue.Unregister(second);  // fired already: nothing happens
    auto fourth = Add(1004, 4);
    EXPECT_NE(fourth, second);  // tokens are never reused
    now = 1010;                 // the clock set forward past both
    queue.Pass();
    EXPECT_EQ(FiredIds(), (std::vector<uint64_t>{2, 3, 4}));
}

// "At once" against the tick: an hour, of which destruction waits none.
TEST(TimeoutQueue, DestructionDropsEntriesUnfiredAndReturnsAtOnce) {
    std::atomic<int> fired{0};
    const auto tick = std::chrono::minutes(60);
    auto start = std::chrono::steady_clock::now();
    {
        TimeoutQueue queue([] { return int64_t{5000}; }, [&](const TimeoutEntry&) { ++fired; }, tick);
        queue.Register(TimeoutEntry{1, 0, nullptr, 1});  // due, but the first tick is an hour away
    }
    EXPECT_EQ(fired.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tick / 2);
}

TEST(TimeoutQueue, ThreadFiresOnItsTick) {
    std::atomic<int> fired{0};
    TimeoutQueue queue([] { return int64_t{5000}; }, [&](const TimeoutEntry&) { ++fired; },
                       std::chrono::milliseconds(10));
    queue.Register(TimeoutEntry{4999, 2, nullptr, 7});
    EXPECT_TRUE(qvtest::WaitUntil([&] { return fired.load() != 0; }));
    EXPECT_EQ(fired.load(), 1);
}

TEST(TimeoutGuard, RegistersAtLeastFiveSecondsAndRemovesOnExit) {
    TimeoutQueue* queue = TimeoutQueue::Create();
    ASSERT_NE(queue, nullptr);
    struct Case {
        int32_t seconds;
        int64_t expected;  // seconds ahead; -1: nothing registered
    };
    for (const Case& c : {Case{0, -1}, Case{-3, -1}, Case{1, 5}, Case{4, 5}, Case{5, 5}, Case{30, 30}}) {
        int64_t before = queue->Now();
        {
            TimeoutGuard guard(c.seconds, TimeoutKind::kClient, nullptr);
            auto pending = queue->Pending();
            if (c.expected < 0) {
                EXPECT_TRUE(pending.empty()) << c.seconds;
            } else {
                ASSERT_EQ(pending.size(), 1u) << c.seconds;
                EXPECT_GE(pending[0].due, before + c.expected);
                EXPECT_LE(pending[0].due, queue->Now() + c.expected);
                EXPECT_EQ(pending[0].kind, 1);
            }
        }
        EXPECT_TRUE(queue->Pending().empty());
    }
    TimeoutQueue::Destroy();
    TimeoutGuard none(10, TimeoutKind::kServer, nullptr);  // no queue: the call runs without one
}

}  // namespace
}  // namespace wirelane2
