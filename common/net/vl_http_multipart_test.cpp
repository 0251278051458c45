/*
 * Tests for parsing a part's header block, the extension table and the multipart reader. The
 * reader tests write a raw request into one end of a socket pair, receive its head through a
 * connection, then call the reader with that same request, since it carries the position between
 * parts. Several of them place another request behind the body and receive it afterwards, which
 * shows that the reader stopped inside the declared length. Numeric results stand for the codes
 * the reader returns: 150 network error, 2051 protocol violation, 2059 malformed part.
 */
#include "common/net/vl_http_multipart.h"

#include <gtest/gtest.h>

#include "common/net/vl_http_connection.h"
#include "tests/support/vl_http_test_support.h"

namespace vl::http {
namespace {

using test::SocketPair;

// One block exercises each field, then short blocks cover the defaults and the two ways to fail.
TEST(HttpMultipartPart, Parse) {
    VLMultipartPart part;
    ASSERT_TRUE(
        part.Parse("Content-Disposition: form-data; name=\"upload\"; filename=\"a; b=c.txt\"; size=12; "
                   "x-extra=1; bare\r\n"
                   "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n"
                   "Content-Transfer-Encoding: binary\r\nX-Other: 1\r\nx-other: 2\r\n\r\n"));
    EXPECT_EQ(part.GetDisposition(), "form-data");
    EXPECT_EQ(part.GetName(), "upload");
    // Quoted, so its "; " does not split the parameters.
    EXPECT_EQ(part.GetFileName(), "a; b=c.txt");
    EXPECT_EQ(part.GetSize(), 12);
    EXPECT_EQ(part.GetContentType(), "text/plain");
    EXPECT_EQ(part.GetCharset(), "UTF-8");
    EXPECT_EQ(part.GetTransferEncoding(), "binary");
    // The map compares names without case, so "X-Other" and "x-other" share one entry and the
    // later line's value remains.
    const HttpHeaderMap headers = part.GetHeaders();
    EXPECT_EQ(headers.at("X-Other"), "2");  // a repeated name replaces
    EXPECT_EQ(headers.at("x-extra"), "1");
    EXPECT_EQ(headers.at("bare"), "");
    EXPECT_EQ(headers.at("format"), "flowed");
    // The four are X-Other, x-extra, bare and format. Content-Disposition, Content-Type and
    // Content-Transfer-Encoding, and the parameters with their own fields, must have left the map.
    EXPECT_EQ(headers.size(), 4u);

    struct Case {
        const char* name;
        const char* block;
        bool ok;
        const char* type;
        std::int64_t size;
    } cases[] = {
        {"only the empty line", "\r\n", true, "text/plain", -1},
        {"disposition alone", "Content-Disposition: form-data\r\n\r\n", true, "text/plain", -1},
        {"no disposition", "Content-Type: image/png\r\n\r\n", false, "", -1},
        {"empty", "", false, "", -1},
    };
    // The same part is reused on purpose: it still holds size 12 from above, so the expected -1
    // proves that Parse clears old values, even for a block it rejects.
    for (const Case& c : cases) {
        EXPECT_EQ(part.Parse(c.block), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(part.GetContentType(), c.type) << c.name;
        }
        EXPECT_EQ(part.GetSize(), c.size) << c.name;
    }
}

// Mixed-case rows check the comparison without case; "exe" and the empty extension check the
// fallback.
TEST(HttpContentType, FromExtension) {
    struct Case {
        const char16_t* extension;
        const char* type;
    } cases[] = {
        {u"html", "text/html"},
        {u"HTM", "text/html"},
        {u"xml", "text/xml"},
        {u"txt", "text/plain"},
        {u"css", "text/css"},
        {u"js", "application/javascript"},
        {u"gif", "image/gif"},
        {u"Jpeg", "image/jpeg"},
        {u"jpg", "image/jpeg"},
        {u"PNG", "image/png"},
        {u"ico", "image/x-ico"},
        {u"exe", "application/octet-stream"},
        {u"", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(GetContentTypeFromExtension(c.extension), c.type);
}

// Builds the head only. The length is whatever the caller declares and need not match the bytes
// written afterwards, which the failure and refusal cases rely on.
std::string MultipartHead(std::size_t length, const char* type = "multipart/form-data; boundary=XyZ") {
    return "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The preamble holds "--XyZ-not-quite", which must be skipped because the opening line has to
// match exactly.
TEST(HttpMultipartRead, PreambleTwoPartsAndEpilogue) {
    const std::string body =
        "preamble line\r\n--XyZ-not-quite\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
        "first value\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\nContent-Type: "
        "application/octet-stream\r\n"
        "\r\n"
        "line one\r\n\r\nline two\r\n--XyZ is data here\r\n"
        "--XyZ--\r\n"
        "epilogue\r\n";
    SocketPair pair;
    ASSERT_TRUE(pair.Write(MultipartHead(body.size()) + body + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    VLHttpConnection conn(pair.transport, 0);
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    std::string data;
    VLMultipartPart part;
    // Starts as the opposite of the expected value, so the check below shows that the reader
    // really wrote it.
    bool bLast = true;
    ASSERT_EQ(conn.ReceiveMultipartContent(request, data, part, bLast), 0);
    EXPECT_TRUE(request.IsFirstBoundarySeen());
    EXPECT_EQ(part.GetName(), "a");
    EXPECT_EQ(data, "first value");
    EXPECT_FALSE(bLast);
    // The second call starts directly at the headers of part "f", as the first one already
    // consumed the delimiter line between the parts.
    ASSERT_EQ(conn.ReceiveMultipartContent(request, data, part, bLast), 0);
    EXPECT_EQ(part.GetFileName(), "x.bin");
    EXPECT_EQ(part.GetContentType(), "application/octet-stream");
    // Inner CR LF pairs stay; only the one before the delimiter goes. A line
    // longer than the closing delimiter is data even when it begins like one.
    EXPECT_EQ(data, "line one\r\n\r\nline two\r\n--XyZ is data here");
    EXPECT_TRUE(bLast);
    // The reader stops at the closing delimiter, which leaves the 10 bytes of the epilogue line
    // unread.
    EXPECT_FALSE(request.IsContentComplete());
    // The epilogue is drained by the response.
    VLHttpResponse response;
    response.SetStatusCode(204);
    ASSERT_EQ(conn.SendResponse(response, request), 0);
    // Sending the response has moved the count to the full declared length, so the next request is
    // parsed from its first byte.
    EXPECT_EQ(request.GetContentReceived(), static_cast<std::int64_t>(body.size()));
    VLHttpRequest next;
    ASSERT_EQ(conn.ReceiveRequest(next), 0);
    EXPECT_EQ(next.GetPath(), "/next");
}

// The first line is 65535 bytes plus CR, exactly one 65536-byte piece, so its LF must be fetched
// separately. The second is 70000 bytes plus CR LF and arrives as pieces of 65536 and 4466 bytes,
// which must be joined without a gap.
TEST(HttpMultipartRead, LongLinesAndSplitLineEnd) {
    // A data line longer than one read piece, ending with its CR exactly at a
    // piece boundary, and a closing delimiter without CR LF at the body end.
    const std::string longLine(65535, 'L');
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + longLine +
                             "\r\n--XyZ\r\n\r\n" + std::string(70000, 'q') + "\r\n--XyZ--";
    SocketPair pair;
    // The body is over 135,000 bytes and may not fit in the socket buffers, so it is written from
    // a second thread while this one reads.
    std::thread writer([&] { pair.Write(MultipartHead(body.size()) + body); });
    VLHttpConnection conn(pair.transport, 0);
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    std::string data;
    VLMultipartPart part;
    bool bLast = true;
    ASSERT_EQ(conn.ReceiveMultipartContent(request, data, part, bLast), 0);
    EXPECT_EQ(data, longLine);
    EXPECT_FALSE(bLast);
    ASSERT_EQ(conn.ReceiveMultipartContent(request, data, part, bLast), 0);
    // This part has no headers, only the empty line, so it gets the default type.
    EXPECT_EQ(part.GetContentType(), "text/plain");
    EXPECT_EQ(data, std::string(70000, 'q'));
    EXPECT_TRUE(bLast);
    // The bare "--XyZ--" was the end of the body, so unlike a body with an epilogue nothing is
    // left to drain.
    EXPECT_TRUE(request.IsContentComplete());
    writer.join();
}

// Each body breaks off or is malformed at a different stage: preamble, header parsing, data,
// header block and transport.
TEST(HttpMultipartRead, Failures) {
    struct Case {
        const char* name;
        std::string body;
        bool closeAfter;
        VLResult result;
    } cases[] = {
        {"empty line in the preamble", "pre\r\n\r\n--XyZ\r\n\r\ndata\r\n--XyZ--\r\n", false, 2059},
        {"headers without disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--\r\n", false,
         2059},
        {"body ends before a delimiter", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nno end\r\n", false,
         2059},
        {"body ends inside the header block", "--XyZ\r\nContent-Disposition: form-data\r\n", false, 2059},
        {"peer closes early", "--XyZ\r\nContent-Disposition: form-data\r\n\r\npartial", true, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // Declared length covers the body; "peer closes early" declares more.
        const std::size_t declared = c.body.size() + (c.closeAfter ? 100 : 0);
        // In the early-close case the trailing request text counts as body data: it supplies 22 of
        // the 100 extra bytes declared, and the read fails while 78 are still due.
        ASSERT_TRUE(pair.Write(MultipartHead(declared) + c.body + "GET /next HTTP/1.0\r\n\r\n"));
        if (c.closeAfter) pair.CloseWrite();
        VLHttpConnection conn(pair.transport, 0);
        VLHttpRequest request;
        ASSERT_EQ(conn.ReceiveRequest(request), 0);
        std::string data;
        VLMultipartPart part;
        bool bLast = true;
        EXPECT_EQ(conn.ReceiveMultipartContent(request, data, part, bLast), c.result);
        // The flag began as true, so a failed call must have cleared it; a caller looping until
        // the last part cannot mistake a failure for the end.
        EXPECT_FALSE(bLast);
        EXPECT_LE(request.GetContentReceived(), request.GetContentLength());
        // With the peer's writing side closed no further request can arrive, so the check below
        // applies only to the other cases.
        if (c.closeAfter) continue;
        // Nothing past the declared body was taken.
        VLHttpResponse response;
        response.SetStatusCode(400);
        // The response drains what the failed read left of the body, so the connection stays
        // usable after a malformed part.
        ASSERT_EQ(conn.SendResponse(response, request), 0);
        VLHttpRequest next;
        ASSERT_EQ(conn.ReceiveRequest(next), 0);
        EXPECT_EQ(next.GetPath(), "/next");
    }
}

// These heads are received normally; it is the multipart reader that turns the requests down, each
// for a different condition.
TEST(HttpMultipartRead, Refusals) {
    struct Case {
        const char* name;
        std::string head;
    } cases[] = {
        {"not multipart", MultipartHead(4, "text/plain")},
        {"empty body", MultipartHead(0)},
        {"chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        // Only the head is written, even where it declares 4 bytes of body, so the refusal has to
        // come before any attempt to read the body.
        ASSERT_TRUE(pair.Write(c.head));
        VLHttpConnection conn(pair.transport, 0);
        VLHttpRequest request;
        ASSERT_EQ(conn.ReceiveRequest(request), 0) << c.name;
        std::string data;
        VLMultipartPart part;
        bool bLast = false;
        EXPECT_EQ(conn.ReceiveMultipartContent(request, data, part, bLast), 2051) << c.name;
    }
    // A body that was read completely.
    const std::string body = "--b\r\n\r\nx\r\n--b--\r\n";
    SocketPair pair;
    ASSERT_TRUE(pair.Write(MultipartHead(body.size(), "multipart/form-data; boundary=b") + body));
    VLHttpConnection conn(pair.transport, 0);
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    std::string data;
    VLMultipartPart part;
    bool bLast = false;
    // The body consists of one part without headers, and its closing line is also the end of the
    // body, so this call brings the received count up to the declared length.
    ASSERT_EQ(conn.ReceiveMultipartContent(request, data, part, bLast), 0);
    EXPECT_EQ(data, "x");
    EXPECT_TRUE(bLast);
    // A caller that ignores the last-part flag gets a protocol violation here, not an empty part.
    EXPECT_EQ(conn.ReceiveMultipartContent(request, data, part, bLast), 2051);
    // No head was ever received into this request, so it is refused although the connection is
    // still open.
    VLHttpRequest never;
    EXPECT_EQ(conn.ReceiveMultipartContent(never, data, part, bLast), 2051);
}

}  // namespace
}  // namespace vl::http
