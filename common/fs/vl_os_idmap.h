// The identity map of file owners: POSIX uids and gids <-> SIDs.
//
// SID -> uid: the process token's user SID -> the effective uid; S-1-5-18 -> 0;
// S-1-22-1-N -> N; a domain account -> its uidNumber in the directory.
// SID -> gid: S-1-22-2-N -> N; S-1-5-32-544 -> 0; a domain group -> its
// gidNumber. uid -> SID: the directory account whose uidNumber it is, else
// S-1-22-1-uid; gid -> SID likewise with gidNumber and S-1-22-2-gid. Anything
// else is unmapped (the translated ERROR_NONE_MAPPED). Everyone, CREATOR OWNER
// and CREATOR GROUP are no ids: the ACL layer maps them.
//
// Directory answers come through the directory shim's Unix-id slot and are
// kept for a short time, keyed by SID and by id.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::os_windows {

VLResult GetUidFromSID(const VLStringWCHAR& sSID, std::uint32_t& nUid);
VLResult GetGidFromSID(const VLStringWCHAR& sSID, std::uint32_t& nGid);
VLResult GetSIDFromUid(std::uint32_t nUid, VLStringWCHAR& sSID);
VLResult GetSIDFromGid(std::uint32_t nGid, VLStringWCHAR& sSID);

// Forgets the directory answers (tests; after an account's ids changed).
void ClearIdentityMapCache();

}  // namespace vl::os_windows
