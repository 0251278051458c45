/*
 * Checks the file-name escaping and the file operations. The escaping tests work on strings only:
 * a fixed table, random texts and the name check at its limits. The file tests run in a fixture
 * that gives each test a fresh temporary folder; they prepare files through the standard library,
 * call the operations and look at the folder through the standard library again, so a result is
 * not judged by the code under test. Several refused calls are followed by checks that the old
 * files or links are unchanged.
 */
#include "common/ext/vl_fs_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace vl::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(FSObjNameEscaping, EncodeAndDecodeTable) {
    struct Case {
        VLStringWCHAR name;
        VLStringWCHAR encoded;
    };
    // The last row builds its name with a count because a literal holding only U+0000 would be
    // taken as an empty string.
    const Case cases[] = {
        {u"CN=Smith\\, John,OU=Sales", u"CN=Smith%5C, John,OU=Sales"},
        {u"a%b", u"a%25b"},
        {u"x:y", u"x%3Ay"},
        {u"\t", u"%09"},
        {u"\u00E9\u4E2D", u"\u00E9\u4E2D"},
        {u"", u""},
        {u"\"*/<>?|\x7F !#$&'()+,-.;=@[]^_`{}~", u"%22%2A%2F%3C%3E%3F%7C%7F !#$&'()+,-.;=@[]^_`{}~"},
        {VLStringWCHAR(1, u'\0'), u"%00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, EncodeFSObjName(c.name)) << WStringToUTF8(c.name);
        EXPECT_EQ(c.name, DecodeFSObjName(c.encoded)) << WStringToUTF8(c.encoded);
    }
    // Malformed components decode to nothing, also where a lenient reading
    // of the two characters would have produced a value.
    for (const char16_t* bad : {u"a%", u"a%2", u"%zz", u"%0z", u"%1z", u"%-1", u"% f", u"%+1", u"ab%g0"}) {
        EXPECT_EQ(u"", DecodeFSObjName(bad)) << WStringToUTF8(bad);
    }
    // Lower-case digits are accepted, and byte E9 becomes U+00E9 directly; read as UTF-8 it would
    // be an incomplete sequence.
    EXPECT_EQ(u"\u00E9", DecodeFSObjName(u"%e9"));
}

TEST(FSObjNameEscaping, RoundTripOverRandomTexts) {
    std::mt19937 random(12345);
    const char16_t pool[] = {u'\0', u'\x01', u'\x1F', u'%',      u'/',      u'\\',     u':',
                             u'*',  u'?',    u'"',    u'<',      u'>',      u'|',      u'\x7F',
                             u'a',  u'Z',    u' ',    u'\u00E9', u'\u4E2D', u'\xD83D', u'\xDE00'};
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 11, and the two surrogate halves are drawn separately, so unpaired
        // ones must survive the round trip as well.
        VLStringWCHAR name(random() % 12, u'a');
        for (char16_t& c : name) c = pool[random() % std::size(pool)];
        const VLStringWCHAR encoded = EncodeFSObjName(name);
        EXPECT_EQ(name, DecodeFSObjName(encoded));
        for (const char16_t c : encoded) EXPECT_TRUE(c >= 0x20 && c != u'/' && c != 0x7F);
    }
}

TEST(FSObjNameEscaping, LinuxNameCheck) {
    EXPECT_EQ(0, CheckFSObjName(EncodeFSObjName(u"CN=a/b")));
    EXPECT_EQ(0, CheckFSObjName(u"\xD83D\xDE00"));
    // A high surrogate without its low half is refused, while the full pair above passes.
    EXPECT_EQ(101, CheckFSObjName(u"a\xD83D"));
    // 255 one-byte characters sit exactly on the limit, which is counted in bytes and not in
    // characters.
    EXPECT_EQ(0, CheckFSObjName(VLStringWCHAR(255, u'a')));
    EXPECT_EQ(96, CheckFSObjName(VLStringWCHAR(128, u'\u00E9')));  // 256 bytes of UTF-8
    EXPECT_EQ(14, CheckFSObjName(u""));
}

// Gives each test its own folder, named after the process id and the test so that parallel runs do
// not meet in it.
class FSNamesFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir =
            stdfs::temp_directory_path() / ("qv_fsnames_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run with the same process id may have left its folder, and stale files would
        // change the directory count.
        stdfs::remove_all(m_dir);
        stdfs::create_directories(m_dir);
    }
    void TearDown() override { stdfs::remove_all(m_dir); }
    VLStringWCHAR Spec(const std::string& name = {}) const {
        return UTF8ToWString(name.empty() ? m_dir.string() : (m_dir / name).string());
    }
    // The temporary stream closes at the end of the statement, so the bytes are written before the
    // next call looks at the file.
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
    }
    // Follows links, so reading a link gives its target's content; a file that cannot be opened
    // reads as an empty string.
    std::string Read(const std::string& name) const {
        std::ifstream in(m_dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    stdfs::path m_dir;
};

TEST_F(FSNamesFileTest, RenameNeverReplaces) {
    Write("a", "A");
    Write("b", "B");
    stdfs::create_directory(m_dir / "dir");
    EXPECT_EQ(52, RenameFile(Spec("a"), u"b"));
    EXPECT_EQ("A", Read("a"));
    EXPECT_EQ("B", Read("b"));
    EXPECT_EQ(14, RenameFile(Spec("a"), u"x\\y"));
    EXPECT_EQ(14, RenameFile(Spec("a"), u"x/y"));
    EXPECT_EQ(53, RenameFile(Spec("dir"), u"d2"));
    EXPECT_EQ(53, RenameFile(Spec("missing"), u"c"));
    EXPECT_EQ(28, RenameFile(Spec("nofolder/a"), u"c"));
    EXPECT_EQ(14, RenameFile(u"", u"c"));
    ASSERT_EQ(0, RenameFile(Spec("a"), u"c"));
    EXPECT_EQ("A", Read("c"));
    EXPECT_FALSE(stdfs::exists(m_dir / "a"));
}

TEST_F(FSNamesFileTest, RemoveFilesKeepsSubFoldersUnlessRecursive) {
    EXPECT_EQ(0, RemoveFiles(Spec("missing"), u"*"));
    Write("x.dat", "1");
    Write("y.txt", "2");
    stdfs::create_directory(m_dir / "sub");
    Write("sub/z.dat", "3");
    stdfs::create_symlink(m_dir / "y.txt", m_dir / "link.dat");
    EXPECT_EQ(0, RemoveFiles(Spec(), u"*.none"));
    EXPECT_EQ(0, RemoveFiles(Spec(), u"*.dat"));
    EXPECT_FALSE(stdfs::exists(m_dir / "x.dat"));
    // The link is matched by its own name, not by y.txt; is_symlink looks at the link itself,
    // whereas exists would follow it.
    EXPECT_FALSE(stdfs::is_symlink(m_dir / "link.dat"));
    EXPECT_TRUE(stdfs::exists(m_dir / "y.txt"));  // the link's target stays
    EXPECT_TRUE(stdfs::exists(m_dir / "sub/z.dat"));
    EXPECT_EQ(0, RemoveFiles(DefaultFSContext(), Spec(), u"*.dat", true, 3, false));
    EXPECT_FALSE(stdfs::exists(m_dir / "sub/z.dat"));
    EXPECT_EQ(14, RemoveFiles(DefaultFSContext(), Spec(), u"*", false, 0, false));
}

TEST_F(FSNamesFileTest, SetSymLinkReplacesALinkInOneStep) {
    Write("t1", "1");
    Write("t2", "2");
    Write("plain", "p");
    ASSERT_EQ(0, SetSymLink(Spec("link"), Spec("t1"), true));
    EXPECT_EQ("1", Read("link"));
    ASSERT_EQ(0, SetSymLink(Spec("link"), Spec("t2"), true));
    EXPECT_EQ("2", Read("link"));
    EXPECT_EQ(156, SetSymLink(Spec("link"), Spec("missing"), true));
    EXPECT_EQ(14, SetSymLink(Spec("link2"), Spec("link"), true));  // target is itself a link
    EXPECT_EQ(155, SetSymLink(Spec("plain"), Spec("t1"), true));
    EXPECT_EQ("2", Read("link"));
    EXPECT_EQ(0, SetSymLink(Spec("dangling"), Spec("later"), false));
    // Without the check the target may be missing, so exists would say false here although the
    // link was made.
    EXPECT_TRUE(stdfs::is_symlink(m_dir / "dangling"));
    // t1, t2, plain, link, dangling: no temporary name left behind
    EXPECT_EQ(5, std::distance(stdfs::directory_iterator(m_dir), stdfs::directory_iterator()));
}

TEST_F(FSNamesFileTest, ReplaceFileWithSymLinkKeepsTheFileOnFailure) {
    Write("entry.dat", "E");
    Write("naming.dat", "{GUID}");
    EXPECT_EQ(156, ReplaceFileWithSymLink(Spec("naming.dat"), Spec("missing.dat")));
    EXPECT_EQ("{GUID}", Read("naming.dat"));
    ASSERT_EQ(0, ReplaceFileWithSymLink(Spec("naming.dat"), Spec("entry.dat")));
    EXPECT_TRUE(stdfs::is_symlink(m_dir / "naming.dat"));
    EXPECT_EQ("E", Read("naming.dat"));
    stdfs::create_directory(m_dir / "folder");
    EXPECT_EQ(27, ReplaceFileWithSymLink(Spec("folder"), Spec("entry.dat")));
}

}  // namespace
}  // namespace vl::fs
