/*
 * Checks the digest code against published vectors, against itself under different chunk sizes,
 * and for its ownership and failure rules. The chunk test takes the one-call result as its
 * reference, so it relies on the vector test for absolute correctness.
 */
#include "common/core/vl_md5.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

// The 62-character input leaves no room for the length in its first block, and the 80-character
// one spans two blocks, so both padding branches run.
TEST(MD5Test, RFC1321TestSuite) {
    const struct {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(MD5ToHexString(std::string(c.input), out));
        EXPECT_EQ(c.digest, out) << c.input;
    }
}

TEST(MD5Test, ChunkedUpdatesMatchOneCall) {
    std::string message;
    // Steps of 7 modulo 256 repeat only after 256 bytes, so a block read from the wrong offset
    // changes the digest.
    for (int i = 0; i < 300; ++i) message.push_back(static_cast<char>(i * 7 + 3));
    std::string whole;
    ASSERT_TRUE(MD5ToHexString(message, whole));
    // Lengths around the 64-byte block and the 56-byte padding edge.
    for (std::size_t total : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        std::string expected;
        ASSERT_TRUE(MD5ToHexString(message.data(), total, expected));
        // Size 1 fills the block bytewise, 64 keeps it empty between calls, and 63 and 65 shift
        // the fill level on each call.
        for (std::size_t chunk : {1u, 63u, 64u, 65u, 7u}) {
            MD5Context* ctx = nullptr;
            ASSERT_TRUE(MD5Create(ctx));
            for (std::size_t at = 0; at < total; at += chunk)
                MD5Update(ctx, message.data() + at, std::min(chunk, total - at));
            std::string out;
            ASSERT_TRUE(MD5FinalToHexString(ctx, out));
            EXPECT_EQ(nullptr, ctx);
            EXPECT_EQ(expected, out) << total << " in chunks of " << chunk;
        }
    }
    EXPECT_EQ(whole.size(), 32u);
}

TEST(MD5Test, HolderRules) {
    MD5Context* ctx = nullptr;
    ASSERT_TRUE(MD5Create(ctx));
    MD5Context* const first = ctx;
    EXPECT_FALSE(MD5Create(ctx));
    EXPECT_EQ(first, ctx);
    std::string out = "x";
    ASSERT_TRUE(MD5FinalToHexString(ctx, out));
    EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", out);
    EXPECT_FALSE(MD5FinalToHexString(ctx, out));
    EXPECT_EQ("", out);
    out = "untouched";
    // A null pointer fails even with length 0, and before the output is cleared.
    EXPECT_FALSE(MD5ToHexString(nullptr, 0, out));
    EXPECT_EQ("untouched", out);
}

}  // namespace
}  // namespace vl
