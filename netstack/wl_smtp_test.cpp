#include "netstack/wl_smtp.h"

#include <gtest/gtest.h>

#include <string>

namespace wirelane2 {
namespace {

TEST(Smtp, Base64) {
    struct Case {
        std::string in;
        std::string out;
    };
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

}  // namespace
}  // namespace wirelane2
