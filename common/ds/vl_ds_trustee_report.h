// Trustee access of file-system resources: who has which rights on a file or
// folder and where they come from, from the resource up through its parent
// folders, to the share that holds it and, for a DFS path, through the DFS
// link and the namespace root.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"

namespace vl::security {

inline constexpr std::int32_t trustee_source_explicit = 1;
inline constexpr std::int32_t trustee_source_inherited = 2;
inline constexpr std::int32_t trustee_source_share = 3;

inline constexpr std::int32_t resource_kind_file = 1;
inline constexpr std::int32_t resource_kind_folder = 2;
inline constexpr std::int32_t resource_kind_share = 7;
inline constexpr std::int32_t resource_kind_dfs_link = 9;
inline constexpr std::int32_t resource_kind_dfs_folder = 10;
inline constexpr std::int32_t resource_kind_dfs_root = 11;
inline constexpr std::int32_t resource_type_fs = 19;

class VLTrusteeAccessInfo : public CComparable<VLTrusteeAccessInfo> {
public:
    void Clear() { *this = VLTrusteeAccessInfo(); }
    // Source, trustee, rights assigned, rights effective.
    std::int32_t Compare(const VLTrusteeAccessInfo& other) const override;
    bool operator<(const VLTrusteeAccessInfo& other) const { return Compare(other) < 0; }

    VLStringWCHAR m_sTrustee;
    std::set<VLStringWCHAR> m_xSecurityEquivalents;
    VLStringWCHAR m_sRightsAssigned;
    VLStringWCHAR m_sRightsEffective;
    std::int32_t m_nSource = 0;
};

class VLResourceWithTrusteeAccessInfo : public CComparable<VLResourceWithTrusteeAccessInfo> {
public:
    void Clear() { *this = VLResourceWithTrusteeAccessInfo(); }
    // Type, kind, path.
    std::int32_t Compare(const VLResourceWithTrusteeAccessInfo& other) const override;

    VLStringWCHAR m_sPath;
    std::int32_t m_nResourceType = 0;
    std::int32_t m_nResourceKind = 0;
    std::int32_t m_nProtectionLevel = 0;
    std::set<VLTrusteeAccessInfo> m_xTrustees;
    std::set<VLTrusteeAccessInfo> m_xInheritedTrustees;
};

using VLResourceTrusteeList = std::vector<VLResourceWithTrusteeAccessInfo>;

// 237 when the context's security context is not the thread's; 14 for a
// directory type other than 1 and 2 or an empty path; the existence and path
// checks' codes (28 / 53 for a missing object or one of the other kind);
// 163 when the DFS walk goes past the namespace root. A failing level is
// logged on the "Security" handle and ends the walk with 0 and the records
// gathered before it.
VLResult GetFullTrusteeListFromFSResource(VLResourceTrusteeList& xOut, vl::ds::VLDSContext& xContext,
                                          const VLStringWCHAR& sPath, bool bIsDirectory);

}  // namespace vl::security
