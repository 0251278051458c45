// The read-only evaluation of the event-monitor filter.
#include "common/core/vl_guid.h"
#include "common/net/vl_event_component.h"

namespace vl::qv::event_monitor {

namespace {

// The container types are not one range: 8 lies between 7 and 9 and is not among them.
constexpr bool IsContainerType(std::uint32_t type) {
    return type == 4 || type == 5 || type == 6 || type == 7 || type == 9;
}

// Expects a GUID that is already normalized, since the sets are searched by exact text. An empty
// string means that normalizing failed; refusing it first keeps it from matching an empty entry in
// the map.
bool SetHolds(const EventObjectMap& map, std::uint32_t type, const VLStringWCHAR& normalized) {
    if (normalized.empty()) return false;
    const auto it = map.find(type);
    return it != map.end() && it->second.count(normalized) != 0;
}

// The first type (ascending) whose set holds the GUID and that passes the
// type test; 0 when none.
template <class TypeTest>
std::uint32_t FindType(const EventObjectMap& map, const VLStringWCHAR& guid, TypeTest test) {
    // Normalizing once before the loop brings lower-case or bare-digit input into the stored form.
    const VLStringWCHAR normalized = NormalizeGUIDString(true, guid);
    if (normalized.empty()) return 0;
    for (const auto& [type, guids] : map) {
        if (test(type) && guids.count(normalized) != 0) return type;
    }
    return 0;
}

// Clears the output before looking at the source, so a false result comes with an empty set and
// not with old names.
bool CopyNames(const EventNameSet& source, EventNameSet& out) {
    out.clear();
    if (source.empty()) return false;
    out = source;
    return true;
}

}  // namespace

// Exclusion is tested first and wins. An include entry restricts its type: if type 2 lists only A,
// then B of type 2 is skipped, while type 1 without an entry passes.
bool EventMonitorFilter::ShouldSkipObject(std::uint32_t objectType, const VLStringWCHAR& guid) const {
    if (IsObjectInExcludeList(objectType, guid)) return true;
    return HasIncludedObjectsOfType(objectType) && !IsObjectInIncludeList(objectType, guid);
}

bool EventMonitorFilter::IsObjectInIncludeList(std::uint32_t objectType, const VLStringWCHAR& guid) const {
    return SetHolds(m_mapInclude, objectType, NormalizeGUIDString(true, guid));
}

bool EventMonitorFilter::IsObjectInExcludeList(std::uint32_t objectType, const VLStringWCHAR& guid) const {
    return SetHolds(m_mapExclude, objectType, NormalizeGUIDString(true, guid));
}

bool EventMonitorFilter::HasIncludedObjectsOfType(std::uint32_t objectType) const {
    // Tests for the key, not for GUIDs: a type whose set is empty still counts as restricted, and
    // ShouldSkipObject then skips all its objects.
    return m_mapInclude.count(objectType) != 0;
}

bool EventMonitorFilter::HasIncludedContainers() const {
    for (const auto& entry : m_mapInclude) {
        if (IsContainerType(entry.first)) return true;
    }
    return false;
}

bool EventMonitorFilter::GetIncludedObjectsOfType(std::uint32_t objectType, EventNameSet& guids) const {
    guids.clear();
    const auto it = m_mapInclude.find(objectType);
    if (it == m_mapInclude.end()) return false;
    guids = it->second;
    return true;
}

bool EventMonitorFilter::GetIncludedContainers(EventNameSet& guids) const {
    guids.clear();
    for (const auto& [type, set] : m_mapInclude) {
        // Stops at the lowest container type instead of merging: with types 4 and 7 present, only
        // the GUIDs of 4 are returned.
        if (IsContainerType(type)) {
            guids = set;
            return true;
        }
    }
    return false;
}

// The result serves as both answer and type: the lowest type that lists the GUID, or 0 for none.
std::uint32_t EventMonitorFilter::IsGUIDInIncludeList(const VLStringWCHAR& guid) const {
    return FindType(m_mapInclude, guid, [](std::uint32_t) { return true; });
}

bool EventMonitorFilter::IsGUIDInExcludeList(const VLStringWCHAR& guid) const {
    return FindType(m_mapExclude, guid, [](std::uint32_t) { return true; }) != 0;
}

// A GUID excluded only under type 2 gives false here, although IsGUIDInExcludeList gives true.
bool EventMonitorFilter::IsContainerInExcludeList(const VLStringWCHAR& guid) const {
    return FindType(m_mapExclude, guid, IsContainerType) != 0;
}

bool EventMonitorFilter::GetClassList(EventNameSet& names) const {
    return CopyNames(m_setClasses, names);
}

bool EventMonitorFilter::GetAttributeList(EventNameSet& names) const {
    return CopyNames(m_setAttributes, names);
}

}  // namespace vl::qv::event_monitor
