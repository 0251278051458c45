// Text rules shared by the server and the client: header look-up in a stored
// head, chunk sizes, reason phrases.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/net/vl_http_framing.h"

namespace wirelane2 {

// The value after `name` in a stored head (lines ended by one CR, NUL at the
// end). A null name gives the first line. The name matches only at the start
// of a line, letter case exact, so "X-Content-Length: " never answers for
// "Content-Length: ". Copies at most size - 1 characters and a NUL; -1 when
// the name is not found or no CR follows it (the buffer is then untouched).
int32_t LookUpHeader(const char* head, const char* name, char* buffer, uint32_t size);

// A whole chunk-size line as the server and the client read it: the one rule
// the engine's server keeps too ("zz", "0x1c", "-1", an empty line are no
// sizes, which another reader could size differently).
using vl::http::ParseChunkSizeLine;

// The reason phrase of a status code, or null when the table has none.
const char* ReasonPhrase(int32_t status);

}  // namespace wirelane2
