// The event monitor's detection path without its shell, for the processor's
// kill driver and the latency benchmark: DirSync polls of the test DC and the
// event processor over one data folder, as a start of the service leaves
// them (queues reloaded, dirsync.dat read, the replica kept or made empty and
// not marked for a rebuild, so every entry comes from change-notify entries),
// the proxy being the given account.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/core/vl_string.h"
#include "common/runtime/vl_logger.h"
#include "eventmonitor/detect/ev_event_monitor.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/processor/ev_processor.h"

namespace qvtest {

// "Type/ModifyType:object GUID>child GUID" of an event record (the parts it
// lacks empty): one change's record, whatever CNE or pass made it.
inline std::string RecordKey(const std::string& s) {
    const auto Value = [&](const std::string& sTag, std::size_t nFrom = 0) {
        const auto n = s.find("<" + sTag + ">", nFrom);
        if (n == std::string::npos) return std::string();
        const auto b = n + sTag.size() + 2;
        return s.substr(b, s.find('<', b) - b);
    };
    const auto nFirst = s.find("<GUID>");
    const std::string sChild = nFirst == std::string::npos ? "" : Value("GUID", nFirst + 1);
    return Value("Type") + "/" + Value("ModifyType") + ":" + Value("GUID") + ">" + sChild;
}

class MonitorPipeline {
public:
    static vl::VLXMLMessageSignature Signature() {
        vl::VLXMLMessageSignature x;
        x.Set(u"monitor-pipeline", u"k1", u"k2");
        return x;
    }

    // Prepares the globals below sDir ("data", "log"); false with sError set.
    bool Prepare(const std::string& sDir, const std::string& sServerFDN, const std::string& sProxyUPN,
                 const std::string& sPassword, std::uint32_t nPollMs, std::uint32_t nProcessorMs) {
        using vl::UTF8ToWString;
        vl::qv::event_monitor::EventGlobals& g = m_xGlobals;
        g.m_xConfig.SetDataPath(UTF8ToWString(sDir + "/data"));
        g.m_xConfig.SetLogPath(UTF8ToWString(sDir + "/log"));
        g.m_xConfig.m_nEPInterval = nProcessorMs;
        g.SetSignature(Signature());
        m_nPollMs = nPollMs;
        if (!g.ValidateDataPaths()) return Fail("ValidateDataPaths");
        if (!g.LoadChangeNotifyQFromCache()) return Fail("LoadChangeNotifyQFromCache");
        if (!g.LoadEventRecordQFromCache()) return Fail("LoadEventRecordQFromCache");
        g.LoadDirSyncState();
        g.m_sServerFDN = UTF8ToWString(sServerFDN);
        if (!g.LoadReplicaData()) {
            if (!g.DeleteReplicaStructure() || !g.InitializeReplicaStructure()) return Fail("replica");
            // An empty replica that the CNEs fill, not a build of the domain.
            if (!g.SetReplicaUpgradeRequired(false) || !g.SaveReplicaData()) return Fail("replica.dat");
        }
        if (!g.ValidateReplicaStructure()) return Fail("ValidateReplicaStructure");
        if (g.GetDSContext().Logon(UTF8ToWString(sProxyUPN), UTF8ToWString(sPassword),
                                   vl::ds::ds_logon_type_network) != 0)
            return Fail("proxy logon");
        return true;
    }

    // Both threads' lines up to Verbose in "<sDir>/log/pipeline.log".
    bool Log(const std::string& sDir) {
        m_pxLogger = new vl::VLLogger();
        m_pxLogger->SetUseUTCTime(true);
        m_pxLogger->Configure(u"QVPipeline", vl::UTF8ToWString(sDir + "/log"), u"pipeline",
                              vl::VL_LOG_ROLLOVER_NONE, 0, 0);
        m_pxLogger->AddCategory(3, u"Event Monitor");
        m_pxLogger->AddCategory(4, u"Event Processor");
        m_pxLogger->SetLogFileDefaultLevel(7);
        m_pxLogger->SetConErrDefaultLevel(0);
        m_pxLogger->SetEventlogDefaultLevel(0);
        if (!m_pxLogger->Start()) return Fail("logger");
        m_xMonitor.AttachLogger(m_pxLogger);
        m_xProcessor.AttachLogger(m_pxLogger);
        return true;
    }

    // Starts both threads; fnMonitorPoint sees the DirSync poll's points,
    // fnLookupResult the result of each row's object look-up (and may
    // replace it).
    bool Start(std::function<void(const char*, std::uint64_t)> fnMonitorPoint = {},
               std::function<vl::VLResult(vl::VLResult, const vl::VLStringWCHAR&)> fnLookupResult = {}) {
        if (!m_xMonitor.Initialize(&m_xGlobals)) return Fail("EventMonitor::Initialize");
        vl::qv::event_monitor::EventMonitorTestHooks xHooks;
        // The test DC runs on the test host; the monitor acts as on a member server.
        xHooks.fnIsDSRunningOnLocalSystem = [](bool& b) {
            b = false;
            return vl::VLResult{0};
        };
        xHooks.fnPoint = std::move(fnMonitorPoint);
        xHooks.fnLookupResult = std::move(fnLookupResult);
        m_xMonitor.SetTestHooks(xHooks);
        m_xMonitor.SetInterval(m_nPollMs);
        if (!m_xProcessor.Initialize(&m_xGlobals)) return Fail("EventProcessor::Initialize");
        if (!m_xProcessor.Start()) return Fail("EventProcessor::Start");
        if (!m_xMonitor.Start()) return Fail("EventMonitor::Start");
        m_bStarted = true;
        return true;
    }

    void Stop() {
        if (!m_bStarted) return;
        m_bStarted = false;
        m_xMonitor.Terminate();
        m_xMonitor.WaitForFinish(120000);
        m_xProcessor.Terminate();
        while (!m_xProcessor.IsStopped()) ::usleep(10000);
        m_xProcessor.Uninitialize();
        m_xMonitor.Uninitialize();
        if (m_pxLogger != nullptr) {
            m_xMonitor.DetachLogger();
            m_xProcessor.DetachLogger();
            m_pxLogger->Stop(false);
            m_pxLogger->Release();
            m_pxLogger = nullptr;
        }
    }

    ~MonitorPipeline() { Stop(); }

    vl::qv::event_monitor::EventGlobals& Globals() { return m_xGlobals; }
    vl::qv::event_monitor::EventProcessor& Processor() { return m_xProcessor; }
    vl::qv::event_monitor::EventMonitor& Monitor() { return m_xMonitor; }
    const std::string& Error() const { return m_sError; }

private:
    bool Fail(const char* psz) {
        m_sError = psz;
        return false;
    }

    vl::qv::event_monitor::EventGlobals m_xGlobals;
    vl::qv::event_monitor::EventMonitor m_xMonitor;
    vl::qv::event_monitor::EventProcessor m_xProcessor;
    vl::VLLogger* m_pxLogger = nullptr;
    std::uint32_t m_nPollMs = 1000;
    bool m_bStarted = false;
    std::string m_sError;
};

}  // namespace qvtest
