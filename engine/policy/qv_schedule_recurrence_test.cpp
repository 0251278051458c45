/*
 * Checks the next-run computation against calendar dates given as UTC time values. Small builders
 * start from one base rule and write the public fields directly, so a rule with impossible values
 * is as easy to make as a good one. Two tests hand tables of rule, reference time and expected
 * outcome to a shared loop; the third feeds each computed run back in as the next reference and
 * checks the pattern of the dates. The computation works in local time, so each test sets up its
 * zone before the first call.
 */
#include "engine/policy/qv_schedule_recurrence.h"
#include "tests/support/qv_schedule_test_zone.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace vl::schedule {
namespace {

using namespace vl::qv::engine;

using test::ZoneScope;

// A UTC time value.
std::int64_t At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    // timegm reads the fields as UTC whatever zone a test has set, so expected values stay fixed
    // inside a ZoneScope. The C structure counts years from 1900 and months from 0, hence the two
    // subtractions.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(::timegm(&tm));
}

// Seconds after local midnight, 10 * 3600. The expected times of most rows follow from it.
constexpr std::uint32_t kTen = 36000;  // 10:00

// The default start in 2000 lies long before the 2024 references, so the first run is over and the
// plain recurrence is tested. A weekly or monthly rule is still incomplete here: the weekday stays
// -1 and the monthly kind 0 until a builder below sets them.
VLSchedule Rule(std::int32_t recurrence, std::int64_t start = At(2000, 1, 1), std::uint32_t offset = kTen) {
    VLSchedule s;
    s.m_nStartDate = start;
    s.m_nTimeOffset = offset;
    s.m_nRecurrence = recurrence;
    return s;
}
VLSchedule Weekly(std::int32_t day, std::int64_t start = At(2000, 1, 1)) {
    VLSchedule s = Rule(ScheduleRecurrenceWeekly, start);
    s.m_nWeeklyDay = day;
    return s;
}
// The day is stored unchecked, so 0 and 32 reach ComputeNextRun, which has to refuse them itself.
VLSchedule MonthlyDay(std::uint32_t day, std::int64_t start = At(2000, 1, 1)) {
    VLSchedule s = Rule(ScheduleRecurrenceMonthly, start);
    s.m_nMonthlyRecurrence = ScheduleMonthlyByDay;
    s.m_nMonthlyDay = day;
    return s;
}
// Ordinal 5 means the last such weekday of the month, not a fifth one: Ordinal(5, 5) is the last
// Friday. Values outside 1 to 5 and 0 to 6 are stored as given.
VLSchedule Ordinal(std::int32_t ordinal, std::int32_t weekday, std::int64_t start = At(2000, 1, 1)) {
    VLSchedule s = Rule(ScheduleRecurrenceMonthly, start);
    s.m_nMonthlyRecurrence = ScheduleMonthlyByOrdinal;
    s.m_nMonthlyOrdinal = ordinal;
    s.m_nMonthlyOrdinalDay = weekday;
    return s;
}

// One table row. On failure the computation must also clear its out value, so a row with result 14
// has 0 as its next run.
struct Case {
    const char* name;
    VLSchedule rule;
    std::int64_t reference;
    VLResult result;
    std::int64_t next;  // 0 on failure
};

// Makes a failed comparison readable. Zero is printed as a bare 0 because it stands for "no run"
// here, not for the first second of 1970.
std::string Describe(std::int64_t t) {
    if (t == 0) return "0";
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

void RunTable(const Case* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        // A marker no row expects. If a failing call left the out value untouched instead of
        // writing 0, the second comparison would show it.
        std::int64_t next = -12345;
        const VLResult r = c.rule.ComputeNextRun(c.reference, next);
        // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the case name tells
        // which row it was.
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(next, c.next) << c.name << ": got " << Describe(next) << ", want " << Describe(c.next);
    }
}

TEST(VLScheduleTest, ComputeNextRunEdgeCasesInUTC) {
    // With UTC as the local zone, wall-clock time and time value agree, so the rows can be read
    // without any shift.
    ZoneScope zone("UTC");
    const std::int64_t onceStart = At(2024, 1, 15);
    const std::int64_t onceRun = At(2024, 1, 15, 10);
    // A start date after the reference: the rule has not run yet, and the search begins at the
    // start date. A weekly Wednesday rule gives January 5, while a Saturday rule gives January 1,
    // the start date itself.
    const std::int64_t future = At(2022, 1, 1);  // a Saturday
    const std::int64_t before = At(2021, 6, 1, 12);
    VLSchedule ordinalBad = Ordinal(7, 2);
    VLSchedule weekdayBad = Ordinal(2, 9);
    // Built as a complete by-day rule first, so the monthly kind is the one thing wrong with it.
    VLSchedule monthlyKind3 = MonthlyDay(15);
    monthlyKind3.m_nMonthlyRecurrence = 3;
    VLSchedule monthlyKind0 = MonthlyDay(15);
    monthlyKind0.m_nMonthlyRecurrence = 0;
    VLSchedule ordinalZero = Ordinal(0, 2);
    VLSchedule ordinalDayUnset = Ordinal(2, -1);

    // A pending first run may equal the reference: once, asked at 10:00, gives 10:00, while daily,
    // long since started, gives the next day. Hourly runs fall on the full hour after the first
    // run, so an offset of 10:15 and a reference of 10:30 give 11:00. Day 31 falls back to a
    // shorter month's last day when the search steps on from a run, January 31 to February 29, but
    // from April 10 the answer is May 31, not April 30.
    const Case cases[] = {
        {"once, one second before", Rule(ScheduleRecurrenceOnce, onceStart), onceRun - 1, 0, onceRun},
        {"once, at the run", Rule(ScheduleRecurrenceOnce, onceStart), onceRun, 0, onceRun},
        {"once, one second after", Rule(ScheduleRecurrenceOnce, onceStart), onceRun + 1, 14, 0},
        {"daily 09:00", Rule(ScheduleRecurrenceDaily), At(2024, 1, 15, 9), 0, At(2024, 1, 15, 10)},
        {"daily at 10:00", Rule(ScheduleRecurrenceDaily), At(2024, 1, 15, 10), 0, At(2024, 1, 16, 10)},
        {"daily 23:59:59 at year end", Rule(ScheduleRecurrenceDaily), At(2024, 12, 31, 23, 59, 59), 0,
         At(2025, 1, 1, 10)},
        {"hourly 10:30", Rule(ScheduleRecurrenceHourly), At(2024, 1, 15, 10, 30), 0, At(2024, 1, 15, 11)},
        {"hourly 23:30", Rule(ScheduleRecurrenceHourly), At(2024, 1, 15, 23, 30), 0, At(2024, 1, 16, 0)},
        {"hourly at 10:15 offset", Rule(ScheduleRecurrenceHourly, At(2000, 1, 1), 36900),
         At(2024, 1, 15, 10, 30), 0, At(2024, 1, 15, 11)},
        {"weekly Wed, Wed 09:00", Weekly(3), At(2024, 1, 3, 9), 0, At(2024, 1, 3, 10)},
        {"weekly Wed, Wed 12:00", Weekly(3), At(2024, 1, 3, 12), 0, At(2024, 1, 10, 10)},
        {"weekly Wed, Thu", Weekly(3), At(2024, 1, 4, 9), 0, At(2024, 1, 10, 10)},
        {"weekly Sat, Tue", Weekly(6), At(2024, 1, 2, 11), 0, At(2024, 1, 6, 10)},
        {"day 15, 15th 09:00", MonthlyDay(15), At(2024, 1, 15, 9), 0, At(2024, 1, 15, 10)},
        {"day 15, 15th 10:00", MonthlyDay(15), At(2024, 1, 15, 10), 0, At(2024, 2, 15, 10)},
        {"day 15, Dec 16", MonthlyDay(15), At(2024, 12, 16, 9), 0, At(2025, 1, 15, 10)},
        {"day 31, Jan 31", MonthlyDay(31), At(2024, 1, 31, 11), 0, At(2024, 2, 29, 10)},
        {"day 31, Feb 29", MonthlyDay(31), At(2024, 2, 29, 11), 0, At(2024, 3, 31, 10)},
        {"day 31, Mar 31", MonthlyDay(31), At(2024, 3, 31, 11), 0, At(2024, 4, 30, 10)},
        {"day 31, Apr 30", MonthlyDay(31), At(2024, 4, 30, 11), 0, At(2024, 5, 31, 10)},
        {"day 31, Dec 31", MonthlyDay(31), At(2024, 12, 31, 11), 0, At(2025, 1, 31, 10)},
        {"day 31, Apr 10", MonthlyDay(31), At(2024, 4, 10, 9), 0, At(2024, 5, 31, 10)},
        {"day 30, Feb 10 2023", MonthlyDay(30), At(2023, 2, 10, 9), 0, At(2023, 3, 30, 10)},
        {"day 30, Jan 30 2023 after", MonthlyDay(30), At(2023, 1, 30, 11), 0, At(2023, 2, 28, 10)},
        {"2nd Tue, Jan 2", Ordinal(2, 2), At(2024, 1, 2, 9), 0, At(2024, 1, 9, 10)},
        {"2nd Tue, Jan 9 after", Ordinal(2, 2), At(2024, 1, 9, 11), 0, At(2024, 2, 13, 10)},
        {"2nd Tue, Jan 12", Ordinal(2, 2), At(2024, 1, 12, 9), 0, At(2024, 2, 13, 10)},
        {"1st Sat, Jan 20", Ordinal(1, 6), At(2024, 1, 20, 9), 0, At(2024, 2, 3, 10)},
        {"1st Sat, Jan 6 09:00", Ordinal(1, 6), At(2024, 1, 6, 9), 0, At(2024, 1, 6, 10)},
        {"last Fri, Mar 20", Ordinal(5, 5), At(2024, 3, 20, 9), 0, At(2024, 3, 29, 10)},
        {"last Fri, Mar 22 before", Ordinal(5, 5), At(2024, 3, 22, 9), 0, At(2024, 3, 29, 10)},
        {"last Fri, Mar 22 after", Ordinal(5, 5), At(2024, 3, 22, 11), 0, At(2024, 3, 29, 10)},
        {"last Fri, Mar 26", Ordinal(5, 5), At(2024, 3, 26, 9), 0, At(2024, 3, 29, 10)},
        {"last Fri, Mar 29 after", Ordinal(5, 5), At(2024, 3, 29, 11), 0, At(2024, 4, 26, 10)},
        {"last Fri, Jan 22", Ordinal(5, 5), At(2024, 1, 22, 9), 0, At(2024, 1, 26, 10)},
        {"last Fri, Jan 26 after", Ordinal(5, 5), At(2024, 1, 26, 11), 0, At(2024, 2, 23, 10)},
        {"pending daily", Rule(ScheduleRecurrenceDaily, future), before, 0, At(2022, 1, 1, 10)},
        {"pending hourly", Rule(ScheduleRecurrenceHourly, future), before, 0, At(2022, 1, 1, 10)},
        {"pending weekly Wed", Weekly(3, future), before, 0, At(2022, 1, 5, 10)},
        {"pending weekly Sat", Weekly(6, future), before, 0, At(2022, 1, 1, 10)},
        {"pending day 15", MonthlyDay(15, future), before, 0, At(2022, 1, 15, 10)},
        {"pending day 1", MonthlyDay(1, future), before, 0, At(2022, 1, 1, 10)},
        {"pending 2nd Tue", Ordinal(2, 2, future), before, 0, At(2022, 1, 11, 10)},
        {"pending 1st Sat", Ordinal(1, 6, future), before, 0, At(2022, 1, 1, 10)},
        {"no rule", VLSchedule(), At(2024, 1, 1), 14, 0},
        {"weekly without day", Weekly(-1), At(2024, 1, 1), 14, 0},
        {"weekly day 7", Weekly(7), At(2024, 1, 1), 14, 0},
        {"negative reference", Rule(ScheduleRecurrenceDaily), -1, 14, 0},
        {"recurrence 6", Rule(6), At(2024, 1, 1), 14, 0},
        {"monthly kind 0", monthlyKind0, At(2024, 1, 1), 14, 0},
        {"monthly kind 3", monthlyKind3, At(2024, 1, 1), 14, 0},
        {"monthly day 0", MonthlyDay(0), At(2024, 1, 1), 14, 0},
        {"monthly day 32", MonthlyDay(32), At(2024, 1, 1), 14, 0},
        {"ordinal 0", ordinalZero, At(2024, 1, 1), 14, 0},
        {"ordinal day -1", ordinalDayUnset, At(2024, 1, 1), 14, 0},
        // Values that could never qualify end at once instead of walking on.
        {"ordinal 7", ordinalBad, At(2024, 1, 1), 14, 0},
        {"ordinal weekday 9", weekdayBad, At(2024, 1, 1), 14, 0},
    };
    RunTable(cases, std::size(cases));
}

// Every monthly and weekly rule, stepped run by run over four years, hits
// exactly the expected calendar days and never stands still.
TEST(VLScheduleTest, SuccessiveRunsFollowTheCalendar) {
    ZoneScope zone("UTC");
    // The check is a plain function pointer, so the lambdas in the table must not capture
    // anything.
    struct Walk {
        VLSchedule rule;
        bool (*expect)(const std::tm&);
    };
    // The fourth weekday of a month has three earlier ones before it, which puts it on day 22 to
    // 28. The Wednesday check rests on that range.
    const Walk walks[] = {
        {MonthlyDay(31),
         [](const std::tm& tm) {
             std::tm next = tm;
             // timegm also normalises the structure it is given: January 32 becomes February 1, so
             // day 1 afterwards proves that the run was on the last day of its month.
             next.tm_mday += 1;
             ::timegm(&next);
             return next.tm_mday == 1;  // last day of its month
         }},
        {Ordinal(5, 0),
         [](const std::tm& tm) {
             std::tm next = tm;
             // One week later must be in another month, or the Sunday was not the last. January 28
             // plus 7 becomes February 4; January 21 plus 7 is still January.
             next.tm_mday += 7;
             ::timegm(&next);
             return tm.tm_wday == 0 && next.tm_mon != tm.tm_mon;
         }},
        {Ordinal(4, 3),
         [](const std::tm& tm) { return tm.tm_wday == 3 && tm.tm_mday >= 22 && tm.tm_mday <= 28; }},
        {Weekly(1), [](const std::tm& tm) { return tm.tm_wday == 1; }},
    };
    for (const Walk& w : walks) {
        std::int64_t t = At(2023, 1, 1);
        int months = 0, lastMonth = -1;
        // The weekly rule needs the most steps, about 210 for four years, so 300 leaves room while
        // still ending the loop if a rule advances too slowly.
        for (int i = 0; i < 300 && t < At(2027, 1, 1); ++i) {
            std::int64_t next = 0;
            ASSERT_EQ(w.rule.ComputeNextRun(t, next), 0);
            // The run becomes the next reference, so it has to be strictly later. ASSERT stops
            // here because further steps from a stuck time would say nothing new.
            ASSERT_GT(next, t);
            const std::time_t tt = static_cast<std::time_t>(next);
            std::tm tm{};
            ::gmtime_r(&tt, &tm);
            EXPECT_TRUE(w.expect(tm)) << Describe(next);
            EXPECT_EQ(tm.tm_hour, 10);
            // Counts changes of month, so several weekly runs in one month count once. The initial
            // -1 matches no month and makes the first run count.
            if (tm.tm_mon != lastMonth) ++months;
            lastMonth = tm.tm_mon;
            t = next;
        }
        EXPECT_GE(months, 48);  // no month skipped
    }
}

// Central European rules: summer time from the last Sunday of March (02:00
// -> 03:00) to the last Sunday of October (03:00 -> 02:00); in 2024 those are
// March 31 and October 27.
TEST(VLScheduleTest, DaylightSavingChanges) {
    // The rule string itself carries the change dates, and its sign counts westward, so -1 means
    // one hour ahead of UTC. A 10:00 local run is therefore 09:00 UTC in winter and 08:00 UTC in
    // summer.
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // On March 31 local midnight is 23:00 UTC of the day before; 36000 seconds later it is 09:00
    // UTC, or 11:00 summer time. On October 27 midnight is 22:00 UTC, which gives 08:00 UTC, or
    // 09:00 winter time. A daily reference on the change day before the run gets 10:00 by the wall
    // clock instead: 07:00 UTC gives 08:00 UTC in spring and 09:00 UTC in autumn. In autumn the
    // hour from 02:00 occurs twice, and the hourly rule runs in both.
    const Case cases[] = {
        // First runs: the time offset is local wall-clock time.
        {"first run in winter", Rule(ScheduleRecurrenceOnce, At(2024, 1, 1)), At(2023, 12, 1), 0,
         At(2024, 1, 1, 9)},
        {"first run in summer", Rule(ScheduleRecurrenceOnce, At(2024, 7, 1)), At(2024, 6, 1), 0,
         At(2024, 7, 1, 8)},
        {"daily in summer, before", Rule(ScheduleRecurrenceDaily), At(2024, 7, 10, 7), 0, At(2024, 7, 10, 8)},
        {"daily in summer, at", Rule(ScheduleRecurrenceDaily), At(2024, 7, 10, 8), 0, At(2024, 7, 11, 8)},
        // Midnight plus the offset in plain seconds: on the change day the
        // wall-clock run moves by the size of the change.
        {"daily into spring day", Rule(ScheduleRecurrenceDaily), At(2024, 3, 30, 9), 0, At(2024, 3, 31, 9)},
        {"daily spring day, moved run", Rule(ScheduleRecurrenceDaily), At(2024, 3, 31, 9), 0,
         At(2024, 4, 1, 8)},
        {"daily spring day, early", Rule(ScheduleRecurrenceDaily), At(2024, 3, 31, 7), 0, At(2024, 3, 31, 8)},
        {"daily spring day, at 10:00", Rule(ScheduleRecurrenceDaily), At(2024, 3, 31, 8), 0,
         At(2024, 4, 1, 8)},
        {"daily into autumn day", Rule(ScheduleRecurrenceDaily), At(2024, 10, 26, 8), 0, At(2024, 10, 27, 8)},
        // The moved run is that day's run: no second one at 10:00.
        {"daily autumn day, moved run", Rule(ScheduleRecurrenceDaily), At(2024, 10, 27, 8), 0,
         At(2024, 10, 28, 9)},
        {"daily autumn day, early", Rule(ScheduleRecurrenceDaily), At(2024, 10, 27, 7), 0,
         At(2024, 10, 27, 9)},
        {"weekly Sun, autumn moved run", Weekly(0), At(2024, 10, 27, 8), 0, At(2024, 11, 3, 9)},
        {"last Sun, spring day early", Ordinal(5, 0), At(2024, 3, 31, 7), 0, At(2024, 3, 31, 9)},
        {"last Sun, into autumn day", Ordinal(5, 0), At(2024, 10, 1), 0, At(2024, 10, 27, 8)},
        // Never a "next" run at the reference time itself.
        {"last Sun, autumn moved run", Ordinal(5, 0), At(2024, 10, 27, 8), 0, At(2024, 11, 24, 9)},
        {"day 27, autumn moved run", MonthlyDay(27), At(2024, 10, 27, 8), 0, At(2024, 11, 27, 9)},
        // Hourly follows the local hours through both changes.
        {"hourly 01:30 CET, spring", Rule(ScheduleRecurrenceHourly), At(2024, 3, 31, 0, 30), 0,
         At(2024, 3, 31, 1)},
        {"hourly 03:30 CEST, spring", Rule(ScheduleRecurrenceHourly), At(2024, 3, 31, 1, 30), 0,
         At(2024, 3, 31, 2)},
        {"hourly 02:30 CEST, autumn", Rule(ScheduleRecurrenceHourly), At(2024, 10, 27, 0, 30), 0,
         At(2024, 10, 27, 1)},
        {"hourly 02:30 CET, autumn", Rule(ScheduleRecurrenceHourly), At(2024, 10, 27, 1, 30), 0,
         At(2024, 10, 27, 2)},
    };
    RunTable(cases, std::size(cases));
}

}  // namespace
}  // namespace vl::schedule
