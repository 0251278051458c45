// Local groups of a server: testing and adding members (the setup wizard puts
// the proxy account's group into a member server's built-in Administrators
// group). A named server is asked over SMB (vl_fs_smbclient.h) as the calling
// identity. This host has no local group a directory account could join
// (a DC keeps its built-in groups in the directory, other Linux hosts in
// /etc/group): 182 for it.
#pragma once

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::os_windows {

// bIsMember: the member's SID is among the group's direct members. The group
// may carry the exact domain part "BUILTIN\"; the member is "DOMAIN\name" or
// a SID text ("S-..." in any case), else 14.
VLResult IsMemberOfLocalGroup(const VLStringWCHAR& sServer, const VLStringWCHAR& sLocalGroup,
                              const VLStringWCHAR& sMember, bool& bIsMember);
// Adds the member unless it is a member already (then 0 and no change).
VLResult LocalGroupMemberAdd(const VLStringWCHAR& sServer, const VLStringWCHAR& sLocalGroup,
                             const VLStringWCHAR& sMember);

}  // namespace vl::os_windows
