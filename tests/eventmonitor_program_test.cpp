// QVEvent-AD end to end: the program runs as a console program against the
// test domain controller and a test engine over TLS on loopback, logs on as a
// proxy account set up as the engine's wizard leaves it, reports a user's
// creation and group membership to the engine, and stops cleanly on SIGTERM;
// its mainline, run in this process with stand-in workers, keeps the start-up
// log level to start-up and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_modify.h"
#include "common/ext/vl_cfgwiz_checks.h"
#include "common/fs/vl_os_privilege.h"
#include "common/core/vl_guid.h"
#include "common/fs/vl_os_sid.h"
#include "common/net/vl_event_component.h"
#include "common/setup/vl_cfgwiz.h"
#include "tests/support/vl_net_test_support.h"
#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"
#include "common/platform/vl_domain_join.h"
#include "common/runtime/vl_log_handle.h"
#include "eventmonitor/program/ev_app_shell.h"
#include "eventmonitor/link/ev_proxy_auth.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/notify_socket.h"
#include "tests/support/spawn.h"
#include "tests/support/test_engine.h"
#include "tests/support/wait_until.h"

namespace {

namespace stdfs = std::filesystem;
using qvtest::Unique;
using vl::VLStringWCHAR;
using vl::comm::test::TestPki;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

// From byte nFrom on, in one read: the waits read the console every few
// milliseconds, and a character-wise read of all of it cost as much CPU as the
// monitor's starts.
std::string ReadFile(const stdfs::path& p, std::size_t nFrom = 0) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    const std::streamoff nEnd = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    if (nEnd <= static_cast<std::streamoff>(nFrom)) return {};
    std::string s(static_cast<std::size_t>(nEnd) - nFrom, '\0');
    in.seekg(static_cast<std::streamoff>(nFrom));
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

// The line of a start that has blocked its control signals and runs.
constexpr char kRunning[] = "ML:  Completed initialization.  Event Monitor is now running.";

// At most nSeconds.
template <class Fn>
bool WaitFor(int nSeconds, Fn fn) {
    return qvtest::WaitUntil(fn, std::chrono::seconds(nSeconds));
}

class MonitorProgram : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!TestPki::Get().ok) GTEST_SKIP() << "openssl could not make the test certificates";
        char tmpl[] = "/tmp/qv_monitor_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_xRoot = tmpl;
        // The rights store the program reads lies below its QV_ROOT.
        ::setenv("QV_ROOT", m_xRoot.c_str(), 1);
        stdfs::create_directories(Product() / "config");
        vl::os_windows::SetLSARightsStoreSpec(u"");
        ASSERT_EQ(m_xAdminContext.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name),
                                        W(Dc().admin_password), vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xAdminContext.Impersonate(), 0);
        SetUpProxy();
        m_xAdminContext.RevertToSelf();

        ASSERT_TRUE(m_xEngine.Start(true, TestPki::Get().serverPem, vl::VLXMLMessageSignature::Global()));
        // The engine's filter: of the containers, only this test's own OU
        // (users and groups are not filtered unless a test names its own:
        // the replica build reads those of the whole shared domain).
        m_sOU = "OU=" + Unique("qvmo") + "," + Dc().base_dn;
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(m_sOU, {{"objectClass", {"organizationalUnit"}}});
                  }),
                  0);
        m_xCreated.push_back(m_sOU);
        ServeFilter({{m_sOU, vl::ds::ds_object_class_organizational_unit}});
        m_xEngine.SetEventReply("<RESULT><VERSION>2</VERSION><STATUS>0</STATUS></RESULT>");
        WriteConfiguration();
    }
    // The heartbeat's answer: the proxy's salt and a filter that includes
    // the objects (DN, object type) and, of their types, nothing else.
    void ServeFilter(const std::vector<std::pair<std::string, std::uint32_t>>& xIncluded) {
        vl::VLSaltState xSalt;
        xSalt.SetAccount(Account(m_sProxy));
        xSalt.SetRightsGroup(Account(m_sGroup));
        ASSERT_TRUE(xSalt.SetSalt(m_sSalt));
        VLStringWCHAR sSalt;
        ASSERT_EQ(0, xSalt.SaveToXMLCompact(sSalt));
        vl::qv::event_monitor::EventComponentControl xControl;
        xControl.SetComponentType(vl::ComponentTypeEventMonitor);
        xControl.SetFilterTimeStamp(1000);
        for (const auto& [sDN, eType] : xIncluded) {
            const auto xGUID = ReadAttribute(sDN, "objectGUID");
            ASSERT_EQ(1u, xGUID.size()) << sDN;
            ASSERT_TRUE(xControl.GetFilter().AddIncludedObject(
                vl::NormalizeGUIDString(true, vl::os_windows::GetStringFromGUID(xGUID.front().data())),
                eType));
        }
        VLStringWCHAR sControl;
        ASSERT_EQ(0, xControl.SaveToXMLCompact(sControl));
        m_xEngine.SetHeartbeatReply(
            "<RESULT><VERSION>2</VERSION><STATUS>0</STATUS><CMDSTATUS>0</CMDSTATUS>"
            "<EventRecordBatchSize>50</EventRecordBatchSize><ProxySalt>" +
            vl::WStringToUTF8(sSalt) + "</ProxySalt>" + vl::WStringToUTF8(sControl) + "</RESULT>");
    }
    void TearDown() override {
        Stop(SIGKILL);
        m_xAdminContext.RevertToSelf();
        for (auto it = m_xCreated.rbegin(); it != m_xCreated.rend(); ++it)
            AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(*it); });
        ::unsetenv("QV_ROOT");
        std::error_code ec;
        if (!m_xRoot.empty()) stdfs::remove_all(m_xRoot, ec);
    }

    stdfs::path Product() const { return m_xRoot / "var/opt/Velmora Corporation/Quorvane-AD"; }
    std::string UsersDN(const std::string& sName) { return "CN=" + sName + ",CN=Users," + Dc().base_dn; }
    // Where the objects the monitor watches live.
    std::string WatchedDN(const std::string& sName) { return "CN=" + sName + "," + m_sOU; }
    VLStringWCHAR Account(const std::string& sName) { return W(Dc().netbios_domain + "\\" + sName); }
    std::string Track(const std::string& sName) {
        m_xCreated.push_back(UsersDN(sName));
        return sName;
    }
    std::string TrackWatched(const std::string& sName) {
        m_xCreated.push_back(WatchedDN(sName));
        return sName;
    }

    // The proxy as the engine's wizard leaves it: the user in a universal
    // rights group that is in the domain's built-in Administrators and holds
    // the server rights; the password derived from the salt.
    void SetUpProxy() {
        m_sProxy = Track(Unique("qvmx"));
        m_sGroup = Track(Unique("qvmg"));
        m_sSalt = W("salt-" + Unique("s") + "-Qv7!");
        ASSERT_EQ(vl::CfgWizCreateADGroup(m_xAdminContext, Account(m_sGroup)), 0);
        ASSERT_EQ(vl::CfgWizCreateProxyUser(m_xAdminContext, Account(m_sProxy)), 0);
        ASSERT_EQ(vl::CfgWizConfigureProxyUser(Account(m_sGroup), m_xAdminContext, Account(m_sProxy)), 0);
        ASSERT_EQ(
            vl::CfgWizGrantBuiltinAdministratorsMembershipInDomain(Account(m_sGroup), m_xAdminContext, u""),
            0);
        ASSERT_EQ(vl::CfgWizGrantRightsToAccount(vl::qv::event_monitor::ServerRightsOfRightsGroup(),
                                                 m_xAdminContext, u"", Account(m_sGroup)),
                  0);
        VLStringWCHAR sPassword;
        ASSERT_EQ(vl::GeneratePasswordFromSalt(sPassword, m_sSalt, false), 0);
        ASSERT_EQ(vl::ds_ad::SetUserPassword(
                      m_xAdminContext, vl::ds_ad::VLADsPath(W("LDAP://" + UsersDN(m_sProxy))), sPassword),
                  0);
    }

    void WriteConfiguration() {
        const stdfs::path xFolder = Product() / "Event/config/e2e";
        stdfs::create_directories(xFolder);
        const std::string sBody =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<Config><Version>3</Version>"
            "<Event><DataPath>" +
            (m_xRoot / "data").string() +
            "</DataPath><EMInterval>1000</EMInterval><ESInterval>1000</ESInterval><EPInterval>1000</"
            "EPInterval>"
            "<EPThreadPoolSize>4</EPThreadPoolSize><WatchdogInterval>1000</WatchdogInterval>"
            "<WaitForDSReadyInterval>1000</WaitForDSReadyInterval>"
            "<WaitForDSReadyRetryLimit>2</WaitForDSReadyRetryLimit><HTTPXClientTimeout>20</"
            "HTTPXClientTimeout>"
            "</Event><Engine><HostAddress>127.0.0.1</HostAddress><Port>" +
            std::to_string(m_xEngine.Port()) + "</Port><SSL>1</SSL><HBInterval>1000</HBInterval><CAFile>" +
            TestPki::Get().caFile + "</CAFile></Engine><Logger><Path>" + (m_xRoot / "log").string() +
            "</Path><Level>5</Level></Logger></Config>";
        std::ofstream(xFolder / "qvevent.cfg", std::ios::binary) << sBody;
    }

    // As a console program, or with sNotifySocket as started by systemd;
    // sJoinFile instead of the DC's own.
    void Start(const std::string& sNotifySocket = "", const std::string& sJoinFile = "") {
        qvtest::Spawn x(QV_EVENT_PROGRAM);
        x.Args({"--daemon", "--instance-name:e2e"})
            .Env("QV_ROOT", m_xRoot.string())
            .Env("QV_DOMAIN_JOIN_FILE", sJoinFile.empty() ? Dc().join_file : sJoinFile);
        if (sNotifySocket.empty()) {
            x.Unset("NOTIFY_SOCKET");
        } else {
            x.Env("NOTIFY_SOCKET", sNotifySocket);
        }
        m_nPid =
            x.Open(1, (m_xRoot / "console.txt").string(), O_WRONLY | O_CREAT | O_APPEND).Dup(2, 1).Start();
        ASSERT_GT(m_nPid, 0) << std::strerror(errno);
    }
    // The exit status; -1 when it was not running.
    int Stop(int nSignal) {
        if (m_nPid <= 0) return -1;
        ::kill(m_nPid, nSignal);
        int nStatus = 0;
        ::waitpid(m_nPid, &nStatus, 0);
        m_nPid = -1;
        return nStatus;
    }
    // What the program wrote, from byte nFrom on.
    std::string Console(std::size_t nFrom = 0) const { return ReadFile(m_xRoot / "console.txt", nFrom); }
    std::size_t ConsoleSize() const {
        std::error_code ec;
        const auto n = stdfs::file_size(m_xRoot / "console.txt", ec);
        return ec ? 0 : static_cast<std::size_t>(n);
    }
    // Waits for fn while the monitor still works. Its filter keeps only this
    // test's OU among the containers (and a test's own group among the
    // groups where it names one), but it reads every user and the changes of
    // the shared domain, as many as the tests before and beside it made: the
    // wait lasts while the monitor logs its processing and fails once it
    // logged nothing for three minutes.
    template <class Fn>
    bool WaitWhileTheMonitorWorks(Fn fn) {
        // The console's whole lines read so far.
        std::size_t nRead = 0;
        auto tLast = std::chrono::steady_clock::now();
        for (;;) {
            if (fn()) return true;
            const std::string sNew = Console(nRead);
            const std::size_t nLinesEnd = sNew.rfind('\n') + 1;
            bool bWorked = false;
            for (const char* pszTag : {"EP:  ", "EM:  "}) {
                const std::size_t i = sNew.find(pszTag);
                bWorked = bWorked || (i != std::string::npos && i < nLinesEnd);
            }
            nRead += nLinesEnd;
            const auto tNow = std::chrono::steady_clock::now();
            if (bWorked) {
                tLast = tNow;
            } else if (tNow - tLast > std::chrono::minutes(3)) {
                return fn();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    // Stops the program that Start began with its console at byte nFrom:
    // once it said it runs (a SIGTERM before its control signals are
    // blocked ends it by the signal), with SIGTERM, and it must end by
    // itself with 0 (a process the signal ended also has WEXITSTATUS 0).
    ::testing::AssertionResult StopsCleanly(std::size_t nFrom) {
        if (!WaitFor(90, [&] { return Console(nFrom).find(kRunning) != std::string::npos; }))
            return ::testing::AssertionFailure() << "it never said it runs:\n" << Console(nFrom);
        const int nStatus = Stop(SIGTERM);
        if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << (WIFSIGNALED(nStatus) ? "ended by signal " + std::to_string(WTERMSIG(nStatus))
                                        : "exit status " + std::to_string(WEXITSTATUS(nStatus)))
               << ":\n"
               << Console(nFrom);
    }
    bool WaitForReplicaBuild() {
        return WaitWhileTheMonitorWorks([&] {
            return Console().find("EP:  Build of Partial Replica completed successfully.") !=
                   std::string::npos;
        });
    }
    bool EngineSaw(const std::string& sPart) {
        for (const std::string& s : m_xEngine.EventRequests())
            if (s.find(sPart) != std::string::npos) return true;
        return false;
    }

    vl::ds::VLDSContext m_xAdminContext;
    qvtest::TestEngine m_xEngine;
    stdfs::path m_xRoot;
    std::string m_sProxy, m_sGroup, m_sOU;
    VLStringWCHAR m_sSalt;
    std::vector<std::string> m_xCreated;
    pid_t m_nPid = -1;
};

TEST_F(MonitorProgram, ReportsAChangeToTheEngineAndStopsCleanly) {
    // The user and the group exist before the start and the filter names
    // them as the only ones of their types: the first start, which reports
    // every object the filter lets through, reports these two and none of
    // the other tests' users and groups of the shared domain.
    const std::string sUser = TrackWatched(Unique("qvmu"));
    const std::string sGroup = TrackWatched(Unique("qvmh"));
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Add(WatchedDN(sGroup), {{"objectClass", {"group"}}, {"sAMAccountName", {sGroup}}});
              }),
              0);
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Add(WatchedDN(sUser), {{"objectClass", {"user"}}, {"sAMAccountName", {sUser}}});
              }),
              0);
    ServeFilter({{m_sOU, vl::ds::ds_object_class_organizational_unit},
                 {WatchedDN(sUser), vl::ds::ds_object_class_user},
                 {WatchedDN(sGroup), vl::ds::ds_object_class_group}});
    Start();
    ASSERT_TRUE(WaitFor(90, [&] { return Console().find(kRunning) != std::string::npos; })) << Console();
    ASSERT_TRUE(WaitFor(60, [&] { return !m_xEngine.HeartbeatRequests().empty(); }));
    // The proxy logs on, the filter is taken, the replica built and the
    // first start reported.
    ASSERT_TRUE(WaitForReplicaBuild()) << Console();
    ASSERT_TRUE(WaitWhileTheMonitorWorks([&] { return EngineSaw(sUser) && EngineSaw(sGroup); })) << Console();

    // The change: the user joins the group; its records come after the ones
    // already there.
    const std::size_t nBefore = m_xEngine.EventRequests().size();
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(WatchedDN(sGroup), {{vl::adsi::ModOp::Add, "member", {WatchedDN(sUser)}}});
              }),
              0);
    EXPECT_TRUE(WaitFor(120, [&] {
        const std::vector<std::string> x = m_xEngine.EventRequests();
        for (std::size_t i = nBefore; i < x.size(); ++i)
            if (x[i].find(sGroup) != std::string::npos && x[i].find(sUser) != std::string::npos) return true;
        return false;
    })) << Console();

    const int nStatus = Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(0, WEXITSTATUS(nStatus)) << Console();
    const std::string sConsole = Console();
    EXPECT_NE(std::string::npos, sConsole.find("ML:  Event Monitor has shut down.")) << sConsole;
    EXPECT_NE(std::string::npos, sConsole.find("ML:  Completed saving state information, bOK = 1."))
        << sConsole;
    EXPECT_TRUE(stdfs::exists(m_xRoot / "data/state/dirsync.dat"));
    EXPECT_TRUE(stdfs::exists(m_xRoot / "data/replica/replica.dat"));
}

// Started by systemd it says when it is ready and when it stops.
TEST_F(MonitorProgram, TellsTheServiceManagerReadyAndStopping) {
    qv_test::NotifySocket xSocket;
    ASSERT_TRUE(xSocket.IsOpen());
    Start(xSocket.Path());
    ASSERT_TRUE(WaitFor(90, [&] { return Console().find(kRunning) != std::string::npos; })) << Console();
    EXPECT_TRUE(xSocket.WaitFor("READY=1"));
    const int nStatus = Stop(SIGTERM);
    EXPECT_TRUE(xSocket.WaitFor("STOPPING=1"));
    EXPECT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(0, WEXITSTATUS(nStatus));
}

// Started while the directory is unreachable (its port refuses) the monitor
// gives up after its wait with a failure status: the service unit starts
// it again on that (Restart=on-failure), and the next start, with the
// directory back, runs.
TEST_F(MonitorProgram, AStartWhileTheDirectoryIsUnreachableEndsAsAFailure) {
    const stdfs::path xJoin = m_xRoot / "refused-join.conf";
    {
        std::ifstream in(Dc().join_file);
        std::ofstream out(xJoin);
        for (std::string sLine; std::getline(in, sLine);)
            out << (sLine.rfind("ldaps_port=", 0) == 0 ? std::string("ldaps_port=1") : sLine) << "\n";
    }
    stdfs::permissions(xJoin, stdfs::perms::owner_read | stdfs::perms::owner_write);
    Start("", xJoin.string());
    int nStatus = 0;
    ASSERT_TRUE(WaitFor(120, [&] { return ::waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid; })) << Console();
    m_nPid = -1;
    ASSERT_TRUE(WIFEXITED(nStatus)) << Console();
    EXPECT_NE(0, WEXITSTATUS(nStatus)) << Console();
    EXPECT_NE(std::string::npos, Console().find("Failed to initialize 1 or more components")) << Console();

    Start();
    EXPECT_TRUE(WaitFor(90, [&] {
        return Console().find("ML:  Completed initialization.  Event Monitor is now running.") !=
               std::string::npos;
    })) << Console();
    nStatus = Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(0, WEXITSTATUS(nStatus));
}

// SIGKILL at random moments while the directory keeps changing: every
// restart comes up, every change reaches the engine, and no sequence number
// is ever sent with two different records.
TEST_F(MonitorProgram, SurvivesKillCycles) {
    // The test's group exists before the first run, and the filter names it
    // as the only group: neither the replica build nor the processing of
    // the changes reads the groups of the shared domain (other tests' groups
    // of thousands of members among them).
    const std::string sGroup = TrackWatched(Unique("qvkg"));
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Add(WatchedDN(sGroup), {{"objectClass", {"group"}}, {"sAMAccountName", {sGroup}}});
              }),
              0);
    ServeFilter({{m_sOU, vl::ds::ds_object_class_organizational_unit},
                 {WatchedDN(sGroup), vl::ds::ds_object_class_group}});
    // A first run builds the replica and stops cleanly.
    Start();
    ASSERT_TRUE(WaitForReplicaBuild()) << Console();
    ASSERT_TRUE(StopsCleanly(0));

    std::vector<std::string> xUsers;
    const unsigned nSeed = static_cast<unsigned>(::getpid());
    std::mt19937 xRandom(nSeed);
    SCOPED_TRACE("seed " + std::to_string(nSeed));
    // Each cycle starts the whole program (its proxy logon alone takes
    // seconds on a loaded two-core machine, where 50 cycles took over ten
    // minutes): 25 kills at random points.
    for (int nCycle = 0; nCycle < 25; ++nCycle) {
        const std::size_t nFrom = ConsoleSize();
        Start();
        ASSERT_TRUE(WaitFor(60, [&] { return Console(nFrom).find(kRunning) != std::string::npos; }))
            << "cycle " << nCycle << "\n"
            << Console(nFrom);
        const std::string sUser = TrackWatched(Unique("qvku"));
        xUsers.push_back(sUser);
        ASSERT_EQ(
            AsAdmin([&](vl::adsi::Connection& c) {
                return c.Add(WatchedDN(sUser), {{"objectClass", {"user"}}, {"sAMAccountName", {sUser}}});
            }),
            0);
        ASSERT_EQ(
            AsAdmin([&](vl::adsi::Connection& c) {
                return c.Modify(WatchedDN(sGroup), {{vl::adsi::ModOp::Add, "member", {WatchedDN(sUser)}}});
            }),
            0);
        std::this_thread::sleep_for(std::chrono::milliseconds(xRandom() % 500));
        Stop(SIGKILL);
    }
    const std::size_t nFrom = ConsoleSize();
    Start();
    EXPECT_TRUE(WaitWhileTheMonitorWorks([&] {
        for (const std::string& s : xUsers)
            if (!EngineSaw("CN=" + s + ",")) return false;
        return EngineSaw(sGroup);
    })) << Console(nFrom);
    EXPECT_TRUE(StopsCleanly(nFrom));

    // Each number always carries the same record.
    std::map<std::string, std::string> xBySequence;
    for (const std::string& sRequest : m_xEngine.EventRequests()) {
        for (std::size_t n = sRequest.find("<ERE>"); n != std::string::npos;
             n = sRequest.find("<ERE>", n + 1)) {
            const std::size_t nEnd = sRequest.find("</ERE>", n);
            const std::size_t nSeqEnd = sRequest.find("</Sequence>", n);
            ASSERT_NE(std::string::npos, nEnd);
            ASSERT_LT(nSeqEnd, nEnd);
            const std::string sSequence = sRequest.substr(n + 15, nSeqEnd - n - 15);
            const std::string sRecord = sRequest.substr(nSeqEnd + 11, nEnd - nSeqEnd - 11);
            auto [it, bNew] = xBySequence.emplace(sSequence, sRecord);
            if (!bNew) {
                EXPECT_EQ(it->second, sRecord) << "sequence " << sSequence;
            }
        }
    }
    EXPECT_FALSE(xBySequence.empty());
    const std::string sConsole = Console();
    EXPECT_EQ(std::string::npos, sConsole.find("Failed to initialize 1 or more components")) << sConsole;
}

// The change detector or the processor in place of the real one: it logs a
// Debug line when it is initialised, each time the watchdog looks at it and
// when it is stopped.
class ChattyWorker : public vl::qv::event_monitor::EventShellWorker {
public:
    ChattyWorker(vl::VLLogCategory nCategory, const char16_t* pszCategory, const char16_t* pszTag)
        : m_xLog(nCategory, pszCategory), m_sTag(pszTag) {}
    std::atomic<int> nLooks{0};

    bool IsValid() override { return true; }
    bool Initialize() override {
        m_xLog.LogDebug(u"%ls:  initialised, start-up detail.", m_sTag);
        return true;
    }
    void Uninitialize() override {}
    bool Start() override {
        m_bStopped = false;
        return true;
    }
    void Terminate() override {
        m_xLog.LogDebug(u"%ls:  terminated, shutdown detail.", m_sTag);
        m_bStopped = true;
    }
    bool IsStopped() override { return m_bStopped; }
    bool IsRunning() override { return !m_bStopped; }
    bool HasFailed() override { return false; }
    bool HasCriticalFailure() override { return false; }
    std::int32_t GetFailureCount() override { return 0; }
    vl::qv::event_monitor::WorkerSnapshot ReadSnapshot() override {
        m_xLog.LogDebug(u"%ls:  looked at, running detail.", m_sTag);
        ++nLooks;
        vl::qv::event_monitor::WorkerSnapshot x;
        x.bLocked = true;
        x.bFailed = x.bCriticalFailure = false;
        x.nFailureCount = 0;
        x.nTimestamp = static_cast<std::int64_t>(std::time(nullptr));
        return x;
    }
    bool IsPaused() override { return false; }
    bool Pause() override { return true; }
    bool Resume() override { return true; }
    bool Wakeup() override { return true; }
    bool AttachLogger(vl::VLLogger* pLogger) override { return m_xLog.AttachLogger(pLogger); }
    void DetachLogger() override { m_xLog.Detach(); }

private:
    vl::VLLogHandle m_xLog;
    VLStringWCHAR m_sTag;
    std::atomic<bool> m_bStopped{true};
};

// The level field of an entry line ("01" or "02"), -1 for other lines.
int EntryLevel(const std::string& sLine) {
    std::istringstream in(sLine);
    std::string sType, sDate, sTime, sBias;
    int nLevel = -1;
    in >> sType >> sDate >> sTime >> sBias >> nLevel;
    return sType == "01" || sType == "02" ? nLevel : -1;
}

std::vector<std::string> SplitLines(const std::string& s) {
    std::vector<std::string> x;
    std::istringstream in(s);
    for (std::string sLine; std::getline(in, sLine);) x.push_back(sLine);
    return x;
}

// "--log-level:8" with the configuration's level 4 (below the 5 the log file
// gets when it opens): the start-up's Debug lines reach the console, nothing
// above 4 is written while the monitor runs, and the shutdown has the
// start-up level again. The mainline runs in
// this process with workers that log Debug lines throughout.
TEST_F(MonitorProgram, LogLevelEightShowsTheDebugLinesOfStartUpOnly) {
    using namespace vl::qv::event_monitor;
    const stdfs::path xConfig = Product() / "Event/config/e2e/qvevent.cfg";
    std::string sConfig = ReadFile(xConfig);
    sConfig.replace(sConfig.find("<Level>5</Level>"), 16, "<Level>4</Level>");
    std::ofstream(xConfig, std::ios::binary) << sConfig;
    ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
    ASSERT_EQ(0, vl::platform::ReloadDomainJoin());
    auto pxShell = std::make_unique<EventAppShell>();
    auto pxEM = std::make_unique<ChattyWorker>(3, u"Event Monitor", u"EM");
    ChattyWorker* pxLooked = pxEM.get();
    pxShell->SetWorkers(std::move(pxEM), std::make_unique<ChattyWorker>(4, u"Event Processor", u"EP"));
    pxShell->SetProgramFileSpec(W((m_xRoot / "bin/QVEvent-AD").string()));
    pxShell->SetProxyLogon([] { return vl::VLR_SUCCESS; }, [] { return true; });
    pxShell->m_xArgumentList = {u"--daemon", u"--instance-name:e2e", u"--log-level:8"};
    pxShell->m_nState.store(vl::VL_SHELL_STATE_RUNNING);

    ::testing::internal::CaptureStderr();
    std::thread xMainline([&] { pxShell->ThreadFunction(nullptr, nullptr); });
    // Running: heartbeats answered and the workers looked at, each with its Debug lines.
    const bool bRan = WaitFor(
        120, [&] { return m_xEngine.HeartbeatRequests().size() >= 3 && pxLooked->nLooks.load() >= 3; });
    pxShell->m_nState.store(vl::VL_SHELL_STATE_STOP_PENDING);
    pxShell->m_xShellSemaphore.Release();
    xMainline.join();
    const std::string sConsole = ::testing::internal::GetCapturedStderr();
    ::unsetenv(vl::platform::DOMAIN_JOIN_FILE_ENV);
    ASSERT_TRUE(bRan) << sConsole;

    const std::size_t nRunning = sConsole.find(kRunning);
    ASSERT_NE(std::string::npos, nRunning) << sConsole;
    EXPECT_NE(std::string::npos, sConsole.substr(0, nRunning).find("EM:  initialised, start-up detail."))
        << sConsole;

    // In the log file the running part lies between that line and the
    // record of the start-up level's return (lines logged after that record
    // by other threads are the shutdown's).
    std::vector<std::string> xLines;
    for (const auto& e : stdfs::directory_iterator(m_xRoot / "log"))
        if (e.is_regular_file() && !e.is_symlink() && e.path().extension() == ".log")
            for (const std::string& s : SplitLines(ReadFile(e.path()))) xLines.push_back(s);
    auto it = std::find_if(xLines.begin(), xLines.end(),
                           [&](const std::string& s) { return s.find(kRunning) != std::string::npos; });
    ASSERT_NE(xLines.end(), it);
    auto itEnd = std::find_if(it, xLines.end(), [](const std::string& s) {
        return s.find(" ff08 ") != std::string::npos && s.find("<LEVEL>8</LEVEL>") != std::string::npos;
    });
    ASSERT_NE(xLines.end(), itEnd);
    for (auto x = it; x != itEnd; ++x) EXPECT_LE(EntryLevel(*x), 4) << *x;
    EXPECT_TRUE(std::any_of(itEnd, xLines.end(), [](const std::string& s) {
        return s.find("EM:  terminated, shutdown detail.") != std::string::npos;
    }));
}

}  // namespace
