// The setup wizard and the product updates page.
#include "engine/webui/qv_ui_setup_pages.h"

#include <array>
#include <chrono>
#include <thread>

#include "common/core/vl_format.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_topology.h"
#include "common/net/vl_salt_state.h"
#include "common/net/vl_security_settings.h"
#include "common/setup/vl_cfgwiz.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_page_context.h"

namespace vl::qv::ui {

namespace {

// The password step's "try again shortly" answer and how long to wait.
constexpr VLResult kRetryLater = 282;
constexpr std::chrono::milliseconds kRetryWait{15000};
// The server's own Administrators group has no place for a directory account.
constexpr VLResult kNoLocalAdministrators = 55;
// Object information field mask of a type check.
constexpr std::uint32_t kObjectTypeFieldMask = 256;

// Sorts directories into three cases for the Wizard functions below. Active Directory sets
// bPerform and the caller does its work; a dotted directory gives VLR_NOT_SUPPORTED; any other
// type gives VLR_SUCCESS with bPerform false, so the step counts as done although nothing was
// changed. Callers must therefore look at bPerform and not at the result alone.
VLResult DirectoryTypeGate(const vl::ds::VLDSContext& xContext, bool& bPerform) {
    bPerform = xContext.m_nType == vl::ds::ds_type_active_directory;
    if (bPerform) return VLR_SUCCESS;
    return xContext.m_nType == vl::ds::ds_type_dotted ? VLR_NOT_SUPPORTED : VLR_SUCCESS;
}

// The number r serves twice: it fills the %d of the message and is handed back, so a caller can
// report and return in one statement.
VLResult Fail(UIPageContext& xContext, const char16_t* pszFormat, VLResult r) {
    VLStringWCHAR sMessage;
    xContext.SetErrorMessage(FormatWString(sMessage, pszFormat, r));
    return r;
}

// Fresh message keys into the configuration when it holds none (saved with
// it, owner-only); the salt derivation takes the new pepper and prefix at once.
VLResult GiveInstallationKeys(vl::qv::engine::QVWebGlobalState& xGlobals, VLLogHandle& xLog) {
    vl::qv::engine::QVConfig& xConfig = xGlobals.GetConfig();
    VLSecuritySettings xKeys;
    {
        // The lock covers only the check and the copy, not the key generation that follows. A
        // configuration that already holds its own secrets is left alone, so running the account
        // step again does not change the keys.
        CMTALock xLock(&xConfig);
        if (!xLock) return VLR_SYNC_FAILURE;
        if (HoldsOwnSecrets(xConfig.m_xSecurity)) return VLR_SUCCESS;
        xKeys = xConfig.m_xSecurity;
    }
    VLResult r = GenerateSecuritySettings(xKeys);
    if (r == VLR_SUCCESS) {
        std::string sPepper = WStringToUTF8(xKeys.pepper);
        // The derivation takes the new values before the configuration does. If this or the
        // generation fails, the configuration keeps what it had and the account step stops. The
        // UTF-8 copy of the pepper is wiped whether or not the call succeeds.
        r = SetSaltDerivationConstants(sPepper, WStringToUTF8(xKeys.prefix));
        SecureClearString(sPepper);
    }
    if (r != VLR_SUCCESS) return r;
    {
        // The lock is taken a second time for the write, since the first one ended with its block.
        // Only the memory copy changes here; RunAccountStep writes the file at its end.
        CMTALock xLock(&xConfig);
        if (!xLock) return VLR_SYNC_FAILURE;
        xConfig.m_xSecurity = xKeys;
    }
    xLog.LogWarning(
        u"UI:  The installation has message keys of its own now (Config/Security of qvengine.cfg). Give "
        u"every "
        u"event monitor the same values (qvkeys --from qvengine.cfg qvevent.cfg) and restart the engine.");
    return VLR_SUCCESS;
}

// The texts of one account's create-or-check step.
struct AccountStepTexts {
    const char16_t* pszReadFailed;
    const char16_t* pszWrongType;
    const char16_t* pszCreateFailed;
};

// Created (0), or existing (49) with the expected object type; else the
// step's message and a failure.
VLResult CheckCreated(VLResult r, const VLStringWCHAR& sAccount, vl::ds::ds_object_class eType,
                      vl::ds::VLDSContext& xUser, const AccountStepTexts& xTexts, UIPageContext& xContext) {
    // A directory type that DirectoryTypeGate skips also arrives here as success, so no object is
    // looked up for it.
    if (r == VLR_SUCCESS) return VLR_SUCCESS;
    if (r != VLR_DS_OBJECT_EXISTS) return Fail(xContext, xTexts.pszCreateFailed, r);
    vl::ds::VLDSObjectInfo xInfo;
    // An FDN neither directory knows stays empty and the read reports it.
    VLStringWCHAR sFDN;
    if (VLFailed(vl::qv::engine::QVWebGlobalState::ProxyAccountFDN(sAccount, sFDN))) sFDN.clear();
    r = vl::ds::GetObjectInfo(xUser, sFDN, xInfo, kObjectTypeFieldMask);
    if (r != VLR_SUCCESS) return Fail(xContext, xTexts.pszReadFailed, r);
    // An existing object is accepted only when it is of the right kind. If the name typed for a
    // group belongs to a user, the create step answers 49, the read gives the user type, and the
    // step stops before any right is granted to that account.
    if (xInfo.GetObjectType() != eType) {
        // The value returned by Fail is dropped on purpose: here it is the object type put into
        // the message, not a result code, so a real failure code is returned on the next line.
        Fail(xContext, xTexts.pszWrongType, static_cast<VLResult>(xInfo.GetObjectType()));
        return VLR_INVALID_PARAMETER;
    }
    return VLR_SUCCESS;
}

// The names of the account step, in the page's order: proxy user, proxy
// rights group, administrators group.
using WizardNames = std::array<VLStringWCHAR, 3>;
// This array, the messages and the session keys below are read with the index of WizardNames, so
// index 0 is the proxy user in each of them. Loops run to the size of WizardNames, so a new name
// needs an entry at the same place in all of them.
constexpr const char16_t* kWizardNameFields[] = {u"proxycontext", u"proxygroupfdn", u"groupfdn"};
// What the step answers when the name is missing.
constexpr const char16_t* kMissingNameMessages[] = {
    u"Please provide a name for the Quorvane&trade; proxy object.",
    u"Please provide a name for the Quorvane&trade; proxy rights group.",
    u"Please provide a name for the Quorvane&trade; administrators group.",
};
constexpr const char16_t* kTypedNameKeys[] = {u"WizardProxyName", u"WizardRightsName", u"WizardAdminsName"};
// "1" while the session holds the names of a refused step.
constexpr char16_t kTypedNamesKept[] = u"WizardNamesKept";

// A refused step keeps what the administrator typed with the session, so the
// page offers it again rather than the stored names; success forgets it.
void KeepTypedNames(vl::qv::engine::QVWebGlobalState& xGlobals, const VLStringWCHAR& sToken,
                    const WizardNames* pNames) {
    vl::ds::VLAuthenticatedUser xEntry;
    if (sToken.empty() || !xGlobals.GetAuthenticatedUsers().Get(xEntry, sToken)) return;
    if (pNames == nullptr) {
        // Clearing the marker is enough to forget the names: their own values stay with the
        // session, but GetTypedNames does not read them while the marker is empty.
        xEntry.SetReservedValue(kTypedNamesKept, VLStringWCHAR());
        return;
    }
    for (std::size_t i = 0; i < pNames->size(); ++i) xEntry.SetReservedValue(kTypedNameKeys[i], (*pNames)[i]);
    // The marker is set after the three names, so a reader that finds it also finds the names that
    // belong to it.
    xEntry.SetReservedValue(kTypedNamesKept, u"1");
}

bool GetTypedNames(vl::qv::engine::QVWebGlobalState& xGlobals, const VLStringWCHAR& sToken,
                   WizardNames& xNames) {
    vl::ds::VLAuthenticatedUser xEntry;
    VLStringWCHAR sKept;
    // False means that the caller should use the stored names: there is no token, no such session,
    // or no refused step whose names are still kept. In these cases xNames is not touched.
    if (sToken.empty() || !xGlobals.GetAuthenticatedUsers().Get(xEntry, sToken) ||
        !xEntry.GetReservedValue(kTypedNamesKept, sKept) || sKept.empty())
        return false;
    for (std::size_t i = 0; i < xNames.size(); ++i) xEntry.GetReservedValue(kTypedNameKeys[i], xNames[i]);
    return true;
}

}  // namespace

// Cuts at the first backslash: "CORP\svc" gives "svc", a name without a backslash comes back
// whole, and "CORP\" gives an empty text. The page shows names in this short form because
// RunAccountStep puts the domain in front again.
VLStringWCHAR WithoutDomainPart(const VLStringWCHAR& sAccount) {
    const std::size_t n = sAccount.find(u'\\');
    return n == VLStringWCHAR::npos ? sAccount : sAccount.substr(n + 1);
}

VLResult WizardCreateGroup(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup) {
    bool bPerform = false;
    const VLResult r = DirectoryTypeGate(xContext, bPerform);
    return bPerform ? vl::CfgWizCreateADGroup(xContext, sGroup) : r;
}

// The administrators group gets this single right; the much longer list in WizardGrantProxyRights
// is for the proxy rights group only.
VLResult WizardGrantBatchLogonRight(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sAccount) {
    bool bPerform = false;
    const VLResult r = DirectoryTypeGate(xContext, bPerform);
    if (!bPerform) return r;
    const vl::CfgWizRightsMap xRights{{u"SeBatchLogonRight", vl::CFGWIZ_RIGHT_REQUIRED}};
    return vl::CfgWizGrantRightsToAccount(xRights, xContext, VLStringWCHAR(), sAccount);
}

VLResult WizardAddGroupMember(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup,
                              const VLStringWCHAR& sAccount) {
    bool bPerform = false;
    const VLResult r = DirectoryTypeGate(xContext, bPerform);
    return bPerform ? vl::CfgWizGrantMembershipInADGroup(xContext, sGroup, sAccount) : r;
}

// Works in three stages: the rights themselves, membership in the domain's Administrators group,
// then membership in the server's own. The first failure ends the function, and what was granted
// before it is not taken back.
VLResult WizardGrantProxyRights(const VLStringWCHAR& sRightsGroup, vl::ds::VLDSContext& xContext) {
    bool bPerform = false;
    VLResult r = DirectoryTypeGate(xContext, bPerform);
    if (!bPerform) return r;
    const vl::CfgWizRightsMap xRights{
        {u"SeBackupPrivilege", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeBatchLogonRight", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeChangeNotifyPrivilege", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeCreateSymbolicLinkPrivilege", vl::CFGWIZ_RIGHT_REQUIRED_IF_KNOWN},
        {u"SeCreateTokenPrivilege", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeImpersonatePrivilege", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeNetworkLogonRight", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeRestorePrivilege", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeSecurityPrivilege", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeSyncAgentPrivilege", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeTakeOwnershipPrivilege", vl::CFGWIZ_RIGHT_REQUIRED},
        {u"SeTcbPrivilege", vl::CFGWIZ_RIGHT_REQUIRED},
    };
    r = vl::CfgWizGrantRightsToAccount(xRights, xContext, VLStringWCHAR(), sRightsGroup);
    if (r != VLR_SUCCESS) return r;
    r = vl::CfgWizGrantBuiltinAdministratorsMembershipInDomain(sRightsGroup, xContext, VLStringWCHAR());
    if (r != VLR_SUCCESS) return r;
    r = vl::CfgWizGrantBuiltinAdministratorsMembershipOnServer(sRightsGroup, xContext, VLStringWCHAR());
    // Result 55 is forgiven only for the server's own group. The same number from the domain stage
    // above is returned as a failure.
    return r == kNoLocalAdministrators ? VLR_SUCCESS : r;
}

VLResult WizardCreateProxyUser(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sProxyUser) {
    bool bPerform = false;
    const VLResult r = DirectoryTypeGate(xContext, bPerform);
    return bPerform ? vl::CfgWizCreateProxyUser(xContext, sProxyUser) : r;
}

VLResult WizardConfigureProxyUser(const VLStringWCHAR& sRightsGroup, vl::ds::VLDSContext& xContext,
                                  const VLStringWCHAR& sProxyUser) {
    bool bPerform = false;
    const VLResult r = DirectoryTypeGate(xContext, bPerform);
    return bPerform ? vl::CfgWizConfigureProxyUser(sRightsGroup, xContext, sProxyUser) : r;
}

// Stores the proxy's context in the slot that PreHook reads for commands of access level 1, so
// later pages of this session run as the new proxy. False means that the session is gone or the
// slot was not set.
bool SetSessionProxyContext(vl::ds::VLAuthenticatedUserList& xSessions, const VLStringWCHAR& sToken,
                            const vl::ds::VLDSContext& xProxy) {
    vl::ds::VLAuthenticatedUser xEntry;
    if (!xSessions.Get(xEntry, sToken)) return false;
    // A taken slot keeps its first context: without the removal the session
    // would go on with the log-on's context and the proxy's level fails.
    xEntry.RemoveDSContext();
    return xEntry.SetDSContext(kProxySlot, xProxy);
}

VLResult WizardProxyPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                         UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr || xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    vl::qv::engine::QVWebGlobalState& xGlobals = *xParam.m_pGlobals;
    VLStringWCHAR sDomain;
    // A failed domain look-up only leaves the domain blank on the page, so the form can still be
    // shown. RunAccountStep makes the same call and treats a failure as the end of the step.
    if (vl::ds_ad::GetLocalSystemDomainNT4Name(sDomain) != VLR_SUCCESS) sDomain.clear();

    // The names typed into a refused step, else the stored ones. Names come
    // from files, the directory and the form: text, never markup.
    WizardNames xNames;
    if (!GetTypedNames(xGlobals, xParam.m_sSessionToken, xNames))
        xNames = {WithoutDomainPart(xGlobals.GetProxyAccountName()),
                  WithoutDomainPart(xGlobals.GetProxyRightsGroup()),
                  WithoutDomainPart(xGlobals.GetConfig().GetAdminsGroup())};
    VLStringWCHAR sPage = sRequest;
    ReplaceAll(u"%PROXYCONTEXT%", HTMLEscapeText(xNames[0]), sPage);
    ReplaceAll(u"%PROXYGROUPFDN%", HTMLEscapeText(xNames[1]), sPage);
    ReplaceAll(u"%GROUPFDN%", HTMLEscapeText(xNames[2]), sPage);
    ReplaceAll(u"%LOGGEDINAS%", HTMLEscapeText(xParam.m_pPageContext->GetUserName()), sPage);
    ReplaceAll(u"%PLATFORM%", u"AD", sPage);
    ReplaceAll(u"%NTDOMAIN%", HTMLEscapeText(sDomain), sPage);
    return SetPageOutput(u"System Rights", sPage, xParam);
}

namespace {

// Sets up the administrators group, the proxy rights group and the proxy user in that order, then
// the message keys, the password and the proxy log-on. The first failure ends the step, and
// directory changes made before it stay. A second run gets past objects that already exist,
// because CheckCreated accepts them when their type fits. The caller must have checked that both
// pointers in xParam are set.
VLResult RunAccountStep(UIMsgHandlerParam& xParam, const WizardNames& xTyped) {
    vl::qv::engine::QVWebGlobalState& xGlobals = *xParam.m_pGlobals;
    UIPageContext& xContext = *xParam.m_pPageContext;
    // All three names are checked before the directory is touched, so a missing one changes
    // nothing. With several missing, the message is about the first in page order.
    for (std::size_t i = 0; i < xTyped.size(); ++i) {
        if (xTyped[i].empty()) {
            xContext.SetErrorMessage(kMissingNameMessages[i]);
            return VLR_INVALID_PARAMETER;
        }
    }
    const VLStringWCHAR& sProxyName = xTyped[0];
    const VLStringWCHAR& sRightsName = xTyped[1];
    const VLStringWCHAR& sAdminsName = xTyped[2];
    // An unticked checkbox is not sent with a form, so an empty value means that the administrator
    // did not ask to join the group.
    const bool bMember = !xContext.GetFormValue(u"chkMember").empty();

    VLStringWCHAR sDomain;
    if (const VLResult r = vl::ds_ad::GetLocalSystemDomainNT4Name(sDomain); r != VLR_SUCCESS) {
        xContext.SetErrorMessage(
            u"The Quorvane&trade; engine could not retrieve the local system NT domain.");
        return r;
    }
    // The form holds bare names, and the domain is put in front: "CORP" and "qvproxy" become
    // "CORP\qvproxy". The configuration and the directory calls below use this full form.
    const VLStringWCHAR sProxyAccount = sDomain + u"\\" + sProxyName;
    const VLStringWCHAR sRightsAccount = sDomain + u"\\" + sRightsName;
    const VLStringWCHAR sAdminsAccount = sDomain + u"\\" + sAdminsName;
    vl::ds::VLDSContext& xUser = xParam.m_xDSContext;
    VLResult r;

    r = CheckCreated(
        WizardCreateGroup(xUser, sAdminsAccount), sAdminsAccount, vl::ds::ds_object_class_group, xUser,
        {u"Failed get to information about the existing Quorvane&trade; administrators group; Result = %d.",
         u"The object type (%d) of the Quorvane&trade; administrators group is invalid.",
         u"Failed to create the Quorvane&trade; administrators group; Result = %d."},
        xContext);
    if (r != VLR_SUCCESS) return r;
    if (r = WizardGrantBatchLogonRight(xUser, sAdminsAccount); r != VLR_SUCCESS)
        return Fail(xContext, u"Failed to configure the Quorvane&trade; administrators group; Result = %d.",
                    r);
    if (bMember) {
        if (r = WizardAddGroupMember(xUser, sAdminsAccount, xUser.GetUserName()); r != VLR_SUCCESS)
            return Fail(xContext,
                        u"Failed to add user the Quorvane&trade; administrators group; Result = %d.", r);
    }
    // The name is set only after the group exists and has its right, so a failure above leaves the
    // earlier group in the configuration.
    xGlobals.GetConfig().SetAdminsGroup(sAdminsAccount);

    r = CheckCreated(
        WizardCreateGroup(xUser, sRightsAccount), sRightsAccount, vl::ds::ds_object_class_group, xUser,
        {u"Failed to get information about the existing Quorvane&trade; proxy rights group; Result = %d.",
         u"The object type (%d) of the Quorvane&trade; proxy rights group is invalid.",
         u"Failed to create the Quorvane&trade; proxy rights group; Result = %d."},
        xContext);
    if (r != VLR_SUCCESS) return r;
    if (r = WizardGrantProxyRights(sRightsAccount, xUser); r != VLR_SUCCESS)
        return Fail(xContext, u"Failed to configure the Quorvane&trade; proxy rights group; Result = %d.", r);
    xGlobals.SetProxyRightsGroup(sRightsAccount);

    r = CheckCreated(
        WizardCreateProxyUser(xUser, sProxyAccount), sProxyAccount, vl::ds::ds_object_class_user, xUser,
        {u"Failed get to information about the existing Quorvane&trade; proxy user; Result = %d.",
         u"The object type (%d) of the Quorvane&trade; proxy user is invalid.",
         u"Failed to create the Quorvane&trade; proxy user; Result = %d."},
        xContext);
    if (r != VLR_SUCCESS) return r;
    // This call takes the rights group as well as the user, which is why the group is created and
    // given its rights first.
    if (r = WizardConfigureProxyUser(sRightsAccount, xUser, sProxyAccount); r != VLR_SUCCESS)
        return Fail(xContext, u"Failed to configure the Quorvane&trade; proxy user; Result = %d.", r);

    // An installation gets message keys of its own here, before the proxy
    // password derives from the pepper; the engine signs and checks messages
    // with them from its next start.
    if (r = GiveInstallationKeys(xGlobals, xParam.m_xLog); r != VLR_SUCCESS)
        return Fail(xContext, u"Failed to make the installation's message keys; Result = %d.", r);

    // The password step needs the new name; the shell saves the salt state
    // at shutdown, so a failed step must not leave the earlier name lost.
    const VLStringWCHAR sEarlierAccount = xGlobals.GetProxyAccountName();
    xGlobals.SetProxyAccountName(sProxyAccount);
    r = xGlobals.GenerateNewSaltAndProxyPassword(xUser, true);
    // Only result 282 earns a second try, and only one: the request's thread sleeps for 15 seconds
    // and calls again. A second 282 is handled below like any other failure.
    if (r == kRetryLater) {
        xParam.m_xLog.LogInformational(
            u"UI:  ProxySettingsAction() - Waiting to set the proxy password again.");
        std::this_thread::sleep_for(kRetryWait);
        r = xGlobals.GenerateNewSaltAndProxyPassword(xUser, true);
    }
    if (r != VLR_SUCCESS) {
        xGlobals.SetProxyAccountName(sEarlierAccount);
        xParam.m_xLog.LogError(
            u"UI:  ProxySettingsAction() - Setting the proxy password failed, Result = %d.", r);
        return r;
    }
    // The log-on result is held in r and checked only after the session and the salt state are
    // dealt with. The new salt and password are already in force by now, so the salt state has to
    // be saved even when the log-on fails.
    r = xGlobals.LogonProxyAccount();
    vl::ds::VLDSContext xProxy;
    xGlobals.GetProxyDSContext(xProxy);
    // A session that ended meanwhile is only logged, since the accounts and the password are set
    // up all the same. FinishWizardAction looks for this context later and sends the user back to
    // the proxy page when it is missing.
    if (!SetSessionProxyContext(xGlobals.GetAuthenticatedUsers(), xParam.m_sSessionToken, xProxy))
        xParam.m_xLog.LogWarning(u"UI:  ProxySettingsAction() - The session ended before the proxy logon.");
    xGlobals.SaveSaltState();
    if (r != VLR_SUCCESS) return r;

    // This is the point where the step saves the new group names and message keys to the
    // configuration file. A failure earlier in the step returns without this save.
    xGlobals.SaveConfigFile(u"Setup Mode: Set Proxy Settings");
    xContext.SetRedirectURI(u"wizard/WizardFinished.html");
    return VLR_SUCCESS;
}

}  // namespace

VLResult ProxySettingsAction(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& /*sResponse*/,
                             UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr || xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    vl::qv::engine::QVWebGlobalState& xGlobals = *xParam.m_pGlobals;
    UIPageContext& xContext = *xParam.m_pPageContext;
    // Outside Setup Mode this would let any engine admin replace the
    // administrators group and reset the proxy's password.
    if (!xGlobals.IsSetupMode()) {
        xContext.SetErrorMessage(kOnlyInSetupModeMessage);
        return VLR_ACCESS_DENIED;
    }
    // A form sent without its Next button changes nothing: no name is read, and names kept from an
    // earlier refused step stay as they are.
    if (xContext.GetFormValue(u"Next").empty()) return VLR_SUCCESS;

    WizardNames xTyped;
    for (std::size_t i = 0; i < xTyped.size(); ++i) xTyped[i] = xContext.GetFormValue(kWizardNameFields[i]);
    const VLResult r = RunAccountStep(xParam, xTyped);
    // Any failure of the step, not just a missing name, keeps the typed names for WizardProxyPage
    // to show again. Success passes null, and the page goes back to the stored names.
    KeepTypedNames(xGlobals, xParam.m_sSessionToken, r == VLR_SUCCESS ? nullptr : &xTyped);
    return r;
}

// Shows the page text unchanged. Opening it does not end Setup Mode; only FinishWizardAction does
// that.
VLResult WizardFinishedPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                            UIMsgHandlerParam& xParam) {
    return SetPageOutput(u"Setup Wizard Finished", sRequest, xParam);
}

VLResult FinishWizardAction(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& /*sResponse*/,
                            UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr || xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    vl::qv::engine::QVWebGlobalState& xGlobals = *xParam.m_pGlobals;
    UIPageContext& xContext = *xParam.m_pPageContext;
    if (!xGlobals.IsSetupMode()) {
        xContext.SetRedirectURI(u"ServerStatus.html");
        return VLR_SUCCESS;
    }
    // The proxy page is set as the target first, so each early return below sends the user back
    // there with VLR_SUCCESS. The target is replaced only once every check has passed.
    xContext.SetRedirectURI(u"wizard/WizardProxy.html");

    vl::ds::VLAuthenticatedUser xEntry;
    vl::ds::VLDSContext xProxy;
    // The session must hold a proxy context with a security context in it, which is what a
    // completed account step leaves in this slot.
    if (!xGlobals.GetAuthenticatedUsers().Get(xEntry, xParam.m_sSessionToken) ||
        !xEntry.GetDSContext(kProxySlot, xProxy) || !xProxy.HasSecurityContext())
        return VLR_SUCCESS;
    // VLR_NO_OPERATION passes as well as success; any other result means that the accounts are not
    // ready and leads back to the proxy page.
    if (const VLResult r = xGlobals.ValidateAccounts(xParam.m_xDSContext);
        r != VLR_SUCCESS && r != VLR_NO_OPERATION)
        return VLR_SUCCESS;
    if (!xGlobals.GetConfig().IsComplete()) return VLR_SUCCESS;

    // Both flags are cleared before the save. From here on ProxySettingsAction refuses with
    // VLR_ACCESS_DENIED, and calling this action again only redirects to the status page.
    xGlobals.SetSetupMode(false);
    xGlobals.SetUpgradePending(false);
    xContext.SetRedirectURI(u"ServerStatus.html");
    xGlobals.SaveConfigFile(u"Setup Mode Complete");
    return VLR_SUCCESS;
}

// Ties each command number to its handler in the maintenance interface. The handlers share the
// UIMsgHandler signature, so swapping two of them would still compile.
void RegisterSetupCommands(MaintenanceUI& xUI) {
    xUI.RegisterHandler(kCmdWizardProxyPage, WizardProxyPage);
    xUI.RegisterHandler(kCmdProxySettingsAction, ProxySettingsAction);
    xUI.RegisterHandler(kCmdWizardFinishedPage, WizardFinishedPage);
    xUI.RegisterHandler(kCmdFinishWizardAction, FinishWizardAction);
    xUI.RegisterHandler(kCmdProductUpdatesPage, ProductUpdatesPage);
}

}  // namespace vl::qv::ui
