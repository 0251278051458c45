// Events, log management and runtime configuration pages: the events page
// and its action here, the others in qv_ui_runtime_pages.cpp and
// qv_ui_log_pages.cpp.
#include "engine/webui/qv_ui_event_pages.h"

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_event_names.h"

namespace vl::qv::ui {
namespace {

// Stored UTC times as local times: the zone's two offsets are read once and
// whether daylight saving holds is asked once per quarter hour of stored
// time (zones change their offset only on such boundaries).
class LocalTimes {
public:
    VLStringWCHAR Format(std::int64_t nTime) {
        const std::int64_t nBucket = nTime / 900;
        if (nBucket != m_nBucket) {
            m_nBucket = nBucket;
            m_nOffset = IsDaylightTime(nTime) ? m_nDaylight : m_nStandard;
        }
        return FormatShiftedTime(nTime, m_nOffset, u"%b %d %Y %H:%M:%S");
    }

private:
    const std::int64_t m_nStandard = GetLocalTimeOffset(false);
    const std::int64_t m_nDaylight = GetLocalTimeOffset(true);
    std::int64_t m_nBucket = -1;
    std::int64_t m_nOffset = 0;
};

// One table row of an event; every cell escaped.
void AppendEventRow(VLStringWCHAR& sRows, std::size_t nRow, vl::qv::event::VLEvent& xEvent,
                    const EventNameTable& xNames, LocalTimes& xTimes) {
    const int i = static_cast<int>(nRow);
    const auto nID = static_cast<long long>(xEvent.GetTransactionID());
    const std::int32_t nType = xEvent.GetEventType();
    const VLResult nError = xEvent.GetLastError();
    sRows += nRow % 2 == 0 ? u"<tr class=\"d0\">" : u"<tr class=\"d1\">";
    AppendFormatWString(sRows, u"<td><input type=\"checkbox\" name=\"%d\" id=\"id_%d\" value=\"%lld\"></td>",
                        i, i, nID);
    if (nError != VLR_SUCCESS && nError != VLR_NO_OPERATION) {
        VLStringWCHAR sTitle;
        FormatWString(sTitle, u"%ld: %ls", static_cast<long>(nError),
                      VLStringWCHAR(GetResultCodeText(nError)));
        AppendFormatWString(sRows,
                            u"<td><div class=\"ListRow\"><img src=\"/QV/img/warning1.png\" "
                            u"class=\"icon\" alt=\"!\" title=\"%ls\"></div></td>",
                            HTMLEscapeText(sTitle));
    } else {
        sRows += u"<td>&nbsp;</td>";
    }
    AppendFormatWString(sRows, u"<td><label for='id_%d'>%lld</label></td>", i, nID);
    const auto Cell = [&](const VLStringWCHAR& sText) {
        AppendFormatWString(sRows, u"<td><label for='id_%d'>%ls</label></td>", i, HTMLEscapeText(sText));
    };
    Cell(xNames.TypeName(nType));
    Cell(xNames.StateName(nType, xEvent.GetState()));
    Cell(xTimes.Format(xEvent.GetEventTriggerTime()));
    Cell(xEvent.GetObjectFDN());
    sRows += u"</tr>\n";
}

}  // namespace

VLResult BuildEventsPageBody(const VLStringWCHAR& sPage, vl::qv::engine::EventProcessor& xProcessor,
                             const VLStringWCHAR& sStringsDatabase, VLStringWCHAR& sBody) {
    vl::qv::engine::EventListQuery* pQuery = nullptr;
    VLResult r = xProcessor.OpenEventListQuery(u"", -1, 0, u"", {}, pQuery);
    if (VLFailed(r) || pQuery == nullptr) return VLFailed(r) ? r : VLR_BUSY_NOW;

    // The display names are read once for the whole page.
    const EventNameTable xNames(sStringsDatabase);
    LocalTimes xTimes;
    VLStringWCHAR sRows;
    std::size_t nRows = 0;
    for (;;) {
        vl::qv::event::VLEventRef xEvent;
        r = xProcessor.GetNextEventFromQuery(pQuery, xEvent);
        if (r == vl::sql::SQL_NO_MORE_ROWS) break;
        if (VLFailed(r)) {
            xProcessor.CloseEventListQuery(pQuery);
            return r;
        }
        if (xEvent) AppendEventRow(sRows, nRows++, *xEvent, xNames, xTimes);
    }
    xProcessor.CloseEventListQuery(pQuery);

    // The small tags first, the rows last: the rows hold no tag (every cell
    // is escaped), and each replacement copies the whole text.
    sBody = sPage;
    ReplaceAll(u"<ShowIfNone/>", HiddenAttribute(nRows != 0), sBody);
    ReplaceAll(u"<HideIfNone/>", HiddenAttribute(nRows == 0), sBody);
    ReplaceAllWithNumber(u"<EventCount/>", sBody, nRows);
    if (nRows > 0) ReplaceAll(u"<Events/>", sRows, sBody);
    return VLR_SUCCESS;
}

VLResult EventsPage(const VLStringWCHAR& sPage, VLStringWCHAR& /*sResponse*/, UIMsgHandlerParam& xParam) {
    vl::qv::engine::EventProcessor* pProcessor =
        xParam.m_pGlobals != nullptr ? xParam.m_pGlobals->GetEventProcessor() : nullptr;
    VLStringWCHAR sBody, s;
    const VLResult r =
        pProcessor == nullptr
            ? VLR_NULL_POINTER
            : BuildEventsPageBody(sPage, *pProcessor,
                                  xParam.m_pGlobals->GetConfig().GetStringsDatabaseFileSpec(), sBody);
    if (VLFailed(r)) {
        xParam.m_pPageContext->SetErrorMessage(
            FormatWString(s, u"Failed to get list of events; Result = %d.", r));
        return r;
    }
    return SetPageOutput(u"Manage Events", sBody, xParam, true);
}

VLResult ManageEventsAction(const VLStringWCHAR& /*sPage*/, VLStringWCHAR& /*sResponse*/,
                            UIMsgHandlerParam& xParam) {
    UIPageContext& xContext = *xParam.m_pPageContext;
    if (xContext.GetFormValue(u"Abort").empty()) return VLR_NO_OPERATION;
    vl::qv::engine::EventProcessor* pProcessor =
        xParam.m_pGlobals != nullptr ? xParam.m_pGlobals->GetEventProcessor() : nullptr;
    if (pProcessor == nullptr) return VLR_NULL_POINTER;
    // The check boxes are named by their row index and carry the transaction
    // id; every ticked one is posted, whatever rows were left unticked.
    VLResult r = VLR_SUCCESS;
    for (const auto& [sName, sID] : xContext.GetRequest().m_xFormValues) {
        if (sName.empty() || sID.empty() || !IsValidUInt64(sName)) continue;
        const std::int64_t nID = WStringToInt64(sID);
        r = pProcessor->AbortEvent(nID);
        if (VLSucceeded(r))
            xParam.m_xLog.LogInformational(u"UI: Successfully aborted event \"%lld\".",
                                           static_cast<long long>(nID));
        else
            xParam.m_xLog.LogInformational(u"UI: Failed to aborted event \"%lld\"; Result = %d.",
                                           static_cast<long long>(nID), r);
    }
    xContext.SetRedirectURI(u"Events.html");
    return r;
}

void RegisterEventCommands(MaintenanceUI& xUI) {
    xUI.RegisterHandler(kCmdEventsPage, EventsPage);
    xUI.RegisterHandler(kCmdManageEventsAction, ManageEventsAction);
    xUI.RegisterHandler(kCmdLogManagementPage, LogManagementPage);
    xUI.RegisterHandler(kCmdSaveLogManagementAction, SaveLogManagementAction);
    xUI.RegisterHandler(kCmdRuntimeConfigPage, RuntimeConfigPage);
    xUI.RegisterHandler(kCmdRuntimeConfigViewPage, RuntimeConfigViewPage);
    xUI.RegisterHandler(kCmdRuntimeConfigAction, RuntimeConfigAction);
}

}  // namespace vl::qv::ui
