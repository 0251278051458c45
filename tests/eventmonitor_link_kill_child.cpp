// The child of the event-record kill test (eventmonitor_link_kill_test.cpp):
// loads a monitor's data folder as the start-up does and runs the real
// heartbeat and sender against the test engine. A watchdog stand-in sets
// state 3 while the heartbeat reports the monitor authorized; a producer adds
// change-notify entries with unique GUIDs (each GUID journaled once the add
// returned true); a converter turns the head entry into one event record with
// its GUID, wakes the sender, sets the change-notify mark and removes the
// head. The test kills it with SIGKILL at a random moment.
//
//   eventmonitor_link_kill_child DATA PORT JOURNAL RUN [--drain]
//   eventmonitor_link_kill_child DATA PORT JOURNAL
//
// --drain: no producer; exits 0 once both queues are empty and saved.
// Once loaded and running it writes "ready PID" to descriptor 3 (when open),
// so that the test measures its kill delay from there.
// Exit 3: the start-up load failed; 4: the workers would not start; 5: the
// drain did not finish within a minute.
//
// Without RUN it serves runs: for each line "RUN" or "RUN --drain" on its
// standard input it forks a child that runs as above, waits for it and writes
// "exit PID STATUS" (the wait status) to descriptor 3. A fork costs a
// fraction of an exec under the sanitizers (most of a start is the
// registration of the binary's globals), and the forked child is as new as
// an exec'd one where it matters: it starts with no thread, no open file of
// the store and nothing loaded.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "common/runtime/vl_logger.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/link/ev_heartbeat.h"
#include "eventmonitor/link/ev_sender.h"

namespace {

using namespace std::chrono_literals;
using vl::qv::event_monitor::ChangeNotifyEntry;
using vl::qv::event_monitor::EventGlobals;
using vl::qv::event_monitor::EventHeartbeat;
using vl::qv::event_monitor::EventRecordEntry;
using vl::qv::event_monitor::EventSender;

vl::VLXMLMessageSignature Signer() {
    vl::VLXMLMessageSignature s;
    s.Set(u"KillMonitor", u"KeyA", u"KeyB");
    return s;
}

std::atomic<bool> g_bStop{false};

int g_fdTrace = -1;

// One line of DATA/trace: what the producer and the converter did, for a
// failure's post-mortem.
void Trace(const std::string& sLine) {
    const std::string s = sLine + "\n";
    if (::write(g_fdTrace, s.data(), s.size()) < 0) return;
}

void Produce(EventGlobals& g, int fdJournal, const std::string& sRun) {
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (std::uint64_t n = 0; !g_bStop; ++n) {
        const std::string sGUID = "{" + sRun + "-" + std::to_string(n) + "}";
        ChangeNotifyEntry x(Signer());
        x.m_nSequence = g.GetNextChangeNotifySequence();
        x.m_sGUID = vl::UTF8ToWString(sGUID);
        x.m_eObjectType = 1;
        x.m_nTimeStamp = static_cast<std::int64_t>(::time(nullptr));  // 0 reads as a damaged entry
        if (g.AddEntryToTailOfChangeNotifyQ(x)) {
            Trace("CNE " + std::to_string(x.m_nSequence) + " added " + sGUID);
            // One write of one line: a kill cannot tear it.
            const std::string sLine = sGUID + "\n";
            if (::write(fdJournal, sLine.data(), sLine.size()) != static_cast<ssize_t>(sLine.size()))
                std::_Exit(6);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2500));
    }
}

void Convert(EventGlobals& g) {
    while (!g_bStop) {
        ChangeNotifyEntry x(Signer());
        if (!g.GetEntryAtHeadOfChangeNotifyQ(x)) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        EventRecordEntry e(Signer());
        e.m_nSequence = g.GetNextEventRecordSequence();
        e.m_sEventRecord = "<Event>" + vl::WStringToUTF8(x.m_sGUID) + "</Event>";
        if (!g.AddEntryToTailOfEventRecordQ(e)) std::_Exit(7);
        Trace("CNE " + std::to_string(x.m_nSequence) + " " + vl::WStringToUTF8(x.m_sGUID) + " -> ERE " +
              std::to_string(e.m_nSequence));
        g.WakeupEventSender();
        if (!g.SetChangeNotifySequenceHighWater(x.m_nSequence) || !g.RemoveEntryAtHeadOfChangeNotifyQ())
            std::_Exit(8);
    }
}

void Watchdog(EventGlobals& g, EventHeartbeat& hb) {
    while (!g_bStop) {
        if (hb.IsAuthorized() && !hb.IsBuffering() &&
            g.GetAuthorizationState() != vl::qv::event_monitor::kAuthorizationAuthorized) {
            g.SetAuthorizationState(vl::qv::event_monitor::kAuthorizationAuthorized);
            g.WakeupEventSender();
        }
        std::this_thread::sleep_for(2ms);
    }
}

int Run(const std::string& sData, const char* pszPort, const char* pszJournal, const std::string& sRun,
        bool bDrain) {
    // Every worker's log lines in DATA/log, for a failure's post-mortem.
    std::filesystem::create_directories(sData + "/log");
    auto* pLogger = new vl::VLLogger();
    if (!pLogger->Configure(u"KillChild", vl::UTF8ToWString(sData + "/log"),
                            u"child" + vl::UTF8ToWString(sRun), 1, 0, 0) ||
        !pLogger->SetLogFileDefaultLevel(8) || !pLogger->SetConErrDefaultLevel(0) ||
        !pLogger->SetEventlogDefaultLevel(0) || !pLogger->Start() || !pLogger->MakeCurrent())
        return 2;
    EventGlobals g;
    g.m_xConfig.SetDataPath(vl::UTF8ToWString(sData + "/data"));
    g.m_xConfig.SetLogPath(vl::UTF8ToWString(sData + "/log"));
    g.m_xConfig.m_sHostAddress = u"127.0.0.1";
    g.m_xConfig.m_nPort = static_cast<std::uint32_t>(std::atoi(pszPort));
    g.m_xConfig.m_bSSL = false;
    g.m_xConfig.m_nHBInterval = 50;
    g.m_xConfig.m_nHTTPXClientTimeout = 20;
    g.m_sNetBIOSName = u"HOST1";
    g.m_sFileVersion = u"1.0.0.0";
    g.m_sOSVersion = u"Linux";
    g.m_sDomainFDN = u"DC=corp,DC=example";
    g.m_sServerGUID = u"{KILL-MONITOR}";
    g.m_nServerPlatform = 2;
    g.SetSignature(Signer());
    if (!g.ValidateDataPaths() || !g.LoadChangeNotifyQFromCache() || !g.LoadEventRecordQFromCache()) return 3;
    g.SetEventRecordBatchSize(8);

    g_fdTrace = ::open((sData + "/trace").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    Trace("run " + sRun);
    const int fdJournal = ::open(pszJournal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fdJournal < 0) return 2;

    EventHeartbeat hb;
    EventSender sender;
    if (!hb.Initialize(&g) || !hb.Start() || !sender.Initialize(&g) || !sender.Start()) return 4;
    std::thread watchdog(Watchdog, std::ref(g), std::ref(hb));
    std::thread converter(Convert, std::ref(g));
    std::thread producer;
    if (!bDrain) producer = std::thread(Produce, std::ref(g), fdJournal, sRun);
    const std::string sReady = "ready " + std::to_string(::getpid()) + "\n";
    if (::write(3, sReady.data(), sReady.size()) > 0) ::close(3);

    int status = 0;
    if (bDrain) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (g.GetChangeNotifyQueueSize() != 0 || g.GetEventRecordQueueSize() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                status = 5;
                break;
            }
            g.WakeupEventSender();
            std::this_thread::sleep_for(5ms);
        }
    } else {
        for (;;) std::this_thread::sleep_for(1s);  // until the kill
    }
    g_bStop = true;
    watchdog.join();
    converter.join();
    sender.Terminate();
    hb.Terminate();
    while (!sender.IsStopped() || !hb.IsStopped()) std::this_thread::sleep_for(5ms);
    if (!g.SaveChangeNotifyQToCache(true) || !g.SaveEventRecordQToCache()) status = status ? status : 9;
    ::close(fdJournal);
    ::close(g_fdTrace);
    pLogger->Stop(false);
    pLogger->Release();
    return status;
}

// Forks a child per line of standard input, one at a time.
int Serve(const std::string& sData, const char* pszPort, const char* pszJournal) {
    for (std::string sLine; std::getline(std::cin, sLine);) {
        const std::size_t nSpace = sLine.find(' ');
        const std::string sRun = sLine.substr(0, nSpace);
        const bool bDrain = nSpace != std::string::npos && sLine.substr(nSpace + 1) == "--drain";
        const pid_t pidServer = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            // A run outlives no server the test had to kill.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != pidServer) std::_Exit(2);
            std::exit(Run(sData, pszPort, pszJournal, sRun, bDrain));
        }
        int nStatus = 0;
        if (::waitpid(pid, &nStatus, 0) != pid) return 2;
        const std::string sExit = "exit " + std::to_string(pid) + " " + std::to_string(nStatus) + "\n";
        if (::write(3, sExit.data(), sExit.size()) != static_cast<ssize_t>(sExit.size())) return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4) return Serve(argv[1], argv[2], argv[3]);
    if (argc < 5) return 2;
    return Run(argv[1], argv[2], argv[3], argv[4], argc > 5 && std::string(argv[5]) == "--drain");
}
