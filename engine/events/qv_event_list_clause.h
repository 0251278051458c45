// The checks on the caller's parts of an event-list query. The where clause and
// the order-by text of an event-list query come from web requests and are
// placed into the SQL text as they stand, so only a small, fixed grammar is let
// through; values always travel as bound parameters.
#pragma once

#include <cstddef>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::event {

// Accepts an empty text, or comparisons of transactions columns with a `?`
// placeholder (=, <>, <, <=, >, >=, LIKE, IN (?, ...), IS [NOT] NULL) joined by
// AND, OR, NOT and parentheses. Keywords and column names are case-insensitive.
// Anything else (a literal, a quote, a subquery, a statement separator, a
// comment, an unknown column) gives VLR_INVALID_DATA. On success the number of
// placeholders goes to *pnPlaceholders when given.
VLResult ValidateEventListWhere(const VLStringWCHAR& sWhere, std::size_t* pnPlaceholders = nullptr);

// Accepts an empty text, or a comma list of transactions columns, each with an
// optional ASC or DESC. Anything else gives VLR_INVALID_DATA.
VLResult ValidateEventListOrderBy(const VLStringWCHAR& sOrderBy);

// Both checks: 0 when both texts are acceptable, else VLR_INVALID_DATA.
VLResult ValidateEventListClauses(const VLStringWCHAR& sWhere, const VLStringWCHAR& sOrderBy,
                                  std::size_t* pnPlaceholders = nullptr);

}  // namespace vl::qv::event
