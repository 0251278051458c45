/*
 * Signs texts with an MD5 digest framed by two key parts and checks such signatures. A signer's
 * values are read and replaced under its own lock; if that lock did not initialise, the object
 * holds and signs nothing. The settings have a separate mutex: a change goes into the store first
 * and then into the process-wide signer, which is built from the store on first use. Verifying
 * recomputes the digest and compares the two in constant time. A separate fixed signer recognises
 * the built-in keys.
 */
#include "common/net/vl_xml_signature.h"

#include <algorithm>
#include <mutex>

#include "common/core/vl_md5.h"
#include "common/core/vl_result.h"

namespace vl {

namespace {

// The built-in signer: identity of 13 letters, key parts of 2 and 6 letters.
constexpr char16_t kDefaultIdentity[] = u"QuorvaneAgent";
constexpr char16_t kDefaultKeyA[] = u"Qv";
constexpr char16_t kDefaultKeyB[] = u"RzKmTw";

// A function-local static exists as soon as it is first asked for, even during static
// initialisation elsewhere.
std::mutex& SettingsLock() {
    static std::mutex s_lock;
    return s_lock;
}

// Callers hold SettingsLock() while they use the returned reference.
VLSignatureSettings& SettingsStore() {
    static VLSignatureSettings s_settings = GetDefaultSignatureSettings();
    return s_settings;
}

}  // namespace

// Differences are only ORed in, so a set bit never goes away and the loop needs no early exit.
// "abc" and "abd" give 0x63 ^ 0x64 = 0x07; "abc" and "ab" match over two bytes, but diff started
// at 1.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    // volatile makes the compiler perform each read instead of cutting the loop short.
    const volatile unsigned char* pa = reinterpret_cast<const unsigned char*>(a.data());
    const volatile unsigned char* pb = reinterpret_cast<const unsigned char*>(b.data());
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(pa[i] ^ pb[i]);
    return diff == 0;
}

VLXMLMessageSignature::VLXMLMessageSignature() {
    m_bReady = m_xLock.Init();
}

// The delegated constructor sets up this object's own lock first, because CopyTo refuses a target
// that is not ready. If the copy fails, the new object stays empty and does not sign.
VLXMLMessageSignature::VLXMLMessageSignature(const VLXMLMessageSignature& source) : VLXMLMessageSignature() {
    source.CopyTo(*this);
}

VLXMLMessageSignature& VLXMLMessageSignature::operator=(const VLXMLMessageSignature& source) {
    if (this != &source) source.CopyTo(*this);
    return *this;
}

VLXMLMessageSignature::~VLXMLMessageSignature() {
    SecureClearWString(m_identity);
    SecureClearString(m_keyA);
    SecureClearString(m_keyB);
    if (m_bReady) m_xLock.Delete();
}

VLXMLMessageSignature& VLXMLMessageSignature::Global() {
    // The settings are read once here; later changes reach the signer through InitGlobal.
    static VLXMLMessageSignature s_global = [] {
        VLXMLMessageSignature sig;
        const VLSignatureSettings s = GetSignatureSettings();
        sig.Set(s.identity, s.keyA, s.keyB);
        return sig;
    }();
    return s_global;
}

bool VLXMLMessageSignature::InitGlobal(const VLStringWCHAR& identity, const VLStringWCHAR& keyA,
                                       const VLStringWCHAR& keyB) {
    return Global().Set(identity, keyA, keyB);
}

// Empty parts are accepted and leave the signer incomplete, so it then refuses to sign.
bool VLXMLMessageSignature::Set(const VLStringWCHAR& identity, const VLStringWCHAR& keyA,
                                const VLStringWCHAR& keyB) {
    if (!m_bReady) return false;
    CCritSecLock guard(m_xLock);
    if (!guard.Entered()) return false;
    m_identity = UTF8ToWString(WStringToUTF8(identity));
    m_keyA = WStringToUTF8(keyA);
    m_keyB = WStringToUTF8(keyB);
    return true;
}

bool VLXMLMessageSignature::Clear() {
    if (!m_bReady) return false;
    CCritSecLock guard(m_xLock);
    if (!guard.Entered()) return false;
    m_identity.clear();
    m_keyA.clear();
    m_keyB.clear();
    return true;
}

bool VLXMLMessageSignature::IsSet() const {
    if (!m_bReady) return false;
    CCritSecLock guard(m_xLock);
    if (!guard.Entered()) return false;
    return !m_identity.empty() && !m_keyA.empty() && !m_keyB.empty();
}

bool VLXMLMessageSignature::CopyTo(VLXMLMessageSignature& target) const {
    if (!m_bReady || !target.m_bReady) return false;
    if (&target == this) return true;
    // One lock at a time: copies that run in both directions at once (a
    // handle copied while another is assigned to it) cannot wait on each
    // other. The target takes the source's values as one set.
    VLStringWCHAR identity;
    std::string keyA, keyB;
    {
        CCritSecLock sourceGuard(m_xLock);
        if (!sourceGuard.Entered()) return false;
        identity = m_identity;
        keyA = m_keyA;
        keyB = m_keyB;
    }
    bool bCopied = false;
    {
        CCritSecLock targetGuard(target.m_xLock);
        if (targetGuard.Entered()) {
            // Swapping leaves the old values in the locals, where they are wiped below.
            target.m_identity.swap(identity);
            target.m_keyA.swap(keyA);
            target.m_keyB.swap(keyB);
            bCopied = true;
        }
    }
    // The target's old values, or the copy that did not go in.
    SecureClearWString(identity);
    SecureClearString(keyA);
    SecureClearString(keyB);
    return bCopied;
}

VLStringWCHAR VLXMLMessageSignature::GetIdentity() const {
    if (!m_bReady) return {};
    CCritSecLock guard(m_xLock);
    if (!guard.Entered()) return {};
    return m_identity;
}

bool VLXMLMessageSignature::GenerateSignature(const std::string& text, std::string& signature) const {
    signature.clear();
    if (!m_bReady) return false;
    // The keys are copied out under the lock and the text is digested
    // outside it: every request's check signs its whole body, and the
    // server's connections would otherwise take turns for the digest.
    std::string keyA, keyB;
    {
        CCritSecLock guard(m_xLock);
        // Completeness is tested under the same lock as the copy; a separate IsSet() call could be
        // outdated by a Clear() in between.
        if (!guard.Entered() || m_identity.empty() || m_keyA.empty() || m_keyB.empty()) return false;
        keyA = m_keyA;
        keyB = m_keyB;
    }
    MD5Context* ctx = nullptr;
    bool bMade = MD5Create(ctx);
    if (bMade) {
        // With key parts "ab" and "def", the text "c" is digested as "abcdef".
        MD5Update(ctx, keyA.data(), keyA.size());
        MD5Update(ctx, text.data(), text.size());
        MD5Update(ctx, keyB.data(), keyB.size());
        bMade = MD5FinalToHexString(ctx, signature);
    }
    SecureClearString(keyA);
    SecureClearString(keyB);
    return bMade;
}

bool VLXMLMessageSignature::VerifySignature(const std::string& text, const std::string& signature) const {
    std::string expected;
    // Without this exit an incomplete signer would leave expected empty, and an empty signature
    // would match it.
    if (!GenerateSignature(text, expected)) return false;
    return ConstantTimeEquals(expected, signature);
}

// --- Settings ------------------------------------------------------------------------

VLSignatureSettings GetDefaultSignatureSettings() {
    return {kDefaultIdentity, kDefaultKeyA, kDefaultKeyB};
}

VLSignatureSettings GetSignatureSettings() {
    std::lock_guard<std::mutex> g(SettingsLock());
    // The copy is made before the guard unlocks, so the three values belong together.
    return SettingsStore();
}

VLResult SetSignatureSettings(const VLSignatureSettings& settings) {
    if (settings.identity.empty() || settings.keyA.empty() || settings.keyB.empty())
        return VLR_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(SettingsLock());
        SettingsStore() = settings;
    }
    // Called after the settings mutex is released: on first use Global() calls
    // GetSignatureSettings(), which takes the same non-recursive mutex and would deadlock.
    VLXMLMessageSignature::InitGlobal(settings.identity, settings.keyA, settings.keyB);
    return VLR_SUCCESS;
}

bool IsSignedWithBuiltInKeys(const std::string& text, const std::string& signature) {
    // A signer of its own, so SetSignatureSettings does not change what counts as built-in.
    static const VLXMLMessageSignature s_builtIn = [] {
        VLXMLMessageSignature sig;
        sig.Set(kDefaultIdentity, kDefaultKeyA, kDefaultKeyB);
        return sig;
    }();
    return s_builtIn.VerifySignature(text, signature);
}

void ResetSignatureSettings() {
    // Going through the setter brings the process-wide signer back as well.
    SetSignatureSettings(GetDefaultSignatureSettings());
}

}  // namespace vl
