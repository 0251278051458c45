#include "engine/core/db/qv_databases.h"

#include <sys/stat.h>

#include <memory>

#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_path.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_connection.h"

namespace vl::qv::engine {

namespace {

using vl::sql::SQLConnection;
using vl::sql::SQLResult;

// How a script run ended: the result (0, 11 or 45) and, for a failing
// statement, the database's code and message.
struct ScriptOutcome {
    VLResult m_nResult = 0;
    VLResult m_nDatabaseCode = 0;
    VLStringWCHAR m_sDatabaseMessage;
};

// Runs one statement text; false (with the outcome filled) when it fails.
bool ExecStep(SQLConnection& xConnection, const VLStringWCHAR& sSQL, ScriptOutcome& xOutcome) {
    SQLResult* pResult = xConnection.Exec(sSQL);
    if (pResult == nullptr) {
        xOutcome.m_nResult = VLR_NULL_POINTER;
        return false;
    }
    const bool bOK = pResult->IsSuccess();
    if (!bOK) {
        xOutcome.m_nResult = VLR_INVALID_DATA;
        xOutcome.m_nDatabaseCode = pResult->GetResultCode();
        xOutcome.m_sDatabaseMessage = pResult->GetErrorMessage();
    }
    xConnection.ReleaseResult(pResult);
    return bOK;
}

// The scripts hold no transaction statements of their own: the whole script
// commits or nothing of it does.
ScriptOutcome RunScriptInTransaction(SQLConnection& xConnection, const VLStringWCHAR& sScript) {
    ScriptOutcome xOutcome;
    if (!ExecStep(xConnection, u"BEGIN IMMEDIATE", xOutcome)) return xOutcome;
    if (ExecStep(xConnection, sScript, xOutcome) && ExecStep(xConnection, u"COMMIT", xOutcome))
        return xOutcome;
    ScriptOutcome xIgnored;
    ExecStep(xConnection, u"ROLLBACK", xIgnored);
    return xOutcome;
}

// Removes a database file this open created, with its rollback journal.
void RemoveDatabaseFile(const VLStringWCHAR& sFileSpec) {
    vl::fs::RemoveFile(vl::fs::g_xDefaultFSContext, sFileSpec, 1);
    for (const char16_t* pszSuffix : {u"-journal", u"-wal", u"-shm"})
        vl::fs::RemoveFile(vl::fs::g_xDefaultFSContext, sFileSpec + pszSuffix, 1);
}

struct VersionRow {
    std::int32_t m_nVersion = 0;
    std::int32_t m_nRevision = 0;
};

// Reads the first info row. 45 when the query fails, 7 without a row.
VLResult ReadVersionRow(SQLConnection& xConnection, VLLogHandle& xLog, VersionRow& xRow) {
    SQLResult* pResult = xConnection.Query(u"SELECT version, revision FROM info");
    if (pResult == nullptr) return VLR_NULL_POINTER;
    VLResult nResult = 0;
    if (!pResult->IsSuccess()) {
        nResult = VLR_INVALID_DATA;
        xLog.LogError(u"GL:  Error reading 'version' from 'info' table for dbase.  result = '%d'", nResult);
    } else {
        vl::sql::SQLRow xValues;
        if (xConnection.FetchRow(pResult, xValues) != 0) {
            nResult = VLR_RECORD_DATA_INVALID;
            xLog.LogError(u"GL:  Failed to read 'version' from 'info' table for dbase.  result = '%d'",
                          nResult);
        } else {
            xRow.m_nVersion = WStringToLong(xValues[u"version"]);
            xRow.m_nRevision = WStringToLong(xValues[u"revision"]);
        }
    }
    xConnection.ReleaseResult(pResult);
    return nResult;
}

bool IsExpected(const VersionRow& xRow, std::int32_t nExpectedRevision) {
    return xRow.m_nVersion == kDatabaseVersion && xRow.m_nRevision == nExpectedRevision;
}

void LogInvalidSchema(VLLogHandle& xLog, const VersionRow& xRow, std::int32_t nExpectedRevision) {
    xLog.LogError(u"GL:  Dbase has an invalid schema version.  Expected version '%d' but found version '%d'",
                  kDatabaseVersion, xRow.m_nVersion);
    if (xRow.m_nRevision != nExpectedRevision) {
        xLog.LogError(
            u"GL:  Dbase has an invalid schema revision.  Expected revision '%d' but found revision '%d'",
            nExpectedRevision, xRow.m_nRevision);
    }
}

// An upgrade script and the revision it starts from (it ends at the next).
struct UpgradeStep {
    std::int32_t m_nFrom;
    const char16_t* m_pszScript;
};

constexpr UpgradeStep kMainUpgrades[] = {
    {10, kMainUpgrade301Script}, {11, kMainUpgrade302Script}, {12, kMainUpgrade303Script}};
constexpr UpgradeStep kECacheUpgrades[] = {
    {1, kECacheUpgrade301Script}, {2, kECacheUpgrade302Script}, {3, kECacheUpgrade303Script}};

// Runs, from the configuration folder, the script that starts at the revision
// and every later one in order; a failing script stops the chain. 0 when no
// script starts at the revision.
template <std::size_t N>
VLResult RunUpgradeChain(SQLConnection& xConnection, const VLStringWCHAR& sConfigPath,
                         const UpgradeStep (&xSteps)[N], std::int32_t nRevision) {
    VLResult nResult = 0;
    bool bStarted = false;
    for (const UpgradeStep& xStep : xSteps) {
        bStarted = bStarted || xStep.m_nFrom == nRevision;
        if (!bStarted) continue;
        nResult = RunDDLScriptFile(xConnection, vl::fs::CombineFSObjSpec(sConfigPath, xStep.m_pszScript));
        if (VLFailed(nResult)) break;
    }
    return nResult;
}

// A second connection to an existing SQLite file (the upgrades use their own).
VLResult OpenExistingSQLite(const VLStringWCHAR& sFileSpec, QVDatabaseGlobals& xGlobals,
                            std::unique_ptr<SQLConnection>& pConnection) {
    SQLConnection* pRaw = nullptr;
    bool bCreated = false;
    const VLResult nResult =
        vl::sql::CreateConnection(u"", u"", u"", u"sqlite", 0, sFileSpec, pRaw, false, bCreated,
                                  vl::sql::GetConfiguredJournal(xGlobals.m_xConfig, sFileSpec));
    pConnection.reset(pRaw);
    return nResult;
}

// Reads the info row again after an upgrade: 4 unless it now says version 1
// and the expected revision.
VLResult CheckUpgradedVersion(const VLStringWCHAR& sFileSpec, QVDatabaseGlobals& xGlobals,
                              std::int32_t nExpectedRevision, VersionRow& xRow) {
    std::unique_ptr<SQLConnection> pConnection;
    VLResult nResult = OpenExistingSQLite(sFileSpec, xGlobals, pConnection);
    if (VLFailed(nResult)) return nResult;
    nResult = ReadVersionRow(*pConnection, xGlobals.m_xLog, xRow);
    if (nResult != 0) return nResult;
    if (IsExpected(xRow, nExpectedRevision)) return 0;
    LogInvalidSchema(xGlobals.m_xLog, xRow, nExpectedRevision);
    return VLR_SCHEMA_VERSION_INVALID;
}

}  // namespace

VLResult RunDDLScriptFile(SQLConnection& xConnection, const VLStringWCHAR& sFileSpec) {
    VLStringWCHAR sScript;
    const VLResult nRead = vl::fs::GetFileAsWideString(sFileSpec, sScript);
    if (VLFailed(nRead)) return nRead;
    const ScriptOutcome xOutcome = RunScriptInTransaction(xConnection, sScript);
    return xOutcome.m_nResult != 0 ? xOutcome.m_nResult : nRead;
}

VLResult UpgradeDatabase(const VLStringWCHAR& sFileSpec, QVDatabaseGlobals& xGlobals,
                         std::int32_t nRevision) {
    std::unique_ptr<SQLConnection> pConnection;
    VLResult nResult = OpenExistingSQLite(sFileSpec, xGlobals, pConnection);
    if (VLFailed(nResult)) return nResult;

    if (sFileSpec == xGlobals.m_xConfig.GetMainDatabaseFileSpec()) {
        nResult = RunUpgradeChain(*pConnection, xGlobals.m_sConfigPath, kMainUpgrades, nRevision);
    } else if (sFileSpec == xGlobals.m_xConfig.GetECacheDatabaseFileSpec()) {
        nResult = RunUpgradeChain(*pConnection, xGlobals.m_sConfigPath, kECacheUpgrades, nRevision);
    }
    return nResult;
}

bool RestrictDatabaseFileModes(const VLStringWCHAR& sFileSpec) {
    bool bOK = true;
    for (const char* pszSuffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string sFile = WStringToUTF8(sFileSpec) + pszSuffix;
        struct stat xStat {};
        if (::stat(sFile.c_str(), &xStat) != 0) continue;
        const mode_t nMode = xStat.st_mode & 07777;
        const mode_t nWanted = nMode & ~static_cast<mode_t>(S_IWGRP | S_IRWXO);
        if (nWanted != nMode && ::chmod(sFile.c_str(), nWanted) != 0) bOK = false;
    }
    return bOK;
}

VLResult UpgradeStringsDatabase(const VLStringWCHAR& sFileSpec) {
    SQLConnection* pRaw = nullptr;
    bool bCreated = false;
    VLResult r = vl::sql::CreateConnection(u"", u"", u"", u"sqlite", 0, sFileSpec, pRaw, false, bCreated);
    std::unique_ptr<SQLConnection> pConnection(pRaw);
    if (VLFailed(r)) return r;
    const ScriptOutcome xOutcome =
        RunScriptInTransaction(*pConnection,
                               u"INSERT INTO event_states (event_type, event_state, state_string) "
                               u"SELECT t.event_type, 4, 'Done' FROM (SELECT 1 AS event_type UNION ALL "
                               u"SELECT 4 UNION ALL SELECT 101 "
                               u"UNION ALL SELECT 104) AS t WHERE NOT EXISTS (SELECT 1 FROM event_states e "
                               u"WHERE e.event_type = t.event_type AND e.event_state = 4)");
    return xOutcome.m_nResult;
}

VLResult OpenDatabase(const VLStringWCHAR& sType, const VLStringWCHAR& sFileSpec, QVDatabaseGlobals& xGlobals,
                      const VLStringWCHAR& sHost, std::uint32_t nPort, const VLStringWCHAR& sUser,
                      const VLStringWCHAR& sPassword, const VLStringWCHAR& sSchemaScriptFileSpec,
                      std::int32_t nExpectedRevision) {
    VLLogHandle& xLog = xGlobals.m_xLog;
    SQLConnection* pRaw = nullptr;
    bool bCreated = false;
    // Journals take the mode of their database: a file left readable by
    // everyone (by an earlier engine) is corrected before it is opened.
    const bool bSQLite = WStringEquals(sType, u"sqlite");
    if (bSQLite && !RestrictDatabaseFileModes(sFileSpec))
        xLog.LogWarning(u"GL:  The file modes of '%ls' could not be restricted.", sFileSpec);
    VLResult nResult =
        vl::sql::CreateConnection(sUser, sPassword, sHost, sType, nPort, sFileSpec, pRaw, true, bCreated,
                                  vl::sql::GetConfiguredJournal(xGlobals.m_xConfig, sFileSpec));
    std::unique_ptr<SQLConnection> pConnection(pRaw);
    if (bSQLite && bCreated) RestrictDatabaseFileModes(sFileSpec);
    // A file this open created is removed again unless it ends up with its schema.
    auto fail = [&](VLResult nFailure) {
        pConnection.reset();
        if (bCreated) RemoveDatabaseFile(sFileSpec);
        return nFailure;
    };
    if (VLFailed(nResult)) {
        xLog.LogCritical(u"GL:  Failed to create database connection. rc = '%d'", nResult);
        return fail(nResult);
    }

    if (bCreated) {
        VLStringWCHAR sScript;
        nResult = vl::fs::GetFileAsWideString(sSchemaScriptFileSpec, sScript);
        xLog.Log(VLSucceeded(nResult) ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_CRITICAL,
                 u"GL:  Loading database schema DDL file. result = '%d'", nResult);
        if (VLFailed(nResult)) return fail(nResult);
        if (nResult == 0) {
            const ScriptOutcome xOutcome = RunScriptInTransaction(*pConnection, sScript);
            if (xOutcome.m_nResult == VLR_INVALID_DATA) {
                xLog.LogError(u"GL:  Failed to create database schema. result = '%d'",
                              xOutcome.m_nDatabaseCode);
                xLog.LogError(u"GL:  Database message: '%ls'", xOutcome.m_sDatabaseMessage);
            }
            if (xOutcome.m_nResult != 0) return fail(xOutcome.m_nResult);
        }
    }

    VersionRow xRow;
    nResult = ReadVersionRow(*pConnection, xLog, xRow);
    if (nResult != 0) return fail(nResult);
    // The connection is not needed by the upgrade, which opens its own.
    pConnection.reset();
    bCreated = false;  // the schema is in: the file stays from here on
    if (!IsExpected(xRow, nExpectedRevision)) {
        if (bSQLite) {
            nResult = UpgradeDatabase(sFileSpec, xGlobals, xRow.m_nRevision);
            // An upgrade may end anywhere (or not apply at all): only the row
            // it leaves tells whether this engine can run on the database.
            if (VLSucceeded(nResult))
                nResult = CheckUpgradedVersion(sFileSpec, xGlobals, nExpectedRevision, xRow);
        } else {
            LogInvalidSchema(xLog, xRow, nExpectedRevision);
            nResult = VLR_SCHEMA_VERSION_INVALID;
        }
    }
    xLog.Log(nResult == 0 ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_CRITICAL,
             u"GL:  Reading database schema version.  version = '%d'  result = '%d'", xRow.m_nVersion,
             nResult);
    return nResult;
}

}  // namespace vl::qv::engine
