// Share information and DFS namespaces: what a share of a server is, and for
// a DFS namespace root its links and their folder targets. This host's
// answers come from its Samba configuration (vl_fs_samba.h); another server
// is asked over SMB (vl_fs_smbclient.h), whose DFS namespaces give 182.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::os_windows {

inline constexpr std::uint32_t share_info_option_detailed = 0x1;
inline constexpr std::uint32_t share_info_option_strict = 0x2;
inline constexpr std::uint32_t share_info_option_no_dfs_root = 0x20;

inline constexpr VLResult VLR_SHARE_NOT_FOUND = 88;
inline constexpr VLResult VLR_SHARE_LOOP = 304;

class VLDFSStorageInfo;

class VLShareInfo {
public:
    void Clear() { *this = VLShareInfo(); }

    std::uint32_t m_nShareType = 0;
    VLStringWCHAR m_sShareName;
    VLStringWCHAR m_sRemark;
    std::uint32_t m_nMaxUses = 0;
    std::uint32_t m_nCurrentUses = 0;
    VLStringWCHAR m_sLocalPath;
    bool m_bDetailed = false;
    VLStringWCHAR m_sDFSGuid;
    bool m_bHidden = false;
    bool m_bInDFS = false;
    bool m_bDFSNamespace = false;
    bool m_bDomainBasedDFS = false;
    bool m_bDFSRootShare = false;
    std::uint32_t m_nDFSState = 0;
    std::map<VLStringWCHAR, std::set<VLDFSStorageInfo>> m_xDFSLinkTargets;
    std::map<VLStringWCHAR, VLStringWCHAR> m_xDFSLinkGuids;
    std::map<VLStringWCHAR, VLStringWCHAR> m_xDFSLinkComments;
    std::map<VLStringWCHAR, VLStringWCHAR> m_xDFSLinksByGuid;
    std::map<VLStringWCHAR, VLShareInfo> m_xDFSRootTargets;
    std::uint32_t m_nShareFlags = 0;
    std::uint32_t m_nDFSPropertyFlags = 0;
    bool m_bSystemShare = false;
};

class VLDFSStorageInfo : public CComparable<VLDFSStorageInfo> {
public:
    VLDFSStorageInfo() = default;
    VLDFSStorageInfo(const VLDFSStorageInfo& other) : CComparable<VLDFSStorageInfo>() { Assign(other); }
    VLDFSStorageInfo& operator=(const VLDFSStorageInfo& other) {
        if (this != &other) Assign(other);
        return *this;
    }
    ~VLDFSStorageInfo() override = default;

    void Assign(const VLDFSStorageInfo& other);
    void Clear();
    // Server in upper case; rebuilds the UNC text; true.
    bool Set(const VLStringWCHAR& sPath, const VLStringWCHAR& sShare, const VLStringWCHAR& sServer,
             std::uint32_t nState);
    // Server, share, path, each without regard to case.
    std::int32_t Compare(const VLDFSStorageInfo& other) const override;
    bool operator<(const VLDFSStorageInfo& other) const { return Compare(other) < 0; }

    VLStringWCHAR m_sServer;
    VLStringWCHAR m_sShare;
    VLStringWCHAR m_sPath;
    std::uint32_t m_nState = 0;
    VLStringWCHAR m_sUNCPath;
    VLShareInfo m_xShareInfo;

private:
    void BuildUNC();
};

using VLVisitedShares = std::set<VLStringWCHAR>;

// 14 empty input or a server of two backslashes only; 88 neither a share nor
// a namespace; 163 empty share name; 304 loop; 182 a namespace of another
// server or of the domain; 54 the configuration cannot be read; another
// server's translated answers (225 it does not answer, 185 logon refused).
VLResult GetShareInfo(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t nOptions,
                      VLShareInfo& xOut);
VLResult GetShareInfoEx(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t nOptions,
                        VLShareInfo& xOut, VLVisitedShares& xVisited);
VLResult GetDFSNamespaceInfoEx(VLVisitedShares& xVisited, const VLStringWCHAR& sServer,
                               const VLStringWCHAR& sName, std::uint32_t nOptions, VLShareInfo& xOut);
bool IsAccessBasedEnumerationEnabled(const VLShareInfo& xInfo);

// The administrative disk shares of a server (C$, ADMIN$): 298 when the
// server has no such name; 182 for this host, where Samba keeps none.
VLResult GetShareList(const VLStringWCHAR& sServer, std::set<VLStringWCHAR>& xNames);

// "\\" + the server; upper case without a dot, lower case with one; 14 for
// "\\" alone or an empty text.
VLResult NormalizeShareServer(const VLStringWCHAR& sServer, VLStringWCHAR& sOut);

}  // namespace vl::os_windows
