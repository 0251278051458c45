// Signed heartbeats and page polls against the HTTPx server while 300 slow
// connections come from the client's own address (127.0.0.1), beside the same
// requests with no attack: the latency of each (median, 95th percentile), the
// requests not answered, and the ratio of the medians. The attack trickles a
// request head one byte a second on the clear port and never starts its TLS
// handshake on the secure one; a connection the server closes is opened again
// at once.
//
//   httpx_slow_bench [REQUESTS]   (default 200 of each kind per run)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/net/vl_httpx_client.h"
#include "common/net/vl_httpx_server.h"
#include "common/net/vl_net_startup.h"
#include "common/net/vl_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// The server registers this signer through AddSignature and each heartbeat client gets it through
// SetSignature, so both ends hold the same three strings and a change here reaches both.
vl::VLXMLMessageSignature Signer() {
    vl::VLXMLMessageSignature s;
    s.Set(u"BenchMonitorID", u"Ab", u"CdEfGh");
    return s;
}

class Server : public vl::VLHTTPxServer {
public:
    // Shutdown is called from the derived destructor, while the HandleRequest override still
    // exists. On the normal path main has already called it; on an early return this is the only
    // call.
    ~Server() override { Shutdown(false); }
    vl::VLResult HandleRequest(vl::VLHTTPxRequestContext& c) override {
        // Heartbeats searches the reply for this exact text, so changing it in one place only
        // would count every heartbeat as failed.
        if (c.m_bIsXMLMessage) return SendXMLResult(c, 0, "<CMDSTATUS>0</CMDSTATUS>");
        return SendResponse(c, "<html><body>status</body></html>", "text/html");
    }
    int ServerExtension(int) override { return 0; }
};

// The zeroed address leaves sin_port at 0, which makes the kernel choose an unused port on bind;
// getsockname then reads the choice back. The socket is closed so that the server can bind the
// port itself.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Slow connections from 127.0.0.1, held open and reopened when closed.
class Attack {
public:
    // Even slots take the clear port and odd ones the secure port, so 300 gives 150 of each. Slot
    // 0 is thus on the clear port, which Run relies on to tell the two kinds apart. The thread
    // starts in the body, not the initializer list, because m_stop and m_reopened are declared
    // after m_thread and must exist before Run uses them.
    Attack(std::uint16_t clearPort, std::uint16_t securePort, int count) {
        for (int i = 0; i < count; ++i) m_slots.push_back(Slot{-1, i % 2 == 0 ? clearPort : securePort, 0});
        m_thread = std::thread([this] { Run(); });
    }
    // The join must come before the closes, since Run polls and replaces these descriptors until
    // it sees m_stop, which can take one poll timeout.
    ~Attack() {
        m_stop = true;
        m_thread.join();
        for (Slot& s : m_slots)
            if (s.fd >= 0) ::close(s.fd);
    }
    long Reopened() const { return m_reopened.load(); }

private:
    // fd is -1 until Run opens the slot. sent counts the bytes accepted on the current connection
    // and is also the index of the next byte in kHead.
    struct Slot {
        int fd;
        std::uint16_t port;
        std::size_t sent;
    };
    // The connect does not block and its result is dropped: a refused connection shows up later as
    // an error event in Run's poll, which opens the slot again. Resetting sent makes the new
    // connection begin the head from its first byte.
    void Open(Slot& s) {
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(s.port);
        (void)::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        s.sent = 0;
    }
    void Run() {
        // The text stops inside a header value with no line end, so the filler bytes sent after it
        // only lengthen that value and the head is never complete.
        static const char kHead[] = "GET /QV/ServerStatus.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (Slot& s : m_slots) Open(s);
        auto nextByte = Clock::now();
        while (!m_stop) {
            // Rebuilt on each pass because Open changes the descriptors; entry i must stay slot i
            // for the loop below. The 100 ms timeout bounds how late a stop or the next byte's
            // turn is noticed.
            std::vector<pollfd> fds;
            for (const Slot& s : m_slots) fds.push_back(pollfd{s.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 100);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char scratch[512];
                // Data from the server is thrown away and the connection kept. A return of 0
                // (closed by the server) or an error falls through to the reopening.
                if (::recv(m_slots[i].fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
                ::close(m_slots[i].fd);
                Open(m_slots[i]);
                ++m_reopened;
            }
            if (Clock::now() < nextByte) continue;
            // Counted from now and not from the previous due time, so a late pass does not cause a
            // burst of catch-up bytes.
            nextByte = Clock::now() + std::chrono::seconds(1);
            for (Slot& s : m_slots) {
                if (s.port != m_slots[0].port) continue;  // the TLS ones stay silent
                // The head has 61 bytes without its terminating null: sent = 0 gives 'G', sent =
                // 60 the last space, and from 61 on each byte is 'x'. At one byte a second the
                // fixed part alone takes about a minute.
                const char c = s.sent < sizeof(kHead) - 1 ? kHead[s.sent] : 'x';
                // MSG_NOSIGNAL keeps a send on a closed connection from ending the process with
                // SIGPIPE. A byte that was not accepted leaves sent as it was and is tried again
                // in the next round.
                if (::send(s.fd, &c, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++s.sent;
            }
        }
    }
    // Only Run touches the slots while the thread lives, so they need no lock; the stop flag and
    // the counter cross threads and are atomic.
    std::vector<Slot> m_slots;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_reopened{0};
};

struct Figures {
    double median = 0, p95 = 0;
    int failed = 0;
};

// Failed requests appear only in the count, never in the times. With 200 samples the median is
// sorted element 100 (the upper of the middle two) and the 95th percentile element 190. With no
// samples both stay 0, which main checks before dividing.
Figures Summarize(std::vector<double> ms, int failed) {
    Figures f;
    f.failed = failed;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    return f;
}

// Signed heartbeats, one connection each (as a monitor sends them).
Figures Heartbeats(std::uint16_t port, bool secure, const std::string& ca, int n) {
    std::vector<double> ms;
    int failed = 0;
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><RECORD><HB>1</HB></RECORD>";
    for (int i = 0; i < n; ++i) {
        vl::VLHTTPxSimpleClient c;
        c.SetHost(u"127.0.0.1");
        c.Client().SetPort(port);
        c.Client().SetSecure(secure);
        c.Client().SetCAFile(ca);
        c.Client().SetKeepAlive(false);
        c.Client().SetXMLMessaging(true);
        c.Client().SetNoSignatureRequired(false);
        c.Client().SetSignature(Signer());
        c.SetPath(u"/QV/HB");
        std::string type, reply;
        // The client is set up before the clock starts, so the time covers the Post call alone. A
        // new client for each pass, with keep-alive off, makes every heartbeat pay for its own
        // connection.
        const auto t0 = Clock::now();
        const vl::VLResult r = c.Post(body, type, reply);
        const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r == 0 && reply.find("<CMDSTATUS>0</CMDSTATUS>") != std::string::npos) {
            ms.push_back(d);
        } else {
            ++failed;
        }
    }
    return Summarize(std::move(ms), failed);
}

// A browser's page poll: one GET on a connection of its own.
Figures PagePolls(std::uint16_t port, bool secure, const std::string& ca, int n) {
    std::vector<double> ms;
    int failed = 0;
    const std::string request =
        "GET /QV/ServerStatus.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < n; ++i) {
        // Here the clock starts before the socket is made and stops after the first received line;
        // the rest of the page is not read.
        const auto t0 = Clock::now();
        vl::comm::VLSocket s("127.0.0.1", port, secure);
        s.SetCAFile(ca);
        s.SetConnectTimeout(10);
        std::string line;
        // "HTTP/1.1 " is nine characters long, so the three characters from index 9 are the status
        // code.
        const bool ok = s.Connect() && s.Send(request, static_cast<std::int32_t>(request.size())) &&
                        s.ReceiveString(line, 8192) && line.compare(9, 3, "200") == 0;
        const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ok) {
            ms.push_back(d);
        } else {
            ++failed;
        }
    }
    return Summarize(std::move(ms), failed);
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number becomes 0: no requests are sent and the table shows zeros.
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    vl::comm::StartNetworking();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qv-slow-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string(),
                      pem = (dir / "server.pem").string();
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1 && cat '" + cert + "' '" + key + "' > '" + pem + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "httpx_slow_bench: openssl could not make the certificate\n");
        return 1;
    }
    const std::uint16_t clearPort = FreePort(), securePort = FreePort();
    Server server;
    if (!server.SetIPAddress("127.0.0.1") || !server.SetClearPort(clearPort) ||
        !server.SetSecurePort(securePort) || !server.SetCertificateFile(pem) ||
        !server.AddSignature(Signer()) || !server.Create()) {
        std::fprintf(stderr, "httpx_slow_bench: the server could not be configured\n");
        return 1;
    }
    server.Resume();

    struct Kind {
        const char* name;
        bool secure;
        bool heartbeat;
    };
    // calm and attacked are both filled in this order, and the table pairs them with these names
    // by index.
    const Kind kinds[] = {{"heartbeat HTTP", false, true},
                          {"heartbeat HTTPS", true, true},
                          {"page poll HTTP", false, false},
                          {"page poll HTTPS", true, false}};
    auto measure = [&](const Kind& k) {
        const std::uint16_t port = k.secure ? securePort : clearPort;
        return k.heartbeat ? Heartbeats(port, k.secure, cert, n) : PagePolls(port, k.secure, cert, n);
    };
    std::vector<Figures> calm, attacked;
    // The whole baseline is taken before the first slow connection exists.
    for (const Kind& k : kinds) calm.push_back(measure(k));
    long reopened = 0;
    {
        Attack attack(clearPort, securePort, 300);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood in place
        for (const Kind& k : kinds) attacked.push_back(measure(k));
        // Read inside the block, because its end destroys attack, which joins the thread and
        // closes the slow connections before the server is shut down.
        reopened = attack.Reopened();
    }
    std::printf(
        "%d requests of each kind, one connection each; attack: 300 slow connections from 127.0.0.1 "
        "(clear: a head byte a second; TLS: no handshake), %ld closed by the server and reopened\n",
        n, reopened);
    std::printf("%-16s %22s %22s %10s %8s\n", "", "no attack ms (med/p95)", "attack ms (med/p95)",
                "unanswered", "ratio");
    // The ratio divides the medians, so 2 ms calm and 3 ms under the slow connections print 1.50x;
    // a calm median of 0 prints 0.00x instead of dividing by zero.
    for (std::size_t i = 0; i < calm.size(); ++i) {
        std::printf("%-16s %10.2f / %9.2f %10.2f / %9.2f %5d/%-5d %7.2fx\n", kinds[i].name, calm[i].median,
                    calm[i].p95, attacked[i].median, attacked[i].p95, calm[i].failed, attacked[i].failed,
                    calm[i].median > 0 ? attacked[i].median / calm[i].median : 0.0);
    }
    server.Shutdown(false);
    std::filesystem::remove_all(dir);
    return 0;
}
