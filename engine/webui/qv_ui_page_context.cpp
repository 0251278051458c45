/*
 * Turns a browser request into a page context, and a page handler's output into finished HTML. The
 * constructor reads the path, referer and cookies once; later calls search the request's form
 * values on demand and queue cookies on its response list. A handler stores title and body through
 * SetPageOutput, and ComposePage then wraps the body in the skin fragments and fills the shared
 * placeholders in a fixed order, the form token last. That filling rests on ReplaceAll and the
 * escaping helpers, which also serve the builders of inputs, selects and redirect pages.
 */
#include "engine/webui/qv_ui_page_context.h"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "common/core/vl_url.h"
#include "common/core/vl_xml.h"
#include "common/fs/vl_fs_path.h"
#include "common/net/vl_http_multipart.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::ui {

namespace {

// PageNameFromURI does not compare with this prefix but skips three characters, its length, so a
// change here needs that number changed too.
constexpr char16_t kQVPrefix[] = u"/QV";

}  // namespace

// "/QV/Events.html" loses three characters, then one slash, and gives "Events.html"; "/QV" gives
// an empty name. The std::min keeps the start within a two-character path. The skipped characters
// are not looked at, so the result is a page name only for a path that begins with "/QV".
VLStringWCHAR PageNameFromURI(const VLStringWCHAR& sURI) {
    // "/" stays for the second step, which takes it away.
    VLStringWCHAR s = sURI.size() <= 1 ? sURI : sURI.substr(std::min<std::size_t>(3, sURI.size()));
    if (!s.empty() && s[0] == u'/') s.erase(0, 1);
    return s;
}

VLStringWCHAR RefererPathFromHeader(const std::string& sReferer) {
    const VLStringWCHAR sWide = Latin1ToWString(sReferer);
    const std::size_t n = sWide.find(kQVPrefix);
    return n == VLStringWCHAR::npos ? VLStringWCHAR() : sWide.substr(n);
}

// The request is held by reference, not copied: form values are looked up in it later and response
// cookies are queued on it.
UIPageContext::UIPageContext(VLHTTPxRequestContext& xRequest) : m_xRequest(xRequest) {
    m_sPageName = PageNameFromURI(xRequest.m_sPath);
    const std::string sReferer = xRequest.m_xRequest.GetReferer();
    if (!sReferer.empty()) m_sRefererPath = RefererPathFromHeader(sReferer);
    // The last cookie of a name wins.
    for (const vl::http::VLHttpCookie& xCookie : xRequest.m_xRequest.GetCookies()) {
        if (xCookie.GetName() == kTokenCookieName) m_sSessionToken = Latin1ToWString(xCookie.GetValue());
        // This is the name the browser sent, until SetUserName replaces it. ComposePage escapes it
        // before it reaches a page.
        if (xCookie.GetName() == kAdminCookieName) m_sUserName = Latin1ToWString(xCookie.GetValue());
    }
}

// A context without a transport counts as not secure, so its cookies go out without the Secure
// mark.
bool UIPageContext::IsSecureConnection() const {
    return m_xRequest.m_pTransport != nullptr && m_xRequest.m_pTransport->IsSecure();
}

VLResult UIPageContext::SetSessionToken(const VLStringWCHAR& sToken) {
    if (sToken == m_sSessionToken) return 0;
    m_sSessionToken = sToken;
    // The expired cookie is queued before the new one. Both have the same name and path, so in the
    // reverse order the expiry would drop the new token. An empty new token leaves just the
    // expiry, which ends the browser's side of the session.
    ExpireRequestCookie(kTokenCookieName);
    if (!sToken.empty()) AddResponseCookie(kTokenCookieName, WStringToLatin1(sToken));
    return 0;
}

void UIPageContext::ExpireRequestCookie(const std::string& sName) {
    for (const vl::http::VLHttpCookie& xCookie : m_xRequest.m_xRequest.GetCookies()) {
        if (xCookie.GetName() != sName) continue;
        vl::http::VLHttpCookie xExpired;
        xExpired.Set(sName, xCookie.GetValue());
        // The browser drops a cookie only when the path matches the one it was set with.
        xExpired.SetPath(kUICookiePath);
        xExpired.SetExpiry(0);
        xExpired.SetHttpOnly(true);
        xExpired.SetSecure(IsSecureConnection());
        m_xRequest.m_xCookiesToSet.push_back(xExpired);
        // One expired cookie is enough: browsers tell cookies apart by name, domain and path, not
        // by value, so a second one would address the same cookie.
        return;
    }
}

// An absent parameter and one sent with an empty value look the same to the caller.
VLStringWCHAR UIPageContext::GetFormValue(const VLStringWCHAR& sName) const {
    for (const auto& [sKey, sValue] : m_xRequest.m_xFormValueList) {
        if (sKey == sName) return sValue;
    }
    return VLStringWCHAR();
}

// The set sorts the values and drops repeats, so the order in which the form sent them is lost: b,
// a, b comes back as a, b.
std::set<VLStringWCHAR> UIPageContext::GetFormValues(const VLStringWCHAR& sName) const {
    std::set<VLStringWCHAR> xValues;
    for (const auto& [sKey, sValue] : m_xRequest.m_xFormValueList) {
        if (sKey == sName) xValues.insert(sValue);
    }
    return xValues;
}

// Takes the first cookie of the name, where the constructor keeps the last one for the session
// token. When nothing matches, sValue keeps what it held, so the caller has to look at the result.
bool UIPageContext::GetRequestCookie(const std::string& sName, VLStringWCHAR& sValue) const {
    for (const vl::http::VLHttpCookie& xCookie : m_xRequest.m_xRequest.GetCookies()) {
        if (xCookie.GetName() == sName) {
            sValue = Latin1ToWString(xCookie.GetValue());
            return true;
        }
    }
    return false;
}

// An empty name or value is not an error: the result is 0 and nothing is queued. A cookie of the
// same name that is already queued stays; to replace it, call RemoveResponseCookie first.
VLResult UIPageContext::AddResponseCookie(const std::string& sName, const std::string& sValue) {
    if (sName.empty() || sValue.empty()) return 0;
    vl::http::VLHttpCookie xCookie;
    const VLResult r = xCookie.Set(sName, sValue);
    if (r != 0) return r;
    xCookie.SetPath(kUICookiePath);
    // No script reads the UI's cookies; over TLS they never travel in the clear.
    xCookie.SetHttpOnly(true);
    xCookie.SetSecure(IsSecureConnection());
    m_xRequest.m_xCookiesToSet.push_back(xCookie);
    return 0;
}

// Removes just the first queued cookie of the name. After SetSessionToken on a request that
// carried an old token, that is the expired one, and the new one stays queued.
void UIPageContext::RemoveResponseCookie(const std::string& sName) {
    auto& xList = m_xRequest.m_xCookiesToSet;
    for (auto it = xList.begin(); it != xList.end(); ++it) {
        if (it->GetName() == sName) {
            xList.erase(it);
            return;
        }
    }
}

// Title and body are kept as HTML, since ComposePage inserts both without escaping; the handler
// escapes foreign values before it calls this. A later call replaces the earlier output.
VLResult SetPageOutput(const VLStringWCHAR& sTitle, const VLStringWCHAR& sBody, UIMsgHandlerParam& xParam,
                       bool bFramed) {
    if (xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    UIPageContext& x = *xParam.m_pPageContext;
    x.m_sTitle = sTitle;
    x.m_sBody = sBody;
    x.m_bFramed = bFramed;
    return 0;
}

// --- Composing ---------------------------------------------------------------------

namespace {

// Stopping is a plain link to a page, while starting posts a form. That form carries the token
// placeholder, not a token, so this text has to be inserted before ComposePage fills the form
// token.
VLStringWCHAR ProcessingMenuEntry(bool bProcessing) {
    if (bProcessing)
        return u"<a class='menu' href='/QV/StopProcessingEvents.html'>Stop Processing Events</a>\n";
    return VLStringWCHAR(
               u"<form method='post' action='/QV/StopProcessingEvents.Action' "
               u"name='StopProcessingEvents'>") +
           MakeProcessingEventsReasonInput() + kFormTokenPlaceholder +
           u"</form>\n<a href='#' role='button' data-submit-form='StopProcessingEvents' class='menu'>Start "
           u"Processing Events</a>\n";
}

}  // namespace

std::int32_t WrapPage(VLStringWCHAR& sText, MaintenanceUI& xUI, const VLStringWCHAR& sBody) {
    struct Fragment {
        const char16_t* pszFile;
        const char16_t* pszFailure;
    };
    // The order matters: the first two fragments go before the body and the third after it.
    static constexpr std::array<Fragment, 3> kFragments = {{
        {u"skins/header.html", u"UI:  Unable to retrieve header file:  error=%d."},
        {u"skins/sidebar.html", u"UI:  Unable to retrieve sidebar file:  error=%d."},
        {u"skins/footer.html", u"UI:  Unable to retrieve footer file:  error=%d."},
    }};
    std::array<VLStringWCHAR, 3> xTexts;
    for (std::size_t i = 0; i < kFragments.size(); ++i) {
        std::string sBytes;
        const VLResult r = xUI.ReadWebFile(sBytes, kFragments[i].pszFile);
        if (r != 0) {
            xUI.GetLogHandle().LogError(kFragments[i].pszFailure, r);
            // sText is assigned only once all three fragments are read, so a failure leaves it as
            // the caller passed it. The read error itself goes to the log; the caller sees 404.
            return 404;
        }
        FillDirectoryServiceNames(sBytes);
        xTexts[i] = UTF8ToWString(sBytes);
    }
    sText = xTexts[0] + xTexts[1] + u"\n<div id='MainContent'>\n" + sBody + u"\n</div>\n" + xTexts[2];
    return 200;
}

std::int32_t ComposePage(MaintenanceUI& xUI, UIPageContext& xContext, VLStringWCHAR& sText) {
    std::int32_t nStatus = 200;
    if (xContext.IsFramed()) {
        nStatus = WrapPage(sText, xUI, xContext.GetBody());
        if (nStatus != 200) return nStatus;
    } else {
        sText = xContext.GetBody();
    }
    // Read once, so that the two attributes agree: in setup mode the first placeholder becomes
    // nothing and the second " hidden", otherwise the reverse.
    const bool bSetupMode = xUI.IsSetupMode();
    ReplaceAll(u"<VisibleInWizardMode/>", HiddenAttribute(!bSetupMode), sText);
    ReplaceAll(u"<HiddenInWizardMode/>", HiddenAttribute(bSetupMode), sText);
    // Each pass also sees what earlier passes inserted. Escaping turns "<" into "&lt;", so a user
    // name that reads "<QVTitle/>" cannot become a placeholder for a later pass.
    ReplaceAll(u"<UserName/>", HTMLEscapeText(xContext.GetUserName()), sText);
    ReplaceAll(u"<StopProcessingEventsLink/>", ProcessingMenuEntry(xUI.IsProcessing()), sText);
    ReplaceAll(u"<QVVersion/>", HTMLEscapeText(xUI.GetEngineVersion()), sText);
    ReplaceAll(u"<ErrorMessage/>", HTMLEscapeMessage(xContext.GetErrorMessage()), sText);
    ReplaceAll(u"<QVTitle/>", xContext.GetTitle(), sText);
    const VLStringWCHAR sFormToken = xUI.GetSessionFormToken(xContext.GetSessionToken());
    // Comes last because the menu entry inserted above brings a form token placeholder of its own.
    // Without a form token the placeholder is removed and no input is written.
    ReplaceAll(kFormTokenPlaceholder, sFormToken.empty() ? VLStringWCHAR() : MakeFormTokenInput(sFormToken),
               sText);
    return nStatus;
}

void ReplaceAll(const VLStringWCHAR& sPlaceholder, const VLStringWCHAR& sValue, VLStringWCHAR& sText) {
    if (sPlaceholder.empty()) return;
    // One pass that copies the text only when it holds the placeholder: a
    // page of thousands of rows passes a dozen of these, mostly without one.
    std::size_t n = sText.find(sPlaceholder);
    if (n == VLStringWCHAR::npos) return;
    try {
        VLStringWCHAR sOut;
        std::size_t nFrom = 0;
        do {
            sOut.append(sText, nFrom, n - nFrom);
            sOut += sValue;
            // Searching goes on in the source text, never in sOut. With "%A%" replaced by "%" in
            // "%A%A%", the match at 0 moves nFrom to 3, the rest "A%" holds no match, and the
            // result "%A%" stays.
            nFrom = n + sPlaceholder.size();
            n = sText.find(sPlaceholder, nFrom);
        } while (n != VLStringWCHAR::npos);
        sOut.append(sText, nFrom, VLStringWCHAR::npos);
        sText.swap(sOut);
    } catch (const std::exception&) {
        // Too long or out of memory: the text stays as it was.
    }
}

void FillDirectoryServiceNames(std::string& sText) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kNames = {{
        {"%DIRECTORYSERVICE%", "Active Directory"},
        {"%DS%", "AD"},
    }};
    for (const auto& [sPlaceholder, sName] : kNames) {
        // Works in place, so the search resumes behind the inserted name: "x%DS%y" matches at 1,
        // becomes "xADy", and goes on at 3.
        for (std::size_t n = sText.find(sPlaceholder); n != std::string::npos;
             n = sText.find(sPlaceholder, n + sName.size()))
            sText.replace(n, sPlaceholder.size(), sName);
    }
}

// Mind the argument order: the text comes second here but last in ReplaceAll.
void ReplaceAllWithNumber(const VLStringWCHAR& sPlaceholder, VLStringWCHAR& sText, std::uint64_t nValue) {
    ReplaceAll(sPlaceholder, UTF8ToWString(std::to_string(nValue)), sText);
}

VLStringWCHAR HTMLEscapeText(const VLStringWCHAR& sText) {
    return XMLEscapeText(sText);
}

// Escapes everything first and then restores the one entity: "&trade;" becomes "&amp;trade;" and
// then "&trade;" again. In the reverse order the escaping would undo the restoring.
VLStringWCHAR HTMLEscapeMessage(const VLStringWCHAR& sText) {
    VLStringWCHAR sOut = HTMLEscapeText(sText);
    ReplaceAll(u"&amp;trade;", u"&trade;", sOut);
    return sOut;
}

// --- Builders ------------------------------------------------------------------------

VLStringWCHAR MakeInputTag(const VLStringWCHAR& sName, const VLStringWCHAR& sExtra,
                           const VLStringWCHAR& sType, const VLStringWCHAR& sValue) {
    // Only the value is escaped. Name, type and extra attributes are written as given, so they
    // have to be valid markup already.
    return u"<input type=\"" + sType + u"\" name=\"" + sName + u"\" value=\"" + XMLEscapeText(sValue) +
           u"\" " + sExtra + u">\n";
}

VLStringWCHAR MakeHiddenInput(const VLStringWCHAR& sName, const VLStringWCHAR& sValue,
                              const VLStringWCHAR& sExtra) {
    return MakeInputTag(sName, sExtra, u"hidden", sValue);
}

VLStringWCHAR HiddenAttribute(bool bHidden) {
    return bHidden ? u" hidden" : u"";
}

VLStringWCHAR MakeProcessingEventsReasonInput(const VLStringWCHAR& sExtra) {
    return MakeHiddenInput(u"Reason", u"Processing Events", sExtra);
}

VLStringWCHAR MakeFormTokenInput(const VLStringWCHAR& sFormToken) {
    return MakeHiddenInput(kFormTokenField, sFormToken);
}

bool IsAllowedRedirectTarget(const VLStringWCHAR& sTarget) {
    if (sTarget.empty()) return false;
    // Browsers read a backslash as a slash and drop tabs and line breaks from a URL, so either
    // could make a different address of a target that passes the checks below.
    for (const char16_t c : sTarget) {
        if (c < 0x20 || c == 0x7F || c == u'\\') return false;
    }
    // Comparing four characters also refuses "//example.org/QV/", whose second character is a
    // slash, and the bare "/QV".
    if (sTarget[0] == u'/') return sTarget.compare(0, 4, u"/QV/") == 0;
    // A relative name: no scheme before its path, query or fragment.
    const std::size_t nEnd = sTarget.find_first_of(u"/?#");
    // "javascript:alert(1)" has no delimiter, so all of it is searched and the colon refuses it.
    // "wizard/WizardProxy.html?e=a:b" is cut to "wizard", and the colon in its query does no harm.
    return sTarget.substr(0, nEnd).find(u':') == VLStringWCHAR::npos;
}

namespace {

// Escapes the target but does not judge it; that is left to the two callers.
std::string RedirectPageBody(const VLStringWCHAR& sTarget) {
    return "<!DOCTYPE HTML PUBLIC '-//W3C//DTD HTML 4.01 Transitional//EN' "
           "'http://www.w3.org/TR/html4/loose.dtd'><html><head>"
           "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
           "<meta http-equiv=\"expires\" content=\"0\">"
           "<meta http-equiv='refresh' content='0; url=" +
           WStringToUTF8(HTMLEscapeText(sTarget)) + "'/></head></html>";
}

}  // namespace

// The status is 200 because the browser is sent on by the page's meta refresh, not by a redirect
// status.
std::int32_t MakeRedirectPage(const VLStringWCHAR& sTarget, std::string& sBody) {
    sBody =
        RedirectPageBody(IsAllowedRedirectTarget(sTarget) ? sTarget : VLStringWCHAR(kDefaultRedirectTarget));
    return 200;
}

std::int32_t MakeAbsoluteRedirectPage(const std::string& sURL, std::string& sBody) {
    sBody = RedirectPageBody(Latin1ToWString(sURL));
    return 200;
}

VLStringWCHAR MakeLogLevelSelect(const VLStringWCHAR& sName, bool bEnabled, std::int32_t nLevel) {
    // The index is the option's value, "Error" being 3, so a label put in the middle would shift
    // the levels after it.
    static constexpr std::array<const char16_t*, 9> kLabels = {u"Disabled", u"Fatal",   u"Critical",
                                                               u"Error",    u"Warning", u"Informational",
                                                               u"Success",  u"Verbose", u"Debug"};
    // The cast turns -1 into 4294967295, the value of "-Default-". A level that matches no option
    // leaves none marked as selected.
    const std::uint32_t nSelected = static_cast<std::uint32_t>(nLevel);
    auto option = [nSelected](std::uint32_t nValue, const char16_t* pszLabel) {
        return u"<option value=\"" + UTF8ToWString(std::to_string(nValue)) + u"\"" +
               (nValue == nSelected ? u" SELECTED" : u"") + u">" + pszLabel + u"</option>";
    };
    VLStringWCHAR s =
        u"<select name=\"" + HTMLEscapeText(sName) + u"\"" + (bEnabled ? u"" : u" DISABLED") + u">";
    if (CompareWStringNoCase(sName, u"defaultloglevel") != 0) s += option(0xFFFFFFFFu, u"-Default-");
    for (std::uint32_t i = 0; i < kLabels.size(); ++i) s += option(i, kLabels[i]);
    return s + u"</select>";
}

VLStringWCHAR GetServerStatusName(std::int32_t nStatus) {
    switch (nStatus) {
        case 1:
            return u"Normal";
        case 3:
            return u"Rebuilding";
        case 4:
            return u"Damaged";
        default:
            return u"Unknown";
    }
}

VLStringWCHAR GetObjectClassIcon(const VLStringWCHAR& sClassName) {
    static constexpr std::array<std::pair<const char16_t*, const char16_t*>, 11> kIcons = {{
        {u"Organization", u"org.gif"},
        {u"Organizational Unit", u"ou.gif"},
        {u"Container", u"ou.gif"},
        {u"OrganizationalUnit", u"ou.gif"},
        {u"Locality", u"locality.gif"},
        {u"Domain", u"domain.gif"},
        {u"DomainDNS", u"domain.gif"},
        {u"BuiltinDomain", u"domain.gif"},
        {u"Country", u"country.gif"},
        {u"User", u"user.gif"},
        {u"Group", u"group.gif"},
    }};
    for (const auto& [pszClass, pszIcon] : kIcons) {
        if (CompareWStringNoCase(sClassName, pszClass) == 0) return pszIcon;
    }
    return VLStringWCHAR();
}

// Goes through UTF-8 because percent-encoding works on bytes: one "é" is two bytes there.
VLStringWCHAR URLEncodeText(const VLStringWCHAR& sText) {
    std::string sOut;
    URLEncodeUTF8(sOut, WStringToUTF8(sText));
    return UTF8ToWString(sOut);
}

VLStringWCHAR URLDecodeText(const VLStringWCHAR& sText) {
    std::string sOut;
    URLDecodeFormValue(WStringToUTF8(sText), sOut);
    return UTF8ToWString(sOut);
}

VLStringWCHAR XMLEscapeText(const VLStringWCHAR& sText) {
    VLStringWCHAR sOut;
    XMLEscape(sOut, sText);
    return sOut;
}

VLStringWCHAR XMLUnescapeText(const VLStringWCHAR& sText) {
    VLStringWCHAR sOut = sText;
    XMLUnescape(sOut, sText);
    return sOut;
}

std::string GetContentTypeForFile(const VLStringWCHAR& sFileSpec) {
    const std::string sType = vl::http::GetContentTypeFromExtension(vl::fs::GetFSObjExtension(sFileSpec));
    return sType.empty() ? std::string("application/octet-stream") : sType;
}

}  // namespace vl::qv::ui
