// One TCP connection, plain or TLS: connect or adopt an accepted socket, send
// blocks and lines, receive blocks, exact counts and lines.
//
// All calls block. Close may come from another thread (a time-out, the host)
// while a call is inside: it then only shuts the socket down, which fails the
// call, and the descriptor is released when the last call inside leaves, so no
// thread ever uses a descriptor number the system has handed out again.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace wirelane2 {

class TcpSocket {
public:
    TcpSocket() = default;
    virtual ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // 7 to 15 characters, digits and dots only, exactly three dots.
    static bool IsDottedQuad(const char* text);

    bool Connect(const char* host, int32_t port);
    // The TLS object stays the caller's: it frees it after Close. The
    // handshake is bounded by handshake_ms: a peer that accepts the connection
    // but never answers fails it with 10060 (timed out).
    bool ConnectTls(const char* host, int32_t port, SSL* tls, int handshake_ms);
    bool Attach(int socket);
    bool AttachTls(int socket, SSL* tls);
    // The server side of the TLS handshake on an adopted socket, bounded by a
    // deadline; keep_going is asked a few times a second and ends it early.
    bool AcceptTls(int timeout_ms, const std::function<bool()>& keep_going);
    void Close();
    // Wakes a blocked receive, which then fails once what has arrived is read;
    // sends still go out. The descriptor stays until Close.
    void ShutdownReceives();

    bool Send(int32_t length, const void* data);
    // mode 0: data CR LF; mode 1: data CR LF CR LF; other modes: data CR LF and false.
    bool SendLine(int32_t length, const void* data, int mode);
    bool SendCrlf();
    // Every byte goes out, or false.
    bool SendRaw(const void* data, int64_t length);
    // One chunk of a chunked body (length 0: the last chunk). A small chunk
    // goes out in one write with its size line and line end.
    bool SendChunk(const void* data, uint32_t length);

    // Up to size bytes (size in and out).
    bool ReceiveSome(void* buffer, int32_t& size);
    // 0: the read failed (count 0); 1: a line, its bytes and one CR in place of
    // CR LF; 2: an empty line. capacity in, count out. truncated (when given)
    // tells whether bytes of the line were dropped; stray (when given) whether
    // a CR or LF stood alone in it (a lone LF is dropped, a CR CR ends it).
    int ReadLine(char* buffer, int32_t& capacity, bool* truncated = nullptr, bool* stray = nullptr);
    // ReadLine for chunk-size lines: bytes stored with the line's CR; 1 for
    // an empty line (a lone CR); 0 on failure. truncated and stray as for ReadLine.
    int32_t ReadChunkLine(char* buffer, uint32_t capacity, bool* truncated = nullptr, bool* stray = nullptr);
    bool ReadExact(void* buffer, int64_t length);

    int32_t LastError() const { return m_lastError.load(); }
    void SetLastError(int32_t code) { m_lastError.store(code); }
    bool Connected() const { return m_connected.load(); }
    bool IsOpen() const { return m_open.load(); }
    // When bytes last came in (steady milliseconds; 0: never).
    int64_t LastReceiveMs() const { return m_lastReceiveMs.load(std::memory_order_relaxed); }

private:
    struct Use;
    bool Enter(int& fd, SSL*& tls);
    void Leave();
    void ReleaseLocked();
    bool Adopt(int socket, SSL* tls, int linger_seconds);
    // The TLS handshake of either side on a non-blocking descriptor until the
    // deadline; keep_going (when given) is asked a few times a second and ends
    // it early. A deadline reached keeps expired_error as the last error.
    bool Handshake(Use& use, bool server, int timeout_ms, const std::function<bool()>& keep_going,
                   int32_t expired_error);
    int OpenAndConnect(const char* host, int32_t port);
    bool Refill();
    int RecvInto(int fd, SSL* tls, void* buffer, int32_t size);

    mutable std::mutex m_lock;  // the descriptor, the TLS object and the inside count
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_open{false};
    int m_socket = -1;
    SSL* m_tls = nullptr;
    int m_inside = 0;
    bool m_releasePending = false;
    std::atomic<int32_t> m_lastError{0};
    std::atomic<int64_t> m_lastReceiveMs{0};

    // Read-ahead: every receive drains it first, so the byte after a line is
    // still the next byte the owner gets, at a fraction of the system calls.
    std::unique_ptr<char[]> m_readAhead;
    int32_t m_readPos = 0;
    int32_t m_readLen = 0;
};

// Milliseconds of the steady clock.
int64_t SteadyMs();

// A socket BIO whose writes never raise SIGPIPE; attaches the descriptor to the TLS object.
bool BindTlsSocket(SSL* tls, int socket);

}  // namespace wirelane2
