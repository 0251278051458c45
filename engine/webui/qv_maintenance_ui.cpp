/*
 * Answers HTTP requests for the administration interface with a status, a body and a content type.
 * HandleRequest sorts a request into page, action, report or plain web file; pages and actions go
 * through two name maps to a numbered command, which the dispatcher executes with a context object
 * that carries messages, session token and redirect target. RegisterCommands has to fill the maps
 * and SetGlobals has to supply the engine state before requests can succeed: an unmapped name is
 * refused, and without globals no session counts as valid. Messages that must outlive a redirect
 * are kept in a server-side notice store, from which the browser's next page request takes them.
 */
#include "engine/webui/qv_maintenance_ui.h"

#include <unistd.h>

#include <array>

#include "common/core/vl_string.h"
#include "common/fs/vl_fs_files.h"
#include "common/net/vl_http_message.h"
#include "common/net/vl_httpx_server.h"
#include "common/net/vl_httpx_request.h"
#include "common/net/vl_socket.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_event_processing.h"
#include "engine/core/qv_global_access.h"

namespace vl::qv::ui {

namespace {

// Pages are listed by bare file name, without the "wizard/" folder, because HandlePageRequest
// strips the folder before its lookup. The array size is written out, so it has to change together
// with the rows: a larger number than there are rows would leave entries with a null name.
constexpr std::array<UICommandInfo, 31> kCommandTable = {{
    {kCmdLoginPage, u"login.html", false, kAccessEngine},
    {kCmdErrorPage, u"error.html", false, kAccessEngine},
    {kCmdWizardProxyPage, u"WizardProxy.html", false, kAccessAdmin},
    {kCmdWizardFinishedPage, u"WizardFinished.html", false, kAccessAdmin},
    {kCmdServerStatusPage, u"ServerStatus.html", false, kAccessEngine},
    {kCmdObjectSelectPage, u"ObjectSelect.html", false, kAccessAdmin},
    {kCmdAttributeHelpPage, u"AttributeHelp.html", false, kAccessAdmin},
    {kCmdStopProcessingEventsPage, u"StopProcessingEvents.html", false, kAccessAdmin},
    {kCmdTreeWalkPage, u"TreeWalk.html", false, kAccessAdmin},
    {kCmdPolicyEditPage, u"PolicyEdit.html", false, kAccessAdmin},
    {kCmdPolicyPreviewPage, u"PolicyPreview.html", false, kAccessAdmin},
    {kCmdPolicySyncPage, u"PolicySync.html", false, kAccessAdmin},
    {kCmdPolicyDeletePage, u"PolicyDelete.html", false, kAccessAdmin},
    {kCmdProductUpdatesPage, u"ProductUpdates.html", false, kAccessEngine},
    {kCmdAllPoliciesPage, u"AllPolicies.html", false, kAccessAdmin},
    {kCmdEventsPage, u"Events.html", false, kAccessAdmin},
    {kCmdSchedulePage, u"Schedule.html", false, kAccessAdmin},
    {kCmdLogManagementPage, u"LogManagement.html", false, kAccessAdmin},
    {kCmdRuntimeConfigPage, u"RuntimeConfig.html", false, kAccessAdmin},
    {kCmdRuntimeConfigViewPage, u"RuntimeConfigView.html", false, kAccessAdmin},
    {kCmdAuthUserAction, u"AuthUser.Action", true, kAccessEngine},
    {kCmdProxySettingsAction, u"ProxySettings.Action", true, kAccessAdmin},
    {kCmdLogoutAction, u"Logout.Action", true, kAccessEngine},
    {kCmdStopProcessingEventsAction, u"StopProcessingEvents.Action", true, kAccessAdmin},
    {kCmdSavePolicyAction, u"SavePolicy.Action", true, kAccessProxy},
    {kCmdManageEventsAction, u"ManageEvents.Action", true, kAccessAdmin},
    {kCmdFinishWizardAction, u"FinishWizard.Action", true, kAccessProxy},
    {kCmdPolicyDeleteAction, u"PolicyDelete.Action", true, kAccessProxy},
    {kCmdPolicySyncAction, u"PolicySync.Action", true, kAccessProxy},
    {kCmdSaveLogManagementAction, u"SaveLogManagement.Action", true, kAccessProxy},
    {kCmdRuntimeConfigAction, u"RuntimeConfig.Action", true, kAccessProxy},
}};

// Why a request goes back to the log-on page: a session token that no longer
// names a session has expired; without one the browser never had a session.
const char16_t* SessionEndMessage(bool bHadToken) {
    return bHadToken ? kSessionExpiredMessage : kLogOnFirstMessage;
}

}  // namespace

// The result points into the constant table, so it stays valid for the life of the program and is
// not to be freed.
const UICommandInfo* FindUICommand(std::int32_t nCommand) {
    for (const UICommandInfo& x : kCommandTable) {
        if (x.nCommand == nCommand) return &x;
    }
    return nullptr;
}

MaintenanceUI::MaintenanceUI() : m_xLog(10, u"Web UI") {}

MaintenanceUI::~MaintenanceUI() {
    DetachLogHandles();
    ReleaseGlobals();
}

// Returns false with nothing changed when the lock cannot be taken. Null is a legal argument and
// only drops the reference held so far.
bool MaintenanceUI::SetGlobals(vl::qv::engine::QVWebGlobalState* pGlobals) {
    CMTALock lock(this);
    if (!lock) return false;
    // The new reference is taken before the old one is dropped. If the same object is set again,
    // its count therefore cannot reach zero in between.
    if (pGlobals != nullptr) pGlobals->AddRef(VL_REFCOUNT_TYPE_1);
    if (m_pGlobals != nullptr) m_pGlobals->Release(VL_REFCOUNT_TYPE_1);
    m_pGlobals = pGlobals;
    // The dispatcher gets the pointer under the same lock, so both change over together. By the
    // time its result is returned, the member here has already been replaced.
    return m_xDispatcher.SetGlobals(pGlobals);
}

bool MaintenanceUI::ReleaseGlobals() {
    return SetGlobals(nullptr);
}

// Until a root is set, ReadFileBelow answers "not found" for any web file.
bool MaintenanceUI::SetWebRoot(const VLStringWCHAR& sWebRoot) {
    CMTALock lock(this);
    if (!lock) return false;
    m_sWebRoot = sWebRoot;
    return true;
}

bool MaintenanceUI::DetachLogHandles() {
    // Kept in a local so that both handles are detached even if one fails; written as a single &&
    // chain, a failure of the first would skip the second.
    const bool bDispatcher = m_xDispatcher.DetachLogHandle();
    return m_xLog.Detach() && bDispatcher;
}

// The hooks call back into RegisterHandler and return nothing, so the result says only that they
// ran, not that each handler was accepted.
bool MaintenanceUI::RegisterCommands() {
    RegisterLogonCommands(*this);
    RegisterStatusCommands(*this);
    RegisterSetupCommands(*this);
    RegisterPolicyEditCommands(*this);
    RegisterPolicyManageCommands(*this);
    RegisterEventCommands(*this);
    return true;
}

bool MaintenanceUI::RegisterHandler(std::int32_t nCommand, UIMsgHandler pfnHandler) {
    // An unknown number or an empty handler is refused before either map is touched, so a mapped
    // name leads to a command that was registered with a real handler.
    const UICommandInfo* pInfo = FindUICommand(nCommand);
    if (pInfo == nullptr || !pfnHandler) return false;
    (pInfo->bAction ? m_mapActions : m_mapPages)[pInfo->pszName] = nCommand;
    // The handler is moved into the dispatcher and must not be used here afterwards.
    m_xDispatcher.RegisterCommand(nCommand, pInfo->nAccessLevel, std::move(pfnHandler));
    return true;
}

// --- Routing -------------------------------------------------------------------------

namespace {

constexpr char kHtmlContentType[] = "text/html; charset=utf-8";
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
constexpr char16_t kReportsPrefix[] = u"/QV/reports";
constexpr char16_t kLoginPage[] = u"/QV/login.html";
// Relative, unlike the log-on page above: HandlePageRequest puts one "../" in front for each
// folder level of the requested page.
constexpr char16_t kWizardFirstPage[] = u"wizard/WizardProxy.html";

bool StartsWith(const VLStringWCHAR& s, const VLStringWCHAR& sPrefix) {
    // Needs no length check: compare stops at the end of a shorter string, so "log" against
    // "login" is simply unequal.
    return s.compare(0, sPrefix.size(), sPrefix) == 0;
}

bool StartsWithNoCase(const VLStringWCHAR& s, const VLStringWCHAR& sPrefix) {
    return s.size() >= sPrefix.size() && CompareWStringNoCase(s.substr(0, sPrefix.size()), sPrefix) == 0;
}

bool Contains(const VLStringWCHAR& s, const char16_t* psz) {
    return s.find(psz) != VLStringWCHAR::npos;
}

// A request path for a query parameter: every byte but "/" percent-encoded.
VLStringWCHAR EncodePath(const VLStringWCHAR& sPath) {
    // The encoder turns "/" into "%2F", which the next step undoes. A "%2F" already present in the
    // path is not affected, because its percent sign is encoded first and gives "%252F".
    VLStringWCHAR s = URLEncodeText(sPath);
    ReplaceAll(u"%2F", u"/", s);
    return s;
}

// "scheme://host[:port]" split into its parts, the port defaulted by the
// scheme; false when it is not of that form.
struct Origin {
    // Both ParseOrigin and OwnOrigin deliver scheme and host in lower case, so IsSameOriginRequest
    // can compare them with plain equality.
    std::string sScheme;
    std::string sHost;
    std::uint32_t nPort = 0;
};

// Any scheme other than "https" gets 80; the separate comparison of schemes still tells such
// origins apart.
std::uint32_t DefaultPort(const std::string& sScheme) {
    return sScheme == "https" ? 443 : 80;
}

bool ParseOrigin(const std::string& sText, Origin& x) {
    const std::size_t nScheme = sText.find("://");
    // Also turns away the value "null", which browsers send as Origin when they withhold the real
    // one.
    if (nScheme == std::string::npos || nScheme == 0) return false;
    x.sScheme = sText.substr(0, nScheme);
    for (char& c : x.sScheme) c = ToLowerA(c);
    std::string sAuthority = sText.substr(nScheme + 3);
    // A Referer goes on with path and query where an Origin ends; cutting here lets both take the
    // same route. Without such a character the whole text is kept.
    sAuthority = sAuthority.substr(0, sAuthority.find_first_of("/?#"));
    const std::size_t nColon = sAuthority.rfind(':');
    // The last colon starts a port only if no "]" follows it. In "[::1]" the last colon is at 2
    // and the bracket at 4, so there is no port; in "[::1]:8443" the colon at 5 comes after the
    // bracket.
    const bool bPort = nColon != std::string::npos && sAuthority.find(']', nColon) == std::string::npos;
    x.sHost = bPort ? sAuthority.substr(0, nColon) : sAuthority;
    for (char& c : x.sHost) c = ToLowerA(c);
    if (x.sHost.empty()) return false;
    x.nPort = DefaultPort(x.sScheme);
    if (bPort) {
        const std::string sPort = sAuthority.substr(nColon + 1);
        // The digit test and the limit of five characters keep stoul from throwing; the largest
        // value let through, 99999, fits the field.
        if (sPort.empty() || sPort.size() > 5 || sPort.find_first_not_of("0123456789") != std::string::npos)
            return false;
        x.nPort = static_cast<std::uint32_t>(std::stoul(sPort));
    }
    return true;
}

// The origin of the request itself: its channel and its Host header.
Origin OwnOrigin(UIPageContext& xContext) {
    const vl::http::VLHttpRequest& xRequest = xContext.GetRequest().m_xRequest;
    Origin x;
    x.sScheme = xContext.IsSecureConnection() ? "https" : "http";
    x.sHost = xRequest.GetHost();
    for (char& c : x.sHost) c = ToLowerA(c);
    x.nPort = xRequest.GetPort();
    // The parser counts a Host header without a port as port 80.
    if (x.sScheme == "https" && x.nPort == 80) x.nPort = 443;
    return x;
}

// False for a request whose Origin (else Referer) names another origin.
bool IsSameOriginRequest(UIPageContext& xContext) {
    const vl::http::VLHttpRequest& xRequest = xContext.GetRequest().m_xRequest;
    std::string sSource;
    // Referer is consulted only when Origin is absent or empty; an Origin that is present decides
    // alone.
    if (!xRequest.GetHeader("Origin", sSource) || sSource.empty()) sSource = xRequest.GetReferer();
    if (sSource.empty()) return true;  // not sent by a browser
    Origin xSource;
    // A source that is named but cannot be parsed counts as foreign, unlike a missing one.
    if (!ParseOrigin(sSource, xSource)) return false;
    const Origin xOwn = OwnOrigin(xContext);
    return xSource.sScheme == xOwn.sScheme && xSource.sHost == xOwn.sHost && xSource.nPort == xOwn.nPort;
}

// A host name or address fit to be written into a URL.
bool IsPlainHost(const std::string& sHost) {
    // An empty name arrives here when no address is configured and the machine's name could not be
    // read; HandleRequest then answers 400 instead of building a broken URL.
    if (sHost.empty() || sHost.size() > 255) return false;
    // Slash, "@", quotes, spaces and line breaks are outside the set, so the name cannot start a
    // path, a user part or a new header line.
    return sHost.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-[]:") ==
           std::string::npos;
}

// Cut off the message parameter an old link may carry: before its "?e=",
// else its "&e=". No page reads it.
VLStringWCHAR WithoutErrorParameter(const VLStringWCHAR& sTarget) {
    // Everything behind the parameter goes too: "Events.html?e=x&p=2" becomes "Events.html", while
    // "Events.html?p=2&e=x" keeps "?p=2".
    std::size_t n = sTarget.find(u"?e=");
    if (n == VLStringWCHAR::npos) n = sTarget.find(u"&e=");
    return n == VLStringWCHAR::npos ? sTarget : sTarget.substr(0, n);
}

}  // namespace

std::int32_t MaintenanceUI::HandleRequest(VLHTTPxRequestContext& xRequest, std::string& sBody,
                                          std::string& sContentType) {
    UIPageContext xContext(xRequest);
    const VLStringWCHAR sName = xContext.GetPageName();
    const VLStringWCHAR& sURI = xRequest.m_sPath;
    // The kinds exclude one another, and the order decides: page before action before report. An
    // empty name counts as a page, so a request for the bare root ends at the log-on page.
    const bool bPage = sName.empty() || Contains(sName, u".html");
    const bool bAction = !bPage && Contains(sName, u".Action");
    const bool bReport = !bPage && !bAction && StartsWithNoCase(sURI, kReportsPrefix);
    vl::http::VLHttpResponse& xResponse = xRequest.m_xResponse;
    // nosniff and HSTS: the server sets them on every answer.
    if (bPage || bAction || bReport) {
        // No other site frames a form or keeps admin data in a cache, and a
        // page loads and posts nothing but this server's own: no inline
        // script, handler or style runs, so injected markup stays inert.
        xResponse.SetHeader("X-Frame-Options", "DENY");
        // Set before any return below, so redirects and refusals of these three kinds carry the
        // headers as well; plain web files do not get them here.
        xResponse.SetHeader("Cache-Control", "no-store");
        xResponse.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
    }
    std::int32_t nHTTPSPort = 0;
    std::string sHost;
    // Comes before all routing, so on a clear connection with an HTTPS port configured no command
    // runs and no file is read.
    if (!xContext.IsSecureConnection() && SecureRedirectTarget(nHTTPSPort, sHost)) {
        // Passwords and session cookies stay off the clear listener; the
        // target is this server's configured name, never the request's.
        if (!IsPlainHost(sHost)) return 400;
        sContentType = kHtmlContentType;
        return MakeAbsoluteRedirectPage("https://" + sHost + ":" + std::to_string(nHTTPSPort) +
                                            StripAbsoluteFormTarget(xRequest.m_xRequest.GetPath()),
                                        sBody);
    }
    if (bPage) {
        sContentType = kHtmlContentType;
        return HandlePageRequest(xContext, sBody);
    }
    if (bAction) {
        sContentType = kHtmlContentType;
        return HandleActionRequest(xContext, sBody);
    }
    // From here on only reports and plain files are left, and neither accepts anything but GET.
    if (xRequest.m_xRequest.GetMethod() != vl::http::HttpMethodGet) return 400;
    VLResult r;
    if (bReport) {
        // Reports hold directory data: only for a valid session.
        const bool bHadToken = !xContext.GetSessionToken().empty();
        if (!HasValidSession(xContext)) {
            xContext.SetErrorMessage(SessionEndMessage(bHadToken));
            sContentType = kHtmlContentType;
            // The report's own address is kept as the return target, so logging on can lead back
            // to it.
            return RedirectToLogin(xContext, sBody, true, false);
        }
        r = ReadReportFile(sURI, sBody);
    } else {
        // No session is asked for, so that what the log-on page loads is available before log-on.
        // A file that needs a session must therefore not be placed in the web root as a plain
        // file.
        r = ReadWebFile(sBody, sName);
    }
    // Every other result becomes 404, whatever its cause, and the body is emptied so that nothing
    // partly read is sent along.
    if (r != 0 && r != VLR_NO_OPERATION) {
        sBody.clear();
        return 404;
    }
    sContentType = GetContentTypeForFile(sName);
    return 200;
}

std::int32_t MaintenanceUI::HandlePageRequest(UIPageContext& xContext, std::string& sBody) {
    // The error box shows the server's own notice for this browser, never
    // text from the URL.
    if (UINotice xNotice; m_xNotices.Take(xContext, xNotice)) {
        // Success notices arrive here too: HandleActionRequest stores them in the same message
        // field, with an empty form.
        xContext.SetErrorMessage(xNotice.sMessage);
        xContext.SetRefusedForm(std::move(xNotice.xForm));
    }
    const VLStringWCHAR sName = xContext.GetPageName();
    if (sName.empty()) return RedirectToLogin(xContext, sBody, false, false);
    const std::size_t nSlash = sName.rfind(u'/');
    // Example: in "wizard/WizardProxy.html" the slash is at 6, so the key is "WizardProxy.html".
    // The full name is still needed to read the file and to recognise wizard pages.
    const VLStringWCHAR sKey = nSlash == VLStringWCHAR::npos ? sName : sName.substr(nSlash + 1);
    if (xContext.GetRequest().m_xRequest.GetMethod() != vl::http::HttpMethodGet) return 403;
    const auto it = m_mapPages.find(sKey);
    // The map decides, not the disk: an .html file in the web root without a registered page
    // command is not served.
    if (it == m_mapPages.end() || it->second == 0) return 404;

    std::string sFile;
    // Read ahead of the command because the text is handed to it; a page whose file cannot be read
    // never gets as far as running its command.
    const VLResult rRead = ReadWebFile(sFile, sName);
    if (rRead != 0) {
        xContext.SetErrorMessage(u"Error reading page from disk: " + GetResultCodeText(rRead));
        return RedirectToErrorPage(xContext, sBody);
    }
    FillDirectoryServiceNames(sFile);
    const bool bWizardPage = StartsWith(sName, u"wizard/");
    if (IsSetupMode()) {
        // The log-on and error pages stay reachable in Setup Mode, since other branches redirect
        // to them; sending them on to the wizard would hide their messages.
        if (!bWizardPage && !StartsWith(sName, u"error.html") && !StartsWith(sName, u"login.html")) {
            // Relative to the requested page, so the wizard's folder is found from any depth.
            VLStringWCHAR sTarget = kWizardFirstPage;
            // Example: "Events.html" has no slash and leads to "wizard/WizardProxy.html";
            // "a/b.html" has one and leads to "../wizard/WizardProxy.html".
            for (std::size_t i = 0; i < sName.size(); ++i) {
                if (sName[i] == u'/') sTarget = u"../" + sTarget;
            }
            xContext.SetErrorMessage(kNotInSetupModeMessage);
            return RedirectWithNotice(xContext, sTarget, sBody);
        }
    } else if (bWizardPage) {
        xContext.SetErrorMessage(kOnlyInSetupModeMessage);
        return RedirectWithNotice(xContext, kDefaultRedirectTarget, sBody);
    }

    std::string sUnused;
    // Noted before the command runs, because the command works on this same context; the answer
    // has to describe what the browser sent.
    const bool bHadToken = !xContext.GetSessionToken().empty();
    const VLResult r = m_xDispatcher.ExecuteCommand(sFile, it->second, sUnused, &xContext);
    if (r == 0 || r == VLR_NO_OPERATION) {
        VLStringWCHAR sPage;
        const std::int32_t nStatus = ComposePage(*this, xContext, sPage);
        // The bytes must be UTF-8, as the content type set by HandleRequest declares that charset.
        sBody = WStringToUTF8(sPage);
        return nStatus;
    }
    // A missing or expired session leads to the log-on page with this page as return target; other
    // failures go to the error page.
    if (r == VLR_INVALID_TOKEN) {
        xContext.SetErrorMessage(SessionEndMessage(bHadToken));
        return RedirectToLogin(xContext, sBody, true, false);
    }
    // A message already in the context wins; the general text for the result code only fills the
    // gap.
    if (xContext.GetErrorMessage().empty()) xContext.SetErrorMessage(GetResultCodeText(r));
    return RedirectToErrorPage(xContext, sBody);
}

// Method, origin, name and form token are checked in this order, all before the command is
// executed, so a refused post changes nothing.
std::int32_t MaintenanceUI::HandleActionRequest(UIPageContext& xContext, std::string& sBody) {
    if (xContext.GetRequest().m_xRequest.GetMethod() != vl::http::HttpMethodPost) return 403;
    // Applies to session-exempt commands as well, which skip the form token check further down.
    if (!IsSameOriginRequest(xContext)) {
        m_xLog.LogWarning(u"UI:  Refused action \"%ls\" posted from another origin.", xContext.GetPageName());
        return 403;
    }
    // The name is looked up whole, folder included. A form on a page below "wizard/" must
    // therefore post to "../" plus the action's name, or the action is not found.
    const auto it = m_mapActions.find(xContext.GetPageName());
    if (it == m_mapActions.end() || it->second == 0) return 500;
    if (!IsSessionExemptCommand(it->second) && !HasMatchingFormToken(xContext)) {
        m_xLog.LogWarning(u"UI:  Refused action \"%ls\" without the session's form token.",
                          xContext.GetPageName());
        return 403;
    }

    std::string sUnused;
    const bool bHadToken = !xContext.GetSessionToken().empty();
    // An action has no page file, so the text argument is empty; its outcome is read from the
    // context afterwards.
    const VLResult r = m_xDispatcher.ExecuteCommand(std::string(), it->second, sUnused, &xContext);
    if (r == 0 || r == VLR_NO_OPERATION) {
        VLStringWCHAR sTarget = xContext.GetRedirectURI();
        // A command that names no target sends the browser back to the page the form was posted
        // from.
        if (sTarget.empty()) sTarget = xContext.GetRefererPath();
        if (!xContext.GetSuccessNotice().empty())
            m_xNotices.Put(xContext, UINotice{xContext.GetSuccessNotice(), {}}, NoticeOwner(xContext));
        return MakeRedirectPage(WithoutErrorParameter(sTarget), sBody);
    }
    if (r == VLR_INVALID_TOKEN) {
        xContext.SetErrorMessage(SessionEndMessage(bHadToken));
        // The last argument makes the form's page the return target. The action itself would not
        // do, since a redirect arrives as a GET and actions answer that with 403.
        return RedirectToLogin(xContext, sBody, true, true);
    }
    if (xContext.GetErrorMessage().empty()) xContext.SetErrorMessage(GetResultCodeText(r));
    // An action posted into a pop-up says why there, in the pop-up's look.
    if (xContext.IsPopup()) return RedirectToErrorPage(xContext, sBody);
    // Returns to the form's page with the message and, if the command asked for it, the values
    // that were typed.
    return RedirectWithNotice(xContext, WithoutErrorParameter(xContext.GetRefererPath()), sBody);
}

std::int32_t MaintenanceUI::RedirectToLogin(UIPageContext& xContext, std::string& sBody, bool bKeepTarget,
                                            bool bWasAction) {
    if (!bKeepTarget) return MakeRedirectPage(kLoginPage, sBody);
    VLStringWCHAR sTarget;
    if (bWasAction) {
        // The form's own field comes first; the request's referring page is only the substitute
        // when the field is empty.
        const VLStringWCHAR sReferer = xContext.GetFormValue(u"RefererUri");
        sTarget = URLEncodeText(sReferer.empty() ? xContext.GetRefererPath() : sReferer);
    } else {
        // Every parameter but "e" in name order, each with its first value.
        std::map<VLStringWCHAR, VLStringWCHAR> xFirst;
        for (const auto& [sName, sValue] : xContext.GetRequest().m_xFormValueList)
            xFirst.emplace(sName, sValue);
        VLStringWCHAR sQuery;
        for (const auto& [sName, sValue] : xFirst) {
            // "e" is the old message parameter that WithoutErrorParameter also removes, so it does
            // not travel through the log-on.
            if (sName == u"e") continue;
            sQuery += (sQuery.empty() ? u"?" : u"&") + URLEncodeText(sName) + u"=" + URLEncodeText(sValue);
        }
        // Once more, so that the query stays inside the one parameter "r".
        sTarget = EncodePath(xContext.GetRequest().m_sPath) + URLEncodeText(sQuery);
    }
    return RedirectWithNotice(xContext, VLStringWCHAR(kLoginPage) + u"?r=" + sTarget, sBody);
}

std::int32_t MaintenanceUI::RedirectToErrorPage(UIPageContext& xContext, std::string& sBody) {
    // The redirect starts a new request, so the pop-up state has to travel in the URL for the
    // error page to know it.
    return RedirectWithNotice(xContext,
                              xContext.IsPopup() ? u"/QV/error.html?IsPopup=true" : u"/QV/error.html", sBody);
}

std::int32_t MaintenanceUI::RedirectWithNotice(UIPageContext& xContext, const VLStringWCHAR& sTarget,
                                               std::string& sBody) {
    // Without a message nothing is stored and this is a plain redirect; a kept form is not carried
    // over on its own.
    if (!xContext.GetErrorMessage().empty()) {
        UINotice xNotice{xContext.GetErrorMessage(), {}};
        if (xContext.IsFormKeptOnError()) {
            // What was typed, without the session's form token; a form too
            // large to hold for long comes back as the stored state.
            std::size_t nSize = 0;
            for (const auto& x : xContext.GetRequest().m_xFormValueList) {
                // Counts names and values of all fields, the form token included, since the sum is
                // taken before the token is left out.
                nSize += x.first.size() + x.second.size();
                if (x.first != kFormTokenField) xNotice.xForm.push_back(x);
            }
            // The form is dropped as a whole, not shortened, because a half-filled form could be
            // mistaken for what was typed. The message is still delivered.
            if (nSize > UINotices::kMaxFormCharacters) xNotice.xForm.clear();
        }
        m_xNotices.Put(xContext, std::move(xNotice), NoticeOwner(xContext));
    }
    return MakeRedirectPage(sTarget, sBody);
}

UINoticeOwner MaintenanceUI::NoticeOwner(UIPageContext& xContext) {
    UINoticeOwner x;
    const VLStringWCHAR sToken = xContext.GetSessionToken();
    vl::ds::VLAuthenticatedUser xUser;
    // The token sent by the browser is not enough: it must name a session in the user list that is
    // also valid, or the notice is filed under the client address.
    if (m_pGlobals != nullptr && !sToken.empty() && m_pGlobals->GetAuthenticatedUsers().Get(xUser, sToken) &&
        xUser.IsValid())
        return SessionNoticeOwner(xUser.GetAccountName(), sToken);
    VLHTTPxRequestContext& xRequest = xContext.GetRequest();
    // Before log-on there is no session to file a notice under, so the address stands in. Without
    // a server the key stays as constructed.
    if (xRequest.m_pServer != nullptr) x.sKey = xRequest.m_pServer->GetClientAddress(xRequest);
    return x;
}

bool MaintenanceUI::HasValidSession(UIPageContext& xContext) {
    if (m_pGlobals == nullptr || xContext.GetSessionToken().empty()) return false;
    vl::ds::VLAuthenticatedUserList& xSessions = m_pGlobals->GetAuthenticatedUsers();
    vl::ds::VLAuthenticatedUser xUser;
    // One use, so that reading a report counts as activity of the session.
    if (!xSessions.Acquire(xUser, xContext.GetSessionToken())) {
        // A token that cannot be acquired is taken off the list at once, so no dead entry stays
        // behind for it.
        xSessions.Remove(xContext.GetSessionToken());
        return false;
    }
    // Balances the Acquire above. The session is not held while the report is being read.
    xSessions.Release(xContext.GetSessionToken());
    return true;
}

// True means "no objection", not "token matched": without a session there is nothing to compare,
// and letting the request go on to the dispatcher brings the user to the log-on page instead of a
// bare 403.
bool MaintenanceUI::HasMatchingFormToken(UIPageContext& xContext) {
    if (m_pGlobals == nullptr || xContext.GetSessionToken().empty())
        return true;  // the session check refuses
    vl::ds::VLAuthenticatedUser xUser;
    if (!m_pGlobals->GetAuthenticatedUsers().Get(xUser, xContext.GetSessionToken())) return true;
    // The qualification is required, because the member function of the same name would otherwise
    // hide the free one.
    const VLStringWCHAR sExpected = ::vl::qv::ui::GetSessionFormToken(xUser);
    // An empty expected token is refused explicitly; otherwise a form without the field would
    // match it. The comparison is meant to take the same time wherever the texts differ.
    return !sExpected.empty() && ConstantTimeEquals(sExpected, xContext.GetFormValue(kFormTokenField));
}

bool MaintenanceUI::SecureRedirectTarget(std::int32_t& nPort, std::string& sHost) {
    if (m_pGlobals == nullptr) return false;
    vl::qv::engine::QVConfig& xConfig = m_pGlobals->GetConfig();
    {
        // Port and address are copied under one lock, so they belong to the same state of the
        // configuration. The inner scope ends the lock before the system call below.
        CMTALock lock(xConfig);
        nPort = lock ? xConfig.m_nHTTPSPort : 0;
        sHost = lock ? WStringToLatin1(xConfig.m_sHostAddress) : std::string();
    }
    // Listening on every address names none: the machine's name then.
    if (sHost.empty() || sHost == "0.0.0.0") {
        // The zeroed buffer and the length reduced by one leave a terminator in place even if the
        // name is cut off.
        char szName[256] = {};
        sHost = ::gethostname(szName, sizeof(szName) - 1) == 0 ? szName : "";
    }
    // The port alone decides. The host may still be empty here, which the caller checks with
    // IsPlainHost.
    return nPort > 0;
}

// --- Files ---------------------------------------------------------------------------

VLResult MaintenanceUI::ReadFileBelow(const VLStringWCHAR& sFolder, const VLStringWCHAR& sName,
                                      std::string& sText) {
    if (sName.empty()) return VLR_INVALID_PARAMETER;
    std::string sFile;
    // An unset folder counts as "not found" and is not resolved at all; a name that cannot be
    // resolved below the folder gives the same result.
    if (sFolder.empty() || !ResolveWebRootPath(WStringToUTF8(sFolder), sName, sFile))
        return VLR_FILE_NOT_FOUND;
    return vl::fs::GetFileAsString(UTF8ToWString(sFile), sText);
}

VLResult MaintenanceUI::ReadWebFile(std::string& sText, const VLStringWCHAR& sName) {
    return ReadFileBelow(m_sWebRoot, sName, sText);
}

VLResult MaintenanceUI::ReadReportFile(const VLStringWCHAR& sURI, std::string& sText) {
    if (m_pGlobals == nullptr) return VLR_INVALID_PARAMETER;
    using Folder = VLStringWCHAR (vl::qv::engine::QVWebGlobalState::*)();
    // Ties each public prefix to the getter of its folder, so disk paths do not appear in URLs.
    // The getter is called per request, so the folder the globals report at that moment is used.
    static constexpr std::array<std::pair<const char16_t*, Folder>, 4> kFolders = {{
        {u"/QV/reports/rtconfig", &vl::qv::engine::QVWebGlobalState::GetRtConfigPath},
        {u"/QV/reports/actions", &vl::qv::engine::QVWebGlobalState::GetActionsPath},
        {u"/QV/reports/concheck", &vl::qv::engine::QVWebGlobalState::GetConCheckPath},
        {u"/QV/reports/logs", &vl::qv::engine::QVWebGlobalState::GetLogPath},
    }};
    for (const auto& [pszPrefix, pfnFolder] : kFolders) {
        const VLStringWCHAR sPrefix = pszPrefix;
        // The slash must follow directly, so "/QV/reports/logsold/a" does not match "logs". The
        // length test comes first, keeps the index in range and demands at least one character of
        // name: "/QV/reports/logs/" has 17 characters and is passed over.
        if (!StartsWithNoCase(sURI, sPrefix) || sURI.size() <= sPrefix.size() + 1 ||
            sURI[sPrefix.size()] != u'/')
            continue;
        // Example: for "/QV/reports/logs/a.txt" the prefix has 16 characters, the slash is at 16
        // and the name "a.txt" starts at 17. Deeper names are passed on with their folders.
        return ReadFileBelow((m_pGlobals->*pfnFolder)(), sURI.substr(sPrefix.size() + 1), sText);
    }
    return VLR_INVALID_PARAMETER;
}

bool MaintenanceUI::IsSetupMode() {
    return m_pGlobals != nullptr && m_pGlobals->IsSetupMode();
}

bool MaintenanceUI::IsProcessing() {
    if (m_pGlobals == nullptr) return false;
    vl::qv::engine::EventProcessing* pProcessor = m_pGlobals->GetEventProcessing();
    // The engine state may have no event processor, which counts as not processing.
    return pProcessor != nullptr && pProcessor->IsProcessing();
}

VLStringWCHAR MaintenanceUI::GetEngineVersion() {
    return m_pGlobals != nullptr ? m_pGlobals->GetEngineVersion() : VLStringWCHAR();
}

VLStringWCHAR MaintenanceUI::GetSessionFormToken(const VLStringWCHAR& sSessionToken) {
    if (m_pGlobals == nullptr || sSessionToken.empty()) return VLStringWCHAR();
    vl::ds::VLAuthenticatedUser xUser;
    // An empty result is no usable token: HasMatchingFormToken refuses an empty expected value, so
    // a form written with it cannot pass for a live session.
    if (!m_pGlobals->GetAuthenticatedUsers().Get(xUser, sSessionToken)) return VLStringWCHAR();
    return ::vl::qv::ui::GetSessionFormToken(xUser);
}

}  // namespace vl::qv::ui
