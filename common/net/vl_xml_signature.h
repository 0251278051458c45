// The signature of XML messages and signed files: the MD5 digest of a text
// framed by two secret key parts, as 32 upper-case hexadecimal digits, and
// the signer identity that names the key pair.
//
// The process-wide signer is built from the signature settings. Their
// defaults are the system's built-in identity and key parts; a deployment
// replaces them (the same values in every program that checks the others'
// messages) with SetSignatureSettings before the servers and clients start.
#pragma once

#include <string>

#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"

namespace vl {

class VLXMLMessageSignature {
public:
    VLXMLMessageSignature();
    VLXMLMessageSignature(const VLXMLMessageSignature& source);
    VLXMLMessageSignature& operator=(const VLXMLMessageSignature& source);
    ~VLXMLMessageSignature();

    // The process-wide signer, built from the settings on first use.
    static VLXMLMessageSignature& Global();
    // Sets the process-wide signer (building it when needed).
    static bool InitGlobal(const VLStringWCHAR& identity, const VLStringWCHAR& keyA,
                           const VLStringWCHAR& keyB);

    bool IsReady() const { return m_bReady; }
    // The identity goes through UTF-8 and back; the key parts are kept as
    // their UTF-8 bytes.
    bool Set(const VLStringWCHAR& identity, const VLStringWCHAR& keyA, const VLStringWCHAR& keyB);
    bool Clear();
    // Identity and both key parts are non-empty: only then does it sign.
    bool IsSet() const;
    // Target's lock first, then the source's.
    bool CopyTo(VLXMLMessageSignature& target) const;
    VLStringWCHAR GetIdentity() const;

    // 32 upper-case hex digits of MD5(key A + text + key B); false with an
    // empty output when the object is not complete.
    bool GenerateSignature(const std::string& text, std::string& signature) const;
    // Exact (case-sensitive) match, compared in constant time so that the
    // time taken tells nothing about how many leading digits were right.
    bool VerifySignature(const std::string& text, const std::string& signature) const;

private:
    bool m_bReady = false;
    mutable CCritSec m_xLock;
    VLStringWCHAR m_identity;
    std::string m_keyA;
    std::string m_keyB;
};

// Equal length and equal bytes, in time that depends only on the lengths.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

// --- Settings of the process-wide signer ---------------------------------------
struct VLSignatureSettings {
    VLStringWCHAR identity;
    VLStringWCHAR keyA;
    VLStringWCHAR keyB;
};
// The built-in values.
VLSignatureSettings GetDefaultSignatureSettings();
VLSignatureSettings GetSignatureSettings();
// Replaces the settings and re-sets the process-wide signer; 14 (nothing
// changed) when any of the three is empty.
VLResult SetSignatureSettings(const VLSignatureSettings& settings);
// Back to the built-in values.
void ResetSignatureSettings();
// True when the signature is that of the built-in keys, which every
// installation that keeps them shares: such a message may come from anyone.
bool IsSignedWithBuiltInKeys(const std::string& text, const std::string& signature);

}  // namespace vl
