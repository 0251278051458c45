/*
 * Checks filter composition, the refusal of a search without an identity, the DN helpers and the
 * row collector. Expected results are written as plain result numbers. The collector test plays
 * the engine's part by hand: it sets up one request, fills the row list of the chosen container
 * kind and sends the events itself. That request is shared by the whole test, so each block
 * depends on the option, container kind and top-level flag set before it.
 */
#include "common/ds/vl_ds_search.h"

#include <set>

#include <gtest/gtest.h>

#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_vocabulary.h"

namespace {

using vl::VLResult;
using vl::VLStringWCHAR;
namespace ds = vl::ds;
namespace ad = vl::ds_ad;

std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

// A name starting with "(" is taken as a whole filter, and other names become an escaped
// (name=...) term. Terms are wrapped in (&...) only when there are two or more: category 1 adds no
// class filter, so "n" with "(cn=x)" gives (&(name=n)(cn=x)), while both empty leaves nothing to
// send and gives 14. "*)(objectClass=*" stays a single value because its special characters turn
// into \2a, \29 and \28.
TEST(DsSearchFilter, ValuesAreEscapedAndOnlyWholeFiltersPass) {
    const VLStringWCHAR sUsers = ds::DS_FILTER_USERS;
    struct Case {
        std::int32_t eCategory;
        VLStringWCHAR sName, sFilter;
        VLResult nResult;
        VLStringWCHAR sExpected;
    } cases[] = {
        {3, u"bob", u"", 0, u"(&" + sUsers + u"(name=bob))"},
        {3, u"(cn=b*)", u"", 0, u"(&" + sUsers + u"(cn=b*))"},
        {3, u"", u"", 0, sUsers},
        {3, u"bob", u"(sn=x)", 0, u"(&" + sUsers + u"(name=bob)(sn=x))"},
        {3, u"*)(objectClass=*", u"", 0, u"(&" + sUsers + u"(name=\\2a\\29\\28objectClass=\\2a))"},
        {1, u"a)b\\c", u"", 0, u"(name=a\\29b\\5cc)"},
        {1, u"", u"(cn=x)", 0, u"(cn=x)"},
        {1, u"n", u"(cn=x)", 0, u"(&(name=n)(cn=x))"},
        {2, u"", u"", 0, ds::DS_FILTER_CONTAINERS},
        {4, u"", u"(cn=g)", 0, u"(&" + VLStringWCHAR(ds::DS_FILTER_GROUPS) + u"(cn=g))"},
        {6, u"pc", u"", 0, u"(&" + VLStringWCHAR(ds::DS_FILTER_COMPUTERS) + u"(name=pc))"},
        {1, u"", u"", 14, u""},
        {1, u"", u"cn=x", 14, u""},
        {1, u"(cn=x))(|(cn=y)", u"", 14, u""},  // not one whole filter
        {1, u"", u"(cn=x)(cn=y)", 14, u""},
        {1, u"", u"(cn=x", 14, u""},
        {5, u"", u"(isDeleted=FALSE)", 14, u""},
        {5, u"", u"", 0, ds::DS_FILTER_DELETED},
        {7, u"x", u"", 14, u""},
        {0, u"x", u"", 14, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(N(c.sName) + " | " + N(c.sFilter));
        // The old text shows that a refused filter also empties the output, as the expected text
        // of the 14 rows is empty.
        VLStringWCHAR s = u"stale";
        EXPECT_EQ(ad::ComposeSearchFilter(c.eCategory, c.sName, c.sFilter, s), c.nResult);
        EXPECT_EQ(N(s), N(c.sExpected));
    }
}

TEST(DsSearchFilter, SearchRefusesBadArgumentsBeforeAnyCallback) {
    // No identity in effect: 237 before anything else; no callback runs.
    ds::VLDSContext xContext;
    int nCalls = 0;
    // The lambda captures nothing so that it converts to the plain callback pointer; the counter
    // reaches it through the caller data.
    auto pfn = [](ds::VLDSContext&, std::int32_t, ds::VLDSSearchRequest&, std::int32_t, std::int32_t,
                  void* p) -> VLResult {
        ++*static_cast<int*>(p);
        return 0;
    };
    // Category 3 accepts an empty name and filter, so 237 does not come from the filter.
    EXPECT_EQ(ad::GetObjectListAsyncEx(xContext, ad::VLADsPath(u"LDAP://DC=x,DC=y"), 3, 4, 0, u"", u"", false,
                                       0, 1, &nCalls, pfn, 0, 0),
              237);
    EXPECT_EQ(nCalls, 0);
}

TEST(DsDNHelpers, NameAndDomainOfAnFDN) {
    VLStringWCHAR s;
    // The escaped comma does not end the leaf RDN, and the name comes back unescaped as "a,b".
    EXPECT_EQ(ad::GetNameFromFDN(s, u"CN=a\\,b,OU=x,DC=example,DC=com"), 0);
    EXPECT_EQ(s, u"a,b");
    EXPECT_EQ(ad::GetNameFromFDN(s, u""), 14);
    EXPECT_EQ(ad::GetDomainFDNFromFDN(s, u"CN=x,OU=y,DC=example,DC=com"), 0);
    EXPECT_EQ(s, u"DC=example,DC=com");
    EXPECT_EQ(ad::GetDomainFDNFromFDN(s, u"DC=example,DC=com"), 0);
    EXPECT_EQ(s, u"DC=example,DC=com");
    // Without a DC part the result is 41, and the domain text left by the previous call is
    // emptied.
    EXPECT_EQ(ad::GetDomainFDNFromFDN(s, u"CN=x,OU=y"), 41);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(ad::GetDomainFDNFromFDN(s, u""), 14);
}

TEST(DsCollector, FillsListsAndSetsByContainerKind) {
    ds::VLDSContext xContext;
    ds::VLDSSearchRequest xRequest;
    xRequest.m_eResultContainer = ds::ds_search_container_texts;
    xRequest.m_bTopLevel = true;
    xRequest.m_bSortAtEnd = true;
    // The old entry must go at event 1 of a top-level search.
    vl::VLStringListW xList{u"old"};
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 1, xRequest, 0, 0, &xList), 0);
    EXPECT_TRUE(xList.empty());  // a fresh answer
    xRequest.m_xTextRows = {u"b", u"a"};
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 2, xRequest, 0, 0, &xList), 0);
    // The second batch is added to the first, and event 3 sorts the whole list: b,a then c,a
    // becomes a,a,b,c, with the duplicate kept.
    xRequest.m_xTextRows = {u"c", u"a"};
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 2, xRequest, 0, 0, &xList), 0);
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 3, xRequest, 0, 0, &xList), 0);
    EXPECT_EQ(xList, (vl::VLStringListW{u"a", u"a", u"b", u"c"}));

    // Set mode keeps each text once and sorts nothing.
    xRequest.m_nOptions = ds::DS_COLLECT_INTO_SET;
    // The caller data is an untyped pointer, so the object passed must match the option and
    // container kind set in the request.
    std::set<VLStringWCHAR> xSet;
    xRequest.m_xTextRows = {u"b", u"a", u"b"};
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 2, xRequest, 0, 0, &xSet), 0);
    EXPECT_EQ(xSet, (std::set<VLStringWCHAR>{u"a", u"b"}));
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 3, xRequest, 0, 0, &xSet), 0);

    // Records and DN objects.
    xRequest.m_nOptions = 0;
    xRequest.m_eResultContainer = ds::ds_search_container_object_infos;
    std::vector<ds::VLDSObjectInfo> xRecords;
    ds::VLDSObjectInfo x;
    // The records go in as CN=z, then CN=a, so finding CN=a in front after event 3 shows the sort
    // by FDN.
    x.SetFDN(u"CN=z,DC=x", true);
    xRequest.m_xObjectInfoRows = {x};
    x.SetFDN(u"CN=a,DC=x", true);
    xRequest.m_xObjectInfoRows.push_back(x);
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 2, xRequest, 0, 0, &xRecords), 0);
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 3, xRequest, 0, 0, &xRecords), 0);
    ASSERT_EQ(xRecords.size(), 2u);
    EXPECT_EQ(xRecords.front().GetFDN(), u"CN=a,DC=x");
    xRequest.m_eResultContainer = ds::ds_search_container_dn_objects;
    std::vector<ds::VLDistinguishedName> xDNs;
    xRequest.m_xDNRows = {ds::VLDistinguishedName(u"CN=a,DC=x")};
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 2, xRequest, 0, 0, &xDNs), 0);
    EXPECT_EQ(xDNs.size(), 1u);
    // An inner search's begin and abort leave the caller's rows alone.
    xRequest.m_bTopLevel = false;
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 4, xRequest, 0, 0, &xDNs), 0);
    EXPECT_EQ(xDNs.size(), 1u);

    // Failures.
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 2, xRequest, 0, 0, nullptr), 11);
    // Events outside 1 to 4 are refused with 14, as is an unknown container kind below.
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 0, xRequest, 0, 0, &xDNs), 14);
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 5, xRequest, 0, 0, &xDNs), 14);
    xRequest.m_eResultContainer = 7;
    EXPECT_EQ(ds::CollectObjectListRows(xContext, 2, xRequest, 0, 0, &xDNs), 14);
}

}  // namespace
