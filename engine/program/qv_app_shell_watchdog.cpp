// The engine's watchdog (the shell thread's loop while the engine runs) and
// its signal handler.
#include <algorithm>

#include "common/core/vl_time.h"
#include "common/platform/vl_service.h"
#include "engine/program/qv_app_shell.h"

namespace vl::qv::engine {

namespace {

constexpr std::uint32_t kDefaultPeriodMs = 5000;

}  // namespace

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
    if (!xGlobals.HasProxyDSContext() || !m_xDSContext.m_bValid) return;
    // The engine's own context runs as the process identity, which needs no
    // impersonation: it is in effect on every thread that impersonates none.
    if (!m_xDSContext.IsActiveSecurityContext()) return;
    const bool bExtended = xGlobals.CheckSchemaExtension(m_xDSContext);
    if (!bReported && !bExtended)
        m_xLogHandle.LogError(u"ML:  Base schema not currently extended.  Functionality will be limited.");
    bReported = true;
    m_xDSContext.RevertToSelf();
}

void QVAppShell::CheckSchemaAttributeCache(std::uint32_t& nFailures) {
    QVGlobals& xGlobals = *m_pGlobals;
    if (!xGlobals.GetSchemaAttributeCache()->IsRebuildDue() || !xGlobals.HasProxyDSContext()) return;
    // Each failure is logged by the globals; the retry follows at the next pass.
    if (VLFailed(xGlobals.WaitForSchemaAttributeCacheRebuild())) {
        ++nFailures;
        return;
    }
    m_xLogHandle.LogInformational(u"WD:  User Attribute Cache rebuilt after %u failed retries; events resume.",
                                  nFailures);
    nFailures = 0;
}

void QVAppShell::CheckSubsystems() {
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
    std::uint32_t nPeriod = 0;
    {
        QVConfig& xConfig = m_pGlobals->GetConfig();
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xConfig));
        if (xLock) nPeriod = xConfig.m_nWatchdogInterval;
    }
    if (nPeriod == 0) nPeriod = kDefaultPeriodMs;
    m_xLogHandle.LogInformational(u"WD:  Engine mainline thread is entering the Watch Dog function...");
    std::int32_t nPrevious = 0;
    QVRelogonSchedule xSchedule;
    bool bSchemaReported = false;
    std::uint32_t nSchemaCacheFailures = 0;
    for (;;) {
        const std::int32_t nState = m_nState.load();
        if (nState == VL_SHELL_STATE_STOP_PENDING) break;
        const VLLogLevel nLevel = nState != nPrevious ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_DEBUG;
        if (nState == VL_SHELL_STATE_RUNNING) {
            m_xLogHandle.Log(nLevel, u"WD:  Engine is running...");
            if (m_pHTTPxServer && m_pHTTPxServer->IsPaused()) m_pHTTPxServer->Resume();
            if (m_pTaskMgr && m_pTaskMgr->IsPaused()) m_pTaskMgr->Resume();
            if (!m_pGlobals->IsSetupMode()) {
                CheckProxyLogon(xSchedule);
                CheckSchemaExtension(bSchemaReported);
                CheckSchemaAttributeCache(nSchemaCacheFailures);
            }
            CheckSubsystems();
        } else if (nState == VL_SHELL_STATE_PAUSED) {
            m_xLogHandle.Log(nLevel, u"WD:  Engine is paused...");
            if (m_pHTTPxServer && !m_pHTTPxServer->IsPaused()) m_pHTTPxServer->Pause();
            if (m_pTaskMgr && !m_pTaskMgr->IsPaused()) m_pTaskMgr->Pause();
        } else {
            m_xLogHandle.Log(nLevel, u"WD:  Engine is in an unknown state...");
        }
        nPrevious = nState;
        m_xShellSemaphore.Wait(nPeriod);
    }
    m_xLogHandle.LogInformational(u"WD:  Engine mainline thread is leaving the Watch Dog function...");
    return VLR_SUCCESS;
}

bool QVAppShell::SignalHandler(std::uint32_t nControl, bool bFromService) {
    const char16_t* pszLine = nullptr;
    bool bWake = true;
    if (bFromService) {
        switch (nControl) {
            case vl::os_windows::SERVICE_CONTROL_STOP:
                pszLine = u"Engine::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_STOP} %u.";
                break;
            case vl::os_windows::SERVICE_CONTROL_PAUSE:
                pszLine = u"Engine::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_PAUSE} %u.";
                break;
            case vl::os_windows::SERVICE_CONTROL_CONTINUE:
                pszLine = u"Engine::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_CONTINUE} %u.";
                break;
            default:
                pszLine = u"Engine::SignalHandler() - Invoked.  Signal = {Unknown SCM Control Code} %u.";
                bWake = false;
                break;
        }
    } else {
        switch (nControl) {
            case vl::os_windows::CTRL_C_EVENT:
                pszLine = u"Engine::SignalHandler() - Invoked.  Signal = {CTRL_C_EVENT} %u.";
                break;
            case vl::os_windows::CTRL_BREAK_EVENT:
                pszLine = u"Engine::SignalHandler() - Invoked.  Signal = {CTRL_BREAK_EVENT} %u.";
                break;
            default:
                pszLine = u"Engine::SignalHandler() - Invoked.  Signal = {Unknown Console Control Code} %u.";
                bWake = false;
                break;
        }
    }
    m_xLogHandle.LogWarning(pszLine, nControl);
    if (bWake) m_xShellSemaphore.Release();
    return true;
}

}  // namespace vl::qv::engine
