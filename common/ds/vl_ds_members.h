// Group membership writes: one member at a time, or batches of up to 1000
// members written with one modify request each. Who is a member is decided
// on parsed DNs (RDN values compared without regard to case, escapes
// resolved), never on the spelling of the text, and every requested member
// that could not be written is reported with its result.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"

namespace vl::ds_ad {

inline constexpr VLResult VLR_VALUE_TOO_LARGE = 302;
inline constexpr VLResult VLR_DS_PRIMARY_GROUP_MEMBER = 305;

// Members per batch at most.
inline constexpr std::size_t DS_MEMBER_BATCH_MAX = 1000;

using VLDSMemberSet = std::set<VLStringWCHAR>;
using VLDSMemberResultMap = std::map<VLStringWCHAR, VLResult>;

// Adds one member. 0 also when it is listed already or the group is its
// primary group (nothing is written then).
VLResult GroupMemberAdd(vl::ds::VLDSContext& xContext, const VLADsPath& xMemberPath,
                        const VLADsPath& xGroupPath);
// Removes one member; 305 when the group is only its primary group; 0 when
// it is not a member.
VLResult GroupMemberRemove(vl::ds::VLDSContext& xContext, const VLADsPath& xMemberPath,
                           const VLADsPath& xGroupPath);

// Batches: 302 for more than 1000 members (nothing written). The members not
// yet in the group are appended in one request; when that fails each is
// appended alone. The map gets one entry per member that is not a member
// afterwards (its result); 0 once the write was tried.
VLResult GroupMembersAdd(const VLDSMemberSet& xMembers, vl::ds::VLDSContext& xContext,
                         const VLADsPath& xGroupPath, VLDSMemberResultMap& xFailures);
// The members listed in "member" are deleted in one request (each alone when
// that fails); a member by primary group only gets 305; a member that is not
// in the group needs no change. The map gets one entry per requested member
// that is still a member afterwards.
VLResult GroupMembersRemove(const VLDSMemberSet& xMembers, vl::ds::VLDSContext& xContext,
                            const VLADsPath& xGroupPath, VLDSMemberResultMap& xFailures);

}  // namespace vl::ds_ad
