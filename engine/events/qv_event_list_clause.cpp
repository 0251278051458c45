/*
 * Checks the where and order-by texts of an event-list query without rewriting them. Tokenize
 * first cuts a text into words, symbols and placeholders, and refuses it at the first character
 * that fits none of these. WhereParser then walks the tokens of a where text by recursive descent,
 * while one loop is enough for an order-by text. Both checks match column names against the same
 * fixed list, kColumns. The number of placeholders found goes back to the caller, which can
 * compare it with the number of values it binds.
 */
#include "engine/events/qv_event_list_clause.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vl::qv::event {
namespace {

// The columns of the transactions table (dbase_DDL.sql).
constexpr std::array<std::string_view, 23> kColumns = {
    "id",
    "event_type",
    "object_guid",
    "object_fdn",
    "object_type",
    "object_sam_account_name",
    "object_netbios_domain",
    "object_create_time",
    "object_delete_time",
    "event_trigger_time",
    "next_eligible_time",
    "state",
    "event_source",
    "transaction_data",
    "object_id",
    "policy_id",
    "try_count",
    "last_state_change_time",
    "abort",
    "dependent_transaction_id",
    "has_dependent_status",
    "dependent_succeeded",
    "dependent_last_status",
};

// Digits count as word characters, so a number such as 5 becomes a Word. It gets through Tokenize
// and is refused by the grammar, which has no place for a literal.
enum class Kind { Word, Symbol, Placeholder };

struct Token {
    Kind eKind;
    std::string sText;  // words upper-cased for keywords, lower-cased copy kept in sLower
    std::string sLower;
};

bool IsWordChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Splits the text into words, the comparison and grouping symbols and `?`.
// Any other character (quotes, ';', '-', '/', '.', non-ASCII...) refuses the
// whole text.
bool Tokenize(const VLStringWCHAR& s, std::vector<Token>& vTokens) {
    std::size_t i = 0;
    while (i < s.size()) {
        const char16_t c = s[i];
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            ++i;
        } else if (IsWordChar(c)) {
            Token t{Kind::Word, {}, {}};
            while (i < s.size() && IsWordChar(s[i])) {
                // The cast to char loses nothing, because IsWordChar lets only ASCII letters,
                // digits and the underscore get here.
                const char a = static_cast<char>(s[i]);
                t.sText += (a >= 'a' && a <= 'z') ? static_cast<char>(a - 'a' + 'A') : a;
                t.sLower += (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
                ++i;
            }
            vTokens.push_back(std::move(t));
        } else if (c == u'?') {
            vTokens.push_back({Kind::Placeholder, "?", "?"});
            ++i;
        } else if (c == u'(' || c == u')' || c == u',' || c == u'=') {
            vTokens.push_back({Kind::Symbol, std::string(1, static_cast<char>(c)), {}});
            ++i;
        } else if (c == u'<' || c == u'>') {
            std::string sOp(1, static_cast<char>(c));
            // Joins <=, <> and >= into one token, so ParseTest can compare whole operators. With a
            // space inside, as in "< =", they stay two tokens and the test fails for want of a
            // placeholder.
            if (i + 1 < s.size() && (s[i + 1] == u'=' || (c == u'<' && s[i + 1] == u'>'))) {
                sOp += static_cast<char>(s[i + 1]);
                ++i;
            }
            vTokens.push_back({Kind::Symbol, sOp, {}});
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

bool IsColumn(const Token& t) {
    if (t.eKind != Kind::Word) {
        return false;
    }
    for (std::string_view sColumn : kColumns) {
        // Compares the lower-cased copy, as kColumns is all lower case: "Event_Type" matches
        // "event_type".
        if (t.sLower == sColumn) {
            return true;
        }
    }
    return false;
}

// A recursive-descent check of the where grammar:
//   or   := and ( OR and )*
//   and  := not ( AND not )*
//   not  := NOT not | '(' or ')' | column test
//   test := op ? | LIKE ? | IN ( ? {, ?} ) | IS [NOT] NULL
class WhereParser {
public:
    // Keeps a reference, not a copy, so the token vector must outlive the parser.
    explicit WhereParser(const std::vector<Token>& vTokens) : m_vTokens(vTokens) {}

    // Tokens left over after a complete expression refuse the text: "id = ? state" stops after the
    // placeholder at position 3 of 4.
    bool Parse() { return ParseOr(0) && m_nPos == m_vTokens.size(); }
    std::size_t Placeholders() const { return m_nPlaceholders; }

private:
    // Deep nesting is refused rather than risk the stack on hostile input.
    static constexpr int kMaxDepth = 64;

    bool AtWord(const char* pszWord) const {
        return m_nPos < m_vTokens.size() && m_vTokens[m_nPos].eKind == Kind::Word &&
               m_vTokens[m_nPos].sText == pszWord;
    }
    bool AtSymbol(const char* pszSymbol) const {
        return m_nPos < m_vTokens.size() && m_vTokens[m_nPos].eKind == Kind::Symbol &&
               m_vTokens[m_nPos].sText == pszSymbol;
    }
    // The one place where placeholders are counted, so the count always equals the number of `?`
    // tokens consumed.
    bool TakePlaceholder() {
        if (m_nPos < m_vTokens.size() && m_vTokens[m_nPos].eKind == Kind::Placeholder) {
            ++m_nPos;
            ++m_nPlaceholders;
            return true;
        }
        return false;
    }

    // Depth grows by one for each open parenthesis or NOT, not for each OR or AND. 64 nested
    // parentheses reach depth 64 and pass; the 65th is refused.
    bool ParseOr(int nDepth) {
        if (nDepth > kMaxDepth || !ParseAnd(nDepth)) {
            return false;
        }
        while (AtWord("OR")) {
            ++m_nPos;
            if (!ParseAnd(nDepth)) {
                return false;
            }
        }
        return true;
    }

    bool ParseAnd(int nDepth) {
        if (!ParseNot(nDepth)) {
            return false;
        }
        // AND is consumed below ParseOr, so it binds tighter than OR, as in SQL.
        while (AtWord("AND")) {
            ++m_nPos;
            if (!ParseNot(nDepth)) {
                return false;
            }
        }
        return true;
    }

    bool ParseNot(int nDepth) {
        if (nDepth > kMaxDepth) {
            return false;
        }
        if (AtWord("NOT")) {
            ++m_nPos;
            // NOT recurses with a greater depth, so a long chain of NOT words meets the same limit
            // as nested parentheses.
            return ParseNot(nDepth + 1);
        }
        if (AtSymbol("(")) {
            ++m_nPos;
            if (!ParseOr(nDepth + 1) || !AtSymbol(")")) {
                return false;
            }
            ++m_nPos;
            return true;
        }
        // The left side of a test must be a known column; a placeholder or a number there refuses
        // the text.
        if (m_nPos >= m_vTokens.size() || !IsColumn(m_vTokens[m_nPos])) {
            return false;
        }
        ++m_nPos;
        return ParseTest();
    }

    bool ParseTest() {
        // The order of the operators does not matter, because AtSymbol compares the whole token:
        // "<" does not match a "<=" token.
        for (const char* pszOp : {"=", "<>", "<", "<=", ">", ">="}) {
            if (AtSymbol(pszOp)) {
                ++m_nPos;
                return TakePlaceholder();
            }
        }
        if (AtWord("LIKE")) {
            ++m_nPos;
            return TakePlaceholder();
        }
        if (AtWord("IN")) {
            ++m_nPos;
            if (!AtSymbol("(")) {
                return false;
            }
            ++m_nPos;
            // At least one placeholder is required, so "IN ()" is refused, and so is a trailing
            // comma as in "IN (?,)".
            if (!TakePlaceholder()) {
                return false;
            }
            while (AtSymbol(",")) {
                ++m_nPos;
                if (!TakePlaceholder()) {
                    return false;
                }
            }
            if (!AtSymbol(")")) {
                return false;
            }
            ++m_nPos;
            return true;
        }
        if (AtWord("IS")) {
            ++m_nPos;
            if (AtWord("NOT")) {
                ++m_nPos;
            }
            if (!AtWord("NULL")) {
                return false;
            }
            ++m_nPos;
            return true;
        }
        return false;
    }

    const std::vector<Token>& m_vTokens;
    std::size_t m_nPos = 0;
    std::size_t m_nPlaceholders = 0;
};

}  // namespace

// The count is written only on success. For "state = ? AND id IN (?, ?)" it is 3.
VLResult ValidateEventListWhere(const VLStringWCHAR& sWhere, std::size_t* pnPlaceholders) {
    std::vector<Token> vTokens;
    if (!Tokenize(sWhere, vTokens)) {
        return VLR_INVALID_DATA;
    }
    std::size_t nPlaceholders = 0;
    // A text without tokens skips the parser, which would refuse it for lack of a column, and
    // counts zero placeholders.
    if (!vTokens.empty()) {
        WhereParser xParser(vTokens);
        if (!xParser.Parse()) {
            return VLR_INVALID_DATA;
        }
        nPlaceholders = xParser.Placeholders();
    }
    if (pnPlaceholders != nullptr) {
        *pnPlaceholders = nPlaceholders;
    }
    return VLR_SUCCESS;
}

// Each pass takes a column, an optional direction and a comma. "id DESC, state" takes id, DESC and
// the comma, then state, and ends. "id DESC ASC" fails, as ASC stands where a comma must be.
VLResult ValidateEventListOrderBy(const VLStringWCHAR& sOrderBy) {
    std::vector<Token> vTokens;
    if (!Tokenize(sOrderBy, vTokens)) {
        return VLR_INVALID_DATA;
    }
    std::size_t nPos = 0;
    while (nPos < vTokens.size()) {
        if (!IsColumn(vTokens[nPos])) {
            return VLR_INVALID_DATA;
        }
        ++nPos;
        if (nPos < vTokens.size() && vTokens[nPos].eKind == Kind::Word &&
            (vTokens[nPos].sText == "ASC" || vTokens[nPos].sText == "DESC")) {
            ++nPos;
        }
        if (nPos == vTokens.size()) {
            break;
        }
        // Another column must follow a comma.
        if (vTokens[nPos].eKind != Kind::Symbol || vTokens[nPos].sText != "," || nPos + 1 == vTokens.size()) {
            return VLR_INVALID_DATA;
        }
        ++nPos;
    }
    return VLR_SUCCESS;
}

VLResult ValidateEventListClauses(const VLStringWCHAR& sWhere, const VLStringWCHAR& sOrderBy,
                                  std::size_t* pnPlaceholders) {
    // The where text is checked first. When only the order-by text is refused, the count has
    // already been written, so the caller must look at the result before using it.
    const VLResult nResult = ValidateEventListWhere(sWhere, pnPlaceholders);
    if (nResult != VLR_SUCCESS) {
        return nResult;
    }
    return ValidateEventListOrderBy(sOrderBy);
}

}  // namespace vl::qv::event
