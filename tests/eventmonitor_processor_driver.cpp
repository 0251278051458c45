// Test driver for the processor's kill test: DirSync polls of the test DC (the
// domain join file from QV_DOMAIN_JOIN_FILE) and the event processor over
// one data folder, as the service runs them after a start. It kills itself
// with SIGKILL when the processor reaches the named point, or ends once the
// given number of polls is done and the change-notify queue is drained.
//
//   eventmonitor_processor_driver <folder> <server FDN> <proxy UPN> <password>
//                                 <point|none> <k: 0 any, else the point's count> <polls>
//
// "<folder>/filter", when the test wrote one, holds the include lists of the
// monitor's filter, one "<object type> <GUID>" a line: DirSync reads the
// changes of the whole domain (it cannot be narrowed below the naming
// context), and the filter makes the processor pass over those of other
// tests' objects without reading them.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/monitor_pipeline.h"

namespace {

bool LoadFilter(const std::string& sFile, vl::qv::event_monitor::EventGlobals& g) {
    std::ifstream in(sFile);
    if (!in) return true;
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    std::uint32_t eType = 0;
    for (std::string sGUID; in >> eType >> sGUID;)
        if (!xFilter.AddIncludedObject(vl::UTF8ToWString(sGUID), eType)) return false;
    return g.m_xConfig.SetEventMonitorFilter(xFilter, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) return 64;
    const std::string sPoint = argv[5];
    const std::uint64_t nK = std::strtoull(argv[6], nullptr, 10);
    const int nPolls = std::atoi(argv[7]);

    qvtest::MonitorPipeline x;
    if (!x.Prepare(argv[1], argv[2], argv[3], argv[4], 200, 200) || !x.Log(argv[1]) ||
        !LoadFilter(std::string(argv[1]) + "/filter", x.Globals()))
        return 65;
    vl::qv::event_monitor::ProcessorTestHooks xHooks;
    // Saved entries: the processor still moves.
    std::atomic<std::uint64_t> nSaved{0};
    xHooks.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (sPoint == psz && (nK == 0 || n == nK)) ::kill(::getpid(), SIGKILL);
        if (std::string(psz) == "entry-saved") ++nSaved;
    };
    vl::qv::event_monitor::SetProcessorTestHooks(xHooks);
    std::atomic<int> nDone{0};
    if (!x.Start([&](const char* psz, std::uint64_t) {
            if (std::string(psz) == "iteration-end") ++nDone;
        }))
        return 66;
    // Drained is judged once, at the moment the loop sees it: the poll goes on
    // and may queue a change of the shared domain right after, which a second
    // look would count as a failure to drain.
    // The polls read the changes of the whole shared domain, as many as the
    // other tests made meanwhile (the filter spares only their processing):
    // the wait lasts while the pipeline moves (the processor saves entries,
    // or with an empty queue the polls go on), and fails once it stood still
    // for five minutes.
    bool bDrained = false;
    std::uint64_t nSavedSeen = nSaved;
    int nDoneSeen = nDone;
    auto tMoved = std::chrono::steady_clock::now();
    for (;;) {
        const std::size_t nQueued = x.Globals().GetChangeNotifyQueueSize();
        if ((bDrained = nDone >= nPolls && nQueued == 0)) break;
        const auto tNow = std::chrono::steady_clock::now();
        if (nSaved != nSavedSeen || (nQueued == 0 && nDone != nDoneSeen)) {
            nSavedSeen = nSaved;
            nDoneSeen = nDone;
            tMoved = tNow;
        } else if (tNow - tMoved > std::chrono::minutes(5)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    x.Stop();
    if (!bDrained) return 67;
    return x.Processor().HasCriticalFailure() || x.Monitor().HasCriticalFailure() ? 68 : 0;
}
