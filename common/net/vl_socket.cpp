/*
 * Implements a TCP stream socket, clear or under TLS, for outgoing and for accepted connections.
 * Connect opens the client's descriptor or takes the accepted one, then runs the handshake if the
 * socket is secure; from there on, sending and receiving branch on UsesTLS(). ReceiveString and
 * the clear-socket probes read ahead into m_readBuffer, and the receiving calls use up what lies
 * there from m_nReadPos before they ask the socket again, so no byte is lost or overtaken.
 * m_xHandleLock keeps Close apart from Abort and StopReading, which only shut the descriptor down.
 */
#include "common/net/vl_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/net/vl_openssl.h"
#include "common/net/vl_socket_server.h"

namespace vl::comm {

namespace {

constexpr std::size_t kReadBufferSize = 16384;

const std::string& CRLF() {
    static const std::string s_crlf("\r\n");
    return s_crlf;
}

// With on set, 0 seconds makes close drop unsent data and reset the connection, while a larger
// value lets close wait up to that long for the data to go out.
void SetLinger(int fd, int on, int seconds) {
    linger l{on, seconds};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// Small writes go out at once; SendString, for one, sends its text and the CRLF separately.
void SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

// The shutdown comes first because it wakes a thread blocked on the socket, which close alone does
// not do on Linux. The handle is set to -1, so a second call does nothing.
void CloseSocketHandle(int& hSocket) {
    if (hSocket == -1) return;
    ::shutdown(hSocket, SHUT_RDWR);
    ::close(hSocket);
    hSocket = -1;
}

// A dotted address never reaches the resolver. Returns 0 or an EAI_* code, which is not an errno
// value; of several addresses the first is taken.
int ResolveIPv4Address(const std::string& host, in_addr& address) {
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        if (res != nullptr) freeaddrinfo(res);
        return rc != 0 ? rc : EAI_NONAME;
    }
    // The cast holds because the hints ask for AF_INET results only.
    address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

VLSocket::VLSocket(const std::string& host, std::uint16_t usPort, bool bSecure)
    : m_host(host), m_usPort(usPort), m_bSecure(bSecure), m_bClientSide(true) {
    VLSocketLibrary::Instance();  // the process's socket start-up
}

// Takes over an accepted descriptor and its TLS session, which the destructor frees. Whether the
// connection is secure follows from the session being there; m_host holds the peer's address.
VLSocket::VLSocket(int hSocket, VLSSLSession* pSession, const std::string& peerAddress)
    : m_hSocket(hSocket),
      m_pSession(pSession),
      m_host(peerAddress),
      m_bSecure(pSession != nullptr),
      m_bClientSide(false) {
    VLSocketLibrary::Instance();
}

VLSocket::~VLSocket() {
    Close();
    if (m_pSession != nullptr) {
        VLOpenSSLLibrary::Instance().FreeSession(m_pSession);
        m_pSession = nullptr;
    }
}

bool VLSocket::IsOpen() {
    // An accepted socket has a descriptor from the start, but counts as open only after Connect
    // has set m_bConnected.
    return m_bConnected && m_hSocket.load() != -1;
}

std::int32_t VLSocket::ConnectTimeoutMs() const {
    if (m_lConnectTimeout <= 0) return 0;
    // Seconds to milliseconds, with 0 for no deadline. INT_MAX / 1000 is 2147483; from 2147484
    // seconds on the product would overflow, so it is capped at INT_MAX.
    return m_lConnectTimeout > INT_MAX / 1000 ? INT_MAX : m_lConnectTimeout * 1000;
}

bool VLSocket::ConnectClientSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_lLastError = errno;
        return false;
    }
    {
        // Stored before connecting, so that Abort can already reach the descriptor while the
        // attempt is running.
        std::lock_guard<std::mutex> guard(m_xHandleLock);
        m_hSocket = fd;
    }
    // Closing resets the connection.
    SetLinger(fd, 1, 0);
    SetNoDelay(fd);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_usPort);
    const int rcResolve = ResolveIPv4Address(m_host, sa.sin_addr);
    if (rcResolve != 0) {
        m_lLastError = rcResolve;  // the resolver's EAI_* code
        Disconnect();
        return false;
    }

    const std::int32_t lTimeoutMs = ConnectTimeoutMs();
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking for the attempt only, so that poll can enforce the deadline; without a timeout,
    // connect simply blocks.
    if (lTimeoutMs > 0 && flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // errno is saved at once, before another call can overwrite it.
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS && lTimeoutMs > 0) {
        pollfd pfd{fd, POLLOUT, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lTimeoutMs);
        for (;;) {
            // Worked out anew after an interrupted poll. Rounding up matters: 0.4 ms left becomes
            // 1 ms, where cutting it to 0 would report a timeout too early.
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int n = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
            } else if (n == 0) {
                err = ETIMEDOUT;
            } else {
                // poll only says that the attempt has ended; SO_ERROR says how, with 0 for success
                // or, for example, ECONNREFUSED.
                socklen_t len = sizeof(err);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
            break;
        }
    }
    // Back to blocking mode, which the send and receive loops count on: they do not handle EAGAIN.
    if (lTimeoutMs > 0 && flags >= 0) fcntl(fd, F_SETFL, flags);
    if (err != 0) {
        m_lLastError = err;
        Disconnect();
        return false;
    }
    return true;
}

// Leaves m_bConnected set only when the handshake, if there is one, has succeeded too. An open
// socket returns true at once.
bool VLSocket::Connect() {
    if (IsOpen()) return true;
    const auto started = std::chrono::steady_clock::now();
    if (m_bClientSide) {
        if (!ConnectClientSocket()) return false;
    } else {
        int fd = m_hSocket.load();
        if (fd == -1) {
            m_lLastError = EBADF;
            return false;
        }
        // An accepted socket gets up to a second at close to deliver what is still unsent, where
        // the client side resets at once.
        SetLinger(fd, 1, 1);
        SetNoDelay(fd);
    }
    if (!m_bSecure) {
        m_bConnected = true;
        return true;
    }
    if (!VLOpenSSLLibrary::Instance().IsLoaded()) {
        UpdateLastError();
        Disconnect();
        return false;
    }
    // The handshake gets what is left of the connect deadline.
    std::int32_t lTimeoutMs = ConnectTimeoutMs();
    if (lTimeoutMs > 0) {
        auto used =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // With a 10 s timeout and 3200 ms used, the handshake gets 6800 ms. When nothing is left
        // it gets 1 and not 0, since 0 stands for no deadline.
        lTimeoutMs = used.count() >= lTimeoutMs ? 1 : lTimeoutMs - static_cast<std::int32_t>(used.count());
    }
    m_bConnected = StartTLS(lTimeoutMs);
    if (!m_bConnected) {
        // Has to come before Disconnect, whose calls may change errno and the session's error.
        UpdateLastError();
        Disconnect();
        return false;
    }
    return true;
}

bool VLSocket::StartTLS(std::int32_t lTimeoutMs) {
    VLOpenSSLLibrary& lib = VLOpenSSLLibrary::Instance();
    int fd = m_hSocket.load();
    if (m_bClientSide) {
        // A repeated connect starts with a new session, so the one from the earlier attempt is
        // freed first. On the accepting side the session given to the constructor is used.
        if (m_pSession != nullptr) {
            lib.FreeSession(m_pSession);
            m_pSession = nullptr;
        }
        // The certificate is checked against m_verifyHost where it is set, else against the host
        // connected to.
        m_pSession =
            lib.NewClientSession(m_lProtocolKind, m_caFile, m_verifyHost.empty() ? m_host : m_verifyHost);
        if (m_pSession == nullptr) return false;
        return lib.Connect(fd, m_pSession, lTimeoutMs);
    }
    return lib.Accept(fd, m_pSession, lTimeoutMs);
}

void VLSocket::Disconnect() {
    // Only the handle inside the session is freed; the session record stays until the next client
    // handshake or the destructor.
    if (m_pSession != nullptr && m_pSession->m_pSession != nullptr) {
        VLOpenSSLLibrary& lib = VLOpenSSLLibrary::Instance();
        // Our close_notify only: waiting for the peer's could hold the thread
        // on a peer that never answers, and the descriptor is closed next.
        if (m_bConnected) lib.Shutdown(m_pSession);
        lib.FreeSessionHandle(m_pSession);
    }
    Close();
}

void VLSocket::Close() {
    // Held over the whole close: otherwise Abort could read the number, and shut down an unrelated
    // descriptor that has meanwhile received it.
    std::lock_guard<std::mutex> guard(m_xHandleLock);
    int fd = m_hSocket.load();
    if (fd != -1) {
        CloseSocketHandle(fd);
        m_hSocket = -1;
        m_bConnected = false;
    }
    // Bytes read ahead belong to the old connection and must not show up after a reconnect.
    m_readBuffer.clear();
    m_nReadPos = 0;
}

// Ends the connection without closing it: blocked calls return, but the descriptor number stays
// taken until Close.
void VLSocket::Abort() {
    std::lock_guard<std::mutex> guard(m_xHandleLock);
    int fd = m_hSocket.load();
    if (fd != -1) ::shutdown(fd, SHUT_RDWR);
}

// Shuts the receiving side only, so a reply can still be sent.
void VLSocket::StopReading() {
    std::lock_guard<std::mutex> guard(m_xHandleLock);
    int fd = m_hSocket.load();
    if (fd != -1) ::shutdown(fd, SHUT_RD);
}

void VLSocket::UpdateLastError() {
    // Saved first, since the library calls below may overwrite errno. On a secure socket a
    // non-zero TLS error wins; 0 there falls back to errno.
    const int err = errno;
    if (m_bSecure) {
        std::int32_t candidate;
        if (m_pSession != nullptr) {
            candidate = m_pSession->m_lLastError;
        } else {
            VLOpenSSLLibrary& lib = VLOpenSSLLibrary::Instance();
            candidate =
                lib.IsLoaded() ? static_cast<std::int32_t>(lib.GetErrorCode()) : VLR_OPENSSL_NOT_LOADED;
        }
        if (candidate != 0) {
            m_lLastError = candidate;
            return;
        }
    }
    m_lLastError = err;
}

// Loops because one write may take only part of the data. After a failure, part of it may already
// have been sent.
bool VLSocket::SendBytes(const char* pData, std::size_t nCount) {
    if (!IsOpen()) return false;
    const int fd = m_hSocket.load();
    while (nCount > 0) {
        std::size_t nSent = 0;
        if (UsesTLS()) {
            std::int32_t lWritten = 0;
            // The TLS write takes a 32-bit count, so larger data goes out in pieces of at most
            // INT_MAX bytes.
            std::int32_t lChunk =
                nCount > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<std::int32_t>(nCount);
            if (!VLOpenSSLLibrary::Instance().Write(lChunk, pData, m_pSession, lWritten)) {
                UpdateLastError();
                return false;
            }
            nSent = static_cast<std::size_t>(lWritten);
        } else {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which ends the process by default; this way send fails with EPIPE.
            ssize_t r = ::send(fd, pData, nCount, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR) continue;
                UpdateLastError();
                return false;
            }
            nSent = static_cast<std::size_t>(r);
        }
        pData += nSent;
        nCount -= nSent;
    }
    return true;
}

bool VLSocket::Send(const std::string& buffer, std::int32_t lCount) {
    if (!IsOpen() || lCount < 0 || buffer.size() < static_cast<std::size_t>(lCount)) return false;
    if (lCount == 0) return true;
    return SendBytes(buffer.data(), static_cast<std::size_t>(lCount));
}

// An empty text still sends the CRLF.
bool VLSocket::SendString(const std::string& text) {
    if (!IsOpen()) return false;
    return SendBytes(text.data(), text.size()) && SendCRLF();
}

bool VLSocket::SendCRLF() {
    return Send(CRLF(), 2);
}

// One read from the connection, past the buffer: lCount goes in as the room available and comes
// back as the bytes read. On a clear socket 0 means the end of the stream.
bool VLSocket::RawReceive(char* pBuffer, std::int32_t& lCount) {
    if (UsesTLS()) {
        return VLOpenSSLLibrary::Instance().Read(pBuffer, lCount, m_pSession);
    }
    for (;;) {
        ssize_t r = ::recv(m_hSocket.load(), pBuffer, static_cast<std::size_t>(lCount), 0);
        if (r >= 0) {
            lCount = static_cast<std::int32_t>(r);
            return true;
        }
        if (errno != EINTR) return false;
    }
}

// Blocks until the wanted count is there. With 100 wanted and 30 buffered, 30 are copied and 70
// read from the connection. A smaller count with true means that the stream ended; on an error the
// count is 0, although bytes may have been taken.
bool VLSocket::ReceiveBytes(char* pBuffer, std::int32_t& lCount) {
    const std::int32_t lWanted = lCount;
    lCount = 0;
    if (!IsOpen() || lWanted < 0) return false;
    std::int32_t lGot = 0;
    if (HasBufferedData()) {
        std::size_t n = std::min(m_readBuffer.size() - m_nReadPos, static_cast<std::size_t>(lWanted));
        std::memcpy(pBuffer, m_readBuffer.data() + m_nReadPos, n);
        m_nReadPos += n;
        lGot = static_cast<std::int32_t>(n);
    }
    while (lGot < lWanted) {
        std::int32_t lChunk = lWanted - lGot;
        if (!RawReceive(pBuffer + lGot, lChunk)) {
            lCount = 0;
            UpdateLastError();
            return false;
        }
        if (lChunk == 0) break;  // end of stream
        lGot += lChunk;
    }
    lCount = lGot;
    return true;
}

bool VLSocket::Receive(std::string& buffer, std::int32_t& lCount) {
    // The buffer must already have room for lCount bytes. It is not resized afterwards, so only
    // lCount tells how much of it is valid.
    if (!IsOpen() || lCount < 0 || buffer.size() < static_cast<std::size_t>(lCount)) return false;
    return ReceiveBytes(buffer.data(), lCount);
}

bool VLSocket::Peek(std::string& buffer, std::int32_t& lCount) {
    if (!IsOpen() || lCount < 0 || buffer.size() < static_cast<std::size_t>(lCount)) return false;
    // Buffered bytes come first in the stream, so they are answered without asking the socket,
    // even if there are fewer than wanted. m_nReadPos stays, so the next read gets them again.
    if (HasBufferedData()) {
        std::size_t n = std::min(m_readBuffer.size() - m_nReadPos, static_cast<std::size_t>(lCount));
        std::memcpy(buffer.data(), m_readBuffer.data() + m_nReadPos, n);
        lCount = static_cast<std::int32_t>(n);
        return true;
    }
    bool bOk;
    if (UsesTLS()) {
        bOk = VLOpenSSLLibrary::Instance().Peek(buffer.data(), lCount, m_pSession);
    } else {
        ssize_t r;
        do {
            r = ::recv(m_hSocket.load(), buffer.data(), static_cast<std::size_t>(lCount), MSG_PEEK);
        } while (r < 0 && errno == EINTR);
        bOk = r >= 0;
        if (bOk) lCount = static_cast<std::int32_t>(r);
    }
    if (!bOk) {
        lCount = 0;
        UpdateLastError();
    }
    return bOk;
}

// Call it only when the buffer is used up, since it overwrites from the start. The buffer is then
// cut to the bytes read, so after a failure or the end of the stream it is empty.
bool VLSocket::FillBuffer(std::size_t& nRead) {
    m_readBuffer.resize(kReadBufferSize);
    m_nReadPos = 0;
    std::int32_t lCount = static_cast<std::int32_t>(kReadBufferSize);
    bool bOk = RawReceive(m_readBuffer.data(), lCount);
    if (!bOk) {
        UpdateLastError();
        lCount = 0;
    }
    m_readBuffer.resize(static_cast<std::size_t>(lCount));
    nRead = static_cast<std::size_t>(lCount);
    return bOk;
}

// The line comes back with its CRLF, which counts towards nMaxLength: with 10, eight characters
// and CRLF pass, and a ninth character fails with EMSGSIZE. False also when the stream ends before
// the CRLF.
bool VLSocket::ReceiveString(std::string& text, std::size_t nMaxLength) {
    text.clear();
    if (!IsOpen()) return false;
    for (;;) {
        if (!HasBufferedData()) {
            std::size_t nRead = 0;
            if (!FillBuffer(nRead) || nRead == 0) return false;
        }
        while (HasBufferedData()) {
            if (text.size() >= nMaxLength) {
                m_lLastError = EMSGSIZE;
                return false;
            }
            char c = m_readBuffer[m_nReadPos++];
            text.push_back(c);
            // A CR or LF on its own is ordinary text; only the pair ends the line.
            if (c == '\n' && text.size() >= 2 && text[text.size() - 2] == '\r') return true;
        }
    }
}

// Answers without blocking. True with bWaiting means nothing has come yet; true without it and
// with a count of 0 means the end of the stream; false is an error.
bool VLSocket::ProbeParked(std::int32_t& lCount, bool& bWaiting) {
    bWaiting = false;
    lCount = 0;
    if (HasBufferedData()) {
        lCount = static_cast<std::int32_t>(m_readBuffer.size() - m_nReadPos);
        return true;
    }
    const int fd = m_hSocket.load();
    if (fd == -1) return false;
    // A clear socket's waiting bytes are read ahead at once: its reader takes
    // them from the buffer instead of asking the socket again.
    if (!UsesTLS()) return ReadAheadNow(lCount, bWaiting);
    // The 1 only says that there is something to read, not how much.
    if (VLOpenSSLLibrary::Instance().HasPending(m_pSession)) {
        lCount = 1;
        return true;
    }
    // TLS: the bytes are left for the request thread, which decrypts them
    // under the head deadline; the one accept thread of the process only
    // looks whether any came, or the end of the stream.
    char c = 0;
    return ReceiveNow(fd, &c, 1, MSG_PEEK, lCount, bWaiting);
}

bool VLSocket::ProbeSession(std::int32_t& lCount, bool& bWaiting) {
    bWaiting = false;
    lCount = 0;
    if (HasBufferedData()) {
        lCount = static_cast<std::int32_t>(m_readBuffer.size() - m_nReadPos);
        return true;
    }
    const int fd = m_hSocket.load();
    if (fd == -1) return false;
    char c = 0;
    // A readable socket may hold only part of a record; peek without
    // blocking.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    std::int32_t lPeek = 1;
    bool bOk = VLOpenSSLLibrary::Instance().Peek(&c, lPeek, m_pSession);
    // Restored before the result is looked at, so that every path leaves the descriptor in its
    // former mode.
    fcntl(fd, F_SETFL, flags);
    if (bOk) {
        lCount = lPeek;
        return true;
    }
    // Only part of a TLS record has arrived, which is no error: the caller should wait for more.
    if (m_pSession->m_lLastError == SSL_ERROR_WANT_READ || m_pSession->m_lLastError == SSL_ERROR_WANT_WRITE) {
        bWaiting = true;
        return true;
    }
    UpdateLastError();
    return false;
}

bool VLSocket::HasReceivedData() {
    return HasBufferedData() || (UsesTLS() && VLOpenSSLLibrary::Instance().HasPending(m_pSession));
}

// Waits up to the timeout and answers in ProbeParked's terms; a negative timeout counts as 0,
// which is a single look.
bool VLSocket::WaitForData(std::int32_t lTimeoutMs, std::int32_t& lCount, bool& bWaiting) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(lTimeoutMs, 0));
    const bool bTLS = UsesTLS();
    // A TLS session may hold received bytes the descriptor no longer shows.
    if (HasReceivedData()) {
        if (!(bTLS ? ProbeSession(lCount, bWaiting) : ProbeParked(lCount, bWaiting))) return false;
        // Still waiting here means that the session holds just part of a record, so the rest has
        // to come through poll.
        if (!bWaiting) return true;
    }
    for (;;) {
        const int fd = m_hSocket.load();
        if (fd == -1) return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed this is 0, and poll looks one last time without waiting.
        const int ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            UpdateLastError();
            return false;
        }
        // The answer for a timeout: nothing has come yet. The probe below overwrites it if poll
        // reports something.
        lCount = 0;
        bWaiting = true;
        if (n == 0) return true;
        // A clear socket's waiting bytes are read ahead right away, which
        // spares a look followed by the same read.
        if (!(bTLS ? ProbeSession(lCount, bWaiting) : ReadAheadNow(lCount, bWaiting))) return false;
        // A partial TLS record goes round again for the time that is left; ms of 0 was the last
        // look.
        if (!bWaiting || ms == 0) return true;
    }
}

// Called only with an empty buffer, since it overwrites from the start. ReceiveNow leaves lCount
// at 0 when nothing waits or the call fails, which empties the buffer again.
bool VLSocket::ReadAheadNow(std::int32_t& lCount, bool& bWaiting) {
    m_readBuffer.resize(kReadBufferSize);
    m_nReadPos = 0;
    const bool bOk = ReceiveNow(m_hSocket.load(), m_readBuffer.data(), kReadBufferSize, 0, lCount, bWaiting);
    m_readBuffer.resize(static_cast<std::size_t>(lCount));
    return bOk;
}

bool VLSocket::ReceiveNow(int fd, void* pBuffer, std::size_t nSize, int nFlags, std::int32_t& lCount,
                          bool& bWaiting) {
    lCount = 0;
    bWaiting = false;
    ssize_t r;
    do {
        // MSG_DONTWAIT applies to this call alone, so the descriptor's mode need not be switched
        // as ProbeSession has to do for the TLS library.
        r = ::recv(fd, pBuffer, nSize, nFlags | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) {
        lCount = static_cast<std::int32_t>(r);
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        bWaiting = true;
        return true;
    }
    UpdateLastError();
    return false;
}

}  // namespace vl::comm
