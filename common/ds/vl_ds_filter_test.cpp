// The filter checker against the searches it guards: what it passes composes
// into a search filter and libldap encodes it, even at the depth bound on a
// thread far smaller than any search runs on; what it refuses says where.
#include "common/ds/vl_ds_filter.h"

#include <lber.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "common/ds/vl_ds_search.h"
#include "common/ds/vl_ds_vocabulary.h"

// libldap's filter encoder, the one ldap_search_ext runs (exported, not in
// its public header).
extern "C" int ldap_pvt_put_filter(BerElement* pBer, const char* pszFilter);

namespace {

using vl::VLStringWCHAR;

bool LibldapEncodes(const VLStringWCHAR& sFilter) {
    BerElement* pBer = ber_alloc_t(LBER_USE_DER);
    const int rc = ldap_pvt_put_filter(pBer, vl::WStringToUTF8(sFilter).c_str());
    ber_free(pBer, 1);
    return rc == 0;
}

TEST(LdapFilterChecker, AcceptsWhatEverySearchEncodes) {
    for (const char16_t* psz : {
             u"(department=Sales)",
             u"(&(objectClass=user)(|(department=A)(department=B)))",
             u"(!(department=A))",
             u"(cn=a*b*)",
             u"(cn=*)",
             u"(cn=*a*b*)",
             u"(cn=)",
             u"(cn=a\\29b\\2A)",
             u"(cn=a=b)",
             u"(cn=a b)",
             u"(cn=\u00e9\U0001F600)",
             u"(memberOf:1.2.840.113556.1.4.1941:=CN=g)",
             u"(userAccountControl:1.2.840.113556.1.4.803:=512)",
             u"(:dn:2.4.6.8.10:=x)",
             u"(:caseExactMatch:=x)",
             u"(cn:=x)",
             u"(cn:DN:=x)",
             u"(ou:dn:caseIgnoreMatch:=x)",
             u"(uSNChanged>=10)",
             u"(uSNChanged<=10)",
             u"(cn~=smith)",
             u"( & (cn=a) ( sn=b) )",
             u"(&(cn=a) )",
             u"(cn;lang-en=a)",
             u"(2.5.4.3=a)",
             u"(msDS-UserPasswordExpiryTimeComputed>=1)",
             // Tabs and line breaks where libldap skips blanks: a filter
             // pasted over several lines.
             u"(&\t(cn=Administrator))",
             u"(&\n(cn=a)\n(cn=b)\n)",
             u"(|\n\t(cn=a)\n\t(!\n\t\t(cn=b)))",
             u"(\tcn=a)",
             u"(\n&(cn=a))",
         }) {
        SCOPED_TRACE(vl::WStringToUTF8(psz));
        VLStringWCHAR sWhy;
        EXPECT_TRUE(vl::ds::CheckLDAPFilter(psz, sWhy)) << vl::WStringToUTF8(sWhy);
        EXPECT_TRUE(LibldapEncodes(psz));
        // As the policy searches take it: whole, and inside their own terms.
        VLStringWCHAR sComposed;
        EXPECT_EQ(vl::ds_ad::ComposeSearchFilter(vl::ds::ds_object_category_user, u"", psz, sComposed), 0);
        EXPECT_TRUE(LibldapEncodes(sComposed)) << vl::WStringToUTF8(sComposed);
        const VLStringWCHAR sWrapped = u"(&(name=x)" + VLStringWCHAR(psz) + u")";
        EXPECT_EQ(vl::ds_ad::ComposeSearchFilter(vl::ds::ds_object_category_user, sWrapped, u"", sComposed),
                  0);
        EXPECT_TRUE(LibldapEncodes(sComposed)) << vl::WStringToUTF8(sComposed);
    }
}

TEST(LdapFilterChecker, RefusesWithTheReasonAndWhere) {
    const struct {
        const char16_t* pszFilter;
        const char* pszWhy;
    } kRefused[] = {
        {u"", "the filter is empty"},
        {u"   ", "the filter is empty"},
        {u" (cn=a)", "the filter begins with a space: an LDAP filter begins with its '('"},
        {u"(cn=a) ", "the filter ends in a space after its last ')', at character 7"},
        {u"department=Sales", "an LDAP filter is enclosed in parentheses: type (department=Sales)"},
        {u"cn=a)(objectClass=*", "an LDAP filter is enclosed in parentheses, and character 1 is not a '('"},
        {u"(department=Sales", "the item that starts at character 1 has no ')'"},
        {u"(&(department=Sales)(title=Manager)", "the item that starts at character 1 has no ')'"},
        {u"(&(department=Sales", "the item that starts at character 3 has no ')'"},
        {u"(department=Sales))", "character 19 is a ')' without its '('"},
        {u"(cn=a) (cn=b)", "there is text after the filter's last ')', at character 8"},
        {u"(department)", "the item that starts at character 1 has no '='"},
        {u"(=Sales)", "the item that starts at character 1 has no attribute name before its '='"},
        {u"(>=1)", "the item that starts at character 1 has no attribute name before its '>='"},
        {u"(depart ment=x)", "character 8 cannot be part of an attribute name"},
        {u"(cn_x=a)", "character 4 cannot be part of an attribute name"},
        {u"(2cn=a)", "character 3 cannot be part of an attribute name"},
        {u"(cn;=a)", "character 4 cannot be part of an attribute name"},
        {u"(1..2=a)", "character 4 cannot be part of an attribute name"},
        {u"(&)", "the '&' at character 2 needs a filter in parentheses after it"},
        {u"(|)", "the '|' at character 2 needs a filter in parentheses after it"},
        {u"(!(cn=a)(cn=b))", "the '!' at character 2 takes exactly one filter"},
        {u"(!(cn=a) )", "character 9 is where the ')' of the item that starts at character 1 was expected"},
        {u"(!(cn=a)\n)", "character 9 is where the ')' of the item that starts at character 1 was expected"},
        {u"(&\r\n(cn=a))",
         "character 3 is where a filter in parentheses or the ')' of the item that starts at "
         "character 1 was expected"},
        {u"\t(cn=a)", "the filter begins with a space: an LDAP filter begins with its '('"},
        {u"(cn=a)\n", "the filter ends in a space after its last ')', at character 7"},
        {u"(!cn=a)",
         "character 3 is where a filter in parentheses or the ')' of the item that starts at "
         "character 1 was expected"},
        {u"(cn=a(b))", "character 6 is a '(' inside a value (write it as \\28)"},
        {u"(cn=\\zz)",
         "the '\\' at character 5 is not followed by two hexadecimal digits (write a '\\' as \\5c)"},
        {u"(cn=\\4)",
         "the '\\' at character 5 is not followed by two hexadecimal digits (write a '\\' as \\5c)"},
        {u"(cn=a\\)",
         "the '\\' at character 6 is not followed by two hexadecimal digits (write a '\\' as \\5c)"},
        {u"(cn=\\(b)",
         "the '\\' at character 5 is not followed by two hexadecimal digits (write a '\\' as \\5c)"},
        {u"(cn>=a*)", "character 7 is a '*', a wildcard only '=' takes (write a '*' as \\2a)"},
        {u"(cn:=a*)", "character 7 is a '*', a wildcard only '=' takes (write a '*' as \\2a)"},
        {u"(cn=a**)", "character 7 is a second '*' in a row"},
        {u"(:=x)",
         "the item that starts at character 1 names neither an attribute nor a matching rule before "
         "its ':='"},
        {u"(:dn:=x)",
         "the item that starts at character 1 names neither an attribute nor a matching rule "
         "before its ':='"},
        {u"(cn::=x)", "character 4 cannot be part of a matching rule"},
        {u"(cn:x.y:=a)", "character 6 cannot be part of a matching rule"},
        {u"(cn:dn:1.2:3:=a)",
         "character 11 is a ':' too many: an extensible match is attribute:dn:rule:=value"},
    };
    for (const auto& x : kRefused) {
        SCOPED_TRACE(vl::WStringToUTF8(x.pszFilter));
        VLStringWCHAR sWhy;
        EXPECT_FALSE(vl::ds::CheckLDAPFilter(x.pszFilter, sWhy));
        EXPECT_EQ(vl::WStringToUTF8(sWhy), x.pszWhy);
        // A search refuses the same text before the directory sees it (an
        // empty one there means no filter).
        if (*x.pszFilter == u'\0') continue;
        VLStringWCHAR sComposed;
        EXPECT_EQ(
            vl::ds_ad::ComposeSearchFilter(vl::ds::ds_object_category_user, u"", x.pszFilter, sComposed), 14);
    }
    // Text no keyboard types: a NUL and a lone surrogate in a value.
    VLStringWCHAR sWhy;
    EXPECT_FALSE(vl::ds::CheckLDAPFilter(VLStringWCHAR(u"(cn=a\0b)", 8), sWhy));
    EXPECT_EQ(vl::WStringToUTF8(sWhy), "character 6 cannot be part of a value (write it as \\00)");
    EXPECT_FALSE(vl::ds::CheckLDAPFilter(VLStringWCHAR(u"(cn=a") + char16_t(0xD800) + u")", sWhy));
    EXPECT_EQ(vl::WStringToUTF8(sWhy), "character 6 is not a valid character");
}

// Blanks go where libldap skips them: a space, a tab or a line feed after
// a '(' and around the filters of a list; none around the whole filter, in
// an attribute description or after the one filter of a '!', and no other
// control character anywhere between items.
TEST(LdapFilterChecker, TakesBlanksWhereLibldapDoes) {
    for (const char16_t* psz : {
             u"( cn=a)",       u"(\tcn=a)",       u"(\ncn=a)",    u"(\rcn=a)",
             u"(\fcn=a)",      u"( \t\n&(cn=a))", u"(&\t(cn=a))", u"(&\n(cn=a)\n)",
             u"(&\r\n(cn=a))", u"(&(cn=a)\r)",    u"(&\v(cn=a))", u"(|(cn=a)\n\t(cn=b)\t)",
             u"(!\n(cn=a))",   u"(!(cn=a)\n)",    u"(!(cn=a) )",  u"(!(cn=a)\t)",
             u"\t(cn=a)",      u"\n(cn=a)",       u"(cn=a)\n",    u"(cn=a)\t",
             u"(cn\t=a)",      u"(cn =a)",
         }) {
        const VLStringWCHAR sFilter = psz;
        VLStringWCHAR sWhy;
        EXPECT_EQ(vl::ds::CheckLDAPFilter(sFilter, sWhy), LibldapEncodes(sFilter))
            << vl::WStringToUTF8(sFilter) << ": " << vl::WStringToUTF8(sWhy);
    }
}

VLStringWCHAR WideOr(std::size_t nTerms) {
    VLStringWCHAR s = u"(|";
    for (std::size_t i = 0; i < nTerms; ++i) s += u"(cn=user" + vl::MakeWStringFromUInt64(100000 + i) + u")";
    return s + u")";
}

// The fastest of a few checks, in seconds: the floor the machine allows.
double CheckSeconds(const VLStringWCHAR& sFilter) {
    double dBest = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto tStart = std::chrono::steady_clock::now();
        VLStringWCHAR sWhy;
        EXPECT_TRUE(vl::ds::CheckLDAPFilter(sFilter, sWhy)) << vl::WStringToUTF8(sWhy);
        dBest =
            std::min(dBest, std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count());
    }
    return dBest;
}

// A saved filter is checked before every search of its policy: its cost
// grows with its length, not with the square of its width.
TEST(LdapFilterChecker, CostGrowsWithTheFiltersLength) {
    const VLStringWCHAR sNarrow = WideOr(10000);
    const VLStringWCHAR sWide = WideOr(100000);
    ASSERT_GT(sWide.size(), 1000000u);
    const double dNarrow = CheckSeconds(sNarrow);
    const double dWide = CheckSeconds(sWide);
    // Ten times the text: ten times the time, somewhat more where the wide
    // text no longer fits the caches; a check that rescans the rest of the
    // filter at every term takes over a hundred times as long.
    EXPECT_LT(dWide, 40 * dNarrow) << "10,000 terms " << dNarrow << " s, 100,000 terms " << dWide << " s";
}

VLStringWCHAR Nested(std::size_t nDepth) {
    VLStringWCHAR s;
    for (std::size_t i = 1; i < nDepth; ++i) s += u"(&";
    s += u"(cn=x)";
    for (std::size_t i = 1; i < nDepth; ++i) s += u')';
    return s;
}

struct Encoding {
    std::string sFilter;
    int rc = -1;
};

// The smallest stack a search runs on is a web request thread's, 256 KiB;
// the scheduler and the event threads have the process default (8 MiB, or
// 2 MiB without a stack limit). A quarter of it holds libldap's encoder at
// the depth bound with the terms a search wraps around it.
constexpr std::size_t kQuarterOfSmallestStack = 256 * 1024 / 4;

int EncodeOnSmallStack(const VLStringWCHAR& sFilter) {
    Encoding x{vl::WStringToUTF8(sFilter)};
    pthread_attr_t xAttr;
    pthread_attr_init(&xAttr);
    pthread_attr_setstacksize(&xAttr, kQuarterOfSmallestStack);
    pthread_t xThread;
    const auto fn = [](void* p) -> void* {
        auto& x = *static_cast<Encoding*>(p);
        BerElement* pBer = ber_alloc_t(LBER_USE_DER);
        x.rc = ldap_pvt_put_filter(pBer, x.sFilter.c_str());
        ber_free(pBer, 1);
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&xThread, &xAttr, fn, &x), 0);
    pthread_join(xThread, nullptr);
    pthread_attr_destroy(&xAttr);
    return x.rc;
}

TEST(LdapFilterChecker, TheDepthBoundEncodesOnAQuarterOfTheSmallestStack) {
    VLStringWCHAR sWhy;
    const VLStringWCHAR sDeepest = Nested(vl::ds::kMaxLDAPFilterDepth);
    EXPECT_TRUE(vl::ds::CheckLDAPFilter(sDeepest, sWhy)) << vl::WStringToUTF8(sWhy);
    const VLStringWCHAR sTooDeep = Nested(vl::ds::kMaxLDAPFilterDepth + 1);
    EXPECT_FALSE(vl::ds::CheckLDAPFilter(sTooDeep, sWhy));
    EXPECT_EQ(vl::WStringToUTF8(sWhy), "the item that starts at character 513 is nested more than 256 deep");

    // A search takes a checked filter with its own terms around it, and no
    // deeper; the composed filter encodes with three quarters of the stack
    // left for the request's own frames.
    VLStringWCHAR sComposed;
    const VLStringWCHAR sWrapped = Nested(vl::ds::kMaxLDAPFilterDepth + vl::ds::kLDAPFilterWrapDepth);
    ASSERT_EQ(vl::ds_ad::ComposeSearchFilter(vl::ds::ds_object_category_user, sWrapped, u"", sComposed), 0);
    EXPECT_EQ(EncodeOnSmallStack(sComposed), 0);
    EXPECT_EQ(vl::ds_ad::ComposeSearchFilter(vl::ds::ds_object_category_user, u"(&" + sWrapped + u")", u"",
                                             sComposed),
              14);
    // Far past the bound the checker answers without running deep itself.
    EXPECT_FALSE(vl::ds::CheckLDAPFilter(Nested(100000), sWhy));
}

}  // namespace
