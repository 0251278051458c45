// File and folder helpers the logger thread needs (existence tests, the
// listing of a folder by a whole-name mask, sizes, removal, the symbolic link
// to the newest file). Minimal POSIX code, local to the runtime until the
// file-system library offers the same calls.
#pragma once

#include <cstdint>
#include <vector>

#include "common/core/vl_format.h"
#include "common/core/vl_result.h"

namespace vl::logfiles {

bool DirExists(const VLStringWCHAR& path);
// True for an existing object that is not a directory (links not followed).
bool FileExists(const VLStringWCHAR& path);
// Appends the bare names of the entries of dir that match the whole-name
// mask (case-sensitive). 0; the translated errno when the folder cannot be read.
VLResult SimpleDirList(const VLStringWCHAR& dir, const VLStringWCHAR& mask, std::vector<VLStringWCHAR>& names);
// Size in bytes of a file; 53 with size 0 for a directory or a missing file.
VLResult GetFileSize(const VLStringWCHAR& path, std::uint64_t& size);
// Deletes a file (a symbolic link as a link); a missing file is success.
// Retries up to 10 times 500 ms apart while the file still exists.
VLResult RemoveFile(const VLStringWCHAR& path);
// Removes a symbolic link; a missing path is success; 155 when the path is
// not a link (left in place).
VLResult RemoveLink(const VLStringWCHAR& path);
// Removes a link at linkPath, then creates a symbolic link there to target.
VLResult ReplaceSymLink(const VLStringWCHAR& target, const VLStringWCHAR& linkPath);

}  // namespace vl::logfiles
