// File attributes, owners, the POSIX ACL <-> DACL mapping and the security
// reset on real files (ext4 or any file system with POSIX ACLs and user
// extended attributes); owner changes need root.
#include "common/fs/vl_fs_security.h"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fs/vl_fs_filesec.h"
#include "common/fs/vl_fs_principal.h"
#include "common/fs/vl_os_idmap.h"
#include "common/fs/vl_os_sid.h"
#include "common/fs/vl_os_token.h"

namespace vl::fs {
namespace {

namespace sfs = std::filesystem;
namespace os = vl::os_windows;

// Gives each test its own scratch folder and short helpers to create objects and to write and read
// their ACLs as text. SetUp first tries an extended ACL and a user attribute on that folder; if
// either is refused the test is skipped, because nearly all expected values depend on both. Tests
// build absolute paths from m_xRoot, and TearDown deletes the whole tree, also after a skip.
class FileSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart; remove_all then clears
        // what an earlier process with the same id may have left.
        m_xRoot = sfs::path(QV_BINARY_DIR) / ("qv-filesec-" + std::to_string(::getpid()));
        sfs::remove_all(m_xRoot);
        sfs::create_directories(m_xRoot);
        // The named user entry matters: a plain three-entry ACL fits in the mode bits and would
        // succeed without real ACL support. A named entry in turn requires the mask entry.
        acl_t p = acl_from_text("u::rwx,g::r-x,o::r-x,u:12345:r--,m::r-x");
        const bool bACL = p != nullptr && acl_set_file(m_xRoot.c_str(), ACL_TYPE_ACCESS, p) == 0;
        if (p) acl_free(p);
        const bool bXattr = ::setxattr(m_xRoot.c_str(), "user.qv.probe", "1", 1, 0) == 0;
        if (!bACL || !bXattr)
            GTEST_SKIP() << "the build folder's file system keeps no POSIX ACLs or user xattrs";
        ::removexattr(m_xRoot.c_str(), "user.qv.probe");
        // Replaces the probe ACL, so no named entry or mask stays on the root while the tests run.
        p = acl_from_text("u::rwx,g::rwx,o::r-x");
        acl_set_file(m_xRoot.c_str(), ACL_TYPE_ACCESS, p);
        acl_free(p);
    }
    void TearDown() override { sfs::remove_all(m_xRoot); }

    std::string MakeFile(const char* pszName, const char* pszACL = nullptr) {
        const std::string s = (m_xRoot / pszName).string();
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before its ACL is set.
        std::ofstream(s) << "x";
        if (pszACL) SetACL(s, pszACL, ACL_TYPE_ACCESS);
        return s;
    }
    std::string MakeDir(const char* pszName) {
        const std::string s = (m_xRoot / pszName).string();
        sfs::create_directories(s);
        return s;
    }
    // ASSERT returns from this helper only: the failure is recorded, but the calling test goes on.
    static void SetACL(const std::string& s, const char* pszACL, acl_type_t t) {
        acl_t p = acl_from_text(pszACL);
        ASSERT_NE(p, nullptr) << pszACL;
        ASSERT_EQ(acl_set_file(s.c_str(), t, p), 0) << pszACL;
        acl_free(p);
    }
    // Gives the ACL as one comma-separated line with short tags, or "?" when it can't be read. The
    // path is followed, so a link shows its target's ACL. Ids that have an account print as names,
    // so the expected "u:12345" needs a machine without an account 12345.
    static std::string ACLText(const std::string& s, acl_type_t t) {
        acl_t p = acl_get_file(s.c_str(), t);
        if (!p) return "?";
        char* psz = acl_to_any_text(p, nullptr, ',', TEXT_ABBREVIATE);
        std::string x = psz ? psz : "";
        acl_free(psz);
        acl_free(p);
        return x;
    }
    static bool IsRoot() { return ::geteuid() == 0; }
    // A DACL of one entry: Everyone, full control.
    static void EveryoneFullControl(os::VLAccessControlList& x) {
        // These assertions leave only the helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to avoid going on with a half-built list.
        ASSERT_TRUE(x.InitDACL());
        os::VLAccessControlEntry e;
        e.SetAccessAllowed(0, 0x1F01FF);
        e.SetTrusteeSID(u"S-1-1-0");
        ASSERT_TRUE(x.AddACEs(os::VLACEList{e}));
    }

    sfs::path m_xRoot;
};

// Compares the DACL read from a known ACL with exact masks: r-- is 0x120089, r-x adds 0x20
// (0x1200A9), rw- is 0x12019F and rwx on a file 0x1201BF. A folder's rwx also has 0x40, delete
// child, giving 0x1201FF.
TEST_F(FileSecurity, ReadsPosixACLsAsDACLs) {
    struct Entry {
        const char16_t* pszSID;
        std::uint32_t nMask, nFlags;
    };
    struct Case {
        const char* pszAccess;
        // Also selects the kind of object: a non-null text makes the case a folder.
        const char* pszDefault;  // folders only
        std::vector<Entry> xEntries;
    };
    // The cases keep raw pointers into these two strings, so they must be filled before xCases is
    // built and stay unchanged while it is used.
    VLStringWCHAR sOwner, sGroup;
    os::GetSIDFromUid(::geteuid(), sOwner);
    os::GetSIDFromGid(::getegid(), sGroup);
    // In the second case the mask r-- cuts the named user's rwx down to 0x120089, and classes
    // without rights give no entry, so two remain. In the third, each default entry becomes
    // inherit-only, flags 0x0B = 1 + 2 + 8, with the owner and group as the creator SIDs S-1-3-0
    // and S-1-3-1; with the owner's access entry that makes four.
    const Case xCases[] = {
        {"u::rwx,g::r-x,o::r--",
         nullptr,
         {{sOwner.c_str(), 0x1201BF, 0}, {sGroup.c_str(), 0x1200A9, 0}, {u"S-1-1-0", 0x120089, 0}}},
        {"u::rw-,u:12345:rwx,g::---,m::r--,o::---",
         nullptr,
         {{sOwner.c_str(), 0x12019F, 0}, {u"S-1-22-1-12345", 0x120089, 0}}},
        {"u::rwx,g::---,o::---",
         "u::rwx,g::r-x,o::r--",
         {{sOwner.c_str(), 0x1201FF, 0},
          {u"S-1-3-0", 0x1201FF, 0x0B},
          {u"S-1-3-1", 0x1200A9, 0x0B},
          {u"S-1-1-0", 0x120089, 0x0B}}},
    };
    int n = 0;
    for (const auto& t : xCases) {
        const std::string sName = std::string(t.pszDefault ? "d" : "f").append(std::to_string(n++));
        const std::string s = t.pszDefault ? MakeDir(sName.c_str()) : MakeFile(sName.c_str());
        SetACL(s, t.pszAccess, ACL_TYPE_ACCESS);
        if (t.pszDefault) SetACL(s, t.pszDefault, ACL_TYPE_DEFAULT);
        os::VLAccessControlList x;
        ASSERT_EQ(filesec::ReadSecurity(s, nullptr, nullptr, &x), 0);
        // The count catches surplus entries; the search below then ignores the order in which the
        // entries come.
        ASSERT_EQ(x.GetEntries().size(), t.xEntries.size()) << t.pszAccess;
        for (const auto& e : t.xEntries) {
            bool bFound = false;
            for (const auto& a : x.GetEntries())
                bFound = bFound || (a.GetTrusteeSID() == e.pszSID && a.GetAccessMask() == e.nMask &&
                                    a.GetFlags() == e.nFlags && a.GetType() == 0);
            EXPECT_TRUE(bFound) << t.pszAccess << " " << WStringToUTF8(e.pszSID) << std::hex << " "
                                << e.nMask;
        }
    }
    // A link has no ACL of its own.
    sfs::create_symlink("nowhere", m_xRoot / "link");
    os::VLAccessControlList x;
    // The target doesn't exist, so success shows that the link itself was read. Linux reports mode
    // 0777 for a link, hence one entry each for owner, group and Everyone.
    ASSERT_EQ(filesec::ReadSecurity((m_xRoot / "link").string(), nullptr, nullptr, &x), 0);
    EXPECT_EQ(x.GetEntries().size(), 3u);
}

TEST_F(FileSecurity, WritesDACLsAsPosixACLs) {
    const std::string sFile = MakeFile("f", "u::rw-,g::r--,o::r--");
    const std::string sDir = MakeDir("d");
    // Mode 3 leaves access to the owner alone; on a folder it writes the same rights as the
    // default ACL, so new children get them too.
    ASSERT_EQ(NukeFSObjectSecurity(DefaultFSContext(), UTF8ToWString(sFile), false, 3, false), 0);
    EXPECT_EQ(ACLText(sFile, ACL_TYPE_ACCESS), "u::rwx,g::---,o::---");
    ASSERT_EQ(NukeFSObjectSecurity(DefaultFSContext(), UTF8ToWString(sDir), true, 3, false), 0);
    EXPECT_EQ(ACLText(sDir, ACL_TYPE_ACCESS), "u::rwx,g::---,o::---");
    EXPECT_EQ(ACLText(sDir, ACL_TYPE_DEFAULT), "u::rwx,g::---,o::---");
    struct stat st {};
    ASSERT_EQ(::stat(sFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Named entries, inherit-only entries and a recomputed mask.
    os::VLAccessControlList xDACL;
    ASSERT_TRUE(xDACL.InitDACL());
    os::VLACEList xEntries(3);
    // Flags 3 inherit without being inherit-only, so this entry must appear in both the access and
    // the default ACL. The next, 0x0B, belongs in the default ACL only, and the last, 0, in the
    // access ACL only.
    xEntries[0].SetAccessAllowed(3, 0x1200A9);
    xEntries[0].SetTrusteeSID(u"S-1-22-1-12345");
    xEntries[1].SetAccessAllowed(0x0B, 0x1201FF);
    xEntries[1].SetTrusteeSID(u"S-1-3-0");
    xEntries[2].SetAccessAllowed(0, 0x120089);
    xEntries[2].SetTrusteeSID(u"S-1-1-0");
    ASSERT_TRUE(xDACL.AddACEs(xEntries));
    ASSERT_EQ(filesec::WriteDACL(sDir, xDACL, true), 0);
    // No entry names the owner for the folder itself, so u:: is empty. The mask is the union of
    // the named user and the group: r-x with --- gives r-x.
    EXPECT_EQ(ACLText(sDir, ACL_TYPE_ACCESS), "u::---,u:12345:r-x,g::---,m::r-x,o::r--");
    EXPECT_EQ(ACLText(sDir, ACL_TYPE_DEFAULT), "u::rwx,u:12345:r-x,g::---,m::r-x,o::---");

    // A deny entry or an unmappable SID changes nothing.
    const std::string sBefore = ACLText(sFile, ACL_TYPE_ACCESS);
    // Each pair has a single reason to fail: type 1 is a deny entry with a SID that maps to a
    // user, type 0 an allow entry with a SID that maps to no account.
    for (const auto& [nType, pszSID] : {std::pair{1, u"S-1-22-1-1"}, std::pair{0, u"S-1-5-21-1-2-3-4"}}) {
        os::VLAccessControlEntry e;
        e.SetType(nType);
        e.SetAccessMask(0x1F01FF);
        e.SetTrusteeSID(pszSID);
        os::VLAccessControlList y;
        y.InitDACL();
        ASSERT_TRUE(y.AddACEs(os::VLACEList{e}));
        EXPECT_EQ(filesec::WriteDACL(sFile, y, true), VLR_NOT_SUPPORTED);
        EXPECT_EQ(ACLText(sFile, ACL_TYPE_ACCESS), sBefore);
    }
}

// A link that takes the object's name between the check and the write is
// never followed: the object is opened once and written through that descriptor.
TEST_F(FileSecurity, ALinkSwappedInForTheNameIsNeverFollowed) {
    const std::string sTarget = MakeFile("target", "u::rw-,g::---,o::---");
    const std::string sName = MakeFile("name", "u::rw-,g::---,o::---");
    const std::string sLink = (m_xRoot / "link").string();
    sfs::create_symlink(sTarget, sLink);
    auto Swap = [&] {
        // RENAME_EXCHANGE swaps both names in one atomic step, so neither is ever absent, and a
        // second call restores the first state.
        return ::renameat2(AT_FDCWD, sName.c_str(), AT_FDCWD, sLink.c_str(), RENAME_EXCHANGE);
    };
    os::VLAccessControlList xEveryone;
    ASSERT_NO_FATAL_FAILURE(EveryoneFullControl(xEveryone));

    // Opened, then the name becomes the link: the write reaches the file opened.
    filesec::SecurityObject xObject;
    ASSERT_EQ(xObject.Open(sName), 0);
    ASSERT_EQ(Swap(), 0);
    ASSERT_EQ(filesec::WriteDACL(xObject, xEveryone, true), 0);
    // After the swap sLink names the regular file. The single Everyone entry becomes o::rwx, while
    // owner and group, without entries, get nothing.
    EXPECT_EQ(ACLText(sLink, ACL_TYPE_ACCESS), "u::---,g::---,o::rwx");  // the file, renamed
    EXPECT_EQ(ACLText(sTarget, ACL_TYPE_ACCESS), "u::rw-,g::---,o::---");
    // Puts the file back under sName before the loop starts.
    ASSERT_EQ(Swap(), 0);

    // By name while another thread keeps swapping the file and the link.
    std::atomic<bool> bStop{false};
    std::thread xSwapper([&] {
        while (!bStop) Swap();
    });
    // Results are ignored because they depend on what the name is at that instant; only the
    // target's ACL counts. The many rounds give a swap the chance to fall inside a write.
    for (int i = 0; i < 40000; ++i) filesec::WriteDACL(sName, xEveryone, true);
    // The thread must be stopped and joined on every path, as destroying a joinable std::thread
    // ends the process. That is why no ASSERT stands between its start and the join.
    bStop = true;
    xSwapper.join();
    EXPECT_EQ(ACLText(sTarget, ACL_TYPE_ACCESS), "u::rw-,g::---,o::---");
}

// A link swapped in for a folder of the path between the check and the write
// is never followed either: every folder is opened without following a link.
TEST_F(FileSecurity, ALinkSwappedInForAParentFolderIsNeverFollowed) {
    MakeDir("d/sub");
    // The second tree mirrors the first, so the path still leads to an existing file through the
    // link. A failure below therefore comes from refusing the link, not from a missing file.
    MakeDir("other/sub");
    const std::string sName = MakeFile("d/sub/f", "u::rw-,g::---,o::---");
    const std::string sTarget = MakeFile("other/sub/f", "u::rw-,g::---,o::---");
    os::VLAccessControlList xEveryone;
    ASSERT_NO_FATAL_FAILURE(EveryoneFullControl(xEveryone));
    VLStringWCHAR sOwner, sGroup;
    ASSERT_EQ(filesec::ReadSecurity(sName, &sOwner, &sGroup, nullptr), 0);  // the check

    // The folder d, then d/sub, becomes a link to the other tree's.
    for (const char* pszFolder : {"d", "d/sub"}) {
        const sfs::path xFolder = m_xRoot / pszFolder;
        const sfs::path xLink = m_xRoot / "link";
        // The relative part is "." for d and "sub" for d/sub, so the link points to other or
        // other/sub, the matching level of the second tree.
        sfs::create_directory_symlink(m_xRoot / "other" / sfs::path(pszFolder).lexically_relative("d"),
                                      xLink);
        ASSERT_EQ(::renameat2(AT_FDCWD, xFolder.c_str(), AT_FDCWD, xLink.c_str(), RENAME_EXCHANGE), 0);
        // EXPECT rather than ASSERT, so that a failure still reaches the swap that puts the real
        // folder back.
        EXPECT_NE(filesec::WriteDACL(sName, xEveryone, true), 0) << pszFolder;
        EXPECT_NE(filesec::WriteDACL(sName, xEveryone, false), 0) << pszFolder;
        EXPECT_NE(filesec::WriteOwner(sName, sGroup, true), 0) << pszFolder;
        EXPECT_NE(filesec::ReadSecurity(sName, &sOwner, nullptr, nullptr), 0) << pszFolder;
        EXPECT_EQ(ACLText(sTarget, ACL_TYPE_ACCESS), "u::rw-,g::---,o::---") << pszFolder;
        // Must come before the remove: until then xLink names the real folder, which isn't empty,
        // and remove would throw.
        ASSERT_EQ(::renameat2(AT_FDCWD, xFolder.c_str(), AT_FDCWD, xLink.c_str(), RENAME_EXCHANGE), 0);
        sfs::remove(xLink);
    }
    // Back in place, by its absolute and a relative path.
    ASSERT_EQ(filesec::WriteDACL(sName, xEveryone, true), 0);
    EXPECT_EQ(ACLText(sName, ACL_TYPE_ACCESS), "u::---,g::---,o::rwx");
    // The working folder belongs to the whole process, so it is saved here and restored below; the
    // checks between don't return early.
    const sfs::path xWorking = sfs::current_path();
    sfs::current_path(m_xRoot / "d");
    EXPECT_EQ(filesec::ReadSecurity("sub/f", &sOwner, nullptr, nullptr), 0);
    EXPECT_EQ(filesec::ReadSecurity("sub/../sub/f", &sOwner, nullptr, nullptr), 0);
    sfs::current_path(xWorking);
}

TEST_F(FileSecurity, AttributesThroughModeAndExtendedAttribute) {
    const VLFSContext& x = DefaultFSContext();
    struct Conversion {
        std::uint32_t nNeutral;
        VLResult nExpected;
        std::uint32_t nNative;
    };
    // Neutral and Windows bits differ in place: 0x0d is read-only 1, system 4 and hidden 8, which
    // become 1 + 4 + 2 = 0x7; 0x1200 becomes 0x100 + 0x2000 = 0x2100. No bits at all turn into
    // normal, 0x80, while normal together with another bit gives 45.
    for (const auto& t : {Conversion{0, 0, 0x80}, Conversion{0x100, 0, 0x80}, Conversion{0x101, 45, 0},
                          Conversion{0x0d, 0, 0x7}, Conversion{0x1200, 0, 0x2100}}) {
        // A value no case expects, so the check also proves that the output is set to 0 on
        // failure.
        std::uint32_t n = 99;
        EXPECT_EQ(ConvertFSObjectAttributesNeutralToNative(n, x, t.nNeutral), t.nExpected) << t.nNeutral;
        EXPECT_EQ(n, t.nNative) << t.nNeutral;
    }
    std::uint32_t n = 99;
    // Not the mirror of the other direction: Windows normal becomes 0, not the neutral normal
    // 0x100.
    ASSERT_EQ(ConvertFSObjectAttributesNativeToNeutral(n, x, 0x80), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ConvertFSObjectAttributesNativeToNeutral(n, VLFSContext(fs_context_type_unix), 0x1),
              VLR_NOT_SUPPORTED);
    struct Text {
        const char16_t* psz;
        VLResult nExpected;
        std::uint32_t nBits;
    };
    // Letters add up, R 1 + H 8 + S 4 = 0x0d, with commas, semicolons, plus signs and blanks
    // between them accepted. Digits and lower-case letters give 14, and the R already seen is not
    // left in the result.
    for (const auto& t : {Text{u"RHS", 0, 0x0d}, Text{u"R, H + S", 0, 0x0d}, Text{u"", 0, 0},
                          Text{u"R1", 14, 0}, Text{u"Rh", 14, 0}, Text{u"D;A", 0, 0x12}}) {
        EXPECT_EQ(ParseFSObjectAttributesText(t.psz, n), t.nExpected) << WStringToUTF8(t.psz);
        EXPECT_EQ(n, t.nBits) << WStringToUTF8(t.psz);
    }

    const VLStringWCHAR sFile = UTF8ToWString(MakeFile("a"));
    ASSERT_EQ(SetFSObjectAttributes(x, sFile, false, false, 0x0d | 0x1200, 1, false), 0);
    ASSERT_EQ(GetFSObjectNativeAttributes(x, sFile, n), 0);
    EXPECT_EQ(n, 0x7u);  // read-only, hidden, system; the extended bits were not asked for
    struct stat st {};
    ASSERT_EQ(::stat(WStringToUTF8(sFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // Operation 2 adds to what is there: 0x7 with 0x2100 gives 0x2107. Clearing RHS and then
    // removing 0x1200 takes it back to 0.
    ASSERT_EQ(SetFSObjectAttributes(x, sFile, false, true, 0x1200, 2, false), 0);
    ASSERT_EQ(GetFSObjectNativeAttributes(x, sFile, n), 0);
    EXPECT_EQ(n, 0x2107u);
    ASSERT_EQ(ClearFSObjectAttributes(u"RHS", x, sFile, false, false), 0);
    ASSERT_EQ(SetFSObjectAttributes(x, sFile, false, true, 0x1200, 3, false), 0);
    ASSERT_EQ(GetFSObjectNativeAttributes(x, sFile, n), 0);
    EXPECT_EQ(n, 0u);  // normal
    ASSERT_EQ(::stat(WStringToUTF8(sFile).c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);
    // Operation 4 doesn't exist; the next call names a file as a folder.
    EXPECT_EQ(SetFSObjectAttributes(x, sFile, false, false, 1, 4, false), VLR_INVALID_PARAMETER);
    EXPECT_EQ(SetFSObjectAttributes(x, sFile, true, false, 1, 1, false), VLR_FILE_EXISTS);

    sfs::create_symlink(WStringToUTF8(sFile), m_xRoot / "alink");
    const VLStringWCHAR sLink = UTF8ToWString((m_xRoot / "alink").string());
    // Without following, the link itself is the object and is refused; with following, the hidden
    // bit 8 lands on the file as Windows 0x2.
    EXPECT_EQ(SetFSObjectAttributes(x, sLink, false, false, 1, 1, false), VLR_NOT_SUPPORTED);
    EXPECT_EQ(SetFSObjectAttributes(x, sLink, false, false, 8, 1, true), 0);
    ASSERT_EQ(GetFSObjectNativeAttributes(x, sFile, n), 0);
    EXPECT_EQ(n, 0x2u);
}

TEST_F(FileSecurity, OwnersAndGroupsRoundTrip) {
    if (!IsRoot()) GTEST_SKIP() << "changing owners needs root";
    const VLFSContext& x = DefaultFSContext();
    const VLStringWCHAR sFile = UTF8ToWString(MakeFile("o"));
    // In these SIDs S-1-22-1 is followed by a user id and S-1-22-2 by a group id.
    ASSERT_EQ(SetFSObjectOwner(x, sFile, false, u"S-1-22-1-12345", fs_owner_kind_owner, false), 0);
    VLStringWCHAR s;
    ASSERT_EQ(GetFSObjectOwner(x, sFile, false, s, fs_security_principal_name_format_sid, false, false), 0);
    EXPECT_EQ(s, u"S-1-22-1-12345");
    // No DN for a Unix account: marked, or the look-up's code without the mark.
    ASSERT_EQ(GetFSObjectOwner(x, sFile, false, s, 0x80000002, false, false), 0);
    EXPECT_EQ(s, u"*Unix User\\12345");
    EXPECT_NE(GetFSObjectOwner(x, sFile, false, s, 2, false, false), 0);
    EXPECT_TRUE(s.empty());
    // The marked form that the getter returns is also accepted as input.
    ASSERT_EQ(SetFSObjectOwner(x, sFile, false, u"*Unix User\\root", fs_owner_kind_owner, false), 0);
    ASSERT_EQ(SetFSObjectOwner(x, sFile, false, u"S-1-22-2-54321", fs_owner_kind_primary_group, false), 0);
    ASSERT_EQ(GetFSObjectOwner(x, sFile, false, s, 4, true, false), 0);
    EXPECT_EQ(s, u"Unix Group\\54321");
    // The owner is still root, so setting the primary group left it alone.
    ASSERT_EQ(GetFSObjectOwner(x, sFile, false, s, 4, false, false), 0);
    EXPECT_EQ(s, u"Unix User\\root");
    // Everyone is a valid SID but stands for no single user id, so it can't own a file.
    EXPECT_EQ(SetFSObjectOwner(x, sFile, false, u"S-1-1-0", fs_owner_kind_owner, false),
              TranslateOSStatus(OSStatusWin32, os::ERROR_NONE_MAPPED));
    // An extra flag on the valid format 4, and the format 16, are both refused.
    EXPECT_EQ(GetFSObjectOwner(x, sFile, false, s, 0x40000004, false, false), VLR_INVALID_PARAMETER);
    EXPECT_EQ(GetFSObjectOwner(x, sFile, false, s, 16, false, false), VLR_INVALID_PARAMETER);
}

TEST_F(FileSecurity, SecurityResetModes) {
    if (!IsRoot()) GTEST_SKIP() << "the reset changes owners: it needs root";
    const VLFSContext& x = DefaultFSContext();
    const VLStringWCHAR sMissing = UTF8ToWString((m_xRoot / "missing").string());
    // Mode 1 accepts a missing object, while mode 2 reports it with a code that depends on the
    // kind asked for. Mode 5 is rejected as a parameter even though the object is missing too.
    EXPECT_EQ(NukeFSObjectSecurity(x, sMissing, false, 1, false), 0);
    EXPECT_EQ(NukeFSObjectSecurity(x, sMissing, false, 2, false), VLR_FILE_NOT_FOUND);
    EXPECT_EQ(NukeFSObjectSecurity(x, sMissing, true, 2, false), VLR_PATH_NOT_FOUND);
    EXPECT_EQ(NukeFSObjectSecurity(x, sMissing, false, 5, false), VLR_INVALID_PARAMETER);

    const std::string sParent = MakeDir("p");
    // Children of p inherit this default ACL, and it is what mode 4 is expected to bring back
    // below.
    SetACL(sParent, "u::rwx,g::r-x,o::---,u:12345:r--,m::r-x", ACL_TYPE_DEFAULT);
    for (const bool bDir : {false, true}) {
        const std::string s = bDir ? MakeDir("p/sub") : MakeFile("p/file", "u::rwx,g::rwx,o::rwx");
        const VLStringWCHAR w = UTF8ToWString(s);
        ASSERT_EQ(SetFSObjectAttributes(x, w, bDir, false, 0x0d, 1, false), 0);
        ASSERT_EQ(NukeFSObjectSecurity(x, w, bDir, 2, false), 0);
        std::uint32_t n = 99;
        ASSERT_EQ(GetFSObjectNativeAttributes(x, w, n), 0);
        EXPECT_EQ(n & 0x7, 0u);

        // A foreign owner lets the check tell mode 4, which keeps the previous owner, from mode 3,
        // which makes the calling user the owner.
        ASSERT_EQ(::lchown(s.c_str(), 12345, 54321), 0);
        ASSERT_EQ(NukeFSObjectSecurity(x, w, bDir, 4, false), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(s.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 12345u);  // the old owner is back
        // This is the parent's default ACL entry by entry; nothing of the file's earlier rwx for
        // all remains.
        EXPECT_EQ(ACLText(s, ACL_TYPE_ACCESS), "u::rwx,u:12345:r--,g::r-x,m::r-x,o::---");

        ASSERT_EQ(NukeFSObjectSecurity(x, w, bDir, 3, false), 0);
        ASSERT_EQ(::lstat(s.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(ACLText(s, ACL_TYPE_ACCESS), "u::rwx,g::---,o::---");
    }

    // A cycle of links.
    sfs::create_symlink(m_xRoot / "l2", m_xRoot / "l1");
    // l1 and l2 point at each other, so following never reaches an object and ends with 95.
    sfs::create_symlink(m_xRoot / "l1", m_xRoot / "l2");
    EXPECT_EQ(NukeFSObjectSecurity(x, UTF8ToWString((m_xRoot / "l1").string()), false, 2, true), 95);
}

}  // namespace
}  // namespace vl::fs
