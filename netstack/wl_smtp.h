// Plain SMTP mail through one server: a text mail, or a multipart mail with
// one attachment from a file or from memory. Each send is one whole dialogue.
#pragma once

#include "netstack/wl_tcp_socket.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace wirelane2 {

// The SMTP transparency of a text: every line end becomes CR LF and a line
// that starts with "." gets a second one, so no line of the text can end the
// mail data early. Works on a text that arrives in pieces.
class SmtpTextEncoder {
public:
    std::string Feed(const char* data, size_t length);
    std::string Finish();  // a CR left pending at the end

private:
    bool m_lineStart = true;
    bool m_pendingCr = false;
};

// Standard base64 of up to 57 bytes (one 76-character line); the number of characters.
size_t EncodeBase64(char* out, const unsigned char* data, size_t length);
// The 24-character asctime form without its line end: "Wed Jan 02 02:03:55 1980".
std::string FormatAsctime(const std::tm& time);

class SmtpInterface : public TcpSocket {
public:
    // The server name is resolved here, once (IPv4); "0.0.0.0" when it does not resolve.
    SmtpInterface(const char* server, int32_t port, std::string helo);

    struct Mail {
        const char* const* recipients;
        const char* sender;
        const char* to;
        const char* from;
        const char* subject;
        const char* body;
    };
    struct Attachment {
        const char* contentType;
        const char* name;  // null: no name
        const char* path;  // a file, or
        const void* data;  // a buffer
        uint32_t length;
    };
    // The number of recipients accepted when the mail was accepted, else 0.
    int32_t Send(const Mail& mail, const Attachment* attachment);
    // The library generation the handle was made in.
    uint64_t Generation() const { return m_generation; }

    // Texts that could inject commands or header lines.
    static bool SafeText(const char* text);
    static bool SafeAddress(const char* text);

private:
    bool ReadReply(const char* code);
    bool SendText(const std::string& line);  // the line and CR LF
    bool OpenSession();
    int32_t SendEnvelope(const char* const* recipients, const char* sender);
    bool SendHeaders(const Mail& mail);
    bool SendMessageText(const char* text, size_t length);
    bool SendAttachment(const Attachment& attachment, std::FILE* file);
    bool EndData(bool multipart);
    void Quit();

    std::string m_helo;
    char m_address[20] = "0.0.0.0";
    int32_t m_port;
    uint64_t m_generation;
};

}  // namespace wirelane2
