/*
 * Checks the texts and validity derived for each context type, that copies keep type and syntax,
 * and the line ends per kind. The cases sit in tables, and SCOPED_TRACE names the failing row.
 */
#include "common/fs/vl_fs_context.h"

#include <gtest/gtest.h>

namespace vl::fs {
namespace {

TEST(FSContext, TypesSeparatorsAndValidity) {
    struct {
        std::uint32_t type;
        bool valid;
        const char16_t* sep;
    } cases[] = {{1, true, u"/"}, {2, true, u"/"}, {3, true, u"\\"}, {0, false, u""}, {7, false, u""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        VLFSContext x(c.type);
        EXPECT_EQ(x.IsValid(), c.valid);
        EXPECT_EQ(x.GetType(), c.type);
        EXPECT_EQ(x.GetPathSeparator(), c.sep);
        if (c.valid) {
            EXPECT_EQ(x.GetLongPathPrefix(), u"\\\\?\\");
            EXPECT_EQ(x.GetLongUNCPrefix(), u"\\\\?\\UNC\\");
            EXPECT_EQ(x.GetWindowsSeparator(), u"\\");
        }
    }
    VLFSContext x(2);
    // A context that was valid must lose its validity and separator when it is given an unknown
    // type.
    EXPECT_FALSE(x.SetType(7));
    EXPECT_FALSE(x.IsValid());
    EXPECT_EQ(x.GetPathSeparator(), u"");

    const VLFSContext w = VLFSContext::WindowsSyntax();
    EXPECT_EQ(w.GetType(), 1u);
    EXPECT_EQ(w.GetPathSeparator(), u"\\");
    EXPECT_FALSE(w.IsNative());
    EXPECT_TRUE(DefaultFSContext().IsNative());
    // Comparing addresses proves that both names lead to one object, not to two equal ones.
    EXPECT_EQ(&g_xDefaultFSContext, &DefaultFSContext());
}

TEST(FSContext, CopiesKeepTypeAndSyntax) {
    VLFSContext invalid(9);
    VLFSContext copyInvalid(invalid);
    EXPECT_FALSE(copyInvalid.IsValid());
    VLFSContext netware(3);
    VLFSContext copyNetware(netware);
    EXPECT_TRUE(copyNetware.IsValid());
    EXPECT_EQ(copyNetware.GetType(), 3u);
    VLFSContext copyWindows(VLFSContext::WindowsSyntax());
    EXPECT_EQ(copyWindows.GetPathSeparator(), u"\\");
    // The target starts in the native syntax, so the check below passes only if the assignment
    // carries the flag across.
    VLFSContext assigned;
    assigned = copyWindows;
    EXPECT_TRUE(assigned.IsWindowsSyntax());
}

TEST(FSContext, LineEnds) {
    struct {
        std::uint32_t kind;
        VLResult result;
        const char* first;
        const char* second;
    } cases[] = {{1, 0, "\r\n", ""}, {2, 0, "\r\n", ""}, {3, 0, "\n", ""},
                 {4, 0, "\n", "\r"}, {0, 14, "x", "y"},  {5, 14, "x", "y"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The preset "x" and "y" must survive kinds 0 and 5, which shows that a refused kind
        // leaves the outputs alone.
        std::string a = "x", b = "y";
        EXPECT_EQ(GetLineEndSequences(c.kind, a, b), c.result);
        EXPECT_EQ(a, c.first);
        EXPECT_EQ(b, c.second);
        std::string narrowA = "x", narrowB = "y";
        // A type 2 context gives the same sequences, as line ends do not depend on the type.
        EXPECT_EQ(VLFSContext(2).GetNarrowLineEnds(c.kind, narrowA, narrowB), c.result);
        EXPECT_EQ(narrowA, c.first);
    }
}

}  // namespace
}  // namespace vl::fs
