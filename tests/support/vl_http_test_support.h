// A byte transport over one end of a socketpair, for the HTTP connection tests
// and the HTTP fuzz target: the connection code runs over a real descriptor,
// byte for byte, while the test writes and reads the other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "common/net/vl_socket.h"

namespace vl::http::test {

class PairTransport : public vl::comm::IVLCommTransport {
public:
    explicit PairTransport(int fd) : m_fd(fd) {}
    ~PairTransport() override { Close(); }

    std::int32_t GetLastError() override { return m_lastError; }
    std::int32_t GetTransportType() override { return vl::comm::VL_TRANSPORT_TYPE_SOCKET; }
    bool Connect() override { return m_fd.load() != -1; }
    bool IsOpen() override { return m_fd.load() != -1; }
    bool IsSecure() override { return m_bSecure; }
    void Disconnect() override { Close(); }
    void Close() override {
        std::lock_guard<std::mutex> guard(m_lock);
        const int fd = m_fd.exchange(-1);
        if (fd != -1) ::close(fd);
    }
    bool Send(const std::string& buffer, std::int32_t lCount) override {
        if (lCount < 0 || buffer.size() < static_cast<std::size_t>(lCount)) return false;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(lCount)) {
            const ssize_t r = ::send(m_fd.load(), buffer.data() + done,
                                     static_cast<std::size_t>(lCount) - done, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return Fail();
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    bool Receive(std::string& buffer, std::int32_t& lCount) override {
        if (lCount < 0 || buffer.size() < static_cast<std::size_t>(lCount)) return false;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(lCount)) {
            const ssize_t r =
                ::recv(m_fd.load(), buffer.data() + done, static_cast<std::size_t>(lCount) - done, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Fail();
            if (r == 0) break;
            done += static_cast<std::size_t>(r);
        }
        m_nConsumed += done;
        lCount = static_cast<std::int32_t>(done);
        return true;
    }
    bool Peek(std::string& buffer, std::int32_t& lCount) override {
        if (lCount < 0 || buffer.size() < static_cast<std::size_t>(lCount)) return false;
        const ssize_t r = ::recv(m_fd.load(), buffer.data(), static_cast<std::size_t>(lCount), MSG_PEEK);
        if (r < 0) return Fail();
        lCount = static_cast<std::int32_t>(r);
        return true;
    }
    bool SendString(const std::string& text) override {
        const std::string line = text + "\r\n";
        return Send(line, static_cast<std::int32_t>(line.size()));
    }
    bool ReceiveString(std::string& text, std::size_t nMaxLength) override {
        text.clear();
        for (;;) {
            if (text.size() >= nMaxLength) return false;
            char c = 0;
            const ssize_t r = ::recv(m_fd.load(), &c, 1, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Fail();
            if (r == 0) return false;
            ++m_nConsumed;
            text.push_back(c);
            if (c == '\n' && text.size() >= 2 && text[text.size() - 2] == '\r') return true;
        }
    }
    bool SendCRLF() override { return SendString(std::string()); }
    void Abort() override {
        std::lock_guard<std::mutex> guard(m_lock);
        const int fd = m_fd.load();
        if (fd != -1) ::shutdown(fd, SHUT_RDWR);
    }

    void SetSecure(bool b) { m_bSecure = b; }
    // Bytes taken from the descriptor so far.
    std::size_t Consumed() const { return m_nConsumed; }

private:
    bool Fail() {
        m_lastError = errno;
        return false;
    }
    std::atomic<int> m_fd;
    std::mutex m_lock;
    std::int32_t m_lastError = 0;
    bool m_bSecure = false;
    std::size_t m_nConsumed = 0;
};

// Both ends of a stream socketpair: the transport on one, raw access to the
// peer on the other.
struct SocketPair {
    int peer = -1;
    PairTransport* transport = nullptr;

    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        transport = new PairTransport(fds[0]);
        peer = fds[1];
    }
    ~SocketPair() {
        delete transport;
        if (peer != -1) ::close(peer);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Blocking write of everything (callers keep it below the socket buffer
    // or write from a thread).
    bool Write(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t r = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    // The peer stops sending: the transport sees the end of the stream.
    void CloseWrite() const { ::shutdown(peer, SHUT_WR); }
    // Whatever has arrived at the peer within a short wait.
    std::string ReadAvailable(int waitMs = 200) const {
        std::string out;
        timeval tv{0, waitMs * 1000};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[65536];
        for (;;) {
            const ssize_t r = ::recv(peer, buffer, sizeof buffer, 0);
            if (r <= 0) break;
            out.append(buffer, static_cast<std::size_t>(r));
        }
        return out;
    }
};

}  // namespace vl::http::test
