// Events on a real dbase.db (made from the shipped schema script) with the
// built strings.db and a temporary data folder for their log files: the
// global state, the processor and the policy work as the events see them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/runtime/vl_log_handle.h"
#include "engine/core/db/qv_databases.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_event_processing.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_classes.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_data.h"
#include "engine/policy/qv_policy_sync.h"

namespace qvtest {

using vl::VLStringWCHAR;
using namespace vl::qv::event;

// The processor as the events see it: only whether it shuts down.
class TestProcessing : public vl::qv::engine::EventProcessing {
public:
    // Calls that would change the processor's state are accepted and dropped: after
    // SetAccepting(false), IsAccepting still answers true and the reason stays empty. Lifecycle
    // calls report success without starting or stopping a thread.
    void SetAccepting(const VLStringWCHAR&, bool) override {}
    bool IsAccepting() override { return true; }
    VLStringWCHAR GetNotAcceptingReason() override { return VLStringWCHAR(); }
    bool Start() override { return true; }
    vl::VLResult StartProcessing() override { return 0; }
    bool IsProcessing() override { return true; }
    bool IsIncomingEventParserStopped() override { return false; }
    vl::VLResult Shutdown() override { return 0; }
    vl::VLResult LoadObjectTransactionMap() override { return 0; }
    // False agrees with IsBackfillRunning below, so a caller sees a backfill that did not start.
    bool StartBackfill() override { return false; }
    void StopBackfill() override {}
    bool IsBackfillRunning() override { return false; }
    bool DetachLogger() override { return true; }
    vl::VLResult UpdateObjectTransactionPolicy(const VLStringWCHAR&, std::int64_t nID,
                                               std::int64_t nPolicy) override {
        // Keeps just the latest call's ids for a test to compare; a second call overwrites the
        // first. The result is VLR_NO_OPERATION, not 0, so callers take their path for an update
        // that changed nothing.
        m_nUpdatedID = nID;
        m_nUpdatedPolicy = nPolicy;
        return vl::VLR_NO_OPERATION;
    }
    bool IsShuttingDown() override { return m_bShuttingDown; }

    // Atomic because a test may set it in one thread while an event polls IsShuttingDown in
    // another.
    std::atomic<bool> m_bShuttingDown{false};
    std::int64_t m_nUpdatedID = 0;
    std::int64_t m_nUpdatedPolicy = 0;
};

// The cached policies as synchronization and the events read them, straight
// from the test's database (query targets: the container itself only).
class TestPolicySource : public vl::qv::policy::PolicySyncSource {
public:
    using PolicyID = vl::qv::PolicyID;
    using SyncPolicyRef = vl::qv::policy::SyncPolicyRef;
    using SyncPolicyList = vl::qv::policy::SyncPolicyList;
    using FDNSet = vl::qv::policy::FDNSet;

    vl::VLResult GetPolicy(PolicyID nID, SyncPolicyRef& xOut) override {
        // Each call loads a new PolicyData, so a change a test makes in the database shows at the
        // next call and two calls give separate objects.
        auto* p = new vl::qv::policy::PolicyData();
        bool bFound = false;
        const vl::VLResult r = p->LoadFromDatabase(nID, bFound);
        // A database error takes precedence over VLR_POLICY_NOT_FOUND. In both cases the object is
        // released here and xOut is left as it was.
        if (r != 0 || !bFound) {
            p->Release(vl::VL_REFCOUNT_TYPE_1);
            return r != 0 ? r : VLR_POLICY_NOT_FOUND;
        }
        xOut = SyncPolicyRef(p);
        return 0;
    }
    vl::VLResult GetExplicitIncludePolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) override {
        // Here exception_type 0 marks an include and 1 an exclude, as in the two GUID queries
        // below. NOCASE folds ASCII letters only, so names that differ in the case of an accented
        // letter do not match. The alias "id" is the column name Policies reads.
        return Policies(
            u"SELECT policy_id AS id FROM exceptions JOIN ds_objects ON ds_objects.id = object_id "
            u"WHERE exception_type = 0 AND fdn = ? COLLATE NOCASE ORDER BY policy_id",
            sFDN, xOut);
    }
    vl::VLResult GetAssociatedPolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) override {
        return Policies(
            u"SELECT policy_id AS id FROM policy_associations JOIN ds_objects ON ds_objects.id = "
            u"object_id WHERE fdn = ? COLLATE NOCASE ORDER BY policy_id",
            sFDN, xOut);
    }
    vl::VLResult GetQueryTargetPolicies(const VLStringWCHAR& sContainer, SyncPolicyList& xOut) override {
        return Policies(
            u"SELECT policy_id AS id FROM policy_query_targets JOIN ds_objects ON ds_objects.id = "
            u"object_id WHERE fdn = ? COLLATE NOCASE ORDER BY policy_id",
            sContainer, xOut);
    }
    vl::VLResult GetQueryTargetFDNs(vl::qv::policy::PolicyData& x, FDNSet& xOut) override {
        // The alias "v" is what Column reads, whichever real column a query selects; all four
        // queries passed to Column need it.
        return Column(
            u"SELECT fdn AS v FROM policy_query_targets JOIN ds_objects ON ds_objects.id = object_id "
            u"WHERE policy_id = ?",
            x, xOut);
    }
    vl::VLResult GetIncludedGUIDs(vl::qv::policy::PolicyData& x, FDNSet& xOut) override {
        // These are GUIDs although the set's type is FDNSet, so they can't be compared with the
        // names from GetAssociatedFDNs.
        return Column(
            u"SELECT guid AS v FROM exceptions JOIN ds_objects ON ds_objects.id = object_id "
            u"WHERE exception_type = 0 AND policy_id = ?",
            x, xOut);
    }
    vl::VLResult GetExcludedGUIDs(vl::qv::policy::PolicyData& x, FDNSet& xOut) override {
        return Column(
            u"SELECT guid AS v FROM exceptions JOIN ds_objects ON ds_objects.id = object_id "
            u"WHERE exception_type = 1 AND policy_id = ?",
            x, xOut);
    }
    vl::VLResult GetAssociatedFDNs(vl::qv::policy::PolicyData& x, FDNSet& xOut) override {
        return Column(
            u"SELECT fdn AS v FROM policy_associations JOIN ds_objects ON ds_objects.id = object_id "
            u"WHERE policy_id = ?",
            x, xOut);
    }

    // The cache's deletion: refused while a transaction names the policy.
    static vl::VLResult DeletePolicy(std::int64_t nID) {
        // Static, so that SetUp can hand it over as a plain function; it therefore works through a
        // query of its own and uses nothing of the source object.
        vl::sql::SQLQuery xQuery;
        vl::sql::SQLRowList xRows;
        const vl::VLResult r =
            xQuery.Execute(xRows, u"SELECT COUNT(*) AS count FROM transactions WHERE policy_id=?",
                           {vl::qv::Int64Param(nID)});
        if (r != 0) return r;
        // COUNT(*) yields one row even when nothing matches, so front() has a row once Execute
        // succeeded. The values are strings, hence the comparison with "0": two transactions
        // naming the policy give "2" and the policy stays.
        if (xRows.front()[u"count"] != u"0") return VLR_POLICY_IN_USE;
        return xQuery.ExecuteNonQuery(u"DELETE FROM policies WHERE id = ?", {vl::qv::Int64Param(nID)});
    }

private:
    vl::VLResult Policies(const char16_t* pszSQL, const VLStringWCHAR& sFDN, SyncPolicyList& xOut) {
        // Clearing first means xOut holds this query's policies alone, in the ORDER BY's order.
        xOut.clear();
        vl::sql::SQLQuery xQuery;
        vl::sql::SQLRowList xRows;
        vl::VLResult r = xQuery.Execute(xRows, pszSQL, {vl::sql::SQLParamList::value_type(sFDN)});
        for (auto& xRow : xRows) {
            SyncPolicyRef xRef;
            // The first failure sticks and stops further loading, but policies loaded before it
            // remain in xOut. With ids 3, 5 and 9 where 5 fails, xOut holds 3, 9 is not loaded and
            // the caller gets the error of 5.
            if (r == 0) r = GetPolicy(vl::WStringToInt64(xRow[u"id"]), xRef);
            if (xRef) xOut.push_back(std::move(xRef));
        }
        // An empty result is reported as VLR_NO_POLICIES_APPLY, so callers must tell that code
        // from a real failure.
        return r != 0 ? r : (xOut.empty() ? VLR_NO_POLICIES_APPLY : 0);
    }
    vl::VLResult Column(const char16_t* pszSQL, vl::qv::policy::PolicyData& x, FDNSet& xOut) {
        vl::sql::SQLQuery xQuery;
        vl::sql::SQLRowList xRows;
        const vl::VLResult r = xQuery.Execute(xRows, pszSQL, {vl::qv::Int64Param(x.GetID())});
        // Values are added to what xOut already holds, unlike in Policies, so a caller can gather
        // several queries in one set. No rows is a success here.
        for (auto& xRow : xRows) xOut.insert(xRow[u"v"]);
        return r;
    }
};

// The global state the events reach during a test. The configuration and the processor are held by
// value, so pointers handed out are good only while this object lives. Everything not overridden
// behaves as in QVGlobalState.
class TestGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::EventProcessing* GetEventProcessing() override { return &m_xProcessing; }
    vl::qv::engine::QVConfig m_xConfig;
    TestProcessing m_xProcessing;
};

// The database, folders and doubles of one test; install in SetUp, remove in
// TearDown.
class EventsEnvironment {
public:
    // The ASSERT macros only return from this function, so a fixture has to check HasFatalFailure
    // before it goes on.
    void SetUp() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qv_events_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        vl::qv::engine::QVConfig& xConfig = m_globals.m_xConfig;
        ASSERT_TRUE(xConfig.SetDatabasePath(vl::UTF8ToWString(m_dir.string())));
        ASSERT_TRUE(xConfig.SetDataPath(vl::UTF8ToWString(m_dir.string())));
        // With the name empty the configuration's default applies; it has to resolve to dbase.db
        // in the folder, the file Exec and Rows open.
        xConfig.m_sMainDBName.clear();
        xConfig.m_sStringsDBName = vl::UTF8ToWString(QV_STRINGS_DB);
        vl::VLLogHandle xLog(2, u"Engine Globals");
        vl::qv::engine::QVDatabaseGlobals xDb{xConfig, u"", xLog};
        // The configuration travels in xDb, so the database can be made before the global state is
        // installed. The events then find the schema in place.
        ASSERT_EQ(
            vl::qv::engine::OpenDatabase(u"sqlite", xConfig.GetMainDatabaseFileSpec(), xDb, u"", 0, u"", u"",
                                         vl::UTF8ToWString(QV_SOURCE_DIR "/engine/core/sql/dbase_DDL.sql"),
                                         vl::qv::engine::kMainDatabaseRevision),
            0);
        // From here on the globals, and below the policy source, are reached through raw pointers
        // to members of this object, so TearDown must run before it is destroyed.
        m_pPrevious = vl::qv::engine::SetGlobalState(&m_globals);
        vl::qv::policy::SetPolicySyncSource(&m_source);
        SetDeletePolicyFunction(&TestPolicySource::DeletePolicy);
    }
    // Also an ecache.db in the folder, from the shipped schema script.
    void OpenECache() {
        // Call after SetUp, which sets the folder the file spec is built from. The file goes with
        // the folder in TearDown.
        vl::qv::engine::QVConfig& xConfig = m_globals.m_xConfig;
        xConfig.m_sECacheDBName.clear();
        vl::VLLogHandle xLog(2, u"Engine Globals");
        vl::qv::engine::QVDatabaseGlobals xDb{xConfig, u"", xLog};
        ASSERT_EQ(vl::qv::engine::OpenDatabase(
                      u"sqlite", xConfig.GetECacheDatabaseFileSpec(), xDb, u"", 0, u"", u"",
                      vl::UTF8ToWString(QV_SOURCE_DIR "/engine/core/sql/ecache_DDL.sql"),
                      vl::qv::engine::kECacheDatabaseRevision),
                  0);
    }
    void TearDown() {
        // The hooks are undone before the folder goes, so nothing installed still leads to deleted
        // files. The policy source and delete function are reset to null, while the global state
        // returns to the one found by SetUp.
        SetDeletePolicyFunction(nullptr);
        vl::qv::policy::SetPolicySyncSource(nullptr);
        vl::qv::engine::SetGlobalState(m_pPrevious);
        std::error_code ec;
        // The error_code overload keeps a failed deletion from throwing out of the teardown.
        std::filesystem::remove_all(m_dir, ec);
    }

    // On dbase.db unless another database file of the folder is named; both
    // wait out the writes of threads the test runs.
    void Exec(const std::string& sql, const char* pszFile = "dbase.db") {
        sqlite3* db = nullptr;
        // sqlite3_open creates a missing file, so a misspelled name shows up as a missing table
        // and not as a failure to open.
        ASSERT_EQ(sqlite3_open((m_dir / pszFile).c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        char* err = nullptr;
        // EXPECT instead of ASSERT, so that the message is freed and the connection closed after a
        // failure too. err stays null on success, which sqlite3_free accepts.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    // The rows of a query, columns joined by "|", NULL as "NULL".
    std::vector<std::string> Rows(const std::string& sql, const char* pszFile = "dbase.db") {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((m_dir / pszFile).c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // Only the first statement of the text is compiled. st is null when that fails, which
        // skips the loop, and finalizing null does nothing.
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                // Testing the index and not whether row is empty keeps a separator after an empty
                // first column: '' and 5 give "|5", while 7, NULL and 'a' give "7|NULL|a".
                if (i != 0) row += '|';
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            rows.push_back(row);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    }
    std::string Row(std::int64_t id, const std::string& columns) {
        const auto rows = Rows("SELECT " + columns + " FROM transactions WHERE id = " + std::to_string(id));
        return rows.empty() ? "<none>" : rows.front();
    }

    // A new event of the class, inserted.
    template <class T, class... A>
    VLEventRef Inserted(A&&... args) {
        VLEventRef xRef;
        // Attach hands the new object to the reference, so nothing here releases it.
        xRef.Attach(new T(std::forward<A>(args)...));
        vl::sql::SQLQuery xQuery;
        // ASSERT can't be used in a function that returns a value, so a failed insert is recorded
        // and the event is still returned.
        EXPECT_EQ(xRef->Insert(xQuery), 0) << vl::WStringToUTF8(xQuery.GetLastErrorText());
        return xRef;
    }

    std::filesystem::path m_dir;
    TestGlobals m_globals;
    TestPolicySource m_source;
    vl::qv::engine::QVGlobalState* m_pPrevious = nullptr;
};

}  // namespace qvtest
