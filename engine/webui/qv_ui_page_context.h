// The page context that carries one browser request through the web
// interface, and the builders of the HTML pieces that pages share.
//
// A page handler gets its page file's text, replaces its own placeholders and
// leaves the result with SetPageOutput; the router then frames it with the
// header, sidebar and footer fragments of "skins/" and fills the placeholders
// every page shares (ComposePage). An action handler may set a redirect
// target and an error message; the router answers with a redirect page.
//
// Escaping rule for every page: a value the product did not write itself
// (request parameters, directory data, monitor texts) goes through
// HTMLEscapeText where it lands in text or a quoted attribute, and through
// URLEncodeText where it lands in a query.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/net/vl_httpx_request.h"

namespace vl::qv::ui {

class MaintenanceUI;
struct UIMsgHandlerParam;

inline constexpr char16_t kDefaultPageTitle[] = u"Welcome to Quorvane";
// The session cookie of the web interface and the path of every UI cookie.
inline constexpr char kTokenCookieName[] = "Token";
inline constexpr char kAdminCookieName[] = "Admin";
inline constexpr char kUICookiePath[] = "/QV";
// The form field, and the shared placeholder that writes it, carrying the
// session's form token in every form that posts an action.
inline constexpr char16_t kFormTokenField[] = u"FormToken";
inline constexpr char16_t kFormTokenPlaceholder[] = u"<FormToken/>";
// Where a redirect with a refused or empty target goes.
inline constexpr char16_t kDefaultRedirectTarget[] = u"/QV/ServerStatus.html";

class UIPageContext {
public:
    // Reads the page name, the referer path and the "Token" and "Admin"
    // cookies of the request (which must outlive the context).
    explicit UIPageContext(VLHTTPxRequestContext& xRequest);
    UIPageContext(const UIPageContext&) = delete;
    UIPageContext& operator=(const UIPageContext&) = delete;

    VLHTTPxRequestContext& GetRequest() { return m_xRequest; }
    // The URI below "/QV/" ("Events.html", "wizard/WizardProxy.html"); empty
    // for "/", "/QV" and "/QV/".
    VLStringWCHAR GetPageName() const { return m_sPageName; }
    VLStringWCHAR GetBody() const { return m_sBody; }
    VLStringWCHAR GetTitle() const { return m_sTitle; }
    bool IsFramed() const { return m_bFramed; }
    VLStringWCHAR GetErrorMessage() const { return m_sErrorMessage; }
    void SetErrorMessage(const VLStringWCHAR& sMessage) { m_sErrorMessage = sMessage; }
    VLStringWCHAR GetSessionToken() const { return m_sSessionToken; }
    // Opens or closes the browser side of a session: the request's "Token"
    // cookie goes back expired, and a non-empty token is set as a new one.
    VLResult SetSessionToken(const VLStringWCHAR& sToken);
    VLStringWCHAR GetUserName() const { return m_sUserName; }
    void SetUserName(const VLStringWCHAR& sName) { m_sUserName = sName; }
    VLStringWCHAR GetRedirectURI() const { return m_sRedirectURI; }
    void SetRedirectURI(const VLStringWCHAR& sURI) { m_sRedirectURI = sURI; }
    // The Referer header from its first "/QV" on; empty without one.
    VLStringWCHAR GetRefererPath() const { return m_sRefererPath; }
    // Pop-up pages (object selection, policy preview, attribute help) set
    // it; their error redirects then keep the pop-up look.
    bool IsPopup() const { return m_bPopup; }
    void SetPopup(bool bPopup) { m_bPopup = bPopup; }
    // True when the request came over TLS.
    bool IsSecureConnection() const;

    // The first value of the request parameter of that name (query string,
    // or the form body of a form post); empty when absent.
    VLStringWCHAR GetFormValue(const VLStringWCHAR& sName) const;
    // Every distinct value of that parameter.
    std::set<VLStringWCHAR> GetFormValues(const VLStringWCHAR& sName) const;
    // The first request cookie of that name (ISO-8859-1, widened).
    bool GetRequestCookie(const std::string& sName, VLStringWCHAR& sValue) const;
    // A browser-session cookie with the path "/QV"; nothing for an empty
    // name or value.
    VLResult AddResponseCookie(const std::string& sName, const std::string& sValue);
    void RemoveResponseCookie(const std::string& sName);
    // Sends the request's cookie of that name back expired (nothing when the
    // request has none).
    void ExpireRequestCookie(const std::string& sName);

    // An action whose refused form is to come back to its page says so; the
    // page then finds the form here, to show what was typed.
    void KeepFormOnError() { m_bKeepFormOnError = true; }
    bool IsFormKeptOnError() const { return m_bKeepFormOnError; }
    const VLFormValueList& GetRefusedForm() const { return m_xRefusedForm; }
    void SetRefusedForm(VLFormValueList xForm) { m_xRefusedForm = std::move(xForm); }
    // What an action that succeeded tells the page it lands on.
    void SetSuccessNotice(const VLStringWCHAR& s) { m_sSuccessNotice = s; }
    const VLStringWCHAR& GetSuccessNotice() const { return m_sSuccessNotice; }

private:
    friend VLResult SetPageOutput(const VLStringWCHAR&, const VLStringWCHAR&, UIMsgHandlerParam&, bool);

    VLHTTPxRequestContext& m_xRequest;
    VLStringWCHAR m_sPageName;
    VLStringWCHAR m_sBody;
    VLStringWCHAR m_sTitle = kDefaultPageTitle;
    VLStringWCHAR m_sErrorMessage;
    VLStringWCHAR m_sSessionToken;
    VLStringWCHAR m_sUserName;
    VLStringWCHAR m_sRedirectURI;
    bool m_bFramed = true;
    VLStringWCHAR m_sRefererPath;
    bool m_bPopup = false;
    bool m_bKeepFormOnError = false;
    VLFormValueList m_xRefusedForm;
    VLStringWCHAR m_sSuccessNotice;
};

// The page name of a request path: without "/QV" and one "/" after it.
VLStringWCHAR PageNameFromURI(const VLStringWCHAR& sURI);
// The Referer header from its first "/QV" on (empty when it has none).
VLStringWCHAR RefererPathFromHeader(const std::string& sReferer);

// Leaves a page handler's output in its page context; 0.
VLResult SetPageOutput(const VLStringWCHAR& sTitle, const VLStringWCHAR& sBody, UIMsgHandlerParam& xParam,
                       bool bFramed = true);

// Frames the page when it is framed and fills the shared placeholders:
// 200, or 404 when a frame fragment cannot be read. The directory service's
// names are filled in the frame fragments as they are read (and in the page
// file before its handler runs), never over the composed page, where a name
// the page shows may hold the same text.
std::int32_t ComposePage(MaintenanceUI& xUI, UIPageContext& xContext, VLStringWCHAR& sText);
// Header, sidebar, the body in "MainContent", footer: 200 or 404.
std::int32_t WrapPage(VLStringWCHAR& sText, MaintenanceUI& xUI, const VLStringWCHAR& sBody);

// Replaces every occurrence of the placeholder; each search goes on after
// the value just inserted, so a value holding the placeholder stays
// literal and every pass ends. An empty placeholder replaces nothing.
void ReplaceAll(const VLStringWCHAR& sPlaceholder, const VLStringWCHAR& sValue, VLStringWCHAR& sText);
void ReplaceAllWithNumber(const VLStringWCHAR& sPlaceholder, VLStringWCHAR& sText, std::uint64_t nValue);
// Fills "%DIRECTORYSERVICE%" ("Active Directory") and "%DS%" ("AD") in a
// text of the product's own (a page file or frame fragment, UTF-8) before
// any value goes into it.
void FillDirectoryServiceNames(std::string& sText);

// Text and quoted-attribute escaping of a value the product did not write.
VLStringWCHAR HTMLEscapeText(const VLStringWCHAR& sText);
// A product message for a page: escaped, with the one entity the product's
// own messages carry ("&trade;") kept as written.
VLStringWCHAR HTMLEscapeMessage(const VLStringWCHAR& sText);

// <input type="..." name="..." value="..." extra>, value XML-escaped.
VLStringWCHAR MakeInputTag(const VLStringWCHAR& sName, const VLStringWCHAR& sExtra,
                           const VLStringWCHAR& sType, const VLStringWCHAR& sValue);
VLStringWCHAR MakeHiddenInput(const VLStringWCHAR& sName, const VLStringWCHAR& sValue,
                              const VLStringWCHAR& sExtra = VLStringWCHAR());
// The hidden "Reason" input with the value "Processing Events".
VLStringWCHAR MakeProcessingEventsReasonInput(const VLStringWCHAR& sExtra = VLStringWCHAR());
// " hidden" for an element's tag where it is not shown, else nothing (no
// style attribute: the pages' policy refuses inline styles).
VLStringWCHAR HiddenAttribute(bool bHidden);
// The hidden "FormToken" input of a session's forms.
VLStringWCHAR MakeFormTokenInput(const VLStringWCHAR& sFormToken);

// True for a target a redirect may name: a relative page name or a path
// below "/QV/", without a scheme, "//", a backslash or a control character.
bool IsAllowedRedirectTarget(const VLStringWCHAR& sTarget);
// A page that sends the browser on at once and is never cached; a target
// that is not allowed goes to /QV/ServerStatus.html. 200.
std::int32_t MakeRedirectPage(const VLStringWCHAR& sTarget, std::string& sBody);

// A redirect to an absolute URL the engine built itself (the HTTPS form of
// a clear request); never for a target that came with a request. 200.
std::int32_t MakeAbsoluteRedirectPage(const std::string& sURL, std::string& sBody);

// <select> of the log levels with the given one selected; "-Default-"
// (value 4294967295) unless the name is "DefaultLogLevel".
VLStringWCHAR MakeLogLevelSelect(const VLStringWCHAR& sName, bool bEnabled, std::int32_t nLevel);
// 1 "Normal", 3 "Rebuilding", 4 "Damaged", else "Unknown".
VLStringWCHAR GetServerStatusName(std::int32_t nStatus);
// The image of an object class ("user.gif"); empty for other classes.
VLStringWCHAR GetObjectClassIcon(const VLStringWCHAR& sClassName);

VLStringWCHAR URLEncodeText(const VLStringWCHAR& sText);
VLStringWCHAR URLDecodeText(const VLStringWCHAR& sText);
VLStringWCHAR XMLEscapeText(const VLStringWCHAR& sText);
VLStringWCHAR XMLUnescapeText(const VLStringWCHAR& sText);

// MIME type of a file by its extension; "application/octet-stream" when
// unknown.
std::string GetContentTypeForFile(const VLStringWCHAR& sFileSpec);

}  // namespace vl::qv::ui
