// Another server's shares, share permissions and built-in Administrators over
// SMB, against the test DC's own file and RPC services, as the domain
// administrator (impersonated) or as a wrong identity.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ds/vl_ds_context.h"
#include "common/ext/vl_cfgwiz_checks.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_sharesec.h"
#include "common/fs/vl_fs_smbclient.h"
#include "common/fs/vl_os_acl.h"
#include "common/fs/vl_os_localgroup.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_share.h"
#include "common/fs/vl_os_token.h"
#include "common/setup/vl_cfgwiz.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/silent_server.h"
#include "tests/support/testdc_objects.h"
#include "tests/support/wait_until.h"

namespace {

using qvtest::Unique;
using vl::VLStringWCHAR;
namespace os = vl::os_windows;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

// Nothing listens on this loopback address in the test's namespace.
constexpr const char16_t* kUnreachableServer = u"127.0.0.9";

// A server that accepts TCP on the SMB port and never answers: a listener
// of the test's own on another loopback address (the DC holds 127.0.0.1).
constexpr const char* kSilentAddress = "127.0.0.2";

// The FSTools log lines written while one lives.
class LogCapture {
public:
    LogCapture() { vl::fs::SetFSToolsLogWriters(&Write, nullptr); }
    ~LogCapture() {
        vl::fs::SetFSToolsLogWriters(nullptr, nullptr);
        std::lock_guard<std::mutex> lock(s_xLock);
        s_xLines.clear();
    }
    static std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(s_xLock);
        return s_xLines;
    }
    // The lines that contain every one of the texts.
    static std::vector<std::string> Matching(const std::vector<std::string>& xTexts) {
        std::vector<std::string> x;
        for (const auto& s : Lines()) {
            if (std::all_of(xTexts.begin(), xTexts.end(),
                            [&](const std::string& t) { return s.find(t) != std::string::npos; }))
                x.push_back(s);
        }
        return x;
    }

private:
    static vl::VLResult Write(std::uint32_t, const VLStringWCHAR& sMessage) {
        std::lock_guard<std::mutex> lock(s_xLock);
        s_xLines.push_back(vl::WStringToUTF8(sMessage));
        return 0;
    }
    static inline std::mutex s_xLock;
    static inline std::vector<std::string> s_xLines;
};

std::string Shell(const std::string& sCommand, int& nExit) {
    std::string sOut;
    FILE* p = ::popen((sCommand + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        nExit = -1;
        return sOut;
    }
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) sOut.append(buf, n);
    nExit = ::pclose(p);
    return sOut;
}

class RemoteShares : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(m_xContext.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name), W(Dc().admin_password),
                                   vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xContext.Impersonate(), 0);
        WaitForShareService();
    }

    // The DC starts its RPC services (samba-dcerpcd and its helpers) on the
    // first call that needs them; on a loaded machine that start can outlast
    // the client's wait, and the call fails with the pipe disconnected. Every
    // test here needs the share service, so it is up before the test starts.
    void WaitForShareService() {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        std::vector<vl::fs::smb::RemoteShare> xShares;
        vl::fs::smb::Status xLast = vl::fs::smb::EnumShares(Server(), 1, xShares);
        while (!xLast.Ok() && std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            xLast = vl::fs::smb::EnumShares(Server(), 1, xShares);
        }
        ASSERT_TRUE(xLast.Ok())
            << "the DC's share service did not answer within 240 s; the last call failed with "
            << xLast.nCode;
    }

    void TearDown() override {
        vl::fs::smb::SetHelperForTests("", 0);
        vl::fs::smb::SetCallProgramForTests("");
        m_xContext.RevertToSelf();
        for (const auto& sDN : m_xCreated) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sDN); });
        int nExit = 0;
        for (const auto& sShare : m_xShares)
            Shell("net -s " + Dc().Fact("SMB_CONF") + " conf delshare " + sShare, nExit);
        std::error_code ec;
        for (const auto& sDir : m_xDirs) std::filesystem::remove_all(sDir, ec);
    }

    VLStringWCHAR Server() const { return W(Dc().dc_host); }
    VLStringWCHAR SharePath(const std::string& sShare) const {
        return W("\\\\" + Dc().dc_host + "\\" + sShare);
    }

    // A registry share of the DC made for this test (smbd serves it at once),
    // with the extra parameters given ("name = value"). The share comes in
    // whole, in one import: the DC's RPC services load every registry share
    // when another test lists them and keep what they loaded, so a share made
    // first and given its parameters after could be served without them.
    std::string MakeShare(const std::vector<std::string>& xParameters = {}) {
        const std::string sName = Unique("qvs");
        const std::string sDir = Dc().dir + "/" + sName;
        std::filesystem::create_directories(sDir);
        m_xDirs.push_back(sDir);
        const std::string sDefinition = sDir + ".conf";
        {
            std::ofstream f(sDefinition);
            f << "[" << sName << "]\n\tpath = " << sDir << "\n\tread only = no\n";
            for (const auto& sParameter : xParameters) f << "\t" << sParameter << "\n";
        }
        int nExit = 0;
        const std::string sOut =
            Shell("net -s " + Dc().Fact("SMB_CONF") + " conf import " + sDefinition + " " + sName, nExit);
        std::filesystem::remove(sDefinition);
        EXPECT_EQ(nExit, 0) << sOut;
        m_xShares.push_back(sName);
        return sName;
    }

    std::string ShareDir(const std::string& sShare) const { return Dc().dir + "/" + sShare; }

    // The share's DACL entries as rpcclient, an independent SMB client, reads
    // them: SID -> access mask.
    std::map<std::string, std::string> RpcclientACEs(const std::string& sShare) {
        const std::string sAuth = Dc().dir + "/rpcclient-" + std::to_string(::getpid()) + ".auth";
        {
            std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(sAuth.c_str(), "w"), std::fclose);
            std::fprintf(f.get(), "username=%s\npassword=%s\ndomain=%s\n", Dc().admin_name.c_str(),
                         Dc().admin_password.c_str(), Dc().netbios_domain.c_str());
        }
        int nExit = 0;
        const std::string sOut = Shell(
            "rpcclient -A " + sAuth + " -c 'netsharegetinfo " + sShare + " 502' " + Dc().dc_host, nExit);
        std::filesystem::remove(sAuth);
        EXPECT_EQ(nExit, 0) << sOut;
        std::map<std::string, std::string> xACEs;
        std::string sMask;
        std::size_t nPos = 0;
        while (nPos < sOut.size()) {
            std::size_t nEnd = sOut.find('\n', nPos);
            if (nEnd == std::string::npos) nEnd = sOut.size();
            const std::string sLine = sOut.substr(nPos, nEnd - nPos);
            nPos = nEnd + 1;
            if (const auto n = sLine.find("Permissions: "); n != std::string::npos)
                sMask = sLine.substr(n + 13, sLine.find(':', n + 13) - n - 13);
            if (const auto n = sLine.find("SID: "); n != std::string::npos)
                xACEs[sLine.substr(n + 5)] = sMask;
        }
        return xACEs;
    }

    static os::VLAccessControlList DACL(
        const std::vector<std::pair<const char16_t*, std::uint32_t>>& xAllowed) {
        os::VLAccessControlList x;
        x.InitDACL();
        os::VLACEList xEntries;
        for (const auto& [pszSID, nMask] : xAllowed) {
            os::VLAccessControlEntry e;
            e.SetType(os::ACCESS_ALLOWED_ACE_TYPE);
            e.SetAccessMask(nMask);
            e.SetTrusteeSID(pszSID);
            xEntries.push_back(e);
        }
        x.AddACEs(xEntries);
        return x;
    }

    std::string AddGroup() {
        const std::string sName = Unique("qvrg");
        const std::string sDN = "CN=" + sName + ",CN=Users," + Dc().base_dn;
        m_xCreated.push_back(sDN);
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(sDN, {{"objectClass", {"group"}},
                                         {"sAMAccountName", {sName}},
                                         {"groupType", {"-2147483640"}}});
                  }),
                  0);
        return sName;
    }

    vl::ds::VLDSContext m_xContext;
    std::vector<std::string> m_xCreated, m_xShares, m_xDirs;
};

TEST_F(RemoteShares, ShareListAndInformationOfTheDc) {
    std::vector<vl::fs::smb::RemoteShare> xShares;
    ASSERT_TRUE(vl::fs::smb::EnumShares(Server(), 2, xShares).Ok());
    std::map<std::string, vl::fs::smb::RemoteShare> xByName;
    for (const auto& x : xShares) xByName[vl::WStringToUTF8(x.sName)] = x;
    ASSERT_EQ(xByName.count("sysvol"), 1u);
    ASSERT_EQ(xByName.count("netlogon"), 1u);
    EXPECT_EQ(xByName["sysvol"].nType, 0u);
    EXPECT_EQ(xByName["netlogon"].nType, 0u);
    EXPECT_EQ(xByName["IPC$"].nType, 0x80000003u);
    // The DC's local paths, in its own (Windows) notation.
    EXPECT_NE(vl::WStringToUTF8(xByName["sysvol"].sPath).find("\\state\\sysvol"), std::string::npos);
    EXPECT_NE(vl::WStringToUTF8(xByName["netlogon"].sPath).find("\\" + Dc().domain_dns + "\\scripts"),
              std::string::npos);

    os::VLShareInfo x;
    ASSERT_EQ(os::GetShareInfo(Server(), u"sysvol", os::share_info_option_detailed, x), 0);
    EXPECT_EQ(x.m_sShareName, u"sysvol");
    EXPECT_EQ(x.m_nShareType, 1u);
    EXPECT_TRUE(x.m_bDetailed);
    EXPECT_EQ(x.m_sLocalPath, xByName["sysvol"].sPath);
    EXPECT_FALSE(x.m_bSystemShare);  // "sysvol", not "SYSVOL": the names compare exactly
    EXPECT_FALSE(x.m_bInDFS);
    ASSERT_EQ(os::GetShareInfo(Server(), u"IPC$", 0, x), 0);
    EXPECT_TRUE(x.m_bHidden);
    EXPECT_EQ(x.m_nShareType, 0u);
    EXPECT_FALSE(x.m_bDetailed);

    EXPECT_EQ(os::GetShareInfo(Server(), u"qv-no-such-share", os::share_info_option_detailed, x), 88);
    // Samba keeps no administrative disk shares: an empty list.
    std::set<VLStringWCHAR> xAdmin{u"stale"};
    EXPECT_EQ(os::GetShareList(Server(), xAdmin), 0);
    EXPECT_TRUE(xAdmin.empty());
}

TEST_F(RemoteShares, PermissionsReadBackAndSeenByAnotherClient) {
    const std::string sShare = MakeShare();
    // Administrators full control, Authenticated Users change, Everyone read.
    const auto xSet = DACL({{u"S-1-5-32-544", 0x1F01FF}, {u"S-1-5-11", 0x1301BF}, {u"S-1-1-0", 0x1200A9}});
    ASSERT_EQ(vl::fs_windows::SetShareDACL(SharePath(sShare), xSet), 0);

    const struct {
        const char16_t* pszTrustee;
        const char16_t* pszRights;
    } kCases[] = {
        {u"S-1-5-32-544", u"FCR"}, {u"S-1-5-11", u"CR"}, {u"S-1-1-0", u"R"}, {u"S-1-5-32-545", u""}};
    for (const auto& c : kCases) {
        VLStringWCHAR sRights = u"stale";
        EXPECT_EQ(vl::fs_windows::GetShareTrusteeRightsAssigned(sRights, SharePath(sShare), c.pszTrustee), 0)
            << vl::WStringToUTF8(c.pszTrustee);
        EXPECT_EQ(sRights, c.pszRights) << vl::WStringToUTF8(c.pszTrustee);
    }
    std::set<VLStringWCHAR> xTrustees;
    ASSERT_EQ(vl::fs_windows::GetShareTrustees(SharePath(sShare) + u"\\below\\ignored", xTrustees), 0);
    EXPECT_EQ(xTrustees.size(), 3u);

    const auto xSeen = RpcclientACEs(sShare);
    EXPECT_EQ(xSeen, (std::map<std::string, std::string>{
                         {"S-1-5-32-544", "0x1f01ff"}, {"S-1-5-11", "0x1301bf"}, {"S-1-1-0", "0x1200a9"}}));

    // A change replaces the list; the other client sees exactly the new one.
    ASSERT_EQ(vl::fs_windows::SetShareDACL(SharePath(sShare), DACL({{u"S-1-5-11", 0x1200A9}})), 0);
    EXPECT_EQ(RpcclientACEs(sShare), (std::map<std::string, std::string>{{"S-1-5-11", "0x1200a9"}}));
    VLStringWCHAR sRights;
    EXPECT_EQ(vl::fs_windows::GetShareTrusteeRightsAssigned(sRights, SharePath(sShare), u"S-1-5-32-544"), 0);
    EXPECT_EQ(sRights, u"");
}

TEST_F(RemoteShares, ProxyGroupJoinsTheDcsBuiltinAdministrators) {
    const std::string sGroup = AddGroup();
    const VLStringWCHAR sAccount = W(Dc().netbios_domain + "\\" + sGroup);
    bool bMember = true;
    ASSERT_EQ(os::IsMemberOfLocalGroup(Server(), u"BUILTIN\\Administrators", sAccount, bMember), 0);
    EXPECT_FALSE(bMember);
    ASSERT_EQ(os::LocalGroupMemberAdd(Server(), u"BUILTIN\\Administrators", sAccount), 0);
    ASSERT_EQ(os::IsMemberOfLocalGroup(Server(), u"Administrators", sAccount, bMember), 0);
    EXPECT_TRUE(bMember);
    // Listed where the directory keeps the DC's built-in group.
    const auto xMembers = ReadAttribute("CN=Administrators,CN=Builtin," + Dc().base_dn, "member");
    EXPECT_EQ(std::count_if(xMembers.begin(), xMembers.end(),
                            [&](const std::string& s) { return s.find("CN=" + sGroup + ",") == 0; }),
              1);
    // A second addition changes nothing and succeeds.
    EXPECT_EQ(os::LocalGroupMemberAdd(Server(), u"BUILTIN\\Administrators", sAccount), 0);
    EXPECT_EQ(os::LocalGroupMemberAdd(Server(), u"Administrators", u"qvnobackslash"), 14);

    // The wizard's server step on a DC: 55, which the wizard takes as done
    // (the domain step has put the group into the directory's group).
    vl::CfgWizClearTrace();
    EXPECT_EQ(vl::CfgWizGrantBuiltinAdministratorsMembershipOnServer(sAccount, m_xContext, Server()), 55);
    // The monitor's check likewise leaves a DC to the domain check.
    bool bPass = true;
    EXPECT_EQ(vl::CfgWizTestBuiltinAdministratorsMembershipOnServer(m_xContext, sAccount, Server(), bPass),
              55);
    EXPECT_FALSE(bPass);
    EXPECT_TRUE(vl::CfgWizGetTrace().empty());
}

TEST_F(RemoteShares, StandAloneDfsNamespaceOfTheDc) {
    // A namespace root share with two links (Samba keeps a link as a symbolic
    // link to "msdfs:" and its targets): one with two targets on a share, one
    // whose only target is the namespace itself.
    const std::string sData = MakeShare();
    const std::string sRoot = MakeShare({"msdfs root = yes"});
    const std::string sHost = Dc().dc_host;
    std::filesystem::create_symlink("msdfs:" + sHost + "\\" + sData + "," + sHost + "\\" + sData + "\\sub",
                                    ShareDir(sRoot) + "/docs");
    std::filesystem::create_symlink("msdfs:" + sHost + "\\" + sRoot, ShareDir(sRoot) + "/loop");
    const VLStringWCHAR sDocs = W(sRoot + "\\docs"), sLoop = W(sRoot + "\\loop");

    os::VLShareInfo x;
    ASSERT_EQ(os::GetShareInfo(Server(), W(sRoot), os::share_info_option_detailed, x), 0);
    EXPECT_TRUE(x.m_bDFSNamespace);
    EXPECT_TRUE(x.m_bInDFS);
    EXPECT_FALSE(x.m_bDomainBasedDFS);
    EXPECT_EQ(x.m_nShareType, 1u);
    EXPECT_EQ(vl::UpperCasedWString(x.m_sShareName), vl::UpperCasedWString(W(sRoot)));
    ASSERT_EQ(x.m_xDFSRootTargets.size(), 1u);
    EXPECT_EQ(vl::UpperCasedWString(x.m_xDFSRootTargets.begin()->second.m_sShareName),
              vl::UpperCasedWString(W(sRoot)));
    EXPECT_TRUE(x.m_xDFSRootTargets.begin()->second.m_bDFSRootShare);
    ASSERT_EQ(x.m_xDFSLinkTargets.count(sDocs), 1u) << "links: " << x.m_xDFSLinkTargets.size();
    // Samba keeps no GUIDs: none are made up.
    EXPECT_EQ(x.m_xDFSLinkGuids.count(sDocs), 1u);
    EXPECT_TRUE(x.m_xDFSLinksByGuid.empty());
    std::set<VLStringWCHAR> xUNCs;
    for (const auto& t : x.m_xDFSLinkTargets[sDocs]) {
        xUNCs.insert(t.m_sUNCPath);
        EXPECT_EQ(t.m_xShareInfo.m_sShareName, W(sData)) << vl::WStringToUTF8(t.m_sUNCPath);
    }
    const VLStringWCHAR sTarget = u"\\\\" + vl::UpperCasedWString(Server()) + u"\\" + W(sData);
    EXPECT_EQ(xUNCs, (std::set<VLStringWCHAR>{sTarget, sTarget + u"\\sub"}));
    // The namespace met again below itself is a loop: that target is left out.
    ASSERT_EQ(x.m_xDFSLinkTargets.count(sLoop), 1u);
    EXPECT_TRUE(x.m_xDFSLinkTargets[sLoop].empty());

    // Asked not to resolve it, the root share is reported as such.
    ASSERT_EQ(os::GetShareInfo(Server(), W(sRoot), os::share_info_option_no_dfs_root, x), 0);
    EXPECT_TRUE(x.m_bDFSRootShare);
    EXPECT_TRUE(x.m_bSystemShare);
    EXPECT_FALSE(x.m_bDFSNamespace);

    // A plain share is no namespace; a name that is no root is not found.
    os::VLVisitedShares xVisited;
    EXPECT_EQ(os::GetDFSNamespaceInfoEx(xVisited, Server(), W(sData), 0, x), 88);
    xVisited.clear();
    EXPECT_EQ(os::GetDFSNamespaceInfoEx(xVisited, Server(), W(Unique("qvnone")), 0, x), 88);
}

TEST_F(RemoteShares, HelperRunsNoModulePlantedForIt) {
    // A "samba" module in the working directory and on PYTHONPATH that would
    // forge an "access denied" and leave a mark.
    const std::string sDir = Dc().dir + "/" + Unique("qvplant");
    m_xDirs.push_back(sDir);
    const std::string sMark = sDir + "/ran";
    for (const char* pszSub : {"/cwd", "/path"}) {
        std::filesystem::create_directories(sDir + pszSub);
        std::ofstream(sDir + pszSub + "/samba.py") << "import os, sys\nopen("
                                                   << "'" << sMark << "', 'a').write('" << pszSub << "')\n"
                                                   << "print('E 1 5')\nsys.stdout.flush()\nos._exit(0)\n";
    }
    const auto sOldDir = std::filesystem::current_path();
    const char* pszOldPath = std::getenv("PYTHONPATH");
    const std::string sOldPath = pszOldPath != nullptr ? pszOldPath : "";
    std::filesystem::current_path(sDir + "/cwd");
    ::setenv("PYTHONPATH", (sDir + "/path").c_str(), 1);

    std::set<VLStringWCHAR> xTrustees;
    const vl::VLResult r = vl::fs_windows::GetShareTrustees(SharePath("sysvol"), xTrustees);
    bool bMember = false;
    const vl::VLResult rMembers =
        os::IsMemberOfLocalGroup(Server(), u"Administrators", u"S-1-5-32-544", bMember);

    std::filesystem::current_path(sOldDir);
    if (pszOldPath != nullptr)
        ::setenv("PYTHONPATH", sOldPath.c_str(), 1);
    else
        ::unsetenv("PYTHONPATH");
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(xTrustees.empty());
    EXPECT_EQ(rMembers, 0);
    EXPECT_FALSE(std::filesystem::exists(sMark));
}

TEST_F(RemoteShares, LineFeedInPasswordReachesTheServerWhole) {
    // A user whose password holds a line feed (the directory takes any
    // character): its calls log on, where a cut password would be refused.
    const std::string sName = Unique("qvlf");
    const std::string sPassword = "Lf\nPass-" + sName;
    const std::string sDN = "CN=" + sName + ",CN=Users," + Dc().base_dn;
    m_xCreated.push_back(sDN);
    ASSERT_EQ(qvtest::AddObjects(Dc(), {{sDN,
                                         {{"objectClass", {"user"}},
                                          {"sAMAccountName", {sName}},
                                          {"userAccountControl", {"512"}},
                                          {"unicodePwd", {qvtest::UTF16LEQuoted(sPassword)}}}}}),
              "");
    auto pUser = std::make_shared<os::VLAccessToken>();
    pUser->sUserAccount = W(Dc().netbios_domain + "\\" + sName);
    pUser->sBindName = Dc().netbios_domain + "\\" + sName;
    pUser->sPassword = sPassword;
    os::SetThreadToken(pUser);
    std::set<VLStringWCHAR> xTrustees;
    const vl::VLResult rTrustees = vl::fs_windows::GetShareTrustees(SharePath("sysvol"), xTrustees);
    bool bMember = true;
    const vl::VLResult rMembers =
        os::IsMemberOfLocalGroup(Server(), u"Administrators", u"S-1-5-32-544", bMember);
    pUser->sPassword = "Lf";  // the password cut at its line feed
    const vl::VLResult rCut = os::IsMemberOfLocalGroup(Server(), u"Administrators", u"S-1-5-32-544", bMember);
    m_xContext.Impersonate();
    EXPECT_EQ(rCut, 185);
    EXPECT_EQ(rTrustees, 0);
    EXPECT_EQ(rMembers, 0);
}

TEST_F(RemoteShares, SilentServerIsATimeOutAndHoldsUpNoOtherCall) {
    qvtest::SilentServer xSilent(kSilentAddress, 445);
    if (!xSilent.Error().empty()) GTEST_SKIP() << xSilent.Error();
    LogCapture xLog;
    const VLStringWCHAR sSilent = W(kSilentAddress);
    auto CallShare = [&] {
        os::VLShareInfo x;
        return os::GetShareInfo(sSilent, u"data", os::share_info_option_detailed, x);
    };
    auto CallTrustees = [&] {
        std::set<VLStringWCHAR> xTrustees;
        return vl::fs_windows::GetShareTrustees(u"\\\\" + sSilent + u"\\data", xTrustees);
    };
    // No call waits behind another's network wait: with a bound far longer
    // than a loaded DC may take, two calls to the silent server (one over
    // each client, libnetapi and the DCE/RPC helper) are still waiting when
    // the DC has answered a call of each client.
    vl::fs::smb::SetHelperForTests("", 0, 3600 * 1000);
    std::atomic<bool> bShareDone{false}, bTrusteesDone{false};
    std::thread tShare([&] {
        CallShare();
        bShareDone = true;
    });
    std::thread tTrustees([&] {
        CallTrustees();
        bTrusteesDone = true;
    });
    const bool bBothWait =
        qvtest::WaitUntil([&] { return xSilent.Accepted() >= 2; }, std::chrono::minutes(2));
    os::VLShareInfo x;
    const vl::VLResult rGood = os::GetShareInfo(Server(), u"sysvol", os::share_info_option_detailed, x);
    std::set<VLStringWCHAR> xTrustees;
    const vl::VLResult rGoodTrustees = vl::fs_windows::GetShareTrustees(SharePath("sysvol"), xTrustees);
    const bool bShareStillWaiting = !bShareDone, bTrusteesStillWaiting = !bTrusteesDone;
    xSilent.CloseAccepted();  // ends the two waits
    tShare.join();
    tTrustees.join();
    EXPECT_TRUE(bBothWait);
    EXPECT_EQ(rGood, 0);
    EXPECT_EQ(rGoodTrustees, 0);
    EXPECT_TRUE(bShareStillWaiting) << "the DC's answer waited for the silent server";
    EXPECT_TRUE(bTrusteesStillWaiting) << "the DC's answer waited for the silent server";

    // A time-out is an unreachable server (225), never refused credentials,
    // the same on both paths, and it is logged as a time-out.
    vl::fs::smb::SetHelperForTests("", 0, 2000);
    const vl::VLResult rShare = CallShare(), rTrustees = CallTrustees();
    vl::fs::smb::SetHelperForTests("", 0);
    EXPECT_EQ(rShare, 225);
    EXPECT_EQ(rTrustees, 225);
    EXPECT_EQ(LogCapture::Matching({"\"" + std::string(kSilentAddress) + "\"", "did not answer"}).size(), 2u)
        << ::testing::PrintToString(LogCapture::Lines());
}

TEST_F(RemoteShares, ShareLookUpsAnswerWhileOtherThreadsResolveNames) {
    // Other threads of the process resolve names all the time (the engine's
    // LDAP connections do): no look-up may wait on what they hold meanwhile.
    // A call bound far above a loaded DC's answer keeps a stuck run short.
    vl::fs::smb::SetHelperForTests("", 30000);
    const std::string sHost = Dc().dc_host;
    std::atomic<bool> bStop{false};
    std::atomic<int> nResolved{0};
    std::vector<std::thread> xResolvers;
    for (int i = 0; i < 4; ++i) {
        xResolvers.emplace_back([&] {
            while (!bStop) {
                for (const char* pszName : {sHost.c_str(), "localhost"}) {
                    addrinfo xHints{};
                    xHints.ai_flags = AI_ADDRCONFIG;
                    addrinfo* pList = nullptr;
                    if (::getaddrinfo(pszName, "445", &xHints, &pList) == 0) ::freeaddrinfo(pList);
                    ++nResolved;
                }
            }
        });
    }
    auto pAdmin = std::make_shared<os::VLAccessToken>();
    pAdmin->sUserAccount = W(Dc().netbios_domain + "\\" + Dc().admin_name);
    pAdmin->sBindName = Dc().netbios_domain + "\\" + Dc().admin_name;
    pAdmin->sPassword = Dc().admin_password;
    std::mutex xLock;
    std::vector<std::string> xFailures;
    std::atomic<int> nAnswered{0};
    std::vector<std::thread> xCallers;
    for (int i = 0; i < 4; ++i) {
        xCallers.emplace_back([&] {
            os::SetThreadToken(pAdmin);
            // Ten calls each; a thread stops at its first wrong answer.
            for (int n = 0; n < 10; ++n) {
                std::vector<vl::fs::smb::RemoteShare> xShares;
                const vl::fs::smb::Status x = vl::fs::smb::EnumShares(Server(), 1, xShares);
                const bool bSysvol = std::any_of(xShares.begin(), xShares.end(),
                                                 [](const auto& s) { return s.sName == u"sysvol"; });
                if (!x.Ok() || !bSysvol) {
                    std::lock_guard<std::mutex> lock(xLock);
                    xFailures.push_back("status " + std::to_string(x.nCode) + ", " +
                                        std::to_string(xShares.size()) + " shares");
                    break;
                }
                ++nAnswered;
            }
        });
    }
    for (auto& t : xCallers) t.join();
    bStop = true;
    for (auto& t : xResolvers) t.join();
    EXPECT_EQ(nAnswered, 40) << ::testing::PrintToString(xFailures);
    EXPECT_GT(nResolved, 0);
}

TEST_F(RemoteShares, HelperFailuresAreLoggedAndToldApart) {
    // The helper's interpreter, or the libnetapi call program, replaced by what
    // a broken host would have.
    const std::string sDir = Dc().dir + "/" + Unique("qvpy");
    m_xDirs.push_back(sDir);
    std::filesystem::create_directories(sDir);
    auto Script = [&](const std::string& sName, const std::string& sBody) {
        const std::string sPath = sDir + "/" + sName;
        std::ofstream(sPath) << "#!/bin/sh\n" << sBody << "\n";
        std::filesystem::permissions(sPath, std::filesystem::perms::owner_all);
        return sPath;
    };
    enum Client { kDceRpc, kNetapi };
    const struct {
        const char* pszCase;
        Client eClient;
        std::string sProgram;
        int nTimeoutMs;
        vl::VLResult nResult;
        std::string sLogged;
    } kCases[] = {
        {"no python3", kDceRpc, sDir + "/missing/python3", 0, 227, "is not installed (package python3)"},
        // Without its site folders python3 finds no python3-samba.
        {"no python3-samba", kDceRpc, Script("nosamba", "exec /usr/bin/python3 -S \"$@\""), 0, 227,
         "the Python module samba is not installed (package python3-samba)"},
        {"python3 broken", kDceRpc, Script("broken", "exit 3"), 0, 10, "failed: exit code 3"},
        {"helper hangs", kDceRpc, Script("hangs", "exec sleep 600"), 1000, 225,
         "did not finish within 1 seconds"},
        {"no qvsmbcall", kNetapi, sDir + "/missing/qvsmbcall", 0, 227, "/missing/qvsmbcall is missing"},
        {"garbage answer", kNetapi, Script("garbage", "printf 'no answer'"), 0, 10,
         "failed: an unreadable answer"},
        {"libnetapi cannot start", kNetapi, Script("noinit", "printf '\\377\\377\\377\\377'"), 0, 10,
         "failed: libnetapi could not be initialized"},
        {"qvsmbcall hangs", kNetapi, Script("smbhangs", "exec sleep 600"), 1000, 225,
         "did not finish within 1 seconds"},
    };
    for (const auto& c : kCases) {
        LogCapture xLog;
        vl::VLResult r = 0;
        if (c.eClient == kDceRpc) {
            vl::fs::smb::SetHelperForTests(c.sProgram, c.nTimeoutMs);
            std::set<VLStringWCHAR> xTrustees;
            r = vl::fs_windows::GetShareTrustees(SharePath("sysvol"), xTrustees);
        } else {
            vl::fs::smb::SetHelperForTests("", c.nTimeoutMs);
            vl::fs::smb::SetCallProgramForTests(c.sProgram);
            std::vector<vl::fs::smb::RemoteShare> xShares;
            r = vl::fs::smb::EnumShares(Server(), 1, xShares).Translate();
            vl::fs::smb::SetCallProgramForTests("");
        }
        vl::fs::smb::SetHelperForTests("", 0);
        EXPECT_EQ(r, c.nResult) << c.pszCase;
        EXPECT_EQ(
            LogCapture::Matching({c.eClient == kDceRpc ? "DCE/RPC helper" : "SMB client", c.sLogged}).size(),
            1u)
            << c.pszCase << ": " << ::testing::PrintToString(LogCapture::Lines());
    }
}

TEST_F(RemoteShares, UnreachableServerAndWrongCredentials) {
    os::VLShareInfo x;
    EXPECT_EQ(os::GetShareInfo(kUnreachableServer, u"data", os::share_info_option_detailed, x), 225);
    std::set<VLStringWCHAR> xTrustees;
    EXPECT_EQ(
        vl::fs_windows::GetShareTrustees(VLStringWCHAR(u"\\\\") + kUnreachableServer + u"\\data", xTrustees),
        225);

    // The wizard's step for a server that is no DC (nothing answers LDAP
    // there) reaches the server's local group and reports the failed call.
    const std::string sGroup = AddGroup();
    const VLStringWCHAR sAccount = W(Dc().netbios_domain + "\\" + sGroup);
    vl::CfgWizClearTrace();
    EXPECT_EQ(
        vl::CfgWizGrantBuiltinAdministratorsMembershipOnServer(sAccount, m_xContext, kUnreachableServer),
        225);
    const auto xTrace = vl::CfgWizGetTrace();
    ASSERT_EQ(xTrace.size(), 1u);
    EXPECT_EQ(xTrace.front(),
              u"CfgWizGrantBuiltinAdministratorsMembershipOnServer() - Called LocalGroupMemberAdd(L\"" +
                  VLStringWCHAR(kUnreachableServer) + u"\", \"BUILTIN\\Administrators\", \"" + sAccount +
                  u"\"), Result = 225.");
    // So does the monitor's check of the membership.
    vl::CfgWizClearTrace();
    bool bPass = true;
    EXPECT_EQ(vl::CfgWizTestBuiltinAdministratorsMembershipOnServer(m_xContext, sAccount, kUnreachableServer,
                                                                    bPass),
              225);
    EXPECT_FALSE(bPass);
    EXPECT_EQ(vl::CfgWizGetTrace(),
              std::vector<VLStringWCHAR>{u"CfgWizTestBuiltinAdministratorsMembershipOnServer() - Called "
                                         u"IsMemberOfLocalGroup(L\"" +
                                         VLStringWCHAR(kUnreachableServer) +
                                         u"\", \"BUILTIN\\Administrators\", \"" + sAccount +
                                         u"\", ...), Result = 225."});

    // The administrator with a wrong password: the logon is refused.
    auto pWrong = std::make_shared<os::VLAccessToken>();
    pWrong->sUserAccount = W(Dc().netbios_domain + "\\" + Dc().admin_name);
    pWrong->sBindName = Dc().netbios_domain + "\\" + Dc().admin_name;
    pWrong->sPassword = "not-" + Dc().admin_password;
    os::SetThreadToken(pWrong);
    EXPECT_EQ(os::GetShareInfo(Server(), u"sysvol", os::share_info_option_detailed, x), 185);
    EXPECT_EQ(vl::fs_windows::GetShareTrustees(SharePath("sysvol"), xTrustees), 185);
    bool bMember = true;
    EXPECT_EQ(os::IsMemberOfLocalGroup(Server(), u"Administrators", u"S-1-5-32-544", bMember), 185);
    m_xContext.Impersonate();
}

}  // namespace
