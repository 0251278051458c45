// Writing to the directory: ordered attribute modifications committed in one
// request, group-member writes, object creation and password resets.
//
// A modification is all or nothing on our side: every record is checked
// (operation code, the attribute's schema facts, its values) before anything
// is sent, and the whole list then goes to the server as one modify request,
// which the directory applies atomically.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_value.h"

namespace vl::ds_ad {

// Result codes of the writers.
inline constexpr VLResult VLR_DS_TOO_MANY_VALUES = 17;
inline constexpr VLResult VLR_DS_ATTRIBUTE_NOT_IN_SCHEMA = 19;

// The group type of CreateGroupObject: a universal security group.
inline constexpr std::uint32_t DS_GROUP_TYPE_UNIVERSAL_SECURITY = 0x80000008u;

// ADSI's object-option numbers (operation code 9, its value in the code 10
// record that follows). Those LDAP can carry apply to the commit: referrals
// (0 never chases a referral result, 0x20, 0x40 or 0x60 chase it), the
// security mask (the SD-flags control), the password method (0, TLS: every
// connection of this layer is TLS) and accumulative modification (false:
// of several records on one attribute only the last is sent). Any other
// option, or password method 1 (clear text), is refused with 56.
inline constexpr std::int32_t ADS_OPTION_REFERRALS = 1;
inline constexpr std::int32_t ADS_OPTION_SECURITY_MASK = 3;
inline constexpr std::int32_t ADS_OPTION_PASSWORD_METHOD = 7;
inline constexpr std::int32_t ADS_OPTION_ACCUMULATIVE_MODIFICATION = 8;

// Guard (237), directory type (170), then the records in list order:
// replace 1/6, append 2/7, delete values 3/8 (checked against the schema),
// clear 4/5, object option 9 followed by its value 10; any other code 56.
// The first failure ends the call before anything is written.
VLResult ModifyAttributeValueMultiEx(vl::ds::VLDSContext& xContext, const VLADsPath& xPath,
                                     const vl::ds::VLDSAttributeNameOperationValuesList& xOperations);

// The checks and the one commit of ModifyAttributeValueMultiEx on an object
// the caller has bound already (after its guard): the member batches bind
// the group once for their read and their write.
VLResult ModifyBoundObject(vl::ds::VLDSContext& xContext, const VLADsObjectPtr& pObject,
                           const vl::ds::VLDSAttributeNameOperationValuesList& xOperations);

// One operation on "member" of the group.
VLResult ModifyGroupMember(vl::ds::VLDSContext& xContext, const vl::ds::VLDSAttributeValue& xValue,
                           const VLADsPath& xGroupPath, std::int32_t eOperation);
VLResult ModifyGroupMembers(const VLADsPath& xGroupPath, vl::ds::VLDSContext& xContext,
                            std::int32_t eOperation, const vl::ds::VLDSAttributeValueList& xValues);

// Creates sRDN (e.g. "CN=name") of class sClass below the container with the
// attributes of the map, in one add request.
VLResult CreateObject(const VLStringWCHAR& sRDN, const VLStringWCHAR& sClass, vl::ds::VLDSContext& xContext,
                      const VLADsPath& xContainer, const vl::ds::VLDSAttributeNameValuesMap& xAttributes);
VLResult CreateUserObject(const VLADsPath& xContainer, const VLStringWCHAR& sRDN,
                          vl::ds::VLDSContext& xContext, const VLStringWCHAR& sSAMAccountName);
VLResult CreateGroupObject(const VLADsPath& xContainer, const VLStringWCHAR& sRDN,
                           vl::ds::VLDSContext& xContext, const VLStringWCHAR& sSAMAccountName);

// Resets the user's password (unicodePwd). The connection is always TLS
// (LDAPS or StartTLS with a checked certificate); the password is never
// logged and its copies are wiped.
VLResult SetUserPassword(vl::ds::VLDSContext& xContext, const VLADsPath& xUserPath,
                         const VLStringWCHAR& sPassword);

// The guard every writer applies first: 237 / 173, then 170 for a type
// other than Active Directory.
VLResult CheckWriteGuard(vl::ds::VLDSContext& xContext);

}  // namespace vl::ds_ad
