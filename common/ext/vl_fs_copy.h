// Copying one file's data onto another path.
#pragma once

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::fs {

// Copies the source file's bytes (and its permission bits) to the target on
// the default context, replacing an existing target atomically: the data goes
// to a temporary file in the target's folder, is flushed to disk and renamed
// over the target, so a crash leaves the old target or the new one, never a
// part. 14 for an empty spec or source and target naming the same file; 53
// missing source; 223 a link at either path; 27 a folder at either path;
// other failures are the translated errno of the failing call.
VLResult CopySingleFile(const VLStringWCHAR& sSourceSpec, const VLStringWCHAR& sTargetSpec);

}  // namespace vl::fs
