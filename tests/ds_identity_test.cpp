// Directory identities against the test domain controller: logons as LDAP
// binds over TLS, the connection pool, impersonation per thread, the
// identity guard, binding ADSI paths, and the groups of a logon's token.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/adsi/vl_adsi_dirsync.h"
#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_os_sid.h"
#include "common/fs/vl_os_token.h"
#include "common/ds/vl_ds_resolver.h"
#include "common/platform/vl_domain_join.h"
#include "tests/support/dc_relay.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/testdc.h"

namespace {

using vl::ds::VLDSContext;
namespace os = vl::os_windows;

constexpr char kUserPassword[] = "Qv-Test-Passw0rd!";

using qvtest::Unique;

using qvtest::UTF16LEQuoted;

class DsIdentity : public qvtest::TestDcTest {
protected:
    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0) << "join file " << Dc().join_file;
        vl::adsi::ResetSettings();
        ASSERT_EQ(vl::adsi::GetSettings(m_xSettings), 0);
        m_xAdmin = vl::adsi::Credential(Dc().admin_upn, Dc().admin_password);
    }
    void TearDown() override {
        for (auto it = m_xCreated.rbegin(); it != m_xCreated.rend(); ++it) {
            vl::adsi::ConnectionPool::Instance().Run(Endpoint(), m_xSettings, m_xAdmin,
                                                     [&](vl::adsi::Connection& c) { return c.Delete(*it); });
        }
        os::SetThreadToken(nullptr);
    }

    vl::adsi::Endpoint Endpoint() const { return vl::adsi::Endpoint{Dc().dc_host, Dc().ldaps_port, false}; }

    int AsAdmin(const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(Endpoint(), m_xSettings, m_xAdmin, fn);
    }

    // A user with a password, enabled; returns its sAMAccountName.
    std::string CreateUser(const std::string& sUPNSuffix = "") {
        const std::string sName = Unique("qvu");
        const std::string sDN = "CN=" + sName + ",CN=Users," + Dc().base_dn;
        vl::adsi::AttributeMap x;
        x["objectClass"] = {"user"};
        x["sAMAccountName"] = {sName};
        x["userPrincipalName"] = {sName + "@" + (sUPNSuffix.empty() ? Dc().domain_dns : sUPNSuffix)};
        x["unicodePwd"] = {UTF16LEQuoted(kUserPassword)};
        x["userAccountControl"] = {"512"};
        const int rc = AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, x); });
        EXPECT_EQ(rc, 0) << "creating " << sDN;
        m_xCreated.push_back(sDN);
        return sName;
    }

    std::string CreateGroup(const std::vector<std::string>& xMemberDNs) {
        const std::string sName = Unique("qvg");
        const std::string sDN = "CN=" + sName + ",CN=Users," + Dc().base_dn;
        vl::adsi::AttributeMap x;
        x["objectClass"] = {"group"};
        x["sAMAccountName"] = {sName};
        if (!xMemberDNs.empty()) x["member"] = xMemberDNs;
        const int rc = AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, x); });
        EXPECT_EQ(rc, 0) << "creating " << sDN;
        m_xCreated.push_back(sDN);
        return sName;
    }

    std::string UserDN(const std::string& sName) const { return "CN=" + sName + ",CN=Users," + Dc().base_dn; }
    vl::VLStringWCHAR W(const std::string& s) const { return vl::UTF8ToWString(s); }

    vl::adsi::Settings m_xSettings;
    vl::adsi::Credential m_xAdmin;
    std::vector<std::string> m_xCreated;
};

TEST_F(DsIdentity, LogsOnTestAccountsAndAdministratorInEveryNameForm) {
    const std::string sUser = CreateUser();
    struct Case {
        std::string sAccount;
        std::string sPassword;
        std::string sExpectedName;
    } cases[] = {
        {sUser + "@" + Dc().domain_dns, kUserPassword, Dc().netbios_domain + "\\" + sUser},
        {Dc().netbios_domain + "\\" + sUser, kUserPassword, Dc().netbios_domain + "\\" + sUser},
        {sUser, kUserPassword, Dc().netbios_domain + "\\" + sUser},  // no domain: the host's
        {UserDN(sUser), kUserPassword, Dc().netbios_domain + "\\" + sUser},
        {Dc().admin_upn, Dc().admin_password, Dc().netbios_domain + "\\" + Dc().admin_name},
        {Dc().admin_dn, Dc().admin_password, Dc().netbios_domain + "\\" + Dc().admin_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sAccount);
        VLDSContext ctx;
        ASSERT_EQ(ctx.Logon(W(c.sAccount), W(c.sPassword), vl::ds::ds_logon_type_interactive), 0);
        EXPECT_TRUE(ctx.HasSecurityContext());
        EXPECT_EQ(vl::WStringToUTF8(ctx.GetUserName()), c.sExpectedName);
        const auto hToken = ctx.GetToken();
        ASSERT_TRUE(hToken);
        EXPECT_EQ(hToken->sUserSID.rfind(u"S-1-5-21-", 0), 0u);
        std::uint32_t nType = 0;
        EXPECT_EQ(os::GetTokenLogonType(hToken, nType), 0);
        EXPECT_EQ(nType, os::ds_logon_type_interactive);
    }
    // The administrator is in Domain Admins and BUILTIN\Administrators.
    VLDSContext admin;
    ASSERT_EQ(admin.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_batch), 0);
    bool bHas = false;
    EXPECT_EQ(os::DoesTokenHaveAccount(admin.GetToken(), u"builtin\\administrators", bHas), 0);
    EXPECT_TRUE(bHas);
    EXPECT_EQ(os::DoesTokenHaveAccount(admin.GetToken(), W(Dc().netbios_domain + "\\Domain Admins"), bHas),
              0);
    EXPECT_TRUE(bHas);
}

TEST_F(DsIdentity, WrongPasswordFailsAndNeverReusesAPooledConnection) {
    const std::string sUser = CreateUser();
    const std::string sUPN = sUser + "@" + Dc().domain_dns;
    auto& pool = vl::adsi::ConnectionPool::Instance();
    {
        VLDSContext good;
        ASSERT_EQ(good.Logon(W(sUPN), W(kUserPassword), vl::ds::ds_logon_type_interactive), 0);
        // Bind an object as the user, so that a connection of this identity idles in the pool.
        std::shared_ptr<vl::adsi::ADsObject> p;
        ASSERT_EQ(vl::adsi::ADsObject::Open({false, "", 0, Dc().base_dn},
                                            vl::adsi::Credential(sUPN, kUserPassword), 0, p),
                  0);
        const auto before = pool.GetStats();
        ASSERT_GE(before.nIdle, 1u);

        // Same identity, wrong password: a bound connection of that identity is
        // idle, yet the wrong password gets a bind of its own and fails.
        VLDSContext bad;
        const vl::VLResult r = bad.Logon(W(sUPN), u"wrong-password", vl::ds::ds_logon_type_interactive);
        EXPECT_EQ(r, vl::TranslateOSStatus(vl::OSStatusLDAP, 49));
        EXPECT_FALSE(bad.HasSecurityContext());
        std::shared_ptr<vl::adsi::ADsObject> q;
        EXPECT_LT(vl::adsi::ADsObject::Open({false, "", 0, Dc().base_dn},
                                            vl::adsi::Credential(sUPN, "wrong-password"), 0, q),
                  0);
        EXPECT_EQ(q, nullptr);
        const auto after = pool.GetStats();
        EXPECT_EQ(after.nReused, before.nReused);
        EXPECT_EQ(after.nBindFailed, before.nBindFailed + 2);
        // The right password still reuses the idle connection.
        EXPECT_EQ(vl::adsi::ADsObject::Open({false, "", 0, Dc().base_dn},
                                            vl::adsi::Credential(sUPN, kUserPassword), 0, q),
                  0);
        EXPECT_EQ(pool.GetStats().nReused, after.nReused + 1);
    }
    // A changed password: the old one fails although its connection idles in
    // the pool; the new one works.
    const std::string sNew = std::string(kUserPassword) + "2";
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.SetPassword(UserDN(sUser), sNew); }), 0);
    // (Whether the old one still binds is the DC's policy: Samba allows it for
    // a while. What matters is that the DC, not the pool, is asked.)
    VLDSContext oldPassword, newPassword;
    auto stats = pool.GetStats();
    oldPassword.Logon(W(sUPN), W(kUserPassword), vl::ds::ds_logon_type_interactive);
    EXPECT_GE(pool.GetStats().nOpened + pool.GetStats().nBindFailed, stats.nOpened + stats.nBindFailed + 1);
    EXPECT_EQ(newPassword.Logon(W(sUPN), W(sNew), vl::ds::ds_logon_type_interactive), 0);
    // Empty passwords never bind (they would be unauthenticated binds).
    VLDSContext empty;
    EXPECT_NE(empty.Logon(W(sUPN), u"", vl::ds::ds_logon_type_interactive), 0);
}

TEST_F(DsIdentity, ImpersonationIsPerThreadAndGuardsBinding) {
    const std::string sUser = CreateUser();
    VLDSContext ctx;
    ASSERT_EQ(
        ctx.Logon(W(Dc().netbios_domain + "\\" + sUser), W(kUserPassword), vl::ds::ds_logon_type_network), 0);
    EXPECT_FALSE(ctx.IsActiveSecurityContext());
    EXPECT_EQ(ctx.CheckGuard(), vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT);
    const vl::ds_ad::VLADsPath xPath(W("LDAP://" + Dc().base_dn));
    vl::ds_ad::VLADsObjectPtr pObject;
    EXPECT_EQ(vl::ds_ad::xADsGetObject(ctx, xPath, pObject), vl::E_FAIL);

    ASSERT_EQ(ctx.Impersonate(), 0);
    EXPECT_TRUE(ctx.IsActiveSecurityContext());
    EXPECT_EQ(ctx.CheckGuard(), 0);
    // Another thread does not run as the identity: 237, no bind.
    std::thread([&] {
        EXPECT_FALSE(ctx.IsActiveSecurityContext());
        EXPECT_EQ(ctx.CheckGuard(), vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT);
        vl::ds_ad::VLADsObjectPtr p;
        EXPECT_EQ(vl::ds_ad::xADsGetObject(ctx, xPath, p), vl::E_FAIL);
        // A copy impersonated there is active there only.
        VLDSContext copy(ctx);
        ASSERT_EQ(copy.Impersonate(), 0);
        EXPECT_TRUE(copy.IsActiveSecurityContext());
        EXPECT_EQ(copy.RevertToSelf(), 0);
    }).join();
    EXPECT_TRUE(ctx.IsActiveSecurityContext());

    // Binding on the impersonating thread works and is cached once per domain.
    ASSERT_EQ(vl::ds_ad::xADsGetObject(ctx, xPath, pObject), 0);
    ASSERT_NE(pObject, nullptr);
    vl::adsi::ValueList xValues;
    EXPECT_EQ(pObject->Get("distinguishedName", xValues), 0);
    vl::ds_ad::VLADsObjectPtr pUsers;
    ASSERT_EQ(
        vl::ds_ad::xADsGetObject(ctx, vl::ds_ad::VLADsPath(W("LDAP://CN=Users," + Dc().base_dn)), pUsers), 0);
    vl::ds_ad::VLADsObjectPtr pRoot;
    ASSERT_EQ(vl::ds_ad::xADsGetObject(ctx, vl::ds_ad::VLADsPath(u"LDAP://rootDSE"), pRoot), 0);
    EXPECT_EQ(pRoot->Get("defaultNamingContext", xValues), 0);
    ASSERT_EQ(xValues.size(), 1u);
    EXPECT_EQ(xValues[0], Dc().base_dn);
    // The global catalog, and a path naming the plain LDAP port (bound over TLS).
    vl::ds_ad::VLADsObjectPtr pGC;
    ASSERT_EQ(vl::ds_ad::xADsGetObject(ctx, vl::ds_ad::VLADsPath(W("GC://" + Dc().base_dn)), pGC), 0);
    EXPECT_EQ(pGC->GetEndpoint().nPort, 3269);
    ASSERT_EQ(vl::ds_ad::xADsGetObject(
                  ctx, vl::ds_ad::VLADsPath(W("LDAP://" + Dc().dc_host + ":389/" + Dc().base_dn)), pGC),
              0);
    EXPECT_EQ(pGC->GetEndpoint().nPort, Dc().ldaps_port);
    // A missing object is ADSI's "no such object".
    EXPECT_EQ(vl::TranslateHRESULT(vl::ds_ad::xADsGetObject(
                  ctx, vl::ds_ad::VLADsPath(W("LDAP://CN=nope-" + sUser + "," + Dc().base_dn)), pRoot)),
              vl::VLR_DS_OBJECT_NOT_FOUND);

    // The bind cache: one entry per domain and identity; explicit credentials
    // and each flag value apart.
    {
        vl::ds_ad::VLADsObjectCache cache;
        const vl::ds_ad::VLADsPath xUsers(W("LDAP://CN=Users," + Dc().base_dn));
        EXPECT_EQ(cache.Add(vl::ds_ad::ads_bind_get_object, xPath, u"", u"", u"", 0), 0);
        EXPECT_EQ(cache.Add(vl::ds_ad::ads_bind_get_object, xUsers, u"", u"", u"", 0), 0);
        EXPECT_EQ(cache.GetCount(), 1u);
        EXPECT_EQ(cache.Add(vl::ds_ad::ads_bind_open_object, xUsers, u"", W(Dc().admin_upn),
                            W(Dc().admin_password), 0x21),
                  0);
        EXPECT_EQ(cache.Add(vl::ds_ad::ads_bind_open_object, xUsers, u"", W(Dc().admin_upn),
                            W(Dc().admin_password), 0x1),
                  0);
        EXPECT_EQ(cache.Add(vl::ds_ad::ads_bind_open_object, xPath, u"", W(Dc().admin_upn),
                            W(Dc().admin_password), 0x1),
                  0);
        EXPECT_EQ(cache.GetCount(), 3u);
        EXPECT_EQ(cache.Add(vl::ds_ad::ads_bind_open_object, xPath, u"", W(Dc().admin_upn), u"wrong", 0x2),
                  vl::TranslateOSStatus(vl::OSStatusLDAP, 49));
        EXPECT_EQ(cache.Add(vl::ds_ad::ads_bind_get_object, vl::ds_ad::VLADsPath(), u"", u"", u"", 0),
                  vl::VLR_INVALID_PARAMETER);
        EXPECT_EQ(cache.GetCount(), 3u);
        EXPECT_EQ(cache.ReleaseAll(), 0);
        EXPECT_EQ(cache.GetCount(), 0u);
    }

    EXPECT_EQ(ctx.RevertToSelf(), 0);
    EXPECT_FALSE(ctx.IsActiveSecurityContext());
    ASSERT_EQ(ctx.Impersonate(), 0);
    EXPECT_TRUE(ctx.IsActiveSecurityContext());
    EXPECT_EQ(ctx.RevertToSelf(), 0);
}

TEST_F(DsIdentity, PoolClosesIdleConnectionsAfterTheirTime) {
    auto& pool = vl::adsi::ConnectionPool::Instance();
    std::int64_t nNow = 2'000'000'000;
    pool.SetClock([&] { return nNow; });
    vl::adsi::Settings x = m_xSettings;
    x.nPoolIdleSeconds = 60;
    const auto fn = [](vl::adsi::Connection& c) {
        vl::adsi::Entry e;
        return c.Read("", {"defaultNamingContext"}, e);
    };
    ASSERT_EQ(pool.Run(Endpoint(), x, m_xAdmin, fn), 0);
    auto before = pool.GetStats();
    nNow += 59;
    ASSERT_EQ(pool.Run(Endpoint(), x, m_xAdmin, fn), 0);
    EXPECT_EQ(pool.GetStats().nReused, before.nReused + 1);
    nNow += 60;
    before = pool.GetStats();
    ASSERT_EQ(pool.Run(Endpoint(), x, m_xAdmin, fn), 0);
    EXPECT_EQ(pool.GetStats().nReused, before.nReused);
    EXPECT_EQ(pool.GetStats().nOpened, before.nOpened + 1);
    // The cap: at most that many idle connections stay.
    x.nPoolCap = 1;
    {
        vl::adsi::ConnectionPool::Lease a, b;
        ASSERT_EQ(pool.Acquire(Endpoint(), x, m_xAdmin, a), 0);
        ASSERT_EQ(pool.Acquire(Endpoint(), x, m_xAdmin, b), 0);
    }
    EXPECT_EQ(pool.GetStats().nIdle, 1u);
    pool.SetClock(nullptr);
}

// After the DC restarts every idle connection to it is dead: the first
// operation after it answers again succeeds, for every identity, and a dead
// idle connection is met once, not once per connection kept: the first one
// found closes the others, every identity's (no idle connection is left then,
// and the next identity opens a fresh one without meeting a dead one). (A
// relay of the test's own stands for the DC's restart.)
TEST_F(DsIdentity, TheFirstOperationAfterTheDcRestartsSucceeds) {
    qvtest::DcRelay xRelay(Dc().ldaps_port);
    ASSERT_EQ(xRelay.Error(), "");
    auto& pool = vl::adsi::ConnectionPool::Instance();
    const vl::adsi::Endpoint xRelayed{"127.0.0.1", xRelay.Port(), false};
    const std::string sUser = CreateUser();
    const vl::adsi::Credential xUser(sUser + "@" + Dc().domain_dns, kUserPassword);
    const auto fnRead = [](vl::adsi::Connection& c) {
        vl::adsi::Entry e;
        return c.Read("", {"defaultNamingContext"}, e);
    };
    {
        // Idle connections of two identities, as a busy engine keeps.
        vl::adsi::ConnectionPool::Lease x[4];
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(pool.Acquire(xRelayed, m_xSettings, i == 3 ? xUser : m_xAdmin, x[i]), 0);
    }
    xRelay.Cut();
    for (const vl::adsi::Credential* pCredential : {&std::as_const(m_xAdmin), &xUser}) {
        const bool bFirst = pCredential == &m_xAdmin;
        const auto before = pool.GetStats();
        EXPECT_EQ(pool.Run(xRelayed, m_xSettings, *pCredential, fnRead), 0) << pCredential->sBindName;
        const auto after = pool.GetStats();
        EXPECT_EQ(after.nOpened, before.nOpened + 1) << pCredential->sBindName;
        // The first: one dead taken, the other three closed, the fresh one
        // given back. The second: no dead one left to take.
        if (bFirst) {
            EXPECT_EQ(after.nIdle + 3, before.nIdle);
        } else {
            EXPECT_EQ(after.nReused, before.nReused) << "a dead idle connection was left";
        }
    }
    // The same through a search channel (the DirSync search's).
    {
        vl::adsi::ConnectionPool::Lease x[2];
        for (auto& y : x) ASSERT_EQ(pool.Acquire(xRelayed, m_xSettings, m_xAdmin, y), 0);
    }
    xRelay.Cut();
    std::shared_ptr<vl::adsi::ADsObject> pObject;
    ASSERT_EQ(vl::adsi::ADsObject::Open({false, "127.0.0.1", xRelay.Port(), Dc().base_dn}, m_xAdmin,
                                        vl::adsi::ADsObject::kFastBind, pObject),
              0);
    std::unique_ptr<vl::adsi::DirectorySearch> pSearch;
    ASSERT_EQ(vl::adsi::DirectorySearch::FromObject(*pObject, pSearch), 0);
    const std::size_t nIdle = pool.GetStats().nIdle;
    EXPECT_EQ(pSearch->ExecuteSearch("(objectClass=domain)", {"name"}), 0);
    EXPECT_EQ(pSearch->GetNextRow(), 0);
    // One dead taken, the others at the relay (the admin's other, the user's)
    // closed; the fresh one is the search's.
    EXPECT_EQ(pool.GetStats().nIdle + 3, nIdle);
}

TEST_F(DsIdentity, SecondBindingGives181AndKeepsTheFirst) {
    const std::string sUser = CreateUser();
    VLDSContext ctx;
    ASSERT_EQ(
        ctx.Logon(W(sUser + "@" + Dc().domain_dns), W(kUserPassword), vl::ds::ds_logon_type_interactive), 0);
    const vl::VLStringWCHAR sFirst = ctx.GetUserName();
    EXPECT_EQ(ctx.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_interactive),
              vl::ds::VLR_SECURITY_CONTEXT_BOUND);
    EXPECT_EQ(ctx.UseDefaultSecurityCtx(), vl::ds::VLR_SECURITY_CONTEXT_BOUND);
    EXPECT_EQ(ctx.UseExistingSecurityContext(), vl::ds::VLR_SECURITY_CONTEXT_BOUND);
    EXPECT_EQ(ctx.GetUserName(), sFirst);
    ASSERT_EQ(ctx.Impersonate(), 0);
    EXPECT_TRUE(ctx.IsActiveSecurityContext());
    // On an impersonating thread the process identity cannot be bound; the
    // thread's identity can.
    VLDSContext other;
    EXPECT_EQ(other.UseDefaultSecurityCtx(), vl::ds::VLR_SECURITY_CONTEXT_BOUND);
    EXPECT_FALSE(other.HasSecurityContext());
    EXPECT_EQ(other.UseExistingSecurityContext(), 0);
    EXPECT_EQ(other.GetUserName(), sFirst);
    EXPECT_TRUE(other.IsActiveSecurityContext());
    EXPECT_EQ(other.Impersonate(), vl::VLR_ILLOGICAL);  // holds no token of its own
    EXPECT_EQ(ctx.RevertToSelf(), 0);
}

TEST_F(DsIdentity, NetworkLogonComparesTheRequestedDomain) {
    const std::string sUser = CreateUser();
    VLDSContext upn;
    // A user principal name names its domain by its suffix.
    EXPECT_EQ(upn.Logon(W(sUser + "@" + Dc().domain_dns), W(kUserPassword), vl::ds::ds_logon_type_network),
              0);
    VLDSContext nt4;
    EXPECT_EQ(
        nt4.Logon(W(Dc().netbios_domain + "\\" + sUser), W(kUserPassword), vl::ds::ds_logon_type_network), 0);
    // A domain part that is not the account's fails.
    VLDSContext dns;
    EXPECT_NE(dns.Logon(W(Dc().domain_dns + "\\" + sUser), W(kUserPassword), vl::ds::ds_logon_type_network),
              0);
    EXPECT_FALSE(dns.HasSecurityContext());
    // A user principal name whose suffix is not the account's domain names
    // another domain: refused for network logons, accepted for others.
    const std::string sAlt = CreateUser("alt.example");
    VLDSContext alt;
    EXPECT_EQ(alt.Logon(W(sAlt + "@alt.example"), W(kUserPassword), vl::ds::ds_logon_type_network),
              vl::VLR_ACCOUNT_NOT_FOUND);
    EXPECT_FALSE(alt.HasSecurityContext());
    EXPECT_EQ(alt.Logon(W(sAlt + "@alt.example"), W(kUserPassword), vl::ds::ds_logon_type_interactive), 0);
    EXPECT_EQ(vl::WStringToUTF8(alt.GetUserName()), Dc().netbios_domain + "\\" + sAlt);
}

TEST_F(DsIdentity, ProcessIdentityIsTheComputerAccount) {
    VLDSContext ctx;
    ASSERT_EQ(ctx.UseDefaultSecurityCtx(), 0);
    EXPECT_EQ(vl::WStringToUTF8(ctx.GetUserName()),
              Dc().netbios_domain + "\\" + Dc().Fact("COMPUTER_ACCOUNT"));
    EXPECT_TRUE(ctx.IsActiveSecurityContext());
    EXPECT_EQ(ctx.Impersonate(), vl::VLR_ILLOGICAL);
    // It binds as the computer account.
    vl::ds_ad::VLADsObjectPtr p;
    ASSERT_EQ(vl::ds_ad::xADsGetObject(ctx, vl::ds_ad::VLADsPath(W("LDAP://" + Dc().Fact("COMPUTER_DN"))), p),
              0);
    vl::VLStringWCHAR sSID;
    EXPECT_EQ(vl::ds::GetCurrentUserSID(sSID), 0);
    EXPECT_EQ(sSID.rfind(u"S-1-5-21-", 0), 0u);
}

TEST_F(DsIdentity, TokenCarriesNestedGroups) {
    const std::string sUser = CreateUser();
    const std::string sInner = CreateGroup({UserDN(sUser)});
    const std::string sOuter = CreateGroup({UserDN(sInner)});
    VLDSContext ctx;
    ASSERT_EQ(
        ctx.Logon(W(sUser + "@" + Dc().domain_dns), W(kUserPassword), vl::ds::ds_logon_type_interactive), 0);
    const auto hToken = ctx.GetToken();
    std::map<vl::VLStringWCHAR, std::uint32_t> xAccounts;
    ASSERT_EQ(os::GetTokenGroupAccounts(6, hToken, xAccounts), 0);
    for (const auto& s : {sInner, sOuter}) {
        const auto it = xAccounts.find(W(Dc().netbios_domain + "\\" + s));
        ASSERT_NE(it, xAccounts.end()) << s;
        EXPECT_NE(it->second & os::SE_GROUP_ENABLED, 0u);
        bool bHas = false;
        EXPECT_EQ(os::DoesTokenHaveAccount(hToken, W(Dc().netbios_domain + "\\" + s), bHas), 0);
        EXPECT_TRUE(bHas);
    }
    EXPECT_EQ(xAccounts.count(W(Dc().netbios_domain + "\\Domain Users")), 1u);
    EXPECT_EQ(xAccounts.count(u"NT AUTHORITY\\INTERACTIVE"), 1u);
    // The logon SID has both logon bits; it is unique to this logon.
    vl::VLStringWCHAR sLogonSID;
    EXPECT_EQ(os::GetTokenLogonSID(hToken, false, sLogonSID), 0);
    EXPECT_EQ(sLogonSID.rfind(u"S-1-5-5-", 0), 0u);
    // The membership is read from the token of the impersonating thread too.
    ASSERT_EQ(ctx.Impersonate(), 0);
    std::map<vl::VLStringWCHAR, std::uint32_t> xSIDs;
    EXPECT_EQ(os::GetTokenGroupSIDs(nullptr, xSIDs, true), 0);
    EXPECT_EQ(xSIDs.size(), hToken->xGroups.size());
    vl::VLStringWCHAR sUserSID;
    EXPECT_EQ(os::GetTokenUserSID(sUserSID), 0);
    EXPECT_EQ(sUserSID, hToken->sUserSID);
    EXPECT_EQ(ctx.RevertToSelf(), 0);
}

TEST_F(DsIdentity, OsLayerResolvesDomainAccountsThroughTheDirectory) {
    const std::string sUser = CreateUser();
    const std::string sGroup = CreateGroup({});
    vl::ds::InstallDirectoryProcessIdentity();  // installs the resolver
    VLDSContext ctx;
    ASSERT_EQ(ctx.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_interactive), 0);
    ASSERT_EQ(ctx.Impersonate(), 0);
    struct Case {
        std::string sName;
        std::uint32_t nType;
    } cases[] = {
        {Dc().netbios_domain + "\\" + sUser, 1},
        {sUser + "@" + Dc().domain_dns, 1},
        {Dc().netbios_domain + "\\" + sGroup, 2},
        {Dc().netbios_domain + "\\" + Dc().Fact("COMPUTER_ACCOUNT"), 9},
        {"BUILTIN\\Backup Operators", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        vl::VLStringWCHAR sSID, sBack;
        std::uint32_t nType = 0;
        ASSERT_EQ(vl::ds::ResolveAccountInDirectory(W(c.sName), sSID, nType), 0);
        EXPECT_EQ(nType, c.nType);
        EXPECT_EQ(vl::ds::ResolveAccountInDirectory(sSID, sBack, nType), 0);
        if (c.sName.find('@') == std::string::npos) {
            EXPECT_EQ(vl::CompareWStringNoCase(sBack, W(c.sName)), 0);
        }
    }
    vl::VLStringWCHAR sSID, sAccount;
    ASSERT_EQ(vl::os_windows::GetSIDFromAccount(u"", W(Dc().netbios_domain + "\\" + sUser), sSID), 0);
    EXPECT_EQ(vl::os_windows::GetAccountFromSID(u"", sSID, sAccount), 0);
    EXPECT_EQ(sAccount, W(Dc().netbios_domain + "\\" + sUser));
    // Unknown names and other domains are not mapped; filter characters are data.
    std::uint32_t nType = 0;
    EXPECT_NE(vl::ds::ResolveAccountInDirectory(W(Dc().netbios_domain + "\\*"), sSID, nType), 0);
    EXPECT_NE(vl::ds::ResolveAccountInDirectory(u"OTHER\\Administrator", sSID, nType), 0);
    EXPECT_EQ(ctx.RevertToSelf(), 0);
}

TEST_F(DsIdentity, RefusesADcCertificateFromAnotherCA) {
    char szDir[] = "/tmp/qv-adsi-ca-XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string sDir = szDir;
    const std::string sCmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout '" + sDir +
                             "/k.pem' -out '" + sDir +
                             "/ca.pem' -subj '/CN=Foreign test CA' "
                             "-addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1";
    ASSERT_EQ(std::system(sCmd.c_str()), 0);
    vl::adsi::Settings x = m_xSettings;
    x.sCAFile = sDir + "/ca.pem";
    vl::adsi::SetSettings(x);
    VLDSContext ctx;
    const vl::VLResult r =
        ctx.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_interactive);
    EXPECT_NE(r, 0);
    EXPECT_FALSE(ctx.HasSecurityContext());
    std::unique_ptr<vl::adsi::Connection> p;
    EXPECT_EQ(vl::adsi::Connection::Open(Endpoint(), x, m_xAdmin, p), -1 /* LDAP_SERVER_DOWN */);
    vl::adsi::ResetSettings();
    std::filesystem::remove_all(sDir);
}

TEST_F(DsIdentity, ReadsRangedValuesAndWritesInOrder) {
    // Members beyond one range page (AD answers "member;range=0-1499").
    std::vector<std::string> xUsers;
    for (int i = 0; i < 3; ++i) xUsers.push_back(UserDN(CreateUser()));
    const std::string sGroup = CreateGroup(xUsers);
    std::shared_ptr<vl::adsi::ADsObject> p;
    ASSERT_EQ(vl::adsi::ADsObject::Open({false, "", 0, UserDN(sGroup)}, m_xAdmin, 0, p), 0);
    ASSERT_EQ(p->GetInfoEx({"member"}), 0);
    vl::adsi::ValueList xMembers;
    ASSERT_EQ(p->Get("member", xMembers), 0);
    EXPECT_EQ(xMembers.size(), 3u);
    // A range request is read on until the server answers "range=N-*".
    vl::adsi::Entry xRanged;
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Read(UserDN(sGroup), {"member;range=0-1"}, xRanged);
              }),
              0);
    ASSERT_EQ(xRanged.xAttributes.count("member"), 1u);
    EXPECT_EQ(xRanged.xAttributes["member"].size(), 3u);
    // One ordered commit: delete one member, add it back, replace the description.
    ASSERT_EQ(p->SetInfo({{vl::adsi::ModOp::Delete, "member", {xUsers[0]}},
                          {vl::adsi::ModOp::Add, "member", {xUsers[0]}},
                          {vl::adsi::ModOp::Replace, "description", {"ordered"}}}),
              0);
    // A failing change (a member that is already there) fails the whole commit.
    EXPECT_LT(p->SetInfo({{vl::adsi::ModOp::Replace, "description", {"never"}},
                          {vl::adsi::ModOp::Add, "member", {xUsers[1]}}}),
              0);
    EXPECT_NE(p->GetLastLDAPResult(), 0);
    ASSERT_EQ(p->GetInfoEx({"description", "member"}), 0);
    vl::adsi::ValueList xDescription;
    ASSERT_EQ(p->Get("description", xDescription), 0);
    EXPECT_EQ(xDescription, vl::adsi::ValueList{"ordered"});
    ASSERT_EQ(p->Get("member", xMembers), 0);
    EXPECT_EQ(xMembers.size(), 3u);
    // The security descriptor through the SD-flags control.
    ASSERT_EQ(p->GetInfoEx({"nTSecurityDescriptor"}, vl::adsi::kDefaultSDFlags), 0);
    vl::adsi::ValueList xSD;
    ASSERT_EQ(p->Get("nTSecurityDescriptor", xSD), 0);
    ASSERT_EQ(xSD.size(), 1u);
    EXPECT_GT(xSD[0].size(), 20u);
}

}  // namespace
