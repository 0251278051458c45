/*
 * Reads request heads and bodies from an accepted connection and writes responses to it, on top of
 * the line and byte calls of TcpSocket. Heads are built whole as strings before they are sent, and
 * OkHead makes the one for both 200 forms and for SendFile. Nothing here remembers what was
 * announced: a caller that sends the head first must follow it with as many bytes, or with chunks.
 */
#include "netstack/wl_http_server_connection.h"

#include "netstack/wl_http_text.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace wirelane2 {

namespace {

// When chunked is set, content_length is ignored and not written, so a head does not carry both
// framings.
std::string OkHead(uint64_t content_length, const char* content_type, const char* extra_headers, bool chunked,
                   bool keep_alive) {
    std::string head = "HTTP/1.1 200 OK\r\nMIME-version: 1.0\r\nConnection: ";
    head += keep_alive ? "keep-alive" : "close";
    head += "\r\nContent-Type: ";
    head += content_type ? content_type : "";
    if (chunked) {
        head += "\r\nTransfer-Encoding: chunked\r\n";
    } else {
        head += "\r\nContent-Length: ";
        head += std::to_string(content_length);
        head += "\r\n";
    }
    if (extra_headers) head += extra_headers;
    head += "\r\n";
    return head;
}

}  // namespace

bool HttpServerConnection::ReadRequestHead(char* buffer, uint32_t size, HeadShape* shape) {
    HeadShape ignored;
    if (!shape) shape = &ignored;
    *shape = HeadShape();
    if (size < 2) return false;
    uint32_t position = 0;
    // The first line leaves a byte free for the NUL.
    uint32_t capacity = size - 1;
    for (;;) {
        int32_t count = static_cast<int32_t>(capacity);
        bool dropped = false, stray = false;
        int result = ReadLine(buffer + position, count, &dropped, &stray);
        if (result == 0) return false;
        // Gathered over the whole head: one cut line marks it as cut, however many good ones
        // follow.
        shape->cut |= dropped;
        shape->stray |= stray;
        if (result == 2) break;
        position += static_cast<uint32_t>(count);
        if (position < size) {
            capacity = size - position;
        } else {
            // The buffer is full to its last byte. Stepping back one lets the final NUL replace
            // that byte: with size 4000, position goes from 4000 to 3999, and later lines have one
            // byte of room.
            position = size - 1;
            capacity = 1;
        }
    }
    buffer[position] = '\0';
    shape->length = position;
    return true;
}

bool HttpServerConnection::ReceiveBody(void* buffer, int64_t count) {
    if (!IsOpen()) return false;
    return ReadExact(buffer, count);
}

bool HttpServerConnection::SendStatus(const char* status) {
    std::string text = "HTTP/1.1 ";
    text += status ? status : "";
    text += "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    return Send(static_cast<int32_t>(text.size()), text.data());
}

bool HttpServerConnection::SendErrorResponse(int32_t status, const char* reason, const void* body,
                                             uint32_t body_length, const char* content_type,
                                             const char* extra_headers) {
    if (!reason) {
        reason = ReasonPhrase(status);
        if (!reason) {
            // A code with neither a given nor a known reason is replaced along with its text: 299
            // without a reason goes out as 500, while 299 with "Odd" stays 299.
            status = 500;
            reason = "Internal Server Error";
        }
    }
    bool has_body = body && body_length > 0;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n";
    if (has_body) {
        text += "Content-Length: " + std::to_string(body_length) + "\r\nContent-Type: ";
        text += content_type ? content_type : "text/xml";
        text += "\r\n";
    }
    if (extra_headers) text += extra_headers;
    text += "\r\n";
    if (has_body) text.append(static_cast<const char*>(body), body_length);
    return SendRaw(text.data(), static_cast<int64_t>(text.size()));
}

bool HttpServerConnection::SendOkHead(uint64_t content_length, const char* content_type,
                                      const char* extra_headers, bool chunked, bool keep_alive) {
    std::string head = OkHead(content_length, content_type, extra_headers, chunked, keep_alive);
    return SendRaw(head.data(), static_cast<int64_t>(head.size()));
}

bool HttpServerConnection::SendOkHeadAndBody(uint64_t content_length, const char* content_type,
                                             const char* extra_headers, bool keep_alive, const void* body,
                                             uint32_t body_length) {
    std::string text = OkHead(content_length, content_type, extra_headers, false, keep_alive);
    if (body && body_length > 0) {
        // A small body shares the head's write; a larger one goes in a second write instead of
        // being copied. content_length may exceed body_length, the rest then following through
        // SendBody.
        if (body_length > 65536) {
            return SendRaw(text.data(), static_cast<int64_t>(text.size())) && SendBody(body, body_length);
        }
        text.append(static_cast<const char*>(body), body_length);
    }
    return SendRaw(text.data(), static_cast<int64_t>(text.size()));
}

// False does not tell whether anything was sent: a missing or empty file fails before the head, a
// read or send failure after it.
bool HttpServerConnection::SendFile(const char* path, const char* content_type, bool keep_alive) {
    if (!path) return false;
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || info.st_size <= 0) {
        std::fclose(file);
        return false;
    }
    uint64_t size = static_cast<uint64_t>(info.st_size);
    if (!SendOkHead(size, content_type, nullptr, false, keep_alive)) {
        std::fclose(file);
        return false;
    }
    char piece[1000];
    uint64_t sent = 0;
    bool ok = true;
    while (ok && sent < size) {
        // Bounded by the announced size, so a file that grows meanwhile is not sent beyond it. A
        // file of 2500 bytes goes as 1000, 1000 and 500.
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof piece, size - sent));
        size_t got = std::fread(piece, 1, want, file);
        // ok stays true here, which lets the check after the loop see the missing bytes and close
        // the connection.
        if (got == 0) break;
        ok = Send(static_cast<int32_t>(got), piece);
        sent += got;
    }
    std::fclose(file);
    if (ok && sent < size) {
        // The file shrank: the announced length can no longer be kept; the
        // peer must not take what follows for the rest of this body.
        Close();
        return false;
    }
    return ok;
}

bool HttpServerConnection::SendBody(const void* data, uint32_t length) {
    if (!data || length == 0) return true;
    return SendRaw(data, length);
}

}  // namespace wirelane2
