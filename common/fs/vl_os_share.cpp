#include "common/fs/vl_os_share.h"

#include <algorithm>

#include "common/core/vl_guid.h"
#include "common/fs/vl_fs_samba.h"
#include "common/fs/vl_fs_smbclient.h"
#include "common/platform/vl_domain_join.h"

namespace vl::os_windows {
namespace samba = vl::fs::samba;
namespace smb = vl::fs::smb;
namespace {

// An administrative disk share (C$, ADMIN$): STYPE_SPECIAL over a disk share.
constexpr std::uint32_t kSTYPE_SPECIAL_DISK = 0x80000000;
constexpr VLResult VLR_NETWORK_NOT_RESOLVED = 298;

constexpr std::uint32_t kDetailedOptions = share_info_option_detailed | share_info_option_strict;

// Share names Windows maintains itself (exact case).
constexpr const char16_t* kSystemShares[] = {u"SYSVOL",   u"NETLOGON", u"CertEnroll", u"print$",
                                             u"prnproc$", u"ADMIN$",   u"ETC$"};

VLStringWCHAR TrimBlanks(const VLStringWCHAR& s) {
    return TrimChars(s, u" \t");
}

std::uint32_t MapShareType(std::uint32_t nType) {
    switch (nType) {
        case 0:
            return 1;
        case 1:
            return 2;
        case 2:
            return 4;
        case 3:
            return 8;
        case 0x40000000:
            return 32;
        case 0x80000000:
            return 16;
        default:
            return 0;
    }
}

bool EndsWithDollar(const VLStringWCHAR& s) {
    return !s.empty() && s.back() == u'$';
}

VLStringWCHAR MakeKey(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare) {
    VLStringWCHAR s;
    FormatWString(s, u"%ls\\%ls", sServer, UpperCasedWString(sShare));
    return s;
}

// The outermost look-up hands its key over to the namespace it resolves.
void ReleaseOutermostKey(VLVisitedShares& xVisited, const VLStringWCHAR& sKey) {
    if (xVisited.size() == 1 && xVisited.count(sKey) == 1) xVisited.clear();
}

// The start of filling a record: name, hidden flag and type; false for an
// empty name.
bool FillNameAndType(const VLStringWCHAR& sName, std::uint32_t nType, VLShareInfo& xOut) {
    if (sName.empty()) return false;
    xOut.m_sShareName = sName;
    xOut.m_bHidden = EndsWithDollar(sName);
    xOut.m_nShareType = MapShareType(nType);
    return true;
}

// A disk share's system-share mark, DFS flag and share flags. False, with
// the flags not kept, for the root of a DFS namespace that is to be resolved
// (no option 0x20).
bool FillDiskShareFlags(const VLStringWCHAR& sName, std::uint32_t nFlags, std::uint32_t nOptions,
                        VLShareInfo& xOut) {
    for (const char16_t* p : kSystemShares)
        if (sName == p) xOut.m_bSystemShare = true;
    xOut.m_bInDFS = (nFlags & samba::SHI1005_FLAGS_DFS) != 0;
    if ((nFlags & samba::SHI1005_FLAGS_DFS_ROOT) != 0) {
        if ((nOptions & share_info_option_no_dfs_root) == 0) return false;
        xOut.m_bSystemShare = true;
        xOut.m_bDFSRootShare = true;
    }
    xOut.m_nShareFlags = nFlags;
    return true;
}

// True when the server text names the domain itself (\\domain\namespace).
bool IsDomainName(const VLStringWCHAR& sServer) {
    vl::platform::VLDomainJoin xJoin;
    if (vl::platform::GetDomainJoin(xJoin) != VLR_SUCCESS) return false;
    const VLStringWCHAR s = smb::BareServer(sServer);
    return CompareWStringNoCase(s, UTF8ToWString(xJoin.sDomainDNS)) == 0 ||
           CompareWStringNoCase(s, UTF8ToWString(xJoin.sDomainNetBIOS)) == 0;
}

bool IsNoSuchName(const smb::Status& x) {
    return x.nKind == static_cast<std::uint32_t>(OSStatusWin32) &&
           (x.nCode == smb::kNERR_NetNameNotFound || x.nCode == smb::kRPC_S_INVALID_NET_ADDR);
}

// Fills the record from another server's answer (step 5 of a look-up): 0, or
// the failure. A share that is the root of a DFS namespace is resolved unless
// option 0x20 asks not to.
VLResult FillRemote(const VLStringWCHAR& sNormal, const smb::RemoteShare& x, std::uint32_t nOptions,
                    VLShareInfo& xOut, VLVisitedShares& xVisited, const VLStringWCHAR& sKey) {
    if (!FillNameAndType(x.sName, x.nType, xOut)) return VLR_ILLOGICAL;
    if (x.nType == samba::STYPE_DISKTREE) {
        std::uint32_t nFlags = 0;
        if (const auto st = smb::GetShareFlags(sNormal, x.sName, nFlags); !st.Ok()) return st.Translate();
        if (!FillDiskShareFlags(x.sName, nFlags, nOptions, xOut)) {
            ReleaseOutermostKey(xVisited, sKey);
            if (const VLResult r =
                    GetDFSNamespaceInfoEx(xVisited, sNormal, x.sName, share_info_option_detailed, xOut);
                r != VLR_SUCCESS)
                return r;
        }
    }
    xOut.m_sRemark = TrimBlanks(x.sRemark);
    if (x.bDetailed) {
        xOut.m_nMaxUses = x.nMaxUses;
        xOut.m_nCurrentUses = x.nCurrentUses;
        xOut.m_sLocalPath = x.sPath;
        xOut.m_bDetailed = true;
    }
    return VLR_SUCCESS;
}

// Steps 3 to 7 of a look-up on another server, over SMB. The detailed
// information is level 2 (path and uses, administrative rights), the basic
// one level 1.
VLResult GetRemoteShareInfo(const VLStringWCHAR& sServer, const VLStringWCHAR& sNormal,
                            const VLStringWCHAR& sShare, std::uint32_t nOptions, VLShareInfo& xOut,
                            VLVisitedShares& xVisited, const VLStringWCHAR& sKey) {
    auto NotAShare = [&]() {
        xOut.Clear();
        // Another server's stand-alone namespaces are its shares: a name that
        // is none is a namespace only when the "server" is the domain.
        if (!IsDomainName(sNormal)) return VLR_SHARE_NOT_FOUND;
        ReleaseOutermostKey(xVisited, sKey);
        return GetDFSNamespaceInfoEx(xVisited, sServer, sShare, nOptions, xOut);
    };
    if ((nOptions & kDetailedOptions) != 0) {
        smb::RemoteShare x;
        const smb::Status st = smb::GetShare(sNormal, sShare, 2, x);
        if (IsNoSuchName(st)) return NotAShare();
        VLResult r = st.Ok() ? FillRemote(sNormal, x, nOptions, xOut, xVisited, sKey) : st.Translate();
        if (r == VLR_SUCCESS) return r;
        xOut.Clear();
        // A server that was not reached (it did not answer in time) is not
        // asked again for the basic level: that would only wait once more.
        if ((nOptions & share_info_option_strict) != 0 || r == VLR_NAME_NOT_RESOLVED) return r;
    }
    smb::RemoteShare x;
    const smb::Status st = smb::GetShare(sNormal, sShare, 1, x);
    if (IsNoSuchName(st)) return NotAShare();
    const VLResult r = st.Ok() ? FillRemote(sNormal, x, nOptions, xOut, xVisited, sKey) : st.Translate();
    if (r != VLR_SUCCESS) xOut.Clear();
    return r;
}

// A root target's record (step 3 of a namespace look-up): its share
// information, or, when that fails and option 0x2 is not given, a placeholder.
VLResult RootTargetInfo(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t nOptions,
                        VLShareInfo& xTarget) {
    const VLResult r = GetShareInfo(sServer, sShare, nOptions | share_info_option_no_dfs_root, xTarget);
    if (r == VLR_SUCCESS || (nOptions & share_info_option_strict) != 0) return r;
    xTarget.Clear();
    xTarget.m_sShareName = sShare;
    xTarget.m_bHidden = EndsWithDollar(sShare);
    xTarget.m_bSystemShare = xTarget.m_bDFSRootShare = xTarget.m_bInDFS = true;
    return VLR_SUCCESS;
}

// Adds one folder target of a link (step 4), with the share information of
// the target when asked for: 0, or the failure with option 0x2; without it a
// target whose information fails is left out.
VLResult AddLinkTarget(const VLVisitedShares& xVisited, VLDFSStorageInfo xStorage, std::uint32_t nOptions,
                       std::set<VLDFSStorageInfo>& xSet) {
    if ((nOptions & kDetailedOptions) != 0) {
        VLVisitedShares xCopy = xVisited;
        VLShareInfo xInfo;
        const VLResult r = GetShareInfoEx(xStorage.m_sServer, xStorage.m_sShare, nOptions, xInfo, xCopy);
        if (r != VLR_SUCCESS) return (nOptions & share_info_option_strict) != 0 ? r : VLR_SUCCESS;
        xStorage.m_xShareInfo = xInfo;
    }
    xSet.insert(xStorage);
    return VLR_SUCCESS;
}

// Steps 2 to 5 of a namespace look-up on another server, over its DFS
// management calls; a server without GUIDs or property flags (Samba) leaves
// them empty.
VLResult GetRemoteDFSNamespace(VLVisitedShares& xVisited, const VLStringWCHAR& sNormal,
                               const VLStringWCHAR& sName, std::uint32_t nOptions, VLShareInfo& xOut) {
    std::vector<smb::RemoteDfsEntry> xEntries;
    std::uint32_t nPropertyFlags = 0;
    const smb::Status st = smb::GetDfsNamespace(sNormal, sName, xEntries, nPropertyFlags);
    if (IsNoSuchName(st) || (st.nKind == static_cast<std::uint32_t>(OSStatusWin32) && st.nCode == 1168))
        return VLR_SHARE_NOT_FOUND;
    if (!st.Ok()) return st.Translate();
    if (xEntries.empty()) return VLR_ILLOGICAL;
    auto Fail = [&](VLResult r) {
        xOut.Clear();
        return r;
    };
    const smb::RemoteDfsEntry& xRoot = xEntries.front();
    VLStringWCHAR sServer, sShare, sRest;
    if (const VLResult r = SplitUNCPath(xRoot.sPath, sServer, sShare, sRest); r != VLR_SUCCESS)
        return Fail(r);
    xOut.m_sShareName = sShare;
    xOut.m_bHidden = EndsWithDollar(sShare);
    for (const auto& t : xRoot.xTargets) {
        VLShareInfo xTarget;
        if (const VLResult r = RootTargetInfo(t.sServer, t.sShare, nOptions, xTarget); r != VLR_SUCCESS)
            return Fail(r);
        xOut.m_xDFSRootTargets[t.sServer] = xTarget;
    }
    xOut.m_sDFSGuid = xRoot.sGuid;
    xOut.m_nShareType = 1;
    xOut.m_sRemark = TrimBlanks(xRoot.sComment);
    xOut.m_nDFSState = xRoot.nState & 0xF;
    xOut.m_bInDFS = true;
    xOut.m_bDFSNamespace = sShare.find(u'\\') == VLStringWCHAR::npos;
    xOut.m_bDomainBasedDFS = (xRoot.nState & 0x200) != 0;
    xOut.m_nDFSPropertyFlags = nPropertyFlags;

    for (std::size_t i = 1; i < xEntries.size(); ++i) {
        const smb::RemoteDfsEntry& xLink = xEntries[i];
        VLStringWCHAR sLinkServer, sLinkShare, sLinkPath;
        if (const VLResult r = SplitUNCPath(xLink.sPath, sLinkServer, sLinkShare, sLinkPath);
            r != VLR_SUCCESS)
            return Fail(r);
        const std::size_t nStart = std::min(sLinkPath.find_first_not_of(u'\\'), sLinkPath.size());
        const VLStringWCHAR sLinkKey = sLinkShare + u"\\" + sLinkPath.substr(nStart);
        xOut.m_xDFSLinkGuids[sLinkKey] = xLink.sGuid;
        xOut.m_xDFSLinkComments[sLinkKey] = TrimBlanks(xLink.sComment);
        if (!xLink.sGuid.empty()) xOut.m_xDFSLinksByGuid[xLink.sGuid] = sLinkKey;
        auto& xSet = xOut.m_xDFSLinkTargets[sLinkKey];
        for (const auto& t : xLink.xTargets) {
            // Samba splits a target with a folder at its last backslash
            // (server "srv\share", share "folder"): joined and split again,
            // either form gives server, share and folder.
            VLStringWCHAR sTargetServer, sTargetShare, sTargetPath;
            if (SplitUNCPath(u"\\\\" + t.sServer + u"\\" + t.sShare, sTargetServer, sTargetShare,
                             sTargetPath) != VLR_SUCCESS)
                continue;
            VLDFSStorageInfo xStorage;
            xStorage.Set(sTargetPath, sTargetShare, sTargetServer, t.nState);
            if (const VLResult r = AddLinkTarget(xVisited, xStorage, nOptions, xSet); r != VLR_SUCCESS)
                return Fail(r);
        }
    }
    return VLR_SUCCESS;
}

}  // namespace

// --- Storage info ------------------------------------------------------------------

void VLDFSStorageInfo::Assign(const VLDFSStorageInfo& other) {
    m_sServer = other.m_sServer;
    m_sShare = other.m_sShare;
    m_nState = other.m_nState;
    m_xShareInfo = other.m_xShareInfo;
    m_sPath = other.m_sPath;
    BuildUNC();
}

void VLDFSStorageInfo::Clear() {
    m_sServer.clear();
    m_sShare.clear();
    m_sPath.clear();
    m_nState = 0;
    m_sUNCPath.clear();
    m_xShareInfo.Clear();
}

bool VLDFSStorageInfo::Set(const VLStringWCHAR& sPath, const VLStringWCHAR& sShare,
                           const VLStringWCHAR& sServer, std::uint32_t nState) {
    Clear();
    m_sServer = UpperCasedWString(sServer);
    m_sShare = sShare;
    m_sPath = sPath;
    BuildUNC();
    m_nState = nState;
    return true;
}

void VLDFSStorageInfo::BuildUNC() {
    m_sUNCPath.clear();
    if (m_sServer.empty() || m_sShare.empty()) return;
    if (m_sPath.empty())
        FormatWString(m_sUNCPath, u"\\\\%ls\\%ls", m_sServer, m_sShare);
    else if (m_sPath.front() == u'\\')
        FormatWString(m_sUNCPath, u"\\\\%ls\\%ls%ls", m_sServer, m_sShare, m_sPath);
    else
        FormatWString(m_sUNCPath, u"\\\\%ls\\%ls\\%ls", m_sServer, m_sShare, m_sPath);
}

std::int32_t VLDFSStorageInfo::Compare(const VLDFSStorageInfo& other) const {
    if (int c = CompareWStringNoCase(m_sServer, other.m_sServer)) return c < 0 ? -1 : 1;
    if (int c = CompareWStringNoCase(m_sShare, other.m_sShare)) return c < 0 ? -1 : 1;
    if (int c = CompareWStringNoCase(m_sPath, other.m_sPath)) return c < 0 ? -1 : 1;
    return 0;
}

// --- Look-ups ------------------------------------------------------------------------

VLResult NormalizeShareServer(const VLStringWCHAR& sServer, VLStringWCHAR& sOut) {
    sOut.clear();
    if (sServer.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR s = sServer;
    if (s.compare(0, 2, u"\\\\") == 0) {
        if (s.size() < 3) return VLR_INVALID_PARAMETER;
    } else {
        s = u"\\\\" + s;
    }
    if (s.find(u'.') == VLStringWCHAR::npos)
        UpperCaseWString(s);
    else
        LowerCaseWString(s);
    sOut = std::move(s);
    return VLR_SUCCESS;
}

bool IsAccessBasedEnumerationEnabled(const VLShareInfo& xInfo) {
    if (xInfo.m_bDFSNamespace) return (xInfo.m_nDFSPropertyFlags & 0x20) != 0;
    return (xInfo.m_nShareFlags & samba::SHI1005_FLAGS_ACCESS_BASED_DIRECTORY_ENUM) != 0;
}

VLResult GetShareInfo(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t nOptions,
                      VLShareInfo& xOut) {
    VLVisitedShares xVisited;
    return GetShareInfoEx(sServer, sShare, nOptions, xOut, xVisited);
}

VLResult GetShareInfoEx(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t nOptions,
                        VLShareInfo& xOut, VLVisitedShares& xVisited) {
    xOut.Clear();
    if (sServer.empty() || sShare.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sNormal;
    if (const VLResult r = NormalizeShareServer(sServer, sNormal); r != VLR_SUCCESS) return r;
    const VLStringWCHAR sKey = MakeKey(sNormal, sShare);
    if (xVisited.count(sKey) != 0) return VLR_SHARE_LOOP;
    xVisited.insert(sKey);
    if (!samba::IsThisServer(sNormal))
        return GetRemoteShareInfo(sServer, sNormal, sShare, nOptions, xOut, xVisited, sKey);

    // Both information levels come from the configuration: the detailed one
    // is read when asked for, else the basic one.
    samba::LocalShare x;
    const VLResult r = samba::GetLocalShare(sShare, x);
    if (r == samba::NoSuchShare()) {
        ReleaseOutermostKey(xVisited, sKey);
        return GetDFSNamespaceInfoEx(xVisited, sServer, sShare, nOptions, xOut);
    }
    if (r != VLR_SUCCESS) return r;
    const bool bDetailed = (nOptions & kDetailedOptions) != 0;
    if (!FillNameAndType(x.sName, x.nType, xOut)) return VLR_ILLOGICAL;
    if (x.nType == samba::STYPE_DISKTREE) {
        if (!FillDiskShareFlags(x.sName, x.nFlags, nOptions, xOut)) {
            ReleaseOutermostKey(xVisited, sKey);
            if (const VLResult rn =
                    GetDFSNamespaceInfoEx(xVisited, sNormal, x.sName, share_info_option_detailed, xOut);
                rn != VLR_SUCCESS) {
                xOut.Clear();
                return rn;
            }
        }
    }
    xOut.m_sRemark = TrimBlanks(x.sComment);
    if (bDetailed) {
        xOut.m_nMaxUses = x.nMaxUses;
        xOut.m_nCurrentUses = 0;
        xOut.m_sLocalPath = x.sPath;
        xOut.m_bDetailed = true;
    }
    return VLR_SUCCESS;
}

VLResult GetDFSNamespaceInfoEx(VLVisitedShares& xVisited, const VLStringWCHAR& sServer,
                               const VLStringWCHAR& sName, std::uint32_t nOptions, VLShareInfo& xOut) {
    xOut.Clear();
    if (sServer.empty() || sName.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sNormal;
    if (const VLResult r = NormalizeShareServer(sServer, sNormal); r != VLR_SUCCESS) return r;
    const VLStringWCHAR sKey = MakeKey(sNormal, sName);
    if (xVisited.count(sKey) != 0) return VLR_SHARE_LOOP;
    xVisited.insert(sKey);
    if (!samba::IsThisServer(sNormal)) {
        // Domain-based namespaces have no client on Linux.
        if (IsDomainName(sNormal)) return VLR_NOT_SUPPORTED;
        return GetRemoteDFSNamespace(xVisited, sNormal, sName, nOptions, xOut);
    }
    samba::LocalShare xRoot;
    std::vector<samba::LocalDfsLink> xLinks;
    if (const VLResult r = samba::GetLocalDfsLinks(sName, xRoot, xLinks); r != VLR_SUCCESS)
        return r == samba::NoSuchShare() ? VLR_SHARE_NOT_FOUND : r;

    auto Fail = [&](VLResult r) {
        xOut.Clear();
        return r;
    };
    // The root: one target, this host's share.
    const VLStringWCHAR sHost = samba::GetLocalServerName();
    xOut.m_sShareName = xRoot.sName;
    xOut.m_bHidden = EndsWithDollar(xRoot.sName);
    {
        VLShareInfo xTarget;
        if (const VLResult r = RootTargetInfo(sHost, xRoot.sName, nOptions, xTarget); r != VLR_SUCCESS)
            return Fail(r);
        xOut.m_xDFSRootTargets[sHost] = xTarget;
    }
    xOut.m_nShareType = 1;
    xOut.m_sRemark.clear();  // Samba keeps no namespace comment
    xOut.m_nDFSState = samba::DFS_STORAGE_STATE_ONLINE & 0xF;
    xOut.m_bInDFS = true;
    xOut.m_bDFSNamespace = xRoot.sName.find(u'\\') == VLStringWCHAR::npos;
    xOut.m_nDFSPropertyFlags = 0;

    for (const auto& xLink : xLinks) {
        const VLStringWCHAR sLinkKey = xRoot.sName + u"\\" + xLink.sPath;
        auto& xSet = xOut.m_xDFSLinkTargets[sLinkKey];
        xOut.m_xDFSLinkComments[sLinkKey];
        xOut.m_xDFSLinkGuids[sLinkKey];
        for (const auto& t : xLink.xTargets) {
            VLDFSStorageInfo xStorage;
            xStorage.Set(t.sPath, t.sShare, t.sServer, samba::DFS_STORAGE_STATE_ONLINE);
            if (const VLResult r = AddLinkTarget(xVisited, xStorage, nOptions, xSet); r != VLR_SUCCESS)
                return Fail(r);
        }
    }
    return VLR_SUCCESS;
}

VLResult GetShareList(const VLStringWCHAR& sServer, std::set<VLStringWCHAR>& xNames) {
    xNames.clear();
    // Samba keeps no administrative disk shares (C$, ADMIN$) on this host.
    if (sServer.empty() || samba::IsThisServer(sServer)) return VLR_NOT_SUPPORTED;
    std::vector<smb::RemoteShare> xShares;
    const smb::Status st = smb::EnumShares(sServer, 1, xShares);
    if (IsNoSuchName(st)) return VLR_NETWORK_NOT_RESOLVED;
    if (!st.Ok()) return st.Translate();
    for (const auto& x : xShares) {
        if (!x.sName.empty() && x.nType == kSTYPE_SPECIAL_DISK) xNames.insert(x.sName);
    }
    return VLR_SUCCESS;
}

}  // namespace vl::os_windows
