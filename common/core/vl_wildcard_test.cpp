#include "common/core/vl_wildcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl {
namespace {

struct Case {
    std::u16string text;
    std::u16string pattern;
    bool ignoreCase;
    bool prefixRule;  // WildcardMatchW
    bool whole;       // WildcardMatchWholeW
};

TEST(Wildcard, WideTable) {
    const std::vector<Case> cases = {
        // Empty text or pattern never matches.
        {u"", u"*", true, false, false},
        {u"a", u"", true, false, false},
        {u"", u"", true, false, false},
        // Star and question mark.
        {u"anything", u"*", false, true, true},
        {u"a", u"?", false, true, true},
        {u"abc", u"?", false, true, false},
        {u"abc", u"a?c", false, true, true},
        {u"ac", u"a?c", false, false, false},
        {u"abcd", u"a*d", false, true, true},
        {u"aXbXc", u"a*b*c", false, true, true},
        {u"aab", u"*ab", false, true, true},
        {u"abab", u"*ab", false, true, true},
        // The prefix rule: the text need not be used up.
        {u"abc", u"ab", false, true, false},
        {u"abcd", u"a*c", false, true, false},
        {u"a.txt.bak", u"*.txt", false, true, false},
        {u"ab", u"abc", false, false, false},
        {u"base-20240101-000000.log.bak", u"base-\?\?\?\?\?\?\?\?-\?\?\?\?\?\?.log", true, true, false},
        {u"base-20240101-000000.log", u"base-\?\?\?\?\?\?\?\?-\?\?\?\?\?\?.log", true, true, true},
        // Alternatives.
        {u"b", u"a|b", false, true, true},
        {u"c", u"a|b", false, false, false},
        {u"b", u"a||b", false, true, true},
        {u"a", u"|||", false, false, false},
        {u"x.log", u"*.txt|*.log", false, true, true},
        // A backslash does not protect "|".
        {u"a|b", u"a\\|b", false, false, false},
        {u"b", u"a\\|b", false, true, true},
        // Escapes.
        {u"\t", u"\\t", false, true, true},
        {u"a\nb", u"a\\nb", false, true, true},
        {u"\a\b\f\r\v", u"\\a\\b\\f\\r\\v", false, true, true},
        {u"*", u"\\*", false, true, true},
        {u"x", u"\\*", false, false, false},
        {u"?", u"\\?", false, true, true},
        {u"\\", u"\\\\", false, true, true},
        {u"q", u"\\q", false, true, true},
        {u"a", u"a\\", false, false, false},    // lone trailing backslash fails
        {u"a", u"a\\|a", false, true, true},    // ... but the next alternative is tried
        {u"ab", u"a\\b", false, false, false},  // "\b" is 0x08, not the letter b
        // With ignore case an upper-case escape letter reads as its lower case.
        {u"\n", u"\\N", true, true, true},
        {u"N", u"\\N", false, true, true},
        // Square brackets are ordinary characters.
        {u"[ab]c", u"[ab]", false, true, false},
        {u"a", u"[ab]", false, false, false},
        // Case.
        {u"ABC", u"abc", false, false, false},
        {u"ABC", u"abc", true, true, true},
        {u"\u00C9T\u00C9", u"\u00E9t*", true, true, true},
        {u"\u00C9T\u00C9", u"\u00E9t*", false, false, false},
    };
    for (const auto& c : cases) {
        const std::string shown = WStringToUTF8(c.text) + "' ~ '" + WStringToUTF8(c.pattern) + "'";
        EXPECT_EQ(WildcardMatchW(c.text, c.pattern, c.ignoreCase), c.prefixRule) << "prefix '" << shown;
        EXPECT_EQ(WildcardMatchWholeW(c.text, c.pattern, c.ignoreCase), c.whole) << "whole '" << shown;
    }
}

TEST(Wildcard, NarrowIsAlwaysCaseInsensitive) {
    EXPECT_TRUE(WildcardMatch("TEXT/HTML", "text/*"));
    EXPECT_TRUE(WildcardMatch("Multipart/Form-Data; boundary=x", "multipart/*"));
    EXPECT_FALSE(WildcardMatch("application/json", "text/*|multipart/*"));
    EXPECT_TRUE(WildcardMatch("text/plain; charset=utf-8", "text/plain"));  // prefix rule
    EXPECT_FALSE(WildcardMatchWhole("text/plain; charset=utf-8", "text/plain"));
    EXPECT_TRUE(WildcardMatchWhole("TEXT/PLAIN", "text/*"));
    EXPECT_FALSE(WildcardMatch("", "*"));
    EXPECT_FALSE(WildcardMatch("a", ""));
    // Bytes above 0x7F are compared as they are (UTF-8 stays intact).
    EXPECT_TRUE(WildcardMatch("\xC3\xA9t\xC3\xA9", "\xC3\xA9*"));
    EXPECT_FALSE(WildcardMatch("\xC3\x89", "\xC3\xA9"));
}

TEST(Wildcard, WholeMatchBacktracksOverLongNames) {
    // Many stars against a long name: must finish and give the right answer.
    const std::u16string text(2000, u'a');
    EXPECT_TRUE(WildcardMatchWholeW(text, u"*a*a*a*a*a", false));
    EXPECT_FALSE(WildcardMatchWholeW(text, u"*a*a*a*a*b", false));
    EXPECT_TRUE(WildcardMatchWholeW(u"RuntimeConfig-20240101-000000.cfg", u"RuntimeConfig*.*", false));
    EXPECT_FALSE(WildcardMatchWholeW(u"RuntimeConfig", u"RuntimeConfig*.*", false));
}

}  // namespace
}  // namespace vl
