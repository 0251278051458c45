/*
 * Checks that a query rule reads its fields from XML, and that a list of rules survives a save and
 * a load with its order and special characters intact. It also checks that copying preview
 * parameters copies the rules inside them, so that clearing the source list leaves the copy whole.
 */
#include "engine/policy/qv_query_rule.h"

#include <gtest/gtest.h>

namespace {

using vl::VLStringWCHAR;
using vl::qv::policy::QueryRule;
using vl::qv::policy::QueryRuleList;

TEST(QueryRule, LoadsFromXML) {
    struct Case {
        const char16_t* xml;
        vl::VLResult result;
        const char16_t* attribute;
        std::int32_t op;
        const char16_t* value;
    };
    const Case cases[] = {
        {u"<QueryRule><AttributeName>department</AttributeName><Operator>6</Operator><Value>Sales</Value>"
         u"</QueryRule>",
         0, u"department", 6, u"Sales"},
        {u"<QueryRule><AttributeName>title</AttributeName><Value>x</Value></QueryRule>", 0, u"title", 0,
         u"x"},
        {u"<QueryRule><AttributeName>l</AttributeName><Operator>1</Operator><Value>a&lt;b&amp;c</Value>"
         u"</QueryRule>",
         0, u"l", 1, u"a<b&c"},
    };
    for (const auto& c : cases) {
        QueryRule xRule;
        EXPECT_EQ(xRule.LoadFromXML(c.xml), c.result) << vl::WStringToUTF8(c.xml);
        EXPECT_EQ(xRule.m_sAttributeName, c.attribute);
        EXPECT_EQ(xRule.m_nOperator, c.op);
        EXPECT_EQ(xRule.m_sValue, c.value);
    }
}

TEST(QueryRule, ListRoundTripAndBadItems) {
    QueryRuleList xEmpty;
    VLStringWCHAR sXML;
    ASSERT_EQ(xEmpty.SaveToXML(sXML, 0, 4), 0);
    QueryRuleList xLoaded;
    QueryRule xStale;
    xStale.m_sAttributeName = u"stale";
    // Puts a rule in the target first, so the count of 0 below proves that loading an empty list
    // drops earlier items.
    xLoaded.Add(xStale);
    EXPECT_EQ(xLoaded.LoadFromXML(sXML), 0) << vl::WStringToUTF8(sXML);
    EXPECT_EQ(xLoaded.GetCount(), 0u);

    QueryRuleList xList;
    for (const char16_t* psz : {u"sn", u"mail"}) {
        QueryRule x;
        x.m_sAttributeName = psz;
        x.m_nOperator = 7;
        // These characters are markup in XML, so the value survives only if saving escapes them.
        x.m_sValue = u"<&>";
        xList.Add(x);
    }
    ASSERT_EQ(xList.SaveToXML(sXML, 0, 4), 0);
    ASSERT_EQ(xLoaded.LoadFromXML(sXML), 0);
    ASSERT_EQ(xLoaded.GetCount(), 2u);
    QueryRule xSecond;
    ASSERT_TRUE(xLoaded.GetAt(1, xSecond));
    EXPECT_EQ(xSecond.m_sAttributeName, u"mail");
    EXPECT_EQ(xSecond.m_sValue, u"<&>");

    // A preview's copy has its own rules.
    vl::qv::policy::PreviewParams xParams;
    xParams.m_xQueryRules = xList;
    vl::qv::policy::PreviewParams xCopy(xParams);
    xParams.m_xQueryRules.Clear();
    EXPECT_EQ(xCopy.m_xQueryRules.GetCount(), 2u);
    EXPECT_EQ(xCopy.m_bSearchSubContainers, 1);
}

}  // namespace
