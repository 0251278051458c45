// The event monitor's application shell: one process-wide object that owns the
// shared state and the four workers (heartbeat, change detector, processor,
// sender) and whose thread runs the monitor's mainline: the start-up phases,
// the watchdog and the ordered shutdown.
//
// The change detector and the processor are reached through EventShellWorker;
// the program gives the shell adapters of the real workers (SetWorkers), tests
// give it fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/net/vl_event_component.h"
#include "common/runtime/vl_app_shell.h"
#include "common/runtime/vl_relogon_schedule.h"
#include "common/runtime/vl_service_shell.h"
#include "eventmonitor/program/ev_command_line.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/link/ev_heartbeat.h"
#include "eventmonitor/link/ev_sender.h"
#include "eventmonitor/program/ev_shell_worker.h"
#include "eventmonitor/program/ev_watchdog_rules.h"

namespace vl::qv::event_monitor {

// The log categories of the monitor.
inline constexpr VLLogCategory kWatchdogLogCategory = 1;
inline constexpr const char16_t* kWatchdogLogName = u"Event Watchdog";
// The version the monitor reports of itself.
inline constexpr const char16_t* kEventMonitorVersion = u"1.0.0.28";

class EventAppShell : public VLServiceShell {
public:
    EventAppShell();
    EventAppShell(const EventAppShell&) = delete;
    EventAppShell& operator=(const EventAppShell&) = delete;
    ~EventAppShell() override;

    // Before the shell thread starts: the change detector and the processor.
    void SetWorkers(std::unique_ptr<EventShellWorker> pxEventMonitor,
                    std::unique_ptr<EventShellWorker> pxEventProcessor);

    bool ParseCommandLine(bool& bDaemon) override;
    bool PerformServiceActions() override;

    bool ConfigureLoggingPhaseI() override;
    bool ConfigureLoggingPhaseII();
    bool ShutdownLogging(bool bWait);
    bool GetOperationalDataPhaseI() override;
    bool GetOperationalDataPhaseII();
    bool LoadConfiguration();
    bool SaveConfiguration();
    bool LoadState();
    bool SaveState();

    bool InitializeSubsystems();
    bool UninitializeSubsystems();
    bool StartSubsystems();
    bool TerminateSubsystems();
    bool PauseSubsystems();
    bool ResumeSubsystems();
    bool AuthenticateProxyAccount();

    // Until the run state is 3 (stop pending); always 0.
    VLResult WatchDog() override;
    // The period WatchDog waits between passes (ms): WatchdogInterval, 5000
    // when it is 0 or the configuration's lock cannot be taken.
    std::uint32_t GetWatchdogPeriod();

    // What one running pass of the watchdog keeps for the next.
    struct WatchdogMemory {
        std::uint64_t nHeartbeatExchange = 0;  // the heartbeat outcome last looked at
        std::int64_t nMonitorTS = 0;
        std::int64_t nProcessorTS = 0;
        std::int64_t nSenderTS = 0;
        VLRelogonSchedule xLogon;
        bool bRestart = false;
        EventComponentControl xLastControl;
        EventComponentStatus xStatus;
    };
    // One pass of the watchdog in the running state (public for tests).
    void RunningPass(WatchdogMemory& x);

    // For tests: the clock of the logon schedule (seconds since 1970) and the
    // program file (the NetBIOS name's source: SetHostNameSource).
    void SetClock(std::function<std::int64_t()> fnClock) { m_fnClock = std::move(fnClock); }
    void SetProgramFileSpec(const VLStringWCHAR& sSpec) { m_sProgramFileSpec = sSpec; }
    // The proxy logon and the test whether the monitor holds the proxy
    // identity; unset: the shared state's (which needs the directory).
    void SetProxyLogon(std::function<VLResult()> fnLogon, std::function<bool()> fnHasIdentity) {
        m_fnProxyLogon = std::move(fnLogon);
        m_fnHasProxyIdentity = std::move(fnHasIdentity);
    }

    // How long TerminateSubsystems waits for the workers (ms), and whether a
    // worker was still running when it gave up: the process must then end
    // without its normal clean-up, which would pull the shared state from
    // under that worker (every queued change is already on disk).
    void SetShutdownWait(std::uint32_t nMilliseconds) { m_nShutdownWaitMs = nMilliseconds; }
    bool HasWorkersLeftRunning() const { return m_bWorkersLeftRunning; }

    EventGlobals& GetAppData() { return m_xAppData; }
    EventHeartbeat& GetHeartbeat() { return m_xEventHeartbeat; }
    EventSender& GetSender() { return m_xEventSender; }
    VLLogHandle& GetShellLog() { return m_xLogHandle; }
    const SwitchMap& GetSwitches() const { return m_mapSwitches; }
    std::uint32_t GetLogLevel() const { return static_cast<std::uint32_t>(m_nLogLevel); }
    bool IsInitialized() const { return m_bInitialized; }

    VLStringWCHAR GetProgramFileSpec();

protected:
    bool IsReadyToRun() override { return m_bInitialized && m_pxEventMonitor && m_pxEventProcessor; }
    void EndWithoutDaemon(bool bOK) override;
    bool StartUp(bool bOK) override;
    void ShutDown() override;
    void ReleaseProcessObjects() override;
    bool ReleaseLogging(bool bImmediate) override { return ShutdownLogging(bImmediate); }
    // Sets the log-file and standard-error default levels of every category.
    void ApplySinkLevel(std::int32_t nLevel) override;

private:
    // The heartbeat's reply taken over: filter, batch size, event-monitoring
    // state and salt state (which may drop the proxy identity).
    void ApplyHeartbeat(WatchdogMemory& x, HeartbeatOutcome& xBeat, std::int32_t eState,
                        const VLSaltState& xSalt, std::uint32_t nBatchSize, bool& bAuthenticated);
    void CheckWorker(EventShellWorker* pxWorker, const char16_t* pszTag, std::int64_t& nLastTS,
                     WatchdogMemory& x);
    // Fills s from the workers and hands it to the heartbeat.
    void FillComponentStatus(EventComponentStatus& s, bool bAuthorized);
    // With the other workers stopped: the heartbeat posts their status once
    // more before it stops, so that the engine shows the monitor stopped at
    // once rather than after its missed heartbeats. Bounded by tEnd.
    void SendLastHeartbeat(std::chrono::steady_clock::time_point tEnd);
    // Until the workers (and the heartbeat with bHeartbeat) are stopped, or
    // tEnd; false then, and with bHeartbeat those still running are named.
    bool WaitForWorkers(std::chrono::steady_clock::time_point tEnd, bool bHeartbeat);
    void SetMonitorStatus(std::int64_t nStatus);
    bool IsProxyAuthenticated();
    VLStringWCHAR ApplicationName();
    VLStringWCHAR ConfigFileSpec();
    std::int64_t Now() const;
    // Each of the four workers' handles and the library handles.
    bool AttachHandles();

    bool m_bInitialized = false;
    EventHeartbeat m_xEventHeartbeat;
    std::unique_ptr<EventShellWorker> m_pxEventMonitor;
    std::unique_ptr<EventShellWorker> m_pxEventProcessor;
    EventSender m_xEventSender;
    EventGlobals m_xAppData;
    ds::VLDSContext m_xShellDSContext;
    SwitchMap m_mapSwitches;
    // What the start-up reached, for the shutdown.
    bool m_bStateLoaded = false;
    bool m_bSubsystemsInitialized = false;
    bool m_bSubsystemsStarted = false;
    std::uint32_t m_nShutdownWaitMs = 120000;
    std::atomic<bool> m_bWorkersLeftRunning{false};

    VLStringWCHAR m_sProgramFileSpec;
    std::function<std::int64_t()> m_fnClock;
    std::function<VLResult()> m_fnProxyLogon;
    std::function<bool()> m_fnHasProxyIdentity;
};

}  // namespace vl::qv::event_monitor
