/*
 * Checks the functions that find, read, write, escape and split XML text, in their wide and narrow
 * forms. Most tests run a table of inputs with the expected result code and output, and start the
 * output from a stale value to show that it is replaced. The codes appear as plain numbers: 0 for
 * success, 7 when a tag's forms do not pair up, 14 for arguments that are refused and 45 when
 * there is no match or the content cannot be converted. One test compares the readers with a
 * simple reference search over a large generated set of texts.
 */
#include "common/core/vl_xml.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

// One call of GetXMLElement and its outcome. In the table, value is empty for each failing row,
// because the reader clears its output on failure.
struct ReadCase {
    const char16_t* xml;
    const char16_t* tag;
    bool unescape;
    bool keepTags;
    VLResult result;
    const char16_t* value;
};

// The earliest form of the tag decides, and an opening tag is paired with the first closing tag
// after it, so nested elements of the same name give the inner text up to the first close. An
// opening tag with an attribute does not match, but its closing tag does, which makes the result 7
// and not 45. Case matters. Unescaping and keeping the tags exclude each other and give 14.
TEST(XmlReadTest, FirstOccurrenceRuleTable) {
    const ReadCase cases[] = {
        {u"<a>1</a><a>2</a>", u"a", false, false, 0, u"1"},
        {u"<a/><a>x</a>", u"a", false, false, 0, u""},
        {u"<a/><a>x</a>", u"a", false, true, 0, u"<a/>"},
        {u"<a /><a>x</a>", u"a", false, true, 0, u"<a />"},
        {u"<a>x", u"a", false, false, 7, u""},
        {u"</a><a>x</a>", u"a", false, false, 7, u""},
        {u"<A>x</A>", u"a", false, false, 45, u""},
        {u"<a id=\"1\">x</a>", u"a", false, false, 7, u""},
        {u"<a><a>x</a></a>", u"a", false, false, 0, u"<a>x"},
        {u"<r><a>x</a></r>", u"a", false, true, 0, u"<a>x</a>"},
        {u"<a>x &amp; y</a>", u"a", true, false, 0, u"x & y"},
        {u"<a>x &amp; y</a>", u"a", false, false, 0, u"x &amp; y"},
        {u"<a>&apos;&#39;&quot;&lt;&gt;</a>", u"a", true, false, 0, u"''\"<>"},
        {u"<a>x & y</a>", u"a", true, false, 45, u""},
        {u"<a>x & y</a>", u"a", false, false, 0, u"x & y"},
        {u"<a>&#60;</a>", u"a", true, false, 45, u""},
        {u"<a>x&</a>", u"a", true, false, 45, u""},
        {u"<a>x</a>", u"a", true, true, 14, u""},
        {u"", u"a", false, false, 14, u""},
        {u"<a>x</a>", u"", false, false, 14, u""},
        {u"<b>x</b>", u"a", false, false, 45, u""},
    };
    for (const ReadCase& c : cases) {
        VLStringWCHAR value = u"stale";
        EXPECT_EQ(c.result, GetXMLElement(c.xml, c.tag, value, c.unescape, c.keepTags))
            << WStringToUTF8(c.xml);
        EXPECT_EQ(VLStringWCHAR(c.value), value) << WStringToUTF8(c.xml);
    }
}

// The list reader is more lenient than the single reader: a missing tag or a broken remainder ends
// the list with result 0, and the items found before it are kept. A bad entity is different, as it
// fails the whole call with 45 and drops the good items too.
TEST(XmlReadTest, ListReaderTable) {
    struct ListCase {
        const char16_t* xml;
        bool unescape;
        bool keepTags;
        VLResult result;
        VLStringListW values;
    };
    const ListCase cases[] = {
        {u"<a>1</a><a>2</a>", false, false, 0, {u"1", u"2"}},
        {u"<a/><a>x</a>", false, false, 0, {u"", u"x"}},
        {u"<a/><a>x</a><a />", false, true, 0, {u"<a/>", u"<a>x</a>", u"<a />"}},
        {u"<a>x", false, false, 0, {}},
        {u"</a><a>x</a>", false, false, 0, {}},
        {u"<a>1</a><a>2", false, false, 0, {u"1"}},
        {u"<b>1</b>", false, false, 0, {}},
        {u"<a>&lt;</a><a>&amp;</a>", true, false, 0, {u"<", u"&"}},
        {u"<a>&lt;</a><a>&bad;</a>", true, false, 45, {}},
        {u"<a>1</a>", true, true, 14, {}},
    };
    for (const ListCase& c : cases) {
        VLStringListW values{u"stale"};
        EXPECT_EQ(c.result, GetXMLElementList(c.xml, u"a", values, c.unescape, c.keepTags))
            << WStringToUTF8(c.xml);
        EXPECT_EQ(c.values, values) << WStringToUTF8(c.xml);
    }
    VLStringListW values;
    // Empty text is refused as an argument, unlike text that has no matching element.
    EXPECT_EQ(14, GetXMLElementList(u"", u"a", values));
}

// The first-occurrence rule as first written: the first place of each of the
// four forms, compared. The readers must give what it gives on any text.
struct RuleMatch {
    int kind;  // 0 empty form, 1 element, 2 not found, 3 malformed
    // Offsets into the searched text, with the end positions one past the last character. The
    // inner pair is used for kind 1 only; end is where the search for the next item starts.
    std::size_t begin, innerBegin, innerEnd, end;
};

// Relies on npos being the largest size_t, so a form that is absent compares as later than one
// that was found, and two absent forms never count as less than each other.
RuleMatch FirstOccurrenceRule(const std::string& xml, const std::string& tag, std::size_t from) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">", empty = "<" + tag + "/>",
                      spaced = "<" + tag + " />";
    const std::size_t pOpen = xml.find(open, from), pClose = xml.find(close, from),
                      pEmpty = xml.find(empty, from), pSpaced = xml.find(spaced, from);
    if (pEmpty < pSpaced && pEmpty < pOpen) return {0, pEmpty, 0, 0, pEmpty + empty.size()};
    if (pSpaced < pEmpty && pSpaced < pOpen) return {0, pSpaced, 0, 0, pSpaced + spaced.size()};
    // The first closing tag must lie after the opening tag. For a stray close followed by a
    // complete element, the close is at 0 and the open at 4, so this test fails and the result is
    // kind 3.
    if (pOpen < pEmpty && pOpen < pSpaced && pClose != std::string::npos && pClose > pOpen)
        return {1, pOpen, pOpen + open.size(), pClose, pClose + close.size()};
    if (pOpen == std::string::npos && pClose == std::string::npos && pEmpty == std::string::npos &&
        pSpaced == std::string::npos)
        return {2, 0, 0, 0, 0};
    return {3, 0, 0, 0, 0};
}

TEST(XmlReadTest, ReadersFollowTheFirstOccurrenceRuleOnEveryShortText) {
    // Every text of up to five pieces, pieces chosen so that forms overlap,
    // nest, lead each other and come half written.
    const std::vector<std::string> pieces = {"<a>", "</a>", "<a/>", "<a />", "<ab>", "</ab>",
                                             "<a",  "/>",   ">",    "x",     " "};
    std::vector<std::string> texts = {""};
    // Each pass extends only the texts added by the previous one, held between from and to, by
    // each of the 11 pieces. The size is taken before adding because the vector grows in the loop:
    // it goes 1, 12, 133, 1464, 16105, 177156.
    for (std::size_t len = 0, from = 0; len < 5; ++len) {
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i)
            for (const std::string& piece : pieces) texts.push_back(texts[i] + piece);
        from = to;
    }
    // The text is named by each assertion: a SCOPED_TRACE per text (177,156
    // of them) cost more than the readers.
    for (const std::string& text : texts) {
        const RuleMatch rule = FirstOccurrenceRule(text, "a", 0);
        // Empty text is refused before any search, so it needs its own code here; the reference
        // rule would call it not found.
        const VLResult expected = text.empty() ? 14 : rule.kind <= 1 ? 0 : rule.kind == 2 ? 45 : 7;
        std::string inner;
        ASSERT_EQ(expected, GetXMLElementA(text, "a", inner)) << text;
        // The narrow reader returns the text between the tags, which is empty for the two empty
        // forms as well as for failures.
        ASSERT_EQ(rule.kind == 1 ? text.substr(rule.innerBegin, rule.innerEnd - rule.innerBegin) : "", inner)
            << text;
        VLStringWCHAR whole;
        const VLStringWCHAR wide = UTF8ToWString(text);
        // The wide reader is asked to keep the tags, so here the whole element is compared,
        // including the empty forms.
        ASSERT_EQ(expected, GetXMLElement(wide, u"a", whole, false, true)) << text;
        ASSERT_EQ(rule.kind <= 1 ? text.substr(rule.begin, rule.end - rule.begin) : "", WStringToUTF8(whole))
            << text;

        VLStringListA expectedList;
        // Applies the rule again from the end of each match until it finds nothing or something
        // malformed. An element of 8 characters followed by an empty form gives the ranges 0 to 8
        // and 8 to 12.
        for (RuleMatch m = rule; !text.empty() && m.kind <= 1; m = FirstOccurrenceRule(text, "a", m.end))
            expectedList.push_back(text.substr(m.begin, m.end - m.begin));
        VLStringListW list;
        GetXMLElementList(wide, u"a", list, false, true);
        VLStringListA narrowed;
        for (const VLStringWCHAR& item : list) narrowed.push_back(WStringToUTF8(item));
        ASSERT_EQ(expectedList, narrowed) << text;
    }
}

// A number may have a space before it but not after it. Failure sets the output to 0, as the
// second call shows. A negative number wraps in the unsigned reader, but 4294967296 is out of
// range and gives 45. An unclosed element keeps its own code 7.
TEST(XmlReadTest, TypedReaders) {
    std::uint32_t u32 = 9;
    EXPECT_EQ(0, GetXMLElementUInt32(u"<n> 7</n>", u"n", u32));
    EXPECT_EQ(7u, u32);
    EXPECT_EQ(45, GetXMLElementUInt32(u"<n>7 </n>", u"n", u32));
    EXPECT_EQ(0u, u32);
    EXPECT_EQ(45, GetXMLElementUInt32(u"<n></n>", u"n", u32));
    EXPECT_EQ(45, GetXMLElementUInt32(u"<n>4294967296</n>", u"n", u32));
    EXPECT_EQ(0, GetXMLElementUInt32(u"<n>-5</n>", u"n", u32));
    EXPECT_EQ(4294967291u, u32);
    EXPECT_EQ(7, GetXMLElementUInt32(u"<n>7", u"n", u32));

    std::int32_t i32 = 0;
    // Both ends of each signed type are tried: the lowest value is accepted and one above the
    // highest is refused.
    EXPECT_EQ(0, GetXMLElementInt32(u"<n>-2147483648</n>", u"n", i32));
    EXPECT_EQ(INT32_MIN, i32);
    EXPECT_EQ(45, GetXMLElementInt32(u"<n>2147483648</n>", u"n", i32));

    std::int64_t i64 = 0;
    EXPECT_EQ(0, GetXMLElementInt64(u"<n>-9223372036854775808</n>", u"n", i64));
    EXPECT_EQ(INT64_MIN, i64);
    EXPECT_EQ(45, GetXMLElementInt64(u"<n>9223372036854775808</n>", u"n", i64));
    EXPECT_EQ(45, GetXMLElementInt64(u"<n>1.5</n>", u"n", i64));

    std::uint64_t u64 = 0;
    EXPECT_EQ(0, GetXMLElementUInt64(u"<n>18446744073709551615</n>", u"n", u64));
    EXPECT_EQ(UINT64_MAX, u64);
    EXPECT_EQ(0, GetXMLElementUInt64Alt(u"<n>+12</n>", u"n", u64));
    EXPECT_EQ(12u, u64);
}

TEST(XmlReadTest, BoolReader) {
    const struct {
        const char16_t* text;
        VLResult result;
        bool value;
    } cases[] = {{u"1", 0, true},   {u"0", 0, false},      {u"TRUE", 0, true}, {u"Off", 0, false},
                 {u"yes", 0, true}, {u"No", 0, false},     {u"on", 0, true},   {u"false", 0, false},
                 {u"2", 45, false}, {u"maybe", 45, false}, {u"", 45, false}};
    for (const auto& c : cases) {
        // Starts from the opposite of the expected value, so the reader must write it in each
        // case, including false on failure.
        bool value = !c.value;
        EXPECT_EQ(c.result, GetXMLElementBool(u"<b>" + VLStringWCHAR(c.text) + u"</b>", u"b", value))
            << WStringToUTF8(c.text);
        EXPECT_EQ(c.value, value) << WStringToUTF8(c.text);
    }
}

// Flags 0 writes the element alone and ignores depth. Flag 1 indents it and ends the line, flag 2
// puts the value on its own line one level deeper, and flag 4 puts it there without indentation.
// With escaping off, flag 2 gives the same text as flag 4. Flags 2 and 4 together are refused when
// escaping is on, and so is a negative depth; refusal shows as an empty string.
TEST(XmlWriteTest, LayoutTable) {
    const struct {
        const char16_t* value;
        std::int32_t depth;
        std::uint32_t flags;
        bool escape;
        const char16_t* expected;
    } cases[] = {
        {u"abc", 2, 0, true, u"<a>abc</a>"},
        {u"abc", 2, 1, true, u"\t\t<a>abc</a>\r\n"},
        {u"abc", 2, 2, true, u"\t\t<a>\r\n\t\t\tabc\r\n\t\t</a>\r\n"},
        {u"abc", 2, 4, true, u"\t\t<a>\r\nabc\t\t</a>\r\n"},
        {u"", 2, 1, true, u"\t\t<a/>\r\n"},
        {u"", 2, 0, true, u"<a/>"},
        {u"abc", 0, 1, true, u"<a>abc</a>\r\n"},
        {u"abc", -1, 1, true, u""},
        {u"abc", 1, 6, true, u""},
        {u"abc", 1, 6, false, u"\t<a>\r\nabc\t</a>\r\n"},
        {u"abc", 1, 2, false, u"\t<a>\r\nabc\t</a>\r\n"},
        {u"abc", 1, 9, true, u"\t<a>abc</a>\r\n"},  // only the three low bits count
        {u"x<&>'\"", 0, 0, true, u"<a>x&lt;&amp;&gt;&#39;&quot;</a>"},
        {u"x<y", 0, 0, false, u"<a>x<y</a>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VLStringWCHAR(c.expected), PutXMLElement(c.value, u"a", c.depth, c.flags, c.escape))
            << WStringToUTF8(c.value) << " flags " << c.flags;
    }
    // An empty tag also yields an empty string, as there is no result code to report it.
    EXPECT_EQ(u"", PutXMLElement(u"x", u"", 0, 0, true));
    EXPECT_EQ(u"\t<n>-5</n>\r\n", PutXMLElementInt32(-5, u"n", 1, 1));
    EXPECT_EQ(u"<n>4294967295</n>", PutXMLElementUInt32Flat(UINT32_MAX, u"n"));
    EXPECT_EQ(u"<n>-9223372036854775808</n>", PutXMLElementInt64(INT64_MIN, u"n", 0, 0));
    EXPECT_EQ(u"<n>18446744073709551615</n>", PutXMLElementUInt64Flat(UINT64_MAX, u"n"));
    EXPECT_EQ(u"<n>-9223372036854775808</n>", PutXMLElementInt64Flat(INT64_MIN, u"n"));
    EXPECT_EQ(u"<t>1765689000</t>", PutXMLElementInt64Flat(1765689000, u"t"));
    EXPECT_EQ(u"<b>1</b>", PutXMLElementBool(true, u"b", 0, 0));
    EXPECT_EQ(u"<s>&amp;</s>", PutXMLElementString(u"&", u"s", true));
}

TEST(XmlEscapeTest, EscapeUnescapeInPlace) {
    VLStringWCHAR text = u"a&b<c>d'e\"f\t\u00e9";
    // Source and destination are the same string, so the functions must not overwrite characters
    // they still have to read.
    EXPECT_EQ(0, XMLEscape(text, text));
    EXPECT_EQ(u"a&amp;b&lt;c&gt;d&#39;e&quot;f\t\u00e9", text);
    EXPECT_EQ(0, XMLUnescape(text, text));
    EXPECT_EQ(u"a&b<c>d'e\"f\t\u00e9", text);

    VLStringWCHAR out = u"kept";
    EXPECT_EQ(45, XMLUnescape(out, u"&nbsp;"));
    // A failed unescape leaves the destination as it was, unlike the element readers, which clear
    // it.
    EXPECT_EQ(u"kept", out);
    EXPECT_EQ(0, XMLUnescape(out, u""));
    EXPECT_EQ(u"", out);

    std::string narrow;
    EXPECT_EQ(0, XMLEscapeA(narrow, "<\xc3\xa9&>"));
    EXPECT_EQ("&lt;\xc3\xa9&amp;&gt;", narrow);
}

// Runs each case through the narrow and the wide splitter, which must agree. A delimiter at either
// end gives an empty piece there, so n matches make n + 1 pieces; empty text is the exception and
// gives none. Matches do not overlap: aaaa split at aa has two matches and three empty pieces.
TEST(XmlSplitTest, WideAndNarrowSplitters) {
    const struct {
        const char* text;
        const char* delimiter;
        VLResult result;
        VLStringListA pieces;
    } cases[] = {
        {"a,,b", ",", 0, {"a", "", "b"}},
        {"a,b,", ",", 0, {"a", "b", ""}},
        {",a", ",", 0, {"", "a"}},
        {"abc", ",", 0, {"abc"}},
        {"", ",", 0, {}},
        {"a,b", "", 14, {}},
        {"aaaa", "aa", 0, {"", "", ""}},
        {"x::y::", "::", 0, {"x", "y", ""}},
    };
    for (const auto& c : cases) {
        VLStringListA narrow{"stale"};
        EXPECT_EQ(c.result, SplitString(narrow, c.text, c.delimiter)) << c.text;
        EXPECT_EQ(c.pieces, narrow) << c.text;
        VLStringListW wide{u"stale"};
        EXPECT_EQ(c.result, SplitWString(Latin1ToWString(c.delimiter), Latin1ToWString(c.text), wide))
            << c.text;
        // Stops before the loop indexes both lists by the same position.
        ASSERT_EQ(c.pieces.size(), wide.size()) << c.text;
        for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(Latin1ToWString(c.pieces[i]), wide[i]);
    }
    VLOffsetList positions;
    EXPECT_EQ(0, FindAllOccurrences(positions, u"aaaa", u"aa"));
    // The search goes on after the end of a match, so position 1 is not reported.
    EXPECT_EQ((VLOffsetList{0, 2}), positions);
    EXPECT_EQ(0, FindAllOccurrencesVectorA("a.b.c", ".", positions));
    EXPECT_EQ((VLOffsetList{1, 3}), positions);
    VLStringListA pieces;
    // A delimiter length of 0 is refused, whatever the positions are.
    EXPECT_EQ(14, SplitAtPositionsVectorA("a.b", positions, 0, pieces));
    // A position not beyond the previous piece's end gives an empty piece.
    EXPECT_EQ(0, SplitAtPositionsVectorA("abcdef", VLOffsetList{2, 1, 40}, 1, pieces));
    // The piece before position 2 is ab. Position 1 lies before the next start, 3, so its piece is
    // empty, but the start moves back to 1 + 1 = 2. Position 40 is cut to the end of the text and
    // gives cdef, and the start after it is past the end, which leaves a last empty piece.
    EXPECT_EQ((VLStringListA{"ab", "", "cdef", ""}), pieces);
    VLStringListW widePieces;
    EXPECT_EQ(0, SplitAtPositions(u"a.b", VLOffsetList{1}, widePieces, 1));
    EXPECT_EQ((VLStringListW{u"a", u"b"}), widePieces);
}

TEST(XmlNarrowTest, NarrowSet) {
    std::string value;
    // The narrow reader has no unescape option and returns the entity as it stands in the text.
    EXPECT_EQ(0, GetXMLElementA("<a>x &amp; y</a>", "a", value));
    EXPECT_EQ("x &amp; y", value);
    EXPECT_EQ(0, GetXMLElementA("<a /><a>x</a>", "a", value));
    EXPECT_EQ("", value);
    EXPECT_EQ(7, GetXMLElementA("<a>x", "a", value));
    EXPECT_EQ(45, GetXMLElementA("<b/>", "a", value));
    EXPECT_EQ(14, GetXMLElementA("", "a", value));

    std::uint32_t u32 = 0;
    EXPECT_EQ(0, GetXMLElementUInt32A("<n>42</n>", "n", u32));
    EXPECT_EQ(42u, u32);
    std::int32_t i32 = 0;
    EXPECT_EQ(0, GetXMLElementInt32A("<n>-42</n>", "n", i32));
    EXPECT_EQ(-42, i32);
    EXPECT_EQ(45, GetXMLElementInt32A("<n>4x</n>", "n", i32));
    std::uint64_t u64 = 0;
    EXPECT_EQ(0, GetXMLElementUInt64A("<n>18446744073709551615</n>", "n", u64));
    EXPECT_EQ(UINT64_MAX, u64);

    VLStringListA list;
    // The unclosed last item ends the list without an error, as in the wide list reader.
    EXPECT_EQ(0, GetXMLElementListA("<i>1</i><i/><i>2", "i", list));
    EXPECT_EQ((VLStringListA{"1", ""}), list);

    EXPECT_EQ("<a>&lt;b&gt;</a>", PutXMLElementA("<b>", "a", true));
    EXPECT_EQ("<a><b></a>", PutXMLElementStringA("<b>", "a", false));
    EXPECT_EQ("<a/>", PutXMLElementA("", "a", true));
    EXPECT_EQ("", PutXMLElementA("x", "", true));
    EXPECT_EQ("<n>-1</n>", PutXMLElementInt32A(-1, "n"));
    EXPECT_EQ("<n>4294967295</n>", PutXMLElementUInt32A(UINT32_MAX, "n"));
    EXPECT_EQ("<n>18446744073709551615</n>", PutXMLElementUInt64A(UINT64_MAX, "n"));
    EXPECT_EQ(-17, UTF8ToLong(" -17"));
    // The plain conversions stop at the first character that is no digit, whereas the element
    // readers refuse such text: 4x gave 45 above.
    EXPECT_EQ(5u, UTF8ToUInt64("5abc"));
}

}  // namespace
}  // namespace vl
