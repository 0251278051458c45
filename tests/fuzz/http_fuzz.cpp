// Fuzz target for the HTTP message parsers and the connection's readers: the
// input is parsed as a request head, a response head and a part header block,
// and is also sent over a socketpair to the server side (head reader, body by
// length, chunked, multipart, drain before the response) and to the client
// side (response head and body). No crash, no leak, no read past the head
// limit or the declared body, and nothing composed carries a stray line break.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/net/vl_http_connection.h"
#include "common/net/vl_http_message.h"
#include "common/net/vl_http_multipart.h"
#include "tests/support/vl_http_test_support.h"

namespace {

using namespace vl::http;

void Check(bool condition) {
    if (!condition) std::abort();
}

// A composed head is lines ended by CR LF and an empty line: no other CR or LF.
void CheckHead(const std::string& head) {
    Check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
    std::string rest;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n') {
            ++i;
            continue;
        }
        Check(head[i] != '\r' && head[i] != '\n');
    }
}

void ParseAndCompose(const std::string& input) {
    VLHttpRequest request;
    if (request.Parse(input)) {
        std::string out;
        if (request.Compose(out)) CheckHead(out);
    }
    VLHttpResponse response;
    if (response.Parse(input)) {
        std::string out;
        if (response.Compose(out, true)) CheckHead(out);
    }
    VLMultipartPart part;
    part.Parse(input);
    std::vector<std::string> pieces;
    SplitQuotedPairs(pieces, input, "=", "");
    VLHttpCookie cookie;
    if (cookie.ParseItem(input) == 0) {
        Check(!cookie.GetName().empty() && cookie.GetName()[0] != '$');
        const std::string text = cookie.ToSetCookieString();
        Check(vl::http::IsHeaderTextSafe(text));
    }
}

void ServeRequests(const std::string& input) {
    test::SocketPair pair;
    if (pair.transport == nullptr) return;
    pair.Write(input);
    pair.CloseWrite();
    VLHttpConnection conn(pair.transport, 0);
    for (int exchange = 0; exchange < 2; ++exchange) {
        const std::size_t before = pair.transport->Consumed();
        VLHttpRequest request;
        if (conn.ReceiveRequest(request) != 0) {
            Check(pair.transport->Consumed() - before <= kHttpMaxHeadSize + 4);
            return;
        }
        const std::size_t afterHead = pair.transport->Consumed();
        std::string body;
        if (request.GetContentType().rfind("multipart/", 0) == 0) {
            VLMultipartPart part;
            bool bLast = false;
            for (int i = 0; i < 8 && !bLast; ++i) {
                if (conn.ReceiveMultipartContent(request, body, part, bLast) != 0) break;
            }
        } else if (conn.ReceiveContent(request, body) == 0 && !request.IsChunked()) {
            Check(static_cast<std::int64_t>(body.size()) == request.GetContentLength());
        }
        VLHttpResponse response;
        response.SetStatusCode(200);
        response.SetKeepAlive(true);
        const vl::VLResult r = conn.SendResponse(response, request);
        if (!request.IsChunked()) {
            // Never more than the declared body was taken.
            Check(request.GetContentReceived() <= request.GetContentLength() ||
                  request.GetContentLength() < 0);
            Check(pair.transport->Consumed() - afterHead <=
                  static_cast<std::size_t>(std::max<std::int64_t>(request.GetContentLength(), 0)));
        }
        if (r != 0) return;
    }
}

void ReadResponse(const std::string& input) {
    test::SocketPair pair;
    if (pair.transport == nullptr) return;
    VLHttpConnection conn(pair.transport, 0);
    VLHttpRequest request;
    request.SetMethod(HttpMethodGet);
    request.SetHost("h");
    if (conn.SendRequest(request) != 0) return;
    pair.Write(input);
    pair.CloseWrite();
    VLHttpResponse response;
    if (conn.ReceiveResponse(request, response) != 0) return;
    std::string piece;
    for (int i = 0; i < 16; ++i) {
        if (conn.ReceiveContent(response, 4096, piece) != 0 || piece.empty()) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    ParseAndCompose(input);
    ServeRequests(input);
    ReadResponse(input);
    return 0;
}
