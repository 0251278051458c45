// The one directory walker of the library, its collecting callback, and the
// whole-file readers with byte-order-mark detection.
//
// A symbolic link is the Linux reparse point: a link to a folder is a folder
// entry with m_bIsReparsePoint set; DFS links never occur. Subfolders are
// opened relative to their parent without following links (unless the walk
// is told to descend into links, option 0x10), so a folder swapped for a link
// during the walk is not entered; a link that leads back to a folder already
// being walked is never entered again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_objects.h"

namespace vl::fs {

struct VLDirListEntry {
    VLDirListEntry() = default;
    void Clear() { *this = VLDirListEntry(); }

    VLStringWCHAR m_sName;
    VLStringWCHAR m_sDirSpec;
    VLStringWCHAR m_sRootDirSpec;
    std::uint32_t m_nOptions = 0;
    bool m_bRelativeNames = false;
    bool m_bPostOrder = false;
    std::uint32_t m_nMaxDepth = 0;
    std::uint32_t m_nDepth = 0;
    bool m_bIsDirectory = false;
    bool m_bIsReparsePoint = false;
    bool m_bIsDFSLink = false;
    std::uint64_t m_nAttributes = 0;
    std::uint64_t m_nSize = 0;
    bool m_bSkipDirectory = false;
    bool m_bStopListing = false;
};

// Option bits of the walk.
inline constexpr std::uint32_t dirlist_files = 0x1;
inline constexpr std::uint32_t dirlist_dirs = 0x2;
inline constexpr std::uint32_t dirlist_include_reparse = 0x4;
inline constexpr std::uint32_t dirlist_only_reparse = 0x8;
inline constexpr std::uint32_t dirlist_descend_reparse = 0x10;
inline constexpr std::uint32_t dirlist_report_access_denied = 0x20;
inline constexpr std::uint32_t dirlist_refuse_reparse_top = 0x40;
inline constexpr std::uint32_t dirlist_post_order = 0x80;
inline constexpr std::uint32_t dirlist_case_sensitive = 0x100;
inline constexpr std::uint32_t dirlist_ignore_case = 0x200;
inline constexpr std::uint32_t dirlist_exclude_dfs = 0x1000;
inline constexpr std::uint32_t dirlist_no_descend_dfs = 0x2000;

inline constexpr std::uint32_t kDirListUnlimitedDepth = 0xFFFFFFFFu;

// Windows attribute bits the entries carry.
inline constexpr std::uint64_t kFileAttributeReadOnly = 0x1;
inline constexpr std::uint64_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint64_t kFileAttributeNormal = 0x80;
inline constexpr std::uint64_t kFileAttributeReparsePoint = 0x400;

// The walk: one call per level. The callback returns 0 or -2 to go on; any
// other value ends the whole walk with it; a callback that throws gives -3.
// A folder that is not reported before its content (bit 0x2 clear or the
// folder excluded) is entered with no skip request, and gets a post-order
// report (0x80) only when it is included.
VLResult DirListAsyncEx(const VLFSContext& xFSContext, const VLStringWCHAR& sDirSpec, VLStringWCHAR sMask,
                        const VLStringWCHAR& sRootDirSpec, std::uint32_t nOptions, bool bRelativeNames,
                        std::uint32_t nMaxDepth, std::uint32_t nDepth, void* pCallbackList,
                        DirListCallback pfnCallback, std::uintptr_t nCallbackData);

// Appends the entry's name (or its path relative to the top folder) to the
// VLStringListW the list pointer names.
VLResult CollectDirListEntry(const VLFSContext& xFSContext, VLDirListEntry& xEntry,
                             std::uintptr_t nCallbackData, void* pCallbackList);

// --- Whole-file readers --------------------------------------------------------

using FileEncodingType = std::uint32_t;
inline constexpr FileEncodingType file_encoding_none = 0;
inline constexpr FileEncodingType file_encoding_utf8 = 1;
inline constexpr FileEncodingType file_encoding_utf16le = 2;
inline constexpr FileEncodingType file_encoding_utf16be = 3;

// Each restores the file position it found (after the handle check).
VLResult GetFileEncodingType(std::FILE* pFile, FileEncodingType& nType);
// Leaves the file positioned after the mark.
VLResult SkipByteOrderMark(FileEncodingType nType, std::FILE* pFile);
VLResult ReadWholeFile(std::string& sOut, std::FILE* pFile);
VLResult ReadWholeFileNarrow(std::FILE* pFile, std::string& sOut, bool bFromStart);
// 101 for an odd number of bytes after the mark (output empty).
VLResult ReadWholeFileWide(std::FILE* pFile, VLStringWCHAR& sOut, FileEncodingType nType);

}  // namespace vl::fs
