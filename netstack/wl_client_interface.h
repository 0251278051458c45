// The HTTP and HTTPS client behind a client handle: one connection at a time,
// request heads and bodies out, response heads and chunks in.
#pragma once

#include "netstack/wl_tcp_socket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace wirelane2 {

class HttpClientChannel {
public:
    HttpClientChannel() : m_socket(std::make_unique<TcpSocket>()) {}

    bool Connect(const char* host, int32_t port);
    bool ConnectTls(const char* host, int32_t port, SSL* tls, int handshake_ms);
    // A connected plain socket made elsewhere (a test's socketpair).
    bool Adopt(int socket);
    bool WriteRequestHead(const char* method, uint64_t content_length, const char* path,
                          const char* content_type, const char* extra_headers, bool keep_alive);
    // The head and body in one write.
    bool SendRequest(const char* method, const void* body, uint32_t body_length, uint64_t content_length,
                     const char* content_type, const char* path, const char* extra_headers, bool keep_alive);
    bool SendBody(const void* data, uint32_t length);
    bool SendChunk(const void* data, uint32_t length);
    // Bytes kept (no NUL counted); 0 when nothing could be read.
    uint32_t ReadResponseHead(char* buffer, uint32_t size);
    // Bytes stored with the line's CR; 1 for an empty line; 0 on failure.
    // truncated and stray as for TcpSocket::ReadLine.
    int32_t ReadLine(char* buffer, uint32_t capacity, bool* truncated = nullptr, bool* stray = nullptr);
    // A trailer section up to its empty line, its lines kept as a head's are
    // (those that fit): 1 read, 0 the read failed, -1 a CR or LF stood alone.
    int ReadTrailer(char* buffer, uint32_t size);
    bool ReceiveExact(void* buffer, uint64_t count);
    void Close();  // any thread
    bool IsOpen() const { return m_open.load(); }
    int32_t LastError() const { return m_lastError.load(); }

private:
    bool Failed();  // copies the socket's error; false

    std::unique_ptr<TcpSocket> m_socket;
    std::atomic<bool> m_open{false};
    std::atomic<int32_t> m_lastError{0};
};

class ClientNetworkInterface {
public:
    ClientNetworkInterface(const char* host, int32_t port, uint32_t receive_buffer_size, bool tls);
    ~ClientNetworkInterface();
    ClientNetworkInterface(const ClientNetworkInterface&) = delete;
    ClientNetworkInterface& operator=(const ClientNetworkInterface&) = delete;

    bool Open();
    // Open over a connected plain socket made elsewhere (the fuzz target's socketpair).
    bool Adopt(int socket);
    void Close();
    bool SendPost(const void* body, uint32_t length, const char* content_type, const char* path,
                  bool keep_alive);
    bool SendMultiPost(const void* data, uint32_t length, uint64_t content_length, const char* content_type,
                       const char* extra_headers, const char* path, uint32_t kind, bool keep_alive);
    bool SendGet(const char* path, const char* extra_headers, bool keep_alive);
    void GetResponse(char* buffer, uint32_t size) const;
    int32_t GetResponseHeaderValue(const char* name, char* buffer, uint32_t size) const;
    bool ReceiveBuff(uint32_t count, void* buffer);
    const void* ReceiveChunk(int32_t* length);
    int32_t LastError() const { return m_constructionFailed ? -1000 : m_lastError; }
    // False, with the connection closed and kWsaNotInitialised kept, once the
    // library the handle was made in is closed.
    bool LibraryOpen();

    // The time-out's close, from the queue's thread: shuts the connection down
    // under the blocked call; FinishTimedClose completes it on the host's thread.
    void TimedClose();
    void FinishTimedClose();

private:
    bool ReadHead();
    // A chunked body that failed: -1, the connection closed for a framing
    // no reader can go on from.
    const void* ChunkFailed(int32_t* length, int32_t error);
    const void* ChunkFramingBroken(int32_t* length);

    SSL_CTX* m_context = nullptr;  // a reference of its own
    uint64_t m_generation;
    SSL* m_tls = nullptr;
    bool m_plain;
    HttpClientChannel m_channel;
    int32_t m_port;
    std::string m_host;
    std::unique_ptr<char[]> m_receive;
    uint32_t m_receiveSize;
    bool m_constructionFailed = false;
    int32_t m_lastError = 0;
    std::unique_ptr<char[]> m_chunk;
    std::atomic<bool> m_timedClose{false};
};

}  // namespace wirelane2
