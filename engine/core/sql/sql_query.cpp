#include "engine/core/sql/sql_query.h"

#include <cstdio>

#include "common/core/vl_format.h"

namespace vl::sql {

SQLQuery::SQLQuery() = default;

SQLQuery::SQLQuery(const VLLogHandle& xLogHandle) : m_xLogHandle(xLogHandle) {}

SQLQuery::~SQLQuery() {
    ReleaseCurrentResult();
    if (m_bInTransaction) EndTransaction(false);
    delete m_pConnection;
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

VLResult SQLQuery::Connect() {
    if (m_pConnection != nullptr) return 0;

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

VLResult SQLQuery::RunStatement(const SQLParamList& xParams, const VLStringWCHAR& sSQL) {
    m_sLastErrorText.clear();
    m_nLastNativeCode = 0;
    m_nLastResultCode = 0;
    m_nLastInsertRowId = 0;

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

VLResult SQLQuery::Begin(const char16_t* pszStatement) {
    if (m_bInTransaction) return 0;
    const VLResult nConnect = Connect();
    if (!VLSucceeded(nConnect)) return nConnect;

    RunTransactionStatement(pszStatement);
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
            SQLResult* pRollback = m_pConnection->Query(VLStringWCHAR(u"rollback"));
            m_pConnection->ReleaseResult(pRollback);
        }
    }
    ReleaseCurrentResult();
    return nResult;
}

}  // namespace vl::sql
