/*
 * Maps a folder kind to one of the common known-path constants and passes it to
 * GetApplicationDirSpec, whose result code goes back unchanged.
 */
#include "engine/core/qv_known_folders.h"

#include "common/fs/vl_fs_appdir.h"

namespace vl::qv::engine {

VLResult GetCommonEngineFolder(KnownEngineFolder eKind, VLStringWCHAR& sPath) {
    // Log is the fallback, so a new enumerator without its own test here would get the log folder.
    const fs::file_known_path nKind = eKind == KnownEngineFolder::Config ? fs::file_known_path_common_config
                                      : eKind == KnownEngineFolder::Data ? fs::file_known_path_common_data
                                                                         : fs::file_known_path_common_log;
    return fs::GetApplicationDirSpec(u"Engine", u"", nKind, false, fs::kVendorFolderName,
                                     fs::kProductFolderName, sPath);
}

}  // namespace vl::qv::engine
