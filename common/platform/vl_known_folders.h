// The known folders of the platform: where Windows' shell folders live on
// Linux. Common application data is /var/opt, the program folders are the
// folder of the running executable, the user's application data is
// $XDG_DATA_HOME (else ~/.local/share). The environment variable QV_ROOT,
// when set, is put in front of every one of them, so that tests and runs
// without root rights keep the whole tree below one folder of their own.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::os_windows {

inline constexpr const char* kKnownFolderRootVariable = "QV_ROOT";

// Folder kinds (the shell folders the programs use).
inline constexpr std::uint32_t known_folder_user_app_data = 1;
inline constexpr std::uint32_t known_folder_common_app_data = 2;
inline constexpr std::uint32_t known_folder_program_files = 3;
inline constexpr std::uint32_t known_folder_program_files_x86 = 4;

// The root QV_ROOT names, without trailing "/"; empty when unset or empty.
// 14 when it is set to a relative path or one holding a NUL-free but
// unusable text (it must be an absolute path).
VLResult GetKnownFolderRoot(VLStringWCHAR& sRoot);

// The folder of a kind, absolute, without trailing "/" (the folder need not
// exist). 14 for a kind outside 1-4 or a bad QV_ROOT; the translated errno
// when the executable's path or the home folder cannot be found.
VLResult GetKnownFolderPath(std::uint32_t nKind, VLStringWCHAR& sPath);

}  // namespace vl::os_windows
