/*
 * Checks the file, folder and link functions against a real directory tree in the temporary
 * folder. Before each test the fixture builds a small tree with links that lead out of it, and
 * afterwards deletes it, so no test depends on what another left behind. The tests call a
 * function, compare its numeric result, then look at the disk through the standard library instead
 * of the code under test. Removals and link replacements also end with a check that the link
 * targets outside the tree still hold their text.
 */
#include "common/fs/vl_fs_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vl::fs {
namespace {

namespace stdfs = std::filesystem;

// The tree holds top.txt and a/b/leaf.txt, plus three links: a/dirlink to the folder outside/keep,
// a/b/filelink to outside/file.txt, and dangling to a name that does not exist. A changed or added
// entry under tree also changes the callback count expected in RemoveDirNeverFollowsLinks.
class FSFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it chose.
        char sz[] = "/tmp/qv_fsfiles_XXXXXX";
        // A fatal failure here keeps the test body from running without a folder of its own.
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_root = sz;
        // The link targets live outside the tree that is removed.
        stdfs::create_directories(m_root / "outside" / "keep");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the test touches it.
        std::ofstream(m_root / "outside" / "keep" / "precious.txt") << "keep me";
        std::ofstream(m_root / "outside" / "file.txt") << "keep me too";
        stdfs::create_directories(m_root / "tree" / "a" / "b");
        std::ofstream(m_root / "tree" / "top.txt") << "1";
        std::ofstream(m_root / "tree" / "a" / "b" / "leaf.txt") << "2";
        stdfs::create_directory_symlink(m_root / "outside" / "keep", m_root / "tree" / "a" / "dirlink");
        stdfs::create_symlink(m_root / "outside" / "file.txt", m_root / "tree" / "a" / "b" / "filelink");
        // The target is relative and never created, which gives a link that a check following
        // links would report as missing.
        stdfs::create_symlink("gone", m_root / "tree" / "dangling");
    }
    // remove_all deletes links without following them, so the order of tree and outside does not
    // matter.
    void TearDown() override { stdfs::remove_all(m_root); }
    VLStringWCHAR P(const std::string& s) const { return UTF8ToWString((m_root / s).string()); }
    // Follows links and returns an empty string for a missing file too, so a test that must tell
    // missing from empty needs an extra existence check.
    std::string Read(const std::string& s) const {
        std::ifstream f(m_root / s, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // A removal that followed a link would delete or empty one of these two files, which then
    // reads back as an empty string.
    void ExpectTargetsUntouched() {
        EXPECT_EQ(Read("outside/keep/precious.txt"), "keep me");
        EXPECT_EQ(Read("outside/file.txt"), "keep me too");
    }
    stdfs::path m_root;
};

TEST_F(FSFilesTest, CreateDirCases) {
    const VLFSContext& x = DefaultFSContext();
    EXPECT_EQ(CreateDir(x, u"/", false), 0);
    EXPECT_EQ(CreateDir(x, P("tree"), false), 0);
    EXPECT_EQ(CreateDir(x, P("tree/top.txt"), false), 52);
    EXPECT_EQ(CreateDir(x, P("tree/a/dirlink"), false), 223);
    // The link is reported as a link although its target is missing, so the check has to look at
    // the link itself.
    EXPECT_EQ(CreateDir(x, P("tree/dangling"), false), 223);
    EXPECT_EQ(CreateDir(x, P("new/one/two"), false), 28);
    // Two parents, new and new/one, have to be made before the folder itself.
    EXPECT_EQ(CreateDir(x, P("new/one/two"), true), 0);
    EXPECT_TRUE(stdfs::is_directory(m_root / "new" / "one" / "two"));
    EXPECT_EQ(CreateDir(x, P("tree/top.txt/under/deeper"), true), 28);  // a file on the way
    // A parent that exists but never lets the child be created (procfs answers
    // "missing"): one try per parent, then 28 instead of an endless loop.
    EXPECT_EQ(CreateDir(x, u"/proc/qv_no_such_dir/sub", true), 28);
    EXPECT_EQ(CreateDir(x, u"", true), 14);
    EXPECT_EQ(CreateDir(VLFSContext(2), P("z"), true), 182);
}

TEST_F(FSFilesTest, RemoveFileAndLink) {
    const VLFSContext& x = DefaultFSContext();
    EXPECT_EQ(RemoveFile(x, P("nothing"), 1), 0);
    // The result is 0 although nothing was removed, so only the existence check after it shows
    // that the folder was spared.
    EXPECT_EQ(RemoveFile(x, P("tree/a"), 1), 0);  // a folder: left alone
    EXPECT_TRUE(stdfs::exists(m_root / "tree" / "a"));
    EXPECT_EQ(RemoveFile(x, P("tree/top.txt"), 0), 14);
    EXPECT_EQ(RemoveFile(x, P("tree/top.txt"), 1), 0);
    EXPECT_FALSE(stdfs::exists(m_root / "tree" / "top.txt"));
    EXPECT_EQ(RemoveFile(x, P("tree/a/b/filelink"), 1), 0);  // removed as a link
    // Asks about the link itself; exists() would follow it and answer for the target.
    EXPECT_FALSE(stdfs::is_symlink(m_root / "tree" / "a" / "b" / "filelink"));
    EXPECT_EQ(RemoveLink(x, P("tree/a/b/leaf.txt"), 3), 155);
    EXPECT_TRUE(stdfs::exists(m_root / "tree" / "a" / "b" / "leaf.txt"));
    EXPECT_EQ(RemoveLink(x, P("tree/a/dirlink"), 3), 0);
    EXPECT_FALSE(stdfs::is_symlink(m_root / "tree" / "a" / "dirlink"));
    EXPECT_EQ(RemoveLink(x, P("tree/dangling"), 1), 0);
    EXPECT_EQ(RemoveLink(x, P("tree/dangling"), 1), 0);  // nothing there any more
    // Nothing is left at this path, yet mode 0 still gives 14 and not the 0 of the calls before:
    // the mode is checked even when there is nothing to remove.
    EXPECT_EQ(RemoveLink(x, P("tree/dangling"), 0), 14);
    ExpectTargetsUntouched();
}

TEST_F(FSFilesTest, RemoveDirNeverFollowsLinks) {
    const VLFSContext& x = DefaultFSContext();
    EXPECT_EQ(RemoveDirAsync(x, P("tree"), false, 1, false, nullptr, nullptr), 267);
    EXPECT_TRUE(stdfs::exists(m_root / "tree" / "top.txt"));
    EXPECT_EQ(RemoveDirAsync(x, P("tree/top.txt"), true, 1, false, nullptr, nullptr),
              0);  // a file: left alone
    EXPECT_TRUE(stdfs::exists(m_root / "tree" / "top.txt"));
    EXPECT_EQ(RemoveDirAsync(x, P("tree"), true, 0, false, nullptr, nullptr), 14);

    // A folder link at the top goes as a link, even when asked to follow.
    EXPECT_EQ(RemoveDirAsync(x, P("tree/a/dirlink"), true, 1, true, nullptr, nullptr), 0);
    EXPECT_FALSE(stdfs::is_symlink(m_root / "tree" / "a" / "dirlink"));
    ExpectTargetsUntouched();
    // Puts the link back so that the recursive removal below meets a folder link inside the tree
    // as well.
    stdfs::create_directory_symlink(m_root / "outside" / "keep", m_root / "tree" / "a" / "dirlink");

    int nCalls = 0;
    // The callback type is a plain function pointer, so the lambda cannot capture; the counter
    // travels through the data pointer instead.
    auto Count = [](const VLFSContext&, const VLRemoveDirAsyncEntry&, void* p) -> VLResult {
        ++*static_cast<int*>(p);
        return 0;
    };
    EXPECT_EQ(RemoveDirAsync(x, P("tree"), true, 1, true, Count, &nCalls), 0);
    EXPECT_FALSE(stdfs::exists(m_root / "tree"));
    ExpectTargetsUntouched();
    // Two files and three links count once each, the inner folders a and b twice each, and the top
    // folder once: 5 + 4 + 1 = 10.
    EXPECT_TRUE(stdfs::exists(m_root / "outside" / "keep"));
    // top.txt, a, a+, b, b+, leaf, filelink, dirlink, dangling, and the top folder
    EXPECT_EQ(nCalls, 10);
    EXPECT_EQ(RemoveDirAsync(x, P("tree"), true, 1, false, nullptr, nullptr), 0);  // nothing there
}

TEST_F(FSFilesTest, RemoveDirStopsAtCallbackFailure) {
    // Fails for leaf.txt alone; its result 42 must come back unchanged, and the file must still
    // exist, so the callback has its say before the entry is removed.
    auto Stop = [](const VLFSContext&, const VLRemoveDirAsyncEntry& e, void*) -> VLResult {
        return e.m_sPath.find(u"leaf") != VLStringWCHAR::npos ? 42 : 0;
    };
    EXPECT_EQ(RemoveDirAsync(DefaultFSContext(), P("tree"), true, 1, false, Stop, nullptr), 42);
    EXPECT_TRUE(stdfs::exists(m_root / "tree" / "a" / "b" / "leaf.txt"));
    // The leaf kept by the first run also keeps its parent folders, so this second run still has
    // entries to report. The exception must not reach the caller but turn into -3.
    auto Throw = [](const VLFSContext&, const VLRemoveDirAsyncEntry&, void*) -> VLResult { throw 1; };
    EXPECT_EQ(RemoveDirAsync(DefaultFSContext(), P("tree"), true, 1, false, Throw, nullptr), -3);
}

TEST_F(FSFilesTest, ReplaceSymLink) {
    EXPECT_EQ(ReplaceSymLink(P("cur"), P("outside/file.txt")), 0);
    EXPECT_EQ(Read("cur"), "keep me too");
    // The second call finds the link made by the first, and the target is stored exactly as given,
    // not made absolute.
    EXPECT_EQ(ReplaceSymLink(P("cur"), u"tree/top.txt"), 0);
    EXPECT_EQ(stdfs::read_symlink(m_root / "cur"), "tree/top.txt");
    EXPECT_EQ(ReplaceSymLink(P("tree/top.txt"), P("outside/file.txt")), 155);
    EXPECT_EQ(ReplaceSymLink(P("tree"), P("outside/file.txt")), 155);
    EXPECT_EQ(ReplaceSymLink(u"", P("x")), 14);
    ExpectTargetsUntouched();
}

// Both writers must produce the same bytes for the same two characters, A and U+20AC: the latter
// is E2 82 AC in UTF-8, AC 20 in little-endian and 20 AC in big-endian UTF-16.
TEST_F(FSFilesTest, WriterAndReaderEncodingTable) {
    const VLFSContext& x = DefaultFSContext();
    struct Row {
        std::uint32_t type;
        bool noBOM;
        // The UTF-16 rows pass a length because their zero bytes would end a plain literal early.
        // The first literal is split after the mark because the letter A is a hex digit and would
        // be read as part of the escape before it.
        std::string bytes;
    } rows[] = {
        {1, false,
         "\xEF\xBB\xBF"
         "A\xE2\x82\xAC"},
        {1, true, "A\xE2\x82\xAC"},
        {2, false, std::string("\xFF\xFE\x41\x00\xAC\x20", 6)},
        {2, true, std::string("\x41\x00\xAC\x20", 4)},
        {3, false, std::string("\xFE\xFF\x00\x41\x20\xAC", 6)},
        {3, true, std::string("\x00\x41\x20\xAC", 4)},
    };
    for (const Row& r : rows) {
        // Labels a failure with its row: 21 is type 2 without a mark, 30 is type 3 with one.
        SCOPED_TRACE(r.type * 10 + r.noBOM);
        EXPECT_EQ(PutWideStringToFile(x, P("w.txt"), u"A\u20AC", true, r.noBOM, r.type, false), 0);
        EXPECT_EQ(Read("w.txt"), r.bytes);
        EXPECT_EQ(PutStringToFile(x, P("n.txt"), "A\xE2\x82\xAC", true, r.noBOM, r.type, true), 0);
        EXPECT_EQ(Read("n.txt"), r.bytes);
        // UTF-16 without a mark is not read back, since the readers take unmarked content as
        // UTF-8; this leaves four of the six rows.
        if (!r.noBOM || r.type == 1) {
            VLStringWCHAR w;
            std::string s;
            EXPECT_EQ(GetFileAsWideString(P("w.txt"), w), 0);
            EXPECT_EQ(w, u"A\u20AC");
            EXPECT_EQ(GetFileAsString(P("w.txt"), s), 0);
            EXPECT_EQ(s, "A\xE2\x82\xAC");
        }
    }
    // The values just outside the valid range of 1 to 3.
    for (std::uint32_t t : {0u, 4u}) {
        EXPECT_EQ(PutStringToFile(x, P("n.txt"), "x", true, true, t, false), 14);
        EXPECT_EQ(PutWideStringToFile(x, P("n.txt"), u"x", true, true, t, false), 14);
    }
    // After the two-byte mark come three bytes, 41 00 42: one whole unit and half of another.
    std::ofstream(m_root / "odd.txt", std::ios::binary) << std::string("\xFF\xFE\x41\x00\x42", 5);
    // Filled beforehand to prove that a failed read clears the output instead of leaving old text
    // in it.
    VLStringWCHAR w = u"stale";
    std::string s = "stale";
    EXPECT_EQ(GetFileAsWideString(P("odd.txt"), w), 101);
    EXPECT_EQ(GetFileAsString(P("odd.txt"), s), 101);
    EXPECT_EQ(w, u"");
    EXPECT_EQ(s, "");
    EXPECT_EQ(GetFileAsString(P("tree"), s), 53);
    EXPECT_EQ(GetFileAsString(P("nothing"), s), 53);
    EXPECT_EQ(GetFileAsString(u"", s), 14);
}

TEST_F(FSFilesTest, OverwriteRefusedAndAtomicReplace) {
    const VLFSContext& x = DefaultFSContext();
    EXPECT_EQ(PutStringToFile(x, P("tree/top.txt"), "new", false, true, 1, false), 52);
    EXPECT_EQ(PutWideStringToFile(x, P("tree/top.txt"), u"new", false, true, 2, false), 52);
    // A dangling link counts as existing, although opening it would find no file.
    EXPECT_EQ(PutStringToFile(x, P("tree/dangling"), "new", false, true, 1, false), 52);
    EXPECT_EQ(Read("tree/top.txt"), "1");

    ::chmod((m_root / "tree" / "top.txt").c_str(), 0640);
    EXPECT_EQ(PutStringToFile(P("tree/top.txt"), "replaced"), 0);
    EXPECT_EQ(Read("tree/top.txt"), "replaced");
    struct stat st {};
    ::stat((m_root / "tree" / "top.txt").c_str(), &st);
    // The mode was set to 0640, which differs from the 0600 of a new file, so a replacement that
    // did not carry the old mode over would show here.
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps its mode
    EXPECT_EQ(PutStringToFile(P("fresh.txt"), ""), 0);
    ::stat((m_root / "fresh.txt").c_str(), &st);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link is replaced by the file; its target keeps its content.
    EXPECT_EQ(PutStringToFile(x, P("tree/a/b/filelink"), "data", true, true, 1, false), 0);
    EXPECT_FALSE(stdfs::is_symlink(m_root / "tree" / "a" / "b" / "filelink"));
    EXPECT_EQ(Read("tree/a/b/filelink"), "data");
    ExpectTargetsUntouched();

    // No temporary file is left behind.
    int n = 0;
    // The fixture creates no name that starts with a dot, so a hit would be something a writer
    // left behind.
    for (const auto& e : stdfs::directory_iterator(m_root / "tree"))
        n += e.path().filename().string()[0] == '.';
    EXPECT_EQ(n, 0);
    // The writer does not create missing parent folders.
    EXPECT_EQ(PutStringToFile(P("missing/dir/f.txt"), "x"), 53);
}

}  // namespace
}  // namespace vl::fs
