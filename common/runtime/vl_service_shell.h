// The skeleton both service programs run on their shell thread: command line,
// first logging phase, operational data and service actions, the program's
// start-up phases, the watchdog, the ordered shutdown and the common end.
// A program derives its shell from VLServiceShell and supplies only its own
// phases and subsystems; the order of the phases, the mainline's own log
// lines and the exit codes are the skeleton's.
//
//   ThreadFunction (the mainline)
//     ParseCommandLine
//     --daemon: OnDaemonStart, ConfigureLoggingPhaseI, "Thread has started."
//     GetOperationalDataPhaseI, PerformServiceActions
//     without --daemon: EndWithoutDaemon
//     --daemon: StartUp -> "Completed initialization." and WatchDog, or the
//               failure line and stop pending; then ShutDown
//     ReleaseProcessObjects, "... has shut down.", ReleaseLogging
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/runtime/vl_app_shell.h"
#include "common/runtime/vl_command_line.h"

namespace vl {

// What the mainline's own lines call the program.
struct VLServiceShellTexts {
    // The shell handle's category (number 1): "Engine Watchdog".
    const char16_t* pszLogCategory;
    // "Engine": "WD:  Engine is running...", "ML:  Engine is shutting down...".
    const char16_t* pszProgram;
    // "Engine": "Engine::SignalHandler() - Invoked.  ...".
    const char16_t* pszSignalSource;
    // The subject of the failed start-up's line ("Event server is switching ...").
    const char16_t* pszStopping;
    // The level of a repeated paused (or unknown-state) watchdog line; a
    // repeated running line is Debug, a first one Informational.
    VLLogLevel nPausedRepeatLevel = VL_LOG_LEVEL_DEBUG;
};

// The log file settings of a program's configuration (phase II of logging).
struct VLLogFileSettings {
    std::uint32_t nRolloverType = 0xFFFFFFFFu;
    std::uint32_t nRetentionCount = 0xFFFFFFFFu;
    std::uint64_t nRetentionLimit = ~std::uint64_t{0};
    VLStringWCHAR sLogPath;
};

// The settings read under the configuration's lock (both programs'
// configurations carry the same members); the defaults when it cannot be taken.
template <class Config>
VLLogFileSettings ReadLogFileSettings(Config& xConfig) {
    VLLogFileSettings x;
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xConfig));
        if (xLock) {
            x.nRolloverType = xConfig.m_nLogRolloverType;
            x.nRetentionCount = xConfig.m_nLogRetentionCount;
            x.nRetentionLimit = xConfig.m_nLogRetentionLimit;
        }
    }
    x.sLogPath = xConfig.GetLogPath();
    return x;
}

// What phase I of the operational data asks of the program.
struct VLOperationalDataI {
    VLStringWCHAR sInstance;
    VLStringWCHAR sProgramFileSpec;
    // The configuration folder of the instance.
    std::function<VLResult(VLStringWCHAR& sFolder)> fnConfigFolder;
    std::function<bool(const VLStringWCHAR&)> fnSetConfigPath;
    std::function<bool(const VLStringWCHAR&)> fnSetProgramPath;
};

class VLServiceShell : public VLAppShell {
public:
    explicit VLServiceShell(const VLServiceShellTexts& xTexts);

    // The mainline: 163 when the shell is not usable, else 0 (the process's
    // exit code is m_nExitCode; a failed start-up never leaves it 0).
    VLResult ThreadFunction(VLThread* pThread, void* pData) final;
    // Logs the control and wakes the mainline for the controls that change
    // the run state. Always true.
    bool SignalHandler(std::uint32_t nControl, bool bFromService) override;

    // The line SignalHandler logs for a control and whether the control wakes
    // the mainline (stop, pause, continue; Ctrl-C, Ctrl-Break).
    static bool DescribeControl(std::uint32_t nControl, bool bService, const char16_t* pszSource,
                                VLStringWCHAR& sLine);
    // The watchdog's period: the configured one, 5000 ms when none is.
    static std::uint32_t WatchdogPeriod(std::uint32_t nConfigured);
    static VLLogLevel OutcomeLevel(bool bOK) {
        return bOK ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_CRITICAL;
    }
    static bool IsSuccess(VLResult r) { return r == VLR_SUCCESS || r == VLR_NO_OPERATION; }

    // The program's phases, in the order of the mainline.
    virtual bool ParseCommandLine(bool& bDaemon) = 0;
    virtual bool ConfigureLoggingPhaseI() = 0;
    virtual bool GetOperationalDataPhaseI() = 0;
    virtual bool PerformServiceActions() = 0;
    // The loop while the program runs; returns once the state is stop pending.
    virtual VLResult WatchDog() = 0;

    // For tests: the source of the host's NetBIOS name.
    void SetHostNameSource(std::function<VLResult(VLStringWCHAR&)> fnHostName) {
        m_fnHostName = std::move(fnHostName);
    }

protected:
    // The shell's parts are usable (checked before anything runs).
    virtual bool IsReadyToRun() = 0;
    // With "--daemon" and a valid command line, before the first logging phase.
    virtual void OnDaemonStart() {}
    // Without "--daemon", after the service actions (bOK: their outcome).
    virtual void EndWithoutDaemon(bool bOK) = 0;
    // With "--daemon": the program's start-up phases after the service
    // actions, up to its subsystems' start (bOK: the outcome so far). True
    // when the program runs.
    virtual bool StartUp(bool bOK) = 0;
    // With "--daemon", after the watchdog or a failed start-up: the ordered
    // shutdown of what StartUp began.
    virtual void ShutDown() = 0;
    // Last, in every run: the directory contexts and caches the process holds.
    virtual void ReleaseProcessObjects() = 0;
    // Detaches every handle and stops the logger (bImmediate: without
    // waiting for its queue).
    virtual bool ReleaseLogging(bool bImmediate) = 0;
    // The default level of the logger's sinks.
    virtual void ApplySinkLevel(std::int32_t nLevel) = 0;

    // The watchdog's loop: a line on each pass (Informational when the state
    // changed), fnRunning or fnPaused for the state, then a wait of nPeriod
    // ms that any control ends early.
    VLResult RunWatchdog(std::uint32_t nPeriod, const std::function<void()>& fnRunning,
                         const std::function<void()>& fnPaused);
    // Phase I of the operational data: the instance, "--log-level" onto the
    // sinks, the configuration and program folders. A configuration folder
    // that cannot be had ends the run with its result as the exit code.
    bool GetOperationalDataPhaseI(const VLOperationalDataI& x, const VLSwitchMap& xSwitches);
    // Phase II of logging: the log files as the configuration sets them,
    // named after the program file; fnMore (when the logger exists) starts
    // the program's own logs and logs its own failure.
    bool ConfigureLoggingPhaseII(const VLLogFileSettings& x, const VLStringWCHAR& sAppName,
                                 const VLStringWCHAR& sProgramFileSpec,
                                 const std::function<bool()>& fnMore = {});
    // Steps of both programs' second operational-data phase, each between its
    // start line and its outcome line; fnStore keeps the value in the
    // program's state.
    bool SetSignatureStep(const std::function<bool()>& fnSet);
    bool NodeNameStep(const std::function<bool(const VLStringWCHAR&)>& fnStore);
    bool OSVersionStep(const std::function<bool(const VLStringWCHAR&)>& fnStore);
    bool FileVersionStep(const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sVersion,
                         const std::function<bool(const VLStringWCHAR&)>& fnStore);
    // The configuration load's failure named: the path, a missing file, or the read.
    void LogConfigurationLoadFailure(VLResult r, const VLStringWCHAR& sFile);
    // The data folders checked (fnValidate), then the data path named with the outcome.
    bool ValidateDataPathStep(const std::function<bool()>& fnValidate,
                              const std::function<VLStringWCHAR()>& fnDataPath);
    // The run's name in the logger: the program file's name and " (<instance>)".
    static VLStringWCHAR ApplicationName(const VLStringWCHAR& sProgramFileSpec,
                                         const VLStringWCHAR& sInstance);

    const VLServiceShellTexts m_xTexts;
    // The shell's own level ("--log-level" replaces it); 9 and above leave
    // the handle's level alone.
    std::int32_t m_nLogLevel = 5;
    std::function<VLResult(VLStringWCHAR&)> m_fnHostName;
};

}  // namespace vl
