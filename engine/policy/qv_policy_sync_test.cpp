// The syntax check of an administrator's LDAP filter: what the directory
// parses passes, what it refuses is refused with a reason that says where.
#include <gtest/gtest.h>

#include "engine/policy/qv_policy_sync.h"

namespace vl::qv::policy {
namespace {

TEST(LdapFilterCheck, AcceptsWhatTheDirectoryParsesAndSaysWhyNot) {
    for (const char16_t* psz :
         {u"(department=Sales)", u"department=Sales", u"(&(objectClass=user)(|(department=A)(department=B)))",
          u"(!(department=A))", u"(cn=a*b*)", u"(cn=)", u"(cn=a\\29b)",
          u"(memberOf:1.2.840.113556.1.4.1941:=CN=g)", u"(:dn:2.4.6.8.10:=x)", u"(uSNChanged>=10)",
          u"(cn~=smith)", u"( & (cn=a) (sn=b) )", u"(cn;lang-en=a)"}) {
        VLStringWCHAR sWhy;
        EXPECT_TRUE(CheckLdapFilter(psz, sWhy)) << vl::WStringToUTF8(psz) << ": " << vl::WStringToUTF8(sWhy);
    }
    const struct {
        const char16_t* pszFilter;
        const char* pszWhy;
    } kRefused[] = {
        {u"(&(department=Sales)(title=Manager)", "a ')' is missing at character 36"},
        {u"(department=Sales))", "a ')' without its '(' at character 19"},
        {u"", "the filter is empty"},
        {u"(department)", "a comparison without '=' at character 2"},
        {u"(=Sales)", "a comparison without an attribute name at character 2"},
        {u"(&)", "'&', '|' and '!' need a filter in parentheses after them at character 3"},
        {u"(!(cn=a)(cn=b))", "'!' takes exactly one filter at character 15"},
        {u"(cn=a(b))", "a '(' inside a comparison (write it as \\28) at character 6"},
        {u"(depart ment=x)", "a character that cannot be part of an attribute name at character 8"},
        {u"(cn=a) (cn=b)", "text after the filter's last ')' at character 8"},
        {u"(cn=a\\)", "a ')' is missing at character 2"},
    };
    for (const auto& x : kRefused) {
        VLStringWCHAR sWhy;
        EXPECT_FALSE(CheckLdapFilter(x.pszFilter, sWhy)) << vl::WStringToUTF8(x.pszFilter);
        EXPECT_EQ(vl::WStringToUTF8(sWhy), x.pszWhy) << vl::WStringToUTF8(x.pszFilter);
    }
}

}  // namespace
}  // namespace vl::qv::policy
