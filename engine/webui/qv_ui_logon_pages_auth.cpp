#include "engine/webui/qv_ui_logon_pages_auth.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "common/core/vl_guid.h"
#include "common/core/vl_sync.h"
#include "common/ds/vl_ds_auth_users.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_dn.h"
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
#include "engine/webui/qv_ui_notices.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::ui {

namespace {

constexpr std::size_t kTokenBytes = 16;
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

// A DN of a domain in one spelling: types and values trimmed of blanks and
// lower-cased, the values' escapes undone and those the grammar needs made
// again, the values of one RDN in order. Empty for any other name.
VLStringWCHAR CanonicalDN(const VLStringWCHAR& sName) {
    vl::ds::VLDistinguishedName xDN(vl::ds::ds_type_active_directory);
    if (!xDN.Parse(sName) || xDN.IsRoot()) return VLStringWCHAR();
    bool bDomain = false;
    VLStringWCHAR sOut;
    for (const vl::ds::VLStringPairList& xRDN : xDN.GetComponents()) {
        std::vector<VLStringWCHAR> xPairs;
        for (const vl::ds::VLStringPair& xPair : xRDN) {
            const VLStringWCHAR sType = LowerCasedWString(TrimChars(xPair.first, u" "));
            bDomain = bDomain || sType == u"dc";
            VLStringWCHAR sPair = sType + u"=";
            for (const char16_t c : LowerCasedWString(TrimChars(xPair.second, u" "))) {
                if (VLStringWCHAR(u",+=\\\"<>;#").find(c) != VLStringWCHAR::npos) sPair += u'\\';
                sPair += c;
            }
            xPairs.push_back(std::move(sPair));
        }
        std::sort(xPairs.begin(), xPairs.end());
        if (!sOut.empty()) sOut += u',';
        for (std::size_t i = 0; i < xPairs.size(); ++i) sOut += (i == 0 ? u"" : u"+") + xPairs[i];
    }
    return bDomain ? sOut : VLStringWCHAR();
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
        // The time-out of a server that took the connection and said nothing.
        case VLR_OS_FAILURE:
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
        xOut.sKey = LogonThrottle::DirectoryKey(UpperCasedWString(sGUID));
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
    xOut.sKey = SetupModeAccountKey(sName);
    xOut.sCheck = xOut.sBind;
    return VLR_SUCCESS;
}

VLStringWCHAR SetupModeAccountKey(const VLStringWCHAR& sName) {
    const VLStringWCHAR sDN = CanonicalDN(sName);
    return u"name:" + (sDN.empty() ? CanonicalSpelling(sName) : sDN);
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

namespace {

// One log-on, step by step: what may be refused before the directory is
// asked, the name's one identity, the throttle's decision, the bind, the
// administrators' check and the session. Each step logs its own failure and
// leaves the browser's message in the output.
class LogonAttempt {
public:
    LogonAttempt(vl::qv::engine::QVWebGlobalState& xGlobals, VLLogHandle& xLog, const VLStringWCHAR& sName,
                 const VLStringWCHAR& sClientAddress, WebLogon& xOut)
        : m_xGlobals(xGlobals),
          m_xLog(xLog),
          m_sName(sName),
          m_sLogged(LoggedName(sName)),
          m_sClient(sClientAddress),
          m_xOut(xOut),
          m_bSetupMode(xGlobals.IsSetupMode()) {
        m_xProxy.CreateSecurityContext();
        m_xUser.CreateSecurityContext();
    }

    // An address that waits is answered before the directory is asked at
    // all, and so is a name or password no account can have, or an account
    // whose key is known and waits; each such attempt counts for the address.
    VLResult Screen(const VLStringWCHAR& sPassword) {
        if (const std::chrono::seconds t = m_xThrottle.Check(m_sClient, VLStringWCHAR()); t.count() > 0)
            return Throttled(t);
        if (m_sName.size() > kMaxLogonNameLength) return RefusedUnasked(VLR_DS_OBJECT_NOT_FOUND);
        if (sPassword.size() > kMaxLogonPasswordLength) return RefusedUnasked(VLR_AUTH_FAILED);
        m_bKnownKey = m_xThrottle.KnownAccountKey(m_sName, m_sKey);
        if (const std::chrono::seconds t =
                m_bKnownKey ? m_xThrottle.Check(m_sClient, m_sKey) : std::chrono::seconds(0);
            t.count() > 0)
            return Throttled(t);
        return VLR_SUCCESS;
    }

    // Outside Setup Mode the proxy account asks (and stays impersonated until
    // the bind is over); then the one identity for the throttle, the bind and
    // the check, whatever the spelling. A name the directory does not resolve
    // gets no bind, which would otherwise let every new spelling guess
    // afresh; a directory that does not answer has judged nothing: the
    // attempt is no guess.
    VLResult Resolve() {
        if (!m_bSetupMode) {
            VLSaltState xSalt;
            VLResult r = m_xGlobals.GetSaltState(xSalt) ? VLR_SUCCESS : VLR_SYNC_FAILURE;
            if (r == VLR_SUCCESS)
                r = LockedLogon(m_xProxy, xSalt.GetAccount(), xSalt.GetSalt(), !xSalt.IsLowSodium());
            if (r == VLR_SUCCESS) r = m_xAsProxy.Begin();
            // A directory that does not answer has judged no account.
            if (IsNoAnswer(r)) return Unreachable(r);
            if (r != VLR_SUCCESS) {
                m_xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE {Proxy Account Login Failed}, Result = %d.",
                                m_sLogged, m_sClient, r);
                m_xOut.sErrorMessage = kLogonProxyAnswer;
                return r;
            }
        }
        RefreshLockoutPolicy(m_xThrottle, m_xLog);
        if (const VLResult r = ResolveLogonIdentity(m_sName, m_bSetupMode, m_xIdentity); r != VLR_SUCCESS) {
            m_xAsProxy.End();
            if (m_xIdentity.bUnreachable) return Unreachable(r);
            m_xThrottle.Failed(m_sClient, VLStringWCHAR());
            return Refused(r);
        }
        m_sKey = m_xIdentity.sKey;
        // Only a key the directory gave stands for the window.
        if (!m_bKnownKey && m_sKey.starts_with(LogonThrottle::kDirectoryKeyPrefix))
            m_xThrottle.RememberAccountKey(m_sName, m_sKey);
        return VLR_SUCCESS;
    }

    // The attempt counts as a failure from here until it succeeds: guesses
    // sent at once never pass the free failures together, whatever spelling
    // of the account each uses.
    VLResult Begin() {
        const std::chrono::seconds t =
            m_xThrottle.Begin(m_sClient, m_sKey, LogonThrottle::Clock::now(), &m_nFailures);
        return t.count() > 0 ? Throttled(t) : VLR_SUCCESS;
    }

    // The credential, judged by the directory; the password is wiped here.
    VLResult Bind(VLStringWCHAR& sPassword) {
        VLResult r = LockedLogon(m_xUser, m_xIdentity.sBind, sPassword, false);
        SecureClearWString(sPassword);
        if (m_bSetupMode && r == VLR_SUCCESS) {
            r = SetupModeAuth(m_xUser, m_sLogged, m_xLog);
            if (r == VLR_ILLOGICAL) {
                m_xThrottle.Withdraw(m_sClient, m_sKey);
                return r;
            }
        }
        m_xAsProxy.End();
        if (r == VLR_SUCCESS) {
            // The credential was right: whatever fails from here was no guess.
            m_xThrottle.Withdraw(m_sClient, m_sKey);
            return r;
        }
        // Counted all the same: a bind that went out may have reached the
        // directory's count of bad passwords before its answer was lost.
        m_xThrottle.Ended(m_sClient, m_sKey);
        if (IsNoAnswer(r)) return Unreachable(r);
        // The precise reason (locked, expired, disabled) stays in the log.
        Refused(r);
        if (m_nFailures >= LogonThrottle::kFreeFailures) {
            m_xLog.LogWarning(u"UI:  %ls [%ls] %u failed log-ons: further attempts wait %d s.", m_sLogged,
                              m_sClient, m_nFailures,
                              static_cast<std::int32_t>(m_xThrottle.Wait(m_sClient, m_sKey).count()));
        }
        return r;
    }

    // Setup Mode: a Domain Admin, asked as the user; else a member of the
    // administrators group, asked as the proxy account.
    VLResult Authorize() {
        if (m_bSetupMode) {
            ImpersonationScope xAsUser(m_xUser);
            if (const VLResult r = xAsUser.Begin(); r != VLR_SUCCESS) return r;
            VLStringWCHAR sDomainFDN;
            VLResult r = vl::ds_ad::GetLocalSystemDomainFDN(sDomainFDN);
            if (r == VLR_SUCCESS)
                r = VerifyGroupMembership(m_xUser, u"CN=Domain Admins,CN=Users," + sDomainFDN,
                                          m_xIdentity.sCheck);
            if (r != VLR_SUCCESS) {
                m_xLog.LogError(
                    u"UI:  %ls [%ls] LOGIN FAILURE [User NOT a Domain Admin of %ls], Result = %d.", m_sLogged,
                    m_sClient, sDomainFDN, r);
                m_xOut.sErrorMessage = kLogonNotDomainAdminAnswer;
            }
            return r;
        }
        if (const VLResult r = m_xAsProxy.Begin(); r != VLR_SUCCESS) return r;
        const VLResult r =
            VerifyGroupMembership(m_xProxy, m_xGlobals.GetConfig().GetAdminsGroup(), m_xIdentity.sCheck);
        m_xAsProxy.End();
        if (r != VLR_SUCCESS) {
            m_xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE [Authorization], Result = %d.", m_sLogged,
                            m_sClient, r);
            m_xOut.sErrorMessage = kLogonNotAdminAnswer;
        }
        return r;
    }

    // The session entry: slot 1 the proxy context, slot 2 the user's.
    VLResult OpenSession() {
        WebLogon xSession;
        vl::ds::VLAuthenticatedUser xEntry;
        if (MakeRandomToken(xSession.sToken) != VLR_SUCCESS ||
            MakeRandomToken(xSession.sFormToken) != VLR_SUCCESS ||
            !xEntry.Initialize(xSession.sToken, VLStringWCHAR(), SessionTimeout(m_xGlobals.GetConfig())) ||
            !SetSessionFormToken(xEntry, xSession.sFormToken) || !xEntry.SetDSContext(kProxySlot, m_xProxy) ||
            !xEntry.SetDSContext(kAdminSlot, m_xUser) || !m_xGlobals.GetAuthenticatedUsers().Add(xEntry))
            return VLR_BUSY_NOW;
        m_xThrottle.Succeeded(m_sClient, m_sKey);
        m_xLog.LogInformational(u"UI:  %ls [%ls] LOGIN SUCCESS", m_sLogged, m_sClient);
        xSession.sUserName = m_xUser.GetUserName();
        m_xOut = xSession;
        return VLR_SUCCESS;
    }

private:
    VLResult Throttled(std::chrono::seconds tWait) {
        const auto nWait = static_cast<std::int32_t>(tWait.count());
        m_xLog.LogWarning(u"UI:  %ls [%ls] LOGIN THROTTLED after repeated failures, %d s still to wait.",
                          m_sLogged, m_sClient, nWait);
        FormatWString(m_xOut.sErrorMessage, kLogonWaitAnswer, nWait);
        return VLR_BUSY_NOW;
    }
    VLResult Refused(VLResult r) {
        m_xLog.LogCritical(u"UI:  %ls [%ls] LOGIN FAILURE [Authentication], Result = %d.", m_sLogged,
                           m_sClient, r);
        m_xOut.sErrorMessage = kLogonRefusedAnswer;
        return r;
    }
    // Refused without asking the directory: a guess of the address.
    VLResult RefusedUnasked(VLResult r) {
        m_xThrottle.Failed(m_sClient, VLStringWCHAR());
        return Refused(r);
    }
    VLResult Unreachable(VLResult r) {
        m_xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE {Directory Not Reached}, Result = %d.", m_sLogged,
                        m_sClient, r);
        m_xOut.sErrorMessage = kLogonUnreachableAnswer;
        return r;
    }

    vl::qv::engine::QVWebGlobalState& m_xGlobals;
    VLLogHandle& m_xLog;
    // The name as typed, its blanks trimmed; log lines carry it cut when long.
    const VLStringWCHAR& m_sName;
    const VLStringWCHAR m_sLogged;
    const VLStringWCHAR& m_sClient;
    WebLogon& m_xOut;
    const bool m_bSetupMode;
    LogonThrottle& m_xThrottle = LogonThrottle::Instance();
    vl::ds::VLDSContext m_xProxy{vl::ds::ds_type_active_directory};
    vl::ds::VLDSContext m_xUser{vl::ds::ds_type_active_directory};
    ImpersonationScope m_xAsProxy{m_xProxy};
    LogonIdentity m_xIdentity;
    VLStringWCHAR m_sKey;  // the throttle's account key
    bool m_bKnownKey = false;
    std::uint32_t m_nFailures = 0;
};

}  // namespace

VLResult LogOnWebUser(vl::qv::engine::QVWebGlobalState& xGlobals, VLLogHandle& xLog,
                      const VLStringWCHAR& sAccount, VLStringWCHAR& sPassword,
                      const VLStringWCHAR& sClientAddress, WebLogon& xOut) {
    xOut = WebLogon();
    // Whatever happens below, the password leaves memory with the call.
    struct Wipe {
        VLStringWCHAR& s;
        ~Wipe() { SecureClearWString(s); }
    } xWipe{sPassword};
    // Blanks trimmed once: every step uses the name as it is then.
    const VLStringWCHAR sName = TrimBlanks(sAccount);
    if (sName.empty()) {
        xOut.sErrorMessage = kLogonNoNameAnswer;
        return VLR_INVALID_DATA;
    }
    if (sPassword.empty()) {
        xOut.sErrorMessage = kLogonNoPasswordAnswer;
        return VLR_INVALID_DATA;
    }
    LogonAttempt x(xGlobals, xLog, sName, sClientAddress, xOut);
    VLResult r = x.Screen(sPassword);
    if (r == VLR_SUCCESS) r = x.Resolve();
    if (r == VLR_SUCCESS) r = x.Begin();
    if (r == VLR_SUCCESS) r = x.Bind(sPassword);
    if (r == VLR_SUCCESS) r = x.Authorize();
    if (r == VLR_SUCCESS) r = x.OpenSession();
    return r;
}

}  // namespace vl::qv::ui
