/*
 * Carries one mail through a complete SMTP conversation over the TCP socket base class. Send
 * checks its text arguments and opens an attachment file before it connects, then runs greeting,
 * envelope, headers, body and end of data in that fixed order, since the server's reply to one
 * step decides whether the next may follow. Body text and plain text attachments pass through
 * SmtpTextEncoder, whose state spans the pieces of one text; other attachments are sent as base64
 * lines. The lone dot that ends the data is written outside the encoder, so it is not doubled.
 */
#include "netstack/wl_smtp.h"

#include "netstack/wl_address.h"
#include "netstack/wl_library.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace wirelane2 {

namespace {

// The multipart header, the part delimiters and the closing delimiter are all built from this one
// string and must agree.
constexpr const char* kBoundary = "WRL-PartBoundary";

// An exact, case-sensitive match: "text/plain; charset=utf-8" does not qualify and goes out as
// base64.
bool TextPlain(const char* content_type) {
    return content_type && (std::strcmp(content_type, "text/plain") == 0 ||
                            std::strcmp(content_type, "text/plain; charset=US-ASCII") == 0);
}

}  // namespace

std::string SmtpTextEncoder::Feed(const char* data, size_t length) {
    std::string out;
    out.reserve(length + length / 16 + 4);
    for (size_t i = 0; i < length; ++i) {
        char c = data[i];
        // A CR is held back until the next character shows whether it was half of a CR LF, which
        // may be split between two calls: "a\r" then "\nb" gives "a" then "\r\nb". A CR followed
        // by anything else becomes a line end of its own, and that character is then handled as
        // usual.
        if (m_pendingCr) {
            m_pendingCr = false;
            out += "\r\n";
            m_lineStart = true;
            if (c == '\n') continue;
        }
        if (c == '\r') {
            m_pendingCr = true;
            continue;
        }
        if (c == '\n') {
            out += "\r\n";
            m_lineStart = true;
            continue;
        }
        // The flag starts out true, so a dot that opens the text is doubled too.
        if (m_lineStart && c == '.') out += '.';
        m_lineStart = false;
        out += c;
    }
    return out;
}

// Call once after the last Feed: a text ending in a bare CR would otherwise lose its last line
// end.
std::string SmtpTextEncoder::Finish() {
    if (!m_pendingCr) return {};
    m_pendingCr = false;
    m_lineStart = true;
    return "\r\n";
}

// Writes no terminating NUL, and out needs four characters for each three bytes begun. Missing
// bytes count as zero bits and show as "=": the single byte 0x4D gives "TQ==".
size_t EncodeBase64(char* out, const unsigned char* data, size_t length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length) group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length) group |= data[i + 2];
        out[n++] = kAlphabet[(group >> 18) & 63];
        out[n++] = kAlphabet[(group >> 12) & 63];
        out[n++] = i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=';
        out[n++] = i + 2 < length ? kAlphabet[group & 63] : '=';
    }
    return n;
}

std::string FormatAsctime(const std::tm& time) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // The double modulo keeps the table index in range even for negative fields: a tm_wday of -1
    // becomes 6, "Sat".
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", kDays[(time.tm_wday % 7 + 7) % 7],
                  kMonths[(time.tm_mon % 12 + 12) % 12], time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec,
                  time.tm_year + 1900);
    return text;
}

// A CR or LF would end the line the text is placed in and start another. Null is refused as well;
// an empty text passes.
bool SmtpInterface::SafeText(const char* text) {
    return text && !std::strpbrk(text, "\r\n");
}

// Angle brackets are refused too, because the envelope commands put the address between them.
bool SmtpInterface::SafeAddress(const char* text) {
    return text && !std::strpbrk(text, "\r\n<>");
}

SmtpInterface::SmtpInterface(const char* server, int32_t port, std::string helo)
    : m_helo(std::move(helo)), m_port(port), m_generation(CurrentGeneration()) {
    in_addr address{};
    if (ResolveIPv4(server, address)) inet_ntop(AF_INET, &address, m_address, sizeof m_address);
}

// Only the first three characters are compared; a failed read or a shorter line counts as a
// refusal.
bool SmtpInterface::ReadReply(const char* code) {
    char line[100];
    int32_t count = sizeof line;
    if (ReadLine(line, count) != 1 || count < 3) return false;
    return std::memcmp(line, code, 3) == 0;
}

bool SmtpInterface::SendText(const std::string& line) {
    std::string text = line + "\r\n";
    return SendRaw(text.data(), static_cast<int64_t>(text.size()));
}

// Closes the socket itself when the greeting fails, so Quit is needed only after a true result.
bool SmtpInterface::OpenSession() {
    if (!Connect(m_address, m_port)) return false;
    if (!ReadReply("220") || !SendText("Helo " + m_helo) || !ReadReply("250")) {
        Close();
        return false;
    }
    return true;
}

int32_t SmtpInterface::SendEnvelope(const char* const* recipients, const char* sender) {
    if (!SendText(std::string("mail from:<") + sender + ">") || !ReadReply("250")) return 0;
    int32_t accepted = 0;
    // The list ends at a null pointer or an empty string. A refused recipient does not stop the
    // others: two accepted out of three returns 2.
    for (const char* const* r = recipients; *r && **r; ++r) {
        if (SendText(std::string("rcpt to:<") + *r + ">") && ReadReply("250")) ++accepted;
    }
    return accepted;
}

bool SmtpInterface::SendHeaders(const Mail& mail) {
    if (!SendText("DATA") || !ReadReply("354")) return false;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The empty line that ends the headers is left out, because Send may still add the MIME
    // headers.
    std::string headers = std::string("To: ") + mail.to + "\r\nFrom: " + mail.from +
                          "\r\nDate: " + FormatAsctime(local) + "\r\nSubject: " + mail.subject + "\r\n";
    SendRaw(headers.data(), static_cast<int64_t>(headers.size()));
    return true;
}

bool SmtpInterface::SendMessageText(const char* text, size_t length) {
    SmtpTextEncoder encoder;
    std::string out = encoder.Feed(text, length);
    out += encoder.Finish();
    // Puts whatever follows, the final dot or a part delimiter, on a line of its own even if the
    // text has no line end: "hi" goes out as "hi\r\n".
    out += "\r\n";
    return SendRaw(out.data(), static_cast<int64_t>(out.size()));
}

bool SmtpInterface::SendAttachment(const Attachment& attachment, std::FILE* file) {
    const char* name = attachment.name;
    std::string head = std::string("--") + kBoundary + "\r\n";
    bool text = TextPlain(attachment.contentType);
    if (text) {
        head += "Content-Type: text/plain; charset=US-ASCII";
        if (name) head += std::string("; name=") + name + "\r\nContent-Disposition: attachment";
        head += "\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    } else {
        head += std::string("Content-Type: ") + attachment.contentType;
        if (name) head += std::string("; name=") + name + "\r\nContent-Disposition: attachment";
        head += "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    }
    if (!SendRaw(head.data(), static_cast<int64_t>(head.size()))) return false;

    if (text) {
        // One encoder serves all pieces, so a CR LF or a line start that falls on a piece boundary
        // is still recognised.
        SmtpTextEncoder encoder;
        if (file) {
            char piece[1000];
            size_t got;
            while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) {
                std::string out = encoder.Feed(piece, got);
                if (!SendRaw(out.data(), static_cast<int64_t>(out.size()))) return false;
            }
        } else {
            const char* data = static_cast<const char*>(attachment.data);
            size_t length = data ? strnlen(data, attachment.length) : 0;  // up to a NUL within the length
            std::string out = encoder.Feed(data, length);
            if (!SendRaw(out.data(), static_cast<int64_t>(out.size()))) return false;
        }
        std::string tail = encoder.Finish() + "\r\n";
        return SendRaw(tail.data(), static_cast<int64_t>(tail.size()));
    }

    // 57 is a multiple of 3, so padding can only appear in a short last piece. 100 bytes go out as
    // 57 and 43, giving lines of 76 and 60 characters; 76 plus CR LF fits in the 80.
    unsigned char piece[57];
    char line[80];
    const unsigned char* data = static_cast<const unsigned char*>(attachment.data);
    uint32_t offset = 0;
    for (;;) {
        size_t got;
        if (file) {
            got = std::fread(piece, 1, sizeof piece, file);
        } else {
            // The offset never passes the length, so the unsigned subtraction cannot wrap; at the
            // end it gives 0 and the loop stops.
            got = data ? std::min<uint32_t>(sizeof piece, attachment.length - offset) : 0;
            if (got > 0) std::memcpy(piece, data + offset, got);
            offset += static_cast<uint32_t>(got);
        }
        if (got == 0) break;
        size_t n = EncodeBase64(line, piece, got);
        line[n++] = '\r';
        line[n++] = '\n';
        if (!SendRaw(line, static_cast<int64_t>(n))) return false;
    }
    return SendRaw("\r\n", 2);
}

// The server's 250 after the dot is what tells that the mail was accepted.
bool SmtpInterface::EndData(bool multipart) {
    std::string end = multipart ? std::string("--") + kBoundary + "--\r\n.\r\n" : std::string(".\r\n");
    return SendRaw(end.data(), static_cast<int64_t>(end.size())) && ReadReply("250");
}

void SmtpInterface::Quit() {
    SendText("QUIT");
    Close();
}

int32_t SmtpInterface::Send(const Mail& mail, const Attachment* attachment) {
    const char* texts[] = {mail.to, mail.from, mail.subject, m_helo.c_str()};
    for (const char* text : texts) {
        if (!SafeText(text)) return 0;
    }
    if (!SafeAddress(mail.sender) || !mail.recipients || !mail.body) return 0;
    // Walks the list with the same end condition as SendEnvelope, so each address sent has been
    // checked.
    for (const char* const* r = mail.recipients; *r && **r; ++r) {
        if (!SafeAddress(*r)) return 0;
    }
    std::FILE* file = nullptr;
    if (attachment) {
        if (!SafeText(attachment->contentType) || (attachment->name && !SafeText(attachment->name))) return 0;
        // A path takes precedence: when it is set, the data buffer is not read.
        if (attachment->path) {
            // Opened before connecting: a mail without its attachment is not sent.
            file = std::fopen(attachment->path, "rb");
            if (!file) return 0;
        }
    }
    // Closes the file on every return below, including a failed connection.
    struct FileCloser {
        std::FILE* f;
        ~FileCloser() {
            if (f) std::fclose(f);
        }
    } closer{file};

    if (!OpenSession()) return 0;
    int32_t accepted = SendEnvelope(mail.recipients, mail.sender);
    // With no recipient accepted, DATA is never sent and the session goes straight to Quit.
    bool ok = accepted > 0 && SendHeaders(mail);
    if (ok && !attachment) {
        size_t length = std::strlen(mail.body);
        // An empty body still gets the empty line that ends the headers.
        ok = SendRaw("\r\n", 2) && (length == 0 || SendMessageText(mail.body, length)) && EndData(false);
    } else if (ok) {
        // Ends the headers, adds a preamble for readers without MIME and opens the first part,
        // which holds the body; SendAttachment writes the delimiter of the second.
        std::string head =
            std::string("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=") + kBoundary +
            "\r\n\r\nIf you see this your mail client is not MIME compatible.\r\n\r\n--" + kBoundary +
            "\r\nContent-Type: text/plain; charset=US-ASCII\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
        SendRaw(head.data(), static_cast<int64_t>(head.size()));
        size_t length = std::strlen(mail.body);
        if (length > 0) SendMessageText(mail.body, length);
        SendAttachment(*attachment, file);
        ok = EndData(true);
    }
    Quit();
    return ok ? accepted : 0;
}

}  // namespace wirelane2
