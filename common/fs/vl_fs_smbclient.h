// Another server's shares and local groups over SMB, as the calling identity.
//
// Share lists, share information and share flags, and adding a member to a
// local group go through Samba's libnetapi. Samba 4.17's libnetapi cannot
// read or write a share's security descriptor (levels 502 and 1501 answer
// "not supported") nor list a local group's members (NetLocalGroupGetMembers
// answers "not supported" at every level); those three go through Samba's
// own DCE/RPC client (srvsvc NetShareGetInfo 502 / NetShareSetInfo 1501,
// samr GetMembersInAlias, netdfs) in Debian's python3-samba, run as an
// isolated helper that reads the credentials on its standard input.
//
// Every call first checks that the server answers SMB (a negotiation within
// 20 s); a server that does not is "bad network path" (53), its time-out
// logged. Each libnetapi call runs in qvsmbcall, a program of ours started
// afresh beside the running executable (libnetapi's state is process-wide),
// so calls to different servers never wait for one another. A program that
// outlasts its time limit is killed and the call gives 53; one that cannot
// run for want of python3, python3-samba or qvsmbcall gives 126 and one that
// fails otherwise 31, each logged with its cause.
//
// The identity is the calling thread's token (impersonation), else the
// process token: its account and password. Every call answers the status the
// server gave (a Win32, network-management or NTSTATUS number, see Status);
// the callers translate it as the Windows calls' answers are translated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::fs::smb {

// What a call answered: 0, or a status of the given kind (OSStatusWin32 for
// Win32 and network-management numbers, OSStatusNTSTATUS).
struct Status {
    std::uint32_t nKind = 0;
    std::uint32_t nCode = 0;
    bool Ok() const { return nCode == 0; }
    VLResult Translate() const;
};

struct RemoteShare {
    VLStringWCHAR sName;
    VLStringWCHAR sRemark;
    std::uint32_t nType = 0;  // the system's share type (STYPE_*)
    // Level 2 only (administrative information).
    VLStringWCHAR sPath;
    std::uint32_t nMaxUses = 0;
    std::uint32_t nCurrentUses = 0;
    bool bDetailed = false;
};

// Network-management statuses.
inline constexpr std::uint32_t kNERR_NetNameNotFound = 2310;
inline constexpr std::uint32_t kRPC_S_INVALID_NET_ADDR = 1707;
inline constexpr std::uint32_t kERROR_BAD_NETPATH = 53;
inline constexpr std::uint32_t kERROR_LOGON_FAILURE = 1326;

// NetShareEnum at level 1 or 2.
Status EnumShares(const VLStringWCHAR& sServer, std::uint32_t nLevel, std::vector<RemoteShare>& xOut);
// NetShareGetInfo at level 1 or 2; a name that is no share answers 2310.
Status GetShare(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t nLevel,
                RemoteShare& xOut);
// NetShareGetInfo level 1005.
Status GetShareFlags(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t& nFlags);

// The share's DACL as a binary ACL (empty and bNull set for a null DACL).
Status GetShareDACL(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::string& xACL,
                    bool& bNull);
// Replaces the share's DACL (an empty xACL: a null DACL).
Status SetShareDACL(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, const std::string& xACL);

// The SID texts of the direct members of a local group (BUILTIN first, then
// the server's account domain).
Status GetLocalGroupMembers(const VLStringWCHAR& sServer, const VLStringWCHAR& sGroup,
                            std::vector<VLStringWCHAR>& xSIDs);
// A stand-alone DFS namespace of another server: its entries, the root first
// (entry path \\server\root), then its links (\\server\root\link), and the
// root's property flags (0 where the server keeps none). GUIDs are braced upper
// case, empty where the server keeps none (Samba). 2310 when the server has no
// root of that name.
struct RemoteDfsTarget {
    VLStringWCHAR sServer, sShare;  // the share may carry a path below it
    std::uint32_t nState = 0;
};
struct RemoteDfsEntry {
    VLStringWCHAR sPath, sComment, sGuid;
    std::uint32_t nState = 0;
    std::vector<RemoteDfsTarget> xTargets;
};
Status GetDfsNamespace(const VLStringWCHAR& sServer, const VLStringWCHAR& sName,
                       std::vector<RemoteDfsEntry>& xEntries, std::uint32_t& nPropertyFlags);

// NetLocalGroupAddMembers level 0 with one SID text.
Status AddLocalGroupMember(const VLStringWCHAR& sServer, const VLStringWCHAR& sGroup,
                           const VLStringWCHAR& sSID);

// For tests: the interpreter that runs the DCE/RPC helper (empty: /usr/bin/python3),
// the time after which a call's program is killed (0: 120 s) and the time a
// server may take to answer an SMB negotiation (0: 20 s).
void SetHelperForTests(const std::string& sPython, int nCallTimeoutMs, int nAnswerTimeoutMs = 0);
// For tests: the program that makes the libnetapi calls (empty: qvsmbcall beside
// the running executable).
void SetCallProgramForTests(const std::string& sProgram);

// The server text without its leading backslashes.
VLStringWCHAR BareServer(const VLStringWCHAR& sServer);

}  // namespace vl::fs::smb
