// A new installation's first start against the test domain controller: N
// users (default 10,000, the set of replica_build_bench) plus the domain's own
// objects, DirSync and the processor every P = 1000 ms over a fresh data
// folder on tmpfs. The first poll takes the first cookie, the replica's build
// follows it, and the first start is done once a poll that began after the
// build is saved (its mark gone, the queue drained). Prints the first poll,
// the wait before the build, the build and the whole first start, beside the
// floor measured in the same run, the first poll and the build one after the
// other, and the ratio (goal: at most 1.1x: what the order costs is the
// processor's wake-up and the closing poll). Beside each phase's time, the
// CPU seconds the DC (its process, on this machine) and the monitor spent in
// it: what grows faster than the domain shows there. Last, the directory
// connections the first start opened and the operations it ran on them
// (check-outs of the pool): the first must not grow with the domain, the
// second no faster than it.
//
//   QV_TESTDC_DIR=/tmp/qv-dev-dc monitor_first_start_bench [users]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_dc.h"
#include "common/ds/adsi/vl_adsi.h"
#include "tests/support/monitor_pipeline.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPollMs = 1000;

double Seconds(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double>(t1 - t0).count();
}

// CPU seconds of the DC's process (user + system); 0 when it cannot be read.
double DcCpu(const std::string& sPid) {
    std::ifstream in("/proc/" + sPid + "/stat");
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t n = s.rfind(')');
    if (n == std::string::npos) return 0;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    std::size_t nAt = n + 2;
    for (int i = 3; i < 14 && nAt != std::string::npos; ++i) nAt = s.find(' ', nAt) + 1;
    if (nAt == 0) return 0;
    char* pEnd = nullptr;
    const double dUser = std::strtod(s.c_str() + nAt, &pEnd);
    const double dSystem = std::strtod(pEnd, nullptr);
    return (dUser + dSystem) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process, the monitor.
double OwnCpu() {
    rusage x{};
    ::getrusage(RUSAGE_SELF, &x);
    return static_cast<double>(x.ru_utime.tv_sec + x.ru_stime.tv_sec) +
           static_cast<double>(x.ru_utime.tv_usec + x.ru_stime.tv_usec) / 1e6;
}

// The CPU of both at a moment.
struct Cpu {
    double dDc = 0, dOwn = 0;
};

}  // namespace

int main(int argc, char** argv) {
    qvbench::Facts xFacts;
    const int nUsers = qvbench::UserCountOnTestDc(argc, argv, 10000, xFacts);
    if (nUsers == 0) return 77;
    qvbench::PasswordFile xPassword(xFacts["ADMIN_PASSWORD"]);
    if (!xPassword.OK() ||
        !qvbench::EnsureUsers(xFacts, xPassword, "OU=qvbench-replica," + xFacts["BASE_DN"], "qvrb", nUsers)) {
        std::fprintf(stderr, "cannot make the users\n");
        return 1;
    }
    const stdfs::path root = stdfs::path("/dev/shm") / ("qv_first_start_bench_" + std::to_string(::getpid()));
    stdfs::create_directories(root);

    std::atomic<std::int64_t> nPollSaved{0}, nBuildStart{0}, nBuildEnd{0};
    const std::string sDcPid = xFacts["PID"];
    const auto fnCpu = [&] { return Cpu{DcCpu(sDcPid), OwnCpu()}; };
    Cpu xAtPollSaved, xAtBuildStart, xAtBuildEnd;
    const auto xPoolAtStart = vl::adsi::ConnectionPool::Instance().GetStats();
    const Cpu xAtStart = fnCpu();
    const auto t0 = Clock::now();
    const auto Now = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    };
    vl::qv::event_monitor::ProcessorTestHooks xHooks;
    xHooks.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (std::string(psz) == "rebuild-start" && n == 1) {
            xAtBuildStart = fnCpu();
            nBuildStart = Now();
        }
        if (std::string(psz) == "primary-wait" && nBuildStart != 0 && nBuildEnd == 0) {
            xAtBuildEnd = fnCpu();
            nBuildEnd = Now();
        }
    };
    vl::qv::event_monitor::SetProcessorTestHooks(xHooks);

    qvtest::MonitorPipeline x;
    const std::string sServer =
        "CN=" + xFacts["DC_NETBIOS_NAME"] + ",OU=Domain Controllers," + xFacts["BASE_DN"];
    if (!x.Prepare(root.string(), sServer, xFacts["ADMIN_UPN"], xFacts["ADMIN_PASSWORD"], kPollMs, kPollMs) ||
        !x.Globals().SetReplicaUpgradeRequired(true) || !x.Globals().SaveReplicaData() ||
        !x.Start([&](const char* psz, std::uint64_t) {
            if (std::string(psz) == "after-save" && nPollSaved == 0) {
                xAtPollSaved = fnCpu();
                nPollSaved = Now();
            }
        })) {
        std::fprintf(stderr, "pipeline: %s\n", x.Error().c_str());
        return 1;
    }
    const stdfs::path mark = root / "data/state/dirsync_first_poll.dat";
    const auto tEnd = Clock::now() + std::chrono::minutes(30);
    while (Clock::now() < tEnd &&
           (nBuildEnd == 0 || stdfs::exists(mark) || x.Globals().GetChangeNotifyQueueSize() != 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto tDone = Clock::now();
    const Cpu xAtDone = fnCpu();
    const auto xPoolAtDone = vl::adsi::ConnectionPool::Instance().GetStats();
    x.Stop();
    std::error_code ec;
    stdfs::remove_all(root, ec);
    if (tDone >= tEnd) {
        std::fprintf(stderr, "the first start did not end\n");
        return 1;
    }
    const double dPoll = static_cast<double>(nPollSaved) / 1e6;
    const double dBuild = static_cast<double>(nBuildEnd - nBuildStart) / 1e6;
    const double dWait = static_cast<double>(nBuildStart - nPollSaved) / 1e6;
    const double dTotal = Seconds(t0, tDone);
    const auto fnCpuOf = [](const Cpu& a, const Cpu& b) {
        char sz[96];
        std::snprintf(sz, sizeof sz, "  CPU: DC %7.2f s, monitor %7.2f s", b.dDc - a.dDc, b.dOwn - a.dOwn);
        return std::string(sz);
    };
    std::printf("first poll   %7.2f s%s\n", dPoll, fnCpuOf(xAtStart, xAtPollSaved).c_str());
    std::printf("wait         %7.2f s (poll saved to build begun)\n", dWait);
    std::printf("build        %7.2f s%s\n", dBuild, fnCpuOf(xAtBuildStart, xAtBuildEnd).c_str());
    std::printf("first start  %7.2f s%s (to the mark gone, the queue drained)\n", dTotal,
                fnCpuOf(xAtStart, xAtDone).c_str());
    std::printf("floor        %7.2f s (first poll + build)\n", dPoll + dBuild);
    const std::uint64_t nOpened = xPoolAtDone.nOpened - xPoolAtStart.nOpened;
    std::printf("directory    %llu connections opened, %llu operations (check-outs)\n",
                static_cast<unsigned long long>(nOpened),
                static_cast<unsigned long long>(nOpened + xPoolAtDone.nReused - xPoolAtStart.nReused));
    const double dRatio = dTotal / (dPoll + dBuild);
    std::printf("ratio %.3fx (goal <= 1.1x): %s\n", dRatio, dRatio <= 1.1 ? "PASS" : "FAIL");
    return 0;
}
