/*
 * Sends a body as an HTTP POST, reads the reply and, where zlib is loaded, inflates it. Create
 * builds the transport and the connection on top of it; sending then connects on demand, and
 * ReceiveResponseHeaders must come before ReceiveBuffer, which reads on from the response it
 * filled. Failures come back as false, with the cause left in m_lLastResult and m_lLastNetError,
 * so read those before the next call replaces them. The simple client runs that sequence in Post
 * and then decides whether the connection may stay open. No lock guards this state, so calls on
 * one client must not overlap.
 */
#include "common/net/vl_httpx_client.h"

#include "common/net/vl_zlib.h"

namespace vl {

namespace {

VLResult Inflate(const std::string& buffer, std::size_t nLength, int bits, std::string& out) {
    // Cleared before any check, so an early return never leaves an older result in the output. It
    // also means that out must not be the same string as buffer.
    out.clear();
    if (buffer.size() < nLength) return VLR_INVALID_PARAMETER;
    VLZLibLibrary& zlib = VLZLibLibrary::Instance();
    if (!zlib.IsLoaded()) return VLR_LIBRARY_NOT_FOUND;
    return zlib.Decompress(buffer.data(), nLength, bits, out, static_cast<std::size_t>(kHTTPxMaxReplyBody));
}

}  // namespace

VLResult InflateGzip(const std::string& buffer, std::size_t nLength, std::string& out) {
    return Inflate(buffer, nLength, VL_ZLIB_WINDOW_GZIP, out);
}

VLResult InflateRawDeflate(const std::string& buffer, std::size_t nLength, std::string& out) {
    return Inflate(buffer, nLength, VL_ZLIB_WINDOW_RAW, out);
}

// --- VLHTTPxClient -------------------------------------------------------------------

VLHTTPxClient::VLHTTPxClient() : m_xLog(0x8005, u"HTTPxClient") {
    m_xLog.SetOwnLevel(VL_LOG_LEVEL_CRITICAL);
}

VLHTTPxClient::~VLHTTPxClient() {
    Shutdown();
    m_pRequest.reset();
    m_xLog.Detach();
}

// Called from catch blocks. Post looks for VLR_EXCEPTION to tell a throw from an ordinary failure,
// and the network error is zeroed so that an older code is not taken for the cause.
void VLHTTPxClient::OnException(const char16_t* message) {
    m_xLog.LogCritical(message);
    m_lLastResult = VLR_EXCEPTION;
    m_lLastNetError = 0;
}

bool VLHTTPxClient::SetSignature(const VLXMLMessageSignature& signature) {
    if (m_bConnected) return false;
    if (!signature.IsSet()) {
        m_xSignature.Clear();
        return false;
    }
    return signature.CopyTo(m_xSignature);
}

bool VLHTTPxClient::CanCreate() const {
    // The signature must be set exactly when one is required. With m_bNoSignatureRequired true and
    // a signature set, the test is true == false, so a leftover signature blocks creation just as
    // a missing one does.
    return m_pxHTTPConn == nullptr && m_usPort != 0 && !m_sHost.empty() &&
           m_xSignature.IsSet() == !m_bNoSignatureRequired;
}

bool VLHTTPxClient::Create() {
    if (!CanCreate()) return false;
    try {
        m_pTransport = std::make_unique<vl::comm::VLSocket>(m_sHost, m_usPort, m_bSecure);
        m_pTransport->SetConnectTimeout(m_lTimeout);
        if (!m_sCAFile.empty()) m_pTransport->SetCAFile(m_sCAFile);
        m_pxHTTPConn = std::make_unique<vl::http::VLHttpConnection>(m_pTransport.get(), m_lTimeout);
    } catch (...) {
        // A throw may come after the transport was made. Both pointers are emptied so that
        // HasConnection() stays false and a later Create can start again.
        m_pxHTTPConn.reset();
        m_pTransport.reset();
        OnException(u"VLHTTPxClient::Create() - Exception occurred instantiating new VLHttpConnection().");
        return false;
    }
    m_lLastResult = VLR_SUCCESS;
    m_bShutDown = false;
    m_bConnected = false;
    UpdateLastNetError();
    return true;
}

// Once something was created, m_bShutDown stays true until the next successful Create, and sends
// and receives fail with VLR_HTTP_SHUT_DOWN meanwhile. A repeated call returns at once and leaves
// the last result alone.
void VLHTTPxClient::Shutdown() {
    if (m_pxHTTPConn == nullptr && m_pTransport == nullptr) return;
    m_bShutDown = true;
    if (m_bConnected) Disconnect();
    try {
        // The connection was given a raw pointer to the transport, so it must go first. Leaving
        // this to the members' own destruction would reverse the order, because m_pTransport is
        // declared after m_pxHTTPConn.
        m_pxHTTPConn.reset();
        m_pTransport.reset();
    } catch (...) {
        m_xLog.LogCritical(u"VLHTTPxClient::Shutdown() - Exception occurred deleting m_pxHTTPConn.");
    }
    m_lLastResult = VLR_SUCCESS;
    m_lLastNetError = 0;
}

bool VLHTTPxClient::Connect() {
    if (m_pxHTTPConn == nullptr) return false;
    // Already connected is a success that neither touches the last result nor counts as another
    // connect.
    if (m_bConnected) return true;
    try {
        m_lLastResult = m_pxHTTPConn->Connect();
    } catch (...) {
        OnException(u"VLHTTPxClient::Connect() - Exception occurred during call to m_pxHTTPConn->Connect().");
        return false;
    }
    if (m_lLastResult != VLR_SUCCESS) {
        UpdateLastNetError();
        return false;
    }
    ++m_ulConnectCount;
    m_bConnected = true;
    return true;
}

void VLHTTPxClient::Disconnect() {
    if (m_bConnected && m_pxHTTPConn != nullptr) {
        try {
            m_pxHTTPConn->Disconnect();
        } catch (...) {
            OnException(
                u"VLHTTPxClient::Disconnect() - Exception occurred during call to "
                u"m_pxHTTPConn->Disconnect().");
        }
    }
    // Cleared even when the call above threw, so the next post connects again instead of using a
    // broken stream. The connection object itself is kept, so no new Create is needed.
    m_bConnected = false;
}

void VLHTTPxClient::PrepareRequest() {
    // A new request for each post keeps the signature, content type and length of the previous one
    // from leaking into this one.
    m_pRequest = std::make_unique<vl::http::VLHttpRequest>();
    m_pRequest->SetHost(m_sHost);
    m_pRequest->SetPort(m_usPort);
    m_pRequest->SetKeepAlive(m_bKeepAlive);
    // Compression is offered only when the library is there, since ReceiveBody could not inflate
    // the reply without it.
    if (VLZLibLibrary::Instance().IsLoaded()) m_pRequest->SetAcceptEncoding("gzip, deflate");
}

bool VLHTTPxClient::SendPost(const std::string& body, const std::string& path) {
    return SendPostEx(body, path, std::string());
}

bool VLHTTPxClient::SendSignedPost(const std::string& body, const std::string& path) {
    if (m_bNoSignatureRequired) {
        m_lLastResult = VLR_NOT_SUPPORTED;
        return false;
    }
    if (body.empty()) {
        m_lLastResult = VLR_INVALID_PARAMETER;
        return false;
    }
    std::string signature;
    // The signature is made over the body's exact bytes, so the same string must be passed on
    // unchanged below.
    if (!m_xSignature.GenerateSignature(body, signature)) {
        m_lLastResult = VLR_SIGNATURE_INVALID;
        return false;
    }
    return SendPostEx(body, path, signature);
}

bool VLHTTPxClient::SendPostEx(const std::string& body, const std::string& path,
                               const std::string& signature) {
    PrepareRequest();
    if (m_bShutDown || m_pxHTTPConn == nullptr) {
        m_lLastResult = VLR_HTTP_SHUT_DOWN;
        return false;
    }
    // Connects on the first post and again after any Disconnect, which is how a client without
    // keep-alive can post repeatedly.
    if (!m_bConnected && !Connect()) {
        UpdateLastNetError();
        return false;
    }
    vl::http::VLHttpRequest& request = *m_pRequest;
    request.SetMethod(vl::http::HttpMethodPost);
    request.SetPath(path);
    // A signed body goes out as XML even when XML messaging is off; only an unsigned post outside
    // that mode is form-encoded.
    if (m_bXMLMessaging || !signature.empty()) {
        request.SetContentType(vl::http::kHttpTextXml);
    } else {
        request.SetFormContentType();
    }
    request.SetContentLength(static_cast<std::int64_t>(body.size()));
    if (!signature.empty()) request.SetSignature(signature);
    try {
        m_lLastResult = m_pxHTTPConn->SendRequest(request);
        // The body follows only if the headers went out, so m_lLastResult keeps the first failure.
        // An empty body sends headers alone, with a content length of 0.
        if (m_lLastResult == VLR_SUCCESS && !body.empty())
            m_lLastResult = m_pxHTTPConn->SendContent(request, body);
    } catch (...) {
        OnException(
            u"VLHTTPxClient::SendPost() - Exception occurred during call to m_pxHTTPConn->SendRequest().");
        return false;
    }
    if (m_lLastResult != VLR_SUCCESS) {
        UpdateLastNetError();
        return false;
    }
    return true;
}

bool VLHTTPxClient::ReceiveResponseHeaders() {
    // m_pRequest exists only after a post, so calling this first ends here instead of
    // dereferencing null.
    if (m_bShutDown || m_pxHTTPConn == nullptr || m_pRequest == nullptr) {
        m_lLastResult = VLR_HTTP_SHUT_DOWN;
        return false;
    }
    try {
        m_lLastResult = m_pxHTTPConn->ReceiveResponse(*m_pRequest, m_xResponse);
    } catch (...) {
        OnException(
            u"VLHTTPxClient::ReceiveResponseHeaders() - Exception occurred during call to "
            u"m_pxHTTPConn->ReceiveResponse().");
        return false;
    }
    if (m_lLastResult != VLR_SUCCESS) {
        UpdateLastNetError();
        return false;
    }
    return true;
}

bool VLHTTPxClient::ReceiveBuffer(std::string& buffer) {
    if (m_bShutDown || m_pxHTTPConn == nullptr) {
        m_lLastResult = VLR_HTTP_SHUT_DOWN;
        return false;
    }
    try {
        // Received into a separate string, so on failure the caller's buffer keeps its old size
        // and contents; ReceiveBody therefore clears it itself. The buffer's size is the number of
        // bytes asked for and must fit in 32 bits, which ReceiveBody's limit of 268435456 ensures.
        std::string got;
        m_lLastResult =
            m_pxHTTPConn->ReceiveContent(m_xResponse, static_cast<std::int32_t>(buffer.size()), got);
        if (m_lLastResult == VLR_SUCCESS) buffer = std::move(got);
    } catch (...) {
        OnException(
            u"VLHTTPxClient::ReceiveBuffer() - Exception occurred during call to "
            u"m_pxHTTPConn->ReceiveContent().");
        return false;
    }
    if (m_lLastResult != VLR_SUCCESS) {
        UpdateLastNetError();
        return false;
    }
    return true;
}

std::int32_t VLHTTPxClient::UpdateLastNetError() {
    // Without a connection this also resets m_lLastResult to success, so a caller that needs the
    // result must read it first. With one, the result changes only if the query throws.
    if (m_pxHTTPConn == nullptr) {
        m_lLastNetError = 0;
        m_lLastResult = VLR_SUCCESS;
        return 0;
    }
    try {
        m_lLastNetError = m_pxHTTPConn->GetLastCommError();
    } catch (...) {
        OnException(
            u"VLHTTPxClient::UpdateLastNetError() - Exception occurred during call to "
            u"m_pxHTTPConn->GetLastCommError().");
    }
    return m_lLastNetError;
}

// --- VLHTTPxSimpleClient -------------------------------------------------------------

VLHTTPxSimpleClient::VLHTTPxSimpleClient() {
    m_xClient.SetKeepAlive(false);
    m_xClient.SetNoSignatureRequired(true);
    m_xClient.ClearSignature();
    m_xClient.SetTimeout(60);
}

VLStringWCHAR VLHTTPxSimpleClient::GetHost() const {
    return Latin1ToWString(m_xClient.GetHost());
}

bool VLHTTPxSimpleClient::SetHost(const VLStringWCHAR& host) {
    if (m_xClient.HasConnection()) return false;
    m_xClient.SetHost(WStringToLatin1(host));
    // An empty host is still stored, so false means either that nothing changed because a
    // connection exists, or that the host is now empty.
    return !host.empty();
}

bool VLHTTPxSimpleClient::HasSignature() const {
    return m_xClient.GetSignature().IsSet();
}

bool VLHTTPxSimpleClient::IsConfigured() const {
    return !m_xClient.GetHost().empty() && m_xClient.GetPort() != 0 &&
           (m_xClient.IsNoSignatureRequired() || HasSignature());
}

VLResult VLHTTPxSimpleClient::Prepare() {
    VLResult r = VLR_SUCCESS;
    if (!IsConfigured()) {
        r = VLR_CONFIG_MISSING;
    } else if (!m_xClient.HasConnection()) {
        // Asked only without a connection, because CanCreate is false once one exists. It is
        // stricter than IsConfigured: a signature that is set but not required passes there and
        // fails here.
        if (!m_xClient.CanCreate()) {
            r = VLR_CONFIG_MISSING;
        } else if (!m_xClient.Create()) {
            r = m_xClient.GetLastResult();
            // A failed Create must never be reported as success, even if the client recorded no
            // reason.
            if (r == VLR_SUCCESS) r = VLR_CONFIG_MISSING;
        }
    }
    m_lLastResult = r;
    return r;
}

VLResult VLHTTPxSimpleClient::Post(const std::string& body, std::string& contentType,
                                   std::string& replyBody) {
    replyBody.clear();
    VLResult r = Prepare();
    if (r != VLR_SUCCESS) return r;
    const std::string path = WStringToLatin1(m_sPath);
    const bool bSent = m_xClient.IsNoSignatureRequired() ? m_xClient.SendPost(body, path)
                                                         : m_xClient.SendSignedPost(body, path);
    if (!bSent) {
        r = m_xClient.GetLastResult();
    } else if (!m_xClient.ReceiveResponseHeaders()) {
        r = m_xClient.GetLastResult();
    } else {
        const vl::http::VLHttpResponse& response = m_xClient.GetResponse();
        // Only 200 is accepted. A 204, for example, gives VLR_RECORD_INVALID, its body is not
        // read, and the connection is dropped below.
        if (!response.IsValid() || response.GetStatusCode() != 200) {
            r = VLR_RECORD_INVALID;
        } else if (m_xClient.IsXMLMessaging() && response.GetContentType() != vl::http::kHttpTextXml) {
            r = VLR_RECORD_INVALID;
        }
        // Set for rejected replies too, so the caller can see what came back. If sending or
        // reading the headers failed, the caller's string is left untouched.
        contentType = response.GetContentType();
        if (r == VLR_SUCCESS) r = ReceiveBody(replyBody);
    }
    if (r == VLR_EXCEPTION) {
        m_xClient.Disconnect();
    } else if (m_xClient.IsShutDown() || !m_xClient.HasConnection()) {
        // Only the client's own last result changes here; the caller still gets r.
        m_xClient.SetLastResult(VLR_HTTP_SHUT_DOWN);
    } else if (r != VLR_SUCCESS || !m_xClient.GetResponse().IsKeepAlive()) {
        // A failed exchange leaves the stream in an unknown place: never reuse it.
        m_xClient.Disconnect();
    }
    m_lLastResult = r;
    return r;
}

VLResult VLHTTPxSimpleClient::ReceiveBody(std::string& body) {
    const vl::http::VLHttpResponse& response = m_xClient.GetResponse();
    const std::int64_t llLength = response.GetContentLength();
    // The order matters: a length of -1 is an invalid record, while any other negative value falls
    // to the next test and is reported as too large. A length of exactly 268435456 is still
    // accepted.
    if (!response.IsValid() || llLength == -1) return VLR_RECORD_INVALID;
    if (llLength > kHTTPxMaxReplyBody || llLength < 0) return VLR_HTTP_CONTENT_TOO_LARGE;
    // The size set here tells ReceiveBuffer how much to read.
    body.resize(static_cast<std::size_t>(llLength));
    if (llLength > 0 && !m_xClient.ReceiveBuffer(body)) {
        body.clear();
        // Any read failure, an exception included, becomes VLR_RECORD_INVALID; Post then
        // disconnects.
        return VLR_RECORD_INVALID;
    }
    const vl::http::HttpContentCoding coding = response.GetContentCoding();
    if ((coding == vl::http::HttpCodingGzip || coding == vl::http::HttpCodingDeflate) &&
        VLZLibLibrary::Instance().IsLoaded()) {
        // A second string is needed because inflating clears its output before it reads the input.
        std::string inflated;
        const VLResult r = coding == vl::http::HttpCodingGzip
                               ? InflateGzip(body, body.size(), inflated)
                               : InflateRawDeflate(body, body.size(), inflated);
        if (r != VLR_SUCCESS) {
            body.clear();
            return r;
        }
        body = std::move(inflated);
    }
    return VLR_SUCCESS;
}

}  // namespace vl
