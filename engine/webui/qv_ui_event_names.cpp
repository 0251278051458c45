/*
 * Translates event type, state and policy numbers into readable text and prints an event as a list
 * of lines. GetEventTypeName and GetEventStateName query the strings database on each call, while
 * EventNameTable reads both tables once in its constructor and then answers from memory; the two
 * ways share their fallback texts, so a number without a name reads the same from either.
 * ReadSqlFilter takes a request's filter and its values apart for the event list, and DumpEvent
 * combines the lookups with times shifted by FormatShiftedTime.
 */
#include "engine/webui/qv_ui_event_names.h"

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_policy_cache.h"

namespace vl::qv::ui {
namespace {

VLLogHandle& WebUILog() {
    // Created on first use and deliberately not deleted, so the handle remains usable for code
    // that still runs while the program's static objects are destroyed.
    static VLLogHandle* p = new VLLogHandle(10, u"Web UI");
    return *p;
}

CXMLPropertyValue Int32Param(std::int32_t n) {
    return CXMLPropertyValue(n);
}

// Runs the statement on the strings database and renders the rows, the
// columns in the order given.
VLResult ReadRows(const VLStringWCHAR& sSQL, const vl::sql::SQLParamList& xParams,
                  std::initializer_list<std::pair<const char16_t*, const char16_t*>> xColumns,
                  VLStringWCHAR& sRows, const VLStringWCHAR& sStringsDatabase) {
    // Cleared before the query, so a failure leaves no rows of an earlier call behind.
    sRows.clear();
    vl::sql::SQLQuery xQuery(WebUILog());
    xQuery.SetDatabaseFileSpec(sStringsDatabase);
    vl::sql::SQLRowList xRows;
    const VLResult nResult = xQuery.Execute(xRows, sSQL, xParams);
    if (VLFailed(nResult)) return nResult;
    for (vl::sql::SQLRow& xRow : xRows) {
        if (xRow.empty()) continue;
        VLStringWCHAR sInner;
        for (const auto& [pszColumn, pszElement] : xColumns) {
            // A column absent from the row still gives an element, with empty text, so the rows
            // keep the same elements in the same order.
            const auto it = xRow.find(pszColumn);
            sInner += PutXMLElementString(it != xRow.end() ? it->second : VLStringWCHAR(), pszElement, true);
        }
        // The inner text is already XML with its values escaped; escaping it again would turn its
        // elements into plain text.
        sRows += PutXMLElementString(sInner, u"Row", false);
    }
    return nResult;
}

// The first "String" of a row list, unescaped; false when there is none.
bool FirstString(const VLStringWCHAR& sRows, VLStringWCHAR& sName) {
    VLStringListW xStrings;
    // A row whose name is empty yields no entry in this list, so if there is no other row, the
    // callers use their fallback text.
    if (VLFailed(GetXMLElementList(sRows, u"String", xStrings)) || xStrings.empty()) return false;
    // The empty-element form of an empty name is not listed as an element.
    if (VLFailed(XMLUnescape(sName, xStrings.front()))) sName = xStrings.front();
    return true;
}

VLStringWCHAR TypeFallback(std::int32_t nType) {
    VLStringWCHAR s;
    return FormatWString(s, u"%i <Unknown>", nType);
}

VLStringWCHAR StateFallback(std::int32_t nType, std::int32_t nState) {
    VLStringWCHAR s;
    return FormatWString(s, u"Type=%i,State=%i <Unknown>", nType, nState);
}

}  // namespace

VLResult GetEventTypeRows(std::int32_t nType, VLStringWCHAR& sRows, const VLStringWCHAR& sStringsDatabase) {
    VLStringWCHAR sSQL = u"SELECT * FROM event_types";
    vl::sql::SQLParamList xParams;
    // A type of -1 asks for the whole table. Any other value adds one placeholder and one bound
    // parameter, which must stay equal in number.
    if (nType != -1) {
        sSQL += u" WHERE event_type =?";
        xParams.push_back(Int32Param(nType));
    }
    return ReadRows(sSQL, xParams, {{u"event_type", u"Type"}, {u"type_string", u"String"}}, sRows,
                    sStringsDatabase);
}

VLResult GetEventStateRows(std::int32_t nType, std::int32_t nState, VLStringWCHAR& sRows,
                           const VLStringWCHAR& sStringsDatabase) {
    VLStringWCHAR sSQL = u"SELECT * FROM event_states";
    vl::sql::SQLParamList xParams;
    if (nType != -1) {
        sSQL += u" WHERE event_type =?";
        xParams.push_back(Int32Param(nType));
        // The state counts only together with a type: type 3 with state -1 gives the states of
        // type 3, type 3 with state 5 gives that one pair, and type -1 gives the whole table
        // whatever the state is.
        if (nState != -1) {
            sSQL += u" AND event_state =?";
            xParams.push_back(Int32Param(nState));
        }
    }
    return ReadRows(sSQL, xParams,
                    {{u"event_type", u"Type"}, {u"event_state", u"State"}, {u"state_string", u"String"}},
                    sRows, sStringsDatabase);
}

VLResult GetEventTypeName(VLStringWCHAR& sName, const VLStringWCHAR& sStringsDatabase, std::int32_t nType) {
    VLStringWCHAR sRows;
    sName.clear();
    // A failed query and a missing name both end in the fallback text, which is why success is
    // returned in either case.
    if (VLFailed(GetEventTypeRows(nType, sRows, sStringsDatabase)) || !FirstString(sRows, sName))
        sName = TypeFallback(nType);
    return VLR_SUCCESS;
}

VLResult GetEventStateName(VLStringWCHAR& sName, std::int32_t nState, const VLStringWCHAR& sStringsDatabase,
                           std::int32_t nType) {
    VLStringWCHAR sRows;
    sName.clear();
    // FirstString is reached only when the query succeeded, and the fallback text names both type
    // and state.
    if (VLFailed(GetEventStateRows(nType, nState, sRows, sStringsDatabase)) || !FirstString(sRows, sName))
        sName = StateFallback(nType, nState);
    return VLR_SUCCESS;
}

EventNameTable::EventNameTable(const VLStringWCHAR& sStringsDatabase) {
    vl::sql::SQLQuery xQuery(WebUILog());
    xQuery.SetDatabaseFileSpec(sStringsDatabase);
    vl::sql::SQLRowList xRows;
    // If this query fails, the list stays empty and TypeName answers with the fallback text; the
    // states below are still read.
    if (VLSucceeded(xQuery.Execute(xRows, u"SELECT * FROM event_types", {}))) {
        for (vl::sql::SQLRow& xRow : xRows)
            m_xTypes.emplace_back(static_cast<std::int32_t>(WStringToInt64(xRow[u"event_type"])),
                                  xRow[u"type_string"]);
    }
    // The row list is used twice, so the type rows are removed before the states are read.
    xRows.clear();
    if (VLSucceeded(xQuery.Execute(xRows, u"SELECT * FROM event_states", {}))) {
        for (vl::sql::SQLRow& xRow : xRows)
            m_xStates.emplace_back(
                std::make_pair(static_cast<std::int32_t>(WStringToInt64(xRow[u"event_type"])),
                               static_cast<std::int32_t>(WStringToInt64(xRow[u"event_state"]))),
                xRow[u"state_string"]);
    }
}

VLStringWCHAR EventNameTable::TypeName(std::int32_t nType) const {
    // The first match wins if the table holds a number twice.
    for (const auto& [n, s] : m_xTypes)
        if (n == nType) return s;
    return TypeFallback(nType);
}

VLStringWCHAR EventNameTable::StateName(std::int32_t nType, std::int32_t nState) const {
    for (const auto& [k, s] : m_xStates)
        if (k.first == nType && k.second == nState) return s;
    return StateFallback(nType, nState);
}

VLStringWCHAR& GetPolicyNameText(VLStringWCHAR& sText, std::int64_t nPolicyID,
                                 vl::qv::engine::QVGlobalState& xGlobals) {
    // A negative ID is answered without asking the cache. For other IDs a missing cache gives an
    // empty text, not "Unknown".
    if (nPolicyID < 0) {
        sText = u"Unknown";
        return sText;
    }
    vl::qv::policy::PolicyCache* pCache = xGlobals.GetPolicyCache();
    sText = pCache != nullptr ? pCache->GetPolicyName(nPolicyID) : VLStringWCHAR();
    return sText;
}

VLResult ReadSqlFilter(const VLStringWCHAR& sRequest, VLStringWCHAR& sFilter,
                       vl::sql::SQLParamList& xParams) {
    VLStringListW xFilters;
    // Unescaped: a comparison "<" or a value "&" arrives as an entity.
    VLResult nResult = GetXMLElementList(sRequest, u"SqlFilter", xFilters, true);
    // A request without a filter is no error. sFilter and xParams are then left as they came in,
    // so the caller should pass them empty, as BuildEventList does.
    if (VLFailed(nResult) || xFilters.empty()) return nResult;
    // If the request carries several filters, only the first one is used.
    sFilter = xFilters.front();
    VLStringListW xValues;
    nResult = GetXMLElementList(sRequest, u"SqlParm", xValues, true);
    // Each value becomes one text parameter, in the order of the request; CheckEventListClauses
    // later compares their number with the "?" marks in the filter.
    for (const VLStringWCHAR& sValue : xValues) xParams.emplace_back(sValue);
    return nResult;
}

VLStringWCHAR FormatShiftedTime(std::int64_t nTime, std::int64_t nOffset, const VLStringWCHAR& sFormat) {
    // A time of 3600 with an offset of -7200 gives -3600 and so an empty text, while a time of 0
    // with an offset of 3600 is still formatted.
    const std::int64_t nShifted = nTime + nOffset;
    return nShifted < 0 ? VLStringWCHAR() : FormatTimeUTC(nShifted, sFormat);
}

VLResult DumpEvent(std::vector<VLStringWCHAR>& xLines, vl::qv::event::VLEventRef xEvent,
                   vl::qv::engine::QVGlobalState& xGlobals) {
    if (!xEvent) return VLR_INVALID_PARAMETER;
    vl::qv::event::VLEvent& x = *xEvent;
    // The offset is worked out once, for the present moment, and applied to all the times of the
    // dump, whatever the season of the event.
    const std::int64_t nOffset = GetLocalTimeOffset(IsDaylightTime(GetTime()));
    const VLStringWCHAR sStrings = xGlobals.GetConfig().GetStringsDatabaseFileSpec();
    auto Local = [&](std::int64_t nTime) { return FormatShiftedTime(nTime, nOffset, kLongTimeFormat); };

    const std::int64_t nID = x.GetTransactionID();
    const std::int32_t nType = x.GetEventType();
    const std::int32_t nState = x.GetState();
    VLStringWCHAR sTypeName, sStateName, sPolicy, s;
    GetEventTypeName(sTypeName, sStrings, nType);
    // This result is what DumpEvent returns in the end. Since GetEventStateName reports success
    // even for its fallback text, only a null event makes the dump fail.
    const VLResult nResult = GetEventStateName(sStateName, nState, sStrings, nType);
    bool bActive = false;
    if (vl::qv::engine::EventProcessor* pProcessor = xGlobals.GetEventProcessor())
        pProcessor->IsEventActive(nID, bActive);
    const std::int64_t nPolicy = x.GetPolicyID();
    GetPolicyNameText(sPolicy, nPolicy, xGlobals);
    const VLResult nLastError = x.GetLastError();

    // Lines are added behind those already in the vector, so several events can be dumped into one
    // list.
    xLines.emplace_back(u"Event:");
    // s is the shared format buffer; each line is stored in the vector before the next call
    // overwrites it.
    xLines.push_back(FormatWString(s, u"  Transaction ID= %lld", nID));
    xLines.push_back(FormatWString(s, u"  Event Type= [%d]   %ls", nType, sTypeName));
    xLines.push_back(u"  Event Source= " + x.GetEventSource());
    xLines.push_back(FormatWString(s, u"  Object ID= [%lld]   Type: %d   Guid: %ls", x.GetObjectID(),
                                   x.GetObjectType(), x.GetObjectGUID()));
    xLines.push_back(u"  Object FDN= " + x.GetObjectFDN());
    xLines.push_back(u"  Object Created (Local)=          " + Local(x.GetObjectCreateTime()));
    xLines.push_back(u"  Event Trigger Time (Local)=      " + Local(x.GetEventTriggerTime()));
    xLines.push_back(u"  Last Attempt Time (Local)=       " + Local(x.GetLastAttemptTime()));
    xLines.push_back(u"  Last Status Change Time (Local)= " + Local(x.GetLastStateChangeTime()));
    xLines.push_back(VLStringWCHAR(u"  Active= ") + (bActive ? u"yes" : u"no"));
    // Eligible means not deferred, the same reversal that MakeEventXML applies to its Deferred
    // element.
    xLines.push_back(VLStringWCHAR(u"  Deferred= ") + (x.IsEligible() ? u"no" : u"yes"));
    xLines.push_back(FormatWString(s, u"  Current Event State= [%d]   %ls", nState, sStateName));
    xLines.push_back(FormatWString(s, u"  Try Count= %lld", x.GetTryCount()));
    xLines.push_back(FormatWString(s, u"  Dependent Transaction ID= %lld", x.GetDependentTransactionID()));
    xLines.push_back(FormatWString(s, u"  Policy ID= [%lld]   %ls", nPolicy, sPolicy));
    xLines.push_back(FormatWString(s, u"  Last Error= %d (%ls)", nLastError,
                                   VLStringWCHAR(GetResultCodeText(nLastError))));
    return nResult;
}

}  // namespace vl::qv::ui
