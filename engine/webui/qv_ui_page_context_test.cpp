/*
 * Checks the page context and the HTML builders on request heads parsed from strings, without a
 * connection, and then the notices that one request leaves for the next. Many tests run a table of
 * inputs through one function and compare the result as UTF-8 bytes. The notice tests play both
 * sides: Put leaves a notice and yields its key from the queued cookie, and Take sends that key
 * back in a new request. Two of them pass the time in, so that notices age without waiting.
 */
#include "engine/webui/qv_ui_page_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/webui/qv_maintenance_ui.h"
#include "tests/support/wide_text.h"

namespace vl::qv::ui {
namespace {

using qvtest::U8;
using qvtest::W;

TEST(UIReplaceAll, EveryPassEndsAndValuesStayLiteral) {
    // In the fourth case the value "<E" meets the leftover "/>" and forms "<E/>". It has to stay,
    // because the search goes on behind the match and never returns to inserted text.
    const struct {
        const char* pszPlaceholder;
        const char* pszValue;
        const char* pszText;
        const char* pszExpected;
    } kCases[] = {
        {"<E/>", "x", "a<E/>b<E/>", "axbx"},
        {"<E/>", "<E/>", "1<E/>2", "1<E/>2"},            // the value holds its own placeholder
        {"<E/>", "[<E/>]", "<E/><E/>", "[<E/>][<E/>]"},  // ... twice
        {"<E/>", "<E", "<E/>/>", "<E/>"},                // the value ends with the placeholder's start
        {"%A%", "%", "%A%A%", "%A%"},                    // the value and the text after it form one
        {"", "x", "abc", "abc"},                         // an empty placeholder replaces nothing
        {"<E/>", "", "<E/><E/>z", "z"},
        {"<E/>", "y", "none here", "none here"},
    };
    for (const auto& c : kCases) {
        VLStringWCHAR sText = W(c.pszText);
        ReplaceAll(W(c.pszPlaceholder), W(c.pszValue), sText);
        EXPECT_EQ(U8(sText), c.pszExpected)
            << c.pszPlaceholder << " -> " << c.pszValue << " in " << c.pszText;
    }
    // The largest 64-bit value shows that the number is neither cut short nor read as signed.
    VLStringWCHAR sText = u"n=%N%";
    ReplaceAllWithNumber(u"%N%", sText, 18446744073709551615ull);
    EXPECT_EQ(U8(sText), "n=18446744073709551615");
}

TEST(UIPageContext, PageNameAndRefererPath) {
    const struct {
        const char* pszURI;
        const char* pszPage;
    } kPages[] = {
        {"/", ""},
        {"/QV", ""},
        {"/QV/", ""},
        {"/QV/Events.html", "Events.html"},
        {"/QV/wizard/WizardProxy.html", "wizard/WizardProxy.html"},
    };
    // "/" takes the branch for short paths, "/QV" ends up empty after the prefix is cut, and
    // "/QV/" needs the slash removed as well. The nested page shows that only the leading slash
    // goes.
    for (const auto& c : kPages) EXPECT_EQ(U8(PageNameFromURI(W(c.pszURI))), c.pszPage) << c.pszURI;

    // Scheme, host and port fall away because the path starts at the first "/QV"; the query stays.
    EXPECT_EQ(U8(RefererPathFromHeader("https://h:8443/QV/AllPolicies.html?e=x")),
              "/QV/AllPolicies.html?e=x");
    EXPECT_EQ(U8(RefererPathFromHeader("https://h/other/page.html")), "");
    EXPECT_EQ(U8(RefererPathFromHeader("https://h/qv/lower.html")), "");                   // case-sensitive
    // The single byte E9 widens to U+00E9, which is the two bytes C3 A9 when compared as UTF-8.
    EXPECT_EQ(U8(RefererPathFromHeader("http://h/QV/a\xe9.html")), "/QV/a\xc3\xa9.html");  // ISO-8859-1
}

// A request context over no connection, holding a parsed request head.
struct ParsedRequest {
    // Form values come from the query string of the head alone; a body is not read. A
    // UIPageContext made on x keeps a reference to it and reads the cookies at once, so this
    // object has to be built first and live longer.
    explicit ParsedRequest(const std::string& sHead) {
        x.m_xRequest.Parse(sHead);
        std::string sTarget = x.m_xRequest.GetPath();
        const std::size_t n = sTarget.find('?');
        if (n != std::string::npos) ParseFormValues(sTarget.substr(n + 1), x.m_xFormValueList);
        // The path is fixed whatever the head names, so page names are tested through
        // PageNameFromURI instead.
        x.m_sPath = u"/QV/Events.html";
    }
    VLHTTPxRequestContext x{nullptr, nullptr, nullptr, 5};
};

TEST(UIPageContext, CookiesAndSessionToken) {
    ParsedRequest r(
        "GET /QV/Events.html HTTP/1.1\r\nHost: h\r\nCookie: Token=OLD1; Admin=ad%20min; Token=OLD2\r\n"
        "Referer: http://h/QV/AllPolicies.html\r\n\r\n");
    UIPageContext xContext(r.x);
    EXPECT_EQ(U8(xContext.GetSessionToken()), "OLD2");  // the last "Token" wins
    // The cookie was sent as "ad%20min" and comes back decoded.
    EXPECT_EQ(U8(xContext.GetUserName()), "ad min");
    EXPECT_EQ(U8(xContext.GetRefererPath()), "/QV/AllPolicies.html");
    VLStringWCHAR sFirst;
    ASSERT_TRUE(xContext.GetRequestCookie("Token", sFirst));
    // The same header gives "OLD1" here and "OLD2" above: GetRequestCookie stops at the first
    // match, while the constructor lets later cookies overwrite earlier ones.
    EXPECT_EQ(U8(sFirst), "OLD1");
    EXPECT_FALSE(xContext.GetRequestCookie("None", sFirst));

    // Logging on over an old cookie: the old one goes back expired, then the new one.
    ASSERT_EQ(xContext.SetSessionToken(u"NEW"), 0);
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(r.x.m_xCookiesToSet.size(), 2u);
    // The expired cookie repeats the value of the first "Token", where ExpireRequestCookie stops;
    // "OLD2" adds no second entry.
    EXPECT_EQ(r.x.m_xCookiesToSet[0].GetValue(), "OLD1");
    EXPECT_FALSE(r.x.m_xCookiesToSet[0].IsSession());
    EXPECT_EQ(r.x.m_xCookiesToSet[0].GetExpiryTime(), 0);
    EXPECT_EQ(r.x.m_xCookiesToSet[0].GetPath(), "/QV");
    EXPECT_EQ(r.x.m_xCookiesToSet[1].GetValue(), "NEW");
    EXPECT_TRUE(r.x.m_xCookiesToSet[1].IsSession());
    EXPECT_EQ(r.x.m_xCookiesToSet[1].GetPath(), "/QV");
    EXPECT_EQ(xContext.SetSessionToken(u"NEW"), 0);  // unchanged: nothing more
    EXPECT_EQ(r.x.m_xCookiesToSet.size(), 2u);
    // Only the first "Token" in the queue goes, which is the expired one, so the new token is
    // left.
    xContext.RemoveResponseCookie("Token");
    ASSERT_EQ(r.x.m_xCookiesToSet.size(), 1u);
    EXPECT_EQ(r.x.m_xCookiesToSet[0].GetValue(), "NEW");
    // An empty value counts as success but queues nothing, so the size below stays at 1.
    EXPECT_EQ(xContext.AddResponseCookie("Empty", ""), 0);
    EXPECT_EQ(r.x.m_xCookiesToSet.size(), 1u);
}

TEST(UIPageContext, FormValuesOfARepeatedName) {
    ParsedRequest r("GET /QV/Events.html?List=b&x=1&List=a&List=b HTTP/1.1\r\nHost: h\r\n\r\n");
    UIPageContext xContext(r.x);
    // "b" is first in the query though "a" sorts before it, so this tells sending order from
    // sorted order.
    EXPECT_EQ(U8(xContext.GetFormValue(u"List")), "b");  // the first
    EXPECT_EQ(xContext.GetFormValues(u"List"), (std::set<VLStringWCHAR>{u"a", u"b"}));
    EXPECT_TRUE(xContext.GetFormValues(u"None").empty());
    EXPECT_EQ(U8(xContext.GetFormValue(u"None")), "");
}

TEST(UIPageBuilders, LogLevelSelect) {
    const std::string sDefault = U8(MakeLogLevelSelect(u"DefaultLogLevel", true, 3));
    EXPECT_EQ(sDefault.find("-Default-"), std::string::npos);
    // Calling rfind with position 0 can match only at the start, so a result of 0 means that the
    // text begins with this.
    EXPECT_EQ(sDefault.rfind("<select name=\"DefaultLogLevel\"><option value=\"0\">Disabled</option>", 0),
              0u);
    EXPECT_NE(sDefault.find("<option value=\"3\" SELECTED>Error</option>"), std::string::npos);
    // The first and the last match are the same, so exactly one option is selected.
    EXPECT_EQ(sDefault.find("SELECTED"), sDefault.rfind("SELECTED"));

    // -1 becomes 4294967295 as an unsigned value and so selects "-Default-", which is offered
    // because the name is not "DefaultLogLevel".
    const std::string sOther = U8(MakeLogLevelSelect(u"Scheduler", false, -1));
    EXPECT_EQ(sOther.rfind("<select name=\"Scheduler\" DISABLED><option value=\"4294967295\" "
                           "SELECTED>-Default-</option><option value=\"0\">Disabled</option>",
                           0),
              0u);
    EXPECT_NE(sOther.find("<option value=\"8\">Debug</option></select>"), std::string::npos);
}

TEST(UIPageBuilders, RedirectTargets) {
    const struct {
        const char16_t* pszTarget;
        bool bAllowed;
    } kTargets[] = {
        {u"/QV/ServerStatus.html", true},
        {u"/QV/login.html?r=%2FQV%2FEvents.html&e=x", true},
        {u"wizard/WizardProxy.html?e=a:b", true},
        {u"ServerStatus.html", true},
        {u"", false},
        {u"https://example.org/", false},
        {u"javascript:alert(1)", false},
        {u"//example.org/QV/", false},
        {u"/QV\\..\\x", false},
        {u"/other/page.html", false},
        {u"/QV", false},
        {u"/QV/a\nb", false},
        {u"/QV/a\x7f", false},
    };
    // Each target is tried twice: once on the check alone and once through the page, where a
    // refused one has to turn into the default.
    for (const auto& c : kTargets) {
        EXPECT_EQ(IsAllowedRedirectTarget(c.pszTarget), c.bAllowed) << U8(c.pszTarget);
        std::string sBody;
        EXPECT_EQ(MakeRedirectPage(c.pszTarget, sBody), 200);
        const std::string sURL = sBody.substr(sBody.find("url=") + 4);
        if (!c.bAllowed) {
            // The closing quote is part of the expected text, so nothing of the refused target may
            // follow the default address.
            EXPECT_EQ(sURL.rfind("/QV/ServerStatus.html'", 0), 0u) << sBody;
        }
    }
    // A quote cannot end the attribute early.
    std::string sBody;
    // This target is allowed, since it starts with "/QV/" and holds no control character or
    // backslash. Only the escaping keeps its quote and brackets inside the attribute.
    MakeRedirectPage(u"/QV/x.html?a='><script>&b", sBody);
    EXPECT_NE(sBody.find("url=/QV/x.html?a=&#39;&gt;&lt;script&gt;&amp;b'/></head></html>"),
              std::string::npos)
        << sBody;
    EXPECT_EQ(sBody.rfind("<!DOCTYPE HTML PUBLIC '-//W3C//DTD HTML 4.01 Transitional//EN'", 0), 0u);
}

TEST(UIPageBuilders, MessagesAreEscapedButKeepTrade) {
    EXPECT_EQ(U8(HTMLEscapeMessage(u"<script>alert('x')</script>&")),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;");
    EXPECT_EQ(U8(HTMLEscapeMessage(u"Quorvane&trade; needs \"AD\"")), "Quorvane&trade; needs &quot;AD&quot;");
    // The plain escape does not spare the entity; only HTMLEscapeMessage restores it.
    EXPECT_EQ(U8(HTMLEscapeText(u"Quorvane&trade;")), "Quorvane&amp;trade;");
}

TEST(UIPageBuilders, SmallBuilders) {
    // The space before ">" is the separator for extra attributes and stays when there are none.
    EXPECT_EQ(U8(MakeHiddenInput(u"Reason", u"a\"b")),
              "<input type=\"hidden\" name=\"Reason\" value=\"a&quot;b\" >\n");
    EXPECT_EQ(U8(GetServerStatusName(3)), "Rebuilding");
    EXPECT_EQ(U8(GetServerStatusName(2)), "Unknown");
    EXPECT_EQ(U8(GetObjectClassIcon(u"organizationalunit")), "ou.gif");
    EXPECT_EQ(U8(GetObjectClassIcon(u"inetOrgPerson")), "");
    EXPECT_EQ(GetContentTypeForFile(u"skins/quorvane.css"), "text/css");
    EXPECT_EQ(GetContentTypeForFile(u"reports/x.unknownext"), "application/octet-stream");
    // The space, the "&", the "=" and the two-byte letter all have to survive the way there and
    // back.
    EXPECT_EQ(U8(URLDecodeText(URLEncodeText(u"a b&c=\u00e9"))), "a b&c=\xc3\xa9");
}

// A notice reaches only the browser holding its cookie, once; its form rides along.
TEST(UINotices, OncePerKeyAndOnlyForItsCookie) {
    UINotices xNotices;
    ParsedRequest xRefused("POST /QV/SavePolicy.Action HTTP/1.1\r\nHost: h\r\n\r\n");
    UIPageContext xAction(xRefused.x);
    // The notice is kept on the server side of the exchange, and the browser gets a key to it in a
    // cookie on the action's response.
    xNotices.Put(xAction, UINotice{u"Refused.", {{u"ldap_query", u"(cn=a"}}}, UINoticeOwner{true, "S1"});
    ASSERT_EQ(xRefused.x.m_xCookiesToSet.size(), 1u);
    const std::string sKey = xRefused.x.m_xCookiesToSet[0].GetValue();
    EXPECT_EQ(sKey.size(), 32u);

    UINotice x;
    ParsedRequest xStranger("GET /QV/Events.html HTTP/1.1\r\nHost: h\r\nCookie: Notice=0123\r\n\r\n");
    UIPageContext xOther(xStranger.x);
    // A key that was not handed out finds nothing, and the notice above has to survive this
    // attempt for the Take further down.
    EXPECT_FALSE(xNotices.Take(xOther, x));
    ParsedRequest xNoCookie("GET /QV/Events.html?e=Refused. HTTP/1.1\r\nHost: h\r\n\r\n");
    UIPageContext xBare(xNoCookie.x);
    // The message text in the query does not stand in for the cookie.
    EXPECT_FALSE(xNotices.Take(xBare, x));

    // The same head serves two requests, so the second Take below differs from the first only in
    // coming later.
    const std::string sNext =
        "GET /QV/Events.html HTTP/1.1\r\nHost: h\r\nCookie: Notice=" + sKey + "\r\n\r\n";
    ParsedRequest xPage(sNext);
    UIPageContext xShown(xPage.x);
    ASSERT_TRUE(xNotices.Take(xShown, x));
    EXPECT_EQ(U8(x.sMessage), "Refused.");
    ASSERT_EQ(x.xForm.size(), 1u);
    EXPECT_EQ(U8(x.xForm[0].second), "(cn=a");
    ASSERT_EQ(xPage.x.m_xCookiesToSet.size(), 1u);  // the browser drops it
    EXPECT_EQ(xPage.x.m_xCookiesToSet[0].GetExpiryTime(), 0);
    ParsedRequest xAgain(sNext);
    UIPageContext xReload(xAgain.x);
    EXPECT_FALSE(xNotices.Take(xReload, x));
}

// Visitors without a session push out no session's notice, and no other
// address's: the page asked for each time is one more "Please log on.", from
// one address or many; the notices of one owner beyond its share make way
// for its newer ones.
TEST(UINotices, VisitorsPushOutNoSessionsNotice) {
    UINotices xNotices;
    const auto Put = [&](const char16_t* pszMessage, const UINoticeOwner& xOwner) {
        ParsedRequest x("GET /QV/Events.html HTTP/1.1\r\nHost: h\r\n\r\n");
        UIPageContext xContext(x.x);
        xNotices.Put(xContext, UINotice{pszMessage, {}}, xOwner);
        // Each call has its own request, so the first queued cookie is the one this Put set. An
        // empty string means that no cookie was queued and the notice was not kept.
        return x.x.m_xCookiesToSet.empty() ? std::string() : x.x.m_xCookiesToSet[0].GetValue();
    };
    const auto Take = [&](const std::string& sKey) {
        ParsedRequest x("GET /QV/Events.html HTTP/1.1\r\nHost: h\r\nCookie: Notice=" + sKey + "\r\n\r\n");
        UIPageContext xContext(x.x);
        UINotice xNotice;
        return xNotices.Take(xContext, xNotice) ? U8(xNotice.sMessage) : std::string("(none)");
    };
    const std::string sSaved = Put(u"Refused save.", UINoticeOwner{true, "SESSION-A"});
    const std::string sVisitor = Put(u"Login Failure.", UINoticeOwner{false, "192.0.2.1"});
    // One address alone leaves as many notices as kMaxNotices. The two saved above are older than
    // all of these, so they would be the first to go if age alone decided.
    for (std::size_t i = 0; i < UINotices::kMaxNotices; ++i)
        Put(u"Please log on.", UINoticeOwner{false, "192.0.2.66"});
    EXPECT_EQ(Take(sSaved), "Refused save.");
    EXPECT_EQ(Take(sVisitor), "Login Failure.");

    // The earlier notice was used up by Take, so the second round needs a new one.
    const std::string sAgain = Put(u"Refused again.", UINoticeOwner{true, "SESSION-A"});
    // Now the flood comes from 250 addresses, so a limit for each address alone would not hold it
    // back.
    for (std::size_t i = 0; i < 2 * UINotices::kMaxNotices; ++i)
        Put(u"Please log on.", UINoticeOwner{false, "198.51.100." + std::to_string(i % 250)});
    EXPECT_EQ(Take(sAgain), "Refused again.");

    std::vector<std::string> xKeys;
    // The "<=" leaves one notice more than an owner's share, so exactly the first has to make way
    // and the last has to be there.
    for (std::size_t i = 0; i <= UINotices::kMaxNoticesPerOwner; ++i)
        xKeys.push_back(Put(u"Mine.", UINoticeOwner{true, "SESSION-B"}));
    EXPECT_EQ(Take(xKeys.front()), "(none)");
    EXPECT_EQ(Take(xKeys.back()), "Mine.");
}

// Notices are bounded by account, however many sessions it holds (a log-on
// costs nothing), and a fresh notice never makes way for another owner's:
// 64 sessions of one account leaving 16 notices each, then more accounts
// than the pool holds, push out no other account's refused save. Past its
// first minute a notice may make way, so the pool stays bounded.
TEST(UINotices, NoOwnerPushesOutAnothersFreshNotice) {
    using namespace std::chrono_literals;
    UINotices xNotices;
    const auto tStart = std::chrono::steady_clock::now();
    // The time is a parameter, so a test can place each notice at a chosen moment.
    const auto Put = [&](const char16_t* pszMessage, const UINoticeOwner& xOwner, auto tNow) {
        ParsedRequest x("POST /QV/SavePolicy.Action HTTP/1.1\r\nHost: h\r\n\r\n");
        UIPageContext xContext(x.x);
        xNotices.Put(xContext, UINotice{pszMessage, {}}, xOwner, tNow);
        return x.x.m_xCookiesToSet.empty() ? std::string() : x.x.m_xCookiesToSet[0].GetValue();
    };
    const auto Take = [&](const std::string& sKey, auto tNow) {
        ParsedRequest x("GET /QV/Events.html HTTP/1.1\r\nHost: h\r\nCookie: Notice=" + sKey + "\r\n\r\n");
        UIPageContext xContext(x.x);
        UINotice xNotice;
        return xNotices.Take(xContext, xNotice, tNow) ? U8(xNotice.sMessage) : std::string("(none)");
    };
    const auto Account = [](const std::string& sName, const std::string& sToken) {
        return SessionNoticeOwner(W(sName.c_str()), W(sToken.c_str()));
    };

    const std::string sSaved = Put(u"Refused save.", Account("QVTEST\\alice", "A1"), tStart);
    // Odd sessions spell the account "QVTEST\bob" and even ones "qvtest\BOB", each with its own
    // token. Both spellings have to count as one owner, or the account would get a second share.
    for (int nSession = 0; nSession < 64; ++nSession)
        for (std::size_t i = 0; i < UINotices::kMaxNoticesPerOwner; ++i)
            Put(u"Mine.",
                Account(nSession % 2 ? "QVTEST\\bob" : "qvtest\\BOB",
                        std::string("B").append(std::to_string(nSession))),
                tStart + 1s);
    EXPECT_EQ(Take(sSaved, tStart + 2s), "Refused save.");

    const std::string sAgain = Put(u"Refused again.", Account("QVTEST\\alice", "A1"), tStart + 3s);
    std::size_t nKept = 0;
    // Each account name is used once, so no owner reaches its own share and only the size of the
    // pool limits them. An empty key adds nothing to nKept, which thus counts the notices that
    // were accepted.
    for (std::size_t i = 0; i < 2 * UINotices::kMaxNotices; ++i)
        nKept += !Put(u"Theirs.", Account("QVTEST\\u" + std::to_string(i), "U"), tStart + 4s).empty();
    EXPECT_LT(nKept, UINotices::kMaxNotices);  // the pool was full of fresh notices
    EXPECT_EQ(Take(sAgain, tStart + 5s), "Refused again.");

    const std::string sOld = Put(u"Old.", Account("QVTEST\\alice", "A1"), tStart + 6s);
    // At this moment the notice left at 6 s is one second older than kKeptAtLeast, and those left
    // at 4 s are three seconds older, so all of them may make way.
    const auto tLater = tStart + 6s + UINotices::kKeptAtLeast + 1s;
    // Every one of these has to be accepted, and together they are as many as kMaxNotices, which
    // leaves no place for the old notice.
    for (std::size_t i = 0; i < UINotices::kMaxNotices; ++i)
        EXPECT_FALSE(Put(u"Later.", Account("QVTEST\\v" + std::to_string(i), "V"), tLater).empty());
    EXPECT_EQ(Take(sOld, tLater), "(none)");
}

// A flood of visitors from 100 addresses keeps the visitors' pool full of
// fresh notices: a fresh visitor's own wrong log-on still gets its answer,
// whichever it is, and a forged answer names no words of its own.
TEST(UINotices, AFullVisitorsPoolStillGivesALogOnItsAnswer) {
    UINotices xNotices;
    // One moment serves every call, so no notice ages and the pool cannot gain room that way.
    const auto tNow = std::chrono::steady_clock::now();
    const auto Put = [&](const VLStringWCHAR& sMessage, const std::string& sAddress) {
        ParsedRequest x("POST /QV/AuthUser.Action HTTP/1.1\r\nHost: h\r\n\r\n");
        UIPageContext xContext(x.x);
        xNotices.Put(xContext, UINotice{sMessage, {}}, UINoticeOwner{false, sAddress}, tNow);
        return x.x.m_xCookiesToSet.empty() ? std::string() : x.x.m_xCookiesToSet[0].GetValue();
    };
    const auto Take = [&](const std::string& sKey) {
        ParsedRequest x("GET /QV/login.html HTTP/1.1\r\nHost: h\r\nCookie: Notice=" + sKey + "\r\n\r\n");
        UIPageContext xContext(x.x);
        UINotice xNotice;
        return xNotices.Take(xContext, xNotice, tNow) ? U8(xNotice.sMessage) : std::string("(none)");
    };
    for (std::size_t i = 0; i < 2 * UINotices::kMaxNotices; ++i)
        Put(u"Please log on.", "203.0.113." + std::to_string(i % 100));
    // An ordinary message from a new address gets no cookie now. This proves the pool is full,
    // without which the log-on answers below would show nothing.
    EXPECT_TRUE(Put(u"Please log on.", "198.51.100.7").empty());  // the pool is full of fresh notices

    VLStringWCHAR sWait;
    // The wait answer is a format with a number in it, so it is filled in first and has to come
    // back with the same 30.
    FormatWString(sWait, kLogonWaitAnswer, 30);
    // Each answer has to come back word for word, though the same pool has just turned an ordinary
    // message away.
    for (const VLStringWCHAR& sAnswer :
         {VLStringWCHAR(kLogonRefusedAnswer), VLStringWCHAR(kLogonNoPasswordAnswer),
          VLStringWCHAR(kLogonNotAdminAnswer), sWait})
        EXPECT_EQ(Take(Put(sAnswer, "198.51.100.8")), U8(sAnswer));
    // The made-up keys cover a missing number, a trailing letter, a minus sign, and numbers of 20
    // and 11 digits, too large for 64 and 32 bits. Each has to yield no notice at all.
    for (const char* pszForged : {"~7", "~", "~w", "~w12a", "~-1", "~99999999999999999999", "~w99999999999"})
        EXPECT_EQ(Take(pszForged), "(none)") << pszForged;
}

}  // namespace
}  // namespace vl::qv::ui
