// The DirSync poll thread against the test domain controller: each poll runs
// the monitor thread for one iteration (a test hook ends the run there), with
// the real globals, change-notify queue and dirsync.dat in a temporary data
// folder. The proxy identity in the globals' directory context is the
// domain's administrator (the proxy's rights on a real domain: Replicating
// Directory Changes and the reading of deleted objects); objects live in a
// per-test OU, and only they are asserted on, since other tests share the DC.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/core/vl_time.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ext/vl_fs_names.h"
#include "common/fs/vl_os_sid.h"
#include "eventmonitor/detect/ev_event_monitor.h"
#include "eventmonitor/program/ev_watchdog_rules.h"
#include "eventmonitor/store/ev_globals.h"
#include "tests/support/ev_log_capture.h"
#include "tests/support/dc_admin.h"
#include "tests/support/dc_relay.h"
#include "tests/support/ev_test_support.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/kill_driver.h"
#include "tests/support/refused_directory.h"
#include "tests/support/wait_until.h"

namespace {

using qvtest::Unique;
using vl::VLResult;
using vl::VLStringWCHAR;
using vl::qv::event_monitor::ChangeNotifyEntry;
using vl::qv::event_monitor::EventGlobals;
using vl::qv::event_monitor::EventMonitor;
using vl::qv::event_monitor::EventMonitorTestHooks;
using Capture = vl::qv::event_monitor::test::LogCapture;
using Lines = std::vector<std::string>;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

vl::VLXMLMessageSignature Signature() {
    vl::VLXMLMessageSignature x;
    x.Set(u"dirsync-test", u"k1", u"k2");
    return x;
}

class DirSyncPoll : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/qv_dirsync_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_sTemp = tmpl;
        m_sOU = "OU=" + Unique("qvds") + "," + Dc().base_dn;
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(m_sOU, {{"objectClass", {"organizationalUnit"}}});
                  }),
                  0);
        NewGlobals();
    }
    void TearDown() override {
        m_pMonitor.reset();
        m_pGlobals.reset();
        if (!m_sOU.empty()) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
        std::error_code ec;
        if (!m_sTemp.empty()) std::filesystem::remove_all(m_sTemp, ec);
    }

    // A start of the service: fresh globals over the data folder, the queue
    // loaded (unless bLoadQueue is false: a failed load), dirsync.dat read,
    // the proxy logged on.
    void NewGlobals(bool bLoadQueue = true) {
        m_pMonitor.reset();
        m_pGlobals = std::make_unique<EventGlobals>();
        EventGlobals& g = *m_pGlobals;
        g.m_xConfig.SetDataPath(W(m_sTemp + "/data"));
        g.m_xConfig.SetLogPath(W(m_sTemp + "/log"));
        g.SetSignature(Signature());
        ASSERT_TRUE(g.ValidateDataPaths());
        // A first start reports every object in the filter: the other
        // tests' objects of the shared domain stay out of it.
        FilterToOwnOU();
        if (bLoadQueue) {
            ASSERT_TRUE(g.LoadChangeNotifyQFromCache());
        }
        g.LoadDirSyncState();
        g.m_sServerFDN = W("CN=QVDSHOST,CN=Computers," + Dc().base_dn);
        ASSERT_EQ(
            g.GetDSContext().Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_network),
            0);
        m_pMonitor = std::make_unique<EventMonitor>();
        ASSERT_TRUE(m_pMonitor->Initialize(&g));
    }

    // One run of the thread that ends after nIterations iterations (the
    // interval is 1 ms in between). The hooks given are kept for the run.
    Lines Poll(EventMonitorTestHooks xHooks = {}, int nIterations = 1) {
        Capture xLog(3, u"Event Monitor");
        EventMonitor& x = *m_pMonitor;
        if (!xHooks.fnIsDSRunningOnLocalSystem) {
            // The test DC is local to the test host; the monitor runs as on a member server.
            xHooks.fnIsDSRunningOnLocalSystem = [](bool& b) {
                b = false;
                return VLResult{0};
            };
        }
        auto fnOuter = xHooks.fnPoint;
        int nLeft = nIterations;
        xHooks.fnPoint = [&, fnOuter](const char* psz, std::uint64_t n) {
            if (fnOuter) fnOuter(psz, n);
            if (std::string(psz) == "iteration-end" && --nLeft == 0) x.Terminate();
        };
        x.SetTestHooks(xHooks);
        x.SetInterval(1);
        x.AttachLogger(xLog.Logger());
        EXPECT_TRUE(x.Start());
        EXPECT_TRUE(x.WaitForFinish(120000));
        EXPECT_TRUE(x.IsStopped());
        x.DetachLogger();
        x.SetTestHooks({});
        return xLog.Lines();
    }

    // The queued entries on disk, by GUID; the queue is emptied afterwards,
    // as if they had never been queued: a note of a poll that queued them
    // without saving its cookie goes too.
    std::map<VLStringWCHAR, std::vector<ChangeNotifyEntry>> TakeEntries() {
        std::map<VLStringWCHAR, std::vector<ChangeNotifyEntry>> x;
        for (const auto& e : std::filesystem::directory_iterator(m_sTemp + "/data/cache/cne")) {
            ChangeNotifyEntry y(Signature());
            EXPECT_TRUE(y.LoadFromFile(W(e.path().string()))) << e.path();
            x[y.m_sGUID].push_back(y);
        }
        m_pGlobals->PurgeChangeNotifyQAndCache();
        for (const auto& e : std::filesystem::directory_iterator(m_sTemp + "/data/cache/cne"))
            std::filesystem::remove(e.path());
        std::filesystem::remove(m_sTemp + "/data/state/dirsync_poll.dat");
        return x;
    }

    std::string Add(const std::string& sRDN, vl::adsi::AttributeMap xAttributes) {
        const std::string sDN = sRDN + "," + m_sOU;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, xAttributes); }), 0) << sDN;
        return sDN;
    }
    std::string AddUser(const std::string& sName, const std::string& sClass = "user") {
        return Add("CN=" + sName, {{"objectClass", {sClass}}, {"sAMAccountName", {sName}}});
    }
    // An enabled user without the replication right; returns its logon name.
    std::string PlainUser(std::string& sPassword) {
        const std::string sName = Unique("qvdn");
        const std::string sDN = AddUser(sName);
        sPassword = "Qv-" + Unique("pw") + "!a9";
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.SetPassword(sDN, sPassword); }), 0);
        Modify(sDN, "userAccountControl", "66048");
        return sName + "@" + Dc().domain_dns;
    }
    void Modify(const std::string& sDN, const std::string& sAttribute, const std::string& sValue,
                vl::adsi::ModOp eOp = vl::adsi::ModOp::Replace) {
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(sDN, {{eOp, sAttribute, {sValue}}});
                  }),
                  0)
            << sDN << " " << sAttribute;
    }
    VLStringWCHAR GUIDOf(const std::string& sDN) {
        const auto x = ReadAttribute(sDN, "objectGUID");
        return x.empty() || x.front().size() != 16 ? VLStringWCHAR()
                                                   : vl::os_windows::GetStringFromGUID(x.front().data());
    }
    std::string StateFile() const { return m_sTemp + "/data/state/dirsync.dat"; }
    std::string ReadState() const {
        std::ifstream in(StateFile(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The configuration's filter (xFilter's classes and attributes) names
    // this test's OU, the users given and, for each other object type, a GUID
    // of no object (a type without an include list lets every object of it
    // pass): a poll that reports every object of the shared domain passes
    // over the other tests' objects and tombstones instead of looking each up
    // and queuing it.
    void FilterToOwnOU(vl::qv::event_monitor::EventMonitorFilter xFilter = {}, std::int64_t nTimeStamp = 1,
                       const std::vector<std::string>& xUsers = {}) {
        ASSERT_TRUE(xFilter.AddIncludedObject(GUIDOf(m_sOU), vl::ds::ds_object_class_organizational_unit));
        for (const std::string& sUser : xUsers)
            ASSERT_TRUE(xFilter.AddIncludedObject(GUIDOf(sUser), vl::ds::ds_object_class_user));
        ASSERT_TRUE(vl::qv::event_monitor::test::IncludeNoOtherObjects(xFilter));
        ASSERT_TRUE(m_pGlobals->m_xConfig.SetEventMonitorFilter(xFilter, nTimeStamp));
    }
    // For a test of users made while the first search runs (their GUIDs are
    // not known before): every object of the domain passes the filter.
    void WholeDomain() {
        ASSERT_TRUE(
            m_pGlobals->m_xConfig.SetEventMonitorFilter(vl::qv::event_monitor::EventMonitorFilter(), 2));
    }
    // The first poll of a fresh data folder: 1st Run, then Normal mode.
    void FirstRun() {
        const Lines x = Poll();
        ASSERT_TRUE(Capture::Has(x, "EM:  Leaving 1st Run mode and entering Normal mode.")) << Dump(x);
        TakeEntries();
    }
    static std::string Dump(const Lines& x) {
        std::string s;
        for (const auto& l : x)
            if (l.find("EM:  ") != std::string::npos) s += l + "\n";
        return s;
    }
    static std::set<std::string> Hints(const ChangeNotifyEntry& x) {
        std::set<std::string> s;
        for (const auto& h : x.m_setAttributeHints) s.insert(vl::WStringToUTF8(h));
        return s;
    }

    std::string m_sTemp;
    std::string m_sOU;
    std::unique_ptr<EventGlobals> m_pGlobals;
    std::unique_ptr<EventMonitor> m_pMonitor;
};

TEST_F(DirSyncPoll, ChangesBecomeEntries) {
    // First start, no dirsync.dat: 1st Run; each object it reads is reported
    // (the engine has seen none as the first cookie finds it), every column a
    // hint; cookie and TS saved.
    ASSERT_FALSE(std::filesystem::exists(StateFile()));
    const std::string sEarly = AddUser(Unique("qvdu"));
    FilterToOwnOU({}, 2, {sEarly});
    Lines x = Poll();
    EXPECT_TRUE(Capture::Has(x, "EM:  Detected 1st Run mode.")) << Dump(x);
    EXPECT_TRUE(Capture::Has(x, "EM:  Leaving 1st Run mode and entering Normal mode."));
    {
        auto xFirst = TakeEntries();
        ASSERT_EQ(1u, xFirst[GUIDOf(sEarly)].size()) << Dump(x);
        EXPECT_EQ(1u, Hints(xFirst[GUIDOf(sEarly)].front()).count("sAMAccountName"));
    }
    EXPECT_FALSE(m_pGlobals->GetDirSyncCookie().empty());
    EXPECT_NE(ReadState().find("<COOKIE>"), std::string::npos);
    EXPECT_GE(m_pGlobals->GetDirSyncTimestamp(), vl::GetTime() - 60);
    const std::string sCookie1 = m_pGlobals->GetDirSyncCookie();

    // Nothing of ours changed: a complete poll, nothing of ours queued, the cookie saved again.
    x = Poll();
    EXPECT_TRUE(Capture::Has(x, "rows were processed.")) << Dump(x);
    EXPECT_EQ(0u, TakeEntries().count(GUIDOf(sEarly)));
    EXPECT_FALSE(m_pGlobals->GetDirSyncCookie().empty());

    // A new user and a new group: one entry each, of their types.
    const std::string sUserName = Unique("qvdu");
    const std::string sUser = AddUser(sUserName);
    const std::string sGroup =
        Add("CN=" + Unique("qvdg"), {{"objectClass", {"group"}}, {"sAMAccountName", {Unique("qvdg")}}});
    x = Poll();
    auto xEntries = TakeEntries();
    ASSERT_EQ(1u, xEntries[GUIDOf(sUser)].size()) << Dump(x);
    const ChangeNotifyEntry& xUser = xEntries[GUIDOf(sUser)].front();
    EXPECT_EQ(1u, xUser.m_eObjectType);
    EXPECT_FALSE(xUser.m_bIsTombstone);
    EXPECT_FALSE(xUser.m_bIsNoEvent);
    for (const auto& s : Hints(xUser)) EXPECT_EQ(std::string::npos, s.find(';')) << s;
    ASSERT_EQ(1u, xEntries[GUIDOf(sGroup)].size());
    EXPECT_EQ(2u, xEntries[GUIDOf(sGroup)].front().m_eObjectType);
    EXPECT_GT(m_pMonitor->GetTotals().nCNEsCreated, 0u);

    // A member added and managedBy set: one group entry, no "member;range=..." hint.
    Modify(sGroup, "member", sUser, vl::adsi::ModOp::Add);
    Modify(sGroup, "managedBy", sUser);
    x = Poll();
    xEntries = TakeEntries();
    ASSERT_EQ(1u, xEntries[GUIDOf(sGroup)].size()) << Dump(x);
    const auto xGroupHints = Hints(xEntries[GUIDOf(sGroup)].front());
    EXPECT_EQ(0u, xGroupHints.count("member"));
    EXPECT_EQ(0u, xGroupHints.count("managedBy"));
    for (const auto& s : xGroupHints) EXPECT_EQ(std::string::npos, s.find(';')) << s;
    EXPECT_FALSE(Capture::Has(x, "has an unspecified value change in DirSync search result row #") &&
                 Capture::Has(x, "Attribute \"member"));

    // description listed in the filter: the hint; not listed: no row at all.
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    xFilter.AttributeSet().insert(u"description");
    FilterToOwnOU(xFilter, 100);
    Modify(sUser, "description", "listed");
    x = Poll();
    xEntries = TakeEntries();
    ASSERT_EQ(1u, xEntries[GUIDOf(sUser)].size()) << Dump(x);
    EXPECT_EQ(std::set<std::string>{"description"}, Hints(xEntries[GUIDOf(sUser)].front()));
    // Not listed: Samba still reports the object (with required columns
    // only), so its entry carries no hint.
    FilterToOwnOU({}, 101);
    Modify(sUser, "description", "not listed");
    x = Poll();
    xEntries = TakeEntries();
    for (const auto& y : xEntries[GUIDOf(sUser)]) EXPECT_TRUE(Hints(y).empty()) << Dump(x);

    // An inetOrgPerson: no entry (its class is none of the monitored ones).
    // A user without the normal-account bit cannot be made on Samba (it
    // gives every user object an account type), so that skip is not run here.
    const std::string sPerson = AddUser(Unique("qvdp"), "inetOrgPerson");
    x = Poll();
    EXPECT_EQ(0u, TakeEntries().count(GUIDOf(sPerson))) << Dump(x);
    EXPECT_TRUE(Capture::Has(x, "Object Type = 0, Object Class= \"inetOrgPerson\""));

    // A deleted user: a tombstone entry; its last known FDN is where it lived.
    const VLStringWCHAR sUserGUID = GUIDOf(sUser);
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sUser); }), 0);
    x = Poll();
    xEntries = TakeEntries();
    ASSERT_EQ(1u, xEntries[sUserGUID].size()) << Dump(x);
    EXPECT_TRUE(xEntries[sUserGUID].front().m_bIsTombstone);
    EXPECT_EQ(1u, xEntries[sUserGUID].front().m_eObjectType);
    EXPECT_TRUE(Capture::Has(x, "\"Last Known FDN\" value is \"CN=" + sUserName + "," + m_sOU + "\""))
        << Dump(x);
    EXPECT_GT(m_pMonitor->GetTotals().nObjectDeleteCNEsCreated, 0u);

    // Unauthorized: every entry is a non-Event entry.
    m_pGlobals->SetAuthorizationState(vl::qv::event_monitor::kAuthorizationUnauthorized);
    Modify(sGroup, "member", sEarly, vl::adsi::ModOp::Add);
    x = Poll();
    xEntries = TakeEntries();
    ASSERT_EQ(1u, xEntries[GUIDOf(sGroup)].size()) << Dump(x);
    EXPECT_TRUE(xEntries[GUIDOf(sGroup)].front().m_bIsNoEvent);
    EXPECT_TRUE(Capture::Has(x, "EM:  Creating a CNE [non-Event] for object"));
    EXPECT_FALSE(m_pMonitor->HasCriticalFailure());
}

// Users made while a new installation's first search runs (a hook as it is
// executed: the search reads them, and its cookie is past them): each comes
// as an entry, as every object the first poll reads does; none is taken for
// state the engine knows.
TEST_F(DirSyncPoll, UsersMadeWhileTheFirstSearchRunsAreReported) {
    WholeDomain();
    std::vector<std::string> xMade;
    EventMonitorTestHooks h;
    h.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (std::string(psz) == "search" && n == 1 && xMade.empty())
            for (int i = 0; i < 3; ++i) xMade.push_back(AddUser(Unique("qvdf")));
    };
    Lines x = Poll(h, 2);
    ASSERT_EQ(3u, xMade.size());
    EXPECT_TRUE(Capture::Has(x, "EM:  Leaving 1st Run mode and entering Normal mode.")) << Dump(x);
    auto xEntries = TakeEntries();
    for (const std::string& sDN : xMade) EXPECT_LE(1u, xEntries[GUIDOf(sDN)].size()) << sDN << Dump(x);
}

// A first start reads every tombstone of the domain: one of an object the
// replica never held and no queued entry names becomes no entry (the
// processor would find nothing to compare it with and only warn), and the
// poll says how many it passed over in one line. One the replica holds, or
// whose object has an entry queued, is reported.
TEST_F(DirSyncPoll, AFirstStartPassesOverTombstonesOfObjectsNeverHeld) {
    const std::string sNever = AddUser(Unique("qvdt")), sHeld = AddUser(Unique("qvdt")),
                      sQueued = AddUser(Unique("qvdt")), sLive = AddUser(Unique("qvdt"));
    const VLStringWCHAR sNeverGUID = GUIDOf(sNever), sHeldGUID = GUIDOf(sHeld), sQueuedGUID = GUIDOf(sQueued);
    FilterToOwnOU({}, 3, {sNever, sHeld, sQueued, sLive});
    for (const std::string& sDN : {sNever, sHeld, sQueued})
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sDN); }), 0) << sDN;
    EventGlobals& g = *m_pGlobals;
    const std::filesystem::path held(vl::WStringToUTF8(g.GetReplicaGUIDPathSpec()));
    std::filesystem::create_directories(held);
    std::ofstream(held / (vl::WStringToUTF8(vl::fs::EncodeFSObjName(sHeldGUID)) + ".dat")) << "entry";
    ChangeNotifyEntry xQueued(Signature());
    xQueued.m_nSequence = g.GetNextChangeNotifySequence();
    xQueued.m_sGUID = sQueuedGUID;
    xQueued.m_eObjectType = vl::ds::ds_object_class_user;
    xQueued.m_nTimeStamp = vl::GetTime();
    ASSERT_TRUE(g.AddEntryToTailOfChangeNotifyQ(xQueued));

    const Lines x = Poll();
    ASSERT_TRUE(Capture::Has(x, "EM:  Leaving 1st Run mode and entering Normal mode.")) << Dump(x);
    auto xEntries = TakeEntries();
    EXPECT_EQ(0u, xEntries.count(sNeverGUID)) << Dump(x);
    ASSERT_EQ(1u, xEntries[sHeldGUID].size()) << Dump(x);
    EXPECT_TRUE(xEntries[sHeldGUID].front().m_bIsTombstone);
    ASSERT_EQ(2u, xEntries[sQueuedGUID].size()) << Dump(x);
    EXPECT_EQ(1u, xEntries[GUIDOf(sLive)].size()) << Dump(x);
    EXPECT_TRUE(Capture::Has(x, "passed over 1 tombstones of objects the Partial Replica does not hold."))
        << Dump(x);
    const std::string sNeverText = vl::WStringToUTF8(sNeverGUID);
    for (const std::string& l : x) {
        const bool bNamesIt = l.find(sNeverText) != std::string::npos;
        EXPECT_FALSE(bNamesIt && l.find("Creating a CNE") != std::string::npos) << l;
    }
}

// A Terminate that lands after the thread's last look at the stop flags and
// before its wait (a hook calls it there) ends the wait at once, not after
// the poll interval: run after run.
TEST_F(DirSyncPoll, ATerminateJustBeforeTheWaitIsNotLost) {
    FirstRun();
    EventMonitor& x = *m_pMonitor;
    EventMonitorTestHooks xHooks;
    xHooks.fnIsDSRunningOnLocalSystem = [](bool& b) {
        b = false;
        return VLResult{0};
    };
    xHooks.fnPoint = [&](const char* psz, std::uint64_t) {
        if (std::string(psz) == "wait") x.Terminate();
    };
    x.SetTestHooks(xHooks);
    x.SetInterval(3600000);
    for (int nRun = 1; nRun <= 10; ++nRun) {
        ASSERT_TRUE(x.Start()) << nRun;
        if (!x.WaitForFinish(60000)) {
            ADD_FAILURE() << "run " << nRun << ": the thread still waits out its hour-long interval";
            m_pGlobals->WakeupEventMonitor();
            EXPECT_TRUE(x.WaitForFinish(60000));
            break;
        }
        EXPECT_TRUE(x.IsStopped());
    }
    x.SetTestHooks({});
}

// A poll that queued entries is followed by the next poll at once, not after
// the interval: a change made while the first poll ends (a hook makes it
// there) is queued by the next poll though the interval is an hour.
TEST_F(DirSyncPoll, APollThatQueuedEntriesIsFollowedAtOnce) {
    FirstRun();
    const std::string sName = Unique("qvdu");
    const std::string sUser = AddUser(sName);
    EventMonitor& x = *m_pMonitor;
    EventMonitorTestHooks xHooks;
    xHooks.fnIsDSRunningOnLocalSystem = [](bool& b) {
        b = false;
        return VLResult{0};
    };
    bool bChanged = false;
    int nEnds = 0;
    xHooks.fnPoint = [&](const char* psz, std::uint64_t n) {
        const std::string s = psz;
        if (s == "before-cookie" && n > 0 && !bChanged) {
            bChanged = true;
            Modify(sUser, "sAMAccountName", sName + "x");
        } else if (s == "iteration-end" && bChanged && ++nEnds == 2) {
            x.Terminate();
        }
    };
    x.SetTestHooks(xHooks);
    x.SetInterval(3600000);
    ASSERT_TRUE(x.Start());
    if (!x.WaitForFinish(120000)) {
        ADD_FAILURE() << "no second poll within two minutes after a poll that queued entries (" << nEnds
                      << " polls ended since the change); the thread waits out its hour-long interval";
        x.Terminate();
        EXPECT_TRUE(x.WaitForFinish(60000));
    }
    x.SetTestHooks({});
    // The creation and the change, each queued once.
    EXPECT_EQ(2u, TakeEntries()[GUIDOf(sUser)].size());
}

// A group's row may stand for thousands of member records: the other rows
// of its batch are queued before it, whatever the directory's order, so that
// a user's change does not wait behind the group's evaluation and records.
// (The directory gives the group's row first here.) Rows of other tests
// read between ours may part them into two batches: then the changes are
// made again.
TEST_F(DirSyncPoll, AGroupsRowIsQueuedAfterTheOtherRowsOfItsBatch) {
    const std::string sBefore = AddUser(Unique("qvdu"));
    const std::string sAfter = AddUser(Unique("qvdu"));
    const std::string sGroup =
        Add("CN=" + Unique("qvdg"), {{"objectClass", {"group"}}, {"sAMAccountName", {Unique("qvdg")}}});
    FirstRun();
    // The batch of a row, from its entry's line.
    const auto fnBatch = [&](const Lines& x, const std::string& sDN) {
        const std::string sGUID = vl::WStringToUTF8(GUIDOf(sDN));
        for (const std::string& l : x) {
            const std::size_t n = l.find(", Row # = ");
            if (l.find("EM:  Creating a CNE [Event]") != std::string::npos && n != std::string::npos &&
                l.find(sGUID) != std::string::npos)
                return static_cast<std::size_t>(std::stoull(l.substr(n + 10)) - 1) /
                       vl::ds::DS_GUIDS_PER_SEARCH;
        }
        return std::numeric_limits<std::size_t>::max();
    };
    for (int nTry = 0; nTry < 3; ++nTry) {
        const std::string sTry = std::to_string(nTry);
        Modify(sBefore, "description", "changed before the group " + sTry);
        Modify(sGroup, "member", sBefore, nTry % 2 == 0 ? vl::adsi::ModOp::Add : vl::adsi::ModOp::Delete);
        Modify(sAfter, "description", "changed after the group " + sTry);
        const Lines x = Poll();
        auto xEntries = TakeEntries();
        for (const std::string& sDN : {sBefore, sAfter, sGroup})
            ASSERT_EQ(1u, xEntries[GUIDOf(sDN)].size()) << sDN << "\n" << Dump(x);
        const std::size_t nBatch = fnBatch(x, sGroup);
        if (fnBatch(x, sBefore) != nBatch || fnBatch(x, sAfter) != nBatch) continue;
        const std::uint64_t nGroup = xEntries[GUIDOf(sGroup)].front().m_nSequence;
        EXPECT_LT(xEntries[GUIDOf(sBefore)].front().m_nSequence, nGroup) << Dump(x);
        EXPECT_LT(xEntries[GUIDOf(sAfter)].front().m_nSequence, nGroup) << Dump(x);
        return;
    }
    ADD_FAILURE() << "other rows parted the test's three rows in each of three polls";
}

TEST_F(DirSyncPoll, CookieSurvivesARestart) {
    FirstRun();
    const std::string sUser = AddUser(Unique("qvdu"));
    // A new process: the cookie comes from dirsync.dat, the change is seen once.
    NewGlobals();
    Lines x = Poll();
    EXPECT_FALSE(Capture::Has(x, "EM:  Detected 1st Run mode."));
    EXPECT_EQ(1u, TakeEntries()[GUIDOf(sUser)].size()) << Dump(x);
    NewGlobals();
    x = Poll();
    EXPECT_EQ(0u, TakeEntries().count(GUIDOf(sUser))) << Dump(x);
}

TEST_F(DirSyncPoll, WithoutTheReplicationRight) {
    // A plain user as the proxy: the search is refused, the poll fails, the
    // thread goes on (a second iteration), nothing is stored.
    std::string sPassword;
    const std::string sLogon = PlainUser(sPassword);
    m_pMonitor.reset();
    m_pGlobals = std::make_unique<EventGlobals>();
    EventGlobals& g = *m_pGlobals;
    g.m_xConfig.SetDataPath(W(m_sTemp + "/data"));
    g.m_xConfig.SetLogPath(W(m_sTemp + "/log"));
    g.SetSignature(Signature());
    ASSERT_TRUE(g.ValidateDataPaths());
    ASSERT_TRUE(g.LoadChangeNotifyQFromCache());
    g.LoadDirSyncState();
    g.m_sServerFDN = W("CN=QVDSHOST,CN=Computers," + Dc().base_dn);
    ASSERT_EQ(g.GetDSContext().Logon(W(sLogon), W(sPassword), vl::ds::ds_logon_type_network), 0);
    m_pMonitor = std::make_unique<EventMonitor>();
    ASSERT_TRUE(m_pMonitor->Initialize(&g));
    const Lines x = Poll({}, 2);
    EXPECT_EQ(2u, Capture::Count(x,
                                 "EM:  Failed to execute the search operation for the IDirectorySearch "
                                 "interface"))
        << Dump(x);
    EXPECT_EQ(2u, Capture::Count(x, "EM:  Encountered a problem."));
    EXPECT_FALSE(m_pMonitor->HasCriticalFailure());
    EXPECT_TRUE(g.GetDirSyncCookie().empty());
    EXPECT_FALSE(std::filesystem::exists(StateFile()));
}

TEST_F(DirSyncPoll, AReauthenticationReachesThePollWhateverTheSaltStamp) {
    // A new salt stamped no later than the thread's handling of the last one
    // (the engine restarted within the second the thread took that one up).
    // The proxy is authenticated afresh all the same, and the next poll must
    // use that identity, not keep the one it copied before (here a plain
    // user, whose DirSync search is refused; in the field the old password,
    // whose every bind fails, so that no DC is found any more).
    std::string sPassword;
    const std::string sLogon = PlainUser(sPassword);
    EventGlobals& g = *m_pGlobals;
    const std::uint64_t nStamp = static_cast<std::uint64_t>(vl::GetTime()) - 1;
    const auto setSalt = [&](const char16_t* pszSalt) {
        vl::VLSaltState xSalt;
        xSalt.SetAccount(W(sLogon));
        xSalt.SetSalt(pszSalt);
        xSalt.SetTimeStamp(nStamp);
        ASSERT_TRUE(g.SetSaltState(xSalt));
    };
    setSalt(u"first");
    ASSERT_EQ(g.GetDSContext().Logon(W(sLogon), W(sPassword), vl::ds::ds_logon_type_network), 0);
    int nIteration = 0;
    EventMonitorTestHooks xHooks;
    xHooks.fnPoint = [&](const char* psz, std::uint64_t) {
        if (std::string(psz) != "iteration-end" || ++nIteration != 1) return;
        // The watchdog's part: the new salt, then the proxy's logon.
        setSalt(u"second");
        EXPECT_EQ(
            g.GetDSContext().Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_network),
            0);
    };
    const Lines x = Poll(xHooks, 3);
    EXPECT_EQ(1u, Capture::Count(x,
                                 "EM:  Failed to execute the search operation for the IDirectorySearch "
                                 "interface"))
        << Dump(x);
    EXPECT_TRUE(Capture::Has(x, "EM:  Leaving 1st Run mode and entering Normal mode.")) << Dump(x);
    EXPECT_FALSE(g.GetDirSyncCookie().empty());
}

TEST_F(DirSyncPoll, StopsAndFailuresKeepTheCookie) {
    // The poll after the interrupted 1st Run reports every object it reads.
    // 1st Run interrupted after its first row: the three 1st-Run lines, still 1st Run.
    EventMonitorTestHooks h;
    h.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (std::string(psz) == "row" && n == 1) m_pMonitor->Terminate();
    };
    Lines x = Poll(h);
    EXPECT_TRUE(Capture::Has(x, "EM:  1st Run mode processing has been interrupted.")) << Dump(x);
    EXPECT_TRUE(
        Capture::Has(x,
                     "EM:  1st Run mode will remain enabled until the partial replica can be completely "
                     "built."));
    EXPECT_TRUE(m_pGlobals->IsDirSyncFirstRun());
    EXPECT_FALSE(std::filesystem::exists(StateFile()));
    FirstRun();
    const std::string sCookie = m_pGlobals->GetDirSyncCookie();
    const std::string sA = AddUser(Unique("qvdu"));
    const std::string sB = AddUser(Unique("qvdu"));

    // Normal mode interrupted after a row: abandoned, nothing stored, the two warnings.
    x = Poll(h);
    EXPECT_TRUE(Capture::Has(x, "EM:  An interrupt occurred during the processing of DirSync search results"))
        << Dump(x);
    EXPECT_TRUE(
        Capture::Has(x,
                     "EM:  The DirSync polling process will be repeated again upon EM subsystem restart "
                     "using the current DirSync state information."));
    EXPECT_TRUE(Capture::Has(x, "EM:  There is a possibility that duplicate CNEs will be generated"));
    EXPECT_EQ(sCookie, m_pGlobals->GetDirSyncCookie());
    TakeEntries();

    // A look-up failure a retry can cure: the poll fails without its cookie, not critically.
    const VLStringWCHAR sGUIDA = GUIDOf(sA);
    h = {};
    h.fnLookupResult = [&](VLResult r, const VLStringWCHAR& sGUID) {
        return sGUID == sGUIDA ? VLResult{100} : r;
    };
    x = Poll(h);
    EXPECT_TRUE(Capture::Has(x, "EM:  Encountered a problem.")) << Dump(x);
    EXPECT_EQ(sCookie, m_pGlobals->GetDirSyncCookie());
    EXPECT_FALSE(m_pMonitor->HasCriticalFailure());
    TakeEntries();

    // An empty cookie from the DC: the wrong-syntax Error; the old cookie stays.
    h = {};
    h.fnCookieColumn = [](vl::adsi::SearchColumn& c) { c.xValues = {std::string()}; };
    x = Poll(h);
    EXPECT_TRUE(Capture::Has(x, "EM:  DirSync cookie obtained from AD has wrong syntax type")) << Dump(x);
    EXPECT_EQ(sCookie, m_pGlobals->GetDirSyncCookie());
    TakeEntries();

    // A queue whose start-up load failed hands out -1, then 0: the poll fails, not critically.
    NewGlobals(false);
    x = Poll();
    EXPECT_TRUE(Capture::Has(x, "EM:  CNE Sequence # is -1.  Integer overflow detected.")) << Dump(x);
    EXPECT_FALSE(m_pMonitor->HasCriticalFailure());
    EXPECT_EQ(sCookie, m_pGlobals->GetDirSyncCookie());

    // An undisturbed poll after a restart: both changes arrive.
    NewGlobals();
    x = Poll();
    auto xEntries = TakeEntries();
    EXPECT_EQ(1u, xEntries.count(sGUIDA)) << Dump(x);
    EXPECT_EQ(1u, xEntries.count(GUIDOf(sB)));
    EXPECT_NE(sCookie, m_pGlobals->GetDirSyncCookie());

    // A look-up the DC refuses (54 insufficient access, 55 unwilling): the
    // poll ends without its cookie and repeats; only the third refusal in a
    // row gives the change up, with an Error naming the object.
    for (const VLResult rRefused : {VLResult{54}, VLResult{55}}) {
        SCOPED_TRACE(rRefused);
        const std::string sRefused = AddUser(Unique("qvdu"));
        const VLStringWCHAR sRefusedGUID = GUIDOf(sRefused);
        const std::string sBefore = m_pGlobals->GetDirSyncCookie();
        h = {};
        h.fnLookupResult = [&](VLResult r, const VLStringWCHAR& sGUID) {
            return sGUID == sRefusedGUID ? rRefused : r;
        };
        for (int nPoll = 1; nPoll <= 2; ++nPoll) {
            x = Poll(h);
            EXPECT_TRUE(Capture::Has(x,
                                     "EM:  The directory refused the look-up of the object of DirSync search "
                                     "result row #"))
                << Dump(x);
            EXPECT_EQ(sBefore, m_pGlobals->GetDirSyncCookie()) << "poll " << nPoll;
            TakeEntries();
        }
        x = Poll(h);
        EXPECT_TRUE(Capture::Has(x, "EM:  The directory refused the look-up of the object with GUID \"" +
                                        vl::WStringToUTF8(sRefusedGUID) + "\" in 3 polls in a row"))
            << Dump(x);
        EXPECT_NE(sBefore, m_pGlobals->GetDirSyncCookie());
        EXPECT_EQ(0u, TakeEntries().count(sRefusedGUID));
    }
}

// A poll a build may have overtaken reports the members a group gained or
// lost; the look-up of such a member failing for a passing cause (the DC
// busy, the proxy's credentials being renewed) ends the poll without its
// cookie, and the repeat reports the member: nothing of the group's row is
// queued before its members are known.
TEST_F(DirSyncPoll, AChangedMemberWhoseLookUpFailsForAWhileIsReportedOnTheRepeat) {
    FirstRun();
    const std::string sUser = AddUser(Unique("qvdu"));
    const std::string sGroup =
        Add("CN=" + Unique("qvdg"), {{"objectClass", {"group"}}, {"sAMAccountName", {Unique("qvdg")}}});
    Poll();
    TakeEntries();
    const std::string sCookie = m_pGlobals->GetDirSyncCookie();
    // A build running: the polls report their rows.
    m_pGlobals->NextReplicaBuildTurn();
    Modify(sGroup, "member", sUser, vl::adsi::ModOp::Add);
    int nFailed = 0;
    EventMonitorTestHooks h;
    h.fnMemberLookupResult = [&](VLResult r, const VLStringWCHAR& sDN) {
        if (vl::WStringToUTF8(sDN) != sUser || nFailed == 1) return r;
        ++nFailed;
        return VLResult{vl::VLR_DS_SERVER_UNAVAILABLE};
    };
    Lines x = Poll(h);
    EXPECT_EQ(1, nFailed);
    EXPECT_TRUE(Capture::Has(x, "The poll ends without its cookie and is repeated.")) << Dump(x);
    EXPECT_EQ(sCookie, m_pGlobals->GetDirSyncCookie());
    EXPECT_FALSE(m_pMonitor->HasCriticalFailure());
    auto xEntries = TakeEntries();
    EXPECT_EQ(0u, xEntries.count(GUIDOf(sGroup))) << Dump(x);
    EXPECT_EQ(0u, xEntries.count(GUIDOf(sUser)));

    x = Poll(h);
    xEntries = TakeEntries();
    EXPECT_NE(sCookie, m_pGlobals->GetDirSyncCookie());
    EXPECT_EQ(1u, xEntries[GUIDOf(sGroup)].size()) << Dump(x);
    ASSERT_EQ(1u, xEntries[GUIDOf(sUser)].size()) << Dump(x);
    EXPECT_EQ(std::set<std::string>{"memberOf"}, Hints(xEntries[GUIDOf(sUser)].front()));
    m_pGlobals->NextReplicaBuildTurn();
}

// The replica sees a group only as each poll leaves it: a member the engine
// put back and someone removed again within one poll is where the replica
// last saw it, and comparing the group with it shows no change. The group's
// entry carries the member its row reports changed, which the processor
// reports whatever the replica held; outside a build's window the member
// costs no look-up and no entry of its own.
TEST_F(DirSyncPoll, AMemberPutBackAndRemovedAgainWithinOnePollIsReported) {
    FirstRun();
    const std::string sUser = AddUser(Unique("qvpu"));
    const std::string sGroup =
        Add("CN=" + Unique("qvpg"), {{"objectClass", {"group"}}, {"sAMAccountName", {Unique("qvpg")}}});
    Modify(sGroup, "member", sUser, vl::adsi::ModOp::Add);
    Poll();
    TakeEntries();
    Modify(sGroup, "member", sUser, vl::adsi::ModOp::Delete);  // by hand
    Poll();
    TakeEntries();
    Modify(sGroup, "member", sUser, vl::adsi::ModOp::Add);     // the engine puts it back
    Modify(sGroup, "member", sUser, vl::adsi::ModOp::Delete);  // by hand again, before the next poll
    const Lines x = Poll();
    auto xEntries = TakeEntries();
    ASSERT_EQ(1u, xEntries[GUIDOf(sGroup)].size()) << Dump(x);
    std::set<std::string> xChanged;
    for (const VLStringWCHAR& s : xEntries[GUIDOf(sGroup)].front().m_setChangedMembers)
        xChanged.insert(vl::WStringToUTF8(vl::LowerCasedWString(s)));
    EXPECT_EQ(std::set<std::string>{vl::WStringToUTF8(vl::LowerCasedWString(W(sUser)))}, xChanged) << Dump(x);
    EXPECT_EQ(0u, xEntries.count(GUIDOf(sUser))) << Dump(x);
}

// The state folder full for a while: the save is tried again with a growing
// wait, the monitor reports itself failed meanwhile, and once the save goes
// through the poll goes on and a change made during the failures arrives,
// without a restart. A failure that cannot pass ends the thread, critically.
TEST_F(DirSyncPoll, AStateSaveThatFailsForAWhileLosesNothing) {
    FirstRun();
    const std::string sA = AddUser(Unique("qvdu"));
    std::string sB;
    int nFailures = 0;
    bool bReportedFailed = false;
    EventMonitorTestHooks h;
    h.fnStateSaved = [&](VLResult r) {
        if (nFailures == 3) return r;
        ++nFailures;
        return VLResult{vl::VLR_DISK_FULL};
    };
    h.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (std::string(psz) != "write-retry") return;
        bReportedFailed = bReportedFailed || m_pMonitor->HasFailed();
        if (n == 1) sB = AddUser(Unique("qvdu"));
    };
    Lines x = Poll(h, 2);
    EXPECT_EQ(3, nFailures);
    EXPECT_TRUE(bReportedFailed);
    EXPECT_TRUE(Capture::Has(x, "EM:  Saved the DirSync state information after 4 attempts.")) << Dump(x);
    EXPECT_FALSE(m_pMonitor->HasCriticalFailure());
    EXPECT_FALSE(m_pMonitor->HasFailed());
    auto xEntries = TakeEntries();
    EXPECT_EQ(1u, xEntries[GUIDOf(sA)].size()) << Dump(x);
    EXPECT_EQ(1u, xEntries[GUIDOf(sB)].size()) << Dump(x);

    // No right to write: no retry; the thread ends critically and says why.
    const std::string sCookie = m_pGlobals->GetDirSyncCookie();
    AddUser(Unique("qvdu"));
    h = {};
    h.fnStateSaved = [](VLResult) { return VLResult{vl::VLR_ACCESS_DENIED}; };
    x = Poll(h);
    EXPECT_TRUE(m_pMonitor->HasCriticalFailure());
    EXPECT_TRUE(Capture::Has(x, "EM:  The DirSync state information cannot be saved, Result = 54."))
        << Dump(x);
    EXPECT_FALSE(Capture::Has(x, "Trying again in"));
    EXPECT_TRUE(Capture::Has(x, "EM:  Thread has terminated due to a critical error"));
}

// A poll whose entries are durable but whose cookie is not saved: the next
// poll from the same cookie reads the same rows and queues none of them
// again, but a row that changed since comes as a new entry.
TEST_F(DirSyncPoll, ARowReadAgainFromAnUnsavedCookieIsNotQueuedTwice) {
    FirstRun();
    const std::string sA = AddUser(Unique("qvdu"));
    const std::string sB = AddUser(Unique("qvdu"));
    EventMonitorTestHooks h;
    h.fnCookieColumn = [](vl::adsi::SearchColumn& c) { c.xValues = {std::string()}; };
    const auto Queued = [&] {
        std::map<VLStringWCHAR, int> xQueued;
        for (const auto& e : std::filesystem::directory_iterator(m_sTemp + "/data/cache/cne")) {
            ChangeNotifyEntry y(Signature());
            if (y.LoadFromFile(W(e.path().string()))) ++xQueued[y.m_sGUID];
        }
        return xQueued;
    };
    Lines x = Poll(h);
    auto xQueued = Queued();
    EXPECT_EQ(1, xQueued[GUIDOf(sA)]) << Dump(x);
    EXPECT_EQ(1, xQueued[GUIDOf(sB)]);
    Modify(sB, "sAMAccountName", Unique("qvdr"));
    NewGlobals();
    x = Poll();
    // The shared domain's other changes may be among the rows: the count is not ours to know.
    EXPECT_TRUE(Capture::Has(x, "EM:  The previous poll from this DirSync cookie queued ")) << Dump(x);
    xQueued = Queued();
    EXPECT_EQ(1, xQueued[GUIDOf(sA)]) << Dump(x);
    EXPECT_EQ(2, xQueued[GUIDOf(sB)]);
    EXPECT_FALSE(std::filesystem::exists(m_sTemp + "/data/state/dirsync_poll.dat"));
    TakeEntries();
}

// A note that names a row whose entry was not queued (a kill between the
// row's number and its entry) is saved whole at the next batch, not appended
// to: the number is handed out again, and a kept line would take the row for
// queued once it is.
TEST_F(DirSyncPoll, ANoteWithARowNotQueuedIsSavedWhole) {
    FirstRun();
    const std::string sA = AddUser(Unique("qvdu"));
    EventMonitorTestHooks h;
    h.fnCookieColumn = [](vl::adsi::SearchColumn& c) { c.xValues = {std::string()}; };
    Lines x = Poll(h);
    const std::string sNote = m_sTemp + "/data/state/dirsync_poll.dat";
    ASSERT_TRUE(std::filesystem::exists(sNote)) << Dump(x);
    // The row's number, far past any handed out, is not queued.
    std::ofstream(sNote, std::ios::app) << "0123456789abcdef 999999\n";
    Modify(sA, "sAMAccountName", Unique("qvdr"));
    NewGlobals();
    x = Poll(h);
    EXPECT_TRUE(Capture::Has(x, "EM:  The previous poll from this DirSync cookie queued ")) << Dump(x);
    std::ifstream in(sNote);
    const std::string sBytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(std::string::npos, sBytes.find('\n')) << "no note";
    EXPECT_EQ(std::string::npos, sBytes.find("0123456789abcdef")) << sBytes;
    TakeEntries();
}

TEST_F(DirSyncPoll, StateAge) {
    Lines x = Poll();
    ASSERT_TRUE(Capture::Has(x, "EM:  Leaving 1st Run mode and entering Normal mode.")) << Dump(x);
    std::uint32_t nDays = 0;
    for (const auto& s : x)
        if (const auto n = s.find("Deleted Object TTL [in days] is "); n != std::string::npos)
            nDays = static_cast<std::uint32_t>(std::stoul(s.substr(n + 32)));
    ASSERT_GT(nDays, 0u);
    const std::int64_t nLifetime = static_cast<std::int64_t>(nDays) * 86400;
    // Ages as written; the poll reads the clock a moment later, so the case
    // inside the lifetime keeps a margin (past it, a later clock only adds).
    struct Case {
        const char* pszName;
        std::int64_t nAge;  // negative: in the future
        bool bStale;
    };
    const Case xCases[] = {{"a minute inside the lifetime", nLifetime - 60, false},
                           {"a second past the lifetime", nLifetime + 1, true},
                           {"an hour in the future", -3600, false}};
    for (const auto& c : xCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(m_pGlobals->SetDirSyncTimestamp(vl::GetTime() - c.nAge));
        ASSERT_TRUE(m_pGlobals->SaveDirSyncState());
        NewGlobals();
        x = Poll();
        EXPECT_EQ(c.bStale, Capture::Has(x, "EM:  Determined that the DirSync state information is stale"))
            << Dump(x);
        EXPECT_EQ(c.nAge < 0, Capture::Has(x, "EM:  Determined that the DirSync TS value is in the future"));
        EXPECT_TRUE(Capture::Has(x, "rows were processed."));
        EXPECT_FALSE(m_pMonitor->HasCriticalFailure());
        EXPECT_LE(m_pGlobals->GetDirSyncTimestamp(), vl::GetTime());  // a fresh stamp from this clock
        TakeEntries();
    }
}

TEST_F(DirSyncPoll, HostChoice) {
    FirstRun();
    const VLStringWCHAR sHost = vl::Latin1ToWString(m_pGlobals->GetDirSyncHost());
    ASSERT_FALSE(sHost.empty());
    int nNearest = 0, nForced = 0, nLocated = 0;
    std::vector<VLStringWCHAR> xSite;
    EventMonitorTestHooks h;
    h.fnGetSiteName = [&](VLStringWCHAR, VLStringWCHAR& s) {
        ++nLocated;
        s = u"QVSite";
        return VLResult{0};
    };
    h.fnGetDCsInSite = [&](vl::ds_ad::VLDCEnumerateRequest, std::vector<VLStringWCHAR>& x) {
        ++nLocated;
        x = xSite;
        return VLResult{0};
    };
    h.fnGetNearestDC = [&](vl::ds_ad::VLDCLocateRequest r, VLStringWCHAR& s) {
        ++nNearest;
        nForced += r.m_bForceRediscovery ? 1 : 0;
        s = sHost;
        return VLResult{0};
    };
    // The stored host is a DC of the site: kept, no nearest-DC call.
    xSite = {u"other.qvtest.lan", sHost};
    Lines x = Poll(h);
    EXPECT_EQ(0, nNearest) << Dump(x);
    EXPECT_FALSE(Capture::Has(x, "EM:  The last DC used for DirSync is not available"));
    // A stored host the site no longer lists: the Warning, then the nearest DC.
    ASSERT_TRUE(m_pGlobals->SetDirSyncHost("gone.qvtest.lan"));
    xSite = {u"other.qvtest.lan"};
    x = Poll(h);
    EXPECT_TRUE(Capture::Has(x,
                             "EM:  The last DC used for DirSync is not available, Site = \"QVSite\", Host = "
                             "\"gone.qvtest.lan\"."))
        << Dump(x);
    EXPECT_EQ(1, nNearest);
    EXPECT_EQ(0, nForced);
    EXPECT_EQ(vl::WStringToLatin1(sHost), m_pGlobals->GetDirSyncHost());
    // A listed host that does not bind: exactly one forced rediscovery, then the bind there.
    ASSERT_TRUE(m_pGlobals->SetDirSyncHost("127.0.0.2"));
    xSite = {u"127.0.0.2"};
    x = Poll(h);
    EXPECT_EQ(1, nForced) << Dump(x);
    EXPECT_EQ(2, nNearest);
    EXPECT_TRUE(Capture::Has(x, "rows were processed."));
    EXPECT_EQ(vl::WStringToLatin1(sHost), m_pGlobals->GetDirSyncHost());
    // On a DC no location call is made: the host is this DC's own name.
    nNearest = nLocated = 0;
    h.fnIsDSRunningOnLocalSystem = [](bool& b) {
        b = true;
        return VLResult{0};
    };
    h.fnLocalDirectoryHost = [&](VLStringWCHAR& s) {
        s = sHost;
        return VLResult{0};
    };
    x = Poll(h);
    EXPECT_TRUE(Capture::Has(x, "bLocalSystemIsDC = 1.")) << Dump(x);
    EXPECT_TRUE(Capture::Has(x, "rows were processed."));
    EXPECT_EQ(0, nNearest + nLocated);
    TakeEntries();
}

// The thread's failures in a row outlive its run: the watchdog's restart of
// a thread that ended on a failure is no success, only a good poll is.
TEST_F(DirSyncPoll, FailuresInARowOutliveTheThreadsRestart) {
    FirstRun();
    {
        const qvtest::RefusedDirectory xRefused;
        Lines x = Poll();
        EXPECT_EQ(m_pMonitor->GetFailureCount(), 1) << Dump(x);
        x = Poll();
        EXPECT_EQ(m_pMonitor->GetFailureCount(), 2) << Dump(x);
        EXPECT_TRUE(m_pMonitor->HasFailed());
    }
    const Lines x = Poll();
    EXPECT_EQ(m_pMonitor->GetFailureCount(), 0) << Dump(x);
    EXPECT_FALSE(m_pMonitor->HasFailed());
}

// A DC that stops answering (its processes stopped), whose ports refuse, or
// that restarts, seen through a relay of the test's own: the status fails
// within a poll period, the silent DC's long before its call's 120 s time-out
// could end it; once the DC answers again the first poll succeeds, brings
// the change made meanwhile and the status is normal again, and so is the
// first operation on a pooled connection.
TEST_F(DirSyncPoll, AnOutageShowsWithinAPollAndTheFirstPollAfterItSucceeds) {
    FirstRun();
    qvtest::DcRelay xRelay(Dc().ldaps_port);
    ASSERT_EQ(xRelay.Error(), "");
    vl::adsi::Settings xRelayed = m_xSettings;
    xRelayed.bUseDNS = false;
    xRelayed.xDCHosts = {"127.0.0.1"};
    xRelayed.nLDAPSPort = xRelay.Port();
    vl::adsi::SetSettings(xRelayed);
    struct Restore {
        ~Restore() { vl::adsi::ResetSettings(); }
    } xRestore;
    const vl::adsi::Endpoint xEndpoint{"127.0.0.1", xRelay.Port(), false};
    const auto fnRead = [](vl::adsi::Connection& c) {
        vl::adsi::Entry e;
        return c.Read("", {"defaultNamingContext"}, e);
    };

    EventMonitor& x = *m_pMonitor;
    std::atomic<int> nGood{0}, nBad{0};
    EventMonitorTestHooks h;
    h.fnIsDSRunningOnLocalSystem = [](bool& b) {
        b = true;
        return VLResult{0};
    };
    h.fnLocalDirectoryHost = [](VLStringWCHAR& s) {
        s = u"127.0.0.1";
        return VLResult{0};
    };
    h.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (std::string(psz) == "iteration-end") ++(n == 1 ? nGood : nBad);
    };
    // What the watchdog reports of the detector.
    const auto fnFailing = [&] {
        vl::qv::event_monitor::EventSubsystemStatus s;
        s.m_bIsRunning = true;
        s.m_bHasFailed = x.HasFailed();
        return vl::qv::event_monitor::DetectorStatus(s, x.GetAwaitingSince(), 1000, vl::GetTime())
            .m_bHasFailed;
    };
    Capture xLog(3, u"Event Monitor");
    x.SetTestHooks(h);
    x.SetInterval(1000);
    x.AttachLogger(xLog.Logger());
    ASSERT_TRUE(x.Start());
    ASSERT_TRUE(qvtest::WaitUntil([&] { return nGood > 0; })) << Dump(xLog.Lines());
    TakeEntries();

    enum class Outage { kSilent, kRefused, kRestarted };
    for (const Outage e : {Outage::kSilent, Outage::kRefused, Outage::kRestarted}) {
        const int nRow = static_cast<int>(e);
        // Idle connections kept from before, as the engine's are.
        {
            vl::adsi::ConnectionPool::Lease y[2];
            for (auto& z : y)
                ASSERT_EQ(vl::adsi::ConnectionPool::Instance().Acquire(xEndpoint, xRelayed, m_xAdmin, z), 0);
        }
        xRelay.SetMode(e == Outage::kSilent ? qvtest::DcRelay::Mode::kSilent
                                            : qvtest::DcRelay::Mode::kRefuse);
        if (e == Outage::kRestarted) xRelay.Cut();
        const std::string sDN = AddUser(Unique("qvdo"));
        const VLStringWCHAR sGUID = GUIDOf(sDN);
        EXPECT_TRUE(qvtest::WaitUntil(fnFailing)) << nRow << Dump(xLog.Lines());
        // The call to the silent DC has not ended: no failure counted yet.
        if (e == Outage::kSilent) {
            EXPECT_EQ(x.GetFailureCount(), 0) << Dump(xLog.Lines());
        }
        const int nBadBefore = nBad;
        xRelay.SetMode(qvtest::DcRelay::Mode::kRelay);
        EXPECT_EQ(vl::adsi::ConnectionPool::Instance().Run(xEndpoint, xRelayed, m_xAdmin, fnRead), 0) << nRow;
        const int nGoodBefore = nGood;
        ASSERT_TRUE(qvtest::WaitUntil([&] { return nGood > nGoodBefore; })) << nRow << Dump(xLog.Lines());
        EXPECT_FALSE(fnFailing()) << nRow;
        // At most the poll under way at the return fails: the next brings the change.
        EXPECT_LE(nBad - nBadBefore, 1) << nRow;
        ASSERT_TRUE(qvtest::WaitUntil([&] { return nGood > nGoodBefore + 1; })) << nRow;
        EXPECT_EQ(1u, TakeEntries().count(sGUID)) << nRow << Dump(xLog.Lines());
    }
    x.Terminate();
    EXPECT_TRUE(x.WaitForFinish(120000));
    x.DetachLogger();
    x.SetTestHooks({});
}

TEST_F(DirSyncPoll, HintsFromTheSchema) {
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    xFilter.ClassSet().insert(u"qvNoSuchClass");
    for (const char16_t* psz :
         {u"member", u"description", u"canonicalName", u"lastLogon", u"qvNoSuchAttribute"})
        xFilter.AttributeSet().insert(psz);
    FilterToOwnOU(xFilter, 7);
    const Lines x = Poll({}, 2);  // the second iteration finds the same time stamp: nothing read
    EXPECT_EQ(1u, Capture::Count(x, "EM:  There are 1 object classes selected")) << Dump(x);
    EXPECT_EQ(1u, Capture::Count(x, "EM:  There are 5 attributes selected"));
    EXPECT_EQ(
        1u, Capture::Count(x, "EM:  Called xClassDef.LoadFromDS(..., L\"qvNoSuchClass\", true), Result = "));
    EXPECT_EQ(1u, Capture::Count(
                      x, "EM:  Called xAttributeDef.LoadFromDS(..., L\"qvNoSuchAttribute\"), Result = "));
    EXPECT_FALSE(Capture::Has(x, "L\"member\""));  // required: not looked up
    // canonicalName is constructed, lastLogon is not replicated: description alone is a hint.
    EXPECT_EQ(
        1u, Capture::Count(x, "EM:  There are 16 required attributes and 1 hint attributes to be monitored"));
}

// A schema read the DC fails for a passing cause (here the proxy account's
// bind, refused while its credentials are renewed) leaves no monitored
// attribute out: the iteration does not poll, and the next one reads the
// schema again. Only a name the schema does not hold is left out.
TEST_F(DirSyncPoll, ASchemaReadThatFailsForAWhileLeavesNoAttributeOut) {
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    xFilter.AttributeSet().insert(u"description");
    xFilter.ClassSet().insert(u"contact");
    FilterToOwnOU(xFilter, 8);
    EventMonitorTestHooks h;
    std::set<VLStringWCHAR> xFailed;  // the first load of each of the two fails
    h.fnSchemaResult = [&](VLResult r, const VLStringWCHAR& sName) {
        const bool bFail = (sName == u"contact" || sName == u"description") && xFailed.insert(sName).second;
        return bFail ? vl::VLR_AUTH_FAILED : r;
    };
    std::vector<std::uint64_t> xEnds;
    h.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (std::string(psz) == "iteration-end") xEnds.push_back(n);
    };
    const Lines x = Poll(h, 3);
    EXPECT_EQ((std::vector<std::uint64_t>{0, 0, 1}), xEnds) << Dump(x);
    EXPECT_EQ(1u,
              Capture::Count(x, "EM:  Called xClassDef.LoadFromDS(..., L\"contact\", true), Result = 185."));
    EXPECT_EQ(
        1u, Capture::Count(x, "EM:  Called xAttributeDef.LoadFromDS(..., L\"description\"), Result = 185."));
    // Only the third iteration had the whole list, and only it searched.
    EXPECT_EQ(1u, Capture::Count(x, "EM:  Executing the search operation for the DirSync"));
    EXPECT_EQ(1u, Capture::Count(x, "EM:  There are 16 required attributes and "));
    EXPECT_FALSE(Capture::Has(x, "EM:  There are 16 required attributes and 0 hint attributes"));
}

// kill -9 across the poll: the driver (its own process) polls the DC and is
// killed at the poll's critical points and at random moments, then started
// again; once it has polled undisturbed, every object changed after the first
// cookie has at least one entry file (duplicates are allowed).
TEST_F(DirSyncPoll, KillNineLosesNoChange) {
    m_pMonitor.reset();
    m_pGlobals.reset();
    const std::string sServer = "CN=QVDSHOST,CN=Computers," + Dc().base_dn;
    // Runs the driver; a kill after nKillAfterMs (0: none) from here. True when it was killed.
    auto run = [&](const std::string& sPoint, int nK, int nIterations, int nKillAfterMs) {
        return qvtest::RunKillDriver("eventmonitor_dirsync_driver", Dc(), m_sTemp, sServer, sPoint, nK,
                                     nIterations, nKillAfterMs);
    };
    ASSERT_FALSE(run("none", 0, 1, 0));  // 1st Run: the first cookie
    ASSERT_TRUE(std::filesystem::exists(StateFile()));

    std::vector<std::string> xChanged;
    auto change = [&](int n) {
        for (int i = 0; i < n; ++i) xChanged.push_back(AddUser(Unique("qvdk")));
        // And a change of an object seen before.
        Modify(xChanged.front(), "description", Unique("d"));
    };
    const struct {
        const char* pszPoint;
        int nK;
    } xPoints[] = {
        {"queued", 1}, {"queued", 3}, {"before-cookie", 0}, {"after-cookie", 0}, {"after-save", 0}};
    for (const auto& p : xPoints) {
        change(3);
        EXPECT_TRUE(run(p.pszPoint, p.nK, 1, 0)) << p.pszPoint;
    }
    std::mt19937 xRandom(static_cast<unsigned>(::getpid()));
    for (int i = 0; i < 3; ++i) {
        change(2);
        run("none", 0, 3, 100 + static_cast<int>(xRandom() % 900));
    }
    ASSERT_FALSE(run("none", 0, 1, 0));  // undisturbed

    std::set<VLStringWCHAR> xQueued;
    for (const auto& e : std::filesystem::directory_iterator(m_sTemp + "/data/cache/cne")) {
        if (e.path().extension() != ".dat") continue;
        ChangeNotifyEntry y(Signature());
        ASSERT_TRUE(y.LoadFromFile(W(e.path().string()))) << e.path();
        xQueued.insert(y.m_sGUID);
    }
    for (const auto& sDN : xChanged) EXPECT_EQ(1u, xQueued.count(GUIDOf(sDN))) << sDN;
}

}  // namespace
