// The policy editor page, its form action and the attribute help pop-up.
// The form between PolicyEdit.html and SavePolicy.Action: hidden "PolicyId",
// "GroupFdn" (XML-escaped once), "GroupName", "GroupDescription",
// "origin_uri" and "ScheduleID"; "Enabled" ("enabled"), "Subtree",
// "query_source" ("filter" for the raw LDAP filter), "ldap_query"
// (percent-encoded once more), "QueryList" (one rule record per value,
// XML-escaped once), "ContainerList", "IncludeList", "ExcludeList" (FDNs),
// the schedule fields and "Submit" (3132 save, 3152 save and synchronize,
// 3134 cancel, 3147 preview).
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::ui {

struct UIMsgHandlerParam;

// "The object in Directory Services has a class or attribute mismatch and
// is not valid.": the editor was given neither a group nor a policy.
inline constexpr VLResult VLR_GROUP_OR_POLICY_MISSING = 92;
// "The policy is invalid.": not exactly one group, or another group.
inline constexpr VLResult VLR_INVALID_POLICY = 512;

// The text of a query rule's operator (empty for an unknown one).
VLStringWCHAR QueryOperatorText(std::int32_t nOperator);
// The hidden "PolicyId" input with the id in decimal.
VLStringWCHAR MakePolicyIdInputTag(std::int64_t nID, const VLStringWCHAR& sExtra = VLStringWCHAR());

VLResult PolicyEditPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
VLResult Action_SavePolicy(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                           UIMsgHandlerParam& xParam);
VLResult AttributeHelpPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                           UIMsgHandlerParam& xParam);

}  // namespace vl::qv::ui
