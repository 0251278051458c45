/*
 * Resolves a UNC share path to its server and share, then lists who the share's DACL names, works
 * out one trustee's rights, or replaces the DACL. Both readers split the path first and then share
 * one DACL reader, which asks Samba for this host's shares and goes over SMB for another server's.
 * Trustees are compared as SIDs and turned into names only for output. An output is cleared before
 * anything can fail, so an error never leaves an earlier call's result in it.
 */
#include "common/fs/vl_fs_sharesec.h"

#include "common/core/vl_guid.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_principal.h"
#include "common/fs/vl_fs_samba.h"
#include "common/fs/vl_fs_smbclient.h"
#include "common/fs/vl_os_acl.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_rights.h"

namespace vl::fs_windows {
namespace {

namespace os = vl::os_windows;
namespace fs = vl::fs;

// One constant serves both the format check and the conversion, so what was checked is what is
// used.
constexpr std::uint32_t kTrusteeFormat =
    fs::fs_security_principal_name_format_mark_unresolved | fs::fs_security_principal_name_format_dn;

// The share path's server and share; 14 for anything but a UNC path.
VLResult SharePathParts(const VLStringWCHAR& sSharePath, VLStringWCHAR& sServer, VLStringWCHAR& sShare) {
    std::uint32_t nFlags = 0;
    const VLStringWCHAR s =
        fs::ConvertFSObjSpec(fs::DefaultFSContext(), sSharePath, nFlags, false, true, true);
    if (s.empty() || (nFlags & fs::fs_path_spec_unc) == 0) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sRest;
    return vl::SplitUNCPath(s, sServer, sShare, sRest);
}

// The share's DACL (the DACL reader's null-DACL rule applies), read under the
// backup privilege; the caller's privileges are put back as they were.
VLResult ReadShareDACL(const char16_t* pszFunction, const VLStringWCHAR& sServer, const VLStringWCHAR& sShare,
                       os::VLACEList& xEntries, bool bIncludeInherited) {
    xEntries.clear();
    os::VLPrivilegeState xPrivState;
    xPrivState.LoadPrivilegeStateFromToken(nullptr, true);
    // A refusal ends the read for a remote share too, before any server is asked.
    if (const VLResult r = xPrivState.EnablePrivilege(os::lsa_privilege_backup); VLFailed(r)) {
        fs::LogFSTools(3, u"vl::fs_windows::%ls() - Called EnablePrivilege(L\"%ls\", ...), Result = %d.",
                       VLStringWCHAR(pszFunction), VLStringWCHAR(u"SeBackupPrivilege"), r);
        return r;
    }
    os::VLAccessControlList xDACL;
    bool bNull = false;
    if (!fs::samba::IsThisServer(sServer)) {
        // Another server's share: the security object is "\\server\share",
        // read over SMB as the calling identity.
        std::string xACL;
        // Success has two forms: bNull set and xACL empty, or bNull clear and xACL holding the
        // binary ACL in bytes.
        const fs::smb::Status st = fs::smb::GetShareDACL(sServer, sShare, xACL, bNull);
        if (!st.Ok()) {
            const VLResult r = st.Translate();
            VLStringWCHAR sObject;
            FormatWString(sObject, u"\\\\%ls\\%ls", fs::smb::BareServer(sServer), sShare);
            fs::LogFSTools(
                3,
                u"vl::fs_windows::%ls() - Called GetNamedSecurityInfoW(L\"%ls\", ...), dwResult = %d, "
                u"Result = %d.",
                VLStringWCHAR(pszFunction), sObject, static_cast<std::int32_t>(st.nCode), r);
            return r;
        }
        if (!bNull) os::ReadDACL(xDACL, xACL.data(), xACL.size());
    } else if (const VLResult r = fs::samba::GetLocalShareSecurity(sShare, xDACL, bNull); r != VLR_SUCCESS) {
        // This host's share: the security object is the bare share name.
        fs::LogFSTools(3,
                       u"vl::fs_windows::%ls() - Called GetNamedSecurityInfoW(L\"%ls\", ...), dwResult = %d, "
                       u"Result = %d.",
                       VLStringWCHAR(pszFunction), sShare, r, r);
        return r;
    }
    // A null DACL has no ACEs to list, so it is first replaced by an equivalent list; otherwise
    // the callers would take it for a share that names nobody.
    if (bNull && !os::SetNullDACLEquivalent(xDACL)) return xDACL.GetLastError();
    // The result of ReadDACL is not looked at above; bytes it could not parse are caught here,
    // before any entry is handed out.
    if (VLFailed(xDACL.GetLastError())) return xDACL.GetLastError();
    xDACL.GetACEs(xEntries, bIncludeInherited);
    return VLR_SUCCESS;
}

}  // namespace

VLResult GetShareTrustees(const VLStringWCHAR& sSharePath, std::set<VLStringWCHAR>& xTrustees) {
    xTrustees.clear();
    VLStringWCHAR sServer, sShare;
    // A path that passes as UNC but does not split is reported with the same code as one that is
    // not UNC at all.
    if (const VLResult r = SharePathParts(sSharePath, sServer, sShare); r != VLR_SUCCESS)
        return r == VLR_INVALID_DATA ? VLR_INVALID_PARAMETER : r;
    std::uint32_t nFormat = 0;
    bool bMark = false, bOnly = false, bSkip = false;
    if (const VLResult r = fs::ValidateSecurityPrincipalNameFormatFlags(
            nFormat, kTrusteeFormat, fs::DefaultFSContext(), bMark, bOnly, bSkip);
        r != VLR_SUCCESS) {
        return r;
    }
    os::VLACEList xEntries;
    if (const VLResult r = ReadShareDACL(u"GetShareTrustees", sServer, sShare, xEntries, true);
        r != VLR_SUCCESS)
        return r;
    // The set drops duplicates before the conversion: a trustee with one allowing and one denying
    // ACE is converted and listed once.
    std::set<VLStringWCHAR> xSIDs;
    for (const auto& e : xEntries) {
        if (e.GetKind().bAccess && !e.IsInherited()) xSIDs.insert(e.GetTrusteeSID());
    }
    for (const auto& sSID : xSIDs) {
        VLResult nStatus = VLR_SUCCESS;
        VLStringWCHAR sName;
        // Two results come back: r says whether the conversion could run at all, nStatus whether
        // this one SID was resolved. Only the first ends the listing; the second just adds the
        // asterisk.
        const VLResult r = fs::ConvertSecurityPrincipalNameFormat(
            sServer, nStatus, fs::DefaultFSContext(), sSID, fs::fs_security_principal_name_format_sid, sName,
            kTrusteeFormat, 0);
        if (r != VLR_SUCCESS) {
            // Names already converted are dropped, so a caller gets the full list or none.
            xTrustees.clear();
            return r;
        }
        xTrustees.insert(VLSucceeded(nStatus) ? sName : u"*" + sName);
    }
    return VLR_SUCCESS;
}

VLResult GetShareTrusteeRightsAssigned(VLStringWCHAR& sRights, const VLStringWCHAR& sSharePath,
                                       const VLStringWCHAR& sTrustee) {
    sRights.clear();
    // Leading asterisks are removed so that a name from GetShareTrustees can be passed back as it
    // is: "*X" becomes "X". A text of asterisks alone becomes empty and is refused below, after
    // the path has been checked.
    const std::size_t nStart = sTrustee.find_first_not_of(u'*');
    const VLStringWCHAR sName = nStart == VLStringWCHAR::npos ? VLStringWCHAR() : sTrustee.substr(nStart);
    VLStringWCHAR sServer, sShare;
    if (const VLResult r = SharePathParts(sSharePath, sServer, sShare); r != VLR_SUCCESS)
        return r == VLR_INVALID_DATA ? VLR_INVALID_PARAMETER : r;
    if (sName.empty()) return VLR_INVALID_PARAMETER;
    std::uint32_t nFormat = 0;
    if (const VLResult r = fs::IdentifySecurityPrincipalNameFormat(nFormat, fs::DefaultFSContext(), sName, 0);
        r != VLR_SUCCESS) {
        return r;
    }
    VLResult nStatus = VLR_SUCCESS;
    VLStringWCHAR sSID;
    if (const VLResult r =
            fs::ConvertSecurityPrincipalNameFormat(sServer, nStatus, fs::DefaultFSContext(), sName, nFormat,
                                                   sSID, fs::fs_security_principal_name_format_sid, 0);
        r != VLR_SUCCESS) {
        return r;
    }
    // A trustee that does not resolve is an error here, as there is no SID to compare the ACEs
    // with.
    if (VLFailed(nStatus)) return nStatus;
    os::VLACEList xEntries;
    if (const VLResult r = ReadShareDACL(u"GetShareTrusteeRightsAssigned", sServer, sShare, xEntries, false);
        r != VLR_SUCCESS) {
        return r;
    }
    // Masks are gathered over the whole list and subtracted at the end, so a denial wins wherever
    // its ACE stands. With 0x3 and 0x4 allowed and 0x2 denied, nAllowed is 0x7 and 0x5 is left.
    // Only ACEs with exactly this SID count; rights held through a group are not added.
    std::uint32_t nAllowed = 0, nDenied = 0;
    for (const auto& e : xEntries) {
        // An inherit-only ACE does not apply to the object that carries it, so it must not count
        // towards the rights.
        if ((e.GetFlags() & (os::INHERITED_ACE | os::INHERIT_ONLY_ACE)) != 0) continue;
        if (!e.GetKind().bAccess || e.GetTrusteeSID() != sSID) continue;
        if (e.GetKind().bAllowed)
            nAllowed |= e.GetAccessMask();
        else if (e.GetKind().bDenied)
            nDenied |= e.GetAccessMask();
        else
            return VLR_ILLOGICAL;
    }
    return os::ConvertAccessMaskToRightsText(os::rights_kind_share, false, nAllowed & ~nDenied, 0, sRights,
                                             false);
}

VLResult SetShareDACL(const VLStringWCHAR& sSharePath, const os::VLAccessControlList& xDACL) {
    VLStringWCHAR sServer, sShare;
    if (const VLResult r = SharePathParts(sSharePath, sServer, sShare); r != VLR_SUCCESS)
        return r == VLR_INVALID_DATA ? VLR_INVALID_PARAMETER : r;
    if (xDACL.GetKind() != os::acl_kind_dacl) return VLR_INVALID_PARAMETER;
    if (!fs::samba::IsThisServer(sServer)) {
        os::VLAccessControlList xCopy = xDACL;
        // The binary form is built in a copy because the caller's list is const. A failed build
        // must stop here: the helper would send empty bytes as a present but null DACL, which
        // grants everyone full access.
        if (!xCopy.BuildBinaryACL(true)) return xCopy.GetLastError();
        return fs::smb::SetShareDACL(sServer, sShare, xCopy.GetBinaryACLBytes()).Translate();
    }
    return fs::samba::SetLocalShareSecurity(sShare, xDACL);
}

}  // namespace vl::fs_windows
