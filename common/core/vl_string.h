// Strings and number text: the library's UTF-16 string, building, formatting,
// concatenating, comparing, converting, trimming, splitting and parsing text.
//
// Text in memory is UTF-16 (vl::VLStringWCHAR = std::u16string). Narrow strings
// (std::string) carry UTF-8 or ISO-8859-1: where a name does not say UTF8 the
// narrow side is ISO-8859-1 (each byte is the code point of the same value).
// Every function works on UTF-16 code units one at a time (no surrogate
// pairing, no normalisation), except that the UTF-8 codec joins valid pairs.
//
// Null pointers: functions that take a C string accept null as the empty
// string. Positions past the end raise std::out_of_range.
// Nothing here keeps state; any thread may call any function on its own
// strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/vl_format.h"
#include "common/core/vl_result.h"

namespace vl {

using VLStringWCHAR = std::u16string;
// Ordered list of narrow strings filled by the narrow splitters.
using VLStringListA = std::vector<std::string>;
// Ordered list of wide strings (for the wide splitters).
using VLStringListW = std::vector<VLStringWCHAR>;
// Ordered list of occurrence offsets.
using VLOffsetList = std::vector<std::uint32_t>;

// "Take the rest" count for the substring functions.
inline constexpr std::size_t kWholeRest = static_cast<std::size_t>(-1);

// --- Building and assigning wide strings -------------------------------------
VLStringWCHAR MakeEmptyWString();
VLStringWCHAR MakeWString(const char16_t* psz);                      // null: empty
VLStringWCHAR MakeWStringN(const char16_t* p, std::size_t nLength);  // null or 0: empty
VLStringWCHAR CopyWString(const VLStringWCHAR& s);
VLStringWCHAR MakeWStringFromLatin1(const char* psz);                            // null: empty
VLStringWCHAR& AssignWString(VLStringWCHAR& target, const char16_t* psz);        // null empties
VLStringWCHAR& AssignWStringFromLatin1(const char* psz, VLStringWCHAR& target);  // null empties
VLStringWCHAR& AssignWStringFromChar(VLStringWCHAR& target, char c);             // NUL gives length 1
VLStringWCHAR& AppendWString(VLStringWCHAR& target, const VLStringWCHAR& s);
VLStringWCHAR& AppendLatin1ToWString(const char* psz, VLStringWCHAR& target);  // null: nothing
// Appends c unless the target already ends with it (an empty target gets it).
VLStringWCHAR& AppendCharIfMissing(char16_t c, VLStringWCHAR& target);
std::pair<VLStringWCHAR, VLStringWCHAR> MakeWStringPair(const VLStringWCHAR& key, const VLStringWCHAR& value);

// --- Building and assigning narrow strings -----------------------------------
std::string MakeEmptyString();
std::string MakeString(const char* psz);  // null: empty
std::string CopyString(const std::string& s);
std::string CopyUTF8String(const std::string& s);
std::string CopyStringChecked(const std::string& s);
std::string CopyStringChecked2(const std::string& s);
std::string CopyUTF8StringChecked(const std::string& s);
std::string& AssignString(const char* psz, std::string& target);   // null empties
std::string& AppendCString(const char* psz, std::string& target);  // null: nothing
// Empties the target; returns its (NUL-terminated, empty) buffer.
char* ClearString(std::string& target);
std::string MakeUTF8String(const char16_t* psz);                               // null: empty
std::string& AssignUTF8FromWString(const char16_t* psz, std::string& target);  // null empties
std::string& AppendWStringAsUTF8(std::string& target, const char16_t* psz);    // null: nothing
std::string& AppendWStringAsUTF8(std::string& target, const VLStringWCHAR& s);
// Same, with the operands in the (wide text, narrow target) order.
std::string& AppendWStringAsUTF8(const VLStringWCHAR& s, std::string& target);
std::string& AssignUTF8FromLatin1(const char* psz, std::string& target);  // null empties
std::string& AssignUTF8FromChar(std::string& target, char c);             // one or two bytes

// --- Concatenation (new strings; operands unchanged) --------------------------
VLStringWCHAR ConcatWString(const VLStringWCHAR& left, const VLStringWCHAR& right);
VLStringWCHAR ConcatWStringPtr(const VLStringWCHAR& left, const char16_t* pszRight);  // null: nothing
VLStringWCHAR ConcatPtrWString(const char16_t* pszLeft, const VLStringWCHAR& right);  // null: nothing
VLStringWCHAR ConcatWStringLatin1(const VLStringWCHAR& left, const char* pszRight);   // null: nothing
// "Effective Membership for '" followed by right.
VLStringWCHAR ConcatLatin1WString(const VLStringWCHAR& right);
// Left widened from ISO-8859-1 (null: nothing), then right.
VLStringWCHAR ConcatLatin1WString(const char* pszLeft, const VLStringWCHAR& right);
VLStringWCHAR ConcatWStrings(const VLStringWCHAR& left, const std::string& rightUTF8);
std::string ConcatString(const std::string& left, const std::string& right);

// --- Substrings -----------------------------------------------------------------
// Up to nCount units from nPos (kWholeRest or any count past the end: the rest).
// nPos > length throws std::out_of_range; nPos == length gives "".
VLStringWCHAR SubWString(const VLStringWCHAR& source, std::size_t nPos, std::size_t nCount = kWholeRest);
// Same, in the (count, position, source) order some callers use; count -1 = rest.
VLStringWCHAR SubWString(std::size_t nCount, std::size_t nPos, const VLStringWCHAR& source);
std::string SubString(const std::string& source, std::size_t nPos, std::size_t nCount = kWholeRest);
std::string SubUTF8String(const std::string& source, std::size_t nPos,
                          std::size_t nCount = kWholeRest);  // byte positions

// --- Numbers to text --------------------------------------------------------------
VLStringWCHAR MakeWStringFromInt(std::int32_t n);                            // "%d"
VLStringWCHAR MakeWStringFromUInt(std::uint32_t n);                          // "%u"
VLStringWCHAR MakeWStringFromInt64(std::int64_t n);                          // "%lld"
VLStringWCHAR MakeWStringFromUInt64(std::uint64_t n);                        // "%llu"
VLStringWCHAR& FormatWStringUInt64(VLStringWCHAR& target, std::uint64_t n);  // "%llu", replaces

// --- Text to numbers --------------------------------------------------------------
// The C library's strtol-family rules in the width named (a 32-bit "long", as
// Windows has it, whatever the host's): leading white space skipped, optional sign (an
// unsigned conversion negates in unsigned arithmetic), base 16 takes an
// optional 0x, base 0 picks 8/10/16 by prefix, stops at the first non-digit,
// no digits gives 0, out of range gives the type's limit (errno = ERANGE).
// Validators: false for empty text; true only when the whole counted text
// converts without a range error (trailing blanks, NUL, '.' make it invalid).
std::uint32_t WStringToULong(const VLStringWCHAR& s, int nBase);
bool IsValidULong(const VLStringWCHAR& s, int nBase);
std::int32_t WStringToLong(const VLStringWCHAR& s);  // base 10
bool IsValidLong(const VLStringWCHAR& s);
std::uint64_t WStringToUInt64(const VLStringWCHAR& s);  // base 10
std::int64_t WStringToInt64(const VLStringWCHAR& s);    // base 10, strtoll rules (no validator)
bool IsValidUInt64(const VLStringWCHAR& s);
bool IsValidInt64(const VLStringWCHAR& s);        // base 10, the signed 64-bit conversion
std::int32_t StringToLong(const std::string& s);  // base 10
bool IsValidLongA(const std::string& s);
std::uint64_t StringToUInt64(const std::string& s);  // base 10
std::uint32_t UTF8ToULong(const std::string& sUTF8, int nBase);

// --- Comparison: exactly -1, 0 or 1 (-1: left sorts first) ------------------------
int CompareWString(const VLStringWCHAR& left, const VLStringWCHAR& right);  // unsigned units
int CompareWStringNoCase(const VLStringWCHAR& left, const VLStringWCHAR& right);
int CompareString(const std::string& left, const std::string& right);        // signed bytes
int CompareStringNoCase(const std::string& left, const std::string& right);  // signed bytes
int CompareStringBytes(const std::string& left, const std::string& right);   // unsigned bytes
// Null sorts before non-null, two nulls are equal (whatever the lengths);
// otherwise unsigned bytes over the shorter length, then the shorter first.
int CompareBuffers(const void* pLeft, const void* pRight, std::size_t nLeft, std::size_t nRight);
int CompareStringData(const std::string& left, const std::string& right);
int CompareUTF8String(const std::string& left, const std::string& right);
int CompareUTF8StringNoCase(const std::string& left, const std::string& right);

// --- Case: one code unit (or byte) at a time, never depending on the process
// locale. Wide: Unicode simple case mapping of the BMP, one unit to one unit
// (surrogates unchanged). Narrow: ASCII letters only (so UTF-8 stays intact).
char16_t ToLowerW(char16_t c) noexcept;
char16_t ToUpperW(char16_t c) noexcept;
char ToLowerA(char c) noexcept;
char ToUpperA(char c) noexcept;
VLStringWCHAR& LowerCaseWString(VLStringWCHAR& target);
VLStringWCHAR& UpperCaseWString(VLStringWCHAR& target);
VLStringWCHAR LowerCasedWString(const VLStringWCHAR& s);
VLStringWCHAR UpperCasedWString(const VLStringWCHAR& s);
std::string& LowerCaseString(std::string& target);

// --- Trimming, collapsing, removal and counting -----------------------------------
VLStringWCHAR& TrimTrailingChar(VLStringWCHAR& target, char16_t c);
VLStringWCHAR& TrimLeadingChar(char16_t c, VLStringWCHAR& target);
std::string& TrimTrailingCommas(std::string& target);
VLStringWCHAR TrimChars(const VLStringWCHAR& text, const VLStringWCHAR& set);
VLStringWCHAR TrimBlanks(const VLStringWCHAR& text);  // set " \t"
// Every run of spaces/tabs (leading and trailing too) becomes one space.
VLStringWCHAR CollapseBlanks(const VLStringWCHAR& text);
VLStringWCHAR RemoveChars(const VLStringWCHAR& text, const VLStringWCHAR& set);
std::string RemoveSubstring(const std::string& text, const std::string& sub);
VLStringWCHAR& TruncateAtNul(VLStringWCHAR& target);
// Overwrites every unit with 0 (not optimised away), then empties the string.
VLStringWCHAR& SecureClearWString(VLStringWCHAR& target);
std::string& SecureClearString(std::string& target);
std::uint32_t CountChar(const VLStringWCHAR& text, char16_t c);
std::uint32_t CountQuotes(const std::string& text);  // bytes of value 34

// --- Encoding conversion (new strings; whole counted source, NULs included) ----
// Malformed input is replaced, never rejected: an invalid UTF-8 sequence
// (each maximal invalid subpart) and an unpaired surrogate become U+FFFD; a
// unit that ISO-8859-1 cannot hold becomes '?'.
std::string WStringToUTF8(std::u16string_view s);
VLStringWCHAR UTF8ToWString(std::string_view s);
std::string WStringToLatin1(std::u16string_view s);
VLStringWCHAR Latin1ToWString(std::string_view s);
std::string Latin1ToUTF8(std::string_view s);
// Appending forms (no temporary): used by the formatter and the codecs above.
void AppendUTF8FromWide(std::string& out, std::u16string_view s);
// True when the bytes were well-formed UTF-8 throughout (nothing replaced).
bool AppendWideFromUTF8(VLStringWCHAR& out, std::string_view s);
void AppendLatin1FromWide(std::string& out, std::u16string_view s);
void AppendWideFromLatin1(VLStringWCHAR& out, std::string_view s);

// --- Splitting narrow text (result codes: 14 for an empty delimiter, else 0) -----
// Clears out; 0 with no pieces for empty text; a,,b -> "a","","b"; ",a," -> "","a","".
VLResult SplitStringToList(const std::string& delimiter, const std::string& text, VLStringListA& out);
// Clears out; offsets of every non-overlapping occurrence, left to right.
VLResult FindAllOccurrencesA(VLOffsetList& out, const std::string& text, const std::string& delimiter);
// Clears out; one piece per position and one final piece.
VLResult SplitAtPositionsA(const std::string& text, const VLOffsetList& positions, VLStringListA& out,
                           std::size_t nDelimiterLength);

namespace http {
// UTF-8 -> ISO-8859-1 through UTF-16.
std::string Utf8ToLatin1(std::string_view s);
}  // namespace http

}  // namespace vl
