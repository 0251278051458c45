// A store write that fails for a cause that passes by itself (a full disk, a
// quota, an interrupted call, descriptors or memory short for a moment) is
// tried again with a growing wait while the writing thread reports itself
// failing; any other failure waits for an administrator.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"

namespace vl::qv::event_monitor {

// Waits between the attempts: doubling from the first to the last.
inline constexpr std::uint32_t kWriteRetryFirstMs = 500;
inline constexpr std::uint32_t kWriteRetryLastMs = 60000;

bool IsTransientWriteFailure(VLResult r);

}  // namespace vl::qv::event_monitor
