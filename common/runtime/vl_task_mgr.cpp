/*
 * Runs listed tasks on worker threads under the control of one manager thread. AddTask inserts an
 * item and signals the manager, whose passes through the list dispatch it to a worker; the worker
 * calls ProcessTask and writes the outcome back through LockTask and UnlockTask. The list, the job
 * type counts and the signature each have their own mutex, and each item has a lock as well. Where
 * locks are nested, the list comes first, then the item, then the job types. Initialize must
 * succeed before tasks are accepted, and shutdown stops the workers before the list is saved and
 * cleared.
 */
#include "common/runtime/vl_task_mgr.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/core/vl_format.h"
#include "common/core/vl_md5.h"
#include "common/core/vl_time.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"

namespace vl {

namespace {

void SleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// An abandoned mutex has still passed to the waiting thread, so it must count as taken. Treated as
// a failure, it would stay owned with nobody going on to release it.
bool Taken(std::uint32_t w) {
    return w == VL_WAIT_OBJECT_0 || w == VL_WAIT_ABANDONED;
}

VLStringWCHAR W(const std::string& s) {
    return UTF8ToWString(s);
}

VLResult RemoveCacheFile(const VLStringWCHAR& sFile) {
    return fs::RemoveFile(fs::DefaultFSContext(), sFile, 1);
}

}  // namespace

VLTaskMgr::VLTaskMgr() : m_xLog(VL_LOG_CATEGORY_TASKMGR, u"TaskMgr") {
    m_xLog.SetOwnLevel(VL_LOG_LEVEL_CRITICAL);
    bool b1 = m_xTaskListMutex.Create(false);
    bool b2 = m_xStateMutex.Create(false);
    bool b3 = m_xJobTypeMutex.Create(false);
    bool b4 = m_xIDMutex.Create(false);
    bool b5 = m_xWakeup.Create();
    // Set last, from all the results together: TakeMutex and the unlock methods refuse to work
    // while this is false, so one failed Create disables the whole manager and Initialize returns
    // false.
    m_bInitialized = b1 && b2 && b3 && b4 && b5 && m_xThread.IsValid();
}

// Ends the manager thread before any member goes away. If Shutdown(true) was called earlier the
// flag is already set, and only the waiting loop is left to do.
VLTaskMgr::~VLTaskMgr() {
    m_xLog.LogInformational(u"TM: Shutting Down.");
    if (!m_bShuttingDown) {
        m_bPaused = false;
        m_bShuttingDown = true;
        m_xWakeup.Set();
    }
    // WaitForThread only polls, so the loop repeats until the thread has finished. The signal is
    // set again on each round in case the thread has gone back to waiting.
    while (!WaitForThread()) {
        m_xLog.LogInformational(u"TM: Waiting for threads to finish shutting down...");
        m_xWakeup.Set();
        SleepMs(300);
    }
    if (LockWait()) {
        m_pSignature.reset();
        m_xLog.Detach();
        Unlock();
    }
    m_mapTasks.clear();
}

// --- Locks ------------------------------------------------------------------------

bool VLTaskMgr::TakeMutex(CMutexHandle& xMutex, std::uint32_t nMilliseconds) {
    return m_bInitialized && xMutex.IsCreated() && Taken(xMutex.Wait(nMilliseconds));
}

bool VLTaskMgr::TryLockTaskList() {
    return TakeMutex(m_xTaskListMutex, 0);
}
bool VLTaskMgr::LockWaitTaskList() {
    return TakeMutex(m_xTaskListMutex, VL_INFINITE);
}
bool VLTaskMgr::UnlockTaskList() {
    return m_bInitialized && m_xTaskListMutex.Release();
}
bool VLTaskMgr::LockWait() {
    return TakeMutex(m_xStateMutex, VL_INFINITE);
}
bool VLTaskMgr::Unlock() {
    return m_bInitialized && m_xStateMutex.Release();
}
bool VLTaskMgr::LockWaitJobType() {
    return TakeMutex(m_xJobTypeMutex, VL_INFINITE);
}
bool VLTaskMgr::UnlockJobType() {
    return m_bInitialized && m_xJobTypeMutex.Release();
}

// --- State ------------------------------------------------------------------------

bool VLTaskMgr::GenerateTaskID(const std::string& sSeed, std::uint64_t nValue, std::string& sTaskID) {
    // The seed is copied before sTaskID is cleared, so a caller may pass the same string for both.
    std::string sText = sSeed;
    sTaskID.clear();
    if (!m_xIDMutex.IsCreated() || !Taken(m_xIDMutex.Wait(VL_INFINITE))) return false;
    // Incremented under its own mutex, so two threads cannot draw the same number.
    std::uint64_t nCounter = ++m_nIDCounter;
    m_xIDMutex.Release();
    AppendFormatString(sText, " %llu %llu %llu %u %u", nValue, static_cast<std::uint64_t>(GetTime()),
                       nCounter, static_cast<std::uint32_t>(::getpid()),
                       static_cast<std::uint32_t>(GetCurrentThreadIdU64()));
    return MD5ToHexString(sText, sTaskID);
}

bool VLTaskMgr::IsRunning() {
    return !m_bShuttingDown && m_xThread.IsRunning();
}
// Narrower than IsRunning: the manager thread sets m_bProcessing only after the cached tasks are
// loaded and clears it before it stops the workers. AddTask relies on this to refuse tasks at both
// ends.
bool VLTaskMgr::IsProcessing() {
    return IsRunning() && m_bProcessing;
}
bool VLTaskMgr::IsPaused() {
    return !m_bShuttingDown && m_bPaused;
}
bool VLTaskMgr::IsShuttingDown() {
    return m_bShuttingDown;
}

void VLTaskMgr::Pause() {
    if (!m_bShuttingDown) m_bPaused = true;
}

// Only clears the flag and does not signal the manager thread, so waiting tasks start on its next
// pass.
void VLTaskMgr::Resume() {
    if (!m_bShuttingDown) m_bPaused = false;
}

// The longest wait between two passes of the manager thread. AddTask and Shutdown cut it short
// through m_xWakeup; expiry is noticed only when a pass runs, so a larger value delays it.
std::uint32_t VLTaskMgr::GetPollInterval() {
    return 10000;
}
VLResult VLTaskMgr::AddTaskPreHook(VLTaskItem&) {
    return 0;
}
VLResult VLTaskMgr::ReservedTaskHook(VLTaskItem&) {
    return 0;
}

// The flag is set before the signal, so the woken thread sees it and leaves its loop. With bNoWait
// the method returns at once and the flag stays set until WaitForThread finds the thread finished.
// Otherwise it blocks until then, which includes the time the running tasks need to stop.
void VLTaskMgr::Shutdown(bool bNoWait) {
    if (m_bShuttingDown) return;
    m_bPaused = false;
    m_bShuttingDown = true;
    m_xWakeup.Set();
    if (bNoWait) return;
    while (!WaitForThread()) {
        m_xWakeup.Set();
        SleepMs(500);
    }
}

// Besides reporting, this completes the shutdown: once the thread is over it clears the shutdown
// flag and resets a finished thread object. CanStart accepts only a thread in the ready state, so
// this step must come before another Initialize.
bool VLTaskMgr::WaitForThread() {
    if (!m_xThread.IsValid() || m_xThread.GetState() == VL_THREAD_READY) {
        m_bShuttingDown = false;
        return true;
    }
    if (m_xThread.GetState() == VL_THREAD_FINISHED) {
        m_bShuttingDown = false;
        m_xThread.Reset();
        return true;
    }
    return false;
}

// Passing a null or unset signature removes the stored one and returns false, so a failed call
// does not leave the earlier signature in force.
bool VLTaskMgr::SetSignature(const VLTaskSignaturePtr& pSignature) {
    if (!LockWait()) return false;
    bool bOk = pSignature && pSignature->IsSet();
    if (bOk) {
        m_pSignature = pSignature;
    } else {
        m_pSignature.reset();
    }
    Unlock();
    return bOk;
}

// Hands out the pointer under the state lock, so a reader cannot meet SetSignature halfway through
// replacing it. The result is null when no signature is stored or the lock fails.
VLTaskSignaturePtr VLTaskMgr::CopySignature() {
    if (!LockWait()) return VLTaskSignaturePtr();
    VLTaskSignaturePtr p = m_pSignature;
    Unlock();
    return p;
}

void VLTaskMgr::SetUnsignedMode(bool bUnsigned) {
    if (!LockWait()) return;
    m_bUnsignedMode = bUnsigned;
    Unlock();
}

// The limit is compared only when AddTask admits a task. Lowering it below the present count
// removes nothing, but blocks new tasks of that type until enough listed ones are deleted. A limit
// of 0 blocks the type entirely.
void VLTaskMgr::SetJobTypeLimit(const std::string& sJobType, std::uint32_t nLimit) {
    if (!LockWaitJobType()) return;
    m_mapJobTypeLimits[sJobType] = nLimit;
    UnlockJobType();
}

// Checks what must hold before the thread starts: no earlier run left unreset, an existing cache
// directory if caching is on, and a signature state that fits the mode.
bool VLTaskMgr::CanStart() {
    if (m_xThread.IsValid() && m_xThread.GetState() != VL_THREAD_READY) return false;
    if (IsCacheEnabled() && !IsCachePathValid()) return false;
    if (!LockWait()) return false;
    bool bComplete = m_pSignature && m_pSignature->IsSet();
    // The modes exclude each other: signed mode needs a set signature, while unsigned mode refuses
    // to start when one is present.
    bool bOk = m_bUnsignedMode ? !bComplete : bComplete;
    Unlock();
    return bOk;
}

// Resets the state of a previous run and starts the manager thread. True means only that the
// thread was started: it may still be loading the cache, and AddTask returns
// VLR_TASK_MGR_NOT_RUNNING until that is done.
bool VLTaskMgr::Initialize() {
    if (!m_bInitialized || !CanStart()) return false;
    m_bShuttingDown = false;
    m_bProcessing = false;
    if (!LockWaitJobType()) return false;
    m_mapJobTypeCounts.clear();
    UnlockJobType();
    // Passes made while the thread is being started see the pause and dispatch nothing. The flag
    // is cleared whether or not the start succeeded, so a pause requested before Initialize does
    // not survive it.
    m_bPaused = true;
    bool bStarted = m_xThread.SetThreadFunction(&VLTaskMgr::TaskManagerThread) &&
                    m_xThread.SetThreadData(this) && m_xThread.Start();
    m_bPaused = false;
    return bStarted;
}

// A result of 0 can mean an empty list or a failed lock.
std::size_t VLTaskMgr::GetTaskCount() {
    if (!LockWaitTaskList()) return 0;
    std::size_t n = m_mapTasks.size();
    UnlockTaskList();
    return n;
}

// --- Tasks ------------------------------------------------------------------------

VLResult VLTaskMgr::AddTask(const std::string& sInitialData, const std::string& sTaskID) {
    return AddTask(std::string(), sInitialData, sTaskID);
}

// Validates the request, builds the item, lets the hook veto it and inserts it if its job type has
// room. The list stays locked from the duplicate check to the insertion, so two callers cannot
// both add the same ID. Each failure leaves the task unlisted.
VLResult VLTaskMgr::AddTask(const std::string& sJobType, const std::string& sInitialData,
                            const std::string& sTaskID) {
    if (sInitialData.empty() || sTaskID.empty()) return VLR_INVALID_PARAMETER;
    m_xLog.LogVerbose(u"TM:  AddTask() - Adding Task ID \"%ls\"...", W(sTaskID));
    if (!IsProcessing()) {
        m_xLog.LogError(
            u"TM:  AddTask() - Task Manager is not processing, cannot add a new task for Task ID \"%ls\".",
            W(sTaskID));
        return VLR_TASK_MGR_NOT_RUNNING;
    }
    if (!LockWaitTaskList()) return VLR_SYNC_FAILURE;
    if (m_mapTasks.count(sTaskID) != 0) {
        UnlockTaskList();
        m_xLog.LogWarning(u"TM:  AddTask() - Task ID \"%ls\" already exists in the task list.", W(sTaskID));
        return VLR_TASK_ID_EXISTS;
    }
    VLTaskItem xTask;
    xTask.SetTaskID(sTaskID);
    xTask.SetInitialData(sInitialData);
    if (!xTask.SetSignature(CopySignature()) || !xTask.IsValid()) {
        UnlockTaskList();
        return VLR_INVALID_TASK_ITEM;
    }
    // Cleared before the hook runs, so an item is persistent only if AddTaskPreHook marks it so;
    // the flag is read again after insertion to decide on the cache file.
    xTask.ClearPersistent();
    xTask.SetJobType(sJobType);
    if (!xTask.LockWait()) {
        UnlockTaskList();
        return VLR_SYNC_FAILURE;
    }
    VLResult r = AddTaskPreHook(xTask);
    if (VLFailed(r)) {
        xTask.Unlock();
        UnlockTaskList();
        m_xLog.LogError(u"TM:  AddTask() - AddTaskPreHook() called for Task ID \"%ls\", Result = %d.",
                        W(sTaskID), r);
        return r;
    }
    r = 0;
    if (!LockWaitJobType()) {
        r = VLR_SYNC_FAILURE;
    } else {
        // The check and the increment happen under one hold of the job type lock, so two callers
        // cannot take the same last place. Both helpers lock the mutex again on this thread, which
        // requires a mutex its owner can re-enter.
        if (!IsJobTypeReady(sJobType)) {
            r = VLR_BUSY_NOW;
        } else {
            UpdateJobTypeCount(sJobType, true);
            m_mapTasks.emplace(sTaskID, xTask);
            if (xTask.IsPersistent()) {
                // A failed save is only logged: the task is already listed and will run, so
                // AddTask still returns 0.
                VLResult rs = SaveTaskToCache(xTask);
                if (VLFailed(rs)) {
                    m_xLog.LogError(
                        u"TM:  AddTask() - SaveTaskToCache() called for Task ID \"%ls\", Result = %d.",
                        W(sTaskID), rs);
                }
            }
        }
        UnlockJobType();
    }
    UnlockTaskList();
    xTask.Unlock();
    // Signalled after both locks are released. The manager only tries locks, so waking it earlier
    // could make its pass skip the new task and leave it until the next wait ends.
    m_xWakeup.Set();
    // The initial data is the whole request, which may carry credentials: only its size is logged.
    if (r == 0) {
        m_xLog.LogInformational(
            u"TM:  AddTask() - Added Task ID \"%ls\", Result = %d, Task Data Length = %llu.", W(sTaskID), r,
            static_cast<std::uint64_t>(sInitialData.size()));
    } else {
        m_xLog.LogError(u"TM:  AddTask() - Added Task ID \"%ls\", Result = %d, Task Data Length = %llu.",
                        W(sTaskID), r, static_cast<std::uint64_t>(sInitialData.size()));
    }
    return r;
}

// Releases whatever the caller's item held first, so after a failure it does not still show an
// earlier task. Unlike LockTask, this takes no item lock.
VLResult VLTaskMgr::GetTask(const std::string& sTaskID, VLTaskItem& xTask) {
    xTask.ReleaseData();
    if (sTaskID.empty()) return VLR_INVALID_PARAMETER;
    if (!LockWaitTaskList()) {
        m_xLog.LogError(u"TM:  GetTask() - Failed to lock the task list for Task ID \"%ls\".", W(sTaskID));
        return VLR_SYNC_FAILURE;
    }
    auto it = m_mapTasks.find(sTaskID);
    VLResult r = VLR_TASK_NOT_LISTED;
    if (it != m_mapTasks.end()) {
        xTask.Assign(it->second);
        r = 0;
    }
    UnlockTaskList();
    return r;
}

// Gives the caller a heap-allocated item whose lock is held; UnlockTask must end both, on the same
// thread. The pointer must be null on entry, which keeps an item still held from being overwritten
// and lost.
VLResult VLTaskMgr::LockTask(const std::string& sTaskID, VLTaskItem*& pxTaskItem) {
    if (pxTaskItem != nullptr) {
        m_xLog.LogError(u"TM:  LockTask() - pxTaskItem parameter is not NULL for Task ID \"%ls\".",
                        W(sTaskID));
        return VLR_INVALID_PARAMETER;
    }
    if (sTaskID.empty()) return VLR_INVALID_PARAMETER;
    if (!LockWaitTaskList()) return VLR_SYNC_FAILURE;
    auto it = m_mapTasks.find(sTaskID);
    if (it == m_mapTasks.end()) {
        UnlockTaskList();
        m_xLog.LogInformational(u"TM:  LockTask() - Task ID \"%ls\" is not in the task list.", W(sTaskID));
        return VLR_TASK_NOT_LISTED;
    }
    VLTaskItem xTask(it->second);
    // The list stays locked while this waits for the item. A task kept locked for long can
    // therefore hold up AddTask and GetTask too, so the time between LockTask and UnlockTask
    // should be short.
    if (!xTask.LockWait()) {
        UnlockTaskList();
        return VLR_SYNC_FAILURE;
    }
    UnlockTaskList();
    // Changes left unsaved are written before the caller sees the item. If that fails, the lock is
    // given back and the caller gets the error instead of the task.
    if (xTask.IsDirty()) {
        VLResult r = SaveTaskToCache(xTask);
        if (VLFailed(r)) {
            xTask.Unlock();
            return r;
        }
    }
    pxTaskItem = new (std::nothrow) VLTaskItem(xTask);
    if (pxTaskItem == nullptr) {
        xTask.Unlock();
        return VLR_OUT_OF_MEMORY;
    }
    return 0;
}

// Saves changes while the lock is still held, then releases and deletes the item whatever the save
// returned. An error here means the cache file was not updated; the pointer is null and must not
// be unlocked again.
VLResult VLTaskMgr::UnlockTask(VLTaskItem*& pxTaskItem) {
    if (pxTaskItem == nullptr) {
        m_xLog.LogError(u"TM:  UnlockTask() - pxTaskItem parameter is NULL..");
        return VLR_NULL_POINTER;
    }
    VLResult r = 0;
    if (pxTaskItem->IsDirty()) r = SaveTaskToCache(*pxTaskItem);
    pxTaskItem->Unlock();
    delete pxTaskItem;
    pxTaskItem = nullptr;
    return r;
}

// --- Job types ----------------------------------------------------------------------

std::uint32_t VLTaskMgr::GetJobTypeCount(const std::string& sJobType) {
    if (sJobType.empty()) return 0;
    auto it = m_mapJobTypeCounts.find(sJobType);
    return it == m_mapJobTypeCounts.end() ? 0 : it->second;
}

// Types without a limit get the largest 32-bit value, so the comparison in IsJobTypeReady lets
// them through. The caller must hold the job type lock.
std::uint32_t VLTaskMgr::GetJobTypeLimit(const std::string& sJobType) {
    if (sJobType.empty()) return 0xFFFFFFFFu;
    auto it = m_mapJobTypeLimits.find(sJobType);
    return it == m_mapJobTypeLimits.end() ? 0xFFFFFFFFu : it->second;
}

bool VLTaskMgr::IsJobTypeReady(const std::string& sJobType) {
    if (!LockWaitJobType()) return false;
    // The count is taken before the new task is added. With a limit of 2, counts 0 and 1 pass and
    // count 2 is refused, so at most two such tasks are admitted.
    bool bReady = GetJobTypeCount(sJobType) < GetJobTypeLimit(sJobType);
    UnlockJobType();
    return bReady;
}

// Counts listed tasks, not running ones: AddTask and the cache load add one, and only deletion
// from the list takes one away. A finished task thus keeps its place until it expires.
bool VLTaskMgr::UpdateJobTypeCount(const std::string& sJobType, bool bIncrement) {
    if (sJobType.empty()) return true;
    if (!LockWaitJobType()) return false;
    std::uint32_t& n = m_mapJobTypeCounts[sJobType];
    if (bIncrement) {
        ++n;
    } else if (n > 0) {
        --n;
    }
    UnlockJobType();
    return true;
}

// --- Manager thread -------------------------------------------------------------------

VLResult VLTaskMgr::TaskManagerThread(VLThread*, void* pData) {
    auto* self = static_cast<VLTaskMgr*>(pData);
    if (self == nullptr) return VLR_NULL_POINTER;
    VLLogHandle& log = self->m_xLog;
    log.LogInformational(u"TM:  TaskManagerThread() - Thread has started.");
    try {
        bool bRun = true;
        if (self->IsCacheEnabled()) {
            if (self->IsCachePathValid()) {
                VLResult r = self->LoadTaskListFromCache();
                if (VLSucceeded(r)) {
                    log.LogInformational(
                        u"TM:  TaskManagerThread() - LoadTaskListFromCache() called, Result = %d.", r);
                } else {
                    log.LogError(u"TM:  TaskManagerThread() - LoadTaskListFromCache() called, Result = %d.",
                                 r);
                    bRun = false;
                }
            } else {
                log.LogError(u"TM:  TaskManagerThread() - IsCachePathValid() called, result = false.");
                bRun = false;
            }
        }
        if (bRun) {
            const std::uint32_t nPoll = self->GetPollInterval();
            log.LogVerbose(u"TM:  TaskManagerThread() - Running...");
            self->m_bProcessing = true;
            while (!self->IsShuttingDown()) {
                self->ProcessTaskList();
                self->m_xWakeup.Wait(nPoll);
            }
            log.LogInformational(u"TM:  TaskManagerThread() - Shutting down...");
            // This order matters: first AddTask begins to refuse tasks, then the workers end and
            // record their outcomes, and only then is the list saved and cleared. Saving earlier
            // would miss the final states.
            self->m_bProcessing = false;
            self->ShutdownAllTasks();
            VLResult r = self->SaveTaskListToCache();
            if (VLSucceeded(r)) {
                log.LogInformational(u"TM:  TaskManagerThread() - SaveTaskListToCache() called, Result = %d.",
                                     r);
            } else {
                log.LogError(u"TM:  TaskManagerThread() - SaveTaskListToCache() called, Result = %d.", r);
            }
            if (self->LockWaitTaskList()) {
                self->m_mapTasks.clear();
                self->UnlockTaskList();
            }
            if (self->LockWaitJobType()) {
                self->m_mapJobTypeCounts.clear();
                self->UnlockJobType();
            }
        }
    } catch (...) {
        self->m_bProcessing = false;
        log.LogCritical(u"TM:  TaskManagerThread() - ***Exception***  Thread encountered an exception.");
    }
    log.LogInformational(u"TM:  TaskManagerThread() - Thread has terminated.");
    return 0;
}

// One pass over the list. A running task past its time gets an abort request, an expired idle one
// is deleted, a waiting one is started and a finished one is logged once. Neither the list lock
// nor an item lock is waited for; what is busy is left to a later pass.
void VLTaskMgr::ProcessTaskList() {
    if (IsShuttingDown()) {
        m_xLog.LogVerbose(u"TM:  ProcessTaskList() - Task Manager is shutting down.");
        return;
    }
    if (!TryLockTaskList()) {
        m_xLog.LogInformational(u"TM:  ProcessTaskList() - Failed to lock the task list.");
        return;
    }
    const bool bPaused = IsPaused();
    for (auto it = m_mapTasks.begin(); it != m_mapTasks.end();) {
        VLTaskItem& xTask = it->second;
        const VLStringWCHAR sID = W(it->first);
        if (!xTask.TryLock()) {
            m_xLog.LogInformational(
                u"TM:  ProcessTaskList() - Failed to lock task \"%ls\", advancing to next task...", sID);
            ++it;
            continue;
        }
        if (bPaused) {
            // Nothing expires during a pause.
            xTask.Touch();
            xTask.Unlock();
            ++it;
            continue;
        }
        bool bDelete = false;
        if (xTask.IsRunning()) {
            if (xTask.IsExpired()) {
                m_xLog.LogInformational(
                    u"TM:  ProcessTaskList() - Task ID \"%ls\" has expired while running.", sID);
                // The abort is requested once. The task stays listed until its thread has ended,
                // and a later pass then deletes it as expired.
                if (!xTask.IsStopPending()) {
                    m_xLog.LogInformational(u"TM:  ProcessTaskList() - Task ID \"%ls\" abort requested.",
                                            sID);
                    xTask.RequestAbort();
                }
            }
        } else if (xTask.IsExpired()) {
            bDelete = true;
        } else if (xTask.GetTaskStatus() == VLR_TASK_NOT_STARTED) {
            VLResult r = DispatchTaskToWorkerThread(xTask);
            if (VLFailed(r)) {
                m_xLog.LogError(
                    u"TM:  ProcessTaskList() - Task ID \"%ls\" could not be started, "
                    u"DispatchTaskToWorkerThread() failed, Result = %d.",
                    sID, r);
                // Replaces the not-started status, so later passes do not try to start the task
                // again. It stays listed with the error until it expires.
                xTask.SetTaskStatus(r);
            } else {
                m_xLog.LogInformational(u"TM:  ProcessTaskList() - Task ID \"%ls\" has been started.", sID);
                xTask.SetTaskTTL(xTask.IsPersistent() ? VL_TASK_TTL_UNLIMITED : 300);
            }
        } else if (xTask.IsFinished()) {
            if (!xTask.IsFinishLogged()) {
                m_xLog.LogInformational(
                    u"TM:  ProcessTaskList() - Task ID \"%ls\" has finished executing and its thread has "
                    u"terminated.",
                    sID);
                xTask.SetFinishLogged();
            }
        }
        if (bDelete) {
            // The iterator moves on before the erase, because erasing from a map invalidates only
            // the erased element's iterator. sID is a separate copy and can still be logged
            // afterwards.
            auto itDelete = it++;
            m_xLog.LogInformational(u"TM:  ProcessTaskList() - Task ID \"%ls\" is being deleted...", sID);
            if (xTask.IsPersistent()) DeleteTaskCacheFile(itDelete->first);
            UpdateJobTypeCount(xTask.GetJobType(), false);
            // Released before the list's reference goes: the record may die with it.
            xTask.Unlock();
            m_mapTasks.erase(itDelete);
            m_xLog.LogInformational(u"TM:  ProcessTaskList() - Task ID \"%ls\" has been deleted.", sID);
            continue;
        }
        if (xTask.IsDirty()) {
            VLResult r = SaveTaskToCache(xTask);
            m_xLog.LogWarning(
                u"TM:  ProcessTaskList() - SaveTaskToCache() called for Task ID \"%ls\", Result = %d.", sID,
                r);
        }
        xTask.Unlock();
        ++it;
    }
    UnlockTaskList();
}

// ProcessTaskList calls this with the item already locked, so the lock taken here is nested and
// must be re-enterable. A failed allocation and a failed thread start both give VLR_UNSPECIFIED.
VLResult VLTaskMgr::DispatchTaskToWorkerThread(VLTaskItem& xTask) {
    if (!xTask.IsValid()) return VLR_INVALID_TASK_ITEM;
    if (!xTask.LockWait()) return VLR_SYNC_FAILURE;
    auto* pJob = new (std::nothrow) VLTaskWorkerJob{this, xTask.GetTaskID()};
    VLResult r = VLR_UNSPECIFIED;
    if (pJob != nullptr) {
        // On success the job belongs to the worker, which deletes it, so it must not be touched
        // here again. Only a failed start leaves it to be deleted below.
        if (xTask.StartWorkerThread(&VLTaskMgr::TaskWorkerThread, pJob)) {
            r = 0;
        } else {
            delete pJob;
        }
    }
    xTask.Unlock();
    return r;
}

// Runs ProcessTask for one ID and records the outcome in the listed item. The thread's own return
// value does not carry that outcome: it is 0 even when the task failed.
VLResult VLTaskMgr::TaskWorkerThread(VLThread*, void* pData) {
    auto* pJob = static_cast<VLTaskWorkerJob*>(pData);
    if (pJob == nullptr || pJob->m_pTaskMgr == nullptr) {
        delete pJob;
        return VLR_NULL_POINTER;
    }
    if (pJob->m_sTaskID.empty()) {
        delete pJob;
        return VLR_INVALID_PARAMETER;
    }
    VLTaskMgr* self = pJob->m_pTaskMgr;
    const VLStringWCHAR sID = W(pJob->m_sTaskID);
    self->m_xLog.LogVerbose(u"TM:  TaskWorkerThread() - Processing Task ID \"%ls\"...", sID);
    VLResult nFinal = VLR_EXCEPTION;
    try {
        nFinal = self->ProcessTask(pJob->m_sTaskID);
    } catch (...) {
        nFinal = VLR_EXCEPTION;
        self->m_xLog.LogCritical(
            u"TM:  TaskWorkerThread() - ***Exception***  Thread encountered an exception while processing "
            u"Task ID "
            u"\"%ls\".",
            sID);
    }
    self->m_xLog.LogInformational(u"TM:  TaskWorkerThread() - Processed Task ID \"%ls\", final status = %d.",
                                  sID, nFinal);
    // A separate try block, so that a task that threw still gets VLR_EXCEPTION as its status. If
    // the task can't be locked, for instance because it is no longer listed, the status is only
    // logged.
    try {
        VLTaskItem* pTask = nullptr;
        if (VLSucceeded(self->LockTask(pJob->m_sTaskID, pTask))) {
            pTask->SetTaskStatus(nFinal);
            pTask->Touch();
            // These two results leave the task unfinished. A ProcessTask that returns
            // VLR_TASK_NOT_STARTED also puts the item back into the state in which a later pass
            // dispatches it again.
            if (nFinal != VLR_TASK_INTERRUPTED && nFinal != VLR_TASK_NOT_STARTED) pTask->SetFinished(true);
            self->UnlockTask(pTask);
        }
    } catch (...) {
        self->m_xLog.LogCritical(
            u"TM:  TaskWorkerThread() - ***Exception***  Thread encountered an exception while doing "
            u"post-processing "
            u"work for Task ID \"%ls\".",
            sID);
    }
    self->m_xLog.LogVerbose(u"TM:  TaskWorkerThread() - Finished processing Task ID \"%ls\"...", sID);
    delete pJob;
    return 0;
}

// Repeats passes until one finds no task running or locked. There is no time limit, so shutdown
// takes as long as the slowest ProcessTask needs to react to the interrupt.
void VLTaskMgr::ShutdownAllTasks() {
    for (;;) {
        bool bRunning = false;
        // The list is held for each pass (an AddTask may still be inserting), never across the sleep.
        if (!LockWaitTaskList()) return;
        for (auto& entry : m_mapTasks) {
            VLTaskItem& xTask = entry.second;
            const VLStringWCHAR sID = W(entry.first);
            if (!xTask.TryLock()) {
                m_xLog.LogInformational(
                    u"TM:  ShutdownAllTasks() - Failed to lock task \"%ls\", advancing to next task...", sID);
                // A locked item can't be inspected, so it counts as running and forces another
                // pass.
                bRunning = true;
                continue;
            }
            if (xTask.IsRunning()) {
                bRunning = true;
                if (!xTask.IsStopPending()) {
                    m_xLog.LogInformational(
                        u"TM:  ShutdownAllTasks() - Task ID \"%ls\" is running and is being interrupted...",
                        sID);
                    xTask.RequestInterrupt();
                }
            }
            xTask.Unlock();
        }
        // Workers need the list in LockTask to store their final status. Keeping it locked during
        // the sleep would stop them from ending.
        UnlockTaskList();
        if (!bRunning) return;
        m_xLog.LogInformational(
            u"TM:  ShutdownAllTasks() - Running tasks were found, waiting for them to terminate...");
        SleepMs(500);
    }
}

// --- Cache files --------------------------------------------------------------------------

bool VLTaskMgr::IsCachePathValid() {
    return IsCacheEnabled() && fs::DirExists(m_sCacheDirectory);
}

// For ID "ab12" the name is "Task_ab12.dat". LoadTaskListFromCache takes the ID back out of this
// name, so the two must change together.
VLStringWCHAR VLTaskMgr::GetTaskCacheFile(const std::string& sTaskID) const {
    return fs::CombineFSObjSpec(m_sCacheDirectory, u"Task_") + W(sTaskID) + u".dat";
}

// Brings the file into line with the item: a valid, persistent task with no stop requested and a
// nonzero time to live is written, and in all other cases the file is removed. Callers hold the
// item's lock. With caching off it does nothing and reports success.
VLResult VLTaskMgr::SaveTaskToCache(VLTaskItem& xTask) {
    if (!IsCacheEnabled()) return 0;
    if (!IsCachePathValid()) return VLR_PATH_NOT_FOUND;
    const VLStringWCHAR sFile = GetTaskCacheFile(xTask.GetTaskID());
    if (xTask.IsTaskValid() && xTask.IsPersistent() && !xTask.IsStopRequested() && xTask.GetTaskTTL() != 0) {
        return xTask.SaveToFile(sFile) ? 0 : VLR_IO_ERROR;
    }
    RemoveCacheFile(sFile);
    return 0;
}

bool VLTaskMgr::DeleteTaskCacheFile(const std::string& sTaskID) {
    if (!IsCacheEnabled()) return true;
    if (!IsCachePathValid()) return false;
    return VLSucceeded(RemoveCacheFile(GetTaskCacheFile(sTaskID)));
}

// Rebuilds the list before the first pass. An unusable file is deleted and skipped, while a
// failure to prepare the item itself ends the load with VLR_ILLOGICAL and so keeps the manager
// from running.
VLResult VLTaskMgr::LoadTaskListFromCache() {
    if (!IsCacheEnabled()) return 0;
    if (!IsCachePathValid()) return VLR_PATH_NOT_FOUND;
    if (!LockWaitTaskList()) return VLR_SYNC_FAILURE;
    VLStringListW lstFiles;
    VLResult r = fs::DirList(m_sCacheDirectory, u"Task_*.dat", lstFiles);
    if (VLFailed(r)) {
        UnlockTaskList();
        return r;
    }
    const VLTaskSignaturePtr pSignature = CopySignature();
    VLTaskItem xTask;
    for (const VLStringWCHAR& sFile : lstFiles) {
        const VLStringWCHAR sName = fs::GetFSObjNameWithoutExtension(sFile);
        // "Task_" is five characters long, so "Task_ab12" yields "ab12". A bare "Task_" yields an
        // empty ID, and its file is deleted.
        const std::string sTaskID = WStringToUTF8(sName.size() > 5 ? sName.substr(5) : VLStringWCHAR());
        if (sTaskID.empty()) {
            m_xLog.LogError(
                u"TM:  LoadTaskListFromCache() - Missing Task ID in task item cache file \"%ls\"; deleting "
                u"file and skipping to next cache file...",
                sFile);
            RemoveCacheFile(sFile);
            continue;
        }
        // One item variable serves all files, so the previous task's data must be let go before
        // the next file is read. The signature is then set again, ahead of LoadFromFile.
        if (!xTask.ReleaseData()) {
            m_xLog.LogCritical(u"TM:  LoadTaskListFromCache() - xTaskItem.ReleaseData() failed!");
            UnlockTaskList();
            return VLR_ILLOGICAL;
        }
        if (!xTask.SetSignature(pSignature)) {
            m_xLog.LogCritical(u"TM:  LoadTaskListFromCache() - xTaskItem.SetSignature() failed!");
            UnlockTaskList();
            return VLR_ILLOGICAL;
        }
        if (!xTask.IsValid()) {
            m_xLog.LogCritical(u"TM:  LoadTaskListFromCache() - xTaskItem.IsValid() failed!");
            UnlockTaskList();
            return VLR_ILLOGICAL;
        }
        if (!xTask.LoadFromFile(sFile)) {
            m_xLog.LogError(u"TM:  LoadTaskListFromCache() - xTaskItem.LoadFromFile(\"%ls\") failed!", sFile);
            RemoveCacheFile(sFile);
            continue;
        }
        xTask.SetTaskID(sTaskID);
        if (!xTask.IsTaskValid()) {
            m_xLog.LogError(
                u"TM:  LoadTaskListFromCache() - xTaskItem.IsTaskValid() failed!  The task item cache file "
                u"was \"%ls\".",
                sFile);
            RemoveCacheFile(sFile);
            continue;
        }
        if (xTask.GetTaskTTL() == 0) {
            m_xLog.LogInformational(
                u"TM:  LoadTaskListFromCache() - xTaskItem.GetTaskTTL() returned zero.  Tasks with a "
                u"zero TTL will be discarded.  The task item cache file was \"%ls\".",
                sFile);
            RemoveCacheFile(sFile);
            continue;
        }
        // It came from the cache, so it stays there until it ends.
        xTask.SetPersistent(true);
        // Restored tasks are counted without checking the limit. A type can thus start at or above
        // its limit, and AddTask then returns VLR_BUSY_NOW for it until enough of them are
        // deleted.
        UpdateJobTypeCount(xTask.GetJobType(), true);
        m_mapTasks[sTaskID] = xTask;
    }
    UnlockTaskList();
    return 0;
}

// Runs after the workers have stopped, so it can wait for each item lock. An item that can't be
// locked or saved is logged and passed over; the result is still 0 and doesn't show such failures.
VLResult VLTaskMgr::SaveTaskListToCache() {
    if (!IsCacheEnabled()) return 0;
    if (!IsCachePathValid()) return VLR_PATH_NOT_FOUND;
    if (!LockWaitTaskList()) return VLR_SYNC_FAILURE;
    for (auto& entry : m_mapTasks) {
        const VLStringWCHAR sID = W(entry.first);
        if (!entry.second.LockWait()) {
            m_xLog.LogCritical(
                u"TM:  SaveTaskListToCache() - xTaskIter->second.LockWait() failed!  Task ID = \"%ls\".",
                sID);
            continue;
        }
        VLResult r = SaveTaskToCache(entry.second);
        if (VLFailed(r)) {
            m_xLog.LogCritical(
                u"TM:  SaveTaskListToCache() - SaveTaskToCache(xTaskIter->second) failed!  Task ID = "
                u"\"%ls\".  Result = "
                u"%d.",
                sID, r);
        }
        entry.second.Unlock();
    }
    UnlockTaskList();
    return 0;
}

}  // namespace vl
