/*
 * Carries the Windows service interface over to systemd: signals become control codes, status
 * reports become sd_notify messages, and installing or starting a service becomes a unit file and
 * a systemctl run. Inside a service, BlockControlSignals comes first, then
 * StartServiceCtrlDispatcher runs the service main, which registers a handler and reports its
 * status. A signal thread takes the blocked signals and passes them to DispatchControlSignal,
 * which consults the last reported status. These parts share one ServiceLayer behind a mutex. The
 * unit file functions are independent of it and leave their error text per thread.
 */
#include "common/platform/vl_service.h"

#include "common/platform/vl_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vl::os_windows {

using namespace vl::win32;

namespace {

// Feeds both the signal mask and the reset of dispositions. A signal added here also needs a case
// in DispatchControlSignal, whose defaults drop it.
constexpr int kControlSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGHUP};
// The process holds a single service, so one fixed handle is enough. It must not be 0, which
// RegisterServiceCtrlHandler returns on failure.
constexpr SERVICE_STATUS_HANDLE kStatusHandle = 1;

sigset_t ControlSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kControlSignals) sigaddset(&set, sig);
    return set;
}

// Process-wide state of the layer. Handlers are called outside the lock: they
// report status themselves.
struct ServiceLayer {
    // Guards the fields below. It is not recursive: a handler called with it held would deadlock
    // on its first status report.
    std::mutex lock;
    // While null, signals go to the console handlers instead.
    LPHANDLER_FUNCTION pfnServiceHandler = nullptr;
    // True while the service main runs; a control handler can be registered only then.
    bool bDispatching = false;
    // Its state and accepted controls decide which signals reach the service handler.
    SERVICE_STATUS xLast{};
    // A stop came in before the service accepted stops; SetServiceStatus delivers it later.
    bool bStopHeld = false;
    // In order of registration, called from the newest back. The same handler may be in it more
    // than once.
    std::vector<PHANDLER_ROUTINE> xConsoleHandlers;
    bool bSignalThread = false;
    // Meaningful only once bSignalThread is true.
    pthread_t hSignalThread{};
};

ServiceLayer& Layer() {
    static ServiceLayer* p = new ServiceLayer();  // lives to the very end: the signal thread uses it
    return *p;
}

// sigwait takes pending signals one at a time on an ordinary thread, so handlers may lock and
// allocate, which a real signal handler may not. A slow handler holds up the next signal.
void SignalThreadMain() {
    const sigset_t set = ControlSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        DispatchControlSignal(sig);
    }
}

// Runs when a handler is registered, so a program without handlers gets no extra thread. The lock
// is held throughout, so that two registrations at once start only one.
void EnsureSignalThread() {
    ServiceLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.lock);
    if (layer.bSignalThread) return;
    // The thread starts with the signals blocked, so that one directed at it
    // before it waits is kept pending rather than taken by the default action.
    const sigset_t set = ControlSignalSet();
    sigset_t old;
    // A new thread inherits the mask of the thread that creates it, hence the block on the
    // caller's side.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    std::thread thread(&SignalThreadMain);
    // The caller gets its own mask back. A signal sent to the process goes to a thread that does
    // not block it, so the signal thread can count on it only if BlockControlSignals ran before.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Taken before detach, after which the thread object no longer has a handle. The handle itself
    // stays good because the thread's loop never ends.
    layer.hSignalThread = thread.native_handle();
    layer.bSignalThread = true;
    thread.detach();
}

// One text per thread, so no lock is needed and concurrent calls do not mix their errors. It has
// to be read on the thread that made the failing call.
thread_local VLStringWCHAR t_sLastError;

void SetLastErrorText(const std::string& sText) {
    t_sLastError = UTF8ToWString(sText);
}

// Unit-file values are single lines: line breaks and NULs become blanks, a
// trailing backslash (a line continuation) is dropped.
std::string UnitValue(const VLStringWCHAR& sText, bool bEscapeSpecifiers) {
    std::string s = WStringToUTF8(sText);
    std::string out;
    for (char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') {
            out += ' ';
        } else if (c == '%' && bEscapeSpecifiers) {
            // A percent sign starts a specifier in a unit file: "50% off" is written as "50%% off"
            // and read back as "50% off".
            out += "%%";
        } else {
            out += c;
        }
    }
    while (!out.empty() && (out.back() == '\\' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
    // Blanks are stripped together with backslashes, because taking off one backslash may uncover
    // a blank and another behind it.
    return out;
}

// A name that systemctl could take for an option is refused, "--" or not.
bool IsUsableServiceName(const VLStringWCHAR& sServiceName) {
    return !sServiceName.empty() && sServiceName.front() != u'-';
}

// Writes r on failure only, so callers start it at VLR_SUCCESS.
bool UnitFolderExists(const std::string& sFolder, VLResult& r) {
    struct stat st {};
    if (::stat(sFolder.c_str(), &st) != 0) {
        // errno is read before the error text is built, as building it may change errno.
        r = TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(errno));
        SetLastErrorText("The unit folder \"" + sFolder + "\" cannot be used.");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        r = VLR_NOT_A_DIRECTORY;
        SetLastErrorText("The unit folder \"" + sFolder + "\" is not a folder.");
        return false;
    }
    return true;
}

bool UnitFileExists(const std::string& sPath) {
    struct stat st {};
    // lstat does not follow links, so a dangling link, or the link to /dev/null of a masked unit,
    // also counts as an existing unit file.
    return ::lstat(sPath.c_str(), &st) == 0;
}

// By absolute path: a PATH set by whoever starts the program picks no other.
constexpr const char* kSystemctl = "/usr/bin/systemctl";
// systemctl waits for daemon-reload; a wedged systemd must not hang the caller.
constexpr int kSystemctlTimeoutMs = 120000;

// Runs "systemctl <args>"; 182 when systemd is not running, 10 when
// systemctl cannot be run or fails (its error output in the error text).
// Callers put "--" before unit names.
VLResult RunSystemctl(const std::vector<std::string>& xArgs) {
    // For messages only. What runs is the argument vector below, without a shell, so a blank
    // inside an argument does not split it.
    std::string sCommand = kSystemctl;
    for (const auto& a : xArgs) sCommand += " " + a;
    // 0 means another init system and a negative value an error; both count as not running.
    if (sd_booted() <= 0) {
        SetLastErrorText("systemd is not running on this system: \"" + sCommand +
                         "\" cannot be carried out.");
        return VLR_NOT_SUPPORTED;
    }
    std::vector<std::string> xArgv{kSystemctl};
    xArgv.insert(xArgv.end(), xArgs.begin(), xArgs.end());
    vl::platform::VLProgramRun xRun;
    // The cap of 0 throws standard output away; standard error is still kept for the message.
    if (vl::platform::RunProgram(xArgv, 0, kSystemctlTimeoutMs, xRun) != VLR_SUCCESS) {
        SetLastErrorText("\"" + sCommand + "\" could not be started.");
        return VLR_OS_FAILURE;
    }
    if (xRun.nExitCode == 0) return VLR_SUCCESS;
    std::string sErr = xRun.sError;
    while (!sErr.empty() && (sErr.back() == '\n' || sErr.back() == '\r')) sErr.pop_back();
    SetLastErrorText("\"" + sCommand + "\" failed" + (sErr.empty() ? std::string(".") : ": " + sErr));
    return VLR_OS_FAILURE;
}

// Common checks of uninstall, start and stop: the name, the unit folder and
// the unit file.
VLResult OpenService(const VLStringWCHAR& sServiceName, std::string& sUnitName, std::string& sUnitPath) {
    // A refused name sets no text of its own, so an older error must not be left to read.
    t_sLastError.clear();
    if (!IsUsableServiceName(sServiceName)) return VLR_INVALID_PARAMETER;
    const std::string sFolder = WStringToUTF8(GetServiceUnitFolder());
    VLResult r = VLR_SUCCESS;
    if (!UnitFolderExists(sFolder, r)) return r;
    sUnitName = MakeServiceUnitName(sServiceName);
    sUnitPath = sFolder + "/" + sUnitName;
    if (!UnitFileExists(sUnitPath)) {
        SetLastErrorText("There is no unit file \"" + sUnitPath + "\".");
        return TranslateOSStatus(OSStatusWin32, ERROR_SERVICE_DOES_NOT_EXIST);
    }
    return VLR_SUCCESS;
}

// Start and stop: "systemctl <verb> --no-block" whose outcome is not
// checked; only a missing systemd is reported.
VLResult RequestUnitState(const VLStringWCHAR& sServiceName, const char* pszVerb) {
    std::string sUnitName, sUnitPath;
    VLResult r = OpenService(sServiceName, sUnitName, sUnitPath);
    if (r != VLR_SUCCESS) return r;
    r = RunSystemctl({pszVerb, "--no-block", "--", sUnitName});
    // With --no-block systemd only queues the job, so success here says nothing about whether the
    // service came up or went down. Other failures are turned into success, and their text is
    // cleared with them.
    if (r == VLR_NOT_SUPPORTED) return r;
    t_sLastError.clear();
    return VLR_SUCCESS;
}

std::mutex& UnitFolderLock() {
    static std::mutex lock;
    return lock;
}
// Hold UnitFolderLock for as long as the returned reference is in use. A local static is built on
// first use, so a call during static initialization finds it ready.
VLStringWCHAR& UnitFolderSetting() {
    static VLStringWCHAR s;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatcher, control handler and status reports.

void BlockControlSignals() {
    // To be called before other threads start: the mask is set for the calling thread alone, and
    // threads created later inherit it. Programs started through RunProgram get an empty mask and
    // are not affected.
    const sigset_t set = ControlSignalSet();
    // Blocking precedes the reset below. The other way round, a signal arriving in between would
    // meet the default action and end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A program started in the background of a script inherits SIGINT and
    // SIGQUIT ignored, and an ignored signal never reaches sigwait: the
    // controls would be lost. Blocked, the default action never runs.
    for (int sig : kControlSignals) ::signal(sig, SIG_DFL);
}

bool IsStartedByServiceManager() {
    // systemd sets this variable for units of Type=notify, which FormatServiceUnitFile writes; a
    // start from a shell normally lacks it.
    const char* p = std::getenv("NOTIFY_SOCKET");
    return p != nullptr && *p != '\0';
}

// Blocks: the service main runs on the calling thread, and the function returns when it does.
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT tells a program started by hand that it may run as a
// console program instead.
bool StartServiceCtrlDispatcher(const VLStringWCHAR& sServiceName, LPSERVICE_MAIN_FUNCTION pfnServiceMain,
                                std::uint32_t& dwError) {
    dwError = ERROR_SUCCESS;
    if (pfnServiceMain == nullptr) {
        dwError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!IsStartedByServiceManager()) {
        dwError = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        return false;
    }
    {
        ServiceLayer& layer = Layer();
        std::lock_guard<std::mutex> guard(layer.lock);
        // Set before the service main is entered, since the handler it registers would be refused
        // otherwise.
        layer.bDispatching = true;
    }
    pfnServiceMain(std::vector<VLStringWCHAR>{sServiceName});
    {
        ServiceLayer& layer = Layer();
        std::lock_guard<std::mutex> guard(layer.lock);
        layer.bDispatching = false;
        // From here on signals take the console path again.
        layer.pfnServiceHandler = nullptr;
    }
    return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const VLStringWCHAR& /*sServiceName*/,
                                                 LPHANDLER_FUNCTION pfnHandler) {
    if (pfnHandler == nullptr) return 0;
    {
        ServiceLayer& layer = Layer();
        std::lock_guard<std::mutex> guard(layer.lock);
        // Outside the dispatcher there is no service to control, and the caller gets the null
        // handle.
        if (!layer.bDispatching) return 0;
        layer.pfnServiceHandler = pfnHandler;
    }
    // Needs the lock released by the block above, because it takes the same mutex.
    EnsureSignalThread();
    return kStatusHandle;
}

// Builds the newline-separated assignments that sd_notify expects. The state text is assigned
// first and extend appends to it, so that order matters in each case.
std::string FormatServiceNotification(const SERVICE_STATUS& x) {
    std::string s;
    auto extend = [&] {
        // The hint is in milliseconds and systemd wants microseconds: 3000 becomes 3000000. The
        // product is formed in 64 bits, as a hint of 5000000 would already overflow 32. A hint of
        // 0 leaves systemd's own timeout in force.
        if (x.dwWaitHint != 0)
            s += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{x.dwWaitHint} * 1000u);
    };
    switch (x.dwCurrentState) {
        case SERVICE_START_PENDING:
            s = "STATUS=Starting";
            extend();
            break;
        case SERVICE_RUNNING:
            // READY=1 completes the start of a Type=notify unit; until it is sent, systemd regards
            // the service as still starting.
            s = "READY=1\nSTATUS=Running";
            break;
        case SERVICE_STOP_PENDING:
            s = "STOPPING=1\nSTATUS=Stopping";
            extend();
            break;
        case SERVICE_PAUSED:
            s = "STATUS=Paused";
            break;
        case SERVICE_PAUSE_PENDING:
            s = "STATUS=Pausing";
            extend();
            break;
        case SERVICE_CONTINUE_PENDING:
            s = "STATUS=Continuing";
            extend();
            break;
        case SERVICE_STOPPED:
            s = "STATUS=Stopped";
            // The code is shown signed, so 0xFFFFFFFF reads as -1.
            if (x.dwWin32ExitCode != 0)
                s += ", exit code " + std::to_string(static_cast<std::int32_t>(x.dwWin32ExitCode));
            break;
        default:
            s = "STATUS=State " + std::to_string(x.dwCurrentState);
            break;
    }
    return s;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE hStatus, const SERVICE_STATUS& xStatus, std::uint32_t& dwError) {
    dwError = ERROR_SUCCESS;
    if (hStatus != kStatusHandle) {
        dwError = ERROR_INVALID_HANDLE;
        return false;
    }
    ServiceLayer& layer = Layer();
    bool bRedeliverStop = false;
    pthread_t hSignalThread{};
    {
        std::lock_guard<std::mutex> guard(layer.lock);
        // Stored before systemd is told, and kept even if telling it fails, so that the next
        // signal is judged by the newest report.
        layer.xLast = xStatus;
        // Example: SIGTERM arrives while the service reports start pending and accepts nothing, so
        // it is held. The running report with SERVICE_ACCEPT_STOP then releases it. Clearing the
        // flag under the lock makes sure it is sent once.
        if (layer.bStopHeld && (xStatus.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0 &&
            xStatus.dwCurrentState != SERVICE_STOPPED && layer.bSignalThread) {
            layer.bStopHeld = false;
            bRedeliverStop = true;
            hSignalThread = layer.hSignalThread;
        }
    }
    // The first argument 0 keeps NOTIFY_SOCKET in the environment for later reports. Without that
    // variable sd_notify returns 0, which is not a failure here.
    const int rc = sd_notify(0, FormatServiceNotification(xStatus).c_str());
    // The held stop goes through the signal thread again, so that the
    // control handler never runs on the reporting thread.
    if (bRedeliverStop) pthread_kill(hSignalThread, SIGTERM);
    if (rc < 0) {
        dwError = ERROR_INVALID_HANDLE;
        return false;
    }
    return true;
}

SERVICE_STATUS GetLastServiceStatus() {
    ServiceLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.lock);
    return layer.xLast;
}

bool SetConsoleCtrlHandler(PHANDLER_ROUTINE pfnHandler, bool bAdd) {
    if (pfnHandler == nullptr) return false;
    {
        ServiceLayer& layer = Layer();
        std::lock_guard<std::mutex> guard(layer.lock);
        auto& v = layer.xConsoleHandlers;
        if (bAdd) {
            v.push_back(pfnHandler);
        } else {
            // Searches from the back, so the latest registration goes: removing A from A, B, A
            // leaves A, B.
            auto it = std::find(v.rbegin(), v.rend(), pfnHandler);
            if (it == v.rend()) return false;
            // The base of a reverse iterator points one element further on; stepping once more
            // before taking it yields the element that was found.
            v.erase(std::next(it).base());
            return true;
        }
    }
    EnsureSignalThread();
    return true;
}

// Picks the control and the handlers under the lock, then calls them after releasing it. Normally
// runs on the signal thread. A registered service handler takes precedence, and the console
// handlers are then not asked.
void DispatchControlSignal(int nSignal) {
    ServiceLayer& layer = Layer();
    LPHANDLER_FUNCTION pfnService = nullptr;
    std::vector<PHANDLER_ROUTINE> xConsole;
    std::uint32_t dwControl = 0;
    {
        std::lock_guard<std::mutex> guard(layer.lock);
        pfnService = layer.pfnServiceHandler;
        if (pfnService != nullptr) {
            switch (nSignal) {
                case SIGTERM:
                case SIGINT:
                    dwControl = SERVICE_CONTROL_STOP;
                    break;
                case SIGUSR1:
                    dwControl = SERVICE_CONTROL_PAUSE;
                    break;
                case SIGUSR2:
                    dwControl = SERVICE_CONTROL_CONTINUE;
                    break;
                case SIGQUIT:
                    // One signal toggles pause, going by the last report. In a pending state
                    // neither direction fits, so it only interrogates.
                    dwControl = layer.xLast.dwCurrentState == SERVICE_PAUSED    ? SERVICE_CONTROL_CONTINUE
                                : layer.xLast.dwCurrentState == SERVICE_RUNNING ? SERVICE_CONTROL_PAUSE
                                                                                : SERVICE_CONTROL_INTERROGATE;
                    break;
                case SIGHUP:
                    dwControl = SERVICE_CONTROL_INTERROGATE;
                    break;
                default:
                    return;
            }
            // Controls the last report does not accept are refused, as the
            // service manager refuses them; a stop is held until accepted.
            const std::uint32_t accepted = layer.xLast.dwControlsAccepted;
            if (dwControl == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP) == 0) {
                // A service that has reported itself stopped has nothing left to stop, so the
                // signal is dropped.
                if (layer.xLast.dwCurrentState != SERVICE_STOPPED) layer.bStopHeld = true;
                return;
            }
            // Unlike a stop, these are dropped and not held. Interrogate is not checked against
            // the accepted controls at all.
            if ((dwControl == SERVICE_CONTROL_PAUSE || dwControl == SERVICE_CONTROL_CONTINUE) &&
                (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) == 0) {
                return;
            }
        } else {
            switch (nSignal) {
                case SIGINT:
                case SIGTERM:
                    // Without a service, SIGTERM looks the same to the handlers as Ctrl+C.
                    dwControl = CTRL_C_EVENT;
                    break;
                case SIGQUIT:
                    dwControl = CTRL_BREAK_EVENT;
                    break;
                default:
                    return;  // pause, continue and interrogate mean nothing to a console program
            }
            // A copy, so that a handler may add or remove handlers while the loop below is
            // running.
            xConsole = layer.xConsoleHandlers;
        }
    }
    if (pfnService != nullptr) {
        pfnService(dwControl);
        return;
    }
    // The newest handler is asked first, and the first to return true ends the matter. If none
    // does, the process exits with 128 plus the signal number, as shells report it: 130 for
    // SIGINT, 143 for SIGTERM. _Exit runs no static destructors, which other threads might still
    // depend on.
    for (auto it = xConsole.rbegin(); it != xConsole.rend(); ++it) {
        if ((*it)(dwControl)) return;
    }
    // Nobody handled it: the default handling ends the process.
    std::_Exit(128 + nSignal);
}

// The signal thread and its flag are left alone: that thread never ends, and clearing the flag
// would start a second one.
void ResetServiceLayerForTests() {
    ServiceLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.lock);
    layer.pfnServiceHandler = nullptr;
    layer.bDispatching = false;
    layer.xLast = SERVICE_STATUS{};
    layer.bStopHeld = false;
    layer.xConsoleHandlers.clear();
}

// ---------------------------------------------------------------------------
// Unit files.

void SetServiceUnitFolder(const VLStringWCHAR& sFolder) {
    std::lock_guard<std::mutex> guard(UnitFolderLock());
    // An empty folder withdraws the setting, and the lookup falls back to the environment.
    UnitFolderSetting() = sFolder;
}

// The folder set by the program wins over the environment variable, and that over systemd's usual
// folder. Empty values count as not set.
VLStringWCHAR GetServiceUnitFolder() {
    {
        std::lock_guard<std::mutex> guard(UnitFolderLock());
        if (!UnitFolderSetting().empty()) return UnitFolderSetting();
    }
    const char* p = std::getenv(kServiceUnitFolderVariable);
    if (p != nullptr && *p != '\0') return UTF8ToWString(p);
    return u"/etc/systemd/system";
}

// Escapes byte by byte in the manner of systemd: "My Svc" becomes "My\x20Svc.service". A slash is
// escaped too, so the name stays inside the unit folder, and so is the backslash, so that two
// different names do not meet in one unit. A dot is escaped only in first place, where it would
// make a hidden file.
std::string MakeServiceUnitName(const VLStringWCHAR& sServiceName) {
    static const char kHex[] = "0123456789abcdef";
    const std::string s = WStringToUTF8(sServiceName);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, because bytes above 0x7F could otherwise turn negative and index outside kHex.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == ':' || c == '-' || c == '_' || (c == '.' && i != 0);
        if (ok) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out + ".service";
}

// Splits by the Windows quoting rules. The text -p "C:\x y" "" gives three arguments: -p, then
// C:\x y, then an empty one. A quote that is never closed runs to the end of the text.
std::vector<VLStringWCHAR> SplitCommandLine(const VLStringWCHAR& s) {
    std::vector<VLStringWCHAR> out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
        if (i >= n) break;
        VLStringWCHAR arg;
        bool bQuoted = false;
        while (i < n) {
            const char16_t c = s[i];
            if (c == u'\\') {
                std::size_t nSlashes = 0;
                while (i < n && s[i] == u'\\') {
                    ++nSlashes;
                    ++i;
                }
                if (i < n && s[i] == u'"') {
                    // Before a quote, two backslashes stand for one. An odd one left over makes
                    // the quote literal: three backslashes and a quote give one backslash and a
                    // quote. After an even number the quote stays unread and opens or closes
                    // quoting on the next pass.
                    arg.append(nSlashes / 2, u'\\');
                    if (nSlashes % 2 == 1) {
                        arg += u'"';
                        ++i;
                    }
                } else {
                    // Away from a quote backslashes are plain text, so C:\dir\file needs no
                    // doubling.
                    arg.append(nSlashes, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                if (bQuoted && i + 1 < n && s[i + 1] == u'"') {
                    arg += u'"';  // "" inside quotes is one quote
                    i += 2;
                    continue;
                }
                bQuoted = !bQuoted;
                ++i;
                continue;
            }
            if (!bQuoted && (c == u' ' || c == u'\t')) break;
            arg += c;
            ++i;
        }
        // Reached for an empty argument as well, which is how "" survives.
        out.push_back(std::move(arg));
    }
    return out;
}

// Writes the arguments so that systemd's own parser splits them the same way again. The program
// /opt/a b with arguments 50% and $x becomes "/opt/a b" 50%% $$x. The doubling keeps systemd from
// expanding specifiers and variables.
std::string FormatExecStart(const std::vector<VLStringWCHAR>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string a = WStringToUTF8(args[i]);
        // The program is quoted in any case. An empty argument must be, or it would vanish from
        // the line.
        bool bQuote = i == 0 || a.empty();
        std::string body;
        for (char c : a) {
            switch (c) {
                case '%':
                    body += "%%";
                    break;
                case '$':
                    body += "$$";
                    break;
                case '\\':
                    body += "\\\\";
                    bQuote = true;
                    break;
                case '"':
                    body += "\\\"";
                    bQuote = true;
                    break;
                case '\r':
                case '\n':
                    // A line break would end the ExecStart line, so it becomes a blank; this is
                    // the one change that is not undone on reading.
                    body += ' ';
                    bQuote = true;
                    break;
                case ' ':
                case '\t':
                case '\'':
                // Standing alone and unquoted, a semicolon would begin a second command.
                case ';':
                    body += c;
                    bQuote = true;
                    break;
                default:
                    body += c;
                    break;
            }
        }
        // The quoted first argument is never empty text, so this test fails for the first argument
        // only.
        if (!out.empty()) out += ' ';
        out += bQuote ? "\"" + body + "\"" : body;
    }
    return out;
}

std::string FormatServiceUnitFile(const VLStringWCHAR& sDisplayName, const VLStringWCHAR& sDescription,
                                  const VLStringWCHAR& sProgramPath, const VLStringWCHAR& sArguments) {
    std::vector<VLStringWCHAR> argv;
    // Added whole and not split, so a path with blanks stays one argument; only sArguments is a
    // command line.
    argv.push_back(sProgramPath);
    for (auto& a : SplitCommandLine(sArguments)) argv.push_back(std::move(a));
    std::string s;
    s += "[Unit]\n";
    s += "Description=" + UnitValue(sDescription.empty() ? sDisplayName : sDescription, true) + "\n";
    // systemd ignores keys that begin with X- and expands nothing in them, so percent signs stay
    // single here.
    s += "X-DisplayName=" + UnitValue(sDisplayName, false) + "\n";
    s += "\n[Service]\n";
    s += "Type=notify\n";
    // Only messages from the service's main process count, so status reports have to be sent from
    // there and not from a child.
    s += "NotifyAccess=main\n";
    s += "ExecStart=" + FormatExecStart(argv) + "\n";
    // A start that gives up (the directory away longer than its wait) or a
    // crash is followed by another a minute later, as a Windows service's
    // recovery does; a stop asked for ends with success and stays.
    s += "Restart=on-failure\n";
    s += "RestartSec=60\n";
    s += "\n[Install]\n";
    // Gives "systemctl enable" the target to link the unit to, which makes the service start at
    // boot.
    s += "WantedBy=multi-user.target\n";
    return s;
}

VLStringWCHAR GetLastServiceManagerError() {
    return t_sLastError;
}

// Writes nothing until the program, the names and the folder have been checked. The unit file is
// then put in place in one step, and only after that is systemd told about it.
VLResult InstallNTService(const VLStringWCHAR& sServiceName, const VLStringWCHAR& sDisplayName,
                          const VLStringWCHAR& sDescription, const VLStringWCHAR& sProgramPath,
                          const VLStringWCHAR& sArguments) {
    t_sLastError.clear();
    // The program path loses its enclosing quotes first, so that a quoted
    // path names the same file.
    VLStringWCHAR sProgram = sProgramPath;
    while (!sProgram.empty() && sProgram.front() == u'"') sProgram.erase(0, 1);
    while (!sProgram.empty() && sProgram.back() == u'"') sProgram.pop_back();
    std::string sProgram8 = WStringToUTF8(sProgram);
    struct stat st {};
    // The program is looked at before the names, so a call that is wrong in both gets
    // VLR_FILE_NOT_FOUND.
    if (sProgram8.empty() || ::lstat(sProgram8.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        SetLastErrorText("The program file \"" + sProgram8 + "\" could not be found.");
        return VLR_FILE_NOT_FOUND;
    }
    if (!IsUsableServiceName(sServiceName) || sDisplayName.empty()) return VLR_INVALID_PARAMETER;
    // systemd needs an absolute program path.
    std::error_code ec;
    const std::filesystem::path xAbs = std::filesystem::absolute(sProgram8, ec);
    // With /opt as working directory, "bin/../svc" becomes "/opt/svc". If the absolute path cannot
    // be formed, the given one is kept.
    if (!ec) sProgram8 = xAbs.lexically_normal().string();

    const std::string sFolder = WStringToUTF8(GetServiceUnitFolder());
    VLResult r = VLR_SUCCESS;
    if (!UnitFolderExists(sFolder, r)) return r;
    const std::string sUnitName = MakeServiceUnitName(sServiceName);
    const std::string sUnitPath = sFolder + "/" + sUnitName;
    // Answers the usual case before anything is written; the rename below settles a race between
    // two installs.
    if (UnitFileExists(sUnitPath)) {
        SetLastErrorText("The unit file \"" + sUnitPath + "\" exists already.");
        return TranslateOSStatus(OSStatusWin32, 1073);  // ERROR_SERVICE_EXISTS
    }

    // Written to a temporary file and moved into place without replacing, so
    // that neither a crash nor a concurrent install leaves a half file.
    const std::string sText =
        FormatServiceUnitFile(sDisplayName, sDescription, UTF8ToWString(sProgram8), sArguments);
    // In the unit folder itself, because a rename cannot cross file systems. The name does not end
    // in ".service", so systemd does not take it for a unit. mkstemp replaces the X's in place,
    // and sTemp then holds the real name.
    std::string sTemp = sFolder + "/." + sUnitName + ".XXXXXX";
    const int fd = ::mkstemp(sTemp.data());
    if (fd < 0) {
        r = TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(errno));
        SetLastErrorText("The unit file \"" + sUnitPath + "\" could not be written.");
        return r;
    }
    // mkstemp creates the file readable by its owner alone.
    bool bOK = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    // write may take less than it is offered, so the loop goes on from the bytes already done.
    while (bOK && done < sText.size()) {
        const ssize_t n = ::write(fd, sText.data() + done, sText.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            bOK = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The content reaches the disk before the rename, or a power failure could leave the final
    // name on an incomplete file.
    if (bOK) bOK = ::fsync(fd) == 0;
    // Saved now, since the close and unlink that follow may overwrite errno.
    int err = bOK ? 0 : errno;
    ::close(fd);
    if (bOK && ::renameat2(AT_FDCWD, sTemp.c_str(), AT_FDCWD, sUnitPath.c_str(), RENAME_NOREPLACE) != 0) {
        bOK = false;
        err = errno;
    }
    if (!bOK) {
        ::unlink(sTemp.c_str());
        // Another install took the name after the check above; the caller gets the same answer as
        // there.
        if (err == EEXIST) {
            SetLastErrorText("The unit file \"" + sUnitPath + "\" exists already.");
            return TranslateOSStatus(OSStatusWin32, 1073);
        }
        SetLastErrorText("The unit file \"" + sUnitPath + "\" could not be written.");
        return err != 0 ? TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(err)) : VLR_IO_ERROR;
    }
    {
        // Syncing the folder makes the rename itself lasting. It is done as far as possible: the
        // file is already in place, so a failure here is not reported.
        const int dfd = ::open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    // Like a description that cannot be set, a failure from here on leaves
    // the service installed.
    r = RunSystemctl({"daemon-reload"});
    // On a machine without systemd the unit file is written and VLR_NOT_SUPPORTED comes back from
    // here. A second install would then find the file in its way.
    if (r != VLR_SUCCESS) return r;
    return RunSystemctl({"enable", "--", sUnitName});
}

VLResult UninstallNTService(const VLStringWCHAR& sServiceName) {
    std::string sUnitName, sUnitPath;
    VLResult r = OpenService(sServiceName, sUnitName, sUnitPath);
    if (r != VLR_SUCCESS) return r;
    const bool bSystemd = sd_booted() > 0;
    if (bSystemd) {
        // Both come before the file is removed, because systemctl needs the unit to find what to
        // undo. Their results are ignored, so a service that is not running or not enabled can
        // still be removed.
        RunSystemctl({"stop", "--no-block", "--", sUnitName});
        RunSystemctl({"disable", "--", sUnitName});
    }
    // A file that has vanished since the check is already in the wanted state.
    if (::unlink(sUnitPath.c_str()) != 0 && errno != ENOENT) {
        r = TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(errno));
        SetLastErrorText("The unit file \"" + sUnitPath + "\" could not be removed.");
        return r;
    }
    // Drops the text of a failed stop or disable, so that an error left after this call belongs to
    // the reload.
    t_sLastError.clear();
    return RunSystemctl({"daemon-reload"});
}

VLResult StartNTService(const VLStringWCHAR& sServiceName) {
    return RequestUnitState(sServiceName, "start");
}

// For a running service systemd then sends SIGTERM by default, which its DispatchControlSignal
// turns into SERVICE_CONTROL_STOP.
VLResult StopNTService(const VLStringWCHAR& sServiceName) {
    return RequestUnitState(sServiceName, "stop");
}

}  // namespace vl::os_windows
