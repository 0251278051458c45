// The directory facade by DN text: each operation checks the context and its
// text arguments, turns the DN into an ADSI path and hands over to the
// Active Directory implementation. CollectObjectListRows is the library's
// standard row callback that copies the rows of a search into a caller's
// list or set.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_search.h"
#include "common/ds/vl_ds_value.h"

namespace vl::ds {

// The containers the collector fills, by the request's container kind
// (2 DN objects, 12 texts, 13 records) and bit 0 of the option word (set):
//   list: std::vector<VLDistinguishedName>, vl::VLStringListW, std::vector<VLDSObjectInfo>
//   set:  std::set<VLDistinguishedName>, std::set<VLStringWCHAR>, std::set<VLDSObjectInfo>
inline constexpr std::uint32_t DS_COLLECT_INTO_SET = 0x1;

VLResult CollectObjectListRows(VLDSContext& xContext, std::int32_t eEvent, VLDSSearchRequest& xRequest,
                               std::int32_t nCallbackWord, std::int32_t eResultKind, void* pContainer);

VLResult GetAttributeValue(VLDSAttributeValue& xValue, const VLStringWCHAR& sDN, VLDSContext& xContext,
                           const VLStringWCHAR& sAttribute);
VLResult GetAttributeValue(const VLStringWCHAR& sAttribute, VLDSContext& xContext,
                           VLDSAttributeValueList& xValues, const VLStringWCHAR& sDN);
// The value as text: 26 (and an empty text) when it is not of a string kind.
VLResult GetAttributeValue(VLDSContext& xContext, const VLStringWCHAR& sDN, VLStringWCHAR& sText,
                           const VLStringWCHAR& sAttribute);

// The search engine at the top level with a caller word of 0.
VLResult GetObjectList(VLDSContext& xContext, const VLStringWCHAR& sBaseDN, std::int32_t eCategory,
                       std::int32_t eScope, std::uint32_t nOptions, const VLStringWCHAR& sNameOrFilter,
                       const VLStringWCHAR& sFilter, bool bSortAtEnd, std::uint32_t nFieldMask,
                       std::int32_t eResultKind, void* pContainer, DSObjectListCallback pfnCallback,
                       std::int32_t nCallbackWord, std::int32_t nBatchSize);
// Records (result kind 11) through CollectObjectListRows into the container:
// a std::vector<VLDSObjectInfo>, or with option bit 0 a std::set<VLDSObjectInfo>.
VLResult GetObjectList(VLDSContext& xContext, const VLStringWCHAR& sBaseDN, std::int32_t eCategory,
                       std::int32_t eScope, std::uint32_t nOptions, const VLStringWCHAR& sNameOrFilter,
                       const VLStringWCHAR& sFilter, bool bSortAtEnd, std::uint32_t nFieldMask,
                       void* pContainer);

// Texts; empty on any failure.
VLResult GetNameFromFDN(const VLStringWCHAR& sFDN, VLStringWCHAR& sOut, VLDSContext& xContext);

VLResult GetParentFDN(const VLStringWCHAR& sFDN, VLStringWCHAR& sOut, VLDSContext& xContext);
VLResult GetLocalSystemFDN(VLDSContext& xContext, VLStringWCHAR& sOut);
VLResult GetObjectInfo(VLDSContext& xContext, const VLStringWCHAR& sDN, VLDSObjectInfo& xOut,
                       std::uint32_t nFieldMask);

// Group membership by DN text (the flag word is masked with 0xC00037CF).
VLResult GetMembersOfGroupSet(VLDSContext& xContext, vl::VLStringListW* pOut, const VLStringWCHAR& sGroupDN,
                              std::uint32_t nFlags);
VLResult GetNestedMembersOfGroupSet(VLDSContext& xContext, std::set<VLStringWCHAR>* pOut,
                                    const VLStringWCHAR& sGroupDN);
VLResult GetGroupMemberSet(VLDSContext& xContext, std::set<VLStringWCHAR>* pOut, const VLStringWCHAR& sDN);
// Whether the member DN is among the group's nested members. DNs are
// compared parsed (RDN types and values without regard to case), as the
// directory compares them.
VLResult IsMemberOfGroup(VLDSContext& xContext, const VLStringWCHAR& sGroupDN, const VLStringWCHAR& sMemberDN,
                         bool& bIsMember);
VLResult GetObjectsSecurityEquivalentToMe(std::set<VLStringWCHAR>& xOut, const VLStringWCHAR& sDN,
                                          VLDSContext& xContext);

VLResult GroupMemberAdd(VLDSContext& xContext, const VLStringWCHAR& sGroupDN, const VLStringWCHAR& sMemberDN);
VLResult GroupMemberRemove(VLDSContext& xContext, const VLStringWCHAR& sGroupDN,
                           const VLStringWCHAR& sMemberDN);
VLResult ModifyAttributeValueMulti(VLDSContext& xContext,
                                   const VLDSAttributeNameOperationValuesList& xOperations,
                                   const VLStringWCHAR& sDN);
VLResult SetAttributeValue(const VLStringWCHAR& sAttribute, const VLDSAttributeValue& xValue,
                           VLDSContext& xContext, const VLStringWCHAR& sDN);

}  // namespace vl::ds
