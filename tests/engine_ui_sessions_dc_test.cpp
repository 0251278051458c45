// The web interface's session manager against the test domain controller:
// with a real session (the proxy's and the administrator's logons in its
// slots), commands of the three access levels run as the computer account,
// the proxy and the administrator, and the thread is itself again after
// them; broken, idle and concurrent uses of a session.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/ds/vl_ds_auth_users.h"
#include "common/ds/vl_ds_context.h"
#include "common/platform/vl_domain_join.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_session_manager.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/testdc_objects.h"

namespace {

using vl::VLStringWCHAR;
using namespace vl::qv::ui;

constexpr char kProxyName[] = "qvuiproxy";
constexpr char kProxyPassword[] = "Qv-Proxy-Passw0rd!";
// The token has two ends that must agree: AddSession stores the session under it, and Run sends it
// as the cookie unless a test passes another one.
constexpr char kToken[] = "0123456789ABCDEF0123456789ABCDEF";
// kExempt is registered below with kAccessAdmin and still runs without a session, so the exemption
// goes by the command number 1 and not by the access level. Giving it another number would break
// the first test.
constexpr std::int32_t kLevel0 = 100, kLevel1 = 101, kLevel2 = 102, kExempt = 1;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

// The bind name of the identity the calling thread runs as.
std::string ThreadIdentity() {
    vl::adsi::Credential x;
    return vl::ds::GetCurrentCredential(x) ? x.sBindName : std::string("(none)");
}

class UISessionsDc : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        // The base SetUp can skip or fail, and a return from it does not end this method. Leaving
        // here keeps m_pGlobals null, which TearDown allows for.
        if (IsSkipped() || HasFatalFailure()) return;
        // The proxy is only logged on as, never changed: one account for every test process.
        qvtest::DirObject xProxy{
            "CN=" + std::string(kProxyName) + "," + qvtest::SharedRoot(Dc(), "qvfx-uisessions"),
            {{"objectClass", {"user"}},
             {"sAMAccountName", {kProxyName}},
             {"unicodePwd", {qvtest::UTF16LEQuoted(kProxyPassword)}},
             {"userAccountControl", {"512"}}}};
        // The helper reports by text, where an empty string means the account is there.
        ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), "qvfx-uisessions", {xProxy}), "");
        vl::platform::VLDomainJoin xJoin;
        ASSERT_EQ(vl::platform::GetDomainJoin(xJoin), 0);
        m_sComputer = xJoin.sComputerAccount;

        // The globals are reference counted: the AddRef here is paired with the Release in
        // TearDown, so nothing deletes them directly.
        m_pGlobals = new vl::qv::engine::QVGlobals();
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        m_xManager.SetGlobals(m_pGlobals);
        // Builds one handler per access level. The level is captured by value because the
        // parameter is gone once this lambda returns. The handler notes the identity of the thread
        // it runs on, under the lock, for Seen to read afterwards.
        auto record = [this](std::int32_t nLevel) {
            return
                [this, nLevel](const VLStringWCHAR&, VLStringWCHAR&, UIMsgHandlerParam& x) -> vl::VLResult {
                    EXPECT_EQ(x.m_pGlobals, m_pGlobals);
                    std::lock_guard<std::mutex> g(m_xLock);
                    m_xSeen[nLevel] = ThreadIdentity();
                    return 0;
                };
        };
        m_xManager.RegisterCommand(kLevel0, kAccessEngine, record(0));
        m_xManager.RegisterCommand(kLevel1, kAccessProxy, record(1));
        m_xManager.RegisterCommand(kLevel2, kAccessAdmin, record(2));
        m_xManager.RegisterCommand(kExempt, kAccessAdmin, record(3));
    }
    void TearDown() override {
        // The idle test installs a clock that reads a local variable of its own body. Going back
        // to the default here keeps that clock from reaching the next test, and does no harm where
        // none was set.
        vl::ds::SetDSClock(nullptr);
        // The manager gives up the globals before the fixture drops its own reference, so they
        // still exist during this call.
        m_xManager.ReleaseGlobals();
        if (m_pGlobals != nullptr) m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
    }

    // A session with the proxy in slot 1 (unless left out) and the administrator in slot 2.
    vl::ds::VLAuthenticatedUser AddSession(bool bWithProxy = true, std::uint32_t nTimeout = 600) {
        vl::ds::VLAuthenticatedUser xUser;
        EXPECT_TRUE(xUser.Initialize(W(kToken), u"", nTimeout));
        // Without this step slot 1 stays empty, which gives a session that can serve administrator
        // commands but has no identity for proxy ones.
        if (bWithProxy) {
            vl::ds::VLDSContext xProxy;
            EXPECT_EQ(xProxy.Logon(W(Dc().netbios_domain + "\\" + kProxyName), W(kProxyPassword),
                                   vl::ds::ds_logon_type_network),
                      0);
            EXPECT_TRUE(xUser.SetDSContext(kProxySlot, xProxy));
        }
        vl::ds::VLDSContext xAdmin;
        EXPECT_EQ(xAdmin.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_network), 0);
        EXPECT_TRUE(xUser.SetDSContext(kAdminSlot, xAdmin));
        // Commands find the session through this list by its token. The tests keep the returned
        // object to look at the session's state after a command, so it has to share that state
        // with the listed entry.
        EXPECT_TRUE(m_pGlobals->GetAuthenticatedUsers().Add(xUser));
        return xUser;
    }

    // Runs a command for a request carrying the session's cookie.
    vl::VLResult Run(std::int32_t nCommand, const char* pszToken = kToken) {
        // The request has no connection behind it; the parsed text supplies all that matters here,
        // the Token cookie.
        vl::VLHTTPxRequestContext xRequest(nullptr, nullptr, nullptr, 5);
        xRequest.m_xRequest.Parse(std::string("GET /QV/x.html HTTP/1.1\r\nHost: h\r\nCookie: Token=") +
                                  pszToken + "\r\n\r\n");
        UIPageContext xContext(xRequest);
        std::string sResponse;
        return m_xManager.ExecuteCommand(std::string(), nCommand, sResponse, &xContext);
    }
    std::string Seen(int nLevel) {
        std::lock_guard<std::mutex> g(m_xLock);
        // A level whose handler has not run yields an empty string, so the Contains checks on it
        // fail instead of reading a missing entry.
        return m_xSeen[nLevel];
    }
    static bool Contains(const std::string& s, const std::string& sPart) {
        // Both sides are upper-cased, since the bind name may spell an account in another case
        // than the test does.
        return vl::UpperCasedWString(W(s)).find(vl::UpperCasedWString(W(sPart))) != VLStringWCHAR::npos;
    }

    QVUISessionManager m_xManager;
    vl::qv::engine::QVGlobals* m_pGlobals = nullptr;
    std::string m_sComputer;
    std::mutex m_xLock;
    std::map<int, std::string> m_xSeen;
};

TEST_F(UISessionsDc, LevelsRunAsTheirIdentities) {
    // The identity before any command is the reference: the thread must be back at it after each
    // of the three levels.
    const std::string sSelf = ThreadIdentity();
    ASSERT_TRUE(Contains(sSelf, m_sComputer)) << sSelf;
    // Without a session only the exempt commands run.
    EXPECT_EQ(Run(kLevel0), VLR_INVALID_TOKEN);
    EXPECT_EQ(Run(kExempt), 0);

    vl::ds::VLAuthenticatedUser xUser = AddSession();
    // One thread runs all three in turn, so an identity left behind by one command would show up
    // right after it and not be hidden by the next.
    for (std::int32_t n : {kLevel0, kLevel1, kLevel2}) {
        EXPECT_EQ(Run(n), 0) << n;
        EXPECT_EQ(ThreadIdentity(), sSelf) << "after command " << n;
    }
    EXPECT_TRUE(Contains(Seen(0), m_sComputer)) << Seen(0);
    EXPECT_TRUE(Contains(Seen(1), kProxyName)) << Seen(1);
    EXPECT_TRUE(Contains(Seen(2), Dc().admin_name)) << Seen(2);
    // Each command has to give the session back when it ends, whatever identity it ran as.
    EXPECT_FALSE(xUser.IsInUse());
    EXPECT_EQ(Run(kLevel0, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), VLR_INVALID_TOKEN);  // a forged token
}

TEST_F(UISessionsDc, SessionWithoutProxyIsLoggedOut) {
    vl::ds::VLAuthenticatedUser xUser = AddSession(false);
    // This has to come before the proxy command, which ends the session. It shows that an empty
    // slot 1 does not hinder commands that use slot 2.
    EXPECT_EQ(Run(kLevel2), 0);
    EXPECT_EQ(Run(kLevel1), VLR_INVALID_TOKEN);
    EXPECT_TRUE(xUser.IsLoggedOut());
    EXPECT_FALSE(xUser.IsInUse());
    // Even an engine command, which needs neither slot, is refused once the session is logged out,
    // and the entry has left the list.
    EXPECT_EQ(Run(kLevel0), VLR_INVALID_TOKEN);
    EXPECT_FALSE(m_pGlobals->GetAuthenticatedUsers().Contains(W(kToken)));
}

TEST_F(UISessionsDc, IdleSessionIsRemoved) {
    // With a time-out of 5 and a start of 2000000, the first command comes at 2000005, idle for 5,
    // and passes. It restarts the idle time, so the second at 2000011 is idle for 6 and is
    // refused. Without the restart the idle time would be 11.
    std::atomic<std::int64_t> nNow{2'000'000};
    vl::ds::SetDSClock([&nNow] { return nNow.load(); });
    AddSession(true, 5);
    nNow += 5;
    EXPECT_EQ(Run(kLevel2), 0);  // exactly the time-out: still valid, and touched
    nNow += 6;
    EXPECT_EQ(Run(kLevel2), VLR_INVALID_TOKEN);
    EXPECT_FALSE(m_pGlobals->GetAuthenticatedUsers().Contains(W(kToken)));
}

TEST_F(UISessionsDc, TwoCommandsOfOneSessionAtOnce) {
    vl::ds::VLAuthenticatedUser xUser = AddSession();
    // Both handlers wait inside until the other has come in too.
    std::mutex m;
    std::condition_variable cv;
    int nInside = 0;
    std::atomic<int> nOwnIdentity{0};
    const std::string sAdmin = Dc().admin_name;
    // Registering the number again puts this handler in the place of the recorder from SetUp.
    m_xManager.RegisterCommand(
        kLevel2, kAccessAdmin, [&](const VLStringWCHAR&, VLStringWCHAR&, UIMsgHandlerParam&) -> vl::VLResult {
            std::unique_lock<std::mutex> l(m);
            ++nInside;
            cv.notify_all();
            // The wait has a limit, so if the manager ran commands of one session one after the
            // other, the first would return busy after 20 seconds and fail the test instead of
            // hanging it.
            if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return nInside == 2; }))
                return vl::VLR_BUSY_NOW;
            // The identity is read after both have met, while two threads use the administrator's
            // logon at once. A mix-up between the threads would leave the count below 2.
            if (Contains(ThreadIdentity(), sAdmin)) ++nOwnIdentity;
            return 0;
        });
    // The results start as failures, so a command that never stored one cannot pass for a success.
    vl::VLResult r1 = -1, r2 = -1;
    std::thread t1([&] { r1 = Run(kLevel2); });
    std::thread t2([&] { r2 = Run(kLevel2); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(nOwnIdentity.load(), 2);
    // Both uses have ended, so the session is free again, and running two at once has not made it
    // invalid.
    EXPECT_FALSE(xUser.IsInUse());
    EXPECT_TRUE(xUser.IsValid());
}

}  // namespace
