/*
 * Moves bytes over one blocking connection, with TLS and plain sockets behind the same calls.
 * Connecting and attaching both end in Adopt, which stores the descriptor and sets the open flags.
 * Sends come down to SendRaw, receives to RecvInto, with a read-ahead buffer that ReadLine fills
 * and later reads empty first. Sends, receives and handshakes hold a Use, which counts the call as
 * inside and keeps the descriptor from being closed under it. The read-ahead positions move
 * without the lock, so only one thread at a time may receive.
 */
#include "netstack/wl_tcp_socket.h"

#include "netstack/wl_address.h"
#include "netstack/wl_errors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace wirelane2 {

namespace {

constexpr int32_t kReadAheadSize = 16384;

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE, where SIGPIPE would by default end the
// process. The retry flag makes OpenSSL report WANT_WRITE when a non-blocking send finds no room;
// without it Handshake would take that for a failure.
int NoSignalWrite(BIO* bio, const char* data, int length) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// Takes over the stock socket BIO's functions except write. The static is built once and never
// freed; if that fails, the null stays and BindTlsSocket fails from then on.
BIO_METHOD* NoSignalSocketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "wirelane2 socket");
        if (!m) return m;
        const BIO_METHOD* base = BIO_s_socket();
        BIO_meth_set_write(m, NoSignalWrite);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

void SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// SSL_get_error also looks at the thread's error queue, so it must run before the clearing.
// Entries left behind could make a later call on another connection look failed.
int32_t TlsError(SSL* tls, int result) {
    int32_t code = SSL_get_error(tls, result);
    ERR_clear_error();
    return code;
}

}  // namespace

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool BindTlsSocket(SSL* tls, int socket) {
    BIO_METHOD* method = NoSignalSocketMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return false;
    // NOCLOSE leaves the descriptor to TcpSocket: freeing the TLS object frees the BIO without
    // closing it.
    BIO_set_fd(bio, socket, BIO_NOCLOSE);
    SSL_set_bio(tls, bio, bio);
    return true;
}

struct TcpSocket::Use {
    explicit Use(TcpSocket& s) : owner(s), ok(s.Enter(fd, tls)) {}
    ~Use() {
        if (ok) owner.Leave();
    }
    TcpSocket& owner;
    int fd = -1;
    SSL* tls = nullptr;
    // Must stay behind fd and tls: its initializer calls Enter, which fills both, and initializers
    // running later would reset them to -1 and null.
    bool ok;
};

TcpSocket::~TcpSocket() {
    Close();
}

bool TcpSocket::IsDottedQuad(const char* text) {
    if (!text) return false;
    size_t length = std::strlen(text);
    if (length < 7 || length > 15) return false;
    int dots = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '.') {
            ++dots;
        } else if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return dots == 3;
}

// Hands out copies of the descriptor and the TLS pointer and counts the caller in. Each success
// needs one Leave; until then Close will not close the descriptor.
bool TcpSocket::Enter(int& fd, SSL*& tls) {
    std::lock_guard lock(m_lock);
    if (!m_connected.load() || m_socket < 0) return false;
    ++m_inside;
    fd = m_socket;
    tls = m_tls;
    return true;
}

void TcpSocket::Leave() {
    std::lock_guard lock(m_lock);
    if (--m_inside == 0 && m_releasePending) ReleaseLocked();
}

void TcpSocket::ReleaseLocked() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
    m_releasePending = false;
}

// Clearing the flags under the lock makes Enter refuse new calls. A second Close returns at the
// first check and leaves the last error as it was.
void TcpSocket::Close() {
    std::lock_guard lock(m_lock);
    if (!m_open.load()) return;
    m_connected = false;
    m_open = false;
    if (m_inside > 0) {
        // A call is blocked on the socket: wake it; it releases the descriptor.
        if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
        m_releasePending = true;
    } else {
        // Nobody is inside, so this thread may use the TLS object. With a call inside no close
        // notice is sent, as two threads may not use one SSL object at once.
        if (m_tls && m_socket >= 0) {
            SetBlocking(m_socket, false);  // the close notice never waits for the peer
            SSL_shutdown(m_tls);
            ERR_clear_error();
        }
        ReleaseLocked();
    }
    // A call still inside goes on with its own copy, so the owner may free the TLS object only
    // when that call has returned.
    m_tls = nullptr;
}

void TcpSocket::ShutdownReceives() {
    std::lock_guard lock(m_lock);
    if (m_open.load() && m_socket >= 0) ::shutdown(m_socket, SHUT_RD);
}

int TcpSocket::OpenAndConnect(const char* host, int32_t port) {
    in_addr address{};
    if (!ResolveIPv4(host, address)) {
        // Linux would take 0.0.0.0 for this host: fail instead of connecting there.
        m_lastError = kWsaHostNotFound;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_lastError = LastWsaError();
        return -1;
    }
    // Lingering on with zero seconds makes close reset the connection and drop unsent data.
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr = address;
    peer.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    while (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno == EINTR) continue;
        m_lastError = LastWsaError();
        ::close(fd);
        return -1;
    }
    return fd;
}

bool TcpSocket::Connect(const char* host, int32_t port) {
    if (m_open.load()) return true;
    int fd = OpenAndConnect(host, port);
    if (fd < 0) return false;
    return Adopt(fd, nullptr, -1);
}

bool TcpSocket::ConnectTls(const char* host, int32_t port, SSL* tls, int handshake_ms) {
    if (m_open.load()) return true;
    if (!tls) {
        m_lastError = -1;
        return false;
    }
    int fd = OpenAndConnect(host, port);
    if (fd < 0) return false;
    if (!BindTlsSocket(tls, fd)) {
        m_lastError = SSL_ERROR_SSL;
        ::close(fd);
        return false;
    }
    // Adopted before the handshake, so that Close from another thread can find the socket and
    // break the handshake off. handshake_ms starts to count after this; the TCP connect is not
    // part of it.
    Adopt(fd, tls, -1);
    bool done;
    {
        // The scope must end before Close below: while this call counts as inside, Close only
        // shuts the socket down and leaves the release to Leave.
        Use use(*this);
        if (!use.ok) return false;
        done = Handshake(use, false, handshake_ms, nullptr, WsaError(ETIMEDOUT));
    }
    if (!done) {
        Close();
        return false;
    }
    return true;
}

// Takes over the descriptor. A linger of -1 keeps the options OpenAndConnect has set; 1, for
// attached sockets, gives close up to a second to deliver unsent data. Resetting the read
// positions drops bytes read ahead from an earlier connection.
bool TcpSocket::Adopt(int socket, SSL* tls, int linger_seconds) {
    if (linger_seconds >= 0) {
        linger on{1, linger_seconds};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &on, sizeof on);
        int one = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::lock_guard lock(m_lock);
    m_socket = socket;
    m_tls = tls;
    m_readPos = m_readLen = 0;
    m_open = true;
    m_connected = true;
    return true;
}

// On an object already open, true comes back without the new socket being taken, so it remains the
// caller's to close.
bool TcpSocket::Attach(int socket) {
    if (m_open.load()) return true;
    return Adopt(socket, nullptr, 1);
}

bool TcpSocket::AttachTls(int socket, SSL* tls) {
    if (m_open.load()) return true;
    return Adopt(socket, tls, 1);
}

// Unlike ConnectTls, a failure here leaves the socket open, and the caller has to call Close.
bool TcpSocket::AcceptTls(int timeout_ms, const std::function<bool()>& keep_going) {
    Use use(*this);
    if (!use.ok || !use.tls) {
        m_lastError = -1;
        return false;
    }
    return Handshake(use, true, timeout_ms, keep_going, SSL_ERROR_SYSCALL);
}

// Tries the handshake, then polls for the direction TLS asks for, until it succeeds, fails or runs
// out of time. The time is checked after an attempt, so even a timeout of 0 gets one.
bool TcpSocket::Handshake(Use& use, bool server, int timeout_ms, const std::function<bool()>& keep_going,
                          int32_t expired_error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    SetBlocking(use.fd, false);
    bool done = false;
    for (;;) {
        int result = server ? SSL_accept(use.tls) : SSL_connect(use.tls);
        if (result == 1) {
            done = true;
            break;
        }
        int code = SSL_get_error(use.tls, result);
        ERR_clear_error();
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            m_lastError = code;
            break;
        }
        // Rounded up: truncated, the last part of a millisecond counted as none
        // and the handshake ended before its deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (keep_going && !keep_going())) {
            m_lastError = expired_error;
            break;
        }
        // The wait is cut at 200 ms so that keep_going gets asked: from a silent peer with 450 ms
        // left, the waits are about 200, 200 and 50.
        pollfd p{use.fd, static_cast<short>(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    }
    // The other calls rely on a blocking descriptor, so it is restored on failure too.
    SetBlocking(use.fd, true);
    return done;
}

// On false, part of the data may already have gone out. A length of 0 sends nothing and returns
// true on an open connection.
bool TcpSocket::SendRaw(const void* data, int64_t length) {
    if (length < 0) return false;
    Use use(*this);
    if (!use.ok) return false;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        int chunk = static_cast<int>(std::min<int64_t>(length, 1 << 30));
        if (use.tls) {
            size_t written = 0;
            int result = SSL_write_ex(use.tls, p, static_cast<size_t>(chunk), &written);
            if (result != 1) {
                m_lastError = TlsError(use.tls, result);
                return false;
            }
            p += written;
            length -= static_cast<int64_t>(written);
        } else {
            ssize_t n = ::send(use.fd, p, static_cast<size_t>(chunk), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                m_lastError = LastWsaError();
                return false;
            }
            p += n;
            length -= n;
        }
    }
    return true;
}

// Length 26 gives "1a" CR LF, the data and CR LF; length 0 gives "0" CR LF CR LF. The longest size
// line, "ffffffff" CR LF with its terminator, takes 11 of the 16 bytes.
bool TcpSocket::SendChunk(const void* data, uint32_t length) {
    if (length > 0 && !data) return false;
    char size_line[16];
    int n = std::snprintf(size_line, sizeof size_line, "%x\r\n", length);
    if (length > 65536) {
        return SendRaw(size_line, n) && SendRaw(data, length) && SendRaw("\r\n", 2);
    }
    std::string chunk(size_line, static_cast<size_t>(n));
    if (length > 0) chunk.append(static_cast<const char*>(data), length);
    chunk += "\r\n";
    return SendRaw(chunk.data(), static_cast<int64_t>(chunk.size()));
}

bool TcpSocket::Send(int32_t length, const void* data) {
    if (!m_connected.load() || !m_open.load()) return false;
    return SendRaw(data, length);
}

bool TcpSocket::SendLine(int32_t length, const void* data, int mode) {
    if (!m_connected.load() || !m_open.load() || length == 0) return false;
    if (!SendRaw(data, length) || !SendRaw("\r\n", 2)) return false;
    if (mode == 0) return true;
    if (mode == 1) return SendRaw("\r\n", 2);
    return false;
}

bool TcpSocket::SendCrlf() {
    if (!m_connected.load() || !m_open.load()) return false;
    return SendRaw("\r\n", 2);
}

// A result of 0 or less sets the last error: a code of SSL_get_error for TLS, a Winsock number for
// plain sockets. The orderly close of a plain peer leaves no errno, so it is given an error here.
int TcpSocket::RecvInto(int fd, SSL* tls, void* buffer, int32_t size) {
    int received;
    if (tls) {
        received = SSL_read(tls, buffer, size);
        if (received <= 0) m_lastError = TlsError(tls, received);
    } else {
        ssize_t n;
        do {
            n = ::recv(fd, buffer, static_cast<size_t>(size), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) m_lastError = LastWsaError();
        if (n == 0) m_lastError = WsaError(ECONNRESET);  // the peer closed
        received = static_cast<int>(n);
    }
    if (received > 0) m_lastReceiveMs.store(SteadyMs(), std::memory_order_relaxed);
    return received;
}

bool TcpSocket::Refill() {
    Use use(*this);
    if (!use.ok) return false;
    if (!m_readAhead) m_readAhead = std::make_unique<char[]>(kReadAheadSize);
    int n = RecvInto(use.fd, use.tls, m_readAhead.get(), kReadAheadSize);
    if (n <= 0) return false;
    m_readPos = 0;
    m_readLen = n;
    return true;
}

bool TcpSocket::ReceiveSome(void* buffer, int32_t& size) {
    if (size <= 0 || !m_connected.load()) {
        size = 0;
        return false;
    }
    // Buffered bytes are returned at once even if fewer than asked, so the call does not block
    // while data is at hand. With the buffer empty, the read goes straight into the caller's
    // memory.
    if (m_readPos < m_readLen) {
        int32_t n = std::min(size, m_readLen - m_readPos);
        std::memcpy(buffer, m_readAhead.get() + m_readPos, static_cast<size_t>(n));
        m_readPos += n;
        size = n;
        return true;
    }
    Use use(*this);
    int n = use.ok ? RecvInto(use.fd, use.tls, buffer, size) : -1;
    if (n <= 0) {
        size = 0;
        return false;
    }
    size = n;
    return true;
}

// The stored line has no terminator: "abc" CR LF with capacity 10 gives "abc" and a CR, count 4.
// With capacity 3, "abcdef" CR LF is read to its end but leaves "ab" and a CR, count 3.
int TcpSocket::ReadLine(char* buffer, int32_t& capacity, bool* truncated, bool* stray) {
    if (truncated) *truncated = false;
    if (stray) *stray = false;
    if (!m_connected.load()) return 0;
    int32_t count = 0;
    bool cr = false;
    for (;;) {
        if (m_readPos >= m_readLen && !Refill()) {
            capacity = 0;
            return 0;
        }
        char c = m_readAhead[m_readPos++];
        if (c == '\n') {
            if (!cr) {  // a lone LF is dropped
                if (stray) *stray = true;
                continue;
            }
            capacity = count > 0 ? count + 1 : 0;
            if (count == 0) return 2;
            buffer[count] = '\r';
            return 1;
        }
        if (c == '\r') {
            // The result is 2 even with text before the pair: "abc" CR CR leaves count 3 and no CR
            // stored.
            if (cr) {
                if (stray) *stray = true;
                capacity = count;
                return 2;
            }
            cr = true;
            continue;
        }
        if (cr && stray) *stray = true;
        if (count < capacity - 1) {
            buffer[count++] = c;
        } else if (truncated) {
            *truncated = true;
        }
    }
}

// Turns result 2 into a lone CR with count 1, so that an empty line differs from the 0 of a
// failure. Text ended by CR CR looks the same: "abc" CR CR also gives 1, with stray set.
int32_t TcpSocket::ReadChunkLine(char* buffer, uint32_t capacity, bool* truncated, bool* stray) {
    if (!IsOpen()) return 0;
    int32_t count = static_cast<int32_t>(capacity);
    int result = ReadLine(buffer, count, truncated, stray);
    if (result == 0) return 0;
    if (result == 2) {
        buffer[0] = '\r';
        return 1;
    }
    return count;
}

// A false return may leave part of the buffer filled, and those bytes are gone from the stream.
bool TcpSocket::ReadExact(void* buffer, int64_t length) {
    if (!m_connected.load()) return false;
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
        int32_t size = static_cast<int32_t>(std::min<int64_t>(length, 1 << 30));
        if (!ReceiveSome(p, size)) return false;
        p += size;
        length -= size;
    }
    return true;
}

}  // namespace wirelane2
