// Narrow-text helpers and the sleep that only the event monitor uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl {

// Sleeps the whole time and returns true. On Windows an I/O completion or an
// APC could end the sleep early (false); nothing on Linux delivers those.
bool AlertableSleep(std::uint32_t milliseconds);

// Two upper-case hexadecimal digits per byte, high half first. The output is
// emptied first; a count of 0 gives "" and 0; a null pointer with a count 11.
VLResult HexEncode(std::string& out, const void* bytes, std::size_t length);

// The byte read as ISO-8859-1, appended to the wide text.
VLStringWCHAR& AppendLatin1Char(VLStringWCHAR& target, char c);
// UTF-8 form of a NUL-terminated ISO-8859-1 text (null: empty).
std::string Latin1CStringToUTF8(const char* psz);
// Appends the UTF-8 form of a NUL-terminated ISO-8859-1 text (null: nothing).
std::string& AppendLatin1AsUTF8(const char* psz, std::string& target);

}  // namespace vl
