// The policy pages' name conversions and the save of the policy editor's form
// on a real dbase.db, with objects of the test domain controller and its
// administrator as the identity of the requests.
#include <gtest/gtest.h>

#include <string>

#include "common/ds/vl_ds_context.h"
#include "engine/core/shell/qv_globals.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/webui/qv_ui_policy_names.h"
#include "engine/webui/qv_ui_policy_save.h"
#include "tests/support/engine_db.h"
#include "tests/support/testdc_objects.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::policy::ObjectTextSet;
using vl::qv::ui::PolicyForm;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

using qvtest::ProxyContext;

class PolicyEditTest : public qvtest::TestDcTest, public qvtest::EngineGlobalsFolder {
protected:
    static constexpr char kSet[] = "qvfx-poledit";

    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Install(Dc(), "/tmp/qv_poledit_XXXXXX");
        if (HasFatalFailure()) return;
        ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), kSet, Objects()), "");
        ASSERT_EQ(ProxyContext().Impersonate(), 0);
    }
    void TearDown() override {
        if (m_pGlobals == nullptr) return;
        ProxyContext().RevertToSelf();
        Remove();
    }

    std::string Root() const { return qvtest::SharedRoot(Dc(), kSet); }
    std::string Group() const { return "CN=pe Sales Team," + Root(); }
    std::string User(const std::string& s) const { return "CN=pe" + s + "," + Root(); }
    std::vector<qvtest::DirObject> Objects() const {
        std::vector<qvtest::DirObject> x;
        for (const char* s : {"alice", "bob", "carol"})
            x.push_back({User(s), {{"objectClass", {"user"}}, {"sAMAccountName", {std::string("pe") + s}}}});
        x.push_back({Group(), {{"objectClass", {"group"}}, {"sAMAccountName", {"peSalesTeam"}}}});
        return x;
    }

    void Exec(const std::string& sql) { qvtest::ExecSql(m_dir / "dbase.db", sql); }
    std::string Query(const std::string& sql) { return qvtest::QuerySql(m_dir / "dbase.db", sql); }
    VLStringWCHAR GUIDOf(const std::string& sDN) {
        vl::qv::DSObjectData x;
        EXPECT_EQ(x.LoadFromDirectoryByFDN(W(sDN), ProxyContext()), 0) << sDN;
        return x.GUID;
    }
    vl::VLResult Save(const PolicyForm& xForm, std::int64_t& nID) {
        return vl::qv::ui::SavePolicyForm(xForm, *m_pGlobals, ProxyContext(), u"QVTEST\\Administrator",
                                          m_xLog, nID);
    }
    PolicyForm Form() {
        PolicyForm x;
        x.sGroupFdn = W(Group());
        x.sGroupName = u"pe Sales Team";
        x.sGroupDescription = u"Quorvane&trade; policy for 'pe Sales Team'.";
        x.bEnabled = true;
        x.sStartDate = u"03/02/2026";
        x.sStartHour = u"2";
        x.sStartMinute = u"30";
        x.sRecurrence = u"3";
        x.sDayOfWeek1 = u"1";
        return x;
    }

    vl::VLLogHandle m_xLog{10, u"Web UI"};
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

TEST_F(PolicyEditTest, AnEmptyStartDateIsTodayAndAnUnknownIdMakesANewPolicy) {
    PolicyForm xForm = Form();
    xForm.sStartDate.clear();
    xForm.sRecurrence.clear();
    xForm.nPolicyID = 4711;  // not in the cache: a new policy
    std::int64_t nID = 0;
    ASSERT_EQ(Save(xForm, nID), 0);
    EXPECT_NE(nID, 4711);
    EXPECT_EQ(Query("SELECT start_date, recurrence FROM schedules"),
              std::to_string(vl::qv::ui::TodayUTC()) + ",2");
}

}  // namespace
