/*
 * Converts the event monitor's status, control and filter between member fields and XML. For the
 * status and the control, a save builds the component-specific element as text from the fields,
 * and a load looks each element up by tag in the row's text; the end hook then checks component
 * type and version. The filter instead describes itself with a property map over four carrier
 * lists, which its begin hook fills for a save and its end hook empties into the sorted containers
 * after a load. The control nests a filter inside its own specific part, so the filter's hooks run
 * within the control's load and save. Readers and writers share tag names by hand and have to
 * change together.
 */
#include "common/net/vl_event_component.h"

#include <algorithm>

#include "common/core/vl_guid.h"
#include "common/core/vl_xml.h"

namespace vl::qv::event_monitor {

namespace {

// Used both to recognise the row and to write the element, so the two cannot drift apart.
const VLStringWCHAR kSpecificTag = u"ComponentSpecific";

// Kind and tag must both match: a raw row under another tag is refused, and so is a row of this
// tag with another kind.
bool IsSpecificRow(const CXMLPropertyMapEntry& row) {
    return row.m_kind == XMLPropRaw && row.m_tag == kSpecificTag;
}

// The loaded component-specific text of the row into specific: 0, or the
// answer for a row that is not the specific part or that did not parse.
VLResult TakeSpecificPart(VLResult parseResult, const CXMLPropertyMapEntry& row, VLStringWCHAR& specific) {
    // Returns before specific is touched, so a row that belongs to someone else leaves the text of
    // the earlier load or save in place.
    if (!IsSpecificRow(row)) return VLR_NOT_SUPPORTED;
    // The old text is dropped, so that a failed parse cannot leave the previous document's content
    // looking current.
    if (VLFailed(parseResult)) {
        specific.clear();
        return VLR_INVALID_DATA;
    }
    specific = row.m_loadedValue.GetWString();
    return VLR_SUCCESS;
}

// Layout of a hand-written specific part: in the indented form containers
// bring their own line breaks and scalars stand on their own lines; the
// compact form has no layout at all.
struct SpecificLayout {
    std::uint32_t scalar = 0;
    std::uint32_t container = 0;
    explicit SpecificLayout(std::uint32_t flags) {
        // Both values stay 0 when the compact bit is set or when none of the low three bits is.
        // Flags of 0, for example, give the compact form, because 0 & 7 is 0.
        if ((flags & XMLLayoutCompact) == 0 && (flags & 7u) != 0) {
            scalar = XMLLayoutLine;
            container = XMLLayoutFragment;
        }
    }
};

// Element readers of the specific part. An empty scope means the element is
// missing (45), not a bad argument.
VLResult ReadInner(const VLStringWCHAR& scope, const VLStringWCHAR& tag, VLStringWCHAR& value) {
    // Cleared first, so a caller never goes on with text from an earlier element when the scope is
    // empty.
    value.clear();
    if (scope.empty()) return VLR_INVALID_DATA;
    return GetXMLElement(scope, tag, value);
}

// A scalar element; the value is only replaced when it was read.
template <typename T>
VLResult ReadScalar(const VLStringWCHAR& scope, const VLStringWCHAR& tag, T& value,
                    VLResult (*pfnGet)(const VLStringWCHAR&, const VLStringWCHAR&, T&)) {
    if (scope.empty()) return VLR_INVALID_DATA;
    // Read into a local, so a missing or malformed element leaves the caller's field at the value
    // it had, such as the default set by Reset.
    T n{};
    const VLResult r = pfnGet(scope, tag, n);
    if (VLSucceeded(r)) value = n;
    return r;
}

VLResult ReadUInt32(const VLStringWCHAR& scope, const VLStringWCHAR& tag, std::uint32_t& value) {
    return ReadScalar(scope, tag, value, &GetXMLElementUInt32);
}

VLResult ReadUInt64(const VLStringWCHAR& scope, const VLStringWCHAR& tag, std::uint64_t& value) {
    return ReadScalar(scope, tag, value, &GetXMLElementUInt64);
}

VLResult ReadBool(const VLStringWCHAR& scope, const VLStringWCHAR& tag, bool& value) {
    return ReadScalar(scope, tag, value, &GetXMLElementBool);
}

// Cuts out the subsystem's block first, then reads inside it only: EM, EP and ES use the same
// inner tags, and a lookup in the whole content would find the first block's values each time. All
// five elements are required. A failure stops the reading, with the fields before it already
// replaced; an empty block fails at IsRunning.
VLResult ReadSubsystem(const VLStringWCHAR& scope, const VLStringWCHAR& tag, EventSubsystemStatus& s) {
    VLStringWCHAR block;
    VLResult r = ReadInner(scope, tag, block);
    if (VLFailed(r)) return r;
    if (VLFailed(r = ReadBool(block, u"IsRunning", s.m_bIsRunning))) return r;
    if (VLFailed(r = ReadBool(block, u"HasFailed", s.m_bHasFailed))) return r;
    if (VLFailed(r = ReadBool(block, u"HasCriticalFailure", s.m_bHasCriticalFailure))) return r;
    if (VLFailed(r = ReadUInt32(block, u"FailureCount", s.m_nFailureCount))) return r;
    return ReadUInt64(block, u"TS", s.m_nTimeStamp);
}

// Writes the five elements that ReadSubsystem requires; leaving one out here makes the whole
// status fail to load. The scalars sit one level below the block's own depth.
VLStringWCHAR WriteSubsystem(const EventSubsystemStatus& s, const VLStringWCHAR& tag, std::int32_t depth,
                             const SpecificLayout& layout) {
    VLStringWCHAR inner;
    inner += PutXMLElementBool(s.m_bIsRunning, u"IsRunning", depth + 1, layout.scalar);
    inner += PutXMLElementBool(s.m_bHasFailed, u"HasFailed", depth + 1, layout.scalar);
    inner += PutXMLElementBool(s.m_bHasCriticalFailure, u"HasCriticalFailure", depth + 1, layout.scalar);
    inner += PutXMLElementUInt32(s.m_nFailureCount, u"FailureCount", depth + 1, layout.scalar);
    inner += PutXMLElementUInt64(s.m_nTimeStamp, u"TS", depth + 1, layout.scalar);
    return PutXMLElement(inner, tag, depth, layout.container, false);
}

// Whole-container order: element by element, then the shorter first.
std::int32_t CompareSets(const EventNameSet& a, const EventNameSet& b) {
    // Both sets are sorted by the same ordinal rule, so walking them in step gives a lexicographic
    // order. {A, C} sorts before {B} because A is below B, although it is longer; {A} sorts before
    // {A, B} because it runs out first.
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        const int c = CompareWString(*ia, *ib);
        // Passed on as it comes, so callers may rely on the sign only, not on -1 or 1.
        if (c != 0) return c;
    }
    if (ia == a.end() && ib == b.end()) return 0;
    return ia == a.end() ? -1 : 1;
}

// The type decides before the GUIDs do: an entry for type 4 sorts before one for type 5 whatever
// their sets hold. A type with an empty set still counts as an entry here, although FillObjectList
// writes no item for it.
std::int32_t CompareMaps(const EventObjectMap& a, const EventObjectMap& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return ia->first < ib->first ? -1 : 1;
        const std::int32_t c = CompareSets(ia->second, ib->second);
        if (c != 0) return c;
    }
    if (ia == a.end() && ib == b.end()) return 0;
    return ia == a.end() ? -1 : 1;
}

// Fills a carrier list with "type,GUID" items; 45 for type 0 or an empty GUID.
VLResult FillObjectList(const EventObjectMap& map, VLListXML<VLStringWCHAR>& list) {
    // Leftover items would otherwise be saved again. On failure the items added so far stay in the
    // list, and the caller has to clear it.
    list.Clear();
    for (const auto& [type, guids] : map) {
        for (const VLStringWCHAR& guid : guids) {
            // Checked per GUID, so a type whose set is empty passes without a check and adds
            // nothing.
            if (type == 0 || guid.empty()) return VLR_INVALID_DATA;
            // Type 4 with GUID {G} becomes the item "4,{G}", the form that ReadObjectList splits
            // again.
            if (!list.Add(MakeWStringFromUInt(type) + u"," + guid)) return VLR_SYNC_FAILURE;
        }
    }
    return VLR_SUCCESS;
}

// Same contract as FillObjectList: starts from an empty list and leaves a partly filled one behind
// on failure.
VLResult FillNameList(const EventNameSet& names, VLListXML<VLStringWCHAR>& list) {
    list.Clear();
    for (const VLStringWCHAR& name : names) {
        if (name.empty()) return VLR_INVALID_DATA;
        if (!list.Add(name)) return VLR_SYNC_FAILURE;
    }
    return VLR_SUCCESS;
}

// Takes "type,GUID" items over: exactly two pieces, a whole non-zero
// decimal type and a non-empty GUID text (kept as it stands).
VLResult ReadObjectList(VLListXML<VLStringWCHAR>& list, EventObjectMap& map) {
    // Adds to the map without clearing it and keeps what it took before a bad item. OnBegin
    // empties the map before a load, and OnEnd resets the filter on failure.
    const std::uint32_t count = list.GetCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        VLStringWCHAR item;
        if (!list.GetAt(i, item)) return VLR_SYNC_FAILURE;
        VLStringListW pieces;
        const VLResult r = SplitWString(u",", item, pieces);
        if (VLFailed(r)) return r;
        // "4,{G}" passes. "4" has one piece and "4,a,b" has three, so both are refused, as is
        // "x,{G}", whose type is not a number.
        if (pieces.size() != 2 || !IsValidULong(pieces[0], 10)) return VLR_INVALID_DATA;
        const std::uint32_t type = WStringToULong(pieces[0], 10);
        if (type == 0 || pieces[1].empty()) return VLR_INVALID_DATA;
        // The index operator creates the set at the first item of a type. Repeated items collapse,
        // but two spellings of one GUID stay separate, because the text is not normalised here.
        map[type].insert(pieces[1]);
    }
    return VLR_SUCCESS;
}

VLResult ReadNameList(VLListXML<VLStringWCHAR>& list, EventNameSet& names) {
    const std::uint32_t count = list.GetCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        VLStringWCHAR item;
        if (!list.GetAt(i, item)) return VLR_SYNC_FAILURE;
        if (item.empty()) return VLR_INVALID_DATA;
        // The item is local to this pass of the loop, so it can be moved from. A repeated name is
        // dropped by the set without an error.
        names.insert(std::move(item));
    }
    return VLR_SUCCESS;
}

// A specific part this code reads: the event monitor's, of our version.
bool IsOwnSpecificPart(ComponentType type, std::uint32_t specificVersion) {
    // The version must match exactly, so a part with a higher version is refused as well, not read
    // as far as it is understood.
    return type == ComponentTypeEventMonitor && specificVersion == kEventSpecificVersion;
}

// The specific parts take part in loads and saves only.
VLResult CheckLoadOrSave(std::int32_t mode) {
    return mode == XMLModeLoad || mode == XMLModeSave ? VLR_SUCCESS : VLR_INVALID_PARAMETER;
}

}  // namespace

// --- EventComponentStatus ------------------------------------------------------

EventComponentStatus::EventComponentStatus() {
    // The qualified call makes plain which Reset runs: during construction a further derived
    // class's override would not be reached.
    EventComponentStatus::Reset();
}

EventComponentStatus::EventComponentStatus(VLComponentStatus& plain) {
    EventComponentStatus::Reset();
    LoadFromComponentStatus(plain);
}

EventComponentStatus::~EventComponentStatus() = default;

VLResult EventComponentStatus::LoadSpecificPart(VLResult parseResult, CXMLPropertyMapEntry& row) {
    VLResult r = TakeSpecificPart(parseResult, row, m_sComponentSpecific);
    // Anything but 0 goes straight back, including the answer for a foreign row, before any field
    // is changed.
    if (r != VLR_SUCCESS) return r;
    const VLStringWCHAR& content = m_sComponentSpecific;
    if (VLFailed(r = ReadUInt32(content, u"Version", m_nSpecificVersion))) return r;
    VLStringWCHAR pr;
    // State is looked up inside the PR block, not in the whole content. Its range is not checked
    // here but in OnEndSpecific.
    if (VLFailed(r = ReadInner(content, u"PR", pr))) return r;
    if (VLFailed(r = ReadUInt32(pr, u"State", m_nReplicaState))) return r;
    if (VLFailed(r = ReadSubsystem(content, u"EM", m_xEM))) return r;
    if (VLFailed(r = ReadSubsystem(content, u"EP", m_xEP))) return r;
    if (VLFailed(r = ReadSubsystem(content, u"ES", m_xES))) return r;
    return VLR_SUCCESS;
}

// Each nesting level adds one to the depth: with depth 1 the outer element is at 1, Version, PR
// and the subsystem blocks are at 2, and State and the subsystem scalars are at 3.
VLResult EventComponentStatus::SaveSpecificPart(std::int32_t depth, std::uint32_t flags,
                                                CXMLPropertyMapEntry& row, VLStringWCHAR& out) {
    if (!IsSpecificRow(row)) return VLR_NOT_SUPPORTED;
    const SpecificLayout layout(flags);
    const std::int32_t d = depth + 1;
    VLStringWCHAR inner = PutXMLElementUInt32(m_nSpecificVersion, u"Version", d, layout.scalar);
    inner += PutXMLElement(PutXMLElementUInt32(m_nReplicaState, u"State", d + 1, layout.scalar), u"PR", d,
                           layout.container, false);
    inner += WriteSubsystem(m_xEM, u"EM", d, layout);
    inner += WriteSubsystem(m_xEP, u"EP", d, layout);
    inner += WriteSubsystem(m_xES, u"ES", d, layout);
    out = PutXMLElement(inner, kSpecificTag, depth, layout.container, false);
    // After a save this text includes the element's own tag, while after a load it is the row's
    // loaded value.
    m_sComponentSpecific = out;
    return VLR_SUCCESS;
}

// The replica state takes no part in this test; it is bounded only when a document is loaded.
bool EventComponentStatus::IsValid() const {
    return IsOwnSpecificPart(m_eComponentType, m_nSpecificVersion) && m_nVersion != 0 && m_bHasSpecificPart;
}

VLResult EventComponentStatus::OnBeginSpecific(std::int32_t mode) {
    return CheckLoadOrSave(mode);
}

// Runs the checks that need the loaded fields together. A replica state of 4 passes and 5 is
// refused; the fields keep the refused values, since nothing is reset here.
VLResult EventComponentStatus::OnEndSpecific(std::int32_t mode) {
    if (mode == XMLModeLoad) {
        if (!IsOwnSpecificPart(m_eComponentType, m_nSpecificVersion)) return VLR_INVALID_DATA;
        // 2 (upgrading) is what a monitor reports while it upgrades its replica.
        if (m_nReplicaState > kMaxReplicaState) return VLR_INVALID_DATA;
        return VLR_SUCCESS;
    }
    return CheckLoadOrSave(mode);
}

void EventComponentStatus::Reset() {
    // The base goes first, because the lines below set members that this class shares with it, the
    // component type and the specific-part flag.
    VLComponentStatus::Reset();
    m_eComponentType = ComponentTypeEventMonitor;
    m_bHasSpecificPart = true;
    m_nSpecificVersion = kEventSpecificVersion;
    m_nReplicaState = ReplicaStateNotStarted;
    m_xEM = EventSubsystemStatus();
    m_xEP = EventSubsystemStatus();
    m_xES = EventSubsystemStatus();
}

void EventComponentStatus::LoadFromComponentStatus(VLComponentStatus& plain) {
    Reset();
    if (plain.GetComponentType() != ComponentTypeEventMonitor) return;
    VLStringWCHAR text;
    // The conversion goes through XML: the plain status is written out and parsed again as this
    // class, which lets LoadSpecificPart break the specific text up into fields.
    if (VLFailed(plain.SaveToXMLCompact(text))) return;
    LoadFromXML(text);  // a failed load leaves this object reset or partly read
}

void EventComponentStatus::Assign(EventComponentStatus& other) {
    // Without this test, assigning an object to itself would wipe it in Reset before anything was
    // copied.
    if (&other == this) return;
    Reset();
    // The class name is needed: an unqualified Assign(other) would pick this same method and
    // recurse without end.
    VLComponentStatus::Assign(other);
    m_nSpecificVersion = other.m_nSpecificVersion;
    m_nReplicaState = other.m_nReplicaState;
    m_xEM = other.m_xEM;
    m_xEP = other.m_xEP;
    m_xES = other.m_xES;
}

// --- EventMonitorFilter ----------------------------------------------------------

EventMonitorFilter::EventMonitorFilter() = default;
EventMonitorFilter::~EventMonitorFilter() = default;

EventMonitorFilter::EventMonitorFilter(const EventMonitorFilter& other)
    : CXMLObject(), CComparable<EventMonitorFilter>() {
    // Copies the version and the four containers only. The carrier lists of the new object start
    // empty, with the tags from their member initialisers.
    Assign(other);
}

EventMonitorFilter& EventMonitorFilter::operator=(const EventMonitorFilter& other) {
    Assign(other);
    return *this;
}

// The carriers hold data only between the begin and end hooks; clearing them keeps one document's
// items out of the next.
void EventMonitorFilter::ClearCarriers() {
    m_xIncludeList.Clear();
    m_xExcludeList.Clear();
    m_xClassList.Clear();
    m_xAttributeList.Clear();
}

VLResult EventMonitorFilter::OnBegin(std::int32_t mode) {
    if (mode == XMLModeLoad) {
        Reset();
        return VLR_SUCCESS;
    }
    if (mode != XMLModeSave) return VLR_INVALID_PARAMETER;
    // Each list is filled only if those before it succeeded, so r keeps the first failure.
    VLResult r = FillObjectList(m_mapInclude, m_xIncludeList);
    if (VLSucceeded(r)) r = FillObjectList(m_mapExclude, m_xExcludeList);
    if (VLSucceeded(r)) r = FillNameList(m_setClasses, m_xClassList);
    if (VLSucceeded(r)) r = FillNameList(m_setAttributes, m_xAttributeList);
    if (VLFailed(r)) {
        // No OnEnd follows a failed begin hook.
        ClearCarriers();
        return r;
    }
    return VLR_SUCCESS;
}

VLResult EventMonitorFilter::OnEnd(std::int32_t mode) {
    VLResult r = VLR_SUCCESS;
    if (mode == XMLModeLoad) {
        if (m_nVersion != 1) {
            r = VLR_INVALID_DATA;
        } else {
            // The containers were emptied by OnBegin, so these calls build them from the document
            // alone.
            r = ReadObjectList(m_xIncludeList, m_mapInclude);
            if (VLSucceeded(r)) r = ReadObjectList(m_xExcludeList, m_mapExclude);
            if (VLSucceeded(r)) r = ReadNameList(m_xClassList, m_setClasses);
            if (VLSucceeded(r)) r = ReadNameList(m_xAttributeList, m_setAttributes);
        }
        // A load is all or nothing: a bad attribute name in the last list also discards the
        // include, exclude and class entries already taken over.
        if (VLFailed(r)) Reset();
    } else if (mode != XMLModeSave) {
        r = VLR_INVALID_PARAMETER;
    }
    ClearCarriers();
    return r;
}

// The rows are built from the addresses of members, so the map is usable only while this filter
// lives. They name the carriers, not the containers, which is why a save needs OnBegin first and a
// load needs OnEnd afterwards.
VLResult EventMonitorFilter::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"EventMonitorFilter"));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Version", &m_nVersion, 0));
    map.push_back(CXMLPropertyMapEntry::Object(u"ObjectIncludeList", &m_xIncludeList));
    map.push_back(CXMLPropertyMapEntry::Object(u"ObjectExcludeList", &m_xExcludeList));
    // Opens a nested section, so the class and attribute lists lie one level deeper than the
    // object lists. Each SectionBegin needs its own SectionEnd below.
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"UnspecifiedChangeMonitoring"));
    map.push_back(CXMLPropertyMapEntry::Object(u"ClassList", &m_xClassList));
    map.push_back(CXMLPropertyMapEntry::Object(u"AttributeList", &m_xAttributeList));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

std::int32_t EventMonitorFilter::Compare(const EventMonitorFilter& other) const {
    // Compared, not subtracted, because the versions are unsigned: 1 - 2 would wrap to 4294967295
    // rather than turn negative.
    if (m_nVersion != other.m_nVersion) return m_nVersion < other.m_nVersion ? -1 : 1;
    std::int32_t c = CompareMaps(m_mapInclude, other.m_mapInclude);
    if (c == 0) c = CompareMaps(m_mapExclude, other.m_mapExclude);
    if (c == 0) c = CompareSets(m_setClasses, other.m_setClasses);
    if (c == 0) c = CompareSets(m_setAttributes, other.m_setAttributes);
    return c;
}

void EventMonitorFilter::Reset() {
    m_nVersion = 1;
    m_mapInclude.clear();
    m_mapExclude.clear();
    m_setClasses.clear();
    m_setAttributes.clear();
}

void EventMonitorFilter::Assign(const EventMonitorFilter& other) {
    // Reset would otherwise empty the source as well when a filter is assigned to itself.
    if (&other == this) return;
    Reset();
    m_nVersion = other.m_nVersion;
    m_mapInclude = other.m_mapInclude;
    m_mapExclude = other.m_mapExclude;
    m_setClasses = other.m_setClasses;
    m_setAttributes = other.m_setAttributes;
}

bool EventMonitorFilter::AddIncludedObject(const VLStringWCHAR& guid, std::uint32_t objectType) {
    if (guid.empty()) return false;
    // Brings different spellings of a GUID to one form, so they share one entry in the set. Text
    // that is no GUID comes back empty and is refused before the map gains an entry for the type.
    VLStringWCHAR normalized = NormalizeGUIDString(true, guid);
    if (normalized.empty()) return false;
    // A GUID that is already there still counts as success. Type 0 is stored too, but the next
    // save then fails in FillObjectList.
    m_mapInclude[objectType].insert(std::move(normalized));
    return true;
}

bool EventMonitorFilter::AddAttributeNames(const EventNameSet& names) {
    bool any = false;
    for (const VLStringWCHAR& name : names) {
        if (name.empty()) continue;
        m_setAttributes.insert(name);
        // Set for each non-empty name, new or not: {"", "cn"} returns true even if "cn" was
        // already in the set, and {""} returns false.
        any = true;
    }
    return any;
}

// Right after a successful begin hook for a save this is the number of type and GUID pairs plus
// names: two included objects and one class give 3.
std::uint32_t EventMonitorFilter::GetCarrierItemCount() {
    return m_xIncludeList.GetCount() + m_xExcludeList.GetCount() + m_xClassList.GetCount() +
           m_xAttributeList.GetCount();
}

// --- EventComponentControl -------------------------------------------------------

EventComponentControl::EventComponentControl() {
    EventComponentControl::Reset();
}
EventComponentControl::~EventComponentControl() = default;

VLResult EventComponentControl::LoadSpecificPart(VLResult parseResult, CXMLPropertyMapEntry& row) {
    VLResult r = TakeSpecificPart(parseResult, row, m_sComponentSpecific);
    if (r != VLR_SUCCESS) return r;
    const VLStringWCHAR& content = m_sComponentSpecific;
    if (VLFailed(r = ReadUInt32(content, u"Version", m_nSpecificVersion))) return r;
    // Read into a local of the reader's unsigned type, so a failed read leaves the stored time
    // stamp unchanged.
    std::uint64_t ts = 0;
    if (VLFailed(r = ReadUInt64(content, u"TS", ts))) return r;
    m_nFilterTimeStamp = static_cast<std::int64_t>(ts);
    // The filter finds its own section in the same content and runs its own hooks. If it fails,
    // the version and time stamp above have already been replaced.
    return m_xFilter.LoadFromXML(content);
}

VLResult EventComponentControl::SaveSpecificPart(std::int32_t depth, std::uint32_t flags,
                                                 CXMLPropertyMapEntry& row, VLStringWCHAR& out) {
    if (!IsSpecificRow(row)) return VLR_NOT_SUPPORTED;
    // Emptied up front, so a filter that cannot be saved leaves no old text in out.
    out.clear();
    const SpecificLayout layout(flags);
    const std::int32_t d = depth + 1;
    VLStringWCHAR filter;
    // Done before anything else is built, since the filter's begin hook can refuse its content,
    // for example an empty name. In that case m_sComponentSpecific keeps its former text.
    const VLResult r =
        m_xFilter.SaveToXML(filter, d, layout.container != 0 ? XMLLayoutFragment : XMLLayoutCompact);
    if (VLFailed(r)) return r;
    // Version has to stand before the filter: the filter has a Version element of its own, and
    // lookups take the first occurrence.
    VLStringWCHAR inner = PutXMLElementUInt32(m_nSpecificVersion, u"Version", d, layout.scalar);
    inner += PutXMLElementInt64(m_nFilterTimeStamp, u"TS", d, layout.scalar);
    inner += filter;
    out = PutXMLElement(inner, kSpecificTag, depth, layout.container, false);
    m_sComponentSpecific = out;
    return VLR_SUCCESS;
}

// Looks at the type, the versions and the specific-part flag only; the filter's content is not
// examined.
bool EventComponentControl::IsValid() const {
    return IsOwnSpecificPart(m_eComponentType, m_nSpecificVersion) && m_nVersion != 0 && m_bHasSpecificPart;
}

VLResult EventComponentControl::OnBeginSpecific(std::int32_t mode) {
    return CheckLoadOrSave(mode);
}

VLResult EventComponentControl::OnEndSpecific(std::int32_t mode) {
    // The filter needs no check here, because its own end hook has already checked its version and
    // items during LoadSpecificPart.
    if (mode == XMLModeLoad)
        return IsOwnSpecificPart(m_eComponentType, m_nSpecificVersion) ? VLR_SUCCESS : VLR_INVALID_DATA;
    return CheckLoadOrSave(mode);
}

void EventComponentControl::Reset() {
    VLComponentControl::Reset();
    m_eComponentType = ComponentTypeEventMonitor;
    m_bHasSpecificPart = true;
    m_nSpecificVersion = kEventSpecificVersion;
    m_nFilterTimeStamp = 0;
    // The filter is a separate object that the base Reset does not know, so without this call its
    // old entries would survive.
    m_xFilter.Reset();
}

VLResult EventComponentControl::LoadFromComponentControl(VLComponentControl& plain) {
    Reset();
    // A control of another type still returns 0 and leaves this one with time stamp 0 and an empty
    // filter, so the result cannot tell the caller whether anything was loaded.
    if (plain.GetComponentType() != ComponentTypeEventMonitor) return VLR_SUCCESS;
    VLStringWCHAR text;
    if (VLFailed(plain.SaveToXMLCompact(text))) return VLR_SUCCESS;
    LoadFromXML(text);  // a failed load leaves this control reset or partly read
    return VLR_SUCCESS;
}

void EventComponentControl::Assign(EventComponentControl& other) {
    if (&other == this) return;
    Reset();
    // Qualified for the same reason as in the status class: the plain name would call this method
    // again.
    VLComponentControl::Assign(other);
    m_nSpecificVersion = other.m_nSpecificVersion;
    m_nFilterTimeStamp = other.m_nFilterTimeStamp;
    m_xFilter.Assign(other.m_xFilter);
}

}  // namespace vl::qv::event_monitor
