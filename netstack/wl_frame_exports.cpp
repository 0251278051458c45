// The frame exports and the expiry action of each time-out kind.
#include "wirelane2.h"

#include "netstack/wl_library.h"
#include "netstack/wl_server_interface.h"
#include "netstack/wl_timeout_queue.h"

#include <cstdio>
#include <cstring>

namespace wirelane2 {

// The kind alone decides what entry.object is cast to, and nothing checks it: whoever queues an
// entry must pair them rightly.
void ExpireByKind(const TimeoutEntry& entry) {
    switch (static_cast<TimeoutKind>(entry.kind)) {
        case TimeoutKind::kServer:
            // The id limits the expiry to one connection; the server object itself goes on.
            static_cast<ServerNetworkInterface*>(entry.object)->CloseConnection(entry.connection_id);
            break;
        case TimeoutKind::kClient:
            ExpireClient(entry.object);
            break;
        case TimeoutKind::kUdp:
            ExpireUdp(entry.object);
            break;
        case TimeoutKind::kSmtp:
            ExpireSmtp(entry.object);
            break;
        default:
            break;
    }
}

}  // namespace wirelane2

using namespace wirelane2;

extern "C" {

WLBOOL InitWirelane(void) noexcept {
    try {
        NetworkLibrary* library = NetworkLibrary::Instance();
        // OpenSSL's set-up is all that can fail here; a library without it is no use.
        if (!library || library->Unusable() || !TimeoutQueue::Create()) {
            // Takes down whatever part of the set-up was already made.
            CloseWirelane();
            return 0;
        }
        SetInitialised(true);
        return 1;
    } catch (...) {
        CloseWirelane();
        return 0;
    }
}

// Clears the flag first, then stops serving, then destroys the library and the queue. Each step
// has its own try, so an exception in one does not skip the next, and none leaves this noexcept
// function.
void CloseWirelane(void) noexcept {
    SetInitialised(false);
    try {
        ServerNetworkInterface::StopAllServing();
    } catch (...) {
    }
    try {
        NetworkLibrary::Destroy();
    } catch (...) {
    }
    try {
        TimeoutQueue::Destroy();
    } catch (...) {
    }
}

WLBOOL WirelaneVersion(char* buffer, int32_t length) noexcept {
    if (!buffer || length <= 0) return 0;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d.%d.%d.%d", 1, 0, 0, 29);
    if (n >= length) return 0;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return 1;
}

}  // extern "C"
