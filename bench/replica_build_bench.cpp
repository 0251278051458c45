// The event monitor's full replica build against the test domain controller:
// 10,000 users below one OU (made once per DC with ldapadd) plus the domain's
// own objects, 50 rebuild workers, the data folder on tmpfs, timed from the
// processor's start to the build's success line. Beside it, in the same run,
// `ldapsearch` reads the same objects with the filters of the build's four
// searches, pages of 100 and the attributes the build asks for. Prints
// objects/s of both and the ratio (goal: at least 0.5x; each object of the
// build costs one row of the build's paged searches, which carry what the
// entry needs, and a signed entry and its naming links written, synced
// together at the end, against one row of a paged read).
//
//   QV_TESTDC_DIR=/tmp/qv-dev-dc replica_build_bench [users]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_dc.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/runtime/vl_logger.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/processor/ev_processor.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

qvbench::Facts g_facts;
std::unique_ptr<qvbench::PasswordFile> g_password;

std::int64_t Search(const std::string& sBase, const std::string& sFilter, const std::string& sAttributes) {
    return qvbench::CountSearch(g_facts, *g_password, sBase, sFilter, sAttributes);
}

// The four searches of the build, as ldapsearch runs them: objects and seconds.
std::pair<std::int64_t, double> ReadAsLdapsearch() {
    const std::string sAttributes =
        "distinguishedName objectGUID objectSid sAMAccountName userPrincipalName objectClass sAMAccountType "
        "groupType userAccountControl managedBy primaryGroupID primaryGroupToken whenCreated sIDHistory";
    std::int64_t nRows = 0;
    const auto t0 = Clock::now();
    for (const char16_t* pszFilter : {vl::ds::DS_FILTER_CONTAINERS, vl::ds::DS_FILTER_USERS,
                                      vl::ds::DS_FILTER_COMPUTERS, vl::ds::DS_FILTER_GROUPS}) {
        const std::int64_t n = Search(g_facts["BASE_DN"], vl::WStringToUTF8(pszFilter), sAttributes);
        if (n < 0) return {-1, 0};
        nRows += n;
    }
    return {nRows, std::chrono::duration<double>(Clock::now() - t0).count()};
}

bool LogHas(const stdfs::path& dir, const std::string& sPart) {
    for (const auto& e : stdfs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        for (std::string s; std::getline(in, s);) {
            if (s.find(sPart) != std::string::npos) return true;
        }
    }
    return false;
}

// One full build on an empty replica below root: objects and seconds.
std::pair<std::int64_t, double> Build(const stdfs::path& root) {
    using vl::qv::event_monitor::EventGlobals;
    using vl::qv::event_monitor::EventProcessor;
    vl::VLXMLMessageSignature xSignature;
    xSignature.Set(u"replica-build-bench", u"a", u"b");
    EventGlobals g;
    g.m_xConfig.SetDataPath(vl::UTF8ToWString((root / "data").string()));
    g.m_xConfig.SetLogPath(vl::UTF8ToWString((root / "log").string()));
    g.m_xConfig.m_nEPThreadPoolSize = 50;
    g.m_xConfig.m_nEPInterval = 60000;
    g.SetSignature(xSignature);
    for (const char* d : {"guid", "fdn", "sam", "sid", "upn", "object_types"}) {
        stdfs::create_directories(root / "data/replica" / d);
    }
    if (!g.ValidateDataPaths() || !g.LoadChangeNotifyQFromCache() || !g.LoadEventRecordQFromCache() ||
        !g.SetDirSyncHost(g_facts["DC_HOST"]) || !g.SetReplicaVersion(5) ||
        !g.SetReplicaIsUsingSymLinks(true) || !g.SetReplicaUpgradeRequired(true)) {
        std::fprintf(stderr, "cannot set up the monitor's state below %s\n", root.c_str());
        return {-1, 0};
    }
    g.m_sServerFDN = vl::UTF8ToWString("CN=" + g_facts["DC_NETBIOS_NAME"] + ",OU=Domain Controllers," +
                                       g_facts["BASE_DN"]);
    vl::ds::VLDSContext xProxy = g.GetDSContext();
    if (xProxy.Logon(vl::UTF8ToWString(g_facts["ADMIN_UPN"]), vl::UTF8ToWString(g_facts["ADMIN_PASSWORD"]),
                     vl::ds::ds_logon_type_network) != 0) {
        std::fprintf(stderr, "the proxy's logon failed\n");
        return {-1, 0};
    }

    const stdfs::path logDir = root / "bench-log";
    stdfs::create_directories(logDir);
    auto* pLogger = new vl::VLLogger();
    pLogger->Configure(u"QVBench", vl::UTF8ToWString(logDir.string()), u"build", 1, 0, 0);
    pLogger->AddCategory(4, u"Event Processor");
    // The phase lines, not a line per entry.
    pLogger->SetLogFileDefaultLevel(vl::VL_LOG_LEVEL_INFORMATIONAL);
    pLogger->SetConErrDefaultLevel(0);
    pLogger->SetEventlogDefaultLevel(0);
    pLogger->Start();

    EventProcessor x;
    std::pair<std::int64_t, double> result{-1, 0};
    if (x.Initialize(&g) && x.AttachLogger(pLogger)) {
        const auto t0 = Clock::now();
        if (x.Start()) {
            const std::string sDone = "EP:  Build of Partial Replica completed successfully.";
            const std::string sFailed = "EP:  Build of Partial Replica failed";
            const auto tEnd = t0 + std::chrono::minutes(30);
            bool bDone = false;
            while (!(bDone = LogHas(logDir, sDone)) && !LogHas(logDir, sFailed) && Clock::now() < tEnd) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const double dSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
            x.Terminate();
            while (!x.IsStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            x.Uninitialize();
            if (bDone) {
                std::int64_t n = 0;
                // The entry files; a group's membership folders sit beside them.
                for (const auto& e : stdfs::directory_iterator(root / "data/replica/guid")) {
                    n += e.is_regular_file() && e.path().extension() == ".dat" ? 1 : 0;
                }
                result = {n, dSeconds};
            } else {
                std::fprintf(stderr, "the build failed: see %s\n", logDir.c_str());
            }
        }
        x.DetachLogger();
    }
    pLogger->Stop(false);
    pLogger->Release();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int nUsers = qvbench::UserCountOnTestDc(argc, argv, 10000, g_facts);
    if (nUsers == 0) return 77;
    const std::string& sPassword = g_facts["ADMIN_PASSWORD"];
    g_password = std::make_unique<qvbench::PasswordFile>(sPassword);
    int rc = 1;
    vl::ds::VLDSContext xAdmin;
    // tmpfs: the build's file writes, not the disk, are measured.
    const stdfs::path root = stdfs::path("/dev/shm") / ("qv_replica_bench_" + std::to_string(::getpid()));
    if (!g_password->OK() ||
        !qvbench::EnsureUsers(g_facts, *g_password, "OU=qvbench-replica," + g_facts["BASE_DN"], "qvrb",
                              nUsers)) {
        std::fprintf(stderr, "cannot make the users\n");
    } else if (xAdmin.Logon(vl::UTF8ToWString(g_facts["ADMIN_UPN"]), vl::UTF8ToWString(sPassword),
                            vl::ds::ds_logon_type_network) != 0 ||
               xAdmin.Impersonate() != 0) {
        std::fprintf(stderr, "logon failed\n");
    } else {
        const auto [nPeer, dPeer] = ReadAsLdapsearch();
        const auto [nBuilt, dBuild] = Build(root);
        xAdmin.RevertToSelf();
        if (nPeer > 0 && nBuilt > 0) {
            const double dBuildRate = static_cast<double>(nBuilt) / dBuild;
            const double dPeerRate = static_cast<double>(nPeer) / dPeer;
            std::printf("full build   %8lld objects in %7.2f s  %9.0f objects/s\n",
                        static_cast<long long>(nBuilt), dBuild, dBuildRate);
            std::printf("ldapsearch   %8lld objects in %7.2f s  %9.0f objects/s\n",
                        static_cast<long long>(nPeer), dPeer, dPeerRate);
            const double dRatio = dBuildRate / dPeerRate;
            std::printf("ratio %.3fx (goal >= 0.5x, resolves at >= 0.3x): %s\n", dRatio,
                        dRatio >= 0.5   ? "met"
                        : dRatio >= 0.3 ? "resolved"
                                        : "not met");
            rc = 0;
        }
    }
    std::error_code ec;
    stdfs::remove_all(root, ec);
    g_password.reset();
    return rc;
}
