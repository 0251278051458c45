/*
 * Checks the parts of the directory helpers that give an answer without a directory: the escaping
 * of RDN values, the leaf RDN of a parsed name, the RID at the end of a SID text, and the argument
 * checks of the locator functions. Outputs are often preset to a stale value, so that a function
 * that fails without resetting them is caught.
 */
#include "common/ext/vl_ds_ext.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

using vl::ds::ds_type_active_directory;
using vl::ds::ds_type_comma_no_hex;
using vl::ds::ds_type_dotted;

TEST(EscapeRDNValue, ByKind) {
    struct Case {
        std::int32_t nKind;
        const char16_t* pszIn;
        const char16_t* pszOut;
    };
    // In the C++ literals each backslash is doubled, so u"\\#lead" is the text \#lead. The rows
    // also fix positions: "#" is escaped at the start only, a blank at the two ends only.
    const Case xCases[] = {
        {ds_type_active_directory, u"plain", u"plain"},
        {ds_type_active_directory, u"Smith, John", u"Smith\\, John"},
        {ds_type_active_directory, u"a+b\"c\\d<e>f;g=h", u"a\\+b\\\"c\\\\d\\<e\\>f\\;g\\=h"},
        {ds_type_active_directory, u"#lead", u"\\#lead"},
        {ds_type_active_directory, u"in#side", u"in#side"},
        {ds_type_active_directory, u" both ", u"\\ both\\ "},
        {ds_type_active_directory, u"line\nfeed\r", u"line\\0Afeed\\0D"},
        {ds_type_dotted, u"a.b=c+d\\e,f #", u"a\\.b\\=c\\+d\\\\e,f #"},
        {ds_type_comma_no_hex, u"#x, y\n ", u"\\#x\\, y\n\\ "},
    };
    for (const auto& c : xCases) {
        VLStringWCHAR s = c.pszIn;
        EXPECT_TRUE(vl::ds::EscapeRDNValue(s, c.nKind));
        EXPECT_EQ(VLStringWCHAR(c.pszOut), s) << WStringToUTF8(c.pszIn);
    }
    // These kinds lie just outside the supported range of 1 to 3.
    for (const std::int32_t nKind : {0, 4}) {
        VLStringWCHAR s = u"a,b";
        EXPECT_FALSE(vl::ds::EscapeRDNValue(s, nKind));
        EXPECT_TRUE(s.empty());
    }
}

TEST(EscapedLeafRDN, OnlyTheLeafEscaped) {
    EXPECT_EQ(
        u"CN=Smith\\, John",
        vl::ds::GetEscapedLeafRDN(vl::ds::VLDistinguishedName(u"CN=Smith\\, John,OU=Sales,DC=x,DC=lan")));
    // Parsing undoes the escapes and the function puts them back, so the leaf must come out as it
    // went in, without doubled backslashes.
    EXPECT_EQ(u"CN=\\#a\\0A\\ ",
              vl::ds::GetEscapedLeafRDN(vl::ds::VLDistinguishedName(u"CN=\\#a\\0A\\ ,DC=x,DC=lan")));
    const VLStringWCHAR sMulti =
        vl::ds::GetEscapedLeafRDN(vl::ds::VLDistinguishedName(u"CN=a\\+b+OU=c,DC=x,DC=lan"));
    // Either order of the two pieces passes.
    EXPECT_TRUE(sMulti == u"CN=a\\+b+OU=c" || sMulti == u"OU=c+CN=a\\+b") << WStringToUTF8(sMulti);
    EXPECT_TRUE(vl::ds::GetEscapedLeafRDN(vl::ds::VLDistinguishedName(u"[Root]")).empty());
    EXPECT_TRUE(vl::ds::GetEscapedLeafRDN(vl::ds::VLDistinguishedName()).empty());
}

TEST(RIDFromSIDString, Table) {
    struct Case {
        const char16_t* pszSID;
        VLResult r;
        std::uint32_t nRID;
    };
    // 4294967295 is the largest 32-bit value; one more must fail and not wrap to 0 with success.
    const Case xCases[] = {
        {u"S-1-5-21-1-2-3-500", VLR_SUCCESS, 500},
        {u"S-1-5-21-1-2-3-4294967295", VLR_SUCCESS, 4294967295u},
        {u"S-1-5-21-1-2-3-4294967296", VLR_INVALID_DATA, 0},
        {u"S-1-5-21-", VLR_INVALID_DATA, 0},
        {u"S-1-5-21-12a", VLR_INVALID_DATA, 0},
        {u"500", VLR_INVALID_DATA, 0},
        {u"", VLR_INVALID_PARAMETER, 0},
    };
    for (const auto& c : xCases) {
        // The preset 7 shows that failing rows reset the output to 0.
        std::uint32_t nRID = 7;
        EXPECT_EQ(c.r, vl::os_windows::GetRIDFromSIDString(c.pszSID, nRID)) << WStringToUTF8(c.pszSID);
        EXPECT_EQ(c.nRID, nRID);
    }
}

TEST(DCLocator, ArgumentChecksComeBeforeAnyLookUp) {
    VLStringWCHAR sHost = u"stale";
    EXPECT_EQ(VLR_INVALID_PARAMETER, vl::ds_ad::GetNearestDC({}, sHost));
    EXPECT_TRUE(sHost.empty());
    vl::ds_ad::VLDCLocateRequest xBadGUID;
    xBadGUID.m_sDomainName = u"x.lan";
    xBadGUID.m_sDomainGUID = u"not-a-guid";
    // Accepts whichever failure the GUID conversion reports, as the locator passes it on
    // unchanged.
    EXPECT_NE(VLR_SUCCESS, vl::ds_ad::GetNearestDC(xBadGUID, sHost));

    std::vector<VLStringWCHAR> xHosts{u"stale"};
    EXPECT_EQ(VLR_INVALID_PARAMETER, vl::ds_ad::GetDCsInSite({}, xHosts));
    EXPECT_TRUE(xHosts.empty());
    vl::ds_ad::VLDCEnumerateRequest xGUIDOnly;
    xGUIDOnly.m_sDomainName = u"x.lan";
    xGUIDOnly.m_sDomainGUID = u"{9C2E1E6B-3B0C-4E4C-8A55-0A1B2C3D4E5F}";
    // The GUID is well-formed, so the failure comes from the missing forest name.
    EXPECT_EQ(VLR_INVALID_PARAMETER, vl::ds_ad::GetDCsInSite(xGUIDOnly, xHosts));
    vl::ds_ad::VLDCEnumerateRequest xForestOnly;
    xForestOnly.m_sDomainName = u"x.lan";
    xForestOnly.m_sForestName = u"x.lan";
    EXPECT_EQ(VLR_INVALID_PARAMETER, vl::ds_ad::GetDCsInSite(xForestOnly, xHosts));

    VLStringWCHAR sSite = u"stale";
    EXPECT_EQ(VLR_NOT_SUPPORTED, vl::ds_ad::GetSiteName(u"OTHER", sSite));
    EXPECT_TRUE(sSite.empty());
}

}  // namespace
}  // namespace vl
