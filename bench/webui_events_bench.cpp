// Events.html for 20,000 transactions: the page body as the engine builds it
// (the event processor's event list on a real dbase.db, one event object per
// row, the display names read once) beside its floor, the same rows read with
// one prepared SELECT through the sqlite3 C API and written into the same
// HTML by plain code; and the event list's filtered and paged queries over
// the same rows against the same SELECT and elements by plain code. Each
// iteration runs both sides; the counters give both times and their ratio
// (goal: at most 3).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "engine/core/db/qv_databases.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/webui/qv_ui_event_list.h"
#include "engine/webui/qv_ui_event_pages.h"
#include "engine/webui/qv_ui_page_context.h"

namespace {

// This count sets how many rows MakeDatabase inserts and is what BM_EventsPage checks the floor's
// row count against.
constexpr int kRows = 20000;
const char16_t* const kPage =
    u"<table><tbody><Events/></tbody></table><p <ShowIfNone/>>none</p><p <HideIfNone/>>"
    u"<EventCount/></p>";

// The global state the engine code looks things up in while a benchmark runs. Both processor
// getters return the same object, and the pointer is set by CompareSides only for the lifetime of
// its local processor, so both return null while the database is being made.
class BenchGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::EventProcessing* GetEventProcessing() override { return m_pProcessor; }
    vl::qv::engine::EventProcessor* GetEventProcessor() override { return m_pProcessor; }
    vl::qv::engine::QVConfig m_xConfig;
    vl::qv::engine::EventProcessor* m_pProcessor = nullptr;
};

// Aborts the whole program, so a run in which either side failed prints no figures for that
// benchmark.
[[noreturn]] void Fail(const char* pszWhat) {
    std::fprintf(stderr, "webui_events_bench: %s\n", pszWhat);
    std::abort();
}

void Exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
}

// A dbase.db from the shipped script with kRows transactions.
std::filesystem::path MakeDatabase(BenchGlobals& xGlobals) {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/qv_events_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fail("no temporary folder");
    const std::filesystem::path dir = tmpl;
    vl::qv::engine::QVConfig& xConfig = xGlobals.m_xConfig;
    xConfig.SetDatabasePath(vl::UTF8ToWString(dir.string()));
    xConfig.SetDataPath(vl::UTF8ToWString(dir.string()));
    // With the name cleared, GetMainDatabaseFileSpec has to give dbase.db in this folder, because
    // the sqlite3_open below and both floors open that name. If the two differed, sqlite3_open
    // would create an empty file and the first INSERT would abort the run.
    xConfig.m_sMainDBName.clear();
    xConfig.m_sStringsDBName = vl::UTF8ToWString(QV_STRINGS_DB);
    xConfig.m_nWorkerThreadCount = 0;
    vl::VLLogHandle xLog(2, u"Engine Globals");
    vl::qv::engine::QVDatabaseGlobals xDb{xConfig, u"", xLog};
    if (vl::qv::engine::OpenDatabase(u"sqlite", xConfig.GetMainDatabaseFileSpec(), xDb, u"", 0, u"", u"",
                                     vl::UTF8ToWString(QV_SOURCE_DIR "/engine/core/sql/dbase_DDL.sql"),
                                     vl::qv::engine::kMainDatabaseRevision) != 0)
        Fail("the main database cannot be made");
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "dbase.db").c_str(), &db) != SQLITE_OK) Fail("dbase.db cannot be opened");
    // One transaction around all the inserts makes them cost a single commit; without it SQLite
    // would commit each of the 20,000 rows by itself.
    Exec(db, "BEGIN");
    const int kTypes[] = {1, 2, 4, 5, 200};
    // Type, state and source cycle with different periods (5, 3 and 4), so each filter selects a
    // mix of the other columns. Row 7, for example, gets type 4, state 1, time 1700000007 and
    // source Monitor. The ampersand in every name makes both sides do real escaping, and a
    // next_eligible_time of 0 means no event is ever deferred.
    for (int i = 0; i < kRows; ++i) {
        Exec(
            db,
            "INSERT INTO transactions (event_type, object_guid, object_fdn, object_type, event_trigger_time, "
            "next_eligible_time, state, event_source) VALUES (" +
                std::to_string(kTypes[i % 5]) + ", '{G" + std::to_string(i) + "}', 'CN=User " +
                std::to_string(i) + " & Co,OU=Sales,DC=qvtest,DC=lan', 1, " + std::to_string(1700000000 + i) +
                ", 0, " + std::to_string(i % 3) + ", '" + (i % 4 == 0 ? "Engine" : "Monitor") + "')");
    }
    Exec(db, "COMMIT");
    sqlite3_close(db);
    return dir;
}

// A NULL column becomes an empty text. The pointer from sqlite3_column_text is valid only until
// the statement is stepped or finalized, so it is converted at once.
std::u16string Text(sqlite3_stmt* st, int i) {
    const unsigned char* p = sqlite3_column_text(st, i);
    return vl::UTF8ToWString(p != nullptr ? reinterpret_cast<const char*>(p) : "");
}

// The floor: one prepared SELECT, the names read once, plain HTML.
std::size_t FloorPage(const std::filesystem::path& dir, std::u16string& sBody) {
    // Both name tables are read into maps before the rows, so a row costs two look-ups and no
    // further query. States are keyed by type and state together, since the same state number may
    // have another name under another type.
    std::map<int, std::u16string> xTypes;
    std::map<std::pair<int, int>, std::u16string> xStates;
    sqlite3* db = nullptr;
    if (sqlite3_open(QV_STRINGS_DB, &db) != SQLITE_OK) Fail("the strings database cannot be opened");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT event_type, type_string FROM event_types", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) xTypes[sqlite3_column_int(st, 0)] = Text(st, 1);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT event_type, event_state, state_string FROM event_states", -1, &st,
                       nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        xStates[{sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)}] = Text(st, 2);
    sqlite3_finalize(st);
    sqlite3_close(db);

    if (sqlite3_open((dir / "dbase.db").c_str(), &db) != SQLITE_OK) Fail("dbase.db cannot be opened");
    // ORDER BY id gives the rows a fixed order; the two pages are compared as whole texts, so a
    // different order would count as a difference.
    sqlite3_prepare_v2(
        db, "SELECT id, event_type, state, event_trigger_time, object_fdn FROM transactions ORDER BY id", -1,
        &st, nullptr);
    std::u16string sRows, s;
    std::size_t n = 0;
    // The two offsets are read once, ahead of the loop; for each row only the choice between them
    // is left.
    const std::int64_t nStandard = vl::GetLocalTimeOffset(false), nDaylight = vl::GetLocalTimeOffset(true);
    while (sqlite3_step(st) == SQLITE_ROW) {
        // The row's index from 0 becomes the checkbox's name and the number in its id, which the
        // labels of the same row refer to. The transaction's own id is only the checkbox's value
        // and the first label's text.
        const int i = static_cast<int>(n);
        const long long nID = sqlite3_column_int64(st, 0);
        const int nType = sqlite3_column_int(st, 1), nState = sqlite3_column_int(st, 2);
        const std::int64_t nTrigger = sqlite3_column_int64(st, 3);
        sRows += n % 2 == 0 ? u"<tr class=\"d0\">" : u"<tr class=\"d1\">";
        sRows += vl::FormatWString(
            s, u"<td><input type=\"checkbox\" name=\"%d\" id=\"id_%d\" value=\"%lld\"></td>", i, i, nID);
        sRows += u"<td>&nbsp;</td>";
        sRows += vl::FormatWString(s, u"<td><label for='id_%d'>%lld</label></td>", i, nID);
        // Adding the local offset and then formatting as UTC prints local time. The offset is
        // chosen by the event's own date, not today's, so a summer event keeps summer time when
        // the page is built in winter. A type or state missing from the maps gives an empty cell,
        // because operator[] inserts an empty string.
        const std::u16string xCells[] = {
            xTypes[nType], xStates[{nType, nState}],
            vl::FormatTimeUTC(nTrigger + (vl::IsDaylightTime(nTrigger) ? nDaylight : nStandard),
                              u"%b %d %Y %H:%M:%S"),
            Text(st, 4)};
        for (const std::u16string& sCell : xCells)
            sRows += vl::FormatWString(s, u"<td><label for='id_%d'>%ls</label></td>", i,
                                       vl::qv::ui::HTMLEscapeText(sCell));
        sRows += u"</tr>\n";
        ++n;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    sBody = kPage;
    // The attribute hides the element when its argument is true: with 20,000 rows the "none"
    // paragraph is hidden and the count paragraph is shown.
    vl::qv::ui::ReplaceAll(u"<ShowIfNone/>", vl::qv::ui::HiddenAttribute(n != 0), sBody);
    vl::qv::ui::ReplaceAll(u"<HideIfNone/>", vl::qv::ui::HiddenAttribute(n == 0), sBody);
    vl::qv::ui::ReplaceAllWithNumber(u"<EventCount/>", sBody, n);
    // The rows go in last, so the replacements above search only the short page and not the text
    // of 20,000 rows.
    vl::qv::ui::ReplaceAll(u"<Events/>", sRows, sBody);
    return n;
}

// Runs both sides on one new database: an untimed round first (the file
// cache and the heap warm for both, as in the long-running engine), then the
// timed rounds; each round's two texts must be equal. Engine(processor,
// globals) and Floor(folder, event count) give the texts.
template <class EngineSide, class FloorSide>
void CompareSides(benchmark::State& state, const EngineSide& Engine, const FloorSide& Floor) {
    // Both sides on a warm heap: with glibc's sliding thresholds, whichever
    // side frees a large block first decides whether the other's growing
    // text is mapped afresh (page faults) or comes from the heap, which moved
    // either side's time by half.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Up to 1 GiB of freed memory at the top of the heap stays with the process, so the texts
    // freed in one round serve the next without new page faults. Setting these thresholds by hand
    // also stops glibc from adjusting them.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    BenchGlobals xGlobals;
    vl::qv::engine::SetGlobalState(&xGlobals);
    const auto dir = MakeDatabase(xGlobals);
    {
        // The inner block ends the processor's life before the global state is cleared and the
        // folder with its open database is removed. The pointer in the globals is set after
        // construction and cleared before destruction.
        vl::qv::engine::EventProcessor xProcessor;
        xGlobals.m_pProcessor = &xProcessor;
        std::size_t nEvents = 0;
        double e = 0, f = 0;
        // One round runs the engine, then the floor, and leaves their seconds in e and f,
        // overwriting those of the round before. The comparison lies outside both timed spans, so
        // its cost counts for neither side.
        const auto Round = [&] {
            auto t0 = std::chrono::steady_clock::now();
            const std::u16string sEngine = Engine(xProcessor, xGlobals);
            e = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            t0 = std::chrono::steady_clock::now();
            const std::u16string sFloor = Floor(dir, nEvents);
            f = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (sEngine != sFloor) Fail("the engine's text differs from the floor's");
        };
        Round();
        double dEngine = 0, dFloor = 0;
        for (auto _ : state) {
            Round();
            dEngine += e;
            dFloor += f;
            // Only the engine's time is reported as the benchmark's own time; the floor's shows up
            // in the counters alone.
            state.SetIterationTime(e);
        }
        const double n = static_cast<double>(state.iterations());
        state.counters["events"] = static_cast<double>(nEvents);
        state.counters["engine_ms"] = dEngine / n * 1000;
        state.counters["floor_ms"] = dFloor / n * 1000;
        // The ratio is taken from the totals, not averaged over the rounds. With 5 iterations,
        // 0.30 s for the engine and 0.15 s for the floor give 60 ms, 30 ms and a ratio of 2.
        state.counters["ratio"] = dEngine / dFloor;
        xGlobals.m_pProcessor = nullptr;
    }
    vl::qv::engine::SetGlobalState(nullptr);
    std::filesystem::remove_all(dir);
}

void BM_EventsPage(benchmark::State& state) {
    CompareSides(
        state,
        [](vl::qv::engine::EventProcessor& xProcessor, BenchGlobals& xGlobals) {
            std::u16string sBody;
            // The strings database is the one MakeDatabase put into the configuration, the same
            // file FloorPage opens, so both sides show the same names.
            if (vl::qv::ui::BuildEventsPageBody(kPage, xProcessor,
                                                xGlobals.m_xConfig.GetStringsDatabaseFileSpec(), sBody) != 0)
                Fail("the engine's page failed");
            return sBody;
        },
        [](const std::filesystem::path& dir, std::size_t& nEvents) {
            std::u16string sBody;
            nEvents = FloorPage(dir, sBody);
            // FloorPage's loop ends on any result other than a row, an error included, so the
            // count is what tells a full read from one cut short.
            if (nEvents != kRows) Fail("the floor did not read every row");
            return sBody;
        });
}

// The event list's queries over the same rows (filter, page, order as the
// browser's script sends them), each event's element list as the task writes
// it, beside the same SELECT by the sqlite3 C API and the same elements by
// plain code.
struct ListCase {
    const char* pszName;
    const char16_t* pszWhere;
    std::int64_t nParam1, nParam2;  // bound as numbers; -1: none
    const char16_t* pszText;        // bound as text when not null (after the numbers)
    // A limit of -1 means no paging: FloorList then leaves out both LIMIT and OFFSET.
    std::int64_t nLimit, nOffset;
    const char16_t* pszOrderBy;
};
// Of the 20,000 rows, "state" selects 6,667, "date" 10,000 (the upper bound is exclusive) and
// "monitor" 15,000. The last case has 6,666 matches, skips 5,000 of them and returns 50, so it
// measures the cost of a deep offset rather than of writing elements.
const ListCase kListCases[] = {
    {"state", u"state = ?", 1, -1, nullptr, -1, 0, u""},
    {"date", u"event_trigger_time >= ? AND event_trigger_time < ?", 1700005000, 1700015000, nullptr, -1, 0,
     u""},
    {"monitor", u"event_source = ?", -1, -1, u"Monitor", -1, 0, u""},
    {"state_page_deep", u"state = ?", 2, -1, nullptr, 50, 5000, u"id DESC"},
};

// Opens and closes its own connection on every call, so that cost is part of the floor's time. The
// elements must match MakeEventXML's character for character, in the same order, or CompareSides
// aborts.
std::u16string FloorList(const std::filesystem::path& dir, const ListCase& c, std::size_t& nEvents) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "dbase.db").c_str(), &db) != SQLITE_OK) Fail("dbase.db cannot be opened");
    std::string sSQL =
        "SELECT id, next_eligible_time, object_fdn, event_trigger_time, event_type, state, try_count, "
        "dependent_transaction_id FROM transactions WHERE " +
        vl::WStringToUTF8(c.pszWhere) + " ORDER BY " +
        (*c.pszOrderBy != 0 ? vl::WStringToUTF8(c.pszOrderBy) : std::string("id"));
    if (c.nLimit > 0) sSQL += " LIMIT " + std::to_string(c.nLimit) + " OFFSET " + std::to_string(c.nOffset);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sSQL.c_str(), -1, &st, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    // Placeholders are numbered from 1, and a skipped number takes no place: in the "monitor" case
    // both numbers are -1, so the text is bound to the first placeholder.
    int nBind = 1;
    for (std::int64_t n : {c.nParam1, c.nParam2})
        if (n >= 0) sqlite3_bind_int64(st, nBind++, n);
    const std::string sText = c.pszText != nullptr ? vl::WStringToUTF8(c.pszText) : std::string();
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so sText has to live until the
    // statement is finalized.
    if (c.pszText != nullptr) sqlite3_bind_text(st, nBind, sText.c_str(), -1, SQLITE_STATIC);
    // The clock is read once for the whole list. As every row has a next_eligible_time of 0,
    // Deferred comes out as 0 whatever the time is, and the two sides cannot differ by running at
    // different moments.
    const std::int64_t nNow = vl::GetTime();
    std::u16string sOut, s;
    nEvents = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto Int = [&](int i) { return static_cast<long long>(sqlite3_column_int64(st, i)); };
        vl::FormatWString(s, u"<TransactionID>%lld</TransactionID><Deferred>%d</Deferred>", Int(0),
                          nNow < Int(1) ? 1 : 0);
        sOut += s;
        sOut += vl::PutXMLElementString(Text(st, 2), u"ObjectFDN", true);
        // The indexes follow the SELECT's column order, 3 being the trigger time and 1 the next
        // eligible time. A NULL dependent id is written as -1. The last three elements are
        // constants, which have to agree with what the engine writes for events that are only
        // listed.
        vl::FormatWString(s,
                          u"<EventTriggerTime>%llu</EventTriggerTime><NextProcessTime>%llu</NextProcessTime>"
                          u"<EventType>%d</EventType><CurrentState>%d</CurrentState><TryCount>%lld</TryCount>"
                          u"<DependentTransactionID>%lld</DependentTransactionID><LastError>0</LastError>"
                          u"<Active>0</Active><VLStatus>0</VLStatus>",
                          static_cast<unsigned long long>(Int(3)), static_cast<unsigned long long>(Int(1)),
                          static_cast<int>(Int(4)), static_cast<int>(Int(5)), Int(6),
                          sqlite3_column_type(st, 7) == SQLITE_NULL ? -1LL : Int(7));
        sOut += s;
        ++nEvents;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return sOut;
}

std::u16string EngineList(vl::qv::engine::EventProcessor& xProcessor, vl::qv::engine::QVGlobalState& xGlobals,
                          const ListCase& c) {
    // The parameters are built in the order FloorList binds them, numbers first and then the text,
    // because the same WHERE clause serves both.
    vl::sql::SQLParamList xParams;
    for (std::int64_t n : {c.nParam1, c.nParam2})
        if (n >= 0) xParams.push_back(vl::CXMLPropertyValue(n));
    if (c.pszText != nullptr) xParams.push_back(vl::CXMLPropertyValue(std::u16string(c.pszText)));
    vl::qv::engine::EventListQuery* pQuery = nullptr;
    if (xProcessor.OpenEventListQuery(c.pszWhere, c.nLimit, c.nOffset, c.pszOrderBy, xParams, pQuery) != 0)
        Fail("the engine's list query failed");
    std::u16string sOut, s;
    vl::VLResult r = 0;
    vl::qv::event::VLEventRef xEvent;
    // Any nonzero result ends the loop, the normal end of the rows as well as an error. The result
    // is kept across closing the query, and the check below tells the two apart.
    while ((r = xProcessor.GetNextEventFromQuery(pQuery, xEvent)) == 0) {
        vl::qv::ui::MakeEventXML(r, xGlobals, xEvent, false, s);
        sOut += s;
    }
    xProcessor.CloseEventListQuery(pQuery);
    if (r != vl::sql::SQL_NO_MORE_ROWS) Fail("the engine's list stopped early");
    return sOut;
}

void BM_EventList(benchmark::State& state) {
    // The argument is an index into kListCases, and the label puts the case's name beside it in
    // the output. The reference stays valid for the lambdas because the array is static.
    const ListCase& c = kListCases[state.range(0)];
    state.SetLabel(c.pszName);
    CompareSides(
        state,
        [&c](vl::qv::engine::EventProcessor& xProcessor, BenchGlobals& xGlobals) {
            return EngineList(xProcessor, xGlobals, c);
        },
        [&c](const std::filesystem::path& dir, std::size_t& nEvents) { return FloorList(dir, c, nEvents); });
}

}  // namespace

// DenseRange includes its upper end, hence the 1 taken off: four cases give the arguments 0 to 3,
// and a case added to the array is run without a change here. UseManualTime makes the library use
// the time given to SetIterationTime.
BENCHMARK(BM_EventList)
    ->DenseRange(0, static_cast<int>(std::size(kListCases)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_EventsPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_MAIN();
