// Server status and processing control: ServerStatus.html, the landing page,
// and the pair that stops event processing with a reason or starts it again.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::engine {
class EventMonitor;
}

namespace vl::qv::ui {

// The monitor's "Partial replica" and "Change detection" cells at nNow. A
// monitor whose heartbeats are overdue (three of its heartbeat intervals as
// the registry learned them; 60 s each until known) is not reporting: both
// cells say so with the time of its last heartbeat instead of what it last
// told. A monitor that stopped cleanly said so in its last heartbeat: its
// change detection is not running.
struct MonitorStatusTexts {
    VLStringWCHAR sReplica;
    VLStringWCHAR sChangeDetection;
};
MonitorStatusTexts GetMonitorStatusTexts(const vl::qv::engine::EventMonitor& xMonitor, std::int64_t nNow);

// Processing state and stop reason, the one registered event monitor (its
// tags stay as they are with none or several), server, proxy and
// administrators group. Never fails on a look-up: its tags stay.
VLResult ServerStatusPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
VLResult StopProcessingEventsPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                                  UIMsgHandlerParam& xParam);
// Stops processing with "Reason" (required, its first 256 characters) while
// the engine processes, else starts it; then the status page.
VLResult StopProcessingEventsAction(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                                    UIMsgHandlerParam& xParam);

}  // namespace vl::qv::ui
