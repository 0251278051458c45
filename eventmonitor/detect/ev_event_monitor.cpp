/*
 * Runs the lifecycle of a poll thread: binds it to the shared globals, copies in its interval and
 * signature, starts and stops it, and hands out its statistics. Start refuses until globals and a
 * signature are in place, which Initialize sees to. Terminate only asks the thread to end;
 * IsStopped tells when it has, and is also the call that makes the object startable again. The
 * mutex is re-entrant, so methods that hold it can call others that take it too.
 */
#include "eventmonitor/detect/ev_event_monitor.h"

#include "common/core/vl_time.h"
#include "eventmonitor/store/ev_globals.h"

namespace vl::qv::event_monitor {

namespace {

constexpr VLLogCategory kMonitorLogCategory = 3;

}  // namespace

EventMonitor::EventMonitor() : m_xLogHandle(kMonitorLogCategory, u"Event Monitor") {
    const bool bState = CreateState();
    const bool bSignal = m_xWakeupSignal.Create();
    // Binds only a thread that is in the ready state. Lock fails until m_bValid is set below, so
    // nothing that needs the lock can work before that.
    const bool bBound = bState && GetState() == VL_THREAD_READY && BindThread();
    m_bValid = bState && m_bMutexCreated && bSignal && bBound;
}

EventMonitor::~EventMonitor() {
    DetachLogger();
    Uninitialize();
}

bool EventMonitor::BindThread() {
    return SetThreadFunction(&EventMonitor::ThreadFunction) && SetThreadData(this);
}

bool EventMonitor::Lock() {
    if (!IsValid() || !m_bValid || !m_bMutexCreated) return false;
    m_xMutex.lock();
    m_nLastError = 0;
    return true;
}

bool EventMonitor::Unlock() {
    if (!m_bMutexCreated) {
        m_nLastError = 0;
        return false;
    }
    m_xMutex.unlock();
    m_nLastError = 0;
    return true;
}

bool EventMonitor::Initialize(EventGlobals* pxGlobalData) {
    if (pxGlobalData == nullptr || !pxGlobalData->IsLockInitialized()) return false;
    if (!Lock()) return false;
    bool bOk = SetGlobalData(pxGlobalData);
    std::uint32_t nInterval = 0;
    bool bRead = false;
    if (pxGlobalData->m_xConfig.Lock()) {
        nInterval = pxGlobalData->m_xConfig.m_nEMInterval;
        pxGlobalData->m_xConfig.Unlock();
        bRead = true;
    }
    // The call stands left of the && so that it runs even when an earlier step failed. If the
    // config could not be locked, 0 goes in and SetInterval turns it into the 30000 ms default.
    bOk = SetInterval(bRead ? nInterval : 0) && bOk;
    bOk = SetSignature(pxGlobalData->GetSignature()) && bOk;
    Unlock();
    return bOk;
}

bool EventMonitor::SetGlobalData(EventGlobals* pxGlobalData) {
    if (pxGlobalData == nullptr || !pxGlobalData->IsLockInitialized()) return false;
    if (!Lock()) return false;
    if (!IsStopped()) {
        Unlock();
        return false;
    }
    Uninitialize();
    EventGlobals::RebindWorker(m_pxGlobalData, pxGlobalData, &EventGlobals::SetEventMonitorSignal,
                               &m_xWakeupSignal);
    Unlock();
    return m_pxGlobalData != nullptr;
}

bool EventMonitor::Uninitialize() {
    if (!Lock()) return false;
    // A running thread still uses the globals, so they stay bound until it has finished.
    if (!IsStopped()) {
        Unlock();
        return false;
    }
    EventGlobals::RebindWorker(m_pxGlobalData, nullptr, &EventGlobals::SetEventMonitorSignal, nullptr);
    Unlock();
    return true;
}

bool EventMonitor::SetInterval(std::uint32_t nMilliseconds) {
    if (!Lock()) return false;
    // 0 and 0xFFFFFFFF both count as "not set" and give 30000; any other value is kept as it is,
    // so 5 means a poll every 5 ms.
    m_nInterval = (nMilliseconds == 0 || nMilliseconds == 0xFFFFFFFFu) ? kDefaultEMInterval : nMilliseconds;
    Unlock();
    return true;
}

std::uint32_t EventMonitor::GetInterval() {
    if (!Lock()) return kDefaultEMInterval;
    const std::uint32_t n = m_nInterval;
    Unlock();
    return n;
}

bool EventMonitor::SetSignature(const VLXMLMessageSignature& xSignature) {
    if (!Lock()) return false;
    const bool bOk = xSignature.IsSet() && xSignature.CopyTo(m_xSignature);
    // A refused signature also drops the previous one, so Start fails instead of running with the
    // old key.
    if (!bOk) m_xSignature.Clear();
    Unlock();
    return bOk;
}

bool EventMonitor::ClearSignature() {
    if (!Lock()) return false;
    m_xSignature.Clear();
    Unlock();
    return true;
}

bool EventMonitor::AttachLogger(VLLogger* pxLogger) {
    if (!Lock()) return false;
    m_xLogHandle.AttachLogger(pxLogger);
    Unlock();
    return true;
}

bool EventMonitor::DetachLogger() {
    if (!Lock()) return false;
    m_xLogHandle.Detach();
    Unlock();
    return true;
}

bool EventMonitor::Start() {
    if (!IsValid() || !m_bValid || m_bCriticalFailure || !IsReady() || m_bTerminate ||
        m_pxGlobalData == nullptr || !m_xSignature.IsSet()) {
        return false;
    }
    return VLThread::Start();
}

void EventMonitor::Terminate() {
    // The exchange lets only the first call act. The flag is set before the thread is resumed or
    // signalled, so a thread that wakes up finds the request.
    if (m_bTerminate.exchange(true)) return;
    if (IsPaused()) Resume();
    m_xWakeupSignal.Set();
}

// More than a query: when the thread is ready or finished it also calls ResetThread, which clears
// a pending stop request.
bool EventMonitor::IsStopped() {
    if (!IsValid()) {
        ResetThread();
        return true;
    }
    const std::int32_t nState = GetState();
    if (nState != VL_THREAD_READY && nState != VL_THREAD_FINISHED) return false;
    ResetThread();
    return true;
}

bool EventMonitor::ResetThread() {
    if (!Lock()) return false;
    bool bOk = false;
    // Without a stop flag there is nothing to reset and the result is false. If Reset fails the
    // flag stays set, so Start keeps refusing.
    if (m_bTerminate && Reset()) {
        bOk = BindThread();
        m_bTerminate = false;
    }
    Unlock();
    return bOk;
}

bool EventMonitor::HasCriticalFailure() {
    // A lock that cannot be taken is reported as a failure, not as good health.
    if (!Lock()) return true;
    const bool b = m_bCriticalFailure;
    Unlock();
    return b;
}

bool EventMonitor::HasFailed() {
    if (!Lock()) return true;
    const bool b = m_bFailed || m_bCriticalFailure;
    Unlock();
    return b;
}

std::int32_t EventMonitor::GetFailureCount() {
    if (!Lock()) return -1;
    const std::int32_t n = m_nFailureCount;
    Unlock();
    return n;
}

std::int64_t EventMonitor::GetTimestamp() {
    // -1 also stands for "no activity yet", the value the field starts with.
    if (!Lock()) return -1;
    const std::int64_t n = m_nTimeStamp;
    Unlock();
    return n;
}

EventMonitor::Totals EventMonitor::GetTotals() {
    if (!Lock()) return {};
    const Totals x = m_xTotals;
    Unlock();
    return x;
}

std::uint64_t EventMonitor::GetStartCount() {
    if (!Lock()) return 0;
    const std::uint64_t n = m_nStartCount;
    Unlock();
    return n;
}

void EventMonitor::LogStats(VLLogLevel nLevel) {
    // Held over all the lines, so that they describe one moment.
    if (!Lock()) return;
    const unsigned long long nStart = static_cast<unsigned long long>(m_nStartTime);
    m_xLogHandle.Log(nLevel, u"EM:  LogStats() - Start TS = %llu / \"%ls\" UTC", nStart,
                     FormatTimeStamp(m_nStartTime));
    m_xLogHandle.Log(nLevel, u"EM:  LogStats() - Start Count = %llu", m_nStartCount);
    m_xLogHandle.Log(nLevel, u"EM:  LogStats() - DirSync Total # Rows Processed = %llu",
                     m_xTotals.nRowsProcessed);
    m_xLogHandle.Log(nLevel, u"EM:  LogStats() - DirSync Total # Rows Processed in 1st Run mode = %llu",
                     m_xTotals.nRowsProcessed1stRun);
    m_xLogHandle.Log(nLevel, u"EM:  LogStats() - DirSync Total # Polling Iterations = %llu",
                     m_xTotals.nPollingIterations);
    m_xLogHandle.Log(nLevel, u"EM:  LogStats() - Total # of CNEs created = %llu", m_xTotals.nCNEsCreated);
    m_xLogHandle.Log(nLevel, u"EM:  LogStats() - Total # of CNEs created in 1st Run mode = %llu",
                     m_xTotals.nCNEsCreated1stRun);
    m_xLogHandle.Log(nLevel, u"EM:  LogStats() - Total # of non-Event CNEs created = %llu",
                     m_xTotals.nNonEventCNEsCreated);
    m_xLogHandle.Log(nLevel, u"EM:  LogStats() - Total # of Object Delete CNEs created = %llu",
                     m_xTotals.nObjectDeleteCNEsCreated);
    Unlock();
}

}  // namespace vl::qv::event_monitor
