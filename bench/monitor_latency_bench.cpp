// The event monitor's detection latency against the test domain controller:
// DirSync polls every P = 1000 ms and the processor (woken by each poll that
// queued something) over one data folder; 200 changes at random moments,
// alternately adding one user to a group and removing it again (one record
// each). Each latency runs from the change's LDAP reply to its event-record
// file appearing in the queue folder (inotify). Prints p50, p95 and max beside
// P and the ratio p95 / (P + 100 ms) (goal: at most 1.0). A wake-up that
// reaches the processor while it is not waiting is lost by design and costs up
// to one processor interval more: those changes (above P + 100 ms) are counted
// apart, and the figures are printed with and without them.
//
//   QV_TESTDC_DIR=/tmp/qv-dev-dc monitor_latency_bench [changes]
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dc.h"
#include "common/ds/adsi/vl_adsi.h"
#include "tests/support/monitor_pipeline.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPollMs = 1000;

double Percentile(std::vector<double> x, double p) {
    if (x.empty()) return 0;
    std::sort(x.begin(), x.end());
    const auto n = static_cast<std::size_t>(p * static_cast<double>(x.size() - 1) + 0.5);
    return x[std::min(n, x.size() - 1)];
}

// Waits for the next event-record file in the watched folder; false after
// nTimeoutMs.
bool NextRecordFile(int fd, int nTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        for (ssize_t i = 0; i < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
            // The queue writes a temporary file and renames it into place.
            if (e->len > 0 && std::string(e->name).rfind("event_record_", 0) == 0 &&
                std::string(e->name).size() > 4 && std::string(e->name).ends_with(".dat"))
                return true;
            i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

void Print(const char* pszWhat, const std::vector<double>& x) {
    const double p50 = Percentile(x, 0.50), p95 = Percentile(x, 0.95);
    const double dMax = x.empty() ? 0 : *std::max_element(x.begin(), x.end());
    std::printf("%-36s n=%3zu  p50 %6.0f ms  p95 %6.0f ms  max %6.0f ms  P %u ms  p95/(P+100 ms) %.2f\n",
                pszWhat, x.size(), p50, p95, dMax, kPollMs, p95 / (kPollMs + 100.0));
}

}  // namespace

int main(int argc, char** argv) {
    const int nChanges = argc > 1 ? std::atoi(argv[1]) : 200;
    qvbench::Facts xFacts;
    if (!qvbench::LoadTestDcFacts(xFacts)) {
        std::fprintf(stderr, "QV_TESTDC_DIR must name a running test DC's folder\n");
        return 2;
    }
    qvbench::UseTestDcJoin(xFacts);
    vl::adsi::Settings xSettings;
    if (vl::adsi::GetSettings(xSettings) != 0) return 3;
    const vl::adsi::Credential xAdmin(xFacts["ADMIN_UPN"], xFacts["ADMIN_PASSWORD"]);
    const vl::adsi::Endpoint xEndpoint{xFacts["DC_HOST"], std::atoi(xFacts["LDAPS_PORT"].c_str()), false};
    const auto AsAdmin = [&](const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(xEndpoint, xSettings, xAdmin, fn);
    };

    char tmpl[] = "/tmp/qv_latency_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 4;
    const std::string sDir = tmpl;
    const std::string sTag = std::to_string(::getpid());
    const std::string sOU = "OU=qvlat" + sTag + "," + xFacts["BASE_DN"];
    const std::string sUser = "CN=qvlatu" + sTag + "," + sOU, sGroup = "CN=qvlatg" + sTag + "," + sOU;
    int r = AsAdmin([&](vl::adsi::Connection& c) {
        return c.Add(sOU, {{"objectClass", {"organizationalUnit"}}});
    });
    if (r == 0) {
        r = AsAdmin([&](vl::adsi::Connection& c) {
            return c.Add(sUser, {{"objectClass", {"user"}}, {"sAMAccountName", {"qvlatu" + sTag}}});
        });
    }
    if (r == 0) {
        r = AsAdmin([&](vl::adsi::Connection& c) {
            return c.Add(sGroup, {{"objectClass", {"group"}}, {"sAMAccountName", {"qvlatg" + sTag}}});
        });
    }
    if (r != 0) {
        std::fprintf(stderr, "could not make the bench's objects: %d\n", r);
        return 5;
    }

    int nResult = 0;
    {
        qvtest::MonitorPipeline x;
        // The objects come in with the touch that follows the first poll.
        if (!qvbench::StartPipeline(x, xFacts, sDir, kPollMs)) return 6;
        for (const std::string& sDN : {sUser, sGroup}) {
            AsAdmin([&](vl::adsi::Connection& c) {
                return c.Modify(sDN, {{vl::adsi::ModOp::Replace, "description", {"bench"}}});
            });
        }
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline && x.Globals().GetEventRecordQueueSize() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));

        const int fd = ::inotify_init1(IN_NONBLOCK);
        ::inotify_add_watch(fd, (sDir + "/data/cache/ere").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        std::mt19937 xRandom(static_cast<unsigned>(::getpid()));
        std::vector<double> xAll, xWaiting;
        int nLate = 0, nMissing = 0;
        for (int i = 0; i < nChanges; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(xRandom() % (2 * kPollMs)));
            const vl::adsi::ModOp eOp = i % 2 == 0 ? vl::adsi::ModOp::Add : vl::adsi::ModOp::Delete;
            if (AsAdmin([&](vl::adsi::Connection& c) {
                    return c.Modify(sGroup, {{eOp, "member", {sUser}}});
                }) != 0) {
                std::fprintf(stderr, "change %d failed\n", i);
                nResult = 7;
                break;
            }
            const auto t0 = Clock::now();
            if (!NextRecordFile(fd, 30000)) {
                ++nMissing;
                continue;
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            xAll.push_back(ms);
            if (ms > kPollMs + 100.0) {
                ++nLate;
            } else {
                xWaiting.push_back(ms);
            }
        }
        ::close(fd);
        x.Stop();
        std::printf(
            "monitor_latency_bench: %d changes, %d without a record within 30 s, %d above P + 100 ms "
            "(a wake-up the processor missed, or a poll that ran long)\n",
            nChanges, nMissing, nLate);
        Print("all changes", xAll);
        Print("without the late ones", xWaiting);
    }
    AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sOU, true); });
    std::error_code ec;
    stdfs::remove_all(sDir, ec);
    return nResult;
}
