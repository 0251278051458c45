#include "common/ext/vl_fs_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_path.h"

namespace vl::fs {

namespace {

VLResult ErrnoResult(int nErrno) {
    return TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(nErrno));
}

bool NativeSpec(const VLStringWCHAR& sSpec, std::string& sPath) {
    const VLStringWCHAR s = ConvertFSObjSpec(DefaultFSContext(), sSpec, false, true, false);
    sPath = WStringToUTF8(s);
    return !sPath.empty() && sPath.find('\0') == std::string::npos;
}

// Closes a descriptor on every path out.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

VLResult WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return ErrnoResult(errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return VLR_SUCCESS;
}

VLResult CopyData(int src, int dst) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t r = ::read(src, buffer.data(), buffer.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            return ErrnoResult(errno);
        }
        if (r == 0) return VLR_SUCCESS;
        const VLResult w = WriteAll(dst, buffer.data(), static_cast<std::size_t>(r));
        if (VLFailed(w)) return w;
    }
}

}  // namespace

VLResult CopySingleFile(const VLStringWCHAR& sSourceSpec, const VLStringWCHAR& sTargetSpec) {
    std::string sSource;
    std::string sTarget;
    if (!NativeSpec(sSourceSpec, sSource) || !NativeSpec(sTargetSpec, sTarget)) return VLR_INVALID_PARAMETER;
    if (sSource == sTarget) return VLR_INVALID_PARAMETER;

    struct stat stSource {};
    if (::lstat(sSource.c_str(), &stSource) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? VLR_FILE_NOT_FOUND : ErrnoResult(errno);
    }
    if (S_ISLNK(stSource.st_mode)) return VLR_IS_A_LINK;
    if (S_ISDIR(stSource.st_mode)) return VLR_PATH_EXISTS;
    if (!S_ISREG(stSource.st_mode)) return VLR_NOT_A_FILE;

    struct stat stTarget {};
    if (::lstat(sTarget.c_str(), &stTarget) == 0) {
        if (S_ISLNK(stTarget.st_mode)) return VLR_IS_A_LINK;
        if (S_ISDIR(stTarget.st_mode)) return VLR_PATH_EXISTS;
        // Two names of one file (a hard link): copying would empty it.
        if (stTarget.st_dev == stSource.st_dev && stTarget.st_ino == stSource.st_ino)
            return VLR_INVALID_PARAMETER;
    } else if (errno != ENOENT) {
        return ErrnoResult(errno);
    }

    FileDescriptor src;
    src.fd = ::open(sSource.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (src.fd < 0) return errno == ENOENT ? VLR_FILE_NOT_FOUND : ErrnoResult(errno);

    std::string sTemp = sTarget + ".tmp.XXXXXX";
    FileDescriptor dst;
    dst.fd = ::mkostemp(sTemp.data(), O_CLOEXEC);
    if (dst.fd < 0) return ErrnoResult(errno);

    VLResult r = CopyData(src.fd, dst.fd);
    if (VLSucceeded(r) && ::fchmod(dst.fd, stSource.st_mode & 07777) != 0) r = ErrnoResult(errno);
    if (VLSucceeded(r) && ::fsync(dst.fd) != 0) r = ErrnoResult(errno);
    if (VLSucceeded(r) && ::rename(sTemp.c_str(), sTarget.c_str()) != 0) r = ErrnoResult(errno);
    if (VLFailed(r)) {
        ::unlink(sTemp.c_str());
        return r;
    }
    // The rename itself must reach the disk before the caller removes the source.
    const std::string::size_type nSlash = sTarget.rfind('/');
    const std::string sFolder = nSlash == std::string::npos ? "."
                                : nSlash == 0               ? "/"
                                                            : sTarget.substr(0, nSlash);
    FileDescriptor dir;
    dir.fd = ::open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
    return VLR_SUCCESS;
}

}  // namespace vl::fs
