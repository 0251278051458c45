// File access of the event monitor's store: every file is read whole with a
// size limit and replaced atomically, owner-only.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::event_monitor {

// Largest queue entry, state or replica file the monitor reads; a larger
// one is damaged.
inline constexpr std::uint64_t kMaxStoreFileSize = 16ull * 1024 * 1024;

// The whole file's bytes. 53 when missing or a folder, 234 above the limit,
// 14 for a spec that does not convert.
VLResult ReadStoreFile(const VLStringWCHAR& sFileSpec, std::string& sBytes);
// Replaces the file atomically (temporary file, fsync, rename), mode 0600.
VLResult WriteStoreFile(const VLStringWCHAR& sFileSpec, const std::string& sBytes);

}  // namespace vl::qv::event_monitor
