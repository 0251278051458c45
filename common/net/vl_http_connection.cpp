/*
 * Carries HTTP messages over one transport, for the sending side (send a request and its body,
 * then receive the response) and for the answering side (receive a request and its body, then send
 * the response). How far a message has got is kept in the request and response objects, and the
 * methods check those flags and counters to refuse calls made out of order. Blocking transport
 * calls run between BeginOperation and EndOperation, which register the connection and its timeout
 * with VLNetwork and make it open to Abort from another thread. The lock guards just the
 * in-progress and aborted flags and is not held during blocking I/O.
 */
#include "common/net/vl_http_connection.h"

#include <algorithm>
#include <climits>

#include "common/core/vl_wildcard.h"
#include "common/net/vl_http_framing.h"
#include "common/net/vl_network.h"

namespace vl::http {

namespace {

constexpr std::int64_t kMaxCount = INT32_MAX;  // counts must stay below 2^31
// Largest body that SendResponse sends together with the head.
constexpr std::size_t kSingleWriteLimit = 65536;
// Body bytes are read in slices of at most this size, so that memory grows
// with the bytes that arrive and not with a length the peer declared.
constexpr std::int32_t kReadSlice = 1048576;
// Longest chunk-size line and chunk-end line.
constexpr std::size_t kMaxChunkLine = 8192;

}  // namespace

// A null transport is accepted: the getters then answer 0 or false, and the calls that need a
// connection return VLR_NOT_CONNECTED.
VLHttpConnection::VLHttpConnection(vl::comm::IVLCommTransport* pTransport, std::int32_t lTimeoutSeconds)
    : m_pTransport(pTransport), m_lTimeout(lTimeoutSeconds) {}

std::int32_t VLHttpConnection::GetTransportType() {
    return m_pTransport ? m_pTransport->GetTransportType() : 0;
}

bool VLHttpConnection::IsSecure() {
    return m_pTransport ? m_pTransport->IsSecure() : false;
}

std::int32_t VLHttpConnection::GetLastCommError() {
    return m_pTransport ? m_pTransport->GetLastError() : 0;
}

bool VLHttpConnection::IsAborted() {
    CMTALock lock(m_xLock);
    return m_bAborted;
}

// An aborted connection counts as not connected even while its transport is still open, so the
// methods that start with this check refuse further work after an abort.
bool VLHttpConnection::IsConnected() {
    if (m_pTransport == nullptr) return false;
    {
        CMTALock lock(m_xLock);
        if (m_bAborted) return false;
    }
    return m_pTransport->IsOpen();
}

VLResult VLHttpConnection::Connect() {
    if (IsConnected()) return VLR_SUCCESS;
    if (m_pTransport == nullptr) return VLR_NOT_CONNECTED;
    // An abort is final for this object: no method here clears m_bAborted, so a new attempt would
    // only report the old abort as its own failure.
    if (IsAborted()) return VLR_NETWORK_ERROR;
    BeginOperation();
    const bool bOk = m_pTransport->Connect();
    EndOperation();
    // The transport may report success although an abort arrived during the call, so the flag is
    // looked at again after the operation has ended. SendBytes does the same.
    return bOk && !IsAborted() ? VLR_SUCCESS : VLR_NETWORK_ERROR;
}

// Returns false when there was nothing to close, which includes a connection that was aborted
// before.
bool VLHttpConnection::Disconnect() {
    if (!IsConnected()) return false;
    m_pTransport->Disconnect();
    return true;
}

// Returns true only for the call that really shuts the transport down. Outside an operation, on a
// second call or with a closed transport it changes nothing and returns false.
bool VLHttpConnection::Abort() {
    CMTALock lock(m_xLock);
    if (!lock || m_pTransport == nullptr || !m_bInProgress || m_bAborted) return false;
    if (!m_pTransport->IsOpen()) return false;
    // Only shut the socket down here: the descriptor is closed by the owning
    // thread once its blocked call has returned (EndOperation), so the number
    // cannot be reused under that call.
    m_pTransport->Abort();
    m_bAborted = true;
    return true;
}

// A timeout of 0 or less selects the one given to the constructor; ReceiveResponse, for example,
// passes 0. A positive value holds for this one operation.
void VLHttpConnection::BeginOperation(std::int32_t lTimeout) {
    vl::comm::VLNetwork::Instance().Register(this, lTimeout > 0 ? lTimeout : m_lTimeout);
    CMTALock lock(m_xLock);
    m_bInProgress = true;
}

// Must follow every BeginOperation on all paths, which is why the read loops leave by break and
// not by return. Clearing the flag and closing happen under one lock, so an Abort that comes later
// finds no operation in progress and leaves the closed transport alone.
void VLHttpConnection::EndOperation() {
    {
        CMTALock lock(m_xLock);
        m_bInProgress = false;
        if (m_bAborted && m_pTransport != nullptr) m_pTransport->Close();
    }
    // Called after the lock is released, just as BeginOperation registers before taking it, so
    // m_xLock is never held during these calls into VLNetwork.
    vl::comm::VLNetwork::Instance().Unregister(this);
}

// --- Heads ---------------------------------------------------------------------------

bool VLHttpConnection::ReadHead(std::string& head, bool& bIncomplete, std::int32_t lTimeout,
                                bool bJoinFolds) {
    // Gathers lines up to and including the empty line that ends a head. On failure the head is
    // empty and bIncomplete tells why: true when the connection failed before the end, false when
    // the head was too long.
    head.clear();
    head.reserve(1024);  // most heads; a longer one grows
    bIncomplete = true;
    std::string line;
    bool bOk = false;
    BeginOperation(lTimeout);
    for (;;) {
        // Each line is read no further than the rest of the head allows (a
        // continuation line loses 3 bytes when joined), so a peer cannot make
        // one line grow without bound.
        const std::size_t nMax = kHttpMaxHeadSize - std::min(head.size(), kHttpMaxHeadSize) + 4;
        // With 10 bytes left nMax is 14. A continuation line of 13 bytes adds exactly 10 once
        // joined and still fits; the one byte more lets a line that is too long be noticed.
        if (!m_pTransport->ReceiveString(line, nMax)) {
            // A failed read that filled the line up to the limit means an oversized line; a
            // shorter one means that the connection failed or closed, and bIncomplete stays true.
            if (line.size() >= nMax) {
                bIncomplete = false;  // too long
            }
            head.clear();
            break;
        }
        // The first line cannot continue anything, and a blank followed directly by the line end
        // is 3 bytes and is not joined. Without bJoinFolds a folded line is added unchanged and is
        // left for Parse to judge.
        const bool bContinuation =
            bJoinFolds && !head.empty() && line.size() > 3 && (line[0] == ' ' || line[0] == '\t');
        if (bContinuation) {
            // Drops one leading blank here and the CR LF of the line before, together the 3 bytes
            // that nMax allows for.
            line.erase(0, 1);
            if (head.size() >= 2) head.resize(head.size() - 2);
        }
        head += line;
        // The line limit lets a line overshoot by up to 4 bytes, so the total is checked again
        // after joining.
        if (head.size() > kHttpMaxHeadSize) {
            bIncomplete = false;
            head.clear();
            break;
        }
        // Two bytes are a bare CR LF. It has already been added, so the caller gets the head with
        // its closing empty line.
        if (!bContinuation && line.size() == 2) {
            bIncomplete = false;
            bOk = true;
            break;
        }
    }
    EndOperation();
    return bOk;
}

VLResult VLHttpConnection::ReceiveHead(std::string& head, VLResult lTooLong, std::int32_t lTimeout,
                                       bool bJoinFolds) {
    bool bIncomplete = true;
    // The flag tells an oversized head from a malformed one, because ReceiveRequest and
    // ReceiveResponse return the same code for both. It is cleared first so that it describes the
    // latest head only.
    m_bHeadTooLarge = false;
    if (ReadHead(head, bIncomplete, lTimeout, bJoinFolds)) return VLR_SUCCESS;
    if (IsAborted() || bIncomplete) return VLR_NETWORK_ERROR;
    m_bHeadTooLarge = true;
    return lTooLong;
}

// A count of 0 succeeds without starting an operation. Callers must keep lCount within the size of
// bytes.
VLResult VLHttpConnection::SendBytes(const std::string& bytes, std::int32_t lCount) {
    if (lCount == 0) return VLR_SUCCESS;
    BeginOperation();
    const bool bOk = m_pTransport->Send(bytes, lCount);
    EndOperation();
    return bOk && !IsAborted() ? VLR_SUCCESS : VLR_NETWORK_ERROR;
}

VLResult VLHttpConnection::ReceiveRequest(VLHttpRequest& request, std::int32_t lHeadTimeout) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    request.Reset();
    // Set before anything is read, so that a request whose head turns out bad still counts as
    // received and can be answered: ComposeResponseHead refuses a request without this flag.
    request.m_bHeadReceived = true;
    std::string head;
    // A folded line is refused: joined, it could frame the body otherwise
    // than a reader that joins it differently.
    const VLResult r = ReceiveHead(head, VLR_HTTP_BAD_REQUEST_HEADERS, lHeadTimeout, false);
    if (r != VLR_SUCCESS) return r;
    return request.Parse(head) ? VLR_SUCCESS : VLR_HTTP_BAD_REQUEST_HEADERS;
}

VLResult VLHttpConnection::ReceiveResponse(VLHttpRequest& request, VLHttpResponse& response) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    // The request must have gone out completely before its response is read. With 100 bytes
    // declared and 60 sent, the call is refused instead of waiting for a peer that is itself
    // waiting for the other 40.
    if (!request.m_bHeadSent || request.m_bHeadReceived ||
        request.m_llContentSent != request.m_llContentLength ||
        (request.m_bChunked && !request.m_bLastChunkSent))
        return VLR_HTTP_PROTOCOL_VIOLATION;
    response.Reset();
    response.m_bHeadReceived = true;
    std::string head;
    const VLResult r = ReceiveHead(head, VLR_HTTP_BAD_RESPONSE_HEADERS, 0, true);
    if (r != VLR_SUCCESS) return r;
    return response.Parse(head) ? VLR_SUCCESS : VLR_HTTP_BAD_RESPONSE_HEADERS;
}

VLResult VLHttpConnection::SendRequest(VLHttpRequest& request) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    if (request.m_bHeadSent || request.m_bHeadReceived) return VLR_HTTP_PROTOCOL_VIOLATION;
    std::string head;
    // Nothing has been sent or marked at this point, so a request that cannot be composed may be
    // corrected and sent again.
    if (!request.Compose(head)) return VLR_INVALID_PARAMETER;
    const VLResult r = SendBytes(head, static_cast<std::int32_t>(head.size()));
    // Marked even when the send failed: part of the head may already be on the wire, and a second
    // one must not follow it.
    request.m_bHeadSent = true;
    request.m_llContentSent = 0;
    request.m_bLastChunkSent = false;
    return r;
}

VLResult VLHttpConnection::ComposeResponseHead(VLHttpResponse& response, VLHttpRequest& request,
                                               std::string& head, bool bDrain) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    if (!request.m_bHeadReceived || request.m_bResponseSent || response.m_bHeadSent ||
        response.m_bHeadReceived)
        return VLR_HTTP_PROTOCOL_VIOLATION;
    // What is left of the request body is read first. On a connection that stays open those bytes
    // would otherwise be taken for the head of the next request.
    if (bDrain && !request.IsContentComplete()) {
        const VLResult r = DiscardContent(request);
        if (r != VLR_SUCCESS) return r;
    }
    return response.Compose(head, IsSecure()) ? VLR_SUCCESS : VLR_INVALID_PARAMETER;
}

// Runs after failed sends too, so a request gets one attempt at a response. Clearing
// m_bHeadReceived marks the response as an outgoing one, which SendContent requires.
void VLHttpConnection::MarkResponseSent(VLHttpResponse& response, VLHttpRequest& request,
                                        std::int64_t llContentSent) {
    request.m_bResponseSent = true;
    response.m_bHeadSent = true;
    response.m_bHeadReceived = false;
    response.m_llContentSent = llContentSent;
}

VLResult VLHttpConnection::SendResponse(VLHttpResponse& response, VLHttpRequest& request) {
    std::string head;
    VLResult r = ComposeResponseHead(response, request, head);
    if (r != VLR_SUCCESS) return r;
    r = SendBytes(head, static_cast<std::int32_t>(head.size()));
    MarkResponseSent(response, request, 0);
    return r;
}

VLResult VLHttpConnection::SendResponse(VLHttpResponse& response, VLHttpRequest& request,
                                        const std::string& body) {
    // The single write is used only when the body is exactly what the head declares and has at
    // most 65536 bytes. Otherwise the head goes first and SendContent applies its own length
    // check; a body shorter than declared can then be continued with further SendContent calls.
    if (body.size() > kSingleWriteLimit || response.m_bChunked ||
        response.m_llContentLength != static_cast<std::int64_t>(body.size())) {
        VLResult r = SendResponse(response, request);
        // An empty body is skipped because SendContent would refuse it when the declared length is
        // 0 and thus already reached.
        if (r == VLR_SUCCESS && !body.empty()) r = SendContent(response, body);
        return r;
    }
    // One write: the peer gets the reply in one segment (one record over
    // TLS) and wakes once for it.
    std::string message;
    VLResult r = ComposeResponseHead(response, request, message);
    if (r != VLR_SUCCESS) return r;
    message += body;
    r = SendBytes(message, static_cast<std::int32_t>(message.size()));
    MarkResponseSent(response, request, r == VLR_SUCCESS ? static_cast<std::int64_t>(body.size()) : 0);
    return r;
}

VLResult VLHttpConnection::SendClosingResponse(VLHttpResponse& response, VLHttpRequest& request,
                                               const std::string& body) {
    // The unread request body is not drained here (bDrain is false), so the connection cannot
    // carry another request. Keep-alive has to be off before the head is composed.
    response.SetKeepAlive(false);
    std::string message;
    VLResult r = ComposeResponseHead(response, request, message, false);
    if (r != VLR_SUCCESS) return r;
    // The size goes to SendBytes as a 32-bit signed count, so the sum is checked before the cast.
    if (message.size() + body.size() > static_cast<std::size_t>(kMaxCount)) return VLR_HTTP_CONTENT_LIMIT;
    message += body;
    r = SendBytes(message, static_cast<std::int32_t>(message.size()));
    MarkResponseSent(response, request, r == VLR_SUCCESS ? static_cast<std::int64_t>(body.size()) : 0);
    return r;
}

// --- Bodies --------------------------------------------------------------------------

VLResult VLHttpConnection::SendContentBytes(std::int64_t& llSent, std::int64_t llLength,
                                            const std::string& bytes) {
    // llSent is the message's own counter, so a body can be sent over several calls. With length
    // 100 and 60 sent, 40 bytes are accepted and bring it to 100, while 50 are refused with
    // nothing sent. An undeclared length of -1 gives a negative remainder and is refused as well.
    const std::int64_t llRemaining = llLength - llSent;
    if (llRemaining < 0) return VLR_HTTP_CONTENT_LIMIT;
    // More bytes than the declared length leaves: refuse instead of sending
    // a cut body and reporting success.
    const std::int64_t llCount = static_cast<std::int64_t>(bytes.size());
    if (llCount > llRemaining || llCount > kMaxCount) return VLR_HTTP_CONTENT_LIMIT;
    const VLResult r = SendBytes(bytes, static_cast<std::int32_t>(llCount));
    if (r == VLR_SUCCESS) llSent += llCount;
    return r;
}

VLResult VLHttpConnection::SendContent(VLHttpRequest& request, const std::string& bytes) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    // Refused for a received request, a chunked one, a body that is already complete (a declared
    // length of 0 is complete from the start) and the three methods sent without a body.
    if (request.m_bHeadReceived || request.m_bChunked ||
        request.m_llContentSent == request.m_llContentLength || request.m_method == HttpMethodGet ||
        request.m_method == HttpMethodHead || request.m_method == HttpMethodTrace)
        return VLR_HTTP_PROTOCOL_VIOLATION;
    return SendContentBytes(request.m_llContentSent, request.m_llContentLength, bytes);
}

VLResult VLHttpConnection::SendContent(VLHttpResponse& response, const std::string& bytes) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    if (response.m_bHeadReceived || response.m_bChunked ||
        response.m_llContentSent == response.m_llContentLength)
        return VLR_HTTP_PROTOCOL_VIOLATION;
    return SendContentBytes(response.m_llContentSent, response.m_llContentLength, bytes);
}

bool VLHttpConnection::ReadBody(std::string& out, std::int32_t lCount, bool bUntilClose) {
    out.clear();
    std::string slice;
    bool bOk = true;
    BeginOperation();
    // A count of 2500000 is read as two slices of 1048576 and one of 402848. A count of 0 skips
    // the loop and succeeds with an empty result.
    while (static_cast<std::int64_t>(out.size()) < lCount) {
        const std::int32_t lWant =
            std::min<std::int64_t>(kReadSlice, lCount - static_cast<std::int64_t>(out.size()));
        slice.resize(static_cast<std::size_t>(lWant));
        std::int32_t lGot = lWant;
        if (!m_pTransport->Receive(slice, lGot)) {
            bOk = false;
            break;
        }
        // The reported count is forced into range because a negative one, cast to an unsigned
        // size, would append the whole slice.
        out.append(slice, 0, static_cast<std::size_t>(std::clamp(lGot, 0, lWant)));
        // Fewer bytes than asked for mean that the peer closed. That is the regular end of a body
        // without a length, but a cut body when a length was declared.
        if (lGot < lWant) {
            bOk = bUntilClose;  // the peer closed
            break;
        }
    }
    EndOperation();
    if (IsAborted()) bOk = false;
    if (!bOk) out.clear();
    return bOk;
}

VLResult VLHttpConnection::ReceiveContent(VLHttpResponse& response, std::int32_t lMax, std::string& out) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    const std::int32_t c = response.m_lStatusCode;
    // Besides calls out of order, this refuses statuses that carry no body and a body of unknown
    // length on a kept-alive connection, whose end could not be recognised.
    if (!response.m_bHeadReceived || response.m_bChunked ||
        (response.m_llContentReceived != 0 && response.m_llContentReceived == response.m_llContentLength) ||
        c < 200 || c == 204 || c == 304 || (response.m_llContentLength == -1 && response.m_bKeepAlive))
        return VLR_HTTP_PROTOCOL_VIOLATION;
    out.clear();
    if (response.m_llContentLength == 0) return VLR_SUCCESS;
    const bool bUntilClose = response.m_llContentLength == -1;
    std::int64_t llCount;
    // Without a length, an lMax of 0 or less selects the default piece size. Later calls fetch
    // further pieces, and an empty result with success means the peer has closed.
    if (bUntilClose) {
        llCount = lMax > 0 ? lMax : kHttpReadUntilClosePiece;
    } else {
        // With length 1000, 900 received and an lMax of 400, the count is 100. A negative lMax is
        // caught by the next check.
        llCount = std::min<std::int64_t>(lMax, response.m_llContentLength - response.m_llContentReceived);
    }
    if (llCount < 0 || llCount > kMaxCount) return VLR_HTTP_CONTENT_LIMIT;
    if (!ReadBody(out, static_cast<std::int32_t>(llCount), bUntilClose)) return VLR_NETWORK_ERROR;
    response.m_llContentReceived += static_cast<std::int64_t>(out.size());
    return VLR_SUCCESS;
}

VLResult VLHttpConnection::ReceiveContent(VLHttpRequest& request, std::string& out) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    if (request.m_bChunked) return ReceiveChunkedContent(request, out);
    // A body above 2^31 - 1 bytes cannot be fetched in one call; ReceiveContentByLength can take
    // it in pieces.
    if (request.m_llContentLength < 0 || request.m_llContentLength > kMaxCount) return VLR_HTTP_CONTENT_LIMIT;
    return ReceiveContentByLength(request, static_cast<std::int32_t>(request.m_llContentLength), out);
}

VLResult VLHttpConnection::ReceiveContentByLength(VLHttpRequest& request, std::int32_t lMax,
                                                  std::string& out) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    // Multipart bodies are refused here, whatever their length; DiscardContent hides the content
    // type for a while to get past this check. The test for a nonzero received count lets an empty
    // body through to the success below.
    if (!request.m_bHeadReceived || request.m_bChunked ||
        (request.m_llContentReceived != 0 && request.m_llContentReceived == request.m_llContentLength) ||
        WildcardMatch(request.m_contentType, "multipart/*"))
        return VLR_HTTP_PROTOCOL_VIOLATION;
    out.clear();
    if (request.m_llContentLength == 0) return VLR_SUCCESS;
    const std::int64_t llCount =
        std::min<std::int64_t>(lMax, request.m_llContentLength - request.m_llContentReceived);
    if (llCount < 0 || llCount > kMaxCount) return VLR_HTTP_CONTENT_LIMIT;
    if (!ReadBody(out, static_cast<std::int32_t>(llCount), false)) return VLR_NETWORK_ERROR;
    // Adding the requested count is exact, since ReadBody without bUntilClose fails on a short
    // read.
    request.m_llContentReceived += llCount;
    return VLR_SUCCESS;
}

// Reads one chunk with its size line and line end: "5", CR LF, "hello", CR LF gives "hello". The
// last chunk, "0" and an empty line, gives an empty string with true, so callers must tell it from
// a failure by the return value. The loop runs once and exists so that each break still reaches
// EndOperation.
bool VLHttpConnection::ReadChunk(std::string& chunk) {
    chunk.clear();
    std::string line;
    bool bOk = false;
    BeginOperation();
    do {
        // The one chunk-size rule of every reader (vl_http_framing.h).
        std::uint64_t nSize = 0;
        // The length test comes before the subtraction of the CR LF, which would wrap around on a
        // shorter line. The size is limited before the buffer is allocated from it.
        if (!m_pTransport->ReceiveString(line, kMaxChunkLine) || line.size() < 2 ||
            !ParseChunkSizeLine(std::string_view(line).substr(0, line.size() - 2), nSize) ||
            nSize > static_cast<std::uint64_t>(kHttpMaxChunkSize))
            break;
        if (nSize > 0) {
            chunk.resize(static_cast<std::size_t>(nSize));
            std::int32_t lGot = static_cast<std::int32_t>(nSize);
            if (!m_pTransport->Receive(chunk, lGot) || lGot != static_cast<std::int32_t>(nSize)) break;
        }
        // Exactly the CR LF after the data, or the empty line after the last
        // chunk (trailers are not supported).
        bOk = m_pTransport->ReceiveString(line, kMaxChunkLine) && line == "\r\n";
    } while (false);
    EndOperation();
    if (IsAborted()) bOk = false;
    if (!bOk) chunk.clear();
    return bOk;
}

VLResult VLHttpConnection::ReceiveChunkedContent(VLHttpRequest& request, std::string& out) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    if (!request.m_bHeadReceived || !request.m_bChunked || request.m_bLastChunkReceived)
        return VLR_HTTP_PROTOCOL_VIOLATION;
    out.clear();
    VLResult r = VLR_SUCCESS;
    std::string chunk;
    for (;;) {
        if (!ReadChunk(chunk)) {
            r = IsAborted() ? VLR_NETWORK_ERROR : VLR_HTTP_BAD_CHUNK;
            out.clear();
            break;
        }
        if (chunk.empty()) break;
        out += chunk;
        request.m_llContentReceived += static_cast<std::int64_t>(chunk.size());
    }
    // Set after a failure as well: the position in the stream is then unknown, and further chunk
    // reads on this request are refused.
    request.m_bLastChunkReceived = true;
    return r;
}

// Hands out one chunk per call for callers that do not want the whole body in memory. The end is
// reported by bLast together with an empty chunk, and a further call is a protocol violation.
VLResult VLHttpConnection::ReceiveChunk(VLHttpRequest& request, std::string& chunk, bool& bLast) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    if (!request.m_bHeadReceived || !request.m_bChunked || request.m_bLastChunkReceived)
        return VLR_HTTP_PROTOCOL_VIOLATION;
    bLast = false;
    if (!ReadChunk(chunk)) return IsAborted() ? VLR_NETWORK_ERROR : VLR_HTTP_BAD_CHUNK;
    request.m_llContentReceived += static_cast<std::int64_t>(chunk.size());
    if (chunk.empty()) {
        bLast = true;
        request.m_bLastChunkReceived = true;
    }
    return VLR_SUCCESS;
}

VLResult VLHttpConnection::DiscardContent(VLHttpRequest& request) {
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    VLResult r = VLR_SUCCESS;
    std::string scratch;
    if (request.m_bChunked) {
        bool bLast = false;
        // ReceiveChunk sets m_bLastChunkReceived on the final chunk, while an error leaves it
        // unset, so the break is needed to end the loop in that case.
        while (!request.IsContentComplete()) {
            r = ReceiveChunk(request, scratch, bLast);
            if (r != VLR_SUCCESS) break;
        }
        return r;
    }
    // A multipart body is drained by length like any other.
    const std::string type = request.m_contentType;
    // Cleared so that ReceiveContentByLength accepts a multipart body. The loop leaves only by its
    // condition or by break, so the type is restored after an error too.
    request.m_contentType.clear();
    while (!request.IsContentComplete()) {
        r = ReceiveContentByLength(request, kHttpDiscardPiece, scratch);
        if (r != VLR_SUCCESS) break;
    }
    request.m_contentType = type;
    return r;
}

}  // namespace vl::http
