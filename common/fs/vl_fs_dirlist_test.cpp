/*
 * Checks the folder walk, its collecting wrappers and the whole-file readers against real files on
 * disk. The fixtures build a fresh temporary folder in SetUp and delete it in TearDown, so no test
 * depends on what another left behind. The walk tests hand in a callback that records each report,
 * then compare sets, sorted lists or single entries, because the order in which a folder yields
 * its entries is not defined. The byte-order-mark tests write exact bytes through Open and must
 * close the handle it returns.
 */
#include "common/fs/vl_fs_dirlist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/fs/vl_fs_stream.h"

namespace vl::fs {
namespace {

namespace stdfs = std::filesystem;

class DirListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char sz[] = "/tmp/qv_dirlist_XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_root = sz;
        // a.log, B.LOG, c.txt, noext, sub/d.log, sub/deep/e.log, lnk -> sub (folder link),
        // flnk -> a.log, dangling -> missing
        stdfs::create_directories(m_root / "sub" / "deep");
        // The unnamed stream is destroyed at the end of the statement, so each one-byte file is
        // closed before the walk looks at it.
        for (const char* f : {"a.log", "B.LOG", "c.txt", "noext", "sub/d.log", "sub/deep/e.log"})
            std::ofstream(m_root / f) << "x";
        stdfs::create_directory_symlink(m_root / "sub", m_root / "lnk");
        stdfs::create_symlink("a.log", m_root / "flnk");
        // The target does not exist, so this link can only be listed by looking at the link
        // itself, not at what it points to.
        stdfs::create_symlink("missing", m_root / "dangling");
    }
    // remove_all deletes symbolic links without following them, so the folder link, and the cycle
    // one test adds, are harmless here.
    void TearDown() override { stdfs::remove_all(m_root); }
    VLStringWCHAR Root() const { return UTF8ToWString(m_root.string()); }
    stdfs::path m_root;
};

struct Report {
    std::string name;  // relative to the root, "+" suffix on post-order
    bool dir, link;
};

// Turns a full path into one relative to the root: for "/tmp/qv_dirlist_Ab12Cd/sub/d.log" the root
// length is 22, and cutting 23 characters (the slash too) leaves "sub/d.log". The cut is made
// after the conversion to UTF-8 because nRootLen counts bytes.
VLResult Record(const VLFSContext&, VLDirListEntry& e, std::uintptr_t nRootLen, void* pList) {
    auto* p = static_cast<std::vector<Report>*>(pList);
    std::string s = WStringToUTF8(e.m_sName);
    if (!e.m_bRelativeNames) s = s.substr(nRootLen + 1);
    if (e.m_bPostOrder) s += "+";
    p->push_back({s, e.m_bIsDirectory, e.m_bIsReparsePoint});
    return 0;
}

// A set hides order but also duplicates, so callers that care about double reports must compare
// the vector's size as well.
std::set<std::string> Names(const std::vector<Report>& v) {
    std::set<std::string> s;
    for (const auto& r : v) s.insert(r.name);
    return s;
}

TEST_F(DirListTest, EdgeCaseTable) {
    struct Row {
        const char* label;
        const char16_t* mask;
        // Sums of the dirlist_ bits: 0x101 is files with a case-sensitive mask, 0xB is files and
        // folders but only links, 0x87 is files, folders and links with post-order reports, and
        // 0x15 is files and links with descent into folder links.
        std::uint32_t options;
        // Levels below the top folder: 0 lists the top only, 1 also reaches sub, and 0xFFFFFFFF is
        // unlimited.
        std::uint32_t depth;
        // In the last row e.log is expected twice under different paths, since sub and lnk lead to
        // the same folder side by side; only a folder that is still being walked is refused.
        std::set<std::string> expected;
    } rows[] = {
        {"empty mask = all files", u"", 0x1, 0, {"a.log", "B.LOG", "c.txt", "noext"}},
        {"*.* matches names without a dot", u"*.*", 0x1, 0, {"a.log", "B.LOG", "c.txt", "noext"}},
        {"* lists everything", u"*", 0x1, 0, {"a.log", "B.LOG", "c.txt", "noext"}},
        {"mask ignores case by default", u"*.log", 0x1, 0, {"a.log", "B.LOG"}},
        {"case-sensitive mask", u"*.log", 0x101, 0, {"a.log"}},
        {"whole-name mask", u"a.lo", 0x1, 0, {}},
        {"links included", u"*.log", 0x5, 0, {"a.log", "B.LOG"}},
        {"only links", u"", 0xB, 0, {"flnk", "dangling", "lnk"}},
        {"mask matching no folder still descends",
         u"*.log",
         0x1,
         0xFFFFFFFF,
         {"a.log", "B.LOG", "sub/d.log", "sub/deep/e.log"}},
        {"depth 1", u"*.log", 0x1, 1, {"a.log", "B.LOG", "sub/d.log"}},
        {"folders pre and post, links once and not entered",
         u"",
         0x87,
         0xFFFFFFFF,
         {"a.log", "B.LOG", "c.txt", "noext", "flnk", "dangling", "lnk", "sub", "sub+", "sub/d.log",
          "sub/deep", "sub/deep+", "sub/deep/e.log"}},
        {"descend into links", u"e.log", 0x15, 0xFFFFFFFF, {"sub/deep/e.log", "lnk/deep/e.log"}},
    };
    const std::uintptr_t nRootLen = m_root.string().size();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<Report> v;
        EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root(), r.mask, u"", r.options, false, r.depth, 0, &v,
                                 Record, nRootLen),
                  0);
        EXPECT_EQ(Names(v), r.expected);
        EXPECT_EQ(v.size(), r.expected.size());  // nothing reported twice
    }
    // The folder link is reported as a folder and a reparse point.
    std::vector<Report> v;
    // 0x6 is folders plus links without the files bit, so the single report shows that a link to a
    // folder counts as a folder.
    DirListAsyncEx(DefaultFSContext(), Root(), u"lnk", u"", 0x6, false, 0, 0, &v, Record, nRootLen);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v[0].dir);
    EXPECT_TRUE(v[0].link);
}

TEST_F(DirListTest, ErrorsAndRefusals) {
    std::vector<Report> v;
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root(), u"", u"", 0x1, false, 0, 0, &v, nullptr, 0), 11);
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), u"", u"", u"", 0x1, false, 0, 0, &v, Record, 0), 14);
    // 0x301 sets the case-sensitive and the ignore-case bit together, which is refused as a
    // contradiction.
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root(), u"", u"", 0x301, false, 0, 0, &v, Record, 0), 14);
    EXPECT_EQ(DirListAsyncEx(VLFSContext(2), Root(), u"", u"", 0x1, false, 0, 0, &v, Record, 0), 182);
    // A start folder that does not exist is an empty listing, not an error.
    EXPECT_EQ(
        DirListAsyncEx(DefaultFSContext(), Root() + u"/missing", u"", u"", 0x1, false, 0, 0, &v, Record, 0),
        0);
    // 0x41 adds the bit that refuses a start folder which is itself a link.
    EXPECT_EQ(
        DirListAsyncEx(DefaultFSContext(), Root() + u"/lnk", u"", u"", 0x41, false, 0, 0, &v, Record, 0),
        223);
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root(), u"", Root(), 0x41, false, 0, 0, &v, Record, 0), 14);
    // The calls above share this list, so one check shows that none of them reported an entry
    // before returning.
    EXPECT_TRUE(v.empty());
    // A failing or throwing callback ends the walk with its code.
    auto Fail = [](const VLFSContext&, VLDirListEntry&, std::uintptr_t, void*) -> VLResult { return 77; };
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root(), u"", u"", 0x1, false, 0, 0, nullptr, Fail, 0), 77);
    // Throws an int, so only a handler that catches all types, not just std::exception, can turn
    // it into -3.
    auto Throw = [](const VLFSContext&, VLDirListEntry&, std::uintptr_t, void*) -> VLResult { throw 1; };
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root(), u"", u"", 0x1, false, 0, 0, nullptr, Throw, 0), -3);
}

TEST_F(DirListTest, SkipAndStopRequests) {
    std::vector<std::string> seen;
    auto Skip = [](const VLFSContext&, VLDirListEntry& e, std::uintptr_t, void* p) -> VLResult {
        auto* v = static_cast<std::vector<std::string>*>(p);
        v->push_back(WStringToUTF8(e.m_sName) + (e.m_bPostOrder ? "+" : ""));
        // Set on the report that comes before the content, so the walk neither enters sub nor
        // reports it again afterwards. Comparing with the bare name works because both walks ask
        // for relative names.
        if (e.m_bIsDirectory && e.m_sName == u"sub") e.m_bSkipDirectory = true;
        if (e.m_sName == u"deep") e.m_bStopListing = true;
        return 0;
    };
    // The depth is unlimited, so it is the skip request alone that keeps the walk out of sub.
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root(), u"", u"", 0x83, true, 0xFFFFFFFF, 0, &seen, Skip, 0),
              0);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "sub"), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "sub+"), seen.end());  // skipped: no post-order report
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "d.log"), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "a.log") != seen.end(), true);

    // Stop inside sub: sub's listing ends, the top level goes on.
    seen.clear();
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root() + u"/sub", u"", u"", 0x3, true, 0, 0, &seen, Skip, 0),
              0);
    // The folder holds d.log and deep, and deep stops the listing. Either may come first, so one
    // or two reports are both right.
    EXPECT_LE(seen.size(), 2u);
}

TEST_F(DirListTest, CollectingWrappers) {
    VLStringListW v;
    EXPECT_EQ(SimpleDirList(Root(), u"*.log", v), 0);
    // Sorting goes by code unit, which puts "B.LOG" (0x42) before "a.log" (0x61).
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (VLStringListW{u"B.LOG", u"a.log"}));
    v.clear();
    // DirList returns full paths, where SimpleDirList above returned bare names.
    EXPECT_EQ(DirList(Root(), u"c.*", v), 0);
    EXPECT_EQ(v, (VLStringListW{Root() + u"/c.txt"}));
    v.clear();
    // A recursive collection with relative names gives paths below the top.
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root(), u"*.log", u"", 0x1, true, 0xFFFFFFFF, 0, &v,
                             CollectDirListEntry, 0),
              0);
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (VLStringListW{u"B.LOG", u"a.log", u"sub/d.log", u"sub/deep/e.log"}));
}

// sub/back points at the root, so with descent into links (0x10) the path sub/back/sub/back would
// go on repeating if folders already being walked were not recognised.
TEST_F(DirListTest, LinkCycleIsNotWalkedForever) {
    stdfs::create_directory_symlink(m_root, m_root / "sub" / "back");
    VLStringListW v;
    EXPECT_EQ(DirListAsyncEx(DefaultFSContext(), Root(), u"e.log", u"", 0x15, true, 0xFFFFFFFF, 0, &v,
                             CollectDirListEntry, 0),
              0);
    EXPECT_FALSE(v.empty());
    // A bound instead of an exact list: the same e.log can be reached by more than one path before
    // the cycle is cut.
    EXPECT_LT(v.size(), 10u);
}

// --- Byte-order marks -------------------------------------------------------------

class BOMTest : public ::testing::Test {
protected:
    void SetUp() override {
        char sz[] = "/tmp/qv_bom_XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_dir = sz;
    }
    void TearDown() override { stdfs::remove_all(m_dir); }
    // Rewrites the same file on each call, so an earlier handle should be closed first. Binary
    // mode and the string's own length keep zero bytes intact.
    std::FILE* Open(const std::string& bytes) {
        const stdfs::path p = m_dir / "f";
        std::ofstream(p, std::ios::binary) << bytes;
        std::FILE* f = nullptr;
        // The ASSERT macros only work in functions returning void, so a failed open is recorded
        // here and the null handle goes back to the caller.
        EXPECT_EQ(FileOpen(UTF8ToWString(p.string()), f, DefaultFSContext(), u"rb", true, 3), 0);
        return f;
    }
    stdfs::path m_dir;
};

TEST_F(BOMTest, DetectionTable) {
    struct Row {
        std::string bytes;
        FileEncodingType type;
    } rows[] = {
        {"", 0},
        {"\xFF", 0},
        {"\xFF\xFE", 2},
        {"\xFE\xFF", 3},
        {"ab", 0},
        {"\xEF\xBB", 0},
        {"\xEF\xBB\xBF", 1},
        {"\xEF\xBB\xBFxyz", 1},
        {"\xFF\xFE\x41\x00", 2},
        {"plain text", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        std::FILE* f = Open(r.bytes);
        ASSERT_NE(f, nullptr);
        if (!r.bytes.empty()) {
            // Moves off the start so that a detector which rewinds without restoring is noticed;
            // an empty file has no byte to move past.
            ASSERT_EQ(FileSeek(f, 1, 0), 0);
        }
        // 9 is not an encoding type, so a call that leaves the output untouched fails the
        // comparison.
        FileEncodingType t = 9;
        EXPECT_EQ(GetFileEncodingType(f, t), 0);
        EXPECT_EQ(t, r.type);
        std::uint64_t pos = 0;
        FileTell(f, pos);
        EXPECT_EQ(pos, r.bytes.empty() ? 0u : 1u);  // position restored
        FileClose(DefaultFSContext(), f);
    }
    FileEncodingType t = 5;
    EXPECT_EQ(GetFileEncodingType(nullptr, t), 11);
    // The output is reset even when the handle is refused.
    EXPECT_EQ(t, 0u);
}

TEST_F(BOMTest, WholeFileReaders) {
    std::FILE* f = Open("\xEF\xBB\xBFhello");
    std::string s;
    EXPECT_EQ(ReadWholeFile(s, f), 0);
    // ReadWholeFile keeps the mark as part of the data, whereas the narrow reader below, told not
    // to read from the start, drops it.
    EXPECT_EQ(s, "\xEF\xBB\xBFhello");
    EXPECT_EQ(ReadWholeFileNarrow(f, s, false), 0);
    EXPECT_EQ(s, "hello");
    EXPECT_EQ(SkipByteOrderMark(1, f), 0);
    std::uint64_t pos = 0;
    FileTell(f, pos);
    // The UTF-8 mark is three bytes long, so the text begins at offset 3.
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(SkipByteOrderMark(4, f), 14);
    FileClose(DefaultFSContext(), f);

    VLStringWCHAR w;
    // The length is given because the zero byte would otherwise end the string. After the mark, 00
    // 41 and 20 AC are the big-endian units 0x0041 and 0x20AC.
    f = Open(std::string("\xFE\xFF\x00\x41\x20\xAC", 6));
    EXPECT_EQ(ReadWholeFileWide(f, w, 3), 0);
    EXPECT_EQ(w, u"A\u20AC");
    EXPECT_EQ(ReadWholeFileWide(f, w, 1), 14);
    FileClose(DefaultFSContext(), f);
    // Three bytes follow the two-byte mark: one whole unit and half of another.
    f = Open(std::string("\xFF\xFE\x41\x00\x42", 5));  // odd byte count after the mark
    EXPECT_EQ(ReadWholeFileWide(f, w, 2), 101);
    EXPECT_EQ(w, u"");
    FileClose(DefaultFSContext(), f);
    EXPECT_EQ(ReadWholeFile(s, nullptr), 11);
}

}  // namespace
}  // namespace vl::fs
