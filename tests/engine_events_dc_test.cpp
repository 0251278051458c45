// The events' state machines against the test domain controller: look-ups of
// users and groups by GUID, the waits for deletions, the removal of the
// deleted user's record and the refresh of a moved user's FDN. The policy work
// (user and group synchronization) is the test's double, which records the
// calls.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>

#include "common/core/vl_time.h"
#include "common/ds/vl_ds_context.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/engine_events_env.h"

// testdc_objects.h brings ldap.h, whose LDAP codes are macros: after every
// header of ours.
#include "tests/support/testdc_objects.h"

namespace {

using qvtest::Unique;
using vl::VLStringWCHAR;
using namespace vl::qv::event;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

class EventsDcTest : public qvtest::DcAdminTest, public qvtest::EventsEnvironment {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        qvtest::EventsEnvironment::SetUp();
        ASSERT_EQ(m_xContext.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name), W(Dc().admin_password),
                                   vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xContext.Impersonate(), 0);
    }
    void TearDown() override {
        m_xContext.RevertToSelf();
        if (!m_sOU.empty()) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
        qvtest::EventsEnvironment::TearDown();
    }

    // Users and groups of this test in an OU of its own.
    void MakeObjects(const std::vector<std::pair<std::string, bool>>& xNames) {
        const std::string sUnique = Unique("qvev");
        m_sOU = "OU=" + sUnique + "," + Dc().base_dn;
        ASSERT_EQ(qvtest::AddAccountsOU(Dc(), m_sOU, sUnique, xNames), "");
    }
    std::string DN(const std::string& sName) const { return "CN=" + sName + "," + m_sOU; }
    // The object as the directory has it (GUID, FDN...).
    vl::qv::DSObjectData Lookup(const std::string& sName) {
        vl::qv::DSObjectData x;
        EXPECT_EQ(x.LoadFromDirectoryByFDN(W(DN(sName)), m_xContext), 0) << sName;
        return x;
    }
    // A policy over this test's OU ("(objectClass=user)") that manages the
    // groups; the OU and the groups get ds_objects rows.
    void MakePolicy(std::int64_t nID, const std::vector<std::string>& xGroups) {
        std::string sql =
            "INSERT INTO policies (id, name, enabled, use_ldap, ldap_query, container_search_flags) "
            "VALUES (" +
            std::to_string(nID) + ", 'p', 1, 1, '(objectClass=user)', 2);";
        sql += "INSERT OR IGNORE INTO ds_objects (guid, fdn, type) VALUES ('{ou}', '" + m_sOU + "', 7);";
        sql += "INSERT INTO policy_query_targets (policy_id, object_id) SELECT " + std::to_string(nID) +
               ", id FROM ds_objects WHERE guid = '{ou}';";
        for (const std::string& sGroup : xGroups) {
            const vl::qv::DSObjectData x = Lookup(sGroup);
            sql += "INSERT INTO ds_objects (guid, fdn, type) VALUES ('" + vl::WStringToUTF8(x.GUID) + "', '" +
                   DN(sGroup) + "', 2);";
            sql += "INSERT INTO policy_associations (object_id, policy_id) SELECT id, " +
                   std::to_string(nID) + " FROM ds_objects WHERE fdn = '" + DN(sGroup) + "';";
        }
        Exec(sql);
    }
    bool IsMember(const std::string& sGroup, const std::string& sUser) {
        for (const std::string& s : ReadAttribute(DN(sGroup), "member"))
            if (strcasecmp(s.c_str(), DN(sUser).c_str()) == 0) return true;
        return false;
    }
    template <class T, class... A>
    VLEventRef Queued(A&&... args) {
        VLEventRef xRef = Inserted<T>(std::forward<A>(args)...);
        EXPECT_TRUE(xRef->SetDSContext(m_xContext));
        return xRef;
    }

    vl::ds::VLDSContext m_xContext;
    std::string m_sOU;
};

// (class, directory situation) -> (state, next attempt delayed), two attempts
// each; the user synchronizations put the user into the policy's group.
TEST_F(EventsDcTest, StateMachinesFollowTheDirectory) {
    MakeObjects({{"u", false}, {"g", true}});
    MakePolicy(1, {"g"});
    const vl::qv::DSObjectData xUser = Lookup("u"), xGroup = Lookup("g");
    ASSERT_FALSE(xUser.GUID.empty());
    // A GUID the directory does not know: the user's with its first digit changed.
    VLStringWCHAR sUnknown = xUser.GUID;
    const std::size_t nDigit = sUnknown.find_first_not_of(u"{");
    sUnknown[nDigit] = sUnknown[nDigit] == u'0' ? u'1' : u'0';
    const VLStringWCHAR sUserFDN = W(DN("u")), sGroupFDN = W(DN("g"));

    struct Attempt {
        std::int32_t nState;
        bool bDelayed;
    };
    struct Case {
        const char* pszName;
        VLEventRef xEvent;
        Attempt xFirst, xSecond;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"create, user there", Queued<CreateUserEvent>(xUser.GUID, sUserFDN), {2, false}, {3, false}});
    cases.push_back(
        {"set policy, user there", Queued<SetPolicyUserEvent>(xUser.GUID, sUserFDN), {2, false}, {3, false}});
    cases.push_back(
        {"move, user there", Queued<MoveUserEvent>(u"CN=old", xUser.GUID, sUserFDN), {2, false}, {3, false}});
    cases.push_back(
        {"create, user not known yet", Queued<CreateUserEvent>(sUnknown, u"CN=n"), {2, true}, {3, true}});
    cases.push_back(
        {"delete, user still there", Queued<DeleteUserEvent>(xUser.GUID, sUserFDN), {1, true}, {1, true}});
    cases.push_back({"remove member, user there",
                     Queued<RemoveCollaborativeMemberEvent>(sGroupFDN, xUser.GUID, sUserFDN),
                     {2, false},
                     {3, false}});
    cases.push_back({"remove member, user gone",
                     Queued<RemoveCollaborativeMemberEvent>(sGroupFDN, sUnknown, u"CN=n"),
                     {3, false},
                     {3, false}});
    cases.push_back({"delete storage, group still there",
                     Queued<DeleteCollaborativeStorageEvent>(xGroup.GUID, sGroupFDN),
                     {1, true},
                     {1, true}});

    ASSERT_FALSE(IsMember("g", "u"));
    for (Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // A delay set by the first attempt counts from before it.
        const std::int64_t nStart = vl::GetTime();
        for (const Attempt* pAttempt : {&c.xFirst, &c.xSecond}) {
            const std::int64_t nBefore = vl::GetTime();
            if (c.xEvent->IsComplete()) break;
            EXPECT_TRUE(vl::VLSucceeded(c.xEvent->Execute()));
            EXPECT_EQ(c.xEvent->GetState(), pAttempt->nState);
            if (pAttempt->bDelayed) {
                EXPECT_GE(c.xEvent->GetNextEligibleTime(), nStart + 60);
            } else {
                EXPECT_LE(c.xEvent->GetNextEligibleTime(), nBefore);
            }
            const std::string sStored = Row(c.xEvent->GetTransactionID(), "state, next_eligible_time");
            if (c.xEvent->IsComplete()) {
                EXPECT_EQ(sStored, "<none>");
            } else {
                EXPECT_EQ(sStored, std::to_string(pAttempt->nState) + "|" +
                                       std::to_string(c.xEvent->GetNextEligibleTime()));
            }
        }
    }
    EXPECT_TRUE(IsMember("g", "u"));
}

// A moved user's FDN is refreshed in memory only; its deletion is waited for,
// then its record goes, and a refresh aborts an event whose user is gone.
TEST_F(EventsDcTest, DeletionAndRefresh) {
    MakeObjects({{"m", false}});
    vl::qv::DSObjectData xUser = Lookup("m");
    ASSERT_FALSE(xUser.GUID.empty());
    xUser.NetBiosDomain = W(Dc().netbios_domain);
    vl::sql::SQLQuery xQuery;
    ASSERT_EQ(xUser.SaveToDatabase(xQuery), 0);

    VLEventRef xCreate = Queued<CreateUserEvent>(xUser.GUID, W(DN("m")));
    VLEventRef xDelete = Queued<DeleteUserEvent>(xUser.GUID, W(DN("m")));
    EXPECT_TRUE(vl::VLSucceeded(xDelete->Execute()));
    EXPECT_EQ(xDelete->GetState(), 1);

    ASSERT_EQ(qvtest::RenameObject(Dc(), DN("m"), "CN=m2"), "");
    xCreate->SetLastError(15);
    xCreate->IncrementTryCount();
    EXPECT_TRUE(vl::VLSucceeded(xCreate->RefreshObjectFDN()));
    EXPECT_EQ(xCreate->GetObjectFDN(), W(DN("m2")));
    VLEventRef xReloaded;
    ASSERT_EQ(VLEvent::LoadFromDatabase(xReloaded, xCreate->GetTransactionID()), 0);
    EXPECT_EQ(xReloaded->GetObjectFDN(), W(DN("m")));

    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(DN("m2")); }), 0);
    xDelete->SetNextEligibleTime(vl::GetTime());
    EXPECT_EQ(xDelete->Execute(), 0);
    EXPECT_EQ(xDelete->GetState(), 2);
    EXPECT_EQ(xDelete->Execute(), 0);
    EXPECT_EQ(xDelete->GetState(), 3);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM ds_objects"), std::vector<std::string>{"0"});
    EXPECT_EQ(Row(xDelete->GetTransactionID(), "id"), "<none>");

    EXPECT_EQ(xCreate->RefreshObjectFDN(), vl::VLR_DS_OBJECT_NOT_FOUND);
    EXPECT_TRUE(xCreate->IsAborted());
    EXPECT_EQ(Row(xCreate->GetTransactionID(), "id"), "<none>");
}

// A user renamed after its event was recorded is synchronized under its
// current name: the recorded one no longer exists in the directory.
TEST_F(EventsDcTest, RenamedUserIsSynchronizedWhereItIsNow) {
    MakeObjects({{"r", false}, {"rg", true}});
    MakePolicy(1, {"rg"});
    const vl::qv::DSObjectData xUser = Lookup("r");
    ASSERT_FALSE(xUser.GUID.empty());
    VLEventRef xEvent = Queued<SetPolicyUserEvent>(xUser.GUID, W(DN("r")));
    ASSERT_EQ(qvtest::RenameObject(Dc(), DN("r"), "CN=r2"), "");
    for (int i = 0; i < 2 && !xEvent->IsComplete(); ++i) EXPECT_TRUE(vl::VLSucceeded(xEvent->Execute()));
    EXPECT_EQ(xEvent->GetState(), 3);
    EXPECT_EQ(xEvent->GetObjectFDN(), W(DN("r2")));
    EXPECT_TRUE(IsMember("rg", "r2"));
}

// A user that left one group is synchronized against that group only.
TEST_F(EventsDcTest, RemoveCollaborativeMemberTouchesOnlyItsGroup) {
    MakeObjects({{"w", false}, {"k1", true}, {"k2", true}});
    MakePolicy(3, {"k1"});
    MakePolicy(4, {"k2"});
    const vl::qv::DSObjectData xUser = Lookup("w");
    VLEventRef xRef = Queued<RemoveCollaborativeMemberEvent>(W(DN("k2")), xUser.GUID, W(DN("w")));
    EXPECT_TRUE(vl::VLSucceeded(xRef->Execute()));
    EXPECT_TRUE(vl::VLSucceeded(xRef->Execute()));
    EXPECT_EQ(xRef->GetState(), 3);
    EXPECT_TRUE(IsMember("k2", "w"));
    EXPECT_FALSE(IsMember("k1", "w"));
}

// Every group of the policy is synchronized; one deleted meanwhile counts as
// done and the groups after it are synchronized too.
TEST_F(EventsDcTest, SynchronizePolicyEventOverItsGroups) {
    MakeObjects({{"v", false}, {"h1", true}, {"h2", true}, {"h3", true}});
    MakePolicy(2, {"h1", "h2", "h3"});
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(DN("h2")); }), 0);

    VLEventRef xRef = Queued<SynchronizePolicyEvent>(u"", u"", 2);
    EXPECT_TRUE(vl::VLSucceeded(xRef->Execute()));
    EXPECT_EQ(xRef->GetState(), 2);
    EXPECT_EQ(Row(xRef->GetTransactionID(), "id"), "<none>");
    EXPECT_TRUE(IsMember("h1", "v"));
    EXPECT_TRUE(IsMember("h3", "v"));
}

}  // namespace
