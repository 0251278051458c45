#include "netstack/wl_listener.h"

#include "netstack/wl_server_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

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
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(listener.Close(500));  // closed: at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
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

// Past a cap the connection that has waited longest (and over a second) for
// its head gives way: its own address's at the address's cap, else one of the
// address holding most; one being served never does, and with none to give
// way the new connection is closed at once.
std::atomic<bool> g_holdRequests{true};
std::atomic<bool> g_held{false};

TEST(ServerNetworkInterface, CapsMakeRoomFromTheLongestWaiting) {
    ASSERT_TRUE(InitWirelane());
    g_holdRequests = true;
    g_held = false;
    SNIRequestCallback hold = [](WLServerHandle*, uint64_t) {
        g_held = true;
        while (g_holdRequests.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    auto server =
        std::make_unique<ServerNetworkInterface>("127.0.0.1", -1, -1, 0, nullptr, false, hold, nullptr);
    server->SetConnectionLimits(2, 3);
    auto serve = [&](const char* address) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_TRUE(server->ServeConnection(pair[1], nullptr, false, address, 1));
        return pair[0];
    };
    // 1: closed by the server within the wait; 0: still open.
    auto closed = [](int fd, int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, wait_ms) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    };
    int a1 = serve("127.0.0.11");
    int a2 = serve("127.0.0.11");
    int b1 = serve("127.0.0.12");
    const char request[] = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(b1, request, sizeof request - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof request - 1));
    for (int i = 0; i < 1000 && !g_held.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(g_held.load());                                    // b1 is being served
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a1 and a2 are slow now
    int a3 = serve("127.0.0.11");                                  // the address's cap: a1 gives way
    EXPECT_TRUE(closed(a1, 2000));
    EXPECT_FALSE(closed(a2, 50));
    int c1 = serve("127.0.0.13");  // the cap in all: a2, the longest waiting, gives way
    EXPECT_TRUE(closed(a2, 2000));
    int d1 = serve("127.0.0.14");  // a3 and c1 are young, b1 is served: d1 goes
    EXPECT_TRUE(closed(d1, 2000));
    for (int fd : {a3, b1, c1}) EXPECT_FALSE(closed(fd, 50));
    g_holdRequests = false;
    server->Shutdown();
    for (int fd : {a1, a2, a3, b1, c1, d1}) ::close(fd);
    CloseWirelane();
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
