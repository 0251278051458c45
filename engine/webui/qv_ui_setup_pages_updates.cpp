// The product updates page.
#include <charconv>

#include "common/core/vl_string.h"
#include "common/core/vl_xml.h"
#include "common/net/vl_httpx_client.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_setup_pages.h"

namespace vl::qv::ui {

namespace {

constexpr std::uint16_t kDefaultUpdatePort = 443;
constexpr std::int32_t kUpdateTimeoutSeconds = 60;
// This text is already HTML: the entity has to reach the browser as it stands, so escaping the
// message would show "&trade;" literally.
constexpr char16_t kCannotConnectMessage[] = u"Cannot connect to the Quorvane&trade; updates server.";
constexpr char16_t kInvalidReplyMessage[] = u"Received invalid update data.";

bool IsHttpsURL(const VLStringWCHAR& sURL) {
    constexpr std::u16string_view kScheme = u"https://";
    if (sURL.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char16_t c = sURL[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

// Both outputs are written before the checks are finished, so a caller may use them only after
// true.
bool ParseUpdateServer(const VLStringWCHAR& sServer, VLStringWCHAR& sHost, std::uint16_t& nPort) {
    const std::size_t nColon = sServer.rfind(u':');
    sHost = nColon == VLStringWCHAR::npos ? sServer : sServer.substr(0, nColon);
    nPort = kDefaultUpdatePort;
    if (sHost.empty()) return false;
    for (const char16_t c : sHost) {
        // Refuses control characters, spaces and anything beyond printable ASCII, as well as "/"
        // and "@", so that a path or a user part can't slip into the host.
        if (c <= u' ' || c == u'/' || c == u'@' || c > 0x7E) return false;
    }
    if (nColon == VLStringWCHAR::npos) return true;
    const std::string sPort = WStringToUTF8(sServer.substr(nColon + 1));
    unsigned nValue = 0;
    const auto [pEnd, ec] = std::from_chars(sPort.data(), sPort.data() + sPort.size(), nValue);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end pointer must be checked as well: "44x" yields 44 with "x" left over. 65536 fits an
    // unsigned and is caught by the range check, before the cast below could turn it into 0.
    if (sPort.empty() || ec != std::errc() || pEnd != sPort.data() + sPort.size() || nValue == 0 ||
        nValue > 65535)
        return false;
    nPort = static_cast<std::uint16_t>(nValue);
    return true;
}

VLStringWCHAR FillProductUpdatesPage(const VLStringWCHAR& sPage, const VLStringWCHAR& sCurrentVersion,
                                     VLResult rPost, const VLStringWCHAR& sReply, VLStringWCHAR& sError) {
    VLStringWCHAR sVersion;
    VLStringWCHAR sURL;
    sError.clear();
    // VLR_NO_OPERATION counts as an answer, so its reply is read like that of a successful post.
    if (rPost != VLR_SUCCESS && rPost != VLR_NO_OPERATION) {
        sError = kCannotConnectMessage;
    } else {
        VLStringWCHAR sEngine;
        // The order matters: VERSION and URL are looked up inside ENGINE-AD, so the same elements
        // elsewhere in the reply don't count. The chain stops at the first failure, and a version
        // found before a missing URL is still shown next to the error.
        if (GetXMLElement(sReply, u"ENGINE-AD", sEngine, false, true) != VLR_SUCCESS ||
            GetXMLElement(sEngine, u"VERSION", sVersion, true) != VLR_SUCCESS ||
            GetXMLElement(sEngine, u"URL", sURL, true) != VLR_SUCCESS)
            sError = kInvalidReplyMessage;
    }
    VLStringWCHAR sText = sPage;
    ReplaceAll(u"%ENGINECURRENTVERSION%", HTMLEscapeText(sCurrentVersion), sText);
    ReplaceAll(u"%ENGINEAVAILABLEVERSION%", HTMLEscapeText(sVersion), sText);
    // Escaped once and used both in the attribute and as the link's text. The escaped quotes keep
    // a URL from ending the href early. The scheme test below reads the unescaped URL.
    const VLStringWCHAR sURLText = HTMLEscapeText(sURL);
    ReplaceAll(u"%ENGINEURL%",
               IsHttpsURL(sURL)
                   ? u"<a href=\"" + sURLText + u"\" rel=\"noopener noreferrer\">" + sURLText + u"</a>"
                   : sURLText,
               sText);
    return sText;
}

VLResult ProductUpdatesPage(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                            UIMsgHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr || xParam.m_pPageContext == nullptr) return VLR_INVALID_PARAMETER;
    vl::qv::engine::QVWebGlobalState& xGlobals = *xParam.m_pGlobals;
    vl::qv::engine::QVConfig& xConfig = xGlobals.GetConfig();

    // Stays in place when the setting is empty or malformed. As it is neither of the two accepted
    // results, the page then gives the same message as for a failed connection, but no warning is
    // logged.
    VLResult rPost = VLR_CONFIG_MISSING;
    std::string sReply;
    VLStringWCHAR sHost;
    std::uint16_t nPort = 0;
    if (ParseUpdateServer(xConfig.GetUpdateServer(), sHost, nPort)) {
        VLHTTPxSimpleClient xClient;
        xClient.Client().ClearSignature();
        // The post runs while the page is being built, so a slow service keeps the browser
        // waiting.
        xClient.Client().SetTimeout(kUpdateTimeoutSeconds);
        xClient.Client().SetPort(nPort);
        xClient.Client().SetSecure(true);
        xClient.Client().SetCAFile(WStringToUTF8(xConfig.GetUpdateCAFile()));
        xClient.SetHost(sHost);
        xClient.SetPath(u"/qv/index.php");
        std::string sContentType;
        rPost = xClient.Post("o=xml", sContentType, sReply);
        if (rPost != VLR_SUCCESS)
            xParam.m_xLog.LogWarning(u"UI:  ProductUpdatesPage() - The update check failed, Result = %d.",
                                     rPost);
    }
    VLStringWCHAR sError;
    const VLStringWCHAR sPage = FillProductUpdatesPage(sRequest, xGlobals.GetEngineFileVersion(), rPost,
                                                       UTF8ToWString(sReply), sError);
    // An error doesn't replace the page: it is still sent, with the running version filled in and
    // the message set beside it.
    if (!sError.empty()) xParam.m_pPageContext->SetErrorMessage(sError);
    return SetPageOutput(u"Check for Quorvane&trade; updates", sPage, xParam);
}

}  // namespace vl::qv::ui
