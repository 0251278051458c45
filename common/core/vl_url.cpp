/*
 * Percent-encodes and decodes byte strings. The public functions are thin wrappers over one Encode
 * and one Decode, so the variants agree byte for byte; the Latin-1 decoder alone adds a conversion
 * step. Both helpers build their result in a local string and move it out at the end.
 */
#include "common/core/vl_url.h"

#include <array>

#include "common/core/vl_string.h"

namespace vl {

namespace {

constexpr std::array<bool, 256> MakeUnreservedTable() {
    std::array<bool, 256> table{};
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    table['*'] = table['-'] = table['.'] = table['_'] = true;
    return table;
}

constexpr std::array<bool, 256> kUnreserved = MakeUnreservedTable();

void Encode(std::string& out, const std::string& in) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(in.size());
    for (char ch : in) {
        // char may be signed, so a byte such as 0xE9 would otherwise become a negative table
        // index.
        const auto b = static_cast<unsigned char>(ch);
        if (kUnreserved[b]) {
            result.push_back(ch);
        } else {
            result.push_back('%');
            // The high half comes first: 0xE9 gives 14 and 9, written as %E9.
            result.push_back(kHex[b >> 4]);
            result.push_back(kHex[b & 0x0F]);
        }
    }
    out = std::move(result);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsCSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value strtoul(t, nullptr, 16) gives for the two-character text t, with
// its sign rule (a minus negates in unsigned arithmetic), reduced to a byte.
unsigned StrtoulByte(char first, char second) {
    const char t[2] = {first, second};
    std::size_t i = 0;
    while (i < 2 && IsCSpace(t[i])) ++i;
    bool negative = false;
    if (i < 2 && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    unsigned long value = 0;
    for (; i < 2 && HexValue(t[i]) >= 0; ++i) value = value * 16 + static_cast<unsigned long>(HexValue(t[i]));
    // For "-5" this gives 0 - 5, whose low byte is 0xFB.
    if (negative) value = 0ul - value;
    return static_cast<unsigned>(value & 0xFF);
}

// Output may be the input object: it is written only once the input is read.
bool Decode(const std::string& text, std::string& out) {
    const auto fail = [&out] {
        out.clear();
        return false;
    };
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '%') {
            // Both characters after the percent sign must exist: in "%4" i + 2 equals the size, so
            // it is refused.
            if (i + 2 >= text.size()) return fail();
            const unsigned v = StrtoulByte(text[i + 1], text[i + 2]);
            // StrtoulByte gives 0 both for a real zero and for text without usable digits, such as
            // "G4". Just the exact spelling "00" counts as a zero byte, so "%0G" fails too.
            if (v == 0 && !(text[i + 1] == '0' && text[i + 2] == '0')) return fail();
            result.push_back(static_cast<char>(v));
            i += 3;
        } else if (c == '+') {
            result.push_back(' ');
            ++i;
        } else {
            result.push_back(c);
            ++i;
        }
    }
    out = std::move(result);
    return true;
}

}  // namespace

bool URLEncode(std::string& out, const std::string& in) {
    Encode(out, in);
    return true;
}

bool URLEncodeUTF8(std::string& out, const std::string& in) {
    Encode(out, in);
    return true;
}

bool URLEncodeToLatin1(std::string& out, const std::string& in) {
    Encode(out, in);
    return true;
}

bool URLDecode(const std::string& in, std::string& out) {
    return Decode(in, out);
}

bool URLDecodeFormValue(const std::string& in, std::string& out) {
    return Decode(in, out);
}

bool URLDecodeLatin1ToUTF8(const std::string& in, std::string& out) {
    std::string decoded;
    // On success the bytes are still ISO-8859-1, so "%E9" is the single byte 0xE9 here and becomes
    // the two bytes C3 A9 below.
    if (!Decode(in, decoded)) {
        out.clear();
        return false;
    }
    out = Latin1ToUTF8(decoded);
    return true;
}

}  // namespace vl
