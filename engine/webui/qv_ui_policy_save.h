// Saving a policy from the policy editor's form: the form's values, read
// once from the request, then either written (policy row, target group,
// exclusions, inclusions, containers, schedule, modifier) or turned into the
// parameters of a membership preview.
#pragma once

#include <cstdint>
#include <set>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/net/vl_httpx_request.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/policy/qv_policy_data.h"
#include "engine/policy/qv_query_rule.h"

namespace vl::ds {
class VLDSContext;
}
namespace vl::qv::engine {
class QVSchedule;
class QVWebGlobalState;
}  // namespace vl::qv::engine

namespace vl::qv::ui {

// Submit codes of the editor's buttons.
inline constexpr std::int32_t kSubmitSave = 3132;
inline constexpr std::int32_t kSubmitSaveAndSync = 3152;
inline constexpr std::int32_t kSubmitCancel = 3134;
inline constexpr std::int32_t kSubmitPreview = 3147;

// The scheduler's command that synchronizes a policy's group.
inline constexpr std::int32_t kPolicySyncCommand = 500007;

// The editor's form as the action reads it. List fields are sets of their
// distinct values (ordinal order); "GroupFdn" is XML-unescaped and
// "ldap_query" percent-decoded once more.
struct PolicyForm {
    std::int64_t nPolicyID = -1;
    // "PolicyStamp": the stored policy's modified stamp when the editor was
    // opened; -1 when it is missing or no count of seconds.
    std::int64_t nStamp = -1;
    VLStringWCHAR sGroupFdn;
    VLStringWCHAR sGroupName;
    VLStringWCHAR sGroupDescription;
    bool bEnabled = false;
    bool bSubtree = false;
    bool bUseLdap = false;
    VLStringWCHAR sLdapQuery;
    std::set<VLStringWCHAR> xQueryList;
    vl::qv::policy::ObjectTextSet xContainers;
    vl::qv::policy::ObjectTextSet xIncludes;
    vl::qv::policy::ObjectTextSet xExcludes;
    VLStringWCHAR sStartHour;
    VLStringWCHAR sStartMinute;
    VLStringWCHAR sStartDate;
    VLStringWCHAR sRecurrence;
    VLStringWCHAR sDayOfWeek1;
    VLStringWCHAR sMonthlyRecurrence;
    VLStringWCHAR sMonthlyDay;
    VLStringWCHAR sMonthlyOrdinal;
    VLStringWCHAR sDayOfWeek2;
};

// The form of a request's values (a posted editor, or a refused one kept
// for the page).
PolicyForm ReadPolicyForm(const VLFormValueList& xValues);

// 00:00 UTC of a "MM/DD/YYYY" date (separators not examined; month and day
// roll over as the calendar does); -1 when malformed.
std::int64_t ParseScheduleDate(const VLStringWCHAR& sText);
// The start of the current UTC day.
std::int64_t TodayUTC();

// The rules of "QueryList" values (XML records, XML-escaped once more): a
// value that does not load is skipped, each value is trimmed of blanks and
// then double quotes; a record without an attribute name is skipped; with bDropEmptyContains an empty "contains" or "does
// not contain" rule is dropped.
void ReadQueryRules(const std::set<VLStringWCHAR>& xValues, bool bDropEmptyContains,
                    vl::qv::policy::QueryRuleList& xRules);

// Gives an empty handle a new policy with the record's defaults; true when
// the handle then holds one.
bool EnsurePolicyObject(vl::qv::policy::PolicyDataRef& xPolicy);

// Saves the form (submit codes 3132 and 3152) with the identity of xContext,
// which the calling thread impersonates. Everything the form names is
// resolved before the first write; the policy row, its group, exclusions,
// inclusions and containers are written in one transaction, on a copy of
// the cached policy (the cache changes only with a write that succeeded),
// then the schedule and the modifier. nID receives the saved policy's id.
// A form the save refuses gives the reason for the page in pRefusal: an
// LDAP filter that does not parse or that the directory refuses (14); a
// stored policy deleted since the editor was opened, or while the save was
// written (530: nothing of it is left); one written since, or a form of a
// stored policy without a readable stamp, or a new policy whose group has
// gained a policy since (551). Nothing is written then, and the refused form
// is never stored as a new policy.
VLResult SavePolicyForm(const PolicyForm& xForm, vl::qv::engine::QVWebGlobalState& xGlobals,
                        vl::ds::VLDSContext& xContext, const VLStringWCHAR& sUserName, VLLogHandle& xLog,
                        std::int64_t& nID, VLStringWCHAR* pRefusal = nullptr);

// What the form was sent for, as a refusal names it.
enum class PolicyFormUse { Save, Preview };
// True when the form's LDAP filter is in use and does not parse, with the
// page's message in sMessage: neither a save nor a preview takes it, and
// the message says which was refused.
bool IsLdapFilterRefused(const PolicyForm& xForm, PolicyFormUse eUse, VLStringWCHAR& sMessage);
// True when the form's LDAP filter is in use and the domain controller will
// not search with it, with the page's message in sMessage. The DC is asked
// the way the policy will ask it: in each container of the form with the
// form's scope (without containers, at the target group), for users, the
// first of them at most. A DC closes the connection at a search request
// larger than it takes (Samba's "ldap max search request size", 256,000
// bytes by default; Active Directory's MaxReceiveBuffer, 10,485,760), which
// reads as an unavailable directory at every search of the policy; a DC
// that answers the search with a refusal (an inappropriate matching rule,
// an operations error) while it answers the same search without the filter
// refuses it for the reason it gave. A DC that is down, or that answers
// both, refuses nothing.
bool IsLdapFilterRefusedByDirectory(const PolicyForm& xForm, PolicyFormUse eUse,
                                    vl::ds::VLDSContext& xContext, VLStringWCHAR& sMessage);
// The schedule the form describes, as a save would store it; false when a
// value is out of range (what could be read is set all the same).
bool ScheduleFromForm(const PolicyForm& xForm, vl::qv::engine::QVSchedule& xSchedule);
// The parameters of a preview of the form (nothing is written).
void MakePreviewParams(const PolicyForm& xForm, vl::ds::VLDSContext& xContext,
                       vl::qv::policy::PreviewParams& xOut);

}  // namespace vl::qv::ui
