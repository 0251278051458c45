// Test driver for the processor's kill test: DirSync polls of the test DC (the
// domain join file from QV_DOMAIN_JOIN_FILE) and the event processor over
// one data folder, as the service runs them after a start. It kills itself
// with SIGKILL when the processor reaches the named point ("int:<point>":
// it sends itself SIGINT there instead and stops cleanly, the point held until
// the stop reaches the processor; "after-poll:<point>": the processor holds
// at the point until the first DirSync poll has ended, then the kill or stop
// comes; "hold:<point>" or "hold:dirsync:<point>": the thread that reaches
// the point writes "<folder>/held" and waits for "<folder>/release", then
// goes on, and a run that was held at the first poll's search fails with 69
// when the processor began a build meanwhile; after a hold of the processor
// "<folder>/filter" is read again), or ends once the given number
// of polls is done and the change-notify queue is drained.
//
//   eventmonitor_processor_driver <folder> <server FDN> <proxy UPN> <password>
//                                 <point|none> <k: 0 any, else the point's count> <polls>
//
// "own:<point>": the polls queue the changes of the filter's objects only; a
// look-up of any other object fails for a lasting cause, so its row is passed
// over (another test's change cannot come between the test's own in the queue).
//
// "<folder>/filter", when the test wrote one, holds the include lists of the
// monitor's filter, one "<object type> <GUID>" a line ("attribute <name>" for
// an attribute whose changes are hints): DirSync reads the
// changes of the whole domain (it cannot be narrowed below the naming
// context), and the filter makes the processor pass over those of other
// tests' objects without reading them. It is the replica's own filter too,
// as if it had always been the filter. "<folder>/filter.next" comes to the
// configuration once the processor has taken up the first, as an engine's
// reply brings a new filter; "<folder>/filter.saved" is the configuration's
// filter as a stopped run saved it (the replica's own is left as it was).
// "<folder>/first-start", when there, makes a start without a replica a new
// installation's: the replica is built from the directory (else it starts
// empty and the change-notify entries fill it).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/monitor_pipeline.h"

namespace {

volatile std::sig_atomic_t g_bInterrupted = 0;

// False for a file that does not read; bThere tells whether there was one.
bool ReadFilter(const std::string& sFile, vl::qv::event_monitor::EventMonitorFilter& xFilter, bool& bThere) {
    std::ifstream in(sFile);
    bThere = static_cast<bool>(in);
    // "attribute <name>": an attribute whose changes are reported as hints.
    for (std::string sFirst, sSecond; in >> sFirst >> sSecond;) {
        if (sFirst == "attribute") {
            if (!xFilter.AddAttributeNames({vl::UTF8ToWString(sSecond)})) return false;
        } else if (!xFilter.AddIncludedObject(vl::UTF8ToWString(sSecond),
                                              static_cast<std::uint32_t>(std::stoul(sFirst)))) {
            return false;
        }
    }
    return true;
}

bool LoadFilter(const std::string& sDir, vl::qv::event_monitor::EventGlobals& g) {
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    bool bThere = false;
    if (!ReadFilter(sDir + "/filter.saved", xFilter, bThere)) return false;
    if (bThere) return g.m_xConfig.SetEventMonitorFilter(xFilter, 2);
    if (!ReadFilter(sDir + "/filter", xFilter, bThere)) return false;
    return !bThere || (g.m_xConfig.SetEventMonitorFilter(xFilter, 1) && g.SaveReplicaFilter(xFilter));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) return 64;
    std::string sPoint = argv[5];
    const bool bInterrupt = sPoint.rfind("int:", 0) == 0;
    if (bInterrupt) sPoint.erase(0, 4);
    const bool bAfterPoll = sPoint.rfind("after-poll:", 0) == 0;
    if (bAfterPoll) sPoint.erase(0, 11);
    const bool bHold = sPoint.rfind("hold:", 0) == 0;
    if (bHold) sPoint.erase(0, 5);
    const bool bOwn = sPoint.rfind("own:", 0) == 0;
    if (bOwn) sPoint.erase(0, 4);
    std::signal(SIGINT, [](int) { g_bInterrupted = 1; });
    const std::uint64_t nK = std::strtoull(argv[6], nullptr, 10);
    const int nPolls = std::atoi(argv[7]);

    qvtest::MonitorPipeline x;
    const std::string sDir = argv[1];
    const bool bNewInstallation = std::ifstream(sDir + "/first-start").good() &&
                                  !std::ifstream(sDir + "/data/replica/replica.dat").good();
    if (!x.Prepare(argv[1], argv[2], argv[3], argv[4], 200, 200) || !x.Log(argv[1]) ||
        !LoadFilter(argv[1], x.Globals())) {
        std::fprintf(stderr, "driver: failed to prepare: %s\n", x.Error().c_str());
        return 65;
    }
    if (bNewInstallation && (!x.Globals().SetReplicaUpgradeRequired(true) || !x.Globals().SaveReplicaData()))
        return 65;
    vl::qv::event_monitor::EventMonitorFilter xNext;
    bool bNext = false;
    if (!ReadFilter(std::string(argv[1]) + "/filter.next", xNext, bNext)) return 65;
    std::atomic<bool> bNextGiven{false}, bPointReached{false};
    // Passes that ended in the processor's wait: a start's rebuild is over.
    std::atomic<std::uint64_t> nIdle{0};
    // DirSync iterations ended.
    std::atomic<int> nDone{0};
    vl::qv::event_monitor::ProcessorTestHooks xHooks;
    // Saved entries: the processor still moves.
    std::atomic<std::uint64_t> nSaved{0};
    std::atomic<bool> bHeld{false}, bHeldDone{false}, bBuiltWhileHeld{false};
    // The hold: once, until the test releases it (and, for a hold of the
    // DirSync thread, the processor has passed three times meanwhile).
    const auto Hold = [&](bool bDirSync) {
        if (bHeldDone.exchange(true)) return;
        const std::uint64_t nIdleAtHold = nIdle;
        bHeld = true;
        std::ofstream(sDir + "/held") << "1";
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (std::chrono::steady_clock::now() < tEnd &&
               (!std::ifstream(sDir + "/release").good() || (bDirSync && nIdle < nIdleAtHold + 3)))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bHeld = false;
        // "<folder>/filter" now names what the test made meanwhile: as if it
        // had always been the filter for a held processor; a running one (the
        // DirSync thread held) and the next poll read it from the
        // configuration.
        vl::qv::event_monitor::EventMonitorFilter xNow;
        bool bThere = false;
        if (ReadFilter(sDir + "/filter", xNow, bThere) && bThere) {
            x.Globals().m_xConfig.SetEventMonitorFilter(xNow, 2);
            if (!bDirSync) {
                x.Globals().SaveReplicaFilter(xNow);
                x.Processor().m_xEventMonitorFilter.Assign(xNow);
            }
        }
        bPointReached = true;
    };
    xHooks.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (bHeld && std::string(psz) == "rebuild-start") bBuiltWhileHeld = true;
        if (bHold && sPoint == psz && (nK == 0 || n == nK)) Hold(false);
        if (!bHold && sPoint == psz && (nK == 0 || n == nK)) {
            const auto tPoll = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (bAfterPoll && nDone == 0 && std::chrono::steady_clock::now() < tPoll)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            bPointReached = true;
            if (!bInterrupt) ::kill(::getpid(), SIGKILL);
            ::kill(::getpid(), SIGINT);
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (!x.Processor().m_bTerminate && std::chrono::steady_clock::now() < tEnd)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (std::string(psz) == "entry-saved") ++nSaved;
        if (std::string(psz) == "primary-wait") ++nIdle;
        // The processor has taken up the first filter: the next one comes.
        if (bNext && std::string(psz) == "primary-wait" && !bNextGiven.exchange(true)) {
            x.Globals().m_xConfig.SetEventMonitorFilter(xNext, 3);
            x.Globals().WakeupEventProcessor();
        }
    };
    vl::qv::event_monitor::SetProcessorTestHooks(xHooks);
    // "member-written": the n-th member's marker and back-link of a save.
    vl::qv::event_monitor::PartialReplicaEntry::s_xTestHooks.fnMember = [&](std::uint64_t n) {
        xHooks.fnPoint("member-written", n);
    };
    // "dirsync:<point>": the DirSync poll's point is the one killed at.
    const std::string sDirSyncPoint = sPoint.rfind("dirsync:", 0) == 0 ? sPoint.substr(8) : std::string();
    vl::qv::event_monitor::EventMonitorFilter xOwn;
    bool bOwnThere = false;
    if (bOwn && (!ReadFilter(sDir + "/filter", xOwn, bOwnThere) || !bOwnThere)) return 65;
    std::function<vl::VLResult(vl::VLResult, const vl::VLStringWCHAR&)> fnLookup;
    if (bOwn) {
        fnLookup = [&xOwn](vl::VLResult r, const vl::VLStringWCHAR& sGUID) {
            for (std::uint32_t eType = 1; eType <= 7; ++eType)
                if (!xOwn.ShouldSkipObject(eType, sGUID)) return r;
            return vl::VLR_DS_NOT_SUPPORTED;
        };
    }
    if (!x.Start(
            [&](const char* psz, std::uint64_t n) {
                if (std::string(psz) == "iteration-end") ++nDone;
                if (!sDirSyncPoint.empty() && sDirSyncPoint == psz && (nK == 0 || n == nK)) {
                    if (!bHold) ::kill(::getpid(), SIGKILL);
                    Hold(true);
                }
            },
            fnLookup))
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
        if (g_bInterrupted) {
            x.Stop();
            return 0;
        }
        const std::size_t nQueued = x.Globals().GetChangeNotifyQueueSize();
        // A next filter, or a point after the poll: not before the point is reached.
        // A held first start: also until it is complete (its mark gone), so
        // that every change made while it was held is queued.
        if ((bDrained = nDone >= nPolls && nQueued == 0 && nIdle > 0 &&
                        ((!bNext && !bAfterPoll && !bHold) || bPointReached) &&
                        (!bHold || !std::ifstream(sDir + "/data/state/dirsync_first_poll.dat").good())))
            break;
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
    if (bBuiltWhileHeld) return 69;
    return x.Processor().HasCriticalFailure() || x.Monitor().HasCriticalFailure() ? 68 : 0;
}
