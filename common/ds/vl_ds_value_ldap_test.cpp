/*
 * Checks the conversion between directory wire text and VLDSAttributeValue in both directions, for
 * single values and for lists. The tests parse with SetFromLDAPValue, inspect kind, text and
 * payload, then write back with GetAsLDAPValue, where 0 means success and 45 a value that cannot
 * be converted. Tables drive the broad cases, and each row runs on fresh value objects. Malformed
 * input must be refused and must leave the value empty.
 */
#include <gtest/gtest.h>

#include "common/ds/vl_ds_value.h"

namespace vl::ds {
namespace {

// Wire text -> value -> wire text for every syntax the directory uses.
TEST(LDAPWire, RoundTrips) {
    struct C {
        const char* pszName;
        std::int32_t nKind;
        std::string sWire;
        std::u16string sText;  // GetAsString of the parsed value
        std::string sBack;     // wire form written back (empty: same as sWire)
        // Used for parsing and for writing. With the default, a two-digit year is read as well but
        // comes back in the long form: 231005123456Z returns as 20231005123456.0Z.
        ds_ldap_time_syntax eTime = ds_ldap_time_auto;
    } const kCases[] = {
        {"boolean", 1, "TRUE", u"1", ""},
        {"boolean false", 1, "FALSE", u"0", ""},
        {"case exact", 2, "Ab\xc3\xa9", u"Ab\u00e9", ""},
        {"case ignore", 3, "x y", u"x y", ""},
        {"integer", 4, "512", u"512", ""},
        {"integer negative", 4, "-2147483646", u"2147483650", ""},
        {"integer unsigned spelling", 4, "2147483650", u"2147483650", "-2147483646"},
        {"oid", 5, "1.2.840.113556.1.4.803", u"1.2.840.113556.1.4.803", ""},
        {"generalized time", 6, "20231005123456.0Z", u"1696509296", ""},
        {"generalized no fraction", 6, "20231005123456Z", u"1696509296", "20231005123456.0Z"},
        {"generalized offset", 6, "20231005143456+0200", u"1696509296", "20231005123456.0Z"},
        {"generalized 1601", 6, "16010101000000.0Z", u"-11644473600", ""},
        {"utc time", 6, "231005123456Z", u"1696509296", "", ds_ldap_time_utc},
        {"utc time auto", 6, "231005123456Z", u"1696509296", "20231005123456.0Z"},
        {"utc 1999", 6, "9912312359Z", u"946684740", "991231235900Z", ds_ldap_time_utc},
        {"printable", 7, "abc", u"abc", ""},
        {"numeric", 8, "0123", u"0123", ""},
        {"octets", 9, std::string("\x00\x01\xff", 3), u"", ""},
        {"sid", 9, std::string("\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 12), u"", ""},
        {"guid", 9, std::string("\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16), u"",
         ""},
        {"dn", 10, "CN=Doe\\, Jane,OU=Staff,DC=x", u"CN=Doe\\, Jane,OU=Staff,DC=x", ""},
        {"dn utf8", 10, "CN=\xc3\xa9,DC=x", u"CN=\u00e9,DC=x", ""},
        {"dn-binary", 11, "B:8:0102ABFF:CN=a,DC=x", u"CN=a,DC=x", ""},
        {"dn-binary lower hex", 11, "B:4:abcd:CN=a,DC=x", u"CN=a,DC=x", "B:4:ABCD:CN=a,DC=x"},
        {"dn-binary empty", 11, "B:0::CN=a,DC=x", u"CN=a,DC=x", ""},
        {"dn-string", 12, "S:3:a:b:CN=a,DC=x", u"CN=a,DC=x", ""},
        {"dn-string utf8 bytes", 12, "S:3:\xc3\xa9x:CN=a,DC=x", u"CN=a,DC=x", ""},
        {"dn-string char count", 12, "S:2:\xc3\xa9x:CN=a,DC=x", u"CN=a,DC=x", "S:3:\xc3\xa9x:CN=a,DC=x"},
        {"large integer", 13, "-9223372036854775808", u"9223372036854775808", ""},
        {"large integer max", 13, "9223372036854775807", u"9223372036854775807", ""},
        {"security descriptor", 14, std::string("\x01\x00\x04\x80", 4), u"", ""},
        {"provider specific", 15, "raw", u"", ""},
        {"unknown kind", 99, "Text", u"Text", ""},
    };
    for (const auto& c : kCases) {
        // Puts the row's name into each failure message. A failing ASSERT leaves the whole test,
        // so the rows after it do not run.
        SCOPED_TRACE(c.pszName);
        VLDSAttributeValue x;
        ASSERT_TRUE(x.SetFromLDAPValue(c.nKind, c.sWire, c.eTime));
        // Kind 99 is not known and falls back to kind 3, the case-ignore string.
        EXPECT_EQ(x.GetKind(), c.nKind == 99 ? 3 : c.nKind);
        // Integers read as unsigned text: -2147483646 gives 4294967296 - 2147483646 = 2147483650.
        EXPECT_EQ(x.GetAsString(), c.sText);
        std::string sBack;
        ASSERT_EQ(x.GetAsLDAPValue(sBack, c.eTime), 0);
        EXPECT_EQ(sBack, c.sBack.empty() ? c.sWire : c.sBack);
        VLDSAttributeValue y;
        ASSERT_TRUE(y.SetFromLDAPValue(c.nKind, sBack, c.eTime));
        // Equality must survive a changed spelling: S:2 counts characters and S:3 counts UTF-8
        // bytes of the same text, yet both parse to equal values.
        EXPECT_EQ(y.Compare(x), 0);
    }
}

TEST(LDAPWire, Payloads) {
    VLDSAttributeValue x;
    // The count is in hex digits, so 4 stands for two bytes. The expected string needs an explicit
    // length because its first byte is zero.
    ASSERT_TRUE(x.SetFromLDAPValue(11, "B:4:00FF:CN=a,DC=x"));
    EXPECT_EQ(x.xData_AD_DNWithBinary().GetBinaryValue(), std::string("\x00\xff", 2));
    // The count, not the next colon, ends the string part: five characters give a:b:c, and the DN
    // starts after the colon that follows.
    ASSERT_TRUE(x.SetFromLDAPValue(12, "S:5:a:b:c:CN=a,DC=x"));
    EXPECT_EQ(x.xData_AD_DNWithString().GetStringValue(), u"a:b:c");
    EXPECT_EQ(x.xData_AD_DNWithString().GetDN().GetDNString(), u"CN=a,DC=x");
    ASSERT_TRUE(x.SetFromLDAPValue(14, std::string("\x01\x00", 2)));
    EXPECT_EQ(x.xData_AD_SecurityDescriptor().GetBytes(), std::string("\x01\x00", 2));
}

TEST(LDAPWire, MalformedValuesAreRefused) {
    struct C {
        std::int32_t nKind;
        // Integers just outside the range are refused: 4294967296 is 2^32 and -2147483649 is one
        // below the smallest signed value. In the DN forms the count must be even for hex and must
        // match the data.
        std::string sWire;
    } const kCases[] = {
        {1, "true1"},
        {1, ""},
        {4, "4294967296"},
        {4, "-2147483649"},
        {4, "12a"},
        {4, "+5"},
        {4, ""},
        {13, "18446744073709551616"},
        {13, "1.5"},
        {6, "20231305123456.0Z"},  // month 13
        {6, "20230229000000.0Z"},  // not a leap year
        {6, "20231005123456"},     // no zone
        {6, "20231005123456.Z"},
        {6, "2023100512Z9"},
        {6, "20231005123456+2500"},
        {10, "CN=a,,DC=x"},
        {10, ""},
        {11, "B:3:012:CN=a"},
        {11, "B:4:01G2:CN=a"},
        {11, "B:8:0102:CN=a"},
        {11, "B:4:0102:"},
        {11, "X:4:0102:CN=a"},
        {11, "B:4:0102"},
        {12, "S:9:abc:CN=a"},
        {12, "S:x:abc:CN=a"},
        {12, "S:3:abc:bad,,dn"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sWire);
        VLDSAttributeValue x;
        // Starts with a filled value, so that the check below shows a refused parse also drops the
        // old content.
        x.SetAsBool(true);
        EXPECT_FALSE(x.SetFromLDAPValue(c.nKind, c.sWire));
        EXPECT_TRUE(x.IsEmpty());
    }
}

TEST(LDAPWire, TimesOutsideTheSyntax) {
    VLDSAttributeValue x;
    x.SetAsTime(std::int64_t{4102444800});  // 2100-01-01
    std::string s;
    EXPECT_EQ(x.GetAsLDAPValue(s), 0);
    EXPECT_EQ(s, "21000101000000.0Z");
    EXPECT_EQ(x.GetAsLDAPValue(s, ds_ldap_time_utc), 45);  // UTCTime stops at 2049
    // The string still held the long form from the call before, so a failed write must clear it.
    EXPECT_TRUE(s.empty());
    std::int64_t n = 0;
    // Two-digit years from 50 belong to the 1900s, while 23 in the round trips means 2023.
    ASSERT_TRUE(ParseLDAPTime("500101000000Z", ds_ldap_time_utc, n));
    EXPECT_EQ(n, -631152000);  // 1950
    // Minutes and seconds may be left out and count as zero, giving 12:00:00.
    ASSERT_TRUE(ParseLDAPTime("2023100512Z", ds_ldap_time_generalized, n));
    EXPECT_EQ(n, 1696507200);
}

TEST(LDAPWire, Lists) {
    VLDSAttributeValueList xList;
    EXPECT_EQ(xList.SetFromLDAPValues(10, {"CN=a,DC=x", "CN=b,DC=x"}), 0);
    ASSERT_EQ(xList.size(), 2u);
    // Parsing stops at the bad entry: CN=c joins the two present values, and CN=d is never
    // reached.
    EXPECT_EQ(xList.AddFromLDAPValues(10, {"CN=c,DC=x", "bad,,dn", "CN=d,DC=x"}), 45);
    EXPECT_EQ(xList.size(), 3u);  // what was appended before the failure stays
    // Unlike adding, a failed replacement leaves nothing, not even the CN=c that parsed.
    EXPECT_EQ(xList.SetFromLDAPValues(10, {"CN=c,DC=x", "bad,,dn"}), 45);
    EXPECT_TRUE(xList.empty());

    xList.SetFromLDAPValues(4, {"1", "-1"});
    xList.Append(VLDSAttributeValue());  // values without payload are skipped
    std::vector<std::string> xWire;
    EXPECT_EQ(xList.GetAsLDAPValues(xWire), 0);
    EXPECT_EQ(xWire, (std::vector<std::string>{"1", "-1"}));
}

}  // namespace
}  // namespace vl::ds
