// The scheduler's commands against the test domain controller: each run
// impersonates the proxy account around its handler, and the policy group
// synchronization reads the policy cache of a real dbase.db.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/ds/vl_ds_context.h"
#include "common/platform/vl_domain_join.h"
#include "engine/core/db/qv_databases.h"
#include "engine/core/shell/qv_globals.h"
#include "engine/policy/qv_schedule.h"
#include "engine/policy/qv_scheduler_commands.h"
#include "tests/support/testdc.h"

namespace {

namespace fs = std::filesystem;
using vl::VLStringWCHAR;
using vl::qv::engine::QVSchedule;
using vl::qv::engine::sched_cmd::QVSchedCmdDispatcher;
using vl::qv::engine::sched_cmd::SchedCmdHandlerParam;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

vl::ds::VLDSContext& ProxyContext() {
    static vl::ds::VLDSContext xContext;
    return xContext;
}

// The engine's global state with the test DC's administrator as its proxy
// account, or none (m_bProxy false).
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

class SchedulerCommandsTest : public qvtest::TestDcTest {
protected:
    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0);
        if (!ProxyContext().HasSecurityContext()) {
            ASSERT_EQ(
                ProxyContext().Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_batch),
                0);
        }
        char tmpl[] = "/tmp/qv_sched_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_pGlobals = new TestEngineGlobals();
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        vl::qv::engine::QVConfig& xConfig = m_pGlobals->GetConfig();
        ASSERT_TRUE(xConfig.SetDatabasePath(W(m_dir.string())));
        xConfig.m_sMainDBName.clear();
        vl::VLLogHandle xLog(2, u"Engine Globals");
        vl::qv::engine::QVDatabaseGlobals xDb{xConfig, u"", xLog};
        ASSERT_EQ(vl::qv::engine::OpenDatabase(u"sqlite", xConfig.GetMainDatabaseFileSpec(), xDb, u"", 0, u"",
                                               u"", W(QV_SOURCE_DIR "/engine/core/sql/dbase_DDL.sql"),
                                               vl::qv::engine::kMainDatabaseRevision),
                  0);
        m_pPrevious = vl::qv::engine::SetGlobalState(m_pGlobals);
        m_xDispatcher.SetGlobals(m_pGlobals);
    }
    void TearDown() override {
        if (m_pGlobals == nullptr) return;
        vl::qv::engine::sched_cmd::SetBackfillRequestBuilder(nullptr);
        vl::qv::engine::SetGlobalState(m_pPrevious);
        m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    void Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir / "dbase.db").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    // The "Schedule" element of a daily task of the policy.
    static std::string ScheduleXML(std::int64_t nPolicy) {
        QVSchedule x;
        EXPECT_TRUE(x.SetRecurrence(vl::qv::engine::ScheduleRecurrenceDaily));
        EXPECT_TRUE(x.SetPolicyID(nPolicy));
        EXPECT_TRUE(x.SetCommand(vl::qv::engine::sched_cmd::SCHED_CMD_SYNC_POLICY_GROUPS));
        VLStringWCHAR s;
        EXPECT_EQ(x.SaveToXML(s, 0, vl::XMLLayoutFragment), 0);
        return vl::WStringToUTF8(s);
    }
    vl::VLResult Run(std::int32_t nCommand, const std::string& sRequest = "<Schedule/>") {
        std::string sReply;
        return m_xDispatcher.ExecuteCommand(sRequest, nCommand, sReply);
    }
    // Whether the calling thread acts as the proxy account.
    static bool Impersonating() { return ProxyContext().IsActiveSecurityContext(); }

    fs::path m_dir;
    TestEngineGlobals* m_pGlobals = nullptr;
    vl::qv::engine::QVGlobalState* m_pPrevious = nullptr;
    QVSchedCmdDispatcher m_xDispatcher;
};

TEST_F(SchedulerCommandsTest, EveryRunImpersonatesTheProxyAroundItsHandler) {
    int nSeen = 0;
    bool bActive = false;
    m_xDispatcher.RegisterCommand(1,
                                  [&](const VLStringWCHAR&, VLStringWCHAR& sReply, SchedCmdHandlerParam& x) {
                                      ++nSeen;
                                      bActive = Impersonating();
                                      sReply = x.m_xLog.GetCategoryName();
                                      return vl::VLResult(0);
                                  });
    std::string sReply;
    ASSERT_EQ(m_xDispatcher.ExecuteCommand("<Schedule/>", 1, sReply), 0);
    EXPECT_EQ(nSeen, 1);
    EXPECT_TRUE(bActive);
    EXPECT_EQ(sReply, "Scheduler");
    EXPECT_FALSE(Impersonating());  // reverted afterwards

    EXPECT_EQ(Run(500003), vl::VLR_NOT_IMPLEMENTED);
    EXPECT_EQ(Run(500004), vl::VLR_NOT_IMPLEMENTED);
    for (std::int32_t n : {500005, 500006, 500001, 0}) EXPECT_EQ(Run(n), vl::VLR_INVALID_COMMAND) << n;
    // No builder in this build: scheduled backfill is not available.
    EXPECT_EQ(Run(500002), vl::VLR_NOT_IMPLEMENTED);

    // A throwing handler: 231, and the impersonation still ends.
    m_xDispatcher.RegisterCommand(
        2, [&](const VLStringWCHAR&, VLStringWCHAR&, SchedCmdHandlerParam&) -> vl::VLResult {
            throw std::runtime_error("handler fault");
        });
    EXPECT_EQ(Run(2), vl::VLR_ACCESS_VIOLATION);
    EXPECT_FALSE(Impersonating());

    // Without a proxy logon no handler runs.
    m_pGlobals->m_bProxy = false;
    EXPECT_EQ(Run(1), 180);
    EXPECT_EQ(Run(500003), 180);
    EXPECT_EQ(nSeen, 1);
}

TEST_F(SchedulerCommandsTest, ScheduledBackfillGoesToTheBuilderAsTheProxy) {
    std::string sSource, sRequest;
    bool bActive = false;
    vl::qv::engine::sched_cmd::SetBackfillRequestBuilder(
        [&](const VLStringWCHAR& s, vl::qv::engine::QVGlobalState* p, const VLStringWCHAR& sReq,
            SchedCmdHandlerParam&, VLStringWCHAR&) {
            sSource = vl::WStringToUTF8(s);
            sRequest = vl::WStringToUTF8(sReq);
            bActive = Impersonating();
            return p == m_pGlobals ? vl::VLResult(0) : vl::VLR_NULL_POINTER;
        });
    const std::string sXML = ScheduleXML(5);
    EXPECT_EQ(Run(500002, sXML), 0);
    EXPECT_EQ(sSource, "Scheduled Task");
    EXPECT_EQ(sRequest, sXML);
    EXPECT_TRUE(bActive);
}

TEST_F(SchedulerCommandsTest, PolicyGroupSynchronizationNeedsACachedPolicy) {
    Exec("INSERT INTO policies (id, name) VALUES (7, 'Empty')");
    ASSERT_EQ(m_pGlobals->GetPolicyCache()->StartRebuild(), 0);
    ASSERT_TRUE(m_pGlobals->GetPolicyCache()->WaitForRebuild(60000));
    EXPECT_EQ(Run(500007, ScheduleXML(8)), 530);
    EXPECT_EQ(Run(500007, ScheduleXML(7)), 0);  // no associated groups: nothing to do
    EXPECT_EQ(Run(500007, "<Schedule><Recurrence>9</Recurrence></Schedule>"), vl::VLR_INVALID_DATA);
}

}  // namespace
