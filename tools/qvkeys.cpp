// qvkeys: writes the deployment's own message-signature keys and
// salt-derivation constants into the Config/Security element of the engine's
// and the event monitors' configuration files (qvengine.cfg, qvevent.cfg).
//
//   qvkeys FILE...               fresh random values, the same into every file
//   qvkeys --from SOURCE FILE... the values of SOURCE's Security element
//
// The engine and every event monitor must hold the same values: name all their
// files at once, or copy the engine's values to a monitor added later with
// --from. Only the Security element changes (an Identity already in a file is
// kept when fresh values are written); the rest of each file stays byte for
// byte. Each file is replaced atomically by one with the old file's owner
// and group, so that a service running as its own account still reads it,
// and the owner's part of its mode only: the values are secrets (the engine
// refuses a file holding them that group or others may read). Every file is read and checked before the first one is written. The
// values are never printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/core/vl_file_atomic.h"
#include "common/core/vl_string.h"
#include "common/net/vl_security_settings.h"

namespace {

using vl::VLResult;

int Usage() {
    std::fputs("usage: qvkeys FILE...\n       qvkeys --from SOURCE FILE...\n", stderr);
    return 2;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces the file at path with bytes through a temporary file in its
// folder that gets the old file's owner and group, and the owner's bits of
// its mode, before it takes the old one's place (fsynced, then the folder).
// 0 or the errno of the failed step; the old file is untouched on failure.
int ReplaceKeepingOwner(const std::string& path, const std::string& bytes, const struct stat& old) {
    std::string temp = path + ".tmp.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    const auto fail = [&](bool open) {
        const int error = errno;
        if (open) ::close(fd);
        ::unlink(temp.c_str());
        return error;
    };
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return fail(true);
    if (::fchmod(fd, old.st_mode & S_IRWXU) != 0) return fail(true);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return fail(true);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(true);
    if (::close(fd) != 0) return fail(false);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(false);
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files(argv + 1, argv + argc);
    std::string source;
    if (!files.empty() && files[0] == "--from") {
        if (files.size() < 3) return Usage();
        source = files[1];
        files.erase(files.begin(), files.begin() + 2);
    }
    if (files.empty() || files[0].starts_with("-")) return Usage();

    vl::VLSecuritySettings values;
    if (!source.empty()) {
        const VLResult r = vl::LoadSecuritySettings(source, values);
        if (r != 0) {
            std::fprintf(stderr, "qvkeys: cannot read %s (%d)\n", source.c_str(), static_cast<int>(r));
            return 1;
        }
        if (!vl::HoldsOwnSecrets(values)) {
            std::fprintf(stderr, "qvkeys: %s has no complete Security element\n", source.c_str());
            return 1;
        }
    } else if (vl::GenerateSecuritySettings(values) != 0) {
        std::fputs("qvkeys: the system's random source failed\n", stderr);
        return 1;
    }

    // Every file is read and spliced before the first is written, so a bad
    // name leaves all of them as they were.
    std::vector<std::string> docs(files.size());
    std::vector<struct stat> owners(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const VLResult r = vl::fs::ReadWholeFile(files[i], docs[i], vl::kMaxConfigFileSize);
        std::string error;
        if (r != 0) {
            std::fprintf(stderr, "qvkeys: cannot read %s (%d)\n", files[i].c_str(), static_cast<int>(r));
        } else if (::stat(files[i].c_str(), &owners[i]) != 0) {
            std::fprintf(stderr, "qvkeys: cannot read the owner of %s (%s)\n", files[i].c_str(),
                         std::strerror(errno));
        } else if (!vl::SpliceSecurityElement(docs[i], values, error)) {
            std::fprintf(stderr, "qvkeys: %s: %s\n", files[i].c_str(), error.c_str());
        } else {
            continue;
        }
        for (std::string& doc : docs) vl::SecureClearString(doc);
        return 1;
    }
    int status = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const int error = ReplaceKeepingOwner(files[i], docs[i], owners[i]);
        vl::SecureClearString(docs[i]);
        if (error != 0) {
            std::fprintf(stderr, "qvkeys: cannot write %s (%s)\n", files[i].c_str(), std::strerror(error));
            status = 1;
        } else {
            std::printf("qvkeys: new Security values written to %s\n", files[i].c_str());
        }
    }
    if (status != 0) std::fputs("qvkeys: the files now hold different values; run again\n", stderr);
    return status;
}
