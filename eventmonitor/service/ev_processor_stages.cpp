// The stages of a pass still to come: the replica build and the event
// records. Each is one call of the frame; their work arrives with the replica
// build and the event records.
#include "eventmonitor/service/ev_processor.h"

namespace vl::qv::event_monitor {

void EventProcessor::BuildReplica(ProcessorRun& xRun, bool bFullBuild) {
    const ProcessorTestHooks xHooks = GetProcessorTestHooks();
    if (xHooks.fnBuild) xHooks.fnBuild(xRun, bFullBuild);
}

void EventProcessor::CreateEventRecords(ProcessorRun& /*xRun*/) {}

}  // namespace vl::qv::event_monitor
