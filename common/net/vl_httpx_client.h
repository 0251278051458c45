// HTTPx client: posts requests over one HTTP or HTTPS connection it owns and
// keeps open between requests while the server allows it; and the simple
// client, a one-call exchange (post a body to a fixed path, get the whole
// reply body back, decompressed).
//
// TLS connections verify the server's certificate and host name (against the
// CA file when one is set, else the system's trust store).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/net/vl_http_connection.h"
#include "common/net/vl_http_message.h"
#include "common/net/vl_socket.h"
#include "common/net/vl_xml_signature.h"
#include "common/net/vl_zlib.h"
#include "common/runtime/vl_log_handle.h"

namespace vl {

// Largest reply body the clients take in one buffer (also the most an
// inflated reply may grow to).
inline constexpr std::int64_t kHTTPxMaxReplyBody = 268435456;  // 256 MiB

inline constexpr VLResult VLR_SIGNATURE_INVALID = 5;
inline constexpr VLResult VLR_RECORD_INVALID = 7;
inline constexpr VLResult VLR_HTTP_CONTENT_TOO_LARGE = 151;
inline constexpr VLResult VLR_HTTP_SHUT_DOWN = 152;

// Inflate the first nLength bytes of the buffer: gzip (window bits 31) or raw
// deflate (-15). 14 when the buffer is shorter than nLength, 227 without zlib,
// else the zlib binding's result; the output grows to at most 256 MiB.
VLResult InflateGzip(const std::string& buffer, std::size_t nLength, std::string& out);
VLResult InflateRawDeflate(const std::string& buffer, std::size_t nLength, std::string& out);

class VLHTTPxClient {
public:
    VLHTTPxClient();
    virtual ~VLHTTPxClient();
    VLHTTPxClient(const VLHTTPxClient&) = delete;
    VLHTTPxClient& operator=(const VLHTTPxClient&) = delete;

    // --- Configuration (before Create) ---
    void SetHost(const std::string& host) { m_sHost = host; }
    void SetPort(std::uint16_t port) { m_usPort = port; }
    void SetSecure(bool b) { m_bSecure = b; }
    void SetTimeout(std::int32_t lSeconds) { m_lTimeout = lSeconds; }
    void SetKeepAlive(bool b) { m_bKeepAlive = b; }
    void SetNoSignatureRequired(bool b) { m_bNoSignatureRequired = b; }
    // CA file the server's certificate must chain to; empty: system store.
    void SetCAFile(const std::string& path) { m_sCAFile = path; }
    // Posts go out as "text/xml" and a 200 reply must be "text/xml" (the
    // event monitor's exchange); otherwise posts are form-encoded.
    void SetXMLMessaging(bool b) { m_bXMLMessaging = b; }
    // While not connected: copies a complete signature and gives true, or
    // clears the client's signature and gives false. Connected: false.
    bool SetSignature(const VLXMLMessageSignature& signature);
    void ClearSignature() { m_xSignature.Clear(); }

    std::string GetHost() const { return m_sHost; }
    std::uint16_t GetPort() const { return m_usPort; }
    bool IsSecure() const { return m_bSecure; }
    std::int32_t GetTimeout() const { return m_lTimeout; }
    bool IsKeepAlive() const { return m_bKeepAlive; }
    bool IsNoSignatureRequired() const { return m_bNoSignatureRequired; }
    bool IsXMLMessaging() const { return m_bXMLMessaging; }
    const VLXMLMessageSignature& GetSignature() const { return m_xSignature; }
    bool HasConnection() const { return m_pxHTTPConn != nullptr; }
    bool IsConnected() const { return m_bConnected; }
    bool IsShutDown() const { return m_bShutDown; }
    std::int32_t GetLastNetError() const { return m_lLastNetError; }
    VLResult GetLastResult() const { return m_lLastResult; }
    void SetLastResult(VLResult r) { m_lLastResult = r; }
    const vl::http::VLHttpResponse& GetResponse() const { return m_xResponse; }
    std::string GetResponseContentType() const { return m_xResponse.GetContentType(); }
    // Number of TCP connections opened so far (for keep-alive checks).
    std::uint32_t GetConnectCount() const { return m_ulConnectCount; }

    // --- Operation ---
    bool CanCreate() const;
    bool Create();
    void Shutdown();
    bool Connect();
    void Disconnect();
    bool SendPost(const std::string& body, const std::string& path);
    // 182 without a required signature, 14 for an empty body, 5 when the
    // body cannot be signed; otherwise SendPost with the "VLSignature" header.
    bool SendSignedPost(const std::string& body, const std::string& path);
    bool ReceiveResponseHeaders();
    // Reads up to buffer.size() body bytes into the buffer.
    bool ReceiveBuffer(std::string& buffer);
    std::int32_t UpdateLastNetError();

private:
    void PrepareRequest();
    bool SendPostEx(const std::string& body, const std::string& path, const std::string& signature);
    void OnException(const char16_t* message);

    std::int32_t m_lTimeout = 0;
    std::int32_t m_lLastNetError = 0;
    VLResult m_lLastResult = VLR_SUCCESS;
    VLLogHandle m_xLog;
    std::unique_ptr<vl::http::VLHttpConnection> m_pxHTTPConn;
    std::unique_ptr<vl::comm::VLSocket> m_pTransport;
    std::unique_ptr<vl::http::VLHttpRequest> m_pRequest;
    vl::http::VLHttpResponse m_xResponse;
    bool m_bShutDown = true;
    std::string m_sHost;
    std::uint16_t m_usPort = 80;
    bool m_bSecure = false;
    bool m_bConnected = false;
    bool m_bKeepAlive = false;
    VLXMLMessageSignature m_xSignature;
    bool m_bNoSignatureRequired = true;
    bool m_bXMLMessaging = false;
    std::string m_sCAFile;
    std::uint32_t m_ulConnectCount = 0;
};

class VLHTTPxSimpleClient {
public:
    // Keep-alive off, no signature required, no signature, time-out 60 s.
    VLHTTPxSimpleClient();
    virtual ~VLHTTPxSimpleClient() = default;
    VLHTTPxSimpleClient(const VLHTTPxSimpleClient&) = delete;
    VLHTTPxSimpleClient& operator=(const VLHTTPxSimpleClient&) = delete;

    VLHTTPxClient& Client() { return m_xClient; }
    void SetPath(const VLStringWCHAR& path) { m_sPath = path; }
    VLStringWCHAR GetPath() const { return m_sPath; }
    VLResult GetLastResult() const { return m_lLastResult; }

    VLStringWCHAR GetHost() const;
    // Only while the client has no connection; true when the host is not empty.
    bool SetHost(const VLStringWCHAR& host);
    bool HasSignature() const;
    bool IsConfigured() const;
    VLResult Prepare();
    VLResult Post(const std::string& body, std::string& contentType, std::string& replyBody);
    VLResult ReceiveBody(std::string& body);

private:
    VLHTTPxClient m_xClient;
    VLStringWCHAR m_sPath;
    VLResult m_lLastResult = VLR_SUCCESS;
};

}  // namespace vl
