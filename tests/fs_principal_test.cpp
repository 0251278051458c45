// Principal-name conversions, the identity map of file owners and share
// trustees against the test domain controller: a user with a uidNumber and a
// group with a gidNumber, created once for the whole program and removed at
// its end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_logon.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_trustee_report.h"
#include "common/ext/vl_fs_transform.h"
#include "common/fs/vl_fs_principal.h"
#include "common/fs/vl_fs_security.h"
#include "common/fs/vl_fs_trustees.h"
#include "common/fs/vl_fs_samba.h"
#include "common/fs/vl_fs_sharesec.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_share.h"
#include "common/fs/vl_os_idmap.h"
#include "common/fs/vl_os_sid.h"
#include "common/platform/vl_domain_join.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/testdc.h"

namespace {

using vl::VLResult;
using vl::VLStringWCHAR;
namespace os = vl::os_windows;
namespace fs = vl::fs;

// Test DC facts and filesystem paths are narrow UTF-8 strings, while the calls under test take
// VLStringWCHAR, so arguments pass through here on their way in.
VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
// The way back from W, for failure messages and for text that leaves the library, such as the
// sharesec command and the DFS link target.
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

// A Samba configuration in a temporary folder with its own state folders (so
// sharesec writes only there), put in force through QV_SAMBA_CONF until the
// object goes.
class SambaFixture {
public:
    // Folders in xFolders are relative to xRoot. sShares is appended as it stands after the
    // [global] lines, so it must begin with its own section header and name paths below xRoot.
    SambaFixture(const std::filesystem::path& xRoot, const std::vector<const char*>& xFolders,
                 const std::string& sShares)
        : m_xRoot(xRoot) {
        namespace sfs = std::filesystem;
        // A crashed earlier run with the same process id may have left this folder behind; its old
        // share permissions must not leak into the test.
        sfs::remove_all(xRoot);
        for (const char* p : {"state", "lock", "cache", "private", "pid"}) sfs::create_directories(xRoot / p);
        for (const char* p : xFolders) sfs::create_directories(xRoot / p);
        std::ofstream xConf(xRoot / "smb.conf");
        xConf << "[global]\n";
        // The folder is the option name up to its first space: "state directory" gives xRoot/state
        // and "private dir" gives xRoot/private. A new option here needs a folder of that name in
        // the list above.
        for (const char* p :
             {"state directory", "lock directory", "cache directory", "private dir", "pid directory"})
            xConf << "  " << p << " = "
                  << (xRoot / std::string(p).substr(0, std::string(p).find(' '))).string() << "\n";
        xConf << sShares;
        // Closed by hand so that the text is on disk before anybody is pointed at it; the stream
        // itself would live until the end of the constructor.
        xConf.close();
        ::setenv("QV_SAMBA_CONF", (xRoot / "smb.conf").c_str(), 1);
        // Must follow the setenv, or a configuration looked up earlier could stay in use instead
        // of this one.
        fs::samba::ForgetSambaConfig();
    }
    // The variable is unset, not put back to an earlier value, so two of these objects must not be
    // alive at the same time. Being a destructor, it also runs when an ASSERT leaves the test
    // early.
    ~SambaFixture() {
        std::filesystem::remove_all(m_xRoot);
        ::unsetenv("QV_SAMBA_CONF");
        fs::samba::ForgetSambaConfig();
    }
    std::string Path(const char* p) const { return (m_xRoot / p).string(); }

private:
    // Deleted with all its content both on construction and on destruction, so it has to be a
    // folder nothing else uses; the tests put the process id into its name.
    std::filesystem::path m_xRoot;
};

// The accounts every test reads; made by the first test that needs them.
struct Accounts {
    // The plain names serve as both CN and sAMAccountName.
    std::string sUser, sUserDN, sGroup, sGroupDN;
    // Text forms, converted from the binary objectSid and objectGUID that the directory assigned.
    VLStringWCHAR sUserSID, sUserGUID, sGroupSID;
    std::uint32_t nUid = 0, nGid = 0;
};

// The accounts are static and outlive the single test, whereas the logon, the settings and the
// shim callback are set up anew for each test, because some tests revert or uninstall them midway.
class FsPrincipal : public qvtest::TestDcTest {
protected:
    // Stays null until MakeAccounts has got through all its steps, which is how SetUp knows
    // whether they still have to be made.
    static std::unique_ptr<Accounts> s_pAccounts;
    // Runs when no fixture object exists any more, so it may hold only copies, never a reference
    // to a member.
    static std::function<void()> s_fnCleanup;

    // Called once after the last test. If each test was skipped, no cleanup was ever set, and
    // calling an empty std::function would throw.
    static void TearDownTestSuite() {
        if (s_fnCleanup) s_fnCleanup();
        s_pAccounts.reset();
    }

    // The order matters: the join file comes first, then the settings, then logon and
    // impersonation, then the shim callback, and last the accounts, which are made with these
    // settings.
    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        // A skip or fatal failure in the base class only ends the base function, so it has to be
        // checked here before going on without a domain controller.
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0);
        // Settings kept from before the reload would not belong to the join just loaded, hence the
        // reset before they are fetched.
        vl::adsi::ResetSettings();
        ASSERT_EQ(vl::adsi::GetSettings(m_xSettings), 0);
        ASSERT_EQ(m_xContext.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_batch),
                  0);
        ASSERT_EQ(m_xContext.Impersonate(), 0);
        // The identity map gets its directory answers through this callback; without it, and with
        // an empty cache, a SID of the directory can't be turned into a uid.
        ASSERT_EQ(vl::ds_ad::InstallADShimCallback(), 0);
        // The map keeps answers across tests, so it is emptied to make each test ask the directory
        // itself.
        os::ClearIdentityMapCache();
        if (!s_pAccounts) MakeAccounts();
    }
    // GoogleTest calls this even when SetUp skipped or failed, and one test has already
    // uninstalled the callback by then, so both calls have to cope with nothing to undo.
    void TearDown() override {
        vl::ds_ad::UninstallADShimCallback();
        m_xContext.RevertToSelf();
    }

    // Works with the admin's explicit credential rather than the impersonated context. The result
    // is that of Run, with 0 as success.
    int AsAdmin(const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(
            vl::adsi::Endpoint{Dc().dc_host, Dc().ldaps_port, false}, m_xSettings,
            vl::adsi::Credential(Dc().admin_upn, Dc().admin_password), fn);
    }
    // Gives the first value, or an empty string if the attribute is absent or has no values.
    // Binary attributes come back as raw bytes. A failed read is an EXPECT because ASSERT can't be
    // used in a function that returns a value.
    std::string ReadOne(const std::string& sDN, const char* pszAttr) {
        vl::adsi::Entry e;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Read(sDN, {pszAttr}, e); }), 0);
        const auto it = e.xAttributes.find(pszAttr);
        return it == e.xAttributes.end() || it->second.empty() ? std::string() : it->second.front();
    }

    // Returns void so that ASSERT can be used. A fatal failure here counts as one of SetUp, and
    // GoogleTest then doesn't run the test body.
    void MakeAccounts() {
        auto p = std::make_unique<Accounts>();
        // Ids far above any local account, unique to this process.
        // (Two ids per pid, so processes with neighbouring pids never share one.)
        p->nUid = 700000 + 2 * static_cast<std::uint32_t>(::getpid() % 100000);
        // Process id 4321 gives uid 708642 and gid 708643. The modulo keeps both between 700000
        // and 899999, with uids even and gids odd, so no uid equals a gid of another run.
        p->nGid = p->nUid + 1;
        // The pattern QVFSU* in the transform test depends on this prefix; change them together.
        p->sUser = qvtest::Unique("qvfsu");
        p->sGroup = qvtest::Unique("qvfsg");
        p->sUserDN = "CN=" + p->sUser + ",CN=Users," + Dc().base_dn;
        p->sGroupDN = "CN=" + p->sGroup + ",CN=Users," + Dc().base_dn;
        vl::adsi::AttributeMap xUser;
        xUser["objectClass"] = {"user"};
        xUser["sAMAccountName"] = {p->sUser};
        xUser["uidNumber"] = {std::to_string(p->nUid)};
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(p->sUserDN, xUser); }), 0);
        vl::adsi::AttributeMap xGroup;
        xGroup["objectClass"] = {"group"};
        xGroup["sAMAccountName"] = {p->sGroup};
        xGroup["groupType"] = {"-2147483646"};
        xGroup["gidNumber"] = {std::to_string(p->nGid)};
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(p->sGroupDN, xGroup); }), 0);
        // The SID is assigned by the directory on Add, so it can only be read back, not chosen
        // beforehand.
        ASSERT_TRUE(vl::ds::SIDBytesToString(ReadOne(p->sUserDN, "objectSid"), p->sUserSID));
        ASSERT_TRUE(vl::ds::SIDBytesToString(ReadOne(p->sGroupDN, "objectSid"), p->sGroupSID));
        const std::string xGUID = ReadOne(p->sUserDN, "objectGUID");
        // GetStringFromGUID gets a bare pointer without a length, so the 16 bytes have to be
        // certain before the call.
        ASSERT_EQ(xGUID.size(), 16u);
        p->sUserGUID = os::GetStringFromGUID(xGUID.data());
        // Local copies for the cleanup function: naming the members inside it would capture this,
        // which is gone by the time it runs.
        const std::string sUserDN = p->sUserDN, sGroupDN = p->sGroupDN;
        const vl::adsi::Settings xSettings = m_xSettings;
        const qvtest::TestDc xDc = Dc();
        // The results of the deletes are ignored, so a failure on the user doesn't keep the group
        // from being tried.
        s_fnCleanup = [=] {
            for (const auto& sDN : {sUserDN, sGroupDN}) {
                vl::adsi::ConnectionPool::Instance().Run(
                    vl::adsi::Endpoint{xDc.dc_host, xDc.ldaps_port, false}, xSettings,
                    vl::adsi::Credential(xDc.admin_upn, xDc.admin_password),
                    [&](vl::adsi::Connection& c) { return c.Delete(sDN); });
            }
        };
        // Comes last, so that a failure in any step above leaves the pointer null.
        s_pAccounts = std::move(p);
    }

    // Valid only after a SetUp that succeeded; the pointer is dereferenced unchecked.
    const Accounts& A() const { return *s_pAccounts; }

    vl::adsi::Settings m_xSettings;
    vl::ds::VLDSContext m_xContext;
};

std::unique_ptr<Accounts> FsPrincipal::s_pAccounts;
std::function<void()> FsPrincipal::s_fnCleanup;

TEST_F(FsPrincipal, ConvertsBetweenFormatsThroughTheDirectory) {
    const fs::VLFSContext xContext;
    const VLStringWCHAR sAccount = W(Dc().netbios_domain + "\\" + A().sUser);
    struct Case {
        VLStringWCHAR sName;
        std::uint32_t nTarget;
        VLStringWCHAR sExpected;
    };
    // Each name is passed with source format 0, so the converter has to tell SID, DN, account and
    // GUID apart by their text. The last row adds a leading star, which must not show up in the
    // DN.
    const Case xCases[] = {
        {A().sUserSID, fs::fs_security_principal_name_format_dn, W(A().sUserDN)},
        {W(A().sUserDN), fs::fs_security_principal_name_format_sid, A().sUserSID},
        {W(A().sGroupDN), fs::fs_security_principal_name_format_sid, A().sGroupSID},
        {sAccount, fs::fs_security_principal_name_format_guid, A().sUserGUID},
        {A().sUserGUID, fs::fs_security_principal_name_format_account, sAccount},
        {W(A().sUserDN), fs::fs_security_principal_name_format_account, sAccount},
        {u"*" + sAccount, fs::fs_security_principal_name_format_dn, W(A().sUserDN)},
    };
    for (const auto& t : xCases) {
        // Starts at -1 so that the 0 expected below can only come from the call.
        VLResult nStatus = -1;
        VLStringWCHAR sOut;
        ASSERT_EQ(
            fs::ConvertSecurityPrincipalNameFormat(u"", nStatus, xContext, t.sName, 0, sOut, t.nTarget, 0), 0)
            << N(t.sName);
        EXPECT_EQ(nStatus, 0) << N(t.sName);
        // Case is ignored because the directory may spell DNs and account names in a different
        // case than the test does.
        EXPECT_EQ(vl::CompareWStringNoCase(sOut, t.sExpected), 0) << N(t.sName) << " -> " << N(sOut);
    }

    // A domain SID of no object: the status tells, the SID comes back.
    const VLStringWCHAR sNobody = A().sUserSID.substr(0, A().sUserSID.rfind(u'-')) + u"-999999";
    VLResult nStatus = 0;
    VLStringWCHAR sOut;
    // The return value and nStatus are separate answers: an unknown name is still a successful
    // call, and only the status differs from 0.
    ASSERT_EQ(fs::ConvertSecurityPrincipalNameFormat(u"", nStatus, xContext, sNobody, 0, sOut,
                                                     fs::fs_security_principal_name_format_dn, 0),
              0);
    EXPECT_NE(nStatus, 0);
    EXPECT_EQ(sOut, sNobody);
}

TEST_F(FsPrincipal, IdentityMapReadsUidAndGidNumbers) {
    std::uint32_t n = 0;
    ASSERT_EQ(os::GetUidFromSID(A().sUserSID, n), 0);
    EXPECT_EQ(n, A().nUid);
    ASSERT_EQ(os::GetGidFromSID(A().sGroupSID, n), 0);
    EXPECT_EQ(n, A().nGid);
    EXPECT_NE(os::GetGidFromSID(A().sUserSID, n), 0);  // a user is no group
    EXPECT_NE(os::GetUidFromSID(A().sGroupSID, n), 0);

    VLStringWCHAR sSID;
    ASSERT_EQ(os::GetSIDFromUid(A().nUid, sSID), 0);
    EXPECT_EQ(sSID, A().sUserSID);
    ASSERT_EQ(os::GetSIDFromGid(A().nGid, sSID), 0);
    EXPECT_EQ(sSID, A().sGroupSID);
    // A uid without a directory user is no error; the answer is a SID built from the number
    // itself. That this number belongs to a group doesn't matter, as users and groups are looked
    // up apart.
    ASSERT_EQ(os::GetSIDFromUid(A().nGid, sSID), 0);  // no user has the group's number
    EXPECT_EQ(sSID, os::MakeUnixUserSID(A().nGid));

    // Answers are kept: the map still answers after the directory is gone.
    vl::ds_ad::UninstallADShimCallback();
    // Works only because the same SID was already looked up above, while the callback was
    // installed.
    ASSERT_EQ(os::GetUidFromSID(A().sUserSID, n), 0);
    EXPECT_EQ(n, A().nUid);
    // Proves that the answer just given came from the cache: once it is emptied, the same question
    // fails.
    os::ClearIdentityMapCache();
    EXPECT_NE(os::GetUidFromSID(A().sUserSID, n), 0);
}

// Share permissions as Samba keeps them, set with sharesec on a share of a
// configuration in a temporary folder (its own state folders, so sharesec
// writes only there).
TEST_F(FsPrincipal, ShareTrusteesAndRights) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "share permissions are readable by root only (Samba keeps them 0600)";
    const std::filesystem::path xRoot =
        std::filesystem::temp_directory_path() / ("qv-sharesec-" + std::to_string(::getpid()));
    SambaFixture xSamba(xRoot, {"perm"}, "[Perm]\n  path = " + (xRoot / "perm").string() + "\n");

    const VLStringWCHAR sNobody = A().sUserSID.substr(0, A().sUserSID.rfind(u'-')) + u"-999999";
    // The user gets two entries, one allowing and one denying, to show that they end up as one
    // trustee with combined rights. The last entry is a SID that resolves to nothing.
    const std::string sACL = N(A().sGroupSID) + ":ALLOWED/0/FULL," + N(A().sUserSID) + ":ALLOWED/0/FULL," +
                             N(A().sUserSID) + ":DENIED/0/0x00010000," + N(sNobody) + ":ALLOWED/0/READ";
    // Replace sets the whole list, so no default entry is left to disturb the exact comparison
    // below. The single quotes keep the shell from splitting the path and the list.
    const std::string sCommand =
        "sharesec -s '" + (xRoot / "smb.conf").string() + "' Perm --replace='" + sACL + "'";
    ASSERT_EQ(::system(sCommand.c_str()), 0) << sCommand;

    const VLStringWCHAR sHost = fs::samba::GetLocalServerName();
    const VLStringWCHAR sShare = u"\\\\" + sHost + u"\\Perm";
    // The caller's backup privilege is off and stays off.
    ASSERT_EQ(os::SetPrivilegeStateByName(u"SeBackupPrivilege", false), 0);
    std::set<VLStringWCHAR> xTrustees;
    // Only server and share count; the folders behind them don't exist and must make no
    // difference.
    ASSERT_EQ(vl::fs_windows::GetShareTrustees(sShare + u"\\below\\ignored", xTrustees), 0);
    // Four entries give three trustees. Those found in the directory appear as DNs, the unknown
    // one as its SID with a star in front.
    const std::set<VLStringWCHAR> xExpected = {W(A().sGroupDN), W(A().sUserDN), u"*" + sNobody};
    std::set<std::string> a, b;
    for (const auto& s : xTrustees) a.insert(N(vl::UpperCasedWString(s)));
    for (const auto& s : xExpected) b.insert(N(vl::UpperCasedWString(s)));
    EXPECT_EQ(a, b);
    // Starts as true, so the check below fails unless the call really writes its answer.
    bool bEnabled = true;
    ASSERT_EQ(os::IsPrivilegeEnabled(os::lsa_privilege_backup, bEnabled), 0);
    EXPECT_FALSE(bEnabled);

    struct Case {
        VLStringWCHAR sTrustee;
        VLResult nExpected;
        const char16_t* pszRights;
    };
    // The user's deny entry turns full access into R*, while the group keeps FCR whether it is
    // named by starred account or by SID. A trustee without an entry is a success with empty
    // rights.
    const Case xCases[] = {
        {W(A().sUserDN), 0, u"R*"},
        {u"*" + W(Dc().netbios_domain + "\\" + A().sGroup), 0, u"FCR"},
        {A().sGroupSID, 0, u"FCR"},
        {u"S-1-5-32-544", 0, u""},
    };
    for (const auto& t : xCases) {
        // A leftover value, so that the row expecting empty rights shows that the output is
        // overwritten.
        VLStringWCHAR sRights = u"old";
        EXPECT_EQ(vl::fs_windows::GetShareTrusteeRightsAssigned(sRights, sShare, t.sTrustee), t.nExpected)
            << N(t.sTrustee);
        EXPECT_EQ(sRights, t.pszRights) << N(t.sTrustee);
    }
    VLStringWCHAR sRights;
    // Local paths, Windows or Unix style, are refused with 14, since share permissions need a UNC
    // path; a UNC path to another server gives 225 instead.
    EXPECT_EQ(vl::fs_windows::GetShareTrusteeRightsAssigned(sRights, u"C:\\Perm", W(A().sUserDN)), 14);
    EXPECT_EQ(vl::fs_windows::GetShareTrusteeRightsAssigned(sRights, u"/srv/perm", W(A().sUserDN)), 14);
    EXPECT_EQ(vl::fs_windows::GetShareTrustees(u"C:\\Perm", xTrustees), 14);
    EXPECT_EQ(vl::fs_windows::GetShareTrustees(u"\\\\qv-far-server\\Perm", xTrustees), 225);
    // The set still held the trustees found earlier, so this shows that a failed call empties it.
    EXPECT_TRUE(xTrustees.empty());
}

// The test DC's own configuration: its sysvol share, which Samba names in
// lower case and so is no system share.
TEST_F(FsPrincipal, TheDomainControllersSysvolShare) {
    // Taken from the test DC's facts and not through SambaFixture, which would write a
    // configuration of its own and delete its folder afterwards.
    const std::string sConf = Dc().Fact("SMB_CONF");
    if (sConf.empty()) GTEST_SKIP() << "the test DC's facts name no SMB_CONF";
    ::setenv("QV_SAMBA_CONF", sConf.c_str(), 1);
    fs::samba::ForgetSambaConfig();
    os::VLShareInfo x;
    // The result is kept and checked only after the variable is unset; an ASSERT right here could
    // return early and leave later tests on the DC's configuration.
    const VLResult r = os::GetShareInfo(fs::samba::GetLocalServerName(), u"sysvol", 1, x);
    ::unsetenv("QV_SAMBA_CONF");
    fs::samba::ForgetSambaConfig();
    ASSERT_EQ(r, 0);
    EXPECT_EQ(x.m_sShareName, u"sysvol");
    EXPECT_FALSE(x.m_bSystemShare);
    EXPECT_NE(x.m_sLocalPath.find(u"sysvol"), VLStringWCHAR::npos) << N(x.m_sLocalPath);
}

// The trustee report of a file two folders deep, of the same file through a
// share of a Samba configuration fixture and through a DFS link of it.
TEST_F(FsPrincipal, TrusteeReportWalksFoldersShareAndDFS) {
    namespace sfs = std::filesystem;
    namespace sec = vl::security;
    const sfs::path xRoot = sfs::path(QV_BINARY_DIR) / ("qv-report-" + std::to_string(::getpid()));
    SambaFixture xSamba(xRoot, {"rep/a/b", "dfs"},
                        "[Rep]\n  path = " + (xRoot / "rep").string() +
                            "\n[dfs]\n  path = " + (xRoot / "dfs").string() + "\n  msdfs root = yes\n");
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before it is examined.
    std::ofstream(xRoot / "rep/a/b/f.txt") << "x";
    const VLStringWCHAR sHost = fs::samba::GetLocalServerName();
    // Samba reads a DFS link from the text of a symlink, here one that sends \dfs\l to the share
    // Rep. On the file system the link points to nothing, which is fine.
    sfs::create_symlink("msdfs:" + N(sHost) + "\\Rep", xRoot / "dfs/l");

    auto Kinds = [](const sec::VLResourceTrusteeList& x) {
        std::vector<std::int32_t> v;
        for (const auto& r : x) v.push_back(r.m_nResourceKind);
        return v;
    };
    sec::VLResourceTrusteeList xList;
    const VLStringWCHAR sFile = W((xRoot / "rep/a/b/f.txt").string());
    // A local path is followed upwards from the file through each parent folder to the root, one
    // list entry per step.
    ASSERT_EQ(sec::GetFullTrusteeListFromFSResource(xList, m_xContext, sFile, false), 0);
    // Fatal, because the lines below index the list directly.
    ASSERT_GE(xList.size(), 3u);
    EXPECT_EQ(xList[0].m_nResourceKind, sec::resource_kind_file);
    EXPECT_EQ(xList[0].m_sPath, sFile);
    EXPECT_EQ(xList[1].m_nResourceKind, sec::resource_kind_folder);
    EXPECT_EQ(xList.back().m_sPath, u"/");
    for (const auto& r : xList) {
        EXPECT_EQ(r.m_nResourceType, 19);
        EXPECT_EQ(r.m_nProtectionLevel, 1);
        for (const auto& t : r.m_xTrustees) EXPECT_EQ(t.m_nSource, 1);
    }
    // Guards against the loop passing without having met the entry at all. The expected R relies
    // on the umask: with 022 the new file has mode 0644, and its read bit for others becomes
    // *Everyone.
    bool bEveryone = false;
    for (const auto& t : xList[0].m_xTrustees) {
        if (t.m_sTrustee == u"*Everyone") {
            bEveryone = true;
            EXPECT_TRUE(t.m_xSecurityEquivalents.empty());
            EXPECT_EQ(t.m_sRightsEffective, u"R");
        }
    }
    EXPECT_TRUE(bEveryone);

    // The flag has to agree with what the path is: a file passed with true gives 28, a folder
    // passed with false gives 53.
    EXPECT_EQ(sec::GetFullTrusteeListFromFSResource(xList, m_xContext, sFile, true), 28);
    EXPECT_EQ(sec::GetFullTrusteeListFromFSResource(xList, m_xContext, W((xRoot / "rep").string()), false),
              53);
    // The report needs an impersonating context, not merely one that is logged on; otherwise it
    // ends with 237 and an empty list.
    ASSERT_EQ(m_xContext.RevertToSelf(), 0);
    EXPECT_EQ(sec::GetFullTrusteeListFromFSResource(xList, m_xContext, sFile, false), 237);
    EXPECT_TRUE(xList.empty());
    // Restored because the share and DFS reports below use the same context.
    ASSERT_EQ(m_xContext.Impersonate(), 0);

    // The local checks above have already run at this point, though the test as a whole is then
    // shown as skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "share permissions are readable by root only";
    const VLStringWCHAR sUNC = u"\\\\" + sHost + u"\\Rep\\a\\b\\f.txt";
    // Through a share the walk ends at the share's own folder instead of going on to the root, and
    // the share follows as the last entry.
    ASSERT_EQ(sec::GetFullTrusteeListFromFSResource(xList, m_xContext, sUNC, false), 0);
    EXPECT_EQ(Kinds(xList),
              (std::vector<std::int32_t>{1, 2, 2, 2, 7}));  // f.txt, b, a, the share folder, the share
    // The comparison above doesn't stop the test, and back() on an empty list would be undefined.
    ASSERT_FALSE(xList.empty());
    for (const auto& t : xList.back().m_xTrustees) {
        // Tells share entries apart from those of files and folders, which carry 1. Only the
        // assigned rights are filled for them.
        EXPECT_EQ(t.m_nSource, 3);
        EXPECT_TRUE(t.m_sRightsEffective.empty());
        EXPECT_EQ(t.m_sTrustee, u"*Everyone");  // Samba's default share permission
        EXPECT_EQ(t.m_sRightsAssigned, u"FCR");
    }

    const VLStringWCHAR sDFS = u"\\\\" + sHost + u"\\dfs\\l\\a\\b\\f.txt";
    ASSERT_EQ(sec::GetFullTrusteeListFromFSResource(xList, m_xContext, sDFS, false), 0);
    // The link leads to the same file, so the first five entries equal those of the UNC path, and
    // two more for the DFS route follow.
    EXPECT_EQ(Kinds(xList), (std::vector<std::int32_t>{1, 2, 2, 2, 7, 9, 11}));
}

// Owners and trustee rights of a real file named by a directory account: the
// test user's uidNumber is the file's owner.
TEST_F(FsPrincipal, FileOwnersAndRightsByDirectoryNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    namespace sfs = std::filesystem;
    const sfs::path xFile = sfs::path(QV_BINARY_DIR) / ("qv-owner-" + std::to_string(::getpid()));
    std::ofstream(xFile) << "x";
    // A guard object, since a failing ASSERT returns from the test at once and a plain remove at
    // the end would be passed over.
    struct Cleanup {
        sfs::path x;
        ~Cleanup() { sfs::remove(x); }
    } xCleanup{xFile};
    const fs::VLFSContext& x = fs::DefaultFSContext();
    const VLStringWCHAR sFile = W(xFile.string());
    ASSERT_EQ(fs::SetFSObjectOwner(x, sFile, false, W(A().sUserDN), fs::fs_owner_kind_owner, false), 0);
    struct stat st {};
    // Asks the system directly, so that the library's write isn't confirmed merely by its own
    // read.
    ASSERT_EQ(::stat(xFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, A().nUid);
    VLStringWCHAR s;
    ASSERT_EQ(fs::GetFSObjectOwner(x, sFile, false, s, 0x80000002, false, false), 0);
    EXPECT_EQ(vl::CompareWStringNoCase(s, W(A().sUserDN)), 0) << N(s);
    // Named by SID this time, where the owner was named by DN; both have to arrive at the number
    // stored in the directory.
    ASSERT_EQ(fs::SetFSObjectOwner(x, sFile, false, A().sGroupSID, fs::fs_owner_kind_primary_group, false),
              0);
    ASSERT_EQ(::stat(xFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, A().nGid);

    // The owner's entry (rw-) by DN, account name and SID text.
    ::chmod(xFile.c_str(), 0640);
    // The mode was just set outright, so the rights expected here don't depend on the umask the
    // file was created with.
    for (const VLStringWCHAR& sTrustee :
         {W(A().sUserDN), W(Dc().netbios_domain + "\\" + A().sUser), A().sUserSID}) {
        ASSERT_EQ(fs::GetFSObjectTrusteeRightsAssigned(x, sFile, false, sTrustee, s, false), 0)
            << N(sTrustee);
        EXPECT_EQ(s, u"RW") << N(sTrustee);
        ASSERT_EQ(fs::GetFSObjectTrusteeRightsEffective(x, sFile, false, sTrustee, s, false), 0)
            << N(sTrustee);
        EXPECT_EQ(s, u"RW") << N(sTrustee);
    }
    // The group's entry (r--) is not its member's, and the other way round.
    ASSERT_EQ(fs::GetFSObjectTrusteeRightsAssigned(x, sFile, false, W(A().sGroupDN), s, false), 0);
    EXPECT_EQ(s, u"R");
}

// A transform's match rule names directory accounts by pattern: normalizing
// it against a file owned by the test user adds a rule for that user, whose
// SID then maps to the rule's target; the group owner matches no pattern.
TEST_F(FsPrincipal, TransformMatchRulesExpandToTheFileOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    namespace sfs = std::filesystem;
    const sfs::path xFile = sfs::path(QV_BINARY_DIR) / ("qv-match-" + std::to_string(::getpid()));
    std::ofstream(xFile) << "x";
    struct Cleanup {
        sfs::path x;
        ~Cleanup() { sfs::remove(x); }
    } xCleanup{xFile};
    // Has to come before Normalize, which takes the accounts to match from the file's owner and
    // group.
    ASSERT_EQ(::chown(xFile.c_str(), A().nUid, A().nGid), 0);
    // Parts the pattern from its target SID within one ListItem.
    const VLStringWCHAR sSep(1, u'\u0004');
    fs::VLSecurityTransformEx x;
    // The pattern is in upper case and the account name begins in lower case, so this also shows
    // that matching ignores case.
    ASSERT_EQ(
        x.LoadFromXML(u"<SecurityTransform><Version>2</Version><OwnerMatchList><ListItem>QVFSU*" + sSep +
                      u"S-1-5-32-544</ListItem></OwnerMatchList><GroupOwnerMatchList><ListItem>nomatch*" +
                      sSep + u"S-1-5-18</ListItem></GroupOwnerMatchList></SecurityTransform>"),
        0);
    const fs::VLFSContext& c = fs::DefaultFSContext();
    // The destination path is only named; the test creates no such file.
    ASSERT_EQ(x.Normalize(c, W(xFile.string()), c, W(xFile.string() + ".copy")), 0);
    VLStringWCHAR sOut;
    std::uint32_t nFormat = 0;
    // The SID itself is in no loaded rule, only the pattern is, so the mapping works only through
    // the rule that Normalize added.
    ASSERT_EQ(x.TransformSecurityPrincipal(u"", c, fs::fs_security_principal_type_owner, A().sUserSID, 8,
                                           sOut, nFormat),
              0);
    EXPECT_EQ(sOut, u"S-1-5-32-544");
    EXPECT_EQ(nFormat, 8u);
    ASSERT_EQ(x.TransformSecurityPrincipal(u"", c, fs::fs_security_principal_type_group_owner, A().sGroupSID,
                                           8, sOut, nFormat),
              0);
    // Without a matching rule the principal comes back unchanged, and not as the S-1-5-18 of the
    // rule that didn't match.
    EXPECT_EQ(sOut, A().sGroupSID);
}

}  // namespace
