// The connection pool's common path against the test domain controller: one
// look-up (a base read of the domain object) through ConnectionPool::Run on a
// reused connection, beside its floor in the same run, the same read on one
// connection held out of the pool. Prints microseconds per look-up of both and
// the ratio, for each of R rounds, then the medians. Run a
// build of another commit beside it to compare the pool's path between them.
//
//   QV_TESTDC_DIR=/tmp/qv-dev-dc ds_pool_bench [look-ups per round, 2000] [rounds, 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_dc.h"

namespace {

double Median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int nLookups = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int nRounds = argc > 2 ? std::atoi(argv[2]) : 7;
    qvbench::Facts xFacts;
    if (nLookups <= 0 || nRounds <= 0 || !qvbench::LoadTestDcFacts(xFacts)) {
        std::fprintf(stderr, "usage: QV_TESTDC_DIR=<test DC folder> ds_pool_bench [look-ups] [rounds]\n");
        return 2;
    }
    qvbench::UseTestDcJoin(xFacts);
    vl::adsi::Settings xSettings;
    if (vl::adsi::GetSettings(xSettings) != 0) return 1;
    const vl::adsi::Credential xAdmin(xFacts["ADMIN_UPN"], xFacts["ADMIN_PASSWORD"]);
    const vl::adsi::Endpoint xEndpoint{xFacts["DC_HOST"], 0, false};
    const std::string sBase = xFacts["BASE_DN"];
    auto& xPool = vl::adsi::ConnectionPool::Instance();
    vl::adsi::Entry xEntry;
    const auto fnRead = [&](vl::adsi::Connection& c) { return c.Read(sBase, {"objectGUID"}, xEntry); };
    if (xPool.Run(xEndpoint, xSettings, xAdmin, fnRead) != 0) return 1;  // one idle connection
    vl::adsi::ConnectionPool::Lease xHeld;
    if (xPool.Acquire(xEndpoint, xSettings, xAdmin, xHeld, nullptr, true) != 0) return 1;

    // The two are interleaved in blocks of 20 look-ups: the load of a shared
    // machine changes within a round, and both meet it alike.
    using Clock = std::chrono::steady_clock;
    constexpr int kBlock = 20;
    const auto fnBlock = [&](auto&& fn) {
        const auto t = Clock::now();
        for (int i = 0; i < kBlock; ++i)
            if (fn() != 0) std::exit(1);
        return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    };
    std::vector<double> xPooled, xFloor, xRatio;
    std::printf("%-6s %14s %14s %8s\n", "round", "pool us/look", "held us/look", "ratio");
    for (int r = 0; r < nRounds; ++r) {
        double a = 0, b = 0;
        for (int n = 0; n < nLookups; n += kBlock) {
            a += fnBlock([&] { return xPool.Run(xEndpoint, xSettings, xAdmin, fnRead); });
            b += fnBlock([&] { return fnRead(*xHeld.Get()); });
        }
        const int nDone = (nLookups + kBlock - 1) / kBlock * kBlock;
        a /= nDone;
        b /= nDone;
        xPooled.push_back(a);
        xFloor.push_back(b);
        xRatio.push_back(a / b);
        std::printf("%-6d %14.1f %14.1f %8.3f\n", r + 1, a, b, a / b);
    }
    std::printf("median %14.1f %14.1f %8.3f\n", Median(xPooled), Median(xFloor), Median(xRatio));
    return 0;
}
