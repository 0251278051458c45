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

// A request line as RFC 9112 reads it: method SP request-target SP
// HTTP-version, one space each, a token for the method and no blank or
// control character in the target. False for any other line (400).
struct HttpRequestLine {
    std::string_view sMethod;
    std::string_view sTarget;
    std::string_view sVersion;
};

inline bool ParseHttpRequestLine(std::string_view sLine, HttpRequestLine& xLine) {
    const std::size_t nFirst = sLine.find(' ');
    if (nFirst == std::string_view::npos) return false;
    const std::size_t nSecond = sLine.find(' ', nFirst + 1);
    if (nSecond == std::string_view::npos || sLine.find(' ', nSecond + 1) != std::string_view::npos)
        return false;
    xLine.sMethod = sLine.substr(0, nFirst);
    xLine.sTarget = sLine.substr(nFirst + 1, nSecond - nFirst - 1);
    xLine.sVersion = sLine.substr(nSecond + 1);
    if (xLine.sMethod.empty() || xLine.sTarget.empty() || xLine.sVersion.empty()) return false;
    for (const char c : xLine.sMethod) {
        const bool bToken = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!bToken) return false;
    }
    const auto fnVisible = [](std::string_view sPart) {
        for (const char c : sPart) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u == 0x7F) return false;
        }
        return true;
    };
    return fnVisible(xLine.sTarget) && fnVisible(xLine.sVersion);
}

// 10 for "HTTP/1.0", 11 for "HTTP/1.1" (exact, case-sensitive); 0 for any
// other version, which a server answers with 505.
inline int HttpRequestVersion(std::string_view sVersion) {
    if (sVersion == "HTTP/1.1") return 11;
    if (sVersion == "HTTP/1.0") return 10;
    return 0;
}

// A header line (without its line end) of the Host field, in any letter case.
inline bool IsHttpHostLine(std::string_view sLine) {
    if (sLine.size() < 5 || sLine[4] != ':') return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = sLine[i];
        if ((c | 0x20) != "host"[i]) return false;
    }
    return true;
}

// Host lines a request must carry: exactly one on HTTP/1.1, at most one on
// any other version; else 400.
inline bool HttpHostCountValid(int nVersion, int nHostLines) {
    return nHostLines == 1 || (nHostLines == 0 && nVersion != 11);
}

// A chunked body on a request below HTTP/1.1 is faulty framing: the request
// may be answered, then its connection is closed.
inline bool HttpChunkedNeedsClose(int nVersion, bool bChunked) {
    return bChunked && nVersion != 11;
}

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
