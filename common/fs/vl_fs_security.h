// Object attributes, owners and the security reset of files and folders.
//
// On Linux: read-only is "no write bit" (setting it clears 0222, clearing it
// adds the owner's 0200); archive, system, hidden, temporary and
// not-content-indexed are kept as their Windows bits in the extended
// attribute "user.qv.attributes"; directory and reparse point come from lstat.
// A file system without user extended attributes gives 182 for those bits, and
// a link itself carries no attributes (182). Owners and DACLs are the
// enforced POSIX owner, group and ACL (vl_fs_filesec.h).
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_files.h"

namespace vl::fs {

using fs_object_attribute = std::uint32_t;
inline constexpr fs_object_attribute fs_object_attribute_readonly = 0x0001;
inline constexpr fs_object_attribute fs_object_attribute_archive = 0x0002;
inline constexpr fs_object_attribute fs_object_attribute_system = 0x0004;
inline constexpr fs_object_attribute fs_object_attribute_hidden = 0x0008;
inline constexpr fs_object_attribute fs_object_attribute_directory = 0x0010;
inline constexpr fs_object_attribute fs_object_attribute_normal = 0x0100;
inline constexpr fs_object_attribute fs_object_attribute_temporary = 0x0200;
inline constexpr fs_object_attribute fs_object_attribute_reparse_point = 0x0800;
inline constexpr fs_object_attribute fs_object_attribute_not_content_indexed = 0x1000;

using fs_attribute_operation = std::uint32_t;
inline constexpr fs_attribute_operation fs_attribute_operation_set = 1;
inline constexpr fs_attribute_operation fs_attribute_operation_add = 2;
inline constexpr fs_attribute_operation fs_attribute_operation_remove = 3;

using fs_owner_kind = std::uint32_t;
inline constexpr fs_owner_kind fs_owner_kind_owner = 2;
inline constexpr fs_owner_kind fs_owner_kind_primary_group = 3;

VLResult ConvertFSObjectAttributesNeutralToNative(std::uint32_t& nNative, const VLFSContext& xFSContext,
                                                  std::uint32_t nNeutral);
VLResult ConvertFSObjectAttributesNativeToNeutral(std::uint32_t& nNeutral, const VLFSContext& xFSContext,
                                                  std::uint32_t nNative);
VLResult SetFSObjectAttributes(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                               bool bExtended, std::uint32_t nAttributes, fs_attribute_operation nOperation,
                               bool bFollowLinks);
VLResult ClearFSObjectAttributes(const VLStringWCHAR& sText, const VLFSContext& xFSContext,
                                 const VLStringWCHAR& sSpec, bool bIsDirectory, bool bFollowLinks);
VLResult ParseFSObjectAttributesText(const VLStringWCHAR& sText, std::uint32_t& nAttributes);
// The Windows attribute bits of an object (lstat and the extended attribute).
VLResult GetFSObjectNativeAttributes(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                     std::uint32_t& nNative);

VLResult GetFSObjectOwner(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                          VLStringWCHAR& sOwner, std::uint32_t nFormatFlags, bool bPrimaryGroup,
                          bool bFollowLinks);
VLResult SetFSObjectOwner(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                          const VLStringWCHAR& sPrincipal, fs_owner_kind nKind, bool bFollowLinks);
VLResult NukeFSObjectSecurity(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                              fs_nuke_security_mode nMode, bool bFollowLinks);

// The shared object checks: exists (28 folder / 53 file when not), of the
// kind the caller says (52 / 27), and with bFollowLinks a link is replaced by
// what it points to, at most nMaxLinks links (then 95). sSpec is the object
// to work on.
VLResult CheckFSObject(const VLFSContext& xFSContext, VLStringWCHAR& sSpec, bool bIsDirectory,
                       bool bFollowLinks, std::uint32_t nMaxLinks);

}  // namespace vl::fs

namespace vl::os_windows {
// Sets the Windows attribute bits through an open descriptor (read-only
// through the mode, the others in the extended attribute); 14 for a
// descriptor below 0; 182 when the file system keeps no user extended
// attributes and such a bit is to be set.
VLResult SetFileAttributesViaFileHandle(int fd, std::uint32_t nAttributes);
}  // namespace vl::os_windows
