// Events as administrators read them: display names of event types and states
// from the strings database (with fixed texts when a name is missing), the
// policy name of an event, the filter of an event-list request and the text
// block that describes one event in the runtime configuration report.
#pragma once

#include <cstdint>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "engine/core/sql/sql_connection.h"
#include "engine/events/qv_event.h"

namespace vl::qv::engine {
class QVGlobalState;
}

namespace vl::qv::ui {

// <Row><Type>..</Type><String>..</String></Row> per row of event_types (all
// rows for type -1). A failing statement leaves the text empty.
VLResult GetEventTypeRows(std::int32_t nType, VLStringWCHAR& sRows, const VLStringWCHAR& sStringsDatabase);
// The same for event_states (<Type>, <State>, <String>); the state narrows the
// rows only together with a type.
VLResult GetEventStateRows(std::int32_t nType, std::int32_t nState, VLStringWCHAR& sRows,
                           const VLStringWCHAR& sStringsDatabase);
// Never fail: a missing name gives "<type> <Unknown>" or
// "Type=<type>,State=<state> <Unknown>".
VLResult GetEventTypeName(VLStringWCHAR& sName, const VLStringWCHAR& sStringsDatabase, std::int32_t nType);
VLResult GetEventStateName(VLStringWCHAR& sName, std::int32_t nState, const VLStringWCHAR& sStringsDatabase,
                           std::int32_t nType);

// Every display name of event types and states, read once: for pages that
// name many events. Falls back as the single look-ups do.
class EventNameTable {
public:
    explicit EventNameTable(const VLStringWCHAR& sStringsDatabase);
    VLStringWCHAR TypeName(std::int32_t nType) const;
    VLStringWCHAR StateName(std::int32_t nType, std::int32_t nState) const;

private:
    std::vector<std::pair<std::int32_t, VLStringWCHAR>> m_xTypes;
    std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, VLStringWCHAR>> m_xStates;
};

// "Unknown" for a negative id, else the cached policy's name (empty when the
// cache does not hold it).
VLStringWCHAR& GetPolicyNameText(VLStringWCHAR& sText, std::int64_t nPolicyID,
                                 vl::qv::engine::QVGlobalState& xGlobals);

// The first "SqlFilter" of the request into sFilter and every "SqlParm", in
// order, onto xParams (as text values), both unescaped. Without a filter
// nothing changes.
VLResult ReadSqlFilter(const VLStringWCHAR& sRequest, VLStringWCHAR& sFilter, vl::sql::SQLParamList& xParams);

// Appends the event's 17 description lines; times as local time by the offset
// that holds now. The result is that of the state-name look-up.
VLResult DumpEvent(std::vector<VLStringWCHAR>& xLines, vl::qv::event::VLEventRef xEvent,
                   vl::qv::engine::QVGlobalState& xGlobals);

// A stored UTC time shifted by nOffset seconds and formatted; empty when the
// shifted time lies before 1970.
VLStringWCHAR FormatShiftedTime(std::int64_t nTime, std::int64_t nOffset, const VLStringWCHAR& sFormat);
// The C library's long date-and-time form used by the report and the dump.
inline constexpr const char16_t* kLongTimeFormat = u"%c";

}  // namespace vl::qv::ui
