#include "engine/policy/qv_policy_cache.h"

#include <gtest/gtest.h>

namespace {

using vl::qv::policy::GetAttributeNamesFromLdapFilter;
using vl::qv::policy::ObjectTextSet;

TEST(PolicyCacheFilterNames, NamesTheFilterCompares) {
    const struct {
        const char16_t* pszFilter;
        ObjectTextSet xNames;
    } cases[] = {
        {u"(&(a=1)(b>=2))", {u"a", u"b"}},
        {u"(&(givenName=x)(sn>=y))", {u"givenName", u"sn"}},
        {u"(!(cn=x))", {u"cn"}},
        {u"(|(l<=x)(title~=y)(l=z))", {u"l", u"title"}},
        {u"cn=x", {}},       // no opener before the name
        {u"(a\\=b=1)", {}},  // after the escaped "=", the next one stands at position 1
        {u"(=x)", {}},       // no name
        {u"", {}},
        {u"(cn=a\\>b)(sn=c)", {u"cn", u"sn"}},
        {u"(x>=)", {u"x"}},
        // Blanks the filter takes before a name are not part of it.
        {u"(&\n\t(department=x)\n( title=y))", {u"department", u"title"}},
    };
    for (const auto& c : cases) {
        ObjectTextSet xNames{u"stale"};
        EXPECT_EQ(GetAttributeNamesFromLdapFilter(c.pszFilter, xNames), 0);
        EXPECT_EQ(xNames, c.xNames) << vl::WStringToUTF8(c.pszFilter);
    }
}

// The names of a filter as wide as a search takes, read in one pass: the
// monitors' filters are rebuilt from every policy's filter at each save.
TEST(PolicyCacheFilterNames, AWideFilterIsReadInOnePass) {
    vl::VLStringWCHAR sFilter = u"(|";
    for (int i = 0; i < 100000; ++i) sFilter += u"(cn=u" + vl::MakeWStringFromUInt64(i) + u")";
    sFilter += u"(sn=x))";
    ObjectTextSet xNames;
    EXPECT_EQ(GetAttributeNamesFromLdapFilter(sFilter, xNames), 0);
    EXPECT_EQ(xNames, (ObjectTextSet{u"cn", u"sn"}));
}

}  // namespace
