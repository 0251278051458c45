// The directory resolver of the OS security layer: account names and SIDs
// of domain accounts are looked up in the directory, as the calling
// thread's identity.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::ds {

// Name ("DOMAIN\name", "name@domain", a bare name) -> SID text, or SID text
// ("S-1-...") -> "DOMAIN\name"; the account type is SidTypeUser (1),
// SidTypeGroup (2), SidTypeAlias (4, domain-local and built-in groups) or
// SidTypeComputer (9). The mapping failure (Win32 1332 translated) when the
// directory has no such account.
VLResult ResolveAccountInDirectory(const VLStringWCHAR& sName, VLStringWCHAR& sOut,
                                   std::uint32_t& nAccountType);

// The Unix ids of directory accounts for the identity map of file owners:
// uidNumber / gidNumber of the user or group with the SID, or the SID of the
// one user or group with the id (vl::os_windows::unix_id_* queries). The
// mapping failure when there is no such account or more than one.
VLResult ResolveUnixIdInDirectory(std::uint32_t nQuery, VLStringWCHAR& sSID, std::uint32_t& nId);

// The name translations of the principal-name conversions: a GUID through the
// global catalog; a DN, a DOMAIN\name or a UPN through their converters.
VLResult TranslateNameForSecurityLayer(std::int32_t eSource, std::int32_t eTarget, const VLStringWCHAR& sName,
                                       VLStringWCHAR& sOut);

// Puts the resolver into the directory shim, or takes it out.
void InstallDirectoryResolver();
void RemoveDirectoryResolver();

}  // namespace vl::ds
