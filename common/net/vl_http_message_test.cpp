/*
 * Pins down how HTTP heads are read and written by comparing records and text with exact expected
 * values. Parse is driven by tables of raw heads, one row per rule, and by longer single heads for
 * fields, headers and cookies. Compose runs on records filled through setters and is checked
 * either against the whole output text or for refusal after one bad change. Table rows each get a
 * new record, because a parsed one ignores its setters until Reset. Line order, spacing and letter
 * case of the output are part of what is fixed here, so a change to them in the composers needs
 * new expected texts.
 */
#include "common/net/vl_http_message.h"

#include <gtest/gtest.h>

namespace vl::http {
namespace {

// One row of the request table: a raw head and what Parse should make of it. Where ok is false the
// fields after it are placeholders, since the loop skips them.
struct RequestCase {
    const char* name;
    const char* head;
    bool ok;
    HttpMethod method;
    HttpVersion version;
    const char* host;
    std::uint16_t port;
    bool keepAlive;
    bool chunked;
    std::int64_t length;
};

TEST(HttpRequestParse, Rules) {
    // HTTP/1.1 needs a Host and is kept alive unless Connection says Close; HTTP/1.0 needs none
    // and is kept alive only when the head asks for it. Blanks around a value are dropped, so "12
    // " gives a length of 12, while 12ab fails the head. Two Host or two Content-Length headers
    // fail it too, as does chunked together with a length.
    const RequestCase cases[] = {
        {"host with port", "GET /a?b=1 HTTP/1.1\r\nHost: name:8080\r\n\r\n", true, HttpMethodGet,
         HttpVersion11, "name", 8080, true, false, 0},
        {"1.1 needs Host", "GET /a HTTP/1.1\r\nAccept: x\r\n\r\n", false, 0, 0, "", 0, false, false, 0},
        {"1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", true, HttpMethodGet, HttpVersion10, "", 80, false,
         false, 0},
        {"two spaces", "GET  /a HTTP/1.1\r\nHost: h\r\n\r\n", false, 0, 0, "", 0, false, false, 0},
        {"four pieces", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", false, 0, 0, "", 0, false, false, 0},
        {"colon without space", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length:10\r\n\r\n", true,
         HttpMethodPost, HttpVersion11, "h", 80, true, false, 10},
        {"two hosts", "GET /a HTTP/1.1\r\nHost: h\r\nHOST: h\r\n\r\n", false, 0, 0, "", 0, false, false, 0},
        {"blanks around chunked", "POST /x HTTP/1.1\r\nHost:  h \r\nTransfer-Encoding: \tchunked \r\n\r\n",
         true, HttpMethodPost, HttpVersion11, "h", 80, true, true, 0},
        {"unknown method and version", "BREW /pot HTTP/2.0\r\n\r\n", true, HttpMethodUnknown,
         HttpVersionUnknown, "", 80, false, false, 0},
        {"method is case-sensitive", "get / HTTP/1.0\r\n\r\n", true, HttpMethodUnknown, HttpVersion10, "", 80,
         false, false, 0},
        {"chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", true, HttpMethodPost,
         HttpVersion11, "h", 80, true, true, 0},
        // Heads two readers could frame differently (vl_http_framing.h).
        {"chunked and a length",
         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nContent-Length: 10\r\n\r\n", false, 0,
         0, "", 0, false, false, 0},
        {"other coding",
         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 10\r\n\r\n", false, 0, 0,
         "", 0, false, false, 0},
        {"two lengths", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: 26\r\n\r\n",
         false, 0, 0, "", 0, false, false, 0},
        {"keep-alive any case on 1.0", "GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", true,
         HttpMethodGet, HttpVersion10, "", 80, true, false, 0},
        {"close on 1.1", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", true, HttpMethodGet,
         HttpVersion11, "h", 80, false, false, 0},
        {"port without digits", "GET / HTTP/1.1\r\nHost: h:x1\r\n\r\n", true, HttpMethodGet, HttpVersion11,
         "h", 0, true, false, 0},
        {"length with blanks", "PUT / HTTP/1.0\r\nContent-Length: 12 \r\n\r\n", true, HttpMethodPut,
         HttpVersion10, "", 80, false, false, 12},
        {"length not a number", "PUT / HTTP/1.0\r\nContent-Length: 12ab\r\n\r\n", false, 0, 0, "", 0, false,
         false, 0},
        {"empty head", "", false, 0, 0, "", 0, false, false, 0},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        VLHttpRequest request;
        ASSERT_EQ(request.Parse(c.head), c.ok);
        // Stands before the skip below because it holds for refused heads as well: they also mark
        // the record received.
        EXPECT_TRUE(request.IsHeadReceived());
        if (!c.ok) continue;
        EXPECT_EQ(request.GetMethod(), c.method);
        EXPECT_EQ(request.GetVersion(), c.version);
        EXPECT_EQ(request.GetHost(), c.host);
        EXPECT_EQ(request.GetPort(), c.port);
        EXPECT_EQ(request.IsKeepAlive(), c.keepAlive);
        EXPECT_EQ(request.IsChunked(), c.chunked);
        EXPECT_EQ(request.GetContentLength(), c.length);
    }
}

TEST(HttpRequestParse, HeadersFieldsAndContentTypeParameters) {
    VLHttpRequest request;
    ASSERT_TRUE(request.Parse(
        "POST /up HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a:2 \r\nEmpty: \r\nReferer: r\r\nUser-Agent: u: a\r\n"
        "Authorization: Basic x\r\nVLSignature: SIG\r\nAccept-Encoding: gzip, deflate\r\n"
        "Content-Type: multipart/form-data; boundary=\"b=1\"; charset=latin1; X-A=3; flag\r\n\r\n"));
    EXPECT_EQ(request.GetPath(), "/up");
    EXPECT_EQ(request.GetContentType(), "multipart/form-data");
    // The quotes are removed but the = inside them is kept, so the parameter is split at its first
    // = only.
    EXPECT_EQ(request.GetBoundary(), "b=1");
    EXPECT_EQ(request.GetCharset(), "latin1");
    EXPECT_EQ(request.GetReferer(), "r");
    EXPECT_EQ(request.GetUserAgent(), "u: a");
    EXPECT_EQ(request.GetAuthorization(), "Basic x");
    EXPECT_EQ(request.GetSignature(), "SIG");
    EXPECT_TRUE(request.AcceptsDeflate());
    const HttpHeaderMap headers = request.GetHeaders();
    // Repeated names join with ","; the first spelling stays; a parameter
    // does not overwrite a header; a bare parameter has an empty value.
    ASSERT_EQ(headers.count("X-A"), 1u);
    EXPECT_EQ(headers.find("x-A")->first, "X-A");
    // The line "x-a:2 " loses its trailing blank and adds 2 after a comma. The later X-A=3 in the
    // Content-Type is dropped because the header is already there.
    EXPECT_EQ(headers.at("X-A"), "1,2");
    // A Content-Type parameter other than charset and boundary lands in the header map. at() would
    // throw if flag were absent, so this also checks that it exists.
    EXPECT_EQ(headers.at("flag"), "");
    EXPECT_EQ(headers.count("Empty"), 0u);
    for (const char* gone : {"Host", "Content-Type", "Referer", "User-Agent", "Authorization", "VLSignature",
                             "Accept-Encoding", "Connection"})
        EXPECT_EQ(headers.count(gone), 0u) << gone;
}

// In the first line a=1 is taken, the semicolon inside the quotes of b does not split, and $c, the
// nameless =4 and the bare d are skipped. The last line, with its name in lower case, adds
// VLTOKEN, which makes three cookies.
TEST(HttpRequestParse, Cookies) {
    VLHttpRequest request;
    ASSERT_TRUE(request.Parse(
        "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=\"x;y\"; $c=3; =4; d\r\nCookie2: $Version=\"1\"\r\n"
        "cookie: VLTOKEN=t%20k\r\n\r\n"));
    const VLHttpCookieList cookies = request.GetCookies();
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_EQ(cookies[0].GetName(), "a");
    EXPECT_EQ(cookies[1].GetName(), "b");
    EXPECT_EQ(cookies[1].GetValue(), "\"x;y\"");
    EXPECT_EQ(cookies[2].GetName(), "VLTOKEN");
    // %20 is decoded in the cookie, while the header text checked below keeps it as received.
    EXPECT_EQ(cookies[2].GetValue(), "t k");
    const HttpHeaderMap headers = request.GetHeaders();
    EXPECT_EQ(headers.count("Cookie2"), 0u);
    // The map holds both lines joined by a comma, skipped items included. Splitting this text at
    // semicolons would not give the cookie list again, since "d,VLTOKEN=t%20k" would be one piece.
    EXPECT_EQ(headers.at("Cookie"), "a=1; b=\"x;y\"; $c=3; =4; d,VLTOKEN=t%20k");
}

TEST(HttpRequestParse, SettersAreReadOnlyOnceReceived) {
    VLHttpRequest request;
    ASSERT_TRUE(request.Parse("GET /a HTTP/1.0\r\n\r\n"));
    request.SetPath("/b");
    request.SetHeader("X", "1");
    EXPECT_EQ(request.GetPath(), "/a");
    EXPECT_TRUE(request.GetHeaders().empty());
    // Clears the received flag and goes back to the defaults, not to blank values: path /, port 80
    // and version 1.1.
    request.Reset();
    EXPECT_FALSE(request.IsHeadReceived());
    EXPECT_EQ(request.GetPath(), "/");
    EXPECT_EQ(request.GetPort(), 80);
    EXPECT_EQ(request.GetVersion(), HttpVersion11);
}

// One row of the response table. The reason is the text from the library's table, not the phrase
// in the head, and a length of -1 stands for a head that gives none.
struct ResponseCase {
    const char* name;
    const char* head;
    bool ok;
    std::int32_t status;
    const char* reason;
    HttpVersion version;
    bool keepAlive;
    std::int64_t length;
    HttpContentCoding coding;
};

TEST(HttpResponseParse, Rules) {
    // Without a Content-Length the result is -1, but with chunked coding it is 0, because the
    // chunks themselves mark the end of the body. The version decides keep-alive when no
    // Connection header is present: 1.1 gives true, 1.0 and unknown versions false.
    const ResponseCase cases[] = {
        {"no reason phrase, no length", "HTTP/1.1 200\r\n\r\n", true, 200, "OK", HttpVersion11, true, -1,
         HttpCodingIdentity},
        {"reason comes from the table", "HTTP/1.0 404 Nope\r\nContent-Length: 5\r\n\r\n", true, 404,
         "Not Found", HttpVersion10, false, 5, HttpCodingIdentity},
        {"below 100", "HTTP/1.1 099 Low\r\n\r\n", false, 0, "", 0, false, 0, 0},
        {"not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, "", 0, false, 0, 0},
        {"too short", "HTTP/1.1 20\r\n\r\n", false, 0, "", 0, false, 0, 0},
        {"unknown version", "HTTP/2.0 500 X\r\n\r\n", true, 500, "Internal Server Error", HttpVersionUnknown,
         false, -1, HttpCodingIdentity},
        {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", true, 200, "OK",
         HttpVersion11, true, 3, HttpCodingGzip},
        {"deflate", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: 3\r\n\r\n", true, 200,
         "OK", HttpVersion11, true, 3, HttpCodingDeflate},
        {"coding is case-sensitive", "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\n\r\n", true, 200, "OK",
         HttpVersion11, true, -1, HttpCodingUnknown},
        {"chunked has no length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200, "OK",
         HttpVersion11, true, 0, HttpCodingIdentity},
        {"header without value skipped", "HTTP/1.1 200 OK\r\nX-A:1\r\nConnection: keep-alive\r\n\r\n", true,
         200, "OK", HttpVersion11, true, -1, HttpCodingIdentity},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        VLHttpResponse response;
        // Refused heads are checked for the verdict alone; what they leave in the record is not
        // fixed here.
        ASSERT_EQ(response.Parse(c.head), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(response.GetStatusCode(), c.status);
        EXPECT_EQ(response.GetReasonText(), c.reason);
        EXPECT_EQ(response.GetVersion(), c.version);
        EXPECT_EQ(response.IsKeepAlive(), c.keepAlive);
        EXPECT_EQ(response.GetContentLength(), c.length);
        EXPECT_EQ(response.GetContentCoding(), c.coding);
    }
}

TEST(HttpResponseParse, FieldsAndRemainingHeaders) {
    VLHttpResponse response;
    ASSERT_TRUE(
        response.Parse("HTTP/1.1 302 Found\r\nLocation: /x\r\nServer: s\r\nVLSignature: S\r\nContent-Type: "
                       "text/xml; charset=UTF-8\r\n"
                       "Set-Cookie: a=1\r\nContent-Encoding: br\r\nX-A:1\r\n\r\n"));
    EXPECT_EQ(response.GetLocation(), "/x");
    EXPECT_EQ(response.GetServer(), "s");
    EXPECT_EQ(response.GetSignature(), "S");
    // Unlike a request, a response keeps the parameters in this text, and the charset does not
    // reach the header map either, as the count of three below shows.
    EXPECT_EQ(response.GetContentType(), "text/xml; charset=UTF-8");
    const HttpHeaderMap headers = response.GetHeaders();
    EXPECT_EQ(headers.at("Set-Cookie"), "a=1");
    // A coding that Parse does not know keeps its header, so a caller can still see that it was
    // br.
    EXPECT_EQ(headers.at("Content-Encoding"), "br");
    EXPECT_EQ(headers.at("X-A"), "1");  // no blank after the colon is needed
    EXPECT_EQ(headers.size(), 3u);
    EXPECT_FALSE(response.IsValid());  // unknown content coding
}

// The whole head is compared, so line order counts. Compose sets that order, not the setter calls:
// the POST sets its signature before Accept-Encoding, yet it is written after it.
TEST(HttpRequestCompose, ExactText) {
    VLHttpRequest get;
    get.SetMethod(HttpMethodGet);
    get.SetPath("/QV/HB");
    get.SetHost("engine");
    get.SetPort(8080);
    get.SetUserAgent("Monitor");
    get.SetKeepAlive(true);
    get.SetHeader("X-B", "2");
    // Added after X-B but written before it, since the map sorts without regard to case. By byte
    // value the capital X would come first.
    get.SetHeader("x-a", "1");
    std::string text;
    ASSERT_TRUE(get.Compose(text));
    EXPECT_EQ(text,
              "GET /QV/HB HTTP/1.1\r\nHost: engine:8080\r\nConnection: Keep-Alive\r\n"
              "Accept-Charset: UTF-8, ISO-8859-1;q=0.8, US-ASCII;q=0.6\r\nUser-Agent: Monitor VLHttp/1.0\r\n"
              "x-a: 1\r\nX-B: 2\r\n\r\n");

    VLHttpRequest post;
    post.SetMethod(HttpMethodPost);
    post.SetVersion(HttpVersion10);  // not consulted: every composed request says 1.1
    post.SetPath("/QV/EVENT");
    post.SetHost("engine");
    post.SetContentType("text/xml");
    post.SetCharset("UTF-8");
    post.SetContentLength(12);
    post.SetSignature("ABC");
    post.SetAcceptEncoding("gzip");
    post.SetReferer("/from");
    ASSERT_TRUE(post.Compose(text));
    EXPECT_EQ(text,
              "POST /QV/EVENT HTTP/1.1\r\nHost: engine\r\nConnection: Close\r\n"
              "Accept-Charset: UTF-8, ISO-8859-1;q=0.8, US-ASCII;q=0.6\r\nAccept-Encoding: gzip\r\n"
              "User-Agent: VLHttp/1.0\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 12\r\n"
              "VLSignature: ABC\r\nReferer: /from\r\n\r\n");
}

TEST(HttpRequestCompose, RefusedRequests) {
    // Builds a request that composes, as the first ASSERT confirms, so that one change is the sole
    // cause of each refusal below.
    auto base = [] {
        VLHttpRequest r;
        r.SetMethod(HttpMethodPost);
        r.SetHost("h");
        r.SetContentType("application/x-www-form-urlencoded");
        return r;
    };
    std::string text;
    VLHttpRequest r = base();
    ASSERT_TRUE(r.Compose(text));
    r = base();
    r.SetMethod(HttpMethodDelete);
    // The record itself is valid; it is the narrower method list of Compose that turns DELETE
    // away.
    EXPECT_TRUE(r.IsValid());
    EXPECT_FALSE(r.Compose(text));
    // text held the head from the earlier success, so finding it empty shows that a refusal also
    // clears the output.
    EXPECT_TRUE(text.empty());
    r = base();
    r.SetHost("");
    EXPECT_FALSE(r.Compose(text));
    r = base();
    // The length is 0 here, so a POST needs a content type even without a body.
    r.SetContentType("");
    EXPECT_FALSE(r.Compose(text));
    r = base();
    r.SetContentLength(-1);
    EXPECT_FALSE(r.Compose(text));
    r = base();
    r.SetContentType("multipart/form-data");
    EXPECT_FALSE(r.Compose(text));
    // A refusal does not close the record, so adding the missing boundary is enough to make it
    // compose.
    r.SetBoundary("xyz");
    ASSERT_TRUE(r.Compose(text));
    EXPECT_NE(text.find("Content-Type: multipart/form-data; boundary=\"xyz\"\r\n"), std::string::npos);
    // Nothing outside may add a header line or break the request line.
    r = base();
    r.SetHeader("X-A", "1\r\nInjected: yes");
    EXPECT_FALSE(r.Compose(text));
    r = base();
    // Names are checked as well as values, since a break in either would start a new line.
    r.SetHeader("X-A\r\nInjected", "1");
    EXPECT_FALSE(r.Compose(text));
    r = base();
    r.SetUserAgent("ua\nInjected: yes");
    EXPECT_FALSE(r.Compose(text));
    r = base();
    // Written as it stands, this path would end the request line early and push the rest onto a
    // line of its own.
    r.SetPath("/a HTTP/1.0\r\n");
    EXPECT_FALSE(r.Compose(text));
}

TEST(HttpResponseCompose, ExactText) {
    VLHttpResponse ok;
    ok.SetStatusCode(200);
    ok.SetKeepAlive(true);
    ok.SetServer("QV");
    ok.SetContentType("text/xml");
    ok.SetContentLength(10);
    ok.SetContentCoding(HttpCodingGzip);
    ok.SetSignature("S");
    std::string text;
    ASSERT_TRUE(ok.Compose(text));
    EXPECT_EQ(text,
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nServer: QV\r\nContent-Type: text/xml\r\n"
              "Content-Length: 10\r\nContent-Encoding: gzip\r\nVLSignature: S\r\nMIME-Version: 1.0\r\n\r\n");

    // A 204 leaves out the signature that was set, along with Content-Length and MIME-Version, so
    // just the status and Connection lines remain.
    VLHttpResponse none;
    none.SetStatusCode(204);
    none.SetSignature("S");
    ASSERT_TRUE(none.Compose(text));
    EXPECT_EQ(text, "HTTP/1.1 204 No Content\r\nConnection: Close\r\n\r\n");

    VLHttpResponse moved;
    moved.SetStatusCode(302);
    EXPECT_FALSE(moved.Compose(text));
    moved.SetLocation("/login");
    VLHttpCookie token;
    // Set reports success as 0. The path given here does not reach the output: the token cookie is
    // written with path=/.
    ASSERT_EQ(token.Set(kHttpTokenName, "T0K", "", "/ignored"), 0);
    moved.AddCookie(token);
    ASSERT_TRUE(moved.Compose(text));
    EXPECT_EQ(text,
              "HTTP/1.1 302 Found\r\nConnection: Close\r\nLocation: /login\r\nContent-Length: 0\r\n"
              "MIME-Version: 1.0\r\nSet-Cookie: VLTOKEN=T0K; path=/; HttpOnly; SameSite=Strict\r\n\r\n");
    // The same record can be composed twice because Compose is const and marks nothing as sent.
    // With the flag true the token cookie gains Secure.
    ASSERT_TRUE(moved.Compose(text, true));
    EXPECT_NE(text.find("Set-Cookie: VLTOKEN=T0K; path=/; Secure; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos);
}

TEST(HttpResponseCompose, Validity) {
    // The rows are built around one rule each; the two for 201 differ just in the location, which
    // alone turns the verdict from false to true.
    struct Case {
        const char* name;
        std::int32_t status;
        std::int64_t length;
        const char* type;
        bool chunked;
        const char* location;
        bool valid;
    } cases[] = {
        {"no status", 0, 0, "", false, "", false},
        {"201 needs location", 201, 0, "", false, "", false},
        {"201 with location", 201, 0, "", false, "/n", true},
        {"204 with body", 204, 5, "text/plain", false, "", false},
        {"100 with body", 100, 1, "text/plain", false, "", false},
        {"body needs type", 200, 5, "", false, "", false},
        {"chunked with length", 200, 5, "text/plain", true, "", false},
        {"chunked", 200, 0, "text/plain", true, "", true},
    };
    for (const Case& c : cases) {
        VLHttpResponse r;
        r.SetStatusCode(c.status);
        r.SetContentLength(c.length);
        r.SetContentType(c.type);
        r.SetChunked(c.chunked);
        r.SetLocation(c.location);
        EXPECT_EQ(r.IsValid(), c.valid) << c.name;
    }
    VLHttpResponse r;
    r.SetStatusCode(200);
    // A lone CR, without LF, is already enough for IsValid to refuse the header.
    r.SetHeader("X", "a\rb");
    EXPECT_FALSE(r.IsValid());
}

TEST(HttpReasonText, Table) {
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two const char* would compare addresses.
    EXPECT_STREQ(GetReasonText(200), "OK");
    EXPECT_STREQ(GetReasonText(306), "NOT USED - RESERVED");
    EXPECT_STREQ(GetReasonText(505), "HTTP Version not supported");
    // 418 is not in the table, so it gets the fallback text and not a null pointer.
    EXPECT_STREQ(GetReasonText(418), "Unknown Error Code");
}

}  // namespace
}  // namespace vl::http
