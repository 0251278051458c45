// One file-system object: existence, kind, links, times and sizes; symbolic
// links (the Linux reparse points: a link is never followed unless a call
// says so) and the special folders.
//
// Every call serves type-1 contexts in the native syntax (the process
// default); Unix-style and NetWare-style contexts give 182, a type-1 context
// in the Windows syntax (drive letters, "\") cannot name a Linux object and
// gives 182 too; other types 14. Object questions run with the backup
// privilege (CAP_DAC_READ_SEARCH) raised for the call.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_fs_context.h"

namespace vl::fs {

struct VLDirListEntry;

struct VLFSObjExistsInfo {
    bool m_bIsDirectory = false;
    bool m_bIsReparsePoint = false;
    bool m_bExists = false;
};

// Longest chain of links ResolveLink follows; a longer chain gives 95 ("A
// recursive routine has recursed into itself too many times.").
inline constexpr std::uint32_t kMaxLinkChain = 32;

// The existence test: the object itself, links not followed. A missing
// object (a missing file or a missing folder on the way) is 0 with all flags
// false; 14 empty spec or invalid context; 182 other syntaxes. A link to a
// folder is a folder and a reparse point; a dangling link a file link. When a
// folder on the way cannot be searched, the object is looked for in its
// folder's listing; 54 when that fails too.
VLResult FSObjExists(const VLFSContext& xFSContext, VLFSObjExistsInfo& xInfo, const VLStringWCHAR& sSpec);
VLResult FSObjExists(const VLStringWCHAR& sSpec, bool& bExists, bool& bIsReparsePoint,
                     const VLFSContext& xFSContext, bool& bIsDirectory);
bool FileExists(const VLStringWCHAR& sSpec);
VLResult FileExists(const VLStringWCHAR& sSpec, const VLFSContext& xFSContext, bool& bExists,
                    bool& bIsReparsePoint);
bool DirExists(const VLStringWCHAR& sSpec);
VLResult DirExists(const VLStringWCHAR& sSpec, const VLFSContext& xFSContext, bool& bExists,
                   bool& bIsReparsePoint);
VLResult IsReparsePoint(const VLStringWCHAR& sSpec, const VLFSContext& xFSContext, bool& bIsReparsePoint);

// The target text of a link (a relative target joined to the link's folder);
// 155 for anything that is not a link, also a missing object.
VLResult GetLinkTarget(const VLFSContext& xFSContext, VLStringWCHAR& sTarget, const VLStringWCHAR& sSpec);
// The object a link points to; 244 for a relative link spec; with
// bFollowChain links are followed to the first object that is not a link
// (at most kMaxLinkChain links, then 95).
VLResult ResolveLink(const VLFSContext& xFSContext, const VLStringWCHAR& sLinkSpec, VLStringWCHAR& sResolved,
                     bool bFollowChain);

// Seconds since 1970 (UTC). Files only: 53 for a folder or a missing object.
// The creation time is the birth time where the file system records one,
// else the status-change time.
VLResult GetFSObjectTimeInfo(std::uint64_t& nLastWrite, std::uint64_t& nLastAccess,
                             const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                             std::uint64_t& nCreation);
VLResult GetFSObjectModifyTime(const VLStringWCHAR& sSpec, std::uint64_t& nLastWrite);

// Size and size on disk (allocated blocks); a link not followed gives its
// own size for both.
VLResult GetFSObjSizeInfo(const VLStringWCHAR& sSpec, bool& bIsDirectory, std::uint64_t& nSize,
                          std::uint64_t& nSizeOnDisk, bool bFollowLinks);
VLResult GetFSObjSize(bool bFollowLinks, const VLStringWCHAR& sSpec, std::uint64_t& nSize,
                      std::uint64_t& nSizeOnDisk);

// Listing wrappers (see vl_fs_dirlist.h for the walker).
using DirListCallback = VLResult (*)(const VLFSContext& xFSContext, VLDirListEntry& xEntry,
                                     std::uintptr_t nCallbackData, void* pCallbackList);
VLResult DirList(const VLStringWCHAR& sFolderSpec, const VLStringWCHAR& sMask, VLStringListW& xList);
VLResult SimpleDirList(const VLStringWCHAR& sFolderSpec, const VLStringWCHAR& sMask, VLStringListW& xList);
VLResult DirListAsync(std::uint32_t nOptions, const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec,
                      const VLStringWCHAR& sMask, bool bNamesOnly, std::uint32_t nMaxDepth,
                      DirListCallback pfnCallback, std::uintptr_t nCallbackData);

// --- Reparse points, symbolic links, special folders ----------------------

using fs_reparse_point_type = std::uint32_t;
inline constexpr fs_reparse_point_type fs_reparse_point_none = 0;
inline constexpr fs_reparse_point_type fs_reparse_point_unsupported = 1;
inline constexpr fs_reparse_point_type fs_reparse_point_junction = 2;
inline constexpr fs_reparse_point_type fs_reparse_point_volume_mount = 3;
inline constexpr fs_reparse_point_type fs_reparse_point_symlink_dir = 4;
inline constexpr fs_reparse_point_type fs_reparse_point_symlink_file = 5;
inline constexpr fs_reparse_point_type fs_reparse_point_hsm = 6;
inline constexpr fs_reparse_point_type fs_reparse_point_hsm2 = 7;
inline constexpr fs_reparse_point_type fs_reparse_point_sis = 8;
inline constexpr fs_reparse_point_type fs_reparse_point_dfs = 9;
inline constexpr fs_reparse_point_type fs_reparse_point_dfsr = 10;

// A symbolic link (also a dangling one): kind 4 when it points to a folder,
// 5 otherwise; the target text with a relative target joined to the link's
// folder. 155 when the object is not a link; 14 empty spec.
VLResult GetReparsePointInfo(const VLStringWCHAR& sSpec, VLStringWCHAR& sTarget,
                             fs_reparse_point_type& nKind);
// Links are removed as objects: 8 for a link (the removal functions take 8
// as "remove it as a link"), 155 for anything else.
VLResult DeleteReparsePointInfo(const VLStringWCHAR& sSpec);
// A symbolic link at sLinkSpec with the target text as given (a relative
// target stays relative). 52 when a link is there already, 155 when another
// object is there.
VLResult CreateSymLink(const VLStringWCHAR& sLinkSpec, const VLStringWCHAR& sTargetSpec);

using fs_special_folder = std::uint32_t;
inline constexpr fs_special_folder fs_special_folder_user_app_data = 1;
inline constexpr fs_special_folder fs_special_folder_common_app_data = 2;
inline constexpr fs_special_folder fs_special_folder_program_files = 3;
inline constexpr fs_special_folder fs_special_folder_program_files_x86 = 4;
// The folder of a kind (it need not exist); 14 for a kind outside 1-4.
VLResult GetSpecialFolderSpec(VLStringWCHAR& sPath, fs_special_folder nKind);

}  // namespace vl::fs
