// IPv4 addresses of hosts and local endpoints.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace wirelane2 {

// A dotted quad as inet_addr reads it, else the first IPv4 address of the
// name; false when the name does not resolve.
bool ResolveIPv4(const char* host, in_addr& address);

// A socket of the type bound to a dotted-quad local address and port, or -1
// with the Winsock error (a text that is no dotted quad is refused: Linux
// would bind it as the broadcast address). reuse sets SO_REUSEADDR.
int OpenBoundSocket(int type, const char* address, int32_t port, bool reuse, int32_t& error);

}  // namespace wirelane2
