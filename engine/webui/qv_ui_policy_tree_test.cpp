/*
 * Pins the exact HTML that the policy tree's builders return for a dotted path, a group row and a
 * policy row. The builders are called directly with made-up names, so no directory or running
 * engine is involved. Group makes the directory entries; one policy object is carried from case to
 * case in GroupRowCells, so the order of those cases matters.
 */
#include "engine/webui/qv_ui_policy_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ds/vl_ds_object_info.h"
#include "tests/support/wide_text.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::policy::PolicyData;
using vl::qv::policy::PolicyDataRef;

using qvtest::U8;

// The root itself gives plain names with a closing dot, and its comparison ignores case. Below the
// root the leaf is plain, the ancestors up to the root are links, and what lies above the root,
// here lan, is plain again. With [Root] the walk has no such limit, so lan is a link too.
TEST(PolicyTree, DottedPathLinksTheAncestorsUpToTheRoot) {
    struct Case {
        const char16_t* current;
        const char16_t* root;
        const char16_t* page;
        const char* expected;
    } cases[] = {
        {u"DC=qvtest,DC=lan", u"dc=QVTEST,dc=lan", u"TreeWalk.html", "qvtest.lan."},
        {u"OU=Sales,CN=Users,DC=qvtest,DC=lan", u"DC=qvtest,DC=lan", u"TreeWalk.html",
         "Sales.<a href='/QV/TreeWalk.html?t=CN%3DUsers%2CDC%3Dqvtest%2CDC%3Dlan'>Users</a>"
         ".<a href='/QV/TreeWalk.html?t=DC%3Dqvtest%2CDC%3Dlan'>qvtest</a>.lan"},
        {u"DC=qvtest,DC=lan", u"[Root]", u"TreeWalk.html",
         "qvtest.<a href='/QV/TreeWalk.html?t=DC%3Dlan'>lan</a>"},
        {u"[Root]", u"[Root]", u"TreeWalk.html", "[Root]."},
        // Names are text; the picker's links carry the FDN encoded twice.
        {u"OU=<b>\\\"x\\\"</b>,DC=lan", u"DC=lan", u"ObjectSelect.html",
         "&lt;b&gt;&quot;x&quot;&lt;/b&gt;.<a href='/QV/ObjectSelect.html?t=DC%253Dlan'>lan</a>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(U8(vl::qv::ui::MakeDottedPath(c.current, c.root, c.page)), c.expected) << U8(c.current);
}

// EXPECT_TRUE does not end the test, so a rejected name is reported and the object is returned
// regardless.
vl::ds::VLDSObjectInfo Group(const VLStringWCHAR& sFDN, std::uint32_t nToken = 0) {
    vl::ds::VLDSObjectInfo x;
    EXPECT_TRUE(x.SetBasicInfo(u"{0F000000-0000-0000-0000-000000000001}", sFDN, u"group"));
    x.SetPrimaryGroupToken(nToken);
    return x;
}

TEST(PolicyTree, GroupRowCells) {
    const VLStringWCHAR sFDN = u"CN=Sales Team,OU=T,DC=qvtest,DC=lan";
    const std::string sT = "CN%3DSales%20Team%2COU%3DT%2CDC%3Dqvtest%2CDC%3Dlan";
    const std::string sGroupCell =
        "<td><img class='icon' src='/QV/img/group.gif' /><span title=\"CN=Sales Team,OU=T,DC=qvtest,DC=lan\">"
        "Sales Team</span></td>";

    // No policy: Create with id -1, the other cells empty.
    EXPECT_EQ(U8(vl::qv::ui::MakeGroupRowCells(nullptr, Group(sFDN))),
              sGroupCell + "<td></td><td><a href='/QV/PolicyEdit.html?t=" + sT +
                  "&id=-1'><span>Create</span></a></td><td></td><td></td><td></td>");

    // An enabled policy: every link; the domain's primary group is not managed.
    PolicyDataRef xPolicy = PolicyDataRef::Adopt(new PolicyData());
    // 513 is the relative id of Domain Users; it replaces the Edit link with the not supported
    // text. The new policy has no id yet, hence -1 in the links.
    EXPECT_EQ(U8(vl::qv::ui::MakeGroupRowCells(&xPolicy, Group(sFDN, 513))),
              sGroupCell +
                  "<td><input type=\"checkbox\" name=\"active\" value=\"1\"  checked='checked'  "
                  "disabled='disabled' >"
                  "</td><td>Not supported for management</td>"
                  "<td><a href='/QV/PolicyPreview.html?t=" +
                  sT + "&id=-1' data-popup><span>Preview</span></a></td><td><a href='/QV/PolicySync.html?t=" +
                  sT + "&id=-1'><span>Sync</span></a></td><td><a href='/QV/PolicyDelete.html?t=" + sT +
                  "&id=-1'><span>Delete</span></a></td>");

    // A disabled policy: Edit and Delete only.
    xPolicy->SetEnabled(false);
    // The same policy object, but with token 0 again, so Edit is offered.
    const std::string sDisabled = U8(vl::qv::ui::MakeGroupRowCells(&xPolicy, Group(sFDN)));
    EXPECT_NE(sDisabled.find("<span>Edit</span>"), std::string::npos);
    EXPECT_EQ(sDisabled.find("Preview"), std::string::npos);
    EXPECT_EQ(sDisabled.find("Sync"), std::string::npos);
    EXPECT_NE(sDisabled.find("Delete"), std::string::npos);

    // Directory names are text wherever they land.
    const std::string sHostile =
        U8(vl::qv::ui::MakeGroupRowCells(nullptr, Group(u"CN=<script>x\\\"'</script>,DC=lan")));
    EXPECT_EQ(sHostile.find("<script>"), std::string::npos) << sHostile;
    EXPECT_NE(sHostile.find("&lt;script&gt;"), std::string::npos) << sHostile;
    // The builder's own markup has no apostrophe right before a closing tag, so a hit would be the
    // raw one from the name.
    EXPECT_EQ(sHostile.find("'</"), std::string::npos) << sHostile;

    const std::string sPolicyRow =
        U8(vl::qv::ui::MakePolicyRowCells(u"group.gif", u"R&D <x>", sFDN, xPolicy));
    // rfind with position 0 can match only at the start, so this tests the beginning of the row
    // and leaves the later cells open.
    EXPECT_EQ(sPolicyRow.rfind("<td><img src='/QV/img/group.gif' class='icon'/> <span title=\"CN=Sales Team,"
                               "OU=T,DC=qvtest,DC=lan\">R&amp;D &lt;x&gt;</span></td><td>",
                               0),
              0u)
        << sPolicyRow;
}

}  // namespace
