/*
 * Checks that applying settings replaces only the values that are given, warns about built-in
 * secrets by name alone, and changes nothing when a value is refused. The settings are
 * process-wide, so the cases build on each other in one test, which restores both groups of
 * built-in values at the end.
 */
#include "common/net/vl_security_settings.h"

#include <gtest/gtest.h>

#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"

namespace vl {
namespace {

TEST(SecuritySettings, ApplyUsesEachGivenValueAndWarnsAboutBuiltInOnes) {
    VLLogHandle xLog(9, u"Security");
    xLog.SetOwnLevel(8);
    VLStringWCHAR sDefaultPassword;
    // Taken before anything is applied, as the reference for the built-in pepper and prefix.
    ASSERT_EQ(0, GeneratePasswordFromSalt(sDefaultPassword, u"00112233445566778899AABBCCDDEEFF", true));

    VLSecuritySettings x;
    x.keyA = u"kA-3f9c2d7e51";
    x.pepper = u"pepper-7d1e0b6c94a2f583";
    // The warning is read back from stderr, so the handle's level has to let it through.
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, ApplySecuritySettings(x, xLog));
    const std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetSignatureSettings().keyA, x.keyA);
    EXPECT_EQ(GetSignatureSettings().keyB, GetDefaultSignatureSettings().keyB);
    EXPECT_EQ(GetSignatureSettings().identity, GetDefaultSignatureSettings().identity);
    VLStringWCHAR sPassword;
    ASSERT_EQ(0, GeneratePasswordFromSalt(sPassword, u"00112233445566778899AABBCCDDEEFF", true));
    EXPECT_NE(sPassword, sDefaultPassword);
    EXPECT_EQ(sPassword.substr(0, 7), sDefaultPassword.substr(0, 7));  // built-in prefix kept
    // One warning that names the built-in secrets (not the Identity), never a value.
    EXPECT_NE(sLog.find("built-in values are in use for KeyB, Prefix."), std::string::npos) << sLog;
    EXPECT_EQ(sLog.find("3f9c2d7e51"), std::string::npos);
    EXPECT_EQ(sLog.find("7d1e0b6c94a2f583"), std::string::npos);

    // A refused prefix changes nothing.
    VLSecuritySettings xBad;
    // This key would show up in the signature settings if they were applied before the
    // seven-letter prefix is refused.
    xBad.keyA = u"other";
    xBad.prefix = u"toolong";
    EXPECT_EQ(VLR_INVALID_PARAMETER, ApplySecuritySettings(xBad, xLog));
    EXPECT_EQ(GetSignatureSettings().keyA, x.keyA);

    // All secrets given, the Identity built in (as qvkeys writes them): no warning.
    VLSecuritySettings xAll;
    xAll.keyA = u"a1";
    xAll.keyB = u"b2";
    xAll.pepper = u"0123456789ab";
    xAll.prefix = u"ABCDEF";
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, ApplySecuritySettings(xAll, xLog));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("built-in"), std::string::npos);

    // Without these two calls, later tests in the same process would run with this test's keys and
    // pepper.
    ResetSignatureSettings();
    ResetSaltDerivationConstants();
}

}  // namespace
}  // namespace vl
