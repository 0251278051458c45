// Runs the event processor's intake side on the files of a folder until every
// stored request is parsed and queued, for the crash-point tests:
//
//   engine_event_crash_child <folder> [<fault point> <hit>]
//
// With a fault point the process kills itself (SIGKILL) when that point is
// reached for the hit-th time. Exit 0 when the backlog is done, 1 on a
// failure, 2 when it does not finish within 60 s.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/core/vl_xml.h"
#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_worklist.h"
#include "support/engine_processor_env.h"

namespace {

const char* g_pszPoint = nullptr;
int g_nHitsLeft = 0;

void KillAtPoint(const char* pszPoint) {
    if (g_pszPoint != nullptr && std::strcmp(pszPoint, g_pszPoint) == 0 && --g_nHitsLeft == 0)
        ::raise(SIGKILL);
}

bool BacklogDone(qvtest::ProcessorGlobals& xGlobals) {
    vl::sql::SQLQuery xQuery;
    xQuery.SetDatabaseFileSpec(xGlobals.m_xConfig.GetECacheDatabaseFileSpec());
    vl::sql::SQLRow xRow;
    return xQuery.ExecuteSingleRow(u"SELECT count(*) AS count FROM pending_events", xRow) == 0 &&
           xRow[u"count"] == u"0" && xGlobals.m_pProcessor->GetIncomingCount() == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) return 1;
    if (argc == 4) {
        g_pszPoint = argv[2];
        g_nHitsLeft = std::atoi(argv[3]);
        vl::qv::engine::SetEventFaultHook(&KillAtPoint);
    }
    qvtest::ProcessorGlobals xGlobals;
    if (xGlobals.OpenFolder(argv[1]) != 0) return 1;
    vl::qv::engine::SetGlobalState(&xGlobals);
    vl::qv::engine::EventProcessor& xProcessor = xGlobals.NewProcessor();
    if (xProcessor.LoadObjectTransactionMap() != 0 || !xProcessor.Start()) return 1;
    int nResult = 2;
    for (int i = 0; i < 1200; ++i) {
        if (BacklogDone(xGlobals)) {
            nResult = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    xProcessor.Shutdown();
    xGlobals.m_pProcessor.reset();
    vl::qv::engine::SetGlobalState(nullptr);
    return nResult;
}
