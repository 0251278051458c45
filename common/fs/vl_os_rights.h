// The short notation of access rights: letters such as "F", "M" or "R" for
// the basic permissions of files and folders (kind 1) and of shares (kind 5),
// parsed into access-allowed entries and formatted from access masks (or, on
// request, as one two-letter code per access bit).
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_os_acl.h"

namespace vl::os_windows {

inline constexpr std::uint32_t rights_kind_file = 1;
inline constexpr std::uint32_t rights_kind_share = 5;

// Masks of the letters.
inline constexpr std::uint32_t kRightsFullControl = 0x1F01FF;
inline constexpr std::uint32_t kRightsModify = 0x1301BF;
inline constexpr std::uint32_t kRightsReadExecute = 0x1200A9;
inline constexpr std::uint32_t kRightsRead = 0x120089;
inline constexpr std::uint32_t kRightsWrite = 0x100116;

// Text -> entries (trustee "S-1-0-0" until the caller sets it). The list is
// emptied first and again on failure: 14 for an unknown letter, "L" on a
// file, or a kind outside 1..12; 157 for the reserved kinds 2..12 other than 5.
VLResult ConvertRightsTextToACEList(const VLStringWCHAR& sText, VLACEList& xOut, std::uint32_t nKind,
                                    bool bFolder);
// The same into an ordered set (equal entries held once); empty on failure.
VLResult ConvertRightsTextToACEs(VLACESet& xOut, std::uint32_t nKind, bool bFolder,
                                 const VLStringWCHAR& sText);
// Masks -> letters (cumulative: full control on a folder reads "FMELRW"), with
// "*" for bits no letter covers, or the detailed codes. Both masks 0 give ""
// and 0 whatever the kind.
VLResult ConvertAccessMaskToRightsText(std::uint32_t nKind, bool bFolder, std::uint32_t nMask,
                                       std::uint32_t nContainerOnlyMask, VLStringWCHAR& sOut, bool bDetailed);

// The names the file-system layer calls the two directions by.
inline VLResult GetAccessRightsTextFromMask(std::uint32_t nKind, bool bIsDirectory, std::uint32_t nMask,
                                            std::uint32_t nSubFoldersOnlyMask, VLStringWCHAR& sOut,
                                            bool bDetailed) {
    return ConvertAccessMaskToRightsText(nKind, bIsDirectory, nMask, nSubFoldersOnlyMask, sOut, bDetailed);
}
inline VLResult GetACEsFromAccessRightsText(VLACEList& xOut, std::uint32_t nKind, bool bIsDirectory,
                                            const VLStringWCHAR& sText) {
    return ConvertRightsTextToACEList(sText, xOut, nKind, bIsDirectory);
}

}  // namespace vl::os_windows
