// The policy pages on a real dbase.db, with objects of the test domain
// controller and its administrator as the identity of the requests: the name
// conversions, the save of the editor's form, and the handlers called as the
// router calls them (where the walk starts, the editor's state for a new and
// a stored policy, where the save action returns).
#include "tests/support/policy_pages_env.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_policy_sync.h"
#include "engine/policy/qv_query_rule.h"
#include "tests/support/testdc_objects.h"
#include "engine/webui/qv_ui_policy_edit_page.h"
#include "engine/webui/qv_ui_policy_names.h"
#include "engine/webui/qv_ui_policy_save.h"
#include "engine/webui/qv_ui_policy_tree.h"

namespace {

using namespace qvtest::policy_pages;
class PolicyEditTest : public PolicyPagesTest {
protected:
    // A save and a preview of a new policy with this filter (searching the
    // set's root with bContainers, else no container) are both refused with
    // sWhy, and nothing is stored.
    void ExpectRefusedAtSaveAndPreview(const std::string& sFilter, const std::string& sWhy,
                                       bool bContainers = false) {
        PolicyForm xForm = Form();
        xForm.bUseLdap = true;
        xForm.sLdapQuery = W(sFilter);
        if (bContainers) {
            xForm.xContainers = {W(Root())};
            xForm.bSubtree = true;
        }
        std::int64_t nID = 0;
        VLStringWCHAR sRefusal;
        EXPECT_EQ(vl::qv::ui::SavePolicyForm(xForm, *m_pGlobals, ProxyContext(), u"QVTEST\\Administrator",
                                             m_xLog, nID, &sRefusal),
                  vl::VLR_INVALID_PARAMETER);
        EXPECT_EQ(N(sRefusal), "The policy was not saved" + sWhy);

        Request r("POST /QV/SavePolicy.Action HTTP/1.1\r\nHost: h\r\n", {{"Submit", "3147"},
                                                                         {"PolicyId", "-1"},
                                                                         {"GroupFdn", Group()},
                                                                         {"GroupName", "pp"},
                                                                         {"query_source", "filter"},
                                                                         {"ldap_query", sFilter}});
        if (bContainers) {
            AddFormValue(r.x, u"ContainerList", W(Root()));
            AddFormValue(r.x, u"Subtree", u"on");
        }
        EXPECT_EQ(Run(vl::qv::ui::Action_SavePolicy, r), vl::VLR_INVALID_PARAMETER);
        EXPECT_EQ(N(r.page->GetErrorMessage()), "The policy cannot be previewed" + sWhy);
        EXPECT_EQ(Query("SELECT COUNT(*) FROM policies"), "0");
    }
};

TEST_F(PolicyEditTest, FDNsBecomeGUIDsFromTheDatabaseThenTheDirectory) {
    // One object only the database knows (its FDN names nothing in the
    // directory), one only the directory knows, one neither knows.
    Exec(
        "INSERT INTO ds_objects (guid, fdn, type, sam_account_name, netbios_domain) VALUES "
        "('{11111111-2222-3333-4444-555555555555}', 'CN=db only,DC=nowhere', 1, 'dbonly', 'QVTEST')");
    const VLStringWCHAR sCarol = GUIDOf(User("carol"));
    ObjectTextSet xGUIDs;
    EXPECT_EQ(
        vl::qv::ui::GetGUIDsFromFDNs({u"CN=db only,DC=nowhere", W(User("carol")), u"CN=gone,DC=nowhere", u""},
                                     xGUIDs, ProxyContext()),
        0);
    EXPECT_EQ(xGUIDs, (ObjectTextSet{u"{11111111-2222-3333-4444-555555555555}", sCarol}));

    EXPECT_EQ(vl::qv::ui::GetGUIDFromFDN(u"", xGUIDs, ProxyContext(), m_xLog), 0);
    EXPECT_TRUE(xGUIDs.empty());
    EXPECT_NE(vl::qv::ui::GetGUIDFromFDN(u"CN=gone," + W(Root()), xGUIDs, ProxyContext(), m_xLog), 0);
    EXPECT_TRUE(xGUIDs.empty());
    EXPECT_EQ(vl::qv::ui::GetGUIDFromFDN(W(User("carol")), xGUIDs, ProxyContext(), m_xLog), 0);
    EXPECT_EQ(xGUIDs, ObjectTextSet{sCarol});

    // And back: GUIDs to FDNs and account names.
    ObjectTextSet xFDNs;
    vl::qv::ui::GetFDNsFromGUIDs(
        {sCarol, u"{11111111-2222-3333-4444-555555555555}", u"{99999999-2222-3333-4444-555555555555}"}, xFDNs,
        ProxyContext());
    EXPECT_EQ(xFDNs, (ObjectTextSet{u"CN=db only,DC=nowhere", W(User("carol"))}));
    vl::qv::ui::AccountNameMap xNames;
    vl::qv::ui::GetAccountNameMap({W(User("carol")), u"CN=db only,DC=nowhere", u"CN=gone,DC=nowhere"}, xNames,
                                  ProxyContext());
    EXPECT_EQ(xNames, (vl::qv::ui::AccountNameMap{{u"QVTEST\\dbonly", u"CN=db only,DC=nowhere"},
                                                  {u"QVTEST\\pecarol", W(User("carol"))}}));
}

TEST_F(PolicyEditTest, ContextAccountFDNIsTheLoggedOnAccount) {
    VLStringWCHAR sFDN;
    EXPECT_EQ(vl::qv::ui::GetContextAccountFDN(ProxyContext(), sFDN), 0);
    EXPECT_EQ(vl::UpperCasedWString(sFDN), vl::UpperCasedWString(W(Dc().admin_dn)));
    vl::ds::VLDSContext xOther(2);
    EXPECT_EQ(vl::qv::ui::GetContextAccountFDN(xOther, sFDN), vl::VLR_NOT_SUPPORTED);
    vl::ds::VLDSContext xThird(3);
    EXPECT_EQ(vl::qv::ui::GetContextAccountFDN(xThird, sFDN), vl::VLR_INVALID_PARAMETER);
}

TEST_F(PolicyEditTest, SaveWritesWhatTheFormSaysAndUpdatesInPlace) {
    PolicyForm xForm = Form();
    xForm.bSubtree = true;
    xForm.xQueryList = {
        W("&lt;QueryRule&gt;&lt;AttributeName&gt;department&lt;/AttributeName&gt;&lt;Operator&gt;0"
          "&lt;/Operator&gt;&lt;Value&gt; \"Sales\" &lt;/Value&gt;&lt;/QueryRule&gt;")};
    xForm.xContainers = {W(Root())};
    xForm.xIncludes = {W(User("carol")), u"CN=gone,DC=nowhere"};
    xForm.xExcludes = {W(User("bob"))};
    std::int64_t nID = -1;
    ASSERT_EQ(Save(xForm, nID), 0);
    ASSERT_GT(nID, 0);
    const std::string sID = std::to_string(nID);
    EXPECT_EQ(
        Query("SELECT name, description, enabled, container_search_flags, use_ldap, modifier FROM policies"),
        "pe Sales Team,Quorvane&trade; policy for 'pe Sales Team'.,1,3,0,QVTEST\\Administrator");
    EXPECT_EQ(Query("SELECT query FROM policies"),
              "<QueryRules><QueryRule><AttributeName>department</AttributeName><Operator>0</Operator>"
              "<Value>Sales</Value></QueryRule></QueryRules>");
    EXPECT_EQ(Query("SELECT o.guid FROM policy_associations a JOIN ds_objects o ON o.id=a.object_id "
                    "WHERE a.policy_id=" +
                    sID),
              N(GUIDOf(Group())));
    EXPECT_EQ(Query("SELECT e.exception_type, o.guid FROM exceptions e JOIN ds_objects o ON o.id=e.object_id "
                    "WHERE e.policy_id=" +
                    sID + " ORDER BY e.exception_type"),
              "0," + N(GUIDOf(User("carol"))) + ",1," + N(GUIDOf(User("bob"))));
    EXPECT_EQ(Query("SELECT o.guid FROM policy_query_targets t JOIN ds_objects o ON o.id=t.object_id"),
              N(GUIDOf(Root())));
    const std::string sMarch2 = std::to_string(vl::DaysFromCivil(2026, 3, 2) * 86400);
    EXPECT_EQ(
        Query("SELECT start_date, time_offset, recurrence, weekly_day, command, enabled, system, policy_id, "
              "description, user_guid FROM schedules"),
        sMarch2 + ",9000,3,1,500007,1,0," + sID + "," + Group() + "," + N(GUIDOf(Dc().admin_dn)));

    // The same policy saved again: updated in place, one schedule row; a
    // stale form's schedule id is not taken over.
    xForm.nPolicyID = nID;
    xForm.nStamp = std::stoll(Query("SELECT modified_ts FROM policies"));
    xForm.bEnabled = false;
    xForm.bSubtree = false;
    xForm.xExcludes.clear();
    xForm.sRecurrence = u"4";
    xForm.sMonthlyRecurrence = u"2";
    xForm.sMonthlyOrdinal = u"5";
    xForm.sDayOfWeek2 = u"6";
    std::int64_t nAgain = -1;
    ASSERT_EQ(Save(xForm, nAgain), 0);
    EXPECT_EQ(nAgain, nID);
    EXPECT_EQ(Query("SELECT COUNT(*), enabled, container_search_flags FROM policies"), "1,0,2");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM exceptions WHERE exception_type=1"), "0");
    EXPECT_EQ(Query("SELECT COUNT(*), recurrence, monthly_recurrence, monthly_ordinal, monthly_ordinal_day "
                    "FROM schedules"),
              "1,4,2,5,6");
}

TEST_F(PolicyEditTest, AFailingSaveWritesNothing) {
    struct Case {
        const char* what;
        void (*change)(PolicyForm&);
        vl::VLResult result;
    } cases[] = {
        {"group found nowhere", [](PolicyForm& x) { x.sGroupFdn = u"CN=gone,DC=qvtest,DC=lan"; }, -1},
        {"start date without leading zeros", [](PolicyForm& x) { x.sStartDate = u"5/4/2025"; },
         vl::VLR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        PolicyForm xForm = Form();
        c.change(xForm);
        std::int64_t nID = 0;
        const vl::VLResult r = Save(xForm, nID);
        if (c.result == -1)
            EXPECT_TRUE(vl::VLFailed(r)) << c.what;
        else
            EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(Query("SELECT (SELECT COUNT(*) FROM policies) + (SELECT COUNT(*) FROM schedules) + "
                        "(SELECT COUNT(*) FROM policy_associations)"),
                  "0")
            << c.what;
    }

    // A schedule the scheduler refuses is logged; the policy is saved.
    PolicyForm xForm = Form();
    xForm.sStartHour = u"30";
    std::int64_t nID = 0;
    EXPECT_EQ(Save(xForm, nID), 0);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM policies"), "1");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM schedules"), "0");
}

std::string WideOr(std::size_t nTerms) {
    std::string s = "(|";
    for (std::size_t i = 0; i < nTerms; ++i) s += "(cn=pe" + std::to_string(100000 + i) + ")";
    return s + ")";
}

// A filter the checker passes but the domain controller will not search
// with (the test DC, Samba, closes the connection at a search request over
// 256,000 bytes) is refused by a save and a preview with that reason, not
// stored to fail every search of its policy as an unavailable directory;
// one the DC takes is saved.
TEST_F(PolicyEditTest, AFilterTheDirectoryWillNotSearchWithIsRefused) {
    const std::string sWide = WideOr(20000);
    const std::string sWhy =
        ": the domain controller does not search with its LDAP filter (it closes the connection at a search "
        "with the filter and answers the same search without it): at " +
        std::to_string(sWide.size()) +
        " characters, the filter is more than the domain controller takes in one "
        "search request.";
    ExpectRefusedAtSaveAndPreview(sWide, sWhy);

    PolicyForm xForm = Form();
    xForm.bUseLdap = true;
    std::int64_t nID = 0;
    xForm.sLdapQuery = W(WideOr(5000));
    EXPECT_EQ(Save(xForm, nID), 0);
    EXPECT_EQ(Query("SELECT COUNT(*), use_ldap FROM policies"), "1,1");
}

// A filter the domain controller answers with a refusal ((cn~=x): an
// approximate match Samba does not do, result 18) is refused by a save and a
// preview with the directory's reason, its result kept on the way up, with
// no container (the check searches at the group itself, where Samba gives
// that result at once) and with one. (The search's second ask at its base,
// after Samba's operationsError below it, is guarded by PolicySync's
// ARefusedFilterIsNamedAsTheCause.)
TEST_F(PolicyEditTest, AFilterTheDirectoryRefusesIsRefusedWithItsReason) {
    const std::string sWhy =
        ": the domain controller refuses to search with its LDAP filter: The specified search filter "
        "contains "
        "an inappropriate matching expression. (result 306).";
    ExpectRefusedAtSaveAndPreview("(cn~=pebob)", sWhy);
    ExpectRefusedAtSaveAndPreview("(cn~=pebob)", sWhy, true);
}

// An extensible match on a value of the wrong syntax: the DC answers a base
// search on the group with nothing, and the policy's own search (its
// containers, its scope) with an operations error. Asked as the policy will
// ask, it is refused at a save and a preview with the DC's reason.
TEST_F(PolicyEditTest, AFilterTheDirectoryRefusesBelowTheBaseIsRefused) {
    ExpectRefusedAtSaveAndPreview("(userAccountControl:1.2.840.113556.1.4.803:=abc)",
                                  ": the domain controller refuses to search with its LDAP filter: it "
                                  "answers the policy's search with an "
                                  "operations error (result 10) and the same search without the filter with "
                                  "its users, so a term of the "
                                  "filter is one it does not evaluate.",
                                  true);
}

// The stamp is read whole: from 2038 a stamp outgrows 32 bits. A save of a
// stored policy without a readable stamp is refused, not taken as unchecked.
TEST_F(PolicyEditTest, AStoredPolicysSaveWithoutAReadableStampIsRefused) {
    const struct {
        const char16_t* pszStamp;
        std::int64_t nStamp;
    } kStamps[] = {
        {u"4102444800", 4102444800},     {u"0", 0}, {u"", -1}, {u"abc", -1}, {u"12a", -1}, {u"-5", -1},
        {u"99999999999999999999999", -1}};
    for (const auto& c : kStamps)
        EXPECT_EQ(vl::qv::ui::ReadPolicyForm({{u"PolicyStamp", c.pszStamp}}).nStamp, c.nStamp)
            << N(c.pszStamp);
    EXPECT_EQ(vl::qv::ui::ReadPolicyForm({}).nStamp, -1);

    std::int64_t nID = -1;
    ASSERT_EQ(Save(Form(), nID), 0);
    const std::string sStored = Query("SELECT modified_ts, enabled FROM policies");
    PolicyForm xForm = Form();
    xForm.nPolicyID = nID;
    xForm.bEnabled = false;
    VLStringWCHAR sRefusal;
    std::int64_t nSaved = -1;
    EXPECT_EQ(vl::qv::ui::SavePolicyForm(xForm, *m_pGlobals, ProxyContext(), u"QVTEST\\Administrator", m_xLog,
                                         nSaved, &sRefusal),
              vl::qv::policy::VLR_POLICY_NOT_WRITTEN);
    EXPECT_EQ(
        N(sRefusal).rfind("The policy was not saved: the form does not say when its editor was opened", 0),
        0u)
        << N(sRefusal);
    EXPECT_EQ(Query("SELECT modified_ts, enabled FROM policies"), sStored);
}

// A save refused for a newer one changes nothing anywhere: the cache, the
// editor and what a synchronization computes keep the stored rules, not the
// refused ones.
TEST_F(PolicyEditTest, ARefusedSaveChangesNothingAnywhere) {
    const std::string sSuffix = std::to_string(::getpid() % 100000) + std::to_string(vl::GetTime() % 100000);
    const std::string sGroup = "CN=pe Refused " + sSuffix + "," + Root();
    ASSERT_EQ(qvtest::AddObjects(
                  Dc(), {{sGroup, {{"objectClass", {"group"}}, {"sAMAccountName", {"peRf" + sSuffix}}}}}),
              "");
    PolicyForm xForm = Form();
    xForm.sGroupFdn = W(sGroup);
    xForm.bUseLdap = true;
    xForm.bSubtree = true;
    xForm.xContainers = {W(Root())};
    xForm.sLdapQuery = u"(sAMAccountName=pealice)";
    std::int64_t nID = -1;
    ASSERT_EQ(Save(xForm, nID), 0);
    PolicyForm xFirst = xForm, xSecond = xForm;
    xFirst.nPolicyID = xSecond.nPolicyID = nID;
    xFirst.nStamp = xSecond.nStamp = std::stoll(Query("SELECT modified_ts FROM policies"));
    xFirst.sLdapQuery = u"(sAMAccountName=pebob)";
    xSecond.sLdapQuery = u"(sAMAccountName=pecarol)";
    std::int64_t nSaved = -1;
    ASSERT_EQ(Save(xFirst, nSaved), 0);
    ASSERT_EQ(Save(xSecond, nSaved), vl::qv::policy::VLR_POLICY_NOT_WRITTEN);

    vl::qv::policy::PolicyDataRef xCached;
    ASSERT_EQ(m_pGlobals->GetPolicyCache()->GetPolicy(nID, xCached), 0);
    EXPECT_EQ(N(xCached->GetLdapQuery()), "(sAMAccountName=pebob)");
    Request xEditor("GET /QV/PolicyEdit.html HTTP/1.1\r\nHost: h\r\n", {{"id", std::to_string(nID)}});
    ASSERT_EQ(Run(vl::qv::ui::PolicyEditPage, xEditor, "PolicyEdit.html"), 0);
    const std::string sPage = N(xEditor.page->GetBody());
    EXPECT_NE(sPage.find("(sAMAccountName=pebob)"), std::string::npos);
    EXPECT_EQ(sPage.find("(sAMAccountName=pecarol)"), std::string::npos);

    // What a synchronization of the group computes from the cache: the stored rules' members.
    vl::qv::policy::FDNSet xDesired, xToAdd, xToRemove;
    ASSERT_EQ(vl::qv::policy::GetPolicyMembershipPreview(nID, ProxyContext(), xDesired, xToAdd, xToRemove),
              0);
    ASSERT_EQ(xDesired.size(), 1u);
    EXPECT_EQ(vl::UpperCasedWString(*xDesired.begin()), vl::UpperCasedWString(W(User("bob"))));
    EXPECT_EQ(xToAdd, xDesired);
}

// Two administrators create the first policy of one group: the later save
// is refused as a stale one, naming who saved and when, and nothing is
// left that no page lists; its editor shows what was typed over the stored
// policy, and saving that replaces it.
TEST_F(PolicyEditTest, TwoNewPoliciesOfOneGroupAreNoOrphans) {
    PolicyForm xFirst = Form(), xSecond = Form();
    xSecond.xExcludes = {W(User("bob"))};
    std::int64_t nFirst = -1, nSecond = -1;
    VLStringWCHAR sRefusal;
    ASSERT_EQ(vl::qv::ui::SavePolicyForm(xFirst, *m_pGlobals, ProxyContext(), u"QVTEST\\alice", m_xLog,
                                         nFirst, &sRefusal),
              0);
    EXPECT_EQ(vl::qv::ui::SavePolicyForm(xSecond, *m_pGlobals, ProxyContext(), u"QVTEST\\Administrator",
                                         m_xLog, nSecond, &sRefusal),
              vl::qv::policy::VLR_POLICY_NOT_WRITTEN);
    EXPECT_EQ(N(sRefusal).rfind("The policy was not saved: QVTEST\\alice changed it on ", 0), 0u)
        << N(sRefusal);
    EXPECT_EQ(Query("SELECT COUNT(*), MAX(id) FROM policies"), "1," + std::to_string(nFirst));
    EXPECT_EQ(Query("SELECT COUNT(*) FROM policy_associations WHERE policy_id=" + std::to_string(nFirst)),
              "1");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM exceptions"), "0");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM schedules"), "1");

    Request xEditor("GET /QV/PolicyEdit.html HTTP/1.1\r\nHost: h\r\n", {{"t", Group()}});
    xEditor.page->SetRefusedForm(
        {{u"PolicyId", u"-1"}, {u"GroupFdn", W(Group())}, {u"ExcludeList", W(User("bob"))}});
    ASSERT_EQ(Run(vl::qv::ui::PolicyEditPage, xEditor, "PolicyEdit.html"), 0);
    const std::string sPage = N(xEditor.page->GetBody());
    const std::string sStamp = Query("SELECT modified_ts FROM policies");
    EXPECT_NE(sPage.find("name=\"PolicyId\" value=\"" + std::to_string(nFirst) + "\""), std::string::npos);
    EXPECT_NE(sPage.find("name=\"PolicyStamp\" value=\"" + sStamp + "\""), std::string::npos);
    EXPECT_NE(sPage.find("<option>" + User("bob") + "</option>"), std::string::npos);
    xSecond.nPolicyID = nFirst;
    xSecond.nStamp = std::stoll(sStamp);
    EXPECT_EQ(Save(xSecond, nSecond), 0);
    EXPECT_EQ(nSecond, nFirst);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM exceptions"), "1");
}

// A save and a delete of one policy sent together, again and again: either
// the save comes first and the delete takes all of it, or the delete comes
// first and the save is refused with the designed words; no part of the
// deleted policy is ever left.
TEST_F(PolicyEditTest, ASaveRacingADeleteLeavesNothingOfThePolicy) {
    std::size_t nRefused = 0;
    for (int nRound = 0; nRound < 12; ++nRound) {
        SCOPED_TRACE(nRound);
        PolicyForm xForm = Form();
        xForm.xContainers = {W(Root())};
        xForm.xExcludes = {W(User("bob"))};
        xForm.xIncludes = {W(User("carol"))};
        std::int64_t nID = -1;
        ASSERT_EQ(Save(xForm, nID), 0);
        xForm.nPolicyID = nID;
        xForm.nStamp = std::stoll(Query("SELECT modified_ts FROM policies"));
        vl::VLResult rSave = -1, rDelete = -1;
        VLStringWCHAR sRefusal;
        std::thread xSaver([&] {
            ProxyContext().Impersonate();
            std::int64_t nSaved = -1;
            rSave = vl::qv::ui::SavePolicyForm(xForm, *m_pGlobals, ProxyContext(), u"QVTEST\\Administrator",
                                               m_xLog, nSaved, &sRefusal);
            ProxyContext().RevertToSelf();
        });
        // Sent a little later round by round, so that the rounds meet the
        // save at each of its steps (no wait for a condition: any moment
        // is a right one).
        std::thread xDeleter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(40 * nRound));
            rDelete = m_pGlobals->GetPolicyCache()->DeletePolicy(nID);
        });
        xSaver.join();
        xDeleter.join();
        EXPECT_EQ(rDelete, 0);
        if (rSave != 0) {
            ++nRefused;
            EXPECT_EQ(rSave, vl::qv::policy::VLR_POLICY_NOT_FOUND);
            EXPECT_EQ(N(sRefusal).rfind(
                          "The policy was not saved: it was deleted after this editor was opened.", 0),
                      0u)
                << N(sRefusal);
        }
        EXPECT_EQ(
            Query("SELECT (SELECT COUNT(*) FROM policies) + (SELECT COUNT(*) FROM policy_associations) + "
                  "(SELECT COUNT(*) FROM exceptions) + (SELECT COUNT(*) FROM policy_query_targets) + "
                  "(SELECT COUNT(*) FROM schedules)"),
            "0");
        vl::qv::policy::PolicyDataRef xGone;
        EXPECT_EQ(m_pGlobals->GetPolicyCache()->GetPolicy(nID, xGone), vl::qv::policy::VLR_POLICY_NOT_FOUND);
    }
    std::printf("%zu of 12 deletes came first\n", nRefused);
}

TEST_F(PolicyEditTest, AnEmptyStartDateIsToday) {
    PolicyForm xForm = Form();
    xForm.sStartDate.clear();
    xForm.sRecurrence.clear();
    std::int64_t nID = 0;
    ASSERT_EQ(Save(xForm, nID), 0);
    EXPECT_EQ(Query("SELECT start_date, recurrence FROM schedules"),
              std::to_string(vl::qv::ui::TodayUTC()) + ",2");
}

// Two editors of one policy: the save from the form opened before the other's
// save is refused, naming who saved and when, and writes nothing; the
// editor it comes back to carries the stamp stored now, so a save from it
// is the typist's choice. Every writer moves the stamp (a rename that follows
// the group's, too); a save from an editor opened before a delete brings the
// policy back under no new id.
TEST_F(PolicyEditTest, ASaveFromAFormOpenedBeforeAnotherChangeIsRefused) {
    std::int64_t nID = -1;
    ASSERT_EQ(Save(Form(), nID), 0);
    const auto Stamp = [&] {
        return std::stoll(Query("SELECT modified_ts FROM policies WHERE id=" + std::to_string(nID)));
    };
    // The stored stamp ahead of the clock, as after a save earlier within
    // this second: the next save moves past it, never back onto it.
    Query("UPDATE policies SET modified_ts=" + std::to_string(std::time(nullptr) + 100) +
          " WHERE id=" + std::to_string(nID));
    const std::int64_t nOpened = Stamp();
    ASSERT_GT(nOpened, std::time(nullptr));

    PolicyForm xFirst = Form(), xSecond = Form();
    xFirst.nPolicyID = xSecond.nPolicyID = nID;
    xFirst.nStamp = xSecond.nStamp = nOpened;
    xFirst.xContainers = {W(Root())};
    xSecond.xExcludes = {W(User("bob"))};
    std::int64_t nSaved = -1;
    VLStringWCHAR sRefusal;
    ASSERT_EQ(vl::qv::ui::SavePolicyForm(xFirst, *m_pGlobals, ProxyContext(), u"QVTEST\\alice", m_xLog,
                                         nSaved, &sRefusal),
              0);
    EXPECT_GT(Stamp(), nOpened);
    const std::string sAfterFirst = Query("SELECT modified_ts FROM policies");
    EXPECT_EQ(vl::qv::ui::SavePolicyForm(xSecond, *m_pGlobals, ProxyContext(), u"QVTEST\\Administrator",
                                         m_xLog, nSaved, &sRefusal),
              vl::qv::policy::VLR_POLICY_NOT_WRITTEN);
    EXPECT_EQ(N(sRefusal).rfind("The policy was not saved: QVTEST\\alice changed it on ", 0), 0u)
        << N(sRefusal);
    EXPECT_NE(N(sRefusal).find(", after this editor was opened."), std::string::npos) << N(sRefusal);
    EXPECT_EQ(Query("SELECT modifier, modified_ts FROM policies"), "QVTEST\\alice," + sAfterFirst);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM exceptions"), "0");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM policy_query_targets"), "1");

    // The editor the refusal lands on: what was typed, at the stamp stored now.
    Request xEditor("GET /QV/PolicyEdit.html HTTP/1.1\r\nHost: h\r\n", {{"id", std::to_string(nID)}});
    xEditor.page->SetRefusedForm({{u"PolicyId", W(std::to_string(nID))},
                                  {u"PolicyStamp", W(std::to_string(nOpened))},
                                  {u"GroupFdn", W(Group())},
                                  {u"ExcludeList", W(User("bob"))}});
    ASSERT_EQ(Run(vl::qv::ui::PolicyEditPage, xEditor, "PolicyEdit.html"), 0);
    const std::string sPage = N(xEditor.page->GetBody());
    EXPECT_NE(sPage.find("name=\"PolicyStamp\" value=\"" + std::to_string(Stamp()) + "\""),
              std::string::npos);
    EXPECT_NE(sPage.find("<option>" + User("bob") + "</option>"), std::string::npos);
    xSecond.nStamp = Stamp();
    EXPECT_EQ(Save(xSecond, nSaved), 0);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM exceptions"), "1");

    // A write of the engine's own (a rename of the group) moves the stamp too.
    PolicyForm xStale = xSecond;
    vl::qv::policy::PolicyDataRef xPolicy;
    ASSERT_EQ(m_pGlobals->GetPolicyCache()->GetPolicy(nID, xPolicy), 0);
    VLStringWCHAR sError;
    ASSERT_EQ(m_pGlobals->GetPolicyCache()->SavePolicy(ProxyContext(), *xPolicy, sError), 0);
    EXPECT_EQ(vl::qv::ui::SavePolicyForm(xStale, *m_pGlobals, ProxyContext(), u"QVTEST\\Administrator",
                                         m_xLog, nSaved, &sRefusal),
              vl::qv::policy::VLR_POLICY_NOT_WRITTEN);
    EXPECT_NE(N(sRefusal).find("the engine (its group was renamed in the directory) changed it"),
              std::string::npos)
        << N(sRefusal);

    // Deleted meanwhile: refused, with or without the form's stamp, and nothing comes back.
    ASSERT_EQ(m_pGlobals->GetPolicyCache()->DeletePolicy(nID), 0);
    ProxyContext().Impersonate();
    for (const std::int64_t nStamp : {xStale.nStamp, std::int64_t{-1}}) {
        xStale.nStamp = nStamp;
        EXPECT_EQ(vl::qv::ui::SavePolicyForm(xStale, *m_pGlobals, ProxyContext(), u"QVTEST\\Administrator",
                                             m_xLog, nSaved, &sRefusal),
                  vl::qv::policy::VLR_POLICY_NOT_FOUND);
        EXPECT_EQ(
            N(sRefusal).rfind("The policy was not saved: it was deleted after this editor was opened.", 0),
            0u);
        EXPECT_EQ(Query("SELECT COUNT(*) FROM policies"), "0");
    }
    // Its editor shows what was typed, as a new policy of the group.
    Request xGone("GET /QV/PolicyEdit.html HTTP/1.1\r\nHost: h\r\n", {{"id", std::to_string(nID)}});
    xGone.page->SetRefusedForm(
        {{u"PolicyId", W(std::to_string(nID))}, {u"GroupFdn", W(Group())}, {u"ExcludeList", W(User("bob"))}});
    ASSERT_EQ(Run(vl::qv::ui::PolicyEditPage, xGone, "PolicyEdit.html"), 0);
    const std::string sGone = N(xGone.page->GetBody());
    EXPECT_NE(sGone.find("name=\"PolicyId\" value=\"-1\""), std::string::npos);
    EXPECT_EQ(sGone.find("PolicyStamp"), std::string::npos);
    EXPECT_NE(sGone.find("<option>" + User("bob") + "</option>"), std::string::npos);
}

TEST_F(PolicyEditTest, WalkWithoutMonitorStartsAtTheForestRoot) {
    Request r("GET /QV/TreeWalk.html HTTP/1.1\r\nHost: h\r\n", {});
    ASSERT_EQ(Run(vl::qv::ui::TreeWalkPage, r, "TreeWalk.html"), 0);
    const std::string sBody = N(r.page->GetBody());
    EXPECT_NE(sBody.find("<span id=\"TreeContext\">[Root].</span>"), std::string::npos) << sBody;
    EXPECT_EQ(N(r.page->GetTitle()), "Quorvane&trade; Groups");
}

// A container's name is its link, as is the arrow before it, which says what
// it does.
TEST_F(PolicyEditTest, AContainersNameIsItsLink) {
    Request r("GET /QV/TreeWalk.html HTTP/1.1\r\nHost: h\r\n", {{"t", Dc().base_dn}});
    ASSERT_EQ(Run(vl::qv::ui::TreeWalkPage, r, "TreeWalk.html"), 0);
    const std::string sBody = N(r.page->GetBody());
    const std::string sLink =
        "<a href='/QV/TreeWalk.html?t=" + N(vl::qv::ui::URLEncodeText(W("CN=Users," + Dc().base_dn))) + "'>";
    EXPECT_NE(sBody.find(sLink + "<img src='/QV/img/vlqdown1.gif' class='icon' alt='Open' /></a>"),
              std::string::npos)
        << sBody;
    EXPECT_NE(sBody.find(sLink + "Users</a>"), std::string::npos) << sBody;
}

TEST_F(PolicyEditTest, EditorForAGroupWithoutPolicyOffersTheDefaults) {
    Request r("GET /QV/PolicyEdit.html HTTP/1.1\r\nHost: h\r\nReferer: https://h/QV/TreeWalk.html?t=x\r\n",
              {{"t", Group()}, {"id", "-1"}});
    ASSERT_EQ(Run(vl::qv::ui::PolicyEditPage, r, "PolicyEdit.html"), 0);
    const std::string sBody = N(r.page->GetBody());
    const std::string sToday = N(vl::FormatTimeUTC(vl::GetTime(), u"%m/%d/%Y"));
    for (const std::string& s : {
             std::string("<input type=\"hidden\" name=\"PolicyId\" value=\"-1\" >"),
             std::string("name=\"Enabled\" value=\"enabled\"  checked='checked' >"),
             std::string("name=\"Subtree\" value=\"subtree\"  checked='checked' >"),
             std::string("value=\"editor\" checked>"),
             std::string("name=\"QueryList\" multiple size=\"5\" class=\"SelectNormal\"></select>"),
             std::string("class=\"FormBoxDisabled\"></textarea>"),
             std::string("<input name=\"ScheduleID\" type=\"hidden\" value=\"-1\">"),
             std::string("id=\"daily\" data-recurrence CHECKED/>"),
             std::string("<option value=\"0\"SELECTED>00</option><option value=\"1\">01</option>"),
             "value=\"" + sToday + "\">",
             std::string("<select name=\"DayOfWeek1\" id=\"DayOfWeek1\" DISABLED>"),
             std::string(
                 "<select name=\"MonthlyDay\" id=\"MonthlyDay\" DISABLED><option value=\"1\" SELECTED>1"),
             std::string("<select name=\"monthlyordinal\" id=\"DayOfMonth\" DISABLED>"),
             std::string("<select name=\"DayOfWeek2\" id=\"DayOfWeek2\" DISABLED>"),
             std::string("<span id=\"GroupName\">pe Sales Team</span>"),
         })
        EXPECT_NE(sBody.find(s), std::string::npos) << s;
    EXPECT_EQ(N(r.page->GetTitle()), "Edit the Policy for Group 'pe Sales Team'");
    // The editor came from the tree walk: the save returns there.
    ASSERT_EQ(r.x.m_xCookiesToSet.size(), 1u);
    EXPECT_EQ(r.x.m_xCookiesToSet[0].GetName(), "Redirect");
    EXPECT_EQ(r.x.m_xCookiesToSet[0].GetValue(), "/QV/TreeWalk.html?t=x");
}

TEST_F(PolicyEditTest, EditorShowsTheStoredStateAndRefusesAnotherGroup) {
    const std::int64_t nID = SaveFor(Group(), false, false);
    for (const bool bByID : {false, true}) {
        Request r("GET /QV/PolicyEdit.html HTTP/1.1\r\nHost: h\r\n",
                  {{"t", Group()}, {"id", bByID ? std::to_string(nID) : ""}});
        ASSERT_EQ(Run(vl::qv::ui::PolicyEditPage, r, "PolicyEdit.html"), 0);
        const std::string sBody = N(r.page->GetBody());
        EXPECT_NE(sBody.find("name=\"Enabled\" value=\"enabled\" >"), std::string::npos) << bByID;
        EXPECT_NE(sBody.find("name=\"Subtree\" value=\"subtree\" >"), std::string::npos) << bByID;
        EXPECT_NE(sBody.find("name=\"PolicyId\" value=\"" + std::to_string(nID) + "\""), std::string::npos);
    }
    for (const std::string& sOther : {OtherGroup(), "CN=nowhere," + Root()}) {
        Request r("GET /QV/PolicyEdit.html HTTP/1.1\r\nHost: h\r\n",
                  {{"t", sOther}, {"id", std::to_string(nID)}});
        EXPECT_EQ(Run(vl::qv::ui::PolicyEditPage, r, "PolicyEdit.html"), vl::qv::ui::VLR_INVALID_POLICY);
        EXPECT_EQ(N(r.page->GetErrorMessage()), "Policy applies to a different group.");
    }
    Request r("GET /QV/PolicyEdit.html HTTP/1.1\r\nHost: h\r\n", {});
    EXPECT_EQ(Run(vl::qv::ui::PolicyEditPage, r, "PolicyEdit.html"), vl::qv::ui::VLR_GROUP_OR_POLICY_MISSING);
    EXPECT_EQ(N(r.page->GetErrorMessage()), "No group or policy specified.");
}

TEST_F(PolicyEditTest, RuleOptionsGoBackToTheSaveUnchanged) {
    // A rule as the editor's script posts it: the record, escaped once more.
    const VLStringWCHAR sValue = u"<b>\"R&D\"</b> 'x'";
    vl::qv::policy::QueryRule xRule;
    xRule.m_sAttributeName = u"department";
    xRule.m_nOperator = 6;
    xRule.m_sValue = sValue;
    VLStringWCHAR sRecord;
    ASSERT_EQ(xRule.SaveToXML(sRecord, 0, vl::XMLLayoutCompact), 0);
    Request xSave("POST /QV/SavePolicy.Action HTTP/1.1\r\nHost: h\r\n",
                  {{"Submit", "3132"},
                   {"PolicyId", "-1"},
                   {"GroupFdn", Group()},
                   {"GroupName", "pp"},
                   {"QueryList", N(vl::qv::ui::XMLEscapeText(sRecord))},
                   {"StartDate", "01/02/2026"}});
    ASSERT_EQ(Run(vl::qv::ui::Action_SavePolicy, xSave), 0);
    const std::string sID = Query("SELECT MAX(id) FROM policies");

    // The editor's option: its text shows the rule, its value (as the browser
    // reads the attribute) saves the same rule again.
    Request xEdit("GET /QV/PolicyEdit.html HTTP/1.1\r\nHost: h\r\n", {{"id", sID}});
    ASSERT_EQ(Run(vl::qv::ui::PolicyEditPage, xEdit, "PolicyEdit.html"), 0);
    const std::string sBody = N(xEdit.page->GetBody());
    const std::size_t nStart = sBody.find("<option value=\"");
    ASSERT_NE(nStart, std::string::npos);
    const std::size_t nEnd = sBody.find("\">", nStart + 15);
    const std::string sAttribute = sBody.substr(nStart + 15, nEnd - nStart - 15);
    EXPECT_EQ(sAttribute.find_first_of("<>\"'"), std::string::npos) << sAttribute;
    EXPECT_EQ(sBody.substr(nEnd + 2, sBody.find("</option>", nEnd) - nEnd - 2),
              "department contains &lt;b&gt;&quot;R&amp;D&quot;&lt;/b&gt; &#39;x&#39;");
    vl::qv::policy::QueryRuleList xRules;
    vl::qv::ui::ReadQueryRules({vl::qv::ui::XMLUnescapeText(W(sAttribute))}, true, xRules);
    ASSERT_EQ(xRules.GetCount(), 1u);
    vl::qv::policy::QueryRule xBack;
    ASSERT_TRUE(xRules.GetAt(0, xBack));
    EXPECT_EQ(N(xBack.m_sValue), N(sValue));
    EXPECT_EQ(xBack.m_nOperator, 6);
}

TEST_F(PolicyEditTest, EveryListEntryOfTheFormIsSaved) {
    if (!KeepsRepeatedValues<vl::VLHTTPxRequestContext>())
        GTEST_SKIP() << "the request parser keeps one value per name";
    auto Rule = [](const char16_t* pszValue) {
        vl::qv::policy::QueryRule x;
        x.m_sAttributeName = u"department";
        x.m_sValue = pszValue;
        VLStringWCHAR sRecord;
        EXPECT_EQ(x.SaveToXML(sRecord, 0, vl::XMLLayoutCompact), 0);
        return N(vl::qv::ui::XMLEscapeText(sRecord));
    };
    Request r("POST /QV/SavePolicy.Action HTTP/1.1\r\nHost: h\r\n", {{"Submit", "3132"},
                                                                     {"PolicyId", "-1"},
                                                                     {"GroupFdn", Group()},
                                                                     {"GroupName", "pe"},
                                                                     {"QueryList", Rule(u"Sales")},
                                                                     {"QueryList", Rule(u"HR")},
                                                                     {"ContainerList", Root()},
                                                                     {"ContainerList", User("alice")},
                                                                     {"IncludeList", User("carol")},
                                                                     {"IncludeList", User("bob")},
                                                                     {"StartDate", "01/02/2026"}});
    ASSERT_EQ(Run(vl::qv::ui::Action_SavePolicy, r), 0);
    EXPECT_EQ(Query("SELECT query FROM policies"),
              "<QueryRules><QueryRule><AttributeName>department</AttributeName><Operator>0</Operator>"
              "<Value>HR</Value></QueryRule><QueryRule><AttributeName>department</AttributeName>"
              "<Operator>0</Operator><Value>Sales</Value></QueryRule></QueryRules>");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM policy_query_targets"), "2");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM exceptions WHERE exception_type=0"), "2");
}

TEST_F(PolicyEditTest, SaveAndCancelReturnWhereTheEditorCameFrom) {
    struct Case {
        const char* what;
        const char* cookie;  // the Redirect cookie, or null
        const char* submit;
        const char* origin;
        const char* expected;
    } cases[] = {
        {"save with the cookie", "/QV/TreeWalk.html?t=a", "3132", "/QV/TreeWalk.html?t=a",
         "/QV/TreeWalk.html?t=a"},
        {"save without the cookie", nullptr, "3132", "/QV/TreeWalk.html?t=a", "AllPolicies.html"},
        {"save from an action's page", "/QV/TreeWalk.html", "3132", "/QV/X.Action", "AllPolicies.html"},
        {"cancel to the origin", "/QV/TreeWalk.html", "3134", "/QV/Schedule.html", "/QV/Schedule.html"},
        {"cancel from an action", "/QV/TreeWalk.html", "3134", "/QV/X.Action", "AllPolicies.html"},
        {"cancel without origin", "/QV/TreeWalk.html", "3134", "", "/QV/TreeWalk.html"},
        {"unknown code", "/QV/TreeWalk.html", "1", "/QV/T.html",
         "/QV/PolicyEdit.html?t=g&origin_uri=%2FQV%2FT.html"},
    };
    for (const Case& c : cases) {
        const std::string sCookie =
            c.cookie != nullptr ? std::string("Cookie: Redirect=") + c.cookie + "\r\n" : "";
        Request r("POST /QV/SavePolicy.Action HTTP/1.1\r\nHost: h\r\n" + sCookie +
                      "Referer: https://h/QV/PolicyEdit.html?t=g\r\n",
                  {{"Submit", c.submit},
                   {"PolicyId", "-1"},
                   {"GroupFdn", OtherGroup()},
                   {"GroupName", "pp"},
                   {"origin_uri", c.origin},
                   {"StartDate", "01/02/2026"}});
        EXPECT_EQ(Run(vl::qv::ui::Action_SavePolicy, r), 0) << c.what;
        EXPECT_EQ(N(r.page->GetRedirectURI()), c.expected) << c.what;
        if (std::string(c.submit) == "3132") {
            // Each save is the group's first policy, taken back for the next.
            ASSERT_EQ(Query("SELECT COUNT(*) FROM policy_associations"), "1") << c.what;
            ASSERT_EQ(
                m_pGlobals->GetPolicyCache()->DeletePolicy(std::stoll(Query("SELECT MAX(id) FROM policies"))),
                0);
            ProxyContext().Impersonate();
        }
    }
    // Only the saves wrote.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM policies"), "0");
}

}  // namespace
