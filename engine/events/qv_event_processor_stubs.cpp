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

}  // namespace vl::qv::engine
