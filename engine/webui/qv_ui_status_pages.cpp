// Server status and processing control.
#include "engine/webui/qv_ui_status_pages.h"

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_event_monitors.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_page_context.h"

namespace vl::qv::ui {

namespace {

constexpr std::size_t kMaxStopReasonLength = 256;

// The engine's local time of a UTC instant, with the daylight offset of that
// instant.
VLStringWCHAR LocalTimeText(std::int64_t t) {
    return FormatTimeUTC(t + GetLocalTimeOffset(IsDaylightTime(t)), u"%b %d %Y %H:%M:%S");
}

// The monitor's change detection as its last heartbeat told it: a failure
// it is trying to get past (a full disk) shows while it lasts; a poll waiting
// on the directory for more than a poll period comes as a failure not yet
// counted, with the moment since which it waits.
VLStringWCHAR ChangeDetectionText(const vl::qv::event_monitor::EventSubsystemStatus& x) {
    VLStringWCHAR s;
    if (x.m_bHasCriticalFailure) return u"Stopped after a critical failure";
    if (!x.m_bIsRunning) return u"Not running";
    if (x.m_bHasFailed && x.m_nFailureCount == 0)
        return u"Failing: no answer from the directory since " +
               LocalTimeText(static_cast<std::int64_t>(x.m_nTimeStamp));
    if (x.m_bHasFailed) return FormatWString(s, u"Failing, %u failures in a row", x.m_nFailureCount);
    return u"Normal";
}

// The replica as its processor keeps it: a processor that is down keeps it
// no longer, whatever state it was left in.
VLStringWCHAR ReplicaText(const vl::qv::event_monitor::EventComponentStatus& x) {
    if (x.GetEP().m_bHasCriticalFailure) return u"Stopped after a critical failure";
    if (!x.GetEP().m_bIsRunning) return u"Not running";
    return GetServerStatusName(static_cast<std::int32_t>(x.GetReplicaState()));
}

// The period assumed until a monitor's heartbeats have shown theirs (the
// monitors' default).
constexpr std::int64_t kDefaultHeartbeatSeconds = 60;

// The monitor's tags; every text came from a heartbeat, so it is escaped.
void FillMonitorTags(const vl::qv::engine::EventMonitor& xMonitor, VLStringWCHAR& sPage) {
    ReplaceAll(u"<MonitoredDomain/>", HTMLEscapeText(xMonitor.m_sMonitoredServer), sPage);
    ReplaceAllWithNumber(u"<EventCount/>", sPage, xMonitor.m_nEventCount);
    ReplaceAll(u"<LastEventReceived/>",
               xMonitor.m_nLastEvent == 0 ? u"None" : LocalTimeText(xMonitor.m_nLastEvent), sPage);
    ReplaceAll(u"<LastHeartbeat/>", LocalTimeText(xMonitor.m_nLastHeartbeat), sPage);
    ReplaceAll(u"<EventVersion/>", HTMLEscapeText(xMonitor.m_sVersion), sPage);
    const MonitorStatusTexts x = GetMonitorStatusTexts(xMonitor, GetTime());
    ReplaceAll(u"<EMStatus/>", x.sChangeDetection, sPage);
    ReplaceAll(u"<PRStatus/>", x.sReplica, sPage);
}

// The stored requests the parser set aside after their failures: each is tried
// again while the engine runs, and an administrator sees what waits meanwhile.
VLStringWCHAR SetAsideRows(vl::qv::engine::EventProcessor* pProcessor) {
    if (pProcessor == nullptr) return VLStringWCHAR();
    VLStringWCHAR sRows;
    for (const auto& x : pProcessor->GetSetAsideRequests()) {
        VLStringWCHAR sRow;
        sRows += FormatWString(sRow, u"<tr><td>%lld</td><td>", static_cast<long long>(x.nPendingID)) +
                 HTMLEscapeText(x.sMonitor) + u"</td><td>" + LocalTimeText(x.nSince) + u"</td><td>" +
                 LocalTimeText(x.nNextTry) + u"</td></tr>";
    }
    return sRows;
}

}  // namespace

MonitorStatusTexts GetMonitorStatusTexts(const vl::qv::engine::EventMonitor& xMonitor, std::int64_t nNow) {
    const std::int64_t nPeriod =
        xMonitor.HeartbeatPeriod() > 0 ? xMonitor.HeartbeatPeriod() : kDefaultHeartbeatSeconds;
    if (nNow - xMonitor.m_nLastHeartbeat > vl::qv::engine::EventMonitor::kMissedHeartbeats * nPeriod) {
        const VLStringWCHAR s = u"Not reporting since " + LocalTimeText(xMonitor.m_nLastHeartbeat);
        return {s, s};
    }
    return {ReplicaText(xMonitor.m_xComponentStatus),
            ChangeDetectionText(xMonitor.m_xComponentStatus.GetEM())};
}

VLResult ServerStatusPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                          UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr) return VLR_INVALID_PARAMETER;
    vl::qv::engine::QVWebGlobalState& xGlobals = *xParam.m_pGlobals;
    VLStringWCHAR sPage = sRequest;

    vl::qv::engine::EventProcessor* pProcessor = xGlobals.GetEventProcessor();
    const bool bProcessing = pProcessor != nullptr && pProcessor->IsProcessing();
    ReplaceAll(u"<IsProcessingEvents/>", bProcessing ? u"Processing Events" : u"Not Processing Events",
               sPage);
    ReplaceAll(u"<IsProcessingEventsImage/>",
               bProcessing ? u"<img class='icon' src='/QV/img/status_normal.gif'>"
                           : u"<img class='icon' src='/QV/img/status_major.gif'>",
               sPage);
    ReplaceAll(
        u"<IsProcessingEventsReason/>",
        bProcessing || pProcessor == nullptr ? VLStringWCHAR() : XMLEscapeText(pProcessor->GetStopReason()),
        sPage);

    const VLStringWCHAR sSetAside = SetAsideRows(pProcessor);
    ReplaceAll(u"<SetAsideRequests/>",
               sSetAside.empty() ? VLStringWCHAR(u"<tr><td colspan='4'>None</td></tr>") : sSetAside, sPage);

    vl::qv::engine::EventMonitorMap xMonitors;
    vl::qv::engine::EventMonitorManager* pMonitors = xGlobals.GetEventMonitorManager();
    if (pMonitors != nullptr && pMonitors->GetEventMonitors(xMonitors) == VLR_SUCCESS &&
        xMonitors.size() == 1)
        FillMonitorTags(xMonitors.begin()->second, sPage);

    ReplaceAll(u"<ServerName/>", HTMLEscapeText(xGlobals.GetServerName()), sPage);
    ReplaceAll(u"<ServerStartTime/>", LocalTimeText(xGlobals.GetStartTime()), sPage);
    ReplaceAll(u"<CurrentTime/>", LocalTimeText(GetTime()), sPage);
    ReplaceAll(u"<QVProxyObject/>", HTMLEscapeText(xGlobals.GetProxyAccountName()), sPage);
    ReplaceAll(u"<QVAdminsGroup/>", HTMLEscapeText(xGlobals.GetConfig().GetAdminsGroup()), sPage);
    return SetPageOutput(u"Server Status", sPage, xParam);
}

VLResult StopProcessingEventsPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                                  UIMsgHandlerParam& xParam) {
    return SetPageOutput(u"Stop Processing Events", sRequest, xParam);
}

VLResult StopProcessingEventsAction(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& /*sResponse*/,
                                    UIMsgHandlerParam& xParam) {
    if (xParam.m_pPageContext == nullptr || xParam.m_pGlobals == nullptr) return VLR_INVALID_PARAMETER;
    UIPageContext& xContext = *xParam.m_pPageContext;
    vl::qv::engine::EventProcessor* pProcessor = xParam.m_pGlobals->GetEventProcessor();
    if (pProcessor == nullptr) return VLR_INVALID_PARAMETER;

    // Stop or start by the state at this moment: two administrators posting
    // at once toggle twice.
    if (pProcessor->IsProcessing()) {
        VLStringWCHAR sReason = xContext.GetFormValue(u"Reason");
        if (sReason.empty()) {
            xContext.SetErrorMessage(u"Please enter a reason for stopping event processing.");
            return VLR_INVALID_PARAMETER;
        }
        if (sReason.size() > kMaxStopReasonLength) {
            // Never half a surrogate pair at the cut.
            std::size_t n = kMaxStopReasonLength;
            if (sReason[n - 1] >= 0xD800 && sReason[n - 1] <= 0xDBFF) --n;
            sReason.resize(n);
        }
        if (const VLResult r = pProcessor->StopProcessing(sReason); r != VLR_SUCCESS) {
            VLStringWCHAR sMessage;
            xContext.SetErrorMessage(
                FormatWString(sMessage, u"Unable to stop processing events; Result = %d.", r));
            return r;
        }
        xParam.m_pGlobals->SaveConfigFile(u"Stop Processing Events");
    } else {
        if (const VLResult r = pProcessor->StartProcessing(); r != VLR_SUCCESS) {
            VLStringWCHAR sMessage;
            xContext.SetErrorMessage(
                FormatWString(sMessage, u"Unable to start processing events; Result = %d.", r));
            return r;
        }
        xParam.m_pGlobals->SaveConfigFile(u"Start Processing Events");
    }
    xContext.SetRedirectURI(u"ServerStatus.html");
    return VLR_SUCCESS;
}

void RegisterStatusCommands(MaintenanceUI& xUI) {
    xUI.RegisterHandler(kCmdServerStatusPage, ServerStatusPage);
    xUI.RegisterHandler(kCmdStopProcessingEventsPage, StopProcessingEventsPage);
    xUI.RegisterHandler(kCmdStopProcessingEventsAction, StopProcessingEventsAction);
}

}  // namespace vl::qv::ui
