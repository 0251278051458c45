// The directory search engine against the test domain controller: the users
// below one OU (QV_DS_BENCH_BASE, e.g. 10,000 users made in bulk with
// ldapadd) searched with the users' filter and pages of 100, as FDN texts
// and as user records, beside `ldapsearch` with the same base, filter, page
// size and attributes in the same run. Prints rows/s of both and the ratio.
//
//   QV_TESTDC_DIR=/tmp/qv-dev-dc QV_DS_BENCH_BASE="OU=...,DC=qvtest,DC=lan" ds_search_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_search.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/platform/vl_domain_join.h"
#include "common/ds/adsi/vl_adsi.h"

namespace {

std::map<std::string, std::string> g_facts;
std::string g_base;
std::string g_passwordFile;
vl::ds::VLDSContext* g_context = nullptr;
std::map<std::string, double> g_rates;  // shape -> rows/s

bool LoadFacts() {
    const char* dir = std::getenv("QV_TESTDC_DIR");
    const char* base = std::getenv("QV_DS_BENCH_BASE");
    if (dir == nullptr || base == nullptr) return false;
    g_base = base;
    std::ifstream in(std::string(dir) + "/facts.env");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) g_facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return !g_facts["JOIN_FILE"].empty() && !g_facts["ADMIN_UPN"].empty();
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
    const std::string sFilter = vl::WStringToUTF8(vl::ds::DS_FILTER_USERS);
    const std::string sCommand = "LDAPCONF='" + g_facts["LDAP_CONF"] + "' ldapsearch -LLL -x -H '" +
                                 g_facts["LDAPS_URI"] + "' -D '" + g_facts["ADMIN_UPN"] + "' -y '" +
                                 g_passwordFile + "' -b '" + g_base + "' -s sub -E pr=100/noprompt '" +
                                 sFilter + "' " + sAttributes;
    FILE* p = ::popen(sCommand.c_str(), "r");
    if (p == nullptr) return -1;
    char line[4096];
    std::int64_t n = 0;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        if (line[0] == 'd' && line[1] == 'n' && line[2] == ':') ++n;
    }
    return ::pclose(p) == 0 ? n : -1;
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
    ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, g_facts["JOIN_FILE"].c_str(), 1);
    vl::platform::ReloadDomainJoin();
    vl::adsi::ResetSettings();
    // ldapsearch reads the password from a 0600 file, never from its command line.
    char szPassword[] = "/tmp/qv_ds_bench_XXXXXX";
    const int fd = ::mkstemp(szPassword);
    if (fd < 0) return 1;
    const std::string& sPassword = g_facts["ADMIN_PASSWORD"];
    if (::write(fd, sPassword.data(), sPassword.size()) != static_cast<ssize_t>(sPassword.size())) return 1;
    ::close(fd);
    g_passwordFile = szPassword;
    vl::ds::VLDSContext xContext;
    if (xContext.Logon(vl::UTF8ToWString(g_facts["ADMIN_UPN"]), vl::UTF8ToWString(sPassword),
                       vl::ds::ds_logon_type_batch) != 0 ||
        xContext.Impersonate() != 0) {
        std::fprintf(stderr, "logon failed\n");
        ::unlink(szPassword);
        return 1;
    }
    g_context = &xContext;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::unlink(szPassword);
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
