// XML text helpers. Records are handled as plain text, never parsed into a
// tree: find the first element of a name and take its inner text, collect all
// elements of a name, write one element with optional layout, escape and
// unescape the five special characters, split text at a delimiter.
//
// Matching is by the exact, case-sensitive tag text; the forms searched for a
// tag T are <T>, </T>, <T/> and <T />, and the first occurrence in the whole
// text wins. The wide set works on UTF-16; the narrow "A" set on UTF-8 bytes
// (no unescaping, no keeping of tags, no layout). Nothing throws for bad
// input: failures are result codes (0, 7 malformed, 14 bad argument, 45
// absent or invalid) with the output cleared, or an empty text from writers.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl {

// Layout flags of PutXMLElement (only the three low bits count).
inline constexpr std::uint32_t XMLLayoutLine = 1;      // indentation, element, CR LF
inline constexpr std::uint32_t XMLLayoutBlock = 2;     // value on its own line, one TAB deeper
inline constexpr std::uint32_t XMLLayoutFragment = 4;  // value brings its own line breaks

// --- Reading one element (wide) ------------------------------------------------
VLResult GetXMLElement(const VLStringWCHAR& xml, const VLStringWCHAR& tag, VLStringWCHAR& value,
                       bool unescape = false, bool keepTags = false);
VLResult GetXMLElementUInt32(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::uint32_t& value);
VLResult GetXMLElementInt32(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::int32_t& value);
VLResult GetXMLElementUInt64(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::uint64_t& value);
VLResult GetXMLElementUInt64Alt(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::uint64_t& value);
VLResult GetXMLElementInt64(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::int64_t& value);
// 0/1 as numbers, else on/off/true/false/yes/no in any case; otherwise 45.
VLResult GetXMLElementBool(const VLStringWCHAR& xml, const VLStringWCHAR& tag, bool& value);

// Every element of the name in document order; 0 with an empty list when
// there is none; an unclosed last element is ignored.
VLResult GetXMLElementList(const VLStringWCHAR& xml, const VLStringWCHAR& tag, VLStringListW& values,
                           bool unescape = false, bool keepTags = false);

// --- Writing one element (wide) ------------------------------------------------
// depth -1 or an empty tag give an empty text. An empty value gives <T/>.
VLStringWCHAR PutXMLElement(const VLStringWCHAR& value, const VLStringWCHAR& tag, std::int32_t depth,
                            std::uint32_t flags, bool escape);
VLStringWCHAR PutXMLElementString(const VLStringWCHAR& value, const VLStringWCHAR& tag, bool escape);
VLStringWCHAR PutXMLElementUInt32(std::uint32_t value, const VLStringWCHAR& tag, std::int32_t depth,
                                  std::uint32_t flags);
VLStringWCHAR PutXMLElementInt32(std::int32_t value, const VLStringWCHAR& tag, std::int32_t depth,
                                 std::uint32_t flags);
VLStringWCHAR PutXMLElementUInt64(std::uint64_t value, const VLStringWCHAR& tag, std::int32_t depth,
                                  std::uint32_t flags);
VLStringWCHAR PutXMLElementInt64(std::int64_t value, const VLStringWCHAR& tag, std::int32_t depth,
                                 std::uint32_t flags);
VLStringWCHAR PutXMLElementBool(bool value, const VLStringWCHAR& tag, std::int32_t depth,
                                std::uint32_t flags);
VLStringWCHAR PutXMLElementUInt32Flat(std::uint32_t value, const VLStringWCHAR& tag);
VLStringWCHAR PutXMLElementInt32Flat(std::int32_t value, const VLStringWCHAR& tag);
VLStringWCHAR PutXMLElementUInt64Flat(std::uint64_t value, const VLStringWCHAR& tag);
VLStringWCHAR PutXMLElementInt64Flat(std::int64_t value, const VLStringWCHAR& tag);

// --- Escaping --------------------------------------------------------------------
// & < > ' " become &amp; &lt; &gt; &#39; &quot;. Output may be the input.
VLResult XMLEscape(VLStringWCHAR& out, const VLStringWCHAR& in);
// Also accepts &apos;. Any other entity or a bare '&' gives 45, output unchanged.
VLResult XMLUnescape(VLStringWCHAR& out, const VLStringWCHAR& in);
VLResult XMLEscapeA(std::string& out, const std::string& in);

// --- Splitting (14 for an empty delimiter; empty text gives no pieces) ---------
VLResult SplitWString(const VLStringWCHAR& delimiter, const VLStringWCHAR& text, VLStringListW& out);
VLResult FindAllOccurrences(VLOffsetList& out, const VLStringWCHAR& text, const VLStringWCHAR& delimiter);
VLResult SplitAtPositions(const VLStringWCHAR& text, const VLOffsetList& positions, VLStringListW& out,
                          std::size_t delimiterLength);
VLResult SplitString(VLStringListA& out, const std::string& text, const std::string& delimiter);
VLResult FindAllOccurrencesVectorA(const std::string& text, const std::string& delimiter, VLOffsetList& out);
VLResult SplitAtPositionsVectorA(const std::string& text, const VLOffsetList& positions,
                                 std::size_t delimiterLength, VLStringListA& out);

// --- Narrow (UTF-8) set ----------------------------------------------------------
// On the UTF-8 of a text these give what the wide forms give on the text
// itself: tags and entities are ASCII, and no byte of a longer UTF-8
// character is ASCII. The raw inner text, never unescaped.
VLResult GetXMLElementA(const std::string& xml, const std::string& tag, std::string& value);
VLResult GetXMLElementUInt32A(const std::string& xml, const std::string& tag, std::uint32_t& value);
VLResult GetXMLElementInt32A(const std::string& xml, const std::string& tag, std::int32_t& value);
VLResult GetXMLElementUInt64A(const std::string& xml, const std::string& tag, std::uint64_t& value);
VLResult GetXMLElementInt64A(const std::string& xml, const std::string& tag, std::int64_t& value);
VLResult GetXMLElementListA(const std::string& xml, const std::string& tag, VLStringListA& values);
// XMLUnescape and PutXMLElement (with layout) on UTF-8.
VLResult XMLUnescapeA(std::string& out, const std::string& in);
std::string PutXMLElementLayoutA(const std::string& value, const std::string& tag, std::int32_t depth,
                                 std::uint32_t flags, bool escape);
std::string PutXMLElementA(const std::string& value, const std::string& tag, bool escape);
std::string PutXMLElementStringA(const std::string& value, const std::string& tag, bool escape);
std::string PutXMLElementInt32A(std::int32_t value, const std::string& tag);
std::string PutXMLElementUInt32A(std::uint32_t value, const std::string& tag);
std::string PutXMLElementUInt64A(std::uint64_t value, const std::string& tag);
// The text widened from UTF-8 and converted base 10 (no validation).
std::int32_t UTF8ToLong(const std::string& sUTF8);
std::uint64_t UTF8ToUInt64(const std::string& sUTF8);

}  // namespace vl
