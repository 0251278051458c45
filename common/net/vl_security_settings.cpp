#include "common/net/vl_security_settings.h"

#include <cstring>

#include "common/core/vl_guid.h"
#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"

namespace vl {

VLSecuritySettings::~VLSecuritySettings() {
    Clear();
}

void VLSecuritySettings::Clear() {
    SecureClearWString(identity);
    SecureClearWString(keyA);
    SecureClearWString(keyB);
    SecureClearWString(pepper);
    SecureClearWString(prefix);
}

void VLSecuritySettings::AppendRows(CXMLPropertyMap& map) {
    using Row = CXMLPropertyMapEntry;
    map.push_back(Row::SectionBegin(u"Security"));
    map.push_back(Row::WString(u"Identity", &identity));
    map.push_back(Row::WString(u"KeyA", &keyA));
    map.push_back(Row::WString(u"KeyB", &keyB));
    map.push_back(Row::WString(u"Pepper", &pepper));
    map.push_back(Row::WString(u"Prefix", &prefix));
    map.push_back(Row::SectionEnd());
}

VLResult ApplySecuritySettings(const VLSecuritySettings& xSettings, VLLogHandle& xLog) {
    // The salt constants first: they are the ones that can be refused.
    std::string sPepper = WStringToUTF8(xSettings.pepper);
    VLResult r = SetSaltDerivationConstants(sPepper, WStringToUTF8(xSettings.prefix));
    SecureClearString(sPepper);
    if (VLFailed(r)) return r;

    VLSignatureSettings xSignature = GetDefaultSignatureSettings();
    if (!xSettings.identity.empty()) xSignature.identity = xSettings.identity;
    if (!xSettings.keyA.empty()) xSignature.keyA = xSettings.keyA;
    if (!xSettings.keyB.empty()) xSignature.keyB = xSettings.keyB;
    r = SetSignatureSettings(xSignature);
    SecureClearWString(xSignature.keyA);
    SecureClearWString(xSignature.keyB);
    if (VLFailed(r)) return r;

    VLStringWCHAR sBuiltIn;
    const std::pair<const VLStringWCHAR*, const char16_t*> kElements[] = {
        {&xSettings.identity, u"Identity"}, {&xSettings.keyA, u"KeyA"},     {&xSettings.keyB, u"KeyB"},
        {&xSettings.pepper, u"Pepper"},     {&xSettings.prefix, u"Prefix"},
    };
    for (const auto& [pValue, pszName] : kElements) {
        if (!pValue->empty()) continue;
        if (!sBuiltIn.empty()) sBuiltIn += u", ";
        sBuiltIn += pszName;
    }
    if (!sBuiltIn.empty()) {
        xLog.LogWarning(
            u"Config/Security: built-in values are in use for %ls. Every installation that keeps them signs "
            u"its messages with the same key and derives the same proxy password from a salt; give the "
            u"engine "
            u"and every event monitor the same values of their own.",
            sBuiltIn);
    }
    return VLR_SUCCESS;
}

namespace {

// Random characters of the alphabet, uniform (bytes beyond the last whole
// multiple of the alphabet's size are drawn again).
VLResult RandomText(VLStringWCHAR& out, std::size_t length, const char* alphabet) {
    const std::size_t n = std::strlen(alphabet);
    const unsigned limit = 256 - 256 % n;
    VLStringWCHAR text;
    text.reserve(length);
    unsigned char bytes[64];
    while (text.size() < length) {
        if (const VLResult r = FillRandomBytes(bytes, sizeof bytes); r != VLR_SUCCESS) {
            explicit_bzero(bytes, sizeof bytes);
            SecureClearWString(text);
            return r;
        }
        for (const unsigned char b : bytes) {
            if (b < limit && text.size() < length) text += static_cast<char16_t>(alphabet[b % n]);
        }
    }
    explicit_bzero(bytes, sizeof bytes);
    SecureClearWString(out);
    out = std::move(text);
    return VLR_SUCCESS;
}

}  // namespace

VLResult GenerateSecuritySettings(VLSecuritySettings& xSettings) {
    static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr std::size_t kKeyLength = 32;
    constexpr std::size_t kPrefixLength = 6;
    VLSecuritySettings xFresh;
    VLResult r = RandomText(xFresh.keyA, kKeyLength, kAlnum);
    if (r == VLR_SUCCESS) r = RandomText(xFresh.keyB, kKeyLength, kAlnum);
    if (r == VLR_SUCCESS) r = RandomText(xFresh.pepper, kKeyLength, kAlnum);
    if (r == VLR_SUCCESS) r = RandomText(xFresh.prefix, kPrefixLength, kLetters);
    if (r != VLR_SUCCESS) return r;
    xFresh.identity = xSettings.identity;
    xSettings = xFresh;
    return VLR_SUCCESS;
}

bool HoldsOwnSecrets(const VLSecuritySettings& xSettings) {
    return !xSettings.keyA.empty() && !xSettings.keyB.empty() && !xSettings.pepper.empty() &&
           !xSettings.prefix.empty();
}

}  // namespace vl
