// The directory search engine, the attribute readers and the DN facade
// against the test domain controller.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_search.h"
#include "common/platform/vl_domain_join.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/testdc.h"
#include "tests/support/testdc_objects.h"

namespace {

using vl::VLResult;
using vl::VLStringWCHAR;
using vl::ds::VLDSContext;
using vl::ds::VLDSSearchRequest;
using vl::ds_ad::VLADsPath;
namespace ds = vl::ds;
namespace ad = vl::ds_ad;

// Directory names are built as UTF-8 std::string here, while the API under test takes and gives
// char16_t text; W goes one way and N the other.
VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

// What the row callback saw.
struct Recorder {
    // Event codes in order of arrival. The expected lists below read 1 as begin, 2 as batch, 3 as
    // end and 4 as abort.
    std::vector<int> xEvents;
    // One entry per batch event, with the rows of that batch only, so an entry of 0 means that an
    // empty batch was delivered.
    std::vector<std::size_t> xBatches;
    vl::VLStringListW xTexts;
    std::vector<ds::VLDSObjectInfo> xRecords;
    std::size_t nFailOnBatch = 0;  // 1-based; 0: never
    VLResult nFailCode = 0;
};

// Passed as the row callback, with pData pointing at the caller's Recorder, which therefore has to
// outlive the search. A return of 0 lets the search go on; any other value stops it and becomes
// the search's result.
VLResult Record(VLDSContext&, std::int32_t eEvent, VLDSSearchRequest& xRequest, std::int32_t, std::int32_t,
                void* pData) {
    auto& r = *static_cast<Recorder*>(pData);
    r.xEvents.push_back(eEvent);
    // The other events carry no rows to collect and cannot be made to fail, so nFailOnBatch counts
    // batches alone.
    if (eEvent != ds::ds_search_event_batch) return 0;
    // The sum works for every result kind used here, because a search puts its rows either in the
    // text list or in the record list.
    r.xBatches.push_back(xRequest.m_xTextRows.size() + xRequest.m_xDNRows.size() +
                         xRequest.m_xObjectInfoRows.size());
    // Rows are appended because the request holds just the current batch: 250 users arrive as 100,
    // 100 and 50, not as a growing list.
    r.xTexts.insert(r.xTexts.end(), xRequest.m_xTextRows.begin(), xRequest.m_xTextRows.end());
    r.xRecords.insert(r.xRecords.end(), xRequest.m_xObjectInfoRows.begin(), xRequest.m_xObjectInfoRows.end());
    // The size was raised just above, so the first batch compares as 1 and a limit of 0 never
    // matches. With limit 1 and code 67 the first batch returns 67.
    return r.xBatches.size() == r.nFailOnBatch ? r.nFailCode : 0;
}

// The objects the tests read are made once per test DC and shared (see
// tests/support/testdc_objects.h): 250 users, a group of one of them, a user
// with ")" and "\" in its name; the group of 2500 members is a set of its own,
// made only when the test that reads it runs.
class DsSearch : public qvtest::TestDcTest {
protected:
    // Not a multiple of 100, so that batches of 100 end in a short one. The literals 250, {100,
    // 100, 50} and 111 in the tests depend on this value and must change with it.
    static constexpr int kUsers = 250;
    // More than two windows of 1000, so reading the member attribute takes two full windows and a
    // rest of 500.
    static constexpr int kMembers = 2500;
    static constexpr char kSet[] = "qvfx-search";
    static constexpr char kBigSet[] = "qvfx-search-big";
    static constexpr char kTag[] = "qfs";  // sAMAccountNames of the set: qfsu0 ... qfsu249, qfsodd, qfssmall

    // The order matters: the join data is loaded first, the shared objects are made with the
    // administrator's credential, and only then does the context log on and impersonate, which the
    // searches need.
    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        // A skip or a fatal assertion in the base SetUp returns from that function only, so it has
        // to be asked for here before the test DC is used.
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
        // Has to follow the setenv, so that the reload picks up the join file of the test DC.
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0);
        vl::adsi::ResetSettings();
        ASSERT_EQ(vl::adsi::GetSettings(m_xSettings), 0);
        m_xAdmin = vl::adsi::Credential(Dc().admin_upn, Dc().admin_password);
        m_sOU = qvtest::SharedRoot(Dc(), kSet);
        ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), kSet, Objects()), "");
        ASSERT_EQ(m_xContext.Logon(W(Dc().admin_upn), W(Dc().admin_password), ds::ds_logon_type_batch), 0);
        // The identity belongs to the thread that makes this call. A search from another thread
        // with the same context ends with 237, as the filter test checks.
        ASSERT_EQ(m_xContext.Impersonate(), 0);
    }
    // GoogleTest calls this even when SetUp failed or skipped, so it can run on a context that
    // never got as far as impersonating.
    void TearDown() override { m_xContext.RevertToSelf(); }

    // Parents and referenced objects come first: the OU precedes its users, and u5 precedes the
    // group that names it as a member. Entries depend on one another across tests, so a changed
    // attribute here can break a count or a lookup further down.
    std::vector<qvtest::DirObject> Objects() const {
        std::vector<qvtest::DirObject> x;
        x.push_back({UsersOU(), {{"objectClass", {"organizationalUnit"}}}});
        for (int i = 0; i < kUsers; ++i) {
            const std::string sName = Name(std::string("u").append(std::to_string(i)));
            // The DN is joined without escaping, which is right only because these names consist
            // of letters and digits. OddUser shows the way for other names.
            qvtest::DirObject xUser{"CN=" + sName + "," + UsersOU(),
                                    {{"objectClass", {"user"}},
                                     {"sAMAccountName", {sName}},
                                     {"userPrincipalName", {sName + "@" + Dc().domain_dns}}}};
            // Only u1 gets a description and nobody gets a telephoneNumber; the attribute test
            // uses the pair as its present and its absent value.
            if (i == 1) xUser.attributes["description"] = {"first user"};
            x.push_back(std::move(xUser));
        }
        x.push_back({SmallGroup(),
                     {{"objectClass", {"group"}},
                      {"sAMAccountName", {Name("small")}},
                      {"member", {"CN=" + Name("u5") + "," + UsersOU()}}}});
        // The account name is plain while the CN holds the special characters, so a search by one
        // can be checked by reading the other.
        x.push_back({OddUser(), {{"objectClass", {"user"}}, {"sAMAccountName", {Name("odd")}}}});
        return x;
    }
    // The contacts are listed before the group, because its member values refer to them by DN.
    std::vector<qvtest::DirObject> BigObjects() const {
        const std::string sRoot = qvtest::SharedRoot(Dc(), kBigSet);
        std::vector<qvtest::DirObject> x;
        x.push_back({"OU=Contacts," + sRoot, {{"objectClass", {"organizationalUnit"}}}});
        const std::vector<std::string> xMembers = BigMembers();
        for (const auto& sMember : xMembers) x.push_back({sMember, {{"objectClass", {"contact"}}}});
        x.push_back({BigGroup(),
                     {{"objectClass", {"group"}}, {"sAMAccountName", {Name("big")}}, {"member", xMembers}}});
        return x;
    }
    // Serves both to create the members and to check what was read back, so both sides use the
    // same spelling of each DN.
    std::vector<std::string> BigMembers() const {
        std::vector<std::string> x;
        for (int i = 0; i < kMembers; ++i)
            x.push_back("CN=c" + std::to_string(i) + ",OU=Contacts," + qvtest::SharedRoot(Dc(), kBigSet));
        return x;
    }

    // Runs fn on a pooled connection bound as the administrator, apart from m_xContext. The
    // deleted-user test uses it to change the directory, and expects 0 when fn succeeded.
    int Admin(const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(
            vl::adsi::Endpoint{Dc().dc_host, Dc().ldaps_port, false}, m_xSettings, m_xAdmin, fn);
    }

    // Name("u7") gives "qfsu7". The common prefix keeps the accounts of the set apart from others
    // in the domain, where some tests search.
    static std::string Name(const std::string& sSuffix) { return kTag + sSuffix; }
    VLADsPath Path(const std::string& sDN) const { return VLADsPath(W("LDAP://" + sDN)); }
    std::string UsersOU() const { return "OU=Users," + qvtest::SharedRoot(Dc(), kSet); }
    // The literal stands for four characters, a parenthesis, x, one backslash and y, so the whole
    // name is qfs)x\y.
    std::string OddName() const { return Name(")x\\y"); }
    // The backslash is special in a DN and must be escaped here; the parenthesis is special in a
    // search filter instead. The one name thus exercises both kinds of escaping.
    std::string OddUser() const {
        return "CN=" + N(ds::EscapeDNValue(W(OddName()))) + "," + qvtest::SharedRoot(Dc(), kSet);
    }
    std::string SmallGroup() const { return "CN=" + Name("small") + "," + qvtest::SharedRoot(Dc(), kSet); }
    std::string BigGroup() const { return "CN=" + Name("big") + "," + qvtest::SharedRoot(Dc(), kBigSet); }

    // Fixes the arguments that the tests do not vary and wires Record to r. Note that nMask comes
    // before eKind in the engine's own parameter order. A batch size of 0 is accepted, whereas -1
    // is refused with 14.
    VLResult Search(const VLADsPath& xBase, std::int32_t eCategory, std::int32_t eScope,
                    const VLStringWCHAR& sName, const VLStringWCHAR& sFilter, std::int32_t eKind, Recorder& r,
                    std::int32_t nBatch = 0, std::uint32_t nMask = 0) {
        return ad::GetObjectListAsyncEx(m_xContext, xBase, eCategory, eScope, 0, sName, sFilter, false, nMask,
                                        eKind, &r, Record, 0, nBatch);
    }

    vl::adsi::Settings m_xSettings;
    vl::adsi::Credential m_xAdmin;
    std::string m_sOU;  // the shared set's root
    VLDSContext m_xContext;
};

TEST_F(DsSearch, EventsAndBatchesReachTheCallbackInOrder) {
    const VLADsPath xOU = Path(UsersOU());
    {
        SCOPED_TRACE("no match: begin, one empty batch, end");
        Recorder r;
        EXPECT_EQ(Search(xOU, ds::ds_object_category_user, ds::ds_search_scope_subtree, u"",
                         u"(sAMAccountName=nobody-here)", ds::ds_search_result_fdn, r),
                  0);
        EXPECT_EQ(r.xEvents, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(r.xBatches, (std::vector<std::size_t>{0}));
    }
    {
        SCOPED_TRACE("250 users in batches of 100");
        Recorder r;
        EXPECT_EQ(Search(xOU, ds::ds_object_category_user, ds::ds_search_scope_subtree, u"", u"",
                         ds::ds_search_result_fdn, r, 100),
                  0);
        // 250 rows at 100 a batch make three batch events between one begin and one end.
        EXPECT_EQ(r.xEvents, (std::vector<int>{1, 2, 2, 2, 3}));
        EXPECT_EQ(r.xBatches, (std::vector<std::size_t>{100, 100, 50}));
        // The set drops duplicates, so 250 distinct names show that no row was repeated or lost
        // between batches.
        EXPECT_EQ(std::set<VLStringWCHAR>(r.xTexts.begin(), r.xTexts.end()).size(), 250u);
    }
    {
        SCOPED_TRACE("a callback failing the first batch stops the search");
        Recorder r;
        r.nFailOnBatch = 1;
        r.nFailCode = 67;
        // The callback's own code comes back unchanged, and the abort event takes the place of the
        // end event.
        EXPECT_EQ(Search(xOU, ds::ds_object_category_user, ds::ds_search_scope_subtree, u"", u"",
                         ds::ds_search_result_fdn, r, 100),
                  67);
        EXPECT_EQ(r.xEvents, (std::vector<int>{1, 2, 4}));
    }
    {
        SCOPED_TRACE("SIDs: objects without one (OUs, contacts) give no row");
        Recorder r;
        // The subtree holds the OU itself besides the users, so the filter matches 251 objects but
        // just 250 rows are expected. The category "any" needs an explicit filter, or the search
        // fails with 14.
        EXPECT_EQ(Search(xOU, ds::ds_object_category_any, ds::ds_search_scope_subtree, u"",
                         u"(objectClass=*)", ds::ds_search_result_sid, r, 1000),
                  0);
        EXPECT_EQ(r.xTexts.size(), static_cast<std::size_t>(kUsers));
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        for (const auto& s : r.xTexts) EXPECT_EQ(s.rfind(u"S-1-5-21-", 0), 0u) << N(s);
    }
}

TEST_F(DsSearch, RowsCarryTheFieldsOfTheirResultKind) {
    const std::string sName = Name("u7");
    const std::string sDN = "CN=" + sName + "," + UsersOU();
    Recorder r;
    ASSERT_EQ(Search(Path(UsersOU()), ds::ds_object_category_user, ds::ds_search_scope_one_level, W(sName),
                     u"", ds::ds_search_result_object_info_by_category, r),
              0);
    // Has to be a fatal check, since front() on an empty vector is undefined.
    ASSERT_EQ(r.xRecords.size(), 1u);
    const auto& x = r.xRecords.front();
    EXPECT_EQ(N(x.GetFDN()), sDN);
    EXPECT_EQ(x.GetIdentityKind(), ds::ds_object_id_type_fdn);
    EXPECT_EQ(N(x.GetSAMAccountName()), sName);
    EXPECT_EQ(N(x.GetUserPrincipalName()), sName + "@" + Dc().domain_dns);
    EXPECT_EQ(x.GetObjectClass(), u"user");
    EXPECT_EQ(x.GetObjectSid().rfind(u"S-1-5-21-", 0), 0u);
    const VLStringWCHAR sGUID = x.GetObjectGUID();
    // A GUID in text form has 32 hex digits and 4 hyphens, 36 characters, and the two braces make
    // 38.
    ASSERT_EQ(sGUID.size(), 38u);
    EXPECT_EQ(sGUID.front(), u'{');
    // The digits A to F have to be upper case; the loop below compares this text with the one from
    // the GUID result kind.
    EXPECT_TRUE(std::none_of(sGUID.begin(), sGUID.end(), [](char16_t c) { return c >= u'a' && c <= u'f'; }));
    EXPECT_EQ(x.GetPrimaryGroupID(), 513u);
    EXPECT_NE(x.GetUserAccountControl(), 0u);
    EXPECT_GT(x.GetWhenCreated(), 1700000000u);
    // Masking first means that each bit of 0x2BF2 must be set while further bits are left open.
    EXPECT_EQ(x.GetValidMask() & 0x2BF2u, 0x2BF2u);

    // The same object by each text identity.
    const std::pair<std::int32_t, std::string> kinds[] = {
        {ds::ds_search_result_fdn, sDN},
        {ds::ds_search_result_leaf_rdn, "CN=" + sName},
        {ds::ds_search_result_leaf_rdn_value, sName},
        {ds::ds_search_result_guid, N(sGUID)},
        {ds::ds_search_result_sam_account_name, sName},
        {ds::ds_search_result_sid, N(x.GetObjectSid())},
        {ds::ds_search_result_upn, sName + "@" + Dc().domain_dns},
    };
    // Each kind runs its own search for the same user. The SID and GUID expected here were taken
    // from the record above, so the text rows and the record are checked against each other.
    for (const auto& [eKind, sExpected] : kinds) {
        SCOPED_TRACE(eKind);
        Recorder t;
        ASSERT_EQ(Search(Path(UsersOU()), ds::ds_object_category_user, ds::ds_search_scope_one_level,
                         W(sName), u"", eKind, t),
                  0);
        ASSERT_EQ(t.xTexts.size(), 1u);
        EXPECT_EQ(N(t.xTexts.front()), sExpected);
    }
}

// The name argument is data and gets escaped, while the filter argument is filter syntax and is
// used as such. The table then covers arguments that are refused.
TEST_F(DsSearch, FiltersAreComposedWithEscapedValues) {
    // Against the directory: a hostile name matches nothing; a name with ")"
    // and "\" finds exactly its object.
    Recorder hostile;
    // Put into a filter unescaped, this text would close the name clause and add one that matches
    // every object. Escaped, it is just a name that no user has.
    EXPECT_EQ(Search(Path(m_sOU), ds::ds_object_category_user, ds::ds_search_scope_subtree,
                     u"*)(objectClass=*", u"", ds::ds_search_result_fdn, hostile),
              0);
    EXPECT_TRUE(hostile.xTexts.empty());
    Recorder odd;
    // The lookup goes by the name qfs)x\y, but the row shows the account name, hence the expected
    // qfsodd.
    EXPECT_EQ(Search(Path(m_sOU), ds::ds_object_category_user, ds::ds_search_scope_subtree, W(OddName()), u"",
                     ds::ds_search_result_sam_account_name, odd),
              0);
    EXPECT_EQ(odd.xTexts, (vl::VLStringListW{W(Name("odd"))}));

    // Entry checks: no callback before the failure, or begin and abort.
    struct Check {
        // Category 3, scope 4, kind 3 and batch 0 form a valid call once the context is
        // impersonated; the first four rows spoil one value of it at most alongside an already bad
        // kind.
        const char* pszWhat;
        std::int32_t eCategory, eScope, eKind, nBatch;
        VLStringWCHAR sName, sFilter;
        VLResult nResult;
        std::vector<int> xEvents;
    } checks[] = {
        {"result kind 0", 3, 4, 0, 0, u"", u"", 14, {}},
        {"result kind 12", 3, 4, 12, 0, u"", u"", 14, {}},
        {"batch -1", 3, 4, 3, -1, u"", u"", 14, {}},
        {"scope 5", 3, 5, 3, 0, u"", u"", 14, {}},
        {"deleted, scope 3", 5, 3, 11, 0, u"", u"", 14, {}},
        {"deleted, fdn texts", 5, 2, 3, 0, u"", u"", 14, {}},
        {"filter without (", 3, 4, 3, 0, u"", u"cn=x", 14, {1, 4}},
        {"any, no filter", 1, 4, 3, 0, u"", u"", 14, {1, 4}},
    };
    // An empty event list means that the call was refused before the begin event. The last two
    // rows expect {1, 4}, because a filter problem is found only after begin has been sent.
    for (const auto& c : checks) {
        SCOPED_TRACE(c.pszWhat);
        Recorder r;
        EXPECT_EQ(Search(Path(m_sOU), c.eCategory, c.eScope, c.sName, c.sFilter, c.eKind, r, c.nBatch),
                  c.nResult);
        EXPECT_EQ(r.xEvents, c.xEvents);
    }
    Recorder r;
    // Without a callback there is nobody to deliver rows to, and the call returns 11.
    EXPECT_EQ(
        ad::GetObjectListAsyncEx(m_xContext, Path(m_sOU), 3, 4, 0, u"", u"", false, 0, 3, &r, nullptr, 0, 0),
        11);
    // This context is of another type and was never logged on or impersonated, and the search
    // refuses it with 237.
    VLDSContext xOther(ds::ds_type_dotted);
    EXPECT_EQ(ad::GetObjectListAsyncEx(xOther, Path(m_sOU), 3, 4, 0, u"", u"", false, 0, 3, &r, Record, 0, 0),
              237);
    // Another thread does not run as the identity.
    std::thread([&] {
        // The lambda uses locals by reference, which holds because the thread is joined within the
        // same statement. The recorder is the thread's own, and no event may reach it.
        Recorder t;
        EXPECT_EQ(Search(Path(m_sOU), 3, 4, u"", u"", 3, t), 237);
        EXPECT_TRUE(t.xEvents.empty());
    }).join();
}

TEST_F(DsSearch, ForestRootSearchesEveryTreeAndReportsAFailedTreeAsPartial) {
    Recorder base;
    // Base scope on the forest root yields no batch event at all, unlike a search without matches,
    // which still delivers an empty batch.
    EXPECT_EQ(Search(VLADsPath(u"LDAP://[Root]"), 3, ds::ds_search_scope_base, u"", u"", 3, base), 0);
    EXPECT_EQ(base.xEvents, (std::vector<int>{1, 3}));

    Recorder roots;
    // Below [Root] the containers are the roots of the trees, so the single row is the base DN of
    // the test domain.
    EXPECT_EQ(Search(VLADsPath(u"LDAP://[Root]"), ds::ds_object_category_container,
                     ds::ds_search_scope_subtree, u"", u"", ds::ds_search_result_fdn, roots),
              0);
    EXPECT_EQ(roots.xTexts, (vl::VLStringListW{W(Dc().base_dn)}));

    const std::string sName = Name("u3");
    Recorder all;
    // With this scope the search goes down into the domain itself and finds a user several levels
    // below the root. Exactly one row is expected, so the account name must be unique in the whole
    // domain.
    EXPECT_EQ(Search(VLADsPath(u"LDAP://[Root]"), 3, ds::ds_search_scope_subtree_all_domains, W(sName), u"",
                     ds::ds_search_result_sam_account_name, all),
              0);
    EXPECT_EQ(all.xTexts, (vl::VLStringListW{W(sName)}));
    EXPECT_EQ(all.xEvents.front(), 1);
    EXPECT_EQ(all.xEvents.back(), 3);

    // A tree that cannot be searched (its server does not answer): the rows
    // are partial, which the result says, and the search still ends normally.
    Recorder partial;
    EXPECT_EQ(Search(VLADsPath(u"LDAP://127.0.0.1:1/[Root]"), 3, ds::ds_search_scope_subtree_all_domains,
                     W(sName), u"", ds::ds_search_result_sam_account_name, partial),
              ds::VLR_DS_PARTIAL_RESULT);
    EXPECT_TRUE(partial.xTexts.empty());
    // The end event, not abort, tells a partial result from a failed search.
    EXPECT_EQ(partial.xEvents.back(), 3);
}

// This test changes the directory, so it works on an object of its own and leaves the shared set
// as the other tests expect it.
TEST_F(DsSearch, DeletedUserIsFoundInTheDeletedObjectsContainer) {
    // Made and deleted here: a name of this test's own.
    const std::string sName = qvtest::Unique("qsd");
    const std::string sDN = "CN=" + sName + "," + m_sOU;
    ASSERT_EQ(Admin([&](vl::adsi::Connection& c) {
                  return c.Add(sDN, {{"objectClass", {"user"}}, {"sAMAccountName", {sName}}});
              }),
              0);
    ASSERT_EQ(Admin([&](vl::adsi::Connection& c) { return c.Delete(sDN); }), 0);
    Recorder r;
    // The base is the domain and not the OU, because deletion moves the object away from its
    // parent. The name goes into the filter as sAMAccountName, since deletion also rewrites the
    // object's RDN.
    ASSERT_EQ(Search(Path(Dc().base_dn), ds::ds_object_category_deleted, ds::ds_search_scope_one_level, u"",
                     W("(sAMAccountName=" + sName + ")"), ds::ds_search_result_object_info_by_category, r),
              0);
    ASSERT_EQ(r.xRecords.size(), 1u);
    const auto& x = r.xRecords.front();
    EXPECT_TRUE(x.IsDeleted());
    // Active Directory appends a line feed, DEL: and the GUID to the RDN of a deleted object; in
    // DN text the line feed is written as \0A.
    EXPECT_NE(N(x.GetFDN()).find("\\0ADEL:"), std::string::npos) << N(x.GetFDN());
    // The expected value is the full former DN of the user itself, not the DN of the OU that held
    // it.
    EXPECT_EQ(N(x.GetLastKnownParent()), sDN);
    EXPECT_EQ(x.GetObjectGUID().size(), 38u);
    // The live tree does not show it.
    Recorder live;
    EXPECT_EQ(Search(Path(m_sOU), 3, 2, W(sName), u"", 3, live), 0);
    EXPECT_TRUE(live.xTexts.empty());
}

TEST_F(DsSearch, ReadsAttributesSingleMultipleAndInRanges) {
    const std::string sUser = "CN=" + Name("u1") + "," + UsersOU();
    ds::VLDSAttributeNameValuesMap xMap;
    // An attribute without a value is left out of the map and does not fail the call as long as
    // another one has a value.
    EXPECT_EQ(
        ad::GetAttributeValueMultiEx({u"description", u"telephoneNumber"}, m_xContext, Path(sUser), xMap), 0);
    ASSERT_EQ(xMap.size(), 1u);
    ASSERT_EQ(xMap.count(u"description"), 1u);
    EXPECT_EQ(xMap[u"description"].front().GetAsString(), u"first user");
    // When none of the requested attributes has a value the result is 16, and the entry left in
    // the map by the previous call must be gone.
    EXPECT_EQ(ad::GetAttributeValueMultiEx({u"telephoneNumber"}, m_xContext, Path(sUser), xMap), 16);
    EXPECT_TRUE(xMap.empty());
    // A semicolon without an option after it makes the request invalid, and the well-formed cn
    // beside it does not save the call. The next call has the option but no attribute name.
    EXPECT_EQ(ad::GetAttributeValueMultiEx({u"member;", u"cn"}, m_xContext, Path(sUser), xMap), 14);
    EXPECT_EQ(ad::GetAttributeValueMultiEx({u";range=0-1"}, m_xContext, Path(sUser), xMap), 14);

    std::uint32_t nUAC = 0;
    EXPECT_EQ(ad::GetAttributeValueUINT32(m_xContext, u"userAccountControl", Path(sUser), nUAC), 0);
    EXPECT_NE(nUAC, 0u);
    // The attribute exists but its text cannot be given as a number, which is 26 and not the 16 of
    // a missing value.
    EXPECT_EQ(ad::GetAttributeValueUINT32(m_xContext, u"sAMAccountName", Path(sUser), nUAC), 26);
    ds::VLDSAttributeValue xValue;
    EXPECT_EQ(
        ad::GetAttributeValueEx(xValue, m_xContext, VLADsPath(u"LDAP://rootDSE"), u"defaultNamingContext"),
        0);
    EXPECT_EQ(N(xValue.GetAsString()), Dc().base_dn);
    // The single-value reader refuses an attribute that holds several values with 17 and does not
    // pick one of them.
    EXPECT_EQ(ad::GetAttributeValueEx(xValue, m_xContext, Path(sUser), u"objectClass"), 17);
    EXPECT_EQ(ad::GetAttributeValueEx(xValue, m_xContext, Path(sUser), u"telephoneNumber"), 16);
    EXPECT_EQ(ad::GetAttributeValueEx(nullptr, m_xContext, Path(sUser), u"cn"), 11);

    // A group of 2500 members, read in windows of 1000.
    ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), kBigSet, BigObjects()), "");
    const std::string sGroup = BigGroup();
    const std::vector<std::string> xMembers = BigMembers();
    vl::VLStringListW xFDNs;
    // The reader has to join the windows 0-999, 1000-1999 and 2000-2499 by itself; the caller sees
    // one list.
    ASSERT_EQ(ad::GetMemberFDNs(m_xContext, Path(sGroup), xFDNs), 0);
    // The count is checked apart from the set below, which would hide a member returned twice at a
    // window boundary.
    EXPECT_EQ(xFDNs.size(), static_cast<std::size_t>(kMembers));
    std::set<std::string> xGot;
    for (const auto& s : xFDNs) xGot.insert(N(s));
    EXPECT_EQ(xGot, std::set<std::string>(xMembers.begin(), xMembers.end()));
    // A group without members: 16.
    EXPECT_EQ(ad::GetMemberFDNs(m_xContext, Path(sUser), xFDNs), 16);

    bool bExists = false;
    EXPECT_EQ(ad::ObjectExists(m_xContext, Path(sGroup), bExists), 0);
    EXPECT_TRUE(bExists);
    // A missing object is an answer and not an error: the result is 0 and the flag says no. The
    // flag is still true from the call before, so the call must write it.
    EXPECT_EQ(ad::ObjectExists(m_xContext, Path("CN=missing," + m_sOU), bExists), 0);
    EXPECT_FALSE(bExists);
}

TEST_F(DsSearch, AttributeSyntaxComesFromTheSchema) {
    struct Case {
        const char16_t* pszName;
        VLResult nResult;
        std::int32_t nType;
        bool bSingle;
        std::int32_t nVariant;
    } cases[] = {
        {u"sAMAccountName", 0, 3, true, 8},
        {u"member", 0, 10, false, 8},
        {u"objectSid", 0, 9, true, 8209},
        {u"userAccountControl", 0, 4, true, 3},
        {u"whenCreated", 0, 6, true, 7},
        {u"pwdLastSet", 0, 13, true, 9},
        {u"isDeleted", 0, 1, true, 11},
        {u"description", 0, 3, true, 8},  // multi-valued in the schema, read as single
        {u"schemaUpdateNow", 0, 4, true, 3},
        {u"namingContexts", 0, 3, false, 8},
        {u"qvNoSuchAttribute", 19, 0, false, 0},
        {u"", 14, 0, false, 0},
    };
    for (int nRound = 0; nRound < 2; ++nRound) {  // the second round is served by the cache
        for (const auto& c : cases) {
            SCOPED_TRACE(N(c.pszName));
            // The start values differ from what the failing rows expect (0, false, 0), so these
            // rows also check that the outputs are reset on failure.
            std::int32_t nType = -1, nVariant = -1;
            bool bSingle = true;
            EXPECT_EQ(ad::GetAttributeSyntax(nType, bSingle, m_xContext, c.pszName, nVariant), c.nResult);
            EXPECT_EQ(nType, c.nType);
            EXPECT_EQ(bSingle, c.bSingle);
            EXPECT_EQ(nVariant, c.nVariant);
        }
    }
}

TEST_F(DsSearch, FacadeByDNTextAndTheCollector) {
    const std::string sUser = "CN=" + Name("u2") + "," + UsersOU();
    VLStringWCHAR sText;
    // The text overload does not convert: a numeric attribute gives 26 and leaves the text empty.
    EXPECT_EQ(ds::GetAttributeValue(m_xContext, W(sUser), sText, u"userAccountControl"), 26);
    EXPECT_TRUE(sText.empty());
    EXPECT_EQ(ds::GetAttributeValue(m_xContext, W(sUser), sText, u"sAMAccountName"), 0);
    EXPECT_EQ(N(sText), Name("u2"));
    ds::VLDSAttributeValueList xValues;
    // This overload takes the attribute first and fills a list, so several values are fine. A user
    // has at least the classes top, person, organizationalPerson and user.
    EXPECT_EQ(ds::GetAttributeValue(u"objectClass", m_xContext, xValues, W(sUser)), 0);
    EXPECT_GE(xValues.size(), 4u);
    VLDSContext xDotted(ds::ds_type_dotted);
    // The facade answers a context of this type with 14, where the search engine itself gives 237.
    EXPECT_EQ(ds::GetAttributeValue(xDotted, W(sUser), sText, u"cn"), 14);
    EXPECT_EQ(ds::GetNameFromFDN(W(sUser), sText, m_xContext), 0);
    EXPECT_EQ(N(sText), Name("u2"));

    // Records into a list, 250 of them in batches of 100, sorted at the end.
    std::vector<ds::VLDSObjectInfo> xList;
    // This overload takes no callback and no result kind, and fills a vector of records directly.
    EXPECT_EQ(ds::GetObjectList(m_xContext, W(UsersOU()), ds::ds_object_category_user,
                                ds::ds_search_scope_one_level, 0, u"", u"", true, 0x40, &xList),
              0);
    ASSERT_EQ(xList.size(), static_cast<std::size_t>(kUsers));
    EXPECT_TRUE(std::is_sorted(xList.begin(), xList.end()));
    EXPECT_FALSE(xList.front().GetSAMAccountName().empty());

    // Texts into a set: two searches that overlap keep each text once.
    std::set<VLStringWCHAR> xSet;
    // Gives (sAMAccountName=qfsu1*). As filter text it is not escaped, so the asterisk works as a
    // wildcard, which it would not do in the name argument.
    const VLStringWCHAR sUsersFilter = W("(sAMAccountName=" + Name("u1*)"));
    // The collector gets its target as an untyped pointer, so the option DS_COLLECT_INTO_SET and
    // the real type of xSet must agree.
    EXPECT_EQ(
        ds::GetObjectList(m_xContext, W(UsersOU()), 3, 4, ds::DS_COLLECT_INTO_SET, u"", sUsersFilter, true, 0,
                          ds::ds_search_result_sam_account_name, &xSet, ds::CollectObjectListRows, 0, 0),
        0);
    const std::size_t nFirst = xSet.size();
    // That is 1 + 10 + 100 names; all of u100 to u199 exist because there are 250 users.
    EXPECT_EQ(nFirst, 111u);  // u1, u10-u19, u100-u199
    // The collector is called directly with a handmade batch: one text already in the set and one
    // new, so the set grows from 111 to 112.
    ds::VLDSSearchRequest xRequest;
    xRequest.m_nOptions = ds::DS_COLLECT_INTO_SET;
    xRequest.m_eResultContainer = ds::ds_search_container_texts;
    xRequest.m_xTextRows = {W(Name("u1")), u"extra"};
    EXPECT_EQ(ds::CollectObjectListRows(m_xContext, 2, xRequest, 0, 0, &xSet), 0);
    EXPECT_EQ(xSet.size(), nFirst + 1);
    // Event code 5 is unknown to the collector and gives 14; a null target with a valid batch
    // event gives 11.
    EXPECT_EQ(ds::CollectObjectListRows(m_xContext, 5, xRequest, 0, 0, &xSet), 14);
    EXPECT_EQ(ds::CollectObjectListRows(m_xContext, 2, xRequest, 0, 0, nullptr), 11);
}

}  // namespace

namespace {

TEST_F(DsSearch, IsMemberOfGroupComparesParsedNames) {
    const std::string sUser = "CN=" + Name("u5") + "," + UsersOU();
    const std::string sGroup = SmallGroup();
    std::string sLower = sUser;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF. The whole DN is lowered, attribute types such as CN and OU included.
    for (char& ch : sLower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    struct Case {
        std::string sMember;
        bool bExpected;
    } cases[] = {
        {sUser, true},
        {sLower, true},  // the same name in another spelling
        {"CN=" + Name("u6") + "," + UsersOU(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sMember);
        // Starts as the opposite of the expected answer, so a call that returns 0 without writing
        // the flag fails the check.
        bool bMember = !c.bExpected;
        // Not being a member is a normal answer: u6 exists outside the group and still gives 0,
        // with the flag false.
        EXPECT_EQ(ds::IsMemberOfGroup(m_xContext, W(sGroup), W(c.sMember), bMember), 0);
        EXPECT_EQ(bMember, c.bExpected);
    }
}

}  // namespace
