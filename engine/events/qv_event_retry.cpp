/*
 * Chooses the wait before an event's next attempt from its last error and try count, and sets it
 * in the event.
 */
#include "engine/events/qv_event_retry.h"

#include "engine/events/qv_event.h"

namespace vl::qv::event {

std::int32_t GetRetryDelayFor(VLResult nLastError, std::int64_t nTryCount) {
    // Tested before the count, so a busy agent at try 60 gives 20, not 3600.
    if (nLastError == VLR_AGENT_BUSY) {
        return 20;
    }
    if (nTryCount < 3) {
        return 5;
    }
    if (nTryCount < 10) {
        return 30;
    }
    if (nTryCount < 20) {
        return 300;
    }
    if (nTryCount < 50) {
        return 600;
    }
    return 3600;
}

void ApplyRetryDelay(VLEvent& xEvent) {
    xEvent.SetRetryDelay(GetRetryDelayFor(xEvent.GetLastError(), xEvent.GetTryCount()));
}

}  // namespace vl::qv::event
