// HTTP/1.x message records: a request or response head (parsed from received
// text or filled in for sending) with the transfer state of its body, the
// composers that write a head, the validity rules checked before sending, the
// reason texts and the library's HTTP literals. Header text is narrow
// (ASCII / ISO-8859-1).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/core/vl_string.h"
#include "common/net/vl_http_cookie.h"

namespace vl::http {

// Both records only name this class as a friend and never use its size or members, so a
// declaration is enough and no include is needed.
class VLHttpConnection;

// --- Literals ------------------------------------------------------------------------
inline constexpr char kHttpLineEnd[] = "\r\n";
inline constexpr char kHttpUserAgentToken[] = "VLHttp/1.0";
inline constexpr char kHttpVersion11[] = "HTTP/1.1";
inline constexpr char kHttpVersion10[] = "HTTP/1.0";
inline constexpr char kHttpVersion09[] = "HTTP/0.9";
inline constexpr char kHttpMethodPost[] = "POST";
inline constexpr char kHttpMethodGet[] = "GET";
inline constexpr char kHttpMethodPut[] = "PUT";
inline constexpr char kHttpMethodHead[] = "HEAD";
inline constexpr char kHttpMethodDelete[] = "DELETE";
inline constexpr char kHttpMethodTrace[] = "TRACE";
inline constexpr char kHttpMethodOptions[] = "OPTIONS";
inline constexpr char kHttpMethodConnect[] = "CONNECT";
inline constexpr char kHttpMethodLink[] = "LINK";
inline constexpr char kHttpMethodUnlink[] = "UNLINK";
inline constexpr char kHttpMethodPatch[] = "PATCH";
inline constexpr char kHttpHeaderSeparator[] = ": ";
inline constexpr char kHttpAuthorization[] = "Authorization";
inline constexpr char kHttpConnection[] = "Connection";
inline constexpr char kHttpContentDisposition[] = "Content-Disposition";
inline constexpr char kHttpContentLength[] = "Content-Length";
inline constexpr char kHttpContentEncoding[] = "Content-Encoding";
inline constexpr char kHttpContentTransferEncoding[] = "Content-Transfer-Encoding";
inline constexpr char kHttpContentType[] = "Content-Type";
inline constexpr char kHttpServer[] = "Server";
inline constexpr char kHttpHost[] = "Host";
inline constexpr char kHttpLocation[] = "Location";
inline constexpr char kHttpReferer[] = "Referer";
inline constexpr char kHttpUserAgent[] = "User-Agent";
inline constexpr char kHttpMimeVersion[] = "MIME-Version";
inline constexpr char kHttpTransferEncoding[] = "Transfer-Encoding";
inline constexpr char kHttpAcceptEncoding[] = "Accept-Encoding";
inline constexpr char kHttpAcceptCharset[] = "Accept-Charset";
inline constexpr char kHttpCookie[] = "Cookie";
inline constexpr char kHttpCookie2[] = "Cookie2";
inline constexpr char kHttpSetCookie[] = "Set-Cookie";
inline constexpr char kHttpSetCookie2[] = "Set-Cookie2";
inline constexpr char kHttpSignature[] = "VLSignature";
inline constexpr char kHttpParameterSeparator[] = "; ";
inline constexpr char kHttpCharset[] = "charset";
inline constexpr char kHttpBoundary[] = "boundary";
inline constexpr char kHttpCookieVersion1[] = "$Version=\"1\"";
inline constexpr char kHttpKeepAlive[] = "Keep-Alive";
inline constexpr char kHttpClose[] = "Close";
inline constexpr char kHttpMimeVersionValue[] = "1.0";
inline constexpr char kHttpAcceptCharsetValue[] = "UTF-8, ISO-8859-1;q=0.8, US-ASCII;q=0.6";
inline constexpr char kHttpChunked[] = "chunked";
inline constexpr char kHttpGzip[] = "gzip";
inline constexpr char kHttpDeflate[] = "deflate";
// kHttpTokenName ("VLTOKEN") is in vl_http_cookie.h.
inline constexpr char kHttpOctetStream[] = "application/octet-stream";
inline constexpr char kHttpFormUrlEncoded[] = "application/x-www-form-urlencoded";
inline constexpr char kHttpJavascript[] = "application/javascript";
inline constexpr char kHttpMultipartFormData[] = "multipart/form-data";
inline constexpr char kHttpMultipartMixed[] = "multipart/mixed";
inline constexpr char kHttpTextHtml[] = "text/html";
inline constexpr char kHttpTextPlain[] = "text/plain";
inline constexpr char kHttpTextXml[] = "text/xml";
inline constexpr char kHttpTextCss[] = "text/css";
inline constexpr char kHttpImageGif[] = "image/gif";
inline constexpr char kHttpImageJpeg[] = "image/jpeg";
inline constexpr char kHttpImagePng[] = "image/png";
inline constexpr char kHttpImageIcon[] = "image/x-ico";

// --- Codes ---------------------------------------------------------------------------
using HttpVersion = std::int32_t;
// These are codes, not protocol numbers: HTTP/1.1 is 3. Parse accepts a version it does not know,
// such as HTTP/2.0, and stores 0, so callers must be ready for that value.
inline constexpr HttpVersion HttpVersionUnknown = 0;
inline constexpr HttpVersion HttpVersion09 = 1;
inline constexpr HttpVersion HttpVersion10 = 2;
inline constexpr HttpVersion HttpVersion11 = 3;

using HttpMethod = std::int32_t;
// The value of a new request, and also what Parse stores for a method it does not know. Matching
// is case-sensitive: GET gives 1, but get gives 0. Parse still succeeds, so a caller that cannot
// serve such a method has to reject it.
inline constexpr HttpMethod HttpMethodUnknown = 0;
inline constexpr HttpMethod HttpMethodGet = 1;
inline constexpr HttpMethod HttpMethodPost = 2;
inline constexpr HttpMethod HttpMethodPut = 3;
inline constexpr HttpMethod HttpMethodHead = 4;
inline constexpr HttpMethod HttpMethodDelete = 5;
inline constexpr HttpMethod HttpMethodTrace = 6;
inline constexpr HttpMethod HttpMethodOptions = 7;
inline constexpr HttpMethod HttpMethodConnect = 8;
inline constexpr HttpMethod HttpMethodLink = 9;
inline constexpr HttpMethod HttpMethodUnlink = 10;
inline constexpr HttpMethod HttpMethodPatch = 11;

using HttpContentCoding = std::int32_t;
// Parse does not fail on a Content-Encoding it cannot match exactly, such as GZIP in capitals; it
// stores this code. IsValid on the response is then false, so test that before reading the body.
inline constexpr HttpContentCoding HttpCodingUnknown = 0;
inline constexpr HttpContentCoding HttpCodingIdentity = 1;
inline constexpr HttpContentCoding HttpCodingGzip = 2;
inline constexpr HttpContentCoding HttpCodingDeflate = 3;

// The constant reason text of a status code; "Unknown Error Code" for codes
// outside the table.
const char* GetReasonText(std::int32_t lStatusCode);
// Method and version texts of the codes (empty for unknown codes).
const char* GetMethodText(HttpMethod method);
const char* GetVersionText(HttpVersion version);

// Header names ordered (and so looked up) case-insensitively; a name keeps
// the letter case of its first occurrence.
struct HttpHeaderNameLess {
    // std::map takes two names as one key when neither sorts before the other, so X-A and x-a
    // share an entry. The ordering must stay strict: a version that returned true for equal names,
    // as <= would, breaks the map.
    bool operator()(const std::string& a, const std::string& b) const {
        return CompareStringNoCase(a, b) < 0;
    }
};
using HttpHeaderMap = std::map<std::string, std::string, HttpHeaderNameLess>;

// True when the text may stand in a head line: no CR, LF or NUL (a line
// break in a value would let it add headers or split the message).
bool IsHeaderTextSafe(const std::string& text);

// Holds either a head being built or one that was received. To send, fill it through the setters
// and call Compose; to receive, call Parse and use the getters. The transfer flags and byte counts
// at the end can be read by anyone, but they have no public setters and are open only to the
// friend class.
class VLHttpRequest {
public:
    VLHttpRequest() = default;

    // Assigning a new record brings back the member defaults below, both head flags included, so
    // the setters work again. A field added later is covered too, provided it has an initialiser
    // or a default constructor.
    void Reset() { *this = VLHttpRequest(); }
    // Resets, marks the record received and fills it from a complete head.
    bool Parse(const std::string& head);
    // Empties out; fails unless IsValid and the method is GET, POST or PUT.
    bool Compose(std::string& out) const;
    // Accepts more than Compose does: a DELETE request with a host and a content type passes here,
    // yet Compose refuses it for its method.
    bool IsValid() const;
    // True when the head was not received, the last chunk was received, or
    // the whole declared body was read.
    bool IsContentComplete() const;
    void SetFormContentType();
    // Searches the raw header text for the lowercase word, so "gzip, deflate" gives true and a
    // missing header gives false.
    bool AcceptsDeflate() const { return m_acceptEncoding.find(kHttpDeflate) != std::string::npos; }

    // Setters take effect only while the record is neither sent nor received.
    void SetVersion(HttpVersion v) {
        // Like the other setters this returns nothing, so a write to a closed record is lost
        // silently. A caller that has to know must look at IsHeadSent and IsHeadReceived first.
        if (IsWritable()) m_version = v;
    }
    void SetMethod(HttpMethod m) {
        if (IsWritable()) m_method = m;
    }
    void SetKeepAlive(bool b) {
        if (IsWritable()) m_bKeepAlive = b;
    }
    void SetPath(const std::string& s) {
        if (IsWritable()) m_path = s;
    }
    void SetChunked(bool b) {
        if (IsWritable()) m_bChunked = b;
    }
    void SetHost(const std::string& s) {
        if (IsWritable()) m_host = s;
    }
    void SetPort(std::uint16_t us) {
        // Port 80 is left out of the composed Host line: host engine with port 8080 gives
        // engine:8080, with port 80 just engine.
        if (IsWritable()) m_usPort = us;
    }
    void SetReferer(const std::string& s) {
        if (IsWritable()) m_referer = s;
    }
    void SetUserAgent(const std::string& s) {
        if (IsWritable()) m_userAgent = s;
    }
    void SetAuthorization(const std::string& s) {
        if (IsWritable()) m_authorization = s;
    }
    void SetContentLength(std::int64_t ll) {
        if (IsWritable()) m_llContentLength = ll;
    }
    void SetContentType(const std::string& s) {
        if (IsWritable()) m_contentType = s;
    }
    void SetAcceptEncoding(const std::string& s) {
        if (IsWritable()) m_acceptEncoding = s;
    }
    void SetCharset(const std::string& s) {
        if (IsWritable()) m_charset = s;
    }
    void SetBoundary(const std::string& s) {
        // Compose fails for multipart/form-data without a boundary. It adds the quotes itself, as
        // in boundary="xyz", so pass the bare text.
        if (IsWritable()) m_boundary = s;
    }
    void SetSignature(const std::string& s) {
        if (IsWritable()) m_signature = s;
    }
    // Replaces the header of that name.
    void SetHeader(const std::string& name, const std::string& value) {
        // operator[] finds an entry under any spelling and assigns only its value: after X-A with
        // 1, setting x-a to 2 leaves one header, X-A with 2. Line breaks in the name or value are
        // not caught here but when Compose runs.
        if (IsWritable()) m_headers[name] = value;
    }
    void AddCookie(const VLHttpCookie& cookie) {
        if (IsWritable()) m_cookies.push_back(cookie);
    }

    HttpVersion GetVersion() const { return m_version; }
    HttpMethod GetMethod() const { return m_method; }
    bool IsKeepAlive() const { return m_bKeepAlive; }
    std::string GetPath() const { return m_path; }
    bool IsChunked() const { return m_bChunked; }
    std::string GetHost() const { return m_host; }
    std::uint16_t GetPort() const { return m_usPort; }
    std::string GetReferer() const { return m_referer; }
    std::string GetUserAgent() const { return m_userAgent; }
    std::string GetAuthorization() const { return m_authorization; }
    std::int64_t GetContentLength() const { return m_llContentLength; }
    std::string GetContentType() const { return m_contentType; }
    std::string GetAcceptEncoding() const { return m_acceptEncoding; }
    std::string GetCharset() const { return m_charset; }
    std::string GetBoundary() const { return m_boundary; }
    std::string GetSignature() const { return m_signature; }
    // Returns a copy, so iterators from two calls must not be mixed; keep the map in a local.
    // After Parse it lacks headers that have their own field, such as Host and Referer, which must
    // be read through their getters.
    HttpHeaderMap GetHeaders() const { return m_headers; }
    // False when there is no header of that name.
    bool GetHeader(const std::string& name, std::string& value) const;
    VLHttpCookieList GetCookies() const { return m_cookies; }

    bool IsHeadSent() const { return m_bHeadSent; }
    bool IsHeadReceived() const { return m_bHeadReceived; }
    bool IsResponseSent() const { return m_bResponseSent; }
    std::int64_t GetContentSent() const { return m_llContentSent; }
    std::int64_t GetContentReceived() const { return m_llContentReceived; }
    bool IsLastChunkSent() const { return m_bLastChunkSent; }
    bool IsLastChunkReceived() const { return m_bLastChunkReceived; }
    bool IsFirstBoundarySeen() const { return m_bFirstBoundarySeen; }

private:
    friend class VLHttpConnection;
    // Either flag closes the record to the setters, so it keeps matching the head that went out or
    // came in. Parse sets the received flag even when it fails, so a record that refused a head
    // needs Reset before it can be filled.
    bool IsWritable() const { return !m_bHeadSent && !m_bHeadReceived; }

    // Parse overwrites this, but Compose does not consult it: a composed request says HTTP/1.1
    // whatever was set.
    HttpVersion m_version = HttpVersion11;
    HttpMethod m_method = HttpMethodUnknown;
    bool m_bKeepAlive = false;
    std::string m_path = "/";
    bool m_bChunked = false;
    std::string m_host;
    // Stays 80 when the Host header names no port. A port text that does not start with digits, as
    // in h:x1, parses to 0 and the head is still accepted.
    std::uint16_t m_usPort = 80;
    std::string m_referer;
    std::string m_userAgent;
    std::string m_authorization;
    // A received request without Content-Length has 0 here, the same as one that declares 0. A
    // received response uses -1 for the missing case.
    std::int64_t m_llContentLength = 0;
    std::string m_contentType;
    std::string m_acceptEncoding;
    std::string m_charset;
    std::string m_boundary;
    std::string m_signature;
    HttpHeaderMap m_headers;
    VLHttpCookieList m_cookies;
    bool m_bHeadSent = false;
    bool m_bHeadReceived = false;
    bool m_bResponseSent = false;
    std::int64_t m_llContentSent = 0;
    std::int64_t m_llContentReceived = 0;
    bool m_bLastChunkSent = false;
    bool m_bLastChunkReceived = false;
    bool m_bFirstBoundarySeen = false;
};

// Works like the request record and closes its setters in the same way. It differs in what it
// keeps: the content type stays whole with its parameters, the reason text has no setter, and
// there are no last-chunk flags.
class VLHttpResponse {
public:
    VLHttpResponse() = default;

    void Reset() { *this = VLHttpResponse(); }
    // Wants a three-digit status of at least 100, so 20, 2x0 and 099 are refused. The phrase in
    // the head is ignored: "404 Nope" yields "Not Found" from the table, and a missing phrase is
    // accepted.
    bool Parse(const std::string& head);
    // Empties out; fails unless IsValid. bSecureChannel: the head goes out
    // over TLS (the session-token cookie is then marked Secure).
    bool Compose(std::string& out, bool bSecureChannel = false) const;
    // Rules to know when filling a record: a status must be set, 201 and 302 need a location, 100
    // and 204 take no body, a body needs a content type, and chunked excludes a nonzero length.
    bool IsValid() const;

    void SetVersion(HttpVersion v) {
        if (IsWritable()) m_version = v;
    }
    void SetStatusCode(std::int32_t l) {
        // Leaves m_reasonText alone, so this call does not change what the member GetReasonText()
        // returns. Compose still writes a phrase for the code, such as "200 OK".
        if (IsWritable()) m_lStatusCode = l;
    }
    void SetKeepAlive(bool b) {
        if (IsWritable()) m_bKeepAlive = b;
    }
    void SetChunked(bool b) {
        if (IsWritable()) m_bChunked = b;
    }
    void SetServer(const std::string& s) {
        if (IsWritable()) m_server = s;
    }
    void SetLocation(const std::string& s) {
        if (IsWritable()) m_location = s;
    }
    void SetContentLength(std::int64_t ll) {
        if (IsWritable()) m_llContentLength = ll;
    }
    void SetContentType(const std::string& s) {
        if (IsWritable()) m_contentType = s;
    }
    void SetContentCoding(HttpContentCoding c) {
        if (IsWritable()) m_lContentCoding = c;
    }
    void SetSignature(const std::string& s) {
        if (IsWritable()) m_signature = s;
    }
    void SetHeader(const std::string& name, const std::string& value) {
        if (IsWritable()) m_headers[name] = value;
    }
    void AddCookie(const VLHttpCookie& cookie) {
        if (IsWritable()) m_cookies.push_back(cookie);
    }

    HttpVersion GetVersion() const { return m_version; }
    std::int32_t GetStatusCode() const { return m_lStatusCode; }
    // Inside the class this name hides the free GetReasonText(std::int32_t), so member functions
    // have to qualify that one with its namespace.
    std::string GetReasonText() const { return m_reasonText; }
    bool IsKeepAlive() const { return m_bKeepAlive; }
    bool IsChunked() const { return m_bChunked; }
    std::string GetServer() const { return m_server; }
    std::string GetLocation() const { return m_location; }
    std::int64_t GetContentLength() const { return m_llContentLength; }
    std::string GetContentType() const { return m_contentType; }
    HttpContentCoding GetContentCoding() const { return m_lContentCoding; }
    std::string GetSignature() const { return m_signature; }
    HttpHeaderMap GetHeaders() const { return m_headers; }
    bool GetHeader(const std::string& name, std::string& value) const;
    VLHttpCookieList GetCookies() const { return m_cookies; }

    bool IsHeadSent() const { return m_bHeadSent; }
    bool IsHeadReceived() const { return m_bHeadReceived; }
    std::int64_t GetContentSent() const { return m_llContentSent; }
    std::int64_t GetContentReceived() const { return m_llContentReceived; }

private:
    friend class VLHttpConnection;
    bool IsWritable() const { return !m_bHeadSent && !m_bHeadReceived; }

    HttpVersion m_version = HttpVersion11;
    std::int32_t m_lStatusCode = 0;
    std::string m_reasonText;
    bool m_bKeepAlive = false;
    bool m_bChunked = false;
    std::string m_server;
    std::string m_location;
    // Parse stores -1 when the head gives neither a length nor chunked coding, which means the
    // length is not known, and 0 when the body is chunked.
    std::int64_t m_llContentLength = 0;
    std::string m_contentType;
    HttpContentCoding m_lContentCoding = HttpCodingIdentity;
    std::string m_signature;
    HttpHeaderMap m_headers;
    VLHttpCookieList m_cookies;
    bool m_bHeadSent = false;
    bool m_bHeadReceived = false;
    std::int64_t m_llContentSent = 0;
    std::int64_t m_llContentReceived = 0;
};

}  // namespace vl::http
