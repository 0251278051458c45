/*
 * Wraps the change detector and the processor so that the shell can drive both through one
 * interface. The template forwards the calls that are the same for both, and each derived class
 * adds its own wake-up, failure readers and snapshot. The global data arrives in the constructor,
 * but a worker receives it only in Initialize. The factories return the adapters as owners of
 * their workers.
 */
#include "eventmonitor/program/ev_worker_adapters.h"

#include "eventmonitor/detect/ev_event_monitor.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/processor/ev_processor.h"

namespace vl::qv::event_monitor {

namespace {

// What both workers answer alike: the thread part, the pause and the wake-up.
template <class Worker>
class WorkerAdapter : public EventShellWorker {
public:
    explicit WorkerAdapter(EventGlobals* pxGlobalData) : m_pxGlobalData(pxGlobalData) {}

    // The qualified VLThread calls here and below run the thread class's own version, even if the
    // worker has a function of the same name.
    bool IsValid() override { return IsConstructed() && m_x.VLThread::IsValid(); }
    bool Initialize() override { return m_x.Initialize(m_pxGlobalData); }
    void Uninitialize() override { m_x.Uninitialize(); }
    bool Start() override { return m_x.Start(); }
    void Terminate() override { m_x.Terminate(); }
    bool IsStopped() override { return m_x.IsStopped(); }
    bool IsRunning() override { return m_x.VLThread::IsRunning(); }
    bool HasCriticalFailure() override { return m_x.HasCriticalFailure(); }
    bool IsPaused() override { return m_x.VLThread::IsPaused(); }
    bool Pause() override { return m_x.VLThread::Pause(); }
    bool Resume() override {
        // Resuming alone is not enough: the thread is woken as well. If it has stopped, no wake-up
        // is sent and the result is false.
        if (!m_x.VLThread::Resume()) return false;
        return !m_x.IsStopped() && Wakeup();
    }
    bool AttachLogger(VLLogger* pxLogger) override { return m_x.AttachLogger(pxLogger); }
    void DetachLogger() override { m_x.DetachLogger(); }

protected:
    virtual bool IsConstructed() = 0;

    // Not owned. Wakeup uses it as well as Initialize, so the global data must outlive the
    // adapter.
    EventGlobals* m_pxGlobalData;
    Worker m_x;
};

class DirSyncWorker : public WorkerAdapter<EventMonitor> {
public:
    using WorkerAdapter::WorkerAdapter;
    bool IsConstructed() override { return m_x.IsConstructed(); }
    bool Wakeup() override { return m_pxGlobalData->WakeupEventMonitor(); }
    bool HasFailed() override { return m_x.HasFailed(); }
    std::int32_t GetFailureCount() override { return m_x.GetFailureCount(); }
    WorkerSnapshot ReadSnapshot() override {
        WorkerSnapshot s;
        // Without the lock no worker value is read, and the defaults go back: failed, critically
        // failed, and -1 for the count and the time.
        if (!m_x.Lock()) return s;
        // The mutex is re-entrant: the readers take it again inside.
        s.bLocked = true;
        s.bCriticalFailure = m_x.HasCriticalFailure();
        s.bFailed = m_x.HasFailed();
        s.nFailureCount = m_x.GetFailureCount();
        s.nTimestamp = m_x.GetTimestamp();
        s.nReplicaState = 0;
        s.nIntervalMs = m_x.GetInterval();
        s.nAwaitingSince = m_x.GetAwaitingSince();
        m_x.Unlock();
        return s;
    }
};

class ProcessorWorker : public WorkerAdapter<EventProcessor> {
public:
    using WorkerAdapter::WorkerAdapter;
    bool IsConstructed() override { return m_x.m_bValid; }
    bool Wakeup() override { return m_pxGlobalData->WakeupEventProcessor(); }
    bool HasFailed() override { return m_x.HasFailed(); }
    std::int32_t GetFailureCount() override { return static_cast<std::int32_t>(m_x.GetFailureCount()); }
    WorkerSnapshot ReadSnapshot() override {
        WorkerSnapshot s;
        if (!m_x.Lock()) return s;
        s.bLocked = true;
        // The fields are read directly while the lock is held, so the values belong together. A
        // return added before Unlock would leave the worker locked.
        s.bFailed = m_x.m_bFailed;
        s.bCriticalFailure = m_x.m_bCriticalFailure;
        s.nFailureCount = static_cast<std::int32_t>(m_x.m_nFailureCount);
        s.nTimestamp = m_x.m_nTimeStamp;
        // The processing modes are the replica states the engine is shown.
        s.nReplicaState = static_cast<std::int32_t>(m_x.m_eProcessingMode);
        m_x.Unlock();
        return s;
    }
};

}  // namespace

std::unique_ptr<EventShellWorker> MakeEventMonitorWorker(EventGlobals* pxGlobalData) {
    return std::make_unique<DirSyncWorker>(pxGlobalData);
}

std::unique_ptr<EventShellWorker> MakeEventProcessorWorker(EventGlobals* pxGlobalData) {
    return std::make_unique<ProcessorWorker>(pxGlobalData);
}

}  // namespace vl::qv::event_monitor
