// Inserting small rows through the statement runner (its connection's cached
// statement, parameters bound as text, one log line per statement) beside the
// sqlite3 C API with one prepared statement, on the same kind of file with the
// same PRAGMAs; all commit every 1,000 rows. A third run prepares every
// statement through the C API: the floor of a layer that prepares per call.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/core/vl_string.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_connection.h"
#include "engine/core/sql/sql_query.h"

namespace {

// kRows must stay a multiple of kBatch. A commit is issued only on a batch's last row, so a
// partial last batch would never be committed. With 100,000 and 1,000 a run has 100 transactions,
// the first covering rows 0 to 999 and the last ending at row 99,999.
constexpr int kRows = 100000;
constexpr int kBatch = 1000;

// Gives the engine its configuration, default-constructed, when the SQL layer is used outside the
// full program. Only BM_SQLQueryInsert installs it.
class BenchGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::QVConfig m_xConfig;
};

std::filesystem::path TempDir() {
    char tmpl[] = "/tmp/qv_sql_bench_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. The
    // return copies it into a path, and each caller removes the folder itself.
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return tmpl;
}

// A fresh database with the table, made through the SQL layer.
std::u16string MakeDatabase(const std::filesystem::path& dir) {
    const std::u16string sFile = vl::UTF8ToWString((dir / "bench.db").string());
    // Drops the previous iteration's file, so every iteration inserts into an empty table. On the
    // first iteration there is nothing to remove, which is not an error.
    std::filesystem::remove(dir / "bench.db");
    vl::sql::SQLConnection* pConnection = nullptr;
    bool bCreated = false;
    if (vl::sql::CreateConnection(u"", u"", u"", u"sqlite", 0, sFile, pConnection, true, bCreated) != 0)
        std::abort();
    vl::sql::SQLResult* pResult =
        pConnection->Exec(u"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER NOT NULL)");
    if (!pResult->IsSuccess()) std::abort();
    // The result came from this connection, so it is handed back before the connection is deleted.
    // The timed code then opens the file by itself.
    pConnection->ReleaseResult(pResult);
    delete pConnection;
    return sFile;
}

void BM_SQLQueryInsert(benchmark::State& state) {
    const auto dir = TempDir();
    BenchGlobals xGlobals;
    // The engine now holds a pointer to a local object, so it has to be cleared again before this
    // function returns.
    vl::qv::engine::SetGlobalState(&xGlobals);
    for (auto _ : state) {
        // Creating the database stays off the clock here and in RunCApi. Opening the file is on
        // the clock in both.
        state.PauseTiming();
        const std::u16string sFile = MakeDatabase(dir);
        state.ResumeTiming();
        // Lives for one iteration, so its set-up and teardown are timed, as open and close are in
        // RunCApi, and it is gone before MakeDatabase removes the file.
        vl::sql::SQLQuery xQuery;
        xQuery.SetDatabaseFileSpec(sFile);
        for (int i = 0; i < kRows; ++i) {
            // Opens a transaction at rows 0, 1,000, 2,000 and so on; the matching commit below
            // falls on rows 999, 1,999, 2,999.
            if (i % kBatch == 0 && xQuery.BeginTransaction() != 0) std::abort();
            vl::sql::SQLParamList xParams{vl::CXMLPropertyValue(u"user name"),
                                          vl::CXMLPropertyValue(static_cast<std::int32_t>(i))};
            if (xQuery.ExecuteNonQuery(u"INSERT INTO t (name, n) VALUES (?, ?)", xParams) != 0) std::abort();
            if (i % kBatch == kBatch - 1 && xQuery.EndTransaction(true) != 0) std::abort();
        }
    }
    vl::qv::engine::SetGlobalState(nullptr);
    std::filesystem::remove_all(dir);
    // One iteration is kRows inserts, so the items per second in the table are rows per second.
    state.SetItemsProcessed(state.iterations() * kRows);
}

sqlite3* OpenForBench(const std::u16string& sFile) {
    sqlite3* pDb = nullptr;
    if (sqlite3_open_v2(vl::WStringToUTF8(sFile).c_str(), &pDb,
                        vl::sql::SQLConnectionSQLite::OPEN_FLAGS_EXISTING, nullptr) != SQLITE_OK) {
        std::abort();
    }
    // These settings belong to the connection and are therefore repeated after each open. Several
    // of them change what a commit costs, so they must match those of the SQL layer or the ratio
    // compares settings instead of code.
    sqlite3_exec(pDb,
                 "PRAGMA foreign_keys = ON; PRAGMA synchronous = 1; PRAGMA temp_store = 2; "
                 "PRAGMA journal_mode = PERSIST; PRAGMA cache_size = 100000",
                 nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(pDb, 1000);
    return pDb;
}

// bPreparePerRow: the floor of a layer that prepares every statement anew.
void RunCApi(benchmark::State& state, bool bPreparePerRow) {
    const auto dir = TempDir();
    const std::u16string sSQL = u"INSERT INTO t (name, n) VALUES (?, ?)";
    const std::u16string sName = u"user name";
    for (auto _ : state) {
        state.PauseTiming();
        const std::u16string sFile = MakeDatabase(dir);
        state.ResumeTiming();
        sqlite3* pDb = OpenForBench(sFile);
        sqlite3_stmt* pInsert = nullptr;
        for (int i = 0; i < kRows; ++i) {
            if (i % kBatch == 0) sqlite3_exec(pDb, "begin transaction", nullptr, nullptr, nullptr);
            // A null pInsert is what triggers a prepare: once per iteration when the statement is
            // kept, on every row when bPreparePerRow sets it back to null below. The length is in
            // bytes, two per UTF-16 unit, so the 37 characters give 74.
            if (pInsert == nullptr &&
                sqlite3_prepare16_v2(pDb, sSQL.data(), static_cast<int>(sSQL.size() * 2), &pInsert,
                                     nullptr) != SQLITE_OK) {
                std::abort();
            }
            // The number is bound as text to match the SQL layer's binding. The column's INTEGER
            // affinity turns it back into an integer when stored.
            const std::u16string sN = vl::UTF8ToWString(std::to_string(i));
            // SQLITE_TRANSIENT makes SQLite take its own copy. The kept statement holds its
            // bindings beyond the row, while sN below is destroyed at the row's end.
            sqlite3_bind_text16(pInsert, 1, sName.data(), static_cast<int>(sName.size() * 2),
                                SQLITE_TRANSIENT);
            sqlite3_bind_text16(pInsert, 2, sN.data(), static_cast<int>(sN.size() * 2), SQLITE_TRANSIENT);
            if (sqlite3_step(pInsert) != SQLITE_DONE) std::abort();
            if (bPreparePerRow) {
                sqlite3_finalize(pInsert);
                pInsert = nullptr;
            } else {
                // A statement that has been stepped must be reset before it accepts new bindings.
                // This also ends its execution before the commit below.
                sqlite3_reset(pInsert);
            }
            if (i % kBatch == kBatch - 1 &&
                sqlite3_exec(pDb, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
                std::abort();
            }
        }
        // Does nothing for the null pointer left by the per-row mode. The kept statement has to go
        // first, because sqlite3_close refuses to close a connection with unfinalized statements.
        sqlite3_finalize(pInsert);
        sqlite3_close(pDb);
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SQLiteCApiInsert(benchmark::State& state) {
    RunCApi(state, false);
}
void BM_SQLiteCApiPreparePerRow(benchmark::State& state) {
    RunCApi(state, true);
}

// Repetitions run interleaved (see main) and the ratios compare the best run of
// each, so that a burst of load on a shared machine does not land on one side.
constexpr int kRepetitions = 5;
// Wall-clock time drives the measurement because commits wait for the file system, which CPU time
// alone would not show.
BENCHMARK(BM_SQLQueryInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_SQLiteCApiInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_SQLiteCApiPreparePerRow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions);

// Keeps the best rows per second (wall clock and CPU) of each benchmark's runs
// for the closing ratios.
struct Rate {
    double real = 0;
    double cpu = 0;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Repetitions also produce aggregate rows such as mean and standard deviation, which
            // are not measurements. Skipping zero times keeps the divisions below defined.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.real_accumulated_time <= 0 ||
                run.cpu_accumulated_time <= 0) {
                continue;
            }
            // The accumulated times are seconds over all iterations of the run, so the rows are
            // totalled the same way: 2 iterations in 0.5 s are 200,000 rows, or 400,000 rows/s.
            const double rows = static_cast<double>(kRows) * static_cast<double>(run.iterations);
            // The bare function name leaves out suffixes such as the repetition count, so all
            // repetitions share one entry and PrintRatio can look it up by the plain name.
            Rate& best = m_rates[run.run_name.function_name];
            // The two maxima are kept separately and may come from different repetitions.
            best.real = std::max(best.real, rows / run.real_accumulated_time);
            best.cpu = std::max(best.cpu, rows / run.cpu_accumulated_time);
        }
    }
    std::map<std::string, Rate> m_rates;
};

void PrintRatio(const RatioReporter& reporter, const char* name, const char* peer, const char* label) {
    const auto a = reporter.m_rates.find(name);
    const auto b = reporter.m_rates.find(peer);
    // A benchmark left out by a filter on the command line has no entry, and its ratio is then not
    // printed. A ratio above 1 means SQLQuery was faster: 300,000 against 400,000 rows/s prints
    // 0.75x.
    if (a == reporter.m_rates.end() || b == reporter.m_rates.end()) return;
    std::printf("%s: SQLQuery %.0f rows/s vs %.0f rows/s = %.2fx (CPU time: %.0f vs %.0f rows/s = %.2fx)\n",
                label, a->second.real, b->second.real, a->second.real / b->second.real, a->second.cpu,
                b->second.cpu, a->second.cpu / b->second.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    // Interleaved repetitions unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Placed directly after the program name, so the same flag given by the user is parsed later
    // and wins.
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    // Taken only after the insert, which may have moved the vector's storage.
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left beyond the program
    // name is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatio(reporter, "BM_SQLQueryInsert", "BM_SQLiteCApiInsert",
               "against the C API with one prepared statement");
    PrintRatio(reporter, "BM_SQLQueryInsert", "BM_SQLiteCApiPreparePerRow",
               "against the C API preparing every statement");
    return 0;
}
