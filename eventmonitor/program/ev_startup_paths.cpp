/*
 * Resolves the folder that holds an instance's configuration and confirms that it exists.
 */
#include "eventmonitor/program/ev_startup_paths.h"

#include <sys/stat.h>

#include "common/fs/vl_fs_appdir.h"

namespace vl::qv::event_monitor {

VLResult GetEventConfigFolder(const VLStringWCHAR& sInstance, bool bCreate, VLStringWCHAR& sFolder) {
    sFolder.clear();
    VLResult r = fs::GetApplicationDirSpec(u"Event", sInstance, fs::file_known_path_common_config, bCreate,
                                           fs::kVendorFolderName, fs::kProductFolderName, sFolder);
    if (VLFailed(r)) return r;
    struct stat st {};
    // A resolved path alone proves nothing. stat follows links, so a link to a directory passes,
    // while a plain file gives VLR_PATH_NOT_FOUND.
    if (::stat(WStringToUTF8(sFolder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return VLR_PATH_NOT_FOUND;
    return VLR_SUCCESS;
}

}  // namespace vl::qv::event_monitor
