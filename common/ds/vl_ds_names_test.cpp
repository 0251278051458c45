/*
 * Checks the parts of the directory code that answer from their arguments alone: the format table,
 * the refusal codes, canonical names in both directions, schema records, and the container that
 * collects group results. The tests share no fixture or state, so they can run in any order. The
 * table-driven ones stream the row's key into a check, so a failure names the row that caused it.
 */
#include "common/ds/vl_ds_names.h"

#include <gtest/gtest.h>

#include "common/ds/vl_ds_expand.h"
#include "common/ds/vl_ds_schema.h"
#include "common/ds/vl_ds_search.h"

namespace {

using namespace vl::ds_ad;
using namespace vl::ds;

// Formats 0 and 9 are accepted as a source only, and 10 as a target only, where it gives type 2,
// the same as format 5. The rows 11 and -1 lie just outside the enum and must give 0 both ways.
TEST(DsNames, FormatTable) {
    struct Row {
        std::int32_t eFormat, nSource, nTarget;
    } const kRows[] = {
        {0, 8, 0},   {1, 1, 1},   {2, 3, 3},  {3, 4, 4},  {4, 7, 7},  {5, 2, 2},  {6, 9, 9},
        {7, 10, 10}, {8, 11, 11}, {9, 12, 0}, {10, 0, 2}, {11, 0, 0}, {-1, 0, 0},
    };
    for (const auto& r : kRows) {
        EXPECT_EQ(GetSourceNameType(r.eFormat), r.nSource) << r.eFormat;
        EXPECT_EQ(GetTargetNameType(r.eFormat), r.nTarget) << r.eFormat;
    }
}

// Refusals come before any directory traffic.
TEST(DsNames, RefusedArgumentsAndBadGUID) {
    // Starts non-empty so that the check after the first call proves a refused translation clears
    // its output.
    vl::VLStringWCHAR s = u"stale";
    EXPECT_EQ(TranslateNameUsingGC(ds_name_format_fdn, ds_name_format_sid, u"CN=x,DC=y", s), 14);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(TranslateNameUsingGC(ds_name_format_dns_domain, ds_name_format_fdn, u"x.y", s), 14);
    EXPECT_EQ(TranslateNameUsingGC(ds_name_format_fdn, ds_name_format_unknown, u"CN=x,DC=y", s), 14);
    EXPECT_EQ(TranslateNameUsingGC(11, ds_name_format_fdn, u"x", s), 14);
    EXPECT_EQ(TranslateNameUsingGC(ds_name_format_fdn, ds_name_format_nt4_account, u"", s), 14);
    // The format pair is accepted here, so the code is 45 for the malformed text and not the 14 of
    // a refused format.
    EXPECT_EQ(TranslateNameUsingGC(ds_name_format_guid, ds_name_format_fdn, u"{not-a-guid}", s), 45);
    // Name and formats are acceptable in these four calls, which leaves the binding as the cause:
    // the catalog takes no hint, server and domain need one, and 4 is past the last binding.
    EXPECT_EQ(TranslateName(u"hint", u"x", name_translate_bind_gc, 1, 1, s), 14);
    EXPECT_EQ(TranslateName(u"", u"x", name_translate_bind_server, 1, 1, s), 14);
    EXPECT_EQ(TranslateName(u"", u"x", name_translate_bind_domain, 1, 1, s), 14);
    EXPECT_EQ(TranslateName(u"x", u"x", 4, 1, 1, s), 14);
    EXPECT_EQ(ConvertUPNNameFormatUsingDomain(u"@x.y", 1, s), 14);
    EXPECT_EQ(ConvertUPNNameFormatUsingDomain(u"user@", 1, s), 14);
    EXPECT_EQ(ConvertUPNNameFormatUsingDomain(u"user", 1, s), 14);
    EXPECT_EQ(ConvertSIDToFDNUsingDomain(u"S1", s), 14);
    // The domain is the part before the first "/", which is empty here.
    EXPECT_EQ(ConvertCanonicalNameFormatUsingDomain(u"/Users/x", 1, s), 14);
    EXPECT_EQ(ConvertNameFormatByForm(u"plainname", 1, s), 92);
    EXPECT_EQ(ConvertDomainAndSAMNameFormatUsingDomain(u"", 1, s), 14);
    EXPECT_EQ(ConvertDomainAndSAMNameFormatUsingDomain(u"nobackslash", 1, s), 14);
}

// In the third row the comma loses its backslash, which only the DN needed, while the slash gains
// one because "/" separates parts here. The fourth row shows that the naming context matches in
// any case, that the domain text comes from the DNS argument, and that RDN values keep their case.
TEST(DsNames, CanonicalNames) {
    struct Row {
        const char16_t* pszDN;
        const char16_t* pszCanonical;
        const char16_t* pszExtended;
    } const kRows[] = {
        {u"CN=alice,CN=Users,DC=qvtest,DC=lan", u"qvtest.lan/Users/alice", u"qvtest.lan/Users\nalice"},
        {u"DC=qvtest,DC=lan", u"qvtest.lan/", u"qvtest.lan\n"},
        {u"CN=a\\,b,OU=x/y,DC=qvtest,DC=lan", u"qvtest.lan/x\\/y/a,b", u"qvtest.lan/x\\/y\na,b"},
        {u"cn=Bob,ou=Sales,dc=QVTEST,dc=LAN", u"qvtest.lan/Sales/Bob", u"qvtest.lan/Sales\nBob"},
    };
    for (const auto& r : kRows) {
        vl::VLStringWCHAR s;
        ASSERT_TRUE(BuildCanonicalName(r.pszDN, u"DC=qvtest,DC=lan", u"qvtest.lan", false, s))
            << vl::WStringToUTF8(r.pszDN);
        EXPECT_EQ(s, r.pszCanonical);
        ASSERT_TRUE(BuildCanonicalName(r.pszDN, u"DC=qvtest,DC=lan", u"qvtest.lan", true, s));
        EXPECT_EQ(s, r.pszExtended);
    }
    vl::VLStringWCHAR s;
    // One DN is a sibling of the naming context and the other its parent; neither is at or below
    // it.
    EXPECT_FALSE(BuildCanonicalName(u"CN=x,DC=other,DC=lan", u"DC=qvtest,DC=lan", u"qvtest.lan", false, s));
    EXPECT_FALSE(BuildCanonicalName(u"DC=lan", u"DC=qvtest,DC=lan", u"qvtest.lan", false, s));

    EXPECT_EQ(SplitCanonicalName(u"qvtest.lan/x\\/y/a,b"),
              (vl::VLStringListW{u"qvtest.lan", u"x/y", u"a,b"}));
    EXPECT_EQ(SplitCanonicalName(u"qvtest.lan/Users\nalice"),
              (vl::VLStringListW{u"qvtest.lan", u"Users", u"alice"}));
    // The trailing "/" yields an empty last part, so a bare domain still splits into two.
    EXPECT_EQ(SplitCanonicalName(u"qvtest.lan/"), (vl::VLStringListW{u"qvtest.lan", u""}));
}

TEST(DsSchema, RecordsCompareByNameAndClearToDefaults) {
    schema::VLDSSchemaClass a, b;
    a.m_sName = u"User";
    b.m_sName = u"user";
    // The order is case-sensitive: "U" sorts before "u", so names differing only in case are not
    // equal.
    EXPECT_EQ(a.Compare(b), -1);
    EXPECT_EQ(b.Compare(a), 1);
    a.m_bDefaultHidden = false;
    a.m_xMustContain.insert(u"cn");
    a.Clear();
    EXPECT_TRUE(a.m_bDefaultHidden);
    EXPECT_TRUE(a.GetMustContain().empty());
    schema::VLDSSchemaAttribute x;
    EXPECT_TRUE(x.m_bShowInAdvancedViewOnly);
    EXPECT_FALSE(x.m_bLoaded);
}

TEST(DsExpand, ContainerFitsItsKind) {
    VLStringSetW xTexts;
    VLDSObjectInfoSet xRecords;
    VLDistinguishedNameSet xDNs;
    const VLDSGroupResultContainer t(&xTexts), r(&xRecords), d(&xDNs), n(nullptr);
    EXPECT_TRUE(n.IsNull());
    // Each kind of result fits at most one container type: texts take 3, 6, 7 and 8, records 10
    // and 11, DNs 2.
    for (std::int32_t k : {3, 6, 7, 8}) EXPECT_TRUE(t.Fits(k) && !r.Fits(k) && !d.Fits(k)) << k;
    for (std::int32_t k : {10, 11}) EXPECT_TRUE(r.Fits(k) && !t.Fits(k)) << k;
    EXPECT_TRUE(d.Fits(2) && !t.Fits(2));
    for (std::int32_t k : {0, 1, 4, 5, 9, 12}) EXPECT_FALSE(t.Fits(k) || r.Fits(k) || d.Fits(k)) << k;

    VLDSObjectInfo x;
    x.SetFDN(u"CN=a,DC=x", true);
    x.SetSAMAccountName(u"a", false);
    // The container writes into the caller's set. Four calls leave two entries, since the missing
    // GUID adds nothing and the repeated FDN collapses.
    VLDSGroupResultContainer t2(&xTexts);
    t2.Add(ds_search_result_sam_account_name, x);
    t2.Add(ds_search_result_guid, x);  // no GUID: nothing added
    t2.Add(ds_search_result_fdn, x);
    t2.Add(ds_search_result_fdn, x);
    EXPECT_EQ(xTexts, (VLStringSetW{u"CN=a,DC=x", u"a"}));
}

}  // namespace
