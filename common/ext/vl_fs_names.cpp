/*
 * Escapes names for use as single path components and provides rename, delete and symbolic-link
 * operations, many of them on the default context. Encoding and decoding share one percent scheme,
 * and a separate check tests whether a component survives as UTF-8 and fits the byte limit. The
 * short forms forward to overloads that take a context. Renaming and linking check existence
 * first, then convert specs to native paths for the system calls. A rename refuses a name already
 * taken, while a link is built under a temporary name and renamed over the old entry.
 */
#include "common/ext/vl_fs_names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/ext/vl_text_ext.h"
#include "common/fs/vl_fs_dirlist.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_os_privilege.h"

namespace vl::fs {

namespace {

// Counted in UTF-8 bytes, not characters: 127 two-byte characters make 254 bytes and fit, 128 make
// 256 and do not.
constexpr std::size_t kMaxNameBytes = 255;

// Characters below U+0080 kept as they are (true) or escaped (false).
constexpr bool IsKeptCharacter(char16_t c) {
    // Control characters and DEL are escaped along with the punctuation listed below.
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
        case u'"':
        // The escape sign must itself be escaped, so that a literal percent in a name, written as
        // %25, is not read back as the start of an escape.
        case u'%':
        case u'*':
        case u'/':
        case u':':
        case u'<':
        case u'>':
        case u'?':
        case u'\\':
        case u'|':
            return false;
        default:
            return true;
    }
}

// Accepts both cases, although EncodeFSObjName writes upper-case digits only; -1 marks anything
// that is not a hex digit.
int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

std::string Native(const VLStringWCHAR& sSpec) {
    return WStringToUTF8(ConvertFSObjSpec(DefaultFSContext(), sSpec, false, true, false));
}

// rename(2) that never replaces; where the file system refuses the flag, a
// hard link and an unlink, which never replace either.
int RenameNoReplace(const std::string& sOld, const std::string& sNew) {
    // On failure errno is left set for RenameFile, which tells EEXIST apart from other errors.
    if (::renameat2(AT_FDCWD, sOld.c_str(), AT_FDCWD, sNew.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors mean that the flag or the call may be unsupported; any other, such as
    // EEXIST, is a real answer and must not reach the fallback.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(sOld.c_str(), sNew.c_str()) != 0) return -1;
    return ::unlink(sOld.c_str());
}

}  // namespace

VLStringWCHAR EncodeFSObjName(const VLStringWCHAR& sName) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    VLStringWCHAR sOut;
    sOut.reserve(sName.size());
    for (const char16_t c : sName) {
        // Units from 0x80 up pass through unchanged, surrogates included, so each escaped value is
        // below 0x80 and two hex digits always suffice. A colon (0x3A) becomes %3A.
        if (c >= 0x80 || IsKeptCharacter(c)) {
            sOut.push_back(c);
        } else {
            sOut.push_back(u'%');
            sOut.push_back(kHex[c >> 4]);
            sOut.push_back(kHex[c & 0x0F]);
        }
    }
    return sOut;
}

VLStringWCHAR DecodeFSObjName(const VLStringWCHAR& sComponent) {
    VLStringWCHAR sOut;
    for (std::size_t i = 0; i < sComponent.size();) {
        if (sComponent[i] != u'%') {
            sOut.push_back(sComponent[i++]);
            continue;
        }
        // Exactly two digits: a lenient reading would let two names alias one.
        const int high = i + 2 < sComponent.size() ? HexValue(sComponent[i + 1]) : -1;
        // A valid first digit implies that i + 2 is within the string, so this index needs no
        // bounds test of its own.
        const int low = high >= 0 ? HexValue(sComponent[i + 2]) : -1;
        // One malformed escape rejects the whole component: "a%4" and "a%zz" both give an empty
        // string. Empty input gives the same result, so a caller cannot tell the two apart from
        // the return value.
        if (low < 0) return {};
        // For %3A this is 3 * 16 + 10 = 58, the colon.
        AppendLatin1Char(sOut, static_cast<char>(high * 16 + low));
        i += 3;
    }
    return sOut;
}

VLResult CheckFSObjName(const VLStringWCHAR& sComponent) {
    if (sComponent.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sWide;
    const std::string sUTF8 = WStringToUTF8(sComponent);
    // The name is converted to UTF-8 and back and must come out identical; otherwise the name on
    // disk would not stand for the one that was asked for.
    if (!AppendWideFromUTF8(sWide, sUTF8) || sWide != sComponent) return VLR_BAD_ENCODING;
    return sUTF8.size() > kMaxNameBytes ? VLR_FILENAME_TOO_LONG : VLR_SUCCESS;
}

// --- Default-context forms ------------------------------------------------------------

VLResult GetLinkTarget(const VLStringWCHAR& sLinkSpec, VLStringWCHAR& sTarget) {
    // The context form takes its output before the link spec, so the arguments change places here.
    return GetLinkTarget(DefaultFSContext(), sTarget, sLinkSpec);
}

VLResult CreateDir(const VLStringWCHAR& sFolderSpec, bool bRecursive) {
    return CreateDir(DefaultFSContext(), sFolderSpec, bRecursive);
}

VLResult RemoveFile(const VLStringWCHAR& sFileSpec, fs_nuke_security_mode nMode) {
    return RemoveFile(DefaultFSContext(), sFileSpec, nMode);
}

VLResult RemoveFiles(const VLStringWCHAR& sFolderSpec, const VLStringWCHAR& sMask) {
    return RemoveFiles(DefaultFSContext(), sFolderSpec, sMask, false, 3, false);
}

VLResult RemoveDir(const VLStringWCHAR& sFolderSpec, fs_nuke_security_mode nMode) {
    return RemoveDirAsync(DefaultFSContext(), sFolderSpec, true, nMode, false, nullptr, nullptr);
}

// Removes the matching files of a folder and, when recursive, of its subfolders; the folders
// themselves stay. It stops at the first failure, and what was removed by then stays removed.
VLResult RemoveFiles(const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec,
                     const VLStringWCHAR& sMask, bool bRecursive, fs_nuke_security_mode nMode,
                     bool bAlsoRemoveLinkTargets) {
    if (sFolderSpec.empty() || !xFSContext.IsValid() || nMode == 0) return VLR_INVALID_PARAMETER;
    bool bExists = false;
    bool bIsLink = false;
    if (VLResult r = DirExists(sFolderSpec, xFSContext, bExists, bIsLink); VLFailed(r)) return r;
    // A missing folder has nothing to remove and counts as success.
    if (!bExists) return VLR_SUCCESS;

    VLStringListW xFiles;
    // The list is complete before the first removal, so deleting does not disturb the enumeration.
    VLResult r = DirListAsyncEx(xFSContext, sFolderSpec, sMask, u"", dirlist_files | dirlist_include_reparse,
                                false, 0, 0, &xFiles, CollectDirListEntry, 0);
    if (VLFailed(r)) return r;
    for (const VLStringWCHAR& sFile : xFiles) {
        if (bAlsoRemoveLinkTargets) {
            VLStringWCHAR sTarget;
            // Failure to read a link target is not an error here: the entry is then simply removed
            // by itself.
            if (VLSucceeded(GetLinkTarget(xFSContext, sTarget, sFile))) {
                r = RemoveFile(xFSContext, sTarget, nMode);
                // The target goes first, so a failure here leaves the link in place, still naming
                // what could not be removed.
                if (VLFailed(r)) return r;
            }
        }
        r = RemoveFile(xFSContext, sFile, nMode);
        if (VLFailed(r)) return r;
    }
    if (!bRecursive) return VLR_SUCCESS;
    VLStringListW xFolders;
    // Subfolders are listed with "*" because sMask applies to files only: a mask of "*.log" must
    // still reach a folder called "data".
    r = DirListAsyncEx(xFSContext, sFolderSpec, u"*", u"", dirlist_dirs | dirlist_include_reparse, false, 0,
                       0, &xFolders, CollectDirListEntry, 0);
    if (VLFailed(r)) return r;
    for (const VLStringWCHAR& sFolder : xFolders) {
        r = RemoveFiles(xFSContext, sFolder, sMask, true, nMode, bAlsoRemoveLinkTargets);
        if (VLFailed(r)) return r;
    }
    return VLR_SUCCESS;
}

VLResult RenameFile(const VLStringWCHAR& sFileSpec, const VLStringWCHAR& sNewName) {
    if (sFileSpec.empty()) return VLR_INVALID_PARAMETER;
    return RenameFile(GetFSObjParentSpec(DefaultFSContext(), sFileSpec), GetFSObjName(sFileSpec), sNewName);
}

VLResult RenameFile(const VLStringWCHAR& sParentSpec, const VLStringWCHAR& sOldName,
                    const VLStringWCHAR& sNewName) {
    if (sParentSpec.empty() || sOldName.empty() || sNewName.empty()) return VLR_INVALID_PARAMETER;
    bool bExists = false;
    bool bIsLink = false;
    if (VLResult r = DirExists(sParentSpec, DefaultFSContext(), bExists, bIsLink); VLFailed(r)) return r;
    if (!bExists) return VLR_PATH_NOT_FOUND;
    for (const VLStringWCHAR* p : {&sOldName, &sNewName}) {
        // A separator in either name would let the combined spec leave the parent folder and turn
        // the rename into a move.
        if (p->find(u'/') != VLStringWCHAR::npos || p->find(u'\\') != VLStringWCHAR::npos)
            return VLR_INVALID_PARAMETER;
    }
    const VLStringWCHAR sOld = CombineFSObjSpec(sParentSpec, sOldName);
    const VLStringWCHAR sNew = CombineFSObjSpec(sParentSpec, sNewName);
    if (VLResult r = FileExists(sOld, DefaultFSContext(), bExists, bIsLink); VLFailed(r)) return r;
    if (!bExists) return VLR_FILE_NOT_FOUND;
    if (VLResult r = FileExists(sNew, DefaultFSContext(), bExists, bIsLink); VLFailed(r)) return r;
    // Renaming a file to its own name also ends here, since the new spec then names the existing
    // file. A file that appears after this check is still caught by RenameNoReplace.
    if (bExists) return VLR_FILE_EXISTS;

    os_windows::VLPrivilegeState xPrivState;
    // Without a loaded state there would be nothing to restore afterwards, so this failure ends
    // the call, while a privilege that cannot be enabled below is only logged and the rename is
    // still tried.
    if (VLResult r = xPrivState.LoadPrivilegeStateFromToken(nullptr, true); VLFailed(r)) {
        LogFSTools(
            3, u"RenameFile() - Called xPrivState.LoadPrivilegeStateFromToken(NULL, true), Result = %d.", r);
        return r;
    }
    if (VLResult r = xPrivState.EnablePrivilege(os_windows::lsa_privilege_backup); VLFailed(r))
        LogFSTools(4,
                   u"RenameFile() - Called xPrivState.EnablePrivilege(vl::os_windows::lsa_privilege_backup), "
                   u"Result = %d.",
                   r);
    if (VLResult r = xPrivState.EnablePrivilege(os_windows::lsa_privilege_restore); VLFailed(r))
        LogFSTools(
            4,
            u"RenameFile() - Called xPrivState.EnablePrivilege(vl::os_windows::lsa_privilege_restore), "
            u"Result = %d.",
            r);
    // The result is worked out from errno before the privileges are restored, because the calls
    // made by the restore could overwrite errno.
    const VLResult r = RenameNoReplace(Native(sOld), Native(sNew)) == 0 ? VLR_SUCCESS
                       : errno == EEXIST                                ? VLR_FILE_EXISTS
                                                                        : ErrnoResult(errno);
    xPrivState.RestoreTokenPrivilegeState();
    return r;
}

namespace {

// A new link under a temporary name in the same folder, renamed over the
// spec: the name never stands empty.
VLResult LinkInOneStep(const VLStringWCHAR& sLinkSpec, const VLStringWCHAR& sTargetSpec) {
    const std::string sLink = Native(sLinkSpec);
    const std::string sTarget = Native(sTargetSpec);
    // SetSymLink lets an empty target spec through when it is not asked to check the target; an
    // empty native path is refused here at the latest.
    if (sLink.empty() || sTarget.empty()) return VLR_INVALID_PARAMETER;
    std::random_device xRandom;
    for (int nTry = 0; nTry < 16; ++nTry) {
        char szSuffix[16];
        // The suffix is five characters plus six hex digits, 11 in all, so it fits the 16-byte
        // buffer with its terminator. The mask keeps the value within six digits.
        std::snprintf(szSuffix, sizeof szSuffix, ".tmp.%06x", xRandom() & 0xFFFFFF);
        const std::string sTemp = sLink + szSuffix;
        if (::symlink(sTarget.c_str(), sTemp.c_str()) != 0) {
            // Only a taken temporary name is worth another random suffix; other errors would
            // recur. After 16 collisions the function reports VLR_FILE_EXISTS.
            if (errno == EEXIST) continue;
            return ErrnoResult(errno);
        }
        if (::rename(sTemp.c_str(), sLink.c_str()) != 0) {
            // Saved because the unlink that clears away the temporary link may change errno.
            const int e = errno;
            ::unlink(sTemp.c_str());
            return ErrnoResult(e);
        }
        return VLR_SUCCESS;
    }
    return VLR_FILE_EXISTS;
}

// 156 missing target, 14 a target that is a link.
VLResult CheckLinkTarget(const VLStringWCHAR& sTargetSpec) {
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(DefaultFSContext(), xInfo, sTargetSpec); VLFailed(r)) return r;
    if (!xInfo.m_bExists) return 156;  // "Link target is missing."
    // Refusing a link as target keeps new links from forming chains.
    return xInfo.m_bIsReparsePoint ? VLR_INVALID_PARAMETER : VLR_SUCCESS;
}

}  // namespace

VLResult SetSymLink(const VLStringWCHAR& sLinkSpec, const VLStringWCHAR& sTargetSpec, bool bCheckTarget) {
    if (sLinkSpec.empty() || (bCheckTarget && sTargetSpec.empty()) || !DefaultFSContext().IsValid())
        return VLR_INVALID_PARAMETER;
    if (bCheckTarget) {
        if (VLResult r = CheckLinkTarget(sTargetSpec); VLFailed(r)) return r;
    }
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(DefaultFSContext(), xInfo, sLinkSpec); VLFailed(r)) return r;
    // The final rename would replace a regular file without complaint, so anything that exists and
    // is not a link is turned away here. A missing spec or an existing link goes on.
    if (xInfo.m_bExists && !xInfo.m_bIsReparsePoint) return VLR_NOT_A_LINK;
    return LinkInOneStep(sLinkSpec, sTargetSpec);
}

VLResult ReplaceFileWithSymLink(const VLStringWCHAR& sSpec, const VLStringWCHAR& sTargetSpec) {
    if (sSpec.empty() || sTargetSpec.empty() || !DefaultFSContext().IsValid()) return VLR_INVALID_PARAMETER;
    // The target is always checked here, unlike in SetSymLink, because the file at sSpec is lost
    // once the link takes its place.
    if (VLResult r = CheckLinkTarget(sTargetSpec); VLFailed(r)) return r;
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(DefaultFSContext(), xInfo, sSpec); VLFailed(r)) return r;
    // Only a real directory is refused; a file, a link to a directory or a missing spec goes on to
    // be replaced or created.
    if (xInfo.m_bExists && xInfo.m_bIsDirectory && !xInfo.m_bIsReparsePoint) return VLR_PATH_EXISTS;
    return LinkInOneStep(sSpec, sTargetSpec);
}

}  // namespace vl::fs
