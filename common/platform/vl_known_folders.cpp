#include "common/platform/vl_known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace vl::os_windows {
namespace {

VLResult ErrnoResult(int e) { return TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(e)); }

void TrimTrailingSlashes(std::string& s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
}

VLResult ExecutableFolder(std::string& sOut) {
    std::vector<char> x(4096);
    while (true) {
        const ssize_t n = ::readlink("/proc/self/exe", x.data(), x.size());
        if (n < 0) return ErrnoResult(errno);
        if (static_cast<std::size_t>(n) < x.size()) {
            std::string s(x.data(), static_cast<std::size_t>(n));
            const std::size_t nSlash = s.rfind('/');
            if (nSlash == std::string::npos) return VLR_INVALID_DATA;
            sOut = nSlash == 0 ? "/" : s.substr(0, nSlash);
            return VLR_SUCCESS;
        }
        if (x.size() >= (1u << 20)) return VLR_BUFFER_TOO_SMALL;
        x.resize(x.size() * 2);
    }
}

VLResult UserDataFolder(std::string& sOut) {
    if (const char* p = std::getenv("XDG_DATA_HOME"); p != nullptr && p[0] == '/') {
        sOut = p;
        return VLR_SUCCESS;
    }
    std::string sHome;
    if (const char* p = std::getenv("HOME"); p != nullptr && p[0] == '/') {
        sHome = p;
    } else {
        struct passwd pw {};
        struct passwd* pResult = nullptr;
        std::vector<char> buf(16384);
        const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &pResult);
        if (rc != 0) return ErrnoResult(rc);
        if (!pResult || !pw.pw_dir || pw.pw_dir[0] != '/') return ErrnoResult(ENOENT);
        sHome = pw.pw_dir;
    }
    TrimTrailingSlashes(sHome);
    sOut = (sHome == "/" ? "" : sHome) + "/.local/share";
    return VLR_SUCCESS;
}

}  // namespace

VLResult GetKnownFolderRoot(VLStringWCHAR& sRoot) {
    sRoot.clear();
    const char* p = std::getenv(kKnownFolderRootVariable);
    if (!p || !*p) return VLR_SUCCESS;
    std::string s = p;
    if (s[0] != '/') return VLR_INVALID_PARAMETER;
    TrimTrailingSlashes(s);
    if (s == "/") s.clear();
    sRoot = UTF8ToWString(s);
    return VLR_SUCCESS;
}

VLResult GetKnownFolderPath(std::uint32_t nKind, VLStringWCHAR& sPath) {
    sPath.clear();
    VLStringWCHAR sRoot;
    if (VLResult r = GetKnownFolderRoot(sRoot); VLFailed(r)) return r;
    std::string sFolder;
    switch (nKind) {
        case known_folder_user_app_data:
            if (VLResult r = UserDataFolder(sFolder); VLFailed(r)) return r;
            break;
        case known_folder_common_app_data: sFolder = "/var/opt"; break;
        case known_folder_program_files:
        case known_folder_program_files_x86:
            if (VLResult r = ExecutableFolder(sFolder); VLFailed(r)) return r;
            break;
        default: return VLR_INVALID_PARAMETER;
    }
    TrimTrailingSlashes(sFolder);
    if (sFolder == "/") sFolder.clear();
    sPath = sRoot + UTF8ToWString(sFolder);
    if (sPath.empty()) sPath = u"/";
    return VLR_SUCCESS;
}

}  // namespace vl::os_windows
