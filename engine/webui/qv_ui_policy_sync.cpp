// PolicySync.html, PolicyDelete.html and their actions.
#include "engine/webui/qv_ui_policy_sync.h"

#include "common/ds/vl_ds_context.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_classes.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_policy_manage.h"
#include "engine/webui/qv_ui_policy_preview.h"

namespace vl::qv::ui {

namespace {

// A page name without a directory, used when the request offers no acceptable page to return to.
constexpr char16_t kPolicyListPage[] = u"AllPolicies.html";
// Events of the policy's group that name it (a synchronization, queued or
// running) hold it until they end.
constexpr char16_t kDeleteWhileSyncMessage[] =
    u"The Quorvane&trade; Policy was not deleted: a synchronization of its group is queued or running. "
    u"Delete it once the synchronization has ended (the Events page shows it).";

// Searches the whole target, query included, and respects case.
// "/QV/PolicyEdit.html?origin_uri=/QV/SavePolicy.Action" therefore counts as an action although
// its path is a page. Returning to an action would request the operation again instead of showing
// a page.
bool NamesAction(const VLStringWCHAR& sTarget) {
    return sTarget.find(u".Action") != VLStringWCHAR::npos;
}

// The prompt of one policy: the prepared page, framed, under its own title.
VLResult PolicyPromptPage(const VLStringWCHAR& sRequest, UIMsgHandlerParam& xParam, std::int32_t nPageKind) {
    VLStringWCHAR sPage;
    vl::qv::policy::PolicyDataRef xPolicy;
    std::int64_t nPolicyID = 0;
    const VLResult r = PreparePolicyPage(xParam, sRequest, nPageKind, sPage, xPolicy, nPolicyID);
    // On failure neither the cookie nor the page output is touched, so an earlier return target
    // stays in force.
    if (VLFailed(r)) return r;
    UIPageContext& xPage = *xParam.m_pPageContext;
    // The deletion prompt passes true and so records its referer even when that names an action.
    // The synchronization prompt keeps the earlier cookie in that case.
    RememberPromptOrigin(xPage, nPageKind == kPolicyPageDelete);
    SetPageOutput(nPageKind == kPolicyPageDelete ? u"Delete Policy" : u"Synchronize Policy", sPage, xParam);
    return r;
}

// A policy form action: the operation runs only when the form's button
// field holds the button's own name (any case; a cancel holds another
// value); either way the action returns to its return target.
VLResult PolicyFormAction(UIMsgHandlerParam& xParam, const char16_t* pszButton,
                          VLResult (*fnOperation)(UIMsgHandlerParam&, std::int64_t)) {
    UIPageContext& xPage = *xParam.m_pPageContext;
    // Text that is not a number does not stop here. It converts to a value that is not positive,
    // as "x7" and an empty field do, and the operation then refuses it.
    const std::int64_t nPolicyID = WStringToInt64(xPage.GetFormValue(u"PolicyId"));
    const VLStringWCHAR sReturn = PolicyActionReturnTarget(xPage);
    VLResult r = VLR_SUCCESS;
    // With a cancel the operation is skipped and the result stays success. A form without the
    // button's field ends the same way.
    if (CompareWStringNoCase(xPage.GetFormValue(pszButton), pszButton) == 0)
        r = fnOperation(xParam, nPolicyID);
    // Set after a failure too: the browser goes back to the page it came from, while the error
    // message and the result code still report what happened.
    xPage.SetRedirectURI(sReturn);
    return r;
}

}  // namespace

VLStringWCHAR PolicyActionReturnTarget(const UIPageContext& xPage) {
    VLStringWCHAR sCookie;
    // The tests run from left to right, so the cookie's text is examined only when there is a
    // cookie. A missing cookie, an action and a target outside the web interface all end at the
    // policy list.
    if (!xPage.GetRequestCookie(kRedirectCookieName, sCookie) || NamesAction(sCookie) ||
        !IsCookieRedirectTarget(sCookie))
        return kPolicyListPage;
    return sCookie;
}

void RememberPromptOrigin(UIPageContext& xPage, bool bEvenAfterAction) {
    const VLStringWCHAR sReferer = xPage.GetRefererPath();
    if (NamesAction(sReferer) && !bEvenAfterAction) return;
    // Removing first keeps the response to at most one cookie of this name. When the referer is
    // missing or not acceptable, nothing is added afterwards and the response sets none.
    xPage.RemoveResponseCookie(kRedirectCookieName);
    if (IsCookieRedirectTarget(sReferer))
        xPage.AddResponseCookie(kRedirectCookieName, WStringToLatin1(sReferer));
}

VLResult SynchronizePolicy(UIMsgHandlerParam& xParam, std::int64_t nPolicyID) {
    UIPageContext& xPage = *xParam.m_pPageContext;
    // This check comes before the first use of the global state, so a bad id is refused without
    // the cache or the event processor being needed.
    if (nPolicyID <= 0) {
        xPage.SetErrorMessage(kInvalidPolicyIdMessage);
        return VLR_INVALID_PARAMETER;
    }
    vl::qv::policy::PolicyDataRef xPolicy;
    // A look-up that succeeds but yields an empty reference is treated like an unknown id, since
    // the reference is used right below.
    if (VLFailed(xParam.m_pGlobals->GetPolicyCache()->GetPolicy(nPolicyID, xPolicy)) || !xPolicy) {
        xPage.SetErrorMessage(kInvalidPolicyIdMessage);
        return VLR_INVALID_PARAMETER;
    }
    vl::qv::policy::ObjectTextSet xFDNs;
    VLResult r = xPolicy->GetAssociatedFDNs(xFDNs);
    if (VLFailed(r)) {
        xPage.SetErrorMessage(u"Error retrieving policy association");
        return r;
    }
    // A policy without a group has nothing to synchronize: the same failure
    // as a group the database does not know.
    DSObjectData xGroup;
    // The empty test guards the dereference of begin(). With several associated objects, the first
    // in the set's order is the one synchronized.
    r = xFDNs.empty() ? VLR_DS_OBJECT_NOT_FOUND : xGroup.LoadFromDatabaseByFDN(*xFDNs.begin());
    if (VLFailed(r)) {
        xPage.SetErrorMessage(u"Error retrieving group information from database");
        return r;
    }
    vl::qv::event::VLEventRef xEvent;
    // The event names the group by GUID and DN and also carries the policy's id, which ties the
    // synchronization to this one policy.
    xEvent.Attach(new vl::qv::event::SynchronizePolicyEvent(xGroup.GUID, xGroup.DN, nPolicyID));
    r = xParam.m_pGlobals->GetEventProcessor()->QueueEvent(xEvent, true, false, true, nullptr);
    if (r == VLR_NO_OPERATION) return VLR_SUCCESS;  // already queued
    // Success here means that the event was accepted by the queue, not that the members have been
    // synchronized.
    if (VLFailed(r)) xPage.SetErrorMessage(u"Error during Quorvane&trade; Policy sync");
    return r;
}

VLResult DeletePolicy(UIMsgHandlerParam& xParam, std::int64_t nPolicyID) {
    UIPageContext& xPage = *xParam.m_pPageContext;
    if (nPolicyID <= 0) {
        xPage.SetErrorMessage(kInvalidPolicyIdMessage);
        return VLR_INVALID_PARAMETER;
    }
    vl::qv::policy::PolicyCache& xCache = *xParam.m_pGlobals->GetPolicyCache();
    vl::qv::policy::PolicyDataRef xPolicy;
    // The look-up precedes the change of identity, so an unknown id is reported while the thread
    // still impersonates the user. The cache's own result code is returned, unlike in
    // SynchronizePolicy, which answers with an invalid parameter.
    VLResult r = xCache.GetPolicy(nPolicyID, xPolicy);
    if (VLFailed(r)) {
        xParam.m_xLog.LogInformational(
            u"UI: Failed to get Policy ID \"%lld\" from policy cache; Result = %d.", nPolicyID, r);
        xPage.SetErrorMessage(kInvalidPolicyIdMessage);
        return r;
    }
    // The cache deletes under the proxy account's own identity.
    xParam.m_xDSContext.RevertToSelf();
    r = xCache.DeletePolicy(nPolicyID);
    if (VLFailed(r)) {
        // The command's post-handling reverts the thread anyway.
        xParam.m_xLog.LogInformational(
            u"UI: Failed to delete Policy ID \"%lld\" from policy cache; Result = %d.", nPolicyID, r);
        // A policy held by a synchronization gets its own message, because the user can simply try
        // again later. Other failures share the general one.
        xPage.SetErrorMessage(r == vl::qv::policy::VLR_POLICY_IN_USE
                                  ? kDeleteWhileSyncMessage
                                  : u"Error during delete of Quorvane&trade; Policy");
        return r;
    }
    // Restores the user's identity after a successful deletion, so that the rest of the request
    // does not run with the proxy account's rights.
    xParam.m_xDSContext.Impersonate();
    return r;
}

// Works in two steps: the transactions table supplies the ids of synchronization events for this
// policy, and the event processor says which of them is active. A bad id, a missing processor or a
// failed query all give false, so false can also mean that the answer is not known.
bool IsPolicySyncRunning(UIMsgHandlerParam& xParam, std::int64_t nPolicyID) {
    vl::qv::engine::EventProcessor* pProcessor = xParam.m_pGlobals->GetEventProcessor();
    if (nPolicyID <= 0 || pProcessor == nullptr) return false;
    vl::sql::SQLQuery xQuery;
    vl::sql::SQLRowList xRows;
    if (VLFailed(xQuery.Execute(
            xRows, u"SELECT id FROM transactions WHERE policy_id=? AND event_type=?",
            {vl::qv::Int64Param(nPolicyID),
             CXMLPropertyValue(static_cast<std::int32_t>(vl::qv::event::qv_event_synchronize_policy))})))
        return false;
    // One policy can have many recorded events, so the first active one settles the answer. An
    // event whose state cannot be read is passed over.
    for (auto& xRow : xRows) {
        bool bActive = false;
        if (VLSucceeded(pProcessor->IsEventActive(WStringToInt64(xRow[u"id"]), bActive)) && bActive)
            return true;
    }
    return false;
}

VLResult PolicySyncPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                        UIMsgHandlerParam& xParam) {
    return PolicyPromptPage(sRequest, xParam, kPolicyPageSync);
}

VLResult PolicyDeletePage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                          UIMsgHandlerParam& xParam) {
    return PolicyPromptPage(sRequest, xParam, kPolicyPageDelete);
}

VLResult PolicySyncAction(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& /*sResponse*/,
                          UIMsgHandlerParam& xParam) {
    // The name serves both as the form field to look up and as the value expected in it.
    return PolicyFormAction(xParam, u"Sync", SynchronizePolicy);
}

VLResult PolicyDeleteAction(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& /*sResponse*/,
                            UIMsgHandlerParam& xParam) {
    // Logged before the button is examined, so a cancelled deletion leaves this line in the log as
    // well.
    xParam.m_xLog.LogInformational(u"UI: Attempting to delete Policy ID \"%lld\".",
                                   WStringToInt64(xParam.m_pPageContext->GetFormValue(u"PolicyId")));
    return PolicyFormAction(xParam, u"Delete", DeletePolicy);
}

}  // namespace vl::qv::ui
