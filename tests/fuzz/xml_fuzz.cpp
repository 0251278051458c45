// Fuzz target for the XML element readers and the record loader: no crash,
// no leak, no undefined behaviour on any input, and a loaded record saves to
// a text that loads back to the same record (layout and compact forms).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/core/vl_list.h"
#include "common/core/vl_xml.h"
#include "common/core/vl_xml_persistence.h"

namespace {

using vl::CXMLPropertyMap;
using vl::CXMLPropertyMapEntry;
using vl::VLStringWCHAR;

// Used as a nested object inside the record below, which refers to it under the same name,
// "Inner", that this map opens its section with.
class FuzzInner : public vl::CXMLObject {
public:
    std::uint32_t m_count = 0;
    VLStringWCHAR m_label;
    // The entries take the addresses of this object's members, so a map built here is usable only
    // while the object lives. Count is given 3 and Label "x", while the members start at 0 and
    // empty, so a value taken from an entry can be told from a member never written.
    vl::VLResult BuildPropertyMap(CXMLPropertyMap& map) override {
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Inner"));
        map.push_back(CXMLPropertyMapEntry::UInt32(u"Count", &m_count, 3));
        map.push_back(CXMLPropertyMapEntry::WString(u"Label", &m_label, u"x"));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        return 0;
    }
};

// Every kind except raw text (which is written unescaped and so is not
// expected to survive a round trip of arbitrary content).
class FuzzRecord : public vl::CXMLObject {
public:
    std::uint32_t m_id = 0;
    VLStringWCHAR m_name;
    std::int64_t m_delta = 0;
    bool m_flag = false;
    std::int32_t m_level = 0;
    std::uint64_t m_big = 0;
    std::int64_t m_stamp = 0;
    // Both strings have the same C++ type; only the entry kind in the map, UTF8 or Latin1, sets
    // them apart, so swapping the two would still compile.
    std::string m_utf8;
    std::string m_latin1;
    std::int16_t m_small = 0;
    std::uint16_t m_port = 0;
    std::uint8_t m_byte = 0;
    FuzzInner m_inner;
    vl::VLListXML<VLStringWCHAR> m_items{u"ClassList", u"ListItem"};

    vl::VLResult BuildPropertyMap(CXMLPropertyMap& map) override {
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Record"));
        map.push_back(CXMLPropertyMapEntry::UInt32(u"Id", &m_id, 7));
        map.push_back(CXMLPropertyMapEntry::WString(u"Name", &m_name, u"n"));
        // Detail exists only in the XML: its two values are plain members of the record, and every
        // SectionBegin needs its own SectionEnd, here before Level.
        map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Detail"));
        map.push_back(CXMLPropertyMapEntry::Int64(u"Delta", &m_delta, -1));
        map.push_back(CXMLPropertyMapEntry::Bool(u"Flag", &m_flag, true));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        map.push_back(CXMLPropertyMapEntry::Int32(u"Level", &m_level));
        map.push_back(CXMLPropertyMapEntry::UInt64(u"Big", &m_big));
        map.push_back(CXMLPropertyMapEntry::Time(u"Stamp", &m_stamp));
        map.push_back(CXMLPropertyMapEntry::UTF8(u"Utf8", &m_utf8));
        map.push_back(CXMLPropertyMapEntry::Latin1(u"Latin1", &m_latin1));
        map.push_back(CXMLPropertyMapEntry::Int16(u"Small", &m_small));
        map.push_back(CXMLPropertyMapEntry::UInt16(u"Port", &m_port));
        map.push_back(CXMLPropertyMapEntry::UInt8(u"Byte", &m_byte));
        map.push_back(CXMLPropertyMapEntry::Object(u"Inner", &m_inner));
        map.push_back(CXMLPropertyMapEntry::Object(u"ClassList", &m_items));
        map.push_back(CXMLPropertyMapEntry::SectionEnd());
        return 0;
    }
};

// Aborts in every build, where assert would vanish under NDEBUG, and the fuzzer reports the abort
// as a crash.
void Check(bool condition) {
    if (!condition) std::abort();
}

// A failed save must stop the run here: two failures could both leave an empty text, and the
// comparisons below would then pass.
VLStringWCHAR Save(FuzzRecord& record, bool compact) {
    VLStringWCHAR text;
    Check(vl::VLSucceeded(compact ? record.SaveToXMLCompact(text) : record.SaveToXML(text, 0, 4)));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Bounds the cost of one run: each input goes through 11 element reads for each of 5 tags, 55
    // in all, before the record is tried.
    if (size > 65536) return 0;
    // Built with an explicit size, so zero bytes inside the input are kept.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const VLStringWCHAR text = vl::UTF8ToWString(bytes);

    static const char16_t* const kTags[] = {u"a", u"Record", u"ListItem", u"Name", u"Inner"};
    for (const char16_t* tag : kTags) {
        VLStringWCHAR value;
        vl::GetXMLElement(text, tag, value, false, false);
        vl::GetXMLElement(text, tag, value, true, false);
        vl::GetXMLElement(text, tag, value, false, true);
        // Passed to both list calls without being emptied, so the second starts with whatever the
        // first left in it.
        vl::VLStringListW list;
        vl::GetXMLElementList(text, tag, list, true, false);
        vl::GetXMLElementList(text, tag, list, false, true);
        std::uint64_t u64 = 0;
        vl::GetXMLElementUInt64(text, tag, u64);
        std::int64_t i64 = 0;
        vl::GetXMLElementInt64(text, tag, i64);
        bool flag = false;
        vl::GetXMLElementBool(text, tag, flag);
        std::string narrow;
        const std::string narrowTag = vl::WStringToUTF8(tag);
        // The narrow readers get the raw input bytes, which need not be valid UTF-8, not the
        // converted text.
        vl::GetXMLElementA(bytes, narrowTag, narrow);
        vl::VLStringListA narrowList;
        vl::GetXMLElementListA(bytes, narrowTag, narrowList);
        std::int32_t i32 = 0;
        vl::GetXMLElementInt32A(bytes, narrowTag, i32);
    }

    // Escaping is reversible for every text.
    VLStringWCHAR escaped, unescaped;
    vl::XMLEscape(escaped, text);
    // The order matters: the left side fills unescaped before the right side compares it.
    Check(vl::XMLUnescape(unescaped, escaped) == 0 && unescaped == text);
    // Here the raw input plays the escaped text, so malformed escapes are reached; any result is
    // acceptable.
    vl::XMLUnescape(unescaped, text);

    // Whatever a record loads, it saves and reloads to the same text.
    FuzzRecord first;
    // The result is ignored because arbitrary input may fail to load; whatever state the record is
    // left in must still save.
    first.LoadFromXML(text);
    const VLStringWCHAR saved = Save(first, false);
    FuzzRecord second;
    Check(vl::VLSucceeded(second.LoadFromXML(saved)));
    // Records are compared by their saved text, so a member without a map entry would go untested.
    Check(Save(second, false) == saved);
    FuzzRecord third;
    Check(vl::VLSucceeded(third.LoadFromXML(Save(first, true))));
    // Saved in the layout form again, since only texts of the same form can be compared.
    Check(Save(third, false) == saved);
    return 0;
}
