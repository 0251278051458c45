/*
 * Gathers who holds which rights on a file or folder by climbing from it to the top of its path,
 * with one record per level that has trustees. Collect checks the context and the path, then
 * drives a Walker up the file-system path, over the share for UNC paths, and up the DFS name if
 * there is one. The Walker appends to a list owned by the entry function, so records lie in
 * climbing order. An unreadable level stops the climb but keeps the earlier records, whereas a
 * failing code from Collect discards them all.
 */
#include "common/ds/vl_ds_trustee_report.h"

#include <algorithm>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_facade.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_pathinfo.h"
#include "common/fs/vl_fs_sharesec.h"
#include "common/fs/vl_fs_trustees.h"

namespace vl::security {
namespace {

namespace fs = vl::fs;

constexpr std::uint32_t kTrusteeFormat = 0x80000002;  // DNs, the unresolved marked

int Sign(int n) {
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// Reads one level at a time and appends its record to the caller's list. It holds references only,
// so the list and the context must outlive it. A record is appended only once it is complete, so a
// failure halfway adds nothing for that level.
class Walker {
public:
    Walker(VLResourceTrusteeList& xList, vl::ds::VLDSContext& xContext)
        : m_xList(xList), m_xContext(xContext) {}

    // Security equivalents; a trustee that is no directory object ("*...")
    // has none, and neither has one the directory does not know.
    bool Equivalents(const VLStringWCHAR& sTrustee, std::set<VLStringWCHAR>& xOut) {
        xOut.clear();
        // Returning before the lookup makes a "*" name a success with an empty set, so it does not
        // end the walk the way a directory error does.
        if (!sTrustee.empty() && sTrustee.front() == u'*') return true;
        const VLResult r = vl::ds::GetObjectsSecurityEquivalentToMe(xOut, sTrustee, m_xContext);
        if (VLSucceeded(r) || r == VLR_DS_OBJECT_NOT_FOUND) {
            // Emptied again in case the lookup stored something before it reported the miss.
            if (!VLSucceeded(r)) xOut.clear();
            return true;
        }
        fs::LogSecurity(
            3,
            u"GetFullTrusteeListFromFSResource() - Called GetObjectsSecurityEquivalentToMe(..., L\"%ls\", "
            u"...), Result = %d.",
            sTrustee, r);
        return false;
    }

    // One level of a walk; false when it failed (logged).
    bool Level(const VLStringWCHAR& sPath, std::int32_t nKind, bool bIsDirectory) {
        const fs::VLFSContext& x = fs::DefaultFSContext();
        VLResourceWithTrusteeAccessInfo xRecord;
        xRecord.m_sPath = sPath;
        xRecord.m_nResourceType = resource_type_fs;
        xRecord.m_nResourceKind = nKind;
        fs::fs_trustee_protection_level nLevel = 0;
        if (const VLResult r = fs::GetFSObjectTrusteesProtectionLevel(x, sPath, bIsDirectory, nLevel, false);
            VLFailed(r)) {
            fs::LogSecurity(
                3,
                u"GetFullTrusteeListFromFSResource() - Called GetFSObjectTrusteesProtectionLevel(..., "
                u"L\"%ls\", ...), Result = %d.",
                sPath, r);
            return false;
        }
        xRecord.m_nProtectionLevel = static_cast<std::int32_t>(nLevel);
        std::set<VLStringWCHAR> xExplicit, xInherited;
        if (const VLResult r =
                fs::GetFSObjectTrustees(x, sPath, bIsDirectory, xExplicit, xInherited, kTrusteeFormat, false);
            VLFailed(r)) {
            fs::LogSecurity(3,
                            u"GetFullTrusteeListFromFSResource() - Called GetFSObjectTrustees(..., L\"%ls\", "
                            u"...), Result = %d.",
                            sPath, r);
            return false;
        }
        // Pairs each set with its source mark so that one loop serves both; the mark also decides
        // below whether an entry goes to m_xTrustees or m_xInheritedTrustees.
        const std::pair<const std::set<VLStringWCHAR>*, std::int32_t> xKinds[] = {
            {&xExplicit, trustee_source_explicit}, {&xInherited, trustee_source_inherited}};
        for (const auto& [pSet, nSource] : xKinds) {
            for (const auto& sTrustee : *pSet) {
                VLTrusteeAccessInfo xInfo;
                xInfo.m_sTrustee = sTrustee;
                xInfo.m_nSource = nSource;
                // Rights are asked for one trustee at a time: 5 trustees cost 10 rights queries
                // and up to 5 directory lookups, and the first failure drops the whole level.
                if (const VLResult r = fs::GetFSObjectTrusteeRightsAssigned(x, sPath, bIsDirectory, sTrustee,
                                                                            xInfo.m_sRightsAssigned, false);
                    VLFailed(r)) {
                    fs::LogSecurity(
                        3,
                        u"GetFullTrusteeListFromFSResource() - Called GetFSObjectTrusteeRightsAssigned(..., "
                        u"L\"%ls\", %u, L\"%ls\", ...), Result = %d.",
                        sPath, bIsDirectory ? 1u : 0u, sTrustee, r);
                    return false;
                }
                if (const VLResult r = fs::GetFSObjectTrusteeRightsEffective(x, sPath, bIsDirectory, sTrustee,
                                                                             xInfo.m_sRightsEffective, false);
                    VLFailed(r)) {
                    fs::LogSecurity(
                        3,
                        u"GetFullTrusteeListFromFSResource() - Called GetFSObjectTrusteeRightsEffective("
                        u"..., L\"%ls\", %u, L\"%ls\", ...), Result = %d.",
                        sPath, bIsDirectory ? 1u : 0u, sTrustee, r);
                    return false;
                }
                if (!Equivalents(sTrustee, xInfo.m_xSecurityEquivalents)) return false;
                (nSource == trustee_source_explicit ? xRecord.m_xTrustees : xRecord.m_xInheritedTrustees)
                    .insert(xInfo);
            }
        }
        // A level without trustees leaves no record but still returns true, so the climb goes on
        // and the list may skip folders.
        if (!xRecord.m_xTrustees.empty() || !xRecord.m_xInheritedTrustees.empty()) m_xList.push_back(xRecord);
        return true;
    }

    // Adds one record for the share itself. Its entries carry assigned rights only:
    // m_sRightsEffective stays empty, and all of them go into m_xTrustees.
    bool Share(const VLStringWCHAR& sSharePath) {
        std::set<VLStringWCHAR> xTrustees;
        if (const VLResult r = vl::fs_windows::GetShareTrustees(sSharePath, xTrustees); VLFailed(r)) {
            fs::LogSecurity(
                3,
                u"GetFullTrusteeListFromFSResource() - Called GetShareTrustees(L\"%ls\", ...), Result = %d.",
                sSharePath, r);
            return false;
        }
        VLResourceWithTrusteeAccessInfo xRecord;
        xRecord.m_sPath = sSharePath;
        xRecord.m_nResourceType = resource_type_fs;
        xRecord.m_nResourceKind = resource_kind_share;
        xRecord.m_nProtectionLevel = 1;
        for (const auto& sTrustee : xTrustees) {
            VLTrusteeAccessInfo xInfo;
            xInfo.m_sTrustee = sTrustee;
            xInfo.m_nSource = trustee_source_share;
            if (const VLResult r = vl::fs_windows::GetShareTrusteeRightsAssigned(xInfo.m_sRightsAssigned,
                                                                                 sSharePath, sTrustee);
                VLFailed(r)) {
                fs::LogSecurity(
                    3,
                    u"GetFullTrusteeListFromFSResource() - Called GetShareTrusteeRightsAssigned(L\"%ls\", "
                    u"L\"%ls\", ...), Result = %d.",
                    sSharePath, sTrustee, r);
                return false;
            }
            if (!Equivalents(sTrustee, xInfo.m_xSecurityEquivalents)) return false;
            xRecord.m_xTrustees.insert(xInfo);
        }
        if (!xRecord.m_xTrustees.empty()) m_xList.push_back(xRecord);
        return true;
    }

private:
    VLResourceTrusteeList& m_xList;
    vl::ds::VLDSContext& m_xContext;
};

// UNC texts climb by "\\" up to their share; native paths by "/" up to "/".
VLStringWCHAR ParentOf(const VLStringWCHAR& sSpec) {
    // A text shorter than two characters simply compares unequal here, since position 0 is in
    // range even for an empty string.
    const bool bUNC = sSpec.compare(0, 2, u"\\\\") == 0;
    return fs::GetFSObjParentSpec(bUNC ? fs::VLFSContext::WindowsSyntax() : fs::DefaultFSContext(), sSpec);
}

// Serves as the depth of a DFS name: "\\srv\ns" counts 3 and is the namespace root, while
// "\\srv\ns\docs" counts 4 and lies below it.
std::size_t Backslashes(const VLStringWCHAR& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), u'\\'));
}

// Returns an error code only before the first level is read or when the DFS climb overruns its
// root; a level or share that fails in between returns success.
VLResult Collect(const VLStringWCHAR& sPath, VLResourceTrusteeList& xList, vl::ds::VLDSContext& xContext,
                 bool bIsDirectory) {
    if (xContext.CheckGuard() != VLR_SUCCESS) return vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    if (xContext.m_nType != 1 && xContext.m_nType != 2) return VLR_INVALID_PARAMETER;
    if (sPath.empty()) return VLR_INVALID_PARAMETER;
    const fs::VLFSContext& x = fs::DefaultFSContext();
    std::uint32_t nFlags = 0;
    VLStringWCHAR sNormal = fs::ConvertFSObjSpec(x, sPath, nFlags, false, true, true);
    if (sNormal.empty()) return VLR_INVALID_PARAMETER;
    fs::VLFSObjExistsInfo xInfo;
    if (const VLResult r = fs::FSObjExists(x, xInfo, sNormal); VLFailed(r)) return r;
    if (!xInfo.m_bExists || xInfo.m_bIsDirectory != bIsDirectory)
        return bIsDirectory ? VLR_PATH_NOT_FOUND : VLR_FILE_NOT_FOUND;
    fs::VLPathInfo xPathInfo;
    if (const VLResult r = xPathInfo.Assign(x, sNormal); VLFailed(r)) return r;
    // For a DFS path the first climb runs over the file-system path behind it. Flags and path are
    // replaced together, because the share test further down must judge the path that was climbed.
    if (xPathInfo.m_bIsDFS) {
        sNormal = xPathInfo.m_sFSObjSpec;
        nFlags = xPathInfo.m_nPathSpecFlags;
    }

    Walker xWalker(xList, xContext);
    VLStringWCHAR sLevel = sNormal;
    std::int32_t nKind = bIsDirectory ? resource_kind_folder : resource_kind_file;
    bool bDirectory = bIsDirectory;
    while (true) {
        // The success code is deliberate in effect: the entry function hands over the list only
        // when the code is not a failure, so an error here would lose the levels already read.
        if (!xWalker.Level(sLevel, nKind, bDirectory)) return VLR_SUCCESS;
        const VLStringWCHAR sParent = ParentOf(sLevel);
        // The top is reached when no parent is left or the parent equals the level itself; without
        // the second test such a root would loop forever. sLevel keeps the topmost path, which the
        // share step needs.
        if (sParent.empty() || sParent == sLevel) break;
        sLevel = sParent;
        // Only the first level can be a file; from here on each level is read as a folder.
        nKind = resource_kind_folder;
        bDirectory = true;
    }
    if ((nFlags & fs::fs_path_spec_unc) != 0 && !xWalker.Share(sLevel)) return VLR_SUCCESS;

    if (xPathInfo.m_bIsDFS) {
        VLStringWCHAR sDFS;
        FormatWString(sDFS, u"\\\\%ls\\%ls\\%ls", xPathInfo.m_sDFSRootServer, xPathInfo.m_sDFSRootName,
                      xPathInfo.m_sDFSLink);
        // With an empty link the text above would end in a backslash and count 4 instead of 3, so
        // the name is built again without that part.
        if (xPathInfo.m_sDFSLink.empty())
            FormatWString(sDFS, u"\\\\%ls\\%ls", xPathInfo.m_sDFSRootServer, xPathInfo.m_sDFSRootName);
        nKind = resource_kind_dfs_link;
        bool bRootDone = false;
        while (true) {
            // Reached when the root has been read and ParentOf still gave another, different name.
            if (bRootDone) return VLR_ILLOGICAL;
            // The first round keeps the link kind and later rounds go by depth. From
            // "\\srv\ns\docs\x" (5 backslashes) the kinds are link, then folder for
            // "\\srv\ns\docs" (4), then root for "\\srv\ns" (3).
            if (nKind != resource_kind_dfs_link)
                nKind = Backslashes(sDFS) <= 3 ? resource_kind_dfs_root : resource_kind_dfs_folder;
            if (!xWalker.Level(sDFS, nKind, true)) return VLR_SUCCESS;
            bRootDone = Backslashes(sDFS) <= 3;
            const VLStringWCHAR sParent = ParentOf(sDFS);
            if (sParent.empty() || sParent == sDFS) break;
            sDFS = sParent;
            nKind = resource_kind_dfs_folder;
        }
    }
    return VLR_SUCCESS;
}

}  // namespace

// This is the order of the std::set members that hold the entries. Security equivalents take no
// part, so two entries differing only in those count as one.
std::int32_t VLTrusteeAccessInfo::Compare(const VLTrusteeAccessInfo& other) const {
    if (m_nSource != other.m_nSource) return m_nSource < other.m_nSource ? -1 : 1;
    if (int c = CompareWString(m_sTrustee, other.m_sTrustee)) return Sign(c);
    if (int c = CompareWString(m_sRightsAssigned, other.m_sRightsAssigned)) return Sign(c);
    return Sign(CompareWString(m_sRightsEffective, other.m_sRightsEffective));
}

// Protection level and trustees take no part: two records for the same type, kind and path compare
// equal whatever rights they list.
std::int32_t VLResourceWithTrusteeAccessInfo::Compare(const VLResourceWithTrusteeAccessInfo& other) const {
    if (m_nResourceType != other.m_nResourceType) return m_nResourceType < other.m_nResourceType ? -1 : 1;
    if (m_nResourceKind != other.m_nResourceKind) return m_nResourceKind < other.m_nResourceKind ? -1 : 1;
    return Sign(CompareWString(m_sPath, other.m_sPath));
}

VLResult GetFullTrusteeListFromFSResource(VLResourceTrusteeList& xOut, vl::ds::VLDSContext& xContext,
                                          const VLStringWCHAR& sPath, bool bIsDirectory) {
    // Cleared first and filled only at the end, so a failure leaves the caller an empty list,
    // neither the old content nor half a result.
    xOut.clear();
    VLResourceTrusteeList xList;
    const VLResult r = Collect(sPath, xList, xContext, bIsDirectory);
    if (VLFailed(r)) return r;
    xOut = std::move(xList);
    return r;
}

}  // namespace vl::security
