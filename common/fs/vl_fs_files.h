// Creating and removing files, folders and links; whole files as strings.
//
// Removals run with the backup and restore privileges raised for the call and
// never follow a symbolic link: a link is removed as a link, its target stays.
// Whole-file writers replace a file atomically (temporary file in the same
// folder, fsync, rename): a failed write leaves the old file as it was. A
// new file is created with mode 0600; a replaced file keeps its mode.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_dirlist.h"

namespace vl::fs {

// Security reset modes: 1 never resets security; 2-4 let a removal refused
// with 54 reset the object's security once (through the installed hook) and
// try again. 0 is refused (14) by every removal.
using fs_nuke_security_mode = std::uint32_t;

// The security reset the removals call for modes 2-4: NukeFSObjectSecurity
// (vl_fs_security.h) unless another is installed; with null a refusal stays 54.
using FSObjectSecurityResetHook = VLResult (*)(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                               bool bIsDirectory, fs_nuke_security_mode nMode,
                                               bool bFollowLinks);
void SetFSObjectSecurityResetHook(FSObjectSecurityResetHook pfn);

// Creates the folder (with bRecursive every missing parent, top down). 0 for a
// root or an existing folder; 52 a file there, 223 a link there; 28 missing
// parent without bRecursive, or a parent that cannot be created.
VLResult CreateDir(const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec, bool bRecursive);

// Removes a file (a link at the spec as a link). Missing or a folder: 0.
// 264 after eleven attempts that left the file in place.
VLResult RemoveFile(const VLFSContext& xFSContext, const VLStringWCHAR& sFileSpec,
                    fs_nuke_security_mode nMode);
// Removes a symbolic link, never its target. Nothing there: 0; another
// object: 155.
VLResult RemoveLink(const VLFSContext& xFSContext, const VLStringWCHAR& sLinkSpec,
                    fs_nuke_security_mode nMode);
// Default context: removes a link at sLinkSpec, then links it to sTargetSpec
// (a relative target stays relative). 155 for a file or folder at sLinkSpec.
VLResult ReplaceSymLink(const VLStringWCHAR& sLinkSpec, const VLStringWCHAR& sTargetSpec);

struct VLRemoveDirAsyncEntry {
    VLStringWCHAR m_sPath;
    bool m_bIsDirectory = false;
};
using RemoveDirAsyncCallback = VLResult (*)(const VLFSContext& xFSContext,
                                            const VLRemoveDirAsyncEntry& xEntry, void* pData);
struct RemoveDirAsyncState {
    VLStringWCHAR m_sFolderSpec;
    fs_nuke_security_mode m_nMode = 1;
    std::uint64_t m_nCount = 0;
    RemoveDirAsyncCallback m_pfnCallback = nullptr;
    void* m_pData = nullptr;
};

// Removes a folder, with bRecursive its whole content first (bottom up). A
// link at the spec, and every link inside the tree, is removed as a link:
// links are never followed, whatever bFollowLinks says. A file at the spec or
// nothing there: 0. Without bRecursive a folder with content gives 267.
VLResult RemoveDirAsync(const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec, bool bRecursive,
                        fs_nuke_security_mode nMode, bool bFollowLinks, RemoveDirAsyncCallback pfnCallback,
                        void* pData);
VLResult RemoveDirAsyncEx(const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec, bool bContentsOnly,
                          bool bRecursive, fs_nuke_security_mode nMode, bool bFollowLinks,
                          RemoveDirAsyncCallback pfnCallback, void* pData);
// The per-entry worker (list pointer: RemoveDirAsyncState*).
VLResult RemoveDirAsyncListCallback(const VLFSContext& xFSContext, VLDirListEntry& xEntry,
                                    std::uintptr_t nData, void* pState);

// Whole file (default context) as narrow UTF-8 text or wide text, decoded by
// its byte-order mark (none: UTF-8). 53 for a folder or nothing there; 101
// for UTF-16 content of an odd number of bytes.
VLResult GetFileAsString(const VLStringWCHAR& sFileSpec, std::string& sOut);
VLResult GetFileAsWideString(const VLStringWCHAR& sFileSpec, VLStringWCHAR& sOut);

// Encoding types of the writers: 1 UTF-8 (mark EF BB BF), 2 UTF-16 LE (FF FE),
// 3 UTF-16 BE (FE FF); others 14. Without bOverwrite an existing file or link
// gives 52 and stays unchanged. bTextMode changes nothing on Linux.
VLResult PutStringToFile(const VLFSContext& xFSContext, const VLStringWCHAR& sFileSpec,
                         const std::string& sData, bool bOverwrite, bool bNoBOM, std::uint32_t nEncoding,
                         bool bTextMode);
// Default context, always replacing, the bytes as they are.
VLResult PutStringToFile(const VLStringWCHAR& sFileSpec, const std::string& sData);
VLResult PutWideStringToFile(const VLFSContext& xFSContext, const VLStringWCHAR& sFileSpec,
                             const VLStringWCHAR& sData, bool bOverwrite, bool bNoBOM,
                             std::uint32_t nEncoding, bool bTextMode);

}  // namespace vl::fs
