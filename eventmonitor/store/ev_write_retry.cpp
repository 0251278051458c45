#include "eventmonitor/store/ev_write_retry.h"

namespace vl::qv::event_monitor {

bool IsTransientWriteFailure(VLResult r) {
    switch (r) {
        case VLR_DISK_FULL:  // ENOSPC, EDQUOT
        case 10:             // EINTR, EMFILE, ENFILE
        case VLR_OUT_OF_MEMORY:
        case VLR_BUSY:  // EAGAIN
        case 264:       // EBUSY
            return true;
        default:
            return false;
    }
}

}  // namespace vl::qv::event_monitor
