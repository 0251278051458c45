/*
 * Checks the signer, its settings and the task adapter against fixed digests. The expected value
 * that recurs belongs to key parts "ab" and "def" around the text "c", which is the MD5 of
 * "abcdef". The settings test changes process-wide state, so it expects the built-in values at its
 * start and puts them back near its end.
 */
#include "common/net/vl_xml_signature.h"

#include <gtest/gtest.h>

#include "common/net/vl_task_signature.h"

namespace vl {
namespace {

// Set takes empty parts too, so this also builds the incomplete signers.
VLXMLMessageSignature Make(const char16_t* id, const char16_t* a, const char16_t* b) {
    VLXMLMessageSignature s;
    s.Set(id, a, b);
    return s;
}

TEST(XMLMessageSignature, DigestFramesTextBetweenKeyParts) {
    VLXMLMessageSignature s = Make(u"signer", u"ab", u"def");
    std::string sig;
    ASSERT_TRUE(s.GenerateSignature("c", sig));
    EXPECT_EQ(sig, "E80B5017098950FC58AAD83C8C14978E");
    // Empty text: key A followed directly by key B.
    ASSERT_TRUE(s.GenerateSignature("", sig));
    EXPECT_EQ(sig, "F18317F935453C55CC33F976DAAB243F");
    EXPECT_TRUE(s.VerifySignature("c", "E80B5017098950FC58AAD83C8C14978E"));
}

TEST(XMLMessageSignature, OnlyExactSignaturesVerify) {
    VLXMLMessageSignature s = Make(u"signer", u"ab", u"def");
    const std::string good = "E80B5017098950FC58AAD83C8C14978E";
    // In order: lower case, a leading space, one digit short, one digit too many, a wrong first
    // digit, and empty. Four of them differ in length, the other two only in their bytes.
    const char* bad[] = {"e80b5017098950fc58aad83c8c14978e", " E80B5017098950FC58AAD83C8C14978E",
                         "E80B5017098950FC58AAD83C8C14978",  "E80B5017098950FC58AAD83C8C14978EE",
                         "F80B5017098950FC58AAD83C8C14978E", ""};
    for (const char* b : bad) EXPECT_FALSE(s.VerifySignature("c", b)) << b;
    EXPECT_FALSE(s.VerifySignature("C", good));
    // Swapped key parts sign differently.
    std::string swapped;
    ASSERT_TRUE(Make(u"signer", u"def", u"ab").GenerateSignature("c", swapped));
    EXPECT_NE(swapped, good);
}

TEST(XMLMessageSignature, IncompleteObjectSignsNothing) {
    // The identity is not part of the digest, yet a missing one also blocks signing.
    for (auto s : {Make(u"", u"ab", u"def"), Make(u"id", u"", u"def"), Make(u"id", u"ab", u"")}) {
        EXPECT_FALSE(s.IsSet());
        // Starts non-empty to show that a failed call clears the output.
        std::string sig = "x";
        EXPECT_FALSE(s.GenerateSignature("c", sig));
        EXPECT_TRUE(sig.empty());
        EXPECT_FALSE(s.VerifySignature("c", "E80B5017098950FC58AAD83C8C14978E"));
    }
}

TEST(XMLMessageSignature, CopyClearAndIdentity) {
    // The accented letter has to survive the identity's trip through UTF-8.
    VLXMLMessageSignature s = Make(u"sign\u00e9r", u"ab", u"def");
    VLXMLMessageSignature copy(s);
    EXPECT_EQ(copy.GetIdentity(), u"sign\u00e9r");
    EXPECT_TRUE(copy.VerifySignature("c", "E80B5017098950FC58AAD83C8C14978E"));
    EXPECT_TRUE(s.Clear());
    EXPECT_FALSE(s.IsSet());
    EXPECT_TRUE(copy.IsSet());
    // Non-ASCII key parts are signed as their UTF-8 bytes.
    VLXMLMessageSignature u = Make(u"id", u"\u00e9", u"x");
    // This signer digests the bytes 78 78, the one above C3 A9 78.
    VLXMLMessageSignature b = Make(u"id", u"x", u"x");
    std::string su, sb;
    ASSERT_TRUE(u.GenerateSignature("", su));
    ASSERT_TRUE(b.GenerateSignature("", sb));
    EXPECT_NE(su, sb);
}

TEST(XMLMessageSignature, ConstantTimeEquals) {
    EXPECT_TRUE(ConstantTimeEquals("", ""));
    EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
    // The common prefix matches, so only the length can tell these apart.
    EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
    EXPECT_FALSE(ConstantTimeEquals("", "a"));
}

TEST(XMLMessageSignature, SettingsDriveTheGlobalSigner) {
    const VLSignatureSettings def = GetDefaultSignatureSettings();
    EXPECT_EQ(def.identity.size(), 13u);
    EXPECT_EQ(def.keyA.size(), 2u);
    EXPECT_EQ(def.keyB.size(), 6u);
    // If this is the first use, the signer is built here from the settings, which are still the
    // built-in ones.
    EXPECT_TRUE(VLXMLMessageSignature::Global().IsSet());
    EXPECT_EQ(VLXMLMessageSignature::Global().GetIdentity(), def.identity);

    EXPECT_EQ(SetSignatureSettings({u"other", u"ab", u"def"}), VLR_SUCCESS);
    std::string sig;
    ASSERT_TRUE(VLXMLMessageSignature::Global().GenerateSignature("c", sig));
    EXPECT_EQ(sig, "E80B5017098950FC58AAD83C8C14978E");
    // The refusal comes before anything is stored, so the key part from the successful call
    // remains.
    EXPECT_EQ(SetSignatureSettings({u"other", u"", u"def"}), VLR_INVALID_PARAMETER);
    EXPECT_EQ(GetSignatureSettings().keyA, u"ab");
    // Puts both the store and the process-wide signer back for tests that follow.
    ResetSignatureSettings();
    EXPECT_EQ(VLXMLMessageSignature::Global().GetIdentity(), def.identity);
    ASSERT_TRUE(VLXMLMessageSignature::Global().GenerateSignature("c", sig));
    EXPECT_NE(sig, "E80B5017098950FC58AAD83C8C14978E");
}

TEST(TaskSignatureAdapter, SignsWithACopyOfTheSigner) {
    VLXMLMessageSignature s = Make(u"signer", u"ab", u"def");
    VLTaskSignaturePtr p = MakeTaskSignature(s);
    s.Clear();  // the adapter holds its own copy
    ASSERT_TRUE(p->IsSet());
    std::string sig;
    ASSERT_TRUE(p->GenerateSignature("c", sig));
    EXPECT_EQ(sig, "E80B5017098950FC58AAD83C8C14978E");
    EXPECT_TRUE(p->VerifySignature("c", sig));
    EXPECT_FALSE(p->VerifySignature("d", sig));
    // A copied empty signer stays incomplete inside the adapter.
    EXPECT_FALSE(MakeTaskSignature(VLXMLMessageSignature())->IsSet());
}

}  // namespace
}  // namespace vl
