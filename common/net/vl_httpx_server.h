// The library's HTTP and HTTPS server: one clear and one TLS listener on one
// IPv4 address, a set of accepted signers for XML messages, and a request
// thread per connection. Accepting runs on the socket library's one accept
// thread. A kept-alive connection whose next request follows within the
// keep-alive linger keeps its thread; a quiet one waits parked with its
// listener, without a thread, until its next request starts a new one.
//
// A derived server supplies HandleRequest and answers through exactly one of
// the Send operations. Its destructor must call Shutdown() before its own
// members go away, since requests may still be running its handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/net/vl_httpx_request.h"
#include "common/net/vl_socket_server.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"

namespace vl {

inline constexpr std::int64_t kHTTPxDefaultMaxContentLength = 10485760;  // 10 MiB
inline constexpr std::uint32_t kHTTPxDefaultMaxRequestThreads = 256;
inline constexpr std::int32_t kHTTPxDefaultKeepAliveLingerMs = 50;

class VLHTTPxServer : public CMTACritSecImpl {
public:
    VLHTTPxServer();
    ~VLHTTPxServer() override;
    VLHTTPxServer(const VLHTTPxServer&) = delete;
    VLHTTPxServer& operator=(const VLHTTPxServer&) = delete;

    // Asked for every request; the base answers true.
    virtual bool IsClientAuthorized(const std::string& clientAddress);
    // Answers the request (see the file comment); its result decides
    // keep-alive together with the request: anything but 0 and -2 closes.
    virtual VLResult HandleRequest(VLHTTPxRequestContext& context) = 0;
    // Reserved for the derived server; never called here.
    virtual int ServerExtension(int argument) = 0;

    // --- Configuration (the setters marked configurable fail unless the server
    // is stopped and no request thread is alive) ---
    bool SetIPAddress(const std::string& host);        // configurable
    bool SetSecurePort(std::uint32_t port);            // configurable
    bool SetClearPort(std::uint32_t port);             // configurable
    bool SetCertificateFile(const std::string& path);  // configurable
    bool SetTimeout(std::int32_t lSeconds);            // configurable
    bool SetNoSignatureRequired(bool bNoSignature);    // configurable
    // Largest body of a non-XML request (default 10 MiB).
    bool SetMaxContentLength(std::int64_t llMax);  // configurable
    // Largest body of an XML message (default 10 MiB); checked before any
    // buffer is reserved.
    bool SetMaxXMLContentLength(std::int64_t llMax);  // configurable
    // Requests served at the same time (default 256); beyond it a connection
    // is answered 503.
    bool SetMaxRequestThreads(std::uint32_t count);  // configurable
    // How long a request thread waits on its kept-alive connection for the
    // next request before it parks the connection and ends (default 50 ms;
    // 0: parks at once). No thread waits while more than half of the
    // request threads the cap allows are alive.
    bool SetKeepAliveLinger(std::int32_t lMilliseconds);  // configurable
    bool AddSignature(const VLXMLMessageSignature& signature);
    bool ClearSignatures();

    std::int32_t GetTimeout();
    std::int64_t GetMaxContentLength();
    std::int64_t GetMaxXMLContentLength();
    std::uint32_t GetMaxRequestThreads();
    std::int32_t GetKeepAliveLinger();
    bool IsPaused();
    bool IsStopped();
    std::string GetIPAddress();
    std::size_t GetListenerCount();
    // The bound port of the listener at that index (0 when not listening).
    std::uint16_t GetListenerPort(std::size_t index);
    std::size_t GetRequestThreadCount();

    // --- Lifecycle ---
    bool CanCreate();
    bool Create();
    void Resume();
    void Pause();
    void Shutdown(bool bDontWait = false);

    // --- Operations for the handler ---
    std::string GetClientAddress(VLHTTPxRequestContext& context);
    VLResult SendResponse(VLHTTPxRequestContext& context, const std::string& body,
                          const std::string& contentType);
    VLResult SendHTTPError(VLHTTPxRequestContext& context, std::int32_t lStatus, const std::string& body,
                           const std::string& contentType);
    VLResult SendHTTPError(VLHTTPxRequestContext& context, std::int32_t lStatus);
    // "<RESULT>" reply with VERSION 2, the status and the caller's (escaped)
    // XML text.
    VLResult SendXMLResult(VLHTTPxRequestContext& context, std::int32_t lStatus, const std::string& xml);
    // "<RESULT>" reply with VERSION 1 and the status.
    VLResult SendXMLStatus(VLHTTPxRequestContext& context, std::int32_t lStatus);

    // --- Internal: accept callback and request thread ---
    static void OnAcceptConnection(vl::comm::VLSocketConnectionServer* pListener,
                                   vl::comm::VLSocket* pTransport, void* pData);
    static VLResult RequestHandlingThread(VLThread* pThread, void* pData);

protected:
    VLLogHandle m_xLog;

private:
    struct RequestEntry {
        VLThread thread;
        vl::comm::VLSocket* pTransport = nullptr;  // aborted by Shutdown while set
    };

    bool IsConfigurable();
    void Accept(vl::comm::VLSocketConnectionServer* pListener, vl::comm::VLSocket* pTransport);
    void Refuse(vl::comm::VLSocket* pTransport);
    VLResult ServeRequest(VLThread* pThread, VLHTTPxRequestContext& context);
    VLResult ReadRequest(VLHTTPxRequestContext& context);
    bool CheckMessageSignature(VLHTTPxRequestContext& context);
    // The transport leaves the Shutdown abort list (before it is parked or deleted).
    void ReleaseTransport(VLHTTPxRequestContext& context);
    void EndRequest(std::uint64_t ullId);
    bool IsStopping(VLThread* pThread) { return pThread->IsStopRequested() || m_bStopping.load(); }
    // After a kept-alive exchange: the context of the next request when it
    // arrives within the linger; otherwise the connection is parked or
    // closed and null comes back.
    std::unique_ptr<VLHTTPxRequestContext> AwaitNextRequest(VLThread* pThread,
                                                            VLHTTPxRequestContext& context);
    VLResult SendResponseEx(VLHTTPxRequestContext& context, std::int32_t lStatus, const std::string& body,
                            const std::string& contentType, bool bCompress);

    std::int32_t m_lTimeout = 60;
    std::int64_t m_llMaxContentLength = kHTTPxDefaultMaxContentLength;
    std::int64_t m_llMaxXMLContentLength = kHTTPxDefaultMaxContentLength;
    std::uint32_t m_ulMaxRequestThreads = kHTTPxDefaultMaxRequestThreads;
    std::string m_sCertificateFile;
    std::vector<std::unique_ptr<vl::comm::VLSocketConnectionServer>> m_xSocketServers;
    std::map<VLStringWCHAR, VLXMLMessageSignature> m_xSignatureMap;
    bool m_bNoSignatureRequired = false;
    std::string m_sIPAddress;
    std::uint16_t m_nSecurePort = 0;
    std::uint16_t m_nClearPort = 0;
    std::map<std::uint64_t, RequestEntry> m_xRequestThreads;
    std::uint64_t m_ullNextRequestId = 1;
    std::int32_t m_lKeepAliveLinger = kHTTPxDefaultKeepAliveLingerMs;
    std::atomic<bool> m_bStopping{false};
    bool m_bPaused = true;
    bool m_bStopped = true;
};

}  // namespace vl
