/*
 * Checks the reference counter for embedded objects and the narrow-text helpers, mostly at their
 * edges: counters at zero, unknown counter types, null pointers and bytes above 0x7F.
 */
#include "common/ext/vl_text_ext.h"

#include <gtest/gtest.h>

#include "common/ext/vl_refcount_ext.h"

namespace vl {
namespace {

class Counted : public CRefCountHeapAndStack<CRefCountZeroBasedImpl> {};

TEST(RefCountHeapAndStack, ReleaseNeverGoesBelowZeroAndNeverDeletes) {
    Counted x;  // on the stack: a delete would crash under the sanitizer
    EXPECT_FALSE(x.Release(1));
    EXPECT_FALSE(x.Release(3));
    EXPECT_FALSE(x.AddRef(3));
    EXPECT_EQ(-1, x.GetRefCount(3));
    EXPECT_EQ(0, x.GetRefCount(1));
    EXPECT_EQ(0, x.GetRefCount(2));

    ASSERT_TRUE(x.AddRef(1));
    ASSERT_TRUE(x.AddRef(2));
    EXPECT_TRUE(x.Release(1));
    EXPECT_TRUE(x.Release(2));
    // The counter is back at zero, so one release too many is reported and changes nothing.
    EXPECT_FALSE(x.Release(2));
    EXPECT_EQ(0, x.GetRefCount(1));
    EXPECT_EQ(0, x.GetRefCount(2));
}

TEST(TextExt, NarrowHexEncode) {
    // Old content shows that the output is replaced, not appended to.
    std::string out = "stale";
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(0, HexEncode(out, bytes, 3));
    EXPECT_EQ("00AB7F", out);
    EXPECT_EQ(0, HexEncode(out, nullptr, 0));
    EXPECT_EQ("", out);
    EXPECT_EQ(11, HexEncode(out, nullptr, 2));
    EXPECT_EQ("", out);
}

TEST(TextExt, Latin1ToUTF8) {
    std::string buffer = "x";
    EXPECT_EQ("x\xC3\xA9", AppendLatin1AsUTF8("\xE9", buffer));
    // The buffer keeps the first call's result, and null adds nothing to it.
    EXPECT_EQ("x\xC3\xA9", AppendLatin1AsUTF8(nullptr, buffer));
    // 0x80 is the lowest byte that needs two.
    EXPECT_EQ("a\xC3\xBF\xC2\x80", Latin1CStringToUTF8("a\xFF\x80"));
    EXPECT_EQ("", Latin1CStringToUTF8(nullptr));
    VLStringWCHAR w = u"a";
    EXPECT_EQ(u"a\u00E9", AppendLatin1Char(w, '\xE9'));
    EXPECT_TRUE(AlertableSleep(0));
}

}  // namespace
}  // namespace vl
