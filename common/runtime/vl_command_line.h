// What the command lines of both service programs share: switches written
// "name[:value]", the text a failed parse or a help request prints, and the
// systemd service entry with its four actions.
#pragma once

#include <functional>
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
