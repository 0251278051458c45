// The HTTPx server and clients over loopback, in the clear and over TLS with
// a test certificate made at run time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs/vl_os_token.h"
#include "common/net/vl_httpx_client.h"
#include "common/net/vl_httpx_server.h"
#include "common/net/vl_net_startup.h"
#include "tests/support/ev_log_capture.h"
#include "tests/support/vl_net_test_support.h"
#include "common/net/vl_zlib.h"
#include "tests/support/wait_until.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using vl::comm::test::TestPki;

VLXMLMessageSignature TestSigner() {
    VLXMLMessageSignature s;
    s.Set(u"TestMonitorID", u"Ab", u"CdEfGh");
    return s;
}

// Echoes the body of "/echo" (and of "/holdatexit", whose thread it holds at
// its end: ThreadHeldAtExit), answers nothing on "/silent", holds "/block"
// until released, reports path and form values on "/show", impersonates on
// "/impersonate" and tells whether the thread impersonates on "/token",
// answers "/bigerror" with a large error reply, "/session" with the cookie
// "S=good" (or "S=good" and more: another account's) as a valid session (401
// without), and 404 elsewhere. A request
// from an address that begins with holdPrefix is held before it is
// authorized (still being read), until released. While its gate is closed,
// every thread but the one that closed it waits at the server lock until it
// opens (or the server is released), but for the first passes taken.
class TestServer : public VLHTTPxServer {
public:
    ~TestServer() override {
        Release();
        Shutdown(false);
    }
    bool Lock() override {
        if (gate && std::this_thread::get_id() != gateKeeper && !IsLockedByCurrentThread()) {
            std::unique_lock<std::mutex> l(m);
            if (gatePasses > 0) {
                --gatePasses;
            } else {
                ++gated;
                cv.notify_all();
                cv.wait(l, [&] { return !gate; });
                --gated;
            }
        }
        return VLHTTPxServer::Lock();
    }
    bool IsClientAuthorized(const std::string& address) override {
        if (holdPrefix.empty() || address.rfind(holdPrefix, 0) != 0) return true;
        std::unique_lock<std::mutex> l(m);
        ++held;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
        return true;
    }
    VLResult HandleRequest(VLHTTPxRequestContext& c) override {
        static thread_local int t_served = 0;
        {
            std::lock_guard<std::mutex> g(m);
            mostOnOneThread = std::max(mostOnOneThread, ++t_served);
        }
        const VLStringWCHAR& path = c.m_sPath;
        if (path == u"/echo") return SendResponse(c, c.m_sBody, "text/xml");
        if (path == u"/holdatexit") {
            vl::comm::test::ThreadHeldAtExit::HoldThisThread();
            return SendResponse(c, c.m_sBody, "text/xml");
        }
        if (path == u"/silent") return 7;
        if (path == u"/impersonate") {
            vl::os_windows::SetThreadToken(std::make_shared<vl::os_windows::VLAccessToken>());
            return SendResponse(c, "ok", "text/xml");
        }
        if (path == u"/token") {
            vl::os_windows::VLTokenHandle token;
            std::uint32_t error = 0;
            return SendResponse(c, vl::os_windows::OpenThreadToken(token, error) ? "token" : "none",
                                "text/xml");
        }
        if (path == u"/bigerror") return SendHTTPError(c, 500, std::string(32 << 20, 'e'), "text/plain");
        if (path == u"/session") {
            std::string cookie;
            if (!c.m_xRequest.GetHeader("Cookie", cookie) || cookie.rfind("S=good", 0) != 0)
                return SendHTTPError(c, 401, "who", "text/plain");
            MarkProven(c, cookie);
            return SendResponse(c, "ok", "text/plain");
        }
        if (path == u"/block") {
            std::unique_lock<std::mutex> l(m);
            ++blocked;
            cv.notify_all();
            cv.wait(l, [&] { return released; });
            return SendResponse(c, "done", "text/plain");
        }
        if (path == u"/show" || path == u"/a/b") {
            std::string text = WStringToUTF8(path);
            for (const auto& [k, v] : c.m_xFormValues)
                text += "|" + WStringToUTF8(k) + "=" + WStringToUTF8(v);
            return SendResponse(c, text, "text/plain");
        }
        return SendHTTPError(c, 404, "not here", "text/plain");
    }
    int ServerExtension(int) override { return 0; }
    void AttachLog(VLLogger* pLogger) { m_xLog.AttachLogger(pLogger); }
    void DetachLog() { m_xLog.Detach(); }

    void Release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        gate = false;
        cv.notify_all();
    }
    void CloseGate(int passes = 0) {
        {
            std::lock_guard<std::mutex> g(m);
            gatePasses = passes;
        }
        gateKeeper = std::this_thread::get_id();
        gate = true;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> g(m);
        gate = false;
        cv.notify_all();
    }
    int Gated() {
        std::lock_guard<std::mutex> g(m);
        return gated;
    }
    int MostRequestsOnOneThread() {
        std::lock_guard<std::mutex> g(m);
        return mostOnOneThread;
    }
    bool WaitBlocked(int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 120s, [&] { return blocked >= n; });
    }
    bool WaitHeld(int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 120s, [&] { return held >= n; });
    }

    std::mutex m;
    std::condition_variable cv;
    std::string holdPrefix;  // set before the start
    int held = 0;
    int blocked = 0;
    bool released = false;
    int mostOnOneThread = 0;
    std::atomic<bool> gate{false};
    std::thread::id gateKeeper;  // set before the gate closes
    int gated = 0;
    int gatePasses = 0;
};

// A plain TCP connection to the loopback port from a loopback address of its
// own (127.0.0.0/8 is all local), so that it counts as another client; -1
// when none.
int ConnectFrom(const char* from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return fd;
    }
    ::close(fd);
    return -1;
}

class HTTPxLoopback : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        vl::comm::StartNetworking();
        secure = GetParam();
        if (secure && !TestPki::Get().ok) GTEST_SKIP() << "openssl could not make the test certificates";
    }
    void TearDown() override {
        if (server) server->Shutdown(false);
    }

    void Configure(TestServer& s) {
        ASSERT_TRUE(s.SetIPAddress("127.0.0.1"));
        if (secure) {
            ASSERT_TRUE(s.SetSecurePort(kHTTPxAnyPort));
            ASSERT_TRUE(s.SetCertificateFile(TestPki::Get().serverPem));
        } else {
            ASSERT_TRUE(s.SetClearPort(kHTTPxAnyPort));
        }
        ASSERT_TRUE(s.AddSignature(TestSigner()));
        ASSERT_TRUE(s.SetTimeout(20));
    }
    // The server listens on a port the system chooses.
    void Start(std::function<void(TestServer&)> extra = nullptr) {
        server = std::make_unique<TestServer>();
        Configure(*server);
        if (extra) extra(*server);
        ASSERT_TRUE(server->Create());
        server->Resume();
        ASSERT_FALSE(server->IsPaused());
        port = server->GetListenerPort(0);
        ASSERT_NE(port, 0);
    }

    void ConfigureClient(VLHTTPxSimpleClient& c, const char16_t* path, bool bSigned = true,
                         bool bKeepAlive = false) {
        ASSERT_TRUE(c.SetHost(u"127.0.0.1"));
        c.Client().SetPort(port);
        c.Client().SetSecure(secure);
        c.Client().SetCAFile(TestPki::Get().caFile);
        c.Client().SetKeepAlive(bKeepAlive);
        c.Client().SetXMLMessaging(true);
        if (bSigned) {
            c.Client().SetNoSignatureRequired(false);
            ASSERT_TRUE(c.Client().SetSignature(TestSigner()));
        }
        c.SetPath(path);
    }

    std::unique_ptr<vl::comm::VLSocket> RawConnect() {
        auto s = std::make_unique<vl::comm::VLSocket>("127.0.0.1", port, secure);
        s->SetCAFile(TestPki::Get().caFile);
        s->SetConnectTimeout(5);
        if (!s->Connect()) return nullptr;
        return s;
    }
    // Sends a raw head (and body) and returns the status line of the reply.
    std::string RawStatus(const std::string& request) {
        auto s = RawConnect();
        if (!s) return "no connection";
        if (!s->Send(request, static_cast<std::int32_t>(request.size()))) return "send failed";
        std::string line;
        if (!s->ReceiveString(line, 8192)) return "no reply";
        return line;
    }

    int TcpConnectFrom(const char* from) { return ConnectFrom(from, port); }
    // Waits until the condition holds, at most the given time.
    template <typename F>
    static bool WaitFor(F condition, std::chrono::milliseconds limit = qvtest::kWaitBound) {
        return qvtest::WaitUntil(condition, limit);
    }
    // True when the peer closed the plain connection (or sent something)
    // within the time.
    static bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }
    // The same for a client socket, TLS or not; TLS records that carry no
    // data (session tickets) do not count.
    static bool ClosedWithin(vl::comm::VLSocket& socket, std::chrono::milliseconds limit) {
        std::int32_t count = 0;
        bool waiting = true;
        return !socket.WaitForData(static_cast<std::int32_t>(limit.count()), count, waiting) || !waiting;
    }

    bool secure = false;
    std::uint16_t port = 0;
    std::unique_ptr<TestServer> server;
};

// Closes the descriptors it holds.
struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// Reads one reply from a raw connection: its status and body.
bool ReadReply(vl::comm::VLSocket& raw, std::string& status, std::string& body) {
    std::string line;
    std::int64_t length = -1;
    if (!raw.ReceiveString(line, 8192) || line.size() < 12) return false;
    status = line.substr(9, 3);
    while (raw.ReceiveString(line, 8192) && line != "\r\n") {
        if (line.rfind("Content-Length: ", 0) == 0) length = std::stoll(line.substr(16));
    }
    if (length < 0) return false;
    body.assign(static_cast<std::size_t>(length), '\0');
    std::int32_t n = static_cast<std::int32_t>(length);
    return length == 0 || (raw.Receive(body, n) && n == length);
}

const std::string kXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><RECORD><A>1</A></RECORD>";

TEST_P(HTTPxLoopback, SignedXmlPostIsEchoedCompressedAndInflated) {
    Start();
    VLHTTPxSimpleClient client;
    ConfigureClient(client, u"/echo");
    std::string body = kXml;
    for (int i = 0; i < 200; ++i) body += "<ITEM>value</ITEM>";
    std::string type, reply;
    ASSERT_EQ(client.Post(body, type, reply), VLR_SUCCESS);
    EXPECT_EQ(type, "text/xml");
    EXPECT_EQ(reply, body);
    if (VLZLibLibrary::Instance().IsLoaded()) {
        EXPECT_EQ(client.Client().GetResponse().GetContentCoding(), vl::http::HttpCodingGzip);
        EXPECT_LT(client.Client().GetResponse().GetContentLength(), static_cast<std::int64_t>(body.size()));
    }
}

TEST_P(HTTPxLoopback, UnsignedAndWronglySignedXmlGet400) {
    Start();
    // Unsigned: the first 32 body bytes are taken as the signature.
    VLHTTPxSimpleClient unsignedClient;
    ConfigureClient(unsignedClient, u"/echo", false);
    std::string type, reply;
    EXPECT_EQ(unsignedClient.Post(kXml, type, reply), 7);
    EXPECT_EQ(unsignedClient.Client().GetResponse().GetStatusCode(), 400);

    // Signed with other keys, in the header.
    VLHTTPxSimpleClient wrong;
    ConfigureClient(wrong, u"/echo");
    VLXMLMessageSignature other;
    other.Set(u"TestMonitorID", u"Ab", u"CdEfGx");
    ASSERT_TRUE(wrong.Client().SetSignature(other));
    EXPECT_EQ(wrong.Post(kXml, type, reply), 7);
    EXPECT_EQ(wrong.Client().GetResponse().GetStatusCode(), 400);

    // The signature as a body prefix works; one of exactly 32 bytes is incomplete.
    std::string sig;
    ASSERT_TRUE(TestSigner().GenerateSignature(kXml, sig));
    const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nContent-Length: ";
    EXPECT_EQ(RawStatus(head + std::to_string(32 + kXml.size()) + "\r\n\r\n" + sig + kXml),
              "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(RawStatus(head + "32\r\n\r\n" + sig).substr(0, 12), "HTTP/1.1 400");
}

TEST_P(HTTPxLoopback, ProtocolChecksAnswerTheirStatus) {
    Start();
    const std::pair<std::string, std::string> cases[] = {
        {"HEAD /show HTTP/1.1\r\nHost: h\r\n\r\n", "501"},
        {"PUT /show HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n", "501"},
        {"GET /show HTTP/0.9\r\n\r\n", "505"},
        {"POST /show HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
         "411"},
        // Blanks around a value are no part of it: the body is chunked all the same.
        {"POST /show HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nTransfer-Encoding: \tchunked "
         "\r\n\r\n",
         "411"},
        {"GET /show HTTP/1.1\r\nHost: h\r\n\r\n", "200"},
        {"POST /show HTTP/1.1\r\nHost: h\r\nUser-Agent: a: b\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length:3\r\n\r\na=1",
         "200"},
        // A head over 8 KB, in one field or in many, is answered before the close.
        {"GET /show HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", "431"},
        {"GET /show HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(5000, 'a') +
             "\r\nX-B: " + std::string(5000, 'b') + "\r\n\r\n",
         "431"},
        {"POST /show HTTP/1.1\r\nHost: h\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\na=%ZZ1",
         "400"},
        // Heads another reader could frame differently are answered 400.
        {"POST /show HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n 0\r\n\r\n"
         "0123456789",
         "400"},
        {"GET /show HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\tb\r\n\r\n", "400"},
        {"POST /show HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", "400"},
        {"POST /show HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\nx", "400"},
        {"GET /show HTTP/1.1\r\nHost : h\r\n\r\n", "400"},
        {"GET /show HTTP/1.1\r\n\r\n", "400"},
        {"GET /show HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n", "400"},
        {"GET  /show HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
    };
    for (const auto& [request, status] : cases) EXPECT_EQ(RawStatus(request).substr(9, 3), status) << request;
    // A refused head closes its connection after the answer: what follows it
    // is never read as a request.
    auto raw = RawConnect();
    ASSERT_TRUE(raw);
    const std::string two =
        "GET /show HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\nGET /show HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(raw->Send(two, static_cast<std::int32_t>(two.size())));
    std::string status, body;
    ASSERT_TRUE(ReadReply(*raw, status, body));
    EXPECT_EQ(status, "400");
    EXPECT_FALSE(ReadReply(*raw, status, body));
}

// A form body is parsed only within the server's bounds: the number of its
// fields, and the memory its parse takes, which must fit into the budget of
// unauthenticated bytes. Beyond either the answer is 413 and nothing is
// parsed.
TEST_P(HTTPxLoopback, FormFieldsAndParseMemoryAreBounded) {
    Start([](TestServer& s) {
        ASSERT_TRUE(s.SetMaxFormFields(100));
        ASSERT_TRUE(s.SetMaxUnauthenticatedBytes(1 << 20));
    });
    auto post = [](const std::string& form) {
        return "POST /show HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form;
    };
    auto fields = [](std::size_t n, std::size_t valueSize) {
        std::string form;
        for (std::size_t i = 0; i < n; ++i)
            form += (i ? "&f" : "f") + std::to_string(i) + "=" + std::string(valueSize, 'v');
        return form;
    };
    const struct {
        const char* name;
        std::string form;
        const char* status;
    } cases[] = {
        {"100 fields", fields(100, 1), "200"},
        {"101 fields", fields(101, 1), "413"},
        {"101 pieces, some empty", fields(100, 1) + "&&", "413"},
        // 400 KiB of values fit the 1 MiB budget as bytes, not as a parse
        // into wide strings; refused from the head, the answer still reaches
        // a client that sends the whole form before it reads.
        {"large values", fields(4, 100 << 10), "413"},
        {"small values", fields(4, 10 << 10), "200"},
    };
    for (const auto& c : cases) EXPECT_EQ(RawStatus(post(c.form)).substr(9, 3), c.status) << c.name;
    // A form that cannot pass is answered as soon as that shows, the rest
    // unsent: from its declared length (its parse takes more than 8 bytes a
    // byte), and from the fields of its first pieces.
    const std::string head =
        "POST /show HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: ";
    EXPECT_EQ(RawStatus(head + std::to_string(fields(4, 100 << 10).size()) + "\r\n\r\n").substr(9, 3), "413");
    Start([](TestServer& s) { ASSERT_TRUE(s.SetMaxFormFields(100)); });
    std::string many;
    while (many.size() < (64 << 10)) many += "a&";
    EXPECT_EQ(RawStatus(head + std::to_string(1 << 20) + "\r\n\r\n" + many).substr(9, 3), "413");
}

TEST_P(HTTPxLoopback, BodiesOverTheCapGet413BeforeAnyRead) {
    Start([](TestServer& s) { ASSERT_TRUE(s.SetMaxXMLContentLength(1000)); });
    // Only the head is sent: the reply comes without the server waiting for
    // (or reserving room for) the declared body.
    const std::string xmlHead =
        "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nContent-Length: ";
    EXPECT_EQ(RawStatus(xmlHead + "1001\r\n\r\n").substr(9, 3), "413");
    EXPECT_EQ(RawStatus(xmlHead + "4000000000\r\n\r\n").substr(9, 3), "413");
    const std::string formHead =
        "POST /show HTTP/1.1\r\nHost: h\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: ";
    EXPECT_EQ(RawStatus(formHead + "10485761\r\n\r\n").substr(9, 3), "413");
    // At the cap the body is read.
    VLHTTPxSimpleClient client;
    ConfigureClient(client, u"/echo");
    std::string type, reply;
    EXPECT_EQ(client.Post(std::string(1000, 'x'), type, reply), VLR_SUCCESS);
    EXPECT_EQ(reply.size(), 1000u);
}

TEST_P(HTTPxLoopback, SilentHandlerYieldsXmlStatus) {
    Start();
    VLHTTPxSimpleClient client;
    ConfigureClient(client, u"/silent");
    std::string type, reply;
    ASSERT_EQ(client.Post(kXml, type, reply), VLR_SUCCESS);
    EXPECT_EQ(reply,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
              "<RESULT><VERSION>1</VERSION><STATUS>7</STATUS></RESULT>");
}

TEST_P(HTTPxLoopback, KeepAliveReusesOneConnection) {
    Start();
    VLHTTPxSimpleClient client;
    ConfigureClient(client, u"/echo", true, true);
    std::string type, reply;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(client.Post(kXml + std::to_string(i), type, reply), VLR_SUCCESS)
            << i << " net error " << client.Client().GetLastNetError() << " port " << port;
        EXPECT_EQ(reply, kXml + std::to_string(i));
    }
    EXPECT_EQ(client.Client().GetConnectCount(), 1u);
    EXPECT_TRUE(client.Client().IsConnected());

    // Without keep-alive every post reconnects.
    VLHTTPxSimpleClient once;
    ConfigureClient(once, u"/echo");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(once.Post(kXml, type, reply), VLR_SUCCESS);
    EXPECT_EQ(once.Client().GetConnectCount(), 3u);
}

TEST_P(HTTPxLoopback, ErrorReplyHandsOutContentTypeAndNextPostReconnects) {
    Start();
    VLHTTPxSimpleClient client;
    ConfigureClient(client, u"/missing", true, true);
    std::string type, reply;
    EXPECT_EQ(client.Post(kXml, type, reply), 7);
    EXPECT_EQ(type, "text/plain");
    EXPECT_TRUE(reply.empty());
    client.SetPath(u"/echo");
    EXPECT_EQ(client.Post(kXml, type, reply), VLR_SUCCESS);
    EXPECT_EQ(reply, kXml);
}

TEST_P(HTTPxLoopback, TargetsPathsAndFormValues) {
    Start();
    struct Case {
        std::string target, status, body;
    };
    const Case cases[] = {
        {"/show?x=1&y=a+b", "200", "/show|x=1|y=a b"},
        {"/show?t=12:30", "200", "/show|t=12:30"},
        {"http://example/a/b?q=1", "200", "/a/b|q=1"},
        {"/show%00.html", "400", ""},
        {"/x/../show", "400", ""},
        {"/x/%2E%2E/show", "400", ""},
    };
    for (const Case& c : cases) {
        auto s = RawConnect();
        ASSERT_TRUE(s);
        const std::string req = "GET " + c.target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
        ASSERT_TRUE(s->Send(req, static_cast<std::int32_t>(req.size())));
        std::string all, piece(4096, '\0');
        for (;;) {
            std::int32_t n = 4096;
            if (!s->Receive(piece, n) || n == 0) break;
            all.append(piece, 0, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(all.substr(9, 3), c.status) << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), c.body) << c.target;
        }
    }
}

TEST_P(HTTPxLoopback, ShutdownReturnsWhileClientsHoldConnections) {
    // No deadline of the server's own would end these connections during the
    // test: only the shutdown can.
    Start([](TestServer& s) {
        ASSERT_TRUE(s.SetTimeout(600));
        ASSERT_TRUE(s.SetHeadTimeout(600));
        ASSERT_TRUE(s.SetHandshakeTimeout(600));
    });
    // One connection never sends a request; one is parked after a kept-alive exchange.
    auto idle = std::make_unique<vl::comm::VLSocket>("127.0.0.1", port, secure);
    idle->SetCAFile(TestPki::Get().caFile);
    // (Over TLS the handshake completes; then the connection stays silent.)
    ASSERT_TRUE(idle->Connect());
    VLHTTPxSimpleClient client;
    ConfigureClient(client, u"/echo", true, true);
    std::string type, reply;
    ASSERT_EQ(client.Post(kXml, type, reply), VLR_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return server->GetRequestThreadCount() >= 1; }));

    std::atomic<bool> stopped{false};
    std::thread shutdown([&] {
        server->Shutdown(false);
        stopped = true;
    });
    const bool bReturned = WaitFor([&] { return stopped.load(); }, 120s);
    if (!bReturned) {
        // Let it end before failing: the clients leave.
        idle.reset();
        client.Client().Disconnect();
    }
    shutdown.join();
    ASSERT_TRUE(bReturned) << "Shutdown waited for the clients' connections";
    EXPECT_EQ(server->GetRequestThreadCount(), 0u);
    EXPECT_EQ(server->GetListenerCount(), 0u);
    EXPECT_TRUE(server->IsStopped());
    // Configurable again.
    EXPECT_TRUE(server->SetTimeout(30));
}

TEST_P(HTTPxLoopback, RequestsBeyondTheThreadCapGet503) {
    if (secure) GTEST_SKIP() << "a TLS connection beyond the cap is closed without a reply";
    Start([](TestServer& s) { ASSERT_TRUE(s.SetMaxRequestThreads(1)); });
    std::string first;
    std::thread t([&] { first = RawStatus("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"); });
    ASSERT_TRUE(server->WaitBlocked(1));
    EXPECT_EQ(RawStatus("GET /show HTTP/1.1\r\nHost: h\r\n\r\n").substr(9, 3), "503");
    server->Release();
    t.join();
    EXPECT_EQ(first.substr(9, 3), "200");
    for (int i = 0; i < 100 && server->GetRequestThreadCount() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(RawStatus("GET /show HTTP/1.1\r\nHost: h\r\n\r\n").substr(9, 3), "200");
}

// A kept-alive connection stays on its request thread while its requests
// follow within the linger, and is parked after each request without one; a
// woken connection is served by an idle request thread when there is one.
// Pipelined requests are answered in order either way.
TEST_P(HTTPxLoopback, KeepAliveLingerAndIdleThreadsDecideWhichThreadServesTheNextRequest) {
    struct Case {
        std::int32_t linger;
        std::uint32_t idleThreads;
        int mostOnOneThread;
    };
    for (const Case& c : {Case{0, 0, 1}, Case{3000, 0, 5}, Case{0, 4, 5}}) {
        SCOPED_TRACE(testing::Message() << "linger " << c.linger << ", idle threads " << c.idleThreads);
        Start([&](TestServer& s) {
            ASSERT_TRUE(s.SetKeepAliveLinger(c.linger));
            ASSERT_TRUE(s.SetMaxIdleRequestThreads(c.idleThreads));
        });
        VLHTTPxSimpleClient client;
        ConfigureClient(client, u"/echo", true, true);
        std::string type, reply;
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(client.Post(kXml + std::to_string(i), type, reply), VLR_SUCCESS);
            EXPECT_EQ(reply, kXml + std::to_string(i));
            // The next request finds the thread waiting, not still finishing.
            if (c.idleThreads != 0) {
                ASSERT_TRUE(WaitFor([&] { return server->GetIdleRequestThreadCount() == 1; }));
            }
        }
        EXPECT_EQ(client.Client().GetConnectCount(), 1u);
        EXPECT_EQ(server->MostRequestsOnOneThread(), c.mostOnOneThread);
        EXPECT_LE(server->GetIdleRequestThreadCount(), c.idleThreads);

        auto raw = RawConnect();
        ASSERT_TRUE(raw);
        const std::string two =
            "GET /show?n=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /show?n=2 HTTP/1.1\r\nHost: h\r\n\r\n";
        ASSERT_TRUE(raw->Send(two, static_cast<std::int32_t>(two.size())));
        for (const char* expected : {"/show|n=1", "/show|n=2"}) {
            std::string line;
            std::int64_t length = -1;
            ASSERT_TRUE(raw->ReceiveString(line, 8192));
            EXPECT_EQ(line.substr(9, 3), "200");
            while (raw->ReceiveString(line, 8192) && line != "\r\n") {
                if (line.rfind("Content-Length: ", 0) == 0) length = std::stoll(line.substr(16));
            }
            ASSERT_GT(length, 0);
            std::string body(static_cast<std::size_t>(length), '\0');
            std::int32_t n = static_cast<std::int32_t>(length);
            ASSERT_TRUE(raw->Receive(body, n));
            EXPECT_EQ(body, expected);
        }

        // Shutdown waits out neither the linger of the threads still on
        // their connections nor the idle threads.
        const auto t0 = std::chrono::steady_clock::now();
        server->Shutdown(false);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);  // the idle wait is 15 s
        EXPECT_EQ(server->GetRequestThreadCount(), 0u);
        EXPECT_EQ(server->GetIdleRequestThreadCount(), 0u);
    }
}

// A request thread that serves another connection starts it as a new
// thread would: without the impersonation the last request left behind.
TEST_P(HTTPxLoopback, ReusedRequestThreadStartsClean) {
    Start([](TestServer& s) { ASSERT_TRUE(s.SetKeepAliveLinger(0)); });
    VLHTTPxSimpleClient client;
    ConfigureClient(client, u"/impersonate", true, true);
    std::string type, reply;
    ASSERT_EQ(client.Post(kXml, type, reply), VLR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return server->GetIdleRequestThreadCount() == 1; }));
    client.SetPath(u"/token");
    ASSERT_EQ(client.Post(kXml, type, reply), VLR_SUCCESS);
    ASSERT_EQ(server->MostRequestsOnOneThread(), 2);  // the same thread
    EXPECT_EQ(reply, "none");
}

// Hostile clients: many silent connections from one address, heads and TLS
// handshakes that trickle in, large bodies that never come, and a peer that
// never reads its reply.
// 300 silent connections from the client's own address: once they are slow
// (a second without a request), the address keeps at most the per-address cap
// of them, the one waiting longest closed first, and the signed messages that
// client sends meanwhile are all answered. A client of another address is not
// touched, though the flood goes beyond the server's cap.
TEST_P(HTTPxLoopback, SilentConnectionsLeaveTheirAddressServed) {
    // The flood would keep its threads for the whole test.
    Start([](TestServer& s) {
        ASSERT_TRUE(s.SetHeadTimeout(60));
        ASSERT_TRUE(s.SetHandshakeTimeout(60));
    });
    const std::size_t cap = kHTTPxDefaultMaxRequestThreadsPerClient;
    Descriptors other;
    other.fds.push_back(TcpConnectFrom("127.0.0.2"));
    ASSERT_TRUE(WaitFor([&] { return server->GetRequestThreadCount() == 1; }));
    Descriptors flood;
    for (std::size_t i = 0; i < 300; ++i) {
        const int fd = TcpConnectFrom("127.0.0.1");
        ASSERT_GE(fd, 0) << i;
        flood.fds.push_back(fd);
        // Paced, so that the listen backlog never overflows into SYN retries.
        if (i % 10 == 9) std::this_thread::sleep_for(20ms);
    }
    // The server has dealt with the whole flood once the address holds only
    // its cap of it: the others were refused, or gave way to later ones of
    // the flood (a loaded machine may accept those after the first ones are
    // slow).
    auto open = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 300; ++i) n += ClosedWithin(flood.fds[i], 0ms) ? 0 : 1;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return open() == cap; })) << open();
    // Slow now: the next connection from the address takes the place of one.
    std::this_thread::sleep_for(1500ms);
    flood.fds.push_back(TcpConnectFrom("127.0.0.1"));
    ASSERT_TRUE(WaitFor([&] { return open() == cap - 1; })) << open();
    ASSERT_TRUE(WaitFor([&] { return server->GetRequestThreadCount() <= cap + 2; }))
        << server->GetRequestThreadCount();
    EXPECT_FALSE(ClosedWithin(flood.fds.back(), 0ms));
    EXPECT_FALSE(ClosedWithin(other.fds[0], 0ms));
    for (int i = 0; i < 10; ++i) {
        VLHTTPxSimpleClient client;
        ConfigureClient(client, u"/echo");
        std::string type, reply;
        ASSERT_EQ(client.Post(kXml, type, reply), VLR_SUCCESS) << i;
        EXPECT_EQ(reply, kXml);
    }
    EXPECT_FALSE(ClosedWithin(other.fds[0], 0ms));
}

TEST_P(HTTPxLoopback, SlowHeadsAndHandshakesAreCutAtTheirDeadlines) {
    Start([](TestServer& s) {
        ASSERT_TRUE(s.SetTimeout(600));
        ASSERT_TRUE(s.SetHeadTimeout(2));
        ASSERT_TRUE(s.SetHandshakeTimeout(2));
    });
    // A head one byte every half second, never complete: cut 2 s after it
    // began (the watchdog looks once a second). The connection time-out is
    // ten minutes, so only the head's deadline can cut it within the wait.
    auto slow = RawConnect();
    ASSERT_TRUE(slow);
    const std::string head = "GET /show HTTP/1.1\r\nHost: h\r\nX-Filler: ";
    const auto t0 = std::chrono::steady_clock::now();
    bool bCut = false;
    for (std::size_t i = 0; !bCut && std::chrono::steady_clock::now() - t0 < 120s; ++i) {
        const std::string byte = i < head.size() ? head.substr(i, 1) : "x";
        if (!slow->Send(byte, 1)) break;
        bCut = ClosedWithin(*slow, 500ms);
    }
    EXPECT_TRUE(bCut) << "the slow head was not cut within 120 s";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    if (!secure) return;
    // A TLS client that connects and never sends its hello.
    Descriptors silent;
    silent.fds.push_back(TcpConnectFrom("127.0.0.3"));
    ASSERT_GE(silent.fds[0], 0);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedWithin(silent.fds[0], 120s));
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 1900ms);
}

// Bodies count against the budget of unauthenticated bytes (1 MiB here) as
// their bytes arrive; while it has room, one address may hold more than its
// share (half of it while alone).
TEST_P(HTTPxLoopback, UnauthenticatedBodiesCountAsTheyArriveAndPerAddress) {
    Start([](TestServer& s) { ASSERT_TRUE(s.SetMaxUnauthenticatedBytes(1 << 20)); });
    const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(1 << 20) + "\r\n\r\n";
    // Six posts that declare the whole budget each and trickle are all read,
    // and a signed message is answered meanwhile.
    std::vector<std::unique_ptr<vl::comm::VLSocket>> senders;
    for (int i = 0; i < 6; ++i) {
        senders.push_back(RawConnect());
        ASSERT_TRUE(senders.back());
        const std::string start = head + "<?xml";
        ASSERT_TRUE(senders.back()->Send(start, static_cast<std::int32_t>(start.size())));
    }
    ASSERT_TRUE(WaitFor([&] { return server->GetRequestThreadCount() == 6; }));
    VLHTTPxSimpleClient client;
    ConfigureClient(client, u"/echo");
    std::string type, reply;
    EXPECT_EQ(client.Post(kXml, type, reply), VLR_SUCCESS);
    for (auto& sender : senders) EXPECT_FALSE(ClosedWithin(*sender, 100ms));
    senders.clear();
    ASSERT_TRUE(WaitFor([&] { return server->GetRequestThreadCount() == 0; }));
    // Two bodies of the address whose bytes together go beyond its share
    // (half the budget) are both read while the budget has room (each holds
    // the five pieces it has taken), and a signed message finds room beside
    // them.
    const std::string part = head + std::string(300 << 10, 'x');
    for (int i = 0; i < 2; ++i) {
        senders.push_back(RawConnect());
        ASSERT_TRUE(senders.back());
        ASSERT_TRUE(senders.back()->Send(part, static_cast<std::int32_t>(part.size())));
    }
    EXPECT_TRUE(WaitFor([&] { return server->GetUnauthenticatedBytes() == 2 * (320 << 10); }))
        << server->GetUnauthenticatedBytes();
    for (auto& sender : senders) EXPECT_FALSE(ClosedWithin(*sender, 100ms));
    EXPECT_EQ(client.Post(kXml, type, reply), VLR_SUCCESS);
    // A body of another type is dropped as it arrives, and holds a piece at
    // most: one far beyond the share is read whole.
    senders.clear();
    const std::string other =
        "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(900 << 10) + "\r\n\r\n" + std::string(900 << 10, 'x');
    EXPECT_EQ(RawStatus(other).rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST_P(HTTPxLoopback, ErrorReplyToAPeerThatNeverReadsEndsAtItsDeadline) {
    Start([](TestServer& s) { ASSERT_TRUE(s.SetTimeout(2)); });
    // The multipart body is the handler's to read; it answers with a large
    // error instead, with the body unread, to a peer that reads nothing.
    auto peer = RawConnect();
    ASSERT_TRUE(peer);
    const std::string head =
        "POST /bigerror HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 100\r\n\r\n";
    ASSERT_TRUE(peer->Send(head, static_cast<std::int32_t>(head.size())));
    ASSERT_TRUE(WaitFor([&] { return server->GetRequestThreadCount() == 1; }));
    // Ended at its 2 s deadline, long before the tests' bound (without one,
    // the reply would block for good).
    EXPECT_TRUE(WaitFor([&] { return server->GetRequestThreadCount() == 0; }));
}

// Near the thread cap a quiet connection gives its thread up at once, so a
// new connection is served instead of refused; a parked connection counts
// against the cap, and gives its place to the new one; one that proved
// itself (a signed message) does too, as it holds every place.
TEST_P(HTTPxLoopback, NoLingerNearTheThreadCap) {
    Start([](TestServer& s) {
        ASSERT_TRUE(s.SetMaxRequestThreads(1));
        ASSERT_TRUE(s.SetKeepAliveLinger(10000));
    });
    auto first = RawConnect();
    ASSERT_TRUE(first);
    const std::string get = "GET /show HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(first->Send(get, static_cast<std::int32_t>(get.size())));
    std::string status, body;
    ASSERT_TRUE(ReadReply(*first, status, body));
    for (int i = 0; i < 100 && server->GetRequestThreadCount() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server->GetRequestThreadCount(), 0u);  // parked, not lingering
    VLHTTPxSimpleClient second;
    ConfigureClient(second, u"/echo", true, true);
    std::string type, reply;
    EXPECT_EQ(second.Post(kXml, type, reply), VLR_SUCCESS);
    EXPECT_TRUE(ClosedWithin(*first, 5s));  // gave its place
    for (int i = 0; i < 100 && server->GetRequestThreadCount() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server->GetParkedConnectionCount(), 1u);
    // The second, parked now, has proved itself; holding every place, it
    // gives way to a newcomer all the same.
    VLHTTPxSimpleClient third;
    ConfigureClient(third, u"/echo");
    EXPECT_EQ(third.Post(kXml, type, reply), VLR_SUCCESS);
}

// A kept-alive connection parked between its requests (linger 0), watched by
// the idle request threads or, without any, by the listener: a request that
// arrived with the one before (over TLS held by the session, not the
// socket) is served at once; a connection its peer closes is let go; one left
// quiet is closed at the time-out; a stop closes the ones still parked.
TEST_P(HTTPxLoopback, ParkedConnectionsAreServedReleasedAndTimedOut) {
    for (const std::uint32_t idleThreads : {kHTTPxDefaultMaxIdleRequestThreads, 0u}) {
        SCOPED_TRACE(testing::Message() << "idle threads " << idleThreads);
        Start([&](TestServer& s) {
            ASSERT_TRUE(s.SetKeepAliveLinger(0));
            ASSERT_TRUE(s.SetMaxIdleRequestThreads(idleThreads));
            ASSERT_TRUE(s.SetTimeout(3));
        });
        // A body larger than a TLS record, so that the request behind it
        // stays in the session once the body is read.
        auto pipelined = RawConnect();
        ASSERT_TRUE(pipelined);
        const std::string body(20000, 'x');
        const std::string two =
            "POST /show?n=1 HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body + "GET /show?n=2 HTTP/1.1\r\nHost: h\r\n\r\n";
        ASSERT_TRUE(pipelined->Send(two, static_cast<std::int32_t>(two.size())));
        for (const char* expected : {"/show|n=1", "/show|n=2"}) {
            ASSERT_TRUE(ClosedWithin(*pipelined, 10s)) << "no reply to " << expected;
            std::string status, reply;
            ASSERT_TRUE(ReadReply(*pipelined, status, reply));
            EXPECT_EQ(status, "200");
            EXPECT_EQ(reply, expected);
        }
        ASSERT_TRUE(WaitFor([&] { return server->GetParkedConnectionCount() == 1; }));

        // Closed by its peer while parked: let go.
        pipelined.reset();
        EXPECT_TRUE(WaitFor([&] { return server->GetParkedConnectionCount() == 0; }));

        // Quiet while parked with the idle threads: closed at the 3 s
        // time-out, and a parked connection that sends in time is served
        // meanwhile. (The listener keeps its parked connections until their
        // peer closes them or it stops.)
        auto quiet = RawConnect();
        auto busy = RawConnect();
        ASSERT_TRUE(quiet && busy);
        const std::string get = "GET /show HTTP/1.1\r\nHost: h\r\n\r\n";
        const auto t0 = std::chrono::steady_clock::now();
        for (auto* raw : {quiet.get(), busy.get()}) {
            ASSERT_TRUE(raw->Send(get, static_cast<std::int32_t>(get.size())));
            std::string status, reply;
            ASSERT_TRUE(ReadReply(*raw, status, reply));
            EXPECT_EQ(reply, "/show");
        }
        ASSERT_TRUE(WaitFor([&] { return server->GetParkedConnectionCount() == 2; }));
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(500ms);
            ASSERT_TRUE(busy->Send(get, static_cast<std::int32_t>(get.size())));
            std::string status, reply;
            ASSERT_TRUE(ReadReply(*busy, status, reply)) << i;
            EXPECT_EQ(reply, "/show");
        }
        if (idleThreads != 0) {
            EXPECT_TRUE(ClosedWithin(*quiet, 20s));
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
            std::int32_t n = 0;
            bool waiting = false;
            EXPECT_TRUE(!quiet->WaitForData(0, n, waiting) || n == 0) << "closed, not answered";
        } else {
            quiet.reset();
        }

        // Stopped with a connection parked: closed, and the stop does not wait.
        ASSERT_TRUE(busy->Send(get, static_cast<std::int32_t>(get.size())));
        std::string status, reply;
        ASSERT_TRUE(ReadReply(*busy, status, reply));
        ASSERT_TRUE(WaitFor([&] { return server->GetParkedConnectionCount() == 1; }));
        const auto t1 = std::chrono::steady_clock::now();
        server->Shutdown(false);
        EXPECT_LT(std::chrono::steady_clock::now() - t1, 8s);
        EXPECT_EQ(server->GetParkedConnectionCount(), 0u);
        EXPECT_TRUE(ClosedWithin(*busy, 5s));
    }
}

// A parked connection's next request must be whole by the deadline of its
// park: a peer that trickles a byte now and then (over TLS, part of a record
// that never completes) is closed at that deadline, not given a fresh one
// with each byte. The head deadline is set long, so only the park's can cut.
TEST_P(HTTPxLoopback, TricklingParkedConnectionIsClosedAtItsFirstDeadline) {
    Start([](TestServer& s) {
        ASSERT_TRUE(s.SetKeepAliveLinger(0));
        ASSERT_TRUE(s.SetTimeout(3));
        ASSERT_TRUE(s.SetHeadTimeout(120));
    });
    auto raw = RawConnect();
    ASSERT_TRUE(raw);
    const std::string get = "GET /show HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(raw->Send(get, static_cast<std::int32_t>(get.size())));
    std::string status, reply;
    ASSERT_TRUE(ReadReply(*raw, status, reply));
    ASSERT_TRUE(WaitFor([&] { return server->GetParkedConnectionCount() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    // Over TLS the bytes go under the session: the start of an application
    // data record of 16 KiB that never comes whole.
    const std::string trickle = secure ? std::string("\x17\x03\x03\x40\x00", 5) + std::string(100, 'x') : get;
    bool bClosed = false;
    for (std::size_t i = 0; i < trickle.size() && !bClosed; ++i) {
        std::this_thread::sleep_for(800ms);
        if (::send(raw->GetHandle(), &trickle[i], 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{raw->GetHandle(), POLLIN, 0};
        bClosed = ::poll(&p, 1, 0) > 0;
        if (std::chrono::steady_clock::now() - t0 > 30s) break;
    }
    if (!bClosed) bClosed = ClosedWithin(raw->GetHandle(), 1000ms);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(bClosed);
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 10s) << "closed after "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                            << " ms";
}

// Idle threads end after a quiet while (15 s), but while connections are
// parked one keeps watching; when that one takes a connection's request (and
// holds it), another thread watches the rest.
TEST_P(HTTPxLoopback, ParkedConnectionsKeepAWatcherWhileOneIsServed) {
    if (secure) GTEST_SKIP() << "the watch does not depend on the transport";
    Start([](TestServer& s) {
        ASSERT_TRUE(s.SetKeepAliveLinger(0));
        ASSERT_TRUE(s.SetTimeout(60));
    });
    const std::string get = "GET /show HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string block = "GET /block HTTP/1.1\r\nHost: h\r\n\r\n";
    std::vector<std::unique_ptr<vl::comm::VLSocket>> raws;
    for (int i = 0; i < 3; ++i) {
        raws.push_back(RawConnect());
        ASSERT_TRUE(raws.back());
        ASSERT_TRUE(raws.back()->Send(get, static_cast<std::int32_t>(get.size())));
        std::string status, reply;
        ASSERT_TRUE(ReadReply(*raws.back(), status, reply));
    }
    ASSERT_TRUE(WaitFor([&] { return server->GetParkedConnectionCount() == 3; }));
    ASSERT_TRUE(WaitFor([&] { return server->GetIdleRequestThreadCount() == 1; }, 40s))
        << server->GetIdleRequestThreadCount();
    ASSERT_TRUE(raws[0]->Send(block, static_cast<std::int32_t>(block.size())));
    ASSERT_TRUE(server->WaitBlocked(1));
    for (int i = 1; i < 3; ++i) {
        ASSERT_TRUE(raws[i]->Send(get, static_cast<std::int32_t>(get.size())));
        ASSERT_TRUE(ClosedWithin(*raws[i], 20s)) << "no reply on connection " << i;
        std::string status, reply;
        ASSERT_TRUE(ReadReply(*raws[i], status, reply)) << i;
        EXPECT_EQ(reply, "/show");
    }
    server->Release();
    std::string status, reply;
    ASSERT_TRUE(ReadReply(*raws[0], status, reply));
    EXPECT_EQ(reply, "done");
}

INSTANTIATE_TEST_SUITE_P(ClearAndTLS, HTTPxLoopback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

// --- Descriptors: a server in a process of its own with a low limit --------------

// tests/httpx_fd_server, driven through its stdin and stdout.
class FdServer {
public:
    FdServer(int nofile, int reserve, int maxThreads, int perClient, int idleThreads = 16) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Port 0: the child listens on a port the system chooses and reports it.
        const std::string args[] = {QV_HTTPX_FD_SERVER,         "0",
                                    std::to_string(nofile),     std::to_string(reserve),
                                    std::to_string(maxThreads), std::to_string(perClient),
                                    std::to_string(idleThreads)};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, QV_HTTPX_FD_SERVER, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild = in[1];
        fromChild = out[0];
        const std::string line = pid > 0 ? ReadLine(60s) : std::string();
        if (line.rfind("READY ", 0) == 0) port = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
        ready = port != 0;
    }
    ~FdServer() {
        if (toChild >= 0) ::close(toChild);
        if (pid > 0) {
            int status = 0;
            for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(100ms);
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        if (fromChild >= 0) ::close(fromChild);
    }
    std::string Command(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(toChild, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        return ReadLine(60s);
    }
    // Parked connections, and connections being served.
    std::pair<int, int> Count() {
        std::istringstream in(Command("count"));
        std::string word;
        std::pair<int, int> n{-1, -1};
        in >> word >> n.first >> n.second;
        return n;
    }
    // CPU time the process has used (user and system), in clock ticks.
    long CpuTicks() {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }

    // A connection from the loopback address given; -1 when none.
    int Connect(const char* from) { return ConnectFrom(from, port); }
    // One kept-alive exchange on the connection: true when its "ok" came.
    static bool Exchange(int fd, std::chrono::milliseconds limit = 20s) {
        const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size()))
            return false;
        std::string reply;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (reply.find("\r\n\r\nok") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return false;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // True when the server closed the connection within the time.
    static bool Closed(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

    pid_t pid = -1;
    std::uint16_t port = 0;
    bool ready = false;

private:
    std::string ReadLine(std::chrono::milliseconds limit) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fromChild, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buffer[256];
            const ssize_t n = ::read(fromChild, buffer, sizeof(buffer));
            if (n <= 0) return "";
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int toChild = -1;
    int fromChild = -1;
    std::string pending;
};

using qvtest::WaitUntil;

// Kept-alive connections parked between their requests count against the
// per-address cap (8 here) and the server's (16): past either, the oldest
// parked connection of the busiest address is closed first, and nobody runs
// the process out of descriptors. When other files use them up all the same,
// the listener waits instead of spinning on the failed accept, and serves the
// connection once descriptors are back. The same whether the idle request
// threads or (without any) the listener keep the parked connections.
class HTTPxDescriptors : public ::testing::TestWithParam<int> {};

TEST_P(HTTPxDescriptors, ParkedConnectionsCountAgainstTheCaps) {
    FdServer server(64, 16, 16, 8, GetParam());
    ASSERT_TRUE(server.ready);
    Descriptors first;
    for (int i = 0; i < 40; ++i) {
        first.fds.push_back(server.Connect("127.0.0.1"));
        ASSERT_TRUE(FdServer::Exchange(first.fds.back())) << i;
        // Parked before the next one comes, so that park order is this order.
        ASSERT_TRUE(WaitUntil([&] { return server.Count().second == 0; })) << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Count() == std::make_pair(8, 0); })) << server.Count().first;
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(FdServer::Closed(first.fds[i], 5s)) << i;
    Descriptors others;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 4; ++i) {
            others.fds.push_back(server.Connect(from));
            ASSERT_TRUE(FdServer::Exchange(others.fds.back())) << from << " " << i;
            ASSERT_TRUE(WaitUntil([&] { return server.Count().second == 0; })) << from << " " << i;
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Count() == std::make_pair(16, 0); })) << server.Count().first;
    // The third address took the places of the first address's oldest four.
    for (int i = 32; i < 36; ++i) EXPECT_TRUE(FdServer::Closed(first.fds[i], 5s)) << i;
    for (int i = 36; i < 40; ++i) EXPECT_FALSE(FdServer::Closed(first.fds[i], 0ms)) << i;
    for (int fd : others.fds) EXPECT_FALSE(FdServer::Closed(fd, 0ms));

    // The descriptors run out: the waiting connection costs no spinning.
    const std::string filled = server.Command("fill");
    ASSERT_EQ(filled.rfind("FILLED ", 0), 0u) << filled;
    Descriptors late;
    late.fds.push_back(server.Connect("127.0.0.5"));
    ASSERT_GE(late.fds[0], 0);
    std::this_thread::sleep_for(300ms);
    const long ticks = server.CpuTicks();
    std::this_thread::sleep_for(2s);
    const long spent = server.CpuTicks() - ticks;
    EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 4)
        << "CPU ticks in 2 s with the descriptors used up, " << filled;
    ASSERT_EQ(server.Command("free"), "FREED");
    EXPECT_TRUE(FdServer::Exchange(late.fds[0]));
}

// The server keeps its connections below the descriptor limit less the
// reserve it was given (64 - 24 here), whatever its thread cap: 60 kept-alive
// connections from six addresses are all served, the oldest parked ones
// giving way, and a client that comes last is served too.
INSTANTIATE_TEST_SUITE_P(IdleThreadsAndListener, HTTPxDescriptors, ::testing::Values(16, 0),
                         [](const auto& info) { return info.param != 0 ? "IdleThreads" : "Listener"; });

TEST(HTTPxDescriptorReserve, ConnectionsLeaveTheReserveFree) {
    FdServer server(64, 24, 256, 256);
    ASSERT_TRUE(server.ready);
    Descriptors conns;
    for (int i = 0; i < 60; ++i) {
        const std::string from = "127.0.0." + std::to_string(1 + i % 6);
        conns.fds.push_back(server.Connect(from.c_str()));
        ASSERT_TRUE(FdServer::Exchange(conns.fds.back())) << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Count().second == 0; }));
    EXPECT_LE(server.Count().first, 40);
    Descriptors last;
    last.fds.push_back(server.Connect("127.0.0.9"));
    EXPECT_TRUE(FdServer::Exchange(last.fds[0]));
}

// --- A crowd: many addresses at the caps of the engine (256, 32 per address) ------

// The first reply on a plain connection, whole or as far as it came before
// the server closed it.
std::string ReplyOn(int fd, std::chrono::milliseconds limit = 20s) {
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (reply.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

// A clear test server on a port the system chooses, with the settings given
// applied before it starts: its port, 0 when it did not start.
std::uint16_t StartClear(TestServer& server, const std::function<bool(TestServer&)>& settings = nullptr) {
    vl::comm::StartNetworking();
    if (!server.SetIPAddress("127.0.0.1") || !server.SetClearPort(kHTTPxAnyPort) ||
        !server.AddSignature(TestSigner()) || (settings && !settings(server)) || !server.Create()) {
        return 0;
    }
    server.Resume();
    return server.GetListenerPort(0);
}

// A request thread's TLS connections leave no OpenSSL state behind it once
// it has finished (see ThreadHeldAtExit): the thread that served one is held
// past OpenSSL's clean-up at exit.
TEST(HTTPxDeathTest, RequestThreadLeavesNoOpenSSLStateBehind) {
    if (!TestPki::Get().ok) GTEST_SKIP() << "openssl could not make the test certificates";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vl::comm::test::ThreadHeldAtExit::Arm();
            vl::comm::StartNetworking();
            TestServer server;
            if (!server.SetIPAddress("127.0.0.1") || !server.SetSecurePort(kHTTPxAnyPort) ||
                !server.SetCertificateFile(TestPki::Get().serverPem) || !server.AddSignature(TestSigner()) ||
                !server.Create()) {
                std::_Exit(3);
            }
            server.Resume();
            VLHTTPxSimpleClient client;
            client.SetHost(u"127.0.0.1");
            client.Client().SetPort(server.GetListenerPort(0));
            client.Client().SetSecure(true);
            client.Client().SetCAFile(TestPki::Get().caFile);
            client.Client().SetXMLMessaging(true);
            client.Client().SetNoSignatureRequired(false);
            client.Client().SetSignature(TestSigner());
            client.SetPath(u"/holdatexit");
            std::string type;
            std::string reply;
            if (client.Post(kXml, type, reply) != VLR_SUCCESS) std::_Exit(4);
            server.Shutdown(false);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

std::string CrowdAddress(int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// 400 addresses with one parked keep-alive connection each, reopened as they
// are closed, hold the server at its cap: the oldest parked connections give
// way, whatever their address, so a kept-alive client and a client with a new
// connection per request, both of 127.0.0.1 (the first address in text
// order), are served throughout.
TEST(HTTPxCrowd, ParkedCrowdGivesWayToTheClientsBeingServed) {
    FdServer server(1024, 64, 256, 32);
    ASSERT_TRUE(server.ready);
    Descriptors crowd;
    // One kept-alive exchange on a new connection from each address, a batch
    // at a time (the batch's requests go out before its answers are read;
    // a batch stays within the listen backlog, which would otherwise
    // overflow into SYN retries).
    auto park = [&](int first, int count) {
        const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        const std::size_t start = crowd.fds.size();
        for (int i = first; i < first + count; ++i) {
            const int fd = server.Connect(CrowdAddress(i).c_str());
            if (fd < 0 ||
                ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size()))
                return false;
            crowd.fds.push_back(fd);
        }
        for (std::size_t i = start; i < crowd.fds.size(); ++i) {
            if (ReplyOn(crowd.fds[i]).rfind("HTTP/1.1 200 ", 0) != 0) return false;
        }
        return true;
    };
    for (int i = 0; i < 400; i += 16) ASSERT_TRUE(park(i, 16)) << i;
    Descriptors kept;
    kept.fds.push_back(server.Connect("127.0.0.1"));
    ASSERT_TRUE(FdServer::Exchange(kept.fds[0]));
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(park(400 + 16 * round, 16)) << round;
        EXPECT_TRUE(FdServer::Exchange(kept.fds[0])) << "kept-alive client, round " << round;
        Descriptors fresh;
        fresh.fds.push_back(server.Connect("127.0.0.1"));
        EXPECT_TRUE(FdServer::Exchange(fresh.fds[0])) << "new connection, round " << round;
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Count().first <= 256; })) << server.Count().first;
}

// At the server's cap (4 here) a handshake or head stalled for over a second
// gives way before a parked connection, though that is the only one parked:
// the kept-alive client behind it is still served.
TEST(HTTPxCrowd, StalledHeadsGiveWayBeforeAParkedClient) {
    FdServer server(1024, 64, 4, 32);
    ASSERT_TRUE(server.ready);
    Descriptors kept;
    kept.fds.push_back(server.Connect("127.0.0.1"));
    ASSERT_TRUE(FdServer::Exchange(kept.fds[0]));
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == std::make_pair(1, 0); }));
    Descriptors stalled;
    for (const char* from : {"127.0.5.1", "127.0.5.2", "127.0.5.3"})
        stalled.fds.push_back(server.Connect(from));
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == std::make_pair(1, 3); }));
    // Slow now.
    std::this_thread::sleep_for(1500ms);
    Descriptors fresh;
    fresh.fds.push_back(server.Connect("127.0.5.4"));
    EXPECT_TRUE(FdServer::Exchange(fresh.fds[0]));
    EXPECT_TRUE(FdServer::Exchange(kept.fds[0]));
}

// An address whose cap (2 here) is taken by connections still being read,
// none parked and none slow yet, gets no more: a new one is refused at
// accept, with the standing header fields.
TEST(HTTPxCrowd, AddressAtItsCapIsRefusedAtAccept) {
    FdServer server(1024, 64, 256, 2);
    ASSERT_TRUE(server.ready);
    // The connections before it must be under a second old when it comes; a
    // loaded machine may be slower than that, so each try takes an address
    // of its own.
    std::string refusal;
    Descriptors silent;
    for (int attempt = 0; attempt < 5 && refusal.empty(); ++attempt) {
        const std::string from = "127.0.4." + std::to_string(1 + attempt);
        for (int i = 0; i < 3; ++i) silent.fds.push_back(server.Connect(from.c_str()));
        const std::string reply = ReplyOn(silent.fds.back(), 3s);
        if (reply.rfind("HTTP/1.1 503 ", 0) == 0) refusal = reply;
    }
    EXPECT_NE(refusal.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << refusal;
}

// Seven XML messages of one address declare together the whole budget of
// unauthenticated bytes (64 MiB) and then send nothing: bodies count as
// their bytes arrive, and no address holds more than its share, so a form
// post and a signed message of another address are served.
TEST(HTTPxCrowd, SlowBodiesOfOneAddressLeaveTheBudgetToOthers) {
    FdServer server(1024, 64, 256, 32);
    ASSERT_TRUE(server.ready);
    Descriptors slow;
    for (int i = 0; i < 7; ++i) {
        const std::int64_t length = i < 6 ? kHTTPxDefaultMaxContentLength : 4 << 20;
        const std::string head = "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nContent-Length: " +
                                 std::to_string(length) + "\r\n\r\n<?";
        slow.fds.push_back(server.Connect("127.0.0.5"));
        ASSERT_EQ(::send(slow.fds.back(), head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Count().second == 7; })) << server.Count().second;
    Descriptors form;
    form.fds.push_back(server.Connect("127.0.0.1"));
    const std::string post =
        "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\na=1";
    ASSERT_EQ(::send(form.fds[0], post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
    const std::string reply = ReplyOn(form.fds[0]);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    VLHTTPxSimpleClient client;
    ASSERT_TRUE(client.SetHost(u"127.0.0.1"));
    client.Client().SetPort(server.port);
    client.Client().SetXMLMessaging(true);
    client.Client().SetNoSignatureRequired(false);
    ASSERT_TRUE(client.Client().SetSignature(TestSigner()));
    client.SetPath(u"/QV/HB");
    std::string type, answer;
    EXPECT_EQ(client.Post(kXml, type, answer), VLR_SUCCESS);
    for (int fd : slow.fds) EXPECT_FALSE(FdServer::Closed(fd, 0ms));
}

// Addresses that hold bodies which stopped arriving, one address after
// another as much of the budget (1 MiB here) as it may take, leave room for
// others: an address's share shrinks as more addresses hold some, and the
// bodies of an address beyond it give way when the budget is full. A signed
// message and a form of another address are served, whatever the number of
// addresses.
TEST(HTTPxCrowd, FewAddressesCannotHoldTheBodyBudget) {
    vl::comm::StartNetworking();
    for (const int nAddresses : {1, 2, 3, 8}) {
        TestServer server;
        const std::uint16_t port = StartClear(
            server, [](TestServer& s) { return s.SetTimeout(60) && s.SetMaxUnauthenticatedBytes(1 << 20); });
        ASSERT_NE(port, 0);
        // Bodies of two pieces, sent but for their last 4 KiB: one left open
        // holds both pieces while it waits for the rest.
        constexpr std::int64_t kBody = 128 << 10;
        const std::string post =
            "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nContent-Length: " +
            std::to_string(kBody) + "\r\n\r\n" + std::string(kBody - (4 << 10), 'x');
        Descriptors bodies;
        auto open = [&]() {
            std::int64_t n = 0;
            for (int fd : bodies.fds) {
                pollfd p{fd, POLLIN, 0};
                n += ::poll(&p, 1, 0) == 0 ? 1 : 0;  // neither answered nor closed
            }
            return n;
        };
        for (int a = 0; a < nAddresses; ++a) {
            const std::string from = "127.0.6." + std::to_string(1 + a);
            for (int i = 0; i < 4; ++i) {
                bodies.fds.push_back(ConnectFrom(from.c_str(), port));
                ASSERT_GE(bodies.fds.back(), 0);
                (void)::send(bodies.fds.back(), post.data(), post.size(), MSG_NOSIGNAL);
            }
            ASSERT_TRUE(WaitUntil([&] { return server.GetUnauthenticatedBytes() == open() * kBody; }))
                << nAddresses << " addresses, " << server.GetUnauthenticatedBytes() << " bytes held";
        }
        VLHTTPxSimpleClient client;
        ASSERT_TRUE(client.SetHost(u"127.0.0.1"));
        client.Client().SetPort(port);
        client.Client().SetXMLMessaging(true);
        client.Client().SetNoSignatureRequired(false);
        ASSERT_TRUE(client.Client().SetSignature(TestSigner()));
        client.SetPath(u"/echo");
        std::string type, answer;
        EXPECT_EQ(client.Post(kXml, type, answer), VLR_SUCCESS) << nAddresses << " addresses";
        Descriptors form;
        form.fds.push_back(ConnectFrom("127.0.0.1", port));
        const std::string logOn =
            "POST /show HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 3\r\n\r\na=1";
        ASSERT_EQ(::send(form.fds[0], logOn.data(), logOn.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(logOn.size()));
        const std::string reply = ReplyOn(form.fds[0]);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << nAddresses << " addresses: " << reply;
    }
}

// Runs the step every interval on a thread of its own until it goes (a
// client that keeps sending, a byte at a time).
class Repeating {
public:
    Repeating(std::chrono::milliseconds every, std::function<void()> step)
        : m_thread([this, every, step = std::move(step)] {
              while (!m_bStop.load()) {
                  step();
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~Repeating() {
        m_bStop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// At the server's cap (4 here) connections still being read within their
// first second, whose heads keep arriving, never give way: a new connection
// is refused at accept, and the refusals of an address are logged once.
TEST(HTTPxCrowd, YoungConnectionsNeverGiveWayAtTheCap) {
    vl::comm::StartNetworking();
    vl::qv::event_monitor::test::LogCapture log(0x8004, u"HTTPxServer");
    TestServer server;
    server.AttachLog(log.Logger());
    const std::uint16_t port = StartClear(server, [](TestServer& s) { return s.SetMaxRequestThreads(4); });
    ASSERT_NE(port, 0);
    // The four must be under a second old when the new ones come; a loaded
    // machine may be slower than that, so a try that took longer is
    // repeated with addresses of its own.
    bool bShown = false;
    for (int attempt = 0; attempt < 5 && !bShown; ++attempt) {
        const auto t0 = std::chrono::steady_clock::now();
        Descriptors young;
        for (int i = 0; i < 4; ++i) {
            const std::string from = "127.0.7." + std::to_string(1 + 10 * attempt + i);
            young.fds.push_back(ConnectFrom(from.c_str(), port));
        }
        // Their heads keep arriving (a head that stalls would give way).
        const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
        for (int fd : young.fds) (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        Repeating trickle(20ms, [&] {
            for (int fd : young.fds) (void)::send(fd, "a", 1, MSG_NOSIGNAL);
        });
        ASSERT_TRUE(WaitUntil([&] { return server.GetRequestThreadCount() == 4; }));
        Descriptors fresh;
        const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        for (int i = 0; i < 3; ++i) {
            fresh.fds.push_back(ConnectFrom("127.0.7.250", port));
            (void)::send(fresh.fds.back(), get.data(), get.size(), MSG_NOSIGNAL);
        }
        std::vector<std::string> replies;
        for (int fd : fresh.fds) replies.push_back(ReplyOn(fd, 20s));
        if (std::chrono::steady_clock::now() - t0 >= 1s) continue;
        for (int fd : young.fds) {
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 0), 0) << "a young connection was closed";
        }
        for (const std::string& reply : replies) EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
        bShown = true;
    }
    EXPECT_TRUE(bShown) << "the server was never reached within a second";
    server.Shutdown(false);
    server.DetachLog();
    const auto lines = log.Lines();
    EXPECT_EQ(vl::qv::event_monitor::test::LogCapture::Count(lines,
                                                             "Refusing connection from client address: "
                                                             "127.0.7.250"),
              1u);
}

// One exchange on a plain kept-alive connection: the reply's status (its
// body read whole), or 0 when none came (closed, or not in time).
int ExchangeOn(int fd, const std::string& request, std::chrono::milliseconds limit = 20s) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return 0;
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::size_t head = reply.find("\r\n\r\n");
        if (head != std::string::npos && reply.size() > 12) {
            const std::size_t at = reply.find("\r\nContent-Length: ");
            const std::size_t length = at < head ? std::stoul(reply.substr(at + 18)) : 0;
            if (reply.size() >= head + 4 + length) return std::atoi(reply.c_str() + 9);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return 0;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
}

// A signed kept-alive POST of kXml to "/echo".
std::string SignedPost(const std::string& body) {
    std::string signature;
    EXPECT_TRUE(TestSigner().GenerateSignature(body, signature));
    return "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nVLSignature: " + signature +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Addresses CrowdAddress(first)... that each hold one connection with a few bytes
// of a head (or the bytes given, such as a whole TLS ClientHello), and
// reconnect at once when it is closed or once they have held it for the time
// given: a crowd that keeps a server at its caps. Connections are made
// without waiting for each other (a full listen queue delays one, not the
// crowd).
class ReconnectingCrowd {
public:
    ReconnectingCrowd(std::uint16_t port, int first, int count, std::chrono::milliseconds hold,
                      std::string sent = "GET / HTTP/1.1\r\nHo")
        : m_thread([=, this] { Run(port, first, count, hold, sent); }) {}
    ~ReconnectingCrowd() {
        m_bStop = true;
        m_thread.join();
    }
    std::uint64_t Opens() const { return m_ullOpens.load(); }

private:
    struct Member {
        int fd = -1;
        bool bConnecting = false;
        std::chrono::steady_clock::time_point tSince;
    };
    static void Open(Member& m, const std::string& from, std::uint16_t port) {
        m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &sa.sin_addr);
        if (::bind(m.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(port);
            if (::connect(m.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 || errno == EINPROGRESS) {
                m.bConnecting = true;
                m.tSince = std::chrono::steady_clock::now();
                return;
            }
        }
        ::close(m.fd);
        m.fd = -1;
    }
    void Run(std::uint16_t port, int first, int count, std::chrono::milliseconds hold,
             const std::string& sent) {
        std::vector<Member> crowd(static_cast<std::size_t>(count));
        std::vector<pollfd> polls(crowd.size());
        while (!m_bStop.load()) {
            const auto tNow = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < crowd.size(); ++i) {
                Member& m = crowd[i];
                if (m.fd >= 0 && !m.bConnecting && tNow - m.tSince >= hold) {
                    ::close(m.fd);
                    m.fd = -1;
                }
                if (m.fd < 0) Open(m, CrowdAddress(first + static_cast<int>(i)), port);
                polls[i] = pollfd{m.fd, static_cast<short>(m.bConnecting ? POLLOUT : POLLIN), 0};
            }
            if (::poll(polls.data(), polls.size(), 5) <= 0) continue;
            for (std::size_t i = 0; i < crowd.size(); ++i) {
                Member& m = crowd[i];
                if (m.fd < 0 || polls[i].revents == 0) continue;
                int error = 0;
                socklen_t length = sizeof(error);
                if (m.bConnecting && (polls[i].revents & POLLOUT) != 0 &&
                    ::getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                    m.bConnecting = false;
                    m.tSince = std::chrono::steady_clock::now();
                    ++m_ullOpens;
                    (void)::send(m.fd, sent.data(), sent.size(), MSG_NOSIGNAL);
                    continue;
                }
                // What the server says (a refusal, or its part of a TLS
                // handshake) is read and passed over; failed or closed by
                // the server: again.
                char scratch[4096];
                if (!m.bConnecting && ::recv(m.fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) continue;
                ::close(m.fd);
                m.fd = -1;
            }
        }
        for (const Member& m : crowd)
            if (m.fd >= 0) ::close(m.fd);
    }
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_ullOpens{0};
    std::thread m_thread;
};

// A crowd of 60 addresses reconnecting as soon as it is closed holds the
// server at its cap (16 here) with heads younger than a second, so that
// nothing of it gives way. A kept-alive client whose requests are signed and
// a client with a valid session, whose connections are parked between their
// requests, are served on the same connections throughout, and a new
// connection of the session's address takes a place of the crowd's.
TEST(HTTPxCrowd, ProvenClientsAreServedThroughAReconnectingCrowd) {
    vl::comm::StartNetworking();
    TestServer server;
    const std::uint16_t port = StartClear(
        server, [](TestServer& s) { return s.SetMaxRequestThreads(16) && s.SetKeepAliveLinger(0); });
    ASSERT_NE(port, 0);
    const std::string signedPost = SignedPost(kXml);
    const std::string session = "GET /session HTTP/1.1\r\nHost: h\r\nCookie: S=good\r\n\r\n";
    const std::string sessionClose =
        "GET /session HTTP/1.1\r\nHost: h\r\nCookie: S=good\r\nConnection: close\r\n\r\n";
    Descriptors kept;
    kept.fds.push_back(ConnectFrom("127.0.0.2", port));
    kept.fds.push_back(ConnectFrom("127.0.0.3", port));
    ASSERT_EQ(ExchangeOn(kept.fds[0], signedPost), 200);
    ASSERT_EQ(ExchangeOn(kept.fds[1], session), 200);
    // Both parked, proven.
    ASSERT_TRUE(WaitUntil([&] { return server.GetParkedConnectionCount() == 2; }));
    ReconnectingCrowd crowd(port, 10, 60, 700ms);
    ASSERT_TRUE(WaitUntil([&] { return crowd.Opens() >= 200; }));
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(ExchangeOn(kept.fds[0], signedPost), 200) << "signed client, round " << round;
        EXPECT_EQ(ExchangeOn(kept.fds[1], session), 200) << "session, round " << round;
        Descriptors fresh;
        fresh.fds.push_back(ConnectFrom("127.0.0.3", port));
        EXPECT_EQ(ExchangeOn(fresh.fds[0], sessionClose), 200) << "session's new connection, round " << round;
        if (HasFailure()) break;
    }
    std::cout << "crowd opens: " << crowd.Opens() << "\n";
}

// One account's session on more connections than the server's cap (16
// here), from four addresses, each kept alive and parked between requests:
// the account proves no more than a quarter of the places (4), its other
// connections give way like anyone's. Every one of its connections is
// served in turn, and so are a monitor's signed request and a fresh
// address's request on new connections; its proven connections stay.
TEST(HTTPxCrowd, OneSessionCannotHoldEveryPlace) {
    vl::comm::StartNetworking();
    TestServer server;
    const std::uint16_t port = StartClear(
        server, [](TestServer& s) { return s.SetMaxRequestThreads(16) && s.SetKeepAliveLinger(0); });
    ASSERT_NE(port, 0);
    const std::string session = "GET /session HTTP/1.1\r\nHost: h\r\nCookie: S=good\r\n\r\n";
    Descriptors tabs;
    for (int i = 0; i < 24; ++i) {
        const std::string from = "127.0.3." + std::to_string(1 + i % 4);
        tabs.fds.push_back(ConnectFrom(from.c_str(), port));
        EXPECT_EQ(ExchangeOn(tabs.fds.back(), session), 200) << "the session's connection " << i;
        // Parked before the next one comes.
        ASSERT_TRUE(WaitUntil([&] { return server.GetRequestThreadCount() == 0; })) << i;
    }
    Descriptors others;
    others.fds.push_back(ConnectFrom("127.0.3.50", port));
    EXPECT_EQ(ExchangeOn(others.fds[0], SignedPost(kXml)), 200) << "a monitor's new connection";
    others.fds.push_back(ConnectFrom("127.0.3.51", port));
    EXPECT_EQ(ExchangeOn(others.fds[1], "GET /show HTTP/1.1\r\nHost: h\r\n\r\n"), 200) << "a fresh address";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ExchangeOn(tabs.fds[i], session), 200) << "proven connection " << i;
}

// Four accounts' sessions, each within its bound (a quarter of the cap of
// 16: 4), and a monitor's kept-alive signed connection together hold every
// place, parked between their requests: 4 + 4 + 4 + 3 + 1. A monitor's
// signed request and a fresh address's request on new connections are
// served: each takes the place of a connection of an account holding the
// most (4), one each; the account holding 3 and the monitor keep theirs.
TEST(HTTPxCrowd, SeveralAccountsHoldingEveryPlaceGiveWayToANewcomer) {
    vl::comm::StartNetworking();
    TestServer server;
    const std::uint16_t port = StartClear(
        server, [](TestServer& s) { return s.SetMaxRequestThreads(16) && s.SetKeepAliveLinger(0); });
    ASSERT_NE(port, 0);
    auto session = [](int account) {
        return "GET /session HTTP/1.1\r\nHost: h\r\nCookie: S=good" + std::to_string(account) + "\r\n\r\n";
    };
    const int kHeld[] = {4, 4, 4, 3};
    Descriptors kept;
    std::vector<int> accountOf;
    auto keep = [&](const std::string& from, const std::string& request, int account) {
        kept.fds.push_back(ConnectFrom(from.c_str(), port));
        accountOf.push_back(account);
        EXPECT_EQ(ExchangeOn(kept.fds.back(), request), 200) << from << ", account " << account;
        // Parked, proven, before the next one comes.
        return WaitUntil([&] { return server.GetParkedConnectionCount() == kept.fds.size(); });
    };
    for (int account = 0; account < 4; ++account) {
        for (int i = 0; i < kHeld[account]; ++i)
            ASSERT_TRUE(keep("127.0.4." + std::to_string(1 + account * 10 + i), session(account), account));
    }
    ASSERT_TRUE(keep("127.0.4.60", SignedPost(kXml), -1));  // the monitor's kept-alive link
    ASSERT_EQ(kept.fds.size(), 16u);
    Descriptors others;
    others.fds.push_back(ConnectFrom("127.0.4.61", port));
    EXPECT_EQ(ExchangeOn(others.fds[0], SignedPost(kXml)), 200) << "a monitor's new connection";
    others.fds.push_back(ConnectFrom("127.0.4.62", port));
    EXPECT_EQ(ExchangeOn(others.fds[1], "GET /show HTTP/1.1\r\nHost: h\r\n\r\n"), 200) << "a fresh address";
    // Which connections gave way: closed by the server, the others still
    // open and served.
    std::map<int, int> closed;
    for (std::size_t i = 0; i < kept.fds.size(); ++i) {
        pollfd p{kept.fds[i], POLLIN, 0};
        char byte;
        if (::poll(&p, 1, 0) == 1 && ::recv(kept.fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
            ++closed[accountOf[i]];
            continue;
        }
        const std::string request = accountOf[i] < 0 ? SignedPost(kXml) : session(accountOf[i]);
        EXPECT_EQ(ExchangeOn(kept.fds[i], request), 200) << "kept connection " << i;
    }
    EXPECT_EQ(closed.size(), 2u);
    for (const auto& [account, n] : closed) {
        EXPECT_EQ(n, 1) << "account " << account;
        ASSERT_GE(account, 0) << "the monitor's kept-alive link gave way";
        EXPECT_EQ(kHeld[account], 4) << "account " << account << " gave way";
    }
}

// A kept-alive connection woken by its next request holds its place on its
// way from the park to being served. Proven connections hold every place (16
// here: one account's 3 of one address, three others' 4 and one's 1). With the server's
// threads held at its lock (its gate closed), one of the 3 is woken, and a
// newcomer of a fresh address is handed to the server as its listener
// does: the newcomer takes a place of its own, that of a parked connection
// of an account holding the most, and once the gate opens the woken
// connection is served (not refused for a server over its cap), as is the
// newcomer.
// Proven connections holding every place (16: one account's 3 of one
// address, three others' 4 and one's 1), parked, and a newcomer of a fresh
// address (its request held before it is authorized) whose connection the
// test accepts itself and hands to the server as a listener does.
struct ProvenPlaces {
    vl::comm::VLSocketConnectionServer listener;  // the newcomer's, never started
    TestServer server;
    Descriptors kept;
    Descriptors newcomer;  // listening socket, client end
    int accepted = -1;     // its server end, until handed over

    static std::string Session(int account) {
        return "GET /session HTTP/1.1\r\nHost: h\r\nCookie: S=good" + std::to_string(account) + "\r\n\r\n";
    }
    void Start() {
        vl::comm::StartNetworking();
        server.holdPrefix = "127.0.7.99";
        const std::uint16_t port = StartClear(
            server, [](TestServer& s) { return s.SetMaxRequestThreads(16) && s.SetKeepAliveLinger(0); });
        ASSERT_NE(port, 0);
        for (int i = 0; i < 16; ++i) {
            const std::string from = i < 3 ? "127.0.7.1" : "127.0.7." + std::to_string(10 + i);
            kept.fds.push_back(ConnectFrom(from.c_str(), port));
            ASSERT_EQ(ExchangeOn(kept.fds.back(), Session(i < 3 ? 0 : 1 + (i - 3) / 4)), 200) << i;
            ASSERT_TRUE(WaitUntil([&] { return server.GetParkedConnectionCount() == kept.fds.size(); })) << i;
        }
        newcomer.fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(sa);
        ASSERT_EQ(::bind(newcomer.fds[0], reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(::listen(newcomer.fds[0], 1), 0);
        ASSERT_EQ(::getsockname(newcomer.fds[0], reinterpret_cast<sockaddr*>(&sa), &length), 0);
        newcomer.fds.push_back(ConnectFrom("127.0.7.99", ntohs(sa.sin_port)));
        accepted = ::accept4(newcomer.fds[0], nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        const std::string show = "GET /show HTTP/1.1\r\nHost: h\r\n\r\n";
        ASSERT_EQ(::send(newcomer.fds[1], show.data(), show.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(show.size()));
    }
    void HandOverNewcomer() {
        VLHTTPxServer::OnAcceptConnection(&listener, new vl::comm::VLSocket(accepted, nullptr, "127.0.7.99"),
                                          &server);
        accepted = -1;
    }
    ~ProvenPlaces() {
        if (accepted >= 0) ::close(accepted);
    }
};

TEST(HTTPxCrowd, AConnectionWokenFromItsParkKeepsItsPlace) {
    ProvenPlaces places;
    ASSERT_NO_FATAL_FAILURE(places.Start());
    TestServer& server = places.server;
    Descriptors& kept = places.kept;
    Descriptors& newcomer = places.newcomer;

    server.CloseGate();
    const std::string next = places.Session(0);
    ASSERT_EQ(::send(kept.fds[0], next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
    ASSERT_TRUE(WaitUntil([&] { return server.Gated() >= 1; })) << "the woken connection's thread";
    places.HandOverNewcomer();
    ASSERT_EQ(server.GetRequestThreadCount(), 1u) << "the newcomer let in";
    server.OpenGate();
    EXPECT_EQ(ExchangeOn(kept.fds[0], std::string()), 200) << "the woken connection's request";
    // The server held to its cap: one kept connection gave way, one of an
    // account holding 4.
    std::vector<std::size_t> closed;
    for (std::size_t i = 1; i < kept.fds.size(); ++i) {
        char byte;
        if (::recv(kept.fds[i], &byte, 1, MSG_DONTWAIT) == 0) closed.push_back(i);
    }
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(closed[0] >= 3 && closed[0] < 15) << "kept connection " << closed[0] << " gave way";
    server.Release();
    EXPECT_EQ(ExchangeOn(newcomer.fds[1], std::string()), 200) << "the newcomer's request";
}

// A woken connection's head is not taken for stalled while only its
// request thread is late: its first bytes were read ahead, so the kernel
// shows nothing unread, and nothing new came. Here its thread is held at
// the server lock after it was let in, past the time a head stalls in; a
// newcomer that sent its request whole takes the place of a parked one of
// an account holding the most, not that of the woken connection, which is
// served.
TEST(HTTPxCrowd, AWokenConnectionWhoseThreadIsLateHasNotStalled) {
    ProvenPlaces places;
    ASSERT_NO_FATAL_FAILURE(places.Start());
    TestServer& server = places.server;
    server.CloseGate(1);  // the woken connection's admission passes
    const std::string next = ProvenPlaces::Session(0);
    const auto tSent = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(places.kept.fds[0], next.data(), next.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(next.size()));
    ASSERT_TRUE(WaitUntil([&] { return server.Gated() >= 1; })) << "the woken connection's thread";
    ASSERT_EQ(server.GetRequestThreadCount(), 1u) << "the woken connection let in";
    // Long past a stall, and still short of a slow head's second.
    std::this_thread::sleep_until(tSent + 500ms);
    places.HandOverNewcomer();
    const bool bInTime = std::chrono::steady_clock::now() - tSent < 1s;
    server.OpenGate();
    const int nWoken = ExchangeOn(places.kept.fds[0], std::string());
    server.Release();
    EXPECT_EQ(ExchangeOn(places.newcomer.fds[1], std::string()), 200) << "the newcomer's request";
    if (!bInTime) GTEST_SKIP() << "the test was held back past a second: the woken head was slow by then";
    EXPECT_EQ(nWoken, 200) << "the woken connection's request";
}

// The same by the address's door: one account's session on as many
// connections as its address may hold (4 here), parked, proven: a new
// connection of that address, a monitor's signed request, is served in the
// place of one of them, and the others stay.
TEST(HTTPxCrowd, ProvenConnectionsFillingTheirAddressGiveWayToANewcomer) {
    vl::comm::StartNetworking();
    TestServer server;
    const std::uint16_t port = StartClear(
        server, [](TestServer& s) { return s.SetMaxRequestThreadsPerClient(4) && s.SetKeepAliveLinger(0); });
    ASSERT_NE(port, 0);
    const std::string session = "GET /session HTTP/1.1\r\nHost: h\r\nCookie: S=good\r\n\r\n";
    Descriptors tabs;
    for (std::size_t i = 0; i < 4; ++i) {
        tabs.fds.push_back(ConnectFrom("127.0.5.1", port));
        EXPECT_EQ(ExchangeOn(tabs.fds.back(), session), 200) << "the session's connection " << i;
        ASSERT_TRUE(WaitUntil([&] { return server.GetParkedConnectionCount() == i + 1; })) << i;
    }
    Descriptors monitor;
    monitor.fds.push_back(ConnectFrom("127.0.5.1", port));
    EXPECT_EQ(ExchangeOn(monitor.fds[0], SignedPost(kXml)), 200) << "a monitor's new connection";
    int nServed = 0;
    for (int fd : tabs.fds) nServed += ExchangeOn(fd, session, 2s) == 200 ? 1 : 0;
    EXPECT_EQ(nServed, 3);
}

// A crowd of 60 addresses whose heads stall (a few bytes, then nothing),
// each reopening its connection as soon as it is closed or once it has held
// it 700 ms, keeps the server at its cap (16 here) with heads under a
// second old. A newcomer that sends its request at once takes the place of
// a head that has stalled, whatever its address did before: requests from
// fresh addresses are served. (The crowd came at once, so its heads are
// young together for a quarter second out of each 0.7: a request may try
// three times, 0.3 s apart, as a user reloads.)
TEST(HTTPxCrowd, FreshAddressesAreServedThroughAStallingCrowd) {
    vl::comm::StartNetworking();
    TestServer server;
    const std::uint16_t port = StartClear(server, [](TestServer& s) { return s.SetMaxRequestThreads(16); });
    ASSERT_NE(port, 0);
    ReconnectingCrowd crowd(port, 10, 60, 700ms);
    ASSERT_TRUE(WaitUntil([&] { return crowd.Opens() >= 200; }));
    std::this_thread::sleep_for(1s);  // its heads have had the time to stall
    const std::string show = "GET /show HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    int nServed = 0;
    std::string failed;
    for (int i = 0; i < 10; ++i) {
        const std::string from = "127.0.9." + std::to_string(1 + i);
        for (int attempt = 0; attempt < 3; ++attempt) {
            Descriptors fresh;
            fresh.fds.push_back(ConnectFrom(from.c_str(), port));
            const int status = ExchangeOn(fresh.fds[0], show);
            if (status == 200) {
                ++nServed;
                break;
            }
            failed += " " + from + ":" + std::to_string(status);
            std::this_thread::sleep_for(300ms);
        }
    }
    EXPECT_EQ(nServed, 10) << "failed:" << failed << "; crowd opens: " << crowd.Opens();
}

// A request on a new connection from the address, tried up to three times
// 0.3 s apart (as a user reloads, or a monitor retries): the last status, 0
// when nothing came.
int ServedFrom(const std::string& from, std::uint16_t port, const std::string& request) {
    int status = 0;
    for (int attempt = 0; attempt < 3 && status != 200; ++attempt) {
        if (attempt != 0) std::this_thread::sleep_for(300ms);
        Descriptors conn;
        conn.fds.push_back(ConnectFrom(from.c_str(), port));
        status = ExchangeOn(conn.fds[0], request);
    }
    return status;
}

// The log-on page, and a valid session of the account, on a kept-alive
// connection.
const std::string kShow = "GET /show HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
std::string SessionOf(int account) {
    return "GET /session HTTP/1.1\r\nHost: h\r\nCookie: S=good" + std::to_string(account) + "\r\n\r\n";
}

// Kept-alive connections of accounts' sessions, each account from an
// address of its own (CrowdAddress(first + account)): each connection proves
// itself with the account's session, asks again every interval, and is
// reopened at once when the server closes or refuses it, as browsers and
// scripts reload. More of them than the server's cap keep it full of proven
// connections, their own newcomers knocking all the while.
class SessionCrowd {
public:
    SessionCrowd(std::uint16_t port, int first, int accounts, int each, std::chrono::milliseconds interval)
        : m_xHeld(static_cast<std::size_t>(accounts)),
          m_thread([=, this] { Run(port, first, accounts, each, interval); }) {}
    ~SessionCrowd() {
        m_bStop = true;
        m_thread.join();
    }
    std::uint64_t Opens() const { return m_ullOpens.load(); }
    std::uint64_t Served() const { return m_ullServed.load(); }
    // The connections of each account that were served and are still open,
    // as far as the crowd has seen.
    std::vector<int> Held() const {
        std::lock_guard<std::mutex> guard(m_xLock);
        return m_xHeld;
    }

private:
    struct Member {
        int fd = -1;
        bool bConnecting = false;
        bool bServed = false;  // a reply came on this connection
        bool bAsked = false;   // a request out, its reply not yet whole
        std::string reply;
        std::chrono::steady_clock::time_point tNext;
    };
    void Run(std::uint16_t port, int first, int accounts, int each, std::chrono::milliseconds interval) {
        std::vector<Member> crowd(static_cast<std::size_t>(accounts * each));
        std::vector<pollfd> polls(crowd.size());
        auto ask = [&](Member& m, int account) {
            const std::string request = SessionOf(account);
            m.bAsked = ::send(m.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(request.size());
            m.reply.clear();
            return m.bAsked;
        };
        auto drop = [&](Member& m) {
            ::close(m.fd);
            m.fd = -1;
            if (!std::exchange(m.bServed, false)) return;
            std::lock_guard<std::mutex> guard(m_xLock);
            --m_xHeld[static_cast<std::size_t>(&m - crowd.data()) / static_cast<std::size_t>(each)];
        };
        while (!m_bStop.load()) {
            const auto tNow = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < crowd.size(); ++i) {
                Member& m = crowd[i];
                const int account = static_cast<int>(i) / each;
                if (m.fd < 0) {
                    m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                    sockaddr_in sa{};
                    sa.sin_family = AF_INET;
                    ::inet_pton(AF_INET, CrowdAddress(first + account).c_str(), &sa.sin_addr);
                    m.bConnecting = false;
                    if (::bind(m.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
                        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                        sa.sin_port = htons(port);
                        m.bConnecting = ::connect(m.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 ||
                                        errno == EINPROGRESS;
                    }
                    if (!m.bConnecting) drop(m);
                } else if (!m.bConnecting && !m.bAsked && tNow >= m.tNext && !ask(m, account)) {
                    drop(m);
                }
                polls[i] = pollfd{m.fd, static_cast<short>(m.bConnecting ? POLLOUT : POLLIN), 0};
            }
            if (::poll(polls.data(), polls.size(), 5) <= 0) continue;
            for (std::size_t i = 0; i < crowd.size(); ++i) {
                Member& m = crowd[i];
                if (m.fd < 0 || polls[i].revents == 0) continue;
                if (m.bConnecting) {
                    int error = 0;
                    socklen_t length = sizeof(error);
                    m.bConnecting = false;
                    if ((polls[i].revents & POLLOUT) == 0 ||
                        ::getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
                        !ask(m, static_cast<int>(i) / each)) {
                        drop(m);
                        continue;
                    }
                    ++m_ullOpens;
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(m.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n <= 0 || !m.bAsked) {
                    drop(m);  // closed, or refused
                    continue;
                }
                m.reply.append(buffer, static_cast<std::size_t>(n));
                // The session's answer is "ok", anything else a refusal;
                // judged once whole (its head and body may come apart).
                const std::size_t head = m.reply.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                const std::size_t at = m.reply.find("\r\nContent-Length: ");
                const std::size_t length = at < head ? std::stoul(m.reply.substr(at + 18)) : 0;
                if (m.reply.size() < head + 4 + length) continue;
                if (m.reply.rfind("HTTP/1.1 200 ", 0) != 0 || m.reply.compare(head + 4, length, "ok") != 0) {
                    drop(m);
                    continue;
                }
                ++m_ullServed;
                if (!std::exchange(m.bServed, true)) {
                    std::lock_guard<std::mutex> guard(m_xLock);
                    ++m_xHeld[i / static_cast<std::size_t>(each)];
                }
                m.bAsked = false;
                m.tNext = std::chrono::steady_clock::now() + interval;
            }
        }
        for (const Member& m : crowd)
            if (m.fd >= 0) ::close(m.fd);
    }
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_ullOpens{0};
    std::atomic<std::uint64_t> m_ullServed{0};
    mutable std::mutex m_xLock;
    std::vector<int> m_xHeld;  // by account
    std::thread m_thread;
};

// Accounts whose kept-alive connections proved themselves with a session
// and then send a form one byte every 200 ms hold every place they can, and
// a crowd of 60 addresses (heads of a few bytes, reconnecting) knocks beside
// them. Being proven spares a connection while it is served or parked, not
// while its request arrives slowly: a monitor's signed request and a fresh
// address's request on new connections are served, as they are before the
// accounts come (the control). Rows: four accounts of four connections each
// (the server's cap of 16 together, each within its bound of 4), and one
// account on the four places its address may hold, the monitor's address.
TEST(HTTPxCrowd, ProvenSlowBodiesGiveWayToASignedRequestAndAFreshAddress) {
    struct Row {
        const char* name;
        int accounts;
        std::uint32_t perAddressCap;
        bool bMonitorsAddress;  // the accounts' connections come from the monitor's address
    };
    const Row rows[] = {{"several accounts", 4, 32, false},
                        {"one account at the monitor's address", 1, 4, true}};
    vl::comm::StartNetworking();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestServer server;
        const std::uint16_t port = StartClear(server, [&](TestServer& s) {
            return s.SetMaxRequestThreads(16) && s.SetMaxRequestThreadsPerClient(row.perAddressCap) &&
                   s.SetKeepAliveLinger(0);
        });
        ASSERT_NE(port, 0);
        const std::string monitor = "127.0.10.1";
        auto accountAddress = [&](int account) {
            return row.bMonitorsAddress ? monitor : "127.0.10." + std::to_string(10 + account);
        };
        ReconnectingCrowd crowd(port, 100, 60, 700ms);
        ASSERT_TRUE(WaitUntil([&] { return crowd.Opens() >= 200; }));
        EXPECT_EQ(ServedFrom(monitor, port, SignedPost(kXml)), 200) << "the control: a signed request";
        EXPECT_EQ(ServedFrom("127.0.10.100", port, kShow), 200) << "the control: a fresh address";

        Descriptors slow;
        for (int account = 0; account < row.accounts; ++account) {
            for (int i = 0; i < 4; ++i) {
                // Each takes a place of the crowd's (the crowd's heads are
                // young together now and then: tried again a while later).
                int status = 0;
                for (int attempt = 0; attempt < 10 && status != 200; ++attempt) {
                    if (attempt != 0) {
                        ::close(slow.fds.back());
                        slow.fds.pop_back();
                        std::this_thread::sleep_for(300ms);
                    }
                    slow.fds.push_back(ConnectFrom(accountAddress(account).c_str(), port));
                    status = ExchangeOn(slow.fds.back(), SessionOf(account));
                }
                ASSERT_EQ(status, 200) << "account " << account << ", connection " << i;
                const std::string head = "POST /show HTTP/1.1\r\nHost: h\r\nCookie: S=good" +
                                         std::to_string(account) +
                                         "\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n";
                ASSERT_EQ(::send(slow.fds.back(), head.data(), head.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(head.size()));
            }
        }
        Repeating trickle(200ms, [&] {
            for (int fd : slow.fds) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        std::this_thread::sleep_for(1500ms);  // the bodies are slow now
        EXPECT_EQ(ServedFrom(monitor, port, SignedPost(kXml)), 200) << "a signed request";
        EXPECT_EQ(ServedFrom("127.0.10.101", port, kShow), 200) << "a fresh address";
        std::cout << row.name << ": crowd opens " << crowd.Opens() << "\n";
    }
}

// Twelve accounts, each from an address of its own, keep five connections
// each alive (60 for the server's 32 places, each account within its bound
// of 8): every place is proven, and the connections closed reconnect at
// once. Between newcomers, one from an address that holds nothing takes the
// place of the prover holding the most, before one from an address that
// already holds many: ten fresh addresses and a monitor's signed request on
// new connections are served, as before the crowd (the control).
TEST(HTTPxCrowd, AFreshAddressIsServedBesideManyAccountsKeptAlive) {
    vl::comm::StartNetworking();
    TestServer server;
    const std::uint16_t port = StartClear(
        server, [](TestServer& s) { return s.SetMaxRequestThreads(32) && s.SetKeepAliveLinger(0); });
    ASSERT_NE(port, 0);
    EXPECT_EQ(ServedFrom("127.0.11.1", port, kShow), 200) << "the control";
    SessionCrowd crowd(port, 300, 12, 5, 1s);
    // The crowd has settled: it holds every place, proven, and no account
    // holds less than half of what the one holding the most does, so none
    // of its own newcomers takes a place any more; they knock all the
    // while. Until then places pass from account to account (as they do
    // again for a moment after a fresh address has left), each newcomer
    // unproven while its request is read, and at the cap nothing gives way
    // to a fresh address meanwhile.
    auto settled = [&] {
        const std::vector<int> held = crowd.Held();
        const auto [least, most] = std::minmax_element(held.begin(), held.end());
        return std::accumulate(held.begin(), held.end(), 0) == 32 && *least * 2 >= *most;
    };
    ASSERT_TRUE(WaitUntil([&] { return crowd.Opens() >= 200 && settled(); }))
        << "opens " << crowd.Opens() << ", served " << crowd.Served();
    std::string failed;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(WaitUntil(settled)) << i;
        const std::string from = "127.0.11." + std::to_string(10 + i);
        const int status = ServedFrom(from, port, kShow);
        if (status != 200) failed += " " + from + ":" + std::to_string(status);
    }
    EXPECT_TRUE(failed.empty()) << "fresh addresses refused:" << failed << "; crowd opens " << crowd.Opens();
    ASSERT_TRUE(WaitUntil(settled));
    EXPECT_EQ(ServedFrom("127.0.11.50", port, SignedPost(kXml)), 200) << "a monitor's new connection";
    std::cout << "crowd opens " << crowd.Opens() << ", served " << crowd.Served() << "\n";
}

// The first flight of this library's TLS client (its ClientHello record),
// as a crowd replays it; empty when none came.
std::string CaptureClientHello() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(sa);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        ::close(listener);
        return std::string();
    }
    std::thread client([port = ntohs(sa.sin_port)] {
        vl::comm::VLSocket s("127.0.0.1", port, true);
        s.SetCAFile(TestPki::Get().caFile);
        s.SetConnectTimeout(10);
        (void)s.Connect();  // fails once the hello is read and the connection closed
    });
    std::string hello;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        char buffer[4096];
        const ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(fd, buffer, sizeof(buffer), 0) : 0;
        if (n <= 0) break;
        hello.append(buffer, static_cast<std::size_t>(n));
        if (hello.size() >= 5 && hello.size() >= 5u + ((static_cast<unsigned char>(hello[3]) << 8) |
                                                       static_cast<unsigned char>(hello[4])))
            break;
    }
    if (fd >= 0) ::close(fd);
    ::close(listener);
    client.join();
    return hello;
}

// A request over TLS on a new connection (from 127.0.0.1), tried up to three
// times 0.3 s apart: the last status, 0 when nothing came.
int ServedOverTLS(std::uint16_t port, const std::string& request) {
    int status = 0;
    for (int attempt = 0; attempt < 3 && status != 200; ++attempt) {
        if (attempt != 0) std::this_thread::sleep_for(300ms);
        vl::comm::VLSocket s("127.0.0.1", port, true);
        s.SetCAFile(TestPki::Get().caFile);
        s.SetConnectTimeout(10);
        std::string line;
        status = s.Connect() && s.Send(request, static_cast<std::int32_t>(request.size())) &&
                         s.ReceiveString(line, 8192) && line.size() >= 12
                     ? std::atoi(line.c_str() + 9)
                     : 0;
    }
    return status;
}

// A crowd of 60 addresses over TLS that sends a whole ClientHello and then
// stalls, reconnecting as soon as it is closed or once it has held its
// connection 700 ms, keeps the server at its cap (16 here): every newcomer of
// it sent its first flight whole, as a client on its way does. A fresh
// address's chance does not fall with the crowd's rate: once the crowd's
// handshakes have given way a few times for stalling, its newcomers take no
// stalled place any more, and the fresh address's requests are served, as
// they are beside the same crowd sending part of its hello (the control).
TEST(HTTPxCrowd, AFreshAddressIsServedThroughACrowdStallingAfterItsHello) {
    if (!TestPki::Get().ok) GTEST_SKIP() << "openssl could not make the test certificates";
    vl::comm::StartNetworking();
    const std::string hello = CaptureClientHello();
    ASSERT_GT(hello.size(), 5u);
    TestServer server;
    ASSERT_TRUE(server.SetIPAddress("127.0.0.1") && server.SetSecurePort(kHTTPxAnyPort) &&
                server.SetCertificateFile(TestPki::Get().serverPem) && server.AddSignature(TestSigner()) &&
                server.SetMaxRequestThreads(16) && server.Create());
    server.Resume();
    const std::uint16_t port = server.GetListenerPort(0);
    ASSERT_NE(port, 0);
    for (const bool bWhole : {false, true}) {
        SCOPED_TRACE(bWhole ? "a whole hello" : "part of a hello (the control)");
        ReconnectingCrowd crowd(port, 400 + (bWhole ? 60 : 0), 60, 700ms,
                                bWhole ? hello : hello.substr(0, 6));
        ASSERT_TRUE(WaitUntil([&] { return crowd.Opens() >= 200; }));
        // Its handshakes have had the time to stall, and to give way a few
        // times each to its own newcomers.
        std::this_thread::sleep_for(4s);
        int nServed = 0;
        std::string statuses;
        for (int i = 0; i < 10; ++i) {
            const int status = ServedOverTLS(port, kShow);
            nServed += status == 200 ? 1 : 0;
            statuses += " " + std::to_string(status);
        }
        EXPECT_EQ(nServed, 10) << "statuses:" << statuses << "; crowd opens " << crowd.Opens();
        std::cout << (bWhole ? "whole" : "partial") << " hellos: crowd opens " << crowd.Opens() << "\n";
    }
}

// A newcomer let in for a connection that gave way waits for its close on
// its own request thread: meanwhile the process's listeners keep accepting.
// One server (cap 4) holds four connections whose requests are held before
// they are authorized (still being read, slow after a second); a newcomer
// takes the place of one, whose thread is held, so the newcomer waits. A
// burst of 40 requests to another server in the process is served meanwhile
// (and before, the control), and the newcomer is served once the connection
// that gave way has ended.
TEST(HTTPxCrowd, ListenersKeepAcceptingWhileANewcomerWaitsForRoom) {
    vl::comm::StartNetworking();
    TestServer held, other;
    held.holdPrefix = "127.0.8.";
    const std::uint16_t heldPort = StartClear(held, [](TestServer& s) { return s.SetMaxRequestThreads(4); });
    const std::uint16_t otherPort = StartClear(other);
    ASSERT_NE(heldPort, 0);
    ASSERT_NE(otherPort, 0);
    const std::string show = "GET /show HTTP/1.1\r\nHost: h\r\n\r\n";
    auto burst = [&]() {
        Descriptors conns;
        for (int i = 0; i < 40; ++i) {
            conns.fds.push_back(ConnectFrom(("127.0.6." + std::to_string(1 + i)).c_str(), otherPort));
            (void)::send(conns.fds.back(), show.data(), show.size(), MSG_NOSIGNAL);
        }
        int n = 0;
        for (int fd : conns.fds) n += ReplyOn(fd).rfind("HTTP/1.1 200 ", 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(burst(), 40) << "the control";
    Descriptors slow;
    for (int i = 0; i < 4; ++i) {
        slow.fds.push_back(ConnectFrom(("127.0.8." + std::to_string(1 + i)).c_str(), heldPort));
        ASSERT_EQ(::send(slow.fds.back(), show.data(), show.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(show.size()));
    }
    ASSERT_TRUE(held.WaitHeld(4));
    std::this_thread::sleep_for(1100ms);  // slow now
    Descriptors newcomer;
    newcomer.fds.push_back(ConnectFrom("127.0.9.1", heldPort));
    ASSERT_EQ(::send(newcomer.fds[0], show.data(), show.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(show.size()));
    EXPECT_EQ(burst(), 40) << "while the newcomer waits";
    pollfd p{newcomer.fds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the newcomer was answered before the burst: "
                                   << ReplyOn(newcomer.fds[0]);
    held.Release();
    EXPECT_EQ(ReplyOn(newcomer.fds[0]).rfind("HTTP/1.1 200 ", 0), 0u);
}

// 200 addresses each hold one piece (64 KiB) of a 1,000,000-byte message
// that stopped arriving: 12.5 MiB of the 64 MiB budget. Shares bind only when
// the budget is short, so a 60 KB form (charged at its parse cost) and a
// 400 KB signed message of another address are read and served.
TEST(HTTPxCrowd, HeldPiecesLeaveABudgetWithRoomToOthers) {
    vl::comm::StartNetworking();
    TestServer server;
    const std::uint16_t port = StartClear(server, [](TestServer& s) { return s.SetTimeout(60); });
    ASSERT_NE(port, 0);
    const std::string head =
        "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nContent-Length: 1000000\r\n\r\n<";
    Descriptors holders;
    for (int i = 0; i < 200; ++i) {
        const std::string from = "127.0.0." + std::to_string(10 + i);
        holders.fds.push_back(ConnectFrom(from.c_str(), port));
        ASSERT_GE(holders.fds.back(), 0) << from;
        ASSERT_EQ(::send(holders.fds.back(), head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.GetUnauthenticatedBytes() == 200 * 65536; }))
        << server.GetUnauthenticatedBytes();
    // A rule preview's form: 250 rules of a few fields each.
    std::string form;
    for (int i = 0; form.size() < 60700; ++i)
        form += (i == 0 ? "" : "&") +
                ("rule" + std::to_string(i) + "=member%3Dof%20group%20number%20" + std::to_string(i));
    Descriptors other;
    other.fds.push_back(ConnectFrom("127.0.0.1", port));
    EXPECT_EQ(
        ExchangeOn(other.fds[0],
                   "POST /show HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " +
                       std::to_string(form.size()) + "\r\n\r\n" + form),
        200);
    const std::string message =
        "<?xml version=\"1.0\"?><RECORD><A>" + std::string(400000, 'a') + "</A></RECORD>";
    EXPECT_EQ(ExchangeOn(other.fds[0], SignedPost(message)), 200);
    for (int fd : holders.fds) EXPECT_FALSE(FdServer::Closed(fd, 0ms));
}

// While the budget (1 MiB here) has room, one address's bodies are read
// beyond its share; once another address needs the room, the body of the
// address over its share that waits longest gives way.
TEST(HTTPxCrowd, ABodyOverItsShareGivesWayOnceTheBudgetIsShort) {
    vl::comm::StartNetworking();
    TestServer server;
    const std::uint16_t port = StartClear(
        server, [](TestServer& s) { return s.SetTimeout(60) && s.SetMaxUnauthenticatedBytes(1 << 20); });
    ASSERT_NE(port, 0);
    constexpr std::size_t kBody = 300000;
    const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(kBody) + "\r\n\r\n";
    // All but the last byte: each body holds all of its pieces.
    const std::string most = head + std::string(kBody - 1, 'x');
    Descriptors bodies;
    for (int i = 0; i < 3; ++i) {
        bodies.fds.push_back(ConnectFrom("127.0.0.5", port));
        ASSERT_GE(bodies.fds.back(), 0);
        (void)::send(bodies.fds.back(), most.data(), most.size(), MSG_NOSIGNAL);
    }
    EXPECT_TRUE(WaitUntil([&] { return server.GetUnauthenticatedBytes() == 3 * kBody; }))
        << server.GetUnauthenticatedBytes();
    for (int fd : bodies.fds) EXPECT_FALSE(FdServer::Closed(fd, 0ms));
    Descriptors other;
    other.fds.push_back(ConnectFrom("127.0.0.6", port));
    const std::string message = "<?xml version=\"1.0\"?><A>" + std::string(kBody, 'a') + "</A>";
    EXPECT_EQ(ExchangeOn(other.fds[0], SignedPost(message)), 200);
    int nRefused = 0;
    for (int fd : bodies.fds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && ReplyOn(fd).rfind("HTTP/1.1 503 ", 0) == 0) ++nRefused;
    }
    EXPECT_EQ(nRefused, 1);
}

// The descriptors and threads of a server process at its cap (16 here),
// sampled while a crowd's slow heads give way to its newcomers: a connection
// that gave way counts until its descriptor is closed, so the server never
// holds more connections than its cap, the newcomers waiting for those that
// gave way (8 at most, each on its request thread) and the one being let in.
// The server's own count of the connections it serves, which a connection
// leaves only once its descriptor is closed, has no slack: a newcomer let in
// before the one that gave way had closed passes it at once, where the
// descriptors show it only by a margin.
TEST(HTTPxCrowd, ConnectionsThatGiveWayCountUntilClosed) {
    FdServer server(1024, 64, 16, 32);
    ASSERT_TRUE(server.ready);
    auto count = [&](const std::string& what) {
        if (what == "fd") {
            std::size_t n = 0;
            for ([[maybe_unused]] const auto& entry :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid) + "/fd"))
                ++n;
            return n;
        }
        std::ifstream status("/proc/" + std::to_string(server.pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Threads:", 0) == 0) return static_cast<std::size_t>(std::stoul(line.substr(8)));
        }
        return std::size_t{0};
    };
    ASSERT_EQ(server.Count(), std::make_pair(0, 0));
    const std::size_t nBaseFds = count("fd");
    const std::size_t nBaseThreads = count("threads");
    std::size_t nMostFds = 0, nMostThreads = 0;
    int nMostServed = 0, nMostParked = 0;
    {
        // Heads held 1.5 s: slow after one, and then they give way.
        ReconnectingCrowd crowd(server.port, 10, 48, 1500ms);
        const auto tEnd = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < tEnd) {
            nMostFds = std::max(nMostFds, count("fd"));
            nMostThreads = std::max(nMostThreads, count("threads"));
            const auto [nParked, nServed] = server.Count();
            nMostServed = std::max(nMostServed, nServed);
            nMostParked = std::max(nMostParked, nParked);
        }
        EXPECT_GT(crowd.Opens(), 100u);
    }
    // A head is never whole, so none parks.
    EXPECT_EQ(nMostParked, 0);
    EXPECT_LE(nMostServed, 16 + 8);
    // The connections, the newcomers waiting, and the one the listener is
    // letting in; and one for the reading of /proc, which is no snapshot (a
    // descriptor closed after it was listed and one opened further on count
    // both).
    EXPECT_LE(nMostFds, nBaseFds + 16 + 8 + 1 + 1);
    // A request thread for each, and the idle ones (16).
    EXPECT_LE(nMostThreads, nBaseThreads + 16 + 8 + 16 + 1);
}

// --- Configuration and lifecycle ---------------------------------------------------

TEST(HTTPxServerConfig, SettersSignaturesAndCreate) {
    vl::comm::StartNetworking();
    TestServer s;
    EXPECT_FALSE(s.SetSecurePort(kHTTPxAnyPort + 1));
    EXPECT_FALSE(s.SetClearPort(70000));
    EXPECT_FALSE(s.SetKeepAliveLinger(-1));
    EXPECT_EQ(s.GetKeepAliveLinger(), kHTTPxDefaultKeepAliveLingerMs);
    EXPECT_FALSE(s.SetMaxRequestThreadsPerClient(0));
    EXPECT_FALSE(s.SetHandshakeTimeout(0));
    EXPECT_FALSE(s.SetHeadTimeout(-1));
    EXPECT_FALSE(s.SetMaxUnauthenticatedBytes(-1));
    EXPECT_EQ(s.GetMaxRequestThreadsPerClient(), 32u);
    EXPECT_EQ(s.GetHandshakeTimeout(), 5);
    EXPECT_EQ(s.GetHeadTimeout(), 5);
    EXPECT_EQ(s.GetMaxUnauthenticatedBytes(), 64 << 20);
    EXPECT_FALSE(s.SetIPAddress("no-such-host.invalid"));
    EXPECT_FALSE(s.AddSignature(VLXMLMessageSignature()));
    EXPECT_FALSE(s.CanCreate());  // signature required but none accepted
    ASSERT_TRUE(s.AddSignature(TestSigner()));
    VLXMLMessageSignature same;
    same.Set(u"TestMonitorID", u"x", u"y");
    EXPECT_FALSE(s.AddSignature(same));  // identity already there: the first entry stays
    EXPECT_FALSE(s.CanCreate());         // no address
    ASSERT_TRUE(s.SetIPAddress("localhost"));
    EXPECT_EQ(s.GetIPAddress(), "127.0.0.1");
    EXPECT_FALSE(s.CanCreate());  // no port
    ASSERT_TRUE(s.SetSecurePort(kHTTPxAnyPort));
    ASSERT_TRUE(s.SetCertificateFile("/nonexistent/cert.pem"));
    EXPECT_FALSE(s.Create());  // certificate missing

    ASSERT_TRUE(s.SetSecurePort(0));
    ASSERT_TRUE(s.SetClearPort(kHTTPxAnyPort));
    ASSERT_TRUE(s.Create());
    EXPECT_EQ(s.GetListenerCount(), 1u);
    EXPECT_TRUE(s.IsPaused());
    EXPECT_FALSE(s.SetClearPort(1234));  // not configurable once created
    EXPECT_TRUE(s.ClearSignatures());    // any time
    s.Shutdown(false);
    EXPECT_TRUE(s.SetClearPort(1234));
    EXPECT_TRUE(s.SetNoSignatureRequired(true));
    EXPECT_TRUE(s.CanCreate());
}

TEST(HTTPxServerConfig, FailedListenerStartShutsTheServerDown) {
    vl::comm::StartNetworking();
    // Hold the port so that the listener cannot bind it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    TestServer s;
    ASSERT_TRUE(s.SetIPAddress("127.0.0.1"));
    ASSERT_TRUE(s.SetClearPort(ntohs(sa.sin_port)));
    ASSERT_TRUE(s.AddSignature(TestSigner()));
    ASSERT_TRUE(s.Create());
    s.Resume();
    EXPECT_TRUE(s.IsStopped());
    EXPECT_EQ(s.GetListenerCount(), 0u);
    ::close(fd);
}

TEST(HTTPxClientConfig, CreateNeedsAMatchingSignatureSetup) {
    VLHTTPxSimpleClient c;
    EXPECT_FALSE(c.IsConfigured());
    EXPECT_EQ(c.Prepare(), VLR_CONFIG_MISSING);
    ASSERT_TRUE(c.SetHost(u"127.0.0.1"));
    c.Client().SetPort(9);
    EXPECT_TRUE(c.IsConfigured());
    // No signature required, but one is set: cannot be created.
    ASSERT_TRUE(c.Client().SetSignature(TestSigner()));
    EXPECT_FALSE(c.Client().CanCreate());
    EXPECT_EQ(c.Prepare(), VLR_CONFIG_MISSING);
    // Signature required, none there.
    c.Client().ClearSignature();
    c.Client().SetNoSignatureRequired(false);
    EXPECT_FALSE(c.IsConfigured());
    EXPECT_EQ(c.Prepare(), VLR_CONFIG_MISSING);
    ASSERT_TRUE(c.Client().SetSignature(TestSigner()));
    EXPECT_EQ(c.Prepare(), VLR_SUCCESS);
    EXPECT_FALSE(c.SetHost(u"other"));  // the client has its connection objects now
    // Nothing listens on port 9: the post fails with a transport error.
    std::string type, reply;
    EXPECT_NE(c.Post(kXml, type, reply), VLR_SUCCESS);
}

TEST(HTTPxClientInflate, ShortBuffersAndCaps) {
    std::string out;
    EXPECT_EQ(InflateGzip("abc", 4, out), VLR_INVALID_PARAMETER);
    if (!VLZLibLibrary::Instance().IsLoaded()) GTEST_SKIP() << "zlib not loaded";
    std::string gz;
    const std::string text(100000, 'z');
    ASSERT_EQ(VLZLibLibrary::Instance().Compress(text.size(), text.data(), VL_ZLIB_WINDOW_GZIP, gz),
              VLR_SUCCESS);
    ASSERT_EQ(InflateGzip(gz, gz.size(), out), VLR_SUCCESS);
    EXPECT_EQ(out, text);
    EXPECT_NE(InflateRawDeflate(gz, gz.size(), out), VLR_SUCCESS);
}

}  // namespace
}  // namespace vl
