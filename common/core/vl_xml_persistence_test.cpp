/*
 * Checks that objects which describe their members as rows of a property map can be written as XML
 * and read back, both in memory and through files. The record classes supply the rows through
 * BuildPropertyMap, each value row tying a tag to a member's address and often to a default; the
 * tests save and load such records and compare text, members and result codes. Expected values are
 * spread over Fill, ExpectDefaults, the maps and a golden file, so a change to one usually needs
 * the others. The file tests work in a temporary folder that the fixture creates and removes
 * around each test.
 */
#include "common/core/vl_xml_persistence.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/core/vl_list.h"
#include "common/core/vl_xml.h"

namespace vl {
namespace {

namespace stdfs = std::filesystem;

// A two-row record that the layout and file tests use by itself and that SampleRecord nests as a
// member. Its defaults, 3 and inner-default, are repeated as literals in
// SampleRecord::ExpectDefaults, so both places have to change together.
class InnerRecord : public CXMLObject {
public:
    std::uint32_t m_count = 0;
    VLStringWCHAR m_label;

    VLResult BuildPropertyMap(CXMLPropertyMap& map) override {
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Inner"));
        map.push_back(CXMLPropertyMapEntry::UInt32(u"Count", &m_count, 3));
        map.push_back(CXMLPropertyMapEntry::WString(u"Label", &m_label, u"inner-default"));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        return 0;
    }
};

// A record with a root section, a sub-section, every scalar kind, a nested
// record and a string list.
class SampleRecord : public CXMLObject {
public:
    // Most of these starting values differ from the defaults given in the map, so a load that
    // skipped a row would leave a zero or an empty string where ExpectDefaults wants something
    // else.
    std::uint32_t m_id = 0;
    VLStringWCHAR m_name;
    std::int64_t m_delta = 0;
    bool m_flag = false;
    std::int32_t m_level = 0;
    std::uint64_t m_big = 0;
    std::int64_t m_stamp = 0;
    std::string m_utf8;
    std::string m_latin1;
    VLStringWCHAR m_raw;
    std::int16_t m_small = 0;
    std::uint16_t m_port = 0;
    std::uint8_t m_byte = 0;
    InnerRecord m_inner;
    // The first tag encloses the whole list and is the same as the tag of this member's Object
    // row; the second encloses each item.
    VLListXML<VLStringWCHAR> m_classes{u"ClassList", u"ListItem"};

    // Handed back by OnEnd for a load only, so setting it leaves saves of the same record
    // succeeding.
    VLResult m_onEndLoadResult = 0;
    VLResult m_onBeginResult = 0;
    // Counts loads and saves alike, which lets a test prove that OnEnd ran once or was not
    // reached.
    int m_onEndCalls = 0;

    // A mode other than load or save is refused, so a caller passing a wrong mode would fail every
    // test that uses this record. Otherwise the test decides the result through m_onBeginResult.
    VLResult OnBegin(std::int32_t mode) override {
        if (mode != XMLModeLoad && mode != XMLModeSave) return VLR_INVALID_PARAMETER;
        return m_onBeginResult;
    }
    VLResult OnEnd(std::int32_t mode) override {
        ++m_onEndCalls;
        return mode == XMLModeLoad ? m_onEndLoadResult : 0;
    }

    // The order of the rows is the order of the elements in the saved text, which the golden file
    // and the prefix checks rely on. Each SectionBegin needs its SectionEnd: Detail closes before
    // Level, so Level belongs to Record again. The rows hold addresses of members, so the record
    // has to outlive the use of the map. Raw names no default and ends up empty when its element
    // is missing.
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override {
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Record"));
        map.push_back(CXMLPropertyMapEntry::UInt32(u"Id", &m_id, 7));
        map.push_back(CXMLPropertyMapEntry::WString(u"Name", &m_name, u"unnamed"));
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Detail"));
        map.push_back(CXMLPropertyMapEntry::Int64(u"Delta", &m_delta, -1));
        map.push_back(CXMLPropertyMapEntry::Bool(u"Flag", &m_flag, true));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        map.push_back(CXMLPropertyMapEntry::Int32(u"Level", &m_level, -3));
        map.push_back(CXMLPropertyMapEntry::UInt64(u"Big", &m_big, 11));
        map.push_back(CXMLPropertyMapEntry::Time(u"Stamp", &m_stamp, 0));
        map.push_back(CXMLPropertyMapEntry::UTF8(u"Utf8", &m_utf8, "u-default"));
        map.push_back(CXMLPropertyMapEntry::Latin1(u"Latin1", &m_latin1, "l-default"));
        map.push_back(CXMLPropertyMapEntry::Raw(u"Raw", &m_raw));
        map.push_back(CXMLPropertyMapEntry::Int16(u"Small", &m_small, 5));
        map.push_back(CXMLPropertyMapEntry::UInt16(u"Port", &m_port, 80));
        map.push_back(CXMLPropertyMapEntry::UInt8(u"Byte", &m_byte, 1));
        map.push_back(CXMLPropertyMapEntry::Object(u"Inner", &m_inner));
        map.push_back(CXMLPropertyMapEntry::Object(u"ClassList", &m_classes));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        return 0;
    }

    // Gives each member a value that differs from its default in the map, so a lost element cannot
    // pass for a kept one. Several values sit at the limits of their type, such as 65535 for the
    // port, and the strings carry characters that need escaping. The list is appended to rather
    // than replaced, so call this once on a new record; a second call would leave six items.
    void Fill() {
        m_id = 42;
        m_name = u"A & B <c> 'd' \"e\"\r\nsecond line\twith tab";
        m_delta = -1234567890123;
        // False is also the member's starting value, but the map's default is true, so a dropped
        // Flag element still shows.
        m_flag = false;
        m_level = -17;
        m_big = 18446744073709551615ull;
        m_stamp = 1706745599;
        m_utf8 = "gr\xc3\xbc\xc3\x9f & <ok>";
        // One byte above 0x7F, which is a whole character in Latin-1 but not valid UTF-8 by
        // itself; it survives only if the row converts it by its own encoding.
        m_latin1 = "caf\xe9";
        m_raw = u"<x>1</x>";
        m_small = -32768;
        m_port = 65535;
        m_byte = 255;
        m_inner.m_count = 9;
        m_inner.m_label = u"in & out";
        m_classes.Add(u"user");
        m_classes.Add(u"a&b<c");
        // An empty item has to be kept as an item: the list must come back with three entries, not
        // two.
        m_classes.Add(u"");
    }

    void ExpectEqualValues(SampleRecord& other) {
        EXPECT_EQ(m_id, other.m_id);
        EXPECT_EQ(m_name, other.m_name);
        EXPECT_EQ(m_delta, other.m_delta);
        EXPECT_EQ(m_flag, other.m_flag);
        EXPECT_EQ(m_level, other.m_level);
        EXPECT_EQ(m_big, other.m_big);
        EXPECT_EQ(m_stamp, other.m_stamp);
        EXPECT_EQ(m_utf8, other.m_utf8);
        EXPECT_EQ(m_latin1, other.m_latin1);
        EXPECT_EQ(m_raw, other.m_raw);
        EXPECT_EQ(m_small, other.m_small);
        EXPECT_EQ(m_port, other.m_port);
        EXPECT_EQ(m_byte, other.m_byte);
        EXPECT_EQ(m_inner.m_count, other.m_inner.m_count);
        EXPECT_EQ(m_inner.m_label, other.m_inner.m_label);
        // A count mismatch ends this helper before the loop, which would otherwise index the other
        // list by this list's count. It leaves only the helper; the calling test goes on.
        ASSERT_EQ(m_classes.GetCount(), other.m_classes.GetCount());
        for (std::uint32_t i = 0; i < m_classes.GetCount(); ++i) {
            VLStringWCHAR a, b;
            m_classes.GetAt(i, a);
            other.m_classes.GetAt(i, b);
            EXPECT_EQ(a, b);
        }
    }

    // Repeats the defaults of both property maps as literals. Tests call it on records that went
    // through Fill first, so it proves that the load wrote the defaults over old values and
    // emptied the list.
    void ExpectDefaults() {
        EXPECT_EQ(7u, m_id);
        EXPECT_EQ(u"unnamed", m_name);
        EXPECT_EQ(-1, m_delta);
        EXPECT_TRUE(m_flag);
        EXPECT_EQ(-3, m_level);
        EXPECT_EQ(11u, m_big);
        EXPECT_EQ(0, m_stamp);
        EXPECT_EQ("u-default", m_utf8);
        EXPECT_EQ("l-default", m_latin1);
        EXPECT_EQ(u"", m_raw);
        EXPECT_EQ(5, m_small);
        EXPECT_EQ(80, m_port);
        EXPECT_EQ(1, m_byte);
        EXPECT_EQ(3u, m_inner.m_count);
        EXPECT_EQ(u"inner-default", m_inner.m_label);
        EXPECT_EQ(0u, m_classes.GetCount());
    }
};

// Binary mode keeps CR LF pairs as they are on disk. A file that cannot be opened reads as an
// empty string, so callers who need to tell the two apart must check for emptiness.
std::string ReadFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const stdfs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(XmlPersistenceTest, RoundTripKeepsEveryValue) {
    SampleRecord saved;
    saved.Fill();
    VLStringWCHAR xml;
    ASSERT_EQ(0, saved.SaveToXML(xml, 0, XMLLayoutFragment));
    SampleRecord loaded;
    // Loading must replace the list, not add to it: with this item kept, the count would be 4
    // against the 3 that Fill adds.
    loaded.m_classes.Add(u"stale item");
    ASSERT_EQ(0, loaded.LoadFromXML(xml));
    saved.ExpectEqualValues(loaded);
    // Values are escaped in the text, the raw row is not.
    EXPECT_NE(VLStringWCHAR::npos,
              xml.find(u"<Name>A &amp; B &lt;c&gt; &#39;d&#39; &quot;e&quot;\r\nsecond"));
    EXPECT_NE(VLStringWCHAR::npos, xml.find(u"<Raw><x>1</x></Raw>"));
    // Two TABs because the list is one level below Record and its items one further; the empty
    // item takes the short form.
    EXPECT_NE(VLStringWCHAR::npos, xml.find(u"\t\t<ListItem/>\r\n"));
}

// Pins the exact white space for each layout flag. Fragment breaks the line after the opening and
// closing tags of the section. With flags 0 neither tag gets a break, yet the rows inside keep
// their TAB and CR LF. With the line flag at depth 1 the opening tag has one TAB, the rows two and
// the closing tag none. Loading code elsewhere may not care, but these strings do.
TEST(XmlPersistenceTest, SectionLayoutPerFlags) {
    InnerRecord r;
    r.m_count = 1;
    r.m_label = u"x";
    VLStringWCHAR xml;
    ASSERT_EQ(0, r.SaveToXML(xml, 0, XMLLayoutFragment));
    EXPECT_EQ(u"<Inner>\r\n\t<Count>1</Count>\r\n\t<Label>x</Label>\r\n</Inner>\r\n", xml);
    ASSERT_EQ(0, r.SaveToXML(xml, 0, 0));
    EXPECT_EQ(u"<Inner>\t<Count>1</Count>\r\n\t<Label>x</Label>\r\n</Inner>", xml);
    ASSERT_EQ(0, r.SaveToXML(xml, 1, XMLLayoutLine));
    EXPECT_EQ(u"\t<Inner>\t\t<Count>1</Count>\r\n\t\t<Label>x</Label>\r\n</Inner>\r\n", xml);
    r.m_label.clear();
    ASSERT_EQ(0, r.SaveToXML(xml, 0, XMLLayoutFragment));
    EXPECT_EQ(u"<Inner>\r\n\t<Count>1</Count>\r\n\t<Label/>\r\n</Inner>\r\n", xml);
    InnerRecord back;
    ASSERT_EQ(0, back.LoadFromXML(xml));
    // An element that is present but empty loads as an empty string; the default inner-default is
    // for a missing or unreadable element.
    EXPECT_EQ(u"", back.m_label);
}

TEST(XmlPersistenceTest, CompactFormDropsOnlyLayout) {
    SampleRecord saved;
    saved.Fill();
    // Layout inside the raw value itself, so the searches below for a line break or TAB after a
    // tag also cover raw text.
    saved.m_raw = u"<x>\r\n\t1</x>";
    VLStringWCHAR compact;
    ASSERT_EQ(0, saved.SaveToXMLCompact(compact));
    // No layout anywhere: no whitespace between two tags.
    EXPECT_EQ(VLStringWCHAR::npos, compact.find(u">\r\n<"));
    EXPECT_EQ(VLStringWCHAR::npos, compact.find(u">\t"));
    // Searching backwards from position 0 can match only at position 0, so this is a test for a
    // prefix.
    EXPECT_EQ(0u, compact.rfind(u"<Record><Id>42</Id><Name>", 0));
    EXPECT_NE(VLStringWCHAR::npos, compact.find(u"<ClassList><ListItem>user</ListItem>"));
    // The value's own line break and TAB survive.
    EXPECT_NE(VLStringWCHAR::npos, compact.find(u"&quot;\r\nsecond line\twith tab</Name>"));
    // Raw text loses TAB, CR and LF on loading anyway; compact drops them.
    EXPECT_NE(VLStringWCHAR::npos, compact.find(u"<Raw><x>1</x></Raw>"));

    SampleRecord loaded;
    ASSERT_EQ(0, loaded.LoadFromXML(compact));
    // The compact save dropped the CR LF and TAB from the raw text, so the expected value is
    // changed before the comparison; the other members must match what Fill set.
    saved.m_raw = u"<x>1</x>";
    saved.ExpectEqualValues(loaded);

    std::string doc;
    ASSERT_EQ(0, saved.SaveToXMLCompactDocument(doc));
    // In the compact document the root follows the declaration directly, whereas
    // SaveXMLObjectToFile puts a CR LF between them.
    EXPECT_EQ(0u, doc.rfind(std::string(kXMLDeclaration) + "<Record><Id>42</Id>", 0));
}

// A text without the record's root is not an error in itself: the rows take their defaults, OnEnd
// still runs, and its result becomes the result of the load. The Id of 5 under the foreign root
// must not be picked up, so m_id ends as 7.
TEST(XmlPersistenceTest, MissingRootGivesDefaultsAndOnEndResult) {
    SampleRecord r;
    r.Fill();
    r.m_onEndLoadResult = VLR_INVALID_DATA;
    EXPECT_EQ(VLR_INVALID_DATA, r.LoadFromXML(u"<Other><Id>5</Id></Other>"));
    r.ExpectDefaults();
    EXPECT_EQ(1, r.m_onEndCalls);

    SampleRecord empty;
    empty.Fill();
    // Empty text takes the same path, and with OnEnd returning 0 the load counts as a success.
    EXPECT_EQ(0, empty.LoadFromXML(u""));
    empty.ExpectDefaults();
}

// OnBegin acts as a gate. When it fails, the load returns its code before touching a member, so
// m_id stays 42 instead of becoming 5 or the default 7, and OnEnd is not called. A save returns
// the same code but still empties the output, so a caller never finds old text there.
TEST(XmlPersistenceTest, FailingOnBeginChangesNothing) {
    SampleRecord r;
    r.Fill();
    r.m_onBeginResult = VLR_SYNC_FAILURE;
    EXPECT_EQ(VLR_SYNC_FAILURE, r.LoadFromXML(u"<Record><Id>5</Id></Record>"));
    EXPECT_EQ(42u, r.m_id);
    EXPECT_EQ(0, r.m_onEndCalls);
    VLStringWCHAR out = u"stale";
    EXPECT_EQ(VLR_SYNC_FAILURE, r.SaveToXML(out, 0, 4));
    EXPECT_EQ(u"", out);
}

// A value that cannot be read costs only its own element, and the load still returns 0. Each case
// starts from Fill, so the bad element's member must be set back to its default, as must the
// members that have no element at all. Narrow integers are checked against their range rather than
// cut down: 256 for Byte gives the default 1, not 0.
TEST(XmlPersistenceTest, BadElementsTakeTheirDefaults) {
    const struct {
        const char16_t* body;
        const char* what;
    } cases[] = {
        {u"<Id>text</Id>", "uint32 holding text"},
        {u"<Byte>256</Byte>", "uint8 above 255"},
        {u"<Small>70000</Small>", "int16 above range"},
        {u"<Small>32768</Small>", "int16 just above range"},
        {u"<Port>65536</Port>", "uint16 above range"},
        {u"<Name>a & b</Name>", "bare ampersand"},
        {u"<Flag>2</Flag>", "bool 2"},
        {u"<Id>1", "unclosed element"},
    };
    for (const auto& c : cases) {
        SampleRecord r;
        r.Fill();
        EXPECT_EQ(0, r.LoadFromXML(u"<Record>" + VLStringWCHAR(c.body) + u"</Record>")) << c.what;
        r.ExpectDefaults();
    }
}

// Signs are treated differently by width. A negative number for a 32-bit unsigned row wraps, so -5
// becomes 4294967296 - 5 = 4294967291, and the largest unsigned 64-bit number in a time row lands
// in the signed member as -1. The raw value loses its TAB, CR and LF on loading.
TEST(XmlPersistenceTest, SignedAndUnsignedEdgeValues) {
    SampleRecord r;
    ASSERT_EQ(0, r.LoadFromXML(u"<Record><Id>-5</Id><Small>-1</Small><Port>0</Port>"
                               u"<Raw><a>\t1\r\n</a></Raw><Stamp>18446744073709551615</Stamp></Record>"));
    EXPECT_EQ(4294967291u, r.m_id);
    EXPECT_EQ(-1, r.m_small);  // a negative 16-bit value reads back
    EXPECT_EQ(0, r.m_port);
    EXPECT_EQ(u"<a>1</a>", r.m_raw);
    EXPECT_EQ(-1, r.m_stamp);

    // The lowest 16-bit value is saved in decimal with its sign and must pass the range check on
    // the way back.
    SampleRecord negative;
    negative.m_small = -32768;
    VLStringWCHAR xml;
    ASSERT_EQ(0, negative.SaveToXML(xml, 0, XMLLayoutFragment));
    EXPECT_NE(VLStringWCHAR::npos, xml.find(u"\t<Small>-32768</Small>\r\n"));
    SampleRecord back;
    ASSERT_EQ(0, back.LoadFromXML(xml));
    EXPECT_EQ(-32768, back.m_small);
}

// Covers the value holder behind the rows: which kind each setter leaves and how ToString renders
// it. An 8-bit value comes out as two hexadecimal digits, 10 as 0A, while the wider integers come
// out in decimal.
TEST(XmlPersistenceTest, PropertyValueKindsAndText) {
    CXMLPropertyValue v;
    EXPECT_EQ(u"", v.ToString());
    v.SetUInt8(0x0A);
    EXPECT_EQ(u"0A", v.ToString());
    v.SetInt16(-2);
    EXPECT_EQ(u"-2", v.ToString());
    v.SetInt64(INT64_MIN);
    EXPECT_EQ(u"-9223372036854775808", v.ToString());
    v.SetUInt64(UINT64_MAX);
    // Unsigned 64-bit values and times share one kind, so the kind alone cannot tell them apart.
    EXPECT_EQ(XMLValTime, v.GetKind());
    EXPECT_EQ(u"18446744073709551615", v.ToString());
    v.SetString("\xc3\xa9");
    EXPECT_EQ(u"\u00e9", v.ToString());
    // GetWString does not convert: a value set from a narrow string gives empty here, and only
    // ToString decodes it.
    EXPECT_EQ(u"", v.GetWString());
    v.SetLatin1String("\xe9");
    EXPECT_EQ(u"\u00e9", v.ToString());
    CXMLPropertyValue copy = CXMLPropertyValue(u"abc");
    CXMLPropertyValue other = copy;
    // Clearing the source must not reach the copy, so each holder needs its own string.
    copy.Clear();
    EXPECT_EQ(u"abc", other.GetWString());
    EXPECT_EQ(XMLValEmpty, copy.GetKind());
    EXPECT_EQ(XMLValInt32, CXMLPropertyValue(-1).GetKind());

    CXMLPropertyMapEntry a(u"Tag", XMLPropInt32, nullptr), b(u"tAG", XMLPropInt32, nullptr);
    // Rows compare by tag without regard to case, although the element readers do match case in
    // the text.
    EXPECT_EQ(0, a.Compare(b));
}

// Overrides one row and fails the save of another.
class SpecificRecord : public CXMLObjectEx {
public:
    std::uint32_t m_plain = 0;
    std::uint32_t m_special = 0;
    bool m_failSave = false;

    VLResult BuildPropertyMap(CXMLPropertyMap& map) override {
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Specific"));
        map.push_back(CXMLPropertyMapEntry::UInt32(u"Plain", &m_plain, 1));
        map.push_back(CXMLPropertyMapEntry::UInt32(u"Special", &m_special, 2));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        return 0;
    }
    // VLR_NOT_SUPPORTED hands the row back to the ordinary handling, which is how Plain is still
    // loaded and saved. For Special the stored number is multiplied by 10, the reverse of the
    // division on saving: 70 is written as 7 and read as 70. A value that is not a multiple of 10
    // would lose its last digit. When the parse failed, the member becomes 0 and not the map's
    // default 2.
    VLResult LoadSpecificPart(VLResult parseResult, CXMLPropertyMapEntry& row) override {
        if (row.m_tag != u"Special") return VLR_NOT_SUPPORTED;
        m_special =
            VLSucceeded(parseResult) ? static_cast<std::uint32_t>(row.m_loadedValue.GetPayload()) * 10 : 0;
        return 0;
    }
    VLResult SaveSpecificPart(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                              VLStringWCHAR& out) override {
        if (row.m_tag != u"Special") return VLR_NOT_SUPPORTED;
        if (m_failSave) return VLR_INVALID_DATA;
        // Depth and flags are passed on so that this row gets the same indentation and line ends
        // as the rows written by the base class.
        out = PutXMLElementUInt32(m_special / 10, row.m_tag, depth, flags);
        return 0;
    }
};

// A record of the kinds the UTF-8 reader and writer take.
class NarrowRecord : public CXMLObject {
public:
    std::int32_t m_level = 0;
    std::uint32_t m_count = 0;
    std::int64_t m_delta = 0;
    std::uint64_t m_big = 0;
    VLStringWCHAR m_name, m_text;
    VLResult m_onEndResult = 0;

    // The mode is ignored, so a set result applies to loads and saves alike.
    VLResult OnEnd(std::int32_t) override { return m_onEndResult; }
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override {
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Root"));
        map.push_back(CXMLPropertyMapEntry::Int32(u"Level", &m_level, -7));
        map.push_back(CXMLPropertyMapEntry::UInt32(u"Count", &m_count, 9));
        map.push_back(CXMLPropertyMapEntry::WString(u"Name", &m_name, u"nameless"));
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Sub"));
        map.push_back(CXMLPropertyMapEntry::Int64(u"Delta", &m_delta, 5));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        map.push_back(CXMLPropertyMapEntry::UInt64(u"Big", &m_big));
        map.push_back(CXMLPropertyMapEntry::WString(u"Text", &m_text));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        return 0;
    }
};

// Uses the wide functions as the reference: whatever they make of a text, good or broken, the
// UTF-8 pair must return the same code, the same members and, once converted, the same output.
TEST(XmlPersistenceTest, UTF8LoadAndSaveGiveTheWideResults) {
    // The third text is built with an explicit length because it holds a NUL byte, at which a
    // plain C string would end. It also carries broken UTF-8: a stray 0xFF, a three-byte sequence
    // cut after two bytes, and the overlong pair C0 AF.
    const std::string texts[] = {
        "<Root><Level>-2147483648</Level><Count>4294967295</Count><Name>a &amp; b \xC3\xA9 "
        "\xF0\x9F\x98\x80</Name>"
        "<Sub><Delta>-9223372036854775808</Delta></Sub><Big>18446744073709551615</Big><Text>&lt;x&gt; &#39;"
        "&apos;&quot; \r\n\t</Text></Root>",
        // Bad numbers, a bad entity, an unclosed element, empty forms.
        "<Root><Level>x</Level><Count>-1</Count><Name>&nope;</Name><Sub><Delta>1e3</Delta></Sub><Big>"
        "</Big><Text/></Root>",
        std::string("<Root><Level /><Name>\xFF\xE4\xB8 \xC0\xAF</Name><Sub></Sub><Text>a\0b</Text>", 61),
        "<Root><Text>first</Text><Text>second</Text><Name>x</Name></Root><Root><Level>3</Level></Root>",
        "no XML",
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        for (const std::uint32_t flags : {0u, XMLLayoutLine, XMLLayoutFragment, XMLLayoutCompact}) {
            // New records for each flag, so nothing from an earlier load can hide a difference.
            NarrowRecord wide, narrow;
            // Flags 0 runs with a succeeding OnEnd and the other layouts with a failing one, so
            // both outcomes are compared.
            wide.m_onEndResult = narrow.m_onEndResult = flags == 0 ? 0 : 45;
            EXPECT_EQ(narrow.LoadFromXMLUTF8(text), wide.LoadFromXML(UTF8ToWString(text)));
            EXPECT_EQ(narrow.m_level, wide.m_level);
            EXPECT_EQ(narrow.m_count, wide.m_count);
            EXPECT_EQ(narrow.m_delta, wide.m_delta);
            EXPECT_EQ(narrow.m_big, wide.m_big);
            EXPECT_EQ(narrow.m_name, wide.m_name);
            EXPECT_EQ(narrow.m_text, wide.m_text);
            VLStringWCHAR wideText;
            std::string narrowText;
            EXPECT_EQ(narrow.SaveToXMLUTF8(narrowText, 1, flags), wide.SaveToXML(wideText, 1, flags));
            EXPECT_EQ(narrowText, WStringToUTF8(wideText));
        }
    }
}

// SampleRecord has rows of kinds that the UTF-8 pair does not take. Both calls refuse before doing
// any work, so a caller can fall back to the wide functions: m_id stays 12, neither the 5 in the
// text nor the default 7, and OnEnd is not called. The output string is emptied all the same.
TEST(XmlPersistenceTest, UTF8LoadAndSaveLeaveOtherKindsToTheWideWay) {
    SampleRecord x;
    x.m_id = 12;
    std::string text = "left over";
    EXPECT_EQ(x.LoadFromXMLUTF8("<Sample><Id>5</Id></Sample>"), VLR_NOT_SUPPORTED);
    EXPECT_EQ(x.SaveToXMLUTF8(text, 0, 0), VLR_NOT_SUPPORTED);
    EXPECT_EQ(x.m_id, 12u);
    EXPECT_EQ(x.m_onEndCalls, 0);
    EXPECT_TRUE(text.empty());
}

TEST(XmlPersistenceTest, ExtendedObjectSpecificPart) {
    SpecificRecord r;
    r.m_plain = 5;
    r.m_special = 70;
    VLStringWCHAR xml;
    ASSERT_EQ(0, r.SaveToXML(xml, 0, XMLLayoutFragment));
    EXPECT_EQ(u"<Specific>\r\n\t<Plain>5</Plain>\r\n\t<Special>7</Special>\r\n</Specific>\r\n", xml);
    // The compact save goes through SaveSpecificPart as well, so Special is again written as 7.
    ASSERT_EQ(0, r.SaveToXMLCompact(xml));
    EXPECT_EQ(u"<Specific><Plain>5</Plain><Special>7</Special></Specific>", xml);
    SpecificRecord back;
    ASSERT_EQ(0, back.LoadFromXML(xml));
    EXPECT_EQ(5u, back.m_plain);
    EXPECT_EQ(70u, back.m_special);
    r.m_failSave = true;
    EXPECT_EQ(VLR_INVALID_DATA, r.SaveToXML(xml, 0, XMLLayoutFragment));
    // The failure comes after Plain was handled, yet neither that row nor the compact text held
    // before may remain in the output.
    EXPECT_EQ(u"", xml);
}

class XmlFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs and different tests apart. The folder is
        // removed before it is created, in case an earlier run with the same id ended without
        // TearDown.
        m_dir =
            stdfs::temp_directory_path() / ("qv_xml_file_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(m_dir);
        stdfs::create_directories(m_dir);
    }
    void TearDown() override { stdfs::remove_all(m_dir); }
    VLStringWCHAR Path(const char* name) const { return UTF8ToWString((m_dir / name).string()); }
    // Counts the entries directly in the folder, which shows whether a save left a temporary file
    // beside its target.
    std::size_t EntryCount() const {
        return static_cast<std::size_t>(
            std::distance(stdfs::directory_iterator(m_dir), stdfs::directory_iterator()));
    }
    stdfs::path m_dir;
};

// Compares the file byte for byte with a stored one, so a change to Fill, to the row order or to
// the layout needs a new golden file. QV_SOURCE_DIR has to come from the build.
TEST_F(XmlFileTest, SavedBytesMatchGoldenFile) {
    SampleRecord r;
    r.Fill();
    const VLStringWCHAR path = Path("record.dat");
    ASSERT_EQ(0, SaveXMLObjectToFile(path, r));
    const std::string golden =
        ReadFile(stdfs::path(QV_SOURCE_DIR) / "common/core/testdata/sample_record.xml");
    // ReadFile gives an empty string for a missing file; stopping here names that cause instead of
    // reporting a content mismatch.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(golden, ReadFile(m_dir / "record.dat"));

    struct stat st {};
    ASSERT_EQ(0, ::stat((m_dir / "record.dat").c_str(), &st));
    // The mask drops the file-type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    SampleRecord back;
    ASSERT_EQ(0, LoadXMLObjectFromFile(path, back));
    r.ExpectEqualValues(back);
}

TEST_F(XmlFileTest, SaveReplacesExistingFile) {
    const VLStringWCHAR path = Path("state.dat");
    // Much longer than the new document, so writing over the old bytes without cutting the file
    // would leave a tail of x characters.
    WriteFile(m_dir / "state.dat", std::string(100000, 'x'));
    InnerRecord r;
    r.m_count = 2;
    r.m_label = u"\u00e9";
    ASSERT_EQ(0, SaveXMLObjectToFile(path, r));
    const std::string bytes = ReadFile(m_dir / "state.dat");
    EXPECT_EQ(std::string(kXMLDeclaration) +
                  "\r\n<Inner>\r\n\t<Count>2</Count>\r\n\t<Label>\xc3\xa9</Label>\r\n</Inner>\r\n",
              bytes);
    EXPECT_EQ(1u, EntryCount());  // no temporary file left behind
}

TEST_F(XmlFileTest, LoadErrorsAndEncodings) {
    InnerRecord r;
    EXPECT_EQ(VLR_INVALID_PARAMETER, LoadXMLObjectFromFile(u"", r));
    EXPECT_EQ(VLR_FILE_NOT_FOUND, LoadXMLObjectFromFile(Path("missing.dat"), r));
    // A folder given as the path reports the same code as a missing file.
    EXPECT_EQ(VLR_FILE_NOT_FOUND, LoadXMLObjectFromFile(UTF8ToWString(m_dir.string()), r));
    EXPECT_EQ(VLR_INVALID_PARAMETER, SaveXMLObjectToFile(u"", r));

    // UTF-8 with a byte-order mark.
    WriteFile(m_dir / "bom8.dat", "\xef\xbb\xbf<Inner><Label>\xc3\xa9</Label></Inner>");
    ASSERT_EQ(0, LoadXMLObjectFromFile(Path("bom8.dat"), r));
    EXPECT_EQ(u"\u00e9", r.m_label);
    // UTF-16 little-endian with its mark.
    std::string utf16 = "\xff\xfe";
    // Writes the low byte first whatever the byte order of the machine: U+20AC becomes AC 20.
    for (char16_t c : VLStringWCHAR(u"<Inner><Count>12</Count><Label>\u20ac</Label></Inner>")) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    WriteFile(m_dir / "utf16.dat", utf16);
    ASSERT_EQ(0, LoadXMLObjectFromFile(Path("utf16.dat"), r));
    EXPECT_EQ(12u, r.m_count);
    EXPECT_EQ(u"\u20ac", r.m_label);
    // One byte after the mark is half a UTF-16 unit, which must be reported and not dropped.
    WriteFile(m_dir / "odd.dat", "\xff\xfe<");
    EXPECT_EQ(VLR_BAD_ENCODING, LoadXMLObjectFromFile(Path("odd.dat"), r));
}

// A save that fails in the middle of writing (file-size limit reached) must
// leave the previous file exactly as it was.
TEST_F(XmlFileTest, FailedWriteKeepsOldFile) {
    const VLStringWCHAR path = Path("salt.dat");
    InnerRecord old;
    old.m_count = 1;
    ASSERT_EQ(0, SaveXMLObjectToFile(path, old));
    const std::string before = ReadFile(m_dir / "salt.dat");

    InnerRecord big;
    // 4096 characters are well past the 1024-byte limit set below, so the write cannot complete.
    big.m_label = VLStringWCHAR(4096, u'z');
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // an error instead, which is the path under test.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered; the hard limit stays, so an ordinary process may raise it
    // again afterwards.
    small.rlim_cur = 1024;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const VLResult r = SaveXMLObjectToFile(path, big);
    // Put back before the result is checked, so that the limit does not also apply to files
    // written by later code in this process.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &saved));
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(VLFailed(r)) << r;
    EXPECT_EQ(before, ReadFile(m_dir / "salt.dat"));
    EXPECT_EQ(1u, EntryCount());

    // A folder that does not exist fails cleanly too.
    EXPECT_TRUE(VLFailed(SaveXMLObjectToFile(Path("no-such-folder/x.dat"), old)));
}

}  // namespace
}  // namespace vl
