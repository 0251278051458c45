// kill -9 of the event processor: a driver process polls the test DC with
// DirSync and runs the processor over one data folder; it is killed after a
// replica entry's save, after the k-th record of a pass is queued, after the
// change-notify high-water mark is written (before the queue head goes) and
// at a random moment, each time after a change on the DC, and started again.
// Once it has run undisturbed, every record the changes call for is in the
// event-record queue exactly once. A
// burst of creations comes out whole, in order and numbered without gaps,
// undisturbed and across kills at random moments. The driver's filter names
// the test's own OU and the objects below it, and nothing else: the
// processor passes over the changes other tests make in the shared domain
// meanwhile, so a kill point is reached on the test's own changes and a run
// lasts as long as they take.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fs/vl_os_sid.h"
#include "eventmonitor/store/ev_entries.h"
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
    return qvtest::RecordKey(s);
}

class ProcessorKill : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/qv_epkill_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_sTemp = m_sRoot = tmpl;
        m_sOU = "OU=" + Unique("qvek") + "," + Dc().base_dn;
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(m_sOU, {{"objectClass", {"organizationalUnit"}}});
                  }),
                  0);
    }
    void TearDown() override {
        if (!m_sOU.empty()) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
        std::error_code ec;
        if (!m_sRoot.empty()) stdfs::remove_all(m_sRoot, ec);
    }

    // Runs the driver, killed by itself at the point or by the test after
    // nKillAfterMs (0: not). True when it was killed.
    bool Run(const std::string& sPoint, int nK, int nPolls, int nKillAfterMs = 0) {
        WriteFilter();
        return qvtest::RunKillDriver("eventmonitor_processor_driver", Dc(), m_sTemp,
                                     "CN=QVEKHOST,CN=Computers," + Dc().base_dn, sPoint, nK, nPolls,
                                     nKillAfterMs);
    }

    // The driver's filter: the OU and every user and group that was ever
    // below it (a deleted one's tombstone must still pass), and for the other
    // object types a GUID of no object.
    void WriteFilter() {
        std::vector<vl::adsi::Entry> xEntries;
        ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Search(
                          m_sOU, vl::adsi::kScopeSubtree,
                          "(|(objectClass=organizationalUnit)(objectClass=user)(objectClass=group))",
                          {"objectGUID", "objectClass"}, xEntries);
                  }));
        for (auto& e : xEntries) {
            const auto& xGUID = e.xAttributes["objectGUID"];
            const auto& xClasses = e.xAttributes["objectClass"];
            if (xGUID.size() != 1 || xGUID.front().size() != 16) continue;
            const auto Is = [&](const char* psz) {
                return std::find(xClasses.begin(), xClasses.end(), psz) != xClasses.end();
            };
            const int eType = Is("organizationalUnit") ? 7 : Is("group") ? 2 : 1;
            const std::string sGUID =
                vl::WStringToUTF8(vl::os_windows::GetStringFromGUID(xGUID.front().data()));
            if (m_xNotYet.count(sGUID) == 0) m_xOwn.emplace(eType, sGUID);
        }
        WriteFilterFile(m_sTemp + "/filter", m_xOwn);
    }
    // Every object type gets a GUID of no object: one without an include
    // list would let every object of the type pass.
    static void WriteFilterFile(const std::string& sFile, const std::set<std::pair<int, std::string>>& xOwn) {
        std::ofstream out(sFile);
        for (const auto& [eType, sGUID] : xOwn) out << eType << " " << sGUID << "\n";
        for (int eType : {1, 2, 3, 4, 5, 6, 7, 9})
            out << eType << " {0BADC0DE-0000-0000-0000-00000000000" << eType << "}\n";
        out << "attribute department\n";
        ASSERT_TRUE(out.good());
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

    // The record queue's entries by sequence number: (Type, FDN).
    std::map<std::uint64_t, std::pair<std::string, std::string>> Records() {
        std::map<std::uint64_t, std::pair<std::string, std::string>> x;
        const auto Value = [](const std::string& s, const std::string& sTag) {
            const auto n = s.find("<" + sTag + ">");
            if (n == std::string::npos) return std::string();
            const auto b = n + sTag.size() + 2;
            return s.substr(b, s.find('<', b) - b);
        };
        for (const auto& e : stdfs::directory_iterator(m_sTemp + "/data/cache/ere")) {
            if (e.path().extension() != ".dat") continue;
            vl::qv::event_monitor::EventRecordEntry y(qvtest::MonitorPipeline::Signature());
            EXPECT_TRUE(y.LoadFromFile(vl::UTF8ToWString(e.path().string()))) << e.path();
            x[y.m_nSequence] = {Value(y.m_sEventRecord, "Type"), Value(y.m_sEventRecord, "FDN")};
        }
        return x;
    }
    // Adds n users "CN=<sPrefix><i>" below the OU over one session, many
    // requests in flight (the order the DC made them in is the driver's log's
    // to tell); their DNs.
    std::vector<std::string> AddUsers(const std::string& sPrefix, int n) {
        std::vector<std::string> xDNs;
        std::vector<qvtest::DirObject> xUsers;
        for (int i = 0; i < n; ++i) {
            const std::string sName = sPrefix + std::to_string(i);
            xDNs.push_back("CN=" + sName + "," + m_sOU);
            xUsers.push_back({xDNs.back(), {{"objectClass", {"user"}}, {"sAMAccountName", {sName}}}});
        }
        EXPECT_EQ("", qvtest::AddObjects(Dc(), xUsers));
        return xDNs;
    }
    // The change-notify numbers the driver's log shows for the DNs' creations
    // (the order DirSync delivered them in), by DN.
    std::map<std::string, std::uint64_t> CNEOrder() {
        std::map<std::string, std::uint64_t> x;
        const std::string sMark = "Creating a CNE [Event] for object, Sequence # = ";
        for (const auto& e : stdfs::directory_iterator(m_sTemp + "/log")) {
            std::ifstream in(e.path());
            for (std::string s; std::getline(in, s);) {
                const auto n = s.find(sMark);
                const auto f = s.find("FDN = \"");
                if (n == std::string::npos || f == std::string::npos) continue;
                const std::string sDN = s.substr(f + 7, s.find('"', f + 7) - f - 7);
                x.emplace(sDN, std::stoull(s.substr(n + sMark.size())));
            }
        }
        return x;
    }
    // The creation records of the DNs: each at least once; the queue's
    // numbers without a gap; with xOrder, the first record of each numbered
    // in the order of its change-notify entry. The number of repeats.
    int ExpectCreations(const std::vector<std::string>& xDNs,
                        const std::map<std::string, std::uint64_t>& xOrder = {}) {
        const auto x = Records();
        std::map<std::string, std::vector<std::uint64_t>> xSeen;
        for (const auto& [n, r] : x)
            if (r.first == "1") xSeen[r.second].push_back(n);
        int nRepeats = 0;
        std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> xByCNE;
        for (const std::string& sDN : xDNs) {
            const auto it = xSeen.find(sDN);
            if (it == xSeen.end()) {
                ADD_FAILURE() << "no creation record for " << sDN;
                continue;
            }
            nRepeats += static_cast<int>(it->second.size()) - 1;
            if (xOrder.empty()) continue;
            const auto o = xOrder.find(sDN);
            if (o == xOrder.end()) {
                ADD_FAILURE() << "no change-notify entry logged for " << sDN;
                continue;
            }
            xByCNE[o->second] = {it->second.front(), sDN};
        }
        std::uint64_t nLast = 0;
        for (const auto& [nCNE, r] : xByCNE) {
            EXPECT_LT(nLast, r.first) << r.second << " (change-notify entry " << nCNE << ") out of order";
            nLast = r.first;
        }
        if (!x.empty()) {
            EXPECT_EQ(x.rbegin()->first - x.begin()->first + 1, x.size()) << "gaps in the record numbers";
        }
        return nRepeats;
    }

    // A new installation's row: a data folder of its own, users a and b, and
    // a group g holding b (c is the user the changes make).
    struct FirstStart {
        std::string sA, sB, sG, sC, sNameC;
    };
    FirstStart NewInstallation() {
        m_sTemp = m_sRoot + "/" + Unique("row");
        EXPECT_TRUE(stdfs::create_directories(m_sTemp));
        std::ofstream(m_sTemp + "/first-start") << "1";
        FirstStart x;
        const std::string a = Unique("qvfpa"), b = Unique("qvfpb"), g = Unique("qvfpg");
        x.sNameC = Unique("qvfpc");
        x.sA = Add("CN=" + a, {{"objectClass", {"user"}}, {"sAMAccountName", {a}}});
        x.sB = Add("CN=" + b, {{"objectClass", {"user"}}, {"sAMAccountName", {b}}});
        x.sG = Add("CN=" + g, {{"objectClass", {"group"}}, {"sAMAccountName", {g}}, {"member", {x.sB}}});
        x.sC = "CN=" + x.sNameC + "," + m_sOU;
        return x;
    }
    // The changes: a's department, b taken out of g, c made.
    void ChangeFirstStart(const FirstStart& x) {
        EXPECT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(x.sA, {{vl::adsi::ModOp::Replace, "department", {Unique("qvfd")}}});
                  }));
        EXPECT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(x.sG, {{vl::adsi::ModOp::Delete, "member", {x.sB}}});
                  }));
        Add("CN=" + x.sNameC, {{"objectClass", {"user"}}, {"sAMAccountName", {x.sNameC}}});
    }
    // A record names each of a, b and c, and one puts b back (its removal
    // from g, or a record asking to check b again); false (the records and
    // the log kept) when not.
    bool ExpectFirstStartReported(const FirstStart& o, const char* pszLog) {
        const auto x = Queued();
        std::map<std::string, int> xByObject;
        for (const auto& [sKey, n] : x) {
            const std::size_t nColon = sKey.find(':');
            xByObject[sKey.substr(nColon + 1, sKey.find('>') - nColon - 1)] += n;
            const std::size_t nChild = sKey.find('>');
            if (nChild + 1 < sKey.size()) xByObject[sKey.substr(nChild + 1)] += n;
        }
        const std::string sGUIDb = GUIDOf(o.sB);
        for (const std::string& sDN : {o.sA, o.sB, o.sC})
            EXPECT_GE(xByObject[GUIDOf(sDN)], 1) << "no record names " << sDN;
        EXPECT_TRUE(x.count("5/16:" + GUIDOf(o.sG) + ">" + sGUIDb) != 0 ||
                    x.count("5/1024:" + sGUIDb + ">") != 0)
            << "no record puts the member back";
        if (!HasFailure()) return true;
        for (const auto& [k, n] : x) std::cerr << k << " x" << n << "\n";
        std::error_code ec;
        stdfs::copy(m_sTemp + "/log", std::string(QV_BINARY_DIR) + "/" + pszLog,
                    stdfs::copy_options::overwrite_existing | stdfs::copy_options::recursive, ec);
        return false;
    }

    std::string m_sRoot;  // the test's folder; m_sTemp is the data folder in use below it
    std::string m_sTemp, m_sOU;
    std::set<std::pair<int, std::string>> m_xOwn;  // (object type, GUID) for the filter
    std::set<std::string> m_xNotYet;               // GUIDs the filter leaves out for now
};

TEST_F(ProcessorKill, ABurstArrivesWholeInOrderAlsoAcrossKills) {
    ASSERT_FALSE(Run("none", 0, 1));  // 1st Run: the first cookie, an empty replica

    // 1,000 users at once, then one undisturbed run: exactly one creation
    // record each, numbered in the order DirSync delivered the changes.
    const std::vector<std::string> xFirst = AddUsers(Unique("qvbu"), 1000);
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(m_sTemp + "/log")) stdfs::remove(e.path(), ec);
    ASSERT_FALSE(Run("none", 0, 1));
    EXPECT_EQ(0, ExpectCreations(xFirst, CNEOrder()));

    // The next burst is killed at random moments while it is worked on: no
    // record is lost or repeated.
    const std::vector<std::string> xSecond = AddUsers(Unique("qvbv"), 300);
    std::mt19937 xRandom(static_cast<unsigned>(::getpid()));
    int nKills = 0;
    for (int i = 0; i < 4; ++i) nKills += Run("none", 0, 2, 500 + static_cast<int>(xRandom() % 3000)) ? 1 : 0;
    ASSERT_FALSE(Run("none", 0, 1));
    EXPECT_EQ(ExpectCreations(xSecond), 0) << nKills << " kills";
    if (HasFailure()) {
        stdfs::copy(m_sTemp + "/log", std::string(QV_BINARY_DIR) + "/epkill_burst_log",
                    stdfs::copy_options::overwrite_existing | stdfs::copy_options::recursive, ec);
    }
}

TEST_F(ProcessorKill, EveryRecordArrivesAfterKillsAtItsCriticalPoints) {
    ASSERT_FALSE(Run("none", 0, 1));  // 1st Run: the first cookie, an empty replica

    // Each change is killed at its point, then drained undisturbed before the
    // next, so the replica has seen each state the records speak of.
    const auto Killed = [&](const char* pszPoint, int nK) {
        EXPECT_TRUE(Run(pszPoint, nK, 2)) << pszPoint << " " << nK;
        ASSERT_FALSE(Run("none", 0, 1));
    };
    const std::string a = Unique("qveka"), b = Unique("qvekb"), g = Unique("qvekg");
    const std::string sNameC = Unique("qvekc"), sNameD = Unique("qvekd");
    const std::string sA = Add("CN=" + a, {{"objectClass", {"user"}}, {"sAMAccountName", {a}}});
    const std::string sB = Add("CN=" + b, {{"objectClass", {"user"}}, {"sAMAccountName", {b}}});
    const std::string sC = Add("CN=" + sNameC, {{"objectClass", {"user"}}, {"sAMAccountName", {sNameC}}});
    const std::string sD = Add("CN=" + sNameD, {{"objectClass", {"user"}}, {"sAMAccountName", {sNameD}}});
    Killed("entry-saved", 0);
    const std::string sG =
        Add("CN=" + g,
            {{"objectClass", {"group"}}, {"sAMAccountName", {g}}, {"member", {sA, sB}}, {"managedBy", {sA}}});
    Killed("record-queued", 2);
    // Two members at once, killed between the two members' files.
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(sG, {{vl::adsi::ModOp::Add, "member", {sC, sD}}});
              }));
    Killed("member-written", 1);
    const std::string sGUIDa = GUIDOf(sA), sGUIDb = GUIDOf(sB), sGUIDg = GUIDOf(sG);
    const std::string sGUIDc = GUIDOf(sC), sGUIDd = GUIDOf(sD);
    ASSERT_EQ("", qvtest::RenameObject(Dc(), sA, "CN=" + a + "r"));
    const std::string sA2 = "CN=" + a + "r," + m_sOU;
    Killed("mark-written", 0);
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(sG, {{vl::adsi::ModOp::Delete, "member", {sB}}});
              }));
    Killed("record-queued", 1);
    // A change the entry does not hold (its record made from the hints only).
    const std::string sHintOnly = "5/1024:" + sGUIDb + ">";
    const int nHintOnlyBefore = Queued()[sHintOnly];
    ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(sB, {{vl::adsi::ModOp::Replace, "department", {Unique("qvkd")}}});
              }));
    // Killed as its record is queued, also while the poll still reads the
    // other tests' rows: the row read again from the unsaved cookie is one the
    // poll's note names, and makes no second record.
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
             Member(8, sGUIDc), Member(8, sGUIDd),                              // the two added
             "3/:" + sGUIDa + ">", Member(32, sGUIDa), Member(256, sGUIDa),     // the rename
             Member(16, sGUIDb),                                                // the member removed
             Member(16, sGUIDa), Member(128, sGUIDa), "2/:" + sGUIDa + ">",     // the deletion
         }) {
        EXPECT_EQ(x.count(sKey) ? x.at(sKey) : 0, 1) << sKey;
    }
    EXPECT_EQ(x.count(sHintOnly) ? x.at(sHintOnly) : 0, nHintOnlyBefore + 1) << sHintOnly;
    if (HasFailure()) {
        for (const auto& [k, n] : x) std::cerr << k << " x" << n << "\n";
        std::error_code ec;
        stdfs::copy(m_sTemp + "/log", std::string(QV_BINARY_DIR) + "/epkill_log",
                    stdfs::copy_options::overwrite_existing | stdfs::copy_options::recursive, ec);
    }
}

// A first start (a new data folder) stopped at each moment of its window:
// before its search, inside its first poll, at the cookie save, after its
// poll (where the first-start mark used to go) during the replica's build,
// killed or stopped cleanly, and twice in a row. Meanwhile a user's
// department is changed, a member taken out of its group and a user made:
// the next undisturbed start queues a record naming each, and for the member
// a record the engine puts it back by (its removal from the group, or a
// record asking to check the member again). One OU and one DC for all rows,
// each row with its own objects and data folder.
TEST_F(ProcessorKill, AFirstStartStoppedAnywhereLosesNoChange) {
    const struct {
        const char* pszName;
        const char* pszPoint;
        int nK;
        bool bKilled;
        const char* pszSecond;  // a second stop of the start after the changes
    } kRows[] = {
        {"before the search", "dirsync:first-run", 0, true, nullptr},
        {"inside the poll", "dirsync:row", 1, true, nullptr},
        {"at the cookie save", "dirsync:after-save", 0, true, nullptr},
        {"during the build, killed", "after-poll:rebuild-phase", int(vl::qv::event_monitor::kRebuildUsers),
         true, nullptr},
        {"during the build, stopped", "int:after-poll:rebuild-phase",
         int(vl::qv::event_monitor::kRebuildUsers), false, nullptr},
        {"twice in a row", "dirsync:first-run", 0, true, "after-poll:rebuild-phase"},
    };
    const auto tStart = std::chrono::steady_clock::now();
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.pszName);
        const auto tRow = std::chrono::steady_clock::now();
        const FirstStart o = NewInstallation();
        EXPECT_EQ(row.bKilled, Run(row.pszPoint, row.nK, 1));
        ChangeFirstStart(o);
        if (row.pszSecond != nullptr) {
            EXPECT_TRUE(Run(row.pszSecond, int(vl::qv::event_monitor::kRebuildUsers), 1));
        }
        ASSERT_FALSE(Run("none", 0, 1));
        if (!ExpectFirstStartReported(o, "epkill_firststart_log")) return;
        std::cerr << "[ wall time ] " << row.pszName << ": "
                  << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tRow)
                         .count()
                  << " s\n";
    }
    std::cerr
        << "[ wall time ] "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tStart).count()
        << " s for " << std::size(kRows) << " rows\n";
}

// A new installation that runs without a stop, held while the changes are
// made: inside its first search, after the first poll before the replica's
// build, or inside the build once it has read the objects and not yet the
// groups' members; the changes come as records (the member taken out as a
// record the engine puts it back by). With the first search held, the
// processor does not build before the first cookie (the driver fails with 69
// if it did), and the first poll reports every object it reads: what the
// engine has not seen as the cookie finds it reaches it all the same.
TEST_F(ProcessorKill, ANewInstallationHeldWhileChangesAreMadeLosesNone) {
    const struct {
        const char* pszName;
        const char* pszPoint;
        int nK;
    } kRows[] = {
        {"between the first poll and the build", "hold:rebuild-start", 1},
        {"inside the build", "hold:rebuild-phase", int(vl::qv::event_monitor::kRebuildUsers)},
        {"inside the first search", "hold:dirsync:row", 1},
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.pszName);
        const FirstStart o = NewInstallation();
        // The changes, made while the driver holds; the filter, which the
        // driver reads again at the release, then names the user made.
        std::thread xChanges([&] {
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while (!stdfs::exists(m_sTemp + "/held") && std::chrono::steady_clock::now() < tEnd)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ChangeFirstStart(o);
            WriteFilter();
            std::ofstream(m_sTemp + "/release") << "1";
        });
        const bool bKilled = Run(row.pszPoint, row.nK, 2);
        xChanges.join();
        EXPECT_FALSE(bKilled);
        if (!ExpectFirstStartReported(o, "epkill_held_log")) return;
    }
}

// A poll of changes the replica does not hold (hints only) killed before its
// cookie is saved: as the note of its rows is about to be written, between
// two of its change files, and once they are all durable. The next start
// reads the same rows again from the old cookie, and each change still makes
// one record. The killed run queues the test's own changes only, so that the
// kill comes between the test's change files, not another test's.
TEST_F(ProcessorKill, ARowReadAgainAfterAKillBeforeTheCookieMakesNoSecondRecord) {
    ASSERT_FALSE(Run("none", 0, 1));  // 1st Run: the first cookie
    const struct {
        const char* pszPoint;
        int nK;
    } kRows[] = {{"own:dirsync:note", 0}, {"own:dirsync:queued", 2}, {"own:dirsync:before-cookie", 0}};
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.pszPoint);
        const std::vector<std::string> xDNs = AddUsers(Unique("qvkh"), 3);
        ASSERT_FALSE(Run("none", 0, 1));
        std::vector<std::string> xKeys;
        std::map<std::string, int> xBefore = Queued();
        for (const std::string& sDN : xDNs) {
            xKeys.push_back("5/1024:" + GUIDOf(sDN) + ">");
            ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                          return c.Modify(sDN, {{vl::adsi::ModOp::Replace, "department", {Unique("qvkd")}}});
                      }));
        }
        EXPECT_TRUE(Run(row.pszPoint, row.nK, 2));
        ASSERT_FALSE(Run("none", 0, 1));
        const auto x = Queued();
        for (const std::string& sKey : xKeys)
            EXPECT_EQ(xBefore[sKey] + 1, x.count(sKey) ? x.at(sKey) : 0) << sKey;
        if (HasFailure()) {
            for (const auto& [k, n] : x) std::cerr << k << " x" << n << "\n";
            std::error_code ec;
            stdfs::copy(m_sTemp + "/log", std::string(QV_BINARY_DIR) + "/epkill_reread_log",
                        stdfs::copy_options::overwrite_existing | stdfs::copy_options::recursive, ec);
            return;
        }
    }
}

TEST_F(ProcessorKill, AKillBetweenTheJournalSyncAndTheEntrySavesRepeatsNone) {
    ASSERT_FALSE(Run("none", 0, 1));  // 1st Run: the first cookie, an empty replica
    const std::vector<std::string> xDNs = AddUsers(Unique("qvks"), 24);
    ASSERT_FALSE(Run("none", 0, 1));

    // The renames reach the queue together: the processor evaluates several
    // of them, syncs their findings once, and is killed before it saves the
    // first entry. Each rename's record comes exactly once. Other tests'
    // changes of the shared domain are kept out of this run's queue: one
    // between two renames would end the run of CNEs evaluated together.
    std::vector<std::string> xGUIDs;
    for (const std::string& sDN : xDNs) xGUIDs.push_back(GUIDOf(sDN));
    ASSERT_EQ(
        0, AsAdmin([&](vl::adsi::Connection& c) {
            for (std::size_t i = 0; i < xDNs.size(); ++i) {
                if (const int r = c.Modify(
                        xDNs[i],
                        {{vl::adsi::ModOp::Replace, "sAMAccountName", {Unique("qvkr") + std::to_string(i)}}});
                    r != 0)
                    return r;
            }
            return 0;
        }));
    EXPECT_TRUE(Run("own:journal-synced", 0, 2)) << "no CNEs were evaluated together";
    ASSERT_FALSE(Run("none", 0, 1));
    const auto x = Queued();
    for (const std::string& sGUID : xGUIDs) {
        const std::string sKey = "3/:" + sGUID + ">";
        EXPECT_EQ(1, x.count(sKey) ? x.at(sKey) : 0) << sKey;
    }
    if (HasFailure()) {
        for (const auto& [k, n] : x) std::cerr << k << " x" << n << "\n";
        std::error_code ec;
        stdfs::copy(m_sTemp + "/log", std::string(QV_BINARY_DIR) + "/epkill_sync_log",
                    stdfs::copy_options::overwrite_existing | stdfs::copy_options::recursive, ec);
    }
}

// A new filter names a group the replica lacks: the monitor keeps the filter
// and starts a partial rebuild, and stops before the rebuild's end (kill -9,
// or a clean stop on SIGINT). The next start, with the new filter saved,
// rebuilds: a member removed from the group afterwards comes as the removal
// the engine puts back, not as the group's creation with the members left.
TEST_F(ProcessorKill, ARebuildCutShortByAStopRunsAtTheNextStart) {
    ASSERT_FALSE(Run("none", 0, 1));  // 1st Run: the first cookie, an empty replica
    std::error_code ec;
    for (const bool bInterrupt : {false, true}) {
        SCOPED_TRACE(bInterrupt ? "SIGINT" : "kill -9");
        const std::string sTag = Unique(bInterrupt ? "qvri" : "qvrk");
        std::vector<std::string> xMembers;
        for (int i = 0; i < 4; ++i) {
            const std::string sName = sTag + "u" + std::to_string(i);
            xMembers.push_back(Add("CN=" + sName, {{"objectClass", {"user"}}, {"sAMAccountName", {sName}}}));
        }
        const std::string sGroup =
            Add("CN=" + sTag + "g",
                {{"objectClass", {"group"}}, {"sAMAccountName", {sTag + "g"}}, {"member", xMembers}});
        const std::string sGUIDg = GUIDOf(sGroup), sGUIDm = GUIDOf(xMembers[1]);
        m_xNotYet = {sGUIDg};
        ASSERT_FALSE(Run("none", 0, 1));  // the members come in; the group is passed over

        // The engine's new filter names the group; the stop comes as the
        // rebuild reaches its groups.
        auto xNext = m_xOwn;
        xNext.emplace(2, sGUIDg);
        WriteFilterFile(m_sTemp + "/filter.next", xNext);
        const std::string sPoint = std::string(bInterrupt ? "int:" : "") + "rebuild-phase";
        EXPECT_EQ(!bInterrupt, Run(sPoint, static_cast<int>(vl::qv::event_monitor::kRebuildGroups), 2));
        stdfs::rename(m_sTemp + "/filter.next", m_sTemp + "/filter.saved");
        ASSERT_FALSE(Run("none", 0, 1));
        stdfs::remove(m_sTemp + "/filter.saved");
        m_xNotYet.clear();

        ASSERT_EQ(0, AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(sGroup, {{vl::adsi::ModOp::Delete, "member", {xMembers[1]}}});
                  }));
        ASSERT_FALSE(Run("none", 0, 1));
        const auto x = Queued();
        const std::string sRemoved = "5/16:" + sGUIDg + ">" + sGUIDm;
        EXPECT_EQ(1, x.count(sRemoved) ? x.at(sRemoved) : 0) << sRemoved;
        EXPECT_EQ(0u, x.count("1/:" + sGUIDg + ">")) << "the group came as a creation";
        if (HasFailure()) {
            for (const auto& [k, n] : x) std::cerr << k << " x" << n << "\n";
            stdfs::copy(m_sTemp + "/log", std::string(QV_BINARY_DIR) + "/epkill_rebuild_log",
                        stdfs::copy_options::overwrite_existing | stdfs::copy_options::recursive, ec);
            return;
        }
    }
    std::size_t nAborted = 0;
    for (const auto& e : stdfs::directory_iterator(m_sTemp + "/log")) {
        if (e.is_symlink() || e.path().filename().string().rfind("pipeline-", 0) != 0) continue;
        std::ifstream in(e.path());
        for (std::string s; std::getline(in, s);)
            nAborted += s.find("Partial Replica rebuild process aborted the processing of group objects") !=
                        std::string::npos;
    }
    EXPECT_EQ(1u, nAborted) << "the clean stop did not come during the rebuild";
}

}  // namespace
