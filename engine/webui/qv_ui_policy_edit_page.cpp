// The policy editor (PolicyEdit.html), its form action (SavePolicy.Action)
// and the attribute help pop-up (AttributeHelp.html).
#include "engine/webui/qv_ui_policy_edit_page.h"

#include <ctime>

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_dn.h"
#include "engine/core/db/qv_schema_cache.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_schedule.h"
#include "engine/policy/qv_scheduler.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_policy_manage.h"
#include "engine/webui/qv_ui_policy_names.h"
#include "engine/webui/qv_ui_policy_save.h"
#include "engine/webui/qv_ui_policy_sync.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::ui {

using vl::qv::policy::ObjectTextSet;
using vl::qv::policy::PolicyDataRef;
using vl::qv::policy::QueryRule;

namespace {

constexpr char16_t kChecked[] = u" checked='checked' ";

// The options carry no value attribute, so the browser submits the option's text, which is the FDN
// itself. An empty set yields an empty string, and the page's tag is then replaced by nothing.
VLStringWCHAR Options(const ObjectTextSet& xFDNs) {
    VLStringWCHAR s;
    for (const VLStringWCHAR& sFDN : xFDNs) s += u"<option>" + HTMLEscapeText(sFDN) + u"</option>";
    return s;
}

// The group of an FDN: the database's row, else the directory's record.
void FindGroupByFDN(const VLStringWCHAR& sFDN, vl::ds::VLDSContext& xContext, DSObjectData& xGroup) {
    // The directory is asked only when the database has no loadable row. If both fail, the object
    // is cleared so that nothing of a failed load is mistaken for a group, and the caller gets no
    // error code to check.
    if (VLFailed(xGroup.LoadFromDatabaseByFDN(sFDN)) &&
        VLFailed(xGroup.LoadFromDirectoryByFDN(sFDN, xContext)))
        xGroup.Clear();
}

VLStringWCHAR Checked(bool b) {
    return b ? kChecked : u"";
}
// The argument is the enabled state, so the result runs opposite to the name: true gives an empty
// string and false gives the attribute.
VLStringWCHAR Disabled(bool bEnabled) {
    return bEnabled ? u"" : u"DISABLED";
}
VLStringWCHAR Selected(bool b) {
    return b ? u"SELECTED" : u"";
}

// Radios sharing pszName exclude one another in the browser, so the recurrence kind and the
// monthly variant, which use two names, are chosen independently. All arguments go into the tag
// unescaped and must be fixed text, with sState being ready attribute text such as the result of
// Checked.
VLStringWCHAR RecurrenceRadio(const char16_t* pszName, const char16_t* pszValue, const char16_t* pszID,
                              const VLStringWCHAR& sState) {
    const VLStringWCHAR sID = pszID;
    return u"<input type=\"radio\" name=\"" + VLStringWCHAR(pszName) + u"\" value=\"" + pszValue +
           u"\" id=\"" + sID + u"\" data-recurrence " + sState + u"/>";
}

// Option values run from 0 for Sunday to 6 for Saturday, and nSelected must use the same
// numbering. A number outside that range selects no option explicitly. The name doubles as the
// element's id, so each call on a page needs its own name. The browser does not submit a disabled
// select.
VLStringWCHAR WeekdaySelect(const char16_t* pszName, bool bEnabled, std::int32_t nSelected) {
    static const char16_t* const kDays[] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                            u"Thursday", u"Friday", u"Saturday"};
    VLStringWCHAR s = u"<select name=\"" + VLStringWCHAR(pszName) + u"\" id=\"" + pszName + u"\" " +
                      Disabled(bEnabled) + u">";
    for (std::int32_t i = 0; i < 7; ++i) {
        VLStringWCHAR sOption;
        FormatWString(sOption, u"<option value=\"%d\" %ls>%ls</option>", i, Selected(i == nSelected),
                      VLStringWCHAR(kDays[i]));
        s += sOption;
    }
    return s + u"</select>";
}

// The schedule's tags of the editor.
VLResult FillSchedule(vl::qv::engine::QVSchedule& xSchedule, VLStringWCHAR& sPage) {
    VLStringWCHAR s;
    FormatWString(s, u"<input name=\"ScheduleID\" type=\"hidden\" value=\"%ld\">",
                  static_cast<std::int32_t>(xSchedule.GetID()));
    // ReplaceAll takes the tag, then its replacement, then the text that is changed in place; the
    // whole page is filled by such calls.
    ReplaceAll(u"<ScheduleID/>", s, sPage);

    // The time offset is broken down as if it were a UTC time, so hour and minute come out without
    // a time zone shift: an offset of 5400 seconds gives hour 1 and minute 30. If this fails, the
    // page text is already partly filled, and PolicyEditPage returns the error without showing it.
    std::tm xTime{};
    const VLResult r = GmTime(xTime, xSchedule.GetTimeOffset());
    if (VLFailed(r)) return r;
    VLStringWCHAR sHours, sMinutes;
    // The submitted value is the plain number while the label is padded to two digits: 7 is sent
    // as 7 and shown as 07.
    for (std::int32_t i = 0; i < 24; ++i) {
        FormatWString(s, u"<option value=\"%d\"%ls>%02d</option>", i, Selected(i == xTime.tm_hour), i);
        sHours += s;
    }
    for (std::int32_t i = 0; i < 60; ++i) {
        FormatWString(s, u"<option value=\"%d\"%ls>%02d</option>", i, Selected(i == xTime.tm_min), i);
        sMinutes += s;
    }
    ReplaceAll(u"<StartHour/>", sHours, sPage);
    ReplaceAll(u"<StartMinute/>", sMinutes, sPage);
    // A start date of 0 counts as not set, and the current time is offered instead. The date is
    // formatted in UTC, in step with the time of day above.
    const std::int64_t nStart = xSchedule.GetStartDate() != 0 ? xSchedule.GetStartDate() : GetTime();
    ReplaceAll(u"<StartDate/>",
               u"<input name=\"StartDate\" type=\"text\" id=\"datepicker\" value=\"" +
                   FormatTimeUTC(nStart, u"%m/%d/%Y") + u"\">",
               sPage);

    const std::int32_t nRecurrence = xSchedule.GetRecurrence();
    const std::int32_t nMonthly = xSchedule.GetMonthlyRecurrence();
    ReplaceAll(u"<RecurrenceHourly/>",
               RecurrenceRadio(u"recurrence", u"5", u"hourly", Checked(nRecurrence == 5)), sPage);
    // Daily is also checked for a recurrence of 0, so a schedule without a chosen recurrence still
    // opens with one radio set. The other radios need their exact number.
    ReplaceAll(u"<RecurrenceDaily/>",
               RecurrenceRadio(u"recurrence", u"2", u"daily",
                               nRecurrence == 0 ? VLStringWCHAR(u"CHECKED") : Checked(nRecurrence == 2)),
               sPage);
    ReplaceAll(u"<RecurrenceWeekly/>",
               RecurrenceRadio(u"recurrence", u"3", u"weekly", Checked(nRecurrence == 3)), sPage);
    // The weekday list is usable only while weekly is the stored choice.
    ReplaceAll(u"<DayOfWeek1/>", WeekdaySelect(u"DayOfWeek1", nRecurrence == 3, xSchedule.GetWeeklyDay()),
               sPage);
    ReplaceAll(u"<RecurrenceMonthly/>",
               RecurrenceRadio(u"recurrence", u"4", u"monthly", Checked(nRecurrence == 4)), sPage);
    ReplaceAll(u"<MonthlyRecurrenceDay1/>",
               RecurrenceRadio(u"monthlyrecurrence", u"1", u"day1", Checked(nMonthly == 1)), sPage);
    // The day list depends on monthly variant 1, and the ordinal list with its weekday on variant
    // 2, so at most one of the two groups is rendered enabled.
    s = u"<select name=\"MonthlyDay\" id=\"MonthlyDay\" " + Disabled(nMonthly == 1) + u">";
    for (std::uint32_t i = 1; i <= 31; ++i) {
        VLStringWCHAR sOption;
        FormatWString(sOption, u"<option value=\"%d\" %ls>%d</option>", i,
                      Selected(i == xSchedule.GetMonthlyDay()), i);
        s += sOption;
    }
    ReplaceAll(u"<MonthlyDay/>", s + u"</select>", sPage);
    ReplaceAll(u"<MonthlyRecurrenceDay2/>",
               RecurrenceRadio(u"monthlyrecurrence", u"2", u"day2", Checked(nMonthly == 2)), sPage);
    // The submitted ordinals start at 1, hence the index i - 1, and 5 stands for the last such
    // weekday of the month. The second Tuesday is therefore ordinal 2 together with DayOfWeek2 set
    // to 2.
    static const char16_t* const kOrdinals[] = {u"First", u"Second", u"Third", u"Fourth", u"Last"};
    s = u"<select name=\"monthlyordinal\" id=\"DayOfMonth\" " + Disabled(nMonthly == 2) + u">";
    for (std::int32_t i = 1; i <= 5; ++i) {
        VLStringWCHAR sOption;
        FormatWString(sOption, u"<option value=\"%d\" %ls>%ls</option>", i,
                      Selected(i == xSchedule.GetMonthlyOrdinal()), VLStringWCHAR(kOrdinals[i - 1]));
        s += sOption;
    }
    ReplaceAll(u"<monthlyordinal/>", s + u"</select>", sPage);
    ReplaceAll(u"<DayOfWeek2/>",
               WeekdaySelect(u"DayOfWeek2", nMonthly == 2, xSchedule.GetMonthlyOrdinalDay()), sPage);
    return VLR_SUCCESS;
}

// One option per rule: the value is the rule's XML record, escaped once
// more for the attribute, so that the browser hands back the record escaped
// once, which the action unescapes before it reads the record.
VLStringWCHAR QueryRuleOptions(vl::qv::policy::QueryRuleList& xRules) {
    vl::qv::policy::QueryRuleList xCopy;
    xCopy = xRules;
    VLStringWCHAR s;
    for (std::uint32_t i = 0; i < xCopy.GetCount(); ++i) {
        QueryRule xRule;
        // A rule that cannot be fetched or written as XML is left out of the list, and the rest of
        // the page is still built.
        if (!xCopy.GetAt(i, xRule)) continue;
        VLStringWCHAR sRecord;
        if (VLFailed(xRule.SaveToXML(sRecord, 0, XMLLayoutCompact))) continue;
        // In the value, the less-than sign that opens a record becomes &lt; in the first pass and
        // &amp;lt; in the second; the browser undoes one pass and posts &lt;. The label is only
        // for reading, so its parts are escaped once, and the operator text comes from a fixed
        // table and needs no escaping.
        s += u"<option value=\"" + XMLEscapeText(XMLEscapeText(sRecord)) + u"\">" +
             HTMLEscapeText(xRule.m_sAttributeName) + u" " + QueryOperatorText(xRule.m_nOperator) + u" " +
             HTMLEscapeText(xRule.m_sValue) + u"</option>";
    }
    return s;
}

}  // namespace

VLStringWCHAR QueryOperatorText(std::int32_t nOperator) {
    // The operator number is the index into this table, so the order of the texts is part of their
    // meaning: 0 reads as equal to and 6 as contains. Moving an entry would show stored rules with
    // the wrong operator. Numbers outside 0 to 7 give an empty text.
    static const char16_t* const kTexts[] = {
        u"equal to",  u"not equal to",          u"greater than", u"greater than or equal to",
        u"less than", u"less than or equal to", u"contains",     u"does not contain"};
    return nOperator >= 0 && nOperator < 8 ? kTexts[nOperator] : u"";
}

VLStringWCHAR MakePolicyIdInputTag(std::int64_t nID, const VLStringWCHAR& sExtra) {
    return MakeHiddenInput(u"PolicyId", MakeWStringFromInt64(nID), sExtra);
}

// Takes the page template in sRequest and works in four stages: find the policy and its group from
// t (a group FDN) and id, collect the policy's state in local variables, lay a refused form over
// those variables, and only then replace the tags. The order matters, because the tags are filled
// from the locals and not from the policy. An early return leaves the page output unset.
VLResult PolicyEditPage(const VLStringWCHAR& sRequest, VLStringWCHAR&, UIMsgHandlerParam& xParam) {
    UIPageContext& xPage = *xParam.m_pPageContext;
    vl::qv::engine::QVWebGlobalState& xGlobals = *xParam.m_pGlobals;
    vl::ds::VLDSContext& xContext = xParam.m_xDSContext;
    vl::qv::policy::PolicyCache& xCache = *xGlobals.GetPolicyCache();

    const VLStringWCHAR sTarget = xPage.GetFormValue(u"t");
    const VLStringWCHAR sID = xPage.GetFormValue(u"id");
    if (sTarget.empty() && sID.empty()) {
        xPage.SetErrorMessage(u"No group or policy specified.");
        return VLR_GROUP_OR_POLICY_MISSING;
    }
    DSObjectData xGroup;
    if (!sTarget.empty()) FindGroupByFDN(sTarget, xContext, xGroup);

    // The stamp the policy is stored with, read before what the editor shows
    // of it (a save moves it first and last): a save refused for a newer one
    // comes back with the newer, so that saving again is the typist's choice.
    VLStringWCHAR sStampInput;
    // If the stamp cannot be read, sStampInput stays empty and the form simply carries no stamp
    // field.
    const auto ReadStamp = [&](std::int64_t nPolicyID) {
        if (vl::qv::policy::PolicyStamp xStamp; VLSucceeded(xCache.GetPolicyStamp(nPolicyID, xStamp)))
            sStampInput = MakeHiddenInput(u"PolicyStamp", MakeWStringFromInt64(xStamp.nModified));
    };
    PolicyDataRef xPolicy;
    // Gives xPolicy an object to work on when no stored policy is found; the code below calls its
    // methods without checking.
    EnsurePolicyObject(xPolicy);
    const std::int64_t nID = WStringToInt64(sID);
    if (nID > 0) ReadStamp(nID);
    bool bDeletedWhileTyped = false;
    // Without an id, or with -1, the policy is looked up through the group. One match opens that
    // policy for editing, several are an error, and none leaves the new object from above in
    // place.
    if (sID.empty() || nID == -1) {
        vl::qv::policy::PolicyList xPolicies;
        const VLResult r = xCache.GetAssociatedPolicyIDsByFDN(sTarget, xPolicies);
        if (VLSucceeded(r) && xPolicies.size() > 1) {
            xPage.SetErrorMessage(u"There should only be one policy for '" + sTarget + u"'.");
            return VLR_DS_MULTIPLE_MATCHES;
        }
        // That no policy applies is the normal case for a group getting its first one, so this
        // result alone does not end the page.
        if (VLFailed(r) && r != vl::qv::policy::VLR_NO_POLICIES_APPLY) return r;
        if (VLSucceeded(r) && xPolicies.size() == 1) {
            xPolicy = xPolicies.front();
            ReadStamp(xPolicy->GetID());
        }
    } else if (const VLResult rFound = xCache.GetPolicy(nID, xPolicy);
               rFound == vl::qv::policy::VLR_POLICY_NOT_FOUND &&
               ReadPolicyForm(xPage.GetRefusedForm()).nPolicyID == nID) {
        // Its save was refused because the policy was deleted meanwhile:
        // what was typed comes back as a new policy of the typed group.
        bDeletedWhileTyped = true;
        // The failed lookup is followed by a fresh object, whose negative ID makes the page treat
        // it as new.
        EnsurePolicyObject(xPolicy);
        // A group named by t was already loaded at the top; only without it must the typed group
        // be looked up.
        if (sTarget.empty())
            FindGroupByFDN(ReadPolicyForm(xPage.GetRefusedForm()).sGroupFdn, xContext, xGroup);
    } else {
        // rFound comes from the condition of the preceding else if and is still in scope here.
        if (VLFailed(rFound)) return rFound;
        ObjectTextSet xAssociated;
        // The editor handles a policy of exactly one group, so a policy with no associated group
        // or with several is turned away.
        if (VLFailed(xPolicy->GetAssociatedGUIDs(xAssociated)) || xAssociated.size() != 1) {
            xPage.SetErrorMessage(u"Policy does not apply to only one group.");
            return VLR_INVALID_POLICY;
        }
        const VLStringWCHAR& sGUID = *xAssociated.begin();
        if (sTarget.empty()) {
            if (VLFailed(xGroup.LoadFromDatabaseByGUIDEx(sGUID)) &&
                VLFailed(xGroup.LoadFromDirectoryByGUID(sGUID, xContext)))
                xGroup.Clear();
        } else if (CompareWString(xGroup.GUID, sGUID) != 0) {
            // When both t and id are given they must agree: the group found for t has to have the
            // GUID the policy is tied to.
            xPage.SetErrorMessage(u"Policy applies to a different group.");
            return VLR_INVALID_POLICY;
        }
    }
    // A stored policy shows its own state, whichever way it was found; a new
    // one is offered enabled and searching sub-containers.
    const bool bExisting = xPolicy->GetID() >= 0;
    bool bEnabled = !bExisting || xPolicy->IsEnabled();
    // Only the children search flag clears the box; any other flag value shows as searching
    // sub-containers.
    bool bSubtree =
        !bExisting || xPolicy->GetContainerSearchFlags() != vl::qv::policy::POLICY_SEARCH_CHILDREN;

    // Exclusions and inclusions are held as GUIDs and must be turned into FDNs for display, while
    // the containers are already held as FDNs.
    ObjectTextSet xGUIDs, xExcluded, xIncluded, xContainers;
    VLResult r = xPolicy->GetExcludedGUIDs(xGUIDs);
    if (VLFailed(r)) return r;
    GetFDNsFromGUIDs(xGUIDs, xExcluded, xContext);
    r = xPolicy->GetIncludedGUIDs(xGUIDs);
    if (VLFailed(r)) return r;
    GetFDNsFromGUIDs(xGUIDs, xIncluded, xContext);
    xPolicy->GetQueryTargetFDNs(xContainers);

    const VLStringWCHAR sGroupDN = xGroup.GetDN();
    // An unresolved group has an empty DN and so gets an empty name, without the DN parser being
    // called.
    const VLStringWCHAR sGroupName = sGroupDN.empty() ? VLStringWCHAR()
                                                      : vl::ds::VLDistinguishedName::GetLeafRDN(
                                                            sGroupDN, vl::ds::ds_type_active_directory, true);
    // An origin already carried by the form wins over the referring page. Otherwise, after a
    // redisplay, the editor itself could become the place to return to.
    VLStringWCHAR sOrigin = xPage.GetFormValue(u"origin_uri");
    if (sOrigin.empty()) sOrigin = xPage.GetRefererPath();
    bool bUseLdap = xPolicy->GetUseLdap();
    VLStringWCHAR sLdapQuery = xPolicy->GetLdapQuery();
    vl::qv::policy::QueryRuleList xRules;
    xRules = xPolicy->GetQueryRules();
    vl::qv::engine::QVSchedule xSchedule;
    // A new policy keeps the default schedule, since there is no ID to look one up by.
    if (bExisting) xGlobals.GetScheduler()->GetScheduleForPolicy(xPolicy->GetID(), xSchedule);

    // A save of this policy that was refused comes back as it was typed,
    // the stored state under it untouched; so does a new policy's, refused
    // because its group gained this policy meanwhile: saved again, it
    // replaces this one.
    if (const VLFormValueList& xValues = xPage.GetRefusedForm(); !xValues.empty()) {
        const PolicyForm xTyped = ReadPolicyForm(xValues);
        // DNs are compared without regard to case, because the directory treats differently cased
        // spellings as the same name.
        const bool bSameGroup = CompareWStringNoCase(xTyped.sGroupFdn, sGroupDN) == 0;
        // A form typed for policy 12 is restored when policy 12 is open. A form typed for a new
        // policy is restored if the page is for the same group, whether that group still has no
        // policy or now has policy 12. A form typed for policy 12 is ignored when policy 15 is
        // open, so input never lands on an unrelated policy.
        if (bDeletedWhileTyped || (xTyped.nPolicyID == xPolicy->GetID() && (bExisting || bSameGroup)) ||
            (xTyped.nPolicyID <= 0 && bExisting && bSameGroup)) {
            bEnabled = xTyped.bEnabled;
            bSubtree = xTyped.bSubtree;
            bUseLdap = xTyped.bUseLdap;
            sLdapQuery = xTyped.sLdapQuery;
            xExcluded = xTyped.xExcludes;
            xIncluded = xTyped.xIncludes;
            xContainers = xTyped.xContainers;
            ReadQueryRules(xTyped.xQueryList, false, xRules);
            vl::qv::engine::QVSchedule xTypedSchedule;
            ScheduleFromForm(xTyped, xTypedSchedule);
            // The typed schedule takes over the ID of the one loaded above before replacing it, so
            // the hidden ScheduleID field keeps naming the stored schedule.
            xTypedSchedule.SetID(xSchedule.GetID());
            xSchedule = xTypedSchedule;
        }
    }

    VLStringWCHAR sPage = sRequest;
    ReplaceAll(u"<OriginURI/>", MakeHiddenInput(u"origin_uri", sOrigin), sPage);
    ReplaceAll(u"<GroupDescriptionInputTag/>",
               MakeHiddenInput(u"GroupDescription",
                               u"Quorvane&trade; policy for '" + XMLEscapeText(sGroupName) + u"'."),
               sPage);
    ReplaceAll(u"<GroupFdnInputTag/>", MakeHiddenInput(u"GroupFdn", XMLEscapeText(sGroupDN)), sPage);
    // The stamp field shares the tag of the policy ID, so both are posted with the form.
    ReplaceAll(u"<PolicyIdInputTag/>", MakePolicyIdInputTag(xPolicy->GetID()) + sStampInput, sPage);
    ReplaceAll(u"<GroupNameInputTag/>", MakeHiddenInput(u"GroupName", sGroupName), sPage);
    ReplaceAll(u"<GroupName/>", HTMLEscapeText(sGroupName), sPage);
    ReplaceAll(u"<PolicyEnabled/>", Checked(bEnabled), sPage);
    ReplaceAll(u"<SubtreeEnabled/>", Checked(bSubtree), sPage);
    ReplaceAll(u"<ExcludeList/>", Options(xExcluded), sPage);
    ReplaceAll(u"<IncludeList/>", Options(xIncluded), sPage);
    ReplaceAll(u"<ContainerList/>", Options(xContainers), sPage);
    ReplaceAll(u"<LDAPQuery/>", HTMLEscapeText(sLdapQuery), sPage);
    // The two source radios and the two style classes all follow bUseLdap, so exactly one of rule
    // list and LDAP filter appears active.
    ReplaceAll(u"<QuerySourceEditorChecked/>", bUseLdap ? u"" : u"checked", sPage);
    ReplaceAll(u"<QuerySourceFilterChecked/>", bUseLdap ? u"checked" : u"", sPage);
    ReplaceAll(u"<QueryListClass/>", bUseLdap ? u"SelectDisabled" : u"SelectNormal", sPage);
    ReplaceAll(u"<LDAPQueryClass/>", bUseLdap ? u"FormBox" : u"FormBoxDisabled", sPage);

    // The old cookie is removed first, so an origin that does not qualify as a redirect target
    // cannot leave the target of an earlier visit behind. ReturnTarget reads this cookie when the
    // form is submitted.
    xPage.RemoveResponseCookie(kRedirectCookieName);
    if (IsCookieRedirectTarget(sOrigin))
        xPage.AddResponseCookie(kRedirectCookieName, WStringToLatin1(sOrigin));

    vl::qv::SchemaDisplayMap xAttributes;
    // The attribute list is optional here: if it cannot be read, the editor is still shown.
    if (VLSucceeded(xGlobals.GetSchemaAttributeCache()->GetUserAttributes(xAttributes))) {
        VLStringWCHAR s;
        for (const auto& [sName, sDisplay] : xAttributes) {
            const VLStringWCHAR sEscaped = HTMLEscapeText(sName);
            s += u"<option value=\"" + sEscaped + u"\">" + sEscaped + u"</option>";
        }
        ReplaceAll(u"<AttributeList/>", s, sPage);
    }
    ReplaceAll(u"<QueryList/>", QueryRuleOptions(xRules), sPage);

    // This has to come after the refused form was applied, because xSchedule may have been
    // replaced by the typed one.
    r = FillSchedule(xSchedule, sPage);
    if (VLFailed(r)) return r;

    SetPageOutput(u"Edit the Policy for Group '" + HTMLEscapeText(sGroupName) + u"'", sPage, xParam, true);
    return VLR_SUCCESS;
}

namespace {

constexpr char16_t kSavedDuringSyncMessage[] =
    u"The policy was saved while a synchronization of its group was running. That synchronization ends "
    u"with the rules from before the save; the group follows the new rules from the next synchronization.";

// Where the action returns after its work; also sets the redirect target
// for a submit code it does not know.
VLStringWCHAR ReturnTarget(UIPageContext& xPage, const VLStringWCHAR& sOrigin) {
    VLStringWCHAR sCookie;
    // Without the cookie there is no known page to go back to, and an origin containing .Action
    // names a form action and not a page to show. Both cases lead to the policy list, and no
    // redirect is set here.
    if (!xPage.GetRequestCookie(kRedirectCookieName, sCookie) ||
        sOrigin.find(u".Action") != VLStringWCHAR::npos)
        return u"AllPolicies.html";
    VLStringWCHAR sReferer = xPage.GetRefererPath();
    // The referring page is the default redirect. It gets the origin appended only if it does not
    // already mention one, so repeated submits do not pile up copies.
    if (sReferer.find(u"origin_uri") == VLStringWCHAR::npos)
        sReferer += u"&origin_uri=" + URLEncodeText(sOrigin);
    xPage.SetRedirectURI(sReferer);
    return sCookie;
}

}  // namespace

// Reads the form once and then acts on the Submit code. ReturnTarget runs before the switch
// because it may set a default redirect, which the cancel, save and preview branches replace with
// their own.
VLResult Action_SavePolicy(const VLStringWCHAR&, VLStringWCHAR&, UIMsgHandlerParam& xParam) {
    UIPageContext& xPage = *xParam.m_pPageContext;
    const PolicyForm xForm = ReadPolicyForm(xPage.GetRequest().m_xFormValueList);
    const VLStringWCHAR sOrigin = xPage.GetFormValue(u"origin_uri");
    VLStringWCHAR sReturn = ReturnTarget(xPage, sOrigin);

    switch (WStringToLong(xPage.GetFormValue(u"Submit"))) {
        case kSubmitCancel:
            // Cancel goes back to the origin, or to the target worked out above when the origin is
            // empty. An origin that is itself an action is replaced by the policy list, since
            // returning there would request the action again.
            if (sOrigin.find(u".Action") != VLStringWCHAR::npos)
                xPage.SetRedirectURI(u"AllPolicies.html");
            else
                xPage.SetRedirectURI(sOrigin.empty() ? sReturn : sOrigin);
            return VLR_SUCCESS;
        case kSubmitSave:
        case kSubmitSaveAndSync: {
            // A refused save comes back to the editor as it was typed.
            xPage.KeepFormOnError();
            // A run under way computed the members from the rules it read
            // when it began: the page the save lands on says so.
            const bool bSyncRunning = IsPolicySyncRunning(xParam, xForm.nPolicyID);
            // SavePolicyForm reports the policy's ID here. A new policy has no usable ID in the
            // form, so the sync link below must use this one.
            std::int64_t nID = -1;
            VLStringWCHAR sRefusal;
            const VLResult r = SavePolicyForm(xForm, *xParam.m_pGlobals, xParam.m_xDSContext,
                                              xPage.GetUserName(), xParam.m_xLog, nID, &sRefusal);
            // The refusal text is set before the result is checked, as the failure return would
            // otherwise skip it.
            if (!sRefusal.empty()) xPage.SetErrorMessage(sRefusal);
            if (VLFailed(r)) return r;
            // The running state was taken before the save, but the notice is given only once the
            // save has succeeded.
            if (bSyncRunning) xPage.SetSuccessNotice(kSavedDuringSyncMessage);
            // Save and sync goes to the sync page instead of the return target, for example with
            // id=12 and the group in t. The FDN contains equals signs and commas, so it is encoded
            // for the URL.
            if (WStringToLong(xPage.GetFormValue(u"Submit")) == kSubmitSaveAndSync)
                sReturn = u"/QV/PolicySync.html?id=" + MakeWStringFromInt64(nID) + u"&t=" +
                          URLEncodeText(xForm.sGroupFdn);
            xPage.SetRedirectURI(sReturn);
            return r;
        }
        case kSubmitPreview: {
            // The preview searches with the typed filter: what a save
            // refuses never reaches the directory. The refusal shows in the
            // preview's own window, a filter the directory will not search
            // with as the filter's fault; the editor keeps what was typed.
            if (VLStringWCHAR sRefusal; IsLdapFilterRefused(xForm, PolicyFormUse::Preview, sRefusal) ||
                                        IsLdapFilterRefusedByDirectory(xForm, PolicyFormUse::Preview,
                                                                       xParam.m_xDSContext, sRefusal)) {
                // The form's own check runs first, and the directory is asked only if that check
                // refused nothing.
                xPage.SetPopup(true);
                xPage.SetErrorMessage(sRefusal);
                return VLR_INVALID_PARAMETER;
            }
            vl::qv::policy::PreviewParams xPreview;
            MakePreviewParams(xForm, xParam.m_xDSContext, xPreview);
            // The typed settings stay on the server under a key, and the URL carries just that
            // key. The id of -1 goes with them because the preview shows what was typed, not a
            // stored policy.
            const std::int64_t nKey = xParam.m_pGlobals->StorePreviewParams(xPreview);
            xPage.SetRedirectURI(u"/QV/PolicyPreview.html?id=-1&PreviewIdx=" + MakeWStringFromInt64(nKey));
            return VLR_SUCCESS;
        }
        default:
            // An unknown submit code saves nothing and keeps whatever redirect ReturnTarget set.
            return VLR_SUCCESS;
    }
}

// Unlike the editor, this page is built even when the attributes cannot be read: the message then
// takes the place of the table, and the failure code is still returned at the end.
VLResult AttributeHelpPage(const VLStringWCHAR& sRequest, VLStringWCHAR&, UIMsgHandlerParam& xParam) {
    xParam.m_pPageContext->SetPopup(true);
    vl::qv::SchemaDisplayMap xAttributes;
    const VLResult r = xParam.m_pGlobals->GetSchemaAttributeCache()->GetUserAttributes(xAttributes);
    VLStringWCHAR sText;
    if (VLFailed(r)) {
        FormatWString(sText, u"Unable to obtain attributes as a representable string; Result = %d.", r);
    } else {
        sText =
            u"<div class=\"TableBox\"><table class=\"GenericTable\"><thead><th>LDAP Attribute Name</th>"
            u"<th>Friendly Attribute Name</th></thead><tbody>";
        std::size_t nRow = 0;
        for (const auto& [sName, sDisplay] : xAttributes) {
            // Rows alternate between two style classes, starting with d0: rows 0 and 2 get d0, row
            // 1 gets d1. The counter is raised after its value is used.
            sText += nRow++ % 2 == 0 ? u"<tr class='d0'>" : u"<tr class='d1'>";
            // One attribute is set in bold in both columns; its name is matched without regard to
            // case.
            const bool bBold = CompareWStringNoCase(sName, u"userAccountEnabled") == 0;
            const VLStringWCHAR sOpen = bBold ? u"<td><strong>" : u"<td>";
            const VLStringWCHAR sClose = bBold ? u"</strong></td>" : u"</td>";
            sText +=
                sOpen + HTMLEscapeText(sName) + sClose + sOpen + HTMLEscapeText(sDisplay) + sClose + u"</tr>";
        }
        sText += u"</tbody></table></div>";
    }
    VLStringWCHAR sPage = sRequest;
    ReplaceAll(u"<AttributeHelp/>", sText, sPage);
    SetPageOutput(u"Attribute Help", sPage, xParam, false);
    return r;
}

}  // namespace vl::qv::ui
