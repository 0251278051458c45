// The byte transport beneath an HTTP connection, and its TCP implementation
// with optional TLS, for connections the program opens (client side) and for
// connections a listener accepted (server side).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct in_addr;

namespace vl::comm {

struct VLSSLSession;

inline constexpr std::int32_t VL_TRANSPORT_TYPE_SOCKET = 1;

class IVLCommTransport {
public:
    virtual ~IVLCommTransport() = default;
    virtual std::int32_t GetLastError() = 0;
    virtual std::int32_t GetTransportType() = 0;
    virtual bool Connect() = 0;
    virtual bool IsOpen() = 0;
    virtual bool IsSecure() = 0;
    // Ends TLS, then Close.
    virtual void Disconnect() = 0;
    virtual void Close() = 0;
    // Sends exactly the first count bytes of the buffer.
    virtual bool Send(const std::string& buffer, std::int32_t lCount) = 0;
    // Reads until count bytes arrived or the peer closed; count comes back as
    // the number read. The buffer must hold at least count bytes.
    virtual bool Receive(std::string& buffer, std::int32_t& lCount) = 0;
    // Looks at up to count waiting bytes without taking them.
    virtual bool Peek(std::string& buffer, std::int32_t& lCount) = 0;
    // Sends the text, then CR LF.
    virtual bool SendString(const std::string& text) = 0;
    // Reads one line up to and including CR LF. False on an error, when the
    // peer closes before the CR LF, or when nMaxLength bytes arrived without
    // one; the bytes read stay in text.
    virtual bool ReceiveString(std::string& text, std::size_t nMaxLength) = 0;
    virtual bool SendCRLF() = 0;
    // Makes a read or write blocked in another thread return, without
    // releasing the descriptor (the owner closes it later, so the number
    // cannot be reused under the blocked call). Safe from any thread.
    virtual void Abort() = 0;
};

// shutdown of both directions, close, handle set to -1.
void CloseSocketHandle(int& hSocket);

// The IPv4 address of a dotted quad, or else of a host name through the
// resolver: 0, or the resolver's EAI_* code.
int ResolveIPv4Address(const std::string& host, in_addr& address);

class VLSocket : public IVLCommTransport {
public:
    // Client socket: connects out to host (name or dotted IPv4) and port.
    VLSocket(const std::string& host, std::uint16_t usPort, bool bSecure);
    // Accepted socket: secure exactly when a session is given. Not connected
    // until Connect runs (the TLS handshake) on the connection's own thread.
    VLSocket(int hSocket, VLSSLSession* pSession, const std::string& peerAddress);
    ~VLSocket() override;
    VLSocket(const VLSocket&) = delete;
    VLSocket& operator=(const VLSocket&) = delete;

    std::int32_t GetLastError() override { return m_lLastError; }
    std::int32_t GetTransportType() override { return VL_TRANSPORT_TYPE_SOCKET; }
    bool Connect() override;
    bool IsOpen() override;
    bool IsSecure() override { return m_bSecure; }
    void Disconnect() override;
    void Close() override;
    bool Send(const std::string& buffer, std::int32_t lCount) override;
    bool Receive(std::string& buffer, std::int32_t& lCount) override;
    bool Peek(std::string& buffer, std::int32_t& lCount) override;
    bool SendString(const std::string& text) override;
    bool ReceiveString(std::string& text, std::size_t nMaxLength) override;
    bool SendCRLF() override;
    void Abort() override;
    // Makes a read blocked in another thread return as at the end of the
    // stream, leaving the way out open for an answer. Safe from any thread.
    void StopReading();

    // Raw-pointer forms of Send and Receive.
    bool SendBytes(const char* pData, std::size_t nCount);
    bool ReceiveBytes(char* pBuffer, std::int32_t& lCount);

    // The client's server host, or the accepted socket's peer address.
    std::string GetPeerAddress() const { return m_host; }
    std::uint16_t GetPort() const { return m_usPort; }
    int GetHandle() const { return m_hSocket.load(); }
    bool IsClientSide() const { return m_bClientSide; }

    // Deadline of Connect in seconds (TCP connect and TLS handshake together);
    // 0 or less: none. Default 60.
    void SetConnectTimeout(std::int32_t lSeconds) { m_lConnectTimeout = lSeconds; }
    std::int32_t GetConnectTimeout() const { return m_lConnectTimeout; }
    // CA file the server's certificate must chain to (client side); empty:
    // the system's default trust store.
    void SetCAFile(const std::string& caFile) { m_caFile = caFile; }
    // The name the server's certificate must carry; defaults to the host.
    void SetVerifyHostName(const std::string& name) { m_verifyHost = name; }

    // True when bytes were read from the descriptor and not yet taken.
    bool HasBufferedData() const { return m_nReadPos < m_readBuffer.size(); }
    // Bytes already received that no event of the descriptor will announce
    // again: read ahead into the buffer, or held by the TLS session.
    bool HasReceivedData();

    // For a parked connection, when its descriptor is readable: whether
    // bytes (or the end of the stream) are there, without blocking (a clear
    // socket's bytes are read ahead into its buffer; a TLS socket's are not
    // decrypted here, so they may be part of a record). Returns false on an
    // error; otherwise bWaiting is set when nothing is there yet and lCount
    // is the number of bytes waiting (0: the peer closed).
    bool ProbeParked(std::int32_t& lCount, bool& bWaiting);
    // The same answer for a kept-alive connection on its request thread,
    // after waiting up to lTimeoutMs for the next request's first bytes
    // (over TLS, decrypted data); bWaiting stays set when none came in time
    // (or only part of a TLS record).
    bool WaitForData(std::int32_t lTimeoutMs, std::int32_t& lCount, bool& bWaiting);

    // Stores the error of the last failed call (see the .cpp).
    void UpdateLastError();

private:
    // Reads and writes go through the TLS session.
    bool UsesTLS() const { return m_pSession != nullptr && m_bSecure; }
    // The handshake, bounded by the time-out in ms (0: none).
    bool StartTLS(std::int32_t lTimeoutMs);
    // A clear socket's waiting bytes into the empty line buffer, without
    // blocking; answers as ProbeParked does.
    bool ReadAheadNow(std::int32_t& lCount, bool& bWaiting);
    // One recv without blocking (EINTR retried); answers as ProbeParked does.
    bool ReceiveNow(int fd, void* pBuffer, std::size_t nSize, int nFlags, std::int32_t& lCount,
                    bool& bWaiting);
    // A TLS socket's decrypted data, without blocking; answers as
    // ProbeParked does.
    bool ProbeSession(std::int32_t& lCount, bool& bWaiting);
    // One read into the line buffer; false on error, nRead 0 at end of stream.
    bool FillBuffer(std::size_t& nRead);
    bool RawReceive(char* pBuffer, std::int32_t& lCount);
    bool ConnectClientSocket();
    std::int32_t ConnectTimeoutMs() const;

    // Read by the watchdog thread (IsOpen) while the owner connects.
    std::atomic<bool> m_bConnected{false};
    std::atomic<int> m_hSocket{-1};
    std::mutex m_xHandleLock;  // Close against Abort from the watchdog thread
    VLSSLSession* m_pSession = nullptr;
    std::int32_t m_lLastError = 0;
    std::string m_host;
    std::uint16_t m_usPort = 0;
    bool m_bSecure = false;
    std::int32_t m_lProtocolKind = 2;
    bool m_bClientSide = true;
    std::int32_t m_lConnectTimeout = 60;
    std::string m_caFile;
    std::string m_verifyHost;
    std::string m_readBuffer;  // bytes read ahead by ReceiveString
    std::size_t m_nReadPos = 0;
};

}  // namespace vl::comm
