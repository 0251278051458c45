#include "engine/webui/qv_ui_policy_save.h"

#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_filter.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_policy_sync.h"
#include "engine/policy/qv_schedule.h"
#include "engine/policy/qv_scheduler.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_policy_names.h"

namespace vl::qv::ui {

using vl::qv::policy::ObjectTextSet;
using vl::qv::policy::PolicyDataRef;
using vl::qv::policy::QueryRule;
using vl::qv::policy::QueryRuleList;

namespace {

// A two- or four-digit field of the date: its value when the whole field
// converts, else nothing.
bool DateField(const VLStringWCHAR& sText, std::size_t nPos, std::size_t nLen, std::int64_t& nValue) {
    const VLStringWCHAR sField = sText.substr(nPos, nLen);
    if (!IsValidLong(sField)) return false;
    nValue = WStringToLong(sField);
    return true;
}

std::uint32_t FormNumber(const VLStringWCHAR& s) {
    return WStringToULong(s, 10);
}

}  // namespace

std::int64_t ParseScheduleDate(const VLStringWCHAR& sText) {
    if (sText.size() != 10) return -1;
    std::int64_t nMonth = 0, nDay = 0, nYear = 0;
    if (!DateField(sText, 0, 2, nMonth) || nMonth < 1) return -1;
    if (!DateField(sText, 3, 2, nDay) || nDay == 0) return -1;
    if (!DateField(sText, 6, 4, nYear) || nYear < 1900) return -1;
    // Months and days past their range roll over as timegm rolls them.
    nYear += (nMonth - 1) / 12;
    nMonth = (nMonth - 1) % 12 + 1;
    const std::int64_t nDays = DaysFromCivil(nYear, static_cast<unsigned>(nMonth), 1) + nDay - 1;
    return nDays * 86400;
}

std::int64_t TodayUTC() {
    const std::int64_t nNow = GetTime();
    return nNow - nNow % 86400;
}

void ReadQueryRules(const std::set<VLStringWCHAR>& xValues, bool bDropEmptyContains, QueryRuleList& xRules) {
    xRules.Clear();
    for (const VLStringWCHAR& sValue : xValues) {
        if (sValue.empty()) continue;
        VLStringWCHAR sXML;
        if (VLFailed(XMLUnescape(sXML, sValue))) continue;
        QueryRule xRule;
        // A record without an attribute (any text loads, with defaults) names
        // nothing to compare.
        if (VLFailed(xRule.LoadFromXML(sXML)) || xRule.m_sAttributeName.empty()) continue;
        xRule.m_sValue = TrimChars(TrimChars(xRule.m_sValue, u" "), u"\"");
        const bool bContains = xRule.m_nOperator == vl::qv::policy::query_rule_contains ||
                               xRule.m_nOperator == vl::qv::policy::query_rule_does_not_contain;
        if (bDropEmptyContains && bContains && xRule.m_sValue.empty()) continue;
        xRules.Add(xRule);
    }
}

bool EnsurePolicyObject(PolicyDataRef& xPolicy) {
    if (!xPolicy) xPolicy = PolicyDataRef::Adopt(new vl::qv::policy::PolicyData());
    return static_cast<bool>(xPolicy);
}

namespace {

// What a save needs from the directory and the form, resolved before the
// first write so that a failure leaves nothing half-saved.
struct ResolvedForm {
    ObjectTextSet xGroupGUIDs;
    ObjectTextSet xExcludedGUIDs;
    ObjectTextSet xIncludedGUIDs;
    ObjectTextSet xContainerGUIDs;
    std::int64_t nStartDate = 0;
    VLStringWCHAR sAccountFDN;
};

VLResult ResolveForm(const PolicyForm& xForm, vl::ds::VLDSContext& xContext, VLLogHandle& xLog,
                     ResolvedForm& xOut) {
    VLResult r = GetGUIDFromFDN(xForm.sGroupFdn, xOut.xGroupGUIDs, xContext, xLog);
    if (VLFailed(r)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to convert FDN \"%ls\" to GUID; Result = %d.", xForm.sGroupFdn,
            r);
        return r;
    }
    GetGUIDsFromFDNs(xForm.xExcludes, xOut.xExcludedGUIDs, xContext);
    GetGUIDsFromFDNs(xForm.xIncludes, xOut.xIncludedGUIDs, xContext);
    GetGUIDsFromFDNs(xForm.xContainers, xOut.xContainerGUIDs, xContext);

    // An empty date is today, the day the editor offers for a new schedule.
    xOut.nStartDate = xForm.sStartDate.empty() ? TodayUTC() : ParseScheduleDate(xForm.sStartDate);
    if (xOut.nStartDate < 0) {
        xLog.LogInformational(u"UI: Action_SavePolicy() - Invalid start date \"%ls\"; Result = %d.",
                              xForm.sStartDate, VLR_INVALID_PARAMETER);
        return VLR_INVALID_PARAMETER;
    }

    r = GetContextAccountFDN(xContext, xOut.sAccountFDN);
    if (VLFailed(r)) {
        xLog.LogInformational(u"UI: Action_SavePolicy() - Failed to get user FDN; Result = %d.", r);
        return r;
    }
    return VLR_SUCCESS;
}

// The schedule of the form; false when a value is out of range (the
// scheduler would refuse the record).
bool FillSchedule(const PolicyForm& xForm, std::int64_t nStartDate, vl::qv::engine::QVSchedule& xSchedule) {
    bool bOK = xSchedule.SetSystem(false) && xSchedule.SetEnabled(true) &&
               xSchedule.SetDescription(xForm.sGroupFdn) && xSchedule.SetCommand(kPolicySyncCommand);
    const std::uint64_t nOffset = std::uint64_t{FormNumber(xForm.sStartHour)} * 3600 +
                                  std::uint64_t{FormNumber(xForm.sStartMinute)} * 60;
    bOK = nOffset < 86400 && xSchedule.SetTimeOffset(static_cast<std::uint32_t>(nOffset)) && bOK;
    bOK = xSchedule.SetStartDate(nStartDate) && bOK;

    const std::uint32_t nRecurrence = FormNumber(xForm.sRecurrence);
    bOK = xSchedule.SetRecurrence(xForm.sRecurrence.empty() ? 2 : static_cast<std::int32_t>(nRecurrence)) &&
          bOK;
    if (nRecurrence == 3) {
        bOK = xSchedule.SetWeeklyDay(static_cast<std::int32_t>(FormNumber(xForm.sDayOfWeek1))) && bOK;
    } else if (nRecurrence == 4) {
        const std::uint32_t nMonthly = FormNumber(xForm.sMonthlyRecurrence);
        if (xForm.sMonthlyRecurrence.empty()) {
            bOK = xSchedule.SetMonthlyDay(1) && xSchedule.SetMonthlyRecurrence(1) && bOK;
        } else if (nMonthly == 1) {
            bOK = xSchedule.SetMonthlyRecurrence(1) &&
                  xSchedule.SetMonthlyDay(xForm.sMonthlyDay.empty() ? 1 : FormNumber(xForm.sMonthlyDay)) &&
                  bOK;
        } else if (nMonthly == 2) {
            const std::uint32_t nOrdinal =
                xForm.sMonthlyOrdinal.empty() ? 1 : FormNumber(xForm.sMonthlyOrdinal);
            bOK = xSchedule.SetMonthlyRecurrence(2) &&
                  xSchedule.SetMonthlyOrdinal(static_cast<std::int32_t>(nOrdinal)) &&
                  xSchedule.SetMonthlyOrdinalDay(static_cast<std::int32_t>(FormNumber(xForm.sDayOfWeek2))) &&
                  bOK;
        }
    }
    return bOK;
}

// Stores the schedule; every failure is logged and the save goes on.
void SaveSchedule(const PolicyForm& xForm, const ResolvedForm& xResolved, std::int64_t nID,
                  vl::qv::engine::QVWebGlobalState& xGlobals, vl::ds::VLDSContext& xContext,
                  const VLStringWCHAR& sUserName, VLLogHandle& xLog) {
    vl::qv::engine::QVSchedule xSchedule;
    bool bValid = FillSchedule(xForm, xResolved.nStartDate, xSchedule);
    // The row is the policy's own schedule, whatever id the form carries: a
    // stale form (its policy deleted meanwhile) must not take over the row
    // of another policy.
    vl::qv::engine::QVSchedule xStored;
    const VLResult rStored = xGlobals.GetScheduler()->GetScheduleForPolicy(nID, xStored);
    bValid = xSchedule.SetID(VLSucceeded(rStored) ? xStored.GetID() : -1) && bValid;
    if (!xSchedule.SetPolicyID(nID)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to set schedule policy id for Policy '%ls' "
            u"modified by '%ls'.",
            xForm.sGroupFdn, sUserName);
        return;
    }
    vl::ds::VLDSObjectInfo xAccount;
    VLResult r = vl::ds::GetObjectInfo(xContext, xResolved.sAccountFDN, xAccount,
                                       vl::ds::ds_object_info_field_object_guid);
    if (VLFailed(r)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to get object info for '%ls' when adding "
            u"schedule for policy '%ls' modified by '%ls'; Result = %d.",
            sUserName, xForm.sGroupFdn, sUserName, r);
        return;
    }
    xSchedule.SetUserGUID(xAccount.GetObjectGUID());
    r = bValid ? xGlobals.GetScheduler()->UpdateSchedule(xSchedule) : VLR_INVALID_PARAMETER;
    if (VLFailed(r)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to add schedule for Policy for '%ls' "
            u"modified by '%ls'; Result = %d.",
            xForm.sGroupFdn, sUserName, r);
    }
}

// The writes after the policy row; the first failure is the result.
VLResult WritePolicyParts(const PolicyForm& xForm, const ResolvedForm& xResolved,
                          const PolicyDataRef& xPolicy, vl::qv::engine::QVWebGlobalState& xGlobals,
                          vl::ds::VLDSContext& xContext, const VLStringWCHAR& sUserName, VLLogHandle& xLog) {
    vl::qv::policy::PolicyCache& xCache = *xGlobals.GetPolicyCache();
    const std::int64_t nID = xPolicy->GetID();
    VLStringWCHAR sError;
    VLResult r = xCache.UpdatePolicyAssociation(xPolicy, xResolved.xGroupGUIDs, sError, xContext);
    if (VLFailed(r)) {
        xLog.LogInformational(u"UI: Action_SavePolicy() - Failed to assign policy in the cache; Result = %d.",
                              r);
        return r;
    }
    r = xCache.SetExceptions(xResolved.xExcludedGUIDs, nID, vl::qv::policy::POLICY_EXCEPTION_EXCLUDE,
                             xContext);
    if (VLFailed(r)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to set policy exclusion GUID list; Result = %d.", r);
        return r;
    }
    r = xCache.SetExceptions(xResolved.xIncludedGUIDs, nID, vl::qv::policy::POLICY_EXCEPTION_INCLUDE,
                             xContext);
    if (VLFailed(r)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to set policy inclusion GUID list; Result = %d.", r);
        return r;
    }
    r = xCache.SetQueryTargets(xResolved.xContainerGUIDs, nID, xContext);
    if (VLFailed(r)) {
        xLog.LogInformational(u"UI: Action_SavePolicy() - Failed to set policy targets; Result = %d.", r);
        return r;
    }

    SaveSchedule(xForm, xResolved, nID, xGlobals, xContext, sUserName, xLog);
    xLog.LogInformational(u"UI: Action_SavePolicy() - Policy for '%ls' modified by '%ls'.", xForm.sGroupFdn,
                          sUserName);

    r = nID > 0 ? xCache.SetPolicyModifier(sUserName, sError, nID) : VLR_INVALID_DATA;
    if (VLFailed(r)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to update the policy modifier FDN '%ls'; "
            u"Result = %d.",
            sUserName, r);
    }
    return r;
}

// Why a save from an editor opened before the policy's last change was
// refused, and what the editor now shows.
VLStringWCHAR StaleFormRefusal(VLResult r, const vl::qv::policy::PolicyStamp& xStored) {
    if (r == vl::qv::policy::VLR_POLICY_NOT_FOUND)
        return u"The policy was not saved: it was deleted after this editor was opened. What you typed is "
               u"shown again; save it to create the policy anew.";
    const VLStringWCHAR sWho = xStored.sModifier.empty()
                                   ? VLStringWCHAR(u"the engine (its group was renamed in the directory)")
                                   : HTMLEscapeText(xStored.sModifier);
    VLStringWCHAR s;
    FormatWString(s,
                  u"The policy was not saved: %ls changed it on %ls, after this editor was opened. What you "
                  u"typed is shown again; save it to replace that change, or open the policy again to see "
                  u"it.",
                  sWho, FormatTimeUTC(UTCToLocalTime(xStored.nModified), u"%b %d %Y at %H:%M:%S"));
    return s;
}

const char16_t* RefusalOpening(PolicyFormUse eUse) {
    return eUse == PolicyFormUse::Save ? u"The policy was not saved" : u"The policy cannot be previewed";
}

// A base search on the group with the filter, as a policy's search sends it.
VLResult SearchGroupWith(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroupFDN,
                         const VLStringWCHAR& sFilter) {
    std::set<VLStringWCHAR> xFound;
    return vl::ds::GetObjectList(xContext, sGroupFDN, vl::ds::ds_object_category_user,
                                 vl::ds::ds_search_scope_base, vl::ds::DS_COLLECT_INTO_SET, u"", sFilter,
                                 false, 0, vl::ds::ds_search_result_fdn, &xFound,
                                 vl::ds::CollectObjectListRows, 0, 0);
}

}  // namespace

VLResult SavePolicyForm(const PolicyForm& xForm, vl::qv::engine::QVWebGlobalState& xGlobals,
                        vl::ds::VLDSContext& xContext, const VLStringWCHAR& sUserName, VLLogHandle& xLog,
                        std::int64_t& nID, VLStringWCHAR* pRefusal) {
    vl::qv::policy::PolicyCache& xCache = *xGlobals.GetPolicyCache();
    nID = xForm.nPolicyID;
    xLog.LogInformational(u"UI: Action_SavePolicy() - Attempting to save Policy ID \"%lld\".", nID);
    // A filter the directory cannot parse would fail every search of the
    // policy, its events over and over: it is never stored.
    if (VLStringWCHAR sMessage;
        IsLdapFilterRefused(xForm, PolicyFormUse::Save, sMessage) ||
        IsLdapFilterRefusedByDirectory(xForm, PolicyFormUse::Save, xContext, sMessage)) {
        xLog.LogInformational(u"UI: Action_SavePolicy() - Policy ID \"%lld\" refused: %ls", nID, sMessage);
        if (pRefusal != nullptr) *pRefusal = sMessage;
        return VLR_INVALID_PARAMETER;
    }

    PolicyDataRef xPolicy;
    if (nID > 0) {
        const VLResult r = xCache.GetPolicy(nID, xPolicy);
        if (r == vl::qv::policy::VLR_POLICY_NOT_FOUND) {
            xLog.LogInformational(
                u"UI: Action_SavePolicy() - Policy ID \"%lld\" was not found in the cache; "
                u"Result = %d.",
                nID, r);
            // Deleted since the editor was opened: a save would bring it back
            // under a new id behind everybody's back.
            if (pRefusal != nullptr) *pRefusal = StaleFormRefusal(r, vl::qv::policy::PolicyStamp());
            return r;
        }
        if (VLFailed(r)) {
            xLog.LogInformational(
                u"UI: Action_SavePolicy() - Failed to find Policy ID \"%lld\" in the cache; "
                u"Result = %d.",
                nID, r);
            return r;
        }
    }
    if (!EnsurePolicyObject(xPolicy)) return VLR_OUT_OF_MEMORY;

    ResolvedForm xResolved;
    VLResult r = ResolveForm(xForm, xContext, xLog, xResolved);
    if (VLFailed(r)) return r;

    QueryRuleList xRules;
    ReadQueryRules(xForm.xQueryList, true, xRules);
    xPolicy->SetEnabled(xForm.bEnabled);
    xPolicy->SetContainerSearchFlags(xForm.bSubtree ? vl::qv::policy::POLICY_SEARCH_SUBTREE
                                                    : vl::qv::policy::POLICY_SEARCH_CHILDREN);
    xPolicy->SetName(xForm.sGroupName);
    xPolicy->SetDescription(xForm.sGroupDescription);
    xPolicy->SetQueryRules(xRules);
    xPolicy->SetLdapQuery(xForm.sLdapQuery);
    xPolicy->SetUseLdap(xForm.bUseLdap);

    const bool bCreated = xPolicy->GetID() < 0;
    VLStringWCHAR sError;
    vl::qv::policy::PolicyStamp xStored;
    r = xCache.SavePolicy(xContext, *xPolicy, sError, sUserName, xForm.nStamp >= 0 ? &xForm.nStamp : nullptr,
                          &xStored);
    nID = xPolicy->GetID();
    if (r == vl::qv::policy::VLR_POLICY_NOT_WRITTEN ||
        (!bCreated && r == vl::qv::policy::VLR_POLICY_NOT_FOUND)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Policy ID \"%lld\" not saved: changed by '%ls' since the editor was "
            u"opened; Result = %d.",
            nID, xStored.sModifier, r);
        if (pRefusal != nullptr) *pRefusal = StaleFormRefusal(r, xStored);
        return r;
    }
    if (VLFailed(r)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to write Policy ID \"%lld\" item to the "
            u"database; Result = %d.",
            nID, r);
        return r;
    }

    r = WritePolicyParts(xForm, xResolved, xPolicy, xGlobals, xContext, sUserName, xLog);
    if (VLFailed(r) && bCreated && nID > 0) {
        // A new policy without its group shows in no list: take it back.
        // The deletion runs as the proxy account and ends the impersonation.
        const VLResult rDelete = xCache.DeletePolicy(nID);
        xContext.Impersonate();
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Removed the incomplete Policy ID \"%lld\"; "
            u"Result = %d.",
            nID, rDelete);
        nID = -1;
    }
    return r;
}

PolicyForm ReadPolicyForm(const VLFormValueList& xValues) {
    auto First = [&](const char16_t* pszName) {
        for (const auto& [sName, sValue] : xValues)
            if (sName == pszName) return sValue;
        return VLStringWCHAR();
    };
    auto All = [&](const char16_t* pszName) {
        std::set<VLStringWCHAR> x;
        for (const auto& [sName, sValue] : xValues)
            if (sName == pszName) x.insert(sValue);
        return x;
    };
    PolicyForm x;
    x.nPolicyID = WStringToInt64(First(u"PolicyId"));
    const VLStringWCHAR sStamp = First(u"PolicyStamp");
    x.nStamp = IsValidLong(sStamp) ? WStringToInt64(sStamp) : -1;
    x.sGroupFdn = XMLUnescapeText(First(u"GroupFdn"));
    x.sGroupName = First(u"GroupName");
    x.sGroupDescription = First(u"GroupDescription");
    x.bEnabled = First(u"Enabled") == u"enabled";
    x.bSubtree = !First(u"Subtree").empty();
    x.bUseLdap = First(u"query_source") == u"filter";
    x.sLdapQuery = URLDecodeText(First(u"ldap_query"));
    x.xQueryList = All(u"QueryList");
    for (const VLStringWCHAR& s : All(u"ContainerList")) x.xContainers.insert(s);
    for (const VLStringWCHAR& s : All(u"IncludeList")) x.xIncludes.insert(s);
    for (const VLStringWCHAR& s : All(u"ExcludeList")) x.xExcludes.insert(s);
    x.sStartHour = First(u"StartHour");
    x.sStartMinute = First(u"StartMinute");
    x.sStartDate = First(u"StartDate");
    x.sRecurrence = First(u"recurrence");
    x.sDayOfWeek1 = First(u"DayOfWeek1");
    x.sMonthlyRecurrence = First(u"monthlyrecurrence");
    x.sMonthlyDay = First(u"MonthlyDay");
    x.sMonthlyOrdinal = First(u"monthlyordinal");
    x.sDayOfWeek2 = First(u"DayOfWeek2");
    return x;
}

bool IsLdapFilterRefused(const PolicyForm& xForm, PolicyFormUse eUse, VLStringWCHAR& sMessage) {
    VLStringWCHAR sWhy;
    if (!xForm.bUseLdap || vl::ds::CheckLDAPFilter(xForm.sLdapQuery, sWhy)) return false;
    FormatWString(sMessage, u"%ls: its LDAP filter is not a valid filter (%ls).", RefusalOpening(eUse), sWhy);
    return true;
}

bool IsLdapFilterRefusedByDirectory(const PolicyForm& xForm, PolicyFormUse eUse,
                                    vl::ds::VLDSContext& xContext, VLStringWCHAR& sMessage) {
    if (!xForm.bUseLdap || xForm.sGroupFdn.empty()) return false;
    VLResult rFilter = VLR_SUCCESS;
    if (vl::qv::policy::IsFilterRefusedByDirectory(xContext, xForm.sGroupFdn, xForm.sLdapQuery, rFilter)) {
        FormatWString(sMessage,
                      u"%ls: the domain controller refuses to search with its LDAP filter: %ls (result %d).",
                      RefusalOpening(eUse), HTMLEscapeText(GetResultCodeText(rFilter)), rFilter);
        return true;
    }
    // The connection lost at the filter's search, while the same search
    // without it is answered, and lost again: the filter is the cause.
    if (rFilter != VLR_DS_SERVER_UNAVAILABLE) return false;
    if (VLFailed(SearchGroupWith(xContext, xForm.sGroupFdn, u"(objectClass=*)"))) return false;
    if (SearchGroupWith(xContext, xForm.sGroupFdn, xForm.sLdapQuery) != VLR_DS_SERVER_UNAVAILABLE)
        return false;
    FormatWString(
        sMessage,
        u"%ls: the domain controller does not search with its LDAP filter (it closes the connection "
        u"at a search with the filter and answers the same search without it): at %llu characters, "
        u"the filter is more than the domain controller takes in one search request.",
        RefusalOpening(eUse), static_cast<unsigned long long>(xForm.sLdapQuery.size()));
    return true;
}

bool ScheduleFromForm(const PolicyForm& xForm, vl::qv::engine::QVSchedule& xSchedule) {
    const std::int64_t nStartDate =
        xForm.sStartDate.empty() ? TodayUTC() : ParseScheduleDate(xForm.sStartDate);
    return FillSchedule(xForm, nStartDate < 0 ? TodayUTC() : nStartDate, xSchedule) && nStartDate >= 0;
}

void MakePreviewParams(const PolicyForm& xForm, vl::ds::VLDSContext& xContext,
                       vl::qv::policy::PreviewParams& xOut) {
    xOut = vl::qv::policy::PreviewParams();
    xOut.m_bSearchSubContainers = xForm.bSubtree ? 1 : 0;
    xOut.m_sTargetGroupFDN = xForm.sGroupFdn;
    ReadQueryRules(xForm.xQueryList, false, xOut.m_xQueryRules);
    xOut.m_xQueryTargets.insert(xForm.xContainers.begin(), xForm.xContainers.end());
    ObjectTextSet xGUIDs;
    GetGUIDsFromFDNs(xForm.xIncludes, xGUIDs, xContext);
    xOut.m_xIncludedGUIDs.insert(xGUIDs.begin(), xGUIDs.end());
    GetGUIDsFromFDNs(xForm.xExcludes, xGUIDs, xContext);
    xOut.m_xExcludedGUIDs.insert(xGUIDs.begin(), xGUIDs.end());
    xOut.m_sLdapQuery = xForm.sLdapQuery;
    xOut.m_bUseLdap = xForm.bUseLdap;
}

}  // namespace vl::qv::ui
