#include "eventmonitor/program/ev_watchdog_rules.h"

namespace vl::qv::event_monitor {

VLStringWCHAR MaskSalt(const VLStringWCHAR& sSalt) {
    return sSalt.empty() ? VLStringWCHAR() : VLStringWCHAR(u"********");
}

}  // namespace vl::qv::event_monitor
