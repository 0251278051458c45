// A TCP relay on a loopback port of its own in front of the test DC's port:
// a test points its directory settings at it and makes the DC, for itself
// alone, without touching the DC the other tests share:
// - silent (kSilent: nothing is passed on, as from a DC whose processes are
//   stopped; the connections are accepted and held),
// - unreachable (kRefuse: new connections are reset at once, and what the
//   open ones send is held, as behind a firewall that refuses the port),
// - or restarted (Cut: every relayed connection ends, as at a DC's stop; with
//   kRefuse while it is away).
// kRelay passes everything again, what was held first. The DC's certificate
// names 127.0.0.1, so TLS verifies through the relay.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qvtest {

class DcRelay {
public:
    enum class Mode { kRelay, kSilent, kRefuse };

    explicit DcRelay(int nTargetPort, const char* pszTarget = "127.0.0.1") : m_nTargetPort(nTargetPort) {
        // A write to a connection the relay ended must fail, not end the test
        // process: the programs ignore SIGPIPE too (their socket library).
        ::signal(SIGPIPE, SIG_IGN);
        m_sTarget = pszTarget;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t n = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_fd, 64) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            m_sError = std::string("cannot listen: ") + std::strerror(errno);
            return;
        }
        m_nPort = ntohs(a.sin_port);
        m_xAccept = std::thread([this] { AcceptLoop(); });
    }
    ~DcRelay() {
        m_bStop = true;
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
        if (m_xAccept.joinable()) m_xAccept.join();
        if (m_fd >= 0) ::close(m_fd);
        Cut();
        std::list<Pair> xPairs;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            xPairs.swap(m_xPairs);
        }
        for (auto& x : xPairs) {
            x.xThread.join();
            ::close(x.fdClient);
            ::close(x.fdServer);
        }
    }
    DcRelay(const DcRelay&) = delete;
    DcRelay& operator=(const DcRelay&) = delete;

    const std::string& Error() const { return m_sError; }
    int Port() const { return m_nPort; }
    std::size_t Accepted() const { return m_nAccepted; }
    void SetMode(Mode e) { m_eMode = e; }
    // Ends every relayed connection, as a DC's restart does; new ones are
    // relayed (or not) by the mode.
    void Cut() {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& x : m_xPairs) {
            ::shutdown(x.fdClient, SHUT_RDWR);
            ::shutdown(x.fdServer, SHUT_RDWR);
        }
    }

private:
    struct Pair {
        int fdClient = -1;
        int fdServer = -1;
        std::thread xThread;
    };

    void AcceptLoop() {
        for (;;) {
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || m_bStop) {
                if (fd >= 0) ::close(fd);
                return;
            }
            ++m_nAccepted;
            if (m_eMode == Mode::kRefuse) {
                const linger x{1, 0};  // a reset, as a closed port answers
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &x, sizeof x);
                ::close(fd);
                continue;
            }
            const int fdServer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(m_nTargetPort));
            ::inet_pton(AF_INET, m_sTarget.c_str(), &a.sin_addr);
            if (fdServer < 0 || ::connect(fdServer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                if (fdServer >= 0) ::close(fdServer);
                ::close(fd);
                continue;
            }
            std::lock_guard<std::mutex> g(m_mutex);
            m_xPairs.emplace_back();
            Pair& x = m_xPairs.back();
            x.fdClient = fd;
            x.fdServer = fdServer;
            x.xThread = std::thread([this, fd, fdServer] { Pump(fd, fdServer); });
        }
    }

    // Passes bytes both ways until either side ends; while silent, holds them.
    void Pump(int fdClient, int fdServer) {
        char buf[16384];
        for (;;) {
            pollfd x[2] = {{fdClient, POLLIN, 0}, {fdServer, POLLIN, 0}};
            const bool bSilent = m_eMode != Mode::kRelay;
            const int n = ::poll(x, 2, 50);
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            if (bSilent) {
                // A shut-down socket still polls readable: leave on its end.
                char c;
                if (::recv(fdClient, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ||
                    ::recv(fdServer, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                    break;
                ::usleep(20000);
                continue;
            }
            bool bEnd = false;
            for (int i = 0; i < 2 && !bEnd; ++i) {
                if ((x[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t k = ::recv(x[i].fd, buf, sizeof buf, 0);
                if (k <= 0) {
                    bEnd = true;
                    break;
                }
                const int fdTo = i == 0 ? fdServer : fdClient;
                for (ssize_t nSent = 0; nSent < k && !bEnd;) {
                    const ssize_t m =
                        ::send(fdTo, buf + nSent, static_cast<std::size_t>(k - nSent), MSG_NOSIGNAL);
                    if (m <= 0) bEnd = true;
                    nSent += m;
                }
            }
            if (bEnd) break;
        }
        std::lock_guard<std::mutex> g(m_mutex);
        ::shutdown(fdClient, SHUT_RDWR);
        ::shutdown(fdServer, SHUT_RDWR);
    }

    int m_fd = -1;
    int m_nPort = 0;
    int m_nTargetPort = 0;
    std::string m_sTarget;
    std::string m_sError;
    std::atomic<bool> m_bStop{false};
    std::atomic<Mode> m_eMode{Mode::kRelay};
    std::atomic<std::size_t> m_nAccepted{0};
    std::mutex m_mutex;
    std::list<Pair> m_xPairs;  // their sockets are closed at the relay's end only
    std::thread m_xAccept;
};

}  // namespace qvtest
