// The engine's HTTPx server on loopback, clear and TLS: first routing, the
// favicon and the error pages of the web root, and the heartbeat endpoint
// over the real registry of event monitors and the engine's global state.
#include "engine/webui/qv_httpx_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "common/core/vl_xml.h"
#include "common/core/vl_xml_persistence.h"
#include "common/ext/vl_heartbeat_client.h"
#include "common/net/vl_heartbeat.h"
#include "common/net/vl_net_startup.h"
#include "tests/support/vl_net_test_support.h"
#include "common/net/vl_socket.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/program/qv_globals.h"
#include "tests/support/engine_http.h"
#include "tests/support/engine_setup.h"
#include "tests/support/test_monitor.h"

namespace {

namespace fs = std::filesystem;
using qvtest::HttpReply;
using vl::VLHeartBeatRequest;
using vl::VLStringWCHAR;
using vl::comm::test::TestPki;
using vl::qv::engine::EventMonitorMap;
using vl::qv::engine::QVGlobals;
using vl::qv::engine::QVHTTPxServer;
using vl::qv::engine::QVWebGlobalState;
using vl::qv::event_monitor::EventComponentControl;

constexpr char16_t kAuthorizedGUID[] = u"{0A1B2C3D-0000-4000-8000-00000000000A}";

// The pages: "/" and any ".html" below "/QV" exist; "/QV/throw" fails with
// an exception; every POST is refused 400. Records the URIs it was given.
class TestWebUI : public vl::qv::engine::QVWebUI {
public:
    std::int32_t HandleRequest(vl::VLHTTPxRequestContext& x, std::string& sBody,
                               std::string& sContentType) override {
        {
            std::lock_guard<std::mutex> g(m_xLock);
            m_xSeen.push_back(vl::WStringToUTF8(x.m_sPath));
        }
        if (x.m_sPath == u"/QV/throw") throw std::runtime_error("page failed");
        if (x.m_xRequest.GetMethod() == vl::http::HttpMethodPost) return 400;
        if (x.m_sPath == u"/" || (x.m_sPath.size() > 5 && x.m_sPath.ends_with(u".html"))) {
            sBody = "page " + vl::WStringToUTF8(x.m_sPath);
            sContentType = "text/html";
            return 200;
        }
        return 404;
    }
    bool SetGlobals(QVWebGlobalState*) override { return true; }
    bool ReleaseGlobals() override { return true; }
    bool SetWebRoot(const VLStringWCHAR&) override { return true; }
    bool RegisterCommands() override { return true; }
    bool DetachLogHandles() override { return true; }

    std::vector<std::string> TakeSeen() {
        std::lock_guard<std::mutex> g(m_xLock);
        return std::exchange(m_xSeen, {});
    }

private:
    std::mutex m_xLock;
    std::vector<std::string> m_xSeen;
};

// The engine's global state with an event processor of its own (its parser
// is not started: accepted requests stay in pending_events).
class ProcessorGlobals : public QVGlobals {
public:
    vl::qv::engine::EventProcessor* GetEventProcessor() override { return &m_xProcessor; }
    vl::qv::engine::EventProcessor m_xProcessor;
};

// One server for the binary, with both listeners, over a root folder with the
// configuration (server.pem), both databases, the web root and the data folder.
struct Engine : qvtest::TestEngineServer<ProcessorGlobals> {
    TestWebUI* pUI = nullptr;
    std::unique_ptr<QVHTTPxServer> pServer;

    fs::path WebRoot() const { return root / "www"; }
};
Engine* g_pEngine = nullptr;

void WriteFile(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

// The registry file with one authorized monitor on this machine; its
// control names the monitored domain so that a reply shows whose it is.
void WriteAuthorizedMonitor(const fs::path& file) {
    EventComponentControl xControl;
    xControl.GetFilter().AttributeSet().insert(u"storedAttribute");
    WriteFile(file,
              qvtest::AuthorizedMonitorRegistry(kAuthorizedGUID, u"DC1", u"DC=stored,DC=test", xControl));
}

class EngineHTTPxEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto* e = new Engine;
        g_pEngine = e;
        ASSERT_EQ(e->Prepare("qvhttpx"), "");
        QVGlobals& g = *e->pGlobals;
        fs::create_directories(e->WebRoot());
        for (const char* p : {"400", "401", "403", "404", "414"})
            WriteFile(e->WebRoot() / (std::string(p) + ".html"), std::string("error page ") + p);
        WriteFile(e->WebRoot() / "favicon.ico", std::string("\0\0\1\0icon", 8));
        WriteAuthorizedMonitor(e->root / "data/eventmonitors.dat");

        vl::qv::engine::QVConfig& c = g.GetConfig();
        c.m_nEventRecordBatchSize = 5;
        ASSERT_TRUE(c.SetWebRoot(vl::UTF8ToWString(e->WebRoot().string())));
        ASSERT_TRUE(g.SetSignature(qvtest::TestMonitorSignature()));
        ASSERT_TRUE(g.SetSalt(u"s<alt&1"));
        ASSERT_TRUE(g.SetProxyAccountName(u"TEST\\qv-proxy"));
        ASSERT_TRUE(g.SetProxyRightsGroup(u"TEST\\qv-rights"));
        ASSERT_EQ(g.LoadEventMonitorListFromCache(), 0);
        ASSERT_TRUE(g.GetEventMonitorManager()->IsAuthorized(kAuthorizedGUID));

        auto pUI = std::make_unique<TestWebUI>();
        e->pUI = pUI.get();
        e->pServer = std::make_unique<QVHTTPxServer>(std::move(pUI));
        ASSERT_TRUE(e->pServer->Initialize(e->pGlobals));
        ASSERT_TRUE(e->Start(*e->pServer));
    }
    void TearDown() override { delete g_pEngine; }
};
const auto* const g_pEnvironment = ::testing::AddGlobalTestEnvironment(new EngineHTTPxEnvironment);

class EngineHTTPx : public ::testing::TestWithParam<bool> {
protected:
    bool Secure() const { return GetParam(); }
    std::uint16_t Port() const { return Secure() ? g_pEngine->securePort : g_pEngine->clearPort; }
    HttpReply Send(const std::string& sRequest) {
        return qvtest::HttpExchange("127.0.0.1", Port(), Secure(), TestPki::Get().caFile, sRequest);
    }
    static std::string Page(const char* pszStatus) { return std::string("error page ") + pszStatus; }
    // Every answer, whoever made it: nosniff, and HSTS exactly over TLS.
    void ExpectSecurityHeaders(const HttpReply& r, const std::string& sWhat) const {
        EXPECT_TRUE(r.HasHeader("X-Content-Type-Options: nosniff")) << sWhat << "\n" << r.sHead;
        EXPECT_EQ(r.HasHeader("Strict-Transport-Security: max-age=31536000"), Secure()) << sWhat << "\n"
                                                                                        << r.sHead;
    }
};

INSTANTIATE_TEST_SUITE_P(ClearAndTLS, EngineHTTPx, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Clear"; });

TEST_P(EngineHTTPx, RoutesByMethodAndURI) {
    const std::string sLong1023 = "/QV/" + std::string(1014, 'a') + ".html";
    const std::string sLong1024 = "/QV/" + std::string(1015, 'a') + ".html";
    ASSERT_EQ(sLong1023.size(), 1023u);
    const struct {
        std::string sRequest;
        int nStatus;
        std::string sBody;
        std::string sUISeen;  // the URI the pages were given, "" for none
    } xCases[] = {
        {qvtest::HttpGet("/FAVICON.ICO"), 200, std::string("\0\0\1\0icon", 8), ""},
        {qvtest::HttpPost("/favicon.ico", "a=1", "application/x-www-form-urlencoded"), 400, Page("400"), ""},
        {qvtest::HttpGet(sLong1023), 200, "page " + sLong1023, sLong1023},
        {qvtest::HttpGet(sLong1024), 414, Page("414"), ""},
        {qvtest::HttpPost(sLong1024, "a=1", "application/x-www-form-urlencoded"), 414, Page("414"), ""},
        {qvtest::HttpGet("/"), 200, "page /", "/"},
        {qvtest::HttpGet("/qv/login.html"), 200, "page /qv/login.html", "/qv/login.html"},
        {qvtest::HttpGet("/qvx"), 404, Page("404"), "/qvx"},
        {qvtest::HttpGet("/other"), 400, Page("400"), ""},
        {qvtest::HttpPost("/other", "a=1", "application/x-www-form-urlencoded"), 400, Page("400"), ""},
        // Not the heartbeat: the endpoints' URIs are case-sensitive.
        {qvtest::HttpPost("/qv/hb", "a=1", "application/x-www-form-urlencoded"), 400, Page("400"), "/qv/hb"},
        // A page that fails is 500 under the page of 400.
        {qvtest::HttpGet("/QV/throw"), 500, Page("400"), "/QV/throw"},
    };
    for (const auto& x : xCases) {
        const HttpReply r = Send(x.sRequest);
        const std::string sWhat = x.sRequest.substr(0, x.sRequest.find('\r')).substr(0, 60);
        EXPECT_EQ(r.nStatus, x.nStatus) << sWhat;
        EXPECT_EQ(r.sBody, x.sBody) << sWhat;
        ExpectSecurityHeaders(r, sWhat);
        const std::vector<std::string> xSeen = g_pEngine->pUI->TakeSeen();
        EXPECT_EQ(xSeen, x.sUISeen.empty() ? std::vector<std::string>{} : std::vector<std::string>{x.sUISeen})
            << sWhat;
    }
    EXPECT_EQ(Send(qvtest::HttpGet("/favicon.ico")).sContentType, "image/x-ico");
}

// The server's own refusals, made before any page runs, carry the same
// security headers as the pages' answers.
TEST_P(EngineHTTPx, TheServersOwnRefusalsCarryTheSecurityHeaders) {
    const struct {
        std::string sRequest;
        int nStatus;
    } xCases[] = {
        {"GET /QV/ HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n", 400},  // a folded line
        {"GET /QV/ HTTP/3.0\r\nHost: a\r\n\r\n", 505},
        {"POST /QV/HB HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nContent-Length: 999999999999\r\n\r\n",
         413},
    };
    for (const auto& x : xCases) {
        const HttpReply r = Send(x.sRequest);
        const std::string sWhat = x.sRequest.substr(0, x.sRequest.find("\r\n\r\n"));
        EXPECT_EQ(r.nStatus, x.nStatus) << sWhat;
        ExpectSecurityHeaders(r, sWhat);
    }
}

// Without its error page the library answers 500 with an empty body, after
// the sending and the read-error lines.
TEST_P(EngineHTTPx, MissingErrorPageGivesAnEmpty500) {
    const fs::path page = g_pEngine->WebRoot() / "404.html";
    fs::rename(page, page.string() + ".away");
    testing::internal::CaptureStderr();
    const HttpReply r = Send(qvtest::HttpGet("/QV/missing"));
    const std::string sLog = testing::internal::GetCapturedStderr();
    fs::rename(page.string() + ".away", page);
    EXPECT_EQ(r.nStatus, 500);
    EXPECT_EQ(r.sBody, "");
    ExpectSecurityHeaders(r, "500 of the library");
    EXPECT_NE(sLog.find("WS:  Error:  sending `404 ' for URI `/QV/missing'."), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("WS:  Error #53 reading file `" + page.string() + "'."), std::string::npos) << sLog;
    g_pEngine->pUI->TakeSeen();
}

// What an event monitor sends: its identity and the computer's GUID; the
// address and the TLS flag are left to the engine.
VLHeartBeatRequest MonitorHeartBeat(const VLStringWCHAR& sGUID) {
    VLHeartBeatRequest x;
    x.SetComponent(vl::ComponentTypeEventMonitor);
    x.SetServer(u"DC1");
    x.SetServerVersion(u"1.0.0.1");
    x.SetServerPlatform(2);
    x.SetServerOSVersion(u"Linux 6.1");
    x.SetTargetServer(u"DC=stored,DC=test");
    x.SetGUID(sGUID);
    return x;
}

std::string Document(VLHeartBeatRequest x) {
    std::string s;
    EXPECT_EQ(x.SaveToXMLCompactDocument(s), 0);
    return s;
}

std::string ResultRecord(const char* pszVersion, int nStatus, const std::string& sPayload = std::string()) {
    return std::string(vl::kXMLDeclaration) + "<RESULT><VERSION>" + pszVersion + "</VERSION><STATUS>" +
           std::to_string(nStatus) + "</STATUS>" + sPayload + "</RESULT>";
}

// The heartbeat reply's payload: credentials only when bCredentials.
std::string HeartBeatPayload(int nCmdStatus, bool bCredentials, const EventComponentControl& xControl) {
    vl::VLSaltState xSalt;
    xSalt.Reset();
    if (bCredentials) g_pEngine->pGlobals->GetSaltState(xSalt);
    VLStringWCHAR sSalt, sControl;
    xSalt.SaveToXMLCompact(sSalt);
    EventComponentControl(xControl).SaveToXMLCompact(sControl);
    return "<CMDSTATUS>" + std::to_string(nCmdStatus) + "</CMDSTATUS><ProxySalt>" + vl::WStringToUTF8(sSalt) +
           "</ProxySalt>" +
           (bCredentials ? "<SALT>s&lt;alt&amp;1</SALT><PROXYACCT>TEST\\qv-proxy</PROXYACCT>"
                           "<PROXYGROUPACCT>TEST\\qv-rights</PROXYGROUPACCT>"
                         : "<SALT/><PROXYACCT/><PROXYGROUPACCT/>") +
           "<EventRecordBatchSize>5</EventRecordBatchSize>" + vl::WStringToUTF8(sControl);
}

EventMonitorMap Monitors() {
    EventMonitorMap x;
    g_pEngine->pGlobals->GetEventMonitorManager()->GetEventMonitors(x);
    return x;
}

// Refusals before the registry is asked change nothing in it.
TEST_P(EngineHTTPx, HeartBeatRefusals) {
    VLHeartBeatRequest xEngine = MonitorHeartBeat(u"{0A1B2C3D-0000-4000-8000-0000000000E1}");
    xEngine.SetComponent(vl::ComponentTypeEngine);
    xEngine.SetHTTPPort(80);
    VLHeartBeatRequest xPlatform = MonitorHeartBeat(u"{0A1B2C3D-0000-4000-8000-0000000000E2}");
    xPlatform.SetServerPlatform(3);
    VLHeartBeatRequest xVersion = MonitorHeartBeat(u"{0A1B2C3D-0000-4000-8000-0000000000E3}");
    xVersion.SetVersion(9);
    const struct {
        const char* pszWhat;
        std::string sRequest;
        int nStatus;
        std::string sBody;
    } xCases[] = {
        {"not an XML message",
         qvtest::HttpPost("/QV/HB", Document(MonitorHeartBeat(kAuthorizedGUID)),
                          "application/x-www-form-urlencoded"),
         415, "A heartbeat is a signed text/xml message.\n"},
        {"record that does not load", qvtest::HttpPostXML("/QV/HB", Document(xVersion)), 200,
         ResultRecord("1", 45)},
        {"engine component", qvtest::HttpPostXML("/QV/HB", Document(xEngine)), 200, ResultRecord("2", 159)},
        {"platform 3", qvtest::HttpPostXML("/QV/HB", Document(xPlatform)), 200, ResultRecord("1", 122)},
    };
    const EventMonitorMap xBefore = Monitors();
    for (const auto& x : xCases) {
        const HttpReply r = Send(x.sRequest);
        EXPECT_EQ(r.nStatus, x.nStatus) << x.pszWhat;
        EXPECT_EQ(r.sBody, x.sBody) << x.pszWhat;
        ExpectSecurityHeaders(r, x.pszWhat);
    }
    EXPECT_EQ(Monitors().size(), xBefore.size());
}

// An authorized monitor gets its stored control; the proxy's salt and names
// travel only over TLS, and to this local monitor only while the installation
// has keys of its own: with the built-in ones any local process could have
// signed the heartbeat, and an Error names the fix. The monitor's own reader
// takes the reply apart.
TEST_P(EngineHTTPx, AuthorizedMonitorGetsItsControl) {
    EventComponentControl xStored;
    xStored.GetFilter().AttributeSet().insert(u"storedAttribute");
    for (const bool bOwnKeys : {true, false}) {
        SCOPED_TRACE(bOwnKeys ? "keys of its own" : "built-in keys");
        // The engine takes the built-in keys too while this case runs.
        const vl::VLXMLMessageSignature xSigner = bOwnKeys ? qvtest::TestMonitorSignature() : [] {
            vl::VLXMLMessageSignature x;
            const vl::VLSignatureSettings d = vl::GetDefaultSignatureSettings();
            x.Set(d.identity, d.keyA, d.keyB);
            return x;
        }();
        struct Signers {
            QVHTTPxServer& xServer;
            ~Signers() {
                xServer.ClearSignatures();
                xServer.AddSignature(qvtest::TestMonitorSignature());
            }
        } xRestore{*g_pEngine->pServer};
        if (!bOwnKeys) {
            ASSERT_TRUE(g_pEngine->pServer->AddSignature(xSigner));
        }
        const bool bCredentials = Secure() && bOwnKeys;
        testing::internal::CaptureStderr();
        const HttpReply r =
            Send(qvtest::HttpPostXML("/QV/HB", Document(MonitorHeartBeat(kAuthorizedGUID)), xSigner));
        const std::string sLog = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.nStatus, 200);
        EXPECT_EQ(r.sContentType, "text/xml");
        EXPECT_EQ(r.sBody, ResultRecord("2", 0, HeartBeatPayload(0, bCredentials, xStored)));
        EXPECT_EQ(sLog.find("The proxy account's salt is withheld from the local Event Monitor at 127.0.0.1: "
                            "its heartbeat is signed with the built-in message keys") != std::string::npos,
                  Secure() && !bOwnKeys)
            << sLog;

        vl::VLHeartBeat xMonitor;
        ASSERT_TRUE(xMonitor.m_xClient.SetHost(u"127.0.0.1"));
        xMonitor.m_xClient.Client().SetPort(Port());
        xMonitor.m_xClient.Client().SetSecure(Secure());
        xMonitor.m_xClient.Client().SetCAFile(TestPki::Get().caFile);
        xMonitor.m_xClient.Client().SetXMLMessaging(true);
        xMonitor.m_xClient.SetPath(u"/QV/HB");
        ASSERT_TRUE(xMonitor.SetSignature(xSigner));
        ASSERT_EQ(xMonitor.DoHeartBeat(MonitorHeartBeat(kAuthorizedGUID)), 0);
        EXPECT_EQ(xMonitor.m_nStatus, 0);
        EXPECT_EQ(xMonitor.m_nCmdStatus, 0);
        EXPECT_EQ(xMonitor.m_nEventRecordBatchSize, 5u);
        EXPECT_EQ(xMonitor.m_xProxySaltState.GetAccount(), bCredentials ? u"TEST\\qv-proxy" : u"");
        EXPECT_EQ(xMonitor.m_xProxySaltState.GetSalt(), bCredentials ? u"s<alt&1" : u"");
    }
}

// A monitor elsewhere is registered under the connection's address, whatever
// HOSTADDR says, and is not authorized: command status 6, the default
// control and no credentials.
TEST(EngineHTTPxOtherHost, UnknownMonitorIsRegisteredButNotAuthorized) {
    const VLStringWCHAR sGUID = u"{0A1B2C3D-0000-4000-8000-0000000000B2}";
    VLHeartBeatRequest x = MonitorHeartBeat(vl::LowerCasedWString(sGUID));
    x.SetHostAddr(u"0.0.0.0");
    const HttpReply r = qvtest::HttpExchangeFrom("127.0.0.2", g_pEngine->clearPort,
                                                 qvtest::HttpPostXML("/QV/HB", Document(x)));
    EXPECT_EQ(r.nStatus, 200);
    EXPECT_EQ(r.sBody, ResultRecord("2", 0, HeartBeatPayload(6, false, EventComponentControl())));
    const EventMonitorMap xMonitors = Monitors();
    const auto it = xMonitors.find(sGUID);  // keyed upper case
    ASSERT_NE(it, xMonitors.end());
    EXPECT_EQ(it->second.m_sHostName, u"127.0.0.2");
    EXPECT_FALSE(it->second.m_bAuthorized);
}

// ---- Event record requests

const std::string kRecord =
    "<Event><Version>5</Version><Type>1</Type><TimeStamp>1765700000</TimeStamp>"
    "<GUID>{5A5A0000-0000-4000-8000-000000000001}</GUID><ObjectType>1</ObjectType><Class>user</Class></"
    "Event>";

qvtest::TestMonitorLink Link(bool bSecure) {
    qvtest::TestMonitorLink x;
    x.nPort = bSecure ? g_pEngine->securePort : g_pEngine->clearPort;
    x.bSecure = bSecure;
    x.sCAFile = TestPki::Get().caFile;
    x.xSignature = qvtest::TestMonitorSignature();
    return x;
}

std::vector<vl::qv::event_monitor::EventRecordEntry> Entries(std::uint64_t nFirst, int nCount) {
    std::vector<vl::qv::event_monitor::EventRecordEntry> x;
    for (int i = 0; i < nCount; ++i) {
        vl::qv::event_monitor::EventRecordEntry e(qvtest::TestMonitorSignature());
        e.m_nSequence = nFirst + static_cast<std::uint64_t>(i);
        e.m_sEventRecord = kRecord;
        x.push_back(e);
    }
    return x;
}

// The first column of each row, as text.
std::vector<std::string> Rows(const VLStringWCHAR& sFile, const char* pszSQL) {
    sqlite3* db = nullptr;
    std::vector<std::string> x;
    if (sqlite3_open_v2(vl::WStringToUTF8(sFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, pszSQL, -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* p = sqlite3_column_text(st, 0);
                x.push_back(p != nullptr ? reinterpret_cast<const char*>(p) : "");
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return x;
}

std::int64_t PendingRows() {
    const std::vector<std::string> x = Rows(g_pEngine->pGlobals->GetConfig().GetECacheDatabaseFileSpec(),
                                            "SELECT COUNT(*) FROM pending_events");
    return x.empty() ? -1 : std::stoll(x.front());
}

vl::qv::engine::EventMonitor Authorized() {
    return Monitors().at(kAuthorizedGUID);
}

std::string Replace(std::string s, const std::string& sFrom, const std::string& sTo) {
    const std::size_t n = s.find(sFrom);
    EXPECT_NE(n, std::string::npos) << sFrom;
    if (n != std::string::npos) s.replace(n, sFrom.size(), sTo);
    return s;
}

// The request bytes a monitor posts, from the monitor's own builder.
TEST(TestMonitorRequests, GoldenBytes) {
    qvtest::TestMonitor xMonitor(Link(false), u"DC&1", u"{0A1B2C3D-0000-4000-8000-00000000000A}", u"DC=x");
    const std::string sHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><RECORD>";
    const std::string sWho =
        "<COMPONENT>2</COMPONENT><GUID>{0A1B2C3D-0000-4000-8000-00000000000A}</GUID><NAME>DC&amp;1</NAME>"
        "<OPERATION>4</OPERATION>";
    EXPECT_EQ(xMonitor.EventRequestBody(Entries(7, 2), false),
              sHead + "<VERSION>2</VERSION>" + sWho + "<EREs><ERE><Sequence>7</Sequence>" + kRecord +
                  "</ERE><ERE><Sequence>8</Sequence>" + kRecord + "</ERE></EREs></RECORD>");
    EXPECT_EQ(xMonitor.EventRequestBody(Entries(7, 1), true),
              sHead + "<VERSION>1</VERSION>" + sWho + "<SEQUENCE>7</SEQUENCE>" + kRecord + "</RECORD>");
    std::string sHeartBeat;
    VLHeartBeatRequest xRequest = xMonitor.HeartBeatRequest();
    ASSERT_EQ(xRequest.SaveToXMLCompactDocument(sHeartBeat), 0);
    // The monitor's identity, the record's defaults (the engine takes address
    // and TLS flag from the connection) and a fresh event-monitor status in
    // its doubled specific form.
    const std::string sFlags =
        "<IsRunning>0</IsRunning><HasFailed>0</HasFailed><HasCriticalFailure>0"
        "</HasCriticalFailure><FailureCount>0</FailureCount><TS>0</TS>";
    EXPECT_EQ(
        sHeartBeat,
        sHead +
            "<VERSION>2</VERSION><OPERATION>1</OPERATION><HOSTADDR/><SSL>1</SSL>"
            "<GUID>{0A1B2C3D-0000-4000-8000-00000000000A}</GUID><COMPONENT>2</COMPONENT>"
            "<SERVER>DC&amp;1</SERVER><SERVERVERSION>1.0.0.1</SERVERVERSION><SERVERPLATFORM>2"
            "</SERVERPLATFORM><SERVEROSVERSION>Linux</SERVEROSVERSION><STATUS>0</STATUS><SERVERSTATUS>0"
            "</SERVERSTATUS><HTTPPORT>0</HTTPPORT><HTTPSPORT>0</HTTPSPORT><TARGETSERVER>DC=x</TARGETSERVER>"
            "<STORAGERESOURCESTS>0</STORAGERESOURCESTS><QMBXCapable>0</QMBXCapable><ComponentStatus>"
            "<Common><Version>1</Version><ComponentType>2</ComponentType><IsAuthorized>0</IsAuthorized>"
            "<Logger/></Common><ComponentSpecific><ComponentSpecific><Version>1</Version><PR><State>0"
            "</State></PR><EM>" +
            sFlags + "</EM><EP>" + sFlags + "</EP><ES>" + sFlags +
            "</ES></ComponentSpecific></ComponentSpecific></ComponentStatus></RECORD>");
}

// The table of refusals; each is answered with the result record and stores
// nothing.
TEST_P(EngineHTTPx, EventRequestRefusals) {
    qvtest::TestMonitor xKnown(Link(Secure()), u"DC1", kAuthorizedGUID, u"DC=stored,DC=test");
    qvtest::TestMonitor xUnknown(Link(Secure()), u"DC9", u"{0A1B2C3D-0000-4000-8000-0000000000C9}", u"DC=x");
    // The authorized monitor's GUID with another monitor's NAME.
    qvtest::TestMonitor xOtherName(Link(Secure()), u"DC2", kAuthorizedGUID, u"DC=stored,DC=test");
    const std::string sGood = xKnown.EventRequestBody(Entries(1, 2), false);
    const struct {
        const char* pszWhat;
        std::string sBody;
        int nStatus;
    } xCases[] = {
        {"not XML", "<RECORD><VERSION>2</VER", 45},
        {"component 3", Replace(sGood, "<COMPONENT>2<", "<COMPONENT>3<"), 45},
        {"operation 5", Replace(sGood, "<OPERATION>4<", "<OPERATION>5<"), 45},
        {"unknown monitor", xUnknown.EventRequestBody(Entries(1, 2), false), 6},
        {"NAME of another monitor", xOtherName.EventRequestBody(Entries(1, 2), false), 6},
        {"more records than the batch size", xKnown.EventRequestBody(Entries(1, 6), false), 45},
    };
    const std::int64_t nRows = PendingRows();
    const std::uint32_t nCount = Authorized().m_nEventCount;
    for (const auto& x : xCases) {
        const qvtest::EventPostResult r = xKnown.PostEvents(x.sBody, 2);
        EXPECT_EQ(r.nResult, 0) << x.pszWhat;
        EXPECT_EQ(r.nStatus, x.nStatus) << x.pszWhat;
    }
    // Another content type is not read at all; a wrong signature never
    // reaches the handler.
    HttpReply r = Send(qvtest::HttpPost("/QV/EVENT", sGood, "application/x-www-form-urlencoded"));
    EXPECT_EQ(r.sBody, ResultRecord("2", 158));
    vl::VLXMLMessageSignature xOther;
    xOther.Set(u"TestMonitorID", u"Ab", u"Other");
    r = Send(qvtest::HttpPostXML("/QV/EVENT", sGood, xOther));
    EXPECT_EQ(r.nStatus, 400);

    // Not accepting comes before the sender's check.
    g_pEngine->pGlobals->m_xProcessor.SetAccepting(u"Test", false);
    EXPECT_EQ(xKnown.PostEvents(sGood, 2).nStatus, 1);
    EXPECT_EQ(xUnknown.PostEvents(xUnknown.EventRequestBody(Entries(1, 2), false), 2).nStatus, 1);
    g_pEngine->pGlobals->m_xProcessor.SetAccepting(u"", true);

    EXPECT_EQ(PendingRows(), nRows);
    EXPECT_EQ(Authorized().m_nEventCount, nCount);
}

// Batch and single-event form are stored as one row each, and the monitor's
// count and last event follow; the GUID is found whatever its letter case.
TEST_P(EngineHTTPx, AcceptedRequestsAreStored) {
    qvtest::TestMonitor xMonitor(Link(Secure()), u"DC1", vl::LowerCasedWString(kAuthorizedGUID),
                                 u"DC=stored,DC=test");
    const std::int64_t nRows = PendingRows();
    const std::uint32_t nCount = Authorized().m_nEventCount;
    const std::int64_t nBefore = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_EQ(xMonitor.PostEvents(xMonitor.EventRequestBody(Entries(11, 5), false), 5).nStatus, 0);
    EXPECT_EQ(xMonitor.PostEvents(xMonitor.EventRequestBody(Entries(16, 1), true), 1).nStatus, 0);
    EXPECT_EQ(PendingRows(), nRows + 2);
    EXPECT_EQ(Authorized().m_nEventCount, nCount + 2);
    EXPECT_GE(Authorized().m_nLastEvent, nBefore);
}

// The test monitor heartbeats, takes the batch size and drains its queue:
// 7 records in batches of 5, then a replay of the last batch (a lost reply).
TEST_P(EngineHTTPx, TestMonitorDeliversItsQueue) {
    qvtest::TestMonitor xMonitor(Link(Secure()), u"DC1", kAuthorizedGUID, u"DC=stored,DC=test");
    ASSERT_EQ(xMonitor.HeartBeat(), 0);
    ASSERT_TRUE(xMonitor.IsAuthorized());
    EXPECT_EQ(xMonitor.BatchSize(), 5u);
    const std::int64_t nRows = PendingRows();
    for (int i = 0; i < 7; ++i) xMonitor.Enqueue(kRecord);
    std::vector<std::size_t> xSent;
    while (xMonitor.QueueSize() > 0) {
        const qvtest::EventPostResult r = xMonitor.SendHead();
        ASSERT_EQ(r.nResult, 0);
        ASSERT_EQ(r.nStatus, 0);
        xSent.push_back(r.nSent);
    }
    EXPECT_EQ(xSent, (std::vector<std::size_t>{5, 2}));
    EXPECT_EQ(xMonitor.ReplayLastAcknowledged().nStatus, 0);
    EXPECT_EQ(PendingRows(), nRows + 3);
}

// Last of the suite: with the parser running, the test monitor's records
// become transactions (a deletion and a move, in record order), and a replay
// of the acknowledged batch (a lost reply) adds none.
TEST_P(EngineHTTPx, RecordsBecomeTransactions) {
    vl::qv::engine::EventProcessor& xProcessor = g_pEngine->pGlobals->m_xProcessor;
    ASSERT_EQ(xProcessor.LoadObjectTransactionMap(), 0);
    ASSERT_TRUE(xProcessor.Start());
    const std::string sName = Secure() ? "TLS" : "CLEAR";
    const VLStringWCHAR sUser =
        vl::UTF8ToWString("{5A5A0000-0000-4000-8000-0000000000" + std::to_string(Secure()) + "1}");
    qvtest::TestMonitor xMonitor(Link(Secure()), vl::UTF8ToWString(sName), kAuthorizedGUID,
                                 u"DC=stored,DC=test");
    ASSERT_EQ(xMonitor.HeartBeat(), 0);
    xMonitor.SetBatchSize(2);
    const std::string sGUID = vl::WStringToUTF8(sUser);
    const std::string sHead = "<Event><Version>5</Version><Type>";
    const std::string sObject = "</Type><TimeStamp>1700000000</TimeStamp><GUID>" + sGUID +
                                "</GUID><ObjectType>1</ObjectType><Class>user</Class>";
    xMonitor.Enqueue(sHead + "4" + sObject + "<FDN><Old>CN=u,OU=1</Old><New>CN=u,OU=2</New></FDN></Event>");
    xMonitor.Enqueue(sHead + "2" + sObject + "<FDN>CN=u,OU=2</FDN></Event>");
    ASSERT_EQ(xMonitor.SendHead().nStatus, 0);
    ASSERT_EQ(xMonitor.ReplayLastAcknowledged().nStatus, 0);

    const VLStringWCHAR sMain = g_pEngine->pGlobals->GetConfig().GetMainDatabaseFileSpec();
    const std::string sQuery =
        "SELECT event_type FROM transactions WHERE object_guid = '" + sGUID + "' ORDER BY id";
    const auto xEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((PendingRows() != 0 || Rows(sMain, sQuery.c_str()).size() < 2) &&
           std::chrono::steady_clock::now() < xEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(PendingRows(), 0);
    // A move (2), then the deletion (4).
    EXPECT_EQ(Rows(sMain, sQuery.c_str()), (std::vector<std::string>{"2", "4"}));
    // Keyed by the sending monitor's GUID and sequence (then the record's digest).
    const std::string sHashes =
        "SELECT substr(event_hash, 1, 40) FROM transactions WHERE object_guid = '" + sGUID + "' ORDER BY id";
    const std::string sMonitor = vl::WStringToUTF8(kAuthorizedGUID);
    EXPECT_EQ(Rows(g_pEngine->pGlobals->GetConfig().GetECacheDatabaseFileSpec(), sHashes.c_str()),
              (std::vector<std::string>{sMonitor + "|1", sMonitor + "|2"}));
}

// A known monitor's GUID from another address does not speak for it.
TEST(EngineHTTPxOtherHost, KnownMonitorFromAnotherAddressIsRefused) {
    qvtest::TestMonitor xMonitor(Link(false), u"DC1", kAuthorizedGUID, u"DC=stored,DC=test");
    const std::int64_t nRows = PendingRows();
    const HttpReply r = qvtest::HttpExchangeFrom(
        "127.0.0.2", g_pEngine->clearPort,
        qvtest::HttpPostXML("/QV/EVENT", xMonitor.EventRequestBody(Entries(1, 1), false)));
    EXPECT_EQ(r.sBody, ResultRecord("2", 6));
    EXPECT_EQ(PendingRows(), nRows);
}

}  // namespace
