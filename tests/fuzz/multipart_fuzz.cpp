// Fuzz target for the multipart/form-data body reader: the input is the body
// of a request with a fixed head (boundary "XyZ", Content-Length = the input's
// size), followed on the same connection by a second request. Parts are read
// until the last one or an error: no crash, no leak, never more part data than
// body, never a byte read past the declared body, and once the response has
// drained the rest of the body the second request arrives intact.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/net/vl_http_connection.h"
#include "common/net/vl_http_multipart.h"
#include "tests/support/vl_http_test_support.h"

namespace {

using namespace vl::http;

void Check(bool condition) {
    if (!condition) std::abort();
}

constexpr char kNext[] = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Head, body and the next request stay well inside the socket buffer.
    if (size > 32768) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    test::SocketPair pair;
    if (pair.transport == nullptr) return 0;
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\n\r\n";
    Check(pair.Write(head + body + kNext));
    pair.CloseWrite();

    VLHttpConnection conn(pair.transport, 0);
    VLHttpRequest request;
    Check(conn.ReceiveRequest(request) == 0);
    const std::size_t afterHead = pair.transport->Consumed();
    std::size_t total = 0;
    std::string part;
    VLMultipartPart record;
    bool bLast = false;
    for (int i = 0; i < 64 && !bLast; ++i) {
        if (conn.ReceiveMultipartContent(request, part, record, bLast) != 0) break;
        total += part.size();
        Check(total <= size);
    }
    Check(request.GetContentReceived() <= static_cast<std::int64_t>(size));
    Check(pair.transport->Consumed() - afterHead <= size);

    VLHttpResponse response;
    response.SetStatusCode(204);
    response.SetKeepAlive(true);
    if (conn.SendResponse(response, request) != 0) return 0;
    VLHttpRequest next;
    Check(conn.ReceiveRequest(next) == 0);
    Check(next.GetPath() == "/next");
    return 0;
}
