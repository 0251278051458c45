// A TCP listener that accepts connections and never says a word: a server
// whose service hangs, or something else on its port. It accepts on a thread
// of its own; what it accepted stays open until CloseAccepted or its end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class SilentServer {
public:
    // Port 0: one the system chooses (Port() tells it).
    explicit SilentServer(const char* pszAddress = "127.0.0.1", int nPort = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(nPort));
        ::inet_pton(AF_INET, pszAddress, &a.sin_addr);
        const int nOn = 1;
        socklen_t n = sizeof a;
        if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) != 0 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            m_sError = std::string("cannot listen on ") + pszAddress + ":" + std::to_string(nPort) + ": " +
                       std::strerror(errno);
            return;
        }
        m_nPort = ntohs(a.sin_port);
        m_xAccept = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_bStop) {
                    ::close(fd);
                    return;
                }
                m_xAccepted.push_back(fd);
                ++m_nAccepted;
            }
        });
    }
    ~SilentServer() { Close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // "" when it listens, else what failed.
    const std::string& Error() const { return m_sError; }
    int Port() const { return m_nPort; }
    // Connections accepted so far (closed ones included).
    std::size_t Accepted() const { return m_nAccepted; }
    // Closes the connections accepted so far: their clients see the end.
    void CloseAccepted() {
        std::lock_guard<std::mutex> g(m_mutex);
        for (int fd : m_xAccepted) ::close(fd);
        m_xAccepted.clear();
    }
    // Stops listening and closes everything.
    void Close() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_bStop = true;
        }
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
        if (m_xAccept.joinable()) m_xAccept.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        CloseAccepted();
    }

private:
    int m_fd = -1;
    int m_nPort = 0;
    std::string m_sError;
    std::mutex m_mutex;
    bool m_bStop = false;
    std::vector<int> m_xAccepted;
    std::atomic<std::size_t> m_nAccepted{0};
    std::thread m_xAccept;
};

}  // namespace qvtest
