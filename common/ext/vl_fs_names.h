// The replica's file names and the file operations the event monitor uses on
// the default context: a reversible escaping of any directory value into one
// file-name component, short forms of the file-system layer's operations with
// the monitor's fixed options, removal of a folder's files, a rename that
// never replaces, and a symbolic link that is replaced atomically.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_files.h"

namespace vl::fs {

// Characters below U+0080 that no file name may hold (controls, " % * / : < >
// ? \ |) become "%XX" (upper-case hex); everything else is kept. "" -> "".
VLStringWCHAR EncodeFSObjName(const VLStringWCHAR& sName);
// The inverse: "%" must be followed by exactly two hexadecimal digits (either
// case; "%00" is U+0000), the byte read as ISO-8859-1. A malformed component
// gives "".
VLStringWCHAR DecodeFSObjName(const VLStringWCHAR& sComponent);
// 0 when the component can be a Linux file name exactly as given: 101 when it
// holds an unpaired surrogate (its UTF-8 form would alias another name), 96
// when its UTF-8 form is longer than 255 bytes, 14 when empty.
VLResult CheckFSObjName(const VLStringWCHAR& sComponent);

// --- Default-context forms ------------------------------------------------------------
VLResult GetLinkTarget(const VLStringWCHAR& sLinkSpec, VLStringWCHAR& sTarget);
VLResult CreateDir(const VLStringWCHAR& sFolderSpec, bool bRecursive);
VLResult RemoveFile(const VLStringWCHAR& sFileSpec, fs_nuke_security_mode nMode);
// Not recursive, removal mode 3, link targets kept.
VLResult RemoveFiles(const VLStringWCHAR& sFolderSpec, const VLStringWCHAR& sMask);
// The whole folder (links inside removed as links).
VLResult RemoveDir(const VLStringWCHAR& sFolderSpec, fs_nuke_security_mode nMode);

// Removes the folder's files (and links to files) that match the mask, with
// bRecursive also in every sub-folder. A missing folder is 0; the first
// failure ends it. 14 empty spec, invalid context or mode 0.
VLResult RemoveFiles(const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec,
                     const VLStringWCHAR& sMask, bool bRecursive, fs_nuke_security_mode nMode,
                     bool bAlsoRemoveLinkTargets);

// Renames a file within its folder and never replaces: 14 empty input or a
// name holding "/", 28 missing parent folder, 53 the file is missing (or a
// folder), 52 the new name exists.
VLResult RenameFile(const VLStringWCHAR& sFileSpec, const VLStringWCHAR& sNewName);
VLResult RenameFile(const VLStringWCHAR& sParentSpec, const VLStringWCHAR& sOldName,
                    const VLStringWCHAR& sNewName);

// Points the link at the target. With bCheckTarget the target must exist
// (156) and be no link (14). 155 when a file or folder (not a link) stands
// at the link spec. An existing link is replaced in one step: the new link is
// made under a temporary name and renamed over it.
VLResult SetSymLink(const VLStringWCHAR& sLinkSpec, const VLStringWCHAR& sTargetSpec, bool bCheckTarget);
// Turns the file (or link) at the spec into a symbolic link to an existing
// target in one step, so a failure leaves the old file in place: 156 missing
// target, 14 a target that is itself a link, 27 a folder at the spec.
VLResult ReplaceFileWithSymLink(const VLStringWCHAR& sSpec, const VLStringWCHAR& sTargetSpec);

}  // namespace vl::fs
