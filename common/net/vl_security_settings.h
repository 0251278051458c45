// The deployment's own message-signature identity and keys and salt-derivation
// constants, as a configuration file's Config/Security element holds them.
// The engine and every event monitor must hold the same values.
#pragma once

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"

namespace vl {

class VLLogHandle;

struct VLSecuritySettings {
    VLSecuritySettings() = default;
    VLSecuritySettings(const VLSecuritySettings&) = default;
    VLSecuritySettings& operator=(const VLSecuritySettings&) = default;
    ~VLSecuritySettings();

    // Wipes the keys and empties every value.
    void Clear();
    // The rows of the element "Security" and its children Identity, KeyA,
    // KeyB, Pepper and Prefix, for a configuration file's property map.
    void AppendRows(CXMLPropertyMap& map);

    // Empty = the built-in value.
    VLStringWCHAR identity;
    VLStringWCHAR keyA;
    VLStringWCHAR keyB;
    VLStringWCHAR pepper;
    VLStringWCHAR prefix;
};

// Applies the settings process-wide (SetSaltDerivationConstants, then
// SetSignatureSettings), each empty value as the built-in one; call it before
// any server or client starts. Writes one Warning through the handle naming
// the secret elements (KeyA, KeyB, Pepper, Prefix) that keep a built-in value
// (never a value); the Identity is no secret. 14, with nothing
// changed, when the pepper or the prefix is refused.
VLResult ApplySecuritySettings(const VLSecuritySettings& xSettings, VLLogHandle& xLog);

// Fresh random values for an installation of its own: KeyA, KeyB and Pepper
// of 32 letters and digits, a Prefix of 6 letters (it shapes the proxy
// password, so it keeps the built-in length); the Identity is left as it is.
// The random source's failure leaves the settings unchanged.
VLResult GenerateSecuritySettings(VLSecuritySettings& xSettings);

// Configuration files are small; anything larger is not one of ours.
inline constexpr std::uint64_t kMaxConfigFileSize = 4 * 1024 * 1024;

// The values of a configuration document's Security element (empty ones for
// a missing element or child); 45 for text that is not proper XML.
VLResult ReadSecurityElement(const std::string& doc, VLSecuritySettings& xSettings);
// Replaces (or adds, as the last child of Config) the document's Security
// element, laid out like the configuration's own save; an empty Identity
// keeps the document's. False, with the reason, for a document without a
// Config element.
bool SpliceSecurityElement(std::string& doc, const VLSecuritySettings& xSettings, std::string& error);
// The same on a file: read; or rewritten atomically, owner-only (0600),
// everything but the Security element byte for byte.
VLResult LoadSecuritySettings(const std::string& sFile, VLSecuritySettings& xSettings);
VLResult SaveSecuritySettings(const std::string& sFile, const VLSecuritySettings& xSettings);

// True when the settings name every secret value (KeyA, KeyB, Pepper,
// Prefix) themselves.
bool HoldsOwnSecrets(const VLSecuritySettings& xSettings);

}  // namespace vl
