// The event monitor's mainline, its command line and the life cycle of the
// four workers: initialise, start (also the watchdog's restart), terminate,
// uninitialise, and the proxy logon.
#include "eventmonitor/program/ev_app_shell.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "common/ds/vl_ds_adscache.h"
#include "common/ext/vl_text_ext.h"
#include "common/platform/vl_os_info.h"
#include "common/runtime/vl_logger.h"

namespace vl::qv::event_monitor {

namespace {

// WaitForWorkers sleeps this long before each pass. kWaitLinePasses counts these passes, so
// changing one shifts the other: 600 passes of 100 ms make 60 s.
constexpr std::uint32_t kPollMs = 100;
// The stop's last heartbeat: at most this long (an engine that does not
// answer learns of the stop by the missed heartbeats), polled this often.
constexpr std::uint32_t kLastHeartbeatMs = 10000;
constexpr std::uint32_t kLastHeartbeatPollMs = 10;
// About once a minute at one pass per 100 ms.
constexpr std::uint32_t kWaitLinePasses = 600;

constexpr VLServiceShellTexts kTexts = {.pszLogCategory = kWatchdogLogName,
                                        .pszProgram = u"Event Monitor",
                                        .pszSignalSource = u"Event",
                                        .pszStopping = u"Event server",
                                        .nPausedRepeatLevel = VL_LOG_LEVEL_VERBOSE};

}  // namespace

EventAppShell::EventAppShell() : VLServiceShell(kTexts), m_xShellDSContext(ds::ds_type_active_directory) {
    // The shell is built before main and its members may start threads:
    // block the control signals first, so that only the signal thread takes them.
    os_windows::BlockControlSignals();
    m_xShellDSContext.CreateSecurityContext();
    // A constructor has no result to return, so the outcome of all parts is gathered here.
    // IsReadyToRun reads it and also asks for both workers, so SetWorkers has to come before the
    // shell can run.
    m_bInitialized = IsValid() && m_xEventHeartbeat.IsValid() && m_xEventSender.IsValid() &&
                     m_xAppData.IsLockInitialized() && m_xShellDSContext.m_bValid &&
                     GetState() == VL_THREAD_READY;
    SetProcessShell(this);
}

// The mainline calls overrides of this class and uses its members. Both are gone by the time the
// base destructor runs, so the mainline has to be stopped here, before anything is released.
EventAppShell::~EventAppShell() {
    StopMainlineLastDitch(u"EventAppShell");
    m_mapSwitches.clear();
    // The workers release their references on the shared state before it goes.
    m_pxEventProcessor.reset();
    // Members are destroyed in reverse order of declaration, and m_xAppData is declared after both
    // worker pointers. Without these explicit resets the shared state would be destroyed before
    // them.
    m_pxEventMonitor.reset();
}

// Takes ownership of both workers. No lock guards the pointers, and the start, stop and pause
// steps use them without a null test, so the call belongs before the shell thread starts.
void EventAppShell::SetWorkers(std::unique_ptr<EventShellWorker> pxEventMonitor,
                               std::unique_ptr<EventShellWorker> pxEventProcessor) {
    m_pxEventMonitor = std::move(pxEventMonitor);
    m_pxEventProcessor = std::move(pxEventProcessor);
}

// The module is asked only while the member is empty, so a value given through SetProgramFileSpec
// wins and a found one is kept for later calls.
VLStringWCHAR EventAppShell::GetProgramFileSpec() {
    if (m_sProgramFileSpec.empty()) os_windows::GetModuleFileSpec(m_sProgramFileSpec);
    return m_sProgramFileSpec;
}

std::int64_t EventAppShell::Now() const {
    return m_fnClock ? m_fnClock() : static_cast<std::int64_t>(std::time(nullptr));
}

// Without a logger, or without its settings lock, the old levels stay and the caller is not told.
void EventAppShell::ApplySinkLevel(std::int32_t nLevel) {
    if (m_pxLogger == nullptr || !m_pxLogger->LockSettings()) return;
    m_pxLogger->SetLogFileDefaultLevel(nLevel);
    m_pxLogger->SetConErrDefaultLevel(nLevel);
    m_pxLogger->UnlockSettings();
}

void EventAppShell::EndWithoutDaemon(bool /*bOK*/) {
    // WatchDog runs until this state. It is set whatever the result was.
    m_nState.store(VL_SHELL_STATE_STOP_PENDING);
}

// Each phase runs only if the one before it succeeded. The flags record how far the start got, and
// ShutDown undoes just that much.
bool EventAppShell::StartUp(bool bOK) {
    if (bOK) bOK = LoadConfiguration();
    if (bOK) bOK = ConfigureLoggingPhaseII();
    if (bOK) bOK = GetOperationalDataPhaseII();
    if (bOK) {
        // Set before the call, as are the two flags below: a phase that fails half way has still
        // left something behind, and ShutDown must handle it.
        m_bStateLoaded = true;
        bOK = LoadState();
    }
    if (bOK) {
        m_bSubsystemsInitialized = true;
        bOK = InitializeSubsystems();
    }
    // The configured level rules while the workers run, whatever happened;
    // a configuration that did not load has no level (0 would hide the
    // failure that follows), so the start-up level stays.
    const std::int32_t nConfigLevel = m_xAppData.m_xConfig.GetLogLevel();
    if (nConfigLevel >= 1 && nConfigLevel <= 8) ApplySinkLevel(nConfigLevel);
    if (bOK) {
        // The result is left aside on purpose of the flow: a failed logon does not end the
        // start-up. StartSubsystems asks IsProxyAuthenticated itself and then leaves out only the
        // change detector and the processor.
        AuthenticateProxyAccount();
        m_bSubsystemsStarted = true;
        bOK = StartSubsystems();
    }
    return bOK;
}

void EventAppShell::ShutDown() {
    // Workers that were not started need no termination, so a start that failed during
    // initialisation goes straight on to the clean-up below.
    if (m_bSubsystemsStarted && !TerminateSubsystems()) {
        // A worker that still runs uses the shared state and its files:
        // neither is taken away; what it queued is on disk already.
        m_bSubsystemsInitialized = m_bStateLoaded = false;
        m_nExitCode.store(VLR_MUTEX_TIMEOUT);
    }
    if (m_bSubsystemsInitialized) UninitializeSubsystems();
    if (m_bStateLoaded) SaveState();
}

// Lets go of the directory objects in turn: the shared state's context, the process-wide cache,
// then the shell's own context. The last is reverted and created anew under its lock, and left as
// it is when the lock cannot be taken.
void EventAppShell::ReleaseProcessObjects() {
    m_xAppData.ReleaseDSContext();
    ds_ad::VLADsObjectCache::ProcessWide().ReleaseAll();
    if (m_xShellDSContext.Lock()) {
        m_xShellDSContext.RevertToSelf();
        m_xShellDSContext.CreateSecurityContext();
        m_xShellDSContext.Unlock();
    }
}

bool EventAppShell::ParseCommandLine(bool& bDaemon) {
    // The namespace must be written out: inside the class the plain name finds this member, which
    // hides the free function. The switches stored here are what PerformServiceActions works from.
    return event_monitor::ParseCommandLine(m_xArgumentList, &m_xAppData, m_mapSwitches, bDaemon);
}

bool EventAppShell::PerformServiceActions() {
    std::int32_t nExitCode = 0;
    // Loading the configuration is handed over as a callback, so the free function decides whether
    // and when it happens. The exit code is stored on success as well as on failure, and is 0
    // unless the call changes it.
    const bool bOK = event_monitor::PerformServiceActions(
        m_mapSwitches, GetProgramFileSpec(), m_xAppData.GetInstanceName(),
        [this] { return LoadConfiguration(); }, nExitCode);
    m_nExitCode.store(nExitCode);
    return bOK;
}

bool EventAppShell::InitializeSubsystems() {
    struct Step {
        const char16_t* pszName;
        std::function<bool()> fnInit;
    };
    // Run in this order up to the first failure. Workers already initialised are not undone here;
    // StartUp has set m_bSubsystemsInitialized, so ShutDown does it. IsValid is tested first in
    // each step, so an invalid worker is not initialised.
    const Step kSteps[] = {
        {u"HB [Heartbeat]",
         [this] { return m_xEventHeartbeat.IsValid() && m_xEventHeartbeat.Initialize(&m_xAppData); }},
        {u"EM [Event Monitor]",
         [this] { return m_pxEventMonitor->IsValid() && m_pxEventMonitor->Initialize(); }},
        {u"EP [Event Processor]",
         [this] { return m_pxEventProcessor->IsValid() && m_pxEventProcessor->Initialize(); }},
        {u"ES [Event Sender]",
         [this] { return m_xEventSender.IsValid() && m_xEventSender.Initialize(&m_xAppData); }},
    };
    for (const Step& x : kSteps) {
        m_xLogHandle.LogInformational(u"ML:  Initializing the %ls subsystem...", x.pszName);
        const bool bOK = x.fnInit();
        m_xLogHandle.Log(bOK ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_CRITICAL,
                         u"ML:  Completed initializing the %ls subsystem, bOK = %u.", x.pszName,
                         static_cast<std::uint32_t>(bOK));
        if (!bOK) return false;
    }
    return true;
}

// Runs over all four workers even when initialisation broke off early. If the processor failed,
// for example, the sender is uninitialised without having been initialised, so Uninitialize must
// cope with that. ShutDown calls this only when no worker was started or all have stopped.
bool EventAppShell::UninitializeSubsystems() {
    m_xLogHandle.LogInformational(u"ML:  Uninitializing the HB [Heartbeat] subsystem...");
    m_xEventHeartbeat.Uninitialize();
    m_xLogHandle.LogInformational(u"ML:  Uninitializing the EM [Event Monitor] subsystem...");
    m_pxEventMonitor->Uninitialize();
    m_xLogHandle.LogInformational(u"ML:  Uninitializing the ES [Event Sender] subsystem...");
    m_xEventSender.Uninitialize();
    m_xLogHandle.LogInformational(u"ML:  Uninitializing the EP [Event Processor] subsystem...");
    m_pxEventProcessor->Uninitialize();
    return true;
}

// Can be called again while some workers run: only stopped ones are started, and one that is
// skipped does not count as a failure. With nothing to start, the result is true.
bool EventAppShell::StartSubsystems() {
    bool bOK = true;
    {
        CMTALock xLock(&m_xAppData);
        // A previous TerminateSubsystems leaves this set, so it is cleared before any worker
        // starts.
        if (xLock) m_xAppData.m_bTerminating = false;
    }
    const auto started = [&](const char16_t* pszName, bool bResult) {
        m_xLogHandle.Log(bResult ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_CRITICAL,
                         u"ML:  Completed starting the %ls subsystem, bResult = %u.", pszName,
                         static_cast<std::uint32_t>(bResult));
        // One failure makes the whole result false, but the remaining workers are still tried. If
        // the heartbeat fails and the sender starts, the result is false with the sender running.
        bOK = bOK && bResult;
    };
    if (m_xEventHeartbeat.IsStopped()) {
        m_xLogHandle.LogInformational(u"ML:  Starting the HB [Heartbeat] subsystem...");
        const bool bResult = m_xEventHeartbeat.CanStart() && m_xEventHeartbeat.Start();
        // Not in contact with the engine until the first reply says so.
        if (bResult) m_xEventHeartbeat.MarkNotYetInContact();
        started(u"HB [Heartbeat]", bResult);
    }
    // Without the proxy identity these two are passed over without touching the result. The
    // heartbeat and the sender do not depend on it.
    if (IsProxyAuthenticated()) {
        const struct {
            EventShellWorker* pxWorker;
            const char16_t* pszName;
        } kWorkers[] = {{m_pxEventMonitor.get(), u"EM [Event Monitor]"},
                        {m_pxEventProcessor.get(), u"EP [Event Processor]"}};
        for (const auto& x : kWorkers) {
            // A worker with a critical failure is not started again, and that is not reported as a
            // failed start.
            if (!x.pxWorker->IsStopped() || x.pxWorker->HasCriticalFailure()) continue;
            m_xLogHandle.LogInformational(u"ML:  Starting the %ls subsystem...", x.pszName);
            started(x.pszName, x.pxWorker->Start());
        }
    }
    if (m_xEventSender.IsStopped() && m_xEventSender.IsValid() && !m_xEventSender.HasCriticalFailure()) {
        m_xLogHandle.LogInformational(u"ML:  Starting the ES [Event Sender] subsystem...");
        started(u"ES [Event Sender]", m_xEventSender.Start());
    }
    return bOK;
}

// Asks three workers to stop, waits, lets the heartbeat report their end, then stops the heartbeat
// and waits again. One deadline covers it all: with the default of 120000 ms, workers that need
// 115 s leave about 5 s for the last heartbeat and the final wait together.
bool EventAppShell::TerminateSubsystems() {
    {
        CMTALock xLock(&m_xAppData);
        if (xLock) m_xAppData.m_bTerminating = true;
    }
    // Bounded: a worker stuck in a call that never returns must not hold the
    // stop for ever (the service manager would kill the process anyway).
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nShutdownWaitMs);
    // The heartbeat last: it tells the engine that the others stopped.
    m_xLogHandle.LogInformational(u"ML:  Terminating the EM [Event Monitor] subsystem...");
    m_pxEventMonitor->Terminate();
    m_xLogHandle.LogInformational(u"ML:  Terminating the EP [Event Processor] subsystem...");
    m_pxEventProcessor->Terminate();
    m_xLogHandle.LogInformational(u"ML:  Terminating the ES [Event Sender] subsystem...");
    m_xEventSender.Terminate();
    // If the three did not stop in time, the last heartbeat is skipped, but the heartbeat worker
    // is still told to terminate.
    if (WaitForWorkers(tEnd, false)) SendLastHeartbeat(tEnd);
    m_xLogHandle.LogInformational(u"ML:  Terminating the HB [Heartbeat] subsystem...");
    m_xEventHeartbeat.Terminate();
    return WaitForWorkers(tEnd, true);
}

bool EventAppShell::WaitForWorkers(std::chrono::steady_clock::time_point tEnd, bool bHeartbeat) {
    for (std::uint32_t nPass = 1;; ++nPass) {
        // Sleeping first means that even a call made after tEnd gives the workers one more pass.
        // The stopped test precedes the deadline test, so a worker that ends in that pass still
        // counts as stopped.
        AlertableSleep(kPollMs);
        // When the heartbeat is not waited for, it is treated as stopped.
        const bool bHB = !bHeartbeat || m_xEventHeartbeat.IsStopped();
        const bool bEM = m_pxEventMonitor->IsStopped();
        const bool bES = m_xEventSender.IsStopped();
        const bool bEP = m_pxEventProcessor->IsStopped();
        if (bHB && bEM && bES && bEP) return true;
        if (std::chrono::steady_clock::now() >= tEnd) {
            if (!bHeartbeat) return false;  // said by the wait that follows
            const std::pair<bool, const char16_t*> xWorkers[] = {
                {bHB, u"HB"}, {bEM, u"EM"}, {bES, u"ES"}, {bEP, u"EP"}};
            for (const auto& [bStopped, pszTag] : xWorkers) {
                if (bStopped) continue;
                m_xLogHandle.LogError(
                    u"ML:  The %ls subsystem did not shut down within %u ms.  The Event Monitor stops "
                    u"without "
                    u"waiting for it.",
                    pszTag, m_nShutdownWaitMs);
            }
            // Only the final wait gets here. ShutDown then keeps the shared state in place, and
            // HasWorkersLeftRunning tells the program about it.
            m_bWorkersLeftRunning = true;
            return false;
        }
        // Passes count from 1, so the first waiting lines come at pass 600, after about 60 s, and
        // not at once.
        if (nPass % kWaitLinePasses != 0) continue;
        if (!bHB) m_xLogHandle.LogWarning(u"ML:  Waiting for the HB subsystem to shutdown...");
        if (!bEM) m_xLogHandle.LogWarning(u"ML:  Waiting for the EM subsystem to shutdown...");
        if (!bES) m_xLogHandle.LogWarning(u"ML:  Waiting for the ES subsystem to shutdown...");
        if (!bEP) m_xLogHandle.LogWarning(u"ML:  Waiting for the EP subsystem to shutdown...");
    }
}

void EventAppShell::SendLastHeartbeat(std::chrono::steady_clock::time_point tEnd) {
    if (!m_xEventHeartbeat.IsRunning()) return;
    // The earlier limit holds: with 5 s left until tEnd the wait is 5 s, with 60 s left it is 10
    // s.
    tEnd = std::min(tEnd, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLastHeartbeatMs));
    EventComponentStatus s;
    // Has to follow the stop of the other workers, since the status is read from them at this
    // moment.
    FillComponentStatus(s, m_xEventHeartbeat.IsAuthorized());
    // An exchange under way when the status changed may have carried the old
    // one and publish its outcome after this read: the second outcome is of
    // an exchange that began with the new status.
    const std::uint64_t nSeen = m_xEventHeartbeat.GetOutcome().nExchange;
    // With nSeen = 41 this waits for outcome 42 and then 43. The heartbeat is woken for each
    // round, and running out of time simply ends the attempt.
    for (std::uint64_t nAwaited = nSeen + 1; nAwaited <= nSeen + 2; ++nAwaited) {
        m_xAppData.WakeupEventHeartbeat();
        while (m_xEventHeartbeat.GetOutcome().nExchange < nAwaited) {
            if (std::chrono::steady_clock::now() >= tEnd || m_xEventHeartbeat.IsStopped()) return;
            AlertableSleep(kLastHeartbeatPollMs);
        }
    }
}

bool EventAppShell::AuthenticateProxyAccount() {
    // Both tests read this one local object, so they judge the same account and salt.
    const VLSaltState xSalt = m_xAppData.GetSaltState();
    if (xSalt.GetAccount().empty() || xSalt.GetSalt().empty()) {
        m_xLogHandle.LogWarning(
            u"ML:  Unable to authenticate as the Proxy Acccount.  Either the Proxy Account name or the Salt "
            u"value is missing.");
        return false;
    }
    const VLResult r = m_fnProxyLogon ? m_fnProxyLogon() : m_xAppData.AuthenticateProxy();
    // VLR_NO_OPERATION counts as success too.
    if (r != VLR_SUCCESS && r != VLR_NO_OPERATION) {
        m_xLogHandle.LogError(u"ML:  Failed to authenticate as the Proxy Account, Result = %d.", r);
        return false;
    }
    m_xLogHandle.LogSuccess(u"ML:  Successfully authenticated as the Proxy Account.");
    return true;
}

// All four are tried even after one fails. A worker that is already paused is left alone and does
// not count as a failure.
bool EventAppShell::PauseSubsystems() {
    bool bOK = true;
    if (!m_xEventHeartbeat.IsPaused() && !m_xEventHeartbeat.Pause()) bOK = false;
    if (!m_pxEventMonitor->IsPaused() && !m_pxEventMonitor->Pause()) bOK = false;
    if (!m_pxEventProcessor->IsPaused() && !m_pxEventProcessor->Pause()) bOK = false;
    if (!m_xEventSender.IsPaused() && !m_xEventSender.Pause()) bOK = false;
    return bOK;
}

bool EventAppShell::ResumeSubsystems() {
    bool bOK = true;
    if (m_xEventHeartbeat.IsPaused()) {
        const bool bResumed = m_xEventHeartbeat.Resume();
        // The wake-up is sent only if the worker resumed and has not stopped meanwhile; if it
        // cannot be sent, the resume counts as failed. The sender below follows the same rule.
        if (m_xEventHeartbeat.IsStopped() || !bResumed || !m_xAppData.WakeupEventHeartbeat()) bOK = false;
    }
    for (EventShellWorker* pxWorker : {m_pxEventMonitor.get(), m_pxEventProcessor.get()}) {
        if (pxWorker->IsPaused() && !pxWorker->Resume()) bOK = false;
    }
    if (m_xEventSender.IsPaused()) {
        const bool bResumed = m_xEventSender.Resume();
        if (m_xEventSender.IsStopped() || !bResumed || !m_xAppData.WakeupEventSender()) bOK = false;
    }
    return bOK;
}

}  // namespace vl::qv::event_monitor
