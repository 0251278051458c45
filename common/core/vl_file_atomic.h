// Whole-file reading and atomic whole-file replacement. In the file-system
// namespace, but below the core's XML persistence, which saves through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"

namespace vl::fs {

// Result when a file is larger than the caller's limit:
// "The specified file size is not valid."
inline constexpr VLResult VLR_FILE_SIZE_INVALID = 234;

// Replaces the file at path (native, UTF-8) with bytes: writes a temporary
// file in the same folder, fsyncs it, renames it over the path and fsyncs the
// folder. On any failure the temporary file is removed and whatever was at the
// path before is left untouched. The new file gets the given mode.
// Failures are errno translations (e.g. 53 missing folder, 54 access denied).
VLResult WriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode = 0600);

// The same replacement, the new file with the owner and group of the file it
// replaces (when there is one), so that a file another account reads stays
// readable to it after a replace by root; fails (access denied) when they
// cannot be given.
VLResult WriteFileAtomicKeepingOwner(const std::string& path, const std::string& bytes, mode_t mode = 0600);

// The same replacement without its two fsyncs: atomic for readers and across
// a crash of the process, durable only after a later SyncFileSystemOf of the
// folder. For callers that write many files and sync them together.
VLResult WriteFileAtomicUnsynced(const std::string& path, const std::string& bytes, mode_t mode = 0600);

// Makes everything written to the file system holding path durable (one
// syncfs), so a batch of unsynced writes costs one journal commit.
VLResult SyncFileSystemOf(const std::string& path);

// Makes one file written unsynced durable: fsyncs it and its folder (the
// rename). A file gone since counts as done: its removal is what remains.
VLResult SyncFileAndFolder(const std::string& path);

// The fsyncs and syncfs calls this layer has made in the process: what a
// writer's durability costs, for its tests and benchmarks.
std::uint64_t SyncsMade();

// Reads the whole file in binary, bytes unchanged. 53 when it is missing or a
// directory, 295 for another non-regular file (opened without blocking), 234
// when it is larger than limit bytes (checked before anything is read).
VLResult ReadWholeFile(const std::string& path, std::string& bytes, std::uint64_t limit);

}  // namespace vl::fs
