// The server side of one accepted HTTP or HTTPS connection: request heads and
// body lines in, the few response forms the server knows out.
#pragma once

#include "netstack/wl_tcp_socket.h"

#include <cstdint>

namespace wirelane2 {

class HttpServerConnection : public TcpSocket {
public:
    // What reading a head saw besides the stored text.
    struct HeadShape {
        bool cut = false;     // bytes dropped for want of room: lines cut or left on the connection
        bool stray = false;   // a CR or LF that stood alone in a line
        uint32_t length = 0;  // bytes stored before the NUL (a NUL received stands within them)
    };
    // Reads a head into buffer (request line and header lines, each ended by
    // one CR, NUL-terminated).
    bool ReadRequestHead(char* buffer, uint32_t size, HeadShape* shape = nullptr);
    bool ReceiveBody(void* buffer, int64_t count);

    bool SendStatus(const char* status);
    bool SendBadRequest() { return SendStatus("400 Bad Request"); }
    bool SendErrorResponse(int32_t status, const char* reason, const void* body, uint32_t body_length,
                           const char* content_type, const char* extra_headers);
    bool SendOkHead(uint64_t content_length, const char* content_type, const char* extra_headers,
                    bool chunked, bool keep_alive);
    // The head and the first body bytes in one write.
    bool SendOkHeadAndBody(uint64_t content_length, const char* content_type, const char* extra_headers,
                           bool keep_alive, const void* body, uint32_t body_length);
    bool SendFile(const char* path, const char* content_type, bool keep_alive);
    bool SendBody(const void* data, uint32_t length);
};

}  // namespace wirelane2
