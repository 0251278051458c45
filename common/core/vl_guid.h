// Bytes from the operating system's random source, hexadecimal encoding of
// bytes, GUID text <-> 16-byte binary form, and the
// split of a UNC path into server, share and remaining path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl {

// Fills the buffer from the kernel's CSPRNG (getrandom); the errno
// translation when it fails.
VLResult FillRandomBytes(void* buffer, std::size_t length);

// Two upper-case digits per byte, high half first. Length 0 gives "" and 0
// whatever the pointer; a null pointer with a length gives 11.
VLResult HexEncode(VLStringWCHAR& out, const void* bytes, std::size_t length);
VLResult HexEncodeString(const std::string& bytes, VLStringWCHAR& out);
void ByteToHexChars(std::uint8_t byte, char16_t& low, char16_t& high);
// True and high * 16 + low when both are hex digits.
bool HexCharToNibble(char16_t low, std::uint8_t& byte, char16_t high);

// A binary GUID is a 16-byte string: the first group little-endian 32-bit,
// the second and third little-endian 16-bit, then eight bytes in text order.
// Text is "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". 14 for a wrong length,
// 45 for anything but hex digits.
VLResult GUIDBytesToString(VLStringWCHAR& out, const std::string& bytes, bool upper);
// Accepts braces, hyphens, colons and white space between the 32 digits.
VLResult GUIDStringToBytes(const VLStringWCHAR& text, std::string& bytes);
VLResult NormalizeGUIDStringEx(VLStringWCHAR& out, const VLStringWCHAR& text, bool upper);
// The canonical form, or empty when the text is not a GUID.
VLStringWCHAR NormalizeGUIDString(bool upper, const VLStringWCHAR& text);

// \\server\share\path or \\?\UNC\server\share\path. The server is upper-cased
// without a dot (NetBIOS), lower-cased with one (DNS). 14 for an empty path,
// 45 without server and share.
VLResult SplitUNCPath(const VLStringWCHAR& path, VLStringWCHAR& server, VLStringWCHAR& share,
                      VLStringWCHAR& remaining);

}  // namespace vl
