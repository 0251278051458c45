/*
 * Fills buffers with random bytes from the kernel, converts bytes to hexadecimal text and GUIDs
 * between text and 16 bytes, and splits UNC paths. One digit parser and two digit tables serve the
 * hex and GUID code alike. Normalizing a GUID is a parse followed by a print, so the result
 * depends only on the 16 bytes in between. Functions that fill an output string clear it first, so
 * a failure leaves no old text behind.
 */
#include "common/core/vl_guid.h"

#include <sys/random.h>

#include <cerrno>

namespace vl {

namespace {

const char16_t kUpperHex[] = u"0123456789ABCDEF";
const char16_t kLowerHex[] = u"0123456789abcdef";

// Gives -1 for anything but an ASCII hex digit, so callers test the sign before using the value.
int NibbleOf(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Hex digits only: no sign, no 0x, no blanks.
bool ParseHexGroup(const VLStringWCHAR& text, std::size_t offset, std::size_t length, std::uint32_t& value) {
    value = 0;
    // The text must hold at least offset + length characters; the caller checks this once for all
    // groups. Eight digits are the most that fit the 32-bit value.
    for (std::size_t i = offset; i < offset + length; ++i) {
        const int n = NibbleOf(text[i]);
        if (n < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(n);
    }
    return true;
}

// Writes the highest digit first and keeps leading zeros. With four digits, 0x89AB is shifted by
// 12, 8, 4 and 0 to give 8, 9, A and B.
void AppendHex(VLStringWCHAR& out, std::uint32_t value, int digits, const char16_t* hex) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0x0F]);
}

}  // namespace

VLResult FillRandomBytes(void* buffer, std::size_t length) {
    auto* pBytes = static_cast<std::uint8_t*>(buffer);
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked for, so each round continues behind those
    // already filled. A length of 0 succeeds without a call.
    while (filled < length) {
        const ssize_t n = getrandom(pBytes + filled, length - filled, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered bytes, so the same request is
            // repeated.
            if (errno == EINTR) continue;
            const VLResult r = TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(errno));
            // If the translated code does not count as a failure, the general one replaces it.
            // Otherwise the caller would take a partly filled buffer for a complete one.
            return VLFailed(r) ? r : VLR_OS_FAILURE;
        }
        filled += static_cast<std::size_t>(n);
    }
    return VLR_SUCCESS;
}

VLResult HexEncode(VLStringWCHAR& out, const void* bytes, std::size_t length) {
    out.clear();
    if (length == 0) return VLR_SUCCESS;
    if (bytes == nullptr) return VLR_NULL_POINTER;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out.resize(length * 2);
    // ByteToHexChars takes the low digit first, hence the odd index before the even one: 0xAB as
    // the first byte puts A at 0 and B at 1.
    for (std::size_t i = 0; i < length; ++i) ByteToHexChars(p[i], out[i * 2 + 1], out[i * 2]);
    return VLR_SUCCESS;
}

VLResult HexEncodeString(const std::string& bytes, VLStringWCHAR& out) {
    return HexEncode(out, bytes.data(), bytes.size());
}

void ByteToHexChars(std::uint8_t byte, char16_t& low, char16_t& high) {
    low = kUpperHex[byte & 0x0F];
    high = kUpperHex[byte >> 4];
}

// The output byte is written only when both characters are hex digits; otherwise it keeps its
// value.
bool HexCharToNibble(char16_t low, std::uint8_t& byte, char16_t high) {
    const int l = NibbleOf(low), h = NibbleOf(high);
    if (l < 0 || h < 0) return false;
    byte = static_cast<std::uint8_t>(h * 16 + l);
    return true;
}

VLResult GUIDBytesToString(VLStringWCHAR& out, const std::string& bytes, bool upper) {
    out.clear();
    if (bytes.size() != 16) return VLR_INVALID_PARAMETER;
    const auto b = [&](std::size_t i) {
        // Where char is signed, 0xEF would widen to 0xFFFFFFEF and its upper bits would spoil the
        // combined groups. The inner cast prevents that.
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i]));
    };
    const char16_t* hex = upper ? kUpperHex : kLowerHex;
    // 32 digits, four hyphens and two braces make 38.
    out.reserve(38);
    out.push_back(u'{');
    // The lowest byte is stored first: 67 45 23 01 becomes 0x01234567 and prints as 01234567.
    AppendHex(out, b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24, 8, hex);
    out.push_back(u'-');
    AppendHex(out, b(4) | b(5) << 8, 4, hex);
    out.push_back(u'-');
    AppendHex(out, b(6) | b(7) << 8, 4, hex);
    out.push_back(u'-');
    AppendHex(out, b(8), 2, hex);
    AppendHex(out, b(9), 2, hex);
    out.push_back(u'-');
    for (std::size_t i = 10; i < 16; ++i) AppendHex(out, b(i), 2, hex);
    out.push_back(u'}');
    return VLR_SUCCESS;
}

VLResult GUIDStringToBytes(const VLStringWCHAR& text, std::string& bytes) {
    bytes.clear();
    if (text.empty()) return VLR_INVALID_PARAMETER;
    // Separators are dropped wherever they stand, so their positions are not checked. Only the
    // count of what remains is, and that also keeps the group reads below within bounds.
    const VLStringWCHAR digits = RemoveChars(text, u"{}-: \t\n\r");
    if (digits.size() != 32) return VLR_INVALID_PARAMETER;
    std::uint32_t first = 0, second = 0, third = 0;
    std::uint32_t pairs[8];
    bool ok = ParseHexGroup(digits, 0, 8, first) && ParseHexGroup(digits, 8, 4, second) &&
              ParseHexGroup(digits, 12, 4, third);
    // Stops at the first bad group. The later pairs then stay unset, which is harmless because
    // they are read only when ok holds.
    for (std::size_t i = 0; i < 8 && ok; ++i) ok = ParseHexGroup(digits, 16 + i * 2, 2, pairs[i]);
    if (!ok) return VLR_INVALID_DATA;
    std::string result(16, '\0');
    // The cast keeps the low eight bits, so 0x01234567 is stored as 67, 45, 23, 01.
    for (int i = 0; i < 4; ++i) result[i] = static_cast<char>(first >> (8 * i));
    result[4] = static_cast<char>(second);
    result[5] = static_cast<char>(second >> 8);
    result[6] = static_cast<char>(third);
    result[7] = static_cast<char>(third >> 8);
    for (int i = 0; i < 8; ++i) result[8 + i] = static_cast<char>(pairs[i]);
    bytes = std::move(result);
    return VLR_SUCCESS;
}

// The output is cleared before the text is read, so the two must be different strings.
VLResult NormalizeGUIDStringEx(VLStringWCHAR& out, const VLStringWCHAR& text, bool upper) {
    out.clear();
    std::string bytes;
    const VLResult r = GUIDStringToBytes(text, bytes);
    if (r != VLR_SUCCESS) return r;
    return GUIDBytesToString(out, bytes, upper);
}

VLStringWCHAR NormalizeGUIDString(bool upper, const VLStringWCHAR& text) {
    VLStringWCHAR out;
    if (NormalizeGUIDStringEx(out, text, upper) != VLR_SUCCESS) out.clear();
    return out;
}

VLResult SplitUNCPath(const VLStringWCHAR& path, VLStringWCHAR& server, VLStringWCHAR& share,
                      VLStringWCHAR& remaining) {
    server.clear();
    share.clear();
    remaining.clear();
    if (path.empty()) return VLR_INVALID_PARAMETER;
    static const VLStringWCHAR kLongPrefix = u"\\\\?\\UNC\\";
    VLStringWCHAR rest;
    // This prefix also begins with two backslashes, so it has to be tested before the plain form;
    // otherwise the question mark would be taken for the server. The match is case-sensitive.
    if (path.compare(0, kLongPrefix.size(), kLongPrefix) == 0) {
        rest = path.substr(kLongPrefix.size());
    } else if (path.compare(0, 2, u"\\\\") == 0) {
        rest = path.substr(2);
    } else {
        rest = path;
    }
    const std::size_t first = rest.find(u'\\');
    // Rejects a missing separator, an empty server and an empty share. An empty rest already stops
    // at the npos test, before size() - 1 could wrap around.
    if (first == VLStringWCHAR::npos || first == 0 || first == rest.size() - 1) return VLR_INVALID_DATA;
    server = rest.substr(0, first);
    if (server.find(u'.') == VLStringWCHAR::npos) {
        UpperCaseWString(server);
    } else {
        LowerCaseWString(server);
    }
    const VLStringWCHAR after = rest.substr(first + 1);
    const std::size_t second = after.find(u'\\');
    if (second == VLStringWCHAR::npos) {
        share = after;
        return VLR_SUCCESS;
    }
    if (second == 0) {
        // The server was stored before the empty share was noticed, so it is cleared again to
        // leave all outputs empty on failure.
        server.clear();
        return VLR_INVALID_DATA;
    }
    share = after.substr(0, second);
    // The separator itself is dropped, so a path ending right after the share's backslash gives an
    // empty remainder.
    remaining = after.substr(second + 1);
    return VLR_SUCCESS;
}

}  // namespace vl
