// A loopback port for a test server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <random>
#include <set>

namespace qvtest {

// A port below the ephemeral range that binds now and was not handed out
// before in this process: a port the kernel just used may still have
// connections in TIME_WAIT, which can reset a new connection to it.
inline std::uint16_t FreeLoopbackPort() {
    static std::mutex s_lock;
    static std::set<std::uint16_t> s_used;
    static std::mt19937 s_random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
    std::lock_guard<std::mutex> g(s_lock);
    for (;;) {
        const auto port = static_cast<std::uint16_t>(20000 + s_random() % 12000);
        if (!s_used.insert(port).second) continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        ::close(fd);
        if (ok) return port;
    }
}

}  // namespace qvtest
