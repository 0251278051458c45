/*
 * Turns host names and dotted-quad text into IPv4 addresses and makes bound sockets from them.
 * Literal addresses are converted directly and only other names reach the system resolver; a local
 * address is never looked up. Socket failures come back as Winsock numbers in the caller's error
 * argument.
 */
#include "netstack/wl_address.h"

#include "netstack/wl_errors.h"
#include "netstack/wl_tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wirelane2 {

bool ResolveIPv4(const char* host, in_addr& address) {
    if (!host) return false;
    if (TcpSocket::IsDottedQuad(host)) {
        address.s_addr = inet_addr(host);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

int OpenBoundSocket(int type, const char* address, int32_t port, bool reuse, int32_t& error) {
    in_addr_t local = address ? inet_addr(address) : INADDR_NONE;
    if (local == INADDR_NONE && (!address || std::strcmp(address, "255.255.255.255") != 0)) {
        error = WsaError(EADDRNOTAVAIL);
        return -1;
    }
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = LastWsaError();
        return -1;
    }
    if (reuse) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = local;
    endpoint.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        // Read the error before closing, because close may overwrite errno.
        error = LastWsaError();
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace wirelane2
