// The stage of a pass still to come: the event records. It is one call of
// the frame; its work arrives with the event records.
#include "eventmonitor/service/ev_processor.h"

namespace vl::qv::event_monitor {

void EventProcessor::CreateEventRecords(ProcessorRun& /*xRun*/) {}

}  // namespace vl::qv::event_monitor
