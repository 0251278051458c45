// An HTTPx server in a process of its own with a low descriptor limit, for
// httpx_tests: what happens when connections or other files use up the
// descriptors must not touch the test process.
//
//   httpx_fd_server PORT NOFILE RESERVE MAX_THREADS PER_CLIENT IDLE_THREADS
//
// Listens on the loopback port (clear; 0: one the system chooses), answers every request with 200 (a
// form post and a signed message after their bodies were read and checked),
// puts "X-Content-Type-Options: nosniff" on every answer, keeps kept-alive
// connections parked at once (linger 0), and prints
// "READY <port>". Then reads commands from stdin, one a line:
//   fill   opens /dev/null until the descriptors run out: "FILLED <n>"
//   free   closes them again: "FREED"
//   count  "COUNT <parked> <served>"
// and stops at the end of stdin.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/net/vl_httpx_server.h"
#include "common/net/vl_net_startup.h"

namespace {

// Plain reads and writes: the program may run out of descriptors, and the
// stream library's objects are left out of that.
void Say(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool NextLine(std::string& pending, std::string& line) {
    for (;;) {
        const std::size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        char buffer[256];
        const ssize_t n = ::read(0, buffer, sizeof(buffer));
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

class OkServer : public vl::VLHTTPxServer {
public:
    ~OkServer() override { Shutdown(false); }
    vl::VLResult HandleRequest(vl::VLHTTPxRequestContext& c) override {
        return SendResponse(c, "ok", c.m_bIsXMLMessage ? "text/xml" : "text/plain");
    }
    int ServerExtension(int) override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: httpx_fd_server PORT NOFILE RESERVE MAX_THREADS PER_CLIENT IDLE_THREADS\n");
        return 2;
    }
    // Only what this program opens counts against its limit.
    ::close_range(3, ~0U, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::strtoul(argv[2], nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    vl::comm::StartNetworking();
    OkServer server;
    vl::VLXMLMessageSignature signer;
    signer.Set(u"TestMonitorID", u"Ab", u"CdEfGh");
    bool bOk =
        server.SetIPAddress("127.0.0.1") &&
        server.SetClearPort(std::strtoul(argv[1], nullptr, 10) != 0
                                ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10))
                                : vl::kHTTPxAnyPort) &&
        server.AddSignature(signer) &&
        server.SetDescriptorReserve(static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10))) &&
        server.SetMaxRequestThreads(static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))) &&
        server.SetMaxRequestThreadsPerClient(
            static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10))) &&
        server.SetKeepAliveLinger(0) &&
        server.SetMaxIdleRequestThreads(static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10))) &&
        server.SetStandingHeaders({{"X-Content-Type-Options", "nosniff"}}, {}) && server.SetTimeout(600) &&
        server.Create();
    if (bOk) server.Resume();
    if (!bOk || server.IsStopped() || server.GetListenerPort(0) == 0) {
        std::fprintf(stderr, "httpx_fd_server: the server did not start\n");
        return 1;
    }
    Say("READY " + std::to_string(server.GetListenerPort(0)));
    std::vector<int> filler;
    std::string pending, command;
    while (NextLine(pending, command)) {
        if (command == "fill") {
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
            Say("FILLED " + std::to_string(filler.size()));
        } else if (command == "free") {
            for (int fd : filler) ::close(fd);
            filler.clear();
            Say("FREED");
        } else if (command == "count") {
            Say("COUNT " + std::to_string(server.GetParkedConnectionCount()) + " " +
                std::to_string(server.GetRequestThreadCount()));
        }
    }
    for (int fd : filler) ::close(fd);
    server.Shutdown(false);
    return 0;
}
