// Helpers shared by the file-system object, listing and removal code.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/fs/vl_fs_context.h"

namespace vl::os_windows {
class VLPrivilegeState;
}

namespace vl::fs::internal {

using vl::ErrnoResult;
// The directory's name forms (vl::ds::ds_name_format, a library above this one).
inline constexpr std::int32_t kDSFormatDN = 1;
inline constexpr std::int32_t kDSFormatAccount = 2;
inline constexpr std::int32_t kDSFormatGUID = 4;
inline constexpr std::int32_t kDSFormatUPN = 6;
// 14 invalid or unknown type; 182 Unix-style, NetWare-style and the Windows
// syntax of type 1 (it cannot name a Linux object); 0 for the native syntax.
VLResult CheckContext(const VLFSContext& x);
// The spec converted for the system calls (UTF-8); 14 when it does not convert.
VLResult NativePath(const VLFSContext& x, const VLStringWCHAR& sSpec, std::string& sPath);
// Loads the state; a failure is logged as "<function>() - Called
// xPrivState.LoadPrivilegeStateFromToken(NULL, true), Result = %d.".
VLResult LoadPrivileges(os_windows::VLPrivilegeState& xState, const char16_t* pszFunction);
// Enables one privilege; a failure is logged at nLevel (0: not at all) and
// returned (callers that can do without the privilege ignore it).
VLResult EnableLogged(os_windows::VLPrivilegeState& xState, std::uint32_t nId, const char16_t* pszFunction,
                      const char16_t* pszName, std::uint32_t nLevel);

}  // namespace vl::fs::internal
