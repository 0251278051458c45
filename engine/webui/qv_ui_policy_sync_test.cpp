/*
 * Drives the return-target, prompt-origin and form-action functions with requests built in memory,
 * so no server, database or policy cache is needed. A small request type parses a hand-written
 * HTTP head, adds form fields and exposes the page context that the functions work on. The tables
 * then compare the redirect target, the cookies set by the response, and the result code with its
 * message.
 */
#include "engine/webui/qv_ui_policy_sync.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_session_manager.h"
#include "tests/support/wide_text.h"

namespace vl::qv::ui {
namespace {

using qvtest::U8;

// A request over no connection: the head's cookies and Referer, and form
// fields in order.
struct Request {
    Request(const std::string& sHeaders,
            std::initializer_list<std::pair<const char16_t*, const char16_t*>> xForm = {}) {
        // Each entry in sHeaders brings its own line end, and the last one added here forms the
        // blank line that closes the head. With an empty sHeaders the head is just the request
        // line and Host.
        x.m_xRequest.Parse("POST /QV/PolicySync.Action HTTP/1.1\r\nHost: h\r\n" + sHeaders + "\r\n");
        x.m_sPath = u"/QV/PolicySync.Action";
        // Form fields are put straight into the list instead of being parsed from a body.
        for (const auto& [pszName, pszValue] : xForm) x.m_xFormValueList.emplace_back(pszName, pszValue);
        page = std::make_unique<UIPageContext>(x);
    }
    // Joins the cookies with '|', so a second cookie in the response would show up in the
    // comparison, and an empty string means that none was set.
    std::string Cookies() const {
        std::string s;
        for (const auto& c : x.m_xCookiesToSet) {
            if (!s.empty()) s += '|';
            s += c.GetName() + "=" + c.GetValue();
        }
        return s;
    }
    // Declared before the page context, which works on this object, so the context is destroyed
    // first. The order of the two members matters for that reason.
    VLHTTPxRequestContext x{nullptr, nullptr, nullptr, 5};
    std::unique_ptr<UIPageContext> page;
};

// The cookie is decoded once before it is judged: "%253D" becomes "%3D", and "%3BDomain%3Devil"
// becomes ";Domain=evil", which is refused. An action inside the query is refused as well, even
// when the path is a page.
TEST(PolicySync, ActionsReturnToTheRedirectCookieOnlyWhenItNamesAPage) {
    const struct {
        const char* pszCookie;  // as sent (URL-encoded); null: no cookie
        const char* pszTarget;
    } kCases[] = {
        {nullptr, "AllPolicies.html"},
        {"/QV/TreeWalk.html?t=CN%253DSales", "/QV/TreeWalk.html?t=CN%3DSales"},
        {"TreeWalk.html", "TreeWalk.html"},
        {"/QV/SavePolicy.Action", "AllPolicies.html"},
        {"/QV/PolicyEdit.html?origin_uri=/QV/SavePolicy.Action", "AllPolicies.html"},
        {"https://example.org/", "AllPolicies.html"},
        {"//example.org/QV/x.html", "AllPolicies.html"},
        {"javascript:alert(1)", "AllPolicies.html"},
        {"/QV/x.html%3BDomain%3Devil", "AllPolicies.html"},
    };
    for (const auto& c : kCases) {
        Request r(c.pszCookie ? std::string("Cookie: Redirect=") + c.pszCookie + "\r\n" : std::string());
        EXPECT_EQ(U8(PolicyActionReturnTarget(*r.page)), c.pszTarget) << (c.pszCookie ? c.pszCookie : "none");
    }
}

// The expected text is what the response sets, so an empty one means that the browser keeps its
// cookie. The last case has a semicolon, which would end the cookie's value and begin an
// attribute, so no cookie is made from it.
TEST(PolicySync, PromptsRememberWhereTheyWereOpenedFrom) {
    const struct {
        const char* pszReferer;  // null: no Referer
        bool bDelete;
        const char* pszCookies;  // what the response sets
    } kCases[] = {
        {"https://h/QV/AllPolicies.html", false, "Redirect=/QV/AllPolicies.html"},
        {"https://h/QV/AllPolicies.html", true, "Redirect=/QV/AllPolicies.html"},
        {"https://h/QV/TreeWalk.html?t=CN%3Dx", false, "Redirect=/QV/TreeWalk.html?t=CN%3Dx"},
        // After the editor's save-and-synchronize the earlier cookie stays for
        // the synchronization; the deletion replaces it in any case.
        {"https://h/QV/SavePolicy.Action", false, ""},
        {"https://h/QV/SavePolicy.Action", true, "Redirect=/QV/SavePolicy.Action"},
        {nullptr, false, ""},
        {nullptr, true, ""},
        {"https://h/QV/x.html;Domain=evil", true, ""},
    };
    for (const auto& c : kCases) {
        Request r(c.pszReferer ? std::string("Referer: ") + c.pszReferer + "\r\n" : std::string());
        RememberPromptOrigin(*r.page, c.bDelete);
        EXPECT_EQ(r.Cookies(), c.pszCookies) << (c.pszReferer ? c.pszReferer : "none") << " " << c.bDelete;
    }
}

// The expected result 14 is the invalid-parameter code. In the second case the form has no Sync
// field at all, which has to count as a cancel.
TEST(PolicySync, ActionsDoTheirWorkOnlyForTheirButton) {
    // The engine is not reached: a cancel returns at once, a matching button
    // with a bad id is refused before any look-up.
    const struct {
        UIMsgHandler fn;
        const char16_t* pszButton;
        const char16_t* pszValue;
        const char16_t* pszID;
        VLResult result;
        const char* pszMessage;
    } kCases[] = {
        {PolicySyncAction, u"Sync", u"Cancel", u"5", 0, ""},
        {PolicySyncAction, u"Cancel", u"Cancel", u"5", 0, ""},
        {PolicySyncAction, u"Sync", u"sYnC", u"0", 14, "Invalid Policy Id"},
        {PolicySyncAction, u"Sync", u"SYNC", u"x7", 14, "Invalid Policy Id"},
        {PolicySyncAction, u"Sync", u"Sync", u"-1", 14, "Invalid Policy Id"},
        {PolicyDeleteAction, u"Delete", u"Cancel", u"5", 0, ""},
        {PolicyDeleteAction, u"Delete", u"dElEtE", u"-5", 14, "Invalid Policy Id"},
        {PolicyDeleteAction, u"Delete", u"Delete", u"", 14, "Invalid Policy Id"},
    };
    for (const auto& c : kCases) {
        // Every case runs without and with a cookie, because the redirect must be set whatever the
        // operation returned.
        for (const bool bCookie : {false, true}) {
            Request r(bCookie ? "Cookie: Redirect=/QV/TreeWalk.html\r\n" : "",
                      {{u"PolicyId", c.pszID}, {c.pszButton, c.pszValue}});
            // Only the page context is filled in. That suffices as long as the operations check
            // the id before they use the global state, so moving that check would break these
            // cases.
            UIMsgHandlerParam xParam;
            xParam.m_pPageContext = r.page.get();
            VLStringWCHAR sResponse;
            EXPECT_EQ(c.fn(VLStringWCHAR(), sResponse, xParam), c.result) << U8(c.pszValue) << U8(c.pszID);
            EXPECT_EQ(U8(r.page->GetErrorMessage()), c.pszMessage);
            // Holds for refused ids as for cancels: an error does not change where the browser is
            // sent.
            EXPECT_EQ(U8(r.page->GetRedirectURI()), bCookie ? "/QV/TreeWalk.html" : "AllPolicies.html");
        }
    }
}

}  // namespace
}  // namespace vl::qv::ui
