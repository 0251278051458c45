// Group-member batches against the test domain controller: 5,000 members of
// one group added and then removed in batches of 1,000 through
// GroupMembersAdd / GroupMembersRemove, beside ldapmodify sending the same
// batches (one modify request per batch, one connection) in the same run.
// Prints members per second of both and the ratio.
//
// Needs a running test DC: QV_TESTDC_DIR names its folder (tools/testdc).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_members.h"
#include "common/platform/vl_domain_join.h"

namespace {

// QV_BENCH_MEMBERS / QV_BENCH_BATCH shrink the run where creating 5,000
// objects on the DC takes too long.
int EnvInt(const char* name, int fallback) {
    // atoi gives 0 for text that is no number, so an unset, non-numeric, zero or negative value
    // falls back alike.
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}
const int kMembers = EnvInt("QV_BENCH_MEMBERS", 5000);
// At most 1,000 whatever the environment asks for, and at least 1 because EnvInt returns positive
// values here, so the divisions by kBatch below are defined.
const int kBatch = std::min(EnvInt("QV_BENCH_BATCH", 1000), 1000);

// State shared by the benchmarks and main: Setup fills it once, the timed loops raise the two best
// rates, and Teardown uses the names kept here to remove what was made.
struct Fixture {
    bool bReady = false;
    std::map<std::string, std::string> facts;
    vl::adsi::Settings settings;
    vl::adsi::Credential admin;
    std::string sOU, sGroup, sDir;
    std::vector<std::string> xMembers;
    vl::ds::VLDSContext context;
    double dOurs = 0, dPeer = 0;  // best members per second

    // A missing key yields an empty string, which the map's operator[] also inserts; hence the
    // method is not const.
    const std::string& F(const char* k) { return facts[k]; }
    int AsAdmin(const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(
            vl::adsi::Endpoint{F("DC_HOST"), std::atoi(F("LDAPS_PORT").c_str()), false}, settings, admin, fn);
    }
};

// Built on the first call, then the same object for the benchmarks, main and Teardown.
Fixture& Fx() {
    static Fixture f;
    return f;
}

bool LoadFacts(Fixture& f) {
    const char* dir = std::getenv("QV_TESTDC_DIR");
    std::ifstream in(std::string(dir ? dir : "/tmp/qv-dev-dc") + "/facts.env");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Splits at the first '=', so a value may hold more of them: "BASE_DN=DC=qvtest,DC=lan"
        // gives the key BASE_DN and the value "DC=qvtest,DC=lan".
        if (!line.empty() && line[0] != '#' && eq != std::string::npos)
            f.facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return !f.F("BASE_DN").empty();
}

// Called at the head of each benchmark, outside the timed loops; whichever runs first pays for
// creating the objects, and later calls return at once.
bool Setup() {
    Fixture& f = Fx();
    if (f.bReady) return true;
    if (!LoadFacts(f)) return false;
    ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, f.F("JOIN_FILE").c_str(), 1);
    // The join file variable must be set before this reload, and the settings are read after it.
    if (vl::platform::ReloadDomainJoin() != 0 || vl::adsi::GetSettings(f.settings) != 0) return false;
    f.admin = vl::adsi::Credential(f.F("ADMIN_UPN"), f.F("ADMIN_PASSWORD"));
    // The process ID gives the run an OU of its own. The name is stored before the Add, as
    // Teardown takes an empty sOU to mean there is nothing to remove.
    f.sOU = "OU=qvbench" + std::to_string(::getpid()) + "," + f.F("BASE_DN");
    if (f.AsAdmin([&](vl::adsi::Connection& c) {
            return c.Add(f.sOU, {{"objectClass", {"organizationalUnit"}}});
        }) != 0) {
        return false;
    }
    for (int i = 0; i < kMembers; ++i) {
        const std::string sDN = "CN=m" + std::to_string(i) + "," + f.sOU;
        if (f.AsAdmin([&](vl::adsi::Connection& c) {
                return c.Add(sDN, {{"objectClass", {"contact"}}});
            }) != 0) {
            return false;
        }
        // Recorded after its Add succeeded, so Teardown deletes just the members that were
        // created.
        f.xMembers.push_back(sDN);
    }
    f.sGroup = "CN=g," + f.sOU;
    if (f.AsAdmin([&](vl::adsi::Connection& c) {
            return c.Add(f.sGroup, {{"objectClass", {"group"}},
                                    {"sAMAccountName", {"qvbench" + std::to_string(::getpid())}}});
        }) != 0) {
        return false;
    }
    char szDir[] = "/tmp/qvbenchXXXXXX";
    if (::mkdtemp(szDir) == nullptr) return false;
    f.sDir = szDir;
    // The batches as LDIF: all adds, then all removes.
    std::ofstream ldif(f.sDir + "/batches.ldif");
    for (const char* op : {"add", "delete"}) {
        // With 2,500 members and batches of 1,000, b runs through 0, 1 and 2, and the last batch
        // holds members 2000 to 2499.
        for (int b = 0; b * kBatch < kMembers; ++b) {
            ldif << "dn: " << f.sGroup << "\nchangetype: modify\n" << op << ": member\n";
            for (int i = b * kBatch; i < std::min(kMembers, (b + 1) * kBatch); ++i)
                ldif << "member: " << f.xMembers[i] << "\n";
            // The "-" ends the change and the blank line ends the record, so each batch becomes
            // one modify request.
            ldif << "-\n\n";
        }
    }
    {
        std::ofstream pw(f.sDir + "/pw");
        // No newline at the end: ldapmodify -y takes the file's whole content as the password.
        pw << f.F("ADMIN_PASSWORD");
    }
    ::chmod((f.sDir + "/pw").c_str(), 0600);
    if (f.context.Logon(vl::UTF8ToWString(f.F("NETBIOS_DOMAIN") + "\\" + f.F("ADMIN_NAME")),
                        vl::UTF8ToWString(f.F("ADMIN_PASSWORD")), vl::ds::ds_logon_type_network) != 0 ||
        f.context.Impersonate() != 0) {
        return false;
    }
    // Set last, so that a partly built fixture never counts as ready.
    f.bReady = true;
    return true;
}

void Teardown() {
    Fixture& f = Fx();
    if (f.sOU.empty()) return;
    f.context.RevertToSelf();
    // Results are ignored so that one failed delete does not stop the rest. The OU goes last,
    // since a plain LDAP delete refuses an entry that still has children.
    f.AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(f.sGroup); });
    for (const auto& s : f.xMembers) f.AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(s); });
    f.AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(f.sOU); });
    if (!f.sDir.empty()) {
        // Both files go before the rmdir, which removes empty folders only.
        std::remove((f.sDir + "/batches.ldif").c_str());
        std::remove((f.sDir + "/pw").c_str());
        ::rmdir(f.sDir.c_str());
    }
}

void BM_GroupMembersAddRemove(benchmark::State& state) {
    if (!Setup()) {
        state.SkipWithError("no test DC (QV_TESTDC_DIR) or setup failed");
        return;
    }
    Fixture& f = Fx();
    const vl::ds_ad::VLADsPath xGroup(vl::UTF8ToWString("LDAP://" + f.sGroup));
    // Rounded up: 5,000 members make 5 sets, 2,500 make 3. Dividing the index by kBatch then fills
    // them with the same members as the LDIF's batches.
    std::vector<vl::ds_ad::VLDSMemberSet> xBatches((kMembers + kBatch - 1) / kBatch);
    for (int i = 0; i < kMembers; ++i) xBatches[i / kBatch].insert(vl::UTF8ToWString(f.xMembers[i]));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        vl::ds_ad::VLDSMemberResultMap xMap;
        for (const auto& x : xBatches) {
            // An entry in the result map counts as a failure even when the call returns 0.
            if (vl::ds_ad::GroupMembersAdd(x, f.context, xGroup, xMap) != 0 || !xMap.empty()) {
                state.SkipWithError("GroupMembersAdd failed");
                return;
            }
        }
        // Removing the members within the same iteration leaves the group empty again for the next
        // iteration and for the peer.
        for (const auto& x : xBatches) {
            if (vl::ds_ad::GroupMembersRemove(x, f.context, xGroup, xMap) != 0 || !xMap.empty()) {
                state.SkipWithError("GroupMembersRemove failed");
                return;
            }
        }
        const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(d);
        // The factor 2 counts each member once added and once removed: 5,000 members in 4 s are
        // 2,500 members/s.
        f.dOurs = std::max(f.dOurs, 2.0 * kMembers / d);
    }
    // kIsRate divides this total by the summed manual times, so the counter is an average over the
    // iterations, while dOurs keeps the best one.
    state.counters["members/s"] =
        benchmark::Counter(2.0 * kMembers * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_LdapmodifyPeer(benchmark::State& state) {
    if (!Setup()) {
        state.SkipWithError("no test DC (QV_TESTDC_DIR) or setup failed");
        return;
    }
    Fixture& f = Fx();
    const std::string sCmd = "LDAPCONF='" + f.F("LDAP_CONF") + "' ldapmodify -x -H '" + f.F("LDAPS_URI") +
                             "' -D '" + f.F("ADMIN_UPN") + "' -y '" + f.sDir + "/pw' -f '" + f.sDir +
                             "/batches.ldif' >/dev/null";
    for (auto _ : state) {
        // The time covers the whole process: its start, connection and bind as well as the
        // batches.
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = std::system(sCmd.c_str());
        const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) {
            state.SkipWithError("ldapmodify failed");
            return;
        }
        state.SetIterationTime(d);
        f.dPeer = std::max(f.dPeer, 2.0 * kMembers / d);
    }
    state.counters["members/s"] =
        benchmark::Counter(2.0 * kMembers * state.iterations(), benchmark::Counter::kIsRate);
}

// The peer is registered on both sides of the engine's run, so in a full run its best comes from
// six iterations and the engine's from three.
BENCHMARK(BM_LdapmodifyPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupMembersAddRemove)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LdapmodifyPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Fixture& f = Fx();
    // A side that was filtered out or failed before finishing an iteration stays at 0; the check
    // also keeps the ratio from dividing by zero.
    if (f.dOurs > 0 && f.dPeer > 0) {
        std::printf("%d members in batches of %d, added then removed.\n", kMembers, kBatch);
        std::printf(
            "GroupMembersAdd/Remove: %.0f members/s (best), ldapmodify: %.0f members/s (best), ratio %.2fx\n",
            f.dOurs, f.dPeer, f.dOurs / f.dPeer);
    }
    Teardown();
    return 0;
}
