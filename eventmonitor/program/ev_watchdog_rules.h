// The watchdog's small rule that needs no workers: the salt mask of its lines.
#pragma once

#include "common/core/vl_string.h"

namespace vl::qv::event_monitor {

// The salt as the watchdog's lines show it: a fixed mask (with the low
// sodium flag the salt is the proxy password itself). An empty salt stays empty.
VLStringWCHAR MaskSalt(const VLStringWCHAR& sSalt);

}  // namespace vl::qv::event_monitor
