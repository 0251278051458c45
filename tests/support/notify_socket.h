// A datagram socket bound in a temporary folder, standing in for systemd's
// notification socket (NOTIFY_SOCKET). A reader thread takes every message
// at once, as systemd does, so that a sender never blocks on a full queue.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

class NotifySocket {
public:
    NotifySocket() {
        char dir[] = "/tmp/qv-notify-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        m_sDir = dir;
        m_sPath = m_sDir + "/notify";
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_sPath.c_str());
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd >= 0) m_reader = std::thread([this] { Read(); });
    }
    ~NotifySocket() {
        m_bStop = true;
        if (m_reader.joinable()) m_reader.join();
        if (m_fd >= 0) ::close(m_fd);
        ::unlink(m_sPath.c_str());
        ::rmdir(m_sDir.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_sPath; }

    // True once a message containing the text has arrived (120 s at most).
    bool WaitFor(const std::string& sText) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return IndexOfLocked(sText) >= 0; });
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_xMessages;
    }
    // Index of the first message containing the text, or -1.
    int IndexOf(const std::string& sText) {
        std::lock_guard<std::mutex> guard(m_lock);
        return IndexOfLocked(sText);
    }
    int Count(const std::string& sText) {
        std::lock_guard<std::mutex> guard(m_lock);
        int n = 0;
        for (const auto& m : m_xMessages) n += m.find(sText) != std::string::npos ? 1 : 0;
        return n;
    }
    // Waits until no message has come for a while (the sender has finished).
    void Settle() {
        std::size_t nLast = static_cast<std::size_t>(-1);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_xMessages.size() == nLast) return;
            nLast = m_xMessages.size();
        }
    }

private:
    int IndexOfLocked(const std::string& sText) const {
        for (std::size_t i = 0; i < m_xMessages.size(); ++i) {
            if (m_xMessages[i].find(sText) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
    void Read() {
        while (!m_bStop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> guard(m_lock);
            m_xMessages.emplace_back(buf, static_cast<std::size_t>(n));
            m_changed.notify_all();
        }
    }

    std::string m_sDir;
    std::string m_sPath;
    int m_fd = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_xMessages;
};

}  // namespace qv_test
