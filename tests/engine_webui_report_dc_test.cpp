// The runtime configuration report's directory look-ups against the test
// domain controller: the domain functional level of a DN and of an object
// found by its GUID, and the inclusion lines of a policy.
#include <gtest/gtest.h>

#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_object_info.h"
#include "engine/webui/qv_ui_runtime_report.h"
#include "tests/support/dc_admin.h"

namespace {

using vl::VLStringWCHAR;
using namespace vl::qv::ui;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

class ReportDcTest : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(m_xContext.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_batch),
                  0);
    }
    vl::ds::VLDSContext m_xContext;
};

TEST_F(ReportDcTest, DomainLevelOfADnAndOfAnObjectByGuid) {
    const auto xLevel = ReadAttribute("", "domainFunctionality");
    ASSERT_EQ(xLevel.size(), 1u);
    const VLStringWCHAR sExpected = DomainFunctionalLevelText(W(xLevel.front()));
    EXPECT_EQ(sExpected.rfind(u"Level:" + W(xLevel.front()), 0), 0u);

    VLStringWCHAR sText;
    ASSERT_EQ(m_xContext.Impersonate(), 0);
    EXPECT_EQ(GetDomainFunctionalLevelText(W(Dc().admin_dn), sText, m_xContext), 0);
    EXPECT_EQ(sText, sExpected);

    vl::ds::VLDSObjectInfo xInfo;
    ASSERT_EQ(
        vl::ds::GetObjectInfo(m_xContext, W(Dc().admin_dn), xInfo, vl::ds::ds_object_info_field_object_guid),
        0);
    sText.clear();
    EXPECT_EQ(GetObjectDomainFunctionalLevelText(sText, m_xContext, xInfo.GetObjectGUID()), 0);
    EXPECT_EQ(sText, sExpected);
    // An object that does not exist leaves the text as it was.
    sText = u"kept";
    EXPECT_NE(
        GetObjectDomainFunctionalLevelText(sText, m_xContext, u"{00000000-0000-0000-0000-000000000001}"), 0);
    EXPECT_EQ(sText, u"kept");
    m_xContext.RevertToSelf();
}

}  // namespace
