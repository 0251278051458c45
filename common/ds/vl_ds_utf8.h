// Byte-run decoding used by the DN unescaper.
#pragma once

#include <string>

#include "common/core/vl_string.h"

namespace vl::ds {

// Decodes bytes as well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF) into UTF-16. Bytes that are not valid UTF-8 as a whole are
// taken one character per byte (ISO-8859-1), as older peers wrote them.
vl::VLStringWCHAR DecodeUTF8OrLatin1(const std::string& sBytes);

}  // namespace vl::ds
