/*
 * Checks TcpSocket over real sockets: connected pairs for reading, sending and closing, loopback
 * listeners for connecting and for the client side of TLS. Expected error numbers are Winsock's,
 * except where a TLS call fails for a reason other than time and leaves an SSL_get_error code. In
 * the TLS tests the socket is closed before the TLS object is freed, an order the class needs.
 */
#include "netstack/wl_tcp_socket.h"

#include "netstack/wl_library.h"
#include "tests/support/wl_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace wirelane2 {
namespace {

using test::SocketPair;

TEST(TcpSocket, IsDottedQuad) {
    struct Case {
        const char* text;
        bool expected;
    };
    // Only the shape counts, not the values: "1..2.345" passes with an empty part, "1.2.3.4.5" has
    // four dots, and "1234.1234.1234.1" has three but is 16 characters long.
    for (const Case& c : {Case{"0.0.0.0", true}, Case{"255.255.255.255", true}, Case{"1..2.345", true},
                          Case{"1.2.3.4.5", false}, Case{"1.2.3", false}, Case{"1234.1234.1234.1", false},
                          Case{"localhost", false}, Case{"a.b.c.d.e", false}, Case{"", false}}) {
        EXPECT_EQ(TcpSocket::IsDottedQuad(c.text), c.expected) << c.text;
    }
    EXPECT_FALSE(TcpSocket::IsDottedQuad(nullptr));
}

TEST(TcpSocket, ReadLineTable) {
    struct Case {
        std::string bytes;
        int32_t capacity;
        int result;
        std::string stored;  // count bytes of the buffer
        std::string next;    // what the following ReadExact returns
    };
    // The X arrives with the line and shows what ReadLine leaves: it must be the next byte read,
    // although the read-ahead may already hold it. The row ended by CR CR has result 2 with three
    // bytes stored and no CR.
    const Case cases[] = {
        {"abc\r\nX", 10, 1, "abc\r", "X"},
        {"\r\nX", 10, 2, "", "X"},
        {"abc\n\r\nX", 10, 1, "abc\r", "X"},  // a lone LF is dropped
        {"abc\r\rX", 10, 2, "abc", "X"},
        {"abcdef\r\nX", 3, 1, "ab\r", "X"},  // the rest of the long line is read and lost
    };
    for (const Case& c : cases) {
        SocketPair pair;
        TcpSocket socket;
        ASSERT_TRUE(socket.Attach(pair.Ours()));
        pair.Write(c.bytes);
        char buffer[16] = {};
        int32_t count = c.capacity;
        EXPECT_EQ(socket.ReadLine(buffer, count), c.result) << c.bytes;
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), c.stored) << c.bytes;
        char next = 0;
        ASSERT_TRUE(socket.ReadExact(&next, 1));
        EXPECT_EQ(std::string(1, next), c.next);
    }
}

TEST(TcpSocket, ReadsFailWhenThePeerHasClosed) {
    SocketPair pair;
    TcpSocket socket;
    socket.Attach(pair.Ours());
    pair.Write("ab");
    // The line never ends: ReadLine takes "ab", the next receive returns 0, and the count is 0
    // although two bytes were read.
    pair.ClosePeer();
    char buffer[8];
    int32_t count = 8;
    EXPECT_EQ(socket.ReadLine(buffer, count), 0);
    EXPECT_EQ(count, 0);
    // Zero bytes need no read, and the object still counts as connected: Close clears that flag,
    // the peer's closing does not.
    EXPECT_TRUE(socket.ReadExact(buffer, 0));
    EXPECT_FALSE(socket.ReadExact(buffer, 1));
    EXPECT_NE(socket.LastError(), 0);
}

TEST(TcpSocket, SendLineModes) {
    SocketPair pair;
    TcpSocket socket;
    socket.Attach(pair.Ours());
    EXPECT_FALSE(socket.SendLine(0, "x", 0));
    EXPECT_EQ(pair.Drain(20), "");
    EXPECT_TRUE(socket.SendLine(2, "ab", 0));
    EXPECT_EQ(pair.Drain(), "ab\r\n");
    EXPECT_TRUE(socket.SendLine(2, "ab", 1));
    EXPECT_EQ(pair.Drain(), "ab\r\n\r\n");
    // An unknown mode fails only after the line and its CR LF have gone out.
    EXPECT_FALSE(socket.SendLine(2, "ab", 2));
    EXPECT_EQ(pair.Drain(), "ab\r\n");
}

TEST(TcpSocket, CloseFromAnotherThreadFailsABlockedReadAndKeepsTheError) {
    SocketPair pair;
    TcpSocket socket;
    socket.Attach(pair.Ours());
    std::thread closer([&] {
        // The pause lets the main thread block in ReadLine first, so that Close finds a call
        // inside and shuts the socket down instead of releasing it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        socket.Close();
    });
    char buffer[8];
    int32_t count = 8;
    EXPECT_EQ(socket.ReadLine(buffer, count), 0);
    closer.join();
    EXPECT_FALSE(socket.Connected());
    EXPECT_FALSE(socket.Send(1, "x"));
    int32_t error = socket.LastError();
    // The object is no longer open, so this Close returns at once and cannot touch the error.
    socket.Close();
    EXPECT_EQ(socket.LastError(), error);
    // The descriptor was released by the reader on its way out.
    EXPECT_EQ(fcntl(pair.Ours(), F_GETFD), -1);
}

TEST(TcpSocket, SendToAClosedPeerFailsWithoutSignal) {
    SocketPair pair;
    TcpSocket socket;
    socket.Attach(pair.Ours());
    pair.ClosePeer();
    // A plain send to the closed peer would raise SIGPIPE and end the test run; here it has to
    // come back as an error.
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(socket.Send(static_cast<int32_t>(big.size()), big.data()));
    EXPECT_EQ(socket.LastError(), 10058);  // EPIPE
}

// Port 0 lets the system choose. The kernel completes connections into the backlog by itself, so a
// client can connect even if nobody calls accept. The caller closes fd.
int ListeningPort(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(TcpSocket, ConnectFailuresAndReuse) {
    int listening;
    int port = ListeningPort(listening);
    TcpSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", port));
    EXPECT_TRUE(socket.Connect("127.0.0.1", 1));  // open: keeps its connection
    socket.Close();
    ::close(listening);
    // With the listener gone the same port refuses, which is 10061. Names under .invalid are
    // reserved never to resolve, hence 11001 below.
    EXPECT_FALSE(socket.Connect("127.0.0.1", port));
    EXPECT_EQ(socket.LastError(), 10061);
    EXPECT_FALSE(socket.Connect("no-such-host.invalid", port));
    EXPECT_EQ(socket.LastError(), 11001);
    EXPECT_FALSE(socket.Connect("1..2.345", port));
    EXPECT_FALSE(socket.IsOpen());
}

TEST(TcpSocket, TlsConnectToAPlainServerFails) {
    NetworkLibrary library;
    int listening;
    int port = ListeningPort(listening);
    std::thread server([&] {
        int fd = ::accept(listening, nullptr, nullptr);
        // Waits for the client's hello, then answers in plain HTTP, which is no TLS record and
        // fails the handshake.
        char buffer[512];
        (void)!::recv(fd, buffer, sizeof buffer, 0);
        (void)!::send(fd, "HTTP/1.1 400 Bad Request\r\n\r\n", 28, MSG_NOSIGNAL);
        ::close(fd);
    });
    SSL* tls = SSL_new(library.ClientContext());
    TcpSocket socket;
    EXPECT_FALSE(socket.ConnectTls("127.0.0.1", port, tls, 10000));
    EXPECT_GT(socket.LastError(), 0);
    EXPECT_LT(socket.LastError(), 20);  // an SSL_get_error code
    EXPECT_FALSE(socket.IsOpen());
    SSL_free(tls);
    server.join();
    ::close(listening);
}

// A peer that accepts TCP and never answers the handshake: the handshake ends
// at its deadline with "timed out", the connection closed.
TEST(TcpSocket, TlsConnectToASilentPeerEndsAtItsDeadline) {
    NetworkLibrary library;
    int listening;
    int port = ListeningPort(listening);
    SSL* tls = SSL_new(library.ClientContext());
    // Nobody accepts: the connection sits in the backlog, so the TCP connect succeeds and only the
    // handshake has to wait.
    TcpSocket socket;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.ConnectTls("127.0.0.1", port, tls, 300));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(socket.LastError(), 10060);
    EXPECT_FALSE(socket.IsOpen());
    SSL_free(tls);
    ::close(listening);
}

// The server's side, with a peer that trickles a hello that never completes
// (the first bytes of one large record, one at a time): the handshake wakes
// often and still ends at its deadline, not a part of a millisecond before it
// (the time left, rounded down to whole milliseconds, once read as none).
TEST(TcpSocket, TlsAcceptOfATricklingPeerEndsAtItsDeadline) {
    NetworkLibrary library;
    // No certificate is loaded: the hello never completes, so the handshake does not get as far as
    // needing one.
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(context, nullptr);
    for (int timeout_ms : {30, 60, 90, 120}) {
        SocketPair pair;
        SSL* tls = SSL_new(context);
        // AttachTls only stores the TLS object, so it has to be tied to the descriptor here.
        ASSERT_EQ(SSL_set_fd(tls, pair.Ours()), 1);
        TcpSocket socket;
        ASSERT_TRUE(socket.AttachTls(pair.Ours(), tls));
        std::atomic<bool> done{false};
        std::thread peer([&] {
            // Never blocks: once the handshake has ended nobody reads.
            const auto send = [&](const char* bytes, std::size_t n) {
                (void)!::send(pair.Peer(), bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            };
            send("\x16\x03\x01\x40\x00", 5);  // a handshake record of 16 KiB
            // 16000 bytes stay below the announced 16384, so the record is never whole. The pauses
            // alone add up to 320 ms, longer than the longest timeout of 120.
            for (int sent = 0; !done.load() && sent < 16000; ++sent) {
                send("\x01", 1);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(socket.AcceptTls(timeout_ms, nullptr));
        const auto took = std::chrono::steady_clock::now() - start;
        done.store(true);
        peer.join();
        EXPECT_GE(took, std::chrono::milliseconds(timeout_ms)) << timeout_ms << " ms";
        // Must come before SSL_free: Close calls SSL_shutdown on the TLS object, and if left to
        // the destructor that would happen after the free.
        socket.Close();
        SSL_free(tls);
    }
    SSL_CTX_free(context);
}

}  // namespace
}  // namespace wirelane2
