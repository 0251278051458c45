// The change detector and the processor as the shell sees them.
#pragma once

#include <memory>

#include "eventmonitor/program/ev_shell_worker.h"

namespace vl::qv::event_monitor {

class EventGlobals;

// Workers bound to the shared state pxGlobalData on Initialize.
std::unique_ptr<EventShellWorker> MakeEventMonitorWorker(EventGlobals* pxGlobalData);
std::unique_ptr<EventShellWorker> MakeEventProcessorWorker(EventGlobals* pxGlobalData);

}  // namespace vl::qv::event_monitor
