// The event processor's worker pool: each worker takes the oldest queued event
// that may run now, attempts one step of it under its directory context, and
// then finishes, reschedules or keeps it.
#include <set>

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "engine/core/db/qv_schema_cache.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/events/qv_event_retry.h"
#include "engine/events/qv_event_worklist.h"

namespace vl::qv::engine {

using vl::qv::event::VLEvent;
using vl::qv::event::VLEventRef;

namespace {

// Idle workers look at the work list this often (new work wakes them sooner).
constexpr std::uint32_t kWorkerIdleMilliseconds = 1000;

bool IsSchemaCacheUnavailable() {
    QVGlobalState* pGlobals = GetGlobalState();
    vl::qv::SchemaAttributeCache* pCache =
        pGlobals != nullptr ? pGlobals->GetSchemaAttributeCache() : nullptr;
    return pCache != nullptr && pCache->IsUnavailable();
}

// An event whose impersonation failed gets the proxy's logon: neither a try
// nor the event's error, it waits for its retry delay like a failed attempt.
void UseProxyInstead(VLEvent& xEvent) {
    vl::ds::VLDSContext xProxy;
    QVGlobalState* pGlobals = GetGlobalState();
    if (pGlobals != nullptr) pGlobals->GetProxyDSContext(xProxy);
    xEvent.SetDSContext(xProxy);
}

// The end of an attempt that began in nState: its line in the event's log,
// its result on the event (a failure counts as a try, and a user that was
// not found is looked for again by GUID). nResult becomes that refresh's
// failure when it fails.
void RecordResult(VLEvent& xEvent, std::int32_t nState, VLResult& nResult) {
    VLStringWCHAR sLine = u"DoEvent() complete, result: ";
    AppendFormatWString(sLine, u"%d", nResult);
    xEvent.WriteLog(nState, sLine);
    if (VLFailed(nResult)) {
        xEvent.SetLastError(nResult);
        if (nResult != vl::qv::event::VLR_AGENT_BUSY) {
            xEvent.IncrementTryCount();
            xEvent.SetLastError(nResult);
            const VLResult nRefresh = xEvent.RefreshObjectFDN();
            if (VLFailed(nRefresh)) nResult = nRefresh;
        }
    }
    xEvent.SetLastError(nResult);
}

// One attempt of the event on the calling worker: false when no attempt was
// made or it failed. nResult is the attempt's result (or the impersonation's
// failure).
bool AttemptEvent(VLEvent& xEvent, VLThread* pThread, VLResult& nResult) {
    xEvent.SetLastAttemptTime();
    vl::qv::event::EventWorkerScope xScope(pThread);
    vl::ds::VLDSContext& xContext = xEvent.GetDSContext();
    nResult = xContext.Impersonate();
    if (VLFailed(nResult)) {
        UseProxyInstead(xEvent);
        return false;
    }
    if (xEvent.HasDependentStatus()) {
        const VLResult nAbort =
            xEvent.RequestAbort(xEvent.GetDependentSucceeded(), xEvent.GetDependentLastStatus());
        if (VLSucceeded(nAbort)) xEvent.ClearDependentStatus();
    }
    if (!xEvent.IsAborted()) {
        const std::int32_t nState = xEvent.GetState();
        xEvent.WriteLog(nState, u"Entering DoEvent()");
        nResult = xEvent.Execute();
        RecordResult(xEvent, nState, nResult);
    }
    xContext.RevertToSelf();
    return VLSucceeded(nResult);
}

// Events of one batch at most: with one search and one write per group for
// them, a few round trips per batch, and the other workers take the next.
constexpr std::size_t kUserBatchMax = 500;

// An event that the batched user synchronization can take as it stands.
bool CanJoinBatch(VLEvent& xEvent) {
    const std::int32_t nState = xEvent.GetState();
    return xEvent.JoinsUserBatch() && nState >= 0 && nState <= 2 && !xEvent.IsAborted() &&
           !xEvent.HasDependentStatus();
}

// Events with the same key may share a batch: the identity they run under
// and the group their synchronization is limited to.
VLStringWCHAR BatchKey(VLEvent& xEvent) {
    return xEvent.GetDSContext().GetUserName() + u"\n" + xEvent.GetUserBatchGroup();
}

// The kind of a queued event for the takes: its batch key, or empty for an
// event that runs alone.
VLStringWCHAR ReadyKind(VLEvent& xEvent) {
    return CanJoinBatch(xEvent) ? BatchKey(xEvent) : VLStringWCHAR();
}

// One attempt of each event of the batch (the first one's identity for all),
// their row writes in one database transaction. xSucceeded as AttemptEvent's
// results.
void AttemptBatch(const std::vector<VLEventRef>& xBatch, VLThread* pThread, std::vector<bool>& xSucceeded,
                  VLResult& nLast) {
    vl::qv::event::EventWorkerScope xScope(pThread);
    vl::qv::event::EventSaveBatch xSaves;
    xSucceeded.assign(xBatch.size(), false);
    for (const VLEventRef& x : xBatch) x->SetLastAttemptTime();
    vl::ds::VLDSContext& xContext = xBatch.front()->GetDSContext();
    nLast = xContext.Impersonate();
    if (VLFailed(nLast)) {
        for (const VLEventRef& x : xBatch) UseProxyInstead(*x);
        return;
    }
    std::vector<std::int32_t> xStates;
    for (const VLEventRef& x : xBatch) {
        xStates.push_back(x->GetState());
        x->WriteLog(xStates.back(), u"Entering DoEvent()");
    }
    std::vector<VLResult> xResults;
    VLEvent::ExecuteUserBatch(xBatch, xResults);
    for (std::size_t i = 0; i < xBatch.size(); ++i) {
        RecordResult(*xBatch[i], xStates[i], xResults[i]);
        xSucceeded[i] = VLSucceeded(xResults[i]);
        nLast = xResults[i];
    }
    xContext.RevertToSelf();
    EventFaultPoint("user-batch-before-commit");
    // The rows land before the events leave the lists, so that a reload of
    // the work list never finds a finished event's row still pending.
    xSaves.Commit();
}

}  // namespace

void EventProcessor::MarkReady(const VLEventRef& xEvent) {
    if (xEvent->GetDependentTransactionID() > 0) return;
    m_xReadyByKind[ReadyKind(*xEvent)].insert(xEvent->GetTransactionID());
}

VLEventRef EventProcessor::FirstReady(std::set<std::int64_t>& xIDs, const VLStringWCHAR& sKind,
                                      bool& bMoved) {
    while (!xIDs.empty()) {
        const std::int64_t nID = *xIDs.begin();
        EventFaultPoint("worker-look-entry");
        const auto it = m_xQueuedEvents.find(nID);
        // Put back below when it may run. Gone, held out of the work list,
        // taken, or waiting for a transaction: marked again when it may run.
        xIDs.erase(xIDs.begin());
        if (it == m_xQueuedEvents.end() || m_xActiveEvents.count(nID) != 0) continue;
        const VLEventRef& xEvent = it->second;
        const auto itPos = FindWorkListPosition(m_xWorkList.begin(), m_xWorkList.end(), xEvent);
        if (itPos == m_xWorkList.end() || itPos->Get() != xEvent.Get()) continue;
        if (xEvent->GetDependentTransactionID() > 0) continue;
        if (!xEvent->IsEligible()) {
            m_xNotYetEligible.insert({xEvent->GetNextEligibleTime(), nID});
            continue;
        }
        if (ReadyKind(*xEvent) != sKind) {
            MarkReady(xEvent);
            bMoved = true;
            continue;
        }
        xIDs.insert(xIDs.begin(), nID);
        return xEvent;
    }
    return VLEventRef();
}

VLEventRef EventProcessor::TakeReadyEvent() {
    EventFaultPoint("worker-look");
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    VLEventRef xEvent;
    if (!xLock) return xEvent;
    // Events whose retry delay has passed are marked again; FirstReady puts
    // back one whose time was moved on.
    const std::int64_t nNow = vl::GetTime();
    while (!m_xNotYetEligible.empty() && m_xNotYetEligible.begin()->first <= nNow) {
        const auto it = m_xQueuedEvents.find(m_xNotYetEligible.begin()->second);
        m_xNotYetEligible.erase(m_xNotYetEligible.begin());
        if (it != m_xQueuedEvents.end()) MarkReady(it->second);
    }
    // The oldest event that may run of each kind; a marked event whose kind
    // changed moves to its own, and the kinds are looked at again.
    std::vector<std::pair<const VLStringWCHAR*, VLEventRef>> xHeads;
    for (bool bMoved = true; bMoved;) {
        bMoved = false;
        xHeads.clear();
        for (auto it = m_xReadyByKind.begin(); it != m_xReadyByKind.end();) {
            VLEventRef xHead = FirstReady(it->second, it->first, bMoved);
            if (!xHead) {
                it = m_xReadyByKind.erase(it);
                continue;
            }
            xHeads.emplace_back(&it->first, std::move(xHead));
            ++it;
        }
    }
    // The oldest head whose kind runs no batch now. While events that run
    // alone hold a worker, a batch's head goes before theirs: behind a
    // large change made of such events another object's change waits for
    // one worker, not for every one of them to be taken.
    bool bAloneRunning = false;
    for (const auto& [nActiveID, xActive] : m_xActiveEvents) {
        if (!CanJoinBatch(*xActive)) {
            bAloneRunning = true;
            break;
        }
    }
    const auto fnBefore = [&](const auto& xHead, const auto& xOther) {
        if (bAloneRunning && xHead.first->empty() != xOther.first->empty()) return !xHead.first->empty();
        return xHead.second->GetTransactionID() < xOther.second->GetTransactionID();
    };
    const std::pair<const VLStringWCHAR*, VLEventRef>* pTaken = nullptr;
    for (const auto& xHead : xHeads) {
        if (!xHead.first->empty() && m_xRunningKinds.count(*xHead.first) != 0) continue;
        if (pTaken == nullptr || fnBefore(xHead, *pTaken)) pTaken = &xHead;
    }
    if (pTaken == nullptr) return xEvent;
    xEvent = pTaken->second;
    const std::int64_t nID = xEvent->GetTransactionID();
    m_xReadyByKind[*pTaken->first].erase(nID);
    m_xActiveEvents[nID] = xEvent;
    if (!pTaken->first->empty()) m_xRunningKinds.insert(*pTaken->first);
    return xEvent;
}

void EventProcessor::EndBatch(const VLStringWCHAR& sKind) {
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (!xLock || m_xRunningKinds.erase(sKind) == 0) return;
    }
    // Its kind's next batch may be waiting for it.
    WakeWorkers();
}

std::vector<VLEventRef> EventProcessor::TakeBatchPartners(const VLEventRef& xLeader) {
    std::vector<VLEventRef> xBatch{xLeader};
    const VLStringWCHAR sKey = BatchKey(*xLeader);
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return xBatch;
    const auto it = m_xReadyByKind.find(sKey);
    if (it == m_xReadyByKind.end()) return xBatch;
    bool bMoved = false;
    while (xBatch.size() < kUserBatchMax) {
        VLEventRef xPartner = FirstReady(it->second, sKey, bMoved);
        if (!xPartner) break;
        const std::int64_t nID = xPartner->GetTransactionID();
        it->second.erase(nID);
        m_xActiveEvents[nID] = xPartner;
        xBatch.push_back(std::move(xPartner));
    }
    if (it->second.empty()) m_xReadyByKind.erase(it);
    return xBatch;
}

void EventProcessor::ReleaseActiveEvent(const VLEventRef& xEvent) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (m_xActiveEvents.erase(xEvent->GetTransactionID()) != 0) MarkReady(xEvent);
}

VLResult EventProcessor::StartWorkers() {
    if (!m_bProcessing.load()) return 1;
    if (m_nState.load() != qv_processing_running) return VLR_BUSY_NOW;
    std::uint32_t nCount = 0;
    QVGlobalState* pGlobals = GetGlobalState();
    if (pGlobals != nullptr) {
        QVConfig& xConfig = pGlobals->GetConfig();
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xConfig));
        if (xLock) nCount = xConfig.m_nWorkerThreadCount;
    }
    m_xWorkerPool.SetMaxThreadCount(nCount, true);
    if (nCount > 0) {
        m_xWorkerPool.StartAllThreads();
        m_xWorkerPool.WakeupAThread(nCount);
    }
    return VLR_SUCCESS;
}

VLResult EventProcessor::DoEvent(VLThread* pThread, void* pData) {
    EventProcessor& x = *static_cast<EventWorkerData*>(pData)->pProcessor;
    VLEventRef xHeld;
    VLResult nResult = VLR_SUCCESS;

    auto TakeEvent = [&x]() { return x.TakeReadyEvent(); };
    auto Release = [&x](VLEventRef& xEvent) {
        x.ReleaseActiveEvent(xEvent);
        xEvent.Reset();
    };
    auto TakePartners = [&x](const VLEventRef& xLeader) { return x.TakeBatchPartners(xLeader); };
    // What follows an attempt: a finished event leaves the lists (its row
    // deleted unless bRowWritten), one that waits for another transaction
    // leaves them until the next load, a failed one waits for its retry. True
    // when the event's next state is due at once and the worker keeps it.
    // The end of finished (complete or aborted) events: their rows have
    // passed the outcome to the rows waiting for them; the waiting events in
    // memory learn it as they are freed, with one walk of the work list for
    // all of them.
    auto Finish = [&x](std::vector<VLEventRef>& xFinished, bool bRowWritten) {
        x.RemoveFinishedEvents(xFinished);
        for (VLEventRef& xHeld : xFinished) {
            VLEvent& xEvent = *xHeld;
            xEvent.DeleteLogFile();
            const bool bAborted = xEvent.IsAborted();
            if (bAborted && xEvent.HasFollowOnEvent()) {
                VLEventRef xFollowOn;
                xEvent.CreateFollowOnEvent(xFollowOn);
                if (xFollowOn) x.QueueEvent(xFollowOn, false, false, false, nullptr);
            }
            // A row that was loaded already final is deleted now.
            if (!bAborted && !bRowWritten) xEvent.Save();
            xHeld.Reset();
        }
    };
    auto IsFinished = [](VLEvent& xEvent) { return xEvent.IsAborted() || xEvent.IsComplete(); };
    auto Settle = [&x, &Release, &Finish, &IsFinished](VLEventRef& xHeld, bool bSucceeded, bool bRowWritten) {
        VLEvent& xEvent = *xHeld;
        const std::int64_t nID = xEvent.GetTransactionID();
        if (IsFinished(xEvent)) {
            std::vector<VLEventRef> xFinished{xHeld};
            xHeld.Reset();
            Finish(xFinished, bRowWritten);
        } else if (xEvent.GetDependentTransactionID() > 0) {
            // Now waits for another transaction: out of the lists until the next
            // load of the work list.
            CMTALock xLock(static_cast<CMultiThreadedAccess*>(&x));
            x.RemoveFromWorkList(nID);
            xHeld.Reset();
        } else if (!bSucceeded) {
            // The next eligible time is saved before another worker may take it.
            vl::qv::event::ApplyRetryDelay(xEvent);
            xEvent.SetNextEligibleTime(vl::GetTime() + xEvent.GetRetryDelay());
            Release(xHeld);
        } else if (!xEvent.IsEligible()) {
            Release(xHeld);
        }
        return static_cast<bool>(xHeld);
    };

    while (x.m_nState.load() < qv_processing_shutting_down) {
        if (!x.IsProcessing()) break;
        if (pThread->IsStopRequested() || pThread->IsInterruptRequested()) break;
        if (!xHeld) {
            // Events read the user class's attributes from the schema cache.
            if (IsSchemaCacheUnavailable() || !(xHeld = TakeEvent())) {
                x.SleepUnlessStopped(*pThread, kWorkerIdleMilliseconds);
                continue;
            }
        }
        if (CanJoinBatch(*xHeld)) {
            // The kind as it was taken: an attempt may change the identity.
            const VLStringWCHAR sKind = BatchKey(*xHeld);
            std::vector<VLEventRef> xBatch = TakePartners(xHeld);
            xHeld.Reset();
            std::vector<bool> xSucceeded;
            AttemptBatch(xBatch, pThread, xSucceeded, nResult);
            std::vector<VLEventRef> xFinished;
            for (std::size_t i = 0; i < xBatch.size(); ++i) {
                if (IsFinished(*xBatch[i])) {
                    xFinished.push_back(xBatch[i]);
                    continue;
                }
                // Due again at once: the next take finds it.
                if (Settle(xBatch[i], xSucceeded[i], true)) Release(xBatch[i]);
            }
            Finish(xFinished, true);
            x.EndBatch(sKind);
            continue;
        }
        const bool bSucceeded = AttemptEvent(*xHeld, pThread, nResult);
        // else: the next state is due at once; the same worker goes on with it.
        Settle(xHeld, bSucceeded, false);
    }
    if (xHeld) Release(xHeld);
    return nResult;
}

}  // namespace vl::qv::engine
