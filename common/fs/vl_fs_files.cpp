/*
 * Creates and removes folders, files and links, and reads or writes whole files with byte-order
 * marks. Most public functions check their arguments, ask FSObjExists what is at the path and then
 * hand over to a shared helper for removing, writing or reading. A recursive removal runs
 * DirListAsyncEx with a callback that deletes files and links as they are reported and folders
 * once their content is gone, calling back into the non-recursive removal for each folder. The
 * security reset hook is the one piece of state shared between calls; it is used when a removal is
 * denied and the mode allows a reset.
 */
#include "common/fs/vl_fs_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/core/vl_file_atomic.h"
#include "common/fs/vl_fs_internal.h"
#include "common/fs/vl_fs_security.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_stream.h"
#include "common/fs/vl_os_privilege.h"

namespace vl::fs {

using namespace internal;
using os_windows::VLPrivilegeState;

namespace {

// The object security reset of this library, unless a caller installs another.
std::atomic<FSObjectSecurityResetHook> g_pfnReset{&NukeFSObjectSecurity};

// With the pause below this allows eleven delete attempts and ten waits, about five seconds,
// before RemoveObject gives up with VLR_IN_USE.
constexpr std::uint32_t kMaxRemoveRetries = 10;
constexpr auto kRemoveRetryPause = std::chrono::milliseconds(500);

VLResult ResetSecurity(const VLFSContext& x, const VLStringWCHAR& sPath, bool bIsDirectory,
                       fs_nuke_security_mode nMode) {
    // Read once into a local, so a hook swapped by another thread cannot change between the null
    // check and the call.
    const FSObjectSecurityResetHook pfn = g_pfnReset.load();
    if (!pfn) return VLR_ACCESS_DENIED;
    return pfn(x, sPath, bIsDirectory, nMode, false);
}

// The removal loop of files and folders: delete, check, retry.
VLResult RemoveObject(const VLFSContext& x, const VLStringWCHAR& sSpec, bool bDirectory,
                      fs_nuke_security_mode nMode, const char16_t* pszFunction) {
    if (VLResult r = CheckContext(x); VLFailed(r)) return r;
    // Lives outside the loop, so the retries run under the same privileges as the first attempt.
    VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, pszFunction); VLFailed(r)) return r;
    EnableLogged(xPrivState, os_windows::lsa_privilege_backup, pszFunction, u"lsa_privilege_backup", 4);
    EnableLogged(xPrivState, os_windows::lsa_privilege_restore, pszFunction, u"lsa_privilege_restore", 4);

    std::string sPath;
    if (VLResult r = NativePath(x, sSpec, sPath); VLFailed(r)) return r;
    // The checks, the security reset and the log all use the resolved path, so they refer to the
    // same object as the system call.
    const VLStringWCHAR sPathW = UTF8ToWString(sPath);
    std::uint32_t nRetries = 0;
    bool bResetTried = false;
    while (true) {
        const int rc = bDirectory ? ::rmdir(sPath.c_str()) : ::unlink(sPath.c_str());
        // errno is read straight after the failed call, before anything else can overwrite it.
        const VLResult nStatus = rc == 0 ? VLR_SUCCESS : ErrnoResult(errno);
        if (nStatus == VLR_SUCCESS) {
            // Success of the call is not taken as proof: the name is looked up again, and if
            // something is still there, such as a file created anew under that name, the loop
            // waits and deletes again.
            VLFSObjExistsInfo xInfo;
            if (VLResult r = FSObjExists(x, xInfo, sPathW); VLFailed(r)) {
                LogFSTools(3, u"%ls() - Called FSObjExists(..., L\"%ls\", ...), Result = %d.",
                           VLStringWCHAR(pszFunction), sPathW, r);
                return r;
            }
            if (!xInfo.m_bExists) {
                LogFSTools(7,
                           bDirectory ? u"%ls() - Successfully deleted directory \"%ls\"."
                                      : u"%ls() - Successfully deleted file \"%ls\".",
                           VLStringWCHAR(pszFunction), sPathW);
                return VLR_SUCCESS;
            }
            if (++nRetries > kMaxRemoveRetries) return VLR_IN_USE;
            std::this_thread::sleep_for(kRemoveRetryPause);
            continue;
        }
        // An object that is already gone is the wanted result, also on the first attempt.
        if (nStatus == VLR_FILE_NOT_FOUND || nStatus == VLR_PATH_NOT_FOUND) return VLR_SUCCESS;
        // Waiting would not empty the folder, so this returns at once. It is what a non-recursive
        // removal of a folder with content yields.
        if (bDirectory && nStatus == VLR_DIR_NOT_EMPTY) return nStatus;
        if (nStatus == VLR_ACCESS_DENIED) {
            // Mode 1 means never touch the security of the object. In the other modes one reset is
            // tried per call, and a second denial is final, which keeps this branch from looping.
            if (nMode == 1 || bResetTried) return VLR_ACCESS_DENIED;
            bResetTried = true;
            if (VLResult r = ResetSecurity(x, sPathW, bDirectory, nMode); VLFailed(r)) return r;
            continue;
        }
        return nStatus;
    }
}

// The common tail of the writers: existence check, then an atomic write.
VLResult WriteWhole(const VLFSContext& x, const VLStringWCHAR& sSpec, const std::string& sBytes,
                    bool bOverwrite) {
    // An existing file without bOverwrite is refused before any privilege is enabled or byte
    // written.
    if (VLResult r = CheckContext(x); VLFailed(r)) return r;
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(x, xInfo, sSpec); VLFailed(r)) return r;
    // A file or a link is replaced as a whole; the link's target is untouched.
    if (xInfo.m_bExists && (!xInfo.m_bIsDirectory || xInfo.m_bIsReparsePoint) && !bOverwrite)
        return VLR_FILE_EXISTS;
    std::string sPath;
    if (VLResult r = NativePath(x, sSpec, sPath); VLFailed(r)) return r;
    VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, u"PutStringToFile"); VLFailed(r)) return r;
    EnableLogged(xPrivState, os_windows::lsa_privilege_backup, u"PutStringToFile", u"lsa_privilege_backup",
                 0);
    EnableLogged(xPrivState, os_windows::lsa_privilege_restore, u"PutStringToFile", u"lsa_privilege_restore",
                 0);
    // The mode of the file replaced; a new file, or one replacing a link, 0600.
    struct stat st {};
    // lstat looks at the link and not its target, so a link is not a regular file here and its
    // replacement gets 0600. For a regular file the mask drops the type bits: 0100644 becomes
    // 0644.
    const bool bFile = ::lstat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const VLResult r = WriteFileAtomic(sPath, sBytes, bFile ? st.st_mode & 07777 : 0600);
    if (VLFailed(r))
        LogFSTools(3, u"PutStringToFile() - Called WriteFileAtomic(L\"%ls\", ...), Result = %d.",
                   UTF8ToWString(sPath), r);
    return r;
}

}  // namespace

// Takes effect for later resets in the whole process. A null hook turns resets off: a removal that
// needs one then ends with VLR_ACCESS_DENIED.
void SetFSObjectSecurityResetHook(FSObjectSecurityResetHook pfn) {
    g_pfnReset.store(pfn);
}

// --- Folders ------------------------------------------------------------------------

namespace {

// Tries the folder itself first and goes up only when the parent is missing. For /a/b/c with only
// /a present, mkdir of c fails with ENOENT, the inner call creates /a/b, and the second round of
// the loop creates c.
VLResult CreateDirLevel(const VLFSContext& x, const VLStringWCHAR& sFolderSpec, bool bRecursive) {
    if (sFolderSpec.empty() || !x.IsValid()) return VLR_INVALID_PARAMETER;
    const VLStringWCHAR sSelf = ConvertFSObjSpec(x, sFolderSpec, false, false, false);
    if (sSelf.empty()) return VLR_INVALID_PARAMETER;
    const VLStringWCHAR sParent = GetFSObjParentSpec(x, sSelf);
    // A root is its own parent. Treating it as present ends the upward recursion.
    if (CompareWString(sSelf, sParent) == 0) return VLR_SUCCESS;  // a root

    bool bParentTried = false;
    while (true) {
        if (VLResult r = CheckContext(x); VLFailed(r)) return r;
        // Kept outside the block because restoring the privileges at its end may change errno.
        int nErrno = 0;
        {
            VLPrivilegeState xPrivState;
            if (VLResult r = LoadPrivileges(xPrivState, u"CreateDir"); VLFailed(r)) return r;
            EnableLogged(xPrivState, os_windows::lsa_privilege_restore, u"CreateDir",
                         u"lsa_privilege_restore", 4);
            std::string sPath;
            if (VLResult r = NativePath(x, sSelf, sPath); VLFailed(r)) return r;
            // 0755 is the upper limit; the umask of the process can take bits away.
            if (::mkdir(sPath.c_str(), 0755) == 0) return VLR_SUCCESS;
            nErrno = errno;
        }  // privileges restored before anything below
        // mkdir reports EEXIST for whatever holds the name, so the lookup decides: a real folder
        // is success, also when another process has just made it.
        if (nErrno == EEXIST) {
            VLFSObjExistsInfo xInfo;
            if (VLResult r = FSObjExists(x, xInfo, sSelf); VLFailed(r)) return r;
            // The name was taken a moment ago and is now free, for instance because it was removed
            // in between.
            if (!xInfo.m_bExists) return VLR_ILLOGICAL;
            // Tested before the folder check because a link to a folder also has m_bIsDirectory
            // set and would otherwise pass as a real folder.
            if (xInfo.m_bIsReparsePoint) return VLR_IS_A_LINK;
            if (!xInfo.m_bIsDirectory) return VLR_FILE_EXISTS;
            return VLR_SUCCESS;
        }
        if (nErrno != ENOENT) return ErrnoResult(nErrno);
        // A missing parent: create it once; a parent that still does not let
        // us in (a missing root, a vanished tree) ends with 28.
        if (!bRecursive || bParentTried || sParent.empty()) return VLR_PATH_NOT_FOUND;
        // Limits the climb to one attempt per level, so a second ENOENT after the parent was made
        // ends the loop.
        bParentTried = true;
        if (VLResult r = CreateDirLevel(x, sParent, true); VLFailed(r)) return r;
    }
}

}  // namespace

VLResult CreateDir(const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec, bool bRecursive) {
    return CreateDirLevel(xFSContext, sFolderSpec, bRecursive);
}

// --- Removal -------------------------------------------------------------------------

VLResult RemoveFile(const VLFSContext& xFSContext, const VLStringWCHAR& sFileSpec,
                    fs_nuke_security_mode nMode) {
    // Mode 0 is refused as no mode at all; mode 1 is the one that removes without a security
    // reset.
    if (sFileSpec.empty() || !xFSContext.IsValid() || nMode == 0) return VLR_INVALID_PARAMETER;
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(xFSContext, xInfo, sFileSpec); VLFailed(r)) return r;
    // A folder (also a link to one) is not a file: nothing to do.
    if (!xInfo.m_bExists || xInfo.m_bIsDirectory) return VLR_SUCCESS;
    // Comes after the folder test, so a link to a folder has already returned without being
    // removed. Such links have to go through RemoveLink or RemoveDirAsyncEx.
    if (xInfo.m_bIsReparsePoint) return RemoveLink(xFSContext, sFileSpec, nMode);
    return RemoveObject(xFSContext, sFileSpec, false, nMode, u"RemoveFile");
}

VLResult RemoveLink(const VLFSContext& xFSContext, const VLStringWCHAR& sLinkSpec,
                    fs_nuke_security_mode nMode) {
    if (sLinkSpec.empty() || !xFSContext.IsValid() || nMode == 0) return VLR_INVALID_PARAMETER;
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(xFSContext, xInfo, sLinkSpec); VLFailed(r)) return r;
    if (!xInfo.m_bExists) return VLR_SUCCESS;
    // A real file or folder is never unlinked here, so a wrong path cannot cost its data.
    if (!xInfo.m_bIsReparsePoint) return VLR_NOT_A_LINK;
    if (VLResult r = CheckContext(xFSContext); VLFailed(r)) return r;
    // Runs while the link still exists. VLR_BUSY_NOW is tolerated, while any other failure leaves
    // the link in place.
    if (VLResult r = DeleteReparsePointInfo(sLinkSpec); VLFailed(r) && r != VLR_BUSY_NOW) return r;

    VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, u"RemoveLink"); VLFailed(r)) return r;
    EnableLogged(xPrivState, os_windows::lsa_privilege_restore, u"RemoveLink", u"lsa_privilege_restore", 4);
    std::string sPath;
    if (VLResult r = NativePath(xFSContext, sLinkSpec, sPath); VLFailed(r)) return r;
    // A link to a folder is still a link: unlink, never rmdir (which would
    // not follow it either, but fails on a link).
    auto Remove = [&]() -> VLResult {
        if (::unlink(sPath.c_str()) == 0) return VLR_SUCCESS;
        const VLResult r = ErrnoResult(errno);
        // A link that vanished since the lookup counts as removed.
        return r == VLR_FILE_NOT_FOUND || r == VLR_PATH_NOT_FOUND ? VLR_SUCCESS : r;
    };
    VLResult r = Remove();
    // Only a denial in a mode other than 1 goes on to the reset; success and other errors are
    // returned as they are.
    if (VLSucceeded(r) || nMode == 1 || r != VLR_ACCESS_DENIED) return r;
    if (VLResult r2 = ResetSecurity(xFSContext, UTF8ToWString(sPath), xInfo.m_bIsDirectory, nMode);
        VLFailed(r2))
        return r2;
    // The second result is final. Unlike RemoveObject, there is no further retry and no lookup
    // afterwards.
    return Remove();
}

VLResult ReplaceSymLink(const VLStringWCHAR& sLinkSpec, const VLStringWCHAR& sTargetSpec) {
    const VLFSContext& x = DefaultFSContext();
    if (sLinkSpec.empty() || !x.IsValid()) return VLR_INVALID_PARAMETER;
    const VLStringWCHAR sLink = ConvertFSObjSpec(x, sLinkSpec, false, true, false);
    const VLStringWCHAR sTarget = ConvertFSObjSpec(x, sTargetSpec, false, true, false);
    // Both paths are checked before the old link is touched, so an unusable target leaves it as it
    // was.
    if (sLink.empty() || sTarget.empty()) return VLR_INVALID_PARAMETER;
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(x, xInfo, sLink); VLFailed(r)) return r;
    if (xInfo.m_bExists) {
        // Only a link may be replaced; a file or folder of that name is kept.
        if (!xInfo.m_bIsReparsePoint) return VLR_NOT_A_LINK;
        if (VLResult r = RemoveLink(x, sLink, 3); VLFailed(r)) return r;
    }
    if (VLResult r = CheckContext(x); VLFailed(r)) return r;
    const VLResult r = CreateSymLink(sLink, sTarget);
    // CreateSymLink reporting that there was nothing to do is success for the caller.
    return r == VLR_NO_OPERATION ? VLR_SUCCESS : r;
}

// Handles one report of the walk. The user's callback is told first and can end the removal by
// failing, before this entry is deleted. A real folder is reported before and after its content,
// so the callback hears of it twice.
VLResult RemoveDirAsyncListCallback(const VLFSContext& xFSContext, VLDirListEntry& xEntry,
                                    std::uintptr_t /*nData*/, void* pState) {
    if (!xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    auto* p = static_cast<RemoveDirAsyncState*>(pState);
    if (!p) return VLR_NULL_POINTER;
    if (p->m_pfnCallback) {
        try {
            const VLResult r = p->m_pfnCallback(
                xFSContext, VLRemoveDirAsyncEntry{xEntry.m_sName, xEntry.m_bIsDirectory}, p->m_pData);
            if (VLFailed(r)) return r;
        } catch (...) {
            return VLR_EXCEPTION;
        }
    }
    // Tested before the folder branch, so a link to a folder is unlinked at once and its target's
    // content stays.
    if ((xEntry.m_nAttributes & kFileAttributeReparsePoint) != 0) {
        ++p->m_nCount;
        // Asks the walk not to enter what is about to be removed.
        if (xEntry.m_bIsDirectory) xEntry.m_bSkipDirectory = true;
        return RemoveLink(xFSContext, xEntry.m_sName, p->m_nMode);
    }
    if (xEntry.m_bIsDirectory) {
        // The first report comes while the folder still has its content, when rmdir would fail;
        // the removal waits for the post-order report.
        if (!xEntry.m_bPostOrder) return VLR_SUCCESS;
        ++p->m_nCount;
        // Non-recursive, since the walk has emptied the folder, and without a callback, since it
        // was already called above for this entry.
        return RemoveDirAsyncEx(xFSContext, xEntry.m_sName, false, false, p->m_nMode, false, nullptr,
                                nullptr);
    }
    ++p->m_nCount;
    return RemoveFile(xFSContext, xEntry.m_sName, p->m_nMode);
}

namespace {

// The walk hands its caller's data over as an integer, while the list callback expects a state
// pointer in its last argument; this moves it across.
VLResult ListCallbackThunk(const VLFSContext& x, VLDirListEntry& e, std::uintptr_t nData, void* /*pList*/) {
    return RemoveDirAsyncListCallback(x, e, 0, reinterpret_cast<void*>(nData));
}

}  // namespace

// For top/sub/x the order is: sub reported and left alone, x deleted, sub deleted on its second
// report, then top itself. The first failure ends the removal, and what was deleted by then stays
// deleted.
VLResult RemoveDirAsyncEx(const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec, bool bContentsOnly,
                          bool bRecursive, fs_nuke_security_mode nMode, bool /*bFollowLinks*/,
                          RemoveDirAsyncCallback pfnCallback, void* pData) {
    if (sFolderSpec.empty() || !xFSContext.IsValid() || nMode == 0) return VLR_INVALID_PARAMETER;
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(xFSContext, xInfo, sFolderSpec); VLFailed(r)) return r;
    // A missing folder and a path that names a file both give success with nothing removed.
    if (!xInfo.m_bExists || !xInfo.m_bIsDirectory) return VLR_SUCCESS;
    // A folder link goes as a link: a recursive removal never reaches
    // through a link into another tree.
    if (xInfo.m_bIsReparsePoint) return RemoveLink(xFSContext, sFolderSpec, nMode);

    if (bRecursive) {
        // Sits on this stack frame and is passed by address, so it must outlive the walk; it does,
        // as the call below returns only when the walk has ended.
        RemoveDirAsyncState xState{sFolderSpec, nMode, 0, pfnCallback, pData};
        // Full names are requested because the callback passes them straight to the removal
        // functions. Links must be included, or they would stay behind and keep their folder from
        // being removed; the bit for descending into them stays clear. The mask "*.*" also matches
        // names without a dot.
        const VLResult r = DirListAsyncEx(
            xFSContext, sFolderSpec, u"*.*", u"",
            dirlist_files | dirlist_dirs | dirlist_include_reparse | dirlist_post_order, false,
            kDirListUnlimitedDepth, 0, nullptr, ListCallbackThunk, reinterpret_cast<std::uintptr_t>(&xState));
        if (VLFailed(r)) return r;
    }
    // The top folder is not among the walk's reports, so the user's callback is called for it
    // here, also when only the content is to go. A failure now keeps the emptied folder.
    if (pfnCallback) {
        try {
            const VLResult r = pfnCallback(xFSContext, VLRemoveDirAsyncEntry{sFolderSpec, true}, pData);
            if (VLFailed(r)) return r;
        } catch (...) {
            return VLR_EXCEPTION;
        }
    }
    // Without bRecursive this means that nothing is deleted at all.
    if (bContentsOnly) return VLR_SUCCESS;
    return RemoveObject(xFSContext, sFolderSpec, true, nMode, u"RemoveDirAsync");
}

VLResult RemoveDirAsync(const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec, bool bRecursive,
                        fs_nuke_security_mode nMode, bool bFollowLinks, RemoveDirAsyncCallback pfnCallback,
                        void* pData) {
    return RemoveDirAsyncEx(xFSContext, sFolderSpec, false, bRecursive, nMode, bFollowLinks, pfnCallback,
                            pData);
}

// --- Whole files ---------------------------------------------------------------------

namespace {

// Opens, detects the mark and reads: narrow bytes (mark 0/1) or wide units.
VLResult ReadByMark(const VLStringWCHAR& sFileSpec, std::string& sBytes, VLStringWCHAR& sWide, bool& bWide) {
    // bWide tells the caller which of the two outputs was filled; it has meaning only when the
    // result is a success.
    bWide = false;
    const VLFSContext& x = DefaultFSContext();
    if (sFileSpec.empty() || !x.IsValid()) return VLR_INVALID_PARAMETER;
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(x, xInfo, sFileSpec); VLFailed(r)) return r;
    // A folder is answered like a missing file.
    if (!xInfo.m_bExists || xInfo.m_bIsDirectory) return VLR_FILE_NOT_FOUND;
    std::FILE* f = nullptr;
    if (VLResult r = FileOpen(sFileSpec, f, x, u"rb", true, fs_share_deny_none); VLFailed(r)) return r;
    FileEncodingType nType = 0;
    // Detection restores the file position, so the readers below start from a known place.
    VLResult r = GetFileEncodingType(f, nType);
    if (VLSucceeded(r)) {
        switch (nType) {
            case file_encoding_none:
                r = ReadWholeFileNarrow(f, sBytes, true);
                break;
            case file_encoding_utf8:
                // False leaves out the three mark bytes, so the caller gets the text alone.
                r = ReadWholeFileNarrow(f, sBytes, false);
                break;
            case file_encoding_utf16le:
            case file_encoding_utf16be:
                bWide = true;
                r = ReadWholeFileWide(f, sWide, nType);
                break;
            default:
                r = VLR_BAD_ENCODING;
                break;
        }
    }
    // The paths after a successful open meet here, so the handle is closed when reading fails too.
    FileClose(x, f);
    return r;
}

}  // namespace

// Returns UTF-8 for a file with a mark, converting UTF-16 if needed; bytes without a mark come
// back unchanged. The output is cleared first and filled only on success, so a failure leaves it
// empty.
VLResult GetFileAsString(const VLStringWCHAR& sFileSpec, std::string& sOut) {
    sOut.clear();
    std::string sBytes;
    VLStringWCHAR sWide;
    bool bWide = false;
    const VLResult r = ReadByMark(sFileSpec, sBytes, sWide, bWide);
    if (VLFailed(r)) return r;
    sOut = bWide ? WStringToUTF8(sWide) : std::move(sBytes);
    return r;
}

VLResult GetFileAsWideString(const VLStringWCHAR& sFileSpec, VLStringWCHAR& sOut) {
    sOut.clear();
    std::string sBytes;
    VLStringWCHAR sWide;
    bool bWide = false;
    const VLResult r = ReadByMark(sFileSpec, sBytes, sWide, bWide);
    if (VLFailed(r)) return r;
    // Bytes without a mark are taken as UTF-8, the same as those with the UTF-8 mark.
    sOut = bWide ? std::move(sWide) : UTF8ToWString(sBytes);
    return r;
}

VLResult PutStringToFile(const VLFSContext& xFSContext, const VLStringWCHAR& sFileSpec,
                         const std::string& sData, bool bOverwrite, bool bNoBOM, std::uint32_t nEncoding,
                         bool bTextMode) {
    if (sFileSpec.empty() || !xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    // The UTF-16 encodings are written by the wide function, which in turn sends encoding 1 back
    // here. Each forwards only values the other handles itself, so the two cannot call each other
    // endlessly.
    if (nEncoding == 2 || nEncoding == 3)
        return PutWideStringToFile(xFSContext, sFileSpec, UTF8ToWString(sData), bOverwrite, bNoBOM, nEncoding,
                                   bTextMode);
    if (nEncoding != 1) return VLR_INVALID_PARAMETER;
    std::string sBytes = bNoBOM ? std::string() : std::string("\xEF\xBB\xBF");
    sBytes += sData;
    return WriteWhole(xFSContext, sFileSpec, sBytes, bOverwrite);
}

// The short form writes the bytes as given, without a mark, and replaces an existing file.
VLResult PutStringToFile(const VLStringWCHAR& sFileSpec, const std::string& sData) {
    const VLFSContext& x = DefaultFSContext();
    if (sFileSpec.empty() || !x.IsValid()) return VLR_INVALID_PARAMETER;
    return WriteWhole(x, sFileSpec, sData, true);
}

VLResult PutWideStringToFile(const VLFSContext& xFSContext, const VLStringWCHAR& sFileSpec,
                             const VLStringWCHAR& sData, bool bOverwrite, bool bNoBOM,
                             std::uint32_t nEncoding, bool bTextMode) {
    if (sFileSpec.empty() || !xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    if (nEncoding == 1)
        return PutStringToFile(xFSContext, sFileSpec, WStringToUTF8(sData), bOverwrite, bNoBOM, 1, bTextMode);
    if (nEncoding != 2 && nEncoding != 3) return VLR_INVALID_PARAMETER;
    const bool bLE = nEncoding == 2;
    std::string sBytes;
    // Two bytes for the mark and two for each unit, so the buffer does not grow while it is
    // filled.
    sBytes.reserve(2 + 2 * sData.size());
    // Writes one unit in the chosen byte order: 0x20AC becomes AC 20 for encoding 2 and 20 AC for
    // encoding 3.
    auto Put = [&](char16_t c) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>((c >> 8) & 0xFF);
        sBytes.push_back(bLE ? lo : hi);
        sBytes.push_back(bLE ? hi : lo);
    };
    // The mark goes through the same swap as the text, giving FF FE or FE FF, which is how
    // GetFileEncodingType later tells the two orders apart.
    if (!bNoBOM) Put(0xFEFF);
    // Units are copied one by one, so a surrogate pair stays two units in their original order.
    for (char16_t c : sData) Put(c);
    return WriteWhole(xFSContext, sFileSpec, sBytes, bOverwrite);
}

}  // namespace vl::fs
