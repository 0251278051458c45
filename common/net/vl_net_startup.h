// The networking subsystem's process-wide objects, built in their fixed order
// at the start of main (they are function-local statics and are destroyed in
// the reverse order at exit): the connection deadline watchdog, the OpenSSL
// binding, the socket library, the zlib binding.
#pragma once

namespace vl::comm {

void StartNetworking();

}  // namespace vl::comm
