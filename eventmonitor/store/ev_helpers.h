// Small helpers and constants the monitor's source files share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"

namespace vl::qv::event_monitor {

// The object types of change-notify and replica entries.
inline constexpr std::uint32_t kUser = 1;
inline constexpr std::uint32_t kGroup = 2;
inline constexpr std::uint32_t kComputer = 3;
// The relative ID of the domain's "Domain Users" group.
inline constexpr std::uint32_t kDomainUsersRID = 513;

// Removals of store files and folders: the ordinary one, and the one that
// resets a refusing object's security once and tries again.
inline constexpr fs::fs_nuke_security_mode kRemoveOrdinary = 1;
inline constexpr fs::fs_nuke_security_mode kRemoveResettingSecurity = 3;

// Length of an entry's signature field.
inline constexpr std::size_t kSignatureLength = 32;

// Digits of a queue entry's sequence number in its file name.
inline constexpr std::size_t kSequenceDigits = 20;

// Success, or nothing to do.
inline bool Succeeded(VLResult r) {
    return r == VLR_SUCCESS || r == VLR_NO_OPERATION;
}

// A flag as the log lines print it.
inline unsigned U(bool b) {
    return b ? 1u : 0u;
}

// An object named by its FDN alone: the directory layer's default binding.
inline ds_ad::VLADsPath PathOf(const VLStringWCHAR& sFDN) {
    ds_ad::VLADsPath x;
    x.Parse(u"", u"", u"", sFDN);
    return x;
}

inline bool IsValidInfo(const ds::VLDSObjectInfo& x) {
    return x.GetValidMask() != 0 && x.GetIdentityKind() != 0;
}

inline bool IsExistingDir(const VLStringWCHAR& sPath) {
    fs::VLFSObjExistsInfo xInfo;
    return !sPath.empty() && VLSucceeded(fs::FSObjExists(fs::DefaultFSContext(), xInfo, sPath)) &&
           xInfo.m_bExists && xInfo.m_bIsDirectory;
}

}  // namespace vl::qv::event_monitor
