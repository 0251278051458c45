// The event monitor under a burst against the test domain controller: N
// users (default 5,000) below a fresh OU, DirSync polls every P = 1000 ms and
// the processor over one data folder on disk (its syncs measured too). One
// `ldapmodify` changes every user's sAMAccountName; timed from its end (the
// last modify's reply) until the last user's event record is on disk, with
// the throughput from the first modify beside it. In the same run `ldapsearch`
// reads the same N objects with the attributes DirSync asks for. Prints both
// and the ratio latency / ldapsearch (goal: at most 2x).
//
//   QV_TESTDC_DIR=/tmp/qv-dev-dc monitor_burst_bench [users]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_dc.h"
#include "tests/support/monitor_pipeline.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPollMs = 1000;

}  // namespace

int main(int argc, char** argv) {
    const int nUsers = argc > 1 ? std::atoi(argv[1]) : 5000;
    qvbench::Facts xFacts;
    if (!qvbench::LoadTestDcFacts(xFacts) || nUsers <= 0) {
        std::fprintf(stderr,
                     "set QV_TESTDC_DIR to a running test DC's folder; the argument is the user count\n");
        return 77;
    }
    qvbench::UseTestDcJoin(xFacts);
    qvbench::PasswordFile xPassword(xFacts["ADMIN_PASSWORD"]);
    if (!xPassword.OK()) return 2;
    const std::string sTag = std::to_string(::getpid());
    const std::string sOU = "OU=qvburst" + sTag + "," + xFacts["BASE_DN"];
    auto tool = [&](const char* psz) { return qvbench::AdminTool(xFacts, xPassword, psz); };

    // The users, made before the monitor starts: their changes are the burst.
    FILE* p = ::popen((tool("ldapadd") + " >/dev/null").c_str(), "w");
    if (p == nullptr) return 3;
    std::fprintf(p, "dn: %s\nobjectClass: organizationalUnit\n\n", sOU.c_str());
    for (int i = 0; i < nUsers; ++i)
        std::fprintf(p, "dn: CN=qvb%s_%05d,%s\nobjectClass: user\nsAMAccountName: qvb%s_%05d\n\n",
                     sTag.c_str(), i, sOU.c_str(), sTag.c_str(), i);
    if (::pclose(p) != 0) {
        std::fprintf(stderr, "ldapadd failed\n");
        return 3;
    }

    char tmpl[] = "/tmp/qv_burst_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 4;
    const std::string sDir = tmpl;
    const stdfs::path ereDir = stdfs::path(sDir) / "data/cache/ere";
    int rc = 1;
    {
        qvtest::MonitorPipeline x;
        if (!qvbench::StartPipeline(x, xFacts, sDir, kPollMs)) return 5;
        const std::size_t nBefore = qvbench::RecordFiles(ereDir);

        const auto tFirst = Clock::now();
        p = ::popen((tool("ldapmodify") + " >/dev/null").c_str(), "w");
        if (p == nullptr) return 6;
        for (int i = 0; i < nUsers; ++i)
            std::fprintf(p,
                         "dn: CN=qvb%s_%05d,%s\nchangetype: modify\nreplace: sAMAccountName\nsAMAccountName: "
                         "qvc%s_%05d\n\n",
                         sTag.c_str(), i, sOU.c_str(), sTag.c_str(), i);
        const bool bModified = ::pclose(p) == 0;
        const auto tLast = Clock::now();
        const auto deadline = tLast + std::chrono::minutes(30);
        std::size_t nRecords = 0;
        while ((nRecords = qvbench::RecordFiles(ereDir) - nBefore) < static_cast<std::size_t>(nUsers) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto tDone = Clock::now();
        x.Stop();
        if (!bModified || nRecords < static_cast<std::size_t>(nUsers)) {
            std::fprintf(stderr, "ldapmodify %s; %zu of %d records (see %s/log)\n",
                         bModified ? "ok" : "failed", nRecords, nUsers, sDir.c_str());
        } else {
            const double dModify = std::chrono::duration<double>(tLast - tFirst).count();
            const double dLatency = std::chrono::duration<double>(tDone - tLast).count();
            const double dWhole = std::chrono::duration<double>(tDone - tFirst).count();
            const std::string sAttributes =
                "distinguishedName groupType instanceType isDeleted lastKnownParent managedBy member name "
                "objectGUID objectSid primaryGroupID sAMAccountName sAMAccountType sIDHistory "
                "userAccountControl userPrincipalName objectClass";
            const auto t0 = Clock::now();
            const std::int64_t nRead =
                qvbench::CountSearch(xFacts, xPassword, sOU, "(objectClass=user)", sAttributes);
            const double dPeer = std::chrono::duration<double>(Clock::now() - t0).count();
            double adLoad[3] = {0, 0, 0};
            ::getloadavg(adLoad, 3);
            std::printf("machine load  %.1f %.1f %.1f\n", adLoad[0], adLoad[1], adLoad[2]);
            std::printf("ldapmodify    %6d users changed in %7.2f s\n", nUsers, dModify);
            std::printf(
                "monitor       %6zu records, the last %7.2f s after the last modify; %7.0f records/s "
                "from the first modify\n",
                nRecords, dLatency, static_cast<double>(nRecords) / dWhole);
            std::printf("ldapsearch    %6lld objects in %7.2f s\n", static_cast<long long>(nRead), dPeer);
            const double dRatio = dLatency / dPeer;
            std::printf("ratio %.2fx (goal <= 2x, resolves at <= 5x): %s\n", dRatio,
                        dRatio <= 2   ? "met"
                        : dRatio <= 5 ? "resolved"
                                      : "not met");
            rc = nRead == nUsers ? 0 : 1;
        }
    }
    const std::string sDelete = tool("ldapdelete") + " -r '" + sOU + "' >/dev/null 2>&1";
    if (std::system(sDelete.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", sOU.c_str());
    std::error_code ec;
    if (rc == 0) stdfs::remove_all(sDir, ec);
    return rc;
}
