/*
 * Drives the SMTP client in two ways: the encoders, the date form and the input checks are called
 * directly with exact expected output, and one whole Send runs against a scripted server on
 * loopback. That server works in its own thread, answers by simple text matches and collects what
 * it reads in received. No lock guards received, so a test may look at it only after joining the
 * thread.
 */
#include "netstack/wl_smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace wirelane2 {
namespace {

TEST(Smtp, Base64) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The first byte row passes its length so that the zero byte stays in the string; it yields
    // both '/' and '+'. The 76 spaces of the last row are never compared: 57 / 3 * 4 = 76 gives
    // the length to check, and "xxx" encodes to "eHh4".
    for (const Case& c :
         {Case{"", ""}, Case{"a", "YQ=="}, Case{"ab", "YWI="}, Case{"abc", "YWJj"},
          Case{std::string("\xff\x00\xfe", 3), "/wD+"}, Case{std::string(57, 'x'), std::string(76, ' ')}}) {
        char out[80] = {};
        size_t n = EncodeBase64(out, reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size());
        if (c.in.size() == 57) {
            EXPECT_EQ(n, 76u);  // one full piece is one 76-character line
            EXPECT_EQ(std::string(out, 4), "eHh4");
        } else {
            EXPECT_EQ(std::string(out, n), c.out) << c.in;
        }
    }
}

TEST(Smtp, AsctimeForm) {
    struct Case {
        int year, month, day, hour, minute, second, weekday;
        const char* text;
    };
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026. The day is
    // padded with a zero, where C's asctime pads with a space, and no newline follows.
    for (const Case& c : {Case{80, 0, 2, 2, 3, 55, 3, "Wed Jan 02 02:03:55 1980"},
                          Case{126, 11, 14, 23, 59, 0, 1, "Mon Dec 14 23:59:00 2026"},
                          Case{100, 1, 29, 0, 0, 9, 2, "Tue Feb 29 00:00:09 2000"}}) {
        std::tm t{};
        t.tm_year = c.year;
        t.tm_mon = c.month;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        t.tm_wday = c.weekday;
        EXPECT_EQ(FormatAsctime(t), c.text);
    }
}

TEST(Smtp, TextTransparency) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c :
         {Case{"a\nb", "a\r\nb"}, Case{"a\r\nb", "a\r\nb"}, Case{"a\rb", "a\r\nb"}, Case{".\n", "..\r\n"},
          Case{"x\n.\ny", "x\r\n..\r\ny"}, Case{"a.b\n..c", "a.b\r\n...c"}, Case{"end\r", "end\r\n"}}) {
        SmtpTextEncoder encoder;
        std::string out = encoder.Feed(c.in.data(), c.in.size());
        out += encoder.Finish();
        EXPECT_EQ(out, c.out) << c.in;
    }
    // Pieces split anywhere, also between CR and LF, give the same text.
    SmtpTextEncoder encoder;
    // The encoder has to remember the CR across calls, or the LF would add a second line end. The
    // dot then opens a line and is doubled.
    std::string out = encoder.Feed("a\r", 2);
    out += encoder.Feed("\n.", 2);
    out += encoder.Feed("b", 1);
    out += encoder.Finish();
    EXPECT_EQ(out, "a\r\n..b");
}

TEST(Smtp, InjectionChecks) {
    EXPECT_TRUE(SmtpInterface::SafeText("Subject text"));
    EXPECT_TRUE(SmtpInterface::SafeText(""));
    EXPECT_FALSE(SmtpInterface::SafeText("a\r\nRCPT TO:<x>"));
    EXPECT_FALSE(SmtpInterface::SafeText("a\nb"));
    EXPECT_TRUE(SmtpInterface::SafeAddress("a@b.c"));
    EXPECT_FALSE(SmtpInterface::SafeAddress("a@b.c>\r\nDATA"));
    EXPECT_FALSE(SmtpInterface::SafeAddress("<a@b.c"));
}

// A scripted SMTP peer on loopback that accepts every command; what the
// client sent, if it connected. It waits for the client until Done: a client
// connects before its call returns, so a connection is queued by then.
struct ScriptedSmtpPeer {
    // Port 0 lets the system pick a free port, which getsockname reads back. The socket listens
    // before the thread starts, so a client may connect as soon as the constructor returns.
    ScriptedSmtpPeer() {
        if (::pipe2(done, O_CLOEXEC) != 0) done[0] = done[1] = -1;
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { Serve(); });
    }
    // Done comes first, or the join could wait out the poll. The descriptors are closed last
    // because Serve uses them until it ends.
    ~ScriptedSmtpPeer() {
        Done();
        if (thread.joinable()) thread.join();
        ::close(listener);
        ::close(done[0]);
        ::close(done[1]);
    }
    // The byte is never read, so the pipe stays readable and a second Done, as from the
    // destructor, changes nothing.
    void Done() { (void)!::write(done[1], "x", 1); }
    void Serve() {
        pollfd p[2] = {{listener, POLLIN, 0}, {done[0], POLLIN, 0}};
        if (::poll(p, 2, 60000) <= 0) return;                          // a minute only bounds a lost Done
        if (!(p[0].revents & POLLIN) && ::poll(p, 1, 0) <= 0) return;  // done, and no connection queued
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        auto say = [fd](const char* line) { (void)!::write(fd, line, std::strlen(line)); };
        say("220 ready\r\n");
        bool data = false;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            // The searches for DATA and the end mark start at the new bytes: from the beginning,
            // the old DATA would match again after the message and bring a second 354.
            size_t from = received.size();
            received.append(buffer, static_cast<size_t>(n));
            // Body pieces without the end mark match no branch, so the peer stays silent until the
            // line with the single dot.
            if (!data && received.find("DATA\r\n", from) != std::string::npos) {
                data = true;
                say("354 go on\r\n");
            } else if (data && received.find("\r\n.\r\n", from) != std::string::npos) {
                data = false;
                say("250 queued\r\n");
            } else if (!data && received.find("QUIT") == std::string::npos) {
                say("250 ok\r\n");
            }
        }
        ::close(fd);
    }
    int listener = -1;
    int done[2] = {-1, -1};
    uint16_t port = 0;
    std::string received;
    std::thread thread;
};

TEST(Smtp, AttachmentContentTypeCannotAddHeaderLines) {
    ScriptedSmtpPeer peer;
    const char* recipients[] = {"a@b.c", nullptr};
    SmtpInterface::Mail mail{recipients, "s@b.c", "a@b.c", "s@b.c", "subject", "body"};
    SmtpInterface::Attachment attachment{"text/plain\r\nBcc: x@evil.example", "a.txt", nullptr, "text", 4};
    {
        // The client must be gone before the join below, since Serve reads until the connection
        // ends.
        SmtpInterface smtp("127.0.0.1", peer.port, "host");
        EXPECT_EQ(smtp.Send(mail, &attachment), 0);
    }
    peer.Done();
    peer.thread.join();
    EXPECT_EQ(peer.received.find("Bcc:"), std::string::npos) << peer.received;
}

}  // namespace
}  // namespace wirelane2
