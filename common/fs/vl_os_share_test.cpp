// Shares, DFS namespaces, path information and UNC mapping over a Samba
// configuration the test writes into a temporary folder (testparm reads it).
#include "common/fs/vl_os_share.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_pathinfo.h"
#include "common/fs/vl_fs_samba.h"

namespace vl::os_windows {
namespace {

namespace sfs = std::filesystem;
using vl::fs::VLPathInfo;

// The host name up to its first dot, in upper case: "srv1.example.org" gives "SRV1". Having no
// dot, it is already in the form NormalizeShareServer gives such a name, so tests can build
// look-up keys from it directly.
std::string HostShort() {
    // Zeroed, and filled with at most 255 bytes, so the text ends in a null even if the name is
    // cut.
    char sz[256] = {};
    ::gethostname(sz, sizeof(sz) - 1);
    std::string s = sz;
    if (const auto n = s.find('.'); n != std::string::npos) s.resize(n);
    // toupper is undefined for negative values, which a plain char can hold; hence the cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One configuration and folder tree serve every test of the suite. An empty s_sRoot means that
// testparm was not found and nothing was set up; SetUp and TearDownTestSuite both go by it.
class SambaShares : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returns before s_sRoot is set, which is what makes each test skip.
        if (::system("command -v testparm >/dev/null 2>&1") != 0) return;
        s_sRoot = sfs::temp_directory_path() / ("qv-shares-" + std::to_string(::getpid()));
        // A process that had the same id earlier may have left its folder behind; create_symlink
        // would fail on links that already exist.
        sfs::remove_all(s_sRoot);
        for (const char* p :
             {"data", "data2", "spool", "dfsroot/sub", "state", "lock", "cache", "private", "pid"})
            sfs::create_directories(s_sRoot / p);
        std::ofstream(s_sRoot / "data/f.txt") << "in data";
        const std::string h = HostShort();
        // Samba stores a DFS link as a symbolic link whose text is "msdfs:server\share". It points
        // at no real file, and only the text counts.
        sfs::create_symlink("msdfs:" + h + "\\Data", s_sRoot / "dfsroot/one");
        // A comma separates the targets of one link, so this one has two.
        sfs::create_symlink("msdfs:" + h + "\\Data," + h + "\\data2$", s_sRoot / "dfsroot/two");
        sfs::create_symlink("msdfs:" + h + "\\Data", s_sRoot / "dfsroot/sub/deep");
        sfs::create_symlink("msdfs:qv-far-server\\x", s_sRoot / "dfsroot/far");
        // Points back at the namespace that contains it, to exercise the set of visited shares.
        sfs::create_symlink("msdfs:" + h + "\\dfsroot", s_sRoot / "dfsroot/loop");
        const std::string r = s_sRoot.string();
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // complete and closed before anything reads it.
        std::ofstream(s_sRoot / "smb.conf")
            << "[global]\n"
            << "  state directory = " << r << "/state\n"
            << "  lock directory = " << r << "/lock\n"
            << "  cache directory = " << r << "/cache\n"
            << "  private dir = " << r << "/private\n"
            << "  pid directory = " << r << "/pid\n"
            << "[Data]\n  path = " << r << "/data\n"
            << "  comment =   Data share  \n  hide unreadable = yes\n"
            << "  max connections = 7\n"
            << "[data2$]\n  path = " << r << "/data2\n"
            << "[printq]\n  path = " << r << "/spool\n  printable = yes\n"
            << "[dfsroot]\n  path = " << r << "/dfsroot\n  msdfs root = yes\n";
        ::setenv("QV_SAMBA_CONF", (s_sRoot / "smb.conf").c_str(), 1);
        // Must come after the file is written and the variable is set, so that what is read next
        // is this configuration.
        vl::fs::samba::ForgetSambaConfig();
    }
    static void TearDownTestSuite() {
        if (!s_sRoot.empty()) sfs::remove_all(s_sRoot);
        ::unsetenv("QV_SAMBA_CONF");
        // Follows unsetenv, so that later tests of the same program do not go on with a
        // configuration whose folder is gone.
        vl::fs::samba::ForgetSambaConfig();
    }
    // The skip is made here, for each test, because SetUpTestSuite has only returned early and the
    // tests would otherwise run without a configuration.
    void SetUp() override {
        if (s_sRoot.empty()) GTEST_SKIP() << "testparm (Samba) is not installed; tools/setup installs it";
    }
    static VLStringWCHAR Host() { return UTF8ToWString(HostShort()); }
    // UNC(u"Data\\f.txt") gives \\HOST\Data\f.txt, with the short host name in place of HOST.
    static VLStringWCHAR UNC(const char16_t* pszRest) { return u"\\\\" + Host() + u"\\" + pszRest; }
    static VLStringWCHAR Local(const char* psz) { return UTF8ToWString((s_sRoot / psz).string()); }

    static sfs::path s_sRoot;
};
sfs::path SambaShares::s_sRoot;

TEST_F(SambaShares, DescribesTheConfiguredShares) {
    struct Case {
        const char16_t* pszShare;
        std::uint32_t nType;
        bool bHidden, bSystem, bABE;
        const char16_t* pszRemark;
    };
    // Names are asked for in another case than configured. The trailing dollar alone makes a share
    // hidden. Type 0 for IPC$ means that its raw type is none of the values MapShareType lists,
    // and it is no system share because kSystemShares does not name it. Only Data has "hide
    // unreadable", hence the single true in the enumeration column.
    const Case xCases[] = {
        {u"data", 1, false, false, true, u"Data share"},
        {u"DATA2$", 1, true, false, false, u""},
        {u"printq", 2, false, false, false, u""},
        {u"IPC$", 0, true, false, false, u"IPC Service"},
    };
    for (const auto& t : xCases) {
        VLShareInfo x;
        ASSERT_EQ(GetShareInfo(Host(), t.pszShare, share_info_option_detailed, x), VLR_SUCCESS)
            << WStringToUTF8(t.pszShare);
        EXPECT_EQ(x.m_nShareType, t.nType) << WStringToUTF8(t.pszShare);
        EXPECT_EQ(x.m_bHidden, t.bHidden) << WStringToUTF8(t.pszShare);
        EXPECT_EQ(x.m_bSystemShare, t.bSystem) << WStringToUTF8(t.pszShare);
        EXPECT_EQ(IsAccessBasedEnumerationEnabled(x), t.bABE) << WStringToUTF8(t.pszShare);
        EXPECT_EQ(x.m_sRemark, t.pszRemark) << WStringToUTF8(t.pszShare);
        EXPECT_TRUE(x.m_bDetailed);
    }
    VLShareInfo x;
    // Leading backslashes and lower case must lead to the same server as the bare name.
    ASSERT_EQ(GetShareInfo(u"\\\\" + LowerCasedWString(Host()), u"Data", share_info_option_detailed, x), 0);
    EXPECT_EQ(x.m_sShareName, u"Data");
    EXPECT_EQ(x.m_sLocalPath, Local("data"));
    EXPECT_EQ(x.m_nMaxUses, 7u);
    // The record still holds the detailed answer, so the empty path also shows that a look-up
    // clears its output first.
    ASSERT_EQ(GetShareInfo(Host(), u"Data", 0, x), 0);  // basic level: no path
    EXPECT_TRUE(x.m_sLocalPath.empty());
    EXPECT_FALSE(x.m_bDetailed);

    struct Failure {
        const char16_t* pszServer;
        const char16_t* pszShare;
        VLResult nExpected;
    };
    // A null server stands for this host, whose name is known only at run time. For "nosuchshare"
    // the share look-up falls through to the namespace look-up, which builds the same key;
    // ReleaseOutermostKey drops it in between, or the answer would be VLR_SHARE_LOOP instead of
    // VLR_SHARE_NOT_FOUND.
    const Failure xFailures[] = {
        {u"\\\\", u"Data", VLR_INVALID_PARAMETER},
        {u"", u"Data", VLR_INVALID_PARAMETER},
        {u"qv-far-server", u"Data", 225},  // asked over SMB: no such server answers
        {nullptr, u"nosuchshare", VLR_SHARE_NOT_FOUND},
    };
    for (const auto& f : xFailures) {
        // The record still describes Data on the first pass, so the empty name shows that even an
        // early refusal clears it.
        EXPECT_EQ(GetShareInfo(f.pszServer ? VLStringWCHAR(f.pszServer) : Host(), f.pszShare, 1, x),
                  f.nExpected);
        EXPECT_TRUE(x.m_sShareName.empty());
    }
}

TEST_F(SambaShares, ServerTextsMakeOneKey) {
    VLStringWCHAR a, b, c;
    ASSERT_EQ(NormalizeShareServer(u"SERVER01", a), 0);
    // Without a dot the text goes to upper case, so both spellings become \\SERVER01; with a dot,
    // as below, it goes to lower case.
    ASSERT_EQ(NormalizeShareServer(u"\\\\server01", b), 0);
    EXPECT_EQ(a, b);
    ASSERT_EQ(NormalizeShareServer(u"Srv.Example.COM", c), 0);
    EXPECT_EQ(c, u"\\\\srv.example.com");
    EXPECT_EQ(NormalizeShareServer(u"\\\\", c), VLR_INVALID_PARAMETER);

    VLDFSStorageInfo s;
    struct Case {
        const char16_t* pszPath;
        const char16_t* pszUNC;
    };
    // BuildUNC adds the separator only where the path lacks it, so "docs" and "\docs" give the
    // same text. Set puts the server in upper case but leaves the share as given.
    for (const Case& t : {Case{u"", u"\\\\SRV\\share"}, Case{u"\\docs", u"\\\\SRV\\share\\docs"},
                          Case{u"docs", u"\\\\SRV\\share\\docs"}}) {
        s.Set(t.pszPath, u"share", u"srv", 2);
        EXPECT_EQ(s.m_sUNCPath, t.pszUNC);
    }
    VLDFSStorageInfo s2;
    s2.Set(u"DOCS", u"SHARE", u"Srv", 0);
    // Here s still holds the last case of the loop, "docs" with state 2. Case and state do not
    // count in Compare, so a set of targets would keep only one of the two.
    EXPECT_EQ(s.Compare(s2), 0);
}

TEST_F(SambaShares, ResolvesTheNamespaceRoot) {
    VLShareInfo x;
    // With option 0x20 the share is described as it stands and the namespace is not resolved, so
    // there are no links. Its system mark comes from the DFS root flag, as kSystemShares does not
    // contain the name.
    ASSERT_EQ(GetShareInfo(Host(), u"dfsroot", share_info_option_detailed | share_info_option_no_dfs_root, x),
              0);
    EXPECT_TRUE(x.m_bSystemShare);
    EXPECT_TRUE(x.m_bDFSRootShare);
    EXPECT_FALSE(x.m_bDFSNamespace);
    EXPECT_TRUE(x.m_xDFSLinkTargets.empty());

    // Without 0x20, FillDiskShareFlags returns false and the record is filled by the namespace
    // look-up instead.
    ASSERT_EQ(GetShareInfo(Host(), u"dfsroot", share_info_option_detailed, x), 0);
    EXPECT_EQ(x.m_nShareType, 1u);
    EXPECT_TRUE(x.m_bDFSNamespace);
    EXPECT_FALSE(x.m_bDomainBasedDFS);
    ASSERT_EQ(x.m_xDFSRootTargets.size(), 1u);
    // RootTargetInfo adds option 0x20 for the target, so the root is not resolved a second time
    // from within its own look-up.
    EXPECT_TRUE(x.m_xDFSRootTargets.begin()->second.m_bDFSRootShare);
    // 99 stands for a link that is missing altogether, as opposed to 0 for one that is there but
    // has no targets left.
    auto Targets = [&](const char16_t* pszLink) {
        const auto it = x.m_xDFSLinkTargets.find(VLStringWCHAR(u"dfsroot\\") + pszLink);
        return it == x.m_xDFSLinkTargets.end() ? std::size_t(99) : it->second.size();
    };
    EXPECT_EQ(Targets(u"one"), 1u);
    // Data is also the target of "one" and "sub\deep". That is no loop, because AddLinkTarget
    // gives each target its own copy of the visited set.
    EXPECT_EQ(Targets(u"two"), 2u);
    EXPECT_EQ(Targets(u"sub\\deep"), 1u);
    EXPECT_EQ(Targets(u"far"), 0u);   // another server: left out
    // The visited set already holds the key ending in \DFSROOT, so the target's look-up gives
    // VLR_SHARE_LOOP, which drops it when option 0x2 is not given.
    EXPECT_EQ(Targets(u"loop"), 0u);  // the namespace itself: left out
    const auto& xOne = *x.m_xDFSLinkTargets[u"dfsroot\\one"].begin();
    EXPECT_EQ(xOne.m_xShareInfo.m_sLocalPath, Local("data"));
    EXPECT_EQ(xOne.m_nState, 2u);

    // Strict: the far target or the loop fails the namespace look-up.
    VLVisitedShares xNone;
    // The first target that fails ends the look-up, so the code depends on which link is read
    // first. The record held a full namespace before; its empty links show that the failure
    // cleared it.
    const VLResult r = GetDFSNamespaceInfoEx(xNone, Host(), u"dfsroot", share_info_option_strict, x);
    EXPECT_TRUE(r == 225 || r == VLR_SHARE_LOOP) << r;
    EXPECT_TRUE(x.m_xDFSLinkTargets.empty());
    // Keys are the normalized server, a backslash and the share in upper case. With the key
    // already present, the look-up stops before it reads the configuration.
    VLVisitedShares xVisited{u"\\\\" + Host() + u"\\DFSROOT", u"\\\\X\\Y"};
    EXPECT_EQ(GetShareInfoEx(Host(), u"dfsroot", share_info_option_strict, x, xVisited), VLR_SHARE_LOOP);
}

TEST_F(SambaShares, PathInformation) {
    const fs::VLFSContext xNative;
    VLPathInfo x;
    ASSERT_EQ(x.Assign(xNative, u"/srv/Data/x.txt"), 0);
    EXPECT_EQ(x.m_sServer, Host());
    EXPECT_EQ(x.m_sLocalPath, u"/srv/Data/x.txt");
    EXPECT_TRUE(x.m_sLocalDrive.empty());
    EXPECT_EQ(x.m_sLocalPathNoDrive, u"/srv/Data/x.txt");
    EXPECT_EQ(x.m_sStorageKey, Host() + u"|/srv/Data/x.txt");
    EXPECT_EQ(x.m_sFSObjName, u"x.txt");
    EXPECT_TRUE(x.GetHasExtendedInfo());

    EXPECT_EQ(x.Assign(xNative, u""), VLR_INVALID_DATA);
    EXPECT_EQ(x.Assign(xNative, u"relative/x"), VLR_INVALID_DATA);
    // The two overloads answer the unix context differently: not supported here, invalid parameter
    // for the one that takes a share record.
    EXPECT_EQ(x.Assign(fs::VLFSContext(fs::fs_context_type_unix), u"/x"), VLR_NOT_SUPPORTED);
    EXPECT_EQ(x.Assign(fs::VLFSContext(fs::fs_context_type_unix), u"\\\\a\\b", VLShareInfo()),
              VLR_INVALID_PARAMETER);

    ASSERT_EQ(x.Assign(xNative, UNC(u"Data")), 0);
    EXPECT_EQ(x.m_sStorageKey, x.m_sServer + u"|" + Local("data"));
    // The data folder has no "sub": the path is mapped without having to exist.
    ASSERT_EQ(x.Assign(xNative, UNC(u"Data\\sub\\f.txt")), 0);
    EXPECT_EQ(x.m_sLocalPath, Local("data") + u"/sub/f.txt");
    EXPECT_EQ(x.m_sRelativePath, u"sub\\f.txt");
    EXPECT_TRUE(x.m_bShareABE);

    ASSERT_EQ(x.Assign(xNative, UNC(u"dfsroot\\one\\f.txt")), 0);
    EXPECT_TRUE(x.m_bIsDFS);
    EXPECT_TRUE(x.m_bDFSLinkResolved);
    EXPECT_EQ(x.m_sDFSLink, u"one");
    EXPECT_EQ(x.m_sDFSLinkRelativePath, u"f.txt");
    EXPECT_EQ(CompareWStringNoCase(x.m_sShare, u"Data"), 0);
    EXPECT_EQ(x.m_sLocalPath, Local("data") + u"/f.txt");
    ASSERT_EQ(x.Assign(xNative, UNC(u"dfsroot\\sub\\deep")), 0);
    EXPECT_EQ(x.m_sDFSLink, u"sub\\deep");
    // Both targets are online and nothing prefers one, so the path is refused rather than sent to
    // either.
    EXPECT_EQ(x.Assign(xNative, UNC(u"dfsroot\\two\\f.txt")), fs::VLR_DFS_LINK_MULTIPLE_TARGETS);
    // The unreachable target was left out of the link, so the error is about missing targets and
    // not the server's 225.
    EXPECT_EQ(x.Assign(xNative, UNC(u"dfsroot\\far")), fs::VLR_DFS_LINK_NO_TARGETS);
    // Not below a link: moved to the single root target.
    ASSERT_EQ(x.Assign(xNative, UNC(u"dfsroot\\plain\\g.txt")), 0);
    EXPECT_FALSE(x.m_bDFSLinkResolved);
    EXPECT_EQ(CompareWStringNoCase(x.m_sShare, u"dfsroot"), 0);
    EXPECT_EQ(x.m_sLocalPath, Local("dfsroot") + u"/plain/g.txt");
    EXPECT_EQ(x.m_nPathSpecFlags, 0x0Bu);
}

// What Samba cannot express, through the share-information overload.
TEST_F(SambaShares, PathInformationFromHandBuiltRecords) {
    const fs::VLFSContext xNative;
    auto Target = [](const char16_t* pszServer, std::uint32_t nState) {
        VLDFSStorageInfo t;
        // Set clears the whole record, share information included, so the fields below must be
        // filled after it.
        t.Set(u"", u"s", pszServer, nState);
        t.m_xShareInfo.m_sShareName = u"s";
        t.m_xShareInfo.m_bDetailed = true;
        t.m_xShareInfo.m_sLocalPath = VLStringWCHAR(u"/srv/") + pszServer;
        return t;
    };
    VLShareInfo xNS;
    xNS.m_bInDFS = xNS.m_bDFSNamespace = true;
    xNS.m_xDFSLinkTargets[u"ns\\l"] = {Target(u"A", 2), Target(u"B", 2)};
    VLPathInfo x;
    EXPECT_EQ(x.Assign(xNative, u"\\\\NS\\ns\\l\\f", xNS), fs::VLR_DFS_LINK_MULTIPLE_TARGETS);
    // The target named between the double braces in the link's comment is chosen: B, whose path
    // /srv/B plus "f" gives /srv/B/f.
    xNS.m_xDFSLinkComments[u"ns\\l"] = u"primary {{\\\\B\\s}}";
    ASSERT_EQ(x.Assign(xNative, u"\\\\NS\\ns\\l\\f", xNS), 0);
    EXPECT_EQ(x.m_sLocalPath, u"/srv/B/f");
    xNS.m_xDFSLinkComments.clear();
    // With the comment gone, the state decides: A has 0 and B has 2, which leaves B as the only
    // candidate.
    xNS.m_xDFSLinkTargets[u"ns\\l"] = {Target(u"A", 0), Target(u"B", 2)};
    ASSERT_EQ(x.Assign(xNative, u"\\\\NS\\ns\\l\\f", xNS), 0);
    EXPECT_EQ(x.m_sLocalPath, u"/srv/B/f");

    // Two root targets: a path not under a link stays on the namespace server.
    xNS.m_xDFSRootTargets[u"A"] = VLShareInfo();
    xNS.m_xDFSRootTargets[u"B"] = VLShareInfo();
    ASSERT_EQ(x.Assign(xNative, u"\\\\NS\\ns\\other", xNS), 0);
    EXPECT_TRUE(x.m_bIsDFS);
    EXPECT_FALSE(x.m_bDFSLinkResolved);
    EXPECT_EQ(x.m_sFSObjSpec, x.m_sDFSPath);
    EXPECT_FALSE(x.m_bHasExtendedInfo);

    VLShareInfo xLegacy;
    xLegacy.m_bInDFS = true;
    // In DFS but not marked as a namespace: this combination has its own error.
    EXPECT_EQ(x.Assign(xNative, u"\\\\NS\\legacy\\f", xLegacy), fs::VLR_DFS_LEGACY_SHARE);
    EXPECT_EQ(x.Assign(xNative, u"/not/unc", xLegacy), VLR_INVALID_DATA);
}

TEST_F(SambaShares, UNCPathsOfLocalSharesAreFiles) {
    // Both paths end at the same file, the first through the share and the second through link
    // "one", whose target is Data.
    for (const VLStringWCHAR& s : {UNC(u"Data\\f.txt"), UNC(u"dfsroot\\one\\f.txt")}) {
        std::string sText;
        ASSERT_EQ(fs::GetFileAsString(s, sText), 0) << WStringToUTF8(s);
        EXPECT_EQ(sText, "in data");
    }
    fs::VLFSObjExistsInfo xInfo;
    ASSERT_EQ(fs::FSObjExists(fs::DefaultFSContext(), xInfo, UNC(u"Data\\f.txt")), 0);
    EXPECT_TRUE(xInfo.m_bExists);
    // A missing file and a server that does not answer are both reported as success with "does not
    // exist", not as an error.
    for (const VLStringWCHAR& s : {UNC(u"Data\\missing"), VLStringWCHAR(u"\\\\qv-far-server\\Data\\f.txt")}) {
        ASSERT_EQ(fs::FSObjExists(fs::DefaultFSContext(), xInfo, s), 0) << WStringToUTF8(s);
        EXPECT_FALSE(xInfo.m_bExists) << WStringToUTF8(s);
    }
    // A spec that climbs out of the share is refused.
    std::string sText;
    EXPECT_NE(fs::GetFileAsString(UNC(u"Data\\..\\..\\etc\\passwd"), sText), 0);
    EXPECT_TRUE(sText.empty());
    VLStringWCHAR sLocal;
    // Taken literally, this path leads to data/f.txt, which exists, so the refusal comes from the
    // climb and not from a missing file.
    EXPECT_FALSE(fs::MapLocalUNCPath(UNC(u"data2$\\..\\data\\f.txt"), sLocal));
}

// Needs no configuration, so it stands outside the fixture and runs without testparm too.
TEST(SambaSDDL, ReadsTheDACLPart) {
    struct Case {
        const char16_t* pszSDDL;
        VLResult nExpected;
        bool bNull;
        // Each pair is the access mask and the trustee's SID, in the order of the entries in the
        // text.
        std::vector<std::pair<std::uint32_t, const char16_t*>> xEntries;  // type << 24 | mask... kept simple
    };
    // No "D:" part at all means a null DACL, while "D:" alone is an empty one. FR and FX combine
    // as 0x120089 | 0x1200A0 = 0x1200A9, and the audit entry after "S:" must not be counted. The
    // failures are, in order, an unknown right, an unknown trustee, an unknown entry type, a
    // missing field, a missing bracket and stray text.
    const Case xCases[] = {
        {u"O:BAG:SY", VLR_SUCCESS, true, {}},
        {u"D:", VLR_SUCCESS, false, {}},
        {u"D:(A;;0x001f01ff;;;WD)", VLR_SUCCESS, false, {{0x1F01FF, u"S-1-1-0"}}},
        {u"O:SYD:P(A;OICI;FA;;;BA)(A;;FRFX;;;S-1-5-21-1-2-3-500)S:(AU;;FA;;;WD)",
         VLR_SUCCESS,
         false,
         {{0x1F01FF, u"S-1-5-32-544"}, {0x1200A9, u"S-1-5-21-1-2-3-500"}}},
        {u"D:(A;;QQ;;;WD)", VLR_INVALID_DATA, false, {}},
        {u"D:(A;;FA;;;ZZ)", VLR_INVALID_DATA, false, {}},
        {u"D:(X;;FA;;;WD)", VLR_INVALID_DATA, false, {}},
        {u"D:(A;;FA;;WD)", VLR_INVALID_DATA, false, {}},
        {u"D:(A;;FA;;;WD", VLR_INVALID_DATA, false, {}},
        {u"D:junk", VLR_INVALID_DATA, false, {}},
    };
    for (const auto& t : xCases) {
        VLAccessControlList x;
        // Starts as the opposite of the expected value, so the check passes only if the parser
        // sets it.
        bool bNull = !t.bNull;
        EXPECT_EQ(fs::samba::ParseSDDLDACL(t.pszSDDL, x, bNull), t.nExpected) << WStringToUTF8(t.pszSDDL);
        if (t.nExpected != VLR_SUCCESS) continue;
        EXPECT_EQ(bNull, t.bNull) << WStringToUTF8(t.pszSDDL);
        ASSERT_EQ(x.GetEntries().size(), t.xEntries.size()) << WStringToUTF8(t.pszSDDL);
        for (std::size_t i = 0; i < t.xEntries.size(); ++i) {
            EXPECT_EQ(x.GetEntries()[i].GetAccessMask(), t.xEntries[i].first);
            EXPECT_EQ(x.GetEntries()[i].GetTrusteeSID(), t.xEntries[i].second);
        }
    }
    // The null DACL reads as Everyone with full control.
    VLAccessControlList x;
    ASSERT_EQ(ReadDACL(x, nullptr, 0), VLR_SUCCESS);
    ASSERT_EQ(x.GetEntries().size(), 1u);
    EXPECT_EQ(x.GetEntries()[0].GetTrusteeSID(), u"S-1-1-0");
    EXPECT_EQ(x.GetEntries()[0].GetAccessMask(), 0x1F01FFu);
}

}  // namespace
}  // namespace vl::os_windows
