// Threads and thread pools.
//
// A VLThread is a small handle over a shared, reference-counted thread state:
// the creator, the running thread and every copy see one state. Stopping is
// cooperative: the thread function polls IsStopRequested/IsInterruptRequested.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/core/vl_result.h"
#include "common/core/vl_format.h"
#include "common/core/vl_sync.h"

namespace vl {

enum ThreadState : std::int32_t {
    VL_THREAD_READY = 1,
    VL_THREAD_STARTED = 2,
    VL_THREAD_RUNNING = 3,
    VL_THREAD_PAUSED = 4,
    VL_THREAD_FINISHED = 5,
};

class VLThread;
class VLThreadPool;

// Thread function, pool-worker function and finish callback share this form.
using VLThreadFunction = VLResult (*)(VLThread* thread, void* data);

// The library's thread log output (category 0x800A "Thread"). The service
// runtime installs a writer that goes through its log handle; without one the
// messages are dropped (a detached handle's own level is 0).
using VLThreadLogHook = void (*)(std::uint32_t level, const VLStringWCHAR& text);
void SetThreadLogHook(VLThreadLogHook hook);
VLThreadLogHook GetThreadLogHook();

// Operating-system id of the calling thread (gettid).
std::uint64_t GetCurrentThreadIdU64();

// The operating-system thread of a VLThread: created with pthread_create so
// that a stack size can be given; otherwise used like std::thread.
struct VLOSThread {
    pthread_t m_handle{};
    bool m_joinable = false;
    bool joinable() const { return m_joinable; }
    bool IsCurrent() const { return m_joinable && pthread_equal(m_handle, pthread_self()) != 0; }
    void join();
    void detach();
    // Joins the thread, or detaches it when called on the thread itself.
    void Release();
};

// Shared state of one thread. Every field is guarded by m_lock.
struct VLThreadState {
    VLOSThread m_thread;          // joinable while an OS thread exists
    std::size_t m_stackSize = 0;  // 0: the system default
    std::uint32_t m_threadId = 0;
    std::recursive_mutex m_lock;
    std::condition_variable_any m_changed;  // signalled when m_state changes
    std::int32_t m_state = VL_THREAD_READY;
    std::int32_t m_exitCode = 0;
    VLThreadFunction m_function = nullptr;
    void* m_data = nullptr;
    VLThreadFunction m_poolWorkerFunction = nullptr;
    void* m_poolWorkerData = nullptr;
    VLThreadFunction m_finishCallback = nullptr;
    void* m_finishCallbackData = nullptr;
    bool m_stopRequested = false;
    bool m_interruptRequested = false;
    VLStringWCHAR m_name;
    std::int32_t m_refCount = 1;
};

class VLThread {
public:
    VLThread();
    VLThread(VLThreadFunction fn, void* data);
    VLThread(const VLThread& other);
    VLThread& operator=(const VLThread& other);
    virtual ~VLThread();

    bool IsValid() const { return m_state != nullptr; }

    // Run on every thread, its function done, before it counts as finished:
    // a library above this one frees the state it keeps per thread
    // (OpenSSL's), which a process that exits once its threads have finished
    // would otherwise leave behind. Each library adds its own; they run in
    // the order added, a hook added again once. False when the
    // kEndOfThreadHooks places are taken (or for null).
    static constexpr std::size_t kEndOfThreadHooks = 8;
    static bool AddEndOfThreadHook(void (*pfnHook)());

    bool CreateState();

    // Setters that work only while ready (state 1).
    bool SetThreadFunction(VLThreadFunction fn);
    bool SetThreadData(void* data);
    bool SetPoolWorkerFunction();
    bool SetPoolWorkerData(void* data);
    bool SetFinishCallback(VLThreadFunction fn);
    bool SetFinishCallbackData(void* data);
    // Stack size of the thread Start creates; 0 (the default) keeps the
    // system's. False for a size below the system minimum.
    bool SetStackSize(std::size_t bytes);
    // Works in any state.
    bool SetName(const VLStringWCHAR& name);
    VLStringWCHAR GetName() const;

    bool CanStart();
    bool Start();

    bool IsReady();
    bool IsStarted();
    bool IsRunning();
    bool IsPaused();
    bool IsFinished();
    std::int32_t GetState();
    std::int32_t GetExitCode();
    std::uint32_t GetThreadId();

    bool RequestStop();
    bool IsStopRequested();
    bool RequestInterrupt();
    bool IsInterruptRequested();
    // Sleeps up to the given time on behalf of this thread; returns false (at
    // once) when its stop or interrupt is requested, true when the time is up.
    bool SleepUnlessStopped(std::uint32_t milliseconds);
    bool Pause();
    bool Resume();
    bool Reset();

    // Blocks until the thread is finished (or ready) or the time-out passes;
    // 0xFFFFFFFF waits without limit. True when it is finished or ready.
    bool WaitForFinish(std::uint32_t milliseconds = 0xFFFFFFFFu);

    bool LockState();
    bool UnlockState();

    // The operating-system thread entry; the parameter is the heap copy of the
    // handle made by Start, released here.
    static VLResult ThreadProc(VLThread* copy);
    static void* OSThreadEntry(void* copy);

private:
    friend class VLThreadPool;
    static void ReleaseState(VLThreadState* state);
    template <typename F>
    bool WithLock(F&& f);
    template <typename F>
    bool SetWhileReady(F&& f);
    void Finish(VLResult result);

    VLThreadState* m_state = nullptr;
};

// A numbered set of worker threads that wait on one semaphore and run one job
// per taken wake-up.
class VLThreadPool {
public:
    VLThreadPool();
    VLThreadPool(const VLThreadPool&) = delete;
    VLThreadPool& operator=(const VLThreadPool&) = delete;
    virtual ~VLThreadPool();

    bool IsValid() const { return m_semaphore.IsCreated(); }

    bool SetThreadFunction(VLThreadFunction fn);
    bool SetThreadData(void* data);
    bool SetFinishCallback(VLThreadFunction fn, void* data);
    bool SetName(const VLStringWCHAR& name);
    bool Reset();
    // Longest wait of an idle worker before it looks at its stop conditions.
    bool SetWaitTimeout(std::uint32_t milliseconds);

    bool SetMaxThreadCount(std::uint32_t count, bool doNotWait);
    bool StartAllThreads();
    bool WakeupAThread(std::uint32_t count);
    bool RequestStopAll();

    std::int32_t GetThreadCount();
    std::int32_t GetBusyThreadCount();
    std::int32_t GetIdleThreadCount();
    std::uint32_t GetPendingJobCount();
    virtual VLStringWCHAR GetThreadName(std::uint32_t index);

    // Pool-worker entry (set by SetPoolWorkerFunction); data is a worker record.
    static VLResult WorkerEntry(VLThread* thread, void* data);

private:
    struct WorkerRecord {
        VLThreadPool* pool;
        std::uint32_t index;
    };
    void ClearConfiguration();
    void SizeLocked(std::uint32_t count);
    VLResult ThreadFunction(VLThread* thread, std::uint32_t index);

    std::recursive_mutex m_lock;
    CSemaphoreHandle m_semaphore{0, 1};
    std::map<std::uint32_t, VLThread> m_workers;
    std::uint32_t m_threadCount = 0;
    std::uint32_t m_pending = 0;
    VLStringWCHAR m_name;
    VLThreadFunction m_pfnThreadFunction = nullptr;
    void* m_threadData = nullptr;
    VLThreadFunction m_finishCallback = nullptr;
    void* m_finishCallbackData = nullptr;
    std::int32_t m_busy = 0;
    std::int32_t m_idle = 0;
    std::uint32_t m_waitTimeout = 1000;
};

}  // namespace vl
