/*
 * Replaces whole files by writing a temporary file and renaming it, and reads whole files up to a
 * limit. The three writers share one routine and differ only in whether it syncs and whether it
 * keeps the old file's owner. A file written without syncing needs one of the two sync functions
 * afterwards to survive a power loss. Failed system calls pass through one errno translation, and
 * each fsync or syncfs adds to a process-wide counter.
 */
#include "common/core/vl_file_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace vl::fs {

namespace {

// Relaxed ordering is enough, since no other data depends on the count. It is raised before the
// call, so failed syncs count too.
std::atomic<std::uint64_t> g_nSyncs{0};

int CountedFsync(int fd) {
    g_nSyncs.fetch_add(1, std::memory_order_relaxed);
    return ::fsync(fd);
}

// An errno that translates to success becomes a general I/O error, so a failed call is never
// reported as success.
VLResult ErrnoResult(int error) {
    const VLResult r = TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(error));
    return r == VLR_SUCCESS ? VLR_IO_ERROR : r;
}

// The folder to sync after a rename: "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// write may take only part of the data: if 4 of 10 bytes go out, the next turn writes the other 6.
// Returns false with errno set, which the caller reads.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of nothing sets no errno, so one is supplied here; it also keeps the loop from
        // spinning.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

VLResult Replace(const std::string& path, const std::string& bytes, mode_t mode, bool durable,
                 bool keepOwner = false) {
    // An embedded NUL would cut the name short at c_str() and replace a different file.
    if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos)
        return VLR_INVALID_PARAMETER;

    // The temporary file shares the target's folder because rename works only within one file
    // system.
    std::string tempName = path + ".tmp.XXXXXX";
    std::vector<char> temp(tempName.begin(), tempName.end());
    temp.push_back('\0');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return ErrnoResult(errno);
    tempName.assign(temp.data());

    // The error comes in by value, before close and unlink can change errno. After a failed close
    // the descriptor must not be closed again, so open is false from there on.
    auto fail = [&](int error, bool open) {
        if (open) ::close(fd);
        ::unlink(tempName.c_str());
        return ErrnoResult(error);
    };

    // The owner is set before the mode, since a change of owner can clear mode bits. When there is
    // no old file, the new one keeps the creating process's owner.
    if (keepOwner) {
        struct stat old {};
        if (::stat(path.c_str(), &old) == 0) {
            if (::fchown(fd, old.st_uid, old.st_gid) != 0) return fail(errno, true);
        } else if (errno != ENOENT) {
            return fail(errno, true);
        }
    }
    // mkostemp creates the file as 0600; fchmod sets the exact mode, unaffected by the umask.
    if (::fchmod(fd, mode) != 0) return fail(errno, true);
    if (!WriteAll(fd, bytes.data(), bytes.size())) return fail(errno, true);
    // The contents must reach the disk before the rename, or a crash could leave the path naming
    // an incomplete file.
    if (durable && CountedFsync(fd) != 0) return fail(errno, true);
    if (::close(fd) != 0) return fail(errno, false);
    if (::rename(tempName.c_str(), path.c_str()) != 0) return fail(errno, false);
    if (!durable) return VLR_SUCCESS;

    // Make the rename itself durable.
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        CountedFsync(dir);
        ::close(dir);
    }
    return VLR_SUCCESS;
}

}  // namespace

VLResult WriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
    return Replace(path, bytes, mode, true);
}

VLResult WriteFileAtomicKeepingOwner(const std::string& path, const std::string& bytes, mode_t mode) {
    return Replace(path, bytes, mode, true, true);
}

VLResult WriteFileAtomicUnsynced(const std::string& path, const std::string& bytes, mode_t mode) {
    return Replace(path, bytes, mode, false);
}

VLResult SyncFileSystemOf(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return VLR_INVALID_PARAMETER;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ErrnoResult(errno);
    g_nSyncs.fetch_add(1, std::memory_order_relaxed);
    const int rc = ::syncfs(fd);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return rc == 0 ? VLR_SUCCESS : ErrnoResult(error);
}

VLResult SyncFileAndFolder(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return VLR_INVALID_PARAMETER;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? VLR_SUCCESS : ErrnoResult(errno);
    const int rc = CountedFsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) return ErrnoResult(error);
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return ErrnoResult(errno);
    const int rcDir = CountedFsync(dir);
    const int errorDir = errno;
    ::close(dir);
    return rcDir == 0 ? VLR_SUCCESS : ErrnoResult(errorDir);
}

std::uint64_t SyncsMade() {
    return g_nSyncs.load(std::memory_order_relaxed);
}

VLResult ReadWholeFile(const std::string& path, std::string& bytes, std::uint64_t limit) {
    bytes.clear();
    if (path.empty() || path.find('\0') != std::string::npos) return VLR_INVALID_PARAMETER;
    // Non-blocking so that a FIFO at the path cannot stall the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // ENOTDIR means a part of the path is not a folder, so the file cannot exist either.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? VLR_FILE_NOT_FOUND : ErrnoResult(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return ErrnoResult(error);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return VLR_FILE_NOT_FOUND;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return VLR_NOT_A_FILE;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return VLR_FILE_SIZE_INVALID;
    }
    // Collected in a local string, so the caller's bytes stay empty on every failure.
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    // Reads to the end of the file rather than to st_size, which is only a hint for the
    // reservation.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return ErrnoResult(error);
        }
        if (n == 0) break;
        // The file may grow while it is read: keep the limit.
        if (data.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return VLR_FILE_SIZE_INVALID;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    bytes = std::move(data);
    return VLR_SUCCESS;
}

}  // namespace vl::fs
