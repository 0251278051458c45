/*
 * Compares the whole HTML string from MakePreviewBlock with a hand-built one, so a changed space,
 * quote or row order fails the test. Each case supplies three FDN sets and a group name, and Names
 * is passed as the account lookup, answering from a fixed table. Row and Counts assemble the
 * expected markup around texts the cases give already escaped.
 */
#include "engine/webui/qv_ui_policy_preview.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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
// Turns kAccounts round: the account becomes the key and the FDN the value. An FDN without an
// account gets no entry, which is how a member comes to be counted but not listed.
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

// Inserts its texts as they are, so callers pass escaped ones. nClass alternates 0, 1, 0 down the
// whole table and does not restart when the kind of row changes.
std::string Row(int nClass, const char* pszAlt, const char* pszIcon, const std::string& sAccount,
                const std::string& sFDN) {
    return "<tr class='d" + std::to_string(nClass) + "'><td width='300'><img class='icon' alt='" + pszAlt +
           "' src='/QV/img/" + pszIcon + "'/>" + sAccount + "</td><td>" + sFDN + "</td></tr>\n";
}

// nCurrent is the membership before the sync: desired less added, plus removed. In the first case
// that is 3 - 1 + 1 = 3, with the unlisted "CN=gone" included.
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
    // In the last case ordinal order puts "Amy" before "amy", as capitals sort first, and "zed"
    // last, although its FDN "CN=B first" would lead a sort by FDN.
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

}  // namespace
}  // namespace vl::qv::ui
