/*
 * Walks a folder tree and hands each selected entry to a callback, and separately reads whole
 * files and recognises their byte order marks. DirListAsyncEx checks the arguments, gathers the
 * settings in a Walk and opens the top folder; WalkLevel then recurses on open descriptors, with
 * the chain of open folders kept to detect links that lead back. CollectDirListEntry is a ready
 * callback that gathers names in a string list. The file readers measure the size by seeking to
 * the end, and a guard puts the caller's position back when they return.
 */
#include "common/fs/vl_fs_dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/core/vl_wildcard.h"
#include "common/fs/vl_fs_internal.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_stream.h"
#include "common/fs/vl_os_privilege.h"

namespace vl::fs {

using namespace internal;

namespace {

// After fdopendir the stream owns the descriptor, so closedir releases both and the descriptor
// must not be closed separately.
struct DirHandle {
    DIR* p = nullptr;
    ~DirHandle() {
        if (p) ::closedir(p);
    }
};

using Ancestry = std::vector<std::pair<dev_t, ino_t>>;

// Settings shared by all levels of one walk and not changed during it. The context is held by
// reference and must outlive the walk.
struct Walk {
    explicit Walk(const VLFSContext& xContext) : x(xContext) {}
    const VLFSContext& x;
    VLStringWCHAR sMask;
    bool bMatchAll = false;
    bool bIgnoreCase = true;
    std::uint32_t nOptions = 0;
    bool bRelativeNames = false;
    std::uint32_t nMaxDepth = 0;
    void* pList = nullptr;
    DirListCallback pfn = nullptr;
    std::uintptr_t nData = 0;
};

// Other success codes become VLR_SUCCESS, so callers can treat whatever differs from it as a
// reason to end the walk. An exception from the callback becomes a result code and does not unwind
// through the recursion.
VLResult Call(const Walk& w, VLDirListEntry& e) {
    try {
        const VLResult r = w.pfn(w.x, e, w.nData, w.pList);
        return VLSucceeded(r) ? VLR_SUCCESS : r;
    } catch (...) {
        return VLR_EXCEPTION;
    }
}

// Lists the open folder fd (owned) with the spec sDir; sRoot is the top folder.
VLResult WalkLevel(const Walk& w, int fd, const VLStringWCHAR& sDir, const VLStringWCHAR& sRoot,
                   std::uint32_t nDepth, Ancestry& xAncestry) {
    DirHandle d;
    d.p = ::fdopendir(fd);
    if (!d.p) {
        // errno is saved first because close may overwrite it. The descriptor is still ours here,
        // as fdopendir takes it over only on success.
        const int e = errno;
        ::close(fd);
        return ErrnoResult(e);
    }
    // Cuts the chain back to its length on entry at each way out, so a sibling folder is not
    // compared with folders already left.
    struct Pop {
        Ancestry& a;
        std::size_t n;
        ~Pop() { a.resize(n); }
    } xPop{xAncestry, xAncestry.size()};
    struct stat stSelf {};
    if (::fstat(fd, &stSelf) == 0) xAncestry.emplace_back(stSelf.st_dev, stSelf.st_ino);

    // One entry object serves the whole level. What a callback leaves in it stays there until Fill
    // or the reset below overwrites it.
    VLDirListEntry e;
    while (true) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* pEnt = ::readdir(d.p);
        if (!pEnt) {
            if (errno != 0) return ErrnoResult(errno);
            break;
        }
        const std::string sNameA = pEnt->d_name;
        if (sNameA == "." || sNameA == "..") continue;
        struct stat st {};
        if (::fstatat(fd, pEnt->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        const bool bReparse = S_ISLNK(st.st_mode);
        struct stat stTarget {};
        // The second query follows the link. For a dangling link it fails, bDir becomes false and
        // the link is handled like a file.
        const bool bTarget = bReparse && ::fstatat(fd, pEnt->d_name, &stTarget, 0) == 0;
        const bool bDir = bReparse ? bTarget && S_ISDIR(stTarget.st_mode) : S_ISDIR(st.st_mode);
        const VLStringWCHAR sName = UTF8ToWString(sNameA);

        // Links are reported only with one of the two reparse options; with dirlist_only_reparse,
        // other entries are left out.
        bool bIncluded = bReparse ? (w.nOptions & (dirlist_include_reparse | dirlist_only_reparse)) != 0
                                  : (w.nOptions & dirlist_only_reparse) == 0;
        // The mask decides what is reported, not what is entered: with "*.log" a folder "a" is not
        // reported, yet its content is still searched.
        if (bIncluded && !w.bMatchAll) bIncluded = WildcardMatchWholeW(sName, w.sMask, w.bIgnoreCase);

        auto Fill = [&](bool bIsDir, bool bPost) {
            e.m_sName = w.bRelativeNames ? sName : CombineFSObjSpec(sDir, sName, w.x);
            e.m_sDirSpec = sDir;
            e.m_sRootDirSpec = sRoot;
            e.m_nOptions = w.nOptions;
            e.m_bRelativeNames = w.bRelativeNames;
            e.m_bPostOrder = bPost;
            e.m_nMaxDepth = w.nMaxDepth;
            e.m_nDepth = nDepth;
            e.m_bIsDirectory = bIsDir;
            // Set for links to folders only; a link to a file shows itself through the attribute
            // bit below.
            e.m_bIsReparsePoint = bIsDir && bReparse;
            e.m_bIsDFSLink = false;
            e.m_nAttributes =
                (bIsDir ? kFileAttributeDirectory : 0) | (bReparse ? kFileAttributeReparsePoint : 0);
            if (e.m_nAttributes == 0) e.m_nAttributes = kFileAttributeNormal;
            // Read-only means that neither owner, group nor others have a write bit; it does not
            // tell whether this process could write.
            if ((st.st_mode & 0222) == 0) e.m_nAttributes |= kFileAttributeReadOnly;
            e.m_nSize = bIsDir ? 0 : static_cast<std::uint64_t>(st.st_size);  // a link: its own size
        };

        if (bDir) {
            // Cleared for each folder, otherwise a skip asked for one folder would also apply to
            // its later siblings.
            e.m_bSkipDirectory = false;
            if ((w.nOptions & dirlist_dirs) != 0 && bIncluded) {
                Fill(true, false);
                // This call comes before the descent, so the callback can set m_bSkipDirectory to
                // keep the walk out of the folder.
                if (VLResult r = Call(w, e); r != VLR_SUCCESS) return r;
            }
            // With a maximum depth of 1 and a start at 0, the folders found at depth 0 are
            // entered, and those found at depth 1 are reported but not entered.
            const bool bDescend = (w.nMaxDepth == kDirListUnlimitedDepth || nDepth < w.nMaxDepth) &&
                                  (!bReparse || (w.nOptions & dirlist_descend_reparse) != 0) &&
                                  !e.m_bSkipDirectory;
            if (bDescend) {
                bool bCycle = false;
                // Device and inode identify a folder whatever path led to it. For a link the
                // target's numbers count, not those of the link itself.
                const struct stat& stDir = bReparse ? stTarget : st;
                for (const auto& [dev, ino] : xAncestry)
                    bCycle = bCycle || (dev == stDir.st_dev && ino == stDir.st_ino);
                if (bCycle) {
                    LogFSTools(
                        4, u"DirListAsyncEx() - Skipped the link \"%ls\", which leads back into the walk.",
                        CombineFSObjSpec(sDir, sName, w.x));
                } else {
                    // Only a link the walk is told to enter is followed; a folder
                    // swapped for a link since it was read is not entered.
                    const int nFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (bReparse ? 0 : O_NOFOLLOW);
                    const int fdChild = ::openat(fd, pEnt->d_name, nFlags);
                    VLResult r;
                    if (fdChild < 0) {
                        r = ErrnoResult(errno);
                        // A folder that vanished since it was read is passed over, and so is one
                        // without access unless the caller asked for that error. The result is
                        // then success, so a requested post-order call still follows.
                        if (r == VLR_FILE_NOT_FOUND)
                            r = VLR_SUCCESS;
                        else if (r == VLR_ACCESS_DENIED && (w.nOptions & dirlist_report_access_denied) == 0)
                            r = VLR_SUCCESS;
                    } else {
                        // The child level takes over fdChild and closes it on its failure path
                        // too.
                        r = WalkLevel(w, fdChild, CombineFSObjSpec(sDir, sName, w.x), sRoot, nDepth + 1,
                                      xAncestry);
                    }
                    if (r != VLR_SUCCESS) return r;
                    if ((w.nOptions & dirlist_post_order) != 0 && bIncluded) {
                        // The entry is filled again because this second call, made after the
                        // folder's content, has to carry the post-order flag.
                        Fill(true, true);
                        if (VLResult r2 = Call(w, e); r2 != VLR_SUCCESS) return r2;
                    }
                }
            }
        } else if ((w.nOptions & dirlist_files) != 0 && bIncluded) {
            Fill(false, false);
            if (VLResult r = Call(w, e); r != VLR_SUCCESS) return r;
        }
        // Looked at once the entry and its subtree are done. The level ends with success, so the
        // level above continues with its own entry object.
        if (e.m_bStopListing) break;
    }
    return VLR_SUCCESS;
}

}  // namespace

// Despite its name it returns only when the walk is over; the callbacks run on the calling thread.
// nDepth is the depth given to the top folder's entries, and nMaxDepth is compared against it.
VLResult DirListAsyncEx(const VLFSContext& xFSContext, const VLStringWCHAR& sDirSpec, VLStringWCHAR sMask,
                        const VLStringWCHAR& sRootDirSpec, std::uint32_t nOptions, bool bRelativeNames,
                        std::uint32_t nMaxDepth, std::uint32_t nDepth, void* pCallbackList,
                        DirListCallback pfnCallback, std::uintptr_t nCallbackData) {
    if (!pfnCallback) return VLR_NULL_POINTER;
    if (sDirSpec.empty() || !xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    if (VLResult r = CheckContext(xFSContext); VLFailed(r)) return r;

    // Declared at function level, so the object lives until the walk has finished.
    os_windows::VLPrivilegeState xPrivState;
    if (VLResult r = LoadPrivileges(xPrivState, u"DirListAsyncEx"); VLFailed(r)) return r;
    xPrivState.EnablePrivilege(os_windows::lsa_privilege_backup);

    if ((nOptions & dirlist_case_sensitive) != 0 && (nOptions & dirlist_ignore_case) != 0)
        return VLR_INVALID_PARAMETER;
    Walk w(xFSContext);
    w.bIgnoreCase = (nOptions & dirlist_case_sensitive) == 0;
    // "*.*" counts as "everything", so names without a dot match as well.
    w.bMatchAll = sMask.empty() || CompareWStringNoCase(sMask, u"*.*") == 0;
    w.sMask = w.bMatchAll ? VLStringWCHAR(u"*") : sMask;
    w.bRelativeNames = bRelativeNames;
    w.nMaxDepth = nMaxDepth;
    w.pList = pCallbackList;
    w.pfn = pfnCallback;
    w.nData = nCallbackData;

    const VLStringWCHAR sDir = ConvertFSObjSpec(xFSContext, sDirSpec, false, false, false);
    if (sDir.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sRoot = sDir;
    if (!sRootDirSpec.empty()) {
        sRoot = ConvertFSObjSpec(xFSContext, sRootDirSpec, false, false, false);
        if (sRoot.empty()) return VLR_INVALID_PARAMETER;
    }
    // This option concerns the top folder only and cannot be combined with a separate root. It is
    // removed from the options, so callbacks do not see it. If the link check itself fails, the
    // open below decides.
    if ((nOptions & dirlist_refuse_reparse_top) != 0) {
        if (!sRootDirSpec.empty()) return VLR_INVALID_PARAMETER;
        nOptions &= ~dirlist_refuse_reparse_top;
        bool bLink = false;
        if (VLSucceeded(IsReparsePoint(sDir, xFSContext, bLink)) && bLink) return VLR_IS_A_LINK;
    }
    w.nOptions = nOptions;

    std::string sPath;
    if (VLResult r = NativePath(xFSContext, sDir, sPath); VLFailed(r)) return r;
    // Without O_NOFOLLOW a link given as the top folder is followed.
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const VLResult r = ErrnoResult(errno);
        // A missing top folder counts as an empty listing, not as an error.
        if (r == VLR_FILE_NOT_FOUND) return VLR_SUCCESS;
        if (r == VLR_ACCESS_DENIED) return (nOptions & dirlist_report_access_denied) != 0 ? r : VLR_SUCCESS;
        return r;
    }
    Ancestry xAncestry;
    return WalkLevel(w, fd, sDir, sRoot, nDepth, xAncestry);
}

VLResult CollectDirListEntry(const VLFSContext& xFSContext, VLDirListEntry& xEntry, std::uintptr_t /*nData*/,
                             void* pCallbackList) {
    if (!xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    auto* pList = static_cast<VLStringListW*>(pCallbackList);
    if (!pList) return VLR_NULL_POINTER;
    // With post-order on, a folder can arrive twice; taking just the first call keeps it in the
    // list once.
    if (xEntry.m_bPostOrder) return VLR_SUCCESS;
    // The bare name is enough when it is already a full spec, when the walk has one level, or when
    // the entry lies directly in the root.
    if (!xEntry.m_bRelativeNames || xEntry.m_nMaxDepth == 0 ||
        xEntry.m_sRootDirSpec.size() >= xEntry.m_sDirSpec.size()) {
        pList->push_back(xEntry.m_sName);
        return VLR_SUCCESS;
    }
    // Rebuilds the path below the root. Root "/a", folder "/a/b/c" and name "f": 2 characters are
    // skipped, then the separator, which gives "b/c/f". For root "/" the character after it is no
    // separator, so nothing more is skipped.
    std::size_t nSkip = xEntry.m_sRootDirSpec.size();
    if (nSkip < xEntry.m_sDirSpec.size() && xEntry.m_sDirSpec[nSkip] == xFSContext.GetPathSeparatorChar())
        ++nSkip;
    pList->push_back(xEntry.m_sDirSpec.substr(nSkip) + xFSContext.GetPathSeparator() + xEntry.m_sName);
    return VLR_SUCCESS;
}

// --- Whole-file readers ----------------------------------------------------------

namespace {

// Restores a stream position when it goes out of scope.
struct PositionGuard {
    std::FILE* p;
    std::uint64_t n = 0;
    bool bValid = false;
    // If the position cannot be read, the destructor leaves the stream where it is.
    explicit PositionGuard(std::FILE* f) : p(f) { bValid = FileTell(p, n) == VLR_SUCCESS; }
    ~PositionGuard() {
        if (bValid) FileSeek(p, static_cast<std::int64_t>(n), 0);
    }
};

// Leaves the stream at its end, so callers have to seek before they read.
VLResult SizeOf(std::FILE* p, std::uint64_t& nSize) {
    if (VLResult r = FileSeek(p, 0, 2); VLFailed(r)) return r;
    return FileTell(p, nSize);
}

// Reads from the current position to the end (nBytes measured), at most 2^32-1.
VLResult ReadRest(std::FILE* p, std::uint64_t nBytes, std::string& sOut) {
    sOut.clear();
    if (nBytes >= (1ull << 32)) return VLR_BUFFER_TOO_SMALL;
    if (nBytes == 0) return VLR_SUCCESS;
    sOut.resize(static_cast<std::size_t>(nBytes));
    std::size_t nRead = 0;
    const VLResult r = FileRead(sOut.data(), 1, sOut.size(), p, nRead);
    if (VLFailed(r)) {
        sOut.clear();
        return r;
    }
    // Fewer bytes than measured may arrive, for example when the file shrinks meanwhile; the text
    // is cut to what was read.
    sOut.resize(nRead);
    return VLR_SUCCESS;
}

}  // namespace

VLResult GetFileEncodingType(std::FILE* pFile, FileEncodingType& nType) {
    // Set first, so an early return or a failed read reports no encoding.
    nType = file_encoding_none;
    if (!pFile) return VLR_NULL_POINTER;
    PositionGuard g(pFile);
    std::uint64_t nSize = 0;
    if (VLResult r = SizeOf(pFile, nSize); VLFailed(r)) return r;
    if (nSize <= 1) return VLR_SUCCESS;
    unsigned char b[3] = {};
    std::size_t nRead = 0;
    if (VLResult r = FileSeek(pFile, 0, 0); VLFailed(r)) return r;
    // Reads one item of two bytes, so nRead is 1 when both arrived. The UTF-8 test below reads
    // three items of one byte and expects 3.
    if (VLResult r = FileRead(b, 2, 1, pFile, nRead); VLFailed(r)) return r;
    if (nRead == 1 && b[0] == 0xFF && b[1] == 0xFE) {
        nType = file_encoding_utf16le;
        return VLR_SUCCESS;
    }
    if (nRead == 1 && b[0] == 0xFE && b[1] == 0xFF) {
        nType = file_encoding_utf16be;
        return VLR_SUCCESS;
    }
    // Two bytes cannot hold the three-byte UTF-8 mark.
    if (nSize == 2) return VLR_SUCCESS;
    if (VLResult r = FileSeek(pFile, 0, 0); VLFailed(r)) return r;
    if (VLResult r = FileRead(b, 1, 3, pFile, nRead); VLFailed(r)) return r;
    if (nRead == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) nType = file_encoding_utf8;
    return VLR_SUCCESS;
}

// Moves to the offset that belongs to the encoding without looking at the bytes, so the caller
// must know that the mark is there. The position is read back to confirm the move.
VLResult SkipByteOrderMark(FileEncodingType nType, std::FILE* pFile) {
    if (!pFile) return VLR_NULL_POINTER;
    if (nType > file_encoding_utf16be) return VLR_INVALID_PARAMETER;
    const std::int64_t nOffset = nType == file_encoding_none ? 0 : nType == file_encoding_utf8 ? 3 : 2;
    if (VLResult r = FileSeek(pFile, nOffset, 0); VLFailed(r)) return VLR_IO_ERROR;
    std::uint64_t n = 0;
    if (VLFailed(FileTell(pFile, n)) || n != static_cast<std::uint64_t>(nOffset)) return VLR_IO_ERROR;
    return VLR_SUCCESS;
}

VLResult ReadWholeFile(std::string& sOut, std::FILE* pFile) {
    return ReadWholeFileNarrow(pFile, sOut, true);
}

// Without bFromStart the first three bytes are dropped unseen: a file of 10 bytes yields 7, one of
// 2 bytes an empty text.
VLResult ReadWholeFileNarrow(std::FILE* pFile, std::string& sOut, bool bFromStart) {
    sOut.clear();
    if (!pFile) return VLR_NULL_POINTER;
    PositionGuard g(pFile);
    std::uint64_t nSize = 0;
    if (VLResult r = SizeOf(pFile, nSize); VLFailed(r)) return r;
    const std::uint64_t nStart = bFromStart ? 0 : 3;
    if (VLResult r = SkipByteOrderMark(bFromStart ? file_encoding_none : file_encoding_utf8, pFile);
        VLFailed(r))
        return r;
    return ReadRest(pFile, nSize > nStart ? nSize - nStart : 0, sOut);
}

VLResult ReadWholeFileWide(std::FILE* pFile, VLStringWCHAR& sOut, FileEncodingType nType) {
    sOut.clear();
    if (!pFile) return VLR_NULL_POINTER;
    if (nType != file_encoding_utf16le && nType != file_encoding_utf16be) return VLR_INVALID_PARAMETER;
    PositionGuard g(pFile);
    std::uint64_t nSize = 0;
    if (VLResult r = SizeOf(pFile, nSize); VLFailed(r)) return r;
    if (VLResult r = SkipByteOrderMark(nType, pFile); VLFailed(r)) return r;
    const std::uint64_t nBytes = nSize > 2 ? nSize - 2 : 0;
    if (nBytes >= (1ull << 32)) return VLR_BUFFER_TOO_SMALL;
    // UTF-16 units take two bytes, so an odd rest is refused before it is read. The test is
    // repeated after the read, which may return fewer bytes.
    if (nBytes % 2 != 0) return VLR_BAD_ENCODING;
    std::string x;
    if (VLResult r = ReadRest(pFile, nBytes, x); VLFailed(r)) return r;
    if (x.size() % 2 != 0) return VLR_BAD_ENCODING;
    sOut.resize(x.size() / 2);
    for (std::size_t i = 0; i < sOut.size(); ++i) {
        // Joins each byte pair independently of the host's byte order. Bytes 41 00 as
        // little-endian and 00 41 as big-endian both give 0x0041.
        const auto lo = static_cast<unsigned char>(x[2 * i + (nType == file_encoding_utf16le ? 0 : 1)]);
        const auto hi = static_cast<unsigned char>(x[2 * i + (nType == file_encoding_utf16le ? 1 : 0)]);
        sOut[i] = static_cast<char16_t>(lo | (hi << 8));
    }
    return VLR_SUCCESS;
}

}  // namespace vl::fs
