// The engine's HTTP and HTTPS server. Event monitors post heartbeats to
// "/QV/HB" and batches of event records to "/QV/EVENT"; administrators'
// browsers reach the web interface below "/QV". The library server reads and
// checks each request (signature of XML messages, path safety) and calls
// HandleRequest on the connection's own thread.
//
// The globals, the task manager and the web root are set before the
// listeners start and do not change while they run, so the handlers read
// them without the server lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_httpx_server.h"
#include "common/runtime/vl_task_mgr.h"
#include "engine/webui/qv_web_ui.h"

namespace vl::qv::engine {

class QVWebGlobalState;

// Engine-wide constants of the web administration.
inline constexpr const char16_t* kURIPrefix = u"/QV";
inline constexpr const char16_t* kHeartbeatURI = u"/QV/HB";
inline constexpr const char16_t* kEventURI = u"/QV/EVENT";
inline constexpr const char16_t* kReportsURI = u"/QV/reports";
inline constexpr const char16_t* kReportsRtConfigURI = u"/QV/reports/rtconfig";
inline constexpr const char16_t* kReportsActionsURI = u"/QV/reports/actions";
inline constexpr const char16_t* kReportsConCheckURI = u"/QV/reports/concheck";
inline constexpr const char16_t* kReportsLogsURI = u"/QV/reports/logs";
// The event processing statistic of the highest event transaction.
inline constexpr const char16_t* kMaxEventTransactionStatistic = u"MaxEventTransactionNumber";

// Longest URI that is routed; a longer one is answered 414.
inline constexpr std::size_t kMaxRoutedURILength = 1023;

// Result codes of the monitor endpoints beyond the common table.
inline constexpr VLResult VLR_NOT_ACCEPTING_EVENTS = 1;
inline constexpr VLResult VLR_UNKNOWN_OS_PLATFORM = 122;
inline constexpr VLResult VLR_INVALID_COMPONENT_NAME = 159;
// The only platform served, and the event operation of an event record request.
inline constexpr std::uint32_t kServedPlatform = 2;
inline constexpr std::uint32_t kEventOperation = 4;

class QVHTTPxServer : public VLHTTPxServer {
public:
    // pWebUI null: the stand-in that knows no page.
    explicit QVHTTPxServer(std::unique_ptr<QVWebUI> pWebUI = nullptr);
    ~QVHTTPxServer() override;
    QVHTTPxServer(const QVHTTPxServer&) = delete;
    QVHTTPxServer& operator=(const QVHTTPxServer&) = delete;

    // The engine's task manager (not owned; it outlives the server).
    bool SetTaskMgr(VLTaskMgr* pTaskMgr);
    VLTaskMgr* GetTaskMgr() const { return m_pTaskMgr; }
    // Configures listeners, certificate, signature and web root from the
    // globals, then registers the web interface's commands. False when a
    // step failed (the others still ran).
    bool Initialize(QVWebGlobalState* pGlobals);
    bool SetGlobals(QVWebGlobalState* pGlobals);
    bool ReleaseGlobals();
    bool DetachLogHandles();

    VLResult HandleRequest(VLHTTPxRequestContext& xRequest) override;
    int ServerExtension(int) override { return 0; }

    VLResult HandleGet(VLHTTPxRequestContext& xRequest);
    VLResult HandlePost(VLHTTPxRequestContext& xRequest);
    VLResult HandleHeartBeat(VLHTTPxRequestContext& xRequest);
    VLResult HandleEventRecordRequest(VLHTTPxRequestContext& xRequest);
    VLResult HandleUIRequest(VLHTTPxRequestContext& xRequest);
    VLResult SendFavicon(VLHTTPxRequestContext& xRequest);
    VLResult SendErrorPage(VLHTTPxRequestContext& xRequest, std::int32_t nStatus);

    std::int32_t GetRequestCount() const { return m_nRequestCount.load(); }

private:
    // The web root's file of that name; empty without globals.
    VLStringWCHAR WebRootFile(const char16_t* pszName);
    // The status of an event record request: read, checked, and handed to
    // the event processor.
    VLResult ReadAndAcceptEvents(VLHTTPxRequestContext& xRequest, const VLStringWCHAR& sClient);
    // The heartbeat reply's payload after STATUS.
    std::string BuildHeartBeatPayload(VLResult nCmdStatus, bool bWithCredentials,
                                      vl::qv::event_monitor::EventComponentControl& xControl);

    VLTaskMgr* m_pTaskMgr = nullptr;
    std::atomic<std::int32_t> m_nRequestCount{0};
    QVWebGlobalState* m_pGlobals = nullptr;  // one reference held
    std::unique_ptr<QVWebUI> m_pWebUI;
};

}  // namespace vl::qv::engine
