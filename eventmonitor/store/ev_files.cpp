#include "eventmonitor/store/ev_files.h"

#include "common/core/vl_file_atomic.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/store/ev_write_retry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace vl::qv::event_monitor {

namespace {

bool NativeSpec(const VLStringWCHAR& sSpec, std::string& sPath) {
    sPath = WStringToUTF8(fs::ConvertFSObjSpec(fs::DefaultFSContext(), sSpec, false, true, false));
    return !sPath.empty() && sPath.find('\0') == std::string::npos;
}

// The open batch of this thread: its depth and what it changed unsynced
// since its last commit. A few paths are synced one by one; more cost one
// sync of their file system, cheaper than their fsyncs. A file's bytes are
// kept until they are durable: a failed sync may have dropped them from the
// page cache and reports that once, so the commit after it writes them again
// rather than syncing what is no longer there.
constexpr std::size_t kFewFiles = 2;
// Past this many bytes kept, the batch commits early: what a large batch
// (a replica's build) holds in memory stays bounded.
constexpr std::size_t kMaxKeptBytes = 8u << 20;
struct UnsyncedPath {
    std::string sPath;
    bool bFile = false;
    std::string sBytes;  // a file's
    ino_t nInode = 0;    // the file written; another there is another writer's
};
ino_t InodeOf(const std::string& sPath) {
    struct stat st {};
    return ::lstat(sPath.c_str(), &st) == 0 ? st.st_ino : 0;
}
thread_local int t_nBatchDepth = 0;
thread_local std::vector<UnsyncedPath> t_xUnsynced;
thread_local std::unordered_map<std::string, std::size_t> t_xUnsyncedAt;
thread_local std::size_t t_nKeptBytes = 0;
thread_local bool t_bRewrite = false;
VLResult CommitKept();

// A path whose contents or own entry this thread changed unsynced: a file
// written (with its bytes), a folder made, the folder a file was removed from.
// Past the bound the batch commits here, and again at each such change while
// that fails: the failure is the change's result (its writer tries it again
// or gives up the batch), and what is kept stays near the bound.
[[nodiscard]] VLResult NoteUnsynced(const std::string& sPath, const std::string* pBytes = nullptr) {
    if (t_nBatchDepth == 0) return VLR_SUCCESS;
    const auto [it, bNew] = t_xUnsyncedAt.try_emplace(sPath, t_xUnsynced.size());
    if (bNew) t_xUnsynced.push_back({sPath, false, {}, 0});
    UnsyncedPath& x = t_xUnsynced[it->second];
    if (pBytes != nullptr) {
        t_nKeptBytes = t_nKeptBytes - x.sBytes.size() + pBytes->size();
        x.bFile = true;
        x.sBytes = *pBytes;
        x.nInode = InodeOf(sPath);
    }
    return t_nKeptBytes > kMaxKeptBytes ? CommitKept() : VLR_SUCCESS;
}

std::string FolderOf(const std::string& sPath) {
    const std::size_t n = sPath.find_last_of('/');
    return n == std::string::npos ? "." : n == 0 ? "/" : sPath.substr(0, n);
}

VLResult MakeFolder(const std::string& sPath, int nDepth) {
    if (::mkdir(sPath.c_str(), 0755) == 0) return NoteUnsynced(sPath);
    const int nError = errno;
    if (nError == EEXIST) {
        struct stat st {};
        if (::stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return VLR_SUCCESS;
        return VLR_FILE_EXISTS;
    }
    const std::string sParent = FolderOf(sPath);
    // A missing parent is made once; a root that is missing ends it.
    if (nError != ENOENT || nDepth > 64 || sParent == sPath || sParent == "/" || sParent == ".")
        return TranslateOSStatus(OSStatusErrno, nError);
    if (VLResult r = MakeFolder(sParent, nDepth + 1); VLFailed(r)) return r;
    if (::mkdir(sPath.c_str(), 0755) == 0 || errno == EEXIST) return NoteUnsynced(sPath);
    return TranslateOSStatus(OSStatusErrno, errno);
}

}  // namespace

bool NativeStorePath(const VLStringWCHAR& sFileSpec, std::string& sPath) {
    return NativeSpec(sFileSpec, sPath);
}

VLResult ReadStoreFile(const VLStringWCHAR& sFileSpec, std::string& sBytes) {
    sBytes.clear();
    std::string sPath;
    if (!NativeSpec(sFileSpec, sPath)) return VLR_INVALID_PARAMETER;
    return fs::ReadWholeFile(sPath, sBytes, kMaxStoreFileSize);
}

VLResult WriteStoreFile(const VLStringWCHAR& sFileSpec, const std::string& sBytes) {
    std::string sPath;
    if (!NativeSpec(sFileSpec, sPath)) return VLR_INVALID_PARAMETER;
    if (const VLResult r = StoreWriteFault(sPath); VLFailed(r)) return r;
    if (t_nBatchDepth == 0) return NoteStoreWriteResult(fs::WriteFileAtomic(sPath, sBytes, 0600));
    const VLResult r = NoteStoreWriteResult(fs::WriteFileAtomicUnsynced(sPath, sBytes, 0600));
    return VLSucceeded(r) ? NoteUnsynced(sPath, &sBytes) : r;
}

VLResult MakeStoreFolder(const VLStringWCHAR& sFolder) {
    std::string sPath;
    if (!NativeSpec(sFolder, sPath)) return VLR_INVALID_PARAMETER;
    while (sPath.size() > 1 && sPath.back() == '/') sPath.pop_back();
    return NoteStoreWriteResult(MakeFolder(sPath, 0));
}

VLResult RemoveStoreFile(const VLStringWCHAR& sFileSpec) {
    std::string sPath;
    if (!NativeSpec(sFileSpec, sPath)) return VLR_INVALID_PARAMETER;
    if (::unlink(sPath.c_str()) == 0) return NoteUnsynced(FolderOf(sPath));
    // Not there (or a folder, which is no file): nothing to do.
    if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) return VLR_SUCCESS;
    // A refusal: the removal that resets the file's security once.
    if (errno != EACCES && errno != EPERM)
        return NoteStoreWriteResult(TranslateOSStatus(OSStatusErrno, errno));
    const VLResult r =
        NoteStoreWriteResult(fs::RemoveFile(fs::DefaultFSContext(), sFileSpec, kRemoveResettingSecurity));
    return VLSucceeded(r) ? NoteUnsynced(FolderOf(sPath)) : r;
}

bool IsStoreFileThere(const VLStringWCHAR& sFileSpec) {
    fs::VLFSObjExistsInfo xInfo;
    return VLSucceeded(fs::FSObjExists(fs::DefaultFSContext(), xInfo, sFileSpec)) && xInfo.m_bExists &&
           !xInfo.m_bIsDirectory;
}

VLResult ListStoreFiles(const VLStringWCHAR& sFolder, const VLStringWCHAR& sMask, VLStringListW& xFiles) {
    xFiles.clear();
    const VLResult r = fs::DirList(sFolder, sMask, xFiles);
    std::sort(xFiles.begin(), xFiles.end(),
              [](const VLStringWCHAR& a, const VLStringWCHAR& b) { return CompareWString(a, b) < 0; });
    return r;
}

VLResult MoveStoreFileInto(const VLStringWCHAR& sFileSpec, const VLStringWCHAR& sFolder) {
    std::string sFrom, sDir;
    if (!NativeSpec(sFileSpec, sFrom) || !NativeSpec(sFolder, sDir)) return VLR_INVALID_PARAMETER;
    if (::mkdir(sDir.c_str(), 0700) != 0 && errno != EEXIST) return TranslateOSStatus(OSStatusErrno, errno);
    const std::string sTo = sDir + "/" + sFrom.substr(sFrom.rfind('/') + 1);
    // link + unlink: a name already in the folder is never replaced.
    if (::link(sFrom.c_str(), sTo.c_str()) != 0) return TranslateOSStatus(OSStatusErrno, errno);
    if (::unlink(sFrom.c_str()) != 0) return TranslateOSStatus(OSStatusErrno, errno);
    return VLR_SUCCESS;
}

std::uint64_t LeadingDecimal(std::string_view sText) {
    std::uint64_t v = 0;
    for (const char c : sText) {
        if (c < '0' || c > '9') break;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (~0ull - d) / 10) return ~0ull;
        v = v * 10 + d;
    }
    return v;
}

bool RemoveEntryFile(const VLStringWCHAR& sFolder, const char16_t* pszPrefix, std::uint64_t nSequence) {
    const VLStringWCHAR sFile = MakeEntryFileSpec(sFolder, pszPrefix, nSequence);
    return !IsStoreFileThere(sFile) || VLSucceeded(fs::RemoveFile(fs::DefaultFSContext(), sFile, 1));
}

bool ReadMarkFile(const VLStringWCHAR& sFileSpec, std::uint64_t nUnset, std::uint64_t& nMark) {
    if (sFileSpec.empty()) return false;
    if (!IsStoreFileThere(sFileSpec)) {
        nMark = nUnset;
        return true;
    }
    std::string sText;
    if (VLFailed(ReadStoreFile(sFileSpec, sText))) return false;
    nMark = LeadingDecimal(sText);
    return true;
}

bool WriteMarkFile(const VLStringWCHAR& sFileSpec, std::uint64_t nUnset, std::uint64_t nMark) {
    if (sFileSpec.empty()) return false;
    if (nMark == nUnset) return true;
    return VLSucceeded(WriteStoreFile(sFileSpec, std::to_string(nMark)));
}

VLResult SyncStoreFolder(const VLStringWCHAR& sFolder) {
    std::string sPath;
    if (!NativeSpec(sFolder, sPath)) return VLR_INVALID_PARAMETER;
    return fs::SyncFileSystemOf(sPath);
}

VLResult SyncStoreFolderEntries(const VLStringWCHAR& sFolder) {
    std::string sPath;
    if (!NativeSpec(sFolder, sPath)) return VLR_INVALID_PARAMETER;
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return NoteStoreWriteResult(TranslateOSStatus(OSStatusErrno, errno));
    const int rc = ::fsync(fd);
    const int nError = errno;
    ::close(fd);
    return rc == 0 ? VLR_SUCCESS : NoteStoreWriteResult(TranslateOSStatus(OSStatusErrno, nError));
}

StoreWriteBatch::StoreWriteBatch() {
    ++t_nBatchDepth;
}

StoreWriteBatch::~StoreWriteBatch() {
    --t_nBatchDepth;
}

namespace {

// After a failed sync: each kept file still the one this thread wrote is
// written again (a file removed or replaced since is its remover's or
// writer's).
VLResult RewriteKept() {
    for (UnsyncedPath& x : t_xUnsynced) {
        if (!x.bFile || x.nInode == 0 || InodeOf(x.sPath) != x.nInode) continue;
        if (const VLResult r = StoreWriteFault(x.sPath); VLFailed(r)) return r;
        if (const VLResult r = NoteStoreWriteResult(fs::WriteFileAtomicUnsynced(x.sPath, x.sBytes, 0600));
            VLFailed(r))
            return r;
        x.nInode = InodeOf(x.sPath);
    }
    return VLR_SUCCESS;
}

VLResult SyncKept() {
    if (t_xUnsynced.size() <= kFewFiles) {
        for (const UnsyncedPath& x : t_xUnsynced) {
            if (const VLResult r = StoreWriteFault(x.sPath); VLFailed(r)) return r;
            if (const VLResult r = NoteStoreWriteResult(fs::SyncFileAndFolder(x.sPath)); VLFailed(r))
                return r;
        }
        return VLR_SUCCESS;
    }
    const std::string sFolder = FolderOf(t_xUnsynced.back().sPath);
    if (const VLResult r = StoreWriteFault(sFolder); VLFailed(r)) return r;
    return NoteStoreWriteResult(fs::SyncFileSystemOf(sFolder));
}

VLResult CommitKept() {
    if (t_xUnsynced.empty()) return VLR_SUCCESS;
    if (t_bRewrite)
        if (const VLResult r = RewriteKept(); VLFailed(r)) return r;
    // What a failed sync left stays kept, and is written again first.
    if (const VLResult r = SyncKept(); VLFailed(r)) {
        t_bRewrite = true;
        return r;
    }
    t_xUnsynced.clear();
    t_xUnsyncedAt.clear();
    t_nKeptBytes = 0;
    t_bRewrite = false;
    return VLR_SUCCESS;
}

}  // namespace

bool CommitStoreWrites() {
    return VLSucceeded(CommitKept());
}

}  // namespace vl::qv::event_monitor
