// Share trustees: who a share's own permissions (not the file system's) grant
// or deny anything, and the classic share rights one trustee holds; and
// replacing those permissions. The permissions of this host's shares are
// those Samba keeps (sharesec); another server's are read and written over
// SMB as the calling identity (level 502 / 1501 of the share calls).
#pragma once

#include <set>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_os_acl.h"

namespace vl::fs_windows {

// The trustees of the share named by a UNC path, as distinguished names; a
// SID that does not convert is listed as "*" and the name it was left as.
VLResult GetShareTrustees(const VLStringWCHAR& sSharePath, std::set<VLStringWCHAR>& xTrustees);
// "F", "C", "R" and "*" of the trustee's allowed rights less its denied ones.
VLResult GetShareTrusteeRightsAssigned(VLStringWCHAR& sRights, const VLStringWCHAR& sSharePath,
                                       const VLStringWCHAR& sTrustee);

// Replaces the DACL of the share named by a UNC path (14 for anything else or
// a list that is no DACL).
VLResult SetShareDACL(const VLStringWCHAR& sSharePath, const vl::os_windows::VLAccessControlList& xDACL);

}  // namespace vl::fs_windows
