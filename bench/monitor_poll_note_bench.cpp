// The note of a poll's rows (state/dirsync_poll.dat) as a long poll writes
// it: before each batch of 250 rows is queued, the note names the batch's
// rows durably. Now each batch's rows are appended to the note; the peer in
// the same run is the note saved whole at each batch (the way before, and
// still the first batch's). Prints the time of each way for the poll sizes
// given and the ratio of the largest to the smallest: the appended note's is
// near the ratio of the rows (goal: at most 1.5x that), the whole note's
// grows with their square.
//
//   monitor_poll_note_bench [rows...]   (default 10000 80000)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_globals.h"

namespace {

namespace em = vl::qv::event_monitor;
using Clock = std::chrono::steady_clock;
using Row = em::EventGlobals::UnsavedPollRow;

constexpr std::size_t kBatchRows = 250;

// A data folder of the run's own below /tmp (a real disk's syncs), removed at the end.
struct Folder {
    Folder() {
        char tmpl[] = "/tmp/qv_poll_note_bench_XXXXXX";
        sPath = ::mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    ~Folder() {
        std::error_code ec;
        if (!sPath.empty()) std::filesystem::remove_all(sPath, ec);
    }
    std::string sPath;
};

// The seconds the note of a poll of nRows rows costs, written whole at each
// batch (bWhole) or appended; false in bOK when a write failed.
double NoteSeconds(em::EventGlobals& g, std::size_t nRows, bool bWhole, bool& bOK) {
    const std::string sCookie(600, 'k');
    std::vector<Row> xAll, xBatch;
    const auto t0 = Clock::now();
    em::StoreWriteBatch xWrites;  // as the poll's
    for (std::size_t n = 0; n < nRows; n += kBatchRows) {
        xBatch.clear();
        for (std::size_t i = n; i < n + kBatchRows && i < nRows; ++i) {
            char sz[33];
            std::snprintf(sz, sizeof sz, "%032zx", i * 2654435761u);
            xBatch.push_back({sz, i + 1});
        }
        if (bWhole || xAll.empty()) {
            xAll.insert(xAll.end(), xBatch.begin(), xBatch.end());
            bOK = bOK && g.SaveUnsavedPoll(sCookie, xAll);
        } else {
            xAll.insert(xAll.end(), xBatch.begin(), xBatch.end());
            bOK = bOK && g.AppendUnsavedPoll(xBatch);
        }
    }
    const double d = std::chrono::duration<double>(Clock::now() - t0).count();
    bOK = bOK && g.ClearUnsavedPoll();
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> xSizes;
    for (int i = 1; i < argc; ++i) xSizes.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
    if (xSizes.empty()) xSizes = {10000, 80000};
    Folder x;
    if (x.sPath.empty()) return 1;
    em::EventGlobals g;
    g.m_xConfig.SetDataPath(vl::UTF8ToWString(x.sPath + "/data"));
    g.m_xConfig.SetLogPath(vl::UTF8ToWString(x.sPath + "/log"));
    if (!g.ValidateDataPaths()) return 1;
    bool bOK = true;
    std::vector<double> xAppended, xWhole;
    std::printf("%10s %12s %12s\n", "rows", "appended s", "whole s");
    for (const std::size_t n : xSizes) {
        // In turn, so that both meet the same state of the disk.
        xAppended.push_back(NoteSeconds(g, n, false, bOK));
        xWhole.push_back(NoteSeconds(g, n, true, bOK));
        std::printf("%10zu %12.3f %12.3f\n", n, xAppended.back(), xWhole.back());
    }
    if (!bOK) {
        std::fprintf(stderr, "a note was not written\n");
        return 1;
    }
    if (xSizes.size() > 1) {
        const double dRows = static_cast<double>(xSizes.back()) / static_cast<double>(xSizes.front());
        const double dAppended = xAppended.back() / xAppended.front();
        std::printf("rows x%.1f: appended x%.2f, whole x%.2f (goal: appended <= x%.1f): %s\n", dRows,
                    dAppended, xWhole.back() / xWhole.front(), dRows * 1.5,
                    dAppended <= dRows * 1.5 ? "PASS" : "FAIL");
    }
    return 0;
}
