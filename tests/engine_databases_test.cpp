// The engine databases on real SQLite files: creation from the shipped schema
// scripts, the version check, the upgrades from every older revision, and the
// schema behaviour the policy, scheduler and event code rely on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/core/vl_string.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_config.h"
#include "engine/core/db/qv_databases.h"
#include "engine/core/sql/sql_connection.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::engine::QVDatabaseGlobals;
using vl::sql::SQLConnection;
using vl::sql::SQLRowList;

namespace fs = std::filesystem;

// Each fixture test works in a temporary folder with its own copies of the schema and upgrade
// scripts, so a script can be broken or removed without touching the source tree. Open runs the
// engine's OpenDatabase and captures its log, while RunSQL, Rows, Schema and Info prepare and
// inspect the same files through the plain SQLite API, independently of the engine.
// EngineSchemaTest adds a connection of the engine's SQL layer over a seeded main database. The
// last tests turn to the built strings database and change only a copy of it.
const fs::path kScriptDir = fs::path(QV_SOURCE_DIR) / "engine/core/sql";

// Selects the file name, the schema script and the expected revision together, in File, Open and
// FreshSchema.
enum class Db { Main, ECache };

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up only
// in later checks.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content. The stream closes on return, so the text is on disk before the
// engine reads the script.
void WriteText(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// Runs SQL on a file with the plain SQLite API (fixtures, inspection).
void RunSQL(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec runs all statements in the text in turn and stops at the first that fails, so
    // one string can hold a complete schema script.
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    // err stays null when the script succeeds, and sqlite3_free accepts null.
    sqlite3_free(err);
    sqlite3_close(db);
}

// Every row of a query, each row as "a|b|c".
std::vector<std::string> Rows(const fs::path& file, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    // Opening read-only makes a missing file an error. The default open mode would create an empty
    // database, and later checks that the file does not exist would then go wrong.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite normally hands out a handle even when the open fails, and it has to be closed as
        // well.
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << file;
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) row += '|';
                const unsigned char* t = sqlite3_column_text(st, i);
                // SQL NULL is written as the word NULL, which keeps it apart from an empty text in
                // the joined row.
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            rows.push_back(row);
        }
    }
    // The statement is finalized before the close, because sqlite3_close refuses to close a
    // connection that still has statements. After a failed prepare st is null, which finalize
    // accepts.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// The schema as data: every sqlite_master entry (with its text, except for
// tables, whose text ALTER TABLE rewrites) and per table its columns, foreign
// keys and indexes.
std::vector<std::string> Schema(const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& e : Rows(file,
                              "SELECT type, name, tbl_name, CASE type WHEN 'table' THEN '' ELSE sql END "
                              "FROM sqlite_master ORDER BY type, name"))
        out.push_back("master " + e);
    for (const auto& t : Rows(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        for (const char* pragma : {"table_info", "foreign_key_list", "index_list"}) {
            for (const auto& r : Rows(file, std::string("PRAGMA ") + pragma + "('" + t + "')"))
                out.push_back(t + " " + pragma + " " + r);
        }
    }
    return out;
}

// Gives "version|revision", for example "1|13" for a current main database, and an empty string if
// info has no row.
std::string Info(const fs::path& file) {
    const auto rows = Rows(file, "SELECT version, revision FROM info");
    return rows.empty() ? "" : rows.front();
}

// Owns the temporary folder with config for the scripts and db for the databases. The tests reopen
// the same files through Open, so a test with several cases has to remove or restore what the case
// before left.
class EngineDatabasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_dbs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        fs::create_directories(m_dir / "config");
        fs::create_directories(m_dir / "db");
        for (const char16_t* name : vl::qv::engine::kDatabaseScripts) {
            const std::string s = vl::WStringToUTF8(name);
            fs::copy_file(kScriptDir / s, m_dir / "config" / s);
        }
        ASSERT_TRUE(m_config.SetDatabasePath(vl::UTF8ToWString((m_dir / "db").string())));
        m_config.m_sMainDBName.clear();
        // The tests look for lines at different levels, up to level 5 for the successful loading
        // of a script, so the handle's own level is set to debug.
        m_log.SetOwnLevel(vl::VL_LOG_LEVEL_DEBUG);
    }
    void TearDown() override {
        // With an error_code a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path File(Db db) const { return m_dir / "db" / (db == Db::Main ? "dbase.db" : "ecache.db"); }
    fs::path Script(const char16_t* name) const { return m_dir / "config" / vl::WStringToUTF8(name); }

    // OpenDatabase as the mainline calls it; the log lines are kept in m_logText.
    vl::VLResult Open(Db db, const VLStringWCHAR& sType = u"sqlite") {
        QVDatabaseGlobals xGlobals{m_config, vl::UTF8ToWString((m_dir / "config").string()), m_log};
        const bool bMain = db == Db::Main;
        // The log goes to stderr, which is captured around this one call. m_logText is replaced
        // each time, so Logged speaks of the latest Open only.
        testing::internal::CaptureStderr();
        const vl::VLResult nResult = vl::qv::engine::OpenDatabase(
            sType, vl::UTF8ToWString(File(db).string()), xGlobals, u"", 0, u"", u"",
            vl::UTF8ToWString(
                Script(bMain ? vl::qv::engine::kMainSchemaScript : vl::qv::engine::kECacheSchemaScript)
                    .string()),
            bMain ? vl::qv::engine::kMainDatabaseRevision : vl::qv::engine::kECacheDatabaseRevision);
        m_logText = testing::internal::GetCapturedStderr();
        return nResult;
    }

    // A captured line holds the text; with a level, at that level (the line
    // reads "02 <time> <bias> <level> <category> ...", category 2 here).
    bool Logged(const std::string& text, int level = 0) const {
        // A line with the text but at another level is passed over and the search continues. For
        // level 5 the line must also contain " 5 0002 ", the level followed by the four-digit
        // category.
        std::istringstream in(m_logText);
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) == std::string::npos) continue;
            if (level == 0 || line.find(std::string(" ").append(std::to_string(level)).append(" 0002 ")) !=
                                  std::string::npos)
                return true;
        }
        return false;
    }

    // The schema of a database freshly created from the shipped script.
    std::vector<std::string> FreshSchema(Db db) {
        // Reads the script from the source folder and not from config, so a copy broken by a test
        // does not affect the reference. The old spare file is removed because the script creates
        // its tables in an empty database.
        const fs::path spare = m_dir / "fresh.db";
        fs::remove(spare);
        RunSQL(spare, ReadText(kScriptDir / (db == Db::Main ? "dbase_DDL.sql" : "ecache_DDL.sql")));
        return Schema(spare);
    }

    fs::path m_dir;
    vl::qv::engine::QVConfig m_config;
    // Category 2 is what Logged expects as 0002; the two have to change together.
    vl::VLLogHandle m_log{2, u"Engine Globals"};
    std::string m_logText;
};

TEST_F(EngineDatabasesTest, NewDatabasesGetTheirSchema) {
    struct Case {
        Db db;
        const char* info;
        std::vector<std::string> objects;
    };
    // The list includes objects SQLite makes by itself: sqlite_autoindex_ds_objects_1 stands for a
    // uniqueness constraint on ds_objects, and sqlite_sequence appears once a table uses
    // AUTOINCREMENT.
    const Case cases[] = {
        {Db::Main,
         "1|13",
         {"table|info", "table|policies", "table|ds_objects", "table|policy_associations", "table|exceptions",
          "table|policy_query_targets", "table|schedules", "table|schema_attributes", "table|transactions",
          "index|ds_objects_fdn", "index|sqlite_autoindex_ds_objects_1", "index|transactions_object_guid",
          "index|transactions_dependent", "index|transactions_policy", "index|transactions_event_hash",
          "trigger|policies_delete_schedules", "view|policy_associations_view", "view|schedule_queue_view"}},
        {Db::ECache,
         "1|4",
         {"table|info", "table|transactions", "table|pending_events", "table|sqlite_sequence",
          "index|transactions_event_hash"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(File(c.db).filename().string());
        EXPECT_EQ(Open(c.db), 0);
        EXPECT_EQ(Info(File(c.db)), c.info);
        // Only the presence of the listed objects is checked, so an additional object in the
        // schema does not fail this test.
        const auto objects = Rows(File(c.db), "SELECT type || '|' || name FROM sqlite_master");
        for (const auto& o : c.objects)
            EXPECT_NE(std::find(objects.begin(), objects.end(), o), objects.end()) << o;
        EXPECT_TRUE(Logged("GL:  Loading database schema DDL file. result = '0'")) << m_logText;
        EXPECT_TRUE(Logged("GL:  Reading database schema version.  version = '1'  result = '0'"))
            << m_logText;

        // The next start finds the expected revision and changes nothing.
        const auto before = Schema(File(c.db));
        // The file now exists at the expected revision. The missing log line shows that the script
        // was not loaded again, and the equal schema shows that no upgrade step ran over it.
        EXPECT_EQ(Open(c.db), 0);
        EXPECT_FALSE(Logged("Loading database schema")) << m_logText;
        EXPECT_EQ(Schema(File(c.db)), before);
    }
}

// Database files are made 0640 with their journals; an existing file that
// everyone could read (an earlier engine's) is corrected at the next open.
TEST_F(EngineDatabasesTest, DatabaseFilesAreReadableByOwnerAndGroupOnly) {
    // Keeps only the read, write and execute bits for owner, group and others, so special bits do
    // not disturb the comparison.
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    const fs::perms k0640 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    // Under umask 022 an ordinary new file could be readable by everyone, so 0640 can only come
    // from the engine and not from the environment. The mask belongs to the whole process, so the
    // old one is kept for restoring at the end.
    const mode_t nOldMask = ::umask(022);
    for (Db db : {Db::Main, Db::ECache}) {
        SCOPED_TRACE(File(db).filename().string());
        ASSERT_EQ(Open(db), 0);
        EXPECT_EQ(mode(File(db)), k0640);
        // Which of these side files exist depends on the journal mode and on whether the database
        // was closed, so only those present are checked.
        for (const char* pszJournal : {"-wal", "-shm", "-journal"}) {
            const fs::path p = File(db).string() + pszJournal;
            if (fs::exists(p)) {
                EXPECT_EQ(mode(p), k0640) << p;
            }
        }
        // Sets 0664, so the next open has to take away both the group's write access and the read
        // access of others.
        fs::permissions(File(db), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::group_write | fs::perms::others_read);
        ASSERT_EQ(Open(db), 0);
        EXPECT_EQ(mode(File(db)), k0640);
    }
    ::umask(nOldMask);
}

// Each older revision ends equal to a fresh database with its rows kept. The
// scripts of earlier revisions are broken: they must not run.
TEST_F(EngineDatabasesTest, OlderRevisionsUpgradeToTheFreshSchema) {
    using vl::qv::engine::kECacheUpgrade301Script;
    using vl::qv::engine::kECacheUpgrade302Script;
    using vl::qv::engine::kMainUpgrade301Script;
    using vl::qv::engine::kMainUpgrade302Script;
    struct Case {
        Db db;
        const char* fixture;
        std::vector<const char16_t*> mustNotRun;
    };
    // Each upgrade script raises the revision by one step, the first main script from 10 to 11 and
    // the second from 11 to 12. A database at revision 11 must therefore skip the first, and one
    // at 12 must skip both.
    const Case cases[] = {
        {Db::Main, "dbase-rev10.sql", {}},
        {Db::Main, "dbase-rev11.sql", {kMainUpgrade301Script}},
        {Db::Main, "dbase-rev12.sql", {kMainUpgrade301Script, kMainUpgrade302Script}},
        {Db::ECache, "ecache-rev1.sql", {}},
        {Db::ECache, "ecache-rev2.sql", {kECacheUpgrade301Script}},
        {Db::ECache, "ecache-rev3.sql", {kECacheUpgrade301Script, kECacheUpgrade302Script}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Cases for the same database share one path, and the fixture script needs an empty file
        // to create its tables in.
        fs::remove(File(c.db));
        std::vector<std::string> saved;
        // If the engine ran one of these scripts, the text would be a syntax error and the open
        // would fail. The result 0 below thus proves that they were skipped.
        for (const char16_t* script : c.mustNotRun) {
            saved.push_back(ReadText(Script(script)));
            WriteText(Script(script), "THIS IS NOT SQL;");
        }
        RunSQL(File(c.db), ReadText(kScriptDir / "testdata" / c.fixture));

        EXPECT_EQ(Open(c.db), 0) << m_logText;
        // The scripts are put back before the checks, because the next case may have to run one
        // that was broken here.
        for (std::size_t i = 0; i < saved.size(); ++i) WriteText(Script(c.mustNotRun[i]), saved[i]);
        EXPECT_EQ(Info(File(c.db)), c.db == Db::Main ? "1|13" : "1|4");
        // The fresh schema comes straight from the creation script, so this fails when a change is
        // made there without the matching upgrade script, or the other way round.
        EXPECT_EQ(Schema(File(c.db)), FreshSchema(c.db));

        const fs::path f = File(c.db);
        if (c.db == Db::Main) {
            EXPECT_EQ(Rows(f, "SELECT id, name, weight FROM policies ORDER BY id"),
                      (std::vector<std::string>{"1|Sales|10", "2|Engineering|20"}));
            // Ids are never reused: the deleted policy 3 stays counted.
            EXPECT_EQ(Rows(f, "SELECT seq FROM sqlite_sequence WHERE name = 'policies'"),
                      std::vector<std::string>{"3"});
            // The gap between 2 and 5 has to survive: rows in other tables refer to these ids, so
            // an upgrade may not number them anew.
            EXPECT_EQ(Rows(f, "SELECT id FROM ds_objects ORDER BY id"),
                      (std::vector<std::string>{"1", "2", "5"}));
            // Orphans (policy 3, object 9) are dropped, everything else kept.
            EXPECT_EQ(Rows(f, "SELECT * FROM policy_associations ORDER BY id"),
                      (std::vector<std::string>{"1|1|1", "2|2|2"}));
            EXPECT_EQ(Rows(f, "SELECT * FROM exceptions ORDER BY policy_id"),
                      (std::vector<std::string>{"1|2|0", "2|1|1"}));
            EXPECT_EQ(Rows(f, "SELECT * FROM policy_query_targets ORDER BY policy_id"),
                      (std::vector<std::string>{"1|5", "2|5"}));
            // Schedule 6 has the policy id -1, which names no policy. It is kept, unlike the
            // orphans in the relation tables.
            EXPECT_EQ(
                Rows(f, "SELECT id, enabled, next_run, policy_id, in_progress FROM schedules ORDER BY id"),
                (std::vector<std::string>{"4|1|1800000000|1|0", "6|1|1800003600|-1|0"}));
            EXPECT_EQ(Rows(f, "SELECT * FROM schema_attributes"),
                      std::vector<std::string>{"user|department|Department"});
            EXPECT_EQ(Rows(f,
                           "SELECT id, event_type, object_guid, state, object_id, policy_id, "
                           "dependent_transaction_id FROM transactions ORDER BY id"),
                      (std::vector<std::string>{"3|1|{aa}|1|NULL|NULL|NULL", "5|4|{bb}|0|2|1|3",
                                                "9|2|{cc}|2|NULL|NULL|NULL"}));
            EXPECT_EQ(Rows(f, "SELECT seq FROM sqlite_sequence WHERE name = 'transactions'"),
                      std::vector<std::string>{"9"});
        } else {
            EXPECT_EQ(Rows(f, "SELECT id, event_type, object_guid FROM transactions ORDER BY id"),
                      (std::vector<std::string>{"3|1|{aa}", "8|2|{bb}"}));
            // Among these fixtures only ecache-rev3.sql comes with pending rows. The earlier ones
            // must end with the table present and empty.
            const bool bHasPending = std::string(c.fixture) == "ecache-rev3.sql";
            EXPECT_EQ(Rows(f, "SELECT id FROM pending_events ORDER BY id"),
                      (bHasPending ? std::vector<std::string>{"4", "7"} : std::vector<std::string>{}));
            // A pending request's id is never given again, not even after the
            // highest row is deleted.
            RunSQL(f,
                   "DELETE FROM pending_events WHERE id = 7; INSERT INTO pending_events (eventdata) VALUES "
                   "('x');");
            // With 4 and 7 stored, deleting 7 and inserting gives 8, because the sequence
            // remembers 7. A plain rowid would continue from the remaining 4 and give 5. Without
            // earlier rows the first id is 1.
            EXPECT_EQ(Rows(f, "SELECT MAX(id) FROM pending_events"),
                      std::vector<std::string>{bHasPending ? "8" : "1"});
        }
    }
}

// A failing upgrade script leaves the database at the revision before it,
// with its rows; the chain stops there.
TEST_F(EngineDatabasesTest, FailedUpgradeKeepsThePreviousRevision) {
    struct Case {
        const char16_t* broken;
        const char* info;
    };
    // A break in the first script leaves revision 10. A break in the second leaves 11, which shows
    // that the first step was committed on its own before the second began.
    const Case cases[] = {
        {vl::qv::engine::kMainUpgrade301Script, "1|10"},
        {vl::qv::engine::kMainUpgrade302Script, "1|11"},
    };
    // The ALTER TABLE is valid and takes effect before the INSERT fails. The column extra can
    // therefore be absent afterwards only if the whole step was rolled back.
    const std::string broken =
        "ALTER TABLE policies ADD COLUMN extra TEXT; INSERT INTO no_such_table VALUES (1);";
    for (const auto& c : cases) {
        SCOPED_TRACE(vl::WStringToUTF8(c.broken));
        fs::remove(File(Db::Main));
        // The real script is used up to its last "UPDATE info" and the failing statements take the
        // place of the rest, so genuine upgrade work has been done by the time of the error.
        const std::string saved = ReadText(Script(c.broken));
        // Half of the script runs before the failing statement.
        WriteText(Script(c.broken), saved.substr(0, saved.rfind("UPDATE info")) + broken);
        RunSQL(File(Db::Main), ReadText(kScriptDir / "testdata/dbase-rev10.sql"));

        EXPECT_EQ(Open(Db::Main), 45);
        // The shipped text is restored before the checks, so the second Open below can continue
        // from the kept revision.
        WriteText(Script(c.broken), saved);
        EXPECT_EQ(Info(File(Db::Main)), c.info);
        EXPECT_EQ(
            Rows(File(Db::Main), "SELECT COUNT(*) FROM pragma_table_info('policies') WHERE name = 'extra'"),
            std::vector<std::string>{"0"});
        // A completed upgrade leaves two associations, since orphans are dropped. Three means that
        // the table still has its old content in both cases.
        EXPECT_EQ(Rows(File(Db::Main), "SELECT COUNT(*) FROM policy_associations"),
                  std::vector<std::string>{"3"});
        EXPECT_TRUE(Logged("GL:  Reading database schema version.  version = '1'  result = '45'"))
            << m_logText;

        // Mended script: the next start finishes the upgrade.
        EXPECT_EQ(Open(Db::Main), 0);
        EXPECT_EQ(Info(File(Db::Main)), "1|13");
    }
}

// A new file whose schema cannot be loaded is removed, so the next start
// creates it again.
TEST_F(EngineDatabasesTest, NewFileWithoutSchemaIsRemoved) {
    struct Case {
        const char* name;
        const char* script;  // null: the script is missing
        vl::VLResult expected;
        std::vector<std::string> lines;
        int level;  // of the first line
    };
    // The failing script first creates info with a valid row and breaks on a later statement. The
    // file is then not empty and looks versioned, so leaving it in place could make the next start
    // take it for a finished database.
    const Case cases[] = {
        {"missing", nullptr, 53, {"GL:  Loading database schema DDL file. result = '53'"}, 2},
        {"failing",
         "CREATE TABLE info (version INTEGER, revision INTEGER); INSERT INTO info VALUES (1, 12);\n"
         "CREATE TABLE broken (;",
         45,
         {"GL:  Loading database schema DDL file. result = '0'",
          "GL:  Failed to create database schema. result = '784'", "GL:  Database message: '"},
         5},
    };
    const fs::path schema = Script(vl::qv::engine::kMainSchemaScript);
    const std::string good = ReadText(schema);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script)
            WriteText(schema, c.script);
        else
            fs::remove(schema);
        EXPECT_EQ(Open(Db::Main), c.expected);
        // The level in the case belongs to its first line, which is 2 when the script is missing
        // and 5 when it was read. The remaining lines are expected at level 3.
        for (const auto& line : c.lines)
            EXPECT_TRUE(Logged(line, line == c.lines.front() ? c.level : 3)) << m_logText;
        EXPECT_FALSE(fs::exists(File(Db::Main)));
        // A rollback journal left behind could be taken by SQLite as belonging to the next file of
        // the same name.
        EXPECT_FALSE(fs::exists(File(Db::Main).string() + "-journal"));

        WriteText(schema, good);
        EXPECT_EQ(Open(Db::Main), 0);
        EXPECT_EQ(Info(File(Db::Main)), "1|13");
        // The next case needs a path without a database again, because the schema script is loaded
        // only for a new file.
        fs::remove(File(Db::Main));
        fs::remove(File(Db::Main).string() + "-journal");
    }
}

// A version row this engine cannot run on fails the open and changes nothing.
TEST_F(EngineDatabasesTest, UnknownSchemaFailsTheOpen) {
    struct Case {
        const char* name;
        const char* change;
        vl::VLResult expected;
        const char* line;
    };
    // The three kinds of failure have their own results: 7 when the query gives no row, 45 when
    // the query itself fails, and 4 when the numbers do not fit. Revision 9 lies below the oldest
    // fixture revision, 10, and 14 lies above the expected 13, so both ends of the range are
    // covered.
    const Case cases[] = {
        {"no row", "DELETE FROM info", 7,
         "GL:  Failed to read 'version' from 'info' table for dbase.  result = '7'"},
        {"no table", "DROP TABLE info", 45,
         "GL:  Error reading 'version' from 'info' table for dbase.  result = '45'"},
        {"revision 9", "UPDATE info SET revision = 9", 4,
         "GL:  Dbase has an invalid schema revision.  Expected revision '13' but found revision '9'"},
        {"revision 14", "UPDATE info SET revision = 14", 4,
         "GL:  Dbase has an invalid schema revision.  Expected revision '13' but found revision '14'"},
        {"version 2", "UPDATE info SET version = 2", 4,
         "GL:  Dbase has an invalid schema version.  Expected version '1' but found version '2'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(File(Db::Main));
        ASSERT_EQ(Open(Db::Main), 0);
        RunSQL(File(Db::Main), c.change);
        // Taken after the change, so it describes the damaged database; the failing open must
        // leave it exactly as it is.
        const auto before = Schema(File(Db::Main));
        EXPECT_EQ(Open(Db::Main), c.expected);
        EXPECT_TRUE(Logged(c.line, 3)) << m_logText;
        EXPECT_EQ(Schema(File(Db::Main)), before);
        // An existing database is kept even though it cannot be used. Only a file that was newly
        // made in the same open is removed.
        EXPECT_TRUE(fs::exists(File(Db::Main)));
        if (c.expected == 4) {
            EXPECT_TRUE(Logged("result = '4'", 2)) << m_logText;
        }
    }
}

// The type is refused before any file is made, so the database path stays empty.
TEST_F(EngineDatabasesTest, UnknownDatabaseTypeFailsInTheFactory) {
    EXPECT_EQ(Open(Db::Main, u"mysql"), 45);
    EXPECT_TRUE(Logged("GL:  Failed to create database connection. rc = '45'", 2)) << m_logText;
    EXPECT_FALSE(fs::exists(File(Db::Main)));
}

// What the policy store, the scheduler and the association rebuild rely on,
// through the SQL layer (foreign keys on, as for every engine connection).
class EngineSchemaTest : public EngineDatabasesTest {
protected:
    void SetUp() override {
        EngineDatabasesTest::SetUp();
        ASSERT_EQ(Open(Db::Main), 0);
        SQLConnection* p = nullptr;
        bool bCreated = false;
        // The connection comes back as a raw pointer; m_db takes it over right after the check and
        // deletes it with the fixture.
        ASSERT_EQ(vl::sql::CreateConnection(u"", u"", u"", u"sqlite", 0,
                                            vl::UTF8ToWString(File(Db::Main).string()), p, false, bCreated),
                  0);
        m_db.reset(p);
        // An exceptions row is policy, object and a flag, and a policy_query_targets row is policy
        // and object. The schedules get the ids 1 to 5 in the order written. Three of them have
        // policy -1, which is accepted with foreign keys on, so that column is not tied to
        // policies.
        Exec(
            "INSERT INTO policies (id, name) VALUES (1, 'one'), (2, 'two');"
            "INSERT INTO ds_objects (id, guid, fdn) VALUES (1, 'g1', 'CN=G1'), (2, 'g2', 'CN=G2'), "
            "(3, 'ou', 'OU=X'), (4, 'u1', 'CN=U1');"
            "INSERT INTO policy_associations (object_id, policy_id) VALUES (1, 1), (2, 2);"
            "INSERT INTO exceptions VALUES (1, 4, 0), (2, 4, 1);"
            "INSERT INTO policy_query_targets VALUES (1, 3), (2, 3);"
            "INSERT INTO schedules (enabled, in_progress, policy_id) VALUES (1, 0, 1), (1, 0, 2), (0, 0, "
            "-1), "
            "(1, 1, -1), (1, 0, -1);");
    }

    // Returns the code without judging it, so it also serves statements that are meant to fail.
    // The result is released here, after its code was read, and callers never hold one.
    vl::VLResult Query(const VLStringWCHAR& sql, const vl::sql::SQLParamList& params = {}) {
        vl::sql::SQLResult* r = m_db->Query(sql, params);
        const vl::VLResult rc = r->GetResultCode();
        m_db->ReleaseResult(r);
        return rc;
    }
    // Unlike Query, this reports a failure itself, so it is meant for statements that must
    // succeed.
    void Exec(const std::string& sql) {
        vl::sql::SQLResult* r = m_db->Exec(vl::UTF8ToWString(sql));
        EXPECT_TRUE(r->IsSuccess()) << vl::WStringToUTF8(r->GetErrorMessage());
        m_db->ReleaseResult(r);
    }
    // The leading :: is needed because this member hides the free function of the same name. The
    // read goes through a separate read-only connection and sees only what m_db has committed.
    std::vector<std::string> Rows(const std::string& sql) { return ::Rows(File(Db::Main), sql); }

    std::unique_ptr<SQLConnection> m_db;
};

TEST_F(EngineSchemaTest, DeletingAPolicyTakesItsRowsAlong) {
    ASSERT_EQ(Query(u"DELETE FROM policies WHERE id=?", {vl::CXMLPropertyValue(VLStringWCHAR(u"1"))}), 0);
    EXPECT_EQ(Rows("SELECT object_id, policy_id FROM policy_associations"), std::vector<std::string>{"2|2"});
    EXPECT_EQ(Rows("SELECT * FROM exceptions"), std::vector<std::string>{"2|4|1"});
    EXPECT_EQ(Rows("SELECT * FROM policy_query_targets"), std::vector<std::string>{"2|3"});
    // Schedule 1 belonged to policy 1 and is gone. The one for policy 2 and the three with -1
    // stay.
    EXPECT_EQ(Rows("SELECT policy_id FROM schedules ORDER BY id"),
              (std::vector<std::string>{"2", "-1", "-1", "-1"}));

    // An object's delete removes the relation rows that name it.
    ASSERT_EQ(Query(u"DELETE FROM ds_objects WHERE id = 3"), 0);
    // Object 3 was the target in the remaining 2|3 and object 4 the one in 2|4|1, so both tables
    // end empty. The association 2|2 names object 2 and is not touched.
    ASSERT_EQ(Query(u"DELETE FROM ds_objects WHERE id = 4"), 0);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM exceptions"), std::vector<std::string>{"0"});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM policy_query_targets"), std::vector<std::string>{"0"});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM policy_associations"), std::vector<std::string>{"1"});
}

TEST_F(EngineSchemaTest, ConstraintsAndViews) {
    // The scheduler queues only enabled schedules that are not in progress.
    EXPECT_EQ(Rows("SELECT id FROM schedule_queue_view ORDER BY id"),
              (std::vector<std::string>{"1", "2", "5"}));

    // The association rebuild moves a group from one policy to another.
    const vl::sql::SQLParamList guid{vl::CXMLPropertyValue(VLStringWCHAR(u"g2"))};
    // The view is used to find the ids and the delete then runs on the table. Only the association
    // of g2, object 2, matches.
    EXPECT_EQ(
        Query(u"DELETE FROM policy_associations WHERE id IN (SELECT id FROM policy_associations_view WHERE "
              u"object_id=(SELECT id FROM ds_objects WHERE guid=?))",
              guid),
        0);
    EXPECT_EQ(
        Query(u"INSERT INTO policy_associations (object_id, policy_id) VALUES ((SELECT id FROM ds_objects "
              u"WHERE guid=?), ?)",
              {guid[0], vl::CXMLPropertyValue(VLStringWCHAR(u"1"))}),
        0);
    // Object 2 has moved from policy 2 to policy 1, and the row of object 1 is unchanged.
    EXPECT_EQ(Rows("SELECT object_id, policy_id FROM policy_associations ORDER BY object_id"),
              (std::vector<std::string>{"1|1", "2|1"}));

    struct Case {
        const char16_t* sql;
        vl::VLResult expected;
    };
    // Each statement breaks one rule. The guid g1 is taken while the fdn is new; the subquery for
    // an unknown guid yields NULL; policy 99 does not exist; and in the last one policy 1 and
    // object 1 both exist, so only the third value, 2, can be the cause.
    const Case cases[] = {
        {u"INSERT INTO ds_objects (guid, fdn) VALUES ('g1', 'CN=Other')", vl::sql::SQL_CONSTRAINT},
        {u"INSERT INTO policy_associations (object_id, policy_id) VALUES ((SELECT id FROM ds_objects WHERE "
         u"guid='unknown'), 1)",
         vl::sql::SQL_CONSTRAINT},
        {u"INSERT INTO exceptions VALUES (99, 1, 0)", vl::sql::SQL_CONSTRAINT},
        {u"INSERT INTO exceptions VALUES (1, 1, 2)", vl::sql::SQL_CONSTRAINT},
    };
    for (const auto& c : cases) EXPECT_EQ(Query(c.sql), c.expected) << vl::WStringToUTF8(c.sql);
}

// Runs without the fixture, directly on the built strings database, whose path comes from the
// config object as the engine would get it.
TEST(EngineStringsDatabase, BuiltFileListsFriendlyNames) {
    vl::qv::engine::QVConfig xConfig;
    xConfig.m_sStringsDBName = vl::UTF8ToWString(QV_STRINGS_DB);
    SQLConnection* p = nullptr;
    bool bCreated = false;
    ASSERT_EQ(vl::sql::CreateConnection(u"", u"", u"", u"sqlite", 0, xConfig.GetStringsDatabaseFileSpec(), p,
                                        false, bCreated),
              0);
    std::unique_ptr<SQLConnection> db(p);
    vl::sql::SQLResult* r = db->Query(u"SELECT * FROM attribute_names");
    SQLRowList rows;
    EXPECT_EQ(db->FetchAllRows(r, rows), 0);
    db->ReleaseResult(r);
    bool bDepartment = false;
    // The flag collects over all rows, so one row for department with a friendly name that is not
    // empty is enough.
    for (auto& row : rows)
        bDepartment |= row[u"attribute_name"] == u"department" && !row[u"friendly_name"].empty();
    EXPECT_TRUE(bDepartment);
    // Only the success of the two queries is checked, which shows that the tables exist; the
    // counts are not looked at.
    for (const char16_t* table :
         {u"SELECT COUNT(*) FROM event_types", u"SELECT COUNT(*) FROM event_states"}) {
        r = db->Query(table);
        EXPECT_TRUE(r->IsSuccess()) << vl::WStringToUTF8(table);
        db->ReleaseResult(r);
    }
}

// Every event type that can end in state 4 has a name for it: in the built
// file, and in a strings database from before those rows once upgraded (twice
// changes nothing).
TEST_F(EngineDatabasesTest, StringsDatabaseNamesTheFinalStateFour) {
    // The expected order 1, 4, 101, 104 is numeric. Sorted as text, 101 and 104 would come before
    // 4.
    const std::string sFinal =
        "SELECT event_type || '|' || state_string FROM event_states WHERE event_state = 4 ORDER BY "
        "event_type";
    const std::vector<std::string> xExpected = {"1|Done", "4|Done", "101|Done", "104|Done"};
    EXPECT_EQ(Rows(QV_STRINGS_DB, sFinal), xExpected);

    const fs::path xOld = m_dir / "strings.db";
    // The built file is shared with other tests, so the older state is recreated on a copy.
    fs::copy_file(QV_STRINGS_DB, xOld);
    RunSQL(xOld,
           "DELETE FROM event_states WHERE event_state = 4; "
           "UPDATE event_states SET state_string = 'Finished' WHERE event_type = 1 AND event_state = 3;");
    // Makes sure that the rows are really gone; otherwise the upgrade below could pass without
    // doing anything.
    ASSERT_TRUE(Rows(xOld, sFinal).empty());
    // The first pass adds the rows and the second finds them present. A second insert would show
    // as duplicates in the list.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(vl::qv::engine::UpgradeStringsDatabase(vl::UTF8ToWString(xOld.string())), 0);
        EXPECT_EQ(Rows(xOld, sFinal), xExpected);
    }
    // The text set above must still be there, which shows that the upgrade adds what is missing
    // and does not overwrite an existing name.
    EXPECT_EQ(Rows(xOld, "SELECT state_string FROM event_states WHERE event_type = 1 AND event_state = 3"),
              std::vector<std::string>{"Finished"});
}

}  // namespace
