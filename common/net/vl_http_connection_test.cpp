/*
 * Drives the HTTP connection over one end of a socket pair while the test plays the peer at the
 * other end, writing raw bytes and reading back what was sent. Each test checks the numeric result
 * together with the state left in the request and response records, because that state decides
 * which call is accepted next. A call made out of order, or on a body already finished, is
 * expected to give 2051 instead of touching the transport. Several tests put a second request
 * behind the first, to show that exactly the right number of bytes was consumed.
 */
#include "common/net/vl_http_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/vl_http_test_support.h"
#include "common/net/vl_network.h"

namespace vl::http {
namespace {

using test::SocketPair;

// Member order matters: conn is built from pair.transport, and since members are destroyed in
// reverse order it is gone before the pair. Its time-out of 0 means no deadline, so a read that
// finds no data and no close would hang the test.
class HttpConnectionTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a null
    // transport.
    void SetUp() override { ASSERT_NE(pair.transport, nullptr); }
    void TearDown() override {
        // Destroying a joinable std::thread terminates the process. A failed ASSERT returns from
        // the test early, so the join has to sit here and not at the end of the test body.
        if (writer.joinable()) writer.join();
    }
    // Writes from a thread, for data beyond the socket buffer.
    void WriteAsync(std::string bytes) {
        // The lambda uses the fixture through this, which is valid because TearDown joins first.
        // Call it at most once per test: assigning over a thread that is still joinable terminates
        // the process.
        writer = std::thread([this, bytes = std::move(bytes)] {
            pair.Write(bytes);
            // Closing the write side after the data is what marks the end of a body that has no
            // declared length.
            pair.CloseWrite();
        });
    }
    // Pads one header so that the head, final empty line included, has exactly the given size. The
    // fixed parts take 33 + 4 bytes, so 8192 gives 8155 fill characters. A size below 37 would
    // wrap the unsigned subtraction.
    std::string RequestWithHeadSize(std::size_t size) {
        const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: ";
        const std::string end = "\r\n\r\n";
        return start + std::string(size - start.size() - end.size(), 'f') + end;
    }

    SocketPair pair;
    VLHttpConnection conn{pair.transport, 0};
    std::thread writer;
};

TEST_F(HttpConnectionTest, ConnectionOperations) {
    EXPECT_TRUE(conn.IsConnected());
    EXPECT_EQ(conn.Connect(), 0);
    EXPECT_EQ(conn.GetTransportType(), vl::comm::VL_TRANSPORT_TYPE_SOCKET);
    EXPECT_FALSE(conn.IsSecure());
    EXPECT_FALSE(conn.Abort());  // nothing in progress
    EXPECT_TRUE(conn.Disconnect());
    EXPECT_FALSE(conn.IsConnected());
    VLHttpRequest request;
    request.SetMethod(HttpMethodGet);
    request.SetHost("h");
    // 153 is VLR_NOT_CONNECTED. The refused send must also leave the request record unmarked,
    // which the IsHeadSent check below confirms.
    EXPECT_EQ(conn.SendRequest(request), 153);
    EXPECT_EQ(conn.ReceiveRequest(request), 153);
    EXPECT_FALSE(request.IsHeadSent());

    // With a null transport the queries must still answer, with false or 0, instead of
    // dereferencing it.
    VLHttpConnection none(nullptr, 0);
    EXPECT_FALSE(none.IsConnected());
    EXPECT_EQ(none.GetTransportType(), 0);
    EXPECT_FALSE(none.IsSecure());
}

// The limit is inclusive: 8192 bytes pass and 8193 do not. The endless line gives 2052 and not
// 150, because the limit is reached before the close is seen. The last case is a complete head
// that lacks only a Host header.
TEST_F(HttpConnectionTest, HeadLimits) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfter;
        VLResult result;
    } cases[] = {
        {"8192 bytes", RequestWithHeadSize(8192), false, 0},
        {"8193 bytes", RequestWithHeadSize(8193), false, 2052},
        {"one endless line", std::string(20000, 'a'), true, 2052},
        {"closed mid-head", "GET / HTTP/1.1\r\nHost: h\r\n", true, 150},
        {"closed before CR LF", "GET / HTTP/1.1", true, 150},
        {"unparsable", "GET / HTTP/1.1\r\n\r\n", false, 2052},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair p;
        VLHttpConnection connection(p.transport, 0);
        // Nothing reads until the write has returned, so the case data must fit in the socket
        // buffer; anything larger needs a writer thread.
        ASSERT_TRUE(p.Write(c.bytes));
        if (c.closeAfter) p.CloseWrite();
        VLHttpRequest request;
        EXPECT_EQ(connection.ReceiveRequest(request), c.result);
        // The record counts as received even when the head was refused or cut off, so this flag
        // alone doesn't mean that the head is usable.
        EXPECT_TRUE(request.IsHeadReceived());
        // Reading stops at the limit: never more than the head allows.
        EXPECT_LE(p.transport->Consumed(), kHttpMaxHeadSize + 4);
    }
}

// A folded header line in a request is refused, never joined: a reader that
// joins it differently would frame the body differently ("1" and " 0" read
// as a length of 10). A response's folds are still joined.
TEST_F(HttpConnectionTest, FoldedRequestLinesAreRefusedResponseLinesJoined) {
    for (const char* folded :
         {"GET /one HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n\tb\r\n\r\n",
          "POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n  0\r\n\r\n0123456789"}) {
        SCOPED_TRACE(folded);
        SocketPair p;
        VLHttpConnection connection(p.transport, 0);
        ASSERT_TRUE(p.Write(folded));
        VLHttpRequest request;
        EXPECT_EQ(connection.ReceiveRequest(request), 2052);
        // Result 2052 covers both an oversized head and a malformed one. This flag tells them
        // apart, and a fold must not be reported as a head that is too long.
        EXPECT_FALSE(connection.WasHeadTooLarge());
    }
    SocketPair p;
    VLHttpConnection client(p.transport, 0);
    VLHttpRequest request;
    request.SetMethod(HttpMethodGet);
    request.SetHost("h");
    // The request has to go out first, since ReceiveResponse refuses with 2051 when nothing was
    // sent.
    ASSERT_EQ(client.SendRequest(request), 0);
    ASSERT_TRUE(p.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Long: a\r\n\tb\r\n  c\r\n\r\n"));
    VLHttpResponse response;
    ASSERT_EQ(client.ReceiveResponse(request, response), 0);
    // The tab and the first space are dropped and the line ends removed.
    EXPECT_EQ(response.GetHeaders().at("X-Long"), "ab c");
}

TEST_F(HttpConnectionTest, KeepAliveSequence) {
    // Both requests arrive in one write, so reading the first head must stop right after its empty
    // line and leave the second one intact.
    ASSERT_TRUE(
        pair.Write("GET /one HTTP/1.1\r\nHost: h\r\nX-Short: d\r\n\r\n"
                   "GET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    EXPECT_EQ(request.GetPath(), "/one");
    EXPECT_EQ(request.GetHeaders().at("X-Short"), "d");
    // With neither a length nor chunked coding there is no body, so the content is complete as
    // soon as the head is read.
    EXPECT_TRUE(request.IsContentComplete());
    VLHttpResponse response;
    response.SetStatusCode(200);
    response.SetKeepAlive(true);
    ASSERT_EQ(conn.SendResponse(response, request), 0);
    // The full text is compared, which also pins the header order and the Content-Length: 0
    // written although the test set no length.
    EXPECT_EQ(pair.ReadAvailable(),
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n"
              "MIME-Version: 1.0\r\n\r\n");
    // A request takes one response. Both records need a Reset before they can serve the next
    // exchange.
    EXPECT_EQ(conn.SendResponse(response, request), 2051);
    request.Reset();
    response.Reset();
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    EXPECT_EQ(request.GetPath(), "/two");
}

// Sizes are hexadecimal: 100000 is 1048576 bytes, exactly kHttpMaxChunkSize, and 100001 is one too
// many. The long digit run has more digits than a 64-bit number can hold, so it must be refused
// rather than wrap to a small size. A trailer after the last chunk is refused too.
TEST_F(HttpConnectionTest, ChunkedBodies) {
    struct Case {
        const char* name;
        std::string body;
        VLResult result;
        std::string content;
    } cases[] = {
        {"one chunk with extension", "5;ext=1\r\nhello\r\n0\r\n\r\n", 0, "hello"},
        {"two chunks, hex case", "A\r\n0123456789\r\n2\r\nab\r\n0\r\n\r\n", 0, "0123456789ab"},
        {"largest chunk", "100000\r\n" + std::string(0x100000, 'x') + "\r\n0\r\n\r\n", 0,
         std::string(0x100000, 'x')},
        {"one above the limit", "100001\r\n", 2057, ""},
        {"long digit run", "fffffffffffffffffffffffffff\r\n", 2057, ""},
        {"closed inside a chunk", "9\r\nabc", 2057, ""},
        {"closed before the end line", "3\r\nabc\r\n0\r\n", 2057, ""},
        {"no digits", "\r\n", 2057, ""},
        {"size then junk", "3x\r\nabc\r\n0\r\n\r\n", 2057, ""},
        {"more data than the size", "3\r\nabcd\r\n0\r\n\r\n", 2057, ""},
        {"a trailer", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 2057, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair p;
        VLHttpConnection connection(p.transport, 0);
        // The largest chunk needs a concurrent writer. The thread captures p and c by reference,
        // so it must be joined before this loop iteration ends.
        std::thread feeder([&] {
            p.Write("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
            p.CloseWrite();
        });
        VLHttpRequest request;
        // The old text shows that the output is cleared on failure too, because the failing cases
        // expect an empty string.
        std::string content = "stale";
        // A plain if instead of ASSERT: returning here would destroy the feeder while it is still
        // joinable and end the whole test program.
        if (connection.ReceiveRequest(request) == 0) {
            EXPECT_EQ(connection.ReceiveContent(request, content), c.result);
            EXPECT_EQ(content, c.content);
            // This holds for the failed bodies as well. After a bad chunk the position in the
            // stream is unknown, so the body is closed to further reads and the next call gives
            // 2051.
            EXPECT_TRUE(request.IsLastChunkReceived());
            EXPECT_EQ(connection.ReceiveChunkedContent(request, content), 2051);
        } else {
            ADD_FAILURE() << "head not read";
        }
        feeder.join();
    }
}

TEST_F(HttpConnectionTest, ChunkByChunkAndDrainBeforeResponse) {
    ASSERT_TRUE(
        pair.Write("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    std::string chunk;
    // Starts as true so that the false expected below proves the call wrote it.
    bool bLast = true;
    ASSERT_EQ(conn.ReceiveChunk(request, chunk, bLast), 0);
    EXPECT_EQ(chunk, "abc");
    EXPECT_FALSE(bLast);
    EXPECT_FALSE(request.IsContentComplete());
    // The rest of the chunked body is drained before the response goes out,
    // so the next request on the connection starts where it should.
    VLHttpResponse response;
    response.SetStatusCode(411);
    ASSERT_EQ(conn.SendResponse(response, request), 0);
    EXPECT_TRUE(request.IsLastChunkReceived());
    EXPECT_TRUE(request.IsResponseSent());
    // Uses a fresh record instead of a Reset. If the drain had stopped short, this head would
    // begin with leftover chunk bytes and fail to parse.
    VLHttpRequest next;
    ASSERT_EQ(conn.ReceiveRequest(next), 0);
    EXPECT_EQ(next.GetPath(), "/next");
}

// The head and a whole body in one call, for a body that goes out with the
// head and for one sent after it.
TEST_F(HttpConnectionTest, ResponseWithItsBodyInOneCall) {
    // Both rounds run on the same connection, so sending a response must not close it by itself,
    // even though keep-alive was not asked for.
    for (const std::size_t size : {std::size_t{5}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(pair.Write("GET /r HTTP/1.1\r\nHost: h\r\n\r\n"));
        VLHttpRequest request;
        ASSERT_EQ(conn.ReceiveRequest(request), 0);
        VLHttpResponse response;
        response.SetStatusCode(200);
        response.SetContentType("text/plain");
        response.SetContentLength(static_cast<std::int64_t>(size));
        const std::string body(size, 'b');
        ASSERT_EQ(conn.SendResponse(response, request, body), 0);
        EXPECT_TRUE(request.IsResponseSent());
        EXPECT_EQ(response.GetContentSent(), static_cast<std::int64_t>(size));
        EXPECT_EQ(conn.SendContent(response, "x"), 2051);  // the body is complete
        const std::string sent = pair.ReadAvailable();
        EXPECT_EQ(sent.rfind("HTTP/1.1 200 ", 0), 0u);
        // The end of the head plus the body size must equal the total, so nothing is missing,
        // doubled or added after the body.
        EXPECT_EQ(sent.find("\r\n\r\n") + 4 + size, sent.size());
        EXPECT_EQ(sent.substr(sent.size() - size), body);
    }
}

TEST_F(HttpConnectionTest, BodyByLength) {
    ASSERT_TRUE(
        pair.Write("POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 11\r\n\r\na=1&b=two&c"));
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    std::string body;
    // The maximum caps one call: 4 of the 11 bytes come first, and the next call returns the
    // remaining 7.
    ASSERT_EQ(conn.ReceiveContentByLength(request, 4, body), 0);
    EXPECT_EQ(body, "a=1&");
    ASSERT_EQ(conn.ReceiveContent(request, body), 0);  // the rest
    EXPECT_EQ(body, "b=two&c");
    EXPECT_TRUE(request.IsContentComplete());
    // Reading past a complete body is a protocol violation, not a success with empty output.
    EXPECT_EQ(conn.ReceiveContentByLength(request, 4, body), 2051);
}

TEST_F(HttpConnectionTest, EarlyCloseInBody) {
    ASSERT_TRUE(
        pair.Write("POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 60\r\n\r\n"
                   "0123456789"));
    pair.CloseWrite();
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    std::string body = "stale";
    // Ten of the 60 declared bytes arrive before the close. The partial data is dropped: the
    // output is emptied and the received count stays at 0.
    EXPECT_EQ(conn.ReceiveContent(request, body), 150);
    EXPECT_EQ(body, "");
    EXPECT_EQ(request.GetContentReceived(), 0);
    EXPECT_EQ(conn.DiscardContent(request), 150);
    VLHttpResponse response;
    response.SetStatusCode(400);
    // SendResponse drains the unread body first, and that fails the same way, so no head goes out
    // and the request stays unanswered. SendClosingResponse is the call that skips the drain.
    EXPECT_EQ(conn.SendResponse(response, request), 150);
    EXPECT_FALSE(request.IsResponseSent());
}

// The refusals must come from the head alone. No body bytes are written and the peer stays open,
// so an attempt to read the body would block. 2147483648 is one more than a signed 32-bit count
// can hold.
TEST_F(HttpConnectionTest, BodyRefusals) {
    struct Case {
        const char* name;
        const char* head;
        VLResult result;
        VLResult headResult = 0;
    } cases[] = {
        {"multipart by length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: "
         "5\r\n\r\n",
         2051},
        // Not a length: the head itself is refused.
        {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", 0, 2052},
        {"2^31 bytes", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2147483648\r\n\r\n", 2056},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair p;
        VLHttpConnection connection(p.transport, 0);
        ASSERT_TRUE(p.Write(c.head));
        VLHttpRequest request;
        ASSERT_EQ(connection.ReceiveRequest(request), c.headResult);
        // After a refused head there is no body framing to test.
        if (c.headResult != 0) continue;
        std::string body;
        EXPECT_EQ(connection.ReceiveContent(request, body), c.result);
    }
    // No head was read into this record, so the length is unknown and the call must fail before it
    // reads from the silent peer.
    VLHttpRequest unread;
    std::string body;
    EXPECT_EQ(conn.ReceiveContentByLength(unread, 10, body), 2051);
}

// ReceiveContent refuses a multipart body, yet the drain must still remove it by its length. At
// kHttpDiscardPiece bytes a time that is 10240, 10240 and 4520, so both full and short pieces are
// covered.
TEST_F(HttpConnectionTest, ResponseDrainsUnreadMultipartBody) {
    const std::string body(25000, 'm');
    ASSERT_TRUE(
        pair.Write("POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
                   "Content-Length: 25000\r\n\r\n" +
                   body + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    VLHttpResponse response;
    response.SetStatusCode(200);
    response.SetContentType("text/plain");
    response.SetContentLength(2);
    // This overload sends only the head. The two declared bytes follow through SendContent, and
    // one more byte is refused.
    ASSERT_EQ(conn.SendResponse(response, request), 0);
    EXPECT_EQ(request.GetContentReceived(), 25000);
    // Draining must leave the record's content type as it was received.
    EXPECT_EQ(request.GetContentType(), "multipart/form-data");
    ASSERT_EQ(conn.SendContent(response, "ok"), 0);
    EXPECT_EQ(conn.SendContent(response, "x"), 2051);
    const std::string sent = pair.ReadAvailable();
    // Six bytes are the empty line's four plus the body's two.
    EXPECT_EQ(sent.substr(sent.size() - 6), "\r\n\r\nok");
    VLHttpRequest next;
    ASSERT_EQ(conn.ReceiveRequest(next), 0);
    EXPECT_EQ(next.GetPath(), "/after");
}

// Walks the order a client has to keep: send the head, send exactly the declared body, then read
// the response. Each step tried too early or twice gives 2051.
TEST_F(HttpConnectionTest, ClientExchange) {
    VLHttpRequest request;
    request.SetMethod(HttpMethodPost);
    request.SetPath("/QV/EVENT");
    request.SetHost("engine");
    request.SetPort(4443);
    request.SetContentType("text/xml");
    request.SetContentLength(60);
    request.SetKeepAlive(true);
    VLHttpResponse response;
    EXPECT_EQ(conn.ReceiveResponse(request, response), 2051);  // nothing sent yet
    ASSERT_EQ(conn.SendRequest(request), 0);
    EXPECT_TRUE(request.IsHeadSent());
    EXPECT_EQ(conn.SendRequest(request), 2051);
    EXPECT_EQ(conn.ReceiveResponse(request, response), 2051);  // body not sent
    // More than the declared length is refused whole, not cut short.
    EXPECT_EQ(conn.SendContent(request, std::string(100, 'x')), 2056);
    // The refused write left the count at 0, so all 60 bytes can still be sent, here as 40 and 20.
    EXPECT_EQ(request.GetContentSent(), 0);
    ASSERT_EQ(conn.SendContent(request, std::string(40, 'a')), 0);
    ASSERT_EQ(conn.SendContent(request, std::string(20, 'b')), 0);
    EXPECT_EQ(conn.SendContent(request, "c"), 2051);
    const std::string sent = pair.ReadAvailable();
    EXPECT_EQ(sent.rfind("POST /QV/EVENT HTTP/1.1\r\nHost: engine:4443\r\nConnection: Keep-Alive\r\n", 0),
              0u);
    // 64 is 4 + 40 + 20. The body directly follows the head, so none of the refused x bytes
    // reached the wire.
    EXPECT_EQ(sent.substr(sent.size() - 64), "\r\n\r\n" + std::string(40, 'a') + std::string(20, 'b'));

    // The declared length of 7 governs although 8 bytes follow. The reads give 4 and then 3, and
    // the final '>' stays unread, so no further response could be read from this connection.
    ASSERT_TRUE(pair.Write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 7\r\n\r\n<R>1</R>"));
    ASSERT_EQ(conn.ReceiveResponse(request, response), 0);
    EXPECT_EQ(response.GetStatusCode(), 200);
    std::string piece;
    ASSERT_EQ(conn.ReceiveContent(response, 4, piece), 0);
    EXPECT_EQ(piece, "<R>1");
    // A maximum above what is left is only a ceiling; the call returns the remaining 3 bytes
    // instead of waiting for 100.
    ASSERT_EQ(conn.ReceiveContent(response, 100, piece), 0);
    EXPECT_EQ(piece, "</R");
    EXPECT_EQ(conn.ReceiveContent(response, 100, piece), 2051);

    VLHttpRequest get;
    get.SetMethod(HttpMethodGet);
    get.SetHost("h");
    get.SetContentLength(5);
    ASSERT_EQ(conn.SendRequest(get), 0);
    // The method decides: a declared length of 5 does not let a GET send content.
    EXPECT_EQ(conn.SendContent(get, "abc"), 2051);  // GET carries no body
}

TEST_F(HttpConnectionTest, ResponseReadUntilClose) {
    VLHttpRequest request;
    request.SetMethod(HttpMethodGet);
    request.SetHost("h");
    ASSERT_EQ(conn.SendRequest(request), 0);
    const std::string body(1048576 + 1000, 'z');
    // More than a megabyte would block a writer that has no reader, so it goes out from the
    // thread, which then closes to end the body.
    WriteAsync("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    VLHttpResponse response;
    ASSERT_EQ(conn.ReceiveResponse(request, response), 0);
    // -1 stands for a length that was not declared, as opposed to an empty body of length 0.
    EXPECT_EQ(response.GetContentLength(), -1);
    std::string all, piece;
    int pieces = 0;
    for (;;) {
        ASSERT_EQ(conn.ReceiveContent(response, 0, piece), 0);
        // The end of the body is a successful call with an empty piece, not an error code.
        if (piece.empty()) break;
        EXPECT_LE(piece.size(), 1048576u);
        all += piece;
        ++pieces;
    }
    // A maximum of 0 selects kHttpReadUntilClosePiece. Each piece is filled before it is returned,
    // so short transport reads don't add pieces: 1048576 bytes, then 1000.
    EXPECT_EQ(pieces, 2);
    EXPECT_EQ(all, body);
    EXPECT_EQ(response.GetContentReceived(), static_cast<std::int64_t>(body.size()));
}

// HTTP/1.1 connections persist by default, so without a length or "Connection: close" nothing
// would mark the end of the body. Reading it must fail at once instead of waiting for a close.
TEST_F(HttpConnectionTest, ResponseWithoutLengthOnKeepAlive) {
    VLHttpRequest request;
    request.SetMethod(HttpMethodGet);
    request.SetHost("h");
    ASSERT_EQ(conn.SendRequest(request), 0);
    ASSERT_TRUE(pair.Write("HTTP/1.1 200 OK\r\n\r\n"));
    VLHttpResponse response;
    ASSERT_EQ(conn.ReceiveResponse(request, response), 0);
    std::string piece;
    EXPECT_EQ(conn.ReceiveContent(response, 0, piece), 2051);
    VLHttpResponse head;
    ASSERT_TRUE(pair.Write("HTTP/1.1 204 No Content\r\n\r\n"));
    ASSERT_EQ(conn.ReceiveResponse(request, head), 0);
    // A 204 response has no body by definition, whatever maximum the caller passes.
    EXPECT_EQ(conn.ReceiveContent(head, 10, piece), 2051);
    // Three digits, but below 100, the lowest valid status code, so the head is refused.
    ASSERT_TRUE(pair.Write("HTTP/1.1 099 Low\r\n\r\n"));
    EXPECT_EQ(conn.ReceiveResponse(request, head), 2053);
}

TEST_F(HttpConnectionTest, TokenCookieSecureOverTls) {
    pair.transport->SetSecure(true);
    ASSERT_TRUE(pair.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    VLHttpResponse response;
    response.SetStatusCode(200);
    VLHttpCookie token;
    // Neither Secure nor a path is set on the cookie. Secure comes from the transport, and the
    // path from the cookie's name.
    ASSERT_EQ(token.Set(kHttpTokenName, "t"), 0);
    response.AddCookie(token);
    ASSERT_EQ(conn.SendResponse(response, request), 0);
    EXPECT_NE(
        pair.ReadAvailable().find("\r\nSet-Cookie: VLTOKEN=t; path=/; Secure; HttpOnly; SameSite=Strict\r\n"),
        std::string::npos);
}

TEST_F(HttpConnectionTest, InvalidResponseIsNotSent) {
    ASSERT_TRUE(pair.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    VLHttpRequest request;
    ASSERT_EQ(conn.ReceiveRequest(request), 0);
    VLHttpResponse response;
    response.SetStatusCode(200);
    // The line break would end this header and start a second one chosen by whoever supplied the
    // value. The response must be refused as a whole, with no part of the head written.
    response.SetHeader("X-Name", "a\r\nSet-Cookie: evil=1");
    EXPECT_EQ(conn.SendResponse(response, request), 14);
    EXPECT_EQ(pair.ReadAvailable(50), "");
}

TEST_F(HttpConnectionTest, WatchdogAbortsBlockedRead) {
    // Shares the fixture's transport but has a one-second deadline. The peer writes nothing, so
    // only the watchdog can end the read.
    VLHttpConnection timed(pair.transport, 1);
    VLHttpRequest request;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timed.ReceiveRequest(request), 150);
    // The bound is far above the one-second time-out, so a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(timed.IsAborted());
    EXPECT_FALSE(timed.IsConnected());
    EXPECT_FALSE(pair.transport->IsOpen());  // closed once the read returned
    // The results differ on purpose: input and output calls now report not connected, while
    // Connect reports 150 because an abort is final.
    EXPECT_EQ(timed.ReceiveRequest(request), 153);
    EXPECT_EQ(timed.Connect(), 150);
    // The registration must be gone by now, since the connection is a local object and the
    // watchdog must not reach it after the test returns.
    EXPECT_FALSE(vl::comm::VLNetwork::Instance().HasDeadline(&timed));
}

}  // namespace
}  // namespace vl::http
