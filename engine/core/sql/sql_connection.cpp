#include "engine/core/sql/sql_connection.h"

#include <sqlite3.h>

#include <climits>

#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"

namespace vl::sql {

namespace {

VLStringWCHAR TextFromUTF16(const void* p, int nBytes) {
    if (p == nullptr || nBytes <= 0) return VLStringWCHAR();
    return VLStringWCHAR(static_cast<const char16_t*>(p),
                         static_cast<std::size_t>(nBytes) / sizeof(char16_t));
}

VLStringWCHAR TextFromUTF16(const void* p) {
    if (p == nullptr) return VLStringWCHAR();
    return VLStringWCHAR(static_cast<const char16_t*>(p));
}

// Byte length of a UTF-16 text for the SQLite calls; -1 when it does not fit.
int ByteLength(const VLStringWCHAR& s) {
    if (s.size() > static_cast<std::size_t>(INT_MAX / 2)) return -1;
    return static_cast<int>(s.size() * sizeof(char16_t));
}

}  // namespace

VLResult SQLiteToResultCode(std::int32_t nativeCode, bool bNegative) {
    if (bNegative) return SQL_UNKNOWN_ERROR;
    switch (nativeCode) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return 0;
        case SQLITE_ERROR:
            return SQL_SYNTAX_ERROR;
        case SQLITE_BUSY:
            return SQL_LOCKED;
        case SQLITE_LOCKED:
            return SQL_TABLE_LOCKED;
        case SQLITE_FULL:
            return SQL_FULL;
        case SQLITE_CONSTRAINT:
            return SQL_CONSTRAINT;
        case SQLITE_MISMATCH:
            return SQL_MISMATCH;
        default:
            return SQL_UNKNOWN_ERROR;
    }
}

SQLResultSQLite::~SQLResultSQLite() {
    if (m_pStatement != nullptr) sqlite3_finalize(m_pStatement);
}

bool SQLResultSQLite::IsSuccess() const {
    return m_nNativeCode == SQLITE_OK || m_nNativeCode == SQLITE_ROW || m_nNativeCode == SQLITE_DONE;
}

SQLConnectionSQLite::~SQLConnectionSQLite() {
    if (m_pDatabase != nullptr) Close();
}

VLResult SQLConnectionSQLite::Open(const VLStringWCHAR& /*sHost*/, std::uint32_t /*nPort*/,
                                   const VLStringWCHAR& sFileSpec, const VLStringWCHAR& /*sUser*/,
                                   const VLStringWCHAR& /*sPassword*/, bool bCreate, bool& bCreated) {
    bCreated = false;
    if (m_pDatabase != nullptr) Close();

    // An empty name would make SQLite open a private temporary database, which
    // would look like success while nothing is ever stored.
    if (sFileSpec.empty()) {
        m_nLastOpenResult = SQLITE_CANTOPEN;
        return m_nLastOpenResult;
    }
    const std::string sUTF8 = WStringToUTF8(sFileSpec);

    // SQLite hands out a handle even when the open fails; it must be closed.
    auto closeFailed = [this] {
        sqlite3_close(m_pDatabase);
        m_pDatabase = nullptr;
    };
    int rc = sqlite3_open_v2(sUTF8.c_str(), &m_pDatabase, OPEN_FLAGS_EXISTING, nullptr);
    if (rc != SQLITE_OK && bCreate) {
        closeFailed();
        rc = sqlite3_open_v2(sUTF8.c_str(), &m_pDatabase, OPEN_FLAGS_CREATE, nullptr);
        bCreated = rc == SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
        closeFailed();
        m_nLastOpenResult = rc;
        return rc;
    }
    m_nLastOpenResult = 0;

    static const char16_t* const kPragmas[] = {
        u"PRAGMA foreign_keys = ON",      u"PRAGMA synchronous = 1",     u"PRAGMA temp_store = 2",
        u"PRAGMA journal_mode = PERSIST", u"PRAGMA cache_size = 100000",
    };
    VLResult nResult = 0;
    for (const char16_t* pPragma : kPragmas) {
        SQLResult* pResult = Query(VLStringWCHAR(pPragma));
        if (!pResult->IsSuccess()) nResult = pResult->GetResultCode();
        ReleaseResult(pResult);
    }
    return nResult;
}

VLResult SQLConnectionSQLite::Close() {
    if (m_pDatabase == nullptr) return SQLITE_OK;
    int rc = sqlite3_close(m_pDatabase);
    // Statements still alive keep sqlite3_close from closing; let the handle go
    // once they are finalized instead of leaking it.
    if (rc != SQLITE_OK) sqlite3_close_v2(m_pDatabase);
    m_pDatabase = nullptr;
    return rc;
}

bool SQLConnectionSQLite::IsOpen() const {
    return m_pDatabase != nullptr && m_nLastOpenResult == 0;
}

SQLResultSQLite* SQLConnectionSQLite::MakeResult() const {
    auto* pResult = new SQLResultSQLite();
    if (!IsOpen()) {
        // Nothing runs on a connection that is not open; say so instead of
        // reporting an empty success.
        pResult->m_nNativeCode = m_nLastOpenResult != 0 ? m_nLastOpenResult : SQLITE_MISUSE;
        pResult->m_sErrorText = u"Database not connected.";
    }
    return pResult;
}

VLStringWCHAR SQLConnectionSQLite::ConnectionErrorText() const {
    return TextFromUTF16(sqlite3_errmsg16(m_pDatabase));
}

SQLResult* SQLConnectionSQLite::Query(const VLStringWCHAR& sSQL, const SQLParamList& xParams) {
    SQLResultSQLite* pResult = MakeResult();
    if (!IsOpen()) return pResult;

    const int nBytes = ByteLength(sSQL);
    if (nBytes < 0) {
        pResult->m_nNativeCode = SQLITE_TOOBIG;
        pResult->m_sErrorText = u"string or blob too big";
        return pResult;
    }
    sqlite3_stmt* pStatement = nullptr;
    pResult->m_nNativeCode = sqlite3_prepare16_v2(m_pDatabase, sSQL.data(), nBytes, &pStatement, nullptr);
    if (pResult->m_nNativeCode == SQLITE_OK) {
        pResult->m_pStatement = pStatement;
        if (pStatement == nullptr) {
            // Only blanks or comments: nothing to run.
            pResult->m_nNativeCode = SQLITE_DONE;
        } else {
            bool bBound = true;
            for (std::size_t i = 0; i < xParams.size(); ++i) {
                const VLStringWCHAR sText = xParams[i].ToString();
                const int nTextBytes = ByteLength(sText);
                pResult->m_nNativeCode =
                    nTextBytes < 0 ? SQLITE_TOOBIG
                                   : sqlite3_bind_text16(pStatement, static_cast<int>(i + 1), sText.data(),
                                                         nTextBytes, SQLITE_TRANSIENT);
                if (pResult->m_nNativeCode != SQLITE_OK) {
                    bBound = false;
                    break;
                }
            }
            if (bBound) pResult->m_nNativeCode = sqlite3_step(pStatement);
        }
    }
    pResult->m_sErrorText = ConnectionErrorText();
    return pResult;
}

SQLResult* SQLConnectionSQLite::Exec(const VLStringWCHAR& sSQL) {
    SQLResultSQLite* pResult = MakeResult();
    if (!IsOpen()) return pResult;

    const std::string sUTF8 = WStringToUTF8(sSQL);
    char* pErrorText = nullptr;
    pResult->m_nNativeCode = sqlite3_exec(m_pDatabase, sUTF8.c_str(), nullptr, nullptr, &pErrorText);
    if (pResult->m_nNativeCode != SQLITE_OK) pResult->m_sErrorText = ConnectionErrorText();
    if (pErrorText != nullptr) sqlite3_free(pErrorText);
    return pResult;
}

VLResult SQLConnectionSQLite::FetchRow(SQLResult* pResult, SQLRow& xRow) {
    auto* pSQLite = dynamic_cast<SQLResultSQLite*>(pResult);
    if (pSQLite == nullptr) return SQL_INVALID_STATEMENT;
    xRow.clear();

    if (pSQLite->m_nNativeCode != SQLITE_ROW || pSQLite->m_pStatement == nullptr) {
        if (pSQLite->m_nNativeCode == SQLITE_DONE || pSQLite->m_nNativeCode == SQLITE_OK)
            return SQL_NO_MORE_ROWS;
        return SQLiteToResultCode(pSQLite->m_nNativeCode, pSQLite->m_nNativeCode < 0);
    }

    sqlite3_stmt* pStatement = pSQLite->m_pStatement;
    const int nColumns = sqlite3_column_count(pStatement);
    for (int i = 0; i < nColumns; ++i) {
        VLStringWCHAR sName = TextFromUTF16(sqlite3_column_name16(pStatement, i));
        const void* pText = sqlite3_column_text16(pStatement, i);
        const int nBytes = sqlite3_column_bytes16(pStatement, i);
        xRow[std::move(sName)] = TextFromUTF16(pText, nBytes);
    }
    pSQLite->m_nNativeCode = sqlite3_step(pStatement);
    if (pSQLite->m_nNativeCode != SQLITE_ROW && pSQLite->m_nNativeCode != SQLITE_DONE) {
        pSQLite->m_sErrorText = ConnectionErrorText();
    }
    return 0;
}

VLResult SQLConnectionSQLite::GetLastInsertRowId(SQLResult* /*pResult*/, std::int64_t& nId) {
    if (m_pDatabase == nullptr) {
        nId = 0;
        return SQL_NOT_CONNECTED;
    }
    nId = sqlite3_last_insert_rowid(m_pDatabase);
    return 0;
}

VLResult SQLConnectionSQLite::FetchAllRows(SQLResult* pResult, SQLRowList& xRows) {
    for (;;) {
        SQLRow xRow;
        const VLResult nResult = FetchRow(pResult, xRow);
        if (nResult != 0) return nResult == SQL_NO_MORE_ROWS ? 0 : nResult;
        xRows.push_back(std::move(xRow));
    }
}

void SQLConnectionSQLite::ReleaseResult(SQLResult* pResult) {
    auto* pSQLite = dynamic_cast<SQLResultSQLite*>(pResult);
    if (pSQLite == nullptr) return;
    delete pSQLite;  // the destructor finalizes the statement
}

VLResult SQLConnectionSQLite::SetBusyTimeout(std::int32_t nMilliseconds) {
    if (m_pDatabase == nullptr) return SQL_NOT_CONNECTED;
    sqlite3_busy_timeout(m_pDatabase, nMilliseconds);
    return 0;
}

VLResult CreateConnection(const VLStringWCHAR& sUser, const VLStringWCHAR& sPassword,
                          const VLStringWCHAR& sHost, const VLStringWCHAR& sType, std::uint32_t nPort,
                          const VLStringWCHAR& sFileSpec, SQLConnection*& pConnection, bool bCreate,
                          bool& bCreated) {
    bCreated = false;
    if (!WStringEquals(sType, u"sqlite")) return VLR_INVALID_DATA;
    pConnection = new SQLConnectionSQLite();
    return pConnection->Open(sHost, nPort, sFileSpec, sUser, sPassword, bCreate, bCreated);
}

VLResult CreateConfiguredConnection(const VLStringWCHAR& sFileSpec, SQLConnection*& pConnection,
                                    bool& bCreated) {
    bCreated = false;
    qv::engine::QVGlobalState* pGlobals = qv::engine::GetGlobalState();
    if (pGlobals == nullptr) return SQL_NOT_CONNECTED;
    qv::engine::QVConfig& xConfig = pGlobals->GetConfig();
    return CreateConnection(
        xConfig.GetDatabaseUsername(), xConfig.GetDatabasePassword(), xConfig.GetDatabaseHostName(),
        xConfig.GetDatabaseType(), xConfig.GetDatabasePort(),
        sFileSpec.empty() ? xConfig.GetMainDatabaseFileSpec() : sFileSpec, pConnection, false, bCreated);
}

VLResult CreateDefaultConnection(SQLConnection*& pConnection, bool& bCreated) {
    return CreateConfiguredConnection(VLStringWCHAR(), pConnection, bCreated);
}

}  // namespace vl::sql
