// Loopback tests of the socket library, sockets and listeners, clear and TLS.
#include "common/net/vl_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/vl_net_test_support.h"
#include "common/core/vl_thread.h"
#include "common/net/vl_openssl.h"
#include "common/net/vl_socket_server.h"

namespace vl::comm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::AcceptQueue;
using test::TestPki;
using test::WaitFor;

// A started listener on 127.0.0.1 and an ephemeral port.
struct Listener {
    AcceptQueue queue;
    VLSocketConnectionServer server;
    VLResult Start(bool secure = false, const std::string& pem = "") {
        if (!server.Configure("127.0.0.1", 0, secure, pem, &AcceptQueue::Callback, &queue)) return -1;
        return server.Start();
    }
    std::uint16_t Port() { return server.GetLocalPort(); }
};

// A connected clear pair: client side and the accepted, connected server side.
struct Pair {
    std::unique_ptr<VLSocket> client, server;
};
Pair Connect(Listener& l) {
    Pair p;
    p.client = std::make_unique<VLSocket>("127.0.0.1", l.Port(), false);
    if (!p.client->Connect()) return p;
    p.server.reset(l.queue.Pop());
    if (p.server && !p.server->Connect()) p.server.reset();
    return p;
}

TEST(SocketLoopback, ClearListenerAcceptsAndMovesWholeBuffers) {
    Listener l;
    ASSERT_EQ(l.Start(), 0);
    EXPECT_TRUE(l.server.IsStarted());
    EXPECT_FALSE(l.server.Configure("127.0.0.1", 1, false, "", &AcceptQueue::Callback, &l.queue));
    EXPECT_EQ(l.server.Start(), 0);  // already started
    Pair p = Connect(l);
    ASSERT_TRUE(p.server);
    EXPECT_FALSE(p.server->IsClientSide());
    EXPECT_EQ(p.server->GetPeerAddress(), "127.0.0.1");

    EXPECT_TRUE(p.client->SendString("GET / HTTP/1.1"));
    std::string line;
    EXPECT_TRUE(p.server->ReceiveString(line, 1000));
    EXPECT_EQ(line, "GET / HTTP/1.1\r\n");

    // 8 MiB needs many partial sends while the reader lags behind.
    std::string big(8u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    auto sender = std::async(std::launch::async,
                             [&] { return p.server->Send(big, static_cast<std::int32_t>(big.size())); });
    std::this_thread::sleep_for(100ms);
    std::string got(big.size(), 'x');
    std::int32_t count = static_cast<std::int32_t>(got.size());
    EXPECT_TRUE(p.client->Receive(got, count));
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(count, static_cast<std::int32_t>(big.size()));
    EXPECT_TRUE(got == big);

    // Argument checks that make no system call.
    EXPECT_TRUE(p.client->Send("", 0));
    std::string small(4, '\0');
    count = 5;
    EXPECT_FALSE(p.client->Receive(small, count));
    EXPECT_FALSE(p.client->Send("ab", 3));
}

TEST(SocketLoopback, ReceiveStringLines) {
    struct Case {
        std::string sent;
        bool closeAfter;
        std::size_t limit;
        bool ok;
        std::string line;
    } cases[] = {
        {"abc\r\nrest", false, 100, true, "abc\r\n"},
        {"a\nb\r\n", false, 100, true, "a\nb\r\n"},  // a bare LF stays in the line
        {"abc\n", true, 100, false, "abc\n"},        // peer closes before CR LF
        {"abcdefgh\r\n", false, 4, false, "abcd"},   // the caller's limit
        {"ab\r\n", false, 4, true, "ab\r\n"},        // exactly at the limit
    };
    Listener l;
    ASSERT_EQ(l.Start(), 0);
    for (const Case& c : cases) {
        Pair p = Connect(l);
        ASSERT_TRUE(p.server);
        ASSERT_TRUE(p.server->Send(c.sent, static_cast<std::int32_t>(c.sent.size())));
        if (c.closeAfter) p.server->Close();
        std::string line = "stale";
        EXPECT_EQ(p.client->ReceiveString(line, c.limit), c.ok) << c.sent;
        EXPECT_EQ(line, c.line) << c.sent;
    }
    // Bytes read ahead for a line are served to Receive and Peek.
    Pair p = Connect(l);
    ASSERT_TRUE(p.server);
    ASSERT_TRUE(p.server->Send("head\r\nBODY", 10));
    std::string line;
    ASSERT_TRUE(p.client->ReceiveString(line, 100));
    std::string body(4, '\0');
    std::int32_t n = 4;
    EXPECT_TRUE(p.client->Peek(body, n));
    EXPECT_EQ(n, 4);
    n = 4;
    EXPECT_TRUE(p.client->Receive(body, n));
    EXPECT_EQ(body, "BODY");
}

TEST(SocketLoopback, ParkedConnectionIsRearmedOnDataAndDroppedOnClose) {
    Listener l;
    ASSERT_EQ(l.Start(), 0);
    Pair p = Connect(l);
    ASSERT_TRUE(p.server);
    ASSERT_EQ(l.queue.Calls(), 1);

    VLSocket* parked = p.server.release();
    ASSERT_TRUE(l.server.ParkConnection(parked));
    EXPECT_EQ(l.server.GetParkedCount(), 1u);
    EXPECT_FALSE(l.server.ParkConnection(nullptr));

    ASSERT_TRUE(p.client->SendString("second"));
    VLSocket* again = l.queue.Pop();
    ASSERT_EQ(again, parked);  // the same connection, handed out once
    EXPECT_EQ(l.server.GetParkedCount(), 0u);
    std::string line;
    EXPECT_TRUE(again->ReceiveString(line, 100));
    EXPECT_EQ(line, "second\r\n");

    // Two requests in one segment: the second is already read ahead when the
    // connection is parked, and is served without waiting for more data.
    ASSERT_TRUE(p.client->Send("third\r\nfourth\r\n", 15));
    EXPECT_TRUE(again->ReceiveString(line, 100));
    EXPECT_EQ(line, "third\r\n");
    ASSERT_TRUE(l.server.ParkConnection(again));
    VLSocket* fourth = l.queue.Pop();
    ASSERT_EQ(fourth, parked);
    EXPECT_TRUE(fourth->ReceiveString(line, 100));
    EXPECT_EQ(line, "fourth\r\n");

    // The peer closes while parked: deleted without a callback.
    ASSERT_TRUE(l.server.ParkConnection(fourth));
    const int calls = l.queue.Calls();
    p.client->Close();
    EXPECT_TRUE(WaitFor([&] { return l.server.GetParkedCount() == 0; }, 60s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(l.queue.Calls(), calls);
}

TEST(SocketLoopback, AcceptThreadEndsAfterLastStopAndRestarts) {
    VLSocketLibrary& lib = VLSocketLibrary::Instance();
    {
        Listener a, b;
        ASSERT_EQ(a.Start(), 0);
        ASSERT_EQ(b.Start(), 0);
        EXPECT_TRUE(lib.IsAcceptThreadRunning());
        EXPECT_TRUE(a.server.Stop());
        EXPECT_TRUE(lib.IsAcceptThreadRunning());  // b still listens
        Pair p = Connect(b);
        EXPECT_TRUE(p.server);
        auto stopped = Clock::now();
        EXPECT_TRUE(b.server.Stop());
        EXPECT_FALSE(b.server.IsStarted());
        ASSERT_TRUE(WaitFor([&] { return !lib.IsAcceptThreadRunning(); }, 60s));
        EXPECT_LE(Clock::now() - stopped, 2000ms);
        EXPECT_EQ(lib.GetRegisteredCount(), 0u);

        // Starting again starts a new thread, and the listener serves again.
        ASSERT_EQ(b.server.Start(), 0);
        EXPECT_TRUE(lib.IsAcceptThreadRunning());
        Pair q = Connect(b);
        EXPECT_TRUE(q.server);
    }
    EXPECT_TRUE(WaitFor([&] { return !lib.IsAcceptThreadRunning(); }, 60s));
}

TEST(SocketLoopback, ListenerOutlivesARunningCallback) {
    struct State {
        VLSocketConnectionServer* listener = nullptr;
        std::atomic<bool> entered{false}, done{false};
        VLSocket* conn = nullptr;
    } st;
    auto callback = [](VLSocketConnectionServer* l, VLSocket* c, void* d) {
        auto* s = static_cast<State*>(d);
        s->conn = c;
        s->entered = true;
        std::this_thread::sleep_for(300ms);
        (void)l->IsSecure();  // the listener must still exist here
        s->done = true;
    };
    auto* listener = new VLSocketConnectionServer;
    ASSERT_TRUE(listener->Configure("127.0.0.1", 0, false, "", callback, &st));
    ASSERT_EQ(listener->Start(), 0);
    VLSocket client("127.0.0.1", listener->GetLocalPort(), false);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitFor([&] { return st.entered.load(); }, 60s));
    delete listener;  // waits for the callback
    EXPECT_TRUE(st.done);
    delete st.conn;
}

// Listeners closed and reopened in a loop get their handle numbers back while
// the accept thread may still hold a wait result for the closed socket; that
// result must neither stop the new listener nor reset its connections.
TEST(SocketLoopback, ListenersReopenedOnReusedHandlesKeepServing) {
    Listener anchor;  // keeps the accept thread running across the restarts
    ASSERT_EQ(anchor.Start(), 0);
    Listener l[4];
    for (Listener& x : l) ASSERT_EQ(x.Start(), 0);
    std::vector<std::unique_ptr<VLSocket>> clients;
    for (int round = 0; round < 300; ++round) {
        // A parked connection on each, with a request on its way, so the
        // wait sees activity on handles that are about to close.
        clients.clear();
        for (Listener& x : l) {
            Pair p = Connect(x);
            ASSERT_TRUE(p.server) << "round " << round;
            ASSERT_TRUE(x.server.ParkConnection(p.server.release()));
            p.client->SendString("GET");
            clients.push_back(std::move(p.client));
        }
        for (Listener& x : l) {
            ASSERT_TRUE(x.server.Stop());
            ASSERT_EQ(x.server.Start(), 0) << "round " << round;
        }
        for (Listener& x : l) {
            while (VLSocket* stale = x.queue.Pop(0ms)) delete stale;
        }
        for (Listener& x : l) {
            ASSERT_TRUE(x.server.IsStarted()) << "round " << round << ": a stale result stopped the listener";
        }
    }
    // Every listener still accepts.
    for (Listener& x : l) {
        Pair p = Connect(x);
        EXPECT_TRUE(p.server);
    }
}

TEST(SocketLoopback, StartFailures) {
    AcceptQueue q;
    {
        VLSocketConnectionServer s;
        EXPECT_EQ(s.Start(), VLR_CONFIG_MISSING);
        EXPECT_FALSE(s.Configure("", 80, false, "", &AcceptQueue::Callback, &q));
        EXPECT_FALSE(s.Configure("127.0.0.1", 80, false, "", nullptr, &q));
        EXPECT_FALSE(s.Configure("127.0.0.1", 80, true, "", &AcceptQueue::Callback, &q));
        EXPECT_FALSE(s.IsConfigured());
        ASSERT_TRUE(s.Configure("no-such-host.invalid", 0, false, "", &AcceptQueue::Callback, &q));
        EXPECT_EQ(s.Start(), VLR_NETWORK_ERROR);
        EXPECT_FALSE(s.IsStarted());
        EXPECT_EQ(s.GetLocalPort(), 0);
    }
    {
        // The port is taken.
        Listener first;
        ASSERT_EQ(first.Start(), 0);
        VLSocketConnectionServer s;
        ASSERT_TRUE(s.Configure("127.0.0.1", first.Port(), false, "", &AcceptQueue::Callback, &q));
        EXPECT_EQ(s.Start(), VLR_NETWORK_ERROR);
        EXPECT_NE(s.GetLastError(), 0);
        EXPECT_FALSE(s.IsStarted());
    }
    const auto& pki = TestPki::Get();
    ASSERT_TRUE(pki.ok);
    {
        // A PEM file with a certificate and no key: no server context.
        Listener l;
        EXPECT_EQ(l.Start(true, pki.certOnlyPem), 2305);
        EXPECT_FALSE(l.server.IsStarted());
    }
    {
        // OpenSSL missing: refused before any socket exists.
        VLOpenSSLLibrary missing(VLOpenSSLLibrary::kCryptoLibraryName, "libssl-missing.so.3");
        VLOpenSSLLibrary::SetInstanceForTest(&missing);
        Listener l;
        EXPECT_EQ(l.Start(true, pki.serverPem), 2304);
        EXPECT_FALSE(l.server.IsStarted());
        VLSocket client("127.0.0.1", 9, true);
        EXPECT_FALSE(client.Connect());
        VLOpenSSLLibrary::SetInstanceForTest(nullptr);
    }
    // A client of an unresolvable host fails with the resolver's error.
    VLSocket client("no-such-host.invalid", 80, false);
    EXPECT_FALSE(client.Connect());
    EXPECT_NE(client.GetLastError(), 0);
    EXPECT_FALSE(client.IsOpen());
}

// TLS: the server's handshake runs on the caller's thread, the client's in a
// second one.
struct TlsResult {
    bool client = false, server = false;
    std::unique_ptr<VLSocket> c, s;
};
TlsResult TlsConnect(Listener& l, const std::string& host, const std::string& ca,
                     const std::string& verifyName = "") {
    TlsResult r;
    r.c = std::make_unique<VLSocket>(host, l.Port(), true);
    r.c->SetCAFile(ca);
    r.c->SetConnectTimeout(5);
    if (!verifyName.empty()) r.c->SetVerifyHostName(verifyName);
    auto client = std::async(std::launch::async, [&] { return r.c->Connect(); });
    r.s.reset(l.queue.Pop());
    if (r.s) {
        r.s->SetConnectTimeout(5);
        r.server = r.s->Connect();
    }
    r.client = client.get();
    return r;
}

TEST(SocketLoopbackTLS, SecureListenerAcceptsAVerifiedClient) {
    const auto& pki = TestPki::Get();
    ASSERT_TRUE(pki.ok);
    Listener l;
    ASSERT_EQ(l.Start(true, pki.serverPem), 0);
    EXPECT_TRUE(l.server.IsSecure());
    for (const char* host : {"localhost", "127.0.0.1"}) {
        TlsResult r = TlsConnect(l, host, pki.caFile);
        ASSERT_TRUE(r.client) << host << " " << r.c->GetLastError();
        ASSERT_TRUE(r.server) << host;
        EXPECT_TRUE(r.c->IsSecure());
        EXPECT_TRUE(r.s->IsSecure());
        EXPECT_TRUE(r.c->SendString("ping"));
        std::string line;
        EXPECT_TRUE(r.s->ReceiveString(line, 100));
        EXPECT_EQ(line, "ping\r\n");

        std::string big(3u << 20, 'q');
        auto sender = std::async(std::launch::async,
                                 [&] { return r.s->Send(big, static_cast<std::int32_t>(big.size())); });
        std::string got(big.size(), '\0');
        std::int32_t n = static_cast<std::int32_t>(got.size());
        EXPECT_TRUE(r.c->Receive(got, n));
        EXPECT_TRUE(sender.get());
        EXPECT_EQ(n, static_cast<std::int32_t>(big.size()));
        EXPECT_TRUE(got == big);

        // A parked TLS connection comes back on data.
        VLSocket* parked = r.s.release();
        ASSERT_TRUE(l.server.ParkConnection(parked));
        EXPECT_TRUE(r.c->SendString("pong"));
        r.s.reset(l.queue.Pop());
        ASSERT_EQ(r.s.get(), parked);
        EXPECT_TRUE(r.s->ReceiveString(line, 100));
        EXPECT_EQ(line, "pong\r\n");
        r.c->Disconnect();
        r.s->Disconnect();
    }
}

TEST(SocketLoopbackTLS, ClientRefusesAnUntrustedOrMisnamedServer) {
    const auto& pki = TestPki::Get();
    ASSERT_TRUE(pki.ok);
    struct Case {
        std::string pem, host, verifyName;
        bool ok;
    } cases[] = {
        {pki.roguePem, "localhost", "", false},      // not signed by our CA
        {pki.otherNamePem, "localhost", "", false},  // signed, but for another name
        {pki.otherNamePem, "127.0.0.1", "", false},
        {pki.otherNamePem, "localhost", "other.example", true},  // the name it carries
    };
    for (const Case& c : cases) {
        Listener l;
        ASSERT_EQ(l.Start(true, c.pem), 0);
        TlsResult r = TlsConnect(l, c.host, pki.caFile, c.verifyName);
        EXPECT_EQ(r.client, c.ok) << c.pem << " " << c.host;
        if (!c.ok) {
            EXPECT_FALSE(r.server);
            EXPECT_FALSE(r.c->IsOpen());
            EXPECT_NE(r.c->GetLastError(), 0);
        }
    }
}

// The accept thread's TLS accepts leave no OpenSSL state behind it once it
// has finished (see ThreadHeldAtExit).
void HoldingCallback(VLSocketConnectionServer* pListener, VLSocket* pTransport, void* pData) {
    test::ThreadHeldAtExit::HoldThisThread();
    AcceptQueue::Callback(pListener, pTransport, pData);
}

TEST(SocketLoopbackTLSDeathTest, AcceptThreadLeavesNoOpenSSLStateBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::ThreadHeldAtExit::Arm();
            const auto& pki = TestPki::Get();
            Listener l;
            if (!pki.ok ||
                !l.server.Configure("127.0.0.1", 0, true, pki.serverPem, &HoldingCallback, &l.queue) ||
                l.server.Start() != 0) {
                std::_Exit(3);
            }
            TlsResult r = TlsConnect(l, "localhost", pki.caFile);
            if (!r.client || !r.server) std::_Exit(4);
            r.c.reset();
            r.s.reset();
            l.server.Stop();  // the last: the accept thread finishes
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// So does any thread of the system's that made a TLS connection (a
// monitor's sender, its heartbeat): here one that connects to a listener.
struct TlsOnAThread {
    Listener* pListener = nullptr;
    std::string caFile;
    bool bConnected = false;
    static VLResult Run(VLThread*, void* pData) {
        auto& self = *static_cast<TlsOnAThread*>(pData);
        test::ThreadHeldAtExit::HoldThisThread();
        self.bConnected = TlsConnect(*self.pListener, "localhost", self.caFile).client;
        return VLR_SUCCESS;
    }
    // In the death test's child: ends it with exit() once the thread has
    // finished.
    [[noreturn]] static void ConnectAndExit() {
        test::ThreadHeldAtExit::Arm();
        const auto& pki = TestPki::Get();
        Listener l;
        if (!pki.ok || l.Start(true, pki.serverPem) != 0) std::_Exit(3);
        TlsOnAThread run{&l, pki.caFile};
        VLThread thread(&TlsOnAThread::Run, &run);
        if (!thread.Start() || !thread.WaitForFinish(60000) || !run.bConnected) std::_Exit(4);
        l.server.Stop();
        std::exit(0);
    }
};

TEST(SocketLoopbackTLSDeathTest, AnyThreadLeavesNoOpenSSLStateBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TlsOnAThread::ConnectAndExit(), testing::ExitedWithCode(0), "");
}

TEST(SocketLoopbackTLS, SilentPeerCannotHoldTheHandshake) {
    const auto& pki = TestPki::Get();
    ASSERT_TRUE(pki.ok);
    Listener l;
    ASSERT_EQ(l.Start(true, pki.serverPem), 0);
    // A plain TCP peer that never says anything.
    VLSocket silent("127.0.0.1", l.Port(), false);
    ASSERT_TRUE(silent.Connect());
    std::unique_ptr<VLSocket> s(l.queue.Pop());
    ASSERT_TRUE(s);
    // The accept thread is free meanwhile: a second connection is accepted.
    VLSocket second("127.0.0.1", l.Port(), false);
    ASSERT_TRUE(second.Connect());
    std::unique_ptr<VLSocket> s2(l.queue.Pop());
    ASSERT_TRUE(s2);
    // Beside it, the second silent peer's handshake may wait ten minutes.
    std::atomic<bool> longerEnded{false};
    s2->SetConnectTimeout(600);
    std::thread longer([&] {
        EXPECT_FALSE(s2->Connect());
        longerEnded = true;
    });
    s->SetConnectTimeout(1);
    auto start = Clock::now();
    EXPECT_FALSE(s->Connect());
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_EQ(s->GetLastError(), ETIMEDOUT);
    EXPECT_FALSE(s->IsOpen());
    // Cut at its own deadline, not at some common one: the longer handshake
    // still waits, until its peer leaves.
    EXPECT_FALSE(longerEnded);
    second.Close();
    longer.join();
}

}  // namespace
}  // namespace vl::comm
