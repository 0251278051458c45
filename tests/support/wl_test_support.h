// Test helpers: a socket pair with one end attached to a connection object,
// and a byte reader for the other end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace wirelane2::test {

struct SocketPair {
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair() {
        if (fds[1] >= 0) ::close(fds[1]);
    }
    int Ours() const { return fds[0]; }  // handed to the object under test
    int Peer() const { return fds[1]; }
    void Write(const std::string& bytes) const { (void)!::write(fds[1], bytes.data(), bytes.size()); }
    void ClosePeer() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    // What has arrived at the peer within a short wait.
    std::string Drain(int wait_ms = 100) const {
        std::string out;
        char buffer[8192];
        pollfd p{fds[1], POLLIN, 0};
        while (::poll(&p, 1, wait_ms) > 0) {
            ssize_t n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
            wait_ms = 20;
        }
        return out;
    }
    int fds[2] = {-1, -1};
};

}  // namespace wirelane2::test
