// Share trustees: who a share's own permissions (not the file system's) grant
// or deny anything, and the classic share rights one trustee holds. The
// permissions are those Samba keeps for this host's shares (sharesec);
// another server's shares give 182.
#pragma once

#include <set>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::fs_windows {

// The trustees of the share named by a UNC path, as distinguished names; a
// SID that does not convert is listed as "*" and the name it was left as.
VLResult GetShareTrustees(const VLStringWCHAR& sSharePath, std::set<VLStringWCHAR>& xTrustees);
// "F", "C", "R" and "*" of the trustee's allowed rights less its denied ones.
VLResult GetShareTrusteeRightsAssigned(VLStringWCHAR& sRights, const VLStringWCHAR& sSharePath,
                                       const VLStringWCHAR& sTrustee);

}  // namespace vl::fs_windows
