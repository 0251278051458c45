/*
 * Finds a line's text in a stored HTTP head and maps a status code to its fixed phrase. The
 * look-up walks the head line by line until one begins with the wanted name, then copies what
 * follows into the caller's buffer. Neither function keeps state, so threads with their own
 * buffers need no lock.
 */
#include "netstack/wl_http_text.h"

#include <cstring>

namespace wirelane2 {

int32_t LookUpHeader(const char* head, const char* name, char* buffer, uint32_t size) {
    if (!head || !buffer || size == 0) return -1;
    const char* value = nullptr;
    if (!name) {
        value = head;
    } else {
        size_t length = std::strlen(name);
        for (const char* line = head; *line;) {
            // The name must carry its own separator, because the value starts right after the
            // matched characters: in "GET / HTTP/1.1\rHost: x\r" the name "Host: " has length 6
            // and value points at "x". The first match wins, so a repeated header gives its first
            // value.
            if (std::strncmp(line, name, length) == 0) {
                value = line + length;
                break;
            }
            const char* cr = std::strchr(line, '\r');
            if (!cr) break;
            line = cr + 1;
        }
        if (!value) return -1;
    }
    const char* end = std::strchr(value, '\r');
    if (!end) return -1;
    size_t count = static_cast<size_t>(end - value);
    // size is at least 1 here, so size - 1 cannot wrap. A longer value is cut without an error:
    // with size 4, "12345" gives "123" and 3.
    if (count > size - 1) count = size - 1;
    std::memcpy(buffer, value, count);
    buffer[count] = '\0';
    return static_cast<int32_t>(count);
}

// The phrases are string literals, so the pointer stays valid and must not be freed. A code
// without a case, such as 306, gives null.
const char* ReasonPhrase(int32_t status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Moved Temporarily";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Time-out";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URL Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Request Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Time-out";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return nullptr;
    }
}

}  // namespace wirelane2
