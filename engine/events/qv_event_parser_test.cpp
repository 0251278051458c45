// Monitor records as the event monitor writes them, turned into events (the
// kinds that need no database, directory or policy cache).
#include "engine/events/qv_event_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/events/qv_event_cache.h"
#include "engine/events/qv_event_classes.h"

namespace {

using namespace vl::qv::engine;
using namespace vl::qv::event;
using vl::VLStringWCHAR;

// A duplicate key without the digest of the record's text.
VLStringWCHAR KeyHead(const VLStringWCHAR& sKey) {
    // The cut is at the last bar, so the owner and sequence stay together: "DC1|15|digest" gives
    // "DC1|15". This holds as long as the digest itself contains no bar.
    return sKey.substr(0, sKey.rfind(u'|'));
}

// Record() writes this GUID into the head of each record it builds, so the event checks can
// compare GetObjectGUID() with one constant.
const VLStringWCHAR kGUID = u"{0A1B2C3D-0000-0000-0000-00000000000F}";

// A record: the head as the monitor writes it, then the body.
VLStringWCHAR Record(int nType, int nObjectType, const VLStringWCHAR& sBody, int nVersion = 5) {
    // The default version 5 equals kMaxRecordVersion; callers pass 2 or 6 to fall just outside the
    // accepted 3 to 5. Class stays "user" even for groups, computers and OUs, so results that
    // differ between those kinds come from the ObjectType number. The fixed TimeStamp lets the
    // time checks tell it apart from the other times.
    VLStringWCHAR s = u"<Event><Version>";
    s += vl::UTF8ToWString(std::to_string(nVersion)) + u"</Version><Type>" +
         vl::UTF8ToWString(std::to_string(nType)) + u"</Type><TimeStamp>1700000000</TimeStamp><GUID>" +
         kGUID + u"</GUID><ObjectType>" + vl::UTF8ToWString(std::to_string(nObjectType)) +
         u"</ObjectType><Class>user</Class>";
    return s + sBody + u"</Event>";
}

// The FDN carries entities so that a reader that decoded them would fail the comparison. CreateTS
// lies 10 seconds before the TimeStamp of the head, so mixing up the two elements shows. The last
// closing tag is split over two adjacent literals, which the compiler joins into one.
const VLStringWCHAR kUserCreate =
    u"<FDN>CN=Ann O&#39;Neil &amp; Co,OU=Staff,DC=qv,DC=test</FDN><CreateTS>1699999990</CreateTS>"
    u"<SAM>ann</SAM><SID>S-1-5-21-1-2-3-1105</SID><SIDHistory/><UACFlags>512</UACFlags><UPN>ann@qv.test</"
    u"UPN>";

TEST(EventRecordParser, RecordKindsToEvents) {
    const struct {
        const char* name;
        // Some values sit on an edge. GroupType 2147483650 is above the signed 32-bit maximum of
        // 2147483647, and the deletion must still give its event. Old 512 to New 514 changes the
        // bit of value 2 and gives a policy event, while 512 to 66048 changes the bit of value
        // 65536 and gives none.
        VLStringWCHAR record;
        // The result and the event are separate expectations: a computer deletion returns 0 and a
        // group creation VLR_NO_OPERATION, yet neither yields an event. VLR_INVALID_DATA marks a
        // required element that is missing.
        vl::VLResult result;
        std::int32_t eventType;  // 0: no event
        // Compared only when an event is expected, so the other cases leave it empty. For a move
        // it is the New name.
        VLStringWCHAR fdn;
    } kCases[] = {
        {"user creation", Record(1, 1, kUserCreate), 0, qv_event_create_user,
         u"CN=Ann O&#39;Neil &amp; Co,OU=Staff,DC=qv,DC=test"},
        {"group creation", Record(1, 2, u"<FDN>CN=G,DC=qv</FDN><CreateTS>1</CreateTS><SAM>g</SAM>"),
         vl::VLR_NO_OPERATION, 0, u""},
        {"creation without CreateTS", Record(1, 1, u"<FDN>CN=A,DC=qv</FDN><SAM>a</SAM>"),
         vl::VLR_INVALID_DATA, 0, u""},
        {"user deletion", Record(2, 1, u"<FDN>CN=A,DC=qv</FDN>"), 0, qv_event_delete_user, u"CN=A,DC=qv"},
        {"group deletion", Record(2, 2, u"<FDN>CN=G,DC=qv</FDN><GroupType>2147483650</GroupType>"), 0,
         qv_event_delete_collaborative_storage, u"CN=G,DC=qv"},
        {"computer deletion", Record(2, 3, u"<FDN>CN=PC,DC=qv</FDN>"), 0, 0, u""},
        {"OU deletion", Record(2, 7, u"<FDN>OU=X,DC=qv</FDN>"), 0, 0, u""},
        {"user move",
         Record(4, 1, u"<FDN><Old>CN=A,OU=1,DC=qv</Old><New>CN=A,OU=2,DC=qv</New></FDN><SAM>a</SAM>"), 0,
         qv_event_move_user, u"CN=A,OU=2,DC=qv"},
        {"group move", Record(4, 2, u"<GroupType>2</GroupType><FDN><Old>CN=G</Old><New>CN=H</New></FDN>"), 0,
         0, u""},
        {"move without New", Record(4, 1, u"<FDN><Old>CN=A</Old></FDN>"), vl::VLR_INVALID_DATA, 0, u""},
        {"account disabled",
         Record(5, 1,
                u"<FDN>CN=A,DC=qv</FDN><ModifyType>512</ModifyType><UACFlags><Old>512</Old><New>514</New>"
                u"</UACFlags>"),
         0, qv_event_set_policy_user, u"CN=A,DC=qv"},
        {"other account flag",
         Record(5, 1,
                u"<FDN>CN=A,DC=qv</FDN><ModifyType>512</ModifyType><UACFlags><Old>512</Old><New>66048</New>"
                u"</UACFlags>"),
         0, 0, u""},
        {"unspecified user change",
         Record(5, 1,
                u"<FDN>CN=A,DC=qv</FDN><ModifyType>1024</ModifyType><AttributeHints><Attribute>title"
                u"</Attribute></AttributeHints>"),
         0, qv_event_set_policy_user, u"CN=A,DC=qv"},
        {"unspecified group change",
         Record(5, 2, u"<FDN>CN=G</FDN><ModifyType>1024</ModifyType><AttributeHints/>"), vl::VLR_NO_OPERATION,
         0, u""},
        {"group type", Record(5, 2, u"<FDN>CN=G</FDN><ModifyType>4</ModifyType>"), vl::VLR_NO_OPERATION, 0,
         u""},
        {"SID change",
         Record(5, 1, u"<FDN>CN=A</FDN><ModifyType>1</ModifyType><SID><Old>S-1</Old><New>S-2</New></SID>"), 0,
         0, u""},
        {"member added",
         Record(5, 2,
                u"<FDN>CN=G,DC=qv</FDN><ModifyType>8</ModifyType><GroupType>2</GroupType><GroupMemberAdd>"
                u"<GUID>{M}</GUID><FDN>CN=A,DC=qv</FDN><ObjectType>1</ObjectType><SAM>a</SAM><SID>S-1</SID>"
                u"<UPN/></GroupMemberAdd>"),
         0, 0, u""},
        {"manager added, a group",
         Record(5, 2,
                u"<FDN>CN=G,DC=qv</FDN><ModifyType>64</ModifyType><GroupType>2</GroupType>"
                u"<GroupManagerOwnersAdd><GUID>{M}</GUID><FDN>CN=H</FDN><ObjectType>2</ObjectType>"
                u"</GroupManagerOwnersAdd>"),
         vl::VLR_NO_OPERATION, 0, u""},
        {"member renamed",
         Record(5, 2,
                u"<FDN>CN=G,DC=qv</FDN><ModifyType>32</ModifyType><GroupType>2</GroupType><GroupMemberRename>"
                u"<GUID>{M}</GUID><ObjectFDN>CN=B,DC=qv</ObjectFDN><ObjectType>1</ObjectType>"
                u"<SAM><Old>a</Old><New>b</New></SAM></GroupMemberRename>"),
         0, 0, u""},
        {"immigration", Record(6, 1, kUserCreate), 0, 0, u""},
        {"emigration", Record(7, 1, u"<FDN>CN=A</FDN>"), 0, 0, u""},
        {"version 2 monitor", Record(1, 1, kUserCreate, 2), 0, 0, u""},
        {"version 6 monitor", Record(1, 1, kUserCreate, 6), 0, 0, u""},
        {"unknown kind", Record(9, 1, u""), 0, 0, u""},
        {"no Type", u"<Event><Version>5</Version><GUID>{G}</GUID><ObjectType>1</ObjectType></Event>",
         vl::VLR_INVALID_DATA, 0, u""},
        {"no version", u"<Event><Type>1</Type></Event>", vl::VLR_INVALID_DATA, 0, u""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so an event left by the previous case cannot pass for this
        // one's.
        VLEventRef xEvent;
        EXPECT_EQ(ParseEventRecord(c.record, u"DC1", 1700000100, 15, xEvent), c.result);
        // A mismatch ends the whole test, and the cases after it do not run. Once it holds, an
        // empty reference below means that none was expected.
        ASSERT_EQ(static_cast<bool>(xEvent), c.eventType != 0);
        if (!xEvent) continue;
        EXPECT_EQ(xEvent->GetEventType(), c.eventType);
        EXPECT_EQ(xEvent->GetObjectGUID(), kGUID);
        EXPECT_EQ(xEvent->GetObjectFDN(), c.fdn) << "values are taken as they stand between the tags";
        // No key owner is passed here, so the key falls back to the monitor name, followed by the
        // sequence 15 of the call.
        EXPECT_EQ(KeyHead(xEvent->GetEventHash()), u"DC1|15");
        EXPECT_EQ(xEvent->GetEventSource(), u"DC1");
        EXPECT_EQ(xEvent->GetEventTriggerTime(), 1700000100);
    }
}

TEST(EventRecordParser, CreationAndMoveCarryTheirTimesAndOldName) {
    VLEventRef xEvent;
    ASSERT_EQ(ParseEventRecord(Record(1, 1, kUserCreate), u"DC1", 5, 1, xEvent), 0);
    // The value must come from CreateTS: the TimeStamp of the head is 1700000000 and the trigger
    // time passed in is 5.
    EXPECT_EQ(xEvent->GetObjectCreateTime(), 1699999990);
    ASSERT_EQ(ParseEventRecord(Record(2, 1, u"<FDN>CN=A</FDN>"), u"DC1", 5, 1, xEvent), 0);
    // The strict comparison rules out both the record's TimeStamp, which is exactly 1700000000,
    // and the trigger time 5 as the source of the deletion time.
    EXPECT_GT(xEvent->GetObjectDeleteTime(), 1700000000);
    ASSERT_EQ(ParseEventRecord(Record(4, 1, u"<FDN><Old>CN=A,OU=1</Old><New>CN=A,OU=2</New></FDN>"), u"DC1",
                               5, 1, xEvent),
              0);
    // The raw pointer borrows the event that xEvent holds, so xEvent must not be reassigned while
    // pMove is in use. An event of another class gives null and stops the test at the next check.
    auto* pMove = dynamic_cast<MoveUserEvent*>(xEvent.Get());
    ASSERT_NE(pMove, nullptr);
    EXPECT_EQ(pMove->GetOldFDN(), u"CN=A,OU=1");
}

// A batch: records keep their order and their own sequence numbers; an
// unreadable record is given up, the others still count; monitors whose name
// and sequence run together ("DC1"+"15", "DC11"+"5") keep apart.
TEST(EventRecordParser, BatchGivesUpOnlyUnreadableRecords) {
    // The sequence is passed as text so that a malformed one such as "x7" can be written.
    const auto Ere = [](const char* pszSeq, const VLStringWCHAR& sRecord) {
        return u"<ERE><Sequence>" + vl::UTF8ToWString(pszSeq) + u"</Sequence>" + sRecord + u"</ERE>";
    };
    // Five records, two events. 5 is a user deletion and 8 a user creation; 6 has no Type, x7 has
    // a sequence that is not a number, and 9 is a group type change, which is read without giving
    // an event.
    const VLStringWCHAR sRecords = Ere("5", Record(2, 1, u"<FDN>CN=A</FDN>")) +
                                   Ere("6", u"<Event><Version>5</Version><GUID>{G}</GUID></Event>") +
                                   Ere("x7", Record(2, 1, u"<FDN>CN=B</FDN>")) +
                                   Ere("8", Record(1, 1, kUserCreate)) +
                                   Ere("9", Record(5, 2, u"<FDN>CN=G</FDN><ModifyType>4</ModifyType>"));
    EventList xEvents;
    // The request's own sequence is 0 here, so the 5 and 8 expected in the keys can only come from
    // the Sequence elements.
    ASSERT_EQ(ParseRequestRecords(2, sRecords, u"DC11", 7, 0, xEvents), 0);
    ASSERT_EQ(xEvents.size(), 2u);
    EXPECT_EQ(KeyHead(xEvents[0]->GetEventHash()), u"DC11|5");
    EXPECT_EQ(xEvents[0]->GetEventType(), qv_event_delete_user);
    EXPECT_EQ(KeyHead(xEvents[1]->GetEventHash()), u"DC11|8");
    // The key is the sending monitor's (its GUID), and the record's text
    // parts one record from another under the same number.
    EventList xKeyed;
    // The same batch with a key owner: the owner replaces the monitor name in the key, while the
    // event source remains DC11.
    ASSERT_EQ(ParseRequestRecords(2, sRecords, u"DC11", 7, 0, xKeyed, u"{M1}"), 0);
    ASSERT_EQ(xKeyed.size(), 2u);
    EXPECT_EQ(KeyHead(xKeyed[0]->GetEventHash()), u"{M1}|5");
    EXPECT_EQ(xKeyed[0]->GetEventSource(), u"DC11");
    // Owner and sequence are equal on both sides and the records differ only in CN=A against CN=B,
    // so the difference must come from the digest of the text.
    EXPECT_NE(vl::qv::event::MakeEventHash(u"{M1}", 5, Record(2, 1, u"<FDN>CN=A</FDN>")),
              vl::qv::event::MakeEventHash(u"{M1}", 5, Record(2, 1, u"<FDN>CN=B</FDN>")));
    // A monitor with a new state folder numbers from the clock (microseconds
    // since 1970): the whole number reaches the key.
    EventList xClock;
    // The number is far above the 32-bit range, so a narrowed sequence would change the key; the
    // final 1 shows that the lowest digit survives too.
    ASSERT_EQ(ParseRequestRecords(2, Ere("1797292800000001", Record(2, 1, u"<FDN>CN=A</FDN>")), u"DC11", 7, 0,
                                  xClock, u"{M1}"),
              0);
    ASSERT_EQ(xClock.size(), 1u);
    EXPECT_EQ(KeyHead(xClock[0]->GetEventHash()), u"{M1}|1797292800000001");

    // Nothing to read, or only records of old monitors: done, no events.
    for (const VLStringWCHAR& s : {VLStringWCHAR(), Ere("1", Record(1, 1, kUserCreate, 2))}) {
        // On the first pass xEvents still holds the two events of the batch above, so finding it
        // empty afterwards shows that the call clears its output list.
        ASSERT_EQ(ParseRequestRecords(2, s, u"DC1", 7, 0, xEvents), 0);
        EXPECT_TRUE(xEvents.empty());
    }
    // The single-event form takes the request's sequence; an unreadable one
    // is reported so the request is given up.
    ASSERT_EQ(ParseRequestRecords(1, Record(2, 1, u"<FDN>CN=A</FDN>"), u"DC1", 7, 15, xEvents), 0);
    ASSERT_EQ(xEvents.size(), 1u);
    EXPECT_EQ(KeyHead(xEvents[0]->GetEventHash()), u"DC1|15");
    EXPECT_TRUE(IsUnreadableRecord(
        ParseRequestRecords(1, u"<Event><Version>5</Version></Event>", u"DC1", 7, 15, xEvents)));
    // An unknown request version succeeds with an empty list. The parser thread then counts the
    // request as parsed with nothing left to queue and deletes its pending row, where a failure
    // would keep it for another attempt.
    EXPECT_EQ(ParseRequestRecords(3, Record(2, 1, u"<FDN>CN=A</FDN>"), u"DC1", 7, 15, xEvents), 0);
    EXPECT_TRUE(xEvents.empty());
}

// A record that needs the policy cache, where none can be reached, keeps the
// request (a later attempt) instead of giving the record up.
TEST(EventRecordParser, MemberRemovalWithoutPolicyCacheAsksForALaterAttempt) {
    // ModifyType 16 goes with the GroupMemberRemove element. The record is complete, so a failure
    // cannot be put down to a missing element.
    const VLStringWCHAR sRecord = Record(
        5, 2,
        u"<FDN>CN=G,DC=qv</FDN><ModifyType>16</ModifyType><GroupType>2</GroupType><GroupMemberRemove>"
        u"<GUID>{M}</GUID><FDN>CN=A,DC=qv</FDN><ObjectType>1</ObjectType><SAM>a</SAM></GroupMemberRemove>");
    EventList xEvents;
    const vl::VLResult r =
        ParseRequestRecords(2, u"<ERE><Sequence>1</Sequence>" + sRecord + u"</ERE>", u"DC1", 7, 0, xEvents);
    EXPECT_TRUE(vl::VLFailed(r));
    // This distinction decides what happens to the stored request: IncomingParser::Prepare marks
    // an unreadable one for deletion, but gives other failures a pause and a retry. If this code
    // counted as unreadable, the member's removal would be lost.
    EXPECT_FALSE(IsUnreadableRecord(r));
}

TEST(EventRecordParser, DescendantPatternEscapesWildcards) {
    // In the C++ literals each doubled backslash is one character. The leading "%," demands
    // something before the name, so the object's own row does not match. Without the escapes, the
    // underscore would also match names such as OU=AxB; the backslash is doubled because it is
    // itself the ESCAPE character.
    EXPECT_EQ(MakeDescendantPattern(u"OU=A_B%C\\,D,DC=qv"), u"%,OU=A\\_B\\%C\\\\,D,DC=qv");
}

}  // namespace
