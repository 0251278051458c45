// LDAP wire forms of attribute values (RFC 4517 syntaxes as Active Directory
// spells them): booleans "TRUE"/"FALSE", integers and Integer8 as decimal text,
// GeneralizedTime / UTCTime, DN-Binary "B:<len>:<hex>:<DN>", DN-String
// "S:<len>:<text>:<DN>", and raw bytes for octet strings, SIDs, GUIDs and
// security descriptors. Text travels as UTF-8.
#include <charconv>
#include <cstdio>

#include "common/ds/vl_ds_value.h"

namespace vl::ds {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Optional '-', then at least one digit and nothing else.
bool ParseSigned(std::string_view s, std::int64_t& n) {
    // from_chars accepts neither a plus sign nor leading blanks, and it stops at the first
    // character that does not fit. The pointer test below therefore turns "12x" into a failure
    // instead of 12, and a number beyond 64 bits fails through ec.
    if (s.empty() || s.front() == '+') return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Plain digits with no sign, up to 18446744073709551615. ReadTaggedLength uses it for the length
// field too, so an empty length as in "B::" is refused here.
bool ParseUnsigned(std::string_view s, std::uint64_t& n) {
    if (s.empty() || !IsDigit(s.front())) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Accepts the signed and the unsigned spelling of a value of nBits bits.
bool ParseInteger(std::string_view s, unsigned nBits, std::uint64_t& nOut) {
    std::int64_t nSigned = 0;
    std::uint64_t nUnsigned = 0;
    // The signed reading comes first and covers both spellings of a 32-bit value, because every
    // one of them fits in 64 signed bits. The unsigned reading is needed just for 64-bit values
    // above INT64_MAX: "18446744073709551615" ends up with the same bits as "-1".
    if (ParseSigned(s, nSigned)) {
        // The accepted 32-bit range joins both spellings, -2147483648 to 4294967295, so a wider
        // number is refused rather than cut by the mask below.
        if (nBits == 32 && (nSigned < INT32_MIN || nSigned > static_cast<std::int64_t>(UINT32_MAX)))
            return false;
        nOut = static_cast<std::uint64_t>(nSigned);
    } else if (nBits == 64 && ParseUnsigned(s, nUnsigned)) {
        nOut = nUnsigned;  // above INT64_MAX: the same 64 bits
    } else {
        return false;
    }
    // Removes the sign extension of a negative number: "-2147483646" and "2147483650" both end as
    // 0x80000002.
    if (nBits == 32) nOut &= 0xFFFFFFFFu;
    return true;
}

// Reads exactly n digits at i. The position moves on success alone; after a failure i is
// unchanged, but v may hold part of the number and must not be used.
bool ReadDigits(std::string_view s, std::size_t& i, std::size_t n, unsigned& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!IsDigit(s[i + k])) return false;
        v = v * 10 + static_cast<unsigned>(s[i + k] - '0');
    }
    i += n;
    return true;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so callers must test the sign before
// they combine two digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "<tag>:<len>:" prefix; returns the length and moves i past the second colon.
bool ReadTaggedLength(std::string_view s, char chTag, std::size_t& i, std::uint64_t& nLen) {
    // The tag letter is accepted in either case. The shortest prefix is four characters long, as
    // in "B:0:".
    if (s.size() < 4 || (s[0] != chTag && s[0] != static_cast<char>(chTag + ('a' - 'A'))) || s[1] != ':')
        return false;
    const std::size_t nColon = s.find(':', 2);
    if (nColon == std::string_view::npos || !ParseUnsigned(s.substr(2, nColon - 2), nLen)) return false;
    // i can equal s.size() here but not exceed it, so the callers' s.size() - i cannot wrap
    // around.
    i = nColon + 1;
    return true;
}

// The length counts hex digits, not bytes. In "B:4:0AFF:CN=x" the data starts at index 4, nEnd is
// 8 where the second separator must stand, the bytes are 0A FF and the rest is the DN. The outputs
// are meaningful only when the result is true.
bool ParseDNWithBinary(std::string_view s, VLStringWCHAR& sDN, std::string& sBytes) {
    std::size_t i = 0;
    std::uint64_t nHex = 0;
    // Comparing the length with what remains before adding it to i keeps a huge count from
    // overflowing nEnd. An odd count is refused because the loop below takes the digits in pairs.
    if (!ReadTaggedLength(s, 'B', i, nHex) || nHex % 2 != 0 || nHex > s.size() - i) return false;
    const std::size_t nEnd = i + static_cast<std::size_t>(nHex);
    if (nEnd >= s.size() || s[nEnd] != ':') return false;
    sBytes.clear();
    for (std::size_t k = i; k < nEnd; k += 2) {
        const int h = HexValue(s[k]), l = HexValue(s[k + 1]);
        if (h < 0 || l < 0) return false;
        sBytes.push_back(static_cast<char>(h * 16 + l));
    }
    // nEnd lies inside the text, so nEnd + 1 is at most its size and substr cannot throw. An empty
    // DN gets through this parser; the DN itself is judged later by the setter.
    sDN = vl::UTF8ToWString(s.substr(nEnd + 1));
    return true;
}

// The end of the text comes from the count, not from a search for the next colon, so the string
// part may itself contain colons. The DN is whatever follows the separator found there.
bool ParseDNWithString(std::string_view s, VLStringWCHAR& sDN, VLStringWCHAR& sString) {
    std::size_t i = 0;
    std::uint64_t nLen = 0;
    if (!ReadTaggedLength(s, 'S', i, nLen) || nLen > s.size() - i) return false;
    // The count is in bytes of the UTF-8 text (as Samba writes it); a count of
    // characters (as some peers write it) is accepted too.
    std::size_t nEnd = i + static_cast<std::size_t>(nLen);
    // The byte count wins whenever a colon stands at that position; the character count is tried
    // only after it misses. The bound checked above holds for both readings, since a text never
    // has more characters than bytes.
    if (nEnd >= s.size() || s[nEnd] != ':') {
        nEnd = std::string_view::npos;
        std::size_t nChars = 0;
        for (std::size_t k = i; k <= s.size(); ++k) {
            // Bytes of the form 10xxxxxx continue a character, so only the other bytes are
            // counted. Take "S:2:" followed by C3 A9, 'a' and a colon: two bytes lead to index 6,
            // the 'a', which is no colon. Counting characters passes index 4 and 6 and stops at
            // index 7, the colon.
            if (k == s.size() || (static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) {
                if (nChars == nLen) {
                    nEnd = k;
                    break;
                }
                ++nChars;
            }
        }
        if (nEnd == std::string_view::npos || nEnd >= s.size() || s[nEnd] != ':') return false;
    }
    sString = vl::UTF8ToWString(s.substr(i, nEnd - i));
    sDN = vl::UTF8ToWString(s.substr(nEnd + 1));
    return true;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

// The length of the leading digit run picks the syntax in automatic mode and then the fields that
// are present. Date, time, optional fraction and zone are consumed in that order through i, and
// the text must end right after the zone. nSeconds is written only on success.
bool ParseLDAPTime(std::string_view s, ds_ldap_time_syntax eSyntax, std::int64_t& nSeconds) {
    std::size_t nDigits = 0;
    while (nDigits < s.size() && IsDigit(s[nDigits])) ++nDigits;
    const bool bFraction = nDigits < s.size() && (s[nDigits] == '.' || s[nDigits] == ',');
    if (eSyntax == ds_ldap_time_auto) {
        // A GeneralizedTime without seconds needs the explicit syntax: read automatically,
        // "2024070112Z" has 10 digits and is split as year 2020, month 24.
        eSyntax = (nDigits == 14 || bFraction) ? ds_ldap_time_generalized : ds_ldap_time_utc;
    }

    std::size_t i = 0;
    unsigned nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    if (eSyntax == ds_ldap_time_utc) {
        // YYMMDDHHMM[SS](Z|+hhmm|-hhmm); YY below 50 is 20YY.
        if (nDigits != 10 && nDigits != 12) return false;
        unsigned yy = 0;
        // The results of ReadDigits can be ignored in both branches, because the check on nDigits
        // has already shown that these digits are there.
        ReadDigits(s, i, 2, yy);
        // This split matches the years 1950 to 2049 that FormatLDAPTime allows for UTCTime, so a
        // two-digit year written there reads back as the same year.
        nYear = yy < 50 ? 2000 + yy : 1900 + yy;
        ReadDigits(s, i, 2, nMonth);
        ReadDigits(s, i, 2, nDay);
        ReadDigits(s, i, 2, nHour);
        ReadDigits(s, i, 2, nMinute);
        if (nDigits == 12) ReadDigits(s, i, 2, nSecond);
    } else {
        // YYYYMMDDHH[MM[SS]][(.|,)fraction](Z|+hhmm|-hhmm); the fraction is dropped.
        if (nDigits != 10 && nDigits != 12 && nDigits != 14) return false;
        ReadDigits(s, i, 4, nYear);
        ReadDigits(s, i, 2, nMonth);
        ReadDigits(s, i, 2, nDay);
        ReadDigits(s, i, 2, nHour);
        if (nDigits >= 12) ReadDigits(s, i, 2, nMinute);
        if (nDigits == 14) ReadDigits(s, i, 2, nSecond);
        if (bFraction) {
            ++i;
            const std::size_t nStart = i;
            while (i < s.size() && IsDigit(s[i])) ++i;
            if (i == nStart) return false;
        }
    }
    if (i >= s.size()) return false;  // local times without a zone are refused
    std::int64_t nOffset = 0;
    if (s[i] == 'Z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        const bool bMinus = s[i] == '-';
        ++i;
        unsigned hh = 0, mm = 0;
        if (!ReadDigits(s, i, 2, hh) || !ReadDigits(s, i, 2, mm) || hh > 23 || mm > 59) return false;
        // The cast to a signed type comes before the multiplication, otherwise a minus offset
        // would wrap as an unsigned number.
        nOffset = (bMinus ? -1 : 1) * static_cast<std::int64_t>(hh * 3600 + mm * 60);
    } else {
        return false;
    }
    if (i != s.size()) return false;

    VLSystemTime t;
    t.wYear = static_cast<std::uint16_t>(nYear);
    t.wMonth = static_cast<std::uint16_t>(nMonth);
    t.wDay = static_cast<std::uint16_t>(nDay);
    t.wHour = static_cast<std::uint16_t>(nHour);
    t.wMinute = static_cast<std::uint16_t>(nMinute);
    t.wSecond = static_cast<std::uint16_t>(nSecond);
    // The fields are checked as written, before the zone offset is applied. The check must come
    // first, since SystemTimeToSeconds has no way to report a bad field.
    if (!VLDSTime::IsValidSystemTime(t)) return false;
    // Local time is ahead of UTC for a plus offset, so the offset is subtracted:
    // "20240701120000+0200" has an offset of 7200 and becomes 10:00 UTC.
    nSeconds = VLDSTime::SystemTimeToSeconds(t) - nOffset;
    return true;
}

// Writes UTC with a 'Z' and leaves sText untouched on failure. Automatic syntax falls into the
// GeneralizedTime branch.
bool FormatLDAPTime(std::int64_t nSeconds, ds_ldap_time_syntax eSyntax, std::string& sText) {
    VLSystemTime t;
    if (!VLDSTime::SecondsToSystemTime(nSeconds, t)) return false;
    char buf[64];
    if (eSyntax == ds_ldap_time_utc) {
        // Outside these years two digits would name another century: 1949 would be written as "49"
        // and read back as 2049.
        if (t.wYear < 1950 || t.wYear > 2049) return false;
        std::snprintf(buf, sizeof buf, "%02u%02u%02u%02u%02u%02uZ", t.wYear % 100u, unsigned{t.wMonth},
                      unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
    } else {
        // SecondsToSystemTime can deliver years up to 30827, but the wire form has exactly four
        // digits for the year.
        if (t.wYear > 9999) return false;
        std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02u.0Z", unsigned{t.wYear}, unsigned{t.wMonth},
                      unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
    }
    sText = buf;
    return true;
}

bool VLDSAttributeValue::SetFromLDAPValue(std::int32_t eKind, std::string_view s,
                                          ds_ldap_time_syntax eTimeSyntax) {
    // Clearing first makes the empty state the failure signal. Each case calls a setter only if
    // its parser succeeded, and a setter that refuses its input, such as a DN that does not parse,
    // leaves the value empty as well. The return at the end needs nothing more than IsEmpty.
    Clear();
    switch (eKind) {
        case ds_attribute_value_type_boolean:
            // The comparison is exact, so "true" or "1" leaves the value empty and the call
            // returns false.
            if (s == "TRUE") {
                SetAsBool(true);
            } else if (s == "FALSE") {
                SetAsBool(false);
            }
            break;
        case ds_attribute_value_type_case_exact_string:
        case ds_attribute_value_type_case_ignore_string:
        case ds_attribute_value_type_object_class:
        case ds_attribute_value_type_printable_string:
        case ds_attribute_value_type_numeric_string:
            SetString(static_cast<ds_attribute_value_type>(eKind), vl::UTF8ToWString(s));
            break;
        case ds_attribute_value_type_integer: {
            std::uint64_t n = 0;
            if (ParseInteger(s, 32, n)) SetAsUINT32(static_cast<std::uint32_t>(n));
            break;
        }
        case ds_attribute_value_type_large_integer: {
            std::uint64_t n = 0;
            if (ParseInteger(s, 64, n)) SetAsLargeInteger(static_cast<std::int64_t>(n));
            break;
        }
        case ds_attribute_value_type_time: {
            std::int64_t n = 0;
            if (ParseLDAPTime(s, eTimeSyntax, n)) SetAsTime(n);
            break;
        }
        case ds_attribute_value_type_octet_string:
            SetAsOctetString(std::string(s));
            break;
        case ds_attribute_value_type_security_descriptor:
            SetAsSecurityDescriptor(std::string(s));
            break;
        case ds_attribute_value_type_provider_specific:
            SetAsProviderSpecific(VLDSProviderSpecific(std::string(s)));
            break;
        case ds_attribute_value_type_dn:
            SetAsDN(vl::UTF8ToWString(s));
            break;
        case ds_attribute_value_type_dn_with_binary: {
            VLStringWCHAR sDN;
            std::string sBytes;
            if (ParseDNWithBinary(s, sDN, sBytes)) SetAsDNWithBinary(sDN, sBytes);
            break;
        }
        case ds_attribute_value_type_dn_with_string: {
            VLStringWCHAR sDN, sString;
            if (ParseDNWithString(s, sDN, sString)) SetAsDNWithString(sDN, sString);
            break;
        }
        default:
            SetAsCaseIgnoreString(vl::UTF8ToWString(s));
            break;
    }
    return !IsEmpty();
}

VLResult VLDSAttributeValue::GetAsLDAPValue(std::string& sWire, ds_ldap_time_syntax eTimeSyntax) const {
    sWire.clear();
    // Each std::get relies on the kind and the payload's type having been set together; a mismatch
    // would throw std::bad_variant_access.
    switch (m_eKind) {
        case ds_attribute_value_type_empty:
            return VLR_SUCCESS;
        case ds_attribute_value_type_boolean:
            sWire = std::get<bool>(m_xPayload) ? "TRUE" : "FALSE";
            return VLR_SUCCESS;
        case ds_attribute_value_type_integer:
            // The directory's Integer syntax is signed 32-bit (groupType 0x80000002
            // travels as -2147483646).
            sWire = std::to_string(static_cast<std::int32_t>(std::get<std::uint32_t>(m_xPayload)));
            return VLR_SUCCESS;
        case ds_attribute_value_type_large_integer:
            // The payload is held unsigned but written signed, so a value read from
            // "18446744073709551615" goes out as "-1".
            sWire = std::to_string(static_cast<std::int64_t>(std::get<std::uint64_t>(m_xPayload)));
            return VLR_SUCCESS;
        case ds_attribute_value_type_time:
            return FormatLDAPTime(std::get<VLDSTime>(m_xPayload).GetSeconds(), eTimeSyntax, sWire)
                       ? VLR_SUCCESS
                       : VLR_INVALID_DATA;
        case ds_attribute_value_type_octet_string:
            sWire = std::get<VLDSOctetString>(m_xPayload).GetBytes();
            return VLR_SUCCESS;
        case ds_attribute_value_type_security_descriptor:
            sWire = std::get<VLDSSecurityDescriptor>(m_xPayload).GetBytes();
            return VLR_SUCCESS;
        case ds_attribute_value_type_provider_specific:
            sWire = std::get<VLDSProviderSpecific>(m_xPayload).GetBytes();
            return VLR_SUCCESS;
        case ds_attribute_value_type_dn_with_binary: {
            const auto& x = std::get<VLDSDNWithBinary>(m_xPayload);
            const std::string& sBytes = x.GetBytes();
            // The prefix counts hex digits, two for each byte, which is the count
            // ParseDNWithBinary expects: the bytes 0A FF give "B:4:0AFF:".
            sWire = "B:" + std::to_string(sBytes.size() * 2) + ":";
            for (const char c : sBytes) {
                // Without the cast a byte from 0x80 up could be a negative char and index outside
                // the table.
                sWire += kHexUpper[static_cast<unsigned char>(c) >> 4];
                sWire += kHexUpper[static_cast<unsigned char>(c) & 0xF];
            }
            sWire += ':';
            sWire += vl::WStringToUTF8(x.GetDNRef().GetDNString());
            return VLR_SUCCESS;
        }
        case ds_attribute_value_type_dn_with_string: {
            const auto& x = std::get<VLDSDNWithString>(m_xPayload);
            // The text is converted before the prefix is built because the count is the size in
            // UTF-8 bytes, the reading that ParseDNWithString tries first.
            const std::string sText = vl::WStringToUTF8(x.GetStringRef());
            sWire = "S:" + std::to_string(sText.size()) + ":" + sText + ":";
            sWire += vl::WStringToUTF8(x.GetDNRef().GetDNString());
            return VLR_SUCCESS;
        }
        default:  // the string kinds and DNs
            sWire = vl::WStringToUTF8(GetAsString());
            return VLR_SUCCESS;
    }
}

VLResult VLDSAttributeValueList::AddFromLDAPValues(std::int32_t eKind, const std::vector<std::string>& xWire,
                                                   ds_ldap_time_syntax eTimeSyntax) {
    for (const auto& s : xWire) {
        VLDSAttributeValue x;
        // Stops at the first value that fails: "1", "x", "3" read as integers leave 1 in the list
        // and "3" is not looked at.
        if (!x.SetFromLDAPValue(eKind, s, eTimeSyntax)) return VLR_INVALID_DATA;
        push_back(std::move(x));
    }
    return VLR_SUCCESS;
}

VLResult VLDSAttributeValueList::SetFromLDAPValues(std::int32_t eKind, const std::vector<std::string>& xWire,
                                                   ds_ldap_time_syntax eTimeSyntax) {
    clear();
    const VLResult r = AddFromLDAPValues(eKind, xWire, eTimeSyntax);
    // Drops the values that were appended before the failure, so the list holds either the whole
    // input or nothing. The former contents are gone in both cases.
    if (!VLSucceeded(r)) clear();
    return r;
}

VLResult VLDSAttributeValueList::GetAsLDAPValues(std::vector<std::string>& xWire,
                                                 ds_ldap_time_syntax eTimeSyntax) const {
    xWire.clear();
    for (const auto& x : *this) {
        // IsEmpty looks at the kind, not at the text, so a value whose wire form is empty still
        // gets an entry. Skipped values shift the positions: 5, an empty value and 7 give "5" and
        // "7".
        if (x.IsEmpty()) continue;
        std::string s;
        const VLResult r = x.GetAsLDAPValue(s, eTimeSyntax);
        if (!VLSucceeded(r)) {
            // One value that cannot be written discards the whole result, so callers do not get a
            // partial list along with an error.
            xWire.clear();
            return r;
        }
        xWire.push_back(std::move(s));
    }
    return VLR_SUCCESS;
}

}  // namespace vl::ds
