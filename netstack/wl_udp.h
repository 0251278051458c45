// Datagram endpoints: bound at open, send only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace wirelane2 {

class UDPInterface {
public:
    UDPInterface();
    ~UDPInterface();
    UDPInterface(const UDPInterface&) = delete;
    UDPInterface& operator=(const UDPInterface&) = delete;

    bool Open(const char* address, int32_t port);
    // Any thread; a send inside keeps the descriptor until it leaves.
    void Close();
    bool Send(const void* data, int32_t length, const char* host, int32_t port);
    bool IsOpen() const { return m_open.load(); }
    int32_t LastError() const { return m_lastError.load(); }
    // False, with the socket closed and kWsaNotInitialised kept, once the
    // library the handle was made in is closed.
    bool LibraryOpen();

private:
    uint64_t m_generation;
    std::mutex m_lock;
    int m_socket = -1;
    int m_inside = 0;
    bool m_releasePending = false;
    std::atomic<bool> m_open{false};
    std::atomic<int32_t> m_lastError{0};
};

// Every handle UDPOpen gave out: none is freed before the library is unloaded.
UDPInterface* KeepUdpHandle(UDPInterface* handle);

}  // namespace wirelane2
