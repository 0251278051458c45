/*
 * Runs a real HttpServerConnection on one end of a socket pair while the test plays the client on
 * the other. Responses are compared byte for byte with what Drain returns, and requests are put on
 * the wire with Write and read back through the connection. The cases fix both the framing and the
 * limits: stray line ends, stored NULs, full buffers and files sent in several pieces.
 */
#include "netstack/wl_http_server_connection.h"

#include "tests/support/wl_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace wirelane2 {
namespace {

using test::SocketPair;

// Members are destroyed in reverse order, so the connection goes before the pair whose socket it
// uses.
struct Attached {
    SocketPair pair;
    HttpServerConnection connection;
    Attached() { connection.Attach(pair.Ours()); }
};

// Checks the return value and the exact bytes of each way to answer. A case with an empty wire
// text asserts that nothing at all was written, which matters for the two SendFile failures: no
// head may precede them.
TEST(HttpServerConnection, ResponseBytes) {
    struct Case {
        const char* name;
        std::function<bool(HttpServerConnection&)> send;
        bool result;
        std::string wire;
    };
    // Far longer than a usual status, to show that its text is not cut to some fixed size.
    const std::string long_status(5000, 'S');
    // Expected chunk sizes are in hexadecimal, so 26 bytes are announced as 1a. In the case with
    // 5000000000 the announced length does not fit 32 bits and just the first two bytes of the
    // body are sent.
    const Case cases[] = {
        {"status", [](auto& c) { return c.SendStatus("404 Not Found"); }, true,
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"long status", [&](auto& c) { return c.SendStatus(long_status.c_str()); }, true,
         "HTTP/1.1 " + long_status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"bad request", [](auto& c) { return c.SendBadRequest(); }, true,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"error with body",
         [](auto& c) { return c.SendErrorResponse(404, nullptr, "abc", 3, nullptr, nullptr); }, true,
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 3\r\nContent-Type: "
         "text/xml\r\n\r\nabc"},
        {"unknown code",
         [](auto& c) { return c.SendErrorResponse(299, nullptr, nullptr, 0, nullptr, nullptr); }, true,
         "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n"},
        {"own reason, extra headers, empty body",
         [](auto& c) { return c.SendErrorResponse(299, "Odd", "abc", 0, "text/plain", "X-A: 1\r\n"); }, true,
         "HTTP/1.1 299 Odd\r\nConnection: close\r\nX-A: 1\r\n\r\n"},
        {"ok head", [](auto& c) { return c.SendOkHead(3, "text/xml", nullptr, false, true); }, true,
         "HTTP/1.1 200 OK\r\nMIME-version: 1.0\r\nConnection: keep-alive\r\nContent-Type: text/xml\r\n"
         "Content-Length: 3\r\n\r\n"},
        {"chunked head", [](auto& c) { return c.SendOkHead(0, "text/plain", "X-B: 2\r\n", true, false); },
         true,
         "HTTP/1.1 200 OK\r\nMIME-version: 1.0\r\nConnection: close\r\nContent-Type: text/plain\r\n"
         "Transfer-Encoding: chunked\r\nX-B: 2\r\n\r\n"},
        {"big content length",
         [](auto& c) { return c.SendOkHeadAndBody(5000000000ULL, "a/b", nullptr, true, "xy", 2); }, true,
         "HTTP/1.1 200 OK\r\nMIME-version: 1.0\r\nConnection: keep-alive\r\nContent-Type: a/b\r\n"
         "Content-Length: 5000000000\r\n\r\nxy"},
        {"chunk", [](auto& c) { return c.SendChunk("abcdefghijklmnopqrstuvwxyz", 26); }, true,
         "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"},
        {"last chunk", [](auto& c) { return c.SendChunk(nullptr, 0); }, true, "0\r\n\r\n"},
        {"null body", [](auto& c) { return c.SendBody(nullptr, 5); }, true, ""},
        {"missing file", [](auto& c) { return c.SendFile("/nonexistent/file", "a/b", true); }, false, ""},
        {"empty file", [](auto& c) { return c.SendFile("/dev/null", "a/b", true); }, false, ""},
    };
    for (const Case& c : cases) {
        // A new pair for each case, so bytes left by one cannot turn up in the next.
        Attached a;
        EXPECT_EQ(c.send(a.connection), c.result) << c.name;
        EXPECT_EQ(a.pair.Drain(), c.wire) << c.name;
    }
}

TEST(HttpServerConnection, SendFileSendsTheWholeFile) {
    char path[] = "/tmp/wl-file-XXXXXX";
    int fd = mkstemp(path);
    std::string content;
    // 2500 bytes take three pieces of SendFile's 1000-byte buffer. The alphabet does not divide
    // 1000 evenly, so the second piece starts with "m" and a repeated or swapped piece would show.
    for (int i = 0; i < 2500; ++i) content += static_cast<char>('a' + i % 26);
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
    Attached a;
    EXPECT_TRUE(a.connection.SendFile(path, "text/plain", false));
    EXPECT_EQ(a.pair.Drain(),
              "HTTP/1.1 200 OK\r\nMIME-version: 1.0\r\nConnection: close\r\nContent-Type: text/plain\r\n"
              "Content-Length: 2500\r\n\r\n" +
                  content);
    std::remove(path);
}

TEST(HttpServerConnection, ReadRequestHead) {
    Attached a;
    // BODY stands right behind the head: reading it afterwards proves that ReadRequestHead stops
    // at the empty line and takes nothing of the body.
    a.pair.Write("POST /x HTTP/1.1\r\nConnection: close\r\n\r\nBODY");
    char buffer[4000];
    HttpServerConnection::HeadShape shape;
    ASSERT_TRUE(a.connection.ReadRequestHead(buffer, sizeof buffer, &shape));
    // Each line keeps its CR and loses its LF; the empty line is not stored.
    EXPECT_STREQ(buffer, "POST /x HTTP/1.1\rConnection: close\r");
    EXPECT_FALSE(shape.cut || shape.stray);
    EXPECT_EQ(shape.length, std::strlen(buffer));
    char body[4];
    ASSERT_TRUE(a.connection.ReceiveBody(body, 4));
    EXPECT_EQ(std::string(body, 4), "BODY");

    // Lines end only at CR LF; a lone LF or CR is told, a NUL is stored.
    a.pair.Write("GET / HTTP/1.1\nHost: x\n\r\n\r\n");
    ASSERT_TRUE(a.connection.ReadRequestHead(buffer, sizeof buffer, &shape));
    // The lone LFs are left out of the text, which joins the two lines into one that ends at the
    // first CR LF.
    EXPECT_STREQ(buffer, "GET / HTTP/1.1Host: x\r");
    EXPECT_TRUE(shape.stray);
    // The length is given because a string made from the literal alone would stop at the NUL. It
    // counts 16 for the first line, 8 for the second and 2 for the empty one.
    a.pair.Write(std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26));
    ASSERT_TRUE(a.connection.ReadRequestHead(buffer, sizeof buffer, &shape));
    EXPECT_FALSE(shape.stray);
    // 15 bytes for the request line with its CR and 7 for the header line with its NUL and CR.
    // strlen would stop at 19, which is why the shape carries the length.
    EXPECT_EQ(shape.length, 22u);
    EXPECT_STREQ(buffer, "GET / HTTP/1.1\rX: a");
}

TEST(HttpServerConnection, AHeadLongerThanTheBufferIsCut) {
    Attached a;
    std::string head = "GET / HTTP/1.1\r\n";
    int line = 0;
    while (head.size() < 5000) head += "X-Line-" + std::to_string(line++) + ": value\r\n";
    head += "\r\n";
    a.pair.Write(head);
    char buffer[4000];
    HttpServerConnection::HeadShape shape;
    ASSERT_TRUE(a.connection.ReadRequestHead(buffer, sizeof buffer, &shape));
    // The 4000 bytes of the buffer less the NUL.
    EXPECT_EQ(std::strlen(buffer), 3999u);
    EXPECT_TRUE(shape.cut);
    // The header lines after the one that met the full buffer stay on the connection.
    int32_t count = 100;
    char next[100];
    ASSERT_EQ(a.connection.ReadLine(next, count), 1);
    // The next read begins at the start of a header line, so the rest of the cut line was consumed
    // and not left behind.
    EXPECT_EQ(std::string(next, 7), "X-Line-");
}

TEST(HttpServerConnection, ReadChunkLine) {
    Attached a;
    a.pair.Write("1a;x=y\r\n\r\n");
    char line[512];
    // The count includes the CR, so an empty line gives 1 and stays distinct from the 0 of a
    // closed connection, which the last check expects.
    EXPECT_EQ(a.connection.ReadChunkLine(line, 511), 7);
    EXPECT_EQ(std::string(line, 7), "1a;x=y\r");
    EXPECT_EQ(a.connection.ReadChunkLine(line, 511), 1);
    EXPECT_EQ(line[0], '\r');
    a.connection.Close();
    EXPECT_EQ(a.connection.ReadChunkLine(line, 511), 0);
}

}  // namespace
}  // namespace wirelane2
