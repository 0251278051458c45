// The scheduler's commands against the test domain controller: each run
// impersonates the proxy account around its handler, and the policy group
// synchronization reads the policy cache of a real dbase.db.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>
#include <string>

#include "common/ds/vl_ds_context.h"
#include "common/platform/vl_domain_join.h"
#include "engine/policy/qv_schedule.h"
#include "engine/policy/qv_scheduler.h"
#include "engine/policy/qv_scheduler_commands.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/program/qv_globals.h"
#include "tests/support/dc_admin.h"
#include "tests/support/engine_db.h"
#include "tests/support/testdc_objects.h"

namespace {

namespace fs = std::filesystem;
using vl::VLStringWCHAR;
using vl::qv::engine::QVSchedule;
using vl::qv::engine::sched_cmd::QVSchedCmdDispatcher;
using vl::qv::engine::sched_cmd::SchedCmdHandlerParam;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

using qvtest::ProxyContext;
using qvtest::TestEngineGlobals;

// Runs commands straight through a dispatcher, with no scheduler thread involved. Each test gets
// its own temporary directory, a fresh dbase.db and its own engine globals, which replace the
// process-wide state until TearDown puts the previous one back.
class SchedulerCommandsTest : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        // A return from the base SetUp, after a skip or a fatal failure, does not stop this one,
        // hence the check. Leaving here keeps m_pGlobals null, which is what TearDown looks at to
        // know there is nothing to undo.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!ProxyContext().HasSecurityContext()) {
            ASSERT_EQ(
                ProxyContext().Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_batch),
                0);
        }
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_sched_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_pGlobals = new TestEngineGlobals();
        // The fixture holds its own reference for the whole test; TearDown releases it with the
        // same reference type.
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        qvtest::CreateMainDatabase(m_pGlobals->GetConfig(), m_dir);
        // A failed ASSERT inside the helper only returns from the helper, so the failure has to be
        // looked up here before the globals are installed.
        if (HasFatalFailure()) return;
        m_pPrevious = vl::qv::engine::SetGlobalState(m_pGlobals);
        m_xDispatcher.SetGlobals(m_pGlobals);
    }
    void TearDown() override {
        if (m_pGlobals == nullptr) return;
        // The builder is process-wide, and the tests install lambdas that capture their own locals
        // by reference. Those locals are gone by now, so the builder must not survive into the
        // next test.
        vl::qv::engine::sched_cmd::SetBackfillRequestBuilder(nullptr);
        // Put the old state back before dropping the reference, so that the global pointer does
        // not refer to an object that may just have been destroyed.
        vl::qv::engine::SetGlobalState(m_pPrevious);
        m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
        // With an error_code remove_all reports failure instead of throwing, so a leftover file
        // cannot fail the test.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    void Exec(const std::string& sql) { qvtest::ExecSql(m_dir / "dbase.db", sql); }
    // The "Schedule" element of a daily task of the policy.
    static std::string ScheduleXML(std::int64_t nPolicy) {
        // The checks here are EXPECT and not ASSERT because the function returns a value, and a
        // fatal assertion can only be used in a function returning void.
        QVSchedule x;
        EXPECT_TRUE(x.SetRecurrence(vl::qv::engine::ScheduleRecurrenceDaily));
        EXPECT_TRUE(x.SetPolicyID(nPolicy));
        EXPECT_TRUE(x.SetCommand(vl::qv::engine::sched_cmd::SCHED_CMD_SYNC_POLICY_GROUPS));
        VLStringWCHAR s;
        EXPECT_EQ(x.SaveToXML(s, 0, vl::XMLLayoutFragment), 0);
        return vl::WStringToUTF8(s);
    }
    // Drops the reply and returns only the result code. The default empty element is enough for
    // commands that fail, or finish, without reading their schedule.
    vl::VLResult Run(std::int32_t nCommand, const std::string& sRequest = "<Schedule/>") {
        std::string sReply;
        return m_xDispatcher.ExecuteCommand(sRequest, nCommand, sReply);
    }
    std::string Query(const std::string& sql) { return qvtest::QuerySql(m_dir / "dbase.db", sql); }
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
    // Takes number 1 for a handler that records whether it ran and under which identity. It
    // replies with the category name of its log, so the check on sReply covers both the handler
    // parameter and the reply's way back to UTF-8.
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

    // These two numbers are known but give "not implemented", while the numbers in the loop are
    // rejected as invalid commands. When such runs come from the schedules table, the two results
    // appear there as statuses 157 and 9.
    EXPECT_EQ(Run(500003), vl::VLR_NOT_IMPLEMENTED);
    EXPECT_EQ(Run(500004), vl::VLR_NOT_IMPLEMENTED);
    for (std::int32_t n : {500005, 500006, 500001, 0}) EXPECT_EQ(Run(n), vl::VLR_INVALID_COMMAND) << n;
    // No builder in this build: scheduled backfill is not available.
    EXPECT_EQ(Run(500002), vl::VLR_NOT_IMPLEMENTED);

    // A throwing handler: 231, and the impersonation still ends.
    m_xDispatcher.RegisterCommand(
        2, [&](const VLStringWCHAR&, VLStringWCHAR&, SchedCmdHandlerParam&) -> vl::VLResult {
            // Leaves the handler as a C++ exception; the dispatcher has to turn it into a result
            // code and undo the impersonation on that path too.
            throw std::runtime_error("handler fault");
        });
    EXPECT_EQ(Run(2), vl::VLR_ACCESS_VIOLATION);
    EXPECT_FALSE(Impersonating());

    // Without a proxy logon no handler runs.
    m_pGlobals->m_bProxy = false;
    // Command 1 has a working handler and 500003 gave "not implemented" above, yet both now return
    // 180: the missing logon decides the result. nSeen staying at 1 shows that the handler of
    // command 1 was not entered a second time.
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
            // A wrong state pointer turns into a non-zero result, so the check that Run returns 0
            // also proves that the dispatcher handed over the globals given to SetGlobals.
            return p == m_pGlobals ? vl::VLResult(0) : vl::VLR_NULL_POINTER;
        });
    // Policy 5 is not in the database. That does not matter here, since the builder only records
    // what it receives, and the request must arrive exactly as it was sent.
    const std::string sXML = ScheduleXML(5);
    EXPECT_EQ(Run(500002, sXML), 0);
    EXPECT_EQ(sSource, "Scheduled Task");
    EXPECT_EQ(sRequest, sXML);
    EXPECT_TRUE(bActive);
}

TEST_F(SchedulerCommandsTest, PolicyGroupSynchronizationNeedsACachedPolicy) {
    Exec("INSERT INTO policies (id, name) VALUES (7, 'Empty')");
    // The row was inserted behind the cache's back with plain SQL, so the cache has to be rebuilt
    // before policy 7 can be found in it.
    ASSERT_EQ(m_pGlobals->GetPolicyCache()->StartRebuild(), 0);
    ASSERT_TRUE(m_pGlobals->GetPolicyCache()->WaitForRebuild(60000));
    // Policy 8 was not inserted and is therefore not in the cache: 530. The next two runs differ
    // only in their input, a cached policy without groups and a recurrence value that the schedule
    // does not accept.
    EXPECT_EQ(Run(500007, ScheduleXML(8)), 530);
    EXPECT_EQ(Run(500007, ScheduleXML(7)), 0);  // no associated groups: nothing to do
    EXPECT_EQ(Run(500007, "<Schedule><Recurrence>9</Recurrence></Schedule>"), vl::VLR_INVALID_DATA);
}

// A clock that jumps: each timed wait of the scheduling thread moves time on
// by the wait (once the execution thread is idle) unless the semaphore is
// released; a wait that would pass the limit blocks until a release.
class FakeClock : public vl::qv::engine::QVSchedulerClock {
public:
    std::int64_t Now() override {
        std::lock_guard<std::mutex> g(m_lock);
        return m_nNow;
    }
    // Returns true when the semaphore was released and false when the wait timed out, which here
    // means that the fake time moved on. A timeout costs no real time apart from letting the
    // execution thread finish.
    bool Wait(vl::CSemaphoreHandle& xSemaphore, std::uint32_t nMilliseconds) override {
        // A release that is already pending wins over the timeout, so a wake-up is not lost behind
        // a jump of the clock.
        if (xSemaphore.Wait(0) == vl::VL_WAIT_OBJECT_0) return true;
        // Time must not jump while a task is running, or the task would read a later time than the
        // one it was due at. A run due at 10:20 has to see 10:20 even if the next wait leads to
        // 10:40.
        while (m_pScheduler != nullptr && !m_pScheduler->IsIdle())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Recorded before the limit is checked, so the wait that parks the thread is in the
            // list as well. Zero waits are left out, and fractions of a second are dropped by the
            // division.
            if (nMilliseconds != 0) m_vWaits.push_back(nMilliseconds / 1000);
            // The limit is inclusive: a wait that ends exactly on it still jumps, and only one
            // that would pass it parks.
            if (m_nNow + nMilliseconds / 1000 <= m_nLimit) {
                m_nNow += nMilliseconds / 1000;
                return false;
            }
            m_bParked = true;
        }
        // Blocks outside the scope that held m_lock. Waiting with the lock held would stall Now()
        // and WaitUntilParked() in the test thread, and the release would not come.
        const bool b = xSemaphore.Wait(0xFFFFFFFFu) == vl::VL_WAIT_OBJECT_0;
        std::lock_guard<std::mutex> g(m_lock);
        m_bParked = false;
        return b;
    }
    // Waits (really) until the scheduling thread parks at the limit.
    // Runs that write to the directory take minutes on a loaded two-core
    // machine; the deadline only matters when the scheduler never parks.
    bool WaitUntilParked(std::chrono::seconds xLimit = std::chrono::seconds(240)) {
        const auto tDeadline = std::chrono::steady_clock::now() + xLimit;
        while (std::chrono::steady_clock::now() < tDeadline) {
            {
                std::lock_guard<std::mutex> g(m_lock);
                // Parked alone is not enough, since the execution thread may still be working on a
                // run. With both conditions met, the results of the runs can be read.
                if (m_bParked && (m_pScheduler == nullptr || m_pScheduler->IsIdle())) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Changes time and limit together under the lock, but does not wake a parked thread; the new
    // values count from its next Wait on.
    void Set(std::int64_t nNow, std::int64_t nLimit) {
        std::lock_guard<std::mutex> g(m_lock);
        m_nNow = nNow;
        m_nLimit = nLimit;
    }
    std::vector<std::int64_t> Waits() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_vWaits;
    }

    // Read without m_lock, so it has to be set before the scheduler's threads start. It stays null
    // where no scheduler thread uses the clock.
    vl::qv::engine::QVScheduler* m_pScheduler = nullptr;

private:
    std::mutex m_lock;
    std::int64_t m_nNow = 0;
    std::int64_t m_nLimit = 0;
    bool m_bParked = false;
    std::vector<std::int64_t> m_vWaits;
};

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMonday = 1767571200;  // 2026-01-05 00:00 UTC

// The next queue load is the next whole hour; in a zone less than an hour off
// UTC it is the next whole local hour after the next whole UTC hour is shifted.
TEST(SchedulerLoadTime, NextWholeHour) {
    const struct {
        // POSIX TZ notation, where the offset is what is added to local time to get UTC:
        // "HHT-0:30" is half an hour ahead of UTC and "HWT0:30" half an hour behind. For the
        // latter, 10:05 UTC is 9:35 local, and the expected load is 11:00 local, 90 minutes after
        // 10:00 UTC, not 10:00 local.
        const char* pszZone;
        int nMinute;             // of 10:mm UTC
        std::int64_t nExpected;  // minutes after 10:00 UTC
    } cases[] = {
        {"UTC0", 5, 60},      {"UTC0", 0, 60},    {"CET-1CEST,M3.5.0,M10.5.0/3", 5, 60},
        {"HHT-0:30", 5, 30},                       // 10:30 UTC is 11:00 local
        {"HHT-0:30", 40, 90},                      // 11:00 local has passed: 12:00 local
        {"HHT-0:30", 30, 90}, {"HWT0:30", 5, 90},  // 10:30 local: 11:00 local is 11:30 UTC
    };
    const char* pszOld = std::getenv("TZ");
    // Copied because the setenv calls in the loop may invalidate the pointer from getenv. The
    // pointer itself is still used afterwards, but only to tell an unset variable from an empty
    // one.
    const std::string sOld = pszOld != nullptr ? pszOld : "";
    for (const auto& c : cases) {
        ::setenv("TZ", c.pszZone, 1);
        ::tzset();
        FakeClock xClock;
        xClock.Set(kMonday + 10 * 3600 + c.nMinute * 60, 0);
        vl::qv::engine::QVScheduler xScheduler(&xClock);
        xScheduler.SetNextLoadTime();
        EXPECT_EQ((xScheduler.GetNextLoadTime() - kMonday - 10 * 3600) / 60, c.nExpected)
            << c.pszZone << " 10:" << c.nMinute;
    }
    if (pszOld != nullptr)
        ::setenv("TZ", sOld.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// Drives a whole scheduler with its threads on the fake clock. Tests save their schedules first,
// call Start with a time and a limit, wait until the clock parks, and then compare the recorded
// runs and the rows in the database.
class SchedulerTest : public SchedulerCommandsTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        SchedulerCommandsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Has to happen before Start, because from then on Wait asks the scheduler whether it is
        // idle.
        m_xClock.m_pScheduler = &m_xScheduler;
        ASSERT_EQ(m_xScheduler.Load(m_pGlobals), 0);
        // Command 1 records when it ran and which task it was.
        m_xScheduler.GetDispatcher().RegisterCommand(
            1, [this](const VLStringWCHAR& sRequest, VLStringWCHAR&, SchedCmdHandlerParam&) {
                QVSchedule x;
                EXPECT_EQ(x.LoadFromXML(sRequest), 0);
                // The handler runs on the execution thread while the test reads the list from its
                // own thread.
                std::lock_guard<std::mutex> g(m_lock);
                // An entry is the schedule's id and the minute of the day: schedule 2 run at 10:20
                // gives "2@620".
                m_vRuns.push_back(std::to_string(x.GetID()) + "@" +
                                  std::to_string((m_xClock.Now() - kMonday) / 60));
                return vl::VLResult(0);
            });
    }
    void TearDown() override {
        // The threads use the globals and the database, which the base TearDown releases and
        // deletes, and the handler uses m_lock and m_vRuns, which are destroyed before the
        // scheduler. So they have to be stopped first.
        m_xScheduler.Stop();
        SchedulerCommandsTest::TearDown();
    }
    // An enabled daily schedule at hh:mm of the day of kMonday.
    std::int64_t Add(int nHour, int nMinute, bool bSystem, std::int32_t nCommand = 1,
                     std::int32_t nRecurrence = vl::qv::engine::ScheduleRecurrenceDaily) {
        QVSchedule x;
        EXPECT_TRUE(x.SetEnabled(true));
        EXPECT_TRUE(x.SetSystem(bSystem));
        EXPECT_TRUE(x.SetStartDate(kMonday));
        EXPECT_TRUE(x.SetTimeOffset(static_cast<std::uint32_t>(nHour * 3600 + nMinute * 60)));
        EXPECT_TRUE(x.SetRecurrence(nRecurrence));
        EXPECT_TRUE(x.SetCommand(nCommand));
        // The next run is stored as given and matches start date plus offset. Tests that need an
        // overdue row move it back afterwards with SQL.
        EXPECT_TRUE(x.SetNextRun(kMonday + nHour * 3600 + nMinute * 60));
        // Saving a new schedule assigns its id, which the return below relies on.
        EXPECT_EQ(m_xScheduler.SaveSchedule(x), 0);
        return x.GetID();
    }
    std::vector<std::string> Runs() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_vRuns;
    }
    void Start(int nHour, int nMinute, std::int64_t nLimit) {
        // The clock is set before the schedules are initialized, since what counts as overdue and
        // when the next load is due depend on the current time. nLimit is an absolute time, not a
        // duration.
        m_xClock.Set(kMonday + nHour * 3600 + nMinute * 60, nLimit);
        ASSERT_EQ(m_xScheduler.InitializeSchedules(), 0);
        ASSERT_EQ(m_xScheduler.ResumeSchedules(), 0);
    }

    FakeClock m_xClock;
    // Declared after the clock, so it is destroyed before the clock it points to.
    vl::qv::engine::QVScheduler m_xScheduler{&m_xClock};
    std::mutex m_lock;
    std::vector<std::string> m_vRuns;
};

// Two system schedules at 10:20 and 10:40, started at 10:05: waits of 900 s
// and 1200 s, the runs in order, the load at 11:00, then nothing before 12:00.
TEST_F(SchedulerTest, RunsTheHourInOrderAndLoadsTheNextHour) {
    // The later schedule is saved first and gets the lower id, so the expected order can only come
    // from the run times.
    const std::int64_t nA = Add(10, 40, true), nB = Add(10, 20, true);
    // The queue view leaves out rows in progress, so both schedules run only if the start clears
    // this flag.
    Exec("UPDATE schedules SET in_progress = 1");  // left over from a crash
    // One minute past 11:00 lets the clock reach the load at 11:00, while the following wait until
    // 12:00 would pass the limit and parks.
    Start(10, 5, kMonday + 11 * 3600 + 60);
    ASSERT_TRUE(m_xClock.WaitUntilParked());
    EXPECT_EQ(Runs(), (std::vector<std::string>{std::to_string(nB) + "@620", std::to_string(nA) + "@640"}));
    // From 10:05 to 10:20, to 10:40, to the load at 11:00, and the last one, until 12:00, is the
    // wait that parked.
    EXPECT_EQ(m_xClock.Waits(), (std::vector<std::int64_t>{900, 1200, 1200, 3600}));
    EXPECT_EQ(m_xScheduler.GetNextLoadTime(), kMonday + 12 * 3600);
    // Times are shown relative to midnight. Both rows moved on by exactly one day: 38400 is 10:40
    // for the first id and 37200 is 10:20 for the second, as next run tomorrow and as last run
    // today.
    EXPECT_EQ(Query("SELECT next_run - " + std::to_string(kMonday + kDay) +
                    ", in_progress, last_run_status, "
                    "last_run - " +
                    std::to_string(kMonday) + " FROM schedules ORDER BY id"),
              "38400,0,0,38400,37200,0,0,37200");
}

TEST_F(SchedulerTest, OverdueRowsEqualTimesUpdatesAndDisabledSchedules) {
    // Overdue by two days: a non-system row runs at once; a system one gets a
    // fresh next run (10:30 today).
    const std::int64_t nOverdue = Add(9, 0, false);
    // Has no WHERE clause because the non-system row is the only one so far; the second update
    // picks out the system row.
    Exec("UPDATE schedules SET next_run = next_run - " + std::to_string(2 * kDay));
    const std::int64_t nSystem = Add(10, 30, true);
    Exec("UPDATE schedules SET next_run = next_run - " + std::to_string(2 * kDay) + " WHERE system = 1");
    // Equal times run by id; 157 and 9 are stored as outcomes.
    const std::int64_t nFirst = Add(10, 45, false, 500003), nSecond = Add(10, 45, false, 500005);
    const std::int64_t nThird = Add(10, 45, false);
    Start(10, 0, kMonday + 10 * 3600 + 50 * 60);
    ASSERT_TRUE(m_xClock.WaitUntilParked());
    // 600 is 10:00, the moment of the start. The two schedules with commands 500003 and 500005
    // also ran at 10:45 but are not listed, since only the handler of command 1 writes to this
    // list.
    EXPECT_EQ(Runs(),
              (std::vector<std::string>{std::to_string(nOverdue) + "@600", std::to_string(nSystem) + "@630",
                                        std::to_string(nThird) + "@645"}));
    EXPECT_EQ(Query("SELECT last_run_status FROM schedules WHERE id IN (" + std::to_string(nFirst) + "," +
                    std::to_string(nSecond) + ") ORDER BY id"),
              "157,9");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM schedules WHERE in_progress = 1"), "0");

    // At 10:50 (parked, waiting for 11:00): a schedule due at 10:55 wakes the
    // thread; the same schedule saved disabled leaves the queue and does not
    // run; enabled again it is queued again. The clock stays at 10:50, so the
    // woken thread parks again instead of running the schedule while the test
    // still looks at the queue.
    m_xClock.Set(m_xClock.Now(), m_xClock.Now());
    QVSchedule x;
    // The lookup doubles as a check that policy 77 has no schedule yet; the same object is then
    // filled in and saved as a new one.
    ASSERT_EQ(m_xScheduler.GetScheduleForPolicy(77, x), vl::qv::engine::VLR_NO_SCHEDULE);
    ASSERT_TRUE(x.SetEnabled(false));
    ASSERT_TRUE(x.SetPolicyID(77));
    ASSERT_TRUE(x.SetStartDate(kMonday));
    ASSERT_TRUE(x.SetTimeOffset(10 * 3600 + 55 * 60));
    ASSERT_TRUE(x.SetRecurrence(vl::qv::engine::ScheduleRecurrenceDaily));
    ASSERT_TRUE(x.SetCommand(1));
    // Saved disabled, the schedule is stored but must not enter the queue.
    ASSERT_EQ(m_xScheduler.UpdateSchedule(x), 0);
    EXPECT_TRUE(m_xScheduler.GetQueue().empty());
    ASSERT_TRUE(x.SetEnabled(true));
    // No next run was ever set on this object, so UpdateSchedule has to work it out from start
    // date, offset and recurrence before it can queue the schedule.
    ASSERT_EQ(m_xScheduler.UpdateSchedule(x), 0);
    ASSERT_EQ(m_xScheduler.GetQueue().size(), 1u);
    ASSERT_TRUE(x.SetEnabled(false));
    ASSERT_EQ(m_xScheduler.UpdateSchedule(x), 0);
    EXPECT_TRUE(m_xScheduler.GetQueue().empty());
    ASSERT_TRUE(m_xClock.WaitUntilParked());
    EXPECT_EQ(Runs().size(), 3u);

    // Stopped and resumed, both threads run again: a one-time schedule whose
    // start lies in the past runs at once and is stored disabled.
    ASSERT_EQ(m_xScheduler.Stop(), 0);
    ASSERT_EQ(m_xScheduler.ResumeSchedules(), 0);
    QVSchedule xOnce;
    ASSERT_TRUE(xOnce.SetEnabled(true));
    ASSERT_TRUE(xOnce.SetStartDate(kMonday - kDay));
    ASSERT_TRUE(xOnce.SetRecurrence(vl::qv::engine::ScheduleRecurrenceOnce));
    ASSERT_TRUE(xOnce.SetCommand(1));
    ASSERT_TRUE(xOnce.SetPolicyID(78));
    ASSERT_EQ(m_xScheduler.UpdateSchedule(xOnce), 0);
    // A one-time schedule has no further occurrence, so its next run is already 0 when
    // UpdateSchedule returns.
    EXPECT_EQ(xOnce.GetNextRun(), 0);
    // Waits in real time, up to about 30 seconds, for the fourth run itself. Asking for the parked
    // state first could succeed too early, before the woken thread has taken up the new schedule.
    for (int i = 0; i < 30000 && Runs().size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(m_xClock.WaitUntilParked());
    ASSERT_EQ(Runs().size(), 4u);
    // Only the id before the '@' is compared.
    EXPECT_EQ(Runs().back().substr(0, Runs().back().find('@')), std::to_string(xOnce.GetID()));
    EXPECT_EQ(Query("SELECT enabled, next_run, in_progress FROM schedules WHERE id = " +
                    std::to_string(xOnce.GetID())),
              "0,0,0");
    QVSchedule xBack;
    ASSERT_EQ(m_xScheduler.GetScheduleForPolicy(78, xBack), 0);
    EXPECT_EQ(xBack.GetID(), xOnce.GetID());
    EXPECT_FALSE(xBack.IsEnabled());
}

// The view the hourly load reads lists only enabled rows that are not in
// progress: a task still running at the load is not queued twice.
TEST_F(SchedulerTest, QueueViewSkipsDisabledAndRunningRows) {
    // The three rows are alike except for the flags changed below, and the scheduler is not
    // started, so nothing but the view decides which one is listed.
    const std::int64_t nRunning = Add(9, 0, false), nDisabled = Add(9, 0, false), nReady = Add(9, 0, false);
    Exec("UPDATE schedules SET in_progress = 1 WHERE id = " + std::to_string(nRunning) +
         "; UPDATE schedules SET enabled = 0 WHERE id = " + std::to_string(nDisabled));
    EXPECT_EQ(Query("SELECT id FROM schedule_queue_view"), std::to_string(nReady));
}

TEST_F(SchedulerTest, SavedSchedulesReadBackWhole) {
    // The statements are compared character by character, including the run of 17 spaces inside
    // them. A change to their layout fails here even if the SQL means the same.
    const std::string sGap(17, ' ');
    EXPECT_EQ(vl::WStringToUTF8(vl::qv::engine::kInsertScheduleSQL),
              "INSERT INTO schedules (enabled, system, start_date, time_offset, recurrence," + sGap +
                  "weekly_day, monthly_recurrence, monthly_day, monthly_ordinal, monthly_ordinal_day," +
                  sGap +
                  "next_run, command, param_data, description,user_guid,policy_id) "
                  "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    EXPECT_EQ(
        vl::WStringToUTF8(vl::qv::engine::kUpdateScheduleSQL),
        "UPDATE schedules SET enabled=?, start_date=?, time_offset=?, recurrence=?," + sGap +
            "weekly_day=?, monthly_recurrence=?, monthly_day=?, monthly_ordinal=?, monthly_ordinal_day=?," +
            sGap + "next_run=?, command=?, param_data=?, description=?, user_guid=?, policy_id=? WHERE id=?");
    QVSchedule x;
    ASSERT_TRUE(x.SetEnabled(true));
    ASSERT_TRUE(x.SetSystem(true));
    ASSERT_TRUE(x.SetStartDate(kMonday));
    ASSERT_TRUE(x.SetTimeOffset(3600));
    ASSERT_TRUE(x.SetRecurrence(vl::qv::engine::ScheduleRecurrenceMonthly));
    ASSERT_TRUE(x.SetWeeklyDay(3));
    ASSERT_TRUE(x.SetMonthlyRecurrence(vl::qv::engine::ScheduleMonthlyByOrdinal));
    ASSERT_TRUE(x.SetMonthlyDay(31));
    ASSERT_TRUE(x.SetMonthlyOrdinal(5));
    ASSERT_TRUE(x.SetMonthlyOrdinalDay(1));
    ASSERT_TRUE(x.SetCommand(500007));
    ASSERT_TRUE(x.SetNextRun(kMonday + 3600));
    ASSERT_TRUE(x.SetParamData(u"<p a=\"1\"/>"));
    // The accented letter checks that text outside ASCII survives the way into the database and
    // back; the quotes in the parameter data do the same for XML.
    ASSERT_TRUE(x.SetDescription(u"Nightly \u00E9"));
    ASSERT_TRUE(x.SetUserGUID(u"{6F1B2C3D-0000-4000-8000-00000000ABCD}"));
    ASSERT_TRUE(x.SetPolicyID(34));
    ASSERT_EQ(m_xScheduler.SaveSchedule(x), 0);
    // The insert writes the new id back into x. That id is what makes the second save below an
    // update of the same row.
    ASSERT_GT(x.GetID(), 0);
    auto expectSame = [&](QVSchedule& y) {
        EXPECT_EQ(y.GetID(), x.GetID());
        EXPECT_EQ(y.IsEnabled(), x.IsEnabled());
        EXPECT_EQ(y.IsSystem(), x.IsSystem());
        EXPECT_EQ(y.GetStartDate(), x.GetStartDate());
        EXPECT_EQ(y.GetTimeOffset(), x.GetTimeOffset());
        EXPECT_EQ(y.GetRecurrence(), x.GetRecurrence());
        EXPECT_EQ(y.GetWeeklyDay(), x.GetWeeklyDay());
        EXPECT_EQ(y.GetMonthlyRecurrence(), x.GetMonthlyRecurrence());
        EXPECT_EQ(y.GetMonthlyDay(), x.GetMonthlyDay());
        EXPECT_EQ(y.GetMonthlyOrdinal(), x.GetMonthlyOrdinal());
        EXPECT_EQ(y.GetMonthlyOrdinalDay(), x.GetMonthlyOrdinalDay());
        EXPECT_EQ(y.GetCommand(), x.GetCommand());
        EXPECT_EQ(y.GetNextRun(), x.GetNextRun());
        EXPECT_EQ(y.GetParamData(), x.GetParamData());
        EXPECT_EQ(y.GetDescription(), x.GetDescription());
        EXPECT_EQ(y.GetUserGUID(), x.GetUserGUID());
        EXPECT_EQ(y.GetPolicyID(), x.GetPolicyID());
    };
    QVSchedule xBack;
    ASSERT_EQ(m_xScheduler.GetScheduleForPolicy(34, xBack), 0);
    expectSame(xBack);
    // The update writes every column but system.
    ASSERT_TRUE(x.SetDescription(u"changed"));
    // Changed only in memory: the update statement has no system column, so the row read back must
    // still be a system schedule.
    ASSERT_TRUE(x.SetSystem(false));
    ASSERT_EQ(m_xScheduler.SaveSchedule(x), 0);
    vl::qv::engine::QVScheduleList xAll;
    ASSERT_EQ(m_xScheduler.GetAllSchedules(xAll), 0);
    // Still one row, so the second save did not insert another.
    ASSERT_EQ(xAll.GetCount(), 1u);
    ASSERT_TRUE(xAll.GetAt(0, xBack));
    EXPECT_EQ(xBack.GetDescription(), u"changed");
    EXPECT_TRUE(xBack.IsSystem());
}

// A daily policy group synchronization due two seconds after the start runs
// on the execution thread: the group gets the policy's 50 users.
TEST_F(SchedulerTest, ScheduledGroupSynchronizationFillsTheGroup) {
    // The users are shared objects, created when needed and not removed by this test, unlike the
    // group, which is deleted at the end.
    const std::string sSet = "qvfx-sched";
    const std::string sRoot = qvtest::SharedRoot(Dc(), sSet), sPeople = "OU=People," + sRoot;
    // The organizational unit comes first in the list because the users are created below it.
    std::vector<qvtest::DirObject> xObjects{{sPeople, {{"objectClass", {"organizationalUnit"}}}}};
    for (int i = 0; i < 50; ++i) {
        const std::string sName = "qsu" + std::to_string(i);
        // The department value is what the policy's LDAP query matches, so all 50 users belong to
        // it.
        xObjects.push_back(
            {"CN=" + sName + "," + sPeople,
             {{"objectClass", {"user"}}, {"sAMAccountName", {sName}}, {"department", {"Sched"}}}});
    }
    ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), sSet, xObjects), "");
    // The group changes: one of this test's own.
    const std::string sGroupName = "qsg" + std::to_string(::getpid());
    const std::string sGroup = "CN=" + sGroupName + "," + sRoot;
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Add(sGroup, {{"objectClass", {"group"}}, {"sAMAccountName", {sGroupName}}});
              }),
              0);
    // Used as a scope guard: a shared_ptr built with a deleter calls it even for a null pointer,
    // so the group is deleted on each way out of the test, including a failed ASSERT below.
    std::shared_ptr<void> xRemove(
        nullptr, [&](void*) { AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sGroup); }); });

    ASSERT_EQ(ProxyContext().Impersonate(), 0);
    auto guidOf = [](const std::string& sDN) {
        vl::qv::DSObjectData x;
        EXPECT_EQ(x.LoadFromDirectoryByFDN(W(sDN), ProxyContext()), 0) << sDN;
        return x.GUID;
    };
    vl::qv::policy::PolicyCache& xCache = *m_pGlobals->GetPolicyCache();
    ASSERT_EQ(xCache.StartRebuild(), 0);
    ASSERT_TRUE(xCache.WaitForRebuild(60000));
    auto xPolicy = vl::qv::policy::PolicyDataRef::Adopt(new vl::qv::policy::PolicyData());
    xPolicy->SetName(u"Sched");
    xPolicy->SetUseLdap(true);
    xPolicy->SetLdapQuery(u"(department=Sched)");
    VLStringWCHAR sError;
    ASSERT_EQ(xCache.SavePolicy(ProxyContext(), *xPolicy, sError), 0);
    ASSERT_EQ(xCache.UpdatePolicyAssociation(xPolicy, {guidOf(sGroup)}, sError, ProxyContext()), 0);
    ASSERT_EQ(ProxyContext().Impersonate(), 0);
    ASSERT_EQ(xCache.SetQueryTargets({guidOf(sPeople)}, xPolicy->GetID(), ProxyContext()), 0);
    ASSERT_EQ(xCache.ReloadPolicy(xPolicy->GetID(), ProxyContext()), 0);
    // Ends the impersonation on the test thread, so that the synchronization depends on the one
    // the dispatcher sets up around the command.
    ProxyContext().RevertToSelf();
    ASSERT_EQ(m_pGlobals->GetEventProcessing()->StartProcessing(), 0);

    QVSchedule x;
    ASSERT_TRUE(x.SetEnabled(true));
    ASSERT_TRUE(x.SetStartDate(kMonday));
    ASSERT_TRUE(x.SetTimeOffset(10 * 3600 + 2));
    ASSERT_TRUE(x.SetRecurrence(vl::qv::engine::ScheduleRecurrenceDaily));
    ASSERT_TRUE(x.SetCommand(vl::qv::engine::sched_cmd::SCHED_CMD_SYNC_POLICY_GROUPS));
    ASSERT_TRUE(x.SetPolicyID(xPolicy->GetID()));
    ASSERT_TRUE(x.SetNextRun(kMonday + 10 * 3600 + 2));
    ASSERT_EQ(m_xScheduler.SaveSchedule(x), 0);
    // The clock jumps the two seconds to the run. The next wait, until 11:00, would pass the limit
    // of 10:10, so the thread parks after this single run.
    Start(10, 0, kMonday + 10 * 3600 + 600);
    ASSERT_TRUE(m_xClock.WaitUntilParked());

    EXPECT_EQ(ReadAttribute(sGroup, "member").size(), 50u);
    // 36002 is 10:00:02 in seconds after midnight, here of the following day.
    EXPECT_EQ(Query("SELECT last_run_status, next_run - " + std::to_string(kMonday + kDay) +
                    ", in_progress FROM schedules WHERE id = " + std::to_string(x.GetID())),
              "0,36002,0");
}

// A scheduled backfill reaches the builder on the execution thread, as the
// proxy account, with the task's Schedule element.
TEST_F(SchedulerTest, ScheduledBackfillRunsOnTheExecutionThread) {
    std::string sSource, sRequest;
    bool bActive = false;
    vl::qv::engine::sched_cmd::SetBackfillRequestBuilder(
        [&](const VLStringWCHAR& s, vl::qv::engine::QVGlobalState*, const VLStringWCHAR& sReq,
            SchedCmdHandlerParam&, VLStringWCHAR&) {
            // Written on the execution thread without a lock. The test reads these variables only
            // after WaitUntilParked has seen that thread idle.
            sSource = vl::WStringToUTF8(s);
            sRequest = vl::WStringToUTF8(sReq);
            bActive = Impersonating();
            return vl::VLResult(0);
        });
    const std::int64_t nID = Add(10, 5, false, vl::qv::engine::sched_cmd::SCHED_CMD_BACKFILL);
    Start(10, 0, kMonday + 10 * 3600 + 600);
    ASSERT_TRUE(m_xClock.WaitUntilParked());
    EXPECT_EQ(sSource, "Scheduled Task");
    QVSchedule x;
    // Here the scheduler itself produces the request, so it is parsed and matched by id instead of
    // being compared as text.
    ASSERT_EQ(x.LoadFromXML(W(sRequest)), 0) << sRequest;
    EXPECT_EQ(x.GetID(), nID);
    EXPECT_TRUE(bActive);
    EXPECT_EQ(Query("SELECT last_run_status FROM schedules WHERE id = " + std::to_string(nID)), "0");
}

}  // namespace
