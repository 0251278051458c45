/*
 * Turns a received head into a request or response object and writes such an object back as head
 * text. Parse resets the object, cuts the head into lines, passes each non-empty header line
 * through one framing check and gathers the headers in a map. Headers that have a field of their
 * own are then moved out of the map, so that Compose, which writes the fields first and the map
 * last, does not send them twice. Parse accepts some heads that IsValid refuses, such as one with
 * an unknown method, and Compose writes nothing unless IsValid agrees. Body bytes are not read
 * here; only the chunked flag and the declared length are set.
 */
#include "common/net/vl_http_message.h"

#include <cstdlib>
#include <list>
#include <utility>
#include <vector>

#include "common/core/vl_wildcard.h"
#include "common/net/vl_http_framing.h"

namespace vl::http {

namespace {

struct ReasonRow {
    std::int32_t code;
    const char* text;
};

// Searched from the top by code, so the order is free. Parsed and composed responses both take
// their text from here; the phrase a server sent is not kept.
constexpr ReasonRow kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "NOT USED - RESERVED"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

// Indexed by the HttpMethod value, so the rows must stand in the order of those values. Request
// parsing starts its search at HttpMethodGet and so does not compare the empty first row.
constexpr const char* kMethods[] = {
    "",
    kHttpMethodGet,
    kHttpMethodPost,
    kHttpMethodPut,
    kHttpMethodHead,
    kHttpMethodDelete,
    kHttpMethodTrace,
    kHttpMethodOptions,
    kHttpMethodConnect,
    kHttpMethodLink,
    kHttpMethodUnlink,
    kHttpMethodPatch,
};

bool EqualsNoCase(const std::string& a, const char* b) {
    return CompareStringNoCase(a, b) == 0;
}

// Unsigned decimal conversion of the leading digits (strtoull rules: no
// error check, the first non-digit ends the number).
std::uint64_t LeadingUInt64(const std::string& text) {
    // Text without digits gives 0 and a number beyond 64 bits the largest value. The function
    // itself would skip blanks and take a sign, so the port code looks at the first character
    // before calling.
    return std::strtoull(text.c_str(), nullptr, 10);
}

// Adds a received header: a repeated name gets "," and the new value.
void AddReceivedHeader(HttpHeaderMap& headers, const std::string& name, const std::string& value) {
    // When the name is already there, emplace changes nothing and returns the old entry, to which
    // the new value is added: "a" followed by "b" becomes "a,b".
    auto [it, inserted] = headers.emplace(name, value);
    if (!inserted) it->second += "," + value;
}

// Takes a header out of the map; false when it is not there.
bool TakeHeader(HttpHeaderMap& headers, const char* name, std::string& value) {
    auto it = headers.find(name);
    // On a miss the caller's value is left as it was. Parse relies on this: a field whose header
    // is absent keeps what Reset gave it.
    if (it == headers.end()) return false;
    value = it->second;
    headers.erase(it);
    return true;
}

bool FindHeader(const HttpHeaderMap& headers, const std::string& name, std::string& value) {
    auto it = headers.find(name);
    if (it == headers.end()) return false;
    value = it->second;
    return true;
}

// "Connection" decides; without it an HTTP/1.1 connection stays open.
bool TakeKeepAlive(HttpHeaderMap& headers, HttpVersion version) {
    std::string value;
    // The whole value must match, so "close" and also a comma-joined list count as not keeping the
    // connection. The header leaves the map here because Compose writes its own from the flag.
    if (TakeHeader(headers, kHttpConnection, value)) return EqualsNoCase(value, kHttpKeepAlive);
    return version == HttpVersion11;
}

// A header line the framing check let pass: the name up to the first
// colon, the value without the blanks around it (no part of it).
void SplitHeaderLine(const std::string& line, std::string& name, std::string& value) {
    // A colon must be present, so the framing check has to come first. Without one the name would
    // be the entire line, and the search for the value would wrap round to its start.
    const std::size_t nColon = line.find(':');
    name = line.substr(0, nColon);
    // In "A: b " the colon is at 1, and the first and last non-blank are both at 3, so the length
    // is 3 + 1 - 3 = 1 and the value is "b". A value of blanks only finds nothing and becomes
    // empty.
    const std::size_t nFirst = line.find_first_not_of(" \t", nColon + 1);
    value = nFirst == std::string::npos ? std::string()
                                        : line.substr(nFirst, line.find_last_not_of(" \t") + 1 - nFirst);
}

HttpVersion VersionFromText(const std::string& text) {
    // The match is exact, including letter case. Text that fits no version gives
    // HttpVersionUnknown, which does not stop Parse but makes a request invalid later.
    for (const HttpVersion version : {HttpVersion11, HttpVersion10, HttpVersion09}) {
        if (text == GetVersionText(version)) return version;
    }
    return HttpVersionUnknown;
}

void AppendLine(std::string& out, const char* name, const std::string& value) {
    out += name;
    out += kHttpHeaderSeparator;
    out += value;
    out += kHttpLineEnd;
}

// Guards the free-form headers before they are written. A colon inside a name is refused too,
// since a reader would end the name there and take the rest as part of the value.
bool HeadersSafe(const HttpHeaderMap& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !IsHeaderTextSafe(name) || name.find(':') != std::string::npos ||
            !IsHeaderTextSafe(value))
            return false;
    }
    return true;
}

}  // namespace

const char* GetReasonText(std::int32_t lStatusCode) {
    for (const ReasonRow& row : kReasons)
        if (row.code == lStatusCode) return row.text;
    return "Unknown Error Code";
}

const char* GetMethodText(HttpMethod method) {
    // The range is tested before the table is indexed, so a value outside it gives the same empty
    // text as the first row.
    if (method < 0 || method >= static_cast<HttpMethod>(std::size(kMethods))) return "";
    return kMethods[method];
}

const char* GetVersionText(HttpVersion version) {
    switch (version) {
        case HttpVersion11:
            return kHttpVersion11;
        case HttpVersion10:
            return kHttpVersion10;
        case HttpVersion09:
            return kHttpVersion09;
        default:
            return "";
    }
}

bool IsHeaderTextSafe(const std::string& text) {
    // The length is given explicitly because the set contains NUL; built from the bare literal,
    // the string would end before it.
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// --- Request -------------------------------------------------------------------------

bool VLHttpRequest::GetHeader(const std::string& name, std::string& value) const {
    // Looks only at what is left in the map. After Parse, headers such as Host, Referer or
    // Content-Length have moved to fields and are not found here.
    return FindHeader(m_headers, name, value);
}

// On false the object is not rolled back: whatever was read before the refusal stays set, so a
// caller must go by the result.
bool VLHttpRequest::Parse(const std::string& head) {
    Reset();
    // Set before any test, so a refused head still counts as received and IsContentComplete goes
    // on to look at the body state.
    m_bHeadReceived = true;
    std::vector<std::string> lines;
    SplitStringToArray(lines, head, kHttpLineEnd);
    if (lines.empty()) return false;

    std::vector<std::string> pieces;
    SplitStringToArray(pieces, lines[0], " ");
    // Empty pieces are kept by the splitter, so a doubled space gives four pieces and the line is
    // refused, as is one with a piece missing.
    if (pieces.size() != 3) return false;
    // An unlisted method is no parse error; it stays unknown, and IsValid refuses it.
    m_method = HttpMethodUnknown;
    for (HttpMethod m = HttpMethodGet; m <= HttpMethodPatch; ++m) {
        if (pieces[0] == kMethods[m]) {
            m_method = m;
            break;
        }
    }
    m_path = pieces[1];
    m_version = VersionFromText(pieces[2]);

    // One object serves the whole head, because it has to remember an earlier length or transfer
    // coding to refuse a second one.
    HttpHeadFramingCheck xFraming;
    bool bHost = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // The line ends that close the head leave empty pieces. They must be skipped before the
        // check, which refuses a line without a colon.
        if (lines[i].empty()) continue;
        if (!xFraming.AddLine(lines[i])) return false;
        std::string name, value;
        SplitHeaderLine(lines[i], name, value);
        // Two hosts are as ambiguous as none.
        if (EqualsNoCase(name, kHttpHost) && std::exchange(bHost, true)) return false;
        // Stands after the Host test on purpose: an empty Host still counts as the first one, so a
        // second is refused. As it is not stored, an HTTP/1.1 request with only an empty Host
        // fails further down.
        if (value.empty()) continue;
        if (EqualsNoCase(name, kHttpCookie2)) continue;
        if (EqualsNoCase(name, kHttpCookie)) {
            std::list<std::string> items;
            SplitQuotedList(";", value, items, " \t");
            for (const std::string& item : items) {
                VLHttpCookie cookie;
                // A bad item is dropped without refusing the request: "a=1; b; c=3" yields two
                // cookies, as "b" has no "=".
                if (cookie.ParseItem(item) == VLR_SUCCESS) m_cookies.push_back(cookie);
            }
        }
        // A Cookie header reaches this line too, so its raw text stays available in the map beside
        // the parsed cookies.
        AddReceivedHeader(m_headers, name, value);
    }

    m_bKeepAlive = TakeKeepAlive(m_headers, m_version);
    std::string value;
    if (TakeHeader(m_headers, kHttpHost, value)) {
        // The port is 80 unless the value has a colon. "h" gives 80, "h:8080" gives 8080, and "h:"
        // gives 0 because no digit follows.
        m_usPort = 80;
        const std::size_t colon = value.find(':');
        m_host = value.substr(0, colon);
        if (colon != std::string::npos) {
            const std::string port = value.substr(colon + 1);
            // Only leading digits count: no sign and no blanks.
            m_usPort = (!port.empty() && port[0] >= '0' && port[0] <= '9')
                           ? static_cast<std::uint16_t>(LeadingUInt64(port))
                           : 0;
        }
    } else if (m_version == HttpVersion11) {
        // Only HTTP/1.1 insists on a host; older or unknown versions go on with an empty one.
        return false;
    }
    TakeHeader(m_headers, kHttpReferer, m_referer);
    TakeHeader(m_headers, kHttpAuthorization, m_authorization);
    TakeHeader(m_headers, kHttpUserAgent, m_userAgent);
    // The body's framing is the check's decision, which the head was
    // refused by otherwise.
    const HttpBodyFraming& framing = xFraming.Framing();
    m_bChunked = framing.bChunked;
    // Both headers are erased because Compose derives them from the fields. Left in the map, they
    // could be written a second time, or contradict a length changed since.
    m_headers.erase(kHttpTransferEncoding);
    m_headers.erase(kHttpContentLength);
    if (framing.bHasLength) m_llContentLength = static_cast<std::int64_t>(framing.nLength);
    TakeHeader(m_headers, kHttpSignature, m_signature);
    TakeHeader(m_headers, kHttpAcceptEncoding, m_acceptEncoding);

    if (TakeHeader(m_headers, kHttpContentType, value)) {
        SplitStringToArray(pieces, value, kHttpParameterSeparator);
        // Without parameters the value is taken whole; otherwise the first piece is the type and
        // the loop below handles the rest.
        if (pieces.size() < 2) {
            m_contentType = value;
        } else {
            m_contentType = pieces[0];
            for (std::size_t i = 1; i < pieces.size(); ++i) {
                std::vector<std::string> pair;
                // The split respects quotes, so boundary="a=b" gives the name boundary and the
                // value a=b without its quotes.
                SplitQuotedPairs(pair, pieces[i], "=", "");
                // A piece without "=" keeps its full text as name and an empty parameter.
                std::string name = pieces[i], parameter;
                if (pair.size() >= 2) {
                    name = pair[0];
                    parameter = pair[1];
                }
                if (name.empty()) continue;
                if (EqualsNoCase(name, kHttpCharset)) {
                    m_charset = parameter;
                } else if (EqualsNoCase(name, kHttpBoundary)) {
                    m_boundary = parameter;
                } else {
                    // Other parameters are filed among the headers. emplace does not overwrite, so
                    // a received header of the same name wins.
                    m_headers.emplace(name, parameter);
                }
            }
        }
    }
    return true;
}

// Compose depends on this check for everything it writes from the request's own text. POST and PUT
// must also name a content type and a length that is not negative, and a multipart type needs its
// boundary.
bool VLHttpRequest::IsValid() const {
    if (m_method == HttpMethodUnknown || m_version == HttpVersionUnknown || m_path.empty()) return false;
    if (m_version == HttpVersion11 && m_host.empty()) return false;
    if (m_method == HttpMethodPost || m_method == HttpMethodPut) {
        if (m_contentType.empty() || m_llContentLength < 0) return false;
        if (WildcardMatch(m_contentType, "multipart/*") && m_boundary.empty()) return false;
    }
    // Nothing outside may end a line of the head (no header injection); the
    // request line must stay three pieces.
    for (const std::string* text :
         {&m_path, &m_host, &m_referer, &m_userAgent, &m_authorization, &m_contentType, &m_acceptEncoding,
          &m_charset, &m_boundary, &m_signature}) {
        if (!IsHeaderTextSafe(*text)) return false;
    }
    // A blank in "/a b" would make four pieces of the request line, which Parse on the other side
    // refuses.
    if (m_path.find(' ') != std::string::npos) return false;
    return HeadersSafe(m_headers);
}

bool VLHttpRequest::IsContentComplete() const {
    // Before a head has arrived there is no body to wait for, so the answer is true.
    if (!m_bHeadReceived) return true;
    // A chunked body ends with its last chunk only (its declared length is 0).
    if (m_bChunked) return m_bLastChunkReceived;
    return m_llContentReceived == m_llContentLength;
}

void VLHttpRequest::SetFormContentType() {
    if (IsWritable()) m_contentType = kHttpFormUrlEncoded;
}

bool VLHttpRequest::Compose(std::string& out) const {
    // Cleared before the checks, so a failed call leaves an empty text and not an older head.
    out.clear();
    if (!IsValid()) return false;
    // Other methods can be received and parsed, but only these three are written.
    if (m_method != HttpMethodGet && m_method != HttpMethodPost && m_method != HttpMethodPut) return false;
    out.reserve(4096);
    out += kMethods[m_method];
    out += " ";
    out += m_path;
    out += " ";
    // The version written is fixed and does not follow m_version, which only has to be a known
    // one.
    out += kHttpVersion11;
    out += kHttpLineEnd;
    if (!m_host.empty()) {
        // The default port is left out; Parse on the receiving side fills in 80 again.
        AppendLine(out, kHttpHost, m_usPort != 80 ? m_host + ":" + std::to_string(m_usPort) : m_host);
    }
    AppendLine(out, kHttpConnection, m_bKeepAlive ? kHttpKeepAlive : kHttpClose);
    AppendLine(out, kHttpAcceptCharset, kHttpAcceptCharsetValue);
    if (!m_acceptEncoding.empty()) AppendLine(out, kHttpAcceptEncoding, m_acceptEncoding);
    AppendLine(
        out, kHttpUserAgent,
        m_userAgent.empty() ? std::string(kHttpUserAgentToken) : m_userAgent + " " + kHttpUserAgentToken);
    // Type, length, coding and signature go out only with the two methods that carry a body here;
    // a length set on a GET is not written.
    if (m_method == HttpMethodPost || m_method == HttpMethodPut) {
        std::string type = m_contentType;
        if (!m_charset.empty() && WildcardMatch(m_contentType, "text/*"))
            type += std::string(kHttpParameterSeparator) + kHttpCharset + "=" + m_charset;
        // A multipart body is unreadable without its boundary.
        if (WildcardMatch(m_contentType, "multipart/*"))
            type += std::string(kHttpParameterSeparator) + kHttpBoundary + "=" + QuoteText(m_boundary);
        AppendLine(out, kHttpContentType, type);
        // The chunked flag takes precedence over a length. Writing both would produce a head that
        // the framing check refuses.
        if (m_bChunked) {
            AppendLine(out, kHttpTransferEncoding, kHttpChunked);
        } else if (m_llContentLength >= 0) {
            AppendLine(out, kHttpContentLength, std::to_string(m_llContentLength));
        }
        if (!m_signature.empty()) AppendLine(out, kHttpSignature, m_signature);
    }
    if (!m_referer.empty()) AppendLine(out, kHttpReferer, m_referer);
    if (!m_authorization.empty()) AppendLine(out, kHttpAuthorization, m_authorization);
    for (const VLHttpCookie& cookie : m_cookies) {
        // Each cookie gets a line of its own. One that is not version 0 or not valid gives an
        // empty text and is passed over without failing the request.
        const std::string text = cookie.GetVersion() == 0 ? cookie.ToCookieString() : std::string();
        if (!text.empty()) AppendLine(out, kHttpCookie, text);
    }
    for (const auto& [name, value] : m_headers) AppendLine(out, name.c_str(), value);
    // The empty line ends the head; the body follows directly after it.
    out += kHttpLineEnd;
    return true;
}

// --- Response ------------------------------------------------------------------------

bool VLHttpResponse::GetHeader(const std::string& name, std::string& value) const {
    return FindHeader(m_headers, name, value);
}

bool VLHttpResponse::Parse(const std::string& head) {
    Reset();
    m_bHeadReceived = true;
    std::vector<std::string> lines;
    SplitStringToArray(lines, head, kHttpLineEnd);
    if (lines.empty()) return false;
    std::string status;
    // Dropping the blanks gives fixed positions: "HTTP/1.1 200 OK" becomes "HTTP/1.1200OK", with
    // the version in the first 8 characters and the code in the next 3.
    for (char c : lines[0])
        if (c != ' ') status.push_back(c);
    // At least 11 characters are needed for version and code. A missing reason phrase is therefore
    // accepted.
    if (status.size() <= 10) return false;
    m_version = VersionFromText(status.substr(0, 8));
    const std::string code = status.substr(8, 3);
    // The three characters must form a number before they are converted; the range test below then
    // keeps the code within 100 to 599.
    if (!IsValidLongA(code)) return false;
    const std::int32_t lCode = StringToLong(code);
    if (lCode < 100 || lCode > 599) return false;
    m_lStatusCode = lCode;
    m_reasonText = vl::http::GetReasonText(lCode);

    HttpHeadFramingCheck xFraming;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        // The check comes before the split for the same reason as in a request: it guarantees the
        // colon.
        if (!xFraming.AddLine(lines[i])) return false;
        std::string name, value;
        SplitHeaderLine(lines[i], name, value);
        if (value.empty()) continue;
        AddReceivedHeader(m_headers, name, value);
    }

    m_bKeepAlive = TakeKeepAlive(m_headers, m_version);
    // The body's framing is the check's decision, as for a request.
    const HttpBodyFraming& framing = xFraming.Framing();
    m_bChunked = framing.bChunked;
    m_headers.erase(kHttpTransferEncoding);
    m_headers.erase(kHttpContentLength);
    if (framing.bHasLength) {
        m_llContentLength = static_cast<std::int64_t>(framing.nLength);
    } else if (!m_bChunked) {
        // Neither chunked nor a length: -1 marks the length as not known, and Compose then writes
        // no Content-Length. This differs from 0, which declares an empty body.
        m_llContentLength = -1;
    }
    TakeHeader(m_headers, kHttpContentType, m_contentType);
    // The coding is compared exactly, including letter case. A known one moves from the map to the
    // field; an unknown one stays readable in the map, and IsValid then refuses the response.
    auto ce = m_headers.find(kHttpContentEncoding);
    if (ce == m_headers.end()) {
        m_lContentCoding = HttpCodingIdentity;
    } else if (ce->second == kHttpGzip) {
        m_lContentCoding = HttpCodingGzip;
        m_headers.erase(ce);
    } else if (ce->second == kHttpDeflate) {
        m_lContentCoding = HttpCodingDeflate;
        m_headers.erase(ce);
    } else {
        m_lContentCoding = HttpCodingUnknown;
    }
    TakeHeader(m_headers, kHttpServer, m_server);
    TakeHeader(m_headers, kHttpSignature, m_signature);
    TakeHeader(m_headers, kHttpLocation, m_location);
    return true;
}

// Ties the status to the other fields: 201 and 300 to 399 need a location, while 100 to 199, 204
// and 304 may not declare a body. A status of 0 means none was set.
bool VLHttpResponse::IsValid() const {
    const std::int32_t c = m_lStatusCode;
    if (c == 0) return false;
    if ((c == 201 || (c >= 300 && c <= 399)) && m_location.empty()) return false;
    if (((c >= 100 && c <= 199) || c == 204 || c == 304) && m_llContentLength > 0) return false;
    if (m_bChunked && m_llContentLength > 0) return false;
    if (m_llContentLength > 0 && m_contentType.empty()) return false;
    if (m_lContentCoding == HttpCodingUnknown) return false;
    for (const std::string* text : {&m_server, &m_location, &m_contentType, &m_signature}) {
        if (!IsHeaderTextSafe(*text)) return false;
    }
    return HeadersSafe(m_headers);
}

bool VLHttpResponse::Compose(std::string& out, bool bSecureChannel) const {
    out.clear();
    if (!IsValid()) return false;
    out.reserve(4096);
    const std::int32_t c = m_lStatusCode;
    out += kHttpVersion11;
    // Appended piece by piece: a temporary " " + text trips g++ 12's
    // -Wrestrict at -O3 (a false overlap report inside std::string).
    out += ' ';
    out += std::to_string(c);
    out += ' ';
    out += vl::http::GetReasonText(c);
    out += kHttpLineEnd;
    AppendLine(out, kHttpConnection, m_bKeepAlive ? kHttpKeepAlive : kHttpClose);
    if (!m_server.empty()) AppendLine(out, kHttpServer, m_server);
    if (c == 201 || (c >= 300 && c <= 399)) AppendLine(out, kHttpLocation, m_location);
    // Responses with the remaining codes have no body, so nothing describing one is written, not
    // even a length of 0.
    if (c >= 200 && c != 204 && c != 304) {
        if (!m_contentType.empty() && m_llContentLength > 0) AppendLine(out, kHttpContentType, m_contentType);
        if (m_bChunked) {
            AppendLine(out, kHttpTransferEncoding, kHttpChunked);
        } else if (m_llContentLength >= 0) {
            AppendLine(out, kHttpContentLength, std::to_string(m_llContentLength));
        }
        if (m_lContentCoding == HttpCodingGzip) AppendLine(out, kHttpContentEncoding, kHttpGzip);
        if (m_lContentCoding == HttpCodingDeflate) AppendLine(out, kHttpContentEncoding, kHttpDeflate);
        if (!m_signature.empty()) AppendLine(out, kHttpSignature, m_signature);
        AppendLine(out, kHttpMimeVersion, kHttpMimeVersionValue);
    }
    for (const VLHttpCookie& cookie : m_cookies) {
        const std::string text =
            cookie.GetVersion() == 0 ? cookie.ToSetCookieString(bSecureChannel) : std::string();
        if (!text.empty()) AppendLine(out, kHttpSetCookie, text);
    }
    // The map comes last and holds only headers without a field of their own after Parse, or those
    // the caller added; IsValid has already checked their text.
    for (const auto& [name, value] : m_headers) AppendLine(out, name.c_str(), value);
    out += kHttpLineEnd;
    return true;
}

}  // namespace vl::http
