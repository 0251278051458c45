// The event records of one CNE: their exact bytes, their order, their
// numbering in the event-record queue and what a lost record does. The
// passes from a directory change on the test DC are in tests/.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "common/ext/vl_fs_names.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/processor/ev_event_records.h"
#include "eventmonitor/store/ev_globals.h"
#include "tests/support/ev_log_capture.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {

// Gives the tests one door to the processor's steps so that a test can stop between any two of
// them. In a full pass the order is WritePending, Run, Retire, Commit: the findings go to the
// journal first, then the records are queued, then the CNE leaves for the batch, and the commit
// clears up. Tests that look at the records alone call Run by itself.
struct EventRecordsAccess {
    static void Run(EventProcessor& x, ProcessorRun& r) { x.CreateEventRecords(r); }
    static bool WritePending(EventProcessor& x, ProcessorRun& r) { return x.WritePendingChanges(r, true); }
    static void LoadPending(EventProcessor& x, ProcessorRun& r) { x.LoadPendingChanges(r); }
    // The end of a sound pass: the CNE leaves the queue into the batch.
    static void Retire(EventProcessor& x, ProcessorRun& r) { x.RetireCNE(r); }
    static bool Commit(EventProcessor& x, ProcessorRun& r) { return x.CommitBatch(r); }
    // A restart of the processor: its journal is read again from the file.
    static void Restart(EventProcessor& x) {
        // The flag is cleared together with the close, so that it does not go on claiming an open
        // journal and the next use has to read the file. The processor object, its globals and the
        // record queue stay as they are; this stands for a restart of the journal's state alone.
        x.m_xJournal.Close();
        x.m_bJournalOpen = false;
    }
};

namespace {

namespace stdfs = std::filesystem;

// The CNE and the entry of a run share this GUID, and kStamp below repeats it as text, so the two
// must change together. Its first two digits, 0A, are also what the membership tests see as the
// run's object in texts such as "8:0A>0B".
const VLStringWCHAR kGUID = u"{0A1B2C3D-0000-4000-8000-00000000002A}";
// An expected record is kHead + the Type value + kStamp + the body. The version is written out as
// 5 instead of being taken from kEventRecordVersion, so a change of that constant shows up here as
// a failed comparison.
const std::string kHead = "<Event><Version>5</Version><Type>";
const std::string kStamp =
    "</Type><TimeStamp>1765689000</TimeStamp><GUID>{0A1B2C3D-0000-4000-8000-00000000002A}"
    "</GUID><ObjectType>";

// A run whose entry is the CNE's object of the given type, as the replica
// stage leaves it.
std::unique_ptr<ProcessorRun> NewRun(ds::ds_object_class eType) {
    // The fixed values reappear as literals in the expected texts: sequence 7 in the log lines
    // ("CNE Sequence # = 7") and 1765689000 in the head's TimeStamp. The entry's creation time is
    // ten seconds earlier, 1765688990, so a builder that took one time for the other would be
    // caught.
    auto r = std::make_unique<ProcessorRun>(true, test::TestSignature(u"event-records-test"));
    r->xCNE.m_nSequence = 7;
    r->xCNE.m_sGUID = kGUID;
    r->xCNE.m_eObjectType = eType;
    r->xCNE.m_nTimeStamp = 1765689000;
    PartialReplicaEntry& e = r->xEntry;
    e.m_sGUID = kGUID;
    e.m_eObjectType = eType;
    e.m_nCreateTS = 1765688990;
    // The values differ by class in the way the creation records do: users and computers get
    // account flags, a user also a UPN, a group its type. 0x80000002 comes out in the records as
    // 2147483650. The default branch stands for an organizational unit, which gets neither SAM
    // name nor SID, and its creation record has no such elements.
    switch (eType) {
        case ds::ds_object_class_user:
            e.m_sClass = u"user";
            e.m_sFDN = u"CN=alice,OU=T,DC=qvtest,DC=lan";
            e.m_sSAMAccountName = u"alice";
            e.m_sSID = u"S-1-5-21-1-2-3-1105";
            e.m_nUserAccountControl = 512;
            e.m_sUPN = u"alice@qvtest.lan";
            break;
        case ds::ds_object_class_group:
            e.m_sClass = u"group";
            e.m_sFDN = u"CN=g1,OU=T,DC=qvtest,DC=lan";
            e.m_sSAMAccountName = u"g1";
            e.m_sSID = u"S-1-5-21-1-2-3-1106";
            e.m_nGroupType = 0x80000002u;
            break;
        case ds::ds_object_class_computer:
            e.m_sClass = u"computer";
            e.m_sFDN = u"CN=PC1,CN=Computers,DC=qvtest,DC=lan";
            e.m_sSAMAccountName = u"PC1$";
            e.m_sSID = u"S-1-5-21-1-2-3-1107";
            e.m_nUserAccountControl = 4096;
            break;
        default:
            e.m_sClass = u"organizationalUnit";
            e.m_sFDN = u"OU=T,DC=qvtest,DC=lan";
            break;
    }
    // Copied after the switch so that it fits the class chosen there. A case that later overwrites
    // m_sFDN with a "Deleted Objects" name leaves this one alone, and the removal and deletion
    // records are expected to show this last known name.
    e.m_sLastKnownFDN = e.m_sFDN;
    return r;
}

using Builder = void (*)(const ProcessorRun&, VLStringWCHAR&);

// One builder call with its expected bytes. fnSet adds the findings to a fresh run from NewRun
// before fnBuild is called. Since kStamp ends with the opening ObjectType tag, sBody has to begin
// with the bare number of the type, as in "1</ObjectType>".
struct GoldenCase {
    const char* pszName;
    ds::ds_object_class eType;
    Builder fnBuild;
    std::function<void(ProcessorRun&)> fnSet;
    std::string sType;  // the Type element's value
    std::string sBody;  // after the head's ObjectType
};

// Calls the object record builders directly, with no queue or processor. Whole texts are compared,
// so the order of the elements, the short form of an empty one and the escaping are all part of
// the contract: moving an element in a builder fails here even when its value is right.
TEST(EventRecordBytes, EveryKind) {
    using ds::ds_object_class_computer, ds::ds_object_class_group, ds::ds_object_class_user;
    // Leaves the run as NewRun made it, for the cases whose record depends on nothing but the
    // entry and the CNE.
    const auto none = [](ProcessorRun&) {};
    const std::vector<GoldenCase> xCases = {
        {"new user", ds_object_class_user, BuildCreationRecord, none, "1",
         "1</ObjectType><Class>user</Class><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><CreateTS>1765688990</"
         "CreateTS>"
         "<SAM>alice</SAM><SID>S-1-5-21-1-2-3-1105</SID><SIDHistory/><UACFlags>512</UACFlags>"
         "<UPN>alice@qvtest.lan</UPN></Event>"},
        {"new user without UPN, re-animated", ds_object_class_user, BuildCreationRecord,
         [](ProcessorRun& r) {
             // An empty UPN of a user keeps its place as an empty element and is not dropped. The
             // ReAnimate element, in contrast, appears just when the flag is set: it stands
             // between CreateTS and SAM here and is missing from the plain new user above.
             r.xEntry.m_sUPN.clear();
             r.bReAnimate = true;
         },
         "1",
         "1</ObjectType><Class>user</Class><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><CreateTS>1765688990</"
         "CreateTS>"
         "<ReAnimate>1</ReAnimate><SAM>alice</SAM><SID>S-1-5-21-1-2-3-1105</SID><SIDHistory/>"
         "<UACFlags>512</UACFlags><UPN/></Event>"},
        {"immigration: two SIDs in order", ds_object_class_user, BuildCreationRecord,
         [](ProcessorRun& r) {
             // The SIDs are given with 1200 first and expected with 1100 first, because the set's
             // order decides and not the order of insertion. A history that is not empty is also
             // what turns the creation from Type 1 into Type 6; no other finding is set here.
             r.xEntry.m_setSIDHistory = {u"S-1-5-21-9-9-9-1200", u"S-1-5-21-9-9-9-1100"};
         },
         "6",
         "1</ObjectType><Class>user</Class><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><CreateTS>1765688990</"
         "CreateTS>"
         "<SAM>alice</SAM><SID>S-1-5-21-1-2-3-1105</SID><SIDHistory><SID>S-1-5-21-9-9-9-1100</SID>"
         "<SID>S-1-5-21-9-9-9-1200</SID></SIDHistory><UACFlags>512</UACFlags><UPN>alice@qvtest.lan</UPN></"
         "Event>"},
        {"new security group", ds_object_class_group, BuildCreationRecord, none, "1",
         "2</ObjectType><Class>group</Class><FDN>CN=g1,OU=T,DC=qvtest,DC=lan</FDN><CreateTS>1765688990</"
         "CreateTS>"
         "<SAM>g1</SAM><SID>S-1-5-21-1-2-3-1106</SID><SIDHistory/><GroupType>2147483650</GroupType></Event>"},
        {"new computer", ds_object_class_computer, BuildCreationRecord, none, "1",
         "3</ObjectType><Class>computer</Class><FDN>CN=PC1,CN=Computers,DC=qvtest,DC=lan</FDN>"
         "<CreateTS>1765688990</CreateTS><SAM>PC1$</SAM><SID>S-1-5-21-1-2-3-1107</SID><SIDHistory/>"
         "<UACFlags>4096</UACFlags></Event>"},
        {"new organizational unit", ds::ds_object_class_organizational_unit, BuildCreationRecord, none, "1",
         "7</ObjectType><Class>organizationalUnit</Class><FDN>OU=T,DC=qvtest,DC=lan</FDN>"
         "<CreateTS>1765688990</CreateTS></Event>"},
        {"escaping", ds_object_class_user, BuildCreationRecord,
         [](ProcessorRun& r) {
             // Covers the five characters XML reserves: & < > and both quotes, the single one as
             // &#39;. Escaping must happen exactly once per value: "a&b" gives "a&amp;b", and a
             // second pass would give "a&amp;amp;b".
             r.xEntry.m_sFDN = u"CN=a&b <c> 'd' \"e\",OU=T,DC=qvtest,DC=lan";
             r.xEntry.m_sSAMAccountName = u"a&b";
         },
         "1",
         "1</ObjectType><Class>user</Class><FDN>CN=a&amp;b &lt;c&gt; &#39;d&#39; "
         "&quot;e&quot;,OU=T,DC=qvtest,"
         "DC=lan</FDN><CreateTS>1765688990</CreateTS><SAM>a&amp;b</SAM><SID>S-1-5-21-1-2-3-1105</SID>"
         "<SIDHistory/><UACFlags>512</UACFlags><UPN>alice@qvtest.lan</UPN></Event>"},
        {"deleted user", ds_object_class_user, BuildDeletionRecord,
         [](ProcessorRun& r) { r.xEntry.m_sFDN = u"CN=alice\\0ADEL:x,CN=Deleted Objects,DC=qvtest,DC=lan"; },
         "2", "1</ObjectType><Class>user</Class><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN></Event>"},
        {"emigrated group: former type", ds_object_class_group, BuildDeletionRecord,
         [](ProcessorRun& r) {
             // The flag alone turns the deletion from Type 2 into Type 7. The entry still holds
             // 0x80000002, but the record is expected to show 2147483656, which is 0x80000008, so
             // the type comes from the run's former value and not from the entry.
             r.bDeletedWithoutInfo = true;
             r.nFormerGroupType = 0x80000008u;
         },
         "7",
         "2</ObjectType><Class>group</Class><FDN>CN=g1,OU=T,DC=qvtest,DC=lan</FDN>"
         "<GroupType>2147483656</GroupType></Event>"},
        {"rename: FDN pair", ds_object_class_user, BuildRenameRecord,
         [](ProcessorRun& r) {
             // The new name goes into the entry as well as into sNewFDN, as both hold it once a
             // rename is known. The SAM case below sets no sNewFDN and still gets an ObjectFDN,
             // from the entry, while the Old and New pair is built from the run's former and new
             // names.
             r.xEntry.m_sFDN = r.sNewFDN = u"CN=alice2,OU=T,DC=qvtest,DC=lan";
             r.sFormerFDN = u"CN=alice,OU=T,DC=qvtest,DC=lan";
         },
         "3",
         "1</ObjectType><Class>user</Class><ObjectFDN>CN=alice2,OU=T,DC=qvtest,DC=lan</ObjectFDN><FDN>"
         "<Old>CN=alice,OU=T,DC=qvtest,DC=lan</Old><New>CN=alice2,OU=T,DC=qvtest,DC=lan</New></FDN></Event>"},
        {"rename: SAM pair, cleared UPN gives no pair", ds_object_class_user, BuildRenameRecord,
         [](ProcessorRun& r) {
             // Just the SAM name has both a former and a new value, so it alone gives a pair.
             // There is no FDN pair, as neither of its sides is set.
             r.sFormerSAMAccountName = u"alice";
             r.sNewSAMAccountName = u"alice2";
             // sNewUPN stays empty, which stands for a cleared UPN. A former value by itself is
             // not enough for a pair, so no UPN element is expected at all, not even one with an
             // empty New.
             r.sFormerUPN = u"alice@qvtest.lan";
         },
         "3",
         "1</ObjectType><Class>user</Class><ObjectFDN>CN=alice,OU=T,DC=qvtest,DC=lan</ObjectFDN><SAM>"
         "<Old>alice</Old><New>alice2</New></SAM></Event>"},
        {"rename: UPN pair", ds_object_class_user, BuildRenameRecord,
         [](ProcessorRun& r) {
             r.sFormerUPN = u"alice@qvtest.lan";
             r.sNewUPN = u"a@qvtest.lan";
         },
         "3",
         "1</ObjectType><Class>user</Class><ObjectFDN>CN=alice,OU=T,DC=qvtest,DC=lan</ObjectFDN><UPN>"
         "<Old>alice@qvtest.lan</Old><New>a@qvtest.lan</New></UPN></Event>"},
        {"group move: GroupType once, before the pair", ds_object_class_group, BuildMoveRecord,
         [](ProcessorRun& r) {
             // A move record has no ObjectFDN; the pair carries both names. For a group the type
             // stands ahead of that pair, and it may appear just once, although a group's type and
             // SAM name are both extra data that a move adds.
             r.sFormerFDN = u"CN=g1,OU=T,DC=qvtest,DC=lan";
             r.xEntry.m_sFDN = r.sNewFDN = u"CN=g1,OU=T2,DC=qvtest,DC=lan";
         },
         "4",
         "2</ObjectType><Class>group</Class><GroupType>2147483650</GroupType><FDN>"
         "<Old>CN=g1,OU=T,DC=qvtest,DC=lan</Old><New>CN=g1,OU=T2,DC=qvtest,DC=lan</New></FDN><SAM>g1</SAM>"
         "</Event>"},
        {"user move: SAM and UPN", ds_object_class_user, BuildMoveRecord,
         [](ProcessorRun& r) {
             // The entry's FDN stays at OU=T here, yet New must read OU=T2: both sides of the pair
             // come from the run. A user's record ends with SAM and UPN where the group's above
             // has GroupType and SAM.
             r.sFormerFDN = u"CN=alice,OU=T,DC=qvtest,DC=lan";
             r.sNewFDN = u"CN=alice,OU=T2,DC=qvtest,DC=lan";
         },
         "4",
         "1</ObjectType><Class>user</Class><FDN><Old>CN=alice,OU=T,DC=qvtest,DC=lan</Old>"
         "<New>CN=alice,OU=T2,DC=qvtest,DC=lan</New></FDN><SAM>alice</SAM><UPN>alice@qvtest.lan</UPN></"
         "Event>"},
        {"SID", ds_object_class_user, BuildSIDRecord,
         [](ProcessorRun& r) {
             // The entry keeps the SID ending in 1105 while sNewSID ends in 1199. The expected New
             // is 1199, so the pair is taken from the run's former and new SID and not from the
             // entry.
             r.sFormerSID = u"S-1-5-21-1-2-3-1105";
             r.sNewSID = u"S-1-5-21-1-2-3-1199";
         },
         "5",
         "1</ObjectType><Class>user</Class><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><ModifyType>1</"
         "ModifyType>"
         "<SID><Old>S-1-5-21-1-2-3-1105</Old><New>S-1-5-21-1-2-3-1199</New></SID></Event>"},
        {"group SID history: GroupType before ModifyType", ds_object_class_group, BuildSIDHistoryRecord,
         [](ProcessorRun& r) { r.xEntry.m_setSIDHistory = {u"S-1-5-21-9-9-9-1300"}; }, "5",
         "2</ObjectType><Class>group</Class><FDN>CN=g1,OU=T,DC=qvtest,DC=lan</FDN><GroupType>2147483650</"
         "GroupType>"
         "<ModifyType>2</ModifyType><SIDHistory><SID>S-1-5-21-9-9-9-1300</SID></SIDHistory></Event>"},
        {"user SID history emptied", ds_object_class_user, BuildSIDHistoryRecord, none, "5",
         "1</ObjectType><Class>user</Class><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><ModifyType>2</"
         "ModifyType>"
         "<SIDHistory/></Event>"},
        {"UAC", ds_object_class_user, BuildUACRecord,
         [](ProcessorRun& r) {
             // Two different numbers are equal here by chance: the 512 in ModifyType is
             // kModifyUAC, the 512 in Old is the former flags value. The entry also holds 512, so
             // New = 514 shows that the run's nNewUAC is used.
             r.nOldUAC = 512;
             r.nNewUAC = 514;
         },
         "5",
         "1</ObjectType><Class>user</Class><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><ModifyType>512</"
         "ModifyType>"
         "<UACFlags><Old>512</Old><New>514</New></UACFlags></Event>"},
        {"group type 2 -> 2147483650", ds_object_class_group, BuildGroupTypeRecord,
         [](ProcessorRun& r) {
             // The high bit is set in the new type, so the value has to be written as unsigned:
             // 2147483650, not -2147483646. No separate GroupType element stands before ModifyType
             // as in the SID history record, because the pair itself has that name.
             r.nOldGroupType = 2;
             r.nNewGroupType = 0x80000002u;
         },
         "5",
         "2</ObjectType><Class>group</Class><FDN>CN=g1,OU=T,DC=qvtest,DC=lan</FDN><ModifyType>4</ModifyType>"
         "<GroupType><Old>2</Old><New>2147483650</New></GroupType></Event>"},
        {"unspecified: hints in order", ds_object_class_user, BuildUnspecifiedRecord,
         [](ProcessorRun& r) {
             // The expected order is Description, cn, description: code units are compared, and a
             // capital D comes before any small letter. The two spellings of the same word are
             // different members of the set, so both are listed.
             r.xCNE.m_setAttributeHints = {u"description", u"cn", u"Description"};
         },
         "5",
         "1</ObjectType><Class>user</Class><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><ModifyType>1024</"
         "ModifyType>"
         "<AttributeHints><Attribute>Description</Attribute><Attribute>cn</Attribute>"
         "<Attribute>description</Attribute></AttributeHints></Event>"},
        {"unspecified: no hints", ds_object_class_user, BuildUnspecifiedRecord, none, "5",
         "1</ObjectType><Class>user</Class><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><ModifyType>1024</"
         "ModifyType>"
         "<AttributeHints/></Event>"},
    };
    // A new run per case keeps the findings set by one fnSet out of the next record. The case's
    // name is added to a failed comparison, since all cases share the one EXPECT_EQ.
    for (const GoldenCase& c : xCases) {
        auto r = NewRun(c.eType);
        c.fnSet(*r);
        VLStringWCHAR sXML;
        c.fnBuild(*r, sXML);
        EXPECT_EQ(kHead + c.sType + kStamp + c.sBody, WStringToUTF8(sXML)) << c.pszName;
    }
}

// The event step against a real event-record queue.
class EventStepTest : public test::TempFolderTest {
protected:
    // The base class comes first because Spec needs its temporary folder, and the paths and the
    // signature are set before ValidateDataPaths looks at them. The record queue is not loaded
    // here: LoadQueue first has to write the high water mark that a test wants.
    void SetUp() override {
        TempFolderTest::SetUp();
        m_xGlobals.m_xConfig.SetDataPath(Spec("data"));
        m_xGlobals.m_xConfig.SetLogPath(Spec("log"));
        // The same signature text is used for the runs, the stored entries, these globals and the
        // journal that a test opens by itself, so that what one of them writes can be read by
        // another. Change it in all of these places or in none.
        m_xGlobals.SetSignature(test::TestSignature(u"event-records-test"));
        ASSERT_TRUE(m_xGlobals.ValidateDataPaths());
    }
    // A state folder used before (its records numbered from sMark + 1).
    void LoadQueue(const std::string& sMark = "0") {
        // The mark has to be on disk before the queue is loaded, as the load takes the numbering
        // from it: "0" makes the first record number 1, while "18446744073709551613" makes it
        // 18446744073709551614.
        WriteBytes(Path("data/state/event_record_sequence_high_water_mark.dat"), sMark);
        // ASSERT_TRUE can be used only in a function that returns void, so the helpers with such
        // checks hand nothing back.
        ASSERT_TRUE(m_xGlobals.LoadEventRecordQFromCache());
        ASSERT_TRUE(m_x.Initialize(&m_xGlobals));
    }
    // The queued records: sequence and the record's Type and ModifyType.
    std::vector<std::pair<std::uint64_t, std::string>> Queued() {
        // Reads up to 100 entries from the head and leaves them queued. A second call in the same
        // test therefore returns the earlier records again, followed by the new ones. If the fetch
        // fails, the list is empty.
        std::vector<EventRecordEntry> xBatch;
        std::vector<std::pair<std::uint64_t, std::string>> x;
        if (!m_xGlobals.GetEntriesAtHeadOfEventRecordQ(xBatch, 100)) return x;
        for (const EventRecordEntry& e : xBatch) {
            const std::string& s = e.m_sEventRecord;
            // Returns the text of the first element with this name, or an empty string if there is
            // none, which is why a creation shows as "1/". The +2 steps over the two angle
            // brackets: with Type found at n, the value starts at n + 6. Searching with the
            // opening bracket keeps Type from matching inside ObjectType or ModifyType.
            const auto Value = [&](const std::string& sTag) {
                const auto n = s.find("<" + sTag + ">");
                if (n == std::string::npos) return std::string();
                const auto b = n + sTag.size() + 2;
                return s.substr(b, s.find('<', b) - b);
            };
            x.emplace_back(e.m_nSequence, Value("Type") + "/" + Value("ModifyType"));
        }
        return x;
    }

    // Declared before the processor, and so destroyed after it: the processor is given a pointer
    // to these globals in Initialize.
    EventGlobals m_xGlobals;
    EventProcessor m_x;
};

// Pins the order of the records within one CNE, with two runs on one queue. The runs set the
// finding flags but leave some of the values behind them empty, such as the former SID of the
// second; here the kinds and the numbers are what counts.
TEST_F(EventStepTest, OrderOfOneCNE) {
    LoadQueue();
    // A new user with hints, renamed and moved in the same CNE's findings:
    // creation, unspecified, rename, move.
    auto r = NewRun(ds::ds_object_class_user);
    // The five flags give four records: bAttributeChange has none of its own and goes with the
    // hints finding. The expected order is creation, unspecified, rename, move, so the attribute
    // records stand before the rename and the move.
    r->bObjectCreated = r->bAttributeChange = r->bHasHints = r->bRenamed = r->bMoved = true;
    r->xCNE.m_setAttributeHints = {u"description"};
    r->sFormerFDN = u"CN=a,OU=T,DC=qvtest,DC=lan";
    r->sNewFDN = r->xEntry.m_sFDN;
    EventRecordsAccess::Run(m_x, *r);
    using V = std::vector<std::pair<std::uint64_t, std::string>>;
    EXPECT_EQ((V{{1, "1/"}, {2, "5/1024"}, {3, "3/"}, {4, "4/"}}), Queued());
    EXPECT_TRUE(r->bEREsCreated);
    EXPECT_EQ(4u, r->nEREs);
    EXPECT_FALSE(m_x.HasCriticalFailure());

    // Every attribute finding of one CNE, then the deletion.
    auto d = NewRun(ds::ds_object_class_group);
    // Hints are not set, so no unspecified record is expected from this run. The three attribute
    // findings come out as ModifyType 1, 2 and 4, and the deletion is last, after the group's
    // modifications.
    d->bAttributeChange = d->bSIDChanged = d->bSIDHistoryChanged = d->bGroupTypeChanged = true;
    d->bObjectDeleted = true;
    EventRecordsAccess::Run(m_x, *d);
    // The first four entries are still queued from the run above, as nothing has removed them, and
    // the new ones go on with number 5.
    EXPECT_EQ(
        (V{{1, "1/"}, {2, "5/1024"}, {3, "3/"}, {4, "4/"}, {5, "5/1"}, {6, "5/2"}, {7, "5/4"}, {8, "2/"}}),
        Queued());
    // The count belongs to the run: four records from this CNE, although eight are in the queue.
    EXPECT_EQ(4u, d->nEREs);
}

// A creation, a UAC change and an unspecified change are due, but the numbering runs out at the
// second. The mark is 2^64 - 3, so the creation gets 2^64 - 2; the next number would be 2^64 - 1,
// which the code reports as -1 and does not use.
TEST_F(EventStepTest, SecondOfThreeLost) {
    // The mark leaves two numbers: the second is all ones.
    LoadQueue("18446744073709551613");
    test::LogCapture xLog(4, u"Event Processor");
    ASSERT_TRUE(m_x.AttachLogger(xLog.Logger()));
    auto r = NewRun(ds::ds_object_class_user);
    r->bObjectCreated = r->bAttributeChange = r->bUACChanged = r->bHasHints = true;
    EventRecordsAccess::Run(m_x, *r);
    // The logger belongs to the local xLog, while the processor is a member of the fixture and
    // lives longer, so it is detached before the capture goes away.
    m_x.DetachLogger();
    using V = std::vector<std::pair<std::uint64_t, std::string>>;
    EXPECT_EQ((V{{18446744073709551614u, "1/"}}), Queued());
    // Records that were lost are not counted. bEREsCreated is nevertheless true after one queued
    // record out of three; the test with the unwritable queue shows it false when none got
    // through. It must not be read as "all were queued".
    EXPECT_EQ(1u, r->nEREs);
    EXPECT_TRUE(r->bEREsCreated);
    // Running out of numbers ends more than this CNE: the run is told to terminate and the
    // processor is marked as critically failed.
    EXPECT_TRUE(r->bTerminate);
    EXPECT_TRUE(m_x.HasCriticalFailure());
    const auto xLines = xLog.Lines();
    // The overflow is reported once for the whole change, although two records are lost by it; the
    // loss itself is then logged per record, with its kind.
    EXPECT_EQ(1u, test::LogCapture::Count(xLines, "EP:  ERE Sequence # is -1.  Integer overflow detected."));
    EXPECT_EQ(1u, test::LogCapture::Count(xLines,
                                          "EP:  Successfully created an object creation event, CNE "
                                          "Sequence # = 7, GUID = \"{0A1B2C3D-0000-4000-8000-"
                                          "00000000002A}\", ERE Sequence # = 18446744073709551614, FDN = "
                                          "\"CN=alice,OU=T,DC=qvtest,DC=lan\"."));
    EXPECT_EQ(1u, test::LogCapture::Count(xLines,
                                          "EP:  Lost an object modification [UACFlags] event, CNE "
                                          "Sequence # = 7"));
    EXPECT_EQ(1u, test::LogCapture::Count(xLines,
                                          "EP:  Lost an object modification [Unspecified modification] "
                                          "event, CNE Sequence # = 7"));
}

TEST_F(EventStepTest, AnUnwritableQueueLosesEveryRecord) {
    LoadQueue();
    // The flag depends on the file system and on the rights of the user, so the test is skipped
    // where it cannot be set. Without it the write would succeed and the expectations below would
    // be wrong.
    if (!test::SetImmutable(Path("data/cache/ere"), true)) GTEST_SKIP() << "no immutable flag here";
    auto r = NewRun(ds::ds_object_class_group);
    r->bObjectDeleted = true;
    EventRecordsAccess::Run(m_x, *r);
    // Lifted right after the run and before any expectation, so that the temporary folder can be
    // removed whatever the result is.
    test::SetImmutable(Path("data/cache/ere"), false);
    EXPECT_TRUE(Queued().empty());
    EXPECT_FALSE(r->bEREsCreated);
    EXPECT_TRUE(m_x.HasCriticalFailure());
}

// --- Membership records ------------------------------------------------------------------

const VLStringWCHAR kBobGUID = u"{0B0B0B0B-0000-4000-8000-000000000001}";
// The GUIDs here differ in their first two digits, since those are all that the membership tests
// print: 0B, 0C, 0D and 0E, beside the 0A of the run's own object. A new constant needs a pair of
// its own.
const VLStringWCHAR kG2GUID = u"{0C0C0C0C-0000-4000-8000-000000000002}";
const VLStringWCHAR kPcGUID = u"{0D0D0D0D-0000-4000-8000-000000000003}";
const VLStringWCHAR kG0GUID = u"{0E0E0E0E-0000-4000-8000-000000000004}";

// An entry as the replica store keeps it.
PartialReplicaEntry StoredEntry(ds::ds_object_class eType, const VLStringWCHAR& sGUID,
                                const VLStringWCHAR& sName) {
    // Builds a complete entry from a type, a GUID and a short name. The loaded flag is set by
    // hand, as the entry does not come from a file.
    PartialReplicaEntry e(test::TestSignature(u"event-records-test"));
    e.m_bLoaded = true;
    e.m_sGUID = sGUID;
    e.m_eObjectType = eType;
    // Knows three classes: whatever is neither user nor group is called a computer, so other types
    // need a branch of their own first.
    e.m_sClass = eType == ds::ds_object_class_user    ? u"user"
                 : eType == ds::ds_object_class_group ? u"group"
                                                      : u"computer";
    e.m_sFDN = e.m_sLastKnownFDN = u"CN=" + sName + u",OU=T,DC=qvtest,DC=lan";
    e.m_sSAMAccountName = eType == ds::ds_object_class_computer ? sName + u"$" : sName;
    // The last part of the SID is 1200 plus the length of the name: "bob" gives 1203 and "g2"
    // gives 1202. Names of equal length share a SID, for example bob and ann, so tests tell
    // entries apart by GUID and not by SID.
    e.m_sSID = u"S-1-5-21-1-2-3-" + UTF8ToWString(std::to_string(1200 + sName.size()));
    if (eType == ds::ds_object_class_user) e.m_sUPN = sName + u"@qvtest.lan";
    // Differs from the type NewRun gives its group: this one is written as 2147483652, that one as
    // 2147483650. A record with the wrong group's type is noticed by that.
    if (eType == ds::ds_object_class_group) e.m_nGroupType = 0x80000004u;
    return e;
}

std::string GroupHead(const std::string& sGUID, const std::string& sFDN, int nModifyType,
                      const std::string& sGroupType) {
    // The common start of the membership records, which describe the group whatever the CNE's own
    // object is: Type 5, ObjectType 2, and GUID and FDN of the group. GroupType follows ModifyType
    // here, while the SID history record has them the other way round. The caller appends the
    // child element and the closing Event tag.
    return "<Event><Version>5</Version><Type>5</Type><TimeStamp>1765689000</TimeStamp><GUID>" + sGUID +
           "</GUID><ObjectType>2</ObjectType><Class>group</Class><FDN>" + sFDN + "</FDN><ModifyType>" +
           std::to_string(nModifyType) + "</ModifyType><GroupType>" + sGroupType + "</GroupType>";
}

// Checks the membership layouts from both sides. Synthetic kinds use the same child element names
// as the plain ones, but the child's content differs: on the group side it has a UPN element for
// users and groups alike and no GroupType, on the member side a user has UPN, a group has
// GroupType and a computer neither.
TEST(EventRecordBytes, EveryMembershipLayout) {
    using ds::ds_object_class_computer, ds::ds_object_class_group, ds::ds_object_class_user;
    using K = GroupRecordKind;
    // The text of the run's GUID, whatever class the run has. In the group side cases it stands in
    // the head as the group, in the member side cases inside the child element, even for alice and
    // PC1.
    const std::string g1 = WStringToUTF8(kGUID);
    const std::string g1FDN = "CN=g1,OU=T,DC=qvtest,DC=lan";
    const std::string g2 = WStringToUTF8(kG2GUID);
    const std::string g2FDN = "CN=g2,OU=T,DC=qvtest,DC=lan";
    struct Case {
        const char* pszName;
        ds::ds_object_class eRunType;  // the CNE's object
        K eKind;
        ds::ds_object_class eOtherType;  // the target (group side) or the group (member side)
        std::function<void(ProcessorRun&)> fnSet;
        std::string sExpected;
    };
    const auto none = [](ProcessorRun&) {};
    const std::vector<Case> xCases = {
        {"group side: user member added, UPN always", ds_object_class_group, K::MemberAdd,
         ds_object_class_user, none,
         GroupHead(g1, g1FDN, 8, "2147483650") + "<GroupMemberAdd><GUID>" + WStringToUTF8(kBobGUID) +
             "</GUID><FDN>CN=bob,OU=T,DC=qvtest,DC=lan</FDN><ObjectType>1</ObjectType><SAM>bob</SAM>"
             "<SID>S-1-5-21-1-2-3-1203</SID><UPN>bob@qvtest.lan</UPN></GroupMemberAdd></Event>"},
        {"group side: group manager added, empty UPN and no GroupType", ds_object_class_group, K::ManagerAdd,
         ds_object_class_group, none,
         GroupHead(g1, g1FDN, 64, "2147483650") + "<GroupManagerOwnersAdd><GUID>" + WStringToUTF8(kBobGUID) +
             "</GUID><FDN>CN=bob,OU=T,DC=qvtest,DC=lan</FDN><ObjectType>2</ObjectType><SAM>bob</SAM>"
             "<SID>S-1-5-21-1-2-3-1203</SID><UPN/></GroupManagerOwnersAdd></Event>"},
        {"group side: a deleted group's remove names its last known FDN", ds_object_class_group,
         K::ManagerRemove, ds_object_class_user,
         [](ProcessorRun& r) {
             // The entry now has the name of a deleted object, yet the head must still read
             // CN=g1,OU=T: it comes from m_sLastKnownFDN, which NewRun filled and this case leaves
             // alone.
             r.xEntry.m_bIsDeleted = true;
             r.xEntry.m_sFDN = u"CN=g1\\0ADEL:x,CN=Deleted Objects,DC=qvtest,DC=lan";
         },
         GroupHead(g1, g1FDN, 128, "2147483650") + "<GroupManagerOwnersRemove><GUID>" +
             WStringToUTF8(kBobGUID) +
             "</GUID><FDN>CN=bob,OU=T,DC=qvtest,DC=lan</FDN><ObjectType>1</ObjectType><SAM>bob</SAM>"
             "<SID>S-1-5-21-1-2-3-1203</SID><UPN>bob@qvtest.lan</UPN></GroupManagerOwnersRemove></Event>"},
        {"synthetic add: a user carries UPN, no GroupType", ds_object_class_user, K::SyntheticMemberAdd,
         ds_object_class_group, none,
         GroupHead(g2, g2FDN, 8, "2147483652") + "<GroupMemberAdd><GUID>" + g1 +
             "</GUID><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><ObjectType>1</ObjectType><SAM>alice</SAM>"
             "<SID>S-1-5-21-1-2-3-1105</SID><UPN>alice@qvtest.lan</UPN></GroupMemberAdd></Event>"},
        {"synthetic add: a group carries GroupType, no UPN", ds_object_class_group, K::SyntheticManagerAdd,
         ds_object_class_group, none,
         GroupHead(g2, g2FDN, 64, "2147483652") + "<GroupManagerOwnersAdd><GUID>" + g1 + "</GUID><FDN>" +
             g1FDN +
             "</FDN><ObjectType>2</ObjectType><SAM>g1</SAM><SID>S-1-5-21-1-2-3-1106</SID>"
             "<GroupType>2147483650</GroupType></GroupManagerOwnersAdd></Event>"},
        {"synthetic add: a computer carries neither", ds_object_class_computer, K::SyntheticMemberAdd,
         ds_object_class_group, none,
         GroupHead(g2, g2FDN, 8, "2147483652") + "<GroupMemberAdd><GUID>" + g1 +
             "</GUID><FDN>CN=PC1,CN=Computers,DC=qvtest,DC=lan</FDN><ObjectType>3</ObjectType><SAM>PC1$</SAM>"
             "<SID>S-1-5-21-1-2-3-1107</SID></GroupMemberAdd></Event>"},
        {"synthetic remove: last known FDN and the former values", ds_object_class_user,
         K::SyntheticMemberRemove, ds_object_class_group,
         [](ProcessorRun& r) {
             r.xEntry.m_sFDN = u"CN=alice\\0ADEL:x,CN=Deleted Objects,DC=qvtest,DC=lan";
             r.sFormerSAMAccountName = u"alice0";
             r.sFormerSID = u"S-1-5-21-1-2-3-1100";
             r.sFormerUPN = u"a0@qvtest.lan";
         },
         GroupHead(g2, g2FDN, 16, "2147483652") + "<GroupMemberRemove><GUID>" + g1 +
             "</GUID><FDN>CN=alice,OU=T,DC=qvtest,DC=lan</FDN><ObjectType>1</ObjectType><SAM>alice0</SAM>"
             "<SID>S-1-5-21-1-2-3-1100</SID><UPN>a0@qvtest.lan</UPN></GroupMemberRemove></Event>"},
        {"synthetic remove without information: empty forms, the former group type", ds_object_class_group,
         K::SyntheticManagerRemove, ds_object_class_group, [](ProcessorRun& r) { r.nFormerGroupType = 8; },
         GroupHead(g2, g2FDN, 128, "2147483652") + "<GroupManagerOwnersRemove><GUID>" + g1 + "</GUID><FDN>" +
             g1FDN +
             "</FDN><ObjectType>2</ObjectType><SAM/><SID/><GroupType>8</GroupType></GroupManagerOwnersRemove>"
             "</Event>"},
        {"member rename: FDN pair, a cleared UPN gives no pair", ds_object_class_user, K::MemberRename,
         ds_object_class_group,
         [](ProcessorRun& r) {
             r.sFormerFDN = u"CN=alice,OU=T,DC=qvtest,DC=lan";
             // As in the plain rename record, the entry gives ObjectFDN and the run gives the
             // pair. The former UPN has no new value beside it, so no UPN pair is written.
             r.xEntry.m_sFDN = r.sNewFDN = u"CN=alice2,OU=T,DC=qvtest,DC=lan";
             r.sFormerUPN = u"alice@qvtest.lan";
         },
         GroupHead(g2, g2FDN, 32, "2147483652") + "<GroupMemberRename><GUID>" + g1 +
             "</GUID><ObjectFDN>CN=alice2,OU=T,DC=qvtest,DC=lan</ObjectFDN><ObjectType>1</ObjectType><FDN>"
             "<Old>CN=alice,OU=T,DC=qvtest,DC=lan</Old><New>CN=alice2,OU=T,DC=qvtest,DC=lan</New></FDN>"
             "</GroupMemberRename></Event>"},
        {"manager rename of a group: SAM pair, then GroupType", ds_object_class_group, K::ManagerRename,
         ds_object_class_group,
         [](ProcessorRun& r) {
             r.sFormerSAMAccountName = u"g1";
             r.sNewSAMAccountName = u"g1b";
         },
         GroupHead(g2, g2FDN, 256, "2147483652") + "<GroupManagerOwnersRename><GUID>" + g1 +
             "</GUID><ObjectFDN>" + g1FDN +
             "</ObjectFDN><ObjectType>2</ObjectType><SAM><Old>g1</Old><New>g1b</New></SAM>"
             "<GroupType>2147483650</GroupType></GroupManagerOwnersRename></Event>"},
    };
    for (const Case& c : xCases) {
        auto r = NewRun(c.eRunType);
        c.fnSet(*r);
        VLStringWCHAR sXML;
        // The side decides which role the second entry plays. On the group side it is the member
        // or manager, stored as bob; on the member side it is the group, stored as g2, and the
        // run's own object becomes the child.
        if (IsGroupSideKind(c.eKind)) {
            BuildGroupSideRecord(*r, c.eKind, StoredEntry(c.eOtherType, kBobGUID, u"bob"), sXML);
        } else {
            BuildMemberSideRecord(*r, c.eKind, StoredEntry(c.eOtherType, kG2GUID, u"g2"), sXML);
        }
        EXPECT_EQ(c.sExpected, WStringToUTF8(sXML)) << c.pszName;
    }
}

// The batch that empties the change-notify queue restarts its numbering
// once its files are gone. By then the journal must no longer vouch for the
// batch's CNEs: a kill there would leave done marks that a new change of the
// same object, given the same number again, is taken for and retired
// unprocessed.
TEST_F(EventStepTest, TheJournalIsEmptiedBeforeTheNumberingRestarts) {
    LoadQueue();
    ASSERT_TRUE(m_xGlobals.LoadChangeNotifyQFromCache());
    auto r = NewRun(ds::ds_object_class_user);
    // Replaces NewRun's fixed 7 with a number from the queue, as this test follows one CNE through
    // queue, journal and commit, and the final check is about that numbering starting again.
    r->xCNE.m_nSequence = m_xGlobals.GetNextChangeNotifySequence();
    ASSERT_TRUE(m_xGlobals.AddEntryToTailOfChangeNotifyQ(r->xCNE));
    r->bObjectCreated = true;
    // The findings must be in the journal before the run, or there would be no mark in it for the
    // commit to clear and the check in the hook would prove nothing.
    ASSERT_TRUE(EventRecordsAccess::WritePending(m_x, *r));
    EventRecordsAccess::Run(m_x, *r);
    // Kept as a copy because retiring moves the run's CNE into the batch, and the hook needs its
    // number and GUID afterwards.
    const ChangeNotifyEntry xCNE = r->xCNE;
    EventRecordsAccess::Retire(m_x, *r);
    ASSERT_TRUE(r->bOK);

    bool bChecked = false;
    // Called during the commit with the number of a CNE that has been removed, which is the moment
    // between the removal and the new start of the numbering. It captures locals of this test by
    // reference, so it is taken off again after the commit, as the globals outlive them.
    m_xGlobals.m_fnRetiredChangeNotifyRemoved = [&](std::uint64_t n) {
        if (n != xCNE.m_nSequence) return;
        // Shows that the hook really ran for this CNE; without it, a commit that skipped the call
        // would let the test pass with nothing checked.
        bChecked = true;
        // Killed here, the next start of this boot reads the journal (a
        // copy: reading carries what it finds into a file of its own).
        const stdfs::path xJournal = Path("data/state/pending_change.dat"), xCopy = Path("at-the-kill.dat");
        // The journal may have no file at this point, and then no copy is made. The Open below has
        // to succeed in that case too, and an absent file counts as one with no done marks.
        if (stdfs::exists(xJournal))
            stdfs::copy_file(xJournal, xCopy, stdfs::copy_options::overwrite_existing);
        PendingChangeJournal xAfter;
        ASSERT_TRUE(xAfter.Open(test::TestSignature(u"event-records-test"), xCopy.string()));
        EXPECT_FALSE(xAfter.WasDoneBefore(xCNE.m_nSequence, xCNE.m_sGUID));
        xAfter.Close();
    };
    EXPECT_TRUE(EventRecordsAccess::Commit(m_x, *r));
    m_xGlobals.m_fnRetiredChangeNotifyRemoved = nullptr;
    EXPECT_TRUE(bChecked);
    // The number is 1 again, so the numbering did restart and a later CNE can get the number that
    // was just used. That is what makes an old done mark in the journal matter.
    EXPECT_EQ(1u, m_xGlobals.GetNextChangeNotifySequence());
}

// The membership loops against replica entry files.
class MembershipStepTest : public EventStepTest {
protected:
    // Takes the same mark as LoadQueue. The processor is pointed at a folder of entry files; a
    // GUID with no file there stands for a member or group without an entry.
    void Prepare(const std::string& sMark = "0") {
        LoadQueue(sMark);
        stdfs::create_directories(Path("replica/guid"));
        m_x.m_sReplicaGUIDPathSpec = Spec("replica/guid");
    }
    void Store(PartialReplicaEntry e) {
        // The name must be the encoded GUID plus ".dat", as the membership steps find an entry by
        // its GUID.
        ASSERT_TRUE(e.SaveToFile(
            vl::fs::CombineFSObjSpec(Spec("replica/guid"), vl::fs::EncodeFSObjName(e.m_sGUID) + u".dat")));
    }
    // The queued records as "ModifyType:child GUID" (object records: "Type").
    std::vector<std::string> Records() {
        std::vector<EventRecordEntry> xBatch;
        std::vector<std::string> x;
        m_xGlobals.GetEntriesAtHeadOfEventRecordQ(xBatch, 100);
        for (const EventRecordEntry& e : xBatch) {
            const std::string& s = e.m_sEventRecord;
            // As in Queued, but the search can start further on, which is needed because a
            // membership record has two GUID elements.
            const auto Value = [&](const std::string& sTag, std::size_t nFrom = 0) {
                const auto n = s.find("<" + sTag + ">", nFrom);
                if (n == std::string::npos) return std::string();
                const auto b = n + sTag.size() + 2;
                return s.substr(b, s.find('<', b) - b);
            };
            const std::string sModify = Value("ModifyType");
            // Three forms come out: "1" for a record without ModifyType, "5/1024" for an
            // unspecified change, and "8:0A>0B" for a membership record. The last form expects a
            // second GUID in the record, so the SID, UAC and group type records do not belong in
            // these tests; Queued handles those.
            if (sModify.empty() || sModify == "1024") {
                x.push_back(Value("Type") + (sModify.empty() ? "" : "/" + sModify));
            } else {
                // The group's GUID, then the member's (the child's first GUID).
                const std::string sGroup = Value("GUID");
                // substr(1, 2) skips the opening brace: "{0A1B..." gives "0A". The second search
                // starts one character after the first GUID tag, so it finds the one inside the
                // child element.
                x.push_back(sModify + ":" + sGroup.substr(1, 2) + ">" +
                            Value("GUID", s.find("<GUID>") + 1).substr(1, 2));
            }
        }
        return x;
    }
};

// One new group with five listed members, of which two give records. The others each fail for a
// different reason: deleted, excluded, or without an entry file. None of them stops the rest.
TEST_F(MembershipStepTest, NewGroupWithMembersAndManager) {
    Prepare();
    // Members: bob (user), pc (computer), a member without an entry, an
    // excluded one (excluded as a container, which counts too) and a deleted
    // one. The new group itself is already listed as a member of g0.
    Store(StoredEntry(ds::ds_object_class_user, kBobGUID, u"bob"));
    Store(StoredEntry(ds::ds_object_class_computer, kPcGUID, u"pc"));
    PartialReplicaEntry xDeleted =
        StoredEntry(ds::ds_object_class_user, u"{0F0F0F0F-0000-4000-8000-000000000005}", u"gone");
    xDeleted.m_bIsDeleted = true;
    Store(xDeleted);
    PartialReplicaEntry xExcluded =
        StoredEntry(ds::ds_object_class_user, u"{01010101-0000-4000-8000-000000000006}", u"ex");
    // Stored as a good entry, so that the exclusion set further down is the one thing that keeps
    // it from giving a record.
    Store(xExcluded);
    Store(StoredEntry(ds::ds_object_class_group, kG0GUID, u"g0"));

    test::LogCapture xLog(4, u"Event Processor");
    ASSERT_TRUE(m_x.AttachLogger(xLog.Logger()));
    auto r = NewRun(ds::ds_object_class_group);
    r->bObjectCreated = r->bAttributeChange = r->bMembersAdded = r->bManagersAdded = true;
    // The source of the synthetic add: the new object's own entry already lists g0. The record is
    // about g0 and has the new group as its member, hence "8:0E>0A".
    r->xEntry.m_setGroups = {kG0GUID};
    r->xMembersAdded = {kBobGUID, kPcGUID, xDeleted.m_sGUID, xExcluded.m_sGUID,
                        u"{0A0A0A0A-0000-4000-8000-000000000007}"};
    r->xManagersAdded = {kBobGUID};
    // Entered under 7 although the excluded object is a user, so the check has to look through the
    // map's other keys as well as the object's own type.
    r->xFilter.ExcludeMap()[7] = {xExcluded.m_sGUID};
    EventRecordsAccess::Run(m_x, *r);
    m_x.DetachLogger();
    // Creation, the synthetic add to g0, the member adds in GUID order, the manager add.
    EXPECT_EQ((std::vector<std::string>{"1", "8:0E>0A", "8:0A>0B", "8:0A>0D", "64:0A>0B"}), Records());
    // One creation, one synthetic add, two member adds and one manager add. Skipped members use up
    // no sequence number either, as the manager add is logged with number 5.
    EXPECT_EQ(5u, r->nEREs);
    const auto xLines = xLog.Lines();
    EXPECT_EQ(1u, test::LogCapture::Count(xLines,
                                          "EP:  Skipping Group Member Add processing for ignored member "
                                          "object, CNE Sequence # = 7, Group Member GUID = \"{01010101"));
    EXPECT_EQ(1u, test::LogCapture::Count(xLines,
                                          "EP:  Partial Replica Entry from file does not exist, CNE "
                                          "Sequence # = 7, Group Member GUID = \"{0A0A0A0A"));
    EXPECT_EQ(1u,
              test::LogCapture::Count(xLines,
                                      "EP:  Successfully created an object modification [Group Manager Add] "
                                      "event, CNE Sequence # = 7, GUID = \"{0A1B2C3D-0000-4000-8000-"
                                      "00000000002A}\", ERE Sequence # = 5, Group FDN = "
                                      "\"CN=g1,OU=T,DC=qvtest,DC=lan\", Manager FDN = "
                                      "\"CN=bob,OU=T,DC=qvtest,DC=lan\"."));
    // The GUID in the log line is that of the CNE's object, 0A1B2C3D, although the record's head
    // is about g0. The group and the member are told apart by the two FDNs at the end.
    EXPECT_EQ(1u,
              test::LogCapture::Count(xLines,
                                      "EP:  Successfully created an object modification [Synthetic Group "
                                      "Member Add] event, CNE Sequence # = 7, GUID = \"{0A1B2C3D-0000-4000-"
                                      "8000-00000000002A}\", ERE Sequence # = 2, Group FDN = "
                                      "\"CN=g0,OU=T,DC=qvtest,DC=lan\", Member FDN = "
                                      "\"CN=g1,OU=T,DC=qvtest,DC=lan\"."));
}

// Both manager records come before the unspecified one, although all three are ModifyType records
// of the same group. Consumers see the new manager added before the old one is removed.
TEST_F(MembershipStepTest, ManagerChangeAddsBeforeItRemoves) {
    Prepare();
    const VLStringWCHAR kAnnGUID = u"{0F000000-0000-4000-8000-000000000008}";
    Store(StoredEntry(ds::ds_object_class_user, kBobGUID, u"bob"));
    Store(StoredEntry(ds::ds_object_class_user, kAnnGUID, u"ann"));
    auto r = NewRun(ds::ds_object_class_group);
    r->bAttributeChange = r->bManagersAdded = r->bManagersRemoved = r->bHasHints = true;
    r->xManagersAdded = {kBobGUID};
    r->xManagersRemoved = {kAnnGUID};
    EventRecordsAccess::Run(m_x, *r);
    EXPECT_EQ((std::vector<std::string>{"64:0A>0B", "128:0A>0F", "5/1024"}), Records());
}

TEST_F(MembershipStepTest, DeletedMemberRemovesItselfFromItsGroups) {
    Prepare();
    // alice belonged to g0 and g2 and managed g2; g2's entry is gone and a
    // third group is marked deleted: one member remove (g0), the failed load
    // logged, then the deletion record.
    Store(StoredEntry(ds::ds_object_class_group, kG0GUID, u"g0"));
    // The pc GUID serves as a third group here. Its entry can be loaded but is marked deleted, so
    // no remove is expected for it.
    PartialReplicaEntry xDeletedGroup = StoredEntry(ds::ds_object_class_group, kPcGUID, u"g9");
    xDeletedGroup.m_bIsDeleted = true;
    Store(xDeletedGroup);
    test::LogCapture xLog(4, u"Event Processor");
    ASSERT_TRUE(m_x.AttachLogger(xLog.Logger()));
    auto r = NewRun(ds::ds_object_class_user);
    r->bObjectDeleted = true;
    r->xEntry.m_bIsDeleted = true;
    r->xFormerGroups = {kG0GUID, kG2GUID, kPcGUID};
    // g0 stands in both lists and gives two records, 16 as a member and 128 as a manager. The
    // former lists of the run are what counts; the entry's own group set stays empty here.
    r->xFormerManagedObjects = {kG0GUID};
    EventRecordsAccess::Run(m_x, *r);
    m_x.DetachLogger();
    // The removals come before the deletion record "2", so the groups lose the member while it is
    // still known to a reader of the queue. The group that could not be loaded does not hold up
    // the rest.
    EXPECT_EQ((std::vector<std::string>{"16:0E>0A", "128:0E>0A", "2"}), Records());
    EXPECT_EQ(1u, test::LogCapture::Count(xLog.Lines(),
                                          "EP:  Failed to load Partial Replica Entry for group "
                                          "[Synthetic Group Member Remove], CNE Sequence # = 7"));
}

TEST_F(MembershipStepTest, OverflowAtTheSecondRecordLosesTheRest) {
    // The mark leaves one number: the second member's is all ones.
    Prepare("18446744073709551613");
    // Naming std::tuple in the first row fixes the type of the list, so the other rows can be
    // plain braces.
    for (const auto& [eType, sGUID, sName] : {std::tuple{ds::ds_object_class_user, kBobGUID, u"bob"},
                                              {ds::ds_object_class_computer, kPcGUID, u"pc"},
                                              {ds::ds_object_class_group, kG0GUID, u"g0"},
                                              {ds::ds_object_class_group, kG2GUID, u"g2"}}) {
        Store(StoredEntry(eType, sGUID, sName));
    }
    test::LogCapture xLog(4, u"Event Processor");
    ASSERT_TRUE(m_x.AttachLogger(xLog.Logger()));
    auto r = NewRun(ds::ds_object_class_group);
    // Six records are due: four member adds, one manager add and one unspecified. One gets the
    // last usable number, so five must be reported lost.
    r->bAttributeChange = r->bMembersAdded = r->bManagersAdded = r->bHasHints = true;
    r->xMembersAdded = {kBobGUID, kPcGUID, kG0GUID, kG2GUID};
    r->xManagersAdded = {kBobGUID};
    // Written first, so that the test can see the findings outlive a run that could not queue all
    // its records.
    ASSERT_TRUE(EventRecordsAccess::WritePending(m_x, *r));
    EventRecordsAccess::Run(m_x, *r);
    m_x.DetachLogger();
    EXPECT_EQ((std::vector<std::string>{"8:0A>0B"}), Records());
    EXPECT_TRUE(m_x.HasCriticalFailure());
    EXPECT_TRUE(r->bTerminate);
    // The pass fails: its CNE stays held and its pending record in place.
    EXPECT_FALSE(r->bOK);
    EXPECT_TRUE(stdfs::exists(Path("data/state/pending_change.dat")));
    const auto xLines = xLog.Lines();
    // The change's records are made first and numbered together: the first
    // is queued, each later one reported lost.
    EXPECT_EQ(5u, test::LogCapture::Count(xLines, "EP:  Loaded Partial Replica Entry from file"));
    EXPECT_EQ(1u, test::LogCapture::Count(xLines, "EP:  ERE Sequence # is -1.  Integer overflow detected."));
    EXPECT_EQ(3u,
              test::LogCapture::Count(xLines, "EP:  Lost an object modification [Group Member Add] event"));
    EXPECT_EQ(1u,
              test::LogCapture::Count(xLines, "EP:  Lost an object modification [Group Manager Add] event"));
    EXPECT_EQ(1u, test::LogCapture::Count(
                      xLines, "EP:  Lost an object modification [Unspecified modification] event"));
}

// A pass saved its entry and ended before queuing its records (a crash, a
// failed reload): the next pass of the same CNE finds nothing to compare,
// and its pending change record gives the very same records.
TEST_F(MembershipStepTest, APendingRecordGivesTheSameRecordsAfterARestart) {
    Prepare();
    for (const auto& [eType, sGUID, sName] : {std::tuple{ds::ds_object_class_user, kBobGUID, u"bob"},
                                              {ds::ds_object_class_computer, kPcGUID, u"pc"},
                                              {ds::ds_object_class_group, kG0GUID, u"g0"}}) {
        Store(StoredEntry(eType, sGUID, sName));
    }
    const stdfs::path xPending = Path("data/state/pending_change.dat");
    // Returns the full record texts and empties the queue, so that two passes can be compared on
    // their own. Sequence numbers are left out on purpose, as the second pass gets higher ones.
    // Call it when records are queued: back() needs at least one entry.
    const auto Texts = [&] {
        std::vector<EventRecordEntry> xBatch;
        std::vector<std::string> x;
        if (!m_xGlobals.GetEntriesAtHeadOfEventRecordQ(xBatch, 100)) return x;
        for (const EventRecordEntry& e : xBatch) x.push_back(e.m_sEventRecord);
        std::uint32_t nRemoved = 0;
        // The mark is moved to the last number before the entries go, as the numbering of a loaded
        // queue starts from the mark.
        EXPECT_TRUE(m_xGlobals.SetEventRecordSequenceHighWater(xBatch.back().m_nSequence));
        EXPECT_TRUE(m_xGlobals.RemoveEntriesAtHeadOfEventRecordQ(static_cast<std::uint32_t>(xBatch.size()),
                                                                 nRemoved));
        return x;
    };
    // A re-animated group, renamed and moved, with a new type, members and
    // managers both ways, names that need escaping, and hints.
    auto r = NewRun(ds::ds_object_class_group);
    r->bObjectCreated = r->bReAnimate = r->bAttributeChange = r->bGroupTypeChanged = true;
    r->bRenamed = r->bMoved = r->bHasHints = true;
    r->bMembersAdded = r->bMembersRemoved = r->bManagersAdded = r->bManagersRemoved = true;
    r->xCNE.m_setAttributeHints = {u"description", u"info"};
    // The names contain the characters that need escaping, here and in the former SAM name, so
    // they must come back unchanged from the journal before they are escaped in the records.
    r->sFormerFDN = u"CN=g<&>1,OU=T,DC=qvtest,DC=lan";
    r->sNewFDN = r->xEntry.m_sFDN;
    r->sFormerSAMAccountName = u"g'1\"";
    r->sNewSAMAccountName = r->xEntry.m_sSAMAccountName;
    r->nOldGroupType = 2;
    r->nNewGroupType = r->xEntry.m_nGroupType;
    r->xMembersAdded = {kBobGUID, kPcGUID};
    r->xMembersRemoved = {kG0GUID};
    r->xManagersAdded = {kG0GUID};
    r->xManagersRemoved = {kBobGUID};
    // The replica holds the group as the ended pass saved it. The later run q starts with a
    // cleared entry, so its own values cannot be the source of matching records.
    PartialReplicaEntry xSaved = r->xEntry;
    xSaved.m_bLoaded = true;
    Store(xSaved);
    ASSERT_TRUE(EventRecordsAccess::WritePending(m_x, *r));
    EventRecordsAccess::Run(m_x, *r);
    const std::vector<std::string> xFirst = Texts();
    // Creation, group type, two member adds, one member remove, one manager add, one manager
    // remove, unspecified, rename and move make ten.
    ASSERT_EQ(10u, xFirst.size());
    // Once every record is queued the findings are done: neither this run
    // nor a restart of this boot queues them again.
    const auto NothingPending = [&] {
        // Asks with a new run of the same number and GUID, which is what the journal matches on,
        // and reports whether any finding came back.
        auto o = NewRun(ds::ds_object_class_group);
        EventRecordsAccess::LoadPending(m_x, *o);
        return o->xPendingChanges.empty();
    };
    EXPECT_TRUE(NothingPending());
    // The first check could be answered from memory; after the restart the same answer has to come
    // from the file.
    EventRecordsAccess::Restart(m_x);
    EXPECT_TRUE(NothingPending());

    // The same pass again, up to its save; then a restart.
    ASSERT_TRUE(EventRecordsAccess::WritePending(m_x, *r));
    EXPECT_TRUE(stdfs::exists(xPending));
    EventRecordsAccess::Restart(m_x);
    auto q = NewRun(ds::ds_object_class_group);
    // NewRun fills the entry, so it is cleared, and the hints with it: this stands for a pass that
    // finds nothing to compare. Number, GUID and time stamp stay, as they belong to the CNE.
    q->xEntry.Clear();
    q->xCNE.m_setAttributeHints.clear();
    EventRecordsAccess::LoadPending(m_x, *q);
    ASSERT_EQ(1u, q->xPendingChanges.size());
    EventRecordsAccess::Run(m_x, *q);
    EXPECT_EQ(xFirst, Texts());
    EXPECT_TRUE(NothingPending());
    EXPECT_FALSE(m_x.HasCriticalFailure());

    // Findings of another CNE wait for theirs; a damaged journal gives none.
    ASSERT_TRUE(EventRecordsAccess::WritePending(m_x, *r));
    // Changes the number in one run and the GUID in the other: both have to match, so one of them
    // alone must not bring the findings back.
    for (const auto& fnChange :
         std::vector<std::function<void(ProcessorRun&)>>{[](ProcessorRun& o) { o.xCNE.m_nSequence = 8; },
                                                         [](ProcessorRun& o) { o.xCNE.m_sGUID = kG2GUID; }}) {
        auto o = NewRun(ds::ds_object_class_group);
        fnChange(*o);
        EventRecordsAccess::LoadPending(m_x, *o);
        EXPECT_TRUE(o->xPendingChanges.empty());
    }
    // The two loads that did not match have not used up the findings; the right CNE still gets
    // them.
    EXPECT_FALSE(NothingPending());
    std::string sBytes = ReadBytes(xPending);
    const std::size_t nChange = sBytes.rfind("<CHANGE>");
    ASSERT_NE(std::string::npos, nChange);
    // Flips one bit inside the last change and keeps the file's length, so the damage can be
    // noticed by the content alone. The restart that follows is needed, as a journal already open
    // would not read the altered bytes.
    sBytes[nChange + 20] ^= 1;
    WriteBytes(xPending, sBytes);
    EventRecordsAccess::Restart(m_x);
    EXPECT_TRUE(NothingPending());
}

}  // namespace
}  // namespace vl::qv::event_monitor
