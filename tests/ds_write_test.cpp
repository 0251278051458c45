// Directory writes against the test domain controller: ordered modifications
// in one commit, group-member batches decided on parsed DNs, object creation
// and password resets over TLS.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_members.h"
#include "common/ds/vl_ds_modify.h"
#include "common/platform/vl_domain_join.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/testdc.h"
#include "tests/support/testdc_objects.h"

namespace {

using vl::ds::VLDSAttributeNameOperationValues;
using vl::ds::VLDSAttributeNameOperationValuesList;
using vl::ds::VLDSAttributeValue;
using vl::ds::VLDSAttributeValueList;
using vl::ds::VLDSContext;
using vl::ds_ad::VLADsPath;

using qvtest::Unique;

vl::VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

VLDSAttributeValue Str(const std::string& s) {
    VLDSAttributeValue v;
    v.SetAsCaseIgnoreString(W(s));
    return v;
}
VLDSAttributeValue DN(const std::string& s) {
    VLDSAttributeValue v;
    v.SetAsDN(W(s));
    return v;
}
VLDSAttributeValue Int(std::int32_t n) {
    VLDSAttributeValue v;
    v.SetAsUINT32(static_cast<std::uint32_t>(n));
    return v;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

class DsWrite : public qvtest::TestDcTest {
protected:
    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0);
        vl::adsi::ResetSettings();
        ASSERT_EQ(vl::adsi::GetSettings(m_xSettings), 0);
        m_xAdmin = vl::adsi::Credential(Dc().admin_upn, Dc().admin_password);
        // Everything of this test lives in its own OU, removed at the end.
        m_sOU = "OU=" + Unique("qvw") + "," + Dc().base_dn;
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(m_sOU, {{"objectClass", {"organizationalUnit"}}});
                  }),
                  0);
        ASSERT_EQ(m_xContext.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name), W(Dc().admin_password),
                                   vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xContext.Impersonate(), 0);
    }

    void TearDown() override {
        if (m_sOU.empty()) return;
        m_xContext.RevertToSelf();
        // The OU with everything below it, in one request.
        AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
    }

    int AsAdmin(const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(
            vl::adsi::Endpoint{Dc().dc_host, Dc().ldaps_port, false}, m_xSettings, m_xAdmin, fn);
    }

    std::string Add(const std::string& sRDN, vl::adsi::AttributeMap x) {
        const std::string sDN = sRDN + "," + m_sOU;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, x); }), 0) << sDN;
        return sDN;
    }
    std::string Contact(const std::string& sName) {
        return Add("CN=" + sName, {{"objectClass", {"contact"}}});
    }
    std::string User(const std::string& sName) {
        return Add("CN=" + sName, {{"objectClass", {"user"}}, {"sAMAccountName", {sName}}});
    }
    std::string Group(const std::vector<std::string>& xMembers = {}) {
        const std::string sName = Unique("qvg");
        vl::adsi::AttributeMap x{{"objectClass", {"group"}}, {"sAMAccountName", {sName}}};
        if (!xMembers.empty()) x["member"] = xMembers;
        return Add("CN=" + sName, x);
    }

    vl::adsi::Entry Read(const std::string& sDN, const std::vector<std::string>& xAttrs) {
        vl::adsi::Entry x;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Read(sDN, xAttrs, x); }), 0) << sDN;
        return x;
    }
    std::vector<std::string> Members(const std::string& sGroup) {
        auto x = Read(sGroup, {"member"}).xAttributes["member"];
        for (auto& s : x) s = Lower(s);
        std::sort(x.begin(), x.end());
        return x;
    }
    std::string One(const std::string& sDN, const std::string& sAttr) {
        auto x = Read(sDN, {sAttr}).xAttributes[sAttr];
        return x.empty() ? std::string() : x.front();
    }
    static std::vector<std::string> Sorted(std::vector<std::string> x) {
        for (auto& s : x) s = Lower(s);
        std::sort(x.begin(), x.end());
        return x;
    }
    static VLADsPath Path(const std::string& sDN) { return VLADsPath(W("LDAP://" + sDN)); }

    vl::adsi::Settings m_xSettings;
    vl::adsi::Credential m_xAdmin;
    std::string m_sOU;
    VLDSContext m_xContext;
};

TEST_F(DsWrite, OrderedListIsOneCommit) {
    const std::string u1 = Contact(Unique("c")), u2 = Contact(Unique("c"));
    const std::string g = Group({u1});
    // Append one member and delete the other in one commit.
    VLDSAttributeNameOperationValuesList xOps{{u"member", vl::ds::ds_attribute_operation_append, {DN(u2)}},
                                              {u"member", vl::ds::ds_attribute_operation_delete, {DN(u1)}}};
    ASSERT_EQ(vl::ds_ad::ModifyAttributeValueMultiEx(m_xContext, Path(g), xOps), 0);
    EXPECT_EQ(Members(g), Sorted({u2}));

    // A failure anywhere in the list commits nothing, whatever came before.
    const std::string sUSN = One(g, "uSNChanged");
    const VLDSAttributeNameOperationValues xDescription{
        u"description", vl::ds::ds_attribute_operation_replace, {Str("never")}};
    const VLDSAttributeNameOperationValues xAddBack{
        u"member", vl::ds::ds_attribute_operation_append, {DN(u1)}};
    struct Case {
        const char* name;
        VLDSAttributeNameOperationValuesList ops;
        vl::VLResult expected;
    } cases[] = {
        {"append to single-valued", {xAddBack, xDescription, {u"displayName", 2, {Str("x")}}}, 55},
        {"delete from single-valued", {xDescription, {u"displayName", 8, {Str("x")}}}, 55},
        {"code 11", {xAddBack, xDescription, {u"info", 11, {Str("x")}}}, 56},
        {"code 0", {xAddBack, {u"info", 0, {Str("x")}}}, 56},
        {"option last", {xAddBack, {u"", 9, {Int(3)}}}, 55},
        {"option not followed by its value", {{u"", 9, {Int(3)}}, xAddBack}, 55},
        {"option LDAP cannot carry (page size)", {xAddBack, {u"", 9, {Int(2)}}, {u"", 10, {Int(100)}}}, 56},
        {"password method clear text", {xAddBack, {u"", 9, {Int(7)}}, {u"", 10, {Int(1)}}}, 56},
        {"referral option out of range", {xAddBack, {u"", 9, {Int(1)}}, {u"", 10, {Int(5)}}}, 45},
        {"record without values", {xAddBack, {u"info", 1, {}}}, 45},
        {"two values for single-valued", {xAddBack, {u"displayName", 1, {Str("a"), Str("b")}}}, 17},
        {"attribute not in the schema", {xAddBack, {u"qvNoSuchAttribute", 1, {Str("a")}}}, 19},
        {"option range text", {xAddBack, {u"member;range=0-1", 1, {Str("a")}}}, 14},
        {"no names at all", {{u"", 4, {}}}, 14},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl::ds_ad::ModifyAttributeValueMultiEx(m_xContext, Path(g), c.ops), c.expected) << c.name;
    }
    EXPECT_EQ(One(g, "uSNChanged"), sUSN) << "a failed list wrote something";
    EXPECT_EQ(Members(g), Sorted({u2}));

    // Clear needs no values and succeeds on an absent attribute; a code 10 on
    // its own does nothing; the SD-flags option goes with the commit.
    VLDSAttributeNameOperationValuesList xClear{{u"info", vl::ds::ds_attribute_operation_clear, {}},
                                                {u"", 10, {Int(1)}},
                                                {u"", 9, {Int(vl::ds_ad::ADS_OPTION_SECURITY_MASK)}},
                                                {u"", 10, {Int(4)}},
                                                {u"description", 6, {Str("set")}}};
    ASSERT_EQ(vl::ds_ad::ModifyAttributeValueMultiEx(m_xContext, Path(g), xClear), 0);
    EXPECT_EQ(One(g, "description"), "set");
    EXPECT_EQ(One(g, "info"), "");
    // Without accumulation only the last record of an attribute is sent: the
    // append of u1 gives way to the delete of u2 (referrals "never" and a
    // TLS-only password method go with the commit).
    VLDSAttributeNameOperationValuesList xLast{
        {u"", 9, {Int(vl::ds_ad::ADS_OPTION_ACCUMULATIVE_MODIFICATION)}},
        {u"", 10, {Int(0)}},
        {u"", 9, {Int(vl::ds_ad::ADS_OPTION_REFERRALS)}},
        {u"", 10, {Int(0)}},
        {u"", 9, {Int(vl::ds_ad::ADS_OPTION_PASSWORD_METHOD)}},
        {u"", 10, {Int(0)}},
        xAddBack,
        {u"member", vl::ds::ds_attribute_operation_delete, {DN(u2)}}};
    ASSERT_EQ(vl::ds_ad::ModifyAttributeValueMultiEx(m_xContext, Path(g), xLast), 0);
    EXPECT_TRUE(Members(g).empty());
    // A missing object: the commit's own "no such object".
    EXPECT_EQ(vl::ds_ad::ModifyAttributeValueMultiEx(m_xContext, Path("CN=nope," + m_sOU), xClear), 15);

    // The guard: a thread that does not run as the context's identity.
    ASSERT_EQ(m_xContext.RevertToSelf(), 0);
    EXPECT_EQ(vl::ds_ad::ModifyAttributeValueMultiEx(m_xContext, Path(g), xClear), 237);
    ASSERT_EQ(m_xContext.Impersonate(), 0);
}

// The write path judges attributes by the schema facts of the identity's
// cache: a warm entry is taken as it stands (here a planted wrong one), an
// entry 300 s old is read from the schema again.
TEST_F(DsWrite, SchemaFactsComeFromTheCacheUntilTheyExpire) {
    std::int64_t nNow = 2'000'000'000;
    vl::ds::SetDSClock([&] { return nNow; });
    struct RestoreClock {
        ~RestoreClock() { vl::ds::SetDSClock(nullptr); }
    } xRestore;
    const std::string c1 = Contact(Unique("c")), c2 = Contact(Unique("c"));
    const std::string g = Group();
    auto Modify = [&](const char16_t* pszName, std::int32_t eOp, VLDSAttributeValue x) {
        return vl::ds_ad::ModifyAttributeValueMultiEx(m_xContext, Path(g), {{pszName, eOp, {std::move(x)}}});
    };
    constexpr std::int32_t kAppend = vl::ds::ds_attribute_operation_append;

    // Cold: multi-valued member and single-valued displayName from the schema.
    ASSERT_EQ(Modify(u"member", kAppend, DN(c1)), 0);
    EXPECT_EQ(Modify(u"displayName", kAppend, Str("x")), 55);
    ASSERT_EQ(Modify(u"displayName", vl::ds::ds_attribute_operation_replace, Str("one")), 0);
    std::int32_t nType = 0, nVariant = 0;
    bool bSingle = true;
    ASSERT_EQ(m_xContext.GetCachedAttributeSchema(u"member", nType, bSingle, nVariant), 0);
    EXPECT_FALSE(bSingle);
    EXPECT_EQ(nType, vl::ds::ds_attribute_value_type_dn);

    // Warm: the cached facts decide, without asking the schema.
    nNow += 299;
    ASSERT_EQ(m_xContext.SetCachedAttributeSchema(u"member", nType, true, nVariant), 0);
    EXPECT_EQ(Modify(u"member", kAppend, DN(c2)), 55);
    EXPECT_EQ(Members(g), Sorted({c1}));

    // Expired: read again, and the append goes through.
    nNow += 300;
    ASSERT_EQ(Modify(u"member", kAppend, DN(c2)), 0);
    EXPECT_EQ(Members(g), Sorted({c1, c2}));
    EXPECT_EQ(Modify(u"displayName", kAppend, Str("x")), 55);
    EXPECT_EQ(One(g, "displayName"), "one");
}

TEST_F(DsWrite, BatchLimitsAndPerMemberFallback) {
    // 1000 member texts in one batch proceed, 1001 are refused before
    // anything is read or written. (The test DC creates objects slowly, so
    // the 1000 texts are ten spellings each of 100 objects: every object is
    // written once, in one request.) The contacts are only named as members,
    // never changed: a set shared by the test processes.
    std::vector<std::string> xContacts;
    std::vector<qvtest::DirObject> xObjects;
    for (int i = 0; i < 100; ++i) {
        xContacts.push_back("CN=m" + std::to_string(i) + "," + qvtest::SharedRoot(Dc(), "qvfx-write"));
        xObjects.push_back({xContacts.back(), {{"objectClass", {"contact"}}}});
    }
    ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), "qvfx-write", xObjects), "");
    auto Spelling = [](std::string s, int v) {
        int nLetter = 0;
        for (char& c : s) {
            if (!std::isalpha(static_cast<unsigned char>(c))) continue;
            if ((v >> nLetter++) & 1)
                c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                                  : std::tolower(c));
            if (nLetter == 4) break;
        }
        return s;
    };
    vl::ds_ad::VLDSMemberSet xSet;
    for (const auto& s : xContacts) {
        for (int v = 0; v < 10; ++v) xSet.insert(W(Spelling(s, v)));
    }
    ASSERT_EQ(xSet.size(), 1000u);
    const std::string g = Group();
    vl::ds_ad::VLDSMemberSet x1001 = xSet;
    x1001.insert(W("CN=extra," + m_sOU));
    vl::ds_ad::VLDSMemberResultMap xMap{{u"stale", 1}};
    EXPECT_EQ(vl::ds_ad::GroupMembersAdd(x1001, m_xContext, Path(g), xMap), 302);
    EXPECT_TRUE(xMap.empty());
    EXPECT_EQ(vl::ds_ad::GroupMembersRemove(x1001, m_xContext, Path(g), xMap), 302);
    EXPECT_TRUE(Members(g).empty());
    ASSERT_EQ(vl::ds_ad::GroupMembersAdd(xSet, m_xContext, Path(g), xMap), 0);
    EXPECT_TRUE(xMap.empty());
    EXPECT_EQ(Members(g), Sorted(xContacts));
    ASSERT_EQ(vl::ds_ad::GroupMembersRemove(xSet, m_xContext, Path(g), xMap), 0);
    EXPECT_TRUE(xMap.empty());
    EXPECT_TRUE(Members(g).empty());

    // One DN of 50 that names no object: the others are written one by one and
    // the map holds that member only.
    vl::ds_ad::VLDSMemberSet x50;
    for (int i = 0; i < 49; ++i) x50.insert(W(xContacts[i]));
    const vl::VLStringWCHAR sGone = W("CN=gone-" + Unique("x") + "," + m_sOU);
    x50.insert(sGone);
    ASSERT_EQ(vl::ds_ad::GroupMembersAdd(x50, m_xContext, Path(g), xMap), 0);
    ASSERT_EQ(xMap.size(), 1u);
    EXPECT_EQ(xMap.begin()->first, sGone);
    EXPECT_NE(xMap.begin()->second, 0);
    EXPECT_EQ(Members(g).size(), 49u);
    // A text that is not a DN is reported, not dropped.
    ASSERT_EQ(vl::ds_ad::GroupMembersAdd({u"not a dn", W(xContacts[60])}, m_xContext, Path(g), xMap), 0);
    ASSERT_EQ(xMap.size(), 1u);
    EXPECT_EQ(xMap.count(u"not a dn"), 1u);
    EXPECT_EQ(Members(g).size(), 50u);
}

TEST_F(DsWrite, MembershipIsDecidedOnParsedDNs) {
    const std::string a = Contact(Unique("c")), b = Contact(Unique("c"));
    const std::string g = Group({a});
    vl::ds_ad::VLDSMemberResultMap xMap;

    // Adding a member that is there already writes nothing, in any spelling.
    const std::string sUSN = One(g, "uSNChanged");
    ASSERT_EQ(vl::ds_ad::GroupMembersAdd({W(a), W(Lower(a))}, m_xContext, Path(g), xMap), 0);
    EXPECT_TRUE(xMap.empty());
    ASSERT_EQ(vl::ds_ad::GroupMemberAdd(m_xContext, Path(Lower(a)), Path(g)), 0);
    EXPECT_EQ(One(g, "uSNChanged"), sUSN);

    // Two spellings of a new member in one batch: written once.
    std::string sUpper = b;
    std::transform(sUpper.begin(), sUpper.end(), sUpper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_EQ(vl::ds_ad::GroupMembersAdd({W(b), W(sUpper)}, m_xContext, Path(g), xMap), 0);
    EXPECT_TRUE(xMap.empty());
    EXPECT_EQ(Members(g), Sorted({a, b}));

    // A case-different DN is removed (batch and single).
    ASSERT_EQ(vl::ds_ad::GroupMembersRemove({W(sUpper)}, m_xContext, Path(g), xMap), 0);
    EXPECT_TRUE(xMap.empty());
    EXPECT_EQ(Members(g), Sorted({a}));
    ASSERT_EQ(vl::ds_ad::GroupMemberRemove(m_xContext, Path(Lower(a)), Path(g)), 0);
    EXPECT_TRUE(Members(g).empty());
    // Removing a non-member needs no change.
    ASSERT_EQ(vl::ds_ad::GroupMembersRemove({W(a)}, m_xContext, Path(g), xMap), 0);
    EXPECT_TRUE(xMap.empty());
    EXPECT_EQ(vl::ds_ad::GroupMemberRemove(m_xContext, Path(a), Path(g)), 0);

    // "*" and ")" in an RDN: with a decoy the unescaped test would match.
    const std::string sPrefix = Unique("s");
    const std::string decoy = Contact(sPrefix + "AB(1)");
    const std::string star = Contact(sPrefix + "*B(1)");
    const std::string g2 = Group({decoy});
    ASSERT_EQ(vl::ds_ad::GroupMemberAdd(m_xContext, Path(star), Path(g2)), 0);
    EXPECT_EQ(Members(g2), Sorted({decoy, star}));
    ASSERT_EQ(vl::ds_ad::GroupMemberRemove(m_xContext, Path(star), Path(g2)), 0);
    EXPECT_EQ(Members(g2), Sorted({decoy}));
    ASSERT_EQ(vl::ds_ad::GroupMembersAdd({W(star)}, m_xContext, Path(g2), xMap), 0);
    EXPECT_TRUE(xMap.empty());
    EXPECT_EQ(Members(g2), Sorted({decoy, star}));
    ASSERT_EQ(vl::ds_ad::GroupMembersRemove({W(star)}, m_xContext, Path(g2), xMap), 0);
    EXPECT_TRUE(xMap.empty());
    EXPECT_EQ(Members(g2), Sorted({decoy}));
}

TEST_F(DsWrite, PrimaryGroupMembersAreNeverRemovedSilently) {
    const std::string sUser = Unique("qvp");
    const std::string u = User(sUser);
    const std::string other = Contact(Unique("c"));
    // A global security group made the user's primary group.
    const std::string g = Add("CN=" + Unique("qvpg"), {{"objectClass", {"group"}},
                                                       {"sAMAccountName", {Unique("qvpg")}},
                                                       {"groupType", {"-2147483646"}},
                                                       {"member", {u, other}}});
    const std::string sToken = One(g, "primaryGroupToken");
    ASSERT_FALSE(sToken.empty());
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(u, {{vl::adsi::ModOp::Replace, "primaryGroupID", {sToken}}});
              }),
              0);
    // The directory drops the link of a primary-group member; make sure.
    AsAdmin([&](vl::adsi::Connection& c) { return c.Modify(g, {{vl::adsi::ModOp::Delete, "member", {u}}}); });
    ASSERT_EQ(Members(g), Sorted({other}));

    vl::ds_ad::VLDSMemberResultMap xMap;
    ASSERT_EQ(vl::ds_ad::GroupMembersRemove({W(u), W(other)}, m_xContext, Path(g), xMap), 0);
    ASSERT_EQ(xMap.size(), 1u);
    EXPECT_EQ(xMap[W(u)], 305);
    EXPECT_TRUE(Members(g).empty());
    EXPECT_EQ(vl::ds_ad::GroupMemberRemove(m_xContext, Path(u), Path(g)), 305);
    // Adding it is "already a member": nothing written.
    const std::string sUSN = One(g, "uSNChanged");
    ASSERT_EQ(vl::ds_ad::GroupMembersAdd({W(u)}, m_xContext, Path(g), xMap), 0);
    EXPECT_TRUE(xMap.empty());
    EXPECT_EQ(vl::ds_ad::GroupMemberAdd(m_xContext, Path(u), Path(g)), 0);
    EXPECT_EQ(One(g, "uSNChanged"), sUSN);
    // Put back the default so the OU can be removed.
    AsAdmin([&](vl::adsi::Connection& c) {
        return c.Modify(u, {{vl::adsi::ModOp::Replace, "primaryGroupID", {"513"}}});
    });
}

TEST_F(DsWrite, CreatesUsersAndGroupsAndSetsPasswordsOverTLS) {
    const VLADsPath xOU = Path(m_sOU);
    EXPECT_EQ(vl::ds_ad::CreateGroupObject(xOU, u"CN=x", m_xContext, u""), 14);
    EXPECT_EQ(vl::ds_ad::CreateGroupObject(VLADsPath(W("GC://" + m_sOU)), u"CN=x", m_xContext, u"x"), 14);
    // One RDN only: a name that reaches into another container is refused.
    EXPECT_EQ(vl::ds_ad::CreateGroupObject(xOU, W("CN=x,OU=Domain Controllers"), m_xContext, u"x"), 14);

    const std::string sGroup = Unique("qvcg");
    ASSERT_EQ(vl::ds_ad::CreateGroupObject(xOU, W("CN=" + sGroup), m_xContext, W(sGroup)), 0);
    EXPECT_EQ(One("CN=" + sGroup + "," + m_sOU, "groupType"), "-2147483640");
    EXPECT_EQ(One("CN=" + sGroup + "," + m_sOU, "sAMAccountName"), sGroup);
    EXPECT_NE(vl::ds_ad::CreateGroupObject(xOU, W("CN=" + sGroup), m_xContext, W(sGroup + "b")), 0);

    const std::string sUser = Unique("qvcu");
    const std::string sUserDN = "CN=" + sUser + "," + m_sOU;
    ASSERT_EQ(vl::ds_ad::CreateUserObject(xOU, W("CN=" + sUser), m_xContext, W(sUser)), 0);
    const std::string sPassword = "Qv-" + Unique("P") + "-w0rd!";
    ASSERT_EQ(vl::ds_ad::SetUserPassword(m_xContext, Path(sUserDN), W(sPassword)), 0);
    // Enable the account, then log on as it with that password.
    VLDSAttributeNameOperationValuesList xEnable{{u"userAccountControl", 1, {Int(512)}}};
    ASSERT_EQ(vl::ds_ad::ModifyAttributeValueMultiEx(m_xContext, Path(sUserDN), xEnable), 0);
    VLDSContext xUser;
    EXPECT_EQ(xUser.Logon(W(Dc().netbios_domain + "\\" + sUser), W(sPassword), vl::ds::ds_logon_type_network),
              0);
    VLDSContext xWrong;
    EXPECT_NE(xWrong.Logon(W(Dc().netbios_domain + "\\" + sUser), u"wrong", vl::ds::ds_logon_type_network),
              0);
    // A password the domain's policy refuses is the server's refusal.
    EXPECT_NE(vl::ds_ad::SetUserPassword(m_xContext, Path(sUserDN), u"a"), 0);
}

}  // namespace
