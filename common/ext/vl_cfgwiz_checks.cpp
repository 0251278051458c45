/*
 * Checks a proxy account, its group, rights, memberships and logon token against given
 * requirements and writes findings to the setup trace. A check clears bPass, lets CheckCommon test
 * the directory context and the needed texts, translates names to FDNs or SIDs, then asks the
 * directory, a server or the token. The user and group checks share ReadAccount, which fetches the
 * record through ReadObject; the account and SID token checks share CheckTokenGroups. A failed
 * call ends a check with its error, while an unmet requirement usually leaves the result at
 * success and bPass false. Between calls the code keeps just the replaceable object reader.
 */
#include "common/ext/vl_cfgwiz_checks.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "common/core/vl_format.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_topology.h"
#include "common/fs/vl_fs_samba.h"
#include "common/fs/vl_os_localgroup.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_sid.h"

namespace vl {
namespace {

using vl::ds::VLDSContext;

// Bits of the user account control value. The traces print them with %u, so 0x20 appears as 32 and
// 0x800000 as 8388608.
constexpr std::uint32_t kUACAccountDisable = 0x2;
constexpr std::uint32_t kUACPasswordNotRequired = 0x20;
constexpr std::uint32_t kUACDontExpirePassword = CFGWIZ_UF_DONT_EXPIRE_PASSWD;
constexpr std::uint32_t kUACPasswordExpired = 0x800000;
constexpr std::uint32_t kUserAccountTypes = CFGWIZ_USER_ACCOUNT_TYPES;
constexpr std::uint32_t kUserFieldMask = CFGWIZ_USER_FIELD_MASK;
constexpr std::uint32_t kGroupFieldMask = CFGWIZ_GROUP_FIELD_MASK;
constexpr std::int32_t kUniversalSecurityGroup = CFGWIZ_UNIVERSAL_SECURITY_GROUP;
// A name that maps to no account: 169 from the name translation; the
// directory layer's converter answers 15.
constexpr VLResult kNameNotTranslated = 169;
constexpr VLResult kNoMapping = 215;
constexpr VLResult kNoSuchPrivilege = 218;
constexpr VLResult kObjectMismatch = VLR_CFGWIZ_NAME_IN_USE;  // 92

// Shared by the whole process and atomic, so it can be replaced while a check runs on another
// thread.
std::atomic<CfgWizObjectReader> s_pfnReader{nullptr};

VLResult ReadObject(VLDSContext& xContext, const VLStringWCHAR& sFDN, vl::ds::VLDSObjectInfo& xOut,
                    std::uint32_t nMask) {
    // The pointer is loaded once, so the null test and the call see the same reader even if it is
    // replaced in between.
    if (const CfgWizObjectReader pfn = s_pfnReader.load()) return pfn(xContext, sFDN, xOut, nMask);
    return vl::ds::GetObjectInfo(xContext, sFDN, xOut, nMask);
}

template <class... A>
void Trace(WFormat format, const A&... args) {
    // Raw char16_t pointers are wrapped in VLStringWCHAR before they are passed as arguments; the
    // arguments must match the format's placeholders in number and order.
    VLStringWCHAR sText;
    FormatWString(sText, format, args...);
    CfgWizAddTrace(sText);
}

// Directory type (170), the identity in effect (237), then the texts (14).
VLResult CheckCommon(VLDSContext& xContext, std::initializer_list<const VLStringWCHAR*> xTexts) {
    // The order decides which error the caller sees: a context of the wrong type together with an
    // empty name gives 170, not 14.
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    if (!xContext.HasSecurityContext() || !xContext.IsActiveSecurityContext()) {
        return vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    }
    // The token checks pass an empty list and so have just their context tested here.
    for (const VLStringWCHAR* p : xTexts)
        if (p->empty()) return VLR_INVALID_PARAMETER;
    return VLR_SUCCESS;
}

VLResult ToFDN(const VLStringWCHAR& sName, VLStringWCHAR& sFDN) {
    // Callers other than ReadAccount treat each failure of this translation, 169 included, as a
    // failure of their check.
    return vl::ds_ad::ConvertDomainAndSAMNameFormat(sName, vl::ds::ds_name_format_fdn, sFDN);
}

// Steps shared by the user and group checks: the FDN (169: not there, result
// 0), the exact NT4 name (a case difference is only a warning), the record.
// bDone: the check ends with the returned result.
VLResult ReadAccount(VLDSContext& xContext, const VLStringWCHAR& sName, const char16_t* pszFunction,
                     const char16_t* pszKind, std::uint32_t nMask, VLStringWCHAR& sFDN,
                     vl::ds::VLDSObjectInfo& xInfo, bool& bDone) {
    // Set first, so that each early return ends the caller's check as well; only the last step
    // clears it. Callers must test bDone and not the result, because an account that is not there
    // also returns VLR_SUCCESS.
    bDone = true;
    const VLStringWCHAR sFunction(pszFunction);
    const VLStringWCHAR sKind(pszKind);
    VLResult r = ToFDN(sName, sFDN);
    if (VLFailed(r)) {
        Trace(u"%ls() - Called ConvertDomainAndSAMNameFormat(\"%ls\", ds_name_format_fdn, ...), Result = %d.",
              sFunction, sName, r);
        // An absent account is an answer, not an error. For a translation result of 169 the trace
        // shows 169, the caller returns 0, and bPass keeps the false it was given at the start.
        return r == kNameNotTranslated || r == VLR_DS_OBJECT_NOT_FOUND ? VLR_SUCCESS : r;
    }
    // The second translation fetches the directory's own spelling of the name. The account has
    // been found by now, so a failure here, even 169, goes to the caller as an error.
    VLStringWCHAR sNT4;
    r = vl::ds_ad::ConvertDomainAndSAMNameFormat(sName, vl::ds::ds_name_format_nt4_account, sNT4);
    if (VLFailed(r)) {
        Trace(
            u"%ls() - Called ConvertDomainAndSAMNameFormat(\"%ls\", ds_name_format_nt4_account, ...), Result "
            u"= "
            u"%d.",
            sFunction, sName, r);
        return r;
    }
    if (CompareWString(sNT4, sName) != 0) {
        Trace(
            u"%ls() - %ls NT4 Account name \"%ls\" is not case-exact.  The actual %ls NT4 Account name is "
            u"\"%ls\".",
            sFunction, sKind, sName, sKind, sNT4);
    }
    // Goes through ReadObject and not straight to the directory, so that a reader set with
    // CfgWizSetObjectReader also serves the user and group checks.
    r = ReadObject(xContext, sFDN, xInfo, nMask);
    if (VLFailed(r)) {
        Trace(u"%ls() - Called GetObjectInfo(..., \"%ls\", ...), Result = %d.", sFunction, sFDN, r);
        return r;
    }
    bDone = false;
    return VLR_SUCCESS;
}

// How the token checks treat a requirement that the token does not meet.
enum class Missing { Fail, Skip };

}  // namespace

void CfgWizSetObjectReader(CfgWizObjectReader pfnReader) {
    // The reader stays in force for later user and group checks until the next call, so a test
    // that sets one has to put nullptr back.
    s_pfnReader.store(pfnReader);
}

void AssignWStringN(const char16_t* pText, std::size_t nCount, VLStringWCHAR& sOut) {
    // The pointer is tested before any use, so a null pointer with a count above 0 also gives an
    // empty text.
    if (pText == nullptr || nCount == 0) {
        sOut.clear();
        return;
    }
    // The count alone sets the length and no terminator is looked for: pText must have nCount
    // readable characters, and a zero character among them is copied like the others.
    sOut.assign(pText, nCount);
}

VLResult CfgWizTestProxyUser(VLDSContext& xContext, const VLStringWCHAR& sProxyUser, bool& bPass) {
    // Cleared before the first test, so that each early return leaves the check not passed.
    bPass = false;
    VLResult r = CheckCommon(xContext, {&sProxyUser});
    if (r != VLR_SUCCESS) return r;
    VLStringWCHAR sFDN;
    vl::ds::VLDSObjectInfo xInfo;
    bool bDone = false;
    r = ReadAccount(xContext, sProxyUser, u"CfgWizTestProxyUser", u"User", kUserFieldMask, sFDN, xInfo,
                    bDone);
    // Covers both an error and an account that is not there; in the second case r is VLR_SUCCESS
    // and bPass stays false.
    if (bDone) return r;
    // An object of the wrong class ends the check with 92, since its account flags would say
    // nothing about a proxy user. Wrong flags on a real user, in contrast, leave the result at
    // success and only keep bPass false.
    if (xInfo.GetObjectType() != vl::ds::ds_object_class_user) {
        Trace(u"CfgWizTestProxyUser() - Object FDN is \"%ls\", Object class is \"%ls\".", sFDN,
              xInfo.GetObjectClass());
        return kObjectMismatch;
    }
    // One common bit with the mask is enough; the whole value need not match.
    if ((xInfo.GetSAMAccountType() & kUserAccountTypes) == 0) {
        Trace(u"CfgWizTestProxyUser() - SAM Account Type = 0x%08x.", xInfo.GetSAMAccountType());
        return kObjectMismatch;
    }
    const std::uint32_t nUAC = xInfo.GetUserAccountControl();
    // The four flag tests run without an early exit, so that one run reports each wrong flag. A
    // value of 0x22, for instance, gives a line for bit 2 and another for bit 32.
    bool bOk = true;
    if ((nUAC & kUACAccountDisable) != 0) {
        Trace(
            u"CfgWizTestProxyUser() - User Account Control flags bit ADS_UF_ACCOUNTDISABLE (%u) is enabled.",
            kUACAccountDisable);
        bOk = false;
    }
    if ((nUAC & kUACPasswordNotRequired) != 0) {
        Trace(
            u"CfgWizTestProxyUser() - User Account Control flags bit ADS_UF_PASSWD_NOTREQD (%u) is enabled.",
            kUACPasswordNotRequired);
        bOk = false;
    }
    // This flag has to be set, while the other three have to be clear, hence the reversed
    // comparison.
    if ((nUAC & kUACDontExpirePassword) == 0) {
        Trace(
            u"CfgWizTestProxyUser() - User Account Control flags bit ADS_UF_DONT_EXPIRE_PASSWD (%u) is "
            u"disabled.",
            kUACDontExpirePassword);
        bOk = false;
    }
    if ((nUAC & kUACPasswordExpired) != 0) {
        Trace(
            u"CfgWizTestProxyUser() - User Account Control flags bit ADS_UF_PASSWORD_EXPIRED (%u) is "
            u"enabled.",
            kUACPasswordExpired);
        bOk = false;
    }
    bPass = bOk;
    return VLR_SUCCESS;
}

// When the result is VLR_SUCCESS, a false bPass means that the group was not found. A wrong class
// or group type comes back as 92 instead, unlike the flag findings of the user check.
VLResult CfgWizTestADGroup(VLDSContext& xContext, const VLStringWCHAR& sGroup, bool& bPass) {
    bPass = false;
    VLResult r = CheckCommon(xContext, {&sGroup});
    if (r != VLR_SUCCESS) return r;
    VLStringWCHAR sFDN;
    vl::ds::VLDSObjectInfo xInfo;
    bool bDone = false;
    r = ReadAccount(xContext, sGroup, u"CfgWizTestADGroup", u"Group", kGroupFieldMask, sFDN, xInfo, bDone);
    if (bDone) return r;
    if (xInfo.GetObjectType() != vl::ds::ds_object_class_group) {
        Trace(u"CfgWizTestADGroup() - Object FDN is \"%ls\", Object class is \"%ls\".", sFDN,
              xInfo.GetObjectClass());
        return kObjectMismatch;
    }
    // Being a group is not enough, its type must also fit kUniversalSecurityGroup; the trace shows
    // the raw type in hex for comparison.
    if (!vl::ds_ad::IsGroupOfType(xInfo, kUniversalSecurityGroup)) {
        Trace(u"CfgWizTestADGroup() - Object FDN is \"%ls\", Group type = 0x%08x.", sFDN,
              xInfo.GetGroupType());
        return kObjectMismatch;
    }
    bPass = true;
    return VLR_SUCCESS;
}

VLResult CfgWizTestAccountRights(VLDSContext& xContext, const CfgWizRightsMap& xRights,
                                 const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount, bool& bPass) {
    bPass = false;
    VLResult r = CheckCommon(xContext, {&sAccount});
    if (r != VLR_SUCCESS) return r;
    // Tested before the account is looked up, so an empty map passes even for an account name that
    // nobody knows.
    if (xRights.empty()) {
        bPass = true;
        return VLR_SUCCESS;
    }
    VLStringWCHAR sFDN;
    // Only the outcome counts here: a name that the directory cannot translate ends the check with
    // that error before the server is asked for anything.
    if (VLFailed(r = ToFDN(sAccount, sFDN))) {
        Trace(
            u"CfgWizTestAccountRights() - Called ConvertDomainAndSAMNameFormat(\"%ls\", ds_name_format_fdn, "
            u"...), Result = %d.",
            sAccount, r);
        return r;
    }
    VLStringWCHAR sSID;
    // The SID is asked from the same server whose rights store is read below, and it is the SID,
    // not the name, that the rights query takes.
    if (VLFailed(r = vl::os_windows::GetSIDFromAccount(sServer, sAccount, sSID))) {
        Trace(u"CfgWizTestAccountRights() - Called GetSIDFromAccount(\"%ls\", \"%ls\", ...), Result = %d.",
              sServer, sAccount, r);
        return r;
    }
    // Common head of the trace lines in the loop. Its four %ls take the server, the account, the
    // SID and the right, in this order.
    static constexpr char16_t kCall[] =
        u"CfgWizTestAccountRights() - Called IsLSARightGrantedToAccount(\"%ls\", \"%ls\" [L\"%ls\"], "
        u"L\"%ls\", "
        u"...), ";
    // Joins the head with a tail. The extra arguments must fit the tail's own placeholders:
    // "Result = %d." needs r, while "bIsGranted is false." needs none.
    const auto trace = [&](const char16_t* pszTail, const VLStringWCHAR& sRight, auto... extra) {
        Trace(WFormat(VLStringWCHAR(kCall) + pszTail), sServer, sAccount, sSID, sRight, extra...);
    };
    bool bOk = true;
    for (const auto& [sRight, nKind] : xRights) {
        // The kind is tested entry by entry, so rights that come earlier in the map may already
        // have been queried and traced when a kind such as 0 or 4 ends the check.
        if (nKind < CFGWIZ_RIGHT_REQUIRED || nKind > CFGWIZ_RIGHT_OPTIONAL) return VLR_INVALID_DATA;
        bool bGranted = false;
        r = vl::os_windows::IsLSARightGrantedToAccount(sSID, sServer, sRight, bGranted);
        // An optional right is still queried, but only a failing query is traced. Whether it is
        // granted has no effect on bOk and leaves no line.
        if (nKind == CFGWIZ_RIGHT_OPTIONAL) {
            if (VLFailed(r)) trace(u"Result = %d.  Optional privilege, continuing function.", sRight, r);
            continue;
        }
        // With kind 2, 218 means that the server does not know the right, so there is nothing to
        // require. With kind 1 the same 218 falls through to the next test and aborts the check.
        if (r == kNoSuchPrivilege && nKind == CFGWIZ_RIGHT_REQUIRED_IF_KNOWN) {
            trace(u"Result = %d.  Optional [if exists] privilege, continuing function.", sRight, r);
            continue;
        }
        if (r != VLR_SUCCESS) {
            trace(u"Result = %d.  Aborting function.", sRight, r);
            return r;
        }
        // A right that is not granted is a finding, not an error: the loop goes on so that further
        // missing rights get their own line. A later failing query still returns its error, with
        // bPass left false.
        if (!bGranted) {
            trace(u"bIsGranted is false.", sRight);
            bOk = false;
        }
    }
    bPass = bOk;
    return VLR_SUCCESS;
}

VLResult CfgWizIsServerDomainController(const VLStringWCHAR& sServer, bool& bIsDC) {
    bIsDC = false;
    // Works without a directory context, so CheckCommon has no part here. The server text is
    // handed on as it is, and a failure is traced and returned unchanged.
    const VLResult r = vl::ds_ad::IsDSRunningOnServer(sServer, bIsDC);
    if (VLFailed(r)) {
        Trace(u"CfgWizIsServerDomainController() - Called IsDSRunningOnServer(\"%ls\", ...), Result = %d.",
              sServer, r);
    }
    return r;
}

VLResult CfgWizTestBuiltinAdministratorsMembershipInDomain(VLDSContext& xContext,
                                                           const VLStringWCHAR& sAccount,
                                                           const VLStringWCHAR& sDomainFDNIn, bool& bPass) {
    bPass = false;
    VLResult r = CheckCommon(xContext, {&sAccount});
    if (r != VLR_SUCCESS) return r;
    VLStringWCHAR sDomainFDN = sDomainFDNIn;
    // The local system's domain is looked up only when the caller names none; with a given FDN the
    // right-hand side does not run and r keeps its success value.
    if (sDomainFDN.empty() && VLFailed(r = vl::ds_ad::GetLocalSystemDomainFDN(sDomainFDN))) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipInDomain() - Called GetLocalSystemDomainFDN(), Result "
            u"= "
            u"%d.",
            r);
        return r;
    }
    VLStringWCHAR sFDN;
    if (VLFailed(r = ToFDN(sAccount, sFDN))) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipInDomain() - Called "
            u"ConvertDomainAndSAMNameFormat(\"%ls\", "
            u"ds_name_format_fdn, ...), Result = %d.",
            sAccount, r);
        return r;
    }
    vl::ds::VLDSObjectInfo xGroup;
    // The built-in Administrators group has the same SID in every domain, so this path decides
    // whose group is found. Searching by SID also works where the group has a translated or
    // changed name.
    const vl::ds_ad::VLADsPath xDomain(u"LDAP://" + sDomainFDN);
    if (VLFailed(r = vl::ds::GetObjectInfoFromSID(xContext, xDomain, kBuiltinAdministratorsSID, xGroup))) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipInDomain() - Called GetObjectInfoFromSID(..., "
            u"\"%ls\", "
            u"\"%ls\", ...), Result = %d.",
            sDomainFDN, VLStringWCHAR(kBuiltinAdministratorsSID), r);
        return r;
    }
    bool bMember = false;
    // The group comes first, then the account, both as FDNs. Swapped arguments would ask whether
    // the group belongs to the account.
    if (VLFailed(r = vl::ds::IsMemberOfGroup(xContext, xGroup.GetFDN(), sFDN, bMember))) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipInDomain() - Called IsMemberOfGroup(..., \"%ls\", "
            u"\"%ls\", ...), Result = %d.",
            xGroup.GetFDN(), sFDN, r);
        return r;
    }
    // Not being a member is a finding: it gets a trace line, and the function still returns
    // VLR_SUCCESS.
    if (!bMember) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipInDomain() - Called IsMemberOfGroup(..., \"%ls\", "
            u"\"%ls\", ...), bIsMember = %u.",
            xGroup.GetFDN(), sFDN, 0u);
    }
    bPass = bMember;
    return VLR_SUCCESS;
}

VLResult CfgWizTestBuiltinAdministratorsMembershipOnServer(VLDSContext& xContext,
                                                           const VLStringWCHAR& sAccount,
                                                           const VLStringWCHAR& sServer, bool& bPass) {
    bPass = false;
    VLResult r = CheckCommon(xContext, {&sAccount});
    if (r != VLR_SUCCESS) return r;
    VLStringWCHAR sFDN;
    // Makes sure that the directory knows the account before the server is contacted; the group
    // query further down works with the name, not with this FDN.
    if (VLFailed(r = ToFDN(sAccount, sFDN))) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipOnServer() - Called "
            u"ConvertDomainAndSAMNameFormat(\"%ls\", "
            u"ds_name_format_fdn, ...), Result = %d.",
            sAccount, r);
        return r;
    }
    bool bIsDC = false;
    // Has to come before the shortcut for this host. In the reverse order a local domain
    // controller would pass instead of answering VLR_DS_NOT_ALLOWED.
    if (VLFailed(r = vl::ds_ad::IsDSRunningOnServer(sServer, bIsDC))) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipOnServer() - Called IsDSRunningOnServer(\"%ls\", "
            u"...), "
            u"Result = %d.",
            sServer, r);
        return r;
    }
    // A domain controller keeps its Administrators group in the directory, so membership there is
    // a matter for CfgWizTestBuiltinAdministratorsMembershipInDomain.
    if (bIsDC) return VLR_DS_NOT_ALLOWED;
    // This host, when it is no DC, has no local Administrators group a
    // directory account could join: nothing to require here, its part rests
    // on the account rights.
    if (vl::os_windows::IsLocalComputerName(sServer) || vl::fs::samba::IsThisServer(sServer)) {
        bPass = true;
        return VLR_SUCCESS;
    }
    VLStringWCHAR sGroup;
    // The membership query needs the group's name, and that name depends on the server's language.
    // The fixed SID is therefore turned into the name in use on this server.
    if (VLFailed(r = vl::os_windows::GetAccountFromSID(sServer, kBuiltinAdministratorsSID, sGroup))) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipOnServer() - Called GetAccountFromSID(L\"%ls\", "
            u"\"%ls\", ...), Result = %d.",
            sServer, VLStringWCHAR(kBuiltinAdministratorsSID), r);
        return r;
    }
    bool bMember = false;
    if (VLFailed(r = vl::os_windows::IsMemberOfLocalGroup(sServer, sGroup, sAccount, bMember))) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipOnServer() - Called IsMemberOfLocalGroup(L\"%ls\", "
            u"\"%ls\", \"%ls\", ...), Result = %d.",
            sServer, sGroup, sAccount, r);
        return r;
    }
    // As in the domain check, a missing membership is traced while the result stays VLR_SUCCESS.
    if (!bMember) {
        Trace(
            u"CfgWizTestBuiltinAdministratorsMembershipOnServer() - Called IsMemberOfLocalGroup(L\"%ls\", "
            u"\"%ls\", \"%ls\", ...), bIsMember = %u.",
            sServer, sGroup, sAccount, 0u);
    }
    bPass = bMember;
    return VLR_SUCCESS;
}

VLResult CfgWizTestMembershipInADGroup(VLDSContext& xContext, const VLStringWCHAR& sGroup,
                                       const VLStringWCHAR& sAccount, bool& bPass) {
    bPass = false;
    VLResult r = CheckCommon(xContext, {&sGroup, &sAccount});
    if (r != VLR_SUCCESS) return r;
    VLStringWCHAR sGroupFDN, sFDN;
    // Translates the group first, then the account, each into its own variable through the paired
    // pointers. If the group fails, the account is not tried, so the trace names just the first
    // name that could not be translated.
    for (auto [pName, pFDN] : {std::pair{&sGroup, &sGroupFDN}, std::pair{&sAccount, &sFDN}}) {
        if (VLFailed(r = ToFDN(*pName, *pFDN))) {
            Trace(
                u"CfgWizTestMembershipInADGroup() - Called ConvertDomainAndSAMNameFormat(\"%ls\", "
                u"ds_name_format_fdn, ...), Result = %d.",
                *pName, r);
            return r;
        }
    }
    // The callee writes bPass directly. Unlike in the two built-in Administrators checks, a plain
    // "not a member" leaves no trace line, so the caller learns it from bPass alone.
    if (VLFailed(r = vl::ds::IsMemberOfGroup(xContext, sGroupFDN, sFDN, bPass))) {
        Trace(
            u"CfgWizTestMembershipInADGroup() - Called IsMemberOfGroup(..., \"%ls\", \"%ls\", ...), Result = "
            u"%d.",
            sGroupFDN, sFDN, r);
        return r;
    }
    return VLR_SUCCESS;
}

VLResult CfgWizTestAccountRightsInToken(const vl::os_windows::VLTokenHandle& hToken, VLDSContext& xContext,
                                        const CfgWizRightsMap& xRights, bool& bPass) {
    bPass = false;
    // A token check names no account, so there are no texts to test. The context comes first: a
    // wrong type gives 170 even if the token is null too.
    VLResult r = CheckCommon(xContext, {});
    if (r != VLR_SUCCESS) return r;
    // Tested before the empty map, so a null token is an error even when nothing is required of
    // it.
    if (!hToken) return VLR_INVALID_PARAMETER;
    if (xRights.empty()) {
        bPass = true;
        return VLR_SUCCESS;
    }
    std::map<VLStringWCHAR, std::uint32_t> xHeld;
    if (VLFailed(r = vl::os_windows::GetTokenPrivilegeNames(hToken, xHeld))) {
        Trace(u"CfgWizTestAccountRightsInToken() - Called GetTokenPrivilegeNames(...), Result = %d.", r);
        return r;
    }
    bool bOk = true;
    for (const auto& [sName, nKind] : xRights) {
        if (nKind < CFGWIZ_RIGHT_REQUIRED || nKind > CFGWIZ_RIGHT_OPTIONAL) return VLR_INVALID_PARAMETER;
        // Presence of the name is enough; the number mapped to it is not looked at, unlike in
        // CheckTokenGroups, where the attribute bits decide. Optional rights are skipped whether
        // held or not.
        if (xHeld.count(sName) != 0 || nKind == CFGWIZ_RIGHT_OPTIONAL) continue;
        if (nKind == CFGWIZ_RIGHT_REQUIRED_IF_KNOWN) {
            // The value itself is not needed; the query only tells whether the system knows the
            // privilege. 218 drops the requirement, success goes on to the trace below as a
            // missing right, and another result ends the check.
            std::uint64_t nLUID = 0;
            r = vl::os_windows::GetPrivilegeValueFromName(u"", sName, nLUID);
            if (r == kNoSuchPrivilege) continue;
            if (r != VLR_SUCCESS) {
                Trace(
                    u"CfgWizTestAccountRightsInToken() - Called GetPrivilegeValueFromName(L\"\", L\"%ls\", "
                    u"...), "
                    u"Result = %d.",
                    sName, r);
                return r;
            }
        }
        // Reached by an absent right of kind 1, and by one of kind 2 that the system knows.
        Trace(
            u"CfgWizTestAccountRightsInToken() - Required right/privilege \"%ls\" is not present in the "
            u"access-token.",
            sName);
        bOk = false;
    }
    bPass = bOk;
    return VLR_SUCCESS;
}

namespace {

// The group half of the token checks: held maps a name (account or SID) to
// its attributes; missing(name) decides for a kind-2 name that is absent.
template <class MissingFn>
VLResult CheckTokenGroups(const std::map<VLStringWCHAR, std::uint32_t>& xHeld,
                          const CfgWizRightsMap& xRequired, const char16_t* pszNotPresent,
                          const char16_t* pszNotEnabled, MissingFn missing, bool& bPass) {
    // Walks the requirements, not the token, so groups that are held but not asked for have no
    // influence. The caller must have set bPass to false, because the error returns in the loop do
    // not touch it.
    bool bOk = true;
    for (const auto& [sName, nKind] : xRequired) {
        // Comes before the optional kind is skipped, so the range 1 to 3 is enforced for each
        // entry reached: 0 or 4 gives 14.
        if (nKind < CFGWIZ_RIGHT_REQUIRED || nKind > CFGWIZ_RIGHT_OPTIONAL) return VLR_INVALID_PARAMETER;
        if (nKind == CFGWIZ_RIGHT_OPTIONAL) continue;
        // Scans the map instead of using its key look-up, because names that differ only in case
        // have to match here.
        const auto it = std::find_if(xHeld.begin(), xHeld.end(), [&](const auto& x) {
            return CompareWStringNoCase(x.first, sName) == 0;
        });
        if (it != xHeld.end()) {
            // The group must be enabled and must not be deny-only, as Windows uses a deny-only
            // group to refuse access and not to grant it. Attributes 0x7 pass; 0x3 fail for lack
            // of 0x4, and 0x14 fail on 0x10 although 0x4 is set.
            if ((it->second & CFGWIZ_SE_GROUP_ENABLED) == 0 ||
                (it->second & CFGWIZ_SE_GROUP_USE_FOR_DENY_ONLY) != 0) {
                Trace(WFormat(pszNotEnabled), sName);
                bOk = false;
            }
            // A group that was found is settled here in either case. Kind 2 excuses an unknown
            // name, not one that is present but unusable, so missing() is not asked.
            continue;
        }
        if (nKind == CFGWIZ_RIGHT_REQUIRED_IF_KNOWN) {
            // Only kind 2 asks the caller's function: Skip drops the requirement and Fail counts
            // it as unmet. An error from it aborts the whole check, even if earlier entries were
            // already traced.
            Missing eMissing = Missing::Fail;
            if (const VLResult r = missing(sName, eMissing); r != VLR_SUCCESS) return r;
            if (eMissing == Missing::Skip) continue;
        }
        Trace(WFormat(pszNotPresent), sName);
        bOk = false;
    }
    // The only place where bPass is written, reached once the whole map has been walked.
    bPass = bOk;
    return VLR_SUCCESS;
}

}  // namespace

VLResult CfgWizTestAccountsInToken(const vl::os_windows::VLTokenHandle& hToken, VLDSContext& xContext,
                                   const CfgWizRightsMap& xAccounts, bool& bPass) {
    bPass = false;
    VLResult r = CheckCommon(xContext, {});
    if (r != VLR_SUCCESS) return r;
    if (!hToken) return VLR_INVALID_PARAMETER;
    if (xAccounts.empty()) {
        bPass = true;
        return VLR_SUCCESS;
    }
    // Filled with account names as keys, so the requirement names are compared as accounts and not
    // as SIDs.
    std::map<VLStringWCHAR, std::uint32_t> xHeld;
    if (VLFailed(r = vl::os_windows::GetTokenGroupAccounts(0, hToken, xHeld))) {
        Trace(u"CfgWizTestAccountsInToken() - Called GetTokenGroupAccounts(...), Result = %d.", r);
        return r;
    }
    return CheckTokenGroups(
        xHeld, xAccounts,
        u"CfgWizTestAccountsInToken() - Required account \"%ls\" is not present in the access-token.",
        u"CfgWizTestAccountsInToken() - Required account \"%ls\" is not enabled or is used for deny-only in "
        u"the "
        u"access-token.",
        [](const VLStringWCHAR& sName, Missing& eMissing) {
            VLStringWCHAR sSID;
            const VLResult rLookup = vl::os_windows::GetSIDFromAccount(u"", sName, sSID);
            // 215 means that no account of this name exists, so a token cannot be expected to
            // contain it and the requirement is dropped.
            if (rLookup == kNoMapping) {
                eMissing = Missing::Skip;
                return VLR_SUCCESS;
            }
            if (rLookup != VLR_SUCCESS) {
                Trace(
                    u"CfgWizTestAccountsInToken() - Called GetSIDFromAccount(L\"\", L\"%ls\", ...), Result = "
                    u"%d.",
                    sName, rLookup);
                return rLookup;
            }
            // The account exists but the token lacks it, which makes kind 2 as strict as kind 1.
            eMissing = Missing::Fail;
            return VLR_SUCCESS;
        },
        bPass);
}

VLResult CfgWizTestSIDsInToken(const vl::os_windows::VLTokenHandle& hToken, VLDSContext& xContext,
                               const CfgWizRightsMap& xSIDs, bool& bPass) {
    bPass = false;
    VLResult r = CheckCommon(xContext, {});
    if (r != VLR_SUCCESS) return r;
    if (!hToken) return VLR_INVALID_PARAMETER;
    if (xSIDs.empty()) {
        bPass = true;
        return VLR_SUCCESS;
    }
    // Here the keys are SID texts, so the comparison does not depend on translated or renamed
    // account names.
    std::map<VLStringWCHAR, std::uint32_t> xHeld;
    if (VLFailed(r = vl::os_windows::GetTokenGroupSIDs(hToken, xHeld, false))) {
        Trace(u"CfgWizTestSIDsInToken() - Called GetTokenGroupSIDs(...), Result = %d.", r);
        return r;
    }
    return CheckTokenGroups(
        xHeld, xSIDs, u"CfgWizTestSIDsInToken() - Required SID \"%ls\" is not present in the access-token.",
        u"CfgWizTestSIDsInToken() - Required SID \"%ls\" is not enabled or is used for deny-only in the "
        u"access-token.",
        [](const VLStringWCHAR&, Missing& eMissing) {
            // No look-up is made to tell whether a SID is known, so an absent SID of kind 2 fails
            // just like one of kind 1.
            eMissing = Missing::Fail;
            return VLR_SUCCESS;
        },
        bPass);
}

}  // namespace vl
