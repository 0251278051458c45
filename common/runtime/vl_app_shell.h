// The application shell and the process entry of both service programs.
//
// The program derives its shell from VLAppShell, owns it as a static object,
// registers it with SetProcessShell, and main hands over to VLAppShellMain:
//
//   static MyShell g_shell;   // its constructor calls SetProcessShell(this)
//   int main(int argc, char** argv) {
//     vl::VLProcessEntryHooks hooks;
//     hooks.pfnStartProcessObjects = &vl::comm::StartNetworking;
//     hooks.pfnInstallADShimCallback = &vl::ds_ad::InstallADShimCallback;
//     ...
//     return vl::VLAppShellMain(argc, argv, hooks);
//   }
//
// Started by systemd (NOTIFY_SOCKET set) the program runs as a service and
// reports its states to systemd; otherwise it runs as a console program. In
// both cases the run loop starts the shell thread, which runs the derived
// ThreadFunction (the mainline), and forwards every control to it through
// m_xShellSemaphore. Controls arrive as signals (see common/platform/
// vl_service.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/platform/vl_service.h"
#include "common/runtime/vl_log_handle.h"
#include "common/runtime/vl_log_types.h"

namespace vl {

class VLLogger;

// Shell states (the service states of the service status).
inline constexpr std::int32_t VL_SHELL_STATE_START_PENDING = 2;
inline constexpr std::int32_t VL_SHELL_STATE_STOP_PENDING = 3;
inline constexpr std::int32_t VL_SHELL_STATE_RUNNING = 4;
inline constexpr std::int32_t VL_SHELL_STATE_PAUSED = 7;

// Exit codes of the entry.
inline constexpr int VL_EXIT_NO_SHELL = 11;
inline constexpr int VL_EXIT_NO_SHELL_SEMAPHORE = 173;
inline constexpr int VL_EXIT_NO_MAIN_LOOP_SEMAPHORE = 79;
inline constexpr int VL_EXIT_COM_INIT_FAILED = 167;
inline constexpr int VL_EXIT_EXCEPTION = -3;
inline constexpr int VL_EXIT_THREAD_NOT_STARTED = 163;

// What the entry calls in the subsystems above this one (directory layer,
// networking). Each may be null; results are ignored, as the entry ignores
// them.
struct VLProcessEntryHooks {
    // The process-wide objects built "before the entry" (vl::comm::StartNetworking).
    void (*pfnStartProcessObjects)() = nullptr;
    // vl::ds_ad::InstallADShimCallback / UninstallADShimCallback.
    VLResult (*pfnInstallADShimCallback)() = nullptr;
    VLResult (*pfnUninstallADShimCallback)() = nullptr;
    // vl::ds_ad::VLADsObjectCache::ReleaseAll on the process-wide cache.
    VLResult (*pfnReleaseADsObjectCache)() = nullptr;
};

// A log category a program's logger is given at start-up.
struct VLShellLogCategory {
    VLLogCategory nNumber;
    const char16_t* pszName;
};

// What differs between the programs in the first logger set-up.
struct VLLoggingPhaseI {
    VLStringWCHAR sAppName;
    std::span<const VLShellLogCategory> xCategories;
    VLLogLevel nDebugPortLevel = VL_LOG_LEVEL_CRITICAL;
    // Attaches the program's handles to the new, started logger.
    std::function<bool()> fnAttach;
    // Stops and releases m_pxLogger (also an earlier one).
    std::function<void()> fnRelease;
};

class VLAppShell : public virtual VLThread {
public:
    VLAppShell();
    VLAppShell(const VLAppShell&) = delete;
    VLAppShell& operator=(const VLAppShell&) = delete;
    ~VLAppShell() override;

    // The mainline, on the shell thread. It must end once m_nState becomes 3,
    // follow 7 and 4, wait between its passes on m_xShellSemaphore and set
    // m_nExitCode.
    virtual VLResult ThreadFunction(VLThread* pThread, void* pData) = 0;
    // Called after every service control (bFromService true) and console
    // event, once the state is set and the run loop woken; the result is
    // ignored. The base does nothing.
    virtual bool SignalHandler(std::uint32_t nControl, bool bFromService);

    // "1.0.0.55".
    VLResult GetVersion(VLStringWCHAR& sVersion);

    // The process's shell (null when none is registered).
    static void SetProcessShell(VLAppShell* pShell);
    static VLAppShell* GetProcessShell();
    // Whoever wants the run loop to look at the shell again releases it by 1.
    static CSemaphoreHandle& MainLoopSemaphore();

    // Internal operations of the entry (public for the entry and for tests).
    static void ServiceMain(const std::vector<VLStringWCHAR>& args);
    static void ServiceCtrlHandler(std::uint32_t nControl);
    static bool ConsoleCtrlHandler(std::uint32_t nEvent);
    static VLResult OnThreadFinished(VLThread* pThread, void* pData);
    VLResult Run();
    bool ReportServiceStatus(std::uint32_t nState, std::uint32_t nWaitHint, std::uint32_t nWin32ExitCode);
    // The last service status record (what was reported or would have been).
    os_windows::SERVICE_STATUS GetServiceStatusRecord();

    std::vector<VLStringWCHAR> m_xArgumentList;
    // Written by the entry, the run loop and the control handlers on their own
    // threads, read by the mainline: atomic.
    std::atomic<std::int32_t> m_nState{0};
    CSemaphoreHandle m_xShellSemaphore;
    VLLogHandle m_xLogHandle;
    VLLogger* m_pxLogger = nullptr;
    std::atomic<std::int32_t> m_nExitCode{0};
    std::atomic<bool> m_bRunningAsService{false};

protected:
    // Logging phase I: a new logger (file and standard error at Informational,
    // the event log at Critical, local time) with the program's categories,
    // started and attached; on failure none is left. Logs its start and outcome.
    bool StartLoggingPhaseI(const VLLoggingPhaseI& x);
    // For the derived destructor, while its members still stand: a mainline
    // still running is asked to stop and waited for. pszClass names the shell
    // in the log lines.
    void StopMainlineLastDitch(const char16_t* pszClass);

private:
    static VLResult ShellThreadEntry(VLThread* pThread, void* pData);

    std::mutex m_xStatusLock;  // guards the service status record
    os_windows::SERVICE_STATUS m_xServiceStatus{};
};

// The process entry: the same steps for both programs. Returns the process
// exit code.
int VLAppShellMain(int argc, char** argv, const VLProcessEntryHooks& xHooks = {});

// The handle given by the control-handler registration (0 when none).
os_windows::SERVICE_STATUS_HANDLE GetServiceStatusHandle();

}  // namespace vl
