#include "common/net/vl_security_settings.h"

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

}  // namespace vl
