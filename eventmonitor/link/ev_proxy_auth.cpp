/*
 * Establishes the directory identity of the proxy account, after checking that the account, its
 * rights group and the server are set up for it. The domain, server and token checks share one
 * shape: Enter validates the input, then RunSteps runs a list of lambdas and joins their pass
 * flags into one verdict. The result code tells whether the steps could be carried out and
 * bSecurityOK whether their findings suffice, so a caller has to look at both. AuthenticateProxy
 * chains the checks under the global lock: it drops the old identity, tests domain and server,
 * repairs the server once if needed, logs on and tests the new token.
 */
#include "eventmonitor/link/ev_proxy_auth.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "common/core/vl_format.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_topology.h"
#include "common/ext/vl_cfgwiz_checks.h"
#include "common/ext/vl_ds_ext.h"
#include "common/fs/vl_os_privilege.h"
#include "common/net/vl_salt_state.h"
#include "eventmonitor/store/ev_globals.h"

namespace vl::qv::event_monitor {
namespace {

// Null selects CfgWizIsServerDomainController. Atomic, so the probe can be replaced while a check
// on another thread loads it.
std::atomic<ServerIsDCProbe> s_pfnIsDC{nullptr};

constexpr char16_t kAuthenticate[] = u"EventGlobals::AuthenticateProxy";

// Entry of every check: verdict false, both traces empty, then the context
// (170, 237) and the texts (14).
VLResult Enter(ds::VLDSContext& xContext, std::initializer_list<const VLStringWCHAR*> xTexts,
               bool& bSecurityOK, std::vector<VLStringWCHAR>& xTrace) {
    // Outputs are reset before the first return, so a rejected call leaves a false verdict and an
    // empty trace. The CfgWiz trace has to be cleared as well, because RunSteps copies it whole
    // and would otherwise report lines of an earlier check.
    bSecurityOK = false;
    xTrace.clear();
    CfgWizClearTrace();
    // The order decides the code when several things are wrong: a context of another type together
    // with an empty account gives VLR_DS_CONTEXT_TYPE_MISMATCH, not VLR_INVALID_PARAMETER.
    if (xContext.m_nType != ds::ds_type_active_directory) return ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    if (!xContext.HasSecurityContext() || !xContext.IsActiveSecurityContext()) {
        return ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    }
    // The pointers refer to the caller's strings and are dereferenced without a null test, so
    // callers pass addresses of existing objects.
    for (const VLStringWCHAR* p : xTexts)
        if (p->empty()) return VLR_INVALID_PARAMETER;
    return VLR_SUCCESS;
}

// Runs the steps in order until one cannot be carried out; the verdict is
// the conjunction of their pass flags when all ran.
VLResult RunSteps(std::initializer_list<std::function<VLResult(bool&)>> xSteps, bool& bSecurityOK,
                  std::vector<VLStringWCHAR>& xTrace) {
    bool bAll = true;
    VLResult r = VLR_SUCCESS;
    for (const auto& fn : xSteps) {
        // Starts false for each step, so a step that succeeds without setting its flag counts as
        // not passed.
        bool bPass = false;
        r = fn(bPass);
        // Only a failed result ends the loop; a flag of false does not. With flags true, false,
        // true the third step still runs and adds to the trace, r is a success and the verdict is
        // false.
        if (VLFailed(r)) break;
        bAll = bAll && bPass;
    }
    // Copied before the failure return, so the caller can log what was found up to the step that
    // failed. The verdict then keeps the false that Enter gave it.
    xTrace = CfgWizGetTrace();
    if (VLFailed(r)) return r;
    bSecurityOK = bAll;
    return r;
}

// Adapts GeneratePasswordFromSalt to the signature SetPasswordDeriver takes: the output moves to
// the front and the number becomes a flag, 0 giving false and any other value true.
VLResult DerivePassword(const VLStringWCHAR& sInput, std::uint32_t nForm, VLStringWCHAR& sOut) {
    return GeneratePasswordFromSalt(sOut, sInput, nForm != 0);
}

}  // namespace

// Takes effect with the next server check, since the pointer is loaded anew in each one. Passing
// null goes back to the default lookup.
void SetServerIsDCProbe(ServerIsDCProbe pfn) {
    s_pfnIsDC.store(pfn);
}

// The eight privileges of TokenPrivileges plus two logon rights, ten entries in all. The logon
// rights are kept out of TokenPrivileges because Windows does not list them as privileges in an
// access token; the batch right is what the logon in AuthenticateProxy needs.
CfgWizRightsMap ServerRightsOfRightsGroup() {
    CfgWizRightsMap x = TokenPrivileges();
    x[u"SeBatchLogonRight"] = CFGWIZ_RIGHT_REQUIRED;
    x[u"SeNetworkLogonRight"] = CFGWIZ_RIGHT_REQUIRED;
    return x;
}

// Used twice: as part of the rights tested or granted on the server, and as the list looked up in
// the token. An entry added here therefore changes both checks and what a repair grants.
CfgWizRightsMap TokenPrivileges() {
    return {{u"SeBackupPrivilege", CFGWIZ_RIGHT_REQUIRED},
            {u"SeChangeNotifyPrivilege", CFGWIZ_RIGHT_REQUIRED},
            {u"SeCreateSymbolicLinkPrivilege", CFGWIZ_RIGHT_REQUIRED_IF_KNOWN},
            {u"SeImpersonatePrivilege", CFGWIZ_RIGHT_REQUIRED},
            {u"SeRestorePrivilege", CFGWIZ_RIGHT_REQUIRED},
            {u"SeSecurityPrivilege", CFGWIZ_RIGHT_REQUIRED},
            {u"SeSyncAgentPrivilege", CFGWIZ_RIGHT_REQUIRED},
            {u"SeTakeOwnershipPrivilege", CFGWIZ_RIGHT_REQUIRED}};
}

// S-1-5-3 is the well-known Batch SID, which Windows puts into tokens made by a batch logon.
// Changing the logon type in AuthenticateProxy would make this entry fail.
CfgWizRightsMap TokenSIDs() {
    return {{kBuiltinAdministratorsSID, CFGWIZ_RIGHT_REQUIRED}, {u"S-1-5-3", CFGWIZ_RIGHT_REQUIRED}};
}

// The user and the group are tested before the memberships that build on them, so if either cannot
// be examined the membership steps are skipped. The account is tied to its rights through the
// group: account in rights group, rights group in the domain's built-in Administrators.
VLResult TestDomainSecurityForComponent(ds::VLDSContext& xContext, const VLStringWCHAR& sProxyAccount,
                                        const VLStringWCHAR& sDomainFDN, const VLStringWCHAR& sRightsGroup,
                                        bool& bSecurityOK, std::vector<VLStringWCHAR>& xTrace) {
    const VLResult r = Enter(xContext, {&sDomainFDN, &sProxyAccount, &sRightsGroup}, bSecurityOK, xTrace);
    if (r != VLR_SUCCESS) return r;
    return RunSteps(
        {[&](bool& b) { return CfgWizTestProxyUser(xContext, sProxyAccount, b); },
         [&](bool& b) { return CfgWizTestADGroup(xContext, sRightsGroup, b); },
         [&](bool& b) {
             return CfgWizTestBuiltinAdministratorsMembershipInDomain(xContext, sRightsGroup, sDomainFDN, b);
         },
         [&](bool& b) { return CfgWizTestMembershipInADGroup(xContext, sRightsGroup, sProxyAccount, b); }},
        bSecurityOK, xTrace);
}

// Tests when nMode is kServerSecurityTest; any other value grants, which changes the server's
// settings. Enter does not check sServer, because an empty name is valid and stands for the local
// system.
VLResult TestServerSecurityForComponent(ds::VLDSContext& xContext, const VLStringWCHAR& sServer,
                                        std::int32_t nMode, const VLStringWCHAR& sProxyAccount,
                                        const VLStringWCHAR& sRightsGroup, bool& bSecurityOK,
                                        std::vector<VLStringWCHAR>& xTrace) {
    const VLResult r = Enter(xContext, {&sProxyAccount, &sRightsGroup}, bSecurityOK, xTrace);
    if (r != VLR_SUCCESS) return r;
    const bool bTest = nMode == kServerSecurityTest;
    const CfgWizRightsMap xRights = ServerRightsOfRightsGroup();
    // Written by the first step and read by the second, so their order matters. Capturing it by
    // reference works because RunSteps calls the lambdas before this function returns.
    bool bIsDC = false;
    return RunSteps(
        {[&](bool& b) {
             // Loaded once into a local, so the null test and the call see the same pointer even
             // if the probe is replaced in between.
             const ServerIsDCProbe pfn = s_pfnIsDC.load();
             // Being a domain controller or not is no security finding, so this step passes; a
             // failed lookup still stops the run through its result code.
             b = true;
             return pfn != nullptr ? pfn(sServer, bIsDC) : CfgWizIsServerDomainController(sServer, bIsDC);
         },
         [&](bool& b) {
             if (bIsDC) {
                 // The domain's built-in Administrators, found through the
                 // server's own computer object.
                 VLStringWCHAR sServerFDN, sDomainFDN;
                 VLResult rStep = sServer.empty() ? ds::GetLocalSystemFDN(xContext, sServerFDN)
                                                  : ds_ad::GetServerFDN(sServer, xContext, sServerFDN);
                 if (VLFailed(rStep)) return rStep;
                 if (VLFailed(rStep = ds_ad::GetDomainFDNFromFDN(sDomainFDN, sServerFDN))) return rStep;
                 if (bTest) {
                     return CfgWizTestBuiltinAdministratorsMembershipInDomain(xContext, sRightsGroup,
                                                                              sDomainFDN, b);
                 }
                 rStep =
                     CfgWizGrantBuiltinAdministratorsMembershipInDomain(sRightsGroup, xContext, sDomainFDN);
                 // The grant calls report through their result alone, so the pass flag is derived
                 // from it.
                 b = VLSucceeded(rStep);
                 return rStep;
             }
             // No local Administrators group a directory account can join
             // (55 from either call): the server's part rests on the rights.
             VLResult rStep =
                 bTest ? CfgWizTestBuiltinAdministratorsMembershipOnServer(xContext, sRightsGroup, sServer, b)
                       : CfgWizGrantBuiltinAdministratorsMembershipOnServer(sRightsGroup, xContext, sServer);
             // Turning this code into a success keeps RunSteps from stopping here, so the account
             // rights step below still runs and decides the verdict.
             if (rStep == VLR_DS_NOT_ALLOWED) rStep = VLR_SUCCESS, b = true;
             // Has to follow the line above: in grant mode VLR_DS_NOT_ALLOWED has by now become a
             // success and gives true. In test mode the flag found by the test is kept.
             if (!bTest) b = VLSucceeded(rStep);
             return rStep;
         },
         [&](bool& b) {
             // The rights are tested on or granted to the group, not the account, which gets them
             // through the membership that the domain check looks at.
             if (bTest) return CfgWizTestAccountRights(xContext, xRights, sServer, sRightsGroup, b);
             const VLResult rStep = CfgWizGrantRightsToAccount(xRights, xContext, sServer, sRightsGroup);
             b = VLSucceeded(rStep);
             return rStep;
         }},
        bSecurityOK, xTrace);
}

// Looks at what the logon really produced, not at what is configured. Windows fixes group
// memberships in a token at logon, so a membership added later shows up only after a new logon.
VLResult TestAccessTokenSecurityForComponent(ds::VLDSContext& xContext,
                                             const os_windows::VLTokenHandle& hToken,
                                             const VLStringWCHAR& sRightsGroup, bool& bSecurityOK,
                                             std::vector<VLStringWCHAR>& xTrace) {
    const VLResult r = Enter(xContext, {&sRightsGroup}, bSecurityOK, xTrace);
    if (r != VLR_SUCCESS) return r;
    if (!hToken) return VLR_INVALID_PARAMETER;
    const CfgWizRightsMap xPrivileges = TokenPrivileges();
    const CfgWizRightsMap xAccounts{{sRightsGroup, CFGWIZ_RIGHT_REQUIRED}};
    const CfgWizRightsMap xSIDs = TokenSIDs();
    return RunSteps(
        {[&](bool& b) { return CfgWizTestAccountRightsInToken(hToken, xContext, xPrivileges, b); },
         [&](bool& b) { return CfgWizTestAccountsInToken(hToken, xContext, xAccounts, b); },
         [&](bool& b) { return CfgWizTestSIDsInToken(hToken, xContext, xSIDs, b); }},
        bSecurityOK, xTrace);
}

// --- EventGlobals::AuthenticateProxy -----------------------------------------------

void EventGlobals::LogTrace(VLLogLevel nLevel, const std::vector<VLStringWCHAR>& xTrace) {
    // Each trace line is passed as an argument and not as the format, so percent signs in it are
    // printed as they are.
    for (const VLStringWCHAR& sLine : xTrace)
        m_xLogHandle.Log(nLevel, u"%ls - %ls", VLStringWCHAR(kAuthenticate), sLine);
}

// A success code alone does not mean that the proxy is logged on: when the repair or the token
// test runs through but its verdict is false, the result is VLR_SUCCESS and the identity is given
// up again.
VLResult EventGlobals::AuthenticateProxy() {
    // One flag for the process: the first call installs both hooks and concurrent callers wait for
    // it, so the deriver is in place before any logon below.
    static std::once_flag s_xDeriver;
    // The proxy's token carries the privileges the local rights store grants.
    std::call_once(s_xDeriver, [] {
        ds::SetPasswordDeriver(&DerivePassword);
        os_windows::InstallLSARightsPrivilegeSource();
    });

    // 1. The checking context runs as the process identity.
    ds::VLDSContext xCheck(ds::ds_type_active_directory);
    // A context separate from m_xDSContext, so the checks do not run under the identity that is
    // being replaced.
    xCheck.CreateSecurityContext();

    // Held until the function returns, so the account, the group and the salt are all read under
    // one hold of the lock.
    CMTALock xLock(this);
    if (!xLock) return VLR_SYNC_FAILURE;
    // 3. No identity from here on unless every step below passes.
    if (m_xDSContext.Lock()) {
        m_xDSContext.RevertToSelf();
        // Raised under the context's lock together with the revert, so the count moves along with
        // the loss of the identity.
        ++m_nDSContextGeneration;
        m_xDSContext.CreateSecurityContext();
        m_xDSContext.Unlock();
    }
    const VLStringWCHAR sAccount = m_xSaltState.GetAccount();
    const VLStringWCHAR sRightsGroup = m_xSaltState.GetRightsGroup();
    bool bAuthenticated = false;
    // The steps sit in a lambda called on the spot, so each early return inside still reaches the
    // revert and the renewal at the end.
    const VLResult r = [&]() -> VLResult {
        // Only the account is tested here. An empty rights group is caught by Enter in the domain
        // check and ends with VLR_INVALID_PARAMETER.
        if (sAccount.empty()) {
            m_xLogHandle.LogCritical(
                u"EventGlobals::AuthenticateProxy - The Proxy account is missing.  Waiting to "
                u"receive the account information via a HB message response.");
            return VLR_INVALID_DATA;
        }
        VLResult rStep = xCheck.UseDefaultSecurityCtx();
        if (VLFailed(rStep)) return rStep;
        VLStringWCHAR sDomainFDN;
        if (VLFailed(rStep = ds_ad::GetLocalSystemDomainFDN(sDomainFDN))) return rStep;

        // 7. The domain's part: logged, never a reason to stop by itself.
        bool bOK = false;
        std::vector<VLStringWCHAR> xTrace;
        rStep = TestDomainSecurityForComponent(xCheck, sAccount, sDomainFDN, sRightsGroup, bOK, xTrace);
        // Captures by reference and so prints bOK, rStep and the trace as they are when called. It
        // has to be called before the server check overwrites them; the same holds for the two log
        // helpers below.
        const auto domainLine = [&](VLLogLevel nLevel) {
            m_xLogHandle.Log(
                nLevel,
                u"EventGlobals::AuthenticateProxy - Called TestDomainSecurityForComponent(..., L\"%ls\", "
                u"security_configuration_type_manage_domain_full_control, L\"%ls\", L\"%ls\", ...), "
                u"bSecurityOK = %u, Result = %d.",
                sDomainFDN, sAccount, sRightsGroup, static_cast<unsigned>(bOK), rStep);
            LogTrace(nLevel, xTrace);
        };
        if (VLFailed(rStep)) {
            domainLine(VL_LOG_LEVEL_CRITICAL);
            return rStep;
        }
        // A false domain verdict passes through here too, and with an empty trace nothing is
        // logged for it.
        if (!xTrace.empty()) domainLine(VL_LOG_LEVEL_INFORMATIONAL);

        // 8. This server's part, repaired once when it falls short.
        rStep = TestServerSecurityForComponent(xCheck, u"", kServerSecurityTest, sAccount, sRightsGroup, bOK,
                                               xTrace);
        const auto serverLine = [&](const char16_t* pszOperation, VLLogLevel nLevel) {
            m_xLogHandle.Log(
                nLevel,
                u"EventGlobals::AuthenticateProxy - Called %ls(..., L\"\", "
                u"security_configuration_type_event, L\"%ls\", L\"%ls\", ...), bSecurityOK = %u, "
                u"Result = %d.",
                VLStringWCHAR(pszOperation), sAccount, sRightsGroup, static_cast<unsigned>(bOK), rStep);
            LogTrace(nLevel, xTrace);
        };
        if (VLFailed(rStep)) {
            serverLine(u"TestServerSecurityForComponent", VL_LOG_LEVEL_CRITICAL);
            return rStep;
        }
        if (bOK) {
            if (!xTrace.empty()) serverLine(u"TestServerSecurityForComponent", VL_LOG_LEVEL_INFORMATIONAL);
        } else {
            serverLine(u"TestServerSecurityForComponent", VL_LOG_LEVEL_WARNING);
            m_xLogHandle.LogWarning(
                u"EventGlobals::AuthenticateProxy - Attempting to fix the incorrect and/or "
                u"missing security settings for the Proxy account & Proxy Rights group on the "
                u"local system...");
            // Overwrites bOK and the trace with the outcome of the repair, which is final: the
            // server test is not run a second time.
            rStep = SetupServerSecurityForComponent(xCheck, u"", sAccount, sRightsGroup, bOK, xTrace);
            if (VLFailed(rStep) || !bOK) {
                serverLine(u"SetupServerSecurityForComponent", VL_LOG_LEVEL_CRITICAL);
                return VLFailed(rStep) ? rStep : VLR_SUCCESS;
            }
            m_xLogHandle.LogWarning(
                u"EventGlobals::AuthenticateProxy - Successfully fixed the incorrect and/or "
                u"missing security settings for the Proxy account & Proxy Rights group on the "
                u"local system.");
            if (!xTrace.empty()) serverLine(u"SetupServerSecurityForComponent", VL_LOG_LEVEL_INFORMATIONAL);
        }

        // 9. The batch logon: the salt itself with IsLowSodium, else the
        // password derived from it (without the prefix).
        if (!m_xDSContext.Lock()) return VLR_SYNC_FAILURE;
        rStep = m_xDSContext.Logon(sAccount, m_xSaltState.GetSalt(), ds::ds_logon_type_batch,
                                   !m_xSaltState.IsLowSodium(), 0, true);
        // Released before the result is examined, so the failure return does not leave the context
        // locked.
        m_xDSContext.Unlock();
        if (VLFailed(rStep)) return rStep;

        // 10. The token the logon gave.
        rStep =
            TestAccessTokenSecurityForComponent(xCheck, m_xDSContext.GetToken(), sRightsGroup, bOK, xTrace);
        const auto tokenLine = [&](VLLogLevel nLevel) {
            m_xLogHandle.Log(
                nLevel,
                u"EventGlobals::AuthenticateProxy - Called TestAccessTokenSecurityForComponent(..., "
                u"security_configuration_type_event, L\"%ls\", ...), bSecurityOK = %u, Result = %d.",
                sRightsGroup, static_cast<unsigned>(bOK), rStep);
            LogTrace(nLevel, xTrace);
        };
        // The context is already logged on at this point. Leaving with bAuthenticated still false
        // is what makes the end of the function discard that logon.
        if (VLFailed(rStep) || !bOK) {
            tokenLine(VL_LOG_LEVEL_CRITICAL);
            return rStep;
        }
        if (!xTrace.empty()) tokenLine(VL_LOG_LEVEL_INFORMATIONAL);
        bAuthenticated = true;
        return VLR_SUCCESS;
    }();
    // 11.
    xCheck.RevertToSelf();
    // Decided by the flag and not by r, which is also a success when a check ran through with a
    // false verdict. The global lock is still held here.
    if (!bAuthenticated) RenewDSSecurityContext();
    return r;
}

}  // namespace vl::qv::event_monitor
