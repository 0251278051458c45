// The web administrator's log-on against the test domain controller: outside
// Setup Mode a member of a group nested in the engine's administrators group
// (asked as the proxy account made by the wizard's steps), in Setup Mode a
// Domain Admin; the refusals with their messages and log lines; the session
// entry with its two tokens and directory contexts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ds/vl_ds_auth_users.h"
#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_os_token.h"
#include "engine/core/qv_global_access.h"
#include "common/net/vl_net_startup.h"
#include "tests/support/vl_net_test_support.h"
#include "common/net/vl_socket.h"
#include "engine/events/qv_event_processor.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_httpx_server.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_logon_pages_auth.h"
#include "engine/webui/qv_ui_logon_throttle.h"
#include "engine/webui/qv_ui_session_manager.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/engine_http.h"
#include "tests/support/engine_setup.h"
#include "tests/support/refused_directory.h"
#include "tests/support/silent_server.h"

namespace {

namespace fs = std::filesystem;
using qvtest::Unique;
using vl::VLStringWCHAR;
using vl::comm::test::TestPki;
using vl::qv::engine::QVGlobals;
using vl::qv::engine::QVHTTPxServer;
using vl::qv::ui::LogOnWebUser;
using vl::qv::ui::WebLogon;

constexpr char kUserPassword[] = "Lg0n-Pa55word!";

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ThreadImpersonates() {
    vl::os_windows::VLTokenHandle h;
    std::uint32_t nError = 0;
    return vl::os_windows::OpenThreadToken(h, nError) && h;
}

class WebLogonTest : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/qv_logon_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_sRoot = tmpl;
        ::setenv("QV_ROOT", m_sRoot.c_str(), 1);
        m_pGlobals = new QVGlobals();
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        ASSERT_EQ(qvtest::PrepareEngineFolders(qvtest::FoldersBelow(m_sRoot),
                                               QV_SOURCE_DIR "/engine/core/sql", *m_pGlobals),
                  "");
        vl::qv::engine::SetGlobalState(m_pGlobals);
        m_xLog.SetOwnLevel(5);
    }

    void TearDown() override {
        vl::os_windows::SetThreadToken(nullptr);
        for (auto it = m_xCreated.rbegin(); it != m_xCreated.rend(); ++it)
            AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(*it); });
        vl::qv::engine::SetGlobalState(nullptr);
        if (m_pGlobals != nullptr) m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
        vl::os_windows::SetLSARightsStoreSpec(u"");
        ::unsetenv("QV_ROOT");
        std::error_code ec;
        if (!m_sRoot.empty()) fs::remove_all(m_sRoot, ec);
    }

    std::string InUsers(const std::string& sName) const {
        return "CN=" + sName + ",CN=Users," + Dc().base_dn;
    }
    std::string Nt(const std::string& sName) const { return Dc().netbios_domain + "\\" + sName; }

    // An enabled user with the test password; its sAMAccountName.
    std::string CreateUser() {
        const std::string sName = Unique("qvlu");
        vl::adsi::AttributeMap x;
        x["objectClass"] = {"user"};
        x["sAMAccountName"] = {sName};
        x["unicodePwd"] = {qvtest::UTF16LEQuoted(kUserPassword)};
        x["userAccountControl"] = {"512"};
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(InUsers(sName), x); }), 0) << sName;
        m_xCreated.push_back(InUsers(sName));
        return sName;
    }
    std::string CreateGroup(const std::string& sMemberDN) {
        const std::string sName = Unique("qvlg");
        vl::adsi::AttributeMap x;
        x["objectClass"] = {"group"};
        x["sAMAccountName"] = {sName};
        x["member"] = {sMemberDN};
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(InUsers(sName), x); }), 0) << sName;
        m_xCreated.push_back(InUsers(sName));
        return sName;
    }

    // The wizard's proxy step as the domain administrator: admins group,
    // rights group and proxy user, the salt saved.
    qvtest::EngineSetupNames PrepareProxy() {
        const qvtest::EngineSetupNames xNames{Dc().netbios_domain, Unique("qvla"), Unique("qvlr"),
                                              Unique("qvlp")};
        for (const auto& s : {xNames.sProxyUser, xNames.sRightsGroup, xNames.sAdminsGroup})
            m_xCreated.push_back(InUsers(s));
        vl::ds::VLDSContext xAdmin;
        EXPECT_EQ(xAdmin.Logon(W(Nt(Dc().admin_name)), W(Dc().admin_password), vl::ds::ds_logon_type_network),
                  0);
        EXPECT_EQ(xAdmin.Impersonate(), 0);
        const std::string sFailed = qvtest::RunWizardProxyStep(xAdmin, xNames, *m_pGlobals);
        xAdmin.RevertToSelf();
        EXPECT_EQ(sFailed, "");
        return xNames;
    }
    // A password settings object of the account's own with a lockout
    // threshold and an observation window (and lockout duration) given in
    // the directory's negative 100 ns units.
    void ApplyLockoutPolicy(const std::string& sAccount, int nThreshold, const std::string& sWindow) {
        vl::adsi::AttributeMap x;
        x["objectClass"] = {"msDS-PasswordSettings"};
        x["msDS-PasswordSettingsPrecedence"] = {"10"};
        x["msDS-PasswordReversibleEncryptionEnabled"] = {"FALSE"};
        x["msDS-PasswordHistoryLength"] = {"0"};
        x["msDS-PasswordComplexityEnabled"] = {"FALSE"};
        x["msDS-MinimumPasswordLength"] = {"0"};
        x["msDS-MinimumPasswordAge"] = {"0"};
        x["msDS-MaximumPasswordAge"] = {"-36288000000000"};
        x["msDS-LockoutThreshold"] = {std::to_string(nThreshold)};
        x["msDS-LockoutObservationWindow"] = {sWindow};
        x["msDS-LockoutDuration"] = {sWindow};
        x["msDS-PSOAppliesTo"] = {InUsers(sAccount)};
        const std::string sPSO =
            "CN=" + sAccount + ",CN=Password Settings Container,CN=System," + Dc().base_dn;
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sPSO, x); }), 0);
        m_xCreated.insert(m_xCreated.begin(), sPSO);
    }
    // An administrator whose bad passwords the DC counts: a lockout
    // threshold of its own, far away (with none it counts nothing). Empty
    // after a fatal failure.
    std::string CreateCountedAdministrator() {
        const qvtest::EngineSetupNames xNames = PrepareProxy();
        if (HasFatalFailure()) return "";
        const std::string sMember = CreateAdministrator(xNames);
        ApplyLockoutPolicy(sMember, 1000, "-18000000000");
        return HasFatalFailure() ? "" : sMember;
    }
    int BadPasswords(const std::string& sAccount) {
        const vl::adsi::ValueList x = ReadAttribute(InUsers(sAccount), "badPwdCount");
        return x.empty() ? 0 : std::stoi(x.front());
    }

    // A user in a group nested in the administrators group; its name.
    std::string CreateAdministrator(const qvtest::EngineSetupNames& xNames) {
        const std::string sMember = CreateUser();
        const std::string sNested = CreateGroup(InUsers(sMember));
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(InUsers(xNames.sAdminsGroup),
                                      {{vl::adsi::ModOp::Add, "member", {InUsers(sNested)}}});
                  }),
                  0);
        return sMember;
    }

    struct Attempt {
        vl::VLResult r = -1;
        WebLogon x;
        std::string sLog;
    };
    Attempt LogOn(const std::string& sAccount, const std::string& sPassword) {
        Attempt a;
        VLStringWCHAR sTyped = W(sPassword);
        ::testing::internal::CaptureStderr();
        a.r = LogOnWebUser(*m_pGlobals, m_xLog, W(sAccount), sTyped, u"192.0.2.7", a.x);
        a.sLog = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(sTyped.empty()) << "the password is wiped";
        EXPECT_FALSE(ThreadImpersonates()) << "no impersonation outlives the log-on";
        return a;
    }

    std::string m_sRoot;
    QVGlobals* m_pGlobals = nullptr;
    vl::VLLogHandle m_xLog{100, u"UI Session Manager"};
    std::vector<std::string> m_xCreated;
};

// Outside Setup Mode the proxy account's log-on is the first to meet a
// directory that does not answer (its port refuses, or it takes the
// connection and says nothing): the log-on tells the directory unreached,
// not the proxy account wrong, once the connection's time-out has passed.
TEST_F(WebLogonTest, ADirectoryThatDoesNotAnswerIsToldAsSuchOutsideSetupMode) {
    const qvtest::EngineSetupNames xNames = PrepareProxy();
    if (HasFatalFailure()) return;
    const std::string sMember = CreateAdministrator(xNames);
    qvtest::SilentServer xSilent;
    ASSERT_EQ(xSilent.Error(), "");
    for (const int nPort : {1, xSilent.Port()}) {
        const qvtest::RefusedDirectory xRefused(nPort, 2);
        const Attempt a = LogOn(Nt(sMember), kUserPassword);
        EXPECT_EQ(N(a.x.sErrorMessage),
                  "Login Failure: The directory could not be reached. Please try again later.")
            << nPort;
        EXPECT_NE(a.sLog.find("LOGIN FAILURE {Directory Not Reached}, Result = " + std::to_string(a.r) + "."),
                  std::string::npos)
            << a.sLog;
    }
    EXPECT_GE(xSilent.Accepted(), 1u);
}

// Outside Setup Mode: the proxy account asks whether the account is an
// administrator; a member of a group nested in AdminsGroup is one, the
// domain's own administrator is not.
TEST_F(WebLogonTest, AdministratorsGroupDecidesOutsideSetupMode) {
    const qvtest::EngineSetupNames xNames = PrepareProxy();
    if (HasFatalFailure()) return;
    const std::string sMember = CreateAdministrator(xNames);
    const std::string sOutsider = CreateUser();

    const struct Case {
        std::string sAccount, sPassword;
        vl::VLResult r;
        const char* pszMessage;
        const char* pszLog;
    } cases[] = {
        {"", "x", 45, "Please enter a valid username.", nullptr},
        {"", "", 45, "Please enter a valid username.", nullptr},
        {" \t ", "x", 45, "Please enter a valid username.", nullptr},
        {Nt(sMember), "", 45, "Please enter a password.", nullptr},
        {Nt(sMember), "wrong", -1, "Login Failure: Invalid username or password.",
         "LOGIN FAILURE [Authentication], Result = "},
        {Nt(Dc().admin_name), Dc().admin_password, 54, "Login Failure: This user is not a Quorvane admin.",
         "LOGIN FAILURE [Authorization], Result = 54."},
        {sOutsider + "@" + Dc().domain_dns, kUserPassword, 54,
         "Login Failure: This user is not a Quorvane admin.", "LOGIN FAILURE [Authorization], Result = 54."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sAccount + " / " + c.sPassword);
        const Attempt a = LogOn(c.sAccount, c.sPassword);
        if (c.r == -1) {
            EXPECT_NE(a.r, 0);
        } else {
            EXPECT_EQ(a.r, c.r);
        }
        EXPECT_EQ(N(a.x.sErrorMessage), c.pszMessage);
        EXPECT_TRUE(a.x.sToken.empty());
        if (c.pszLog != nullptr) {
            EXPECT_NE(a.sLog.find("UI:  " + c.sAccount + " [192.0.2.7] " + c.pszLog), std::string::npos)
                << a.sLog;
        } else {
            EXPECT_EQ(a.sLog.find("LOGIN"), std::string::npos) << a.sLog;
        }
        EXPECT_EQ(a.sLog.find(c.sPassword.empty() ? std::string("\x01") : c.sPassword), std::string::npos);
    }
    EXPECT_EQ(m_pGlobals->GetAuthenticatedUsers().GetCount(), 0u);

    // The member: a session whose slot 1 is the proxy and slot 2 the user,
    // with two independent random tokens.
    const Attempt a = LogOn(Nt(sMember), kUserPassword);
    ASSERT_EQ(a.r, 0) << N(a.x.sErrorMessage) << a.sLog;
    EXPECT_NE(a.sLog.find("UI:  " + Nt(sMember) + " [192.0.2.7] LOGIN SUCCESS"), std::string::npos) << a.sLog;
    EXPECT_EQ(N(a.x.sUserName), Nt(sMember));
    for (const VLStringWCHAR& s : {a.x.sToken, a.x.sFormToken}) {
        EXPECT_EQ(s.size(), 32u);
        EXPECT_EQ(s.find_first_not_of(u"0123456789ABCDEF"), VLStringWCHAR::npos) << N(s);
    }
    EXPECT_NE(a.x.sToken, a.x.sFormToken);
    vl::ds::VLAuthenticatedUser xEntry;
    ASSERT_TRUE(m_pGlobals->GetAuthenticatedUsers().Get(xEntry, a.x.sToken));
    EXPECT_EQ(vl::qv::ui::GetSessionFormToken(xEntry), a.x.sFormToken);
    vl::ds::VLDSContext xSlot;
    ASSERT_TRUE(xEntry.GetDSContext(1, xSlot));
    EXPECT_EQ(N(xSlot.GetUserName()), Nt(xNames.sProxyUser));
    ASSERT_TRUE(xEntry.GetDSContext(2, xSlot));
    EXPECT_EQ(N(xSlot.GetUserName()), Nt(sMember));
    // Two log-ons of one account in one second are two sessions.
    const Attempt b = LogOn(sMember + "@" + Dc().domain_dns, kUserPassword);
    ASSERT_EQ(b.r, 0) << N(b.x.sErrorMessage);
    EXPECT_NE(b.x.sToken, a.x.sToken);
    EXPECT_EQ(m_pGlobals->GetAuthenticatedUsers().GetCount(), 2u);

    // A proxy account that cannot log on lets nobody in.
    ASSERT_TRUE(m_pGlobals->SetSalt(u"not the proxy's salt"));
    const Attempt c = LogOn(Nt(sMember), kUserPassword);
    EXPECT_NE(c.r, 0);
    EXPECT_EQ(N(c.x.sErrorMessage), "Login Failure: Proxy account login failed.");
    EXPECT_NE(c.sLog.find("LOGIN FAILURE {Proxy Account Login Failed}"), std::string::npos) << c.sLog;
}

// Wrong guesses sent at once for one account, from many addresses and in
// each of its spellings (mixed case, blanks around), take their places in
// the throttle's count before the bind: no more than the free failures reach
// the directory (the DC's own badPwdCount of the account shows what did),
// and then the right password in yet another spelling, from yet another
// address, waits too.
TEST_F(WebLogonTest, ConcurrentGuessesInEverySpellingShareOneCount) {
    const std::string sMember = CreateCountedAdministrator();
    if (HasFatalFailure()) return;
    const auto BadPasswords = [&] { return WebLogonTest::BadPasswords(sMember); };
    ASSERT_EQ(BadPasswords(), 0);
    std::string sUpperDN = InUsers(sMember);
    for (char& c : sUpperDN) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string sLowerNt = Lower(Nt(sMember));
    // Every spelling the directory binds, with blanks around it too.
    const std::string xSpellings[] = {Nt(sMember),
                                      sMember + "@" + Dc().domain_dns,
                                      InUsers(sMember),
                                      sUpperDN,
                                      sLowerNt,
                                      " " + Nt(sMember),
                                      "   " + Nt(sMember) + "  ",
                                      sMember + "@" + Dc().netbios_domain,
                                      " " + Lower(sMember + "@" + Dc().netbios_domain),
                                      sMember,
                                      Lower(InUsers(sMember)) + " ",
                                      "\t" + Nt(sMember)};

    // A wait that outlasts the test however slow the machine (a domain that
    // locks out after 10 within 30 minutes, as the throttle read it): the
    // count shows the spellings sharing one record, not how fast they ran.
    vl::qv::ui::LogonThrottle::Instance().SetLockoutPolicy({10, std::chrono::minutes(30)});
    ASSERT_EQ(vl::qv::ui::LogonThrottle::Allowance(10), vl::qv::ui::LogonThrottle::kFreeFailures);
    constexpr int kGuesses = 36;
    std::vector<vl::VLResult> xResults(kGuesses, -1);
    std::vector<std::thread> xThreads;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < kGuesses; ++i) {
        xThreads.emplace_back([&, i] {
            const std::string& sAccount = xSpellings[i % std::size(xSpellings)];
            VLStringWCHAR sPassword = u"wrong-guess";
            WebLogon x;
            xResults[i] = LogOnWebUser(*m_pGlobals, m_xLog, W(sAccount), sPassword,
                                       W("198.51.100." + std::to_string(i + 1)), x);
        });
    }
    for (std::thread& t : xThreads) t.join();
    const std::string sLog = ::testing::internal::GetCapturedStderr();
    int nAsked = 0;
    for (const vl::VLResult r : xResults) {
        EXPECT_NE(r, 0);
        if (r != vl::VLR_BUSY_NOW) ++nAsked;
    }
    EXPECT_EQ(nAsked, static_cast<int>(vl::qv::ui::LogonThrottle::kFreeFailures)) << sLog;
    EXPECT_EQ(BadPasswords(), nAsked);

    // The bare name is the host's domain's: one more spelling of the account.
    const Attempt a = LogOn(sMember, kUserPassword);
    EXPECT_EQ(a.r, vl::VLR_BUSY_NOW) << a.sLog;
    EXPECT_NE(N(a.x.sErrorMessage).find("Too many failed log-ons. Please wait "), std::string::npos);
    EXPECT_EQ(BadPasswords(), nAsked);
}

// With the domain locking accounts out after 10 bad passwords, 30 wrong
// guesses in several spellings, sent at once from 30 addresses in two rounds
// over the observation window, get no more than half the threshold into the
// DC's count: the account is never locked and its password then binds. The DC
// enforces the policy on the test's own account (a password settings
// object); the domain object carries it only while the engine reads it, so
// that DC tests running beside this one never meet it.
TEST_F(WebLogonTest, GuessingNeverLocksTheAccountOut) {
    const qvtest::EngineSetupNames xNames = PrepareProxy();
    if (HasFatalFailure()) return;
    const std::string sMember = CreateAdministrator(xNames);
    constexpr int kThreshold = 10;
    constexpr int kWindowSeconds = 3;
    const std::string sWindow = std::to_string(-kWindowSeconds * 10'000'000LL);
    ApplyLockoutPolicy(sMember, kThreshold, sWindow);
    if (HasFatalFailure()) return;
    vl::qv::ui::LogonThrottle& xThrottle = vl::qv::ui::LogonThrottle::Instance();
    {
        const std::string& sDomain = Dc().base_dn;
        const char* const xAttributes[] = {"lockoutThreshold", "lockOutObservationWindow", "lockoutDuration"};
        std::vector<std::string> xWas;
        for (const char* psz : xAttributes) {
            const vl::adsi::ValueList x = ReadAttribute(sDomain, psz);
            ASSERT_FALSE(x.empty()) << psz;
            xWas.push_back(x.front());
        }
        const auto Set = [&](const std::vector<std::string>& xValues) {
            std::vector<vl::adsi::Modification> xChanges;
            for (std::size_t i = 0; i < xValues.size(); ++i)
                xChanges.push_back({vl::adsi::ModOp::Replace, xAttributes[i], {xValues[i]}});
            return AsAdmin([&](vl::adsi::Connection& c) { return c.Modify(sDomain, xChanges); });
        };
        // Restored on every way out of this block, a failed assertion too.
        struct Restore {
            std::function<void()> fn;
            ~Restore() { fn(); }
        } xRestore{[&] { EXPECT_EQ(Set(xWas), 0) << "the domain's lockout policy is restored"; }};
        ASSERT_EQ(Set({std::to_string(kThreshold), sWindow, sWindow}), 0);
        ASSERT_EQ(vl::qv::ui::ReadLogonLockoutPolicy(xThrottle), 0);
    }
    EXPECT_EQ(xThrottle.GetLockoutPolicy().nThreshold, static_cast<std::uint32_t>(kThreshold));
    EXPECT_EQ(xThrottle.GetLockoutPolicy().tWindow, std::chrono::seconds(kWindowSeconds));
    const int nAllowance = static_cast<int>(vl::qv::ui::LogonThrottle::Allowance(kThreshold));

    const std::string xSpellings[] = {Nt(sMember), " " + Nt(sMember), sMember + "@" + Dc().netbios_domain,
                                      sMember, Lower(InUsers(sMember))};
    const auto Locked = [&] {
        const vl::adsi::ValueList x = ReadAttribute(InUsers(sMember), "lockoutTime");
        return !x.empty() && x.front() != "0";
    };
    constexpr int kRounds = 2, kGuesses = 15;
    int nAddress = 0, nAsked = 0;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        if (nRound > 0) {
            // Until the throttle lets a guess for the account through again.
            VLStringWCHAR sKey;
            ASSERT_TRUE(xThrottle.KnownAccountKey(W(Nt(sMember)), sKey));
            const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (xThrottle.Wait(u"203.0.113.250", sKey).count() > 0) {
                ASSERT_LT(std::chrono::steady_clock::now(), tDeadline);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        std::vector<vl::VLResult> xResults(kGuesses, -1);
        std::vector<std::thread> xThreads;
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < kGuesses; ++i) {
            const std::string sAddress = "203.0.113." + std::to_string(++nAddress);
            xThreads.emplace_back([&, i, sAddress] {
                VLStringWCHAR sPassword = u"wrong-guess";
                WebLogon x;
                xResults[i] = LogOnWebUser(*m_pGlobals, m_xLog, W(xSpellings[i % std::size(xSpellings)]),
                                           sPassword, W(sAddress), x);
            });
        }
        for (std::thread& t : xThreads) t.join();
        const std::string sLog = ::testing::internal::GetCapturedStderr();
        int nRoundAsked = 0;
        for (const vl::VLResult r : xResults) {
            EXPECT_NE(r, 0);
            if (r != vl::VLR_BUSY_NOW) ++nRoundAsked;
        }
        nAsked += nRoundAsked;
        EXPECT_GE(nRoundAsked, 1) << sLog;
        EXPECT_LE(BadPasswords(sMember), nAllowance) << sLog;
        EXPECT_FALSE(Locked());
    }
    EXPECT_GT(nAsked, nAllowance) << "guessing went on over the window";

    vl::ds::VLDSContext xUser;
    EXPECT_EQ(xUser.Logon(W(Nt(sMember)), W(kUserPassword), vl::ds::ds_logon_type_network), 0);
    EXPECT_FALSE(Locked());
}

// The right password in any spelling of an administrator's name logs on as
// that administrator: the bind and the administrators' check name one
// account. A name that names no account is refused as a wrong password is.
TEST_F(WebLogonTest, EverySpellingOfAnAdministratorLogsOnAsIt) {
    const qvtest::EngineSetupNames xNames = PrepareProxy();
    if (HasFatalFailure()) return;
    const std::string sMember = CreateAdministrator(xNames);
    for (const std::string& sAccount :
         {sMember, "  " + Nt(sMember) + " ", sMember + "@" + Dc().netbios_domain, Lower(InUsers(sMember)),
          "\t" + Lower(sMember + "@" + Dc().domain_dns)}) {
        SCOPED_TRACE("[" + sAccount + "]");
        const Attempt a = LogOn(sAccount, kUserPassword);
        EXPECT_EQ(a.r, 0) << N(a.x.sErrorMessage) << a.sLog;
        EXPECT_EQ(N(a.x.sUserName), Nt(sMember));
        // The proxy account reads the domain's lockout policy.
        EXPECT_EQ(a.sLog.find("lockout policy could not be read"), std::string::npos) << a.sLog;
    }
    for (const std::string& sAccount :
         {Nt(Unique("qvlx")), Unique("qvlx") + "@" + Dc().netbios_domain, InUsers(Unique("qvlx"))}) {
        SCOPED_TRACE("[" + sAccount + "]");
        const Attempt a = LogOn(sAccount, kUserPassword);
        EXPECT_NE(a.r, 0);
        EXPECT_EQ(N(a.x.sErrorMessage), "Login Failure: Invalid username or password.") << a.sLog;
    }
}

// After an account waits, one address that sends it ever new spellings (its
// DN with more and more blanks after the first comma, each of which the
// directory resolves to the account) soon waits itself: every refused
// attempt counts for the address. A name longer than any the directory holds
// is refused before any look-up, and log lines carry a typed name cut, with
// its length.
TEST_F(WebLogonTest, LongSpellingsOfAWaitingAccountCostTheAddress) {
    ASSERT_TRUE(m_pGlobals->SetSetupMode(true));
    const std::string sUser = CreateUser();
    vl::qv::ui::LogonThrottle& xThrottle = vl::qv::ui::LogonThrottle::Instance();
    const auto Send = [&](const std::string& sAccount, const VLStringWCHAR& sAddress) {
        Attempt a;
        VLStringWCHAR sPassword = u"wrong-guess";
        ::testing::internal::CaptureStderr();
        a.r = LogOnWebUser(*m_pGlobals, m_xLog, W(sAccount), sPassword, sAddress, a.x);
        a.sLog = ::testing::internal::GetCapturedStderr();
        return a;
    };
    for (std::uint32_t n = 0; n < vl::qv::ui::LogonThrottle::kFreeFailures; ++n)
        EXPECT_NE(Send(Nt(sUser), W("198.18.0." + std::to_string(n + 1))).r, vl::VLR_BUSY_NOW);

    const std::string sDN = InUsers(sUser);
    const std::string sFirst = sDN.substr(0, sDN.find(',') + 1), sRest = sDN.substr(sDN.find(',') + 1);
    std::string sLog;
    for (int i = 0; i < 12; ++i) {
        const Attempt a = Send(sFirst + std::string(900 + i, ' ') + sRest, u"198.18.1.1");
        EXPECT_EQ(a.r, vl::VLR_BUSY_NOW) << i << a.sLog;
        sLog += a.sLog;
    }
    EXPECT_GT(xThrottle.WaitForAddress(u"198.18.1.1").count(), 0) << "the address pays for its refusals";

    const std::string sHuge = sFirst + std::string(100'000, ' ') + sRest;
    ASSERT_GT(sHuge.size(), vl::qv::ui::kMaxLogonNameLength);
    const Attempt a = Send(sHuge, u"198.18.2.1");
    EXPECT_EQ(a.r, vl::VLR_DS_OBJECT_NOT_FOUND) << a.sLog;
    EXPECT_EQ(N(a.x.sErrorMessage), "Login Failure: Invalid username or password.");
    EXPECT_NE(a.sLog.find("(" + std::to_string(sHuge.size()) + " characters) [198.18.2.1] LOGIN FAILURE"),
              std::string::npos)
        << a.sLog.substr(0, 1000);
    sLog += a.sLog;
    for (std::size_t nStart = 0; nStart < sLog.size();) {
        const std::size_t nEnd = std::min(sLog.find('\n', nStart), sLog.size());
        EXPECT_LE(nEnd - nStart, 600u) << sLog.substr(nStart, 300);
        nStart = nEnd + 1;
    }
}

// In Setup Mode a name the directory says names no account is refused
// without a bind: it gets no account key of its own, only its address
// counts, and the result is the look-up's.
TEST_F(WebLogonTest, SetupModeBindsNoNameTheDirectoryDoesNotKnow) {
    ASSERT_TRUE(m_pGlobals->SetSetupMode(true));
    const std::string sJunk = Unique("qvlj");
    vl::qv::ui::LogonThrottle& xThrottle = vl::qv::ui::LogonThrottle::Instance();
    for (std::uint32_t n = 0; n < vl::qv::ui::LogonThrottle::kFreeFailures; ++n) {
        VLStringWCHAR sPassword = u"wrong-guess";
        WebLogon x;
        ::testing::internal::CaptureStderr();
        const vl::VLResult r = LogOnWebUser(*m_pGlobals, m_xLog, W(Nt(sJunk)), sPassword,
                                            W("198.18.3." + std::to_string(n + 1)), x);
        const std::string sLog = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, vl::VLR_DS_OBJECT_NOT_FOUND) << sLog;
        EXPECT_EQ(N(x.sErrorMessage), "Login Failure: Invalid username or password.");
    }
    EXPECT_EQ(xThrottle.Wait(u"198.18.3.99", W("name:" + Lower(Nt(sJunk)))).count(), 0);
    EXPECT_EQ(xThrottle.Wait(u"198.18.3.1", u"").count(), 0) << "one failure of the address";
}

// In Setup Mode there is no proxy account yet: a Domain Admin logs on as
// himself, and his token's groups and privileges go to the log.
TEST_F(WebLogonTest, DomainAdminsDecideInSetupMode) {
    ASSERT_TRUE(m_pGlobals->SetSetupMode(true));
    const std::string sUser = CreateUser();

    const Attempt refused = LogOn(Nt(sUser), kUserPassword);
    EXPECT_EQ(refused.r, 54);
    // The engine's own identity reads the domain's lockout policy.
    EXPECT_EQ(refused.sLog.find("lockout policy could not be read"), std::string::npos) << refused.sLog;
    EXPECT_EQ(N(refused.x.sErrorMessage), "Login Failure: This user is not a domain admin.");
    EXPECT_NE(
        refused.sLog.find("UI:  " + Nt(sUser) + " [192.0.2.7] LOGIN FAILURE [User NOT a Domain Admin of " +
                          Dc().base_dn + "], Result = 54."),
        std::string::npos)
        << refused.sLog;

    // The bare name is the host's domain's.
    const Attempt bare = LogOn(" " + Dc().admin_name, Dc().admin_password);
    EXPECT_EQ(bare.r, 0) << N(bare.x.sErrorMessage) << bare.sLog;

    const Attempt a = LogOn(Dc().admin_upn, Dc().admin_password);
    ASSERT_EQ(a.r, 0) << N(a.x.sErrorMessage) << a.sLog;
    EXPECT_NE(
        a.sLog.find(
            "UI:  SetupModeAuth() - Dump of group accounts and SIDs in the access-token for account \"" +
            Dc().admin_upn + "\":"),
        std::string::npos)
        << a.sLog;
    EXPECT_NE(a.sLog.find("Account/SID = \"" + Dc().netbios_domain + "\\Domain Admins\"."), std::string::npos)
        << a.sLog;
    EXPECT_NE(a.sLog.find("UI:  SetupModeAuth() - Dump of privileges in the access-token for account"),
              std::string::npos);
    vl::ds::VLAuthenticatedUser xEntry;
    ASSERT_TRUE(m_pGlobals->GetAuthenticatedUsers().Get(xEntry, a.x.sToken));
    vl::ds::VLDSContext xSlot;
    ASSERT_TRUE(xEntry.GetDSContext(1, xSlot));
    EXPECT_FALSE(xSlot.HasSecurityContext()) << "no proxy in Setup Mode";
    ASSERT_TRUE(xEntry.GetDSContext(2, xSlot));
    EXPECT_EQ(N(xSlot.GetUserName()), Nt(Dc().admin_name));
}

// The membership check asks only as the identity in effect on the thread.
TEST_F(WebLogonTest, MembershipIsAskedOnlyAsTheThreadsIdentity) {
    vl::ds::VLDSContext xAdmin;
    ASSERT_EQ(xAdmin.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_batch), 0);
    const VLStringWCHAR sDomainAdmins = W("CN=Domain Admins,CN=Users," + Dc().base_dn);
    EXPECT_EQ(vl::qv::ui::VerifyGroupMembership(xAdmin, sDomainAdmins, W(Dc().admin_upn)), 237);
    ASSERT_EQ(xAdmin.Impersonate(), 0);
    const struct {
        std::string sGroup, sAccount;
        vl::VLResult r;
    } cases[] = {
        {N(sDomainAdmins), Dc().admin_upn, 0},
        {Nt("Domain Admins"), Nt(Dc().admin_name), 0},
        {"CN=Administrators,CN=Builtin," + Dc().base_dn, Dc().admin_dn, 0},
        {Nt("Domain Computers"), Dc().admin_upn, 54},
        {"", Dc().admin_upn, 54},
        {N(sDomainAdmins), "", 14},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::qv::ui::VerifyGroupMembership(xAdmin, W(c.sGroup), W(c.sAccount)), c.r)
            << c.sGroup << " / " << c.sAccount;
    xAdmin.RevertToSelf();
}

// The pages and actions through the engine's HTTPS listener with the web
// root of the product: a log-on that opens a session, the status page with
// the one registered monitor, stopping and starting processing, log-off.
class WebLogonHttpTest : public WebLogonTest {
protected:
    void SetUp() override {
        WebLogonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        vl::comm::StartNetworking();
        ASSERT_TRUE(TestPki::Get().ok);
        fs::copy_file(TestPki::Get().serverPem, m_sRoot + "/config/server.pem");
        // One monitor whose texts came from a heartbeat sender.
        std::ofstream(m_sRoot + "/data/eventmonitors.dat") << qvtest::AuthorizedMonitorRegistry(
            u"{0A1B2C3D-0000-4000-8000-00000000000B}", u"DC<1>", u"DC=<b>x</b>&amp;");
        ASSERT_EQ(m_pGlobals->LoadEventMonitorListFromCache(), 0);
        vl::qv::engine::QVConfig& c = m_pGlobals->GetConfig();
        c.m_sHostAddress = u"127.0.0.1";
        // One listener, on a port the system chooses.
        c.m_nHTTPSPort = static_cast<std::int32_t>(vl::kHTTPxAnyPort);
        ASSERT_TRUE(c.SetWebRoot(W(QV_SOURCE_DIR "/engine/webui/www")));
        ASSERT_TRUE(m_pGlobals->SetSignature(qvtest::TestMonitorSignature()));
        m_pServer = std::make_unique<QVHTTPxServer>(std::make_unique<vl::qv::ui::MaintenanceUI>());
        ASSERT_TRUE(m_pServer->Initialize(m_pGlobals));
        ASSERT_TRUE(m_pServer->Create());
        m_pServer->Resume();
        // Bound as the listener started.
        m_nPort = m_pServer->GetListenerPort(0);
        ASSERT_NE(m_nPort, 0);
        vl::CMTALock lock(c);
        c.m_nHTTPSPort = m_nPort;
    }
    void TearDown() override {
        m_pServer.reset();
        if (m_pGlobals != nullptr) m_pGlobals->GetEventProcessor()->Shutdown();
        WebLogonTest::TearDown();
    }

    std::string Request(const std::string& sMethod, const std::string& sPath, const std::string& sToken = "",
                        const std::string& sBody = "") const {
        const std::string sOrigin = "https://127.0.0.1:" + std::to_string(m_nPort);
        std::string s = sMethod + " " + sPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nPort) +
                        "\r\nConnection: close\r\nReferer: " + sOrigin + "/QV/ServerStatus.html\r\n";
        if (!sToken.empty()) s += "Cookie: Token=" + sToken + "\r\n";
        if (sMethod == "POST")
            s += "Origin: " + sOrigin +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(sBody.size()) + "\r\n";
        return s + "\r\n" + sBody;
    }
    // The whole reply, head and body.
    std::string Send(const std::string& sRequest) const {
        return qvtest::HttpExchangeRaw("127.0.0.1", m_nPort, true, TestPki::Get().caFile, sRequest);
    }
    // Where a redirect page sends the browser.
    static std::string Target(const std::string& sReply) {
        const std::size_t n = sReply.find("url=");
        if (n == std::string::npos) return "(no redirect)";
        return sReply.substr(n + 4, sReply.find("'", n) - n - 4);
    }
    // The attributes of the "Token" cookie the reply sets (from its value on).
    static std::string TokenCookie(const std::string& sReply) {
        const std::size_t n = sReply.find("\r\nSet-Cookie: Token=");
        if (n == std::string::npos) return "";
        return sReply.substr(n + 20, sReply.find("\r\n", n + 2) - n - 20);
    }

    // The message a reply left for the next page (a notice on the server), as
    // the log-on page shows it.
    std::string NoticeShown(const std::string& sReply) const {
        const std::string sSet = "\r\nSet-Cookie: Notice=";
        const std::size_t n = sReply.find(sSet);
        if (n == std::string::npos) return "(no notice)";
        const std::string sKey = sReply.substr(n + sSet.size(), sReply.find(';', n) - n - sSet.size());
        const std::string sPage =
            Send("GET /QV/login.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nPort) +
                 "\r\nConnection: close\r\nCookie: Notice=" + sKey + "\r\n\r\n");
        std::size_t nBox = sPage.find("id=\"ErrorMessage\"");
        if (nBox == std::string::npos) return "(no error box)";
        nBox = sPage.find('>', nBox) + 1;
        return sPage.substr(nBox, sPage.find("</div>", nBox) - nBox);
    }

    std::uint16_t m_nPort = 0;
    std::unique_ptr<QVHTTPxServer> m_pServer;
};

TEST_F(WebLogonHttpTest, LogOnStatusProcessingControlAndLogOff) {
    const qvtest::EngineSetupNames xNames = PrepareProxy();
    if (HasFatalFailure()) return;
    const std::string sMember = CreateAdministrator(xNames);
    vl::qv::engine::EventProcessor& xProcessor = *m_pGlobals->GetEventProcessor();

    // The log-on page keeps where the browser came from, escaped for its attribute.
    std::string s = Send(Request("GET", "/QV/login.html?r=Events.html%22x&id=7"));
    EXPECT_NE(s.find("value=\"Events.html&quot;x&amp;id=7\""), std::string::npos) << s;
    s = Send(Request("GET", "/QV/error.html?IsPopup=True"));
    EXPECT_NE(s.find("data-close-window=\"false\""), std::string::npos) << s;

    // A wrong password: back to the log-on page with the message, no session.
    s = Send(Request("POST", "/QV/AuthUser.Action", "",
                     "Admin=" + Dc().netbios_domain + "%5C" + sMember + "&Password=wrong&CallingPage="));
    EXPECT_EQ(NoticeShown(s), "Login Failure: Invalid username or password.") << Target(s);
    EXPECT_EQ(TokenCookie(s), "");

    s = Send(Request(
        "POST", "/QV/AuthUser.Action", "",
        "Admin=" + Dc().netbios_domain + "%5C" + sMember + "&Password=" + kUserPassword + "&CallingPage="));
    EXPECT_EQ(Target(s), "ServerStatus.html");
    const std::string sCookie = TokenCookie(s);
    ASSERT_EQ(sCookie.size(), 32 + std::string("; path=/QV; Secure; HttpOnly; SameSite=Strict").size())
        << sCookie;
    EXPECT_EQ(sCookie.substr(32), "; path=/QV; Secure; HttpOnly; SameSite=Strict");
    const std::string sToken = sCookie.substr(0, 32);
    vl::ds::VLAuthenticatedUser xEntry;
    ASSERT_TRUE(m_pGlobals->GetAuthenticatedUsers().Get(xEntry, W(sToken)));
    const std::string sFormToken = N(vl::qv::ui::GetSessionFormToken(xEntry));

    // The status page: processing is off, the monitor's texts are shown literally.
    s = Send(Request("GET", "/QV/ServerStatus.html", sToken));
    EXPECT_NE(s.find("Not Processing Events"), std::string::npos) << s;
    EXPECT_NE(s.find("status_major.gif"), std::string::npos);
    EXPECT_NE(s.find("DC=&lt;b&gt;x&lt;/b&gt;&amp;amp;"), std::string::npos) << s;
    EXPECT_NE(s.find(">None<"), std::string::npos) << "no event received yet";
    EXPECT_NE(s.find(Nt(sMember)), std::string::npos);

    // Start, refuse a stop without a reason, stop with a hostile one.
    const auto Toggle = [&](const std::string& sReason) {
        return Target(Send(Request("POST", "/QV/StopProcessingEvents.Action", sToken,
                                   "Reason=" + sReason + "&FormToken=" + sFormToken)));
    };
    EXPECT_EQ(Toggle("ignored"), "ServerStatus.html");
    EXPECT_TRUE(xProcessor.IsProcessing());
    const std::string sNoReason =
        Send(Request("POST", "/QV/StopProcessingEvents.Action", sToken, "Reason=&FormToken=" + sFormToken));
    EXPECT_EQ(Target(sNoReason), "/QV/ServerStatus.html");
    EXPECT_NE(NoticeShown(sNoReason).find("Please enter a reason"), std::string::npos)
        << NoticeShown(sNoReason);
    EXPECT_TRUE(xProcessor.IsProcessing());
    EXPECT_EQ(Toggle("%3Cimg+src%3Dx+onerror%3Dalert(1)%3E%26" + std::string(300, 'r')), "ServerStatus.html");
    EXPECT_FALSE(xProcessor.IsProcessing());
    EXPECT_EQ(N(xProcessor.GetStopReason()), "<img src=x onerror=alert(1)>&" + std::string(256 - 29, 'r'));
    s = Send(Request("GET", "/QV/ServerStatus.html", sToken));
    EXPECT_NE(s.find("&lt;img src=x onerror=alert(1)&gt;&amp;rrr"), std::string::npos) << s;
    EXPECT_EQ(s.find("<img src=x"), std::string::npos);

    // Log-off ends the session: its cookie goes, its token opens nothing.
    s = Send(Request("POST", "/QV/Logout.Action", sToken, "FormToken=" + sFormToken));
    EXPECT_EQ(Target(s), "login.html");
    EXPECT_NE(TokenCookie(s).find("expires=Thu, 01-Jan-1970"), std::string::npos) << s;
    EXPECT_FALSE(m_pGlobals->GetAuthenticatedUsers().Contains(W(sToken)));
    EXPECT_NE(Target(Send(Request("GET", "/QV/ServerStatus.html", sToken))).find("login.html"),
              std::string::npos);
}

// A directory that does not answer is told as such, with its result in the
// log, and counts as no guess: more attempts than the free failures, and the
// address never waits for them. (The DC's port refuses connections.)
TEST_F(WebLogonHttpTest, AnUnreachableDirectoryIsToldAsSuch) {
    ASSERT_TRUE(m_pGlobals->SetSetupMode(true));
    const qvtest::RefusedDirectory xRefused;
    const std::string sMessage = "Login Failure: The directory could not be reached. Please try again later.";
    for (std::uint32_t i = 0; i < vl::qv::ui::LogonThrottle::kFreeFailures + 2; ++i) {
        const std::string s = Send(Request(
            "POST", "/QV/AuthUser.Action", "",
            "Admin=" + N(vl::qv::ui::URLEncodeText(W(Dc().admin_upn))) + "&Password=wrong&CallingPage="));
        EXPECT_EQ(NoticeShown(s), sMessage) << i << " " << Target(s);
    }
    EXPECT_EQ(vl::qv::ui::LogonThrottle::Instance().WaitForAddress(u"127.0.0.1").count(), 0);
    const Attempt a = LogOn(Dc().admin_upn, "wrong");
    EXPECT_EQ(N(a.x.sErrorMessage), sMessage);
    EXPECT_NE(a.sLog.find("UI:  " + Dc().admin_upn +
                          " [192.0.2.7] LOGIN FAILURE {Directory Not Reached}, Result = " +
                          std::to_string(a.r) + "."),
              std::string::npos)
        << a.sLog;
}

// A password longer than any the directory keeps is refused before the
// bind, as a wrong one is: the DC counts no bad password for it, the message
// and the log line are a failed log-on's (not an unreachable directory's),
// and each counts for its address. One of the longest length taken still
// reaches the directory.
TEST_F(WebLogonHttpTest, AnOverlongPasswordIsRefusedBeforeTheBind) {
    const std::string sMember = CreateCountedAdministrator();
    if (HasFatalFailure()) return;
    constexpr std::size_t kLongest = vl::qv::ui::kMaxLogonPasswordLength;
    const struct Case {
        std::size_t nLength;
        bool bBinds;
    } cases[] = {{kLongest, true}, {kLongest + 1, false}, {300'000, false}, {3'000'000, false}};
    int nBad = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nLength);
        const Attempt a = LogOn(Nt(sMember), std::string(c.nLength, 'p'));
        if (!c.bBinds) {
            EXPECT_EQ(a.r, vl::VLR_AUTH_FAILED);
        }
        EXPECT_NE(a.r, 0);
        EXPECT_EQ(N(a.x.sErrorMessage), "Login Failure: Invalid username or password.");
        EXPECT_NE(
            a.sLog.find("UI:  " + Nt(sMember) + " [192.0.2.7] LOGIN FAILURE [Authentication], Result = "),
            std::string::npos)
            << a.sLog;
        EXPECT_EQ(a.sLog.find("Directory Not Reached"), std::string::npos) << a.sLog;
        nBad += c.bBinds ? 1 : 0;
        EXPECT_EQ(BadPasswords(sMember), nBad);
    }
    // Posted to the log-on action, from one address: each refusal counts
    // for it until it waits.
    const std::string sBody = "Admin=" + Dc().netbios_domain + "%5C" + sMember +
                              "&Password=" + std::string(300'000, 'p') + "&CallingPage=";
    for (std::uint32_t n = 0; n < vl::qv::ui::LogonThrottle::kFreeFailures; ++n)
        EXPECT_EQ(NoticeShown(Send(Request("POST", "/QV/AuthUser.Action", "", sBody))),
                  "Login Failure: Invalid username or password.")
            << n;
    EXPECT_GT(vl::qv::ui::LogonThrottle::Instance().WaitForAddress(u"127.0.0.1").count(), 0);
    EXPECT_EQ(BadPasswords(sMember), nBad);
    // The loopback address is the other HTTP tests' too.
    vl::qv::ui::LogonThrottle::Instance().Succeeded(u"127.0.0.1", VLStringWCHAR());
}

// In Setup Mode the log-on is a Domain Admin's and leads to the wizard.
TEST_F(WebLogonHttpTest, SetupModeLogOnLeadsToTheWizard) {
    ASSERT_TRUE(m_pGlobals->SetSetupMode(true));
    const std::string sUser = CreateUser();
    const auto LogOn = [&](const std::string& sAccount, const std::string& sPassword) {
        return Send(Request("POST", "/QV/AuthUser.Action", "",
                            "Admin=" + N(vl::qv::ui::URLEncodeText(W(sAccount))) +
                                "&Password=" + N(vl::qv::ui::URLEncodeText(W(sPassword))) + "&CallingPage="));
    };
    std::string s = LogOn(sUser, kUserPassword);
    EXPECT_EQ(NoticeShown(s), "Login Failure: This user is not a domain admin.") << Target(s);
    EXPECT_EQ(TokenCookie(s), "");
    s = LogOn(Dc().admin_upn, Dc().admin_password);
    EXPECT_EQ(Target(s), "wizard/WizardProxy.html");
    EXPECT_NE(TokenCookie(s), "");
}

}  // namespace
