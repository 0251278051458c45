#include "engine/webui/qv_ui_policy_preview.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/program/qv_globals.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_session_manager.h"
#include "tests/support/wide_text.h"

namespace vl::qv::ui {
namespace {

using vl::qv::policy::FDNSet;

using qvtest::U8;
using qvtest::W;

// Account names as the directory would give them; "CN=gone" has none.
const std::map<std::string, std::string> kAccounts = {
    {"CN=alice,OU=t", "QV\\alice"}, {"CN=carol,OU=t", "QV\\carol"},    {"CN=dave,OU=t", "QV\\dave"},
    {"CN=B first,OU=t", "QV\\zed"}, {"CN=Z last,OU=t", "QV\\Amy <A>"}, {"CN=y,OU=t", "QV\\amy"},
};
void Names(const ObjectTextSet& xFDNs, AccountNameMap& xOut) {
    xOut.clear();
    for (const VLStringWCHAR& s : xFDNs) {
        const auto it = kAccounts.find(U8(s));
        if (it != kAccounts.end()) xOut[W(it->second)] = s;
    }
}

FDNSet Set(std::initializer_list<const char*> x) {
    FDNSet s;
    for (const char* p : x) s.insert(W(p));
    return s;
}

std::string Row(int nClass, const char* pszAlt, const char* pszIcon, const std::string& sAccount,
                const std::string& sFDN) {
    return "<tr class='d" + std::to_string(nClass) + "'><td width='300'><img class='icon' alt='" + pszAlt +
           "' src='/QV/img/" + pszIcon + "'/>" + sAccount + "</td><td>" + sFDN + "</td></tr>\n";
}

std::string Counts(int nCurrent, int nAdded, int nRemoved) {
    return "<p>Number of current members:  " + std::to_string(nCurrent) +
           "</p><p>Number of added members:  " + std::to_string(nAdded) +
           "</p><p>Number of removed members:  " + std::to_string(nRemoved) + "</p>";
}

TEST(PolicyPreviewBlock, CountsRowsAndTheNoneLine) {
    const std::string sHead =
        "<table class='GenericTable'><thead><tr><th colspan='2'>Effective Membership for '";
    const std::string sBody = "':</th></tr></thead><tbody>";
    const std::string sEnd = "</tbody></table>\n";
    const struct {
        const char* what;
        FDNSet desired, add, remove;
        const char* group;
        std::string expected;
    } kCases[] = {
        {"desired and added listed once as added; an account not found counted, not listed",
         Set({"CN=alice,OU=t", "CN=carol,OU=t", "CN=gone"}), Set({"CN=alice,OU=t"}), Set({"CN=dave,OU=t"}),
         "QV\\Sales",
         Counts(3, 1, 1) + sHead + "QV\\Sales" + sBody +
             Row(0, "user added", "useradd.png", "QV\\alice", "CN=alice,OU=t") +
             Row(1, "user unchanged", "user.gif", "QV\\carol", "CN=carol,OU=t") +
             Row(0, "user removed", "userdelete.png", "QV\\dave", "CN=dave,OU=t") + sEnd},
        {"nothing at all: the three counts, an empty table and the none line",
         {},
         {},
         {},
         "QV\\Sales",
         Counts(0, 0, 0) + sHead + "QV\\Sales" + sBody + sEnd + "<p>No members will be synchronized</p>"},
        {"only members that cannot be found: counted, none listed",
         Set({"CN=gone"}),
         {},
         Set({"CN=gone2"}),
         "QV\\S",
         Counts(2, 0, 1) + sHead + "QV\\S" + sBody + sEnd + "<p>No members will be synchronized</p>"},
        {"sorted by account name (ordinal), not by FDN; account, FDN and group escaped",
         Set({"CN=B first,OU=t", "CN=Z last,OU=t", "CN=y,OU=t"}),
         {},
         {},
         "QV\\<b>R&D's",
         Counts(3, 0, 0) + sHead + "QV\\&lt;b&gt;R&amp;D&#39;s" + sBody +
             Row(0, "user unchanged", "user.gif", "QV\\Amy &lt;A&gt;", "CN=Z last,OU=t") +
             Row(1, "user unchanged", "user.gif", "QV\\amy", "CN=y,OU=t") +
             Row(0, "user unchanged", "user.gif", "QV\\zed", "CN=B first,OU=t") + sEnd},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(U8(MakePreviewBlock(c.desired, c.add, c.remove, W(c.group), Names)), c.expected) << c.what;
}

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
        PreviewRequest r(c.key != nullptr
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

}  // namespace
}  // namespace vl::qv::ui
