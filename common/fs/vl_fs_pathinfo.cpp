/*
 * Works out which server and share hold the object a path names, which DFS link leads to it, and
 * its local path when that is known. Both Assign overloads start from a cleared object and convert
 * the text first. UNC paths are then split and go to AnalyseUNC, which hands namespaces on to
 * AnalyseDFS; that may call Assign on a second object to follow a link target. Finalise runs last,
 * on success only, and derives names, drive parts and keys from the fields filled by then. A
 * failed Assign leaves the object cleared. MapLocalUNCPath builds on the same analysis and checks
 * the outcome against the share's folder.
 */
#include "common/fs/vl_fs_pathinfo.h"

#include "common/core/vl_guid.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_samba.h"

namespace vl::fs {
namespace {

// "\\server\share" + "\" + the rest (UNC texts keep "\").
VLStringWCHAR CombineUNC(const VLStringWCHAR& sFolder, const VLStringWCHAR& sRest) {
    // An empty rest returns the folder unchanged, so no trailing separator is added for a share
    // root.
    if (sRest.empty()) return sFolder;
    if (sFolder.empty()) return sRest;
    return sFolder.back() == u'\\' ? sFolder + sRest : sFolder + u"\\" + sRest;
}

// A share's local folder + the relative path of a UNC text ("\" -> "/").
VLStringWCHAR CombineLocal(const VLStringWCHAR& sFolder, const VLStringWCHAR& sRelative) {
    if (sRelative.empty()) return sFolder;
    VLStringWCHAR sRest = sRelative;
    for (char16_t& c : sRest)
        if (c == u'\\') c = u'/';
    // With no folder the converted text stays relative; no leading "/" is put in front of it.
    if (sFolder.empty()) return sRest;
    return sFolder.back() == u'/' ? sFolder + sRest : sFolder + u"/" + sRest;
}

}  // namespace

VLResult VLPathInfo::Assign(const VLFSContext& xContext, const VLStringWCHAR& sPath) {
    Clear();
    // This code stands when the context is invalid, because the conversion is then skipped.
    VLResult r = VLR_INVALID_PARAMETER;
    if (xContext.IsValid()) {
        m_nFSContextType = xContext.GetType();
        r = ConvertFSObjSpecEx(m_nPathSpecFlags, fs_convert_unc_to_native | fs_convert_unc_bar_separator,
                               xContext, sPath, m_sFSObjSpec);
        if (VLSucceeded(r) && m_sFSObjSpec.empty()) r = VLR_INVALID_PARAMETER;
    }
    // Every later error exit goes through here, so a caller finds default fields and not a
    // half-filled object.
    auto Fail = [&](VLResult nCode) {
        Clear();
        return nCode;
    };
    // The context type is judged before the conversion result, so a Unix or NetWare context gives
    // VLR_NOT_SUPPORTED even when the conversion failed too.
    if (xContext.IsValid() &&
        (xContext.GetType() == fs_context_type_unix || xContext.GetType() == fs_context_type_netware))
        return Fail(VLR_NOT_SUPPORTED);
    if (!xContext.IsValid() || xContext.GetType() != fs_context_type_windows)
        return Fail(VLR_INVALID_PARAMETER);

    // The flags choose the branch before r is looked at. A failed conversion that set neither a
    // UNC nor a usable local flag therefore ends in VLR_INVALID_DATA below, not in its own code.
    if ((m_nPathSpecFlags & fs_path_spec_unc) != 0) {
        if (VLFailed(r)) return Fail(r);
        r = ParseUNCPath(xContext, m_sFSObjSpec, m_nPathSpecFlags, m_sServer, m_sShare, m_sRelativePath);
        if (VLFailed(r)) {
            LogFSTools(3, u"VLPathInfo::Assign() - Called ParseUNCPath(..., L\"%ls\", ...), Result = %d.",
                       m_sFSObjSpec, r);
            return Fail(r);
        }
        os_windows::VLShareInfo xInfo;
        // Detailed data is asked for because AnalyseUNC fills the local path only when m_bDetailed
        // is set.
        r = os_windows::GetShareInfo(m_sServer, m_sShare, os_windows::share_info_option_detailed, xInfo);
        if (VLFailed(r)) {
            LogFSTools(3,
                       u"VLPathInfo::Assign() - Called GetShareInfo(L\"%ls\", L\"%ls\", ...), Result = %d.",
                       m_sServer, m_sShare, r);
            return Fail(r);
        }
        r = AnalyseUNC(xContext, xInfo);
        if (VLFailed(r)) return Fail(r);
        Finalise();
        return VLR_SUCCESS;
    }
    // A drive path, or (native syntax) an absolute path: the object is here.
    const bool bLocal = (m_nPathSpecFlags & fs_path_spec_drive) != 0 ||
                        (xContext.IsNative() && (m_nPathSpecFlags & fs_path_spec_absolute) != 0);
    if (!bLocal) {
        LogFSTools(
            3,
            u"VLPathInfo::Assign() - For Path = \"%ls\", m_nPathSpecFlags = 0x%08x, The flags contain an "
            u"unknown or otherwise invalid value.",
            sPath, m_nPathSpecFlags);
        return Fail(VLR_INVALID_DATA);
    }
    if (VLFailed(r)) return Fail(r);
    // The path carries no server name here, so this host's own is used; the storage key needs it
    // as its first part.
    m_sServer = samba::GetLocalServerName();
    if (m_sServer.empty()) {
        LogFSTools(3, u"VLPathInfo::Assign() - Called GetLocalSystemName(), Result = %d.", VLR_OS_FAILURE);
        return Fail(VLR_OS_FAILURE);
    }
    // The whole path is the local path. Share and relative path stay empty, and no share look-up
    // is needed to have the extended information.
    m_sLocalPath = m_sFSObjSpec;
    m_bHasExtendedInfo = true;
    Finalise();
    return VLR_SUCCESS;
}

// Variant for a caller that already holds the share's data: it takes UNC paths only and makes no
// share look-up itself. AnalyseDFS uses it for link targets, whose data comes with the namespace.
VLResult VLPathInfo::Assign(const VLFSContext& xContext, const VLStringWCHAR& sPath,
                            const os_windows::VLShareInfo& xShareInfo) {
    Clear();
    // Unlike the other overload, this one gives VLR_INVALID_PARAMETER for Unix and NetWare
    // contexts as well.
    if (!xContext.IsValid() || xContext.GetType() != fs_context_type_windows) return VLR_INVALID_PARAMETER;
    m_nFSContextType = xContext.GetType();
    VLResult r = ConvertFSObjSpecEx(m_nPathSpecFlags, fs_convert_unc_to_native | fs_convert_unc_bar_separator,
                                    xContext, sPath, m_sFSObjSpec);
    if (VLFailed(r)) {
        Clear();
        return r;
    }
    if (m_sFSObjSpec.empty()) {
        Clear();
        return VLR_INVALID_PARAMETER;
    }
    if ((m_nPathSpecFlags & fs_path_spec_unc) == 0) {
        LogFSTools(3, u"VLPathInfo::Assign() - Path \"%ls\" is not a UNC path.", m_sFSObjSpec);
        Clear();
        return VLR_INVALID_DATA;
    }
    r = ParseUNCPath(xContext, m_sFSObjSpec, m_nPathSpecFlags, m_sServer, m_sShare, m_sRelativePath);
    if (VLFailed(r)) {
        LogFSTools(3, u"VLPathInfo::Assign() - Called ParseUNCPath(..., L\"%ls\", ...), Result = %d.",
                   m_sFSObjSpec, r);
        Clear();
        return r;
    }
    r = AnalyseUNC(xContext, xShareInfo);
    if (VLFailed(r)) {
        Clear();
        return r;
    }
    Finalise();
    return VLR_SUCCESS;
}

// Expects m_sFSObjSpec, m_sServer, m_sShare, m_sRelativePath and the flags to be set by the parse.
// On failure it may leave fields half filled; the calling Assign clears them.
VLResult VLPathInfo::AnalyseUNC(const VLFSContext& xContext, const os_windows::VLShareInfo& xInfo) {
    // A share inside DFS that is neither a namespace nor a root share cannot be followed, so it is
    // refused before any field is changed.
    if (xInfo.m_bInDFS && !xInfo.m_bDFSNamespace && !xInfo.m_bDFSRootShare) {
        LogFSTools(
            3,
            u"VLPathInfo::Assign() - Share \"%ls\" on server \"%ls\" is a legacy DFS share, which is not "
            u"supported.",
            m_sShare, m_sServer);
        return VLR_DFS_LEGACY_SHARE;
    }
    if (xInfo.m_bDFSNamespace) return AnalyseDFS(xContext, xInfo);
    m_bShareABE = os_windows::IsAccessBasedEnumerationEnabled(xInfo);
    m_bHasExtendedInfo = xInfo.m_bDetailed;
    // For example the folder "/srv/data" and the relative path "a\b.txt" give "/srv/data/a/b.txt".
    if (m_bHasExtendedInfo) m_sLocalPath = CombineLocal(xInfo.m_sLocalPath, m_sRelativePath);
    return VLR_SUCCESS;
}

// Moves the parsed names into the DFS fields, then refills the plain fields with the place the
// namespace leads to. Link targets are tried first; if no link matches, the object lies in the
// namespace root itself.
VLResult VLPathInfo::AnalyseDFS(const VLFSContext& xContext, const os_windows::VLShareInfo& xInfo) {
    m_bIsDFS = true;
    m_bIsDomainDFS = xInfo.m_bDomainBasedDFS;
    m_sDFSPath = m_sFSObjSpec;
    m_sDFSRootServer = m_sServer;
    m_sDFSRootName = m_sShare;
    m_nDFSPathSpecFlags = m_nPathSpecFlags;
    // These fields must describe the target from here on, so the namespace's values are dropped
    // once they have been saved above.
    m_sFSObjSpec.clear();
    m_sServer.clear();
    m_sShare.clear();
    m_nPathSpecFlags = 0;
    m_bDFSRootABE = os_windows::IsAccessBasedEnumerationEnabled(xInfo);
    const VLStringWCHAR sWhere = m_bIsDomainDFS ? u"in domain" : u"on server";

    // The link keys start with the root name, so it is put in front of the relative path before
    // comparing. For "\\dom\Root\Sales\x.txt" the search text is "root\sales\x.txt".
    const VLStringWCHAR sSearch = LowerCasedWString(CombineUNC(m_sDFSRootName, m_sRelativePath));
    for (const auto& [sLinkKey, xTargets] : xInfo.m_xDFSLinkTargets) {
        const VLStringWCHAR sKey = LowerCasedWString(sLinkKey);
        if (sSearch.compare(0, sKey.size(), sKey) != 0) continue;
        // The prefix must end at a separator or at the end of the text: the key "root\sales"
        // matches "root\sales\x.txt" but not "root\salesold".
        if (sSearch.size() != sKey.size() && sSearch[sKey.size()] != u'\\') continue;
        const std::size_t nRoot = m_sDFSRootName.size();
        // Skips the root name and its separator: "Root\Sales" with nRoot = 4 gives substr(5),
        // "Sales". The original key is cut, not the lower-cased one, so the link keeps its
        // spelling.
        m_sDFSLink = sLinkKey.size() > nRoot + 1 ? sLinkKey.substr(nRoot + 1) : VLStringWCHAR();
        // Length of the link part including its leading separator, which equals the offset just
        // past "Sales\" in the relative path. For "Root\Sales" it is 10 - 4 = 6, so "Sales\x.txt"
        // leaves "x.txt"; a path that is just "Sales" is shorter than 6 and leaves nothing.
        const std::size_t nFrom = sLinkKey.size() - nRoot;
        m_sDFSLinkRelativePath =
            nFrom < m_sRelativePath.size() ? m_sRelativePath.substr(nFrom) : VLStringWCHAR();
        while (!m_sDFSLinkRelativePath.empty() && m_sDFSLinkRelativePath.front() == u'\\')
            m_sDFSLinkRelativePath.erase(0, 1);
        // It was relative to the namespace root; the target's own relative path replaces it below.
        m_sRelativePath.clear();

        const os_windows::VLDFSStorageInfo* pChosen = nullptr;
        if (xTargets.empty()) {
            LogFSTools(3,
                       u"VLPathInfo::Assign() - DFS link \"%ls\" under the DFS name space root \"%ls\" %ls "
                       u"\"%ls\" has "
                       u"no folder targets, which is not supported.",
                       sLinkKey, m_sDFSRootName, sWhere, m_sDFSRootServer);
            return VLR_DFS_LINK_NO_TARGETS;
        }
        // A sole target is taken whatever its state; the online flag and the link comment only
        // matter when there is a choice.
        if (xTargets.size() == 1) {
            pChosen = &*xTargets.begin();
        } else {
            // The link's comment can designate the primary target by carrying that target's UNC
            // path in braces. A link without a comment is treated as having an empty one.
            const auto itComment = xInfo.m_xDFSLinkComments.find(sLinkKey);
            const VLStringWCHAR sComment =
                itComment == xInfo.m_xDFSLinkComments.end() ? u"" : itComment->second;
            const os_windows::VLDFSStorageInfo* pOnline = nullptr;
            int nOnline = 0;
            for (const auto& t : xTargets) {
                if ((t.m_nState & samba::DFS_STORAGE_STATE_ONLINE) != 0) {
                    ++nOnline;
                    pOnline = &t;
                }
                VLStringWCHAR sMark;
                FormatWString(sMark, u"{{%ls}}", t.m_sUNCPath);
                // A designated target ends the search at once, even if it is not online or others
                // are. The text must match exactly, including case.
                if (sComment.find(sMark) != VLStringWCHAR::npos) {
                    pChosen = &t;
                    break;
                }
            }
            if (pChosen == nullptr && nOnline == 1) pChosen = pOnline;
            // Reached when no target is designated and the number online is not exactly one, so
            // also when none is online.
            if (pChosen == nullptr) {
                LogFSTools(3,
                           u"VLPathInfo::Assign() - DFS link \"%ls\" under the DFS name space root \"%ls\" "
                           u"%ls \"%ls\" "
                           u"has multiple folder targets, and more than one are enabled w/o a primary being "
                           u"designated.",
                           sLinkKey, m_sDFSRootName, sWhere, m_sDFSRootServer);
                return VLR_DFS_LINK_MULTIPLE_TARGETS;
            }
        }
        m_bDFSLinkResolved = true;
        m_sFSObjSpec = CombineUNC(pChosen->m_sUNCPath, m_sDFSLinkRelativePath);
        // A separate object is needed because Assign begins by clearing its own fields, which here
        // would wipe the DFS fields just filled in. If the target is itself a namespace, the call
        // analyses that too.
        VLPathInfo xTarget;
        const VLResult r = xTarget.Assign(xContext, m_sFSObjSpec, pChosen->m_xShareInfo);
        if (VLFailed(r)) {
            LogFSTools(3, u"VLPathInfo::Assign() - Called xPathInfo.Assign(..., L\"%ls\", ...), Result = %d.",
                       m_sFSObjSpec, r);
            return r;
        }
        // Only the plain fields are taken over. The DFS fields keep describing the namespace the
        // caller named, and the derived ones are computed again by Finalise on this object.
        m_sServer = xTarget.m_sServer;
        m_sShare = xTarget.m_sShare;
        m_sRelativePath = xTarget.m_sRelativePath;
        m_nPathSpecFlags = xTarget.m_nPathSpecFlags;
        m_bShareABE = xTarget.m_bShareABE;
        m_bHasExtendedInfo = xTarget.m_bHasExtendedInfo;
        if (m_bHasExtendedInfo) m_sLocalPath = xTarget.m_sLocalPath;
        return VLR_SUCCESS;
    }

    // No link matched, so the whole relative path counts as the part below the root.
    m_bDFSLinkResolved = false;
    m_sDFSLinkRelativePath = m_sRelativePath;
    m_sDFSLink.clear();
    m_sRelativePath.clear();
    // A single root target can be followed to a real share. With none or several, the fields go
    // back to the namespace's own names, and no local path or extended information is set.
    if (xInfo.m_xDFSRootTargets.size() == 1) {
        const auto& [sTargetServer, xTargetInfo] = *xInfo.m_xDFSRootTargets.begin();
        m_nPathSpecFlags = fs_path_spec_absolute | fs_path_spec_unc | fs_path_spec_rooted;
        VLStringWCHAR sRoot;
        FormatWString(sRoot, u"\\\\%ls\\%ls", sTargetServer, xTargetInfo.m_sShareName);
        m_sFSObjSpec = CombineUNC(sRoot, m_sDFSLinkRelativePath);
        // The parse is checked: a namespace whose root target has no server or
        // share name cannot be followed.
        const VLResult r =
            ParseUNCPath(xContext, m_sFSObjSpec, m_nPathSpecFlags, m_sServer, m_sShare, m_sRelativePath);
        if (VLFailed(r)) return r;
        m_bShareABE = os_windows::IsAccessBasedEnumerationEnabled(xTargetInfo);
        m_bHasExtendedInfo = xTargetInfo.m_bDetailed;
        if (m_bHasExtendedInfo) m_sLocalPath = CombineLocal(xTargetInfo.m_sLocalPath, m_sRelativePath);
    } else {
        m_sFSObjSpec = m_sDFSPath;
        m_sServer = m_sDFSRootServer;
        m_sShare = m_sDFSRootName;
        m_nPathSpecFlags = m_nDFSPathSpecFlags;
        m_sRelativePath = m_sDFSLinkRelativePath;
    }
    return VLR_SUCCESS;
}

// Relies on the derived fields being empty, as they are after Clear; it does not reset those it
// has no value for, such as the drive of a path without one.
void VLPathInfo::Finalise() {
    if (!m_sLocalPath.empty()) {
        // "D:\data\x" gives the drive "D" and the rest "\data\x"; a bare "D:" leaves the rest
        // empty.
        const bool bDrive = m_sLocalPath.size() >= 2 && m_sLocalPath[1] == u':';
        if (bDrive) {
            m_sLocalDrive = m_sLocalPath.substr(0, 1);
            if (m_sLocalPath.size() > 2) m_sLocalPathNoDrive = m_sLocalPath.substr(2);
        } else {
            // A Linux path has no drive: the whole path.
            m_sLocalPathNoDrive = m_sLocalPath;
        }
    }
    // UNC text keeps "\" as its separator on any host, so its last name must be found with Windows
    // syntax.
    const VLFSContext& xNameContext =
        (m_nPathSpecFlags & fs_path_spec_unc) != 0 ? VLFSContext::WindowsSyntax() : DefaultFSContext();
    m_sFSObjName = GetFSObjName(m_sFSObjSpec, xNameContext);
    m_sFSObjNameLower = LowerCasedWString(m_sFSObjName);
    if (!m_sLocalPath.empty()) {
        // Linux names are case-sensitive: a native local path keeps its case.
        const bool bNative = !m_sLocalPath.empty() && m_sLocalPath.front() == u'/';
        FormatWString(m_sStorageKey, u"%ls|%ls", m_sServer,
                      bNative ? m_sLocalPath : LowerCasedWString(m_sLocalPath));
    } else if (m_sRelativePath.empty()) {
        FormatWString(m_sStorageKey, u"%ls|%ls", m_sServer, LowerCasedWString(m_sShare));
    } else {
        FormatWString(m_sStorageKey, u"%ls|%ls\\%ls", m_sServer, LowerCasedWString(m_sShare),
                      LowerCasedWString(m_sRelativePath));
    }
    if (m_bIsDFS) {
        // "|" marks the link inside the path, which keeps it apart from the folders below it: root
        // "\\dom\Root", link "Dept\Sales" and rest "x.txt" give "\\dom\Root|Dept|Sales\x.txt".
        if (m_bDFSLinkResolved) {
            FormatWString(m_sDFSLinkPath, u"\\\\%ls\\%ls", m_sDFSRootServer, m_sDFSRootName);
            if (!m_sDFSLink.empty()) {
                VLStringWCHAR sLink = m_sDFSLink;
                for (char16_t& c : sLink)
                    if (c == u'\\') c = u'|';
                m_sDFSLinkPath += u"|" + sLink;
            }
            if (!m_sDFSLinkRelativePath.empty()) m_sDFSLinkPath += u"\\" + m_sDFSLinkRelativePath;
        } else {
            m_sDFSLinkPath = m_sDFSPath;
        }
        // The same example gives the key "dom|root\dept\sales\x.txt". Without a link the relative
        // part holds everything below the root, so the key is still complete.
        FormatWString(m_sDFSKey, u"%ls|%ls", m_sDFSRootServer, LowerCasedWString(m_sDFSRootName));
        if (!m_sDFSLink.empty()) m_sDFSKey.append(u"\\").append(LowerCasedWString(m_sDFSLink));
        if (!m_sDFSLinkRelativePath.empty())
            m_sDFSKey.append(u"\\").append(LowerCasedWString(m_sDFSLinkRelativePath));
    }
}

bool MapLocalUNCPath(const VLStringWCHAR& sUNC, VLStringWCHAR& sLocalPath) {
    // Cleared first, so each return of false leaves the output empty.
    sLocalPath.clear();
    VLStringWCHAR sServer, sShare, sRest;
    if (vl::SplitUNCPath(sUNC, sServer, sShare, sRest) != VLR_SUCCESS) return false;
    if (!samba::IsThisServer(sServer)) return false;
    VLPathInfo x;
    if (x.Assign(DefaultFSContext(), sUNC) != VLR_SUCCESS || !x.m_bHasExtendedInfo || x.m_sLocalPath.empty())
        return false;
    // The result must lie inside the folder of the share it was reached through.
    samba::LocalShare xShare;
    // The share is the one the analysis ended at, which after a DFS link differs from the one
    // named in sUNC.
    if (samba::GetLocalShare(x.m_sShare, xShare) != VLR_SUCCESS || xShare.sPath.empty()) return false;
    VLStringWCHAR sBase = xShare.sPath;
    while (sBase.size() > 1 && sBase.back() == u'/') sBase.pop_back();
    const VLStringWCHAR& p = x.m_sLocalPath;
    // A plain prefix test would let "/srv/database" pass for the folder "/srv/data", so the next
    // character must be "/". The folder "/" is an exception, since it already ends in the
    // separator.
    const bool bInside =
        p == sBase || (p.compare(0, sBase.size(), sBase) == 0 &&
                       (sBase == u"/" || (p.size() > sBase.size() && p[sBase.size()] == u'/')));
    if (!bInside) return false;
    // The prefix test compares text only, and "/srv/data/../x" would pass it. Any component that
    // is exactly ".." is therefore refused; a name such as "a..b" is allowed.
    for (std::size_t n = 0; (n = p.find(u"..", n)) != VLStringWCHAR::npos; n += 2) {
        const bool bStart = n == 0 || p[n - 1] == u'/';
        const bool bEnd = n + 2 == p.size() || p[n + 2] == u'/';
        if (bStart && bEnd) return false;
    }
    sLocalPath = p;
    return true;
}

}  // namespace vl::fs
