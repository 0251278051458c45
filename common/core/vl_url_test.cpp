/*
 * Runs tables of inputs through the encoders and decoders and expects the variants to agree.
 * Outputs start with old text, so a function that appends or leaves its output alone on failure is
 * caught.
 */
#include "common/core/vl_url.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(URLTest, EncodeTable) {
    // The zero-byte row gives its length explicitly, because a string built from the bare literal
    // would end at that byte.
    const struct {
        std::string in, out;
    } cases[] = {
        {"a b~*-._", "a%20b%7E*-._"},
        {std::string("\x00\xff", 2), "%00%FF"},
        {"\xc3\xa9", "%C3%A9"},
        {"AZaz09+/?&=", "AZaz09%2B%2F%3F%26%3D"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_TRUE(URLEncode(out, c.in));
        EXPECT_EQ(c.out, out);
        EXPECT_TRUE(URLEncodeUTF8(out, c.in));
        EXPECT_EQ(c.out, out);
        EXPECT_TRUE(URLEncodeToLatin1(out, c.in));
        EXPECT_EQ(c.out, out);
    }
    std::string same = "a b";
    // Input and output are one object, so writing before the input is fully read would spoil the
    // result.
    URLEncode(same, same);
    EXPECT_EQ("a%20b", same);
}

TEST(URLTest, DecodeTable) {
    const struct {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"a+b%2Bc", true, "a b+c"},
        {"%41%42", true, "AB"},
        {"%00", true, std::string(1, '\0')},
        {"%4G", true, std::string(1, '\x04')},  // reading stops at the G
        {"%ff%Fe", true, "\xff\xfe"},
        {"% 9", true, "\x09"},  // leading blank as strtoul skips it
        {"%G4", false, ""},
        {"%", false, ""},
        {"ab%", false, ""},
        {"%4", false, ""},
        {"%0G", false, ""},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(c.ok, URLDecode(c.in, out)) << c.in;
        EXPECT_EQ(c.out, out) << c.in;
        // Refilled so that the second decoder cannot pass on the first one's result.
        out = "stale";
        EXPECT_EQ(c.ok, URLDecodeFormValue(c.in, out)) << c.in;
        EXPECT_EQ(c.out, out) << c.in;
    }
    std::string out;
    EXPECT_TRUE(URLDecodeLatin1ToUTF8("caf%E9+x", out));
    EXPECT_EQ("caf\xc3\xa9 x", out);
    // out still holds the text decoded above, so this also shows that a failure empties it.
    EXPECT_FALSE(URLDecodeLatin1ToUTF8("%", out));
    EXPECT_EQ("", out);
    std::string same = "%41";
    EXPECT_TRUE(URLDecode(same, same));
    EXPECT_EQ("A", same);
}

}  // namespace
}  // namespace vl
