// The connection deadline watchdog: one process-wide object that keeps a
// deadline per registered connection and aborts the connections whose
// deadline has passed, so that a stalled peer cannot hold a thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/net/vl_comm_connection.h"

namespace vl::comm {

class VLNetwork : public CMTACritSecImpl {
public:
    VLNetwork();
    ~VLNetwork() override;
    VLNetwork(const VLNetwork&) = delete;
    VLNetwork& operator=(const VLNetwork&) = delete;

    static VLNetwork& Instance();

    // Deadline = now + the time-out; replaces an earlier one. Nothing for a
    // null connection or a time-out of 0 or less. Starts the watchdog.
    void Register(IVLCommConnection* pConnection, std::int32_t lTimeoutSeconds);
    // Removes the deadline. When the watchdog is aborting this connection at
    // that moment, waits until the abort has returned, so that the caller may
    // delete the connection afterwards.
    void Unregister(IVLCommConnection* pConnection);

    bool IsWatchdogRunning();
    bool HasDeadline(IVLCommConnection* pConnection);
    std::size_t GetRegisteredCount();

    static VLResult WatchdogThread(VLThread* pThread, void* pData);

private:
    // BasicLockable view of the base lock, for the condition variable.
    struct LockRef {
        CMTACritSecImpl* p;
        void lock() { p->Lock(); }
        void unlock() { p->Unlock(); }
    };
    VLResult RunWatchdog(VLThread* pThread);
    static std::int64_t NowMs();

    VLThread m_xThread;
    bool m_bThreadStarted = false;
    std::map<IVLCommConnection*, std::int64_t> m_deadlines;  // monotonic ms
    IVLCommConnection* m_pAborting = nullptr;
    std::thread::id m_watchdogId;
    std::condition_variable_any m_xAbortDone;

    std::mutex m_xSleepLock;  // the watchdog's sleep, cut short by the destructor
    std::condition_variable m_xSleep;
    bool m_bStop = false;
};

}  // namespace vl::comm
