// What the shell needs of the change detector and the processor. The program
// adapts the real workers to this interface, so the shell never depends on
// eventmonitor/monitor; tests drive the shell with fake workers.
#pragma once

#include <cstdint>

namespace vl {
class VLLogger;
}

namespace vl::qv::event_monitor {

// The values the watchdog reads in one go under the worker's lock. When the
// lock cannot be taken bLocked is false and the rest holds the defaults the
// watchdog reports for it.
struct WorkerSnapshot {
    bool bLocked = false;
    bool bFailed = true;
    bool bCriticalFailure = true;
    std::int32_t nFailureCount = -1;
    std::int64_t nTimestamp = -1;    // seconds since 1970 of the last activity
    std::int32_t nReplicaState = 0;  // the processor's replica state; 0 for the change detector
    // The change detector's poll interval, and since when its poll waits on
    // the directory (0: between polls); 0 for the processor.
    std::uint32_t nIntervalMs = 0;
    std::int64_t nAwaitingSince = 0;
};

class EventShellWorker {
public:
    virtual ~EventShellWorker() = default;

    // The construction check: false when the worker's thread part is unusable.
    virtual bool IsValid() = 0;
    virtual bool Initialize() = 0;
    virtual void Uninitialize() = 0;
    // Starts the thread when initialised, not running and without a critical failure.
    virtual bool Start() = 0;
    // Asks the thread to stop once and wakes it.
    virtual void Terminate() = 0;
    // Thread missing, ready or finished.
    virtual bool IsStopped() = 0;
    // Thread state running (3).
    virtual bool IsRunning() = 0;
    virtual bool HasFailed() = 0;
    virtual bool HasCriticalFailure() = 0;
    virtual std::int32_t GetFailureCount() = 0;
    virtual WorkerSnapshot ReadSnapshot() = 0;

    // Pause leaves a paused worker alone; Resume resumes only a paused one and
    // then wakes it. Both false on failure.
    virtual bool IsPaused() = 0;
    virtual bool Pause() = 0;
    virtual bool Resume() = 0;
    virtual bool Wakeup() = 0;

    virtual bool AttachLogger(VLLogger* pLogger) = 0;
    // Detaches under the worker's lock.
    virtual void DetachLogger() = 0;
};

}  // namespace vl::qv::event_monitor
