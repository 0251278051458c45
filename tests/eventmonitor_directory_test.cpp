// The event monitor's directory look-ups against the test domain controller:
// the DC locator, the forest's lifetimes, deleted objects by GUID and the
// server's computer object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ext/vl_ds_ext.h"
#include "tests/support/dc_admin.h"

namespace {

using vl::ds_ad::VLADsPath;

vl::VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

// Look-ups run through m_xContext, logged on as the domain administrator and impersonating from
// SetUp to TearDown. Changes to the directory go through AsAdmin instead, so they do not depend on
// that impersonation.
class MonitorDirectory : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from the base, so it has to be
        // checked again here before Dc() is used.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(m_xContext.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name), W(Dc().admin_password),
                                   vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xContext.Impersonate(), 0);
        m_sSettings = "CN=Directory Service,CN=Windows NT,CN=Services,CN=Configuration," + Dc().base_dn;
    }
    void TearDown() override { m_xContext.RevertToSelf(); }

    // Writes the forest-wide lifetime. A null pointer deletes the attribute, so that the look-ups
    // have to fall back on their default.
    void SetTombstoneLifetime(const char* pszDays) {
        vl::adsi::Modification x;
        x.sAttribute = "tombstoneLifetime";
        if (pszDays != nullptr) {
            x.xValues = {pszDays};
        } else {
            x.eOp = vl::adsi::ModOp::Delete;
        }
        // The assertion on this result leaves only this helper. A calling test runs on after a
        // failure here.
        const int rc = AsAdmin([&](vl::adsi::Connection& c) { return c.Modify(m_sSettings, {x}); });
        // Deleting a value that is not there is no failure here.
        ASSERT_TRUE(rc == 0 || (pszDays == nullptr && rc == 16)) << rc;
    }

    vl::ds::VLDSContext m_xContext;
    std::string m_sSettings;
};

TEST_F(MonitorDirectory, LocatorAnswersTheTestDC) {
    vl::VLStringWCHAR sSite;
    ASSERT_EQ(vl::ds_ad::GetSiteName(u"", sSite), 0);
    vl::platform::VLDomainJoin xJoin;
    ASSERT_EQ(vl::platform::GetDomainJoin(xJoin), 0);
    EXPECT_EQ(W(xJoin.sSite), sSite);

    vl::ds_ad::VLDCLocateRequest xLocate;
    xLocate.m_sDomainName = W(Dc().domain_dns);
    vl::VLStringWCHAR sHost;
    ASSERT_EQ(vl::ds_ad::GetNearestDC(xLocate, sHost), 0);
    EXPECT_EQ(W(Dc().dc_host), sHost);
    // The same request with rediscovery forced must come to the same host as the ordinary look-up.
    xLocate.m_bForceRediscovery = true;
    ASSERT_EQ(vl::ds_ad::GetNearestDC(xLocate, sHost), 0);
    EXPECT_EQ(W(Dc().dc_host), sHost);

    vl::ds_ad::VLDCEnumerateRequest xEnumerate;
    xEnumerate.m_sDomainName = W(Dc().domain_dns);
    xEnumerate.m_sSiteName = sSite;
    std::vector<vl::VLStringWCHAR> xHosts;
    ASSERT_EQ(vl::ds_ad::GetDCsInSite(xEnumerate, xHosts), 0);
    // The whole list is compared, so a second DC in the site would fail the test as well as a
    // missing one.
    EXPECT_EQ(std::vector<vl::VLStringWCHAR>{W(Dc().dc_host)}, xHosts);

    // A domain with no DC anywhere.
    xLocate.m_sDomainName = u"no-such-domain.invalid";
    // sHost still holds the DC found above, so the check for empty proves that a failed call
    // clears its output.
    EXPECT_NE(vl::ds_ad::GetNearestDC(xLocate, sHost), 0);
    EXPECT_TRUE(sHost.empty());

    // Only the result code is checked. The answer itself depends on where the test runs.
    bool bDC = false;
    EXPECT_EQ(vl::ds_ad::IsDSRunningOnLocalSystem(bDC), 0);
}

TEST_F(MonitorDirectory, Lifetimes) {
    const vl::VLStringWCHAR sDomain = W(Dc().base_dn);
    // Starts at 1 so that the 0 expected below can only come from the failing call, which resets
    // its output.
    std::uint32_t nDays = 1;
    // A host name is not accepted as the server argument and gives 14. The forms that work are the
    // three in the loop below.
    EXPECT_EQ(vl::ds_ad::GetForestTombstoneLifetime(m_xContext, W(Dc().dc_host), nDays), 14);
    EXPECT_EQ(0u, nDays);
    EXPECT_EQ(vl::ds_ad::GetForestDeletedObjectLifetime(m_xContext, u"server1", nDays), 14);

    // With no value stored, both lifetimes must come out as the default of 180 days.
    SetTombstoneLifetime(nullptr);
    for (const vl::VLStringWCHAR& sServer : {vl::VLStringWCHAR(), vl::VLStringWCHAR(u"*"), sDomain}) {
        ASSERT_EQ(vl::ds_ad::GetForestTombstoneLifetime(m_xContext, sServer, nDays), 0)
            << vl::WStringToUTF8(sServer);
        EXPECT_EQ(180u, nDays);  // Samba's forest is at level 3 or higher
        ASSERT_EQ(vl::ds_ad::GetForestDeletedObjectLifetime(m_xContext, sServer, nDays), 0);
        EXPECT_EQ(180u, nDays);
    }
    // The stored 90 replaces the default of 180. The deleted-object lifetime, for which this test
    // sets no value, must follow it.
    SetTombstoneLifetime("90");
    EXPECT_EQ(vl::ds_ad::GetForestTombstoneLifetime(m_xContext, u"*", nDays), 0);
    EXPECT_EQ(90u, nDays);
    EXPECT_EQ(vl::ds_ad::GetForestDeletedObjectLifetime(m_xContext, sDomain, nDays), 0);
    EXPECT_EQ(90u, nDays);
    // The setting belongs to the whole forest and would outlast this test. The checks since it was
    // set to 90 are EXPECTs, so a failed one still reaches this line.
    SetTombstoneLifetime(nullptr);

    // A boolean is no number, even though it could be read as one.
    std::uint32_t n = 5;
    // n goes in as 5 and must come back as 0 with result 26: a value of the wrong type leaves no
    // old number behind.
    EXPECT_EQ(vl::ds::GetAttributeValueAsUINT32(m_xContext, W("LDAP://" + Dc().admin_dn),
                                                u"isCriticalSystemObject", n),
              26);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(
        vl::ds::GetAttributeValueAsUINT32(m_xContext, W("LDAP://" + Dc().admin_dn), u"userAccountControl", n),
        0);
    EXPECT_NE(0u, n);

    // Without the impersonation the look-up must fail with 237. It is taken up again afterwards,
    // which restores the state SetUp left.
    ASSERT_EQ(m_xContext.RevertToSelf(), 0);
    EXPECT_EQ(vl::ds_ad::GetForestTombstoneLifetime(m_xContext, u"", nDays), 237);
    ASSERT_EQ(m_xContext.Impersonate(), 0);
}

TEST_F(MonitorDirectory, DeletedObjectByGUID) {
    // The process id keeps the names of test runs going on at the same time apart.
    const std::string sName = "qv-md-del-" + std::to_string(::getpid());
    const std::string sDN = "CN=" + sName + ",CN=Users," + Dc().base_dn;
    vl::adsi::AttributeMap xUser;
    xUser["objectClass"] = {"user"};
    xUser["sAMAccountName"] = {sName};
    // Clears a user left by an earlier run with the same process id. The result is ignored, since
    // normally there is nothing to delete.
    AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sDN); });
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, xUser); }), 0);
    vl::ds::VLDSObjectInfo xLive;
    // The GUID is read while the user is live, because it is the key for finding the object once
    // the deletion has changed its DN.
    ASSERT_EQ(vl::ds::GetObjectInfo(m_xContext, VLADsPath(W("LDAP://" + sDN)), xLive, 0x112), 0);
    const vl::VLStringWCHAR sGUID = xLive.GetObjectGUID();
    const VLADsPath xDomain(W("LDAP://" + Dc().base_dn));

    vl::ds::VLDSObjectInfo xInfo;
    // The object exists but is not deleted yet, so the look-up reports 15, not found. A path to a
    // container below the domain's root is refused with 45.
    EXPECT_EQ(vl::ds_ad::GetDeletedObjectInfoFromGUID(m_xContext, xDomain, sGUID, xInfo), 15);
    EXPECT_EQ(vl::ds_ad::GetDeletedObjectInfoFromGUID(
                  m_xContext, VLADsPath(W("LDAP://CN=Users," + Dc().base_dn)), sGUID, xInfo),
              45);

    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sDN); }), 0);
    ASSERT_EQ(vl::ds_ad::GetDeletedObjectInfoFromGUID(m_xContext, xDomain, sGUID, xInfo), 0);
    EXPECT_EQ(sGUID, xInfo.GetObjectGUID());
    EXPECT_NE(vl::VLStringWCHAR::npos, xInfo.GetFDN().find(u"Deleted Objects"))
        << vl::WStringToUTF8(xInfo.GetFDN());

    // Many together, across searches of two: each GUID found maps, as the
    // caller wrote it, to what its own look-up gives; a live object's GUID
    // and one of no object are missing.
    vl::VLStringWCHAR sLower = sGUID;
    // Only the hex letters change, so this is the same GUID in another spelling. The result must
    // be keyed by this one, not by the directory's.
    for (char16_t& c : sLower)
        if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    vl::ds::VLDSObjectInfo xAdmin;
    ASSERT_EQ(vl::ds::GetObjectInfo(m_xContext, VLADsPath(W("LDAP://" + Dc().admin_dn)), xAdmin, 0x112), 0);
    const std::vector<vl::VLStringWCHAR> xGUIDs = {xAdmin.GetObjectGUID(),
                                                   u"{0badc0de-0000-4000-8000-000000000003}", sLower};
    // At two per search the three GUIDs need two searches, at 250 a single one. Both must give the
    // same single hit.
    for (const std::size_t nPerSearch : {std::size_t{2}, std::size_t{250}}) {
        std::map<vl::VLStringWCHAR, vl::ds::VLDSObjectInfo> xFound;
        ASSERT_EQ(vl::ds_ad::GetDeletedObjectInfosFromGUIDs(m_xContext, xDomain, xGUIDs, xFound, nPerSearch),
                  0);
        ASSERT_EQ(1u, xFound.size()) << nPerSearch;
        // Asserted before the map is indexed, since operator[] would insert an empty entry for a
        // missing key.
        ASSERT_EQ(1u, xFound.count(sLower));
        const vl::ds::VLDSObjectInfo& y = xFound[sLower];
        EXPECT_EQ(xInfo.GetFDN(), y.GetFDN());
        EXPECT_EQ(xInfo.GetObjectClass(), y.GetObjectClass());
        EXPECT_EQ(xInfo.GetLastKnownParent(), y.GetLastKnownParent());
        EXPECT_EQ(xInfo.GetSAMAccountName(), y.GetSAMAccountName());
    }
    std::map<vl::VLStringWCHAR, vl::ds::VLDSObjectInfo> xFound;
    // One malformed GUID fails the whole call with 45. The deleted user's valid GUID beside it is
    // not returned either.
    EXPECT_EQ(vl::ds_ad::GetDeletedObjectInfosFromGUIDs(m_xContext, xDomain, {sGUID, u"not a guid"}, xFound),
              45);
    EXPECT_TRUE(xFound.empty());
}

TEST_F(MonitorDirectory, ServerFDN) {
    vl::platform::VLDomainJoin xJoin;
    ASSERT_EQ(vl::platform::GetDomainJoin(xJoin), 0);
    // The join's account name ends in a dollar sign. The look-up must find the computer with or
    // without it.
    std::string sName = xJoin.sComputerAccount;
    ASSERT_EQ('$', sName.back());
    sName.pop_back();
    for (const std::string& s : {sName, sName + "$"}) {
        vl::VLStringWCHAR sFDN;
        ASSERT_EQ(vl::ds_ad::GetServerFDN(W(s), m_xContext, sFDN), 0) << s;
        // DNs are compared without regard to case, as the directory and the join may spell the
        // same one differently.
        EXPECT_EQ(0, vl::CompareWStringNoCase(W(xJoin.sComputerDN), sFDN));
    }
    // Filter syntax in the name is a value: nothing matches, no filter error.
    for (const char16_t* psz : {u"*", u"DC1*", u"x)(objectClass=*"}) {
        // The old text shows that a search without a match empties the output. Taken as a
        // wildcard, "DC1*" could match a real computer and return its DN.
        vl::VLStringWCHAR sFDN = u"stale";
        EXPECT_EQ(vl::ds_ad::GetServerFDN(psz, m_xContext, sFDN), 15) << vl::WStringToUTF8(psz);
        EXPECT_TRUE(sFDN.empty());
    }
    vl::VLStringWCHAR sFDN;
    // An empty name gives 14, a bad argument, as distinct from the 15 of a name that matches
    // nothing.
    EXPECT_EQ(vl::ds_ad::GetServerFDN(u"", m_xContext, sFDN), 14);
}

}  // namespace
