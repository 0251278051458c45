// How a received HTTP/1.x request head frames its body, and the heads that
// are refused because two readers could frame them differently: a front
// server that takes one length and a back server that takes another let a
// body pass as a second request. Header-only and free of the library's other
// parts, so that the engine's HTTP parser and libwirelane2's server apply the
// same rules.
#pragma once

#include <cstdint>
#include <string_view>

namespace vl::http {

struct HttpBodyFraming {
    bool bChunked = false;
    bool bHasLength = false;
    std::uint64_t nLength = 0;
};

// Fed the header lines of one head (without their line ends), one at a time.
// A head is refused for a control character in a line (NUL, a lone CR or LF:
// HTAB is allowed), a line without a colon, a field name that is not a token
// (a blank before the colon, a folded continuation line), a second
// Content-Length or Transfer-Encoding, a Content-Length that is not a decimal
// number, a Transfer-Encoding other than "chunked", or both at once.
class HttpHeadFramingCheck {
public:
    bool AddLine(std::string_view line) {
        if (m_bRefused) return false;
        const std::size_t nColon = line.find(':');
        if (nColon == std::string_view::npos || nColon == 0) return Refuse();
        for (std::size_t i = 0; i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7F) return Refuse();
            if (i < nColon && !IsTokenChar(c)) return Refuse();
        }
        const std::string_view sName = line.substr(0, nColon);
        const std::string_view sValue = TrimBlanks(line.substr(nColon + 1));
        if (EqualsNoCase(sName, "Content-Length")) {
            if (m_xFraming.bHasLength || sValue.empty()) return Refuse();
            std::uint64_t n = 0;
            for (const char c : sValue) {
                if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return Refuse();
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            m_xFraming.bHasLength = true;
            m_xFraming.nLength = n;
        } else if (EqualsNoCase(sName, "Transfer-Encoding")) {
            if (m_bTransferEncoding || !EqualsNoCase(sValue, "chunked")) return Refuse();
            m_bTransferEncoding = true;
            m_xFraming.bChunked = true;
        }
        if (m_xFraming.bChunked && m_xFraming.bHasLength) return Refuse();
        return true;
    }

    bool Refused() const { return m_bRefused; }
    // Meaningful while the head is not refused.
    const HttpBodyFraming& Framing() const { return m_xFraming; }

private:
    bool Refuse() {
        m_bRefused = true;
        return false;
    }
    static bool IsTokenChar(unsigned char c) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    }
    static std::string_view TrimBlanks(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    }
    static bool EqualsNoCase(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    }

    HttpBodyFraming m_xFraming;
    bool m_bTransferEncoding = false;
    bool m_bRefused = false;
};

// The value of a hexadecimal digit; -1 for any other character.
constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A chunk-size line without its line end: hexadecimal digits (blanks before
// them allowed), then only blanks, or a ";" and chunk extensions, which are
// ignored. False without a digit or with anything else after them; a size
// beyond 64 bits reads as UINT64_MAX.
constexpr bool ParseChunkSizeLine(std::string_view line, std::uint64_t& size) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t nDigits = i;
    size = 0;
    for (int digit; i < line.size() && (digit = HexDigit(line[i])) >= 0; ++i) {
        size = size > (UINT64_MAX >> 4) ? UINT64_MAX : size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (i == nDigits) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i == line.size() || line[i] == ';';
}

}  // namespace vl::http
