/*
 * Checks the syntax of an LDAP search filter without contacting a directory and, for a bad one,
 * words a message that points at the offending character. The reader walks the text once from left
 * to right and keeps the open parentheses on its own stack: an operator waits there for its
 * filters, while a comparison is read whole and closed at once. A comparison is first scanned to
 * its ')', which also proves its escapes, then split at its first '=' into a name part and a
 * value, each with its own check. The first error ends the reading.
 */
#include "common/ds/vl_ds_filter.h"

#include <vector>

namespace vl::ds {

namespace {

bool IsAlpha(char16_t c) {
    // ASCII letters only, so an accented letter in an attribute name is refused.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
bool IsHex(char16_t c) {
    return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
bool IsKeyChar(char16_t c) {
    return IsAlpha(c) || IsDigit(c) || c == u'-';
}

// The blanks libldap skips after a '(' and around the filters of a list.
bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}

// The first c in s[nBegin, nEnd), or nEnd: a search never runs past the
// item it reads, so a check costs the filter's length once.
std::size_t FindIn(const VLStringWCHAR& s, char16_t c, std::size_t nBegin, std::size_t nEnd) {
    while (nBegin < nEnd && s[nBegin] != c) ++nBegin;
    return nBegin;
}

// Positions count from 1, as a reader counts characters.
VLStringWCHAR At(std::size_t n) {
    return MakeWStringFromUInt64(n + 1);
}

// The first character of s[nBegin, nEnd) that keeps it from being a name
// (a letter, then letters, digits and '-') or a numeric OID ("1.2.840"), or
// npos when it is one. An empty range is no name: nBegin.
std::size_t BadNameChar(const VLStringWCHAR& s, std::size_t nBegin, std::size_t nEnd) {
    // Tested first because the code below reads s[nBegin] and s[nEnd - 1].
    if (nBegin == nEnd) return nBegin;
    if (IsAlpha(s[nBegin])) {
        for (std::size_t i = nBegin + 1; i < nEnd; ++i)
            if (!IsKeyChar(s[i])) return i;
        return VLStringWCHAR::npos;
    }
    if (!IsDigit(s[nBegin])) return nBegin;
    for (std::size_t i = nBegin + 1; i < nEnd; ++i) {
        const bool bDot = s[i] == u'.';
        // A dot is accepted only after a digit: in "1..2" the second dot is returned. A dot at the
        // very end passes this loop and is caught by the return below.
        if (!IsDigit(s[i]) && !(bDot && s[i - 1] != u'.')) return i;
    }
    return s[nEnd - 1] == u'.' ? nEnd - 1 : VLStringWCHAR::npos;
}

// An attribute description: a name or OID, then ";option"s.
std::size_t BadAttributeChar(const VLStringWCHAR& s, std::size_t nBegin, std::size_t nEnd) {
    // Cuts "userCertificate;binary" at the ';', checks the part before it as a name, then takes
    // one option per round. Options may hold letters, digits and '-' in any order.
    std::size_t nSemi = FindIn(s, u';', nBegin, nEnd);
    if (const std::size_t n = BadNameChar(s, nBegin, nSemi); n != VLStringWCHAR::npos) return n;
    while (nSemi < nEnd) {
        std::size_t i = nSemi + 1;
        while (i < nEnd && IsKeyChar(s[i])) ++i;
        // An empty option, as in "cn;" or "cn;;x", is blamed on the ';' before it, since there is
        // no character of its own to point at.
        if (i == nSemi + 1 || (i < nEnd && s[i] != u';')) return i == nSemi + 1 ? nSemi : i;
        nSemi = i;
    }
    return VLStringWCHAR::npos;
}

// Serves one text: a failed Read leaves entries in m_xOpen, so a second Read on the same object
// would start with a wrong depth. It refers to the caller's string, which must outlive it.
class FilterReader {
public:
    FilterReader(const VLStringWCHAR& s, std::size_t nMaxDepth) : m_s(s), m_nMaxDepth(nMaxDepth) {}

    // In "(&(a=1)(b=2))" the '(' at index 0 is pushed and '&' noted. The inner loop breaks at
    // index 2, "a=1" is read up to its ')' at 6, popped and counted for the '&'. The same happens
    // for "b=2", and the ')' at 12 then finds two filters and closes the list. The stack is empty
    // at the end of the text, so the result is true.
    bool Read(VLStringWCHAR& sWhy) {
        std::size_t n = SkipSpaces(0);
        if (n == m_s.size()) return Fail(u"the filter is empty", sWhy);
        // Comes before the test for a leading space, so text with no '(' gets the advice about
        // parentheses whether or not it is indented.
        if (m_s[n] != u'(') return Bare(n, sWhy);
        // libldap takes spaces inside a filter, not around it.
        if (n != 0) return Fail(u"the filter begins with a space: an LDAP filter begins with its '('", sWhy);
        for (;;) {
            // At a '(' that opens a filter.
            if (m_xOpen.size() == m_nMaxDepth)
                return Fail(u"the item that starts at character " + At(n) + u" is nested more than " +
                                MakeWStringFromUInt64(m_nMaxDepth) + u" deep",
                            sWhy);
            // Pushed as a comparison; the operator and its position are filled in when one
            // follows.
            m_xOpen.push_back({n, 0, 0});
            n = SkipSpaces(n + 1);
            if (n == m_s.size()) return NoClose(sWhy);
            if (m_s[n] == u'&' || m_s[n] == u'|' || m_s[n] == u'!') {
                m_xOpen.back().cOp = m_s[n];
                m_xOpen.back().nOp = n++;
            } else if (!Comparison(n, sWhy)) {
                return false;
            }
            // Close what ends here, until a list goes on with a '('.
            for (;;) {
                // Fetched anew in each round, because the pop below ends the life of the entry it
                // refers to.
                Open& x = m_xOpen.back();
                // For a comparison this block is skipped: Comparison has left n on the ')'.
                if (x.cOp != 0) {
                    // libldap takes no blank after the one filter of a '!'.
                    const bool bNotDone = x.cOp == u'!' && x.nFilters == 1;
                    // So "(&(a=1) )" is accepted, while "(!(a=1) )" fails at character 8, the
                    // space.
                    if (!bNotDone) n = SkipSpaces(n);
                    if (n == m_s.size()) return NoClose(sWhy);
                    if (m_s[n] == u'(') {
                        if (!bNotDone) break;
                        return Fail(u"the '!' at character " + At(x.nOp) + u" takes exactly one filter",
                                    sWhy);
                    }
                    if (m_s[n] != u')')
                        return Fail(u"character " + At(n) + u" is where " +
                                        (bNotDone ? u"" : u"a filter in parentheses or ") +
                                        u"the ')' of the item that starts at character " + At(x.nAt) +
                                        u" was expected",
                                    sWhy);
                    // Refuses "(&)", "(|)" and "(!)", which are otherwise well closed.
                    if (x.nFilters == 0)
                        return Fail(u"the '" + VLStringWCHAR(1, x.cOp) + u"' at character " + At(x.nOp) +
                                        u" needs a filter in parentheses after it",
                                    sWhy);
                }
                m_xOpen.pop_back();
                ++n;  // ')'
                if (m_xOpen.empty()) {
                    // The outermost item is closed, so the text must end here. What follows is
                    // told apart only to word the message: trailing blanks, a surplus ')' or other
                    // text.
                    if (n == m_s.size()) return true;
                    const std::size_t nAfter = n;
                    n = SkipSpaces(n);
                    if (n == m_s.size())
                        return Fail(
                            u"the filter ends in a space after its last ')', at character " + At(nAfter),
                            sWhy);
                    if (m_s[n] == u')')
                        return Fail(u"character " + At(n) + u" is a ')' without its '('", sWhy);
                    return Fail(u"there is text after the filter's last ')', at character " + At(n), sWhy);
                }
                // The parent is an operator, since Comparison refuses a '(' inside itself; the
                // count feeds the tests for '!' and for an empty list.
                ++m_xOpen.back().nFilters;
            }
        }
    }

private:
    // One '(' that has not met its ')'. nOp is meaningful only when cOp is not 0.
    struct Open {
        std::size_t nAt;  // its '('
        char16_t cOp;     // '&', '|', '!', or 0 for a comparison
        std::size_t nOp;
        std::size_t nFilters = 0;
    };

    // Returns false so that a check can store its reason and leave in one statement.
    static bool Fail(const VLStringWCHAR& s, VLStringWCHAR& sWhy) {
        sWhy = s;
        return false;
    }
    bool NoClose(VLStringWCHAR& sWhy) const {
        // Needs at least one open item; it names the innermost one, the first whose ')' is due.
        return Fail(u"the item that starts at character " + At(m_xOpen.back().nAt) + u" has no ')'", sWhy);
    }
    std::size_t SkipSpaces(std::size_t n) const {
        while (n < m_s.size() && IsBlank(m_s[n])) ++n;
        // May return the text's length, so callers compare with size() before they read the
        // character.
        return n;
    }

    // Text without its parentheses: what to type instead, when that is a filter.
    bool Bare(std::size_t n, VLStringWCHAR& sWhy) const {
        std::size_t nEnd = m_s.size();
        while (nEnd > n && IsBlank(m_s[nEnd - 1])) --nEnd;
        // n is at a character that is not blank, so at least that one is left between the added
        // parentheses.
        const VLStringWCHAR sWrapped = u"(" + m_s.substr(n, nEnd - n) + u")";
        VLStringWCHAR sUnused;
        // "cn=Smith" yields the advice to type "(cn=Smith)", but "cn=a)" does not, as its own ')'
        // comes before the added one. The wrapped text begins with '(', so the inner check cannot
        // come back to Bare. Its reason is dropped because its positions count in the wrapped
        // text.
        if (sWrapped.find(u'(', 1) == VLStringWCHAR::npos && sWrapped.find(u')') == sWrapped.size() - 1 &&
            CheckLDAPFilter(sWrapped, sUnused, m_nMaxDepth))
            return Fail(u"an LDAP filter is enclosed in parentheses: type " + sWrapped, sWhy);
        return Fail(u"an LDAP filter is enclosed in parentheses, and character " + At(n) + u" is not a '('",
                    sWhy);
    }

    // attribute ("=" | "~=" | ">=" | "<=") value, or attribute[:dn][:rule]:=value
    // or [:dn]:rule:=value; from n to its ')', where n is left.
    bool Comparison(std::size_t& n, VLStringWCHAR& sWhy) {
        const std::size_t nOpenAt = m_xOpen.back().nAt;
        const std::size_t nBegin = n;
        std::size_t nEnd = nBegin;
        // The first bare ')' ends the item, so a value that contains one has to write it as \29.
        for (; nEnd < m_s.size() && m_s[nEnd] != u')'; ++nEnd) {
            const char16_t c = m_s[nEnd];
            if (c == u'(')
                return Fail(u"character " + At(nEnd) + u" is a '(' inside a value (write it as \\28)", sWhy);
            if (c == u'\\') {
                if (nEnd + 2 >= m_s.size() || !IsHex(m_s[nEnd + 1]) || !IsHex(m_s[nEnd + 2]))
                    return Fail(u"the '\\' at character " + At(nEnd) +
                                    u" is not followed by two hexadecimal digits (write a '\\' as \\5c)",
                                sWhy);
                // Stops on the second digit; the loop's own increment then moves past the escape.
                nEnd += 2;
            }
        }
        if (nEnd == m_s.size()) return NoClose(sWhy);
        // The first '=' divides name and value, so "(a=b=c)" has the value "b=c".
        const std::size_t nEq = FindIn(m_s, u'=', nBegin, nEnd);
        if (nEq == nEnd)
            return Fail(u"the item that starts at character " + At(nOpenAt) + u" has no '='", sWhy);
        const char16_t cBefore = nEq > nBegin ? m_s[nEq - 1] : u'\0';
        const bool bExtensible = cBefore == u':';
        const bool bOrdered = cBefore == u'~' || cBefore == u'<' || cBefore == u'>';
        // Leaves out the first character of a two-character operator: "uid>=5" gives the name
        // "uid", not "uid>".
        const std::size_t nNameEnd = bExtensible || bOrdered ? nEq - 1 : nEq;
        if (bExtensible) {
            if (!Extensible(nBegin, nNameEnd, nOpenAt, sWhy)) return false;
        } else {
            if (nNameEnd == nBegin)
                return Fail(u"the item that starts at character " + At(nOpenAt) +
                                u" has no attribute name before its '" +
                                m_s.substr(nNameEnd, nEq + 1 - nNameEnd) + u"'",
                            sWhy);
            if (const std::size_t i = BadAttributeChar(m_s, nBegin, nNameEnd); i != VLStringWCHAR::npos)
                return Fail(u"character " + At(i) + u" cannot be part of an attribute name", sWhy);
        }
        // Only a plain '=' allows wildcards. An empty value passes, as in "(a=)".
        if (!Value(nEq + 1, nEnd, !bExtensible && !bOrdered, sWhy)) return false;
        n = nEnd;
        return true;
    }

    // attribute[:dn][:rule] or [:dn]:rule, in s[nBegin, nEnd).
    bool Extensible(std::size_t nBegin, std::size_t nEnd, std::size_t nOpenAt, VLStringWCHAR& sWhy) const {
        std::vector<std::pair<std::size_t, std::size_t>> xParts;
        for (std::size_t i = nBegin;;) {
            const std::size_t nColon = FindIn(m_s, u':', i, nEnd);
            xParts.emplace_back(i, nColon);
            if (nColon == nEnd) break;
            i = nColon + 1;
        }
        auto IsDN = [&](const std::pair<std::size_t, std::size_t>& x) {
            return x.second - x.first == 2 && (m_s[x.first] == u'd' || m_s[x.first] == u'D') &&
                   (m_s[x.first + 1] == u'n' || m_s[x.first + 1] == u'N');
        };
        const bool bAttribute = xParts[0].first != xParts[0].second;
        std::size_t iPart = 1;
        // The mark counts only directly after the attribute's place and in either case of letters;
        // what remains must be a single rule.
        if (iPart < xParts.size() && IsDN(xParts[iPart])) ++iPart;
        const bool bRule = iPart < xParts.size();
        if (!bAttribute && !bRule)
            return Fail(u"the item that starts at character " + At(nOpenAt) +
                            u" names neither an attribute nor a matching rule before its ':='",
                        sWhy);
        if (bAttribute) {
            if (const std::size_t i = BadAttributeChar(m_s, xParts[0].first, xParts[0].second);
                i != VLStringWCHAR::npos)
                return Fail(u"character " + At(i) + u" cannot be part of an attribute name", sWhy);
        }
        if (bRule) {
            const auto& [nRule, nRuleEnd] = xParts[iPart];
            if (iPart + 1 < xParts.size())
                return Fail(u"character " + At(nRuleEnd) +
                                u" is a ':' too many: an extensible match is attribute:dn:rule:=value",
                            sWhy);
            // An empty rule, as in "cn::=x", has no character to blame, so the message points at
            // the ':' before it.
            if (const std::size_t i = BadNameChar(m_s, nRule, nRuleEnd); i != VLStringWCHAR::npos)
                return Fail(
                    u"character " + At(i == nRuleEnd ? nRule - 1 : i) + u" cannot be part of a matching rule",
                    sWhy);
        }
        return true;
    }

    // The value in s[nBegin, nEnd), its escapes read already; '*' only as
    // the wildcard of '=', never two in a row.
    bool Value(std::size_t nBegin, std::size_t nEnd, bool bWildcards, VLStringWCHAR& sWhy) const {
        for (std::size_t i = nBegin; i < nEnd; ++i) {
            const char16_t c = m_s[i];
            if (c == u'\\') {
                // Skips the two digits without testing them, which is sound only because
                // Comparison has proved them. An escaped star is thus never taken for a wildcard.
                i += 2;
            } else if (c == u'*') {
                if (!bWildcards)
                    return Fail(
                        u"character " + At(i) + u" is a '*', a wildcard only '=' takes (write a '*' as \\2a)",
                        sWhy);
                if (i > nBegin && m_s[i - 1] == u'*')
                    return Fail(u"character " + At(i) + u" is a second '*' in a row", sWhy);
            } else if (c == u'\0') {
                return Fail(u"character " + At(i) + u" cannot be part of a value (write it as \\00)", sWhy);
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                // A high surrogate must be followed by a low one within the value: D83D DE00
                // passes as one character, either half alone fails. The extra step below keeps the
                // low half from being judged by itself.
                const bool bPair =
                    c <= 0xDBFF && i + 1 < nEnd && m_s[i + 1] >= 0xDC00 && m_s[i + 1] <= 0xDFFF;
                if (!bPair) return Fail(u"character " + At(i) + u" is not a valid character", sWhy);
                ++i;
            }
        }
        return true;
    }

    const VLStringWCHAR& m_s;
    const std::size_t m_nMaxDepth;
    // The filters open at the reading position, outermost first: a list,
    // not the call stack, so that no text can make the reader run deep.
    std::vector<Open> m_xOpen;
};

}  // namespace

// On success sWhy is empty, on failure it holds the reason. It must not be the filter string
// itself, which would be cleared before it is read. With nMaxDepth 2, "(&(a=1))" passes and a
// third level is refused.
bool CheckLDAPFilter(const VLStringWCHAR& sFilter, VLStringWCHAR& sWhy, std::size_t nMaxDepth) {
    sWhy.clear();
    return FilterReader(sFilter, nMaxDepth).Read(sWhy);
}

}  // namespace vl::ds
