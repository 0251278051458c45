/*
 * Keeps a monitor in touch with its engine: a thread sends a heartbeat each interval, reads the
 * verdict in the reply and publishes the outcome for other threads. The setters fill the request
 * and the client under the thread-state lock, and the thread holds that lock during an exchange.
 * Working fields change as a reply is judged; readers get the copy in m_xOutcome, which Publish
 * refreshes. A counted wake-up or a stop request cuts the wait between two heartbeats short. After
 * a run, IsStopped must be called before the thread can start again.
 */
#include "eventmonitor/link/ev_heartbeat.h"

#include <exception>

#include "common/core/vl_time.h"
#include "common/ext/vl_text_ext.h"
#include "eventmonitor/store/ev_globals.h"

namespace vl::qv::event_monitor {

namespace {

constexpr VLLogCategory kHeartbeatLogCategory = 2;
// In milliseconds, so one minute; SetHBInterval falls back to it when no usable interval is given.
constexpr std::uint32_t kHeartbeatDefaultInterval = 60000;
// Holds from construction until Initialize sets the configured timeout.
constexpr std::int32_t kClientTimeoutSeconds = 5;
constexpr std::uint32_t kWaitPollMs = 100;
// The engine's verdicts in CMDSTATUS: authorized, authorized but not
// accepting events, and not authorized (also sent for a missing CMDSTATUS).
constexpr std::int32_t kCmdAuthorized = 0;
constexpr std::int32_t kCmdNotAccepting = 1;
constexpr std::int32_t kCmdUnauthorized = kHeartbeatCmdStatusMissing;
// Refused: another authorized monitor already watches the server this one
// reports. The engine keeps that rule; this monitor keeps asking.
constexpr std::int32_t kCmdServerWatched = 160;

// The thread-state lock for a scope.
class StateLock {
public:
    // Taking the lock can fail, so callers test the object before they touch shared fields.
    // Methods nest it, as Initialize does with its setters, which relies on the lock being
    // re-entrant for its owner.
    explicit StateLock(VLThread& x) : m_x(x), m_bLocked(x.LockState()) {}
    ~StateLock() {
        if (m_bLocked) m_x.UnlockState();
    }
    // A copy would release the same lock a second time.
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    explicit operator bool() const { return m_bLocked; }

private:
    VLThread& m_x;
    bool m_bLocked;
};

}  // namespace

EventHeartbeat::EventHeartbeat() : m_xLogHandle(kHeartbeatLogCategory, u"Event Heartbeat") {
    m_xRequest.SetComponent(ComponentTypeEventMonitor);
    m_xClient.SetPath(u"/QV/HB");
    m_xClient.Client().SetXMLMessaging(true);
    if (!m_xClient.Client().IsConnected()) m_xClient.Client().SetTimeout(kClientTimeoutSeconds);
    // The chain stops at the first step that fails, and CanStart then refuses for the life of the
    // object.
    m_bInitialized = IsValid() && m_xWakeupSignal.Create() &&
                     SetThreadFunction(&EventHeartbeat::ThreadEntry) && SetThreadData(this);
}

EventHeartbeat::~EventHeartbeat() {
    // The thread works on this object's members, so the destructor waits until it has ended before
    // anything is taken down. IsStopped clears the stop flag when it finds the thread finished,
    // after which Uninitialize can unbind the globals.
    Terminate();
    while (!IsStopped()) AlertableSleep(kWaitPollMs);
    DetachLogger();
    Uninitialize();
}

bool EventHeartbeat::Initialize(EventGlobals* pxGlobalData) {
    if (pxGlobalData == nullptr) return false;
    StateLock xLock(*this);
    if (!xLock) return false;
    // Globals are rebound only while the thread is stopped. From here on each setter stands left
    // of the &&, so all of them run and one failure still makes the result false; settings that
    // succeeded stay in place.
    bool bOk =
        IsStopped() && EventGlobals::RebindWorker(m_pxGlobalData, pxGlobalData,
                                                  &EventGlobals::SetEventHeartbeatSignal, &m_xWakeupSignal);
    EventEngineLink xLink;
    pxGlobalData->m_xConfig.GetEngineLink(xLink);
    bOk = SetHBInterval(xLink.nHBInterval) && bOk;
    bOk = SetHost(xLink.sHost) && bOk;
    bOk = SetPort(xLink.nPort) && bOk;
    bOk = SetSSL(xLink.bSSL) && bOk;
    bOk = SetTimeout(xLink.nTimeout) && bOk;
    bOk = SetCAFile(xLink.sCAFile) && bOk;
    std::int32_t nPlatform = 0;
    {
        // The globals are locked just for this one read. If that fails the platform stays 0, which
        // CanStart rejects.
        CMTALock xGlobals(pxGlobalData);
        if (xGlobals) nPlatform = pxGlobalData->m_nServerPlatform;
    }
    m_xRequest.SetServer(pxGlobalData->GetNetBIOSName());
    m_xRequest.SetServerVersion(pxGlobalData->GetFileVersion());
    m_xRequest.SetServerPlatform(static_cast<std::uint32_t>(nPlatform));
    m_xRequest.SetServerOSVersion(pxGlobalData->GetOSVersion());
    m_xRequest.SetHTTPPort(0);
    m_xRequest.SetHTTPSPort(0);
    m_xRequest.SetTargetServer(pxGlobalData->GetDomainFDN());
    m_xRequest.SetGUID(pxGlobalData->GetServerGUID());
    bOk = SetSignature(pxGlobalData->GetSignature()) && bOk;
    return bOk;
}

// Checks that Initialize has filled in what a heartbeat needs. Empty names, platform 0 and port 0
// count as missing, and a stop request that IsStopped has not yet cleared also blocks the start.
bool EventHeartbeat::CanStart() {
    if (!IsValid() || !m_bInitialized || GetState() != VL_THREAD_READY || m_bTerminate) return false;
    StateLock xLock(*this);
    return xLock && !m_xRequest.GetServer().empty() && !m_xRequest.GetServerVersion().empty() &&
           !m_xRequest.GetServerOSVersion().empty() && !m_xRequest.GetTargetServer().empty() &&
           !m_xClient.GetHost().empty() && m_xRequest.GetServerPlatform() != 0 &&
           m_xClient.Client().GetPort() != 0 && VLHeartBeat::HasSignature();
}

void EventHeartbeat::Terminate() {
    // Only the first call acts. A paused thread is resumed so that it can leave, and the flag is
    // set before the signal so that the woken thread sees it.
    if (m_bTerminate.exchange(true)) return;
    if (IsPaused()) Resume();
    m_xWakeupSignal.Set();
}

bool EventHeartbeat::IsStopped() {
    if (!IsValid()) return true;
    const std::int32_t nState = GetState();
    if (nState != VL_THREAD_READY && nState != VL_THREAD_FINISHED) return false;
    // The thread sets this flag itself when it ends, so a finished run always passes through here:
    // the thread is reset, bound again and ready for another start. The question therefore changes
    // state, and a stop request made before the start is dropped too.
    if (m_bTerminate) {
        StateLock xLock(*this);
        Reset();
        SetThreadFunction(&EventHeartbeat::ThreadEntry);
        SetThreadData(this);
        m_bTerminate = false;
    }
    return true;
}

bool EventHeartbeat::Uninitialize() {
    StateLock xLock(*this);
    // Fails while the thread runs, because the thread reads the globals without checking the
    // pointer again.
    if (!xLock || !IsStopped()) return false;
    EventGlobals::RebindWorker(m_pxGlobalData, nullptr, &EventGlobals::SetEventHeartbeatSignal, nullptr);
    return true;
}

bool EventHeartbeat::AttachLogger(VLLogger* pxLogger) {
    return m_xLogHandle.AttachLogger(pxLogger);
}

bool EventHeartbeat::DetachLogger() {
    return m_xLogHandle.Detach();
}

HeartbeatOutcome EventHeartbeat::GetOutcome() {
    StateLock xLock(*this);
    if (xLock) return m_xOutcome;
    // Without the lock the caller gets an outcome marked as failed, not a half-read one.
    HeartbeatOutcome xFailed;
    xFailed.bFailed = true;
    return xFailed;
}

bool EventHeartbeat::IsAuthorized() {
    return GetOutcome().bAuthorized;
}

bool EventHeartbeat::IsBuffering() {
    return GetOutcome().IsBuffering();
}

std::int32_t EventHeartbeat::GetFailureCount() {
    StateLock xLock(*this);
    return xLock ? m_xOutcome.nFailureCount : -1;
}

std::int64_t EventHeartbeat::GetTimestamp() {
    StateLock xLock(*this);
    return xLock ? m_xOutcome.nTimestamp : -1;
}

// Sums the wake-ups asked for here and those counted by the globals. The thread compares two
// readings for a difference, so the total itself has no meaning.
std::uint64_t EventHeartbeat::Wakeups() {
    return m_nStatusWakeups.load() +
           (m_pxGlobalData != nullptr ? m_pxGlobalData->GetEventHeartbeatWakeups() : 0);
}

// Copies the working fields into the outcome in one go; the caller takes the state lock first.
// Readers thus see the previous exchange until the new one has been judged completely. The
// exchange number also goes up once more when the thread ends.
void EventHeartbeat::Publish() {
    ++m_xOutcome.nExchange;
    m_xOutcome.nTimestamp = GetTime();
    m_xOutcome.bFailed = m_bHasFailed;
    m_xOutcome.nFailureCount = m_nFailureCount;
    m_xOutcome.bAuthorized = m_bAuthorized;
    m_xOutcome.bNotAcceptingEvents = m_bNotAcceptingEvents;
    m_xOutcome.nEventRecordBatchSize = m_nEventRecordBatchSize;
    m_xOutcome.xSalt = m_xProxySaltState;
    m_xOutcome.xControl.Assign(m_xEventComponentControl);
}

bool EventHeartbeat::SetComponentStatus(EventComponentStatus& xStatus) {
    StateLock xLock(*this);
    if (!xLock) return false;
    // The engine hears at once of a new replica state, and of change
    // detection that begins or ends failing.
    const bool bChanged = xStatus.GetReplicaState() != m_xComponentStatus.GetReplicaState() ||
                          xStatus.GetEM().m_bHasFailed != m_xComponentStatus.GetEM().m_bHasFailed;
    // The comparison above has to come first, since this overwrites the old status. Other changes
    // go into the request as well, but wait for the next regular heartbeat.
    m_xComponentStatus.Assign(xStatus);
    m_xRequest.GetComponentStatus().Assign(m_xComponentStatus);
    if (bChanged) {
        // Counted before the signal is set: if the thread is busy and not waiting, the higher
        // count still keeps it from going to sleep.
        ++m_nStatusWakeups;
        m_xWakeupSignal.Set();
    }
    return true;
}

bool EventHeartbeat::HasSignature() {
    StateLock xLock(*this);
    return xLock && VLHeartBeat::HasSignature();
}

// Reports "failed" with a count of 0, which sets a monitor that has not reached the engine yet
// apart from one whose exchanges fail, where the count is at least 1. Both the working fields and
// the outcome are set, so readers see it without waiting for a Publish.
void EventHeartbeat::MarkNotYetInContact() {
    StateLock xLock(*this);
    if (!xLock) return;
    m_bHasFailed = true;
    m_nFailureCount = 0;
    m_xOutcome.bFailed = true;
    m_xOutcome.nFailureCount = 0;
}

bool EventHeartbeat::SetHBInterval(std::uint32_t nMilliseconds) {
    StateLock xLock(*this);
    if (!xLock) return false;
    // 0 and 0xFFFFFFFF both mean "not set" and become 60000; other values are taken without
    // limits.
    m_nHBInterval =
        nMilliseconds == 0 || nMilliseconds == 0xFFFFFFFFu ? kHeartbeatDefaultInterval : nMilliseconds;
    return true;
}

std::uint32_t EventHeartbeat::GetHBInterval() {
    StateLock xLock(*this);
    return xLock ? m_nHBInterval : 0;
}

bool EventHeartbeat::SetHost(const VLStringWCHAR& sHost) {
    StateLock xLock(*this);
    // The connection settings are frozen while the client is connected; this and the setters below
    // return false then.
    if (!xLock || m_xClient.Client().IsConnected()) return false;
    // The round trip leaves only characters that Latin-1 can hold.
    return m_xClient.SetHost(Latin1ToWString(WStringToLatin1(sHost)));
}

bool EventHeartbeat::SetPort(std::uint32_t nPort) {
    StateLock xLock(*this);
    if (!xLock || m_xClient.Client().IsConnected()) return false;
    // A port out of range is stored as 0 and not cut to 16 bits: 70000 would otherwise turn into
    // 4464. The call still returns true; it is CanStart that refuses port 0.
    m_xClient.Client().SetPort(nPort >= 1 && nPort <= 65535 ? static_cast<std::uint16_t>(nPort) : 0);
    return true;
}

bool EventHeartbeat::SetSSL(bool bSSL) {
    StateLock xLock(*this);
    if (!xLock || m_xClient.Client().IsConnected()) return false;
    m_xClient.Client().SetSecure(bSSL);
    return true;
}

bool EventHeartbeat::SetTimeout(std::int32_t nSeconds) {
    StateLock xLock(*this);
    if (!xLock || m_xClient.Client().IsConnected()) return false;
    m_xClient.Client().SetTimeout(nSeconds);
    return true;
}

bool EventHeartbeat::SetCAFile(const VLStringWCHAR& sCAFile) {
    StateLock xLock(*this);
    if (!xLock || m_xClient.Client().IsConnected()) return false;
    m_xClient.Client().SetCAFile(WStringToUTF8(sCAFile));
    return true;
}

bool EventHeartbeat::SetSignature(const VLXMLMessageSignature& xSignature) {
    StateLock xLock(*this);
    return xLock && VLHeartBeat::SetSignature(xSignature);
}

std::uint16_t EventHeartbeat::GetPort() {
    StateLock xLock(*this);
    return xLock ? m_xClient.Client().GetPort() : 0;
}

// The flag separates two kinds of failure. With no usable answer the last verdict no longer counts
// and authorization is withdrawn; when the engine did answer, but with a NAK or a fault of its
// own, the last verdict stays.
void EventHeartbeat::CountFailure(bool bClearAuthorization) {
    m_bHasFailed = true;
    ++m_nFailureCount;
    if (bClearAuthorization) m_bAuthorized = false;
}

VLResult EventHeartbeat::ThreadEntry(VLThread* /*pxThread*/, void* pData) {
    if (pData == nullptr) return VLR_NULL_POINTER;
    return static_cast<EventHeartbeat*>(pData)->ThreadFunction();
}

VLResult EventHeartbeat::ThreadFunction() {
    m_xLogHandle.Log(VL_LOG_LEVEL_INFORMATIONAL, u"HB:  Thread has started.");
    if (m_pxGlobalData == nullptr) {
        StateLock xLock(*this);
        CountFailure(false);
        // Setting the flag instead of returning skips the loop but still goes through the common
        // ending, which publishes the outcome.
        m_bTerminate = true;
        m_xLogHandle.Log(VL_LOG_LEVEL_ERROR,
                         u"HB:  Detected a configuration error and must terminate {m_pxGlobalData is NULL}.");
    }
    // These four remember what was last logged, so that an engine that stays away does not fill
    // the log at every interval. They belong to one run; a restarted thread logs the same failure
    // again.
    VLResult nLastFailure = 0;
    std::int32_t nLastNetError = 0;
    bool bHaveCmdFailure = false;
    std::int32_t nLastCmdFailure = 0;
    try {
        while (!m_bTerminate && !IsStopRequested()) {
            // Read before the exchange: a wake-up asked after it ends the wait.
            const std::uint64_t nWakeupsSeen = Wakeups();
            // A paused thread still waits out its intervals but neither sends nor publishes, so
            // the time stamp of the outcome stands still.
            if (IsPaused()) {
                m_xLogHandle.Log(VL_LOG_LEVEL_VERBOSE, u"HB:  Thread is paused.");
            } else {
                m_xLogHandle.Log(VL_LOG_LEVEL_VERBOSE, u"HB:  Thread is running.");
                VLResult r = VLR_EXCEPTION;
                {
                    // Held through the whole exchange, so that no setter can change the request or
                    // the client halfway.
                    StateLock xLock(*this);
                    const std::int64_t nStatus = m_pxGlobalData->GetMonitorStatus();
                    m_xRequest.SetServerStatus(static_cast<std::uint64_t>(nStatus));
                    try {
                        r = DoHeartBeat(m_xRequest);
                    } catch (...) {
                        m_xLogHandle.Log(
                            VL_LOG_LEVEL_CRITICAL,
                            u"HB:  EventHeartbeat::ThreadFunction - Exception occurred during call to "
                            u"DoHeartBeat().");
                        // The exception becomes a result code, so the cycle is still counted and
                        // published before the thread ends.
                        r = VLR_EXCEPTION;
                    }
                }
                if (m_sResponseXML.empty())
                    m_xLogHandle.Log(VL_LOG_LEVEL_WARNING,
                                     u"HB:  Heartbeat response XML is an empty string, Result = %d.", r);
                if (VLFailed(r)) {
                    // The client's network error is read only when the result says it was one;
                    // otherwise a leftover from an earlier cycle could be logged.
                    const std::int32_t nNetError =
                        r == VLR_NETWORK_ERROR ? m_xClient.Client().GetLastNetError() : 0;
                    // Logs a pair of result and network error once. The same pair on the next
                    // cycle is silent, while a change in either value is logged.
                    if (r != nLastFailure || nNetError != nLastNetError) {
                        if (nNetError != 0) {
                            m_xLogHandle.Log(
                                VL_LOG_LEVEL_WARNING,
                                u"HB:  Failed to perform a heartbeat communication, Result = %d, "
                                u"LastNetError = %d.",
                                r, nNetError);
                        } else {
                            m_xLogHandle.Log(
                                VL_LOG_LEVEL_WARNING,
                                u"HB:  Failed to perform a heartbeat communication, Result = %d.", r);
                        }
                        nLastFailure = r;
                        nLastNetError = nNetError;
                    }
                    StateLock xLock(*this);
                    // An exception ends the thread after this cycle; any other failure is simply
                    // tried again after the interval.
                    if (r == VLR_EXCEPTION) m_bTerminate = true;
                    CountFailure(true);
                } else {
                    m_xLogHandle.Log(VL_LOG_LEVEL_DEBUG,
                                     u"HB:  Successfully performed a heartbeat communication.");
                    StateLock xLock(*this);
                    if (!xLock) {
                        m_xLogHandle.Log(VL_LOG_LEVEL_ERROR, u"HB:  Failed to obtain a lock on itself.");
                        CountFailure(true);
                    } else {
                        // Done before the status is looked at, so the control data is taken over
                        // with a NAK as well.
                        m_xEventComponentControl.LoadFromComponentControl(m_xComponentControl);
                        // "No operation" counts as success here. Everything else is a NAK, which
                        // keeps the authorization as it was.
                        if (m_nStatus != VLR_SUCCESS && m_nStatus != VLR_NO_OPERATION) {
                            m_xLogHandle.Log(VL_LOG_LEVEL_INFORMATIONAL,
                                             u"HB:  Received a \"NAK\" HB response.  Result Status = %d.",
                                             m_nStatus);
                            CountFailure(false);
                            // The exchange itself worked, so the next communication failure is
                            // news again, even with the same code as before.
                            nLastFailure = 0;
                            nLastNetError = 0;
                        } else if (m_nCmdStatus != kCmdAuthorized && m_nCmdStatus != kCmdNotAccepting &&
                                   m_nCmdStatus != kCmdUnauthorized) {
                            // An engine fault reported in CMDSTATUS is no verdict on
                            // this monitor: a failed cycle, the queue is kept.
                            if (m_nCmdStatus == kCmdServerWatched &&
                                (!bHaveCmdFailure || m_nCmdStatus != nLastCmdFailure)) {
                                m_xLogHandle.Log(
                                    VL_LOG_LEVEL_WARNING,
                                    u"HB:  The engine refuses this Event Monitor: another authorized Event "
                                    u"Monitor already watches the server \"%ls\" (nCmdStatus = %d).  This "
                                    u"Event Monitor asks again every %u seconds for as long as it runs; the "
                                    u"engine takes it once it no longer authorizes the other one.",
                                    m_xRequest.GetTargetServer(), m_nCmdStatus, m_nHBInterval / 1000);
                                bHaveCmdFailure = true;
                                nLastCmdFailure = m_nCmdStatus;
                            } else if (!bHaveCmdFailure || m_nCmdStatus != nLastCmdFailure) {
                                m_xLogHandle.Log(
                                    VL_LOG_LEVEL_WARNING,
                                    u"HB:  Received an HB response with an engine failure in its "
                                    u"command status.  nCmdStatus = %d.",
                                    m_nCmdStatus);
                                // Only an ACK clears this. The codes 160, 160, ACK, 160 therefore
                                // give two warnings: the second is a repeat, the last one a new
                                // occurrence.
                                bHaveCmdFailure = true;
                                nLastCmdFailure = m_nCmdStatus;
                            }
                            // Authorization is left alone, as the code says nothing about this
                            // monitor's standing.
                            CountFailure(false);
                            nLastFailure = 0;
                            nLastNetError = 0;
                        } else {
                            m_xLogHandle.Log(VL_LOG_LEVEL_VERBOSE, u"HB:  Received an \"ACK\" HB response.");
                            // Any of the three verdicts is a good exchange, "Unauthorized"
                            // included, so the failure state is cleared before the verdict is
                            // applied.
                            m_bHasFailed = false;
                            m_nFailureCount = 0;
                            nLastFailure = 0;
                            nLastNetError = 0;
                            bHaveCmdFailure = false;
                            if (m_nCmdStatus == kCmdAuthorized) {
                                m_xLogHandle.Log(
                                    VL_LOG_LEVEL_VERBOSE,
                                    u"HB:  Received an \"Authorized\" HB response, nStatus = %d.", m_nStatus);
                                m_bAuthorized = true;
                                m_bNotAcceptingEvents = false;
                            } else if (m_nCmdStatus == kCmdNotAccepting) {
                                m_xLogHandle.Log(VL_LOG_LEVEL_VERBOSE,
                                                 u"HB:  Received an \"Authorized & Not Accepting Events\" HB "
                                                 u"response, nStatus = %d.",
                                                 m_nStatus);
                                // Both flags are set: the monitor is accepted, but the engine
                                // takes no events for now.
                                m_bAuthorized = true;
                                m_bNotAcceptingEvents = true;
                            } else {
                                m_xLogHandle.Log(
                                    VL_LOG_LEVEL_INFORMATIONAL,
                                    u"HB:  Received an \"Unauthorized\" HB response.  nCmdStatus = %d.",
                                    m_nCmdStatus);
                                // Authorization goes while the failure flag stays clear, so
                                // readers can tell a refusal from a lost connection.
                                m_bAuthorized = false;
                                m_bNotAcceptingEvents = false;
                            }
                        }
                    }
                }
                // Each cycle that was not paused ends here, good or failed, so the time stamp
                // moves on even when the engine is out of reach.
                StateLock xLock(*this);
                Publish();
            }
            // The stop flag may have been set during the exchange; leaving here avoids one more
            // wait.
            if (m_bTerminate) break;
            if (IsStopRequested()) continue;
            // Called, when set, between the last look at the stop flags and the wait, the gap that
            // the condition below has to cover.
            if (m_fnBeforeWait) m_fnBeforeWait();
            // Terminate sets the flag before its Set, and a wake-up is counted
            // before its Set: a Set that finds no waiter is dropped, neither
            // of those is.
            m_xWakeupSignal.WaitUnless(GetHBInterval(),
                                       [&] { return m_bTerminate.load() || Wakeups() != nWakeupsSeen; });
        }
    } catch (...) {
        m_xLogHandle.Log(VL_LOG_LEVEL_CRITICAL, u"HB:  Thread has encountered an exception.");
    }
    {
        StateLock xLock(*this);
        // Set on every way out, also after an external stop request, because IsStopped resets the
        // thread only when it finds this flag.
        m_bTerminate = true;
        // A finished run shows no failure, whatever its last cycle counted. The authorization is
        // not touched, so the final outcome carries the last value it had.
        m_bHasFailed = false;
        m_nFailureCount = 0;
        Publish();
    }
    m_xLogHandle.Log(VL_LOG_LEVEL_INFORMATIONAL, u"HB:  Thread has terminated.");
    return VLR_SUCCESS;
}

}  // namespace vl::qv::event_monitor
