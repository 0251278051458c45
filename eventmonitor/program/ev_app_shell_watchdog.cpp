// The event monitor's watchdog: it follows the run state, turns the engine's
// heartbeat replies into the monitor's state, retries the proxy logon on its
// schedule, restarts stopped workers and saves a changed configuration.
#include "common/core/vl_time.h"
#include "eventmonitor/program/ev_app_shell.h"
#include "eventmonitor/program/ev_watchdog_rules.h"

namespace vl::qv::event_monitor {

namespace {

// Two salt states differ for the watchdog in these four fields only.
bool SaltDiffers(const VLSaltState& a, const VLSaltState& b) {
    // ApplyHeartbeat() stops early when this is false, so a reply that repeats the known salt
    // state does not force a new proxy logon.
    return a.IsLowSodium() != b.IsLowSodium() || a.GetAccount() != b.GetAccount() ||
           a.GetRightsGroup() != b.GetRightsGroup() || a.GetSalt() != b.GetSalt();
}

// A critical failure is reported as a failure as well: bFailed = false with bCriticalFailure =
// true sets both flags in the status. The running flag is a separate parameter because the callers
// ask the worker itself for it.
EventSubsystemStatus ToStatus(const WorkerSnapshot& x, bool bRunning) {
    EventSubsystemStatus s;
    s.m_bIsRunning = bRunning;
    s.m_bHasFailed = x.bFailed || x.bCriticalFailure;
    s.m_bHasCriticalFailure = x.bCriticalFailure;
    s.m_nFailureCount = static_cast<std::uint32_t>(x.nFailureCount);
    s.m_nTimeStamp = static_cast<std::uint64_t>(x.nTimestamp);
    return s;
}

}  // namespace

// Without the configuration lock the rule in WatchdogPeriod() is given 0 in place of the interval,
// so the member is not read unprotected.
std::uint32_t EventAppShell::GetWatchdogPeriod() {
    EventConfig& xConfig = m_xAppData.m_xConfig;
    CMTALock xLock(&xConfig);
    return WatchdogPeriod(xLock ? xConfig.m_nWatchdogInterval : 0);
}

// The watchdog sets 0 after a successful proxy logon, 2 after a failed one and 1 when a worker has
// stopped with a critical failure. If the lock is not obtained, the old status stays.
void EventAppShell::SetMonitorStatus(std::int64_t nStatus) {
    CMTALock xLock(&m_xAppData);
    if (xLock) m_xAppData.m_nMonitorStatus = nStatus;
}

// The callback, when one is set, replaces the test for a DS context in the globals; the two are
// not combined.
bool EventAppShell::IsProxyAuthenticated() {
    return m_fnHasProxyIdentity ? m_fnHasProxyIdentity() : m_xAppData.HasDSContext();
}

// The memory x is created here and not in RunningPass(), because it carries the last time stamps,
// the last heartbeat exchange, the logon schedule and a pending restart from pass to pass. The
// first callback refers to it on this stack frame, so it must not be called after RunWatchdog()
// has returned.
VLResult EventAppShell::WatchDog() {
    WatchdogMemory x;
    return RunWatchdog(
        GetWatchdogPeriod(),
        [&] {
            // Resuming comes before the pass, so the subsystems have been told to go on by the
            // time the pass examines them.
            ResumeSubsystems();
            RunningPass(x);
        },
        [this] { PauseSubsystems(); });
}

// The workers as they stand, into the status the heartbeat posts.
void EventAppShell::FillComponentStatus(EventComponentStatus& s, bool bAuthorized) {
    EventGlobals& g = m_xAppData;
    s.SetAuthorized(bAuthorized);
    // Each worker is read once into a snapshot, and its failure flags, count and time stamp are
    // taken from that copy. Whether it is running is asked separately below.
    const WorkerSnapshot xEM = m_pxEventMonitor->ReadSnapshot();
    const WorkerSnapshot xEP = m_pxEventProcessor->ReadSnapshot();
    // A snapshot that was not taken under its lock gives no replica state to report, so 0 is
    // posted. Otherwise a required rebuild also enters the reported state.
    s.SetReplicaState(xEP.bLocked ? ReportedReplicaState(static_cast<std::uint32_t>(xEP.nReplicaState),
                                                         g.GetReplicaRebuildRequired())
                                  : 0u);
    // The monitor's status passes through one more rule, which weighs since when it has been
    // waiting against its interval and the present time. The other two statuses go out as
    // ToStatus() makes them.
    s.SetEM(DetectorStatus(ToStatus(xEM, m_pxEventMonitor->IsRunning()), xEM.nAwaitingSince, xEM.nIntervalMs,
                           Now()));
    s.SetEP(ToStatus(xEP, m_pxEventProcessor->IsRunning()));
    // The sender's values are collected into a snapshot by hand, so that the same ToStatus()
    // serves all three workers.
    WorkerSnapshot xES;
    xES.bLocked = true;
    xES.bFailed = m_xEventSender.HasFailed();
    xES.bCriticalFailure = m_xEventSender.HasCriticalFailure();
    xES.nFailureCount = m_xEventSender.GetFailureCount();
    xES.nTimestamp = m_xEventSender.GetTimestamp();
    s.SetES(ToStatus(xES, m_xEventSender.IsRunning()));
    m_xEventHeartbeat.SetComponentStatus(s);
}

// The order of the numbered steps matters. The heartbeat may bring new credentials and clear
// bAuthenticated, so the logon comes after it, and the monitor and processor are checked only once
// the logon has been settled. Requests for a restart gather in x.bRestart on the way and are
// answered by a single StartSubsystems() near the end.
void EventAppShell::RunningPass(WatchdogMemory& x) {
    EventGlobals& g = m_xAppData;
    // 1. The pass values, under the globals lock.
    std::int32_t eState = kAuthorizationUnknown;
    std::int64_t nMonitorStatus = 0;
    std::uint32_t nBatchSize = 0;
    {
        // The three values are copied in one go and serve the whole pass. If the lock is not
        // obtained, the starting values above stay: the unknown state, status 0 and batch size 0.
        CMTALock xLock(&g);
        if (xLock) {
            eState = g.m_eAuthorizationState;
            nMonitorStatus = g.m_nMonitorStatus;
            nBatchSize = g.m_nEventRecordBatchSize;
        }
    }
    const VLSaltState xSalt = g.GetSaltState();
    bool bAuthenticated = IsProxyAuthenticated();
    // One exchange's outcome for the whole pass: the thread goes on meanwhile.
    HeartbeatOutcome xBeat = m_xEventHeartbeat.GetOutcome();

    // 2. The component status for the heartbeat's next post.
    FillComponentStatus(x.xStatus, xBeat.bAuthorized);

    // 3.-7. The heartbeat, only when it published an outcome since the last pass.
    if (xBeat.nExchange != x.nHeartbeatExchange) {
        m_xLogHandle.LogVerbose(
            u"WD:  Detected that the HB [Heartbeat] subsystem timestamp has been updated.");
        // Noted before the outcome is examined, so an exchange is handled once, whether it
        // succeeded or failed.
        x.nHeartbeatExchange = xBeat.nExchange;
        const auto becomeUnknown = [&](bool bWakeMonitor) {
            // The warning and the wake-ups belong to the change into the unknown state. Further
            // failures while already in that state pass without them. The monitor itself is woken
            // only when the heartbeat has stopped, not after a failed exchange.
            if (eState == kAuthorizationUnknown) return;
            {
                CMTALock xLock(&g);
                if (xLock) g.m_eAuthorizationState = kAuthorizationUnknown;
            }
            m_xLogHandle.LogWarning(u"WD:  Event Monitor is now in the \"unknown\" event monitoring state.");
            if (bWakeMonitor) g.WakeupEventMonitor();
            g.WakeupEventProcessor();
            g.WakeupEventSender();
        };
        if (xBeat.bFailed) {
            const std::int32_t nFailures = xBeat.nFailureCount;
            if (nFailures != 0) {
                m_xLogHandle.LogWarning(u"WD:  Detected a HB [Heartbeat] subsystem failure.");
                m_xLogHandle.LogInformational(
                    u"WD:  There have been %u repeated HB [Heartbeat] subsystem failures.",
                    static_cast<std::uint32_t>(nFailures));
            }
            becomeUnknown(false);
        } else if (m_xEventHeartbeat.IsStopped()) {
            m_xLogHandle.LogError(u"WD:  Detected that the HB [Heartbeat] subsystem is not running.");
            x.bRestart = true;
            becomeUnknown(true);
        } else {
            ApplyHeartbeat(x, xBeat, eState, xSalt, nBatchSize, bAuthenticated);
        }
    }

    // 8. The proxy logon on its schedule while the monitor has no proxy identity.
    if (!bAuthenticated) {
        const std::int64_t nNow = Now();
        if (x.xLogon.IsDue(nNow)) {
            // The attempt is entered in the schedule before the logon is tried. Its success is
            // then read through IsProxyAuthenticated(), the same test that opened the pass, and
            // not from a return value.
            x.xLogon.Attempt(nNow);
            AuthenticateProxyAccount();
            bAuthenticated = IsProxyAuthenticated();
            // Taken before Reset(), so that the success message can still name the failures that
            // came before.
            const std::uint32_t nFailures = x.xLogon.Failures();
            if (bAuthenticated) {
                x.xLogon.Reset();
                // Status 1 records a critical worker failure and is not overwritten by the result
                // of a logon, here or in the failure branch.
                if (nMonitorStatus != 1) SetMonitorStatus(0);
                if (nFailures == 0) {
                    m_xLogHandle.LogWarning(
                        u"WD:  Successfully authenticated the Proxy Account credentials.");
                } else {
                    m_xLogHandle.LogWarning(
                        u"WD:  Successfully authenticated the Proxy Account credentials after %u repeated "
                        u"authentication failures.",
                        nFailures);
                }
            } else {
                x.xLogon.Failed();
                if (nMonitorStatus != 1) SetMonitorStatus(2);
            }
        } else if (x.xLogon.TakeNotice(nNow)) {
            const std::int64_t nNext = x.xLogon.NextAttempt();
            // The difference is formed only when the next attempt lies ahead. With nNext = 1060
            // and nNow = 1000 the line says 60 seconds; with the two exchanged it says 0, where
            // the cast to unsigned would turn -60 into a huge number.
            m_xLogHandle.LogInformational(
                u"WD:  Next attempt to authenticate as the Proxy Account will occur at \"%ls\" UTC [%llu "
                u"seconds "
                u"from now].",
                FormatTimeStamp(nNext), static_cast<unsigned long long>(nNext > nNow ? nNext - nNow : 0));
        }
    }

    // 9.-11. The workers.
    if (bAuthenticated) {
        // The monitor and the processor are examined only while there is a proxy identity, so
        // without one their standing still does not ask for a restart. The sender below is
        // examined in each pass regardless.
        CheckWorker(m_pxEventMonitor.get(), u"EM [Event Monitor]", x.nMonitorTS, x);
        CheckWorker(m_pxEventProcessor.get(), u"EP [Event Processor]", x.nProcessorTS, x);
    }
    const std::int64_t nSenderTS = m_xEventSender.GetTimestamp();
    if (nSenderTS != x.nSenderTS) {
        m_xLogHandle.LogVerbose(
            u"WD:  Detected that the ES [Event Sender] subsystem timestamp has been updated.");
        x.nSenderTS = nSenderTS;
    }
    if (m_xEventSender.HasFailed() || m_xEventSender.HasCriticalFailure()) {
        m_xLogHandle.LogWarning(u"WD:  There have been %u repeated ES [Event Sender] subsystem failures.",
                                static_cast<std::uint32_t>(m_xEventSender.GetFailureCount()));
    }
    if (m_xEventSender.IsStopped()) {
        if (m_xEventSender.HasCriticalFailure()) {
            // A critical failure does not ask for a restart. The request may still be set in the
            // same pass on behalf of another subsystem.
            SetMonitorStatus(1);
            m_xLogHandle.LogCritical(
                u"WD:  Detected that the ES [Event Sender] subsystem has terminated due to a critical "
                u"failure and "
                u"cannot be restarted.");
        } else {
            m_xLogHandle.LogWarning(u"WD:  Detected that the ES [Event Sender] subsystem is not running.");
            x.bRestart = true;
        }
    }

    // 12. The restart.
    if (x.bRestart) {
        // Cleared before the start, so the next pass starts the subsystems again only if it finds
        // a new reason.
        x.bRestart = false;
        StartSubsystems();
    }

    // 13. The configuration, when it changed.
    if (m_xAppData.m_xConfig.IsChanged()) SaveConfiguration();
}

// The caller hands in the time stamp it remembers for this worker, and it is brought up to date
// here. A moved time stamp controls the messages about activity and failures, while the test for a
// stopped worker runs on each call.
void EventAppShell::CheckWorker(EventShellWorker* pxWorker, const char16_t* pszTag, std::int64_t& nLastTS,
                                WatchdogMemory& x) {
    const WorkerSnapshot xSnap = pxWorker->ReadSnapshot();
    const bool bUpdated = xSnap.nTimestamp != nLastTS;
    if (bUpdated) {
        m_xLogHandle.LogVerbose(u"WD:  Detected that the %ls subsystem timestamp has been updated.", pszTag);
        nLastTS = xSnap.nTimestamp;
        if (xSnap.bFailed || xSnap.bCriticalFailure) {
            m_xLogHandle.LogWarning(u"WD:  There have been %u repeated %ls subsystem failures.",
                                    static_cast<std::uint32_t>(xSnap.nFailureCount), pszTag);
        }
    }
    // The time stamp counts whole seconds: a worker that stops in the second
    // of its last activity leaves it unchanged, and is stopped all the same.
    if (!pxWorker->IsStopped()) return;
    if (pxWorker->HasCriticalFailure()) {
        // The status is set again on each call while the worker is down; only the message depends
        // on a moved time stamp.
        SetMonitorStatus(1);
        if (!bUpdated) return;  // said once
        m_xLogHandle.LogCritical(
            u"WD:  Detected that the %ls subsystem has terminated due to a critical failure and cannot be "
            u"restarted.",
            pszTag);
    } else {
        m_xLogHandle.LogWarning(u"WD:  Detected that the %ls subsystem is not running.", pszTag);
        // This only leaves a request. RunningPass() carries it out after the remaining workers
        // have been checked, so several stopped workers lead to one restart.
        x.bRestart = true;
    }
}

// Called for a new exchange that did not fail, while the heartbeat is still running. The state,
// salt and batch size passed in are those from the start of the pass; each part of the reply is
// compared with them, and only differences are acted on. bAuthenticated is also an output: new
// credentials set it to false for the rest of the pass.
void EventAppShell::ApplyHeartbeat(WatchdogMemory& x, HeartbeatOutcome& xBeat, std::int32_t eState,
                                   const VLSaltState& xSalt, std::uint32_t nBatchSize, bool& bAuthenticated) {
    EventGlobals& g = m_xAppData;
    // 4. Filter and batch size.
    const std::uint32_t nReplyBatchSize = xBeat.nEventRecordBatchSize;
    const VLSaltState& xReplySalt = xBeat.xSalt;
    EventComponentControl& xControl = xBeat.xControl;
    // The filter is taken only from a control block that is filled in, meant for the event monitor
    // and of the expected specific version. Its time stamp must be non-zero and differ from the
    // last one taken. After 500, a reply with 500 or 0 is passed over, while 400 is accepted,
    // since the test asks for a difference and not for a later time.
    if (xControl.GetVersion() != 0 && xControl.GetComponentType() == ComponentTypeEventMonitor &&
        xControl.HasSpecificPart() && xControl.GetSpecificVersion() == kEventSpecificVersion &&
        xControl.GetFilterTimeStamp() != 0 &&
        xControl.GetFilterTimeStamp() != x.xLastControl.GetFilterTimeStamp()) {
        // Remembered for the following passes, so that a reply repeating this filter does not set
        // it and wake the workers again.
        x.xLastControl.Assign(xControl);
        g.m_xConfig.SetEventMonitorFilter(xControl.GetFilter(), xControl.GetFilterTimeStamp());
        g.WakeupEventMonitor();
        g.WakeupEventProcessor();
    }
    if (nReplyBatchSize != nBatchSize) {
        if (g.SetEventRecordBatchSize(nReplyBatchSize)) {
            m_xLogHandle.LogInformational(
                u"WD:  Event Monitor is now using an Event Record Batch Size of %u EREs per transmission.",
                nReplyBatchSize);
        } else {
            m_xLogHandle.LogWarning(
                u"WD:  Event Monitor failed to set a new Event Record Batch Size; current value is %u, "
                u"requested "
                u"new value is %u.",
                nBatchSize, nReplyBatchSize);
        }
    }

    // 5. The event-monitoring state.
    const auto wakeAll = [&g] {
        g.WakeupEventMonitor();
        g.WakeupEventProcessor();
        g.WakeupEventSender();
    };
    // Authorization is tested before buffering, so a reply that is not authorized leads to the
    // unauthorized state even if it also says buffering. In each branch the state is set, logged
    // and announced to the workers only when it differs from the one at the start of the pass.
    if (!xBeat.bAuthorized) {
        if (eState != kAuthorizationUnauthorized) {
            g.SetAuthorizationState(kAuthorizationUnauthorized);
            m_xLogHandle.LogWarning(
                u"WD:  Event Monitor is now in the \"unauthorized\" event monitoring state.");
            wakeAll();
        }
    } else if (xBeat.IsBuffering()) {
        if (eState != kAuthorizationBuffering) {
            g.SetAuthorizationState(kAuthorizationBuffering);
            m_xLogHandle.LogWarning(
                u"WD:  Event Monitor is now in the \"authorized & buffering\" event monitoring state.");
            wakeAll();
        }
    } else if (eState != kAuthorizationAuthorized) {
        g.SetAuthorizationState(kAuthorizationAuthorized);
        m_xLogHandle.LogWarning(u"WD:  Event Monitor is now in the \"authorized\" event monitoring state.");
        wakeAll();
    }

    // 6. New proxy credentials. The salt never appears in the log: with the
    // low-sodium flag it is the proxy password itself.
    if (!SaltDiffers(xReplySalt, xSalt)) return;
    // Both messages below use this masked text in place of the salt.
    const VLStringWCHAR sMasked = MaskSalt(xReplySalt.GetSalt());
    const std::uint32_t nLowSodium = xReplySalt.IsLowSodium() ? 1u : 0u;
    if (xReplySalt.GetAccount().empty()) {
        m_xLogHandle.LogWarning(
            u"WD:  Received an updated Proxy Salt State in a HB response, but the account name is empty, "
            u"Account "
            u"= \"%ls\", Rights Group = \"%ls\", Salt = \"%ls\", Low Sodium Flag = %u.  This salt state will "
            u"be "
            u"ignored until a valid one is received.",
            xReplySalt.GetAccount(), xReplySalt.GetRightsGroup(), sMasked, nLowSodium);
        // Leaving before SetSaltState() keeps the stored salt state in use, and the current proxy
        // logon is not disturbed.
        return;
    }
    m_xLogHandle.LogInformational(
        u"WD:  Received an updated Proxy Salt State in a HB response, Account = \"%ls\", Rights Group = "
        u"\"%ls\", "
        u"Salt = \"%ls\", Low Sodium Flag = %u.",
        xReplySalt.GetAccount(), xReplySalt.GetRightsGroup(), sMasked, nLowSodium);
    g.SetSaltState(xReplySalt);
    // The stored state is asked after the new one was set, and its answer decides whether the
    // credentials are saved and a new logon is needed.
    if (g.GetSaltState().IsChanged()) {
        m_xLogHandle.LogWarning(
            u"WD:  Received new proxy credentials.  Re-authentication of the proxy account is required.");
        g.SaveSaltState();
        x.xLogon.Reset();
        // Step 8 of the same pass sees this and consults the schedule that was just reset. Until a
        // logon succeeds, the monitor and the processor are not checked.
        bAuthenticated = false;
    }
}

}  // namespace vl::qv::event_monitor
