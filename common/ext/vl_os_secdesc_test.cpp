// Security descriptors: the XML form, the self-relative binary codec against
// hand-built bytes, the list operations, and owner/group/DACL on real files
// through the POSIX layer (the build folder's file system; owner changes need
// root).
#include "common/ext/vl_os_secdesc.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fs/vl_os_sid.h"

namespace vl::os_windows {
namespace {

namespace sfs = std::filesystem;

// Takes ints so values above 0x7F can stand in a brace list without a narrowing error; the cast
// then keeps the low eight bits of each.
std::string Bytes(std::initializer_list<int> x) {
    std::string s;
    for (int b : x) s.push_back(static_cast<char>(b));
    return s;
}

// Owner S-1-5-32-544, group S-1-5-18, DACL: Everyone 0x1F01FF, then SYSTEM
// 0x1200A9 inherited. Parts in the order DACL, owner, group.
std::string SampleSD(int nControlHigh, int nRM) {
    // The offsets must match the parts below, so changing one part means changing them too: the
    // DACL starts at 0x14 (20) and takes 48 bytes, the owner follows at 68 (0x44) with 16 bytes,
    // the group at 84 (0x54) with 12, 96 bytes in all. The SACL offset stays 0 for absent.
    return Bytes({1, nRM, 0x04, nControlHigh, 0x44, 0, 0, 0, 0x54, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,
                  // ACL: revision 2, size 48, 2 entries
                  2, 0, 0x30, 0, 2, 0, 0, 0,
                  // allow, flags 0, size 20, 0x1F01FF, S-1-1-0
                  0, 0, 0x14, 0, 0xFF, 0x01, 0x1F, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                  // allow, inherited, size 20, 0x1200A9, S-1-5-18
                  0, 0x10, 0x14, 0, 0xA9, 0x00, 0x12, 0, 1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0,
                  // S-1-5-32-544
                  1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0,
                  // S-1-5-18
                  1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0});
}

// Loads the sample, checks the fields, then builds it again. The parts must come out in the
// sample's order, DACL, owner, group, for the bytes to be equal.
TEST(SecurityDescriptor, BinaryCodecBothWays) {
    VLSecurityDescriptor sd;
    const std::string x = SampleSD(0x80, 0);
    ASSERT_TRUE(sd.LoadFromBinarySD(x.data(), x.size())) << sd.GetLastResult();
    EXPECT_EQ(u"S-1-5-32-544", sd.GetOwner().GetSIDString());
    EXPECT_EQ(u"S-1-5-18", sd.GetGroupOwner().GetSIDString());
    ASSERT_EQ(2u, sd.PeekDACL().GetEntries().size());
    EXPECT_TRUE(sd.PeekDACL().GetEntries()[1].IsInherited());
    // The sample's control word is 0x8004, yet only 0x0004 is reported: the self-relative bit
    // belongs to the binary form and is not kept in the fields. Building has to put it back, or
    // the byte comparison below fails.
    EXPECT_EQ(SE_DACL_PRESENT, sd.GetControl());
    EXPECT_EQ(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                  UNPROTECTED_DACL_SECURITY_INFORMATION,
              sd.GetSecurityInformation());
    ASSERT_TRUE(sd.BuildBinarySD());
    EXPECT_EQ(x, sd.GetBinarySD());

    // Protected: the inherited entry goes on load; RM control 255 travels in byte 1.
    const std::string xp = SampleSD(0xD0, 0xFF);
    // High control byte 0xD0 is self-relative (0x80), RM control valid (0x40) and DACL protected
    // (0x10).
    ASSERT_TRUE(sd.LoadFromBinarySD(xp.data(), xp.size()));
    EXPECT_EQ(1u, sd.PeekDACL().GetEntries().size());
    EXPECT_EQ(SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_RM_CONTROL_VALID, sd.GetControl());
    EXPECT_EQ(255u, sd.GetRMControl());
    EXPECT_NE(0u, sd.GetSecurityInformation() & PROTECTED_DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(sd.BuildBinarySD());
    // The rebuilt bytes cannot equal xp, since one entry is gone, so a second load compares the
    // fields instead.
    VLSecurityDescriptor back;
    ASSERT_TRUE(back.LoadFromBinarySD(sd.GetBinarySD().data(), sd.GetBinarySD().size()));
    EXPECT_EQ(sd.GetControl(), back.GetControl());
    EXPECT_EQ(1u, back.PeekDACL().GetEntries().size());

    // The value has to fit the single header byte, so 255 is the largest accepted.
    EXPECT_FALSE(sd.SetRMControl(256));
    EXPECT_EQ(14, sd.GetLastResult());
    EXPECT_TRUE(sd.SetRMControl(255));

    // Malformed input: cut short, an offset past the end, revision 2.
    std::string xBad = x.substr(0, 60);
    // The DACL claims 48 bytes from offset 20, but only 40 are left of the 60, and the owner at 68
    // lies wholly outside. The descriptor still held an owner from the earlier load, so HasOwner
    // turning false shows that a failed load drops the old parts.
    EXPECT_FALSE(sd.LoadFromBinarySD(xBad.data(), xBad.size()));
    EXPECT_EQ(14, sd.GetLastResult());
    EXPECT_FALSE(sd.HasOwner());
    xBad = x;
    // Byte 4 is the low byte of the owner offset; 0x7F makes it 127, beyond the 96 bytes given.
    xBad[4] = 0x7F;
    EXPECT_FALSE(sd.LoadFromBinarySD(xBad.data(), xBad.size()));
    EXPECT_EQ(14, sd.GetLastResult());
    xBad = x;
    // Byte 0 is the revision; a wrong one gives a different code from damaged offsets.
    xBad[0] = 2;
    EXPECT_FALSE(sd.LoadFromBinarySD(xBad.data(), xBad.size()));
    EXPECT_EQ(45, sd.GetLastResult());
    EXPECT_FALSE(sd.HasDACL());
}

TEST(SecurityDescriptor, NullDACLAndMissingPartsBuild) {
    VLSecurityDescriptor sd;
    ASSERT_TRUE(sd.SetNullDACL());
    ASSERT_TRUE(sd.BuildBinarySD());
    const std::string x = sd.GetBinarySD();
    // With no owner, group or list to follow, the result is the bare header.
    ASSERT_EQ(20u, x.size());
    EXPECT_EQ(0x04, x[2]);                          // present
    EXPECT_EQ(std::string(4, '\0'), x.substr(16));  // with no ACL: a null DACL
    VLSecurityDescriptor back;
    ASSERT_TRUE(back.LoadFromBinarySD(x.data(), x.size()));
    EXPECT_TRUE(back.HasDACL() && back.HasNullDACL());
    // The comma operator makes GetDACL run first, so the code read is the one it sets when asked
    // for the list of a null DACL.
    EXPECT_EQ(45, (back.GetDACL(), back.GetLastResult()));
}

TEST(SecurityDescriptor, XMLRoundTrips) {
    VLSecurityDescriptor sd;
    sd.SetOwner(VLSecurityOwner(u"S-1-5-32-544"));
    sd.SetNullDACL();
    sd.SetRMControl(7);
    VLStringWCHAR sXML;
    ASSERT_EQ(0, sd.SaveToXML(sXML, 0, 0));
    EXPECT_NE(VLStringWCHAR::npos, sXML.find(u"<HasNullDACL>1</HasNullDACL>")) << WStringToUTF8(sXML);
    EXPECT_NE(VLStringWCHAR::npos, sXML.find(u"<Revision>1</Revision>"));
    VLSecurityDescriptor back;
    ASSERT_EQ(0, back.LoadFromXML(sXML));
    EXPECT_TRUE(back.HasDACL() && back.HasNullDACL());
    EXPECT_EQ(u"S-1-5-32-544", back.GetOwner().GetSIDString());
    EXPECT_EQ(7u, back.GetRMControl());
    // Both bits must be there after loading, as the null DACL and the RM control value came
    // through the XML.
    EXPECT_EQ(SE_DACL_PRESENT | SE_RM_CONTROL_VALID, back.GetControl());

    // An owner without "Flags" counts as defaulted.
    VLSecurityOwner so;
    ASSERT_EQ(0, so.LoadFromXML(u"<SO><SID>S-1-5-18</SID></SO>"));
    // All bits set includes bit 0, the defaulted flag.
    EXPECT_EQ(0xFFFFFFFFu, so.GetFlags());
    // The SID, unlike the flags, is required.
    EXPECT_EQ(45, so.LoadFromXML(u"<SO><Flags>0</Flags></SO>"));

    // Revision 2 is refused and leaves an empty descriptor.
    VLStringWCHAR s2 = sXML;
    // Both texts are 12 characters long, so only the digit changes and the XML stays well formed.
    s2.replace(s2.find(u"<Revision>1<"), 12, u"<Revision>2<");
    // The descriptor still holds the parts of the successful load above, so the checks that follow
    // prove they were cleared.
    EXPECT_EQ(45, back.LoadFromXML(s2));
    EXPECT_FALSE(back.HasDACL() || back.HasOwner() || back.HasRMControl());
}

VLAccessControlEntry Allow(const char16_t* pSID, std::uint32_t nFlags, std::uint32_t nMask) {
    VLAccessControlEntry e;
    e.SetAccessAllowed(nFlags, nMask);
    e.SetTrusteeSID(pSID);
    return e;
}

TEST(SecurityDescriptor, ListOperations) {
    VLAccessControlList x;
    x.InitEmptyDACL();
    // Two explicit entries and one inherited. SYSTEM appears once as each, which lets the
    // replacement below show that it tells them apart.
    x.AddACEs(VLACEList{Allow(u"S-1-5-18", 0, 0x1F01FF), Allow(u"S-1-5-18", INHERITED_ACE, 0x1200A9),
                        Allow(u"S-1-1-0", 0, 0x1200A9)});
    EXPECT_EQ(2u, x.GetExplicitACEs().size());

    // Replacing a SID leaves the inherited entry alone.
    ASSERT_TRUE(x.ReplaceSIDInACEsWithSIDString(u"S-1-5-18", u"S-1-5-32-544"));
    int nInheritedSystem = 0, nExplicitAdmins = 0;
    for (const auto& e : x.GetEntries()) {
        // Each condition adds 0 or 1, so the loop counts the matching entries without relying on
        // their order in the list.
        nInheritedSystem += e.IsInherited() && e.GetTrusteeSID() == u"S-1-5-18";
        nExplicitAdmins += !e.IsInherited() && e.GetTrusteeSID() == u"S-1-5-32-544";
    }
    EXPECT_EQ(1, nInheritedSystem);
    EXPECT_EQ(1, nExplicitAdmins);
    EXPECT_FALSE(x.ReplaceSIDInACEsWithSIDString(u"", u"S-1-5-18"));
    EXPECT_EQ(14, x.GetLastError());
    EXPECT_FALSE(x.ReplaceSIDInACEsWithSIDString(u"S-1-5-18", u"not a SID"));

    // Removing an entry the list does not hold changes nothing.
    ASSERT_TRUE(x.RemoveACEs(VLACESet{Allow(u"S-1-5-11", 0, 1)}));
    EXPECT_EQ(3u, x.GetEntries().size());
    // What remains is the inherited SYSTEM entry and the explicit one now naming S-1-5-32-544.
    ASSERT_TRUE(x.RemoveACEs(VLACESet{Allow(u"S-1-1-0", 0, 0x1200A9)}));
    EXPECT_EQ(2u, x.GetEntries().size());

    // Protecting drops the inherited entry; unprotecting does not bring it back.
    x.SetProtected(true);
    EXPECT_EQ(1u, x.GetEntries().size());
    x.SetProtected(false);
    EXPECT_EQ(1u, x.GetEntries().size());
    EXPECT_FALSE(x.IsProtected());

    VLSecurityDescriptor sd;
    // There is no DACL yet to protect, so the call is refused.
    EXPECT_FALSE(sd.SetDACLProtected(true));
    EXPECT_EQ(14, sd.GetLastResult());
    EXPECT_FALSE(sd.SetOwner(VLSecurityOwner()));
    EXPECT_EQ(14, sd.GetLastResult());
    VLAccessControlList xSACL;
    // A list carries its kind, and one made as a SACL is not accepted in the DACL's place.
    xSACL.Init(acl_kind_sacl);
    EXPECT_FALSE(sd.SetDACL(xSACL));
    EXPECT_EQ(45, sd.GetLastResult());
}

class SecurityDescriptorOnFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        m_xRoot = sfs::path(QV_BINARY_DIR) / ("qv-secdesc-" + std::to_string(::getpid()));
        sfs::remove_all(m_xRoot);
        sfs::create_directories(m_xRoot);
        m_sFile = (m_xRoot / "f.dat").string();
        std::ofstream(m_sFile) << "x";
        acl_t p = acl_from_text("u::rw-,g::r--,o::---,u:12345:r--,m::r--");
        // Setting this ACL both prepares the file, with named user 12345 allowed to read, and
        // probes whether the file system stores ACLs at all.
        const bool bACL = p != nullptr && acl_set_file(m_sFile.c_str(), ACL_TYPE_ACCESS, p) == 0;
        if (p) acl_free(p);
        if (!bACL) GTEST_SKIP() << "the build folder's file system keeps no POSIX ACLs";
    }
    // Also runs when SetUp skips, so the folder does not stay behind.
    void TearDown() override { sfs::remove_all(m_xRoot); }
    std::string ACLText() const {
        acl_t p = acl_get_file(m_sFile.c_str(), ACL_TYPE_ACCESS);
        // The text is a separate allocation from the ACL and is released with acl_free as well,
        // after being copied into the string.
        char* psz = acl_to_any_text(p, nullptr, ',', 0);
        std::string s = psz ? psz : "";
        acl_free(psz);
        acl_free(p);
        return s;
    }
    sfs::path m_xRoot;
    // ACLText reads whatever file this names, so a test can point it elsewhere.
    std::string m_sFile;
};

TEST_F(SecurityDescriptorOnFile, OwnerGroupAndDACLRoundTripThroughPOSIX) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    VLSecurityDescriptor sd;
    EXPECT_FALSE(sd.GetFromHandle("", DACL_SECURITY_INFORMATION));
    EXPECT_EQ(14, sd.GetLastResult());
    ASSERT_TRUE(sd.GetFromHandle(
        m_sFile, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    // A uid appears as S-1-22-1-<uid>; the entry comes from the ACL set in SetUp. The lambda
    // returns an empty text when no entry matches, which fails the comparison.
    EXPECT_EQ(u"S-1-22-1-12345", [&] {
        for (const auto& e : sd.PeekDACL().GetEntries())
            if (e.GetTrusteeSID() == u"S-1-22-1-12345") return e.GetTrusteeSID();
        return VLStringWCHAR();
    }());

    // New owner and group, and a DACL that gives the named user write too.
    VLSecurityDescriptor target;
    ASSERT_TRUE(target.SetOwner(VLSecurityOwner(u"S-1-22-1-12346")));
    ASSERT_TRUE(target.SetGroupOwner(VLSecurityOwner(u"S-1-22-2-12347")));
    VLAccessControlList xDACL;
    xDACL.InitEmptyDACL();
    // The first SID is also the new owner, so its rights land in the user:: entry instead of a
    // named one.
    xDACL.AddACEs(VLACEList{Allow(u"S-1-22-1-12346", 0, 0x1F01FF), Allow(u"S-1-22-1-12345", 0, 0x12019F)});
    ASSERT_TRUE(target.SetDACL(xDACL));
    ASSERT_TRUE(target.BuildBinarySD());
    // Zero bits stand for the parts the descriptor itself holds, here owner, group and DACL.
    ASSERT_TRUE(target.SetOnHandle(m_sFile, 0)) << target.GetLastResult();
    struct stat st {};
    ASSERT_EQ(0, ::stat(m_sFile.c_str(), &st));
    EXPECT_EQ(12346u, st.st_uid);
    EXPECT_EQ(12347u, st.st_gid);
    // 0x1F01FF becomes rwx and 0x12019F becomes rw-. Group and other have no entry in the DACL and
    // get nothing; the mask covers the named user's rw-.
    EXPECT_EQ("user::rwx,user:12345:rw-,group::---,mask::rw-,other::---", ACLText());

    // A deny entry is refused (182) and the file keeps everything.
    const std::string sBefore = ACLText();
    VLAccessControlEntry deny = Allow(u"S-1-22-1-12345", 0, 0x2);
    deny.SetType(ACCESS_DENIED_ACE_TYPE);
    // Mask and SID are set again after the type, so the entry is complete whatever SetType leaves
    // in it.
    deny.SetAccessMask(0x2);
    deny.SetTrusteeSID(u"S-1-22-1-12345");
    VLSecurityDescriptor bad;
    // This owner could be applied by itself; the stat below proves that a refused DACL leaves no
    // half-done change.
    bad.SetOwner(VLSecurityOwner(u"S-1-22-1-1"));
    VLAccessControlList xDeny;
    xDeny.InitEmptyDACL();
    xDeny.AddACEs(VLACEList{deny});
    ASSERT_TRUE(bad.SetDACL(xDeny));
    // Building succeeds because the binary form can hold a deny entry; the refusal comes only when
    // writing to the file.
    ASSERT_TRUE(bad.BuildBinarySD());
    EXPECT_FALSE(bad.SetOnHandle(m_sFile, 0));
    EXPECT_EQ(182, bad.GetLastResult());
    ASSERT_EQ(0, ::stat(m_sFile.c_str(), &st));
    EXPECT_EQ(12346u, st.st_uid);
    EXPECT_EQ(sBefore, ACLText());

    // A SID without a uid or gid: refused by the file layer, owner put back.
    VLSecurityDescriptor unmapped;
    unmapped.SetOwner(VLSecurityOwner(u"S-1-22-1-1"));
    VLAccessControlList xUnmapped;
    xUnmapped.InitEmptyDACL();
    // A domain-style SID that maps to no uid or gid, next to an owner that does map.
    xUnmapped.AddACEs(VLACEList{Allow(u"S-1-5-21-1-2-3-4242", 0, 0x1200A9)});
    unmapped.SetDACL(xUnmapped);
    ASSERT_TRUE(unmapped.BuildBinarySD());
    EXPECT_FALSE(unmapped.SetOnHandle(m_sFile, 0));
    EXPECT_EQ(182, unmapped.GetLastResult());
    ASSERT_EQ(0, ::stat(m_sFile.c_str(), &st));
    EXPECT_EQ(12346u, st.st_uid);
    EXPECT_EQ(sBefore, ACLText());
}

// With the open file's descriptor the DACL reaches that file, whatever its
// name has become: here a link to another file.
TEST_F(SecurityDescriptorOnFile, AnOpenDescriptorIsWrittenWhateverItsNameBecomes) {
    // The descriptor stays tied to the file itself through the rename below; opening for reading
    // is enough.
    const int fd = ::open(m_sFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string sMoved = (m_xRoot / "moved.dat").string();
    const std::string sOther = (m_xRoot / "other.dat").string();
    std::ofstream(sOther) << "y";
    // A known mode, so that a write reaching this file through the link would show as a change.
    ASSERT_EQ(0, ::chmod(sOther.c_str(), 0600));
    ASSERT_EQ(0, ::rename(m_sFile.c_str(), sMoved.c_str()));
    sfs::create_symlink(sOther, m_sFile);
    VLSecurityDescriptor sd;
    VLAccessControlList xDACL;
    xDACL.InitEmptyDACL();
    xDACL.AddACEs(VLACEList{Allow(u"S-1-1-0", 0, 0x1F01FF)});
    ASSERT_TRUE(sd.SetDACL(xDACL));
    ASSERT_TRUE(sd.BuildBinarySD());
    // The path passed now leads to other.dat, so only use of fd can give the results checked
    // below.
    EXPECT_TRUE(sd.SetOnHandle(m_sFile, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, fd))
        << sd.GetLastResult();
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(0, ::stat(sOther.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // ACLText works by path, and the written file now has this name.
    m_sFile = sMoved;
    // Everyone maps to other::. The named entry for 12345 from SetUp is gone, because the new DACL
    // replaces the old list.
    EXPECT_EQ("user::---,group::---,other::rwx", ACLText());
}

}  // namespace
}  // namespace vl::os_windows
