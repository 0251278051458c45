/*
 * Checks hex encoding, GUID conversion in both directions and UNC path splitting against fixed
 * results. One 16-byte constant is the expected value of the parser and the input of the printer,
 * which holds both to the same byte order. The table tests fill their outputs with old text before
 * each call, so a missing clear is noticed.
 */
#include "common/core/vl_guid.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

// The bytes of 01234567-89AB-CDEF-0123-456789ABCDEF: the first three groups are stored lowest byte
// first, the last eight bytes in text order.
const std::string kBytes("\x67\x45\x23\x01\xab\x89\xef\xcd\x01\x23\x45\x67\x89\xab\xcd\xef", 16);

TEST(HexTest, EncodeAndNibbles) {
    VLStringWCHAR out = u"stale";
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(0, HexEncode(out, bytes, 3));
    EXPECT_EQ(u"00AB0F", out);
    EXPECT_EQ(0, HexEncode(out, nullptr, 0));
    EXPECT_EQ(u"", out);
    EXPECT_EQ(VLR_NULL_POINTER, HexEncode(out, nullptr, 1));
    // FF is negative where char is signed and must still give exactly two digits.
    EXPECT_EQ(0, HexEncodeString(std::string("\xff\x10", 2), out));
    EXPECT_EQ(u"FF10", out);
    char16_t low = 0, high = 0;
    ByteToHexChars(0x3C, low, high);
    EXPECT_EQ(u'C', low);
    EXPECT_EQ(u'3', high);
    std::uint8_t byte = 0;
    // The low digit comes first in the call: A * 16 + f is 0xAF.
    EXPECT_TRUE(HexCharToNibble(u'f', byte, u'A'));
    EXPECT_EQ(0xAF, byte);
    EXPECT_FALSE(HexCharToNibble(u'g', byte, u'1'));
}

TEST(GuidTest, TextToBytesTable) {
    // The length is judged before the digits. A plus sign or an x is not a separator, so those
    // rows still count 32 characters and fail as bad data (45), not as a wrong length (14).
    const struct {
        const char16_t* text;
        VLResult result;
    } cases[] = {
        {u"{01234567-89AB-CDEF-0123-456789ABCDEF}", 0},
        {u"0123456789abcdef0123456789abcdef", 0},
        {u"01:23:45:67 89AB CDEF-0123-456789ABCDEF", 0},
        {u"\t{01234567-89ab-cdef-0123-456789abcdef}\r\n", 0},
        {u"0123456789ABCDEF0123456789ABCDE", 14},    // 31 digits
        {u"0123456789ABCDEF0123456789ABCDEF0", 14},  // 33 digits
        {u"", 14},
        {u"0123456G89ABCDEF0123456789ABCDEF", 45},
        {u"+1234567-89AB-CDEF-0123-456789ABCDEF", 45},  // no sign
        {u"0x234567-89AB-CDEF-0123-456789ABCDEF", 45},  // no 0x prefix
        {u"01234567-0x12-CDEF-0123-456789ABCDEF", 45},
        {u"01234567-89AB-CDEF-+123-456789ABCDEF", 45},
    };
    for (const auto& c : cases) {
        std::string bytes = "stale";
        EXPECT_EQ(c.result, GUIDStringToBytes(c.text, bytes)) << WStringToUTF8(c.text);
        EXPECT_EQ(c.result == 0 ? kBytes : std::string(), bytes) << WStringToUTF8(c.text);
    }
}

TEST(GuidTest, BytesToTextAndNormalize) {
    VLStringWCHAR text;
    EXPECT_EQ(0, GUIDBytesToString(text, kBytes, true));
    EXPECT_EQ(u"{01234567-89AB-CDEF-0123-456789ABCDEF}", text);
    EXPECT_EQ(0, GUIDBytesToString(text, kBytes, false));
    EXPECT_EQ(u"{01234567-89ab-cdef-0123-456789abcdef}", text);
    EXPECT_EQ(VLR_INVALID_PARAMETER, GUIDBytesToString(text, kBytes.substr(0, 15), true));
    // The text held a full GUID from the call before, so this shows that a failure clears it.
    EXPECT_EQ(u"", text);
    EXPECT_EQ(u"{01234567-89AB-CDEF-0123-456789ABCDEF}",
              NormalizeGUIDString(true, u"0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(u"", NormalizeGUIDString(true, u"not a guid"));
    // The Z is the 32nd character, so the length passes and the digit check has to reject it.
    EXPECT_EQ(VLR_INVALID_DATA, NormalizeGUIDStringEx(text, u"0123456789abcdef0123456789abcdeZ", true));
}

TEST(UncPathTest, SplitTable) {
    // In the row with a doubled backslash after srv, a server is found before the share turns out
    // empty, yet all three outputs must be empty. A path without leading backslashes is accepted.
    const struct {
        const char16_t* path;
        VLResult result;
        const char16_t* server;
        const char16_t* share;
        const char16_t* rest;
    } cases[] = {
        {u"\\\\srv\\share\\dir\\file", 0, u"SRV", u"share", u"dir\\file"},
        {u"\\\\?\\UNC\\My.Server.Example\\data", 0, u"my.server.example", u"data", u""},
        {u"\\\\srv\\share\\", 0, u"SRV", u"share", u""},
        {u"srv\\share", 0, u"SRV", u"share", u""},
        {u"\\\\srv", 45, u"", u"", u""},
        {u"\\\\srv\\", 45, u"", u"", u""},
        {u"\\\\srv\\\\x", 45, u"", u"", u""},
        {u"\\\\\\share", 45, u"", u"", u""},
        {u"", 14, u"", u"", u""},
    };
    for (const auto& c : cases) {
        VLStringWCHAR server = u"s", share = u"s", rest = u"s";
        EXPECT_EQ(c.result, SplitUNCPath(c.path, server, share, rest)) << WStringToUTF8(c.path);
        EXPECT_EQ(VLStringWCHAR(c.server), server) << WStringToUTF8(c.path);
        EXPECT_EQ(VLStringWCHAR(c.share), share) << WStringToUTF8(c.path);
        EXPECT_EQ(VLStringWCHAR(c.rest), rest) << WStringToUTF8(c.path);
    }
}

}  // namespace
}  // namespace vl
