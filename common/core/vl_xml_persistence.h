// XML persistence of objects through property maps. A persistent class lists
// its members in an ordered map (element name, kind, member pointer, default);
// from it the object is written as indented XML text (one element per line,
// TAB indentation, CR LF) and read back with the first-occurrence element
// search of vl_xml.h. Missing or unreadable elements leave a member at its
// row's default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl {

// Kind of a property-map row.
using XMLPropertyKind = std::int32_t;
inline constexpr XMLPropertyKind XMLPropInt32 = 1;
inline constexpr XMLPropertyKind XMLPropUInt32 = 2;
inline constexpr XMLPropertyKind XMLPropInt64 = 3;
inline constexpr XMLPropertyKind XMLPropUInt64 = 4;
inline constexpr XMLPropertyKind XMLPropBool = 5;
inline constexpr XMLPropertyKind XMLPropTime = 6;  // 64-bit time value
inline constexpr XMLPropertyKind XMLPropWString = 7;
inline constexpr XMLPropertyKind XMLPropUTF8 = 8;     // std::string holding UTF-8
inline constexpr XMLPropertyKind XMLPropLatin1 = 9;   // std::string holding ISO-8859-1
inline constexpr XMLPropertyKind XMLPropObject = 10;  // nested CXMLPersistence (record or list)
inline constexpr XMLPropertyKind XMLPropSectionBegin = 11;
inline constexpr XMLPropertyKind XMLPropSectionEnd = 12;
inline constexpr XMLPropertyKind XMLPropRaw = 14;  // wide text written unescaped
inline constexpr XMLPropertyKind XMLPropInt16 = 15;
inline constexpr XMLPropertyKind XMLPropUInt16 = 16;
inline constexpr XMLPropertyKind XMLPropUInt8 = 17;

// Kind of a CXMLPropertyValue.
using XMLValueKind = std::int32_t;
inline constexpr XMLValueKind XMLValEmpty = 0;
inline constexpr XMLValueKind XMLValUInt8 = 1;
inline constexpr XMLValueKind XMLValInt16 = 2;
inline constexpr XMLValueKind XMLValUInt16 = 3;
inline constexpr XMLValueKind XMLValInt32 = 4;
inline constexpr XMLValueKind XMLValUInt32 = 5;
inline constexpr XMLValueKind XMLValInt64 = 6;
inline constexpr XMLValueKind XMLValUInt64 = 7;
inline constexpr XMLValueKind XMLValBool = 8;
inline constexpr XMLValueKind XMLValTime = 9;
inline constexpr XMLValueKind XMLValWString = 10;
inline constexpr XMLValueKind XMLValUTF8 = 11;
inline constexpr XMLValueKind XMLValLatin1 = 12;

// Hook modes.
inline constexpr std::int32_t XMLModeLoad = 0;
inline constexpr std::int32_t XMLModeSave = 1;

// Layout flag (above the three layout bits of PutXMLElement) that marks the
// compact rendering: every element is written without indentation or line
// breaks, so that only layout whitespace disappears and values keep theirs.
inline constexpr std::uint32_t XMLLayoutCompact = 0x100;

// A tagged value: integers in a 64-bit payload, strings owned by the value.
class CXMLPropertyValue {
public:
    CXMLPropertyValue() = default;
    explicit CXMLPropertyValue(std::int32_t value);          // kind 4
    explicit CXMLPropertyValue(const VLStringWCHAR& value);  // kind 10
    explicit CXMLPropertyValue(const char16_t* value);       // kind 10

    void SetUInt8(std::uint8_t value);               // kind 1
    void SetInt16(std::int16_t value);               // kind 2
    void SetUInt16(std::uint16_t value);             // kind 3
    void SetInt32(std::int32_t value);               // kind 4
    void SetUInt32(std::uint32_t value);             // kind 5
    void SetInt64(std::int64_t value);               // kind 6
    void SetUInt64Value(std::uint64_t value);        // kind 7
    void SetBool(bool value);                        // kind 8
    void SetUInt64(std::uint64_t value);             // kind 9 (time stamps)
    void SetWString(const VLStringWCHAR& value);     // kind 10
    void SetWString(VLStringWCHAR&& value);          // kind 10, taking the text over
    void SetString(const std::string& valueUTF8);    // kind 11
    void SetLatin1String(const std::string& value);  // kind 12
    void Clear();

    XMLValueKind GetKind() const { return m_kind; }
    std::uint64_t GetPayload() const { return m_payload; }
    // The payload read at a width (no check of the kind).
    std::int32_t GetInt32() const { return static_cast<std::int32_t>(m_payload); }
    std::uint32_t GetUInt32() const { return static_cast<std::uint32_t>(m_payload); }
    std::int64_t GetInt64() const { return static_cast<std::int64_t>(m_payload); }
    std::uint64_t GetUInt64() const { return m_payload; }
    bool GetBool() const { return (m_payload & 0xFF) != 0; }
    // Copies of the held string when the kind matches, else empty.
    VLStringWCHAR GetWString() const;
    std::string GetString() const;
    std::string GetLatin1String() const;
    // The value as text ("%02X", "%d", "%u", "%lld", "%llu", "1"/"0", the string).
    VLStringWCHAR ToString() const;
    // The held wide string moved out (kind 10; else empty): a load stores a
    // row's text so, which it reads once.
    VLStringWCHAR TakeWString();
    // The held strings themselves, without a copy (empty for other kinds).
    const VLStringWCHAR& WideText() const { return m_wide; }
    const std::string& NarrowText() const { return m_narrow; }

private:
    XMLValueKind m_kind = XMLValEmpty;
    std::uint64_t m_payload = 0;
    VLStringWCHAR m_wide;  // kind 10
    std::string m_narrow;  // kinds 11 and 12
};

class CXMLPersistence;

// One row of a property map.
class CXMLPropertyMapEntry : public CComparable<CXMLPropertyMapEntry> {
public:
    CXMLPropertyMapEntry() = default;
    CXMLPropertyMapEntry(VLStringWCHAR tag, XMLPropertyKind kind, void* member,
                         CXMLPropertyValue defaultValue = CXMLPropertyValue());

    // Typed rows: the member type always matches the kind.
    static CXMLPropertyMapEntry Int32(VLStringWCHAR tag, std::int32_t* member, std::int32_t def = 0);
    static CXMLPropertyMapEntry UInt32(VLStringWCHAR tag, std::uint32_t* member, std::uint32_t def = 0);
    static CXMLPropertyMapEntry Int64(VLStringWCHAR tag, std::int64_t* member, std::int64_t def = 0);
    static CXMLPropertyMapEntry UInt64(VLStringWCHAR tag, std::uint64_t* member, std::uint64_t def = 0);
    static CXMLPropertyMapEntry Bool(VLStringWCHAR tag, bool* member, bool def = false);
    static CXMLPropertyMapEntry Time(VLStringWCHAR tag, std::int64_t* member, std::int64_t def = 0);
    static CXMLPropertyMapEntry WString(VLStringWCHAR tag, VLStringWCHAR* member, VLStringWCHAR def = {});
    static CXMLPropertyMapEntry UTF8(VLStringWCHAR tag, std::string* member, std::string def = {});
    static CXMLPropertyMapEntry Latin1(VLStringWCHAR tag, std::string* member, std::string def = {});
    static CXMLPropertyMapEntry Raw(VLStringWCHAR tag, VLStringWCHAR* member, VLStringWCHAR def = {});
    static CXMLPropertyMapEntry Int16(VLStringWCHAR tag, std::int16_t* member, std::int16_t def = 0);
    static CXMLPropertyMapEntry UInt16(VLStringWCHAR tag, std::uint16_t* member, std::uint16_t def = 0);
    static CXMLPropertyMapEntry UInt8(VLStringWCHAR tag, std::uint8_t* member, std::uint8_t def = 0);
    // The tag must be the nested object's own root element.
    static CXMLPropertyMapEntry Object(VLStringWCHAR tag, CXMLPersistence* member);
    static CXMLPropertyMapEntry SectionBegin(VLStringWCHAR tag);
    static CXMLPropertyMapEntry SectionEnd();

    // Tags compared case-insensitively.
    std::int32_t Compare(const CXMLPropertyMapEntry& other) const override;

    VLStringWCHAR m_tag;
    XMLPropertyKind m_kind = 0;
    void* m_member = nullptr;
    CXMLPropertyValue m_loadedValue;
    CXMLPropertyValue m_defaultValue;
};

using CXMLPropertyMap = std::vector<CXMLPropertyMapEntry>;

// The hook every persistent class starts from: 0.
VLResult DefaultHook(std::int32_t mode = 0);

// Interface and load/save skeleton of every persistent object.
class CXMLPersistence {
public:
    virtual ~CXMLPersistence() = default;
    // Called before (and, once OnBegin succeeded, after) a load (0) or save (1).
    virtual VLResult OnBegin(std::int32_t mode);
    virtual VLResult OnEnd(std::int32_t mode);
    virtual VLResult GetPropertyMap(CXMLPropertyMap& map) = 0;
    virtual VLResult LoadPropertiesFromXML(const VLStringWCHAR& xml, CXMLPropertyMap& map) = 0;
    virtual VLResult SavePropertiesToXML(std::int32_t depth, std::uint32_t flags, CXMLPropertyMap& map,
                                         VLStringWCHAR& out) = 0;

    VLResult LoadFromXML(const VLStringWCHAR& xml);
    VLResult SaveToXML(VLStringWCHAR& out, std::int32_t depth, std::uint32_t flags);
    // One-line form: no indentation and no line breaks between elements;
    // line breaks and TABs inside values are kept.
    VLResult SaveToXMLCompact(VLStringWCHAR& out);
    // Declaration, CR LF, then the UTF-8 text of SaveToXML(depth 0, flags 4).
    VLResult SaveToXMLDocument(std::string& out);
    // Declaration directly followed by the UTF-8 text of SaveToXMLCompact.
    VLResult SaveToXMLCompactDocument(std::string& out);
};

// Section flags a save passes to its rows and nested objects: 4 for bits 2
// or 4, 1 for bit 1 alone, else 0; the compact mark is carried along.
std::uint32_t XMLSectionFlags(std::uint32_t flags);

// Walks a property map: sections, scopes and element order.
class CXMLObjectBase : public CXMLPersistence {
public:
    VLResult LoadPropertiesFromXML(const VLStringWCHAR& xml, CXMLPropertyMap& map) override;
    VLResult SavePropertiesToXML(std::int32_t depth, std::uint32_t flags, CXMLPropertyMap& map,
                                 VLStringWCHAR& out) override;
    virtual VLResult SetPropertyFromXML(VLResult parseResult, CXMLPropertyMapEntry& row) = 0;
    virtual VLResult WritePropertyToXML(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                                        VLStringWCHAR& out) = 0;

    // Reads a row's element from the scope text into the row's loaded value.
    static VLResult ParsePropertyValue(const VLStringWCHAR& scope, CXMLPropertyMapEntry& row);

protected:
    // The standard storing and writing of one row, shared by CXMLObject and
    // CXMLObjectEx.
    static VLResult StoreStandardProperty(VLResult parseResult, CXMLPropertyMapEntry& row);
    static VLResult WriteStandardProperty(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                                          VLStringWCHAR& out);
};

// Persistent record of the standard kinds.
class CXMLObject : public CXMLObjectBase {
public:
    VLResult GetPropertyMap(CXMLPropertyMap& map) override;
    VLResult SetPropertyFromXML(VLResult parseResult, CXMLPropertyMapEntry& row) override;
    VLResult WritePropertyToXML(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                                VLStringWCHAR& out) override;
    virtual VLResult BuildPropertyMap(CXMLPropertyMap& map) = 0;

    // LoadFromXML(UTF8ToWString(xml)) and WStringToUTF8 of SaveToXML, done on
    // the UTF-8 text itself: the same members, results and bytes, without
    // widening the text and copying the wide one at every element. The map is
    // built before the first hook; VLR_NOT_SUPPORTED, with no hook run and
    // the object untouched, when it has rows other than sections, 32- and
    // 64-bit integers and wide strings (the caller then takes the wide way).
    VLResult LoadFromXMLUTF8(const std::string& xml);
    VLResult SaveToXMLUTF8(std::string& out, std::int32_t depth, std::uint32_t flags);

private:
    static bool HasOnlyUTF8Rows(const CXMLPropertyMap& map);
};

// Persistent record with a class-specific part: rows are first offered to
// LoadSpecificPart / SaveSpecificPart; 182 from them means "not handled".
class CXMLObjectEx : public CXMLObjectBase {
public:
    VLResult GetPropertyMap(CXMLPropertyMap& map) override;
    VLResult SetPropertyFromXML(VLResult parseResult, CXMLPropertyMapEntry& row) override;
    VLResult WritePropertyToXML(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                                VLStringWCHAR& out) override;
    virtual VLResult BuildPropertyMap(CXMLPropertyMap& map) = 0;
    virtual VLResult LoadSpecificPart(VLResult parseResult, CXMLPropertyMapEntry& row);
    // flags are the row flags (1, or the compact mark); pass them on to
    // PutXMLElement so that the compact form stays free of layout.
    virtual VLResult SaveSpecificPart(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                                      VLStringWCHAR& out);
};

// The XML declaration every document starts with.
inline constexpr const char* kXMLDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// Largest XML object file LoadXMLObjectFromFile reads.
inline constexpr std::uint64_t kMaxXMLObjectFileSize = 64ull * 1024 * 1024;

// Stores the object as a UTF-8 XML document. The file is replaced atomically
// (temporary file in the same folder, fsync, rename), owner-only (0600): a
// failure at any point leaves the previous file as it was.
VLResult SaveXMLObjectToFile(const VLStringWCHAR& path, CXMLPersistence& object);
// 14 for an empty path, 53 when the file is missing or a directory.
VLResult LoadXMLObjectFromFile(const VLStringWCHAR& path, CXMLPersistence& object);

}  // namespace vl
