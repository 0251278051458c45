/*
 * Holds one directory attribute value as a kind tag with a variant payload, and converts, compares
 * and lists such values. The setters first clear the value and then store kind and payload
 * together; the getters switch on the kind and rely on that pairing, since std::get throws when
 * the payload is of another type. DNs that are not valid, parsed and of the Active Directory kind
 * are refused, which leaves the value empty. Conversions that do not apply give zero, false or an
 * empty result instead of an error. Times are kept both as seconds since 1970 and as broken-down
 * fields.
 */
#include "common/ds/vl_ds_value.h"

#include <algorithm>

#include "common/core/vl_time.h"

namespace vl::ds {

namespace {

// Compares with < alone and does not subtract, so unsigned and 64-bit operands can neither wrap
// nor overflow.
template <typename T>
int Sign(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Reduces a comparison result of any size to -1, 0 or 1, so that text and byte comparisons report
// in the same form as Sign().
int Normalise(int n) {
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

int CompareBytes(const std::string& a, const std::string& b) {
    return Normalise(vl::CompareStringBytes(a, b));
}

// Rounds towards minus infinity, where C++ division rounds towards zero. For -1 / 86400 the
// quotient is 0 with remainder -1; the signs differ, so the result becomes -1, the day before
// 1970-01-01. The divisor must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Both limits fit in the 16 bits of wYear, so the narrowing cast in SecondsToSystemTime() loses
// nothing once the range check has passed.
constexpr int kMinYear = 1601;
constexpr int kMaxYear = 30827;

}  // namespace

// --- VLDSTime -------------------------------------------------------------------

VLDSTime::VLDSTime() {
    // Goes through the conversion so that the broken-down fields read 1970-01-01 and agree with
    // the seconds, instead of being all zero.
    SetFromSeconds(0);
}

// The month is tested before DaysInMonth() is called, so that function only sees 1 to 12. 29
// February passes in 2024 but not in 2023. The day of the week is not looked at, and second 60 is
// refused.
bool VLDSTime::IsValidSystemTime(const VLSystemTime& t) {
    return t.wYear >= kMinYear && t.wYear <= kMaxYear && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
           t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
           t.wMilliseconds < 1000;
}

// Expects fields that passed IsValidSystemTime(). Milliseconds are dropped: 1970-01-02
// 01:00:00.500 gives 86400 + 3600 = 90000.
std::int64_t VLDSTime::SystemTimeToSeconds(const VLSystemTime& t) {
    return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
}

bool VLDSTime::SecondsToSystemTime(std::int64_t nSeconds, VLSystemTime& t) {
    // Zeroed up front, so a year out of range returns false with all fields zero, and the
    // milliseconds are zero on success.
    t = VLSystemTime{};
    // Flooring keeps the rest within 0 to 86399 for instants before 1970 too: -1 second gives day
    // -1 and rest 86399, which is 1969-12-31 23:59:59.
    const std::int64_t nDays = FloorDiv(nSeconds, 86400);
    const std::int64_t nRest = nSeconds - nDays * 86400;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(nDays, y, m, d);
    if (y < kMinYear || y > kMaxYear) return false;
    t.wYear = static_cast<std::uint16_t>(y);
    t.wMonth = static_cast<std::uint16_t>(m);
    t.wDay = static_cast<std::uint16_t>(d);
    // The % of a negative day number can be as low as -6, so 7 is added before the Thursday offset
    // of 4. Day 0 gives 11 % 7 = 4, and day -1 gives 10 % 7 = 3, a Wednesday.
    t.wDayOfWeek = static_cast<std::uint16_t>(((nDays % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    t.wHour = static_cast<std::uint16_t>(nRest / 3600);
    t.wMinute = static_cast<std::uint16_t>(nRest % 3600 / 60);
    t.wSecond = static_cast<std::uint16_t>(nRest % 60);
    return true;
}

void VLDSTime::SetFromSeconds(std::int64_t nSeconds) {
    // The seconds are kept even when the year is out of range; the broken-down fields are then all
    // zero.
    m_nSeconds = nSeconds;
    SecondsToSystemTime(nSeconds, m_xSystemTime);
}

// Returns false and leaves both members as they were when a field is out of range. On success the
// fields are kept as given, milliseconds included, although the seconds do not carry them.
bool VLDSTime::SetFromSystemTime(const VLSystemTime& xTime) {
    if (!IsValidSystemTime(xTime)) return false;
    m_xSystemTime = xTime;
    m_nSeconds = SystemTimeToSeconds(xTime);
    return true;
}

// --- Payload records -------------------------------------------------------------

DSOctetStringView VLDSOctetString::GetView() const {
    // The view points into m_sBytes and copies nothing, so it holds only until this object is
    // changed or destroyed.
    return {static_cast<std::uint32_t>(m_sBytes.size()),
            reinterpret_cast<const std::uint8_t*>(m_sBytes.data())};
}

VLDSDNWithBinary::VLDSDNWithBinary(const VLStringWCHAR& sDN, std::string sBytes)
    : m_xDN(sDN), m_sBytes(std::move(sBytes)) {}

// The bytes play no part in this test. The setters and Assign() use it to decide whether the
// record may be stored at all.
bool VLDSDNWithBinary::HasValidValue() const {
    return m_xDN.IsValid() && m_xDN.IsParsed() && m_xDN.GetKind() == ds_type_active_directory;
}

DSDNWithBinaryView VLDSDNWithBinary::GetView() const {
    return {static_cast<std::uint32_t>(m_sBytes.size()),
            reinterpret_cast<const std::uint8_t*>(m_sBytes.data()), m_xDN.GetDNString().c_str()};
}

VLDSDNWithString::VLDSDNWithString(const VLStringWCHAR& sDN, VLStringWCHAR sString)
    : m_xDN(sDN), m_sString(std::move(sString)) {}

// Only the DN is judged; the accompanying string may be anything, even empty.
bool VLDSDNWithString::HasValidValue() const {
    return m_xDN.IsValid() && m_xDN.IsParsed() && m_xDN.GetKind() == ds_type_active_directory;
}

DSDNWithStringView VLDSDNWithString::GetView() const {
    return {m_sString.c_str(), m_xDN.GetDNString().c_str()};
}

namespace {
// The payload of the given kind, or an empty one of that kind.
template <class T, class Variant>
const T& PayloadOrEmpty(const Variant& xPayload) {
    // One shared constant per type, so the function can return a reference even when the variant
    // holds something else. Callers can't tell this from a stored empty payload without looking at
    // the kind.
    static const T s_xEmpty;
    const T* p = std::get_if<T>(&xPayload);
    return p != nullptr ? *p : s_xEmpty;
}
bool IsGoodDN(const VLDistinguishedName& x) {
    return x.GetKind() == ds_type_active_directory && x.IsValid() && x.IsParsed();
}
}  // namespace

// --- VLDSAttributeValue: lifetime and setters -----------------------------------------

VLDSAttributeValue::~VLDSAttributeValue() = default;

// The setters and Assign() all pass through here, which makes this the one spot that calls
// Changed() for them. A new setter must do the same before it stores anything.
void VLDSAttributeValue::Clear() {
    m_eKind = ds_attribute_value_type_empty;
    m_xPayload = std::monostate{};
    Changed();
}

void VLDSAttributeValue::Assign(const VLDSAttributeValue& x) {
    // Without this test, Clear() would wipe the source of a self-assignment before it is copied.
    if (this == &x) return;
    Clear();
    // Applies the same DN conditions as the setters, so copying can't bring in a DN they would
    // refuse; the target then stays empty and does not keep its old value.
    switch (x.m_eKind) {
        case ds_attribute_value_type_dn:
            if (!IsGoodDN(std::get<VLDistinguishedName>(x.m_xPayload))) return;
            break;
        case ds_attribute_value_type_dn_with_binary:
            if (!std::get<VLDSDNWithBinary>(x.m_xPayload).HasValidValue()) return;
            break;
        case ds_attribute_value_type_dn_with_string:
            if (!std::get<VLDSDNWithString>(x.m_xPayload).HasValidValue()) return;
            break;
        default:
            break;
    }
    m_eKind = x.m_eKind;
    m_xPayload = x.m_xPayload;
}

// Shared by the five plain string kinds, whose payload type is the same. Only the kind tells them
// apart, and it later decides whether Compare() heeds case. The text is not checked against the
// kind.
void VLDSAttributeValue::SetString(ds_attribute_value_type eKind, const VLStringWCHAR& s) {
    Clear();
    m_eKind = eKind;
    m_xPayload = s;
}

void VLDSAttributeValue::SetAsBool(bool b) {
    Clear();
    m_eKind = ds_attribute_value_type_boolean;
    m_xPayload = b;
}

void VLDSAttributeValue::SetAsCaseExactString(const VLStringWCHAR& s) {
    SetString(ds_attribute_value_type_case_exact_string, s);
}
void VLDSAttributeValue::SetAsCaseIgnoreString(const VLStringWCHAR& s) {
    SetString(ds_attribute_value_type_case_ignore_string, s);
}
void VLDSAttributeValue::SetAsObjectClass(const VLStringWCHAR& s) {
    SetString(ds_attribute_value_type_object_class, s);
}
void VLDSAttributeValue::SetAsPrintableString(const VLStringWCHAR& s) {
    SetString(ds_attribute_value_type_printable_string, s);
}
void VLDSAttributeValue::SetAsNumericString(const VLStringWCHAR& s) {
    SetString(ds_attribute_value_type_numeric_string, s);
}

void VLDSAttributeValue::SetAsUINT32(std::uint32_t n) {
    Clear();
    m_eKind = ds_attribute_value_type_integer;
    m_xPayload = n;
}

void VLDSAttributeValue::SetAsTime(std::int64_t nSeconds) {
    Clear();
    m_eKind = ds_attribute_value_type_time;
    m_xPayload = VLDSTime(nSeconds);
}

void VLDSAttributeValue::SetAsTime(const VLSystemTime& xTime) {
    Clear();
    VLDSTime x;
    // The value was cleared already, so an invalid time leaves it empty and the previous content
    // is gone.
    if (!x.SetFromSystemTime(xTime)) return;
    m_eKind = ds_attribute_value_type_time;
    m_xPayload = x;
}

// Only the seconds are passed on and the fields are worked out again from them, which drops
// milliseconds and recomputes the day of the week.
void VLDSAttributeValue::SetAsTime(const VLDSTime& xTime) {
    SetAsTime(xTime.GetSeconds());
}

void VLDSAttributeValue::SetAsOctetString(const VLDSOctetString& x) {
    Clear();
    m_eKind = ds_attribute_value_type_octet_string;
    m_xPayload = x;
}

void VLDSAttributeValue::SetAsOctetString(const std::string& sBytes) {
    SetAsOctetString(VLDSOctetString(sBytes));
}

void VLDSAttributeValue::SetAsOctetString(const void* p, std::size_t n) {
    // A null pointer or zero length still gives a value of the octet string kind, with no bytes in
    // it; this differs from the cleared state. Other input is copied, so the buffer may be
    // released afterwards.
    SetAsOctetString(p && n ? VLDSOctetString(std::string(static_cast<const char*>(p), n))
                            : VLDSOctetString());
}

// A text that does not yield an acceptable DN leaves the value empty, with no error reported;
// callers have to look at the value afterwards.
void VLDSAttributeValue::SetAsDN(const VLStringWCHAR& sDN) {
    SetAsDN(VLDistinguishedName(sDN));
}

void VLDSAttributeValue::SetAsDN(const VLDistinguishedName& xDN) {
    Clear();
    if (!IsGoodDN(xDN)) return;
    m_eKind = ds_attribute_value_type_dn;
    m_xPayload = xDN;
}

void VLDSAttributeValue::SetAsDNWithBinary(const VLDSDNWithBinary& x) {
    Clear();
    if (!x.HasValidValue()) return;
    m_eKind = ds_attribute_value_type_dn_with_binary;
    m_xPayload = x;
}

void VLDSAttributeValue::SetAsDNWithBinary(const VLStringWCHAR& sDN, const std::string& sBytes) {
    SetAsDNWithBinary(VLDSDNWithBinary(sDN, sBytes));
}

void VLDSAttributeValue::SetAsDNWithString(const VLDSDNWithString& x) {
    Clear();
    if (!x.HasValidValue()) return;
    m_eKind = ds_attribute_value_type_dn_with_string;
    m_xPayload = x;
}

void VLDSAttributeValue::SetAsDNWithString(const VLStringWCHAR& sDN, const VLStringWCHAR& sString) {
    SetAsDNWithString(VLDSDNWithString(sDN, sString));
}

void VLDSAttributeValue::SetAsLargeInteger(std::int64_t n) {
    Clear();
    m_eKind = ds_attribute_value_type_large_integer;
    // Stored as the unsigned bit pattern. GetAsINT64() casts back, so -1 returns as -1, while
    // GetAsUINT64() gives 18446744073709551615 for it.
    m_xPayload = static_cast<std::uint64_t>(n);
}

void VLDSAttributeValue::SetAsSecurityDescriptor(const VLDSSecurityDescriptor& x) {
    Clear();
    m_eKind = ds_attribute_value_type_security_descriptor;
    m_xPayload = x;
}

void VLDSAttributeValue::SetAsSecurityDescriptor(const std::string& sBytes) {
    SetAsSecurityDescriptor(VLDSSecurityDescriptor(sBytes));
}

void VLDSAttributeValue::SetAsSecurityDescriptor(const void* p, std::size_t n) {
    // As with octet strings, null or zero length stores a descriptor without bytes and keeps the
    // kind.
    SetAsSecurityDescriptor(p && n ? VLDSSecurityDescriptor(std::string(static_cast<const char*>(p), n))
                                   : VLDSSecurityDescriptor());
}

void VLDSAttributeValue::SetAsProviderSpecific(const VLDSProviderSpecific& x) {
    Clear();
    m_eKind = ds_attribute_value_type_provider_specific;
    m_xPayload = x;
}

void VLDSAttributeValue::SetAsProviderSpecific(const void* p, std::size_t n) {
    SetAsProviderSpecific(p && n ? VLDSProviderSpecific(std::string(static_cast<const char*>(p), n))
                                 : VLDSProviderSpecific());
}

// --- Getters ---------------------------------------------------------------------------

const VLStringWCHAR* VLDSAttributeValue::StringPayload() const {
    // Null unless one of the five plain string kinds is stored. The callers that dereference it
    // directly do so only inside the switch cases for those kinds.
    return std::get_if<VLStringWCHAR>(&m_xPayload);
}

std::int64_t VLDSAttributeValue::NumericSigned() const {
    const VLStringWCHAR* p = StringPayload();
    return p ? vl::WStringToInt64(*p) : 0;
}

std::uint64_t VLDSAttributeValue::NumericUnsigned() const {
    const VLStringWCHAR* p = StringPayload();
    return p ? vl::WStringToUInt64(*p) : 0;
}

// The DN kinds count as strings too, although their payloads are records and StringPayload() gives
// null for them.
bool VLDSAttributeValue::IsStringType() const {
    switch (m_eKind) {
        case ds_attribute_value_type_case_exact_string:
        case ds_attribute_value_type_case_ignore_string:
        case ds_attribute_value_type_object_class:
        case ds_attribute_value_type_printable_string:
        case ds_attribute_value_type_numeric_string:
        case ds_attribute_value_type_dn:
        case ds_attribute_value_type_dn_with_binary:
        case ds_attribute_value_type_dn_with_string:
            return true;
        default:
            return false;
    }
}

bool VLDSAttributeValue::CanGetAsString() const {
    // Tests the numeric values of the enumerators, so renumbering or inserting kinds in the enum
    // changes the answer.
    return (m_eKind >= 1 && m_eKind <= 8) || (m_eKind >= 10 && m_eKind <= 13);
}

VLStringWCHAR VLDSAttributeValue::GetAsString() const {
    switch (m_eKind) {
        case ds_attribute_value_type_boolean:
            return std::get<bool>(m_xPayload) ? u"1" : u"0";
        case ds_attribute_value_type_integer:
            return vl::MakeWStringFromUInt(std::get<std::uint32_t>(m_xPayload));
        case ds_attribute_value_type_time: {
            // Instants before 1970 keep their sign rather than wrapping.
            const std::int64_t n = std::get<VLDSTime>(m_xPayload).GetSeconds();
            return n < 0 ? vl::MakeWStringFromInt64(n)
                         : vl::MakeWStringFromUInt64(static_cast<std::uint64_t>(n));
        }
        case ds_attribute_value_type_large_integer:
            return vl::MakeWStringFromUInt64(std::get<std::uint64_t>(m_xPayload));
        case ds_attribute_value_type_case_exact_string:
        case ds_attribute_value_type_case_ignore_string:
        case ds_attribute_value_type_object_class:
        case ds_attribute_value_type_printable_string:
        case ds_attribute_value_type_numeric_string:
            return *StringPayload();
        case ds_attribute_value_type_dn:
            return std::get<VLDistinguishedName>(m_xPayload).GetDNString();
        case ds_attribute_value_type_dn_with_binary:
            // Only the DN part becomes text; the bytes or the string stored with it have to be
            // read through the xData accessors.
            return std::get<VLDSDNWithBinary>(m_xPayload).GetDNRef().GetDNString();
        case ds_attribute_value_type_dn_with_string:
            return std::get<VLDSDNWithString>(m_xPayload).GetDNRef().GetDNString();
        default:
            return {};
    }
}

const char16_t* VLDSAttributeValue::GetAsStringBuffer() const {
    // The text is built on the first call and kept, because the caller gets a pointer and
    // GetAsString() returns a temporary. The pointer belongs to this object and must not be used
    // after the value changes or is destroyed. The method writes to the cache although it is
    // const.
    if (!m_bTextCached) {
        m_sTextCache = GetAsString();
        m_bTextCached = true;
    }
    return m_sTextCache.c_str();
}

bool VLDSAttributeValue::GetAsBool() const {
    switch (m_eKind) {
        case ds_attribute_value_type_boolean:
            return std::get<bool>(m_xPayload);
        case ds_attribute_value_type_case_exact_string:
        case ds_attribute_value_type_case_ignore_string:
        case ds_attribute_value_type_object_class:
        case ds_attribute_value_type_printable_string:
        case ds_attribute_value_type_numeric_string:
            // Any text counts as true, so the numeric string "0" is true while the integer 0 is
            // false.
            return !StringPayload()->empty();
        case ds_attribute_value_type_dn:
            return !std::get<VLDistinguishedName>(m_xPayload).GetDNString().empty();
        case ds_attribute_value_type_integer:
            return std::get<std::uint32_t>(m_xPayload) != 0;
        case ds_attribute_value_type_large_integer:
            return std::get<std::uint64_t>(m_xPayload) != 0;
        case ds_attribute_value_type_time:
            // The instant 1970-01-01 00:00:00 is zero seconds and therefore reads as false.
            return std::get<VLDSTime>(m_xPayload).GetSeconds() != 0;
        case ds_attribute_value_type_octet_string:
            return !std::get<VLDSOctetString>(m_xPayload).GetBytes().empty();
        case ds_attribute_value_type_security_descriptor:
            return !std::get<VLDSSecurityDescriptor>(m_xPayload).GetBytes().empty();
        case ds_attribute_value_type_provider_specific:
            return !std::get<VLDSProviderSpecific>(m_xPayload).GetBytes().empty();
        default:
            return false;
    }
}

namespace {
// Bounds are inclusive: 2147483647 and -2147483648 fit, 2147483648 does not.
bool FitsInt32(std::int64_t n) {
    return n >= INT32_MIN && n <= INT32_MAX;
}
}  // namespace

bool VLDSAttributeValue::CanGetAsINT32() const {
    switch (m_eKind) {
        case ds_attribute_value_type_boolean:
        case ds_attribute_value_type_integer:
            // An integer is accepted at any value because GetAsINT32() reinterprets its 32 bits:
            // 4294967295 is read as -1.
            return true;
        case ds_attribute_value_type_time:
            return FitsInt32(std::get<VLDSTime>(m_xPayload).GetSeconds());
        case ds_attribute_value_type_numeric_string:
            return FitsInt32(NumericSigned());
        case ds_attribute_value_type_large_integer:
            return FitsInt32(static_cast<std::int64_t>(std::get<std::uint64_t>(m_xPayload)));
        default:
            return false;
    }
}

std::int32_t VLDSAttributeValue::GetAsINT32() const {
    switch (m_eKind) {
        case ds_attribute_value_type_boolean:
            return std::get<bool>(m_xPayload) ? 1 : 0;
        case ds_attribute_value_type_integer:
            return static_cast<std::int32_t>(std::get<std::uint32_t>(m_xPayload));
        case ds_attribute_value_type_time:
        case ds_attribute_value_type_numeric_string:
        case ds_attribute_value_type_large_integer: {
            const std::int64_t n = GetAsINT64();
            // A number out of range gives 0 and is not cut down to its low bits. Zero is also a
            // proper value, so CanGetAsINT32() is needed to tell the two apart.
            return FitsInt32(n) ? static_cast<std::int32_t>(n) : 0;
        }
        default:
            return 0;
    }
}

bool VLDSAttributeValue::CanGetAsUINT32() const {
    switch (m_eKind) {
        case ds_attribute_value_type_boolean:
        case ds_attribute_value_type_integer:
            return true;
        case ds_attribute_value_type_time:
        case ds_attribute_value_type_numeric_string:
        case ds_attribute_value_type_large_integer:
            // The upper half must be zero. A time before 1970 fails this, since -1 turned into
            // unsigned has all upper bits set.
            return (GetAsUINT64() >> 32) == 0;
        default:
            return false;
    }
}

std::uint32_t VLDSAttributeValue::GetAsUINT32() const {
    switch (m_eKind) {
        case ds_attribute_value_type_boolean:
            return std::get<bool>(m_xPayload) ? 1 : 0;
        case ds_attribute_value_type_integer:
            return std::get<std::uint32_t>(m_xPayload);
        case ds_attribute_value_type_time:
        case ds_attribute_value_type_numeric_string:
        case ds_attribute_value_type_large_integer: {
            const std::uint64_t n = GetAsUINT64();
            // Same test as in CanGetAsUINT32(): a large integer of 3000000000 is returned
            // unchanged, while 4294967296 gives 0.
            return (n >> 32) == 0 ? static_cast<std::uint32_t>(n) : 0;
        }
        default:
            return 0;
    }
}

std::int64_t VLDSAttributeValue::GetAsINT64() const {
    switch (m_eKind) {
        case ds_attribute_value_type_boolean:
            return std::get<bool>(m_xPayload) ? 1 : 0;
        case ds_attribute_value_type_integer:
            // Cast to 32-bit signed first so that the sign is extended: 4294967295 becomes -1
            // here, in line with GetAsINT32(), whereas GetAsUINT64() returns 4294967295.
            return static_cast<std::int32_t>(std::get<std::uint32_t>(m_xPayload));
        case ds_attribute_value_type_time:
            return std::get<VLDSTime>(m_xPayload).GetSeconds();
        case ds_attribute_value_type_numeric_string:
            return NumericSigned();
        case ds_attribute_value_type_large_integer:
            return static_cast<std::int64_t>(std::get<std::uint64_t>(m_xPayload));
        default:
            return 0;
    }
}

std::uint64_t VLDSAttributeValue::GetAsUINT64() const {
    switch (m_eKind) {
        case ds_attribute_value_type_integer:
            return std::get<std::uint32_t>(m_xPayload);
        case ds_attribute_value_type_time:
            return static_cast<std::uint64_t>(std::get<VLDSTime>(m_xPayload).GetSeconds());
        case ds_attribute_value_type_numeric_string:
            return NumericUnsigned();
        case ds_attribute_value_type_large_integer:
            return std::get<std::uint64_t>(m_xPayload);
        default:
            return 0;
    }
}

VLDistinguishedName VLDSAttributeValue::GetAsDN() const {
    switch (m_eKind) {
        case ds_attribute_value_type_dn:
            return std::get<VLDistinguishedName>(m_xPayload);
        case ds_attribute_value_type_dn_with_binary:
            return std::get<VLDSDNWithBinary>(m_xPayload).GetDN();
        case ds_attribute_value_type_dn_with_string:
            return std::get<VLDSDNWithString>(m_xPayload).GetDN();
        default:
            // Built as ds_type_generic, which is not the kind the DN setters ask for, so callers
            // can tell it from a stored DN by its kind.
            return VLDistinguishedName(ds_type_generic);
    }
}

// Like the accessors below, returns a reference either into the payload or to the shared empty
// object. A reference into the payload ends with the next setter or Clear(), so copy what must
// last longer.
const VLDSOctetString& VLDSAttributeValue::xData_AD_OctetString() const {
    return PayloadOrEmpty<VLDSOctetString>(m_xPayload);
}
const VLDSDNWithBinary& VLDSAttributeValue::xData_AD_DNWithBinary() const {
    return PayloadOrEmpty<VLDSDNWithBinary>(m_xPayload);
}
const VLDSDNWithString& VLDSAttributeValue::xData_AD_DNWithString() const {
    return PayloadOrEmpty<VLDSDNWithString>(m_xPayload);
}
const VLDSSecurityDescriptor& VLDSAttributeValue::xData_AD_SecurityDescriptor() const {
    return PayloadOrEmpty<VLDSSecurityDescriptor>(m_xPayload);
}
const VLDSProviderSpecific& VLDSAttributeValue::xData_AD_ProviderSpecific() const {
    return PayloadOrEmpty<VLDSProviderSpecific>(m_xPayload);
}
const VLDSTime& VLDSAttributeValue::xData_AD_Time() const {
    return PayloadOrEmpty<VLDSTime>(m_xPayload);
}

// --- Ordering ------------------------------------------------------------------------------

std::int32_t VLDSAttributeValue::Compare(const VLDSAttributeValue& x) const {
    const bool bHas = !IsEmpty(), bOtherHas = !x.IsEmpty();
    // An empty value sorts before one with content, and two empty values are equal, so the
    // payloads are not touched in either case.
    if (bHas != bOtherHas) return bHas ? 1 : -1;
    if (!bHas) return 0;
    // Different kinds are ordered by kind alone, whatever they hold. Past this line both variants
    // hold the same type, which the std::get calls on x depend on.
    if (m_eKind != x.m_eKind) return Sign(m_eKind, x.m_eKind);
    switch (m_eKind) {
        case ds_attribute_value_type_boolean:
            return Sign(std::get<bool>(m_xPayload), std::get<bool>(x.m_xPayload));
        case ds_attribute_value_type_case_exact_string:
            return Normalise(vl::CompareWString(*StringPayload(), *x.StringPayload()));
        case ds_attribute_value_type_case_ignore_string:
        case ds_attribute_value_type_object_class:
        case ds_attribute_value_type_printable_string:
        case ds_attribute_value_type_numeric_string:
            // Numeric strings are compared as text here and not by their number, so "10" sorts
            // before "9".
            return Normalise(vl::CompareWStringNoCase(*StringPayload(), *x.StringPayload()));
        case ds_attribute_value_type_integer:
            return Sign(std::get<std::uint32_t>(m_xPayload), std::get<std::uint32_t>(x.m_xPayload));
        case ds_attribute_value_type_time:
            return Sign(std::get<VLDSTime>(m_xPayload).GetSeconds(),
                        std::get<VLDSTime>(x.m_xPayload).GetSeconds());
        case ds_attribute_value_type_octet_string:
            return CompareBytes(std::get<VLDSOctetString>(m_xPayload).GetBytes(),
                                std::get<VLDSOctetString>(x.m_xPayload).GetBytes());
        case ds_attribute_value_type_security_descriptor:
            return CompareBytes(std::get<VLDSSecurityDescriptor>(m_xPayload).GetBytes(),
                                std::get<VLDSSecurityDescriptor>(x.m_xPayload).GetBytes());
        case ds_attribute_value_type_provider_specific:
            return CompareBytes(std::get<VLDSProviderSpecific>(m_xPayload).GetBytes(),
                                std::get<VLDSProviderSpecific>(x.m_xPayload).GetBytes());
        case ds_attribute_value_type_dn:
            return std::get<VLDistinguishedName>(m_xPayload)
                .Compare(std::get<VLDistinguishedName>(x.m_xPayload));
        case ds_attribute_value_type_dn_with_binary: {
            const auto& a = std::get<VLDSDNWithBinary>(m_xPayload);
            const auto& b = std::get<VLDSDNWithBinary>(x.m_xPayload);
            // A record without a valid DN sorts before one with a valid DN, and two such records
            // are equal whatever their bytes. Otherwise the DN decides, and the bytes only break a
            // tie.
            if (a.HasValidValue() != b.HasValidValue()) return a.HasValidValue() ? 1 : -1;
            if (!a.HasValidValue()) return 0;
            if (const int c = a.GetDNRef().Compare(b.GetDNRef()); c != 0) return c;
            return CompareBytes(a.GetBytes(), b.GetBytes());
        }
        case ds_attribute_value_type_dn_with_string: {
            const auto& a = std::get<VLDSDNWithString>(m_xPayload);
            const auto& b = std::get<VLDSDNWithString>(x.m_xPayload);
            if (a.HasValidValue() != b.HasValidValue()) return a.HasValidValue() ? 1 : -1;
            if (!a.HasValidValue()) return 0;
            if (const int c = a.GetDNRef().Compare(b.GetDNRef()); c != 0) return c;
            return Normalise(vl::CompareWString(a.GetStringRef(), b.GetStringRef()));
        }
        case ds_attribute_value_type_large_integer:
            // Compared unsigned, as stored, so a value set from -1 sorts after every non-negative
            // one.
            return Sign(std::get<std::uint64_t>(m_xPayload), std::get<std::uint64_t>(x.m_xPayload));
        default:
            return 0;
    }
}

namespace {
// Goes element by element, and the first difference decides. If one list is the beginning of the
// other, the shorter sorts first: [A] before [A, B]. Position matters, so [A, B] and [B, A] are
// not equal.
template <typename List>
int CompareLists(const List& a, const List& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int c = a[i].Compare(b[i]);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return Sign(a.size(), b.size());
}
}  // namespace

VLDSAttributeValueList::~VLDSAttributeValueList() = default;

std::int32_t VLDSAttributeValueList::Compare(const VLDSAttributeValueList& x) const {
    return CompareLists(*this, x);
}

VLDSAttributeNameOperationValues::~VLDSAttributeNameOperationValues() = default;

// The name decides first, then the operation; the value lists are only walked when both agree.
std::int32_t VLDSAttributeNameOperationValues::Compare(const VLDSAttributeNameOperationValues& x) const {
    if (const int c = Normalise(vl::CompareWString(m_sName, x.m_sName)); c != 0) return c;
    if (m_eOperation != x.m_eOperation) return Sign(m_eOperation, x.m_eOperation);
    return m_xValues.Compare(x.m_xValues);
}

VLDSAttributeNameOperationValuesList::~VLDSAttributeNameOperationValuesList() = default;

// Entries are compared in list order, so the same changes listed in another sequence do not
// compare equal.
std::int32_t VLDSAttributeNameOperationValuesList::Compare(
    const VLDSAttributeNameOperationValuesList& x) const {
    return CompareLists(*this, x);
}

}  // namespace vl::ds
