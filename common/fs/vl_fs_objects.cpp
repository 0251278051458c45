/*
 * Answers questions about file-system objects (existence, kind, link target, times, sizes), lists
 * folders and creates symbolic links, putting Windows-style specs and result codes on top of Linux
 * calls. The usual path is to check the context, load the privileges, turn the spec into a UTF-8
 * path with NativePath, make the system call and translate errno with ErrnoResult. FSObjExists is
 * the base of the existence tests, and link resolution, link creation and the time and size
 * queries call it before doing their own work. Results travel in out parameters, which are mostly
 * reset first so that an early return leaves no stale value.
 */
#include "common/fs/vl_fs_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs/vl_fs_dirlist.h"
#include "common/fs/vl_fs_internal.h"
#include "common/fs/vl_fs_lock.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_pathinfo.h"
#include "common/fs/vl_os_privilege.h"
#include "common/platform/vl_known_folders.h"

namespace vl::fs {

using os_windows::VLPrivilegeState;

// --- Shared helpers (vl_fs_internal.h) ---------------------------------------

namespace internal {

// Only a native context of the Windows type passes. Unix and NetWare types are recognised but
// refused with VLR_NOT_SUPPORTED, which keeps them apart from an unknown type, reported as
// VLR_INVALID_PARAMETER.
VLResult CheckContext(const VLFSContext& x) {
    if (!x.IsValid()) return VLR_INVALID_PARAMETER;
    switch (x.GetType()) {
        case fs_context_type_windows:
            return x.IsNative() ? VLR_SUCCESS : VLR_NOT_SUPPORTED;
        case fs_context_type_unix:
        case fs_context_type_netware:
            return VLR_NOT_SUPPORTED;
        default:
            return VLR_INVALID_PARAMETER;
    }
}

// Leaves sPath empty on every failure. VLR_PATH_NOT_FOUND comes from one place here, a UNC path
// that maps to no local share, and FSObjExists relies on that to report such an object as absent.
// Another source of this code would be read as "not there" as well.
VLResult NativePath(const VLFSContext& x, const VLStringWCHAR& sSpec, std::string& sPath) {
    sPath.clear();
    std::uint32_t nFlags = 0;
    VLStringWCHAR s = ConvertFSObjSpec(x, sSpec, nFlags, true, true, true);
    if (s.empty()) return VLR_INVALID_PARAMETER;
    // A UNC path of one of this host's shares names the file in the share's
    // folder; any other UNC path names nothing here.
    if ((nFlags & fs_path_spec_unc) != 0) {
        VLStringWCHAR sLocal;
        if (!MapLocalUNCPath(s, sLocal)) return VLR_PATH_NOT_FOUND;
        s = std::move(sLocal);
    }
    sPath = WStringToUTF8(s);
    // A NUL inside the text would cut the path short in the system call.
    if (sPath.find('\0') != std::string::npos) {
        sPath.clear();
        return VLR_INVALID_PARAMETER;
    }
    return VLR_SUCCESS;
}

// Callers in this file give up when this fails, whereas a privilege that merely cannot be enabled
// is often tolerated.
VLResult LoadPrivileges(VLPrivilegeState& xState, const char16_t* pszFunction) {
    const VLResult r = xState.LoadPrivilegeStateFromToken(nullptr, true);
    if (VLFailed(r))
        LogFSTools(3, u"%ls() - Called xPrivState.LoadPrivilegeStateFromToken(NULL, true), Result = %d.",
                   VLStringWCHAR(pszFunction), r);
    return r;
}

// Level 0 turns the logging off. The result is returned either way, so the caller decides whether
// the privilege is essential: CreateSymLink stops without the link privilege but goes on without
// the restore privilege.
VLResult EnableLogged(VLPrivilegeState& xState, std::uint32_t nId, const char16_t* pszFunction,
                      const char16_t* pszName, std::uint32_t nLevel) {
    const VLResult r = xState.EnablePrivilege(nId);
    if (VLFailed(r) && nLevel != 0)
        LogFSTools(nLevel, u"%ls() - Called xPrivState.EnablePrivilege(vl::os_windows::%ls), Result = %d.",
                   VLStringWCHAR(pszFunction), VLStringWCHAR(pszName), r);
    return r;
}

}  // namespace internal

using namespace internal;

// --- Existence ------------------------------------------------------------------

VLResult FSObjExists(const VLFSContext& xFSContext, VLFSObjExistsInfo& xInfo, const VLStringWCHAR& sSpec) {
    // Reset before the first check, so that each failing return leaves the object marked as not
    // existing.
    xInfo = VLFSObjExistsInfo{};
    if (sSpec.empty() || !xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    if (VLResult r = CheckContext(xFSContext); VLFailed(r)) return r;

    VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, u"FSObjExists"); VLFailed(r)) return r;
    // The result is ignored on purpose of flow: the lookup is tried with or without the backup
    // privilege.
    xPrivState.EnablePrivilege(os_windows::lsa_privilege_backup);

    std::string sPath;
    if (VLResult r = NativePath(xFSContext, sSpec, sPath); VLFailed(r)) {
        // An unmapped UNC path is an object that is not there.
        return r == VLR_PATH_NOT_FOUND ? VLR_SUCCESS : r;
    }
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is missing still exists.
    if (::lstat(sPath.c_str(), &st) == 0) {
        xInfo.m_bExists = true;
        xInfo.m_bIsDirectory = S_ISDIR(st.st_mode);
        xInfo.m_bIsReparsePoint = S_ISLNK(st.st_mode);
        // A link to a folder carries the folder attribute, as a folder link
        // does on Windows.
        if (xInfo.m_bIsReparsePoint) {
            struct stat st2 {};
            // For a dangling link stat fails and the folder flag is false, so FileExists accepts
            // such a link and DirExists does not.
            xInfo.m_bIsDirectory = ::stat(sPath.c_str(), &st2) == 0 && S_ISDIR(st2.st_mode);
        }
        return VLR_SUCCESS;
    }
    const int e = errno;
    const VLResult r = ErrnoResult(e);
    // Only a missing object or a missing folder on the way mean "not there".
    if (r == VLR_FILE_NOT_FOUND || r == VLR_PATH_NOT_FOUND) return VLR_SUCCESS;
    if (r == VLR_ACCESS_DENIED) {
        // The folder may still be listable where it is not searchable: an
        // object found by the listing exists with the kind the listing gives.
        const std::size_t nSlash = sPath.rfind('/');
        // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" is looked up in
        // ".". The root case needs its own branch because cutting at position 0 would give an
        // empty folder name.
        const std::string sParent = nSlash == std::string::npos ? "."
                                    : nSlash == 0               ? "/"
                                                                : sPath.substr(0, nSlash);
        const std::string sName = nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
        if (DIR* d = ::opendir(sParent.c_str())) {
            while (const dirent* p = ::readdir(d)) {
                if (sName != p->d_name) continue;
                xInfo.m_bExists = true;
                // d_type describes the entry and not what it points to, so a link to a folder
                // found this way has the link flag but not the folder flag.
                xInfo.m_bIsDirectory = p->d_type == DT_DIR;
                xInfo.m_bIsReparsePoint = p->d_type == DT_LNK;
                break;
            }
            ::closedir(d);
            if (xInfo.m_bExists) return VLR_SUCCESS;
        }
        // Access denied stands when the folder cannot be opened or does not list the name. This
        // result is returned without a log line, unlike the other errors below.
        return r;
    }
    LogFSTools(3, u"FSObjSpecExists() - Called CreateFileW(L\"%ls\", ...), dwError = %u, Result = %d.", sSpec,
               static_cast<unsigned>(e), r);
    return r;
}

VLResult FSObjExists(const VLStringWCHAR& sSpec, bool& bExists, bool& bIsReparsePoint,
                     const VLFSContext& xFSContext, bool& bIsDirectory) {
    VLFSObjExistsInfo x;
    const VLResult r = FSObjExists(xFSContext, x, sSpec);
    // After a failure all three flags are false, so only the result tells "absent" from "could not
    // be determined".
    bExists = VLSucceeded(r) && x.m_bExists;
    bIsReparsePoint = VLSucceeded(r) && x.m_bIsReparsePoint;
    bIsDirectory = VLSucceeded(r) && x.m_bIsDirectory;
    return r;
}

bool FileExists(const VLStringWCHAR& sSpec) {
    VLFSObjExistsInfo x;
    // A failed lookup also gives false. A link to a folder counts as a folder and gives false too.
    return VLSucceeded(FSObjExists(DefaultFSContext(), x, sSpec)) && x.m_bExists && !x.m_bIsDirectory;
}

VLResult FileExists(const VLStringWCHAR& sSpec, const VLFSContext& xFSContext, bool& bExists,
                    bool& bIsReparsePoint) {
    VLFSObjExistsInfo x;
    const VLResult r = FSObjExists(xFSContext, x, sSpec);
    // For a link to a folder both flags come out false although the result is success, because the
    // link flag is reported only together with a file.
    const bool bFile = VLSucceeded(r) && x.m_bExists && !x.m_bIsDirectory;
    bExists = bFile;
    bIsReparsePoint = bFile && x.m_bIsReparsePoint;
    return r;
}

bool DirExists(const VLStringWCHAR& sSpec) {
    VLFSObjExistsInfo x;
    return VLSucceeded(FSObjExists(DefaultFSContext(), x, sSpec)) && x.m_bExists && x.m_bIsDirectory;
}

VLResult DirExists(const VLStringWCHAR& sSpec, const VLFSContext& xFSContext, bool& bExists,
                   bool& bIsReparsePoint) {
    VLFSObjExistsInfo x;
    const VLResult r = FSObjExists(xFSContext, x, sSpec);
    // The mirror of the file test: a link to a file gives false for both flags, a link to a folder
    // gives true for both.
    const bool bDir = VLSucceeded(r) && x.m_bExists && x.m_bIsDirectory;
    bExists = bDir;
    bIsReparsePoint = bDir && x.m_bIsReparsePoint;
    return r;
}

VLResult IsReparsePoint(const VLStringWCHAR& sSpec, const VLFSContext& xFSContext, bool& bIsReparsePoint) {
    VLFSObjExistsInfo x;
    const VLResult r = FSObjExists(xFSContext, x, sSpec);
    bIsReparsePoint = VLSucceeded(r) && x.m_bIsReparsePoint;
    return r;
}

// --- Links -----------------------------------------------------------------------

VLResult GetLinkTarget(const VLFSContext& xFSContext, VLStringWCHAR& sTarget, const VLStringWCHAR& sSpec) {
    sTarget.clear();
    if (sSpec.empty() || !xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    VLFSObjExistsInfo x;
    if (VLResult r = FSObjExists(xFSContext, x, sSpec); VLFailed(r)) return r;
    // A missing object ends here as well, since FSObjExists succeeds for it with all flags false.
    // ResolveLink depends on this to end a chain at a target that does not exist.
    if (!x.m_bIsReparsePoint) return VLR_NOT_A_LINK;
    fs_reparse_point_type nKind = 0;
    const VLResult r = GetReparsePointInfo(sSpec, sTarget, nKind);
    if (VLFailed(r)) sTarget.clear();
    return r;
}

namespace {

// One step of ResolveLink: the link's target as an absolute spec.
VLResult ResolveOne(const VLFSContext& x, const VLStringWCHAR& sLinkSpec, VLStringWCHAR& sOut) {
    sOut.clear();
    std::uint32_t nFlags = 0;
    VLStringWCHAR sLink;
    if (VLResult r = ConvertFSObjSpecEx(nFlags, 0, x, sLinkSpec, sLink); VLFailed(r)) return r;
    // A relative link spec is refused before the link is read.
    if ((nFlags & fs_path_spec_absolute) == 0) return 244;
    VLStringWCHAR sTarget;
    if (VLResult r = GetLinkTarget(x, sTarget, sLink); VLFailed(r)) return r;
    std::uint32_t nTargetFlags = 0;
    VLStringWCHAR sConverted;
    if (VLResult r = ConvertFSObjSpecEx(nTargetFlags, 0, x, sTarget, sConverted); VLFailed(r)) return r;
    if ((nTargetFlags & fs_path_spec_absolute) != 0) {
        sOut = sConverted;
        return VLR_SUCCESS;
    }
    // GetReparsePointInfo has already joined a relative link text to the link's folder. This
    // branch covers a target that is still not absolute after conversion, and joins it to the
    // folder of the link, not to the current directory.
    VLStringWCHAR sParent;
    std::uint32_t nParentFlags = 0;
    if (VLResult r = GetFSObjParentSpecEx(sParent, nParentFlags, x, sLink); VLFailed(r)) return r;
    return CombineFSObjSpecEx(sOut, sParent, sConverted, x);
}

}  // namespace

VLResult ResolveLink(const VLFSContext& xFSContext, const VLStringWCHAR& sLinkSpec, VLStringWCHAR& sResolved,
                     bool bFollowChain) {
    sResolved.clear();
    if (sLinkSpec.empty() || !xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    // The work is done in a local, and sResolved is set only at the end, so a chain that fails
    // halfway leaves it empty.
    VLStringWCHAR sCurrent;
    if (VLResult r = ResolveOne(xFSContext, sLinkSpec, sCurrent); VLFailed(r)) return r;
    if (bFollowChain) {
        // A cycle of links would never end: stop after a fixed number of hops.
        for (std::uint32_t nHops = 1;; ++nHops) {
            VLStringWCHAR sNext;
            const VLResult r = ResolveOne(xFSContext, sCurrent, sNext);
            // This is the normal end of the chain: sCurrent is a file, a folder or a missing
            // object. The first link was resolved before the loop, so a spec that is not a link at
            // all fails there instead.
            if (r == VLR_NOT_A_LINK) break;
            if (VLFailed(r)) return r;
            // nHops counts the links already followed, including the one before the loop. The test
            // comes after the next step was resolved, so with a limit of 2 a chain of two links
            // passes and a third link gives the error.
            if (nHops >= kMaxLinkChain) return 95;
            sCurrent = sNext;
        }
    }
    sResolved = sCurrent;
    return VLR_SUCCESS;
}

// --- Times and sizes ----------------------------------------------------------------

VLResult GetFSObjectTimeInfo(std::uint64_t& nLastWrite, std::uint64_t& nLastAccess,
                             const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                             std::uint64_t& nCreation) {
    nLastWrite = nLastAccess = nCreation = 0;
    VLFSObjExistsInfo xInfo;
    // Folders, missing objects and failed lookups all become VLR_FILE_NOT_FOUND, so the caller
    // cannot learn here that, say, access was denied.
    if (VLFailed(FSObjExists(xFSContext, xInfo, sSpec)) || !xInfo.m_bExists || xInfo.m_bIsDirectory)
        return VLR_FILE_NOT_FOUND;

    VLFSObjectAdvisoryLock xLock;
    VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, u"GetFSObjectTimeInfo"); VLFailed(r)) return r;
    xPrivState.EnablePrivilege(os_windows::lsa_privilege_backup);

    std::string sPath;
    if (VLResult r = NativePath(xFSContext, sSpec, sPath); VLFailed(r)) return r;
    // The lock gets the native path converted back to wide text, so a UNC spec of a local share
    // has already been mapped to its folder.
    if (VLResult r = xLock.Assign(UTF8ToWString(sPath), xFSContext); VLFailed(r)) return r;
    // Without the shared lock no times are read, and the three values stay 0.
    if (!xLock.Lock(fs_advisory_lock_shared)) return VLR_SYNC_FAILURE;

    struct statx stx {};
    // statx is used because struct stat has no birth time. With AT_SYMLINK_NOFOLLOW a link yields
    // its own times and not those of its target.
    if (::statx(AT_FDCWD, sPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
        const int e = errno;
        const VLResult r = ErrnoResult(e);
        LogFSTools(3,
                   u"GetFSObjectTimeInfo() - Called GetFileTime(L\"%ls\", ...), dwError = %u, Result = %d.",
                   UTF8ToWString(sPath), static_cast<unsigned>(e), r);
        return r;
    }
    // All three values are whole seconds since 1970, and the nanoseconds are dropped. They are not
    // Windows file times.
    nLastWrite = static_cast<std::uint64_t>(stx.stx_mtime.tv_sec);
    nLastAccess = static_cast<std::uint64_t>(stx.stx_atime.tv_sec);
    // A file system that keeps no birth time leaves STATX_BTIME out of stx_mask. The status change
    // time then stands in, and that one moves later, for example after a chmod.
    nCreation = static_cast<std::uint64_t>((stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime.tv_sec
                                                                             : stx.stx_ctime.tv_sec);
    return VLR_SUCCESS;
}

VLResult GetFSObjectModifyTime(const VLStringWCHAR& sSpec, std::uint64_t& nLastWrite) {
    std::uint64_t nAccess = 0, nCreation = 0;
    const VLResult r = GetFSObjectTimeInfo(nLastWrite, nAccess, DefaultFSContext(), sSpec, nCreation);
    if (VLFailed(r)) nLastWrite = 0;
    return r;
}

VLResult GetFSObjSizeInfo(const VLStringWCHAR& sSpec, bool& bIsDirectory, std::uint64_t& nSize,
                          std::uint64_t& nSizeOnDisk, bool bFollowLinks) {
    bIsDirectory = false;
    nSize = nSizeOnDisk = 0;
    const VLFSContext& x = DefaultFSContext();
    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(x, xInfo, sSpec); VLFailed(r)) return r;
    // Set before the existence test, and true for a link to a folder even when links are not
    // followed. GetFSObjSize builds on this.
    bIsDirectory = xInfo.m_bIsDirectory;
    if (!xInfo.m_bExists) return VLR_FILE_NOT_FOUND;

    VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, u"GetFSObjSizeInfo"); VLFailed(r)) return r;
    xPrivState.EnablePrivilege(os_windows::lsa_privilege_backup);
    std::string sPath;
    if (VLResult r = NativePath(x, sSpec, sPath); VLFailed(r)) return r;
    // True when the link itself is to be measured. Its st_size is the length of the target text,
    // so a link to "/a/b" has size 4. When links are followed, a dangling link makes stat fail and
    // its error is returned.
    const bool bOwnLink = xInfo.m_bIsReparsePoint && !bFollowLinks;
    struct stat st {};
    if ((bOwnLink ? ::lstat(sPath.c_str(), &st) : ::stat(sPath.c_str(), &st)) != 0) return ErrnoResult(errno);
    nSize = static_cast<std::uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks are
    // 4096 bytes. A sparse file can therefore take less on disk than its size. For a link the size
    // is used, because a short link may occupy no blocks.
    nSizeOnDisk = bOwnLink ? nSize : static_cast<std::uint64_t>(st.st_blocks) * 512u;
    return VLR_SUCCESS;
}

VLResult GetFSObjSize(bool bFollowLinks, const VLStringWCHAR& sSpec, std::uint64_t& nSize,
                      std::uint64_t& nSizeOnDisk) {
    bool bIsDirectory = false;
    const VLResult r = GetFSObjSizeInfo(sSpec, bIsDirectory, nSize, nSizeOnDisk, bFollowLinks);
    // A folder is turned into "file not found" with zero sizes. This includes a link to a folder,
    // even when bFollowLinks is false.
    if (VLSucceeded(r) && bIsDirectory) {
        nSize = nSizeOnDisk = 0;
        return VLR_FILE_NOT_FOUND;
    }
    return r;
}

// --- Listing wrappers -------------------------------------------------------------------

VLResult DirList(const VLStringWCHAR& sFolderSpec, const VLStringWCHAR& sMask, VLStringListW& xList) {
    // Entries are gathered into xList by CollectDirListEntry. The false is the names-only switch,
    // the one argument in which SimpleDirList differs.
    return DirListAsyncEx(DefaultFSContext(), sFolderSpec, sMask, u"", dirlist_files, false, 0, 0, &xList,
                          CollectDirListEntry, 0);
}

VLResult SimpleDirList(const VLStringWCHAR& sFolderSpec, const VLStringWCHAR& sMask, VLStringListW& xList) {
    return DirListAsyncEx(DefaultFSContext(), sFolderSpec, sMask, u"", dirlist_files, true, 0, 0, &xList,
                          CollectDirListEntry, 0);
}

VLResult DirListAsync(std::uint32_t nOptions, const VLFSContext& xFSContext, const VLStringWCHAR& sFolderSpec,
                      const VLStringWCHAR& sMask, bool bNamesOnly, std::uint32_t nMaxDepth,
                      DirListCallback pfnCallback, std::uintptr_t nCallbackData) {
    // The list pointer is null, so entries reach the caller only through pfnCallback, together
    // with nCallbackData.
    return DirListAsyncEx(xFSContext, sFolderSpec, sMask, u"", nOptions, bNamesOnly, nMaxDepth, 0, nullptr,
                          pfnCallback, nCallbackData);
}

// --- Reparse points -----------------------------------------------------------------------

VLResult GetReparsePointInfo(const VLStringWCHAR& sSpec, VLStringWCHAR& sTarget,
                             fs_reparse_point_type& nKind) {
    sTarget.clear();
    nKind = fs_reparse_point_none;
    if (sSpec.empty()) return VLR_INVALID_PARAMETER;
    VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, u"GetReparsePointInfo"); VLFailed(r)) return r;
    // A missing backup privilege is logged as a warning and the read goes on.
    EnableLogged(xPrivState, os_windows::lsa_privilege_backup, u"GetReparsePointInfo",
                 u"lsa_privilege_backup", 4);

    const VLFSContext& x = DefaultFSContext();
    if (VLResult r = CheckContext(x); VLFailed(r)) return r;
    std::string sPath;
    if (VLResult r = NativePath(x, sSpec, sPath); VLFailed(r)) return r;
    struct stat st {};
    if (::lstat(sPath.c_str(), &st) != 0) return ErrnoResult(errno);
    if (!S_ISLNK(st.st_mode)) return VLR_NOT_A_LINK;

    // st_size is the length of the target text, but some file systems, such as procfs, report 0,
    // hence the start value of 255. The extra byte shows whether the text fitted: a target of 10
    // bytes gets a buffer of 11, and readlink returning 10 proves that nothing was cut.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while (true) {
        n = ::readlink(sPath.c_str(), buf.data(), buf.size());
        if (n < 0) return ErrnoResult(errno);
        // readlink cuts a long text silently, so a completely filled buffer may hold only part of
        // it and is read again at twice the size.
        if (static_cast<std::size_t>(n) < buf.size()) break;
        // Bounds the growth: starting from 256, the buffer doubles up to 131072 bytes, and if that
        // is filled too the link is rejected.
        if (buf.size() > 65536) return VLR_INVALID_DATA;
        buf.resize(buf.size() * 2);
    }
    // readlink writes no terminating NUL, so the length must be passed explicitly.
    const VLStringWCHAR sName = UTF8ToWString(std::string(buf.data(), static_cast<std::size_t>(n)));
    if (sName.empty()) return VLR_INVALID_DATA;
    // A relative text counts from the folder that holds the link, as the kernel reads it: "b" in
    // the link "/a/l" becomes "/a/b". An absolute text is kept as it is.
    if (sName[0] == u'/') {
        sTarget = sName;
    } else {
        VLStringWCHAR sParent;
        std::uint32_t nFlags = 0;
        if (VLResult r = GetFSObjParentSpecEx(sParent, nFlags, x, sSpec); VLFailed(r)) return r;
        if (VLResult r = CombineFSObjSpecEx(sTarget, sParent, sName, x); VLFailed(r)) {
            sTarget.clear();
            return r;
        }
    }
    // The link is followed only to choose its kind. If the target is missing or unreachable, it is
    // reported as a file link, and the call still succeeds.
    struct stat st2 {};
    nKind = ::stat(sPath.c_str(), &st2) == 0 && S_ISDIR(st2.st_mode) ? fs_reparse_point_symlink_dir
                                                                     : fs_reparse_point_symlink_file;
    return VLR_SUCCESS;
}

// Changes nothing on disk: a link ends in VLR_BUSY_NOW and any other existing object in
// VLR_NOT_A_LINK. Privileges are handled before the spec is looked at, so an empty spec can also
// come back with a privilege error.
VLResult DeleteReparsePointInfo(const VLStringWCHAR& sSpec) {
    VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, u"DeleteReparsePointInfo"); VLFailed(r)) return r;
    if (VLResult r = EnableLogged(xPrivState, os_windows::lsa_privilege_create_symbolic_link,
                                  u"DeleteReparsePointInfo", u"lsa_privilege_create_symbolic_link", 3);
        VLFailed(r))
        return r;
    EnableLogged(xPrivState, os_windows::lsa_privilege_backup, u"DeleteReparsePointInfo",
                 u"lsa_privilege_backup", 4);
    EnableLogged(xPrivState, os_windows::lsa_privilege_restore, u"DeleteReparsePointInfo",
                 u"lsa_privilege_restore", 4);
    if (sSpec.empty()) return VLR_INVALID_PARAMETER;
    const VLFSContext& x = DefaultFSContext();
    if (VLResult r = CheckContext(x); VLFailed(r)) return r;
    std::string sPath;
    if (VLResult r = NativePath(x, sSpec, sPath); VLFailed(r)) return r;
    struct stat st {};
    if (::lstat(sPath.c_str(), &st) != 0) return ErrnoResult(errno);
    if (!S_ISLNK(st.st_mode)) return VLR_NOT_A_LINK;
    // Every Linux link is a system link: it goes as an object.
    return VLR_BUSY_NOW;
}

VLResult CreateSymLink(const VLStringWCHAR& sLinkSpec, const VLStringWCHAR& sTargetSpec) {
    VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, u"CreateSymLink"); VLFailed(r)) return r;
    // This privilege is required and its failure is logged as an error, while the restore
    // privilege below is optional and logged as a warning.
    if (VLResult r = EnableLogged(xPrivState, os_windows::lsa_privilege_create_symbolic_link,
                                  u"CreateSymLink", u"lsa_privilege_create_symbolic_link", 3);
        VLFailed(r))
        return r;
    EnableLogged(xPrivState, os_windows::lsa_privilege_restore, u"CreateSymLink", u"lsa_privilege_restore",
                 4);
    if (sLinkSpec.empty() || sTargetSpec.empty()) return VLR_INVALID_PARAMETER;
    const VLFSContext& x = DefaultFSContext();
    if (VLResult r = CheckContext(x); VLFailed(r)) return r;
    std::string sLink;
    if (VLResult r = NativePath(x, sLinkSpec, sLink); VLFailed(r)) return r;
    // The target is only text stored in the link, so it does not pass through NativePath: a UNC
    // target is not mapped to a local folder, and nothing checks that the target exists.
    const VLStringWCHAR sTargetW = ConvertFSObjSpec(x, sTargetSpec, false, true, true);
    if (sTargetW.empty()) return VLR_INVALID_PARAMETER;
    const std::string sTarget = WStringToUTF8(sTargetW);
    // Repeats the NUL check of NativePath, which the target has bypassed; symlink would otherwise
    // store a shortened target.
    if (sTarget.find('\0') != std::string::npos) return VLR_INVALID_PARAMETER;

    VLFSObjExistsInfo xInfo;
    if (VLResult r = FSObjExists(x, xInfo, UTF8ToWString(sLink)); VLFailed(r) && r != VLR_NO_OPERATION)
        return r;
    // Tells an existing link (VLR_FILE_EXISTS) from a file or folder in the way (VLR_NOT_A_LINK).
    if (xInfo.m_bExists) return xInfo.m_bIsReparsePoint ? VLR_FILE_EXISTS : VLR_NOT_A_LINK;
    // symlink does not replace an existing name, so an object that appears after the check above
    // makes the call fail and is left untouched.
    if (::symlink(sTarget.c_str(), sLink.c_str()) != 0) return ErrnoResult(errno);
    return VLR_SUCCESS;
}

VLResult GetSpecialFolderSpec(VLStringWCHAR& sPath, fs_special_folder nKind) {
    sPath.clear();
    // The range is checked here, so GetKnownFolderPath is called only with the values 1 to 4.
    if (nKind < 1 || nKind > 4) return VLR_INVALID_PARAMETER;
    const VLResult r = os_windows::GetKnownFolderPath(nKind, sPath);
    // Keeps the path empty after a failure, whatever the lookup wrote into it.
    if (VLFailed(r)) sPath.clear();
    return r;
}

}  // namespace vl::fs
