// Application folders: <known folder>/<vendor>/<product>/<component>[/<kind
// word>[/<subfolder>]] below the known folders of the platform
// (common/platform/vl_known_folders.h: common data = /var/opt, program
// folder = the executable's folder, all moved below $QV_ROOT when set).
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::fs {

// The product's own folder names.
inline constexpr const char16_t* kVendorFolderName = u"Velmora Corporation";
inline constexpr const char16_t* kProductFolderName = u"Quorvane-AD";

// Folder kinds: odd kinds append a kind word ("bin", "config", "data",
// "log"), kinds 7-17 then the subfolder; even kinds give the component's
// own folder.
using file_known_path = std::uint32_t;
inline constexpr file_known_path file_known_path_user_bin = 1;
inline constexpr file_known_path file_known_path_user_app = 2;
inline constexpr file_known_path file_known_path_program_bin = 3;
inline constexpr file_known_path file_known_path_program_app = 4;
inline constexpr file_known_path file_known_path_program_x86_bin = 5;
inline constexpr file_known_path file_known_path_program_x86_app = 6;
inline constexpr file_known_path file_known_path_user_config = 7;
inline constexpr file_known_path file_known_path_user_config_app = 8;
inline constexpr file_known_path file_known_path_common_config = 9;
inline constexpr file_known_path file_known_path_common_config_app = 10;
inline constexpr file_known_path file_known_path_user_data = 11;
inline constexpr file_known_path file_known_path_user_data_app = 12;
inline constexpr file_known_path file_known_path_common_data = 13;
inline constexpr file_known_path file_known_path_common_data_app = 14;
inline constexpr file_known_path file_known_path_user_log = 15;
inline constexpr file_known_path file_known_path_user_log_app = 16;
inline constexpr file_known_path file_known_path_common_log = 17;
inline constexpr file_known_path file_known_path_common_log_app = 18;

// Builds the folder spec (default context) and, with bCreate, creates it with
// its missing parents. Each name part is trimmed and its runs of blanks
// collapsed; an empty part adds nothing. A part must be one folder name (no
// "/", NUL, "." or ".."): 45 otherwise. 14 for a kind outside 1-18 or an
// unusable default context; errors of the known-folder query, the existence
// check and the creation are returned; 28 when the folder is still missing
// after a creation that succeeded. From the existence check on, the output
// holds the spec even when a later step fails; a missing folder without
// bCreate is no error.
VLResult GetApplicationDirSpec(const VLStringWCHAR& sComponent, const VLStringWCHAR& sSubFolder,
                               file_known_path nKind, bool bCreate, const VLStringWCHAR& sVendor,
                               const VLStringWCHAR& sProduct, VLStringWCHAR& sFolderSpec);

}  // namespace vl::fs
