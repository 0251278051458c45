// The processor object: construction, binding to the globals, start, stop
// and the settings the service shell and the watchdog use.
#include "eventmonitor/processor/ev_processor.h"

#include <chrono>

#include "common/core/vl_time.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/ext/vl_text_ext.h"

#include "eventmonitor/store/ev_globals.h"

namespace vl::qv::event_monitor {

namespace {

// Carries the event processor from construction to a restartable stop and clears what one pass
// leaves in a run. Initialize binds the object to the globals and supplies interval and signature,
// without which Start refuses; Terminate only raises a flag and wakes the thread, and a later
// IsStopped makes the finished thread startable again. Settings are changed under the processor's
// lock, which these methods take again while holding it, so it must admit its owner twice. Write
// failures of the primary thread and the rebuild workers are tallied together under a separate
// lock.
constexpr VLLogCategory kProcessorLogCategory = 4;
constexpr std::uint32_t kProcessorDefaultInterval = 60000;

}  // namespace

ProcessorRun::ProcessorRun(bool bIsPrimary, const VLXMLMessageSignature& xSignature)
    : bPrimary(bIsPrimary),
      xDSContext(ds::ds_type_active_directory),
      xCNE(xSignature),
      xEntry(xSignature),
      xERE(xSignature) {}

// Leaves xCNE, bPrimary, bReAnimate and bTerminate as they are, since they outlast a single pass.
// A new field that holds a pass's findings must be cleared here too, or the next pass acts on the
// previous one's values.
void ProcessorRun::ResetPass() {
    bOK = true;
    bNoWork = false;
    bSkip = false;
    // Derived from the run's role rather than set to false: a run that is not primary starts every
    // pass with events off.
    bNoEvents = !bPrimary;
    bRestart = false;
    bEREsCreated = false;
    nEREs = 0;
    bHasHints = false;
    bAttributeChange = false;
    bPREChanged = false;
    bNewPRE = false;
    bLookupHasReads = false;
    bLookedUpAhead = bAheadHasReads = false;
    xLookedUpAhead.Clear();
    xSIDHistory.clear();
    nPrimaryGroupID = 0;
    xDirectMemberGUIDs.clear();
    xChangedMemberGUIDs.clear();
    xManagerGUIDs.clear();
    sEntryFileSpec.clear();
    bObjectCreated = bObjectDeleted = bDeletedWithoutInfo = bPurgePRE = bRenamed = bMoved = false;
    bSIDChanged = bSIDHistoryChanged = bUACChanged = bGroupTypeChanged = false;
    bMembersAdded = bMembersRemoved = bManagersAdded = bManagersRemoved = false;
    xMembersAdded.clear();
    xMembersRemoved.clear();
    xManagersAdded.clear();
    xManagersRemoved.clear();
    // Pointers, so that the members themselves are cleared; a braced list of the strings would
    // hold copies.
    for (VLStringWCHAR* p : {&sFormerFDN, &sNewFDN, &sFormerSAMAccountName, &sNewSAMAccountName, &sFormerSID,
                             &sNewSID, &sFormerUPN, &sNewUPN}) {
        p->clear();
    }
    nOldUAC = nNewUAC = nOldGroupType = nNewGroupType = nFormerGroupType = 0;
    xFormerGroups.clear();
    xFormerManagedObjects.clear();
    xPendingChanges.clear();
    bPendingWritten = false;
    xOutgoing.clear();
    xOutgoingSeen.clear();
    bRecordsMarked = false;
    bEventsStopped = false;
    bSavePending = false;
    bNotPlain = false;
    xERE.Clear();
    xEntry.Clear();
    xObjectInfo.Clear();
}

// A changed name, place, SID or account control does not rule a run out, but creation, deletion, a
// member or manager change, or findings still pending do. A user with only bRenamed set is plain;
// the same user with bMembersAdded set is not, and a group never is. Other code can veto through
// bNotPlain.
bool ProcessorRun::IsPlain() const {
    const std::uint32_t eType = xCNE.m_eObjectType;
    return bOK && !bNoWork && !bSkip && !bRestart && !bTerminate && !bNotPlain &&
           (eType == ds::ds_object_class_user || eType == ds::ds_object_class_computer) &&
           !xCNE.m_bIsTombstone && !xCNE.m_bPurgePRE && !bObjectCreated && !bNewPRE && !bObjectDeleted &&
           !bPurgePRE && !bReAnimate && !bMembersAdded && !bMembersRemoved && !bManagersAdded &&
           !bManagersRemoved && xPendingChanges.empty();
}

// Each step's result is kept and combined at the end, so one failed step leaves the object
// invalid, which IsStopped reports as stopped. The thread function is set under the state lock and
// only while the thread is still ready.
EventProcessor::EventProcessor() : m_xLogHandle(kProcessorLogCategory, u"Event Processor") {
    const bool bLock = m_xLock.Init();
    const bool bSignal = m_xWakeupSignal.Create();
    m_xEventMonitorFilter.Reset();
    bool bBound = false;
    if (IsValid() && LockState()) {
        bBound = GetState() == VL_THREAD_READY && SetThreadFunction(&EventProcessor::PrimaryThreadProc);
        UnlockState();
    }
    const bool bData = bBound && SetThreadData(this);
    m_bValid = IsValid() && bLock && bSignal && bBound && bData;
}

WriteOutcome EventProcessor::RetryWrite(const ProcessorRun& /*xRun*/, const VLStringWCHAR& sWhat,
                                        const std::function<VLResult()>& fnWrite) {
    // The primary thread and each rebuild worker wait out a passing cause on
    // tries of their own: a build's fifty workers on a full disk log a line a
    // wait each, not one a second.
    bool bWaiting = false;
    StoreWriteRetry xTries(
        m_xLogHandle, u"EP:", [&](bool bFailing, std::uint32_t) { ReportWriteFailing(bFailing, &bWaiting); },
        [this] { return RebuildStopAsked(); });
    const WriteOutcome e = xTries.Run(sWhat, fnWrite);
    // Without this the count would stay above zero for a write nobody is waiting on, and no later
    // success could clear m_bFailed.
    if (bWaiting) {
        // Stopped, or failed for good, while it waited: it waits no more,
        // and the failure stays reported.
        std::lock_guard xLock(m_xFailingLock);
        --m_nWritesWaiting;
    }
    return e;
}

void EventProcessor::ReportWriteFailing(bool bFailing, bool* pbWaiting) {
    // The processor reports failing while any of its threads waits on a
    // write: one of a build's workers landing leaves it failing for the rest.
    std::lock_guard xLock(m_xFailingLock);
    // The flag belongs to one RetryWrite call, so a write that fails five times counts as one
    // waiter. With two writes waiting the count is 2; the first to land makes it 1 and the
    // processor stays failing, the second makes it 0 and clears the failure. A null pointer
    // reports without being counted.
    if (pbWaiting != nullptr && *pbWaiting != bFailing) {
        *pbWaiting = bFailing;
        if (bFailing) {
            ++m_nWritesWaiting;
        } else {
            --m_nWritesWaiting;
        }
    }
    // Stamped on failure as well as success, so a thread waiting out a full disk still shows a
    // moving time.
    m_nTimeStamp = GetTime();
    if (bFailing) {
        m_bFailed = true;
        ++m_nFailureCount;  // the rebuild workers' too
    } else if (m_nWritesWaiting == 0) {
        m_bFailed = false;
        m_nFailureCount = 0;
    }
}

EventProcessor::~EventProcessor() {
    if (Usable() && m_xLock.Enter()) {
        m_xLogHandle.Detach();
        m_xLock.Leave();
    }
    Uninitialize();
}

bool EventProcessor::Lock() {
    return Usable() && m_xLock.Enter();
}

bool EventProcessor::Unlock() {
    return Usable() && m_xLock.Leave();
}

// A failed step does not stop the later ones: each call stands before "&& bOk" so that it runs
// regardless, and the result is true only if all succeeded.
bool EventProcessor::Initialize(EventGlobals* pxGlobalData) {
    if (pxGlobalData == nullptr || !Lock()) return false;
    bool bOk = SetGlobalData(pxGlobalData);
    std::uint32_t nInterval = 0;
    {
        // If the configuration cannot be locked the interval stays 0, which SetInterval turns into
        // the default of 60000 ms.
        CMTALock xConfigLock(&pxGlobalData->m_xConfig);
        if (xConfigLock) nInterval = pxGlobalData->m_xConfig.m_nEPInterval;
    }
    bOk = SetInterval(nInterval) && bOk;
    bOk = SetSignature(pxGlobalData->GetSignature()) && bOk;
    Unlock();
    return bOk;
}

// While the thread runs this returns false and leaves the binding in place, so stop the thread
// first. With no globals bound it still succeeds.
bool EventProcessor::Uninitialize() {
    if (!Lock()) return false;
    bool bOk = false;
    if (IsStopped()) {
        if (m_pxGlobalData != nullptr) {
            EventGlobals::RebindWorker(m_pxGlobalData, nullptr, &EventGlobals::SetEventProcessorSignal,
                                       nullptr);
        }
        bOk = true;
    }
    Unlock();
    return bOk;
}

// Refused while the thread runs. The old globals are given a null signal before the new ones
// receive this object's wake-up signal.
bool EventProcessor::SetGlobalData(EventGlobals* pxGlobalData) {
    if (pxGlobalData == nullptr || !Lock()) return false;
    bool bOk = false;
    if (IsStopped()) {
        Uninitialize();
        bOk = EventGlobals::RebindWorker(m_pxGlobalData, pxGlobalData, &EventGlobals::SetEventProcessorSignal,
                                         &m_xWakeupSignal);
    }
    Unlock();
    return bOk;
}

bool EventProcessor::Start() {
    if (!Usable() || m_bCriticalFailure || GetState() != VL_THREAD_READY || m_bTerminate ||
        m_pxGlobalData == nullptr || !m_xSignature.IsSet()) {
        return false;
    }
    return VLThread::Start();
}

// Returns without waiting for the thread to end. The exchange lets only the first call act; a
// paused thread must be resumed and a waiting one signalled before it can notice the flag.
void EventProcessor::Terminate() {
    if (m_bTerminate.exchange(true)) return;
    if (IsPaused()) Resume();
    m_xWakeupSignal.Set();
}

// More than a query: finding the thread ready or finished, it also resets it after a Terminate, so
// that Start can be used again.
bool EventProcessor::IsStopped() {
    if (!IsValid()) return true;
    const std::int32_t nState = GetState();
    if (nState != VL_THREAD_READY && nState != VL_THREAD_FINISHED) return false;
    ResetThread();
    return true;
}

// Does nothing and returns false unless Terminate was called. If Reset fails the flag stays set,
// and Start keeps refusing.
bool EventProcessor::ResetThread() {
    if (!Lock()) return false;
    bool bOk = false;
    if (m_bTerminate) {
        if (Reset()) {
            bOk = BindThreadFunction();
            m_bTerminate = false;
        }
    }
    Unlock();
    return bOk;
}

// Different GUIDs can fall on the same mutex, so a thread holding one entry's lock must not take
// another's: it could block on itself.
std::mutex& EventProcessor::EntryLock(const VLStringWCHAR& sGUID) {
    // GUID texts reach here in one case from the directory, but a lock must
    // not depend on it.
    return m_xEntryLocks[std::hash<VLStringWCHAR>{}(UpperCasedWString(sGUID)) % m_xEntryLocks.size()];
}

bool EventProcessor::BindThreadFunction() {
    SetThreadFunction(&EventProcessor::PrimaryThreadProc);
    return SetThreadData(this);
}

bool EventProcessor::AttachLogger(VLLogger* pxLogger) {
    if (!Lock()) return false;
    m_xLogHandle.AttachLogger(pxLogger);
    Unlock();
    return true;
}

void EventProcessor::DetachLogger() {
    if (!Lock()) return;
    m_xLogHandle.Detach();
    Unlock();
}

bool EventProcessor::ClearSignature() {
    if (!Lock()) return false;
    m_xSignature.Clear();
    Unlock();
    return true;
}

// A signature that is unset or fails to copy also clears the one held before, so Start refuses
// instead of running with the old one.
bool EventProcessor::SetSignature(const VLXMLMessageSignature& xSignature) {
    if (!Lock()) return false;
    const bool bOk = xSignature.IsSet() && xSignature.CopyTo(m_xSignature);
    if (!bOk) m_xSignature.Clear();
    Unlock();
    return bOk;
}

// Zero and the largest 32-bit value are replaced, so SetInterval(0) makes GetInterval return
// 60000.
bool EventProcessor::SetInterval(std::uint32_t nMilliseconds) {
    if (nMilliseconds == 0 || nMilliseconds == 0xFFFFFFFFu) nMilliseconds = kProcessorDefaultInterval;
    if (!Lock()) return false;
    m_nInterval = nMilliseconds;
    Unlock();
    return true;
}

// Reports a failure when the lock cannot be taken, so an unusable processor does not pass for a
// healthy one.
bool EventProcessor::HasCriticalFailure() {
    if (!Lock()) return true;
    const bool b = m_bCriticalFailure;
    Unlock();
    return b;
}

bool EventProcessor::SetProcessingMode(std::uint32_t eMode) {
    if (!Lock()) return false;
    m_eProcessingMode = eMode;
    Unlock();
    return true;
}

namespace {

// A field read under the processor's lock; the default when it fails.
template <class T>
T ReadLocked(EventProcessor& x, const T& field, T fallback) {
    if (!x.Lock()) return fallback;
    T value = field;
    x.Unlock();
    return value;
}
// Atomic fields need their own overload: in the plain one T would be deduced as both the atomic
// and the fallback's type, and the call would not compile.
template <class T>
T ReadLocked(EventProcessor& x, const std::atomic<T>& field, T fallback) {
    if (!x.Lock()) return fallback;
    const T value = field.load();
    x.Unlock();
    return value;
}

}  // namespace

bool EventProcessor::HasFailed() {
    return ReadLocked(*this, m_bFailed, true);
}
std::uint32_t EventProcessor::GetFailureCount() {
    return ReadLocked(*this, m_nFailureCount, 0u);
}
// A time stamp of -1 means the lock could not be taken.
std::int64_t EventProcessor::GetTimeStamp() {
    return ReadLocked(*this, m_nTimeStamp, std::int64_t{-1});
}
std::uint32_t EventProcessor::GetProcessingMode() {
    return ReadLocked(*this, m_eProcessingMode, kProcessingNotStarted);
}
std::uint64_t EventProcessor::GetStartCount() {
    return ReadLocked(*this, m_nStartCount, std::uint64_t{0});
}
std::uint32_t EventProcessor::GetInterval() {
    return ReadLocked(*this, m_nInterval, kProcessorDefaultInterval);
}

}  // namespace vl::qv::event_monitor
