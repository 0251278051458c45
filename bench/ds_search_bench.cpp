// The directory search engine against the test domain controller: the users
// below one OU (QV_DS_BENCH_BASE, e.g. 10,000 users made in bulk with
// ldapadd) searched with the users' filter and pages of 100, as FDN texts
// and as user records, beside `ldapsearch` with the same base, filter, page
// size and attributes in the same run. Prints rows/s of both and the ratio.
//
//   QV_TESTDC_DIR=/tmp/qv-dev-dc QV_DS_BENCH_BASE="OU=...,DC=qvtest,DC=lan" ds_search_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_dc.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_search.h"
#include "common/ds/vl_ds_vocabulary.h"

namespace {

qvbench::Facts g_facts;
std::string g_base;
std::unique_ptr<qvbench::PasswordFile> g_password;
vl::ds::VLDSContext* g_context = nullptr;
std::map<std::string, double> g_rates;  // shape -> rows/s

bool LoadFacts() {
    const char* base = std::getenv("QV_DS_BENCH_BASE");
    if (base == nullptr) return false;
    g_base = base;
    return qvbench::LoadTestDcFacts(g_facts);
}

// The attributes of each shape, as the search engine asks for them.
const char* kUserAttributes =
    "objectGUID objectSid primaryGroupID primaryGroupToken sAMAccountName userPrincipalName objectClass "
    "sAMAccountType userAccountControl whenCreated";

struct Counter {
    std::uint64_t nRows = 0;
};

vl::VLResult CountRows(vl::ds::VLDSContext&, std::int32_t eEvent, vl::ds::VLDSSearchRequest& xRequest,
                       std::int32_t, std::int32_t, void* pData) {
    if (eEvent == vl::ds::ds_search_event_batch) {
        static_cast<Counter*>(pData)->nRows +=
            xRequest.m_xTextRows.size() + xRequest.m_xDNRows.size() + xRequest.m_xObjectInfoRows.size();
    }
    return 0;
}

// One search through the engine; the rows seen, or -1 on failure.
std::int64_t RunEngine(std::int32_t eKind) {
    const vl::ds_ad::VLADsPath xBase(vl::UTF8ToWString("LDAP://" + g_base));
    Counter c;
    const vl::VLResult r = vl::ds_ad::GetObjectListAsyncEx(*g_context, xBase, vl::ds::ds_object_category_user,
                                                           vl::ds::ds_search_scope_subtree, 0, u"", u"",
                                                           false, 0, eKind, &c, CountRows, 0, 100);
    return r == 0 ? static_cast<std::int64_t>(c.nRows) : -1;
}

// The same search by ldapsearch (its LDIF read and counted); -1 on failure.
std::int64_t RunLdapsearch(const std::string& sAttributes) {
    return qvbench::CountSearch(g_facts, *g_password, g_base, vl::WStringToUTF8(vl::ds::DS_FILTER_USERS),
                                sAttributes);
}

// Each iteration runs both, one after the other, so that both see the same
// load on the shared DC; the benchmark's time is the engine's.
void Compare(benchmark::State& state, std::int32_t eKind, const std::string& sAttributes,
             const char* pszKey) {
    double engineSeconds = 0, peerSeconds = 0;
    std::int64_t engineRows = 0, peerRows = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const std::int64_t n = RunEngine(eKind);
        const double e = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        t0 = std::chrono::steady_clock::now();
        const std::int64_t m = RunLdapsearch(sAttributes);
        const double l = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (n < 0 || m < 0) {
            state.SkipWithError("search failed");
            return;
        }
        state.SetIterationTime(e);
        engineSeconds += e;
        peerSeconds += l;
        engineRows += n;
        peerRows += m;
    }
    const double engineRate = static_cast<double>(engineRows) / engineSeconds;
    const double peerRate = static_cast<double>(peerRows) / peerSeconds;
    state.counters["rows"] = static_cast<double>(engineRows) / static_cast<double>(state.iterations());
    state.counters["rows/s"] = engineRate;
    state.counters["ldapsearch_rows/s"] = peerRate;
    state.counters["ratio"] = engineRate / peerRate;
    g_rates[pszKey] = engineRate;
    g_rates[std::string("ldapsearch ") + pszKey] = peerRate;
}

void BM_SearchFDN(benchmark::State& state) {
    Compare(state, vl::ds::ds_search_result_fdn, "1.1", "FDN texts");
}
void BM_SearchUserRecords(benchmark::State& state) {
    Compare(state, vl::ds::ds_search_result_object_info_by_category, kUserAttributes, "user records");
}

BENCHMARK(BM_SearchFDN)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_SearchUserRecords)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!LoadFacts()) {
        std::fprintf(stderr,
                     "set QV_TESTDC_DIR (a running test DC) and QV_DS_BENCH_BASE (the OU of the users)\n");
        return 77;
    }
    qvbench::UseTestDcJoin(g_facts);
    const std::string& sPassword = g_facts["ADMIN_PASSWORD"];
    g_password = std::make_unique<qvbench::PasswordFile>(sPassword);
    if (!g_password->OK()) return 1;
    vl::ds::VLDSContext xContext;
    if (xContext.Logon(vl::UTF8ToWString(g_facts["ADMIN_UPN"]), vl::UTF8ToWString(sPassword),
                       vl::ds::ds_logon_type_batch) != 0 ||
        xContext.Impersonate() != 0) {
        std::fprintf(stderr, "logon failed\n");
        return 1;
    }
    g_context = &xContext;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_password.reset();
    const std::pair<const char*, const char*> pairs[] = {{"FDN texts", "ldapsearch FDN texts"},
                                                         {"user records", "ldapsearch user records"}};
    for (const auto& [a, b] : pairs) {
        if (g_rates.count(a) && g_rates.count(b) && g_rates[b] > 0) {
            std::printf("%-32s %10.0f rows/s   ldapsearch %10.0f rows/s   ratio %.2fx (goal >= 0.80x)\n", a,
                        g_rates[a], g_rates[b], g_rates[a] / g_rates[b]);
        }
    }
    xContext.RevertToSelf();
    return 0;
}
