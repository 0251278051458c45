// The share provider: this host's Samba configuration stands in for the
// Windows share and DFS management calls.
//
// Shares are read from `testparm -s <conf>` (the configuration file is
// QV_SAMBA_CONF, default /etc/samba/smb.conf); the parsed configuration is
// kept and read again when the file's modification time changes. DFS
// namespaces are Samba's stand-alone msdfs roots: a share with
// "msdfs root = yes" (while "host msdfs" is on) whose links are the symbolic
// links below its folder with a target text "msdfs:srv\share[\path],...".
// Share permissions are read with `sharesec --viewsddl`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_os_acl.h"

namespace vl::fs::samba {

// Network-management statuses the provider answers with, as the Windows calls do.
inline constexpr std::uint32_t NERR_NetNameNotFound = 2310;
inline constexpr std::uint32_t ERROR_NOT_FOUND = 1168;

// System share types.
inline constexpr std::uint32_t STYPE_DISKTREE = 0;
inline constexpr std::uint32_t STYPE_PRINTQ = 1;
inline constexpr std::uint32_t STYPE_IPC_SPECIAL = 0x80000003;
// Share flags.
inline constexpr std::uint32_t SHI1005_FLAGS_DFS = 0x1;
inline constexpr std::uint32_t SHI1005_FLAGS_DFS_ROOT = 0x2;
inline constexpr std::uint32_t SHI1005_FLAGS_ACCESS_BASED_DIRECTORY_ENUM = 0x800;
// DFS target state: online.
inline constexpr std::uint32_t DFS_STORAGE_STATE_ONLINE = 0x2;

// The configuration file: QV_SAMBA_CONF, else /etc/samba/smb.conf.
std::string GetSambaConfigFile();

struct LocalShare {
    VLStringWCHAR sName;  // as configured
    VLStringWCHAR sPath;
    VLStringWCHAR sComment;
    std::uint32_t nType = STYPE_DISKTREE;
    std::uint32_t nMaxUses = 0xFFFFFFFF;  // "max connections = 0": unlimited
    std::uint32_t nFlags = 0;
};

// True when the server text names this host: IsLocalComputerName, the
// host's short name or the configuration's "netbios name" (leading
// backslashes ignored, any case).
bool IsThisServer(const VLStringWCHAR& sServer);
// The name this host goes by as a server: the configuration's "netbios name",
// else the host's short name, upper case.
VLStringWCHAR GetLocalServerName();

// "No such share" (network status 2310, translated: 88).
VLResult NoSuchShare();

// One share of this host (case-insensitive name). 0; NoSuchShare(); 54 when
// the configuration cannot be read.
VLResult GetLocalShare(const VLStringWCHAR& sShare, LocalShare& xOut);
// Every share of the configuration (IPC$ included).
VLResult GetLocalShares(std::vector<LocalShare>& xOut);

struct LocalDfsTarget {
    VLStringWCHAR sServer, sShare, sPath;
};
struct LocalDfsLink {
    VLStringWCHAR sPath;  // below the root, "\" between components
    std::vector<LocalDfsTarget> xTargets;
};
// The links of a namespace root share (a share with "msdfs root" while
// "host msdfs" is on): 0; NoSuchShare() when the name is no such root; 54
// when the configuration cannot be read.
VLResult GetLocalDfsLinks(const VLStringWCHAR& sRoot, LocalShare& xRootShare,
                          std::vector<LocalDfsLink>& xLinks);

// "msdfs:srv\share[\path],srv2\share2" -> targets; false when the text is
// not an msdfs link.
bool ParseMsdfsTarget(const std::string& sText, std::vector<LocalDfsTarget>& xOut);

// Parses an SDDL text into a DACL (owner, group and SACL parts ignored): 0;
// 45 for anything unreadable. bNullDACL is set for a text without "D:" (the
// list is then left empty: the caller's DACL reader decides).
VLResult ParseSDDLDACL(const VLStringWCHAR& sSDDL, os_windows::VLAccessControlList& xDACL, bool& bNullDACL);
// The share's permissions through sharesec: 0; 54 when reading is refused
// (Samba keeps the descriptors root-only); NoSuchShare(); 45 unreadable.
VLResult GetLocalShareSecurity(const VLStringWCHAR& sShare, os_windows::VLAccessControlList& xDACL,
                               bool& bNullDACL);

// Replaces the share's permissions through sharesec: 0; 54 when writing is
// refused; NoSuchShare(); 182 for an entry that is neither allow nor deny.
VLResult SetLocalShareSecurity(const VLStringWCHAR& sShare, const os_windows::VLAccessControlList& xDACL);

// Forgets the parsed configuration (tests that rewrite it within one second).
void ForgetSambaConfig();

}  // namespace vl::fs::samba
