// The back-off between failed attempts of an event: it grows with the number of
// failures in the event's current state, and a busy directory agent is retried
// on a short fixed delay that does not count as a try.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"

namespace vl::qv::event {

class VLEvent;

// "The agent is currently processing the maximum number of jobs."
inline constexpr VLResult VLR_AGENT_BUSY = 1036;

// The delay in seconds before the next attempt: 20 after VLR_AGENT_BUSY;
// otherwise by try count: below 3 (negative included) 5, 3-9 30, 10-19 300,
// 20-49 600, 50 and more 3600.
std::int32_t GetRetryDelayFor(VLResult nLastError, std::int64_t nTryCount);

// Sets the event's retry delay from its last error and try count.
void ApplyRetryDelay(VLEvent& xEvent);

}  // namespace vl::qv::event
