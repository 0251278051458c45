// The event intake's promise under kill -9: two test monitors, "DC1" and
// "DC11" (their sequences overlap, so "DC1"+"15" and "DC11"+"5" must stay
// apart), stream move and creation records of users of the test domain
// controller to the engine's event path in a process of its own
// (engine_durability_host), which is killed with SIGKILL at random moments
// while it takes, parses and executes them, and started again each time.
// Then it drains. An audit table filled by triggers on transactions shows
// that every acknowledged record became exactly one transaction, that the
// transactions of a user were made and finished in record order, and at the
// end nothing is left and the policy's group holds every user.
//
// QV_DURABILITY_CYCLES sets the number of kills (20); QV_DURABILITY_SEED
// replays the random moments of a run (its seed is printed).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/core/vl_guid.h"
#include "common/net/vl_net_startup.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/engine_db.h"
#include "tests/support/engine_http.h"
#include "tests/support/spawn.h"
#include "tests/support/test_monitor.h"

// testdc_objects.h brings ldap.h, whose LDAP codes are macros: after every
// header of ours.
#include "tests/support/testdc_objects.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path& p) {
    std::ifstream x(p, std::ios::binary);
    std::ostringstream s;
    s << x.rdbuf();
    return s.str();
}

std::vector<std::string> Split(const std::string& s, char c) {
    std::vector<std::string> x;
    std::string sPart;
    std::istringstream in(s);
    while (std::getline(in, sPart, c)) x.push_back(sPart);
    return x;
}

double Seconds(Clock::time_point tFrom, Clock::time_point tTo) {
    return std::chrono::duration<double>(tTo - tFrom).count();
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The audit of transactions rows: one row per insert and per delete, in the
// order they happened.
constexpr char kAuditSQL[] =
    "CREATE TABLE audit (n INTEGER PRIMARY KEY AUTOINCREMENT, op TEXT, id INTEGER, event_hash TEXT,"
    " object_guid TEXT);"
    "CREATE TRIGGER audit_insert AFTER INSERT ON transactions BEGIN INSERT INTO audit (op, id, event_hash,"
    " object_guid) VALUES ('I', NEW.id, NEW.event_hash, NEW.object_guid); END;"
    "CREATE TRIGGER audit_delete AFTER DELETE ON transactions BEGIN INSERT INTO audit (op, id, event_hash,"
    " object_guid) VALUES ('D', OLD.id, OLD.event_hash, OLD.object_guid); END;";

// A duplicate key without the digest of the record's text: "<monitor GUID>|<sequence>".
std::string KeyHead(const std::string& sKey) {
    const std::size_t n = sKey.rfind('|');
    return n == std::string::npos || sKey.find('|') == n ? sKey : sKey.substr(0, n);
}

// A record of a monitor's stream: its sequence number and the user's GUID.
struct Record {
    std::uint64_t nSequence = 0;
    std::string sGUID;
};

// One monitor's stream on a thread of its own: records handed to it are
// queued, the head is posted in batches of 5 or as single events, a lost
// reply is played now and then, and failures are sent again after a pause.
class MonitorStream {
public:
    MonitorStream(const qvtest::TestMonitorLink& xLink, const std::string& sName, const std::string& sGUID,
                  std::uint32_t nSeed)
        : m_sName(sName),
          m_sGUID(sGUID),
          m_xMonitor(xLink, vl::UTF8ToWString(sName), vl::UTF8ToWString(sGUID), u"DC=qvtest,DC=lan"),
          m_xRandom(nSeed) {}
    ~MonitorStream() { Finish(); }

    // The port the host listens on now; 0 while it is down.
    void SetPort(std::uint16_t nPort) { m_nPort = nPort; }
    void Add(const std::string& sRecord, const std::string& sGUID) {
        std::lock_guard<std::mutex> g(m_xLock);
        m_xInbox.emplace_back(sRecord, sGUID);
    }
    void Run() {
        m_xThread = std::thread([this] { Loop(); });
    }
    // No more records: the thread ends once every record is acknowledged.
    void Close() { m_bClosed = true; }
    bool WaitDone(Clock::time_point tEnd) {
        while (!m_bDone && Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return m_bDone;
    }
    void Finish() {
        m_bStop = true;
        if (m_xThread.joinable()) m_xThread.join();
    }

    const std::string& Name() const { return m_sName; }
    // Whose sequence numbers the engine's duplicate keys count.
    const std::string& GUID() const { return m_sGUID; }
    // After Finish: the acknowledged records in order, and the replies that
    // were neither an acknowledgement nor a failed exchange, by status.
    const std::vector<Record>& Acknowledged() const { return m_xAcknowledged; }
    std::size_t Unacknowledged() const { return m_xSent.size(); }
    const std::map<std::int32_t, int>& Refusals() const { return m_xRefusals; }
    vl::VLResult LastFailure() const { return m_nLastFailure; }

private:
    void Loop() {
        while (!m_bStop) {
            {
                std::lock_guard<std::mutex> g(m_xLock);
                for (const auto& [sRecord, sGUID] : m_xInbox)
                    m_xSent.push_back({m_xMonitor.Enqueue(sRecord), sGUID});
                m_xInbox.clear();
            }
            if (m_xMonitor.QueueSize() == 0) {
                if (m_bClosed) {
                    std::lock_guard<std::mutex> g(m_xLock);
                    if (m_xInbox.empty()) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const std::uint16_t nPort = m_nPort;
            if (nPort == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            m_xMonitor.SetPort(nPort);
            m_xMonitor.SetBatchSize(m_xRandom() % 4 == 0 ? 0 : 5);
            const qvtest::EventPostResult r = m_xMonitor.SendHead();
            if (r.nResult != 0 || r.nStatus != 0) {
                if (r.nResult == 0) ++m_xRefusals[r.nStatus];
                m_nLastFailure = r.nResult;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                continue;
            }
            for (std::size_t i = 0; i < r.nSent; ++i) {
                m_xAcknowledged.push_back(m_xSent.front());
                m_xSent.pop_front();
            }
            if (m_xRandom() % 4 == 0) m_xMonitor.ReplayLastAcknowledged();
            std::this_thread::sleep_for(std::chrono::milliseconds(40 + m_xRandom() % 120));
        }
        m_bDone = true;
    }

    std::string m_sName;
    std::string m_sGUID;
    qvtest::TestMonitor m_xMonitor;
    std::mt19937 m_xRandom;
    std::mutex m_xLock;
    std::vector<std::pair<std::string, std::string>> m_xInbox;
    std::deque<Record> m_xSent;
    std::vector<Record> m_xAcknowledged;
    std::map<std::int32_t, int> m_xRefusals;
    std::atomic<vl::VLResult> m_nLastFailure{0};
    std::atomic<std::uint16_t> m_nPort{0};
    std::atomic<bool> m_bClosed{false}, m_bStop{false}, m_bDone{false};
    std::thread m_xThread;
};

// The host process: its stdin is a pipe the test holds (closing it stops the
// host in order), "READY <HTTP port> <HTTPS port>" on its stdout once it
// serves, its stderr in a file.
class Host {
public:
    ~Host() { Kill(); }
    // "" once READY, else what went wrong.
    std::string Start(const std::string& sRoot, const std::string& sJoinFile, const fs::path& xErrors) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "no pipes";
        m_pid = qvtest::Spawn(QV_DURABILITY_HOST)
                    .Env("QV_ROOT", sRoot)
                    .Env("QV_DOMAIN_JOIN_FILE", sJoinFile)
                    .Dup(0, in[0])
                    .Dup(1, out[1])
                    .Open(2, xErrors.string(), O_WRONLY | O_CREAT | O_TRUNC)
                    .Start();
        const int nError = errno;
        ::close(in[0]);
        ::close(out[1]);
        if (m_pid <= 0) {
            m_pid = 0;
            ::close(in[1]);
            ::close(out[0]);
            return std::string("the host cannot be started: ") + std::strerror(nError);
        }
        m_nIn = in[1];
        std::string sOut;
        const auto tEnd = Clock::now() + std::chrono::seconds(60);
        while (sOut.find('\n', sOut.find("READY ")) == std::string::npos && Clock::now() < tEnd) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof(buf));
            if (n <= 0) break;
            sOut.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        std::istringstream xReady(sOut.substr(std::min(sOut.find("READY "), sOut.size())));
        std::string sReady;
        m_nClear = m_nSecure = 0;
        xReady >> sReady >> m_nClear >> m_nSecure;
        return m_nClear != 0 && m_nSecure != 0 ? "" : "the host did not start: " + ReadFile(xErrors);
    }
    // The ports it listens on.
    std::uint16_t ClearPort() const { return m_nClear; }
    std::uint16_t SecurePort() const { return m_nSecure; }
    void Kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        Forget();
    }
    // Closes its stdin: the exit status of the orderly stop.
    int Stop() {
        ::close(m_nIn);
        m_nIn = -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    void Forget() {
        if (m_nIn >= 0) ::close(m_nIn);
        m_nIn = -1;
        m_pid = 0;
    }
    pid_t m_pid = 0;
    int m_nIn = -1;
    std::uint16_t m_nClear = 0, m_nSecure = 0;
};

class IntakeDurabilityTest : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        vl::comm::StartNetworking();
        m_root = fs::temp_directory_path() / ("qv-durability-" + std::to_string(::getpid()));
        fs::create_directories(m_root);
        // The run root as the setup wizard leaves it, with names of this binary
        // (the host listens on ports the system chooses).
        const fs::path xSetup = m_root / "setup.out";
        const std::string sSetup =
            std::string(QV_ENGINE_SETUP) + " '" + m_root.string() + "' '" + Dc().dir +
            "/facts.env' --admins=qvdradmins --rights=qvdrrights --proxy=qvdrproxy >'" + xSetup.string() +
            "'";
        ASSERT_EQ(std::system(sSetup.c_str()), 0);
        for (const std::string& sLine : Split(ReadFile(xSetup), '\n')) {
            if (sLine.rfind("DATA_FOLDER=", 0) == 0) m_data = sLine.substr(12);
            if (sLine.rfind("LOG_FOLDER=", 0) == 0) m_log = sLine.substr(11);
            if (sLine.rfind("CONFIG_FILE=", 0) == 0) m_config = fs::path(sLine.substr(12)).parent_path();
        }
        ASSERT_FALSE(m_data.empty() || m_log.empty() || m_config.empty());
        const std::string sPem =
            "cd '" + m_config.string() +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout server.key -out "
            "server.crt "
            ">/dev/null 2>&1 "
            "&& cat server.crt server.key > server.pem && rm server.key";
        ASSERT_EQ(std::system(sPem.c_str()), 0);
    }
    void TearDown() override {
        if (!m_sOU.empty()) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(m_root, ec);
    }

    fs::path MainDB() const { return m_data / "dbase.db"; }
    fs::path ECacheDB() const { return m_data / "ecache.db"; }
    std::string DN(const std::string& sName) const { return "CN=" + sName + "," + m_sOU; }
    std::string GUID(const std::string& sDN) {
        const vl::adsi::ValueList x = ReadAttribute(sDN, "objectGUID");
        vl::VLStringWCHAR s;
        EXPECT_TRUE(!x.empty() && vl::GUIDBytesToString(s, x.front(), true) == 0) << sDN;
        return vl::WStringToUTF8(s);
    }
    // A policy over the OU (its users, the whole subtree) that manages the group.
    void MakePolicy(const std::string& sGroup) {
        qvtest::ExecSql(
            MainDB(),
            "INSERT INTO policies (id, name, enabled, use_ldap, ldap_query, container_search_flags) "
            "VALUES (1, 'durability', 1, 1, '(objectClass=user)', 2);"
            "INSERT INTO ds_objects (guid, fdn, type) VALUES ('" +
                GUID(m_sOU) + "', '" + m_sOU + "', 7);" +
                "INSERT INTO policy_query_targets (policy_id, object_id) SELECT 1, id FROM ds_objects "
                "WHERE fdn = '" +
                m_sOU + "';" + "INSERT INTO ds_objects (guid, fdn, type) VALUES ('" + GUID(DN(sGroup)) +
                "', '" + DN(sGroup) + "', 2);" +
                "INSERT INTO policy_associations (object_id, policy_id) SELECT id, 1 FROM ds_objects "
                "WHERE fdn = '" +
                DN(sGroup) + "';" + kAuditSQL);
    }
    // The records of a user: a creation when the test added it during the
    // run, then moves from invented places to where it is.
    static std::vector<std::string> UserRecords(const std::string& sGUID, const std::string& sDN,
                                                const std::string& sSAM, bool bCreated, int nMoves) {
        const std::string sHead = "<Event><Version>5</Version><Type>";
        const std::string sObject = "</Type><TimeStamp>1765700000</TimeStamp><GUID>" + sGUID +
                                    "</GUID><ObjectType>1</ObjectType><Class>user</Class>";
        std::vector<std::string> x;
        if (bCreated)
            x.push_back(sHead + "1" + sObject + "<CreateTS>1765700000</CreateTS><SAM>" + sSAM +
                        "</SAM><FDN>" + sDN + "</FDN></Event>");
        for (int i = 0; i < nMoves; ++i)
            x.push_back(sHead + "4" + sObject + "<FDN><Old>" + sDN.substr(0, sDN.find(',')) + ",OU=Before" +
                        std::to_string(i) + ",DC=qvtest,DC=lan</Old><New>" + sDN + "</New></FDN></Event>");
        return x;
    }
    // Every value of every row of the query (one column).
    std::vector<std::string> Column(const fs::path& xDB, const std::string& sSQL) {
        const std::string s = qvtest::QuerySql(xDB, sSQL);
        return s.empty() ? std::vector<std::string>() : Split(s, ',');
    }

    fs::path m_root, m_data, m_log, m_config;
    std::string m_sOU;
};

TEST_F(IntakeDurabilityTest, NothingAcceptedIsLostOrDoubledUnderKill9) {
    const char* pszCycles = std::getenv("QV_DURABILITY_CYCLES");
    const int nCycles = pszCycles != nullptr ? std::atoi(pszCycles) : 20;
    const char* pszSeed = std::getenv("QV_DURABILITY_SEED");
    const std::uint32_t nSeed = pszSeed != nullptr
                                    ? static_cast<std::uint32_t>(std::strtoul(pszSeed, nullptr, 10))
                                    : std::random_device()();
    std::printf("durability: %d cycles, QV_DURABILITY_SEED=%u\n", nCycles, nSeed);
    RecordProperty("seed", std::to_string(nSeed));
    std::mt19937 xRandom(nSeed);
    const auto tStart = Clock::now();

    // Users, each reported by one monitor, and the policy's group.
    const std::string sUnique = qvtest::Unique("qvdr");
    m_sOU = "OU=" + sUnique + "," + Dc().base_dn;
    std::vector<std::pair<std::string, bool>> xAccounts{{"g", true}};
    for (int i = 0; i < 6; ++i) xAccounts.push_back({std::string("u").append(std::to_string(i)), false});
    ASSERT_EQ(qvtest::AddAccountsOU(Dc(), m_sOU, sUnique, xAccounts), "");
    MakePolicy("g");
    std::ofstream(m_data / "eventmonitors.dat") << qvtest::AuthorizedMonitorsRegistry(
        {{u"{D0D0D0D0-0000-4000-8000-0000000000D1}", u"DC1", u"DC=qvtest,DC=lan"},
         {u"{D0D0D0D0-0000-4000-8000-0000000000D2}", u"DC11", u"DC=qvtest,DC=lan"}});

    // DC1 over clear HTTP, DC11 over TLS.
    qvtest::TestMonitorLink xClear, xSecure;
    xClear.xSignature = xSecure.xSignature = vl::VLXMLMessageSignature::Global();
    xSecure.bSecure = true;
    xSecure.sCAFile = (m_config / "server.crt").string();
    MonitorStream* pStreams[2];
    MonitorStream xDC1(xClear, "DC1", "{D0D0D0D0-0000-4000-8000-0000000000D1}", nSeed + 1);
    MonitorStream xDC11(xSecure, "DC11", "{D0D0D0D0-0000-4000-8000-0000000000D2}", nSeed + 2);
    pStreams[0] = &xDC1;
    pStreams[1] = &xDC11;
    std::vector<std::string> xUsers;
    for (int i = 0; i < 6; ++i) {
        const std::string sName = std::string("u").append(std::to_string(i));
        xUsers.push_back(DN(sName));
        const std::string sGUID = GUID(DN(sName));
        for (const std::string& s : UserRecords(sGUID, DN(sName), sName + "-" + sUnique, false, 4))
            pStreams[i % 2]->Add(s, sGUID);
    }
    xDC1.Run();
    xDC11.Run();

    const fs::path xErrors = m_root / "host.err";
    Host xHost;
    // Each host listens on ports of its own: the streams post to them while it runs.
    const auto fnListen = [&](bool bUp) {
        xDC1.SetPort(bUp ? xHost.ClearPort() : 0);
        xDC11.SetPort(bUp ? xHost.SecurePort() : 0);
    };
    const auto tCycles = Clock::now();
    for (int nCycle = 0; nCycle < nCycles; ++nCycle) {
        ASSERT_EQ(xHost.Start(m_root.string(), Dc().join_file, xErrors), "") << "cycle " << nCycle;
        fnListen(true);
        if (nCycle == nCycles / 2) {
            // A user per monitor appears in the directory during the run.
            for (int i = 0; i < 2; ++i) {
                const std::string sName = std::string("n").append(std::to_string(i)),
                                  sSAM = sName + "-" + sUnique;
                ASSERT_EQ(qvtest::AddObjects(
                              Dc(), {{DN(sName), {{"objectClass", {"user"}}, {"sAMAccountName", {sSAM}}}}}),
                          "");
                xUsers.push_back(DN(sName));
                const std::string sGUID = GUID(DN(sName));
                for (const std::string& s : UserRecords(sGUID, DN(sName), sSAM, true, 2))
                    pStreams[i]->Add(s, sGUID);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(xRandom() % 400));
        xHost.Kill();
        fnListen(false);
    }

    // Drain: every record acknowledged, then nothing pending and no
    // transaction left.
    const auto tDrain = Clock::now();
    ASSERT_EQ(xHost.Start(m_root.string(), Dc().join_file, xErrors), "") << "drain";
    fnListen(true);
    xDC1.Close();
    xDC11.Close();
    const auto tEnd = Clock::now() + std::chrono::seconds(60);
    const bool bSent = xDC1.WaitDone(tEnd) && xDC11.WaitDone(tEnd);
    const auto fnDrained = [&] {
        return qvtest::QuerySql(ECacheDB(), "SELECT COUNT(*) FROM pending_events") == "0" &&
               qvtest::QuerySql(MainDB(), "SELECT COUNT(*) FROM transactions") == "0";
    };
    while (bSent && !fnDrained() && Clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    xDC1.Finish();
    xDC11.Finish();
    EXPECT_EQ(xHost.Stop(), 0) << ReadFile(xErrors);
    std::printf("durability: set-up %.1f s, kills %.1f s, drain %.1f s\n", Seconds(tStart, tCycles),
                Seconds(tCycles, tDrain), Seconds(tDrain, Clock::now()));
    for (MonitorStream* p : pStreams) {
        EXPECT_EQ(p->Unacknowledged(), 0u) << p->Name() << ", last failed post: " << p->LastFailure();
        for (const auto& [nStatus, nCount] : p->Refusals())
            ADD_FAILURE() << p->Name() << " was answered " << nStatus << " " << nCount << " times";
    }
    EXPECT_EQ(qvtest::QuerySql(ECacheDB(), "SELECT COUNT(*) FROM pending_events"), "0");
    EXPECT_EQ(qvtest::QuerySql(MainDB(), "SELECT COUNT(*) FROM transactions"), "0");
    std::vector<std::string> xLogs;
    std::error_code ec;
    for (const auto& x : fs::directory_iterator(m_log / "translog", ec)) xLogs.push_back(x.path().string());
    EXPECT_EQ(xLogs, std::vector<std::string>());

    // Each acknowledged record is one transaction: one insert under its hash,
    // once in the cache; nothing else was inserted.
    std::map<std::string, const Record*> xByHash;
    std::map<std::string, std::vector<std::uint64_t>> xUserSequences;
    for (MonitorStream* p : pStreams) {
        for (const Record& x : p->Acknowledged()) {
            const std::string sHash = p->GUID() + "|" + std::to_string(x.nSequence);
            EXPECT_TRUE(xByHash.emplace(sHash, &x).second) << sHash;
            xUserSequences[x.sGUID].push_back(x.nSequence);
        }
    }
    std::map<std::string, int> xInserts, xCached;
    std::map<std::string, std::vector<std::string>> xInsertIDs, xDeleteIDs;
    for (const std::string& sRow :
         Column(MainDB(),
                "SELECT op || ' ' || id || ' ' || IFNULL(event_hash, '-') || ' ' || "
                "upper(IFNULL(object_guid, '-')) FROM audit ORDER BY n")) {
        std::vector<std::string> x = Split(sRow, ' ');
        if (x.size() > 2) x[2] = KeyHead(x[2]);
        ASSERT_EQ(x.size(), 4u) << sRow;
        const auto it = xByHash.find(x[2]);
        if (x[0] == "I") {
            ++xInserts[x[2]];
            EXPECT_NE(it, xByHash.end()) << "a transaction of no acknowledged record: " << sRow;
            // Made in record order: the sequences of a user's inserts rise.
            if (it != xByHash.end()) {
                std::vector<std::string>& xIDs = xInsertIDs[x[3]];
                xIDs.push_back(x[1]);
                std::vector<std::uint64_t>& xSeq = xUserSequences[x[3]];
                EXPECT_FALSE(xSeq.empty()) << sRow;
                if (!xSeq.empty()) {
                    EXPECT_EQ(xSeq.front(), it->second->nSequence) << "out of record order: " << sRow;
                    xSeq.erase(xSeq.begin());
                }
            }
        } else {
            xDeleteIDs[x[3]].push_back(x[1]);
        }
    }
    for (const std::string& sHash : Column(ECacheDB(), "SELECT event_hash FROM transactions"))
        ++xCached[KeyHead(sHash)];
    for (const auto& [sHash, p] : xByHash) {
        EXPECT_EQ(xInserts[sHash], 1) << sHash;
        EXPECT_EQ(xCached[sHash], 1) << sHash;
    }
    EXPECT_EQ(xCached.size(), xByHash.size());
    // Finished in the order they were made.
    EXPECT_EQ(xDeleteIDs, xInsertIDs);

    // The directory: every user is in the policy's group.
    std::vector<std::string> xMembers;
    for (const std::string& s : ReadAttribute(DN("g"), "member")) xMembers.push_back(Upper(s));
    for (const std::string& sUser : xUsers)
        EXPECT_NE(std::find(xMembers.begin(), xMembers.end(), Upper(sUser)), xMembers.end()) << sUser;
}

}  // namespace
