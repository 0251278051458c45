// The engine databases at start-up: create a new main or event-cache database
// from its schema script, check its version row, and bring an older one to the
// current revision with the upgrade scripts. Every script runs inside one
// transaction, so a failing script leaves the database as it was.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl {
class VLLogHandle;
}
namespace vl::sql {
class SQLConnection;
}

namespace vl::qv::engine {

class QVConfig;

// Schema and upgrade scripts, in the configuration folder.
inline constexpr const char16_t* kMainSchemaScript = u"dbase_DDL.sql";
inline constexpr const char16_t* kECacheSchemaScript = u"ecache_DDL.sql";
inline constexpr const char16_t* kMainUpgrade301Script = u"dbase-3.0.1-upgrade_DDL.sql";
inline constexpr const char16_t* kMainUpgrade302Script = u"dbase-3.0.2-upgrade_DDL.sql";
inline constexpr const char16_t* kECacheUpgrade301Script = u"ecache-3.0.1-upgrade_DDL.sql";
inline constexpr const char16_t* kMainUpgrade303Script = u"dbase-3.0.3-upgrade_DDL.sql";
inline constexpr const char16_t* kECacheUpgrade302Script = u"ecache-3.0.2-upgrade_DDL.sql";
inline constexpr const char16_t* kECacheUpgrade303Script = u"ecache-3.0.3-upgrade_DDL.sql";
// Every script above, for those who lay out a configuration folder.
inline constexpr const char16_t* kDatabaseScripts[] = {
    kMainSchemaScript,     kECacheSchemaScript,     kMainUpgrade301Script,   kMainUpgrade302Script,
    kMainUpgrade303Script, kECacheUpgrade301Script, kECacheUpgrade302Script, kECacheUpgrade303Script};

// The schema generation this engine runs on.
inline constexpr std::int32_t kDatabaseVersion = 1;
inline constexpr std::int32_t kMainDatabaseRevision = 13;
inline constexpr std::int32_t kECacheDatabaseRevision = 4;

// Results of the version check.
inline constexpr VLResult VLR_SCHEMA_VERSION_INVALID = 4;  // "The schema version is invalid."
inline constexpr VLResult VLR_RECORD_DATA_INVALID = 7;     // "The record data is invalid."

// What the database operations take from the engine's global state: the
// configuration (the main and event-cache file specs tell which upgrade path a
// file takes), the configuration folder that holds the scripts, and the
// "Engine Globals" log handle every line goes to.
struct QVDatabaseGlobals {
    QVConfig& m_xConfig;
    VLStringWCHAR m_sConfigPath;
    VLLogHandle& m_xLog;
};

// Opens (creating it when missing) the database file with the configured
// database settings. A file created now gets its schema from the schema
// script; when the script is missing or fails, the file and its journal are
// removed again so the next start creates it anew. Then the info row must say
// version 1 and the expected revision: an older revision is upgraded (type
// "sqlite" only) and the row read again. 0 on success; 4 for a schema this
// engine does not know; 7 for an info table without rows; 45 for a failed
// script or an unreadable info table; 53 for a missing script; the connection
// factory's result when the file cannot be opened.
VLResult OpenDatabase(const VLStringWCHAR& sType, const VLStringWCHAR& sFileSpec, QVDatabaseGlobals& xGlobals,
                      const VLStringWCHAR& sHost, std::uint32_t nPort, const VLStringWCHAR& sUser,
                      const VLStringWCHAR& sPassword, const VLStringWCHAR& sSchemaScriptFileSpec,
                      std::int32_t nExpectedRevision);

// Database files hold directory names, policies and events: owner and group
// read them, nobody else. Takes the group's write bit and every right of
// others from the file and its journals (-journal, -wal, -shm) where they
// exist; false when a mode could not be changed.
bool RestrictDatabaseFileModes(const VLStringWCHAR& sFileSpec);

// Adds to a strings database the display rows that later engines ship (the
// final state 4 of the event types that can end in it); rows already there
// stay as they are. The SQL layer's result.
VLResult UpgradeStringsDatabase(const VLStringWCHAR& sFileSpec);

// Runs the upgrade scripts from the given revision of the main or event-cache
// database (by its file spec) in order; a failing script stops the chain. The
// result of the last script run, 0 when none applies.
VLResult UpgradeDatabase(const VLStringWCHAR& sFileSpec, QVDatabaseGlobals& xGlobals, std::int32_t nRevision);

// Runs one script file on an open connection, inside one transaction that is
// rolled back when a statement fails. 53 missing file, 11 no result object, 45
// a failing statement.
VLResult RunDDLScriptFile(vl::sql::SQLConnection& xConnection, const VLStringWCHAR& sFileSpec);

}  // namespace vl::qv::engine
