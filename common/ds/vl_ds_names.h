// Name translation: a directory object named in one form (FDN, DOMAIN\name,
// display name, GUID, canonical name, user principal name, SPN, SID) is
// named in another. There is no name-translation service to call here, so
// the translator is built from LDAP look-ups: crossRef objects for domains
// (nCName, dnsRoot, nETBIOSName), sAMAccountName, userPrincipalName,
// displayName, servicePrincipalName, sIDHistory and the "<GUID=...>" and
// "<SID=...>" bases. Every converter asks the global catalog first and, when
// that fails, a DC of the object's own domain.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"

namespace vl::ds {

enum ds_name_format : std::int32_t {
    ds_name_format_unknown = 0,  // source only
    ds_name_format_fdn = 1,
    ds_name_format_nt4_account = 2,  // DOMAIN\name; a domain is DOMAIN\ .
    ds_name_format_display = 3,
    ds_name_format_guid = 4,
    ds_name_format_canonical = 5,
    ds_name_format_upn = 6,
    ds_name_format_canonical_ex = 7,
    ds_name_format_spn = 8,
    ds_name_format_sid = 9,          // source only
    ds_name_format_dns_domain = 10,  // target only
};

}  // namespace vl::ds

namespace vl::ds_ad {

enum name_translate_bind : std::int32_t {
    name_translate_bind_gc = 1,
    name_translate_bind_domain = 2,
    name_translate_bind_server = 3,
};

// The name types of the translator (ADS_NAME_TYPE_*), for the table.
inline constexpr std::int32_t ADS_NAME_TYPE_1779 = 1;
inline constexpr std::int32_t ADS_NAME_TYPE_CANONICAL = 2;
inline constexpr std::int32_t ADS_NAME_TYPE_NT4 = 3;
inline constexpr std::int32_t ADS_NAME_TYPE_DISPLAY = 4;
inline constexpr std::int32_t ADS_NAME_TYPE_GUID = 7;
inline constexpr std::int32_t ADS_NAME_TYPE_UNKNOWN = 8;
inline constexpr std::int32_t ADS_NAME_TYPE_USER_PRINCIPAL_NAME = 9;
inline constexpr std::int32_t ADS_NAME_TYPE_CANONICAL_EX = 10;
inline constexpr std::int32_t ADS_NAME_TYPE_SERVICE_PRINCIPAL_NAME = 11;
inline constexpr std::int32_t ADS_NAME_TYPE_SID_OR_SID_HISTORY_NAME = 12;

// Name type of a format as source / as target; 0 when refused.
std::int32_t GetSourceNameType(std::int32_t eFormat);
std::int32_t GetTargetNameType(std::int32_t eFormat);

// The canonical name of a DN below a domain naming context: the DNS name,
// then the RDN values from the top down, "/" between them ("/" inside a value
// as "\/"); the domain itself is "dns/". bExtended puts a line feed in place
// of the last "/". False when the DN is not at or below the NC.
bool BuildCanonicalName(const VLStringWCHAR& sDN, const VLStringWCHAR& sNC, const VLStringWCHAR& sDNS,
                        bool bExtended, VLStringWCHAR& sOut);
// The parts of a canonical name split at every "/" not escaped as "\/" (the
// escapes removed); the extended form's line feed counts as a "/".
VLStringListW SplitCanonicalName(const VLStringWCHAR& sName);

// The core. Results: 0; 14 empty name, a hint that breaks the rules of the
// binding, an unknown binding, a refused format, an empty derived domain;
// 45 a GUID source that is no GUID; 15 no object of that name; 44 several
// objects of that name; 16 the object has no name of the target form; 183
// the domain of the binding is not in the forest; codes of the LDAP look-ups.
VLResult TranslateName(const VLStringWCHAR& sDomainHint, const VLStringWCHAR& sName, std::int32_t eBind,
                       std::int32_t eSourceFormat, std::int32_t eTargetFormat, VLStringWCHAR& sOut);
VLResult TranslateNameUsingGC(std::int32_t eSourceFormat, std::int32_t eTargetFormat,
                              const VLStringWCHAR& sName, VLStringWCHAR& sOut);

// Converters: the global catalog first, then the domain step.
VLResult ConvertDomainAndSAMNameFormat(const VLStringWCHAR& sName, std::int32_t eTargetFormat,
                                       VLStringWCHAR& sOut);
VLResult ConvertDomainAndSAMNameFormat(const VLStringWCHAR& sDomain, const VLStringWCHAR& sAccount,
                                       std::int32_t eTargetFormat, VLStringWCHAR& sOut);
VLResult ConvertFDNNameFormat(const VLStringWCHAR& sFDN, std::int32_t eTargetFormat, VLStringWCHAR& sOut);
VLResult ConvertUPNNameFormat(const VLStringWCHAR& sUPN, std::int32_t eTargetFormat, VLStringWCHAR& sOut);
VLResult ConvertSIDToFDN(const VLStringWCHAR& sSID, VLStringWCHAR& sOut);
// 16 bytes of an objectGUID; catalog only.
VLResult ConvertGUIDToFDN(const void* pGUID, VLStringWCHAR& sOut);
VLResult ConvertNameFormat(const VLStringWCHAR& sName, std::int32_t eTargetFormat, VLStringWCHAR& sOut);

// The domain steps, each also callable alone.
VLResult ConvertDomainAndSAMNameFormatUsingDomain(const VLStringWCHAR& sName, std::int32_t eTargetFormat,
                                                  VLStringWCHAR& sOut);
VLResult ConvertFDNNameFormatUsingDomain(const VLStringWCHAR& sFDN, std::int32_t eTargetFormat,
                                         VLStringWCHAR& sOut);
VLResult ConvertUPNNameFormatUsingDomain(const VLStringWCHAR& sUPN, std::int32_t eTargetFormat,
                                         VLStringWCHAR& sOut);
VLResult ConvertCanonicalNameFormatUsingDomain(const VLStringWCHAR& sName, std::int32_t eTargetFormat,
                                               VLStringWCHAR& sOut);
VLResult ConvertSIDToFDNUsingDomain(const VLStringWCHAR& sSID, VLStringWCHAR& sOut);
// By form: "DC=" FDN, "@" UPN, "\" NT4, "/" canonical; else 92.
VLResult ConvertNameFormatByForm(const VLStringWCHAR& sName, std::int32_t eTargetFormat, VLStringWCHAR& sOut);

// Changes a user's password knowing the old one: one modify that deletes the
// old unicodePwd value and adds the new one (the directory checks the old
// password and the password policy). 237 guard, 170 type, 14 invalid path.
VLResult ChangeUserPassword(vl::ds::VLDSContext& xContext, const VLADsPath& xUserPath,
                            const VLStringWCHAR& sOldPassword, const VLStringWCHAR& sNewPassword);

// The resolver: the lower-case dNSHostName of the computer whose
// pre-Windows 2000 name is given (with or without the trailing "$").
VLResult GetDNSHostNameFromNT4ComputerName(const VLStringWCHAR& sName, VLStringWCHAR& sOut);

// Installs the resolvers in the directory shim (the host-name resolver in
// its plain slot, the account resolver of the OS security layer in its typed
// slot) or clears both; 173 when the shim's lock cannot be taken.
VLResult InstallADShimCallback();
VLResult UninstallADShimCallback();

}  // namespace vl::ds_ad
