/*
 * Matches text against wildcard patterns for narrow and wide strings through one set of templates.
 * The public functions choose the case rule and whether the whole text must be covered; MatchAny
 * lowers case and cuts the pattern into alternatives, and MatchAlternative walks one of them with
 * a single point of return for the last star.
 */
#include "common/core/vl_wildcard.h"

#include <string_view>

namespace vl {

namespace {

template <class C>
C EscapeMeaning(C c) {
    switch (c) {
        case C('a'):
            return C(0x07);
        case C('b'):
            return C(0x08);
        case C('f'):
            return C(0x0C);
        case C('n'):
            return C(0x0A);
        case C('r'):
            return C(0x0D);
        case C('t'):
            return C(0x09);
        case C('v'):
            return C(0x0B);
        default:
            return c;
    }
}

// One alternative against the text. With bWhole the alternative must cover
// the entire text; otherwise a match of any prefix of the text suffices.
template <class C>
bool MatchAlternative(std::basic_string_view<C> a, std::basic_string_view<C> t, bool bWhole) {
    // p and ti are the positions in pattern and text. s is where the last star's run ends for now,
    // and r is the pattern position after that star. Going back to the last star alone is enough,
    // and it keeps the work within about text length times pattern length.
    std::size_t p = 0, ti = 0, s = 0, r = 0;
    bool star = false;
    for (;;) {
        if (p >= a.size()) {
            if (!bWhole || ti == t.size()) return true;
            // Whole match: text left over; let the last star take one more.
            if (!star || s >= t.size()) return false;
            // For "*ab" on "abab" the first "ab" uses up the pattern with two characters left, so
            // the star grows until the second "ab" fits.
            ++s;
            ti = s;
            p = r;
            continue;
        }
        const C pc = a[p];
        if (pc == C('*')) {
            star = true;
            s = ti;
            r = p + 1;
            ++p;
            continue;
        }
        if (pc == C('?')) {
            if (ti >= t.size()) return false;
            ++ti;
            ++p;
            continue;
        }
        C want = pc;
        std::size_t step = 1;
        if (pc == C('\\')) {
            if (p + 1 >= a.size()) return false;  // lone trailing backslash
            want = EscapeMeaning(a[p + 1]);
            step = 2;
        }
        // A longer star would leave even less text, so there is no point in going back.
        if (ti >= t.size()) return false;
        if (want == t[ti]) {
            ++ti;
            p += step;
        } else if (star) {
            ++s;
            ti = s;
            p = r;
        } else {
            return false;
        }
    }
}

// Cuts the pattern at every '|' (a backslash does not protect it) and tries
// the non-empty alternatives in order.
template <class C, class Lower>
bool MatchAny(const std::basic_string<C>& text, const std::basic_string<C>& pattern, bool bIgnoreCase,
              bool bWhole, Lower lower) {
    if (text.empty() || pattern.empty()) return false;
    std::basic_string<C> t(text);
    std::basic_string<C> alt;
    if (bIgnoreCase)
        for (C& c : t) c = lower(c);
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t bar = pattern.find(C('|'), start);
        if (bar == std::basic_string<C>::npos) bar = pattern.size();
        // An empty alternative has to be skipped: under the prefix rule MatchAlternative would
        // accept it for any text.
        if (bar > start) {
            alt.assign(pattern, start, bar - start);
            if (bIgnoreCase)
                for (C& c : alt) c = lower(c);
            if (MatchAlternative<C>(alt, t, bWhole)) return true;
        }
        start = bar + 1;
    }
    return false;
}

}  // namespace

bool WildcardMatch(const std::string& text, const std::string& pattern) {
    return MatchAny(text, pattern, true, false, ToLowerA);
}

bool WildcardMatchW(const VLStringWCHAR& text, const VLStringWCHAR& pattern, bool bIgnoreCase) {
    return MatchAny(text, pattern, bIgnoreCase, false, ToLowerW);
}

bool WildcardMatchWhole(const std::string& text, const std::string& pattern) {
    return MatchAny(text, pattern, true, true, ToLowerA);
}

bool WildcardMatchWholeW(const VLStringWCHAR& text, const VLStringWCHAR& pattern, bool bIgnoreCase) {
    return MatchAny(text, pattern, bIgnoreCase, true, ToLowerW);
}

}  // namespace vl
