/*
 * Runs IPv4 listening sockets that one thread may close while another is blocked in accept. Each
 * accept counts itself in m_inside under m_lock, then waits without the lock. Close shuts the
 * socket down to wake it and parks the descriptor in m_stale until the count is 0, so its number
 * cannot be reused under a running accept. The TLS listener adds a TLS object to the same raw
 * accept.
 */
#include "netstack/wl_listener.h"

#include "netstack/wl_address.h"
#include "netstack/wl_errors.h"
#include "netstack/wl_tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace wirelane2 {

server::server(const char* bind_address, int32_t port, const char* channel_name)
    : m_channelName(channel_name ? channel_name : ""), m_port(static_cast<uint16_t>(port & 0xFFFF)) {
    std::snprintf(m_bindAddress, sizeof m_bindAddress, "%s", bind_address ? bind_address : "0.0.0.0");
}

// No Accept may still be running here, since AcceptRaw takes m_lock again after its wait.
server::~server() {
    server::Close(0);
}

bool server::Open() {
    std::lock_guard lock(m_lock);
    if (m_open.load()) return true;
    // SO_REUSEADDR lets a resumed listener bind again over connections in TIME_WAIT.
    int32_t error = 0;
    int fd = OpenBoundSocket(SOCK_STREAM, m_bindAddress, m_port, true, error);
    // A backlog of the system's size: a crowd that reconnects at once must not
    // fill the queue so that another client's connection attempt is dropped.
    if (fd >= 0 && ::listen(fd, SOMAXCONN) != 0) {
        error = LastWsaError();
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        m_lastError = error;
        return false;
    }
    m_socket = fd;
    m_open = true;
    return true;
}

// Call with m_lock held and m_inside at 0. Several descriptors can be waiting if the listener was
// closed and reopened while an accept had not yet left.
void server::ReleaseLocked() {
    for (int fd : m_stale) ::close(fd);
    m_stale.clear();
}

bool server::Close(uint16_t delay_ms) {
    if (!m_open.load()) return true;
    // Sleeps without the lock and with m_open still true, so connections are accepted during the
    // delay. Another Close may finish meanwhile, hence the second check.
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::lock_guard lock(m_lock);
    if (!m_open.load()) return true;
    // Cleared before the shutdown, so the woken accept neither retries nor records its failure as
    // an error.
    m_open = false;
    if (m_socket >= 0) {
        // Wakes a blocked accept; the descriptor goes when no accept is inside.
        ::shutdown(m_socket, SHUT_RDWR);
        m_stale.push_back(m_socket);
        m_socket = -1;
        if (m_inside == 0) ReleaseLocked();
    }
    return true;
}

int server::AcceptRaw(char* address, int32_t* port) {
    int listening;
    {
        std::lock_guard lock(m_lock);
        if (!m_open.load() || m_socket < 0) return -1;
        listening = m_socket;
        ++m_inside;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && m_open.load());
    // Fetched before ReleaseLocked, whose close calls may change errno.
    int32_t error = fd < 0 ? LastWsaError() : 0;
    {
        std::lock_guard lock(m_lock);
        if (--m_inside == 0) ReleaseLocked();
        if (fd < 0) {
            if (m_open.load()) m_lastError = error;
            return -1;
        }
    }
    if (address) inet_ntop(AF_INET, &peer.sin_addr, address, 16);
    if (port) *port = ntohs(peer.sin_port);
    return fd;
}

int server::Accept(char* address, SSL** /*tls*/, int32_t* port) {
    return AcceptRaw(address, port);
}

void server::CloseAccepted(int socket) {
    if (socket < 0) return;
    std::lock_guard lock(m_lock);
    // Refuses the listener's own descriptors, current or parked, which Close and ReleaseLocked
    // must retire; closing one here would lead to a second close later.
    if (socket == m_socket || std::find(m_stale.begin(), m_stale.end(), socket) != m_stale.end()) return;
    ::close(socket);
}

sserver::sserver(const char* bind_address, int32_t port, SSL_CTX* context)
    : server(bind_address, port, ""), m_context(context) {}

int sserver::Accept(char* address, SSL** tls, int32_t* port) {
    int fd = AcceptRaw(address, port);
    if (fd < 0) return -1;
    SSL* object = m_context ? SSL_new(m_context) : nullptr;
    // With a null context every accepted connection ends here. The result -1 then concerns this
    // connection only: the listener stays open and LastError gives -1.
    if (!object || !BindTlsSocket(object, fd)) {
        if (object) SSL_free(object);
        SetLastError(-1);
        CloseAccepted(fd);
        return -1;
    }
    if (tls) *tls = object;
    return fd;
}

}  // namespace wirelane2
