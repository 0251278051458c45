/*
 * Checks the HTML rows of the schedule overview and the policy list against exact text. The row
 * builders get schedules and policies made in memory, and a lambda stands in for the policy cache,
 * so no engine has to run. The schedule test repeats its checks under several time zones by
 * changing TZ for the whole process, so it must not share the process with threads that read local
 * time.
 */
#include "engine/webui/qv_ui_policy_manage.h"
#include "tests/support/wide_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace {

using vl::VLStringWCHAR;
using vl::qv::engine::QVSchedule;
using vl::qv::engine::QVScheduleList;
using vl::qv::policy::PolicyData;
using vl::qv::policy::PolicyDataRef;

using qvtest::U8;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". Closing row tags do not match the row-start pattern, because a slash follows
// their bracket.
std::size_t Count(const std::string& s, const std::string& sPart) {
    std::size_t n = 0;
    for (std::size_t i = s.find(sPart); i != std::string::npos; i = s.find(sPart, i + 1)) ++n;
    return n;
}

constexpr std::int64_t kMonday2026Dec14 = 1797206400;  // 00:00 UTC

// EXPECT is used because the fatal ASSERT macros need a function that returns void.
QVSchedule Weekly(std::int64_t nPolicyID) {
    QVSchedule x;
    EXPECT_TRUE(x.SetPolicyID(nPolicyID));
    EXPECT_TRUE(x.SetStartDate(kMonday2026Dec14));
    EXPECT_TRUE(x.SetRecurrence(vl::qv::engine::ScheduleRecurrenceWeekly));
    EXPECT_TRUE(x.SetWeeklyDay(1));
    // One week and one hour after the start: 01:00 UTC on December 21. Being so close to midnight,
    // it falls on the previous day in a zone west of UTC.
    EXPECT_TRUE(x.SetNextRun(kMonday2026Dec14 + 7 * 86400 + 3600));
    return x;
}

// Runs the body with TZ set for this process, then restores it.
template <typename F>
void WithTimeZone(const char* pszZone, F fn) {
    const char* pszOld = getenv("TZ");
    // Copied before setenv, which may overwrite the text getenv points to.
    const std::string sOld = pszOld != nullptr ? pszOld : "";
    setenv("TZ", pszZone, 1);
    tzset();
    fn();
    // A variable that was unset is removed again, since an empty TZ is a different setting from
    // none.
    if (pszOld != nullptr)
        setenv("TZ", sOld.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(PolicyManage, ScheduleRowsLeaveOutUncachedPoliciesWithoutAGap) {
    QVScheduleList xList;
    // The uncached id 9 stands first, between and last. The cached ones are at positions 1 and 3,
    // so colours taken from list positions would make both rows d1 instead of d0 and d1.
    for (std::int64_t nID : {9, 1, 9, 2, 9}) ASSERT_TRUE(xList.Add(Weekly(nID)));
    const vl::qv::ui::PolicyNameLookup fnLookup = [](std::int64_t nID, VLStringWCHAR& sName) {
        if (nID == 9) return false;  // not cached
        sName = nID == 1 ? u"Sales <Team>" : u"R&D";
        return true;
    };
    VLStringWCHAR sRecurrence;
    Weekly(1).GetRecurrenceText(sRecurrence);
    // With empty text the search for the recurrence cell below would prove little.
    ASSERT_FALSE(sRecurrence.empty());

    // A POSIX zone states what to add to reach UTC, so NZST-12 lies ahead of it and EST5 behind.
    // The start date must print alike in all three.
    for (const char* pszZone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        WithTimeZone(pszZone, [&] {
            const std::string sRows = U8(vl::qv::ui::MakeScheduleRows(xList, fnLookup));
            EXPECT_EQ(Count(sRows, "<tr"), 2u) << sRows;
            // A reverse search from position 0 can match only there, so this tests the beginning
            // of the text.
            EXPECT_EQ(
                sRows.rfind("<tr class='d0'><td>Sales &lt;Team&gt;</td><td>Dec 14 2026 00:00</td><td>", 0),
                0u)
                << pszZone << ": " << sRows;
            EXPECT_NE(sRows.find("</tr><tr class='d1'><td>R&amp;D</td><td>Dec 14 2026 00:00</td>"),
                      std::string::npos)
                << pszZone << ": " << sRows;
            EXPECT_NE(sRows.find("<td>" + U8(sRecurrence) + "</td></tr>"), std::string::npos) << sRows;
        });
    }
    // The next run is local: 01:00 UTC on Dec 21.
    WithTimeZone("UTC0", [&] {
        EXPECT_NE(U8(vl::qv::ui::MakeScheduleRows(xList, fnLookup)).find("<td>Dec 21 2026 01:00</td>"),
                  std::string::npos);
    });
    WithTimeZone("EST5EDT,M3.2.0,M11.1.0", [&] {
        // Eastern standard time is five hours behind UTC in December, so the run moves to the
        // evening before.
        EXPECT_NE(U8(vl::qv::ui::MakeScheduleRows(xList, fnLookup)).find("<td>Dec 20 2026 20:00</td>"),
                  std::string::npos);
    });
}

TEST(PolicyManage, PolicyListRowsPerTargetGroupAlternateOverTheTable) {
    PolicyDataRef xA = PolicyDataRef::Adopt(new PolicyData());
    xA->SetName(u"A <b>");
    PolicyDataRef xNoTarget = PolicyDataRef::Adopt(new PolicyData());
    PolicyDataRef xB = PolicyDataRef::Adopt(new PolicyData());
    xB->SetName(u"B");
    // The policy without groups sits in the middle: it must neither add a row nor use up a colour,
    // so G3 is the third row and d0 again.
    const std::vector<vl::qv::ui::PolicyTargets> xPolicies = {
        {xA, {u"CN=G1,DC=lan", u"CN=G2,DC=lan"}}, {xNoTarget, {}}, {xB, {u"CN=G3,DC=lan"}}};
    const std::string sRows = U8(vl::qv::ui::MakeAllPoliciesRows(xPolicies));
    EXPECT_EQ(Count(sRows, "<tr"), 3u) << sRows;
    EXPECT_EQ(sRows.rfind("<tr class='d0'><td><img src='/QV/img/group.gif' class='icon'/> <span "
                          "title=\"CN=G1,DC=lan\">A &lt;b&gt;</span>",
                          0),
              0u)
        << sRows;
    const std::size_t nSecond = sRows.find(
        "<tr class='d1'><td><img src='/QV/img/group.gif' class='icon'/> <span "
        "title=\"CN=G2,DC=lan\">A &lt;b&gt;");
    const std::size_t nThird = sRows.find(
        "<tr class='d0'><td><img src='/QV/img/group.gif' class='icon'/> <span "
        "title=\"CN=G3,DC=lan\">B</span>");
    EXPECT_NE(nSecond, std::string::npos) << sRows;
    EXPECT_NE(nThird, std::string::npos) << sRows;
    EXPECT_LT(nSecond, nThird);
    EXPECT_EQ(vl::qv::ui::MakeAllPoliciesRows({}), VLStringWCHAR());
}

}  // namespace
