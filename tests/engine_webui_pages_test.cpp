// The web pages that act on the engine's global state, run on the real one
// (QVGlobals without a database): the policy preview page's id and preview
// key checks, and the setup wizard's actions.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ds/vl_ds_auth_users.h"
#include "common/ds/vl_ds_context.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_logon_pages.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_policy_preview.h"
#include "engine/webui/qv_ui_session_manager.h"
#include "engine/webui/qv_ui_setup_pages.h"
#include "tests/support/wide_text.h"

namespace vl::qv::ui {
namespace {

using qvtest::U8;
using qvtest::W;

// One request to the preview page on engine globals without a database:
// the request's parameters, the page context over them.
struct PreviewRequest {
    explicit PreviewRequest(const std::vector<std::pair<const char*, const char*>>& xValues) {
        x.m_xRequest.Parse("GET /QV/PolicyPreview.html HTTP/1.1\r\nHost: h\r\n\r\n");
        for (const auto& [pszName, pszValue] : xValues) {
            x.m_xFormValues[W(pszName)] = W(pszValue);
            x.m_xFormValueList.emplace_back(W(pszName), W(pszValue));
        }
        page = std::make_unique<UIPageContext>(x);
    }
    VLHTTPxRequestContext x{nullptr, nullptr, nullptr, 5};
    std::unique_ptr<UIPageContext> page;
};

class PolicyPreviewPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pGlobals = new vl::qv::engine::QVGlobals();
        m_pGlobals->AddRef(VL_REFCOUNT_TYPE_1);
    }
    void TearDown() override { m_pGlobals->Release(VL_REFCOUNT_TYPE_1); }

    VLResult Run(const UIMsgHandler& fn, PreviewRequest& xRequest, const VLStringWCHAR& sPage) {
        UIMsgHandlerParam xParam;
        xParam.m_pGlobals = m_pGlobals;
        xParam.m_pPageContext = xRequest.page.get();
        VLStringWCHAR sResponse;
        return fn(sPage, sResponse, xParam);
    }

    vl::qv::engine::QVGlobals* m_pGlobals = nullptr;
};

// The id checks come before any look-up; -1 is the unsaved policy, whose
// id text goes back as read but escaped.
TEST_F(PolicyPreviewPageTest, PolicyIdIsReadCheckedAndReflectedAsText) {
    const struct {
        std::vector<std::pair<const char*, const char*>> values;
        VLResult result;
        const char* message;
        const char* page;  // for a success
    } kCases[] = {
        {{}, VLR_INVALID_PARAMETER, "Invalid Policy Id", ""},
        {{{"id", "-5"}}, VLR_INVALID_PARAMETER, "Invalid Policy Id", ""},
        {{{"id", "abc"}}, vl::qv::policy::VLR_POLICY_NOT_FOUND, "Invalid Policy Id", ""},  // read as 0
        {{{"id", "7\"><script>"}}, vl::qv::policy::VLR_POLICY_NOT_FOUND, "Invalid Policy Id", ""},
        {{{"id", ""}, {"PolicyId", "-1"}}, VLR_SUCCESS, "", "-1|Unsaved Policy|"},
        {{{"id", "-1'\"<b>"}, {"PolicyId", "3"}}, VLR_SUCCESS, "", "-1&#39;&quot;&lt;b&gt;|Unsaved Policy|"},
    };
    for (const auto& c : kCases) {
        PreviewRequest r(c.values);
        UIMsgHandlerParam xParam;
        xParam.m_pGlobals = m_pGlobals;
        xParam.m_pPageContext = r.page.get();
        VLStringWCHAR sOut;
        vl::qv::policy::PolicyDataRef xPolicy;
        std::int64_t nID = 0;
        const std::string sWhat = c.values.empty() ? "no id" : c.values.front().second;
        EXPECT_EQ(PreparePolicyPage(xParam, u"%PolicyId%|%PolicyName%|<Prompt/>", kPolicyPageSync, sOut,
                                    xPolicy, nID),
                  c.result)
            << sWhat;
        EXPECT_EQ(U8(r.page->GetErrorMessage()), c.message) << sWhat;
        if (c.result == VLR_SUCCESS) {
            EXPECT_EQ(U8(sOut), c.page) << sWhat;
        }
    }
}

TEST_F(PolicyPreviewPageTest, UnsavedPreviewNeedsAKeyStillStored) {
    const struct {
        const char* key;
        VLResult result;
        const char* message;
    } kCases[] = {
        {nullptr, VLR_BAD_PREVIEW_KEY, ""},
        {"0", VLR_BAD_PREVIEW_KEY, ""},
        {"12x", VLR_BAD_PREVIEW_KEY, ""},
        {"9223372036854775808", VLR_BAD_PREVIEW_KEY, ""},  // no positive signed 64-bit value
        {"42", VLR_PREVIEW_EXPIRED, "Preview timed out"},  // never stored
    };
    for (const auto& c : kCases) {
        PreviewRequest r(
            c.key != nullptr
                ? std::vector<std::pair<const char*, const char*>>{{"id", "-1"}, {"PreviewIdx", c.key}}
                : std::vector<std::pair<const char*, const char*>>{{"id", "-1"}});
        EXPECT_EQ(Run(PolicyPreviewPage, r, u"<PreviewList/>"), c.result) << (c.key ? c.key : "no key");
        EXPECT_EQ(U8(r.page->GetErrorMessage()), c.message);
        EXPECT_TRUE(r.page->IsPopup());
        EXPECT_TRUE(r.page->GetBody().empty());
    }

    // Stored settings are handed out once: the second look opens the
    // time-out message.
    vl::qv::policy::PreviewParams xSettings;
    xSettings.m_sTargetGroupFDN = u"CN=nowhere,DC=invalid";
    const std::string sKey = std::to_string(m_pGlobals->StorePreviewParams(xSettings));
    PreviewRequest xFirst({{"id", "-1"}, {"PreviewIdx", sKey.c_str()}});
    EXPECT_NE(Run(PolicyPreviewPage, xFirst, u"<PreviewList/>"), VLR_PREVIEW_EXPIRED);
    EXPECT_EQ(U8(xFirst.page->GetErrorMessage()), "Could not find object 'CN=nowhere,DC=invalid'!");
    PreviewRequest xAgain({{"id", "-1"}, {"PreviewIdx", sKey.c_str()}});
    EXPECT_EQ(Run(PolicyPreviewPage, xAgain, u"<PreviewList/>"), VLR_PREVIEW_EXPIRED);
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
