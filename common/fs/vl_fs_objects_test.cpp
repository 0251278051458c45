/*
 * Checks the file-system object calls against a real temporary tree, and the special folders
 * against the QV_ROOT variable. The fixture builds a fresh set of files, folders and links before
 * each of its tests and removes it afterwards, so a test may add loops or links freely. P turns a
 * name below the root into a full wide spec; the tests compare numeric result codes and output
 * values, with std::filesystem as the independent second view.
 */
#include "common/fs/vl_fs_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/fs/vl_fs_path.h"

namespace vl::fs {
namespace {

namespace stdfs = std::filesystem;

// Name of the link at step n of a chain: "c<n>".
std::string LinkName(int n) {
    std::string s = "c";
    s += std::to_string(n);
    return s;
}

class FSObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, so the name has to be a writable array and not a
        // pointer to a literal.
        char sz[] = "/tmp/qv_fsobj_XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_root = sz;
        // root/dir/sub/file.txt, root/file.bin (5 bytes), links:
        //   lnkfile -> file.bin (relative), lnkdir -> dir (absolute),
        //   dangling -> missing, dir/up -> ../file.bin, chain1 -> chain2 -> file.bin
        stdfs::create_directories(m_root / "dir" / "sub");
        std::ofstream(m_root / "dir" / "sub" / "file.txt") << "hello";
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a test looks at it. No newline is written, which keeps the size at 5.
        std::ofstream(m_root / "file.bin") << "12345";
        stdfs::create_symlink("file.bin", m_root / "lnkfile");
        stdfs::create_directory_symlink(m_root / "dir", m_root / "lnkdir");
        stdfs::create_symlink("missing", m_root / "dangling");
        stdfs::create_symlink("../file.bin", m_root / "dir" / "up");
        stdfs::create_symlink("chain2", m_root / "chain1");
        stdfs::create_symlink("file.bin", m_root / "chain2");
    }
    // remove_all deletes a link itself and does not enter its target, so the loops some tests add
    // do not trap it.
    void TearDown() override { stdfs::remove_all(m_root); }
    VLStringWCHAR P(const std::string& s) const { return UTF8ToWString((m_root / s).string()); }
    stdfs::path m_root;
};

// "file.bin/under" has a plain file where a folder is needed; it counts as missing with result 0,
// just like "nothing/deeper". A link reports the kind of its target: lnkdir sets all three flags,
// while dangling passes as an existing file.
TEST_F(FSObjectsTest, ExistenceTable) {
    struct Row {
        const char* name;
        bool exists, dir, link;
    } rows[] = {
        {"file.bin", true, false, false},        {"dir", true, true, false},
        {"lnkfile", true, false, true},          {"lnkdir", true, true, true},
        {"dangling", true, false, true},         {"nothing", false, false, false},
        {"nothing/deeper", false, false, false}, {"file.bin/under", false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VLFSObjExistsInfo x;
        EXPECT_EQ(FSObjExists(DefaultFSContext(), x, P(r.name)), 0);
        EXPECT_EQ(x.m_bExists, r.exists);
        EXPECT_EQ(x.m_bIsDirectory, r.dir);
        EXPECT_EQ(x.m_bIsReparsePoint, r.link);
        EXPECT_EQ(FileExists(P(r.name)), r.exists && !r.dir);
        EXPECT_EQ(DirExists(P(r.name)), r.exists && r.dir);
    }
    VLFSObjExistsInfo x;
    EXPECT_EQ(FSObjExists(DefaultFSContext(), x, u""), 14);
    // Types 2 and 3 are known but not served, hence 182; 7 is no type at all, hence 14.
    EXPECT_EQ(FSObjExists(VLFSContext(2), x, P("dir")), 182);
    EXPECT_EQ(FSObjExists(VLFSContext(3), x, P("dir")), 182);
    EXPECT_EQ(FSObjExists(VLFSContext(7), x, P("dir")), 14);
    EXPECT_EQ(FSObjExists(VLFSContext::WindowsSyntax(), x, u"C:\\x"), 182);
    // Both start as true, so the false values prove that the call writes them. An existing folder
    // is no error for FileExists: the result is 0 with bExists false.
    bool bExists = true, bLink = true;
    EXPECT_EQ(FileExists(P("dir"), DefaultFSContext(), bExists, bLink), 0);
    EXPECT_FALSE(bExists);
    EXPECT_FALSE(bLink);
}

TEST_F(FSObjectsTest, ExistenceLoopIsAnError) {
    stdfs::create_symlink("loopb", m_root / "loopa");
    stdfs::create_symlink("loopa", m_root / "loopb");
    VLFSObjExistsInfo x;
    // The link itself exists; a path through the loop is not "missing".
    EXPECT_EQ(FSObjExists(DefaultFSContext(), x, P("loopa")), 0);
    EXPECT_TRUE(x.m_bIsReparsePoint);
    EXPECT_EQ(FSObjExists(DefaultFSContext(), x, P("loopa/x")), 95);
    EXPECT_FALSE(x.m_bExists);
}

TEST_F(FSObjectsTest, ReparsePointInfoAndLinkTargets) {
    VLStringWCHAR t;
    // 99 is no valid kind, so the 0 checked below shows that a failed call resets the output.
    fs_reparse_point_type k = 99;
    EXPECT_EQ(GetReparsePointInfo(P("file.bin"), t, k), 155);
    EXPECT_EQ(t, u"");
    EXPECT_EQ(k, 0u);
    EXPECT_EQ(GetReparsePointInfo(P("lnkfile"), t, k), 0);
    EXPECT_EQ(t, P("file.bin"));
    EXPECT_EQ(k, fs_reparse_point_symlink_file);
    EXPECT_EQ(GetReparsePointInfo(P("lnkdir"), t, k), 0);
    EXPECT_EQ(t, P("dir"));
    EXPECT_EQ(k, fs_reparse_point_symlink_dir);
    EXPECT_EQ(GetReparsePointInfo(P("dangling"), t, k), 0);
    EXPECT_EQ(t, P("missing"));
    EXPECT_EQ(k, fs_reparse_point_symlink_file);
    EXPECT_EQ(GetReparsePointInfo(P("dir/up"), t, k), 0);
    // The target is joined as text and keeps its "..", whereas ResolveLink on the same link gives
    // the reduced path.
    EXPECT_EQ(t, P("dir") + u"/../file.bin");
    // A missing object is 53 here but 155 from GetLinkTarget; callers can't treat the two codes
    // alike.
    EXPECT_EQ(GetReparsePointInfo(P("nothing"), t, k), 53);

    EXPECT_EQ(GetLinkTarget(DefaultFSContext(), t, P("nothing")), 155);
    EXPECT_EQ(GetLinkTarget(DefaultFSContext(), t, P("dir")), 155);
    EXPECT_EQ(GetLinkTarget(DefaultFSContext(), t, P("dangling")), 0);

    // The 8 only tells the caller to remove the object as a link. Nothing is deleted, as the
    // is_symlink check at the end confirms.
    EXPECT_EQ(DeleteReparsePointInfo(P("lnkfile")), 8);
    EXPECT_EQ(DeleteReparsePointInfo(P("file.bin")), 155);
    EXPECT_TRUE(stdfs::is_symlink(m_root / "lnkfile"));
}

TEST_F(FSObjectsTest, ResolveLinkChainsAndLoops) {
    VLStringWCHAR s;
    EXPECT_EQ(ResolveLink(DefaultFSContext(), P("dir/up"), s, false), 0);
    EXPECT_EQ(s, P("file.bin"));  // "..": reduced by the conversion
    EXPECT_EQ(ResolveLink(DefaultFSContext(), P("chain1"), s, false), 0);
    EXPECT_EQ(s, P("chain2"));
    EXPECT_EQ(ResolveLink(DefaultFSContext(), P("chain1"), s, true), 0);
    EXPECT_EQ(s, P("file.bin"));
    EXPECT_EQ(ResolveLink(DefaultFSContext(), P("file.bin"), s, true), 155);
    EXPECT_EQ(ResolveLink(DefaultFSContext(), u"rel/link", s, true), 244);
    EXPECT_EQ(s, u"");

    // A cycle ends with the recursion code, never hangs.
    stdfs::create_symlink("loopb", m_root / "loopa");
    stdfs::create_symlink("loopa", m_root / "loopb");
    EXPECT_EQ(ResolveLink(DefaultFSContext(), P("loopa"), s, true), 95);
    EXPECT_EQ(s, u"");

    // Exactly 32 links resolve; 33 do not.
    for (int i = 0; i < 33; ++i)
        stdfs::create_symlink(i == 32 ? std::string("file.bin") : LinkName(i + 1), m_root / LinkName(i));
    // The loop made c0 to c32, with c32 pointing at file.bin. From c1 that is 32 links, just
    // within kMaxLinkChain; c0 adds the one too many.
    EXPECT_EQ(ResolveLink(DefaultFSContext(), P("c1"), s, true), 0);
    EXPECT_EQ(s, P("file.bin"));
    EXPECT_EQ(ResolveLink(DefaultFSContext(), P("c0"), s, true), 95);
}

TEST_F(FSObjectsTest, TimesAndSizes) {
    std::uint64_t w = 1, a = 1, c = 1;
    EXPECT_EQ(GetFSObjectTimeInfo(w, a, DefaultFSContext(), P("dir"), c), 53);
    // All three started at 1, so a sum of zero shows that the failed call reset them.
    EXPECT_EQ(w + a + c, 0u);
    EXPECT_EQ(GetFSObjectTimeInfo(w, a, DefaultFSContext(), P("nothing"), c), 53);
    EXPECT_EQ(GetFSObjectTimeInfo(w, a, DefaultFSContext(), P("file.bin"), c), 0);
    // Taken after SetUp wrote the file, so the write time must not be later. The lower bound of
    // one hour catches a wrong epoch or unit.
    const std::uint64_t now = static_cast<std::uint64_t>(::time(nullptr));
    EXPECT_LE(w, now);
    EXPECT_GT(w, now - 3600);
    EXPECT_GT(c, now - 3600);
    std::uint64_t m = 0;
    EXPECT_EQ(GetFSObjectModifyTime(P("file.bin"), m), 0);
    EXPECT_EQ(m, w);

    std::uint64_t n = 0, d = 0;
    EXPECT_EQ(GetFSObjSize(false, P("file.bin"), n, d), 0);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(GetFSObjSize(false, P("lnkfile"), n, d), 0);  // the link itself
    // The size of a link is the length of its target text: "file.bin" has 8 characters. Followed,
    // the same spec gives the 5 bytes of the file.
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(d, 8u);
    EXPECT_EQ(GetFSObjSize(true, P("lnkfile"), n, d), 0);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(GetFSObjSize(true, P("dir"), n, d), 53);
    EXPECT_EQ(n + d, 0u);
    EXPECT_EQ(GetFSObjSize(true, P("nothing"), n, d), 53);
    EXPECT_EQ(GetFSObjSize(true, P("dangling"), n, d), 53);
}

TEST_F(FSObjectsTest, CreateSymLink) {
    EXPECT_EQ(CreateSymLink(P("new"), u"dir/sub"), 0);
    EXPECT_EQ(stdfs::read_symlink(m_root / "new"), "dir/sub");  // relative stays relative
    // "dir/sub" is looked up from the folder of the link, not from the working directory, so the
    // link leads to a folder.
    EXPECT_TRUE(DirExists(P("new")));
    EXPECT_EQ(CreateSymLink(P("new"), P("file.bin")), 52);
    EXPECT_EQ(CreateSymLink(P("file.bin"), P("dir")), 155);
    EXPECT_EQ(CreateSymLink(u"", P("dir")), 14);
    EXPECT_EQ(CreateSymLink(P("nothing/x"), P("dir")), 53);
}

TEST(FSSpecialFolders, KnownFoldersFollowTheRootVariable) {
    const char* old = std::getenv("QV_ROOT");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    const std::string sOld = old ? old : "";
    ::setenv("QV_ROOT", "/tmp/qvroot/", 1);
    VLStringWCHAR s;
    EXPECT_EQ(GetSpecialFolderSpec(s, 2), 0);
    // The slash at the end of the root value must not be doubled in the result.
    EXPECT_EQ(s, u"/tmp/qvroot/var/opt");
    EXPECT_EQ(GetSpecialFolderSpec(s, 3), 0);
    char buf[4096] = {};
    // readlink writes no terminator; the zeroed buffer with one byte held back supplies it.
    ASSERT_GT(::readlink("/proc/self/exe", buf, sizeof(buf) - 1), 0);
    EXPECT_EQ(s, u"/tmp/qvroot" + UTF8ToWString(stdfs::path(buf).parent_path().string()));
    EXPECT_EQ(GetSpecialFolderSpec(s, 1), 0);
    // rfind limited to position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind(u"/tmp/qvroot/", 0), 0u);
    EXPECT_EQ(GetSpecialFolderSpec(s, 5), 14);
    EXPECT_EQ(s, u"");
    EXPECT_EQ(GetSpecialFolderSpec(s, 0), 14);
    ::setenv("QV_ROOT", "relative", 1);
    EXPECT_EQ(GetSpecialFolderSpec(s, 2), 14);
    ::unsetenv("QV_ROOT");
    EXPECT_EQ(GetSpecialFolderSpec(s, 2), 0);
    EXPECT_EQ(s, u"/var/opt");
    if (old) ::setenv("QV_ROOT", sOld.c_str(), 1);
}

}  // namespace
}  // namespace vl::fs
