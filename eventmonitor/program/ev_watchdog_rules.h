// The watchdog's small rules that need no workers: the salt mask of its lines
// and what the heartbeat's status tells of the change detector and the replica.
#pragma once

#include <cstdint>

#include "common/core/vl_string.h"
#include "common/net/vl_event_component.h"

namespace vl::qv::event_monitor {

// The salt as the watchdog's lines show it: a fixed mask (with the low
// sodium flag the salt is the proxy password itself). An empty salt stays empty.
VLStringWCHAR MaskSalt(const VLStringWCHAR& sSalt);

// A running change detector whose poll has waited on the directory for more
// than a poll interval (a DC that does not answer waits out the operation
// time-out) is reported failing: its failures in a row as they stand (0:
// none counted yet) and, as its time stamp, the moment since which it waits.
// nAwaitingSince 0 (between polls) or no interval (0): the status unchanged.
EventSubsystemStatus DetectorStatus(EventSubsystemStatus s, std::int64_t nAwaitingSince,
                                    std::uint32_t nIntervalMs, std::int64_t nNow);

// The replica state the engine is shown: a replica still to be built is not
// "processing" even while the processor is in that mode.
std::uint32_t ReportedReplicaState(std::uint32_t nProcessingMode, bool bBuildRequired);

}  // namespace vl::qv::event_monitor
