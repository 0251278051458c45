// The event monitor's component documents (component type 2): its status
// (partial replica state and its three worker subsystems), its control (a
// time-stamped event-monitor filter) and the filter itself.
//
// On the wire the monitor copies its status into the plain status of a
// heartbeat request (VLComponentStatus::Assign), so the complete
// "ComponentSpecific" element written here becomes the content of the plain
// document's own "ComponentSpecific": the doubled form. Readers look every
// element up by its first occurrence, so they read the doubled and the single
// form alike. The engine sends the control through the derived class: one
// level.
//
// No lock of their own; the owners guard them.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "common/core/vl_comparable.h"
#include "common/core/vl_list.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"
#include "common/net/vl_component_status.h"

namespace vl::qv::event_monitor {

inline constexpr std::uint32_t kEventSpecificVersion = 1;

// Replica states of the "PR" block as the monitor's event processor reports
// them; 4 is accepted from older monitors and not set by the current one.
inline constexpr std::uint32_t ReplicaStateNotStarted = 0;
inline constexpr std::uint32_t ReplicaStateProcessing = 1;
inline constexpr std::uint32_t ReplicaStateUpgrading = 2;
inline constexpr std::uint32_t ReplicaStateBuilding = 3;
inline constexpr std::uint32_t kMaxReplicaState = 4;

// One worker subsystem's report ("EM", "EP" or "ES" block).
struct EventSubsystemStatus {
    bool m_bIsRunning = false;
    bool m_bHasFailed = false;
    bool m_bHasCriticalFailure = false;
    std::uint32_t m_nFailureCount = 0;
    std::uint64_t m_nTimeStamp = 0;

    bool operator==(const EventSubsystemStatus&) const = default;
};

class EventComponentStatus : public VLComponentStatus {
public:
    EventComponentStatus();
    // LoadFromComponentStatus(plain).
    explicit EventComponentStatus(VLComponentStatus& plain);
    ~EventComponentStatus() override;
    EventComponentStatus(const EventComponentStatus&) = default;
    EventComponentStatus& operator=(const EventComponentStatus&) = default;

    VLResult LoadSpecificPart(VLResult parseResult, CXMLPropertyMapEntry& row) override;
    VLResult SaveSpecificPart(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                              VLStringWCHAR& out) override;
    // Type 2, version non-zero, own specific part, specific version 1.
    bool IsValid() const override;
    VLResult OnBeginSpecific(std::int32_t mode) override;
    // Load: 45 unless type 2, specific version 1 and a replica state of 0 to 4.
    VLResult OnEndSpecific(std::int32_t mode) override;
    void Reset() override;

    // Turns the plain status of a heartbeat request into an event-monitor
    // status. Nothing is reported: a status of another type, or one that does
    // not load, leaves this object reset (or with the fields read before the
    // gap).
    void LoadFromComponentStatus(VLComponentStatus& plain);
    void Assign(EventComponentStatus& other);

    std::uint32_t GetSpecificVersion() const { return m_nSpecificVersion; }
    std::uint32_t GetReplicaState() const { return m_nReplicaState; }
    void SetReplicaState(std::uint32_t state) { m_nReplicaState = state; }
    const EventSubsystemStatus& GetEM() const { return m_xEM; }
    const EventSubsystemStatus& GetEP() const { return m_xEP; }
    const EventSubsystemStatus& GetES() const { return m_xES; }
    void SetEM(const EventSubsystemStatus& s) { m_xEM = s; }
    void SetEP(const EventSubsystemStatus& s) { m_xEP = s; }
    void SetES(const EventSubsystemStatus& s) { m_xES = s; }

private:
    std::uint32_t m_nSpecificVersion = kEventSpecificVersion;
    std::uint32_t m_nReplicaState = ReplicaStateNotStarted;
    EventSubsystemStatus m_xEM;  // event monitor subsystem (directory polling)
    EventSubsystemStatus m_xEP;  // event processor
    EventSubsystemStatus m_xES;  // event sender
};

// Ordinal order of UTF-16 code units (vl::CompareWString).
struct WStringOrdinalLess {
    bool operator()(const VLStringWCHAR& a, const VLStringWCHAR& b) const { return CompareWString(a, b) < 0; }
};

using EventNameSet = std::set<VLStringWCHAR, WStringOrdinalLess>;
// Object type (a non-zero vl::ds::ds_object_class value) -> GUID texts.
using EventObjectMap = std::map<std::uint32_t, EventNameSet>;

class EventMonitorFilter : public CXMLObject, public CComparable<EventMonitorFilter> {
public:
    EventMonitorFilter();
    ~EventMonitorFilter() override;
    EventMonitorFilter(const EventMonitorFilter& other);
    EventMonitorFilter& operator=(const EventMonitorFilter& other);

    // Load: Reset. Save: fills the four XML lists from the containers; an
    // entry of type 0, an empty GUID or an empty name fails with 45.
    VLResult OnBegin(std::int32_t mode) override;
    // Load: version 1 required, then every list item is checked and taken
    // over; the first bad one resets the filter (45). Every mode empties the
    // four XML lists.
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    // Version, then the include map, the exclude map, the class set and the
    // attribute set, each compared whole and lexicographically.
    std::int32_t Compare(const EventMonitorFilter& other) const override;

    // Version 1, containers emptied (the XML lists are left alone).
    void Reset();
    void Assign(const EventMonitorFilter& other);

    // Stores the GUID in its upper-case braced form under the type; false
    // for an empty text or one that is not a GUID. The type is not checked.
    bool AddIncludedObject(const VLStringWCHAR& guid, std::uint32_t objectType);
    // Adds every non-empty name; true when there was at least one.
    bool AddAttributeNames(const EventNameSet& names);

    std::uint32_t GetVersion() const { return m_nVersion; }
    const EventObjectMap& GetIncludeMap() const { return m_mapInclude; }
    const EventObjectMap& GetExcludeMap() const { return m_mapExclude; }
    const EventNameSet& GetClassSet() const { return m_setClasses; }
    const EventNameSet& GetAttributeSet() const { return m_setAttributes; }
    EventObjectMap& IncludeMap() { return m_mapInclude; }
    EventObjectMap& ExcludeMap() { return m_mapExclude; }
    EventNameSet& ClassSet() { return m_setClasses; }
    EventNameSet& AttributeSet() { return m_setAttributes; }

    // Evaluation (no lock: callers evaluate their own copy). GUID arguments
    // are normalised to the upper-case braced form first; one that is no
    // GUID matches nothing. Container types are 4, 5, 6, 7 and 9.
    //
    // Skipped when excluded for its type, or when the include list has an
    // entry for the type that does not hold it (exclusion wins).
    bool ShouldSkipObject(std::uint32_t objectType, const VLStringWCHAR& guid) const;
    bool IsObjectInIncludeList(std::uint32_t objectType, const VLStringWCHAR& guid) const;
    bool IsObjectInExcludeList(std::uint32_t objectType, const VLStringWCHAR& guid) const;
    bool HasIncludedObjectsOfType(std::uint32_t objectType) const;
    bool HasIncludedContainers() const;
    // Out set emptied, then the type's GUIDs; false without an entry.
    bool GetIncludedObjectsOfType(std::uint32_t objectType, EventNameSet& guids) const;
    // Only the entry of the lowest container type present; a caller that
    // wants every container type asks GetIncludedObjectsOfType per type.
    bool GetIncludedContainers(EventNameSet& guids) const;
    // The lowest type whose include set holds the GUID; 0 when none does.
    std::uint32_t IsGUIDInIncludeList(const VLStringWCHAR& guid) const;
    bool IsGUIDInExcludeList(const VLStringWCHAR& guid) const;
    bool IsContainerInExcludeList(const VLStringWCHAR& guid) const;
    // Out set emptied, then a copy; false when the list is empty.
    bool GetClassList(EventNameSet& names) const;
    bool GetAttributeList(EventNameSet& names) const;

    // Item counts of the transient XML carriers (empty outside a load or save).
    std::uint32_t GetCarrierItemCount();

private:
    void ClearCarriers();

    std::uint32_t m_nVersion = 1;
    EventObjectMap m_mapInclude;
    EventObjectMap m_mapExclude;
    EventNameSet m_setClasses;
    EventNameSet m_setAttributes;
    VLListXML<VLStringWCHAR> m_xIncludeList{u"ObjectIncludeList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xExcludeList{u"ObjectExcludeList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xClassList{u"ClassList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xAttributeList{u"AttributeList", u"ListItem"};
};

class EventComponentControl : public VLComponentControl {
public:
    EventComponentControl();
    ~EventComponentControl() override;
    EventComponentControl(const EventComponentControl&) = default;
    EventComponentControl& operator=(const EventComponentControl&) = default;

    VLResult LoadSpecificPart(VLResult parseResult, CXMLPropertyMapEntry& row) override;
    VLResult SaveSpecificPart(std::int32_t depth, std::uint32_t flags, CXMLPropertyMapEntry& row,
                              VLStringWCHAR& out) override;
    bool IsValid() const override;
    VLResult OnBeginSpecific(std::int32_t mode) override;
    // Load: 45 unless type 2 and specific version 1.
    VLResult OnEndSpecific(std::int32_t mode) override;
    void Reset() override;

    // Resets this control and, when plain is of type 2, loads it from
    // plain's XML. Always 0.
    VLResult LoadFromComponentControl(VLComponentControl& plain);
    void Assign(EventComponentControl& other);

    std::uint32_t GetSpecificVersion() const { return m_nSpecificVersion; }
    std::int64_t GetFilterTimeStamp() const { return m_nFilterTimeStamp; }
    void SetFilterTimeStamp(std::int64_t ts) { m_nFilterTimeStamp = ts; }
    EventMonitorFilter& GetFilter() { return m_xFilter; }
    const EventMonitorFilter& GetFilter() const { return m_xFilter; }

private:
    std::uint32_t m_nSpecificVersion = kEventSpecificVersion;
    std::int64_t m_nFilterTimeStamp = 0;  // seconds since 1970 when the engine made the filter
    EventMonitorFilter m_xFilter;
};

}  // namespace vl::qv::event_monitor
