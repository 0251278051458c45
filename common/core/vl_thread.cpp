/*
 * Runs functions on pthreads through counted handles, and keeps a pool of workers built on them. A
 * VLThread is a handle to a VLThreadState that holds the configuration, the status, the stop flags
 * and the lock guarding them; its copies share that state. Start hands a heap copy to the new
 * thread, where ThreadProc runs the function and Finish records the result and wakes the waiters.
 * A pool is configured first, then sized with SetMaxThreadCount, started with StartAllThreads and
 * fed by WakeupAThread. Its workers wait on one semaphore and share a counter of pending jobs.
 */
#include "common/core/vl_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <cstdlib>

#include "common/core/vl_time.h"

namespace vl {

namespace {

std::atomic<VLThreadLogHook> g_threadLogHook{nullptr};
// Filled from the front, never emptied: a thread that finishes reads them
// without a lock.
std::atomic<void (*)()> g_xEndOfThread[VLThread::kEndOfThreadHooks] = {};

void ThreadLog(std::uint32_t level, const VLStringWCHAR& text) {
    // Read once into a local, so that clearing the hook on another thread between the test and the
    // call cannot lead to a call through null. A hook loaded here can still run just after it was
    // replaced.
    VLThreadLogHook hook = g_threadLogHook.load();
    if (hook != nullptr) {
        try {
            hook(level, text);
        } catch (...) {
            // Logging must never take a thread down.
        }
    }
}

void SeedRandomForThread() {
    // std::srand sets one seed for the whole program, hence the lock around it.
    CCritSecLock guard(GetRandomNumberLock());
    std::srand(static_cast<unsigned>(GetTimeMilliseconds() & 0xFFFFFFFFu));
}

void SleepMs(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void SetThreadLogHook(VLThreadLogHook hook) {
    g_threadLogHook.store(hook);
}
VLThreadLogHook GetThreadLogHook() {
    return g_threadLogHook.load();
}

std::uint64_t GetCurrentThreadIdU64() {
    // The system call is made once per thread; later calls on that thread read the stored value.
    thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return id;
}

// ---------------------------------------------------------------------------
// VLThread

VLThread::VLThread() : m_state(new VLThreadState()) {}

VLThread::VLThread(VLThreadFunction fn, void* data) : VLThread() {
    SetThreadFunction(fn);
    SetThreadData(data);
}

// A copy is one more reference to the same state, not another thread: both handles see the same
// status and settings. The count is raised under the state's lock because ReleaseState lowers and
// tests it there.
VLThread::VLThread(const VLThread& other) {
    if (other.m_state != nullptr) {
        std::lock_guard<std::recursive_mutex> guard(other.m_state->m_lock);
        ++other.m_state->m_refCount;
        m_state = other.m_state;
    }
}

VLThread& VLThread::operator=(const VLThread& other) {
    if (this == &other || m_state == other.m_state) return *this;
    VLThreadState* old = m_state;
    m_state = nullptr;
    if (other.m_state != nullptr) {
        std::lock_guard<std::recursive_mutex> guard(other.m_state->m_lock);
        ++other.m_state->m_refCount;
        m_state = other.m_state;
    }
    // The old state goes last: giving up its final reference can wait for a thread, and by then
    // this handle already points to its new state.
    ReleaseState(old);
    return *this;
}

// Dropping the owner's handle neither stops nor joins a running thread: the heap copy made by
// Start counts as a reference until ThreadProc deletes it.
VLThread::~VLThread() {
    ReleaseState(m_state);
    m_state = nullptr;
}

void VLOSThread::join() {
    // m_joinable lets a pthread be joined or detached once at most; doing either a second time is
    // undefined.
    if (!m_joinable) return;
    pthread_join(m_handle, nullptr);
    m_joinable = false;
}

void VLOSThread::detach() {
    if (!m_joinable) return;
    pthread_detach(m_handle);
    m_joinable = false;
}

void VLOSThread::Release() {
    // A thread cannot join itself: from its own thread it is let go instead.
    if (IsCurrent()) {
        detach();
    } else {
        join();
    }
}

void* VLThread::OSThreadEntry(void* copy) {
    VLThread::ThreadProc(static_cast<VLThread*>(copy));
    return nullptr;
}

// The count is lowered and tested in one lock hold, so just the caller that gives up the last
// reference goes on to destroy the state. With two handles, the first release goes from 2 to 1 and
// returns; the second goes from 1 to 0 and cleans up.
void VLThread::ReleaseState(VLThreadState* state) {
    if (state == nullptr) return;
    bool destroy = false;
    {
        std::lock_guard<std::recursive_mutex> guard(state->m_lock);
        if (state->m_refCount > 0) --state->m_refCount;
        destroy = state->m_refCount == 0;
    }
    if (!destroy) return;
    // The last reference: wait until no thread runs on this state any more.
    {
        std::unique_lock<std::recursive_mutex> lock(state->m_lock);
        // READY covers a state whose thread was never started or has been reset. The status is
        // tested again at least once a second, so the loop does not depend on a notification
        // alone.
        while (state->m_state != VL_THREAD_FINISHED && state->m_state != VL_THREAD_READY) {
            state->m_changed.wait_for(lock, std::chrono::milliseconds(1000));
        }
        state->m_thread.Release();
    }
    // The lock scope has to end before this, as the mutex is a member of the object being deleted.
    delete state;
}

// Only this handle moves to a new state; copies made earlier keep the old one with its thread and
// settings.
bool VLThread::CreateState() {
    ReleaseState(m_state);
    m_state = new VLThreadState();
    return true;
}

// Runs f under the state lock and passes its result on, so false means either an invalid handle or
// a refusal by f. The mutex is recursive: a caller that already holds the lock may come through
// here again, as Start does through CanStart.
template <typename F>
bool VLThread::WithLock(F&& f) {
    if (!IsValid()) return false;
    std::lock_guard<std::recursive_mutex> guard(m_state->m_lock);
    return f(*m_state);
}

// Settings are frozen once Start has succeeded. The setters built on this return false until Reset
// brings the state back to READY.
template <typename F>
bool VLThread::SetWhileReady(F&& f) {
    return WithLock([&](VLThreadState& s) {
        if (s.m_state != VL_THREAD_READY) return false;
        f(s);
        return true;
    });
}

bool VLThread::SetThreadFunction(VLThreadFunction fn) {
    return SetWhileReady([&](VLThreadState& s) { s.m_function = fn; });
}
bool VLThread::SetThreadData(void* data) {
    return SetWhileReady([&](VLThreadState& s) { s.m_data = data; });
}
// ThreadProc prefers the pool worker function to the plain thread function, but CanStart tests the
// plain one, so a pool worker needs both to be set.
bool VLThread::SetPoolWorkerFunction() {
    return SetWhileReady([&](VLThreadState& s) { s.m_poolWorkerFunction = &VLThreadPool::WorkerEntry; });
}
bool VLThread::SetPoolWorkerData(void* data) {
    return SetWhileReady([&](VLThreadState& s) { s.m_poolWorkerData = data; });
}
bool VLThread::SetFinishCallback(VLThreadFunction fn) {
    return SetWhileReady([&](VLThreadState& s) { s.m_finishCallback = fn; });
}
bool VLThread::SetFinishCallbackData(void* data) {
    return SetWhileReady([&](VLThreadState& s) { s.m_finishCallbackData = data; });
}
bool VLThread::SetStackSize(std::size_t bytes) {
    // 0 keeps the default size. Smaller values than PTHREAD_STACK_MIN are refused here, because
    // pthread_attr_setstacksize would reject them only later, in Start.
    if (bytes != 0 && bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) return false;
    return SetWhileReady([&](VLThreadState& s) { s.m_stackSize = bytes; });
}
// Unlike the settings above, the name may change while the thread runs; GetName takes the same
// lock and returns a copy.
bool VLThread::SetName(const VLStringWCHAR& name) {
    return WithLock([&](VLThreadState& s) {
        s.m_name = name;
        return true;
    });
}
VLStringWCHAR VLThread::GetName() const {
    if (!IsValid()) return VLStringWCHAR();
    std::lock_guard<std::recursive_mutex> guard(m_state->m_lock);
    return m_state->m_name;
}

bool VLThread::CanStart() {
    return WithLock([](VLThreadState& s) { return s.m_state == VL_THREAD_READY && s.m_function != nullptr; });
}

// A finished thread cannot start again until Reset has made it READY and its function has been set
// anew. The lock spans the test and the creation, so two concurrent calls start one thread, not
// two.
bool VLThread::Start() {
    if (!IsValid()) return false;
    std::lock_guard<std::recursive_mutex> guard(m_state->m_lock);
    if (!CanStart()) return false;
    // This reference belongs to the new thread, which deletes it at the end of ThreadProc. On the
    // failure paths below no thread exists to do so, and it is deleted here.
    auto* copy = new VLThread(*this);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete copy;
        return false;
    }
    bool ok = m_state->m_stackSize == 0 || pthread_attr_setstacksize(&attr, m_state->m_stackSize) == 0;
    // The new thread blocks on the state lock until the handle is stored.
    ok = ok && pthread_create(&m_state->m_thread.m_handle, &attr, &OSThreadEntry, copy) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
        delete copy;
        return false;
    }
    m_state->m_thread.m_joinable = true;
    // ThreadProc sets RUNNING under the same lock, so it cannot get there before STARTED is
    // stored. Without the lock this line could overwrite RUNNING.
    m_state->m_state = VL_THREAD_STARTED;
    m_state->m_changed.notify_all();
    return true;
}

// Gives 0 for an invalid handle; the status tests below check IsValid first and do not rely on
// that number.
std::int32_t VLThread::GetState() {
    std::int32_t st = 0;
    WithLock([&](VLThreadState& s) {
        st = s.m_state;
        return true;
    });
    return st;
}

// An invalid handle counts as ready, while the four tests after this one answer false for it.
bool VLThread::IsReady() {
    if (!IsValid()) return true;
    return GetState() == VL_THREAD_READY;
}
bool VLThread::IsStarted() {
    return IsValid() && GetState() == VL_THREAD_STARTED;
}
bool VLThread::IsRunning() {
    return IsValid() && GetState() == VL_THREAD_RUNNING;
}
bool VLThread::IsPaused() {
    return IsValid() && GetState() == VL_THREAD_PAUSED;
}
bool VLThread::IsFinished() {
    return IsValid() && GetState() == VL_THREAD_FINISHED;
}

std::int32_t VLThread::GetExitCode() {
    std::int32_t code = 0;
    WithLock([&](VLThreadState& s) {
        code = s.m_exitCode;
        return true;
    });
    return code;
}

// Set on entry to ThreadProc and put back to 0 by Finish, so it identifies the thread only while
// that thread runs.
std::uint32_t VLThread::GetThreadId() {
    std::uint32_t id = 0;
    WithLock([&](VLThreadState& s) {
        id = s.m_threadId;
        return true;
    });
    return id;
}

// Raises a flag and wakes sleepers, no more: the thread function has to poll IsStopRequested or
// sleep through SleepUnlessStopped. The flag stays up until Reset.
bool VLThread::RequestStop() {
    return WithLock([](VLThreadState& s) {
        s.m_stopRequested = true;
        s.m_changed.notify_all();
        return true;
    });
}
bool VLThread::IsStopRequested() {
    return WithLock([](VLThreadState& s) { return s.m_stopRequested; });
}
bool VLThread::RequestInterrupt() {
    return WithLock([](VLThreadState& s) {
        s.m_interruptRequested = true;
        s.m_changed.notify_all();
        return true;
    });
}
bool VLThread::IsInterruptRequested() {
    return WithLock([](VLThreadState& s) { return s.m_interruptRequested; });
}

// True when the full time passed, false when a stop or interrupt cut it short. Earlier requests
// count too: after RequestStop, SleepUnlessStopped(5000) returns false at once. Call it without
// holding the state lock, because the wait gives up one level of the recursive mutex and a second
// level would keep RequestStop out.
bool VLThread::SleepUnlessStopped(std::uint32_t milliseconds) {
    if (!IsValid()) {
        SleepMs(milliseconds);
        return true;
    }
    std::unique_lock<std::recursive_mutex> lock(m_state->m_lock);
    return !m_state->m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] {
        return m_state->m_stopRequested || m_state->m_interruptRequested;
    });
}

// Changes the status and wakes waiters on the state, but does not suspend the thread; its function
// has to look at IsPaused. A thread still in STARTED cannot be paused and gives false.
bool VLThread::Pause() {
    return WithLock([](VLThreadState& s) {
        if (s.m_state != VL_THREAD_RUNNING) return false;
        s.m_state = VL_THREAD_PAUSED;
        s.m_changed.notify_all();
        return true;
    });
}

bool VLThread::Resume() {
    return WithLock([](VLThreadState& s) {
        if (s.m_state != VL_THREAD_PAUSED) return false;
        s.m_state = VL_THREAD_RUNNING;
        s.m_changed.notify_all();
        return true;
    });
}

// Prepares the state for another Start and clears every setting, so function, data, name and stack
// size must be set again afterwards. It refuses while the thread is started, running or paused.
bool VLThread::Reset() {
    return WithLock([](VLThreadState& s) {
        if (s.m_state != VL_THREAD_READY && s.m_state != VL_THREAD_FINISHED) return false;
        s.m_thread.Release();
        s.m_threadId = 0;
        s.m_state = VL_THREAD_READY;
        s.m_exitCode = 0;
        s.m_function = nullptr;
        s.m_data = nullptr;
        s.m_poolWorkerFunction = nullptr;
        s.m_poolWorkerData = nullptr;
        s.m_finishCallback = nullptr;
        s.m_finishCallbackData = nullptr;
        s.m_stopRequested = false;
        s.m_interruptRequested = false;
        s.m_name.clear();
        s.m_stackSize = 0;
        s.m_changed.notify_all();
        return true;
    });
}

// READY counts as done, so a thread never started or already reset gives true at once. With 250 ms
// on a thread that runs for a second the result is false and the thread goes on. A thread must not
// wait for itself without a limit, since FINISHED is set only after its function has returned.
bool VLThread::WaitForFinish(std::uint32_t milliseconds) {
    if (!IsValid()) return true;
    std::unique_lock<std::recursive_mutex> lock(m_state->m_lock);
    auto done = [this] {
        return m_state->m_state == VL_THREAD_FINISHED || m_state->m_state == VL_THREAD_READY;
    };
    if (milliseconds == 0xFFFFFFFFu) {
        m_state->m_changed.wait(lock, done);
        return true;
    }
    return m_state->m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
}

// Pair it with UnlockState on the same thread, and do not give the handle another state in
// between: UnlockState unlocks the state the handle points to at that moment.
bool VLThread::LockState() {
    if (!IsValid()) return false;
    m_state->m_lock.lock();
    return true;
}

bool VLThread::UnlockState() {
    if (!IsValid()) return false;
    m_state->m_lock.unlock();
    return true;
}

bool VLThread::AddEndOfThreadHook(void (*pfnHook)()) {
    if (pfnHook == nullptr) return false;
    for (std::atomic<void (*)()>& x : g_xEndOfThread) {
        // A failed exchange writes the hook already in that place into pfnFree. With A and B
        // stored, adding B fails on A's place, then finds B in the next one and returns true
        // without a second entry. The result is false when other hooks fill all places.
        void (*pfnFree)() = nullptr;
        // A free place takes it; a place that holds it already says so.
        if (x.compare_exchange_strong(pfnFree, pfnHook) || pfnFree == pfnHook) return true;
    }
    return false;
}

void VLThread::Finish(VLResult result) {
    // The hooks run before the state lock is taken, and only on the started thread itself. The
    // first empty place ends the list, because places fill from the front.
    if (m_state->m_thread.IsCurrent()) {
        for (const std::atomic<void (*)()>& x : g_xEndOfThread) {
            void (*const pfnHook)() = x.load();
            if (pfnHook == nullptr) break;
            pfnHook();
        }
    }
    std::lock_guard<std::recursive_mutex> guard(m_state->m_lock);
    m_state->m_exitCode = result;
    // The thread object is released here (the Win32 handle was closed): nobody
    // joins a finished thread.
    if (m_state->m_thread.IsCurrent()) {
        m_state->m_thread.detach();
    }
    m_state->m_threadId = 0;
    m_state->m_state = VL_THREAD_FINISHED;
    m_state->m_changed.notify_all();
    // The callback runs with the state lock held. WaitForFinish must take that lock again before
    // it can return, so it returns after the callback has ended. A callback must not wait for a
    // thread that needs this state, or both would block.
    if (m_state->m_finishCallback != nullptr) {
        try {
            m_state->m_finishCallback(this, m_state->m_finishCallbackData);
        } catch (...) {
            // A finish callback's failure is swallowed.
        }
    }
}

VLResult VLThread::ThreadProc(VLThread* copy) {
    if (copy == nullptr) return VLR_NULL_POINTER;
    VLResult result = VLR_SUCCESS;
    VLThreadFunction fn = nullptr;
    void* data = nullptr;
    {
        // Blocks until Start has let go of the lock. Function and data are copied out so that the
        // call below runs without it, and other threads can query, pause or stop this one
        // meanwhile.
        std::lock_guard<std::recursive_mutex> guard(copy->m_state->m_lock);
        copy->m_state->m_state = VL_THREAD_RUNNING;
        copy->m_state->m_threadId = static_cast<std::uint32_t>(GetCurrentThreadIdU64());
        copy->m_state->m_changed.notify_all();
        if (copy->m_state->m_poolWorkerFunction != nullptr) {
            fn = copy->m_state->m_poolWorkerFunction;
            data = copy->m_state->m_poolWorkerData;
        } else {
            fn = copy->m_state->m_function;
            data = copy->m_state->m_data;
        }
    }
    SeedRandomForThread();
    // COM initialisation for the multithreaded apartment: nothing to do here.
    bool finished = false;
    try {
        result = fn != nullptr ? fn(copy, data) : VLR_NO_THREAD_FUNCTION;
        // Set before Finish is called, so the handler calls Finish only for an exception from the
        // thread function, and the finishing steps are not begun twice. Such a thread ends with
        // exit code VLR_EXCEPTION.
        finished = true;
        copy->Finish(result);
    } catch (...) {
        result = VLR_EXCEPTION;
        if (!finished) copy->Finish(result);
        ThreadLog(2, u"VLThread::ThreadProc() - Unhandled exception occurred in thread function.");
    }
    // This may be the last reference; ReleaseState then deletes the state on this very thread,
    // with the status already FINISHED and so without waiting.
    delete copy;
    return result;
}

// ---------------------------------------------------------------------------
// VLThreadPool

VLThreadPool::VLThreadPool() {
    ClearConfiguration();
}

VLThreadPool::~VLThreadPool() {
    // Blocks until the workers have left, because they use this object's lock, semaphore and
    // counters. A worker in the middle of a job is waited for until that job returns.
    SetMaxThreadCount(0, false);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_workers.clear();
    m_name.clear();
}

// Takes no lock itself: Reset calls it with m_lock held, and during construction no other thread
// knows the pool.
void VLThreadPool::ClearConfiguration() {
    m_workers.clear();
    m_threadCount = 0;
    m_pending = 0;
    m_name.clear();
    m_pfnThreadFunction = nullptr;
    m_threadData = nullptr;
    m_finishCallback = nullptr;
    m_finishCallbackData = nullptr;
    m_busy = 0;
    m_idle = 0;
    m_waitTimeout = 1000;
}

// Settings can change only while there are no worker entries. SetMaxThreadCount creates entries
// before a single thread starts, so function, data, callback and name have to be set ahead of it.
bool VLThreadPool::SetThreadFunction(VLThreadFunction fn) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!IsValid() || !m_workers.empty()) return false;
    m_pfnThreadFunction = fn;
    return true;
}

bool VLThreadPool::SetThreadData(void* data) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!IsValid() || !m_workers.empty()) return false;
    m_threadData = data;
    return true;
}

// The callback is called after the worker's loop has removed its entry, so it can run when the
// pool's destructor has already returned. Neither fn nor data may rely on the pool still being
// there.
bool VLThreadPool::SetFinishCallback(VLThreadFunction fn, void* data) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!IsValid() || !m_workers.empty()) return false;
    m_finishCallback = fn;
    m_finishCallbackData = data;
    return true;
}

bool VLThreadPool::SetName(const VLStringWCHAR& name) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!IsValid() || !m_workers.empty()) return false;
    m_name = name;
    return true;
}

bool VLThreadPool::Reset() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!IsValid() || !m_workers.empty()) return false;
    ClearConfiguration();
    return true;
}

// Can change while workers run, as each reads it before its next wait. It also sets how long an
// idle worker may take to notice a stop or a smaller pool, since those requests do not post the
// semaphore: about a second with the default of 1000 ms.
bool VLThreadPool::SetWaitTimeout(std::uint32_t milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!IsValid()) return false;
    m_waitTimeout = milliseconds;
    return true;
}

// Call with m_lock held. Missing entries below count are created but not started; those from count
// up are dropped or interrupted. Going from 4 to 2, an entry 3 that never started is erased here,
// while a running worker 2 gets an interrupt and erases its own entry in ThreadFunction.
void VLThreadPool::SizeLocked(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (m_workers.find(i) == m_workers.end()) m_workers.emplace(i, VLThread());
    }
    for (auto it = m_workers.lower_bound(count); it != m_workers.end();) {
        const std::int32_t st = it->second.GetState();
        if (st == VL_THREAD_READY || st == VL_THREAD_FINISHED) {
            it = m_workers.erase(it);
            continue;
        }
        it->second.RequestInterrupt();
        // Back to RUNNING, so that a job which idles for as long as IsPaused holds can go on and
        // return.
        if (st == VL_THREAD_PAUSED) it->second.Resume();
        ++it;
    }
}

// With doNotWait false, a job must not shrink the pool so far that its own worker has to go: that
// worker would wait here for its own entry to disappear.
bool VLThreadPool::SetMaxThreadCount(std::uint32_t count, bool doNotWait) {
    if (!IsValid() || count == 0xFFFFFFFFu) return false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        SizeLocked(count);
        m_threadCount = count;
    }
    if (doNotWait) return true;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            // Workers that ended beyond the count while we waited are removed too,
            // so the wait cannot hang on a finished entry.
            for (auto it = m_workers.lower_bound(count); it != m_workers.end();) {
                const std::int32_t st = it->second.GetState();
                it =
                    (st == VL_THREAD_READY || st == VL_THREAD_FINISHED) ? m_workers.erase(it) : std::next(it);
            }
            if (m_workers.size() <= count) return true;
        }
        // Slept without the lock, since leaving workers need it to erase their entries.
        SleepMs(100);
    }
}

bool VLThreadPool::StartAllThreads() {
    if (!IsValid()) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_pfnThreadFunction == nullptr || m_threadData == nullptr || m_threadCount == 0) return false;
    // Workers that left after a stop have erased their entries, so the missing ones are created
    // again. The loop below passes over workers that are still active.
    SizeLocked(m_threadCount);
    bool ok = true;
    for (auto& [index, worker] : m_workers) {
        const std::int32_t st = worker.GetState();
        if (st != VL_THREAD_READY && st != VL_THREAD_FINISHED) continue;
        const VLStringWCHAR name = GetThreadName(index);
        // WorkerEntry takes over the record and deletes it. When Start fails no thread will do
        // that, so it is deleted below.
        auto* record = new WorkerRecord{this, index};
        // Has to come first: it makes a finished worker READY, without which most setters refuse,
        // and it would wipe a name or function set before it.
        bool step = worker.Reset();
        step = worker.SetName(name) && step;
        step = worker.SetPoolWorkerFunction() && step;
        step = worker.SetPoolWorkerData(record) && step;
        step = worker.SetThreadFunction(m_pfnThreadFunction) && step;
        step = worker.SetThreadData(m_threadData) && step;
        step = worker.SetFinishCallback(m_finishCallback) && step;
        step = worker.SetFinishCallbackData(m_finishCallbackData) && step;
        if (!worker.Start()) {
            delete record;
            step = false;
        }
        // A failed worker makes the result false but does not keep the others from starting.
        ok = ok && step;
    }
    return ok;
}

bool VLThreadPool::WakeupAThread(std::uint32_t count) {
    if (!IsValid() || count == 0 || count == 0xFFFFFFFFu) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // One post is enough for many jobs, as a worker that takes a job posts again while others
    // remain. With count 3 and nothing pending before, the first worker leaves 2 and posts, the
    // second leaves 1 and posts, the third leaves 0 and does not.
    m_pending += count;
    m_semaphore.Release();  // already at its maximum: the pending counter carries the wake-up
    return true;
}

// A busy worker leaves after its current job, not in the middle of it. m_threadCount and the
// pending jobs stay as they are, so StartAllThreads can later rebuild the same number of workers
// to take them.
bool VLThreadPool::RequestStopAll() {
    if (!IsValid()) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    bool ok = true;
    for (auto& [index, worker] : m_workers) {
        const std::int32_t st = worker.GetState();
        if (st == VL_THREAD_READY || st == VL_THREAD_FINISHED) continue;
        ok = worker.RequestStop() && ok;
    }
    return ok;
}

// Counts entries, started or not: after sizing to 4 without a start it gives 4, while the busy and
// idle counts are 0.
std::int32_t VLThreadPool::GetThreadCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return static_cast<std::int32_t>(m_workers.size());
}

std::int32_t VLThreadPool::GetBusyThreadCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_busy;
}

std::int32_t VLThreadPool::GetIdleThreadCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_idle;
}

std::uint32_t VLThreadPool::GetPendingJobCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_pending;
}

// The index starts at 0, so the third worker is "Thread #2", or "Net #2" in a pool named Net.
VLStringWCHAR VLThreadPool::GetThreadName(std::uint32_t index) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    VLStringWCHAR name;
    if (!m_name.empty()) {
        FormatWString(name, u"%ls #%u", m_name, index);
    } else {
        FormatWString(name, u"Thread #%u", index);
    }
    return name;
}

VLResult VLThreadPool::WorkerEntry(VLThread* thread, void* data) {
    auto* record = static_cast<WorkerRecord*>(data);
    if (record == nullptr || record->pool == nullptr) {
        delete record;
        return VLR_NULL_POINTER;
    }
    if (record->index == 0xFFFFFFFFu) {
        delete record;
        return VLR_INVALID_PARAMETER;
    }
    VLThreadPool* pool = record->pool;
    const std::uint32_t index = record->index;
    // The record only carries two values across the thread start; freed here, it is no concern of
    // the loop's exit paths.
    delete record;
    {
        // StartAllThreads holds this lock until its loop has ended, so new workers count as idle
        // and take jobs only after that.
        std::lock_guard<std::recursive_mutex> guard(pool->m_lock);
        ++pool->m_idle;
    }
    // The loop takes the idle count back itself, in the same lock hold that
    // removes the worker's entry: the pool may be gone right after that.
    return pool->ThreadFunction(thread, index);
}

VLResult VLThreadPool::ThreadFunction(VLThread* thread, std::uint32_t index) {
    for (;;) {
        std::uint32_t timeout = 1000;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            timeout = m_waitTimeout;
        }
        if (m_semaphore.Wait(timeout) == VL_WAIT_OBJECT_0) {
            VLThreadFunction fn = nullptr;
            void* data = nullptr;
            bool run = false;
            {
                std::lock_guard<std::recursive_mutex> guard(m_lock);
                fn = m_pfnThreadFunction;
                data = m_threadData;
                if (fn == nullptr) {
                    --m_idle;
                    return VLR_NULL_POINTER;
                }
                if (m_pending == 0) {
                    // A wake-up without a job: the worker stays and waits again.
                    ThreadLog(3,
                              u"VLThreadPool::ThreadFunction() - Woken without a pending job; the worker "
                              u"keeps waiting.");
                } else {
                    // The three counters change in one lock hold, so at no moment under the lock
                    // is the job neither pending nor busy.
                    --m_pending;
                    --m_idle;
                    ++m_busy;
                    if (m_pending > 0) m_semaphore.Release();
                    run = true;
                }
            }
            if (run) {
                try {
                    // Called without m_lock, so that other workers can take jobs and the pool can
                    // be queried while this one runs.
                    fn(thread, data);
                } catch (...) {
                    // The worker survives the job's failure, so the pool never shrinks
                    // on its own.
                    VLStringWCHAR text;
                    FormatWString(text,
                                  u"VLThreadPool::ThreadFunction() - Unhandled exception occurred in "
                                  u"m_pfnThreadFunction(..., 0x%llx) [0x%llx].",
                                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(data)),
                                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(fn)));
                    ThreadLog(2, text);
                }
                std::lock_guard<std::recursive_mutex> guard(m_lock);
                ++m_idle;
                --m_busy;
            }
        }
        // Reached after a job, an empty wake-up and a time-out alike. The pool takes m_lock before
        // a worker's state lock, here as elsewhere; a finish callback runs under a state lock and
        // so must not call into the pool, which would take the two in the opposite order.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (index >= m_threadCount || thread->IsStopRequested() || thread->IsInterruptRequested()) {
            --m_idle;
            // Erasing the entry drops one handle, not the state: thread is ThreadProc's own copy
            // and still holds a reference.
            m_workers.erase(index);
            return VLR_SUCCESS;
        }
    }
}

}  // namespace vl
