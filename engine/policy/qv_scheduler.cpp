/*
 * Moves schedules from the database table to execution in two steps, each with its own thread,
 * list and semaphore. SchedulingThread fills m_vQueue through LoadQueue and passes due ids through
 * QueueScheduledTask to m_xRunList. ExecutionThread takes them from there, and RunTask reads the
 * row again, dispatches the command and writes the next run to the table, where a later LoadQueue
 * finds it. UpdateSchedule is called from outside: it saves first, then edits m_vQueue and wakes
 * the scheduling thread. InitializeSchedules empties the queue and recomputes next runs, so it
 * belongs before ResumeSchedules.
 */
#include "engine/policy/qv_scheduler.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "common/core/vl_time.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::engine {

namespace {

using vl::qv::Int64Param;
using vl::sql::SQLParamList;

// The whole hours the queue holds; the scheduling thread never sleeps past
// the next load.
constexpr std::int64_t kHour = 3600;
// Serves as the execution thread's wait without a time limit and, divided by 1000, as the ceiling
// in seconds for the scheduling thread's wait.
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
// "The specified policy was not found." (the policy cache's code).
constexpr VLResult kPolicyNotFound = 530;

CXMLPropertyValue Flag(bool b) {
    return CXMLPropertyValue(static_cast<std::int32_t>(b ? 1 : 0));
}
CXMLPropertyValue Number(std::int64_t n) {
    return Int64Param(n);
}
CXMLPropertyValue Text(const VLStringWCHAR& s) {
    return CXMLPropertyValue(s);
}

// A column missing from the row reads as 0, so callers cannot tell it from a stored 0.
std::int64_t IntColumn(const vl::sql::SQLRow& xRow, const char16_t* pszName) {
    const auto it = xRow.find(pszName);
    return it == xRow.end() ? 0 : vl::WStringToInt64(it->second);
}

// The columns both statements write, in order (without system and id).
SQLParamList ScheduleValues(QVSchedule& x) {
    // Values are bound by position: these fifteen match kUpdateScheduleSQL up to its id, and
    // SaveSchedule adds the sixteenth. A new column has to be added here and in both statements at
    // the same place.
    return {Flag(x.IsEnabled()),       Number(x.GetStartDate()),      Number(x.GetTimeOffset()),
            Number(x.GetRecurrence()), Number(x.GetWeeklyDay()),      Number(x.GetMonthlyRecurrence()),
            Number(x.GetMonthlyDay()), Number(x.GetMonthlyOrdinal()), Number(x.GetMonthlyOrdinalDay()),
            Number(x.GetNextRun()),    Number(x.GetCommand()),        Text(x.GetParamData()),
            Text(x.GetDescription()),  Text(x.GetUserGUID()),         Number(x.GetPolicyID())};
}

}  // namespace

std::int64_t QVSchedulerClock::Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// A failed wait counts as not acquired, just like a timeout; SchedulingThread then looks at the
// clock to decide whether a load is due.
bool QVSchedulerClock::Wait(CSemaphoreHandle& xSemaphore, std::uint32_t nMilliseconds) {
    return xSemaphore.Wait(nMilliseconds) == VL_WAIT_OBJECT_0;
}

// Compares instead of subtracting, since the difference of two 64-bit values may not fit the
// 32-bit result. The id breaks ties: id 7 at 100 against id 3 at 100 gives 1, so id 3 goes first.
std::int32_t QVScheduler::QVScheduleEntry::Compare(const QVScheduleEntry& other) const {
    if (m_nNextRun != other.m_nNextRun) return m_nNextRun < other.m_nNextRun ? -1 : 1;
    if (m_nID != other.m_nID) return m_nID < other.m_nID ? -1 : 1;
    return 0;
}

// m_pClock may point into this object, at m_xSystemClock. A clock passed in has to outlive the
// scheduler, because both threads read it until they end.
QVScheduler::QVScheduler(QVSchedulerClock* pClock) : m_pClock(pClock != nullptr ? pClock : &m_xSystemClock) {}

// Both threads work on this object, so they have to end before its members are destroyed.
QVScheduler::~QVScheduler() {
    Stop();
}

// The logger pointer is released here once both handles are attached. With null globals or no
// logger the handles stay as they were, and the result is still 0.
VLResult QVScheduler::Load(QVGlobalState* pGlobals) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    m_pGlobals = pGlobals;
    m_xDispatcher.SetGlobals(pGlobals);
    if (VLLogger* pLogger = pGlobals != nullptr ? pGlobals->GetLogger() : nullptr; pLogger != nullptr) {
        m_xLog.AttachLogger(pLogger);
        m_xDispatcher.AttachLogger(pLogger);
        pLogger->Release();
    }
    return 0;
}

// Starts from the next whole UTC hour after now: 7800 gives 7800 - 600 + 3600 = 10800, and exactly
// 7200 gives 10800 too. LoadQueue takes the result as the end of its window, SchedulingThread as
// the time to reload.
void QVScheduler::SetNextLoadTime() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    const std::int64_t nNow = m_pClock->Now();
    std::int64_t t = nNow - (nNow % kHour) + kHour;
    // The offset is asked for the load time, not for now, so a daylight change between the two is
    // counted.
    const std::int64_t nOffset = vl::GetLocalTimeOffset(vl::IsDaylightTime(t));
    // Only an offset of less than an hour moves the load off the UTC hour.
    if (nOffset > -kHour && nOffset < kHour) t -= nOffset;
    // Subtracting a positive offset can land at or before now. At 9600 with an offset of 1800, t
    // drops from 10800 to 9000, which has passed, so it becomes 12600.
    if (nOffset > 0 && t <= nNow) t += kHour;
    m_nNextLoadTime = t;
}

bool QVScheduler::IsStarted() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return m_bStarted;
}

std::int64_t QVScheduler::GetNextLoadTime() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return m_nNextLoadTime;
}

// SetNextLoadTime takes the scheduler lock again while it is held here, so that lock has to be
// re-entrant.
VLResult QVScheduler::InitializeSchedules() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    SetNextLoadTime();
    {
        std::lock_guard<std::mutex> xQueue(m_xQueueLock);
        m_vQueue.clear();
    }
    CMTALock xDatabase(static_cast<CMultiThreadedAccess*>(&m_xDatabaseLock));
    vl::sql::SQLQuery xQuery(m_xLog);
    // Covers the whole table: a run cut short by a stop leaves its mark set, and this is where it
    // is cleared.
    VLResult r = xQuery.ExecuteNonQuery(u"UPDATE schedules set in_progress = ?", {Flag(false)});
    if (VLSucceeded(r)) {
        vl::sql::SQLRowList xRows;
        // System schedules need a fresh next run because LoadQueue skips those that lie before its
        // start. Other schedules are loaded even when overdue, so theirs stay as stored.
        r = xQuery.Execute(xRows, u"SELECT * from schedules WHERE enabled = ? AND system = ?",
                           {Flag(true), Flag(true)});
        for (const auto& xRow : xRows) {
            QVSchedule xSchedule;
            // A row that does not load, or for which CalculateNextRun fails, keeps its stored next
            // run, and the loop goes on with the rest.
            if (!xSchedule.LoadFromRow(xRow) || !xSchedule.CalculateNextRun(m_pClock->Now())) continue;
            r = xQuery.ExecuteNonQuery(u"UPDATE schedules SET next_run =? WHERE id =?",
                                       {Number(xSchedule.GetNextRun()), Number(xSchedule.GetID())});
            m_xLog.Log(VLFailed(r) ? VL_LOG_LEVEL_ERROR : VL_LOG_LEVEL_VERBOSE,
                       u"Sched: Updated System Scheduled Task %lld, Result = %d.",
                       static_cast<long long>(xSchedule.GetID()), r);
        }
    }
    m_xLog.Log(VLFailed(r) ? VL_LOG_LEVEL_ERROR : VL_LOG_LEVEL_INFORMATIONAL,
               u"Sched: Attempted initial Database initialization, Result = %d.", r);
    return r;
}

// A thread already running is left alone and counts as started. Otherwise data and function are
// set before Start, since the thread procedure reaches this object through pData; the chain ends
// at the first step that fails.
VLResult QVScheduler::StartThread(VLThread& xThread, VLThreadFunction pfn) {
    if (xThread.IsRunning()) return 0;
    xThread.Reset();
    const bool bStarted = xThread.SetThreadData(this) && xThread.SetThreadFunction(pfn) && xThread.Start();
    return bStarted ? 0 : VLR_UNSPECIFIED;
}

VLResult QVScheduler::ResumeSchedules() {
    std::lock_guard<std::mutex> xRun(m_xRunLock);
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        // Has to come before the threads start: LoadQueue takes this time as its upper bound. On a
        // scheduler already started, it is the one thing this method does.
        SetNextLoadTime();
        if (m_bStarted) return 0;
        // Set before the threads start and kept when one fails to, so that a later Stop still ends
        // the one that did start.
        m_bStarted = true;
    }
    m_xLog.LogInformational(u"Sched: Starting Scheduler Subsystem...");
    const VLResult rScheduling = StartThread(m_xSchedulingThread, &QVScheduler::SchedulingThreadProc);
    const VLResult rExecution = StartThread(m_xExecutionThread, &QVScheduler::ExecutionThreadProc);
    return VLFailed(rScheduling) || VLFailed(rExecution) ? VLR_UNSPECIFIED : 0;
}

VLResult QVScheduler::Stop() {
    std::lock_guard<std::mutex> xRun(m_xRunLock);
    {
        // Held for the check alone. The scheduling thread takes this lock in GetNextLoadTime and
        // SetNextLoadTime, so keeping it during the waits below would deadlock.
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (!m_bStarted) return 0;
    }
    m_xLog.LogInformational(u"Sched: Stopping Scheduler Subsystem...");
    // A thread started a moment ago may not be running yet; it still must see
    // the request, or it would wait out the hour. Start resets the flag.
    m_xSchedulingThread.RequestInterrupt();
    m_xExecutionThread.RequestInterrupt();
    // Either thread may be blocked on its semaphore, the execution thread without a time limit.
    // The requests above come first, or a woken thread could find no flag and go back to waiting.
    m_xQueueSemaphore.Release();
    m_xRunSemaphore.Release();
    m_xLog.LogInformational(u"Sched: Waiting for the Main Scheduling Thread to finish...");
    while (!m_xSchedulingThread.WaitForFinish(100)) {
    }
    m_xLog.LogInformational(u"Sched: Waiting for the Schedule Execution Threads to finish...");
    // There is no overall limit: Stop takes as long as the command that RunTask is executing. Ids
    // still in m_xRunList stay there for the next ResumeSchedules.
    while (!m_xExecutionThread.WaitForFinish(100)) {
    }
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        m_bStarted = false;
    }
    m_xLog.LogInformational(u"Sched: Scheduling Stopped.");
    return 0;
}

void QVScheduler::SortQueue() {
    std::lock_guard<std::mutex> xQueue(m_xQueueLock);
    std::stable_sort(m_vQueue.begin(), m_vQueue.end());
}

std::vector<QVScheduler::QVScheduleEntry> QVScheduler::GetQueue() {
    std::lock_guard<std::mutex> xQueue(m_xQueueLock);
    return m_vQueue;
}

// ExecutionThread takes an id off the list and sets m_bExecuting under this same lock, so a task
// being taken over shows in one or the other. Entries still in m_vQueue do not count.
bool QVScheduler::IsIdle() {
    std::lock_guard<std::mutex> xQueue(m_xQueueLock);
    return m_xRunList.empty() && !m_bExecuting;
}

// Appends the runs before the next load time, which is itself excluded: with a next load of 10800,
// a run at 10800 is left for the following load. The lower bound nFrom applies to system
// schedules; others have none, so a run missed while the engine was down is picked up late.
void QVScheduler::LoadQueue(std::int64_t nFrom) {
    // Read first, because the scheduler lock comes before the database lock in the lock order.
    const std::int64_t nUntil = GetNextLoadTime();
    CMTALock xDatabase(static_cast<CMultiThreadedAccess*>(&m_xDatabaseLock));
    vl::sql::SQLQuery xQuery(m_xLog);
    vl::sql::SQLRowList xRows;
    const VLResult r = xQuery.Execute(xRows,
                                      u"SELECT id, next_run from schedule_queue_view WHERE (system = ? AND "
                                      u"next_run >= ? AND next_run < ?) OR (system = 0 AND next_run < ?)",
                                      {Flag(true), Number(nFrom), Number(nUntil), Number(nUntil)});
    {
        std::lock_guard<std::mutex> xQueue(m_xQueueLock);
        for (const auto& xRow : xRows)
            m_vQueue.emplace_back(IntColumn(xRow, u"id"), IntColumn(xRow, u"next_run"));
        // The rows arrive in no set order and join whatever is already queued, so the whole queue
        // is sorted; SchedulingThread relies on the earliest run being at the front.
        std::stable_sort(m_vQueue.begin(), m_vQueue.end());
    }
    m_xLog.Log(VLFailed(r) ? VL_LOG_LEVEL_ERROR : VL_LOG_LEVEL_INFORMATIONAL,
               u"Sched: Loaded %lld tasks scheduled for the next %lld seconds, Result = %d.",
               static_cast<long long>(xRows.size()), static_cast<long long>(nUntil - nFrom), r);
}

bool QVScheduler::StopRequested(VLThread& xThread) {
    return xThread.IsInterruptRequested() || xThread.IsStopRequested();
}

VLResult QVScheduler::SchedulingThreadProc(VLThread* pThread, void* pData) {
    if (pData == nullptr || pThread == nullptr) return VLR_INVALID_PARAMETER;
    return static_cast<QVScheduler*>(pData)->SchedulingThread(*pThread);
}

VLResult QVScheduler::ExecutionThreadProc(VLThread* pThread, void* pData) {
    if (pData == nullptr || pThread == nullptr) return VLR_INVALID_PARAMETER;
    return static_cast<QVScheduler*>(pData)->ExecutionThread(*pThread);
}

// Each pass takes the due entries off the queue, hands them over, and then sleeps until the next
// run or the next load, or until UpdateSchedule or Stop releases the semaphore.
VLResult QVScheduler::SchedulingThread(VLThread& xThread) {
    bool bEmpty = false;
    {
        std::lock_guard<std::mutex> xQueue(m_xQueueLock);
        bEmpty = m_vQueue.empty();
    }
    if (bEmpty) LoadQueue(m_pClock->Now());
    while (!StopRequested(xThread)) {
        const std::int64_t nNow = m_pClock->Now();
        const std::int64_t nNextLoad = GetNextLoadTime();
        // Stays 0 when the loop below empties the queue. That pass ends without sleeping, and the
        // next one finds the queue empty and waits for the load.
        std::int64_t nWait = 0;
        std::vector<std::int64_t> vDue;
        {
            std::lock_guard<std::mutex> xQueue(m_xQueueLock);
            if (m_vQueue.empty()) {
                nWait = std::max<std::int64_t>(nNextLoad - nNow, 0);
                m_xLog.LogInformational(
                    u"Sched, ST: No Scheduled tasks set to execute today. Scheduled Tasks for "
                    u"tomorrow will be loaded in %u seconds.",
                    static_cast<std::uint32_t>(nWait));
            }
            // With entries at 100 and 200 and the time at 150, the first goes to vDue and the
            // second sets a wait of 50 and ends the loop.
            while (!m_vQueue.empty()) {
                const QVScheduleEntry xHead = m_vQueue.front();
                if (xHead.m_nNextRun > nNow) {
                    nWait = xHead.m_nNextRun - nNow;
                    m_xLog.LogInformational(
                        u"Sched, ST: Waiting for the next Scheduled Task. Task ID %lld will be "
                        u"executed in %u seconds.",
                        static_cast<long long>(xHead.m_nID), static_cast<std::uint32_t>(nWait));
                    break;
                }
                m_xLog.LogInformational(u"Sched, ST: Time to run Scheduled Task %lld.",
                                        static_cast<long long>(xHead.m_nID));
                vDue.push_back(xHead.m_nID);
                m_vQueue.erase(m_vQueue.begin());
            }
        }
        // Marked outside the queue's lock: the run list shares it.
        for (const std::int64_t nID : vDue) QueueScheduledTask(nID);
        // A wait beyond the millisecond range is cut to the next load.
        if (nNextLoad > nNow) nWait = std::min(nWait, nNextLoad - nNow);
        // At most 4294967 seconds, so that nWait * 1000 below is at most 4294967000 and fits 32
        // bits.
        nWait = std::min<std::int64_t>(nWait, kForever / 1000);
        const bool bAcquired = m_pClock->Wait(m_xQueueSemaphore, static_cast<std::uint32_t>(nWait * 1000));
        if (StopRequested(xThread)) break;
        if (bAcquired) {
            m_xLog.LogDebug(u"Sched, ST: Acquired Semaphore, nTimeout is %u seconds.",
                            static_cast<std::uint32_t>(nWait));
            SortQueue();
        } else if (m_pClock->Now() >= nNextLoad) {
            // The new end has to be set before LoadQueue reads it. The window starts at the old
            // load time rather than at now, so that windows meet without a gap: waking at 7205 for
            // a load due at 7200 still covers runs from 7200 on.
            SetNextLoadTime();
            LoadQueue(nNextLoad);
        }
    }
    return 0;
}

// Can also be called to run a schedule ahead of its time, since RunTask does not look at next_run.
VLResult QVScheduler::QueueScheduledTask(std::int64_t nID) {
    VLResult r = 0;
    {
        CMTALock xDatabase(static_cast<CMultiThreadedAccess*>(&m_xDatabaseLock));
        vl::sql::SQLQuery xQuery(m_xLog);
        r = xQuery.ExecuteNonQuery(u"UPDATE schedules SET in_progress=? WHERE id=?",
                                   {Flag(true), Number(nID)});
    }
    if (VLFailed(r)) {
        m_xLog.LogError(u"Sched: Failed to queue Scheduled Task %llu to Run, Result = %d.",
                        static_cast<unsigned long long>(nID), r);
        return VLR_INVALID_PARAMETER;
    }
    m_xLog.LogInformational(u"Sched: Successfully queued Scheduled Task %llu to Run.",
                            static_cast<unsigned long long>(nID));
    {
        std::lock_guard<std::mutex> xQueue(m_xQueueLock);
        m_xRunList.push_back(nID);
    }
    // Released after the push, so that the woken thread finds the id.
    m_xRunSemaphore.Release();
    return r;
}

VLResult QVScheduler::ExecutionThread(VLThread& xThread) {
    for (;;) {
        m_xRunSemaphore.Wait(kForever);
        // Checked before the list, so a stop leaves waiting ids where they are instead of running
        // them first.
        if (StopRequested(xThread)) break;
        std::int64_t nID = -1;
        {
            std::lock_guard<std::mutex> xQueue(m_xQueueLock);
            // Stop releases the semaphore without adding an id, so a count left over from it can
            // wake the thread for an empty list.
            if (m_xRunList.empty()) continue;
            nID = m_xRunList.front();
            m_xRunList.pop_front();
            m_bExecuting = true;
        }
        RunTask(nID, xThread);
        std::lock_guard<std::mutex> xQueue(m_xQueueLock);
        m_bExecuting = false;
    }
    return 0;
}

// Reads the row anew, so changes saved after the id was queued take effect. The database lock is
// held for this read and again for the final update, but not during the command, which could
// otherwise block other database work for as long as it runs.
void QVScheduler::RunTask(std::int64_t nID, VLThread& xThread) {
    const auto nLogID = static_cast<unsigned long long>(nID);
    QVSchedule xSchedule;
    vl::sql::SQLRow xRow;
    VLResult r = 0;
    {
        CMTALock xDatabase(static_cast<CMultiThreadedAccess*>(&m_xDatabaseLock));
        vl::sql::SQLQuery xQuery(m_xLog);
        r = xQuery.ExecuteSingleRow(u"SELECT * from schedules WHERE id = ?", {Number(nID)}, xRow);
        if (VLFailed(r) || xRow.empty()) {
            m_xLog.LogError(
                u"Sched, RT: Failed to load Scheduled Task %llu command and param data, Result = %d.", nLogID,
                r);
            return;
        }
        if (!xSchedule.LoadFromRow(xRow)) {
            m_xLog.LogError(u"Sched, RT: Failed to load Scheduled Task %llu. The database record is invalid.",
                            nLogID);
            return;
        }
        // Saved disabled after it was queued: it does not run.
        if (!xSchedule.IsEnabled()) {
            r = xQuery.ExecuteNonQuery(u"UPDATE schedules SET in_progress=? WHERE id=?",
                                       {Flag(false), Number(nID)});
            m_xLog.LogInformational(
                u"Sched, RT: Scheduled Task %llu is disabled and was not run, Result = %d.", nLogID, r);
            return;
        }
    }
    // The command has not run yet, so next_run and last_run stay as stored.
    if (StopRequested(xThread)) return;
    m_xLog.LogDebug(u"Sched, RT: Executing Scheduled Task %llu, command: %d, param_data: %ls.", nLogID,
                    xSchedule.GetCommand(), xSchedule.GetParamData());
    // Taken before the command and used both for last_run and for computing the next run, so the
    // command's duration does not shift the schedule: a run from 1000 to 1600 is stored with
    // last_run 1000.
    const std::int64_t nStart = m_pClock->Now();
    VLStringWCHAR sXML;
    // The schedule itself, as XML, is the request; RunPolicyGroupSync, for one, loads it back. If
    // saving fails, no command runs, but the failure is still stored below as last_run_status.
    r = xSchedule.SaveToXML(sXML, 0, XMLLayoutFragment);
    if (VLSucceeded(r)) {
        std::string sReply;
        r = m_xDispatcher.ExecuteCommand(vl::WStringToUTF8(sXML), xSchedule.GetCommand(), sReply);
    }
    m_xLog.Log(VLFailed(r) ? VL_LOG_LEVEL_ERROR : VL_LOG_LEVEL_INFORMATIONAL,
               u"Sched, RT: Scheduled Task %llu executed, Result = %d.", nLogID, r);
    // Applies whatever the result: a one-time task that failed is disabled as well and not tried
    // again.
    if (xSchedule.GetRecurrence() == ScheduleRecurrenceOnce) {
        m_xLog.LogInformational(
            u"Sched, RT: This is the last execution for Scheduled Task %llu. The task will be disabled.",
            nLogID);
        xSchedule.SetEnabled(false);
        xSchedule.SetNextRun(0);
    } else {
        xSchedule.CalculateNextRun(nStart);
    }
    CMTALock xDatabase(static_cast<CMultiThreadedAccess*>(&m_xDatabaseLock));
    if (!xDatabase) return;
    vl::sql::SQLQuery xQuery(m_xLog);
    const VLResult rUpdate = xQuery.ExecuteNonQuery(
        u"UPDATE schedules SET enabled=?,in_progress=?,next_run=?,last_run=?,last_run_status=? WHERE id=?",
        {Flag(xSchedule.IsEnabled()), Flag(false), Number(xSchedule.GetNextRun()), Number(nStart),
         CXMLPropertyValue(static_cast<std::int32_t>(r)), Number(nID)});
    m_xLog.Log(VLFailed(rUpdate) ? VL_LOG_LEVEL_ERROR : VL_LOG_LEVEL_INFORMATIONAL,
               u"Sched, RT: Database entry for Scheduled Task %llu updated, Result = %d.", nLogID, rUpdate);
}

// Computes the next run before saving, so that the table gets the same value as the queue. The
// caller's object is changed: it receives the next run and, when it was new, its id.
VLResult QVScheduler::UpdateSchedule(QVSchedule& xSchedule) {
    if (!xSchedule.IsValid()) return VLR_INVALID_PARAMETER;
    xSchedule.CalculateNextRun(m_pClock->Now());
    const VLResult r = SaveSchedule(xSchedule);
    if (VLSucceeded(r)) {
        // Read after the save, because a new schedule gets its id there.
        const std::int64_t nID = xSchedule.GetID();
        const std::int64_t nNextRun = xSchedule.GetNextRun();
        const bool bEnabled = xSchedule.IsEnabled();
        const std::int64_t nNextLoad = GetNextLoadTime();  // before the queue's lock
        bool bChanged = false;
        {
            std::lock_guard<std::mutex> xQueue(m_xQueueLock);
            const auto it = std::find_if(m_vQueue.begin(), m_vQueue.end(),
                                         [&](const QVScheduleEntry& x) { return x.m_nID == nID; });
            if (!bEnabled) {
                // A disabled schedule leaves the queue.
                bChanged = it != m_vQueue.end();
                if (bChanged) m_vQueue.erase(it);
            } else if (nNextRun < nNextLoad) {
                bChanged = true;
                if (it != m_vQueue.end())
                    it->m_nNextRun = nNextRun;
                else
                    m_vQueue.emplace_back(nID, nNextRun);
            }
        }
        // The entry was changed in place or appended without sorting. The release makes the
        // scheduling thread sort the queue and work out its wait again.
        if (bChanged) m_xQueueSemaphore.Release();
    }
    m_xLog.Log(VLFailed(r) ? VL_LOG_LEVEL_ERROR : VL_LOG_LEVEL_INFORMATIONAL,
               u"Sched: Updated Scheduled Task %llu, Result = %d.",
               static_cast<unsigned long long>(xSchedule.GetID()), r);
    return r;
}

VLResult QVScheduler::UpdatePolicySchedule(QVSchedule& xSchedule) {
    VLResult r = UpdateSchedule(xSchedule);
    if (VLFailed(r)) return r;
    vl::sql::SQLRow xRow;
    {
        CMTALock xDatabase(static_cast<CMultiThreadedAccess*>(&m_xDatabaseLock));
        vl::sql::SQLQuery xQuery(m_xLog);
        // One statement: a delete of the policy after it finds the schedule
        // and removes it itself.
        r = xQuery.ExecuteNonQuery(
            u"DELETE FROM schedules WHERE id=? AND NOT EXISTS (SELECT 1 FROM policies WHERE id=?)",
            {Number(xSchedule.GetID()), Number(xSchedule.GetPolicyID())});
        if (VLSucceeded(r))
            r = xQuery.ExecuteSingleRow(u"SELECT COUNT(*) AS n FROM policies WHERE id=?",
                                        {Number(xSchedule.GetPolicyID())}, xRow);
    }
    if (VLFailed(r)) return r;
    // Row values are text, hence the comparison with a string. The caller gets the error even
    // though the save itself succeeded.
    return xRow[u"n"] == u"0" ? kPolicyNotFound : VLR_SUCCESS;
}

VLResult QVScheduler::SaveSchedule(QVSchedule& xSchedule) {
    CMTALock xDatabase(static_cast<CMultiThreadedAccess*>(&m_xDatabaseLock));
    vl::sql::SQLQuery xQuery(m_xLog);
    SQLParamList xParams = ScheduleValues(xSchedule);
    // An id of -1 stands for a schedule not stored yet.
    if (xSchedule.GetID() == -1) {
        // The insert statement has system as its second column, right after enabled.
        xParams.insert(xParams.begin() + 1, Flag(xSchedule.IsSystem()));
        const VLResult r = xQuery.ExecuteNonQuery(kInsertScheduleSQL, xParams);
        // Read while the database lock is still held, so that no other SaveSchedule can insert in
        // between.
        if (VLSucceeded(r)) xSchedule.SetID(xQuery.GetLastInsertRowId());
        return r;
    }
    // The update binds the id last and does not write the system column, so that mark keeps the
    // value given at the insert.
    xParams.push_back(Number(xSchedule.GetID()));
    return xQuery.ExecuteNonQuery(kUpdateScheduleSQL, xParams);
}

VLResult QVScheduler::GetAllSchedules(QVScheduleList& xOut) {
    xOut.Clear();
    CMTALock xDatabase(static_cast<CMultiThreadedAccess*>(&m_xDatabaseLock));
    vl::sql::SQLQuery xQuery(m_xLog);
    vl::sql::SQLRowList xRows;
    // The left join keeps schedules whose policy does not exist, and selecting schedules.* keeps
    // the policy's own id and other columns out of the row.
    const VLResult r =
        xQuery.Execute(xRows,
                       u"SELECT schedules.* from schedules LEFT JOIN policies ON schedules.policy_id = "
                       u"policies.id ORDER BY policies.name",
                       SQLParamList());
    for (const auto& xRow : xRows) {
        QVSchedule xSchedule;
        if (xSchedule.LoadFromRow(xRow)) xOut.Add(xSchedule);
    }
    return r;
}

VLResult QVScheduler::GetScheduleForPolicy(std::int64_t nPolicyID, QVSchedule& xOut) {
    vl::sql::SQLQuery xQuery(m_xLog);
    vl::sql::SQLRow xRow;
    const VLResult r =
        xQuery.ExecuteSingleRow(u"SELECT * FROM schedules WHERE policy_id=?", {Number(nPolicyID)}, xRow);
    // A missing row can show as SQL_NO_MORE_ROWS or as success with an empty row. Both are tested
    // before the general failure check, so they give the same result, and xOut stays untouched.
    if (r == vl::sql::SQL_NO_MORE_ROWS || (VLSucceeded(r) && xRow.empty())) return VLR_NO_SCHEDULE;
    if (VLFailed(r)) return r;
    xOut.LoadFromRow(xRow);
    return 0;
}

}  // namespace vl::qv::engine
