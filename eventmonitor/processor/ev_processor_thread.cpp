// The thread function of the processor, in its two roles: the primary thread
// (the queue's consumer) and a rebuild worker (temporary entries of a build).
// One pass handles the head CNE and, behind a plain head, the plain CNEs
// that follow it (one journal sync for all); a CNE is retired only after a
// sound pass, the high-water mark first and the queue head second, and held
// otherwise.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/core/vl_time.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_topology.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/ext/vl_text_ext.h"
#include "common/fs/vl_os_sid.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/processor/ev_processor.h"

namespace vl::qv::event_monitor {

namespace {

constexpr std::uint32_t kWorkerSleepMs = 1000;
constexpr std::uint32_t kPoolPollMs = 100;
constexpr std::uint32_t kPoolWarningEvery = 50;
constexpr std::uint32_t kBatchCNEs = 256;
constexpr std::chrono::milliseconds kBatchTime{500};
// The CNEs evaluated behind a head at most: one journal sync covers them.
constexpr std::size_t kFollowerCNEs = 63;

}  // namespace

VLResult EventProcessor::PrimaryThreadProc(VLThread* pxThread, void* pData) {
    if (pData == nullptr) return VLR_NULL_POINTER;
    return ThreadFunction(static_cast<EventProcessor*>(pData), pxThread, true);
}

VLResult EventProcessor::RebuildWorkerThreadProc(VLThread* pxThread, void* pData) {
    if (pData == nullptr) return VLR_NULL_POINTER;
    return ThreadFunction(static_cast<EventProcessor*>(pData), pxThread, false);
}

VLResult EventProcessor::ThreadFunction(EventProcessor* pxProcessor, VLThread* pxThread, bool bPrimary) {
    if (pxProcessor == nullptr || pxThread == nullptr) return VLR_NULL_POINTER;
    EventProcessor& x = *pxProcessor;
    VLXMLMessageSignature xSignature;
    if (x.Lock()) {
        xSignature = x.m_xSignature;
        x.Unlock();
    }
    ProcessorRun xRun(bPrimary, xSignature);
    // A rebuild worker's entries are synced together when it ends; the build
    // counts as done only after that (CompleteRebuild waits for every worker).
    std::optional<StoreWriteBatch> xWorkerWrites;
    if (!bPrimary) xWorkerWrites.emplace();
    try {
        if (bPrimary) {
            x.m_xLogHandle.LogInformational(u"EP:  Primary thread has started.");
            if (x.Lock()) {
                x.m_nStartTime = x.m_nTimeStamp = GetTime();
                ++x.m_nStartCount;
                x.Unlock();
            }
        } else {
            x.m_xLogHandle.LogInformational(u"EP:  Partial Replica rebuild worker thread has started.");
        }
        if (x.m_pxGlobalData == nullptr) {
            x.m_xLogHandle.LogError(
                u"EP:  Detected a configuration error and must terminate {m_pxGlobalData is NULL}.");
            x.m_bCriticalFailure = true;
            x.m_bFailed = true;
            ++x.m_nFailureCount;
            xRun.bTerminate = true;
        } else if (bPrimary) {
            x.StartPrimary(xRun);
        }
        while (!xRun.bTerminate && !x.m_bTerminate && !pxThread->IsStopRequested() &&
               !pxThread->IsInterruptRequested()) {
            x.RunPass(xRun, pxThread);
        }
    } catch (...) {
        x.m_bCriticalFailure = true;
        x.m_xLogHandle.LogCritical(bPrimary
                                       ? u"EP:  Primary thread has encountered an exception."
                                       : u"EP:  Partial Replica rebuild worker thread has encountered an "
                                         u"exception.");
    }
    // A pool thread may run other work later: it stops acting as the proxy.
    if (xRun.xDSContext.HasSecurityContext()) xRun.xDSContext.RevertToSelf();
    if (bPrimary) {
        x.EndPrimary();
    } else {
        x.EndWorker(xRun);
    }
    return VLR_SUCCESS;
}

void EventProcessor::StartPrimary(ProcessorRun& xRun) {
    // Without the lock no pass may run on empty paths and domain values.
    if (!Lock()) {
        xRun.bTerminate = true;
        return;
    }
    m_sDomainFDN.clear();
    m_sDomainNT.clear();
    m_sDomainSID.clear();
    m_xDomainPath.Clear();
    m_sReplicaGUIDPathSpec.clear();
    m_sReplicaFDNPathSpec.clear();
    m_sReplicaSAMPathSpec.clear();
    m_sReplicaSIDPathSpec.clear();
    m_sReplicaUPNPathSpec.clear();
    m_sReplicaObjectTypesPathSpec.clear();
    SetProcessingMode(kProcessingNormal);
    m_xEventMonitorFilter.Reset();
    EventGlobals& g = *m_pxGlobalData;
    m_bReplicaUsesSymLinks = g.GetReplicaIsUsingSymLinks();

    VLResult r = ds_ad::GetDomainFDNFromFDN(m_sDomainFDN, g.GetServerFDN());
    if (!Succeeded(r)) {
        m_xLogHandle.LogError(u"EP:  Failed to obtain the Domain FDN from the Local System FDN, Result = %d.",
                              r);
        xRun.bTerminate = true;
    }
    r = ds_ad::GetNT4NameFromFDN(m_sDomainNT, m_sDomainFDN);
    if (!Succeeded(r)) {
        m_xLogHandle.LogError(u"EP:  Failed to obtain the Domain NT from the Domain FDN, Result = %d.", r);
        xRun.bTerminate = true;
    }
    struct PathRow {
        VLStringWCHAR EventProcessor::*pMember;
        VLStringWCHAR (EventGlobals::*pfnGet)();
        const char16_t* pszError;
    };
    static const PathRow kPaths[] = {
        {&EventProcessor::m_sReplicaGUIDPathSpec, &EventGlobals::GetReplicaGUIDPathSpec,
         u"EP:  Replica GUID path specification is empty."},
        {&EventProcessor::m_sReplicaFDNPathSpec, &EventGlobals::GetReplicaFDNPathSpec,
         u"EP:  Replica FDN path specification is empty."},
        {&EventProcessor::m_sReplicaSAMPathSpec, &EventGlobals::GetReplicaSAMPathSpec,
         u"EP:  Replica SAM path specification is empty."},
        {&EventProcessor::m_sReplicaSIDPathSpec, &EventGlobals::GetReplicaSIDPathSpec,
         u"EP:  Replica SID path specification is empty."},
        {&EventProcessor::m_sReplicaUPNPathSpec, &EventGlobals::GetReplicaUPNPathSpec,
         u"EP:  Replica UPN path specification is empty."},
        {&EventProcessor::m_sReplicaObjectTypesPathSpec, &EventGlobals::GetReplicaObjectTypesPathSpec,
         u"EP:  Replica Object Type path specification is empty."},
    };
    for (const PathRow& row : kPaths) {
        this->*row.pMember = (g.*row.pfnGet)();
        if ((this->*row.pMember).empty()) {
            m_xLogHandle.LogError(row.pszError);
            xRun.bTerminate = true;
        }
    }
    Unlock();
}

void EventProcessor::RunPass(ProcessorRun& xRun, VLThread* pxThread) {
    EventGlobals& g = *m_pxGlobalData;
    xRun.ResetPass();
    if (xRun.bPrimary && g.GetAuthorizationState() == kAuthorizationUnauthorized) xRun.bNoEvents = true;

    // Workers idle while the primary thread is paused.
    if (IsPaused()) {
        m_xLogHandle.LogSuccess(xRun.bPrimary ? u"EP:  Primary thread is paused."
                                              : u"EP:  Partial Replica rebuild worker thread is paused.");
        EndPass(xRun, pxThread);
        return;
    }
    if (xRun.bPrimary) {
        m_xLogHandle.LogSuccess(u"EP:  Primary thread is running.");
        if (Lock()) {
            m_nTimeStamp = GetTime();
            Unlock();
        }
    } else {
        m_xLogHandle.LogSuccess(u"EP:  Partial Replica rebuild worker thread is running.");
    }

    if (Impersonate(xRun) && (!xRun.bPrimary || PrimaryPrerequisites(xRun))) {
        TakeCNE(xRun);
        if (xRun.bTerminate && !xRun.bPrimary) return;
        // A group's CNE may run long (its members are read, and each change
        // becomes a record): the records of other CNEs made before it go to
        // the sender first rather than wait in the batch behind it. Those of
        // groups wait: a run of groups commits as before.
        if (xRun.bPrimary && xRun.bOK && !xRun.bNoWork && m_bBatchNonGroupRecords &&
            xRun.xCNE.m_eObjectType == kGroup)
            CommitBatch(xRun);
        // The primary's files are synced once per batch of CNEs: only the
        // pending change records are synced before the entries they guard
        // are saved (the journal, one sync for the head and the CNEs
        // evaluated behind it); everything else of the batch, the records,
        // entries and links, with the commit that precedes the mark and the
        // removal of the batch's CNEs.
        std::optional<StoreWriteBatch> xPassWrites;
        if (xRun.bPrimary) xPassWrites.emplace();
        std::vector<std::unique_ptr<ProcessorRun>> xFollowers;
        if (xRun.bPrimary && xRun.bOK && !xRun.bNoWork) LoadPendingChanges(xRun);
        if (xRun.bOK && !xRun.bNoWork) {
            EvaluateCNE(xRun, pxThread);
            if (const ProcessorTestHooks xHooks = GetProcessorTestHooks(); xHooks.fnEvaluated) {
                xHooks.fnEvaluated(xRun);
            }
            if (xRun.bRestart) return;
            if (xRun.bOK && !xRun.bNoWork && !xRun.bSkip) {
                std::lock_guard<std::mutex> xEntryLock(EntryLock(xRun.xCNE.m_sGUID));
                PrepareReplicaEntry(xRun, !xRun.bPrimary);
            }
            if (xRun.bRestart) return;
            if (xRun.bPrimary && xRun.IsPlain()) PrepareFollowers(xRun, pxThread, xFollowers);
            bool bWritten = xRun.bPendingWritten;
            for (const auto& p : xFollowers) bWritten = bWritten || p->bPendingWritten;
            if (bWritten && RetryWrite(xRun, u"the pending change journal", [this] {
                                return StoreWriteResult(Journal().Sync());
                            }) != WriteOutcome::kWritten) {
                m_xLogHandle.LogError(
                    u"EP:  Failed to sync the pending change journal \"%ls\", CNE Sequence # = %llu.",
                    m_pxGlobalData->GetPendingChangeFileSpec(), xRun.xCNE.m_nSequence);
                xRun.bOK = false;
                xRun.bNoWork = true;
                xFollowers.clear();
            } else if (bWritten && xFollowers.size() > 0) {
                ProcessorTestPoint("journal-synced", xFollowers.size() + 1);
            }
            FinishPass(xRun);
        }
        if (xRun.bOK && !xRun.bNoWork) RetireCNE(xRun);
        // The CNEs evaluated behind the head, in queue order, each once the
        // one before it is retired; one that fails stops the rest, which
        // are taken again as heads later (their findings found anew).
        for (const auto& p : xFollowers) {
            ProcessorRun& y = *p;
            if (!xRun.bOK || xRun.bNoWork || xRun.bTerminate) break;
            std::uint64_t nHead = 0;
            VLStringWCHAR sHead;
            if (!m_pxGlobalData->PeekHeadOfChangeNotifyQ(nHead, sHead) || nHead != y.xCNE.m_nSequence) break;
            FinishPass(y);
            if (y.bOK && !y.bNoWork) RetireCNE(y);
            if (y.bTerminate) xRun.bTerminate = true;
            if (!y.bOK || y.bNoWork) xRun.bNoWork = true;  // the pass waits, like a failed one
        }
    }
    // Bookkeeping of the pass.
    if (xRun.bPrimary) {
        bool bLocked = false;
        if (xRun.bOK && (bLocked = Lock())) {
            ReportWriteFailing(false);  // still failing while a rebuild worker waits on a write
            Unlock();
        } else {
            m_nTimeStamp = GetTime();
            m_bFailed = true;
            ++m_nFailureCount;
            if (xRun.bOK) {
                m_xLogHandle.LogError(u"EP:  Primary thread failed to obtain a lock on itself.");
            } else {
                m_xLogHandle.LogWarning(u"EP:  Primary thread encountered a problem.");
            }
            xRun.bNoWork = true;  // a failed pass always waits
        }
    } else if (!xRun.bOK) {
        m_xLogHandle.LogWarning(u"EP:  Partial Replica rebuild worker thread encountered a problem.");
    }
    if (!xRun.bNoWork) return;
    EndPass(xRun, pxThread);
}

void EventProcessor::EndPass(ProcessorRun& xRun, VLThread* pxThread) {
    if (xRun.bTerminate) return;
    if (m_bTerminate || pxThread->IsStopRequested() || pxThread->IsInterruptRequested()) return;
    if (xRun.bPrimary) {
        if (!CommitBatch(xRun)) return;
        m_xLogHandle.LogSuccess(
            u"EP:  End of polling loop reached w/o more work to do.  Primary Thread will wait for %u ms...",
            m_nInterval);
        ProcessorTestPoint("primary-wait", 0);
        // Terminate sets the flag before its Set: a Set that comes between
        // the check above and this wait finds no waiter, the flag does not.
        m_xWakeupSignal.WaitUnless(m_nInterval, [this] { return m_bTerminate.load(); });
    } else {
        m_xLogHandle.LogSuccess(
            u"EP:  End of work loop reached.  Partial Replica Rebuild worker thread will sleep for %u ms...",
            kWorkerSleepMs);
        WaitForRebuildTurn(xRun.nRebuildTurnSeen, kWorkerSleepMs);
    }
}

void EventProcessor::PrepareFollowers(ProcessorRun& xRun, VLThread* pxThread,
                                      std::vector<std::unique_ptr<ProcessorRun>>& xFollowers) {
    std::vector<ChangeNotifyEntry> xNext;
    if (!m_pxGlobalData->PeekLoneChangeNotifyEntries(kFollowerCNEs, xNext)) return;
    PendingChangeJournal& j = Journal();
    for (ChangeNotifyEntry& c : xNext) {
        if (m_bTerminate || pxThread->IsStopRequested() || pxThread->IsInterruptRequested()) break;
        // A follower is a live user or computer whose object the look-ahead
        // read and that no earlier run left findings or a done mark for.
        if (c.m_bIsTombstone || c.m_bPurgePRE ||
            (c.m_eObjectType != ds::ds_object_class_user &&
             c.m_eObjectType != ds::ds_object_class_computer) ||
            c.m_nSequence > xRun.nLookAheadUpTo || j.Find(c.m_nSequence, c.m_sGUID) != nullptr ||
            j.WasDoneBefore(c.m_nSequence, c.m_sGUID)) {
            break;
        }
        const auto it = xRun.xLookAhead.find(c.m_sGUID);
        if (it == xRun.xLookAhead.end()) break;
        auto p = std::make_unique<ProcessorRun>(true, m_xSignature);
        ProcessorRun& y = *p;
        y.ResetPass();
        y.bFollower = true;
        y.bNoEvents = xRun.bNoEvents;
        y.xDSContext = xRun.xDSContext;
        y.xFilter = xRun.xFilter;
        y.xCNE = c;
        y.nIntakeTime = GetTime();
        y.xLookedUpAhead = it->second;
        y.bLookedUpAhead = y.bAheadHasReads = true;
        EvaluateCNE(y, pxThread);
        if (const ProcessorTestHooks xHooks = GetProcessorTestHooks(); xHooks.fnEvaluated)
            xHooks.fnEvaluated(y);
        if (y.IsPlain()) {
            std::lock_guard<std::mutex> xEntryLock(EntryLock(y.xCNE.m_sGUID));
            PrepareReplicaEntry(y, false);
        }
        // One that is not plain is left as it is, unsaved, to its own pass.
        if (!y.IsPlain()) break;
        xRun.xLookAhead.erase(it);
        xFollowers.push_back(std::move(p));
    }
}

void EventProcessor::FinishPass(ProcessorRun& xRun) {
    if (xRun.bSavePending && xRun.bOK && !xRun.bNoWork) {
        std::lock_guard<std::mutex> xEntryLock(EntryLock(xRun.xCNE.m_sGUID));
        SaveEntry(xRun);
    }
    if (xRun.bOK && !xRun.bNoWork && !xRun.bSkip) UpdateNamingLinks(xRun);
    // A pending record is queued even when this pass skips the CNE: a
    // deletion already saved is skipped when it comes again.
    if (xRun.bOK && !xRun.bNoWork && !xRun.bNoEvents &&
        ((!xRun.bSkip && !xRun.xCNE.m_bIsNoEvent) || !xRun.xPendingChanges.empty())) {
        CreateEventRecords(xRun);
    }
    if (!xRun.bEREsCreated) return;
    xRun.nEndTime = GetTime();
    const auto nSeconds = static_cast<std::uint64_t>(xRun.nEndTime - xRun.nIntakeTime);
    if (xRun.nEREs == 1 && xRun.bHasHints) {
        m_xLogHandle.LogInformational(
            u"EP:  Created %u EREs [unspecified modification], CNE Sequence # = %llu, GUID = "
            u"\"%ls\", "
            u"FDN = \"%ls\", Class = \"%ls\", ERE processing time = %llu seconds.",
            1u, xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, xRun.xEntry.m_sFDN, xRun.xEntry.m_sClass, nSeconds);
    } else {
        m_xLogHandle.LogInformational(
            u"EP:  Created %u EREs [various types], CNE Sequence # = %llu, GUID = \"%ls\", FDN = "
            u"\"%ls\", Class = \"%ls\", ERE processing time = %llu seconds.",
            xRun.nEREs, xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, xRun.xEntry.m_sFDN, xRun.xEntry.m_sClass,
            nSeconds);
    }
}

bool EventProcessor::Impersonate(ProcessorRun& xRun) {
    EventGlobals& g = *m_pxGlobalData;
    if (g.IsProxyIdentityRenewed(xRun.nSaltHandledTime, xRun.xDSContext, xRun.nContextGeneration)) {
        m_xLogHandle.LogVerbose(
            u"EP:  Releasing existing Proxy Account security context due to a new salt value being "
            u"received.");
        if (xRun.xDSContext.HasSecurityContext()) {
            xRun.xDSContext.RevertToSelf();
            xRun.xDSContext.CreateSecurityContext();
        }
    }
    if (xRun.xDSContext.HasSecurityContext()) return true;
    m_xLogHandle.LogVerbose(u"EP:  Attempting to impersonate the proxy account.");
    if (!g.HasDSContext()) {
        xRun.bTerminate = true;
        xRun.bOK = false;
        m_xLogHandle.LogError(u"EP:  Proxy Account impersonation cannot be performed at this time.");
        return false;
    }
    xRun.xDSContext = g.GetDSContext(xRun.nContextGeneration);
    const VLResult r = xRun.xDSContext.Impersonate();
    if (!Succeeded(r)) {
        xRun.bTerminate = true;
        xRun.bOK = false;
        m_xLogHandle.LogError(u"EP:  Failed to impersonate the proxy account, Result = %d.", r);
        return false;
    }
    m_xLogHandle.LogSuccess(u"EP:  Successfully began impersonation of the proxy account.");
    return true;
}

bool EventProcessor::PrimaryPrerequisites(ProcessorRun& xRun) {
    EventGlobals& g = *m_pxGlobalData;
    // DirSync host and domain path, every pass: the host can change.
    const std::string sHost = g.GetDirSyncHost();
    const VLStringWCHAR sHostW = MakeWStringFromLatin1(sHost.c_str());
    if (sHostW.empty()) {
        xRun.bOK = false;
        xRun.bNoWork = true;
        m_xLogHandle.LogError(
            u"EP:  Cannot process CNEs or generate any EREs due to the fact that the DirSync host is empty.");
        return false;
    }
    if (!m_xDomainPath.Parse(u"", sHostW, u"", m_sDomainFDN)) {
        xRun.bOK = false;
        xRun.bNoWork = true;
        m_xLogHandle.LogError(
            u"EP:  Called m_xDomainPath.Parse(L\"\", L\"%ls\", L\"\", L\"%ls\"), bResult = false.", sHostW,
            m_sDomainFDN);
        return false;
    }

    // The domain SID, once per run of the thread.
    if (m_sDomainSID.empty()) {
        ds::VLDSAttributeValue xValue;
        VLResult r = ds::GetAttributeValue(xValue, m_sDomainFDN, xRun.xDSContext, u"objectSid");
        if (!Succeeded(r)) {
            m_xLogHandle.LogError(u"EP:  Failed to obtain the Domain SID from the Domain FDN, Result = %d.",
                                  r);
        } else {
            r = os_windows::GetStringFromSID(m_sDomainSID, xValue.xData_AD_OctetString().GetBytes());
            if (!Succeeded(r)) {
                m_sDomainSID.clear();
                m_xLogHandle.LogError(
                    u"EP:  Failed to convert the Domain SID from binary to string format, Result = %d.", r);
            }
        }
        if (!Succeeded(r)) {
            xRun.bTerminate = true;
            xRun.bOK = false;
            return false;
        }
    }

    // Replica upgrade: no CNE is taken until it has succeeded.
    if (g.GetReplicaUpgradeRequired() && GetProcessingMode() == kProcessingNormal) {
        m_xLogHandle.LogWarning(
            u"EP:  Detected that the Partial Replica needs to be upgraded.  No CNEs will be processed until "
            u"the "
            u"upgrade is complete.  Starting upgrade process...");
        m_xLogHandle.LogWarning(
            u"EP:  While the Partial Replica upgrade process is running, the Event Monitor process/service "
            u"will "
            u"not be able to shutdown or otherwise be interrupted.");
        SetProcessingMode(kProcessingUpgrading);
        const bool bUpgraded = g.UpgradeReplica(xRun.xDSContext);
        SetProcessingMode(kProcessingNormal);
        if (!bUpgraded) {
            xRun.bOK = false;
            xRun.bNoWork = true;
            m_xLogHandle.LogError(u"EP:  Partial Replica upgrade failed.  CNEs cannot be processed.");
            return false;
        }
        m_xLogHandle.LogWarning(u"EP:  Partial Replica upgrade succeeded.  CNEs can now be processed.");
    }
    if (GetProcessingMode() != kProcessingNormal) return true;

    // The filter, read again only when its time stamp moved.
    std::int64_t nFilterTS = 0;
    if (!g.m_xConfig.GetEventMonitorFilterTS(nFilterTS)) {
        xRun.bOK = false;
        m_bCriticalFailure = true;
        xRun.bTerminate = true;
        m_xLogHandle.LogCritical(u"EP:  Failed to obtain Event Monitor Filter Time Stamp value.");
        return false;
    }
    if (xRun.nLastFilterTS == -1 || xRun.nLastFilterTS != nFilterTS) {
        if (!g.m_xConfig.GetEventMonitorFilter(xRun.xFilter)) {
            xRun.bOK = false;
            m_bCriticalFailure = true;
            xRun.bTerminate = true;
            m_xLogHandle.LogCritical(u"EP:  Failed to obtain Event Monitor Filter.");
            return false;
        }
        if (xRun.nLastFilterTS == -1) {
            // The replica's own filter: a rebuild for a newer one that a stop
            // cut short runs now. Without one (a replica of an older layout,
            // a damaged file) the configuration's is taken over and kept.
            EventMonitorFilter xBuilt;
            if (g.LoadReplicaFilter(xBuilt)) {
                m_xEventMonitorFilter.Assign(xBuilt);
                if (xRun.xFilter.Compare(m_xEventMonitorFilter) != 0) {
                    xRun.bFilterChanged = true;
                    m_xLogHandle.LogWarning(
                        u"EP:  The Partial Replica was built for another Event Monitor Filter than the one "
                        u"now configured: the Partial Rebuild that did not finish before the last stop is "
                        u"performed now.");
                }
            } else {
                m_xEventMonitorFilter.Assign(xRun.xFilter);
                if (!g.SaveReplicaFilter(m_xEventMonitorFilter)) {
                    m_xLogHandle.LogWarning(
                        u"EP:  Failed to save the Partial Replica's Event Monitor Filter.");
                }
            }
        } else if (xRun.xFilter.Compare(m_xEventMonitorFilter) != 0) {
            xRun.bFilterChanged = true;
        }
        xRun.nLastFilterTS = nFilterTS;
    }

    // Build or partial rebuild; the frame ends the mark and the mode once.
    const bool bFullBuild = g.GetReplicaRebuildRequired();
    // A new installation's build begins after the first poll's cookie: the
    // polls after it report whatever the build may have read before them,
    // while a build before the cookie would hold a state the poll passes over.
    if (bFullBuild && g.IsDirSyncFirstRun()) {
        m_xLogHandle.LogVerbose(u"EP:  The Partial Replica is built once the first DirSync poll is saved.");
        xRun.bNoWork = true;
        return false;
    }
    if (bFullBuild || xRun.bFilterChanged) {
        if (!CommitBatch(xRun)) return false;
        SetProcessingMode(kProcessingRebuilding);
        {
            // The DirSync thread reports the rows of the polls the build may
            // overtake (the turn is odd while it runs, however it ends), and
            // polls at once after it.
            const EventGlobals::ReplicaBuildTurn xTurn(g);
            BuildReplica(xRun, bFullBuild);
        }
        g.WakeupEventMonitor();
        // A failed partial rebuild keeps the mark and runs again after the wait.
        if (xRun.bOK) xRun.bFilterChanged = false;
        SetProcessingMode(kProcessingNormal);
    }
    return xRun.bOK;
}

void EventProcessor::TakeCNE(ProcessorRun& xRun) {
    ChangeNotifyEntry& c = xRun.xCNE;
    if (!c.m_sGUID.empty()) {
        m_xLogHandle.LogWarning(
            u"EP:  Detected re-try processing of a CNE that previously failed to be processed correctly, CNE "
            u"Sequence # = %llu, GUID = \"%ls\", Is Deleted = %u.",
            c.m_nSequence, c.m_sGUID, U(c.m_bIsTombstone));
        return;
    }
    if (xRun.bPrimary) {
        std::uint64_t nLastCovered = 0;
        if (!RetireFinishedHeads(xRun)) return;
        // A head merged with its object's later entries is saved before they
        // go: while that write fails for a passing cause it is tried again.
        bool bTaken = false;
        const WriteOutcome e =
            RetryWrite(xRun, u"the merged CNE at the head of the Change Notify Queue", [&] {
                bTaken = m_pxGlobalData->GetEntryAtHeadOfChangeNotifyQ(c, nLastCovered);
                return bTaken ? VLR_SUCCESS : LastStoreWriteFailure();
            });
        if (e == WriteOutcome::kLasting) xRun.bOK = false;
        if (bTaken) {
            TakeLookedUpAhead(xRun, nLastCovered);
            xRun.nIntakeTime = GetTime();
            xRun.nSaveTime = xRun.nEndTime = 0;
            m_xLogHandle.LogSuccess(
                u"EP:   Woke up and detected that we have work to do, CNE Sequence # = %llu, GUID = \"%ls\", "
                u"Object Type = %u, Is No Event = %u, Is Deleted = %u, TS = \"%ls\" UTC.",
                c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsNoEvent), U(c.m_bIsTombstone),
                FormatTimeStamp(c.m_nTimeStamp));
        } else {
            // A failed merge leaves the head in the entry: the next pass reads
            // the queue again rather than retrying a half-taken entry.
            c.Clear();
            xRun.nIntakeTime = xRun.nSaveTime = xRun.nEndTime = 0;
            xRun.bNoWork = true;
            m_xLogHandle.LogSuccess(
                u"EP:  Woke up and detected that there is no work to do.  Going back to sleep...");
        }
        return;
    }
    if (!Lock()) {
        xRun.bOK = false;
        xRun.bTerminate = true;
        m_xLogHandle.LogError(
            u"EP:  Partial Replica rebuild worker thread failed to obtain a lock on the Event Processor "
            u"class.");
        return;
    }
    // Read before the phase: a change of phase after this look wakes the
    // worker's wait at once.
    xRun.nRebuildTurnSeen = m_nRebuildTurn.load();
    std::list<ChangeNotifyEntry>* pxList = PhaseList(m_eReplicaRebuildState);
    if (pxList == nullptr) {
        if (m_eReplicaRebuildState == kRebuildPreparing) {
            xRun.bNoWork = true;
        } else if (m_eReplicaRebuildState == kRebuildFinished) {
            xRun.bTerminate = true;
        } else {
            xRun.bOK = false;
            xRun.bTerminate = true;
            m_xLogHandle.LogError(
                u"EP:  Partial Replica rebuild worker thread encountered an invalid replica rebuild state, "
                u"Rebuild "
                u"State = %u.",
                m_eReplicaRebuildState);
        }
    }
    bool bTaken = false;
    if (pxList != nullptr) {
        if (pxList->empty()) {
            xRun.bNoWork = true;
        } else {
            c = pxList->front();
            pxList->pop_front();
            ++m_nRebuildObjectsInProgress;
            bTaken = true;
            if (auto it = m_xRebuildInfos.find(c.m_sGUID); it != m_xRebuildInfos.end()) {
                xRun.xLookedUpAhead = it->second;
                xRun.bLookedUpAhead = true;
                xRun.bAheadHasReads = m_bRebuildInfosHaveReads;
                m_xRebuildInfos.erase(it);
            }
        }
    }
    Unlock();
    if (xRun.bTerminate) return;
    xRun.nIntakeTime = bTaken ? GetTime() : 0;
    xRun.nSaveTime = xRun.nEndTime = 0;
}

void EventProcessor::TakeLookedUpAhead(ProcessorRun& xRun, std::uint64_t nLastCovered) {
    const ChangeNotifyEntry& c = xRun.xCNE;
    if (c.m_nSequence <= xRun.nLastHead) {
        // Numbered anew: the window's numbers belong to entries long gone.
        xRun.xLookAhead.clear();
        xRun.nLookAheadUpTo = 0;
    }
    xRun.nLastHead = c.m_nSequence;
    if (c.m_bIsTombstone || c.m_bPurgePRE) return;
    if (nLastCovered > xRun.nLookAheadUpTo) {
        // Past the window: the objects of the queue's next entries, read in
        // one search. A failed search leaves each CNE of the window to its
        // own read.
        std::vector<VLStringWCHAR> xGUIDs;
        std::uint64_t nLast = 0;
        xRun.xLookAhead.clear();
        if (!m_pxGlobalData->PeekChangeNotifyQ(ds::DS_GUIDS_PER_SEARCH, xGUIDs, nLast)) return;
        const VLResult r = ds::GetObjectInfosFromGUIDs(xRun.xDSContext, m_xDomainPath, xGUIDs,
                                                       kProcessorFoldedLookupFields, xRun.xLookAhead);
        if (r != VLR_SUCCESS) {
            xRun.xLookAhead.clear();
            m_xLogHandle.LogWarning(
                u"EP:  Failed to look up the objects of the next %llu CNEs together, Result = %d.  Each is "
                u"looked up on its own.",
                static_cast<unsigned long long>(xGUIDs.size()), r);
        }
        xRun.nLookAheadUpTo = nLast;
        // An entry merged after the peek may still be above the window.
        if (nLastCovered > xRun.nLookAheadUpTo) return;
    }
    const auto it = xRun.xLookAhead.find(c.m_sGUID);
    if (it == xRun.xLookAhead.end()) return;
    xRun.xLookedUpAhead = it->second;
    xRun.bLookedUpAhead = true;
    xRun.bAheadHasReads = true;
    xRun.xLookAhead.erase(it);
}

void EventProcessor::RetireCNE(ProcessorRun& xRun) {
    ChangeNotifyEntry& c = xRun.xCNE;
    xRun.bReAnimate = false;
    if (xRun.bPrimary) {
        std::uint64_t nSequence = 0;
        if (m_pxGlobalData->RetireEntryAtHeadOfChangeNotifyQ(nSequence)) {
            // A record left from a pass whose records were not to be made
            // (the monitor was unauthorized) leaves with its CNE.
            RemovePendingChanges(c);
            AddToBatch(xRun, nSequence);
        } else {
            m_bCriticalFailure = true;
            xRun.bOK = false;
            xRun.bTerminate = true;
            m_xLogHandle.LogCritical(
                u"EP:  Failed to remove the processed CNE from the head of the Change Notify Queue, CNE "
                u"Sequence # = %llu, GUID = \"%ls\", Object Type = %u, Is No Event = %u, Is Deleted = %u, TS "
                u"= \"%ls\" UTC.",
                c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsNoEvent), U(c.m_bIsTombstone),
                FormatTimeStamp(c.m_nTimeStamp));
        }
    } else if (Lock()) {
        bool bDrained = false;
        if (m_nRebuildObjectsInProgress > 0) {
            --m_nRebuildObjectsInProgress;
            // An entry that saved nothing adds no time.
            if (xRun.nSaveTime > 0) m_nRebuildProcessingTime += xRun.nSaveTime - xRun.nIntakeTime;
            ++m_nRebuildObjectsProcessed;
            const std::list<ChangeNotifyEntry>* pxList = PhaseList(m_eReplicaRebuildState);
            bDrained = m_nRebuildObjectsInProgress == 0 && (pxList == nullptr || pxList->empty());
            if (bDrained) m_bRebuildPhaseDrained = true;
        }
        Unlock();
        // The primary thread looks at the phase now rather than at its next turn.
        if (bDrained) m_xWakeupSignal.Set();
    } else {
        xRun.bOK = false;
        xRun.bTerminate = true;
        m_xLogHandle.LogError(
            u"EP:  Partial Replica rebuild worker thread failed to obtain a lock on the Event Processor "
            u"class.");
    }
    c.Clear();
}

void EventProcessor::AddToBatch(ProcessorRun& xRun, std::uint64_t nSequence) {
    if (m_nBatchCNEs++ == 0) m_xBatchStart = std::chrono::steady_clock::now();
    m_nBatchLastSequence = nSequence;
    // A long burst is committed in parts: the sender sees records no later
    // than this, and a power loss repeats no more passes than these.
    if (m_nBatchCNEs >= kBatchCNEs || std::chrono::steady_clock::now() - m_xBatchStart >= kBatchTime) {
        CommitBatch(xRun);
    }
}

bool EventProcessor::CommitBatch(ProcessorRun& xRun) {
    if (m_nBatchCNEs == 0) return true;
    EventGlobals& g = *m_pxGlobalData;
    // Each step in order, each tried again while it fails for a passing
    // cause; the batch's CNEs stay retired in memory and their files in
    // place meanwhile.
    const char16_t* pszFailure = nullptr;
    WriteOutcome e = WriteOutcome::kWritten;
    const auto step = [&](const char16_t* pszWhat, const char16_t* pszFailed, auto&& fnStep) {
        if (e != WriteOutcome::kWritten) return;
        e = RetryWrite(xRun, pszWhat, [&] { return StoreWriteResult(fnStep()); });
        if (e == WriteOutcome::kLasting) pszFailure = pszFailed;
    };
    step(u"the files of the processed CNEs",
         u"EP:  Failed to make the files of the processed CNEs durable, last CNE Sequence # = %llu.",
         [] { return CommitStoreWrites(); });
    step(u"the Change Notify Sequence High Water Mark",
         u"EP:  Failed to update the Change Notify Sequence High Water Mark, CNE Sequence # = %llu.",
         [&] { return g.SetChangeNotifySequenceHighWater(m_nBatchLastSequence); });
    if (e == WriteOutcome::kWritten) ProcessorTestPoint("mark-written", m_nBatchLastSequence);
    // The mark covers the batch, so its done marks are spent; they go
    // before the removal that may restart the numbering, or a kill
    // between the two would leave them naming numbers that come again.
    step(u"the emptied pending change journal",
         u"EP:  Failed to empty the pending change journal, last CNE Sequence # = %llu.", [&] {
             PendingChangeJournal& j = Journal();
             return m_bJournalOpen && j.Clear();
         });
    step(u"the removal of the processed CNEs",
         u"EP:  Failed to remove the processed CNE from the head of the Change Notify Queue, CNE Sequence "
         u"# = %llu (the last of the batch).",
         [&] { return g.RemoveRetiredChangeNotifyQ(); });
    if (e != WriteOutcome::kWritten) {
        // A stop leaves the batch to the next start: its CNEs are queued
        // files still, and the journal's done marks retire them.
        if (pszFailure != nullptr) {
            m_bCriticalFailure = true;
            m_xLogHandle.LogCritical(pszFailure, m_nBatchLastSequence);
        }
        xRun.bOK = false;
        xRun.bTerminate = true;
        return false;
    }
    m_nBatchCNEs = 0;
    if (m_bBatchRecords) g.WakeupEventSender();
    m_bBatchRecords = m_bBatchNonGroupRecords = false;
    return true;
}

bool EventProcessor::RetireFinishedHeads(ProcessorRun& xRun) {
    std::uint64_t nHead = 0;
    VLStringWCHAR sHead;
    while (m_pxGlobalData->PeekHeadOfChangeNotifyQ(nHead, sHead) && Journal().WasDoneBefore(nHead, sHead)) {
        m_xLogHandle.LogWarning(
            u"EP:  The CNE at the head of the queue was processed before the restart and its event records "
            u"queued; it is retired, CNE Sequence # = %llu, GUID = \"%ls\".",
            nHead, sHead);
        // Its records went to the journal before their files: any file a
        // kill left unwritten is written now, under its number.
        if (const auto xRecords = Journal().QueuedBefore(nHead, sHead); !xRecords.empty()) {
            std::vector<EventRecordEntry> xEntries;
            for (const auto& [n, sRecord] : xRecords) {
                EventRecordEntry& e = xEntries.emplace_back(m_xSignature);
                e.m_nSequence = n;
                e.m_sEventRecord = sRecord;
            }
            if (RetryWrite(xRun, u"the restored event records", [&] {
                    return StoreWriteResult(m_pxGlobalData->RestoreEventRecords(xEntries));
                }) != WriteOutcome::kWritten) {
                xRun.bOK = false;
                xRun.bNoWork = true;
                m_xLogHandle.LogError(
                    u"EP:  Failed to restore the event records of CNE Sequence # = %llu, GUID = \"%ls\".",
                    nHead, sHead);
                return false;
            }
        }
        std::uint64_t nSequence = 0;
        if (!m_pxGlobalData->RetireEntryAtHeadOfChangeNotifyQ(nSequence)) {
            m_bCriticalFailure = true;
            xRun.bOK = false;
            xRun.bTerminate = true;
            m_xLogHandle.LogCritical(
                u"EP:  Failed to remove a processed CNE from the head of the Change Notify Queue, CNE "
                u"Sequence "
                u"# = %llu, GUID = \"%ls\".",
                nHead, sHead);
            return false;
        }
        m_xJournal.MarkDone(nHead, sHead);
        AddToBatch(xRun, nSequence);
        if (xRun.bTerminate) return false;
    }
    return true;
}

void EventProcessor::EndPrimary() {
    m_xLogHandle.LogInformational(u"EP:  Primary thread is terminating...");
    m_bTerminate = true;
    if (m_xReplicaRebuildThreadPool.GetThreadCount() > 0) {
        m_xReplicaRebuildThreadPool.SetMaxThreadCount(0, true);
        NextRebuildTurn();
        for (std::uint32_t nCheck = 0; m_xReplicaRebuildThreadPool.GetThreadCount() > 0; ++nCheck) {
            if (nCheck % kPoolWarningEvery == 0) {
                m_xLogHandle.LogWarning(
                    u"EP:  Primary thread is waiting for Partial Replica rebuild worker threads to "
                    u"terminate, "
                    u"Thread Count = %u.",
                    static_cast<std::uint32_t>(m_xReplicaRebuildThreadPool.GetThreadCount()));
            }
            AlertableSleep(kPoolPollMs);
        }
    }
    m_nTimeStamp = GetTime();
    m_nRebuildObjectsInProgress = 0;
    // What the thread finished becomes durable and leaves the queue.
    if (m_nBatchCNEs > 0 && !m_bCriticalFailure) {
        ProcessorRun xLast(true, m_xSignature);
        CommitBatch(xLast);
    }
    if (m_bCriticalFailure) {
        m_xLogHandle.LogError(
            u"EP:  Primary thread has terminated due to a critical error and will not be allowed to "
            u"restart.");
    } else {
        m_xLogHandle.LogInformational(u"EP:  Primary thread has terminated.");
    }
}

void EventProcessor::EndWorker(ProcessorRun& xRun) {
    m_xLogHandle.LogInformational(u"EP:  Partial Replica rebuild worker thread is terminating...");
    // An entry still held goes back to the front of its phase's list, so the
    // phase cannot finish with the object missing from the replica.
    if (!xRun.xCNE.m_sGUID.empty() && Lock()) {
        if (std::list<ChangeNotifyEntry>* pxList = PhaseList(m_eReplicaRebuildState)) {
            pxList->push_front(xRun.xCNE);
        }
        if (m_nRebuildObjectsInProgress > 0) --m_nRebuildObjectsInProgress;
        Unlock();
        xRun.xCNE.Clear();
    }
    if (m_bCriticalFailure) {
        m_xLogHandle.LogError(
            u"EP:  Partial Replica rebuild worker thread has terminated due to a critical error.");
    } else {
        m_xLogHandle.LogInformational(u"EP:  Partial Replica rebuild worker thread has terminated.");
    }
}

}  // namespace vl::qv::event_monitor
