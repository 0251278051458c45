// Locks, signals, semaphores, mutexes and reference counting.
//
// None of these throws. Every failure is a false result (or a wait result);
// callers turn a lock they cannot take into result code 173
// (VLR_SYNC_FAILURE) and leave the guarded data untouched.
//
// Critical sections and mutexes are re-entrant for the thread that holds them;
// library code relies on taking a lock again inside a call made under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vl {

// Wait time-outs and results, with the numbers Windows gives its INFINITE and
// WAIT_* values.
inline constexpr std::uint32_t VL_INFINITE = 0xFFFFFFFFu;
inline constexpr std::uint32_t VL_WAIT_OBJECT_0 = 0x00000000u;
inline constexpr std::uint32_t VL_WAIT_ABANDONED = 0x00000080u;
inline constexpr std::uint32_t VL_WAIT_TIMEOUT = 0x00000102u;  // 258
inline constexpr std::uint32_t VL_WAIT_FAILED = 0xFFFFFFFFu;

// Spin count of every critical section.
inline constexpr std::uint32_t VL_CRITSEC_SPIN_COUNT = 4000;

// Re-entrant lock with owner tracking; the building block of CCritSec and
// CMutexHandle. Unlock from a thread that does not own it fails instead of
// corrupting the lock.
class CRecursiveLock {
public:
    CRecursiveLock() = default;
    CRecursiveLock(const CRecursiveLock&) = delete;
    CRecursiveLock& operator=(const CRecursiveLock&) = delete;

    void Lock();
    bool TryLock();
    // 0 ms = a single try; VL_INFINITE = wait without limit.
    bool TryLockFor(std::uint32_t milliseconds);
    // False when the calling thread does not hold the lock.
    bool Unlock();
    bool IsOwnedByCurrentThread() const noexcept;
    // Releases every level the calling thread holds (used before deletion).
    void UnlockAll();

private:
    void TakeOwnership();

    std::recursive_timed_mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    std::uint32_t m_depth = 0;  // written only by the owner
};

// Critical-section record: usable between a successful Init and Delete.
class CCritSec {
public:
    CCritSec() noexcept = default;
    ~CCritSec();
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    bool Init();
    bool SetSpinCount();
    bool Enter();
    bool Leave();
    bool TryEnter();
    // Waits at most the given time (VL_INFINITE: without limit).
    bool TryEnterFor(std::uint32_t milliseconds);
    bool Delete();

    bool IsInitialized() const noexcept { return m_bInitialized.load(std::memory_order_acquire); }
    std::uint32_t GetSpinCount() const noexcept { return m_dwSpinCount; }
    // True when the calling thread holds the section.
    bool IsOwnedByCurrentThread() const noexcept;

private:
    CRecursiveLock m_xSection;
    std::atomic<bool> m_bInitialized{false};
    std::uint32_t m_dwSpinCount = 0;
};

// Scoped hold on a critical section. Entered() is false when the section
// could not be entered (not initialised); only a section entered is left.
class CCritSecLock {
public:
    explicit CCritSecLock(CCritSec& xSection) : m_xSection(xSection), m_bEntered(xSection.Enter()) {}
    ~CCritSecLock() {
        if (m_bEntered) m_xSection.Leave();
    }
    CCritSecLock(const CCritSecLock&) = delete;
    CCritSecLock& operator=(const CCritSecLock&) = delete;
    bool Entered() const noexcept { return m_bEntered; }

private:
    CCritSec& m_xSection;
    bool m_bEntered;
};

// The lock interface that every shared class inherits.
class CMultiThreadedAccess {
public:
    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
    virtual bool TryLock() = 0;
    virtual ~CMultiThreadedAccess() = default;

protected:
    CMultiThreadedAccess() = default;
    CMultiThreadedAccess(const CMultiThreadedAccess&) = default;
    CMultiThreadedAccess& operator=(const CMultiThreadedAccess&) = default;
};

// Lock implementation over a critical section: every lockable class inherits
// it and so is its own lock. Copying a lockable object copies its data, never
// its lock: the copy gets a fresh, unheld critical section.
class CMTACritSecImpl : public CMultiThreadedAccess {
public:
    CMTACritSecImpl();
    CMTACritSecImpl(const CMTACritSecImpl&);
    CMTACritSecImpl& operator=(const CMTACritSecImpl&) noexcept { return *this; }
    ~CMTACritSecImpl() override;

    bool Lock() override;
    bool Unlock() override;
    bool TryLock() override;
    // Waits at most the given time for the lock.
    bool TryLockFor(std::uint32_t milliseconds);
    bool IsLockInitialized() const noexcept { return m_xCritSec.IsInitialized(); }
    bool IsLockedByCurrentThread() const noexcept { return m_xCritSec.IsOwnedByCurrentThread(); }

protected:
    CCritSec m_xCritSec;
};

// Scoped lock over a CMultiThreadedAccess (not owned; may be null).
class CMTALock {
public:
    explicit CMTALock(CMultiThreadedAccess* pTarget);
    explicit CMTALock(CMultiThreadedAccess& xTarget) : CMTALock(&xTarget) {}
    // Locking does not change the guarded data: a const object (the source of
    // a copy) can be locked too.
    explicit CMTALock(const CMultiThreadedAccess* pTarget)
        : CMTALock(const_cast<CMultiThreadedAccess*>(pTarget)) {}
    explicit CMTALock(const CMultiThreadedAccess& xTarget) : CMTALock(&xTarget) {}
    explicit CMTALock(std::nullptr_t) : CMTALock(static_cast<CMultiThreadedAccess*>(nullptr)) {}
    virtual ~CMTALock();
    CMTALock(const CMTALock&) = delete;
    CMTALock& operator=(const CMTALock&) = delete;

    // Takes the lock again when it is not held; returns the held flag.
    bool Lock();
    // Releases the lock when held; the held flag stays set only when the
    // release fails. Returns true when the lock is no longer held.
    bool Unlock();
    bool IsLocked() const noexcept { return m_bLocked; }
    explicit operator bool() const noexcept { return m_bLocked; }

private:
    CMultiThreadedAccess* m_pTarget;
    bool m_bLocked = false;
};

// An auto-reset event with a waiter count. Set wakes one waiter only when a
// thread is registered as waiting; a Set with nobody waiting is dropped.
// Several Set calls before the waiter wakes give one wake-up.
class CSignal {
public:
    CSignal() = default;
    ~CSignal() { Close(); }
    CSignal(const CSignal&) = delete;
    CSignal& operator=(const CSignal&) = delete;

    bool Create();
    bool Set();
    // True when signalled; false on time-out or when not created.
    bool Wait(std::uint32_t milliseconds);
    // As Wait, but also ends (true) once fnDone() holds; fnDone is tested
    // under the signal's mutex before and during the wait, so a flag set
    // before a Set that found no waiter still ends the wait at once.
    template <class Fn>
    bool WaitUnless(std::uint32_t milliseconds, Fn fnDone);
    void Close();

    bool IsCreated() const noexcept { return m_bCreated; }
    std::uint32_t GetLastError() const noexcept { return m_dwLastError.load(std::memory_order_relaxed); }
    std::uint32_t GetWaiterCount();

private:
    bool WaitPredicate(std::uint32_t milliseconds, const std::function<bool()>& fnDone);

    std::mutex m_mutex;  // guards the waiter count and the event state
    std::condition_variable m_cond;
    std::uint32_t m_dwWaiters = 0;
    bool m_bSignalled = false;
    std::atomic<std::uint32_t> m_dwLastError{0};
    bool m_bCreated = false;
};

template <class Fn>
bool CSignal::WaitUnless(std::uint32_t milliseconds, Fn fnDone) {
    return WaitPredicate(milliseconds, std::function<bool()>(std::move(fnDone)));
}

// A counting semaphore with a maximum count, its last error and created flag.
class CSemaphoreHandle {
public:
    CSemaphoreHandle() = default;
    CSemaphoreHandle(std::int32_t lInitialCount, std::int32_t lMaximumCount) {
        Create(lInitialCount, lMaximumCount);
    }
    ~CSemaphoreHandle() { Close(); }
    CSemaphoreHandle(const CSemaphoreHandle&) = delete;
    CSemaphoreHandle& operator=(const CSemaphoreHandle&) = delete;

    // Fails (ERROR_INVALID_PARAMETER) when maximum <= 0 or initial is outside
    // 0..maximum. Creating again when already created is a no-op success.
    bool Create(std::int32_t lInitialCount, std::int32_t lMaximumCount);
    // Releases by 1; false with ERROR_TOO_MANY_POSTS at the maximum count;
    // false with the error cleared when not created.
    bool Release();
    // VL_WAIT_OBJECT_0 when a count was taken, VL_WAIT_TIMEOUT, or
    // VL_WAIT_FAILED when not created.
    std::uint32_t Wait(std::uint32_t milliseconds);
    void Close();

    bool IsCreated() const noexcept { return m_bCreated; }
    std::uint32_t GetLastError() const noexcept { return m_dwLastError.load(std::memory_order_relaxed); }
    std::int32_t GetInitialCount() const noexcept { return m_lInitialCount; }
    std::int32_t GetMaximumCount() const noexcept { return m_lMaximumCount; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::int32_t m_lCount = 0;
    std::int32_t m_lInitialCount = 0;
    std::int32_t m_lMaximumCount = 0;
    std::atomic<std::uint32_t> m_dwLastError{0};
    bool m_bCreated = false;
};

// A Win32-style mutex record (handle, last error, created flag): re-entrant for
// its owner, waited on with a time-out (0 ms = a single try).
class CMutexHandle {
public:
    CMutexHandle() = default;
    ~CMutexHandle() { Close(); }
    CMutexHandle(const CMutexHandle&) = delete;
    CMutexHandle& operator=(const CMutexHandle&) = delete;

    bool Create(bool bInitialOwner = false);
    // VL_WAIT_OBJECT_0 when taken, VL_WAIT_TIMEOUT, or VL_WAIT_FAILED (error
    // ERROR_INVALID_HANDLE) when not created.
    std::uint32_t Wait(std::uint32_t milliseconds);
    // False with ERROR_NOT_OWNER when the calling thread does not hold it.
    bool Release();
    void Close();

    bool IsCreated() const noexcept { return m_bCreated.load(std::memory_order_acquire); }
    bool IsOwnedByCurrentThread() const noexcept;
    std::uint32_t GetLastError() const noexcept { return m_dwLastError.load(std::memory_order_relaxed); }

private:
    CRecursiveLock m_xLock;
    std::atomic<std::uint32_t> m_dwLastError{0};
    std::atomic<bool> m_bCreated{false};
};

// Counter selectors of CReferenceCounted.
inline constexpr std::int32_t VL_REFCOUNT_TYPE_1 = 1;
inline constexpr std::int32_t VL_REFCOUNT_TYPE_2 = 2;

// Reference-count interface with two independent counters (type 1 or 2).
class CReferenceCounted {
public:
    virtual bool AddRef(std::int32_t lType) = 0;
    virtual bool Release(std::int32_t lType) = 0;
    virtual std::int32_t GetRefCount(std::int32_t lType) = 0;
    virtual ~CReferenceCounted() = default;
};

// Both counters start at 0.
class CRefCountZeroBasedImpl : public CReferenceCounted {
protected:
    std::int32_t m_lRefCount1 = 0;
    std::int32_t m_lRefCount2 = 0;
};

// Counter 1 starts at 1 (the creator's reference), counter 2 at 0.
class CRefCountOneBasedImpl : public CReferenceCounted {
protected:
    std::int32_t m_lRefCount1 = 1;
    std::int32_t m_lRefCount2 = 0;
};

// Heap objects counted under their own lock; the last Release deletes the
// object through its virtual destructor. Create only with new.
//   class VLPolicy : public vl::CRefCountHeapOnly<vl::CRefCountOneBasedImpl> { ... };
template <class T>
class CRefCountHeapOnly : public T {
public:
    template <class... Args>
    explicit CRefCountHeapOnly(Args&&... args) : T(std::forward<Args>(args)...) {
        m_xRefLock.Init();
    }
    CRefCountHeapOnly(const CRefCountHeapOnly&) = delete;
    CRefCountHeapOnly& operator=(const CRefCountHeapOnly&) = delete;

    // Increments the counter unless it is at -1 (0xFFFFFFFF); false for any
    // other type or when the lock cannot be taken.
    bool AddRef(std::int32_t lType) override {
        if (!m_xRefLock.Enter()) return false;
        std::int32_t* p = Counter(lType);
        bool bOk = p != nullptr && *p != -1;
        if (bOk) ++*p;
        m_xRefLock.Leave();
        return bOk;
    }

    // Decrements the counter when above 0. When that leaves both counters at
    // 0 the object deletes itself. A release that decremented nothing never
    // deletes: the caller holds no reference it could give back.
    bool Release(std::int32_t lType) override {
        if (!m_xRefLock.Enter()) return false;
        std::int32_t* p = Counter(lType);
        if (p == nullptr || *p <= 0) {
            m_xRefLock.Leave();
            return false;
        }
        --*p;
        bool bDelete = this->m_lRefCount1 == 0 && this->m_lRefCount2 == 0;
        m_xRefLock.Leave();
        if (bDelete) delete this;
        return true;
    }

    // Counter 1 or 2; -1 for another type or when the lock cannot be taken.
    std::int32_t GetRefCount(std::int32_t lType) override {
        if (!m_xRefLock.Enter()) return -1;
        std::int32_t* p = Counter(lType);
        std::int32_t l = p != nullptr ? *p : -1;
        m_xRefLock.Leave();
        return l;
    }

protected:
    ~CRefCountHeapOnly() override = default;

private:
    std::int32_t* Counter(std::int32_t lType) noexcept {
        if (lType == VL_REFCOUNT_TYPE_1) return &this->m_lRefCount1;
        if (lType == VL_REFCOUNT_TYPE_2) return &this->m_lRefCount2;
        return nullptr;
    }

    CCritSec m_xRefLock;
};

}  // namespace vl
