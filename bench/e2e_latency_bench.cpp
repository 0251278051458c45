// The whole road on the test domain controller, driven by bench/e2e_latency.sh
// while the real QVEvent-AD and QVEngine-AD run (tools/run): a policy over one
// OU adds a user to its group once the user's department is "qv-e2e-match", so
// one LDAP modify makes a user match.
//
//   e2e_latency_bench prepare <dbase.db> <changes> <burst>
//       the OU with the policy's group, a floor group and the users (the
//       burst's twice: users made to match, and joiners that never match),
//       and the policy in the engine's main database (before the engine starts)
//   e2e_latency_bench measure <monitor log> <engine log> <ecache.db> <changes> <burst> <dbase.db>
//       latency: changes at random moments (0.5 to 1.5 s apart), each timed
//       from the modify's reply to its member value in the group; median and
//       95th percentile beside the monitor's DirSync poll period, taken from
//       the moments its log reports the changes a poll found.
//       burst: every burst user made to match, one modify after another; the
//       time until the group holds them all, beside the floor of one ldapmodify
//       adding the same members in batches of 1,000 to the floor group, and
//       split by stage from the engine's event cache (WAL: reading it never
//       holds up the engine): monitor = until the last user's record was
//       posted (its request seen in pending_events, or its event queued),
//       intake = until the last user's event was queued (its row in the
//       cache's transactions), engine = until the group held them all. The
//       engine's log lines of the burst that say "database is locked" are
//       counted.
//       behind: a single change made as soon as the first records of a
//       large change of the policy's group reach the engine (so that the rest
//       stand ahead of it), timed as the latency's changes, beside the same change
//       alone (the latency's median) and the poll period + 3 s (+ 8 s behind
//       more than 2,500 members): after one
//       modify adding as many users that match no rule to the group (a record
//       each that the engine reads and drops), and after one modify removing
//       the burst users from it (each removal an event of the engine, which
//       puts the user back), QV_BENCH_BEHIND_RUNS times (default 5). Each
//       row counts the requests the engine stored from the group's modify to
//       the change's member value, the records the monitor numbered between
//       its last acknowledged one before the modify and the change's own
//       (the records that stood ahead of it), and the engine's stored
//       requests not yet parsed when the change's request was first seen
//       stored (a look every 2 ms; 0 when it was parsed between two looks),
//       and when, after the change's modify, its request was stored and parsed.
//   e2e_latency_bench latency <monitor log> <changes>
//       the latency's changes alone
//   e2e_latency_bench cleanup
//
// QV_TESTDC_DIR names the test DC's folder. QV_BENCH_TAG (a few letters or
// digits) gives a run names of its own (OU=qv-e2e-bench-<tag>, the accounts'
// sAMAccountNames end in it), so that a run never meets what an earlier one
// left; prepare removes the OUs earlier runs left anyway.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_dc.h"
#include "common/core/vl_guid.h"
#include "common/core/vl_string.h"
#include "common/ds/adsi/vl_adsi.h"
#include "tests/support/testdc_objects.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr char kMatch[] = "qv-e2e-match";
constexpr char kOUPrefix[] = "qv-e2e-bench";
constexpr int kBatch = 1000;
constexpr auto kChangeDeadline = std::chrono::seconds(120);
constexpr auto kBurstDeadline = std::chrono::minutes(30);
constexpr int kBehindRunsDefault = 5;
// Polls closer than this follow one another at once (no poll period).
constexpr double kFollowUpPollMs = 1000;

int BehindRuns() {
    const char* v = std::getenv("QV_BENCH_BEHIND_RUNS");
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : kBehindRunsDefault;
}

struct Bench {
    qvbench::Facts xFacts;
    vl::adsi::Settings xSettings;
    vl::adsi::Credential xAdmin;
    vl::adsi::Endpoint xEndpoint;
    std::string sTag, sOU, sGroup, sFloor;

    bool Load() {
        if (!qvbench::LoadTestDcFacts(xFacts)) return false;
        qvbench::UseTestDcJoin(xFacts);
        if (vl::adsi::GetSettings(xSettings) != 0) return false;
        // A tree delete of the burst's thousands of users outlasts the
        // default operation time-out on a loaded DC.
        xSettings.nOperationTimeoutSeconds = 1800;
        xAdmin = vl::adsi::Credential(xFacts["ADMIN_UPN"], xFacts["ADMIN_PASSWORD"]);
        xEndpoint = {xFacts["DC_HOST"], std::atoi(xFacts["LDAPS_PORT"].c_str()), false};
        const char* pszTag = std::getenv("QV_BENCH_TAG");
        sTag = pszTag != nullptr ? pszTag : "";
        sOU = "OU=" + std::string(kOUPrefix) + (sTag.empty() ? "" : "-" + sTag) + "," + xFacts["BASE_DN"];
        sGroup = "CN=e2e-members," + sOU;
        sFloor = "CN=e2e-floor," + sOU;
        return true;
    }
    int AsAdmin(const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(xEndpoint, xSettings, xAdmin, fn);
    }
    std::string User(const char* pszKind, int i) const {
        return "CN=" + std::string(pszKind) + "-" + std::to_string(i) + "," + sOU;
    }
    // The group's members, lower case (the DC keeps the case it was given).
    std::optional<std::set<std::string>> Members(const std::string& sDN) {
        vl::adsi::Entry x;
        if (AsAdmin([&](vl::adsi::Connection& c) { return c.Read(sDN, {"member"}, x); }) != 0)
            return std::nullopt;
        std::set<std::string> xOut;
        for (const std::string& s : x.xAttributes["member"]) xOut.insert(Lower(s));
        return xOut;
    }
    // Whether the user is a member of the group, by the user's memberOf: a
    // read of the group's whole member list costs the DC as much as the
    // writes being timed once the group holds thousands.
    std::optional<bool> IsMember(const std::string& sGroupDN, const std::string& sUserDN) {
        vl::adsi::Entry x;
        if (AsAdmin([&](vl::adsi::Connection& c) { return c.Read(sUserDN, {"memberOf"}, x); }) != 0)
            return std::nullopt;
        const std::string sLower = Lower(sGroupDN);
        const auto& xOf = x.xAttributes["memberOf"];
        return std::any_of(xOf.begin(), xOf.end(), [&](const std::string& s) { return Lower(s) == sLower; });
    }
    int MakeMatch(const std::string& sDN) {
        return AsAdmin([&](vl::adsi::Connection& c) {
            return c.Modify(sDN, {{vl::adsi::ModOp::Replace, "department", {kMatch}}});
        });
    }
    static std::string Lower(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    }
};

int Fail(const std::string& sWhat) {
    std::fprintf(stderr, "e2e_latency_bench: %s\n", sWhat.c_str());
    return 1;
}

double Percentile(std::vector<double> x, double p) {
    if (x.empty()) return 0;
    std::sort(x.begin(), x.end());
    const auto n = static_cast<std::size_t>(p * static_cast<double>(x.size() - 1) + 0.5);
    return x[std::min(n, x.size() - 1)];
}

// ---- prepare / cleanup ---------------------------------------------------------

// A bench OU with everything below it; the groups' member values go first, as
// the tree delete of thousands of linked users outlasted its time-out.
int Remove(Bench& b, const std::string& sOU) {
    for (const char* pszGroup : {"CN=e2e-members,", "CN=e2e-floor,"}) {
        b.AsAdmin([&](vl::adsi::Connection& c) {
            return c.Modify(pszGroup + sOU, {{vl::adsi::ModOp::Delete, "member", {}}});
        });
    }
    const int r = b.AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sOU, true); });
    return r == 32 ? 0 : r;  // already gone
}

std::string Guid(Bench& b, const std::string& sDN) {
    vl::adsi::Entry x;
    if (b.AsAdmin([&](vl::adsi::Connection& c) { return c.Read(sDN, {"objectGUID"}, x); }) != 0) return "";
    const vl::adsi::ValueList& xValues = x.xAttributes["objectGUID"];
    vl::VLStringWCHAR s;
    if (xValues.empty() || vl::GUIDBytesToString(s, xValues.front(), true) != 0) return "";
    return vl::WStringToUTF8(s);
}

// QV_BENCH_REUSE: the objects of an earlier run kept (its tag), its burst
// users members of the group and matching; the latency and behind users made
// to match nothing and taken out of the group again before the programs start.
bool Reusing() {
    const char* v = std::getenv("QV_BENCH_REUSE");
    return v != nullptr && *v != 0;
}

int Reset(Bench& b, int nChanges) {
    const auto fnReset = [&](const char* pszKind, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string sDN = b.User(pszKind, i);
            if (b.AsAdmin([&](vl::adsi::Connection& c) {
                    return c.Modify(sDN, {{vl::adsi::ModOp::Replace, "department", {"qv-e2e-none"}}});
                }) != 0)
                return Fail("cannot reset " + sDN);
            // Not a member: the delete fails, which is what is wanted.
            b.AsAdmin([&](vl::adsi::Connection& c) {
                return c.Modify(b.sGroup, {{vl::adsi::ModOp::Delete, "member", {sDN}}});
            });
        }
        return 0;
    };
    // More runs than the run that made them: the users the runs lack.
    std::vector<qvtest::DirObject> xMissing;
    for (int i = 0; i < 2 * BehindRuns(); ++i) {
        if (!Guid(b, b.User("behind", i)).empty()) continue;
        xMissing.push_back(
            {b.User("behind", i),
             {{"objectClass", {"user"}}, {"sAMAccountName", {"e2ebehind" + std::to_string(i) + b.sTag}}}});
    }
    if (!xMissing.empty()) {
        qvtest::TestDc xDc;
        std::string sError;
        if (qvtest::LoadTestDc(xDc, sError) != qvtest::TestDcLoad::kLoaded) return Fail(sError);
        if (const std::string s = qvtest::AddObjects(xDc, xMissing); !s.empty()) return Fail(s);
    }
    if (const int r = fnReset("lat", nChanges); r != 0) return r;
    return fnReset("behind", 2 * BehindRuns());
}

int Prepare(Bench& b, const std::string& sDatabase, int nChanges, int nBurst) {
    if (Reusing() && Guid(b, b.sOU).empty()) return Fail("QV_BENCH_REUSE: " + b.sOU + " is not there");
    if (Reusing()) {
        if (const int r = Reset(b, nChanges); r != 0) return r;
    }
    // What earlier runs left (a run stopped before its cleanup).
    std::vector<vl::adsi::Entry> xOld;
    b.AsAdmin([&](vl::adsi::Connection& c) {
        return c.Search(b.xFacts["BASE_DN"], 1,
                        "(&(objectClass=organizationalUnit)(ou=" + std::string(kOUPrefix) + "*))", {"ou"},
                        xOld);
    });
    for (const vl::adsi::Entry& x : xOld) {
        if (Reusing()) break;
        if (const int r = Remove(b, x.sDN); r != 0)
            std::fprintf(stderr, "e2e_latency_bench: cannot remove %s (%d); going on\n", x.sDN.c_str(), r);
    }
    qvtest::TestDc xDc;
    std::string sError;
    if (qvtest::LoadTestDc(xDc, sError) != qvtest::TestDcLoad::kLoaded) return Fail(sError);
    std::vector<qvtest::DirObject> xObjects{{b.sOU, {{"objectClass", {"organizationalUnit"}}}}};
    const auto group = [&](const std::string& sDN, const std::string& sSAM) {
        xObjects.push_back({sDN, {{"objectClass", {"group"}}, {"sAMAccountName", {sSAM}}}});
    };
    group(b.sGroup, "e2e-members" + b.sTag);
    group(b.sFloor, "e2e-floor" + b.sTag);
    const auto users = [&](const char* pszKind, int n) {
        for (int i = 0; i < n; ++i)
            xObjects.push_back(
                {b.User(pszKind, i),
                 {{"objectClass", {"user"}},
                  {"sAMAccountName", {"e2e" + std::string(pszKind) + std::to_string(i) + b.sTag}}}});
    };
    users("lat", nChanges);
    users("burst", nBurst);
    users("joiner", nBurst);
    users("behind", 2 * BehindRuns());
    if (!Reusing()) {
        if (const std::string s = qvtest::AddObjects(xDc, xObjects); !s.empty()) return Fail(s);
    }

    const std::string sOUGuid = Guid(b, b.sOU), sGroupGuid = Guid(b, b.sGroup);
    if (sOUGuid.empty() || sGroupGuid.empty()) return Fail("cannot read the GUIDs of the OU and the group");
    // The policy's rows as the policy editor stores them: an LDAP rule over the
    // OU's subtree, the group as its target.
    const std::string sSQL =
        "DELETE FROM policies WHERE id = 1;"
        "DELETE FROM ds_objects WHERE guid IN ('" +
        sOUGuid + "', '" + sGroupGuid +
        "');"
        "INSERT INTO policies (id, name, enabled, use_ldap, ldap_query, container_search_flags) "
        "VALUES (1, 'e2e bench', 1, 1, '(&(objectClass=user)(department=" +
        kMatch +
        "))', 2);"
        "INSERT INTO ds_objects (guid, fdn, type) VALUES ('" +
        sOUGuid + "', '" + b.sOU + "', 7), ('" + sGroupGuid + "', '" + b.sGroup +
        "', 2);"
        "INSERT INTO policy_query_targets (policy_id, object_id) SELECT 1, id FROM ds_objects WHERE guid = "
        "'" +
        sOUGuid +
        "';"
        "INSERT INTO policy_associations (object_id, policy_id) SELECT id, 1 FROM ds_objects WHERE guid = '" +
        sGroupGuid + "';";
    sqlite3* pDb = nullptr;
    char* pszError = nullptr;
    const bool bOK = sqlite3_open_v2(sDatabase.c_str(), &pDb, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                     sqlite3_exec(pDb, sSQL.c_str(), nullptr, nullptr, &pszError) == SQLITE_OK;
    const std::string sDbError = pszError != nullptr ? pszError : (pDb != nullptr ? sqlite3_errmsg(pDb) : "");
    sqlite3_free(pszError);
    sqlite3_close(pDb);
    if (!bOK) return Fail("cannot store the policy in " + sDatabase + ": " + sDbError);
    std::printf("prepared %s: %d latency users, %d burst users, the policy in %s\n", b.sOU.c_str(), nChanges,
                nBurst, sDatabase.c_str());
    return 0;
}

// ---- the monitor's log ---------------------------------------------------------

// Follows the monitor's log as it grows and notes when (by this clock) each
// change a poll found is reported: "Creating a CNE [...] Row # = r, FDN = ...".
// The rows of one poll are numbered from 1; a row number that does not grow,
// or a pause of more than 500 ms, starts the next poll.
class MonitorLog {
public:
    explicit MonitorLog(std::string sPath) : m_sPath(std::move(sPath)) {
        std::error_code ec;
        m_sFile = std::filesystem::canonical(m_sPath, ec).string();
        std::ifstream in(m_sFile, std::ios::ate);
        m_nOffset = in ? static_cast<std::size_t>(in.tellg()) : 0;
    }
    void Read() {
        // The log rolls over to a new file behind the same link.
        std::error_code ec;
        const std::string sFile = std::filesystem::canonical(m_sPath, ec).string();
        if (sFile != m_sFile) {
            if (!m_sFile.empty()) m_nOffset = 0;
            m_sFile = sFile;
        }
        std::ifstream in(m_sFile);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(m_nOffset));
        const auto now = Clock::now();
        std::string sLine;
        while (std::getline(in, sLine)) {
            if (in.eof()) break;  // a line still being written: read it whole next time
            m_nOffset += sLine.size() + 1;
            const auto nCNE = sLine.find("EM:  Creating a CNE [");
            if (nCNE == std::string::npos) continue;
            const auto nRow = sLine.find("Row # = ", nCNE), nFDN = sLine.find("FDN = \"", nCNE);
            if (nRow == std::string::npos || nFDN == std::string::npos) continue;
            const long nRowNumber = std::atol(sLine.c_str() + nRow + 8);
            const auto nEnd = sLine.find('"', nFDN + 7);
            if (m_xPolls.empty() || nRowNumber <= m_nLastRow ||
                now - m_tLast > std::chrono::milliseconds(500))
                m_xPolls.push_back(now);
            m_nLastRow = nRowNumber;
            m_tLast = now;
            m_xSeen.emplace(Bench::Lower(sLine.substr(nFDN + 7, nEnd - nFDN - 7)), now);
        }
    }
    std::optional<Clock::time_point> Seen(const std::string& sLowerDN) const {
        const auto it = m_xSeen.find(sLowerDN);
        return it == m_xSeen.end() ? std::nullopt : std::optional(it->second);
    }
    // The gaps between polls that found something, from tFrom on. A poll
    // that queued entries is followed at once by the next, which finds the
    // engine's own write when the engine was quick: such a gap is no period.
    std::vector<double> PollGaps(Clock::time_point tFrom) const {
        std::vector<double> x;
        for (std::size_t i = 1; i < m_xPolls.size(); ++i) {
            const double d = Millis(m_xPolls[i] - m_xPolls[i - 1]).count();
            if (m_xPolls[i - 1] >= tFrom && d >= kFollowUpPollMs) x.push_back(d);
        }
        return x;
    }

private:
    std::string m_sPath, m_sFile;
    std::size_t m_nOffset = 0;
    long m_nLastRow = 0;
    Clock::time_point m_tLast;
    std::vector<Clock::time_point> m_xPolls;
    std::multimap<std::string, Clock::time_point> m_xSeen;
};

// ---- latency ------------------------------------------------------------------

struct Change {
    std::string sLowerDN, sDN;
    Clock::time_point tModified;
    std::optional<Clock::time_point> tMember;
};

// The latency of one change: the modify's reply until the member value is in
// the group; negative when it did not come within the deadline.
double OneChange(Bench& b, const std::string& sDN) {
    if (b.MakeMatch(sDN) != 0) return -1;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < kChangeDeadline) {
        if (b.IsMember(b.sGroup, sDN).value_or(false)) return Millis(Clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

int Latency(Bench& b, MonitorLog& xLog, int nChanges, double& dAlone, double& dPollPeriod) {
    std::mt19937 xRandom(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> xGap(500, 1500);
    std::vector<Change> xChanges;
    const auto tStart = Clock::now();
    auto tNext = tStart;
    std::size_t nDone = 0;
    while (nDone < static_cast<std::size_t>(nChanges)) {
        const auto now = Clock::now();
        if (xChanges.size() < static_cast<std::size_t>(nChanges) && now >= tNext) {
            const std::string sDN = b.User("lat", static_cast<int>(xChanges.size()));
            if (const int r = b.MakeMatch(sDN); r != 0)
                return Fail("the modify of " + sDN + " failed (" + std::to_string(r) + ")");
            xChanges.push_back({Bench::Lower(sDN), sDN, Clock::now(), std::nullopt});
            tNext = now + std::chrono::milliseconds(xGap(xRandom));
        }
        for (Change& c : xChanges) {
            if (c.tMember) continue;
            const std::optional<bool> bMember = b.IsMember(b.sGroup, c.sDN);
            if (!bMember) return Fail("cannot read the groups of " + c.sDN);
            if (!*bMember) continue;
            c.tMember = Clock::now();
            ++nDone;
        }
        const auto tRead = Clock::now();
        for (const Change& c : xChanges) {
            if (!c.tMember && tRead - c.tModified > kChangeDeadline)
                return Fail(c.sLowerDN + " did not become a member within 120 s");
        }
        xLog.Read();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    xLog.Read();

    std::vector<double> xTotal, xDetect, xRest;
    for (const Change& c : xChanges) {
        xTotal.push_back(Millis(*c.tMember - c.tModified).count());
        if (const auto tSeen = xLog.Seen(c.sLowerDN)) {
            xDetect.push_back(Millis(*tSeen - c.tModified).count());
            xRest.push_back(Millis(*c.tMember - *tSeen).count());
        }
    }
    const std::vector<double> xGaps = xLog.PollGaps(tStart);
    const double dPoll = Percentile(xGaps, 0.5);
    const double dMedian = Percentile(xTotal, 0.5), d95 = Percentile(xTotal, 0.95);
    dAlone = dMedian;
    dPollPeriod = dPoll;
    std::printf("latency: %d changes, modify reply -> member value in the DC\n", nChanges);
    std::printf("  median %7.0f ms   p95 %7.0f ms   max %7.0f ms\n", dMedian, d95,
                *std::max_element(xTotal.begin(), xTotal.end()));
    std::printf(
        "  DirSync poll period (monitor log, %zu gaps between polls that found changes): median %.0f ms\n",
        xGaps.size(), dPoll);
    std::printf("  of which: modify -> the poll that found it (%zu changes) median %.0f ms  p95 %.0f ms;\n",
                xDetect.size(), Percentile(xDetect, 0.5), Percentile(xDetect, 0.95));
    std::printf("            that poll -> member value median %.0f ms  p95 %.0f ms\n", Percentile(xRest, 0.5),
                Percentile(xRest, 0.95));
    std::printf("  goal median <= poll period + 1 s: %.0f ms <= %.0f ms: %s\n", dMedian, dPoll + 1000,
                xGaps.empty()             ? "no poll period measured"
                : dMedian <= dPoll + 1000 ? "met"
                                          : "NOT met");
    return 0;
}

// ---- burst ---------------------------------------------------------------------

// Watches the engine's event cache during the burst: the burst users whose
// record reached the engine (a stored request naming them) and whose event
// was queued (a row of the cache's transactions), with the moment each was
// first seen. Rows that were there before the burst are skipped; a request
// parsed and deleted between two looks is covered by its events' rows.
class IntakeWatch {
public:
    bool Open(const std::string& sFile) {
        if (sqlite3_open_v2(sFile.c_str(), &m_pDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
        sqlite3_busy_timeout(m_pDb, 5000);
        return Max("SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'pending_events'",
                   m_nFirstRequest) &&
               Max("SELECT COALESCE(MAX(id), 0) FROM pending_events", m_nPending) &&
               Max("SELECT COALESCE(MAX(id), 0) FROM transactions", m_nQueued);
    }
    ~IntakeWatch() { sqlite3_close(m_pDb); }
    // One look at the rows added since the last.
    void Read() {
        const auto now = Clock::now();
        Scan("SELECT id, eventdata FROM pending_events WHERE id > ? ORDER BY id", m_nPending, m_xPosted, now);
        Scan("SELECT id, object_fdn FROM transactions WHERE id > ? ORDER BY id", m_nQueued, m_xQueued, now);
        for (const auto& [n, t] : m_xQueued) m_xPosted.emplace(n, t);
    }
    // The requests the engine has stored since the watch opened (ids are
    // never reused, and a parsed request's row is gone).
    long long Requests() {
        sqlite3_int64 n = 0;
        return Max("SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'pending_events'", n)
                   ? static_cast<long long>(n - m_nFirstRequest)
                   : -1;
    }
    const std::map<int, Clock::time_point>& Posted() const { return m_xPosted; }
    const std::map<int, Clock::time_point>& Queued() const { return m_xQueued; }

private:
    bool Max(const char* pszSQL, sqlite3_int64& n) {
        sqlite3_stmt* st = nullptr;
        const bool bOK = sqlite3_prepare_v2(m_pDb, pszSQL, -1, &st, nullptr) == SQLITE_OK &&
                         sqlite3_step(st) == SQLITE_ROW;
        if (bOK) n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return bOK;
    }
    void Scan(const char* pszSQL, sqlite3_int64& nLast, std::map<int, Clock::time_point>& xSeen,
              Clock::time_point now) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_pDb, pszSQL, -1, &st, nullptr) != SQLITE_OK) return;
        sqlite3_bind_int64(st, 1, nLast);
        while (sqlite3_step(st) == SQLITE_ROW) {
            nLast = sqlite3_column_int64(st, 0);
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            if (p == nullptr) continue;
            // "CN=burst-<n>," in any case.
            const std::string sText = Bench::Lower(p);
            constexpr std::string_view kName = "cn=burst-";
            for (auto n = sText.find(kName); n != std::string::npos; n = sText.find(kName, n + 1)) {
                const char* pszDigits = sText.c_str() + n + kName.size();
                char* pszEnd = nullptr;
                const long nUser = std::strtol(pszDigits, &pszEnd, 10);
                if (pszEnd != pszDigits && *pszEnd == ',') xSeen.emplace(static_cast<int>(nUser), now);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3* m_pDb = nullptr;
    sqlite3_int64 m_nFirstRequest = 0, m_nPending = 0, m_nQueued = 0;
    std::map<int, Clock::time_point> m_xPosted, m_xQueued;
};

std::optional<Clock::time_point> LastOf(const std::map<int, Clock::time_point>& x, int nUsers) {
    if (static_cast<int>(x.size()) < nUsers) return std::nullopt;
    Clock::time_point t{};
    for (const auto& [n, tSeen] : x) t = std::max(t, tSeen);
    return t;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string s1, s5, s15;
    in >> s1 >> s5 >> s15;
    return s1 + " " + s5 + " " + s15;
}

// The engine's log lines since nOffset that contain sText.
int CountLogLines(const std::string& sLog, std::size_t nOffset, const std::string& sText,
                  std::string& sFirst) {
    std::ifstream in(sLog);
    if (!in) return -1;
    in.seekg(static_cast<std::streamoff>(nOffset));
    int n = 0;
    for (std::string sLine; std::getline(in, sLine);) {
        if (sLine.find(sText) == std::string::npos) continue;
        if (n++ == 0) sFirst = sLine;
    }
    return n;
}

std::size_t FileSize(const std::string& sFile) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(sFile, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
}

int Burst(Bench& b, const std::string& sEngineLog, const std::string& sECache, int nBurst) {
    std::set<std::string> xWanted;
    for (int i = 0; i < nBurst; ++i) xWanted.insert(Bench::Lower(b.User("burst", i)));
    IntakeWatch xIntake;
    if (!xIntake.Open(sECache)) return Fail("cannot read the engine's event cache " + sECache);
    const std::size_t nLogOffset = FileSize(sEngineLog);
    const std::string sLoadBefore = LoadAverage();
    const auto tStart = Clock::now();
    for (int i = 0; i < nBurst; ++i) {
        if (const int r = b.MakeMatch(b.User("burst", i)); r != 0)
            return Fail("the burst modify " + std::to_string(i) + " failed (" + std::to_string(r) + ")");
        if (i % 100 == 0) xIntake.Read();
    }
    const auto tIssued = Clock::now();
    std::size_t nHeld = 0;
    auto tMembers = Clock::time_point{};
    for (;;) {
        xIntake.Read();
        // The member list (thousands of values) is read less often than the cache.
        if (Clock::now() - tMembers < std::chrono::milliseconds(100)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        tMembers = Clock::now();
        const auto xMembers = b.Members(b.sGroup);
        if (!xMembers) return Fail("cannot read the members of " + b.sGroup);
        nHeld = static_cast<std::size_t>(std::count_if(
            xWanted.begin(), xWanted.end(), [&](const std::string& s) { return xMembers->count(s); }));
        if (nHeld == xWanted.size()) break;
        if (Clock::now() - tStart > kBurstDeadline)
            return Fail("the group holds " + std::to_string(nHeld) +
                        " of the burst users after 30 minutes (" + std::to_string(xIntake.Posted().size()) +
                        " posted, " + std::to_string(xIntake.Queued().size()) + " queued)");
    }
    const auto tDone = Clock::now();
    xIntake.Read();
    const std::string sLoadAfter = LoadAverage();

    // The floor: the same members written by hand, one ldapmodify with batches
    // of 1,000 values, into a group no policy manages.
    std::string sLdif;
    for (int i = 0; i < nBurst; i += kBatch) {
        sLdif += "dn: " + b.sFloor + "\nchangetype: modify\nadd: member\n";
        for (int j = i; j < std::min(nBurst, i + kBatch); ++j)
            sLdif += "member: " + b.User("burst", j) + "\n";
        sLdif += "-\n\n";
    }
    char szLdif[] = "/tmp/qv_e2e_floor_XXXXXX";
    const int fd = ::mkstemp(szLdif);
    if (fd < 0 || ::write(fd, sLdif.data(), sLdif.size()) != static_cast<ssize_t>(sLdif.size()))
        return Fail("cannot write the floor's LDIF");
    ::close(fd);
    const qvbench::PasswordFile xPassword(b.xFacts["ADMIN_PASSWORD"]);
    const std::string sCommand =
        qvbench::AdminTool(b.xFacts, xPassword, "ldapmodify") + " -f '" + szLdif + "' >/dev/null";
    const auto tFloor = Clock::now();
    const int rFloor = std::system(sCommand.c_str());
    const double dFloor = Millis(Clock::now() - tFloor).count();
    ::unlink(szLdif);
    if (rFloor != 0) return Fail("the floor's ldapmodify failed");

    const double dIssue = Millis(tIssued - tStart).count();
    const double dFromLast = Millis(tDone - tIssued).count(), dFromFirst = Millis(tDone - tStart).count();
    std::printf("burst: %d users made to match, one modify after another\n", nBurst);
    std::printf(
        "  the modifies took %.0f ms; the group held them all %.0f ms after the last one (%.0f ms after "
        "the first)\n",
        dIssue, dFromLast, dFromFirst);
    // Each stage ends when its last user passed it, counted from the last modify.
    const auto fnStage = [&](const char* pszName, const char* pszWhat, std::optional<Clock::time_point> tEnd,
                             std::size_t nSeen) {
        if (!tEnd) {
            std::printf("  %-8s %s: seen for %zu of %d users only\n", pszName, pszWhat, nSeen, nBurst);
            return;
        }
        std::printf("  %-8s %-52s %8.0f ms after the last modify\n", pszName, pszWhat,
                    Millis(*tEnd - tIssued).count());
    };
    const auto tPosted = LastOf(xIntake.Posted(), nBurst), tQueued = LastOf(xIntake.Queued(), nBurst);
    std::printf("  per stage (each ends when its last user passed it):\n");
    fnStage("monitor:", "the last user's record posted to the engine", tPosted, xIntake.Posted().size());
    fnStage("intake:", "the last user's event queued in the engine", tQueued, xIntake.Queued().size());
    fnStage("engine:", "the group holds every user", tDone, xWanted.size());
    if (tPosted && tQueued)
        std::printf("  stage lengths: monitor %.0f ms, intake %.0f ms, engine %.0f ms\n",
                    Millis(*tPosted - tIssued).count(), Millis(*tQueued - *tPosted).count(),
                    Millis(tDone - *tQueued).count());
    if (const long long nRequests = xIntake.Requests(); nRequests > 0)
        std::printf("  the monitor posted the burst in %lld requests (%.1f records each)\n", nRequests,
                    static_cast<double>(nBurst) / static_cast<double>(nRequests));
    std::printf("  floor: one ldapmodify adding the %d members in batches of %d: %.0f ms\n", nBurst, kBatch,
                dFloor);
    std::printf(
        "  ratio (after the last modify) / floor: %.2f   (after the first) / floor: %.2f   goal <= 3: %s   "
        "resolves at <= 20: %s\n",
        dFromLast / dFloor, dFromFirst / dFloor, dFromLast / dFloor <= 3.0 ? "met" : "NOT met",
        dFromLast / dFloor <= 20.0 ? "met" : "NOT met");
    std::string sFirstLocked;
    const int nLocked = CountLogLines(sEngineLog, nLogOffset, "database is locked", sFirstLocked);
    std::printf("  engine log lines with \"database is locked\" during the burst: %d%s%s\n", nLocked,
                nLocked > 0 ? "; the first: " : "", sFirstLocked.c_str());
    std::printf("  load average (1/5/15 min) before the burst: %s; after: %s; %u CPUs\n", sLoadBefore.c_str(),
                sLoadAfter.c_str(), std::thread::hardware_concurrency());
    return 0;
}

// Waits until the engine has nothing left to do: no request stored or
// pending and no pending event for a poll period + 2 s in a row, so that the
// records of a change just made have arrived (at most ten minutes).
bool Settle(const std::string& sECache, const std::string& sDatabase, double dPoll) {
    const auto fnCount = [](const std::string& sFile, const char* pszSQL) {
        sqlite3* pDb = nullptr;
        sqlite3_int64 n = -1;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_open_v2(sFile.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(pDb, 5000);
            if (sqlite3_prepare_v2(pDb, pszSQL, -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(pDb);
        return n;
    };
    const auto tEnd = Clock::now() + std::chrono::minutes(10);
    const auto tQuietEnough = Millis(dPoll + 2000);
    auto tQuiet = Clock::now();
    sqlite3_int64 nStored = -1;
    while (Clock::now() < tEnd) {
        const sqlite3_int64 nNow = fnCount(
            sECache, "SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'pending_events'");
        const bool bBusy = nNow != nStored || fnCount(sECache, "SELECT count(*) FROM pending_events") != 0 ||
                           fnCount(sDatabase, "SELECT count(*) FROM transactions") != 0;
        nStored = nNow;
        if (bBusy) tQuiet = Clock::now();
        if (Clock::now() - tQuiet > tQuietEnough) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// One modify that adds or removes nUsers users of the kind as members of the
// policy's group.
int ChangeMembers(Bench& b, const char* pszKind, bool bAdd, int nUsers) {
    vl::adsi::ValueList xValues;
    for (int i = 0; i < nUsers; ++i) xValues.push_back(b.User(pszKind, i));
    return b.AsAdmin([&](vl::adsi::Connection& c) {
        return c.Modify(b.sGroup,
                        {{bAdd ? vl::adsi::ModOp::Add : vl::adsi::ModOp::Delete, "member", xValues}});
    });
}

// The requests the engine has stored so far (ids are never reused).
long long StoredRequests(const std::string& sECache) {
    sqlite3* pDb = nullptr;
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(sECache.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(pDb, 5000);
        if (sqlite3_prepare_v2(
                pDb, "SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'pending_events'", -1,
                &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(pDb);
    return n;
}

// The engine's backlog when a request is stored: from its start, a look at
// the stored requests every 2 ms until the one holding the needle (a user's
// DN) is seen; then the stored requests before it not yet parsed (deleted
// once their events are queued), in the same snapshot.
class BacklogSampler {
public:
    BacklogSampler(std::string sECache, std::string sNeedle, long long nAfterID)
        : m_sECache(std::move(sECache)), m_sNeedle(std::move(sNeedle)), m_nAfterID(nAfterID) {
        m_xThread = std::thread([this] { Run(); });
    }
    ~BacklogSampler() { Stop(); }
    // The change has landed: a request not seen by the next look was parsed
    // between two looks.
    void MemberSeen() { m_bMemberSeen = true; }
    // The backlog; 0 when the request was parsed between two looks, -1 when
    // it was never seen (no look succeeded).
    long long Stop() {
        m_bStop = true;
        if (m_xThread.joinable()) m_xThread.join();
        return m_nBacklog;
    }
    // Milliseconds from the sampler's start until the change's request was
    // stored, and until it was parsed (its row gone); -1 when not seen.
    double StoredAfter() const { return m_dStored; }
    double ParsedAfter() const { return m_dParsed; }

private:
    void Run() {
        sqlite3* pDb = nullptr;
        sqlite3_stmt* pFind = nullptr;
        sqlite3_stmt* pCount = nullptr;
        if (sqlite3_open_v2(m_sECache.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(
                pDb, "SELECT id, instr(eventdata, ?) > 0 FROM pending_events WHERE id > ? ORDER BY id", -1,
                &pFind, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(pDb, "SELECT count(*) FROM pending_events WHERE id < ?", -1, &pCount,
                               nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(pDb, 5000);
            long long nLast = m_nAfterID;
            long long nStored = 0;
            while (!m_bStop && m_nBacklog < 0) {
                // One snapshot for both statements.
                if (sqlite3_exec(pDb, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
                    sqlite3_bind_text(pFind, 1, m_sNeedle.c_str(), -1, SQLITE_STATIC);
                    sqlite3_bind_int64(pFind, 2, nLast);
                    long long nFound = 0;
                    while (sqlite3_step(pFind) == SQLITE_ROW) {
                        nLast = sqlite3_column_int64(pFind, 0);
                        if (sqlite3_column_int(pFind, 1) != 0) {
                            nFound = nLast;
                            break;
                        }
                    }
                    sqlite3_reset(pFind);
                    if (nFound > 0) {
                        m_dStored = Millis(Clock::now() - m_tStart).count();
                        nStored = nFound;
                        sqlite3_bind_int64(pCount, 1, nFound);
                        if (sqlite3_step(pCount) == SQLITE_ROW) m_nBacklog = sqlite3_column_int64(pCount, 0);
                        sqlite3_reset(pCount);
                    } else if (m_bMemberSeen) {
                        m_nBacklog = 0;
                    }
                    sqlite3_exec(pDb, "COMMIT", nullptr, nullptr, nullptr);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Until the parser has taken the change's request (the rows up to
            // it are gone: a monitor's requests are parsed in order).
            while (!m_bStop && nStored > 0 && m_dParsed < 0) {
                sqlite3_bind_int64(pCount, 1, nStored + 1);
                if (sqlite3_step(pCount) == SQLITE_ROW && sqlite3_column_int64(pCount, 0) == 0)
                    m_dParsed = Millis(Clock::now() - m_tStart).count();
                sqlite3_reset(pCount);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        sqlite3_finalize(pFind);
        sqlite3_finalize(pCount);
        sqlite3_close(pDb);
    }

    std::string m_sECache, m_sNeedle;
    long long m_nAfterID;
    std::atomic<bool> m_bStop{false}, m_bMemberSeen{false};
    std::atomic<long long> m_nBacklog{-1};
    std::atomic<double> m_dStored{-1}, m_dParsed{-1};
    const Clock::time_point m_tStart = Clock::now();
    std::thread m_xThread;
};

// The monitor's last acknowledged record (its mark on disk, written at once
// when its queue runs empty); -1 when it cannot be read.
long long MonitorMark(const std::string& sMonitorLog) {
    const std::filesystem::path p = std::filesystem::path(sMonitorLog).parent_path().parent_path() / "data" /
                                    "state" / "event_record_sequence_high_water_mark.dat";
    std::ifstream in(p);
    long long n = -1;
    return in >> n ? n : -1;
}

// The monitor's number of the user's last record the engine queued (its
// duplicate key in the event cache: owner|sequence|digest); -1 when none.
long long RecordSequence(const std::string& sECache, const std::string& sNeedle) {
    sqlite3* pDb = nullptr;
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(sECache.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(pDb, 5000);
        if (sqlite3_prepare_v2(pDb,
                               "SELECT event_hash FROM transactions WHERE instr(object_fdn, ?) > 0 "
                               "AND event_hash IS NOT NULL ORDER BY id DESC LIMIT 1",
                               -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, sNeedle.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(st) == SQLITE_ROW) {
                const char* psz = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                const std::string sHash = psz != nullptr ? psz : "";
                const auto nFirst = sHash.find('|');
                if (nFirst != std::string::npos) n = std::atoll(sHash.c_str() + nFirst + 1);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(pDb);
    return n;
}

int Behind(Bench& b, const std::string& sMonitorLog, const std::string& sECache, const std::string& sDatabase,
           int nBurst, double dAlone, double dPoll) {
    const int nRuns = BehindRuns();
    struct Row {
        std::vector<double> xTimes;
        std::vector<long long> xAhead;    // requests stored from the group's modify to the member value
        std::vector<long long> xRecords;  // records numbered between the last acknowledged and the change's
        std::vector<long long> xBacklog;  // stored requests not yet parsed when the change's was stored
        std::vector<double> xStored, xParsed;  // the change's request stored, parsed (ms after the modify)
    } xAfterAdd, xAfterRemoval;
    // The change right after the group's modify, and what the engine stored meanwhile.
    const auto fnTimed = [&](Row& x, const char* pszKind, bool bAdd, int nUser) {
        const long long nMark = MonitorMark(sMonitorLog);
        const long long nBefore = StoredRequests(sECache);
        if (ChangeMembers(b, pszKind, bAdd, nBurst) != 0)
            return Fail("cannot change the members of " + b.sGroup);
        // The change once the group's first records reach the engine: a poll
        // that found both may report the user's row first, and then nothing
        // stands ahead of it.
        for (const auto tEnd = Clock::now() + kChangeDeadline; StoredRequests(sECache) <= nBefore;) {
            if (Clock::now() > tEnd) return Fail("the group's records did not reach the engine within 120 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The user's DN as its records carry it.
        const std::string sNeedle = "CN=behind-" + std::to_string(nUser) + ",";
        BacklogSampler xSampler(sECache, sNeedle, StoredRequests(sECache));
        const double d = OneChange(b, b.User("behind", nUser));
        xSampler.MemberSeen();
        if (d < 0) return Fail("a change behind the group's modify did not reach the group within 120 s");
        x.xTimes.push_back(d);
        x.xAhead.push_back(StoredRequests(sECache) - nBefore);
        const long long nSequence = RecordSequence(sECache, sNeedle);
        x.xRecords.push_back(nMark >= 0 && nSequence > nMark ? nSequence - nMark - 1 : -1);
        x.xBacklog.push_back(xSampler.Stop());
        x.xStored.push_back(xSampler.StoredAfter());
        x.xParsed.push_back(xSampler.ParsedAfter());
        return 0;
    };
    const auto fnSettle = [&] {
        return Settle(sECache, sDatabase, dPoll) ? 0 : Fail("the engine did not settle within ten minutes");
    };
    for (int nRun = 0; nRun < nRuns; ++nRun) {
        // The joiners match no rule: the engine drops their records, and they
        // leave the group by hand again (removals with nothing to write).
        if (const int r = fnSettle(); r != 0) return r;
        if (const int r = fnTimed(xAfterAdd, "joiner", true, 2 * nRun); r != 0) return r;
        if (const int r = fnSettle(); r != 0) return r;
        if (ChangeMembers(b, "joiner", false, nBurst) != 0) return Fail("cannot take the joiners out");
        if (const int r = fnSettle(); r != 0) return r;
        if (const int r = fnTimed(xAfterRemoval, "burst", false, 2 * nRun + 1); r != 0) return r;
        std::printf(
            "  run %d: after the add %.0f ms (%lld requests stored meanwhile; %lld records ahead, parser "
            "backlog %lld requests; the change's request stored at %.0f ms, parsed at %.0f ms), after the "
            "removal %.0f ms (%lld; %lld records ahead, backlog %lld; stored at %.0f ms, parsed at %.0f ms) "
            "(load %s)\n",
            nRun + 1, xAfterAdd.xTimes.back(), xAfterAdd.xAhead.back(), xAfterAdd.xRecords.back(),
            xAfterAdd.xBacklog.back(), xAfterAdd.xStored.back(), xAfterAdd.xParsed.back(),
            xAfterRemoval.xTimes.back(), xAfterRemoval.xAhead.back(), xAfterRemoval.xRecords.back(),
            xAfterRemoval.xBacklog.back(), xAfterRemoval.xStored.back(), xAfterRemoval.xParsed.back(),
            LoadAverage().c_str());
        // The engine puts every removed user back (they still match).
        const auto tEnd = Clock::now() + kBurstDeadline;
        for (;;) {
            const auto xMembers = b.Members(b.sGroup);
            int nBack = 0;
            for (int i = 0; xMembers && i < nBurst; ++i)
                nBack += xMembers->count(Bench::Lower(b.User("burst", i)));
            if (nBack == nBurst) break;
            if (Clock::now() > tEnd) return Fail("the removed users were not put back within 30 minutes");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    // The change lands within the poll + 3 s behind up to 2,500 members,
    // the poll + 8 s behind more.
    const double dSlack = nBurst > 2500 ? 8000 : 3000;
    const double dGoal = dPoll + dSlack;
    const auto fnLine = [&](const char* pszAfter, const Row& x) {
        const double dMax = *std::max_element(x.xTimes.begin(), x.xTimes.end());
        const double dMedian = Percentile(x.xTimes, 0.5);
        const auto nAhead = std::minmax_element(x.xAhead.begin(), x.xAhead.end());
        const auto nRecords = std::minmax_element(x.xRecords.begin(), x.xRecords.end());
        const auto nBacklog = std::minmax_element(x.xBacklog.begin(), x.xBacklog.end());
        std::printf(
            "  after a %d-member %-7s median %6.0f ms  max %6.0f ms  (alone %.0f ms: %.1fx)  goal <= poll + "
            "%.0f s = %.0f ms: %s (%zu of %zu)  requests stored meanwhile %lld-%lld, records ahead "
            "%lld-%lld, parser backlog %lld-%lld\n",
            nBurst, pszAfter, dMedian, dMax, dAlone, dMedian / dAlone, dSlack / 1000, dGoal,
            dMax <= dGoal ? "met" : "NOT met",
            static_cast<std::size_t>(
                std::count_if(x.xTimes.begin(), x.xTimes.end(), [&](double d) { return d <= dGoal; })),
            x.xTimes.size(), *nAhead.first, *nAhead.second, *nRecords.first, *nRecords.second,
            *nBacklog.first, *nBacklog.second);
    };
    std::printf(
        "behind: a single change made as the records of a large change of the policy's group arrive, %d "
        "runs\n",
        nRuns);
    fnLine("add:", xAfterAdd);
    fnLine("removal:", xAfterRemoval);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures as they come, also into a file
    const std::string sCommand = argc > 1 ? argv[1] : "";
    Bench b;
    if (!b.Load()) return Fail("QV_TESTDC_DIR must name a running test DC's folder");
    if (sCommand == "prepare" && argc == 5)
        return Prepare(b, argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (sCommand == "measure" && argc == 8) {
        MonitorLog xLog(argv[2]);
        double dAlone = 0, dPoll = 0;
        if (const int r = Latency(b, xLog, std::atoi(argv[5]), dAlone, dPoll); r != 0) return r;
        // Reused objects: the burst users are members and match already.
        if (!Reusing()) {
            if (const int r = Burst(b, argv[3], argv[4], std::atoi(argv[6])); r != 0) return r;
        }
        return Behind(b, argv[2], argv[4], argv[7], std::atoi(argv[6]), dAlone, dPoll);
    }
    if (sCommand == "latency" && argc == 4) {
        MonitorLog xLog(argv[2]);
        double dAlone = 0, dPoll = 0;
        return Latency(b, xLog, std::atoi(argv[3]), dAlone, dPoll);
    }
    if (sCommand == "cleanup" && argc == 2) {
        const int r = Remove(b, b.sOU);
        return r == 0 ? 0 : Fail("cannot delete " + b.sOU + " (" + std::to_string(r) + ")");
    }
    std::fprintf(stderr,
                 "usage: e2e_latency_bench prepare <dbase.db> <changes> <burst> | measure <monitor log> "
                 "<engine log> <ecache.db> <changes> <burst> <dbase.db> | latency <monitor log> <changes> | "
                 "cleanup\n");
    return 2;
}
