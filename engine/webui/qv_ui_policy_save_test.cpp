/*
 * Exercises the parsing behind the policy form: a typed date becomes UTC seconds, escaped rule
 * records become an ordered rule list, and a typed LDAP filter is accepted or refused. Small
 * helpers build the inputs and flatten the results, so that each case reads as one line of text.
 * Rules and filters are run both as a save and as a preview, because the two uses differ in which
 * rules they keep and in how they word a refusal.
 */
#include "engine/webui/qv_ui_policy_save.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::policy::QueryRule;
using vl::qv::policy::QueryRuleList;
using vl::qv::ui::ParseScheduleDate;

// Gives a multiple of 86400, so a real date can never equal the -1 that marks a refused one, not
// even a date with a negative result.
std::int64_t Day(std::int64_t y, unsigned m, unsigned d) {
    return vl::DaysFromCivil(y, m, d) * 86400;
}

// Excess days and months carry forward: April has 30 days, so day 31 is May 1, and month 13 of
// 2025 is January 2026. The last case has ten characters and so passes the length rule, but the
// fields sit at fixed positions and the day field then reads "4/", which is not a number.
TEST(ParseScheduleDate, WholeDaysAndMalformedDates) {
    struct Case {
        const char16_t* text;
        std::int64_t expected;
    } cases[] = {
        {u"01/15/2025", Day(2025, 1, 15)},
        {u"04/31/2025", Day(2025, 5, 1)},    // rolls over like the calendar
        {u"13/01/2025", Day(2026, 1, 1)},    // no upper bound on the month
        {u"02/30/2024", Day(2024, 3, 1)},    // leap year
        {u"12-25-1970", Day(1970, 12, 25)},  // separators are not examined
        {u"01/01/1900", Day(1900, 1, 1)},
        {u"4/5/2025", -1},  // not 10 characters
        {u"04/05/25", -1},
        {u"", -1},
        {u"00/10/2025", -1},  // month 0
        {u"10/00/2025", -1},  // day 0
        {u"01/01/1899", -1},  // before 1900
        {u"ab/01/2025", -1},
        {u"01/0x/2025", -1},
        {u"01/01/20x5", -1},
        {u"05/4/2025 ", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseScheduleDate(c.text), c.expected) << vl::WStringToUTF8(c.text);
}

TEST(ParseScheduleDate, TodayIsAWholeUTCDay) {
    // The three checks together pin the value to the midnight that began the current day: a
    // multiple of 86400, not in the future, and less than one day old.
    const std::int64_t nToday = vl::qv::ui::TodayUTC();
    EXPECT_EQ(nToday % 86400, 0);
    EXPECT_LE(nToday, vl::GetTime());
    EXPECT_GT(nToday + 86400, vl::GetTime());
}

// A "QueryList" value as the editor's option carries it: the rule's record
// escaped once more.
VLStringWCHAR Option(const std::u16string& attr, int op, const std::u16string& value) {
    QueryRule x;
    x.m_sAttributeName = attr;
    x.m_nOperator = op;
    x.m_sValue = value;
    VLStringWCHAR sXML, sEscaped;
    // EXPECT is used because the ASSERT macros need a function that returns void. A failure is
    // recorded and the helper still returns a value.
    EXPECT_EQ(x.SaveToXML(sXML, 0, vl::XMLLayoutCompact), 0);
    // The record already escapes the rule's own text, so a value such as <&> is escaped twice by
    // now and the reader has to undo both layers.
    EXPECT_EQ(vl::XMLEscape(sEscaped, sXML), 0);
    return sEscaped;
}

// Walks the list by index, so the order of the rules is part of what is compared. The brackets
// make blanks and empty values visible: " a b " shows as [ a b ].
std::string Rules(QueryRuleList& xRules) {
    std::string s;
    for (std::uint32_t i = 0; i < xRules.GetCount(); ++i) {
        QueryRule x;
        xRules.GetAt(i, x);
        if (!s.empty()) s += '|';
        s += vl::WStringToUTF8(x.m_sAttributeName) + " " + std::to_string(x.m_nOperator) + " [" +
             vl::WStringToUTF8(x.m_sValue) + "]";
    }
    return s;
}

// Blanks are trimmed first and quotes second, with no further trim of blanks, which is why the
// blanks in "\" a b \"" survive. The value "\"\"" is empty after the trim, and whether such a rule
// stays depends on its operator and on the flag given to the reader.
TEST(ReadQueryRules, TrimsDropsAndOrdersTheSubmittedRules) {
    struct Case {
        const char* what;
        std::vector<VLStringWCHAR> values;
        std::string saved;    // empty contains dropped
        std::string preview;  // empty contains kept
    } cases[] = {
        {"blanks then quotes trimmed",
         {Option(u"department", 0, u"  \"abc\"  ")},
         "department 0 [abc]",
         "department 0 [abc]"},
        {"quotes inside blanks stay inside",
         {Option(u"title", 0, u"\" a b \"")},
         "title 0 [ a b ]",
         "title 0 [ a b ]"},
        {"empty contains dropped by the save only", {Option(u"title", 6, u"\"\"")}, "", "title 6 []"},
        {"empty does not contain likewise", {Option(u"title", 7, u" ")}, "", "title 7 []"},
        {"empty equal kept", {Option(u"mail", 0, u"")}, "mail 0 []", "mail 0 []"},
        {"two equal values are one rule",
         {Option(u"department", 0, u"Sales"), Option(u"department", 0, u"Sales")},
         "department 0 [Sales]",
         "department 0 [Sales]"},
        {"ordinal order of the records",
         {Option(u"title", 0, u"x"), Option(u"department", 1, u"HR")},
         "department 1 [HR]|title 0 [x]",
         "department 1 [HR]|title 0 [x]"},
        {"values that do not load and empty values are skipped",
         {u"", u"not xml", u"&lt;Other/&gt;", Option(u"sn", 0, u"<&>")},
         "sn 0 [<&>]",
         "sn 0 [<&>]"},
    };
    for (const Case& c : cases) {
        // The set merges equal strings before the reader runs, and it hands them over in ordinal
        // order. Both the duplicate case and the ordering case rest on this container.
        const std::set<VLStringWCHAR> xValues(c.values.begin(), c.values.end());
        QueryRuleList xSaved, xPreview;
        // Both calls read the same set, so any difference between the two lists comes from the
        // flag alone: true drops an empty contains or does-not-contain rule, false keeps it.
        vl::qv::ui::ReadQueryRules(xValues, true, xSaved);
        vl::qv::ui::ReadQueryRules(xValues, false, xPreview);
        EXPECT_EQ(Rules(xSaved), c.saved) << c.what;
        EXPECT_EQ(Rules(xPreview), c.preview) << c.what;
    }
}

// The form's filter as typed: percent-decoded once more, refused by a save
// and a preview alike, each saying which of them it could not do.
TEST(PolicyFormFilter, RefusedBySaveAndPreviewInTheirOwnWords) {
    using vl::qv::ui::PolicyFormUse;
    // Supplies just the two fields the filter check depends on: which source the form uses, and
    // the text of the filter.
    const auto Form = [](const char16_t* pszSource, const char16_t* pszQuery) {
        return vl::qv::ui::ReadPolicyForm({{u"query_source", pszSource}, {u"ldap_query", pszQuery}});
    };
    VLStringWCHAR sMessage;
    // Decodes to "(department=Sales", whose opening parenthesis at character 1 is never closed.
    const auto xBroken = Form(u"filter", u"%28department%3DSales");
    // The unqualified call is found through its arguments, whose types live in vl::qv::ui.
    EXPECT_TRUE(IsLdapFilterRefused(xBroken, PolicyFormUse::Save, sMessage));
    EXPECT_EQ(vl::WStringToUTF8(sMessage),
              "The policy was not saved: its LDAP filter is not a valid filter (the item that starts at "
              "character 1 has no ')').");
    // The message still holds the save's text here, so this also shows that a refusal replaces
    // what was there.
    EXPECT_TRUE(IsLdapFilterRefused(xBroken, PolicyFormUse::Preview, sMessage));
    EXPECT_EQ(vl::WStringToUTF8(sMessage),
              "The policy cannot be previewed: its LDAP filter is not a valid filter (the item that starts "
              "at character 1 has no ')').");
    // Not in use, or pasted over several lines: taken.
    sMessage.clear();
    // The same broken filter passes, because the source field says that the form uses its rules.
    EXPECT_FALSE(
        IsLdapFilterRefused(Form(u"rules", u"%28department%3DSales"), PolicyFormUse::Save, sMessage));
    // Decodes to "(&", a line feed, a tab, "(cn=a)", a line feed and ")", so white space between
    // the items has to be tolerated.
    EXPECT_FALSE(IsLdapFilterRefused(Form(u"filter", u"%28%26%0A%09%28cn%3Da%29%0A%29"),
                                     PolicyFormUse::Preview, sMessage));
    // The message was cleared before the two accepted calls, so an empty text proves that
    // acceptance writes nothing.
    EXPECT_EQ(sMessage, u"");
}

}  // namespace
