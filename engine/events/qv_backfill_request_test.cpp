// Reading backfill requests and the report row format.
#include "engine/events/qv_backfill_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vl::VLR_INVALID_DATA;
using vl::VLR_SUCCESS;
using vl::VLStringWCHAR;
using namespace vl::qv::event;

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
    EXPECT_EQ(xData.vObjects, (vl::VLStringListW{u"CN=A & B,DC=x", u"CN=C,DC=x"}));
    EXPECT_EQ(xData.nSubtree, 1);
    EXPECT_EQ(xData.sMask, u"j*");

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
    for (const VLStringWCHAR& sRequest : aRequests) {
        BackfillRequestData xData;
        EXPECT_NE(ParseBackfillRequest(sRequest, xData), VLR_SUCCESS) << vl::MakeUTF8String(sRequest.c_str());
    }
    BackfillRequestData xData;
    EXPECT_EQ(ParseBackfillRequest(sOption + sScope + sName, xData), VLR_INVALID_DATA);
}

TEST(BackfillRequest, ExpandingOptionsAndRows) {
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
    EXPECT_EQ(FormatBackfillRow(u"", 1), u"<Row><Object/><PathType>0</PathType></Row>");
    for (std::int32_t n : {-1, 0, 4, 13}) {
        EXPECT_TRUE(FormatBackfillRow(u"CN=A", n).empty()) << n;
    }
}

}  // namespace
