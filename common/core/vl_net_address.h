// Resolution of a host name or dotted address into IPv4 address texts, and
// the narrow field helpers its dotted-quad test uses.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/core/vl_result.h"

namespace vl {

// True with one or more "%u.%u.%u.%u" texts, or false with an empty list.
// A canonical dotted quad is returned as given without a look-up.
bool ResolveHostAddresses(const std::string& host, std::list<std::string>& addresses);
// The first entry of ResolveHostAddresses; false (empty text) when none.
bool ResolveFirstHostAddress(const std::string& host, std::string& address);
std::string GetFirstHostAddress(const std::string& host);

// Number of separator-delimited fields (occurrences + 1); 0 when the
// separator is not one character or the text is empty.
std::int32_t CountFieldsA(const std::string& separator, const std::string& text);
// Field number index (1-based; -1 = the last one). 14 for a bad separator,
// an empty text, index 0 or below -1, or an index past the last field.
VLResult GetFieldA(const std::string& separator, const std::string& text, std::string& field,
                   std::int32_t index);

}  // namespace vl
