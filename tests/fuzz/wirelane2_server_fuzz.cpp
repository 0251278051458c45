// Fuzz target for wirelane2's server reading requests: the input is one
// connection's bytes, served by a real server handle (its worker reads the
// heads, refuses the ones another reader could frame differently, and runs the
// request callback), over a socketpair. The callback reads each body as a host
// does (SNIReceiveBuff for a Content-Length, SNIReceiveChunk until a chunk of
// 0) and answers. No crash, no leak, no hang; a chunk call's result and length
// agree; once a body could not be read whole, no further request is served on
// the connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "netstack/wirelane2.h"
#include "netstack/wl_server_interface.h"

namespace {

using wirelane2::ServerNetworkInterface;

void Check(bool condition) {
    if (!condition) std::abort();
}

// Set by the callback once a body read failed; the connection must end then.
std::atomic<bool> g_bodyFailed{false};

void ReadBody(WLServerHandle* server, uint64_t id) {
    char value[64];
    if (SNIGetHeaderValue("Transfer-Encoding: ", value, sizeof value, id, server) >= 0) {
        for (int i = 0; i < 64; ++i) {
            int32_t length = ServerNetworkInterface::kChunkLengthUnset;  // stays so without memory
            const void* chunk = SNIReceiveChunk(&length, 0, id, server);
            if (length == ServerNetworkInterface::kChunkLengthUnset) length = -1;
            Check(length >= -1 && length < 10000000);
            Check((chunk != nullptr) == (length > 0));
            if (length > 0) {
                volatile char last = static_cast<const char*>(chunk)[length - 1];
                (void)last;
                continue;
            }
            if (length < 0) g_bodyFailed = true;
            return;
        }
        return;
    }
    if (SNIGetHeaderValue("Content-Length: ", value, sizeof value, id, server) > 0) {
        const int32_t count = std::atoi(value);
        static char body[65536];
        if (count > 0 && count <= static_cast<int32_t>(sizeof body) &&
            SNIReceiveBuff(count, body, 0, id, server) != count)
            g_bodyFailed = true;
    }
}

void OnRequest(WLServerHandle* server, uint64_t id) {
    Check(!g_bodyFailed.load());
    Check(SNIGetRequest(id, server) != nullptr);
    ReadBody(server, id);
    SNISendMultiBufResponse("ok", 2, 2, "text/plain", nullptr, 0, 1, 0, id, server);
}

ServerNetworkInterface* Server() {
    static ServerNetworkInterface* server = [] {
        Check(InitWirelane() != 0);
        // No listener: the connections come from ServeConnection below.
        return new ServerNetworkInterface("127.0.0.1", -1, -1, 0, nullptr, false, OnRequest, nullptr);
    }();
    return server;
}

// Writes the input and reads every answer until the server closes, at once
// (a server blocked on an answer nobody reads would never close).
void Exchange(int fd, const std::uint8_t* data, std::size_t size) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    bool writing = true;
    if (size == 0) {
        shutdown(fd, SHUT_WR);
        writing = false;
    }
    char answer[16384];
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&p, 1, -1) < 0) continue;
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN) sent = size;  // the server closed: nothing more goes
            if (sent == size) {
                shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, answer, sizeof answer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    ServerNetworkInterface* server = Server();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    g_bodyFailed = false;
    if (!server->ServeConnection(pair[1], nullptr, false, "127.0.0.1", 1)) {
        close(pair[0]);
        return 0;
    }
    Exchange(pair[0], data, size);
    close(pair[0]);
    // The worker is done with this input once its connection has left the table.
    while (server->CurrentConnections() != 0) std::this_thread::yield();
    return 0;
}
