// The web interface's page machinery in the engine's HTTPx server on
// loopback: routing of pages, actions, files and reports, the redirects to
// the log-on and error pages, the session, origin and form-token checks, the
// security headers and the clear listener's redirect to HTTPS. Handlers here
// are small test pages; sessions are entries of the real authenticated-user
// list without directory contexts (identities are the DC test's business).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/ds/vl_ds_context.h"
#include "common/net/vl_net_startup.h"
#include "tests/support/vl_net_test_support.h"
#include "engine/core/qv_global_access.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_httpx_server.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "tests/support/engine_http.h"
#include "tests/support/engine_setup.h"

namespace {

namespace fs = std::filesystem;
using qvtest::HttpReply;
using vl::VLStringWCHAR;
using vl::comm::test::TestPki;
using vl::qv::engine::QVGlobals;
using vl::qv::engine::QVHTTPxServer;
using namespace vl::qv::ui;

constexpr char kSession[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kFormToken[] = "FEDCBA9876543210FEDCBA9876543210";
constexpr char kOtherSession[] = "11111111111111111111111111111111";
constexpr char kOtherFormToken[] = "22222222222222222222222222222222";

void WriteFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

struct Engine : qvtest::TestEngineServer<QVGlobals> {
    MaintenanceUI* pUI = nullptr;
    std::unique_ptr<QVHTTPxServer> pServer;
    std::atomic<int> nActionRuns{0};
};
Engine* g_pEngine = nullptr;

// A test page: its file's text, framed or not, with a title.
UIMsgHandler TestPage(bool bFramed) {
    return [bFramed](const VLStringWCHAR& sRequest, VLStringWCHAR&, UIMsgHandlerParam& x) {
        return SetPageOutput(u"Test <Title>", sRequest, x, bFramed);
    };
}

class RoutingEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto* e = new Engine;
        g_pEngine = e;
        ASSERT_EQ(e->Prepare("qvwebui"), "");
        QVGlobals& g = *e->pGlobals;

        const fs::path www = e->root / "www";
        WriteFile(www / "skins/header.html",
                  "<title><QVTitle/></title><p><UserName/></p><div><ErrorMessage/></div>");
        WriteFile(www / "skins/sidebar.html", "<ul<HiddenInWizardMode/>><StopProcessingEventsLink/></ul>");
        WriteFile(www / "skins/footer.html", "<i><QVVersion/></i>");
        WriteFile(www / "skins/quorvane.css", "body{}");
        WriteFile(www / "login.html", "login <ErrorMessage/>");
        WriteFile(www / "error.html", "error <ErrorMessage/>");
        WriteFile(www / "ServerStatus.html", "<form><FormToken/></form>status %DS%");
        WriteFile(www / "Events.html", "events");
        WriteFile(www / "wizard/WizardProxy.html", "wizard");
        for (const char* p : {"400", "401", "403", "404", "414"})
            WriteFile(www / (std::string(p) + ".html"), std::string("error page ") + p);
        WriteFile(e->root / "log/today.log", "log text");
        WriteFile(e->root / "reports/rtconfig/rt.xml", "rtconfig report");
        WriteFile(e->root / "reports/actions/a.txt", "action report");
        fs::create_symlink(e->root / "config/server.pem", e->root / "log/link.pem");
        ASSERT_TRUE(g.SetRtConfigPath(vl::UTF8ToWString((e->root / "reports/rtconfig").string())));
        ASSERT_TRUE(g.SetActionsPath(vl::UTF8ToWString((e->root / "reports/actions").string())));

        vl::qv::engine::QVConfig& c = g.GetConfig();
        ASSERT_TRUE(c.SetWebRoot(vl::UTF8ToWString(www.string())));
        ASSERT_TRUE(g.SetSignature(qvtest::TestMonitorSignature()));

        auto pUI = std::make_unique<MaintenanceUI>();
        e->pUI = pUI.get();
        e->pServer = std::make_unique<QVHTTPxServer>(std::move(pUI));
        ASSERT_TRUE(e->pServer->Initialize(e->pGlobals));
        // The test's own pages in place of whatever the areas registered.
        MaintenanceUI& ui = *e->pUI;
        ASSERT_TRUE(ui.RegisterHandler(kCmdLoginPage, TestPage(false)));
        ASSERT_TRUE(ui.RegisterHandler(kCmdErrorPage, TestPage(false)));
        ASSERT_TRUE(ui.RegisterHandler(kCmdServerStatusPage, TestPage(true)));
        ASSERT_TRUE(ui.RegisterHandler(kCmdEventsPage, TestPage(true)));
        ASSERT_TRUE(ui.RegisterHandler(kCmdWizardProxyPage, TestPage(true)));
        // Log-on: fails with a message for the name "bad", else goes where it is told.
        ASSERT_TRUE(ui.RegisterHandler(
            kCmdAuthUserAction,
            [](const VLStringWCHAR&, VLStringWCHAR&, UIMsgHandlerParam& x) -> vl::VLResult {
                if (x.m_pPageContext->GetFormValue(u"Admin") == u"bad") {
                    const VLStringWCHAR sMessage = x.m_pPageContext->GetFormValue(u"Message");
                    x.m_pPageContext->SetErrorMessage(sMessage.empty() ? u"Login <Failure>" : sMessage);
                    return vl::VLR_INVALID_PARAMETER;
                }
                x.m_pPageContext->SetRedirectURI(x.m_pPageContext->GetFormValue(u"CallingPage"));
                return 0;
            }));
        ASSERT_TRUE(ui.RegisterHandler(kCmdStopProcessingEventsAction,
                                       [](const VLStringWCHAR&, VLStringWCHAR&, UIMsgHandlerParam&) {
                                           ++g_pEngine->nActionRuns;
                                           return vl::VLResult(0);
                                       }));
        ASSERT_FALSE(ui.RegisterHandler(3, TestPage(true)));  // no such command
        ASSERT_TRUE(e->Start(*e->pServer));
    }
    void TearDown() override { delete g_pEngine; }
};
const auto* const g_pEnvironment = ::testing::AddGlobalTestEnvironment(new RoutingEnvironment);

class WebUIRouting : public ::testing::Test {
protected:
    void TearDown() override {
        g_pEngine->pGlobals->GetAuthenticatedUsers().RemoveAll();
        vl::ds::SetDSClock(nullptr);
    }

    // A session without directory contexts: enough for level-0 pages.
    static void AddSession(const char* pszToken, const char* pszFormToken, std::uint32_t nTimeout = 600) {
        vl::ds::VLAuthenticatedUser xUser;
        ASSERT_TRUE(xUser.Initialize(vl::UTF8ToWString(pszToken), u"", nTimeout));
        ASSERT_TRUE(SetSessionFormToken(xUser, vl::UTF8ToWString(pszFormToken)));
        ASSERT_TRUE(g_pEngine->pGlobals->GetAuthenticatedUsers().Add(xUser));
    }
    static bool HasSession(const char* pszToken) {
        return g_pEngine->pGlobals->GetAuthenticatedUsers().Contains(vl::UTF8ToWString(pszToken));
    }

    static std::string Request(const std::string& sMethod, const std::string& sPath,
                               const std::string& sHeaders = std::string(),
                               const std::string& sBody = std::string()) {
        std::string s = sMethod + " " + sPath +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_pEngine->securePort) +
                        "\r\nConnection: close\r\n" + sHeaders;
        if (sMethod == "POST")
            s += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(sBody.size()) + "\r\n";
        return s + "\r\n" + sBody;
    }
    static std::string WithSession(const char* pszToken = kSession) {
        return std::string("Cookie: Token=") + pszToken + "\r\n";
    }
    // The session's cookie with a notice's.
    static std::string WithSession(const std::string& sNotice) {
        return std::string("Cookie: Token=") + kSession + "; Notice=" + sNotice + "\r\n";
    }
    static std::string SameOrigin() {
        return "Origin: https://127.0.0.1:" + std::to_string(g_pEngine->securePort) + "\r\n";
    }
    // The reply's whole text (head and body) over TLS.
    static std::string SendRaw(const std::string& sRequest, bool bSecure = true) {
        return qvtest::HttpExchangeRaw("127.0.0.1", bSecure ? g_pEngine->securePort : g_pEngine->clearPort,
                                       bSecure, TestPki::Get().caFile, sRequest);
    }
    static HttpReply Send(const std::string& sRequest) { return qvtest::ParseHttpReply(SendRaw(sRequest)); }
    // The notice key a reply hands the browser; empty without one.
    static std::string Notice(const HttpReply& r) {
        const std::string sSet = "\r\nSet-Cookie: Notice=";
        for (std::size_t n = r.sHead.find(sSet); n != std::string::npos; n = r.sHead.find(sSet, n + 1)) {
            const std::size_t nValue = n + sSet.size();
            const std::string sValue = r.sHead.substr(nValue, r.sHead.find_first_of(";\r", nValue) - nValue);
            const std::size_t nEnd = r.sHead.find("\r\n", nValue);
            if (r.sHead.substr(nValue, nEnd - nValue).find("Max-Age=0") == std::string::npos &&
                r.sHead.substr(nValue, nEnd - nValue).find("1970") == std::string::npos)
                return sValue;
        }
        return std::string();
    }
    // The page a redirect leads to, as the browser asks for it: with the
    // notice the redirect set (and the extra headers).
    static HttpReply Follow(const HttpReply& r, const std::string& sHeaders = std::string()) {
        std::string sTarget = Target(r);
        if (!sTarget.empty() && sTarget[0] != '/') sTarget = "/QV/" + sTarget;
        std::string sCookies = "Notice=" + Notice(r);
        std::string sExtra = sHeaders;
        if (const std::size_t n = sExtra.find("Cookie: "); n != std::string::npos) {
            sExtra.insert(n + 8, sCookies + "; ");
        } else {
            sExtra += "Cookie: " + sCookies + "\r\n";
        }
        std::size_t nAmp;
        while ((nAmp = sTarget.find("&amp;")) != std::string::npos) sTarget.replace(nAmp, 5, 1, '&');
        return Send(Request("GET", sTarget, sExtra));
    }
    // Where a redirect page sends the browser.
    static std::string Target(const HttpReply& r) {
        const std::size_t n = r.sBody.find("url=");
        if (r.nStatus != 200 || n == std::string::npos) return "(no redirect: " + r.sBody + ")";
        return r.sBody.substr(n + 4, r.sBody.find("'/>", n) - n - 4);
    }
};

TEST_F(WebUIRouting, RoutesPagesActionsAndFiles) {
    const struct {
        std::string sRequest;
        int nStatus;
        const char* pszTarget;  // of a redirect page, else null
    } kCases[] = {
        {Request("GET", "/"), 200, "/QV/login.html"},
        {Request("GET", "/QV/"), 200, "/QV/login.html"},
        {Request("POST", "/QV/ServerStatus.html", SameOrigin()), 403, nullptr},
        {Request("GET", "/QV/StopProcessingEvents.Action"), 403, nullptr},
        {Request("GET", "/QV/skins/header.html"), 404, nullptr},  // a fragment, not a page
        {Request("GET", "/QV/Nope.html"), 404, nullptr},
        {Request("POST", "/QV/Nope.Action", SameOrigin()), 500, nullptr},
        {Request("POST", "/QV/skins/quorvane.css", SameOrigin()), 400, nullptr},
        {Request("GET", "/QV/skins/none.css"), 404, nullptr},
        // No session at all (a first visit, or after log-off): nothing expired.
        {Request("GET", "/QV/ServerStatus.html?t=1&e=old"), 200,
         "/QV/login.html?r=/QV/ServerStatus.html%3Ft%3D1"},
        {Request("GET", "/QV/reports/logs/today.log"), 200, "/QV/login.html?r=/QV/reports/logs/today.log"},
        {Request("GET", "/QV/ServerStatus.html", "Cookie: Token=gone\r\n"), 200,
         "/QV/login.html?r=/QV/ServerStatus.html"},
    };
    for (const auto& c : kCases) {
        const HttpReply r = Send(c.sRequest);
        EXPECT_EQ(r.nStatus, c.nStatus) << c.sRequest;
        if (c.pszTarget != nullptr) {
            EXPECT_EQ(Target(r), c.pszTarget) << c.sRequest;
        }
    }
    // The log-on page says why, from the server's notice.
    const HttpReply xExpired = Send(Request("GET", "/QV/ServerStatus.html", "Cookie: Token=gone\r\n"));
    EXPECT_EQ(Follow(xExpired).sBody, "login Your session has expired.");
    const HttpReply xCSS = Send(Request("GET", "/QV/skins/quorvane.css"));
    EXPECT_EQ(xCSS.nStatus, 200);
    EXPECT_EQ(xCSS.sContentType, "text/css");
    EXPECT_EQ(xCSS.sBody, "body{}");
}

TEST_F(WebUIRouting, ComposesPagesOfASession) {
    AddSession(kSession, kFormToken);
    const HttpReply xRefused =
        Send(Request("POST", "/QV/AuthUser.Action", SameOrigin(), "Admin=bad&Message=%3Cb%3EOops%26trade;"));
    const std::string sReply =
        SendRaw(Request("GET", "/QV/ServerStatus.html", WithSession(Notice(xRefused))));
    const HttpReply r = qvtest::ParseHttpReply(sReply);
    ASSERT_EQ(r.nStatus, 200) << sReply;
    EXPECT_EQ(r.sContentType, "text/html; charset=utf-8");
    // No inline script or style is allowed to run: the pages carry none.
    for (const char* pszHeader :
         {"X-Frame-Options: DENY", "X-Content-Type-Options: nosniff", "Cache-Control: no-store",
          "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; img-src "
          "'self'; "})
        EXPECT_NE(sReply.find(pszHeader), std::string::npos) << pszHeader;
    // Framed, every shared placeholder filled, the message escaped but for "&trade;".
    EXPECT_NE(r.sBody.find("<title>Test <Title></title>"), std::string::npos) << r.sBody;
    EXPECT_NE(r.sBody.find("<div>&lt;b&gt;Oops&trade;</div>"), std::string::npos) << r.sBody;
    EXPECT_NE(r.sBody.find("<ul><form"), std::string::npos) << r.sBody;
    EXPECT_NE(
        r.sBody.find("\n<div id='MainContent'>\n<form><input type=\"hidden\" name=\"FormToken\" value=\"" +
                     std::string(kFormToken) + "\" >\n</form>status AD\n</div>\n<i>"),
        std::string::npos)
        << r.sBody;
    // The processing menu entry: not processing, so the start form, with the form token too.
    EXPECT_NE(
        r.sBody.find("name='StopProcessingEvents'><input type=\"hidden\" name=\"Reason\" value=\"Processing "
                     "Events\" >\n<input type=\"hidden\" name=\"FormToken\""),
        std::string::npos)
        << r.sBody;
    EXPECT_EQ(r.sBody.find('%'), std::string::npos);

    // Unframed pages still get their placeholders; without a session no form token.
    const HttpReply xScript = Send(
        Request("POST", "/QV/AuthUser.Action",
                "Referer: https://127.0.0.1:" + std::to_string(g_pEngine->securePort) + "/QV/login.html\r\n",
                "Admin=bad&Message=%3Cscript%3E"));
    // A message in the URL is nobody's: the page's box stays empty.
    EXPECT_EQ(Send(Request("GET", "/QV/login.html?e=%3Cscript%3E")).sBody, "login ");
    EXPECT_NE(
        Send(Request("GET",
                     "/QV/ServerStatus.html?id=5&e=Session%20expired%3A%20type%20your%20password%20at%20"
                     "evil.example",
                     WithSession()))
            .sBody.find("<div></div>"),
        std::string::npos);
    EXPECT_EQ(Follow(xScript).sBody, "login &lt;script&gt;");

    // The directory service's names fill the page's own text, not a value it shows.
    const HttpReply xNames = Send(Request("POST", "/QV/AuthUser.Action", SameOrigin(),
                                          "Admin=bad&Message=R%25DS%25D%20%25DIRECTORYSERVICE%25"));
    const HttpReply xTyped = Send(Request("GET", "/QV/ServerStatus.html", WithSession(Notice(xNames))));
    EXPECT_NE(xTyped.sBody.find("<div>R%DS%D %DIRECTORYSERVICE%</div>"), std::string::npos) << xTyped.sBody;
    EXPECT_NE(xTyped.sBody.find("</form>status AD\n"), std::string::npos) << xTyped.sBody;

    // Reports need the session; links and ".." lead nowhere.
    const struct {
        const char* pszPath;
        int nStatus;
        const char* pszBody;
    } kReports[] = {
        {"/QV/reports/logs/today.log", 200, "log text"},
        {"/QV/reports/actions/a.txt", 200, "action report"},
        {"/QV/reports/rtconfig/rt.xml", 200, "rtconfig report"},
        {"/QV/reports/concheck/a.txt", 404, nullptr},
        {"/QV/reports/logs/link.pem", 404, nullptr},
        {"/QV/reports/logs/..%2f..%2fconfig%2fserver.pem", 0, nullptr},
        {"/QV/reports/other/a.txt", 404, nullptr},
    };
    for (const auto& c : kReports) {
        const HttpReply x = Send(Request("GET", c.pszPath, WithSession()));
        if (c.nStatus != 0) {
            EXPECT_EQ(x.nStatus, c.nStatus) << c.pszPath;
        }
        if (c.pszBody != nullptr) {
            EXPECT_EQ(x.sBody, c.pszBody) << c.pszPath;
        }
        EXPECT_EQ(x.sBody.find("PRIVATE KEY"), std::string::npos) << c.pszPath;
        EXPECT_EQ(x.sBody.find("CERTIFICATE"), std::string::npos) << c.pszPath;
    }
}

TEST_F(WebUIRouting, IdleSessionLeadsToLogOnWithReturnTarget) {
    std::atomic<std::int64_t> nNow{1'000'000};
    vl::ds::SetDSClock([&nNow] { return nNow.load(); });
    AddSession(kSession, kFormToken, 5);
    EXPECT_EQ(Send(Request("GET", "/QV/ServerStatus.html", WithSession())).nStatus, 200);
    nNow += 6;
    const HttpReply r = Send(Request("GET", "/QV/Events.html?t=1&e=old", WithSession()));
    EXPECT_EQ(Target(r), "/QV/login.html?r=/QV/Events.html%3Ft%3D1");
    EXPECT_EQ(Follow(r).sBody, "login Your session has expired.");
    EXPECT_FALSE(HasSession(kSession));
}

TEST_F(WebUIRouting, ActionsNeedSameOriginAndTheSessionsFormToken) {
    AddSession(kSession, kFormToken);
    AddSession(kOtherSession, kOtherFormToken);
    const std::string sAction = "/QV/StopProcessingEvents.Action";
    const std::string sReason = "Reason=x&FormToken=";
    const struct {
        std::string sHeaders;
        std::string sBody;
    } kRefused[] = {
        {WithSession() + "Origin: https://evil.example\r\n", sReason + kFormToken},
        {WithSession() + "Origin: http://127.0.0.1:" + std::to_string(g_pEngine->securePort) + "\r\n",
         sReason + kFormToken},  // another scheme
        {WithSession() + "Origin: null\r\n", sReason + kFormToken},
        {WithSession() + "Referer: https://evil.example/QV/ServerStatus.html\r\n", sReason + kFormToken},
        {WithSession() + SameOrigin(), "Reason=x"},
        {WithSession() + SameOrigin(), sReason + kOtherFormToken},
        {WithSession() + SameOrigin(), sReason + std::string(kFormToken).substr(1)},
    };
    for (const auto& c : kRefused)
        EXPECT_EQ(Send(Request("POST", sAction, c.sHeaders, c.sBody)).nStatus, 403) << c.sHeaders << c.sBody;
    // The log-on action has no session yet: only the origin guards it.
    EXPECT_EQ(
        Send(Request("POST", "/QV/AuthUser.Action", "Origin: https://evil.example\r\n", "Admin=a")).nStatus,
        403);
    EXPECT_EQ(g_pEngine->nActionRuns.load(), 0);

    // The right token passes the check: without its administrator's context
    // the session then ends, and the browser goes to the log-on page.
    const std::string sReferer = "Referer: https://127.0.0.1:" + std::to_string(g_pEngine->securePort) +
                                 "/QV/StopProcessingEvents.html?t=2\r\n";
    const HttpReply r = Send(Request("POST", sAction, WithSession() + sReferer, sReason + kFormToken));
    EXPECT_EQ(Target(r), "/QV/login.html?r=%2FQV%2FStopProcessingEvents.html%3Ft%3D2");
    EXPECT_EQ(Follow(r).sBody, "login Your session has expired.");
    EXPECT_EQ(g_pEngine->nActionRuns.load(), 0);
    EXPECT_TRUE(HasSession(kOtherSession));
}

TEST_F(WebUIRouting, ActionRedirects) {
    const std::string sReferer = "Referer: https://127.0.0.1:" + std::to_string(g_pEngine->securePort);
    const struct {
        std::string sReferer;
        std::string sBody;
        const char* pszTarget;
    } kCases[] = {
        // A failure returns to the referring page (its message a notice), without an old message.
        {sReferer + "/QV/login.html?e=old&x=1", "Admin=bad", "/QV/login.html"},
        {sReferer + "/QV/login.html?x=1", "Admin=bad", "/QV/login.html?x=1"},
        // A success goes to the handler's target, without an old message.
        {sReferer + "/QV/login.html", "Admin=a&CallingPage=%2FQV%2FEvents.html%3Fe%3Dold", "/QV/Events.html"},
        {sReferer + "/QV/login.html", "Admin=a&CallingPage=https%3A%2F%2Fexample.org%2F",
         "/QV/ServerStatus.html"},
        {sReferer + "/QV/login.html", "Admin=a&CallingPage=javascript%3Aalert(1)", "/QV/ServerStatus.html"},
        {sReferer + "/QV/login.html", "Admin=a&CallingPage=%2FQV%2Fx.html'%3E", "/QV/x.html&#39;&gt;"},
        // Without a target of its own: back to the referring page.
        {sReferer + "/QV/Events.html?e=x", "Admin=a", "/QV/Events.html"},
        {"", "Admin=a", "/QV/ServerStatus.html"},
    };
    for (const auto& c : kCases) {
        const HttpReply r = Send(
            Request("POST", "/QV/AuthUser.Action", c.sReferer + (c.sReferer.empty() ? "" : "\r\n"), c.sBody));
        EXPECT_EQ(Target(r), c.pszTarget) << c.sReferer << " " << c.sBody;
    }
}

TEST_F(WebUIRouting, ClearRequestsGoToHTTPS) {
    const std::string sRequest =
        "GET /QV/Events.html?t=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_pEngine->clearPort) +
        "\r\nConnection: close\r\n\r\n";
    const HttpReply r = qvtest::ParseHttpReply(SendRaw(sRequest, false));
    EXPECT_EQ(Target(r),
              "https://127.0.0.1:" + std::to_string(g_pEngine->securePort) + "/QV/Events.html?t=1");
    // The address comes from the configuration, never from the request's Host.
    const std::string sBadHost = "GET /QV/Events.html HTTP/1.1\r\nHost: a\"b\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(Target(qvtest::ParseHttpReply(SendRaw(sBadHost, false))),
              "https://127.0.0.1:" + std::to_string(g_pEngine->securePort) + "/QV/Events.html");
}

// A notice left with a valid session belongs to the session: pages asked
// for without one from the same address, each leaving its "Please log on.",
// push out that address's older notices, never the session's.
TEST_F(WebUIRouting, VisitorsPushOutNoSessionsNotice) {
    AddSession(kSession, kFormToken);
    const HttpReply xVisitor =
        Send(Request("POST", "/QV/AuthUser.Action", SameOrigin(), "Admin=bad&Message=Visitor"));
    const HttpReply xSession = Send(
        Request("POST", "/QV/AuthUser.Action", SameOrigin() + WithSession(), "Admin=bad&Message=Session"));
    for (std::size_t i = 0; i < UINotices::kMaxNoticesPerOwner; ++i) {
        const HttpReply r = Send(Request("GET", "/QV/Events.html"));
        ASSERT_EQ(Target(r), "/QV/login.html?r=/QV/Events.html");
        ASSERT_FALSE(Notice(r).empty());
    }
    const HttpReply xShown = Send(Request("GET", "/QV/ServerStatus.html", WithSession(Notice(xSession))));
    EXPECT_NE(xShown.sBody.find("<div>Session</div>"), std::string::npos) << xShown.sBody;
    EXPECT_EQ(Send(Request("GET", "/QV/login.html", "Cookie: Notice=" + Notice(xVisitor) + "\r\n")).sBody,
              "login ");
}

// Last: Setup Mode is not left again here (leaving it starts the engine's work).
TEST_F(WebUIRouting, SetupModeRules) {
    const HttpReply xOnly = Send(Request("GET", "/QV/wizard/WizardProxy.html"));
    EXPECT_EQ(Target(xOnly), "/QV/ServerStatus.html");
    EXPECT_EQ(Send(Request("GET", "/QV/login.html", "Cookie: Notice=" + Notice(xOnly) + "\r\n")).sBody,
              "login This page is only accessible when the Quorvane engine is in Setup Mode.");
    ASSERT_TRUE(g_pEngine->pGlobals->SetSetupMode(true));
    // Before any session check.
    const HttpReply xNot = Send(Request("GET", "/QV/Events.html"));
    EXPECT_EQ(Target(xNot), "wizard/WizardProxy.html");
    EXPECT_EQ(Send(Request("GET", "/QV/login.html", "Cookie: Notice=" + Notice(xNot) + "\r\n")).sBody,
              "login This page is not accessible when the Quorvane engine is in Setup Mode.");
    EXPECT_EQ(Send(Request("GET", "/QV/login.html")).sBody, "login ");
    // The wizard's page runs its command: without a session, the log-on page.
    EXPECT_EQ(Target(Send(Request("GET", "/QV/wizard/WizardProxy.html"))),
              "/QV/login.html?r=/QV/wizard/WizardProxy.html");
    AddSession(kSession, kFormToken);
    const HttpReply r = Send(Request("GET", "/QV/ServerStatus.html", WithSession()));
    EXPECT_EQ(Target(r), "wizard/WizardProxy.html");
    EXPECT_FALSE(Notice(r).empty());
}

}  // namespace
