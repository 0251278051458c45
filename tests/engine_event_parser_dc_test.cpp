// Monitor records that need the directory and the policy cache, against the
// test domain controller: a container's rename refreshes the stored objects
// below it (and only those), forgets the ones the directory no longer has and
// renames the container's policies; a member leaving a group becomes an event
// only when a policy manages the group.
#include <gtest/gtest.h>

#include <string>

#include "common/ds/vl_ds_context.h"
#include "engine/events/qv_event_classes.h"
#include "engine/events/qv_event_parser.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/program/qv_globals.h"
#include "tests/support/engine_dc_test.h"
#include "tests/support/engine_processor_env.h"

namespace {

using qvtest::ProxyContext;
using vl::VLStringWCHAR;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

// Both tests share this fixture: directory objects come from Objects(), stored rows and policies
// are written straight to the database with SQL, and Rebuild() then brings the policy cache up to
// date before a record is parsed.
class EventParserDcTest : public qvtest::EngineDcTest {
protected:
    EventParserDcTest() : EngineDcTest("qvfx-evparse", "/tmp/qv_evparse_XXXXXX", false) {}

    // "_" is a LIKE wildcard: "OU=A_B" must not reach its sibling "OU=AxB".
    std::string Unit() const { return "OU=A_B," + Root(); }
    std::string Sibling() const { return "OU=AxB," + Root(); }
    // Takes the three characters after "OU=" as the name's suffix, so "OU=A_B,..." gives
    // "CN=qvpuA_B,OU=A_B,...". A unit name of another length would break this.
    std::string User(const std::string& sOU) const { return "CN=qvpu" + sOU.substr(3, 3) + "," + sOU; }
    std::string Group() const { return "CN=qvpg," + Root(); }
    // The units stand ahead of the users inside them, as a directory entry needs an existing
    // parent.
    std::vector<qvtest::DirObject> Objects() const override {
        return {{Unit(), {{"objectClass", {"organizationalUnit"}}}},
                {Sibling(), {{"objectClass", {"organizationalUnit"}}}},
                {User(Unit()), {{"objectClass", {"user"}}, {"sAMAccountName", {"qvpuA_B"}}}},
                {User(Sibling()), {{"objectClass", {"user"}}, {"sAMAccountName", {"qvpuAxB"}}}},
                {Group(), {{"objectClass", {"group"}}, {"sAMAccountName", {"qvpg"}}}}};
    }
    // Looks the object up under the proxy's logon and reverts before returning. EXPECT is used
    // because ASSERT needs a void function, so after a failed lookup the caller still goes on with
    // whatever GUID is there.
    std::string GUIDOf(const std::string& sDN) {
        vl::qv::DSObjectData x;
        EXPECT_EQ(ProxyContext().Impersonate(), 0);
        EXPECT_EQ(x.LoadFromDirectoryByFDN(W(sDN), ProxyContext()), 0) << sDN;
        ProxyContext().RevertToSelf();
        return vl::WStringToUTF8(x.GUID);
    }
    // Needed after SQL changes and before parsing, as the rows are inserted behind the cache's
    // back. A failed ASSERT here leaves only this helper, not the calling test.
    void Rebuild() {
        ASSERT_EQ(m_pGlobals->GetPolicyCache()->StartRebuild(), 0);
        ASSERT_TRUE(m_pGlobals->GetPolicyCache()->WaitForRebuild(60000));
    }
    // A policy associated with the stored object of that GUID.
    void Policy(int nID, const std::string& sGUID) {
        // The association is made by INSERT ... SELECT: without a ds_objects row of that GUID it
        // inserts nothing and reports no error, so the object's row must be stored first.
        Exec("INSERT INTO policies (id, name, enabled, use_ldap, ldap_query) VALUES (" + std::to_string(nID) +
             ", 'before', 1, 1, '(objectClass=user)');"
             "INSERT INTO policy_associations (object_id, policy_id) SELECT id, " +
             std::to_string(nID) + " FROM ds_objects WHERE guid = '" + sGUID + "'");
    }
};

TEST_F(EventParserDcTest, ContainerRenameRefreshesTheRowsBelowItOnly) {
    // The stored rows still name the unit as it was: "OU=Old_B".
    const std::string sOld = "OU=Old_B," + Root(), sOldSibling = "OU=OldxB," + Root();
    const std::string sUnit = GUIDOf(Unit()), sUser = GUIDOf(User(Unit())), sOther = GUIDOf(User(Sibling()));
    // Four rows: the unit, its user, an object under it whose GUID is made up, and the sibling's
    // user. With an unescaped LIKE, the "_" of "OU=Old_B" would also match the "x" of "OU=OldxB"
    // and pull in the last one.
    Exec("INSERT INTO ds_objects (guid, fdn, type, netbios_domain) VALUES ('" + sUnit + "', '" + sOld +
         "', 7, 'QV');"
         "INSERT INTO ds_objects (guid, fdn, type, netbios_domain) VALUES ('" +
         sUser + "', 'CN=qvpuA_B," + sOld +
         "', 1, 'QV');"
         "INSERT INTO ds_objects (guid, fdn, type, netbios_domain) VALUES "
         "('{0BADBEEF-0000-0000-0000-000000000001}',"
         " 'CN=gone," +
         sOld +
         "', 1, 'QV');"
         "INSERT INTO ds_objects (guid, fdn, type, netbios_domain) VALUES ('" +
         sOther + "', 'CN=qvpuAxB," + sOldSibling + "', 1, 'QV');");
    Policy(1, sUnit);
    Rebuild();

    const VLStringWCHAR sRecord = qvtest::MonitorRecord(3, 7, W(sUnit),
                                                        W("<ObjectFDN>" + Unit() + "</ObjectFDN><FDN><Old>" +
                                                          sOld + "</Old><New>" + Unit() + "</New></FDN>"));
    vl::qv::event::VLEventRef xEvent;
    // Success with an empty event is the expected result here, unlike the no-operation code the
    // other test gets for a record that is ignored.
    ASSERT_EQ(vl::qv::engine::ParseEventRecord(sRecord, u"DC1", 1, 1, xEvent), 0);
    EXPECT_FALSE(xEvent) << "a rename is applied, not queued";

    EXPECT_EQ(Query("SELECT fdn FROM ds_objects WHERE guid = '" + sUnit + "'"), Unit());
    // Both sides are lowered, so only the name counts and not the case in which the refreshed DN
    // is written.
    EXPECT_EQ(Query("SELECT lower(fdn) FROM ds_objects WHERE guid = '" + sUser + "'"),
              vl::WStringToUTF8(vl::LowerCasedWString(W(User(Unit())))));
    EXPECT_EQ(Query("SELECT count(*) FROM ds_objects WHERE fdn LIKE 'CN=gone,%'"), "0");
    // The directory has this user under "OU=AxB", so a refresh would have changed the row; the old
    // text still being there shows it was not touched.
    EXPECT_EQ(Query("SELECT fdn FROM ds_objects WHERE guid = '" + sOther + "'"), "CN=qvpuAxB," + sOldSibling);
    // The policy was stored as 'before' and now bears the unit's new name without "OU=".
    EXPECT_EQ(Query("SELECT name FROM policies WHERE id = 1"), "A_B");
}

TEST_F(EventParserDcTest, MemberLeavingAGroupIsAnEventOnlyUnderAPolicy) {
    const std::string sGroup = GUIDOf(Group());
    // Builds the same removal for both halves of the test, so the policy is what decides between
    // their outcomes. The member's GUID is made up and must come back from the event unchanged.
    const auto Record = [&](const std::string& sGroupFDN) {
        return qvtest::MonitorRecord(
            5, 2, W(sGroup),
            W("<FDN>" + sGroupFDN +
              "</FDN><ModifyType>16</ModifyType><GroupType>2147483650</GroupType>"
              "<GroupMemberRemove><GUID>{00000000-0000-0000-0000-0000000000A1}</GUID><FDN>" +
              User(Unit()) +
              "</FDN><ObjectType>1</ObjectType><SAM>qvpuA_B</SAM><SID>S-1</SID><UPN/>"
              "</GroupMemberRemove>"));
    };
    Exec("INSERT INTO ds_objects (guid, fdn, type, netbios_domain) VALUES ('" + sGroup + "', '" + Group() +
         "', 2, 'QV')");
    Rebuild();
    vl::qv::event::VLEventRef xEvent;
    // The group is stored and cached but has no policy yet, so the record yields no event.
    EXPECT_EQ(vl::qv::engine::ParseEventRecord(Record(Group()), u"DC1", 1, 2, xEvent), vl::VLR_NO_OPERATION);
    EXPECT_FALSE(xEvent);

    Policy(2, sGroup);
    Rebuild();
    ASSERT_EQ(vl::qv::engine::ParseEventRecord(Record(Group()), u"DC1", 1, 3, xEvent), 0);
    ASSERT_TRUE(xEvent);
    EXPECT_EQ(xEvent->GetEventType(), vl::qv::event::qv_event_remove_collaborative_member);
    // The event's object is the member that left, not the group, whose DN is checked separately
    // below.
    EXPECT_EQ(xEvent->GetObjectGUID(), u"{00000000-0000-0000-0000-0000000000A1}");
    auto* pRemove = dynamic_cast<vl::qv::event::RemoveCollaborativeMemberEvent*>(xEvent.Get());
    // Stops the test before a null pointer from a failed cast is dereferenced.
    ASSERT_NE(pRemove, nullptr);
    EXPECT_EQ(pRemove->GetCollaborativeFDN(), W(Group()));
}

}  // namespace
