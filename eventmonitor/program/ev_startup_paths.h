// Where the event monitor finds its configuration at start-up.
#pragma once

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::event_monitor {

// The configuration folder of an instance: <common data>/Velmora Corporation/
// Quorvane-AD/Event/config[/<instance>] (below QV_ROOT when set). With bCreate
// it is created with its parents; without it a missing folder gives 28.
VLResult GetEventConfigFolder(const VLStringWCHAR& sInstance, bool bCreate, VLStringWCHAR& sFolder);

}  // namespace vl::qv::event_monitor
