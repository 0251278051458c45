#include "engine/events/qv_pending_event_writer.h"

#include <algorithm>
#include <chrono>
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
    // Callers seen at the end of the last commit (its group and those who
    // arrived meanwhile), and how long that commit took.
    std::size_t nCallers = 0;
    std::chrono::steady_clock::duration xLastCommit{};
    std::unique_lock<std::mutex> xGuard(m_xLock);
    for (;;) {
        m_nWakeAt = 1;
        m_xWork.wait(xGuard, [&] { return m_bStopping || !m_xWaiting.empty(); });
        if (m_xWaiting.empty()) return;
        // Callers who were just answered usually post again at once: waiting
        // briefly for them lets the next commit take all of them, where the
        // callers would otherwise split into two groups that take turns. The
        // wait is bounded by the last commit's duration (never worse than
        // taking turns) and kMaxGatherWait; a lone caller never waits.
        const std::size_t nTarget = std::min(nCallers, kMaxGroupSize);
        if (m_xWaiting.size() < nTarget && !m_bStopping) {
            const auto xDeadline = std::chrono::steady_clock::now() +
                                   std::min<std::chrono::steady_clock::duration>(xLastCommit, kMaxGatherWait);
            m_nWakeAt = nTarget;
            m_xWork.wait_until(xGuard, xDeadline,
                               [&] { return m_bStopping || m_xWaiting.size() >= nTarget; });
        }
        m_nWakeAt = std::numeric_limits<std::size_t>::max();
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
        const auto xStart = std::chrono::steady_clock::now();
        StoreGroup(xGroup, pQuery);
        xLastCommit = std::chrono::steady_clock::now() - xStart;
        // Counted before the group is answered: its callers post again at
        // once and would count twice.
        xGuard.lock();
        nCallers = xGroup.size() + m_xWaiting.size();
        xGuard.unlock();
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
