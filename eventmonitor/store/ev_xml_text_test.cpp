/*
 * Pins the results of the XML readers and writers and of the hexadecimal decoder, mostly through
 * tables of input, expected code and expected output. Outputs are filled with a stale value before
 * most reads, so a reader that fails without resetting its output is caught. The codes stand as
 * plain numbers: 14 for an empty document or tag or an odd hex length, 45 for data that cannot be
 * read, 7 for a tag that is not properly paired.
 */
#include "eventmonitor/store/ev_xml_text.h"

#include <gtest/gtest.h>

namespace vl::qv::event_monitor {
namespace {

TEST(EventXMLText, StringReader) {
    struct Case {
        const char* doc;
        const char* tag;
        bool unescape;
        VLResult result;
        const char* text;
    };
    const Case cases[] = {
        {"<OBJECTTYPE>4</OBJECTTYPE><TYPE>1</TYPE>", "TYPE", false, 0, "1"},  // bracket is part of the search
        {"<E><GUID/></E>", "GUID", false, 0, ""},
        {"<E><GUID /></E>", "GUID", false, 0, ""},
        {"<E><GUID/><GUID>x</GUID></E>", "GUID", false, 0, ""},  // the first form decides
        {"<E></E>", "GUID", false, 45, ""},
        {"<E><GUID>x</E>", "GUID", false, 7, ""},
        {"</GUID><GUID>x</GUID>", "GUID", false, 7, ""},  // closing tag first
        {"", "GUID", false, 14, ""},
        {"<A>x</A>", "", false, 14, ""},
        {"<A>&amp;lt;</A>", "A", true, 0, "&lt;"},  // unescaped once
        {"<A>&#39;&apos;&quot;&gt;</A>", "A", true, 0, "''\">"},
        {"<A>&nbsp;</A>", "A", true, 45, ""},
        {"<A>&nbsp;</A>", "A", false, 0, "&nbsp;"},
        {"<a>x</a>", "A", false, 45, ""},  // case counts
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(c.result, XMLParseToString(c.doc, c.tag, out, c.unescape)) << c.doc;
        EXPECT_EQ(c.text, out) << c.doc;
    }
}

// One text goes through all three typed readers, since they differ in what they accept: "2" is a
// number but no bool, "yEs" a bool but no number, and 4294967296 fits 64 bits but not 32.
TEST(EventXMLText, TypedReaders) {
    struct Case {
        const char* value;
        VLResult r32;
        std::uint32_t v32;
        VLResult r64;
        VLResult rBool;
        bool b;
    };
    const Case cases[] = {
        {"<N>4294967295</N>", 0, 4294967295u, 0, 45, false},
        {"<N>4294967296</N>", 45, 0, 0, 45, false},
        {"<N>12a</N>", 45, 0, 45, 45, false},
        {"<N/>", 45, 0, 45, 45, false},
        {"<N>-1</N>", 45, 0, 45, 45, false},
        {"<N>1</N>", 0, 1, 0, 0, true},
        {"<N>0</N>", 0, 0, 0, 0, false},
        {"<N>2</N>", 0, 2, 0, 45, false},
        {"<N>yEs</N>", 45, 0, 45, 0, true},
        {"<N>OFF</N>", 45, 0, 45, 0, false},
        {"<N>TRUE</N>", 45, 0, 45, 0, true},
        {"<N>maybe</N>", 45, 0, 45, 45, false},
        {"<M>1</M>", 45, 0, 45, 45, false},
        {"<N>18446744073709551616</N>", 45, 0, 45, 45, false},
    };
    for (const Case& c : cases) {
        std::uint32_t v32 = 7;
        std::uint64_t v64 = 7;
        bool b = true;
        EXPECT_EQ(c.r32, XMLParseToUInt32(c.value, "N", v32)) << c.value;
        EXPECT_EQ(c.v32, v32) << c.value;
        EXPECT_EQ(c.r64, XMLParseToUInt64(c.value, "N", v64)) << c.value;
        // The table has no column for the 64-bit value, so only the reset to 0 on failure is
        // compared; a successful read is checked by its code alone.
        if (c.r64 != 0) {
            EXPECT_EQ(0u, v64) << c.value;
        }
        EXPECT_EQ(c.rBool, XMLParseToBool(c.value, "N", b)) << c.value;
        EXPECT_EQ(c.b, b) << c.value;
    }
}

TEST(EventXMLText, ListAndSetReaders) {
    VLStringListA list{"stale"};
    // Both empty forms give an empty item, the loose "b" between elements is skipped, and the
    // repeated "b" is kept, as a list does not collapse duplicates.
    ASSERT_EQ(0, XMLParseToList("<L><I>b</I><I/><I>a&amp;</I><I />b<I>b</I></L>", "I", list));
    EXPECT_EQ((VLStringListA{"b", "", "a&", "", "b"}), list);
    // No element at all is success for a list, whereas XMLParseToString returns 45 for a missing
    // tag.
    EXPECT_EQ(0, XMLParseToList("<L></L>", "I", list));
    EXPECT_TRUE(list.empty());
    // The first element is good and already collected when the second fails, so the empty list
    // shows that partial results are dropped.
    EXPECT_EQ(45, XMLParseToList("<I>a</I><I>&bad;</I>", "I", list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(14, XMLParseToList("", "I", list));
    // An unclosed element ends the walk with what was read before it.
    EXPECT_EQ(0, XMLParseToList("<I>a</I><I>b", "I", list));
    EXPECT_EQ(VLStringListA{"a"}, list);

    EventNameSet set;
    ASSERT_EQ(0, XMLParseToSet(u"H", set, u"<H>name</H><H>cn</H><H>name</H><H>&lt;</H>"));
    // Four elements give three names: the second "name" collapses, and the unescaped "<" sorts
    // ahead of the letters.
    EXPECT_EQ((EventNameSet{u"<", u"cn", u"name"}), set);
}

TEST(EventXMLText, Writers) {
    EXPECT_EQ("<T>4294967295</T>", XMLElementFromUInt32("T", 4294967295u));
    EXPECT_EQ("<T>-5</T>", XMLElementFromInt32("T", -5));
    EXPECT_EQ("<T>18446744073709551615</T>", XMLElementFromUInt64("T", ~0ull));
    EXPECT_EQ("<T>-9223372036854775808</T>", XMLElementFromInt64("T", INT64_MIN));
    EXPECT_EQ("<T>1</T><T>0</T>", XMLElementFromBool("T", true) + XMLElementFromBool("T", false));
    // The apostrophe is written as "&#39;", one of the two spellings that XMLUnescapeA turns back.
    EXPECT_EQ("<T>&amp;&lt;&gt;&#39;&quot;</T>", XMLElementFromString("&<>'\"", "T"));
    EXPECT_EQ("<T/>", XMLElementFromString("", "T"));
    EXPECT_EQ("", XMLElementFromUInt32("", 1));
}

TEST(EventXMLText, HexDecode) {
    struct Case {
        const char* hex;
        VLResult result;
        // Filled from a string literal, which ends at its first zero byte; a row that expects a
        // zero byte would need an explicit length.
        std::string bytes;
    };
    const Case cases[] = {
        {"0aFF", 0, "\x0A\xFF"}, {"", 0, ""}, {"0aF", 14, ""}, {"0g", 45, ""}, {"01AB", 0, "\x01\xAB"},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(c.result, HexDecode(out, c.hex)) << c.hex;
        EXPECT_EQ(c.bytes, out) << c.hex;
    }
}

}  // namespace
}  // namespace vl::qv::event_monitor
