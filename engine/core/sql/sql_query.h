// The statement runner through which every engine table is read and written.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/runtime/vl_log_handle.h"
#include "engine/core/sql/sql_connection.h"

namespace vl::sql {

// One runner per caller and thread: it opens its own connection on first use,
// binds every value as a parameter, collects the rows, keeps the last codes and
// error text, writes one "SQL:" log line per statement and offers non-nesting
// transactions. A runner destroyed inside a transaction rolls it back.
class SQLWriteScope;

class SQLQuery {
public:
    SQLQuery();
    explicit SQLQuery(const VLLogHandle& xLogHandle);
    SQLQuery(const SQLQuery&) = delete;
    SQLQuery& operator=(const SQLQuery&) = delete;
    virtual ~SQLQuery();

    VLResult Connect();
    VLResult RunStatement(const SQLParamList& xParams, const VLStringWCHAR& sSQL);
    VLResult FinishStatement();
    VLResult FetchAllRows(SQLRowList& xRows);
    VLResult FetchAllRows(SQLTable& xTable);

    VLResult Execute(SQLRowList& xRows, const VLStringWCHAR& sSQL, const SQLParamList& xParams);
    VLResult Execute(SQLTable& xTable, const VLStringWCHAR& sSQL, const SQLParamList& xParams);
    VLResult ExecuteRows(const VLStringWCHAR& sSQL, SQLRowList& xRows);
    VLResult ExecuteSingleRow(const VLStringWCHAR& sSQL, const SQLParamList& xParams, SQLRow& xRow);
    VLResult ExecuteSingleRow(const VLStringWCHAR& sSQL, SQLRow& xRow);
    VLResult ExecuteNonQuery(const VLStringWCHAR& sSQL, const SQLParamList& xParams);
    VLResult ExecuteNonQuery(const VLStringWCHAR& sSQL);

    VLStringWCHAR GetLastErrorText() const { return m_sLastErrorText; }
    VLResult GetLastResultCode() const { return m_nLastResultCode; }
    std::int64_t GetLastNativeCode() const { return m_nLastNativeCode; }
    std::int64_t GetLastInsertRowId() const { return m_nLastInsertRowId; }
    bool IsInTransaction() const { return m_bInTransaction; }

    // Another database than the main one; set before the first statement.
    void SetDatabaseFileSpec(const VLStringWCHAR& sFileSpec) { m_sDatabaseFileSpec = sFileSpec; }
    const VLStringWCHAR& GetDatabaseFileSpec() const { return m_sDatabaseFileSpec; }

    // A transaction that reads first: it holds no writer up until it writes.
    VLResult BeginTransaction();
    // A transaction that writes: the write lock is taken (or waited for)
    // before the first statement, since a reader that turns writer while
    // another connection writes fails at once instead of waiting.
    VLResult BeginWriteTransaction();
    VLResult EndTransaction(bool bCommit);

private:
    template <class Rows>
    VLResult FetchAll(Rows& xRows);
    template <class Rows>
    VLResult ExecuteInto(Rows& xRows, const VLStringWCHAR& sSQL, const SQLParamList& xParams);
    void ReleaseCurrentResult();
    // The statement's log line from what RunStatement kept; built only when a
    // sink takes it (a successful statement's Debug line usually goes nowhere).
    VLStringWCHAR BuildPendingLogLine() const;
    static bool ProducePendingLogLine(const void* pSelf, VLStringWCHAR& sLine);
    // Runs a transaction verb as the current result and keeps its codes.
    void RunTransactionStatement(const char16_t* pszSQL);
    VLResult Begin(const char16_t* pszStatement);

    SQLConnection* m_pConnection = nullptr;
    SQLResult* m_pCurrentResult = nullptr;
    std::int64_t m_nLastNativeCode = 0;
    VLResult m_nLastResultCode = 0;
    VLStringWCHAR m_sLastErrorText;
    VLLogHandle m_xLogHandle;
    std::int64_t m_nLastInsertRowId = 0;
    // The statement in progress, for its log line.
    VLStringWCHAR m_sPendingSQL;
    SQLParamList m_xPendingParams;
    bool m_bPendingInTransaction = false;
    VLStringWCHAR m_sDatabaseFileSpec;
    bool m_bInTransaction = false;
    // The connection belongs to the thread's write scope: the runner's
    // transaction is a savepoint of the scope's.
    bool m_bShared = false;
    std::shared_ptr<SQLConnection> m_pSharedConnection;
    SQLWriteScope* m_pScope = nullptr;
    // A shared connection's statement runs in its scope's transaction, begun
    // anew after a commit; a runner that outlived its scope runs on its own.
    VLResult RejoinScope();
};

// The connections a thread keeps from one write scope to the next, so that a
// loop of scopes opens each database once: a scope made with them takes them
// and gives back those still sound when it ends.
class SQLScopeConnections {
private:
    friend class SQLWriteScope;
    std::vector<std::pair<VLStringWCHAR, std::shared_ptr<SQLConnection>>> m_xKept;
};

// While it lives, the runners of its thread share one connection per database,
// inside one write transaction per database that Commit makes durable: a loop
// of many small writes (the intake's parser queueing a slice of events) pays
// one commit per database instead of one or two per event. A runner's own
// transaction becomes a savepoint; reads see the scope's writes. Nothing is
// durable before Commit, and a scope ended without it rolls back. Other
// connections' writers wait for the scope (keep it short: its write locks are
// held until Commit). Scopes do not nest: a second one on the thread is inert.
class SQLWriteScope {
public:
    SQLWriteScope();
    explicit SQLWriteScope(SQLScopeConnections& xKept);
    SQLWriteScope(const SQLWriteScope&) = delete;
    SQLWriteScope& operator=(const SQLWriteScope&) = delete;
    ~SQLWriteScope();

    // Begins the transaction of one database (empty: the main one) now, so
    // that a caller waits for the database's other writers before it takes
    // a lock of its own; the runners' statements join it later.
    VLResult Begin(const VLStringWCHAR& sFileSpec);
    // Commits the transaction of one database (empty: the main one), so that
    // a caller can order the commits; a database not used yet gives 0.
    VLResult Commit(const VLStringWCHAR& sFileSpec);
    // Commits every database's transaction still open, the main one first.
    VLResult Commit();
    // Rolls back everything not committed yet.
    void Rollback();

private:
    friend class SQLQuery;
    struct Database {
        VLStringWCHAR sFileSpec;
        std::shared_ptr<SQLConnection> pConnection;
        bool bBegun = false;
    };
    // The scope's connection to the database (resolved file name), its
    // transaction begun; nullptr with the failure's code.
    std::shared_ptr<SQLConnection> Join(const VLStringWCHAR& sFileSpec, VLResult& nResult);
    VLResult End(Database& xDatabase, bool bCommit);
    static VLStringWCHAR Resolve(const VLStringWCHAR& sFileSpec);

    std::vector<Database> m_xDatabases;
    bool m_bActive = false;
    SQLScopeConnections* m_pKept = nullptr;
};

}  // namespace vl::sql
