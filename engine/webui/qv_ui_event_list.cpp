/*
 * Turns event records into XML, lists them into a task's result data, and composes requests for
 * the backfill processor. BuildEventList either looks up the named transactions one by one or,
 * once CheckEventListClauses has passed the filter and ordering, walks a query; both ways go
 * through MakeEventXML and AppendEvent. BuildScheduledBackfillRequest unpacks the scheduler's
 * parameters for BuildBackfillRequest, which writes the request to its report file and then queues
 * the same text.
 */
#include "engine/webui/qv_ui_event_list.h"

#include <cstdlib>

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_path.h"
#include "common/runtime/vl_action_log.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_backfill_processor.h"
#include "engine/events/qv_event_list_clause.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_scheduler_commands.h"
#include "engine/webui/qv_ui_event_names.h"

namespace vl::qv::ui {
namespace {

// The list's answer when its task result writer could not be made.
constexpr VLResult kWriterNotValid = 5;

// Event times are signed but written as unsigned numbers, so the cast turns a time of -1 into
// 18446744073709551615.
VLStringWCHAR UInt64Element(const char16_t* pszName, std::int64_t nValue) {
    return PutXMLElementUInt64Flat(static_cast<std::uint64_t>(nValue), pszName);
}

// Whether the checked filter uses a word beyond the comparisons the event
// list offers (IN lists, IS [NOT] NULL, NOT). The text holds only words,
// the comparison symbols, parentheses, commas and "?" once it passed the
// clause validator.
bool UsesWiderGrammar(const VLStringWCHAR& sFilter) {
    // Letters, digits and underscores gather in sWord, and any other character ends the word and
    // has it tested. In "a IN (?)" the space after IN brings the refusal, while a name such as
    // in_use stays one word and passes.
    VLStringWCHAR sWord;
    auto Refused = [&] {
        const bool b = CompareWStringNoCase(sWord, u"IN") == 0 || CompareWStringNoCase(sWord, u"IS") == 0 ||
                       CompareWStringNoCase(sWord, u"NOT") == 0 || CompareWStringNoCase(sWord, u"NULL") == 0;
        sWord.clear();
        return b;
    };
    for (char16_t c : sFilter) {
        const bool bWord =
            (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
        if (bWord) {
            sWord += c;
        } else if (Refused()) {
            return true;
        }
    }
    // A word at the very end has no character behind it to trigger the test, so it is tested here.
    return Refused();
}

// Appends one item to the task's result data.
VLResult AppendEvent(vl::qv::engine::VLActionReader& xWriter, const VLStringWCHAR& sElements) {
    // MakeEventXML leaves its output empty for a null event; such an event adds no line and is not
    // an error.
    if (sElements.empty()) return VLR_SUCCESS;
    return xWriter.AddResultLine(u"<Event>" + sElements + u"</Event>");
}

}  // namespace

VLStringWCHAR& MakeBoolElement(const VLStringWCHAR& sName, VLStringWCHAR& sOut, bool bValue) {
    sOut = PutXMLElementUInt64Flat(bValue ? 1 : 0, sName);
    return sOut;
}

VLStringWCHAR& MakeLLongElement(const VLStringWCHAR& sName, VLStringWCHAR& sOut, std::int64_t nValue) {
    sOut = PutXMLElementInt64Flat(nValue, sName);
    return sOut;
}

void MakeEventXML(VLResult nStatus, vl::qv::engine::QVGlobalState& xGlobals, vl::qv::event::VLEventRef xEvent,
                  bool bAllProperties, VLStringWCHAR& sOut) {
    // Cleared before the null check, because BuildEventList reuses one buffer for all its events
    // and would otherwise append the previous event again.
    sOut.clear();
    if (!xEvent) return;
    vl::qv::event::VLEvent& x = *xEvent;
    // Scratch space that the element makers overwrite on each call, so every result must be
    // appended to sOut before the next call.
    VLStringWCHAR s;
    const std::int64_t nID = x.GetTransactionID();
    // Stays false when there is no event processor to ask, so the event is then reported as
    // inactive.
    bool bActive = false;
    if (vl::qv::engine::EventProcessor* pProcessor = xGlobals.GetEventProcessor())
        pProcessor->IsEventActive(nID, bActive);

    sOut += MakeLLongElement(u"TransactionID", s, nID);
    sOut += MakeBoolElement(u"Deferred", s, !x.IsEligible());
    sOut += PutXMLElementString(x.GetObjectFDN(), u"ObjectFDN", true);
    sOut += UInt64Element(u"EventTriggerTime", x.GetEventTriggerTime());
    sOut += UInt64Element(u"NextProcessTime", x.GetNextEligibleTime());
    sOut += PutXMLElementInt32Flat(x.GetEventType(), u"EventType");
    sOut += PutXMLElementInt32Flat(x.GetState(), u"CurrentState");
    sOut += MakeLLongElement(u"TryCount", s, x.GetTryCount());
    sOut += MakeLLongElement(u"DependentTransactionID", s, x.GetDependentTransactionID());
    sOut += PutXMLElementInt32Flat(x.GetLastError(), u"LastError");
    sOut += PutXMLElementInt32Flat(bActive ? 1 : 0, u"Active");
    if (bAllProperties) {
        const std::int64_t nPolicy = x.GetPolicyID();
        sOut += PutXMLElementString(x.GetEventSource(), u"EventSource", true);
        sOut += PutXMLElementInt32Flat(x.GetObjectType(), u"ObjectType");
        sOut += PutXMLElementString(x.GetObjectGUID(), u"ObjectGUID", true);
        sOut += UInt64Element(u"LastAttemptTime", x.GetLastAttemptTime());
        sOut += MakeLLongElement(u"ObjectID", s, x.GetObjectID());
        sOut += MakeLLongElement(u"PolicyID", s, nPolicy);
        sOut += PutXMLElementString(GetPolicyNameText(s, nPolicy, xGlobals), u"PolicyName", true);
        sOut += UInt64Element(u"LastStatusChangeTime", x.GetLastStateChangeTime());
        sOut += UInt64Element(u"ObjectCreated", x.GetObjectCreateTime());
        sOut += UInt64Element(u"ObjectDeleted", x.GetObjectDeleteTime());
    }
    // This is the status the caller passed in, not the event's own error, which is written above
    // as LastError.
    sOut += PutXMLElementInt32Flat(nStatus, u"VLStatus");
}

VLResult CheckEventListClauses(const VLStringWCHAR& sFilter, const VLStringWCHAR& sOrderBy,
                               std::size_t nParams) {
    // The validator runs first, because UsesWiderGrammar relies on a text that has passed it. The
    // placeholder count must then equal the number of parameters: a filter with two "?" and one
    // value is refused, since 2 differs from 1.
    std::size_t nPlaceholders = 0;
    if (VLFailed(vl::qv::event::ValidateEventListClauses(sFilter, sOrderBy, &nPlaceholders)) ||
        UsesWiderGrammar(sFilter) || nPlaceholders != nParams)
        return VLR_INVALID_DATA;
    return VLR_SUCCESS;
}

VLResult BuildEventList(const VLStringWCHAR& sRequest, const VLStringWCHAR& sTaskID,
                        vl::qv::engine::QVGlobalState& xGlobals) {
    bool bAll = false;
    if (VLFailed(GetXMLElementBool(sRequest, u"AllProperties", bAll))) bAll = false;
    VLStringListW xIDs;
    // Only a failed read is refused. An empty list is a normal answer and leads to the query
    // further down.
    if (VLFailed(GetXMLElementList(sRequest, u"TransactionID", xIDs))) return VLR_INVALID_DATA;

    vl::qv::engine::VLActionReader xWriter(sTaskID, u"", 0);
    if (!xWriter.IsSound()) return kWriterNotValid;
    if (xWriter.GetAction() == nullptr || VLFailed(xWriter.GetLastResult())) return xWriter.GetLastResult();
    vl::qv::engine::EventProcessor* pProcessor = xGlobals.GetEventProcessor();
    if (pProcessor == nullptr) return VLR_BUSY_NOW;

    VLStringWCHAR sElements;
    VLResult nResult = VLR_SUCCESS;
    if (!xIDs.empty()) {
        for (const VLStringWCHAR& sID : xIDs) {
            const std::int64_t nID = WStringToInt64(sID);
            vl::qv::event::VLEventRef xEvent = pProcessor->GetEvent(nID);
            if (!xEvent) return VLR_SUCCESS;
            MakeEventXML(nResult, xGlobals, xEvent, bAll, sElements);
            if (xEvent->GetTransactionID() != nID) {
                VLStringWCHAR s;
                // If the event found carries another ID than the one asked for, the requested ID
                // is put in front, so the item then holds two TransactionID elements with the
                // requested one first.
                sElements = MakeLLongElement(u"TransactionID", s, nID) + sElements;
            }
            nResult = AppendEvent(xWriter, sElements);
            if (VLFailed(nResult)) return nResult;
        }
        return nResult;
    }

    std::uint64_t nStart = 0, nCount = 0;
    // TransactionIdStart is read only when TransactionOffset cannot be; if neither is readable,
    // the start is 0.
    if (VLFailed(GetXMLElementUInt64(sRequest, u"TransactionOffset", nStart)) &&
        VLFailed(GetXMLElementUInt64(sRequest, u"TransactionIdStart", nStart)))
        nStart = 0;
    // A missing count and a count of 0 both leave the limit at -1, while a count of 50 makes it
    // 50.
    std::int64_t nLimit = -1;
    if (VLSucceeded(GetXMLElementUInt64(sRequest, u"TransactionCount", nCount)) && nCount != 0)
        nLimit = static_cast<std::int64_t>(nCount);
    VLStringWCHAR sOrderBy, sFilter;
    if (VLFailed(GetXMLElement(sRequest, u"OrderBy", sOrderBy, true))) sOrderBy.clear();
    vl::sql::SQLParamList xParams;
    nResult = ReadSqlFilter(sRequest, sFilter, xParams);
    if (VLFailed(nResult)) return nResult;
    // Both clauses reach the statement's text: only the checked forms go on.
    if (VLFailed(CheckEventListClauses(sFilter, sOrderBy, xParams.size()))) return VLR_INVALID_DATA;

    // The total is taken without the request's filter, so it can be larger than the number of
    // events listed. If it cannot be had, its line is left out and the listing goes on.
    std::int32_t nTotal = 0;
    if (VLSucceeded(pProcessor->GetEventCount(nTotal))) {
        VLStringWCHAR sItem;
        xWriter.AddResultLine(FormatWString(sItem, u"<TotalEventCount>%d</TotalEventCount>", nTotal));
    }
    vl::qv::engine::EventListQuery* pQuery = nullptr;
    nResult = pProcessor->OpenEventListQuery(sFilter, nLimit, static_cast<std::int64_t>(nStart), sOrderBy,
                                             xParams, pQuery);
    if (VLFailed(nResult) || pQuery == nullptr) return VLR_BUSY_NOW;
    // The loop is left by break and not by return, so the query, once open, is closed whether the
    // rows run out or an append fails.
    for (;;) {
        vl::qv::event::VLEventRef xEvent;
        nResult = pProcessor->GetNextEventFromQuery(pQuery, xEvent);
        // Running out of rows is the normal end and becomes success, so that the caller does not
        // get it as the task's result.
        if (nResult == vl::sql::SQL_NO_MORE_ROWS) {
            nResult = VLR_SUCCESS;
            break;
        }
        if (!xEvent) continue;
        // Here nResult still holds the outcome of the fetch, which becomes the event's VLStatus;
        // the next line reuses it for the append.
        MakeEventXML(nResult, xGlobals, xEvent, bAll, sElements);
        nResult = AppendEvent(xWriter, sElements);
        if (VLFailed(nResult)) break;
    }
    pProcessor->CloseEventListQuery(pQuery);
    return nResult;
}

VLResult BuildBackfillRequest(const VLStringWCHAR& sRequester, vl::qv::engine::QVWebGlobalState& xGlobals,
                              const VLStringWCHAR& sParamXML, vl::ds::VLDSContext& xContext,
                              VLStringWCHAR& sOutput) {
    const std::int64_t nNow = GetTime();
    VLStringWCHAR sAction, sTree;
    std::int32_t nOption = 0;
    VLStringListW xObjects;
    // Option and objects are read from inside the ManagementAction element, so all three reads
    // have to succeed in this order.
    if (VLFailed(GetXMLElement(sParamXML, u"ManagementAction", sAction)) ||
        VLFailed(GetXMLElementInt32(sAction, u"mrwBackfillOption", nOption)) ||
        VLFailed(GetXMLElementList(sAction, u"mrwBackfillObject", xObjects)))
        return VLR_INVALID_DATA;
    if (VLFailed(GetXMLElement(sAction, u"TreeName", sTree))) sTree.clear();
    const vl::ds::VLDSContext xCopy(xContext);

    std::int32_t nRandom = 0;
    {
        // std::rand keeps state shared by all threads, hence the common lock. If the lock cannot
        // be entered, the number stays 0 and the file name rests on the time alone.
        CCritSecLock xLock(GetRandomNumberLock());
        if (xLock.Entered()) nRandom = std::rand();
    }
    const VLStringWCHAR sFolder = nOption == 1 ? xGlobals.GetConCheckPath() : xGlobals.GetActionsPath();
    VLStringWCHAR sName;
    // With nNow at 1700000000 and nRandom at 4242 the name is 1700000000-4242.txt.
    FormatWString(sName, u"%llu-%d.txt", static_cast<std::uint64_t>(nNow), nRandom);
    const VLStringWCHAR sPath = vl::fs::CombineFSObjSpec(sFolder, sName);
    // The header has room for one target, so several objects are summed up in a fixed text; the
    // full list stays in sAction, which follows the header in the file.
    const VLStringWCHAR sTarget =
        xObjects.size() == 1 ? xObjects.front() : (xObjects.empty() ? u"Unknown" : u"Multiple Objects");

    VLStringWCHAR sHeader, s;
    sHeader += PutXMLElementInt32Flat(1, u"Type");
    sHeader += UInt64Element(u"TimeStamp", nNow);
    // The object name was read without unescaping, so it is written without escaping; otherwise an
    // ampersand in it would be escaped twice.
    sHeader += PutXMLElementString(sTarget, u"TargetObject", false);
    sHeader += PutXMLElementInt32Flat(nOption, u"mrwBackfillOption");
    sHeader += PutXMLElementString(sName, u"FileName", true);
    sHeader += PutXMLElementString(sPath, u"mrwReportName", true);
    sHeader += PutXMLElementString(sRequester, u"mrwBackfillAdmin", true);
    sHeader += PutXMLElementInt32Flat(3, u"BackfillVersion");
    if (!sTree.empty()) sHeader += PutXMLElementString(sTree, u"TreeName", true);
    sHeader += MakeBoolElement(u"MigrationMode", s, false);
    sHeader += u"\r\n";
    sOutput += sHeader;

    const VLStringWCHAR sRequestText = sHeader + sAction + u"\r\n";
    // A new file (the name carries the time and a random number); a write
    // that fails leaves the request to the run, which reports on its own. The
    // backfill run appends its rows through the action writer and the report
    // readers read through the action reader: UTF-8 without a mark, so the
    // file stays one encoding from its header to its end marker.
    vl::fs::PutWideStringToFile(vl::fs::DefaultFSContext(), sPath, sRequestText, false, true, 1, true);
    vl::qv::engine::BackfillProcessor* pBackfill = xGlobals.GetBackfillProcessor();
    if (pBackfill == nullptr) return VLR_BUSY_NOW;
    // The queued text equals the text meant for the file, and its mrwReportName element carries
    // that file's path.
    return pBackfill->QueueRequest(sRequestText, xCopy);
}

VLResult BuildScheduledBackfillRequest(const VLStringWCHAR& sSource, vl::qv::engine::QVGlobalState* pGlobals,
                                       const VLStringWCHAR& sRequest,
                                       vl::qv::engine::sched_cmd::SchedCmdHandlerParam& xParam,
                                       VLStringWCHAR& sReply) {
    // The cast gives null for a null pointer as well as for globals of another type, so one test
    // covers both.
    auto* pEngine = dynamic_cast<vl::qv::engine::QVWebGlobalState*>(pGlobals);
    if (pEngine == nullptr) return VLR_NULL_POINTER;
    // The scheduler hands over the task's Schedule element; the parameter XML
    // is its ParamData text.
    VLStringWCHAR sParam;
    // ParamData holds XML as escaped text and is unescaped on reading. When it is missing or
    // empty, the request itself serves as the parameter XML.
    if (VLFailed(GetXMLElement(sRequest, u"ParamData", sParam, true)) || sParam.empty()) sParam = sRequest;
    return BuildBackfillRequest(sSource, *pEngine, sParam, xParam.m_xContext, sReply);
}

}  // namespace vl::qv::ui
