/*
 * Runs SQL statements for callers and gathers a thread's small writes into shared transactions. A
 * statement goes through connecting, running, fetching and finishing, while the runner holds the
 * result, codes and error text between the steps. The thread-local scope pointer links the two
 * classes: a runner that connects while a scope lives borrows the scope's connection, and its own
 * transaction becomes a savepoint there; otherwise it opens and owns a connection. The scope keeps
 * one entry per resolved file name, whose transaction begins on first use and again after a
 * commit.
 */
#include "engine/core/sql/sql_query.h"

#include <algorithm>
#include <cstdio>

#include "common/core/vl_format.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"

namespace vl::sql {

namespace {

// The write scope of this thread, when one lives.
thread_local SQLWriteScope* t_pWriteScope = nullptr;

// A runner's transaction inside a write scope.
constexpr char16_t kRunnerSavepoint[] = u"savepoint qv_runner";

}  // namespace

SQLQuery::SQLQuery() = default;

SQLQuery::SQLQuery(const VLLogHandle& xLogHandle) : m_xLogHandle(xLogHandle) {}

// The result and the rollback both need the connection, so they come before the delete. A shared
// connection is left to m_pSharedConnection, which drops its reference with the runner.
SQLQuery::~SQLQuery() {
    ReleaseCurrentResult();
    if (m_bInTransaction) EndTransaction(false);
    if (!m_bShared) delete m_pConnection;
}

void SQLQuery::ReleaseCurrentResult() {
    if (m_pCurrentResult == nullptr) return;
    if (m_pConnection != nullptr) {
        m_pConnection->ReleaseResult(m_pCurrentResult);
    } else {
        delete m_pCurrentResult;
    }
    m_pCurrentResult = nullptr;
}

// Returns at once when a connection object exists, even one whose open failed, which RunStatement
// catches with IsOpen. So a runner that connected before a scope began stays outside that scope.
VLResult SQLQuery::Connect() {
    if (m_pConnection != nullptr) return 0;
    if (t_pWriteScope != nullptr) {
        VLResult nResult = 0;
        m_pSharedConnection = t_pWriteScope->Join(m_sDatabaseFileSpec, nResult);
        m_nLastNativeCode = nResult;
        m_nLastResultCode = nResult;
        if (!m_pSharedConnection) {
            m_sLastErrorText = u"Failed to join the write scope's transaction";
            return VLSucceeded(nResult) ? SQL_NOT_CONNECTED : nResult;
        }
        m_pConnection = m_pSharedConnection.get();
        m_bShared = true;
        m_pScope = t_pWriteScope;
        m_sLastErrorText = u"Success";
        return 0;
    }

    bool bCreated = false;
    const VLResult nResult = CreateConfiguredConnection(m_sDatabaseFileSpec, m_pConnection, bCreated);

    m_nLastNativeCode = nResult;
    m_nLastResultCode = nResult;
    if (!VLSucceeded(nResult)) {
        m_sLastErrorText = u"Failed to connect to database";
        return nResult;
    }
    m_sLastErrorText = u"Success";
    const VLResult nTimeout = m_pConnection->SetBusyTimeout(SQL_BUSY_TIMEOUT_MS);
    if (nTimeout != 0) std::printf("Timeout failed. rc = %d\n", nTimeout);
    return 0;
}

// Compares the pointers before using m_pScope, since the scope may be gone while the runner lives
// on. Join is called for its effect: after a Commit it begins the next transaction, without which
// this statement would commit on its own.
VLResult SQLQuery::RejoinScope() {
    if (!m_bShared || m_pScope == nullptr || m_pScope != t_pWriteScope) return 0;
    VLResult nResult = 0;
    if (!m_pScope->Join(m_sDatabaseFileSpec, nResult)) {
        m_nLastResultCode = VLSucceeded(nResult) ? SQL_NOT_CONNECTED : nResult;
        m_nLastNativeCode = m_nLastResultCode;
        m_sLastErrorText = u"Failed to join the write scope's transaction";
        return m_nLastResultCode;
    }
    return 0;
}

// Leaves the result open for FetchAll; FinishStatement must follow to release it and write the log
// line.
VLResult SQLQuery::RunStatement(const SQLParamList& xParams, const VLStringWCHAR& sSQL) {
    m_sLastErrorText.clear();
    m_nLastNativeCode = 0;
    m_nLastResultCode = 0;
    m_nLastInsertRowId = 0;
    if (const VLResult nJoin = RejoinScope(); VLFailed(nJoin)) return nJoin;

    // Assignment keeps the storage of the former statement's copies.
    m_sPendingSQL = sSQL;
    m_xPendingParams = xParams;
    m_bPendingInTransaction = m_bInTransaction;

    // A runner keeps the connection of a failed open; nothing runs on it, and
    // every statement says so.
    if (m_pConnection == nullptr || !m_pConnection->IsOpen()) {
        m_nLastResultCode = SQL_NOT_CONNECTED;
        m_sLastErrorText = u"Not connected to a database";
        return SQL_NOT_CONNECTED;
    }

    ReleaseCurrentResult();
    m_pCurrentResult = m_pConnection->Query(sSQL, xParams);
    if (m_pCurrentResult->IsSuccess())
        m_pConnection->GetLastInsertRowId(m_pCurrentResult, m_nLastInsertRowId);

    m_sLastErrorText = m_pCurrentResult->GetErrorMessage();
    m_nLastResultCode = m_pCurrentResult->GetResultCode();
    m_nLastNativeCode = m_pCurrentResult->GetNativeCode();
    return m_nLastResultCode;
}

// Parameters are numbered from 0: a successful query 'q' with one parameter that prints as 7 ends
// in "Processing SQL query: 'q', Param 0:  7 >>> SQL Query Success".
VLStringWCHAR SQLQuery::BuildPendingLogLine() const {
    VLStringWCHAR sLine;
    FormatWString(sLine,
                  m_bPendingInTransaction ? u"SQL: %ls Processing SQL transaction: '%ls'"
                                          : u"SQL: %ls Processing SQL query: '%ls'",
                  m_xLogHandle.GetCategoryName(), m_sPendingSQL);
    for (std::size_t i = 0; i < m_xPendingParams.size(); ++i) {
        AppendFormatWString(sLine, u", Param %d:  %ls", static_cast<int>(i), m_xPendingParams[i].ToString());
    }
    if (!VLSucceeded(m_nLastResultCode)) {
        AppendFormatWString(sLine, u" >>> SQL Query Failed, Result = '%d' : '%ls'", m_nLastResultCode,
                            m_sLastErrorText);
    } else {
        sLine += u" >>> SQL Query Success";
    }
    return sLine;
}

bool SQLQuery::ProducePendingLogLine(const void* pSelf, VLStringWCHAR& sLine) {
    sLine = static_cast<const SQLQuery*>(pSelf)->BuildPendingLogLine();
    return true;
}

// Logs by m_nLastResultCode, which FetchAll may have changed, so a failed fetch is logged as an
// error even if the statement ran. The return value is 0 whatever happened; callers must keep the
// statement's own result.
VLResult SQLQuery::FinishStatement() {
    ReleaseCurrentResult();
    const VLLogLevel nLevel = VLSucceeded(m_nLastResultCode) ? VL_LOG_LEVEL_DEBUG : VL_LOG_LEVEL_ERROR;
    m_xLogHandle.WriteMessage(nLevel, nLevel, VLLogMessageSource(this, &SQLQuery::ProducePendingLogLine),
                              false);
    return 0;
}

template <class Rows>
VLResult SQLQuery::FetchAll(Rows& xRows) {
    if (m_pConnection == nullptr || m_pCurrentResult == nullptr) {
        m_nLastResultCode = SQL_INVALID_STATEMENT;
        return m_nLastResultCode;
    }
    m_nLastResultCode = m_pConnection->FetchAllRows(m_pCurrentResult, xRows);
    m_sLastErrorText = m_pCurrentResult->GetErrorMessage();
    m_nLastNativeCode = m_pCurrentResult->GetNativeCode();
    return m_nLastResultCode;
}

VLResult SQLQuery::FetchAllRows(SQLRowList& xRows) {
    return FetchAll(xRows);
}

VLResult SQLQuery::FetchAllRows(SQLTable& xTable) {
    return FetchAll(xTable);
}

// Rows are cleared before connecting, so a failure leaves no rows of an earlier call.
// FinishStatement runs after a failed statement too, and after the fetch, because it releases the
// result the fetch reads.
template <class Rows>
VLResult SQLQuery::ExecuteInto(Rows& xRows, const VLStringWCHAR& sSQL, const SQLParamList& xParams) {
    xRows.clear();
    VLResult nResult = Connect();
    if (!VLSucceeded(nResult)) return nResult;

    nResult = RunStatement(xParams, sSQL);
    if (VLSucceeded(nResult)) nResult = FetchAll(xRows);
    FinishStatement();
    return nResult;
}

VLResult SQLQuery::Execute(SQLRowList& xRows, const VLStringWCHAR& sSQL, const SQLParamList& xParams) {
    return ExecuteInto(xRows, sSQL, xParams);
}

VLResult SQLQuery::Execute(SQLTable& xTable, const VLStringWCHAR& sSQL, const SQLParamList& xParams) {
    return ExecuteInto(xTable, sSQL, xParams);
}

VLResult SQLQuery::ExecuteRows(const VLStringWCHAR& sSQL, SQLRowList& xRows) {
    return Execute(xRows, sSQL, SQLParamList());
}

// Fetches the whole result and keeps its first row. An empty result gives a success code and
// leaves xRow as it was, so callers must be able to tell an untouched row.
VLResult SQLQuery::ExecuteSingleRow(const VLStringWCHAR& sSQL, const SQLParamList& xParams, SQLRow& xRow) {
    SQLRowList xRows;
    const VLResult nResult = Execute(xRows, sSQL, xParams);
    if (VLSucceeded(nResult) && !xRows.empty()) xRow = xRows.front();
    return nResult;
}

VLResult SQLQuery::ExecuteSingleRow(const VLStringWCHAR& sSQL, SQLRow& xRow) {
    return ExecuteSingleRow(sSQL, SQLParamList(), xRow);
}

VLResult SQLQuery::ExecuteNonQuery(const VLStringWCHAR& sSQL, const SQLParamList& xParams) {
    SQLRowList xRows;
    return Execute(xRows, sSQL, xParams);
}

VLResult SQLQuery::ExecuteNonQuery(const VLStringWCHAR& sSQL) {
    return ExecuteNonQuery(sSQL, SQLParamList());
}

void SQLQuery::RunTransactionStatement(const char16_t* pszSQL) {
    ReleaseCurrentResult();
    if (!m_pConnection->IsOpen()) {
        m_nLastResultCode = SQL_NOT_CONNECTED;
        m_nLastNativeCode = SQL_NOT_CONNECTED;
        m_sLastErrorText = u"Not connected to a database";
        return;
    }
    m_pCurrentResult = m_pConnection->Query(VLStringWCHAR(pszSQL));
    m_sLastErrorText = m_pCurrentResult->GetErrorMessage();
    m_nLastResultCode = m_pCurrentResult->GetResultCode();
    m_nLastNativeCode = m_pCurrentResult->GetNativeCode();
}

// A second begin returns 0 without a nested transaction, so the first EndTransaction ends it for
// both callers.
VLResult SQLQuery::Begin(const char16_t* pszStatement) {
    if (m_bInTransaction) return 0;
    const VLResult nConnect = Connect();
    if (!VLSucceeded(nConnect)) return nConnect;

    // After the scope has committed, the savepoint needs a new transaction around it; in SQLite a
    // savepoint outside one starts its own, and its release would commit.
    if (const VLResult nJoin = RejoinScope(); VLFailed(nJoin)) return nJoin;
    RunTransactionStatement(m_bShared ? kRunnerSavepoint : pszStatement);
    m_bInTransaction = VLSucceeded(m_nLastResultCode);
    const VLStringWCHAR sCategory = m_xLogHandle.GetCategoryName();
    if (m_bInTransaction) {
        m_xLogHandle.LogDebug(u"SQL: %ls SQL Begin Transaction.", sCategory);
    } else {
        m_xLogHandle.LogError(u" SQL: %ls SQL Begin Transaction Failed, Result = '%d' : '%ls'", sCategory,
                              m_nLastResultCode, m_sLastErrorText);
        ReleaseCurrentResult();
    }
    return m_nLastResultCode;
}

VLResult SQLQuery::BeginTransaction() {
    return Begin(u"begin transaction");
}

VLResult SQLQuery::BeginWriteTransaction() {
    return Begin(u"begin immediate transaction");
}

VLResult SQLQuery::EndTransaction(bool bCommit) {
    if (m_pConnection == nullptr) return SQL_NOT_CONNECTED;

    if (m_bShared) {
        // The savepoint ends; the scope's commit makes it durable.
        VLResult nRollback = 0;
        // Rolling back to a savepoint undoes its changes but leaves it open, hence the release in
        // both cases. Runners share one savepoint name and SQLite takes the newest of that name,
        // so overlapping runner transactions must end in reverse order of their begin.
        if (!bCommit) {
            RunTransactionStatement(u"rollback to qv_runner");
            nRollback = m_nLastResultCode;
        }
        RunTransactionStatement(u"release qv_runner");
        m_bInTransaction = false;
        const VLResult nResult = VLSucceeded(nRollback) ? m_nLastResultCode : nRollback;
        if (VLFailed(nResult))
            m_xLogHandle.LogError(u" SQL: %ls SQL Savepoint %ls Failed, Result = '%d' : '%ls'",
                                  m_xLogHandle.GetCategoryName(), bCommit ? u"Release" : u"Rollback", nResult,
                                  m_sLastErrorText);
        ReleaseCurrentResult();
        return nResult;
    }

    RunTransactionStatement(bCommit ? u"commit" : u"rollback");
    m_bInTransaction = false;
    const VLResult nResult = m_nLastResultCode;
    const char16_t* pszVerb = bCommit ? u"Commit" : u"Rollback";
    const VLStringWCHAR sCategory = m_xLogHandle.GetCategoryName();
    if (VLSucceeded(nResult)) {
        m_xLogHandle.LogDebug(u"SQL: %ls SQL %ls Successfull.", sCategory, pszVerb);
    } else {
        m_xLogHandle.LogError(u" SQL: %ls SQL %ls Failed, Result = '%d' : '%ls'", sCategory, pszVerb, nResult,
                              m_sLastErrorText);
        if (bCommit && m_pConnection->IsOpen()) {
            // SQLite keeps a transaction open when its commit fails (a lock held by
            // another connection, a deferred constraint). Roll it back so that the
            // runner's state matches the database and later statements do not run
            // inside a transaction that nobody will end. The commit's failure stays
            // the result.
            ReleaseCurrentResult();
            // Sent directly and not through RunTransactionStatement, which would overwrite the
            // commit's code and error text.
            SQLResult* pRollback = m_pConnection->Query(VLStringWCHAR(u"rollback"));
            m_pConnection->ReleaseResult(pRollback);
        }
    }
    ReleaseCurrentResult();
    return nResult;
}

// ---------------------------------------------------------------------------
// SQLWriteScope

SQLWriteScope::SQLWriteScope() {
    // A scope made while another lives on the thread stays inactive: runners join the outer one,
    // and this one's Commit gives 0 though the outer scope still decides what becomes durable.
    if (t_pWriteScope != nullptr) return;
    t_pWriteScope = this;
    m_bActive = true;
}

// Kept connections come in with no transaction begun, so Join starts one on first use. An inactive
// scope leaves xKept alone; an active one stores its address, so xKept must outlive the scope.
SQLWriteScope::SQLWriteScope(SQLScopeConnections& xKept) : SQLWriteScope() {
    if (!m_bActive) return;
    m_pKept = &xKept;
    for (auto& [sFile, pConnection] : xKept.m_xKept)
        m_xDatabases.push_back({sFile, std::move(pConnection), false});
    xKept.m_xKept.clear();
}

// Must run on the scope's own thread, as the pointer it clears is thread-local. The rollback comes
// first so that the test below can hand back connections with no transaction open; the others are
// dropped.
SQLWriteScope::~SQLWriteScope() {
    Rollback();
    if (m_bActive) t_pWriteScope = nullptr;
    if (m_pKept == nullptr) return;
    for (Database& x : m_xDatabases) {
        if (x.pConnection->IsOpen() && !x.pConnection->InTransaction())
            m_pKept->m_xKept.emplace_back(x.sFileSpec, std::move(x.pConnection));
    }
}

VLResult SQLWriteScope::Begin(const VLStringWCHAR& sFileSpec) {
    VLResult nResult = 0;
    if (!m_bActive) return 0;
    if (!Join(sFileSpec, nResult)) return VLSucceeded(nResult) ? SQL_NOT_CONNECTED : nResult;
    return 0;
}

// Gives an empty name and the main file's configured name the same entry. A different spelling of
// a file would count as another database, whose begin would wait for the lock held by the first.
VLStringWCHAR SQLWriteScope::Resolve(const VLStringWCHAR& sFileSpec) {
    if (!sFileSpec.empty()) return sFileSpec;
    qv::engine::QVGlobalState* pGlobals = qv::engine::GetGlobalState();
    return pGlobals != nullptr ? pGlobals->GetConfig().GetMainDatabaseFileSpec() : VLStringWCHAR();
}

// Three cases: an unknown file is opened and its transaction begun, a known one with bBegun false
// gets a new transaction, and a running one is returned as it is. A failed begin keeps the entry,
// so the next call tries again on the same connection.
std::shared_ptr<SQLConnection> SQLWriteScope::Join(const VLStringWCHAR& sFileSpec, VLResult& nResult) {
    nResult = 0;
    const VLStringWCHAR sFile = Resolve(sFileSpec);
    auto it = std::find_if(m_xDatabases.begin(), m_xDatabases.end(),
                           [&](const Database& x) { return x.sFileSpec == sFile; });
    if (it == m_xDatabases.end()) {
        SQLConnection* pConnection = nullptr;
        bool bCreated = false;
        nResult = CreateConfiguredConnection(sFile, pConnection, bCreated);
        // Wrapped before the check so that a connection object left by a failed open is freed on
        // return.
        std::shared_ptr<SQLConnection> pShared(pConnection);
        if (VLFailed(nResult)) return nullptr;
        pShared->SetBusyTimeout(SQL_BUSY_TIMEOUT_MS);
        it = m_xDatabases.insert(m_xDatabases.end(), Database{sFile, std::move(pShared), false});
    }
    Database& xDatabase = *it;
    if (!xDatabase.bBegun) {
        SQLResult* pResult = xDatabase.pConnection->Query(VLStringWCHAR(u"begin immediate transaction"));
        nResult = pResult->GetResultCode();
        xDatabase.pConnection->ReleaseResult(pResult);
        if (VLFailed(nResult)) return nullptr;
        xDatabase.bBegun = true;
    } else if (!xDatabase.pConnection->InTransaction()) {
        // SQLite ended the transaction after an error: later statements would
        // each commit on their own, so nothing more joins it.
        nResult = SQL_UNKNOWN_ERROR;
        return nullptr;
    }
    return xDatabase.pConnection;
}

// Clearing bBegun first makes a repeated call do nothing, which Commit and Rollback rely on, and
// lets the next Join begin anew.
VLResult SQLWriteScope::End(Database& xDatabase, bool bCommit) {
    if (!xDatabase.bBegun) return 0;
    xDatabase.bBegun = false;
    SQLConnection& xConnection = *xDatabase.pConnection;
    // SQLite has already ended the transaction: a commit must report that it had nothing to make
    // durable, while a rollback has nothing left to do.
    if (!xConnection.InTransaction()) return bCommit ? SQL_UNKNOWN_ERROR : 0;
    SQLResult* pResult = xConnection.Query(VLStringWCHAR(bCommit ? u"commit" : u"rollback"));
    const VLResult nResult = pResult->GetResultCode();
    xConnection.ReleaseResult(pResult);
    if (VLFailed(nResult) && xConnection.InTransaction()) {
        // A commit that failed leaves the transaction open: nothing of it stays.
        SQLResult* pRollback = xConnection.Query(VLStringWCHAR(u"rollback"));
        xConnection.ReleaseResult(pRollback);
    }
    return nResult;
}

VLResult SQLWriteScope::Commit(const VLStringWCHAR& sFileSpec) {
    const VLStringWCHAR sFile = Resolve(sFileSpec);
    for (Database& x : m_xDatabases)
        if (x.sFileSpec == sFile) return End(x, true);
    return 0;
}

// The main database goes first and is skipped in the loop, its bBegun now being false. Commits are
// separate: with main, a and b, a failure of a leaves main durable and rolls back a and b.
VLResult SQLWriteScope::Commit() {
    VLResult nResult = Commit(VLStringWCHAR());
    for (Database& x : m_xDatabases) {
        if (VLFailed(nResult)) break;
        nResult = End(x, true);
    }
    if (VLFailed(nResult)) Rollback();
    return nResult;
}

// Results of End are dropped. The scope can still be used afterwards: the next Join begins a new
// transaction.
void SQLWriteScope::Rollback() {
    for (Database& x : m_xDatabases) End(x, false);
}

}  // namespace vl::sql
