/*
 * Checks the contracts of the locks, signals, semaphores, mutexes and counted objects declared in
 * vl_sync.h, among them what each call reports on failure. The locks are re-entrant, so a try on
 * the holding thread succeeds; exclusion can be seen only from a second thread, which
 * OnOtherThread supplies. Tests that need a blocked waiter poll GetWaiterCount first, because a
 * CSignal drops a Set that finds nobody registered. Several waits have no limit, so a lost wake-up
 * shows as a hanging test and not as a failed check.
 */
#include "common/core/vl_sync.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/core/vl_result.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// Runs fn on another thread and returns its result.
template <class Fn>
auto OnOtherThread(Fn fn) {
    // Starts from a default value because the thread assigns it later. The join orders that write
    // before the read, so result needs no lock.
    decltype(fn()) result{};
    std::thread t([&] { result = fn(); });
    t.join();
    return result;
}

// A guarded operation as the library writes it: 173 when the lock cannot be taken.
struct Guarded : CMTACritSecImpl {
    int value = 0;
    VLResult TrySet(int v) {
        // TryLock and not Lock: with the lock held elsewhere this returns at once instead of
        // blocking the caller.
        if (!TryLock()) return VLR_SYNC_FAILURE;
        value = v;
        Unlock();
        return VLR_SUCCESS;
    }
};

// The section works only between Init and Delete. Outside that span each operation fails and the
// spin count reads 0.
TEST(CCritSec, LifecycleAndSpinCount) {
    CCritSec cs;
    EXPECT_FALSE(cs.Enter());
    EXPECT_FALSE(cs.Leave());
    EXPECT_FALSE(cs.TryEnter());
    EXPECT_FALSE(cs.Delete());
    EXPECT_EQ(cs.GetSpinCount(), 0u);
    EXPECT_TRUE(cs.Init());
    EXPECT_TRUE(cs.Init());  // already initialised: still true
    EXPECT_EQ(cs.GetSpinCount(), 4000u);
    EXPECT_TRUE(cs.Delete());
    EXPECT_EQ(cs.GetSpinCount(), 0u);
    EXPECT_FALSE(cs.Enter());
}

// Three entries need three leaves. After two of them the depth is still 1, so the other thread's
// 20 ms try must fail; the third frees the section.
TEST(CCritSec, ReentrantForOwnerExclusiveForOthers) {
    CCritSec cs;
    ASSERT_TRUE(cs.Init());
    ASSERT_TRUE(cs.Enter());
    ASSERT_TRUE(cs.Enter());     // re-entry by the owner
    EXPECT_TRUE(cs.TryEnter());  // and a try by the owner
    EXPECT_FALSE(OnOtherThread([&] { return cs.TryEnter(); }));
    EXPECT_FALSE(OnOtherThread([&] { return cs.Leave(); }));  // not the owner
    EXPECT_TRUE(cs.Leave());
    EXPECT_TRUE(cs.Leave());
    EXPECT_FALSE(OnOtherThread([&] { return cs.TryEnterFor(20); }));  // still held once
    EXPECT_TRUE(cs.Leave());
    EXPECT_FALSE(cs.Leave());  // nothing held any more
    // Enter and leave happen inside one lambda because ownership belongs to the thread: the
    // section could not be left from the test's own thread.
    EXPECT_TRUE(OnOtherThread([&] { return cs.TryEnter() && cs.Leave(); }));
}

TEST(CMTACritSecImpl, LockHeldElsewhereGives173AndLeavesDataAlone) {
    Guarded g;
    ASSERT_TRUE(g.IsLockInitialized());
    ASSERT_TRUE(g.Lock());
    EXPECT_EQ(g.TrySet(1), VLR_SUCCESS);  // owner re-enters
    EXPECT_EQ(OnOtherThread([&] { return g.TrySet(2); }), VLR_SYNC_FAILURE);
    EXPECT_EQ(g.value, 1);
    EXPECT_TRUE(g.Unlock());
    EXPECT_EQ(OnOtherThread([&] { return g.TrySet(3); }), VLR_SUCCESS);
    EXPECT_EQ(g.value, 3);
}

TEST(CMTACritSecImpl, CopyGetsItsOwnUnheldLock) {
    Guarded a;
    a.value = 7;
    ASSERT_TRUE(a.Lock());
    // Copied while a is held, which shows that the data comes across but the hold does not.
    Guarded b(a);
    EXPECT_EQ(b.value, 7);
    EXPECT_FALSE(b.IsLockedByCurrentThread());
    EXPECT_EQ(OnOtherThread([&] { return b.TrySet(8); }), VLR_SUCCESS);
    EXPECT_TRUE(a.Unlock());
}

TEST(CMTALock, ScopedTakeAndRelease) {
    Guarded g;
    {
        CMTALock lock(g);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_FALSE(OnOtherThread([&] { return g.TryLock(); }));
        EXPECT_TRUE(lock.Unlock());
        EXPECT_FALSE(lock.IsLocked());
        // Taken again so that the destructor has something to release; the try from another thread
        // after the block checks that it did.
        EXPECT_TRUE(lock.Lock());  // re-take
    }
    EXPECT_TRUE(OnOtherThread([&] { return g.TryLock() && g.Unlock(); }));

    const Guarded& constRef = g;
    {
        CMTALock lock(constRef);  // the source of a copy is const
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_FALSE(OnOtherThread([&] { return g.TryLock(); }));
    }

    // Without a target the lock is never held, so Lock fails while Unlock reports true: nothing is
    // left to release.
    CMTALock none(nullptr);
    EXPECT_FALSE(none.IsLocked());
    EXPECT_FALSE(none.Lock());
    EXPECT_TRUE(none.Unlock());
}

TEST(CSignal, SetWithoutWaiterIsDropped) {
    CSignal s;
    EXPECT_FALSE(s.Set());
    EXPECT_FALSE(s.Wait(0));
    ASSERT_TRUE(s.Create());
    EXPECT_TRUE(s.Set());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Wait(100));
    // The bound lies 10 ms under the time-out, so a slightly early wake-up does not fail the test,
    // while a remembered Set, which would end the wait at once, does.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(s.GetLastError(), 0u);
    EXPECT_EQ(s.GetWaiterCount(), 0u);
}

// A stop flag set and signalled just before the wait (the Set finds no
// waiter) still ends a predicate wait at once; a flag set while waiting ends
// it with the Set that follows.
TEST(CSignal, WaitUnlessSeesAFlagSetBeforeTheWait) {
    CSignal s;
    ASSERT_TRUE(s.Create());
    std::atomic<bool> stop{true};
    EXPECT_TRUE(s.Set());
    EXPECT_TRUE(s.WaitUnless(VL_INFINITE, [&] { return stop.load(); }));
    // Cleared again so that the second wait really blocks; the thread then has to be registered as
    // a waiter before Set is called.
    stop = false;
    std::thread waiter([&] { EXPECT_TRUE(s.WaitUnless(VL_INFINITE, [&] { return stop.load(); })); });
    while (s.GetWaiterCount() == 0) std::this_thread::sleep_for(1ms);
    stop = true;
    EXPECT_TRUE(s.Set());
    waiter.join();
    EXPECT_EQ(s.GetWaiterCount(), 0u);
}

TEST(CSignal, SetsDuringOneWaitWakeOnce) {
    CSignal s;
    ASSERT_TRUE(s.Create());
    std::atomic<int> wakes{0};
    std::thread waiter([&] {
        if (s.Wait(VL_INFINITE)) ++wakes;
    });
    while (s.GetWaiterCount() == 0) std::this_thread::sleep_for(1ms);
    // Either both calls arrive before the waiter wakes and merge into one signal, or the second
    // finds no waiter and is dropped. Both orders give one wake-up.
    EXPECT_TRUE(s.Set());
    EXPECT_TRUE(s.Set());
    waiter.join();
    EXPECT_EQ(wakes.load(), 1);
    // The second Set found no waiter (or the same one): it must not carry over.
    EXPECT_FALSE(s.Wait(150));
}

TEST(CSignal, OneSetWakesOneOfTwoWaiters) {
    CSignal s;
    ASSERT_TRUE(s.Create());
    std::atomic<int> wakes{0};
    auto wait = [&] {
        // The thread that is not woken ends by time-out and adds nothing. Both threads must be
        // waiting together for the poll below to see 2, so the 300 ms has to exceed their start-up
        // time.
        if (s.Wait(300)) ++wakes;
    };
    std::thread a(wait), b(wait);
    while (s.GetWaiterCount() < 2) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(s.Set());
    a.join();
    b.join();
    EXPECT_EQ(wakes.load(), 1);
}

TEST(CSignal, CloseReleasesWaiters) {
    CSignal s;
    ASSERT_TRUE(s.Create());
    // Starts as true, so that false at the end can only come from the Wait that Close ended.
    std::atomic<bool> result{true};
    std::thread waiter([&] { result = s.Wait(VL_INFINITE); });
    while (s.GetWaiterCount() == 0) std::this_thread::sleep_for(1ms);
    s.Close();
    waiter.join();
    EXPECT_FALSE(result.load());
    EXPECT_FALSE(s.Set());
}

TEST(CSemaphoreHandle, CountsAndMaximum) {
    CSemaphoreHandle none;
    EXPECT_FALSE(none.Release());
    EXPECT_EQ(none.GetLastError(), 0u);
    EXPECT_EQ(none.Wait(0), VL_WAIT_FAILED);

    CSemaphoreHandle bad;
    EXPECT_FALSE(bad.Create(2, 1));
    EXPECT_FALSE(bad.IsCreated());

    // The count goes from 0 to 1 with the first Release, stays at 1 when the second is refused,
    // and returns to 0 with the Wait that takes it.
    CSemaphoreHandle sem(0, 1);
    ASSERT_TRUE(sem.IsCreated());
    EXPECT_EQ(sem.Wait(0), VL_WAIT_TIMEOUT);
    EXPECT_TRUE(sem.Release());
    EXPECT_FALSE(sem.Release());  // already at its maximum of 1
    EXPECT_EQ(sem.GetLastError(), win32::ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(sem.Wait(0), VL_WAIT_OBJECT_0);
    EXPECT_EQ(sem.Wait(20), VL_WAIT_TIMEOUT);
    EXPECT_TRUE(sem.Release());
    // The earlier ERROR_TOO_MANY_POSTS must not outlive the successful calls that came after it.
    EXPECT_EQ(sem.GetLastError(), 0u);
}

TEST(CSemaphoreHandle, ReleaseWakesWaiterOnOtherThread) {
    CSemaphoreHandle sem(0, 1);
    std::thread waiter([&] { EXPECT_EQ(sem.Wait(5000), VL_WAIT_OBJECT_0); });
    // Gives the waiter time to block, but the result does not depend on it: unlike a CSignal, the
    // semaphore keeps a count released before the wait.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sem.Release());
    waiter.join();
}

TEST(CMutexHandle, WaitResultsOwnershipAndReentry) {
    CMutexHandle m;
    EXPECT_EQ(m.Wait(0), VL_WAIT_FAILED);
    ASSERT_TRUE(m.Create());
    EXPECT_EQ(m.Wait(VL_INFINITE), VL_WAIT_OBJECT_0);
    EXPECT_EQ(m.Wait(0), VL_WAIT_OBJECT_0);  // re-entrant
    EXPECT_EQ(OnOtherThread([&] { return m.Wait(0); }), VL_WAIT_TIMEOUT);
    EXPECT_EQ(OnOtherThread([&] { return m.Wait(30); }), VL_WAIT_TIMEOUT);
    EXPECT_FALSE(OnOtherThread([&] { return m.Release(); }));
    // Two waits succeeded on this thread, so two releases match them; the third finds no hold and
    // reports ERROR_NOT_OWNER.
    EXPECT_TRUE(m.Release());
    EXPECT_TRUE(m.Release());
    EXPECT_FALSE(m.Release());
    EXPECT_EQ(m.GetLastError(), win32::ERROR_NOT_OWNER);
    EXPECT_EQ(OnOtherThread([&] { return m.Wait(0) == VL_WAIT_OBJECT_0 && m.Release(); }), true);
}

// Records its own destruction.
template <class Base>
struct Counted : CRefCountHeapOnly<Base> {
    // The flag lives with the caller and must outlive the object, since it is read after the
    // object has deleted itself.
    explicit Counted(bool* deleted) : m_deleted(deleted) {}
    ~Counted() override { *m_deleted = true; }
    bool* m_deleted;
};

TEST(CRefCountHeapOnly, OneBasedDeletedOnFirstRelease) {
    bool deleted = false;
    auto* p = new Counted<CRefCountOneBasedImpl>(&deleted);
    EXPECT_EQ(p->GetRefCount(1), 1);
    EXPECT_EQ(p->GetRefCount(2), 0);
    EXPECT_EQ(p->GetRefCount(3), -1);
    EXPECT_FALSE(p->AddRef(3));
    // Takes the counters from 1 and 0 to 0 and 0, which deletes the object; p must not be used
    // after this.
    EXPECT_TRUE(p->Release(1));
    EXPECT_TRUE(deleted);
}

TEST(CRefCountHeapOnly, ZeroBasedNeedsBothCountersAtZero) {
    bool deleted = false;
    auto* p = new Counted<CRefCountZeroBasedImpl>(&deleted);
    EXPECT_EQ(p->GetRefCount(1), 0);
    // Both counters are already 0 here, yet the object stays: deletion follows a decrement, not
    // the mere state of the counters.
    EXPECT_FALSE(p->Release(1));  // nothing to release: kept
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(p->AddRef(1));
    EXPECT_TRUE(p->AddRef(2));
    EXPECT_TRUE(p->Release(1));
    EXPECT_FALSE(deleted);
    EXPECT_FALSE(p->Release(1));  // counter 1 at 0, counter 2 still held
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(p->Release(2));
    EXPECT_TRUE(deleted);
}

// The creator's reference keeps counter 1 at 1 or more, so no worker's Release can delete the
// object. With both threads inside a pair it peaks at 3, and a lost update would leave something
// other than 1.
TEST(CRefCountHeapOnly, ConcurrentAddRefRelease) {
    bool deleted = false;
    auto* p = new Counted<CRefCountOneBasedImpl>(&deleted);
    auto worker = [p] {
        for (int i = 0; i < 10000; ++i) {
            p->AddRef(1);
            p->Release(1);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(p->GetRefCount(1), 1);
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(p->Release(1));
    EXPECT_TRUE(deleted);
}

}  // namespace
}  // namespace vl
