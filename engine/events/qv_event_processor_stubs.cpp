// The event processor's operations whose own sources are not built yet. Each
// keeps the flag behaviour of the engine's event-processing placeholder, or
// answers 157 ("not implemented"), so that everything links and the engine
// runs as before. A part's own source replaces its section here.
#include "engine/events/qv_event_processor.h"

namespace vl::qv::engine {

using vl::qv::event::VLEvent;
using vl::qv::event::VLEventRef;

// ---- Queueing and work lists

VLResult EventProcessor::QueueEvent(const VLEventRef& /*xEvent*/, bool /*bResolveDependency*/,
                                    bool /*bFromMonitor*/, bool /*bCheckRedundancy*/,
                                    const QVEventRequest* /*pRequest*/) {
    return VLR_NOT_IMPLEMENTED;
}

VLResult EventProcessor::IsRedundantEvent(const VLEventRef& /*xEvent*/) {
    return VLR_SUCCESS;
}

VLResult EventProcessor::FindDependency(const VLEventRef& /*xEvent*/, std::int64_t& /*nDependentID*/) {
    return VLR_SUCCESS;
}

VLResult EventProcessor::FindLatestObjectTransaction(const VLStringWCHAR& /*sObjectGUID*/,
                                                     const EventTypeSet& /*xTypes*/,
                                                     std::int64_t /*nTransactionID*/,
                                                     std::int64_t /*nPolicyFilter*/, bool /*bAnyOrder*/,
                                                     bool& bFound, std::int64_t& nLatestID) {
    bFound = false;
    nLatestID = -1;
    return VLR_SUCCESS;
}

VLResult EventProcessor::AddToObjectTransactionMap(const VLEventRef& /*xEvent*/) {
    return VLR_NOT_IMPLEMENTED;
}

VLResult EventProcessor::UpdateObjectTransactionPolicy(const VLStringWCHAR& /*sObjectGUID*/,
                                                       std::int64_t /*nTransactionID*/,
                                                       std::int64_t /*nPolicyID*/) {
    return VLR_NO_OPERATION;
}

VLResult EventProcessor::RemoveFromObjectTransactionMap(const VLEventRef& /*xEvent*/) {
    return VLR_NO_OPERATION;
}

VLResult EventProcessor::RemoveFromWorkList(std::int64_t /*nTransactionID*/) {
    return vl::qv::event::VLR_PENDING_EVENT_NOT_FOUND;
}

EventWorkList::iterator EventProcessor::FindWorkListPosition(EventWorkList::iterator /*itFirst*/,
                                                             EventWorkList::iterator itLast,
                                                             const VLEventRef& /*xEvent*/) {
    return itLast;
}

VLResult EventProcessor::LoadObjectTransactionMap() {
    m_bObjectMapLoaded = true;
    return VLR_SUCCESS;
}

VLResult EventProcessor::LoadWorkList() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (m_nState.load() <= qv_processing_not_loaded) m_nState = qv_processing_stopped;
    m_bObjectMapLoaded = true;
    return VLR_SUCCESS;
}

VLResult EventProcessor::ReloadTransactions() {
    return VLR_NOT_IMPLEMENTED;
}

// ---- Parser

// Holds no request: waits until it is stopped.
VLResult EventProcessor::IncomingEventParserThread(VLThread* pThread, void* pData) {
    auto* pSelf = static_cast<EventProcessor*>(pData);
    while (pSelf->SleepUnlessStopped(*pThread, 3000)) {
    }
    return VLR_SUCCESS;
}

VLResult EventProcessor::ParseEvent(const QVEventRequest& /*xRequest*/, std::vector<VLEventRef>& xEvents) {
    xEvents.clear();
    return VLR_NOT_IMPLEMENTED;
}

VLResult EventProcessor::ParseEventRecordList(const QVEventRequest& /*xRequest*/,
                                              std::vector<VLEventRef>& xEvents) {
    xEvents.clear();
    return VLR_NOT_IMPLEMENTED;
}

// ---- Workers

VLResult EventProcessor::StartWorkers() {
    return VLR_SUCCESS;
}

VLResult EventProcessor::DoEvent(VLThread* /*pThread*/, void* /*pData*/) {
    return VLR_SUCCESS;
}

// ---- Control and event lists

VLResult EventProcessor::StartProcessing() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    if (m_nState.load() <= qv_processing_not_loaded && VLFailed(LoadWorkList())) return VLR_BUSY_NOW;
    const std::int32_t nState = m_nState.load();
    if (nState == qv_processing_stopped || nState == qv_processing_shut_down) {
        m_nState = qv_processing_running;
        m_bProcessing = true;
        m_sStopReason.clear();
    }
    return VLR_SUCCESS;
}

VLResult EventProcessor::StopProcessing(const VLStringWCHAR& sReason) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (xLock && m_bProcessing.load()) {
        m_nState = qv_processing_stopped;
        m_bProcessing = false;
        m_sStopReason = sReason;
    }
    return VLR_SUCCESS;
}

bool EventProcessor::IsProcessing() {
    return m_bProcessing.load();
}

VLStringWCHAR EventProcessor::GetStopReason() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? m_sStopReason : VLStringWCHAR();
}

// Stops processing and the parser; takes no processor lock while it waits.
VLResult EventProcessor::Shutdown() {
    if (m_nState.load() == qv_processing_running) StopProcessing(u"Engine Shutdown");
    m_nState = qv_processing_shutting_down;
    if (m_xParserThread.IsValid()) m_xParserThread.RequestInterrupt();
    WakeSleepers();
    while (m_xParserThread.GetState() == VL_THREAD_RUNNING) m_xParserThread.WaitForFinish(500);
    m_nState = qv_processing_shut_down;
    return VLR_SUCCESS;
}

VLResult EventProcessor::AbortEvent(std::int64_t /*nTransactionID*/) {
    return VLR_NOT_IMPLEMENTED;
}

VLEventRef EventProcessor::GetEvent(std::int64_t nTransactionID) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    const auto it = m_xQueuedEvents.find(nTransactionID);
    if (it != m_xQueuedEvents.end()) return it->second;
    VLEventRef xEvent;
    if (VLFailed(VLEvent::LoadFromDatabase(xEvent, nTransactionID))) xEvent.Reset();
    return xEvent;
}

VLResult EventProcessor::OpenEventListQuery(const VLStringWCHAR& /*sWhere*/, std::int64_t /*nLimit*/,
                                            std::int64_t /*nOffset*/, const VLStringWCHAR& /*sOrderBy*/,
                                            const vl::sql::SQLParamList& /*xParams*/,
                                            EventListQuery*& pHandle) {
    pHandle = nullptr;
    return VLR_NOT_IMPLEMENTED;
}

VLResult EventProcessor::GetNextEventFromQuery(EventListQuery* /*pHandle*/, VLEventRef& xEvent) {
    xEvent.Reset();
    return VLR_NOT_IMPLEMENTED;
}

VLResult EventProcessor::CloseEventListQuery(EventListQuery* pHandle) {
    if (pHandle == nullptr) return VLR_INVALID_DATA;
    delete pHandle;
    return VLR_SUCCESS;
}

VLResult EventProcessor::GetQueuedEvents(std::vector<VLEventRef>& xEvents) {
    xEvents.clear();
    return VLR_SUCCESS;
}

VLResult EventProcessor::IsEventActive(std::int64_t /*nTransactionID*/, bool& bActive) {
    bActive = false;
    return VLR_SUCCESS;
}

VLResult EventProcessor::GetEventCount(std::int32_t& nCount) {
    nCount = 0;
    return VLR_NOT_IMPLEMENTED;
}

bool EventProcessor::DetachLogger() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return m_xLog.Detach();
}

bool EventProcessor::StartBackfill() {
    m_bBackfillRunning = true;
    return true;
}

void EventProcessor::StopBackfill() {
    m_bBackfillRunning = false;
}

bool EventProcessor::IsBackfillRunning() {
    return m_bBackfillRunning.load();
}

}  // namespace vl::qv::engine
