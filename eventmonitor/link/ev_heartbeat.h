// The heartbeat worker: once per interval it posts the monitor's heartbeat to
// the engine (POST "/QV/HB") and keeps the engine's verdict (authorized, not
// accepting events), the batch size, the proxy salt state and the control
// document for the watchdog. Every field is guarded by the thread-state lock;
// what the watchdog reads is published whole at the end of an exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/ext/vl_heartbeat_client.h"
#include "common/net/vl_event_component.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::qv::event_monitor {

class EventGlobals;

// What the last finished exchange told, as one piece: a reader never sees the
// reply of one exchange with the failure of the next (a failed exchange read
// half done looked like the engine's "unauthorized" verdict, which purges the
// queued records).
struct HeartbeatOutcome {
    // Counts the outcomes published (each exchange, and the thread's end):
    // the watchdog tells a new one by it. The time stamp, in whole seconds,
    // is the same for two exchanges in one second.
    std::uint64_t nExchange = 0;
    std::int64_t nTimestamp = -1;  // seconds
    bool bFailed = false;
    std::int32_t nFailureCount = 0;
    bool bAuthorized = false;
    bool bNotAcceptingEvents = false;
    std::uint32_t nEventRecordBatchSize = 0;
    VLSaltState xSalt;
    EventComponentControl xControl;

    // Failed, failures counted, or the engine is not accepting events.
    bool IsBuffering() const { return bFailed || nFailureCount != 0 || bNotAcceptingEvents; }
};

class EventHeartbeat : public VLHeartBeat, public VLThread {
public:
    EventHeartbeat();
    ~EventHeartbeat() override;
    EventHeartbeat(const EventHeartbeat&) = delete;
    EventHeartbeat& operator=(const EventHeartbeat&) = delete;

    // Binds the shared state (one kind-1 reference, the wake-up signal
    // published there) and fills the engine address and the request identity.
    bool Initialize(EventGlobals* pxGlobalData);
    bool CanStart();
    void Terminate();
    bool IsStopped();
    bool Uninitialize();
    bool AttachLogger(VLLogger* pxLogger);
    bool DetachLogger();

    // The last finished exchange's outcome; when the lock cannot be taken, a
    // failed one.
    HeartbeatOutcome GetOutcome();
    // Single fields of it.
    bool IsAuthorized();
    bool IsBuffering();
    std::int32_t GetFailureCount();
    std::int64_t GetTimestamp();
    // Embedded in the request; a changed replica state wakes the thread.
    bool SetComponentStatus(EventComponentStatus& xStatus);
    bool HasSignature();
    // After a start the mainline marks the monitor as not yet in contact.
    void MarkNotYetInContact();

    // 0 and all ones: 60000.
    bool SetHBInterval(std::uint32_t nMilliseconds);
    std::uint32_t GetHBInterval();
    bool SetHost(const VLStringWCHAR& sHost);
    // Outside 1-65535: 0.
    bool SetPort(std::uint32_t nPort);
    bool SetSSL(bool bSSL);
    bool SetTimeout(std::int32_t nSeconds);
    bool SetCAFile(const VLStringWCHAR& sCAFile);
    bool SetSignature(const VLXMLMessageSignature& xSignature);
    std::uint16_t GetPort();

    // Test seam: runs on the thread after its last look at the stop flag and
    // for work, right before it waits. Set only while the thread is stopped.
    void SetBeforeWaitHook(std::function<void()> fn) { m_fnBeforeWait = std::move(fn); }

private:
    static VLResult ThreadEntry(VLThread* pxThread, void* pData);
    VLResult ThreadFunction();
    void CountFailure(bool bClearAuthorization);
    // The wake-ups asked of the thread so far: through the shared state, and
    // by a changed component status.
    std::uint64_t Wakeups();
    // Makes the exchange's fields the published outcome (lock held).
    void Publish();

    bool m_bInitialized = false;
    std::function<void()> m_fnBeforeWait;
    CSignal m_xWakeupSignal;
    std::atomic<bool> m_bTerminate{false};
    std::atomic<std::uint64_t> m_nStatusWakeups{0};
    bool m_bAuthorized = false;
    std::uint32_t m_nHBInterval = 60000;
    bool m_bHasFailed = false;
    std::int32_t m_nFailureCount = 0;
    bool m_bNotAcceptingEvents = false;
    VLLogHandle m_xLogHandle;
    VLHeartBeatRequest m_xRequest;
    EventGlobals* m_pxGlobalData = nullptr;
    EventComponentStatus m_xComponentStatus;
    EventComponentControl m_xEventComponentControl;
    HeartbeatOutcome m_xOutcome;
};

}  // namespace vl::qv::event_monitor
