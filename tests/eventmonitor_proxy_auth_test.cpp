// The proxy account's checks and logon against the test domain controller:
// the setup checks one by one, then EventGlobals::AuthenticateProxy end to
// end on a proxy set up as the engine's wizard does. The checking context is
// the process identity (the join file's computer account); the local rights
// store lives in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_modify.h"
#include "common/ext/vl_cfgwiz_checks.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_sid.h"
#include "common/net/vl_salt_state.h"
#include "common/setup/vl_cfgwiz.h"
#include "eventmonitor/detect/ev_event_monitor.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/link/ev_proxy_auth.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ev_test_support.h"
#include "tests/support/ds_test_util.h"

namespace {

using qvtest::Unique;
using vl::VLResult;
using vl::VLStringWCHAR;
using vl::qv::event_monitor::EventGlobals;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

std::vector<std::string> Trace() {
    std::vector<std::string> x;
    for (const auto& s : vl::CfgWizGetTrace()) x.push_back(vl::WStringToUTF8(s));
    return x;
}

bool Has(const std::vector<std::string>& xLines, const std::string& sPart) {
    for (const auto& s : xLines)
        if (s.find(sPart) != std::string::npos) return true;
    return false;
}

class ProxyAuth : public qvtest::WizardDcTest {
protected:
    ProxyAuth() : WizardDcTest("qv_proxyauth") {}

    void TearDown() override {
        vl::qv::event_monitor::SetServerIsDCProbe(nullptr);
        vl::CfgWizSetObjectReader(nullptr);
        WizardDcTest::TearDown();
    }

    void SetUAC(const std::string& sName, std::uint32_t nUAC) {
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(
                          UsersDN(sName),
                          {{vl::adsi::ModOp::Replace, "userAccountControl", {std::to_string(nUAC)}}});
                  }),
                  0);
    }
    void SetPassword(const std::string& sName, const VLStringWCHAR& sPassword) {
        ASSERT_EQ(vl::ds_ad::SetUserPassword(m_xAdminContext,
                                             vl::ds_ad::VLADsPath(W("LDAP://" + UsersDN(sName))), sPassword),
                  0);
    }

    // A proxy as the engine's wizard leaves it: the user (password never
    // expires) in a universal rights group, the group in the domain's
    // built-in Administrators and holding the server rights; the password is
    // the one derived from the salt (or the salt itself).
    struct Proxy {
        std::string sUser, sGroup;
        VLStringWCHAR sSalt;
    };
    Proxy SetUpProxy(bool bLowSodium = false, bool bInAdministrators = true) {
        Proxy x{Track(Unique("qvpx")), Track(Unique("qvrg")), W("salt-" + Unique("s") + "-Qv7!")};
        EXPECT_EQ(vl::CfgWizCreateADGroup(m_xAdminContext, Account(x.sGroup)), 0);
        EXPECT_EQ(vl::CfgWizCreateProxyUser(m_xAdminContext, Account(x.sUser)), 0);
        EXPECT_EQ(vl::CfgWizConfigureProxyUser(Account(x.sGroup), m_xAdminContext, Account(x.sUser)), 0);
        if (bInAdministrators) {
            EXPECT_EQ(vl::CfgWizGrantBuiltinAdministratorsMembershipInDomain(Account(x.sGroup),
                                                                             m_xAdminContext, u""),
                      0);
        }
        EXPECT_EQ(vl::CfgWizGrantRightsToAccount(vl::qv::event_monitor::ServerRightsOfRightsGroup(),
                                                 m_xAdminContext, u"", Account(x.sGroup)),
                  0);
        VLStringWCHAR sPassword = x.sSalt;
        if (!bLowSodium) {
            EXPECT_EQ(vl::GeneratePasswordFromSalt(sPassword, x.sSalt, false), 0);
        }
        SetPassword(x.sUser, sPassword);
        return x;
    }
    void GiveSalt(EventGlobals& xGlobals, const Proxy& x, bool bLowSodium = false) {
        vl::VLSaltState xSalt;
        xSalt.SetAccount(Account(x.sUser));
        xSalt.SetRightsGroup(Account(x.sGroup));
        ASSERT_TRUE(xSalt.SetSalt(x.sSalt));
        xSalt.SetLowSodium(bLowSodium);
        ASSERT_TRUE(xGlobals.SetSaltState(xSalt));
    }

    // The monitor's threads run as the process identity (no impersonation).
    VLResult Authenticate(EventGlobals& xGlobals) {
        EXPECT_EQ(m_xAdminContext.RevertToSelf(), 0);
        const VLResult r = xGlobals.AuthenticateProxy();
        EXPECT_EQ(m_xAdminContext.Impersonate(), 0);
        return r;
    }
};

TEST_F(ProxyAuth, ProxyUserCheck) {
    const Proxy x = SetUpProxy();
    bool bPass = true;
    // Missing: exactly one line, 169, result 0.
    vl::CfgWizClearTrace();
    EXPECT_EQ(vl::CfgWizTestProxyUser(m_xAdminContext, Account(Unique("qvnone")), bPass), 0);
    EXPECT_FALSE(bPass);
    ASSERT_EQ(Trace().size(), 1u);
    EXPECT_TRUE(Has(Trace(), "ds_name_format_fdn, ...), Result = 15."));

    struct Case {
        const char* pszName;
        std::uint32_t nUAC;
        bool bPass;
        std::vector<const char*> xLines;
    };
    const Case xCases[] = {
        {"ready", 0x10200, true, {}},
        {"disabled", 0x10202, false, {"ADS_UF_ACCOUNTDISABLE (2) is enabled."}},
        {"no password needed", 0x10220, false, {"ADS_UF_PASSWD_NOTREQD (32) is enabled."}},
        {"password expires", 0x200, false, {"ADS_UF_DONT_EXPIRE_PASSWD (65536) is disabled."}},
    };
    for (const auto& c : xCases) {
        SCOPED_TRACE(c.pszName);
        SetUAC(x.sUser, c.nUAC);
        vl::CfgWizClearTrace();
        EXPECT_EQ(vl::CfgWizTestProxyUser(m_xAdminContext, Account(x.sUser), bPass), 0);
        EXPECT_EQ(c.bPass, bPass);
        EXPECT_EQ(c.xLines.size(), Trace().size());
        for (const char* psz : c.xLines) EXPECT_TRUE(Has(Trace(), psz)) << psz;
    }
    SetUAC(x.sUser, 0x10200);

    // A name differing only in case: a warning, and it passes.
    std::string sUpper = x.sUser;
    for (char& ch : sUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    vl::CfgWizClearTrace();
    EXPECT_EQ(vl::CfgWizTestProxyUser(m_xAdminContext, Account(sUpper), bPass), 0);
    EXPECT_TRUE(bPass);
    EXPECT_TRUE(Has(Trace(), "is not case-exact."));

    // Disabled and expired, which the DC will not report for a simple bind
    // user: through a double of the object read, two lines in order.
    vl::CfgWizSetObjectReader([](vl::ds::VLDSContext& xContext, const VLStringWCHAR& sFDN,
                                 vl::ds::VLDSObjectInfo& xOut, std::uint32_t nMask) {
        const VLResult r = vl::ds::GetObjectInfo(xContext, sFDN, xOut, nMask);
        xOut.SetUserAccountControl(0x810202);
        return r;
    });
    vl::CfgWizClearTrace();
    EXPECT_EQ(vl::CfgWizTestProxyUser(m_xAdminContext, Account(x.sUser), bPass), 0);
    EXPECT_FALSE(bPass);
    const auto xLines = Trace();
    ASSERT_EQ(xLines.size(), 2u);
    EXPECT_NE(xLines[0].find("ADS_UF_ACCOUNTDISABLE"), std::string::npos);
    EXPECT_NE(xLines[1].find("ADS_UF_PASSWORD_EXPIRED (8388608) is enabled."), std::string::npos);
}

TEST_F(ProxyAuth, GroupAndRightsChecks) {
    const Proxy x = SetUpProxy();
    bool bPass = false;
    EXPECT_EQ(vl::CfgWizTestADGroup(m_xAdminContext, Account(x.sGroup), bPass), 0);
    EXPECT_TRUE(bPass);
    const std::string sGlobal = Track(Unique("qvgg"));
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Add(UsersDN(sGlobal), {{"objectClass", {"group"}},
                                                  {"sAMAccountName", {sGlobal}},
                                                  {"groupType", {"-2147483646"}}});
              }),
              0);
    vl::CfgWizClearTrace();
    EXPECT_EQ(vl::CfgWizTestADGroup(m_xAdminContext, Account(sGlobal), bPass), 92);
    EXPECT_TRUE(Has(Trace(), "Group type = 0x80000002."));

    // Rights by kind: the group holds the server rights, not SeTcbPrivilege.
    struct Case {
        vl::CfgWizRightsMap xMap;
        VLResult r;
        bool bPass;
        const char* pszLine;  // nullptr: no line
    };
    const Case xCases[] = {
        {{}, 0, true, nullptr},
        {{{u"SeBackupPrivilege", 1}, {u"SeBatchLogonRight", 2}}, 0, true, nullptr},
        {{{u"SeTcbPrivilege", 1}}, 0, false, "L\"SeTcbPrivilege\", ...), bIsGranted is false."},
        {{{u"SeTcbPrivilege", 2}}, 0, false, "L\"SeTcbPrivilege\", ...), bIsGranted is false."},
        {{{u"SeTcbPrivilege", 3}}, 0, true, nullptr},
        {{{u"SeTcbPrivilege", 4}}, 45, false, nullptr},
    };
    for (const auto& c : xCases) {
        vl::CfgWizClearTrace();
        bPass = !c.bPass;
        EXPECT_EQ(vl::CfgWizTestAccountRights(m_xAdminContext, c.xMap, u"", Account(x.sGroup), bPass), c.r);
        EXPECT_EQ(c.bPass, bPass);
        if (c.pszLine == nullptr) {
            EXPECT_TRUE(Trace().empty());
        } else {
            EXPECT_TRUE(Has(Trace(), c.pszLine));
        }
    }

    // Memberships: the group in the domain's built-in Administrators, the user in the group.
    EXPECT_EQ(
        vl::CfgWizTestBuiltinAdministratorsMembershipInDomain(m_xAdminContext, Account(x.sGroup), u"", bPass),
        0);
    EXPECT_TRUE(bPass);
    EXPECT_EQ(vl::CfgWizTestMembershipInADGroup(m_xAdminContext, Account(x.sGroup), Account(x.sUser), bPass),
              0);
    EXPECT_TRUE(bPass);
    EXPECT_EQ(vl::CfgWizTestMembershipInADGroup(m_xAdminContext, Account(sGlobal), Account(x.sUser), bPass),
              0);
    EXPECT_FALSE(bPass);
}

TEST_F(ProxyAuth, TokenChecks) {
    auto xToken = std::make_shared<vl::os_windows::VLAccessToken>();
    auto group = [](const char16_t* pszSID, const char16_t* pszAccount, std::uint32_t nAttributes) {
        vl::os_windows::VLTokenGroup g;
        g.sSID = pszSID;
        g.sAccount = pszAccount;
        g.nAttributes = nAttributes;
        return g;
    };
    xToken->xGroups = {group(u"S-1-5-32-544", u"BUILTIN\\Administrators", 0x10),
                       group(u"S-1-5-3", u"NT AUTHORITY\\BATCH", 0x7),
                       group(u"S-1-5-21-1-2-3-1111", u"QVTEST\\RightsGroup", 0x7)};
    const vl::os_windows::VLTokenHandle h = xToken;
    bool bPass = false;

    vl::CfgWizClearTrace();
    EXPECT_EQ(vl::CfgWizTestAccountsInToken(h, m_xAdminContext, {{u"qvtest\\rightsgroup", 1}}, bPass), 0);
    EXPECT_TRUE(bPass);  // case does not matter
    EXPECT_EQ(vl::CfgWizTestAccountsInToken(h, m_xAdminContext, {{u"BUILTIN\\Administrators", 1}}, bPass), 0);
    EXPECT_FALSE(bPass);  // deny-only
    EXPECT_TRUE(Has(Trace(), "\"BUILTIN\\Administrators\" is not enabled or is used for deny-only"));
    EXPECT_EQ(vl::CfgWizTestSIDsInToken(h, m_xAdminContext, vl::qv::event_monitor::TokenSIDs(), bPass), 0);
    EXPECT_FALSE(bPass);
    EXPECT_EQ(vl::CfgWizTestSIDsInToken(h, m_xAdminContext, {{u"s-1-5-3", 1}}, bPass), 0);
    EXPECT_TRUE(bPass);
    EXPECT_EQ(vl::CfgWizTestSIDsInToken(h, m_xAdminContext, {{u"S-1-5-4", 1}}, bPass), 0);
    EXPECT_FALSE(bPass);
    EXPECT_TRUE(Has(Trace(), "Required SID \"S-1-5-4\" is not present in the access-token."));
    EXPECT_EQ(vl::CfgWizTestSIDsInToken(h, m_xAdminContext, {{u"S-1-5-4", 9}}, bPass), 14);
    // No privileges in this token: required ones fail, optional ones do not.
    vl::CfgWizClearTrace();
    EXPECT_EQ(vl::CfgWizTestAccountRightsInToken(h, m_xAdminContext, {{u"SeBackupPrivilege", 1}}, bPass), 0);
    EXPECT_FALSE(bPass);
    EXPECT_EQ(vl::CfgWizTestAccountRightsInToken(
                  h, m_xAdminContext, {{u"SeBackupPrivilege", 3}, {u"SeNoSuchPrivilege", 2}}, bPass),
              0);
    EXPECT_TRUE(bPass);
    EXPECT_EQ(Trace().size(), 1u);
    // An empty map passes before anything is looked at, even with no token contents.
    EXPECT_EQ(vl::CfgWizTestAccountRightsInToken(std::make_shared<vl::os_windows::VLAccessToken>(),
                                                 m_xAdminContext, {}, bPass),
              0);
    EXPECT_TRUE(bPass);
    EXPECT_EQ(vl::CfgWizTestSIDsInToken(nullptr, m_xAdminContext, {}, bPass), 14);
}

// --- AuthenticateProxy ---------------------------------------------------------

TEST_F(ProxyAuth, AuthenticatesACorrectlySetUpProxyAndRepairsRights) {
    const Proxy x = SetUpProxy();
    EventGlobals xGlobals;
    GiveSalt(xGlobals, x);
    EXPECT_EQ(Authenticate(xGlobals), 0);
    ASSERT_TRUE(xGlobals.HasDSContext());
    EXPECT_NE(vl::WStringToUTF8(xGlobals.GetDSContext().GetUserName()).find(x.sUser), std::string::npos);

    // Rights missing from the store are granted again, then the logon works.
    VLStringWCHAR sSID;
    ASSERT_EQ(vl::os_windows::GetSIDFromAccount(u"", Account(x.sGroup), sSID), 0);
    ASSERT_EQ(vl::os_windows::RevokeLSARightsFromAccount(u"", sSID, u"SeBackupPrivilege"), 0);
    ASSERT_EQ(vl::os_windows::RevokeLSARightsFromAccount(u"", sSID, u"SeBatchLogonRight"), 0);
    EXPECT_EQ(Authenticate(xGlobals), 0);
    EXPECT_TRUE(xGlobals.HasDSContext());
    bool bGranted = false;
    EXPECT_EQ(vl::os_windows::IsLSARightGrantedToAccount(sSID, u"", u"SeBackupPrivilege", bGranted), 0);
    EXPECT_TRUE(bGranted);
}

TEST_F(ProxyAuth, LowSodiumUsesTheSaltItself) {
    const Proxy x = SetUpProxy(true);
    EventGlobals xGlobals;
    GiveSalt(xGlobals, x, true);
    EXPECT_EQ(Authenticate(xGlobals), 0);
    EXPECT_TRUE(xGlobals.HasDSContext());
    // The same salt taken as a derivation input does not log on.
    GiveSalt(xGlobals, x, false);
    EXPECT_NE(Authenticate(xGlobals), 0);
    EXPECT_FALSE(xGlobals.HasDSContext());
}

TEST_F(ProxyAuth, NoIdentityUnlessEverythingHolds) {
    // An empty account: 45 before any directory traffic.
    {
        EventGlobals xGlobals;
        EXPECT_EQ(Authenticate(xGlobals), 45);
        EXPECT_FALSE(xGlobals.HasDSContext());
    }
    // A disabled user: the domain check only logs, the logon fails.
    {
        const Proxy x = SetUpProxy();
        SetUAC(x.sUser, 0x10202);
        EventGlobals xGlobals;
        GiveSalt(xGlobals, x);
        EXPECT_NE(Authenticate(xGlobals), 0);
        EXPECT_FALSE(xGlobals.HasDSContext());
    }
    // On a DC the server check looks at the domain's built-in Administrators;
    // the computer account may not add the group there: the repair's
    // failure is the result, and no identity.
    {
        const Proxy x = SetUpProxy(false, false);
        vl::qv::event_monitor::SetServerIsDCProbe([](const VLStringWCHAR&, bool& bIsDC) {
            bIsDC = true;
            return VLResult{0};
        });
        EventGlobals xGlobals;
        GiveSalt(xGlobals, x);
        EXPECT_NE(Authenticate(xGlobals), 0);
        EXPECT_FALSE(xGlobals.HasDSContext());
    }
}

TEST_F(ProxyAuth, NotADCTheServerCheckRestsOnTheRights) {
    vl::qv::event_monitor::SetServerIsDCProbe([](const VLStringWCHAR&, bool& bIsDC) {
        bIsDC = false;
        return VLResult{0};
    });
    const Proxy x = SetUpProxy();
    vl::ds::VLDSContext xCheck;
    xCheck.CreateSecurityContext();
    ASSERT_EQ(m_xAdminContext.RevertToSelf(), 0);
    ASSERT_EQ(xCheck.UseDefaultSecurityCtx(), 0);
    bool bOK = false;
    std::vector<VLStringWCHAR> xTrace;
    EXPECT_EQ(vl::qv::event_monitor::TestServerSecurityForComponent(xCheck, u"", 1, Account(x.sUser),
                                                                    Account(x.sGroup), bOK, xTrace),
              0);
    EXPECT_TRUE(bOK);
    VLStringWCHAR sSID;
    ASSERT_EQ(vl::os_windows::GetSIDFromAccount(u"", Account(x.sGroup), sSID), 0);
    ASSERT_EQ(vl::os_windows::RevokeLSARightsFromAccount(u"", sSID, u"SeRestorePrivilege"), 0);
    EXPECT_EQ(vl::qv::event_monitor::TestServerSecurityForComponent(xCheck, u"", 1, Account(x.sUser),
                                                                    Account(x.sGroup), bOK, xTrace),
              0);
    EXPECT_FALSE(bOK);
    EXPECT_EQ(vl::qv::event_monitor::SetupServerSecurityForComponent(xCheck, u"", Account(x.sUser),
                                                                     Account(x.sGroup), bOK, xTrace),
              0);
    EXPECT_TRUE(bOK);  // the membership grant's 55 counts as done
    xCheck.RevertToSelf();
    ASSERT_EQ(m_xAdminContext.Impersonate(), 0);
}

// The proxy as the wizard leaves it polls with DirSync: its rights group in
// the domain's built-in Administrators gives it Replicating Directory
// Changes and the reading of deleted objects on Samba (no dsacl grant needed).
TEST_F(ProxyAuth, TheProxyPollsWithDirSync) {
    const Proxy x = SetUpProxy();
    EventGlobals xGlobals;
    xGlobals.m_xConfig.SetDataPath(W(m_sTemp + "/data"));
    xGlobals.m_xConfig.SetLogPath(W(m_sTemp + "/log"));
    vl::VLXMLMessageSignature xSignature;
    xSignature.Set(u"proxy-test", u"k1", u"k2");
    xGlobals.SetSignature(xSignature);
    ASSERT_TRUE(xGlobals.ValidateDataPaths());
    ASSERT_TRUE(xGlobals.LoadChangeNotifyQFromCache());
    xGlobals.LoadDirSyncState();
    xGlobals.m_sServerFDN = W("CN=QVPXHOST,CN=Computers," + Dc().base_dn);
    GiveSalt(xGlobals, x);
    ASSERT_EQ(Authenticate(xGlobals), 0);
    // A first start reports every object its filter lets through: every
    // type's include list names a GUID of no object, so that it reports none
    // of the shared domain's (the next poll's rows pass unfiltered).
    vl::qv::event_monitor::EventMonitorFilter xNone;
    ASSERT_TRUE(vl::qv::event_monitor::test::IncludeNoOtherObjects(xNone));
    ASSERT_TRUE(xGlobals.m_xConfig.SetEventMonitorFilter(xNone, 1));

    // A user deleted between the 1st Run poll and the next: its tombstone is read.
    const std::string sVictim = Track(Unique("qvpv"));
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Add(UsersDN(sVictim), {{"objectClass", {"user"}}, {"sAMAccountName", {sVictim}}});
              }),
              0);
    const auto xGUID = ReadAttribute(UsersDN(sVictim), "objectGUID");
    ASSERT_EQ(1u, xGUID.size());
    const VLStringWCHAR sVictimGUID = vl::os_windows::GetStringFromGUID(xGUID.front().data());
    vl::qv::event_monitor::EventMonitor xMonitor;
    ASSERT_TRUE(xMonitor.Initialize(&xGlobals));
    vl::qv::event_monitor::EventMonitorTestHooks xHooks;
    xHooks.fnIsDSRunningOnLocalSystem = [](bool& b) {
        b = false;
        return VLResult{0};
    };
    int nIterations = 0;
    bool bGood = true;
    xHooks.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (std::string(psz) != "iteration-end") return;
        bGood = bGood && n == 1;
        if (++nIterations == 1) {
            EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(UsersDN(sVictim)); }), 0);
        } else {
            xMonitor.Terminate();
        }
    };
    xMonitor.SetTestHooks(xHooks);
    xMonitor.SetInterval(1);
    EXPECT_EQ(m_xAdminContext.RevertToSelf(), 0);  // the monitor's threads run as the process identity
    ASSERT_TRUE(xMonitor.Start());
    EXPECT_TRUE(xMonitor.WaitForFinish(120000));
    EXPECT_TRUE(xMonitor.IsStopped());
    EXPECT_EQ(m_xAdminContext.Impersonate(), 0);
    EXPECT_TRUE(bGood);
    EXPECT_FALSE(xMonitor.HasCriticalFailure());
    EXPECT_FALSE(xGlobals.IsDirSyncFirstRun());
    bool bTombstone = false;
    for (const auto& e : std::filesystem::directory_iterator(m_sTemp + "/data/cache/cne")) {
        vl::qv::event_monitor::ChangeNotifyEntry y(xSignature);
        if (y.LoadFromFile(W(e.path().string())) && y.m_sGUID == sVictimGUID) bTombstone = y.m_bIsTombstone;
    }
    EXPECT_TRUE(bTombstone);
}

}  // namespace
