/*
 * Reads and writes single XML elements by plain text search; there is no parser, so attributes and
 * nesting are not interpreted. Readers go through FindElement, which classifies the earliest
 * opening form of a tag, then cut out the text, unescape it on request and convert it to a number
 * or flag. Writers build one element from a value, with optional layout and escaping. Further
 * functions find delimiters and split texts at them. Wide and narrow strings share most of the
 * templates, and no state is kept between calls.
 */
#include "common/core/vl_xml.h"

#include <string_view>

namespace vl {

namespace {

// Widens one character at a time, which is right for the ASCII markup passed to it but would not
// be for UTF-8 text.
template <class S>
S Literal(const char* text) {
    S out;
    for (; *text != '\0'; ++text) out.push_back(static_cast<typename S::value_type>(*text));
    return out;
}

// The four forms of a tag. The three opening forms share the prefix "<tag".
template <class S>
struct TagForms {
    S prefix, close;
    explicit TagForms(const S& tag)
        : prefix(Literal<S>("<") + tag), close(Literal<S>("</") + tag + Literal<S>(">")) {}
};

// Outcome of one search step at a start offset.
enum class Found { EmptyForm, EmptySpacedForm, Element, NotFound, Malformed };

// Offsets count from the start of the searched text, not from the search's starting point. For
// NotFound and Malformed they stay 0 and mean nothing.
struct Match {
    Found kind = Found::NotFound;
    std::size_t begin = 0;       // start of the element's first tag
    std::size_t innerBegin = 0;  // inner text (Element only)
    std::size_t innerEnd = 0;
    std::size_t end = 0;  // one past the element
};

// The shared first-occurrence rule, searching from `from`: the earliest of
// "<tag>", "<tag/>" and "<tag />" decides; an element needs its first
// "</tag>" after its opening tag; a lone or leading "</tag>" is malformed.
// One walk over the "<tag" prefixes finds the earliest opening form (the
// record readers call this for every field, so four scans to the end of the
// text, one per form, cost most of a posted batch's reading).
template <class S>
Match FindElement(const S& xml, const TagForms<S>& forms, std::size_t from) {
    using C = typename S::value_type;
    Match m;
    // The prefix "<id" also begins "<idx>", so a hit counts only if one of the three endings
    // follows it; otherwise the walk goes on one character further.
    for (std::size_t p = xml.find(forms.prefix, from); p != S::npos; p = xml.find(forms.prefix, p + 1)) {
        const std::size_t q = p + forms.prefix.size();
        // The bounds check makes a text cut off right after "<tag" read as no match instead of
        // reading past its end.
        const auto at = [&](std::size_t i, char c) { return i < xml.size() && xml[i] == static_cast<C>(c); };
        if (at(q, '>')) {
            // The search for the closing tag starts at from, not after the opening tag, so that a
            // stray one in front is noticed: in "</a><a>x</a>" it is found at 0, before the
            // opening tag at 4, and the result is Malformed. The first closing tag ends the
            // element, so "<a><a>x</a></a>" has the inner text "<a>x".
            const std::size_t pClose = xml.find(forms.close, from);
            if (pClose == S::npos || pClose < p) {
                m.kind = Found::Malformed;
                return m;
            }
            m.kind = Found::Element;
            m.begin = p;
            m.innerBegin = q + 1;
            m.innerEnd = pClose;
            m.end = pClose + forms.close.size();
            return m;
        }
        if (at(q, '/') && at(q + 1, '>')) {
            m.kind = Found::EmptyForm;
            m.begin = p;
            m.end = q + 2;
            return m;
        }
        if (at(q, ' ') && at(q + 1, '/') && at(q + 2, '>')) {
            m.kind = Found::EmptySpacedForm;
            m.begin = p;
            m.end = q + 3;
            return m;
        }
    }
    // No opening form is left; a closing tag on its own is what separates Malformed from NotFound.
    m.kind = xml.find(forms.close, from) == S::npos ? Found::NotFound : Found::Malformed;
    return m;
}

template <class S>
VLResult GetElementImpl(const S& xml, const S& tag, S& value, bool keepTags) {
    // value must not be the same object as xml or tag, since it is emptied before they are read.
    value.clear();
    if (xml.empty() || tag.empty()) return VLR_INVALID_PARAMETER;
    const TagForms<S> forms(tag);
    const Match m = FindElement(xml, forms, 0);
    switch (m.kind) {
        case Found::EmptyForm:
        case Found::EmptySpacedForm:
            if (keepTags) value = xml.substr(m.begin, m.end - m.begin);
            // An empty element is a success with empty text, while a missing one gives
            // VLR_INVALID_DATA; callers can tell the two apart by the result code.
            return VLR_SUCCESS;
        case Found::Element:
            value = keepTags ? xml.substr(m.begin, m.end - m.begin)
                             : xml.substr(m.innerBegin, m.innerEnd - m.innerBegin);
            return VLR_SUCCESS;
        case Found::NotFound:
            return VLR_INVALID_DATA;
        case Found::Malformed:
        default:
            return 7;  // The record data is invalid.
    }
}

// Collects the elements from left to right, appending to values, so the callers clear the list and
// refuse an empty text or tag first. A malformed rest ends the list just as a missing element
// does: "<a>1</a><a>2" gives the one item "1" and success.
template <class S, class L>
VLResult GetElementListImpl(const S& xml, const S& tag, L& values, bool unescape, bool keepTags) {
    std::size_t from = 0;
    const TagForms<S> forms(tag);
    for (;;) {
        const Match m = FindElement(xml, forms, from);
        if (m.kind == Found::EmptyForm || m.kind == Found::EmptySpacedForm) {
            values.push_back(keepTags ? xml.substr(m.begin, m.end - m.begin) : S());
        } else if (m.kind == Found::Element) {
            S item = keepTags ? xml.substr(m.begin, m.end - m.begin)
                              : xml.substr(m.innerBegin, m.innerEnd - m.innerBegin);
            // XMLUnescape takes wide text, so this branch must not be compiled for narrow strings;
            // the narrow caller passes false for unescape.
            if constexpr (std::is_same_v<S, VLStringWCHAR>) {
                if (unescape) {
                    const VLResult r = XMLUnescape(item, item);
                    if (r != VLR_SUCCESS) {
                        // One unreadable entity discards the items gathered so far, so a caller
                        // does not get a partial list together with an error.
                        values.clear();
                        return r;
                    }
                }
            }
            values.push_back(std::move(item));
        } else {
            return VLR_SUCCESS;
        }
        // The search goes on after the whole element, so an element of the same name inside one
        // already taken is not listed separately. The end lies beyond the start, which guarantees
        // progress.
        from = m.end;
    }
}

// The entity that stands for a character in escaped text, or null.
template <class C>
const char* EntityFor(C c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '\'':
            return "&#39;";
        case '"':
            return "&quot;";
        default:
            return nullptr;
    }
}

// How much longer the escaped text is than the text.
template <class S>
std::size_t EscapeGrowth(const S& in) {
    std::size_t n = 0;
    for (const auto c : in) {
        // The entity replaces one character, hence the minus 1: "a<b" grows by 3 to the six
        // characters of "a&lt;b".
        if (const char* entity = EntityFor(c)) n += std::char_traits<char>::length(entity) - 1;
    }
    return n;
}

// Appends the escaped text, sized once; the runs between entities are
// copied whole (event records carry markup, an entity every few characters).
template <class S>
void AppendEscaped(S& out, const S& in) {
    // out and in must be different objects, because appending would change the text being read;
    // EscapeImpl uses a string of its own for that reason. Text already in out is kept.
    out.reserve(out.size() + in.size() + EscapeGrowth(in));
    std::size_t run = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char* entity = EntityFor(in[i]);
        if (entity == nullptr) continue;
        // run marks the first character not yet copied. For "a<b" this copies "a", the entity
        // follows, and run moves to 2, leaving "b" for the append after the loop.
        out.append(in, run, i - run);
        for (; *entity != '\0'; ++entity) out.push_back(static_cast<typename S::value_type>(*entity));
        run = i + 1;
    }
    // run may equal the size when the text ends in an escaped character; append accepts that and
    // adds nothing.
    out.append(in, run, S::npos);
}

template <class S>
void EscapeImpl(S& out, const S& in) {
    S result;
    AppendEscaped(result, in);
    out = std::move(result);
}

template <class S>
VLResult FindAllImpl(VLOffsetList& out, const S& text, const S& delimiter) {
    out.clear();
    // An empty delimiter is found at once at any offset and would not move the search forward, so
    // the loop below would not end.
    if (delimiter.empty()) return VLR_INVALID_PARAMETER;
    // The search resumes behind the delimiter, so hits do not overlap: "aa" in "aaaa" is found at
    // 0 and 2, not at 1.
    for (std::size_t p = text.find(delimiter); p != S::npos; p = text.find(delimiter, p + delimiter.size()))
        out.push_back(static_cast<std::uint32_t>(p));
    return VLR_SUCCESS;
}

// Gives one piece more than there are positions for a text that is not empty. The positions must
// be ascending and belong to delimiters of the given length, as FindAllImpl delivers them.
template <class S, class L>
VLResult SplitAtImpl(const S& text, const VLOffsetList& positions, L& out, std::size_t delimiterLength) {
    out.clear();
    if (delimiterLength == 0) return VLR_INVALID_PARAMETER;
    if (text.empty()) return VLR_SUCCESS;
    std::size_t start = 0;
    for (std::uint32_t p : positions) {
        // The test start < p keeps the unsigned subtraction from wrapping. In "a,,b" the second
        // comma is at 2, where start already is, so an empty piece is stored and the pieces are
        // "a", "" and "b".
        out.push_back(start < p && start < text.size() ? text.substr(start, p - start) : S());
        start = static_cast<std::size_t>(p) + delimiterLength;
    }
    // A text that ends with the delimiter gets a last empty piece: "a," splits into "a" and "".
    out.push_back(start < text.size() ? text.substr(start) : S());
    return VLR_SUCCESS;
}

template <class S, class L>
VLResult SplitImpl(const S& delimiter, const S& text, L& out) {
    out.clear();
    if (delimiter.empty()) return VLR_INVALID_PARAMETER;
    // An empty text gives no pieces at all, not one empty piece.
    if (text.empty()) return VLR_SUCCESS;
    VLOffsetList positions;
    FindAllImpl(positions, text, delimiter);
    return SplitAtImpl(text, positions, out, delimiter.size());
}

template <class S>
S Tabs(std::int32_t depth) {
    // A negative depth must not reach the cast, where it would turn into an enormous length.
    return depth > 0 ? S(static_cast<std::size_t>(depth), typename S::value_type('\t')) : S();
}

// One element with optional layout; the wide and the narrow writer share it,
// so that both give the same text.
template <class S>
S PutElementImpl(const S& value, const S& tag, std::int32_t depth, std::uint32_t flags, bool escape) {
    // A depth of -1 suppresses the element altogether; other negative depths merely give no
    // indent.
    if (depth == -1 || tag.empty()) return S();
    flags &= 7u;
    // A value that is not escaped may be markup itself, so a request for block layout is turned
    // into fragment layout, which puts no extra indent and tab in front of the value.
    if (!escape && (flags & (XMLLayoutBlock | XMLLayoutFragment)) != 0)
        flags = (flags & ~XMLLayoutBlock) | XMLLayoutFragment;
    // Because of the step above, this combination can be left over only for an escaped value; it
    // gives an empty text.
    if ((flags & XMLLayoutBlock) != 0 && (flags & XMLLayoutFragment) != 0) return S();
    const bool layout = flags != 0;
    // Without a layout flag the depth has no effect and the element stands without indent or line
    // breaks.
    const S indent = layout ? Tabs<S>(depth) : S();
    const S crlf = Literal<S>("\r\n");

    S out;
    // An empty value takes the short form in every layout, so block and fragment make no
    // difference to it.
    if (value.empty()) {
        out = indent + Literal<S>("<") + tag + Literal<S>("/>");
        if (layout) out += crlf;
        return out;
    }
    const bool block = (flags & XMLLayoutBlock) != 0;
    const bool fragment = (flags & XMLLayoutFragment) != 0;
    // The 16 covers the fixed characters: five for the brackets and the slash and, in block
    // layout, three line breaks and a tab, 12 in all. Block layout also writes the indent three
    // times.
    out.reserve(value.size() + (escape ? EscapeGrowth(value) : 0) + 2 * tag.size() + 16 + 3 * indent.size());
    out += indent;
    out += Literal<S>("<");
    out += tag;
    out += Literal<S>(">");
    // At depth 1 the opening tag follows one tab, the value stands on the next line after two
    // tabs, and the closing tag again follows one tab on its own line.
    if (block) {
        out += crlf;
        out += indent;
        out += Literal<S>("\t");
    }
    if (fragment) out += crlf;
    if (escape) {
        AppendEscaped(out, value);
    } else {
        out += value;
    }
    if (block) {
        out += crlf;
        out += indent;
    }
    // No line break is written before this indent, so a fragment should end with its own, as
    // elements written with a layout flag do.
    if (fragment) out += indent;
    out += Literal<S>("</");
    out += tag;
    out += Literal<S>(">");
    if (layout) out += crlf;
    return out;
}

template <class S>
VLResult UnescapeImpl(S& out, const S& in) {
    using C = typename S::value_type;
    using View = std::basic_string_view<C>;
    static const struct {
        const char* entity;
        char ch;
    } kEntities[] = {{"&lt;", '<'},   {"&gt;", '>'},    {"&amp;", '&'},
                     {"&#39;", '\''}, {"&apos;", '\''}, {"&quot;", '"'}};
    S result;
    result.reserve(in.size());
    // This is a view into in, and out may be the same object; out therefore must not be written
    // before the loop is done.
    const View text(in);
    for (std::size_t i = 0; i < text.size();) {
        // Everything up to the next '&' as it stands.
        const std::size_t amp = text.find(C('&'), i);
        const std::size_t stop = amp == View::npos ? text.size() : amp;
        result.append(text.substr(i, stop - i));
        i = stop;
        if (i == text.size()) break;
        bool matched = false;
        for (const auto& e : kEntities) {
            const std::size_t n = std::char_traits<char>::length(e.entity);
            // Skips entities longer than the rest of the text, so the comparison below cannot read
            // past the end.
            if (text.size() - i < n) continue;
            bool same = true;
            for (std::size_t k = 0; k < n && same; ++k) same = text[i + k] == C(e.entity[k]);
            if (same) {
                // Decoded characters are not looked at again, so "&amp;lt;" becomes "&lt;" and not
                // "<".
                result.push_back(C(e.ch));
                i += n;
                matched = true;
                break;
            }
        }
        // A bare ampersand or an entity outside the table, such as "&#65;", fails the whole text,
        // and out keeps what it held.
        if (!matched) return VLR_INVALID_DATA;
    }
    out = std::move(result);
    return VLR_SUCCESS;
}

}  // namespace

VLResult GetXMLElement(const VLStringWCHAR& xml, const VLStringWCHAR& tag, VLStringWCHAR& value,
                       bool unescape, bool keepTags) {
    value.clear();
    // Unescaping text that still has its tags would make escaped brackets look like real ones, so
    // the two options exclude each other.
    if (unescape && keepTags) return VLR_INVALID_PARAMETER;
    const VLResult r = GetElementImpl(xml, tag, value, keepTags);
    if (r != VLR_SUCCESS || !unescape) return r;
    const VLResult u = XMLUnescape(value, value);
    // A failed XMLUnescape leaves its output as it was, here the raw text, so it has to be cleared
    // to keep a failed read empty.
    if (u != VLR_SUCCESS) value.clear();
    return u;
}

VLResult GetXMLElementUInt32(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::uint32_t& value) {
    value = 0;
    VLStringWCHAR text;
    const VLResult r = GetXMLElement(xml, tag, text);
    if (r != VLR_SUCCESS) return r;
    // The text is checked before it is converted, so a bad number is reported as an error and
    // value stays 0. An empty element also gets this far, and IsValidULong decides about it.
    if (!IsValidULong(text, 10)) return VLR_INVALID_DATA;
    value = WStringToULong(text, 10);
    return VLR_SUCCESS;
}

VLResult GetXMLElementInt32(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::int32_t& value) {
    value = 0;
    VLStringWCHAR text;
    const VLResult r = GetXMLElement(xml, tag, text);
    if (r != VLR_SUCCESS) return r;
    if (!IsValidLong(text)) return VLR_INVALID_DATA;
    value = WStringToLong(text);
    return VLR_SUCCESS;
}

VLResult GetXMLElementUInt64(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::uint64_t& value) {
    value = 0;
    VLStringWCHAR text;
    const VLResult r = GetXMLElement(xml, tag, text);
    if (r != VLR_SUCCESS) return r;
    if (!IsValidUInt64(text)) return VLR_INVALID_DATA;
    value = WStringToUInt64(text);
    return VLR_SUCCESS;
}

VLResult GetXMLElementUInt64Alt(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::uint64_t& value) {
    return GetXMLElementUInt64(xml, tag, value);
}

VLResult GetXMLElementInt64(const VLStringWCHAR& xml, const VLStringWCHAR& tag, std::int64_t& value) {
    value = 0;
    VLStringWCHAR text;
    const VLResult r = GetXMLElement(xml, tag, text);
    if (r != VLR_SUCCESS) return r;
    if (!IsValidInt64(text)) return VLR_INVALID_DATA;
    value = WStringToInt64(text);
    return VLR_SUCCESS;
}

// Tries the text as a number first and then as one of six words, ignoring case. value stays false
// on failure, so the result code is needed to tell "no" from an unreadable text.
VLResult GetXMLElementBool(const VLStringWCHAR& xml, const VLStringWCHAR& tag, bool& value) {
    value = false;
    VLStringWCHAR text;
    const VLResult r = GetXMLElement(xml, tag, text);
    if (r != VLR_SUCCESS) return r;
    if (IsValidUInt64(text)) {
        const std::uint64_t n = WStringToUInt64(text);
        // Numbers other than 0 and 1 are refused, not taken as true.
        if (n > 1) return VLR_INVALID_DATA;
        value = n == 1;
        return VLR_SUCCESS;
    }
    static const struct {
        const char16_t* word;
        bool meaning;
    } kWords[] = {{u"on", true},     {u"off", false}, {u"true", true},
                  {u"false", false}, {u"yes", true},  {u"no", false}};
    for (const auto& w : kWords) {
        if (CompareWStringNoCase(text, w.word) == 0) {
            value = w.meaning;
            return VLR_SUCCESS;
        }
    }
    return VLR_INVALID_DATA;
}

VLResult GetXMLElementList(const VLStringWCHAR& xml, const VLStringWCHAR& tag, VLStringListW& values,
                           bool unescape, bool keepTags) {
    values.clear();
    // These checks belong here because GetElementListImpl makes none: with an empty tag it would
    // search for bare brackets.
    if (xml.empty() || tag.empty() || (unescape && keepTags)) return VLR_INVALID_PARAMETER;
    return GetElementListImpl(xml, tag, values, unescape, keepTags);
}

VLStringWCHAR PutXMLElement(const VLStringWCHAR& value, const VLStringWCHAR& tag, std::int32_t depth,
                            std::uint32_t flags, bool escape) {
    return PutElementImpl(value, tag, depth, flags, escape);
}

VLStringWCHAR PutXMLElementString(const VLStringWCHAR& value, const VLStringWCHAR& tag, bool escape) {
    return PutXMLElement(value, tag, 0, 0, escape);
}

VLStringWCHAR PutXMLElementUInt32(std::uint32_t value, const VLStringWCHAR& tag, std::int32_t depth,
                                  std::uint32_t flags) {
    // Digits and a minus sign need no escaping, so the number writers pass false.
    return PutXMLElement(MakeWStringFromUInt(value), tag, depth, flags, false);
}

VLStringWCHAR PutXMLElementInt32(std::int32_t value, const VLStringWCHAR& tag, std::int32_t depth,
                                 std::uint32_t flags) {
    return PutXMLElement(MakeWStringFromInt(value), tag, depth, flags, false);
}

VLStringWCHAR PutXMLElementUInt64(std::uint64_t value, const VLStringWCHAR& tag, std::int32_t depth,
                                  std::uint32_t flags) {
    return PutXMLElement(MakeWStringFromUInt64(value), tag, depth, flags, false);
}

VLStringWCHAR PutXMLElementInt64(std::int64_t value, const VLStringWCHAR& tag, std::int32_t depth,
                                 std::uint32_t flags) {
    return PutXMLElement(MakeWStringFromInt64(value), tag, depth, flags, false);
}

VLStringWCHAR PutXMLElementBool(bool value, const VLStringWCHAR& tag, std::int32_t depth,
                                std::uint32_t flags) {
    // Writes the digits 1 and 0, which GetXMLElementBool reads through its number branch.
    return PutXMLElement(value ? u"1" : u"0", tag, depth, flags, false);
}

VLStringWCHAR PutXMLElementUInt32Flat(std::uint32_t value, const VLStringWCHAR& tag) {
    return PutXMLElementUInt32(value, tag, 0, 0);
}

VLStringWCHAR PutXMLElementInt32Flat(std::int32_t value, const VLStringWCHAR& tag) {
    return PutXMLElementInt32(value, tag, 0, 0);
}

VLStringWCHAR PutXMLElementUInt64Flat(std::uint64_t value, const VLStringWCHAR& tag) {
    return PutXMLElementUInt64(value, tag, 0, 0);
}

VLStringWCHAR PutXMLElementInt64Flat(std::int64_t value, const VLStringWCHAR& tag) {
    return PutXMLElementInt64(value, tag, 0, 0);
}

// out may be the same object as in, since the result is built separately. Escaping itself cannot
// fail, so the result code is constant.
VLResult XMLEscape(VLStringWCHAR& out, const VLStringWCHAR& in) {
    EscapeImpl(out, in);
    return VLR_SUCCESS;
}

VLResult XMLEscapeA(std::string& out, const std::string& in) {
    EscapeImpl(out, in);
    return VLR_SUCCESS;
}

VLResult XMLUnescape(VLStringWCHAR& out, const VLStringWCHAR& in) {
    return UnescapeImpl(out, in);
}

VLResult XMLUnescapeA(std::string& out, const std::string& in) {
    return UnescapeImpl(out, in);
}

VLResult SplitWString(const VLStringWCHAR& delimiter, const VLStringWCHAR& text, VLStringListW& out) {
    return SplitImpl(delimiter, text, out);
}

VLResult FindAllOccurrences(VLOffsetList& out, const VLStringWCHAR& text, const VLStringWCHAR& delimiter) {
    return FindAllImpl(out, text, delimiter);
}

// delimiterLength must be the length of the delimiter whose positions were collected, or the
// pieces start at the wrong place; 0 is refused.
VLResult SplitAtPositions(const VLStringWCHAR& text, const VLOffsetList& positions, VLStringListW& out,
                          std::size_t delimiterLength) {
    return SplitAtImpl(text, positions, out, delimiterLength);
}

// The narrow forms are the string library's splitters in this argument order.
VLResult SplitString(VLStringListA& out, const std::string& text, const std::string& delimiter) {
    return SplitStringToList(delimiter, text, out);
}

VLResult FindAllOccurrencesVectorA(const std::string& text, const std::string& delimiter, VLOffsetList& out) {
    return FindAllOccurrencesA(out, text, delimiter);
}

VLResult SplitAtPositionsVectorA(const std::string& text, const VLOffsetList& positions,
                                 std::size_t delimiterLength, VLStringListA& out) {
    return SplitAtPositionsA(text, positions, out, delimiterLength);
}

// Returns the inner text with its entities as they stand; a caller that wants plain text passes it
// on to XMLUnescapeA.
VLResult GetXMLElementA(const std::string& xml, const std::string& tag, std::string& value) {
    return GetElementImpl(xml, tag, value, false);
}

VLResult GetXMLElementUInt32A(const std::string& xml, const std::string& tag, std::uint32_t& value) {
    value = 0;
    std::string text;
    const VLResult r = GetXMLElementA(xml, tag, text);
    if (r != VLR_SUCCESS) return r;
    // The check takes wide text, so the narrow value is converted for it, and narrow and wide
    // readers accept the same numbers.
    if (!IsValidULong(UTF8ToWString(text), 10)) return VLR_INVALID_DATA;
    value = UTF8ToULong(text, 10);
    return VLR_SUCCESS;
}

VLResult GetXMLElementInt32A(const std::string& xml, const std::string& tag, std::int32_t& value) {
    value = 0;
    std::string text;
    const VLResult r = GetXMLElementA(xml, tag, text);
    if (r != VLR_SUCCESS) return r;
    if (!IsValidLong(UTF8ToWString(text))) return VLR_INVALID_DATA;
    value = UTF8ToLong(text);
    return VLR_SUCCESS;
}

VLResult GetXMLElementUInt64A(const std::string& xml, const std::string& tag, std::uint64_t& value) {
    value = 0;
    std::string text;
    const VLResult r = GetXMLElementA(xml, tag, text);
    if (r != VLR_SUCCESS) return r;
    if (!IsValidUInt64(UTF8ToWString(text))) return VLR_INVALID_DATA;
    value = UTF8ToUInt64(text);
    return VLR_SUCCESS;
}

VLResult GetXMLElementListA(const std::string& xml, const std::string& tag, VLStringListA& values) {
    values.clear();
    if (xml.empty() || tag.empty()) return VLR_INVALID_PARAMETER;
    return GetElementListImpl(xml, tag, values, false, false);
}

VLResult GetXMLElementInt64A(const std::string& xml, const std::string& tag, std::int64_t& value) {
    value = 0;
    std::string text;
    const VLResult r = GetXMLElementA(xml, tag, text);
    if (r != VLR_SUCCESS) return r;
    // Kept in a variable because both the check and the conversion need the wide form.
    const VLStringWCHAR wide = UTF8ToWString(text);
    if (!IsValidInt64(wide)) return VLR_INVALID_DATA;
    value = WStringToInt64(wide);
    return VLR_SUCCESS;
}

std::string PutXMLElementLayoutA(const std::string& value, const std::string& tag, std::int32_t depth,
                                 std::uint32_t flags, bool escape) {
    return PutElementImpl(value, tag, depth, flags, escape);
}

// Gives the same text as PutXMLElementLayoutA with depth 0 and no flags.
std::string PutXMLElementA(const std::string& value, const std::string& tag, bool escape) {
    if (tag.empty()) return std::string();
    if (value.empty()) return "<" + tag + "/>";
    std::string text;
    if (escape) {
        XMLEscapeA(text, value);
    } else {
        text = value;
    }
    return "<" + tag + ">" + text + "</" + tag + ">";
}

std::string PutXMLElementStringA(const std::string& value, const std::string& tag, bool escape) {
    return PutXMLElementA(value, tag, escape);
}

std::string PutXMLElementInt32A(std::int32_t value, const std::string& tag) {
    return PutXMLElementA(std::to_string(value), tag, false);
}

std::string PutXMLElementUInt32A(std::uint32_t value, const std::string& tag) {
    return PutXMLElementA(std::to_string(value), tag, false);
}

std::string PutXMLElementUInt64A(std::uint64_t value, const std::string& tag) {
    return PutXMLElementA(std::to_string(value), tag, false);
}

// Goes through the wide conversion, so a number reads the same from narrow and wide text.
std::int32_t UTF8ToLong(const std::string& sUTF8) {
    return WStringToLong(UTF8ToWString(sUTF8));
}

std::uint64_t UTF8ToUInt64(const std::string& sUTF8) {
    return WStringToUInt64(UTF8ToWString(sUTF8));
}

}  // namespace vl
