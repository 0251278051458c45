// Percent-encoding and -decoding of URL components, query strings, form
// bodies and cookie values. All text is narrow.
#pragma once

#include <string>

namespace vl {

// Keeps A-Z a-z 0-9 * - . _ and writes every other byte as %XX (upper-case
// hex). Output may be the input object. Always true.
bool URLEncode(std::string& out, const std::string& in);
bool URLEncodeUTF8(std::string& out, const std::string& in);
// The encoded text is pure ASCII, so its ISO-8859-1 form is the same bytes.
bool URLEncodeToLatin1(std::string& out, const std::string& in);

// "%" and two characters read as strtoul base 16 reads them, "+" as a space.
// False with an empty output on a cut-short or unreadable escape.
bool URLDecode(const std::string& in, std::string& out);
bool URLDecodeFormValue(const std::string& in, std::string& out);
// Decodes, then reads the bytes as ISO-8859-1 and stores them as UTF-8.
bool URLDecodeLatin1ToUTF8(const std::string& in, std::string& out);

}  // namespace vl
