// The watchdog's small rules that need no workers: the salt mask of its
// lines and the table of controls.
#pragma once

#include <cstdint>

#include "common/core/vl_string.h"

namespace vl::qv::event_monitor {

// The salt as the watchdog's lines show it: a fixed mask (with the low
// sodium flag the salt is the proxy password itself). An empty salt stays empty.
VLStringWCHAR MaskSalt(const VLStringWCHAR& sSalt);

// The line SignalHandler logs for a control and whether the control wakes
// the watchdog (stop, pause, continue; Ctrl-C, Ctrl-Break).
bool DescribeControl(std::uint32_t nControl, bool bService, VLStringWCHAR& sLine);

}  // namespace vl::qv::event_monitor
