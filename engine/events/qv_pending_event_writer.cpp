#include "engine/events/qv_pending_event_writer.h"

#include <memory>

#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_worklist.h"

namespace vl::qv::engine {

using vl::sql::SQLParamList;
using vl::sql::SQLQuery;

PendingEventWriter::PendingEventWriter(VLLogHandle& xLog, CommittedHook fnCommitted)
    : m_xLog(xLog), m_fnCommitted(std::move(fnCommitted)) {}

PendingEventWriter::~PendingEventWriter() {
    {
        std::lock_guard<std::mutex> xGuard(m_xLock);
        m_bStopping = true;
    }
    m_xWork.notify_all();
    if (m_xThread.joinable()) m_xThread.join();
    // Nobody can call Store once the owner is being destroyed; fail what the
    // thread did not take (it takes everything before it ends).
    std::lock_guard<std::mutex> xGuard(m_xLock);
    for (Waiter* pWaiter : m_xWaiting) {
        pWaiter->nResult = VLR_BUSY_NOW;
        pWaiter->bDone = true;
    }
    m_xWaiting.clear();
    m_xDone.notify_all();
}

VLResult PendingEventWriter::Store(const VLStringWCHAR& sDatabaseFileSpec, const VLStringWCHAR& sEventData,
                                   void* pTag) {
    Waiter xWaiter{sDatabaseFileSpec, &sEventData, pTag};
    std::unique_lock<std::mutex> xGuard(m_xLock);
    if (m_bStopping) return VLR_BUSY_NOW;
    if (!m_xThread.joinable()) m_xThread = std::thread([this] { Run(); });
    m_xWaiting.push_back(&xWaiter);
    m_xWork.notify_one();
    m_xDone.wait(xGuard, [&] { return xWaiter.bDone; });
    return xWaiter.nResult;
}

void PendingEventWriter::Run() {
    std::unique_ptr<SQLQuery> pQuery;
    std::unique_lock<std::mutex> xGuard(m_xLock);
    for (;;) {
        m_xWork.wait(xGuard, [&] { return m_bStopping || !m_xWaiting.empty(); });
        if (m_xWaiting.empty()) return;
        // Everyone who arrived while the last group was being written forms
        // the next one (all for one database file).
        std::vector<Waiter*> xGroup;
        const VLStringWCHAR sFileSpec = m_xWaiting.front()->sDatabaseFileSpec;
        for (auto it = m_xWaiting.begin(); it != m_xWaiting.end() && xGroup.size() < kMaxGroupSize;) {
            if ((*it)->sDatabaseFileSpec == sFileSpec) {
                xGroup.push_back(*it);
                it = m_xWaiting.erase(it);
            } else {
                ++it;
            }
        }
        xGuard.unlock();
        StoreGroup(xGroup, pQuery);
        xGuard.lock();
        for (Waiter* pWaiter : xGroup) pWaiter->bDone = true;
        m_xDone.notify_all();
    }
}

void PendingEventWriter::StoreGroup(std::vector<Waiter*>& xGroup, std::unique_ptr<SQLQuery>& pQuery) {
    const VLStringWCHAR& sFileSpec = xGroup.front()->sDatabaseFileSpec;
    if (!pQuery || pQuery->GetDatabaseFileSpec() != sFileSpec) {
        pQuery = std::make_unique<SQLQuery>(m_xLog);
        pQuery->SetDatabaseFileSpec(sFileSpec);
    }
    SQLQuery& xQuery = *pQuery;

    VLResult nResult = xQuery.BeginWriteTransaction();
    for (std::size_t i = 0; i < xGroup.size() && VLSucceeded(nResult); ++i) {
        SQLParamList xParams;
        xParams.emplace_back(*xGroup[i]->pEventData);
        nResult = xQuery.ExecuteNonQuery(u"INSERT INTO pending_events (eventdata) VALUES (?)", xParams);
        if (VLSucceeded(nResult)) xGroup[i]->nID = xQuery.GetLastInsertRowId();
    }
    if (VLSucceeded(nResult)) {
        EventFaultPoint("intake-before-commit");
        nResult = xQuery.EndTransaction(true);
    }
    if (VLFailed(nResult)) {
        if (xQuery.IsInTransaction()) xQuery.EndTransaction(false);
        // A connection that failed may hold a broken state: the next group
        // opens a fresh one.
        pQuery.reset();
        for (Waiter* pWaiter : xGroup) pWaiter->nResult = nResult;
        return;
    }
    EventFaultPoint("intake-after-commit");
    if (m_fnCommitted) {
        std::vector<Stored> xStored;
        xStored.reserve(xGroup.size());
        for (Waiter* pWaiter : xGroup) xStored.push_back({pWaiter->nID, pWaiter->pTag});
        m_fnCommitted(xStored);
    }
    for (Waiter* pWaiter : xGroup) pWaiter->nResult = VLR_SUCCESS;
}

}  // namespace vl::qv::engine
