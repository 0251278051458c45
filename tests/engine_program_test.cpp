// The engine program as a child process against the test domain controller:
// a run root prepared by qv_engine_setup, the command line without "--daemon",
// a normal start with its salt rotation and an ordered stop on SIGINT, Setup
// Mode from the upgrade trigger file with a stop on SIGTERM, the service
// controls under a stand-in for systemd's notification socket, and the forced
// proxy password reset as the join file's identity.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/net/vl_salt_state.h"
#include "common/net/vl_security_settings.h"
#include "tests/support/dc_admin.h"
#include "tests/support/notify_socket.h"
#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& sPath) {
    std::ifstream x(sPath, std::ios::binary);
    std::ostringstream s;
    s << x.rdbuf();
    return s.str();
}

class EngineProgramTest : public qvtest::DcAdminTest {
protected:
    static void SetUpTestSuite() {
        s_sRoot = (fs::temp_directory_path() / ("qv-engine-program-" + std::to_string(::getpid()))).string();
        fs::create_directories(s_sRoot);
    }
    static void TearDownTestSuite() { fs::remove_all(s_sRoot); }

    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure() || s_bPrepared) return;
        // One run root for the whole binary, with names of its own.
        const std::string sCommand = std::string(QV_ENGINE_SETUP) + " '" + s_sRoot + "' '" + Dc().dir +
                                     "/facts.env' --admins=qvpgadmins --rights=qvpgrights --proxy=qvpgproxy"
                                     " --http-port=18081 --https-port=18444 >/dev/null";
        ASSERT_EQ(std::system(sCommand.c_str()), 0);
        // The web server's certificate, self-signed as tools/run makes it.
        const std::string sConfig = Engine() + "/config";
        const std::string sPem =
            "cd '" + sConfig +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-days 2 -subj /CN=127.0.0.1 -keyout server.key -out server.crt >/dev/null 2>&1 "
            "&& cat server.crt server.key > server.pem && rm server.key server.crt";
        ASSERT_EQ(std::system(sPem.c_str()), 0);
        s_bPrepared = true;
    }

    static std::string Engine() { return s_sRoot + "/var/opt/Velmora Corporation/Quorvane-AD/Engine"; }

    // Starts the program with the run root and the join file (the DC's by
    // default); its output goes to sOutput. A notification socket makes it a
    // service.
    pid_t Start(const std::vector<std::string>& args, const std::string& sOutput,
                const std::string& sJoinFile = "", const std::string& sNotifySocket = "") {
        qvtest::Spawn x(QV_ENGINE_PROGRAM);
        x.Args(args)
            .Env("QV_ROOT", s_sRoot)
            .Env("QV_DOMAIN_JOIN_FILE", sJoinFile.empty() ? Dc().join_file : sJoinFile)
            .Env("QV_SYSTEMD_UNIT_DIR", s_sRoot + "/units");
        if (sNotifySocket.empty()) {
            x.Unset("NOTIFY_SOCKET");
        } else {
            x.Env("NOTIFY_SOCKET", sNotifySocket);
        }
        const pid_t pid = x.Open(1, sOutput, O_WRONLY | O_CREAT | O_TRUNC).Dup(2, 1).Start();
        EXPECT_GT(pid, 0) << std::strerror(errno);
        return pid;
    }

    // The exit status, or -1 when the program has not ended within the time.
    static int WaitExit(pid_t pid, std::chrono::seconds xLimit) {
        const auto xEnd = std::chrono::steady_clock::now() + xLimit;
        while (std::chrono::steady_clock::now() < xEnd) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }

    static bool WaitForText(pid_t pid, const std::string& sFile, const std::string& sText,
                            std::chrono::seconds xLimit) {
        const auto xEnd = std::chrono::steady_clock::now() + xLimit;
        while (std::chrono::steady_clock::now() < xEnd) {
            if (ReadFile(sFile).find(sText) != std::string::npos) return true;
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                return ReadFile(sFile).find(sText) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The proxy account's salt state as salt.dat holds it.
    static vl::VLSaltState Salt() {
        vl::VLSaltState x;
        EXPECT_EQ(x.LoadFromFile(vl::UTF8ToWString(Engine() + "/data/state/salt.dat")), 0);
        return x;
    }
    // A simple bind of the salt state's account with its derived password.
    int BindWithSalt(const vl::VLSaltState& x) {
        vl::VLStringWCHAR sPassword;
        EXPECT_EQ(vl::GeneratePasswordFromSalt(sPassword, x.GetSalt(), false), 0);
        std::unique_ptr<vl::adsi::Connection> p;
        return vl::adsi::Connection::Open(
            vl::adsi::Endpoint{Dc().dc_host, Dc().ldaps_port, false}, m_xSettings,
            vl::adsi::Credential(vl::WStringToUTF8(x.GetAccount()), vl::WStringToUTF8(sPassword)), p);
    }

    // A run in Setup Mode: the scheduler is loaded but its schedules are not
    // resumed and the watchdog runs; SIGTERM stops it cleanly, saving the salt
    // state and the event-monitor list.
    void ExpectSetupModeRunStopsOnSIGTERM(pid_t pid, const std::string& sOut) {
        const std::string sStart = ReadFile(sOut);
        EXPECT_NE(sStart.find("ML:  Called LoadScheduler(), Result = 0."), std::string::npos);
        EXPECT_EQ(sStart.find("ResumeSchedules"), std::string::npos);
        EXPECT_NE(sStart.find("WD:  Engine mainline thread is entering the Watch Dog function..."),
                  std::string::npos);
        fs::remove(Engine() + "/data/eventmonitors.dat");
        ::kill(pid, SIGTERM);
        EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 0);
        const std::string sEnd = ReadFile(sOut);
        for (const char* psz : {"ML:  Saved the Salt state information, bResult = 1.",
                                "ML:  Engine has shut down.  Thread is terminating..."})
            EXPECT_NE(sEnd.find(psz), std::string::npos) << psz;
        EXPECT_TRUE(fs::exists(Engine() + "/data/eventmonitors.dat"));
    }

    static inline std::string s_sRoot;
    static inline bool s_bPrepared = false;
};

constexpr const char* kRunning = "ML:  Completed initialization.  Engine is now running.";

TEST_F(EngineProgramTest, WithoutDaemonNoLoggerRuns) {
    const std::string sOut = s_sRoot + "/help.out";
    // No switch, or a bad one: the help (and the listing), exit 0, no log.
    EXPECT_EQ(WaitExit(Start({}, sOut), std::chrono::seconds(30)), 0);
    EXPECT_EQ(ReadFile(sOut).rfind("The following command line switches are supported:", 0), 0u);
    EXPECT_EQ(WaitExit(Start({"--daemon", "--bogus"}, sOut), std::chrono::seconds(30)), 0);
    EXPECT_NE(ReadFile(sOut).find(
                  "Invalid command line syntax.\nActual command line switches:\n\n--daemon\n--bogus\n"),
              std::string::npos);
    for (const auto& x : fs::directory_iterator(Engine() + "/log"))
        EXPECT_EQ(x.path().filename().string().rfind("qvengine-ad", 0), std::string::npos) << x.path();

    // --svc-install writes the unit file; without systemd the result is 182.
    fs::create_directories(s_sRoot + "/units");
    EXPECT_EQ(WaitExit(Start({"--svc-install"}, sOut), std::chrono::seconds(30)), 182);
    EXPECT_NE(ReadFile(sOut).find(
                  "Completed installing the native NT service, Instance = \"\", Result = 182, bOK = 0."),
              std::string::npos)
        << ReadFile(sOut);
    EXPECT_TRUE(fs::exists(s_sRoot + "/units/QVEngine-ADSvc.service"));

    // It gives a configuration not yet set up message keys of its own,
    // owner-only, and leaves a configured one (whose proxy password derives
    // from its pepper) as it is.
    const std::string sFresh = Engine() + "/config/Fresh/qvengine.cfg";
    fs::create_directories(fs::path(sFresh).parent_path());
    std::ofstream(sFresh) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n</Config>\n";
    const std::string sConfigured = ReadFile(Engine() + "/config/qvengine.cfg");
    WaitExit(Start({"--svc-install", "--instance-name:Fresh"}, sOut), std::chrono::seconds(30));
    vl::VLSecuritySettings xKeys;
    EXPECT_EQ(vl::LoadSecuritySettings(sFresh, xKeys), 0);
    EXPECT_TRUE(vl::HoldsOwnSecrets(xKeys)) << ReadFile(sOut);
    EXPECT_EQ(fs::status(sFresh).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(Engine() + "/config/qvengine.cfg"), sConfigured);
}

TEST_F(EngineProgramTest, NormalStartRotatesTheSaltAndStopsInOrderOnSIGINT) {
    const std::string sSalt = Engine() + "/data/state/salt.dat";
    const std::string sOldSalt = ReadFile(sSalt);
    const vl::VLSaltState xOld = Salt();
    const std::string sOut = s_sRoot + "/normal.out";
    const pid_t pid = Start({"--daemon", "--log-level:5"}, sOut);
    ASSERT_TRUE(WaitForText(pid, sOut, kRunning, std::chrono::seconds(120))) << ReadFile(sOut);
    const std::string sStart = ReadFile(sOut);
    EXPECT_NE(sStart.find("ML:  Attempted validate accounts, Result = 0."), std::string::npos);
    EXPECT_NE(sStart.find("ML:  Attempted to Generate new SALT and Proxy Password, Result = 0."),
              std::string::npos);
    EXPECT_NE(sStart.find("ML:  Policy Cache Rebuild complete."), std::string::npos);
    EXPECT_NE(sStart.find("ML:  Called LoadScheduler(), Result = 0."), std::string::npos);
    EXPECT_NE(sStart.find("ML:  Called Scheduler().ResumeSchedules(), Result = 0."), std::string::npos);
    EXPECT_EQ(sStart.find("Setup Mode"), std::string::npos);
    // The second logging phase also starts the synchronization operations log.
    EXPECT_NE(sStart.find("ML:  Completed configuring the Logging subsystem [Phase II], bOK = 1."),
              std::string::npos);
    bool bSyncLog = false;
    for (const auto& x : fs::directory_iterator(Engine() + "/log"))
        bSyncLog = bSyncLog || x.path().filename().string().rfind("SyncOperations", 0) == 0;
    EXPECT_TRUE(bSyncLog);
    const auto xStop = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - xStop, std::chrono::seconds(10));
    const std::string sEnd = ReadFile(sOut);
    for (const char* psz : {"Engine::SignalHandler() - Invoked.  Signal = {CTRL_C_EVENT} 0.",
                            "WD:  Engine mainline thread is leaving the Watch Dog function...",
                            "ML:  Engine is shutting down...", "Sched: Scheduling Stopped.",
                            "ML:  Saved the Salt state information, bResult = 1.",
                            "ML:  Engine has shut down.  Thread is terminating..."})
        EXPECT_NE(sEnd.find(psz), std::string::npos) << psz;
    EXPECT_NE(ReadFile(sSalt), sOldSalt);
    // The rotated password logs on, the old one is refused.
    EXPECT_EQ(BindWithSalt(Salt()), 0);
    EXPECT_NE(BindWithSalt(xOld), 0);
    EXPECT_TRUE(fs::exists(Engine() + "/data/eventmonitors.dat"));
}

TEST_F(EngineProgramTest, UpgradeTriggerStartsInSetupModeAndStopsOnSIGTERM) {
    const std::string sTrigger = Engine() + "/config/upgrade.dat";
    std::ofstream(sTrigger) << "<Upgrade />";
    const std::string sOut = s_sRoot + "/setup.out";
    const pid_t pid = Start({"--daemon", "--log-level:5"}, sOut);
    ASSERT_TRUE(WaitForText(pid, sOut, kRunning, std::chrono::seconds(120))) << ReadFile(sOut);
    const std::string sStart = ReadFile(sOut);
    EXPECT_NE(sStart.find("ML:  Upgrade Trigger file Detected >> Going into Setup Mode."), std::string::npos);
    // The databases are still opened and the scheduler loaded; the schedules
    // are not resumed and no cache rebuild is waited for.
    EXPECT_NE(sStart.find("ML:  Initializing system database..."), std::string::npos);
    EXPECT_EQ(sStart.find("Failed to initialize"), std::string::npos);
    EXPECT_EQ(sStart.find("Rebuilding Policy Cache"), std::string::npos);
    ExpectSetupModeRunStopsOnSIGTERM(pid, sOut);
    EXPECT_EQ(ReadFile(sTrigger), "<Upgrade />");
    fs::remove(sTrigger);
}

// A configuration without its administrators' group is incomplete: the
// engine runs in Setup Mode, as with the upgrade trigger, and its stop saves
// the salt state and the event-monitor list.
TEST_F(EngineProgramTest, IncompleteConfigurationStartsInSetupModeAndStopsOnSIGTERM) {
    const std::string sConfigFile = Engine() + "/config/qvengine.cfg";
    const std::string sOriginal = ReadFile(sConfigFile);
    const std::regex xAdmins("<AdminsGroup>[^<]*</AdminsGroup>");
    ASSERT_TRUE(std::regex_search(sOriginal, xAdmins)) << sOriginal;
    // Rewritten in place, so the file keeps its owner-only mode.
    std::ofstream(sConfigFile, std::ios::binary | std::ios::trunc)
        << std::regex_replace(sOriginal, xAdmins, "<AdminsGroup></AdminsGroup>");
    const std::string sOut = s_sRoot + "/incomplete.out";
    const pid_t pid = Start({"--daemon", "--log-level:5"}, sOut);
    const bool bRunning = WaitForText(pid, sOut, kRunning, std::chrono::seconds(120));
    const std::string sStart = ReadFile(sOut);
    if (bRunning) {
        EXPECT_NE(sStart.find("ML:  The configuration file is incomplete >> Going into Setup Mode."),
                  std::string::npos);
        EXPECT_EQ(sStart.find("Upgrade Trigger"), std::string::npos);
        ExpectSetupModeRunStopsOnSIGTERM(pid, sOut);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::ofstream(sConfigFile, std::ios::binary | std::ios::trunc) << sOriginal;
    ASSERT_TRUE(bRunning) << sStart;
}

// Under systemd: SIGUSR1 pauses and SIGUSR2 continues (the watchdog follows
// and the manager hears of both), SIGTERM stops. The two start switches are
// taken; what they switch is seen only inside the engine (a unit test).
TEST_F(EngineProgramTest, ServiceControlsPauseContinueAndStop) {
    qv_test::NotifySocket xNotify;
    ASSERT_TRUE(xNotify.IsOpen());
    const std::string sOut = s_sRoot + "/service.out";
    const std::string sLog = Engine() + "/log";
    const pid_t pid =
        Start({"--daemon", "--log-level:5", "--no-accepting", "--no-processing"}, sOut, "", xNotify.Path());
    ASSERT_TRUE(xNotify.WaitFor("READY=1")) << ReadFile(sOut);
    ASSERT_TRUE(WaitForText(pid, sOut, kRunning, std::chrono::seconds(60))) << ReadFile(sOut);

    ::kill(pid, SIGUSR1);
    EXPECT_TRUE(xNotify.WaitFor("STATUS=Paused"));
    EXPECT_TRUE(WaitForText(pid, sOut, "WD:  Engine is paused...", std::chrono::seconds(30)))
        << ReadFile(sOut);
    ::kill(pid, SIGUSR2);
    for (int i = 0; i < 100 && xNotify.Count("READY=1") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(xNotify.Count("READY=1"), 2);
    const auto xEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string sText;
    const std::string sRunning = "WD:  Engine is running...";
    while (std::chrono::steady_clock::now() < xEnd) {
        sText = ReadFile(sOut);
        const std::size_t nPaused = sText.find("WD:  Engine is paused...");
        if (nPaused != std::string::npos && sText.find(sRunning, nPaused) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(sText.find(sRunning, sText.find("WD:  Engine is paused...")), std::string::npos) << sText;

    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 0);
    const std::string sEnd = ReadFile(sOut);
    for (const char* psz : {"Engine::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_PAUSE} 2.",
                            "Engine::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_CONTINUE} 3.",
                            "Engine::SignalHandler() - Invoked.  Signal = {SERVICE_CONTROL_STOP} 1.",
                            "ML:  Engine has shut down.  Thread is terminating..."})
        EXPECT_NE(sEnd.find(psz), std::string::npos) << psz;
    EXPECT_TRUE(xNotify.WaitFor("STATUS=Stopped"));
}

// "--force-proxy-reset" resets the proxy password as the join file's
// identity: the host's computer account may not (the salt stays), the domain
// administrator may (a new salt that logs on; the old password is refused).
TEST_F(EngineProgramTest, ForcedProxyResetRunsAsTheJoinFilesIdentity) {
    const std::string sSalt = Engine() + "/data/state/salt.dat";
    const std::string sOldSalt = ReadFile(sSalt);
    const vl::VLSaltState xOld = Salt();
    ASSERT_EQ(BindWithSalt(xOld), 0);
    const std::string sOut = s_sRoot + "/reset.out";
    const std::string sClosing = "Completed a force reset of the proxy, Instance = \"\", Result = ";

    EXPECT_NE(WaitExit(Start({"--force-proxy-reset"}, sOut), std::chrono::seconds(60)), 0);
    std::string sText = ReadFile(sOut);
    EXPECT_NE(sText.find("Action = Force Proxy Reset."), std::string::npos) << sText;
    const std::size_t nClosing = sText.find(sClosing);
    ASSERT_NE(nClosing, std::string::npos) << sText;
    EXPECT_NE(sText.find(", bOK = 0.", nClosing), std::string::npos) << sText;
    EXPECT_EQ(ReadFile(sSalt), sOldSalt);

    // The administrator's join file: the DC's, with another identity.
    std::ifstream xIn(Dc().join_file);
    std::string sJoin, sLine;
    while (std::getline(xIn, sLine)) {
        const std::string sKey = sLine.substr(0, sLine.find('='));
        if (sKey == "computer_account")
            sLine = "computer_account=" + Dc().admin_name;
        else if (sKey == "computer_password")
            sLine = "computer_password=" + Dc().admin_password;
        else if (sKey == "computer_dn")
            sLine = "computer_dn=" + Dc().admin_dn;
        sJoin += sLine + "\n";
    }
    const std::string sAdminJoin = s_sRoot + "/admin-join.conf";
    {
        std::ofstream xOut(sAdminJoin);
        xOut << sJoin;
    }
    fs::permissions(sAdminJoin, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(WaitExit(Start({"--force-proxy-reset"}, sOut, sAdminJoin), std::chrono::seconds(60)), 0);
    sText = ReadFile(sOut);
    EXPECT_NE(sText.find(sClosing + "0, bOK = 1."), std::string::npos) << sText;
    const vl::VLSaltState xNew = Salt();
    EXPECT_NE(vl::WStringToUTF8(xNew.GetSalt()), vl::WStringToUTF8(xOld.GetSalt()));
    EXPECT_EQ(BindWithSalt(xNew), 0);
    EXPECT_NE(BindWithSalt(xOld), 0);
}

}  // namespace
