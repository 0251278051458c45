/*
 * Calls four accessors and drops the references they return, since only the construction on first
 * use matters here.
 */
#include "common/net/vl_net_startup.h"

#include "common/net/vl_network.h"
#include "common/net/vl_openssl.h"
#include "common/net/vl_socket_server.h"
#include "common/net/vl_zlib.h"

namespace vl::comm {

void StartNetworking() {
    VLNetwork::Instance();
    VLOpenSSLLibrary::Instance();
    VLSocketLibrary::Instance();
    VLZLibLibrary::Instance();
}

}  // namespace vl::comm
