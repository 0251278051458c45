// The common path of the monitor's store writes, where nothing fails: a
// change-notify entry's file written unsynced inside a write batch (as a
// poll writes them) through the retry of passing failures, beside the same
// store write called directly (its path conversion and the file layer's
// seam) and the floor of the same bytes written by the atomic replace alone.
// Prints the three and the ratios (goal: 1.0 within the noise for the retry).
//
//   store_write_bench [writes, default 20000]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/core/vl_file_atomic.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_write_retry.h"

namespace {

namespace em = vl::qv::event_monitor;

// A folder of the run's own below /tmp, removed at the end.
struct Folder {
    Folder() {
        char tmpl[] = "/tmp/qv_store_write_bench_XXXXXX";
        sPath = ::mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    ~Folder() {
        std::error_code ec;
        if (!sPath.empty()) std::filesystem::remove_all(sPath, ec);
    }
    std::string sPath;
};

// The size of a change-notify entry's file with a few hints.
const std::string kBytes(900, 'c');

using Clock = std::chrono::steady_clock;

// Mean microseconds per write of fn over n writes.
template <class Fn>
double PerWrite(int n, Fn&& fn) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) fn();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
    const int nWrites = argc > 1 ? std::atoi(argv[1]) : 20000;
    Folder x;
    if (x.sPath.empty() || nWrites <= 0) return 1;
    const std::string sPath = x.sPath + "/cne00000000000000000001.dat";
    const vl::VLStringWCHAR sFile = vl::UTF8ToWString(sPath);
    vl::VLLogHandle xLog;
    em::StoreWriteRetry xRetry(
        xLog, u"B:", [](bool, std::uint32_t) {}, [] { return true; });
    em::StoreWriteBatch xBatch;
    bool bOK = true;
    const auto floor = [&] { bOK = bOK && vl::fs::WriteFileAtomicUnsynced(sPath, kBytes, 0600) == 0; };
    const auto store = [&] { bOK = bOK && em::WriteStoreFile(sFile, kBytes) == 0; };
    const auto retried = [&] {
        bOK = bOK && xRetry.Run(u"the entry", [&] {
            return em::StoreWriteResult(em::WriteStoreFile(sFile, kBytes) == 0);
        }) == em::WriteOutcome::kWritten;
    };
    // Rounds in turn, so that both see the same state of the file system;
    // the best round of each counts.
    double nFloor = 1e9, nStore = 1e9, nRetried = 1e9;
    for (int nRound = 0; nRound < 10; ++nRound) {
        nFloor = std::min(nFloor, PerWrite(nWrites / 10, floor));
        nStore = std::min(nStore, PerWrite(nWrites / 10, store));
        nRetried = std::min(nRetried, PerWrite(nWrites / 10, retried));
    }
    em::CommitStoreWrites();
    if (!bOK) {
        std::fprintf(stderr, "a write failed\n");
        return 1;
    }
    std::printf("store write, unsynced, %zu bytes, best of 10 rounds of %d:\n", kBytes.size(), nWrites / 10);
    std::printf("  atomic replace alone (floor)      %8.2f us\n", nFloor);
    std::printf("  store write (path, seam)          %8.2f us\n", nStore);
    std::printf("  store write through the retry     %8.2f us\n", nRetried);
    std::printf("  ratio retried / store write       %8.3f\n", nRetried / nStore);
    std::printf("  ratio retried / floor             %8.3f\n", nRetried / nFloor);
    return 0;
}
