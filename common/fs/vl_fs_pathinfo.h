// Path information: which machine holds a file-system object, on which share
// and below which DFS link, and the object's local path there when known.
//
// On Linux an absolute native path ("/srv/data/x.txt") takes the local
// analysis: the server is this host's short name in upper case, the local
// path is the whole path (there is no drive) and the storage key keeps its
// case. A UNC path is analysed against this host's Samba shares and DFS
// namespaces (vl_os_share.h); nothing is cached between calls.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_os_share.h"

namespace vl::fs {

inline constexpr VLResult VLR_DFS_LINK_NO_TARGETS = 292;
inline constexpr VLResult VLR_DFS_LINK_MULTIPLE_TARGETS = 293;
inline constexpr VLResult VLR_DFS_LEGACY_SHARE = 294;

class VLPathInfo {
public:
    void Clear() { *this = VLPathInfo(); }
    VLResult Assign(const VLFSContext& xContext, const VLStringWCHAR& sPath);
    VLResult Assign(const VLFSContext& xContext, const VLStringWCHAR& sPath,
                    const os_windows::VLShareInfo& xShareInfo);
    bool GetHasExtendedInfo() const { return m_bHasExtendedInfo; }

    std::uint32_t m_nFSContextType = 0;
    VLStringWCHAR m_sFSObjSpec;
    std::uint32_t m_nPathSpecFlags = 0;
    VLStringWCHAR m_sLocalPath;
    VLStringWCHAR m_sServer;
    VLStringWCHAR m_sShare;
    VLStringWCHAR m_sLocalDrive;
    VLStringWCHAR m_sRelativePath;
    VLStringWCHAR m_sLocalPathNoDrive;
    bool m_bIsDFS = false;
    bool m_bIsDomainDFS = false;
    bool m_bDFSLinkResolved = false;
    bool m_bShareABE = false;
    bool m_bDFSRootABE = false;
    bool m_bHasExtendedInfo = false;
    VLStringWCHAR m_sDFSPath;
    VLStringWCHAR m_sDFSLinkPath;
    std::uint32_t m_nDFSPathSpecFlags = 0;
    VLStringWCHAR m_sDFSRootServer;
    VLStringWCHAR m_sDFSRootName;
    VLStringWCHAR m_sDFSLink;
    VLStringWCHAR m_sDFSLinkRelativePath;
    VLStringWCHAR m_sFSObjName;
    VLStringWCHAR m_sFSObjNameLower;
    VLStringWCHAR m_sStorageKey;
    VLStringWCHAR m_sDFSKey;

private:
    VLResult AnalyseUNC(const VLFSContext& xContext, const os_windows::VLShareInfo& xInfo);
    VLResult AnalyseDFS(const VLFSContext& xContext, const os_windows::VLShareInfo& xInfo);
    void Finalise();
};

// The local path of a UNC path of one of this host's shares (through a DFS
// link of a local namespace when the path leads through one); it must lie
// inside that share's folder. False, without a look-up or a log line, for a
// UNC path of another server; false also when the path does not map.
bool MapLocalUNCPath(const VLStringWCHAR& sUNC, VLStringWCHAR& sLocalPath);

}  // namespace vl::fs
