// Locks, signals, semaphores and mutexes over the C++ thread library.
#include "common/core/vl_sync.h"

#include <chrono>

#include "common/core/vl_result.h"

namespace vl {
namespace {

// Waits on a condition with a Win32-style time-out (VL_INFINITE: no limit).
template <class Pred>
bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, std::uint32_t milliseconds,
             Pred pred) {
    // Caught before a duration is built, since the marker would otherwise be taken as an ordinary
    // number of milliseconds.
    if (milliseconds == VL_INFINITE) {
        cond.wait(lock, pred);
        return true;
    }
    // The predicate is tested again on wake-up and once more at the deadline, so spurious wake-ups
    // are absorbed and a condition that came true at the last moment still counts.
    return cond.wait_for(lock, std::chrono::milliseconds(milliseconds), pred);
}

}  // namespace

// ---- CRecursiveLock ----

void CRecursiveLock::TakeOwnership() {
    // Runs with m_mutex held, which guards m_depth. Only the outermost level stores the owner: two
    // nested locks raise the depth to 2 but write the id once.
    if (m_depth++ == 0) m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void CRecursiveLock::Lock() {
    m_mutex.lock();
    TakeOwnership();
}

bool CRecursiveLock::TryLock() {
    if (!m_mutex.try_lock()) return false;
    TakeOwnership();
    return true;
}

bool CRecursiveLock::TryLockFor(std::uint32_t milliseconds) {
    // The two special values are sorted out first: the infinite marker blocks without limit, and 0
    // becomes a plain attempt that does not wait.
    if (milliseconds == VL_INFINITE) {
        Lock();
        return true;
    }
    if (milliseconds == 0) return TryLock();
    if (!m_mutex.try_lock_for(std::chrono::milliseconds(milliseconds))) return false;
    TakeOwnership();
    return true;
}

bool CRecursiveLock::IsOwnedByCurrentThread() const noexcept {
    // Only the owner can have stored its own id, so this read is exact for
    // the calling thread.
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool CRecursiveLock::Unlock() {
    // Unlocking a standard mutex that the thread does not hold is undefined behaviour, so other
    // threads are turned away here.
    if (!IsOwnedByCurrentThread()) return false;
    // The owner is cleared before the mutex is released. Afterwards another thread could already
    // have stored its id, and this write would erase it.
    if (--m_depth == 0) m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
    return true;
}

// Drops the levels held by the calling thread. The last Unlock clears the owner and ends the loop;
// for a thread that holds nothing this does nothing.
void CRecursiveLock::UnlockAll() {
    while (IsOwnedByCurrentThread()) Unlock();
}

// ---- CCritSec ----

CCritSec::~CCritSec() {
    Delete();
}

bool CCritSec::Init() {
    if (!IsInitialized()) {
        // Set first, because SetSpinCount refuses an uninitialised section.
        m_bInitialized.store(true, std::memory_order_release);
        SetSpinCount();
    }
    return IsInitialized();
}

bool CCritSec::SetSpinCount() {
    if (!IsInitialized()) return false;
    // The C++ mutex spins on its own; the count is kept for callers that read it.
    m_dwSpinCount = VL_CRITSEC_SPIN_COUNT;
    return true;
}

bool CCritSec::Enter() {
    // Before Init or after Delete this returns false without locking, so callers must check the
    // result before relying on exclusion.
    if (!IsInitialized()) return false;
    m_xSection.Lock();
    return true;
}

bool CCritSec::Leave() {
    if (!IsInitialized()) return false;
    return m_xSection.Unlock();
}

bool CCritSec::TryEnter() {
    if (!IsInitialized()) return false;
    return m_xSection.TryLock();
}

bool CCritSec::TryEnterFor(std::uint32_t milliseconds) {
    if (!IsInitialized()) return false;
    return m_xSection.TryLockFor(milliseconds);
}

bool CCritSec::Delete() {
    // A second Delete returns false and changes nothing, so the destructor may follow an explicit
    // call.
    if (!IsInitialized()) return false;
    // A section deleted by the thread that holds it (the deleting Release of a
    // reference-counted object) is released first.
    m_xSection.UnlockAll();
    m_bInitialized.store(false, std::memory_order_release);
    m_dwSpinCount = 0;
    return true;
}

bool CCritSec::IsOwnedByCurrentThread() const noexcept {
    return IsInitialized() && m_xSection.IsOwnedByCurrentThread();
}

// ---- CMTACritSecImpl ----

CMTACritSecImpl::CMTACritSecImpl() {
    m_xCritSec.Init();
}

CMTACritSecImpl::CMTACritSecImpl(const CMTACritSecImpl& other) : CMultiThreadedAccess(other) {
    // The copy gets a section of its own; a lock held on the source does not carry over.
    m_xCritSec.Init();
}

CMTACritSecImpl::~CMTACritSecImpl() {
    m_xCritSec.Delete();
}

bool CMTACritSecImpl::Lock() {
    return m_xCritSec.Enter();
}

bool CMTACritSecImpl::Unlock() {
    return m_xCritSec.Leave();
}

bool CMTACritSecImpl::TryLock() {
    return m_xCritSec.TryEnter();
}

bool CMTACritSecImpl::TryLockFor(std::uint32_t milliseconds) {
    return m_xCritSec.TryEnterFor(milliseconds);
}

// ---- CMTALock ----

CMTALock::CMTALock(CMultiThreadedAccess* pTarget) : m_pTarget(pTarget) {
    // m_bLocked records whether this guard holds the target. A null target or a failed Lock leaves
    // it false, so the destructor then releases nothing.
    m_bLocked = m_pTarget != nullptr && m_pTarget->Lock();
}

CMTALock::~CMTALock() {
    Unlock();
}

bool CMTALock::Lock() {
    // A guard that already holds the target does not lock again, so one Unlock is enough however
    // often this is called.
    if (!m_bLocked && m_pTarget != nullptr) m_bLocked = m_pTarget->Lock();
    return m_bLocked;
}

bool CMTALock::Unlock() {
    // If the target refuses to unlock, the guard still counts as locked and false is returned.
    if (m_bLocked) m_bLocked = !m_pTarget->Unlock();
    return !m_bLocked;
}

// ---- CSignal ----

bool CSignal::Create() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_bCreated) return true;
    m_dwWaiters = 0;
    m_bSignalled = false;
    m_dwLastError = 0;
    m_bCreated = true;
    return true;
}

bool CSignal::Set() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_bCreated) return false;
    // A Set without waiters is dropped, not remembered for a later Wait as a Win32 auto-reset
    // event would do. Two Sets before a waiter runs merge into one flag and release one waiter.
    if (m_dwWaiters > 0) {
        m_bSignalled = true;
        m_cond.notify_one();
    }
    return true;
}

bool CSignal::Wait(std::uint32_t milliseconds) {
    return WaitPredicate(milliseconds, {});
}

// fnDone runs with m_mutex held, so it must not call this signal's locking methods. It is
// evaluated on entry and when the wait re-checks its condition; a change elsewhere goes unnoticed
// until something wakes the waiter or its time runs out.
bool CSignal::WaitPredicate(std::uint32_t milliseconds, const std::function<bool()>& fnDone) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bCreated) return false;
    if (fnDone && fnDone()) return true;
    ++m_dwWaiters;
    // Registration, the wait and the deregistration all happen under one
    // mutex, so a Set between registration and the wait is never lost and a
    // Set after a time-out cannot leave a stale wake-up behind.
    bool bDone = false;
    bool bSignalled = WaitFor(m_cond, lock, milliseconds, [&] {
        bDone = fnDone && fnDone();
        return m_bSignalled || !m_bCreated || bDone;
    });
    // The wait can also end through Close or fnDone, so the flag itself decides whether a Set is
    // consumed.
    bSignalled = bSignalled && m_bSignalled;
    if (bSignalled) m_bSignalled = false;  // auto-reset: one waiter per Set
    // Create after Close resets the count to 0 while earlier waiters may still be leaving; the
    // test keeps the unsigned count from wrapping.
    if (m_dwWaiters > 0) --m_dwWaiters;
    m_dwLastError = 0;
    return bSignalled || bDone;
}

void CSignal::Close() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_bCreated) return;
    // Changed under the mutex before notifying, because the waiters' condition tests this flag.
    m_bCreated = false;
    m_bSignalled = false;
    m_cond.notify_all();  // waiters return false
}

std::uint32_t CSignal::GetWaiterCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_dwWaiters;
}

// ---- CSemaphoreHandle ----

bool CSemaphoreHandle::Create(std::int32_t lInitialCount, std::int32_t lMaximumCount) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_bCreated) return true;
    m_lInitialCount = lInitialCount;
    m_lMaximumCount = lMaximumCount;
    // Accepts 0 <= initial <= maximum with a maximum of at least 1. Rejected values stay in the
    // two count fields, but the semaphore is not created.
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        m_dwLastError = win32::ERROR_INVALID_PARAMETER;
        return false;
    }
    m_lCount = lInitialCount;
    m_dwLastError = 0;
    m_bCreated = true;
    return true;
}

bool CSemaphoreHandle::Release() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_bCreated) {
        m_dwLastError = 0;
        return false;
    }
    // At the maximum the post is refused and the count stays: with a maximum of 2 and a count of
    // 2, Release returns false.
    if (m_lCount >= m_lMaximumCount) {
        m_dwLastError = win32::ERROR_TOO_MANY_POSTS;
        return false;
    }
    ++m_lCount;
    m_dwLastError = 0;
    m_cond.notify_one();
    return true;
}

std::uint32_t CSemaphoreHandle::Wait(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bCreated) {
        m_dwLastError = win32::ERROR_INVALID_HANDLE;
        return VL_WAIT_FAILED;
    }
    bool bReady = WaitFor(m_cond, lock, milliseconds, [this] { return m_lCount > 0 || !m_bCreated; });
    // Tested before the time-out result, because Close also ends the wait and must be reported as
    // a failure, not as an acquired count.
    if (!m_bCreated) {
        m_dwLastError = win32::ERROR_INVALID_HANDLE;
        return VL_WAIT_FAILED;
    }
    if (!bReady) return VL_WAIT_TIMEOUT;
    // Still under the lock that saw m_lCount > 0, so two waiters cannot take the same unit.
    --m_lCount;
    return VL_WAIT_OBJECT_0;
}

void CSemaphoreHandle::Close() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_bCreated) return;
    m_bCreated = false;
    m_lCount = 0;
    m_cond.notify_all();
}

// ---- CMutexHandle ----

bool CMutexHandle::Create(bool bInitialOwner) {
    // On an existing mutex bInitialOwner is ignored, so a true result does not by itself mean
    // ownership.
    if (IsCreated()) return true;
    m_bCreated.store(true, std::memory_order_release);
    m_dwLastError = 0;
    if (bInitialOwner) m_xLock.Lock();
    return true;
}

std::uint32_t CMutexHandle::Wait(std::uint32_t milliseconds) {
    if (!IsCreated()) {
        m_dwLastError = win32::ERROR_INVALID_HANDLE;
        return VL_WAIT_FAILED;
    }
    // The lock is recursive: the owner can wait again at once, and each successful Wait needs its
    // own Release.
    return m_xLock.TryLockFor(milliseconds) ? VL_WAIT_OBJECT_0 : VL_WAIT_TIMEOUT;
}

bool CMutexHandle::Release() {
    if (!IsCreated()) {
        m_dwLastError = win32::ERROR_INVALID_HANDLE;
        return false;
    }
    if (!m_xLock.Unlock()) {
        m_dwLastError = win32::ERROR_NOT_OWNER;
        return false;
    }
    return true;
}

void CMutexHandle::Close() {
    if (!IsCreated()) return;
    // Releases only the calling thread's levels, and does so before the flag is cleared, since
    // Release fails from then on.
    m_xLock.UnlockAll();
    m_bCreated.store(false, std::memory_order_release);
}

bool CMutexHandle::IsOwnedByCurrentThread() const noexcept {
    return IsCreated() && m_xLock.IsOwnedByCurrentThread();
}

}  // namespace vl
