#include "common/net/vl_zlib.h"

#include <gtest/gtest.h>

#include <string>

namespace vl {
namespace {

std::string SampleText() {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "<EVENT><ID>" + std::to_string(i * 7919 % 1013) + "</ID></EVENT>\r\n";
    return s;
}

class ZLibTest : public ::testing::TestWithParam<int> {
protected:
    VLZLibLibrary& z = VLZLibLibrary::Instance();
};

TEST_P(ZLibTest, RoundTripGivesTheInputBack) {
    ASSERT_TRUE(z.IsLoaded()) << z.GetLastLoadError();
    for (const std::string& input : {SampleText(), std::string("x"), std::string(300000, '\0')}) {
        std::string packed, unpacked;
        ASSERT_EQ(z.Compress(input.size(), input.data(), GetParam(), packed), 0);
        EXPECT_LT(packed.size(), input.size() + 64);
        ASSERT_EQ(z.Decompress(packed.data(), packed.size(), GetParam(), unpacked, input.size()), 0);
        EXPECT_EQ(unpacked, input);
    }
}

TEST_P(ZLibTest, EmptyInputCutStreamAndBombAreRefused) {
    std::string out = "stale";
    EXPECT_EQ(z.Decompress("", 0, GetParam(), out, 1 << 20), VLR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(out.empty());

    const std::string input = SampleText();
    std::string packed;
    ASSERT_EQ(z.Compress(input.size(), input.data(), GetParam(), packed), 0);
    // Cut in the middle and just before the end: the end of the stream is missing.
    for (std::size_t cut : {packed.size() / 2, packed.size() - 1}) {
        EXPECT_EQ(z.Decompress(packed.data(), cut, GetParam(), out, 1 << 20), VLR_INVALID_PARAMETER) << cut;
        EXPECT_TRUE(out.empty());
    }
    // Output exactly at the limit is fine; one byte below it is refused.
    EXPECT_EQ(z.Decompress(packed.data(), packed.size(), GetParam(), out, input.size()), 0);
    EXPECT_EQ(z.Decompress(packed.data(), packed.size(), GetParam(), out, input.size() - 1),
              VLR_OUT_OF_RANGE);

    // 16 MiB of zeros packs into a few tens of KiB; a 1 MiB cap stops it early.
    std::string zeros(16u << 20, '\0');
    ASSERT_EQ(z.Compress(zeros.size(), zeros.data(), GetParam(), packed), 0);
    zeros.clear();
    zeros.shrink_to_fit();
    EXPECT_LT(packed.size(), 50000u);
    EXPECT_EQ(z.Decompress(packed.data(), packed.size(), GetParam(), out, 1u << 20), VLR_OUT_OF_RANGE);
    EXPECT_TRUE(out.empty());

    std::string garbage = "this is not a deflate stream at all";
    EXPECT_EQ(z.Decompress(garbage.data(), garbage.size(), GetParam(), out, 1 << 20), VLR_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Wrappers, ZLibTest, ::testing::Values(VL_ZLIB_WINDOW_GZIP, VL_ZLIB_WINDOW_RAW));

TEST(ZLibBinding, GzipOutputCarriesTheGzipMagicAndRawHasNoHeader) {
    VLZLibLibrary& z = VLZLibLibrary::Instance();
    std::string gz, raw;
    ASSERT_EQ(z.Compress(5, "hello", VL_ZLIB_WINDOW_GZIP, gz), 0);
    ASSERT_EQ(z.Compress(5, "hello", VL_ZLIB_WINDOW_RAW, raw), 0);
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    EXPECT_EQ(gz.size(), raw.size() + 18);  // 10-byte header, 8-byte trailer
    // The raw stream is not a gzip stream and the reverse.
    std::string out;
    EXPECT_NE(z.Decompress(raw.data(), raw.size(), VL_ZLIB_WINDOW_GZIP, out, 100), 0);
}

TEST(ZLibBinding, MissingLibraryStaysUnloaded) {
    VLZLibLibrary missing("libz-missing.so.1");
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_EQ(missing.GetLastLoadError(), 126);
    std::string out;
    EXPECT_EQ(missing.Compress(5, "hello", VL_ZLIB_WINDOW_GZIP, out), 227);
    EXPECT_EQ(missing.Decompress("x", 1, VL_ZLIB_WINDOW_GZIP, out, 10), 227);
    // A library without the entry points (libc) is missing too.
    VLZLibLibrary wrong("libc.so.6");
    EXPECT_FALSE(wrong.IsLoaded());
    EXPECT_EQ(wrong.GetLastLoadError(), 127);
}

}  // namespace
}  // namespace vl
