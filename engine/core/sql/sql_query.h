// The statement runner through which every engine table is read and written.
#pragma once

#include <cstdint>

#include "common/runtime/vl_log_handle.h"
#include "engine/core/sql/sql_connection.h"

namespace vl::sql {

// One runner per caller and thread: it opens its own connection on first use,
// binds every value as a parameter, collects the rows, keeps the last codes and
// error text, writes one "SQL:" log line per statement and offers non-nesting
// transactions. A runner destroyed inside a transaction rolls it back.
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
};

}  // namespace vl::sql
