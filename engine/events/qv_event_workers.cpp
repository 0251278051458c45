// The event processor's worker pool: each worker takes the oldest queued event
// that may run now, attempts one step of it under its directory context, and
// then finishes, reschedules or keeps it.
#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "engine/core/db/qv_schema_cache.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/events/qv_event_retry.h"

namespace vl::qv::engine {

using vl::qv::event::VLEvent;
using vl::qv::event::VLEventRef;

namespace {

// Idle workers look at the work list this often (new work wakes them sooner).
constexpr std::uint32_t kIdleMilliseconds = 1000;

bool IsSchemaCacheRebuilding() {
    QVGlobalState* pGlobals = GetGlobalState();
    vl::qv::SchemaAttributeCache* pCache =
        pGlobals != nullptr ? pGlobals->GetSchemaAttributeCache() : nullptr;
    return pCache != nullptr && pCache->IsRebuilding();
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
        // Neither a try nor the event's error: it gets the proxy's logon and
        // waits for its retry delay like a failed attempt.
        vl::ds::VLDSContext xProxy;
        QVGlobalState* pGlobals = GetGlobalState();
        if (pGlobals != nullptr) pGlobals->GetProxyDSContext(xProxy);
        xEvent.SetDSContext(xProxy);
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
    xContext.RevertToSelf();
    return VLSucceeded(nResult);
}

}  // namespace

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

    // Takes the first event of the work list that may run now: eligible, no
    // transaction to wait for, held by no other worker.
    auto TakeEvent = [&x]() {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(&x));
        VLEventRef xEvent;
        if (!xLock) return xEvent;
        for (const VLEventRef& xQueued : x.m_xWorkList) {
            const std::int64_t nID = xQueued->GetTransactionID();
            if (!xQueued->IsEligible() || xQueued->GetDependentTransactionID() > 0 ||
                x.m_xActiveEvents.count(nID))
                continue;
            x.m_xActiveEvents[nID] = xQueued;
            xEvent = xQueued;
            break;
        }
        return xEvent;
    };
    auto Release = [&x, &xHeld]() {
        {
            CMTALock xLock(static_cast<CMultiThreadedAccess*>(&x));
            x.m_xActiveEvents.erase(xHeld->GetTransactionID());
        }
        xHeld.Reset();
    };

    while (x.m_nState.load() < qv_processing_shutting_down) {
        if (!x.IsProcessing()) break;
        if (pThread->IsStopRequested() || pThread->IsInterruptRequested()) break;
        if (!xHeld) {
            // Events read the user class's attributes from the schema cache.
            if (IsSchemaCacheRebuilding() || !(xHeld = TakeEvent())) {
                x.SleepUnlessStopped(*pThread, kIdleMilliseconds);
                continue;
            }
        }

        const bool bSucceeded = AttemptEvent(*xHeld, pThread, nResult);
        VLEvent& xEvent = *xHeld;
        const std::int64_t nID = xEvent.GetTransactionID();
        const bool bAborted = xEvent.IsAborted();
        if (bAborted || xEvent.IsComplete()) {
            // Its row has passed the outcome to the rows waiting for it; the
            // waiting events in memory learn it before they are freed.
            {
                CMTALock xLock(static_cast<CMultiThreadedAccess*>(&x));
                vl::qv::event::PassOutcomeToDependents(x.m_xWorkList, xEvent);
            }
            x.RemoveFromObjectTransactionMap(xHeld);
            xEvent.DeleteLogFile();
            {
                CMTALock xLock(static_cast<CMultiThreadedAccess*>(&x));
                x.RemoveFromWorkList(nID);
                if (bAborted && xEvent.HasFollowOnEvent()) {
                    VLEventRef xFollowOn;
                    xEvent.CreateFollowOnEvent(xFollowOn);
                    if (xFollowOn) x.QueueEvent(xFollowOn, false, false, false, nullptr);
                }
            }
            // A row that was loaded already final is deleted now.
            if (!bAborted) xEvent.Save();
            xHeld.Reset();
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
            Release();
        } else if (!xEvent.IsEligible()) {
            Release();
        }
        // else: the next state is due at once; the same worker goes on with it.
    }
    if (xHeld) Release();
    return nResult;
}

}  // namespace vl::qv::engine
