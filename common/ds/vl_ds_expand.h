// Group membership expansion: the members of a group (from member and from
// the accounts whose primary group it is), optionally with nested groups
// expanded, and the groups of an object (from memberOf and its primary
// group), optionally nested. Nesting may loop; every group is expanded once
// per outermost call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds {

// The flag word of both expansions (valid bits 0xC00037CF).
enum ds_group_expand_flags : std::uint32_t {
    ds_group_expand_no_primary_members =
        0x1,  // members: no search by primary group; groups: starting groups not kept
    ds_group_expand_no_nesting = 0x2,
    ds_group_expand_no_users = 0x4,
    ds_group_expand_no_member_groups = 0x8,  // kept out of the result, still expanded
    ds_group_expand_skip_distribution = 0x40,
    ds_group_expand_skip_security = 0x80,
    ds_group_expand_no_primary_group = 0x100,
    ds_group_expand_no_member_attribute_accounts = 0x200,  // groups: memberOf not read
    ds_group_expand_no_computers = 0x400,
    ds_group_expand_skip_domain_users = 0x1000,      // primaryGroupToken 513
    ds_group_expand_skip_domain_computers = 0x2000,  // primaryGroupToken 512
    ds_group_expand_fail_on_error = 0x40000000,
    ds_group_expand_distribution_context = 0x80000000,
};
inline constexpr std::uint32_t DS_GROUP_EXPAND_VALID_FLAGS = 0xC00037CF;

using VLStringSetW = std::set<vl::VLStringWCHAR>;  // ordinal UTF-16 order
using VLDSObjectInfoSet = std::set<VLDSObjectInfo>;
using VLDistinguishedNameSet = std::set<VLDistinguishedName>;

}  // namespace vl::ds

namespace vl::ds_ad {

// The caller's container of a recursive expansion; it must fit the result
// kind: DN objects for kind 2, texts for 3, 6, 7 and 8, records for 10 and 11.
class VLDSGroupResultContainer {
public:
    VLDSGroupResultContainer(std::nullptr_t) {}                                 // NOLINT: a missing container
    VLDSGroupResultContainer(vl::ds::VLDistinguishedNameSet* p) : m_pDNs(p) {}  // NOLINT
    VLDSGroupResultContainer(vl::ds::VLStringSetW* p) : m_pTexts(p) {}          // NOLINT
    VLDSGroupResultContainer(vl::ds::VLDSObjectInfoSet* p) : m_pRecords(p) {}   // NOLINT

    bool IsNull() const { return m_pDNs == nullptr && m_pTexts == nullptr && m_pRecords == nullptr; }
    // Whether the container is of the kind's type.
    bool Fits(std::int32_t eKind) const;
    void Clear();
    // Adds the record's entry of the kind (nothing for an empty field).
    void Add(std::int32_t eKind, const vl::ds::VLDSObjectInfo& x);

private:
    vl::ds::VLDistinguishedNameSet* m_pDNs = nullptr;
    vl::ds::VLStringSetW* m_pTexts = nullptr;
    vl::ds::VLDSObjectInfoSet* m_pRecords = nullptr;
};

// The members of a group. Without the fail-on-error flag a member that
// cannot be read, or a nested group whose expansion fails, is skipped with a
// warning and the call returns 308 (a partial result, the container filled
// with what was found): no caller may remove members on the strength of it.
VLResult GetMembersOfGroupSetEx(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath,
                                std::uint32_t nFlags, std::int32_t eResultKind, std::uint32_t nFieldMask,
                                VLDSGroupResultContainer xContainer, vl::ds::VLStringSetW& xLoopDetection);
VLResult GetMembersOfGroupSet(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath,
                              std::uint32_t nFlags, vl::ds::VLStringSetW& xOut);
VLResult GetMembersOfGroupList(vl::VLStringListW* pOut, vl::ds::VLDSContext& xContext,
                               const VLADsPath& xGroupPath, std::uint32_t nFlags);

// The groups of an object. The outermost caller passes 0 as the inherited
// group type and an empty loop-detection set.
VLResult GetGroupsOfObjectSetEx(vl::ds::VLDSContext& xContext, const VLADsPath& xObjectPath,
                                std::uint32_t nFlags, std::int32_t eResultKind, std::uint32_t nFieldMask,
                                VLDSGroupResultContainer xContainer, std::uint32_t nInheritedGroupType,
                                vl::ds::VLStringSetW& xLoopDetection);
// Flags 0x102, kind 3: the DN texts of the object's memberOf.
VLResult GetGroupsOfObjectSet(vl::ds::VLDSContext& xContext, const VLADsPath& xObjectPath,
                              vl::ds::VLStringSetW& xOut);

// The direct members of a group: member values and the accounts whose
// primary group it is, in one set or in two.
VLResult GetPrimaryGroupMembers(vl::ds::VLDSContext& xContext, vl::ds::VLStringSetW& xOut,
                                const VLADsPath& xGroupPath);
VLResult GetGroupMembersAndPrimaryMembers(const VLADsPath& xGroupPath, vl::ds::VLStringSetW& xMembers,
                                          vl::ds::VLDSContext& xContext,
                                          vl::ds::VLStringSetW& xPrimaryMembers);

}  // namespace vl::ds_ad
