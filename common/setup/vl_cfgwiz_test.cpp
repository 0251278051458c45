/*
 * Tests the wizard's precondition results, its choice of the users container from a list of
 * DN-with-binary values, and its generated passwords. The trace from CfgWizGetTrace can already
 * hold lines when a test starts, so the tests compare its size or search it for one exact line.
 */
#include "common/setup/vl_cfgwiz.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_value.h"

namespace {

using vl::VLStringWCHAR;

bool Traced(const VLStringWCHAR& sText) {
    const auto xTrace = vl::CfgWizGetTrace();
    return std::find(xTrace.begin(), xTrace.end(), sText) != xTrace.end();
}

// The preconditions come first and are not traced.
TEST(CfgWiz, PreconditionsAreCheckedUntraced) {
    vl::ds::VLDSContext xOtherType(2);
    vl::ds::VLDSContext xNoIdentity;
    const std::size_t nBefore = vl::CfgWizGetTrace().size();
    EXPECT_EQ(vl::CfgWizCreateProxyUser(xOtherType, u"D\\u"), 170);
    EXPECT_EQ(vl::CfgWizCreateADGroup(xNoIdentity, u"D\\g"), 237);
    EXPECT_EQ(vl::CfgWizGrantMembershipInADGroup(xNoIdentity, u"", u"D\\u"), 237);
    EXPECT_EQ(vl::CfgWizGetTrace().size(), nBefore);
}

TEST(CfgWiz, UsersContainerFromWellKnownObjects) {
    // The length is passed because the eleventh byte is zero; without it the string would stop
    // after ten bytes and match nothing.
    const std::string kUsersGUID("\xa9\xd1\xca\x15\x76\x88\x11\xd1\xad\xed\x00\xc0\x4f\xd8\xd5\xcd", 16);
    const std::string kOtherGUID(16, '\x11');
    auto value = [](const char16_t* pszDN, const std::string& sBytes) {
        vl::ds::VLDSAttributeValue x;
        x.SetAsDNWithBinary(pszDN, sBytes);
        return x;
    };
    struct Case {
        const char* name;
        vl::ds::VLDSAttributeValueList values;
        vl::VLResult expected;
        const char16_t* container;
    };
    vl::ds::VLDSAttributeValue xText;
    xText.SetAsCaseIgnoreString(u"not a DN with binary");
    Case cases[] = {
        {"entry", {}, 0, u"OU=People,DC=d,DC=x"},
        {"no Users entry", {}, 0, u"CN=Users,DC=d,DC=x"},
        {"empty list", {}, 0, u"CN=Users,DC=d,DC=x"},
        {"invalid value", {}, 45, u""},
    };
    // The unrelated entry comes first, so taking the first value instead of comparing the GUID
    // would fail here.
    cases[0].values.push_back(value(u"CN=Other,DC=d,DC=x", kOtherGUID));
    cases[0].values.push_back(value(u"OU=People,DC=d,DC=x", kUsersGUID));
    cases[1].values.push_back(value(u"CN=Other,DC=d,DC=x", kOtherGUID));
    cases[3].values.push_back(xText);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old text must be replaced in each case: the fallback gives CN=Users under the domain
        // DN, and the invalid value leaves an empty string.
        VLStringWCHAR sContainer = u"stale";
        EXPECT_EQ(vl::CfgWizUsersContainerFromWellKnownObjects(c.values, u"DC=d,DC=x", sContainer),
                  c.expected);
        EXPECT_EQ(sContainer, c.container);
    }
    EXPECT_TRUE(
        Traced(u"CfgWizGetUsersContainer() - Called xAttrValIter->xData_AD_DNWithBinary().HasValidValue(), "
               u"bResult = false."));
}

TEST(CfgWiz, InitialPasswordsAreRandomAndComplex) {
    VLStringWCHAR sFirst, sSecond;
    ASSERT_EQ(vl::CfgWizGenerateInitialPassword(sFirst), 0);
    ASSERT_EQ(vl::CfgWizGenerateInitialPassword(sSecond), 0);
    EXPECT_NE(sFirst, sSecond);
    for (const auto& s : {sFirst, sSecond}) {
        EXPECT_GE(s.size(), 20u);
        // One character of each class is enough. The sets leave out look-alikes such as I, O, l, 0
        // and 1, but the loop does not reject them.
        for (const char16_t* pszClass :
             {u"ABCDEFGHJKLMNPQRSTUVWXYZ", u"abcdefghijkmnopqrstuvwxyz", u"23456789", u"!#%+-.:=?@_~"})
            EXPECT_NE(s.find_first_of(pszClass), VLStringWCHAR::npos);
    }
}

}  // namespace
