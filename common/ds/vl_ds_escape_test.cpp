#include "common/ds/vl_ds_escape.h"

#include <gtest/gtest.h>

namespace vl::ds {
namespace {

struct EscapeCase {
    std::u16string sIn, sOut;
};

TEST(LDAPFilterEscape, Table) {
    const EscapeCase kCases[] = {
        {u"*", u"\\2a"},
        {u"(", u"\\28"},
        {u")", u"\\29"},
        {u"\\", u"\\5c"},
        {std::u16string(u"a\0b", 3), u"a\\00b"},
        {u"a*b(c)d\\e", u"a\\2ab\\28c\\29d\\5ce"},
        {u"\u00e9\u20ac\U0001F600", u"\u00e9\u20ac\U0001F600"},  // travels as UTF-8, unescaped
        {u"Jane Doe", u"Jane Doe"},
        {u"", u""},
        {u"*)(objectClass=*", u"\\2a\\29\\28objectClass=\\2a"},
    };
    for (const auto& c : kCases) EXPECT_EQ(EscapeLDAPFilterValue(c.sIn), c.sOut);
}

// A name mask keeps its wildcards, a run of them as one (a filter takes no
// two in a row), and can add nothing else to the filter.
TEST(LDAPFilterEscape, Mask) {
    const EscapeCase kCases[] = {
        {u"a*", u"a*"},
        {u"a**", u"a*"},
        {u"***", u"*"},
        {u"*a**b*", u"*a*b*"},
        {u"a\\*b", u"a\\5c*b"},
        {u"(x)*", u"\\28x\\29*"},
        {u"*)(cn=*", u"*\\29\\28cn=*"},
        {u"", u""},
    };
    for (const auto& c : kCases) EXPECT_EQ(EscapeLDAPFilterMask(c.sIn), c.sOut);
}

TEST(LDAPFilterEscape, Bytes) {
    const std::string sGUID("\x01\xff\x00\x2a", 4);
    EXPECT_EQ(EscapeLDAPFilterBytes(sGUID), u"\\01\\ff\\00\\2a");
    EXPECT_EQ(EscapeLDAPFilterBytes(nullptr, 3), u"");
}

TEST(DNValueEscape, Table) {
    const EscapeCase kCases[] = {
        {u"Doe, Jane", u"Doe\\, Jane"},
        {u"a+b", u"a\\+b"},
        {u"\"q\"", u"\\\"q\\\""},
        {u"a\\b", u"a\\\\b"},
        {u"<a>;b=c", u"\\<a\\>\\;b\\=c"},
        {u" x ", u"\\ x\\ "},
        {u"#x#", u"\\#x#"},
        {u"*()", u"*()"},
        {std::u16string(u"a\0", 2), u"a\\00"},
        {u"\u00e9", u"\u00e9"},
        {u"", u""},
    };
    for (const auto& c : kCases) EXPECT_EQ(EscapeDNValue(c.sIn), c.sOut);
}

}  // namespace
}  // namespace vl::ds
