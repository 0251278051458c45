// Error numbers at the library's boundary: hosts compare Windows Sockets numbers.
#pragma once

#include <cstdint>

namespace wirelane2 {

// The Windows Sockets number of an errno value (10000 + errno for one that has none).
int32_t WsaError(int err);
// WsaError of the current errno.
int32_t LastWsaError();

// "Host not found", for a name that does not resolve.
constexpr int32_t kWsaHostNotFound = 11001;
// "Not initialised": the call's handle belongs to a library that was closed.
constexpr int32_t kWsaNotInitialised = 10093;
// A chunked response body no reader can go on from (its connection is closed).
constexpr int32_t kChunkFramingBroken = -2007;

}  // namespace wirelane2
