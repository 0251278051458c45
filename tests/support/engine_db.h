// Engine tests on a real dbase.db made from the shipped schema script, with
// the test domain controller's administrator as the proxy account.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/ds/vl_ds_context.h"
#include "common/platform/vl_domain_join.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/db/qv_databases.h"
#include "engine/core/qv_config.h"
#include "engine/program/qv_globals.h"
#include "tests/support/testdc.h"

namespace qvtest {

// Makes dbase.db in the folder and points the configuration's database at it.
inline void CreateMainDatabase(vl::qv::engine::QVConfig& xConfig, const std::filesystem::path& dir) {
    ASSERT_TRUE(xConfig.SetDatabasePath(vl::UTF8ToWString(dir.string())));
    xConfig.m_sMainDBName.clear();
    vl::VLLogHandle xLog(2, u"Engine Globals");
    vl::qv::engine::QVDatabaseGlobals xDb{xConfig, u"", xLog};
    ASSERT_EQ(
        vl::qv::engine::OpenDatabase(u"sqlite", xConfig.GetMainDatabaseFileSpec(), xDb, u"", 0, u"", u"",
                                     vl::UTF8ToWString(QV_SOURCE_DIR "/engine/core/sql/dbase_DDL.sql"),
                                     vl::qv::engine::kMainDatabaseRevision),
        0);
}

// Runs statements on the database file (waiting for other writers).
inline void ExecSql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// Every value of every row of a query, joined by ",", NULL as "NULL".
inline std::string QuerySql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    std::string sOut;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* p, int n, char** values, char**) {
            auto& s = *static_cast<std::string*>(p);
            for (int i = 0; i < n; ++i) {
                if (!s.empty()) s += ',';
                s += values[i] != nullptr ? values[i] : "NULL";
            }
            return 0;
        },
        &sOut, nullptr);
    sqlite3_close(db);
    return sOut;
}

// The proxy account of the tests: the test DC's administrator, logged on once
// per process by the fixture that needs it.
inline vl::ds::VLDSContext& ProxyContext() {
    static vl::ds::VLDSContext xContext;
    return xContext;
}

// The engine's global state with ProxyContext as its proxy account (handed out
// under the globals lock, as the real one does), or none (m_bProxy false).
class TestEngineGlobals : public vl::qv::engine::QVGlobals {
public:
    bool GetProxyDSContext(vl::ds::VLDSContext& xContext) override {
        if (!m_bProxy) return QVGlobals::GetProxyDSContext(xContext);
        vl::CMTALock xLock(static_cast<vl::CMultiThreadedAccess*>(this));
        xContext = ProxyContext();
        return true;
    }
    bool m_bProxy = true;
};

// A fresh folder with dbase.db and TestEngineGlobals installed as the global
// state, for tests against the test DC: ProxyContext is logged on as the DC's
// administrator (once per process) and the DC's domain join file is in force.
// Install from the fixture's SetUp, Remove from its TearDown (it restores the
// global state installed before and deletes the folder).
class EngineGlobalsFolder {
public:
    void Install(const TestDc& dc, const char* pszTemplate) {
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, dc.join_file.c_str(), 1);
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0);
        if (!ProxyContext().HasSecurityContext()) {
            ASSERT_EQ(ProxyContext().Logon(vl::UTF8ToWString(dc.admin_upn),
                                           vl::UTF8ToWString(dc.admin_password), vl::ds::ds_logon_type_batch),
                      0);
        }
        std::string sTemplate = pszTemplate;
        ASSERT_NE(mkdtemp(sTemplate.data()), nullptr);
        m_dir = sTemplate;
        m_pGlobals = new TestEngineGlobals();
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        vl::qv::engine::QVConfig& xConfig = m_pGlobals->GetConfig();
        ASSERT_TRUE(xConfig.SetDataPath(vl::UTF8ToWString(m_dir.string())));
        CreateMainDatabase(xConfig, m_dir);
        m_pPrevious = vl::qv::engine::SetGlobalState(m_pGlobals);
    }
    void Remove() {
        if (m_pGlobals == nullptr) return;
        vl::qv::engine::SetGlobalState(m_pPrevious);
        m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
        m_pGlobals = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::filesystem::path m_dir;
    TestEngineGlobals* m_pGlobals = nullptr;
    vl::qv::engine::QVGlobalState* m_pPrevious = nullptr;
};

}  // namespace qvtest
