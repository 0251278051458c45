// Object look-ups against the test domain controller: by path, by
// objectGUID (domain and forest, one or many together), by objectSid, the primary group's DN and
// whether a server runs the directory service.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/fs/vl_os_sid.h"
#include "common/platform/vl_domain_join.h"
#include "tests/support/testdc.h"

namespace {

using vl::ds::VLDSObjectInfo;
using vl::ds_ad::VLADsPath;

vl::VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

class DsLookup : public qvtest::TestDcTest {
protected:
    // A skip or fatal failure in the base SetUp only returns from that function, so it is tested
    // for before going on. The join file's path must be in the environment before the reload, and
    // the logon must succeed before Impersonate puts the identity into effect.
    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0);
        vl::adsi::ResetSettings();
        ASSERT_EQ(m_xContext.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name), W(Dc().admin_password),
                                   vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xContext.Impersonate(), 0);
    }
    void TearDown() override { m_xContext.RevertToSelf(); }

    vl::adsi::Entry ReadAdmin(const std::string& sDN, const std::vector<std::string>& xAttrs) {
        vl::adsi::Settings xSettings;
        EXPECT_EQ(vl::adsi::GetSettings(xSettings), 0);
        vl::adsi::Entry x;
        EXPECT_EQ(vl::adsi::ConnectionPool::Instance().Run(
                      vl::adsi::Endpoint{Dc().dc_host, Dc().ldaps_port, false}, xSettings,
                      vl::adsi::Credential(Dc().admin_upn, Dc().admin_password),
                      [&](vl::adsi::Connection& c) { return c.Read(sDN, xAttrs, x); }),
                  0);
        return x;
    }
    VLADsPath Path(const std::string& sDN) const { return VLADsPath(W("LDAP://" + sDN)); }

    vl::ds::VLDSContext m_xContext;
};

// The GUID and SID texts used further down come from the record read by path, so the three kinds
// of look-up are checked against one object.
TEST_F(DsLookup, FindsObjectsByPathGUIDAndSID) {
    const std::string sAdmin = Dc().admin_dn;
    VLDSObjectInfo x;
    ASSERT_EQ(vl::ds::GetObjectInfo(m_xContext, Path(sAdmin), x, vl::ds::DS_SID_LOOKUP_FIELDS | 0x800), 0);
    EXPECT_EQ(vl::CompareWStringNoCase(x.GetFDN(), W(sAdmin)), 0);
    EXPECT_EQ(x.GetObjectType(), vl::ds::ds_object_class_user);
    EXPECT_TRUE(vl::ds_ad::IsUserOfAccountType(x, vl::ds::ds_account_kind_normal));
    const vl::VLStringWCHAR sGUID = x.GetObjectGUID();
    const vl::VLStringWCHAR sSID = x.GetObjectSid();
    // Empty texts would make the look-ups below fail for the wrong reason, so the test stops here.
    ASSERT_FALSE(sGUID.empty());
    ASSERT_FALSE(sSID.empty());

    VLDSObjectInfo xMissing;
    // The record starts with a name in it; after the failed look-up its valid mask must be 0, so
    // nothing stale passes for a result.
    xMissing.SetFDN(u"CN=stale", true);
    EXPECT_EQ(vl::ds::GetObjectInfo(m_xContext, Path("CN=qv-no-such-object," + Dc().base_dn), xMissing, 0x2),
              15);
    EXPECT_EQ(xMissing.GetValidMask(), 0u);

    const VLADsPath xDomain = Path(Dc().base_dn);
    VLDSObjectInfo y;
    ASSERT_EQ(vl::ds::GetObjectInfoFromSID(m_xContext, xDomain, sSID, y), 0);
    EXPECT_EQ(vl::CompareWStringNoCase(y.GetFDN(), W(sAdmin)), 0);
    // A container below the domain is refused as the root with 45, although the same SID was found
    // from the domain's own path.
    EXPECT_EQ(vl::ds::GetObjectInfoFromSID(m_xContext, Path("CN=Users," + Dc().base_dn), sSID, y), 45);
    // The digits join the last number of the SID, as 500 would become 5009999, so the text still
    // has the form of a SID but names no object.
    EXPECT_EQ(vl::ds::GetObjectInfoFromSID(m_xContext, xDomain, sSID + u"9999", y), 15);
    // Filter characters in the SID text must not turn into a search that matches other objects.
    // Which error comes back is left open.
    EXPECT_NE(vl::ds::GetObjectInfoFromSID(m_xContext, xDomain, u"S-1-5-*)(objectClass=*", y), 0);

    ASSERT_EQ(vl::ds::GetObjectInfoFromGUID(m_xContext, xDomain, sGUID, y, 0x112), 0);
    EXPECT_EQ(vl::CompareWStringNoCase(y.GetFDN(), W(sAdmin)), 0);
    // This overload takes no path, so the GUID is looked up without naming a domain.
    ASSERT_EQ(vl::ds::GetObjectInfoFromGUID(m_xContext, y, sGUID, 0x112), 0);
    EXPECT_EQ(vl::CompareWStringNoCase(y.GetFDN(), W(sAdmin)), 0);
    EXPECT_EQ(vl::ds::GetObjectInfoFromGUID(m_xContext, y, u"{0badc0de-0000-4000-8000-000000000001}", 0x112),
              15);
    // A well-formed GUID that no object has gives 15 above; a text that is no GUID gives 45.
    EXPECT_EQ(vl::ds::GetObjectInfoFromGUID(m_xContext, y, u"not a guid", 0x112), 45);

    // A group record with its groupType read: Domain Users is global security.
    const std::string sUsers = "CN=Domain Users,CN=Users," + Dc().base_dn;
    ASSERT_EQ(vl::ds::GetObjectInfo(m_xContext, Path(sUsers), y, 0x512), 0);
    EXPECT_TRUE(vl::ds_ad::IsGroupOfType(y, vl::ds::ds_group_kind_global_security));
    EXPECT_FALSE(vl::ds_ad::IsGroupOfType(y, vl::ds::ds_group_kind_distribution));

    // The guard.
    ASSERT_EQ(m_xContext.RevertToSelf(), 0);
    // The same path was readable before: 237 comes from the context being logged on but no longer
    // in effect.
    EXPECT_EQ(vl::ds::GetObjectInfo(m_xContext, Path(sAdmin), y, 0x2), 237);
    ASSERT_EQ(m_xContext.Impersonate(), 0);
}

// Many look-ups by GUID in few searches: each GUID found maps, as the caller
// wrote it (any case), to its own object, across searches of nPerSearch
// GUIDs; a GUID without an object is missing; a text that is no GUID fails.
TEST_F(DsLookup, FindsManyObjectsByGUIDTogether) {
    const VLADsPath xDomain = Path(Dc().base_dn);
    // The order matters below: entry 0 is the user whose type is checked, and entry 1 gets its
    // GUID lower-cased.
    std::vector<std::string> xDNs = {Dc().admin_dn, "CN=Domain Users,CN=Users," + Dc().base_dn,
                                     "CN=Domain Admins,CN=Users," + Dc().base_dn, "CN=Users," + Dc().base_dn,
                                     "CN=Computers," + Dc().base_dn};
    std::vector<vl::VLStringWCHAR> xGUIDs;
    for (const std::string& sDN : xDNs) {
        VLDSObjectInfo x;
        ASSERT_EQ(vl::ds::GetObjectInfo(m_xContext, Path(sDN), x, 0x112), 0) << sDN;
        xGUIDs.push_back(x.GetObjectGUID());
    }
    for (char16_t& c : xGUIDs[1])
        if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    const vl::VLStringWCHAR sMissing = u"{0badc0de-0000-4000-8000-000000000002}";
    // Added last, at index 5, so that indexes 0 to 4 still pair xGUIDs with xDNs.
    xGUIDs.push_back(sMissing);

    // Six GUIDs at two per search need three searches; the second pass uses the library's own
    // batch size.
    for (const std::size_t nPerSearch : {std::size_t{2}, vl::ds::DS_GUIDS_PER_SEARCH}) {
        std::map<vl::VLStringWCHAR, VLDSObjectInfo> xFound;
        ASSERT_EQ(
            vl::ds::GetObjectInfosFromGUIDs(m_xContext, xDomain, xGUIDs, 0x0F000000, xFound, nPerSearch), 0);
        EXPECT_EQ(xFound.size(), xDNs.size()) << nPerSearch;
        for (std::size_t i = 0; i < xDNs.size(); ++i) {
            // Asserting the count first keeps operator[] on the next line from adding an empty
            // record for an absent key.
            ASSERT_EQ(xFound.count(xGUIDs[i]), 1u) << xDNs[i];
            EXPECT_EQ(vl::CompareWStringNoCase(xFound[xGUIDs[i]].GetFDN(), W(xDNs[i])), 0) << xDNs[i];
        }
        EXPECT_EQ(xFound.count(sMissing), 0u);
        EXPECT_EQ(xFound[xGUIDs[0]].GetObjectType(), vl::ds::ds_object_class_user);
    }
    std::map<vl::VLStringWCHAR, VLDSObjectInfo> xFound;
    // One bad text fails the whole call and leaves the map empty, although the GUID before it is
    // valid.
    EXPECT_EQ(vl::ds::GetObjectInfosFromGUIDs(m_xContext, xDomain, {xGUIDs[0], u"not a guid"}, 0x112, xFound),
              45);
    EXPECT_TRUE(xFound.empty());
    EXPECT_EQ(vl::ds::GetObjectInfosFromGUIDs(m_xContext, xDomain, {}, 0x112, xFound), 0);
    EXPECT_TRUE(xFound.empty());
}

TEST_F(DsLookup, PrimaryGroupAndDirectoryService) {
    vl::VLStringWCHAR s;
    ASSERT_EQ(vl::ds_ad::GetPrimaryGroupFDN(s, m_xContext, Path(Dc().admin_dn)), 0);
    EXPECT_EQ(vl::CompareWStringNoCase(s, W("CN=Domain Users,CN=Users," + Dc().base_dn)), 0);
    // A container has no primary group: the call gives 16 and clears the name that the call before
    // left in s.
    EXPECT_EQ(vl::ds_ad::GetPrimaryGroupFDN(s, m_xContext, Path("CN=Users," + Dc().base_dn)), 16);
    EXPECT_TRUE(s.empty());

    bool b = false;
    ASSERT_EQ(vl::ds_ad::IsDSRunningOnServer(W(Dc().dc_host), b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(vl::ds_ad::IsDSRunningOnServer(u"", b), 0);
}

}  // namespace
