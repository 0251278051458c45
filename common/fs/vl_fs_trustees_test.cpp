// Trustee listing and rights of real folders with POSIX ACLs (the names stay
// local here: Unix users and groups and the well-known SIDs).
#include "common/fs/vl_fs_trustees.h"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <unistd.h>

#include <filesystem>

namespace vl::fs {
namespace {

namespace sfs = std::filesystem;

TEST(TrusteeRights, EffectiveMaskFormula) {
    struct Case {
        std::uint32_t nExplicitAllow, nExplicitDeny, nInheritedAllow, nInheritedDeny, nExpected;
    };
    for (const auto& t : {Case{0x1F01FF, 0x2, 0, 0, 0x1F01FD},  // explicit deny removes an explicit allow
                          Case{0, 0x2, 0x3, 0, 0x1},            // and an inherited one
                          Case{0x2, 0, 0, 0x2, 0x2},            // an inherited deny never an explicit allow
                          Case{0, 0, 0x3, 0x1, 0x2},            // but an inherited allow
                          Case{0, 0, 0, 0, 0}}) {
        EXPECT_EQ(EffectiveAccessMask(t.nExplicitAllow, t.nExplicitDeny, t.nInheritedAllow, t.nInheritedDeny),
                  t.nExpected);
    }
}

class FolderTrustees : public ::testing::Test {
protected:
    void SetUp() override {
        m_xDir = sfs::path(QV_BINARY_DIR) / ("qv-trustees-" + std::to_string(::getpid()));
        sfs::remove_all(m_xDir);
        sfs::create_directories(m_xDir);
        m_sDir = UTF8ToWString(m_xDir.string());
        if (!Set("u::rwx,g::r-x,o::r--,u:12345:rwx,g:54321:r-x,m::rwx", ACL_TYPE_ACCESS) ||
            !Set("u::rwx,g::---,o::---,u:23456:rwx,m::rwx", ACL_TYPE_DEFAULT))
            GTEST_SKIP() << "the build folder's file system keeps no POSIX ACLs";
    }
    void TearDown() override { sfs::remove_all(m_xDir); }
    bool Set(const char* psz, acl_type_t t) {
        acl_t p = acl_from_text(psz);
        const bool b = p && acl_set_file(m_xDir.c_str(), t, p) == 0;
        if (p) acl_free(p);
        return b;
    }
    sfs::path m_xDir;
    VLStringWCHAR m_sDir;
};

TEST_F(FolderTrustees, ListingOptions) {
    const VLFSContext& x = DefaultFSContext();
    std::set<VLStringWCHAR> xExplicit, xInherited;
    ASSERT_EQ(GetFSObjectTrustees(x, m_sDir, true, xExplicit, xInherited, 4, false), 0);
    EXPECT_TRUE(xInherited.empty());  // POSIX ACLs keep no inherited entries
    for (const char16_t* p :
         {u"Unix User\\12345", u"Unix Group\\54321", u"Unix User\\23456", u"Everyone", u"CREATOR OWNER"})
        EXPECT_EQ(xExplicit.count(p), 1u) << WStringToUTF8(p);

    // Without a directory no name converts to a DN: marked, listed alone,
    // skipped, or the listing stops.
    ASSERT_EQ(GetFSObjectTrustees(x, m_sDir, true, xExplicit, xInherited, 0x80000002, false), 0);
    EXPECT_EQ(xExplicit.count(u"*Unix User\\12345"), 1u);
    EXPECT_EQ(xExplicit.count(u"*Everyone"), 1u);
    ASSERT_EQ(GetFSObjectTrustees(x, m_sDir, true, xExplicit, xInherited, 0x40000002, false), 0);
    EXPECT_EQ(xExplicit.count(u"*Unix Group\\54321"), 1u);
    ASSERT_EQ(GetFSObjectTrustees(x, m_sDir, true, xExplicit, xInherited, 0x40000004, false), 0);
    EXPECT_TRUE(xExplicit.empty());
    ASSERT_EQ(GetFSObjectTrustees(x, m_sDir, true, xExplicit, xInherited, 0x20000002, false), 0);
    EXPECT_TRUE(xExplicit.empty());
    EXPECT_NE(GetFSObjectTrustees(x, m_sDir, true, xExplicit, xInherited, 2, false), 0);
    EXPECT_EQ(GetFSObjectTrustees(x, m_sDir, true, xExplicit, xInherited, 16, false), VLR_INVALID_PARAMETER);
    EXPECT_EQ(GetFSObjectTrustees(x, m_sDir, true, xExplicit, xInherited, 0x60000004, false),
              VLR_INVALID_DATA);
    EXPECT_EQ(GetFSObjectTrustees(x, m_sDir, false, xExplicit, xInherited, 4, false), VLR_PATH_EXISTS);
}

TEST_F(FolderTrustees, RightsAssignedAndEffective) {
    const VLFSContext& x = DefaultFSContext();
    struct Case {
        const char16_t* pszTrustee;
        const char16_t* pszAssigned;
        const char16_t* pszEffective;
    };
    const Case xCases[] = {
        {u"S-1-22-1-12345", u"ELRW*", u"ELRW*"},  // rwx on a folder: no delete, so no F or M
        {u"*Unix User\\12345", u"ELRW*", u"ELRW*"},
        {u"S-1-22-2-54321", u"ELR", u"ELR"},
        {u"S-1-22-1-23456", u"", u"*"},  // only in the default ACL: inherit-only
        {u"S-1-22-1-54321", u"", u""},   // the group's entry is not its member's
        {u"Everyone", u"R", u"R"},       // the default "other" has no permission: no entry
    };
    for (const auto& t : xCases) {
        VLStringWCHAR s;
        ASSERT_EQ(GetFSObjectTrusteeRightsAssigned(x, m_sDir, true, t.pszTrustee, s, false), 0)
            << WStringToUTF8(t.pszTrustee);
        EXPECT_EQ(s, t.pszAssigned) << WStringToUTF8(t.pszTrustee);
        ASSERT_EQ(GetFSObjectTrusteeRightsEffective(x, m_sDir, true, t.pszTrustee, s, false), 0)
            << WStringToUTF8(t.pszTrustee);
        EXPECT_EQ(s, t.pszEffective) << WStringToUTF8(t.pszTrustee);
    }
    VLStringWCHAR s;
    EXPECT_EQ(GetFSObjectTrusteeRightsAssigned(x, m_sDir, true, u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", s,
                                               false),
              VLR_INVALID_PARAMETER);
    EXPECT_EQ(GetFSObjectTrusteeRightsAssigned(x, m_sDir, true, u"--x", s, false), VLR_INVALID_DATA);
    fs_trustee_protection_level nLevel = 0;
    ASSERT_EQ(GetFSObjectTrusteesProtectionLevel(x, m_sDir, true, nLevel, false), 0);
    EXPECT_EQ(nLevel, 1u);
}

}  // namespace
}  // namespace vl::fs
