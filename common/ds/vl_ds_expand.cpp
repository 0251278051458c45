#include "common/ds/vl_ds_expand.h"

#include "common/core/vl_format.h"
#include "common/ds/vl_ds_adscache.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_search.h"

namespace vl::ds_ad {
namespace {

using vl::ds::VLDSObjectInfo;

constexpr std::uint32_t kSecurity = 0x80000000;
constexpr std::uint32_t kMaskMemberRecord = 0x700FF2;
constexpr std::uint32_t kMaskGroupRecord = 0x700772;

// The mask a result kind adds, or false when the kind is refused.
bool KindMask(std::int32_t eKind, std::uint32_t nCallerMask, bool bMembers, std::uint32_t& nOut) {
    switch (eKind) {
        case vl::ds::ds_search_result_dn_object:
        case vl::ds::ds_search_result_fdn:
            nOut = 0;
            return true;
        case vl::ds::ds_search_result_guid:
            nOut = 0x10;
            return true;
        case vl::ds::ds_search_result_sam_account_name:
            nOut = 0x40;
            return true;
        case vl::ds::ds_search_result_sid:
            nOut = 0x20;
            return true;
        case vl::ds::ds_search_result_object_info_by_category:
            nOut = bMembers ? kMaskMemberRecord : kMaskGroupRecord;
            return true;
        case vl::ds::ds_search_result_object_info:
            nOut = nCallerMask != 0 ? nCallerMask : 0x112;
            return true;
        default:
            return false;
    }
}

VLADsPath PathFor(const VLADsPath& xBase, const VLStringWCHAR& sDN) {
    VLADsPath x;
    x.Parse(xBase.m_sProvider, xBase.m_sServer, xBase.m_sPort, sDN);
    return x;
}

// A domain's own naming context: a catalog path would see only the partial
// attribute set, which does not hold primaryGroupID everywhere.
VLADsPath DomainPathFor(const VLADsPath& xBase, const VLStringWCHAR& sDomainFDN) {
    if (!xBase.m_bIsGC) return PathFor(xBase, sDomainFDN);
    VLADsPath x;
    x.Parse(vl::ds::DS_PROVIDER_LDAP, xBase.m_sServer, u"", sDomainFDN);
    return x;
}

// The kind of a record cannot be told when a field that decides it was not
// readable for this identity: a group without its groupType may hide
// members, an account without userAccountControl may be a user.
bool KindUnreadable(const VLDSObjectInfo& x) {
    const std::uint32_t m = x.GetValidMask();
    if (x.GetObjectClass().empty()) return true;
    switch (x.GetObjectType()) {
        case vl::ds::ds_object_class_group:
            return (m & vl::ds::ds_object_info_field_group_type) == 0;
        case vl::ds::ds_object_class_user:
        case vl::ds::ds_object_class_computer:
            return (m & vl::ds::ds_object_info_field_user_account_control) == 0;
        default:
            return false;
    }
}

// The record of an object through the one object reader; a record whose kind
// cannot be told counts as unreadable (54).
VLResult ReadRecord(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, std::uint32_t nMask,
                    VLDSObjectInfo& x) {
    const VLResult r = vl::ds::GetObjectInfo(xContext, xPath, x, nMask);
    if (r != VLR_SUCCESS) return r;
    return KindUnreadable(x) ? VLR_ACCESS_DENIED : VLR_SUCCESS;
}

// All values of a multi-valued attribute ("member;" or "memberOf;"), read in
// ranges; a missing attribute is no value (16 is passed on for the caller).
VLResult ReadValues(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, const char16_t* pszRanged,
                    vl::ds::VLDSAttributeValueList& xOut) {
    xOut.clear();
    return GetAttributeValue(xPath, pszRanged, xContext, xOut);
}

// Whether a member whose read failed on its absence left the group while the
// group was being read: deleted (its member value goes with it) or removed.
// Such a member is no member, and the read is complete without it; one the
// group still lists stays unread. When it left, the names the group lists now
// and did not before are appended to xMembers to be read in turn: a member
// renamed or moved is listed under its new name and is still a member, and
// one that joined meanwhile is a member as well (a busy group, such as the
// built-in Administrators, gains members while it is read).
bool LeftTheGroup(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath, const VLStringWCHAR& sMemberDN,
                  vl::ds::VLDSAttributeValueList& xMembers) {
    vl::ds::VLDSAttributeValueList xNow;
    const VLResult r = ReadValues(xContext, xGroupPath, vl::ds::DS_ATTR_MEMBER_RANGED, xNow);
    if (r != VLR_SUCCESS && r != VLR_NO_OPERATION && r != VLR_DS_ATTRIBUTE_NOT_FOUND) return false;
    for (const auto& x : xNow)
        if (x.GetAsString() == sMemberDN) return false;
    std::set<VLStringWCHAR> xBefore;
    for (const auto& x : xMembers) xBefore.insert(x.GetAsString());
    for (const auto& x : xNow)
        if (xBefore.count(x.GetAsString()) == 0) xMembers.push_back(x);
    return true;
}

bool IsDNKind(std::int32_t e) {
    return e == vl::ds::ds_attribute_value_type_dn || e == vl::ds::ds_attribute_value_type_dn_with_binary ||
           e == vl::ds::ds_attribute_value_type_dn_with_string;
}

// The accounts whose primaryGroupID is the token, in the group's own domain.
// A token is a relative ID, unique only within its domain: rows from a child
// domain the search went on into are not the group's.
VLResult PrimaryMembers(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath,
                        const VLStringWCHAR& sDomainFDN, std::uint32_t nToken, std::uint32_t nMask,
                        std::vector<VLDSObjectInfo>& xOut) {
    VLStringWCHAR sFilter;
    FormatWString(sFilter, u"(%ls=%u)", VLStringWCHAR(vl::ds::DS_ATTR_PRIMARY_GROUP_ID), nToken);
    const VLResult r =
        GetObjectListAsyncEx(xContext, DomainPathFor(xGroupPath, sDomainFDN), vl::ds::ds_object_category_any,
                             vl::ds::ds_search_scope_subtree, u"", sFilter, nMask, xOut);
    std::erase_if(xOut, [&](const VLDSObjectInfo& x) {
        return CompareWStringNoCase(GetDomainFDNFromFDN(x.GetFDN()), sDomainFDN) != 0;
    });
    return r;
}

// The kinds expansion tells apart; a field that was not read answers false.
bool IsGroup(const VLDSObjectInfo& x) {
    return IsGroupOfType(x, vl::ds::ds_group_kind_any_scope);
}
bool IsSecurityGroup(const VLDSObjectInfo& x) {
    return IsGroupOfType(x, vl::ds::ds_group_kind_security);
}
bool IsDistributionGroup(const VLDSObjectInfo& x) {
    return IsGroupOfType(x, vl::ds::ds_group_kind_distribution);
}
bool IsUser(const VLDSObjectInfo& x) {
    return IsUserOfAccountType(x, vl::ds::ds_account_kind_normal_or_trust);
}
bool IsComputer(const VLDSObjectInfo& x) {
    return IsComputerAccount(x);
}

VLResult CommonEntry(vl::ds::VLDSContext& xContext, const VLADsPath& xPath) {
    if (xContext.CheckGuard() != VLR_SUCCESS) return vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    if (!xPath.m_bValid) return VLR_INVALID_PARAMETER;
    if (!xPath.m_bHasDN || xPath.GetDN().empty()) return VLR_INVALID_DATA;
    return VLR_SUCCESS;
}

VLResult MembersImpl(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath, std::uint32_t nFlags,
                     std::int32_t eKind, std::uint32_t nMask, VLDSGroupResultContainer& xContainer,
                     vl::ds::VLStringSetW& xLoop) {
    if (const VLResult r = CommonEntry(xContext, xGroupPath); r != VLR_SUCCESS) return r;
    if (xContainer.IsNull()) return VLR_NULL_POINTER;
    if ((nFlags & ~vl::ds::DS_GROUP_EXPAND_VALID_FLAGS) != 0) return VLR_INVALID_PARAMETER;
    if (xLoop.empty()) {
        std::uint32_t nAdd = 0;
        if (!KindMask(eKind, nMask, true, nAdd) || !xContainer.Fits(eKind)) return VLR_INVALID_PARAMETER;
        xContainer.Clear();
        nMask |= nAdd;
    }
    const VLStringWCHAR sPathText = xGroupPath.GetPath();
    VLDSObjectInfo xGroup;
    VLResult rGroup = vl::ds::GetObjectInfo(xContext, xGroupPath, xGroup, kMaskGroupRecord);
    // A group whose groupType this identity may not read cannot be judged.
    if (rGroup == VLR_SUCCESS && xGroup.GetObjectType() == vl::ds::ds_object_class_group &&
        KindUnreadable(xGroup))
        rGroup = VLR_ACCESS_DENIED;
    if (const VLResult r = rGroup; r != VLR_SUCCESS) {
        ds::DSToolsLogF(vl::ds::DSTOOLS_LEVEL_ERROR,
                        u"GetMembersOfGroupSetEx() - Called GetObjectInfo(..., L\"%ls\", ...), Result = %d.",
                        sPathText, r);
        return r;
    }
    const VLStringWCHAR sGroupFDN = xGroup.GetFDN();
    if (!IsGroup(xGroup)) {
        ds::DSToolsLogF(vl::ds::DSTOOLS_LEVEL_ERROR,
                        u"GetMembersOfGroupSetEx() - Object \"%ls\" is not a group.", sGroupFDN);
        return VLR_INVALID_DATA;
    }
    if (xLoop.count(sGroupFDN) != 0) {
        ds::DSToolsLogF(
            vl::ds::DSTOOLS_LEVEL_WARNING,
            u"GetMembersOfGroupSetEx() - Group \"%ls\" is in the loop-detection set.  Skipping redundant "
            u"recursive "
            u"processing of group membership enumeration.",
            sGroupFDN);
        return VLR_SUCCESS;
    }
    xLoop.insert(sGroupFDN);
    if (IsDistributionGroup(xGroup)) nFlags |= vl::ds::ds_group_expand_distribution_context;
    const std::uint32_t nToken = xGroup.GetPrimaryGroupToken();
    if (((nFlags & 0x1000) && nToken == 513) || ((nFlags & 0x2000) && nToken == 512)) return VLR_SUCCESS;

    vl::ds::VLDSObjectInfoSet xDirect, xNested;
    bool bPartial = false;
    if ((nFlags & 0x101) == 0) {
        const VLStringWCHAR sDomainFDN = GetDomainFDNFromFDN(sGroupFDN);
        if (sDomainFDN.empty()) return VLR_INVALID_PARAMETER;
        std::vector<VLDSObjectInfo> xFound;
        if (const VLResult r =
                PrimaryMembers(xContext, xGroupPath, sDomainFDN, nToken, nMask | 0x902, xFound);
            r != VLR_SUCCESS) {
            ds::DSToolsLogF(
                vl::ds::DSTOOLS_LEVEL_ERROR,
                u"GetMembersOfGroupSetEx() - Called GetObjectList(..., L\"%ls\", ...) to get objects with "
                u"primaryGroupID = "
                u"%u, Result = %d.",
                sDomainFDN, nToken, r);
            return r;
        }
        for (const auto& x : xFound) {
            if ((IsUser(x) && !(nFlags & 0x4)) || (IsComputer(x) && !(nFlags & 0x400))) xDirect.insert(x);
        }
    }
    vl::ds::VLDSAttributeValueList xMembers;
    if (const VLResult r = ReadValues(xContext, xGroupPath, vl::ds::DS_ATTR_MEMBER_RANGED, xMembers);
        r != VLR_SUCCESS && r != VLR_NO_OPERATION && r != VLR_DS_ATTRIBUTE_NOT_FOUND) {
        ds::DSToolsLogF(
            vl::ds::DSTOOLS_LEVEL_ERROR,
            u"GetMembersOfGroupSetEx() - Called GetAttributeValue(..., L\"%ls\", L\"%ls\", ...), Result = "
            u"%d.",
            sPathText, vl::ds::DS_ATTR_MEMBER_RANGED, r);
        return r;
    }
    const bool bFailOnError = (nFlags & vl::ds::ds_group_expand_fail_on_error) != 0;
    const bool bGroupIsSecurity = IsSecurityGroup(xGroup);
    // By index: a member that left while the group was read appends the
    // names that joined meanwhile.
    for (std::size_t nValue = 0; nValue < xMembers.size(); ++nValue) {
        const auto xValue = xMembers[nValue];
        if (!IsDNKind(xValue.GetKind())) return VLR_ILLOGICAL;
        const VLADsPath xMemberPath = PathFor(xGroupPath, xValue.GetAsString());
        VLDSObjectInfo xMember;
        // A member whose kind the identity may not read could be a group whose
        // members are missed: it counts as unreadable.
        if (const VLResult r = ReadRecord(xContext, xMemberPath, nMask | kMaskMemberRecord, xMember);
            r != VLR_SUCCESS) {
            if (r == VLR_DS_OBJECT_NOT_FOUND &&
                LeftTheGroup(xContext, xGroupPath, xValue.GetAsString(), xMembers))
                continue;
            ds::DSToolsLogF(
                bFailOnError ? vl::ds::DSTOOLS_LEVEL_ERROR : vl::ds::DSTOOLS_LEVEL_WARNING,
                u"GetMembersOfGroupSetEx() - Called GetObjectInfo(..., L\"%ls\", ...) for group \"%ls\", "
                u"Result = %d.",
                xMemberPath.GetPath(), sGroupFDN, r);
            if (bFailOnError) return r;
            bPartial = true;
            continue;
        }
        if (IsGroup(xMember)) {
            const std::uint32_t nMemberToken = xMember.GetPrimaryGroupToken();
            const bool bMemberDistribution = IsDistributionGroup(xMember);
            if (((nFlags & 0x1000) && nMemberToken == 513) || ((nFlags & 0x2000) && nMemberToken == 512) ||
                ((nFlags & 0x40) && bMemberDistribution) || ((nFlags & 0x80) && !bMemberDistribution)) {
                continue;
            }
            if (!(nFlags & 0x8)) xDirect.insert(xMember);
            const bool bExpand =
                !(nFlags & 0x2) && !(!(nFlags & vl::ds::ds_group_expand_distribution_context) &&
                                     bGroupIsSecurity && bMemberDistribution);
            if (bExpand) {
                vl::ds::VLDSObjectInfoSet xFound;
                VLDSGroupResultContainer xInto(&xFound);
                const VLResult r = MembersImpl(xContext, xMemberPath, nFlags,
                                               vl::ds::ds_search_result_object_info, nMask, xInto, xLoop);
                // A nested group deleted while it was read answers "not found"
                // or, its own members gone with it, partial: none of it counts.
                if ((r == VLR_DS_OBJECT_NOT_FOUND || r == vl::ds::VLR_DS_PARTIAL_RESULT) &&
                    LeftTheGroup(xContext, xGroupPath, xValue.GetAsString(), xMembers)) {
                    xDirect.erase(xMember);
                    continue;
                }
                xNested.merge(xFound);
                if (r == vl::ds::VLR_DS_PARTIAL_RESULT) {
                    bPartial = true;
                } else if (!VLSucceeded(r)) {
                    ds::DSToolsLogF(
                        bFailOnError ? vl::ds::DSTOOLS_LEVEL_ERROR : vl::ds::DSTOOLS_LEVEL_WARNING,
                        u"GetMembersOfGroupSetEx() - Called GetMembersOfGroupSetEx(..., L\"%ls\", ...) for "
                        u"group \"%ls\", "
                        u"Result = %d.",
                        xMemberPath.GetPath(), sGroupFDN, r);
                    if (bFailOnError) return r;
                    bPartial = true;
                }
            }
        } else if (IsUser(xMember)) {
            if (!(nFlags & 0x204)) xDirect.insert(xMember);
        } else if (IsComputer(xMember)) {
            if (!(nFlags & 0x600)) xDirect.insert(xMember);
        } else {
            ds::DSToolsLogF(
                vl::ds::DSTOOLS_LEVEL_WARNING,
                u"GetMembersOfGroupSetEx() - Member \"%ls\" in group \"%ls\" has an unknown object type of "
                u"\"%ls\".",
                xMember.GetFDN(), sGroupFDN, xMember.GetObjectClass());
        }
    }
    if (!xContainer.Fits(eKind)) return VLR_INVALID_PARAMETER;
    for (const auto& x : xDirect) xContainer.Add(eKind, x);
    for (const auto& x : xNested) xContainer.Add(eKind, x);
    return bPartial ? vl::ds::VLR_DS_PARTIAL_RESULT : VLR_SUCCESS;
}

VLResult GroupsImpl(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, std::uint32_t nFlags,
                    std::int32_t eKind, std::uint32_t nMask, VLDSGroupResultContainer& xContainer,
                    std::uint32_t nInherited, vl::ds::VLStringSetW& xLoop) {
    if (const VLResult r = CommonEntry(xContext, xPath); r != VLR_SUCCESS) return r;
    if (!xPath.HasDNObject() || xPath.m_xDN.GetKind() != vl::ds::ds_type_active_directory)
        return VLR_INVALID_PARAMETER;
    if (eKind == 0) return VLR_INVALID_PARAMETER;
    if (xContainer.IsNull()) return VLR_NULL_POINTER;
    const VLStringWCHAR sDNText = xPath.GetDN();
    const bool bOutermost = xLoop.empty();
    std::uint32_t nAdd = 0;
    if (!bOutermost) {
        if (xLoop.count(sDNText) != 0) return VLR_SUCCESS;
        nFlags &= ~0x1u;
    } else if (nInherited != 0) {
        return VLR_INVALID_PARAMETER;
    }
    if (!KindMask(eKind, nMask, false, nAdd) || !xContainer.Fits(eKind)) return VLR_INVALID_PARAMETER;
    if (bOutermost) xContainer.Clear();
    nMask |= nAdd;
    bool bNeedRecord = eKind == 6 || eKind == 7 || eKind == 8 || eKind == 10 || eKind == 11;
    if (nFlags & 0x3000) {
        bNeedRecord = true;
        nMask |= 0x400000;
    }
    xLoop.insert(sDNText);
    if (((nFlags & 0x300) == 0x300) || ((nFlags & 0x3) == 0x3) || ((nFlags & 0xC0) == 0xC0))
        return VLR_SUCCESS;

    VLDSObjectInfo xObject;
    if (const VLResult r = vl::ds::GetObjectInfo(xContext, xPath, xObject, kMaskGroupRecord);
        r != VLR_SUCCESS)
        return r;
    const bool bHasGroupType = (xObject.GetValidMask() & 0x400) != 0;
    if (bHasGroupType && (((nFlags & 0x1000) && xObject.GetPrimaryGroupToken() == 513) ||
                          ((nFlags & 0x2000) && xObject.GetPrimaryGroupToken() == 512))) {
        return VLR_SUCCESS;
    }
    std::uint32_t nG = 0;
    bool bReadPrimary = false;
    bool bGFromObjectOrInherited = true;
    if (nFlags & 0x2) {
        nG = nInherited;
        bReadPrimary = bOutermost;
    } else if (nInherited != 0) {
        nG = nInherited;
    } else if (bOutermost) {
        if (IsGroup(xObject)) {
            nG = xObject.GetGroupType();
        } else {
            nG = kSecurity;
            bReadPrimary = true;
            bGFromObjectOrInherited = false;
        }
    } else {
        nG = xObject.GetGroupType();
    }
    bool bDistribution = (nFlags & vl::ds::ds_group_expand_distribution_context) != 0;
    if (!(nFlags & 0x2) && (nG & kSecurity) == 0) bDistribution = true;
    const bool bLookUp = bNeedRecord || (nFlags & 0xC0) || (!bDistribution && !(nFlags & 0x2));
    const bool bSecurityContext = !bDistribution && bGFromObjectOrInherited;

    vl::ds::VLStringSetW xWorking;
    if (bReadPrimary && !(nFlags & 0x100)) {
        VLStringWCHAR sPrimary;
        const VLResult r = GetPrimaryGroupFDN(sPrimary, xContext, xPath);
        if (r == VLR_SUCCESS) {
            xWorking.insert(sPrimary);
        } else if (r != VLR_DS_ATTRIBUTE_NOT_FOUND && r != 18 && r != 19) {
            return r;
        }
    }
    if (!(nFlags & 0x200)) {
        vl::ds::VLDSAttributeValueList xValues;
        if (const VLResult r = ReadValues(xContext, xPath, vl::ds::DS_ATTR_MEMBER_OF_RANGED, xValues);
            r != VLR_SUCCESS && r != 16 && r != 18 && r != 19 && r != VLR_NO_OPERATION) {
            return r;
        }
        for (const auto& x : xValues) {
            if (!x.IsStringType()) return VLR_DS_INVALID_SYNTAX;
            xWorking.insert(x.GetAsString());
        }
    }
    for (const auto& sGroupDN : xWorking) {
        VLDSObjectInfo xFound;
        std::uint32_t nFoundType = 0;
        if (bLookUp) {
            if (const VLResult r =
                    vl::ds::GetObjectInfo(xContext, PathFor(xPath, sGroupDN), xFound, nMask | 0x400400);
                r != VLR_SUCCESS) {
                return r;
            }
            nFoundType = xFound.GetGroupType();
            const bool bTop = (nFoundType & kSecurity) != 0;
            if (((nFlags & 0x40) && !bTop) || ((nFlags & 0x80) && bTop) ||
                ((nFlags & 0x1000) && xFound.GetPrimaryGroupToken() == 513) ||
                ((nFlags & 0x2000) && xFound.GetPrimaryGroupToken() == 512)) {
                continue;
            }
        } else {
            xFound.SetFDN(sGroupDN, true);
        }
        if (!(nFlags & 0x1)) {
            if (eKind == vl::ds::ds_search_result_fdn) {
                VLDSObjectInfo xText;
                xText.SetFDN(sGroupDN, true);  // the DN text as found
                xContainer.Add(eKind, xText);
            } else {
                xContainer.Add(eKind, xFound);
            }
        }
        const bool bExpand = !(nFlags & 0x2) && !(bSecurityContext && (nFoundType & kSecurity) == 0);
        if (bExpand) {
            const std::uint32_t nNestedFlags = nFlags | (bDistribution ? kSecurity : 0u);
            const VLResult r = GroupsImpl(xContext, PathFor(xPath, sGroupDN), nNestedFlags, eKind, nMask,
                                          xContainer, nFoundType, xLoop);
            if (!VLSucceeded(r)) return r;
        }
    }
    return VLR_SUCCESS;
}

VLResult DirectMembers(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath,
                       vl::ds::VLStringSetW& xMembers, vl::ds::VLStringSetW& xPrimary) {
    if (const VLResult r = CommonEntry(xContext, xGroupPath); r != VLR_SUCCESS) return r;
    if (!xGroupPath.HasDNObject() || xGroupPath.m_xDN.GetKind() != vl::ds::ds_type_active_directory) {
        return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    }
    const VLStringWCHAR sDomainFDN = GetDomainFDNFromFDN(xGroupPath.GetDN());
    if (sDomainFDN.empty()) return VLR_INVALID_PARAMETER;
    std::uint32_t nToken = 0;
    if (const VLResult r =
            GetAttributeValueUINT32(xContext, vl::ds::DS_ATTR_PRIMARY_GROUP_TOKEN, xGroupPath, nToken);
        r != VLR_SUCCESS) {
        return r;
    }
    std::vector<VLDSObjectInfo> xFound;
    if (const VLResult r = PrimaryMembers(xContext, xGroupPath, sDomainFDN, nToken, 0, xFound);
        r != VLR_SUCCESS) {
        return r;
    }
    vl::VLStringListW xValues;
    if (const VLResult r = GetMemberFDNs(xContext, xGroupPath, xValues); r != VLR_SUCCESS && r != 16)
        return r;
    xMembers.insert(xValues.begin(), xValues.end());
    for (const auto& x : xFound) xPrimary.insert(x.GetFDN());
    return VLR_SUCCESS;
}

}  // namespace

bool VLDSGroupResultContainer::Fits(std::int32_t eKind) const {
    switch (eKind) {
        case vl::ds::ds_search_result_dn_object:
            return m_pDNs != nullptr;
        case vl::ds::ds_search_result_fdn:
        case vl::ds::ds_search_result_guid:
        case vl::ds::ds_search_result_sam_account_name:
        case vl::ds::ds_search_result_sid:
            return m_pTexts != nullptr;
        case vl::ds::ds_search_result_object_info_by_category:
        case vl::ds::ds_search_result_object_info:
            return m_pRecords != nullptr;
        default:
            return false;
    }
}

void VLDSGroupResultContainer::Clear() {
    if (m_pDNs) m_pDNs->clear();
    if (m_pTexts) m_pTexts->clear();
    if (m_pRecords) m_pRecords->clear();
}

void VLDSGroupResultContainer::Add(std::int32_t eKind, const VLDSObjectInfo& x) {
    VLStringWCHAR s;
    switch (eKind) {
        case vl::ds::ds_search_result_dn_object:
            if (m_pDNs && !x.GetFDN().empty()) m_pDNs->insert(vl::ds::VLDistinguishedName(x.GetFDN()));
            return;
        case vl::ds::ds_search_result_fdn:
            s = x.GetFDN();
            break;
        case vl::ds::ds_search_result_guid:
            s = x.GetObjectGUID();
            break;
        case vl::ds::ds_search_result_sam_account_name:
            s = x.GetSAMAccountName();
            break;
        case vl::ds::ds_search_result_sid:
            s = x.GetObjectSid();
            break;
        case vl::ds::ds_search_result_object_info_by_category:
        case vl::ds::ds_search_result_object_info:
            if (m_pRecords) m_pRecords->insert(x);
            return;
        default:
            return;
    }
    if (m_pTexts && !s.empty()) m_pTexts->insert(s);
}

VLResult GetMembersOfGroupSetEx(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath,
                                std::uint32_t nFlags, std::int32_t eResultKind, std::uint32_t nFieldMask,
                                VLDSGroupResultContainer xContainer, vl::ds::VLStringSetW& xLoopDetection) {
    const bool bOutermost = xLoopDetection.empty();
    const VLResult r = dirq::Boundary([&] {
        return MembersImpl(xContext, xGroupPath, nFlags, eResultKind, nFieldMask, xContainer, xLoopDetection);
    });
    // A failed outermost call leaves the container empty.
    if (bOutermost && !VLSucceeded(r) && r != vl::ds::VLR_DS_PARTIAL_RESULT && !xContainer.IsNull())
        xContainer.Clear();
    return r;
}

VLResult GetMembersOfGroupSet(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath,
                              std::uint32_t nFlags, vl::ds::VLStringSetW& xOut) {
    vl::ds::VLStringSetW xLoop;
    return GetMembersOfGroupSetEx(xContext, xGroupPath, nFlags, vl::ds::ds_search_result_fdn, 0, &xOut,
                                  xLoop);
}

VLResult GetMembersOfGroupList(vl::VLStringListW* pOut, vl::ds::VLDSContext& xContext,
                               const VLADsPath& xGroupPath, std::uint32_t nFlags) {
    if (pOut == nullptr) return VLR_NULL_POINTER;
    return dirq::Boundary([&]() -> VLResult {
        pOut->clear();
        vl::ds::VLStringSetW xSet;
        const VLResult r = GetMembersOfGroupSet(xContext, xGroupPath, nFlags, xSet);
        if (VLSucceeded(r) || r == vl::ds::VLR_DS_PARTIAL_RESULT)
            pOut->insert(pOut->end(), xSet.begin(), xSet.end());
        return r;
    });
}

VLResult GetGroupsOfObjectSetEx(vl::ds::VLDSContext& xContext, const VLADsPath& xObjectPath,
                                std::uint32_t nFlags, std::int32_t eResultKind, std::uint32_t nFieldMask,
                                VLDSGroupResultContainer xContainer, std::uint32_t nInheritedGroupType,
                                vl::ds::VLStringSetW& xLoopDetection) {
    return dirq::Boundary([&] {
        return GroupsImpl(xContext, xObjectPath, nFlags, eResultKind, nFieldMask, xContainer,
                          nInheritedGroupType, xLoopDetection);
    });
}

VLResult GetGroupsOfObjectSet(vl::ds::VLDSContext& xContext, const VLADsPath& xObjectPath,
                              vl::ds::VLStringSetW& xOut) {
    vl::ds::VLStringSetW xLoop;
    return GetGroupsOfObjectSetEx(xContext, xObjectPath, 0x102, vl::ds::ds_search_result_fdn, 0, &xOut, 0,
                                  xLoop);
}

VLResult GetPrimaryGroupMembers(vl::ds::VLDSContext& xContext, vl::ds::VLStringSetW& xOut,
                                const VLADsPath& xGroupPath) {
    xOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        vl::ds::VLStringSetW xPrimary;
        const VLResult r = DirectMembers(xContext, xGroupPath, xOut, xPrimary);
        if (r != VLR_SUCCESS) {
            xOut.clear();
            return r;
        }
        xOut.insert(xPrimary.begin(), xPrimary.end());
        return VLR_SUCCESS;
    });
}

VLResult GetGroupMembersAndPrimaryMembers(const VLADsPath& xGroupPath, vl::ds::VLStringSetW& xMembers,
                                          vl::ds::VLDSContext& xContext,
                                          vl::ds::VLStringSetW& xPrimaryMembers) {
    xMembers.clear();
    xPrimaryMembers.clear();
    return dirq::Boundary([&]() -> VLResult {
        const VLResult r = DirectMembers(xContext, xGroupPath, xMembers, xPrimaryMembers);
        if (r != VLR_SUCCESS) {
            xMembers.clear();
            xPrimaryMembers.clear();
        }
        return r;
    });
}

}  // namespace vl::ds_ad
