// Reading backfill requests and the report row format.
#include "engine/events/qv_backfill_request.h"

#include "engine/events/qv_backfill_expansion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vl::VLR_INVALID_DATA;
using vl::VLR_SUCCESS;
using vl::VLStringWCHAR;
using namespace vl::qv::event;

// Reads one request with every part and one with the optional parts left out; the unknown element
// mrwBackfillAdmin in the first must not disturb the read.
TEST(BackfillRequest, ReadsAllPartsAndDefaults) {
    BackfillRequestData xData;
    ASSERT_EQ(ParseBackfillRequest(
                  u"<mrwBackfillOption>2</mrwBackfillOption><mrwBackfillScope>1</mrwBackfillScope>"
                  u"<mrwReportName>r.xml</mrwReportName>"
                  u"<mrwBackfillObject>CN=A &amp; B,DC=x</mrwBackfillObject>"
                  u"<mrwBackfillObject>CN=C,DC=x</mrwBackfillObject>"
                  u"<Subtree>1</Subtree><mrwMask>j*</mrwMask><mrwBackfillAdmin>1</mrwBackfillAdmin>",
                  xData),
              VLR_SUCCESS);
    EXPECT_EQ(xData.nOption, 2);
    EXPECT_EQ(xData.nScope, 1);
    EXPECT_EQ(xData.sReportName, u"r.xml");
    // The objects keep the order of the request, and "&amp;" comes back as "&".
    EXPECT_EQ(xData.vObjects, (vl::VLStringListW{u"CN=A & B,DC=x", u"CN=C,DC=x"}));
    EXPECT_EQ(xData.nSubtree, 1);
    EXPECT_EQ(xData.sMask, u"j*");

    // Filled with 7 and "stale" beforehand, so the checks below fail if the parser merely leaves
    // absent parts alone instead of resetting them.
    BackfillRequestData xDefaults;
    xDefaults.nSubtree = 7;
    xDefaults.sMask = u"stale";
    ASSERT_EQ(ParseBackfillRequest(
                  u"<mrwBackfillOption>1</mrwBackfillOption><mrwBackfillScope>2</mrwBackfillScope>"
                  u"<mrwReportName>r.xml</mrwReportName><mrwBackfillObject>CN=C</mrwBackfillObject>",
                  xDefaults),
              VLR_SUCCESS);
    EXPECT_EQ(xDefaults.nSubtree, 0);
    EXPECT_TRUE(xDefaults.sMask.empty());
}

// The first four requests each lack one required part; the last two carry an option that is not a
// number and an empty scope.
TEST(BackfillRequest, RefusesIncompleteRequests) {
    const VLStringWCHAR sOption = u"<mrwBackfillOption>1</mrwBackfillOption>";
    const VLStringWCHAR sScope = u"<mrwBackfillScope>1</mrwBackfillScope>";
    const VLStringWCHAR sName = u"<mrwReportName>r.xml</mrwReportName>";
    const VLStringWCHAR sObject = u"<mrwBackfillObject>CN=C</mrwBackfillObject>";
    const VLStringWCHAR aRequests[] = {
        sScope + sName + sObject,
        sOption + sName + sObject,
        sOption + sScope + sObject,
        sOption + sScope + sName,
        u"<mrwBackfillOption>x</mrwBackfillOption>" + sScope + sName + sObject,
        sOption + u"<mrwBackfillScope></mrwBackfillScope>" + sName + sObject,
    };
    // Here any result other than success will do, because the codes for a missing or unreadable
    // element come from the XML helpers.
    for (const VLStringWCHAR& sRequest : aRequests) {
        BackfillRequestData xData;
        EXPECT_NE(ParseBackfillRequest(sRequest, xData), VLR_SUCCESS) << vl::MakeUTF8String(sRequest.c_str());
    }
    // A request without objects is refused by the parser itself, so its exact code is checked.
    BackfillRequestData xData;
    EXPECT_EQ(ParseBackfillRequest(sOption + sScope + sName, xData), VLR_INVALID_DATA);
}

TEST(BackfillRequest, ExpandingOptionsAndRows) {
    // The range runs past both ends of the accepted options and over the gaps between them: 0, 12,
    // 14 to 19, and 22 upwards.
    for (std::int32_t n = -2; n <= 25; ++n) {
        const bool bExpanding = (n >= 1 && n <= 11) || n == 13 || n == 20 || n == 21;
        EXPECT_EQ(IsExpandingBackfillOption(n), bExpanding) << n;
    }
    EXPECT_EQ(FormatBackfillRow(u"CN=A<B>,DC=x", 1),
              u"<Row><Object>CN=A&lt;B&gt;,DC=x</Object><PathType>0</PathType></Row>");
    EXPECT_EQ(FormatBackfillRow(u"CN=A,DC=x", 2),
              u"<Row><Object>CN=A,DC=x</Object><PathType>0</PathType><LastError>0</LastError></Row>");
    EXPECT_EQ(FormatBackfillRow(u"CN=A,DC=x", 3),
              u"<Row><Object>CN=A,DC=x</Object><PathType>0</PathType><LastError>0</LastError></Row>");
    // An empty name still gives a row, with the object as a self-closed element.
    EXPECT_EQ(FormatBackfillRow(u"", 1), u"<Row><Object/><PathType>0</PathType></Row>");
    // 4 and 13 are expanding options and yet write no rows: the two rules are independent.
    for (std::int32_t n : {-1, 0, 4, 13}) {
        EXPECT_TRUE(FormatBackfillRow(u"CN=A", n).empty()) << n;
    }
}

}  // namespace

namespace {

using vl::qv::event::BackfillObjectClass;

// Covers the choices made around a directory search: what to search for a scope, how a mask
// becomes a filter, and which directly named objects are kept.
TEST(BackfillExpansion, SearchesFlagsAndNamedObjects) {
    struct Search {
        std::int32_t nScope;
        bool bSubtree;
        bool bSearched;
        std::int32_t nKind;
        std::int32_t nDepth;
    };
    // Scopes 1 and 2 go from depth 2 to 3 with the subtree flag, while scope 3 stays at 2 either
    // way. Scopes 0 and 4 are not searched, and both outputs keep the 0 they had.
    const Search aSearches[] = {
        {1, false, true, 3, 2}, {1, true, true, 3, 3}, {2, false, true, 4, 2},  {2, true, true, 4, 3},
        {3, false, true, 2, 2}, {3, true, true, 2, 2}, {0, false, false, 0, 0}, {4, true, false, 0, 0},
    };
    for (const Search& s : aSearches) {
        std::int32_t nKind = 0;
        std::int32_t nDepth = 0;
        EXPECT_EQ(GetBackfillContainerSearch(s.nScope, s.bSubtree, nKind, nDepth), s.bSearched) << s.nScope;
        EXPECT_EQ(nKind, s.nKind) << s.nScope;
        EXPECT_EQ(nDepth, s.nDepth) << s.nScope;
    }
    // A mask narrows a search by name; only "*" stays a wildcard.
    EXPECT_EQ(GetBackfillSearchFilter(u""), u"");
    EXPECT_EQ(GetBackfillSearchFilter(u"jd*"), u"(name=jd*)");
    // A run of stars shrinks to one, so "j**d*" gives "j*d*".
    EXPECT_EQ(GetBackfillSearchFilter(u"j**d*"), u"(name=j*d*)");
    // Parentheses and backslashes from the mask are escaped; otherwise this mask would close the
    // name condition and add one of its own.
    EXPECT_EQ(GetBackfillSearchFilter(u"*)(objectClass=*"), u"(name=*\\29\\28objectClass=*)");
    EXPECT_EQ(GetBackfillSearchFilter(u"a\\b"), u"(name=a\\5cb)");
    EXPECT_EQ(GetBackfillMemberFlags(true), 344u);
    EXPECT_EQ(GetBackfillMemberFlags(false), 346u);

    struct Named {
        BackfillObjectClass eClass;
        std::int32_t nScope;
        const char16_t* pszMask;
        bool bKept;
    };
    // Without a mask a user is kept in every scope, a group in 2, a container in 3 and other
    // classes in 2 and 3. Masks ignore case, must match the whole name ("jd" does not match
    // "jdoe") and may list alternatives with "|". The last row shows that a matching mask does not
    // rescue a class its scope excludes.
    const Named aNamed[] = {
        {BackfillObjectClass::User, 1, u"", true},       {BackfillObjectClass::User, 2, u"", true},
        {BackfillObjectClass::User, 3, u"", true},       {BackfillObjectClass::Group, 1, u"", false},
        {BackfillObjectClass::Group, 2, u"", true},      {BackfillObjectClass::Group, 3, u"", false},
        {BackfillObjectClass::Container, 1, u"", false}, {BackfillObjectClass::Container, 2, u"", false},
        {BackfillObjectClass::Container, 3, u"", true},  {BackfillObjectClass::Other, 1, u"", false},
        {BackfillObjectClass::Other, 2, u"", true},      {BackfillObjectClass::Other, 3, u"", true},
        {BackfillObjectClass::User, 1, u"jd*", true},    {BackfillObjectClass::User, 1, u"JDOE", true},
        {BackfillObjectClass::User, 1, u"jd", false},    {BackfillObjectClass::User, 1, u"x*|jdoe", true},
        {BackfillObjectClass::Group, 1, u"jd*", false},
    };
    for (const Named& n : aNamed) {
        EXPECT_EQ(KeepNamedBackfillObject(n.eClass, n.nScope, n.pszMask, u"jdoe"), n.bKept)
            << static_cast<int>(n.eClass) << " scope " << n.nScope << " mask "
            << vl::MakeUTF8String(n.pszMask);
    }
}

}  // namespace
