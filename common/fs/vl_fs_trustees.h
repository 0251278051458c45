// Trustees and rights of a file or folder: which trustees its DACL names
// (explicit and inherited), the rights it assigns one trustee explicitly, the
// rights that take effect for one trustee, and whether the DACL is protected.
// On Linux the DACL is the one the POSIX ACL reads as (vl_fs_filesec.h): it has
// no deny or inherited entries, and the protection level is always 1.
#pragma once

#include <cstdint>
#include <set>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_fs_context.h"

namespace vl::fs {

using fs_trustee_protection_level = std::uint32_t;

VLResult GetFSObjectTrustees(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                             std::set<VLStringWCHAR>& xExplicit, std::set<VLStringWCHAR>& xInherited,
                             std::uint32_t nFormatFlags, bool bFollowLinks);
VLResult GetFSObjectTrusteeRightsAssigned(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                          bool bIsDirectory, const VLStringWCHAR& sTrustee,
                                          VLStringWCHAR& sRights, bool bFollowLinks);
VLResult GetFSObjectTrusteeRightsEffective(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                           bool bIsDirectory, const VLStringWCHAR& sTrustee,
                                           VLStringWCHAR& sRights, bool bFollowLinks);
VLResult GetFSObjectTrusteesProtectionLevel(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                            bool bIsDirectory, fs_trustee_protection_level& nLevel,
                                            bool bFollowLinks);

// The effective mask of one class: an explicit deny removes any right, an
// inherited deny only inherited ones.
constexpr std::uint32_t EffectiveAccessMask(std::uint32_t nExplicitAllow, std::uint32_t nExplicitDeny,
                                            std::uint32_t nInheritedAllow, std::uint32_t nInheritedDeny) {
    return (nExplicitAllow & ~nExplicitDeny) | (nInheritedAllow & ~(nExplicitDeny | nInheritedDeny));
}

}  // namespace vl::fs
