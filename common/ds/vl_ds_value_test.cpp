/*
 * Checks VLDSAttributeValue in memory, without any wire text: which kind each setter produces,
 * what the text, bool and number getters make of it, and how values are ordered. Further tests
 * cover change and move, the typed payload accessors, VLDSTime, and lists with their named
 * operations. The larger tests walk tables whose values are built by Make, and each row states the
 * expected result of the getters or of Compare.
 */
#include "common/ds/vl_ds_value.h"

#include <gtest/gtest.h>

#include <functional>

namespace vl::ds {
namespace {

// Builds a filled value inside an expression, which the tables need because the setters work on an
// existing object. The generic lambdas passed in receive the empty value by reference.
VLDSAttributeValue Make(const std::function<void(VLDSAttributeValue&)>& f) {
    VLDSAttributeValue x;
    f(x);
    return x;
}

TEST(AttributeValue, KindsAndTextForms) {
    struct C {
        const char* pszName;
        VLDSAttributeValue x;
        // A setter that refuses its input leaves kind 0, as the row with the doubled comma in the
        // DN shows.
        std::int32_t nKind;
        std::u16string sText;
        // bCanString and bIsString differ for numbers, times and bools: they have a text form but
        // are not string types. The DN kinds count as string types and give the DN as text.
        bool bCanString, bIsString, bBool;
    } const kCases[] = {
        {"empty", VLDSAttributeValue(), 0, u"", false, false, false},
        {"bool true", Make([](auto& x) { x.SetAsBool(true); }), 1, u"1", true, false, true},
        {"bool false", Make([](auto& x) { x.SetAsBool(false); }), 1, u"0", true, false, false},
        {"exact", Make([](auto& x) { x.SetAsCaseExactString(u"Abc"); }), 2, u"Abc", true, true, true},
        {"ignore empty", Make([](auto& x) { x.SetAsCaseIgnoreString(u""); }), 3, u"", true, true, false},
        {"uint max", Make([](auto& x) { x.SetAsUINT32(0xFFFFFFFFu); }), 4, u"4294967295", true, false, true},
        {"class", Make([](auto& x) { x.SetAsObjectClass(u"user"); }), 5, u"user", true, true, true},
        {"time", Make([](auto& x) { x.SetAsTime(std::int64_t{1700000000}); }), 6, u"1700000000", true, false,
         true},
        {"time epoch", Make([](auto& x) { x.SetAsTime(std::int64_t{0}); }), 6, u"0", true, false, false},
        {"printable", Make([](auto& x) { x.SetAsPrintableString(u"p"); }), 7, u"p", true, true, true},
        {"numeric", Make([](auto& x) { x.SetAsNumericString(u"42"); }), 8, u"42", true, true, true},
        {"octets", Make([](auto& x) { x.SetAsOctetString(std::string("\x01\x02", 2)); }), 9, u"", false,
         false, true},
        {"dn", Make([](auto& x) { x.SetAsDN(u"CN=a,DC=x"); }), 10, u"CN=a,DC=x", true, true, true},
        {"bad dn", Make([](auto& x) { x.SetAsDN(u"CN=a,,DC=x"); }), 0, u"", false, false, false},
        {"dn-binary", Make([](auto& x) { x.SetAsDNWithBinary(u"CN=a,DC=x", "\x01"); }), 11, u"CN=a,DC=x",
         true, true, false},
        {"dn-string", Make([](auto& x) { x.SetAsDNWithString(u"CN=a,DC=x", u"s"); }), 12, u"CN=a,DC=x", true,
         true, false},
        {"large", Make([](auto& x) { x.SetAsLargeInteger(-1); }), 13, u"18446744073709551615", true, false,
         true},
        {"sd", Make([](auto& x) { x.SetAsSecurityDescriptor(std::string("\x01", 1)); }), 14, u"", false,
         false, true},
        {"provider", Make([](auto& x) { x.SetAsProviderSpecific("", 0); }), 15, u"", false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(c.x.GetKind(), c.nKind);
        EXPECT_EQ(c.x.GetAsString(), c.sText);
        // The buffer form must give the same text as GetAsString, including an empty text for
        // kinds without one.
        EXPECT_EQ(std::u16string(c.x.GetAsStringBuffer()), c.sText);
        EXPECT_EQ(c.x.CanGetAsString(), c.bCanString);
        EXPECT_EQ(c.x.IsStringType(), c.bIsString);
        // True means non-zero or non-empty for most kinds, so the time 0 and an empty string are
        // false. The two DN kinds with an extra payload give false although they hold data.
        EXPECT_EQ(c.x.GetAsBool(), c.bBool);
        // Copies are deep and equal.
        const VLDSAttributeValue y(c.x);
        EXPECT_EQ(y.GetKind(), c.nKind);
        EXPECT_EQ(y.Compare(c.x), 0);
    }
}

TEST(AttributeValue, NumericGetters) {
    struct C {
        const char* pszName;
        VLDSAttributeValue x;
        // Each 32-bit getter has a question that goes with it. Where the answer is false, the
        // getter returns 0, so 0 alone does not tell a real zero from a value that does not fit.
        bool bCanI32;
        std::int32_t nI32;
        bool bCanU32;
        std::uint32_t nU32;
        // The 64-bit getters have no such question. For 0x80000000 the signed one extends the sign
        // to -2147483648, while the unsigned one gives 2147483648.
        std::int64_t nI64;
        // Negative numbers wrap here: -5 becomes 2^64 - 5. A bool gives 0 even when it is true,
        // unlike in the other getters.
        std::uint64_t nU64;
    } const kCases[] = {
        {"bool", Make([](auto& x) { x.SetAsBool(true); }), true, 1, true, 1, 1, 0},
        {"int high bit", Make([](auto& x) { x.SetAsUINT32(0x80000000u); }), true, INT32_MIN, true,
         0x80000000u, INT32_MIN, 0x80000000u},
        {"numeric 2^32", Make([](auto& x) { x.SetAsNumericString(u"4294967296"); }), false, 0, false, 0,
         4294967296, 4294967296u},
        {"numeric -5", Make([](auto& x) { x.SetAsNumericString(u"-5"); }), true, -5, false, 0, -5,
         static_cast<std::uint64_t>(-5)},
        {"numeric text", Make([](auto& x) { x.SetAsNumericString(u"abc"); }), true, 0, true, 0, 0, 0},
        {"large fits", Make([](auto& x) { x.SetAsLargeInteger(7); }), true, 7, true, 7, 7, 7},
        {"large big", Make([](auto& x) { x.SetAsLargeInteger(int64_t{1} << 40); }), false, 0, false, 0,
         int64_t{1} << 40, uint64_t{1} << 40},
        {"time", Make([](auto& x) { x.SetAsTime(std::int64_t{86400}); }), true, 86400, true, 86400, 86400,
         86400},
        {"time pre-1970", Make([](auto& x) { x.SetAsTime(std::int64_t{-86400}); }), true, -86400, false, 0,
         -86400, static_cast<std::uint64_t>(-86400)},
        {"string", Make([](auto& x) { x.SetAsCaseIgnoreString(u"12"); }), false, 0, false, 0, 0, 0},
        {"empty", VLDSAttributeValue(), false, 0, false, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszName);
        // Numeric strings are parsed for this answer: 4294967296 is too large and gives false,
        // while abc counts as 0 and gives true. A case-ignore string is not parsed, even if it
        // holds digits.
        EXPECT_EQ(c.x.CanGetAsINT32(), c.bCanI32);
        EXPECT_EQ(c.x.GetAsINT32(), c.nI32);
        EXPECT_EQ(c.x.CanGetAsUINT32(), c.bCanU32);
        EXPECT_EQ(c.x.GetAsUINT32(), c.nU32);
        EXPECT_EQ(c.x.GetAsINT64(), c.nI64);
        EXPECT_EQ(c.x.GetAsUINT64(), c.nU64);
    }
}

TEST(AttributeValue, Ordering) {
    struct C {
        const char* pszName;
        VLDSAttributeValue a, b;
        // Expected sign of a.Compare(b). Different kinds are ordered by kind number, so the
        // case-ignore a (kind 3) follows the case-exact z (kind 2).
        int n;
    } const kCases[] = {
        {"exact ABC < abc", Make([](auto& x) { x.SetAsCaseExactString(u"ABC"); }),
         Make([](auto& x) { x.SetAsCaseExactString(u"abc"); }), -1},
        {"ignore equal", Make([](auto& x) { x.SetAsCaseIgnoreString(u"abc"); }),
         Make([](auto& x) { x.SetAsCaseIgnoreString(u"ABC"); }), 0},
        {"unsigned 1 < 0x80000000", Make([](auto& x) { x.SetAsUINT32(1); }),
         Make([](auto& x) { x.SetAsUINT32(0x80000000u); }), -1},
        {"large unsigned", Make([](auto& x) { x.SetAsLargeInteger(1); }),
         Make([](auto& x) { x.SetAsLargeInteger(-1); }), -1},
        {"time signed", Make([](auto& x) { x.SetAsTime(std::int64_t{-1}); }),
         Make([](auto& x) { x.SetAsTime(std::int64_t{1}); }), -1},
        {"empty first", VLDSAttributeValue(), Make([](auto& x) { x.SetAsBool(false); }), -1},
        {"by kind", Make([](auto& x) { x.SetAsCaseIgnoreString(u"a"); }),
         Make([](auto& x) { x.SetAsCaseExactString(u"z"); }), 1},
        {"false < true", Make([](auto& x) { x.SetAsBool(false); }), Make([](auto& x) { x.SetAsBool(true); }),
         -1},
        {"bytes unsigned", Make([](auto& x) { x.SetAsOctetString(std::string("\x7f")); }),
         Make([](auto& x) { x.SetAsOctetString(std::string("\x80")); }), -1},
        {"bytes prefix", Make([](auto& x) { x.SetAsOctetString(std::string("ab")); }),
         Make([](auto& x) { x.SetAsOctetString(std::string("abc")); }), -1},
        {"dn order", Make([](auto& x) { x.SetAsDN(u"CN=A,DC=X"); }),
         Make([](auto& x) { x.SetAsDN(u"cn=a,dc=x"); }), 0},
        {"dn-binary bytes", Make([](auto& x) { x.SetAsDNWithBinary(u"CN=a", "\x01"); }),
         Make([](auto& x) { x.SetAsDNWithBinary(u"cn=A", "\x02"); }), -1},
        {"dn-string exact", Make([](auto& x) { x.SetAsDNWithString(u"CN=a", u"b"); }),
         Make([](auto& x) { x.SetAsDNWithString(u"CN=a", u"B"); }), 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszName);
        // Compare must return exactly -1, 0 or 1. Integers and large integers compare unsigned, so
        // a large -1 ranks as 2^64 - 1, above 1. Times compare signed, which keeps dates before
        // 1970 first.
        EXPECT_EQ(c.a.Compare(c.b), c.n);
        // Swapping the operands must flip the sign; an order that broke this would be unusable for
        // sorting.
        EXPECT_EQ(c.b.Compare(c.a), -c.n);
    }
}

TEST(AttributeValue, TextCacheFollowsChanges) {
    VLDSAttributeValue x;
    x.SetAsUINT32(5);
    // The buffer is read before each change on purpose: a text kept from this read would show up
    // as 5 after the next setter.
    EXPECT_EQ(std::u16string(x.GetAsStringBuffer()), u"5");
    x.SetAsCaseIgnoreString(u"six");
    EXPECT_EQ(std::u16string(x.GetAsStringBuffer()), u"six");
    x.Clear();
    EXPECT_EQ(std::u16string(x.GetAsStringBuffer()), u"");

    x.SetAsDN(u"CN=a,DC=x");
    VLDSAttributeValue y(std::move(x));
    EXPECT_EQ(y.GetAsString(), u"CN=a,DC=x");
    EXPECT_TRUE(x.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from values are empty
}

TEST(AttributeValue, PayloadAccessorsAndDN) {
    VLDSAttributeValue x;
    x.SetAsCaseIgnoreString(u"s");
    // Asking for a payload of another kind is allowed and yields a blank one, so callers can test
    // HasValidValue instead of checking the kind first.
    EXPECT_FALSE(x.xData_AD_DNWithBinary().HasValidValue());
    EXPECT_TRUE(x.xData_AD_OctetString().GetBytes().empty());
    EXPECT_FALSE(x.GetAsDN().IsValid());

    x.SetAsDNWithBinary(u"CN=a,DC=x", std::string("\x00\xff", 2));
    ASSERT_TRUE(x.xData_AD_DNWithBinary().HasValidValue());
    EXPECT_EQ(x.xData_AD_DNWithBinary().GetBinaryValue(), std::string("\x00\xff", 2));
    const DSDNWithBinaryView v = x.xData_AD_DNWithBinary().GetView();
    // The view carries the byte count separately, since the first byte is zero and would end a
    // terminated string.
    EXPECT_EQ(v.dwLength, 2u);
    EXPECT_EQ(std::u16string(v.pszDNString), u"CN=a,DC=x");
    EXPECT_EQ(x.GetAsDN().GetDNString(), u"CN=a,DC=x");

    // A bad DN refuses the whole value, and the earlier DN with its bytes is gone too.
    x.SetAsDNWithString(u"bad,,dn", u"s");
    EXPECT_TRUE(x.IsEmpty());
    x.SetAsDN(VLDistinguishedName(3));
    EXPECT_TRUE(x.IsEmpty());  // only parsed kind-1 DNs are taken

    // A null pointer yields an empty octet string whatever the length says. The kind is still set,
    // so the value is not empty in the sense of IsEmpty.
    x.SetAsOctetString(nullptr, 4);
    EXPECT_EQ(x.GetKind(), ds_attribute_value_type_octet_string);
    EXPECT_TRUE(x.xData_AD_OctetString().GetBytes().empty());
}

TEST(DSTime, SignedSecondsAndBrokenDown) {
    // The fields run year, month, day of week, day, hour, minute, second, millisecond. The day of
    // week is given as 0 although this was a Wednesday (3), which lets the test see whether it is
    // recalculated.
    VLSystemTime t{1969, 12, 0, 31, 23, 59, 59, 500};
    VLDSAttributeValue x;
    x.SetAsTime(t);
    ASSERT_EQ(x.GetKind(), ds_attribute_value_type_time);
    // Half a second before the epoch rounds down to -1, not towards zero.
    EXPECT_EQ(x.GetAsINT64(), -1);                    // not a huge positive count
    EXPECT_EQ(x.xData_AD_Time().GetSystemTime(), t);  // kept as given

    VLDSTime xEpoch(0);
    // Here the day of week is calculated, with Sunday as 0: the epoch was a Thursday, hence 4.
    EXPECT_EQ(xEpoch.GetSystemTime(), (VLSystemTime{1970, 1, 4, 1, 0, 0, 0, 0}));
    VLDSTime xLeap(951782400);  // 2000-02-29
    EXPECT_EQ(xLeap.GetSystemTime(), (VLSystemTime{2000, 2, 2, 29, 0, 0, 0, 0}));
    VLDSTime xOld(-11644473600);  // 1601-01-01
    EXPECT_EQ(xOld.GetSystemTime().wYear, 1601);

    x.SetAsTime(VLSystemTime{2023, 2, 0, 29, 0, 0, 0, 0});  // no such day
    EXPECT_TRUE(x.IsEmpty());
    x.SetAsTime(VLDSTime(86400));
    // One day of 86400 seconds after the epoch is 2 January.
    EXPECT_EQ(x.xData_AD_Time().GetSystemTime().wDay, 2);
}

TEST(AttributeValueList, CompareAndOperations) {
    VLDSAttributeValueList a, b;
    VLDSAttributeValue x;
    x.SetAsUINT32(1);
    a.Append(x);
    b.Append(x);
    EXPECT_EQ(a.Compare(b), 0);
    x.SetAsUINT32(2);
    b.Append(x);
    // The shared first element is equal, so the length decides.
    EXPECT_EQ(a.Compare(b), -1);  // a proper prefix is less
    EXPECT_EQ(b.Compare(a), 1);

    VLDSAttributeNameOperationValues r1(u"member", ds_attribute_operation_append, a);
    VLDSAttributeNameOperationValues r2(u"member", ds_attribute_operation_delete, a);
    VLDSAttributeNameOperationValues r3(u"Member", ds_attribute_operation_append, a);
    // With equal names and values the operation decides, and append ranks before delete.
    EXPECT_LT(r1.Compare(r2), 0);
    // Lower-case m (0x6D) follows upper-case M (0x4D), and this outweighs the equal operation and
    // values.
    EXPECT_GT(r1.Compare(r3), 0);  // names compare case-sensitively
    VLDSAttributeNameOperationValues r4;
    r4.Assign(r1);
    EXPECT_EQ(r4.Compare(r1), 0);
    VLDSAttributeNameOperationValuesList l1{r1, r2}, l2{r1};
    // Lists of operations follow the same prefix rule as value lists.
    EXPECT_EQ(l2.Compare(l1), -1);
}

}  // namespace
}  // namespace vl::ds
