/*
 * Exercises the service layer without needing a running systemd. The text functions are compared
 * with tables of expected results, the dispatcher tests run a service main function on the test
 * thread, and the installation tests write real unit files into a temporary folder. Controls are
 * injected through DispatchControlSignal, so no real signal is raised. Environment variables, the
 * unit folder setting and the registered handler belong to the whole process, so a test that sets
 * one clears it again before it ends.
 */
#include "common/platform/vl_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vl::os_windows {
namespace {

namespace fs = std::filesystem;

// The directory exists only where systemd is the running init, the same check sd_booted(3) makes;
// an installed systemctl alone does not count.
bool SystemdRuns() {
    return ::access("/run/systemd/system", F_OK) == 0;
}

// A file that cannot be opened gives an empty text, so a comparison fails instead of throwing.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// s in double quotes.
template <class S>
S Quoted(const S& s) {
    // The parentheses matter: with braces std::string would take the two values as an initializer
    // list and hold two characters instead of one quote.
    S x(1, '"');
    x += s;
    x += '"';
    return x;
}

// Splits an ExecStart= value as systemd does (double quotes group, "\\" and
// "\"" escapes inside them), to check what the program will get as argv.
std::vector<std::string> SplitExecStart(const std::string& s) {
    // Covers only what FormatExecStart writes: a quote opens a group only at the start of an
    // argument, and "%%" and "$$" are left doubled.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        // Trailing blanks end here, so they add no empty last argument.
        if (i >= s.size()) break;
        std::string a;
        if (s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                // Skips the backslash and takes the next character literally, so an escaped quote
                // does not end the group.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                a += s[i++];
            }
            // Steps over the closing quote. If that quote is missing, i ends one past the size,
            // which still ends the outer loop.
            ++i;
        } else {
            while (i < s.size() && s[i] != ' ') a += s[i++];
        }
        // Pushed even when empty, so that "" counts as an argument.
        out.push_back(a);
    }
    return out;
}

// Value of the first line that starts with the key and "=". The "=" keeps "Restart" from matching
// "RestartSec=60", and the marker text tells an absent key from one with an empty value.
std::string Line(const std::string& sText, const std::string& sKey) {
    std::istringstream in(sText);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(sKey + "=", 0) == 0) return line.substr(sKey.size() + 1);
    }
    return "<missing>";
}

// In "../etc/passwd" only the leading dot is escaped, the second one stays, and each slash becomes
// \x2f, so the result is a single file name. The o with umlaut is two UTF-8 bytes and therefore
// gives two escapes.
TEST(ServiceUnitName, EscapesWhatSystemdDoesNotAllow) {
    const struct {
        const char16_t* name;
        const char* unit;
    } cases[] = {
        {u"QVEngine-ADSvc", "QVEngine-ADSvc.service"},
        {u"QVEngine-ADSvc_My Instance", "QVEngine-ADSvc_My\\x20Instance.service"},
        {u"../etc/passwd", "\\x2e.\\x2fetc\\x2fpasswd.service"},
        {u"a@b\\c", "a\\x40b\\x5cc.service"},
        {u"Zw\u00f6lf", "Zw\\xc3\\xb6lf.service"},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeServiceUnitName(c.name), c.unit) << c.unit;
}

// Two backslashes before a quote give one backslash and the quote opens a group; one backslash
// before a quote gives a literal quote; backslashes before anything else stay as they are. Inside
// a group a doubled quote stands for one quote.
TEST(ServiceCommandLine, SplitsByTheWindowsRules) {
    const struct {
        const char16_t* line;
        std::vector<VLStringWCHAR> args;
    } cases[] = {
        {u"", {}},
        {u"--daemon", {u"--daemon"}},
        {u"  --daemon   --instance-name:Two ", {u"--daemon", u"--instance-name:Two"}},
        {u"--daemon \"--instance-name:My Instance\"", {u"--daemon", u"--instance-name:My Instance"}},
        {u"--instance-name:\"My Instance\"", {u"--instance-name:My Instance"}},
        {u"a\\\\\"b c\"", {u"a\\b c"}},
        {u"a\\\"b", {u"a\"b"}},
        {u"C:\\path\\ \"\"", {u"C:\\path\\", u""}},
        {u"\"say \"\"hi\"\"\"", {u"say \"hi\""}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << WStringToUTF8(c.line);
}

TEST(ServiceCommandLine, ExecStartQuotesAndEscapesForSystemd) {
    EXPECT_EQ(FormatExecStart({u"/opt/qv/QVEngine-AD", u"--daemon"}), "\"/opt/qv/QVEngine-AD\" --daemon");
    // A blank inside an argument forces quotes, and an empty argument needs them or it would
    // vanish from the command line.
    EXPECT_EQ(FormatExecStart({u"/opt/q v/prog", u"--instance-name:My Instance", u""}),
              "\"/opt/q v/prog\" \"--instance-name:My Instance\" \"\"");
    // "%" and "$" are doubled without needing quotes, while a semicolon, a backslash or a quote
    // makes the argument quoted.
    EXPECT_EQ(FormatExecStart({u"/p", u"100%", u"$HOME", u"a;b", u"back\\slash", u"say\"x"}),
              "\"/p\" 100%% $$HOME \"a;b\" \"back\\\\slash\" \"say\\\"x\"");
}

// The wait hint is in milliseconds and systemd wants microseconds, so 3000 becomes 3000000; a hint
// of 0 leaves the line out. The exit code shows up only when it is not zero.
TEST(ServiceNotification, TextPerState) {
    const struct {
        std::uint32_t state, waitHint, exitCode;
        const char* text;
    } cases[] = {
        {SERVICE_START_PENDING, 3000, 0, "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000"},
        {SERVICE_RUNNING, 0, 0, "READY=1\nSTATUS=Running"},
        {SERVICE_PAUSED, 0, 0, "STATUS=Paused"},
        {SERVICE_STOP_PENDING, 0, 0, "STOPPING=1\nSTATUS=Stopping"},
        {SERVICE_STOP_PENDING, 3000, 0, "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000"},
        {SERVICE_STOPPED, 0, 0, "STATUS=Stopped"},
        {SERVICE_STOPPED, 0, 5, "STATUS=Stopped, exit code 5"},
    };
    for (const auto& c : cases) {
        SERVICE_STATUS x;
        x.dwCurrentState = c.state;
        x.dwWaitHint = c.waitHint;
        x.dwWin32ExitCode = c.exitCode;
        EXPECT_EQ(FormatServiceNotification(x), c.text);
    }
}

TEST(ServiceDispatcher, FailsWith1063WithoutNotifySocketAndRejectsAHandlerOutsideIt) {
    ::unsetenv("NOTIFY_SOCKET");
    std::uint32_t dwError = 0;
    EXPECT_FALSE(StartServiceCtrlDispatcher(
        u"", [](const std::vector<VLStringWCHAR>&) {}, dwError));
    EXPECT_EQ(dwError, 1063u);
    // NOTIFY_SOCKET is still unset here, so 87 instead of 1063 shows that the null check comes
    // before the mode check.
    EXPECT_FALSE(StartServiceCtrlDispatcher(u"", nullptr, dwError));
    EXPECT_EQ(dwError, 87u);
    EXPECT_EQ(RegisterServiceCtrlHandler(u"", [](std::uint32_t) {}), 0u);
    SERVICE_STATUS x;
    // 0 is what a refused registration returns, so it must not pass as a handle.
    EXPECT_FALSE(SetServiceStatus(0, x, dwError));
}

// A stop that comes while start pending accepts no controls is held and
// delivered once a report accepts it; pause before that is refused.
std::atomic<int> g_nStops{0};
// The handler is a plain function pointer and its lambda can capture nothing, so the counters live
// at namespace scope. They are atomic because the held stop may be counted on another thread.
std::atomic<int> g_nPauses{0};

TEST(ServiceDispatcher, StopDuringStartPendingIsHeldUntilAccepted) {
    g_nStops = 0;
    g_nPauses = 0;
    ::setenv("NOTIFY_SOCKET", "/nonexistent/qv-notify", 1);  // sends fail; the reports are kept all the same
    std::uint32_t dwError = 0;
    // Returns only after the lambda has returned, so the checks inside it are finished before the
    // variable is unset.
    const bool bOK = StartServiceCtrlDispatcher(
        u"",
        [](const std::vector<VLStringWCHAR>&) {
            const SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandler(u"", [](std::uint32_t c) {
                if (c == SERVICE_CONTROL_STOP) ++g_nStops;
                if (c == SERVICE_CONTROL_PAUSE) ++g_nPauses;
            });
            // A failed ASSERT leaves only the lambda; the dispatcher still returns and the cleanup
            // below still runs.
            ASSERT_NE(h, 0u);
            std::uint32_t e = 0;
            SERVICE_STATUS x;
            // dwControlsAccepted is still 0, so this report accepts neither stop nor pause.
            x.dwCurrentState = SERVICE_START_PENDING;
            SetServiceStatus(h, x, e);
            DispatchControlSignal(SIGTERM);
            DispatchControlSignal(SIGUSR1);
            EXPECT_EQ(g_nStops.load(), 0);
            EXPECT_EQ(g_nPauses.load(), 0);
            x.dwCurrentState = SERVICE_RUNNING;
            // Accepting the stop is what releases the held one.
            x.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
            SetServiceStatus(h, x, e);
            // Waits at most 500 times 10 ms, about 5 seconds, and ends as soon as the stop
            // arrives.
            for (int i = 0; i < 500 && g_nStops.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(g_nStops.load(), 1);
            // SIGQUIT toggles: running -> pause.
            DispatchControlSignal(SIGQUIT);
            // Read without waiting, since the handler runs inside DispatchControlSignal. The
            // earlier SIGUSR1 was dropped, not held, or the count would be 2.
            EXPECT_EQ(g_nPauses.load(), 1);
        },
        dwError);
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(bOK);
    ResetServiceLayerForTests();
}

// Unit files in a temporary unit folder; systemd is not running here, so the
// systemctl steps end with 182 and a clear text.
class ServiceInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char dir[] = "/tmp/qv-units-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_root = dir;
        fs::create_directories(m_root / "units");
        // The blank in the folder name makes the program path depend on correct quoting.
        fs::create_directories(m_root / "My Programs");
        m_program = m_root / "My Programs" / "QVEngine-AD";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test installs it. It gets no execute permission; the installer accepts it all the
        // same.
        std::ofstream(m_program) << "#!/bin/sh\n";
        SetServiceUnitFolder(UTF8ToWString((m_root / "units").string()));
    }
    void TearDown() override {
        SetServiceUnitFolder(u"");
        fs::remove_all(m_root);
    }
    VLStringWCHAR Program() const { return UTF8ToWString(m_program.string()); }
    fs::path Unit(const std::string& name) const { return m_root / "units" / name; }

    fs::path m_root;
    fs::path m_program;
};

TEST_F(ServiceInstall, WritesTheUnitFileWithAQuotedExecStartForAnInstanceWithSpaces) {
    // With systemd present the calls below would reach the real service manager through systemctl.
    if (SystemdRuns()) GTEST_SKIP() << "systemd runs here; this test expects it absent";
    const VLResult r =
        InstallNTService(u"QVEngine-ADSvc_My Instance", u"Quorvane 1.0 for AD: Windows Engine (My Instance)",
                         u"Quorvane 1.0 for Active Directory - Windows Engine\n[Service]\nUser=evil 100%",
                         Program(), u"--daemon \"--instance-name:My Instance\"");
    EXPECT_EQ(r, VLR_NOT_SUPPORTED);
    EXPECT_NE(WStringToUTF8(GetLastServiceManagerError()).find("systemd is not running"), std::string::npos);
    const fs::path unit = Unit("QVEngine-ADSvc_My\\x20Instance.service");
    ASSERT_TRUE(fs::exists(unit));
    // Masking with perms::all keeps the nine read, write and execute bits, which must be exactly
    // 0644.
    EXPECT_EQ(
        fs::status(unit).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::string text = ReadFile(unit);
    EXPECT_EQ(Line(text, "Type"), "notify");
    EXPECT_EQ(Line(text, "WantedBy"), "multi-user.target");
    // A program that gives up at its start, or fails later, is started again.
    EXPECT_EQ(Line(text, "Restart"), "on-failure");
    EXPECT_EQ(Line(text, "RestartSec"), "60");
    // The description stays one line: nothing from it becomes a directive.
    EXPECT_EQ(Line(text, "Description"),
              "Quorvane 1.0 for Active Directory - Windows Engine [Service] User=evil 100%%");
    EXPECT_EQ(Line(text, "User"), "<missing>");
    EXPECT_EQ(Line(text, "X-DisplayName"), "Quorvane 1.0 for AD: Windows Engine (My Instance)");
    const std::string exec = Line(text, "ExecStart");
    EXPECT_EQ(exec, Quoted(m_program.string()) + " --daemon \"--instance-name:My Instance\"");
    // Parsed back, the value must give three arguments, with the blanks in the path and the
    // instance name intact.
    EXPECT_EQ(SplitExecStart(exec),
              (std::vector<std::string>{m_program.string(), "--daemon", "--instance-name:My Instance"}));
    // Nothing is left behind in the folder but the unit.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root / "units"), fs::directory_iterator()), 1);

    // A second install of the same name: 210, the file unchanged.
    EXPECT_EQ(InstallNTService(u"QVEngine-ADSvc_My Instance", u"x", u"y", Program(), u""), 210);
    EXPECT_EQ(ReadFile(unit), text);

    // Start and stop: the unit is there, but systemd is not.
    EXPECT_EQ(StartNTService(u"QVEngine-ADSvc_My Instance"), VLR_NOT_SUPPORTED);
    // The text belongs to the last call on this thread, so it has to be read before the next
    // service function runs.
    EXPECT_NE(WStringToUTF8(GetLastServiceManagerError()).find("systemctl start --no-block"),
              std::string::npos);
    EXPECT_EQ(StopNTService(u"QVEngine-ADSvc_My Instance"), VLR_NOT_SUPPORTED);
    // Uninstall removes the file and still says systemd could not be told.
    EXPECT_EQ(UninstallNTService(u"QVEngine-ADSvc_My Instance"), VLR_NOT_SUPPORTED);
    EXPECT_FALSE(fs::exists(unit));
}

TEST_F(ServiceInstall, QuotedProgramPathGetsOnePairOfQuotes) {
    if (SystemdRuns()) GTEST_SKIP() << "systemd runs here; this test expects it absent";
    // The given quotes must be removed before the path is looked up, as no file has a name that
    // includes them and the result would be 53.
    EXPECT_EQ(InstallNTService(u"QVEvent-ADSvc", u"Monitor", u"", Quoted(Program()), u"--daemon"),
              VLR_NOT_SUPPORTED);
    const std::string text = ReadFile(Unit("QVEvent-ADSvc.service"));
    EXPECT_EQ(Line(text, "ExecStart"), Quoted(m_program.string()) + " --daemon");
    // Without a description the display name describes the unit.
    EXPECT_EQ(Line(text, "Description"), "Monitor");
}

TEST_F(ServiceInstall, ChecksComeBeforeAnyChange) {
    const struct {
        const char16_t* name;
        const char16_t* display;
        VLStringWCHAR program;
        VLResult result;
    } cases[] = {
        {u"Svc", u"Display", UTF8ToWString(m_root.string()), VLR_FILE_NOT_FOUND},  // a directory
        {u"Svc", u"Display", UTF8ToWString((m_root / "missing").string()),
         VLR_FILE_NOT_FOUND},  // nothing there
        {u"Svc", u"Display", u"", VLR_FILE_NOT_FOUND},
        {u"", u"Display", Program(), VLR_INVALID_PARAMETER},
        {u"-H", u"Display", Program(), VLR_INVALID_PARAMETER},  // an option to systemctl
        {u"Svc", u"", Program(), VLR_INVALID_PARAMETER},
    };
    // Each row has one wrong input, so the result names the check that caught it.
    for (const auto& c : cases) {
        EXPECT_EQ(InstallNTService(c.name, c.display, u"", c.program, u""), c.result)
            << WStringToUTF8(c.program);
    }
    EXPECT_TRUE(fs::is_empty(m_root / "units"));
    for (auto* pfn : {&UninstallNTService, &StartNTService, &StopNTService}) {
        EXPECT_EQ(pfn(u""), VLR_INVALID_PARAMETER);
        EXPECT_EQ(pfn(u"-H"), VLR_INVALID_PARAMETER);
        // The missing unit is reported before systemd is looked for, so this test needs no skip
        // where systemd runs.
        EXPECT_EQ(pfn(u"NoSuchSvc"), 211);
    }
    // A unit folder that does not exist.
    SetServiceUnitFolder(UTF8ToWString((m_root / "gone").string()));
    EXPECT_NE(InstallNTService(u"Svc", u"Display", u"", Program(), u""), VLR_SUCCESS);
    EXPECT_NE(StartNTService(u"Svc"), VLR_SUCCESS);
}

TEST(ServiceUnitFolder, SettingThenVariableThenDefault) {
    // A folder left set would hide the variable and the default.
    SetServiceUnitFolder(u"");
    ::unsetenv(kServiceUnitFolderVariable);
    EXPECT_EQ(GetServiceUnitFolder(), u"/etc/systemd/system");
    ::setenv(kServiceUnitFolderVariable, "/tmp/units-env", 1);
    EXPECT_EQ(GetServiceUnitFolder(), u"/tmp/units-env");
    // The variable is still set at this point, which shows that the setting wins over it.
    SetServiceUnitFolder(u"/tmp/units-set");
    EXPECT_EQ(GetServiceUnitFolder(), u"/tmp/units-set");
    SetServiceUnitFolder(u"");
    ::unsetenv(kServiceUnitFolderVariable);
}

}  // namespace
}  // namespace vl::os_windows
