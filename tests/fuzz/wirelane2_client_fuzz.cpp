// Fuzz target for wirelane2's client reading a response: the input is what a
// server sends back on one connection (over a socketpair), read by a real
// client handle through the exports as a host reads it: the head, then the
// body by its Content-Length or chunk by chunk until a chunk of 0 or a
// failure. No crash, no leak, no hang; a chunk call's result and length agree;
// a failure carries a last error; the chunks never hold more bytes than came.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netstack/wirelane2.h"
#include "netstack/wl_client_interface.h"

namespace {

using wirelane2::ClientNetworkInterface;

void Check(bool condition) {
    if (!condition) std::abort();
}

void ReadResponse(WLClientHandle* handle, std::size_t size) {
    char value[64];
    if (CNIGetResponseHeaderValue("Transfer-Encoding: ", value, sizeof value, handle) >= 0) {
        std::size_t total = 0;
        for (int i = 0; i < 64; ++i) {
            int32_t length = 7;
            const void* chunk = CNIReceiveChunk(&length, 0, handle);
            Check(length >= -1 && length < 10000000);
            Check((chunk != nullptr) == (length > 0));
            if (length > 0) {
                total += static_cast<std::size_t>(length);
                Check(total <= size);
                volatile char last = static_cast<const char*>(chunk)[length - 1];
                (void)last;
                continue;
            }
            if (length < 0) Check(CNIGetLastNetError(handle) != 0);
            return;
        }
        return;
    }
    if (CNIGetResponseHeaderValue("Content-Length: ", value, sizeof value, handle) > 0) {
        const int32_t count = std::atoi(value);
        static char body[65536];
        if (count > 0 && count <= static_cast<int32_t>(sizeof body)) CNIReceiveBuff(count, body, 0, handle);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = InitWirelane() != 0;
    Check(initialised);
    if (size > 65536) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // The whole answer is queued before the request goes out (it fits the
    // socket's buffer), and its end is the end of the connection.
    const int buffer = 1 << 18;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    auto* client = new ClientNetworkInterface("127.0.0.1", 1, 0, false);
    WLClientHandle* handle = reinterpret_cast<WLClientHandle*>(client);
    if (client->Adopt(pair[0])) {
        if (CNISendGet("/", "Host: fuzz\r\n", 1, 0, handle)) ReadResponse(handle, size);
    } else {
        close(pair[0]);
    }
    CNIShutdown(handle);
    close(pair[1]);
    return 0;
}
