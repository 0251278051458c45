// The directory search engine: every list of directory objects comes from
// GetObjectListAsyncEx. It composes the LDAP filter, binds the search base as
// the context's identity, runs a paged search (pages of 100; unpaged where the
// caller knows the answer fits one response) and hands the
// converted rows to a row callback in batches while the search runs. From
// the forest root "[Root]" it searches every tree; below a domain it
// descends into the child domains the global catalog lists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_object_info.h"

namespace vl::ds {

// A search whose rows are incomplete: a sub-search of another tree or a
// child domain failed, so the rows delivered are only part of the answer.
// Callers must not treat missing rows as absent objects (no member is
// removed on the strength of such a result).
using vl::VLR_DS_PARTIAL_RESULT;

enum ds_object_category : std::int32_t {
    ds_object_category_any = 1,
    ds_object_category_container = 2,
    ds_object_category_user = 3,
    ds_object_category_group = 4,
    ds_object_category_deleted = 5,
    ds_object_category_computer = 6,
};

enum ds_search_scope : std::int32_t {
    ds_search_scope_base = 1,
    ds_search_scope_one_level = 2,
    ds_search_scope_subtree_all_domains = 3,
    ds_search_scope_subtree = 4,
};

enum ds_search_result : std::int32_t {
    ds_search_result_callback = 1,
    ds_search_result_dn_object = 2,
    ds_search_result_fdn = 3,
    ds_search_result_leaf_rdn = 4,
    ds_search_result_leaf_rdn_value = 5,
    ds_search_result_guid = 6,
    ds_search_result_sam_account_name = 7,
    ds_search_result_sid = 8,
    ds_search_result_upn = 9,
    ds_search_result_object_info_by_category = 10,
    ds_search_result_object_info = 11,
};

enum ds_search_event : std::int32_t {
    ds_search_event_begin = 1,
    ds_search_event_batch = 2,
    ds_search_event_end = 3,
    ds_search_event_abort = 4,
};

// Preset bits of the field mask: each stays in the mask and adds a set.
inline constexpr std::uint32_t ds_object_info_preset_user_basic = 0x4000000;    // + 0x600B72
inline constexpr std::uint32_t ds_object_info_preset_basic = 0x1000000;         // + 0x112
inline constexpr std::uint32_t ds_object_info_preset_group_basic = 0x8000000;   // + 0x700772
inline constexpr std::uint32_t ds_object_info_preset_identifiers = 0x10000000;  // + 0xFF
inline constexpr std::uint32_t ds_object_info_preset_user = 0x2000000;          // + 0x600BF2

// The row callback: (context, event, request, callback word, result kind,
// caller data) -> result; 0 and -2 let the search go on. On event 2 the rows
// of the batch are in the request's list of the result kind
// (m_xTextRows / m_xDNRows / m_xObjectInfoRows); the engine empties that list
// after the callback, so a callback may also move the rows out.
using DSObjectListCallback = VLResult (*)(VLDSContext& xContext, std::int32_t eEvent,
                                          VLDSSearchRequest& xRequest, std::int32_t nCallbackWord,
                                          std::int32_t eResultKind, void* pCallerData);

}  // namespace vl::ds

namespace vl::ds_ad {

// nOptions bit: the caller's answer is known to fit one response (at most
// DS_UNPAGED_ROWS rows, a DC's default MaxPageSize), so the search goes out
// without the paged-results control. A DC runs a paged search's filter
// again for every row it pages out: for an OR of hundreds of terms that is
// most of the search's cost.
inline constexpr std::uint32_t DS_SEARCH_UNPAGED = 0x2;
inline constexpr std::size_t DS_UNPAGED_ROWS = 1000;

// The full form. sNameOrFilter: empty, a whole filter from a trusted caller
// (first character "("), or a value for the name attribute (escaped).
// sFilter: empty or a whole filter (first character "(").
// nBatchSize: 0 means 100, -1 is invalid. bTopLevel: 1 from every caller.
VLResult GetObjectListAsyncEx(vl::ds::VLDSContext& xContext, const VLADsPath& xBase, std::int32_t eCategory,
                              std::int32_t eScope, std::uint32_t nOptions, std::uint32_t nCallerWord,
                              const VLStringWCHAR& sNameOrFilter, const VLStringWCHAR& sFilter,
                              bool bSortAtEnd, std::uint32_t nFieldMask, std::int32_t eResultKind,
                              void* pCallerData, vl::ds::DSObjectListCallback pfnCallback,
                              std::int32_t nCallbackWord, std::int32_t nBatchSize, bool bTopLevel);

// Caller word 0, top level.
VLResult GetObjectListAsyncEx(vl::ds::VLDSContext& xContext, const VLADsPath& xBase, std::int32_t eCategory,
                              std::int32_t eScope, std::uint32_t nOptions, const VLStringWCHAR& sNameOrFilter,
                              const VLStringWCHAR& sFilter, bool bSortAtEnd, std::uint32_t nFieldMask,
                              std::int32_t eResultKind, void* pCallerData,
                              vl::ds::DSObjectListCallback pfnCallback, std::int32_t nCallbackWord,
                              std::int32_t nBatchSize);

// FDN texts appended to a list (library collector, batch 100).
VLResult GetObjectListAsyncEx(vl::ds::VLDSContext& xContext, const VLADsPath& xBase, std::int32_t eCategory,
                              std::int32_t eScope, const VLStringWCHAR& sNameOrFilter,
                              const VLStringWCHAR& sFilter, vl::VLStringListW& xFDNs);

// Records (result kind 11: the mask OR FDN) appended to a list.
VLResult GetObjectListAsyncEx(vl::ds::VLDSContext& xContext, const VLADsPath& xBase, std::int32_t eCategory,
                              std::int32_t eScope, const VLStringWCHAR& sNameOrFilter,
                              const VLStringWCHAR& sFilter, std::uint32_t nFieldMask,
                              std::vector<vl::ds::VLDSObjectInfo>& xRecords);

// The filter the engine sends for these arguments (what a search with them
// would use), or 14 with an empty text when they give no valid filter.
// Exposed for callers that log or test the composition.
VLResult ComposeSearchFilter(std::int32_t eCategory, const VLStringWCHAR& sNameOrFilter,
                             const VLStringWCHAR& sFilter, VLStringWCHAR& sOut);

}  // namespace vl::ds_ad
