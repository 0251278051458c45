/*
 * Turns narrow bytes into hexadecimal, UTF-16 or UTF-8 text, and provides a plain blocking sleep.
 * The functions share no state and write into strings the caller owns.
 */
#include "common/ext/vl_text_ext.h"

#include <chrono>
#include <string_view>
#include <thread>

namespace vl {

bool AlertableSleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return true;
}

VLResult HexEncode(std::string& out, const void* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.clear();
    if (length == 0) return VLR_SUCCESS;
    if (bytes == nullptr) return VLR_NULL_POINTER;
    const auto* p = static_cast<const unsigned char*>(bytes);
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 0x0F]);
    }
    return VLR_SUCCESS;
}

VLStringWCHAR& AppendLatin1Char(VLStringWCHAR& target, char c) {
    // Going through unsigned char prevents sign extension: where char is signed, 0xE9 would
    // otherwise become 0xFFE9.
    target.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return target;
}

std::string Latin1CStringToUTF8(const char* psz) {
    std::string out;
    return AppendLatin1AsUTF8(psz, out);
}

std::string& AppendLatin1AsUTF8(const char* psz, std::string& target) {
    if (psz == nullptr) return target;
    for (const char c : std::string_view(psz)) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            target.push_back(c);
        } else {
            // Latin-1 values from 0x80 equal their code points and need exactly two bytes: 0xE9
            // gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            target.push_back(static_cast<char>(0xC0 | (b >> 6)));
            target.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return target;
}

}  // namespace vl
