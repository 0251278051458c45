#include "engine/core/sql/sql_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iterator>
#include <thread>

#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"

namespace vl::sql {

namespace {

// A connection's wait for another connection's lock, up to the busy time-out
// (its milliseconds are the handler's argument). SQLite's own time-out sleeps
// 1, 2, 5, 10 ... up to 100 ms between tries: with many writers in one process
// a waiter sleeps through most of the moments the lock is free (a commit holds
// it for a few milliseconds) and the writers form a convoy. Short, steady tries
// take the lock soon after it is free. A wait runs inside one SQLite call, on
// one thread, and starts with try 0.
int BusyWait(void* pTimeout, int nTries) {
    thread_local std::chrono::steady_clock::time_point tSince;
    const auto tNow = std::chrono::steady_clock::now();
    if (nTries == 0) tSince = tNow;
    const auto nTimeout = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(pTimeout));
    if (tNow - tSince >= std::chrono::milliseconds(nTimeout)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(nTries < 50 ? 200 : 1000));
    return 1;
}

void SetBusyWait(sqlite3* pDatabase, std::int32_t nMilliseconds) {
    if (nMilliseconds <= 0) {
        sqlite3_busy_handler(pDatabase, nullptr, nullptr);
        return;
    }
    sqlite3_busy_handler(pDatabase, &BusyWait,
                         reinterpret_cast<void*>(static_cast<std::intptr_t>(nMilliseconds)));
}

VLStringWCHAR TextFromUTF16(const void* p, int nBytes) {
    if (p == nullptr || nBytes <= 0) return VLStringWCHAR();
    return VLStringWCHAR(static_cast<const char16_t*>(p),
                         static_cast<std::size_t>(nBytes) / sizeof(char16_t));
}

// An integer column as SQLite writes it: decimal, a leading minus.
VLStringWCHAR IntegerText(std::int64_t n) {
    char16_t aDigits[24];
    char16_t* pEnd = aDigits + std::size(aDigits);
    char16_t* p = pEnd;
    // The magnitude as unsigned, so the smallest value has one too.
    std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    do {
        *--p = static_cast<char16_t>(u'0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (n < 0) *--p = u'-';
    return VLStringWCHAR(p, static_cast<std::size_t>(pEnd - p));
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

// SQLite's message after a statement ran well: the text of its step code. The
// connection's message would be the same, but SQLite clears a former failure's
// text only on prepare or bind, and a reused statement without parameters has
// neither.
const VLStringWCHAR& SuccessText(int nCode) {
    static const VLStringWCHAR sRow = UTF8ToWString(sqlite3_errstr(SQLITE_ROW));
    static const VLStringWCHAR sDone = UTF8ToWString(sqlite3_errstr(SQLITE_DONE));
    static const VLStringWCHAR sOk = UTF8ToWString(sqlite3_errstr(SQLITE_OK));
    return nCode == SQLITE_ROW ? sRow : nCode == SQLITE_DONE ? sDone : sOk;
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
    // The pragmas below need the database's lock: without a busy time-out a
    // connection opened while another one writes would fail at once.
    SetBusyWait(m_pDatabase, SQL_BUSY_TIMEOUT_MS);

    static const char16_t* const kPersistPragmas[] = {
        u"PRAGMA foreign_keys = ON",      u"PRAGMA synchronous = 1",     u"PRAGMA temp_store = 2",
        u"PRAGMA journal_mode = PERSIST", u"PRAGMA cache_size = 100000",
    };
    static const char16_t* const kWriteAheadPragmas[] = {
        u"PRAGMA foreign_keys = ON",  u"PRAGMA synchronous = 2",     u"PRAGMA temp_store = 2",
        u"PRAGMA journal_mode = WAL", u"PRAGMA cache_size = 100000",
    };
    VLResult nResult = 0;
    for (const char16_t* pPragma :
         m_eJournal == SQLJournal::WriteAheadFull ? kWriteAheadPragmas : kPersistPragmas) {
        SQLResult* pResult = Query(VLStringWCHAR(pPragma));
        if (!pResult->IsSuccess()) nResult = pResult->GetResultCode();
        ReleaseResult(pResult);
    }
    return nResult;
}

VLResult SQLConnectionSQLite::Close() {
    if (m_pDatabase == nullptr) return SQLITE_OK;
    ClearStatementCache();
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

bool SQLConnectionSQLite::InTransaction() const {
    return m_pDatabase != nullptr && sqlite3_get_autocommit(m_pDatabase) == 0;
}

SQLResultSQLite* SQLConnectionSQLite::MakeResult() {
    SQLResultSQLite* pResult = m_pSpareResult ? m_pSpareResult.release() : new SQLResultSQLite();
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

void SQLConnectionSQLite::TakeStatement(SQLResultSQLite& xResult, const VLStringWCHAR& sSQL) {
    const auto it = m_xStatementCache.find(sSQL);
    if (it != m_xStatementCache.end()) {
        it->second.nLastUse = ++m_nStatementUses;
        xResult.m_pStatement = it->second.pStatement;
        xResult.m_xCacheNode = m_xStatementCache.extract(it);
        xResult.m_nNativeCode = SQLITE_OK;
        return;
    }
    const int nBytes = ByteLength(sSQL);
    if (nBytes < 0) {
        xResult.m_nNativeCode = SQLITE_TOOBIG;
        return;
    }
    sqlite3_stmt* pStatement = nullptr;
    xResult.m_nNativeCode = sqlite3_prepare16_v3(m_pDatabase, sSQL.data(), nBytes, SQLITE_PREPARE_PERSISTENT,
                                                 &pStatement, nullptr);
    xResult.m_pStatement = pStatement;
    if (xResult.m_nNativeCode == SQLITE_OK && pStatement != nullptr) {
        // A node of its own, so that the statement can join the cache when released.
        SQLStatementCache xNew;
        xNew.emplace(sSQL, SQLCachedStatement{pStatement, ++m_nStatementUses});
        xResult.m_xCacheNode = xNew.extract(xNew.begin());
    }
}

void SQLConnectionSQLite::BindAndStep(SQLResultSQLite& xResult, const SQLParamList& xParams) {
    for (std::size_t i = 0; i < xParams.size(); ++i) {
        const int nIndex = static_cast<int>(i + 1);
        const CXMLPropertyValue& xParam = xParams[i];
        if (xParam.GetKind() == XMLValUTF8) {
            // Bound as it is: the databases keep UTF-8, so no translation.
            const std::string& sText = xParam.NarrowText();
            xResult.m_nNativeCode = sText.size() > static_cast<std::size_t>(INT_MAX)
                                        ? SQLITE_TOOBIG
                                        : sqlite3_bind_text(xResult.m_pStatement, nIndex, sText.data(),
                                                            static_cast<int>(sText.size()), SQLITE_TRANSIENT);
        } else {
            const VLStringWCHAR sConverted =
                xParam.GetKind() == XMLValWString ? VLStringWCHAR() : xParam.ToString();
            const VLStringWCHAR& sText = xParam.GetKind() == XMLValWString ? xParam.WideText() : sConverted;
            const int nTextBytes = ByteLength(sText);
            xResult.m_nNativeCode = nTextBytes < 0
                                        ? SQLITE_TOOBIG
                                        : sqlite3_bind_text16(xResult.m_pStatement, nIndex, sText.data(),
                                                              nTextBytes, SQLITE_TRANSIENT);
        }
        if (xResult.m_nNativeCode != SQLITE_OK) return;
    }
    xResult.m_nNativeCode = sqlite3_step(xResult.m_pStatement);
}

SQLResult* SQLConnectionSQLite::Query(const VLStringWCHAR& sSQL, const SQLParamList& xParams) {
    SQLResultSQLite* pResult = MakeResult();
    if (!IsOpen()) return pResult;

    TakeStatement(*pResult, sSQL);
    if (pResult->m_nNativeCode == SQLITE_OK && pResult->m_pStatement == nullptr) {
        // Only blanks or comments: nothing to run.
        pResult->m_nNativeCode = SQLITE_DONE;
        pResult->m_sErrorText = ConnectionErrorText();
        return pResult;
    }
    if (pResult->m_nNativeCode == SQLITE_OK) {
        BindAndStep(*pResult, xParams);
        if (pResult->m_nNativeCode == SQLITE_SCHEMA) {
            // The schema changed in a way SQLite could not follow by preparing
            // again on its own: drop every statement prepared for the old schema
            // and prepare this one once more.
            ClearStatementCache();
            sqlite3_finalize(pResult->m_pStatement);
            pResult->m_pStatement = nullptr;
            pResult->m_xCacheNode = {};
            TakeStatement(*pResult, sSQL);
            if (pResult->m_nNativeCode == SQLITE_OK && pResult->m_pStatement != nullptr)
                BindAndStep(*pResult, xParams);
        }
    }
    if (pResult->m_nNativeCode == SQLITE_TOOBIG && pResult->m_pStatement == nullptr) {
        pResult->m_sErrorText = u"string or blob too big";
    } else {
        pResult->m_sErrorText =
            pResult->IsSuccess() ? SuccessText(pResult->m_nNativeCode) : ConnectionErrorText();
    }
    return pResult;
}

SQLResult* SQLConnectionSQLite::Exec(const VLStringWCHAR& sSQL) {
    SQLResultSQLite* pResult = MakeResult();
    if (!IsOpen()) return pResult;

    // A script may change the schema; it is not cached, and the statements kept
    // for the old schema go.
    ClearStatementCache();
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

VLResult SQLConnectionSQLite::FetchAllRows(SQLResult* pResult, SQLTable& xTable) {
    auto* pSQLite = dynamic_cast<SQLResultSQLite*>(pResult);
    if (pSQLite == nullptr) return SQL_INVALID_STATEMENT;
    xTable.clear();
    sqlite3_stmt* pStatement = pSQLite->m_pStatement;
    if (pStatement != nullptr) {
        const int nColumns = sqlite3_column_count(pStatement);
        for (int i = 0; i < nColumns; ++i)
            xTable.xColumns.push_back(TextFromUTF16(sqlite3_column_name16(pStatement, i)));
    }
    while (pSQLite->m_nNativeCode == SQLITE_ROW && pStatement != nullptr) {
        for (std::size_t i = 0; i < xTable.xColumns.size(); ++i) {
            const int n = static_cast<int>(i);
            switch (sqlite3_column_type(pStatement, n)) {
                case SQLITE_NULL:
                    xTable.xCells.emplace_back();
                    break;
                case SQLITE_INTEGER:
                    // The text SQLite would make, without its conversion buffer.
                    xTable.xCells.push_back(IntegerText(sqlite3_column_int64(pStatement, n)));
                    break;
                default: {
                    // The text first, then its length (the length of the converted text).
                    const void* pText = sqlite3_column_text16(pStatement, n);
                    xTable.xCells.push_back(TextFromUTF16(pText, sqlite3_column_bytes16(pStatement, n)));
                }
            }
        }
        pSQLite->m_nNativeCode = sqlite3_step(pStatement);
    }
    if (pSQLite->m_nNativeCode == SQLITE_DONE || pSQLite->m_nNativeCode == SQLITE_OK) return 0;
    pSQLite->m_sErrorText = ConnectionErrorText();
    return SQLiteToResultCode(pSQLite->m_nNativeCode, pSQLite->m_nNativeCode < 0);
}

std::ptrdiff_t SQLTable::FindColumn(const VLStringWCHAR& sName) const {
    for (std::size_t i = xColumns.size(); i-- > 0;)
        if (xColumns[i] == sName) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

void SQLConnectionSQLite::ReleaseResult(SQLResult* pResult) {
    auto* pSQLite = dynamic_cast<SQLResultSQLite*>(pResult);
    if (pSQLite == nullptr) return;
    // A statement of this connection goes back to the cache, ready to run again;
    // any other (one of a former open, or one whose text came back first) is
    // finalized.
    if (!pSQLite->m_xCacheNode.empty() && m_pDatabase != nullptr &&
        sqlite3_db_handle(pSQLite->m_pStatement) == m_pDatabase) {
        sqlite3_reset(pSQLite->m_pStatement);
        sqlite3_clear_bindings(pSQLite->m_pStatement);
        if (m_xStatementCache.insert(std::move(pSQLite->m_xCacheNode)).inserted) {
            pSQLite->m_pStatement = nullptr;
            if (m_xStatementCache.size() > STATEMENT_CACHE_SIZE) {
                const auto itOldest = std::min_element(
                    m_xStatementCache.begin(), m_xStatementCache.end(),
                    [](const auto& a, const auto& b) { return a.second.nLastUse < b.second.nLastUse; });
                sqlite3_finalize(itOldest->second.pStatement);
                m_xStatementCache.erase(itOldest);
            }
        }
    }
    if (pSQLite->m_pStatement != nullptr) sqlite3_finalize(pSQLite->m_pStatement);
    pSQLite->m_pStatement = nullptr;
    if (m_pSpareResult) {
        delete pSQLite;
        return;
    }
    // Kept for the next statement; its text keeps its storage.
    pSQLite->m_xCacheNode = {};
    pSQLite->m_nNativeCode = 0;
    pSQLite->m_sErrorText.clear();
    pSQLite->m_nStatusValue = 0;
    m_pSpareResult.reset(pSQLite);
}

void SQLConnectionSQLite::ClearStatementCache() {
    for (auto& [sSQL, xCached] : m_xStatementCache) sqlite3_finalize(xCached.pStatement);
    m_xStatementCache.clear();
}

VLResult SQLConnectionSQLite::SetBusyTimeout(std::int32_t nMilliseconds) {
    if (m_pDatabase == nullptr) return SQL_NOT_CONNECTED;
    SetBusyWait(m_pDatabase, nMilliseconds);
    return 0;
}

VLResult CreateConnection(const VLStringWCHAR& sUser, const VLStringWCHAR& sPassword,
                          const VLStringWCHAR& sHost, const VLStringWCHAR& sType, std::uint32_t nPort,
                          const VLStringWCHAR& sFileSpec, SQLConnection*& pConnection, bool bCreate,
                          bool& bCreated, SQLJournal eJournal) {
    bCreated = false;
    if (!WStringEquals(sType, u"sqlite")) return VLR_INVALID_DATA;
    pConnection = new SQLConnectionSQLite();
    pConnection->SetJournal(eJournal);
    return pConnection->Open(sHost, nPort, sFileSpec, sUser, sPassword, bCreate, bCreated);
}

VLResult CreateConfiguredConnection(const VLStringWCHAR& sFileSpec, SQLConnection*& pConnection,
                                    bool& bCreated) {
    bCreated = false;
    qv::engine::QVGlobalState* pGlobals = qv::engine::GetGlobalState();
    if (pGlobals == nullptr) return SQL_NOT_CONNECTED;
    qv::engine::QVConfig& xConfig = pGlobals->GetConfig();
    const VLStringWCHAR sFile = sFileSpec.empty() ? xConfig.GetMainDatabaseFileSpec() : sFileSpec;
    return CreateConnection(xConfig.GetDatabaseUsername(), xConfig.GetDatabasePassword(),
                            xConfig.GetDatabaseHostName(), xConfig.GetDatabaseType(),
                            xConfig.GetDatabasePort(), sFile, pConnection, false, bCreated,
                            GetConfiguredJournal(xConfig, sFile));
}

SQLJournal GetConfiguredJournal(qv::engine::QVConfig& xConfig, const VLStringWCHAR& sFileSpec) {
    return sFileSpec == xConfig.GetECacheDatabaseFileSpec() ? SQLJournal::WriteAheadFull
                                                            : SQLJournal::Persist;
}

VLResult CreateDefaultConnection(SQLConnection*& pConnection, bool& bCreated) {
    return CreateConfiguredConnection(VLStringWCHAR(), pConnection, bCreated);
}

}  // namespace vl::sql
