// Where a backfill report may be written. The report name arrives with the
// request from the web interface, so it is held to a file directly inside one
// of the engine's report folders (actions, connection checks) before anything
// is opened.
#pragma once

#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::event {

// 0 when sReportName is an absolute path of a file directly inside one of
// vFolders: no "." or ".." component, the containing folder resolves (links
// followed) to the folder itself, and the name, when it exists, is a regular
// file and not a link. Otherwise VLR_INVALID_DATA.
VLResult CheckBackfillReportPath(const VLStringWCHAR& sReportName,
                                 const std::vector<VLStringWCHAR>& vFolders);

}  // namespace vl::qv::event
