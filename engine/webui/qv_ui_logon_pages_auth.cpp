#include "engine/webui/qv_ui_logon_pages_auth.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "common/core/vl_guid.h"
#include "common/core/vl_sync.h"
#include "common/ds/vl_ds_auth_users.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_topology.h"
#include "common/fs/vl_os_token.h"
#include "common/platform/vl_domain_join.h"
#include "common/net/vl_salt_state.h"
#include "common/core/vl_format.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/webui/qv_ui_logon_throttle.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::ui {

namespace {

constexpr std::size_t kTokenBytes = 16;
// The throttle's account keys that the directory gave.
constexpr const char16_t* kDirectoryKeyPrefix = u"guid:";
// The configuration's own default, for a configuration that was never loaded.
constexpr std::uint32_t kDefaultSessionTimeout = 1800;
// Characters of a typed name that a log line carries at most.
constexpr std::size_t kLoggedNameLength = 256;

// Ends an impersonation on every path out of a scope.
class ImpersonationScope {
public:
    explicit ImpersonationScope(vl::ds::VLDSContext& xContext) : m_xContext(xContext) {}
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;
    ~ImpersonationScope() { End(); }

    VLResult Begin() {
        const VLResult r = m_xContext.Impersonate();
        m_bActive = r == VLR_SUCCESS;
        return r;
    }
    void End() {
        if (m_bActive) m_xContext.RevertToSelf();
        m_bActive = false;
    }

private:
    vl::ds::VLDSContext& m_xContext;
    bool m_bActive = false;
};

VLResult LockedLogon(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sAccount,
                     const VLStringWCHAR& sPassword, bool bDerive) {
    if (!xContext.Lock()) return VLR_SYNC_FAILURE;
    const VLResult r = xContext.Logon(sAccount, sPassword, vl::ds::ds_logon_type_batch, bDerive, 0, true);
    xContext.Unlock();
    return r;
}

std::uint32_t SessionTimeout(vl::qv::engine::QVConfig& xConfig) {
    std::uint32_t n = 0;
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xConfig));
        if (xLock) n = xConfig.m_nUserSessionTimeout;
    }
    return n != 0 ? n : kDefaultSessionTimeout;
}

// The host's domain (NetBIOS name); empty when the host has joined none.
VLStringWCHAR HostDomain() {
    vl::platform::VLDomainJoin xJoin;
    if (vl::platform::GetDomainJoin(xJoin) != VLR_SUCCESS) return {};
    return UTF8ToWString(xJoin.sDomainNetBIOS);
}

// The DN of the one object a name stands for, in the forms a bind takes: a
// DN, DOMAIN\name (".\name", "\name" and a bare name are the host's
// domain's), a user principal name (explicit, or name@DNS domain) and
// name@NetBIOS domain. Asked as the identity in effect on the thread.
VLResult FindAccountFDN(const VLStringWCHAR& sName, VLStringWCHAR& sFDN) {
    constexpr std::int32_t kFDN = vl::ds::ds_name_format_fdn;
    if (LowerCasedWString(sName).find(u"dc=") != VLStringWCHAR::npos)
        return vl::ds_ad::ConvertFDNNameFormat(sName, kFDN, sFDN);
    const std::size_t nSlash = sName.find(u'\\');
    if (nSlash != VLStringWCHAR::npos) {
        VLStringWCHAR sDomain = sName.substr(0, nSlash);
        if (sDomain.empty() || sDomain == u".") sDomain = HostDomain();
        if (sDomain.empty() || nSlash + 1 == sName.size()) return VLR_DS_OBJECT_NOT_FOUND;
        return vl::ds_ad::ConvertDomainAndSAMNameFormat(sDomain, sName.substr(nSlash + 1), kFDN, sFDN);
    }
    const std::size_t nAt = sName.rfind(u'@');
    if (nAt == VLStringWCHAR::npos) {
        const VLStringWCHAR sDomain = HostDomain();
        if (sDomain.empty()) return VLR_DS_OBJECT_NOT_FOUND;
        return vl::ds_ad::ConvertDomainAndSAMNameFormat(sDomain, sName, kFDN, sFDN);
    }
    const VLResult r = vl::ds_ad::ConvertUPNNameFormat(sName, kFDN, sFDN);
    if (r == VLR_SUCCESS || nAt == 0 || nAt + 1 == sName.size()) return r;
    if (vl::ds_ad::ConvertDomainAndSAMNameFormat(sName.substr(nAt + 1), sName.substr(0, nAt), kFDN, sFDN) ==
        VLR_SUCCESS)
        return VLR_SUCCESS;
    return r;
}

// Without the directory (Setup Mode): DOMAIN\name of the host's domain,
// lower-cased, for every spelling of a name of that domain; any other name
// lower-cased as it is.
VLStringWCHAR CanonicalSpelling(const VLStringWCHAR& sName) {
    const VLStringWCHAR sHost = HostDomain();
    VLStringWCHAR sDomain, sUser = sName;
    if (const std::size_t nSlash = sName.find(u'\\'); nSlash != VLStringWCHAR::npos) {
        sDomain = sName.substr(0, nSlash);
        sUser = sName.substr(nSlash + 1);
        if (sDomain.empty() || sDomain == u".") sDomain = sHost;
    } else if (const std::size_t nAt = sName.rfind(u'@'); nAt != VLStringWCHAR::npos) {
        vl::platform::VLDomainJoin xJoin;
        const VLStringWCHAR sSuffix = sName.substr(nAt + 1);
        if (vl::platform::GetDomainJoin(xJoin) != VLR_SUCCESS ||
            (CompareWStringNoCase(sSuffix, sHost) != 0 &&
             CompareWStringNoCase(sSuffix, UTF8ToWString(xJoin.sDomainDNS)) != 0))
            return LowerCasedWString(sName);
        sDomain = sHost;
        sUser = sName.substr(0, nAt);
    } else if (LowerCasedWString(sName).find(u"dc=") == VLStringWCHAR::npos) {
        sDomain = sHost;
    }
    if (sDomain.empty()) return LowerCasedWString(sName);
    return LowerCasedWString(sDomain + u"\\" + sUser);
}

// Asks the directory, as the identity in effect on the thread, a question that
// names no account: its root entry.
VLResult AskDirectoryRoot() {
    vl::adsi::Entry xRoot;
    return vl::ds_ad::dirq::Boundary([&] {
        return vl::ds_ad::dirq::Read(vl::ds_ad::dirq::Target{}, "", {"defaultNamingContext"}, xRoot);
    });
}

// A directory that answered, and refused the identity that asked.
bool RefusesTheIdentity(VLResult r) {
    switch (r) {
        case VLR_AUTH_FAILED:
        case VLR_ACCESS_DENIED:
        case vl::ds::VLR_NO_SECURITY_CONTEXT:
        case vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT:
            return true;
        default:
            return false;
    }
}

// A bind that no directory server answered: the credential was not judged.
bool IsNoAnswer(VLResult r) {
    switch (r) {
        case VLR_DS_SERVER_UNAVAILABLE:
        case VLR_AUTH_SERVER_UNREACHABLE:
        case 171:  // the directory is not ready or inaccessible
        case 261:  // RPC server unavailable
            return true;
        default:
            return false;
    }
}

// A typed name for the log: cut when long, with its length.
VLStringWCHAR LoggedName(const VLStringWCHAR& sName) {
    if (sName.size() <= kLoggedNameLength) return sName;
    std::size_t n = kLoggedNameLength;
    if (sName[n - 1] >= 0xD800 && sName[n - 1] < 0xDC00) --n;  // no half of a pair
    VLStringWCHAR s;
    FormatWString(s, u"%ls... (%llu characters)", sName.substr(0, n),
                  static_cast<unsigned long long>(sName.size()));
    return s;
}

// The lockout policy is read by one log-on at a time, so that those that
// arrive meanwhile find it read.
std::mutex g_xPolicyReading;

void RefreshLockoutPolicy(LogonThrottle& xThrottle, VLLogHandle& xLog) {
    if (!xThrottle.IsLockoutPolicyDue()) return;
    std::lock_guard<std::mutex> xGuard(g_xPolicyReading);
    if (!xThrottle.IsLockoutPolicyDue()) return;
    if (const VLResult r = ReadLogonLockoutPolicy(xThrottle); r != VLR_SUCCESS) {
        xThrottle.KeepLockoutPolicy();
        xLog.LogWarning(u"UI:  The domain's account lockout policy could not be read, Result = %d.", r);
    }
}

}  // namespace

VLResult ResolveLogonIdentity(const VLStringWCHAR& sName, bool bSetupMode, LogonIdentity& xOut) {
    xOut = LogonIdentity();
    if (sName.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sFDN, sGUID, sNT4;
    VLResult r = FindAccountFDN(sName, sFDN);
    if (r == VLR_SUCCESS) r = vl::ds_ad::ConvertFDNNameFormat(sFDN, vl::ds::ds_name_format_guid, sGUID);
    if (r == VLR_SUCCESS) r = vl::ds_ad::ConvertFDNNameFormat(sFDN, vl::ds::ds_name_format_nt4_account, sNT4);
    if (r == VLR_SUCCESS && (sGUID.empty() || sNT4.empty())) r = VLR_DS_OBJECT_NOT_FOUND;
    if (r == VLR_SUCCESS) {
        xOut.sKey = kDirectoryKeyPrefix + UpperCasedWString(sGUID);
        xOut.sBind = sNT4;
        xOut.sCheck = sFDN;
        return VLR_SUCCESS;
    }
    // Whose failure it was: a directory that answers a question naming no
    // account has said that the name names none. A result code alone cannot
    // tell, as a typed name can draw time-outs and referrals to far servers.
    const VLResult rRoot = AskDirectoryRoot();
    if (rRoot == VLR_SUCCESS) return r;
    if (!bSetupMode || !RefusesTheIdentity(rRoot)) {
        xOut.bUnreachable = true;
        return r;
    }
    xOut.sBind = CanonicalSpelling(sName);
    xOut.sKey = u"name:" + xOut.sBind;
    xOut.sCheck = xOut.sBind;
    return VLR_SUCCESS;
}

VLResult ReadLogonLockoutPolicy(LogonThrottle& xThrottle) {
    VLStringWCHAR sDomainFDN;
    if (const VLResult r = vl::ds_ad::GetLocalSystemDomainFDN(sDomainFDN); r != VLR_SUCCESS) return r;
    vl::adsi::Entry xDomain;
    if (const VLResult r = vl::ds_ad::dirq::Boundary([&] {
            return vl::ds_ad::dirq::Read(vl::ds_ad::dirq::Target{}, WStringToUTF8(sDomainFDN),
                                         {"lockoutThreshold", "lockOutObservationWindow"}, xDomain);
        });
        r != VLR_SUCCESS)
        return r;
    // The window is a negative count of 100 ns intervals.
    const auto Number = [&](const char* pszName, std::int64_t& n) {
        const std::string s = vl::ds_ad::dirq::Value(xDomain, pszName);
        n = 0;
        return s.empty() || std::from_chars(s.data(), s.data() + s.size(), n).ec == std::errc();
    };
    std::int64_t nThreshold = 0, nWindow = 0;
    if (!Number("lockoutThreshold", nThreshold) || !Number("lockOutObservationWindow", nWindow) ||
        nThreshold < 0 || nThreshold > 0xFFFF || nWindow > 0 ||
        nWindow == std::numeric_limits<std::int64_t>::min())
        return VLR_INVALID_DATA;
    LogonThrottle::LockoutPolicy xPolicy;
    xPolicy.nThreshold = static_cast<std::uint32_t>(nThreshold);
    // Rounded up to whole seconds.
    xPolicy.tWindow = std::chrono::seconds((-nWindow + 9'999'999) / 10'000'000);
    xThrottle.SetLockoutPolicy(xPolicy);
    return VLR_SUCCESS;
}

VLResult MakeRandomToken(VLStringWCHAR& sOut) {
    sOut.clear();
    unsigned char bytes[kTokenBytes];
    if (const VLResult r = FillRandomBytes(bytes, sizeof bytes); r != VLR_SUCCESS) return r;
    return HexEncode(sOut, bytes, sizeof bytes);
}

VLResult VerifyGroupMembership(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup,
                               const VLStringWCHAR& sAccount) {
    if (const VLResult r = xContext.CheckGuard(); r != VLR_SUCCESS) return r;
    if (sAccount.empty()) return VLR_INVALID_PARAMETER;
    if (sGroup.empty()) return VLR_ACCESS_DENIED;
    if (xContext.m_nType == vl::ds::ds_type_dotted) return VLR_NOT_SUPPORTED;
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return VLR_INVALID_PARAMETER;

    VLStringWCHAR sAccountFDN, sGroupFDN;
    if (const VLResult r = vl::ds_ad::ConvertNameFormat(sAccount, vl::ds::ds_name_format_fdn, sAccountFDN);
        r != VLR_SUCCESS)
        return r;
    if (const VLResult r = vl::ds_ad::ConvertNameFormat(sGroup, vl::ds::ds_name_format_fdn, sGroupFDN);
        r != VLR_SUCCESS)
        return r;
    bool bMember = false;
    if (const VLResult r = vl::ds::IsMemberOfGroup(xContext, sGroupFDN, sAccountFDN, bMember);
        r != VLR_SUCCESS)
        return r;
    return bMember ? VLR_SUCCESS : VLR_ACCESS_DENIED;
}

VLResult SetupModeAuth(vl::ds::VLDSContext& xUser, const VLStringWCHAR& sAccount, VLLogHandle& xLog) {
    const vl::os_windows::VLTokenHandle hToken = xUser.GetToken();
    if (!hToken) return VLR_ILLOGICAL;

    // Unmapped SIDs are listed by their SID text marked with "*".
    std::map<VLStringWCHAR, std::uint32_t> xGroups;
    if (const VLResult r = vl::os_windows::GetTokenGroupAccounts(0x6, hToken, xGroups); r != VLR_SUCCESS) {
        xLog.LogInformational(u"UI:  SetupModeAuth() - Called GetTokenGroupAccounts(), Result = %d.", r);
    } else {
        xLog.LogInformational(
            u"UI:  SetupModeAuth() - Dump of group accounts and SIDs in the access-token for account "
            u"\"%ls\":",
            sAccount);
        for (const auto& [sName, nAttributes] : xGroups)
            xLog.LogInformational(u"UI:  SetupModeAuth() - Attributes = %08x, Account/SID = \"%ls\".",
                                  nAttributes, sName);
    }

    std::map<VLStringWCHAR, std::uint32_t> xPrivileges;
    const VLResult r = vl::os_windows::GetTokenPrivilegeNames(hToken, xPrivileges);
    if (r != VLR_SUCCESS) {
        xLog.LogInformational(u"UI:  SetupModeAuth() - Called GetTokenPrivilegeNames(), Result = %d.", r);
        return r;
    }
    xLog.LogInformational(
        u"UI:  SetupModeAuth() - Dump of privileges in the access-token for account \"%ls\":", sAccount);
    for (const auto& [sName, nAttributes] : xPrivileges)
        xLog.LogInformational(u"UI:  SetupModeAuth() - Attributes = %08x, Privilege = \"%ls\".", nAttributes,
                              sName);
    return VLR_SUCCESS;
}

VLResult LogOnWebUser(vl::qv::engine::QVWebGlobalState& xGlobals, VLLogHandle& xLog,
                      const VLStringWCHAR& sAccount, VLStringWCHAR& sPassword,
                      const VLStringWCHAR& sClientAddress, WebLogon& xOut) {
    xOut = WebLogon();
    // Whatever happens below, the password leaves memory with the call.
    struct Wipe {
        VLStringWCHAR& s;
        ~Wipe() { SecureClearWString(s); }
    } xWipe{sPassword};

    vl::ds::VLDSContext xProxy(vl::ds::ds_type_active_directory);
    vl::ds::VLDSContext xUser(vl::ds::ds_type_active_directory);
    xProxy.CreateSecurityContext();
    xUser.CreateSecurityContext();
    const bool bSetupMode = xGlobals.IsSetupMode();

    // The name as typed, its blanks trimmed once: every step below uses it,
    // and log lines carry it cut when long.
    const VLStringWCHAR sName = TrimBlanks(sAccount);
    const VLStringWCHAR sLogged = LoggedName(sName);
    if (sName.empty()) {
        xOut.sErrorMessage = u"Please enter a valid username.";
        return VLR_INVALID_DATA;
    }
    if (sPassword.empty()) {
        xOut.sErrorMessage = u"Please enter a password.";
        return VLR_INVALID_DATA;
    }

    // An address that waits is answered before the directory is asked at
    // all; each such attempt counts for it.
    LogonThrottle& xThrottle = LogonThrottle::Instance();
    const auto Throttled = [&](std::chrono::seconds tWait) {
        const auto nWait = static_cast<std::int32_t>(tWait.count());
        xLog.LogWarning(u"UI:  %ls [%ls] LOGIN THROTTLED after repeated failures, %d s still to wait.",
                        sLogged, sClientAddress, nWait);
        FormatWString(xOut.sErrorMessage, u"Too many failed log-ons. Please wait %d seconds, then try again.",
                      nWait);
        return VLR_BUSY_NOW;
    };
    const auto Refused = [&](VLResult r) {
        xLog.LogCritical(u"UI:  %ls [%ls] LOGIN FAILURE [Authentication], Result = %d.", sLogged,
                         sClientAddress, r);
        xOut.sErrorMessage = u"Login Failure: Invalid username or password.";
        return r;
    };
    const auto Unreachable = [&](VLResult r) {
        xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE {Directory Not Reached}, Result = %d.", sLogged,
                      sClientAddress, r);
        xOut.sErrorMessage = u"Login Failure: The directory could not be reached. Please try again later.";
        return r;
    };
    if (const std::chrono::seconds tWait = xThrottle.Check(sClientAddress, VLStringWCHAR());
        tWait.count() > 0)
        return Throttled(tWait);
    // A name no account can have is one, without asking.
    if (sName.size() > kMaxLogonNameLength) {
        xThrottle.Failed(sClientAddress, VLStringWCHAR());
        return Refused(VLR_DS_OBJECT_NOT_FOUND);
    }
    // So is an attempt for an account whose key is known and waits.
    VLStringWCHAR sAccountKey;
    const bool bKnownKey = xThrottle.KnownAccountKey(sName, sAccountKey);
    if (const std::chrono::seconds tWait =
            bKnownKey ? xThrottle.Check(sClientAddress, sAccountKey) : std::chrono::seconds(0);
        tWait.count() > 0)
        return Throttled(tWait);

    ImpersonationScope xAsProxy(xProxy);
    if (!bSetupMode) {
        VLSaltState xSalt;
        VLResult r = xGlobals.GetSaltState(xSalt) ? VLR_SUCCESS : VLR_SYNC_FAILURE;
        if (r == VLR_SUCCESS)
            r = LockedLogon(xProxy, xSalt.GetAccount(), xSalt.GetSalt(), !xSalt.IsLowSodium());
        if (r == VLR_SUCCESS) r = xAsProxy.Begin();
        if (r != VLR_SUCCESS) {
            xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE {Proxy Account Login Failed}, Result = %d.", sLogged,
                          sClientAddress, r);
            xOut.sErrorMessage = u"Login Failure: Proxy account login failed.";
            return r;
        }
    }

    RefreshLockoutPolicy(xThrottle, xLog);

    // One identity for the throttle, the bind and the check, whatever the
    // spelling: a name the directory does not resolve gets no bind, which
    // would otherwise let every new spelling guess afresh. A directory that
    // does not answer has judged nothing: the attempt is no guess.
    LogonIdentity xIdentity;
    if (const VLResult r = ResolveLogonIdentity(sName, bSetupMode, xIdentity); r != VLR_SUCCESS) {
        xAsProxy.End();
        if (xIdentity.bUnreachable) return Unreachable(r);
        xThrottle.Failed(sClientAddress, VLStringWCHAR());
        return Refused(r);
    }
    sAccountKey = xIdentity.sKey;
    // Only a key the directory gave stands for the window.
    if (!bKnownKey && sAccountKey.starts_with(kDirectoryKeyPrefix))
        xThrottle.RememberAccountKey(sName, sAccountKey);

    // The attempt counts as a failure from here until it succeeds: guesses
    // sent at once never pass the free failures together, whatever spelling
    // of the account each uses.
    std::uint32_t nFailures = 0;
    if (const std::chrono::seconds tWait =
            xThrottle.Begin(sClientAddress, sAccountKey, LogonThrottle::Clock::now(), &nFailures);
        tWait.count() > 0)
        return Throttled(tWait);

    VLResult r = LockedLogon(xUser, xIdentity.sBind, sPassword, false);
    if (bSetupMode && r == VLR_SUCCESS) {
        r = SetupModeAuth(xUser, sLogged, xLog);
        if (r == VLR_ILLOGICAL) {
            xThrottle.Withdraw(sClientAddress, sAccountKey);
            return r;
        }
    }
    SecureClearWString(sPassword);
    xAsProxy.End();
    if (r != VLR_SUCCESS) {
        // Counted all the same: a bind that went out may have reached the
        // directory's count of bad passwords before its answer was lost.
        xThrottle.Ended(sClientAddress, sAccountKey);
        if (IsNoAnswer(r)) return Unreachable(r);
        // The precise reason (locked, expired, disabled) stays in the log.
        Refused(r);
        if (nFailures >= LogonThrottle::kFreeFailures) {
            xLog.LogWarning(u"UI:  %ls [%ls] %u failed log-ons: further attempts wait %d s.", sLogged,
                            sClientAddress, nFailures,
                            static_cast<std::int32_t>(xThrottle.Wait(sClientAddress, sAccountKey).count()));
        }
        return r;
    }
    // The credential was right: whatever fails from here was no guess.
    xThrottle.Withdraw(sClientAddress, sAccountKey);

    if (bSetupMode) {
        ImpersonationScope xAsUser(xUser);
        if (const VLResult rImpersonate = xAsUser.Begin(); rImpersonate != VLR_SUCCESS) return rImpersonate;
        VLStringWCHAR sDomainFDN;
        r = vl::ds_ad::GetLocalSystemDomainFDN(sDomainFDN);
        if (r == VLR_SUCCESS)
            r = VerifyGroupMembership(xUser, u"CN=Domain Admins,CN=Users," + sDomainFDN, xIdentity.sCheck);
        if (r != VLR_SUCCESS) {
            xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE [User NOT a Domain Admin of %ls], Result = %d.",
                          sLogged, sClientAddress, sDomainFDN, r);
            xOut.sErrorMessage = u"Login Failure: This user is not a domain admin.";
            return r;
        }
    } else {
        if (const VLResult rImpersonate = xAsProxy.Begin(); rImpersonate != VLR_SUCCESS) return rImpersonate;
        r = VerifyGroupMembership(xProxy, xGlobals.GetConfig().GetAdminsGroup(), xIdentity.sCheck);
        xAsProxy.End();
        if (r != VLR_SUCCESS) {
            xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE [Authorization], Result = %d.", sLogged,
                          sClientAddress, r);
            xOut.sErrorMessage = u"Login Failure: This user is not a Quorvane admin.";
            return r;
        }
    }

    WebLogon xSession;
    vl::ds::VLAuthenticatedUser xEntry;
    if (MakeRandomToken(xSession.sToken) != VLR_SUCCESS ||
        MakeRandomToken(xSession.sFormToken) != VLR_SUCCESS ||
        !xEntry.Initialize(xSession.sToken, VLStringWCHAR(), SessionTimeout(xGlobals.GetConfig())) ||
        !SetSessionFormToken(xEntry, xSession.sFormToken) || !xEntry.SetDSContext(kProxySlot, xProxy) ||
        !xEntry.SetDSContext(kAdminSlot, xUser) || !xGlobals.GetAuthenticatedUsers().Add(xEntry))
        return VLR_BUSY_NOW;

    xThrottle.Succeeded(sClientAddress, sAccountKey);
    xLog.LogInformational(u"UI:  %ls [%ls] LOGIN SUCCESS", sLogged, sClientAddress);
    xSession.sUserName = xUser.GetUserName();
    xOut = xSession;
    return VLR_SUCCESS;
}

}  // namespace vl::qv::ui
