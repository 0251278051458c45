/*
 * Decides whether a report name may be used, checking its spelling first and the file system after
 * that, and opens nothing itself.
 */
#include "engine/events/qv_backfill_report_path.h"

#include <filesystem>
#include <system_error>

namespace vl::qv::event {
namespace {

namespace fs = std::filesystem;

fs::path ToPath(const VLStringWCHAR& s) {
    return fs::path(MakeUTF8String(s.c_str()));
}

}  // namespace

VLResult CheckBackfillReportPath(const VLStringWCHAR& sReportName,
                                 const std::vector<VLStringWCHAR>& vFolders) {
    const fs::path xReport = ToPath(sReportName);
    if (sReportName.empty() || !xReport.is_absolute() || !xReport.has_filename()) {
        return VLR_INVALID_DATA;
    }
    // The components are compared one by one, so "a..b.xml" passes while "/x/../y.xml" is refused,
    // even where it would resolve into a folder.
    for (const fs::path& xPart : xReport) {
        if (xPart == "." || xPart == "..") {
            return VLR_INVALID_DATA;
        }
    }

    std::error_code ec;
    const fs::path xParent = fs::canonical(xReport.parent_path(), ec);
    if (ec) {
        return VLR_INVALID_DATA;
    }
    bool bInside = false;
    for (const VLStringWCHAR& sFolder : vFolders) {
        if (sFolder.empty()) {
            continue;
        }
        // A folder that does not resolve is skipped and the others still count; ec is set anew by
        // each call.
        const fs::path xFolder = fs::canonical(ToPath(sFolder), ec);
        if (!ec && xFolder == xParent) {
            bInside = true;
            break;
        }
    }
    if (!bInside) {
        return VLR_INVALID_DATA;
    }

    // A link in the folder could lead the writes anywhere.
    const fs::file_status xStatus = fs::symlink_status(xReport, ec);
    // A new report's missing file may set ec too, so not_found passes and other errors refuse.
    if (ec && xStatus.type() != fs::file_type::not_found) {
        return VLR_INVALID_DATA;
    }
    if (xStatus.type() != fs::file_type::not_found && xStatus.type() != fs::file_type::regular) {
        return VLR_INVALID_DATA;
    }
    return VLR_SUCCESS;
}

}  // namespace vl::qv::event
