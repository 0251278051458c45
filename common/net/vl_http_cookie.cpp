/*
 * Turns cookies into header text and back, and splits header-like text into pieces. A received
 * item is cut at its first '=', decoded and handed to Set, which starts from a full Reset;
 * attributes therefore have to be assigned after Set or ParseItem. Output goes two ways: a
 * Set-Cookie value with attributes for a server, or a bare name=value pair for a client once the
 * cookie also knows its domain, path and request host. The quote-aware splitters share one scan
 * that finds the separators first and cuts afterwards, so trimming and unquoting can't change
 * where a piece ends.
 */
#include "common/net/vl_http_cookie.h"

#include <cstdio>
#include <ctime>

#include "common/core/vl_string.h"
#include "common/core/vl_time.h"
#include "common/core/vl_url.h"

namespace vl::http {

namespace {

constexpr char kVersion1Item[] = "$Version=\"1\"";

// Positions (offsets of the first separator byte) of every separator outside
// double quotes; "" inside quotes is an escaped quote.
std::vector<std::size_t> FindUnquoted(const std::string& text, const std::string& separator) {
    // For a,"b,c",d and a comma the result is {1, 7}; the comma at 4 lies inside quotes. A quote
    // that is never closed hides every separator after it.
    std::vector<std::size_t> positions;
    bool bInQuotes = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (bInQuotes) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    i += 2;
                    continue;
                }
                bInQuotes = false;
            }
            ++i;
            continue;
        }
        if (c == '"') {
            bInQuotes = true;
            ++i;
            continue;
        }
        // The separator must not be empty: an empty one would match without advancing i and loop
        // forever. Both callers refuse it beforehand.
        if (text.compare(i, separator.size(), separator) == 0) {
            positions.push_back(i);
            i += separator.size();
            continue;
        }
        ++i;
    }
    return positions;
}

// Passes one more piece to out than there are positions, empty pieces included: "a,b," gives "a",
// "b" and "". The positions must be ascending and must not overlap, as FindUnquoted delivers them.
template <class Out>
void CutAt(const std::string& text, const std::vector<std::size_t>& positions, std::size_t nSeparator,
           const std::string& trimSet, Out&& out) {
    std::size_t start = 0;
    auto emit = [&](std::size_t end) {
        std::string piece = text.substr(start, end - start);
        out(trimSet.empty() ? piece : TrimCharsA(piece, trimSet));
    };
    for (std::size_t pos : positions) {
        emit(pos);
        start = pos + nSeparator;
    }
    emit(text.size());
}

// Drops the quotes and turns a doubled quote inside them into one, so "a ""b""" becomes a "b".
// Quotes in the middle of a piece go as well: x"y"z becomes xyz.
std::string Unquote(const std::string& piece) {
    std::string out;
    out.reserve(piece.size());
    bool bInQuotes = false;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c != '"') {
            out.push_back(c);
        } else if (!bInQuotes) {
            bInQuotes = true;
        } else if (i + 1 < piece.size() && piece[i + 1] == '"') {
            out.push_back('"');
            ++i;
        } else {
            bInQuotes = false;
        }
    }
    return out;
}

std::string Encode(const std::string& text) {
    std::string out;
    URLEncode(out, text);
    return out;
}

// "Thu, 01-Jan-1970 00:00:00 GMT": English names whatever the locale.
std::string FormatExpiry(std::int64_t t) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // The weekday and month index the name tables, so they are range-checked first. A time that
    // can't be converted gives an empty string.
    if (GmTime(tm, t) != VLR_SUCCESS || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return std::string();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

// A path goes into the header unencoded ("/" must stay), so it is written
// only when it cannot end the attribute or the header line.
bool IsSafeAttribute(const std::string& text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
        // control characters. The cast lets UTF-8 paths through.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ';') return false;
    }
    return true;
}

}  // namespace

// The defaults are the strict ones: a session cookie, HttpOnly, SameSite=Strict. Secure starts
// off, because ToSetCookieString can add it for the channel.
void VLHttpCookie::Reset() {
    m_name.clear();
    m_value.clear();
    m_bSession = true;
    m_domain.clear();
    m_path.clear();
    m_bSecure = false;
    m_bHttpOnly = true;
    m_sameSite = "Strict";
    m_lVersion = 0;
    m_tCreation = 0;
    m_tExpiry = 0;
    m_ulRequestPort = 0;
    m_requestHost.clear();
}

// Resets before it checks, so a refused name leaves an empty cookie and not the previous one.
// Names that start with '$' are refused.
VLResult VLHttpCookie::Set(const std::string& name, const std::string& value) {
    Reset();
    if (name.empty() || name[0] == '$') return VLR_INVALID_DATA;
    m_name = name;
    m_value = value;
    m_tCreation = GetTime();
    return VLR_SUCCESS;
}

VLResult VLHttpCookie::Set(const std::string& name, const std::string& value, const std::string& domain,
                           const std::string& path) {
    // Must come first, since it clears the domain and path assigned below.
    const VLResult r = Set(name, value);
    if (r != VLR_SUCCESS) return r;
    SetDomain(domain);
    m_path = path;
    return VLR_SUCCESS;
}

// Stores a domain with a leading dot: "site" becomes ".site" and ".site" stays. An empty domain
// stays empty, so no domain attribute is written.
void VLHttpCookie::SetDomain(const std::string& domain) {
    if (domain.empty() || domain[0] == '.') {
        m_domain = domain;
    } else {
        m_domain = "." + domain;
    }
}

// The match is case-sensitive. An empty value is accepted and drops the attribute from the output;
// a refused one leaves the current setting alone.
bool VLHttpCookie::SetSameSite(const std::string& sameSite) {
    if (!sameSite.empty() && sameSite != "Strict" && sameSite != "Lax" && sameSite != "None") return false;
    m_sameSite = sameSite;
    return true;
}

VLResult VLHttpCookie::ParseItem(const std::string& item) {
    Reset();
    if (item.empty()) return VLR_INVALID_PARAMETER;
    // sizeof counts the terminating zero, hence the - 1; with it the prefix would never match.
    if (item.compare(0, sizeof kVersion1Item - 1, kVersion1Item) == 0) return VLR_NOT_IMPLEMENTED;
    // The first '=' separates, so "a=b=c" has the name a and the value "b=c".
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return VLR_INVALID_DATA;
    // A malformed escape is not an error: the decoder's output is taken as is.
    std::string name, value;
    URLDecode(item.substr(0, eq), name);
    URLDecode(item.substr(eq + 1), value);
    // The name is checked again after decoding, so one that decodes to nothing or to a leading '$'
    // is refused here.
    return Set(name, value);
}

// Returns an empty string for a cookie without a name or with a version other than 0. The cookie
// named kHttpTokenName gets the path "/" and HttpOnly whatever its fields say.
std::string VLHttpCookie::ToSetCookieString(bool bSecureChannel) const {
    if (m_name.empty() || m_lVersion != 0) return std::string();
    const bool bToken = m_name == kHttpTokenName;
    std::string out = Encode(m_name) + "=" + Encode(m_value);
    if (!m_domain.empty()) out += "; domain=" + Encode(m_domain);
    const std::string path = bToken ? std::string("/") : m_path;
    // An unsuitable path drops only this attribute; the rest of the cookie is still written.
    if (!path.empty() && IsSafeAttribute(path)) out += "; path=" + path;
    if (!m_bSession) out += "; expires=" + FormatExpiry(m_tExpiry);
    // A secure channel adds the attribute even if the cookie's own flag is off.
    if (m_bSecure || bSecureChannel) out += "; Secure";
    if (m_bHttpOnly || bToken) out += "; HttpOnly";
    if (!m_sameSite.empty()) out += "; SameSite=" + m_sameSite;
    return out;
}

// Set alone doesn't make a cookie valid: even the overload with domain and path leaves the request
// host empty. Version 1 also needs the request port.
bool VLHttpCookie::IsValid() const {
    if (m_name.empty() || m_domain.empty() || m_path.empty() || m_requestHost.empty() || m_tCreation == 0)
        return false;
    return m_lVersion == 0 || (m_lVersion == 1 && m_ulRequestPort != 0);
}

std::string VLHttpCookie::ToCookieString() const {
    if (!IsValid() || m_lVersion != 0) return std::string();
    return Encode(m_name) + "=" + Encode(m_value);
}

// Orders by host, port, name, domain and path, ignoring case for host and domain only. Zero means
// the same cookie identity; the value and the flags are not compared, so two cookies can be equal
// here and still carry different values.
std::int32_t VLHttpCookie::Compare(const VLHttpCookie& other) const {
    int c = CompareStringNoCase(m_requestHost, other.m_requestHost);
    if (c != 0) return c;
    if (m_ulRequestPort != other.m_ulRequestPort) return m_ulRequestPort < other.m_ulRequestPort ? -1 : 1;
    c = CompareString(m_name, other.m_name);
    if (c != 0) return c;
    c = CompareStringNoCase(m_domain, other.m_domain);
    if (c != 0) return c;
    // The longer (greater) path first, so the more specific cookie leads.
    return -CompareString(m_path, other.m_path);
}

// Plain split that ignores quotes: "a,,b" gives "a", "" and "b". Empty text gives no pieces, not
// one empty piece.
VLResult SplitStringToArray(std::vector<std::string>& out, const std::string& text,
                            const std::string& separator) {
    out.clear();
    if (separator.empty()) return VLR_INVALID_PARAMETER;
    if (text.empty()) return VLR_SUCCESS;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = text.find(separator, start);
        if (pos == std::string::npos) break;
        out.push_back(text.substr(start, pos - start));
        start = pos + separator.size();
    }
    out.push_back(text.substr(start));
    return VLR_SUCCESS;
}

VLResult SplitQuotedList(const std::string& separator, const std::string& text, std::list<std::string>& out,
                         const std::string& trimSet) {
    out.clear();
    // A quote in the trim set would strip the quotes that mark a piece, so it is refused along
    // with an empty separator.
    if (separator.empty() || trimSet.find('"') != std::string::npos) return VLR_INVALID_PARAMETER;
    if (text.empty()) return VLR_SUCCESS;
    CutAt(text, FindUnquoted(text, separator), separator.size(), trimSet,
          [&](std::string piece) { out.push_back(std::move(piece)); });
    return VLR_SUCCESS;
}

// Like SplitQuotedList, but the pieces lose their quotes. Trimming happens before unquoting, so
// blanks inside the quotes survive.
VLResult SplitQuotedPairs(std::vector<std::string>& out, const std::string& text,
                          const std::string& separator, const std::string& trimSet) {
    out.clear();
    if (separator.empty() || trimSet.find('"') != std::string::npos) return VLR_INVALID_PARAMETER;
    if (text.empty()) return VLR_SUCCESS;
    CutAt(text, FindUnquoted(text, separator), separator.size(), trimSet,
          [&](const std::string& piece) { out.push_back(Unquote(piece)); });
    return VLR_SUCCESS;
}

std::string TrimCharsA(const std::string& text, const std::string& set) {
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) return std::string();
    // No npos check is needed: a first kept character exists, so a last one does too.
    const std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

// The inverse of Unquote: a"b becomes "a""b", and a separator inside the text no longer splits it
// in the quote-aware functions.
std::string QuoteText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    out.push_back('"');
    return out;
}

}  // namespace vl::http
