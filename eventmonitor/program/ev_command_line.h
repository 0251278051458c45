// The event monitor's command line: its switches, the help text and the
// service actions carried out without "--daemon".
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/runtime/vl_command_line.h"

namespace vl::qv::event_monitor {

class EventGlobals;

// Switch name -> value (empty for switches without one); each name once.
using SwitchMap = VLSwitchMap;

// The help text, without the line end WriteLineToStdOut adds.
VLStringWCHAR GetCommandLineHelpText();

// Reads the arguments (without the program name) into mapSwitches and gives
// the instance name to pGlobals (may be null in tests). True when the
// command line is valid and no help was asked for; otherwise the help text
// (and, for a syntax error, the arguments) went to the standard output,
// mapSwitches is empty and bDaemon false.
bool ParseCommandLine(const std::vector<VLStringWCHAR>& xArgs, EventGlobals* pGlobals, SwitchMap& mapSwitches,
                      bool& bDaemon);

// The service entry's names for a program file and an instance.
using ServiceIdentity = VLServiceIdentity;
ServiceIdentity GetServiceIdentity(const VLStringWCHAR& sProgramFileSpec, const VLStringWCHAR& sInstance);

// Carries out the service action the switches name. True at once for
// "--daemon"; fnLoadConfiguration runs first when "--create-dirs" is given
// (its result does not matter). nExitCode receives the action's result code.
// False when the action failed.
bool PerformServiceActions(const SwitchMap& mapSwitches, const VLStringWCHAR& sProgramFileSpec,
                           const VLStringWCHAR& sInstance, const std::function<bool()>& fnLoadConfiguration,
                           std::int32_t& nExitCode);

}  // namespace vl::qv::event_monitor
