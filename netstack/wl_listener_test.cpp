#include "netstack/wl_listener.h"

#include "netstack/wl_server_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wirelane2 {
namespace {

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int ConnectFrom(int local_port, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (local_port) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        a.sin_port = htons(static_cast<uint16_t>(local_port));
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

TEST(Listener, OpenTwiceAndPortInUse) {
    int port = FreePort();
    server first("127.0.0.1", port, "HTTP channel");
    EXPECT_TRUE(first.Open());
    EXPECT_TRUE(first.Open());
    server second("127.0.0.1", port, "HTTP channel");
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.LastError(), 10048);
    EXPECT_FALSE(second.IsOpen());
    first.Close(0);
    EXPECT_TRUE(second.Open());
    server bad("not.an.addr", port, "x");
    EXPECT_FALSE(bad.Open());
}

TEST(Listener, CloseDelayAndCloseWakesABlockedAccept) {
    server listener("127.0.0.1", FreePort(), "HTTP channel");
    // "At once" against the delay: a minute, of which a closed listener waits none.
    const auto delay = std::chrono::milliseconds(60000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(listener.Close(static_cast<uint16_t>(delay.count())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, delay / 2);
    ASSERT_TRUE(listener.Open());
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        start = std::chrono::steady_clock::now();
        listener.Close(500);
    });
    EXPECT_EQ(listener.Accept(nullptr, nullptr, nullptr), -1);
    closer.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(listener.LastError(), 0);
    EXPECT_TRUE(listener.Open());  // a closed listener opens again
}

TEST(Listener, AcceptReportsTheClientsAddressAndPort) {
    int port = FreePort();
    server listener("127.0.0.1", port, "HTTP channel");
    ASSERT_TRUE(listener.Open());
    int client_port = FreePort();
    int client = ConnectFrom(client_port, port);
    char address[16] = {};
    int32_t reported = 0;
    int accepted = listener.Accept(address, nullptr, &reported);
    ASSERT_GE(accepted, 0);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(reported, client_port);
    listener.CloseAccepted(accepted);
    ::close(client);
}

TEST(ServerNetworkInterface, CheckRequestLine) {
    struct Case {
        const char* head;
        bool cut;
        int32_t status;  // 0: served
        int version;
    };
    ServerNetworkInterface server("127.0.0.1", -1, -1, 0, nullptr, false, nullptr, nullptr);
    for (const Case& c : {
             Case{"GET / HTTP/1.1\rHost: x\r", false, 0, 11},
             Case{"PUT /a?b=c HTTP/1.1\rhOST: x\rX-A: 1\r", false, 0, 11},
             Case{"POST / HTTP/1.0\r", false, 0, 10},
             Case{"GET / HTTP/1.1\rX-Fill: 1\r", true, 0, 11},  // the Host may be in what was cut
             Case{"GET  /dbl HTTP/1.1\rHost: x\r", false, 400, 0},
             Case{"GET /junk HTTP/1.1 x\rHost: x\r", false, 400, 0},
             Case{"GET /x\tHTTP/1.1\rHost: x\r", false, 400, 0},
             Case{"GET / HTTP/1.1 \rHost: x\r", false, 400, 0},
             Case{" GET / HTTP/1.1\rHost: x\r", false, 400, 0},
             Case{"G(T / HTTP/1.1\rHost: x\r", false, 400, 0},
             Case{"GET / HTTP/1.1\r", false, 400, 11},
             Case{"GET / HTTP/1.1\rX-Host: x\rHostname: y\r", false, 400, 11},
             Case{"GET / HTTP/1.1\rHost: x\rHost: y\r", false, 400, 11},
             Case{"GET / HTTP/1.0\rHost: x\rhost: x\r", false, 400, 10},
             Case{"GETX / HTTP/1.1\rHost: x\r", false, 501, 11},
             Case{"HEAD / HTTP/1.1\rHost: x\r", false, 501, 11},
             Case{"DELETE /GET HTTP/1.1\rHost: x\r", false, 501, 11},
             Case{"get / HTTP/1.1\rHost: x\r", false, 501, 11},
             Case{"GET / HTTP/1.10\rHost: x\r", false, 505, 0},
             Case{"GET / HTTP/2.0\rHost: x\r", false, 505, 0},
             Case{"GET / HTTP/0.9\r", false, 505, 0},
             Case{"GET / http/1.1\rHost: x\r", false, 505, 0},
         }) {
        char buffer[4000];
        std::snprintf(buffer, sizeof buffer, "%s", c.head);
        server.lastServerError = 0;
        int version = -1;
        EXPECT_EQ(server.CheckRequestLine(buffer, sizeof buffer, c.cut, version), c.status) << c.head;
        EXPECT_EQ(server.lastServerError.load(), c.status) << c.head;
        if (c.status == 0) {
            EXPECT_STREQ(buffer, c.head);
            EXPECT_EQ(version, c.version) << c.head;
        } else {
            EXPECT_EQ(std::atoi(buffer), c.status) << c.head;
        }
    }
}

std::atomic<bool> g_holdRequests{true};
std::atomic<bool> g_held{false};
std::atomic<bool> g_holdClosing{false};
std::atomic<bool> g_closing{false};

// A server without listeners whose connections the test hands in over socket
// pairs, as the listeners would.
struct CapsFixture : ::testing::Test {
    std::unique_ptr<ServerNetworkInterface> server;
    std::vector<int> fds;

    void Start(SNIRequestCallback on_request, uint32_t per_address, uint32_t total,
               SNIConnectionClosedCallback on_closed = nullptr) {
        ASSERT_TRUE(InitWirelane());
        server = std::make_unique<ServerNetworkInterface>("127.0.0.1", -1, -1, 0, nullptr, false, on_request,
                                                          on_closed);
        server->SetConnectionLimits(per_address, total);
    }
    void TearDown() override {
        g_holdRequests = false;
        g_holdClosing = false;
        if (server) server->Shutdown();
        for (int fd : fds) ::close(fd);
        CloseWirelane();
    }
    // The client's end of a new connection from address; the server's end in
    // *served (when given).
    int Serve(const char* address, int* served = nullptr) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        if (served) *served = pair[1];
        EXPECT_TRUE(server->ServeConnection(pair[1], nullptr, false, address, 1));
        fds.push_back(pair[0]);
        return pair[0];
    }
    static void Send(int fd, const char* text) {
        size_t length = std::strlen(text);
        ASSERT_EQ(::send(fd, text, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
    }
    // 1: closed by the server within the wait; 0: still open.
    static bool Closed(int fd, int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, wait_ms) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }
    // What the server sent until it closed the connection.
    static std::string ReadToClose(int fd) {
        std::string text;
        char piece[512];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) != 1) return text + "(no close)";
            ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            if (n <= 0) return text;
            text.append(piece, static_cast<size_t>(n));
        }
    }
    // The server's descriptor is closed (nothing else opens one meanwhile).
    static bool DescriptorClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }
};

// Past a cap the connection that has waited longest (and over a second) for
// its head gives way: its own address's at the address's cap (the newcomer is
// closed and its next attempt comes in), else one of the address holding
// most, whose place the newcomer takes once it has closed; one being served
// never does, and with none to give way the new connection is closed at once.
TEST_F(CapsFixture, CapsMakeRoomFromTheLongestWaiting) {
    g_holdRequests = true;
    g_held = false;
    Start(
        [](WLServerHandle*, uint64_t) {
            g_held = true;
            while (g_holdRequests.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        2, 3);
    int a1_served = -1, a2_served = -1;
    int a1 = Serve("127.0.0.11", &a1_served);
    int a2 = Serve("127.0.0.11", &a2_served);
    int b1 = Serve("127.0.0.12");
    Send(b1, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(qvtest::WaitUntil([] { return g_held.load(); }));  // b1 is being served
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a1 and a2 are slow now
    int a3 = Serve("127.0.0.11");                                  // the address's cap: a1 gives way
    EXPECT_TRUE(Closed(a3, 60000));
    EXPECT_TRUE(Closed(a1, 60000));
    EXPECT_FALSE(Closed(a2, 50));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return server->CurrentConnections() == 2; }));
    EXPECT_TRUE(DescriptorClosed(a1_served));
    a3 = Serve("127.0.0.11");      // its next attempt
    int c1 = Serve("127.0.0.13");  // the cap in all: a2, the longest waiting, gives way
    EXPECT_TRUE(DescriptorClosed(a2_served));
    EXPECT_TRUE(Closed(a2, 60000));
    int d1 = Serve("127.0.0.14");  // a3 and c1 are young, b1 is served: d1 goes
    EXPECT_TRUE(Closed(d1, 60000));
    for (int fd : {a3, b1, c1}) EXPECT_FALSE(Closed(fd, 50));
    g_holdRequests = false;
}

// The connection that gave way counts until its descriptor is closed: while
// its closed callback runs (the descriptor still open) the newcomer is kept
// out, and it is closed once it has waited its while.
TEST_F(CapsFixture, AConnectionThatGaveWayCountsUntilItsDescriptorIsClosed) {
    g_holdClosing = true;
    g_closing = false;
    Start([](WLServerHandle*, uint64_t) {}, 0, 1,
          [](WLServerHandle*, uint64_t) {
              g_closing = true;
              qvtest::WaitUntil([] { return !g_holdClosing.load(); });
          });
    int slow_served = -1;
    int slow = Serve("127.0.0.31", &slow_served);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // slow: it gives way
    int newcomer = -1;
    std::thread listener([&] { newcomer = Serve("127.0.0.32"); });
    ASSERT_TRUE(qvtest::WaitUntil([] { return g_closing.load(); }));
    listener.join();
    EXPECT_FALSE(DescriptorClosed(slow_served));  // still in its closed callback
    EXPECT_TRUE(Closed(newcomer, 0));
    EXPECT_EQ(server->CurrentConnections(), 1u);
    g_holdClosing = false;
    EXPECT_TRUE(Closed(slow, 60000));
}

// A head that has arrived whole when a newcomer needs room is answered: the
// newcomer never takes the place of a request that was made.
TEST_F(CapsFixture, AWholeHeadIsAnsweredWhenANewcomerNeedsRoom) {
    Start([](WLServerHandle* s,
             uint64_t id) { SNISendMultiBufResponse("ok", 2, 2, "text/plain", nullptr, 0, 1, 0, id, s); },
          0, 1);
    for (int round = 0; round < 3; ++round) {
        std::string address = "127.0.1." + std::to_string(round * 2 + 1);
        std::string other = "127.0.1." + std::to_string(round * 2 + 2);
        int waiting = Serve(address.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // slow: it could give way
        Send(waiting, "GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
        int newcomer = Serve(other.c_str());
        pollfd p{waiting, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        char answer[256] = {};
        ASSERT_GT(::recv(waiting, answer, sizeof answer - 1, 0), 0) << "round " << round;
        EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        // Whichever came first, the other is closed: the cap holds one.
        if (!Closed(newcomer, 0)) {
            EXPECT_TRUE(Closed(waiting, 60000));
        }
        ::shutdown(waiting, SHUT_RDWR);
        ::shutdown(newcomer, SHUT_RDWR);
        ASSERT_TRUE(qvtest::WaitUntil([&] { return server->CurrentConnections() == 0; }));
    }
}

// A body that has brought nothing for over a second gives way like a stalled
// head: the host's read of it fails with the connection's error.
TEST_F(CapsFixture, ABodyThatBringsNothingGivesWay) {
    static std::atomic<int> reading{0};
    static std::atomic<int32_t> readResult{0}, readError{0};
    reading = 0;
    Start(
        [](WLServerHandle* s, uint64_t id) {
            char body[10];
            ++reading;
            readResult = SNIReceiveBuff(sizeof body, body, 0, id, s);
            readError = SNIGetLastNetError(id, s);
            if (readResult > 0) SNISendMultiBufResponse(body, 10, 10, "text/plain", nullptr, 0, 1, 0, id, s);
        },
        0, 1);
    int stalled = Serve("127.0.0.21");
    Send(stalled, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
    ASSERT_TRUE(qvtest::WaitUntil([] { return reading.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    int good = Serve("127.0.0.22");
    EXPECT_EQ(readResult.load(), -1);
    EXPECT_EQ(readError.load(), 10054);
    EXPECT_TRUE(Closed(stalled, 60000));
    Send(good, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
    EXPECT_NE(ReadToClose(good).find("\r\n\r\n0123456789"), std::string::npos);
}

TEST(ServerNetworkInterface, CreationEdgeCases) {
    SNIRequestCallback callback = [](WLServerHandle*, uint64_t) {};
    struct Case {
        uint32_t asked;
        uint32_t size;
    };
    for (const Case& c : {Case{0, 4000}, Case{100, 4000}, Case{4000, 4000}, Case{4001, 4001}}) {
        ServerNetworkInterface server("127.0.0.1", -1, -1, c.asked, nullptr, false, callback, nullptr);
        EXPECT_EQ(server.RequestBufferSize(), c.size);
    }
    int32_t status[2] = {1, 1};
    int64_t stop[2] = {1, 1};
    {
        ServerNetworkInterface none("127.0.0.1", -1, -1, 0, nullptr, false, callback, nullptr);
        none.GetListenerStatus(&status[0], &stop[0], &status[1], &stop[1]);
        EXPECT_EQ(status[0] | status[1], 0);
        EXPECT_EQ(stop[0] | stop[1], 0);
        EXPECT_EQ(none.lastServerError.load(), 0);
    }
    int64_t before = static_cast<int64_t>(std::time(nullptr));
    ServerNetworkInterface no_callback("127.0.0.1", FreePort(), FreePort(), 0, nullptr, false, nullptr,
                                       nullptr);
    EXPECT_EQ(no_callback.lastServerError.load(), -2004);
    no_callback.GetListenerStatus(&status[0], &stop[0], &status[1], &stop[1]);
    EXPECT_EQ(status[0], -2004);
    EXPECT_EQ(status[1], -2004);
    EXPECT_GE(stop[0], before);
    EXPECT_GE(stop[1], before);
}

}  // namespace
}  // namespace wirelane2
