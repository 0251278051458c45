// The SQL layer and the statement runner on real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <tuple>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

#include "common/core/vl_string.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_connection.h"
#include "engine/core/sql/sql_query.h"

namespace {

using vl::CXMLPropertyValue;
using vl::VLStringWCHAR;
using vl::sql::SQLConnection;
using vl::sql::SQLConnectionSQLite;
using vl::sql::SQLParamList;
using vl::sql::SQLQuery;
using vl::sql::SQLResult;
using vl::sql::SQLRow;
using vl::sql::SQLRowList;

namespace fs = std::filesystem;

// Engine global state double: only the configuration is reached here.
class TestGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::QVConfig m_xConfig;
};

class SqlFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_sql_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_sMainDb = vl::UTF8ToWString((m_dir / "dbase.db").string());
        ASSERT_TRUE(m_globals.m_xConfig.SetDatabasePath(vl::UTF8ToWString(m_dir.string())));
        m_globals.m_xConfig.m_sMainDBName.clear();  // as after a load without MainDBName
        ASSERT_EQ(m_globals.m_xConfig.GetMainDatabaseFileSpec(), m_sMainDb);
        m_pPrevious = vl::qv::engine::SetGlobalState(&m_globals);
        // The runner opens existing files only; create the main database here.
        SQLConnection* pConnection = nullptr;
        bool bCreated = false;
        ASSERT_EQ(
            vl::sql::CreateConnection(u"", u"", u"", u"sqlite", 0, m_sMainDb, pConnection, true, bCreated),
            0);
        EXPECT_TRUE(bCreated);
        delete pConnection;
    }
    void TearDown() override {
        vl::qv::engine::SetGlobalState(m_pPrevious);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    static SQLParamList Params(std::initializer_list<VLStringWCHAR> values) {
        SQLParamList xParams;
        for (const auto& s : values) xParams.emplace_back(s);
        return xParams;
    }

    fs::path m_dir;
    VLStringWCHAR m_sMainDb;
    TestGlobals m_globals;
    vl::qv::engine::QVGlobalState* m_pPrevious = nullptr;
};

TEST(SqlResultCode, MapsSQLiteCodes) {
    struct Case {
        int native;
        bool negative;
        vl::VLResult expected;
    };
    const Case cases[] = {
        {SQLITE_OK, false, 0},
        {SQLITE_ROW, false, 0},
        {SQLITE_DONE, false, 0},
        {SQLITE_ERROR, false, 784},
        {SQLITE_BUSY, false, 782},
        {SQLITE_LOCKED, false, 783},
        {SQLITE_FULL, false, 786},
        {SQLITE_CONSTRAINT, false, 781},
        {SQLITE_MISMATCH, false, 785},
        {SQLITE_CANTOPEN, false, 895},
        {SQLITE_MISUSE, false, 895},
        {SQLITE_IOERR, false, 895},
        {2067 /* extended */, false, 895},
        {0, true, 895},
        {-5, true, 895},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vl::sql::SQLiteToResultCode(c.native, c.negative), c.expected)
            << c.native << " " << c.negative;
    }
}

TEST_F(SqlFileTest, OpenMissingFileWithAndWithoutCreate) {
    const VLStringWCHAR sNew = vl::UTF8ToWString((m_dir / "new.db").string());
    SQLConnectionSQLite xMissing;
    bool bCreated = true;
    EXPECT_EQ(xMissing.Open(u"", 0, sNew, u"", u"", false, bCreated), SQLITE_CANTOPEN);
    EXPECT_FALSE(bCreated);
    EXPECT_FALSE(xMissing.IsOpen());
    EXPECT_FALSE(fs::exists(m_dir / "new.db"));
    // Nothing runs on a connection whose open failed, and the result says so.
    SQLResult* pResult = xMissing.Query(u"SELECT 1");
    EXPECT_FALSE(pResult->IsSuccess());
    EXPECT_EQ(pResult->GetResultCode(), 895);
    xMissing.ReleaseResult(pResult);

    SQLConnectionSQLite xCreate;
    EXPECT_EQ(xCreate.Open(u"", 0, sNew, u"", u"", true, bCreated), 0);
    EXPECT_TRUE(bCreated);
    EXPECT_TRUE(xCreate.IsOpen());
    // The five PRAGMAs are in force on the new connection.
    const std::pair<const char16_t*, const char16_t*> pragmas[] = {
        {u"PRAGMA foreign_keys", u"1"},       {u"PRAGMA synchronous", u"1"},     {u"PRAGMA temp_store", u"2"},
        {u"PRAGMA journal_mode", u"persist"}, {u"PRAGMA cache_size", u"100000"},
    };
    for (const auto& [sql, value] : pragmas) {
        SQLResult* p = xCreate.Query(sql);
        SQLRow xRow;
        ASSERT_EQ(xCreate.FetchRow(p, xRow), 0) << vl::WStringToUTF8(sql);
        ASSERT_EQ(xRow.size(), 1u);
        EXPECT_EQ(xRow.begin()->second, value) << vl::WStringToUTF8(sql);
        xCreate.ReleaseResult(p);
    }

    // Opening the existing file again does not report it as created; an empty
    // file spec is refused rather than opening a throw-away database.
    SQLConnectionSQLite xAgain;
    EXPECT_EQ(xAgain.Open(u"", 0, sNew, u"", u"", true, bCreated), 0);
    EXPECT_FALSE(bCreated);
    SQLConnectionSQLite xEmpty;
    EXPECT_NE(xEmpty.Open(u"", 0, u"", u"", u"", true, bCreated), 0);
    EXPECT_FALSE(xEmpty.IsOpen());
}

TEST_F(SqlFileTest, FactoryAcceptsOnlyExactSqliteType) {
    bool bCreated = false;
    for (const char16_t* type : {u"SQLite", u"sqlite ", u"mysql", u""}) {
        SQLConnection* pConnection = nullptr;
        EXPECT_EQ(vl::sql::CreateConnection(u"", u"", u"", type, 0, m_sMainDb, pConnection, false, bCreated),
                  45);
        EXPECT_EQ(pConnection, nullptr);
    }
    // The default connection takes the main database from the configuration.
    SQLConnection* pConnection = nullptr;
    EXPECT_EQ(vl::sql::CreateDefaultConnection(pConnection, bCreated), 0);
    ASSERT_NE(pConnection, nullptr);
    EXPECT_TRUE(pConnection->IsOpen());
    EXPECT_FALSE(bCreated);
    delete pConnection;
}

TEST_F(SqlFileTest, ConnectionQueryResults) {
    SQLConnectionSQLite xConnection;
    bool bCreated = false;
    ASSERT_EQ(xConnection.Open(u"", 0, m_sMainDb, u"", u"", false, bCreated), 0);
    auto run = [&](const VLStringWCHAR& sql) {
        SQLResult* p = xConnection.Exec(sql);
        const bool ok = p->IsSuccess();
        xConnection.ReleaseResult(p);
        return ok;
    };
    ASSERT_TRUE(
        run(u"CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b TEXT); INSERT INTO t VALUES (1, 'x', NULL)"));

    // Nothing matches: done at once, no row added to a list that is not cleared.
    SQLResult* p = xConnection.Query(u"SELECT * FROM t WHERE id = 99");
    EXPECT_EQ(p->GetNativeCode(), SQLITE_DONE);
    SQLRowList xRows(1);
    EXPECT_EQ(xConnection.FetchAllRows(p, xRows), 0);
    EXPECT_EQ(xRows.size(), 1u);
    SQLRow xRow;
    EXPECT_EQ(xConnection.FetchRow(p, xRow), 787);
    xConnection.ReleaseResult(p);

    // NULL is an empty text; of two columns with one name the later one wins.
    p = xConnection.Query(u"SELECT a AS c, b, 'later' AS c FROM t");
    ASSERT_EQ(xConnection.FetchRow(p, xRow), 0);
    EXPECT_EQ(xRow, (SQLRow{{u"c", u"later"}, {u"b", u""}}));
    EXPECT_EQ(xConnection.FetchRow(p, xRow), 787);
    EXPECT_TRUE(xRow.empty());
    xConnection.ReleaseResult(p);

    // A constraint violation.
    p = xConnection.Query(u"INSERT INTO t VALUES (1, 'dup', NULL)");
    EXPECT_EQ(p->GetNativeCode(), SQLITE_CONSTRAINT);
    EXPECT_EQ(p->GetResultCode(), 781);
    EXPECT_FALSE(p->IsSuccess());
    EXPECT_NE(p->GetErrorMessage().find(u"UNIQUE"), VLStringWCHAR::npos);
    EXPECT_EQ(xConnection.FetchRow(p, xRow), 781);
    xConnection.ReleaseResult(p);

    // Only the first statement of a text runs.
    p = xConnection.Query(u"INSERT INTO t VALUES (2, 'y', NULL); DELETE FROM t");
    EXPECT_TRUE(p->IsSuccess());
    xConnection.ReleaseResult(p);
    p = xConnection.Query(u"SELECT count(*) AS n FROM t");
    ASSERT_EQ(xConnection.FetchRow(p, xRow), 0);
    EXPECT_EQ(xRow[u"n"], u"2");
    xConnection.ReleaseResult(p);

    // A syntax error, and a result object of another kind.
    p = xConnection.Query(u"SELEC 1");
    EXPECT_EQ(p->GetResultCode(), 784);
    xConnection.ReleaseResult(p);
    class OtherResult : public SQLResult {
    public:
        vl::VLResult GetResultCode() const override { return 0; }
        std::int32_t GetNativeCode() const override { return 100; }
        VLStringWCHAR GetErrorMessage() const override { return {}; }
        std::int32_t GetStatusValue() const override { return 0; }
        bool IsSuccess() const override { return true; }
    } xOther;
    EXPECT_EQ(xConnection.FetchRow(&xOther, xRow), 770);
    xConnection.ReleaseResult(&xOther);  // not ours: left alone

    EXPECT_EQ(xConnection.Close(), SQLITE_OK);
    EXPECT_FALSE(xConnection.IsOpen());
    EXPECT_EQ(xConnection.SetBusyTimeout(10), 769);
}

TEST_F(SqlFileTest, ParametersAreBoundAsData) {
    SQLQuery xQuery;
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)"), 0);
    const VLStringWCHAR texts[] = {
        u"O'Brien said \"hi\"", u"x'); DROP TABLE t; --", u"Ünïcødé — 日本語 — \U0001F600 — Ω", u"",
        u"%s %d %ls",
    };
    // Each text bound as UTF-16 and as UTF-8 text is stored as the same text.
    for (const bool bUTF8 : {false, true}) {
        for (const VLStringWCHAR& s : texts) {
            SCOPED_TRACE(vl::WStringToUTF8(s) + (bUTF8 ? " (UTF-8)" : " (UTF-16)"));
            CXMLPropertyValue xText(s);
            if (bUTF8) xText.SetString(vl::WStringToUTF8(s));
            SQLParamList xParams{xText, CXMLPropertyValue(static_cast<std::int32_t>(-42))};
            ASSERT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t (name, n) VALUES (?, ?)", xParams), 0)
                << vl::WStringToUTF8(xQuery.GetLastErrorText());
            EXPECT_GT(xQuery.GetLastInsertRowId(), 0);
            SQLRow xRow;
            ASSERT_EQ(
                xQuery.ExecuteSingleRow(
                    u"SELECT name, n, typeof(n) AS k, length(CAST(name AS BLOB)) AS bytes FROM t WHERE id = "
                    u"?",
                    SQLParamList{CXMLPropertyValue(static_cast<std::int32_t>(xQuery.GetLastInsertRowId()))},
                    xRow),
                0);
            EXPECT_EQ(xRow[u"name"], s);
            EXPECT_EQ(xRow[u"bytes"], vl::UTF8ToWString(std::to_string(vl::WStringToUTF8(s).size())));
            EXPECT_EQ(xRow[u"n"], u"-42");
            EXPECT_EQ(xRow[u"k"], u"integer");  // column affinity converts the bound text
        }
    }
    SQLRowList xRows;
    EXPECT_EQ(xQuery.ExecuteRows(u"SELECT * FROM t", xRows), 0);
    EXPECT_EQ(xRows.size(), 2 * std::size(texts));

    // More parameters than placeholders fail instead of being dropped.
    EXPECT_NE(xQuery.ExecuteNonQuery(u"INSERT INTO t (name) VALUES (?)", Params({u"a", u"b"})), 0);
    EXPECT_EQ(xQuery.GetLastInsertRowId(), 0);
}

TEST_F(SqlFileTest, ExecuteFormsAndLogLines) {
    vl::VLLogHandle xLog(7, u"Policy");
    xLog.SetOwnLevel(8);
    SQLQuery xQuery(xLog);
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)"), 0);

    testing::internal::CaptureStderr();
    SQLRowList xRows;
    EXPECT_EQ(xQuery.Execute(xRows, u"SELECT * FROM t WHERE a = ? OR a = ?", Params({u"one", u"two"})), 0);
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t VALUES (1, 'a')"), 0);
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t VALUES (1, 'b')"), 781);
    EXPECT_EQ(xQuery.GetLastInsertRowId(), 0);
    const std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        sLog.find("SQL: Policy Processing SQL query: 'SELECT * FROM t WHERE a = ? OR a = ?', Param 0:  one, "
                  "Param 1:  two >>> SQL Query Success"),
        std::string::npos)
        << sLog;
    EXPECT_NE(
        sLog.find("SQL: Policy Processing SQL query: 'INSERT INTO t VALUES (1, 'b')' >>> SQL Query Failed, "
                  "Result = '781' : 'UNIQUE constraint failed: t.id'"),
        std::string::npos)
        << sLog;
    EXPECT_EQ(xQuery.GetLastResultCode(), 781);
    EXPECT_EQ(xQuery.GetLastNativeCode(), SQLITE_CONSTRAINT);

    // A single row from an empty result leaves the caller's row alone.
    SQLRow xRow{{u"keep", u"me"}};
    EXPECT_EQ(xQuery.ExecuteSingleRow(u"SELECT * FROM t WHERE id = 5", xRow), 0);
    EXPECT_EQ(xRow, (SQLRow{{u"keep", u"me"}}));
    EXPECT_EQ(xQuery.ExecuteSingleRow(u"SELECT a FROM t", xRow), 0);
    EXPECT_EQ(xRow, (SQLRow{{u"a", u"a"}}));

    // The table form: the names once, the cells row after row (NULL empty),
    // the later of two columns with one name found; a failure mid-way is the
    // statement's code, as with the rows.
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t VALUES (2, NULL)"), 0);
    vl::sql::SQLTable xTable;
    EXPECT_EQ(xQuery.Execute(xTable, u"SELECT id, a, 'x' AS a FROM t ORDER BY id", {}), 0);
    EXPECT_EQ(xTable.xColumns, (std::vector<VLStringWCHAR>{u"id", u"a", u"a"}));
    EXPECT_EQ(xTable.xCells, (std::vector<VLStringWCHAR>{u"1", u"a", u"x", u"2", u"", u"x"}));
    EXPECT_EQ(xTable.RowCount(), 2u);
    EXPECT_EQ(xTable.FindColumn(u"a"), 2);
    EXPECT_EQ(xTable.FindColumn(u"b"), -1);
    // Every kind of value has the text of the row form.
    const VLStringWCHAR sKinds =
        u"SELECT 0 AS a, -7 AS b, -9223372036854775807 - 1 AS c, 9223372036854775807 AS d, 1.5 AS e, "
        u"'\u00e9x' AS f, NULL AS g, CAST('zz' AS BLOB) AS h";
    SQLRowList xKinds;
    ASSERT_EQ(xQuery.Execute(xKinds, sKinds, {}), 0);
    ASSERT_EQ(xQuery.Execute(xTable, sKinds, {}), 0);
    ASSERT_EQ(xKinds.size(), 1u);
    ASSERT_EQ(xTable.RowCount(), 1u);
    for (std::size_t i = 0; i < xTable.xColumns.size(); ++i)
        EXPECT_EQ(xTable.xCells[i], xKinds[0][xTable.xColumns[i]]) << i;
    EXPECT_EQ(xTable.xCells[2], u"-9223372036854775808");
    EXPECT_EQ(xQuery.Execute(xTable, u"SELECT no_such FROM t", {}), 784);
    EXPECT_EQ(xTable.RowCount(), 0u);
    SQLRowList xFailed;
    const VLStringWCHAR sOverflow = u"SELECT abs(id - 9223372036854775807 - 3) FROM t ORDER BY id";
    EXPECT_EQ(xQuery.Execute(xFailed, sOverflow, {}), xQuery.Execute(xTable, sOverflow, {}));
    EXPECT_NE(xQuery.GetLastResultCode(), 0);
}

TEST_F(SqlFileTest, TransactionsCommitRollBackAndDoNotNest) {
    vl::VLLogHandle xLog(7, u"Sched");
    xLog.SetOwnLevel(8);
    {
        SQLQuery xSetup;
        ASSERT_EQ(xSetup.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY)"), 0);
    }
    auto count = [] {
        SQLQuery xQuery;
        SQLRow xRow;
        EXPECT_EQ(xQuery.ExecuteSingleRow(u"SELECT count(*) AS n FROM t", xRow), 0);
        return xRow[u"n"];
    };

    SQLQuery xQuery(xLog);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xQuery.BeginTransaction(), 0);
    EXPECT_EQ(xQuery.BeginTransaction(), 0);  // no nesting, nothing runs
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t VALUES (1)"), 0);
    // A failed statement inside the transaction; the caller rolls back.
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t VALUES (1)"), 781);
    EXPECT_EQ(xQuery.EndTransaction(false), 0);
    EXPECT_FALSE(xQuery.IsInTransaction());
    // Ending again: the rollback still runs, fails and is logged.
    EXPECT_EQ(xQuery.EndTransaction(false), 784);
    std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(sLog.find("SQL: Sched SQL Begin Transaction."), std::string::npos) << sLog;
    EXPECT_NE(
        sLog.find("SQL: Sched Processing SQL transaction: 'INSERT INTO t VALUES (1)' >>> SQL Query Success"),
        std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("SQL: Sched SQL Rollback Successfull."), std::string::npos) << sLog;
    EXPECT_NE(
        sLog.find(" SQL: Sched SQL Rollback Failed, Result = '784' : 'cannot rollback - no transaction is "
                  "active'"),
        std::string::npos)
        << sLog;
    EXPECT_EQ(count(), u"0");

    EXPECT_EQ(xQuery.BeginTransaction(), 0);
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t VALUES (2)"), 0);
    EXPECT_EQ(xQuery.EndTransaction(true), 0);
    EXPECT_EQ(count(), u"1");

    // A runner destroyed inside a transaction rolls it back.
    {
        SQLQuery xOpen(xLog);
        EXPECT_EQ(xOpen.BeginTransaction(), 0);
        EXPECT_EQ(xOpen.ExecuteNonQuery(u"INSERT INTO t VALUES (3)"), 0);
        testing::internal::CaptureStderr();
    }
    sLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(sLog.find("SQL: Sched SQL Rollback Successfull."), std::string::npos) << sLog;
    EXPECT_EQ(count(), u"1");
}

// A write scope: the runners of its thread share one transaction per database
// (theirs become savepoints), read what the scope wrote, and nothing is seen by
// another thread before Commit; a scope ended without Commit leaves nothing.
TEST_F(SqlFileTest, WriteScopeSharesOneTransactionPerDatabaseUntilCommit) {
    const VLStringWCHAR sECache = m_globals.m_xConfig.GetECacheDatabaseFileSpec();
    SQLConnection* pConnection = nullptr;
    bool bCreated = false;
    ASSERT_EQ(vl::sql::CreateConnection(u"", u"", u"", u"sqlite", 0, sECache, pConnection, true, bCreated),
              0);
    delete pConnection;
    {
        SQLQuery xMain, xCache;
        xCache.SetDatabaseFileSpec(sECache);
        ASSERT_EQ(xMain.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY)"), 0);
        ASSERT_EQ(xCache.ExecuteNonQuery(u"CREATE TABLE e (id INTEGER PRIMARY KEY)"), 0);
    }
    // Counts as another thread (outside the scope) sees them.
    const auto fnCounts = [&] {
        std::string s;
        std::thread([&] {
            for (const auto& [sFile, pszSQL] : {std::pair{VLStringWCHAR(), u"SELECT count(*) AS n FROM t"},
                                                std::pair{sECache, u"SELECT count(*) AS n FROM e"}}) {
                SQLQuery xQuery;
                xQuery.SetDatabaseFileSpec(sFile);
                SQLRow xRow;
                EXPECT_EQ(xQuery.ExecuteSingleRow(pszSQL, xRow), 0);
                if (!s.empty()) s += '|';
                s += vl::WStringToUTF8(xRow[u"n"]);
            }
        }).join();
        return s;
    };
    {
        vl::sql::SQLWriteScope xScope;
        vl::sql::SQLWriteScope xInner;  // inert: the outer scope keeps the thread
        SQLQuery xPlain;
        EXPECT_EQ(xPlain.ExecuteNonQuery(u"INSERT INTO t VALUES (1)"), 0);
        {
            SQLQuery xRolledBack;
            EXPECT_EQ(xRolledBack.BeginWriteTransaction(), 0);
            EXPECT_EQ(xRolledBack.ExecuteNonQuery(u"INSERT INTO t VALUES (2)"), 0);
            EXPECT_EQ(xRolledBack.ExecuteNonQuery(u"INSERT INTO t VALUES (1)"), 781);
            EXPECT_EQ(xRolledBack.EndTransaction(false), 0);
        }
        {
            SQLQuery xKept;
            EXPECT_EQ(xKept.BeginWriteTransaction(), 0);
            EXPECT_EQ(xKept.ExecuteNonQuery(u"INSERT INTO t VALUES (3)"), 0);
            EXPECT_EQ(xKept.EndTransaction(true), 0);
            SQLQuery xOpen;  // destroyed inside its transaction: its row goes
            EXPECT_EQ(xOpen.BeginTransaction(), 0);
            EXPECT_EQ(xOpen.ExecuteNonQuery(u"INSERT INTO t VALUES (4)"), 0);
        }
        SQLQuery xCache;
        xCache.SetDatabaseFileSpec(sECache);
        EXPECT_EQ(xCache.ExecuteNonQuery(u"INSERT INTO e VALUES (1)"), 0);
        SQLRowList xRows;
        EXPECT_EQ(xPlain.ExecuteRows(u"SELECT id FROM t ORDER BY id", xRows), 0);
        ASSERT_EQ(xRows.size(), 2u);
        EXPECT_EQ(xRows[0][u"id"] + u"," + xRows[1][u"id"], u"1,3");
        EXPECT_EQ(fnCounts(), "0|0");

        EXPECT_EQ(xScope.Commit(VLStringWCHAR()), 0);
        EXPECT_EQ(fnCounts(), "2|0");
        EXPECT_EQ(xScope.Commit(), 0);
        EXPECT_EQ(fnCounts(), "2|1");

        // After a commit the scope goes on with a new transaction.
        EXPECT_EQ(xPlain.ExecuteNonQuery(u"INSERT INTO t VALUES (5)"), 0);
        EXPECT_EQ(xCache.ExecuteNonQuery(u"INSERT INTO e VALUES (2)"), 0);
    }
    EXPECT_EQ(fnCounts(), "2|1");
    // Without a scope each runner has its own connection again.
    SQLQuery xAfter;
    EXPECT_EQ(xAfter.ExecuteNonQuery(u"INSERT INTO t VALUES (6)"), 0);
    EXPECT_EQ(fnCounts(), "3|1");
}

TEST_F(SqlFileTest, FailedCommitIsAFailureAndLeavesNoTransactionOpen) {
    SQLQuery xQuery;
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"CREATE TABLE p (id INTEGER PRIMARY KEY)"), 0);
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) "
                                     u"DEFERRABLE INITIALLY DEFERRED)"),
              0);
    ASSERT_EQ(xQuery.BeginTransaction(), 0);
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO c VALUES (1, 77)"), 0);  // checked at commit
    EXPECT_EQ(xQuery.EndTransaction(true), 781);
    EXPECT_FALSE(xQuery.IsInTransaction());
    // The next statement commits on its own instead of joining a transaction
    // that nobody ends.
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO p VALUES (5)"), 0);
    SQLQuery xOther;
    SQLRow xRow;
    ASSERT_EQ(xOther.ExecuteSingleRow(
                  u"SELECT (SELECT count(*) FROM p) AS np, (SELECT count(*) FROM c) AS nc", xRow),
              0);
    EXPECT_EQ(xRow[u"np"], u"1");
    EXPECT_EQ(xRow[u"nc"], u"0");
}

TEST_F(SqlFileTest, BusyTimeoutWaitsForAWriteLockThenReportsLocked) {
    {
        SQLQuery xSetup;
        ASSERT_EQ(xSetup.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY)"), 0);
    }
    // Another runner of this process holds the write lock.
    SQLQuery xHolder;
    ASSERT_EQ(xHolder.BeginTransaction(), 0);
    ASSERT_EQ(xHolder.ExecuteNonQuery(u"INSERT INTO t VALUES (1)"), 0);

    SQLQuery xWriter;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(xWriter.ExecuteNonQuery(u"INSERT INTO t VALUES (2)"), 782);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));  // the 1000 ms busy time-out, not an immediate failure
    EXPECT_EQ(xWriter.GetLastErrorText(), u"database is locked");
    // Readers are not blocked by the pending write.
    SQLRow xRow;
    EXPECT_EQ(xWriter.ExecuteSingleRow(u"SELECT count(*) AS n FROM t", xRow), 0);
    EXPECT_EQ(xRow[u"n"], u"0");

    ASSERT_EQ(xHolder.EndTransaction(true), 0);
    EXPECT_EQ(xWriter.ExecuteNonQuery(u"INSERT INTO t VALUES (2)"), 0);

    // The same against a plain SQLite connection holding the lock.
    sqlite3* pRaw = nullptr;
    ASSERT_EQ(sqlite3_open(vl::WStringToUTF8(m_sMainDb).c_str(), &pRaw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(pRaw, "BEGIN IMMEDIATE; INSERT INTO t VALUES (3)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(xWriter.ExecuteNonQuery(u"INSERT INTO t VALUES (4)"), 782);
    sqlite3_exec(pRaw, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(pRaw);
    EXPECT_EQ(xWriter.ExecuteNonQuery(u"INSERT INTO t VALUES (4)"), 0);
}

// Two writers that both read before they write: begun as writers, the second
// waits for the first one's commit and then writes; begun as readers, the one
// that turns writer while the other commits would fail at once with
// "database is locked" (waiting could never end).
TEST_F(SqlFileTest, WriteTransactionsWaitForEachOtherInsteadOfFailing) {
    {
        SQLQuery xSetup;
        ASSERT_EQ(xSetup.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY)"), 0);
    }
    SQLQuery xFirst;
    SQLRow xRow;
    ASSERT_EQ(xFirst.BeginWriteTransaction(), 0);
    ASSERT_EQ(xFirst.ExecuteSingleRow(u"SELECT count(*) AS n FROM t", xRow), 0);
    vl::VLResult nBegin = -1, nRead = -1, nWrite = -1, nCommit = -1;
    std::thread xSecond([&] {
        SQLQuery x;
        SQLRow xSeen;
        nBegin = x.BeginWriteTransaction();
        nRead = x.ExecuteSingleRow(u"SELECT count(*) AS n FROM t", xSeen);
        nWrite = x.ExecuteNonQuery(u"INSERT INTO t VALUES (2)");
        nCommit = x.EndTransaction(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(xFirst.ExecuteNonQuery(u"INSERT INTO t VALUES (1)"), 0);
    EXPECT_EQ(xFirst.EndTransaction(true), 0);
    xSecond.join();
    EXPECT_EQ(nBegin, 0);
    EXPECT_EQ(nRead, 0);
    EXPECT_EQ(nWrite, 0);
    EXPECT_EQ(nCommit, 0);
    ASSERT_EQ(xFirst.ExecuteSingleRow(u"SELECT count(*) AS n FROM t", xRow), 0);
    EXPECT_EQ(xRow[u"n"], u"2");
}

// A runner that connects while another connection writes waits for the lock
// in its connection set-up too, not only in its statements.
TEST_F(SqlFileTest, NewConnectionWaitsForAWriterToFinish) {
    {
        SQLQuery xSetup;
        ASSERT_EQ(xSetup.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY)"), 0);
    }
    sqlite3* pRaw = nullptr;
    ASSERT_EQ(sqlite3_open(vl::WStringToUTF8(m_sMainDb).c_str(), &pRaw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(pRaw, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::thread xRelease([pRaw] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(pRaw, "COMMIT", nullptr, nullptr, nullptr);
    });
    SQLQuery xReader;
    SQLRow xRow;
    EXPECT_EQ(xReader.ExecuteSingleRow(u"SELECT count(*) AS n FROM t", xRow), 0)
        << vl::WStringToUTF8(xReader.GetLastErrorText());
    EXPECT_EQ(xRow[u"n"], u"1");
    xRelease.join();
    sqlite3_close(pRaw);
}

TEST_F(SqlFileTest, FailedOpenIsReportedOnEveryStatement) {
    SQLQuery xQuery;
    xQuery.SetDatabaseFileSpec(vl::UTF8ToWString((m_dir / "missing" / "x.db").string()));
    SQLRowList xRows;
    EXPECT_EQ(xQuery.ExecuteRows(u"SELECT 1", xRows), SQLITE_CANTOPEN);
    EXPECT_EQ(xQuery.GetLastErrorText(), u"Failed to connect to database");
    // The runner keeps the failed connection; its statements fail, not succeed.
    EXPECT_EQ(xQuery.ExecuteRows(u"SELECT 1", xRows), 769);
    EXPECT_EQ(xQuery.GetLastErrorText(), u"Not connected to a database");
    EXPECT_EQ(xQuery.BeginTransaction(), 769);
    EXPECT_FALSE(xQuery.IsInTransaction());

    // Without any global state there is nothing to connect with.
    vl::qv::engine::SetGlobalState(nullptr);
    SQLQuery xNoGlobals;
    EXPECT_EQ(xNoGlobals.ExecuteNonQuery(u"SELECT 1"), 769);
}

TEST_F(SqlFileTest, OtherDatabaseFileSpec) {
    // A runner names the event-cache database explicitly.
    const VLStringWCHAR sECache = m_globals.m_xConfig.GetECacheDatabaseFileSpec();
    EXPECT_EQ(sECache, vl::UTF8ToWString((m_dir / "ecache.db").string()));
    SQLConnection* pConnection = nullptr;
    bool bCreated = false;
    ASSERT_EQ(vl::sql::CreateConnection(u"", u"", u"", u"sqlite", 0, sECache, pConnection, true, bCreated),
              0);
    delete pConnection;
    SQLQuery xQuery;
    xQuery.SetDatabaseFileSpec(sECache);
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"CREATE TABLE e (id INTEGER)"), 0);
    SQLQuery xMain;
    SQLRow xRow;
    EXPECT_EQ(xMain.ExecuteSingleRow(u"SELECT count(*) AS n FROM sqlite_master WHERE name = 'e'", xRow), 0);
    EXPECT_EQ(xRow[u"n"], u"0");

    // The event cache is journalled with a write-ahead log and full syncs; the
    // main database keeps the persistent journal.
    for (auto [pQuery, pszMode, pszSync] : {std::tuple{&xQuery, u"wal", u"2"}, {&xMain, u"persist", u"1"}}) {
        ASSERT_EQ(pQuery->ExecuteSingleRow(u"PRAGMA journal_mode", xRow), 0);
        EXPECT_EQ(xRow[u"journal_mode"], pszMode);
        ASSERT_EQ(pQuery->ExecuteSingleRow(u"PRAGMA synchronous", xRow), 0);
        EXPECT_EQ(xRow[u"synchronous"], pszSync);
    }
    // A reader in the middle of a transaction does not hold the writer up.
    SQLQuery xReader;
    xReader.SetDatabaseFileSpec(sECache);
    ASSERT_EQ(xReader.BeginTransaction(), 0);
    ASSERT_EQ(xReader.ExecuteSingleRow(u"SELECT count(*) AS n FROM e", xRow), 0);
    const auto xStart = std::chrono::steady_clock::now();
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO e (id) VALUES (1)"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - xStart,
              std::chrono::milliseconds(vl::sql::SQL_BUSY_TIMEOUT_MS));
    EXPECT_EQ(xReader.EndTransaction(false), 0);
}

// Statements are prepared once per connection and reused: each run must see its
// own parameters, never those of an earlier run.
TEST_F(SqlFileTest, ReusedStatementsBindEachRunAfresh) {
    SQLQuery xQuery;
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)"), 0);
    for (std::int32_t i = 1; i <= 1000; ++i) {
        const VLStringWCHAR sName = u"user " + vl::UTF8ToWString(std::to_string(i));
        ASSERT_EQ(xQuery.ExecuteNonQuery(
                      u"INSERT INTO t (id, name, n) VALUES (?, ?, ?)",
                      SQLParamList{CXMLPropertyValue(i), CXMLPropertyValue(sName), CXMLPropertyValue(i * 7)}),
                  0);
        SQLRow xRow;
        ASSERT_EQ(xQuery.ExecuteSingleRow(u"SELECT name, n FROM t WHERE id = ?",
                                          SQLParamList{CXMLPropertyValue(i)}, xRow),
                  0);
        ASSERT_EQ(xRow, (SQLRow{{u"name", sName}, {u"n", vl::UTF8ToWString(std::to_string(i * 7))}})) << i;
    }
    // A run with fewer values than placeholders leaves the rest NULL, not the
    // former run's values.
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t (id, name, n) VALUES (?, ?, ?)", Params({u"1001"})), 0);
    SQLRow xRow;
    ASSERT_EQ(
        xQuery.ExecuteSingleRow(u"SELECT typeof(name) AS a, typeof(n) AS b FROM t WHERE id = 1001", xRow), 0);
    EXPECT_EQ(xRow, (SQLRow{{u"a", u"null"}, {u"b", u"null"}}));

    // A failure is not carried into the next run's texts: a reused statement
    // without parameters reports what a freshly prepared one does.
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"UPDATE t SET n = n + 1 WHERE id = 1"), 0);
    const VLStringWCHAR sFreshText = xQuery.GetLastErrorText();
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t (id) VALUES (1)"), 781);
    EXPECT_EQ(xQuery.ExecuteNonQuery(u"UPDATE t SET n = n + 1 WHERE id = 1"), 0);
    EXPECT_EQ(xQuery.GetLastErrorText(), sFreshText);
    ASSERT_EQ(xQuery.ExecuteSingleRow(u"SELECT n FROM t WHERE id = 1", xRow), 0);
    EXPECT_EQ(xRow[u"n"], u"9");
}

TEST_F(SqlFileTest, StatementStillBeingReadIsNotHandedOutAgain) {
    SQLConnectionSQLite xConnection;
    bool bCreated = false;
    ASSERT_EQ(xConnection.Open(u"", 0, m_sMainDb, u"", u"", false, bCreated), 0);
    SQLResult* p =
        xConnection.Exec(u"CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3)");
    ASSERT_TRUE(p->IsSuccess());
    xConnection.ReleaseResult(p);

    const VLStringWCHAR sSQL = u"SELECT id FROM t WHERE id >= ? ORDER BY id";
    SQLResult* pOuter = xConnection.Query(sSQL, Params({u"1"}));
    SQLRow xOuter;
    ASSERT_EQ(xConnection.FetchRow(pOuter, xOuter), 0);
    EXPECT_EQ(xOuter[u"id"], u"1");
    // The same text while the first result is open, read to its end in between.
    SQLResult* pInner = xConnection.Query(sSQL, Params({u"2"}));
    SQLRowList xInner;
    EXPECT_EQ(xConnection.FetchAllRows(pInner, xInner), 0);
    EXPECT_EQ(xInner, (SQLRowList{{{u"id", u"2"}}, {{u"id", u"3"}}}));
    xConnection.ReleaseResult(pInner);
    SQLRowList xRest;
    EXPECT_EQ(xConnection.FetchAllRows(pOuter, xRest), 0);
    EXPECT_EQ(xRest, (SQLRowList{{{u"id", u"2"}}, {{u"id", u"3"}}}));
    xConnection.ReleaseResult(pOuter);

    // Both went back; one statement per text is kept and runs again.
    EXPECT_EQ(xConnection.CachedStatementCount(), 1u);
    p = xConnection.Query(sSQL, Params({u"3"}));
    SQLRowList xRows;
    EXPECT_EQ(xConnection.FetchAllRows(p, xRows), 0);
    EXPECT_EQ(xRows, (SQLRowList{{{u"id", u"3"}}}));

    // A result that outlives its connection's open gives its statement up
    // instead of joining the cache of the next open.
    EXPECT_NE(xConnection.Close(), SQLITE_OK);  // the open result keeps SQLite from closing at once
    EXPECT_EQ(xConnection.CachedStatementCount(), 0u);
    ASSERT_EQ(xConnection.Open(u"", 0, m_sMainDb, u"", u"", false, bCreated), 0);
    const std::size_t nAfterOpen = xConnection.CachedStatementCount();
    xConnection.ReleaseResult(p);
    EXPECT_EQ(xConnection.CachedStatementCount(), nAfterOpen);
    p = xConnection.Query(u"SELECT count(*) AS n FROM t");
    ASSERT_EQ(xConnection.FetchRow(p, xRows.emplace_back()), 0);
    EXPECT_EQ(xRows.back()[u"n"], u"3");
    xConnection.ReleaseResult(p);
}

TEST_F(SqlFileTest, CachedStatementsFollowSchemaChanges) {
    SQLQuery xQuery;
    SQLQuery xOther;  // another connection changes the schema under the first one
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)"), 0);
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"INSERT INTO t VALUES (1, 'x')"), 0);
    const VLStringWCHAR sSelect = u"SELECT * FROM t";
    SQLRow xRow;
    ASSERT_EQ(xQuery.ExecuteSingleRow(sSelect, xRow), 0);
    EXPECT_EQ(xRow, (SQLRow{{u"id", u"1"}, {u"a", u"x"}}));

    // On the same connection, and from another one.
    ASSERT_EQ(xQuery.ExecuteNonQuery(u"ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'y'"), 0);
    ASSERT_EQ(xQuery.ExecuteSingleRow(sSelect, xRow), 0);
    EXPECT_EQ(xRow, (SQLRow{{u"id", u"1"}, {u"a", u"x"}, {u"b", u"y"}}));
    ASSERT_EQ(xOther.ExecuteNonQuery(u"ALTER TABLE t RENAME COLUMN a TO c"), 0);
    ASSERT_EQ(xQuery.ExecuteSingleRow(sSelect, xRow), 0);
    EXPECT_EQ(xRow, (SQLRow{{u"id", u"1"}, {u"c", u"x"}, {u"b", u"y"}}));

    // A cached statement whose table went away fails as a new one would, and
    // runs again once the table is back.
    const VLStringWCHAR sInsert = u"INSERT INTO t (id) VALUES (?)";
    ASSERT_EQ(xQuery.ExecuteNonQuery(sInsert, Params({u"2"})), 0);
    ASSERT_EQ(xOther.ExecuteNonQuery(u"DROP TABLE t"), 0);
    EXPECT_EQ(xQuery.ExecuteNonQuery(sInsert, Params({u"3"})), 784);
    EXPECT_EQ(xQuery.GetLastErrorText(), u"no such table: t");
    ASSERT_EQ(xOther.ExecuteNonQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY, z TEXT DEFAULT 'new')"), 0);
    ASSERT_EQ(xQuery.ExecuteNonQuery(sInsert, Params({u"4"})), 0);
    ASSERT_EQ(xQuery.ExecuteSingleRow(sSelect, xRow), 0);
    EXPECT_EQ(xRow, (SQLRow{{u"id", u"4"}, {u"z", u"new"}}));
}

TEST_F(SqlFileTest, StatementCacheIsBounded) {
    SQLConnectionSQLite xConnection;
    bool bCreated = false;
    ASSERT_EQ(xConnection.Open(u"", 0, m_sMainDb, u"", u"", false, bCreated), 0);
    const std::size_t nTexts = SQLConnectionSQLite::STATEMENT_CACHE_SIZE + 10;
    for (int nRound = 0; nRound < 2; ++nRound) {
        for (std::size_t i = 0; i < nTexts; ++i) {
            const VLStringWCHAR sNumber = vl::UTF8ToWString(std::to_string(i));
            SQLResult* p = xConnection.Query(u"SELECT " + sNumber + u" AS v");
            SQLRow xRow;
            ASSERT_EQ(xConnection.FetchRow(p, xRow), 0);
            EXPECT_EQ(xRow[u"v"], sNumber);
            xConnection.ReleaseResult(p);
        }
        EXPECT_EQ(xConnection.CachedStatementCount(), SQLConnectionSQLite::STATEMENT_CACHE_SIZE);
    }
    // A script is not cached and drops what was.
    SQLResult* p = xConnection.Exec(u"CREATE TABLE s (id INTEGER); DROP TABLE s");
    EXPECT_TRUE(p->IsSuccess());
    xConnection.ReleaseResult(p);
    EXPECT_EQ(xConnection.CachedStatementCount(), 0u);
}

}  // namespace
