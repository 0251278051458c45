/*
 * Sends datagrams from a bound socket that another thread may close at the same moment. Send
 * counts itself in m_inside under m_lock and works outside the lock; Close marks the endpoint
 * closed at once but leaves the descriptor to the last Send still inside. Handles passed to
 * KeepUdpHandle are owned by a global list.
 */
#include "netstack/wl_udp.h"

#include "netstack/wl_address.h"
#include "netstack/wl_errors.h"
#include "netstack/wl_library.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace wirelane2 {

namespace {
std::mutex g_handlesLock;
std::vector<std::unique_ptr<UDPInterface>> g_handles;
}  // namespace

UDPInterface* KeepUdpHandle(UDPInterface* handle) {
    std::lock_guard lock(g_handlesLock);
    g_handles.emplace_back(handle);
    return handle;
}

UDPInterface::UDPInterface() : m_generation(CurrentGeneration()) {}

bool UDPInterface::LibraryOpen() {
    if (GenerationOpen(m_generation)) return true;
    Close();
    m_lastError = kWsaNotInitialised;
    return false;
}

UDPInterface::~UDPInterface() {
    if (m_socket >= 0) ::close(m_socket);
}

bool UDPInterface::Open(const char* address, int32_t port) {
    int32_t error = 0;
    int fd = OpenBoundSocket(SOCK_DGRAM, address, port, false, error);
    if (fd < 0) {
        m_lastError = error;
        return false;
    }
    m_socket = fd;
    m_open = true;
    return true;
}

void UDPInterface::Close() {
    std::lock_guard lock(m_lock);
    // The exchange lets just one of several Close calls go on to release the descriptor.
    if (!m_open.exchange(false)) return;
    if (m_inside > 0) {
        m_releasePending = true;
        return;
    }
    ::close(m_socket);
    m_socket = -1;
}

bool UDPInterface::Send(const void* data, int32_t length, const char* host, int32_t port) {
    // A zero-length datagram may come with null data; calls rejected here leave m_lastError
    // unchanged.
    if (length < 0 || (length > 0 && !data) || !host) return false;
    int fd;
    {
        std::lock_guard lock(m_lock);
        if (!m_open.load()) return false;
        fd = m_socket;
        // While counted, the descriptor stays open, so its number cannot be reused for another
        // socket during sendto.
        ++m_inside;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    bool resolved = ResolveIPv4(host, peer.sin_addr);
    if (!resolved) m_lastError = kWsaHostNotFound;
    bool ok = false;
    // Checked again because Close may have run while the host name was being resolved.
    if (resolved && m_open.load()) {
        ssize_t sent = ::sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        if (sent < 0) m_lastError = LastWsaError();
        ok = sent == length;
    }
    std::lock_guard lock(m_lock);
    // With two sends inside when Close is called, the first to leave takes m_inside from 2 to 1
    // and the second closes the socket.
    if (--m_inside == 0 && m_releasePending) {
        ::close(m_socket);
        m_socket = -1;
        m_releasePending = false;
    }
    return ok;
}

}  // namespace wirelane2
