#include "engine/events/qv_pending_event_writer.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_worklist.h"

namespace vl::qv::engine {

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
    std::deque<Waiter*> xLeft;
    {
        std::lock_guard<std::mutex> xGuard(m_xLock);
        xLeft.swap(m_xWaiting);
    }
    for (Waiter* pWaiter : xLeft) {
        pWaiter->nResult = VLR_BUSY_NOW;
        Finish(*pWaiter);
    }
}

void PendingEventWriter::Finish(Waiter& xWaiter) {
    // Notified under the caller's own lock: a caller that sees its flag
    // returns, and its Waiter is gone.
    std::lock_guard<std::mutex> xDoneGuard(xWaiter.xDoneLock);
    xWaiter.bDone = true;
    xWaiter.xDone.notify_one();
}

VLResult PendingEventWriter::Store(const VLStringWCHAR& sDatabaseFileSpec, const std::string& sEventData,
                                   void* pTag) {
    Waiter xWaiter{sDatabaseFileSpec, std::vector<CXMLPropertyValue>(1), pTag};
    xWaiter.xParams.front().SetString(sEventData);
    {
        std::lock_guard<std::mutex> xGuard(m_xLock);
        if (m_bStopping) return VLR_BUSY_NOW;
        if (!m_xThread.joinable()) m_xThread = std::thread([this] { Run(); });
        m_xWaiting.push_back(&xWaiter);
        if (m_xWaiting.size() >= m_nWakeAt) m_xWork.notify_one();
    }
    {
        std::unique_lock<std::mutex> xDoneGuard(xWaiter.xDoneLock);
        xWaiter.xDone.wait(xDoneGuard, [&] { return xWaiter.bDone; });
    }
    for (Waiter* pNext : xWaiter.pAnswers) {
        if (pNext != nullptr) Finish(*pNext);
    }
    return xWaiter.nResult;
}

void PendingEventWriter::Answer(std::vector<Waiter*>& xGroup) {
    if (xGroup.empty()) return;
    // Set before the first caller is woken: each caller reads its own after
    // its wake-up, under its lock.
    for (std::size_t i = 0; i < xGroup.size(); ++i) {
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t nChild = 2 * i + 1 + k;
            if (nChild < xGroup.size()) xGroup[i]->pAnswers[k] = xGroup[nChild];
        }
    }
    Finish(*xGroup.front());
}

std::size_t PendingEventWriter::GetWaitingCount() {
    std::lock_guard<std::mutex> xGuard(m_xLock);
    return m_xWaiting.size();
}

void PendingEventWriter::Run() {
    std::unique_ptr<SQLQuery> pQuery;
    std::unique_lock<std::mutex> xGuard(m_xLock);
    for (;;) {
        m_nWakeAt = 1;
        m_xWork.wait(xGuard, [&] { return m_bStopping || !m_xWaiting.empty(); });
        if (m_xWaiting.empty()) return;
        m_nWakeAt = std::numeric_limits<std::size_t>::max();
        // Everyone who arrived while the last group was being written forms
        // the next one (all for one database file). The writer does not wait
        // for more: the callers it just answered come back while this group
        // commits and form the next, so that their round trips overlap the
        // commits instead of adding to them.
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
        Answer(xGroup);
        xGuard.lock();
    }
}

void PendingEventWriter::StoreGroup(std::vector<Waiter*>& xGroup, std::unique_ptr<SQLQuery>& pQuery) {
    const VLStringWCHAR& sFileSpec = xGroup.front()->sDatabaseFileSpec;
    if (!pQuery || pQuery->GetDatabaseFileSpec() != sFileSpec) {
        pQuery = std::make_unique<SQLQuery>(m_xLog);
        pQuery->SetDatabaseFileSpec(sFileSpec);
        // The writer only appends: a small page cache that it recycles, where
        // the connections' usual large one would take fresh memory for every
        // page the table grows by.
        pQuery->ExecuteNonQuery(u"PRAGMA cache_size = -4096");
    }
    SQLQuery& xQuery = *pQuery;

    VLResult nResult = xQuery.BeginWriteTransaction();
    for (std::size_t i = 0; i < xGroup.size() && VLSucceeded(nResult); ++i) {
        nResult =
            xQuery.ExecuteNonQuery(u"INSERT INTO pending_events (eventdata) VALUES (?)", xGroup[i]->xParams);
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
