#include "engine/webui/qv_ui_setup_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/ds/vl_ds_dn.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_logon_pages.h"
#include "engine/webui/qv_ui_page_context.h"
#include "tests/support/wide_text.h"

namespace vl::qv::ui {
namespace {

using qvtest::U8;

TEST(UISetupWizard, NamesLoseTheirDomainPartOnly) {
    EXPECT_EQ(WithoutDomainPart(u"QVTEST\\qvproxy"), u"qvproxy");
    EXPECT_EQ(WithoutDomainPart(u"qvproxy"), u"qvproxy");
    EXPECT_EQ(WithoutDomainPart(u"A\\b\\c"), u"b\\c");  // only up to the first backslash
    EXPECT_EQ(WithoutDomainPart(u""), u"");
}

// An Active Directory context reaches the setup operation (whose guard
// refuses a context without an identity, 237); a dotted one is refused with
// 182; any other type does nothing.
TEST(UISetupWizard, WrappersDispatchOnTheDirectoryType) {
    using Wrapper = std::function<VLResult(vl::ds::VLDSContext&)>;
    const struct {
        const char* pszName;
        Wrapper fn;
    } kWrappers[] = {
        {"CreateGroup", [](vl::ds::VLDSContext& x) { return WizardCreateGroup(x, u"D\\g"); }},
        {"GrantBatchLogonRight",
         [](vl::ds::VLDSContext& x) { return WizardGrantBatchLogonRight(x, u"D\\g"); }},
        {"AddGroupMember", [](vl::ds::VLDSContext& x) { return WizardAddGroupMember(x, u"D\\g", u"D\\u"); }},
        {"GrantProxyRights", [](vl::ds::VLDSContext& x) { return WizardGrantProxyRights(u"D\\g", x); }},
        {"CreateProxyUser", [](vl::ds::VLDSContext& x) { return WizardCreateProxyUser(x, u"D\\p"); }},
        {"ConfigureProxyUser",
         [](vl::ds::VLDSContext& x) { return WizardConfigureProxyUser(u"D\\g", x, u"D\\p"); }},
    };
    for (const auto& w : kWrappers) {
        vl::ds::VLDSContext xAD(vl::ds::ds_type_active_directory);
        EXPECT_EQ(w.fn(xAD), 237) << w.pszName;
        vl::ds::VLDSContext xDotted(vl::ds::ds_type_dotted);
        EXPECT_EQ(w.fn(xDotted), VLR_NOT_SUPPORTED) << w.pszName;
        vl::ds::VLDSContext xOther(7);
        EXPECT_EQ(w.fn(xOther), VLR_SUCCESS) << w.pszName;
    }
}

TEST(UIProductUpdates, UpdateServerSetting) {
    const struct {
        const char16_t* pszServer;
        bool bValid;
        const char16_t* pszHost;
        std::uint16_t nPort;
    } kCases[] = {
        {u"updates.example.net", true, u"updates.example.net", 443},
        {u"127.0.0.1:8443", true, u"127.0.0.1", 8443},
        {u"", false, u"", 0},
        {u":443", false, u"", 0},
        {u"h:", false, u"", 0},
        {u"h:0", false, u"", 0},
        {u"h:65536", false, u"", 0},
        {u"h:44x", false, u"", 0},
        {u"user@h", false, u"", 0},
        {u"h/path", false, u"", 0},
    };
    for (const auto& c : kCases) {
        VLStringWCHAR sHost;
        std::uint16_t nPort = 0;
        ASSERT_EQ(ParseUpdateServer(c.pszServer, sHost, nPort), c.bValid) << U8(c.pszServer);
        if (!c.bValid) continue;
        EXPECT_EQ(sHost, c.pszHost);
        EXPECT_EQ(nPort, c.nPort);
    }
}

TEST(UIProductUpdates, ReplyFillsThePageAsText) {
    const VLStringWCHAR kPage = u"%ENGINECURRENTVERSION%|%ENGINEAVAILABLEVERSION%|%ENGINEURL%";
    const struct {
        const char* pszCase;
        VLResult rPost;
        const char16_t* pszReply;
        const char* pszPage;
        const char* pszError;
    } kCases[] = {
        {"good", 0,
         u"<r><ENGINE-AD><VERSION>2.1.0.7</VERSION><URL>https://u.example/qv?a=1&amp;b=2</URL></ENGINE-AD></"
         u"r>",
         "1.0.0.9|2.1.0.7|<a href=\"https://u.example/qv?a=1&amp;b=2\" rel=\"noopener noreferrer\">"
         "https://u.example/qv?a=1&amp;b=2</a>",
         ""},
        {"no URL", 0, u"<ENGINE-AD><VERSION>2.1</VERSION></ENGINE-AD>", "1.0.0.9|2.1|",
         "Received invalid update data."},
        {"no ENGINE-AD", 0, u"<VERSION>2.1</VERSION><URL>https://u</URL>", "1.0.0.9||",
         "Received invalid update data."},
        {"hostile", 0,
         u"<ENGINE-AD><VERSION>&lt;script&gt;alert(1)&lt;/script&gt;</VERSION><URL>javascript:alert(\"x\")</"
         u"URL>"
         u"</ENGINE-AD>",
         "1.0.0.9|&lt;script&gt;alert(1)&lt;/script&gt;|javascript:alert(&quot;x&quot;)", ""},
        {"http URL is no link", 0, u"<ENGINE-AD><VERSION>2</VERSION><URL>http://u.example/</URL></ENGINE-AD>",
         "1.0.0.9|2|http://u.example/", ""},
        {"post failed", 10060, u"<ENGINE-AD><VERSION>2</VERSION><URL>https://u</URL></ENGINE-AD>",
         "1.0.0.9||", "Cannot connect to the Quorvane&trade; updates server."},
    };
    for (const auto& c : kCases) {
        VLStringWCHAR sError;
        const VLStringWCHAR sText = FillProductUpdatesPage(kPage, u"1.0.0.9", c.rPost, c.pszReply, sError);
        EXPECT_EQ(U8(sText), c.pszPage) << c.pszCase;
        EXPECT_EQ(U8(sError), c.pszError) << c.pszCase;
    }
}

// The wizard's actions against engine globals and a request of their own; the
// steps that reach the directory run in the browser test.
class UISetupActions : public ::testing::Test {
protected:
    void SetUp() override {
        m_pGlobals = new vl::qv::engine::QVGlobals();
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        m_pGlobals->GetConfig().SetAdminsGroup(u"QVTEST\\Earlier Admins");
        m_pGlobals->SetProxyAccountName(u"QVTEST\\earlierproxy");
        m_xParam.m_pGlobals = m_pGlobals;
        m_xParam.m_pPageContext = &m_xContext;
    }
    void TearDown() override { m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1); }

    void Form(std::initializer_list<std::pair<const char16_t*, const char16_t*>> xValues) {
        // As the request parser fills them: the map and the ordered list.
        for (const auto& [pszName, pszValue] : xValues) {
            m_xRequest.m_xFormValues[pszName] = pszValue;
            m_xRequest.m_xFormValueList.emplace_back(pszName, pszValue);
        }
    }
    VLResult Run(UIMsgHandler pfn) {
        VLStringWCHAR sResponse;
        return pfn(VLStringWCHAR(), sResponse, m_xParam);
    }
    void ExpectNothingChanged() {
        EXPECT_EQ(U8(m_pGlobals->GetConfig().GetAdminsGroup()), "QVTEST\\Earlier Admins");
        EXPECT_EQ(U8(m_pGlobals->GetProxyAccountName()), "QVTEST\\earlierproxy");
        EXPECT_EQ(U8(m_pGlobals->GetProxyRightsGroup()), "");
    }

    vl::qv::engine::QVGlobals* m_pGlobals = nullptr;
    VLHTTPxRequestContext m_xRequest{nullptr, nullptr, nullptr, 5};
    UIPageContext m_xContext{m_xRequest};
    UIMsgHandlerParam m_xParam;
};

// The typed password leaves every place the request held it: the form map,
// the ordered list the pages read, and the body (a log-on refused at once).
TEST_F(UISetupActions, LogOnWipesThePasswordFromTheRequest) {
    Form({{u"Admin", u""}, {u"Password", u"Typed-Secret-1"}, {u"CallingPage", u""}});
    m_xRequest.m_sBody = "Admin=&Password=Typed-Secret-1&CallingPage=";
    EXPECT_NE(Run(AuthUserAction), VLR_SUCCESS);
    EXPECT_EQ(m_xContext.GetFormValue(u"Password"), u"");
    for (const auto& [sName, sValue] : m_xRequest.m_xFormValueList)
        EXPECT_EQ(U8(sValue).find("Typed-Secret"), std::string::npos) << U8(sName);
    EXPECT_EQ(U8(m_xRequest.m_xFormValues[u"Password"]), "");
    EXPECT_EQ(m_xRequest.m_sBody.find("Typed-Secret"), std::string::npos);
}

TEST_F(UISetupActions, RefusedOutsideSetupMode) {
    Form({{u"Next", u"Next"}, {u"proxycontext", u"p"}, {u"proxygroupfdn", u"g"}, {u"groupfdn", u"a"}});
    EXPECT_EQ(Run(ProxySettingsAction), VLR_ACCESS_DENIED);
    EXPECT_EQ(m_xContext.GetErrorMessage(), kOnlyInSetupModeMessage);
    EXPECT_EQ(m_xContext.GetRedirectURI(), u"");
    ExpectNothingChanged();

    EXPECT_EQ(Run(FinishWizardAction), VLR_SUCCESS);
    EXPECT_EQ(m_xContext.GetRedirectURI(), u"ServerStatus.html");
    EXPECT_FALSE(m_pGlobals->IsSetupMode());
}

TEST_F(UISetupActions, FormChecksComeBeforeAnyDirectoryWork) {
    m_pGlobals->SetSetupMode(true);
    const struct {
        const char* pszCase;
        std::initializer_list<std::pair<const char16_t*, const char16_t*>> xForm;
        VLResult r;
        const char16_t* pszError;
    } kCases[] = {
        {"no Next",
         {{u"proxycontext", u"p"}, {u"proxygroupfdn", u"g"}, {u"groupfdn", u"a"}},
         VLR_SUCCESS,
         u""},
        {"no names",
         {{u"Next", u"Next"}},
         14,
         u"Please provide a name for the Quorvane&trade; proxy object."},
        {"no rights group",
         {{u"Next", u"Next"}, {u"proxycontext", u"p"}, {u"groupfdn", u"a"}},
         14,
         u"Please provide a name for the Quorvane&trade; proxy rights group."},
        {"no admins group",
         {{u"Next", u"Next"}, {u"proxycontext", u"p"}, {u"proxygroupfdn", u"g"}},
         14,
         u"Please provide a name for the Quorvane&trade; administrators group."},
    };
    for (const auto& c : kCases) {
        m_xRequest.m_xFormValues.clear();
        m_xRequest.m_xFormValueList.clear();
        m_xContext.SetErrorMessage(VLStringWCHAR());
        Form(c.xForm);
        EXPECT_EQ(Run(ProxySettingsAction), c.r) << c.pszCase;
        EXPECT_EQ(m_xContext.GetErrorMessage(), c.pszError) << c.pszCase;
        EXPECT_EQ(m_xContext.GetRedirectURI(), u"") << c.pszCase;
        ExpectNothingChanged();
    }
}

// A refused step offers the names typed into it again, to that session only,
// as text; other sessions and the page without a session see the stored ones.
TEST_F(UISetupActions, ARefusedStepKeepsTheTypedNamesForItsSession) {
    m_pGlobals->SetSetupMode(true);
    for (const char16_t* pszToken : {u"setup-session", u"other-session"}) {
        vl::ds::VLAuthenticatedUser xEntry;
        ASSERT_TRUE(xEntry.Initialize(pszToken, VLStringWCHAR(), 600));
        ASSERT_TRUE(SetSessionFormToken(xEntry, u"form-token"));
        ASSERT_TRUE(m_pGlobals->GetAuthenticatedUsers().Add(xEntry));
    }
    const auto Page = [&](const char16_t* pszToken) {
        VLHTTPxRequestContext xRequest{nullptr, nullptr, nullptr, 5};
        UIPageContext xContext{xRequest};
        UIMsgHandlerParam xParam;
        xParam.m_pGlobals = m_pGlobals;
        xParam.m_pPageContext = &xContext;
        xParam.m_sSessionToken = pszToken;
        VLStringWCHAR sResponse;
        EXPECT_EQ(WizardProxyPage(u"%PROXYCONTEXT%|%PROXYGROUPFDN%|%GROUPFDN%", sResponse, xParam),
                  VLR_SUCCESS);
        return U8(xContext.GetBody());
    };
    const std::string sStored = "earlierproxy||Earlier Admins";
    EXPECT_EQ(Page(u"setup-session"), sStored);

    m_xParam.m_sSessionToken = u"setup-session";
    Form({{u"Next", u"Next"}, {u"proxycontext", u"<b>new\"proxy&"}, {u"proxygroupfdn", u"New Rights"}});
    EXPECT_EQ(Run(ProxySettingsAction), VLR_INVALID_PARAMETER);
    ExpectNothingChanged();
    EXPECT_EQ(Page(u"setup-session"), "&lt;b&gt;new&quot;proxy&amp;|New Rights|");
    EXPECT_EQ(Page(u"other-session"), sStored);
    EXPECT_EQ(Page(u""), sStored);
}

TEST_F(UISetupActions, FinishWithoutTheProxyLoggedOnStaysInSetupMode) {
    m_pGlobals->SetSetupMode(true);
    m_xParam.m_sSessionToken = u"no-such-session";
    EXPECT_EQ(Run(FinishWizardAction), VLR_SUCCESS);
    EXPECT_EQ(m_xContext.GetRedirectURI(), u"wizard/WizardProxy.html");
    EXPECT_TRUE(m_pGlobals->IsSetupMode());
}

// FinishWizard.Action runs as the proxy (level 1). In Setup Mode the log-on
// stores a proxy context without an identity in slot 1; the password step
// must replace it, or the session manager cannot impersonate the proxy.
TEST_F(UISetupActions, TheProxyLogonReplacesTheSetupModeSessionContext) {
    const VLStringWCHAR sToken = u"setup-session";
    vl::ds::VLDSContext xAdmin;
    ASSERT_EQ(xAdmin.UseDefaultSecurityCtx(), 0);
    vl::ds::VLAuthenticatedUser xEntry;
    ASSERT_TRUE(xEntry.Initialize(sToken, VLStringWCHAR(), 600));
    ASSERT_TRUE(xEntry.SetDSContext(kProxySlot, vl::ds::VLDSContext()));
    ASSERT_TRUE(xEntry.SetDSContext(kAdminSlot, xAdmin));
    ASSERT_TRUE(m_pGlobals->GetAuthenticatedUsers().Add(xEntry));

    QVUISessionManager xManager;
    xManager.SetGlobals(m_pGlobals);
    const auto RunAsProxy = [&] {
        UIMsgHandlerParam xParam;
        xParam.m_nCommand = kCmdFinishWizardAction;
        xParam.m_pGlobals = m_pGlobals;
        xParam.m_sSessionToken = sToken;
        const VLResult r = xManager.PreHook(kAccessProxy, xParam);
        if (r == VLR_SUCCESS) {
            EXPECT_EQ(xManager.PostHook(kAccessProxy, xParam), VLR_SUCCESS);
        }
        return r;
    };
    EXPECT_EQ(RunAsProxy(), vl::ds::VLR_NO_SECURITY_CONTEXT);

    vl::ds::VLDSContext xProxy;
    ASSERT_EQ(xProxy.UseDefaultSecurityCtx(), 0);
    ASSERT_TRUE(SetSessionProxyContext(m_pGlobals->GetAuthenticatedUsers(), sToken, xProxy));
    vl::ds::VLDSContext xStored;
    ASSERT_TRUE(xEntry.GetDSContext(kProxySlot, xStored));
    EXPECT_TRUE(xStored.HasSecurityContext());
    // The hook now impersonates the proxy's identity; this one is the process
    // identity without a token to put on the thread (163), which a real proxy
    // logon has.
    EXPECT_EQ(RunAsProxy(), VLR_ILLOGICAL);
    EXPECT_FALSE(xEntry.IsInUse());

    EXPECT_FALSE(SetSessionProxyContext(m_pGlobals->GetAuthenticatedUsers(), u"gone", xProxy));
    xManager.ReleaseGlobals();
}

}  // namespace
}  // namespace vl::qv::ui
