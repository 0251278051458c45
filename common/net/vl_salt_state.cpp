/*
 * Keeps the salt record, reads and writes it as XML, makes new salts and turns a salt into a
 * password. A load or save is bracketed by OnBegin and OnEnd, which move the time stamp through a
 * separate field that the property map names in place of the stamp. Loading tries the current
 * format first and falls back to the legacy record, whose values are then converted. Password
 * derivation also depends on a pepper and prefix shared by the whole process under one lock, so
 * the same salt gives another password once they change.
 */
#include "common/net/vl_salt_state.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "common/core/vl_guid.h"
#include "common/core/vl_md5.h"
#include "common/core/vl_time.h"

namespace vl {

namespace {

// Built-in derivation constants; both programs must use the same ones.
constexpr char kDefaultPepper[] = "Q7v#rK2p!L";  // 10 characters
constexpr char kDefaultPrefix[] = "QVprxy";      // 6 characters
constexpr std::size_t kPepperLength = 10;
constexpr std::size_t kPrefixLength = 6;
constexpr std::size_t kSaltRandomBytes = 128;

// One lock covers both strings, so a reader gets a pepper and a prefix that belong to the same
// setting.
struct DerivationConstants {
    std::mutex lock;
    std::string pepper = kDefaultPepper;
    std::string prefix = kDefaultPrefix;
};

DerivationConstants& Constants() {
    // Built on the first call, which makes it ready even during static initialisation; the
    // language runs the construction once when threads race for it.
    static DerivationConstants constants;
    return constants;
}

// Printable ASCII of the given length, or of at least that length when longer
// values are allowed.
bool IsPrintableASCII(const std::string& s, std::size_t length, bool bLonger = false) {
    if (bLonger ? s.size() < length : s.size() != length) return false;
    for (const char c : s) {
        // Bytes above 0x7F are refused whether char is signed or not: 0xE9 is -23 and fails the
        // first test, or 233 and fails the second.
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// Overwrites a secret before its memory goes back to the allocator.
void Wipe(void* p, std::size_t n) {
    // A plain memset right before the memory is freed could be optimised away; explicit_bzero is
    // not.
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// Milliseconds since system start, truncated to 32 bits like a tick count.
std::uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const std::uint64_t ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // The cast wraps every 4294967296 ms, about 49.7 days. An uptime of 5 s and 250000000 ns gives
    // 5250.
    return static_cast<std::uint32_t>(ms);
}

CXMLPropertyMapEntry TransferRow(const char16_t* tag, std::uint64_t* member) {
    return CXMLPropertyMapEntry::UInt64(tag, member, 0);
}

// Both salt records carry their time stamp through a transfer field: a load
// starts from a reset record and takes the stamp from the field at the end;
// a save fills the field from the stamp and empties it afterwards.
template <class Record>
VLResult BeginStampTransfer(Record& record, std::int32_t mode, std::uint64_t& transfer, std::uint64_t stamp) {
    if (mode == XMLModeLoad) {
        // Reset zeroes the transfer field too, so a stamp from an earlier load cannot pass through
        // it to OnEnd.
        record.Reset();
    } else if (mode == XMLModeSave) {
        transfer = stamp;
    } else {
        return VLR_INVALID_PARAMETER;
    }
    return VLR_SUCCESS;
}

VLResult EndStampTransfer(std::int32_t mode, std::uint64_t& transfer, std::uint64_t& stamp) {
    if (mode == XMLModeLoad) {
        // The transfer field stays filled after a load. That does not matter, as the next load
        // resets it and the next save overwrites it.
        stamp = transfer;
    } else if (mode == XMLModeSave) {
        transfer = 0;
    } else {
        return VLR_INVALID_PARAMETER;
    }
    return VLR_SUCCESS;
}

}  // namespace

// --- VLSaltState -----------------------------------------------------------------

VLSaltState::VLSaltState() {
    Reset();
}
VLSaltState::~VLSaltState() {
    SecureClearWString(m_sSalt);
}

void VLSaltState::Reset() {
    m_bChanged = false;
    SecureClearWString(m_sSalt);
    m_nTimeStamp = 0;
    m_bLowSodium = false;
    m_sAccount.clear();
    m_sRightsGroup.clear();
    m_nTransferTimeStamp = 0;
}

bool VLSaltState::IsEmpty() const {
    // The low-sodium flag is left out: a record with nothing but that flag set counts as empty,
    // and LoadFromFile does not accept it as content.
    return m_sSalt.empty() && m_sAccount.empty() && m_sRightsGroup.empty() && m_nTimeStamp == 0;
}

VLResult VLSaltState::OnBegin(std::int32_t mode) {
    return BeginStampTransfer(*this, mode, m_nTransferTimeStamp, m_nTimeStamp);
}

VLResult VLSaltState::OnEnd(std::int32_t mode) {
    return EndStampTransfer(mode, m_nTransferTimeStamp, m_nTimeStamp);
}

VLResult VLSaltState::BuildPropertyMap(CXMLPropertyMap& map) {
    // The entries are built from the addresses of this object's members, so the map is usable only
    // while the object exists. The changed mark has no entry, since it describes the copy in
    // memory and not the file.
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"SaltState"));
    map.push_back(CXMLPropertyMapEntry::WString(u"Salt", &m_sSalt));
    map.push_back(TransferRow(u"TimeStamp", &m_nTransferTimeStamp));
    map.push_back(CXMLPropertyMapEntry::Bool(u"IsLowSodium", &m_bLowSodium, false));
    map.push_back(CXMLPropertyMapEntry::WString(u"Account", &m_sAccount));
    map.push_back(CXMLPropertyMapEntry::WString(u"RightsGroup", &m_sRightsGroup));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

std::int32_t VLSaltState::Compare(const VLSaltState& other) const {
    // The flag outranks the names: a low-sodium record for account "a" sorts after a clear one for
    // "z". A result of 0 does not mean identical records, because the time stamp and changed mark
    // may still differ.
    if (m_bLowSodium != other.m_bLowSodium) return m_bLowSodium ? 1 : -1;
    std::int32_t c = CompareWStringNoCase(m_sAccount, other.m_sAccount);
    if (c == 0) c = CompareWStringNoCase(m_sRightsGroup, other.m_sRightsGroup);
    if (c == 0) c = CompareWString(m_sSalt, other.m_sSalt);
    return c;
}

void VLSaltState::Assign(const VLSaltState& other) {
    // Must return before Reset, which would wipe the very values about to be copied.
    if (&other == this) {
        m_bChanged = true;
        return;
    }
    Reset();
    // Has to follow Reset, which clears the mark.
    m_bChanged = true;
    m_sSalt = other.m_sSalt;  // into the wiped storage or new storage
    m_nTimeStamp = other.m_nTimeStamp;
    m_bLowSodium = other.m_bLowSodium;
    m_sAccount = other.m_sAccount;
    m_sRightsGroup = other.m_sRightsGroup;
}

VLResult VLSaltState::SaveToFile(const VLStringWCHAR& path) {
    const VLResult r = SaveXMLObjectToFile(path, *this);
    // After a failed save the mark stays, so the record still shows as unsaved.
    if (VLSucceeded(r)) m_bChanged = false;
    return r;
}

VLResult VLSaltState::LoadFromFile(const VLStringWCHAR& path) {
    // Both formats are read into separate records, so that a file that holds
    // neither leaves this record as it was.
    VLSaltState current;
    const VLResult r = LoadXMLObjectFromFile(path, current);
    // Success alone is not enough: a read that reports no error but fills nothing goes on to the
    // legacy attempt.
    if (VLSucceeded(r) && !current.IsEmpty()) {
        SecureClearWString(m_sSalt);  // the copy may not fit in the old storage
        *this = current;
        m_bChanged = false;
        return VLR_SUCCESS;
    }
    // Another format cannot help with a missing file or a bad parameter, so these end here; other
    // failures still get the legacy attempt.
    if (r == VLR_FILE_NOT_FOUND || r == VLR_INVALID_PARAMETER) return r;
    VLSaltStateLegacy legacy;
    const VLResult rl = LoadXMLObjectFromFile(path, legacy);
    // The first reader's error takes precedence; the legacy error is returned only when the
    // current format read without error but came out empty.
    if (VLFailed(rl)) return VLFailed(r) ? r : rl;
    // An empty or unreadable file must not pass for a state without a salt.
    if (legacy.IsEmpty()) {
        SecureClearString(legacy.m_sSalt);
        return VLFailed(r) ? r : VLR_INVALID_DATA;
    }
    // The first change to this record, made once the legacy data is known to be good. Reset also
    // leaves the rights group empty, as the legacy record has none to copy.
    Reset();
    m_bChanged = true;
    m_sSalt = UTF8ToWString(legacy.m_sSalt);
    m_nTimeStamp = legacy.m_nTimeStamp;
    m_bLowSodium = legacy.m_bLowSodium;
    m_sAccount = legacy.m_sProxyAccount;
    SecureClearString(legacy.m_sSalt);
    return VLR_SUCCESS;
}

bool VLSaltState::SetSalt(const VLStringWCHAR& salt) {
    m_bChanged = true;
    SecureClearWString(m_sSalt);
    m_sSalt = salt;
    // The stamp of 0 lets IsEmpty become true again once the salt is removed and no account or
    // rights group is set.
    m_nTimeStamp = salt.empty() ? 0 : static_cast<std::uint64_t>(GetTime());
    return true;
}

// --- VLSaltStateLegacy -------------------------------------------------------------

VLSaltStateLegacy::VLSaltStateLegacy() {
    Reset();
}
VLSaltStateLegacy::~VLSaltStateLegacy() {
    SecureClearString(m_sSalt);
}

void VLSaltStateLegacy::Reset() {
    SecureClearString(m_sSalt);
    m_nTimeStamp = 0;
    m_bLowSodium = false;
    m_sProxyAccount.clear();
    m_nTransferTimeStamp = 0;
}

VLResult VLSaltStateLegacy::OnBegin(std::int32_t mode) {
    return BeginStampTransfer(*this, mode, m_nTransferTimeStamp, m_nTimeStamp);
}

VLResult VLSaltStateLegacy::OnEnd(std::int32_t mode) {
    return EndStampTransfer(mode, m_nTransferTimeStamp, m_nTimeStamp);
}

VLResult VLSaltStateLegacy::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"SALTSTATE"));
    map.push_back(CXMLPropertyMapEntry::UTF8(u"SALT", &m_sSalt));
    map.push_back(TransferRow(u"TS", &m_nTransferTimeStamp));
    map.push_back(CXMLPropertyMapEntry::Bool(u"LOWSODIUM", &m_bLowSodium, false));
    map.push_back(CXMLPropertyMapEntry::WString(u"PROXYACCT", &m_sProxyAccount));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

// --- Salt and password -------------------------------------------------------------

VLResult GenerateSalt(VLStringWCHAR& salt) {
    // Cleared first, so that each early return below leaves an empty output.
    salt.clear();
    const std::uint64_t t = static_cast<std::uint64_t>(GetTime());
    const std::uint64_t k = TickCount();

    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kSaltRandomBytes]);
    if (!buffer) return VLR_OUT_OF_MEMORY;
    VLResult r = FillRandomBytes(buffer.get(), kSaltRandomBytes);
    if (VLFailed(r)) {
        Wipe(buffer.get(), kSaltRandomBytes);
        return r;
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    // Room for the whole text, so that it never reallocates and leaves a copy in freed memory: 256
    // hexadecimal digits, two colons, at most 20 digits of time and 10 of ticks make 288, within
    // the 304 reserved.
    text.reserve(2 * kSaltRandomBytes + 48);
    for (std::size_t i = 0; i < kSaltRandomBytes; ++i) {
        text.push_back(kHex[buffer[i] >> 4]);
        text.push_back(kHex[buffer[i] & 0x0F]);
    }
    Wipe(buffer.get(), kSaltRandomBytes);
    buffer.reset();
    text += ':';
    text += std::to_string(t);
    text += ':';
    text += std::to_string(k);

    std::string digest;
    const bool ok = MD5ToHexString(text, digest);
    // Wiped before the result is tested, so the failure path leaves no text behind either.
    SecureClearString(text);
    if (!ok) return VLR_UNSPECIFIED;
    salt = UTF8ToWString(digest);
    SecureClearString(digest);
    return VLR_SUCCESS;
}

VLResult GeneratePasswordFromSalt(VLStringWCHAR& password, const VLStringWCHAR& salt, bool prefixed) {
    // The salt is taken first: the output may be the salt itself.
    std::string saltText = WStringToUTF8(salt);
    SecureClearWString(password);
    if (saltText.empty()) return VLR_INVALID_PARAMETER;

    // Salt and pepper go into storage sized for both at once: a string that
    // grows reallocates and leaves the former copy in freed memory.
    std::string material;
    std::string prefix;
    {
        // The lock is held only while the constants are copied; the digest is computed after its
        // release.
        DerivationConstants& c = Constants();
        std::lock_guard<std::mutex> guard(c.lock);
        material.reserve(saltText.size() + c.pepper.size());
        material += saltText;
        material += c.pepper;
        prefix = c.prefix;
    }
    SecureClearString(saltText);

    std::string digest;
    const bool ok = MD5ToHexString(material, digest);
    SecureClearString(material);
    if (!ok) {
        SecureClearString(prefix);
        return VLR_UNSPECIFIED;
    }
    std::string utf8;
    // Sized for the longest form: a 6-character prefix, a hyphen, two braces and 32 digits make
    // 41, within the 42 reserved. Without the prefix the password has 35 characters.
    utf8.reserve(prefix.size() + digest.size() + 4);
    if (prefixed) {
        utf8 += prefix;
        utf8 += '-';
    }
    utf8 += '{';
    utf8 += digest;
    utf8 += '}';
    SecureClearString(digest);
    SecureClearString(prefix);
    password = UTF8ToWString(utf8);
    SecureClearString(utf8);
    return VLR_SUCCESS;
}

VLResult SetSaltDerivationConstants(const std::string& pepper, const std::string& prefix) {
    // Both values are checked before either is stored, so a good pepper with a 7-character prefix
    // changes nothing.
    if ((!pepper.empty() && !IsPrintableASCII(pepper, kPepperLength, true)) ||
        (!prefix.empty() && !IsPrintableASCII(prefix, kPrefixLength)))
        return VLR_INVALID_PARAMETER;
    DerivationConstants& c = Constants();
    std::lock_guard<std::mutex> guard(c.lock);
    // Wiped before the assignment, which may move to new storage and free the old one with the
    // former pepper in it.
    SecureClearString(c.pepper);
    c.pepper = pepper.empty() ? kDefaultPepper : pepper;
    c.prefix = prefix.empty() ? kDefaultPrefix : prefix;
    return VLR_SUCCESS;
}

void ResetSaltDerivationConstants() {
    // Has the effect of setting two empty strings, but with no failure to report. Passwords
    // derived under other constants are no longer reproduced from their salts afterwards.
    DerivationConstants& c = Constants();
    std::lock_guard<std::mutex> guard(c.lock);
    SecureClearString(c.pepper);
    c.pepper = kDefaultPepper;
    c.prefix = kDefaultPrefix;
}

}  // namespace vl
