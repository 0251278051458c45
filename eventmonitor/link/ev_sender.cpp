/*
 * Moves queued event records to the engine from a worker thread and drops them once the engine's
 * reply carries the acknowledging status. A pass of ThreadFunction copies entries from the queue's
 * head, DoSendEvent posts them as one XML request and stores the reply's status, and
 * RetireAcknowledged advances the high-water mark before it takes the entries off the queue.
 * WriteMark brings the mark on disk up to date, and a companion thread then deletes the record
 * files. The object lock guards the settings, failure counters and reply fields that callers also
 * read, while the companion's two flags have their own mutex. Start refuses until a shared state,
 * host, port and signature are set.
 */
#include "eventmonitor/link/ev_sender.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/core/vl_xml_persistence.h"
#include "common/ext/vl_text_ext.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/store/ev_write_retry.h"

namespace vl::qv::event_monitor {

namespace {

constexpr VLLogCategory kSenderLogCategory = 5;
constexpr std::uint32_t kSenderDefaultInterval = 60000;
constexpr std::int32_t kSenderClientTimeoutSeconds = 5;
constexpr std::uint32_t kComponentEventMonitor = 2;
constexpr std::uint32_t kOperationEvent = 4;
constexpr std::uint32_t kSenderWaitPollMs = 100;
// A connection idle longer is not trusted to be open still: the next post
// opens a new one.
constexpr auto kSenderIdleConnection = std::chrono::seconds(5);
}  // namespace

// The single form reads front(), so the list must not be empty; DoSendEvent checks this before it
// calls. The stored record text is appended as it stands, so it must already be well-formed XML.
std::string BuildEventRecordRequest(const std::vector<EventRecordEntry>& xEntries, bool bSingleEvent,
                                    const VLStringWCHAR& sServerGUID, const VLStringWCHAR& sNetBIOSName) {
    std::string s;
    // A size estimate that saves regrowth, not a limit: 10 batched entries reserve (10 + 16) * 256
    // = 6656 bytes, and the string still grows past that when needed.
    s.reserve(bSingleEvent ? 4096 : (xEntries.size() + 16) * 256);
    s += kXMLDeclaration;
    s += "<RECORD>";
    s += PutXMLElementUInt32A(bSingleEvent ? 1 : 2, "VERSION");
    s += PutXMLElementUInt32A(kComponentEventMonitor, "COMPONENT");
    s += PutXMLElementA(WStringToUTF8(sServerGUID), "GUID", true);
    s += PutXMLElementA(WStringToUTF8(sNetBIOSName), "NAME", true);
    s += PutXMLElementUInt32A(kOperationEvent, "OPERATION");
    if (bSingleEvent) {
        s += PutXMLElementUInt64A(xEntries.front().m_nSequence, "SEQUENCE");
        s += xEntries.front().m_sEventRecord;
    } else {
        s += "<EREs>";
        for (const EventRecordEntry& x : xEntries) {
            s += "<ERE>";
            // The batch form spells this element "Sequence" and the single form "SEQUENCE". XML
            // names are case-sensitive, so the two must not be unified on one side alone.
            s += PutXMLElementUInt64A(x.m_nSequence, "Sequence");
            s += x.m_sEventRecord;
            s += "</ERE>";
        }
        s += "</EREs>";
    }
    s += "</RECORD>";
    return s;
}

EventSender::EventSender() : m_xLogHandle(kSenderLogCategory, u"Event Sender") {
    // One failed step leaves m_bInitialized false, and Initialize, CanStart and the setters then
    // refuse.
    m_bInitialized = m_xLock.Init() && m_xWakeupSignal.Create() &&
                     SetThreadFunction(&EventSender::ThreadEntry) && SetThreadData(this);
    m_xClient.SetPath(u"/QV/EVENT");
    m_xClient.Client().SetXMLMessaging(true);
    m_xClient.Client().SetKeepAlive(true);
    // A starting value; Initialize replaces it with the timeout of the engine link.
    if (!m_xClient.Client().IsConnected()) m_xClient.Client().SetTimeout(kSenderClientTimeoutSeconds);
}

// Polls every 100 ms and does not ask the thread to stop, so Terminate has to come first. Both
// conditions are needed: the thread lowers the count as its last step, shortly before its state
// becomes finished.
EventSender::~EventSender() {
    // The mainline terminates every worker before it destroys them. The
    // count is the thread's to lower, under the lock.
    const auto starts = [this] {
        CCritSecLock xLock(m_xLock);
        return m_nStartCount;
    };
    while (starts() > 0 || !IsStopped()) AlertableSleep(kSenderWaitPollMs);
    DetachLogger();
    Uninitialize();
}

bool EventSender::Initialize(EventGlobals* pxGlobalData) {
    // Lock() stands last, so a refused call has nothing to release. The setters called below, and
    // IsStopped, take the same lock again on this thread, which relies on it being re-entrant.
    if (pxGlobalData == nullptr || !m_bInitialized || !Lock()) return false;
    // The binding changes only while the thread is stopped, because ThreadFunction reads
    // m_pxGlobalData without the lock.
    bool bOk =
        IsStopped() && EventGlobals::RebindWorker(m_pxGlobalData, pxGlobalData,
                                                  &EventGlobals::SetEventSenderSignal, &m_xWakeupSignal);
    EventEngineLink xLink;
    pxGlobalData->m_xConfig.GetEngineLink(xLink);
    // The call stands to the left of &&, so each setting is still tried after an earlier one
    // failed, and one failure makes the whole result false.
    bOk = SetESInterval(xLink.nESInterval) && bOk;
    bOk = SetSignature(pxGlobalData->GetSignature()) && bOk;
    bOk = SetHost(xLink.sHost) && bOk;
    bOk = SetPort(xLink.nPort) && bOk;
    bOk = SetSSL(xLink.bSSL) && bOk;
    bOk = SetTimeout(xLink.nTimeout) && bOk;
    // The engine's certificate must chain to the configured CA.
    bOk = SetCAFile(xLink.sCAFile) && bOk;
    Unlock();
    return bOk;
}

bool EventSender::CanStart() {
    // A finished run leaves m_bTerminate set, so this refuses until IsStopped has been called and
    // has re-armed the object. A critical failure survives that re-arming and keeps barring the
    // start.
    if (!IsValid() || !m_bInitialized || GetState() != VL_THREAD_READY || m_bTerminate) return false;
    CCritSecLock xLock(m_xLock);
    return xLock.Entered() && !m_xClient.GetHost().empty() && m_xClient.Client().GetPort() != 0 &&
           m_pxGlobalData != nullptr && m_xClient.HasSignature() && !m_bCriticalFailure;
}

bool EventSender::Start() {
    if (!CanStart()) return false;
    {
        CCritSecLock xLock(m_xLock);
        // Raised before the thread begins. If it came after, a very short run could lower the
        // count first, find it at 0, and leave a 1 behind that the destructor would wait on
        // without end.
        ++m_nStartCount;
    }
    if (VLThread::Start()) return true;
    // No thread ran that could lower the count, so it is taken back here.
    DecrementStartCount();
    return false;
}

void EventSender::Terminate() {
    // Only the first call acts, until the object is re-armed. The call returns without waiting for
    // the thread, and takes no object lock itself, which DoSendEvent holds for the whole of a
    // post.
    if (m_bTerminate.exchange(true)) return;
    if (IsPaused()) Resume();
    m_xWakeupSignal.Set();
}

bool EventSender::IsStopped() {
    if (!IsValid()) return true;
    const std::int32_t nState = GetState();
    if (nState != VL_THREAD_READY && nState != VL_THREAD_FINISHED) return false;
    // A query with a side effect: the first call after a terminated run prepares the thread object
    // for another Start. This also covers an object terminated before it was ever started, which
    // is still ready rather than finished.
    if (m_bTerminate) {
        CCritSecLock xLock(m_xLock);
        Reset();
        SetThreadFunction(&EventSender::ThreadEntry);
        SetThreadData(this);
        m_bTerminate = false;
    }
    return true;
}

bool EventSender::Uninitialize() {
    // The thread uses the shared state without the lock, so the binding may not be taken away
    // while it runs.
    if (!IsStopped()) return false;
    CCritSecLock xLock(m_xLock);
    EventGlobals::RebindWorker(m_pxGlobalData, nullptr, &EventGlobals::SetEventSenderSignal, nullptr);
    return true;
}

bool EventSender::AttachLogger(VLLogger* pxLogger) {
    return m_xLogHandle.AttachLogger(pxLogger);
}

bool EventSender::DetachLogger() {
    return m_xLogHandle.Detach();
}

bool EventSender::SetESInterval(std::uint32_t nMilliseconds) {
    CCritSecLock xLock(m_xLock);
    if (!m_bInitialized || !xLock.Entered()) return false;
    // 0 would leave no pause between failed posts, so it becomes 60000, as does 0xFFFFFFFF; 5000
    // stays 5000. Unlike the address settings this may change while connected: the thread reads it
    // before each wait, so a new value counts from the next one.
    m_nESInterval =
        nMilliseconds == 0 || nMilliseconds == 0xFFFFFFFFu ? kSenderDefaultInterval : nMilliseconds;
    return true;
}

void EventSender::GetHost(VLStringWCHAR& sHost) {
    CCritSecLock xLock(m_xLock);
    sHost = m_bInitialized && xLock.Entered() ? m_xClient.GetHost() : VLStringWCHAR();
}

std::uint16_t EventSender::GetPort() {
    CCritSecLock xLock(m_xLock);
    return m_bInitialized && xLock.Entered() ? m_xClient.Client().GetPort() : 0;
}

bool EventSender::SetHost(const VLStringWCHAR& sHost) {
    CCritSecLock xLock(m_xLock);
    // The address, TLS and timeout setters refuse while a connection is open, so that an open
    // connection always matches the stored settings. The thread disconnects as it ends, which lets
    // a stopped sender take new values.
    if (!m_bInitialized || !xLock.Entered() || m_xClient.Client().IsConnected()) return false;
    return m_xClient.SetHost(sHost);
}

bool EventSender::SetPort(std::uint32_t nPort) {
    CCritSecLock xLock(m_xLock);
    if (!m_bInitialized || !xLock.Entered() || m_xClient.Client().IsConnected()) return false;
    // The range is checked before the narrowing: 70000 cast to 16 bits would turn into port 4464.
    // An invalid port still returns true here, and CanStart later refuses the 0.
    m_xClient.Client().SetPort(nPort >= 1 && nPort <= 65535 ? static_cast<std::uint16_t>(nPort) : 0);
    return true;
}

bool EventSender::SetSSL(bool bSSL) {
    CCritSecLock xLock(m_xLock);
    if (!m_bInitialized || !xLock.Entered() || m_xClient.Client().IsConnected()) return false;
    m_xClient.Client().SetSecure(bSSL);
    return true;
}

bool EventSender::SetTimeout(std::int32_t nSeconds) {
    CCritSecLock xLock(m_xLock);
    if (!m_bInitialized || !xLock.Entered() || m_xClient.Client().IsConnected()) return false;
    m_xClient.Client().SetTimeout(nSeconds);
    return true;
}

bool EventSender::SetCAFile(const VLStringWCHAR& sCAFile) {
    CCritSecLock xLock(m_xLock);
    if (!m_bInitialized || !xLock.Entered() || m_xClient.Client().IsConnected()) return false;
    m_xClient.Client().SetCAFile(WStringToUTF8(sCAFile));
    return true;
}

bool EventSender::HasSignature() {
    CCritSecLock xLock(m_xLock);
    return m_bInitialized && xLock.Entered() && m_xClient.HasSignature();
}

bool EventSender::SetSignature(const VLXMLMessageSignature& xSignature) {
    CCritSecLock xLock(m_xLock);
    if (!m_bInitialized || !xLock.Entered()) return false;
    // The signature itself may be replaced on an open connection; only the demand for signed
    // replies is left alone then.
    if (!m_xClient.Client().IsConnected()) m_xClient.Client().SetNoSignatureRequired(false);
    return m_xClient.Client().SetSignature(xSignature);
}

std::int32_t EventSender::GetResponseStatus() {
    CCritSecLock xLock(m_xLock);
    return xLock.Entered() ? m_nResponseStatus : VLR_SYNC_FAILURE;
}

// -1 is neither the acknowledging 0 nor the not-accepting 1, so a post whose reply has no readable
// status cannot pass for the acknowledgement of the post before it.
void EventSender::ResetResponse() {
    CCritSecLock xLock(m_xLock);
    m_nResponseVersion = -1;
    m_nResponseStatus = -1;
}

bool EventSender::HasFailed() {
    CCritSecLock xLock(m_xLock);
    return xLock.Entered() && m_bHasFailed;
}
// -1 tells a failed lock from a real count, which starts at 0.
std::int32_t EventSender::GetFailureCount() {
    CCritSecLock xLock(m_xLock);
    return xLock.Entered() ? m_nFailureCount : -1;
}
// -1 stands for a failed lock and also for a sender that has not run yet.
std::int64_t EventSender::GetTimestamp() {
    CCritSecLock xLock(m_xLock);
    return xLock.Entered() ? m_nTimestamp : -1;
}
bool EventSender::HasCriticalFailure() {
    CCritSecLock xLock(m_xLock);
    return xLock.Entered() && m_bCriticalFailure;
}

void EventSender::DecrementStartCount() {
    CCritSecLock xLock(m_xLock);
    if (m_nStartCount > 0) --m_nStartCount;
}

// The count covers failures in a row: an acknowledgement, a not-accepting reply or a mark written
// after a retry sets it back to 0.
void EventSender::NoteFailure() {
    CCritSecLock xLock(m_xLock);
    m_bHasFailed = true;
    ++m_nFailureCount;
    m_nTimestamp = GetTime();
}

// Success means that a well-formed reply came back, not that the engine took the records;
// ThreadFunction judges the stored status. The lock is held across the network exchange, so
// getters and setters on other threads wait until the post ends or times out.
VLResult EventSender::DoSendEvent(const std::vector<EventRecordEntry>& xEntries, bool bSingleEvent) {
    if (xEntries.empty() || (bSingleEvent && xEntries.size() > 1)) return VLR_INVALID_PARAMETER;
    CCritSecLock xLock(m_xLock);
    if (!xLock.Entered()) return VLR_SYNC_FAILURE;
    try {
        const VLStringWCHAR sGUID =
            m_pxGlobalData != nullptr ? m_pxGlobalData->GetServerGUID() : VLStringWCHAR();
        const VLStringWCHAR sName =
            m_pxGlobalData != nullptr ? m_pxGlobalData->GetNetBIOSName() : VLStringWCHAR();
        const std::string sRequest = BuildEventRecordRequest(xEntries, bSingleEvent, sGUID, sName);
        ResetResponse();
        std::string sContentType;
        std::string sReply;
        VLHTTPxClient& xClient = m_xClient.Client();
        const auto tNow = std::chrono::steady_clock::now();
        // Measured on the steady clock, so setting the system time has no effect. A connection
        // idle for 6 seconds is closed here, one idle for 3 seconds is used again.
        if (xClient.IsConnected() && tNow - m_tLastExchange > kSenderIdleConnection) xClient.Disconnect();
        const bool bKept = xClient.IsConnected();
        // Tells afterwards which connection failed. With 3 connects before the post, still 3 after
        // it means the kept connection broke, and a repeat is worthwhile; 4 means the client had
        // already opened a new one, and the failure stands.
        const std::uint32_t nConnects = xClient.GetConnectCount();
        VLResult r = m_xClient.Post(sRequest, sContentType, sReply);
        // A kept connection the engine closed meanwhile fails the post: sent
        // once more over a new one. Should the first have arrived after all,
        // the engine drops the repeat by its key.
        if (VLFailed(r) && bKept && xClient.GetConnectCount() == nConnects && r != VLR_EXCEPTION &&
            r != VLR_SIGNATURE_INVALID && r != VLR_HTTP_CONTENT_TOO_LARGE) {
            // Closed first so that the repeat cannot run over the broken connection. There is one
            // repeat at most; if it fails too, its result goes to the caller, and ThreadFunction
            // tries again after the interval.
            xClient.Disconnect();
            r = m_xClient.Post(sRequest, sContentType, sReply);
        }
        // Taken after the exchange, so the duration of a slow post does not count as idle time.
        m_tLastExchange = std::chrono::steady_clock::now();
        if (VLFailed(r)) return r;
        std::string sResult;
        r = GetXMLElementA(sReply, "RESULT", sResult);
        if (VLFailed(r)) return r;
        // A reply without a readable VERSION is invalid even if its STATUS would acknowledge: the
        // batch then stays queued and is sent again.
        if (VLFailed(GetXMLElementInt32A(sResult, "VERSION", m_nResponseVersion))) return VLR_RECORD_INVALID;
        if (VLFailed(GetXMLElementInt32A(sResult, "STATUS", m_nResponseStatus))) return VLR_RECORD_INVALID;
        return VLR_SUCCESS;
    } catch (const std::exception&) {
        // ThreadFunction treats this result as critical and ends the sender for good, whereas
        // other failures are tried again after the interval.
        return VLR_EXCEPTION;
    }
}

void EventSender::StartFileRemover() {
    {
        std::lock_guard<std::mutex> xGuard(m_xFileRemoverMutex);
        // The previous run left the stop flag set. Without the reset, the new thread would make
        // one pass and return.
        m_bFileRemoverWork = false;
        m_bFileRemoverStop = false;
    }
    try {
        m_xFileRemover = std::thread(&EventSender::FileRemoverLoop, this);
    } catch (const std::system_error&) {
        // Without the companion the sender removes the files itself.
        m_xLogHandle.Log(VL_LOG_LEVEL_WARNING,
                         u"ES:  Failed to start the file remover; acknowledged EREs are removed in line.");
    }
}

// Runs on the sender's own thread, which alone starts, checks and joins m_xFileRemover; the mutex
// covers the two flags, not the thread object.
void EventSender::WakeFileRemover() {
    if (!m_xFileRemover.joinable()) {
        m_pxGlobalData->RemoveRetiredEventRecordFiles();
        return;
    }
    {
        std::lock_guard<std::mutex> xGuard(m_xFileRemoverMutex);
        // A flag and not a count: several wake-ups before the companion looks merge into one pass.
        m_bFileRemoverWork = true;
    }
    m_xFileRemoverCV.notify_one();
}

// Not joinable means the companion never started, and join would throw. Otherwise the call blocks
// until the companion's last pass is over.
void EventSender::StopFileRemover() {
    if (!m_xFileRemover.joinable()) return;
    {
        std::lock_guard<std::mutex> xGuard(m_xFileRemoverMutex);
        m_bFileRemoverStop = true;
    }
    m_xFileRemoverCV.notify_one();
    m_xFileRemover.join();
}

void EventSender::FileRemoverLoop() {
    bool bWarned = false;
    std::unique_lock<std::mutex> xGuard(m_xFileRemoverMutex);
    for (;;) {
        m_xFileRemoverCV.wait(xGuard, [this] { return m_bFileRemoverWork || m_bFileRemoverStop; });
        // The stop is copied before the pass and obeyed after it, so a stop request always gets a
        // full removal pass. If it arrives during a pass, the next wait returns at once and one
        // more pass follows.
        const bool bStop = m_bFileRemoverStop;
        // Cleared before the removal, not after it: a wake-up during the pass sets it again and
        // leads to another pass, where clearing it later would lose that wake-up.
        m_bFileRemoverWork = false;
        // The files are removed without the mutex, so a slow disk does not hold up the sender in
        // WakeFileRemover.
        xGuard.unlock();
        // A file that stays is tried again with the next batch; the mark
        // covers it, so the start-up load removes it at the latest.
        if (m_pxGlobalData->RemoveRetiredEventRecordFiles()) {
            bWarned = false;
        } else if (!bWarned) {
            // One warning for a run of failed passes; a pass that succeeds arms it again.
            bWarned = true;
            m_xLogHandle.Log(
                VL_LOG_LEVEL_WARNING,
                u"ES:  Failed to remove the files of acknowledged EREs, %llu left in the "
                u"Event Record Queue folder.",
                static_cast<unsigned long long>(m_pxGlobalData->GetRetiredEventRecordFileCount()));
        }
        xGuard.lock();
        if (bStop) return;
    }
}

// The mark moves in memory; on disk at the interval, or now when this batch
// empties the queue: a kill before then sends these records again, and the
// engine drops them by their key.
void EventSender::RetireAcknowledged(std::uint64_t nCount, std::uint64_t nFirst, std::uint64_t nLast) {
    // Both flags are needed: m_bTerminate ends this run, and m_bCriticalFailure makes CanStart
    // refuse later ones.
    const auto fnCritical = [this] {
        CCritSecLock xLock(m_xLock);
        m_bCriticalFailure = true;
        m_bTerminate = true;
    };
    // One acknowledgement covers the whole batch, so for records 101 to 150 the mark is advanced
    // with 150. This precedes the removal, so that records do not leave the queue before the mark
    // accounts for them.
    if (!m_pxGlobalData->AdvanceEventRecordSequenceHighWater(nLast)) {
        fnCritical();
        m_xLogHandle.Log(VL_LOG_LEVEL_CRITICAL,
                         u"ES:  Failed to update the Event Record Sequence High Water Mark, ERE Sequence # = "
                         u"%llu.",
                         nLast);
        return;
    }
    // With 50 records sent and 200 queued, 0.3 seconds after the last write, the disk write is put
    // off; with 50 sent and 50 queued it happens now. A record queued meanwhile makes the size
    // larger than the count, and a later pass writes the mark.
    const bool bDue = std::chrono::steady_clock::now() - m_tMarkWritten >= kSenderMarkInterval ||
                      m_pxGlobalData->GetEventRecordQueueSize() <= nCount;
    if (bDue && !WriteMark()) return;  // not written: the records stay queued
    std::uint32_t nRemoved = 0;
    if (m_pxGlobalData->RemoveEntriesAtHeadOfEventRecordQ(static_cast<std::uint32_t>(nCount), nRemoved)) {
        // Their files go once a mark on disk covers them (written above, or
        // with a later write, which wakes the remover again).
        if (bDue && nRemoved != 0) WakeFileRemover();
    } else {
        // Going on would post the same records again and again, since no wait follows an
        // acknowledged batch.
        fnCritical();
        m_xLogHandle.Log(
            VL_LOG_LEVEL_CRITICAL,
            u"ES:  Failed to remove the processed EREs from the head of the Event Record Queue, "
            u"EREs Removed = %u, ERE List Size = %llu, First Event Sequence # = %llu, Last Event "
            u"Sequence # = %llu.",
            nRemoved, nCount, nFirst, nLast);
    }
}

// A failure that can pass (a full disk) is tried again on the store's retry
// while the sender reports itself failing; the acknowledged records stay
// queued meanwhile. Any other failure stops the sender for good.
bool EventSender::WriteMark() {
    // The first function passes the state of the retry on to the watchdog's fields: a failing
    // write is noted with a fresh timestamp, a recovery clears the failure. The second lets a stop
    // request end the retry.
    StoreWriteRetry xWrites(
        m_xLogHandle, u"ES:",
        [this](bool bFailing, std::uint32_t) {
            if (bFailing) {
                NoteFailure();
                return;
            }
            CCritSecLock xLock(m_xLock);
            m_bHasFailed = false;
            m_nFailureCount = 0;
            m_nTimestamp = GetTime();
        },
        [this] { return m_bTerminate || IsStopRequested() || IsInterruptRequested(); });
    const WriteOutcome e = xWrites.Run(u"the Event Record Sequence High Water Mark", [this] {
        VLResult r = VLR_SUCCESS;
        if (m_pxGlobalData->SaveEventRecordSequenceHighWaterToCache(&r)) return VLR_SUCCESS;
        // Returning success here would make the retry take the unsaved mark for written, so a
        // refusal without an error code of its own is given one.
        return r == VLR_SUCCESS ? VLR_SYNC_FAILURE : r;  // the lock, no file name
    });
    if (e == WriteOutcome::kWritten) {
        m_tMarkWritten = std::chrono::steady_clock::now();
        // Batches acknowledged since the previous write left their files on disk; the new mark now
        // covers them.
        WakeFileRemover();
        return true;
    }
    if (e == WriteOutcome::kLasting) {
        m_xLogHandle.Log(VL_LOG_LEVEL_CRITICAL,
                         u"ES:  Failed to update the Event Record Sequence High Water Mark, ERE Sequence # "
                         u"= %llu, Result = %d.",
                         static_cast<unsigned long long>(m_pxGlobalData->GetEventRecordSequenceHighWater()),
                         xWrites.LastResult());
        CCritSecLock xLock(m_xLock);
        m_bCriticalFailure = true;
        m_bTerminate = true;
    }
    // Also reached without a critical failure, when a stop request ended the retry.
    // RetireAcknowledged then keeps the batch queued, and the sender may be started again.
    return false;
}

VLResult EventSender::ThreadEntry(VLThread* /*pxThread*/, void* pData) {
    if (pData == nullptr) return VLR_NULL_POINTER;
    return static_cast<EventSender*>(pData)->ThreadFunction();
}

// An acknowledged batch leads straight to the next pass; a pause, a missing authorization, an
// empty queue, a refusal or a failed post leads to a wait that ends with the interval or a
// wake-up. The cleanup after the loop runs however the loop ended.
VLResult EventSender::ThreadFunction() {
    m_xLogHandle.Log(VL_LOG_LEVEL_INFORMATIONAL, u"ES:  Thread has started.");
    {
        CCritSecLock xLock(m_xLock);
        m_nTimestamp = GetTime();
    }
    if (m_pxGlobalData == nullptr) {
        m_xLogHandle.Log(VL_LOG_LEVEL_ERROR,
                         u"ES:  Detected a configuration error and must terminate {m_pxGlobalData is NULL}.");
        CCritSecLock xLock(m_xLock);
        m_bCriticalFailure = true;
        m_bHasFailed = true;
        // Keeps the loop below from making even one pass, since its body dereferences
        // m_pxGlobalData.
        m_bTerminate = true;
        ++m_nFailureCount;
    }
    if (m_pxGlobalData != nullptr) StartFileRemover();
    // The interval counts from the start of the run; with the default time point the first
    // acknowledged batch could look overdue.
    m_tMarkWritten = std::chrono::steady_clock::now();
    // These five values keep a lasting problem from filling the log: a failed post is logged when
    // its result or network error differs from the last one, a refusal when its status or first
    // sequence number does.
    VLResult nLastFailure = 0;
    std::int32_t nLastNetError = 0;
    bool bHaveRefusal = false;
    std::int32_t nRefusedStatus = 0;
    std::uint64_t nRefusedFirst = 0;
    std::vector<EventRecordEntry> xEntries;
    try {
        while (!m_bTerminate && !IsStopRequested() && !IsInterruptRequested()) {
            bool bWait = true;
            // Read before the look: a record queued after it ends the wait.
            const std::uint64_t nWakeupsSeen = m_pxGlobalData->GetEventSenderWakeups();
            xEntries.clear();
            if (IsPaused()) {
                m_xLogHandle.Log(VL_LOG_LEVEL_VERBOSE, u"ES:  Thread is paused.");
            } else if (m_pxGlobalData->GetAuthorizationState() != kAuthorizationAuthorized) {
                m_xLogHandle.Log(
                    VL_LOG_LEVEL_SUCCESS,
                    u"ES:  Thread is running in a state other than \"authorized\".  No EREs will be "
                    u"processed.  Going back to sleep...");
            } else {
                m_xLogHandle.Log(VL_LOG_LEVEL_VERBOSE, u"ES:  Thread is running.");
                {
                    CCritSecLock xLock(m_xLock);
                    m_nTimestamp = GetTime();
                }
                const std::uint32_t nBatch = m_pxGlobalData->GetEventRecordBatchSize();
                // A batch size of 0 selects the single-event request, VERSION 1. A size of 1 also
                // sends one record, but in the list form with VERSION 2.
                const bool bSingle = nBatch == 0;
                if (!m_pxGlobalData->GetEntriesAtHeadOfEventRecordQ(xEntries, bSingle ? 1 : nBatch)) {
                    m_xLogHandle.Log(
                        VL_LOG_LEVEL_SUCCESS,
                        u"ES:  Woke up and detected that there was no work to do.  Going back to sleep...");
                    // Nothing waits: the mark on disk catches up before the sleep.
                    if (m_pxGlobalData->IsEventRecordSequenceHighWaterLagging()) WriteMark();
                } else {
                    const auto nCount = static_cast<std::uint64_t>(xEntries.size());
                    const std::uint64_t nFirst = xEntries.front().m_nSequence;
                    const std::uint64_t nLast = xEntries.back().m_nSequence;
                    // Preset so that an exception leaving DoSendEvent, which itself catches only
                    // std::exception, ends in the same critical branch as one it reported.
                    VLResult r = VLR_EXCEPTION;
                    try {
                        r = DoSendEvent(xEntries, bSingle);
                    } catch (...) {
                        m_xLogHandle.Log(
                            VL_LOG_LEVEL_CRITICAL,
                            u"ES:  EventSender::ThreadFunction - Exception occurred during call to "
                            u"DoSendEvent(), ERE List Size = %llu, First Event Sequence # = %llu, Last "
                            u"Event Sequence # = %llu.",
                            nCount, nFirst, nLast);
                    }
                    if (VLFailed(r)) {
                        // The client's error code is read for a network failure alone; for other
                        // results it could stem from an earlier exchange and upset the comparison
                        // below.
                        const std::int32_t nNetError =
                            r == VLR_NETWORK_ERROR ? m_xClient.Client().GetLastNetError() : 0;
                        if (r != nLastFailure || nNetError != nLastNetError) {
                            if (nNetError != 0) {
                                m_xLogHandle.Log(
                                    VL_LOG_LEVEL_WARNING,
                                    u"ES:  Failed to perform a send event communication, Result = %d, "
                                    u"LastNetError = %d, ERE List Size = %llu, First Event Sequence # "
                                    u"= %llu, Last Event Sequence # = %llu.",
                                    r, nNetError, nCount, nFirst, nLast);
                            } else {
                                m_xLogHandle.Log(
                                    VL_LOG_LEVEL_WARNING,
                                    u"ES:  Failed to perform a send event communication, Result = %d, "
                                    u"ERE List Size = %llu, First Event Sequence # = %llu, Last Event "
                                    u"Sequence # = %llu.",
                                    r, nCount, nFirst, nLast);
                            }
                            nLastFailure = r;
                            nLastNetError = nNetError;
                        }
                        if (r == VLR_EXCEPTION) {
                            CCritSecLock xLock(m_xLock);
                            m_bCriticalFailure = true;
                            m_bTerminate = true;
                        }
                        // A refusal that follows this failure is logged again, even if it repeats
                        // the last one.
                        bHaveRefusal = false;
                        NoteFailure();
                    } else {
                        m_xLogHandle.Log(
                            VL_LOG_LEVEL_SUCCESS,
                            u"ES:  Successfully performed a send event communication, ERE List Size = "
                            u"%llu, First Event Sequence # = %llu, Last Event Sequence # = %llu.",
                            nCount, nFirst, nLast);
                        bool bAcknowledged = false;
                        {
                            // DoSendEvent has released the lock, so the status is read under a new
                            // one. If another thread called ResetResponse in between, the -1
                            // counts as a refusal, and the batch is merely sent again.
                            CCritSecLock xLock(m_xLock);
                            if (!xLock.Entered()) {
                                m_xLogHandle.Log(VL_LOG_LEVEL_ERROR,
                                                 u"ES:  Failed to obtain a lock on itself.");
                                NoteFailure();
                            } else {
                                m_nTimestamp = GetTime();
                                const std::int32_t nStatus = m_nResponseStatus;
                                if (nStatus == kEventReplyAck) {
                                    m_xLogHandle.Log(
                                        VL_LOG_LEVEL_VERBOSE,
                                        u"ES:  Received an \"ACK\" send event response, ERE List Size = "
                                        u"%llu, First Event Sequence # = %llu, Last Event Sequence # = %llu.",
                                        nCount, nFirst, nLast);
                                    m_bHasFailed = false;
                                    m_nFailureCount = 0;
                                    nLastFailure = 0;
                                    nLastNetError = 0;
                                    bHaveRefusal = false;
                                    bAcknowledged = true;
                                    // More records may be waiting, so the next pass follows at
                                    // once; if it finds the queue empty, it waits then.
                                    bWait = false;
                                } else if (nStatus == kEventReplyNotAccepting) {
                                    m_xLogHandle.Log(
                                        VL_LOG_LEVEL_WARNING,
                                        u"ES:  Received a \"Not Accepting Events\" send event response, ERE "
                                        u"List Size = %llu, First Event Sequence # = %llu, Last Event "
                                        u"Sequence # = %llu.",
                                        nCount, nFirst, nLast);
                                    // Not counted as a failure: the engine answered, but takes no
                                    // events at present. The batch stays at the head of the queue
                                    // and is posted again after the wait.
                                    m_pxGlobalData->WakeupEventHeartbeat();
                                    m_bHasFailed = false;
                                    m_nFailureCount = 0;
                                    nLastFailure = 0;
                                    nLastNetError = 0;
                                    bHaveRefusal = false;
                                } else {
                                    if (!bHaveRefusal || nStatus != nRefusedStatus ||
                                        nFirst != nRefusedFirst) {
                                        m_xLogHandle.Log(
                                            VL_LOG_LEVEL_WARNING,
                                            u"ES:  Received a \"NAK\" send event response, nResultStatus = "
                                            u"%d, ERE List Size = %llu, First Event Sequence # = %llu, Last "
                                            u"Event Sequence # = %llu.",
                                            nStatus, nCount, nFirst, nLast);
                                    }
                                    // A refused batch is not skipped; it stays at the head and is
                                    // sent again after the wait. The same status for first record
                                    // 101 is logged once, and again when the head has moved to
                                    // 102.
                                    m_bHasFailed = true;
                                    ++m_nFailureCount;
                                    bHaveRefusal = true;
                                    nRefusedStatus = nStatus;
                                    nRefusedFirst = nFirst;
                                    nLastFailure = 0;
                                    nLastNetError = 0;
                                }
                            }
                        }
                        // Called after the lock is released: WriteMark may retry for a long time,
                        // and the watchdog has to read the failure state meanwhile.
                        if (bAcknowledged) RetireAcknowledged(nCount, nFirst, nLast);
                    }
                }
            }
            // Catches a critical failure set during this pass, including one from WriteMark or
            // RetireAcknowledged, so that it is not followed by a wait.
            if (m_bTerminate) break;
            if (IsStopRequested() || !bWait) continue;
            std::uint32_t nInterval = kSenderDefaultInterval;
            {
                CCritSecLock xLock(m_xLock);
                nInterval = m_nESInterval;
            }
            if (m_fnBeforeWait) m_fnBeforeWait();
            // Terminate sets the flag before its Set, and a wake-up is counted
            // before its Set: a Set that finds no waiter is dropped, neither
            // of those is.
            m_xWakeupSignal.WaitUnless(nInterval, [&] {
                return m_bTerminate.load() || m_pxGlobalData->GetEventSenderWakeups() != nWakeupsSeen;
            });
        }
    } catch (...) {
        // Ends the run without setting m_bCriticalFailure, so the sender can be started again
        // after it.
        m_xLogHandle.Log(VL_LOG_LEVEL_CRITICAL, u"ES:  Thread has encountered an exception.");
    }
    m_xLogHandle.Log(VL_LOG_LEVEL_INFORMATIONAL, u"ES:  Thread is terminating...");
    // One try without waits: the shutdown's save writes the mark too, and a
    // mark left behind only sends acknowledged records again.
    if (m_pxGlobalData != nullptr && m_pxGlobalData->IsEventRecordSequenceHighWaterLagging() &&
        m_pxGlobalData->SaveEventRecordSequenceHighWaterToCache())
        WakeFileRemover();
    // Comes after the last save, so the remover's final pass includes the files that save has just
    // covered. The join is also needed for the next run, because assigning a new thread over a
    // joinable std::thread terminates the program.
    StopFileRemover();
    {
        // A kept connection is not left to a stopped sender (the settings
        // only change while it is closed).
        CCritSecLock xLock(m_xLock);
        m_xClient.Client().Disconnect();
    }
    bool bCritical = false;
    {
        CCritSecLock xLock(m_xLock);
        // Set even if the loop ended through a stop request or an exception, so that IsStopped
        // re-arms the object in those cases too.
        m_bTerminate = true;
        // A stopped sender does not report itself as failing; what remains readable of a fatal end
        // is the critical flag.
        m_bHasFailed = false;
        m_nFailureCount = 0;
        m_nTimestamp = GetTime();
        bCritical = m_bCriticalFailure;
    }
    if (bCritical) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"ES:  Thread has terminated due to a critical error and will not be allowed to restart.");
    } else {
        m_xLogHandle.Log(VL_LOG_LEVEL_INFORMATIONAL, u"ES:  Thread has terminated.");
    }
    // Kept as the last step on the object, because the destructor waits for this count before it
    // goes on.
    DecrementStartCount();
    return VLR_SUCCESS;
}

}  // namespace vl::qv::event_monitor
