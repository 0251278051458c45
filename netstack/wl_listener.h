// Listening sockets: `server` for plain HTTP, `sserver` for TLS. The TLS
// listener hands out the TLS object with the accepted socket; the handshake is
// the connection's to run (on its own thread, under a deadline), so a silent
// client never holds up the next accept.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace wirelane2 {

class IpServer {
public:
    virtual ~IpServer() = default;
    virtual bool Open() = 0;
    virtual bool Close(uint16_t delay_ms) = 0;
    // The accepted socket, or -1. address: at least 16 bytes.
    virtual int Accept(char* address, SSL** tls, int32_t* port) = 0;
    virtual void CloseAccepted(int socket) = 0;
    virtual int32_t LastError() const = 0;
};

class server : public virtual IpServer {
public:
    server(const char* bind_address, int32_t port, const char* channel_name);
    ~server() override;
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    bool Open() override;
    bool Close(uint16_t delay_ms) override;
    int Accept(char* address, SSL** tls, int32_t* port) override;
    void CloseAccepted(int socket) override;
    int32_t LastError() const override { return m_lastError.load(); }
    bool IsOpen() const { return m_open.load(); }

protected:
    // The raw accept shared by both listeners.
    int AcceptRaw(char* address, int32_t* port);
    void SetLastError(int32_t code) { m_lastError.store(code); }

private:
    void ReleaseLocked();

    std::mutex m_lock;  // the socket and the inside count
    std::atomic<bool> m_open{false};
    char m_bindAddress[16] = {};
    std::string m_channelName;
    uint16_t m_port;
    int m_socket = -1;
    std::vector<int> m_stale;  // closed sockets an accept may still be inside
    int m_inside = 0;          // accepts inside a socket
    std::atomic<int32_t> m_lastError{0};
};

class sserver : public server {
public:
    sserver(const char* bind_address, int32_t port, SSL_CTX* context);
    // The TLS object of the accepted socket comes out unshaken: the caller runs
    // the handshake (TcpSocket::AcceptTls) and frees the object.
    int Accept(char* address, SSL** tls, int32_t* port) override;

private:
    SSL_CTX* m_context;  // not owned
};

}  // namespace wirelane2
