// The membership preview pop-up, and the first step of every page about one
// policy (the preview, the synchronization and the deletion prompts): the
// policy id of the request, the policy and the account of its group.
#pragma once

#include <cstdint>
#include <functional>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "engine/policy/qv_policy_data.h"
#include "engine/policy/qv_policy_sync.h"
#include "engine/webui/qv_ui_policy_names.h"

namespace vl::qv::ui {

struct UIMsgHandlerParam;

// The page kinds of PreparePolicyPage.
inline constexpr std::int32_t kPolicyPagePreview = 1;
inline constexpr std::int32_t kPolicyPageSync = 2;
inline constexpr std::int32_t kPolicyPageDelete = 3;

inline constexpr char16_t kInvalidPolicyIdMessage[] = u"Invalid Policy Id";
inline constexpr char16_t kUnsavedPolicyName[] = u"Unsaved Policy";
inline constexpr char16_t kPreviewTimedOutMessage[] = u"Preview timed out";
inline constexpr char16_t kNoMembersLine[] = u"<p>No members will be synchronized</p>";
// "The URI value in the HTTP request is invalid.": an unsaved preview without
// a usable "PreviewIdx".
inline constexpr VLResult VLR_BAD_PREVIEW_KEY = 162;
// The editor's stored settings are gone (retrieved already or expired).
inline constexpr VLResult VLR_PREVIEW_EXPIRED = 187;

// Reads "id" (or "PolicyId" when "id" is empty), finds the policy and the
// account ("NETBIOS\name") of its one group, and fills "%PolicyId%" (the id
// text as read, escaped), "%PolicyName%" and "<Prompt/>" in a copy of the
// page. An id of -1 is an unsaved policy: no look-up, "Unsaved Policy". A
// failure leaves its message in the page context; the page text is filled
// all the same.
VLResult PreparePolicyPage(UIMsgHandlerParam& xParam, VLStringWCHAR& sAccount, const VLStringWCHAR& sPage,
                           std::int32_t nPageKind, VLStringWCHAR& sOutPage,
                           vl::qv::policy::PolicyDataRef& xPolicy, std::int64_t& nID);
VLResult PreparePolicyPage(UIMsgHandlerParam& xParam, const VLStringWCHAR& sPage, std::int32_t nPageKind,
                           VLStringWCHAR& sOutPage, vl::qv::policy::PolicyDataRef& xPolicy,
                           std::int64_t& nID);

// Account names of a set of FDNs (GetAccountNameMap under the request's
// identity; members without a findable account left out).
using AccountNameMapper = std::function<void(const ObjectTextSet& xFDNs, AccountNameMap& xOut)>;

// The preview block: the three counts, one row per account sorted by
// account name (an account to add or to remove replaces its "unchanged"
// row) and, with no row, the "none" line.
VLStringWCHAR MakePreviewBlock(const vl::qv::policy::FDNSet& xDesired, const vl::qv::policy::FDNSet& xToAdd,
                               const vl::qv::policy::FDNSet& xToRemove, const VLStringWCHAR& sGroup,
                               const AccountNameMapper& fnNames);

VLResult PolicyPreviewPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                           UIMsgHandlerParam& xParam);

}  // namespace vl::qv::ui
