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

namespace qvtest {

using vl::VLStringWCHAR;
using namespace vl::qv::event;

// The processor as the events see it: only whether it shuts down.
class TestProcessing : public vl::qv::engine::EventProcessing {
public:
    void SetAccepting(const VLStringWCHAR&, bool) override {}
    bool IsAccepting() override { return true; }
    VLStringWCHAR GetNotAcceptingReason() override { return VLStringWCHAR(); }
    bool Start() override { return true; }
    vl::VLResult StartProcessing() override { return 0; }
    bool IsProcessing() override { return true; }
    bool IsIncomingEventParserStopped() override { return false; }
    vl::VLResult Shutdown() override { return 0; }
    vl::VLResult LoadObjectTransactionMap() override { return 0; }
    bool StartBackfill() override { return false; }
    void StopBackfill() override {}
    bool IsBackfillRunning() override { return false; }
    bool DetachLogger() override { return true; }
    vl::VLResult UpdateObjectTransactionPolicy(const VLStringWCHAR&, std::int64_t nID,
                                               std::int64_t nPolicy) override {
        m_nUpdatedID = nID;
        m_nUpdatedPolicy = nPolicy;
        return vl::VLR_NO_OPERATION;
    }
    bool IsShuttingDown() override { return m_bShuttingDown; }

    std::atomic<bool> m_bShuttingDown{false};
    std::int64_t m_nUpdatedID = 0;
    std::int64_t m_nUpdatedPolicy = 0;
};

// The policy work as the events see it, over the test's database: groups
// named in m_xMissing are gone from the directory.
class TestPolicyServices : public EventPolicyServices {
public:
    class Policy : public EventPolicy {
    public:
        Policy(TestPolicyServices& xOwner, std::int64_t nID) : m_xOwner(xOwner), m_nID(nID) {}
        std::int64_t GetID() override { return m_nID; }
        vl::VLResult GetAssociatedFDNs(std::set<VLStringWCHAR>& xFDNs) override {
            vl::sql::SQLQuery xQuery;
            vl::sql::SQLRowList xRows;
            const vl::VLResult r = xQuery.Execute(
                xRows,
                u"SELECT fdn FROM ds_objects JOIN policy_associations ON ds_objects.id = object_id "
                u"WHERE policy_id = ?",
                {vl::qv::Int64Param(m_nID)});
            for (auto& xRow : xRows) xFDNs.insert(xRow[u"fdn"]);
            return r;
        }
        TestPolicyServices& m_xOwner;
        std::int64_t m_nID;
    };

    vl::VLResult SynchronizeUser(const VLStringWCHAR& sUser, vl::ds::VLDSContext&,
                                 const VLStringWCHAR& sGroup) override {
        m_xCalls.push_back(u"user " + sUser + u" " + sGroup);
        return m_nUserResult;
    }
    vl::VLResult SynchronizeGroup(const VLStringWCHAR& sGroup, vl::ds::VLDSContext&) override {
        m_xCalls.push_back(u"group " + sGroup);
        if (m_xMissing.count(sGroup) != 0) return vl::VLR_DS_OBJECT_NOT_FOUND;
        return m_xFailing.count(sGroup) != 0 ? 48 : 0;
    }
    vl::VLResult GetPolicy(std::int64_t nID, EventPolicyHandle& xOut) override {
        vl::sql::SQLQuery xQuery;
        vl::sql::SQLRowList xRows;
        xQuery.Execute(xRows, u"SELECT id FROM policies WHERE id = ?", {vl::qv::Int64Param(nID)});
        if (xRows.empty()) return VLR_POLICY_NOT_FOUND;
        xOut = std::make_unique<Policy>(*this, nID);
        return 0;
    }
    vl::VLResult GetAssociatedPolicyIDsByFDN(const VLStringWCHAR& sFDN, EventPolicyList& xOut) override {
        vl::sql::SQLQuery xQuery;
        vl::sql::SQLRowList xRows;
        xQuery.Execute(
            xRows,
            u"SELECT policy_id FROM policy_associations JOIN ds_objects ON ds_objects.id = object_id "
            u"WHERE fdn = ?",
            {vl::sql::SQLParamList::value_type(sFDN)});
        for (auto& xRow : xRows)
            xOut.push_back(std::make_unique<Policy>(*this, vl::WStringToInt64(xRow[u"policy_id"])));
        return xOut.empty() ? VLR_NO_POLICIES_APPLY : 0;
    }
    vl::VLResult DeletePolicy(std::int64_t nID) override {
        vl::sql::SQLQuery xQuery;
        vl::sql::SQLRowList xRows;
        xQuery.Execute(xRows, u"SELECT COUNT(*) AS count FROM transactions WHERE policy_id=?",
                       {vl::qv::Int64Param(nID)});
        if (xRows.empty() || xRows.front()[u"count"] != u"0") return VLR_POLICY_IN_USE;
        return xQuery.ExecuteNonQuery(u"DELETE FROM policies WHERE id = ?", {vl::qv::Int64Param(nID)});
    }

    std::vector<VLStringWCHAR> m_xCalls;
    std::set<VLStringWCHAR> m_xMissing, m_xFailing;
    vl::VLResult m_nUserResult = 0;
};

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
    void SetUp() {
        char tmpl[] = "/tmp/qv_events_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        vl::qv::engine::QVConfig& xConfig = m_globals.m_xConfig;
        ASSERT_TRUE(xConfig.SetDatabasePath(vl::UTF8ToWString(m_dir.string())));
        ASSERT_TRUE(xConfig.SetDataPath(vl::UTF8ToWString(m_dir.string())));
        xConfig.m_sMainDBName.clear();
        xConfig.m_sStringsDBName = vl::UTF8ToWString(QV_STRINGS_DB);
        vl::VLLogHandle xLog(2, u"Engine Globals");
        vl::qv::engine::QVDatabaseGlobals xDb{xConfig, u"", xLog};
        ASSERT_EQ(
            vl::qv::engine::OpenDatabase(u"sqlite", xConfig.GetMainDatabaseFileSpec(), xDb, u"", 0, u"", u"",
                                         vl::UTF8ToWString(QV_SOURCE_DIR "/engine/core/sql/dbase_DDL.sql"),
                                         vl::qv::engine::kMainDatabaseRevision),
            0);
        m_pPrevious = vl::qv::engine::SetGlobalState(&m_globals);
        SetEventPolicyServices(&m_services);
    }
    void TearDown() {
        SetEventPolicyServices(nullptr);
        vl::qv::engine::SetGlobalState(m_pPrevious);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    void Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir / "dbase.db").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    // The rows of a query, columns joined by "|", NULL as "NULL".
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((m_dir / "dbase.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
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
        xRef.Attach(new T(std::forward<A>(args)...));
        vl::sql::SQLQuery xQuery;
        EXPECT_EQ(xRef->Insert(xQuery), 0) << vl::WStringToUTF8(xQuery.GetLastErrorText());
        return xRef;
    }

    std::filesystem::path m_dir;
    TestGlobals m_globals;
    TestPolicyServices m_services;
    vl::qv::engine::QVGlobalState* m_pPrevious = nullptr;
};

}  // namespace qvtest
