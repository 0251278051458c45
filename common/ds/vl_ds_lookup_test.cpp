/*
 * Checks the vl::ds_ad helpers that classify directory records, build LDAP search filters, take
 * the parent of a DN and map schema syntaxes to value types. The classification tests build
 * in-memory records through Record, so they pass no directory context. Most checks are tables of
 * input and expected answer, with the failing input streamed into the message where it helps.
 * Failure cases assert the result number and, where there is an output argument, what is left in
 * it, because callers may look at both.
 */
#include "common/ds/vl_ds_lookup.h"

#include <gtest/gtest.h>

namespace {

using vl::ds::VLDSObjectInfo;

// The two flags decide whether a setter runs at all, so a test can tell an attribute that was
// never read from one that was read as 0.
VLDSObjectInfo Record(const char16_t* pszClass, std::uint32_t nGroupType, bool bGroupTypeRead,
                      std::uint32_t nUAC = 0, bool bUACRead = false) {
    VLDSObjectInfo x;
    x.SetFDN(u"CN=x,DC=example,DC=com", true);
    x.SetObjectClass(pszClass);
    if (bGroupTypeRead) x.SetGroupType(nGroupType);
    if (bUACRead) x.SetUserAccountControl(nUAC);
    return x;
}

TEST(DsLookupHelpers, GroupKindsFollowTheGroupTypeBits) {
    // Bit 0x80000000 marks a security group; 0x8 lacks it and is therefore a distribution group.
    const std::uint32_t kGlobalSecurity = 0x80000002u, kUniversalDistribution = 0x8,
                        kLocalSecurity = 0x80000004u;
    struct Case {
        std::uint32_t groupType;
        std::int32_t kind;
        bool expected;
    } cases[] = {
        {kGlobalSecurity, 1, true},
        {kGlobalSecurity, 2, false},
        {kGlobalSecurity, 8, true},
        {kGlobalSecurity, 9, true},
        {kGlobalSecurity, 10, false},
        {kGlobalSecurity, 16, false},
        {kGlobalSecurity, 31, true},
        {kUniversalDistribution, 2, true},
        {kUniversalDistribution, 18, true},
        {kUniversalDistribution, 17, false},
        {kLocalSecurity, 5, true},
        {kLocalSecurity, 6, false},
        {kLocalSecurity, 4, true},
        {0, 31, false},
        // Kinds that combine nothing meaningful, and kinds out of range.
        {kGlobalSecurity, 3, false},
        {kGlobalSecurity, 7, false},
        {kGlobalSecurity, 19, false},
        {kGlobalSecurity, 0, false},
        {kGlobalSecurity, 32, false},
    };
    // A kind joins a security or distribution bit (1, 2) with a scope bit (4, 8, 16), and both
    // parts must match. For 0x80000004, kind 5 (4+1) holds, while kind 6 (4+2) fails on the
    // distribution part although the scope fits.
    for (const auto& c : cases) {
        EXPECT_EQ(vl::ds_ad::IsGroupOfType(Record(u"group", c.groupType, true), c.kind), c.expected)
            << std::hex << c.groupType << " kind " << std::dec << c.kind;
    }
    // groupType never read: no kind answers true (distribution included).
    EXPECT_FALSE(vl::ds_ad::IsGroupOfType(Record(u"group", 0, false), 2));
    EXPECT_FALSE(vl::ds_ad::IsGroupOfType(Record(u"group", 0, false), 1));
    // Not a group, or an empty record.
    EXPECT_FALSE(vl::ds_ad::IsGroupOfType(Record(u"user", kGlobalSecurity, true), 1));
    // A default record has neither a class nor a groupType, and must answer false like any other
    // non-group.
    EXPECT_FALSE(vl::ds_ad::IsGroupOfType(VLDSObjectInfo(), 1));
}

TEST(DsLookupHelpers, AccountKindsAndComputers) {
    struct Case {
        std::uint32_t uac;
        std::uint32_t kind;
        bool expected;
    } cases[] = {
        {0x200, 1, true},
        {0x200, 2, false},
        {0x200, 3, true},
        {0x800, 2, true},
        {0x800, 3, true},
        {0x2, 0x80000000u, true},
        {0x200, 0x80000000u, false},
        {0x200, 4, false},
    };
    // Kind 3 is 1+2 and accepts either account type, so both 0x200 and 0x800 pass. Kind 0x80000000
    // asks about the disabled bit 0x2 instead.
    for (const auto& c : cases) {
        EXPECT_EQ(vl::ds_ad::IsUserOfAccountType(Record(u"user", 0, false, c.uac, true), c.kind), c.expected)
            << std::hex << c.uac << " kind " << c.kind;
    }
    // With userAccountControl never read, the disabled question is answered false, not guessed.
    EXPECT_FALSE(vl::ds_ad::IsUserOfAccountType(Record(u"user", 0, false), 0x80000000u));
    EXPECT_FALSE(vl::ds_ad::IsUserOfAccountType(Record(u"computer", 0, false, 0x1000, true), 0x80000000u));
    EXPECT_TRUE(vl::ds_ad::IsComputerAccount(Record(u"computer", 0, false, 0x1000, true)));
    EXPECT_TRUE(vl::ds_ad::IsComputerAccount(Record(u"computer", 0, false, 0x2000, true)));
    // Class and flag are both needed: a computer with 0x200 fails, and so does a user with 0x1000
    // on the next line.
    EXPECT_FALSE(vl::ds_ad::IsComputerAccount(Record(u"computer", 0, false, 0x200, true)));
    EXPECT_FALSE(vl::ds_ad::IsComputerAccount(Record(u"user", 0, false, 0x1000, true)));
}

TEST(DsLookupHelpers, FilterEncodingsEscapeEveryByte) {
    // Starts non-empty so that the checks show the output being replaced, and later cleared on
    // failure.
    vl::VLStringWCHAR s = u"stale";
    ASSERT_EQ(vl::ds_ad::EncodeGUIDTextForSearch(u"{01234567-89ab-cdef-0123-456789ABCDEF}", s), 0);
    // The GUID's byte order: the first three groups little-endian.
    EXPECT_EQ(s, u"(objectGUID=\\67\\45\\23\\01\\ab\\89\\ef\\cd\\01\\23\\45\\67\\89\\ab\\cd\\ef)");
    EXPECT_EQ(vl::ds_ad::EncodeGUIDTextForSearch(u"{0123*)(x}", s), 45);
    EXPECT_TRUE(s.empty());

    ASSERT_EQ(vl::ds_ad::EncodeSIDTextForSearch(s, u"S-1-5-21-1-2-3-513"), 0);
    // Revision 1, five sub-authorities, the six-byte authority 5 in big-endian order, then 21
    // (0x15) and 1 as little-endian 32-bit numbers.
    EXPECT_EQ(s.rfind(u"(objectSid=\\01\\05\\00\\00\\00\\00\\00\\05\\15\\00\\00\\00\\01\\00\\00\\00", 0), 0u);
    EXPECT_EQ(s.back(), u')');
    EXPECT_EQ(s.find(u'*'), vl::VLStringWCHAR::npos);
    // Filter characters inside a malformed SID must cause a refusal; none of the text may reach
    // the output.
    EXPECT_NE(vl::ds_ad::EncodeSIDTextForSearch(s, u"S-1-5-*)(objectClass=*"), 0);
    EXPECT_TRUE(s.empty());
}

TEST(DsLookupHelpers, ParentFDN) {
    vl::VLStringWCHAR s;
    // The escaped comma belongs to the first RDN, so the cut comes at the second comma.
    EXPECT_EQ(vl::ds_ad::GetParentFDN(s, u"CN=a\\,b,OU=x,DC=example,DC=com"), 0);
    EXPECT_EQ(s, u"OU=x,DC=example,DC=com");
    EXPECT_EQ(vl::ds_ad::GetParentFDN(s, u"DC=example,DC=com"), 0);
    EXPECT_EQ(s, u"DC=com");
    // A single component has no parent and gives 41, distinct from the 14 for empty text.
    EXPECT_EQ(vl::ds_ad::GetParentFDN(s, u"DC=com"), 41);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(vl::ds_ad::GetParentFDN(s, u""), 14);
}

}  // namespace

TEST(DsLookupHelpers, SchemaTypeMappings) {
    namespace ad = vl::ds_ad;
    // oMSyntax: 127 defers to attributeSyntax; a number outside the table
    // leaves the output as it was.
    struct OM {
        std::uint32_t om;
        vl::VLResult r;
        std::int32_t type;
    } om[] = {{1, 0, 1}, {10, 0, 4}, {64, 0, 3}, {24, 0, 6}, {65, 0, 13}, {127, 0, 0}, {3, 14, -1}};
    for (const auto& c : om) {
        std::int32_t n = -1;
        EXPECT_EQ(ad::GetValueTypeFromOMSyntax(n, c.om), c.r) << c.om;
        EXPECT_EQ(n, c.type) << c.om;
    }
    struct Syntax {
        const char16_t* oid;
        vl::VLResult r;
        std::int32_t type;
    } syntax[] = {{u"2.5.5.1", 0, 10},  {u"2.5.5.7", 0, 11}, {u"2.5.5.12", 0, 3}, {u"2.5.5.17", 0, 9},
                  {u"2.5.5.18", 14, 0}, {u"", 14, 0},        {u"2.5.5.1 ", 14, 0}};
    // The trailing blank in the last case shows that OIDs are matched exactly.
    for (const auto& c : syntax) {
        // Starting at -1 proves that a failed lookup writes 0 here, unlike the oMSyntax mapping
        // above.
        std::int32_t n = -1;
        EXPECT_EQ(ad::GetValueTypeFromAttributeSyntax(c.oid, n), c.r);
        EXPECT_EQ(n, c.type);
    }
    struct Variant {
        std::int32_t type;
        vl::VLResult r;
        std::int32_t vt;
    } variant[] = {{1, 0, 11}, {4, 0, 3},  {6, 0, 7},  {15, 0, 8209},
                   {12, 0, 9}, {10, 0, 8}, {0, 14, 0}, {16, 14, 0}};
    // Value types 1 and 15 are accepted while 0 and 16 are refused with the output set to 0. 8209
    // is 0x2000 + 17, an array of bytes in VARIANT terms.
    for (const auto& c : variant) {
        std::int32_t n = -1;
        EXPECT_EQ(ad::GetVariantTypeFromValueType(n, c.type), c.r) << c.type;
        EXPECT_EQ(n, c.vt) << c.type;
    }
}
