// The pure rules of the event processor: the retry back-off and the checks on
// the caller's parts of an event-list query (refused texts never reach SQL).
#include <gtest/gtest.h>

#include <cstddef>

#include "common/core/vl_string.h"
#include "engine/events/qv_event_list_clause.h"
#include "engine/events/qv_event_retry.h"

namespace {

using vl::VLR_INVALID_DATA;
using vl::VLR_SUCCESS;
using vl::VLResult;
using vl::VLStringWCHAR;
using namespace vl::qv::event;

TEST(EventRetryDelay, ByLastErrorAndTryCount) {
    struct Case {
        VLResult nLastError;
        std::int64_t nTryCount;
        std::int32_t nDelay;
    };
    // The rows with last error 15 sit on both sides of each step: going from 2 to 3 tries raises
    // the delay from 5 to 30, 9 to 10 raises it to 300, 19 to 20 to 600, and 49 to 50 to 3600. A
    // count of -1 shares the lowest band with 0, and a count of 1000000 still gives 3600, so the
    // delay stops growing there.
    const Case aCases[] = {
        {VLR_AGENT_BUSY, 0, 20},
        {VLR_AGENT_BUSY, 60, 20},  // busy wins over the count
        {0, -1, 5},
        {15, 0, 5},
        {15, 1, 5},
        {15, 2, 5},
        {15, 3, 30},
        {15, 9, 30},
        {15, 10, 300},
        {15, 19, 300},
        {15, 20, 600},
        {15, 49, 600},
        {15, 50, 3600},
        {15, 1000000, 3600},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(GetRetryDelayFor(c.nLastError, c.nTryCount), c.nDelay)
            << "last error " << c.nLastError << ", try count " << c.nTryCount;
    }
}

TEST(EventListClause, WhereAcceptedAndRefused) {
    struct Case {
        const char16_t* pszWhere;
        bool bAccepted;
        // The number of ? marks expected in an accepted clause; the 0 in refused rows is not
        // compared.
        std::size_t nPlaceholders;
    };
    // Accepted rows fix the grammar: a known column on the left, in either case, and values given
    // only as ?. Blank text is valid and holds no placeholders. The count runs through nested
    // groups, so the NOT row with its inner parentheses gives 3. Several refused rows are valid
    // SQL, such as the quoted column name or the trailing comment, and must still be turned down.
    const Case aCases[] = {
        {u"", true, 0},
        {u"   ", true, 0},
        {u"state = ?", true, 1},
        {u"STATE=? AND event_type<>?", true, 2},
        {u"id < ? OR id <= ? OR id > ? OR id >= ?", true, 4},
        {u"object_fdn LIKE ?", true, 1},
        {u"event_type IN (?, ?,?)", true, 3},
        {u"dependent_transaction_id IS NULL", true, 0},
        {u"policy_id is not null", true, 0},
        {u"NOT (state = ? OR (abort = ? AND NOT try_count > ?))", true, 3},
        {u"state = 1", false, 0},                            // a literal
        {u"object_fdn = 'x'", false, 0},                     // a quoted literal
        {u"state = ?; DROP TABLE transactions", false, 0},   // a second statement
        {u"id IN (SELECT id FROM transactions)", false, 0},  // a subquery
        {u"nosuch = ?", false, 0},                           // an unknown column
        {u"agent_name = ?", false, 0},                       // not a table column
        {u"state = ? -- comment", false, 0},
        {u"state = ? /* c */", false, 0},
        {u"\"state\" = ?", false, 0},
        {u"transactions.state = ?", false, 0},
        {u"state = ? AND", false, 0},
        {u"(state = ?", false, 0},
        {u"state = ?)", false, 0},
        {u"state ?", false, 0},
        {u"state = state", false, 0},
        {u"event_type IN ()", false, 0},
        {u"event_type IN (?,)", false, 0},
        {u"state IS ?", false, 0},
        {u"? = state", false, 0},
        {u"state = ? OR 1", false, 0},
        {u"state = ? \u00a0", false, 0},  // non-ASCII
    };
    for (const Case& c : aCases) {
        // 99 matches no expected count, so it shows whether the call wrote its output: an accepted
        // clause without placeholders must replace it with 0.
        std::size_t nPlaceholders = 99;
        const VLResult nResult = ValidateEventListWhere(c.pszWhere, &nPlaceholders);
        EXPECT_EQ(nResult, c.bAccepted ? VLR_SUCCESS : VLR_INVALID_DATA) << vl::MakeUTF8String(c.pszWhere);
        if (c.bAccepted) {
            EXPECT_EQ(nPlaceholders, c.nPlaceholders) << vl::MakeUTF8String(c.pszWhere);
        } else {
            EXPECT_EQ(nPlaceholders, 99u) << "output left alone on refusal";
        }
    }
}

// The groups are never closed, so the text is malformed at any depth. What matters is that 100000
// levels come back as an ordinary refusal, where a parser recursing once per level without a limit
// could exhaust the stack.
TEST(EventListClause, DeepNestingIsRefusedNotOverflowed) {
    VLStringWCHAR sWhere;
    for (int i = 0; i < 100000; ++i) {
        sWhere += u"NOT (";
    }
    EXPECT_EQ(ValidateEventListWhere(sWhere), VLR_INVALID_DATA);
}

TEST(EventListClause, OrderByAcceptedAndRefused) {
    struct Case {
        const char16_t* pszOrderBy;
        bool bAccepted;
    };
    // Each item is a known column with at most one direction, in either case, and commas may stand
    // only between items. A column position such as 1 and a COLLATE suffix are refused although
    // SQL itself allows them.
    const Case aCases[] = {
        {u"", true},
        {u"id", true},
        {u"ID DESC", true},
        {u"state asc, id desc", true},
        {u"event_type,object_fdn,id", true},
        {u"id; DROP TABLE transactions", false},
        {u"id,", false},
        {u",id", false},
        {u"id DESC DESC", false},
        {u"id id", false},
        {u"nosuch", false},
        {u"1", false},
        {u"(SELECT 1)", false},
        {u"id COLLATE NOCASE", false},
        {u"'id'", false},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(ValidateEventListOrderBy(c.pszOrderBy), c.bAccepted ? VLR_SUCCESS : VLR_INVALID_DATA)
            << vl::MakeUTF8String(c.pszOrderBy);
    }
    // The combined check passes only when both clauses do. The two refusals below each break one
    // clause and keep the other valid, so skipping either check would fail a line.
    EXPECT_EQ(ValidateEventListClauses(u"state = ?", u"id DESC"), VLR_SUCCESS);
    EXPECT_EQ(ValidateEventListClauses(u"state = ?", u"id;"), VLR_INVALID_DATA);
    EXPECT_EQ(ValidateEventListClauses(u"state = 1", u"id"), VLR_INVALID_DATA);
}

}  // namespace
