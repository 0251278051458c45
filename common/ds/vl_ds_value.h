// Typed directory attribute values: one value whose kind says which payload
// it owns, the lists of values, and the per-attribute modification records.
//
// Values travel to and from the directory in their LDAP wire form (the
// attribute's syntax decides the kind): see SetFromLDAPValue / GetAsLDAPValue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_dn.h"

namespace vl::ds {

enum ds_attribute_value_type : std::int32_t {
    ds_attribute_value_type_empty = 0,
    ds_attribute_value_type_boolean = 1,
    ds_attribute_value_type_case_exact_string = 2,
    ds_attribute_value_type_case_ignore_string = 3,
    ds_attribute_value_type_integer = 4,
    ds_attribute_value_type_object_class = 5,
    ds_attribute_value_type_time = 6,
    ds_attribute_value_type_printable_string = 7,
    ds_attribute_value_type_numeric_string = 8,
    ds_attribute_value_type_octet_string = 9,
    ds_attribute_value_type_dn = 10,
    ds_attribute_value_type_dn_with_binary = 11,
    ds_attribute_value_type_dn_with_string = 12,
    ds_attribute_value_type_large_integer = 13,
    ds_attribute_value_type_security_descriptor = 14,
    ds_attribute_value_type_provider_specific = 15,
};

enum ds_attribute_operation : std::int32_t {
    ds_attribute_operation_none = 0,
    ds_attribute_operation_replace = 1,
    ds_attribute_operation_append = 2,
    ds_attribute_operation_delete = 3,
    ds_attribute_operation_clear = 4,
    ds_attribute_operation_clear_2 = 5,
    ds_attribute_operation_replace_2 = 6,
    ds_attribute_operation_append_2 = 7,
    ds_attribute_operation_delete_2 = 8,
    ds_attribute_operation_set_option = 9,
    ds_attribute_operation_option_value = 10,
};

// How a time value is spelled on the wire. Automatic reading takes 14 digits
// (or a fraction) as GeneralizedTime and 10 or 12 digits as UTCTime.
enum ds_ldap_time_syntax : std::int32_t {
    ds_ldap_time_auto = 0,         // read: by the text's shape; write: GeneralizedTime
    ds_ldap_time_generalized = 1,  // YYYYMMDDHHMMSS.0Z
    ds_ldap_time_utc = 2,          // YYMMDDHHMMSSZ
};

// A broken-down UTC time with the fields of the Win32 SYSTEMTIME.
struct VLSystemTime {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;
    std::uint16_t wDayOfWeek = 0;  // 0 Sunday
    std::uint16_t wDay = 0;
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;
    bool operator==(const VLSystemTime&) const = default;
};

// A point in time: the broken-down form and the signed seconds since
// 1970-01-01 00:00:00 UTC, both describing the same second.
class VLDSTime {
public:
    VLDSTime();
    explicit VLDSTime(std::int64_t nSeconds) { SetFromSeconds(nSeconds); }

    void SetFromSeconds(std::int64_t nSeconds);
    // Keeps the structure as given; false (nothing changed) when a field is
    // out of range (years 1601 to 30827, as the Win32 conversions accept).
    bool SetFromSystemTime(const VLSystemTime& xTime);

    std::int64_t GetSeconds() const { return m_nSeconds; }
    const VLSystemTime& GetSystemTime() const { return m_xSystemTime; }

    static bool IsValidSystemTime(const VLSystemTime& xTime);
    // Floor seconds (instants before 1970 are negative); milliseconds ignored.
    static std::int64_t SystemTimeToSeconds(const VLSystemTime& xTime);
    // false (all fields 0) when the year falls outside 1601 to 30827.
    static bool SecondsToSystemTime(std::int64_t nSeconds, VLSystemTime& xTime);

private:
    VLSystemTime m_xSystemTime;
    std::int64_t m_nSeconds = 0;
};

// View shapes of the ADSI payload records (pointers into the payload's own
// storage, valid until the payload changes).
struct DSOctetStringView {
    std::uint32_t dwLength;
    const std::uint8_t* lpValue;
};
struct DSDNWithBinaryView {
    std::uint32_t dwLength;
    const std::uint8_t* lpBinaryValue;
    const char16_t* pszDNString;
};
struct DSDNWithStringView {
    const char16_t* pszStringValue;
    const char16_t* pszDNString;
};

class VLDSOctetString {
public:
    VLDSOctetString() = default;
    explicit VLDSOctetString(std::string sBytes) : m_sBytes(std::move(sBytes)) {}
    const std::string& GetBytes() const { return m_sBytes; }
    void SetBytes(std::string sBytes) { m_sBytes = std::move(sBytes); }
    DSOctetStringView GetView() const;
    bool operator==(const VLDSOctetString&) const = default;

private:
    std::string m_sBytes;
};

class VLDSSecurityDescriptor {
public:
    VLDSSecurityDescriptor() = default;
    explicit VLDSSecurityDescriptor(std::string sBytes) : m_sBytes(std::move(sBytes)) {}
    // The self-relative security descriptor.
    const std::string& GetBytes() const { return m_sBytes; }
    void SetBytes(std::string sBytes) { m_sBytes = std::move(sBytes); }

private:
    std::string m_sBytes;
};

class VLDSProviderSpecific {
public:
    VLDSProviderSpecific() = default;
    explicit VLDSProviderSpecific(std::string sBytes) : m_sBytes(std::move(sBytes)) {}
    const std::string& GetBytes() const { return m_sBytes; }
    void SetBytes(std::string sBytes) { m_sBytes = std::move(sBytes); }

private:
    std::string m_sBytes;
};

class VLDSDNWithBinary {
public:
    VLDSDNWithBinary() : m_xDN(ds_type_active_directory) {}
    VLDSDNWithBinary(const VLStringWCHAR& sDN, std::string sBytes);
    VLDSDNWithBinary(const VLDistinguishedName& xDN, std::string sBytes)
        : m_xDN(xDN), m_sBytes(std::move(sBytes)) {}
    // The DN object is of kind 1, valid and parsed.
    bool HasValidValue() const;
    VLDistinguishedName GetDN() const { return m_xDN; }
    const VLDistinguishedName& GetDNRef() const { return m_xDN; }
    std::string GetBinaryValue() const { return m_sBytes; }
    const std::string& GetBytes() const { return m_sBytes; }
    DSDNWithBinaryView GetView() const;

private:
    VLDistinguishedName m_xDN;
    std::string m_sBytes;
};

class VLDSDNWithString {
public:
    VLDSDNWithString() : m_xDN(ds_type_active_directory) {}
    VLDSDNWithString(const VLStringWCHAR& sDN, VLStringWCHAR sString);
    VLDSDNWithString(const VLDistinguishedName& xDN, VLStringWCHAR sString)
        : m_xDN(xDN), m_sString(std::move(sString)) {}
    bool HasValidValue() const;
    VLDistinguishedName GetDN() const { return m_xDN; }
    const VLDistinguishedName& GetDNRef() const { return m_xDN; }
    VLStringWCHAR GetStringValue() const { return m_sString; }
    const VLStringWCHAR& GetStringRef() const { return m_sString; }
    DSDNWithStringView GetView() const;

private:
    VLDistinguishedName m_xDN;
    VLStringWCHAR m_sString;
};

class VLDSAttributeValue : public vl::CComparable<VLDSAttributeValue> {
public:
    VLDSAttributeValue() = default;
    VLDSAttributeValue(const VLDSAttributeValue& x) { Assign(x); }
    VLDSAttributeValue& operator=(const VLDSAttributeValue& x) {
        Assign(x);
        return *this;
    }
    VLDSAttributeValue(VLDSAttributeValue&& x) noexcept
        : m_eKind(x.m_eKind), m_xPayload(std::move(x.m_xPayload)) {
        x.Clear();
    }
    VLDSAttributeValue& operator=(VLDSAttributeValue&& x) noexcept {
        if (this != &x) {
            Clear();
            m_eKind = x.m_eKind;
            m_xPayload = std::move(x.m_xPayload);
            x.Clear();
        }
        return *this;
    }
    ~VLDSAttributeValue() override;
    // -1, 0, 1 (see the ordering rules in the implementation).
    std::int32_t Compare(const VLDSAttributeValue& x) const override;

    void Assign(const VLDSAttributeValue& x);
    void Clear();

    ds_attribute_value_type GetKind() const { return m_eKind; }
    bool IsEmpty() const { return m_eKind == ds_attribute_value_type_empty; }

    // Setters: each frees the old payload first; a source that cannot be taken
    // leaves the value empty.
    void SetAsBool(bool b);
    void SetAsCaseExactString(const VLStringWCHAR& s);
    void SetAsCaseIgnoreString(const VLStringWCHAR& s);
    void SetAsObjectClass(const VLStringWCHAR& s);
    void SetAsPrintableString(const VLStringWCHAR& s);
    void SetAsNumericString(const VLStringWCHAR& s);
    void SetAsUINT32(std::uint32_t n);
    void SetAsTime(std::int64_t nSeconds);
    void SetAsTime(const VLSystemTime& xTime);  // empty when a field is out of range
    void SetAsTime(const VLDSTime& xTime);      // seconds kept, broken-down form rebuilt
    void SetAsOctetString(const VLDSOctetString& x);
    void SetAsOctetString(const std::string& sBytes);
    void SetAsOctetString(const void* p, std::size_t n);  // bytes only when both are non-zero
    void SetAsDN(const VLStringWCHAR& sDN);               // parsed as kind 1
    void SetAsDN(const VLDistinguishedName& xDN);         // only kind 1, valid and parsed
    void SetAsDNWithBinary(const VLDSDNWithBinary& x);
    void SetAsDNWithBinary(const VLStringWCHAR& sDN, const std::string& sBytes);
    void SetAsDNWithString(const VLDSDNWithString& x);
    void SetAsDNWithString(const VLStringWCHAR& sDN, const VLStringWCHAR& sString);
    void SetAsLargeInteger(std::int64_t n);
    void SetAsSecurityDescriptor(const VLDSSecurityDescriptor& x);
    void SetAsSecurityDescriptor(const std::string& sBytes);
    void SetAsSecurityDescriptor(const void* p, std::size_t n);
    void SetAsProviderSpecific(const VLDSProviderSpecific& x);
    void SetAsProviderSpecific(const void* p, std::size_t n);

    // One value in its LDAP wire form, converted as the kind says (the kind
    // chosen from the attribute's syntax). Kinds outside 1 to 15 read the text
    // as a case-ignore string. Returns false and leaves the value empty when
    // the wire text does not fit the kind.
    bool SetFromLDAPValue(std::int32_t eKind, std::string_view sWire,
                          ds_ldap_time_syntax eTimeSyntax = ds_ldap_time_auto);
    // The value's LDAP wire form: 0; an empty value gives an empty text and 0;
    // 45 when the value cannot be spelled (a time outside the syntax's years).
    VLResult GetAsLDAPValue(std::string& sWire, ds_ldap_time_syntax eTimeSyntax = ds_ldap_time_auto) const;

    // Getters (none changes the value).
    bool IsStringType() const;
    bool CanGetAsString() const;
    VLStringWCHAR GetAsString() const;
    // Cached text form, valid until the value changes or is destroyed.
    const char16_t* GetAsStringBuffer() const;
    bool GetAsBool() const;
    bool CanGetAsINT32() const;
    std::int32_t GetAsINT32() const;
    bool CanGetAsUINT32() const;
    std::uint32_t GetAsUINT32() const;
    std::int64_t GetAsINT64() const;
    std::uint64_t GetAsUINT64() const;
    VLDistinguishedName GetAsDN() const;

    // Typed payload accessors: the value's payload for its own kind, else the
    // process-wide empty payload of that type.
    const VLDSOctetString& xData_AD_OctetString() const;
    const VLDSDNWithBinary& xData_AD_DNWithBinary() const;
    const VLDSDNWithString& xData_AD_DNWithString() const;
    const VLDSSecurityDescriptor& xData_AD_SecurityDescriptor() const;
    const VLDSProviderSpecific& xData_AD_ProviderSpecific() const;
    const VLDSTime& xData_AD_Time() const;

    bool operator<(const VLDSAttributeValue& x) const { return Compare(x) < 0; }
    bool operator==(const VLDSAttributeValue& x) const { return Compare(x) == 0; }

private:
    using Payload = std::variant<std::monostate, bool, VLStringWCHAR, std::uint32_t, VLDSTime,
                                 VLDSOctetString, VLDistinguishedName, VLDSDNWithBinary, VLDSDNWithString,
                                 std::uint64_t, VLDSSecurityDescriptor, VLDSProviderSpecific>;
    void SetString(ds_attribute_value_type eKind, const VLStringWCHAR& s);
    void Changed() { m_bTextCached = false, m_sTextCache.clear(); }
    const VLStringWCHAR* StringPayload() const;
    // Signed / unsigned parse of the numeric-string payload.
    std::int64_t NumericSigned() const;
    std::uint64_t NumericUnsigned() const;

    ds_attribute_value_type m_eKind = ds_attribute_value_type_empty;
    Payload m_xPayload;
    mutable VLStringWCHAR m_sTextCache;
    mutable bool m_bTextCached = false;
};

class VLDSAttributeValueList : public std::vector<VLDSAttributeValue>,
                               public vl::CComparable<VLDSAttributeValueList> {
public:
    using std::vector<VLDSAttributeValue>::vector;
    VLDSAttributeValueList() = default;
    VLDSAttributeValueList(const VLDSAttributeValueList&) = default;
    VLDSAttributeValueList& operator=(const VLDSAttributeValueList&) = default;
    ~VLDSAttributeValueList() override;
    std::int32_t Compare(const VLDSAttributeValueList& x) const override;

    void Append(const VLDSAttributeValue& x) { push_back(x); }

    // Empties the list, then appends every wire value converted to the kind;
    // a value that converts to an empty value gives 45 and an empty list.
    VLResult SetFromLDAPValues(std::int32_t eKind, const std::vector<std::string>& xWire,
                               ds_ldap_time_syntax eTimeSyntax = ds_ldap_time_auto);
    // The same without emptying first; on failure the values appended so far stay.
    VLResult AddFromLDAPValues(std::int32_t eKind, const std::vector<std::string>& xWire,
                               ds_ldap_time_syntax eTimeSyntax = ds_ldap_time_auto);
    // The wire forms of the values that have a payload, in list order.
    VLResult GetAsLDAPValues(std::vector<std::string>& xWire,
                             ds_ldap_time_syntax eTimeSyntax = ds_ldap_time_auto) const;
};

class VLDSAttributeNameOperationValues : public vl::CComparable<VLDSAttributeNameOperationValues> {
public:
    VLDSAttributeNameOperationValues() = default;
    VLDSAttributeNameOperationValues(VLStringWCHAR sName, std::int32_t eOperation,
                                     VLDSAttributeValueList xValues = {})
        : m_sName(std::move(sName)), m_xValues(std::move(xValues)), m_eOperation(eOperation) {}
    VLDSAttributeNameOperationValues(const VLDSAttributeNameOperationValues&) = default;
    VLDSAttributeNameOperationValues& operator=(const VLDSAttributeNameOperationValues&) = default;
    ~VLDSAttributeNameOperationValues() override;
    std::int32_t Compare(const VLDSAttributeNameOperationValues& x) const override;

    void Assign(const VLDSAttributeNameOperationValues& x) { *this = x; }

    const VLStringWCHAR& GetName() const { return m_sName; }
    void SetName(const VLStringWCHAR& s) { m_sName = s; }
    const VLDSAttributeValueList& GetValues() const { return m_xValues; }
    VLDSAttributeValueList& GetValues() { return m_xValues; }
    std::int32_t GetOperation() const { return m_eOperation; }
    void SetOperation(std::int32_t e) { m_eOperation = e; }

private:
    VLStringWCHAR m_sName;  // the lDAPDisplayName
    VLDSAttributeValueList m_xValues;
    std::int32_t m_eOperation = ds_attribute_operation_none;
};

class VLDSAttributeNameOperationValuesList : public std::vector<VLDSAttributeNameOperationValues>,
                                             public vl::CComparable<VLDSAttributeNameOperationValuesList> {
public:
    using std::vector<VLDSAttributeNameOperationValues>::vector;
    VLDSAttributeNameOperationValuesList() = default;
    VLDSAttributeNameOperationValuesList(const VLDSAttributeNameOperationValuesList&) = default;
    VLDSAttributeNameOperationValuesList& operator=(const VLDSAttributeNameOperationValuesList&) = default;
    ~VLDSAttributeNameOperationValuesList() override;
    std::int32_t Compare(const VLDSAttributeNameOperationValuesList& x) const override;
};

// Attribute name -> values, ordered by ordinal comparison of the names.
using VLDSAttributeNameValuesMap = std::map<VLStringWCHAR, VLDSAttributeValueList>;

// Wire helpers shared by the value conversions and their callers.
// Parses GeneralizedTime / UTCTime into seconds since 1970 (UTC); false when
// the text is not a valid time of the syntax.
bool ParseLDAPTime(std::string_view sText, ds_ldap_time_syntax eSyntax, std::int64_t& nSeconds);
// Formats seconds as GeneralizedTime ("YYYYMMDDHHMMSS.0Z", the default) or
// UTCTime ("YYMMDDHHMMSSZ", years 1950 to 2049); false outside the range.
bool FormatLDAPTime(std::int64_t nSeconds, ds_ldap_time_syntax eSyntax, std::string& sText);

}  // namespace vl::ds
