/*
 * Works out where an application's folder of a given kind lives and, on request, creates it. The
 * kind number picks a special folder, the cleaned name parts are appended one at a time through a
 * checked join, and odd kinds add a word such as "config". Log folders that are still absent are
 * remembered before the creation, because afterwards nothing tells new folders from old ones, and
 * only the remembered ones get the tighter mode.
 */
#include "common/fs/vl_fs_appdir.h"

#include <sys/stat.h>

#include <vector>

#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_internal.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"

namespace vl::fs {

namespace {

void SetLogFolderMode(const VLFSContext& x, const VLStringWCHAR& sSpec) {
    // chmod sets exactly 0750, since the umask does not apply to it; a spec without a native path
    // is skipped.
    std::string sPath;
    if (VLSucceeded(internal::NativePath(x, sSpec, sPath))) ::chmod(sPath.c_str(), 0750);
}

}  // namespace

VLResult GetApplicationDirSpec(const VLStringWCHAR& sComponentIn, const VLStringWCHAR& sSubFolderIn,
                               file_known_path nKind, bool bCreate, const VLStringWCHAR& sVendorIn,
                               const VLStringWCHAR& sProductIn, VLStringWCHAR& sFolderSpec) {
    // The cleaned copies are taken before the output is cleared, so one string may serve as both
    // an input and the output.
    const VLStringWCHAR sComponent = CollapseBlanks(TrimBlanks(sComponentIn));
    const VLStringWCHAR sSubFolder = CollapseBlanks(TrimBlanks(sSubFolderIn));
    const VLStringWCHAR sVendor = CollapseBlanks(TrimBlanks(sVendorIn));
    const VLStringWCHAR sProduct = CollapseBlanks(TrimBlanks(sProductIn));
    sFolderSpec.clear();

    const VLFSContext& x = DefaultFSContext();
    if (!x.IsValid()) return VLR_INVALID_PARAMETER;
    switch (x.GetType()) {
        case fs_context_type_windows:
            break;
        case fs_context_type_unix:
            return VLR_NOT_SUPPORTED;
        default:
            return VLR_INVALID_PARAMETER;
    }
    if (nKind < 1 || nKind > 18) return VLR_INVALID_PARAMETER;

    // Indexed by kind minus one, which the range check above keeps within 0 to 17. Kind 9 takes
    // entry 8, special folder 2, and below it word (9 - 1) / 2 = 4, "config".
    static constexpr fs_special_folder kSpecial[] = {1, 1, 3, 3, 4, 4, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2};
    VLStringWCHAR sSpec;
    if (VLResult r = GetSpecialFolderSpec(sSpec, kSpecial[nKind - 1]); VLFailed(r)) return r;

    // Outside text (an instance name) reaches the subfolder: every part must
    // be one name directly below the folder before it.
    auto Join = [&](const VLStringWCHAR& sPart) -> VLResult {
        if (sPart.empty()) return VLR_SUCCESS;
        VLStringWCHAR sOut;
        const VLResult r = CombineFSObjSpecChecked(sOut, sSpec, sPart, x);
        if (VLFailed(r)) return r;
        sSpec = sOut;
        return VLR_SUCCESS;
    };
    for (const VLStringWCHAR* p : {&sVendor, &sProduct, &sComponent}) {
        if (VLResult r = Join(*p); VLFailed(r)) return r;
    }
    // The log folders this call creates (the "log" folder and the subfolder
    // below it) are the owner's and the group's only, like the log files.
    const bool bLogKind = nKind >= file_known_path_user_log;
    std::vector<VLStringWCHAR> xLogFolders;
    auto NoteLogFolder = [&] {
        bool bThere = false, bLink = false;
        if (bLogKind && bCreate && VLSucceeded(DirExists(sSpec, x, bThere, bLink)) && !bThere)
            xLogFolders.push_back(sSpec);
    };
    if (nKind % 2 == 1) {
        static constexpr const char16_t* kWords[] = {u"bin",  u"bin",  u"bin", u"config", u"config",
                                                     u"data", u"data", u"log", u"log"};
        if (VLResult r = Join(kWords[(nKind - 1) / 2]); VLFailed(r)) return r;
        NoteLogFolder();
        if (nKind >= 7 && !sSubFolder.empty()) {
            if (VLResult r = Join(sSubFolder); VLFailed(r)) return r;
            NoteLogFolder();
        }
    } else {
        // Kinds 16 and 18 have no word folder, so the component's own folder is the one noted; for
        // kinds below 15 the call does nothing.
        NoteLogFolder();
    }

    sFolderSpec = sSpec;
    bool bExists = false, bIsReparsePoint = false;
    if (VLResult r = DirExists(sSpec, x, bExists, bIsReparsePoint); VLFailed(r)) return r;
    if (!bExists && bCreate) {
        if (VLResult r = CreateDir(x, sSpec, true); VLFailed(r)) return r;
        for (const VLStringWCHAR& sFolder : xLogFolders) SetLogFolderMode(x, sFolder);
        if (VLResult r = DirExists(sSpec, x, bExists, bIsReparsePoint); VLFailed(r)) return r;
        if (!bExists) return VLR_PATH_NOT_FOUND;
    }
    return VLR_SUCCESS;
}

}  // namespace vl::fs
