// Database layer: an abstract connection and statement result, their SQLite
// implementation (UTF-16 API), the factory that picks the implementation by the
// configured database type, and the mapping of SQLite codes to result codes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vl::qv::engine {
class QVConfig;
}

namespace vl::sql {

// Result codes of the database layer.
inline constexpr VLResult SQL_NOT_CONNECTED = 769;      // "Database not connected."
inline constexpr VLResult SQL_INVALID_STATEMENT = 770;  // "The database prepared statement is invalid."
inline constexpr VLResult SQL_CONSTRAINT = 781;  // "The database query failed due to a constraint violation."
inline constexpr VLResult SQL_LOCKED = 782;      // "Database currently locked."
inline constexpr VLResult SQL_TABLE_LOCKED = 783;   // "Database table currently locked."
inline constexpr VLResult SQL_SYNTAX_ERROR = 784;   // "Database query syntax error occurred."
inline constexpr VLResult SQL_MISMATCH = 785;       // "Database datatype mismatch occurred."
inline constexpr VLResult SQL_FULL = 786;           // "Database currently full."
inline constexpr VLResult SQL_NO_MORE_ROWS = 787;   // "No more rows available in database query."
inline constexpr VLResult SQL_UNKNOWN_ERROR = 895;  // "Unknown database error returned."

// How long a statement waits for another connection's lock before it answers
// 782; also the wait of the pragmas that set up a new connection.
inline constexpr std::int32_t SQL_BUSY_TIMEOUT_MS = 1000;

// Column name -> column text. A NULL column is an empty text; of two columns
// with the same name the later one wins.
using SQLRow = std::map<VLStringWCHAR, VLStringWCHAR>;
using SQLRowList = std::vector<SQLRow>;
// The rows of one statement with each column name kept once, for long
// results: a SQLRowList repeats every name in every row.
struct SQLTable {
    std::vector<VLStringWCHAR> xColumns;
    std::vector<VLStringWCHAR> xCells;  // row after row, one cell per column; NULL is empty
    std::size_t RowCount() const { return xColumns.empty() ? 0 : xCells.size() / xColumns.size(); }
    void clear() {
        xColumns.clear();
        xCells.clear();
    }
    // The first cell of a row.
    VLStringWCHAR* Row(std::size_t nRow) { return xCells.data() + nRow * xColumns.size(); }
    // The position of the named column (the later one of two with that name),
    // or -1.
    std::ptrdiff_t FindColumn(const VLStringWCHAR& sName) const;
};
// Statement parameters; each is bound as its text (CXMLPropertyValue::ToString).
using SQLParamList = std::vector<CXMLPropertyValue>;

// How a connection keeps its database's journal; every connection to one file
// must use the same.
// - Persist: a rollback journal kept between transactions, synchronous NORMAL
//   (the main and strings databases).
// - WriteAheadFull: a write-ahead log with synchronous FULL, so readers never
//   block the writer and a commit survives a process kill and a power loss
//   (the event-cache database, which holds accepted requests).
enum class SQLJournal { Persist, WriteAheadFull };

// Maps a native SQLite code to a result code; the negative flag gives 895.
VLResult SQLiteToResultCode(std::int32_t nativeCode, bool bNegative);

class SQLResult {
public:
    virtual VLResult GetResultCode() const = 0;
    virtual std::int32_t GetNativeCode() const = 0;
    virtual VLStringWCHAR GetErrorMessage() const = 0;
    virtual std::int32_t GetStatusValue() const = 0;
    virtual bool IsSuccess() const = 0;
    virtual ~SQLResult() = default;
};

class SQLConnection {
public:
    virtual ~SQLConnection() = default;
    virtual VLResult Open(const VLStringWCHAR& sHost, std::uint32_t nPort, const VLStringWCHAR& sFileSpec,
                          const VLStringWCHAR& sUser, const VLStringWCHAR& sPassword, bool bCreate,
                          bool& bCreated) = 0;
    virtual VLResult Close() = 0;
    virtual bool IsOpen() const = 0;
    // Inside a transaction (SQLite may end one by itself after some errors).
    virtual bool InTransaction() const { return false; }
    // The caller owns the result and hands it back through ReleaseResult.
    virtual SQLResult* Query(const VLStringWCHAR& sSQL) { return Query(sSQL, SQLParamList()); }
    virtual SQLResult* Query(const VLStringWCHAR& sSQL, const SQLParamList& xParams) = 0;
    virtual SQLResult* Exec(const VLStringWCHAR& sSQL) = 0;
    virtual VLResult FetchRow(SQLResult* pResult, SQLRow& xRow) = 0;
    virtual VLResult GetLastInsertRowId(SQLResult* pResult, std::int64_t& nId) = 0;
    virtual VLResult FetchAllRows(SQLResult* pResult, SQLRowList& xRows) = 0;
    virtual VLResult FetchAllRows(SQLResult* pResult, SQLTable& xTable) = 0;
    virtual void ReleaseResult(SQLResult* pResult) = 0;
    virtual VLResult SetBusyTimeout(std::int32_t nMilliseconds) = 0;

    // Set before Open.
    void SetJournal(SQLJournal eJournal) { m_eJournal = eJournal; }
    SQLJournal GetJournal() const { return m_eJournal; }

protected:
    SQLJournal m_eJournal = SQLJournal::Persist;
};

// Prepared statements a connection keeps for reuse, keyed by their exact text.
// Only idle statements are in the map: a result that runs one owns its node
// until it is released, so no statement is ever handed out twice.
struct SQLCachedStatement {
    sqlite3_stmt* pStatement = nullptr;
    std::uint64_t nLastUse = 0;  // the connection's use counter when last handed out
};
using SQLStatementCache = std::unordered_map<VLStringWCHAR, SQLCachedStatement>;

class SQLResultSQLite : public SQLResult {
public:
    SQLResultSQLite() = default;
    SQLResultSQLite(const SQLResultSQLite&) = delete;
    SQLResultSQLite& operator=(const SQLResultSQLite&) = delete;
    ~SQLResultSQLite() override;

    VLResult GetResultCode() const override { return SQLiteToResultCode(m_nNativeCode, m_nNativeCode < 0); }
    std::int32_t GetNativeCode() const override { return m_nNativeCode; }
    VLStringWCHAR GetErrorMessage() const override { return m_sErrorText; }
    std::int32_t GetStatusValue() const override { return m_nStatusValue; }
    bool IsSuccess() const override;

    sqlite3_stmt* m_pStatement = nullptr;
    std::int32_t m_nNativeCode = 0;
    VLStringWCHAR m_sErrorText;
    std::int32_t m_nStatusValue = 0;
    // The cache node of m_pStatement when the connection may take it back.
    SQLStatementCache::node_type m_xCacheNode;
};

class SQLConnectionSQLite : public SQLConnection {
public:
    // Open flags. The connections use private caches: with SQLite's shared cache,
    // two connections of one process meet table locks that fail at once with
    // SQLITE_LOCKED (readers included) and the busy time-out never applies.
    static constexpr int OPEN_FLAGS_EXISTING = 0x48002;  // READWRITE | FULLMUTEX | PRIVATECACHE
    static constexpr int OPEN_FLAGS_CREATE = 0x48006;    // the same with CREATE

    SQLConnectionSQLite() = default;
    SQLConnectionSQLite(const SQLConnectionSQLite&) = delete;
    SQLConnectionSQLite& operator=(const SQLConnectionSQLite&) = delete;
    ~SQLConnectionSQLite() override;

    VLResult Open(const VLStringWCHAR& sHost, std::uint32_t nPort, const VLStringWCHAR& sFileSpec,
                  const VLStringWCHAR& sUser, const VLStringWCHAR& sPassword, bool bCreate,
                  bool& bCreated) override;
    VLResult Close() override;
    bool IsOpen() const override;
    bool InTransaction() const override;
    using SQLConnection::Query;
    SQLResult* Query(const VLStringWCHAR& sSQL, const SQLParamList& xParams) override;
    SQLResult* Exec(const VLStringWCHAR& sSQL) override;
    VLResult FetchRow(SQLResult* pResult, SQLRow& xRow) override;
    VLResult GetLastInsertRowId(SQLResult* pResult, std::int64_t& nId) override;
    VLResult FetchAllRows(SQLResult* pResult, SQLRowList& xRows) override;
    VLResult FetchAllRows(SQLResult* pResult, SQLTable& xTable) override;
    void ReleaseResult(SQLResult* pResult) override;
    VLResult SetBusyTimeout(std::int32_t nMilliseconds) override;

    // Idle prepared statements kept at most; the least recently used goes first.
    static constexpr std::size_t STATEMENT_CACHE_SIZE = 64;
    std::size_t CachedStatementCount() const { return m_xStatementCache.size(); }

private:
    SQLResultSQLite* MakeResult();
    VLStringWCHAR ConnectionErrorText() const;
    // Hands the result a statement for the text, idle from the cache or newly
    // prepared; the native code is the prepare's.
    void TakeStatement(SQLResultSQLite& xResult, const VLStringWCHAR& sSQL);
    void BindAndStep(SQLResultSQLite& xResult, const SQLParamList& xParams);
    // Finalizes every idle statement (close, schema change).
    void ClearStatementCache();

    sqlite3* m_pDatabase = nullptr;
    SQLStatementCache m_xStatementCache;
    std::uint64_t m_nStatementUses = 0;
    // A released result, emptied, for the next statement to fill.
    std::unique_ptr<SQLResultSQLite> m_pSpareResult;
    // 0 for a new connection and after a successful open, else the SQLite code
    // of the failed open.
    std::int32_t m_nLastOpenResult = 0;
};

// Creates a connection of the given type ("sqlite" only, exact comparison) and
// opens it. The caller owns the connection handed out, also when the open
// failed. An unknown type gives 45 and no connection.
VLResult CreateConnection(const VLStringWCHAR& sUser, const VLStringWCHAR& sPassword,
                          const VLStringWCHAR& sHost, const VLStringWCHAR& sType, std::uint32_t nPort,
                          const VLStringWCHAR& sFileSpec, SQLConnection*& pConnection, bool bCreate,
                          bool& bCreated, SQLJournal eJournal = SQLJournal::Persist);

// The journal of a database file of the configuration: the event-cache
// database's is the write-ahead log, every other file's the persistent journal.
SQLJournal GetConfiguredJournal(qv::engine::QVConfig& xConfig, const VLStringWCHAR& sFileSpec);

// CreateConnection with the engine configuration's database settings and the
// given file spec (the main database's when empty); the create flag is clear.
// 769 while no global state is installed.
VLResult CreateConfiguredConnection(const VLStringWCHAR& sFileSpec, SQLConnection*& pConnection,
                                    bool& bCreated);

// CreateConfiguredConnection with the main database file spec.
VLResult CreateDefaultConnection(SQLConnection*& pConnection, bool& bCreated);

}  // namespace vl::sql
