#include "engine/webui/qv_httpx_server.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "common/core/vl_xml.h"
#include "common/core/vl_xml_persistence.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/net/vl_heartbeat.h"
#include "common/net/vl_http_multipart.h"
#include "common/net/vl_salt_state.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_event_monitors.h"
#include "engine/core/qv_event_processing.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/events/qv_event_request.h"

namespace vl::qv::engine {

namespace {

// Descriptors the web server leaves to the engine's own files (its SQLite
// databases, directory connections, event and log files): however many
// clients connect or stay parked, event intake and heartbeats can still open
// what they need.
constexpr std::uint32_t kEngineDescriptorReserve = 256;

using vl::qv::event_monitor::EventComponentControl;

bool StartsWithQV(const VLStringWCHAR& sURI) {
    return sURI.size() >= 3 && CompareWStringNoCase(sURI.substr(0, 3), kURIPrefix) == 0;
}

// A setting read under the configuration's lock; 0 when it cannot be taken.
template <class T>
T ConfigValue(QVConfig& xConfig, T QVConfig::*pMember) {
    CMTALock lock(xConfig);
    return lock ? xConfig.*pMember : T{};
}

// The event records of a batch request's records text (one "<ERE>" each).
std::size_t CountRecords(const VLStringWCHAR& sRecords) {
    std::size_t n = 0;
    for (std::size_t nAt = sRecords.find(u"<ERE>"); nAt != VLStringWCHAR::npos;
         nAt = sRecords.find(u"<ERE>", nAt + 5))
        ++n;
    return n;
}

}  // namespace

QVHTTPxServer::QVHTTPxServer(std::unique_ptr<QVWebUI> pWebUI)
    : m_pWebUI(pWebUI ? std::move(pWebUI) : std::make_unique<QVWebUIStandIn>()) {}

QVHTTPxServer::~QVHTTPxServer() {
    // Requests may still be running the handlers, which use the members.
    Shutdown(false);
    {
        CMTALock lock(this);
        m_pTaskMgr = nullptr;
    }
    DetachLogHandles();
    ReleaseGlobals();
}

bool QVHTTPxServer::SetTaskMgr(VLTaskMgr* pTaskMgr) {
    CMTALock lock(this);
    if (!lock) return false;
    m_pTaskMgr = pTaskMgr;
    return true;
}

bool QVHTTPxServer::SetGlobals(QVWebGlobalState* pGlobals) {
    CMTALock lock(this);
    if (!lock) return false;
    if (pGlobals != nullptr) pGlobals->AddRef(VL_REFCOUNT_TYPE_1);
    if (m_pGlobals != nullptr) m_pGlobals->Release(VL_REFCOUNT_TYPE_1);
    m_pGlobals = pGlobals;
    return m_pWebUI->SetGlobals(pGlobals);
}

bool QVHTTPxServer::ReleaseGlobals() {
    CMTALock lock(this);
    if (!lock) return false;
    if (m_pGlobals != nullptr) m_pGlobals->Release(VL_REFCOUNT_TYPE_1);
    m_pGlobals = nullptr;
    return m_pWebUI->ReleaseGlobals();
}

bool QVHTTPxServer::DetachLogHandles() {
    CMTALock lock(this);
    if (!lock) return false;
    const bool bUI = m_pWebUI->DetachLogHandles();
    return m_xLog.Detach() && bUI;
}

bool QVHTTPxServer::Initialize(QVWebGlobalState* pGlobals) {
    CMTALock lock(this);
    if (!lock) return false;
    bool bOK = true;
    if (SetGlobals(pGlobals) && pGlobals != nullptr) {
        QVConfig& xConfig = pGlobals->GetConfig();
        bOK = SetIPAddress(WStringToLatin1(xConfig.GetHostAddress())) && bOK;
        const std::int32_t nSecurePort = ConfigValue(xConfig, &QVConfig::m_nHTTPSPort);
        const std::int32_t nClearPort = ConfigValue(xConfig, &QVConfig::m_nHTTPPort);
        bOK = nSecurePort >= 0 && SetSecurePort(static_cast<std::uint32_t>(nSecurePort)) && bOK;
        bOK = nClearPort >= 0 && SetClearPort(static_cast<std::uint32_t>(nClearPort)) && bOK;
        bOK = SetCertificateFile(WStringToLatin1(pGlobals->GetCertificateFileSpec())) && bOK;
        bOK = ClearSignatures() && bOK;
        bOK = AddSignature(pGlobals->GetSignature()) && bOK;
        bOK = m_pWebUI->SetWebRoot(xConfig.GetWebRoot()) && bOK;
        bOK = SetDescriptorReserve(kEngineDescriptorReserve) && bOK;
        // On every answer, the icon, the error pages, the monitors' replies and
        // the server's own refusals too: no answer is taken for another type
        // than it says, and a browser that saw this server over HTTPS comes
        // back over HTTPS only.
        bOK = SetStandingHeaders({{"X-Content-Type-Options", "nosniff"}},
                                 {{"Strict-Transport-Security", "max-age=31536000"}}) &&
              bOK;
    }
    // The pages' commands are registered whatever happened above.
    m_pWebUI->RegisterCommands();
    return bOK;
}

VLResult QVHTTPxServer::HandleRequest(VLHTTPxRequestContext& xRequest) {
    // Counted without the server lock: the listeners' threads would all
    // queue on it.
    ++m_nRequestCount;
    // The standing headers (Initialize) also on the answers a handler sends
    // itself.
    ApplyStandingHeaders(xRequest);
    const vl::http::HttpMethod eMethod = xRequest.m_xRequest.GetMethod();
    if (eMethod == vl::http::HttpMethodGet) return HandleGet(xRequest);
    if (eMethod == vl::http::HttpMethodPost) return HandlePost(xRequest);
    return VLR_INVALID_REQUEST;
}

VLResult QVHTTPxServer::HandleGet(VLHTTPxRequestContext& xRequest) {
    const VLStringWCHAR& sURI = xRequest.m_sPath;
    if (CompareWStringNoCase(sURI, u"/favicon.ico") == 0) return SendFavicon(xRequest);
    if (sURI.size() > kMaxRoutedURILength) return SendErrorPage(xRequest, 414);
    if (sURI == u"/" || StartsWithQV(sURI)) return HandleUIRequest(xRequest);
    return SendErrorPage(xRequest, 400);
}

VLResult QVHTTPxServer::HandlePost(VLHTTPxRequestContext& xRequest) {
    const VLStringWCHAR& sURI = xRequest.m_sPath;
    if (sURI.size() > kMaxRoutedURILength) return SendErrorPage(xRequest, 414);
    if (sURI == kHeartbeatURI) return HandleHeartBeat(xRequest);
    if (sURI == kEventURI) return HandleEventRecordRequest(xRequest);
    if (StartsWithQV(sURI)) return HandleUIRequest(xRequest);
    return SendErrorPage(xRequest, 400);
}

VLResult QVHTTPxServer::HandleUIRequest(VLHTTPxRequestContext& xRequest) {
    std::string sBody;
    std::string sContentType;
    std::int32_t nStatus = 500;
    try {
        nStatus = m_pWebUI->HandleRequest(xRequest, sBody, sContentType);
    } catch (...) {
        nStatus = 500;
    }
    if (nStatus != 200) return SendErrorPage(xRequest, nStatus);
    return SendResponse(xRequest, sBody, WStringToLatin1(UTF8ToWString(sContentType)));
}

VLStringWCHAR QVHTTPxServer::WebRootFile(const char16_t* pszName) {
    if (m_pGlobals == nullptr) return VLStringWCHAR();
    return vl::fs::ConvertFSObjSpec(vl::fs::CombineFSObjSpec(m_pGlobals->GetConfig().GetWebRoot(), pszName),
                                    false, false, false);
}

VLResult QVHTTPxServer::SendFavicon(VLHTTPxRequestContext& xRequest) {
    const VLStringWCHAR sFile = WebRootFile(u"favicon.ico");
    vl::fs::VLFSObjExistsInfo xInfo;
    const VLResult r = vl::fs::FSObjExists(vl::fs::VLFSContext(), xInfo, sFile);
    if (!VLSucceeded(r) || xInfo.m_bIsDirectory || !xInfo.m_bExists) return SendErrorPage(xRequest, 404);
    std::string sBytes;
    const VLResult rRead = vl::fs::GetFileAsString(sFile, sBytes);
    if (rRead != VLR_SUCCESS) {
        m_xLog.LogError(u"WS:  Error #%d reading file `%ls'.", rRead, sFile);
        return rRead;
    }
    return SendResponse(xRequest, sBytes, vl::http::GetContentTypeFromExtension(u"ico"));
}

VLResult QVHTTPxServer::SendErrorPage(VLHTTPxRequestContext& xRequest, std::int32_t nStatus) {
    const char16_t* pszPage = u"400.html";
    switch (nStatus) {
        case 401:
            pszPage = u"401.html";
            break;
        case 403:
            pszPage = u"403.html";
            break;
        case 404:
            pszPage = u"404.html";
            break;
        case 414:
            pszPage = u"414.html";
            break;
        default:
            break;
    }
    m_xLog.LogError(u"WS:  Error:  sending `%d %ls' for URI `%ls'.", nStatus, VLStringWCHAR(),
                    xRequest.m_sPath);
    const VLStringWCHAR sFile = WebRootFile(pszPage);
    std::string sPage;
    const VLResult r = sFile.empty() ? VLR_CONFIG_MISSING : vl::fs::GetFileAsString(sFile, sPage);
    if (r != VLR_SUCCESS) {
        m_xLog.LogError(u"WS:  Error #%d reading file `%ls'.", r, sFile);
        return r;
    }
    return VLSucceeded(SendHTTPError(xRequest, nStatus, sPage, "text/html")) ? VLR_SUCCESS : VLR_UNSPECIFIED;
}

std::string QVHTTPxServer::BuildHeartBeatPayload(VLResult nCmdStatus, bool bWithCredentials,
                                                 EventComponentControl& xControl) {
    // The salt (from which the proxy password derives) and the proxy's names
    // go only to an authorized monitor over TLS; anyone else gets the same
    // elements, empty.
    VLSaltState xSalt;
    xSalt.Reset();
    std::string sSalt, sAccount, sRightsGroup;
    if (bWithCredentials) {
        m_pGlobals->GetSaltState(xSalt);
        sSalt = WStringToUTF8(m_pGlobals->GetSalt());
        sAccount = WStringToUTF8(m_pGlobals->GetProxyAccountName());
        sRightsGroup = WStringToUTF8(m_pGlobals->GetProxyRightsGroup());
    }
    VLStringWCHAR sSaltXML, sControlXML;
    xSalt.SaveToXMLCompact(sSaltXML);
    xControl.SaveToXMLCompact(sControlXML);

    std::string s;
    s += PutXMLElementInt32A(nCmdStatus, "CMDSTATUS");
    s += "<ProxySalt>" + WStringToUTF8(sSaltXML) + "</ProxySalt>";
    s += PutXMLElementA(sSalt, "SALT", true);
    s += PutXMLElementA(sAccount, "PROXYACCT", true);
    s += PutXMLElementA(sRightsGroup, "PROXYGROUPACCT", true);
    s += PutXMLElementUInt32A(ConfigValue(m_pGlobals->GetConfig(), &QVConfig::m_nEventRecordBatchSize),
                              "EventRecordBatchSize");
    s += WStringToUTF8(sControlXML);
    return s;
}

VLResult QVHTTPxServer::HandleHeartBeat(VLHTTPxRequestContext& xRequest) {
    // Only a signed XML message gets this far as one (the library checked it).
    // Anything else is told so, not left to the library's empty 500.
    if (!xRequest.m_bIsXMLMessage) {
        m_xLog.LogError(u"WS:  Heartbeat from %ls refused: not a signed text/xml message.",
                        UTF8ToWString(GetClientAddress(xRequest)));
        SendHTTPError(xRequest, 415, "A heartbeat is a signed text/xml message.\n", "text/plain");
        return VLR_INVALID_REQUEST;
    }
    VLHeartBeatRequest xHeartBeat;
    VLResult r = xHeartBeat.LoadFromXML(UTF8ToWString(xRequest.m_sBody));
    if (!VLSucceeded(r)) return r;
    const ComponentType eComponent = xHeartBeat.GetComponent();
    if (eComponent != ComponentTypeEngine && eComponent != ComponentTypeEventMonitor)
        return VLR_INVALID_COMPONENT_NAME;
    if (xHeartBeat.GetServerPlatform() != kServedPlatform) return VLR_UNKNOWN_OS_PLATFORM;

    const VLStringWCHAR sClient = UTF8ToWString(GetClientAddress(xRequest));
    const bool bSecure = xRequest.m_pConnection && xRequest.m_pConnection->IsSecure();
    if (xHeartBeat.GetVersion() == HeartBeatVersionLegacy ||
        (eComponent == ComponentTypeEngine && xHeartBeat.GetHostAddr().empty()) ||
        xHeartBeat.GetGUID().empty() || eComponent == ComponentTypeEventMonitor) {
        xHeartBeat.SetHostAddr(sClient);
        xHeartBeat.SetSSL(bSecure);
    }
    if (CompareWStringNoCase(xHeartBeat.GetHostAddr(), u"0.0.0.0") == 0) xHeartBeat.SetHostAddr(sClient);
    if (eComponent != ComponentTypeEventMonitor) {
        SendXMLResult(xRequest, VLR_INVALID_COMPONENT_NAME, std::string());
        return VLR_SUCCESS;
    }
    if (m_pGlobals == nullptr) return VLR_BUSY_NOW;

    EventComponentControl xControl;
    EventMonitorManager* pRegistry = m_pGlobals->GetEventMonitorManager();
    const VLResult nCmdStatus =
        pRegistry != nullptr ? pRegistry->UpdateFromComponentStatus(xHeartBeat, xControl) : VLR_NULL_POINTER;
    if (nCmdStatus != VLR_SUCCESS) xControl = EventComponentControl();
    bool bWithCredentials = nCmdStatus == VLR_SUCCESS && bSecure;
    // A local monitor is authorized on sight; with the built-in keys any local
    // process can sign its heartbeat, so the salt (the proxy's password) is
    // not given to whoever that is.
    if (bWithCredentials && sClient == u"127.0.0.1" &&
        IsSignedWithBuiltInKeys(xRequest.m_sBody, xRequest.m_sSignature)) {
        bWithCredentials = false;
        m_xLog.LogError(
            u"WS:  The proxy account's salt is withheld from the local Event Monitor at %ls: its heartbeat "
            u"is "
            u"signed with the built-in message keys, with which any local process can sign. Give the engine "
            u"and its monitors keys of their own (qvkeys qvengine.cfg qvevent.cfg, or qvkeys --from "
            u"qvengine.cfg qvevent.cfg) and restart them.",
            sClient);
    }
    SendXMLResult(xRequest, VLR_SUCCESS, BuildHeartBeatPayload(nCmdStatus, bWithCredentials, xControl));
    return VLR_SUCCESS;
}

VLResult QVHTTPxServer::HandleEventRecordRequest(VLHTTPxRequestContext& xRequest) {
    const VLStringWCHAR sClient = UTF8ToWString(GetClientAddress(xRequest));
    const VLResult nStatus = ReadAndAcceptEvents(xRequest, sClient);
    SendXMLResult(xRequest, nStatus, std::string());
    return nStatus;
}

VLResult QVHTTPxServer::ReadAndAcceptEvents(VLHTTPxRequestContext& xRequest, const VLStringWCHAR& sClient) {
    // Only a "text/xml" request had its signature checked by the library:
    // anything else is refused unread.
    QVEventRequest xEvents;
    std::string sStored;
    const VLResult nLoad =
        xRequest.m_bIsXMLMessage ? xEvents.LoadPostedBody(xRequest.m_sBody, sStored) : VLR_INVALID_REQUEST;
    if (!VLSucceeded(nLoad)) {
        m_xLog.LogError(u"WS:  Error #%d reading Event Record Request from %ls.", nLoad, sClient);
        return nLoad;
    }
    if (xEvents.GetComponent() != kEventRequestComponentMonitor) {
        m_xLog.LogError(
            u"WS:  Only Event Monitors may send Event Record Requests.  Component type #%d from %ls.",
            xEvents.GetComponent(), sClient);
        return VLR_INVALID_COMPONENT_NAME;
    }
    if (xEvents.GetOperation() != kEventRequestOperationEvents) {
        m_xLog.LogError(
            u"WS:  Only Event Operations allowed in Event Record Requests.  Operation type #%d from %ls.",
            xEvents.GetOperation(), sClient);
        return VLR_INVALID_COMPONENT_OP;
    }
    EventProcessor* pProcessor = m_pGlobals != nullptr ? m_pGlobals->GetEventProcessor() : nullptr;
    if (pProcessor == nullptr || !pProcessor->IsAccepting()) {
        m_xLog.LogError(
            u"WS:  The Event Processor is not accepting Event Record Requests.  Request from %ls.", sClient);
        return VLR_NOT_ACCEPTING_EVENTS;
    }
    // The registry keys monitors by the GUID as a heartbeat loads it (upper
    // case), and knows the address their heartbeats come from: a request
    // from anywhere else does not speak for that monitor.
    const VLStringWCHAR sKey = UpperCasedWString(xEvents.GetGUID());
    EventMonitorManager* pRegistry = m_pGlobals->GetEventMonitorManager();
    if (pRegistry == nullptr || !pRegistry->IsAuthorizedAt(sKey, sClient)) {
        m_xLog.LogError(u"WS:  The Event Monitor '%ls' is not registered.", sClient);
        return VLR_MONITOR_NOT_AUTHORIZED;
    }
    // Records carry the monitor's NAME; one that is not the sender's own would
    // speak for another monitor.
    const VLStringWCHAR sOwnName = pRegistry->GetServerName(sKey);
    if (CompareWStringNoCase(sOwnName, xEvents.GetName()) != 0) {
        m_xLog.LogError(
            u"WS:  Event Record Request from %ls refused: it names the Event Monitor '%ls', but "
            u"the sending monitor %ls is '%ls'.",
            sClient, xEvents.GetName(), sKey, sOwnName);
        return VLR_MONITOR_NOT_AUTHORIZED;
    }
    // A monitor sends at most the batch size the heartbeat replies give it: a
    // larger batch is refused before it is stored (the monitor keeps it).
    const std::uint32_t nLimit =
        std::max<std::uint32_t>(1, ConfigValue(m_pGlobals->GetConfig(), &QVConfig::m_nEventRecordBatchSize));
    const std::size_t nRecords =
        xEvents.GetVersion() == kEventRequestVersionBatch ? CountRecords(xEvents.GetEREs()) : 1;
    if (nRecords > nLimit) {
        m_xLog.LogError(
            u"WS:  Event Record Request from %ls refused: %llu records, more than the batch size "
            u"of %u.",
            sClient, static_cast<unsigned long long>(nRecords), nLimit);
        return VLR_INVALID_DATA;
    }
    const VLResult nStatus = pProcessor->AcceptEvent(std::move(xEvents), std::move(sStored));
    if (VLSucceeded(nStatus)) {
        pRegistry->IncrementEventCount(sKey);
        pRegistry->SetLastEvent(sKey, static_cast<std::int64_t>(std::time(nullptr)));
    }
    return nStatus;
}

}  // namespace vl::qv::engine
