// The event processor's passes against the test domain controller: a real
// data folder with the change-notify queue on disk, the globals' directory
// context logged on as the administrator (the proxy of these tests), CNEs of
// real objects, and the processor's log lines read from a real log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/core/vl_time.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ext/vl_fs_names.h"
#include "common/runtime/vl_logger.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/processor/ev_processor.h"
#include "eventmonitor/replica/ev_replica_entry.h"
#include "tests/support/ev_test_support.h"
#include "eventmonitor/store/ev_xml_text.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/testdc_objects.h"

namespace {

namespace stdfs = std::filesystem;
using vl::VLResult;
using vl::VLStringWCHAR;
using vl::qv::event_monitor::ChangeNotifyEntry;
using vl::qv::event_monitor::EventGlobals;
using vl::qv::event_monitor::EventNameSet;
using vl::qv::event_monitor::EventProcessor;
using vl::qv::event_monitor::PartialReplicaEntry;
using vl::qv::event_monitor::ProcessorRead;
using vl::qv::event_monitor::ProcessorRun;
using vl::qv::event_monitor::ProcessorTestHooks;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

vl::VLXMLMessageSignature Signature() {
    vl::VLXMLMessageSignature x;
    x.Set(u"processor-dc-test", u"ka", u"kb");
    return x;
}

template <class Fn>
bool Eventually(Fn fn, int nSeconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (!fn()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The log lines of the processor, written by a real logger into a file.
class LogCapture {
public:
    void Start(const std::string& sDir) {
        m_sDir = sDir;
        stdfs::create_directories(sDir);
        m_pxLogger = new vl::VLLogger();
        m_pxLogger->SetUseUTCTime(true);
        m_pxLogger->Configure(u"QVProcessorTest", W(sDir), u"ep", vl::VL_LOG_ROLLOVER_NONE, 0, 0);
        m_pxLogger->AddCategory(4, u"Event Processor");
        m_pxLogger->SetLogFileDefaultLevel(8);
        m_pxLogger->SetLogFileCategoryLevelById(8, 4);
        m_pxLogger->SetConErrDefaultLevel(0);
        m_pxLogger->SetEventlogDefaultLevel(0);
        m_pxLogger->SetWaitInterval(20);
        ASSERT_TRUE(m_pxLogger->Start());
    }
    void Stop() {
        if (m_pxLogger == nullptr) return;
        m_pxLogger->Stop(false);
        m_pxLogger->Release();
        m_pxLogger = nullptr;
    }
    vl::VLLogger* Logger() { return m_pxLogger; }
    std::string Text() const {
        std::ifstream in(m_sDir + "/ep.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // How often the lines logged before the call hold sPart. The logger writes
    // from its own thread, a moment (on a loaded machine much more) after the
    // state a line reports: a mark logged now is waited for first, and the
    // lines are written in order.
    std::size_t Count(const std::string& sPart) const {
        if (m_pxLogger != nullptr) {
            const std::string sMark = "Log capture mark " + std::to_string(++m_nMark) + ".";
            if (m_pxLogger->LogText(vl::VL_LOG_LEVEL_INFORMATIONAL, W(sMark), 4) == 0)
                Eventually([&] { return Text().find(sMark) != std::string::npos; });
        }
        return Occurrences(sPart);
    }
    testing::AssertionResult WaitFor(const std::string& sPart, std::size_t nTimes = 1,
                                     int nSeconds = 120) const {
        if (Eventually([&] { return Occurrences(sPart) >= nTimes; }, nSeconds))
            return testing::AssertionSuccess();
        const std::string s = Text();
        return testing::AssertionFailure() << "waited " << nSeconds << " s for " << nTimes << " x \"" << sPart
                                           << "\", saw " << Occurrences(sPart) << "; the log ends:\n"
                                           << s.substr(s.size() > 4000 ? s.size() - 4000 : 0);
    }

private:
    std::size_t Occurrences(const std::string& sPart) const {
        const std::string s = Text();
        std::size_t n = 0;
        for (std::size_t p = s.find(sPart); p != std::string::npos; p = s.find(sPart, p + 1)) ++n;
        return n;
    }

    std::string m_sDir;
    vl::VLLogger* m_pxLogger = nullptr;
    mutable int m_nMark = 0;
};

// What the evaluation left for the later stages of one pass.
struct Evaluated {
    std::uint64_t nSequence = 0;
    bool bOK = false, bNoWork = false, bSkip = false, bRestart = false, bTombstone = false, bHints = false;
    bool bReadAhead = false;  // the object came from a read of several CNEs' objects
    VLStringWCHAR sFDN;
    EventNameSet xSIDHistory, xMembers, xManagers;
    std::uint32_t nPrimaryGroupID = 0;
};

constexpr const char* kSet = "qvfx-evproc";

class ProcessorDc : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_dir = stdfs::temp_directory_path() / vl::qv::event_monitor::test::TestFolderName("qv_evproc_");
        stdfs::remove_all(m_dir);
        m_xLog.Start((m_dir / "log").string());
        ASSERT_EQ(m_xAdminContext.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name),
                                        W(Dc().admin_password), vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xAdminContext.Impersonate(), 0);

        PrepareGlobals(m_xGlobals);
    }
    // Globals over this test's data folder as the monitor's start-up loads
    // them: queues from their files, a replica not marked for a rebuild and
    // the administrator as the proxy.
    void PrepareGlobals(EventGlobals& g) {
        g.m_xConfig.SetDataPath(W((m_dir / "data").string()));
        g.m_xConfig.SetLogPath(W((m_dir / "log").string()));
        g.SetSignature(Signature());
        ASSERT_TRUE(g.ValidateDataPaths());
        ASSERT_TRUE(g.LoadChangeNotifyQFromCache());
        ASSERT_TRUE(g.LoadEventRecordQFromCache());
        g.m_sServerFDN = W("CN=" + Dc().dc_host + ",OU=Domain Controllers," + Dc().base_dn);
        ASSERT_TRUE(g.SetDirSyncHost(Dc().dc_host));
        // A replica of the given layout, not marked for a rebuild.
        for (const char* d : {"guid", "fdn", "sam", "sid", "upn"})
            stdfs::create_directories(m_dir / "data/replica" / d);
        if (ReplicaVersion() >= 5) stdfs::create_directories(m_dir / "data/replica/object_types");
        ASSERT_TRUE(g.SetReplicaVersion(ReplicaVersion()));
        ASSERT_TRUE(g.SetReplicaIsUsingSymLinks(true));
        // The proxy of these tests: the globals' context logged on as the
        // administrator (a copy shares the security context).
        vl::ds::VLDSContext xProxy = g.GetDSContext();
        ASSERT_EQ(xProxy.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name), W(Dc().admin_password),
                               vl::ds::ds_logon_type_network),
                  0);
        ASSERT_TRUE(g.HasDSContext());
    }
    virtual std::uint32_t ReplicaVersion() const { return 5; }
    // A restart: fresh globals over the data folder and a processor started
    // on them with the test's logger.
    void Restart(EventGlobals& g, EventProcessor& p) {
        PrepareGlobals(g);
        ASSERT_TRUE(p.Initialize(&g));
        ASSERT_TRUE(p.AttachLogger(m_xLog.Logger()));
        ASSERT_TRUE(p.Start());
    }
    void TearDown() override {
        StopProcessor();
        vl::qv::event_monitor::SetProcessorTestHooks({});
        m_xLog.Stop();
        m_xAdminContext.RevertToSelf();
        if (!m_sOU.empty()) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
        std::error_code ec;
        stdfs::remove_all(m_dir, ec);
    }

    // --- Directory objects ---------------------------------------------------------
    // The read-only objects every test may use.
    void Shared() {
        const std::string root = qvtest::SharedRoot(Dc(), kSet);
        std::vector<qvtest::DirObject> x = {
            {"CN=qvepu1," + root, {{"objectClass", {"user"}}, {"sAMAccountName", {"qvepu1"}}}},
            {"CN=qvepu2," + root, {{"objectClass", {"user"}}, {"sAMAccountName", {"qvepu2"}}}},
            {"CN=qvepu3," + root, {{"objectClass", {"user"}}, {"sAMAccountName", {"qvepu3"}}}},
            {"CN=qvepg1," + root,
             {{"objectClass", {"group"}},
              {"sAMAccountName", {"qvepg1"}},
              {"member", {"CN=qvepu1," + root, "CN=qvepu2," + root, "CN=qvepu3," + root}},
              {"managedBy", {"CN=qvepu1," + root}}}},
        };
        ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), kSet, x), "");
    }
    std::string SharedDN(const std::string& sCN) {
        return "CN=" + sCN + "," + qvtest::SharedRoot(Dc(), kSet);
    }
    // A group of 2,500 contacts, made once per DC.
    std::string BigGroup() {
        const std::string sName = std::string(kSet) + "-big";
        const std::string root = qvtest::SharedRoot(Dc(), sName);
        std::vector<qvtest::DirObject> x;
        std::vector<std::string> xMembers;
        for (int i = 0; i < 2500; ++i) {
            const std::string dn = "CN=qvepc" + std::to_string(i) + "," + root;
            x.push_back({dn, {{"objectClass", {"contact"}}}});
            xMembers.push_back(dn);
        }
        x.push_back({"CN=qvepbig," + root,
                     {{"objectClass", {"group"}}, {"sAMAccountName", {"qvepbig"}}, {"member", xMembers}}});
        EXPECT_EQ(qvtest::EnsureSharedObjects(Dc(), sName, x), "");
        return "CN=qvepbig," + root;
    }
    // An OU of this test that TearDown removes.
    std::string Add(const std::string& sRDN, vl::adsi::AttributeMap x) {
        if (m_sOU.empty()) {
            m_sOU = "OU=" + qvtest::Unique("qvep") + "," + Dc().base_dn;
            EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                          return c.Add(m_sOU, {{"objectClass", {"organizationalUnit"}}});
                      }),
                      0);
        }
        const std::string sDN = sRDN + "," + m_sOU;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, x); }), 0) << sDN;
        return sDN;
    }
    VLStringWCHAR GUIDOf(const std::string& sDN) {
        vl::ds::VLDSObjectInfo x;
        EXPECT_EQ(vl::ds::GetObjectInfo(m_xAdminContext, W(sDN), x, 0x112), 0) << sDN;
        return x.GetObjectGUID();
    }

    // --- Queue and processor -----------------------------------------------------------
    std::uint64_t Queue(const VLStringWCHAR& sGUID, std::uint32_t eType, bool bTombstone = false,
                        bool bPurge = false, EventNameSet xHints = {}, EventNameSet xChangedMembers = {}) {
        ChangeNotifyEntry x(Signature());
        x.m_nSequence = m_xGlobals.GetNextChangeNotifySequence();
        x.m_sGUID = sGUID;
        x.m_eObjectType = eType;
        x.m_bIsTombstone = bTombstone;
        x.m_bPurgePRE = bPurge;
        x.m_setAttributeHints = std::move(xHints);
        x.m_setChangedMembers = std::move(xChangedMembers);
        x.m_nTimeStamp = 1700000000;
        EXPECT_TRUE(m_xGlobals.AddEntryToTailOfChangeNotifyQ(x));
        return x.m_nSequence;
    }
    // The event records queued so far, in order; the queue is emptied.
    std::vector<std::string> TakeRecords() { return TakeRecords(m_xGlobals); }
    static std::vector<std::string> TakeRecords(EventGlobals& g) {
        std::vector<vl::qv::event_monitor::EventRecordEntry> xBatch;
        std::vector<std::string> x;
        if (!g.GetEntriesAtHeadOfEventRecordQ(xBatch, 1000)) return x;
        for (const auto& e : xBatch) x.push_back(e.m_sEventRecord);
        std::uint32_t nRemoved = 0;
        EXPECT_TRUE(g.SetEventRecordSequenceHighWater(xBatch.back().m_nSequence));
        EXPECT_TRUE(g.RemoveEntriesAtHeadOfEventRecordQ(static_cast<std::uint32_t>(xBatch.size()), nRemoved));
        EXPECT_TRUE(g.RemoveRetiredEventRecordFiles());
        return x;
    }
    // Hooks that record every evaluation and every directory read.
    void Record(std::function<VLResult(ProcessorRead, VLResult)> fnRead = {},
                std::function<void(ProcessorRun&, bool)> fnBuild = {}, bool bSkipLaterStages = false) {
        ProcessorTestHooks x;
        x.fnRead = [this, fnRead](ProcessorRead e, VLResult r) {
            {
                std::lock_guard<std::mutex> xLock(m_xLock);
                m_xReads.push_back(e);
            }
            return fnRead ? fnRead(e, r) : r;
        };
        x.fnEvaluated = [this, bSkipLaterStages](ProcessorRun& xRun) {
            Evaluated e;
            e.nSequence = xRun.xCNE.m_nSequence;
            e.bOK = xRun.bOK;
            e.bNoWork = xRun.bNoWork;
            e.bSkip = xRun.bSkip;
            e.bRestart = xRun.bRestart;
            e.bTombstone = xRun.xCNE.m_bIsTombstone;
            e.bHints = xRun.bHasHints;
            e.bReadAhead = xRun.bLookedUpAhead;
            e.sFDN = xRun.xObjectInfo.GetFDN();
            e.xSIDHistory = xRun.xSIDHistory;
            e.xMembers = xRun.xDirectMemberGUIDs;
            e.xManagers = xRun.xManagerGUIDs;
            e.nPrimaryGroupID = xRun.nPrimaryGroupID;
            std::lock_guard<std::mutex> xLock(m_xLock);
            m_xEvaluated.push_back(e);
            if (bSkipLaterStages) xRun.bSkip = true;
        };
        x.fnBuild = std::move(fnBuild);
        vl::qv::event_monitor::SetProcessorTestHooks(x);
    }
    std::vector<Evaluated> Evaluations() {
        std::lock_guard<std::mutex> xLock(m_xLock);
        return m_xEvaluated;
    }
    std::vector<ProcessorRead> Reads() {
        std::lock_guard<std::mutex> xLock(m_xLock);
        return m_xReads;
    }
    void StartProcessor(std::uint32_t nInterval = 60000) {
        m_xGlobals.m_xConfig.m_nEPInterval = nInterval;
        ASSERT_TRUE(m_xProcessor.Initialize(&m_xGlobals));
        ASSERT_TRUE(m_xProcessor.AttachLogger(m_xLog.Logger()));
        ASSERT_TRUE(m_xProcessor.Start());
        m_bStarted = true;
    }
    void StopProcessor() {
        if (!m_bStarted) return;
        m_bStarted = false;
        m_xProcessor.Terminate();
        EXPECT_TRUE(Eventually([&] { return m_xProcessor.IsStopped(); }));
        EXPECT_TRUE(m_xProcessor.Uninitialize());
        m_xProcessor.DetachLogger();
    }
    // Starts the processor, waits until the queue is empty and the primary
    // thread waits again, then stops it.
    void Drain() {
        StartProcessor();
        EXPECT_TRUE(Eventually([&] { return m_xGlobals.GetChangeNotifyQueueSize() == 0; }));
        EXPECT_TRUE(m_xLog.WaitFor("Primary Thread will wait"));
        StopProcessor();
    }
    // --- The replica ---------------------------------------------------------------------
    // A naming link's path: its folder ("fdn", "sam"...) and key.
    stdfs::path Link(const char* pszFolder, const std::string& sKey) const {
        return m_dir / "data/replica" / pszFolder / N(vl::fs::EncodeFSObjName(W(sKey)) + u".dat");
    }
    // The FDN naming key: the DN without its domain part.
    static std::string FDNKey(const std::string& sDN) { return sDN.substr(0, sDN.find(",DC=")); }
    std::unique_ptr<vl::qv::event_monitor::PartialReplicaEntry> LoadEntry(const VLStringWCHAR& sGUID) const {
        auto e = std::make_unique<vl::qv::event_monitor::PartialReplicaEntry>(Signature());
        EXPECT_TRUE(e->LoadFromFile(
            W((m_dir / "data/replica/guid" / N(vl::fs::EncodeFSObjName(sGUID) + u".dat")).string())))
            << N(sGUID);
        return e;
    }
    stdfs::path CNEFile(std::uint64_t nSequence) const {
        char sz[32];
        std::snprintf(sz, sizeof sz, "%020llu", static_cast<unsigned long long>(nSequence));
        return m_dir / "data/cache/cne" / ("change_notify_" + std::string(sz) + ".dat");
    }

    stdfs::path m_dir;
    LogCapture m_xLog;
    vl::ds::VLDSContext m_xAdminContext;
    EventGlobals m_xGlobals;
    EventProcessor m_xProcessor;
    bool m_bStarted = false;
    std::string m_sOU;
    std::mutex m_xLock;
    std::vector<Evaluated> m_xEvaluated;
    std::vector<ProcessorRead> m_xReads;
};

// --- The frame ------------------------------------------------------------------------

// A Terminate that lands after the primary thread's last look at the stop
// flags and before its wait (a hook calls it there) ends the wait at once,
// not after the interval: run after run.
TEST_F(ProcessorDc, ATerminateJustBeforeTheWaitIsNotLost) {
    ProcessorTestHooks x;
    x.fnPoint = [this](const char* psz, std::uint64_t) {
        if (std::string(psz) == "primary-wait") m_xProcessor.Terminate();
    };
    vl::qv::event_monitor::SetProcessorTestHooks(x);
    for (int nRun = 1; nRun <= 25; ++nRun) {
        StartProcessor(3600000);
        if (!Eventually([&] { return m_xProcessor.IsStopped(); }, 60)) {
            ADD_FAILURE() << "run " << nRun << ": the primary thread still waits out its hour-long interval";
            m_xProcessor.m_xWakeupSignal.Set();
            StopProcessor();
            return;
        }
        StopProcessor();
    }
    EXPECT_TRUE(m_xLog.WaitFor("Primary Thread will wait for 3600000 ms", 25));
}

TEST_F(ProcessorDc, EmptyQueueIsASoundPassAndAWakeUpCutsTheWaitShort) {
    Shared();
    Record();
    StartProcessor(60000);
    ASSERT_TRUE(m_xLog.WaitFor("Woke up and detected that there is no work to do.  Going back to sleep..."));
    ASSERT_TRUE(m_xLog.WaitFor("Primary Thread will wait for 60000 ms..."));
    EXPECT_EQ(0u, m_xProcessor.GetFailureCount());
    EXPECT_FALSE(m_xProcessor.HasFailed());
    EXPECT_GT(m_xProcessor.GetTimeStamp(), 0);
    EXPECT_EQ(1u, m_xLog.Count("Successfully began impersonation of the proxy account."));

    // The thread stays bound while it runs.
    EXPECT_FALSE(m_xProcessor.Uninitialize());
    EXPECT_EQ(&m_xGlobals, m_xProcessor.m_pxGlobalData);

    const std::uint64_t n = Queue(GUIDOf(SharedDN("qvepu1")), 1);
    const auto start = std::chrono::steady_clock::now();
    // A wake-up set while the thread is busy is lost: repeat until it waits.
    ASSERT_TRUE(Eventually([&] {
        m_xGlobals.WakeupEventProcessor();
        return m_xGlobals.GetChangeNotifyQueueSize() == 0;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const std::string sWoke =
        "Woke up and detected that we have work to do, CNE Sequence # = " + std::to_string(n);
    EXPECT_TRUE(m_xLog.WaitFor(sWoke));
    EXPECT_EQ(1u, m_xLog.Count(sWoke));
}

TEST_F(ProcessorDc, DrainsInOrderAndWritesTheMarkFirst) {
    Shared();
    Record();
    const std::uint64_t n1 = Queue(GUIDOf(SharedDN("qvepu1")), 1);
    const std::uint64_t n2 = Queue(GUIDOf(SharedDN("qvepu2")), 1);
    const std::uint64_t n3 = Queue(GUIDOf(SharedDN("qvepu3")), 1);
    // A number handed out and not queued yet (a poll under way) keeps the
    // numbering, so the mark stays where the last retirement put it.
    m_xGlobals.GetNextChangeNotifySequence();
    Drain();
    EXPECT_EQ(n3, m_xGlobals.GetChangeNotifySequenceHighWater());
    const auto x = Evaluations();
    ASSERT_EQ(3u, x.size());
    EXPECT_EQ(n1, x[0].nSequence);
    EXPECT_EQ(n2, x[1].nSequence);
    EXPECT_EQ(n3, x[2].nSequence);
    for (const auto& e : x) {
        EXPECT_TRUE(e.bOK && !e.bNoWork && !e.bSkip);
        EXPECT_TRUE(e.xSIDHistory.empty());  // users without sIDHistory
        EXPECT_EQ(513u, e.nPrimaryGroupID);
    }
    EXPECT_FALSE(stdfs::exists(CNEFile(n3)));
    EXPECT_EQ(0u, m_xLog.Count("Detected re-try processing"));
    EXPECT_EQ(0u, m_xProcessor.GetFailureCount());
}

// A group's CNE may run long (its members are read, each change becomes a
// record): the records of a user's CNE before it are committed and the
// sender woken before it is evaluated, not held behind it until the batch's
// end. A group's records before another group wait as before: a run of
// groups commits no more often.
TEST_F(ProcessorDc, TheRecordsBeforeAGroupsCNEAreSentBeforeItIsEvaluated) {
    Shared();
    const std::string sGroup2 =
        Add("CN=" + qvtest::Unique("qvepg"), {{"objectClass", {"group"}}, {"member", {SharedDN("qvepu2")}}});
    const std::uint64_t nUser = Queue(GUIDOf(SharedDN("qvepu1")), 1);
    const std::uint64_t nGroup = Queue(GUIDOf(SharedDN("qvepg1")), 2);
    const std::uint64_t nGroup2 = Queue(GUIDOf(sGroup2), 2);
    const std::uint64_t nWakeups = m_xGlobals.GetEventSenderWakeups();
    // Per group CNE: the sender's wake-ups and the mark when it was evaluated.
    std::mutex xLock;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> xSeen;
    ProcessorTestHooks x;
    x.fnEvaluated = [&](ProcessorRun& xRun) {
        std::lock_guard<std::mutex> xGuard(xLock);
        xSeen[xRun.xCNE.m_nSequence] = {m_xGlobals.GetEventSenderWakeups() - nWakeups,
                                        m_xGlobals.GetChangeNotifySequenceHighWater()};
    };
    vl::qv::event_monitor::SetProcessorTestHooks(x);
    Drain();
    std::lock_guard<std::mutex> xGuard(xLock);
    ASSERT_EQ(1u, xSeen.count(nGroup));
    ASSERT_EQ(1u, xSeen.count(nGroup2));
    EXPECT_EQ(1u, xSeen[nGroup].first) << "the user's records waited for the group's evaluation";
    EXPECT_EQ(nUser, xSeen[nGroup].second);
    EXPECT_EQ(1u, xSeen[nGroup2].first) << "a group's records were committed before the next group";
    EXPECT_EQ(nUser, xSeen[nGroup2].second);
    EXPECT_FALSE(TakeRecords().empty());
}

// The objects of the CNEs behind the head are read together with it; such a
// read serves a CNE only while no change after it is merged in: the rename
// made after the read comes with its own CNE, and the merged pass reads the
// object again.
TEST_F(ProcessorDc, AReadAheadNeverHidesALaterChange) {
    const std::string sU = Add("CN=" + qvtest::Unique("qvepla"), {{"objectClass", {"user"}}});
    const std::string sV = Add("CN=" + qvtest::Unique("qveplb"), {{"objectClass", {"user"}}});
    const VLStringWCHAR sGUIDV = GUIDOf(sV);
    const std::string sRenamed = "CN=" + qvtest::Unique("qveplc");
    std::atomic<bool> bChanged{false};
    Record([&](ProcessorRead e, VLResult r) {
        if (e == ProcessorRead::ObjectLookup && !bChanged.exchange(true)) {
            EXPECT_EQ("", qvtest::RenameObject(Dc(), sV, sRenamed));
            Queue(sGUIDV, 1);
        }
        return r;
    });
    Queue(GUIDOf(sU), 1);
    Queue(sGUIDV, 1);
    Drain();
    const auto x = Evaluations();
    ASSERT_EQ(2u, x.size());
    EXPECT_EQ(0, vl::CompareWStringNoCase(x[0].sFDN, W(sU))) << N(x[0].sFDN);
    EXPECT_EQ(0, vl::CompareWStringNoCase(x[1].sFDN, W(sRenamed + "," + m_sOU))) << N(x[1].sFDN);
    EXPECT_EQ(0u, m_xGlobals.GetChangeNotifyQueueSize());
}

// A queue that ran empty numbers its next entries from 1 again: they are
// read together as the first ones were, not one by one until their numbers
// pass those of the earlier read.
TEST_F(ProcessorDc, AReadAheadServesTheCNEsQueuedAfterTheQueueRanEmpty) {
    const VLStringWCHAR sA = GUIDOf(Add("CN=" + qvtest::Unique("qvepra"), {{"objectClass", {"user"}}}));
    const VLStringWCHAR sB = GUIDOf(Add("CN=" + qvtest::Unique("qveprb"), {{"objectClass", {"user"}}}));
    const VLStringWCHAR sC = GUIDOf(Add("CN=" + qvtest::Unique("qveprc"), {{"objectClass", {"user"}}}));
    Record();
    Queue(sA, 1);
    Queue(sB, 1);
    Queue(sC, 1);
    StartProcessor(100);
    ASSERT_TRUE(Eventually([&] { return m_xGlobals.GetChangeNotifyQueueSize() == 0; }));
    EXPECT_EQ(1u, Queue(sB, 1));
    Queue(sA, 1);
    EXPECT_TRUE(Eventually([&] { return m_xGlobals.GetChangeNotifyQueueSize() == 0; }));
    StopProcessor();
    const auto x = Evaluations();
    ASSERT_EQ(5u, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(x[i].bReadAhead) << "evaluation " << i;
}

TEST_F(ProcessorDc, AFailedLookUpHoldsTheCNEAndRetriesWithoutReadingTheQueue) {
    Shared();
    Record();
    // A GUID text that does not parse: the look-up answers 45.
    const std::uint64_t n1 = Queue(u"{not-a-guid}", 1);
    Queue(GUIDOf(SharedDN("qvepu1")), 1);
    StartProcessor(100);
    ASSERT_TRUE(
        m_xLog.WaitFor("Detected re-try processing of a CNE that previously failed to be processed "
                       "correctly, CNE Sequence # = " +
                           std::to_string(n1),
                       2));
    EXPECT_GE(m_xLog.Count("Failed to obtain object information from AD, Result = 45"), 2u);
    EXPECT_EQ(1u, m_xLog.Count("Woke up and detected that we have work to do"));
    EXPECT_GE(m_xProcessor.GetFailureCount(), 2u);
    EXPECT_TRUE(m_xProcessor.HasFailed());
    StopProcessor();
    EXPECT_EQ(2u, m_xGlobals.GetChangeNotifyQueueSize());
    EXPECT_TRUE(stdfs::exists(CNEFile(n1)));
    EXPECT_FALSE(m_xProcessor.HasCriticalFailure());
}

TEST_F(ProcessorDc, AMarkThatCannotBeWrittenKeepsTheHeadAndIsCritical) {
    Shared();
    Record();
    const std::uint64_t n = Queue(GUIDOf(SharedDN("qvepu1")), 1);
    const stdfs::path mark = m_dir / "data/state/change_notify_sequence_high_water_mark.dat";
    stdfs::remove(mark);
    stdfs::create_directories(mark / "blocked");
    StartProcessor();
    ASSERT_TRUE(Eventually([&] { return m_xProcessor.HasCriticalFailure() && m_xProcessor.IsFinished(); }));
    const std::string sLine =
        "Failed to update the Change Notify Sequence High Water Mark, CNE Sequence # = " + std::to_string(n);
    EXPECT_TRUE(m_xLog.WaitFor(sLine));
    EXPECT_EQ(1u, m_xLog.Count(sLine));
    EXPECT_TRUE(
        m_xLog.WaitFor("Primary thread has terminated due to a critical error and will not be allowed to "
                       "restart."));
    EXPECT_EQ(1u, m_xGlobals.GetChangeNotifyQueueSize());
    EXPECT_TRUE(stdfs::exists(CNEFile(n)));
    EXPECT_TRUE(m_xProcessor.IsStopped());
    EXPECT_FALSE(m_xProcessor.Start());
    m_bStarted = false;
    EXPECT_TRUE(m_xProcessor.Uninitialize());
}

TEST_F(ProcessorDc, ARemovalThatFailsAfterTheMarkIsCritical) {
    Shared();
    Record();
    const std::uint64_t n = Queue(GUIDOf(SharedDN("qvepu1")), 1);
    const stdfs::path cne = m_dir / "data/cache/cne";
    if (!vl::qv::event_monitor::test::SetImmutable(cne, true))
        GTEST_SKIP() << "no immutable flag on this file system";
    StartProcessor();
    // The flag comes off whatever the outcome, after the default deadline: a
    // loaded run stalled four tests of this suite for 20 s together.
    const bool bEnded =
        Eventually([&] { return m_xProcessor.HasCriticalFailure() && m_xProcessor.IsFinished(); });
    vl::qv::event_monitor::test::SetImmutable(cne, false);
    ASSERT_TRUE(bEnded);
    // The logger writes on its own thread: the line may follow the flags.
    const std::string sLine =
        "Failed to remove the processed CNE from the head of the Change Notify Queue, CNE Sequence # = " +
        std::to_string(n);
    EXPECT_TRUE(m_xLog.WaitFor(sLine));
    EXPECT_EQ(1u, m_xLog.Count(sLine));
    EXPECT_EQ(n, m_xGlobals.GetChangeNotifySequenceHighWater());
    EXPECT_EQ(1u, m_xGlobals.GetChangeNotifyQueueSize());
    EXPECT_TRUE(stdfs::exists(CNEFile(n)));
    m_bStarted = false;
    EXPECT_TRUE(m_xProcessor.IsStopped());
    EXPECT_TRUE(m_xProcessor.Uninitialize());
}

TEST_F(ProcessorDc, AnEmptyDirSyncHostFailsEveryPassAndTakesNothing) {
    Record();
    Queue(u"{AAAAAAAA-0000-0000-0000-000000000001}", 1);
    ASSERT_TRUE(m_xGlobals.SetDirSyncHost(""));
    StartProcessor(100);
    ASSERT_TRUE(
        m_xLog.WaitFor("Cannot process CNEs or generate any EREs due to the fact that the DirSync host "
                       "is empty.",
                       3));
    EXPECT_GE(m_xProcessor.GetFailureCount(), 2u);
    EXPECT_EQ(0u, m_xLog.Count("Woke up and detected"));
    EXPECT_TRUE(Reads().empty());
    StopProcessor();
    EXPECT_EQ(1u, m_xGlobals.GetChangeNotifyQueueSize());
}

TEST_F(ProcessorDc, AReauthenticationIsTakenUpWhateverTheSaltStamp) {
    // The proxy authenticated afresh under a salt stamped no later than the
    // thread's last salt handling (an engine restarted within that second):
    // the thread must drop the context it copied, whose password is gone.
    const std::uint64_t nStamp = static_cast<std::uint64_t>(vl::GetTime()) - 1;
    const auto reauthenticate = [&] {
        vl::VLSaltState xSalt;
        xSalt.SetAccount(W(Dc().admin_name));
        xSalt.SetTimeStamp(nStamp);
        ASSERT_TRUE(m_xGlobals.SetSaltState(xSalt));
        vl::ds::VLDSContext xProxy = m_xGlobals.GetDSContext();
        ASSERT_EQ(xProxy.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name), W(Dc().admin_password),
                               vl::ds::ds_logon_type_network),
                  0);
    };
    reauthenticate();
    StartProcessor(100);
    const char* pszBegan = "EP:  Successfully began impersonation of the proxy account.";
    ASSERT_TRUE(m_xLog.WaitFor("Primary Thread will wait"));
    ASSERT_EQ(1u, m_xLog.Count(pszBegan));
    reauthenticate();
    EXPECT_TRUE(m_xLog.WaitFor(pszBegan, 2));
}

TEST_F(ProcessorDc, APausedThreadOnlyReportsItselfPausedAndTerminateResumesIt) {
    Record();
    StartProcessor(100);
    ASSERT_TRUE(m_xLog.WaitFor("Going back to sleep..."));
    ASSERT_TRUE(m_xProcessor.Pause());
    ASSERT_TRUE(m_xLog.WaitFor("Primary thread is paused.", 2));
    Queue(u"{AAAAAAAA-0000-0000-0000-000000000001}", 1);
    const std::size_t nRunning = m_xLog.Count("Primary thread is running.");
    ASSERT_TRUE(m_xLog.WaitFor("Primary thread is paused.", 4));
    EXPECT_EQ(nRunning, m_xLog.Count("Primary thread is running."));
    EXPECT_EQ(1u, m_xGlobals.GetChangeNotifyQueueSize());
    // Terminate resumes the paused thread so that it can end.
    m_xProcessor.Terminate();
    ASSERT_TRUE(Eventually([&] { return m_xProcessor.IsStopped(); }));
    EXPECT_TRUE(m_xLog.WaitFor("Primary thread has terminated."));
    m_bStarted = false;
    EXPECT_TRUE(m_xProcessor.Uninitialize());
    // Stopped without a critical failure: it can be started again.
    StartProcessor(100);
    EXPECT_TRUE(m_xLog.WaitFor("Primary thread has started.", 2));
    EXPECT_EQ(2u, m_xProcessor.GetStartCount());
}

TEST_F(ProcessorDc, FilterIsAdoptedFirstAndAChangeReachesTheRebuild) {
    std::atomic<int> nBuilds{0};
    std::atomic<bool> bChangedAtBuild{false};
    Record({}, [&](ProcessorRun& xRun, bool bFull) {
        EXPECT_FALSE(bFull);
        bChangedAtBuild = xRun.bFilterChanged;
        ++nBuilds;
    });
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    ASSERT_TRUE(xFilter.AddIncludedObject(u"{AAAAAAAA-0000-0000-0000-000000000001}", 1));
    ASSERT_TRUE(m_xGlobals.m_xConfig.SetEventMonitorFilter(xFilter, 100));
    StartProcessor(100);
    ASSERT_TRUE(m_xLog.WaitFor("Going back to sleep...", 2));
    EXPECT_EQ(0, xFilter.Compare(m_xProcessor.m_xEventMonitorFilter));
    EXPECT_EQ(0, nBuilds.load());
    // A new time stamp with an equal filter changes nothing.
    ASSERT_TRUE(m_xGlobals.m_xConfig.SetEventMonitorFilter(xFilter, 200));
    const std::size_t n = m_xLog.Count("Going back to sleep...");
    ASSERT_TRUE(m_xLog.WaitFor("Going back to sleep...", n + 2));
    EXPECT_EQ(0, nBuilds.load());
    // A changed filter is seen at the rebuild call, once.
    ASSERT_TRUE(xFilter.AddIncludedObject(u"{AAAAAAAA-0000-0000-0000-000000000002}", 1));
    ASSERT_TRUE(m_xGlobals.m_xConfig.SetEventMonitorFilter(xFilter, 300));
    ASSERT_TRUE(Eventually([&] { return nBuilds.load() == 1; }));
    EXPECT_TRUE(bChangedAtBuild.load());
    const std::size_t n2 = m_xLog.Count("Going back to sleep...");
    ASSERT_TRUE(m_xLog.WaitFor("Going back to sleep...", n2 + 2));
    EXPECT_EQ(1, nBuilds.load());
    EXPECT_EQ(vl::qv::event_monitor::kProcessingNormal, m_xProcessor.GetProcessingMode());
}

class ProcessorUpgrade : public ProcessorDc {
protected:
    std::uint32_t ReplicaVersion() const override { return 4; }
};

TEST_F(ProcessorUpgrade, AFailedUpgradeIsTriedEveryPassAndNoCNEIsTaken) {
    Record();
    // A layout-4 replica whose upgrade cannot create "object_types".
    const stdfs::path types = m_dir / "data/replica/object_types";
    std::ofstream(types) << "in the way";
    ASSERT_TRUE(m_xGlobals.ValidateReplicaStructure());
    ASSERT_TRUE(m_xGlobals.GetReplicaUpgradeRequired());
    Queue(u"{AAAAAAAA-0000-0000-0000-000000000001}", 1);
    StartProcessor(100);
    ASSERT_TRUE(m_xLog.WaitFor("Partial Replica upgrade failed.  CNEs cannot be processed.", 3));
    EXPECT_EQ(0u, m_xLog.Count("Woke up and detected"));
    EXPECT_GE(m_xProcessor.GetFailureCount(), 2u);
    EXPECT_EQ(1u, m_xGlobals.GetChangeNotifyQueueSize());
    // Once the way is clear the upgrade succeeds and the CNE is taken.
    stdfs::remove(types);
    ASSERT_TRUE(m_xLog.WaitFor("Partial Replica upgrade succeeded.  CNEs can now be processed."));
    EXPECT_TRUE(Eventually([&] { return m_xGlobals.GetChangeNotifyQueueSize() == 0; }));
}

// --- Rebuild workers ---------------------------------------------------------------------

class ProcessorWorkers : public ProcessorDc {
protected:
    void StartWorkers(std::uint32_t nCount, bool bBind = true) {
        if (bBind) {
            ASSERT_TRUE(m_xProcessor.Initialize(&m_xGlobals));
            ASSERT_TRUE(m_xProcessor.AttachLogger(m_xLog.Logger()));
        }
        vl::VLThreadPool& pool = m_xProcessor.m_xReplicaRebuildThreadPool;
        ASSERT_TRUE(pool.SetWaitTimeout(50));
        ASSERT_TRUE(pool.SetThreadFunction(&EventProcessor::RebuildWorkerThreadProc));
        ASSERT_TRUE(pool.SetThreadData(&m_xProcessor));
        ASSERT_TRUE(pool.SetMaxThreadCount(nCount, false));
        ASSERT_TRUE(pool.StartAllThreads());
        ASSERT_TRUE(pool.WakeupAThread(nCount));
    }
    void StopWorkers() {
        m_xProcessor.m_bTerminate = true;
        vl::VLThreadPool& pool = m_xProcessor.m_xReplicaRebuildThreadPool;
        pool.SetMaxThreadCount(0, false);
        m_xProcessor.m_bTerminate = false;
        m_xProcessor.Uninitialize();
    }
    ChangeNotifyEntry Purge(int i) {
        ChangeNotifyEntry x(Signature());
        x.m_sGUID = W("{AAAAAAAA-0000-0000-0000-00000000000" + std::to_string(i) + "}");
        x.m_eObjectType = 1;
        x.m_bIsNoEvent = x.m_bPurgePRE = true;
        return x;
    }
};

TEST_F(ProcessorWorkers, IntakeByRebuildState) {
    Record();
    struct Row {
        std::uint32_t eState;
        bool bFilled;
        const char* pszLine;  // what the worker reports
        bool bEnds;
    };
    const Row kRows[] = {
        {0, false, "invalid replica rebuild state, Rebuild State = 0.", true},
        {1, true, "Partial Replica Rebuild worker thread will sleep for 1000 ms...", false},
        {2, true, "", false},
        {3, true, "", false},
        {4, true, "", false},
        {5, true, "", false},
        {3, false, "Partial Replica Rebuild worker thread will sleep for 1000 ms...", false},
        {6, true, "Partial Replica rebuild worker thread has terminated.", true},
        {7, false, "invalid replica rebuild state, Rebuild State = 7.", true},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.eState);
        std::list<ChangeNotifyEntry>* lists[] = {
            &m_xProcessor.m_xRebuildContainerCNEs, &m_xProcessor.m_xRebuildUserCNEs,
            &m_xProcessor.m_xRebuildComputerCNEs, &m_xProcessor.m_xRebuildGroupCNEs};
        for (auto* l : lists) {
            l->clear();
            if (row.bFilled) {
                l->push_back(Purge(1));
                l->push_back(Purge(2));
            }
        }
        m_xProcessor.m_eReplicaRebuildState = row.eState;
        m_xProcessor.m_nRebuildObjectsProcessed = 0;
        m_xProcessor.m_nRebuildObjectsInProgress = 0;
        const std::size_t nLine = row.pszLine[0] != '\0' ? m_xLog.Count(row.pszLine) : 0;
        StartWorkers(1);
        if (row.eState >= 2 && row.eState <= 5 && row.bFilled) {
            // The phase's list drains; the other lists stay; nothing stays in progress.
            std::list<ChangeNotifyEntry>& mine = *lists[row.eState - 2];
            ASSERT_TRUE(Eventually([&] {
                m_xProcessor.Lock();
                const bool b = mine.empty() && m_xProcessor.m_nRebuildObjectsProcessed == 2;
                m_xProcessor.Unlock();
                return b;
            }));
            EXPECT_EQ(0u, m_xProcessor.m_nRebuildObjectsInProgress);
            for (auto* l : lists) {
                if (l != &mine) {
                    EXPECT_EQ(2u, l->size());
                }
            }
        } else {
            ASSERT_TRUE(m_xLog.WaitFor(row.pszLine, nLine + 1));
        }
        if (row.bEnds) {
            EXPECT_TRUE(Eventually(
                [&] { return m_xProcessor.m_xReplicaRebuildThreadPool.GetBusyThreadCount() == 0; }));
        }
        StopWorkers();
    }
    // A worker never reads the change-notify queue nor writes a mark.
    EXPECT_EQ(0u, m_xLog.Count("Woke up and detected"));
    EXPECT_TRUE(Reads().empty());
}

TEST_F(ProcessorWorkers, TerminateWithRunningWorkersWaitsAndWarns) {
    Shared();
    // A worker held for 6.5 s inside its look-up keeps the pool busy.
    Record([](ProcessorRead e, VLResult r) {
        if (e == ProcessorRead::ObjectLookup) std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        return r;
    });
    ChangeNotifyEntry x(Signature());
    x.m_sGUID = GUIDOf(SharedDN("qvepu1"));
    x.m_eObjectType = 1;
    x.m_bIsNoEvent = true;
    m_xProcessor.m_xRebuildUserCNEs.push_back(x);
    // The primary's domain path is what the worker's look-up goes through.
    StartProcessor(60000);
    ASSERT_TRUE(m_xLog.WaitFor("Going back to sleep..."));
    m_xProcessor.Lock();
    m_xProcessor.m_eReplicaRebuildState = vl::qv::event_monitor::kRebuildUsers;
    m_xProcessor.Unlock();
    StartWorkers(1, false);
    ASSERT_TRUE(m_xLog.WaitFor("Partial Replica rebuild worker thread is running."));
    m_xProcessor.Terminate();
    ASSERT_TRUE(Eventually([&] { return m_xProcessor.IsStopped(); }));
    m_bStarted = false;
    const std::string sWait =
        "Primary thread is waiting for Partial Replica rebuild worker threads to terminate, Thread Count = "
        "1.";
    EXPECT_TRUE(m_xLog.WaitFor(sWait, 2));
    EXPECT_EQ(2u, m_xLog.Count(sWait));
    EXPECT_EQ(0, m_xProcessor.m_xReplicaRebuildThreadPool.GetThreadCount());
    EXPECT_TRUE(m_xProcessor.Uninitialize());
}

// --- The evaluation -------------------------------------------------------------------------

TEST_F(ProcessorDc, FilterExcludedAndPurgeEntriesMakeNoDirectoryRequest) {
    Shared();
    Record();
    const VLStringWCHAR sUser = GUIDOf(SharedDN("qvepu1"));
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    xFilter.ExcludeMap()[1].insert(sUser);
    xFilter.ExcludeMap()[1].insert(GUIDOf(SharedDN("qvepu2")));
    ASSERT_TRUE(m_xGlobals.m_xConfig.SetEventMonitorFilter(xFilter, 100));
    // Two objects: the queue merges later entries of one object into the head.
    Queue(sUser, 1);
    Queue(GUIDOf(SharedDN("qvepu2")), 1, true);
    Queue(u"{AAAAAAAA-0000-0000-0000-000000000009}", 1, false, true);
    Drain();
    const auto x = Evaluations();
    ASSERT_EQ(3u, x.size());
    EXPECT_TRUE(x[0].bSkip && x[1].bSkip);
    EXPECT_TRUE(!x[2].bSkip && x[2].bOK && x[2].sFDN.empty());
    EXPECT_TRUE(Reads().empty());
    EXPECT_EQ(2u, m_xLog.Count("Event Monitor Filter processing has resulted in skipping this object"));
}

TEST_F(ProcessorDc, DeletedObjectsAreLookedUpAmongTheDeleted) {
    Record();
    // A GUID that no object has: current, then deleted, in one pass.
    Queue(u"{0BADC0DE-0000-4000-8000-000000000001}", 1);
    // A tombstone of unknown class: no look-up at all.
    const std::uint64_t n0 = Queue(u"{0BADC0DE-0000-4000-8000-000000000002}", 0, true);
    Drain();
    const std::vector<ProcessorRead> xExpected = {ProcessorRead::ObjectLookup,
                                                  ProcessorRead::DeletedObjectLookup};
    EXPECT_EQ(xExpected, Reads());
    EXPECT_EQ(1u, m_xLog.Count("The object was not found"));
    EXPECT_EQ(1u, m_xLog.Count(
                      "Obtained object info, CNE Sequence # = " + std::to_string(n0) +
                      ", GUID = \"{0BADC0DE-0000-4000-8000-000000000002}\", Object Type = 0, Is Deleted = 1, "
                      "FDN = \"\"."));
    const auto x = Evaluations();
    ASSERT_EQ(2u, x.size());
    EXPECT_TRUE(x[0].bTombstone && x[0].bOK);
}

TEST_F(ProcessorDc, AnObjectDeletedAfterItsLookUpRestartsAsDeleted) {
    const std::string sDN = Add("CN=" + qvtest::Unique("qvepdel"), {{"objectClass", {"user"}}});
    const VLStringWCHAR sGUID = GUIDOf(sDN);
    // The look-up reads the SID history with the object, so the deletion is
    // made and reported where a later read of it would meet it.
    std::atomic<bool> bDeleted{false};
    Record([&](ProcessorRead e, VLResult r) {
        if (e == ProcessorRead::SIDHistory && !bDeleted.exchange(true)) {
            EXPECT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sDN); }));
            return VLResult(vl::VLR_DS_OBJECT_NOT_FOUND);
        }
        return r;
    });
    const std::uint64_t n = Queue(sGUID, 1);
    Drain();
    const auto x = Evaluations();
    ASSERT_EQ(2u, x.size());
    EXPECT_TRUE(x[0].bRestart && x[0].bTombstone);
    EXPECT_TRUE(x[1].bTombstone && x[1].bOK && !x[1].bNoWork);
    EXPECT_EQ(1u, m_xLog.Count("Detected re-try processing of a CNE that previously failed to be processed "
                               "correctly, CNE Sequence # = " +
                               std::to_string(n) + ", GUID = \"" + N(sGUID) + "\", Is Deleted = 1."));
    // The restart waits for nothing and counts no failure.
    EXPECT_EQ(0u, m_xLog.Count("Primary thread encountered a problem."));
    const std::vector<ProcessorRead> xExpected = {ProcessorRead::ObjectLookup, ProcessorRead::SIDHistory,
                                                  ProcessorRead::DeletedObjectLookup};
    EXPECT_EQ(xExpected, Reads());
}

TEST_F(ProcessorDc, AMissingPrimaryGroupIDDefers) {
    Shared();
    Record([](ProcessorRead e, VLResult r) { return e == ProcessorRead::PrimaryGroupID ? 16 : r; });
    Queue(GUIDOf(SharedDN("qvepu1")), 1);
    StartProcessor();
    ASSERT_TRUE(
        m_xLog.WaitFor("Failed to obtain Primary Group ID {Illogical condition: attribute not found}, "
                       "Result = 16"));
    ASSERT_TRUE(m_xLog.WaitFor("Primary thread encountered a problem."));
    EXPECT_EQ(1u, m_xGlobals.GetChangeNotifyQueueSize());
    EXPECT_EQ(1u, m_xProcessor.GetFailureCount());
}

TEST_F(ProcessorDc, GroupMembersManagerAndTheDomainUsersGroup) {
    Shared();
    Record();
    const VLStringWCHAR u1 = GUIDOf(SharedDN("qvepu1")), u2 = GUIDOf(SharedDN("qvepu2")),
                        u3 = GUIDOf(SharedDN("qvepu3"));
    const VLStringWCHAR sGroup = GUIDOf(SharedDN("qvepg1"));
    // qvepu1 through a link file that names another GUID (so its use shows);
    // the others through the directory.
    const std::string root = qvtest::SharedRoot(Dc(), kSet);
    const VLStringWCHAR sKey = W("CN=qvepu1," + root.substr(0, root.find("DC=") - 1));
    std::ofstream(m_dir / "data/replica/fdn" / N(vl::fs::EncodeFSObjName(sKey) + u".dat"))
        << "{11111111-0000-0000-0000-000000000001}";
    ASSERT_TRUE(m_xGlobals.SetReplicaIsUsingSymLinks(false));
    Queue(sGroup, 2, false, false, {u"description"});
    Queue(GUIDOf("CN=Domain Users,CN=Users," + Dc().base_dn), 2);
    Drain();
    auto x = Evaluations();
    ASSERT_EQ(2u, x.size());
    EXPECT_EQ((EventNameSet{u"{11111111-0000-0000-0000-000000000001}", u2, u3}), x[0].xMembers);
    EXPECT_EQ(EventNameSet{u1}, x[0].xManagers);
    EXPECT_TRUE(x[0].bHints);
    EXPECT_TRUE(x[1].bSkip);
    EXPECT_EQ(1u, m_xLog.Count("Skipping processing for unsupported group"));
    // A read of the Domain Users group's members never happens.
    std::size_t nMembership = 0;
    for (ProcessorRead e : Reads()) nMembership += e == ProcessorRead::Membership;
    EXPECT_EQ(1u, nMembership);

    // The same group in symlink mode: the link's target names the GUID.
    stdfs::remove(m_dir / "data/replica/fdn" / N(vl::fs::EncodeFSObjName(sKey) + u".dat"));
    const stdfs::path entry = m_dir / "data/replica/guid" /
                              N(vl::fs::EncodeFSObjName(u"{22222222-0000-0000-0000-000000000002}") + u".dat");
    std::ofstream(entry) << "entry";
    stdfs::create_symlink(entry, m_dir / "data/replica/fdn" / N(vl::fs::EncodeFSObjName(sKey) + u".dat"));
    ASSERT_TRUE(m_xGlobals.SetReplicaIsUsingSymLinks(true));
    // A manager that is gone leaves the set empty; the pass goes on.
    Record([](ProcessorRead e, VLResult r) { return e == ProcessorRead::Manager ? 15 : r; });
    m_xEvaluated.clear();
    Queue(sGroup, 2);
    Drain();
    x = Evaluations();
    ASSERT_EQ(1u, x.size());
    EXPECT_EQ((EventNameSet{u"{22222222-0000-0000-0000-000000000002}", u2, u3}), x[0].xMembers);
    EXPECT_TRUE(x[0].xManagers.empty());
    EXPECT_TRUE(x[0].bOK);
}

// Samba refuses sIDHistory over LDAP, so the values go in through the DC's
// own database as the system (its Python bindings, beside samba-tool).
TEST_F(ProcessorDc, ASIDHistoryIsReadAsText) {
    const std::string sConf = Dc().Fact("SMB_CONF");
    if (sConf.empty()) GTEST_SKIP() << "the test DC's facts name no SMB_CONF";
    const std::string sDN = Add("CN=" + qvtest::Unique("qvepsh"), {{"objectClass", {"user"}}});
    const stdfs::path xScript =
        stdfs::path(QV_BINARY_DIR) / ("qv-sidhistory-" + std::to_string(::getpid()) + ".py");
    std::ofstream(xScript) << "import sys, struct, ldb\n"
                              "from samba.samdb import SamDB\n"
                              "from samba.auth import system_session\n"
                              "from samba.param import LoadParm\n"
                              "lp = LoadParm(); lp.load(sys.argv[1])\n"
                              "db = SamDB(url=lp.samdb_url(), session_info=system_session(), lp=lp)\n"
                              "sids = [bytes([1, 5, 0, 0, 0, 0, 0, 5]) + struct.pack('<5I', 21, 9, 9, 9, r)\n"
                              "        for r in (1100, 1200)]\n"
                              "m = ldb.Message(); m.dn = ldb.Dn(db, sys.argv[2])\n"
                              "m['sIDHistory'] = ldb.MessageElement(sids, ldb.FLAG_MOD_ADD, 'sIDHistory')\n"
                              "db.modify(m)\n";
    const int nStatus =
        std::system(("/usr/bin/python3 '" + xScript.string() + "' '" + sConf + "' '" + sDN + "'").c_str());
    stdfs::remove(xScript);
    ASSERT_EQ(0, nStatus);
    Record();
    Queue(GUIDOf(sDN), 1);
    Drain();
    const auto x = Evaluations();
    ASSERT_EQ(1u, x.size());
    EXPECT_TRUE(x[0].bOK && !x[0].bNoWork);
    EXPECT_EQ((EventNameSet{u"S-1-5-21-9-9-9-1100", u"S-1-5-21-9-9-9-1200"}), x[0].xSIDHistory);
    EXPECT_EQ(513u, x[0].nPrimaryGroupID);
    EXPECT_EQ(1u, m_xLog.Count("Obtained the SID History"));
}

TEST_F(ProcessorDc, PrimaryGroupMembersCountOnce) {
    const std::string sGroup =
        Add("CN=" + qvtest::Unique("qvepgp"), {{"objectClass", {"group"}}, {"groupType", {"-2147483646"}}});
    const std::string sComputer =
        Add("CN=" + qvtest::Unique("qvepc"),
            {{"objectClass", {"computer"}}, {"sAMAccountName", {qvtest::Unique("qvepc") + "$"}}});
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(sGroup, {{vl::adsi::ModOp::Add, "member", {sComputer}}});
              }));
    vl::ds::VLDSObjectInfo xGroup;
    ASSERT_EQ(0, vl::ds::GetObjectInfo(m_xAdminContext, W(sGroup), xGroup, 0x400032));
    const std::string sRID = N(xGroup.GetObjectSid()).substr(N(xGroup.GetObjectSid()).rfind('-') + 1);
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(sComputer, {{vl::adsi::ModOp::Replace, "primaryGroupID", {sRID}}});
              }));
    Record();
    Queue(GUIDOf(sGroup), 2);
    Queue(GUIDOf(sComputer), 3);
    Drain();
    const auto x = Evaluations();
    ASSERT_EQ(2u, x.size());
    EXPECT_EQ(EventNameSet{GUIDOf(sComputer)}, x[0].xMembers);
    EXPECT_EQ(static_cast<std::uint32_t>(std::stoul(sRID)), x[1].nPrimaryGroupID);
}

TEST_F(ProcessorDc, MemberTranslationFailuresDeferButUnknownMembersAreLeftOut) {
    Shared();
    const VLStringWCHAR u1 = GUIDOf(SharedDN("qvepu1")), u2 = GUIDOf(SharedDN("qvepu2"));
    const VLStringWCHAR sGroup = GUIDOf(SharedDN("qvepg1"));
    // "No such object" for every member: the group is processed without them.
    Record([](ProcessorRead e, VLResult r) { return e == ProcessorRead::MemberTranslation ? 15 : r; });
    Queue(sGroup, 2);
    Drain();
    auto x = Evaluations();
    ASSERT_EQ(1u, x.size());
    EXPECT_TRUE(x[0].bOK && x[0].xMembers.empty());
    EXPECT_EQ(3u, m_xLog.Count("Failed to obtain GUID from FDN for a direct group member"));

    // Any other failure keeps the CNE: no member is dropped on a partial read.
    std::atomic<int> nCalls{0};
    Record([&](ProcessorRead e, VLResult r) {
        return e == ProcessorRead::MemberTranslation && nCalls++ == 1 ? 1 : r;
    });
    m_xEvaluated.clear();
    Queue(sGroup, 2);
    StartProcessor(100);
    ASSERT_TRUE(m_xLog.WaitFor("Detected re-try processing"));
    ASSERT_TRUE(Eventually([&] { return m_xGlobals.GetChangeNotifyQueueSize() == 0; }));
    StopProcessor();
    x = Evaluations();
    ASSERT_GE(x.size(), 2u);
    EXPECT_TRUE(!x[0].bOK && x[0].bNoWork);
    EXPECT_EQ((EventNameSet{u1, u2, GUIDOf(SharedDN("qvepu3"))}), x.back().xMembers);
}

TEST_F(ProcessorDc, ALargeGroupAndAStopInsideItsMemberLoop) {
    const std::string sBig = BigGroup();
    const VLStringWCHAR sGroup = GUIDOf(sBig);
    // Every member has its naming link: no translation is asked.
    const std::string root = sBig.substr(sBig.find(',') + 1);
    const std::string sRootKey = root.substr(0, root.find("DC=") - 1);
    for (int i = 0; i < 2500; ++i) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "{33333333-0000-0000-0000-%012d}", i);
        const VLStringWCHAR sKey = W("CN=qvepc" + std::to_string(i) + "," + sRootKey);
        std::ofstream(m_dir / "data/replica/fdn" / N(vl::fs::EncodeFSObjName(sKey) + u".dat")) << sz;
    }
    ASSERT_TRUE(m_xGlobals.SetReplicaIsUsingSymLinks(false));
    // The evaluation is under test: the group's entry is not written.
    Record({}, {}, true);
    Queue(sGroup, 2);
    Drain();
    auto x = Evaluations();
    ASSERT_EQ(1u, x.size());
    EXPECT_EQ(2500u, x[0].xMembers.size());
    for (ProcessorRead e : Reads()) EXPECT_NE(ProcessorRead::MemberTranslation, e);

    // Without the links the loop asks the directory; a stop request there
    // ends the pass and keeps the CNE.
    stdfs::remove_all(m_dir / "data/replica/fdn");
    stdfs::create_directories(m_dir / "data/replica/fdn");
    std::atomic<int> nCalls{0};
    Record(
        [&](ProcessorRead e, VLResult r) {
            if (e == ProcessorRead::MemberTranslation && ++nCalls == 10) m_xProcessor.Terminate();
            return r;
        },
        {}, true);
    m_xEvaluated.clear();
    const std::uint64_t n = Queue(sGroup, 2);
    StartProcessor();
    ASSERT_TRUE(Eventually([&] { return m_xProcessor.IsStopped(); }));
    m_bStarted = false;
    EXPECT_EQ(10, nCalls.load());
    x = Evaluations();
    ASSERT_EQ(1u, x.size());
    EXPECT_FALSE(x[0].bOK);
    EXPECT_EQ(1u, m_xGlobals.GetChangeNotifyQueueSize());
    EXPECT_TRUE(stdfs::exists(CNEFile(n)));
    EXPECT_FALSE(m_xProcessor.HasCriticalFailure());
    EXPECT_TRUE(m_xProcessor.Uninitialize());
}

// --- The replica entry and its links ---------------------------------------------------------

// The entry's passes in both link forms.
class ProcessorDcLinks : public ProcessorDc, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ProcessorDc::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(m_xGlobals.SetReplicaIsUsingSymLinks(GetParam()));
    }
    // The naming link is there in this replica's form and leads to sGUID.
    ::testing::AssertionResult LinkLeadsTo(const char* pszFolder, const std::string& sKey,
                                           const VLStringWCHAR& sGUID) const {
        const stdfs::path p = Link(pszFolder, sKey);
        if (!stdfs::exists(stdfs::symlink_status(p)))
            return ::testing::AssertionFailure() << p << " is missing";
        if (GetParam() != stdfs::is_symlink(p))
            return ::testing::AssertionFailure() << p << (GetParam() ? " is no symlink" : " is a symlink");
        const VLStringWCHAR g = vl::qv::event_monitor::ReadNamingLinkGUID(W(p.string()), GetParam());
        if (g != sGUID) return ::testing::AssertionFailure() << p << " leads to " << N(g);
        return ::testing::AssertionSuccess();
    }
    bool NoLink(const char* pszFolder, const std::string& sKey) const {
        return !stdfs::exists(stdfs::symlink_status(Link(pszFolder, sKey)));
    }
};

TEST_P(ProcessorDcLinks, AUsersEntryAndLinksFollowItUntilItsDeletion) {
    const std::string sName = qvtest::Unique("qvepl");
    const std::string sDN = Add("CN=" + sName, {{"objectClass", {"user"}},
                                                {"sAMAccountName", {sName}},
                                                {"userPrincipalName", {sName + "@" + Dc().domain_dns}}});
    const VLStringWCHAR sGUID = GUIDOf(sDN);
    const stdfs::path replica = m_dir / "data/replica";
    const auto Entry = [&] { return LoadEntry(sGUID); };
    const std::string sKey = FDNKey(sDN);
    Record();
    Queue(sGUID, 1);
    Drain();
    auto e = Entry();
    EXPECT_EQ(W(sDN), e->m_sFDN);
    EXPECT_EQ(513u, e->m_nPrimaryGroupID);
    EXPECT_FALSE(e->m_sSID.empty());
    EXPECT_TRUE(LinkLeadsTo("fdn", sKey, sGUID));
    EXPECT_TRUE(LinkLeadsTo("sam", sName, sGUID));
    EXPECT_TRUE(LinkLeadsTo("sid", N(e->m_sSID), sGUID));
    EXPECT_TRUE(LinkLeadsTo("upn", sName + "@" + Dc().domain_dns, sGUID));
    EXPECT_TRUE(stdfs::exists(replica / "object_types/1" / N(vl::fs::EncodeFSObjName(sGUID) + u".dat")));
    EXPECT_EQ(1u, m_xLog.Count("Saved newly created Partial Replica Entry"));
    const auto Head = [&](int nType) {
        return "<Event><Version>5</Version><Type>" + std::to_string(nType) +
               "</Type><TimeStamp>1700000000</TimeStamp><GUID>" + N(sGUID) +
               "</GUID><ObjectType>1</ObjectType><Class>user</Class>";
    };
    EXPECT_EQ((std::vector<std::string>{Head(1) + "<FDN>" + sDN + "</FDN><CreateTS>" +
                                        std::to_string(e->m_nCreateTS) + "</CreateTS><SAM>" + sName +
                                        "</SAM><SID>" + N(e->m_sSID) + "</SID><SIDHistory/><UACFlags>" +
                                        std::to_string(e->m_nUserAccountControl) + "</UACFlags><UPN>" +
                                        sName + "@" + Dc().domain_dns + "</UPN></Event>"}),
              TakeRecords());

    // A new SAM account name and UPN: their links move, the others stay.
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(
                      sDN,
                      {{vl::adsi::ModOp::Replace, "sAMAccountName", {sName + "x"}},
                       {vl::adsi::ModOp::Replace, "userPrincipalName", {sName + "x@" + Dc().domain_dns}}});
              }));
    Queue(sGUID, 1);
    Drain();
    e = Entry();
    EXPECT_EQ(W(sName + "x"), e->m_sSAMAccountName);
    EXPECT_TRUE(NoLink("sam", sName));
    EXPECT_TRUE(LinkLeadsTo("sam", sName + "x", sGUID));
    EXPECT_TRUE(LinkLeadsTo("upn", sName + "x@" + Dc().domain_dns, sGUID));
    EXPECT_TRUE(LinkLeadsTo("fdn", sKey, sGUID));
    EXPECT_EQ((std::vector<std::string>{Head(3) + "<ObjectFDN>" + sDN + "</ObjectFDN><SAM><Old>" + sName +
                                        "</Old><New>" + sName + "x</New></SAM><UPN><Old>" + sName + "@" +
                                        Dc().domain_dns + "</Old><New>" + sName + "x@" + Dc().domain_dns +
                                        "</New></UPN></Event>"}),
              TakeRecords());
    // Nothing changed: nothing written.
    Queue(sGUID, 1);
    Drain();
    EXPECT_EQ(1u, m_xLog.Count("Saved updated Partial Replica Entry"));
    EXPECT_TRUE(TakeRecords().empty());

    // The deletion: the entry is marked deleted with its last known FDN and
    // the links of its names are gone.
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sDN); }));
    Queue(sGUID, 1);
    Drain();
    e = Entry();
    EXPECT_TRUE(e->m_bIsDeleted);
    EXPECT_EQ(0, vl::CompareWStringNoCase(W(sDN), e->m_sLastKnownFDN)) << N(e->m_sLastKnownFDN);
    EXPECT_EQ(0u, e->m_nPrimaryGroupID);
    EXPECT_EQ(u"", e->m_sUPN);
    EXPECT_TRUE(NoLink("fdn", sKey));
    EXPECT_TRUE(NoLink("sam", sName + "x"));
    EXPECT_EQ((std::vector<std::string>{Head(2) + "<FDN>" + N(e->m_sLastKnownFDN) + "</FDN></Event>"}),
              TakeRecords());
    EXPECT_TRUE(NoLink("upn", sName + "x@" + Dc().domain_dns));
    // A second deletion CNE is ignored.
    Queue(sGUID, 1, true);
    Drain();
    EXPECT_EQ(1u, m_xLog.Count("the Partial Replica Entry is already marked as deleted"));
}

// Membership records from passes: a new group reports its member and its
// manager from its own side, a removed member likewise, and a member deleted
// while still in the group removes itself from the member side.
TEST_F(ProcessorDc, MembershipRecordsFromBothSides) {
    const std::string sUser = qvtest::Unique("qvepmu"), sManager = qvtest::Unique("qvepmm");
    const std::string sGroupName = qvtest::Unique("qvepmg");
    const std::string sUserDN = Add("CN=" + sUser, {{"objectClass", {"user"}}, {"sAMAccountName", {sUser}}});
    const std::string sManagerDN =
        Add("CN=" + sManager, {{"objectClass", {"user"}}, {"sAMAccountName", {sManager}}});
    const VLStringWCHAR sUserGUID = GUIDOf(sUserDN), sManagerGUID = GUIDOf(sManagerDN);
    Queue(sUserGUID, 1);
    Queue(sManagerGUID, 1);
    Drain();
    ASSERT_EQ(2u, TakeRecords().size());
    const auto u = LoadEntry(sUserGUID), m = LoadEntry(sManagerGUID);

    const std::string sGroupDN = Add("CN=" + sGroupName, {{"objectClass", {"group"}},
                                                          {"sAMAccountName", {sGroupName}},
                                                          {"member", {sUserDN}},
                                                          {"managedBy", {sManagerDN}}});
    const VLStringWCHAR sGroupGUID = GUIDOf(sGroupDN);
    Queue(sGroupGUID, 2);
    Drain();
    const auto Head = [&](int nModifyType, const std::string& sFDN) {
        return "<Event><Version>5</Version><Type>5</Type><TimeStamp>1700000000</TimeStamp><GUID>" +
               N(sGroupGUID) + "</GUID><ObjectType>2</ObjectType><Class>group</Class><FDN>" + sFDN +
               "</FDN><ModifyType>" + std::to_string(nModifyType) +
               "</ModifyType><GroupType>2147483650</GroupType>";
    };
    const auto Child = [&](const std::string& sTag, const vl::qv::event_monitor::PartialReplicaEntry& e,
                           const std::string& sFDN, const std::string& sSAM, const std::string& sSID) {
        return "<" + sTag + "><GUID>" + N(e.m_sGUID) + "</GUID><FDN>" + sFDN +
               "</FDN><ObjectType>1</ObjectType>" + "<SAM>" + sSAM + "</SAM><SID>" + sSID + "</SID>";
    };
    auto x = TakeRecords();
    ASSERT_EQ(3u, x.size());
    EXPECT_NE(std::string::npos, x[0].find("<Type>1</Type>"));
    EXPECT_EQ(Head(8, sGroupDN) + Child("GroupMemberAdd", *u, sUserDN, sUser, N(u->m_sSID)) +
                  "<UPN/></GroupMemberAdd></Event>",
              x[1]);
    EXPECT_EQ(Head(64, sGroupDN) + Child("GroupManagerOwnersAdd", *m, sManagerDN, sManager, N(m->m_sSID)) +
                  "<UPN/></GroupManagerOwnersAdd></Event>",
              x[2]);
    // The reverse links the group's save left in the member's entry.
    EXPECT_EQ(EventNameSet{sGroupGUID}, LoadEntry(sUserGUID)->m_setGroups);

    // Removed from the group's side.
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(sGroupDN, {{vl::adsi::ModOp::Delete, "member", {sUserDN}}});
              }));
    Queue(sGroupGUID, 2);
    Drain();
    EXPECT_EQ((std::vector<std::string>{Head(16, sGroupDN) +
                                        Child("GroupMemberRemove", *u, sUserDN, sUser, N(u->m_sSID)) +
                                        "<UPN/></GroupMemberRemove></Event>"}),
              TakeRecords());
    EXPECT_TRUE(LoadEntry(sUserGUID)->m_setGroups.empty());

    // The manager deleted before the group's next CNE: the synthetic remove
    // from its own side (its last known FDN, the SAM and SID it had), then
    // its deletion record; the group's later CNE reports nothing for it.
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sManagerDN); }));
    Queue(sManagerGUID, 1);
    Drain();
    x = TakeRecords();
    ASSERT_EQ(2u, x.size());
    EXPECT_EQ(Head(128, sGroupDN) +
                  Child("GroupManagerOwnersRemove", *m, sManagerDN, sManager, N(m->m_sSID)) +
                  "<UPN/></GroupManagerOwnersRemove></Event>",
              x[0]);
    EXPECT_NE(std::string::npos, x[1].find("<Type>2</Type>"));
    Queue(sGroupGUID, 2);
    Drain();
    EXPECT_TRUE(TakeRecords().empty());
}

// A change the replica never saw: the engine put a member back (or took one
// out) and someone undid it within one poll, so the group compares equal with
// its entry. Each member the group's row reports changed is reported all the
// same, as the directory shows it now; the entry keeps the members read, and
// a changed member the directory no longer knows is passed over.
TEST_F(ProcessorDc, AChangedMemberTheReplicaNeverSawIsReportedAsTheDirectoryShowsIt) {
    const std::string sOut = qvtest::Unique("qvepxo"), sIn = qvtest::Unique("qvepxi");
    const std::string sGone = qvtest::Unique("qvepxd"), sGroupName = qvtest::Unique("qvepxg");
    const std::string sOutDN = Add("CN=" + sOut, {{"objectClass", {"user"}}, {"sAMAccountName", {sOut}}});
    const std::string sInDN = Add("CN=" + sIn, {{"objectClass", {"user"}}, {"sAMAccountName", {sIn}}});
    const std::string sGoneDN = Add("CN=" + sGone, {{"objectClass", {"user"}}, {"sAMAccountName", {sGone}}});
    const std::string sGroupDN =
        Add("CN=" + sGroupName,
            {{"objectClass", {"group"}}, {"sAMAccountName", {sGroupName}}, {"member", {sInDN}}});
    const VLStringWCHAR sOutGUID = GUIDOf(sOutDN), sInGUID = GUIDOf(sInDN), sGroupGUID = GUIDOf(sGroupDN);
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sGoneDN); }));
    Queue(sOutGUID, 1);
    Queue(sInGUID, 1);
    Queue(sGroupGUID, 2);
    Drain();
    ASSERT_EQ(4u, TakeRecords().size());  // two creations, the group's and its member's
    const auto o = LoadEntry(sOutGUID), i = LoadEntry(sInGUID);

    Queue(sGroupGUID, 2, false, false, {}, {W(sOutDN), W(sInDN), W(sGoneDN)});
    Drain();
    const auto Record = [&](int nModifyType, const std::string& sTag,
                            const vl::qv::event_monitor::PartialReplicaEntry& e, const std::string& sFDN,
                            const std::string& sSAM) {
        return "<Event><Version>5</Version><Type>5</Type><TimeStamp>1700000000</TimeStamp><GUID>" +
               N(sGroupGUID) + "</GUID><ObjectType>2</ObjectType><Class>group</Class><FDN>" + sGroupDN +
               "</FDN><ModifyType>" + std::to_string(nModifyType) +
               "</ModifyType><GroupType>2147483650</GroupType><" + sTag + "><GUID>" + N(e.m_sGUID) +
               "</GUID><FDN>" + sFDN + "</FDN><ObjectType>1</ObjectType><SAM>" + sSAM + "</SAM><SID>" +
               N(e.m_sSID) + "</SID><UPN/></" + sTag + "></Event>";
    };
    EXPECT_EQ((std::vector<std::string>{Record(8, "GroupMemberAdd", *i, sInDN, sIn),
                                        Record(16, "GroupMemberRemove", *o, sOutDN, sOut)}),
              TakeRecords());
    EXPECT_EQ(EventNameSet{sInGUID}, LoadEntry(sGroupGUID)->m_setDirectMembers);
    EXPECT_EQ(EventNameSet{sGroupGUID}, LoadEntry(sInGUID)->m_setGroups);
    EXPECT_TRUE(LoadEntry(sOutGUID)->m_setGroups.empty());

    // With no changed member the group's entry shows nothing.
    Queue(sGroupGUID, 2);
    Drain();
    EXPECT_TRUE(TakeRecords().empty());
}

// A crash after a deleted user's entry is saved, before its membership links
// go (the save throws there: the thread ends as in a crash), leaves the
// links; the restarted processor finishes their removal, and the deletion's
// records are queued once.
TEST_F(ProcessorDc, ACrashBeforeADeletedEntrysLinksGoIsFinishedLater) {
    const std::string sUser = qvtest::Unique("qvepcu"), sGroupName = qvtest::Unique("qvepcg");
    const std::string sUserDN = Add("CN=" + sUser, {{"objectClass", {"user"}}, {"sAMAccountName", {sUser}}});
    const std::string sGroupDN = Add("CN=" + sGroupName, {{"objectClass", {"group"}},
                                                          {"sAMAccountName", {sGroupName}},
                                                          {"member", {sUserDN}},
                                                          {"managedBy", {sUserDN}}});
    const VLStringWCHAR sUserGUID = GUIDOf(sUserDN), sGroupGUID = GUIDOf(sGroupDN);
    Queue(sUserGUID, 1);
    Queue(sGroupGUID, 2);
    Drain();
    ASSERT_EQ(4u, TakeRecords().size());
    ASSERT_EQ(EventNameSet{sGroupGUID}, LoadEntry(sUserGUID)->m_setGroups);

    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sUserDN); }));
    Queue(sUserGUID, 1, true);
    std::vector<std::string> xKeys;
    const auto Run = [&](bool bCrash) {
        PartialReplicaEntry::s_xTestHooks.fnPoint = [bCrash](const char* psz, const PartialReplicaEntry& e) {
            if (bCrash && e.m_bIsDeleted && std::string(psz) == "entry-written")
                throw std::runtime_error("crash");
        };
        EventGlobals g;
        EventProcessor p;
        Restart(g, p);
        if (!bCrash) {
            EXPECT_TRUE(Eventually([&] { return g.GetChangeNotifyQueueSize() == 0; }));
            p.Terminate();
        }
        EXPECT_TRUE(Eventually([&] { return p.IsStopped(); }));
        EXPECT_EQ(bCrash, p.HasCriticalFailure());
        p.Uninitialize();
        p.DetachLogger();
        PartialReplicaEntry::s_xTestHooks = {};
        for (const std::string& r : TakeRecords(g)) {
            const auto Value = [&](const std::string& sTag) {
                const auto n = r.find("<" + sTag + ">");
                if (n == std::string::npos) return std::string();
                const auto b = n + sTag.size() + 2;
                return r.substr(b, r.find('<', b) - b);
            };
            xKeys.push_back(Value("Type") + "/" + Value("ModifyType"));
        }
    };
    Run(true);
    ASSERT_TRUE(LoadEntry(sUserGUID)->m_bIsDeleted);
    ASSERT_EQ(EventNameSet{sGroupGUID}, LoadEntry(sUserGUID)->m_setGroups) << "the links are still there";
    Run(false);
    const auto u = LoadEntry(sUserGUID), g = LoadEntry(sGroupGUID);
    EXPECT_TRUE(u->m_setGroups.empty());
    EXPECT_TRUE(u->m_setManagedObjects.empty());
    EXPECT_TRUE(g->m_setDirectMembers.empty());
    EXPECT_TRUE(g->m_setManagers.empty());
    std::sort(xKeys.begin(), xKeys.end());
    EXPECT_EQ((std::vector<std::string>{"2/", "5/128", "5/16"}), xKeys);
}

// A table of directory changes, each followed by the CNEs DirSync queues for
// it, and the records they give in queue order ("Type/ModifyType:object>
// child", the objects by their labels; member records of one group and kind
// in any order): nested groups, a manager change, the rename fan-out to the
// groups, a group renamed and moved in one change, UAC and group type, a
// primary group, a computer in Domain Computers, a deleted group and an OU
// deleted with its contents.
TEST_F(ProcessorDc, ATableOfDirectoryChangesGivesItsRecords) {
    std::map<std::string, std::string> xDN;    // label -> DN
    std::map<std::string, std::string> xName;  // GUID -> label
    const auto Make = [&](const std::string& sLabel, const std::string& sRDN, vl::adsi::AttributeMap x) {
        xDN[sLabel] = Add(sRDN, std::move(x));
        xName[N(GUIDOf(xDN[sLabel]))] = sLabel;
    };
    const auto NewUser = [&](const std::string& sLabel) {
        const std::string s = qvtest::Unique(("qvt" + sLabel).c_str());
        Make(
            sLabel, "CN=" + s,
            {{"objectClass", {"user"}}, {"sAMAccountName", {s}}, {"userPrincipalName", {s + "@qvtest.lan"}}});
    };
    const auto NewGroup = [&](const std::string& sLabel, vl::adsi::AttributeMap x = {}) {
        const std::string s = qvtest::Unique(("qvt" + sLabel).c_str());
        x["objectClass"] = {"group"};
        x["sAMAccountName"] = {s};
        Make(sLabel, "CN=" + s, std::move(x));
    };
    const auto Modify = [&](const std::string& sLabel, vl::adsi::ModOp eOp, const std::string& sAttribute,
                            const std::string& sValue) {
        ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(xDN[sLabel], {{eOp, sAttribute, {sValue}}});
                  }))
            << sLabel << " " << sAttribute;
    };
    const auto Key = [&](const std::string& s) {
        const auto Value = [&](const std::string& sTag, std::size_t nFrom = 0) {
            const auto n = s.find("<" + sTag + ">", nFrom);
            if (n == std::string::npos) return std::string();
            const auto b = n + sTag.size() + 2;
            return s.substr(b, s.find('<', b) - b);
        };
        const auto Label = [&](const std::string& sGUID) {
            return xName.count(sGUID) ? xName[sGUID] : sGUID.empty() ? "" : "?";
        };
        const std::string sChild = Value("GUID", s.find("<GUID>") + 1);
        return Value("Type") + "/" + Value("ModifyType") + ":" + Label(Value("GUID")) +
               (sChild.empty() ? "" : ">" + Label(sChild));
    };
    // Member records of one group and kind in GUID order, which the table
    // cannot know: each run of them sorted.
    const auto Canonical = [](std::vector<std::string> x) {
        for (std::size_t i = 0; i < x.size();) {
            const std::string sRun = x[i].substr(0, x[i].find('>'));
            std::size_t j = i;
            while (j < x.size() && x[j].substr(0, x[j].find('>')) == sRun) ++j;
            std::sort(x.begin() + static_cast<std::ptrdiff_t>(i), x.begin() + static_cast<std::ptrdiff_t>(j));
            i = j;
        }
        return x;
    };
    const std::string sDomainComputers = "CN=Domain Computers,CN=Users," + Dc().base_dn;
    xName[N(GUIDOf(sDomainComputers))] = "DC";
    xDN["DC"] = sDomainComputers;
    std::map<std::string, std::string> xRecord;  // the last record of each key, for byte checks

    struct Row {
        const char* pszChange;
        std::function<void()> fnChange;
        std::vector<std::pair<std::string, EventNameSet>> xQueue;  // label, hints
        std::vector<std::string> xExpected;
    };
    const std::string sT2 = Add("OU=" + qvtest::Unique("qvept2"), {{"objectClass", {"organizationalUnit"}}});
    const std::vector<Row> xRows = {
        {"three users",
         [&] {
             for (const char* p : {"alice", "bob", "carol"}) NewUser(p);
         },
         {{"alice", {}}, {"bob", {}}, {"carol", {}}},
         {"1/:alice", "1/:bob", "1/:carol"}},
        {"a global security group with two members and a manager",
         [&] {
             NewGroup("g1", {{"groupType", {"-2147483646"}},
                             {"member", {xDN["alice"], xDN["carol"]}},
                             {"managedBy", {xDN["alice"]}}});
         },
         {{"g1", {}}},
         {"1/:g1", "5/8:g1>alice", "5/8:g1>carol", "5/64:g1>alice"}},
        {"a new group added to the first",
         [&] {
             NewGroup("g2", {{"groupType", {"-2147483646"}}});
             Modify("g1", vl::adsi::ModOp::Add, "member", xDN["g2"]);
         },
         {{"g2", {}}, {"g1", {}}},
         {"1/:g2", "5/8:g1>g2"}},
        {"the manager changed from alice to bob",
         [&] { Modify("g1", vl::adsi::ModOp::Replace, "managedBy", xDN["bob"]); },
         {{"g1", {}}},
         {"5/64:g1>bob", "5/128:g1>alice"}},
        {"g1 made carol's primary group: nothing changes",
         [&] {
             vl::ds::VLDSObjectInfo x;
             ASSERT_EQ(0, vl::ds::GetObjectInfo(m_xAdminContext, W(xDN["g1"]), x, 0x400032));
             const std::string sSID = N(x.GetObjectSid());
             Modify("carol", vl::adsi::ModOp::Replace, "primaryGroupID", sSID.substr(sSID.rfind('-') + 1));
         },
         {{"carol", {}}, {"g1", {}}},
         {}},
        {"alice renamed: her group hears of it",
         [&] {
             const std::string sRDN = "CN=" + qvtest::Unique("qvt2alice");
             ASSERT_EQ("", qvtest::RenameObject(Dc(), xDN["alice"], sRDN));
             xDN["alice"] = sRDN + "," + m_sOU;
         },
         {{"alice", {}}},
         {"3/:alice", "5/32:g1>alice"}},
        {"bob's account name changed: the group he manages hears of it",
         [&] { Modify("bob", vl::adsi::ModOp::Replace, "sAMAccountName", qvtest::Unique("qvt2bob")); },
         {{"bob", {}}},
         {"3/:bob", "5/256:g1>bob"}},
        {"g2 renamed and moved in one change",
         [&] {
             const std::string sRDN = "CN=" + qvtest::Unique("qvt2g2");
             ASSERT_EQ("", qvtest::RenameObject(Dc(), xDN["g2"], sRDN, sT2));
             xDN["g2"] = sRDN + "," + sT2;
         },
         {{"g2", {}}},
         {"3/:g2", "5/32:g1>g2", "4/:g2"}},
        {"bob's UAC and a new group's type changed",
         [&] {
             NewGroup("g3", {{"groupType", {"-2147483646"}}});
             const auto x = ReadAttribute(xDN["bob"], "userAccountControl");
             ASSERT_FALSE(x.empty());
             Modify("bob", vl::adsi::ModOp::Replace, "userAccountControl",
                    std::to_string(std::stoul(x.front()) ^ 0x10000u));
         },
         {{"bob", {}}, {"g3", {}}},
         {"5/512:bob", "1/:g3"}},
        {"g3 from global to universal",
         [&] { Modify("g3", vl::adsi::ModOp::Replace, "groupType", "-2147483640"); },
         {{"g3", {}}},
         {"5/4:g3"}},
        {"alice's description (a listed attribute)",
         [&] { Modify("alice", vl::adsi::ModOp::Replace, "description", "x"); },
         {{"alice", {u"description"}}},
         {"5/1024:alice"}},
        {"Domain Computers taken in, then a new computer",
         [&] {
             const std::string s = qvtest::Unique("qvtpc");
             Make("pc1", "CN=" + s, {{"objectClass", {"computer"}}, {"sAMAccountName", {s + "$"}}});
         },
         {{"DC", {}}, {"pc1", {}}},
         {"1/:DC", "1/:pc1", "5/8:DC>pc1"}},
        {"alice added to g2",
         [&] { Modify("g2", vl::adsi::ModOp::Add, "member", xDN["alice"]); },
         {{"g2", {}}},
         {"5/8:g2>alice"}},
        // DirSync's row of a deletion always carries parentGUID: a deleted
        // object yields its deletion records and no attribute change.
        {"g2 deleted: its member and its group are told once each",
         [&] { ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(xDN["g2"]); })); },
         {{"g2", {u"parentGUID"}}},
         {"5/16:g2>alice", "5/16:g1>g2", "2/:g2"}},
        {"dave in an OU of his own",
         [&] {
             xDN["ou"] = Add("OU=" + qvtest::Unique("qvtou"), {{"objectClass", {"organizationalUnit"}}});
             const std::string s = qvtest::Unique("qvtdave");
             xDN["dave"] = "CN=" + s + "," + xDN["ou"];
             ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                           return c.Add(xDN["dave"], {{"objectClass", {"user"}}, {"sAMAccountName", {s}}});
                       }));
             xName[N(GUIDOf(xDN["dave"]))] = "dave";
         },
         {{"dave", {}}},
         {"1/:dave"}},
        {"OU and contents deleted: dave named by the FDN he had",
         [&] { ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(xDN["ou"], true); })); },
         {{"dave", {u"parentGUID"}}},
         {"2/:dave"}},
    };
    for (const Row& r : xRows) {
        SCOPED_TRACE(r.pszChange);
        r.fnChange();
        if (HasFatalFailure()) return;
        for (const auto& [sLabel, xHints] : r.xQueue) {
            std::string sGUID;
            for (const auto& [g, l] : xName)
                if (l == sLabel) sGUID = g;
            const bool bDeleted = std::string(r.pszChange).find("deleted:") != std::string::npos;
            const std::uint32_t eType = sLabel == "pc1" ? 3 : sLabel[0] == 'g' || sLabel == "DC" ? 2 : 1;
            Queue(W(sGUID), eType, bDeleted, false, xHints);
        }
        Drain();
        std::vector<std::string> xKeys;
        for (const std::string& s : TakeRecords()) {
            xKeys.push_back(Key(s));
            xRecord[xKeys.back()] = s;
        }
        EXPECT_EQ(Canonical(r.xExpected), Canonical(xKeys));
    }
    // The group-side child of a group: ObjectType 2, an empty UPN, no GroupType.
    const std::string& sNested = xRecord["5/8:g1>g2"];
    EXPECT_NE(std::string::npos, sNested.find("<ObjectType>2</ObjectType><SAM>")) << sNested;
    EXPECT_NE(std::string::npos, sNested.find("<UPN/></GroupMemberAdd></Event>")) << sNested;
    // The member-side rename of a group ends with its GroupType; the move
    // record carries GroupType once.
    EXPECT_NE(std::string::npos,
              xRecord["5/32:g1>g2"].find("<GroupType>2147483650</GroupType></GroupMemberRename>"));
    const std::string& sMove = xRecord["4/:g2"];
    EXPECT_EQ(sMove.find("<GroupType>"), sMove.rfind("<GroupType>")) << sMove;
    EXPECT_NE(std::string::npos,
              xRecord["5/4:g3"].find("<GroupType><Old>2147483650</Old><New>2147483656</New></GroupType>"));
    // A computer's child: ObjectType 3, its account name, no UPN.
    const std::string& sComputer = xRecord["5/8:DC>pc1"];
    EXPECT_NE(std::string::npos, sComputer.find("<ObjectType>3</ObjectType><SAM>")) << sComputer;
    EXPECT_EQ(std::string::npos, sComputer.find("<UPN")) << sComputer;
    // The deleted group's own remove names it by its last known FDN.
    EXPECT_NE(std::string::npos, xRecord["5/16:g2>alice"].find("<FDN>CN=qvt2g2")) << xRecord["5/16:g2>alice"];
    // A child of a deleted OU keeps the FDN it had, not one below the OU's tombstone.
    EXPECT_NE(std::string::npos, xRecord["2/:dave"].find("<FDN>" + xDN["dave"] + "</FDN>"))
        << xRecord["2/:dave"];
}

// The second of a new group's three records finds no number: it and the
// rest are lost, the pass fails, the CNE stays queued with its pending change record and the primary thread
// ends critically; the restarted monitor's first pass of the same CNE finds
// the entry up to date and still queues the group's records.
TEST_F(ProcessorDc, ALostRecordHoldsTheCNEUntilTheRestartQueuesItsRecords) {
    const std::string sUser = qvtest::Unique("qveplu"), sGroupName = qvtest::Unique("qveplg");
    const std::string sUserDN = Add("CN=" + sUser, {{"objectClass", {"user"}}, {"sAMAccountName", {sUser}}});
    Queue(GUIDOf(sUserDN), 1);
    Drain();
    ASSERT_EQ(1u, TakeRecords().size());
    const std::string sGroupDN = Add("CN=" + sGroupName, {{"objectClass", {"group"}},
                                                          {"sAMAccountName", {sGroupName}},
                                                          {"member", {sUserDN}},
                                                          {"managedBy", {sUserDN}}});
    const VLStringWCHAR sGroupGUID = GUIDOf(sGroupDN);
    const std::uint64_t nCNE = Queue(sGroupGUID, 2);
    const stdfs::path xMark = m_dir / "data/state/event_record_sequence_high_water_mark.dat";
    const stdfs::path xPending = m_dir / "data/state/pending_change.dat";

    // Restarted with two numbers left: the member add gets all ones.
    {
        std::ofstream(xMark, std::ios::trunc) << "18446744073709551613";
        EventGlobals g;
        EventProcessor p;
        Restart(g, p);
        EXPECT_TRUE(Eventually([&] { return p.IsStopped(); }));
        EXPECT_TRUE(p.HasCriticalFailure());
        p.Uninitialize();
        p.DetachLogger();
        const std::string sLost =
            "EP:  Lost an object modification [Group Member Add] event, CNE Sequence # = " +
            std::to_string(nCNE);
        EXPECT_TRUE(m_xLog.WaitFor(sLost));
        EXPECT_EQ(1u, m_xLog.Count(sLost));
        EXPECT_EQ(1u, m_xLog.Count("EP:  Lost an object modification [Group Manager Add] event"));
        EXPECT_EQ(1u, g.GetChangeNotifyQueueSize());
        EXPECT_TRUE(stdfs::exists(CNEFile(nCNE)));
        EXPECT_TRUE(stdfs::exists(xPending));
        const auto x = TakeRecords(g);
        ASSERT_EQ(1u, x.size());
        EXPECT_NE(std::string::npos, x[0].find("<Type>1</Type>"));
        EXPECT_TRUE(LoadEntry(sGroupGUID)->m_setDirectMembers.size() == 1) << "the entry was saved";
    }

    // Restarted with numbers free again.
    std::ofstream(xMark, std::ios::trunc) << "1";
    const std::size_t nWaits = m_xLog.Count("Primary Thread will wait");
    EventGlobals g;
    EventProcessor p;
    Restart(g, p);
    EXPECT_TRUE(Eventually([&] { return g.GetChangeNotifyQueueSize() == 0; }));
    EXPECT_TRUE(m_xLog.WaitFor("Primary Thread will wait", nWaits + 1));
    p.Terminate();
    EXPECT_TRUE(Eventually([&] { return p.IsStopped(); }));
    p.Uninitialize();
    p.DetachLogger();
    EXPECT_FALSE(p.HasCriticalFailure());
    EXPECT_FALSE(stdfs::exists(xPending));
    const auto x = TakeRecords(g);
    ASSERT_EQ(3u, x.size());
    EXPECT_NE(std::string::npos, x[0].find("<Type>1</Type>"));
    EXPECT_NE(std::string::npos, x[1].find("<ModifyType>8</ModifyType>"));
    EXPECT_NE(std::string::npos, x[1].find("<SAM>" + sUser + "</SAM>"));
    EXPECT_NE(std::string::npos, x[2].find("<ModifyType>64</ModifyType>"));
}

// A rename, a move and the restore of a deleted user, each on a user of its
// own, all three in each pass.
TEST_P(ProcessorDcLinks, RenameMoveAndRestoreAreFollowed) {
    const std::string sTarget =
        Add("OU=" + qvtest::Unique("qvepto"), {{"objectClass", {"organizationalUnit"}}});
    struct User {
        std::string sName, sDN;
        VLStringWCHAR sGUID;
    };
    User r, m, d;
    for (User* p : {&r, &m, &d}) {
        p->sName = qvtest::Unique("qvepx");
        p->sDN = Add("CN=" + p->sName, {{"objectClass", {"user"}}, {"sAMAccountName", {p->sName}}});
        p->sGUID = GUIDOf(p->sDN);
    }
    Record();
    for (const User* p : {&r, &m, &d}) Queue(p->sGUID, 1);
    Drain();
    for (const User* p : {&r, &m, &d}) {
        EXPECT_EQ(W(p->sDN), LoadEntry(p->sGUID)->m_sFDN);
        EXPECT_TRUE(LinkLeadsTo("fdn", FDNKey(p->sDN), p->sGUID));
    }
    TakeRecords();

    // Renamed in place, moved under its old name, deleted.
    const std::string sRenamed = "CN=" + r.sName + "r," + m_sOU;
    const std::string sMoved = "CN=" + m.sName + "," + sTarget;
    ASSERT_EQ("", qvtest::RenameObject(Dc(), r.sDN, "CN=" + r.sName + "r"));
    ASSERT_EQ("", qvtest::RenameObject(Dc(), m.sDN, "CN=" + m.sName, sTarget));
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(d.sDN); }));
    for (const User* p : {&r, &m, &d}) Queue(p->sGUID, 1);
    Drain();
    for (const auto& [pxUser, sNew] : {std::pair{&r, sRenamed}, std::pair{&m, sMoved}}) {
        const auto e = LoadEntry(pxUser->sGUID);
        EXPECT_EQ(0, vl::CompareWStringNoCase(W(sNew), e->m_sFDN)) << N(e->m_sFDN);
        EXPECT_FALSE(e->m_bIsDeleted);
        // The FDN link follows; the SAM link stays.
        EXPECT_TRUE(NoLink("fdn", FDNKey(pxUser->sDN))) << sNew;
        EXPECT_TRUE(LinkLeadsTo("fdn", FDNKey(N(e->m_sFDN)), pxUser->sGUID));
        EXPECT_TRUE(LinkLeadsTo("sam", pxUser->sName, pxUser->sGUID));
    }
    // The two new FDNs and the deletion mark.
    EXPECT_EQ(3u, m_xLog.Count("Saved updated Partial Replica Entry"));
    EXPECT_TRUE(LoadEntry(d.sGUID)->m_bIsDeleted);
    EXPECT_TRUE(NoLink("sam", d.sName));
    // The flags, as the records tell them: a rename only, a move only, a
    // deletion, in the queue's order.
    const auto Lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    const std::vector<std::string> xRecords = TakeRecords();
    ASSERT_EQ(3u, xRecords.size());
    const std::string sFDNPair[] = {
        "<fdn><old>" + Lower(r.sDN) + "</old><new>" + Lower(sRenamed) + "</new></fdn>",
        "<fdn><old>" + Lower(m.sDN) + "</old><new>" + Lower(sMoved) + "</new></fdn>"};
    EXPECT_NE(std::string::npos, xRecords[0].find("<Type>3</Type><TimeStamp>1700000000</TimeStamp><GUID>" +
                                                  N(r.sGUID) + "</GUID>"))
        << xRecords[0];
    EXPECT_NE(std::string::npos, Lower(xRecords[0]).find(sFDNPair[0])) << xRecords[0];
    EXPECT_NE(std::string::npos, xRecords[1].find("<Type>4</Type><TimeStamp>1700000000</TimeStamp><GUID>" +
                                                  N(m.sGUID) + "</GUID>"))
        << xRecords[1];
    EXPECT_NE(std::string::npos, Lower(xRecords[1]).find(sFDNPair[1])) << xRecords[1];
    EXPECT_NE(std::string::npos, xRecords[2].find("<Type>2</Type><TimeStamp>1700000000</TimeStamp><GUID>" +
                                                  N(d.sGUID) + "</GUID>"))
        << xRecords[2];

    // The deleted user restored where it was: its marked entry is discarded
    // and made anew, with its links, and its creation says so.
    ASSERT_EQ("", qvtest::RestoreObject(Dc(), N(d.sGUID), d.sDN));
    Queue(d.sGUID, 1);
    Drain();
    EXPECT_EQ(1u, m_xLog.Count("Re-animation of a deleted object has occurred."));
    const auto e = LoadEntry(d.sGUID);
    EXPECT_FALSE(e->m_bIsDeleted);
    EXPECT_EQ(0, vl::CompareWStringNoCase(W(d.sDN), e->m_sFDN)) << N(e->m_sFDN);
    EXPECT_EQ(W(d.sName), e->m_sSAMAccountName);
    EXPECT_FALSE(e->m_sSID.empty());
    EXPECT_TRUE(LinkLeadsTo("fdn", FDNKey(d.sDN), d.sGUID));
    EXPECT_TRUE(LinkLeadsTo("sam", d.sName, d.sGUID));
    EXPECT_TRUE(LinkLeadsTo("sid", N(e->m_sSID), d.sGUID));
    const std::vector<std::string> xRestored = TakeRecords();
    ASSERT_EQ(1u, xRestored.size());
    EXPECT_NE(std::string::npos, xRestored[0].find("<Type>1</Type>")) << xRestored[0];
    EXPECT_NE(std::string::npos, xRestored[0].find("<ReAnimate>1</ReAnimate>")) << xRestored[0];
}

INSTANTIATE_TEST_SUITE_P(LinkForms, ProcessorDcLinks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& x) {
                             return x.param ? "SymLinks" : "LinkFiles";
                         });

}  // namespace

// --- Replica build and partial rebuild --------------------------------------------

class ProcessorBuild : public ProcessorDc {
protected:
    bool HasPlaceholder(const char* sFolder, const VLStringWCHAR& sGUID) const {
        return stdfs::exists(m_dir / "data/replica/object_types" / sFolder /
                             N(vl::fs::EncodeFSObjName(sGUID) + u".dat"));
    }
    bool HasEntry(const VLStringWCHAR& sGUID) const {
        return stdfs::exists(m_dir / "data/replica/guid" / N(vl::fs::EncodeFSObjName(sGUID) + u".dat"));
    }
    // Every object type the filter has no include list for gets one that
    // names no object: only what the test includes is built, not the
    // domain's own objects nor those of other tests.
    static void IncludeNothingElse(vl::qv::event_monitor::EventMonitorFilter& xFilter) {
        int n = 0;
        for (std::uint32_t eType : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
            ++n;
            if (xFilter.HasIncludedObjectsOfType(eType)) continue;
            char sz[64];
            std::snprintf(sz, sizeof sz, "{0BADC0DE-0000-0000-0000-0000000000%02d}", n);
            EXPECT_TRUE(xFilter.AddIncludedObject(W(sz), eType));
        }
    }
    // Users of this test's OU and the GUIDs of them.
    std::vector<VLStringWCHAR> Users(std::initializer_list<const char*> xNames) {
        std::vector<VLStringWCHAR> x;
        for (const char* psz : xNames) {
            x.push_back(GUIDOf(
                Add(std::string("CN=") + psz, {{"objectClass", {"user"}}, {"sAMAccountName", {psz}}})));
        }
        return x;
    }
    // The processor running with no build to do, then a new filter that
    // includes the users: a partial rebuild of them.
    void RebuildUsers(const std::vector<VLStringWCHAR>& xUsers) {
        StartProcessor(100);
        ASSERT_TRUE(m_xLog.WaitFor("Going back to sleep..."));
        vl::qv::event_monitor::EventMonitorFilter xFilter;
        for (const VLStringWCHAR& g : xUsers) ASSERT_TRUE(xFilter.AddIncludedObject(g, 1));
        ASSERT_TRUE(m_xGlobals.m_xConfig.SetEventMonitorFilter(xFilter, 100));
    }
};

TEST_F(ProcessorBuild, AFullBuildThenAPartialRebuildLeaveTheFilteredObjects) {
    Record();
    const std::string sU1 = Add("CN=qvbu1", {{"objectClass", {"user"}}, {"sAMAccountName", {"qvbu1"}}});
    const std::string sU2 = Add("CN=qvbu2", {{"objectClass", {"user"}}, {"sAMAccountName", {"qvbu2"}}});
    const std::string sG =
        Add("CN=qvbg1", {{"objectClass", {"group"}}, {"sAMAccountName", {"qvbg1"}}, {"member", {sU1}}});
    const VLStringWCHAR gU1 = GUIDOf(sU1), gU2 = GUIDOf(sU2), gG = GUIDOf(sG), gOU = GUIDOf(m_sOU);
    const VLStringWCHAR gUnknown = u"{0BADC0DE-0000-0000-0000-000000000001}";
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    ASSERT_TRUE(xFilter.AddIncludedObject(gU1, 1));
    ASSERT_TRUE(xFilter.AddIncludedObject(gG, 2));
    ASSERT_TRUE(xFilter.AddIncludedObject(gOU, 7));
    ASSERT_TRUE(xFilter.AddIncludedObject(gUnknown, 3));  // no such computer: no computer of the domain
    IncludeNothingElse(xFilter);
    ASSERT_TRUE(m_xGlobals.m_xConfig.SetEventMonitorFilter(xFilter, 100));
    ASSERT_TRUE(m_xGlobals.SetReplicaUpgradeRequired(true));

    StartProcessor(100);
    ASSERT_TRUE(m_xLog.WaitFor("EP:  Build of Partial Replica completed successfully.", 1, 60));
    ASSERT_TRUE(m_xLog.WaitFor("Going back to sleep..."));
    EXPECT_FALSE(m_xGlobals.GetReplicaRebuildRequired());
    for (const VLStringWCHAR& g : {gU1, gG, gOU}) EXPECT_TRUE(HasEntry(g)) << N(g);
    EXPECT_TRUE(HasPlaceholder("1", gU1));
    EXPECT_TRUE(HasPlaceholder("2", gG));
    EXPECT_TRUE(HasPlaceholder("containers", gOU));
    EXPECT_FALSE(HasEntry(gU2));
    EXPECT_TRUE(!stdfs::exists(m_dir / "data/replica/object_types/3") ||
                stdfs::is_empty(m_dir / "data/replica/object_types/3"));
    EXPECT_EQ(1u, m_xLog.Count("Failed to get object information for object, GUID = \"" + N(gUnknown)));
    // No event records: every temporary CNE is a non-event one.
    EXPECT_EQ(0u, m_xGlobals.GetChangeNotifyQueueSize());
    const std::size_t nPhases = m_xLog.Count("finished processing");
    EXPECT_EQ(4u, nPhases);
    // Three temporary CNEs: three workers of the pool's 50.
    EXPECT_EQ(1u, m_xLog.Count("waiting for 3 worker threads to spin-up"));

    // The user include list now names the second user: it is built, the
    // first one purged; the rest stays.
    vl::qv::event_monitor::EventMonitorFilter xNew;
    ASSERT_TRUE(xNew.AddIncludedObject(gU2, 1));
    ASSERT_TRUE(xNew.AddIncludedObject(u"{00000000-0000-0000-0000-000000000000}", 1));
    ASSERT_TRUE(xNew.AddIncludedObject(gG, 2));
    ASSERT_TRUE(xNew.AddIncludedObject(gOU, 7));
    ASSERT_TRUE(xNew.AddIncludedObject(gU1, 4));  // a user under a container type
    const VLStringWCHAR gU3 =
        GUIDOf(Add("CN=qvbu3", {{"objectClass", {"user"}}, {"sAMAccountName", {"qvbu3"}}}));
    ASSERT_TRUE(xNew.AddIncludedObject(gU3, 1));
    xNew.ExcludeMap()[1].insert(gU3);  // included and excluded
    ASSERT_TRUE(m_xGlobals.m_xConfig.SetEventMonitorFilter(xNew, 200));
    ASSERT_TRUE(m_xLog.WaitFor("EP:  Partial Rebuild of Partial Replica completed successfully.", 1, 60));
    EXPECT_TRUE(HasEntry(gU2));
    EXPECT_TRUE(HasPlaceholder("1", gU2));
    EXPECT_FALSE(HasEntry(gU1));
    EXPECT_FALSE(HasPlaceholder("1", gU1));
    EXPECT_TRUE(HasEntry(gG));
    EXPECT_TRUE(HasEntry(gOU));
    EXPECT_EQ(1u, m_xLog.Count("Object is not a container type, FDN = \"" + sU1));
    // Included and excluded: its temporary CNE is made with the Warning, and
    // the worker's filter step, where exclusion wins, passes it by.
    EXPECT_EQ(1u, m_xLog.Count("User object with GUID = \"" + N(gU3) +
                               "\" is specified for both inclusion & exclusion.  It will be included."));
    EXPECT_EQ(1u,
              m_xLog.Count("EP:  Event Monitor Filter processing has resulted in skipping this object, CNE "
                           "Sequence # = 0, GUID = \"" +
                           N(gU3)));
    EXPECT_FALSE(HasEntry(gU3));
    EXPECT_EQ(0, xNew.Compare(m_xProcessor.m_xEventMonitorFilter));
}

TEST_F(ProcessorBuild, AFailedSearchFailsTheBuildAndItRunsAgain) {
    std::atomic<int> nSearches{0};
    ProcessorTestHooks x;
    x.fnRebuildSearch = [&](std::uint32_t, VLResult r) { return ++nSearches == 1 ? VLResult{8} : r; };
    vl::qv::event_monitor::SetProcessorTestHooks(x);
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    IncludeNothingElse(xFilter);
    ASSERT_TRUE(m_xGlobals.m_xConfig.SetEventMonitorFilter(xFilter, 100));
    ASSERT_TRUE(m_xGlobals.SetReplicaUpgradeRequired(true));
    StartProcessor(100);
    ASSERT_TRUE(m_xLog.WaitFor("EP:  Build of Partial Replica completed successfully.", 1, 60));
    EXPECT_EQ(1u, m_xLog.Count("Failed to enumerate container objects, Result = 8."));
    EXPECT_EQ(1u, m_xLog.Count("EP:  Build of Partial Replica failed"));
    EXPECT_FALSE(m_xGlobals.GetReplicaRebuildRequired());
    // No object the filter names exists: no temporary CNE, one worker, four
    // empty phases, and the cleared mark is on disk.
    EXPECT_EQ(1u, m_xLog.Count("waiting for 1 worker threads to spin-up"));
    for (const char* psz : {"container", "user", "computer", "group"}) {
        EXPECT_EQ(1u, m_xLog.Count("finished processing 0 " + std::string(psz) + " objects")) << psz;
    }
    EXPECT_EQ(4u, m_xLog.Count("average per-object processing time = 0.00 seconds."));
    std::ifstream xFile(m_dir / "data/replica/replica.dat");
    const std::string sReplicaData((std::istreambuf_iterator<char>(xFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos,
              sReplicaData.find(vl::qv::event_monitor::XMLElementFromBool("IsRebuildRequired", false)))
        << sReplicaData;
}

TEST_F(ProcessorBuild, TerminateInAPhaseAbortsTheBuildAndTheNextStartBuildsTheRest) {
    const std::vector<VLStringWCHAR> xUsers = Users({"qvbt1", "qvbt2", "qvbt3"});
    const VLStringWCHAR gOU = GUIDOf(m_sOU);
    vl::qv::event_monitor::EventMonitorFilter xFilter;
    for (const VLStringWCHAR& g : xUsers) ASSERT_TRUE(xFilter.AddIncludedObject(g, 1));
    ASSERT_TRUE(xFilter.AddIncludedObject(gOU, 7));
    IncludeNothingElse(xFilter);
    ASSERT_TRUE(m_xGlobals.m_xConfig.SetEventMonitorFilter(xFilter, 100));
    ASSERT_TRUE(m_xGlobals.SetReplicaUpgradeRequired(true));
    // The service stops while the first user is evaluated (it is not saved).
    std::atomic<bool> bStopped{false};
    std::atomic<std::chrono::steady_clock::rep> nStop{0};
    ProcessorTestHooks x;
    x.fnEvaluated = [&](ProcessorRun& r) {
        if (r.bPrimary || r.xCNE.m_eObjectType != 1 || bStopped.exchange(true)) return;
        r.bSkip = true;
        nStop = std::chrono::steady_clock::now().time_since_epoch().count();
        m_xProcessor.Terminate();
    };
    vl::qv::event_monitor::SetProcessorTestHooks(x);
    StartProcessor(100);
    ASSERT_TRUE(Eventually([&] { return bStopped.load() && m_xProcessor.IsStopped(); }, 60));
    m_bStarted = false;
    // The primary thread waits for the workers that were busy: a second's
    // turn of the phase and their passes.
    EXPECT_LT(std::chrono::steady_clock::now() -
                  std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(nStop.load())),
              std::chrono::seconds(5));
    EXPECT_TRUE(m_xProcessor.Uninitialize());
    EXPECT_EQ(1u,
              m_xLog.Count("EP:  Partial Replica rebuild process aborted the processing of user objects."));
    EXPECT_EQ(1u, m_xLog.Count("EP:  Partial Replica rebuild process worker threads have all aborted."));
    EXPECT_EQ(1u, m_xLog.Count("EP:  Build of Partial Replica failed"));
    EXPECT_EQ(0u, m_xLog.Count("will now process 0 group objects"));
    EXPECT_TRUE(m_xGlobals.GetReplicaRebuildRequired());
    EXPECT_TRUE(HasPlaceholder("containers", gOU));
    std::size_t nBuilt = 0;
    for (const VLStringWCHAR& g : xUsers) nBuilt += HasPlaceholder("1", g) ? 1 : 0;
    EXPECT_LT(nBuilt, xUsers.size());

    // The next start builds again, only what has no placeholder yet.
    Record();
    const std::string sUsersLeft =
        "will now process " + std::to_string(xUsers.size() - nBuilt) + " user objects";
    const std::size_t nSeen = m_xLog.Count(sUsersLeft);
    StartProcessor(100);
    ASSERT_TRUE(m_xLog.WaitFor("EP:  Build of Partial Replica completed successfully.", 1, 60));
    EXPECT_EQ(1u, m_xLog.Count("will now process 0 container objects"));
    EXPECT_EQ(nSeen + 1, m_xLog.Count(sUsersLeft));
    for (const VLStringWCHAR& g : xUsers) EXPECT_TRUE(HasEntry(g) && HasPlaceholder("1", g)) << N(g);
    EXPECT_FALSE(m_xGlobals.GetReplicaRebuildRequired());
}

TEST_F(ProcessorBuild, AllWorkersEndingFailsThePhaseAndTheRebuildRunsAgain) {
    const std::vector<VLStringWCHAR> xUsers = Users({"qvbz1", "qvbz2"});
    // Under the user phase, once, the pool shrinks to nothing while a worker
    // fails its pass: that entry goes back and no worker is left to take it.
    std::atomic<bool> bShrunk{false};
    ProcessorTestHooks x;
    x.fnEvaluated = [&](ProcessorRun& r) {
        if (r.bPrimary || bShrunk.exchange(true)) return;
        r.bOK = false;
        m_xProcessor.m_xReplicaRebuildThreadPool.SetMaxThreadCount(0, true);
    };
    vl::qv::event_monitor::SetProcessorTestHooks(x);
    RebuildUsers(xUsers);
    ASSERT_TRUE(m_xLog.WaitFor("EP:  Partial Rebuild of Partial Replica completed successfully.", 1, 60));
    EXPECT_EQ(1u, m_xLog.Count("EP:  Partial Replica rebuild process has zero busy worker threads."));
    EXPECT_EQ(1u,
              m_xLog.Count("EP:  Partial Replica rebuild process aborted the processing of user objects."));
    EXPECT_EQ(1u, m_xLog.Count("EP:  Partial Rebuild of Partial Replica failed"));
    for (const VLStringWCHAR& g : xUsers) EXPECT_TRUE(HasEntry(g)) << N(g);
}

TEST_F(ProcessorBuild, AWorkerThatEndsHoldingAnEntryHandsItBack) {
    const std::vector<VLStringWCHAR> xUsers = Users({"qvbh1", "qvbh2", "qvbh3"});
    // The worker that takes the first user fails its pass and ends, the
    // entry still in hand.
    std::atomic<bool> bEnded{false};
    ProcessorTestHooks x;
    x.fnEvaluated = [&](ProcessorRun& r) {
        if (r.bPrimary || r.xCNE.m_sGUID != xUsers[0] || bEnded.exchange(true)) return;
        r.bOK = false;
        r.bTerminate = true;
    };
    vl::qv::event_monitor::SetProcessorTestHooks(x);
    RebuildUsers(xUsers);
    ASSERT_TRUE(m_xLog.WaitFor("EP:  Partial Rebuild of Partial Replica completed successfully.", 1, 60));
    EXPECT_TRUE(bEnded.load());
    EXPECT_EQ(0u, m_xLog.Count("EP:  Partial Rebuild of Partial Replica failed"));
    // Taken again by one of the others: no success with the object missing.
    for (const VLStringWCHAR& g : xUsers) EXPECT_TRUE(HasEntry(g) && HasPlaceholder("1", g)) << N(g);
}
