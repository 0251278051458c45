#include "engine/webui/qv_ui_logon_pages_auth.h"

#include <chrono>
#include <map>

#include "common/core/vl_guid.h"
#include "common/core/vl_sync.h"
#include "common/ds/vl_ds_auth_users.h"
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

// The account as the bind names it: a bare name or ".\name" is one of the
// host's own domain.
VLStringWCHAR BindSpelling(const VLStringWCHAR& sAccount) {
    if (sAccount.find(u'@') != VLStringWCHAR::npos ||
        LowerCasedWString(sAccount).find(u"dc=") != VLStringWCHAR::npos)
        return sAccount;
    const std::size_t nSlash = sAccount.find(u'\\');
    const VLStringWCHAR sUser = nSlash == VLStringWCHAR::npos ? sAccount : sAccount.substr(nSlash + 1);
    if (nSlash != VLStringWCHAR::npos && sAccount.substr(0, nSlash) != u"." && nSlash != 0) return sAccount;
    vl::platform::VLDomainJoin xJoin;
    if (vl::platform::GetDomainJoin(xJoin) != VLR_SUCCESS) return sAccount;
    return UTF8ToWString(xJoin.sDomainNetBIOS) + u"\\" + sUser;
}

}  // namespace

VLStringWCHAR ThrottleAccountKey(const VLStringWCHAR& sAccount) {
    const VLStringWCHAR sBind = BindSpelling(sAccount);
    VLStringWCHAR sGUID;
    if (vl::ds_ad::ConvertNameFormat(sBind, vl::ds::ds_name_format_guid, sGUID) == VLR_SUCCESS &&
        !sGUID.empty())
        return kDirectoryKeyPrefix + UpperCasedWString(sGUID);
    return u"name:" + LowerCasedWString(sBind);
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

    if (sAccount.empty()) {
        xOut.sErrorMessage = u"Please enter a valid username.";
        return VLR_INVALID_DATA;
    }
    if (sPassword.empty()) {
        xOut.sErrorMessage = u"Please enter a password.";
        return VLR_INVALID_DATA;
    }

    // An address that waits is answered before the directory is asked at all.
    LogonThrottle& xThrottle = LogonThrottle::Instance();
    const auto Throttled = [&](std::chrono::seconds tWait) {
        const auto nWait = static_cast<std::int32_t>(tWait.count());
        xLog.LogWarning(u"UI:  %ls [%ls] LOGIN THROTTLED after repeated failures, %d s still to wait.",
                        sAccount, sClientAddress, nWait);
        FormatWString(xOut.sErrorMessage, u"Too many failed log-ons. Please wait %d seconds, then try again.",
                      nWait);
        return VLR_BUSY_NOW;
    };
    // So does one for an account whose key is known and waits.
    VLStringWCHAR sAccountKey;
    const bool bKnownKey = xThrottle.KnownAccountKey(sAccount, sAccountKey);
    if (const std::chrono::seconds tWait = bKnownKey ? xThrottle.Wait(sClientAddress, sAccountKey)
                                                     : xThrottle.WaitForAddress(sClientAddress);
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
            xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE {Proxy Account Login Failed}, Result = %d.",
                          sAccount, sClientAddress, r);
            xOut.sErrorMessage = u"Login Failure: Proxy account login failed.";
            return r;
        }
    }

    // The attempt counts as a failure from here until it succeeds: guesses
    // sent at once never pass the free failures together, whatever spelling
    // of the account each uses.
    if (!bKnownKey) {
        sAccountKey = ThrottleAccountKey(sAccount);
        // Only a key the directory gave stands for the window.
        if (sAccountKey.starts_with(kDirectoryKeyPrefix)) xThrottle.RememberAccountKey(sAccount, sAccountKey);
    }
    std::uint32_t nFailures = 0;
    if (const std::chrono::seconds tWait =
            xThrottle.Begin(sClientAddress, sAccountKey, LogonThrottle::Clock::now(), &nFailures);
        tWait.count() > 0)
        return Throttled(tWait);

    VLResult r = LockedLogon(xUser, sAccount, sPassword, false);
    if (bSetupMode && r == VLR_SUCCESS) {
        r = SetupModeAuth(xUser, sAccount, xLog);
        if (r == VLR_ILLOGICAL) {
            xThrottle.Withdraw(sClientAddress, sAccountKey);
            return r;
        }
    }
    SecureClearWString(sPassword);
    xAsProxy.End();
    if (r != VLR_SUCCESS) {
        xThrottle.Ended(sClientAddress, sAccountKey);
        // The precise reason (locked, expired, disabled) stays in the log.
        xLog.LogCritical(u"UI:  %ls [%ls] LOGIN FAILURE [Authentication], Result = %d.", sAccount,
                         sClientAddress, r);
        if (nFailures >= LogonThrottle::kFreeFailures) {
            xLog.LogWarning(u"UI:  %ls [%ls] %u failed log-ons: further attempts wait %d s.", sAccount,
                            sClientAddress, nFailures,
                            static_cast<std::int32_t>(xThrottle.Wait(sClientAddress, sAccountKey).count()));
        }
        xOut.sErrorMessage = u"Login Failure: Invalid username or password.";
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
            r = VerifyGroupMembership(xUser, u"CN=Domain Admins,CN=Users," + sDomainFDN, sAccount);
        if (r != VLR_SUCCESS) {
            xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE [User NOT a Domain Admin of %ls], Result = %d.",
                          sAccount, sClientAddress, sDomainFDN, r);
            xOut.sErrorMessage = u"Login Failure: This user is not a domain admin.";
            return r;
        }
    } else {
        if (const VLResult rImpersonate = xAsProxy.Begin(); rImpersonate != VLR_SUCCESS) return rImpersonate;
        r = VerifyGroupMembership(xProxy, xGlobals.GetConfig().GetAdminsGroup(), sAccount);
        xAsProxy.End();
        if (r != VLR_SUCCESS) {
            xLog.LogError(u"UI:  %ls [%ls] LOGIN FAILURE [Authorization], Result = %d.", sAccount,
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
    xLog.LogInformational(u"UI:  %ls [%ls] LOGIN SUCCESS", sAccount, sClientAddress);
    xSession.sUserName = xUser.GetUserName();
    xOut = xSession;
    return VLR_SUCCESS;
}

}  // namespace vl::qv::ui
