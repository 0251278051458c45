// Policy lists, previews, synchronization, deletion and schedules.
#include "engine/webui/qv_ui_policy_manage.h"

#include <algorithm>

#include "common/core/vl_time.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_scheduler.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_policy_preview.h"
#include "engine/webui/qv_ui_policy_sync.h"
#include "engine/webui/qv_ui_policy_tree.h"

namespace vl::qv::ui {

namespace {

// The text names no time zone: midnight on December 14, 2026 prints as "Dec 14 2026 00:00"
// whichever zone the value was shifted to beforehand.
constexpr char16_t kScheduleTimeFormat[] = u"%b %d %Y %H:%M";

// Row numbers start at 0, so the first row of a table is d0 and the second d1.
VLStringWCHAR RowStart(std::size_t nRow) {
    return nRow % 2 == 0 ? u"<tr class='d0'>" : u"<tr class='d1'>";
}

}  // namespace

// A semicolon would end the cookie's value and begin an attribute. Commas, spaces and quotes are
// refused with it, and so is a code unit of 0x100 or more, which does not fit into one byte.
bool IsCookieRedirectTarget(const VLStringWCHAR& sTarget) {
    return IsAllowedRedirectTarget(sTarget) && sTarget.find_first_of(u";, \"") == VLStringWCHAR::npos &&
           std::all_of(sTarget.begin(), sTarget.end(), [](char16_t c) { return c < 0x100; });
}

// nRow runs on from policy to policy: one with two groups followed by one with a single group
// gives d0, d1, d0. A policy without groups adds nothing. The name is passed on raw because
// MakePolicyRowCells escapes it; escaping it here too would show the entities to the user.
VLStringWCHAR MakeAllPoliciesRows(const std::vector<PolicyTargets>& xPolicies) {
    VLStringWCHAR sRows;
    std::size_t nRow = 0;
    for (const auto& [xPolicy, xFDNs] : xPolicies) {
        if (!xPolicy) continue;
        const VLStringWCHAR sName = xPolicy->GetName();
        for (const VLStringWCHAR& sFDN : xFDNs)
            sRows += RowStart(nRow++) + MakePolicyRowCells(u"group.gif", sName, sFDN, xPolicy) + u"</tr>";
    }
    return sRows;
}

VLStringWCHAR MakeScheduleRows(vl::qv::engine::QVScheduleList& xSchedules, const PolicyNameLookup& fnLookup) {
    VLStringWCHAR sRows;
    std::size_t nRow = 0;
    const std::uint32_t nCount = xSchedules.GetCount();
    for (std::uint32_t i = 0; i < nCount; ++i) {
        vl::qv::engine::QVSchedule xSchedule;
        if (!xSchedules.GetAt(i, xSchedule)) continue;
        VLStringWCHAR sName;
        // Skipping happens before nRow is raised, so a schedule without a cached policy does not
        // disturb the alternating colours.
        if (!fnLookup(xSchedule.GetPolicyID(), sName)) continue;
        VLStringWCHAR sRecurrence;
        xSchedule.GetRecurrenceText(sRecurrence);
        // FormatTimeUTC applies no zone of its own, so the next run is first shifted to local
        // wall-clock time. In a zone five hours behind UTC, 01:00 on December 21 prints as 20:00
        // on December 20.
        sRows += RowStart(nRow++) + Td(XMLEscapeText(sName)) +
                 Td(FormatTimeUTC(xSchedule.GetStartDate(), kScheduleTimeFormat)) +
                 Td(FormatTimeUTC(UTCToLocalTime(xSchedule.GetNextRun()), kScheduleTimeFormat)) +
                 Td(XMLEscapeText(sRecurrence)) + u"</tr>";
    }
    return sRows;
}

// The request text is the page template: its placeholders are filled in a copy, and the result
// leaves through SetPageOutput, not through the response parameter.
VLResult AllPoliciesPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                         UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr || xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    vl::qv::policy::PolicyCache* pCache = xParam.m_pGlobals->GetPolicyCache();
    if (pCache == nullptr) return VLR_INVALID_PARAMETER;

    vl::qv::policy::PolicyList xList;
    VLResult r = pCache->GetAllPolicies(xList);
    if (VLFailed(r)) return r;

    std::vector<PolicyTargets> xPolicies;
    for (vl::qv::policy::PolicyDataRef& xPolicy : xList) {
        vl::qv::policy::ObjectTextSet xFDNs;
        r = xPolicy->GetAssociatedFDNs(xFDNs);
        // One policy whose groups cannot be read fails the whole page, rather than showing a list
        // that lacks it.
        if (VLFailed(r)) return r;
        xPolicies.emplace_back(xPolicy, std::move(xFDNs));
    }

    // This counts policies, not rows: policies without target groups still keep the "none" text
    // hidden, although they add no row.
    const bool bNone = xList.empty();
    VLStringWCHAR sPage = sRequest;
    ReplaceAll(u"<ShowIfNone/>", HiddenAttribute(!bNone), sPage);
    ReplaceAll(u"<HideIfNone/>", HiddenAttribute(bNone), sPage);
    ReplaceAll(u"<PolicyTableRows/>", MakeAllPoliciesRows(xPolicies), sPage);
    SetPageOutput(u"Policies", sPage, xParam);

    // Actions started from the list come back to it.
    UIPageContext& xContext = *xParam.m_pPageContext;
    // The name is removed first so that a value set earlier for this response does not stand
    // beside the new one.
    xContext.RemoveResponseCookie(kRedirectCookieName);
    xContext.AddResponseCookie(kRedirectCookieName, "AllPolicies.html");
    return r;
}

VLResult SchedulePage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                      UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr) return VLR_INVALID_PARAMETER;
    vl::qv::engine::QVScheduler* pScheduler = xParam.m_pGlobals->GetScheduler();
    vl::qv::policy::PolicyCache* pCache = xParam.m_pGlobals->GetPolicyCache();
    if (pScheduler == nullptr || pCache == nullptr) return VLR_INVALID_PARAMETER;

    vl::qv::engine::QVScheduleList xSchedules;
    const VLResult r = pScheduler->GetAllSchedules(xSchedules);
    if (VLFailed(r)) return r;

    VLStringWCHAR sPage = sRequest;
    if (xSchedules.GetCount() > 0) {
        // The lookup is called only while MakeScheduleRows runs, so capturing the bare cache
        // pointer is enough.
        const VLStringWCHAR sRows =
            MakeScheduleRows(xSchedules, [pCache](std::int64_t nID, VLStringWCHAR& sName) {
                vl::qv::policy::PolicyDataRef xPolicy;
                // A result other than VLR_SUCCESS and an empty reference both count as not cached,
                // which drops the schedule's row.
                if (pCache->GetPolicy(nID, xPolicy) != VLR_SUCCESS || !xPolicy) return false;
                sName = xPolicy->GetName();
                return true;
            });
        ReplaceAll(u"<Schedules/>", sRows, sPage);
    } else {
        // The product's own markup: it goes in before the shared placeholder
        // is filled with the (escaped) error message.
        ReplaceAll(u"<ErrorMessage/>", kNoSchedulesNotice, sPage);
    }
    SetPageOutput(u"Schedules", sPage, xParam);
    return r;
}

// The preview, synchronization and deletion handlers come from their own headers; this is where
// they join the two pages above under their command numbers.
void RegisterPolicyManageCommands(MaintenanceUI& xUI) {
    xUI.RegisterHandler(kCmdAllPoliciesPage, AllPoliciesPage);
    xUI.RegisterHandler(kCmdPolicyPreviewPage, PolicyPreviewPage);
    xUI.RegisterHandler(kCmdSchedulePage, SchedulePage);
    xUI.RegisterHandler(kCmdPolicySyncPage, PolicySyncPage);
    xUI.RegisterHandler(kCmdPolicyDeletePage, PolicyDeletePage);
    xUI.RegisterHandler(kCmdPolicySyncAction, PolicySyncAction);
    xUI.RegisterHandler(kCmdPolicyDeleteAction, PolicyDeleteAction);
}

}  // namespace vl::qv::ui
