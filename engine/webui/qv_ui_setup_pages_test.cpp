/*
 * Checks, with fixed inputs, the name stripping, the setup wrappers, the reading of the update
 * server setting and the filling of the updates page. The updates page needs no server here,
 * because FillProductUpdatesPage takes the post's result and the reply as plain arguments. Apart
 * from the name test, each test walks a table of rows and builds its contexts or output strings
 * anew for each row, so no row depends on another. A new case is normally a new row, and its name
 * or input is printed when a check fails.
 */
#include "engine/webui/qv_ui_setup_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/ds/vl_ds_dn.h"
#include "tests/support/wide_text.h"

namespace vl::qv::ui {
namespace {

using qvtest::U8;

// A name without a backslash comes back unchanged, so callers need not know whether a prefix is
// present. "QVTEST\qvproxy" gives "qvproxy", and "qvproxy" put through again stays the same.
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
    // The wrappers differ in argument order and count, so each lambda fixes the names and leaves
    // only the context open. That lets one loop hold all of them to the same three answers.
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
        // 7 is neither of the two directory types used above. Success here means that nothing was
        // done, so a caller can't take 0 as proof that an account exists.
        vl::ds::VLDSContext xOther(7);
        EXPECT_EQ(w.fn(xOther), VLR_SUCCESS) << w.pszName;
    }
}

// The refused rows cover both halves of the setting. ":443" has an empty host, "h:" an empty port,
// 0 and 65536 lie just outside the port range, and "h:44x" starts with a number but doesn't end
// with it. The last two rows hold characters that a host may not contain.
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
        // ASSERT ends the test at the first wrong verdict, since the host and port checks below
        // mean nothing after one.
        ASSERT_EQ(ParseUpdateServer(c.pszServer, sHost, nPort), c.bValid) << U8(c.pszServer);
        // A refused setting can still leave something in the outputs: "h:0" sets the host to "h"
        // and the port to 443 before it fails. They are therefore compared for accepted rows only.
        if (!c.bValid) continue;
        EXPECT_EQ(sHost, c.pszHost);
        EXPECT_EQ(nPort, c.nPort);
    }
}

TEST(UIProductUpdates, ReplyFillsThePageAsText) {
    const VLStringWCHAR kPage = u"%ENGINECURRENTVERSION%|%ENGINEAVAILABLEVERSION%|%ENGINEURL%";
    const struct {
        const char* pszCase;
        // The "post failed" row pairs a failing result with a complete reply, which proves that
        // the result alone decides and that nothing of such a reply reaches the page.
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

}  // namespace
}  // namespace vl::qv::ui
