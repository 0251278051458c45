// The engine's watchdog: what each pass of the shell's loop checks while the
// engine runs or is paused.
#include <algorithm>

#include "common/core/vl_time.h"
#include "common/platform/vl_service.h"
#include "engine/program/qv_app_shell.h"

namespace vl::qv::engine {

// An existing proxy context resets the schedule, so failures of an earlier outage do not carry
// over into the next one. Without a context, a pass either makes the attempt that is due or,
// between attempts, announces the next one when TakeNotice allows it.
void QVAppShell::CheckProxyLogon(QVRelogonSchedule& xSchedule) {
    QVGlobals& xGlobals = *m_pGlobals;
    if (xGlobals.HasProxyDSContext()) {
        xSchedule.Reset();
        return;
    }
    const std::int64_t nNow = Now();
    if (xSchedule.IsDue(nNow)) {
        xSchedule.Attempt(nNow);
        AuthenticateProxyAccount();
        // Success is judged by the context being there, as no result is taken from
        // AuthenticateProxyAccount. The count is read for the log before Reset is called.
        if (xGlobals.HasProxyDSContext()) {
            if (xSchedule.Failures() > 0) {
                m_xLogHandle.LogWarning(
                    u"WD:  Successfully authenticated as the Proxy Account was after %u repeated "
                    u"authentication "
                    u"failures.",
                    xSchedule.Failures());
            }
            xSchedule.Reset();
        } else {
            xSchedule.Failed();
        }
    } else if (xSchedule.TakeNotice(nNow)) {
        const std::int64_t nNext = xSchedule.NextAttempt();
        m_xLogHandle.LogInformational(
            u"WD:  Next attempt to authenticate as the Proxy Account will occur at \"%ls\" UTC [%llu seconds "
            u"from "
            u"now].",
            FormatTimeStamp(nNext), static_cast<unsigned long long>(nNext - nNow));
    }
}

void QVAppShell::CheckSchemaExtension(bool& bReported) {
    QVGlobals& xGlobals = *m_pGlobals;
    // Leaving here or below keeps bReported untouched, so the one-time message is postponed to the
    // first pass that gets through, not lost.
    if (!xGlobals.HasProxyDSContext() || !m_xDSContext.m_bValid) return;
    // The engine's own context runs as the process identity, which needs no
    // impersonation: it is in effect on every thread that impersonates none.
    if (!m_xDSContext.IsActiveSecurityContext()) return;
    const bool bExtended = xGlobals.CheckSchemaExtension(m_xDSContext);
    // Only the first completed check can log the missing extension. Later passes still run the
    // check, because it refreshes the flag that IsSchemaExtended returns.
    if (!bReported && !bExtended)
        m_xLogHandle.LogError(u"ML:  Base schema not currently extended.  Functionality will be limited.");
    bReported = true;
    m_xDSContext.RevertToSelf();
}

void QVAppShell::CheckSchemaAttributeCache(std::uint32_t& nFailures) {
    QVGlobals& xGlobals = *m_pGlobals;
    if (!xGlobals.HasProxyDSContext()) return;
    vl::qv::SchemaAttributeCache& xCache = *xGlobals.GetSchemaAttributeCache();
    if (!xCache.IsRebuildDue()) {
        // Attributes a rebuild could not read are read again in the background.
        xCache.RetryFailedAttributes();
        return;
    }
    // Each failure is logged by the globals; the retry follows at the next pass.
    if (VLFailed(xGlobals.WaitForSchemaAttributeCacheRebuild())) {
        // The count lives in WatchDog and grows across passes. Two failed passes followed by a
        // good one log 2, and the count then starts again at 0.
        ++nFailures;
        return;
    }
    m_xLogHandle.LogInformational(
        u"WD:  User Attribute Cache rebuilt after %u failed retries; events resume.", nFailures);
    nFailures = 0;
}

void QVAppShell::CheckSubsystems() {
    // All three subsystems are looked at before anything restarts, so each one that ended is
    // logged and a single StartSubsystems call covers them together. A server or task manager that
    // was never created is skipped.
    bool bRestart = false;
    if (m_pHTTPxServer && m_pHTTPxServer->IsStopped()) {
        m_xLogHandle.LogError(u"WD:  Detected that the HTTPx Server subsystem has terminated.");
        bRestart = true;
    }
    if (m_pTaskMgr && m_pTaskMgr->IsStopped()) {
        m_xLogHandle.LogError(u"WD:  Detected that the Task Manager subsystem has terminated.");
        bRestart = true;
    }
    if (m_pGlobals->GetEventProcessing()->IsIncomingEventParserStopped()) {
        m_xLogHandle.LogError(u"WD:  Detected that the Incoming Event Parser has terminated.");
        bRestart = true;
    }
    if (bRestart) StartSubsystems();
}

VLResult QVAppShell::WatchDog() {
    // Stays 0 when the configuration cannot be locked, and WatchdogPeriod then has to make a
    // usable period of it.
    std::uint32_t nPeriod = 0;
    {
        QVConfig& xConfig = m_pGlobals->GetConfig();
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xConfig));
        if (xLock) nPeriod = xConfig.m_nWatchdogInterval;
    }
    // These three locals carry state from pass to pass. The running lambda holds them by
    // reference, so it must not be called once WatchDog has returned.
    QVRelogonSchedule xSchedule;
    bool bSchemaReported = false;
    std::uint32_t nSchemaCacheFailures = 0;
    const auto running = [&] {
        if (m_pHTTPxServer && m_pHTTPxServer->IsPaused()) m_pHTTPxServer->Resume();
        if (m_pTaskMgr && m_pTaskMgr->IsPaused()) m_pTaskMgr->Resume();
        if (!m_pGlobals->IsSetupMode()) {
            // The logon comes first because both schema checks return at once without a proxy
            // context; this way a fresh logon serves them in the same pass. Setup Mode skips all
            // three, but subsystems are still watched.
            CheckProxyLogon(xSchedule);
            CheckSchemaExtension(bSchemaReported);
            CheckSchemaAttributeCache(nSchemaCacheFailures);
        }
        CheckSubsystems();
    };
    const auto paused = [this] {
        if (m_pHTTPxServer && !m_pHTTPxServer->IsPaused()) m_pHTTPxServer->Pause();
        if (m_pTaskMgr && !m_pTaskMgr->IsPaused()) m_pTaskMgr->Pause();
    };
    return RunWatchdog(WatchdogPeriod(nPeriod), running, paused);
}

}  // namespace vl::qv::engine
