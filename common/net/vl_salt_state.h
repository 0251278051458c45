// The proxy account's salt state: the salt (or, in low-sodium mode, the
// password itself), when it was set, the low-sodium flag, the proxy account
// and its rights group. The engine keeps it in "salt.dat" and sends it to the
// event monitors; the older "SALTSTATE" file format is still read and
// converted. The password of the proxy account is derived from the salt.
//
// The salt is a secret: nothing here logs it or the derived password, and
// the file is written owner-only.
//
// No lock: the owners guard the record and hand out copies.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"

namespace vl {

class VLSaltState : public CXMLObject, public CComparable<VLSaltState> {
public:
    VLSaltState();
    ~VLSaltState() override;
    VLSaltState(const VLSaltState&) = default;
    VLSaltState& operator=(const VLSaltState&) = default;

    // Load: Reset. Save: time stamp -> transfer field.
    VLResult OnBegin(std::int32_t mode) override;
    // Load: transfer field -> time stamp. Save: transfer field cleared.
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    // Low sodium (set orders after clear), then account and rights group
    // case-insensitively, then the salt ordinally. The time stamp does not
    // take part.
    std::int32_t Compare(const VLSaltState& other) const override;

    void Reset();
    // Reset, mark changed, copy the five values.
    void Assign(const VLSaltState& other);

    // Writes salt.dat (atomically, mode 0600); clears changed on success.
    VLResult SaveToFile(const VLStringWCHAR& path);
    // Reads the current format, else the legacy one (converted, marked
    // changed). 53 when the file is missing; 45 when it holds neither format
    // with any content. A failed load leaves the record as it was.
    VLResult LoadFromFile(const VLStringWCHAR& path);

    // Marks the state changed, stores the salt and stamps it with the current
    // time (0 for an empty salt). Always true.
    bool SetSalt(const VLStringWCHAR& salt);

    VLStringWCHAR GetSalt() const { return m_sSalt; }
    VLStringWCHAR GetAccount() const { return m_sAccount; }
    VLStringWCHAR GetRightsGroup() const { return m_sRightsGroup; }
    std::uint64_t GetTimeStamp() const { return m_nTimeStamp; }
    bool IsLowSodium() const { return m_bLowSodium; }
    bool IsChanged() const { return m_bChanged; }
    // True when salt, account and rights group are empty and the time stamp 0.
    bool IsEmpty() const;

    // The owner marks the record changed when it modifies it.
    void SetAccount(const VLStringWCHAR& account) { m_sAccount = account; }
    void SetRightsGroup(const VLStringWCHAR& group) { m_sRightsGroup = group; }
    void SetTimeStamp(std::uint64_t ts) { m_nTimeStamp = ts; }
    void SetLowSodium(bool lowSodium) { m_bLowSodium = lowSodium; }
    void SetChanged(bool changed) { m_bChanged = changed; }

private:
    bool m_bChanged = false;
    VLStringWCHAR m_sSalt;
    std::uint64_t m_nTimeStamp = 0;
    bool m_bLowSodium = false;
    VLStringWCHAR m_sAccount;
    VLStringWCHAR m_sRightsGroup;
    std::uint64_t m_nTransferTimeStamp = 0;
};

// The older file format, read only to convert it.
class VLSaltStateLegacy : public CXMLObject {
public:
    VLSaltStateLegacy();
    ~VLSaltStateLegacy() override;

    VLResult OnBegin(std::int32_t mode) override;
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    void Reset();
    bool IsEmpty() const { return m_sSalt.empty() && m_sProxyAccount.empty() && m_nTimeStamp == 0; }

    std::string m_sSalt;  // UTF-8
    std::uint64_t m_nTimeStamp = 0;
    bool m_bLowSodium = false;
    VLStringWCHAR m_sProxyAccount;

private:
    std::uint64_t m_nTransferTimeStamp = 0;
};

// A new salt: the MD5 (32 upper-case hexadecimal digits) of 128 bytes from
// the operating system's random source, the time and the tick count. 22 when
// the buffer cannot be allocated, the random source's failure when it fails,
// -1 when no digest can be made; the output is then empty.
VLResult GenerateSalt(VLStringWCHAR& salt);

// The proxy account's password derived from a salt: "{" MD5(salt + pepper)
// "}", with the prefixed flag preceded by the prefix and a hyphen. Both
// programs must use the same pepper and prefix. 14 (output empty) for an
// empty salt: no password is derived from nothing.
VLResult GeneratePasswordFromSalt(VLStringWCHAR& password, const VLStringWCHAR& salt, bool prefixed);

// The two constants of the derivation are settings of the whole system with
// built-in defaults. The pepper is at least 10 and the prefix exactly 6
// printable ASCII characters (space to tilde): the prefix shapes the password,
// the pepper only feeds the digest; an empty one is the built-in value.
// Anything else is refused with 14 and the settings stay as they were.
VLResult SetSaltDerivationConstants(const std::string& pepper, const std::string& prefix);
// Back to the built-in values.
void ResetSaltDerivationConstants();

}  // namespace vl
