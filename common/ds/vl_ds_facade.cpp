/*
 * Puts DN-text calls in front of the Active Directory implementation in vl::ds_ad. A call first
 * tests the context and the texts it needs, then builds a VLADsPath where the implementation wants
 * one, and passes the implementation's result code back, with few translations. Read calls clear
 * their output before the checks, while the group membership calls leave the caller's container
 * alone until the checks have passed. Searches take a second route: the engine calls back into
 * CollectObjectListRows, which moves batches of rows into an untyped container whose real type
 * follows from the request.
 */
#include "common/ds/vl_ds_facade.h"

#include <algorithm>

#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_expand.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_members.h"
#include "common/ds/vl_ds_modify.h"
#include "common/ds/vl_ds_topology.h"

namespace vl::ds {

namespace {

// The context check of the facade: valid, of type 1, the texts non-empty.
bool ContextOK(const VLDSContext& xContext, std::initializer_list<const VLStringWCHAR*> xTexts) {
    // One false stands for both a bad context and an empty text, so callers report
    // VLR_INVALID_PARAMETER without telling which. With no texts listed none_of is true and only
    // the context counts.
    if (!xContext.m_bValid || xContext.m_nType != ds_type_active_directory) return false;
    return std::none_of(xTexts.begin(), xTexts.end(), [](const VLStringWCHAR* p) { return p->empty(); });
}

// Moves one batch into the container. The cast from void* cannot be checked at run time, so List
// and Set must be exactly the types the caller allocated; a set drops rows equal to one it already
// holds.
template <class Row, class List, class Set>
void Insert(std::vector<Row>& xRows, void* pContainer, bool bSet) {
    if (bSet) {
        auto& x = *static_cast<Set*>(pContainer);
        for (auto& r : xRows) x.insert(std::move(r));
    } else {
        auto& x = *static_cast<List*>(pContainer);
        if (x.empty()) {
            // An empty list takes over the batch's storage whole, which spares moving the first
            // batch row by row; later batches are appended behind it.
            x = std::move(xRows);
        } else {
            x.insert(x.end(), std::make_move_iterator(xRows.begin()), std::make_move_iterator(xRows.end()));
        }
    }
    // Moved-from rows still count as elements, so the vector is emptied here and the next batch
    // cannot deliver them again.
    xRows.clear();
}

// Has the same casting rule as Insert: bSet and the two types must describe the real container.
template <class List, class Set>
void Empty(void* pContainer, bool bSet) {
    if (bSet) {
        static_cast<Set*>(pContainer)->clear();
    } else {
        static_cast<List*>(pContainer)->clear();
    }
}

}  // namespace

// Handles one search event per call. The request supplies the rows, the container kind and the
// list-or-set bit, so the callback word and the result kind are ignored. A kind outside the three
// handled ones gives VLR_INVALID_PARAMETER once a branch has to touch the container.
VLResult CollectObjectListRows(VLDSContext& xContext, std::int32_t eEvent, VLDSSearchRequest& xRequest,
                               std::int32_t /*nCallbackWord*/, std::int32_t /*eResultKind*/,
                               void* pContainer) {
    if (!xContext.m_bValid) return VLR_INVALID_PARAMETER;
    if (pContainer == nullptr) return VLR_NULL_POINTER;
    // Relies on begin and abort being the lowest and highest event codes; the default branch below
    // can then take what is neither batch nor end.
    if (eEvent < ds_search_event_begin || eEvent > ds_search_event_abort) return VLR_INVALID_PARAMETER;
    const bool bSet = (xRequest.m_nOptions & DS_COLLECT_INTO_SET) != 0;
    const std::uint32_t eKind = xRequest.m_eResultContainer;
    switch (eEvent) {
        case ds_search_event_batch:
            switch (eKind) {
                case ds_search_container_dn_objects:
                    Insert<VLDistinguishedName, std::vector<VLDistinguishedName>,
                           std::set<VLDistinguishedName>>(xRequest.m_xDNRows, pContainer, bSet);
                    break;
                case ds_search_container_texts:
                    Insert<VLStringWCHAR, vl::VLStringListW, std::set<VLStringWCHAR>>(xRequest.m_xTextRows,
                                                                                      pContainer, bSet);
                    break;
                case ds_search_container_object_infos:
                    Insert<VLDSObjectInfo, std::vector<VLDSObjectInfo>, std::set<VLDSObjectInfo>>(
                        xRequest.m_xObjectInfoRows, pContainer, bSet);
                    break;
                default:
                    return VLR_INVALID_PARAMETER;
            }
            break;
        case ds_search_event_end:
            // A set is ordered already. A list is sorted once after the last batch, because
            // sorting the batches singly would leave ordered runs and not an ordered whole. The
            // sort covers the whole list, including rows that were there before this search.
            if (!xRequest.m_bSortAtEnd || bSet) break;
            switch (eKind) {
                case ds_search_container_dn_objects: {
                    auto& x = *static_cast<std::vector<VLDistinguishedName>*>(pContainer);
                    std::sort(x.begin(), x.end());
                    break;
                }
                case ds_search_container_texts: {
                    // Ordinal order: char16_t compares as unsigned code units.
                    auto& x = *static_cast<vl::VLStringListW*>(pContainer);
                    std::sort(x.begin(), x.end());
                    break;
                }
                case ds_search_container_object_infos: {
                    auto& x = *static_cast<std::vector<VLDSObjectInfo>*>(pContainer);
                    std::sort(x.begin(), x.end());
                    break;
                }
                default:
                    return VLR_INVALID_PARAMETER;
            }
            break;
        default:  // begin, abort: a fresh (or no) answer
            // Only a top-level search may empty the container: a nested one adds to rows its outer
            // search has collected, and clearing here would lose them. At the top level an abort
            // also throws away the batches delivered so far.
            if (!xRequest.m_bTopLevel) break;
            switch (eKind) {
                case ds_search_container_dn_objects:
                    Empty<std::vector<VLDistinguishedName>, std::set<VLDistinguishedName>>(pContainer, bSet);
                    break;
                case ds_search_container_texts:
                    Empty<vl::VLStringListW, std::set<VLStringWCHAR>>(pContainer, bSet);
                    break;
                case ds_search_container_object_infos:
                    Empty<std::vector<VLDSObjectInfo>, std::set<VLDSObjectInfo>>(pContainer, bSet);
                    break;
                default:
                    return VLR_INVALID_PARAMETER;
            }
            break;
    }
    return VLR_SUCCESS;
}

VLResult GetAttributeValue(VLDSAttributeValue& xValue, const VLStringWCHAR& sDN, VLDSContext& xContext,
                           const VLStringWCHAR& sAttribute) {
    // Cleared before the check, so a rejected call leaves no value from an earlier use of xValue.
    xValue.Clear();
    if (!ContextOK(xContext, {&sDN, &sAttribute})) return VLR_INVALID_PARAMETER;
    const vl::ds_ad::VLADsPath xPath(sDN);
    return vl::ds_ad::GetAttributeValue(sAttribute, xPath, xContext, xValue);
}

VLResult GetAttributeValue(const VLStringWCHAR& sAttribute, VLDSContext& xContext,
                           VLDSAttributeValueList& xValues, const VLStringWCHAR& sDN) {
    // As with the single value, the list is empty after a rejected call.
    xValues.clear();
    if (!ContextOK(xContext, {&sDN, &sAttribute})) return VLR_INVALID_PARAMETER;
    const vl::ds_ad::VLADsPath xPath(sDN);
    return vl::ds_ad::GetAttributeValue(xPath, sAttribute, xContext, xValues);
}

VLResult GetAttributeValue(VLDSContext& xContext, const VLStringWCHAR& sDN, VLStringWCHAR& sText,
                           const VLStringWCHAR& sAttribute) {
    sText.clear();
    // Reads through the single-value overload, which does the checks, and fills sText only once
    // the value has proved to be of a string kind. On the earlier returns sText stays empty.
    VLDSAttributeValue xValue;
    const VLResult r = GetAttributeValue(xValue, sDN, xContext, sAttribute);
    if (!VLSucceeded(r)) return r;
    if (!xValue.IsStringType()) return VLR_DS_INVALID_SYNTAX;
    sText = xValue.GetAsString();
    return VLR_SUCCESS;
}

VLResult GetObjectList(VLDSContext& xContext, const VLStringWCHAR& sBaseDN, std::int32_t eCategory,
                       std::int32_t eScope, std::uint32_t nOptions, const VLStringWCHAR& sNameOrFilter,
                       const VLStringWCHAR& sFilter, bool bSortAtEnd, std::uint32_t nFieldMask,
                       std::int32_t eResultKind, void* pContainer, DSObjectListCallback pfnCallback,
                       std::int32_t nCallbackWord, std::int32_t nBatchSize) {
    // Only the base DN must be non-empty. The name and the filter go to the engine as they are,
    // and an empty one is not rejected here.
    if (!ContextOK(xContext, {&sBaseDN})) return VLR_INVALID_PARAMETER;
    const vl::ds_ad::VLADsPath xPath(sBaseDN);
    // The 0 after nOptions is the caller word and the closing true marks the search as top level,
    // which lets CollectObjectListRows empty the container at the begin event.
    return vl::ds_ad::GetObjectListAsyncEx(xContext, xPath, eCategory, eScope, nOptions, 0, sNameOrFilter,
                                           sFilter, bSortAtEnd, nFieldMask, eResultKind, pContainer,
                                           pfnCallback, nCallbackWord, nBatchSize, true);
}

VLResult GetObjectList(VLDSContext& xContext, const VLStringWCHAR& sBaseDN, std::int32_t eCategory,
                       std::int32_t eScope, std::uint32_t nOptions, const VLStringWCHAR& sNameOrFilter,
                       const VLStringWCHAR& sFilter, bool bSortAtEnd, std::uint32_t nFieldMask,
                       void* pContainer) {
    // The result kind and the callback are fixed as a pair: the collector casts pContainer by the
    // request's container kind, so a container of another element type would be misread. The two
    // zeros are the callback word, which the collector ignores, and the batch size.
    return GetObjectList(xContext, sBaseDN, eCategory, eScope, nOptions, sNameOrFilter, sFilter, bSortAtEnd,
                         nFieldMask, ds_search_result_object_info, pContainer, CollectObjectListRows, 0, 0);
}

VLResult GetNameFromFDN(const VLStringWCHAR& sFDN, VLStringWCHAR& sOut, VLDSContext& xContext) {
    // sOut must not be the same string as sFDN, since this would empty the name before it is read.
    sOut.clear();
    if (!ContextOK(xContext, {&sFDN})) return VLR_INVALID_PARAMETER;
    const VLResult r = vl::ds_ad::GetNameFromFDN(sOut, sFDN);
    // Clears again, so that text the implementation wrote before failing does not reach the
    // caller.
    if (!VLSucceeded(r)) sOut.clear();
    return r;
}

// Works as GetNameFromFDN does: the context is only tested, not passed on, and a failure leaves
// sOut empty.
VLResult GetParentFDN(const VLStringWCHAR& sFDN, VLStringWCHAR& sOut, VLDSContext& xContext) {
    sOut.clear();
    if (!ContextOK(xContext, {&sFDN})) return VLR_INVALID_PARAMETER;
    const VLResult r = vl::ds_ad::GetParentFDN(sOut, sFDN);
    if (!VLSucceeded(r)) sOut.clear();
    return r;
}

VLResult GetLocalSystemFDN(VLDSContext& xContext, VLStringWCHAR& sOut) {
    sOut.clear();
    // There is no text argument to test, so the empty list leaves just the context check.
    if (!ContextOK(xContext, {})) return VLR_INVALID_PARAMETER;
    return vl::ds_ad::GetLocalSystemFDN(sOut);
}

VLResult GetObjectInfo(VLDSContext& xContext, const VLStringWCHAR& sDN, VLDSObjectInfo& xOut,
                       std::uint32_t nFieldMask) {
    xOut.Clear();
    if (!ContextOK(xContext, {&sDN})) return VLR_INVALID_PARAMETER;
    const vl::ds_ad::VLADsPath xPath(sDN);
    // The call is unqualified; the type of xPath picks the overload that takes a path.
    return GetObjectInfo(xContext, xPath, xOut, nFieldMask);
}

namespace {
// The membership operations leave the caller's container untouched when
// their checks fail (the expansion itself clears it).
VLResult MembershipCheck(const VLDSContext& xContext, const VLStringWCHAR& sDN, const void* pOut) {
    // The order decides the code when several things are wrong: a bad context or an empty DN is
    // reported before a null container, and a null container before a wrong directory type.
    if (!xContext.m_bValid || sDN.empty()) return VLR_INVALID_PARAMETER;
    if (pOut == nullptr) return VLR_NULL_POINTER;
    if (xContext.m_nType != ds_type_active_directory) return VLR_INVALID_PARAMETER;
    return VLR_SUCCESS;
}
}  // namespace

VLResult GetMembersOfGroupSet(VLDSContext& xContext, vl::VLStringListW* pOut, const VLStringWCHAR& sGroupDN,
                              std::uint32_t nFlags) {
    const VLResult r = MembershipCheck(xContext, sGroupDN, pOut);
    if (!VLSucceeded(r)) return r;
    // Undefined flag bits are dropped, not refused: 0x802 becomes 0x2, because 0x800 is not in the
    // mask. The code comes back unchanged, so the caller sees 308 when the expansion is partial.
    return vl::ds_ad::GetMembersOfGroupList(pOut, xContext, vl::ds_ad::VLADsPath(sGroupDN),
                                            nFlags & DS_GROUP_EXPAND_VALID_FLAGS);
}

VLResult GetNestedMembersOfGroupSet(VLDSContext& xContext, std::set<VLStringWCHAR>* pOut,
                                    const VLStringWCHAR& sGroupDN) {
    const VLResult r = MembershipCheck(xContext, sGroupDN, pOut);
    if (!VLSucceeded(r)) return r;
    // 0x40 is ds_group_expand_skip_distribution. Bit 0x2 is clear, so nested groups are expanded,
    // and bit 0x1 is clear, so accounts that have the group as primary group are searched for too.
    return vl::ds_ad::GetMembersOfGroupSet(xContext, vl::ds_ad::VLADsPath(sGroupDN), 0x40, *pOut);
}

// Looks upwards, despite the name: the set receives the DNs of the groups that sDN belongs to.
// They come from memberOf alone, without nested groups and without the primary group.
VLResult GetGroupMemberSet(VLDSContext& xContext, std::set<VLStringWCHAR>* pOut, const VLStringWCHAR& sDN) {
    const VLResult r = MembershipCheck(xContext, sDN, pOut);
    if (!VLSucceeded(r)) return r;
    return vl::ds_ad::GetGroupsOfObjectSet(xContext, vl::ds_ad::VLADsPath(sDN), *pOut);
}

// Expands the whole group and then looks for the member, so the cost grows with the group's size
// and not with the answer. When the call fails, bIsMember is false but says nothing about
// membership.
VLResult IsMemberOfGroup(VLDSContext& xContext, const VLStringWCHAR& sGroupDN, const VLStringWCHAR& sMemberDN,
                         bool& bIsMember) {
    bIsMember = false;
    if (!xContext.m_bValid || sGroupDN.empty() || sMemberDN.empty()) return VLR_INVALID_PARAMETER;
    std::set<VLStringWCHAR> xMembers;
    const VLResult r = GetNestedMembersOfGroupSet(xContext, &xMembers, sGroupDN);
    if (!VLSucceeded(r)) return r;
    // The directory does not keep the spelling the caller used: compare the
    // parsed names (types and values without regard to case, escapes undone).
    const VLDistinguishedName xMember(sMemberDN);
    // Tries the cheap exact comparison before parsing. "CN=Ann,DC=x" against "cn=ann,dc=x" fails
    // the first test and matches in the second. A name that does not parse can match only by its
    // exact text.
    for (const auto& s : xMembers) {
        if (s == sMemberDN) {
            bIsMember = true;
            break;
        }
        const VLDistinguishedName x(s);
        if (xMember.IsParsed() && x.IsParsed() && x.Compare(xMember) == 0) {
            bIsMember = true;
            break;
        }
    }
    return VLR_SUCCESS;
}

VLResult GetObjectsSecurityEquivalentToMe(std::set<VLStringWCHAR>& xOut, const VLStringWCHAR& sDN,
                                          VLDSContext& xContext) {
    // Unlike the membership calls above, this one empties the set even when the check then fails.
    xOut.clear();
    if (!ContextOK(xContext, {&sDN})) return VLR_INVALID_PARAMETER;
    return vl::ds_ad::GetObjectsSecurityEquivalentToMe(xOut, xContext, vl::ds_ad::VLADsPath(sDN));
}

namespace {
// Stands in for ContextOK on calls that change the directory, to tell a known directory type
// without write support from a bad argument. An empty text is reported first, whatever the type.
VLResult WriteCheck(const VLDSContext& xContext, std::initializer_list<const VLStringWCHAR*> xTexts) {
    if (!xContext.m_bValid ||
        std::any_of(xTexts.begin(), xTexts.end(), [](const VLStringWCHAR* p) { return p->empty(); })) {
        return VLR_INVALID_PARAMETER;
    }
    if (xContext.m_nType == ds_type_dotted || xContext.m_nType == ds_type_comma_no_hex)
        return VLR_NOT_SUPPORTED;
    if (xContext.m_nType != ds_type_active_directory) return VLR_INVALID_PARAMETER;
    return VLR_SUCCESS;
}
}  // namespace

VLResult GroupMemberAdd(VLDSContext& xContext, const VLStringWCHAR& sGroupDN,
                        const VLStringWCHAR& sMemberDN) {
    const VLResult r = WriteCheck(xContext, {&sGroupDN, &sMemberDN});
    if (!VLSucceeded(r)) return r;
    vl::ds_ad::VLADsPath xGroup, xMember;
    xGroup.Parse(u"", u"", u"", sGroupDN);
    xMember.Parse(u"", u"", u"", sMemberDN);
    // The implementation takes the member before the group, the reverse of this function's order.
    // Both are VLADsPath, so the compiler would not notice a swap.
    return vl::ds_ad::GroupMemberAdd(xContext, xMember, xGroup);
}

VLResult GroupMemberRemove(VLDSContext& xContext, const VLStringWCHAR& sGroupDN,
                           const VLStringWCHAR& sMemberDN) {
    const VLResult r = WriteCheck(xContext, {&sGroupDN, &sMemberDN});
    if (!VLSucceeded(r)) return r;
    vl::ds_ad::VLADsPath xGroup, xMember;
    xGroup.Parse(u"", u"", u"", sGroupDN);
    xMember.Parse(u"", u"", u"", sMemberDN);
    // The same reversed order as in GroupMemberAdd: member first, then group.
    return vl::ds_ad::GroupMemberRemove(xContext, xMember, xGroup);
}

VLResult ModifyAttributeValueMulti(VLDSContext& xContext,
                                   const VLDSAttributeNameOperationValuesList& xOperations,
                                   const VLStringWCHAR& sDN) {
    VLResult r = WriteCheck(xContext, {&sDN});
    if (!VLSucceeded(r)) return r;
    // An empty operation list is a caller's error, unlike a list that turns out to change nothing,
    // which is handled below.
    if (xOperations.empty()) return VLR_INVALID_PARAMETER;
    r = vl::ds_ad::ModifyAttributeValueMultiEx(xContext, vl::ds_ad::VLADsPath(sDN), xOperations);
    // A change that leaves the object as it was counts as done. Callers therefore cannot tell it
    // from a real write.
    return r == VLR_NO_OPERATION ? VLR_SUCCESS : r;
}

VLResult SetAttributeValue(const VLStringWCHAR& sAttribute, const VLDSAttributeValue& xValue,
                           VLDSContext& xContext, const VLStringWCHAR& sDN) {
    VLDSAttributeNameOperationValuesList xList;
    // A single replace operation with a single value, so other values of the attribute are not
    // kept. The context and the DN are checked in ModifyAttributeValueMulti.
    xList.emplace_back(sAttribute, ds_attribute_operation_replace, VLDSAttributeValueList{xValue});
    return ModifyAttributeValueMulti(xContext, xList, sDN);
}

}  // namespace vl::ds
