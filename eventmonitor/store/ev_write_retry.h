// A store write that fails for a cause that passes by itself (a full disk, a
// quota, an interrupted call, descriptors or memory short for a moment) is
// tried again with a growing wait while the thread reports itself failing,
// and the thread goes on once it is written: what it holds (a row read from
// the directory, a CNE's records, a batch's mark) is never dropped for it.
// Any other failure waits for an administrator and is the caller's to end
// on. Every writing thread of the monitor runs its writes through this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::qv::event_monitor {

// Waits between the attempts: doubling from the first to the last.
inline constexpr std::uint32_t kWriteRetryFirstMs = 500;
inline constexpr std::uint32_t kWriteRetryLastMs = 60000;

bool IsTransientWriteFailure(VLResult r);

// The cause of this thread's last failed store write since the last clear
// (0: none failed), as errno is for a call that only says it failed: the
// store's writers note it, so that a write reporting only false can be told
// passing or lasting.
VLResult LastStoreWriteFailure();
void ClearStoreWriteFailure();
// Notes r when it is a failure; returns r.
VLResult NoteStoreWriteResult(VLResult r);
// 0 when bWritten, else the noted cause (a failure that noted none, a lock
// or a missing name, counts as lasting).
VLResult StoreWriteResult(bool bWritten);

// Test seam at the file layer: when set, each store write (a file replaced,
// an append to the pending change journal, a sync of written files) asks it
// with the native path first; a failure it returns is the write's result and
// nothing is written. It may be set and cleared while the threads write.
void SetStoreWriteFault(std::function<VLResult(const std::string& sPath)> fnFault);
// 0, or the failure the seam returns for the path.
VLResult StoreWriteFault(const std::string& sPath);

enum class WriteOutcome { kWritten, kLasting, kStopped };

// One thread's tries of its writes, the one way the monitor's threads try a
// write again. fnReport(true, n) before the wait after the n-th failed
// attempt (the thread's status says it is failing), fnReport(false, n) once
// written after n attempts. The wait ends when its time is out or fnStop
// says a stop came, and on nothing else: a wake-up signal is set by every
// change the thread is told of, and would have a stream try the write at
// its pace instead of the growing wait.
class StoreWriteRetry {
public:
    StoreWriteRetry(VLLogHandle& xLog, const char16_t* pszPrefix,
                    std::function<void(bool bFailing, std::uint32_t nAttempt)> fnReport,
                    std::function<bool()> fnStop);
    virtual ~StoreWriteRetry() = default;

    // Runs fnWrite (its result; StoreWriteResult for a write that says only
    // true or false) until it is written, fails lastingly or a stop comes.
    // sWhat names the write in the log lines ("the DirSync state
    // information"). A lasting failure's result is in LastResult().
    WriteOutcome Run(const VLStringWCHAR& sWhat, const std::function<VLResult()>& fnWrite);
    VLResult LastResult() const { return m_rLast; }

protected:
    // Waits out the time; false when a stop cut it short. A test's seam.
    virtual bool Wait(std::uint32_t nMilliseconds);

private:
    VLLogHandle& m_xLog;
    const char16_t* const m_pszPrefix;
    std::function<void(bool, std::uint32_t)> m_fnReport;
    std::function<bool()> m_fnStop;
    VLResult m_rLast = VLR_SUCCESS;
};

}  // namespace vl::qv::event_monitor
