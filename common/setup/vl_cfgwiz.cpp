/*
 * Prepares a proxy user and its rights group in Active Directory, one step per call: creating
 * either object, setting up the user, granting rights on a server, adding memberships. The steps
 * test their preconditions first, then mostly turn account names into FDNs before they make the
 * directory or server calls, and the first failure that is not tolerated ends the step with its
 * code. Nothing is rolled back, so a step that fails halfway leaves its earlier changes in place.
 * The caller orders the steps: group and user must both resolve in the directory before the user
 * is configured or a membership is granted. Failures are collected in one mutex-guarded trace list
 * that all callers in the process share.
 */
#include "common/setup/vl_cfgwiz.h"

#include <mutex>

#include "common/core/vl_format.h"
#include "common/core/vl_guid.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_modify.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_topology.h"
#include "common/ds/vl_ds_value.h"
#include "common/fs/vl_fs_samba.h"
#include "common/fs/vl_os_localgroup.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_sid.h"

namespace vl {

namespace {

using vl::ds::VLDSContext;

// userAccountControl: account disabled, password not required, password
// expired are cleared; password never expires is set.
constexpr std::uint32_t kUACKeepMask = 0xFF7FFFDD;
// Or-ed in after the keep mask is applied; the mask leaves this bit alone, so the order of the two
// operations does not matter.
constexpr std::uint32_t kUACDontExpirePassword = CFGWIZ_UF_DONT_EXPIRE_PASSWD;
constexpr std::uint32_t kUserAccountTypes = CFGWIZ_USER_ACCOUNT_TYPES;
constexpr std::uint32_t kUserFieldMask = CFGWIZ_USER_FIELD_MASK;
constexpr std::uint32_t kGroupFieldMask = CFGWIZ_GROUP_FIELD_MASK;
constexpr std::int32_t kUniversalSecurityGroup = CFGWIZ_UNIVERSAL_SECURITY_GROUP;
// The one result that lets a CFGWIZ_RIGHT_REQUIRED_IF_KNOWN entry be skipped; any other failure of
// such an entry still aborts the grant.
constexpr VLResult kPrivilegeUnknown = 218;

// The lock must be held for any access to the entries, reads included, since a push_back on
// another thread can reallocate the vector.
struct TraceList {
    std::mutex m_xLock;
    std::vector<VLStringWCHAR> m_xEntries;
};

// The function-local static is initialized once even when several threads make the first call
// together. The list is not destroyed at exit, so a late trace call still finds a live mutex.
TraceList& Trace() {
    static TraceList* pList = new TraceList();  // lives until exit, used from any thread
    return *pList;
}

// Formats before the lock is taken, so only the append is serialized. The arguments must match the
// format in number, order and type: %ls for strings, %d or %08x for numbers.
template <class... A>
void AddTrace(WFormat format, const A&... args) {
    VLStringWCHAR sText;
    FormatWString(sText, format, args...);
    CfgWizAddTrace(sText);
}

// The preconditions every operation tests first, untraced.
VLResult CheckPreconditions(VLDSContext& xContext, std::initializer_list<const VLStringWCHAR*> xTexts) {
    // The context is judged before the texts, so a wrong context type wins over an empty account
    // name when both apply. Callers with no text to check pass an empty list and get the two
    // context tests alone.
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    if (!xContext.IsActiveSecurityContext()) return vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    for (const VLStringWCHAR* pText : xTexts)
        if (pText->empty()) return VLR_INVALID_PARAMETER;
    return 0;
}

// Left untraced because the create steps expect it to fail for a name that does not exist yet.
// Steps that need an existing account go through TracedAccountFDN instead.
VLResult AccountFDN(const VLStringWCHAR& sAccount, VLStringWCHAR& sFDN) {
    return vl::ds_ad::ConvertDomainAndSAMNameFormat(sAccount, vl::ds::ds_name_format_fdn, sFDN);
}

// Wraps a bare DN for the calls that take a path object; the first three parts are left empty, so
// the path carries the DN and nothing else.
vl::ds_ad::VLADsPath PathOf(const VLStringWCHAR& sDN) {
    vl::ds_ad::VLADsPath xPath;
    xPath.Parse(u"", u"", u"", sDN);
    return xPath;
}

// The steps several operations take, each traced when it fails under the
// name of the operation that took it (pszCaller, "CfgWizCreateADGroup").

VLResult TracedAccountFDN(const char16_t* pszCaller, const VLStringWCHAR& sAccount, VLStringWCHAR& sFDN) {
    // On failure the caller must return at once, because sFDN then holds nothing it may rely on.
    const VLResult r = AccountFDN(sAccount, sFDN);
    if (VLFailed(r))
        AddTrace(
            u"%ls() - Called ConvertDomainAndSAMNameFormat(\"%ls\", ds_name_format_fdn, ...), Result = %d.",
            pszCaller, sAccount, r);
    return r;
}

VLResult TracedLocalDomainFDN(const char16_t* pszCaller, VLStringWCHAR& sDomainFDN) {
    const VLResult r = vl::ds_ad::GetLocalSystemDomainFDN(sDomainFDN);
    if (VLFailed(r)) AddTrace(u"%ls() - Called GetLocalSystemDomainFDN(), Result = %d.", pszCaller, r);
    return r;
}

// Passes the raw result on, so a success code other than 0 can come back; the public steps that
// use it turn any success into 0.
VLResult TracedGroupMemberAdd(const char16_t* pszCaller, VLDSContext& xContext,
                              const VLStringWCHAR& sGroupFDN, const VLStringWCHAR& sMemberFDN) {
    const VLResult r = vl::ds::GroupMemberAdd(xContext, sGroupFDN, sMemberFDN);
    if (VLFailed(r))
        AddTrace(u"%ls() - Called GroupMemberAdd(..., \"%ls\", \"%ls\"), Result = %d.", pszCaller, sGroupFDN,
                 sMemberFDN, r);
    return r;
}

// The FDN of the account's domain: its NT domain's (traced with the caller's
// message), or the local computer's when the account has none.
VLResult DomainFDN(const char16_t* pszCaller, const VLStringWCHAR& sDomainNT, VLStringWCHAR& sDomainFDN,
                   WFormat convertMessage) {
    // A bare account name has no NT domain part, so the local computer's domain stands in for it.
    if (sDomainNT.empty()) return TracedLocalDomainFDN(pszCaller, sDomainFDN);
    const VLResult r =
        vl::ds_ad::ConvertDomainAndSAMNameFormat(sDomainNT, u"", vl::ds::ds_name_format_fdn, sDomainFDN);
    // The message must take exactly one %ls for the NT domain and then one %d for the result. It
    // already contains the caller's name, which is why pszCaller is not passed here.
    if (VLFailed(r)) AddTrace(convertMessage, sDomainNT, r);
    return r;
}

// The info of the object that holds the name already; VLR_CFGWIZ_NAME_IN_USE
// when it is of another class than the one the operation makes.
VLResult ReadExistingObject(const char16_t* pszCaller, VLDSContext& xContext, const VLStringWCHAR& sFDN,
                            std::uint32_t nFieldMask, const char16_t* pszClass,
                            vl::ds::VLDSObjectInfo& xInfo) {
    const VLResult r = vl::ds::GetObjectInfo(xContext, sFDN, xInfo, nFieldMask);
    if (VLFailed(r)) {
        AddTrace(u"%ls() - Called GetObjectInfo(..., \"%ls\", ...), Result = %d.", pszCaller, sFDN, r);
        return r;
    }
    // The class is compared without regard to case. This test comes before any look at account or
    // group type, which says something useful only once the class is known to be right.
    if (CompareWStringNoCase(xInfo.GetObjectClass(), pszClass) != 0) {
        AddTrace(u"%ls() - Object FDN is \"%ls\", Object class is \"%ls\".", pszCaller, sFDN,
                 xInfo.GetObjectClass());
        return VLR_CFGWIZ_NAME_IN_USE;
    }
    return 0;
}

using CreateObjectFn = VLResult (*)(const vl::ds_ad::VLADsPath&, const VLStringWCHAR&, VLDSContext&,
                                    const VLStringWCHAR&);

// Makes "CN=<SAM name>" in the domain's users container (pszCreate names
// the call in the trace); a name another object took meanwhile is
// VLR_CFGWIZ_NAME_IN_USE.
VLResult CreateInUsersContainer(const char16_t* pszCaller, const char16_t* pszCreate,
                                CreateObjectFn pfnCreate, VLDSContext& xContext,
                                const VLStringWCHAR& sDomainFDN, const VLStringWCHAR& sSAM) {
    VLStringWCHAR sContainer;
    // This call traces its own failures under its own name, so nothing is added here.
    VLResult r = CfgWizGetUsersContainer(sDomainFDN, sContainer, xContext);
    if (VLFailed(r)) return r;
    const VLStringWCHAR sRDN = u"CN=" + sSAM;
    r = pfnCreate(PathOf(sContainer), sRDN, xContext, sSAM);
    if (VLSucceeded(r)) return r;
    AddTrace(u"%ls() - Called %ls(..., \"%ls\", \"%ls\", \"%ls\"), Result = %d.", pszCaller, pszCreate,
             sContainer, sRDN, sSAM, r);
    // An "exists" answer from the create call must not reach the caller unchanged: there
    // VLR_DS_OBJECT_EXISTS means an object that was read and found suitable. The object met here
    // has not been read, so it is reported as a name conflict.
    return r == VLR_DS_OBJECT_EXISTS ? VLR_CFGWIZ_NAME_IN_USE : r;
}

}  // namespace

void CfgWizAddTrace(const VLStringWCHAR& sText) {
    TraceList& xList = Trace();
    std::lock_guard<std::mutex> xGuard(xList.m_xLock);
    xList.m_xEntries.push_back(sText);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// appending.
std::vector<VLStringWCHAR> CfgWizGetTrace() {
    TraceList& xList = Trace();
    std::lock_guard<std::mutex> xGuard(xList.m_xLock);
    return xList.m_xEntries;
}

// Entries appended by other threads up to this moment are lost as well, so clear before starting a
// run and not during one.
void CfgWizClearTrace() {
    TraceList& xList = Trace();
    std::lock_guard<std::mutex> xGuard(xList.m_xLock);
    xList.m_xEntries.clear();
}

// Fills the string from random bytes and hands it out only when all four character classes occur.
// On failure the string is left cleared, so a caller cannot use a partial password by mistake.
VLResult CfgWizGenerateInitialPassword(VLStringWCHAR& sPassword) {
    static constexpr char16_t kUpper[] = u"ABCDEFGHJKLMNPQRSTUVWXYZ";
    static constexpr char16_t kLower[] = u"abcdefghijkmnopqrstuvwxyz";
    static constexpr char16_t kDigits[] = u"23456789";
    static constexpr char16_t kSymbols[] = u"!#%+-.:=?@_~";
    // The sets leave out the look-alikes I, O, l, 0 and 1. They hold 24, 25, 8 and 12 characters,
    // 69 in all; changing a set changes the rejection limit below with it, but the total must stay
    // at or below 256 for one byte to reach every character.
    static const VLStringWCHAR kAll = VLStringWCHAR(kUpper) + kLower + kDigits + kSymbols;
    constexpr std::size_t kLength = 24;
    // The caller's string may still hold an older secret, so it is wiped before anything can fail.
    SecureClearWString(sPassword);
    auto has = [&](const char16_t* pszSet) { return sPassword.find_first_of(pszSet) != VLStringWCHAR::npos; };
    // Uniform characters (rejection sampling), drawn again until every class
    // is present; with 24 characters the first draw nearly always is.
    const unsigned nLimit = 256 - 256 % static_cast<unsigned>(kAll.size());
    // The bound turns a random source that keeps missing a class into VLR_UNSPECIFIED instead of
    // endless redrawing.
    for (int nAttempt = 0; nAttempt < 64; ++nAttempt) {
        SecureClearWString(sPassword);
        // One block of 32 bytes yields about 26 usable characters on average, so a second block is
        // needed only now and then.
        while (sPassword.size() < kLength) {
            std::uint8_t xBytes[32];
            const VLResult r = FillRandomBytes(xBytes, sizeof xBytes);
            if (VLFailed(r)) {
                SecureClearWString(sPassword);
                return r;
            }
            for (std::uint8_t b : xBytes) {
                // With 69 characters nLimit is 256 - 49 = 207, so bytes 207 to 255 are dropped and
                // each character keeps exactly three byte values. Byte 100, for example, gives
                // index 31, which is 'h'. Without the limit the first 49 characters would turn up
                // more often than the rest. The size test discards the bytes left over once 24
                // characters are reached.
                if (b < nLimit && sPassword.size() < kLength) sPassword.push_back(kAll[b % kAll.size()]);
            }
            // The writes go through a volatile pointer so the compiler cannot drop them as dead
            // stores to a buffer that is about to go out of scope.
            volatile std::uint8_t* pWipe = xBytes;
            for (std::size_t i = 0; i < sizeof xBytes; ++i) pWipe[i] = 0;
        }
        // Drawing the whole password again keeps it uniform among those that qualify; patching in
        // a missing class would favour certain positions.
        if (has(kUpper) && has(kLower) && has(kDigits) && has(kSymbols)) return 0;
    }
    SecureClearWString(sPassword);
    return VLR_UNSPECIFIED;
}

VLResult CfgWizUsersContainerFromWellKnownObjects(const vl::ds::VLDSAttributeValueList& xValues,
                                                  const VLStringWCHAR& sDomainFDN,
                                                  VLStringWCHAR& sContainerFDN) {
    // Cleared before sDomainFDN is read for the fallback, so the two parameters must not be the
    // same string.
    sContainerFDN.clear();
    VLResult r = 0;
    for (const auto& xValue : xValues) {
        const vl::ds::VLDSDNWithBinary& xDNBinary = xValue.xData_AD_DNWithBinary();
        // Values are judged in list order: a malformed one met before the match fails the whole
        // lookup, while one after the match is not looked at.
        if (!xDNBinary.HasValidValue()) {
            CfgWizAddTrace(
                u"CfgWizGetUsersContainer() - Called "
                u"xAttrValIter->xData_AD_DNWithBinary().HasValidValue(), bResult = false.");
            return VLR_INVALID_DATA;
        }
        VLStringWCHAR sHex;
        const std::string& sBytes = xDNBinary.GetBytes();
        r = HexEncode(sHex, sBytes.data(), sBytes.size());
        if (VLFailed(r)) {
            AddTrace(u"CfgWizGetUsersContainer() - Called HexEncode(), Result = %d.", r);
            return r;
        }
        // The stored bytes are encoded in the order they come and compared with the constant, so
        // the constant has to be in that same byte order, without dashes or braces.
        if (CompareWStringNoCase(sHex, kUsersContainerWellKnownGUID) == 0) {
            sContainerFDN = xDNBinary.GetDNRef().GetDNString();
            return 0;
        }
    }
    // Reached when no value matched, an empty list included. For "DC=example,DC=com" the result is
    // "CN=Users,DC=example,DC=com"; nothing here checks that this container exists.
    FormatWString(sContainerFDN, u"CN=Users,%ls", sDomainFDN);
    return 0;
}

// Reads wellKnownObjects from the domain object and leaves the choice of container to
// CfgWizUsersContainerFromWellKnownObjects. A failed read is returned as an error; the "CN=Users"
// fallback covers only a list that was read and has no match.
VLResult CfgWizGetUsersContainer(const VLStringWCHAR& sDomainFDNIn, VLStringWCHAR& sContainerFDN,
                                 VLDSContext& xContext) {
    sContainerFDN.clear();
    VLResult r = CheckPreconditions(xContext, {});
    if (VLFailed(r)) return r;
    // Works on a copy because an empty domain is replaced by the local computer's.
    VLStringWCHAR sDomainFDN = sDomainFDNIn;
    if (sDomainFDN.empty()) {
        r = TracedLocalDomainFDN(u"CfgWizGetUsersContainer", sDomainFDN);
        if (VLFailed(r)) return r;
    }
    vl::ds::VLDSAttributeValueList xValues;
    r = vl::ds::GetAttributeValue(u"wellKnownObjects", xContext, xValues, sDomainFDN);
    if (VLFailed(r)) {
        AddTrace(
            u"CfgWizGetUsersContainer() - Called GetAttributeValue(..., \"%ls\", L\"wellKnownObjects\", "
            u"...), Result = %d.",
            sDomainFDN, r);
        return r;
    }
    return CfgWizUsersContainerFromWellKnownObjects(xValues, sDomainFDN, sContainerFDN);
}

// Looks the name up first and creates the user only when the lookup fails. An existing object is
// read but not changed, so the caller still has to run CfgWizConfigureProxyUser in either case.
VLResult CfgWizCreateProxyUser(VLDSContext& xContext, const VLStringWCHAR& sProxyUser) {
    VLResult r = CheckPreconditions(xContext, {&sProxyUser});
    if (VLFailed(r)) return r;
    VLStringWCHAR sDomainNT, sSAM;
    r = vl::os_windows::GetDomainAndSAMFromDomainAccount(sProxyUser, sDomainNT, sSAM);
    if (VLFailed(r)) return r;
    if (sSAM.empty()) return VLR_INVALID_PARAMETER;

    constexpr char16_t kCaller[] = u"CfgWizCreateProxyUser";
    VLStringWCHAR sDomainFDN;
    r = DomainFDN(kCaller, sDomainNT, sDomainFDN,
                  u"CfgWizCreateProxyUser() - Called ConvertDomainAndSAMNameFormat(\"%ls\", L\"\", "
                  u"ds_name_format_fdn, ...), Result = %d.");
    if (VLFailed(r)) return r;

    VLStringWCHAR sFDN;
    // Any lookup failure is taken as "no such account". If the name is in use after all, the
    // create call reports it and CreateInUsersContainer turns that into VLR_CFGWIZ_NAME_IN_USE.
    if (VLFailed(AccountFDN(sProxyUser, sFDN)))
        return CreateInUsersContainer(kCaller, u"CreateUserObject", vl::ds_ad::CreateUserObject, xContext,
                                      sDomainFDN, sSAM);
    vl::ds::VLDSObjectInfo xInfo;
    r = ReadExistingObject(kCaller, xContext, sFDN, kUserFieldMask, u"user", xInfo);
    if (VLFailed(r)) return r;
    // One common bit is enough to pass: 0x30000000 & 0x30000000 is not 0. A group's 0x10000000
    // would pass too, so this test relies on the class check made just before.
    if ((xInfo.GetSAMAccountType() & kUserAccountTypes) == 0) {
        AddTrace(u"CfgWizCreateProxyUser() - SAM Account Type = 0x%08x.", xInfo.GetSAMAccountType());
        return VLR_CFGWIZ_NAME_IN_USE;
    }
    // Not traced, because it tells the caller that a suitable account is already there; callers
    // must keep it apart from real failures.
    return VLR_DS_OBJECT_EXISTS;
}

// Runs in a fixed order: names, password, account flags, group membership. The password comes
// before the flags because Active Directory can refuse to enable an account whose password does
// not satisfy the domain policy. Each run replaces the user's password, so running it again on an
// account in use locks out whoever relies on the old one.
VLResult CfgWizConfigureProxyUser(const VLStringWCHAR& sRightsGroup, VLDSContext& xContext,
                                  const VLStringWCHAR& sProxyUser) {
    VLResult r = CheckPreconditions(xContext, {&sProxyUser, &sRightsGroup});
    if (VLFailed(r)) return r;
    VLStringWCHAR sUserDomain, sUserSAM, sGroupDomain, sGroupSAM;
    // The tuples hold pointers, so the loop writes its results into the four strings declared
    // above.
    for (auto [pAccount, pDomain, pSAM] : {std::tuple{&sProxyUser, &sUserDomain, &sUserSAM},
                                           std::tuple{&sRightsGroup, &sGroupDomain, &sGroupSAM}}) {
        r = vl::os_windows::GetDomainAndSAMFromDomainAccount(*pAccount, *pDomain, *pSAM);
        if (VLFailed(r)) {
            AddTrace(
                u"CfgWizConfigureProxyUser() - Called GetDomainAndSAMFromDomainAccount(\"%ls\", ...), "
                u"Result = %d.",
                *pAccount, r);
            return r;
        }
    }
    // An exact comparison of the two parsed domain texts, case included, unlike the case-blind
    // comparisons used for classes and GUIDs.
    if (sUserDomain != sGroupDomain) {
        AddTrace(u"CfgWizConfigureProxyUser() - sUserDomainNT = \"%ls\", sGroupDomainNT = \"%ls\".",
                 sUserDomain, sGroupDomain);
        return VLR_INVALID_PARAMETER;
    }
    constexpr char16_t kCaller[] = u"CfgWizConfigureProxyUser";
    VLStringWCHAR sUserFDN, sGroupFDN;
    // Both names are resolved before the first change, so a missing group is noticed while the
    // user is still untouched.
    for (auto [pAccount, pFDN] : {std::pair{&sProxyUser, &sUserFDN}, std::pair{&sRightsGroup, &sGroupFDN}}) {
        r = TracedAccountFDN(kCaller, *pAccount, *pFDN);
        if (VLFailed(r)) return r;
    }

    // A random password, not one derived from a name anybody knows: the wizard
    // sets the salt-derived one right after this step.
    VLStringWCHAR sPassword;
    r = CfgWizGenerateInitialPassword(sPassword);
    if (VLSucceeded(r)) r = vl::ds_ad::SetUserPassword(xContext, PathOf(sUserFDN), sPassword);
    // Wiped on success and failure alike, and before the trace line below is formatted. Moving it
    // after that line would write the password into the trace.
    SecureClearWString(sPassword);
    if (VLFailed(r)) {
        AddTrace(u"CfgWizConfigureProxyUser() - Called SetUserPassword(..., \"%ls\", \"%ls\"), Result = %d.",
                 sUserFDN, sPassword, r);
        return r;
    }

    vl::ds::VLDSAttributeValue xFlags;
    // The current flags are read first because the attribute is written back whole; bits outside
    // the mask have to survive.
    r = vl::ds::GetAttributeValue(xFlags, sUserFDN, xContext, u"userAccountControl");
    if (VLFailed(r)) {
        AddTrace(
            u"CfgWizConfigureProxyUser() - Called GetAttributeValue(..., \"%ls\", L\"userAccountControl\", "
            u"...), Result = %d.",
            sUserFDN, r);
        return r;
    }
    if (!xFlags.CanGetAsUINT32()) {
        CfgWizAddTrace(u"CfgWizConfigureProxyUser() - Called xAttrVal.CanGetAsUINT32(), bResult = false.");
        return VLR_DS_INVALID_SYNTAX;
    }
    // Example: 0x222 (normal account, password not required, disabled) & 0xFF7FFFDD gives 0x200,
    // and adding 0x10000 gives 0x10200, an enabled account whose password does not expire.
    const std::uint32_t nFlags = (xFlags.GetAsUINT32() & kUACKeepMask) | kUACDontExpirePassword;
    vl::ds::VLDSAttributeValue xNewFlags;
    xNewFlags.SetAsUINT32(nFlags);
    r = vl::ds::SetAttributeValue(u"userAccountControl", xNewFlags, xContext, sUserFDN);
    if (VLFailed(r)) {
        AddTrace(
            u"CfgWizConfigureProxyUser() - Called SetAttributeValue(..., \"%ls\", L\"userAccountControl\", "
            u"0x%08x), Result = %d.",
            sUserFDN, nFlags, r);
        return r;
    }
    // Comes last, so if it fails the user is already enabled with its new password but lacks the
    // rights of the group.
    r = TracedGroupMemberAdd(kCaller, xContext, sGroupFDN, sUserFDN);
    return VLFailed(r) ? r : 0;
}

// Follows the same path as CfgWizCreateProxyUser, with a group type test in place of the account
// type test.
VLResult CfgWizCreateADGroup(VLDSContext& xContext, const VLStringWCHAR& sGroup) {
    VLResult r = CheckPreconditions(xContext, {&sGroup});
    if (VLFailed(r)) return r;
    VLStringWCHAR sDomainNT, sSAM;
    r = vl::os_windows::GetDomainAndSAMFromDomainAccount(sGroup, sDomainNT, sSAM);
    if (VLFailed(r)) {
        AddTrace(
            u"CfgWizCreateADGroup() - Called GetDomainAndSAMFromDomainAccount(\"%ls\", ...), Result = %d.",
            sGroup, r);
        return r;
    }
    if (sSAM.empty()) {
        CfgWizAddTrace(u"CfgWizCreateADGroup() - Called sProxyRightsGropuSAM.empty(), bResult = false.");
        return VLR_INVALID_PARAMETER;
    }
    constexpr char16_t kCaller[] = u"CfgWizCreateADGroup";
    VLStringWCHAR sDomainFDN;
    r = DomainFDN(
        kCaller, sDomainNT, sDomainFDN,
        u"CfgWizCreateADGroup() - Called ConvertDomainAndSAMNameFormat(\"%ls\", ds_name_format_fdn, "
        u"...), Result = %d.");
    if (VLFailed(r)) return r;

    VLStringWCHAR sFDN;
    // As for the user, a failed lookup leads to creation, and a clash found there comes back as
    // VLR_CFGWIZ_NAME_IN_USE.
    if (VLFailed(AccountFDN(sGroup, sFDN)))
        return CreateInUsersContainer(kCaller, u"CreateGroupObject", vl::ds_ad::CreateGroupObject, xContext,
                                      sDomainFDN, sSAM);
    vl::ds::VLDSObjectInfo xInfo;
    r = ReadExistingObject(kCaller, xContext, sFDN, kGroupFieldMask, u"group", xInfo);
    if (VLFailed(r)) return r;
    // A group of any other type is not converted; it is traced with its type and reported as a
    // name conflict.
    if (vl::ds_ad::IsGroupOfType(xInfo, kUniversalSecurityGroup)) return VLR_DS_OBJECT_EXISTS;
    AddTrace(u"CfgWizCreateADGroup() - Object FDN is \"%ls\", Group type = 0x%08x.", sFDN,
             xInfo.GetGroupType());
    return VLR_CFGWIZ_NAME_IN_USE;
}

VLResult CfgWizGrantRightsToAccount(const CfgWizRightsMap& xRights, VLDSContext& xContext,
                                    const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount) {
    VLResult r = CheckPreconditions(xContext, {&sAccount});
    // With an empty map this returns the precondition result, which is 0 when the checks passed,
    // and no account is looked up.
    if (VLFailed(r) || xRights.empty()) return r;
    VLStringWCHAR sFDN;
    // The FDN is not needed for the grants; resolving it stops an account unknown to the directory
    // before any right is given.
    r = TracedAccountFDN(u"CfgWizGrantRightsToAccount", sAccount, sFDN);
    if (VLFailed(r)) return r;
    VLStringWCHAR sSID;
    // The grants below take a SID, so the account is translated once, as seen from the target
    // server.
    r = vl::os_windows::GetSIDFromAccount(sServer, sAccount, sSID);
    if (VLFailed(r)) {
        AddTrace(
            u"CfgWizGrantRightsToAccount() - Called GetSIDFromAccount(\"%ls\", \"%ls\", ...), Result = %d.",
            sServer, sAccount, r);
        return r;
    }
    for (const auto& [sRight, nKind] : xRights) {
        // An unknown kind stops the loop without a trace entry. With {A: 1, B: 7}, A has already
        // been granted when B returns VLR_INVALID_DATA.
        if (nKind < CFGWIZ_RIGHT_REQUIRED || nKind > CFGWIZ_RIGHT_OPTIONAL) return VLR_INVALID_DATA;
        r = vl::os_windows::GrantLSARightsToAccount(sServer, sSID, sRight);
        if (VLSucceeded(r)) continue;
        // An optional right may fail for any reason; the failure is still traced so that it can be
        // seen later.
        if (nKind == CFGWIZ_RIGHT_OPTIONAL) {
            AddTrace(
                u"CfgWizGrantRightsToAccount() - Called GrantLSARightsToAccount(\"%ls\", \"%ls\", L\"%ls\"), "
                u"Result = %d.  Optional privilege, continuing function.",
                sServer, sSID, sRight, r);
            continue;
        }
        if (nKind == CFGWIZ_RIGHT_REQUIRED_IF_KNOWN && r == kPrivilegeUnknown) {
            AddTrace(
                u"CfgWizGrantRightsToAccount() - Called GrantLSARightsToAccount(\"%ls\", \"%ls\", L\"%ls\"), "
                u"Result = %d.  Optional [if exists] privilege, continuing function.",
                sServer, sSID, sRight, r);
            continue;
        }
        AddTrace(
            u"CfgWizGrantRightsToAccount() - Called GrantLSARightsToAccount(\"%ls\", \"%ls\", L\"%ls\"), "
            u"Result = %d.  Aborting function.",
            sServer, sSID, sRight, r);
        // Rights granted earlier in the loop stay granted.
        return r;
    }
    return 0;
}

VLResult CfgWizGrantBuiltinAdministratorsMembershipInDomain(const VLStringWCHAR& sAccount,
                                                            VLDSContext& xContext,
                                                            const VLStringWCHAR& sDomainFDNIn) {
    VLResult r = CheckPreconditions(xContext, {&sAccount});
    if (VLFailed(r)) return r;
    constexpr char16_t kCaller[] = u"CfgWizGrantBuiltinAdministratorsMembershipInDomain";
    VLStringWCHAR sDomainFDN = sDomainFDNIn;
    if (sDomainFDN.empty()) {
        r = TracedLocalDomainFDN(kCaller, sDomainFDN);
        if (VLFailed(r)) return r;
    }
    VLStringWCHAR sFDN;
    r = TracedAccountFDN(kCaller, sAccount, sFDN);
    if (VLFailed(r)) return r;
    vl::ds::VLDSObjectInfo xGroup;
    // The group is found by SID because its name can differ with the system's language. The same
    // SID exists in each domain, so the path of sDomainFDN decides which domain's group is meant.
    r = vl::ds::GetObjectInfoFromSID(xContext, PathOf(sDomainFDN), kBuiltinAdministratorsSID, xGroup);
    if (VLFailed(r)) {
        AddTrace(
            u"CfgWizGrantBuiltinAdministratorsMembershipInDomain() - Called GetObjectInfoFromSID(..., "
            u"\"%ls\", \"%ls\", ...), Result = %d.",
            sDomainFDN, kBuiltinAdministratorsSID, r);
        return r;
    }
    r = TracedGroupMemberAdd(kCaller, xContext, xGroup.GetFDN(), sFDN);
    // Turns any success code of the membership call into a plain 0.
    return VLFailed(r) ? r : 0;
}

VLResult CfgWizGrantBuiltinAdministratorsMembershipOnServer(const VLStringWCHAR& sAccount,
                                                            VLDSContext& xContext,
                                                            const VLStringWCHAR& sServer) {
    VLResult r = CheckPreconditions(xContext, {&sAccount});
    if (VLFailed(r)) return r;
    VLStringWCHAR sFDN;
    // Resolved only to confirm that the account exists in the directory; the local group call
    // below takes the account name itself.
    r = TracedAccountFDN(u"CfgWizGrantBuiltinAdministratorsMembershipOnServer", sAccount, sFDN);
    if (VLFailed(r)) return r;
    bool bIsDC = false;
    // The answer has to be known before a local group is touched, and a failed query ends the step
    // instead of counting as "no DC".
    r = vl::ds_ad::IsDSRunningOnServer(sServer, bIsDC);
    if (VLFailed(r)) {
        AddTrace(
            u"CfgWizGrantBuiltinAdministratorsMembershipOnServer() - Called IsDSRunningOnServer(\"%ls\", "
            u"...), Result = %d.",
            sServer, r);
        return r;
    }
    // A DC keeps its built-in Administrators in the directory (the domain step
    // covers it). This host, when it is no DC, keeps its groups in /etc/group,
    // which holds local accounts only: no group a directory account could join.
    if (bIsDC || vl::os_windows::IsLocalComputerName(sServer) || vl::fs::samba::IsThisServer(sServer))
        return VLR_DS_NOT_ALLOWED;
    // Only a remote server that is no DC gets this far. The local group call wants a name, so the
    // SID is translated on that server, where the group may carry a localized name.
    VLStringWCHAR sGroup;
    r = vl::os_windows::GetAccountFromSID(sServer, kBuiltinAdministratorsSID, sGroup);
    if (VLFailed(r)) {
        AddTrace(
            u"CfgWizGrantBuiltinAdministratorsMembershipOnServer() - Called GetAccountFromSID(L\"%ls\", "
            u"\"%ls\", ...), Result = %d.",
            sServer, kBuiltinAdministratorsSID, r);
        return r;
    }
    r = vl::os_windows::LocalGroupMemberAdd(sServer, sGroup, sAccount);
    if (VLFailed(r)) {
        AddTrace(
            u"CfgWizGrantBuiltinAdministratorsMembershipOnServer() - Called LocalGroupMemberAdd(L\"%ls\", "
            u"\"%ls\", \"%ls\"), Result = %d.",
            sServer, sGroup, sAccount, r);
        return r;
    }
    return 0;
}

// Both accounts must already resolve in the directory. The group's type is not checked here, and
// the two names may come from different domains, which CfgWizConfigureProxyUser does not accept.
VLResult CfgWizGrantMembershipInADGroup(VLDSContext& xContext, const VLStringWCHAR& sGroup,
                                        const VLStringWCHAR& sMember) {
    VLResult r = CheckPreconditions(xContext, {&sGroup, &sMember});
    if (VLFailed(r)) return r;
    constexpr char16_t kCaller[] = u"CfgWizGrantMembershipInADGroup";
    VLStringWCHAR sGroupFDN, sMemberFDN;
    for (auto [pAccount, pFDN] : {std::pair{&sGroup, &sGroupFDN}, std::pair{&sMember, &sMemberFDN}}) {
        r = TracedAccountFDN(kCaller, *pAccount, *pFDN);
        if (VLFailed(r)) return r;
    }
    r = TracedGroupMemberAdd(kCaller, xContext, sGroupFDN, sMemberFDN);
    return VLFailed(r) ? r : 0;
}

}  // namespace vl
