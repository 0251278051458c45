// The monitor's path to the engine under SIGKILL: a child process
// (eventmonitor_link_kill_child) runs the change-notify and event-record
// queues, the heartbeat and the sender against the test engine, which
// acknowledges after random delays and sometimes closes the connection after
// recording. The child, a new process forked for each run by the child
// program's run server, is killed a random 20-400 ms after it reported itself
// loaded and running, and restarted, 200 times; a last run drains the queues. Nothing journaled is lost, no sequence
// number carries two texts, a re-sent sequence lies above the mark of the kill
// before it, and at the end the folders are empty and the marks final.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_engine.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kKills = 200;

vl::VLXMLMessageSignature Signer() {
    vl::VLXMLMessageSignature s;
    s.Set(u"KillMonitor", u"KeyA", u"KeyB");
    return s;
}

std::string ReadText(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The mark file's number; -1 when it is missing.
long long Mark(const stdfs::path& p) {
    std::ifstream in(p);
    long long n = -1;
    in >> n;
    return n;
}

// One event record as the engine received it.
struct Arrival {
    unsigned long long sequence;
    std::string text;
    int epoch;  // the run that sent it (kKills: the drain)
};

class LinkKill : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = stdfs::temp_directory_path() / ("qv_link_kill_" + std::to_string(::getpid()));
        stdfs::remove_all(m_dir);
        stdfs::create_directories(m_dir);
        ASSERT_TRUE(m_xEngine.Start(false, "", Signer()));
        m_xEngine.SetHeartbeatReply(
            "<RESULT><VERSION>1</VERSION><STATUS>0</STATUS><CMDSTATUS>0</CMDSTATUS></RESULT>");
        m_xEngine.SetEventReply("<RESULT><VERSION>1</VERSION><STATUS>0</STATUS></RESULT>");
        m_xEngine.SetEventFaults(0, 30, 10);
    }
    // A failed run keeps its folder: the children's logs (log/) and what
    // they queued and converted (trace) tell what happened.
    void TearDown() override {
        StopServer();
        if (!HasFailure()) stdfs::remove_all(m_dir);
    }

    // Starts a run: the run server (started once) forks a child that loads
    // the folder and starts the workers. Returns its pid once it reported
    // itself loaded and running, -1 when it did not within 60 s.
    pid_t Spawn(int run, bool drain) {
        if (m_pidServer <= 0 && !StartServer()) return -1;
        const std::string sLine = std::to_string(run) + (drain ? " --drain\n" : "\n");
        if (::write(m_fdRuns, sLine.data(), sLine.size()) != static_cast<ssize_t>(sLine.size())) return -1;
        m_pidRun = 0;
        const std::string sReport = NextReport(60s);
        std::istringstream in(sReport);
        std::string sWord;
        pid_t pid = -1;
        if (!(in >> sWord >> pid) || sWord != "ready" || pid <= 0) {
            ADD_FAILURE() << "run " << run << " reported \"" << sReport << "\"";
            return -1;
        }
        return m_pidRun = pid;
    }
    // Waits for the run to end (a drain takes up to a minute): its wait
    // status, or -1 when the server did not report it.
    int WaitRun(pid_t pid) {
        const std::string sReport = NextReport(120s);
        std::istringstream in(sReport);
        std::string sWord;
        pid_t nEnded = -1;
        int status = -1;
        if (!(in >> sWord >> nEnded >> status) || sWord != "exit" || nEnded != pid) {
            ADD_FAILURE() << "run " << pid << " ended with \"" << sReport << "\"";
            return -1;
        }
        m_pidRun = -1;
        return status;
    }
    bool StartServer() {
        const std::string child = std::string(QV_BINARY_DIR) + "/tests/eventmonitor_link_kill_child";
        std::vector<std::string> args = {child, m_dir.string(), std::to_string(m_xEngine.Port()),
                                         (m_dir / "journal").string()};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int runs[2], reports[2];
        if (::pipe2(runs, O_CLOEXEC) != 0) return false;
        if (::pipe2(reports, O_CLOEXEC) != 0) {
            ::close(runs[0]);
            ::close(runs[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, runs[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, reports[1], 3);
        EXPECT_EQ(0, ::posix_spawn(&m_pidServer, child.c_str(), &actions, nullptr, argv.data(), environ));
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(runs[0]);
        ::close(reports[1]);
        m_fdRuns = runs[1];
        m_fdReports = reports[0];
        return m_pidServer > 0;
    }
    // Ends the run server (and a run the test did not end; one that never
    // reported ready dies with the server).
    void StopServer() {
        if (m_pidRun > 0) ::kill(m_pidRun, SIGKILL);
        if (m_pidRun == 0 && m_pidServer > 0) ::kill(m_pidServer, SIGKILL);
        if (m_fdRuns >= 0) ::close(m_fdRuns);
        if (m_pidServer > 0) ::waitpid(m_pidServer, nullptr, 0);
        if (m_fdReports >= 0) ::close(m_fdReports);
        m_pidRun = m_pidServer = -1;
        m_fdRuns = m_fdReports = -1;
    }
    // The server's next report line; "" when none came in time.
    std::string NextReport(std::chrono::seconds tWait) {
        const auto tEnd = std::chrono::steady_clock::now() + tWait;
        std::size_t n = 0;
        while ((n = m_sReports.find('\n')) == std::string::npos) {
            const auto tNow = std::chrono::steady_clock::now();
            pollfd p{m_fdReports, POLLIN, 0};
            char buf[256];
            ssize_t nRead = 0;
            if (tNow >= tEnd ||
                ::poll(&p, 1,
                       static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(tEnd - tNow).count())) !=
                    1 ||
                (nRead = ::read(m_fdReports, buf, sizeof(buf))) <= 0)
                return "";
            m_sReports.append(buf, static_cast<std::size_t>(nRead));
        }
        std::string sLine = m_sReports.substr(0, n);
        m_sReports.erase(0, n + 1);
        return sLine;
    }
    // Waits until the engine has recorded nothing new for a moment: a request
    // the child sent before it died is then counted in its run.
    std::size_t SettledEventCount() {
        std::size_t n = m_xEngine.EventRequests().size();
        for (;;) {
            std::this_thread::sleep_for(40ms);
            const std::size_t m = m_xEngine.EventRequests().size();
            if (m == n) return n;
            n = m;
        }
    }

    stdfs::path m_dir;
    qvtest::TestEngine m_xEngine;
    pid_t m_pidServer = -1, m_pidRun = -1;  // m_pidRun 0: asked for, not reported
    int m_fdRuns = -1, m_fdReports = -1;
    std::string m_sReports;  // read from the server, not yet a whole line
};

TEST_F(LinkKill, NothingJournaledIsLostAndNothingArrivesTwiceWithAnotherText) {
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    const stdfs::path ereMark = m_dir / "data/state/event_record_sequence_high_water_mark.dat";
    std::vector<std::size_t> boundaries;  // event requests recorded when run i ended
    std::vector<long long> marks;         // the ERE mark right after kill i
    for (int run = 0; run < kKills; ++run) {
        const pid_t pid = Spawn(run, false);
        ASSERT_GT(pid, 0) << "run " << run << " did not load and start";
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 381));
        ASSERT_EQ(0, ::kill(pid, SIGKILL));
        const int status = WaitRun(pid);
        ASSERT_NE(-1, status);
        // Killed, not ended on its own: a failed start-up load would exit 3.
        ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << " exited with " << WEXITSTATUS(status);
        marks.push_back(Mark(ereMark));
        boundaries.push_back(SettledEventCount());
    }
    const pid_t pid = Spawn(kKills, true);
    ASSERT_GT(pid, 0);
    const int status = WaitRun(pid);
    ASSERT_NE(-1, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "drain ended with " << status;

    // Every event record of every request, with the run that sent it.
    const std::vector<std::string> requests = m_xEngine.EventRequests();
    const std::regex ere("<(Sequence|SEQUENCE)>([0-9]+)</\\1>(<Event>[^<]*</Event>)");
    std::vector<Arrival> arrivals;
    int epoch = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        while (epoch < kKills && i >= boundaries[static_cast<std::size_t>(epoch)]) ++epoch;
        for (std::sregex_iterator it(requests[i].begin(), requests[i].end(), ere), end; it != end; ++it)
            arrivals.push_back({std::stoull((*it)[2]), (*it)[3], epoch});
    }
    ASSERT_FALSE(arrivals.empty());

    std::map<unsigned long long, std::set<std::string>> textsOf;
    std::map<std::string, std::set<unsigned long long>> sequencesOf;
    std::map<unsigned long long, int> firstEpoch;
    unsigned long long last = 0;
    for (const Arrival& a : arrivals) {
        textsOf[a.sequence].insert(a.text);
        sequencesOf[a.text].insert(a.sequence);
        last = std::max(last, a.sequence);
        const auto [it, fresh] = firstEpoch.emplace(a.sequence, a.epoch);
        // Sent again after a restart: the mark of the kill before did not
        // cover it.
        if (!fresh && a.epoch > it->second) {
            EXPECT_GT(static_cast<long long>(a.sequence), marks[static_cast<std::size_t>(a.epoch - 1)])
                << "sequence " << a.sequence << " in run " << a.epoch;
        }
    }
    for (const auto& [sequence, texts] : textsOf) EXPECT_EQ(1u, texts.size()) << "sequence " << sequence;

    // A GUID takes a second sequence only when a kill caught its conversion.
    std::size_t reconverted = 0;
    for (const auto& [text, sequences] : sequencesOf) reconverted += sequences.size() - 1;
    EXPECT_LE(reconverted, static_cast<std::size_t>(kKills));

    std::istringstream journal(ReadText(m_dir / "journal"));
    std::size_t journaled = 0;
    for (std::string guid; std::getline(journal, guid); ++journaled)
        EXPECT_TRUE(sequencesOf.count("<Event>" + guid + "</Event>")) << guid << " never reached the engine";
    EXPECT_GT(journaled, static_cast<std::size_t>(kKills));

    for (const char* folder : {"data/cache/cne", "data/cache/ere"}) {
        for (const auto& e : stdfs::directory_iterator(m_dir / folder)) ADD_FAILURE() << "left: " << e.path();
    }
    EXPECT_EQ(0, Mark(m_dir / "data/state/change_notify_sequence_high_water_mark.dat"));
    EXPECT_EQ(static_cast<long long>(last), Mark(ereMark));
}

}  // namespace
