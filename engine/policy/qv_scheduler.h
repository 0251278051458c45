// The engine's scheduler: the schedules live in the schedules table; only the
// runs due before the next whole hour are kept in memory. A scheduling thread
// waits for the head of that queue and hands due schedules to an execution
// thread, which runs their commands one at a time under the proxy account and
// stores the outcome and the next run. The queue is reloaded every hour.
//
// Lock order: the run lock, the scheduler lock, the database lock, then the
// queue's lock; UpdateSchedule releases the database lock before it takes the
// queue's.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/policy/qv_schedule.h"
#include "engine/policy/qv_scheduler_commands.h"

namespace vl::qv::engine {

class QVGlobalState;

inline constexpr VLResult VLR_NO_SCHEDULE = 533;

// The two statements that write a schedule, byte for byte (the runs of 17
// blanks included).
inline constexpr const char16_t* kInsertScheduleSQL =
    u"INSERT INTO schedules (enabled, system, start_date, time_offset, recurrence,                 "
    u"weekly_day, monthly_recurrence, monthly_day, monthly_ordinal, monthly_ordinal_day,                 "
    u"next_run, command, param_data, description,user_guid,policy_id) "
    u"VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
inline constexpr const char16_t* kUpdateScheduleSQL =
    u"UPDATE schedules SET enabled=?, start_date=?, time_offset=?, recurrence=?,                 "
    u"weekly_day=?, monthly_recurrence=?, monthly_day=?, monthly_ordinal=?, monthly_ordinal_day=?,           "
    u"      "
    u"next_run=?, command=?, param_data=?, description=?, user_guid=?, policy_id=? WHERE id=?";

// Where the scheduler takes "now" and its timed waits from; tests run a day
// of schedules in seconds with a clock of their own.
class QVSchedulerClock {
public:
    virtual ~QVSchedulerClock() = default;
    // Seconds since 1970 (UTC).
    virtual std::int64_t Now();
    // Waits for the semaphore at most the time; true when it was acquired.
    virtual bool Wait(CSemaphoreHandle& xSemaphore, std::uint32_t nMilliseconds);
};

class QVScheduler : public CMTACritSecImpl {
public:
    struct QVScheduleEntry : public CComparable<QVScheduleEntry> {
        QVScheduleEntry() = default;
        QVScheduleEntry(std::int64_t nID, std::int64_t nNextRun) : m_nID(nID), m_nNextRun(nNextRun) {}
        // By next run, then by id.
        std::int32_t Compare(const QVScheduleEntry& other) const override;
        bool operator<(const QVScheduleEntry& other) const { return Compare(other) < 0; }
        std::int64_t m_nID = -1;
        std::int64_t m_nNextRun = 0;
    };

    // pClock (not owned) replaces the system clock; null keeps it.
    explicit QVScheduler(QVSchedulerClock* pClock = nullptr);
    ~QVScheduler() override;
    QVScheduler(const QVScheduler&) = delete;
    QVScheduler& operator=(const QVScheduler&) = delete;

    // Stores the global state and attaches the engine's logger. 0.
    VLResult Load(QVGlobalState* pGlobals);
    // Clears every in_progress mark and recomputes the enabled system
    // schedules' next runs.
    VLResult InitializeSchedules();
    // Starts both threads; -1 when one does not start. ResumeSchedules and
    // Stop run whole, one after the other, from any thread, loaded or not.
    VLResult ResumeSchedules();
    // Stops both threads; a running task finishes first. 0.
    VLResult Stop();
    // True from ResumeSchedules until Stop.
    bool IsStarted();
    // 14 for an invalid schedule; stores it and moves it in the queue. Only
    // an enabled schedule is queued; a disabled one leaves the queue.
    VLResult UpdateSchedule(QVSchedule& xSchedule);
    VLResult SaveSchedule(QVSchedule& xSchedule);
    // UpdateSchedule for the schedule of a policy written before it: a
    // policy deleted meanwhile (its delete removed the schedules it had then)
    // takes this one along, and the result is 530.
    VLResult UpdatePolicySchedule(QVSchedule& xSchedule);
    // Ordered by policy name.
    VLResult GetAllSchedules(QVScheduleList& xOut);
    // 533 when the policy has no schedule.
    VLResult GetScheduleForPolicy(std::int64_t nPolicyID, QVSchedule& xOut);
    // Marks the schedule in progress and hands it to the execution thread;
    // 14 when the mark fails.
    VLResult QueueScheduledTask(std::int64_t nID);

    void SetNextLoadTime();
    std::int64_t GetNextLoadTime();
    sched_cmd::QVSchedCmdDispatcher& GetDispatcher() { return m_xDispatcher; }
    VLLogHandle& GetLogHandle() { return m_xLog; }
    // The queued entries in order (a copy).
    std::vector<QVScheduleEntry> GetQueue();
    // True when no run is waiting for or in the execution thread.
    bool IsIdle();

private:
    static VLResult SchedulingThreadProc(VLThread* pThread, void* pData);
    static VLResult ExecutionThreadProc(VLThread* pThread, void* pData);
    VLResult SchedulingThread(VLThread& xThread);
    VLResult ExecutionThread(VLThread& xThread);
    void LoadQueue(std::int64_t nFrom);
    void RunTask(std::int64_t nID, VLThread& xThread);
    void SortQueue();
    static bool StopRequested(VLThread& xThread);
    VLResult StartThread(VLThread& xThread, VLThreadFunction pfn);

    // Held for the whole of ResumeSchedules and Stop: one interleaved with the
    // other could leave threads running that Stop no longer knows of.
    std::mutex m_xRunLock;
    CMTACritSecImpl m_xDatabaseLock;
    VLLogHandle m_xLog{9, u"Scheduler"};
    std::mutex m_xQueueLock;  // the queue, the run list and the busy flag
    std::vector<QVScheduleEntry> m_vQueue;
    std::deque<std::int64_t> m_xRunList;
    bool m_bExecuting = false;
    QVGlobalState* m_pGlobals = nullptr;
    bool m_bStarted = false;
    std::int64_t m_nNextLoadTime = 0;
    CSemaphoreHandle m_xQueueSemaphore{0, 2000000};
    CSemaphoreHandle m_xRunSemaphore{0, 2000000};
    VLThread m_xSchedulingThread;
    VLThread m_xExecutionThread;
    sched_cmd::QVSchedCmdDispatcher m_xDispatcher;
    QVSchedulerClock m_xSystemClock;
    QVSchedulerClock* m_pClock;
};

}  // namespace vl::qv::engine
