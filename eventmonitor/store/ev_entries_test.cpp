/*
 * Checks both kinds of queue entry at two levels. The file tests save entries with a fixed test
 * signature, look at the raw bytes, load them into fresh objects and then damage the file or
 * change the key to see it refused. The XML tests call LoadFromXML directly, where no signature is
 * involved, and so reach the acceptance rules for single fields. A refused entry is expected to be
 * cleared, which the tests read from a sequence of 0.
 */
#include "eventmonitor/store/ev_entries.h"

#include <gtest/gtest.h>

#include "common/core/vl_xml_persistence.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {
namespace {

// Each call gives equal settings, so an entry written with one object can be verified with
// another.
VLXMLMessageSignature TestSignature() {
    VLXMLMessageSignature x;
    x.Set(u"monitor-test", u"key-a", u"key-b");
    return x;
}

// The values are chosen to break a careless writer: the GUID holds all five characters that XML
// escapes, a hint and a member hold a non-ASCII letter, and the member names contain commas. The
// tombstone and no-event flags differ, so mixing them up would show.
ChangeNotifyEntry SampleCNE() {
    ChangeNotifyEntry x(TestSignature());
    x.m_nSequence = 42;
    x.m_sGUID = u"{A&B<C>D'E\"F}";
    x.m_eObjectType = 2;
    x.m_bIsTombstone = true;
    x.m_bIsNoEvent = false;
    x.m_bPurgePRE = true;
    x.m_setAttributeHints = {u"member", u"cn", u"r\u00e9sum\u00e9"};
    x.m_setChangedMembers = {u"CN=R&D<lab>,DC=example,DC=com", u"CN=b\u00e9a,DC=example,DC=com"};
    x.m_nTimeStamp = 1700000000;
    return x;
}

class EntryFileTest : public test::TempFolderTest {};

TEST_F(EntryFileTest, ChangeNotifyRoundTripAndFileFormat) {
    const ChangeNotifyEntry x = SampleCNE();
    const VLStringWCHAR spec = MakeEntryFileSpec(Spec("cne"), u"change_notify_", 42);
    EXPECT_EQ(Spec() + u"/cne/change_notify_00000000000000000042.dat", spec);
    // MakeEntryFileSpec only composes a name, so the test creates the folder itself before saving.
    std::filesystem::create_directory(Path("cne"));
    ASSERT_TRUE(x.SaveToFile(spec));

    const std::string bytes = ReadBytes(WStringToUTF8(spec));
    ASSERT_GT(bytes.size(), 32u);
    const std::string head = std::string(kXMLDeclaration) + "\r\n<ENTRY><TYPE>1</TYPE><VERSION>2</VERSION>";
    // Offset 32 skips the signature. Comparing the head literally pins the CR LF, the element
    // order and the version written.
    EXPECT_EQ(head, bytes.substr(32, head.size()));
    EXPECT_NE(std::string::npos, bytes.find("<GUID>{A&amp;B&lt;C&gt;D&#39;E&quot;F}</GUID>"));
    // The search starts at byte 92, leaving 60 bytes after the signature for the declaration and
    // its CR LF, which do contain white space. It works only while no sample value contains a
    // blank.
    EXPECT_EQ(bytes.find_first_of(" \t\n", 32 + 60), std::string::npos) << "no white space in the entry";

    ChangeNotifyEntry y(TestSignature());
    ASSERT_TRUE(y.LoadFromFile(spec));
    EXPECT_EQ(x.m_nSequence, y.m_nSequence);
    EXPECT_EQ(x.m_sGUID, y.m_sGUID);
    EXPECT_EQ(x.m_eObjectType, y.m_eObjectType);
    EXPECT_EQ(x.m_bIsTombstone, y.m_bIsTombstone);
    EXPECT_EQ(x.m_bIsNoEvent, y.m_bIsNoEvent);
    EXPECT_EQ(x.m_bPurgePRE, y.m_bPurgePRE);
    EXPECT_EQ(x.m_setAttributeHints, y.m_setAttributeHints);
    EXPECT_EQ(x.m_setChangedMembers, y.m_setChangedMembers);
    EXPECT_EQ(x.m_nTimeStamp, y.m_nTimeStamp);

    ChangeNotifyEntry noHints = x;
    noHints.m_setAttributeHints.clear();
    noHints.m_setChangedMembers.clear();
    const std::string sPlain = noHints.SaveToXML();
    EXPECT_NE(std::string::npos, sPlain.find("<AttributeHints/>"));
    // An entry with no changed members is written as an older build writes
    // it, and a file without the element loads with none.
    EXPECT_EQ(std::string::npos, sPlain.find("ChangedMember"));
    // Fills y with hints and members first, so that the empty sets after the next load prove that
    // old content is cleared and not merely absent.
    ASSERT_TRUE(y.LoadFromXML(x.SaveToXML()));
    ASSERT_TRUE(y.LoadFromXML(sPlain));
    EXPECT_TRUE(y.m_setAttributeHints.empty());
    EXPECT_TRUE(y.m_setChangedMembers.empty());
}

TEST_F(EntryFileTest, EventRecordRoundTripAndCut) {
    EventRecordEntry x(TestSignature());
    x.m_nSequence = 7;
    // The escaped ampersand must come back still escaped, since the record is carried as text and
    // not decoded.
    x.m_sEventRecord = "<EVENT><A>&amp;</A></EVENT>";
    const VLStringWCHAR spec = Spec("event_record_00000000000000000007.dat");
    ASSERT_TRUE(x.SaveToFile(spec));
    EventRecordEntry y(TestSignature());
    ASSERT_TRUE(y.LoadFromFile(spec));
    EXPECT_EQ(7u, y.m_nSequence);
    EXPECT_EQ(x.m_sEventRecord, y.m_sEventRecord);

    // The load ends the record at the first closing tag, so only "<E>a" is left and the rest is
    // lost without an error.
    x.m_sEventRecord = "<E>a</EVENTRECORD>b</E>";
    ASSERT_TRUE(y.LoadFromXML(x.SaveToXML()));
    EXPECT_EQ("<E>a", y.m_sEventRecord);
    // Here the ENTRY element already ends inside the record, so its text has no closing
    // EVENTRECORD tag and the load fails. The sequence 7 had been read by then, and the check for
    // 0 shows it was cleared again.
    x.m_sEventRecord = "<E></ENTRY></E>";
    EXPECT_FALSE(y.LoadFromXML(x.SaveToXML()));
    EXPECT_EQ(0u, y.m_nSequence);
}

TEST_F(EntryFileTest, DamagedOrForeignFilesAreRefused) {
    const VLStringWCHAR spec = Spec("entry.dat");
    EventRecordEntry ere(TestSignature());
    ere.m_nSequence = 3;
    ere.m_sEventRecord = "<R/>";
    ASSERT_TRUE(ere.SaveToFile(spec));
    const std::string good = ReadBytes(Path("entry.dat"));

    // Flips the lowest bit of one byte after the signature per round, always starting from the
    // good bytes, so each refusal is due to that single change. The range takes in the declaration
    // and the CR LF, which are signed as well.
    for (std::size_t i = 32; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        WriteBytes(Path("entry.dat"), bad);
        EventRecordEntry y(TestSignature());
        EXPECT_FALSE(y.LoadFromFile(spec)) << "byte " << i;
        EXPECT_EQ(0u, y.m_nSequence);
    }
    // One byte less than a signature, so the file is refused by its size.
    WriteBytes(Path("entry.dat"), good.substr(0, 31));
    EXPECT_FALSE(EventRecordEntry(TestSignature()).LoadFromFile(spec));

    // Restores the good file and loads it once, so that the refusals below can be put down to the
    // signature object and not to leftover damage.
    WriteBytes(Path("entry.dat"), good);
    EXPECT_TRUE(EventRecordEntry(TestSignature()).LoadFromFile(spec));
    VLXMLMessageSignature other;
    // Differs from the test signature in the last key alone.
    other.Set(u"monitor-test", u"key-a", u"other");
    EXPECT_FALSE(EventRecordEntry(other).LoadFromFile(spec));
    // A signature object that was never set can neither verify nor sign, and the failed save must
    // not leave a file behind.
    EXPECT_FALSE(EventRecordEntry(VLXMLMessageSignature()).LoadFromFile(spec));
    EXPECT_FALSE(EventRecordEntry(VLXMLMessageSignature()).SaveToFile(Spec("unsigned.dat")));
    EXPECT_FALSE(std::filesystem::exists(Path("unsigned.dat")));
    EXPECT_FALSE(ChangeNotifyEntry().SaveToFile(Spec("unsigned.dat")));

    // A folder in the file's place and a missing file both have to give false, not an exception.
    std::filesystem::create_directory(Path("folder.dat"));
    EXPECT_FALSE(EventRecordEntry(TestSignature()).LoadFromFile(Spec("folder.dat")));
    EXPECT_FALSE(EventRecordEntry(TestSignature()).LoadFromFile(Spec("missing.dat")));
}

TEST(EntryXML, AcceptanceRules) {
    const std::string head = "<ENTRY><TYPE>1</TYPE>";
    const std::string rest = "<SEQUENCE>5</SEQUENCE><GUID>g</GUID><OBJECTTYPE>1</OBJECTTYPE>";
    const std::string tail = "<TIMESTAMP>9</TIMESTAMP></ENTRY>";
    struct Case {
        std::string xml;
        bool accepted;
    };
    // The first row is accepted without PurgePRE or hints, which shows that those are optional.
    // Each later row breaks one rule: version 3, version 0, type 2, sequence 0, an empty GUID, a
    // time of 0 and a missing ISTOMBSTONE.
    const Case cases[] = {
        {head + "<VERSION>1</VERSION>" + rest + "<ISTOMBSTONE>0</ISTOMBSTONE><ISNOEVENT>0</ISNOEVENT>" + tail,
         true},
        {head + "<VERSION>3</VERSION>" + rest + "<ISTOMBSTONE>0</ISTOMBSTONE><ISNOEVENT>0</ISNOEVENT>" + tail,
         false},
        {head + "<VERSION>0</VERSION>" + rest + "<ISTOMBSTONE>0</ISTOMBSTONE><ISNOEVENT>0</ISNOEVENT>" + tail,
         false},
        {"<ENTRY><TYPE>2</TYPE><VERSION>2</VERSION>" + rest +
             "<ISTOMBSTONE>0</ISTOMBSTONE><ISNOEVENT>0</ISNOEVENT>" + tail,
         false},
        {head +
             "<VERSION>2</VERSION><SEQUENCE>0</SEQUENCE><GUID>g</GUID><OBJECTTYPE>1</OBJECTTYPE>"
             "<ISTOMBSTONE>0</ISTOMBSTONE><ISNOEVENT>0</ISNOEVENT>" +
             tail,
         false},
        {head +
             "<VERSION>2</VERSION><SEQUENCE>5</SEQUENCE><GUID/><OBJECTTYPE>1</OBJECTTYPE>"
             "<ISTOMBSTONE>0</ISTOMBSTONE><ISNOEVENT>0</ISNOEVENT>" +
             tail,
         false},
        {head + "<VERSION>2</VERSION>" + rest +
             "<ISTOMBSTONE>0</ISTOMBSTONE><ISNOEVENT>0</ISNOEVENT><TIMESTAMP>0</TIMESTAMP></ENTRY>",
         false},
        {head + "<VERSION>2</VERSION>" + rest + "<ISNOEVENT>0</ISNOEVENT>" + tail, false},
    };
    for (const Case& c : cases) {
        ChangeNotifyEntry x;
        EXPECT_EQ(c.accepted, x.LoadFromXML(c.xml)) << c.xml;
    }

    // Flags: ISTOMBSTONE 2 is false, PurgePRE words any case, unknown word false but accepted.
    ChangeNotifyEntry x;
    ASSERT_TRUE(
        x.LoadFromXML(head + "<VERSION>2</VERSION>" + rest +
                      "<ISTOMBSTONE>2</ISTOMBSTONE><ISNOEVENT>1</ISNOEVENT><PurgePRE>TRUE</PurgePRE>"
                      "<AttributeHints><AttributeHint>b</AttributeHint><AttributeHint>a</AttributeHint>"
                      "<AttributeHint>b</AttributeHint></AttributeHints>" +
                      tail));
    EXPECT_FALSE(x.m_bIsTombstone);
    EXPECT_TRUE(x.m_bIsNoEvent);
    EXPECT_TRUE(x.m_bPurgePRE);
    // The hints were given as b, a, b; the set keeps one b.
    EXPECT_EQ((EventNameSet{u"a", u"b"}), x.m_setAttributeHints);
    // Loads into the same object again, so the previous PurgePRE and hints must also be gone. The
    // undefined entity "&bad;" makes the hint list unreadable, which costs the hints but not the
    // entry.
    ASSERT_TRUE(
        x.LoadFromXML(head + "<VERSION>2</VERSION>" + rest +
                      "<ISTOMBSTONE>0</ISTOMBSTONE><ISNOEVENT>0</ISNOEVENT><PurgePRE>perhaps</PurgePRE>"
                      "<AttributeHints><AttributeHint>&bad;</AttributeHint></AttributeHints>" +
                      tail));
    EXPECT_FALSE(x.m_bPurgePRE);
    EXPECT_TRUE(x.m_setAttributeHints.empty());

    EventRecordEntry ere{VLXMLMessageSignature()};
    // The first three calls fail on type 1, version 2 and an empty record in turn; the fourth
    // differs from the third only by the one character in the record.
    EXPECT_FALSE(
        ere.LoadFromXML("<ENTRY><TYPE>1</TYPE><VERSION>1</VERSION><SEQUENCE>1</SEQUENCE>"
                        "<EVENTRECORD>x</EVENTRECORD></ENTRY>"));
    EXPECT_FALSE(
        ere.LoadFromXML("<ENTRY><TYPE>2</TYPE><VERSION>2</VERSION><SEQUENCE>1</SEQUENCE>"
                        "<EVENTRECORD>x</EVENTRECORD></ENTRY>"));
    EXPECT_FALSE(
        ere.LoadFromXML("<ENTRY><TYPE>2</TYPE><VERSION>1</VERSION><SEQUENCE>1</SEQUENCE>"
                        "<EVENTRECORD></EVENTRECORD></ENTRY>"));
    EXPECT_TRUE(
        ere.LoadFromXML("<ENTRY><TYPE>2</TYPE><VERSION>1</VERSION><SEQUENCE>1</SEQUENCE>"
                        "<EVENTRECORD>x</EVENTRECORD></ENTRY>"));
}

}  // namespace
}  // namespace vl::qv::event_monitor
