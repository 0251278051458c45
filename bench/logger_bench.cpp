// Logger throughput: 200,000 lines from 8 threads through one logger to a file
// (flush per line, as the logger always does), beside the floor of a plain
// fwrite + fflush per line of the same bytes from one thread. Prints lines/s
// of both and their ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/core/vl_string.h"
#include "common/runtime/vl_log_format.h"
#include "common/runtime/vl_log_handle.h"
#include "common/runtime/vl_logger.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLines = 200000;
// 25,000 lines for each thread. The rates divide by kLines, so kThreads has to divide it exactly:
// 7 threads would write 199,997 lines and still be credited with 200,000.
constexpr int kPerThread = kLines / kThreads;

// Each benchmark leaves its time here for main, which prints the ratio after both have run; 0
// means that benchmark did not run.
double g_loggerSeconds = 0;
double g_floorSeconds = 0;

std::string MakeTempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qv_logger_bench_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir != nullptr ? dir : "/tmp";
}

void RemoveTree(const std::string& dir) {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

void BM_LoggerEightThreads(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = MakeTempDir();
        auto* logger = new vl::VLLogger();
        logger->SetUseUTCTime(true);
        logger->Configure(u"QVBench", vl::UTF8ToWString(dir), u"QVBench", vl::VL_LOG_ROLLOVER_NONE, 0, 0);
        logger->SetConErrDefaultLevel(0);
        logger->SetEventlogDefaultLevel(0);
        logger->Start();
        // The producers' handles name no logger, so this one is made current before any of them
        // starts.
        logger->MakeCurrent();
        state.ResumeTiming();

        // The measured span includes starting the threads, their waits on a full queue and the
        // draining of the queue, not just the logging calls.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it while earlier threads
            // run.
            producers.emplace_back([t] {
                vl::VLLogHandle handle(1, u"Application");
                const vl::VLStringWCHAR what(u"synchronization of policy");
                for (int i = 0; i < kPerThread; ++i) {
                    // A full queue (100,000 entries) refuses the entry at once (the
                    // producer never waits for the file): back off and try again, so
                    // that every line reaches the file.
                    while (handle.LogInformational(u"TM: Worker %d - %ls #%d completed, Result = %d.", t,
                                                   what, i, 0) == 8) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
        }
        // The queue length is looked at only after the join: while producers still run, a moment
        // with an empty queue would end the measurement early.
        for (auto& p : producers) p.join();
        while (logger->GetQueueLength() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        g_loggerSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        // The logger is stopped and released before the directory that holds its log file is
        // removed.
        logger->Stop(false);
        logger->Release();
        RemoveTree(dir);
        state.ResumeTiming();
    }
    state.counters["lines_per_s"] = kLines / g_loggerSeconds;
}

void BM_FwriteFlushFloor(benchmark::State& state) {
    // The same bytes the logger writes: each line in the log-line layout, UTF-8,
    // CR LF.
    std::vector<std::string> lines;
    // All lines are formatted before the clock starts, so the floor holds the cost of writing and
    // flushing only.
    lines.reserve(kLines);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            vl::VLStringWCHAR message;
            vl::FormatWString(message, u"TM: Worker %d - %ls #%d completed, Result = %d.", t,
                              vl::VLStringWCHAR(u"synchronization of policy"), i, 0);
            // The format and arguments match those of the producers. The other values are
            // constants, so only t and i vary between lines.
            lines.push_back(
                vl::WStringToUTF8(vl::FormatLogLine(1, 0, 1709294400, 5, 1, 12345, 12346, message)) + "\r\n");
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = MakeTempDir();
        const std::string path = dir + "/floor.log";
        std::FILE* f = std::fopen(path.c_str(), "ab");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& line : lines) {
            std::fwrite(line.data(), 1, line.size(), f);
            // Flushing after each line hands it to the system separately; without this stdio would
            // gather many lines into one write and the floor would no longer match the logger's
            // flush per line.
            std::fflush(f);
        }
        g_floorSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        std::fclose(f);
        RemoveTree(dir);
        state.ResumeTiming();
    }
    state.counters["lines_per_s"] = kLines / g_floorSeconds;
}

// One iteration is already the full 200,000 lines, so the library must not choose a count of its
// own. Real time is used because the logger's work happens on other threads, which the main
// thread's CPU time would miss.
BENCHMARK(BM_FwriteFlushFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoggerEightThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Skipped when a command-line filter left one benchmark out. The ratio is the logger's time
    // over the floor's: 0.5 s against 0.2 s prints 2.50x, and lower is better.
    if (g_loggerSeconds > 0 && g_floorSeconds > 0) {
        std::printf(
            "logger: %.0f lines/s, fwrite+fflush floor: %.0f lines/s, ratio (floor/logger time): %.2fx (goal "
            "<= 3x)\n",
            kLines / g_loggerSeconds, kLines / g_floorSeconds, g_loggerSeconds / g_floorSeconds);
    }
    return 0;
}
