/*
 * Each method here takes the object's own lock for its whole body, and when the lock cannot be had
 * it returns a fallback instead of touching a flag. Start and StartProcessing raise their flags
 * separately, and neither checks the other. Shutdown lowers both but leaves accepting and backfill
 * as they were. The stop reason it writes stays readable until the next StartProcessing clears it.
 */
#include "tests/support/qv_event_processing_placeholder.h"

namespace vl::qv::engine {

// The copy is made while the lock is held. Without the lock the caller gets T(), so a flag reads
// as false and a reason as empty.
template <class T>
T EventProcessingPlaceholder::Read(const T& xField) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? xField : T();
}

void EventProcessingPlaceholder::SetAccepting(const VLStringWCHAR& sReason, bool bAccepting) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    // A repeated call with the same state changes nothing, so the first reason for not accepting
    // stays.
    if (!xLock || m_bAccepting == bAccepting) return;
    m_bAccepting = bAccepting;
    m_sNotAcceptingReason = bAccepting ? VLStringWCHAR() : sReason;
}

bool EventProcessingPlaceholder::IsAccepting() {
    return Read(m_bAccepting);
}

VLStringWCHAR EventProcessingPlaceholder::GetNotAcceptingReason() {
    return Read(m_sNotAcceptingReason);
}

bool EventProcessingPlaceholder::Start() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    m_bParserRunning = true;
    return true;
}

VLResult EventProcessingPlaceholder::StartProcessing() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    m_bProcessing = true;
    m_sStopReason.clear();
    return VLR_SUCCESS;
}

bool EventProcessingPlaceholder::IsProcessing() {
    return Read(m_bProcessing);
}

VLStringWCHAR EventProcessingPlaceholder::GetStopReason() {
    return Read(m_sStopReason);
}

bool EventProcessingPlaceholder::IsIncomingEventParserStopped() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return !xLock || !m_bParserRunning;
}

VLResult EventProcessingPlaceholder::Shutdown() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SUCCESS;
    // This must read the flag before it is cleared below; a second Shutdown therefore leaves the
    // reason untouched.
    if (m_bProcessing) m_sStopReason = u"Engine Shutdown";
    m_bProcessing = false;
    m_bParserRunning = false;
    return VLR_SUCCESS;
}

bool EventProcessingPlaceholder::StartBackfill() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    m_bBackfillRunning = true;
    return true;
}

void EventProcessingPlaceholder::StopBackfill() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (xLock) m_bBackfillRunning = false;
}

bool EventProcessingPlaceholder::IsBackfillRunning() {
    return Read(m_bBackfillRunning);
}

}  // namespace vl::qv::engine
