// Runs the event processor's intake side on the files of a folder until every
// stored request is parsed and queued, for the crash-point tests:
//
//   engine_event_crash_child <folder> [<fault point> <hit> | <fault point> rows:<n>]
//
// With a fault point the process kills itself (SIGKILL) when that point is
// reached for the hit-th time, or ("rows:<n>") the first time it is reached
// with at least n transactions in the main database: how many events one
// commit holds depends on the time the parser's write scope took. Exit 0 when the backlog is done, 1 on a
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
int g_nRowsWanted = 0;
qvtest::ProcessorGlobals* g_pGlobals = nullptr;

int MainTransactionRows() {
    vl::sql::SQLQuery xQuery;
    xQuery.SetDatabaseFileSpec(g_pGlobals->m_xConfig.GetMainDatabaseFileSpec());
    vl::sql::SQLRow xRow;
    if (xQuery.ExecuteSingleRow(u"SELECT count(*) AS count FROM transactions", xRow) != 0) return -1;
    return std::atoi(vl::WStringToUTF8(xRow[u"count"]).c_str());
}

void KillAtPoint(const char* pszPoint) {
    if (g_pszPoint == nullptr || std::strcmp(pszPoint, g_pszPoint) != 0) return;
    if (g_nRowsWanted > 0 ? MainTransactionRows() >= g_nRowsWanted : --g_nHitsLeft == 0) ::raise(SIGKILL);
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
        if (std::strncmp(argv[3], "rows:", 5) == 0)
            g_nRowsWanted = std::atoi(argv[3] + 5);
        else
            g_nHitsLeft = std::atoi(argv[3]);
    }
    qvtest::ProcessorGlobals xGlobals;
    g_pGlobals = &xGlobals;
    if (g_pszPoint != nullptr) vl::qv::engine::SetEventFaultHook(&KillAtPoint);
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
