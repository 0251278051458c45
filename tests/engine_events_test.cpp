// Events and their transactions rows on a real dbase.db made from the shipped
// schema script and the strings.db the build makes; their log files in a
// temporary data folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/core/vl_time.h"
#include "tests/support/engine_events_env.h"

namespace {

using vl::VLStringWCHAR;
using namespace vl::qv::event;
namespace fs = std::filesystem;

class EventsTest : public ::testing::Test, public qvtest::EventsEnvironment {
protected:
    // gtest runs only the fixture's own SetUp and TearDown, so the environment's pair has to be
    // forwarded by hand; the qualified name keeps the call from recursing into this override.
    void SetUp() override { qvtest::EventsEnvironment::SetUp(); }
    void TearDown() override { qvtest::EventsEnvironment::TearDown(); }
};

// Follows one event from construction to its row: the defaults in memory first, then calls that
// must not touch the table, then Insert, which gives the event its id and writes the state it has
// reached by then.
TEST_F(EventsTest, NewEventAndInsert) {
    VLEventRef xRef;
    xRef.Attach(new CreateUserEvent(u"{G1}", u"CN=u1,DC=x"));
    const std::int64_t nNow = vl::GetTime();
    EXPECT_EQ(xRef->GetEventType(), 1);
    EXPECT_EQ(xRef->GetObjectType(), 1);
    EXPECT_EQ(xRef->GetEventSource(), u"Engine");
    EXPECT_EQ(xRef->GetRetryDelay(), 60);
    EXPECT_EQ(xRef->GetTransactionID(), -1);
    EXPECT_EQ(xRef->GetPolicyID(), -1);
    // The event takes its times before nNow is read, so the clock may tick over in between; one
    // second of difference is allowed for that.
    EXPECT_LE(std::abs(xRef->GetEventTriggerTime() - nNow), 1);
    EXPECT_LE(std::abs(xRef->GetNextEligibleTime() - nNow), 1);
    EXPECT_TRUE(xRef->IsEligible());

    // Never inserted: nothing written.
    EXPECT_EQ(xRef->Save(), 0);
    // The state changes in memory although there is no row to update. The row inserted below
    // proves it: its fifth column, state, is 1 and not the 0 of a new event.
    EXPECT_EQ(xRef->SetState(1), 0);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM transactions"), std::vector<std::string>{"0"});

    vl::sql::SQLQuery xQuery;
    ASSERT_EQ(xRef->Insert(xQuery), 0);
    const std::int64_t nID = xRef->GetTransactionID();
    EXPECT_GT(nID, 0);
    // Ids that are -1 in memory (object, policy, dependent transaction) must reach the row as
    // NULL, not as -1.
    EXPECT_EQ(Row(nID,
                  "event_type, object_guid, object_fdn, object_type, state, event_source, transaction_data, "
                  "object_id, policy_id, try_count, abort, dependent_transaction_id, has_dependent_status"),
              "1|{G1}|CN=u1,DC=x|1|1|Engine|<CreateUserEvent/>\r\n|NULL|NULL|0|0|NULL|0");
    EXPECT_EQ(Row(nID, "event_hash"), "NULL");

    // A monitor record's key lands with its row.
    VLEventRef xRecord;
    xRecord.Attach(new CreateUserEvent(u"{G2}", u"CN=u2,DC=x"));
    xRecord->SetEventHash(u"DC1|15");
    ASSERT_EQ(xRecord->Insert(xQuery), 0);
    EXPECT_EQ(Row(xRecord->GetTransactionID(), "event_hash"), "DC1|15");

    // Copies take references; the last release deletes the event.
    VLEventRef xCopy(xRef);
    // The count is 2 and not 3 because Attach takes over the reference a new event is born with
    // instead of adding one. Attaching the same raw pointer twice would therefore release it once
    // too often.
    EXPECT_EQ(xRef->GetRefCount(vl::VL_REFCOUNT_TYPE_1), 2);
    xCopy.Reset();
    EXPECT_EQ(xRef->GetRefCount(vl::VL_REFCOUNT_TYPE_1), 1);
}

// Object and policy ids of 0 or -1 are NULL; a dependent id of -1 keeps the
// stored one; SetState clears the try count and last error.
TEST_F(EventsTest, SaveWritesTheRow) {
    struct Case {
        std::int64_t nObject, nPolicy;
        const char* pszInserted;  // object_id|policy_id after Insert
    };
    for (const Case& c : {Case{0, -1, "NULL|NULL"}, Case{-1, 0, "NULL|NULL"}, Case{5, 7, "5|7"}}) {
        SCOPED_TRACE(c.nObject);
        VLEventRef xRef;
        xRef.Attach(new SetPolicyUserEvent(u"{G2}", u"CN=u2,DC=x"));
        vl::qv::DSObjectData xObject;
        xObject.ID = c.nObject;
        xObject.Type = 1;
        xObject.SAMAccount = u"u2";
        xObject.NetBiosDomain.assign(1, u'X');
        xRef->SetObjectInfo(xObject);
        xRef->SetPolicyID(c.nPolicy);
        vl::sql::SQLQuery xQuery;
        ASSERT_EQ(xRef->Insert(xQuery), 0);
        const std::int64_t nID = xRef->GetTransactionID();
        // The processing state gets the policy id as it was set, 0 and -1 included, while the row
        // below has NULL for both.
        EXPECT_EQ(m_globals.m_xProcessing.m_nUpdatedPolicy, c.nPolicy);
        EXPECT_EQ(Row(nID, "object_id, policy_id"), c.pszInserted);

        // Changes the row behind the event's back to show which columns Save writes. For the case
        // 5 and 7, object 99 and policy 98 go back to 5 and 7, but the dependent id stays, because
        // the event still has -1 for it in memory and must not wipe a dependency stored by someone
        // else.
        Exec("UPDATE transactions SET dependent_transaction_id = " + std::to_string(nID) +
             ", object_id = 99, policy_id = 98 WHERE id = " + std::to_string(nID));
        xRef->IncrementTryCount();
        xRef->SetLastError(15);
        ASSERT_EQ(xRef->Save(), 0);
        EXPECT_EQ(Row(nID, "object_id, policy_id, try_count, dependent_transaction_id"),
                  std::string(c.pszInserted) + "|1|" + std::to_string(nID));
        // No Save follows: SetState itself writes the new state and the cleared try count to the
        // row.
        EXPECT_EQ(xRef->SetState(2), 0);
        EXPECT_EQ(xRef->GetLastError(), 0);
        EXPECT_EQ(xRef->GetTryCount(), 0);
        EXPECT_EQ(Row(nID, "state, try_count"), "2|0");
    }
}

// A finished event hands its outcome to the rows that wait for it and goes,
// in one database transaction.
TEST_F(EventsTest, FinishedEventsPassTheirOutcomeAndGo) {
    // The two ways an event can finish. Aborted with error 15, it leaves its dependent "1|0|15":
    // status known, not succeeded, last error 15. Completed, it leaves "1|1|0".
    struct Case {
        bool bAbort;
        vl::VLResult nLastError;
        const char* pszOutcome;  // has_dependent_status|dependent_succeeded|dependent_last_status
    };
    for (const Case& c : {Case{true, 15, "1|0|15"}, Case{false, 0, "1|1|0"}}) {
        SCOPED_TRACE(c.bAbort);
        VLEventRef xFirst = Inserted<CreateUserEvent>(u"{G3}", u"CN=u3,DC=x");
        VLEventRef xSecond = Inserted<DeleteUserEvent>(u"{G3}", u"CN=u3,DC=x");
        const std::int64_t nFirst = xFirst->GetTransactionID(), nSecond = xSecond->GetTransactionID();
        // Must come before the first event finishes: a dependency on a row that is already gone is
        // dropped, and no outcome would arrive.
        ASSERT_EQ(xSecond->SetDependentTransactionID(nFirst), 0);
        EXPECT_EQ(Row(nSecond, "dependent_transaction_id"), std::to_string(nFirst));

        xFirst->SetLastError(c.nLastError);
        // State 3 completes a CreateUserEvent, so this SetState removes the row just as Abort
        // does. Since SetState clears the last error, the completed case can only hand on 0.
        EXPECT_EQ(c.bAbort ? xFirst->Abort() : xFirst->SetState(3), 0);
        EXPECT_EQ(Row(nFirst, "id"), "<none>");
        EXPECT_EQ(Row(nSecond, "has_dependent_status, dependent_succeeded, dependent_last_status"),
                  c.pszOutcome);
        // The dependent still in memory learns the same; an event waiting for
        // something else does not.
        VLEventRef xOther = Inserted<DeleteUserEvent>(u"{G4}", u"CN=u4,DC=x");
        // Waits for the second event, not the first, so the first one's outcome must pass it by.
        ASSERT_EQ(xOther->SetDependentTransactionID(nSecond), 0);
        // The list holds the finished event as well, as a caller's full list of events would; it
        // must not receive its own outcome. Only the event whose dependent id equals the finished
        // one's transaction id is changed.
        PassOutcomeToDependents({xFirst, xSecond, xOther}, *xFirst);
        EXPECT_TRUE(xSecond->HasDependentStatus());
        EXPECT_EQ(xSecond->GetDependentSucceeded(), !c.bAbort);
        EXPECT_EQ(xSecond->GetDependentLastStatus(), c.nLastError);
        EXPECT_FALSE(xOther->HasDependentStatus());
        EXPECT_FALSE(xFirst->HasDependentStatus());

        // The dependent, loaded, carries the outcome; an abort travels on.
        VLEventRef xLoaded;
        ASSERT_EQ(VLEvent::LoadFromDatabase(xLoaded, nSecond), 0);
        EXPECT_TRUE(xLoaded->HasDependentStatus());
        EXPECT_EQ(xLoaded->GetDependentSucceeded(), !c.bAbort);
        // The answer is -2 whether or not the event aborts, so a caller has to ask IsAborted. An
        // outcome of failure with 15 aborts this event too and removes its row; success with 0
        // leaves it alone.
        EXPECT_EQ(xLoaded->RequestAbort(xLoaded->GetDependentSucceeded(), xLoaded->GetDependentLastStatus()),
                  -2);
        EXPECT_EQ(xLoaded->IsAborted(), c.bAbort);
        if (!c.bAbort) {
            // Clears the flag in memory and in the row, so that a reload does not bring the used
            // outcome back.
            EXPECT_EQ(xLoaded->ClearDependentStatus(), 0);
            EXPECT_FALSE(xLoaded->HasDependentStatus());
            EXPECT_EQ(Row(nSecond, "has_dependent_status"), "0");
        }
        EXPECT_EQ(Row(nSecond, "id"), c.bAbort ? "<none>" : std::to_string(nSecond));
    }
}

// A delete that fails leaves the dependents' outcome as it was; the write gives
// up only when the processor shuts down.
TEST_F(EventsTest, FailedDeleteChangesNothing) {
    VLEventRef xFirst = Inserted<CreateUserEvent>(u"{G4}", u"CN=u4,DC=x");
    VLEventRef xSecond = Inserted<CreateUserEvent>(u"{G4}", u"CN=u4,DC=x");
    const std::int64_t nFirst = xFirst->GetTransactionID(), nSecond = xSecond->GetTransactionID();
    ASSERT_EQ(xSecond->SetDependentTransactionID(nFirst), 0);
    // The trigger makes each DELETE on the table fail. The outcome written for the dependents in
    // the same database transaction then has to be rolled back with it.
    Exec("CREATE TRIGGER no_delete BEFORE DELETE ON transactions BEGIN SELECT RAISE(ABORT, 'kept'); END;");

    // Abort keeps retrying the failing delete and blocks this thread, so the shutdown flag has to
    // be raised from another one. Without it the Abort below would not return; the 700 ms let the
    // first attempts fail before that.
    std::thread xStopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        m_globals.m_xProcessing.m_bShuttingDown = true;
    });
    EXPECT_NE(xFirst->Abort(), 0);
    xStopper.join();
    EXPECT_EQ(Row(nFirst, "id"), std::to_string(nFirst));
    // The second event still names the first and has no status, so it goes on waiting as if the
    // abort had never been tried.
    EXPECT_EQ(Row(nSecond, "has_dependent_status, dependent_succeeded, dependent_transaction_id"),
              "0|0|" + std::to_string(nFirst));
}

// A dependency on a transaction whose row is gone is dropped, though the
// finished event is still held in memory and the caller holds the
// processor's lock that the finishing worker waits for.
TEST_F(EventsTest, DependencyOnAGoneRowIsDropped) {
    VLEventRef xFinished = Inserted<CreateUserEvent>(u"{G5}", u"CN=u5,DC=x");
    VLEventRef xWaiting = Inserted<CreateUserEvent>(u"{G5}", u"CN=u5,DC=x");
    const std::int64_t nFinished = xFinished->GetTransactionID();
    ASSERT_EQ(xFinished->SetState(3), 0);  // row gone, event still in memory

    std::recursive_mutex xProcessorLock;
    // This thread plays the caller that holds the processor's lock. The worker below stays blocked
    // until the unlock, so a SetDependentTransactionID that waited for the finished event to leave
    // memory would deadlock here.
    std::unique_lock<std::recursive_mutex> xHeld(xProcessorLock);
    std::atomic<bool> bWorkerDone{false};
    std::thread xWorker([&] {
        std::lock_guard<std::recursive_mutex> xLock(
            xProcessorLock);  // takes the finished event off its lists
        bWorkerDone = true;
    });
    // A dropped dependency is reported as success; the caller learns of it only from the id, which
    // stays -1.
    EXPECT_EQ(xWaiting->SetDependentTransactionID(nFinished), 0);
    EXPECT_EQ(xWaiting->GetDependentTransactionID(), -1);
    EXPECT_EQ(Row(xWaiting->GetTransactionID(), "dependent_transaction_id"), "NULL");
    // Shows that the call above returned while the worker was still blocked, and so did not depend
    // on it.
    EXPECT_FALSE(bWorkerDone);
    // Has to precede the join: the worker needs this lock to end.
    xHeld.unlock();
    xWorker.join();
}

// Loads hand-written rows to show that event_type alone picks the class. Rows 3 and 4 carry the
// same XML under the same root element, yet type 101 becomes a RemoveCollaborativeMemberEvent and
// type 4 a DeleteUserEvent. Row 1 has a different value in nearly every column, so that two
// swapped columns would show.
TEST_F(EventsTest, RowsLoadAsTheirClass) {
    Exec(
        "INSERT INTO transactions (id, event_type, object_guid, object_fdn, object_type, state, "
        "event_source, "
        "policy_id, object_id, try_count, next_eligible_time, event_trigger_time, object_create_time, "
        "object_delete_time, last_state_change_time, has_dependent_status, dependent_succeeded, "
        "dependent_last_status, object_sam_account_name, object_netbios_domain, transaction_data) VALUES "
        "(1, 2, '{M}', 'CN=new,DC=x', 1, 2, 'mon1', 0, 4, 3, 1800000001, 1800000002, 1800000003, 1800000004, "
        "1800000005, 1, 1, 16, 'sam', 'X', '<MoveUserEvent><OldFDN>CN=old,DC=x</OldFDN></MoveUserEvent>'),"
        "(2, 2, '{M}', 'CN=new,DC=x', 1, 0, 'mon1', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', '', "
        "'<MoveUserEvent/>'),"
        "(3, 101, '{R}', 'CN=u,DC=x', 1, 0, 'mon1', 12, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', '', "
        "'<DeleteUserEvent><CollaborativeFDN>CN=g,DC=x</CollaborativeFDN></DeleteUserEvent>'),"
        "(4, 4, '{D}', 'CN=u,DC=x', 1, 0, 'mon1', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', '', "
        "'<DeleteUserEvent><CollaborativeFDN>CN=g,DC=x</CollaborativeFDN></DeleteUserEvent>'),"
        "(5, 3, '{U}', '', 1, 0, '', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', '', '');");

    VLEventRef xMove;
    ASSERT_EQ(VLEvent::LoadFromDatabase(xMove, 1), 0);
    auto* pMove = dynamic_cast<MoveUserEvent*>(xMove.Get());
    ASSERT_NE(pMove, nullptr);
    EXPECT_EQ(pMove->GetOldFDN(), u"CN=old,DC=x");
    // The data given to callers is the old and the new FDN joined with "|", not the XML in the
    // row.
    EXPECT_EQ(pMove->GetTransactionData(), u"CN=old,DC=x|CN=new,DC=x");
    EXPECT_EQ(pMove->GetTransactionID(), 1);
    // The row has policy_id 0; it loads as -1, the same as the NULL in row 2, so "no policy" has
    // one form in memory.
    EXPECT_EQ(pMove->GetPolicyID(), -1);
    EXPECT_EQ(pMove->GetObjectID(), 4);
    EXPECT_EQ(pMove->GetState(), 2);
    EXPECT_EQ(pMove->GetTryCount(), 3);
    EXPECT_EQ(pMove->GetEventSource(), u"mon1");
    EXPECT_EQ(pMove->GetNextEligibleTime(), 1800000001);
    EXPECT_EQ(pMove->GetEventTriggerTime(), 1800000002);
    EXPECT_EQ(pMove->GetObjectCreateTime(), 1800000003);
    EXPECT_EQ(pMove->GetObjectDeleteTime(), 1800000004);
    EXPECT_EQ(pMove->GetLastStateChangeTime(), 1800000005);
    EXPECT_TRUE(pMove->HasDependentStatus());
    EXPECT_TRUE(pMove->GetDependentSucceeded());
    EXPECT_EQ(pMove->GetDependentLastStatus(), 16);
    EXPECT_EQ(pMove->GetSAMAccountName(), u"sam");
    EXPECT_EQ(pMove->GetDependentTransactionID(), -1);

    VLEventRef xEmptyMove;
    ASSERT_EQ(VLEvent::LoadFromDatabase(xEmptyMove, 2), 0);
    // A cast to a reference throws if the row was loaded as another class, so no null check is
    // needed here.
    EXPECT_EQ(dynamic_cast<MoveUserEvent&>(*xEmptyMove).GetOldFDN(), u"");
    EXPECT_EQ(xEmptyMove->GetPolicyID(), -1);  // NULL
    EXPECT_EQ(xEmptyMove->GetObjectID(), -1);

    VLEventRef xRemove, xDelete;
    ASSERT_EQ(VLEvent::LoadFromDatabase(xRemove, 3), 0);
    ASSERT_EQ(VLEvent::LoadFromDatabase(xDelete, 4), 0);
    auto* pRemove = dynamic_cast<RemoveCollaborativeMemberEvent*>(xRemove.Get());
    ASSERT_NE(pRemove, nullptr);
    EXPECT_EQ(pRemove->GetCollaborativeFDN(), u"CN=g,DC=x");
    EXPECT_EQ(pRemove->GetPolicyID(), 12);
    EXPECT_NE(dynamic_cast<DeleteUserEvent*>(xDelete.Get()), nullptr);

    VLEventRef xUnknown;
    // The reference starts out filled so that its being emptied can be seen. A row of a type
    // without a class, here 3, loads with result 0 and an empty reference: success alone does not
    // mean there is an event to use. A missing row answers 64 instead.
    xUnknown.Attach(new CreateUserEvent(u"{X}", u""));
    EXPECT_EQ(VLEvent::LoadFromDatabase(xUnknown, 5), 0);
    EXPECT_FALSE(xUnknown);
    EXPECT_EQ(VLEvent::LoadFromDatabase(xUnknown, 77), 64);
    // A row without an event_type column yields no event either.
    EXPECT_FALSE(VLEvent::CreateFromRow(vl::sql::SQLRow{{u"object_guid", u"{X}"}}));
}

// transaction_data of each class, written and read back through a row.
TEST_F(EventsTest, TransactionDataPerClass) {
    // The table holds raw pointers that nobody owns until the loop attaches each to a reference,
    // which then deletes it.
    struct Case {
        VLEvent* pEvent;
        const char* pszXML;
    };
    const Case cases[] = {
        {new CreateUserEvent(u"{A}", u"CN=a"), "<CreateUserEvent/>\r\n"},
        {new MoveUserEvent(u"CN=old&<", u"{A}", u"CN=a"),
         "<MoveUserEvent>\r\n\t<OldFDN>CN=old&amp;&lt;</OldFDN>\r\n</MoveUserEvent>\r\n"},
        {new DeleteUserEvent(u"{A}", u"CN=a"), "<DeleteUserEvent/>\r\n"},
        {new SetPolicyUserEvent(u"{A}", u"CN=a"), "<SetPolicyUserEvent/>\r\n"},
        {new RemoveCollaborativeMemberEvent(u"CN=g", u"{A}", u"CN=a"),
         "<DeleteUserEvent>\r\n\t<CollaborativeFDN>CN=g</CollaborativeFDN>\r\n</DeleteUserEvent>\r\n"},
        {new DeleteCollaborativeStorageEvent(u"{A}", u"CN=a"), "<DeleteCollaborativeStorageEvent/>\r\n"},
        {new SynchronizePolicyEvent(u"{A}", u"CN=a", 3), "<SynchronizePolicyEvent/>\r\n"},
    };
    for (const Case& c : cases) {
        VLEventRef xRef;
        xRef.Attach(c.pEvent);
        SCOPED_TRACE(xRef->GetEventType());
        vl::sql::SQLQuery xQuery;
        ASSERT_EQ(xRef->Insert(xQuery), 0);
        EXPECT_EQ(Row(xRef->GetTransactionID(), "transaction_data"), c.pszXML);

        VLEventRef xLoaded;
        ASSERT_EQ(VLEvent::LoadFromDatabase(xLoaded, xRef->GetTransactionID()), 0);
        EXPECT_EQ(xLoaded->GetEventType(), xRef->GetEventType());
        EXPECT_EQ(xLoaded->GetTransactionData(), xRef->GetTransactionData());
        // The policy id is not part of the XML: the SynchronizePolicyEvent made with 3 writes an
        // empty element and gets its 3 back from the policy_id column.
        EXPECT_EQ(xLoaded->GetPolicyID(), xRef->GetPolicyID());
    }
}

TEST_F(EventsTest, LogLinesAndDisplayNames) {
    VLEventRef xRef = Inserted<DeleteUserEvent>(u"{L}", u"CN=l,DC=x");
    EXPECT_EQ(xRef->GetEventTypeString(), u"Delete User");
    EXPECT_EQ(xRef->GetEventStateString(1), u"Waiting For Deletion");
    EXPECT_EQ(xRef->GetEventStateString(9), u"");

    // A state of -1 stands for the event's current one, so this line shows "0 (New)". The explicit
    // 9 below has no name and is logged without parentheses.
    xRef->WriteLog(-1, u"Entering DoEvent()");
    xRef->WriteLog(9, u"ends in a line feed\n");
    xRef->WriteLog(1, u"caf\u00e9");
    const fs::path file = m_dir / "translog" / (std::to_string(xRef->GetTransactionID()) + ".log");
    ASSERT_EQ(vl::WStringToUTF8(xRef->GetLogFileSpec()), file.string());
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    // Three writes give four lines: WriteLog ends each entry itself and keeps the caller's own
    // line feed, which leaves the empty line checked below.
    ASSERT_EQ(lines.size(), 4u) << ss.str();
    const std::string head = R"(\d{4}:\d\d:\d\d:\d\d:\d\d:\d\d <0x[0-9a-f]+> Current State: )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + R"(0 \(New\) - Entering DoEvent\(\))")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + "9 - ends in a line feed"))) << lines[1];
    EXPECT_EQ(lines[2], "");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(head + "1 \\(Waiting For Deletion\\) - caf\xc3\xa9")))
        << lines[3];

    EXPECT_EQ(xRef->DeleteLogFile(), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(xRef->DeleteLogFile(), 0);  // a missing file counts as removed
}

// A policy without groups is done at once; a policy id that names nothing
// keeps the event where it is (the groups themselves: the DC tests).
TEST_F(EventsTest, SynchronizePolicyEventWithoutGroups) {
    Exec("INSERT INTO policies (id, name) VALUES (2, 'empty');");
    struct Case {
        std::int64_t nPolicy;
        vl::VLResult nResult;
        std::int32_t nState;
    };
    // State 2 is already the end for this class, where the user events need 3. Policy 2 exists
    // without associations and gets there in one call; -1 and the unknown 7 fail with different
    // results and leave both state and row at 0.
    for (const Case& c : {Case{2, 0, 2}, Case{-1, VLR_POLICY_INVALID, 0}, Case{7, VLR_POLICY_NOT_FOUND, 0}}) {
        SCOPED_TRACE(c.nPolicy);
        VLEventRef xRef = Inserted<SynchronizePolicyEvent>(u"{p}", u"CN=p", c.nPolicy);
        const std::int64_t nID = xRef->GetTransactionID();
        EXPECT_EQ(xRef->Execute(), c.nResult);
        EXPECT_EQ(xRef->GetState(), c.nState);
        EXPECT_EQ(Row(nID, "state"), c.nState == 2 ? "<none>" : std::to_string(c.nState));
        if (!xRef->IsComplete()) xRef->Abort();
    }
}

// The deleted group's policies and record go once no transaction names the
// policies any more; a group without record or policies finishes at once.
TEST_F(EventsTest, DeleteCollaborativeStorageRemovesPoliciesAndRecord) {
    // All the group events start in state 2, past the wait for the deletion, so no directory is
    // needed. Row 50 has a record and policy 1, row 52 a record without policies, row 53 neither;
    // row 51 is an unrelated transaction that still names policy 1.
    Exec(
        "INSERT INTO policies (id, name) VALUES (1, 'p1');"
        "INSERT INTO ds_objects (id, guid, fdn, type) VALUES (1, '{g1}', 'CN=g1,DC=x', 2), "
        "(2, '{g2}', 'CN=g2,DC=x', 2);"
        "INSERT INTO policy_associations (object_id, policy_id) VALUES (1, 1);"
        "INSERT INTO transactions (id, event_type, object_guid, state, policy_id) VALUES "
        "(50, 104, '{g1}', 2, NULL), (51, 200, '{p}', 1, 1), (52, 104, '{g2}', 2, NULL), "
        "(53, 104, '{g9}', 2, NULL);");
    VLEventRef xGroup;
    ASSERT_EQ(VLEvent::LoadFromDatabase(xGroup, 50), 0);
    // The refusal leaves the state at 2 and the record in place, so a later Execute can simply try
    // again, as it does once row 51 is gone.
    EXPECT_EQ(xGroup->Execute(), VLR_POLICY_IN_USE);
    EXPECT_EQ(xGroup->GetState(), 2);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM ds_objects WHERE id = 1"), std::vector<std::string>{"1"});

    Exec("DELETE FROM transactions WHERE id = 51");
    EXPECT_EQ(xGroup->Execute(), 0);
    EXPECT_EQ(xGroup->GetState(), 3);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM policies"), std::vector<std::string>{"0"});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM ds_objects WHERE id = 1"), std::vector<std::string>{"0"});
    EXPECT_EQ(Row(50, "id"), "<none>");

    for (std::int64_t nID : {52, 53}) {  // no policies (535); no record
        VLEventRef xRef;
        ASSERT_EQ(VLEvent::LoadFromDatabase(xRef, nID), 0);
        EXPECT_EQ(xRef->Execute(), 0);
        EXPECT_EQ(xRef->GetState(), 3);
    }
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM ds_objects"), std::vector<std::string>{"0"});
}

// A deleted user's record goes in state 2; without a record the event ends too.
TEST_F(EventsTest, DeleteUserRemovesTheRecord) {
    // Both events start in state 2, past the directory look-ups. The user of row 60 has a record
    // to remove; the GUID of row 61 matches none, and that must count as done rather than fail.
    Exec(
        "INSERT INTO ds_objects (id, guid, fdn, type) VALUES (4, '{u4}', 'CN=u4,DC=x', 1);"
        "INSERT INTO transactions (id, event_type, object_guid, state, object_id) VALUES "
        "(60, 4, '{u4}', 2, 4), (61, 4, '{u5}', 2, NULL);");
    for (std::int64_t nID : {60, 61}) {
        VLEventRef xRef;
        ASSERT_EQ(VLEvent::LoadFromDatabase(xRef, nID), 0);
        EXPECT_EQ(xRef->Execute(), 0);
        EXPECT_EQ(xRef->GetState(), 3);
        EXPECT_EQ(Row(nID, "id"), "<none>");
    }
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM ds_objects"), std::vector<std::string>{"0"});
}

// Without a usable directory context the look-ups answer 14 and nothing moves.
TEST_F(EventsTest, LookUpsNeedADirectoryContext) {
    VLEventRef xRef = Inserted<CreateUserEvent>(u"{c}", u"CN=c,DC=x");
    // Invalidates the context the event carries, so that Execute and RefreshObjectFDN fail at the
    // look-up itself.
    xRef->GetDSContext().m_bValid = false;
    EXPECT_EQ(xRef->Execute(), vl::VLR_INVALID_PARAMETER);
    EXPECT_EQ(xRef->GetState(), 1);
    xRef->SetLastError(15);
    // RefreshObjectFDN answers -2 when it does not even try. It goes on to the look-up only with a
    // counted attempt and a fitting last error: 15 with no attempt counted gives -2, 15 after one
    // reaches the invalid context, and 48 gives -2 again despite the attempt.
    EXPECT_EQ(xRef->RefreshObjectFDN(), -2);  // the first failure refreshes nothing
    xRef->IncrementTryCount();
    EXPECT_EQ(xRef->RefreshObjectFDN(), vl::VLR_INVALID_PARAMETER);
    xRef->SetLastError(48);
    EXPECT_EQ(xRef->RefreshObjectFDN(), -2);
}

}  // namespace
