// The pages that manage policies as a whole: the policy list and the
// schedule overview, and the "Redirect" cookie the policy pages share.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "engine/policy/qv_policy_data.h"
#include "engine/policy/qv_schedule.h"

namespace vl::qv::ui {

struct UIMsgHandlerParam;

inline constexpr char16_t kNoSchedulesNotice[] =
    u"<p class=\"InfoText\">There are no Quorvane&trade; Policies with a defined schedule.</p>";
// Where the policy pages' actions return: set by the pages that start them.
inline constexpr char kRedirectCookieName[] = "Redirect";
// A "Redirect" cookie value is used only when it is a target the web
// interface may redirect to and cannot carry cookie attributes of its own.
bool IsCookieRedirectTarget(const VLStringWCHAR& sTarget);

// A policy with the target groups it has rows for.
using PolicyTargets = std::pair<vl::qv::policy::PolicyDataRef, vl::qv::policy::ObjectTextSet>;

// The rows of the policy list: one per policy and target group, d0/d1
// alternating over the whole table.
VLStringWCHAR MakeAllPoliciesRows(const std::vector<PolicyTargets>& xPolicies);

// The name of a cached policy; false when the policy is not cached.
using PolicyNameLookup = std::function<bool(std::int64_t nPolicyID, VLStringWCHAR& sName)>;
// The rows of the schedule overview; a schedule whose policy is not cached
// gets no row. The start date is shown in UTC, the next run in local time.
VLStringWCHAR MakeScheduleRows(vl::qv::engine::QVScheduleList& xSchedules, const PolicyNameLookup& fnLookup);

VLResult AllPoliciesPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
VLResult SchedulePage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);

}  // namespace vl::qv::ui
