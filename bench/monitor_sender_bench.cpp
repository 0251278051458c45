// The event sender's throughput against the test engine answering ACK: a data
// folder under the build folder is filled with 20,000 event records of 600
// bytes (queued once, a copy for each run), then the real sender drains the
// queue (each batch: one POST "/QV/EVENT" over its kept connection, the
// records removed, the mark written at its interval and at the end) at batch
// sizes 1000, 100, 5 (the engine's default) and 0 (one record per request),
// over HTTP and HTTPS. The floor in the same run posts the identical request
// bodies, built once, in a loop with VLHTTPxSimpleClient over one kept
// connection to the same endpoint. Prints events per second of both, their
// ratio, and the sender's rate against its own at batch 1000 (goals: at least
// 0.5x the floor at batch 1000 over HTTP; at batch 5 at least 0.1x its own
// rate at batch 1000). The sender's rate counts until every record is
// acknowledged and out of the queue; "files gone" is the time from the start
// until the companion thread has also unlinked the last record file.
//
//   monitor_sender_bench            (QV_BENCH_EVENTS=2000 for a quick look)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/vl_httpx_client.h"
#include "tests/support/vl_net_test_support.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/link/ev_sender.h"
#include "tests/support/test_engine.h"

namespace {

namespace stdfs = std::filesystem;
namespace em = vl::qv::event_monitor;
using Clock = std::chrono::steady_clock;
using vl::comm::test::TestPki;

constexpr std::size_t kRecordBytes = 600;
constexpr const char* kAck = "<RESULT><VERSION>1</VERSION><STATUS>0</STATUS></RESULT>";

int EventsWanted() {
    const char* v = std::getenv("QV_BENCH_EVENTS");
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 20000;
}

vl::VLXMLMessageSignature Signer() {
    vl::VLXMLMessageSignature s;
    s.Set(u"BenchMonitor", u"KeyA", u"KeyB");
    return s;
}

// Beside the program, i.e. in the build folder.
stdfs::path DataRoot() {
    return stdfs::read_symlink("/proc/self/exe").parent_path() / "monitor_sender_bench_data";
}

// A record of exactly kRecordBytes with the sequence in it.
std::string Record(std::uint64_t nSequence) {
    std::string s = "<Event><Seq>" + std::to_string(nSequence) + "</Seq><Data>";
    const std::string sTail = "</Data></Event>";
    s.append(kRecordBytes - s.size() - sTail.size(), 'x');
    return s + sTail;
}

struct Figures {
    double senderPerSecond = 0;
    double floorPerSecond = 0;
    double filesGoneSeconds = 0;
    bool ok = false;
};

// Globals on the data folder below dir, as the start-up leaves them (folders
// validated, the record queue loaded).
std::unique_ptr<em::EventGlobals> Globals(const stdfs::path& dir, std::uint16_t nPort, bool bSecure) {
    auto pxGlobals = std::make_unique<em::EventGlobals>();
    em::EventGlobals& g = *pxGlobals;
    g.m_xConfig.SetDataPath(vl::UTF8ToWString((dir / "data").string()));
    g.m_xConfig.SetLogPath(vl::UTF8ToWString((dir / "log").string()));
    g.m_xConfig.m_sHostAddress = u"127.0.0.1";
    g.m_xConfig.m_nPort = nPort;
    g.m_xConfig.m_bSSL = bSecure;
    g.m_xConfig.m_nHTTPXClientTimeout = 20;
    g.m_xConfig.m_sCAFile = vl::UTF8ToWString(TestPki::Get().caFile);
    g.m_sServerGUID = u"{BENCH-SERVER-GUID}";
    g.m_sNetBIOSName = u"BENCH1";
    g.SetSignature(Signer());
    if (!g.ValidateDataPaths() || !g.LoadEventRecordQFromCache()) {
        std::fprintf(stderr, "the data folder %s could not be loaded\n", dir.c_str());
        return nullptr;
    }
    return pxGlobals;
}

// The records are queued once, through the queue, into a template folder;
// each run starts from a copy of it (synced, so that its files are on disk
// as the queue's own would be).
bool PrepareTemplate(int nEvents) {
    const stdfs::path dir = DataRoot() / "template";
    stdfs::remove_all(DataRoot());
    auto pxGlobals = Globals(dir, 1, false);
    if (!pxGlobals || !pxGlobals->SetAuthorizationState(em::kAuthorizationAuthorized)) return false;
    for (int i = 0; i < nEvents; ++i) {
        em::EventRecordEntry x(Signer());
        x.m_nSequence = pxGlobals->GetNextEventRecordSequence();
        x.m_sEventRecord = Record(x.m_nSequence);
        if (!pxGlobals->AddEntryToTailOfEventRecordQ(x)) {
            std::fprintf(stderr, "record %d could not be queued\n", i);
            return false;
        }
    }
    return pxGlobals->SaveEventRecordQToCache();
}

Figures Run(bool bSecure, std::uint32_t nBatch, int nEvents) {
    Figures f;
    qvtest::TestEngine xEngine;
    if (!xEngine.Start(bSecure, TestPki::Get().serverPem, Signer())) {
        std::fprintf(stderr, "the test engine did not start\n");
        return f;
    }
    xEngine.SetEventReply(kAck);

    const stdfs::path dir = DataRoot() / "run";
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    stdfs::copy(DataRoot() / "template" / "data", dir / "data", stdfs::copy_options::recursive);
    ::sync();
    auto pxGlobals = Globals(dir, xEngine.Port(), bSecure);
    if (!pxGlobals) return f;
    em::EventGlobals& g = *pxGlobals;
    if (g.GetEventRecordQueueSize() != static_cast<std::size_t>(nEvents) ||
        !g.SetAuthorizationState(em::kAuthorizationAuthorized) || !g.SetEventRecordBatchSize(nBatch)) {
        std::fprintf(stderr, "the copied data folder does not hold the %d records\n", nEvents);
        return f;
    }

    // The sender: from Start until the queue is empty (records acknowledged
    // and removed from the folder).
    em::EventSender xSender;
    if (!xSender.Initialize(&g)) return f;
    const auto t0 = Clock::now();
    if (!xSender.Start()) return f;
    while (g.GetEventRecordQueueSize() != 0) {
        if (xSender.HasCriticalFailure()) {
            std::fprintf(stderr, "the sender failed for good\n");
            xSender.Terminate();
            return f;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double tSender = std::chrono::duration<double>(Clock::now() - t0).count();
    // The files of acknowledged records go on a companion thread: reported
    // beside the rate, the time until the last one is gone.
    const stdfs::path ere = dir / "data/cache/ere";
    while (!stdfs::is_empty(ere)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f.filesGoneSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    xSender.Terminate();
    const std::int32_t nFailures = xSender.GetFailureCount();

    // The floor: the same bodies, the same endpoint, the same client settings.
    const std::vector<std::string> xBodies = xEngine.EventRequests();
    vl::VLHTTPxSimpleClient xClient;
    xClient.SetPath(u"/QV/EVENT");
    xClient.SetHost(u"127.0.0.1");
    xClient.Client().SetPort(xEngine.Port());
    xClient.Client().SetSecure(bSecure);
    xClient.Client().SetTimeout(20);
    xClient.Client().SetCAFile(TestPki::Get().caFile);
    xClient.Client().SetXMLMessaging(true);
    xClient.Client().SetNoSignatureRequired(false);
    xClient.Client().SetSignature(Signer());
    xClient.Client().SetKeepAlive(true);
    const auto t1 = Clock::now();
    for (const std::string& sBody : xBodies) {
        std::string sType;
        std::string sReply;
        const vl::VLResult r = xClient.Post(sBody, sType, sReply);
        if (vl::VLFailed(r) || sReply.find("<STATUS>0</STATUS>") == sReply.npos) {
            std::fprintf(stderr, "a floor post failed: %d %s\n", static_cast<int>(r), sReply.c_str());
            return f;
        }
    }
    const double tFloor = std::chrono::duration<double>(Clock::now() - t1).count();

    // Resends after failures would make the floor post more than the records.
    if (nFailures != 0) std::fprintf(stderr, "note: the sender counted %d failed posts\n", nFailures);
    f.senderPerSecond = nEvents / tSender;
    f.floorPerSecond = nEvents / tFloor;
    f.ok = true;
    // Stopped before it drops its reference on the globals, which wait for it.
    while (!xSender.IsStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    xSender.Uninitialize();
    pxGlobals.reset();
    return f;
}

}  // namespace

int main() {
    const int nEvents = EventsWanted();
    if (!TestPki::Get().ok) {
        std::fprintf(stderr, "openssl could not make the test certificates\n");
        return 1;
    }
    std::printf("monitor_sender_bench: %d event records of %zu bytes, test engine answering ACK\n", nEvents,
                kRecordBytes);
    std::printf("%-6s %6s %14s %14s %7s %12s %10s\n", "proto", "batch", "sender ev/s", "floor ev/s", "ratio",
                "files gone", "vs b1000");
    if (!PrepareTemplate(nEvents)) return 1;
    bool bAll = true;
    double dGoalRatio = 0;
    double dSmallBatchRatio[2] = {0, 0};
    for (const bool bSecure : {false, true}) {
        double dBatch1000 = 0;
        for (const std::uint32_t nBatch : {1000u, 100u, 5u, 0u}) {
            const Figures f = Run(bSecure, nBatch, nEvents);
            if (!f.ok) {
                std::printf("%-6s %6u   failed\n", bSecure ? "HTTPS" : "HTTP", nBatch);
                bAll = false;
                continue;
            }
            const double dRatio = f.senderPerSecond / f.floorPerSecond;
            if (nBatch == 1000) dBatch1000 = f.senderPerSecond;
            const double dOwn = dBatch1000 > 0 ? f.senderPerSecond / dBatch1000 : 0;
            if (!bSecure && nBatch == 1000) dGoalRatio = dRatio;
            if (nBatch == 5) dSmallBatchRatio[bSecure ? 1 : 0] = dOwn;
            std::printf("%-6s %6u %14.0f %14.0f %6.2fx %11.2fs %9.3fx\n", bSecure ? "HTTPS" : "HTTP", nBatch,
                        f.senderPerSecond, f.floorPerSecond, dRatio, f.filesGoneSeconds, dOwn);
            std::fflush(stdout);
        }
    }
    stdfs::remove_all(DataRoot());
    std::printf("goal (HTTP, batch 1000, at least 0.50x the floor): %.2fx, %s\n", dGoalRatio,
                dGoalRatio >= 0.5 ? "met" : "not met");
    for (const int i : {0, 1}) {
        std::printf("goal (%s, batch 5, at least 0.10x the sender at batch 1000): %.3fx, %s\n",
                    i == 0 ? "HTTP" : "HTTPS", dSmallBatchRatio[i],
                    dSmallBatchRatio[i] >= 0.1 ? "met" : "not met");
    }
    return bAll ? 0 : 1;
}
