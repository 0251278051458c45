// The setup wizard's directory work for the proxy account: the administrators
// and rights groups, the rights and built-in Administrators memberships of the
// rights group, and the proxy user itself. Each function does one step and
// appends the call that failed, with its arguments and result, to the
// process-wide setup-wizard trace.
//
// Every function requires an Active Directory context (170) whose security
// context is in effect on the calling thread (237) and non-empty account texts
// (14); these checks are not traced. Accounts are "DOMAIN\name" or a bare name.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::ds {
class VLDSContext;
class VLDSAttributeValueList;
}  // namespace vl::ds

namespace vl {

// Kinds of a rights map entry.
inline constexpr std::int32_t CFGWIZ_RIGHT_REQUIRED = 1;
inline constexpr std::int32_t CFGWIZ_RIGHT_REQUIRED_IF_KNOWN = 2;
inline constexpr std::int32_t CFGWIZ_RIGHT_OPTIONAL = 3;
using CfgWizRightsMap = std::map<VLStringWCHAR, std::int32_t>;

// The well-known-object GUID of the Users container (GUID_USERS_CONTAINER).
inline constexpr const char16_t* kUsersContainerWellKnownGUID = u"a9d1ca15768811d1aded00c04fd8d5cd";
inline constexpr const char16_t* kBuiltinAdministratorsSID = u"S-1-5-32-544";

inline constexpr VLResult VLR_CFGWIZ_NAME_IN_USE = 92;  // the name belongs to an object that does not fit

// What the proxy user and the rights group are read with and must be.
inline constexpr std::uint32_t CFGWIZ_USER_FIELD_MASK = 0x600BF2;
inline constexpr std::uint32_t CFGWIZ_GROUP_FIELD_MASK = 0x700772;
inline constexpr std::uint32_t CFGWIZ_USER_ACCOUNT_TYPES = 0x30000000;  // sAMAccountType bits of a user
inline constexpr std::int32_t CFGWIZ_UNIVERSAL_SECURITY_GROUP = 17;
inline constexpr std::uint32_t CFGWIZ_UF_DONT_EXPIRE_PASSWD = 0x10000;

// The FDN of the domain's Users container (from wellKnownObjects, else
// "CN=Users," + domain). An empty domain: the local computer's domain.
VLResult CfgWizGetUsersContainer(const VLStringWCHAR& sDomainFDN, VLStringWCHAR& sContainerFDN,
                                 vl::ds::VLDSContext& xContext);
// The Users container named by the domain's wellKnownObjects values, else
// "CN=Users," + domain. 45 for a value that is no DN-with-binary.
VLResult CfgWizUsersContainerFromWellKnownObjects(const vl::ds::VLDSAttributeValueList& xValues,
                                                  const VLStringWCHAR& sDomainFDN,
                                                  VLStringWCHAR& sContainerFDN);
// 0 created, 49 exists as a user account, 92 the name is something else's.
VLResult CfgWizCreateProxyUser(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sProxyUser);
// Gives the user a random initial password, enables it (password never
// expires) and adds it to the rights group.
VLResult CfgWizConfigureProxyUser(const VLStringWCHAR& sRightsGroup, vl::ds::VLDSContext& xContext,
                                  const VLStringWCHAR& sProxyUser);
// 0 created (universal security group), 49 exists as one, 92 the name is
// something else's.
VLResult CfgWizCreateADGroup(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup);
// Grants every right of the map, in name order, on the server ("" this computer).
VLResult CfgWizGrantRightsToAccount(const CfgWizRightsMap& xRights, vl::ds::VLDSContext& xContext,
                                    const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount);
// Membership of the domain's built-in Administrators group ("" the local
// computer's domain).
VLResult CfgWizGrantBuiltinAdministratorsMembershipInDomain(const VLStringWCHAR& sAccount,
                                                            vl::ds::VLDSContext& xContext,
                                                            const VLStringWCHAR& sDomainFDN);
// 55: a domain controller has no local Administrators group of its own, and a
// Linux host that is no DC has none a directory account can join.
VLResult CfgWizGrantBuiltinAdministratorsMembershipOnServer(const VLStringWCHAR& sAccount,
                                                            vl::ds::VLDSContext& xContext,
                                                            const VLStringWCHAR& sServer);
VLResult CfgWizGrantMembershipInADGroup(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup,
                                        const VLStringWCHAR& sMember);

// The process-wide trace (appends are serialized).
void CfgWizAddTrace(const VLStringWCHAR& sText);
std::vector<VLStringWCHAR> CfgWizGetTrace();
// Empties the trace before a run of steps or checks.
void CfgWizClearTrace();

// A random password for a new account: 24 characters from the kernel's CSPRNG
// with upper- and lower-case letters, digits and symbols (AD complexity).
VLResult CfgWizGenerateInitialPassword(VLStringWCHAR& sPassword);

}  // namespace vl
