// The monitor's path to the engine under SIGKILL: a child process
// (eventmonitor_link_kill_child) runs the change-notify and event-record
// queues, the heartbeat and the sender against the test engine, which
// acknowledges after random delays and sometimes closes the connection after
// recording. The child is killed a random 20-400 ms after it reported itself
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
        if (!HasFailure()) stdfs::remove_all(m_dir);
    }

    // Starts the child; with bWaitReady, returns once it reported itself
    // loaded and running (-1 when it did not within 60 s).
    pid_t Spawn(int run, bool drain, bool bWaitReady) {
        const std::string child = std::string(QV_BINARY_DIR) + "/tests/eventmonitor_link_kill_child";
        std::vector<std::string> args = {child, m_dir.string(), std::to_string(m_xEngine.Port()),
                                         (m_dir / "journal").string(), std::to_string(run)};
        if (drain) args.push_back("--drain");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        pid_t pid = -1;
        EXPECT_EQ(0, ::posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), environ));
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (pid > 0 && bWaitReady) {
            pollfd p{fds[0], POLLIN, 0};
            char c = 0;
            if (::poll(&p, 1, 60000) != 1 || ::read(fds[0], &c, 1) != 1) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
        ::close(fds[0]);
        return pid;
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
};

TEST_F(LinkKill, NothingJournaledIsLostAndNothingArrivesTwiceWithAnotherText) {
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    const stdfs::path ereMark = m_dir / "data/state/event_record_sequence_high_water_mark.dat";
    std::vector<std::size_t> boundaries;  // event requests recorded when run i ended
    std::vector<long long> marks;         // the ERE mark right after kill i
    for (int run = 0; run < kKills; ++run) {
        const pid_t pid = Spawn(run, false, true);
        ASSERT_GT(pid, 0) << "run " << run << " did not load and start";
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 381));
        ASSERT_EQ(0, ::kill(pid, SIGKILL));
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        // Killed, not ended on its own: a failed start-up load would exit 3.
        ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << " exited with " << WEXITSTATUS(status);
        marks.push_back(Mark(ereMark));
        boundaries.push_back(SettledEventCount());
    }
    const pid_t pid = Spawn(kKills, true, false);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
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
