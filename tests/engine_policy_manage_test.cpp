// The policy synchronization and deletion actions on a real dbase.db and
// event processor, called as the router calls them: what is queued, what is
// deleted, what is refused, and where each returns.
#include <gtest/gtest.h>

#include "engine/webui/qv_ui_policy_sync.h"
#include "tests/support/policy_pages_env.h"

namespace {

using namespace qvtest::policy_pages;
using PolicySyncTest = PolicyPagesTest;

// Builds the form post that a prompt page's button sends. The button's name serves as both key and
// value of its field, beside the PolicyId field. pszCookie is raw header text placed after the
// Host line, so a caller that passes one must end it with its own CRLF.
Request Post(const char* pszAction, const char* pszButton, const std::string& sID,
             const char* pszCookie = "") {
    return Request(std::string("POST /QV/") + pszAction + " HTTP/1.1\r\nHost: h\r\n" + pszCookie,
                   {{pszButton, pszButton}, {"PolicyId", sID}});
}

TEST_F(PolicySyncTest, SyncQueuesOneEventAndDeleteWaitsUntilItIsDone) {
    const std::int64_t nID = SaveFor(Group(), true, false);
    const std::string sID = std::to_string(nID);
    // COUNT(*) stands beside bare columns with no GROUP BY, so SQLite takes event_type and
    // policy_id from some row of the table. The answer is definite here because the expected count
    // is 1.
    const std::string sTransactions = "SELECT COUNT(*), event_type, policy_id FROM transactions";

    // The Redirect cookie is what the prompt page set earlier; the action returns the browser to
    // that path.
    Request xSync = Post("PolicySync.Action", "Sync", sID, "Cookie: Redirect=/QV/TreeWalk.html\r\n");
    ASSERT_EQ(Run(vl::qv::ui::PolicySyncAction, xSync), 0) << N(xSync.page->GetErrorMessage());
    EXPECT_EQ(N(xSync.page->GetRedirectURI()), "/QV/TreeWalk.html");
    EXPECT_EQ(Query(sTransactions), "1,200," + sID);
    EXPECT_EQ(Query("SELECT object_fdn FROM transactions"), Group());
    // Asked again while the first waits: queued or dropped as redundant by
    // the processor, either way a success.
    Request xAgain = Post("PolicySync.Action", "Sync", sID);
    EXPECT_EQ(Run(vl::qv::ui::PolicySyncAction, xAgain), 0) << N(xAgain.page->GetErrorMessage());
    // Counts the rows that differ from the expected event, so it holds whether the second request
    // added a row or was dropped.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM transactions WHERE event_type <> 200 OR policy_id <> " + sID), "0");

    // The queued event still names the policy: the deletion is refused.
    Request xRefused = Post("PolicyDelete.Action", "Delete", sID);
    EXPECT_EQ(Run(vl::qv::ui::PolicyDeleteAction, xRefused), vl::qv::policy::VLR_POLICY_IN_USE);
    EXPECT_EQ(
        N(xRefused.page->GetErrorMessage()),
        "The Quorvane&trade; Policy was not deleted: a synchronization of its group is queued or running. "
        "Delete it once the synchronization has ended (the Events page shows it).");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM policies"), "1");

    // Emptying the table stands in for the end of the synchronization: no event names the policy
    // any more, and the same id can now be deleted.
    Exec("DELETE FROM transactions");
    Request xDelete = Post("PolicyDelete.Action", "Delete", sID);
    ASSERT_EQ(Run(vl::qv::ui::PolicyDeleteAction, xDelete), 0) << N(xDelete.page->GetErrorMessage());
    // This request carries no Redirect cookie, so the action goes to the policy list.
    EXPECT_EQ(N(xDelete.page->GetRedirectURI()), "AllPolicies.html");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM policies"), "0");
    vl::qv::policy::PolicyDataRef xGone;
    // The cache is checked apart from the table, since a policy left in it would still be found by
    // id after its row is gone.
    EXPECT_EQ(m_pGlobals->GetPolicyCache()->GetPolicy(nID, xGone), vl::qv::policy::VLR_POLICY_NOT_FOUND);

    // Gone: both actions now refuse the id.
    Request xSyncGone = Post("PolicySync.Action", "Sync", sID);
    EXPECT_EQ(Run(vl::qv::ui::PolicySyncAction, xSyncGone), vl::VLR_INVALID_PARAMETER);
    EXPECT_EQ(N(xSyncGone.page->GetErrorMessage()), "Invalid Policy Id");
    Request xDeleteGone = Post("PolicyDelete.Action", "Delete", sID);
    // The message is the same as for the synchronization, but the result code differs.
    EXPECT_EQ(Run(vl::qv::ui::PolicyDeleteAction, xDeleteGone), vl::qv::policy::VLR_POLICY_NOT_FOUND);
    EXPECT_EQ(N(xDeleteGone.page->GetErrorMessage()), "Invalid Policy Id");
}

TEST_F(PolicySyncTest, APolicyWithoutItsGroupQueuesNothing) {
    const struct {
        const char* what;
        const char* sql;
    } kCases[] = {
        {"no associated object", "DELETE FROM policy_associations"},
        {"the group's row missing from ds_objects", "DELETE FROM ds_objects WHERE fdn = '%G'"},
    };
    // Each pass saves a policy of its own and then breaks one link to its group. The case that
    // deletes the ds_objects row comes last, so no later pass has to save against the missing row.
    for (const auto& c : kCases) {
        const std::int64_t nID = SaveFor(Group(), true, false);
        std::string sSQL = c.sql;
        // Only the second statement holds the two-character mark; the first runs unchanged.
        if (const std::size_t n = sSQL.find("%G"); n != std::string::npos) sSQL.replace(n, 2, Group());
        Exec(sSQL);
        Request r = Post("PolicySync.Action", "Sync", std::to_string(nID));
        EXPECT_EQ(Run(vl::qv::ui::PolicySyncAction, r), vl::VLR_DS_OBJECT_NOT_FOUND) << c.what;
        EXPECT_EQ(N(r.page->GetErrorMessage()), "Error retrieving group information from database") << c.what;
        EXPECT_EQ(Query("SELECT COUNT(*) FROM transactions"), "0") << c.what;
        // Leaves the next pass with just the policy it saves itself.
        Exec("DELETE FROM policies");
    }
}

// The two prompts differ on one referer: coming from SavePolicy.Action, the deletion prompt
// remembers it and the synchronization prompt sets no cookie.
TEST_F(PolicySyncTest, PromptsShowThePolicyAndRememberWhereTheyCameFrom) {
    const std::int64_t nID = SaveFor(Group(), true, false);
    const struct {
        vl::qv::ui::UIMsgHandler fn;
        const char* page;
        const char* referer;
        const char* cookie;  // what the response sets; empty: nothing
    } kCases[] = {
        {vl::qv::ui::PolicySyncPage, "PolicySync.html", "/QV/AllPolicies.html", "/QV/AllPolicies.html"},
        {vl::qv::ui::PolicySyncPage, "PolicySync.html", "/QV/SavePolicy.Action", ""},
        {vl::qv::ui::PolicyDeletePage, "PolicyDelete.html", "/QV/AllPolicies.html", "/QV/AllPolicies.html"},
        {vl::qv::ui::PolicyDeletePage, "PolicyDelete.html", "/QV/SavePolicy.Action", "/QV/SavePolicy.Action"},
    };
    for (const auto& c : kCases) {
        Request r(std::string("GET /QV/") + c.page + " HTTP/1.1\r\nHost: h\r\nReferer: https://h" +
                      c.referer + "\r\n",
                  {{"id", std::to_string(nID)}});
        ASSERT_EQ(Run(c.fn, r, c.page), 0) << c.page << N(r.page->GetErrorMessage());
        const std::string sBody = N(r.page->GetBody());
        EXPECT_NE(sBody.find("policy for <strong>'QVTEST\\peSalesTeam'</strong>?"), std::string::npos)
            << sBody;
        // The page is asked for with "id", but its form must carry the value as PolicyId, the
        // field the actions read.
        EXPECT_NE(sBody.find("name=\"PolicyId\" value=\"" + std::to_string(nID) + "\""), std::string::npos);
        EXPECT_TRUE(r.page->IsFramed());
        std::string sCookies;
        // Joined without a separator, so an extra cookie also breaks the comparison below.
        for (const auto& x : r.x.m_xCookiesToSet) sCookies += x.GetName() + "=" + x.GetValue();
        EXPECT_EQ(sCookies, *c.cookie ? std::string("Redirect=") + c.cookie : "") << c.page << c.referer;
    }
}

}  // namespace
