/*
 * Converts text between UTF-16, UTF-8 and ISO-8859-1 and supplies the string, number, case,
 * comparison, trimming and splitting helpers built on that. The appending codecs do the
 * transcoding into a caller's string, and most mixed-encoding builders and concatenators reach
 * them directly or through the forms that return a new string. Number parsing funnels into one
 * template, which either reports through errno or only answers yes or no. Comparisons likewise
 * share one loop with a per-function key. No function keeps data between calls, but the number
 * conversions do overwrite the calling thread's errno.
 */
#include "common/core/vl_string.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string.h>  // explicit_bzero

#include "common/core/vl_casetables.inc"

namespace vl {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Counts units up to the first zero unit, so p must not be null. Each caller tests its pointer
// first.
inline std::size_t WLen(const char16_t* p) {
    return std::char_traits<char16_t>::length(p);
}

// Three-way result from any signed difference or comparison.
inline int Sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

// --- Encoding conversion ----------------------------------------------------------

void AppendUTF8FromWide(std::string& out, std::u16string_view s) {
    const std::size_t n = s.size();
    const char16_t* p = s.data();
    // Worst case is 3 bytes per unit (a pair gives 4 bytes for 2 units).
    std::size_t o = out.size();
    out.resize(o + n * 3);
    char* d = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = p[i];
        if (c < 0x80) {
            d[o++] = static_cast<char>(c);
        } else if (c < 0x800) {
            d[o++] = static_cast<char>(0xC0 | (c >> 6));
            d[o++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            std::uint32_t cp = kReplacement;
            // The test i + 1 < n comes before the read of p[i + 1], so a high surrogate in last
            // place counts as unpaired. A low surrogate met here has no partner before it and
            // fails the first condition.
            if (c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
                // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F
                // 98 80.
                cp = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00u);
                ++i;
                d[o++] = static_cast<char>(0xF0 | (cp >> 18));
                d[o++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                d[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                d[o++] = static_cast<char>(0x80 | (cp & 0x3F));
                continue;
            }
            // EF BF BD is U+FFFD in UTF-8. Only the one surrogate is consumed, so the unit after
            // it is encoded normally.
            d[o++] = static_cast<char>(0xEF);
            d[o++] = static_cast<char>(0xBF);
            d[o++] = static_cast<char>(0xBD);
        } else {
            d[o++] = static_cast<char>(0xE0 | (c >> 12));
            d[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            d[o++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // Cuts off the part of the worst-case allowance that was not written.
    out.resize(o);
}

// Decodes one sequence per turn: the lead byte fixes the count of continuation bytes and the range
// of the first of them, then the inner loop collects six bits from each. A bad sequence does not
// stop the decoding; it adds U+FFFD and turns the result false.
bool AppendWideFromUTF8(VLStringWCHAR& out, std::string_view s) {
    const std::size_t n = s.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t o = out.size();
    out.resize(o + n);  // never more units than bytes
    char16_t* d = out.data();
    bool wellFormed = true;
    std::size_t i = 0;
    while (i < n) {
        const unsigned b = p[i];
        if (b < 0x80) {
            d[o++] = static_cast<char16_t>(b);
            ++i;
            continue;
        }
        // Bounds of the second byte and the number of continuation bytes, per
        // the well-formed UTF-8 table (no overlongs, no surrogates, <= U+10FFFF).
        unsigned need = 0, lo = 0x80, hi = 0xBF;
        std::uint32_t cp = 0;
        // C0 and C1 are left out because they could only encode values below 0x80, which already
        // have a one-byte form. They fall to the last branch, as do stray continuation bytes and
        // F5 to FF.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            // E0 9F BF would decode to 0x7FF, which fits in two bytes, so the second byte must
            // start at A0.
            if (b == 0xE0) lo = 0xA0;
            // ED A0 80 would decode to 0xD800, a surrogate, so the second byte stops at 9F.
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            // F4 90 80 80 would decode to 0x110000, just past the last code point, so the second
            // byte stops at 8F.
            if (b == 0xF4) hi = 0x8F;
        } else {
            d[o++] = kReplacement;
            wellFormed = false;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (unsigned k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const unsigned c = p[j];
            // The narrowed range applies to the first continuation byte only; later ones may be
            // anything from 80 to BF.
            const unsigned l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // On failure j stands on the offending byte, which is not consumed and is examined again
        // as a possible lead. E2 82 41 thus gives U+FFFD and then 'A'. Since j is at least i + 1,
        // the loop always advances.
        i = j;  // a maximal invalid subpart becomes one U+FFFD
        if (!ok) {
            d[o++] = kReplacement;
            wellFormed = false;
        } else if (cp >= 0x10000) {
            // Reverses the pair arithmetic of the encoder: 0x1F600 leaves 0xF600, whose upper bits
            // give D83D and lower ten bits DE00.
            cp -= 0x10000;
            d[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            d[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            d[o++] = static_cast<char16_t>(cp);
        }
    }
    out.resize(o);
    return wellFormed;
}

void AppendLatin1FromWide(std::string& out, std::u16string_view s) {
    std::size_t o = out.size();
    out.resize(o + s.size());
    char* d = out.data() + o;
    for (char16_t c : s) *d++ = c <= 0xFF ? static_cast<char>(c) : '?';
}

void AppendWideFromLatin1(VLStringWCHAR& out, std::string_view s) {
    std::size_t o = out.size();
    out.resize(o + s.size());
    char16_t* d = out.data() + o;
    // The cast to unsigned char prevents sign extension where char is signed: byte E9 must become
    // 0x00E9, not 0xFFE9.
    for (char c : s) *d++ = static_cast<unsigned char>(c);
}

std::string WStringToUTF8(std::u16string_view s) {
    std::string r;
    AppendUTF8FromWide(r, s);
    return r;
}

// Drops the well-formed flag. A caller that must know whether anything was replaced has to call
// AppendWideFromUTF8 itself.
VLStringWCHAR UTF8ToWString(std::string_view s) {
    VLStringWCHAR r;
    AppendWideFromUTF8(r, s);
    return r;
}

std::string WStringToLatin1(std::u16string_view s) {
    std::string r;
    AppendLatin1FromWide(r, s);
    return r;
}

VLStringWCHAR Latin1ToWString(std::string_view s) {
    VLStringWCHAR r;
    AppendWideFromLatin1(r, s);
    return r;
}

// Bytes from 80 up take two bytes in UTF-8, for example E9 becomes C3 A9. The reserve covers pure
// ASCII, and the string grows by itself when high bytes occur.
std::string Latin1ToUTF8(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            r.push_back(ch);
        } else {
            r.push_back(static_cast<char>(0xC0 | (c >> 6)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return r;
}

namespace http {
// Two kinds of loss end in '?': characters above U+00FF, and malformed UTF-8, which first becomes
// U+FFFD and is then too large for one byte.
std::string Utf8ToLatin1(std::string_view s) {
    return WStringToLatin1(UTF8ToWString(s));
}
}  // namespace http

// --- Building and assigning wide strings -------------------------------------

VLStringWCHAR MakeEmptyWString() {
    return {};
}

VLStringWCHAR MakeWString(const char16_t* psz) {
    return psz ? VLStringWCHAR(psz, WLen(psz)) : VLStringWCHAR();
}

// Takes the length as given, so zero units inside the range are copied too, unlike MakeWString,
// which stops at the first.
VLStringWCHAR MakeWStringN(const char16_t* p, std::size_t nLength) {
    return (p && nLength) ? VLStringWCHAR(p, nLength) : VLStringWCHAR();
}

VLStringWCHAR CopyWString(const VLStringWCHAR& s) {
    return s;
}

VLStringWCHAR MakeWStringFromLatin1(const char* psz) {
    return psz ? Latin1ToWString(std::string_view(psz)) : VLStringWCHAR();
}

VLStringWCHAR& AssignWString(VLStringWCHAR& target, const char16_t* psz) {
    if (psz)
        target.assign(psz, WLen(psz));  // assign copes with psz inside target
    else
        target.clear();
    return target;
}

// The text comes first and the target second here, the reverse of AssignWString. Clearing first is
// what turns the append into a replacement, and it also covers null.
VLStringWCHAR& AssignWStringFromLatin1(const char* psz, VLStringWCHAR& target) {
    target.clear();
    if (psz) AppendWideFromLatin1(target, psz);
    return target;
}

VLStringWCHAR& AssignWStringFromChar(VLStringWCHAR& target, char c) {
    // This is the count-and-value form of assign, so a NUL character is stored as a real unit.
    // Going through a C string would lose it.
    target.assign(1, static_cast<char16_t>(static_cast<unsigned char>(c)));
    return target;
}

VLStringWCHAR& AppendWString(VLStringWCHAR& target, const VLStringWCHAR& s) {
    target.append(s);
    return target;
}

VLStringWCHAR& AppendLatin1ToWString(const char* psz, VLStringWCHAR& target) {
    if (psz) AppendWideFromLatin1(target, psz);
    return target;
}

VLStringWCHAR& AppendCharIfMissing(char16_t c, VLStringWCHAR& target) {
    if (target.empty() || target.back() != c) target.push_back(c);
    return target;
}

std::pair<VLStringWCHAR, VLStringWCHAR> MakeWStringPair(const VLStringWCHAR& key,
                                                        const VLStringWCHAR& value) {
    return {key, value};
}

// --- Building and assigning narrow strings -----------------------------------

std::string MakeEmptyString() {
    return {};
}
std::string MakeString(const char* psz) {
    return psz ? std::string(psz) : std::string();
}
std::string CopyString(const std::string& s) {
    return s;
}
std::string CopyUTF8String(const std::string& s) {
    return s;
}
std::string CopyStringChecked(const std::string& s) {
    return s.empty() ? std::string() : s;
}
std::string CopyStringChecked2(const std::string& s) {
    return s.empty() ? std::string() : s;
}
std::string CopyUTF8StringChecked(const std::string& s) {
    return s.empty() ? std::string() : s;
}

std::string& AssignString(const char* psz, std::string& target) {
    if (psz)
        target.assign(psz);
    else
        target.clear();
    return target;
}

std::string& AppendCString(const char* psz, std::string& target) {
    if (psz) target.append(psz);
    return target;
}

// The returned pointer belongs to target and holds only until the string is next changed in a way
// that may reallocate, or is destroyed.
char* ClearString(std::string& target) {
    target.clear();
    return target.data();
}

std::string MakeUTF8String(const char16_t* psz) {
    std::string r;
    if (psz) AppendUTF8FromWide(r, std::u16string_view(psz, WLen(psz)));
    return r;
}

std::string& AssignUTF8FromWString(const char16_t* psz, std::string& target) {
    target.clear();
    if (psz) AppendUTF8FromWide(target, std::u16string_view(psz, WLen(psz)));
    return target;
}

std::string& AppendWStringAsUTF8(std::string& target, const char16_t* psz) {
    if (psz) AppendUTF8FromWide(target, std::u16string_view(psz, WLen(psz)));
    return target;
}

std::string& AppendWStringAsUTF8(std::string& target, const VLStringWCHAR& s) {
    AppendUTF8FromWide(target, s);
    return target;
}

std::string& AppendWStringAsUTF8(const VLStringWCHAR& s, std::string& target) {
    AppendUTF8FromWide(target, s);
    return target;
}

// Latin1ToUTF8 finishes a separate string before target is replaced, so psz may point into target
// itself.
std::string& AssignUTF8FromLatin1(const char* psz, std::string& target) {
    if (psz)
        target = Latin1ToUTF8(psz);
    else
        target.clear();
    return target;
}

std::string& AssignUTF8FromChar(std::string& target, char c) {
    // Passes a view of length one rather than a C string, since &c has no terminator after it.
    target = Latin1ToUTF8(std::string_view(&c, 1));
    return target;
}

// --- Concatenation -------------------------------------------------------------

VLStringWCHAR ConcatWString(const VLStringWCHAR& left, const VLStringWCHAR& right) {
    VLStringWCHAR r;
    r.reserve(left.size() + right.size());
    r.append(left).append(right);
    return r;
}

// The copy of left is made first, so pszRight may point into left without being disturbed by the
// append.
VLStringWCHAR ConcatWStringPtr(const VLStringWCHAR& left, const char16_t* pszRight) {
    VLStringWCHAR r(left);
    if (pszRight) r.append(pszRight, WLen(pszRight));
    return r;
}

VLStringWCHAR ConcatPtrWString(const char16_t* pszLeft, const VLStringWCHAR& right) {
    VLStringWCHAR r = MakeWString(pszLeft);
    r.append(right);
    return r;
}

VLStringWCHAR ConcatWStringLatin1(const VLStringWCHAR& left, const char* pszRight) {
    VLStringWCHAR r(left);
    if (pszRight) AppendWideFromLatin1(r, pszRight);
    return r;
}

VLStringWCHAR ConcatLatin1WString(const VLStringWCHAR& right) {
    return ConcatLatin1WString("Effective Membership for '", right);
}

VLStringWCHAR ConcatLatin1WString(const char* pszLeft, const VLStringWCHAR& right) {
    VLStringWCHAR r;
    if (pszLeft) AppendWideFromLatin1(r, pszLeft);
    r.append(right);
    return r;
}

// The right operand is decoded as UTF-8, whereas ConcatWStringLatin1 widens each byte unchanged.
// Using the wrong one garbles every character above U+007F.
VLStringWCHAR ConcatWStrings(const VLStringWCHAR& left, const std::string& rightUTF8) {
    VLStringWCHAR r(left);
    AppendWideFromUTF8(r, rightUTF8);
    return r;
}

std::string ConcatString(const std::string& left, const std::string& right) {
    return left + right;
}

// --- Substrings ---------------------------------------------------------------------
// basic_string::substr throws std::out_of_range for a position past the end.

VLStringWCHAR SubWString(const VLStringWCHAR& source, std::size_t nPos, std::size_t nCount) {
    return source.substr(nPos, nCount);
}

// Overload choice rests on where the string argument stands. The two numbers are in opposite order
// to the other form, and both have the same type, so the compiler cannot catch a swap.
VLStringWCHAR SubWString(std::size_t nCount, std::size_t nPos, const VLStringWCHAR& source) {
    return source.substr(nPos, nCount);
}

std::string SubString(const std::string& source, std::size_t nPos, std::size_t nCount) {
    return source.substr(nPos, nCount);
}

std::string SubUTF8String(const std::string& source, std::size_t nPos, std::size_t nCount) {
    return source.substr(nPos, nCount);
}

// --- Numbers to text ----------------------------------------------------------------

namespace {
// Fills the buffer from its end, because division yields the lowest digit first. U must be
// unsigned; the sign arrives separately in neg.
template <class U>
VLStringWCHAR DecimalText(U mag, bool neg) {
    // The largest 64-bit value has 20 digits, so 24 units leave room for a sign.
    char16_t buf[24];
    char16_t* e = buf + 24;
    char16_t* b = e;
    // Testing after the first digit makes zero come out as "0" instead of an empty string.
    do {
        *--b = static_cast<char16_t>(u'0' + mag % 10);
        mag /= 10;
    } while (mag);
    if (neg) *--b = u'-';
    return VLStringWCHAR(b, e);
}
std::uint64_t Magnitude(std::int64_t n) {
    // Negates in unsigned arithmetic because the most negative value has no positive counterpart
    // in int64_t: -9223372036854775808 yields 9223372036854775808 without signed overflow.
    return n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}
}  // namespace

VLStringWCHAR MakeWStringFromInt(std::int32_t n) {
    return DecimalText(Magnitude(n), n < 0);
}
VLStringWCHAR MakeWStringFromUInt(std::uint32_t n) {
    return DecimalText<std::uint64_t>(n, false);
}
VLStringWCHAR MakeWStringFromInt64(std::int64_t n) {
    return DecimalText(Magnitude(n), n < 0);
}
VLStringWCHAR MakeWStringFromUInt64(std::uint64_t n) {
    return DecimalText(n, false);
}

VLStringWCHAR& FormatWStringUInt64(VLStringWCHAR& target, std::uint64_t n) {
    target = DecimalText(n, false);
    return target;
}

// --- Text to numbers ------------------------------------------------------------------

namespace {

struct ParsedNumber {
    std::uint64_t value = 0;  // the result's bit pattern in 64 bits
    std::size_t end = 0;      // units consumed (0 when nothing was converted)
    bool rangeError = false;
    bool badBase = false;
};

inline bool IsCSpace(std::uint32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Returns 99 for a non-digit, which is above any base up to 36, so the single test against the
// base ends the number.
inline int DigitValue(std::uint32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 10);
    return 99;
}

// The strtol family over a counted string of code units: bits is the width of
// the target type, isSigned its signedness.
template <class C>
ParsedNumber ParseInteger(const C* p, std::size_t n, int base, unsigned bits, bool isSigned) {
    ParsedNumber r;
    if (base != 0 && (base < 2 || base > 36)) {
        r.badBase = true;
        return r;
    }
    // Reads past the end yield 0, which is neither a sign nor a digit, so the prefix checks can
    // look ahead without their own bounds tests. The unsigned cast keeps high bytes from turning
    // into huge values by sign extension.
    auto at = [&](std::size_t k) -> std::uint32_t {
        return k < n ? static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<C>>(p[k])) : 0u;
    };
    std::size_t i = 0;
    while (i < n && IsCSpace(at(i))) ++i;
    bool neg = false;
    if (at(i) == '+' || at(i) == '-') {
        neg = at(i) == '-';
        ++i;
    }
    // The prefix is skipped only when a hex digit follows it. For "0xg" the '0' alone is converted
    // and end is 1, on the 'x'.
    if ((base == 0 || base == 16) && at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') &&
        DigitValue(at(i + 2)) < 16) {
        i += 2;
        base = 16;
    } else if (base == 0) {
        base = at(i) == '0' ? 8 : 10;
    }
    const std::uint64_t typeMax = bits == 64 ? ~0ULL : ((1ULL << bits) - 1);
    // Largest magnitude the result may take.
    const std::uint64_t limit = isSigned ? (neg ? (typeMax >> 1) + 1 : typeMax >> 1) : typeMax;
    std::uint64_t mag = 0;
    bool any = false, over = false;
    for (; i < n; ++i) {
        const int dv = DigitValue(at(i));
        if (dv >= base) break;
        any = true;
        const auto d = static_cast<std::uint64_t>(dv);
        // Tests before multiplying, so mag itself cannot wrap. With limit 2147483647 and base 10,
        // mag 214748364 accepts digit 7 but not 8, since (limit - 8) / 10 is 214748363. After an
        // overflow the loop still runs through the remaining digits so that end covers the whole
        // number.
        if (over || mag > (limit - d) / static_cast<std::uint64_t>(base))
            over = true;
        else
            mag = mag * static_cast<std::uint64_t>(base) + d;
    }
    if (!any) return r;  // no conversion: 0, end 0
    r.end = i;
    if (over) {
        r.rangeError = true;
        if (isSigned)
            r.value = neg ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(typeMax >> 1) - 1)
                          : (typeMax >> 1);
        else
            r.value = typeMax;
        return r;
    }
    // An unsigned "-1" wraps within the target width: in 32 bits it gives 4294967295.
    r.value = neg ? (0 - mag) & typeMax : mag;
    if (isSigned && neg) r.value = 0 - mag;  // full 64-bit pattern for sign extension
    return r;
}

// Clears errno first, so an ERANGE or EINVAL seen afterwards comes from this conversion. Text
// without digits leaves errno 0 and yields 0, the same as a real "0".
template <class C>
ParsedNumber Convert(const std::basic_string<C>& s, int base, unsigned bits, bool isSigned) {
    errno = 0;
    ParsedNumber r = ParseInteger(s.data(), s.size(), base, bits, isSigned);
    if (r.rangeError) errno = ERANGE;
    if (r.badBase) errno = EINVAL;
    return r;
}

// Leaves errno alone. Comparing end with the full size also rejects text without digits, where end
// is 0. Leading white space passes because end counts it: " 12" is valid, "12 " is not.
template <class C>
bool Validate(const std::basic_string<C>& s, int base, unsigned bits, bool isSigned) {
    if (s.empty()) return false;
    const ParsedNumber r = ParseInteger(s.data(), s.size(), base, bits, isSigned);
    return !r.rangeError && !r.badBase && r.end == s.size();
}

}  // namespace

std::uint32_t WStringToULong(const VLStringWCHAR& s, int nBase) {
    return static_cast<std::uint32_t>(Convert(s, nBase, 32, false).value);
}
bool IsValidULong(const VLStringWCHAR& s, int nBase) {
    return Validate(s, nBase, 32, false);
}

std::int32_t WStringToLong(const VLStringWCHAR& s) {
    // The value holds a sign-extended 64-bit pattern, so going through int64_t and then narrowing
    // restores negative numbers exactly.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(Convert(s, 10, 32, true).value));
}
bool IsValidLong(const VLStringWCHAR& s) {
    return Validate(s, 10, 32, true);
}

std::uint64_t WStringToUInt64(const VLStringWCHAR& s) {
    return Convert(s, 10, 64, false).value;
}
bool IsValidUInt64(const VLStringWCHAR& s) {
    return Validate(s, 10, 64, false);
}
bool IsValidInt64(const VLStringWCHAR& s) {
    return Validate(s, 10, 64, true);
}

std::int32_t StringToLong(const std::string& s) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(Convert(s, 10, 32, true).value));
}
bool IsValidLongA(const std::string& s) {
    return Validate(s, 10, 32, true);
}

std::uint64_t StringToUInt64(const std::string& s) {
    return Convert(s, 10, 64, false).value;
}

std::uint32_t UTF8ToULong(const std::string& sUTF8, int nBase) {
    // Decoding first turns malformed bytes into U+FFFD, which is no digit, so parsing stops there.
    return WStringToULong(UTF8ToWString(sUTF8), nBase);
}

std::int64_t WStringToInt64(const VLStringWCHAR& s) {
    return static_cast<std::int64_t>(Convert(s, 10, 64, true).value);
}

// --- Case ------------------------------------------------------------------------------

char16_t ToLowerW(char16_t c) noexcept {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    const unsigned page = casetables::kLowerPageIndex[c >> 8];
    return page ? static_cast<char16_t>(casetables::kLowerPages[page - 1][c & 0xFF]) : c;
}

char16_t ToUpperW(char16_t c) noexcept {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    const unsigned page = casetables::kUpperPageIndex[c >> 8];
    return page ? static_cast<char16_t>(casetables::kUpperPages[page - 1][c & 0xFF]) : c;
}

char ToLowerA(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char ToUpperA(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

VLStringWCHAR& LowerCaseWString(VLStringWCHAR& target) {
    for (char16_t& c : target) c = ToLowerW(c);
    return target;
}

VLStringWCHAR& UpperCaseWString(VLStringWCHAR& target) {
    for (char16_t& c : target) c = ToUpperW(c);
    return target;
}

VLStringWCHAR LowerCasedWString(const VLStringWCHAR& s) {
    VLStringWCHAR r(s);
    // LowerCaseWString returns a reference to r, but the return type is a value, so the text is
    // copied before r is destroyed.
    return LowerCaseWString(r);
}

VLStringWCHAR UpperCasedWString(const VLStringWCHAR& s) {
    VLStringWCHAR r(s);
    return UpperCaseWString(r);
}

std::string& LowerCaseString(std::string& target) {
    for (char& c : target) c = ToLowerA(c);
    return target;
}

// --- Comparison ------------------------------------------------------------------------

namespace {
// The first differing key decides; if the shared part is equal, the shorter string sorts first, so
// "ab" against "abc" gives -1. The key function alone sets the order, and it must return values
// that compare correctly as int.
template <class C, class Key>
int CompareBy(const C* a, std::size_t na, const C* b, std::size_t nb, Key key) {
    const std::size_t n = na < nb ? na : nb;
    for (std::size_t i = 0; i < n; ++i) {
        const int ka = key(a[i]), kb = key(b[i]);
        if (ka != kb) return ka < kb ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}
}  // namespace

int CompareWString(const VLStringWCHAR& l, const VLStringWCHAR& r) {
    return CompareBy(l.data(), l.size(), r.data(), r.size(), [](char16_t c) { return int{c}; });
}

// Folding to lower case also affects the order of symbols between the two letter ranges: '_'
// (0x5F) sorts before 'A', which is compared as 0x61.
int CompareWStringNoCase(const VLStringWCHAR& l, const VLStringWCHAR& r) {
    return CompareBy(l.data(), l.size(), r.data(), r.size(), [](char16_t c) { return int{ToLowerW(c)}; });
}

// Bytes count as signed, so E9 is -23 and sorts before 'a'. CompareStringBytes places it after.
// Sorting and searching the same list must use the same one of these functions.
int CompareString(const std::string& l, const std::string& r) {
    return CompareBy(l.data(), l.size(), r.data(), r.size(),
                     [](char c) { return int{static_cast<signed char>(c)}; });
}

int CompareStringNoCase(const std::string& l, const std::string& r) {
    return CompareBy(l.data(), l.size(), r.data(), r.size(),
                     [](char c) { return int{static_cast<signed char>(ToLowerA(c))}; });
}

int CompareStringBytes(const std::string& l, const std::string& r) {
    return CompareBy(l.data(), l.size(), r.data(), r.size(),
                     [](char c) { return int{static_cast<unsigned char>(c)}; });
}

int CompareBuffers(const void* pLeft, const void* pRight, std::size_t nLeft, std::size_t nRight) {
    // Nulls are settled before the lengths are looked at, so a null buffer with a non-zero length
    // is not read.
    if (!pLeft || !pRight) return pLeft ? 1 : (pRight ? -1 : 0);
    const std::size_t n = nLeft < nRight ? nLeft : nRight;
    const int c = n ? std::memcmp(pLeft, pRight, n) : 0;
    // memcmp promises only the sign of its result, so it is reduced to -1 or 1 here.
    if (c) return Sign(c);
    return nLeft == nRight ? 0 : (nLeft < nRight ? -1 : 1);
}

int CompareStringData(const std::string& l, const std::string& r) {
    return CompareBuffers(l.data(), r.data(), l.size(), r.size());
}

// Orders by UTF-16 units, which differs from byte order: U+1F600 starts with D83D and sorts before
// U+FF01, though its UTF-8 bytes sort after. Different malformed bytes can compare equal, as each
// becomes U+FFFD.
int CompareUTF8String(const std::string& l, const std::string& r) {
    return CompareWString(UTF8ToWString(l), UTF8ToWString(r));
}

int CompareUTF8StringNoCase(const std::string& l, const std::string& r) {
    return CompareWStringNoCase(UTF8ToWString(l), UTF8ToWString(r));
}

// --- Trimming, collapsing, removal and counting -----------------------------------

VLStringWCHAR& TrimTrailingChar(VLStringWCHAR& target, char16_t c) {
    std::size_t n = target.size();
    while (n && target[n - 1] == c) --n;
    target.resize(n);
    return target;
}

VLStringWCHAR& TrimLeadingChar(char16_t c, VLStringWCHAR& target) {
    std::size_t i = 0;
    while (i < target.size() && target[i] == c) ++i;
    target.erase(0, i);
    return target;
}

std::string& TrimTrailingCommas(std::string& target) {
    std::size_t n = target.size();
    while (n && target[n - 1] == ',') --n;
    target.resize(n);
    return target;
}

// Keeps everything between the first and last characters outside set. For "  ab " trimmed of
// spaces, first is 2 and last is 3, so two units are taken.
VLStringWCHAR TrimChars(const VLStringWCHAR& text, const VLStringWCHAR& set) {
    const std::size_t first = text.find_first_not_of(set);
    // No such character exists when the text is empty or made up wholly of set members. Returning
    // here keeps npos out of the length calculation below, and guarantees that last is found.
    if (first == VLStringWCHAR::npos) return set.empty() ? text : VLStringWCHAR();
    const std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

VLStringWCHAR TrimBlanks(const VLStringWCHAR& text) {
    return TrimChars(text, u" \t");
}

VLStringWCHAR CollapseBlanks(const VLStringWCHAR& text) {
    VLStringWCHAR r;
    r.reserve(text.size());
    // Only the first blank of a run is written, and always as a space, so "a \t b" becomes "a b"
    // and a lone tab also turns into a space.
    bool prevBlank = false;
    for (char16_t c : text) {
        const bool blank = c == u' ' || c == u'\t';
        if (!blank)
            r.push_back(c);
        else if (!prevBlank)
            r.push_back(u' ');
        prevBlank = blank;
    }
    return r;
}

VLStringWCHAR RemoveChars(const VLStringWCHAR& text, const VLStringWCHAR& set) {
    VLStringWCHAR r;
    r.reserve(text.size());
    for (char16_t c : text)
        if (set.find(c) == VLStringWCHAR::npos) r.push_back(c);
    return r;
}

// Makes one pass and does not look again at joined pieces: removing "ab" from "aabb" leaves "ab".
// An empty sub returns the text unchanged, which also keeps the loop from finding an empty match
// forever.
std::string RemoveSubstring(const std::string& text, const std::string& sub) {
    if (text.empty() || sub.empty()) return text;
    std::size_t pos = text.find(sub);
    if (pos == std::string::npos) return text;
    std::string r;
    r.reserve(text.size());
    std::size_t start = 0;
    while (pos != std::string::npos) {
        r.append(text, start, pos - start);
        start = pos + sub.size();
        pos = text.find(sub, start);
    }
    r.append(text, start, std::string::npos);
    return r;
}

VLStringWCHAR& TruncateAtNul(VLStringWCHAR& target) {
    const std::size_t p = target.find(u'\0');
    if (p != VLStringWCHAR::npos) target.resize(p);
    return target;
}

VLStringWCHAR& SecureClearWString(VLStringWCHAR& target) {
    // The wipe has to come before clear, which sets the size to 0 and need not touch the old
    // contents. The length is in bytes, hence the factor for the unit size.
    if (!target.empty()) explicit_bzero(target.data(), target.size() * sizeof(char16_t));
    target.clear();
    return target;
}

std::string& SecureClearString(std::string& target) {
    if (!target.empty()) explicit_bzero(target.data(), target.size());
    target.clear();
    return target;
}

std::uint32_t CountChar(const VLStringWCHAR& text, char16_t c) {
    std::uint32_t n = 0;
    for (char16_t u : text) n += u == c;
    return n;
}

std::uint32_t CountQuotes(const std::string& text) {
    std::uint32_t n = 0;
    for (char b : text) n += b == '"';
    return n;
}

// --- Splitting -------------------------------------------------------------------------

VLResult FindAllOccurrencesA(VLOffsetList& out, const std::string& text, const std::string& delimiter) {
    out.clear();
    // An empty delimiter would match at the same offset every time, and the loop below would never
    // end.
    if (delimiter.empty()) return VLR_INVALID_PARAMETER;
    if (text.empty()) return VLR_SUCCESS;
    // Resumes after the whole match, so matches do not overlap: "aaa" searched for "aa" gives only
    // offset 0.
    for (std::size_t p = text.find(delimiter); p != std::string::npos;
         p = text.find(delimiter, p + delimiter.size()))
        out.push_back(static_cast<std::uint32_t>(p));
    return VLR_SUCCESS;
}

// Each piece runs from the end of the previous delimiter to the next position. With "k=v=" and
// positions 1 and 3 the pieces are "k", "v" and a final "". nDelimiterLength must be the length
// used to find the positions, otherwise pieces lose characters or keep part of a delimiter.
VLResult SplitAtPositionsA(const std::string& text, const VLOffsetList& positions, VLStringListA& out,
                           std::size_t nDelimiterLength) {
    out.clear();
    if (nDelimiterLength == 0) return VLR_INVALID_PARAMETER;
    if (text.empty()) return VLR_SUCCESS;
    std::size_t s = 0;
    for (std::uint32_t p : positions) {
        // Positions beyond the text (never produced by FindAllOccurrencesA)
        // are clamped so a bad list cannot read past the end.
        const std::size_t e = p < text.size() ? p : text.size();
        // The test s < e guards the unsigned subtraction: positions that are out of order or
        // closer together than the delimiter length give an empty piece.
        out.push_back(s < e ? text.substr(s, e - s) : std::string());
        s = static_cast<std::size_t>(p) + nDelimiterLength;
    }
    out.push_back(s < text.size() ? text.substr(s) : std::string());
    return VLR_SUCCESS;
}

// Takes the delimiter first, while FindAllOccurrencesA takes the text first. Both are std::string,
// so exchanged arguments still compile.
VLResult SplitStringToList(const std::string& delimiter, const std::string& text, VLStringListA& out) {
    out.clear();
    if (delimiter.empty()) return VLR_INVALID_PARAMETER;
    if (text.empty()) return VLR_SUCCESS;
    VLOffsetList positions;
    VLResult r = FindAllOccurrencesA(positions, text, delimiter);
    if (r != VLR_SUCCESS) return r;
    return SplitAtPositionsA(text, positions, out, delimiter.size());
}

}  // namespace vl
