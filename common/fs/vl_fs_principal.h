// Security principal names: the formats a user, group or account can be named
// in, recognising the format of a name, checking a requested format against
// the kind of file-system context, and converting between formats through the
// directory's name translation (the directory shim) and the account look-ups.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_fs_context.h"

namespace vl::fs {

using fs_security_principal_name_format = std::uint32_t;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_default = 1;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_dn = 2;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_account = 4;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_sid = 8;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_upn = 16;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_unix_user = 32;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_unix_uid = 64;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_unix_group = 128;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_unix_gid = 256;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_unix_other = 512;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_unix_other_id = 1024;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_guid = 2048;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_skip_unresolved =
    0x20000000;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_only_unresolved =
    0x40000000;
inline constexpr fs_security_principal_name_format fs_security_principal_name_format_mark_unresolved =
    0x80000000;

// Splits a format word: exactly one format allowed in the context's type
// (the default becomes 4, 32 or 2), and the three listing options. 45 for
// "skip" together with "only"; 14 otherwise.
VLResult ValidateSecurityPrincipalNameFormatFlags(std::uint32_t& nFormat, std::uint32_t nFlags,
                                                  const VLFSContext& xContext, bool& bMarkUnresolved,
                                                  bool& bOnlyUnresolved, bool& bSkipUnresolved);

// The format of a name (leading "*" ignored); 0 when not recognised. The
// Unix-style kind: 2 group, 3 third kind, anything else user.
VLResult IdentifySecurityPrincipalNameFormat(std::uint32_t& nFormat, const VLFSContext& xContext,
                                             const VLStringWCHAR& sName, std::uint32_t nUnixKind);

// Converts a name. The result reports bad input only (14, 45, 163, 182); the
// look-ups report in the status, and the output falls back to the best form
// known (the name at worst).
VLResult ConvertSecurityPrincipalNameFormat(const VLStringWCHAR& sLookupServer, VLResult& nStatus,
                                            const VLFSContext& xContext, const VLStringWCHAR& sName,
                                            std::uint32_t nSourceHint, VLStringWCHAR& sOut,
                                            std::uint32_t nTargetFlags, std::uint32_t nUnixKind);

}  // namespace vl::fs
