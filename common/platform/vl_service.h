// The service layer: what the Windows service control manager and the console
// control handler are on Linux.
//
// - A process started by systemd (NOTIFY_SOCKET set) runs as a service: the
//   dispatcher runs the service main function on the calling thread, and
//   every status report goes to systemd through sd_notify (start pending
//   extends the start time-out by the wait hint, running is READY=1, stop
//   pending is STOPPING=1, every report carries a STATUS= text). Any other
//   process makes the dispatcher fail with 1063, and the program runs as a
//   console program.
// - Controls arrive as signals, taken by one signal thread with sigwait (the
//   entry blocks them in the main thread before any other thread exists, so
//   every thread inherits the mask): SIGTERM stops the service, SIGINT is
//   Ctrl-C, SIGQUIT is Ctrl-Break (toggles pause), SIGUSR1 and SIGUSR2 pause
//   and continue, SIGHUP interrogates. In console mode SIGTERM is taken as
//   Ctrl-C (a clean stop) and the service-only signals are ignored.
// - Installing, removing, starting and stopping a service write or remove
//   the unit file "<service name>.service" and call systemctl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::os_windows {

// Service types, states, accepted controls, controls and console events
// (the Win32 numbers).
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x00000010u;

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;

inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;

inline constexpr std::uint32_t CTRL_C_EVENT = 0;
inline constexpr std::uint32_t CTRL_BREAK_EVENT = 1;
inline constexpr std::uint32_t CTRL_CLOSE_EVENT = 2;

struct SERVICE_STATUS {
    std::uint32_t dwServiceType = 0;
    std::uint32_t dwCurrentState = 0;
    std::uint32_t dwControlsAccepted = 0;
    std::uint32_t dwWin32ExitCode = 0;
    std::uint32_t dwServiceSpecificExitCode = 0;
    std::uint32_t dwCheckPoint = 0;
    std::uint32_t dwWaitHint = 0;
};

// The service main function gets the service name first, then the start
// parameters (systemd passes none).
using LPSERVICE_MAIN_FUNCTION = void (*)(const std::vector<VLStringWCHAR>& args);
using LPHANDLER_FUNCTION = void (*)(std::uint32_t control);
using PHANDLER_ROUTINE = bool (*)(std::uint32_t event);
// Non-zero when registered.
using SERVICE_STATUS_HANDLE = std::uintptr_t;

// Blocks the control signals in the calling thread and gives back their
// default disposition (an inherited "ignored" would drop them). The process
// entry calls it first thing, so that only the signal thread ever takes them.
void BlockControlSignals();

// True when systemd started the process (NOTIFY_SOCKET is set and not empty).
bool IsStartedByServiceManager();

// Service mode: runs the service main function on the calling thread with
// the service name as its only argument and returns true when it returned.
// Console mode: false with dwError = 1063 (ERROR_FAILED_SERVICE_CONTROLLER_
// CONNECT). A null function: false with 87.
bool StartServiceCtrlDispatcher(const VLStringWCHAR& sServiceName, LPSERVICE_MAIN_FUNCTION pfnServiceMain,
                                std::uint32_t& dwError);

// Installs the control handler and starts the signal thread; 0 when not
// running under the dispatcher or for a null handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const VLStringWCHAR& sServiceName,
                                                 LPHANDLER_FUNCTION pfnHandler);

// Sends the report to systemd and keeps it as the last status. False (with
// dwError) for an unknown handle or when the notification cannot be sent.
// A stop that arrives while the last report accepts no stop (start pending)
// is held and delivered after the first report that accepts it.
bool SetServiceStatus(SERVICE_STATUS_HANDLE hStatus, const SERVICE_STATUS& xStatus, std::uint32_t& dwError);

// The last status given to SetServiceStatus (all zero before the first).
SERVICE_STATUS GetLastServiceStatus();

// The sd_notify text of a report ("READY=1\nSTATUS=Running", ...).
std::string FormatServiceNotification(const SERVICE_STATUS& xStatus);

// Adds (or with bAdd false removes) a console control handler and starts the
// signal thread. Handlers are called newest first until one returns true.
bool SetConsoleCtrlHandler(PHANDLER_ROUTINE pfnHandler, bool bAdd);

// Delivers a control signal as the signal thread does (for the signal thread
// itself and for tests that must not send real signals).
void DispatchControlSignal(int nSignal);

// Forgets handlers, the last status and a held stop (tests).
void ResetServiceLayerForTests();

// ---------------------------------------------------------------------------
// Service installation through systemd unit files.

// Where unit files go: /etc/systemd/system, or the folder named by
// QV_SYSTEMD_UNIT_DIR, or the folder set here (an empty text restores the
// default rules).
inline constexpr const char* kServiceUnitFolderVariable = "QV_SYSTEMD_UNIT_DIR";
void SetServiceUnitFolder(const VLStringWCHAR& sFolder);
VLStringWCHAR GetServiceUnitFolder();

// The unit name of a service name: characters systemd does not allow in a
// unit name (anything but letters, digits, ":", "-", "_" and "." and a
// leading ".") become "\xNN" per UTF-8 byte, as systemd-escape writes them;
// ".service" is appended.
std::string MakeServiceUnitName(const VLStringWCHAR& sServiceName);

// Splits a command line by the Windows rules (blanks separate, double quotes
// group, backslashes escape only before a double quote).
std::vector<VLStringWCHAR> SplitCommandLine(const VLStringWCHAR& sCommandLine);

// One ExecStart= value from an argument vector: every argument that needs it
// is double-quoted with "\\" and "\"" escaped; "%" is written "%%" and "$" is
// written "$$" so that systemd expands neither. The first argument (the
// program) is always quoted.
std::string FormatExecStart(const std::vector<VLStringWCHAR>& args);

// The text of the unit file of InstallNTService: the program (made absolute)
// followed by the argument text split as a command line.
std::string FormatServiceUnitFile(const VLStringWCHAR& sDisplayName, const VLStringWCHAR& sDescription,
                                  const VLStringWCHAR& sProgramPath, const VLStringWCHAR& sArguments);

// The clear text of the last failure of the service functions below on this
// thread (empty after a success), e.g. that systemd is not running.
VLStringWCHAR GetLastServiceManagerError();

// Writes the unit file (Type=notify, the quoted command line, the
// description, enabled for automatic start), then daemon-reload and enable.
// 53 for a missing program or a directory, 14 for an empty service or
// display name or a service name that begins with "-", 210 when the unit
// file exists; 182 when systemd is not running (the unit file then stays
// written), 10 when systemctl fails.
VLResult InstallNTService(const VLStringWCHAR& sServiceName, const VLStringWCHAR& sDisplayName,
                          const VLStringWCHAR& sDescription, const VLStringWCHAR& sProgramPath,
                          const VLStringWCHAR& sArguments);
// Stops and disables the service (outcome not checked), removes the unit
// file and reloads systemd. 14 empty name or one that begins with "-", 211
// no unit file, 182 without systemd (the file is removed all the same).
VLResult UninstallNTService(const VLStringWCHAR& sServiceName);
// Asks systemd to start or stop the service without waiting for it (the
// outcome is not checked). 14 empty name or one that begins with "-", 211
// no unit file, 182 without systemd.
VLResult StartNTService(const VLStringWCHAR& sServiceName);
VLResult StopNTService(const VLStringWCHAR& sServiceName);

}  // namespace vl::os_windows
