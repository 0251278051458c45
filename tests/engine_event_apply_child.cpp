// Runs the event processor's workers on the files of a folder, with the test
// DC's administrator as the proxy, until no event is left, for the kill tests
// of the batched user synchronization:
//
//   engine_event_apply_child <folder> <fault point> <hit>
//
// The process kills itself (SIGKILL) when the fault point is reached for the
// hit-th time. Exit 0 when no event is left, 1 on a failure, 2 when events are
// left after 120 s.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/ds/vl_ds_context.h"
#include "common/platform/vl_domain_join.h"
#include "engine/events/qv_event_worklist.h"
#include "support/engine_events_env.h"
#include "support/engine_processor_env.h"
#include "support/testdc.h"

namespace {

const char* g_pszPoint = nullptr;
int g_nHitsLeft = 0;

void KillAtPoint(const char* pszPoint) {
    if (std::strcmp(pszPoint, g_pszPoint) == 0 && --g_nHitsLeft == 0) ::raise(SIGKILL);
}

class ApplyGlobals : public qvtest::ProcessorGlobals {
public:
    bool GetProxyDSContext(vl::ds::VLDSContext& xContext) override {
        xContext = m_xProxy;
        return true;
    }
    vl::ds::VLDSContext m_xProxy;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 1;
    g_pszPoint = argv[2];
    g_nHitsLeft = std::atoi(argv[3]);
    vl::qv::engine::SetEventFaultHook(&KillAtPoint);
    qvtest::TestDc dc;
    std::string sMessage;
    if (qvtest::LoadTestDc(dc, sMessage) != qvtest::TestDcLoad::kLoaded) return 1;
    ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, dc.join_file.c_str(), 1);
    if (vl::platform::ReloadDomainJoin() != 0) return 1;

    ApplyGlobals xGlobals;
    if (xGlobals.OpenFolder(argv[1]) != 0) return 1;
    if (xGlobals.m_xProxy.Logon(vl::UTF8ToWString(dc.admin_upn), vl::UTF8ToWString(dc.admin_password),
                                vl::ds::ds_logon_type_network) != 0)
        return 1;
    vl::qv::engine::SetGlobalState(&xGlobals);
    qvtest::TestPolicySource xSource;
    vl::qv::policy::SetPolicySyncSource(&xSource);
    vl::qv::engine::EventProcessor& xProcessor = xGlobals.NewProcessor();
    if (xProcessor.LoadObjectTransactionMap() != 0 || xProcessor.StartProcessing() != 0) return 1;
    int nResult = 2;
    for (int i = 0; i < 2400; ++i) {
        std::int32_t nLeft = -1;
        if (xProcessor.GetEventCount(nLeft) == 0 && nLeft == 0) {
            nResult = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    xProcessor.StopProcessing(u"done");
    xGlobals.m_pProcessor.reset();
    vl::qv::policy::SetPolicySyncSource(nullptr);
    vl::qv::engine::SetGlobalState(nullptr);
    return nResult;
}
