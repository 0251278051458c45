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
// refuses a file holding them that group or others may read). Every file is
// read and checked before the first one is written. The values are never
// printed.
#include <sys/stat.h>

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
        const VLResult r =
            vl::fs::WriteFileAtomicKeepingOwner(files[i], docs[i], owners[i].st_mode & S_IRWXU);
        vl::SecureClearString(docs[i]);
        if (r != 0) {
            std::fprintf(stderr, "qvkeys: cannot write %s (%d)\n", files[i].c_str(), static_cast<int>(r));
            status = 1;
        } else {
            std::printf("qvkeys: new Security values written to %s\n", files[i].c_str());
        }
    }
    if (status != 0) std::fputs("qvkeys: the files now hold different values; run again\n", stderr);
    return status;
}
