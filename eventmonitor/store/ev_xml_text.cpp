/*
 * Reads single values, lists and sets out of flat XML text, writes single elements and decodes
 * hexadecimal text. The readers rest on TagHits, which looks up the four literal spellings of a
 * tag from a given position; whichever comes first decides the outcome. XMLParseToString does one
 * such lookup and feeds the number and bool readers, while ParseAll repeats it behind each element
 * for the list and set readers. No state is kept between calls, and the readers empty or zero
 * their output before they parse.
 */
#include "eventmonitor/store/ev_xml_text.h"

#include <string_view>

#include "common/core/vl_xml.h"

namespace vl {

// Because out is emptied before hex is read, the two must not be the same string. "0aFF" gives the
// bytes 0x0A and 0xFF.
VLResult HexDecode(std::string& out, const std::string& hex) {
    out.clear();
    if (hex.empty()) return VLR_SUCCESS;
    if (hex.size() % 2 != 0) return VLR_INVALID_PARAMETER;
    const auto nibble = [](char c, std::uint8_t& v) {
        if (c >= '0' && c <= '9')
            v = static_cast<std::uint8_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            v = static_cast<std::uint8_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            v = static_cast<std::uint8_t>(c - 'a' + 10);
        else
            return false;
        return true;
    };
    // Collected apart from out, so a bad digit late in the text leaves out empty and not half
    // filled.
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::uint8_t high = 0;
        std::uint8_t low = 0;
        if (!nibble(hex[i], high) || !nibble(hex[i + 1], low)) return VLR_INVALID_DATA;
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    out = std::move(bytes);
    return VLR_SUCCESS;
}

}  // namespace vl

namespace vl::qv::event_monitor {

namespace {

constexpr std::size_t npos = std::string::npos;

// The four forms of a tag, found from a position on; a missing form lies
// after every position (npos).
template <class S>
struct TagHits {
    std::size_t open, close, empty1, empty2;
    std::size_t openLen, closeLen, empty1Len, empty2Len;

    TagHits(const S& doc, const S& tag, std::size_t from) {
        using C = typename S::value_type;
        // The brackets are part of each search text, so a search for TYPE does not hit
        // "<OBJECTTYPE>". A tag with attributes matches none of the four forms.
        const S lt(1, C('<'));
        const S gt(1, C('>'));
        S sOpen = lt + tag + gt;
        S sClose = lt + S(1, C('/')) + tag + gt;
        S sEmpty1 = lt + tag + S(1, C('/')) + gt;
        S sEmpty2 = lt + tag + S(1, C(' ')) + S(1, C('/')) + gt;
        open = doc.find(sOpen, from);
        close = doc.find(sClose, from);
        empty1 = doc.find(sEmpty1, from);
        empty2 = doc.find(sEmpty2, from);
        openLen = sOpen.size();
        closeLen = sClose.size();
        empty1Len = sEmpty1.size();
        empty2Len = sEmpty2.size();
    }
    // 1 or 2 when that empty form comes before the other one and the opening tag.
    int EmptyFirst() const {
        // A missing form is npos, the largest value, so it loses each comparison without a check
        // of its own. Only the candidate itself must be tested against npos.
        if (empty1 != npos && empty1 < empty2 && empty1 < open) return 1;
        if (empty2 != npos && empty2 < empty1 && empty2 < open) return 2;
        return 0;
    }
};

// Two overloads under one name let ParseAll pick the narrow or the wide unescaping by its string
// type.
VLResult Unescape(std::string& out, const std::string& in) {
    return XMLUnescapeA(out, in);
}
VLResult Unescape(VLStringWCHAR& out, const VLStringWCHAR& in) {
    return XMLUnescape(out, in);
}

// Collects every element; Add receives the unescaped text of each.
template <class S, class AddFn>
VLResult ParseAll(const S& doc, const S& tag, AddFn add) {
    if (doc.empty() || tag.empty()) return VLR_INVALID_PARAMETER;
    std::size_t p = 0;
    for (;;) {
        const TagHits<S> h(doc, tag, p);
        const int empty = h.EmptyFirst();
        if (empty == 1) {
            add(S());
            p = h.empty1 + h.empty1Len;
            continue;
        }
        if (empty == 2) {
            add(S());
            p = h.empty2 + h.empty2Len;
            continue;
        }
        if (h.open == npos || h.open > h.empty1 || h.open > h.empty2) break;
        // A closing tag ahead of the opening one ends the walk with success, where
        // XMLParseToString returns 7. Nesting of the same tag is not followed: "<I><I>x</I></I>"
        // gives the one item "<I>x", and the closing tag left over ends the walk.
        if (h.close == npos || h.close < h.open) break;
        const std::size_t start = h.open + h.openLen;
        S value;
        const VLResult r = Unescape(value, doc.substr(start, h.close - start));
        if (VLFailed(r)) return r;
        add(std::move(value));
        p = h.close + h.closeLen;
    }
    return VLR_SUCCESS;
}

VLResult ParseNumberText(const std::string& document, const std::string& tag, std::string& text) {
    return XMLParseToString(document, tag, text, false);
}

// Takes digits only: no sign, no blanks, not empty, though leading zeros pass. value is written
// only on success. limit must be at least 9, or limit - d would wrap.
bool IsCompleteDecimal(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot overflow even with the largest 64-bit limit. With
        // limit 4294967295 and v = 429496729, a next digit 5 gives (limit - 5) / 10 = 429496729
        // and passes; a 6 gives 429496728 and is refused.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

std::string Element(const std::string& tag, const std::string& value) {
    // Escaping is off here: the callers pass only digits with an optional minus sign.
    return PutXMLElementA(value, tag, false);
}

}  // namespace

VLResult XMLParseToString(const std::string& document, const std::string& tag, std::string& out,
                          bool bUnescape) {
    out.clear();
    if (document.empty() || tag.empty()) return VLR_INVALID_PARAMETER;
    const TagHits<std::string> h(document, tag, 0);
    // An empty form in front is a found element with no text, so out stays "" and the result is
    // success. The number and bool readers then refuse that empty text.
    if (h.EmptyFirst() != 0) return VLR_SUCCESS;
    if (h.open == npos && h.close == npos && h.empty1 == npos && h.empty2 == npos) return VLR_INVALID_DATA;
    // Some form of the tag occurs, but not as a usable pair: the opening tag is missing, stands
    // behind the closing one, or is never closed.
    if (h.open == npos || h.open > h.empty1 || h.open > h.empty2 || h.open > h.close || h.close == npos)
        return 7;
    const std::size_t start = h.open + h.openLen;
    out = document.substr(start, h.close - start);
    if (bUnescape) {
        // Input and output may be the same string, because XMLUnescapeA builds its result
        // separately and moves it over at the end.
        const VLResult r = XMLUnescapeA(out, out);
        if (VLFailed(r)) {
            out.clear();
            return r;
        }
    }
    return VLR_SUCCESS;
}

VLResult XMLParseToUInt32(const std::string& document, const std::string& tag, std::uint32_t& out) {
    out = 0;
    std::string text;
    const VLResult r = ParseNumberText(document, tag, text);
    if (VLFailed(r)) return r;
    std::uint64_t v = 0;
    if (!IsCompleteDecimal(text, 0xFFFFFFFFull, v)) return VLR_INVALID_DATA;
    out = static_cast<std::uint32_t>(v);
    return VLR_SUCCESS;
}

VLResult XMLParseToUInt64(const std::string& document, const std::string& tag, std::uint64_t& out) {
    out = 0;
    std::string text;
    const VLResult r = ParseNumberText(document, tag, text);
    if (VLFailed(r)) return r;
    std::uint64_t v = 0;
    if (!IsCompleteDecimal(text, ~0ull, v)) return VLR_INVALID_DATA;
    out = v;
    return VLR_SUCCESS;
}

VLResult XMLParseToBool(const std::string& document, const std::string& tag, bool& out) {
    out = false;
    std::string text;
    const VLResult r = ParseNumberText(document, tag, text);
    if (VLFailed(r)) return r;
    std::uint64_t v = 0;
    // Numbers are tried first, so "01" reads as true and "2" is refused here without a look at the
    // words. Text that is no number, or too large for 64 bits, goes on to the word table.
    if (IsCompleteDecimal(text, ~0ull, v)) {
        if (v > 1) return VLR_INVALID_DATA;
        out = v == 1;
        return VLR_SUCCESS;
    }
    static constexpr struct {
        const char* word;
        bool value;
    } kWords[] = {{"on", true},     {"off", false}, {"true", true},
                  {"false", false}, {"yes", true},  {"no", false}};
    for (const auto& w : kWords) {
        if (CompareStringNoCase(text, w.word) == 0) {
            out = w.value;
            return VLR_SUCCESS;
        }
    }
    return VLR_INVALID_DATA;
}

VLResult XMLParseToList(const std::string& document, const std::string& tag, VLStringListA& out) {
    out.clear();
    const VLResult r = ParseAll(document, tag, [&](std::string v) { out.push_back(std::move(v)); });
    if (VLFailed(r)) out.clear();
    return r;
}

// The tag comes first and the document last, unlike in the other readers. Both have the same type,
// so swapped arguments would still compile.
VLResult XMLParseToSet(const VLStringWCHAR& tag, EventNameSet& out, const VLStringWCHAR& document) {
    out.clear();
    const VLResult r = ParseAll(document, tag, [&](VLStringWCHAR v) { out.insert(std::move(v)); });
    if (VLFailed(r)) out.clear();
    return r;
}

std::string XMLElementFromUInt32(const std::string& tag, std::uint32_t value) {
    return Element(tag, std::to_string(value));
}
std::string XMLElementFromInt32(const std::string& tag, std::int32_t value) {
    return Element(tag, std::to_string(value));
}
std::string XMLElementFromUInt64(const std::string& tag, std::uint64_t value) {
    return Element(tag, std::to_string(value));
}
std::string XMLElementFromInt64(const std::string& tag, std::int64_t value) {
    return Element(tag, std::to_string(value));
}
std::string XMLElementFromBool(const std::string& tag, bool value) {
    return Element(tag, value ? "1" : "0");
}
// Takes the value before the tag, the reverse of the other element writers, and again both are
// strings.
std::string XMLElementFromString(const std::string& value, const std::string& tag) {
    return PutXMLElementA(value, tag, true);
}

VLResult XMLUnescapeA(std::string& out, const std::string& in) {
    static constexpr struct {
        std::string_view entity;
        char c;
    } kEntities[] = {{"&lt;", '<'},   {"&gt;", '>'},    {"&amp;", '&'},
                     {"&#39;", '\''}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string result;
    result.reserve(in.size());
    const std::string_view view(in);
    // A single pass that never rereads its own output: "&amp;lt;" becomes "&lt;" and not "<".
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] != '&') {
            result.push_back(in[i++]);
            continue;
        }
        bool bFound = false;
        for (const auto& e : kEntities) {
            // substr clips at the end of the text, so a cut-off entity such as "&am" matches
            // nothing and is refused.
            if (view.substr(i, e.entity.size()) == e.entity) {
                result.push_back(e.c);
                i += e.entity.size();
                bFound = true;
                break;
            }
        }
        if (!bFound) return VLR_INVALID_DATA;
    }
    out = std::move(result);
    return VLR_SUCCESS;
}

}  // namespace vl::qv::event_monitor
