// The event monitor's checks of what the engine's setup wizard set up for the
// proxy account: the user, its rights group, the account rights, the
// memberships and the logon token. Each check answers twice: the result says
// whether the check could be carried out, bPass whether every requirement is
// met; each finding is one line in the setup-wizard trace (CfgWizAddTrace).
// Nothing here logs.
//
// Requirement maps (CfgWizRightsMap) name rights, accounts or SID texts with
// a kind: 1 required, 2 required where the system knows it, 3 optional. An
// empty map passes without any look-up.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/fs/vl_os_token.h"
#include "common/setup/vl_cfgwiz.h"

namespace vl {

// Token group attributes the token checks need.
inline constexpr std::uint32_t CFGWIZ_SE_GROUP_ENABLED = 0x4;
inline constexpr std::uint32_t CFGWIZ_SE_GROUP_USE_FOR_DENY_ONLY = 0x10;

// The object read of the user and group checks (GetObjectInfo by FDN);
// tests replace it to show states the DC cannot be made to report.
using CfgWizObjectReader = VLResult (*)(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sFDN,
                                        vl::ds::VLDSObjectInfo& xOut, std::uint32_t nFieldMask);
void CfgWizSetObjectReader(CfgWizObjectReader pfnReader);  // nullptr: the directory's

VLResult CfgWizTestProxyUser(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sProxyUser, bool& bPass);
VLResult CfgWizTestADGroup(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup, bool& bPass);
// Rights held in the server's local rights store ("" this computer); 45 for
// an invalid kind.
VLResult CfgWizTestAccountRights(vl::ds::VLDSContext& xContext, const CfgWizRightsMap& xRights,
                                 const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount, bool& bPass);
VLResult CfgWizIsServerDomainController(const VLStringWCHAR& sServer, bool& bIsDC);
VLResult CfgWizTestBuiltinAdministratorsMembershipInDomain(vl::ds::VLDSContext& xContext,
                                                           const VLStringWCHAR& sAccount,
                                                           const VLStringWCHAR& sDomainFDN, bool& bPass);
// 55 on a DC (no trace). A Linux host that is no DC has no local
// Administrators group a directory account can join: passes, no trace.
VLResult CfgWizTestBuiltinAdministratorsMembershipOnServer(vl::ds::VLDSContext& xContext,
                                                           const VLStringWCHAR& sAccount,
                                                           const VLStringWCHAR& sServer, bool& bPass);
VLResult CfgWizTestMembershipInADGroup(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup,
                                       const VLStringWCHAR& sAccount, bool& bPass);
// Token checks: 14 for a null token or an invalid kind.
VLResult CfgWizTestAccountRightsInToken(const vl::os_windows::VLTokenHandle& hToken,
                                        vl::ds::VLDSContext& xContext, const CfgWizRightsMap& xRights,
                                        bool& bPass);
VLResult CfgWizTestAccountsInToken(const vl::os_windows::VLTokenHandle& hToken, vl::ds::VLDSContext& xContext,
                                   const CfgWizRightsMap& xAccounts, bool& bPass);
VLResult CfgWizTestSIDsInToken(const vl::os_windows::VLTokenHandle& hToken, vl::ds::VLDSContext& xContext,
                               const CfgWizRightsMap& xSIDs, bool& bPass);

// Assigns nCount characters; a null pointer or a count of 0 empties it.
void AssignWStringN(const char16_t* pText, std::size_t nCount, VLStringWCHAR& sOut);

}  // namespace vl
