/*
 * Speaks the client side of HTTP/1.1 over one TcpSocket, plain or under TLS. HttpClientChannel
 * turns a request into bytes and reads lines and counted bytes back; ClientNetworkInterface stands
 * on it and keeps the SSL object, the receive buffer, the current chunk and the error a host asks
 * for. The order is Open, then a send method, which reads the response head into the receive
 * buffer once the request is complete, then ReceiveBuff or ReceiveChunk for the body. ReceiveChunk
 * reuses that buffer for size lines and trailers, so header values must be fetched before the
 * first chunk.
 */
#include "netstack/wl_client_interface.h"

#include "netstack/wl_errors.h"
#include "netstack/wl_http_text.h"
#include "netstack/wl_library.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

namespace wirelane2 {

namespace {

// CNIOpen takes no time-out, yet a server that accepts the connection and
// never answers the handshake must not hold the host's thread for ever: it
// gets what the server side grants a client for the same handshake.
constexpr int kClientHandshakeTimeoutMs = 10000;

}  // namespace

// ---- HttpClientChannel ----------------------------------------------------------

bool HttpClientChannel::Failed() {
    m_lastError = m_socket->LastError();
    return false;
}

bool HttpClientChannel::Connect(const char* host, int32_t port) {
    if (!m_socket->Connect(host, port)) return Failed();
    // Set after the connect has succeeded: Close looks at this flag and leaves a socket that did
    // not connect alone.
    m_open = true;
    return true;
}

bool HttpClientChannel::ConnectTls(const char* host, int32_t port, SSL* tls, int handshake_ms) {
    if (!m_socket->ConnectTls(host, port, tls, handshake_ms)) return Failed();
    m_open = true;
    return true;
}

bool HttpClientChannel::Adopt(int socket) {
    if (!m_socket->Attach(socket)) return Failed();
    m_open = true;
    return true;
}

namespace {

// The body's framing follows from two arguments. A content_length above 0 gives Content-Length; 0
// with a content type gives a chunked body; 0 without one gives neither line, as for a GET. So
// ("POST", 3, "/x", "text/xml") announces three bytes, and the same call with 0 announces chunks.
std::string RequestHead(const char* method, uint64_t content_length, const char* path,
                        const char* content_type, const char* extra_headers, bool keep_alive) {
    std::string head = std::string(method) + " " + (path ? path : "") + " HTTP/1.1\r\nConnection: ";
    head += keep_alive ? "keep-alive\r\n" : "close\r\n";
    if (content_length > 0) {
        // Without a content type no Content-Type line is written.
        if (content_type) head += std::string("Content-Type: ") + content_type + "\r\n";
        head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    } else if (content_type) {
        head += std::string("Content-Type: ") + content_type + "\r\nTransfer-Encoding: chunked\r\n";
    }
    // extra_headers must be whole lines, each with its CR LF, because the empty line that ends the
    // head is appended straight after it.
    if (extra_headers) head += extra_headers;
    head += "\r\n";
    return head;
}

}  // namespace

// Path and content type stand in the opposite order in SendRequest. Both are const char*, so the
// compiler does not notice a swap.
bool HttpClientChannel::WriteRequestHead(const char* method, uint64_t content_length, const char* path,
                                         const char* content_type, const char* extra_headers,
                                         bool keep_alive) {
    return SendRequest(method, nullptr, 0, content_length, content_type, path, extra_headers, keep_alive);
}

bool HttpClientChannel::SendRequest(const char* method, const void* body, uint32_t body_length,
                                    uint64_t content_length, const char* content_type, const char* path,
                                    const char* extra_headers, bool keep_alive) {
    if (!m_open.load()) return false;
    std::string text = RequestHead(method, content_length, path, content_type, extra_headers, keep_alive);
    // A body of up to 65536 bytes is copied behind the head and leaves in the same write; zeroing
    // body_length then makes SendBody below return true at once. A body of 70000 bytes is not
    // copied and goes out in a second write.
    if (body && body_length > 0 && body_length <= 65536) {
        text.append(static_cast<const char*>(body), body_length);
        body_length = 0;
    }
    if (!m_socket->SendRaw(text.data(), static_cast<int64_t>(text.size()))) return Failed();
    return SendBody(body, body_length);
}

bool HttpClientChannel::SendBody(const void* data, uint32_t length) {
    // Nothing to send counts as success even on a closed channel, since this test comes before the
    // one for m_open. A caller that needs to know of a closed channel has to ask IsOpen itself.
    if (!data || length == 0) return true;
    if (!m_open.load()) return false;
    return m_socket->SendRaw(data, length) || Failed();
}

bool HttpClientChannel::SendChunk(const void* data, uint32_t length) {
    if (!m_open.load()) return false;
    // A null pointer is accepted with length 0 because that is the last chunk, which ends a
    // chunked body.
    if (length > 0 && !data) return false;
    return m_socket->SendChunk(data, length) || Failed();
}

int32_t HttpClientChannel::ReadLine(char* buffer, uint32_t capacity, bool* truncated, bool* stray) {
    if (!m_open.load()) return 0;
    int32_t count = m_socket->ReadChunkLine(buffer, capacity, truncated, stray);
    if (count == 0) Failed();
    return count;
}

// Lines are appended at position until one does not fit together with the final NUL; from then on
// they are read into scratch and dropped. Reading must go on to the empty line, or the rest of the
// trailer would be taken for the next response.
int HttpClientChannel::ReadTrailer(char* buffer, uint32_t size) {
    if (!m_open.load() || size < 2) return 0;
    uint32_t position = 0;
    bool dropping = false;
    char scratch[1000];
    for (;;) {
        uint32_t space = size - position;
        bool keep = !dropping && space > 1;
        char* target = keep ? buffer + position : scratch;
        int32_t count = static_cast<int32_t>(keep ? std::min<uint32_t>(1000, space) : sizeof scratch);
        bool stray = false;
        int result = m_socket->ReadLine(target, count, nullptr, &stray);
        // A stray CR or LF is the reader's finding and no socket error, so the last error is
        // copied just for a failed read.
        if (result == 0 || stray) {
            if (result == 0) Failed();
            buffer[0] = '\0';
            return result == 0 ? 0 : -1;
        }
        if (result == 2) break;
        if (!keep) continue;
        // A line that fills the space exactly leaves no byte for the NUL. With size 100 and
        // position 90, a line of 9 bytes is kept and moves position to 99, while one of 10 is
        // dropped and the text ends at 90.
        if (static_cast<uint32_t>(count) >= space) {
            dropping = true;
            continue;
        }
        position += static_cast<uint32_t>(count);
    }
    buffer[position] = '\0';
    return 1;
}

// The first line is read apart from the rest because an empty one means there is no head at all.
// Its capacity of size - 1 keeps a byte for the NUL. The lines after it are kept or dropped as in
// ReadTrailer.
uint32_t HttpClientChannel::ReadResponseHead(char* buffer, uint32_t size) {
    if (!m_open.load() || size < 2) return 0;
    int32_t count = static_cast<int32_t>(size - 1);
    int result = m_socket->ReadLine(buffer, count);
    if (result == 0) {
        Failed();
        buffer[0] = '\0';
        return 0;
    }
    if (result == 2) {  // an empty first line: nothing is stored
        buffer[0] = '\0';
        return 0;
    }
    uint32_t position = static_cast<uint32_t>(count);
    bool dropping = false;
    char scratch[1000];
    for (;;) {
        uint32_t space = size - position;
        bool keep = !dropping && space > 1;
        char* target = keep ? buffer + position : scratch;
        count = static_cast<int32_t>(keep ? std::min<uint32_t>(1000, space) : sizeof scratch);
        result = m_socket->ReadLine(target, count);
        if (result == 0) {
            Failed();
            buffer[0] = '\0';
            return 0;
        }
        if (result == 2) break;
        if (!keep) continue;
        if (static_cast<uint32_t>(count) >= space) {
            dropping = true;  // no room for it and its NUL: it and every later line go
            continue;
        }
        position += static_cast<uint32_t>(count);
    }
    buffer[position] = '\0';
    return position;
}

bool HttpClientChannel::ReceiveExact(void* buffer, uint64_t count) {
    if (!m_open.load()) return false;
    return m_socket->ReadExact(buffer, static_cast<int64_t>(count)) || Failed();
}

void HttpClientChannel::Close() {
    // The exchange lets one caller through when the host's thread and the time-out close together,
    // so the socket's Close runs once for each successful connect.
    if (m_open.exchange(false)) m_socket->Close();
}

// ---- ClientNetworkInterface -------------------------------------------------------

ClientNetworkInterface::ClientNetworkInterface(const char* host, int32_t port, uint32_t receive_buffer_size,
                                               bool tls)
    : m_generation(CurrentGeneration()),
      m_plain(!tls),
      m_port(port),
      m_receiveSize(receive_buffer_size > 4000 ? receive_buffer_size : 4000) {
    if (tls) m_context = NetworkLibrary::ShareClientContext();
    // A failed allocation is recorded instead of thrown, and a null host takes the same path. The
    // object then exists but refuses to work, and LastError gives -1000. The buffer has at least
    // 4000 bytes: a request for 100 is raised to 4000, one for 8000 stays.
    try {
        if (!host) throw std::bad_alloc();
        m_host = host;
        m_receive = std::make_unique<char[]>(m_receiveSize);
        m_receive[0] = '\0';
    } catch (const std::bad_alloc&) {
        m_constructionFailed = true;
    }
}

ClientNetworkInterface::~ClientNetworkInterface() {
    Close();
    if (m_context) SSL_CTX_free(m_context);
}

bool ClientNetworkInterface::LibraryOpen() {
    if (GenerationOpen(m_generation)) return true;
    Close();
    m_lastError = kWsaNotInitialised;
    return false;
}

bool ClientNetworkInterface::Open() {
    // An open connection is kept as it is, so calling Open again before another request does not
    // connect twice.
    if (m_channel.IsOpen()) return true;
    if (m_constructionFailed) return false;
    bool ok;
    if (m_plain) {
        ok = m_channel.Connect(m_host.c_str(), m_port);
        if (!ok) m_lastError = m_channel.LastError();
    } else {
        if (!m_tls && m_context) m_tls = SSL_new(m_context);
        // Reached when there is no client context as well as when SSL_new fails.
        if (!m_tls) {
            m_lastError = -2003;
            Close();
            return false;
        }
        // Check the server's name (or address), and name it to the server.
        const char* host = m_host.c_str();
        if (TcpSocket::IsDottedQuad(host)) {
            // An address is set as an IP check and no server name is sent, because SNI carries
            // host names, not addresses. Either way the settings must be in place before
            // ConnectTls runs the handshake.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_tls), host);
        } else {
            SSL_set_tlsext_host_name(m_tls, host);
            SSL_set1_host(m_tls, host);
        }
        ok = m_channel.ConnectTls(host, m_port, m_tls, kClientHandshakeTimeoutMs);
        if (!ok) m_lastError = m_channel.LastError();
    }
    // Close also frees the SSL object the failed handshake used, so the next Open begins with a
    // new one.
    if (!ok) Close();
    return ok;
}

bool ClientNetworkInterface::Adopt(int socket) {
    // A TLS client refuses a socket made elsewhere, because no handshake would be run on it here.
    if (m_channel.IsOpen() || m_constructionFailed || !m_plain) return false;
    return m_channel.Adopt(socket);
}

void ClientNetworkInterface::Close() {
    // The channel is closed before the SSL object that was handed to it is freed. After a
    // TimedClose the channel's part is already done and just the SSL object is left to free.
    m_channel.Close();
    if (m_tls) SSL_free(m_tls);
    m_tls = nullptr;
}

void ClientNetworkInterface::TimedClose() {
    // Marked first: the call that fails from this close reports the time-out.
    m_timedClose = true;
    m_channel.Close();  // the blocked call fails; the TLS object goes on the host's thread
}

void ClientNetworkInterface::FinishTimedClose() {
    // Clearing the flag in the same step makes a second call do nothing and stops later chunk
    // failures from being reported as time-outs.
    if (m_timedClose.exchange(false)) Close();
}

bool ClientNetworkInterface::ReadHead() {
    uint32_t stored = m_channel.ReadResponseHead(m_receive.get(), m_receiveSize);
    if (stored == 0) m_lastError = m_channel.LastError();
    return stored > 0;
}

bool ClientNetworkInterface::SendPost(const void* body, uint32_t length, const char* content_type,
                                      const char* path, bool keep_alive) {
    if (m_constructionFailed) return false;
    // Emptied before sending, so that a failed request does not leave the previous response's head
    // to be read as its own.
    m_receive[0] = '\0';
    // With length 0 and a content type the head has announced a chunked body, so the last chunk
    // must follow or the server would go on waiting for one.
    if (!m_channel.SendRequest("POST", body, length, length, content_type, path, nullptr, keep_alive) ||
        (length == 0 && content_type && !m_channel.SendChunk(nullptr, 0))) {
        m_lastError = m_channel.LastError();
        return false;
    }
    return ReadHead();
}

// Sends one POST in pieces over several calls. Kind 0 sends the head and the first piece; 1 and 2
// send plain pieces, 3 and 4 chunks; 2 and 4 end the request and read the response head. A body of
// 10 bytes may go as kind 0 with 4, kind 1 with 3 and kind 2 with 3. Nothing here adds the pieces
// up: the caller must make them match content_length.
bool ClientNetworkInterface::SendMultiPost(const void* data, uint32_t length, uint64_t content_length,
                                           const char* content_type, const char* extra_headers,
                                           const char* path, uint32_t kind, bool keep_alive) {
    if (m_constructionFailed || kind > 4) return false;
    bool ok = true;
    switch (kind) {
        case 0:
            m_receive[0] = '\0';
            if (content_length > 0) {
                ok = m_channel.SendRequest("POST", data, length, content_length, content_type, path,
                                           extra_headers, keep_alive);
            } else {
                // The chunked form: the head goes alone and the first piece follows as a chunk.
                // content_type must be given, since RequestHead announces chunks just when it is.
                ok = m_channel.SendRequest("POST", nullptr, 0, 0, content_type, path, extra_headers,
                                           keep_alive) &&
                     (length == 0 || !data || m_channel.SendChunk(data, length));
            }
            break;
        case 1:
        case 2:
            // A piece on a channel a time-out has closed fails at once.
            ok = m_channel.IsOpen() && m_channel.SendBody(data, length);
            break;
        case 3:
        case 4:
            // An empty piece is skipped, because a chunk of length 0 would end the body early.
            // Kind 4 sends that ending chunk itself.
            ok = m_channel.IsOpen() && (length == 0 || m_channel.SendChunk(data, length));
            if (ok && kind == 4) ok = m_channel.SendChunk(nullptr, 0);
            break;
    }
    if (!ok) {
        m_lastError = m_channel.LastError();
        return false;
    }
    if (kind == 2 || kind == 4) {
        m_receive[0] = '\0';
        return ReadHead();
    }
    return true;
}

bool ClientNetworkInterface::SendGet(const char* path, const char* extra_headers, bool keep_alive) {
    if (m_constructionFailed) return false;
    m_receive[0] = '\0';
    if (!m_channel.SendRequest("GET", nullptr, 0, 0, nullptr, path, extra_headers, keep_alive)) {
        m_lastError = m_channel.LastError();
        return false;
    }
    return ReadHead();
}

void ClientNetworkInterface::GetResponse(char* buffer, uint32_t size) const {
    if (!buffer || size == 0) return;
    const char* head = m_constructionFailed ? "" : m_receive.get();
    std::strncpy(buffer, head, size);
}

int32_t ClientNetworkInterface::GetResponseHeaderValue(const char* name, char* buffer, uint32_t size) const {
    if (!buffer || size == 0) return -1;
    int32_t n = m_constructionFailed ? -1 : LookUpHeader(m_receive.get(), name, buffer, size);
    if (n < 0) buffer[0] = '\0';
    return n;
}

bool ClientNetworkInterface::ReceiveBuff(uint32_t count, void* buffer) {
    // Asking for no bytes succeeds before the buffer is looked at, so a null buffer is allowed
    // with count 0.
    if (count == 0) return true;
    if (!buffer || m_constructionFailed) return false;
    if (!m_channel.ReceiveExact(buffer, count)) {
        m_lastError = m_channel.LastError();
        return false;
    }
    return true;
}

// Stores -1 and picks the error code. A body cut with no error given becomes 10053; after a
// TimedClose the code is 10060 whatever the socket said.
const void* ClientNetworkInterface::ChunkFailed(int32_t* length, int32_t error) {
    m_chunk.reset();
    *length = -1;
    // A cut body is never taken for a whole one: the failure always has a code.
    if (m_timedClose.load()) error = WsaError(ETIMEDOUT);
    m_lastError = error != 0 ? error : WsaError(ECONNABORTED);
    return nullptr;
}

const void* ClientNetworkInterface::ChunkFramingBroken(int32_t* length) {
    // Close leaves m_lastError alone, so the code stored here outlives it.
    ChunkFailed(length, kChunkFramingBroken);
    Close();
    return nullptr;
}

// Returns the next chunk with its length, or null with 0 at the end of the body and -1 on failure.
// The memory stays this object's and lasts until the next call. For "5", "hello", "0" and an empty
// line, each ended by CR LF, the first call stores "5" and its CR (n is 2), then reads five bytes
// and their CR LF; the second reads the 0 and the trailer.
const void* ClientNetworkInterface::ReceiveChunk(int32_t* length) {
    int32_t ignored;
    if (!length) length = &ignored;
    m_chunk.reset();
    if (m_constructionFailed) {
        *length = -1;
        return nullptr;
    }
    // Read as strictly as the server reads a chunked request: a size line
    // another reader could size differently, data without its CR LF or a
    // trailer that does not end are failures, never the end of the body.
    char* line = m_receive.get();
    bool cut = false, stray = false;
    int32_t n = m_channel.ReadLine(line, m_receiveSize - 1, &cut, &stray);
    if (n <= 0) return ChunkFailed(length, m_channel.LastError());
    uint64_t size = 0;
    if (cut || stray || !ParseChunkSizeLine(std::string_view(line, static_cast<size_t>(n - 1)), size))
        return ChunkFramingBroken(length);
    line[n - 1] = '\0';
    if (size == 0) {
        // The trailer overwrites the size line in the receive buffer. It has to be read even if
        // nobody wants it, so that a kept connection stands at the next response.
        int trailer = m_channel.ReadTrailer(line, m_receiveSize - 1);
        if (trailer == 0) return ChunkFailed(length, m_channel.LastError());
        if (trailer < 0) return ChunkFramingBroken(length);
        *length = 0;
        return nullptr;
    }
    // Tested before the allocation: below this bound size + 1 cannot overflow and the length fits
    // an int32_t. The connection is closed because the refused chunk's data is still unread on it.
    if (size >= 10000000) {
        *length = -1;
        m_lastError = -2002;
        Close();
        return nullptr;
    }
    m_chunk.reset(new (std::nothrow) char[size + 1]);
    if (!m_chunk) {
        *length = -1;
        m_lastError = WsaError(ENOBUFS);
        return nullptr;
    }
    char end[2];
    if (!m_channel.ReceiveExact(m_chunk.get(), size) || !m_channel.ReceiveExact(end, sizeof end))
        return ChunkFailed(length, m_channel.LastError());
    // Other bytes here mean that size and data disagree, so the place of the next size line is
    // unknown.
    if (end[0] != '\r' || end[1] != '\n') return ChunkFramingBroken(length);
    *length = static_cast<int32_t>(size);
    return m_chunk.get();
}

}  // namespace wirelane2
