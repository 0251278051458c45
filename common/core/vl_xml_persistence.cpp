/*
 * Loads and saves objects as XML by walking a property map, an ordered list of rows that tie a tag
 * to a kind, a member pointer and a default, with begin and end rows for nested elements.
 * LoadFromXML and SaveToXML run OnBegin, fetch the map, walk it and run OnEnd. Loading parses a
 * row's text into its m_loadedValue, then stores that or the default through the member pointer;
 * saving renders the member as an element. Two UTF-8 methods repeat both walks on narrow strings
 * for a limited set of kinds. The functions at the end connect these objects to files.
 */
#include "common/core/vl_xml_persistence.h"

#include "common/core/vl_xml.h"
#include "common/core/vl_file_atomic.h"

namespace vl {

// --- CXMLPropertyValue ---------------------------------------------------------

CXMLPropertyValue::CXMLPropertyValue(std::int32_t value) {
    SetInt32(value);
}
CXMLPropertyValue::CXMLPropertyValue(const VLStringWCHAR& value) {
    SetWString(value);
}
// A null pointer counts as empty text. The kind is still XMLValWString then, not XMLValEmpty.
CXMLPropertyValue::CXMLPropertyValue(const char16_t* value) {
    SetWString(value ? VLStringWCHAR(value) : u"");
}

namespace {
// Signed values are kept sign-extended so that a 32-bit default also serves a
// 64-bit row.
inline std::uint64_t Signed(std::int64_t v) {
    // For example, -5 from SetInt32 is kept as 0xFFFFFFFFFFFFFFFB: the low 32 bits are the int32
    // and all 64 bits are the int64 of the same value.
    return static_cast<std::uint64_t>(v);
}
}  // namespace

void CXMLPropertyValue::SetUInt8(std::uint8_t value) {
    Clear();
    m_kind = XMLValUInt8;
    m_payload = value;
}
void CXMLPropertyValue::SetInt16(std::int16_t value) {
    Clear();
    m_kind = XMLValInt16;
    m_payload = Signed(value);
}
void CXMLPropertyValue::SetUInt16(std::uint16_t value) {
    Clear();
    m_kind = XMLValUInt16;
    m_payload = value;
}
void CXMLPropertyValue::SetInt32(std::int32_t value) {
    Clear();
    m_kind = XMLValInt32;
    m_payload = Signed(value);
}
void CXMLPropertyValue::SetUInt32(std::uint32_t value) {
    Clear();
    m_kind = XMLValUInt32;
    m_payload = value;
}
void CXMLPropertyValue::SetInt64(std::int64_t value) {
    Clear();
    m_kind = XMLValInt64;
    m_payload = Signed(value);
}
void CXMLPropertyValue::SetUInt64Value(std::uint64_t value) {
    Clear();
    m_kind = XMLValUInt64;
    m_payload = value;
}
void CXMLPropertyValue::SetBool(bool value) {
    Clear();
    m_kind = XMLValBool;
    m_payload = value ? 1 : 0;
}
// Marks the value as XMLValTime, unlike SetUInt64Value, which gives XMLValUInt64. Both keep the
// number in the same payload and ToString prints both as unsigned decimal.
void CXMLPropertyValue::SetUInt64(std::uint64_t value) {
    Clear();
    m_kind = XMLValTime;
    m_payload = value;
}

void CXMLPropertyValue::SetWString(const VLStringWCHAR& value) {
    VLStringWCHAR copy = value;  // value may be our own string
    Clear();
    m_kind = XMLValWString;
    m_wide = std::move(copy);
}

void CXMLPropertyValue::SetWString(VLStringWCHAR&& value) {
    VLStringWCHAR taken = std::move(value);  // value may be our own string
    Clear();
    m_kind = XMLValWString;
    m_wide = std::move(taken);
}

// Moves the text out but leaves the kind as it was, so the value has to be set again before its
// text is read a second time.
VLStringWCHAR CXMLPropertyValue::TakeWString() {
    return m_kind == XMLValWString ? std::move(m_wide) : VLStringWCHAR();
}

void CXMLPropertyValue::SetString(const std::string& valueUTF8) {
    // Copied before Clear for the same reason as in SetWString: a reference to m_narrow would be
    // emptied first.
    std::string copy = valueUTF8;
    Clear();
    m_kind = XMLValUTF8;
    m_narrow = std::move(copy);
}

void CXMLPropertyValue::SetLatin1String(const std::string& value) {
    std::string copy = value;
    Clear();
    m_kind = XMLValLatin1;
    m_narrow = std::move(copy);
}

// Each setter begins here, so a value never carries a leftover number or text from its former
// kind.
void CXMLPropertyValue::Clear() {
    m_kind = XMLValEmpty;
    m_payload = 0;
    m_wide.clear();
    m_narrow.clear();
}

// The three text getters do not convert: asking for a form other than the stored kind gives an
// empty text. ToString is the one that converts.
VLStringWCHAR CXMLPropertyValue::GetWString() const {
    return m_kind == XMLValWString ? m_wide : VLStringWCHAR();
}
std::string CXMLPropertyValue::GetString() const {
    return m_kind == XMLValUTF8 ? m_narrow : std::string();
}
std::string CXMLPropertyValue::GetLatin1String() const {
    return m_kind == XMLValLatin1 ? m_narrow : std::string();
}

VLStringWCHAR CXMLPropertyValue::ToString() const {
    VLStringWCHAR text;
    switch (m_kind) {
        // Two upper-case hex digits, high half first: 10 gives 0A and 175 gives AF. This differs
        // from WriteStandardProperty, which writes a UInt8 member in decimal.
        case XMLValUInt8: {
            static const char16_t kHex[] = u"0123456789ABCDEF";
            text.push_back(kHex[(m_payload >> 4) & 0x0F]);
            text.push_back(kHex[m_payload & 0x0F]);
            break;
        }
        case XMLValInt16:
            // The cast drops the sign-extended upper bits: payload 0xFFFFFFFFFFFFFFFB becomes the
            // 16-bit -5 again.
            return MakeWStringFromInt(static_cast<std::int16_t>(m_payload));
        case XMLValUInt16:
            return MakeWStringFromUInt(static_cast<std::uint16_t>(m_payload));
        case XMLValInt32:
            return MakeWStringFromInt(static_cast<std::int32_t>(m_payload));
        case XMLValUInt32:
            return MakeWStringFromUInt(static_cast<std::uint32_t>(m_payload));
        case XMLValInt64:
            return MakeWStringFromInt64(static_cast<std::int64_t>(m_payload));
        case XMLValUInt64:
        case XMLValTime:
            return MakeWStringFromUInt64(m_payload);
        case XMLValBool:
            return (m_payload & 0xFF) != 0 ? u"1" : u"0";
        case XMLValWString:
            return m_wide;
        case XMLValUTF8:
            return UTF8ToWString(m_narrow);
        case XMLValLatin1:
            return Latin1ToWString(m_narrow);
        default:
            break;
    }
    return text;
}

// --- CXMLPropertyMapEntry ------------------------------------------------------

CXMLPropertyMapEntry::CXMLPropertyMapEntry(VLStringWCHAR tag, XMLPropertyKind kind, void* member,
                                           CXMLPropertyValue defaultValue)
    : m_tag(std::move(tag)), m_kind(kind), m_member(member), m_defaultValue(std::move(defaultValue)) {}

// Ignores case, whereas the search for elements is case-sensitive. Two rows whose tags differ only
// in case compare as equal here but still match different elements.
std::int32_t CXMLPropertyMapEntry::Compare(const CXMLPropertyMapEntry& other) const {
    return CompareWStringNoCase(m_tag, other.m_tag);
}

namespace {
// Builds a row whose default is filled by the given setter. The setter has to suit the row kind,
// because StoreStandardProperty reads the default with the getter of that kind: a UTF8 row with a
// default set by SetWString would store an empty text.
template <class Setter>
CXMLPropertyMapEntry MakeRow(VLStringWCHAR tag, XMLPropertyKind kind, void* member, Setter set) {
    CXMLPropertyValue def;
    set(def);
    return CXMLPropertyMapEntry(std::move(tag), kind, member, std::move(def));
}
}  // namespace

CXMLPropertyMapEntry CXMLPropertyMapEntry::Int32(VLStringWCHAR tag, std::int32_t* member, std::int32_t def) {
    return MakeRow(std::move(tag), XMLPropInt32, member, [&](CXMLPropertyValue& v) { v.SetInt32(def); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::UInt32(VLStringWCHAR tag, std::uint32_t* member,
                                                  std::uint32_t def) {
    return MakeRow(std::move(tag), XMLPropUInt32, member, [&](CXMLPropertyValue& v) { v.SetUInt32(def); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::Int64(VLStringWCHAR tag, std::int64_t* member, std::int64_t def) {
    return MakeRow(std::move(tag), XMLPropInt64, member, [&](CXMLPropertyValue& v) { v.SetInt64(def); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::UInt64(VLStringWCHAR tag, std::uint64_t* member,
                                                  std::uint64_t def) {
    return MakeRow(std::move(tag), XMLPropUInt64, member,
                   [&](CXMLPropertyValue& v) { v.SetUInt64Value(def); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::Bool(VLStringWCHAR tag, bool* member, bool def) {
    return MakeRow(std::move(tag), XMLPropBool, member, [&](CXMLPropertyValue& v) { v.SetBool(def); });
}
// The signed default goes through the unsigned time setter with its bits unchanged, and
// StoreStandardProperty writes the same 64 bits back, so a negative default survives.
CXMLPropertyMapEntry CXMLPropertyMapEntry::Time(VLStringWCHAR tag, std::int64_t* member, std::int64_t def) {
    return MakeRow(std::move(tag), XMLPropTime, member,
                   [&](CXMLPropertyValue& v) { v.SetUInt64(static_cast<std::uint64_t>(def)); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::WString(VLStringWCHAR tag, VLStringWCHAR* member,
                                                   VLStringWCHAR def) {
    return MakeRow(std::move(tag), XMLPropWString, member, [&](CXMLPropertyValue& v) { v.SetWString(def); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::UTF8(VLStringWCHAR tag, std::string* member, std::string def) {
    return MakeRow(std::move(tag), XMLPropUTF8, member, [&](CXMLPropertyValue& v) { v.SetString(def); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::Latin1(VLStringWCHAR tag, std::string* member, std::string def) {
    return MakeRow(std::move(tag), XMLPropLatin1, member,
                   [&](CXMLPropertyValue& v) { v.SetLatin1String(def); });
}
// Has the same member and default types as WString; only the kind differs, and it selects reading
// and writing without entity handling.
CXMLPropertyMapEntry CXMLPropertyMapEntry::Raw(VLStringWCHAR tag, VLStringWCHAR* member, VLStringWCHAR def) {
    return MakeRow(std::move(tag), XMLPropRaw, member, [&](CXMLPropertyValue& v) { v.SetWString(def); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::Int16(VLStringWCHAR tag, std::int16_t* member, std::int16_t def) {
    return MakeRow(std::move(tag), XMLPropInt16, member, [&](CXMLPropertyValue& v) { v.SetInt16(def); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::UInt16(VLStringWCHAR tag, std::uint16_t* member,
                                                  std::uint16_t def) {
    return MakeRow(std::move(tag), XMLPropUInt16, member, [&](CXMLPropertyValue& v) { v.SetUInt16(def); });
}
CXMLPropertyMapEntry CXMLPropertyMapEntry::UInt8(VLStringWCHAR tag, std::uint8_t* member, std::uint8_t def) {
    return MakeRow(std::move(tag), XMLPropUInt8, member, [&](CXMLPropertyValue& v) { v.SetUInt8(def); });
}
// The parameter type matters: a derived object is converted to CXMLPersistence* before the row
// keeps it as void*. The load and save code casts back to exactly that type, which would be
// undefined for a pointer stored as some other type.
CXMLPropertyMapEntry CXMLPropertyMapEntry::Object(VLStringWCHAR tag, CXMLPersistence* member) {
    return CXMLPropertyMapEntry(std::move(tag), XMLPropObject, member);
}
// Opens an element around the rows that follow, up to the matching SectionEnd. It has no member,
// as the element exists only in the text.
CXMLPropertyMapEntry CXMLPropertyMapEntry::SectionBegin(VLStringWCHAR tag) {
    return CXMLPropertyMapEntry(std::move(tag), XMLPropSectionBegin, nullptr);
}
// Needs no tag: on saving, the name comes from the stack entry pushed at SectionBegin, and on
// loading only the former scope is restored.
CXMLPropertyMapEntry CXMLPropertyMapEntry::SectionEnd() {
    return CXMLPropertyMapEntry(VLStringWCHAR(), XMLPropSectionEnd, nullptr);
}

// --- CXMLPersistence -------------------------------------------------------------

VLResult DefaultHook(std::int32_t) {
    return VLR_SUCCESS;
}

// A failure returned by an override ends the load or save at once, and OnEnd is then not called.
VLResult CXMLPersistence::OnBegin(std::int32_t mode) {
    return DefaultHook(mode);
}
// Called after the walk even if the walk failed. Its own result reaches the caller only when
// everything before it succeeded, so the first failure is the one reported.
VLResult CXMLPersistence::OnEnd(std::int32_t mode) {
    return DefaultHook(mode);
}

VLResult CXMLPersistence::LoadFromXML(const VLStringWCHAR& xml) {
    VLResult r = OnBegin(XMLModeLoad);
    if (VLFailed(r)) return r;
    {
        // The rows point at members of this object. The block destroys the map before OnEnd runs,
        // so OnEnd works without any row still around.
        CXMLPropertyMap map;
        r = GetPropertyMap(map);
        if (VLSucceeded(r)) r = LoadPropertiesFromXML(xml, map);
    }
    const VLResult e = OnEnd(XMLModeLoad);
    return VLSucceeded(r) ? e : r;
}

VLResult CXMLPersistence::SaveToXML(VLStringWCHAR& out, std::int32_t depth, std::uint32_t flags) {
    out.clear();
    VLResult r = OnBegin(XMLModeSave);
    if (VLFailed(r)) return r;
    {
        CXMLPropertyMap map;
        r = GetPropertyMap(map);
        // SavePropertiesToXML raises depth inside sections, so the depth given here is the one for
        // the outermost elements.
        if (VLSucceeded(r)) r = SavePropertiesToXML(depth, flags, map, out);
    }
    const VLResult e = OnEnd(XMLModeSave);
    return VLSucceeded(r) ? e : r;
}

VLResult CXMLPersistence::SaveToXMLCompact(VLStringWCHAR& out) {
    return SaveToXML(out, 0, XMLLayoutCompact);
}

// Renders as UTF-16 first and converts once at the end, so a failed save leaves out empty rather
// than holding a lone declaration.
VLResult CXMLPersistence::SaveToXMLDocument(std::string& out) {
    out.clear();
    VLStringWCHAR text;
    const VLResult r = SaveToXML(text, 0, XMLLayoutFragment);
    if (VLFailed(r)) return r;
    // Counts one byte for each UTF-16 unit plus room for the first line. Text beyond ASCII needs
    // more bytes, and the string then grows on its own.
    out.reserve(text.size() + 64);
    out = kXMLDeclaration;
    out += "\r\n";
    AppendUTF8FromWide(out, text);
    return r;
}

// Unlike SaveToXMLDocument, puts no line break between the declaration and the first element.
VLResult CXMLPersistence::SaveToXMLCompactDocument(std::string& out) {
    out.clear();
    VLStringWCHAR text;
    const VLResult r = SaveToXMLCompact(text);
    if (VLFailed(r)) return r;
    out = kXMLDeclaration;
    AppendUTF8FromWide(out, text);
    return r;
}

// Turns the caller's layout into the one for elements that hold other elements. Block or Fragment
// gives Fragment, as the rows inside bring their own line breaks; Line alone stays Line. For
// example, Line and Block together (3) give Fragment (4). The compact flag is carried over in
// either case.
std::uint32_t XMLSectionFlags(std::uint32_t flags) {
    std::uint32_t s = 0;
    if ((flags & (XMLLayoutBlock | XMLLayoutFragment)) != 0) {
        s = XMLLayoutFragment;
    } else if ((flags & XMLLayoutLine) != 0) {
        s = XMLLayoutLine;
    }
    return s | (flags & XMLLayoutCompact);
}

// --- CXMLObjectBase ----------------------------------------------------------------

VLResult CXMLObjectBase::LoadPropertiesFromXML(const VLStringWCHAR& xml, CXMLPropertyMap& map) {
    VLStringWCHAR scope = xml;
    std::vector<VLStringWCHAR> saved;
    VLResult last = VLR_SUCCESS;
    for (CXMLPropertyMapEntry& row : map) {
        if (row.m_kind == XMLPropSectionBegin) {
            // An absent or malformed section gives an empty scope: its rows
            // take their defaults.
            VLStringWCHAR inner;
            GetXMLElement(scope, row.m_tag, inner);
            // The outer text is moved to the stack, not copied, and has to be moved before scope
            // is overwritten.
            saved.push_back(std::move(scope));
            scope = std::move(inner);
        } else if (row.m_kind == XMLPropSectionEnd) {
            // An end row without an open section is ignored and the scope stays as it is.
            if (!saved.empty()) {
                scope = std::move(saved.back());
                saved.pop_back();
            }
        } else {
            // The first match in the whole scope wins, at any nesting level. With the scope
            // <A><X>1</X></A><X>2</X>, a row X outside section A reads 1, so a tag reused in a
            // nested element has to come first at the outer level.
            const VLResult p = ParsePropertyValue(scope, row);
            // A parse failure does not end the load by itself. It is handed on, and the standard
            // store answers it with the default; only a failure returned from here stops the walk,
            // and the rows before it have then already stored their members.
            const VLResult r = SetPropertyFromXML(p, row);
            if (VLFailed(r)) return r;
            last = r;
        }
    }
    return last;
}

// Builds the text from the inside out. With depth 0 and the rows begin A, X, end, X is rendered at
// depth 1 into an empty text, and the end row then wraps that text in A at depth 0 and appends it
// to what stood before A.
VLResult CXMLObjectBase::SavePropertiesToXML(std::int32_t depth, std::uint32_t flags, CXMLPropertyMap& map,
                                             VLStringWCHAR& out) {
    out.clear();
    const std::uint32_t sectionFlags = XMLSectionFlags(flags);
    VLStringWCHAR current;
    std::vector<std::pair<VLStringWCHAR, VLStringWCHAR>> saved;  // (tag, text before the section)
    for (CXMLPropertyMapEntry& row : map) {
        if (row.m_kind == XMLPropSectionBegin) {
            ++depth;
            saved.emplace_back(row.m_tag, std::move(current));
            // A moved-from string has an unspecified content, so it is cleared before the
            // section's rows are appended.
            current.clear();
        } else if (row.m_kind == XMLPropSectionEnd) {
            // A stray end row is skipped before depth changes. Lowering depth from 0 would give
            // -1, for which PutXMLElement returns an empty text and following elements would
            // vanish.
            if (saved.empty()) continue;
            --depth;
            // The pair has to be moved out before pop_back destroys it.
            auto [tag, before] = std::move(saved.back());
            saved.pop_back();
            // Not escaped: current already holds finished markup whose texts were escaped row by
            // row. A section without any output becomes an empty element of the form <T/>.
            current = before + PutXMLElement(current, tag, depth, sectionFlags, false);
        } else {
            VLStringWCHAR element;
            const VLResult r = WritePropertyToXML(depth, sectionFlags, row, element);
            if (VLFailed(r)) {
                out.clear();
                return r;
            }
            current += element;
        }
    }
    // Takes the text of the innermost level only. A section still open at this point would lose
    // its own element and all text before it, so each begin row needs an end row.
    out = std::move(current);
    return VLR_SUCCESS;
}

// Reads one row's element into m_loadedValue and returns the reader's result. The value is set on
// failure too, so the result, not the value, tells whether the element was usable.
VLResult CXMLObjectBase::ParsePropertyValue(const VLStringWCHAR& scope, CXMLPropertyMapEntry& row) {
    CXMLPropertyValue& v = row.m_loadedValue;
    v.Clear();
    const VLStringWCHAR& tag = row.m_tag;
    switch (row.m_kind) {
        case XMLPropInt32: {
            std::int32_t n = 0;
            const VLResult r = GetXMLElementInt32(scope, tag, n);
            v.SetInt32(n);
            return r;
        }
        case XMLPropUInt32: {
            std::uint32_t n = 0;
            const VLResult r = GetXMLElementUInt32(scope, tag, n);
            v.SetUInt32(n);
            return r;
        }
        case XMLPropInt64: {
            std::int64_t n = 0;
            const VLResult r = GetXMLElementInt64(scope, tag, n);
            v.SetInt64(n);
            return r;
        }
        case XMLPropUInt64: {
            std::uint64_t n = 0;
            const VLResult r = GetXMLElementUInt64(scope, tag, n);
            v.SetUInt64Value(n);
            return r;
        }
        case XMLPropBool: {
            bool b = false;
            const VLResult r = GetXMLElementBool(scope, tag, b);
            v.SetBool(b);
            return r;
        }
        case XMLPropTime: {
            std::uint64_t n = 0;
            const VLResult r = GetXMLElementUInt64(scope, tag, n);
            v.SetUInt64(r == VLR_SUCCESS ? n : 0);
            return r;
        }
        case XMLPropWString:
        case XMLPropUTF8:
        case XMLPropLatin1: {
            VLStringWCHAR text;
            // Unescapes here because the writer escapes these kinds. An invalid entity makes the
            // read fail, and the row then falls back to its default.
            const VLResult r = GetXMLElement(scope, tag, text, true, false);
            if (row.m_kind == XMLPropWString) {
                v.SetWString(std::move(text));
            } else if (row.m_kind == XMLPropUTF8) {
                v.SetString(WStringToUTF8(text));
            } else {
                v.SetLatin1String(WStringToLatin1(text));
            }
            return r;
        }
        case XMLPropObject: {
            VLStringWCHAR text;
            // Keeps the element's own tags and leaves entities alone. The nested object unescapes
            // its texts itself; doing it here as well would turn &amp;lt; into < instead of &lt;.
            const VLResult r = GetXMLElement(scope, tag, text, false, true);
            v.SetWString(text);
            return r;
        }
        case XMLPropRaw: {
            VLStringWCHAR text;
            const VLResult r = GetXMLElement(scope, tag, text, false, false);
            // Drops TAB, LF and CR anywhere in the text, so the layout added around raw markup on
            // saving does not come back as content.
            v.SetWString(RemoveChars(text, u"\t\n\r"));
            return r;
        }
        case XMLPropInt16: {
            // Read as signed: the writer writes the signed value.
            std::int64_t n = 0;
            VLResult r = GetXMLElementInt64(scope, tag, n);
            // Without this check the cast would wrap: 40000 would be stored as -25536. As a
            // failure it leads to the row's default instead.
            if (r == VLR_SUCCESS && (n < INT16_MIN || n > INT16_MAX)) r = VLR_BUFFER_TOO_SMALL;
            v.SetInt16(static_cast<std::int16_t>(n));
            return r;
        }
        case XMLPropUInt16:
        case XMLPropUInt8: {
            std::uint64_t n = 0;
            VLResult r = GetXMLElementUInt64(scope, tag, n);
            const std::uint64_t max = row.m_kind == XMLPropUInt16 ? 0xFFFF : 0xFF;
            // The same guard for the unsigned kinds: 300 in a UInt8 row would otherwise be cut to
            // 44.
            if (r == VLR_SUCCESS && n > max) r = VLR_BUFFER_TOO_SMALL;
            if (row.m_kind == XMLPropUInt16) {
                v.SetUInt16(static_cast<std::uint16_t>(n));
            } else {
                v.SetUInt8(static_cast<std::uint8_t>(n));
            }
            return r;
        }
        default:
            return 7;  // a kind that is not persisted
    }
}

// Puts the loaded value, or the default when parsing failed, into the member. It returns success
// in every case, so a missing or malformed element never ends a load.
VLResult CXMLObjectBase::StoreStandardProperty(VLResult parseResult, CXMLPropertyMapEntry& row) {
    if (row.m_kind == XMLPropObject) {
        // Always loaded, from an empty text when absent: the nested object
        // then falls back to its own defaults.
        if (row.m_member != nullptr)
            static_cast<CXMLPersistence*>(row.m_member)->LoadFromXML(row.m_loadedValue.GetWString());
        return VLR_SUCCESS;
    }
    // A row without a member is read but stored nowhere.
    if (row.m_member == nullptr) return VLR_SUCCESS;
    const CXMLPropertyValue& v = VLSucceeded(parseResult) ? row.m_loadedValue : row.m_defaultValue;
    void* m = row.m_member;
    switch (row.m_kind) {
        // Signed and unsigned members share one store, as the language lets an int32 be accessed
        // through its unsigned counterpart. A payload of -1 is cut to 0xFFFFFFFF, which is -1
        // again in the member.
        case XMLPropInt32:
        case XMLPropUInt32:
            *static_cast<std::uint32_t*>(m) = static_cast<std::uint32_t>(v.GetPayload());
            break;
        case XMLPropInt64:
        case XMLPropUInt64:
        case XMLPropTime:
            *static_cast<std::uint64_t*>(m) = v.GetPayload();
            break;
        case XMLPropBool:
            *static_cast<bool*>(m) = (v.GetPayload() & 0xFF) != 0;
            break;
        case XMLPropUInt8:
            *static_cast<std::uint8_t*>(m) = static_cast<std::uint8_t>(v.GetPayload());
            break;
        case XMLPropInt16:
        case XMLPropUInt16:
            *static_cast<std::uint16_t*>(m) = static_cast<std::uint16_t>(v.GetPayload());
            break;
        case XMLPropWString:
        case XMLPropRaw:
            // The loaded text is read once: taken over, not copied.
            *static_cast<VLStringWCHAR*>(m) =
                VLSucceeded(parseResult) ? row.m_loadedValue.TakeWString() : v.GetWString();
            break;
        case XMLPropUTF8:
            *static_cast<std::string*>(m) = v.GetString();
            break;
        case XMLPropLatin1:
            *static_cast<std::string*>(m) = v.GetLatin1String();
            break;
        default:
            break;
    }
    return VLR_SUCCESS;
}

// The counterpart of ParsePropertyValue: each kind has to be written in a form that the reader of
// that kind accepts. A null member writes nothing, not even an empty element.
VLResult CXMLObjectBase::WriteStandardProperty(std::int32_t depth, std::uint32_t flags,
                                               CXMLPropertyMapEntry& row, VLStringWCHAR& out) {
    out.clear();
    const void* m = row.m_member;
    if (row.m_kind == XMLPropObject) {
        // The row's tag is not written here. The nested object's own map has to produce an element
        // of that name, or loading will not find it under the tag.
        if (m != nullptr) static_cast<CXMLPersistence*>(row.m_member)->SaveToXML(out, depth, flags);
        return VLR_SUCCESS;
    }
    if (m == nullptr) return VLR_SUCCESS;
    // Scalars stand on their own line, except in the compact form.
    const std::uint32_t f = (flags & XMLLayoutCompact) != 0 ? 0 : XMLLayoutLine;
    const VLStringWCHAR& tag = row.m_tag;
    switch (row.m_kind) {
        case XMLPropInt32:
            out = PutXMLElementInt32(*static_cast<const std::int32_t*>(m), tag, depth, f);
            break;
        case XMLPropUInt32:
            out = PutXMLElementUInt32(*static_cast<const std::uint32_t*>(m), tag, depth, f);
            break;
        case XMLPropInt64:
            out = PutXMLElementInt64(*static_cast<const std::int64_t*>(m), tag, depth, f);
            break;
        // A time member is read as unsigned, so -1 is written as 18446744073709551615. The reader
        // of this kind is unsigned as well.
        case XMLPropUInt64:
        case XMLPropTime:
            out = PutXMLElementUInt64(*static_cast<const std::uint64_t*>(m), tag, depth, f);
            break;
        case XMLPropBool:
            out = PutXMLElementBool(*static_cast<const bool*>(m), tag, depth, f);
            break;
        case XMLPropWString:
            out = PutXMLElement(*static_cast<const VLStringWCHAR*>(m), tag, depth, f, true);
            break;
        case XMLPropUTF8:
            out = PutXMLElement(UTF8ToWString(*static_cast<const std::string*>(m)), tag, depth, f, true);
            break;
        case XMLPropLatin1:
            out = PutXMLElement(Latin1ToWString(*static_cast<const std::string*>(m)), tag, depth, f, true);
            break;
        case XMLPropRaw: {
            const VLStringWCHAR& raw = *static_cast<const VLStringWCHAR*>(m);
            // Readers drop TAB, CR and LF of raw text anyway; the compact form
            // drops them here so that it stays on one line.
            out = PutXMLElement(f == 0 ? RemoveChars(raw, u"\t\n\r") : raw, tag, depth, f, false);
            break;
        }
        case XMLPropInt16:
            out = PutXMLElementInt32(*static_cast<const std::int16_t*>(m), tag, depth, f);
            break;
        // Any 16-bit unsigned value, up to 65535, fits the signed 32-bit writer and is written
        // without a sign.
        case XMLPropUInt16:
            out = PutXMLElementInt32(*static_cast<const std::uint16_t*>(m), tag, depth, f);
            break;
        case XMLPropUInt8:
            out = PutXMLElementUInt32(*static_cast<const std::uint8_t*>(m), tag, depth, f);
            break;
        default:
            break;
    }
    return VLR_SUCCESS;
}

// --- CXMLObject / CXMLObjectEx ---------------------------------------------------

VLResult CXMLObject::GetPropertyMap(CXMLPropertyMap& map) {
    map.clear();
    return BuildPropertyMap(map);
}

VLResult CXMLObject::SetPropertyFromXML(VLResult parseResult, CXMLPropertyMapEntry& row) {
    return StoreStandardProperty(parseResult, row);
}

VLResult CXMLObject::WritePropertyToXML(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                                        VLStringWCHAR& out) {
    return WriteStandardProperty(depth, flags, row, out);
}

// Tells whether all rows are of kinds the narrow walks handle. One other kind, such as Bool or
// Object, rules out the whole map. Both walks treat whatever their switches do not list as
// WString, so a kind added here needs its own case in each; otherwise its member would be accessed
// as a VLStringWCHAR.
bool CXMLObject::HasOnlyUTF8Rows(const CXMLPropertyMap& map) {
    for (const CXMLPropertyMapEntry& row : map) {
        switch (row.m_kind) {
            case XMLPropSectionBegin:
            case XMLPropSectionEnd:
            case XMLPropInt32:
            case XMLPropUInt32:
            case XMLPropInt64:
            case XMLPropUInt64:
            case XMLPropWString:
                break;
            default:
                return false;
        }
    }
    return true;
}

VLResult CXMLObject::LoadFromXMLUTF8(const std::string& xml) {
    CXMLPropertyMap map;
    // Checked before OnBegin, unlike in LoadFromXML: a caller who gets VLR_NOT_SUPPORTED can turn
    // to the wide load without OnBegin having run. A failure to build the map gives the same code.
    if (VLFailed(GetPropertyMap(map)) || !HasOnlyUTF8Rows(map)) return VLR_NOT_SUPPORTED;
    VLResult r = OnBegin(XMLModeLoad);
    if (VLFailed(r)) return r;
    // The walk of LoadPropertiesFromXML and the reading of ParsePropertyValue
    // for these kinds, on the narrow helpers that match the wide ones.
    std::string scope = xml;
    std::vector<std::string> saved;
    r = VLR_SUCCESS;
    for (CXMLPropertyMapEntry& row : map) {
        const std::string tag = WStringToUTF8(row.m_tag);
        if (row.m_kind == XMLPropSectionBegin) {
            std::string inner;
            // The result is ignored as in the wide walk: an absent section leaves an empty scope.
            GetXMLElementA(scope, tag, inner);
            saved.push_back(std::move(scope));
            scope = std::move(inner);
            continue;
        }
        if (row.m_kind == XMLPropSectionEnd) {
            if (!saved.empty()) {
                scope = std::move(saved.back());
                saved.pop_back();
            }
            continue;
        }
        CXMLPropertyValue& v = row.m_loadedValue;
        v.Clear();
        VLResult p = VLR_SUCCESS;
        switch (row.m_kind) {
            case XMLPropInt32: {
                std::int32_t n = 0;
                p = GetXMLElementInt32A(scope, tag, n);
                v.SetInt32(n);
                break;
            }
            case XMLPropUInt32: {
                std::uint32_t n = 0;
                p = GetXMLElementUInt32A(scope, tag, n);
                v.SetUInt32(n);
                break;
            }
            case XMLPropInt64: {
                std::int64_t n = 0;
                p = GetXMLElementInt64A(scope, tag, n);
                v.SetInt64(n);
                break;
            }
            case XMLPropUInt64: {
                std::uint64_t n = 0;
                p = GetXMLElementUInt64A(scope, tag, n);
                v.SetUInt64Value(n);
                break;
            }
            default: {  // XMLPropWString
                std::string text;
                p = GetXMLElementA(scope, tag, text);
                // Unescaping in place before widening gives the same text as the other order,
                // since entities are ASCII. A failure in either step leaves wide empty and p
                // failed, so the default is used.
                if (p == VLR_SUCCESS) p = XMLUnescapeA(text, text);
                VLStringWCHAR wide;
                if (p == VLR_SUCCESS) AppendWideFromUTF8(wide, text);
                v.SetWString(std::move(wide));
                break;
            }
        }
        // Goes through the virtual store, so an override sees the same values as in the wide load.
        const VLResult stored = SetPropertyFromXML(p, row);
        // Leaves the loop instead of returning, so that OnEnd still runs after a failed row.
        if (VLFailed(stored)) {
            r = stored;
            break;
        }
        r = stored;
    }
    const VLResult e = OnEnd(XMLModeLoad);
    return VLSucceeded(r) ? e : r;
}

VLResult CXMLObject::SaveToXMLUTF8(std::string& out, std::int32_t depth, std::uint32_t flags) {
    out.clear();
    CXMLPropertyMap map;
    // As on loading, an unsuitable map is turned down before OnBegin, with out already empty.
    if (VLFailed(GetPropertyMap(map)) || !HasOnlyUTF8Rows(map)) return VLR_NOT_SUPPORTED;
    VLResult r = OnBegin(XMLModeSave);
    if (VLFailed(r)) return r;
    // The walk of SavePropertiesToXML and the rows of WriteStandardProperty.
    const std::uint32_t sectionFlags = XMLSectionFlags(flags);
    const std::uint32_t f = (sectionFlags & XMLLayoutCompact) != 0 ? 0 : XMLLayoutLine;
    std::string current;
    std::vector<std::pair<std::string, std::string>> sections;  // (tag, text before the section)
    for (CXMLPropertyMapEntry& row : map) {
        const std::string tag = WStringToUTF8(row.m_tag);
        const void* m = row.m_member;
        // Captures depth by reference and thus uses the value current at the call. Digits and a
        // minus sign need no escaping.
        const auto number = [&](auto n) {
            current += PutXMLElementLayoutA(std::to_string(n), tag, depth, f, false);
        };
        switch (row.m_kind) {
            case XMLPropSectionBegin:
                ++depth;
                sections.emplace_back(tag, std::move(current));
                current.clear();
                break;
            case XMLPropSectionEnd: {
                if (sections.empty()) break;
                --depth;
                auto [sectionTag, before] = std::move(sections.back());
                sections.pop_back();
                // The finished section is appended to the text before it, and the joined text
                // becomes current again, so the outer level continues where it stopped.
                before += PutXMLElementLayoutA(current, sectionTag, depth, sectionFlags, false);
                current = std::move(before);
                break;
            }
            case XMLPropInt32:
                if (m != nullptr) number(*static_cast<const std::int32_t*>(m));
                break;
            case XMLPropUInt32:
                if (m != nullptr) number(*static_cast<const std::uint32_t*>(m));
                break;
            case XMLPropInt64:
                if (m != nullptr) number(*static_cast<const std::int64_t*>(m));
                break;
            case XMLPropUInt64:
                if (m != nullptr) number(*static_cast<const std::uint64_t*>(m));
                break;
            default:  // XMLPropWString
                if (m != nullptr)
                    current += PutXMLElementLayoutA(WStringToUTF8(*static_cast<const VLStringWCHAR*>(m)), tag,
                                                    depth, f, true);
                break;
        }
    }
    out = std::move(current);
    const VLResult e = OnEnd(XMLModeSave);
    return VLSucceeded(r) ? e : r;
}

VLResult CXMLObjectEx::GetPropertyMap(CXMLPropertyMap& map) {
    map.clear();
    return BuildPropertyMap(map);
}

// The override is asked first. VLR_NOT_SUPPORTED means it leaves the row to the standard store;
// any other result is final, and a failure ends the load.
VLResult CXMLObjectEx::SetPropertyFromXML(VLResult parseResult, CXMLPropertyMapEntry& row) {
    const VLResult r = LoadSpecificPart(parseResult, row);
    if (r == VLR_NOT_SUPPORTED) return StoreStandardProperty(parseResult, row);
    return r;
}

VLResult CXMLObjectEx::WritePropertyToXML(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                                          VLStringWCHAR& out) {
    out.clear();
    // A nested object gets the full flags because it lays out sections of its own. Other rows are
    // single elements and get either the compact flag or Line.
    const std::uint32_t rowFlags = row.m_kind == XMLPropObject
                                       ? flags
                                       : ((flags & XMLLayoutCompact) != 0 ? XMLLayoutCompact : XMLLayoutLine);
    const VLResult r = SaveSpecificPart(depth, rowFlags, row, out);
    // WriteStandardProperty clears out first, so anything SaveSpecificPart added before declining
    // the row is dropped.
    if (r == VLR_NOT_SUPPORTED) return WriteStandardProperty(depth, rowFlags, row, out);
    return r;
}

// The base versions decline each row, so a class that overrides neither behaves like CXMLObject
// for loading and storing.
VLResult CXMLObjectEx::LoadSpecificPart(VLResult, CXMLPropertyMapEntry&) {
    return VLR_NOT_SUPPORTED;
}

VLResult CXMLObjectEx::SaveSpecificPart(std::int32_t, std::uint32_t, CXMLPropertyMapEntry&, VLStringWCHAR&) {
    return VLR_NOT_SUPPORTED;
}

// --- Files ---------------------------------------------------------------------------

VLResult SaveXMLObjectToFile(const VLStringWCHAR& path, CXMLPersistence& object) {
    if (path.empty()) return VLR_INVALID_PARAMETER;
    // Render first: a failing save never touches the file.
    std::string document;
    const VLResult r = object.SaveToXMLDocument(document);
    if (VLFailed(r)) return r;
    return fs::WriteFileAtomic(WStringToUTF8(path), document, 0600);
}

namespace {

// A file without a byte-order mark or with the UTF-8 mark is UTF-8; a UTF-16
// mark selects UTF-16 of that byte order.
VLResult DecodeTextFile(const std::string& bytes, VLStringWCHAR& text) {
    text.clear();
    // Read as unsigned: where char is signed, the byte 0xEF would be -17 and never equal the mark.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
        // The mark is cut off, or the text would begin with the character U+FEFF.
        text = UTF8ToWString(std::string_view(bytes).substr(3));
        return VLR_SUCCESS;
    }
    if (bytes.size() >= 2 && ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF))) {
        // An odd size means the last 16-bit unit is incomplete, so the file is refused rather than
        // cut short.
        if (bytes.size() % 2 != 0) return VLR_BAD_ENCODING;
        const bool little = b(0) == 0xFF;
        text.reserve(bytes.size() / 2 - 1);
        // Starts behind the two mark bytes. In little-endian order the bytes 41 00 give 0x0041,
        // the letter A; big-endian has them as 00 41. Surrogate pairs pass through as two units.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            text.push_back(little ? static_cast<char16_t>(b(i) | (b(i + 1) << 8))
                                  : static_cast<char16_t>((b(i) << 8) | b(i + 1)));
        }
        return VLR_SUCCESS;
    }
    text = UTF8ToWString(bytes);
    return VLR_SUCCESS;
}

}  // namespace

// The object is not touched until the whole file has been read and decoded, so a missing,
// oversized or badly encoded file leaves its members as they were.
VLResult LoadXMLObjectFromFile(const VLStringWCHAR& path, CXMLPersistence& object) {
    if (path.empty()) return VLR_INVALID_PARAMETER;
    std::string bytes;
    VLResult r = fs::ReadWholeFile(WStringToUTF8(path), bytes, kMaxXMLObjectFileSize);
    // A path that exists but is not a file is reported the same way as a missing one, so callers
    // have a single code to test.
    if (r == VLR_NOT_A_FILE) return VLR_FILE_NOT_FOUND;
    if (VLFailed(r)) return r;
    VLStringWCHAR text;
    r = DecodeTextFile(bytes, text);
    if (VLFailed(r)) return r;
    return object.LoadFromXML(text);
}

}  // namespace vl
