// The engine's event path in a process of its own, for the intake crash test:
// the global state built from the configuration folder of the run root
// (QV_ROOT, as qv_engine_setup leaves it), then what the engine's start phase
// starts for event monitors' records and nothing else: both databases, the
// proxy logon, the registry of event monitors, the policy cache, the event
// processor (per-object map, workers, parser) and the web server.
//
//   engine_durability_host     listens on loopback ports the system chooses
//                              and prints "READY <HTTP port> <HTTPS port>" once
//                              it serves, then runs until its standard input
//                              closes (the test kills it with SIGKILL before
//                              that).
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/core/vl_xml_persistence.h"
#include "common/fs/vl_fs_path.h"
#include "common/net/vl_httpx_server.h"
#include "common/net/vl_net_startup.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/qv_known_folders.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_httpx_server.h"
#include "tests/support/engine_setup.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::engine::QVConfig;
using vl::qv::engine::QVGlobals;

int Fail(const std::string& sWhat) {
    std::fprintf(stderr, "engine_durability_host: %s\n", sWhat.c_str());
    return 1;
}

// Where the start is, for a start that hangs.
void Step(const char* pszWhat) {
    std::fprintf(stderr, "engine_durability_host: %s\n", pszWhat);
}

// "" or what failed.
std::string StartGlobals(QVGlobals& xGlobals) {
    VLStringWCHAR sConfigPath;
    if (vl::VLFailed(
            vl::qv::engine::GetCommonEngineFolder(vl::qv::engine::KnownEngineFolder::Config, sConfigPath)) ||
        !xGlobals.SetConfigPath(sConfigPath))
        return "no configuration folder";
    QVConfig& xConfig = xGlobals.GetConfig();
    if (const vl::VLResult r = vl::LoadXMLObjectFromFile(xGlobals.GetConfigFileSpec(), xConfig); r != 0)
        return "cannot read the configuration (" + std::to_string(r) + ")";
    if (!xConfig.Validate()) return "the configuration is not valid";
    // A port of a killed host may be taken before the next one starts.
    xConfig.m_nHTTPPort = static_cast<std::int32_t>(vl::kHTTPxAnyPort);
    xConfig.m_nHTTPSPort = static_cast<std::int32_t>(vl::kHTTPxAnyPort);
    // The events' log files (made on first use).
    if (!xGlobals.SetTransLogPath(vl::fs::CombineFSObjSpec(xConfig.GetLogPath(), u"translog")))
        return "cannot set the translog folder";
    xGlobals.SetSignature(vl::VLXMLMessageSignature::Global());

    Step("opening the databases");
    if (const std::string s = qvtest::OpenEngineDatabases(xGlobals, vl::WStringToUTF8(sConfigPath));
        !s.empty())
        return s;
    Step("logging on as the proxy account");
    if (!xGlobals.LoadSaltState()) return "cannot read the salt state";
    if (const vl::VLResult r = xGlobals.LogonProxyAccount(); r != 0 && r != vl::VLR_NO_OPERATION)
        return "the proxy account cannot log on (" + std::to_string(r) + ")";
    if (const vl::VLResult r = xGlobals.LoadEventMonitorListFromCache(); vl::VLFailed(r))
        return "cannot read the registry of event monitors (" + std::to_string(r) + ")";
    Step("rebuilding the policy cache");
    xGlobals.WaitForPolicyCacheRebuild();
    Step("loading the transactions");
    vl::qv::engine::EventProcessor& xProcessor = *xGlobals.GetEventProcessor();
    if (const vl::VLResult r = xProcessor.LoadObjectTransactionMap(); vl::VLFailed(r))
        return "cannot load the transactions (" + std::to_string(r) + ")";
    Step("starting the workers");
    if (const vl::VLResult r = xProcessor.StartProcessing(); vl::VLFailed(r))
        return "processing does not start (" + std::to_string(r) + ")";
    return "";
}

}  // namespace

int main() {
    vl::comm::StartNetworking();
    auto* pGlobals = new QVGlobals();
    pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
    vl::qv::engine::SetGlobalState(pGlobals);
    int nExit = 0;
    if (const std::string sFailed = StartGlobals(*pGlobals); !sFailed.empty()) {
        nExit = Fail(sFailed);
    } else {
        Step("starting the web server");
        vl::qv::engine::QVHTTPxServer xServer;
        if (!xServer.Initialize(pGlobals) || !xServer.Create()) {
            nExit = Fail("the web server does not start");
        } else {
            xServer.Resume();
            // Bound as the listeners started; the clear one comes first.
            const std::uint16_t nClear = xServer.GetListenerPort(0), nSecure = xServer.GetListenerPort(1);
            {
                QVConfig& xConfig = pGlobals->GetConfig();
                vl::CMTALock lock(xConfig);
                xConfig.m_nHTTPPort = nClear;
                xConfig.m_nHTTPSPort = nSecure;
            }
            Step("starting the parser");
            if (!pGlobals->GetEventProcessor()->Start()) {
                nExit = Fail("the parser does not start");
            } else {
                std::cout << "READY " << nClear << " " << nSecure << std::endl;
                std::string sLine;
                while (std::getline(std::cin, sLine)) {
                }
            }
            xServer.Shutdown();
        }
        pGlobals->GetEventProcessor()->Shutdown();
        pGlobals->SaveEventMonitorList();
    }
    pGlobals->ReleaseDSContexts();
    vl::qv::engine::SetGlobalState(nullptr);
    pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
    return nExit;
}
