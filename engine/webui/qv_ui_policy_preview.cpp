/*
 * Builds the membership preview pop-up and does the shared first step of the pages about one
 * policy. PreparePolicyPage reads the id from the request and, for a saved policy, fetches its
 * name, group account and prompt before filling the page copy. The preview then computes three
 * member sets, either from the saved policy or, for id -1, from settings the editor stored under a
 * key. MakePreviewBlock turns these sets into counts and a table. Error texts travel in the page
 * context, beside the returned result.
 */
#include "engine/webui/qv_ui_policy_preview.h"

#include <limits>
#include <map>

#include "engine/policy/qv_policy_cache.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_query_rule.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::ui {

using vl::qv::policy::FDNSet;
using vl::qv::policy::PolicyDataRef;

namespace {

constexpr char16_t kMemberIconPath[] = u"/QV/img/";

// One member's cells: the account beside its FDN, with the icon of what the
// synchronization would do to it.
VLStringWCHAR MemberCells(const VLStringWCHAR& sAlt, const VLStringWCHAR& sIcon,
                          const VLStringWCHAR& sAccount, const VLStringWCHAR& sFDN) {
    // The alternative text and icon name go in unescaped because MakePreviewBlock passes fixed
    // literals; text from elsewhere would have to be escaped first.
    return u"<td width='300'><img class='icon' alt='" + sAlt + u"' src='" + kMemberIconPath + sIcon + u"'/>" +
           XMLEscapeText(sAccount) + u"</td><td>" + XMLEscapeText(sFDN) + u"</td>";
}

VLStringWCHAR Count(std::size_t n) {
    VLStringWCHAR s;
    // The cast makes the argument match %u, as std::size_t may be wider than unsigned.
    FormatWString(s, u"%u", static_cast<unsigned>(n));
    return s;
}

// The policy id text of the request: "id", else "PolicyId". It converts by
// strtoll rules: a leading number, else 0.
VLStringWCHAR PolicyIdText(UIPageContext& xPage) {
    VLStringWCHAR sID = xPage.GetFormValue(u"id");
    if (sID.empty()) sID = xPage.GetFormValue(u"PolicyId");
    return sID;
}

// "PolicyPreview.html?id=-1&PreviewIdx=<key>": 0 unless the whole text is a
// key a positive signed 64-bit value holds.
std::int64_t PreviewKey(UIPageContext& xPage) {
    const VLStringWCHAR sKey = xPage.GetFormValue(u"PreviewIdx");
    // Checked before converting, so that text which is not a whole number is not taken for a key.
    if (!IsValidUInt64(sKey)) return 0;
    const std::uint64_t nKey = WStringToUInt64(sKey);
    // 9223372036854775808 fits an unsigned 64-bit value but would turn negative in the cast below,
    // so it gives 0. As 0 means "no key", a key text of "0" is refused by the caller as well.
    if (nKey > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(nKey);
}

VLStringWCHAR PromptFor(std::int32_t nPageKind, const VLStringWCHAR& sAccount) {
    switch (nPageKind) {
        case kPolicyPageSync:
            return u"Do you want to synchronize the Quorvane&trade; policy for <strong>'" +
                   XMLEscapeText(sAccount) + u"'</strong>?";
        case kPolicyPageDelete:
            return u"Do you want to delete the Quorvane&trade; policy for <strong>'" +
                   XMLEscapeText(sAccount) + u"'</strong>?";
        default:
            // The preview asks nothing, so its prompt placeholder is replaced by nothing.
            return VLStringWCHAR();
    }
}

// The saved policy: its name, the account of its group and the prompt. A
// failure returned stops the page; a failure to read the policy's group
// comes back in rGroups, the page is filled all the same.
VLResult ReadPolicy(UIMsgHandlerParam& xParam, std::int64_t nID, std::int32_t nPageKind,
                    PolicyDataRef& xPolicy, VLStringWCHAR& sAccount, VLStringWCHAR& sName,
                    VLStringWCHAR& sPrompt, VLResult& rGroups) {
    UIPageContext& xPage = *xParam.m_pPageContext;
    vl::qv::policy::PolicyCache* pCache = xParam.m_pGlobals->GetPolicyCache();
    if (pCache == nullptr) return VLR_INVALID_PARAMETER;
    const VLResult r = pCache->GetPolicy(nID, xPolicy);
    // A successful look-up that yields no policy is treated as a failure too, and gets a failure
    // code of its own, since the caller goes by the result alone.
    if (VLFailed(r) || !xPolicy) {
        xPage.SetErrorMessage(kInvalidPolicyIdMessage);
        return VLFailed(r) ? r : vl::qv::policy::VLR_POLICY_NOT_FOUND;
    }
    vl::qv::policy::ObjectTextSet xFDNs;
    // Kept apart from the return value: if the read fails with no group found, the page still gets
    // its name and the "has no members" prompt, and PreparePolicyPage returns the failure at its
    // end.
    rGroups = xPolicy->GetAssociatedFDNs(xFDNs);
    // The account, the prompt and the preview heading have room for one group only, so a policy
    // with two stops here.
    if (xFDNs.size() > 1) {
        xPage.SetErrorMessage(u"Too many objects associated to the Quorvane&trade; Policy!");
        return VLR_INVALID_PARAMETER;
    }
    // Escaped once here, for both the prompt and the page; the caller inserts the name as it is.
    sName = XMLEscapeText(xPolicy->GetName());
    // The account name stays empty on this path although the result is success.
    if (xFDNs.empty()) {
        sPrompt = u"<strong>'" + sName + u"'</strong> has no members.";
        return VLR_SUCCESS;
    }
    const VLStringWCHAR& sFDN = *xFDNs.begin();
    const VLResult rLookup = GetAccountNameFromFDN(sFDN, sAccount, xParam.m_xDSContext);
    if (VLFailed(rLookup)) {
        xPage.SetErrorMessage(u"Could not find object '" + sFDN + u"'!");
        return rLookup;
    }
    sPrompt = PromptFor(nPageKind, sAccount);
    return VLR_SUCCESS;
}

// The unsaved settings the editor stored under "PreviewIdx" (each is
// handed out once) and the account of their group.
VLResult TakeUnsavedSettings(UIMsgHandlerParam& xParam, vl::qv::policy::PreviewParams& xSettings,
                             VLStringWCHAR& sGroup) {
    UIPageContext& xPage = *xParam.m_pPageContext;
    const std::int64_t nKey = PreviewKey(xPage);
    // No message is set for a bad key; the result code alone tells the caller.
    if (nKey == 0) return VLR_BAD_PREVIEW_KEY;
    xParam.m_pGlobals->GetPreviewParams(nKey, xSettings);
    // An empty target group is the sign that nothing was stored under the key, so xSettings has to
    // come in unfilled: old contents would pass for a hit.
    if (xSettings.m_sTargetGroupFDN.empty()) {
        xPage.SetErrorMessage(kPreviewTimedOutMessage);
        return VLR_PREVIEW_EXPIRED;
    }
    const VLResult r = GetAccountNameFromFDN(xSettings.m_sTargetGroupFDN, sGroup, xParam.m_xDSContext);
    if (VLFailed(r)) xPage.SetErrorMessage(u"Could not find object '" + xSettings.m_sTargetGroupFDN + u"'!");
    return r;
}

}  // namespace

VLResult PreparePolicyPage(UIMsgHandlerParam& xParam, VLStringWCHAR& sAccount, const VLStringWCHAR& sPage,
                           std::int32_t nPageKind, VLStringWCHAR& sOutPage, PolicyDataRef& xPolicy,
                           std::int64_t& nID) {
    // The copy is made before the first check, so after an early failure the caller holds the page
    // with its placeholders still in it.
    sOutPage = sPage;
    sAccount.clear();
    if (xParam.m_pGlobals == nullptr || xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    UIPageContext& xPage = *xParam.m_pPageContext;
    const VLStringWCHAR sIDText = PolicyIdText(xPage);
    nID = WStringToInt64(sIDText);
    // Missing text is tested separately because it converts to 0, which is not refused here: "abc"
    // also reads as 0 and goes on to the cache look-up. "-1" passes as the unsaved policy, and
    // "-2" is refused.
    if (sIDText.empty() || nID < -1) {
        xPage.SetErrorMessage(kInvalidPolicyIdMessage);
        return VLR_INVALID_PARAMETER;
    }

    VLStringWCHAR sName = kUnsavedPolicyName;
    VLStringWCHAR sPrompt;
    VLResult rGroups = VLR_SUCCESS;
    // For an unsaved policy xPolicy is left as the caller passed it, and account and prompt stay
    // empty.
    if (nID != -1) {
        const VLResult r = ReadPolicy(xParam, nID, nPageKind, xPolicy, sAccount, sName, sPrompt, rGroups);
        if (VLFailed(r)) return r;
    }
    // The id goes back as it was read, but as text: it came with the request.
    ReplaceAll(u"%PolicyId%", XMLEscapeText(sIDText), sOutPage);
    // Not escaped here: the name is either the fixed "Unsaved Policy" or was escaped by
    // ReadPolicy.
    ReplaceAll(u"%PolicyName%", sName, sOutPage);
    ReplaceAll(u"<Prompt/>", sPrompt, sOutPage);
    // A failure to read the groups surfaces only now, with sOutPage already complete.
    return rGroups;
}

// For callers with no use for the group's account name, which is discarded.
VLResult PreparePolicyPage(UIMsgHandlerParam& xParam, const VLStringWCHAR& sPage, std::int32_t nPageKind,
                           VLStringWCHAR& sOutPage, PolicyDataRef& xPolicy, std::int64_t& nID) {
    VLStringWCHAR sAccount;
    return PreparePolicyPage(xParam, sAccount, sPage, nPageKind, sOutPage, xPolicy, nID);
}

VLStringWCHAR MakePreviewBlock(const FDNSet& xDesired, const FDNSet& xToAdd, const FDNSet& xToRemove,
                               const VLStringWCHAR& sGroup, const AccountNameMapper& fnNames) {
    // The current number is worked back from the desired one: with 5 desired members, 2 of them to
    // add and 1 other to remove, the group has 5 - 2 + 1 = 4 now. This holds as long as xToAdd is
    // part of xDesired.
    VLStringWCHAR sBlock = u"<p>Number of current members:  " +
                           Count(xDesired.size() - xToAdd.size() + xToRemove.size()) + u"</p>" +
                           u"<p>Number of added members:  " + Count(xToAdd.size()) + u"</p>" +
                           u"<p>Number of removed members:  " + Count(xToRemove.size()) + u"</p>";

    // Keyed by account name: a later set's row replaces an earlier one, and
    // the table comes out sorted.
    std::map<VLStringWCHAR, VLStringWCHAR> xRows;
    // The order matters. A member to add is in xDesired as well and first gets an "unchanged" row,
    // which the later set overwrites; with xDesired last, additions would show as unchanged. The
    // entries hold references, so no set is copied here.
    const struct {
        const FDNSet& xMembers;
        const char16_t* pszAlt;
        const char16_t* pszIcon;
    } xSets[] = {
        {xDesired, u"user unchanged", u"user.gif"},
        {xToAdd, u"user added", u"useradd.png"},
        {xToRemove, u"user removed", u"userdelete.png"},
    };
    for (const auto& xSet : xSets) {
        AccountNameMap xNames;
        // The mapper takes another set type, hence the copy. Members it finds no account for get
        // no row, so the table can be shorter than the counts above it.
        fnNames(ObjectTextSet(xSet.xMembers.begin(), xSet.xMembers.end()), xNames);
        for (const auto& [sAccount, sFDN] : xNames)
            xRows[sAccount] = MemberCells(xSet.pszAlt, xSet.pszIcon, sAccount, sFDN);
    }

    sBlock += u"<table class='GenericTable'><thead><tr><th colspan='2'>Effective Membership for '" +
              XMLEscapeText(sGroup) + u"':</th></tr></thead><tbody>";
    // Colours are given out only now, after the map has sorted and merged the rows, so they
    // alternate in the order shown.
    std::size_t nRow = 0;
    for (const auto& [sAccount, sCells] : xRows)
        sBlock += (nRow++ % 2 == 0 ? u"<tr class='d0'>" : u"<tr class='d1'>") + sCells + u"</tr>\n";
    sBlock += u"</tbody></table>\n";
    if (xRows.empty()) sBlock += kNoMembersLine;
    return sBlock;
}

VLResult PolicyPreviewPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                           UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr || xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    UIPageContext& xPage = *xParam.m_pPageContext;
    // Every error of the pop-up opens the error page in pop-up form.
    xPage.SetPopup(true);

    VLStringWCHAR sGroup, sPage;
    PolicyDataRef xPolicy;
    std::int64_t nID = 0;
    // This also stops on a group read failure, even though the page has been filled by then.
    VLResult r = PreparePolicyPage(xParam, sGroup, sRequest, kPolicyPagePreview, sPage, xPolicy, nID);
    if (VLFailed(r)) return r;

    FDNSet xDesired, xToAdd, xToRemove;
    if (nID != -1) {
        r = vl::qv::policy::GetPolicyMembershipPreview(nID, xParam.m_xDSContext, xDesired, xToAdd, xToRemove);
    } else {
        vl::qv::policy::PreviewParams xSettings;
        // Supplies the group name too, which PreparePolicyPage leaves empty for id -1. Its
        // failures return directly, so the general message below does not replace the more precise
        // one.
        r = TakeUnsavedSettings(xParam, xSettings, sGroup);
        if (VLFailed(r)) return r;
        r = vl::qv::policy::ComputeGroupMembershipChanges(
            xSettings.m_xQueryRules, xSettings.m_xQueryTargets, xParam.m_xDSContext,
            xSettings.m_xIncludedGUIDs, xSettings.m_xExcludedGUIDs, xSettings.m_sLdapQuery,
            xSettings.m_bUseLdap, xSettings.m_sTargetGroupFDN, xSettings.m_bSearchSubContainers != 0,
            xDesired, xToAdd, xToRemove);
    }
    // Both ways of computing the sets meet here, and the user and the log get the same text.
    if (VLFailed(r)) {
        VLStringWCHAR sMessage;
        FormatWString(sMessage,
                      u"Unable to calculate effective group membership for policy; Result = %d, '%ls'.", r,
                      GetResultCodeText(r));
        xPage.SetErrorMessage(sMessage);
        xParam.m_xLog.LogInformational(u"UI: %ls", sMessage);
        return r;
    }

    // The lambda holds xParam by reference, which is enough because MakePreviewBlock calls it
    // before returning and does not keep it.
    const VLStringWCHAR sBlock = MakePreviewBlock(
        xDesired, xToAdd, xToRemove, sGroup, [&xParam](const ObjectTextSet& xFDNs, AccountNameMap& xOut) {
            GetAccountNameMap(xFDNs, xOut, xParam.m_xDSContext);
        });
    // The block goes in before the group name is filled. Names inside it are escaped, so none of
    // them can be mistaken for the placeholder replaced next.
    ReplaceAll(u"<PreviewList/>", sBlock, sPage);
    // Escaped here as everywhere: an account name is directory data.
    ReplaceAll(u"<GroupName/>", XMLEscapeText(sGroup), sPage);
    SetPageOutput(u"Membership Preview", sPage, xParam, false);
    return r;
}

}  // namespace vl::qv::ui
