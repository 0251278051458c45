// The directory walk of the policy pages: the group tree walk (TreeWalk.html),
// the object picker pop-up (ObjectSelect.html), the dotted path both show,
// and the cells of a group-and-policy table row, which the policy list
// shares.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "engine/policy/qv_policy_data.h"

namespace vl::ds {
class VLDSContext;
class VLDSObjectInfo;
}  // namespace vl::ds
namespace vl::qv::engine {
class QVWebGlobalState;
}

namespace vl::qv::ui {

// One table cell.
inline VLStringWCHAR Td(const VLStringWCHAR& sText) {
    return u"<td>" + sText + u"</td>";
}

struct UIMsgHandlerParam;

// The cookie of the container last shown by the picker; the walk starts there.
inline constexpr char kObjectSelectCookie[] = "ObjectSelectPrevious";

// "<a href='/QV/<page>?t=<FDN>&id=<id>'><span>label</span></a>", FDN and
// page URL-encoded; the label is the product's own text.
VLStringWCHAR MakePolicyActionLink(const VLStringWCHAR& sFDN, const VLStringWCHAR& sPage, std::int64_t nID,
                                   const VLStringWCHAR& sLabel);
// The "Preview" link that opens the policy preview in a window of its own.
VLStringWCHAR MakePolicyPreviewLink(const VLStringWCHAR& sFDN, std::int64_t nID);
// The six cells of a group row of the tree walk; pPolicy null or empty for
// a group without a policy.
VLStringWCHAR MakeGroupRowCells(const vl::qv::policy::PolicyDataRef* pPolicy,
                                const vl::ds::VLDSObjectInfo& xInfo);
// The six cells of a row of the policy list.
VLStringWCHAR MakePolicyRowCells(const VLStringWCHAR& sIcon, const VLStringWCHAR& sPolicyName,
                                 const VLStringWCHAR& sFDN, const vl::qv::policy::PolicyDataRef& xPolicy);

// The walk's root: the first registered event monitor's domain, else "[Root]".
VLResult GetRootContainer(vl::qv::engine::QVWebGlobalState& xGlobals, VLStringWCHAR& sRoot);
// The dotted path of a container: plain names up to the top at the root,
// else the leaf name and links to sPage for each ancestor up to the root.
VLStringWCHAR MakeDottedPath(const VLStringWCHAR& sCurrent, const VLStringWCHAR& sRoot,
                             const VLStringWCHAR& sPage);

VLResult TreeWalkPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
VLResult ObjectSelectPage(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);

}  // namespace vl::qv::ui
