/*
 * Checks the folder layout per kind, the cleaning and refusal of name parts, and the creation with
 * its modes. The fixture points QV_ROOT at a fresh temporary folder before each test and puts the
 * old value back afterwards, so expected paths are written relative to that root and nothing lands
 * in the real tree. Result codes are compared as plain numbers.
 */
#include "common/fs/vl_fs_appdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vl::fs {
namespace {

namespace stdfs = std::filesystem;

// Moves the known-folder tree below a temporary root for the test.
class AppDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char sz[] = "/tmp/qv_appdir_XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_root = sz;
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* p = std::getenv("QV_ROOT")) m_old = p, m_hadOld = true;
        ::setenv("QV_ROOT", sz, 1);
    }
    void TearDown() override {
        // The flag keeps "was unset" apart from "was set to an empty text", which m_old alone
        // could not do.
        if (m_hadOld)
            ::setenv("QV_ROOT", m_old.c_str(), 1);
        else
            ::unsetenv("QV_ROOT");
        stdfs::remove_all(m_root);
    }
    VLStringWCHAR R(const std::string& s) const { return UTF8ToWString(m_root.string() + s); }
    stdfs::path m_root;
    std::string m_old;
    bool m_hadOld = false;
};

TEST_F(AppDirTest, LayoutOfTheKinds) {
    const VLStringWCHAR base = R("/var/opt/Velmora Corporation/Quorvane-AD/Engine");
    struct Row {
        file_known_path kind;
        VLStringWCHAR expected;
    } rows[] = {
        {9, base + u"/config/inst1"}, {10, base}, {13, base + u"/data/inst1"}, {14, base},
        {17, base + u"/log/inst1"},   {18, base},
    };
    // Odd kinds end in word and subfolder, while the even kind after each gives the bare component
    // folder although "inst1" is passed.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        VLStringWCHAR s;
        EXPECT_EQ(GetApplicationDirSpec(u"Engine", u"inst1", r.kind, false, kVendorFolderName,
                                        kProductFolderName, s),
                  0);
        EXPECT_EQ(s, r.expected);
    }
    VLStringWCHAR s;
    EXPECT_EQ(GetApplicationDirSpec(u"Engine", u"", 9, false, u"Velmora Corporation", u"Quorvane-AD", s), 0);
    EXPECT_EQ(s, base + u"/config");
    EXPECT_FALSE(stdfs::exists(m_root / "var"));  // nothing created without bCreate

    // User kinds 8, 12 and 16 give one folder; kind 1 ends in "bin" and ignores the subfolder.
    VLStringWCHAR s8, s12, s16, s1;
    EXPECT_EQ(GetApplicationDirSpec(u"C", u"sub", 8, false, u"V", u"P", s8), 0);
    EXPECT_EQ(GetApplicationDirSpec(u"C", u"sub", 12, false, u"V", u"P", s12), 0);
    EXPECT_EQ(GetApplicationDirSpec(u"C", u"sub", 16, false, u"V", u"P", s16), 0);
    EXPECT_EQ(GetApplicationDirSpec(u"C", u"sub", 1, false, u"V", u"P", s1), 0);
    EXPECT_EQ(s8, s12);
    EXPECT_EQ(s8, s16);
    EXPECT_EQ(s1, s8 + u"/bin");
    EXPECT_EQ(s8.rfind(R("/"), 0), 0u);

    // Blanks are trimmed and collapsed.
    EXPECT_EQ(GetApplicationDirSpec(u" \tEngine  ", u"", 10, false, u"  Velmora \t  Corporation ",
                                    u"Quorvane-AD", s),
              0);
    EXPECT_EQ(s, base);

    for (file_known_path k : {0u, 19u}) {
        // The old content shows that the output is emptied even when the kind is refused.
        s = u"stale";
        EXPECT_EQ(GetApplicationDirSpec(u"Engine", u"", k, false, u"V", u"P", s), 14);
        EXPECT_EQ(s, u"");
    }
    // Outside names cannot leave the tree.
    for (const char16_t* bad : {u"..", u"a/b", u"../../etc"}) {
        // Creation is requested here, but the join refuses the part first, so the call ends with
        // 45 before the output is filled or a folder made.
        EXPECT_EQ(GetApplicationDirSpec(u"Engine", bad, 9, true, u"V", u"P", s), 45);
        EXPECT_EQ(s, u"");
    }
}

TEST_F(AppDirTest, CreatesTheTreeOnRequest) {
    VLStringWCHAR s;
    EXPECT_EQ(GetApplicationDirSpec(u"Engine", u"inst", 9, true, kVendorFolderName, kProductFolderName, s),
              0);
    EXPECT_TRUE(stdfs::is_directory(WStringToUTF8(s)));
    // Repeating the call on an existing tree must succeed as well, with and without the creation
    // flag.
    EXPECT_EQ(GetApplicationDirSpec(u"Engine", u"inst", 9, true, kVendorFolderName, kProductFolderName, s),
              0);
    EXPECT_EQ(GetApplicationDirSpec(u"Engine", u"inst", 9, false, kVendorFolderName, kProductFolderName, s),
              0);
    // Log folders it creates are closed to others; the folders above are not.
    EXPECT_EQ(GetApplicationDirSpec(u"Engine", u"inst", 17, true, kVendorFolderName, kProductFolderName, s),
              0);
    const auto mode = [](const VLStringWCHAR& p) { return stdfs::status(WStringToUTF8(p)).permissions(); };
    const stdfs::perms k0750 = stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec;
    EXPECT_EQ(mode(s), k0750);
    // Cutting at the last separator turns ".../log/inst" into ".../log", the other folder this
    // call had to create.
    EXPECT_EQ(mode(s.substr(0, s.rfind(u'/'))), k0750);  // ".../log"
    EXPECT_NE(mode(R("/var/opt/Velmora Corporation/Quorvane-AD/Engine")) & stdfs::perms::others_exec,
              stdfs::perms::none);
    // A file in the way: the creation's code, the output still holds the spec.
    stdfs::create_directories(m_root / "var" / "opt" / "V" / "P" / "C");
    // A plain file now occupies the place of the "log" folder, so the creation fails with 52; the
    // spec was stored before that step.
    std::ofstream(m_root / "var" / "opt" / "V" / "P" / "C" / "log") << "x";
    EXPECT_EQ(GetApplicationDirSpec(u"C", u"", 17, true, u"V", u"P", s), 52);
    EXPECT_EQ(s, R("/var/opt/V/P/C/log"));
}

}  // namespace
}  // namespace vl::fs
