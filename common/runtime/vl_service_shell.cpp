/*
 * Runs a service program's shell thread from the command line to the release of the logger,
 * calling the derived program's phases in a fixed order and turning their results into log lines,
 * run state and exit code. The outcome so far travels in bOK, so a failed phase skips the setup
 * that follows but still reaches the end of the run. The watchdog loop and the signal handler meet
 * in m_xShellSemaphore: a control releases it, the loop's wait ends early and m_nState is read
 * again. The setup steps further down serve the derived phases and take callbacks for whatever
 * differs between programs.
 */
#include "common/runtime/vl_service_shell.h"

#include "common/core/vl_format.h"
#include "common/fs/vl_fs_path.h"
#include "common/platform/vl_os_info.h"
#include "common/runtime/vl_logger.h"

namespace vl {

namespace {

constexpr std::uint32_t kDefaultWatchdogPeriodMs = 5000;

}  // namespace

VLServiceShell::VLServiceShell(const VLServiceShellTexts& xTexts) : m_xTexts(xTexts) {}

VLResult VLServiceShell::ThreadFunction(VLThread* /*pThread*/, void* /*pData*/) {
    // Leaves before any phase has run, so neither ReleaseProcessObjects nor ReleaseLogging is
    // called on this path.
    if (!IsValid() || !IsReadyToRun()) return VL_EXIT_THREAD_NOT_STARTED;
    m_xLogHandle.SetCategory(m_xTexts.pszLogCategory, 1);
    if (m_nLogLevel < 9) m_xLogHandle.SetOwnLevel(static_cast<VLLogLevel>(m_nLogLevel));
    bool bDaemon = false;
    bool bOK = ParseCommandLine(bDaemon);
    if (bDaemon) {
        // A bad command line skips the daemon's start and its logging phase but does not return:
        // bOK stays false down to StartUp, and the run ends through the same shutdown as any
        // other.
        if (bOK) {
            OnDaemonStart();
            bOK = ConfigureLoggingPhaseI();
        }
        m_xLogHandle.LogInformational(u"ML:  Thread has started.");
    } else {
        // A console run shows errors only.
        m_xLogHandle.SetOwnLevel(VL_LOG_LEVEL_ERROR);
    }
    // The && keeps the service actions from running on operational data that could not be had.
    if (bOK) bOK = GetOperationalDataPhaseI() && PerformServiceActions();

    if (!bDaemon) {
        EndWithoutDaemon(bOK);
    } else {
        // StartUp is called even when bOK is false, so that the program learns of the earlier
        // failure. Its answer alone decides whether WatchDog runs, so an override has to take bOK
        // into account.
        if (StartUp(bOK)) {
            m_xLogHandle.LogEx(VL_LOG_LEVEL_CRITICAL, VL_LOG_LEVEL_INFORMATIONAL,
                               u"ML:  Completed initialization.  %ls is now running.", m_xTexts.pszProgram);
            const VLResult r = WatchDog();
            // VLR_NO_OPERATION counts as a success here. Any other result replaces an exit code
            // stored earlier; the thread's own result stays VLR_SUCCESS.
            if (r != VLR_SUCCESS && r != VLR_NO_OPERATION) m_nExitCode.store(r);
        } else {
            m_xLogHandle.LogFatal(
                u"ML:  Failed to initialize 1 or more components and/or subsystems.  %ls is switching to "
                u"stop-pending state.",
                m_xTexts.pszStopping);
            // Stored before ShutDown, so whoever reads m_nState during the shutdown sees stop
            // pending, as after a watchdog that has returned.
            m_nState.store(VL_SHELL_STATE_STOP_PENDING);
            // A start-up that failed never ends the process as a success.
            if (m_nExitCode.load() == 0) m_nExitCode.store(VLR_ILLOGICAL);
        }
        // The shell's level back on the sinks for the shutdown's lines.
        ApplySinkLevel(m_nLogLevel);
        m_xLogHandle.LogInformational(u"ML:  %ls is shutting down...", m_xTexts.pszProgram);
        ShutDown();
    }

    // Both kinds of run meet here. The objects go before the logger does, so the closing line
    // below can still be written.
    ReleaseProcessObjects();
    if (bDaemon) {
        m_xLogHandle.LogEx(VL_LOG_LEVEL_CRITICAL, VL_LOG_LEVEL_INFORMATIONAL,
                           u"ML:  %ls has shut down.  Thread is terminating...", m_xTexts.pszProgram);
    }
    // A daemon passes false, which lets the logger empty its queue first; a console run passes
    // true and does not wait.
    ReleaseLogging(!bDaemon);
    return VLR_SUCCESS;
}

// Does not touch m_nState. The release only makes RunWatchdog read the state again, so a new state
// has to be stored before this call; stored later, the loop may see the old one and wait another
// whole period.
bool VLServiceShell::SignalHandler(std::uint32_t nControl, bool bFromService) {
    VLStringWCHAR sLine;
    const bool bWakes = DescribeControl(nControl, bFromService, m_xTexts.pszSignalSource, sLine);
    m_xLogHandle.WriteText(VL_LOG_LEVEL_WARNING, sLine);
    if (bWakes) m_xShellSemaphore.Release();
    return true;
}

// The same number means different things to the two sources, so bService picks the table first: 1
// is SERVICE_CONTROL_STOP from the service manager but CTRL_BREAK_EVENT from a console.
bool VLServiceShell::DescribeControl(std::uint32_t nControl, bool bService, const char16_t* pszSource,
                                     VLStringWCHAR& sLine) {
    const char16_t* pszName = nullptr;
    bool bWakes = true;
    if (bService) {
        switch (nControl) {
            case os_windows::SERVICE_CONTROL_STOP:
                pszName = u"SERVICE_CONTROL_STOP";
                break;
            case os_windows::SERVICE_CONTROL_PAUSE:
                pszName = u"SERVICE_CONTROL_PAUSE";
                break;
            case os_windows::SERVICE_CONTROL_CONTINUE:
                pszName = u"SERVICE_CONTROL_CONTINUE";
                break;
            default:
                // An unlisted code is still given a name, so its line with the number reaches the
                // log; only the wake-up is withheld.
                pszName = u"Unknown SCM Control Code";
                bWakes = false;
                break;
        }
    } else {
        switch (nControl) {
            case os_windows::CTRL_C_EVENT:
                pszName = u"CTRL_C_EVENT";
                break;
            case os_windows::CTRL_BREAK_EVENT:
                pszName = u"CTRL_BREAK_EVENT";
                break;
            default:
                pszName = u"Unknown Console Control Code";
                bWakes = false;
                break;
        }
    }
    // The formatter appends, so text left in the caller's string would otherwise stand before the
    // line.
    sLine.clear();
    AppendFormatWString(sLine, u"%ls::SignalHandler() - Invoked.  Signal = {%ls} %u.", pszSource, pszName,
                        nControl);
    return bWakes;
}

// Zero means not configured. Passed on as it is, it would make the wait in RunWatchdog return at
// once and the loop spin. Other values are not clamped, so 1 gives a pass about every millisecond.
std::uint32_t VLServiceShell::WatchdogPeriod(std::uint32_t nConfigured) {
    return nConfigured == 0 ? kDefaultWatchdogPeriodMs : nConfigured;
}

VLResult VLServiceShell::RunWatchdog(std::uint32_t nPeriod, const std::function<void()>& fnRunning,
                                     const std::function<void()>& fnPaused) {
    const char16_t* pszProgram = m_xTexts.pszProgram;
    m_xLogHandle.LogInformational(u"WD:  %ls mainline thread is entering the Watch Dog function...",
                                  pszProgram);
    // Zero is none of the named states, so a first running or paused pass counts as a change and
    // is logged at Informational.
    std::int32_t nPrevious = 0;
    for (;;) {
        // Read once a pass, so the log line, the callback and nPrevious agree even if another
        // thread changes the state meanwhile.
        const std::int32_t nState = m_nState.load();
        // Tested before any work: with stop pending already set on entry, only the entering and
        // leaving lines are written and neither callback runs.
        if (nState == VL_SHELL_STATE_STOP_PENDING) break;
        const bool bRepeated = nState == nPrevious;
        nPrevious = nState;
        // Picks the level by whether the state changed. For running, running, paused, the lines go
        // out at Informational, Debug and Informational.
        const auto level = [bRepeated](VLLogLevel nRepeated) {
            return bRepeated ? nRepeated : VL_LOG_LEVEL_INFORMATIONAL;
        };
        if (nState == VL_SHELL_STATE_RUNNING) {
            m_xLogHandle.Log(level(VL_LOG_LEVEL_DEBUG), u"WD:  %ls is running...", pszProgram);
            fnRunning();
        } else if (nState == VL_SHELL_STATE_PAUSED) {
            m_xLogHandle.Log(level(m_xTexts.nPausedRepeatLevel), u"WD:  %ls is paused...", pszProgram);
            fnPaused();
        } else {
            // Neither callback runs, but the pass still waits below, so the loop does not spin and
            // picks up a known state later.
            m_xLogHandle.Log(level(m_xTexts.nPausedRepeatLevel), u"WD:  %ls is in an unknown state...",
                             pszProgram);
        }
        // The result is not needed: a timeout and a release both lead back to reading the state. A
        // stop stored without a release is noticed only when the period runs out.
        m_xShellSemaphore.Wait(nPeriod);
    }
    m_xLogHandle.LogInformational(u"WD:  %ls mainline thread is leaving the Watch Dog function...",
                                  pszProgram);
    return VLR_SUCCESS;
}

// The shared part of the phase. ThreadFunction calls the virtual overload without arguments, which
// the program implements.
bool VLServiceShell::GetOperationalDataPhaseI(const VLOperationalDataI& x, const VLSwitchMap& xSwitches) {
    const char16_t* pszProgram = m_xTexts.pszProgram;
    m_xLogHandle.LogInformational(u"ML:  Getting Operational Data [Phase I]...");
    m_xLogHandle.LogInformational(u"ML:  %ls's instance name = \"%ls\".", pszProgram, x.sInstance);
    if (auto it = xSwitches.find(u"--log-level"); it != xSwitches.end()) {
        const std::int32_t nLevel = LogLevelSwitchValue(it->second);
        if (nLevel != m_nLogLevel) {
            // Kept in the member as well as sent to the sinks, because ThreadFunction applies
            // m_nLogLevel again before the shutdown's lines.
            m_nLogLevel = nLevel;
            ApplySinkLevel(nLevel);
        }
    }
    m_xLogHandle.LogInformational(u"ML:  %ls is getting configuration path information...", pszProgram);
    VLStringWCHAR sFolder;
    const VLResult r = x.fnConfigFolder(sFolder);
    // The setter runs only when the folder was found. Its refusal makes bOK false but leaves r a
    // success, so the exit code further down is set only for a folder that could not be had.
    bool bOK = IsSuccess(r) && x.fnSetConfigPath(sFolder);
    m_xLogHandle.Log(
        OutcomeLevel(bOK),
        u"ML:  %ls completed getting configuration path information, Result = %d, bOK = %u, path = "
        u"\"%ls\".",
        pszProgram, r, static_cast<std::uint32_t>(bOK), sFolder);
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  %ls is getting program path information...", pszProgram);
        const VLStringWCHAR sProgram = fs::GetFSObjParentSpec(x.sProgramFileSpec);
        bOK = x.fnSetProgramPath(sProgram);
        m_xLogHandle.Log(OutcomeLevel(bOK),
                         u"ML:  %ls completed getting program path information, bOK = %u, path = \"%ls\".",
                         pszProgram, static_cast<std::uint32_t>(bOK), sProgram);
    }
    // A failed phase ends a run without "--daemon" with the reason as exit code.
    if (!IsSuccess(r)) m_nExitCode.store(r);
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed getting Operational Data [Phase I], bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

bool VLServiceShell::ConfigureLoggingPhaseII(const VLLogFileSettings& x, const VLStringWCHAR& sAppName,
                                             const VLStringWCHAR& sProgramFileSpec,
                                             const std::function<bool()>& fnMore) {
    m_xLogHandle.LogInformational(u"ML:  Configuring the Logging subsystem [Phase II]...");
    // Without a logger the phase fails, and both Configure and fnMore are skipped.
    bool bOK = m_pxLogger != nullptr;
    if (bOK) {
        // The log files are named after the program file, in lower case.
        VLStringWCHAR sBase = fs::GetFSObjNameWithoutExtension(sProgramFileSpec);
        // Only A to Z are changed, whatever the locale: "Engine.exe" gives the base name "engine".
        for (char16_t& c : sBase)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
        bOK = m_pxLogger->Configure(sAppName, x.sLogPath, sBase, x.nRolloverType, x.nRetentionLimit,
                                    x.nRetentionCount);
    }
    // Runs even after Configure has failed. It can turn bOK false but never back to true.
    if (m_pxLogger != nullptr && fnMore && !fnMore()) bOK = false;
    m_xLogHandle.Log(OutcomeLevel(bOK),
                     u"ML:  Completed configuring the Logging subsystem [Phase II], bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

// The callback must be set: unlike fnMore above, it is called untested, and an empty std::function
// throws std::bad_function_call.
bool VLServiceShell::SetSignatureStep(const std::function<bool()>& fnSet) {
    m_xLogHandle.LogInformational(u"ML:  Setting the XML Message Signature object...");
    const bool bOK = fnSet();
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed setting the XML Message Signature object, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

bool VLServiceShell::NodeNameStep(const std::function<bool(const VLStringWCHAR&)>& fnStore) {
    const char16_t* pszProgram = m_xTexts.pszProgram;
    m_xLogHandle.LogInformational(u"ML:  %ls is determining its own NetBIOS node name...", pszProgram);
    VLStringWCHAR sName;
    // A source set through SetHostNameSource takes the place of the system call.
    VLResult r = m_fnHostName ? m_fnHostName(sName) : os_windows::GetNetBIOSNodeName(sName);
    // A refused store becomes VLR_SYNC_FAILURE, so the Result in the outcome line explains bOK =
    // 0. Only VLR_SUCCESS passes in this step; VLR_NO_OPERATION, which IsSuccess would accept,
    // does not.
    if (r == VLR_SUCCESS && !fnStore(sName)) r = VLR_SYNC_FAILURE;
    const bool bOK = r == VLR_SUCCESS;
    m_xLogHandle.Log(
        OutcomeLevel(bOK),
        u"ML:  %ls completed determining its own NetBIOS node name, Result = %d, bOK = %u, Name = "
        u"\"%ls\".",
        pszProgram, r, static_cast<std::uint32_t>(bOK), sName);
    return bOK;
}

bool VLServiceShell::OSVersionStep(const std::function<bool(const VLStringWCHAR&)>& fnStore) {
    const char16_t* pszProgram = m_xTexts.pszProgram;
    m_xLogHandle.LogInformational(u"ML:  %ls is getting O.S. version information...", pszProgram);
    VLStringWCHAR sVersion;
    const VLResult r = os_windows::GetOSVersionString(sVersion);
    // Here a refused store shows only in bOK; Result keeps the code of the version query.
    const bool bOK = IsSuccess(r) && fnStore(sVersion);
    m_xLogHandle.Log(OutcomeLevel(bOK),
                     u"ML:  %ls completed getting O.S. version information, Result = %d, bOK = %u.",
                     pszProgram, r, static_cast<std::uint32_t>(bOK));
    return bOK;
}

bool VLServiceShell::FileVersionStep(const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sVersion,
                                     const std::function<bool(const VLStringWCHAR&)>& fnStore) {
    const char16_t* pszProgram = m_xTexts.pszProgram;
    m_xLogHandle.LogInformational(u"ML:  %ls is getting file version information for itself [\"%ls\"]...",
                                  pszProgram, sProgramFileSpec);
    // The version comes from the caller and is not read from the file, so fnStore alone decides
    // the outcome and the Result logged is fixed.
    const bool bOK = fnStore(sVersion);
    m_xLogHandle.Log(OutcomeLevel(bOK),
                     u"ML:  %ls completed getting file version information for itself [\"%ls\"], Version = "
                     u"\"%ls\", Result = %d, bOK = %u.",
                     pszProgram, sProgramFileSpec, sVersion, VLR_SUCCESS, static_cast<std::uint32_t>(bOK));
    return bOK;
}

// Only logs; the caller still has to act on r. An invalid path is not quoted, and a code without
// its own wording is given as a number.
void VLServiceShell::LogConfigurationLoadFailure(VLResult r, const VLStringWCHAR& sFile) {
    if (r == VLR_INVALID_PARAMETER) {
        m_xLogHandle.LogCritical(u"ML:  The configuration file path is invalid.");
    } else if (r == VLR_FILE_NOT_FOUND) {
        m_xLogHandle.LogCritical(u"ML:  The configuration file \"%ls\" does not exist.", sFile);
    } else {
        m_xLogHandle.LogCritical(u"ML:  Failed to read configuration file \"%ls\"; Result = %d.", sFile, r);
    }
}

bool VLServiceShell::ValidateDataPathStep(const std::function<bool()>& fnValidate,
                                          const std::function<VLStringWCHAR()>& fnDataPath) {
    m_xLogHandle.LogInformational(u"ML:  Validating data path information...");
    // Runs before fnDataPath in both branches, so the path logged is the one in force after the
    // validation.
    const bool bOK = fnValidate();
    if (bOK) {
        m_xLogHandle.LogInformational(
            u"ML:  Completed validating data path information, Data Path = \"%ls\", bOK = %u.", fnDataPath(),
            1u);
    } else {
        m_xLogHandle.LogCritical(u"ML:  Failed to validate the data path, Data Path = \"%ls\", bOK = %u.",
                                 fnDataPath(), 0u);
    }
    return bOK;
}

VLStringWCHAR VLServiceShell::ApplicationName(const VLStringWCHAR& sProgramFileSpec,
                                              const VLStringWCHAR& sInstance) {
    VLStringWCHAR sName = fs::GetFSObjNameWithoutExtension(sProgramFileSpec);
    // "Engine.exe" with instance "East" gives "Engine (East)"; without an instance it is plain
    // "Engine", with no empty parentheses. The letters keep their case, unlike the log files' base
    // name.
    if (!sInstance.empty()) sName += u" (" + sInstance + u")";
    return sName;
}

}  // namespace vl
