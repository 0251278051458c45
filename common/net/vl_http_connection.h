// One HTTP/1.x connection over a byte transport: reads and writes message
// heads and bodies for the request and response records. Every blocking
// transport call is registered with the connection deadline watchdog, which
// aborts the connection when the call outlives the time-out.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_sync.h"
#include "common/net/vl_comm_connection.h"
#include "common/net/vl_http_message.h"
#include "common/net/vl_http_multipart.h"
#include "common/net/vl_socket.h"

namespace vl::http {

inline constexpr VLResult VLR_HTTP_PROTOCOL_VIOLATION = 2051;
inline constexpr VLResult VLR_HTTP_BAD_REQUEST_HEADERS = 2052;
inline constexpr VLResult VLR_HTTP_BAD_RESPONSE_HEADERS = 2053;
inline constexpr VLResult VLR_HTTP_CONTENT_LIMIT = 2056;
inline constexpr VLResult VLR_HTTP_BAD_CHUNK = 2057;
inline constexpr VLResult VLR_HTTP_BAD_MIME_HEADERS = 2059;
inline constexpr VLResult VLR_NOT_CONNECTED = 153;

// Longest message head, final empty line included.
inline constexpr std::size_t kHttpMaxHeadSize = 8192;
// Largest chunk of a chunked body.
inline constexpr std::int64_t kHttpMaxChunkSize = 0x100000;
// Piece size of a body read until the peer closes, when the caller sets none.
inline constexpr std::int32_t kHttpReadUntilClosePiece = 1048576;
// Piece size while draining an unread request body.
inline constexpr std::int32_t kHttpDiscardPiece = 10240;

class VLHttpConnection : public vl::comm::IVLCommConnection {
public:
    // The transport is not owned; delete it after the connection. A time-out
    // of 0 or less means no deadline.
    VLHttpConnection(vl::comm::IVLCommTransport* pTransport, std::int32_t lTimeoutSeconds);
    ~VLHttpConnection() override = default;
    VLHttpConnection(const VLHttpConnection&) = delete;
    VLHttpConnection& operator=(const VLHttpConnection&) = delete;

    std::int32_t GetTransportType() override;
    VLResult Connect() override;
    bool IsConnected() override;
    bool Disconnect() override;
    bool IsSecure() override;
    // From the watchdog: makes a blocked transport call return and marks the
    // connection aborted for good (the transport is closed by the owning
    // thread when the call has returned).
    bool Abort() override;
    std::int32_t GetLastCommError() override;
    bool IsAborted();

    // Client side.
    VLResult SendRequest(VLHttpRequest& request);
    VLResult ReceiveResponse(VLHttpRequest& request, VLHttpResponse& response);
    VLResult SendContent(VLHttpRequest& request, const std::string& bytes);
    VLResult ReceiveContent(VLHttpResponse& response, std::int32_t lMax, std::string& out);

    // Server side. The whole head is read under one deadline: lHeadTimeout
    // seconds when above 0, else the connection's time-out.
    VLResult ReceiveRequest(VLHttpRequest& request, std::int32_t lHeadTimeout = 0);
    // The last head received was refused for being longer than
    // kHttpMaxHeadSize (the server answers it 431).
    bool WasHeadTooLarge() const { return m_bHeadTooLarge; }
    VLResult ReceiveContent(VLHttpRequest& request, std::string& out);
    VLResult ReceiveContentByLength(VLHttpRequest& request, std::int32_t lMax, std::string& out);
    VLResult ReceiveChunkedContent(VLHttpRequest& request, std::string& out);
    VLResult ReceiveChunk(VLHttpRequest& request, std::string& chunk, bool& bLast);
    VLResult DiscardContent(VLHttpRequest& request);
    VLResult SendResponse(VLHttpResponse& response, VLHttpRequest& request);
    // The head and the whole body (the response's content length) together;
    // a small body goes out in the same write as the head.
    VLResult SendResponse(VLHttpResponse& response, VLHttpRequest& request, const std::string& body);
    VLResult SendContent(VLHttpResponse& response, const std::string& bytes);
    // The answer to a request whose body is left unread (refused before it
    // was read): head and body in one registered write, without draining the
    // body first (it may be large, or never come) and with keep-alive off,
    // since the connection must close after it.
    VLResult SendClosingResponse(VLHttpResponse& response, VLHttpRequest& request, const std::string& body);
    // Next part of a multipart/form-data body: data gets the part's bytes,
    // part its headers; bLast is set when the closing delimiter was read.
    VLResult ReceiveMultipartContent(VLHttpRequest& request, std::string& data, VLMultipartPart& part,
                                     bool& bLast);

private:
    // Brackets a blocking transport call (deadline and in-progress flag); a
    // time-out of 0 means the connection's.
    void BeginOperation(std::int32_t lTimeout = 0);
    void EndOperation();
    // One registered read of the head; bIncomplete stays set on a transport
    // failure or early close, cleared when the head was too long.
    // bJoinFolds: a line that starts with a blank continues the header
    // before it (a response); otherwise it stays a line of its own, which
    // the head's parse refuses (a request).
    bool ReadHead(std::string& head, bool& bIncomplete, std::int32_t lTimeout, bool bJoinFolds);
    VLResult ReceiveHead(std::string& head, VLResult lTooLong, std::int32_t lTimeout, bool bJoinFolds);
    VLResult SendBytes(const std::string& bytes, std::int32_t lCount);
    // One registered chunk read.
    bool ReadChunk(std::string& chunk);
    // Reads count bytes (or until close when bUntilClose); grows the output
    // only as bytes arrive.
    bool ReadBody(std::string& out, std::int32_t lCount, bool bUntilClose);
    VLResult SendContentBytes(std::int64_t& llSent, std::int64_t llLength, const std::string& bytes);
    // The checks before a response head, a body left unread discarded (when
    // bDrain), and the composed head.
    VLResult ComposeResponseHead(VLHttpResponse& response, VLHttpRequest& request, std::string& head,
                                 bool bDrain = true);
    // The records' state once the head went out (or failed to).
    static void MarkResponseSent(VLHttpResponse& response, VLHttpRequest& request,
                                 std::int64_t llContentSent);

    vl::comm::IVLCommTransport* m_pTransport;
    std::int32_t m_lTimeout;
    CMTACritSecImpl m_xLock;
    bool m_bInProgress = false;
    bool m_bAborted = false;
    bool m_bHeadTooLarge = false;
};

}  // namespace vl::http
