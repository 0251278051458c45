// The task manager: a list of tasks, one manager thread that starts waiting
// tasks, stops those that outlive their time to live and deletes expired ones,
// and one worker thread per started task. Tasks can be kept across restarts as
// signed "Task_<ID>.dat" files in a cache directory.
//
// A program derives from VLTaskMgr, supplies ProcessTask and IsCacheEnabled,
// and calls Shutdown(false) in its own destructor (the manager's threads call
// the derived class's virtual operations).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/runtime/vl_log_handle.h"
#include "common/runtime/vl_task_item.h"

namespace vl {

class VLTaskMgr;

// What a worker thread gets: its manager and the task to run.
struct VLTaskWorkerJob {
    VLTaskMgr* m_pTaskMgr = nullptr;
    std::string m_sTaskID;
};

class VLTaskMgr {
public:
    VLTaskMgr();
    VLTaskMgr(const VLTaskMgr&) = delete;
    VLTaskMgr& operator=(const VLTaskMgr&) = delete;
    virtual ~VLTaskMgr();

    // MD5 of the seed and " value time counter pid tid": 32 upper-case hex digits.
    virtual bool GenerateTaskID(const std::string& sSeed, std::uint64_t nValue, std::string& sTaskID);
    virtual bool IsRunning();
    virtual bool IsProcessing();
    virtual bool IsPaused();
    virtual bool IsShuttingDown();
    virtual void Shutdown(bool bNoWait);
    // True when the manager thread has ended or never started (does not block).
    virtual bool WaitForThread();
    virtual void Pause();
    virtual void Resume();
    virtual std::uint32_t GetPollInterval();
    virtual VLResult AddTaskPreHook(VLTaskItem& xTask);
    virtual VLResult ReservedTaskHook(VLTaskItem& xTask);
    virtual VLResult ProcessTask(const std::string& sTaskID) = 0;
    virtual bool IsCacheEnabled() = 0;

    bool SetSignature(const VLTaskSignaturePtr& pSignature);
    bool Initialize();

    VLResult AddTask(const std::string& sJobType, const std::string& sInitialData,
                     const std::string& sTaskID);
    VLResult AddTask(const std::string& sInitialData, const std::string& sTaskID);
    VLResult GetTask(const std::string& sTaskID, VLTaskItem& xTask);
    VLResult LockTask(const std::string& sTaskID, VLTaskItem*& pxTaskItem);
    VLResult UnlockTask(VLTaskItem*& pxTaskItem);

    // Number of listed tasks (for inspection).
    std::size_t GetTaskCount();

protected:
    // The cache directory; set before Initialize by a manager that keeps cache files.
    void SetCacheDirectory(const VLStringWCHAR& sDirectory) { m_sCacheDirectory = sDirectory; }
    const VLStringWCHAR& GetCacheDirectory() const { return m_sCacheDirectory; }
    // Unsigned mode lets the manager start before it has a signature.
    void SetUnsignedMode(bool bUnsigned);
    // A maximum number of listed tasks of a job type.
    void SetJobTypeLimit(const std::string& sJobType, std::uint32_t nLimit);

    VLLogHandle m_xLog;

private:
    static VLResult TaskManagerThread(VLThread* pThread, void* pData);
    static VLResult TaskWorkerThread(VLThread* pThread, void* pData);

    bool CanStart();
    void ProcessTaskList();
    void ShutdownAllTasks();
    VLResult DispatchTaskToWorkerThread(VLTaskItem& xTask);
    bool IsJobTypeReady(const std::string& sJobType);
    bool UpdateJobTypeCount(const std::string& sJobType, bool bIncrement);
    std::uint32_t GetJobTypeCount(const std::string& sJobType);
    std::uint32_t GetJobTypeLimit(const std::string& sJobType);
    // Takes one of the manager's mutexes (an abandoned one counts as taken).
    bool TakeMutex(CMutexHandle& xMutex, std::uint32_t nMilliseconds);
    bool LockWaitJobType();
    bool UnlockJobType();
    bool TryLockTaskList();
    bool LockWaitTaskList();
    bool UnlockTaskList();
    bool LockWait();
    bool Unlock();
    bool IsCachePathValid();
    VLStringWCHAR GetTaskCacheFile(const std::string& sTaskID) const;
    VLResult LoadTaskListFromCache();
    VLResult SaveTaskListToCache();
    VLResult SaveTaskToCache(VLTaskItem& xTask);
    bool DeleteTaskCacheFile(const std::string& sTaskID);
    VLTaskSignaturePtr CopySignature();

    bool m_bInitialized = false;
    std::map<std::string, VLTaskItem> m_mapTasks;
    CMutexHandle m_xTaskListMutex;
    CMutexHandle m_xStateMutex;
    CMutexHandle m_xJobTypeMutex;
    VLStringWCHAR m_sCacheDirectory;
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bShuttingDown{false};
    std::atomic<bool> m_bProcessing{false};
    CSignal m_xWakeup;
    VLThread m_xThread;
    CMutexHandle m_xIDMutex;
    std::uint64_t m_nIDCounter = 0;
    std::map<std::string, std::uint32_t> m_mapJobTypeCounts;
    std::map<std::string, std::uint32_t> m_mapJobTypeLimits;
    VLTaskSignaturePtr m_pSignature;
    bool m_bUnsignedMode = false;
};

}  // namespace vl
