// A full disk under the event monitor: each write of the detection path
// fails with "no space" for a while (the store's file-layer seam answers for
// the real write), then succeeds. The DirSync poll and the processor run over
// one data folder against the test DC, as the service runs them. While the
// write fails the thread that makes it lives and reports itself failing; once
// the space is back it says so, and every change made meanwhile arrives as its
// records, each once, with no restart. The filter names the test's own
// objects only: the processor passes over the other tests' changes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "eventmonitor/store/ev_entries.h"
#include "eventmonitor/store/ev_write_retry.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/ev_test_support.h"
#include "tests/support/monitor_pipeline.h"
#include "tests/support/testdc_objects.h"
#include "tests/support/wait_until.h"

namespace {

namespace stdfs = std::filesystem;
namespace em = vl::qv::event_monitor;
using qvtest::Unique;

// A write of the detection path: where its file lies, and whose thread
// makes it (and reports the failure).
struct FullDiskRow {
    const char* pszName;
    const char* pszPath;  // a part of the native path of its writes
    bool bProcessor;
    bool bAtStart;  // the write comes with the start: the disk is full before it
    bool bBuild;    // the replica's build's: the disk is full from the start, the first poll goes on
};

// Shown by its name (in the test's name, and in ctest's).
void PrintTo(const FullDiskRow& x, std::ostream* os) {
    *os << x.pszName;
}

const FullDiskRow kFullDiskRows[] = {
    {"FirstStartMark", "/state/dirsync_first_poll.dat", false, true, false},
    {"ChangeNotifyEntry", "/cache/cne/", false, false, false},
    {"DirSyncState", "/state/dirsync.dat", false, false, false},
    {"PollNote", "/state/dirsync_poll.dat", false, false, false},
    {"EventRecord", "/cache/ere/", true, false, false},
    {"PendingChangeJournal", "/state/pending_change.dat", true, false, false},
    {"ChangeNotifyMark", "/state/change_notify_sequence_high_water_mark.dat", true, false, false},
    {"ReplicaEntry", "/replica/guid/", true, false, false},
    {"NamingLink", "/replica/sam/", true, false, false},  // the rename's
    // The rebuild workers' entries: each worker waits as the other writes do,
    // a line a wait, not an Error a second.
    {"ReplicaBuildEntry", "/replica/guid/", true, false, true},
};

class FullDisk : public qvtest::DcAdminTest, public ::testing::WithParamInterface<FullDiskRow> {
protected:
    void SetUp() override {
        DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/qv_fulldisk_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_sDir = tmpl;
        m_sOU = "OU=" + Unique("qvfd") + "," + Dc().base_dn;
        ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(m_sOU, {{"objectClass", {"organizationalUnit"}}});
                  }));
    }
    void TearDown() override {
        em::SetStoreWriteFault({});
        m_xPipeline.Stop();
        if (!m_sOU.empty()) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
        std::error_code ec;
        if (!m_sDir.empty()) stdfs::remove_all(m_sDir, ec);
    }

    std::string Add(const std::string& sName, vl::adsi::AttributeMap x) {
        const std::string sDN = "CN=" + sName + "," + m_sOU;
        EXPECT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, x); })) << sDN;
        return sDN;
    }
    // The objects' own filter: the test's GUIDs, a GUID of no object for every
    // other type (a type without an include list lets every object pass), and
    // department changes as hints.
    bool SetFilter(const std::vector<std::pair<std::uint32_t, std::string>>& xOwn) {
        em::EventMonitorFilter x;
        for (const auto& [eType, sGUID] : xOwn)
            if (!x.AddIncludedObject(vl::UTF8ToWString(sGUID), eType)) return false;
        if (!em::test::IncludeNoOtherObjects(x)) return false;
        em::EventGlobals& g = m_xPipeline.Globals();
        return x.AddAttributeNames({u"department"}) && g.m_xConfig.SetEventMonitorFilter(x, 1) &&
               g.SaveReplicaFilter(x);
    }
    // How often each record names each GUID (as the object or the member),
    // from the event-record queue's files.
    std::map<std::string, int> RecordsNaming(const std::set<std::string>& xGUIDs) {
        std::map<std::string, int> x;
        for (const auto& e : stdfs::directory_iterator(m_sDir + "/data/cache/ere")) {
            if (e.path().extension() != ".dat" || m_xFirstStart.count(e.path().filename().string()) != 0)
                continue;
            em::EventRecordEntry y(qvtest::MonitorPipeline::Signature());
            if (!y.LoadFromFile(vl::UTF8ToWString(e.path().string()))) continue;
            for (const std::string& s : xGUIDs)
                if (y.m_sEventRecord.find(s) != std::string::npos) ++x[s];
            ++m_xRecordKeys[qvtest::RecordKey(y.m_sEventRecord)];
        }
        return x;
    }

    std::string m_sDir, m_sOU;
    qvtest::MonitorPipeline m_xPipeline;
    std::map<std::string, int> m_xRecordKeys;  // each record's key, by how often it is queued
    // The first start reports every object of the filter: its records, by
    // file name, are not the changes'.
    std::set<std::string> m_xFirstStart;
    bool FirstStartDone() {
        if (stdfs::exists(m_sDir + "/data/state/dirsync_first_poll.dat") ||
            m_xPipeline.Globals().GetChangeNotifyQueueSize() != 0)
            return false;
        m_xFirstStart.clear();
        for (const auto& e : stdfs::directory_iterator(m_sDir + "/data/cache/ere"))
            m_xFirstStart.insert(e.path().filename().string());
        return true;
    }
};

TEST_P(FullDisk, TheThreadLivesSaysSoAndEveryChangeArrivesOnce) {
    const FullDiskRow& xRow = GetParam();
    const std::string sA = Unique("qvfda"), sB = Unique("qvfdb"), sG = Unique("qvfdg");
    const std::string sDNA = Add(sA, {{"objectClass", {"user"}}, {"sAMAccountName", {sA}}});
    const std::string sDNB = Add(sB, {{"objectClass", {"user"}}, {"sAMAccountName", {sB}}});
    const std::string sDNG =
        Add(sG, {{"objectClass", {"group"}}, {"sAMAccountName", {sG}}, {"member", {sDNA}}});
    const std::string sGUIDA = GUIDTextOf(sDNA), sGUIDB = GUIDTextOf(sDNB), sGUIDG = GUIDTextOf(sDNG);
    ASSERT_FALSE(sGUIDA.empty() || sGUIDB.empty() || sGUIDG.empty());

    ASSERT_TRUE(m_xPipeline.Prepare(m_sDir, "CN=QVFDHOST,CN=Computers," + Dc().base_dn, Dc().admin_upn,
                                    Dc().admin_password, 200, 200))
        << m_xPipeline.Error();
    ASSERT_TRUE(m_xPipeline.Log(m_sDir));
    ASSERT_TRUE(SetFilter({{1, sGUIDA}, {1, sGUIDB}, {2, sGUIDG}}));
    // The replica built by the rebuild workers.
    if (xRow.bBuild) {
        ASSERT_TRUE(m_xPipeline.Globals().SetReplicaUpgradeRequired(true));
        ASSERT_TRUE(m_xPipeline.Globals().SaveReplicaData());
    }

    // The disk is full for the row's writes until the test has seen the
    // thread report the failure.
    std::atomic<bool> bFull{xRow.bAtStart || xRow.bBuild};
    std::atomic<int> nFailed{0};
    const std::string sPath = xRow.pszPath;
    em::SetStoreWriteFault([&](const std::string& s) {
        if (!bFull || s.find(sPath) == std::string::npos) return vl::VLResult{0};
        ++nFailed;
        return vl::VLResult{vl::VLR_DISK_FULL};
    });
    std::atomic<int> nPolls{0};
    ASSERT_TRUE(m_xPipeline.Start([&](const char* psz, std::uint64_t) {
        if (std::string(psz) == "iteration-end") ++nPolls;
    })) << m_xPipeline.Error();
    const auto failing = [&] {
        return xRow.bProcessor ? m_xPipeline.Processor().HasFailed() : m_xPipeline.Monitor().HasFailed();
    };
    // A department, a member added, a name.
    const auto change = [&] {
        ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(sDNA, {{vl::adsi::ModOp::Replace, "department", {Unique("qvfdd")}}});
                  }));
        ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(sDNG, {{vl::adsi::ModOp::Add, "member", {sDNB}}});
                  }));
        ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(sDNB, {{vl::adsi::ModOp::Replace, "sAMAccountName", {sB + "r"}}});
                  }));
    };
    if (!xRow.bAtStart && !xRow.bBuild) {
        ASSERT_TRUE(qvtest::WaitUntil([&] { return nPolls > 0 && FirstStartDone(); }));
        bFull = true;
        ASSERT_NO_FATAL_FAILURE(change());  // while the disk is full
    }
    // Tried again and again, reported failing, and alive.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return nFailed >= 2 && failing(); })) << nFailed << " failed writes";
    EXPECT_FALSE(m_xPipeline.Monitor().HasCriticalFailure());
    EXPECT_FALSE(m_xPipeline.Processor().HasCriticalFailure());
    // A first start goes no further than its mark.
    if (xRow.bAtStart) {
        EXPECT_EQ(0, nPolls);
    }
    bFull = false;
    if (xRow.bAtStart || xRow.bBuild) {
        ASSERT_TRUE(qvtest::WaitUntil([&] { return nPolls > 0 && FirstStartDone(); }));
        ASSERT_NO_FATAL_FAILURE(change());
    }

    // Every change arrives once the space is back, and the status says so.
    const std::set<std::string> xGUIDs = {sGUIDA, sGUIDB, sGUIDG};
    std::map<std::string, int> xNamed;
    const bool bArrived = qvtest::WaitUntil(
        [&] {
            m_xRecordKeys.clear();
            xNamed = RecordsNaming(xGUIDs);
            return xNamed.size() == xGUIDs.size() && m_xPipeline.Globals().GetChangeNotifyQueueSize() == 0 &&
                   !failing();
        },
        std::chrono::minutes(3));
    EXPECT_TRUE(bArrived) << xNamed.size() << " of the objects have records";
    for (const auto& [sKey, n] : m_xRecordKeys) EXPECT_EQ(1, n) << sKey;
    // The group's member add: a record of G that names B.
    bool bMemberAdd = false;
    for (const auto& [sKey, n] : m_xRecordKeys)
        bMemberAdd = bMemberAdd || sKey.find(":" + sGUIDG + ">" + sGUIDB) != std::string::npos;
    EXPECT_TRUE(bMemberAdd);
    EXPECT_FALSE(m_xPipeline.Monitor().HasFailed());
    EXPECT_FALSE(m_xPipeline.Processor().HasFailed());
    EXPECT_FALSE(m_xPipeline.Monitor().HasCriticalFailure());
    EXPECT_FALSE(m_xPipeline.Processor().HasCriticalFailure());
    EXPECT_EQ(1u, m_xPipeline.Monitor().GetStartCount());
    EXPECT_EQ(1u, m_xPipeline.Processor().GetStartCount());
    em::SetStoreWriteFault({});
    if (xRow.bBuild) {
        m_xPipeline.Stop();  // the log written whole
        int nErrors = 0, nWaits = 0;
        for (const auto& e : stdfs::directory_iterator(m_sDir + "/log")) {
            std::ifstream in(e.path());
            for (std::string s; std::getline(in, s);) {
                nErrors +=
                    s.find("EP:  Failed to save newly created Partial Replica Entry") != std::string::npos;
                nWaits += s.find("EP:  Failed to save the Partial Replica Entry") != std::string::npos;
            }
        }
        EXPECT_EQ(0, nErrors) << nWaits << " waits";
        EXPECT_GE(nWaits, 1) << nErrors << " errors";
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, FullDisk, ::testing::ValuesIn(kFullDiskRows),
                         [](const ::testing::TestParamInfo<FullDiskRow>& x) { return x.param.pszName; });

}  // namespace
