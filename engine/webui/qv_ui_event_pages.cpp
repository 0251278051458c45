// Events, log management and runtime configuration pages: the events page
// and its action here, the others in qv_ui_runtime_pages.cpp and
// qv_ui_log_pages.cpp.
#include "engine/webui/qv_ui_event_pages.h"

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "engine/core/shell/qv_globals.h"
#include "engine/events/qv_event_processor.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_event_names.h"

namespace vl::qv::ui {
namespace {

constexpr char16_t kShown[] = u" style='visibility:visible' ";
constexpr char16_t kNotShown[] = u" style='display:none' ";

// One table row of an event; every cell escaped.
void AppendEventRow(VLStringWCHAR& sRows, std::size_t nRow, vl::qv::event::VLEvent& xEvent,
                    const EventNameTable& xNames) {
    const int i = static_cast<int>(nRow);
    const std::int64_t nID = xEvent.GetTransactionID();
    const std::int32_t nType = xEvent.GetEventType();
    const VLResult nError = xEvent.GetLastError();
    const std::int64_t nTrigger = xEvent.GetEventTriggerTime();
    VLStringWCHAR s;
    sRows += nRow % 2 == 0 ? u"<tr class=\"d0\">" : u"<tr class=\"d1\">";
    sRows += FormatWString(s, u"<td><input type=\"checkbox\" name=\"%d\" id=\"id_%d\" value=\"%lld\"></td>",
                           i, i, static_cast<long long>(nID));
    if (nError != VLR_SUCCESS && nError != VLR_NO_OPERATION) {
        FormatWString(s, u"%ld: %ls", static_cast<long>(nError), VLStringWCHAR(GetResultCodeText(nError)));
        sRows +=
            u"<td><div style=\"margin-bottom: 3px;\"><img src=\"/QV/img/warning1.png\" class=\"icon\" "
            u"alt=\"!\" "
            u"title=\"" +
            HTMLEscapeText(s) + u"\"></div></td>";
    } else {
        sRows += u"<td>&nbsp;</td>";
    }
    sRows += FormatWString(s, u"<td><label for='id_%d'>%lld</label></td>", i, static_cast<long long>(nID));
    const VLStringWCHAR xCells[] = {
        xNames.TypeName(nType), xNames.StateName(nType, xEvent.GetState()),
        FormatShiftedTime(nTrigger, GetLocalTimeOffset(IsDaylightTime(nTrigger)), u"%b %d %Y %H:%M:%S"),
        xEvent.GetObjectFDN()};
    for (const VLStringWCHAR& sCell : xCells)
        sRows += FormatWString(s, u"<td><label for='id_%d'>%ls</label></td>", i, HTMLEscapeText(sCell));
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
        if (xEvent) AppendEventRow(sRows, nRows++, *xEvent, xNames);
    }
    xProcessor.CloseEventListQuery(pQuery);

    sBody = sPage;
    if (nRows > 0) ReplaceAll(u"<Events/>", sRows, sBody);
    ReplaceAll(u"<ShowIfNone/>", nRows == 0 ? kShown : kNotShown, sBody);
    ReplaceAll(u"<HideIfNone/>", nRows == 0 ? kNotShown : kShown, sBody);
    ReplaceAllWithNumber(u"<EventCount/>", sBody, nRows);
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
