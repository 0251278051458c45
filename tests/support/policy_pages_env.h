// The policy pages' handlers on a real dbase.db, with objects of the test
// domain controller and its administrator as the identity of the requests:
// a request as the router hands it to a handler, and the fixture that runs
// handlers over an engine's globals.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/core/vl_time.h"
#include "common/ds/vl_ds_context.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_query_rule.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_policy_edit_page.h"
#include "engine/webui/qv_ui_policy_names.h"
#include "engine/webui/qv_ui_policy_save.h"
#include "engine/webui/qv_ui_policy_tree.h"
#include "engine/webui/qv_ui_session_manager.h"
#include "tests/support/engine_dc_test.h"

namespace qvtest::policy_pages {

using vl::VLStringWCHAR;
using vl::qv::policy::ObjectTextSet;
using vl::qv::ui::PolicyForm;
using vl::qv::ui::UIMsgHandlerParam;
using vl::qv::ui::UIPageContext;

inline VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
inline std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

using qvtest::ProxyContext;

inline std::string WebFile(const char* pszName) {
    std::ifstream in(std::string(QV_SOURCE_DIR "/engine/webui/www/") + pszName);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the request context keeps every value of a repeated name (the
// parser's list beside its name -> last value map).
template <class Context>
constexpr bool KeepsRepeatedValues() {
    return requires(Context & x) {
        x.m_xFormValueList.emplace_back(VLStringWCHAR(), VLStringWCHAR());
    };
}
template <class Context>
inline void AddFormValue(Context& x, const VLStringWCHAR& sName, const VLStringWCHAR& sValue) {
    x.m_xFormValues[sName] = sValue;
    if constexpr (KeepsRepeatedValues<Context>()) x.m_xFormValueList.emplace_back(sName, sValue);
}

// One request as the router hands it to a handler: the head (cookies,
// Referer), the request parameters in order and the page context over them.
struct Request {
    Request(const std::string& sHead, std::initializer_list<std::pair<const char*, std::string>> xValues) {
        x.m_xRequest.Parse(sHead + "\r\n");
        x.m_sPath = u"/QV/Page.html";
        for (const auto& [pszName, sValue] : xValues) AddFormValue(x, W(pszName), W(sValue));
        page = std::make_unique<UIPageContext>(x);
    }
    vl::VLHTTPxRequestContext x{nullptr, nullptr, nullptr, 5};
    std::unique_ptr<UIPageContext> page;
};

class PolicyPagesTest : public qvtest::EngineDcTest {
protected:
    PolicyPagesTest() : EngineDcTest("qvfx-poledit", "/tmp/qv_poledit_XXXXXX", true) {}

    std::string Group() const { return "CN=pe Sales Team," + Root(); }
    std::string OtherGroup() const { return "CN=pe Other Team," + Root(); }
    std::string User(const std::string& s) const { return "CN=pe" + s + "," + Root(); }
    std::vector<qvtest::DirObject> Objects() const override {
        std::vector<qvtest::DirObject> x;
        for (const char* s : {"alice", "bob", "carol"})
            x.push_back({User(s), {{"objectClass", {"user"}}, {"sAMAccountName", {std::string("pe") + s}}}});
        x.push_back({Group(), {{"objectClass", {"group"}}, {"sAMAccountName", {"peSalesTeam"}}}});
        x.push_back({OtherGroup(), {{"objectClass", {"group"}}, {"sAMAccountName", {"peOtherTeam"}}}});
        return x;
    }

    VLStringWCHAR GUIDOf(const std::string& sDN) {
        vl::qv::DSObjectData x;
        EXPECT_EQ(x.LoadFromDirectoryByFDN(W(sDN), ProxyContext()), 0) << sDN;
        return x.GUID;
    }
    vl::VLResult Save(const PolicyForm& xForm, std::int64_t& nID) {
        return vl::qv::ui::SavePolicyForm(xForm, *m_pGlobals, ProxyContext(), u"QVTEST\\Administrator",
                                          m_xLog, nID);
    }
    PolicyForm Form() {
        PolicyForm x;
        x.sGroupFdn = W(Group());
        x.sGroupName = u"pe Sales Team";
        x.sGroupDescription = u"Quorvane&trade; policy for 'pe Sales Team'.";
        x.bEnabled = true;
        x.sStartDate = u"03/02/2026";
        x.sStartHour = u"2";
        x.sStartMinute = u"30";
        x.sRecurrence = u"3";
        x.sDayOfWeek1 = u"1";
        return x;
    }

    // Runs a handler for the request; the page body or the redirect target
    // is in the request's page context afterwards.
    vl::VLResult Run(const vl::qv::ui::UIMsgHandler& fn, Request& xRequest, const char* pszPage = nullptr) {
        UIMsgHandlerParam xParam;
        xParam.m_xDSContext = ProxyContext();
        xParam.m_pGlobals = m_pGlobals;
        xParam.m_pPageContext = xRequest.page.get();
        xParam.m_xLog = m_xLog;
        VLStringWCHAR sResponse;
        return fn(pszPage != nullptr ? W(WebFile(pszPage)) : VLStringWCHAR(), sResponse, xParam);
    }

    // Saves a policy for the group through the action; its id.
    std::int64_t SaveFor(const std::string& sGroup, bool bEnabled, bool bSubtree) {
        Request r("POST /QV/SavePolicy.Action HTTP/1.1\r\nHost: h\r\n",
                  {{"Submit", "3132"},
                   {"PolicyId", "-1"},
                   {"GroupFdn", sGroup},
                   {"GroupName", "pp"},
                   {"Enabled", bEnabled ? "enabled" : "Enabled"},
                   {"Subtree", bSubtree ? "on" : ""},
                   {"StartDate", "01/02/2026"}});
        EXPECT_EQ(Run(vl::qv::ui::Action_SavePolicy, r), 0);
        const std::string sID = Query("SELECT MAX(id) FROM policies");
        return std::stoll(sID);
    }

    vl::VLLogHandle m_xLog{10, u"Web UI"};
};

}  // namespace qvtest::policy_pages
