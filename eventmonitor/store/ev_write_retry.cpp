/*
 * Tries a store write until it succeeds, fails for a lasting cause or a stop comes. Run clears the
 * thread's noted failure, calls the write, sorts its result with IsTransientWriteFailure and waits
 * between attempts. The noted failure is per thread, so a write and the code that asks for its
 * cause must run on the same thread. The fault function, in contrast, is shared by all threads and
 * guarded by a mutex.
 */
#include "eventmonitor/store/ev_write_retry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace vl::qv::event_monitor {

namespace {

thread_local VLResult t_rLastFailure = VLR_SUCCESS;

// How often a retry's wait looks for a stop.
constexpr std::chrono::milliseconds kStopCheck{50};

// The seam: a flag read on every write, the function only while it is set.
std::atomic<bool> g_bFault{false};
std::mutex g_xFaultLock;
std::function<VLResult(const std::string&)> g_fnFault;

}  // namespace

bool IsTransientWriteFailure(VLResult r) {
    switch (r) {
        case VLR_DISK_FULL:   // ENOSPC, EDQUOT
        case VLR_OS_FAILURE:  // EINTR, EMFILE, ENFILE
        case VLR_OUT_OF_MEMORY:
        case VLR_BUSY:    // EAGAIN
        case VLR_IN_USE:  // EBUSY
            return true;
        default:
            return false;
    }
}

VLResult LastStoreWriteFailure() {
    return t_rLastFailure;
}

void ClearStoreWriteFailure() {
    t_rLastFailure = VLR_SUCCESS;
}

VLResult NoteStoreWriteResult(VLResult r) {
    if (VLFailed(r)) t_rLastFailure = r;
    return r;
}

VLResult StoreWriteResult(bool bWritten) {
    if (bWritten) return VLR_SUCCESS;
    // The fallback is not in the transient list, so a false with no noted cause ends the tries
    // instead of looping.
    return t_rLastFailure != VLR_SUCCESS ? t_rLastFailure : VLR_SYNC_FAILURE;
}

void SetStoreWriteFault(std::function<VLResult(const std::string& sPath)> fnFault) {
    std::lock_guard<std::mutex> xLock(g_xFaultLock);
    g_fnFault = std::move(fnFault);
    g_bFault = static_cast<bool>(g_fnFault);
}

VLResult StoreWriteFault(const std::string& sPath) {
    // Relaxed order is enough, since the flag only says whether to look; the function itself is
    // read under the lock.
    if (!g_bFault.load(std::memory_order_relaxed)) return VLR_SUCCESS;
    std::function<VLResult(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> xLock(g_xFaultLock);
        // Copied so that the call runs outside the lock: the function may block or call
        // SetStoreWriteFault without a deadlock. If it was cleared since the flag was read, the
        // copy is empty and the write goes ahead.
        fn = g_fnFault;
    }
    return fn ? NoteStoreWriteResult(fn(sPath)) : VLR_SUCCESS;
}

StoreWriteRetry::StoreWriteRetry(VLLogHandle& xLog, const char16_t* pszPrefix,
                                 std::function<void(bool, std::uint32_t)> fnReport,
                                 std::function<bool()> fnStop)
    : m_xLog(xLog), m_pszPrefix(pszPrefix), m_fnReport(std::move(fnReport)), m_fnStop(std::move(fnStop)) {}

bool StoreWriteRetry::Wait(std::uint32_t nMilliseconds) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
    while (!m_fnStop()) {
        const auto tNow = std::chrono::steady_clock::now();
        if (tNow >= tEnd) return true;
        // Sleeps in slices of at most 50 ms, the last one cut to the time left, so a stop is
        // noticed early even in a 60 s wait.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(tEnd - tNow, kStopCheck));
    }
    return false;
}

WriteOutcome StoreWriteRetry::Run(const VLStringWCHAR& sWhat, const std::function<VLResult()>& fnWrite) {
    std::uint32_t nWaitMs = kWriteRetryFirstMs;
    for (std::uint32_t nAttempt = 1;; ++nAttempt) {
        // Without this, an attempt that returns false and notes nothing would take over the cause
        // of the attempt before it, such as a full disk, and be retried as transient.
        ClearStoreWriteFailure();
        m_rLast = fnWrite();
        if (m_rLast == VLR_SUCCESS) {
            if (nAttempt > 1) {
                m_xLog.LogWarning(u"%ls  Saved %ls after %u attempts.", m_pszPrefix, sWhat, nAttempt);
                m_fnReport(false, nAttempt);
            }
            return WriteOutcome::kWritten;
        }
        if (!IsTransientWriteFailure(m_rLast)) return WriteOutcome::kLasting;
        m_xLog.LogWarning(u"%ls  Failed to save %ls, Result = %d (attempt %u).  Trying again in %u ms.",
                          m_pszPrefix, sWhat, m_rLast, nAttempt, nWaitMs);
        m_fnReport(true, nAttempt);
        if (!Wait(nWaitMs)) return WriteOutcome::kStopped;
        // 500, 1000, 2000 up to 32000, then 64000 is cut to 60000 and stays there.
        nWaitMs = std::min(nWaitMs * 2, kWriteRetryLastMs);
    }
}

}  // namespace vl::qv::event_monitor
