// The event sender: a worker thread that posts the event records at the head
// of the event-record queue to the engine (POST "/QV/EVENT") while the engine
// authorizes the monitor, and removes them once the engine acknowledged them.
// It keeps its connection (and TLS session) while records wait, and lets the
// high-water mark on disk lag behind the acknowledgements: the mark is
// written at a bounded interval and whenever the queue runs empty.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/net/vl_httpx_client.h"
#include "common/runtime/vl_log_handle.h"
#include "eventmonitor/store/ev_entries.h"

namespace vl::qv::event_monitor {

class EventGlobals;

// Reply status of "/QV/EVENT": 0 accepted, 1 the engine is not accepting
// events; any other value is a refusal.
inline constexpr std::int32_t kEventReplyAck = 0;
inline constexpr std::int32_t kEventReplyNotAccepting = 1;

// The longest the mark on disk lags behind the acknowledgements while
// records keep coming; once the queue runs empty it is written at once.
inline constexpr auto kSenderMarkInterval = std::chrono::seconds(1);

// The request body: the batch form (VERSION 2, an EREs list) or, for the
// single-event form, VERSION 1 and SEQUENCE with exactly one entry.
std::string BuildEventRecordRequest(const std::vector<EventRecordEntry>& xEntries, bool bSingleEvent,
                                    const VLStringWCHAR& sServerGUID, const VLStringWCHAR& sNetBIOSName);

class EventSender : public VLThread {
public:
    EventSender();
    ~EventSender() override;
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;

    // Binds the shared state (one kind-1 reference, the wake-up signal
    // published there) and takes interval, signature and engine address
    // from it.
    bool Initialize(EventGlobals* pxGlobalData);
    bool CanStart();
    bool Start();
    void Terminate();
    // Ready or finished; a terminated object is re-armed for the next Start.
    bool IsStopped();
    bool Uninitialize();
    bool AttachLogger(VLLogger* pxLogger);
    bool DetachLogger();

    bool SetESInterval(std::uint32_t nMilliseconds);
    void GetHost(VLStringWCHAR& sHost);
    std::uint16_t GetPort();
    bool SetHost(const VLStringWCHAR& sHost);
    // Outside 1-65535: 0.
    bool SetPort(std::uint32_t nPort);
    bool SetSSL(bool bSSL);
    bool SetTimeout(std::int32_t nSeconds);
    bool SetCAFile(const VLStringWCHAR& sCAFile);
    bool HasSignature();
    bool SetSignature(const VLXMLMessageSignature& xSignature);
    std::int32_t GetResponseStatus();
    void ResetResponse();

    // One post: 14 empty list (or several with bSingleEvent), 173 lock,
    // the post's failure, 45 without RESULT, 7 when VERSION or STATUS is not
    // a whole number, -3 on an exception.
    VLResult DoSendEvent(const std::vector<EventRecordEntry>& xEntries, bool bSingleEvent);

    // Watchdog reads (under the object lock).
    bool HasFailed();
    std::int32_t GetFailureCount();
    std::int64_t GetTimestamp();
    bool HasCriticalFailure();

    // Test seam: runs on the thread after its last look at the stop flag and
    // for work, right before it waits. Set only while the thread is stopped.
    void SetBeforeWaitHook(std::function<void()> fn) { m_fnBeforeWait = std::move(fn); }

private:
    static VLResult ThreadEntry(VLThread* pxThread, void* pData);
    VLResult ThreadFunction();
    bool Lock() { return m_xLock.Enter(); }
    void Unlock() { m_xLock.Leave(); }
    void DecrementStartCount();
    void NoteFailure();
    // The mark on disk catches up with the acknowledged one; false when it
    // was not written (a lasting failure, which stops the sender for good,
    // or a stop asked while a passing one was tried again).
    bool WriteMark();
    // The acknowledged batch leaves the queue.
    void RetireAcknowledged(std::uint64_t nCount, std::uint64_t nFirst, std::uint64_t nLast);
    // The companion thread that removes the files of acknowledged records
    // while the sender goes on with the next batch.
    void StartFileRemover();
    void WakeFileRemover();
    void StopFileRemover();  // removes what is retired, then joins
    void FileRemoverLoop();

    bool m_bInitialized = false;
    std::function<void()> m_fnBeforeWait;
    // The thread's: when the mark was last written, and when the connection
    // last carried an exchange.
    std::chrono::steady_clock::time_point m_tMarkWritten{};
    std::chrono::steady_clock::time_point m_tLastExchange{};
    EventGlobals* m_pxGlobalData = nullptr;
    CCritSec m_xLock;
    CSignal m_xWakeupSignal;
    std::int32_t m_nStartCount = 0;
    std::atomic<bool> m_bTerminate{false};
    std::uint32_t m_nESInterval = 60000;
    bool m_bHasFailed = false;
    std::int32_t m_nFailureCount = 0;
    std::int64_t m_nTimestamp = -1;
    VLLogHandle m_xLogHandle;
    std::int32_t m_nResponseVersion = 0;
    std::int32_t m_nResponseStatus = 0;
    bool m_bCriticalFailure = false;
    VLHTTPxSimpleClient m_xClient;
    std::thread m_xFileRemover;
    std::mutex m_xFileRemoverMutex;
    std::condition_variable m_xFileRemoverCV;
    bool m_bFileRemoverWork = false;
    bool m_bFileRemoverStop = false;
};

}  // namespace vl::qv::event_monitor
