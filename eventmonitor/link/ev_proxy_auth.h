// The proxy account's security as the event monitor needs it: the user and
// its rights group in the domain, the rights group's memberships and rights
// on this server (checked, or repaired), and the logon token's privileges,
// group and SIDs. Each check empties the setup-wizard trace, runs its setup
// checks in a fixed order (stopping at the first that cannot be carried
// out), and hands back the trace lines and the verdict. EventGlobals::
// AuthenticateProxy (ev_globals.h) runs them around the proxy logon.
#pragma once

#include <cstdint>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_os_token.h"
#include "common/setup/vl_cfgwiz.h"

namespace vl::qv::event_monitor {

inline constexpr std::int32_t kServerSecurityTest = 1;
inline constexpr std::int32_t kServerSecuritySetup = 0;

// The fixed requirement maps.
CfgWizRightsMap ServerRightsOfRightsGroup();
CfgWizRightsMap TokenPrivileges();
CfgWizRightsMap TokenSIDs();

VLResult TestDomainSecurityForComponent(ds::VLDSContext& xContext, const VLStringWCHAR& sProxyAccount,
                                        const VLStringWCHAR& sDomainFDN, const VLStringWCHAR& sRightsGroup,
                                        bool& bSecurityOK, std::vector<VLStringWCHAR>& xTrace);
// Mode 1 tests, mode 0 sets up (the grants' success counts as passed; on a
// Linux host that is no DC the grant's 55 counts as done too).
VLResult TestServerSecurityForComponent(ds::VLDSContext& xContext, const VLStringWCHAR& sServer,
                                        std::int32_t nMode, const VLStringWCHAR& sProxyAccount,
                                        const VLStringWCHAR& sRightsGroup, bool& bSecurityOK,
                                        std::vector<VLStringWCHAR>& xTrace);
inline VLResult SetupServerSecurityForComponent(ds::VLDSContext& xContext, const VLStringWCHAR& sServer,
                                                const VLStringWCHAR& sProxyAccount,
                                                const VLStringWCHAR& sRightsGroup, bool& bSecurityOK,
                                                std::vector<VLStringWCHAR>& xTrace) {
    return TestServerSecurityForComponent(xContext, sServer, kServerSecuritySetup, sProxyAccount,
                                          sRightsGroup, bSecurityOK, xTrace);
}
VLResult TestAccessTokenSecurityForComponent(ds::VLDSContext& xContext,
                                             const os_windows::VLTokenHandle& hToken,
                                             const VLStringWCHAR& sRightsGroup, bool& bSecurityOK,
                                             std::vector<VLStringWCHAR>& xTrace);

// Whether the server runs the directory service, as the server check asks
// it; tests replace it to take the local test DC as "not a DC".
using ServerIsDCProbe = VLResult (*)(const VLStringWCHAR& sServer, bool& bIsDC);
void SetServerIsDCProbe(ServerIsDCProbe pfn);  // nullptr: CfgWizIsServerDomainController

}  // namespace vl::qv::event_monitor
