// The rules by which a backfill run expands the objects a request names: which
// directory search a container gets, which member expansion a group gets, and
// whether the named object itself goes into the report.
#pragma once

#include <cstdint>

#include "common/core/vl_string.h"

namespace vl::qv::event {

enum class BackfillObjectClass { User, Group, Container, Other };

// The directory search (object kind and depth values of the directory layer's
// object listing) for a named container: scope 1 kind 3, scope 2 kind 4, each
// with depth 3 under Subtree else 2; scope 3 kind 2, depth 2. False for any
// other scope (nothing is collected).
bool GetBackfillContainerSearch(std::int32_t nScope, bool bSubtree, std::int32_t& nKind,
                                std::int32_t& nDepth);

// The member-expansion flags for a named group under scope 1: 344 with nested
// members (Subtree), else 346.
std::uint32_t GetBackfillMemberFlags(bool bSubtree);

// The filter a container search gets for the mask: "(name=<mask>)" with
// every character escaped but "*" (a run of them as one), so a mask narrows
// by name and cannot add clauses of its own; empty for an empty mask.
VLStringWCHAR GetBackfillSearchFilter(const VLStringWCHAR& sMask);

// Whether the named object itself is reported: a container only with scope 3,
// a group only with scope 2, a user always, any other class unless the scope
// is 1; and the mask is empty or matches the whole naming value of the leaf
// RDN, case-insensitively.
bool KeepNamedBackfillObject(BackfillObjectClass eClass, std::int32_t nScope, const VLStringWCHAR& sMask,
                             const VLStringWCHAR& sLeafValue);

}  // namespace vl::qv::event
