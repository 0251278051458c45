// Advisory locks on file-system object specifications.
//
// The locks order the library's own work on one object between the threads of
// this process (readers of owners, trustees and times shared, writers of
// attributes exclusive); the operating system never sees them. A lock is
// shared or exclusive, re-entrant and counted per thread, and must be given
// back on the thread that took it. A thread that ends still holding locks has
// them released when it exits, so a crashed worker cannot block the object
// for the rest of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/fs/vl_fs_context.h"

namespace vl::fs {

using fs_advisory_lock_type = std::uint32_t;
inline constexpr fs_advisory_lock_type fs_advisory_lock_shared = 1;
inline constexpr fs_advisory_lock_type fs_advisory_lock_exclusive = 2;

// Wait without a limit.
inline constexpr std::int64_t kFSLockWaitInfinite = -1;

struct VLFSObjectSyncItem {
    VLStringWCHAR sFSObjSpec;
    std::map<std::uint64_t, std::uint64_t> mapThreadLockCounts;  // thread id -> count
    std::uint32_t eLockType = 0;
};

// The process-wide registry of advisory locks. Keys are compared exactly
// (case folding is the caller's business); contexts of different types keep
// separate maps.
class VLFSObjectSingleton {
public:
    // One attempt: 0, or 14 (bad context, spec or lock type), 226 (another
    // thread holds the spec in a conflicting way), 300 (the calling thread holds
    // it in the other lock type), 301 (the thread's count would overflow).
    static VLResult TryLockFSObjSpec(const VLStringWCHAR& sFSObjSpec, const VLFSContext& xFSContext,
                                     std::uint32_t eLockType);
    // Waits until granted; with nTimeoutMs >= 0 gives up after that many
    // milliseconds with 226. Other failures of the attempt return at once.
    static VLResult LockFSObjSpec(const VLStringWCHAR& sFSObjSpec, const VLFSContext& xFSContext,
                                  std::uint32_t eLockType, std::int64_t nTimeoutMs = kFSLockWaitInfinite);
    // Gives back one count of the calling thread: 0, 14, 28 (nobody holds the
    // spec) or 173 (the calling thread holds nothing on it).
    static VLResult UnlockFSObjSpec(const VLStringWCHAR& sFSObjSpec, const VLFSContext& xFSContext);

    // Count the given thread holds on a spec (0 when none); for diagnostics.
    static std::uint64_t GetThreadLockCount(const VLStringWCHAR& sFSObjSpec, const VLFSContext& xFSContext,
                                            std::uint64_t nThreadID);
    // Releases every count a thread holds; returns how many were released.
    static std::uint64_t ReleaseThreadLocks(std::uint64_t nThreadID);
    static bool IsDiagnosticModeOn();
    // Length of one wait step (100 ms); shortened by tests to run the
    // diagnostic schedule (50 steps, warnings every 300, 600 steps of expiry).
    static void SetWaitStep(std::chrono::milliseconds step);

    // The operating-system id of the calling thread.
    static std::uint64_t CurrentThreadID();

private:
    VLFSObjectSingleton() = default;
    static VLFSObjectSingleton& Instance();
    std::map<VLStringWCHAR, VLFSObjectSyncItem>* MapFor(const VLFSContext& xFSContext);
    VLResult TryLockLocked(const VLStringWCHAR& sFSObjSpec, const VLFSContext& xFSContext,
                           std::uint32_t eLockType, std::uint64_t nThreadID);
    void DumpLocked();

    std::mutex m_lock;
    std::condition_variable m_cvReleased;
    bool m_bDiagnostic = false;
    std::chrono::steady_clock::time_point m_tDiagnosticExpiry{};
    std::chrono::milliseconds m_tWaitStep{100};
    std::map<VLStringWCHAR, VLFSObjectSyncItem> m_mapWindows;
    std::map<VLStringWCHAR, VLFSObjectSyncItem> m_mapNetWare;
    std::map<VLStringWCHAR, VLFSObjectSyncItem> m_mapUnix;
};

// Per-caller handle: binds one object spec (normalised for its context) and
// counts the locks it took so that Init or the destructor releases them all.
// Used by one thread: Assign, Lock..., Init (or destruction) on that thread.
class VLFSObjectAdvisoryLock {
public:
    VLFSObjectAdvisoryLock();
    ~VLFSObjectAdvisoryLock();
    VLFSObjectAdvisoryLock(const VLFSObjectAdvisoryLock&) = delete;
    VLFSObjectAdvisoryLock& operator=(const VLFSObjectAdvisoryLock&) = delete;

    // 14 for an invalid context or an empty spec, 45 when the spec does not
    // convert; an unlock failure of the locks held before is returned as is.
    VLResult Assign(const VLStringWCHAR& sFSObjSpec, const VLFSContext& xFSContext);
    // One more lock; blocks while another thread holds a conflicting one.
    bool Lock(std::uint32_t eLockType);
    // The same with a bounded wait; the registry's result goes to *pResult.
    bool Lock(std::uint32_t eLockType, std::int64_t nTimeoutMs, VLResult* pResult = nullptr);
    // Gives back one hold: false (and nothing changed) when none is held or
    // when the registry refuses; the count then stays as it was.
    bool Unlock();
    // Releases every lock held, then unassigns.
    VLResult Init();

    const VLFSContext& GetContext() const { return m_xFSContext; }
    const VLStringWCHAR& GetFSObjSpec() const { return m_sFSObjSpec; }
    std::uint64_t GetLockCount() const { return m_nLockCount; }

private:
    VLFSContext m_xFSContext{0};
    VLStringWCHAR m_sFSObjSpec;
    std::uint64_t m_nLockCount = 0;
};

}  // namespace vl::fs
