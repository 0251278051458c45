// kill -9 of the event processor: a driver process polls the test DC with
// DirSync and runs the processor over one data folder; it is killed after a
// replica entry's save, after the k-th record of a pass is queued, after the
// change-notify high-water mark is written (before the queue head goes) and
// at a random moment, each time after a change on the DC, and started again.
// Once it has run undisturbed, every record the changes call for is in the
// event-record queue (a record may come twice; none may be missing).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "common/fs/vl_os_sid.h"
#include "eventmonitor/service/ev_entries.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/kill_driver.h"
#include "tests/support/monitor_pipeline.h"
#include "tests/support/testdc_objects.h"

namespace {

namespace stdfs = std::filesystem;
using qvtest::Unique;

// "Type/ModifyType:object GUID>child GUID" of a record (parts it lacks empty).
std::string Key(const std::string& s) {
    const auto Value = [&](const std::string& sTag, std::size_t nFrom = 0) {
        const auto n = s.find("<" + sTag + ">", nFrom);
        if (n == std::string::npos) return std::string();
        const auto b = n + sTag.size() + 2;
        return s.substr(b, s.find('<', b) - b);
    };
    const auto nFirst = s.find("<GUID>");
    const std::string sChild = nFirst == std::string::npos ? "" : Value("GUID", nFirst + 1);
    return Value("Type") + "/" + Value("ModifyType") + ":" + Value("GUID") + ">" + sChild;
}

class ProcessorKill : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/qv_epkill_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_sTemp = tmpl;
        m_sOU = "OU=" + Unique("qvek") + "," + Dc().base_dn;
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(m_sOU, {{"objectClass", {"organizationalUnit"}}});
                  }),
                  0);
    }
    void TearDown() override {
        if (!m_sOU.empty()) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
        std::error_code ec;
        if (!m_sTemp.empty()) stdfs::remove_all(m_sTemp, ec);
    }

    // Runs the driver, killed by itself at the point or by the test after
    // nKillAfterMs (0: not). True when it was killed.
    bool Run(const std::string& sPoint, int nK, int nPolls, int nKillAfterMs = 0) {
        return qvtest::RunKillDriver("eventmonitor_processor_driver", Dc(), m_sTemp,
                                     "CN=QVEKHOST,CN=Computers," + Dc().base_dn, sPoint, nK, nPolls,
                                     nKillAfterMs);
    }

    std::string Add(const std::string& sRDN, vl::adsi::AttributeMap x) {
        const std::string sDN = sRDN + "," + m_sOU;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, x); }), 0) << sDN;
        return sDN;
    }
    std::string GUIDOf(const std::string& sDN) {
        const auto x = ReadAttribute(sDN, "objectGUID");
        return x.empty() || x.front().size() != 16
                   ? std::string()
                   : vl::WStringToUTF8(vl::os_windows::GetStringFromGUID(x.front().data()));
    }
    // How often each record key is in the event-record queue's files.
    std::map<std::string, int> Queued() {
        std::map<std::string, int> x;
        for (const auto& e : stdfs::directory_iterator(m_sTemp + "/data/cache/ere")) {
            if (e.path().extension() != ".dat") continue;
            vl::qv::event_monitor::EventRecordEntry y(qvtest::MonitorPipeline::Signature());
            EXPECT_TRUE(y.LoadFromFile(vl::UTF8ToWString(e.path().string()))) << e.path();
            ++x[Key(y.m_sEventRecord)];
        }
        return x;
    }

    std::string m_sTemp, m_sOU;
};

TEST_F(ProcessorKill, EveryRecordArrivesAfterKillsAtItsCriticalPoints) {
    ASSERT_FALSE(Run("none", 0, 1));  // 1st Run: the first cookie, an empty replica

    // Each change is killed at its point, then drained undisturbed before the
    // next, so the replica has seen each state the records speak of.
    const auto Killed = [&](const char* pszPoint, int nK) {
        EXPECT_TRUE(Run(pszPoint, nK, 2)) << pszPoint << " " << nK;
        ASSERT_FALSE(Run("none", 0, 1));
    };
    const std::string a = Unique("qveka"), b = Unique("qvekb"), g = Unique("qvekg");
    const std::string sA = Add("CN=" + a, {{"objectClass", {"user"}}, {"sAMAccountName", {a}}});
    const std::string sB = Add("CN=" + b, {{"objectClass", {"user"}}, {"sAMAccountName", {b}}});
    Killed("entry-saved", 0);
    const std::string sG =
        Add("CN=" + g,
            {{"objectClass", {"group"}}, {"sAMAccountName", {g}}, {"member", {sA, sB}}, {"managedBy", {sA}}});
    Killed("record-queued", 2);
    const std::string sGUIDa = GUIDOf(sA), sGUIDb = GUIDOf(sB), sGUIDg = GUIDOf(sG);
    ASSERT_EQ("", qvtest::RenameObject(Dc(), sA, "CN=" + a + "r"));
    const std::string sA2 = "CN=" + a + "r," + m_sOU;
    Killed("mark-written", 0);
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(sG, {{vl::adsi::ModOp::Delete, "member", {sB}}});
              }));
    Killed("record-queued", 1);
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sA2); }));
    std::mt19937 xRandom(static_cast<unsigned>(::getpid()));
    Run("none", 0, 3, 300 + static_cast<int>(xRandom() % 1500));
    ASSERT_FALSE(Run("none", 0, 1));

    const auto x = Queued();
    const auto Member = [&](int nModifyType, const std::string& sChild) {
        return "5/" + std::to_string(nModifyType) + ":" + sGUIDg + ">" + sChild;
    };
    for (const std::string& sKey : {
             "1/:" + sGUIDa + ">", "1/:" + sGUIDb + ">", "1/:" + sGUIDg + ">",  // creations
             Member(8, sGUIDa), Member(8, sGUIDb), Member(64, sGUIDa),          // the new group's
             "3/:" + sGUIDa + ">", Member(32, sGUIDa), Member(256, sGUIDa),     // the rename
             Member(16, sGUIDb),                                                // the member removed
             Member(16, sGUIDa), Member(128, sGUIDa), "2/:" + sGUIDa + ">",     // the deletion
         }) {
        EXPECT_GE(x.count(sKey) ? x.at(sKey) : 0, 1) << sKey;
    }
    if (HasFailure()) {
        for (const auto& [k, n] : x) std::cerr << k << " x" << n << "\n";
        std::error_code ec;
        stdfs::copy(m_sTemp + "/log", std::string(QV_BINARY_DIR) + "/epkill_log",
                    stdfs::copy_options::overwrite_existing | stdfs::copy_options::recursive, ec);
    }
}

}  // namespace
