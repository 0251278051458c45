/*
 * Checks how event-monitor status, filter and control objects become XML and come back from it.
 * Golden tests build a fixed object, compare the saved document line by line, load the same text
 * into a fresh object and compare the contents. Status and control also travel through their plain
 * counterparts, where the component-specific part is carried as text and parsed by a later
 * conversion. The other tests feed altered or incomplete input and pin both the result code and
 * what the object holds after a failure.
 */
#include "common/net/vl_event_component.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "tests/support/vl_document_test_support.h"

namespace vl::qv::event_monitor {
namespace {

// Braced upper case is the form that the adders store, so these constants can be compared directly
// with map entries. A sorts before B, which the golden filter document relies on.
const VLStringWCHAR kGuidA = u"{0A1B2C3D-0000-1111-2222-333344445555}";
const VLStringWCHAR kGuidB = u"{1B2C3D4E-6666-7777-8888-9999AAAABBBB}";

using vl::test::Document;

// The three blocks differ in flags, count and time stamp, so a save or load that mixed up two of
// them would fail a comparison. The ES block holds the largest 32-bit count and the largest 64-bit
// time stamp, so a narrower or signed conversion on the way would show.
EventComponentStatus SampleStatus() {
    EventComponentStatus s;
    s.SetAuthorized(true);
    s.SetReplicaState(ReplicaStateBuilding);
    s.SetEM({true, false, false, 2, 1700000001ull});
    s.SetEP({true, true, false, 7, 1700000002ull});
    s.SetES({false, true, true, 4294967295u, 18446744073709551615ull});
    return s;
}

// Leaves out the component-specific text, because its layout depends on how it was produced:
// indented after a document save, compact after Assign. EXPECT instead of ASSERT lets one run
// report each field that differs.
void ExpectSameFields(const EventComponentStatus& expected, const EventComponentStatus& actual) {
    EXPECT_EQ(expected.GetComponentType(), actual.GetComponentType());
    EXPECT_EQ(expected.IsAuthorized(), actual.IsAuthorized());
    EXPECT_EQ(expected.GetLogger(), actual.GetLogger());
    EXPECT_EQ(expected.GetSpecificVersion(), actual.GetSpecificVersion());
    EXPECT_EQ(expected.GetReplicaState(), actual.GetReplicaState());
    EXPECT_EQ(expected.GetEM(), actual.GetEM());
    EXPECT_EQ(expected.GetEP(), actual.GetEP());
    EXPECT_EQ(expected.GetES(), actual.GetES());
}

// The values of SampleStatus without line breaks or indentation, with the wrapping element
// included. A change to SampleStatus has to be repeated here and in the golden document.
const char16_t* kCompactSpecific =
    u"<ComponentSpecific><Version>1</Version><PR><State>3</State></PR>"
    u"<EM><IsRunning>1</IsRunning><HasFailed>0</HasFailed><HasCriticalFailure>0</HasCriticalFailure>"
    u"<FailureCount>2</FailureCount><TS>1700000001</TS></EM>"
    u"<EP><IsRunning>1</IsRunning><HasFailed>1</HasFailed><HasCriticalFailure>0</HasCriticalFailure>"
    u"<FailureCount>7</FailureCount><TS>1700000002</TS></EP>"
    u"<ES><IsRunning>0</IsRunning><HasFailed>1</HasFailed><HasCriticalFailure>1</HasCriticalFailure>"
    u"<FailureCount>4294967295</FailureCount><TS>18446744073709551615</TS></ES></ComponentSpecific>";

// Pins the exact layout: element order, tab indentation, flags as 1 or 0, and an empty logger as a
// self-closed element.
TEST(EventComponentStatusTest, GoldenDocument) {
    EventComponentStatus s = SampleStatus();
    std::string doc;
    ASSERT_EQ(0, s.SaveToXMLDocument(doc));
    EXPECT_EQ(Document({"<ComponentStatus>",
                        "\t<Common>",
                        "\t\t<Version>1</Version>",
                        "\t\t<ComponentType>2</ComponentType>",
                        "\t\t<IsAuthorized>1</IsAuthorized>",
                        "\t\t<Logger/>",
                        "\t</Common>",
                        "\t<ComponentSpecific>",
                        "\t\t<Version>1</Version>",
                        "\t\t<PR>",
                        "\t\t\t<State>3</State>",
                        "\t\t</PR>",
                        "\t\t<EM>",
                        "\t\t\t<IsRunning>1</IsRunning>",
                        "\t\t\t<HasFailed>0</HasFailed>",
                        "\t\t\t<HasCriticalFailure>0</HasCriticalFailure>",
                        "\t\t\t<FailureCount>2</FailureCount>",
                        "\t\t\t<TS>1700000001</TS>",
                        "\t\t</EM>",
                        "\t\t<EP>",
                        "\t\t\t<IsRunning>1</IsRunning>",
                        "\t\t\t<HasFailed>1</HasFailed>",
                        "\t\t\t<HasCriticalFailure>0</HasCriticalFailure>",
                        "\t\t\t<FailureCount>7</FailureCount>",
                        "\t\t\t<TS>1700000002</TS>",
                        "\t\t</EP>",
                        "\t\t<ES>",
                        "\t\t\t<IsRunning>0</IsRunning>",
                        "\t\t\t<HasFailed>1</HasFailed>",
                        "\t\t\t<HasCriticalFailure>1</HasCriticalFailure>",
                        "\t\t\t<FailureCount>4294967295</FailureCount>",
                        "\t\t\t<TS>18446744073709551615</TS>",
                        "\t\t</ES>",
                        "\t</ComponentSpecific>",
                        "</ComponentStatus>"}),
              doc);
    // The written element, tags included, is the new component-specific text.
    EXPECT_EQ(0u, s.GetComponentSpecific().find(u"\t<ComponentSpecific>\r\n\t\t<Version>1</Version>\r\n"));

    // A fresh object makes sure that the compared values come from the document. The document is a
    // UTF-8 byte string while loading takes wide text, hence the conversion.
    EventComponentStatus back;
    ASSERT_EQ(0, back.LoadFromXML(UTF8ToWString(doc)));
    ExpectSameFields(s, back);
    EXPECT_TRUE(back.IsValid());
}

// Follows a status that is handed over as its plain type: the detail fields become text, the text
// is saved inside the plain status, loaded as plain again and parsed by the converting
// constructor.
TEST(EventComponentStatusTest, AssignToPlainGivesDoubledFormThatReadsBack) {
    EventComponentStatus detailed = SampleStatus();
    VLComponentStatus plain;
    // No save call comes before this, so the compact text has to be obtainable from the fields
    // alone.
    plain.Assign(detailed);
    EXPECT_TRUE(plain.HasSpecificPart());
    EXPECT_EQ(ComponentTypeEventMonitor, plain.GetComponentType());
    EXPECT_EQ(kCompactSpecific, plain.GetComponentSpecific());

    VLStringWCHAR wire;
    ASSERT_EQ(0, plain.SaveToXMLCompact(wire));
    // The plain save puts its own ComponentSpecific element around the text, and the text already
    // brings one, so the wire form holds that element twice, one inside the other.
    EXPECT_EQ(VLStringWCHAR(u"<ComponentStatus><Common><Version>1</Version><ComponentType>2</ComponentType>"
                            u"<IsAuthorized>1</IsAuthorized><Logger/></Common><ComponentSpecific>") +
                  kCompactSpecific + u"</ComponentSpecific></ComponentStatus>",
              wire);

    // The engine: a plain status from the wire, then the conversion.
    VLComponentStatus received;
    ASSERT_EQ(0, received.LoadFromXML(wire));
    // The conversion has to see through the doubled element and fill the same fields that a direct
    // load of the single form gives.
    EventComponentStatus converted(received);
    ExpectSameFields(detailed, converted);

    // The single form reads the same.
    EventComponentStatus single;
    std::string doc;
    ASSERT_EQ(0, detailed.SaveToXMLDocument(doc));
    ASSERT_EQ(0, single.LoadFromXML(UTF8ToWString(doc)));
    ExpectSameFields(detailed, single);

    // Another component's status converts to a reset event-monitor status.
    VLComponentStatus engine;
    engine.SetComponentType(ComponentTypeEngine);
    engine.SetAuthorized(true);
    // The authorized flag set on the engine status must not be carried over, and the type must not
    // become engine. A constructor returns no result code, so the reset object is the only sign of
    // the mismatch.
    EventComponentStatus none(engine);
    EXPECT_FALSE(none.IsAuthorized());
    EXPECT_EQ(ComponentTypeEventMonitor, none.GetComponentType());
}

// States 0 to 4 load and 5 is the first one rejected; the largest 32-bit value covers the far end.
// Saving does not check the range, so even the bad states can be written and fail only when they
// are read.
TEST(EventComponentStatusTest, ReplicaStates) {
    // 2 (upgrading) is reported by a monitor that upgrades its replica.
    const struct {
        std::uint32_t state;
        VLResult result;
    } cases[] = {
        {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, VLR_INVALID_DATA}, {4294967295u, VLR_INVALID_DATA}};
    for (const auto& c : cases) {
        EventComponentStatus s = SampleStatus();
        s.SetReplicaState(c.state);
        VLStringWCHAR xml;
        ASSERT_EQ(0, s.SaveToXMLCompact(xml));
        EventComponentStatus back;
        EXPECT_EQ(c.result, back.LoadFromXML(xml)) << c.state;
        // A rejected state is not kept: 3 reads back as 3, while 5 reads back as 0.
        EXPECT_EQ(c.result == 0 ? c.state : 0u, back.GetReplicaState());
    }
}

// The first cases each change one spot of a text that is otherwise valid, so a failure points to
// that spot. One object serves for all loads, which also shows that a load does not build on what
// the one before left behind.
TEST(EventComponentStatusTest, WrongTypeVersionOrMissingParts) {
    EventComponentStatus s = SampleStatus();
    VLStringWCHAR xml;
    ASSERT_EQ(0, s.SaveToXMLCompact(xml));
    // Edits a copy, so the valid text stays available for the next case. If the searched text were
    // absent, replace would throw on the npos position, and the expectation before it reports the
    // cause.
    auto replaced = [&](const VLStringWCHAR& from, const VLStringWCHAR& to) {
        VLStringWCHAR t = xml;
        const std::size_t p = t.find(from);
        EXPECT_NE(VLStringWCHAR::npos, p);
        return t.replace(p, from.size(), to);
    };

    EventComponentStatus back;
    EXPECT_EQ(VLR_INVALID_DATA, back.LoadFromXML(replaced(u"<ComponentType>2</ComponentType>",
                                                          u"<ComponentType>1</ComponentType>")));
    // The enclosing tag is part of the search text because Common comes first and holds the same
    // Version element; a search for the version alone would change that one.
    EXPECT_EQ(VLR_INVALID_DATA, back.LoadFromXML(replaced(u"<ComponentSpecific><Version>1</Version>",
                                                          u"<ComponentSpecific><Version>2</Version>")));
    // The text says that the status is authorized, yet the flag reads false: with a wrong specific
    // version, the valid common part is not kept either.
    EXPECT_FALSE(back.IsAuthorized());

    // Without an ES block: the load fails, the blocks before it stay read.
    const std::size_t es = xml.find(u"<ES>");
    // The closing tag is 5 characters long, so the range to erase ends just behind it and the
    // remaining text is still well formed.
    const std::size_t esEnd = xml.find(u"</ES>") + 5;
    VLStringWCHAR noES = xml;
    noES.erase(es, esEnd - es);
    // Unlike a wrong version, a missing block leaves a partly filled object: state 3 and the EM
    // and EP values are there, ES has its defaults. The fields alone therefore do not reveal the
    // failure; callers must go by the result code.
    EXPECT_EQ(VLR_INVALID_DATA, back.LoadFromXML(noES));
    EXPECT_EQ(3u, back.GetReplicaState());
    EXPECT_EQ(s.GetEM(), back.GetEM());
    EXPECT_EQ(s.GetEP(), back.GetEP());
    EXPECT_EQ(EventSubsystemStatus(), back.GetES());

    // Without or with an empty ComponentSpecific element.
    EXPECT_EQ(VLR_INVALID_DATA,
              back.LoadFromXML(u"<ComponentStatus><Common><Version>1</Version>"
                               u"<ComponentType>2</ComponentType></Common></ComponentStatus>"));
    // The load before this one had a specific part, so empty text shows that nothing of it is left
    // over.
    EXPECT_TRUE(back.GetComponentSpecific().empty());
    // A self-closed element counts as a missing one and gives the same result code.
    EXPECT_EQ(VLR_INVALID_DATA, back.LoadFromXML(u"<ComponentStatus><Common><Version>1</Version>"
                                                 u"<ComponentType>2</ComponentType></Common>"
                                                 u"<ComponentSpecific/></ComponentStatus>"));
}

// Assign between two detailed objects has to copy the typed fields and provide the text form as
// well.
TEST(EventComponentStatusTest, AssignCopiesEverything) {
    EventComponentStatus a = SampleStatus();
    // SampleStatus leaves the logger empty, so without this line an Assign that forgot the logger
    // would go unnoticed.
    a.SetLogger(u"L");
    EventComponentStatus b;
    b.Assign(a);
    ExpectSameFields(a, b);
    EXPECT_TRUE(b.HasSpecificPart());
    // The logger belongs to the common part, so setting it does not change the specific text.
    EXPECT_EQ(kCompactSpecific, b.GetComponentSpecific());
}

// --- Filter ----------------------------------------------------------------------

EventMonitorFilter SampleFilter() {
    // B goes in before A, and member before cn&x, so the golden document also proves that items
    // are written in sorted order and not in the order of insertion.
    EventMonitorFilter f;
    f.IncludeMap()[2].insert(kGuidB);
    f.IncludeMap()[2].insert(kGuidA);
    f.ExcludeMap()[1].insert(kGuidA);
    f.ClassSet().insert(u"user");
    f.AttributeSet().insert(u"member");
    // The ampersand has to be escaped in the document and come back as a single character.
    f.AttributeSet().insert(u"cn&x");
    return f;
}

TEST(EventMonitorFilterTest, GoldenDocumentAndRoundTrip) {
    EventMonitorFilter f = SampleFilter();
    std::string doc;
    ASSERT_EQ(0, f.SaveToXMLDocument(doc));
    // An object item is written as type, comma and GUID. The type is repeated for each GUID, so
    // type 2 with two GUIDs gives two items that both start with 2.
    EXPECT_EQ(Document({"<EventMonitorFilter>", "\t<Version>1</Version>", "\t<ObjectIncludeList>",
                        "\t\t<ListItem>2,{0A1B2C3D-0000-1111-2222-333344445555}</ListItem>",
                        "\t\t<ListItem>2,{1B2C3D4E-6666-7777-8888-9999AAAABBBB}</ListItem>",
                        "\t</ObjectIncludeList>", "\t<ObjectExcludeList>",
                        "\t\t<ListItem>1,{0A1B2C3D-0000-1111-2222-333344445555}</ListItem>",
                        "\t</ObjectExcludeList>", "\t<UnspecifiedChangeMonitoring>", "\t\t<ClassList>",
                        "\t\t\t<ListItem>user</ListItem>", "\t\t</ClassList>", "\t\t<AttributeList>",
                        "\t\t\t<ListItem>cn&amp;x</ListItem>", "\t\t\t<ListItem>member</ListItem>",
                        "\t\t</AttributeList>", "\t</UnspecifiedChangeMonitoring>", "</EventMonitorFilter>"}),
              doc);
    // The carrier items must be gone after a save, and the other tests ask the same after loads
    // and failures, so that no transfer leaves items behind in the filter.
    EXPECT_EQ(0u, f.GetCarrierItemCount());

    EventMonitorFilter back;
    ASSERT_EQ(0, back.LoadFromXML(UTF8ToWString(doc)));
    EXPECT_EQ(0, back.Compare(f));
    EXPECT_EQ(0u, back.GetCarrierItemCount());
    // These two checks look at the contents directly, so the round trip does not rest on Compare
    // alone.
    EXPECT_EQ(2u, back.GetIncludeMap().at(2).size());
    EXPECT_EQ(1u, back.GetAttributeSet().count(u"cn&x"));
}

// An item needs exactly one comma, a nonzero number before it and some text after it. The text is
// not checked for GUID form, so 7,not-a-guid-kept-as-is loads, while 2x, an empty number, a
// missing comma or a second comma fails.
TEST(EventMonitorFilterTest, ItemTable) {
    const struct {
        const char16_t* item;
        VLResult result;
    } cases[] = {
        {u"2,{0A1B2C3D-0000-1111-2222-333344445555}", 0},
        {u"7,not-a-guid-kept-as-is", 0},
        {u"0,{0A1B2C3D-0000-1111-2222-333344445555}", VLR_INVALID_DATA},
        {u"x,{0A1B2C3D-0000-1111-2222-333344445555}", VLR_INVALID_DATA},
        {u"2x,{0A1B2C3D-0000-1111-2222-333344445555}", VLR_INVALID_DATA},
        {u",{0A1B2C3D-0000-1111-2222-333344445555}", VLR_INVALID_DATA},
        {u"2,", VLR_INVALID_DATA},
        {u"2", VLR_INVALID_DATA},
        {u"", VLR_INVALID_DATA},
        {u"2,{0A1B2C3D-0000-1111-2222-333344445555},3", VLR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        for (const char16_t* list : {u"ObjectIncludeList", u"ObjectExcludeList"}) {
            // The class list behind the object list is valid in each case. With a bad item it
            // shows that good parts of the same text are dropped too.
            const VLStringWCHAR xml = VLStringWCHAR(u"<EventMonitorFilter><Version>1</Version><") + list +
                                      u"><ListItem>" + c.item + u"</ListItem></" + list +
                                      u"><UnspecifiedChangeMonitoring><ClassList><ListItem>group</ListItem>"
                                      u"</ClassList></UnspecifiedChangeMonitoring></EventMonitorFilter>";
            EventMonitorFilter f;
            EXPECT_EQ(c.result, f.LoadFromXML(xml)) << std::u16string(c.item).size();
            // Holds for the failing cases as well: a reset filter reports version 1, not 0.
            EXPECT_EQ(1u, f.GetVersion());
            EXPECT_EQ(0u, f.GetCarrierItemCount());
            if (c.result == 0) {
                const EventObjectMap& m = list[6] == u'I' ? f.GetIncludeMap() : f.GetExcludeMap();
                EXPECT_EQ(1u, m.size());
                EXPECT_EQ(1u, f.GetClassSet().size());
            } else {
                // A bad item leaves the whole filter reset.
                EXPECT_TRUE(f.GetIncludeMap().empty());
                EXPECT_TRUE(f.GetExcludeMap().empty());
                EXPECT_TRUE(f.GetClassSet().empty());
            }
        }
    }
}

TEST(EventMonitorFilterTest, VersionNamesAndDuplicates) {
    EventMonitorFilter f;
    // The text has no Version element and holds the class list outside
    // UnspecifiedChangeMonitoring. The load fails, and the filter still reads version 1.
    EXPECT_EQ(VLR_INVALID_DATA, f.LoadFromXML(u"<EventMonitorFilter><ClassList><ListItem>user</ListItem>"
                                              u"</ClassList></EventMonitorFilter>"));
    EXPECT_EQ(1u, f.GetVersion());
    EXPECT_EQ(VLR_INVALID_DATA,
              f.LoadFromXML(u"<EventMonitorFilter><Version>2</Version></EventMonitorFilter>"));
    // One empty name spoils the whole load: the valid name cn in front of it is not kept.
    EXPECT_EQ(VLR_INVALID_DATA,
              f.LoadFromXML(u"<EventMonitorFilter><Version>1</Version><UnspecifiedChangeMonitoring>"
                            u"<AttributeList><ListItem>cn</ListItem><ListItem/></AttributeList>"
                            u"</UnspecifiedChangeMonitoring></EventMonitorFilter>"));
    EXPECT_TRUE(f.GetAttributeSet().empty());
    EXPECT_EQ(0u, f.GetCarrierItemCount());

    // Short bracketed texts will do, since loading does not ask for GUID form. Three items give
    // two entries, because {A} occurs twice and {a} differs from it by case.
    ASSERT_EQ(0,
              f.LoadFromXML(u"<EventMonitorFilter><Version>1</Version><ObjectIncludeList>"
                            u"<ListItem>2,{A}</ListItem><ListItem>2,{A}</ListItem><ListItem>2,{a}</ListItem>"
                            u"</ObjectIncludeList></EventMonitorFilter>"));
    EXPECT_EQ(2u,
              f.GetIncludeMap().at(2).size());  // exact duplicates collapse; the text is kept as it stands
}

// The mutable accessors accept entries that loading would refuse, so saving has to apply the same
// limits: no type 0, no empty GUID and no empty name.
TEST(EventMonitorFilterTest, SaveRejectsTypeZeroEmptyGuidAndEmptyName) {
    const auto check = [](EventMonitorFilter f) {
        // Starts filled, so that a cleared output can be told apart from one that was not touched.
        VLStringWCHAR xml = u"stale";
        EXPECT_EQ(VLR_INVALID_DATA, f.SaveToXML(xml, 0, XMLLayoutFragment));
        EXPECT_TRUE(xml.empty());
        EXPECT_EQ(0u, f.GetCarrierItemCount());
    };
    // Each filter is the valid sample plus one bad entry, so the rejection can be put down to that
    // entry.
    EventMonitorFilter zeroType = SampleFilter();
    zeroType.IncludeMap()[0].insert(kGuidA);
    check(zeroType);
    EventMonitorFilter emptyGuid = SampleFilter();
    emptyGuid.ExcludeMap()[3].insert(u"");
    check(emptyGuid);
    EventMonitorFilter emptyName = SampleFilter();
    emptyName.ClassSet().insert(u"");
    check(emptyName);
}

TEST(EventMonitorFilterTest, AddersAndCompare) {
    EventMonitorFilter f;
    // 32 lower-case digits without braces or dashes are stored as braced upper case, so the entry
    // is found under kGuidA. Text that gives no GUID is refused with false, unlike in a load,
    // which keeps it.
    EXPECT_TRUE(f.AddIncludedObject(u"0a1b2c3d000011112222333344445555", 2));
    EXPECT_EQ(1u, f.GetIncludeMap().at(2).count(kGuidA));
    EXPECT_FALSE(f.AddIncludedObject(u"", 2));
    EXPECT_FALSE(f.AddIncludedObject(u"{xyz}", 2));
    // The result tells whether the input held a usable name, not whether the set grew: a lone
    // empty name gives false, but a second cn gives true. Empty names are dropped, so the set ends
    // with two entries.
    EXPECT_FALSE(f.AddAttributeNames({u""}));
    EXPECT_TRUE(f.AddAttributeNames({u"", u"cn", u"member"}));
    EXPECT_TRUE(f.AddAttributeNames({u"cn"}));
    EXPECT_EQ(2u, f.GetAttributeSet().size());

    // Entries beyond the first of each map take part.
    EventMonitorFilter a = SampleFilter();
    EventMonitorFilter b = SampleFilter();
    EXPECT_EQ(0, a.Compare(b));
    // Type 5 exists only in b, so a orders before b; swapping the operands must give the opposite
    // sign.
    b.IncludeMap()[5].insert(kGuidB);
    EXPECT_EQ(-1, a.Compare(b));
    EXPECT_EQ(1, b.Compare(a));
    // Both filters now have type 5 with one GUID each, so the GUID text decides: 0A1B sorts before
    // 1B2C, hence -1.
    a.IncludeMap()[5].insert(kGuidA);
    EXPECT_EQ(-1, a.Compare(b));
    // The exclude map and the attribute set count as well. A comparison that stopped after the
    // include map would return 0 for this filter and the next.
    EventMonitorFilter c = SampleFilter();
    c.ExcludeMap()[1].insert(kGuidB);
    EXPECT_NE(0, SampleFilter().Compare(c));
    EventMonitorFilter d = SampleFilter();
    d.AttributeSet().insert(u"zzz");
    EXPECT_EQ(-1, SampleFilter().Compare(d));

    EventMonitorFilter copy;
    copy.Assign(a);
    EXPECT_EQ(0, copy.Compare(a));
    // Assigning a filter to itself must not empty it before the contents are read.
    copy.Assign(copy);
    EXPECT_EQ(0, copy.Compare(a));
}

// --- Control ---------------------------------------------------------------------

TEST(EventComponentControlTest, GoldenDocumentAndRoundTrip) {
    EventComponentControl control;
    // The filter has a time stamp apart from the control's own: this value appears in the TS
    // element of ComponentSpecific, while the TS in Common stays 0.
    control.SetFilterTimeStamp(1700000000);
    ASSERT_TRUE(control.GetFilter().AddIncludedObject(kGuidA, 2));
    std::string doc;
    ASSERT_EQ(0, control.SaveToXMLDocument(doc));
    // Empty lists are still written, as self-closed elements, so the filter has the same outline
    // whatever it holds.
    EXPECT_EQ(Document({"<ComponentControl>",
                        "\t<Common>",
                        "\t\t<Version>1</Version>",
                        "\t\t<ComponentType>2</ComponentType>",
                        "\t\t<TS>0</TS>",
                        "\t\t<Credentials/>",
                        "\t\t<Logger/>",
                        "\t</Common>",
                        "\t<ComponentSpecific>",
                        "\t\t<Version>1</Version>",
                        "\t\t<TS>1700000000</TS>",
                        "\t\t<EventMonitorFilter>",
                        "\t\t\t<Version>1</Version>",
                        "\t\t\t<ObjectIncludeList>",
                        "\t\t\t\t<ListItem>2,{0A1B2C3D-0000-1111-2222-333344445555}</ListItem>",
                        "\t\t\t</ObjectIncludeList>",
                        "\t\t\t<ObjectExcludeList/>",
                        "\t\t\t<UnspecifiedChangeMonitoring>",
                        "\t\t\t\t<ClassList/>",
                        "\t\t\t\t<AttributeList/>",
                        "\t\t\t</UnspecifiedChangeMonitoring>",
                        "\t\t</EventMonitorFilter>",
                        "\t</ComponentSpecific>",
                        "</ComponentControl>"}),
              doc);

    VLStringWCHAR compact;
    ASSERT_EQ(0, control.SaveToXMLCompact(compact));
    EXPECT_EQ(
        u"<ComponentControl><Common><Version>1</Version><ComponentType>2</ComponentType><TS>0</TS>"
        u"<Credentials/><Logger/></Common><ComponentSpecific><Version>1</Version><TS>1700000000</TS>"
        u"<EventMonitorFilter><Version>1</Version><ObjectIncludeList><ListItem>2,"
        u"{0A1B2C3D-0000-1111-2222-333344445555}</ListItem></ObjectIncludeList><ObjectExcludeList/>"
        u"<UnspecifiedChangeMonitoring><ClassList/><AttributeList/></UnspecifiedChangeMonitoring>"
        u"</EventMonitorFilter></ComponentSpecific></ComponentControl>",
        compact);

    // The monitor reads the reply either way: directly, or as a plain control
    // converted afterwards.
    for (const VLStringWCHAR& text : {UTF8ToWString(doc), compact}) {
        EventComponentControl direct;
        ASSERT_EQ(0, direct.LoadFromXML(text));
        EXPECT_EQ(1700000000, direct.GetFilterTimeStamp());
        EXPECT_EQ(0, direct.GetFilter().Compare(control.GetFilter()));
        EXPECT_TRUE(direct.IsValid());

        VLComponentControl plain;
        ASSERT_EQ(0, plain.LoadFromXML(text));
        EventComponentControl converted;
        // The time stamp and filter reach the detailed control only when this call parses the
        // specific part of the plain one. It returns a result code, which the converting
        // constructor of the status cannot do.
        EXPECT_EQ(0, converted.LoadFromComponentControl(plain));
        EXPECT_EQ(1700000000, converted.GetFilterTimeStamp());
        EXPECT_EQ(0, converted.GetFilter().Compare(control.GetFilter()));
    }

    EventComponentControl copy;
    copy.Assign(control);
    EXPECT_EQ(1700000000, copy.GetFilterTimeStamp());
    EXPECT_EQ(0, copy.GetFilter().Compare(control.GetFilter()));
    EXPECT_TRUE(copy.HasSpecificPart());
}

TEST(EventComponentControlTest, BadFilterFailsSaveAndLoad) {
    EventComponentControl control;
    // The entry goes in through the map accessor, which does not check it, so the error surfaces
    // only in the save.
    control.GetFilter().IncludeMap()[0].insert(kGuidA);
    VLStringWCHAR xml = u"stale";
    EXPECT_EQ(VLR_INVALID_DATA, control.SaveToXMLCompact(xml));
    // A failed save hands out no partial text and leaves the transfer type at 0, so nothing of the
    // attempt stays behind.
    EXPECT_TRUE(xml.empty());
    EXPECT_EQ(0u, control.GetTransferType());

    EventComponentControl back;
    // The item 0,{A} breaks the rule against type 0, and the failure of the nested filter becomes
    // the result of the whole load.
    EXPECT_EQ(VLR_INVALID_DATA,
              back.LoadFromXML(
                  u"<ComponentControl><Common><Version>1</Version><ComponentType>2</ComponentType>"
                  u"</Common><ComponentSpecific><Version>1</Version><TS>5</TS><EventMonitorFilter>"
                  u"<Version>1</Version><ObjectIncludeList><ListItem>0,{A}</ListItem>"
                  u"</ObjectIncludeList></EventMonitorFilter></ComponentSpecific></ComponentControl>"));
    EXPECT_TRUE(back.GetFilter().GetIncludeMap().empty());
    EXPECT_EQ(VLR_INVALID_DATA,
              back.LoadFromXML(
                  u"<ComponentControl><Common><Version>1</Version><ComponentType>2</ComponentType>"
                  u"</Common><ComponentSpecific><Version>2</Version><TS>5</TS><EventMonitorFilter>"
                  u"<Version>1</Version></EventMonitorFilter></ComponentSpecific></ComponentControl>"));
    // The text carries the time stamp 5, but with specific version 2 it is not kept.
    EXPECT_EQ(0, back.GetFilterTimeStamp());

    // A plain control of another component converts to a reset control.
    VLComponentControl engine;
    engine.SetComponentType(ComponentTypeEngine);
    engine.SetTimeStamp(9);
    EventComponentControl converted;
    // A foreign type is not an error here: the call returns 0 and resets the control, dropping the
    // time stamp 9. The result code alone thus does not tell whether anything was taken over.
    EXPECT_EQ(0, converted.LoadFromComponentControl(engine));
    EXPECT_EQ(0u, converted.GetTimeStamp());
    EXPECT_EQ(ComponentTypeEventMonitor, converted.GetComponentType());
}

}  // namespace
}  // namespace vl::qv::event_monitor
