/*
 * Turns a folder kind into an absolute path by putting the optional QV_ROOT prefix before a base
 * folder. The base comes from the environment, the user database, a fixed path or the executable's
 * location. Both halves lose their trailing slashes before they are joined.
 */
#include "common/platform/vl_known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/platform/vl_os_info.h"

namespace vl::os_windows {
namespace {

// Every trailing "/" goes, so that "/" itself becomes empty and the parts
// join with "/".
VLStringWCHAR& DropTrailingSlashes(VLStringWCHAR& s) {
    return TrimTrailingChar(s, u'/');
}

// A program directly below "/" gives an empty folder, which GetKnownFolderPath turns back into "/"
// when there is no root prefix.
VLResult ExecutableFolder(VLStringWCHAR& sOut) {
    VLStringWCHAR sProgram;
    if (VLResult r = GetModuleFileSpec(sProgram); VLFailed(r)) return r;
    const std::size_t nSlash = sProgram.rfind(u'/');
    if (nSlash == VLStringWCHAR::npos) return VLR_INVALID_DATA;
    sOut = sProgram.substr(0, nSlash);
    return VLR_SUCCESS;
}

VLResult UserDataFolder(VLStringWCHAR& sOut) {
    // A relative value is ignored, not reported, and the home folder is used instead.
    if (const char* p = std::getenv("XDG_DATA_HOME"); p != nullptr && p[0] == '/') {
        sOut = UTF8ToWString(p);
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
        // An unknown user is no error to getpwuid_r: it returns 0 with a null result, reported
        // here as ENOENT.
        if (!pResult || !pw.pw_dir || pw.pw_dir[0] != '/') return ErrnoResult(ENOENT);
        sHome = pw.pw_dir;
    }
    sOut = UTF8ToWString(sHome);
    // The helper returns its argument by reference, so this appends to sOut itself; a home of "/"
    // gives "/.local/share".
    DropTrailingSlashes(sOut) += u"/.local/share";
    return VLR_SUCCESS;
}

}  // namespace

VLResult GetKnownFolderRoot(VLStringWCHAR& sRoot) {
    sRoot.clear();
    const char* p = std::getenv(kKnownFolderRootVariable);
    if (!p || !*p) return VLR_SUCCESS;
    if (p[0] != '/') return VLR_INVALID_PARAMETER;
    sRoot = UTF8ToWString(p);
    DropTrailingSlashes(sRoot);
    return VLR_SUCCESS;
}

VLResult GetKnownFolderPath(std::uint32_t nKind, VLStringWCHAR& sPath) {
    sPath.clear();
    VLStringWCHAR sRoot;
    if (VLResult r = GetKnownFolderRoot(sRoot); VLFailed(r)) return r;
    VLStringWCHAR sFolder;
    switch (nKind) {
        case known_folder_user_app_data:
            if (VLResult r = UserDataFolder(sFolder); VLFailed(r)) return r;
            break;
        case known_folder_common_app_data:
            sFolder = u"/var/opt";
            break;
        case known_folder_program_files:
        case known_folder_program_files_x86:
            if (VLResult r = ExecutableFolder(sFolder); VLFailed(r)) return r;
            break;
        default:
            return VLR_INVALID_PARAMETER;
    }
    sPath = sRoot + DropTrailingSlashes(sFolder);
    // Both halves are empty when the folder is "/" and no root is set.
    if (sPath.empty()) sPath.push_back(u'/');
    return VLR_SUCCESS;
}

}  // namespace vl::os_windows
