/*
 * Reports who has access to a file or folder: the trustees in its DACL, the rights of one trustee
 * as text, and a protection level. The public functions first pass through Prepared, which checks
 * the object, loads privileges, resolves the path and takes the lock; the lock object lives until
 * the call returns. Listing then sorts entry SIDs into explicit and inherited and converts them to
 * names. The rights functions go the other way: they turn the given name into a SID, gather the
 * masks of matching entries and render them as text.
 */
#include "common/fs/vl_fs_trustees.h"

#include "common/fs/vl_fs_filesec.h"
#include "common/fs/vl_fs_internal.h"
#include "common/fs/vl_fs_lock.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_pathinfo.h"
#include "common/fs/vl_fs_principal.h"
#include "common/fs/vl_fs_security.h"
#include "common/fs/vl_os_acl.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_rights.h"
#include "common/fs/vl_os_sid.h"

namespace vl::fs {
namespace {

namespace os = vl::os_windows;
using namespace internal;

// The common preparation: object checks, privileges, lock, the DACL.
class Prepared {
public:
    // Must succeed before ReadDACL or Path is used, since both rely on the path stored here. The
    // steps build on each other: the path is resolved only for an object that passed its checks,
    // and the lock is assigned before it is taken. nBackupLogLevel only goes to the privilege call
    // at the end.
    VLResult Run(const char16_t* pszFunction, const VLFSContext& x, const VLStringWCHAR& sSpec,
                 bool bIsDirectory, bool bFollowLinks, std::uint32_t nBackupLogLevel) {
        m_sObject = sSpec;
        if (const VLResult r = CheckFSObject(x, m_sObject, bIsDirectory, bFollowLinks, kMaxLinkChain);
            VLFailed(r))
            return r;
        if (const VLResult r = LoadPrivileges(m_xPrivState, pszFunction); VLFailed(r)) return r;
        if (const VLResult r = NativePath(x, m_sObject, m_sPath); r != VLR_SUCCESS) return r;
        m_sWide = UTF8ToWString(m_sPath);
        if (const VLResult r = m_xLock.Assign(m_sObject, x); VLFailed(r)) return r;
        if (!m_xLock.Lock(1)) return VLR_SYNC_FAILURE;
        // The outcome is not examined, so from here on Run returns VLR_SUCCESS.
        EnableLogged(m_xPrivState, os::lsa_privilege_backup, pszFunction, u"lsa_privilege_backup",
                     nBackupLogLevel);
        return VLR_SUCCESS;
    }
    // Asks for the DACL alone; the other two pointers stay null.
    VLResult ReadDACL(os::VLAccessControlList& xDACL) const {
        return filesec::ReadSecurity(m_sPath, nullptr, nullptr, &xDACL);
    }
    const VLStringWCHAR& Path() const { return m_sWide; }

private:
    VLStringWCHAR m_sObject;
    std::string m_sPath;
    VLStringWCHAR m_sWide;
    os::VLPrivilegeState m_xPrivState;
    // Declared last and therefore destroyed first, before the privilege state.
    VLFSObjectAdvisoryLock m_xLock;
};

// Entries that neither allow nor deny are ignored by both the listing and the rights functions.
bool IsAccessEntry(const os::VLAccessControlEntry& e) {
    return e.GetKind().bAllowed || e.GetKind().bDenied;
}

// Sub-folders class: a folder's entry that reaches sub-folders but not files.
bool IsSubFoldersClass(const os::VLAccessControlEntry& e, bool bIsDirectory) {
    // For a folder, CONTAINER_INHERIT_ACE alone gives true; with OBJECT_INHERIT_ACE as well it
    // gives false. For a file the result is always false, so the second class stays empty.
    const std::uint32_t f = e.GetFlags();
    return bIsDirectory && (f & os::CONTAINER_INHERIT_ACE) != 0 && (f & os::OBJECT_INHERIT_ACE) == 0;
}

// The trustee as a SID text: a DN or UPN through the directory, an account by
// the account look-up on the object's machine, a SID text as it is.
VLResult TrusteeSID(const char16_t* pszFunction, const VLFSContext& x, const VLStringWCHAR& sTrustee,
                    const Prepared& xPrepared, VLStringWCHAR& sSID) {
    std::uint32_t nFormat = 0;
    if (const VLResult r = IdentifySecurityPrincipalNameFormat(nFormat, x, sTrustee, 0); r != VLR_SUCCESS)
        return r;
    // The call can succeed without recognising a format; 0 is then treated as bad data.
    if (nFormat == 0) return VLR_INVALID_DATA;
    VLStringWCHAR sAccount;
    auto& xShim = os::VLDSToolsADShimSingleton::Instance();
    switch (nFormat) {
        case fs_security_principal_name_format_dn:
            // DN and UPN names are first translated to the account form, so that they end in the
            // same account look-up as a plain account name.
            if (const VLResult r = xShim.TranslateName(kDSFormatDN, kDSFormatAccount, sTrustee, sAccount);
                VLFailed(r))
                return r;
            break;
        case fs_security_principal_name_format_upn:
            if (const VLResult r = xShim.TranslateName(kDSFormatUPN, kDSFormatAccount, sTrustee, sAccount);
                VLFailed(r))
                return r;
            break;
        case fs_security_principal_name_format_account:
            sAccount = sTrustee;
            break;
        case fs_security_principal_name_format_sid:
            // Returns early, without path information or a look-up. The text is later compared for
            // equality with the SIDs of the entries, so it must be spelled the same way.
            sSID = sTrustee;
            return VLR_SUCCESS;
        default:
            return VLR_INVALID_PARAMETER;
    }
    VLPathInfo xPathInfo;
    if (const VLResult r = xPathInfo.Assign(x, xPrepared.Path()); VLFailed(r)) {
        LogFSTools(3, u"%ls() - Called xPathInfo.Assign(..., L\"%ls\"), Result = %d.",
                   VLStringWCHAR(pszFunction), xPrepared.Path(), r);
        return r;
    }
    return os::GetSIDFromAccount(xPathInfo.m_sServer, sAccount, sSID);
}

// Shared course of the two rights questions.
VLResult TrusteeRights(const char16_t* pszFunction, bool bEffective, const VLFSContext& x,
                       const VLStringWCHAR& sSpec, bool bIsDirectory, const VLStringWCHAR& sTrustee,
                       VLStringWCHAR& sRights, bool bFollowLinks) {
    // Cleared first, so the early returns below leave an empty text rather than an old one.
    sRights.clear();
    // Leading stars are dropped because GetFSObjectTrustees puts one before names it could not
    // convert; "*name" from its lists can be passed back here as it is. A text of stars alone
    // becomes empty and is refused.
    const std::size_t nStart = sTrustee.find_first_not_of(u'*');
    const VLStringWCHAR sName = nStart == VLStringWCHAR::npos ? VLStringWCHAR() : sTrustee.substr(nStart);
    if (sSpec.empty() || sName.empty()) return VLR_INVALID_PARAMETER;
    std::uint32_t nFormat = 0;
    // TrusteeSID identifies the format again; doing it here as well rejects an unusable name
    // before privileges are loaded and the lock is taken.
    if (const VLResult r = IdentifySecurityPrincipalNameFormat(nFormat, x, sName, 0); r != VLR_SUCCESS)
        return r;
    if (nFormat == 0) return VLR_INVALID_DATA;
    Prepared xPrepared;
    if (const VLResult r = xPrepared.Run(pszFunction, x, sSpec, bIsDirectory, bFollowLinks, 4); VLFailed(r))
        return r;
    VLStringWCHAR sSID;
    if (const VLResult r = TrusteeSID(pszFunction, x, sName, xPrepared, sSID); VLFailed(r)) return r;
    os::VLAccessControlList xDACL;
    if (const VLResult r = xPrepared.ReadDACL(xDACL); r != VLR_SUCCESS) {
        LogFSTools(3, u"%ls() - Called GetSecurityInfo(L\"%ls\", ...), dwResult = %d, Result = %d.",
                   VLStringWCHAR(pszFunction), xPrepared.Path(), r, r);
        return r;
    }
    // [class][inherited][deny]
    std::uint32_t m[2][2][2] = {};
    bool bChildrenOnly = false;
    for (const auto& e : xDACL.GetEntries()) {
        // Matching is by SID only: an entry for a group adds nothing to the rights of its members.
        if (!IsAccessEntry(e) || e.GetTrusteeSID() != sSID) continue;
        const bool bInherited = e.IsInherited();
        // The assigned rights rest on explicit entries alone. This skip comes before the
        // inherit-only test, so inherited entries do not set bChildrenOnly there either.
        if (!bEffective && bInherited) continue;
        // Such an entry does not apply to the object itself, so its mask must not be merged; only
        // its existence is remembered.
        if ((e.GetFlags() & os::INHERIT_ONLY_ACE) != 0) {
            bChildrenOnly = true;
            continue;
        }
        // The three conditions serve as indexes and masks of like entries are OR-ed together. An
        // explicit denying entry that reaches only sub-folders goes to m[1][0][1].
        m[IsSubFoldersClass(e, bIsDirectory)][bInherited][e.GetKind().bDenied] |= e.GetAccessMask();
    }
    std::uint32_t nClass[2];
    // The arguments are explicit allow, explicit deny, inherited allow, inherited deny, in that
    // order. For assigned rights the last two are 0.
    for (int c = 0; c < 2; ++c)
        nClass[c] = EffectiveAccessMask(m[c][0][0], m[c][0][1], m[c][1][0], m[c][1][1]);
    const VLResult r = os::GetAccessRightsTextFromMask(os::rights_kind_file, bIsDirectory, nClass[0],
                                                       nClass[1], sRights, false);
    if (VLFailed(r)) {
        sRights.clear();
        return r;
    }
    // The star tells that inherit-only entries exist for the trustee. It is not doubled when the
    // text already ends in one, and an empty text becomes "*".
    if (bEffective && bChildrenOnly && (sRights.empty() || sRights.back() != u'*')) sRights += u'*';
    return r;
}

}  // namespace

// Collects SIDs first and converts them afterwards. A trustee with both explicit and inherited
// entries appears in both sets. A failure during conversion returns at once and leaves the names
// inserted so far, so callers should use the sets only on success.
VLResult GetFSObjectTrustees(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                             std::set<VLStringWCHAR>& xExplicit, std::set<VLStringWCHAR>& xInherited,
                             std::uint32_t nFormatFlags, bool bFollowLinks) {
    xExplicit.clear();
    xInherited.clear();
    if (sSpec.empty() || nFormatFlags == 0) return VLR_INVALID_PARAMETER;
    std::uint32_t nFormat = 0;
    bool bMark = false, bOnly = false, bSkip = false;
    if (const VLResult r =
            ValidateSecurityPrincipalNameFormatFlags(nFormat, nFormatFlags, xFSContext, bMark, bOnly, bSkip);
        r != VLR_SUCCESS) {
        return r;
    }
    Prepared xPrepared;
    if (const VLResult r =
            xPrepared.Run(u"GetFSObjectTrustees", xFSContext, sSpec, bIsDirectory, bFollowLinks, 0);
        VLFailed(r)) {
        return r;
    }
    // Tested after Run, so a problem with the object is reported before the unsupported UPN
    // format.
    if (nFormat == fs_security_principal_name_format_upn) return VLR_INVALID_PARAMETER;
    VLPathInfo xPathInfo;
    if (const VLResult r = xPathInfo.Assign(xFSContext, xPrepared.Path()); VLFailed(r)) {
        LogFSTools(3, u"GetFSObjectTrustees() - Called xPathInfo.Assign(..., L\"%ls\"), Result = %d.",
                   xPrepared.Path(), r);
        return r;
    }
    os::VLAccessControlList xDACL;
    if (const VLResult r = xPrepared.ReadDACL(xDACL); r != VLR_SUCCESS) return r;
    std::set<VLStringWCHAR> xSIDs[2];
    // IsInherited picks the set: 0 explicit, 1 inherited, the same order as xOut below. The sets
    // merge repeated SIDs, so several entries of one trustee need one conversion per list.
    for (const auto& e : xDACL.GetEntries()) {
        if (IsAccessEntry(e)) xSIDs[e.IsInherited()].insert(e.GetTrusteeSID());
    }
    std::set<VLStringWCHAR>* xOut[2] = {&xExplicit, &xInherited};
    for (int k = 0; k < 2; ++k) {
        for (const auto& sSID : xSIDs[k]) {
            VLResult nStatus = VLR_SUCCESS;
            VLStringWCHAR sName;
            // Two results come back: r for the call as a whole, which ends the listing, and
            // nStatus for this one name, which the flags below decide about.
            if (const VLResult r = ConvertSecurityPrincipalNameFormat(
                    xPathInfo.m_sServer, nStatus, xFSContext, sSID, fs_security_principal_name_format_sid,
                    sName, nFormatFlags, 0);
                r != VLR_SUCCESS) {
                return r;
            }
            // With bOnly set, names that convert are left out and only the failing ones are
            // listed. For a failing name bSkip is tested first and so outranks bMark and bOnly;
            // with none of the three set, that name ends the whole call.
            if (VLSucceeded(nStatus)) {
                if (!bOnly) xOut[k]->insert(sName);
            } else if (bSkip) {
                // left out
            } else if (bMark || bOnly) {
                xOut[k]->insert(u"*" + sName);
            } else {
                return nStatus;
            }
        }
    }
    return VLR_SUCCESS;
}

VLResult GetFSObjectTrusteeRightsAssigned(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                          bool bIsDirectory, const VLStringWCHAR& sTrustee,
                                          VLStringWCHAR& sRights, bool bFollowLinks) {
    // Passing false limits the answer to explicit entries and never appends the star for
    // inherit-only ones.
    return TrusteeRights(u"GetFSObjectTrusteeRightsAssigned", false, xFSContext, sSpec, bIsDirectory,
                         sTrustee, sRights, bFollowLinks);
}

VLResult GetFSObjectTrusteeRightsEffective(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                           bool bIsDirectory, const VLStringWCHAR& sTrustee,
                                           VLStringWCHAR& sRights, bool bFollowLinks) {
    return TrusteeRights(u"GetFSObjectTrusteeRightsEffective", true, xFSContext, sSpec, bIsDirectory,
                         sTrustee, sRights, bFollowLinks);
}

VLResult GetFSObjectTrusteesProtectionLevel(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                            bool bIsDirectory, fs_trustee_protection_level& nLevel,
                                            bool bFollowLinks) {
    // Stays 0 on every failure path; 1 is set only once the object has passed the preparation.
    nLevel = 0;
    if (sSpec.empty()) return VLR_INVALID_PARAMETER;
    Prepared xPrepared;
    // Run serves here for its checks alone; the DACL is not read.
    if (const VLResult r = xPrepared.Run(u"GetFSObjectTrusteesProtectionLevel", xFSContext, sSpec,
                                         bIsDirectory, bFollowLinks, 4);
        VLFailed(r)) {
        return r;
    }
    // POSIX ACLs have no protection: a file always takes its folder's defaults.
    nLevel = 1;
    return VLR_SUCCESS;
}

}  // namespace vl::fs
