/*
 * Moves whole store files between disk and byte strings; reading and writing both first turn the
 * wide file spec into a UTF-8 path and give VLR_INVALID_PARAMETER when that fails.
 */
#include "eventmonitor/service/ev_files.h"

#include "common/fs/vl_fs_atomic.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_path.h"

namespace vl::qv::event_monitor {

namespace {

bool NativeSpec(const VLStringWCHAR& sSpec, std::string& sPath) {
    sPath = WStringToUTF8(fs::ConvertFSObjSpec(fs::DefaultFSContext(), sSpec, false, true, false));
    // An embedded NUL would end the path early at the system call, which would then act on a
    // different file than the spec names.
    return !sPath.empty() && sPath.find('\0') == std::string::npos;
}

}  // namespace

VLResult ReadStoreFile(const VLStringWCHAR& sFileSpec, std::string& sBytes) {
    sBytes.clear();
    std::string sPath;
    if (!NativeSpec(sFileSpec, sPath)) return VLR_INVALID_PARAMETER;
    return fs::ReadWholeFile(sPath, sBytes, kMaxStoreFileSize);
}

VLResult WriteStoreFile(const VLStringWCHAR& sFileSpec, const std::string& sBytes) {
    std::string sPath;
    if (!NativeSpec(sFileSpec, sPath)) return VLR_INVALID_PARAMETER;
    return fs::WriteFileAtomic(sPath, sBytes, 0600);
}

}  // namespace vl::qv::event_monitor
