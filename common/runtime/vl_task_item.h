// Task items: the shared, reference-counted record of one task (its input,
// its bucket of result items, status, time to live and stop requests) and the
// small handle through which every thread works with it. A task can be written
// to and read back from a signed "<TASKITEM>" file.
//
// Locking convention: the accessors do not lock. Callers take the record's
// mutex (LockWait, or the task manager's LockTask) around every sequence of
// reads and writes of the result list, the flags and the status.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"

namespace vl {

class VLTaskMgr;

// The key that signs and checks task files. The process's XML message
// signature plugs in here; a signer is shared, never changed through this
// interface, and must be safe to use from several threads.
class IVLTaskSignature {
public:
    virtual ~IVLTaskSignature() = default;
    // True when the identity and both key parts are set: only then does it sign.
    virtual bool IsSet() const = 0;
    // 32 upper-case hexadecimal digits; false with an empty output on failure.
    virtual bool GenerateSignature(const std::string& text, std::string& signature) const = 0;
    // True only for an exact match with the signature generated for the text.
    virtual bool VerifySignature(const std::string& text, const std::string& signature) const = 0;
};
using VLTaskSignaturePtr = std::shared_ptr<const IVLTaskSignature>;

// Time source of task timestamps and expiry (seconds since 1970). Defaults to
// the system clock; tests put a controllable clock in its place.
using VLTaskClock = std::int64_t (*)();
void SetTaskClock(VLTaskClock clock);  // null restores the system clock
std::int64_t TaskClockNow();

inline constexpr std::uint32_t VL_TASK_TTL_UNLIMITED = 0xFFFFFFFFu;

// Largest task file LoadFromFile reads.
inline constexpr std::uint64_t VL_TASK_FILE_MAX_BYTES = 64ull * 1024 * 1024;

class VLTaskItemData {
public:
    VLTaskItemData();
    VLTaskItemData(const VLTaskItemData&) = delete;
    VLTaskItemData& operator=(const VLTaskItemData&) = delete;

    void AddRef();
    // Destroys the record when the last reference goes (or at once when the
    // record is not ready).
    void Release();

    bool TryLock();        // 0 ms
    bool LockWait();       // no limit
    bool LockWaitTimed();  // 1000 ms
    bool Unlock();

    bool IsReady() const { return m_bReady; }
    // Texts empty, timestamp 0, TTL unlimited, status 72, flags false,
    // signature cleared, result list empty.
    void Reset();

private:
    friend class VLTaskItem;
    ~VLTaskItemData();
    // Takes the mutex (an abandoned one counts as taken).
    bool TakeMutex(std::uint32_t nMilliseconds);

    CMutexHandle m_xMutex;
    VLThread m_xThread;
    std::string m_sInitialData;
    std::string m_sResultData;
    std::string m_sJobType;
    // Touched by every copy of a handle, under the task's mutex or not.
    std::atomic<std::int64_t> m_nTimestamp{0};
    std::uint32_t m_nTTL = VL_TASK_TTL_UNLIMITED;
    VLResult m_nStatus = VLR_TASK_NOT_STARTED;
    bool m_bInterruptRequested = false;
    bool m_bStopRequested = false;
    bool m_bFinished = false;
    std::atomic<bool> m_bPersistent{false};
    bool m_bTaskValid = false;
    std::atomic<bool> m_bDirty{false};
    bool m_bFinishLogged = false;
    VLTaskSignaturePtr m_pSignature;
    std::deque<std::string> m_lstResults;
    // Who started the task (session or user); empty when nobody claimed it.
    VLStringWCHAR m_sOwner;
    bool m_bReady = false;
    std::atomic<std::int32_t> m_nRefCount{1};
};

class VLTaskItem {
public:
    VLTaskItem();
    // Shares the other's record; touches it.
    VLTaskItem(const VLTaskItem& other);
    VLTaskItem& operator=(const VLTaskItem& other);
    ~VLTaskItem();

    bool Assign(const VLTaskItem& other);
    // Drops the record, clears the task ID and starts a fresh record.
    bool ReleaseData();
    bool Reinitialize(const std::string& sInitialData);

    bool LockWait();
    bool LockWaitTimed();
    bool TryLock();
    bool Unlock();

    bool IsValid() const { return m_bValid; }
    bool IsTaskValid() const;

    bool SetSignature(const VLTaskSignaturePtr& pSignature);
    VLTaskSignaturePtr GetSignature() const;

    std::string GetTaskID() const { return m_sTaskID; }
    void SetTaskID(const std::string& sTaskID);
    std::string GetJobType() const;
    void SetJobType(const std::string& sJobType);
    std::string GetInitialData();
    void SetInitialData(const std::string& sInitialData);
    std::string GetResultData();
    void SetResultData(const std::string& sResultData);
    std::uint32_t GetTaskTTL();
    void SetTaskTTL(std::uint32_t nSeconds);
    VLResult GetTaskStatus() const;
    void SetTaskStatus(VLResult nStatus);
    bool IsFinished() const;
    void SetFinished(bool bFinished);
    bool IsPersistent() const;
    void ClearPersistent();
    // A derived task manager makes tasks persistent (for example in its
    // AddTaskPreHook); the system itself never does.
    void SetPersistent(bool bPersistent);
    bool IsDirty() const;
    bool IsFinishLogged() const;
    void SetFinishLogged();
    std::int64_t GetTimestamp() const;
    void Touch();

    // The session or user that started the task.
    VLStringWCHAR GetOwner() const;
    void SetOwner(const VLStringWCHAR& sOwner);

    bool IsRunning();
    bool IsExpired();
    bool IsStopPending();
    bool IsStopRequested() const;
    bool IsInterruptRequested() const;
    void RequestAbort();
    void RequestInterrupt();
    VLResult CheckInterrupt();
    VLResult GetTaskBucketStatus();
    VLResult ExpireWhenConsumed();

    void AddResultDataItem(const std::string& sItem);
    void AddResultDataItems(const std::vector<std::string>& lstItems);
    void TakeResultDataItems(std::uint64_t nCount);
    std::uint64_t GetResultDataItemCount() const;
    // Copies of the first nCount items (all when fewer).
    std::vector<std::string> PeekResultDataItems(std::uint64_t nCount) const;

    // Starts the task's worker thread with the given function and data (again
    // once an earlier run has ended). False when it cannot be started.
    bool StartWorkerThread(VLThreadFunction pfnThread, void* pData);

    std::string GetStateData();
    std::string ToXML(bool bWithSignature);
    bool SaveToFile(const VLStringWCHAR& sFileSpec);
    bool LoadFromFile(const VLStringWCHAR& sFileSpec);

private:
    void Touch(VLTaskItemData& d);
    void UpdateTaskValid();
    void Attach(VLTaskItemData* pData);

    bool m_bValid = false;
    VLTaskItemData* m_pData = nullptr;
    std::string m_sTaskID;
};

}  // namespace vl
