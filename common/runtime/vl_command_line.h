// What the command lines of both service programs share: switches written
// "name[:value]", the text a failed parse or a help request prints, and the
// systemd service entry with its four actions.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl {

// An argument split at its first ":" (without one the value is empty).
struct VLSwitchArgument {
    VLStringWCHAR sName;
    VLStringWCHAR sValue;
};
VLSwitchArgument SplitSwitchArgument(const VLStringWCHAR& sArg);

// The value of "--log-level:<n>": a whole decimal number from 1 to 9,
// leading zeros allowed ("01").
bool IsLogLevelSwitchValue(const VLStringWCHAR& sValue);

// The value of "--instance-name:<name>": it becomes a folder name and part of
// the unit name, so no path separator, no blank or control character, not
// "." or "..".
bool IsValidInstanceName(const VLStringWCHAR& sName);

// What a switch of a program's table does when it is given.
enum class VLSwitchKind {
    Action,    // runs the program one way: at most one of them ("--daemon" runs the mainline)
    Version,   // shows the version; counts as an action, without the one-action check
    Value,     // needs a value the rule's check accepts (any non-empty one without a check)
    LogLevel,  // "--log-level:<1..9>"
    Flag,      // taken without its value
    Help,      // shows the help and ends the parse
};

struct VLSwitchRule {
    const char16_t* pszName;
    VLSwitchKind eKind;
    // Value: the check of the value (null: not empty).
    bool (*pfnValid)(const VLStringWCHAR&) = nullptr;
    // Flag: enough to run without an action ("--create-dirs" of the monitor).
    bool bRunsAlone = false;
};

// Switch name -> value (empty for switches without one); each name once.
using VLSwitchMap = std::map<VLStringWCHAR, VLStringWCHAR>;

// One program's switches: its own rules (every program also takes "--daemon",
// "--svc-install", "--svc-uninstall", "--svc-start", "--svc-stop", "--help"
// and "-?"), the pieces of its help text (between the service switches and
// the help switch, see ServiceSwitchHelp) and what it does as the parse takes
// switches.
struct VLSwitchTable {
    std::span<const VLSwitchRule> xRules;
    std::span<const char16_t* const> xHelpPieces;
    // A Version switch: the lines it writes to the standard output.
    std::function<void()> fnShowVersion;
    // A Value switch taken (the instance name reaches the program's state at once).
    std::function<void(const VLStringWCHAR& sName, const VLStringWCHAR& sValue)> fnTaken;
    // How the invalid-syntax listing shows an argument (as given when null).
    std::function<VLStringWCHAR(const VLStringWCHAR&)> fnListed;
};

// The help text: the service switches, the program's pieces, the help switch.
VLStringWCHAR ServiceSwitchHelp(std::span<const char16_t* const> xHelpPieces);

// Reads the arguments (without the program name) into xSwitches. True when
// the command line is valid and asks for no help; otherwise the help text
// (and, for a syntax error, the arguments) went to the standard output,
// xSwitches is empty and, for a syntax error, bDaemon false. A valid command
// line names an action (or a switch that runs alone); unknown switches,
// a second action and values a rule refuses are syntax errors.
bool ParseServiceSwitches(const std::vector<VLStringWCHAR>& xArgs, const VLSwitchTable& xTable,
                          VLSwitchMap& xSwitches, bool& bDaemon);

// The value of "--log-level" the parser took, as a number.
std::int32_t LogLevelSwitchValue(const VLStringWCHAR& sValue);

// The help text and, for a syntax error with arguments, the invalid-syntax
// trailer listing each argument as fnListed shows it (as given when null).
VLStringWCHAR CommandLineReport(const VLStringWCHAR& sHelp, const std::vector<VLStringWCHAR>& xArgs,
                                bool bInvalid,
                                const std::function<VLStringWCHAR(const VLStringWCHAR&)>& fnListed = nullptr);

// The service entry of a program file and an instance: "<stem>Svc[_<instance>]",
// the display name with " (<instance>)", the description and the arguments
// "--daemon[ --instance-name:<instance>]".
struct VLServiceIdentity {
    VLStringWCHAR sName;
    VLStringWCHAR sDisplayName;
    VLStringWCHAR sDescription;
    VLStringWCHAR sArguments;
};
VLServiceIdentity MakeServiceIdentity(const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sInstance,
                                      const VLStringWCHAR& sDisplayName, const VLStringWCHAR& sDescription);

// Carries out sSwitch when it is "--svc-install", "--svc-uninstall",
// "--svc-start" or "--svc-stop", between its opening and completion lines on
// the standard output; r receives the action's result. False (nothing done)
// for any other switch.
bool PerformServiceAction(const VLStringWCHAR& sSwitch, const VLServiceIdentity& xService,
                          const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sInstance, VLResult& r);

}  // namespace vl
