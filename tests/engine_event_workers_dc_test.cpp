// The event processor's workers against the test domain controller with the
// real event classes: events run to their end in object order, failures wait
// for their retry delay, an abort reaches the events waiting for it, live and
// after a restart, an event a worker executes can be aborted, a burst of
// user events is applied in batches, each event once, also across a kill, and
// a large removal from a policy's group is applied in batches as one by one,
// with another object's event taken after one batch.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/core/vl_time.h"
#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_os_sid.h"
#include "common/runtime/vl_logger.h"
#include "engine/events/qv_event_processor.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/engine_events_env.h"
#include "tests/support/kill_driver.h"

// testdc_objects.h brings ldap.h, whose LDAP codes are macros: after every
// header of ours.
#include "tests/support/testdc_objects.h"

namespace {

using qvtest::Unique;
using vl::VLStringWCHAR;
using vl::qv::engine::EventProcessor;
using namespace vl::qv::event;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

// The global state as the processor and its events see it: the test's
// database and configuration, the proxy's logon (the administrator's), this
// processor.
class ProcessorGlobals : public vl::qv::engine::QVGlobalState {
public:
    explicit ProcessorGlobals(vl::qv::engine::QVConfig& xConfig) : m_xConfig(xConfig) {}
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::EventProcessing* GetEventProcessing() override { return m_pProcessor; }
    vl::qv::engine::EventProcessor* GetEventProcessor() override { return m_pProcessor; }
    bool GetProxyDSContext(vl::ds::VLDSContext& xContext) override {
        xContext = m_xProxy;
        return true;
    }
    vl::qv::engine::QVConfig& m_xConfig;
    EventProcessor* m_pProcessor = nullptr;
    vl::ds::VLDSContext m_xProxy;
};

// The production directory, recording the batched member adds (their values
// lowered) and the values the directory refused, and able to delete one user
// just before the first add that names it: the directory then refuses that
// value, since it names no object any more.
class RecordingDirectory : public vl::qv::policy::SyncDirectory {
public:
    vl::VLResult AddMembers(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup,
                            const vl::qv::policy::FDNSet& xMembers, FailureMap& xFailures) override {
        std::function<void()> fnDoom;
        {
            std::lock_guard<std::mutex> xLock(m_xMutex);
            ++m_xAddsTo[Lower(vl::WStringToUTF8(sGroup))];
            std::vector<std::string> xValues;
            for (const VLStringWCHAR& s : xMembers) {
                xValues.push_back(Lower(vl::WStringToUTF8(s)));
                if (xValues.back() == m_sDoomed) std::swap(fnDoom, m_fnDoom);
            }
            m_xAdds.push_back(std::move(xValues));
        }
        if (fnDoom) fnDoom();
        const vl::VLResult r = SyncDirectory::AddMembers(c, sGroup, xMembers, xFailures);
        std::lock_guard<std::mutex> xLock(m_xMutex);
        for (const auto& [s, rMember] : xFailures) m_xRefused.insert(Lower(vl::WStringToUTF8(s)));
        return r;
    }
    vl::VLResult AddMember(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup,
                           const VLStringWCHAR& s) override {
        ++m_nSingleWrites;
        return SyncDirectory::AddMember(c, sGroup, s);
    }
    static std::string Lower(std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    std::mutex m_xMutex;
    std::vector<std::vector<std::string>> m_xAdds;
    std::map<std::string, int> m_xAddsTo;  // batched add requests per group
    std::set<std::string> m_xRefused;
    std::string m_sDoomed;
    std::function<void()> m_fnDoom;
    std::atomic<int> m_nSingleWrites{0};
};

// A creation whose work waits until the test lets it go (its own Execute,
// outside the batched user synchronization).
class LatchEvent : public CreateUserEvent {
public:
    using CreateUserEvent::CreateUserEvent;
    bool JoinsUserBatch() override { return false; }
    vl::VLResult Execute() override {
        std::unique_lock<std::mutex> xLock(m_xMutex);
        m_bEntered = true;
        m_xChanged.notify_all();
        m_xChanged.wait(xLock, [this] { return m_bReleased; });
        return 0;
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> xLock(m_xMutex);
        m_xChanged.wait_for(xLock, std::chrono::seconds(30), [this] { return m_bEntered; });
    }
    void Release() {
        std::lock_guard<std::mutex> xLock(m_xMutex);
        m_bReleased = true;
        m_xChanged.notify_all();
    }

private:
    std::mutex m_xMutex;
    std::condition_variable m_xChanged;
    bool m_bEntered = false;
    bool m_bReleased = false;
};

// A removal from a policy's group applied alone, as every removal was before
// removals were batched: the control of the batched ones.
class OneByOneRemoval : public RemoveCollaborativeMemberEvent {
public:
    using RemoveCollaborativeMemberEvent::RemoveCollaborativeMemberEvent;
    bool JoinsUserBatch() override { return false; }
};

class EventWorkersDcTest : public qvtest::DcAdminTest, public qvtest::EventsEnvironment {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        qvtest::EventsEnvironment::SetUp();
        m_pGlobals = std::make_unique<ProcessorGlobals>(m_globals.m_xConfig);
        ASSERT_EQ(m_pGlobals->m_xProxy.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name),
                                             W(Dc().admin_password), vl::ds::ds_logon_type_network),
                  0);
        m_pOuter = vl::qv::engine::SetGlobalState(m_pGlobals.get());
        vl::qv::policy::SetSyncDirectory(&m_xDirectory);
        NewProcessor();
    }
    void TearDown() override {
        m_pProcessor.reset();
        vl::qv::policy::SetSyncDirectory(nullptr);
        if (m_pGlobals) vl::qv::engine::SetGlobalState(m_pOuter);
        if (!m_sOU.empty()) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
        if (m_pGlobals) qvtest::EventsEnvironment::TearDown();
    }

    // A processor as after an engine start (the per-object map loaded).
    void NewProcessor() {
        m_pProcessor.reset();
        m_pProcessor = std::make_unique<EventProcessor>();
        m_pGlobals->m_pProcessor = m_pProcessor.get();
        ASSERT_EQ(m_pProcessor->LoadObjectTransactionMap(), 0);
    }

    // Users and groups of this test in an OU of its own.
    void MakeObjects(const std::vector<std::pair<std::string, bool>>& xNames) {
        const std::string sUnique = Unique("qvew");
        m_sOU = "OU=" + sUnique + "," + Dc().base_dn;
        ASSERT_EQ(qvtest::AddAccountsOU(Dc(), m_sOU, sUnique, xNames), "");
    }
    std::string DN(const std::string& sName) const { return "CN=" + sName + "," + m_sOU; }
    VLStringWCHAR GUID(const std::string& sName) {
        vl::qv::DSObjectData x;
        EXPECT_EQ(m_pGlobals->m_xProxy.Impersonate(), 0);
        EXPECT_EQ(x.LoadFromDirectoryByFDN(W(DN(sName)), m_pGlobals->m_xProxy), 0) << sName;
        m_pGlobals->m_xProxy.RevertToSelf();
        return x.GUID;
    }
    // A policy over this test's OU that manages the group, for the users the
    // LDAP query selects.
    void MakePolicy(std::int64_t nID, const std::string& sGroup,
                    const std::string& sQuery = "(objectClass=user)") {
        Exec(
            "INSERT INTO policies (id, name, enabled, use_ldap, ldap_query, container_search_flags) VALUES "
            "(" +
            std::to_string(nID) + ", 'p" + std::to_string(nID) + "', 1, 1, '" + sQuery + "', 2);" +
            "INSERT OR IGNORE INTO ds_objects (guid, fdn, type) VALUES ('{ou}', '" + m_sOU + "', 7);" +
            "INSERT INTO policy_query_targets (policy_id, object_id) SELECT " + std::to_string(nID) +
            ", id FROM ds_objects WHERE guid = '{ou}';" +
            "INSERT INTO ds_objects (guid, fdn, type) VALUES ('" + vl::WStringToUTF8(GUID(sGroup)) + "', '" +
            DN(sGroup) + "', 2);" + "INSERT INTO policy_associations (object_id, policy_id) SELECT id, " +
            std::to_string(nID) + " FROM ds_objects WHERE fdn = '" + DN(sGroup) + "';");
    }
    template <class T, class... A>
    VLEventRef Queue(A&&... args) {
        VLEventRef xEvent;
        xEvent.Attach(new T(std::forward<A>(args)...));
        EXPECT_EQ(m_pProcessor->QueueEvent(xEvent, true, false, false, nullptr), 0);
        return xEvent;
    }
    // Waits (30 s at most by default) until the condition holds.
    static bool WaitFor(const std::function<bool()>& fnDone, int nSeconds = 120) {
        const auto xEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
        while (!fnDone()) {
            if (std::chrono::steady_clock::now() > xEnd) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool RowGone(std::int64_t nID) { return Row(nID, "id") == "<none>"; }

    // The users u0..u<n-1> and the group g in this test's OU, and one user
    // event of each user queued (processing stopped): lowered DN -> event.
    std::map<std::string, VLEventRef> QueueUsers(int nUsers) {
        std::vector<std::pair<std::string, bool>> xNames{{"g", true}};
        for (int i = 0; i < nUsers; ++i)
            xNames.push_back({std::string("u").append(std::to_string(i)), false});
        MakeObjects(xNames);
        MakePolicy(1, "g");
        std::vector<vl::adsi::Entry> xFound;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Search(m_sOU, vl::adsi::kScopeOneLevel, "(objectClass=user)", {"objectGUID"},
                                      xFound);
                  }),
                  0);
        std::map<std::string, VLEventRef> xEvents;
        for (const vl::adsi::Entry& e : xFound) {
            const std::string sGUID = e.xAttributes.at("objectGUID").front();
            EXPECT_EQ(sGUID.size(), 16u);
            xEvents[RecordingDirectory::Lower(e.sDN)] =
                Queue<CreateUserEvent>(vl::os_windows::GetStringFromGUID(sGUID.data()), W(e.sDN));
        }
        EXPECT_EQ(xEvents.size(), static_cast<std::size_t>(nUsers));
        return xEvents;
    }
    std::set<std::string> Members(const std::string& sGroup) {
        std::set<std::string> x;
        for (const std::string& s : ReadAttribute(DN(sGroup), "member"))
            x.insert(RecordingDirectory::Lower(s));
        return x;
    }
    std::int64_t PendingRows() { return std::stoll(Rows("SELECT count(*) FROM transactions").front()); }

    std::unique_ptr<ProcessorGlobals> m_pGlobals;
    RecordingDirectory m_xDirectory;
    vl::qv::engine::QVGlobalState* m_pOuter = nullptr;
    std::unique_ptr<EventProcessor> m_pProcessor;
    std::string m_sOU;
};

// A creation of an existing user runs its states back to back in one pass and
// leaves no row and no log file; a policy missing from the cache fails with
// 530 and waits 5 s; with no workers nothing runs although processing is on.
TEST_F(EventWorkersDcTest, EventsRunToTheirEndOrWaitForTheirRetry) {
    MakeObjects({{"u", false}, {"g", true}});
    MakePolicy(1, "g");
    m_globals.m_xConfig.m_nWorkerThreadCount = 0;
    const VLEventRef xCreate = Queue<CreateUserEvent>(GUID("u"), W(DN("u")));
    const VLEventRef xSync =
        Queue<SynchronizePolicyEvent>(u"{00000000-0000-0000-0000-000000000000}", u"", 77);
    const std::int64_t nCreate = xCreate->GetTransactionID(), nSync = xSync->GetTransactionID();
    xCreate->WriteLog(-1, u"queued");
    ASSERT_TRUE(std::filesystem::exists(vl::WStringToUTF8(xCreate->GetLogFileSpec())));

    EXPECT_EQ(m_pProcessor->StartProcessing(), 0);
    EXPECT_TRUE(m_pProcessor->IsProcessing());
    EXPECT_EQ(xCreate->GetLastAttemptTime(), 0);
    EXPECT_EQ(m_pProcessor->StopProcessing(u"test"), 0);

    m_globals.m_xConfig.m_nWorkerThreadCount = 10;
    const std::int64_t nStart = vl::GetTime();
    EXPECT_EQ(m_pProcessor->StartProcessing(), 0);
    // Settled: out of the lists (after its row went).
    ASSERT_TRUE(WaitFor([&] { return !m_pProcessor->GetEvent(nCreate) && xSync->GetLastError() == 530; }));
    EXPECT_TRUE(RowGone(nCreate));
    EXPECT_TRUE(xCreate->IsComplete());
    EXPECT_EQ(xCreate->GetTryCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(vl::WStringToUTF8(xCreate->GetLogFileSpec())));
    // The user is in the policy's group now.
    bool bMember = false;
    for (const std::string& s : ReadAttribute(DN("g"), "member")) bMember = bMember || s == DN("u");
    EXPECT_TRUE(bMember);

    ASSERT_TRUE(WaitFor([&] { return Row(nSync, "try_count") == "1"; }));
    EXPECT_EQ(xSync->GetRetryDelay(), 5);
    const std::int64_t nNext = std::stoll(Row(nSync, "next_eligible_time"));
    EXPECT_GE(nNext, nStart + 5);
    EXPECT_LE(nNext, vl::GetTime() + 5);
    EXPECT_EQ(m_pProcessor->GetEvent(nSync).Get(), xSync.Get());
    EXPECT_EQ(m_pProcessor->StopProcessing(u"done"), 0);
}

// A deletion queued behind a pending move of the same user waits for it;
// aborting the move aborts the deletion, in memory without a restart and from
// the rows after one. An event stored with dependent id 0 runs to its end.
TEST_F(EventWorkersDcTest, DependenciesAndTheirAbort) {
    MakeObjects({{"u", false}, {"v", false}, {"w", false}});
    for (bool bRestart : {false, true}) {
        SCOPED_TRACE(bRestart);
        const std::string sUser = bRestart ? "v" : "u";
        const VLEventRef xMove = Queue<MoveUserEvent>(W(DN(sUser) + "x"), GUID(sUser), W(DN(sUser)));
        const VLEventRef xDelete = Queue<DeleteUserEvent>(GUID(sUser), W(DN(sUser)));
        const std::int64_t nMove = xMove->GetTransactionID(), nDelete = xDelete->GetTransactionID();
        EXPECT_EQ(xDelete->GetDependentTransactionID(), nMove);

        EXPECT_EQ(m_pProcessor->AbortEvent(nMove), 0);
        EXPECT_TRUE(RowGone(nMove));
        EXPECT_FALSE(m_pProcessor->GetEvent(nMove));
        if (bRestart) NewProcessor();
        EXPECT_EQ(m_pProcessor->StartProcessing(), 0);
        // The user still exists: a deletion that ran would wait for it to go.
        ASSERT_TRUE(WaitFor([&] { return RowGone(nDelete) && !m_pProcessor->GetEvent(nDelete); }));
        EXPECT_EQ(m_pProcessor->StopProcessing(u"next"), 0);
    }

    // The column's old default: 0 is no dependency.
    const VLEventRef xCreate = Inserted<CreateUserEvent>(GUID("w"), W(DN("w")));
    const std::int64_t nCreate = xCreate->GetTransactionID();
    Exec("UPDATE transactions SET dependent_transaction_id = 0 WHERE id = " + std::to_string(nCreate));
    NewProcessor();
    EXPECT_EQ(m_pProcessor->StartProcessing(), 0);
    ASSERT_TRUE(WaitFor([&] { return !m_pProcessor->GetEvent(nCreate); }));
    EXPECT_TRUE(RowGone(nCreate));
}

// An abort of the event a worker executes takes it out of the lists at once;
// the worker's attempt ends normally and settles it as aborted, and the worker
// goes on with the next event.
TEST_F(EventWorkersDcTest, AbortOfAnExecutingEvent) {
    MakeObjects({{"u", false}, {"v", false}});
    m_globals.m_xConfig.m_nWorkerThreadCount = 1;
    VLEventRef xLatch;
    xLatch.Attach(new LatchEvent(GUID("u"), W(DN("u"))));
    ASSERT_EQ(m_pProcessor->QueueEvent(xLatch, true, false, false, nullptr), 0);
    const std::int64_t nLatch = xLatch->GetTransactionID();
    EXPECT_EQ(m_pProcessor->StartProcessing(), 0);
    static_cast<LatchEvent*>(xLatch.Get())->WaitEntered();

    bool bActive = false;
    EXPECT_EQ(m_pProcessor->IsEventActive(nLatch, bActive), 0);
    EXPECT_TRUE(bActive);
    std::vector<VLEventRef> xActive;
    EXPECT_EQ(m_pProcessor->GetQueuedEvents(xActive), 0);
    ASSERT_EQ(xActive.size(), 1u);
    EXPECT_EQ(xActive.front().Get(), xLatch.Get());

    EXPECT_EQ(m_pProcessor->AbortEvent(nLatch), 0);
    EXPECT_EQ(m_pProcessor->IsEventActive(nLatch, bActive), 0);
    EXPECT_FALSE(bActive);
    EXPECT_FALSE(m_pProcessor->GetEvent(nLatch));
    EXPECT_TRUE(RowGone(nLatch));

    const VLEventRef xNext = Queue<CreateUserEvent>(GUID("v"), W(DN("v")));
    static_cast<LatchEvent*>(xLatch.Get())->Release();
    ASSERT_TRUE(WaitFor([&] { return !m_pProcessor->GetEvent(xNext->GetTransactionID()); }));
    EXPECT_TRUE(xLatch->IsAborted());
    EXPECT_FALSE(xLatch->IsComplete());
    EXPECT_EQ(m_pProcessor->StopProcessing(u"done"), 0);
}

// A burst: 500 users made to match at once end as the group's 500 members,
// each user's event finished with success and its row gone, each member value
// written by exactly one batched add (no event applied twice), in far fewer
// requests than users.
TEST_F(EventWorkersDcTest, BurstOfUserEventsIsAppliedInBatchesOncePerEvent) {
    constexpr int kUsers = 500;
    const std::map<std::string, VLEventRef> xEvents = QueueUsers(kUsers);
    ASSERT_EQ(xEvents.size(), static_cast<std::size_t>(kUsers));
    m_globals.m_xConfig.m_nWorkerThreadCount = 4;
    EXPECT_EQ(m_pProcessor->StartProcessing(), 0);
    std::int32_t nLeft = -1;
    ASSERT_TRUE(WaitFor([&] { return m_pProcessor->GetEventCount(nLeft) == 0 && nLeft == 0; }, 600))
        << "waited 600 s for the " << kUsers << " events to leave the lists; " << nLeft << " left";
    EXPECT_EQ(m_pProcessor->StopProcessing(u"done"), 0);

    std::set<std::string> xUsers;
    for (const auto& [sDN, xEvent] : xEvents) {
        xUsers.insert(sDN);
        EXPECT_TRUE(xEvent->IsComplete() && !xEvent->IsAborted()) << sDN;
        EXPECT_EQ(xEvent->GetLastError(), 0) << sDN;
    }
    EXPECT_EQ(PendingRows(), 0);
    EXPECT_EQ(Members("g"), xUsers);
    std::map<std::string, int> xWrites;
    for (const auto& xRequest : m_xDirectory.m_xAdds)
        for (const std::string& s : xRequest) ++xWrites[s];
    for (const std::string& s : xUsers) EXPECT_EQ(xWrites[s], 1) << s;
    EXPECT_EQ(xWrites.size(), xUsers.size());
    EXPECT_EQ(m_xDirectory.m_nSingleWrites.load(), 0);
    EXPECT_LE(m_xDirectory.m_xAdds.size(), static_cast<std::size_t>(kUsers / 20));
}

// A value the directory refuses (its user deleted between the look-up and the
// write) fails that user's event alone: the others finish at their first try
// and are the group's members.
TEST_F(EventWorkersDcTest, RefusedMemberFailsOnlyItsOwnEvent) {
    const std::map<std::string, VLEventRef> xEvents = QueueUsers(20);
    const std::string sDoomed = RecordingDirectory::Lower(DN("u7"));
    ASSERT_EQ(xEvents.count(sDoomed), 1u);
    m_xDirectory.m_sDoomed = sDoomed;
    m_xDirectory.m_fnDoom = [this] {
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(DN("u7")); }), 0);
    };
    m_globals.m_xConfig.m_nWorkerThreadCount = 2;
    EXPECT_EQ(m_pProcessor->StartProcessing(), 0);
    std::int32_t nLeft = -1;
    ASSERT_TRUE(WaitFor([&] { return m_pProcessor->GetEventCount(nLeft) == 0 && nLeft == 0; }, 300))
        << "waited 300 s for the events to leave the lists; " << nLeft << " left";
    EXPECT_EQ(m_pProcessor->StopProcessing(u"done"), 0);

    EXPECT_EQ(m_xDirectory.m_xRefused, std::set<std::string>{sDoomed});
    std::set<std::string> xOthers;
    for (const auto& [sDN, xEvent] : xEvents) {
        if (sDN == sDoomed) continue;
        xOthers.insert(sDN);
        EXPECT_TRUE(xEvent->IsComplete() && !xEvent->IsAborted()) << sDN;
        EXPECT_EQ(xEvent->GetLastError(), 0) << sDN;
    }
    EXPECT_EQ(Members("g"), xOthers);
    EXPECT_EQ(PendingRows(), 0);
}

// A kill -9 after a batch's member writes, before its rows are written,
// leaves every event resumable (its row in a state before the end, not
// aborted); the next start finishes them all, and the group holds every user.
TEST_F(EventWorkersDcTest, KillDuringABatchLeavesEveryEventResumable) {
    constexpr int kUsers = 60;
    const std::map<std::string, VLEventRef> xEvents = QueueUsers(kUsers);
    std::set<std::string> xUsers;
    for (const auto& [sDN, xEvent] : xEvents) xUsers.insert(sDN);

    ASSERT_EQ(
        qvtest::RunTestProgram("engine_event_apply_child", {m_dir.string(), "user-batch-before-commit", "1"}),
        -SIGKILL);

    EXPECT_EQ(PendingRows(), kUsers);
    EXPECT_EQ(Rows("SELECT count(*) FROM transactions WHERE state > 2 OR abort = 1").front(), "0");
    // The killed batch's writes reached the directory.
    EXPECT_FALSE(Members("g").empty());

    NewProcessor();
    EXPECT_EQ(m_pProcessor->StartProcessing(), 0);
    std::int32_t nLeft = -1;
    ASSERT_TRUE(WaitFor([&] { return m_pProcessor->GetEventCount(nLeft) == 0 && nLeft == 0; }, 300))
        << "waited 300 s for the resumed events to leave the lists; " << nLeft << " left";
    EXPECT_EQ(m_pProcessor->StopProcessing(u"done"), 0);
    EXPECT_EQ(PendingRows(), 0);
    EXPECT_EQ(Members("g"), xUsers);
}

// A large removal of members from a policy's group (the users still match,
// so each is put back) is applied in batches: few member writes, and every
// event ends as a removal applied alone ends, with the same synchronization
// log lines, its row gone and the user back in the group. The control: the
// removals of a sample of the users from a second group of the same kind,
// each applied alone. A change of another user queued behind them all is
// taken once one batch has run, not after the last.
TEST_F(EventWorkersDcTest, ALargeRemovalIsAppliedInBatchesAsOneByOne) {
    constexpr int kUsers = 2500;
    constexpr std::size_t kControl = 200;
    std::vector<std::pair<std::string, bool>> xNames{{"gb", true}, {"ga", true}, {"late", false}};
    for (int i = 0; i < kUsers; ++i) xNames.push_back({std::string("u").append(std::to_string(i)), false});
    MakeObjects(xNames);
    MakePolicy(1, "ga", "(&(objectClass=user)(!(cn=late)))");
    MakePolicy(2, "gb", "(&(objectClass=user)(!(cn=late)))");
    std::vector<vl::adsi::Entry> xFound;
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Search(m_sOU, vl::adsi::kScopeOneLevel, "(&(objectClass=user)(cn=u*))",
                                  {"objectGUID"}, xFound);
              }),
              0);
    ASSERT_EQ(xFound.size(), static_cast<std::size_t>(kUsers));
    std::vector<VLEventRef> xBatched, xAlone;
    std::set<std::string> xUsers, xSample;
    for (const vl::adsi::Entry& e : xFound) {
        const VLStringWCHAR sGUID =
            vl::os_windows::GetStringFromGUID(e.xAttributes.at("objectGUID").front().data());
        xUsers.insert(RecordingDirectory::Lower(e.sDN));
        if (xSample.size() < kControl) {
            xSample.insert(RecordingDirectory::Lower(e.sDN));
            xAlone.push_back(Queue<OneByOneRemoval>(W(DN("ga")), sGUID, W(e.sDN)));
        }
    }
    for (const vl::adsi::Entry& e : xFound) {
        const VLStringWCHAR sGUID =
            vl::os_windows::GetStringFromGUID(e.xAttributes.at("objectGUID").front().data());
        xBatched.push_back(Queue<RemoveCollaborativeMemberEvent>(W(DN("gb")), sGUID, W(e.sDN)));
    }
    // The other object's change: taken while removals of gb still wait.
    const VLEventRef xLate = Queue<SetPolicyUserEvent>(GUID("late"), W(DN("late")));
    std::atomic<std::size_t> nWaitingWhenLate{0};
    std::thread xWatch([&] {
        WaitFor([&] { return xLate->GetState() != 0; }, 900);
        std::size_t n = 0;
        for (const VLEventRef& x : xBatched) n += x->GetState() == 0 ? 1 : 0;
        nWaitingWhenLate = n;
    });

    ASSERT_TRUE(m_globals.m_xConfig.SetLogPath(W(m_dir.string())));
    ASSERT_TRUE(vl::qv::policy::InitializeSyncOperationsLog());
    // The per-member lines too (verbose lines of the application category).
    ASSERT_TRUE(vl::qv::policy::g_pxSyncOperationsLogger->SetLogFileCategoryLevelById(
        vl::VL_LOG_LEVEL_VERBOSE, vl::VL_LOG_CATEGORY_APPLICATION));
    m_globals.m_xConfig.m_nWorkerThreadCount = 4;
    EXPECT_EQ(m_pProcessor->StartProcessing(), 0);
    std::int32_t nLeft = -1;
    const bool bDone = WaitFor([&] { return m_pProcessor->GetEventCount(nLeft) == 0 && nLeft == 0; }, 900);
    xWatch.join();
    ASSERT_TRUE(bDone) << "waited 900 s for the removals to leave the lists; " << nLeft << " left";
    EXPECT_EQ(m_pProcessor->StopProcessing(u"done"), 0);
    vl::qv::policy::ReleaseSyncOperationsLog();

    for (const std::vector<VLEventRef>* pEvents : {&xBatched, &xAlone}) {
        for (const VLEventRef& x : *pEvents) {
            EXPECT_TRUE(x->IsComplete() && !x->IsAborted()) << vl::WStringToUTF8(x->GetObjectFDN());
            EXPECT_EQ(x->GetLastError(), 0) << vl::WStringToUTF8(x->GetObjectFDN());
        }
    }
    EXPECT_EQ(PendingRows(), 0);
    EXPECT_EQ(Members("ga"), xSample);
    EXPECT_EQ(Members("gb"), xUsers);
    EXPECT_LE(m_xDirectory.m_xAddsTo[RecordingDirectory::Lower(DN("gb"))], kUsers / 20);
    EXPECT_GT(nWaitingWhenLate.load(), static_cast<std::size_t>(kUsers / 2))
        << "the other user's change waited for the removals queued before it";

    // The synchronization lines of the sample's users (named by DN or by
    // name after "user "), per group, the group named alike; the lines of a
    // user's start name no group: twice each.
    std::set<std::string> xSampleNames;
    for (const std::string& sDN : xSample) xSampleNames.insert(sDN.substr(3, sDN.find(',') - 3));
    std::map<std::string, std::multiset<std::string>> xLines;
    static const std::regex kLine(R"(^\d+ \S+ \S+ \d+ \d+ \d+ \d+ \d+ (.*?)\r?$)");
    const std::string sA = RecordingDirectory::Lower(DN("ga")), sB = RecordingDirectory::Lower(DN("gb"));
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
        if (e.path().filename().string().rfind("SyncOperations", 0) != 0 ||
            std::filesystem::is_symlink(e.path()))
            continue;
        std::ifstream in(e.path());
        std::smatch m;
        for (std::string s; std::getline(in, s);) {
            if (!std::regex_match(s, m, kLine)) continue;
            std::string sText = RecordingDirectory::Lower(m[1].str());
            const std::size_t nUser = sText.find(" user ");
            if (nUser == std::string::npos) continue;
            const std::string sUser = sText.substr(nUser + 6, sText.find(' ', nUser + 6) - nUser - 6);
            if (!xSample.count(sUser) && !xSampleNames.count(sUser)) continue;
            const std::size_t nA = sText.find(sA), nB = sText.find(sB);
            if (nA != std::string::npos) sText.replace(nA, sA.size(), "<group>");
            if (nB != std::string::npos) sText.replace(nB, sB.size(), "<group>");
            xLines[nA != std::string::npos ? "a" : nB != std::string::npos ? "b" : "either"].insert(sText);
        }
    }
    EXPECT_GE(xLines["a"].size(), kControl);
    EXPECT_EQ(xLines["a"], xLines["b"]);
    for (const std::string& s : std::set<std::string>(xLines["either"].begin(), xLines["either"].end()))
        EXPECT_EQ(xLines["either"].count(s), 2u) << s;
}

}  // namespace
