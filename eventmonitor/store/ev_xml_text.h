// The event monitor's flat XML texts (queue entries, state files, replica
// entries, the sender's request): element readers that cut one element out
// of a document by plain text search, and element writers. These are not a
// parser: the first occurrence of a tag anywhere in the text decides, so a
// caller first cuts out its root element and reads the children from that.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/core/vl_list.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/net/vl_event_component.h"

namespace vl {

// Two hexadecimal digits (either case) per byte, high half first. Output
// emptied first and on failure; "" gives no bytes and 0; 14 odd length, 45
// a character that is no hexadecimal digit.
VLResult HexDecode(std::string& out, const std::string& hex);

}  // namespace vl

namespace vl::qv::event_monitor {

// The text between "<T>" and the first "</T>". An empty-element form ("<T/>"
// or "<T />") before the opening tag gives "" and 0. 14 empty document or
// tag; 45 none of the four forms occurs; 7 the opening tag is not first or
// not closed; with bUnescape the unescaping's code (out emptied).
VLResult XMLParseToString(const std::string& document, const std::string& tag, std::string& out,
                          bool bUnescape);
// Whole text a complete base-10 number in range, else 45; out 0 on failure.
VLResult XMLParseToUInt32(const std::string& document, const std::string& tag, std::uint32_t& out);
VLResult XMLParseToUInt64(const std::string& document, const std::string& tag, std::uint64_t& out);
// 0/1, or on/off, true/false, yes/no in any case; 45 otherwise (out false).
VLResult XMLParseToBool(const std::string& document, const std::string& tag, bool& out);
// Every element with the tag in document order, unescaped (empty elements
// give empty items); stops at the first element that is not closed.
VLResult XMLParseToList(const std::string& document, const std::string& tag, VLStringListA& out);
// The same over wide text, duplicates collapsed, in ordinal order.
VLResult XMLParseToSet(const VLStringWCHAR& tag, EventNameSet& out, const VLStringWCHAR& document);

// "<T>value</T>", "<T/>" for an empty value, "" for an empty tag.
std::string XMLElementFromUInt32(const std::string& tag, std::uint32_t value);
std::string XMLElementFromInt32(const std::string& tag, std::int32_t value);
std::string XMLElementFromUInt64(const std::string& tag, std::uint64_t value);
std::string XMLElementFromInt64(const std::string& tag, std::int64_t value);
// "1" or "0".
std::string XMLElementFromBool(const std::string& tag, bool value);
// The value XML-escaped.
std::string XMLElementFromString(const std::string& value, const std::string& tag);

// Replaces exactly "&lt;", "&gt;", "&amp;", "&#39;", "&apos;" and "&quot;";
// any other "&" gives 45 and leaves out unchanged. out may be in.
VLResult XMLUnescapeA(std::string& out, const std::string& in);

}  // namespace vl::qv::event_monitor
