#include "common/net/vl_network.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/vl_net_test_support.h"
#include "common/net/vl_socket.h"

namespace vl::comm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::WaitFor;

// A connection that counts aborts and, like the HTTP connection, aborts its
// transport.
struct CountingConnection : IVLCommConnection {
    std::atomic<int> aborts{0};
    IVLCommTransport* transport = nullptr;
    std::int32_t GetTransportType() override { return 1; }
    VLResult Connect() override { return 0; }
    bool IsConnected() override { return true; }
    bool Disconnect() override { return true; }
    bool IsSecure() override { return false; }
    bool Abort() override {
        ++aborts;
        if (transport != nullptr) transport->Abort();
        return true;
    }
    std::int32_t GetLastCommError() override { return 0; }
};

TEST(VLNetwork, ExpiredConnectionIsAbortedOnceAndForgotten) {
    VLNetwork net;
    CountingConnection c, later;
    auto start = Clock::now();
    net.Register(&c, 1);
    net.Register(&later, 120);
    EXPECT_TRUE(net.IsWatchdogRunning());
    ASSERT_TRUE(WaitFor([&] { return c.aborts > 0; }, 60s));
    EXPECT_GE(Clock::now() - start, 1000ms);
    // Aborted at its own deadline: the one registered beside it, due much
    // later, is still waiting.
    EXPECT_EQ(later.aborts, 0);
    EXPECT_TRUE(net.HasDeadline(&later));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(c.aborts, 1);
    EXPECT_FALSE(net.HasDeadline(&c));
    net.Unregister(&c);  // harmless without a deadline
    net.Unregister(&later);
    EXPECT_EQ(later.aborts, 0);
}

TEST(VLNetwork, NonPositiveTimeoutRegistersNothing) {
    VLNetwork net;
    CountingConnection c;
    net.Register(&c, 0);
    net.Register(&c, -3);
    net.Register(nullptr, 5);
    EXPECT_EQ(net.GetRegisteredCount(), 0u);
    EXPECT_FALSE(net.IsWatchdogRunning());
}

TEST(VLNetwork, LaterRegistrationReplacesDeadlineAndUnregisterSpares) {
    VLNetwork net;
    CountingConnection a, b;
    net.Register(&a, 1);
    net.Register(&a, 30);  // only the later deadline counts
    net.Register(&b, 30);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(a.aborts, 0);
    EXPECT_TRUE(net.HasDeadline(&a));
    net.Unregister(&a);
    net.Unregister(&b);
    EXPECT_EQ(net.GetRegisteredCount(), 0u);
    EXPECT_EQ(b.aborts, 0);
}

TEST(VLNetwork, UnregisterWaitsForAnAbortInProgress) {
    struct SlowAbort : CountingConnection {
        std::atomic<bool> entered{false}, done{false};
        bool Abort() override {
            entered = true;
            std::this_thread::sleep_for(300ms);
            done = true;
            return CountingConnection::Abort();
        }
    };
    VLNetwork net;
    auto* c = new SlowAbort;
    net.Register(c, 1);
    ASSERT_TRUE(WaitFor([&] { return c->entered.load(); }, 60s));
    net.Unregister(c);
    EXPECT_TRUE(c->done);  // the caller may delete it now
    delete c;
}

TEST(VLNetwork, BlockedReadReturnsAfterAbort) {
    // A peer that accepts and then never sends.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

    VLSocket client("127.0.0.1", ntohs(sa.sin_port), false);
    ASSERT_TRUE(client.Connect());
    int peer = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    CountingConnection c;
    c.transport = &client;
    VLNetwork& net = VLNetwork::Instance();
    auto start = Clock::now();
    net.Register(&c, 1);
    std::string buffer(16, '\0');
    std::int32_t count = 16;
    bool ok = client.Receive(buffer, count);
    auto elapsed = Clock::now() - start;
    // The read returned because the watchdog aborted it, not on a time-out
    // of its own: the abort had begun when it returned.
    const int abortsAtReturn = c.aborts;
    net.Unregister(&c);
    EXPECT_EQ(abortsAtReturn, 1);
    EXPECT_GE(elapsed, 1000ms);
    EXPECT_EQ(count, 0);  // the aborted read returns with nothing
    (void)ok;
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(c.aborts, 1);
    // The descriptor is still the owner's to close.
    EXPECT_NE(client.GetHandle(), -1);
    client.Close();
    EXPECT_EQ(client.GetHandle(), -1);
    ::close(peer);
    ::close(lfd);
}

}  // namespace
}  // namespace vl::comm
