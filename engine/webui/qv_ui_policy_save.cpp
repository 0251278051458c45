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

// Stores the schedule; every failure is logged and the save goes on, save
// that a policy deleted meanwhile (530) ends it.
VLResult SaveSchedule(const PolicyForm& xForm, const ResolvedForm& xResolved, std::int64_t nID,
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
        return VLR_SUCCESS;
    }
    vl::ds::VLDSObjectInfo xAccount;
    VLResult r = vl::ds::GetObjectInfo(xContext, xResolved.sAccountFDN, xAccount,
                                       vl::ds::ds_object_info_field_object_guid);
    if (VLFailed(r)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to get object info for '%ls' when adding "
            u"schedule for policy '%ls' modified by '%ls'; Result = %d.",
            sUserName, xForm.sGroupFdn, sUserName, r);
        return VLR_SUCCESS;
    }
    xSchedule.SetUserGUID(xAccount.GetObjectGUID());
    r = bValid ? xGlobals.GetScheduler()->UpdatePolicySchedule(xSchedule) : VLR_INVALID_PARAMETER;
    if (r == vl::qv::policy::VLR_POLICY_NOT_FOUND) return r;
    if (VLFailed(r)) {
        xLog.LogInformational(
            u"UI: Action_SavePolicy() - Failed to add schedule for Policy for '%ls' "
            u"modified by '%ls'; Result = %d.",
            xForm.sGroupFdn, sUserName, r);
    }
    return VLR_SUCCESS;
}

constexpr char16_t kNoStampRefusal[] =
    u"The policy was not saved: the form does not say when its editor was opened, so a change saved since "
    u"could not be told. What you typed is shown again; save it to replace the stored policy, or open the "
    u"policy again to see it.";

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
        PolicyDataRef xCached;
        const VLResult r = xCache.GetPolicy(nID, xCached);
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
        // The editor sends the stamp it was opened at: without one, a change
        // saved since could not be told, and would be undone without a word.
        if (xForm.nStamp < 0) {
            xLog.LogInformational(
                u"UI: Action_SavePolicy() - Policy ID \"%lld\" refused: the form carries no readable stamp.",
                nID);
            if (pRefusal != nullptr) *pRefusal = kNoStampRefusal;
            return vl::qv::policy::VLR_POLICY_NOT_WRITTEN;
        }
        // The form goes onto a copy: the cache's policy, which other threads
        // read, changes only with a write that succeeded.
        xPolicy = xCached->Clone();
        if (!xPolicy) return VLR_SYNC_FAILURE;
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

    // The row with its group, exclusions, inclusions and containers, in one
    // transaction: a refused or failed save leaves nothing, a save racing a
    // delete leaves nothing of the deleted policy.
    const bool bCreated = xPolicy->GetID() < 0;
    const vl::qv::policy::PolicyObjects xObjects{xResolved.xGroupGUIDs, xResolved.xExcludedGUIDs,
                                                 xResolved.xIncludedGUIDs, xResolved.xContainerGUIDs};
    VLStringWCHAR sError;
    vl::qv::policy::PolicyStamp xStored;
    r = xCache.SavePolicyWithObjects(xContext, *xPolicy, xObjects, sError, sUserName,
                                     xForm.nStamp >= 0 ? &xForm.nStamp : nullptr, &xStored);
    nID = xPolicy->GetID();
    if (r == vl::qv::policy::VLR_POLICY_NOT_WRITTEN ||
        (!bCreated && r == vl::qv::policy::VLR_POLICY_NOT_FOUND)) {
        // Changed since the editor was opened; for a new policy, its group
        // has gained a policy meanwhile.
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

    r = SaveSchedule(xForm, xResolved, nID, xGlobals, xContext, sUserName, xLog);
    if (VLSucceeded(r)) {
        xLog.LogInformational(u"UI: Action_SavePolicy() - Policy for '%ls' modified by '%ls'.",
                              xForm.sGroupFdn, sUserName);
        // The stamp moves once more, now that the cache holds the save: an
        // editor opened while it was written is refused.
        r = xCache.SetPolicyModifier(sUserName, sError, nID);
        if (VLFailed(r)) {
            xLog.LogInformational(
                u"UI: Action_SavePolicy() - Failed to update the policy modifier FDN '%ls'; "
                u"Result = %d.",
                sUserName, r);
            return r;
        }
        // Deleted right after the write, its parts went with it.
        vl::qv::policy::PolicyStamp xNow;
        r = xCache.GetPolicyStamp(nID, xNow);
        if (r != vl::qv::policy::VLR_POLICY_NOT_FOUND) return VLR_SUCCESS;
    }
    xLog.LogInformational(u"UI: Action_SavePolicy() - Policy ID \"%lld\" was deleted while it was saved.",
                          nID);
    if (pRefusal != nullptr) *pRefusal = StaleFormRefusal(r, vl::qv::policy::PolicyStamp());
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
    // The stamp read whole (seconds since 1970 outgrow 32 bits in 2038); -1
    // for one that is missing or no count of seconds.
    const VLStringWCHAR sStamp = First(u"PolicyStamp");
    x.nStamp = -1;
    if (!sStamp.empty() && sStamp.size() <= 18 &&
        sStamp.find_first_not_of(u"0123456789") == VLStringWCHAR::npos)
        x.nStamp = WStringToInt64(sStamp);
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
    // Asked as the policy will ask: in its containers, with its scope.
    vl::qv::policy::FDNSet xBases;
    for (const VLStringWCHAR& s : xForm.xContainers)
        if (!s.empty()) xBases.insert(s);
    std::int32_t eScope =
        xForm.bSubtree ? vl::ds::ds_search_scope_subtree : vl::ds::ds_search_scope_one_level;
    if (xBases.empty()) {
        xBases.insert(xForm.sGroupFdn);
        eScope = vl::ds::ds_search_scope_base;
    }
    VLResult rFilter = VLR_SUCCESS;
    if (!vl::qv::policy::IsFilterRefusedByDirectory(xContext, xBases, eScope, xForm.sLdapQuery, rFilter))
        return false;
    if (rFilter == VLR_DS_SERVER_UNAVAILABLE) {
        // The connection lost at the filter's search, while the same search
        // without it is answered, and lost again: the filter is the cause.
        FormatWString(
            sMessage,
            u"%ls: the domain controller does not search with its LDAP filter (it closes the connection "
            u"at a search with the filter and answers the same search without it): at %llu characters, "
            u"the filter is more than the domain controller takes in one search request.",
            RefusalOpening(eUse), static_cast<unsigned long long>(xForm.sLdapQuery.size()));
    } else if (rFilter == VLR_OS_FAILURE) {
        // Samba's answer to a term it will not evaluate in a search below the
        // base (an extensible match on a value of the wrong syntax, say).
        FormatWString(sMessage,
                      u"%ls: the domain controller refuses to search with its LDAP filter: it answers the "
                      u"policy's search with an operations error (result %d) and the same search without the "
                      u"filter with its users, so a term of the filter is one it does not evaluate.",
                      RefusalOpening(eUse), rFilter);
    } else {
        FormatWString(sMessage,
                      u"%ls: the domain controller refuses to search with its LDAP filter: %ls (result %d).",
                      RefusalOpening(eUse), HTMLEscapeText(GetResultCodeText(rFilter)), rFilter);
    }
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
