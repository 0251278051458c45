/*
 * Runs the registered shell as a service or on the console and carries controls to its mainline.
 * VLAppShellMain prepares the shell and lets the service dispatcher call ServiceMain; if the
 * process was not started as a service, it calls Run itself. Run starts the shell thread and waits
 * on the main loop semaphore. The control handlers store the new m_nState and then release that
 * semaphore; Run passes the wake-up on to m_xShellSemaphore, and the mainline reads the state. A
 * semaphore only says that there is something to look at, so the store has to come before the
 * release.
 */
#include "common/runtime/vl_app_shell.h"

#include <chrono>
#include <thread>

#include "common/core/vl_format.h"
#include "common/runtime/vl_logger.h"

namespace vl {

namespace os = vl::os_windows;

namespace {

std::atomic<VLAppShell*> g_pShell{nullptr};
std::atomic<os::SERVICE_STATUS_HANDLE> g_hServiceStatus{0};
// Check point of pending and paused reports; starts at 1.
std::atomic<std::uint32_t> g_nCheckPoint{1};

// These are milliseconds. Run renews its stop pending report every kStopPollMs, so about thirty
// reports fit into one wait hint of 3000.
constexpr std::uint32_t kPendingWaitHint = 3000;
constexpr std::uint32_t kMainLoopWait = 10000;
constexpr std::uint32_t kStopPollMs = 100;

// Moves the state from one value to another only when it still has the
// first, so that no control ever takes the shell out of stop pending.
bool MoveState(std::atomic<std::int32_t>& nState, std::int32_t nFrom, std::int32_t nTo) {
    return nState.compare_exchange_strong(nFrom, nTo);
}

}  // namespace

VLAppShell::VLAppShell() {
    // Starts empty and holds at most one release, so several wake-ups before the mainline waits
    // leave just one; it must act on m_nState and not count them.
    m_xShellSemaphore.Create(0, 1);
    m_xLogHandle.SetOwnLevel(VL_LOG_LEVEL_CRITICAL);
    // The shell thread runs the derived mainline with the shell as its data.
    SetThreadFunction(&VLAppShell::ShellThreadEntry);
    // Passed as a VLAppShell pointer because ShellThreadEntry casts it back to exactly that type;
    // VLThread is a virtual base, from which static_cast cannot go down to the shell.
    SetThreadData(this);
}

VLAppShell::~VLAppShell() {
    m_xLogHandle.Detach();
    m_xLogHandle.SetOwnLevel(VL_LOG_LEVEL_CRITICAL);
    if (m_pxLogger != nullptr) {
        m_xLogHandle.LogCritical(
            u"VLAppShell::~VLAppShell() - m_pxLogger is not NULL.  Attempting last-ditch effort at stopping "
            u"it...");
        m_pxLogger->Stop(true);
        m_xLogHandle.LogCritical(u"VLAppShell::~VLAppShell() - Completed last-ditch shutdown of logger.");
        m_pxLogger->Release();
        m_pxLogger = nullptr;
    }
    m_xShellSemaphore.Close();
    m_xArgumentList.clear();
    // Clears the registration only if it still names this shell; another one registered since then
    // stays.
    VLAppShell* self = this;
    g_pShell.compare_exchange_strong(self, nullptr);
}

bool VLAppShell::StartLoggingPhaseI(const VLLoggingPhaseI& x) {
    m_xLogHandle.LogInformational(u"ML:  Configuring the Logging subsystem [Phase I]...");
    // fnRelease acts on the earlier logger, so it has to run before m_pxLogger is overwritten. It
    // and fnAttach are called unchecked here, and an empty std::function would throw.
    if (m_pxLogger != nullptr) x.fnRelease();
    bool bOK = true;
    m_pxLogger = new VLLogger();
    // Each call stands left of && so that it runs even after an earlier one failed; bOK only
    // remembers that something went wrong.
    bOK = m_pxLogger->SetAppName(x.sAppName) && bOK;
    bOK = m_pxLogger->SetLogFileDefaultLevel(VL_LOG_LEVEL_INFORMATIONAL) && bOK;
    bOK = m_pxLogger->SetConErrDefaultLevel(VL_LOG_LEVEL_INFORMATIONAL) && bOK;
    m_pxLogger->SetEventlogDefaultLevel(VL_LOG_LEVEL_CRITICAL);
    m_pxLogger->SetDebugPortDefaultLevel(x.nDebugPortLevel);
    bOK = m_pxLogger->SetUseUTCTime(false) && bOK;
    for (const auto& xCategory : x.xCategories)
        bOK = m_pxLogger->AddCategory(xCategory.nNumber, xCategory.pszName) && bOK;
    if (!m_pxLogger->Start()) bOK = false;
    if (bOK) bOK = x.fnAttach();
    if (!bOK) {
        x.fnRelease();
        m_xLogHandle.LogFatal(u"ML:  Failed to initialize / configure logger instance!");
    }
    m_xLogHandle.Log(bOK ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_CRITICAL,
                     u"ML:  Completed configuring the Logging subsystem [Phase I], bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

void VLAppShell::StopMainlineLastDitch(const char16_t* pszClass) {
    const std::int32_t nState = GetState();
    if (nState == VL_THREAD_FINISHED || nState == VL_THREAD_READY) return;
    m_xLogHandle.SetOwnLevel(VL_LOG_LEVEL_CRITICAL);
    m_xLogHandle.LogCritical(
        u"%ls::~%ls() - A thread is still executing ThreadFunction().  Attempting last-ditch effort at "
        u"stopping it...",
        pszClass, pszClass);
    // The shell semaphore is released directly, since Run may no longer be there to pass a wake-up
    // on. The state goes first so that the woken mainline finds stop pending. The wait below has
    // no time limit: a mainline that ignores the state holds up the destructor for good.
    RequestStop();
    m_nState.store(VL_SHELL_STATE_STOP_PENDING);
    m_xShellSemaphore.Release();
    for (;;) {
        const std::int32_t n = GetState();
        if (n == VL_THREAD_FINISHED || n == VL_THREAD_READY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
    m_xLogHandle.LogCritical(u"%ls::~%ls() - Completed last-ditch shutdown of ThreadFunction() thread.",
                             pszClass, pszClass);
}

bool VLAppShell::SignalHandler(std::uint32_t /*nControl*/, bool /*bFromService*/) {
    return false;
}

VLResult VLAppShell::GetVersion(VLStringWCHAR& sVersion) {
    FormatWString(sVersion, u"%u.%u.%u.%u", 1u, 0u, 0u, 55u);
    return VLR_SUCCESS;
}

void VLAppShell::SetProcessShell(VLAppShell* pShell) {
    g_pShell.store(pShell);
}
VLAppShell* VLAppShell::GetProcessShell() {
    return g_pShell.load();
}

CSemaphoreHandle& VLAppShell::MainLoopSemaphore() {
    static CSemaphoreHandle* p = new CSemaphoreHandle(0, 1);  // used until the very end of the process
    return *p;
}

os::SERVICE_STATUS_HANDLE GetServiceStatusHandle() {
    return g_hServiceStatus.load();
}

VLResult VLAppShell::ShellThreadEntry(VLThread* pThread, void* pData) {
    auto* pShell = static_cast<VLAppShell*>(pData);
    if (pShell == nullptr) return VLR_NULL_POINTER;
    return pShell->ThreadFunction(pThread, pData);
}

VLResult VLAppShell::OnThreadFinished(VLThread* /*pThread*/, void* /*pData*/) {
    // Lets Run notice the end of the mainline without sitting out the rest of its wait of up to 10
    // seconds.
    MainLoopSemaphore().Release();  // a failure stays in the semaphore's record
    return VLR_SUCCESS;
}

os::SERVICE_STATUS VLAppShell::GetServiceStatusRecord() {
    std::lock_guard<std::mutex> guard(m_xStatusLock);
    return m_xServiceStatus;
}

bool VLAppShell::ReportServiceStatus(std::uint32_t nState, std::uint32_t nWaitHint,
                                     std::uint32_t nWin32ExitCode) {
    os::SERVICE_STATUS xStatus;
    {
        // The record is updated even on the console, so GetServiceStatusRecord works there too;
        // the early return then leaves the accepted controls and the check point as they were.
        std::lock_guard<std::mutex> guard(m_xStatusLock);
        m_xServiceStatus.dwServiceType = os::SERVICE_WIN32_OWN_PROCESS;
        m_xServiceStatus.dwCurrentState = nState;
        m_xServiceStatus.dwWaitHint = nWaitHint;
        m_xServiceStatus.dwWin32ExitCode = nWin32ExitCode;
        if (!m_bRunningAsService.load()) return true;
        m_xServiceStatus.dwControlsAccepted =
            nState == os::SERVICE_START_PENDING
                ? 0u
                : (os::SERVICE_ACCEPT_STOP | os::SERVICE_ACCEPT_PAUSE_CONTINUE);
        // Only pending and paused reports use up a number. In a fresh process that is stopped by a
        // control, start pending gets 1, running 0, the stop pending report 2 and its next repeat
        // 3.
        m_xServiceStatus.dwCheckPoint = (nState == os::SERVICE_STOPPED || nState == os::SERVICE_RUNNING)
                                            ? 0u
                                            : g_nCheckPoint.fetch_add(1);
        xStatus = m_xServiceStatus;
    }
    std::uint32_t dwError = 0;
    return os::SetServiceStatus(g_hServiceStatus.load(), xStatus, dwError);
}

VLResult VLAppShell::Run() {
    if (!IsValid()) return VL_EXIT_THREAD_NOT_STARTED;
    // "Running" before the mainline starts: stored after, the mainline could
    // see the state before it. A stop that came first stays.
    std::int32_t nBefore = m_nState.load();
    // nBefore ends up as the state that was replaced, since a failed exchange reloads it. If a
    // stop is found, the loop ends without a store and the mainline starts with stop pending.
    while (nBefore != VL_SHELL_STATE_STOP_PENDING &&
           !m_nState.compare_exchange_weak(nBefore, VL_SHELL_STATE_RUNNING)) {
    }
    if (!Start()) {
        // Puts the earlier state back, for example 4 to 2 after a service start, but only if it is
        // still running; a stop that arrived meanwhile is kept.
        std::int32_t nRunning = VL_SHELL_STATE_RUNNING;
        m_nState.compare_exchange_strong(nRunning, nBefore);
        return VL_EXIT_THREAD_NOT_STARTED;
    }
    ReportServiceStatus(os::SERVICE_RUNNING, 0, 0);
    for (;;) {
        if (IsFinished()) break;
        if (m_nState.load() == VL_SHELL_STATE_STOP_PENDING) break;
        // A timeout only leads to another look at the state. A release is passed on before that
        // look, so a stop that ends this wait still wakes the mainline before the loop is left.
        if (MainLoopSemaphore().Wait(kMainLoopWait) == VL_WAIT_OBJECT_0) {
            m_xShellSemaphore.Release();  // a failure stays in the shell semaphore's record
        }
    }
    if (m_nState.exchange(VL_SHELL_STATE_STOP_PENDING) != VL_SHELL_STATE_STOP_PENDING) {
        ReportServiceStatus(os::SERVICE_STOP_PENDING, kPendingWaitHint, 0);
    }
    // The exit code is read only after the thread has finished, since the mainline sets it. Until
    // then a service repeats its report with rising check points to show progress; the wait itself
    // has no limit.
    for (;;) {
        if (IsFinished()) return m_nExitCode.load();
        ReportServiceStatus(os::SERVICE_STOP_PENDING, kPendingWaitHint, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
}

void VLAppShell::ServiceMain(const std::vector<VLStringWCHAR>& args) {
    VLAppShell* pShell = GetProcessShell();
    if (pShell == nullptr) return;
    VLResult result = VLR_SUCCESS;
    try {
        // The first argument is the service name.
        for (std::size_t i = 1; i < args.size(); ++i) pShell->m_xArgumentList.push_back(args[i]);
    } catch (...) {
        result = VL_EXIT_EXCEPTION;
    }
    // Set before the first report, which would otherwise stop at the record. The handle is stored
    // early for a like reason: ReportServiceStatus reads it.
    pShell->m_bRunningAsService.store(true);
    const os::SERVICE_STATUS_HANDLE h = os::RegisterServiceCtrlHandler(u"", &VLAppShell::ServiceCtrlHandler);
    if (h == 0) return;
    g_hServiceStatus.store(h);
    if (result == VLR_SUCCESS) {
        if (!pShell->ReportServiceStatus(os::SERVICE_START_PENDING, kPendingWaitHint, 0)) {
            result = VLR_SUCCESS;
        } else {
            pShell->m_nState.store(VL_SHELL_STATE_START_PENDING);
            try {
                result = MainLoopSemaphore().IsCreated() ? pShell->Run() : VL_EXIT_NO_MAIN_LOOP_SEMAPHORE;
            } catch (...) {
                result = VL_EXIT_EXCEPTION;
            }
        }
    }
    pShell->ReportServiceStatus(os::SERVICE_STOPPED, 0,
                                result != 0 ? static_cast<std::uint32_t>(pShell->m_nExitCode.load()) : 0u);
}

void VLAppShell::ServiceCtrlHandler(std::uint32_t nControl) {
    VLAppShell* pShell = GetProcessShell();
    if (pShell == nullptr) return;
    auto& state = pShell->m_nState;
    switch (nControl) {
        case os::SERVICE_CONTROL_STOP:
            pShell->ReportServiceStatus(os::SERVICE_STOP_PENDING, 0, 0);
            state.store(VL_SHELL_STATE_STOP_PENDING);
            MainLoopSemaphore().Release();
            break;
        case os::SERVICE_CONTROL_PAUSE:
        case os::SERVICE_CONTROL_CONTINUE: {
            // Pause and continue never take a stopping shell out of stop pending:
            // its mainline would otherwise keep running (or stay paused) forever.
            const bool bPause = nControl == os::SERVICE_CONTROL_PAUSE;
            if (state.load() == VL_SHELL_STATE_STOP_PENDING) {
                pShell->ReportServiceStatus(pShell->GetServiceStatusRecord().dwCurrentState, 0, 0);
                break;
            }
            pShell->ReportServiceStatus(bPause ? os::SERVICE_PAUSED : os::SERVICE_RUNNING, 0, 0);
            std::int32_t nCurrent = state.load();
            // A failed exchange reloads nCurrent, so a stop stored between the load and the
            // exchange is seen and ends the loop. A second pause just stores 7 again.
            while (nCurrent != VL_SHELL_STATE_STOP_PENDING &&
                   !state.compare_exchange_weak(nCurrent,
                                                bPause ? VL_SHELL_STATE_PAUSED : VL_SHELL_STATE_RUNNING)) {
            }
            MainLoopSemaphore().Release();
            break;
        }
        default:
            pShell->ReportServiceStatus(pShell->GetServiceStatusRecord().dwCurrentState, 0, 0);
            break;
    }
    pShell->SignalHandler(nControl, true);
}

bool VLAppShell::ConsoleCtrlHandler(std::uint32_t nEvent) {
    VLAppShell* pShell = GetProcessShell();
    if (pShell == nullptr) return false;
    bool bHandled = false;
    switch (nEvent) {
        case os::CTRL_C_EVENT:
            pShell->m_nState.store(VL_SHELL_STATE_STOP_PENDING);
            MainLoopSemaphore().Release();
            bHandled = true;
            break;
        case os::CTRL_BREAK_EVENT:
            // The second attempt is made only if the first failed, so one event toggles once: 4
            // becomes 7, or 7 becomes 4. In another state, such as 3, neither matches and nobody
            // is woken, yet the event counts as handled.
            if (MoveState(pShell->m_nState, VL_SHELL_STATE_RUNNING, VL_SHELL_STATE_PAUSED) ||
                MoveState(pShell->m_nState, VL_SHELL_STATE_PAUSED, VL_SHELL_STATE_RUNNING)) {
                MainLoopSemaphore().Release();
            }
            bHandled = true;
            break;
        default:
            break;
    }
    pShell->SignalHandler(nEvent, false);
    return bHandled;
}

int VLAppShellMain(int argc, char** argv, const VLProcessEntryHooks& xHooks) {
    // Before any thread exists, so that every thread inherits the mask and only
    // the signal thread takes the control signals.
    os::BlockControlSignals();
    VLAppShell* pShell = VLAppShell::GetProcessShell();
    if (pShell == nullptr) return VL_EXIT_NO_SHELL;
    if (!pShell->m_xShellSemaphore.IsCreated()) return VL_EXIT_NO_SHELL_SEMAPHORE;
    // In place before Run starts the thread, so that even a mainline that ends at once wakes the
    // run loop.
    pShell->SetFinishCallback(&VLAppShell::OnThreadFinished);
    pShell->SetFinishCallbackData(pShell);
    // Console text mode, error mode and COM set-up have nothing to do here.
    try {
        if (xHooks.pfnStartProcessObjects != nullptr) xHooks.pfnStartProcessObjects();
    } catch (...) {
        return VL_EXIT_EXCEPTION;
    }
    if (xHooks.pfnInstallADShimCallback != nullptr) xHooks.pfnInstallADShimCallback();
    for (int i = 1; i < argc; ++i) {
        // A null entry becomes an empty string and keeps the later arguments at their positions.
        // In a service run ServiceMain appends its own arguments behind these.
        pShell->m_xArgumentList.push_back(argv[i] != nullptr ? UTF8ToWString(argv[i]) : VLStringWCHAR());
    }
    auto cleanUp = [&] {
        if (xHooks.pfnReleaseADsObjectCache != nullptr) xHooks.pfnReleaseADsObjectCache();
        if (xHooks.pfnUninstallADShimCallback != nullptr) xHooks.pfnUninstallADShimCallback();
    };
    std::uint32_t dwError = 0;
    if (os::StartServiceCtrlDispatcher(u"", &VLAppShell::ServiceMain, dwError)) {
        cleanUp();
        return 0;
    }
    // This error means that no service manager started the process, which is the normal case on
    // the console.
    if (dwError == win32::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        int result = VL_EXIT_NO_MAIN_LOOP_SEMAPHORE;
        if (VLAppShell::MainLoopSemaphore().IsCreated()) {
            os::SetConsoleCtrlHandler(&VLAppShell::ConsoleCtrlHandler, true);
            result = pShell->Run();
        }
        cleanUp();
        return result;
    }
    // Any other dispatcher failure is a failure of the program, not a success.
    cleanUp();
    // If the translation yields a success code, VLR_UNSPECIFIED takes its place, so the exit code
    // still tells of a failure.
    const VLResult r = TranslateOSStatus(OSStatusWin32, dwError);
    return VLSucceeded(r) ? VLR_UNSPECIFIED : r;
}

}  // namespace vl
