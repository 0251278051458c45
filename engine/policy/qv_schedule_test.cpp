/*
 * Tests the schedule record around the recurrence rule: its setters and validity check, its XML
 * and database-row forms, the list, the readable rule text, the stored next run, and copying. Fill
 * gives a record values that differ from the initial ones, and ExpectSameFields compares two
 * records after a round trip or a copy. LockIsFree asks from a second thread whether an operation
 * has given the record's lock back. The final test assigns two records to each other concurrently.
 */
#include "engine/policy/qv_schedule.h"
#include "tests/support/qv_schedule_test_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>

namespace vl::qv::engine {
namespace {

// Start dates are accepted only as whole multiples of this.
constexpr std::int64_t kDay = 86400;

// A UTC time value.
std::int64_t At(int y, int mo, int d, int h = 0) {
    // timegm takes the fields as UTC, so the result does not depend on the zone of the machine
    // that runs the tests.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    return static_cast<std::int64_t>(::timegm(&tm));
}

// True when another thread can take the schedule's lock (it is not left held).
bool LockIsFree(QVSchedule& s) {
    // The async policy forces a real second thread. A deferred call would run in the calling
    // thread, where a lock that its holder may take again would look free even while held. Waiting
    // for the result also keeps the reference to the schedule valid for as long as the lambda
    // runs.
    return std::async(std::launch::async,
                      [&s] {
                          // Returns without Unlock on failure, since the lock was not obtained.
                          if (!s.TryLock()) return false;
                          s.Unlock();
                          return true;
                      })
        .get();
}

// Every field set away from its initial value.
void Fill(QVSchedule& s) {
    // The ASSERT macros leave a function by a plain return, so Fill must return void. Together the
    // values describe the last Monday of each month at 10:00.
    ASSERT_TRUE(s.SetID(12));
    ASSERT_TRUE(s.SetPolicyID(34));
    ASSERT_TRUE(s.SetSystem(true));
    ASSERT_TRUE(s.SetEnabled(true));
    ASSERT_TRUE(s.SetStartDate(At(2024, 1, 15)));
    ASSERT_TRUE(s.SetTimeOffset(36000));
    ASSERT_TRUE(s.SetRecurrence(ScheduleRecurrenceMonthly));
    // The weekday here and the monthly day below play no part in an ordinal rule. They are set so
    // that a lost field shows up in the round-trip and copy tests.
    ASSERT_TRUE(s.SetWeeklyDay(3));
    ASSERT_TRUE(s.SetMonthlyRecurrence(ScheduleMonthlyByOrdinal));
    ASSERT_TRUE(s.SetMonthlyDay(31));
    ASSERT_TRUE(s.SetMonthlyOrdinal(5));
    ASSERT_TRUE(s.SetMonthlyOrdinalDay(1));
    ASSERT_TRUE(s.SetCommand(500007));
    // January 29, 2024 is the last Monday of that month, so the stored run agrees with the rule.
    ASSERT_TRUE(s.SetNextRun(At(2024, 1, 29, 10)));
    // Quotes and angle brackets here, and the ampersand and the accented letter in the
    // description, exercise XML escaping and the conversion to UTF-8.
    ASSERT_TRUE(s.SetParamData(u"<Policy id=\"34\"/>"));
    ASSERT_TRUE(s.SetDescription(u"Sales & \u00C9quipe"));
    ASSERT_TRUE(s.SetUserGUID(u"{6F1B2C3D-0000-4000-8000-00000000ABCD}"));
    ASSERT_TRUE(s.SetUserFDN(u"CN=Admin,CN=Users,DC=example,DC=com"));
}

// Takes the records by non-const reference and reads them through their getters. A mismatch is
// reported without stopping, so one call can show several differing fields.
void ExpectSameFields(QVSchedule& a, QVSchedule& b) {
    EXPECT_EQ(a.GetID(), b.GetID());
    EXPECT_EQ(a.GetPolicyID(), b.GetPolicyID());
    EXPECT_EQ(a.IsSystem(), b.IsSystem());
    EXPECT_EQ(a.IsEnabled(), b.IsEnabled());
    EXPECT_EQ(a.GetStartDate(), b.GetStartDate());
    EXPECT_EQ(a.GetTimeOffset(), b.GetTimeOffset());
    EXPECT_EQ(a.GetWeeklyDay(), b.GetWeeklyDay());
    EXPECT_EQ(a.GetMonthlyRecurrence(), b.GetMonthlyRecurrence());
    EXPECT_EQ(a.GetMonthlyDay(), b.GetMonthlyDay());
    EXPECT_EQ(a.GetMonthlyOrdinal(), b.GetMonthlyOrdinal());
    EXPECT_EQ(a.GetMonthlyOrdinalDay(), b.GetMonthlyOrdinalDay());
    EXPECT_EQ(a.GetCommand(), b.GetCommand());
    EXPECT_EQ(a.GetNextRun(), b.GetNextRun());
    EXPECT_EQ(a.GetParamData(), b.GetParamData());
    EXPECT_EQ(a.GetDescription(), b.GetDescription());
    EXPECT_EQ(a.GetUserGUID(), b.GetUserGUID());
    EXPECT_EQ(a.GetUserFDN(), b.GetUserFDN());
}

TEST(QVScheduleTest, InitialValuesAndValidity) {
    QVSchedule s;
    EXPECT_EQ(s.GetID(), -1);
    EXPECT_EQ(s.GetPolicyID(), -1);
    EXPECT_FALSE(s.IsEnabled());
    EXPECT_FALSE(s.IsSystem());
    EXPECT_EQ(s.GetStartDate(), 0);
    EXPECT_EQ(s.GetWeeklyDay(), -1);
    EXPECT_EQ(s.GetMonthlyDay(), 1u);
    EXPECT_EQ(s.GetMonthlyOrdinalDay(), -1);
    EXPECT_EQ(s.GetNextRun(), 0);
    EXPECT_FALSE(s.IsValid());
    // A fresh record has no recurrence and is invalid; daily needs no further field, so this one
    // setter is enough.
    ASSERT_TRUE(s.SetRecurrence(ScheduleRecurrenceDaily));
    EXPECT_TRUE(s.IsValid());

    struct Rule {
        std::int32_t recurrence, weekly, monthlyKind, ordinal, ordinalDay;
        bool valid;
    };
    // The columns are recurrence, weekday, monthly kind, ordinal, ordinal weekday and the expected
    // answer. Weekly needs a weekday from 0 to 6. By-day monthly is valid here because the monthly
    // day starts at 1. The ordinal kind needs an ordinal from 1 to 5 and a weekday from 0 to 6, so
    // 5 with 6 passes while 6 with 0 and 1 with 7 fail.
    const Rule rules[] = {
        {1, -1, 0, 0, -1, true},  {5, -1, 0, 0, -1, true}, {0, -1, 0, 0, -1, false}, {6, -1, 0, 0, -1, false},
        {3, -1, 0, 0, -1, false}, {3, 0, 0, 0, -1, true},  {3, 6, 0, 0, -1, true},   {3, 7, 0, 0, -1, false},
        {4, -1, 0, 0, -1, false}, {4, -1, 1, 0, -1, true}, {4, -1, 3, 0, -1, false}, {4, -1, 2, 1, 0, true},
        {4, -1, 2, 5, 6, true},   {4, -1, 2, 0, 0, false}, {4, -1, 2, 6, 0, false},  {4, -1, 2, 1, 7, false},
        {4, -1, 2, 1, -1, false},
    };
    for (const Rule& r : rules) {
        // A new record for each row keeps values of an earlier row from leaking into the next.
        QVSchedule x;
        x.SetRecurrence(r.recurrence);
        x.SetWeeklyDay(r.weekly);
        x.SetMonthlyRecurrence(r.monthlyKind);
        x.SetMonthlyOrdinal(r.ordinal);
        x.SetMonthlyOrdinalDay(r.ordinalDay);
        EXPECT_EQ(x.IsValid(), r.valid) << r.recurrence << "/" << r.weekly << "/" << r.monthlyKind << "/"
                                        << r.ordinal << "/" << r.ordinalDay;
    }
}

TEST(QVScheduleTest, SettersRefuseBadValues) {
    QVSchedule s;
    EXPECT_TRUE(s.SetStartDate(kDay * 19000));
    // One second past midnight is no start date. The refusal must leave the earlier value in
    // place, which the next line checks.
    EXPECT_FALSE(s.SetStartDate(kDay * 19000 + 1));
    EXPECT_EQ(s.GetStartDate(), kDay * 19000);
    EXPECT_TRUE(s.SetStartDate(-kDay));  // a negative remainder is no positive one

    // 86399 is 23:59:59, the last second of a day; 86400 would already be the next midnight.
    EXPECT_TRUE(s.SetTimeOffset(86399));
    EXPECT_FALSE(s.SetTimeOffset(86400));
    // The largest unsigned value, which is also what -1 turns into when it is converted to this
    // type.
    EXPECT_FALSE(s.SetTimeOffset(0xFFFFFFFFu));
    EXPECT_EQ(s.GetTimeOffset(), 86399u);

    EXPECT_TRUE(s.SetMonthlyDay(31));
    EXPECT_FALSE(s.SetMonthlyDay(0));
    EXPECT_FALSE(s.SetMonthlyDay(32));
    EXPECT_EQ(s.GetMonthlyDay(), 31u);
}

// The document as written to a file or handed to a scheduler command.
TEST(QVScheduleTest, XMLGoldenBytes) {
    QVSchedule s;
    Fill(s);
    std::string doc;
    ASSERT_EQ(s.SaveToXMLDocument(doc), 0);
    // The whole text is compared, so element order, tabs, line ends and the final line break are
    // all fixed. 1705276800 is midnight of January 15, 2024, and 1706522400 is January 29 at
    // 10:00. In the description, the letter q ends the hexadecimal escape; a following letter from
    // a to f would be read as part of it.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<Schedule>\r\n"
        "\t<ID>12</ID>\r\n"
        "\t<PolicyID>34</PolicyID>\r\n"
        "\t<System>1</System>\r\n"
        "\t<Enabled>1</Enabled>\r\n"
        "\t<StartDate>1705276800</StartDate>\r\n"
        "\t<TimeOffset>36000</TimeOffset>\r\n"
        "\t<Recurrence>4</Recurrence>\r\n"
        "\t<WeeklyDay>3</WeeklyDay>\r\n"
        "\t<MonthlyRecurrence>2</MonthlyRecurrence>\r\n"
        "\t<MonthlyDay>31</MonthlyDay>\r\n"
        "\t<MonthlyOrdinal>5</MonthlyOrdinal>\r\n"
        "\t<MonthlyOrdinalDay>1</MonthlyOrdinalDay>\r\n"
        "\t<Command>500007</Command>\r\n"
        "\t<NextRun>1706522400</NextRun>\r\n"
        "\t<ParamData>&lt;Policy id=&quot;34&quot;/&gt;</ParamData>\r\n"
        "\t<Description>Sales &amp; \xC3\x89quipe</Description>\r\n"
        "\t<UserGUID>{6F1B2C3D-0000-4000-8000-00000000ABCD}</UserGUID>\r\n"
        "\t<UserFDN>CN=Admin,CN=Users,DC=example,DC=com</UserFDN>\r\n"
        "</Schedule>\r\n";
    EXPECT_EQ(doc, expected);

    // A fresh record: negative ids signed, empty texts as empty elements.
    QVSchedule fresh;
    fresh.SetRecurrence(ScheduleRecurrenceDaily);
    VLStringWCHAR text;
    ASSERT_EQ(fresh.SaveToXML(text, 0, XMLLayoutFragment), 0);
    // Searching for both lines together also checks that they are adjacent and indented by one
    // tab.
    EXPECT_NE(text.find(u"\t<ID>-1</ID>\r\n\t<PolicyID>-1</PolicyID>\r\n"), VLStringWCHAR::npos);
    EXPECT_NE(
        text.find(u"\t<ParamData/>\r\n\t<Description/>\r\n\t<UserGUID/>\r\n\t<UserFDN/>\r\n</Schedule>"),
        VLStringWCHAR::npos);
    EXPECT_TRUE(LockIsFree(fresh));
}

TEST(QVScheduleTest, XMLRoundTripAndMissingElements) {
    QVSchedule s;
    Fill(s);
    VLStringWCHAR text;
    ASSERT_EQ(s.SaveToXML(text, 0, XMLLayoutFragment), 0);
    QVSchedule back;
    ASSERT_EQ(back.LoadFromXML(text), 0);
    ExpectSameFields(s, back);
    // Compared with the literal as well, because two empty texts would also count as equal above.
    EXPECT_EQ(back.GetUserFDN(), u"CN=Admin,CN=Users,DC=example,DC=com");

    // Time values are written unsigned; a date before 1970 comes back intact.
    ASSERT_TRUE(s.SetStartDate(-kDay));
    ASSERT_EQ(s.SaveToXML(text, 0, XMLLayoutFragment), 0);
    // The number is 2 to the power of 64 minus 86400, the unsigned form of -86400. Reading it back
    // must restore the sign, and the result is still a whole day.
    EXPECT_NE(text.find(u"<StartDate>18446744073709465216</StartDate>"), VLStringWCHAR::npos);
    ASSERT_EQ(back.LoadFromXML(text), 0);
    EXPECT_EQ(back.GetStartDate(), -kDay);

    // Missing elements: Enabled defaults to true, the others to their row
    // defaults.
    QVSchedule minimal;
    // Daily needs no other field, so a document with this single element is enough to load.
    ASSERT_EQ(minimal.LoadFromXML(u"<Schedule><Recurrence>2</Recurrence></Schedule>"), 0);
    // A fresh record is disabled, so this true value comes from loading and not from the
    // constructor.
    EXPECT_TRUE(minimal.IsEnabled());
    EXPECT_FALSE(minimal.IsSystem());
    EXPECT_EQ(minimal.GetID(), -1);
    EXPECT_EQ(minimal.GetPolicyID(), -1);
    EXPECT_EQ(minimal.GetWeeklyDay(), -1);
    // Differs from a fresh record, where the monthly day is 1. A daily rule does not use the
    // field, so the record still loads.
    EXPECT_EQ(minimal.GetMonthlyDay(), 0u);
    EXPECT_EQ(minimal.GetMonthlyOrdinalDay(), -1);
    EXPECT_EQ(minimal.GetRecurrence(), ScheduleRecurrenceDaily);

    // Weekly without a weekday is refused, and the lock is released.
    QVSchedule weekly;
    // The missing weekday reads as -1, outside 0 to 6. The failing path has to give the lock back
    // too, or the next user of the record would wait on it.
    EXPECT_EQ(weekly.LoadFromXML(u"<Schedule><Recurrence>3</Recurrence></Schedule>"), 45);
    EXPECT_TRUE(LockIsFree(weekly));
    // So are a start date that is not a whole day and a missing document.
    QVSchedule odd;
    // 86401 is one day and one second.
    EXPECT_EQ(odd.LoadFromXML(u"<Schedule><Recurrence>2</Recurrence><StartDate>86401</StartDate></Schedule>"),
              45);
    EXPECT_EQ(QVSchedule().LoadFromXML(u"<Other/>"), 45);
}

TEST(QVScheduleTest, ListSkipsInvalidItemsAndKeepsOrder) {
    QVSchedule a, b;
    Fill(a);
    b.SetID(7);
    b.SetRecurrence(ScheduleRecurrenceHourly);
    QVScheduleList list;
    ASSERT_TRUE(list.Add(a));
    ASSERT_TRUE(list.Add(b));
    VLStringWCHAR text;
    ASSERT_EQ(list.SaveToXML(text, 0, XMLLayoutFragment), 0);
    // rfind with position 0 can match only at the very beginning, so this tests a prefix: the
    // fragment starts with the list element and no XML declaration.
    ASSERT_EQ(text.rfind(u"<Schedules>\r\n\t<Schedule>\r\n\t\t<ID>12</ID>", 0), 0u);

    // An invalid item in the middle is skipped.
    const std::size_t second = text.find(u"\t<Schedule>", 20);
    // The first item begins at position 13, after the 11 characters of the list element and the
    // line break. Searching from 20 passes it and finds the start of the second item.
    ASSERT_NE(second, VLStringWCHAR::npos);
    // Weekly without a weekday, the same rule that a single record refuses with 45. Placed between
    // two good items, it shows that loading goes on after a bad one.
    text.insert(second, u"\t<Schedule><Recurrence>3</Recurrence></Schedule>\r\n");
    QVScheduleList back;
    back.LoadFromXML(text);
    // Three items were in the text; the two valid ones remain, in their original order.
    ASSERT_EQ(back.GetCount(), 2u);
    QVSchedule x, y;
    ASSERT_TRUE(back.GetAt(0, x));
    ASSERT_TRUE(back.GetAt(1, y));
    ExpectSameFields(a, x);
    EXPECT_EQ(y.GetID(), 7);
    EXPECT_EQ(y.GetRecurrence(), ScheduleRecurrenceHourly);

    QVScheduleList none;
    // Filled first, so that the count of 0 below proves that a failed load also drops the earlier
    // items.
    none.Add(a);
    EXPECT_NE(none.LoadFromXML(u"<Other/>"), 0);
    EXPECT_EQ(none.GetCount(), 0u);
}

TEST(QVScheduleTest, RecurrenceTexts) {
    struct Text {
        std::int32_t recurrence, weekly, monthlyKind, ordinal, ordinalDay;
        const char16_t* text;
    };
    // The text comes from the fields as they are, without a validity check: ordinal 6 gives an
    // empty word, which leaves two spaces in "The  Monday". A weekly rule with weekday 7 gets no
    // text at all.
    const Text texts[] = {
        {2, -1, 0, 0, -1, u"Daily"},
        {5, -1, 0, 0, -1, u"Hourly"},
        {3, 0, 0, 0, -1, u"Every Sunday"},
        {3, 3, 0, 0, -1, u"Every Wednesday"},
        {3, 6, 0, 0, -1, u"Every Saturday"},
        {4, -1, 1, 0, -1, u"Day 17 of every month"},
        {4, -1, 2, 1, 0, u"The first Sunday of every month"},
        {4, -1, 2, 4, 4, u"The fourth Thursday of every month"},
        {4, -1, 2, 5, 1, u"The last Monday of every month"},
        {4, -1, 2, 6, 1, u"The  Monday of every month"},
        {4, -1, 2, 2, 7, u"The second  of every month"},
        // Left unchanged.
        {1, -1, 0, 0, -1, u"(unchanged)"},
        {0, -1, 0, 0, -1, u"(unchanged)"},
        {3, 7, 0, 0, -1, u"(unchanged)"},
        {4, -1, 3, 0, -1, u"(unchanged)"},
    };
    for (const Text& t : texts) {
        QVSchedule s;
        s.SetRecurrence(t.recurrence);
        s.SetWeeklyDay(t.weekly);
        s.SetMonthlyRecurrence(t.monthlyKind);
        // Set for every row but visible only in the by-day one, which shows that the other forms
        // ignore it.
        s.SetMonthlyDay(17);
        s.SetMonthlyOrdinal(t.ordinal);
        s.SetMonthlyOrdinalDay(t.ordinalDay);
        // A recognisable start value tells a text left alone from one that was emptied. The call
        // returns 0 in both kinds of row.
        VLStringWCHAR text = u"(unchanged)";
        EXPECT_EQ(s.GetRecurrenceText(text), 0);
        EXPECT_EQ(text, t.text) << t.recurrence << "/" << t.weekly << "/" << t.monthlyKind;
    }
}

TEST(QVScheduleTest, LoadFromRow) {
    // Every column arrives as text, numbers included. The next run, 1705658400, is Friday, January
    // 19, 2024 at 10:00, which fits weekday 5 and the offset of 36000.
    vl::sql::SQLRow row = {
        {u"id", u"41"},
        {u"enabled", u"1"},
        {u"system", u"0"},
        {u"start_date", u"1705276800"},
        {u"time_offset", u"36000"},
        {u"recurrence", u"3"},
        {u"weekly_day", u"5"},
        {u"monthly_recurrence", u"0"},
        {u"monthly_day", u"12"},
        {u"monthly_ordinal", u"0"},
        {u"monthly_ordinal_day", u"-1"},
        {u"next_run", u"1705658400"},
        {u"command", u"500007"},
        {u"param_data", u"p"},
        {u"description", u"d"},
        {u"user_guid", u"g"},
        {u"policy_id", u"-1"},
        {u"in_progress", u"0"},
    };
    QVSchedule s;
    EXPECT_TRUE(s.LoadFromRow(row));
    EXPECT_EQ(s.GetID(), 41);
    EXPECT_TRUE(s.IsEnabled());
    EXPECT_FALSE(s.IsSystem());
    EXPECT_EQ(s.GetStartDate(), 1705276800);
    EXPECT_EQ(s.GetTimeOffset(), 36000u);
    EXPECT_EQ(s.GetRecurrence(), 3);
    EXPECT_EQ(s.GetWeeklyDay(), 5);
    EXPECT_EQ(s.GetMonthlyDay(), 12u);
    EXPECT_EQ(s.GetMonthlyOrdinalDay(), -1);
    EXPECT_EQ(s.GetNextRun(), 1705658400);
    EXPECT_EQ(s.GetCommand(), 500007);
    EXPECT_EQ(s.GetParamData(), u"p");
    EXPECT_EQ(s.GetDescription(), u"d");
    EXPECT_EQ(s.GetUserGUID(), u"g");
    EXPECT_EQ(s.GetPolicyID(), -1);

    // Refused values keep the fields as they were; the answer is IsValid.
    vl::sql::SQLRow bad = {{u"recurrence", u"2"},      {u"start_date", u"1705276801"},
                           {u"time_offset", u"90000"}, {u"monthly_day", u"0"},
                           {u"enabled", u"7"},         {u"policy_id", u"99"}};
    QVSchedule fresh;
    // The start date is one second off midnight, the offset is longer than a day and the day is 0.
    // All three are refused, yet the row counts as loaded because a daily rule is valid without
    // them.
    EXPECT_TRUE(fresh.LoadFromRow(bad));
    EXPECT_EQ(fresh.GetStartDate(), 0);
    EXPECT_EQ(fresh.GetTimeOffset(), 0u);
    EXPECT_EQ(fresh.GetMonthlyDay(), 1u);
    // 7 is not refused: it reads as true.
    EXPECT_TRUE(fresh.IsEnabled());
    EXPECT_EQ(fresh.GetID(), 0);  // a missing column reads as 0
    // A good value in the same row is still taken over after others were refused.
    EXPECT_EQ(fresh.GetPolicyID(), 99);

    // A missing weekday column reads as 0 (Sunday); a weekday out of range
    // makes the row invalid.
    QVSchedule sunday;
    // Unlike XML, where a missing weekday gives -1 and the weekly rule is refused, a row without
    // the column yields a valid Sunday rule.
    EXPECT_TRUE(sunday.LoadFromRow({{u"recurrence", u"3"}}));
    EXPECT_EQ(sunday.GetWeeklyDay(), 0);
    QVSchedule weekly;
    EXPECT_FALSE(weekly.LoadFromRow({{u"recurrence", u"3"}, {u"weekly_day", u"9"}}));
}

TEST(QVScheduleTest, CalculateNextRunAndCopies) {
    {
        // Limited to this block, so the copy checks below run outside the UTC setting.
        vl::schedule::test::ZoneScope zone("UTC");

        QVSchedule once;
        once.SetRecurrence(ScheduleRecurrenceOnce);
        once.SetStartDate(At(2024, 1, 15));
        once.SetTimeOffset(36000);
        // A stale value, so that the checks below show it being replaced by a computed run and
        // later cleared.
        once.SetNextRun(123);
        std::int64_t next = -1;
        EXPECT_EQ(once.GetNextRunAfter(At(2024, 1, 1), next), 0);
        EXPECT_EQ(next, At(2024, 1, 15, 10));
        EXPECT_TRUE(once.CalculateNextRun(At(2024, 1, 1)));
        EXPECT_EQ(once.GetNextRun(), At(2024, 1, 15, 10));
        // The single run at 10:00 is over by 11:00. The call then reports false and resets the
        // stored run to 0, and GetNextRunAfter gives 14 for the same reference.
        EXPECT_FALSE(once.CalculateNextRun(At(2024, 1, 15, 11)));
        EXPECT_EQ(once.GetNextRun(), 0);
        EXPECT_EQ(once.GetNextRunAfter(At(2024, 1, 15, 11), next), 14);
        EXPECT_EQ(next, 0);

        QVSchedule daily;
        daily.SetRecurrence(ScheduleRecurrenceDaily);
        daily.SetTimeOffset(36000);
        // The start date is still 0, in 1970, so the first run is long past. At noon the 10:00 run
        // of that day is over too, which leaves the next day.
        EXPECT_TRUE(daily.CalculateNextRun(At(2024, 1, 15, 12)));
        EXPECT_EQ(daily.GetNextRun(), At(2024, 1, 16, 10));
    }

    // Copies carry every field, the XML-only UserFDN included, and the rule.
    QVSchedule s;
    Fill(s);
    QVSchedule copy(s);
    ExpectSameFields(s, copy);
    QVSchedule assigned;
    EXPECT_TRUE(assigned.Assign(s));
    ExpectSameFields(s, assigned);
    VLStringWCHAR t1, t2;
    // The text is built from the recurrence and its ordinal fields, so equal texts show that the
    // copy holds the same rule.
    s.GetRecurrenceText(t1);
    copy.GetRecurrenceText(t2);
    EXPECT_EQ(t1, u"The last Monday of every month");
    EXPECT_EQ(t2, t1);
    // Copying has to release the lock of the source as well as that of the new record.
    EXPECT_TRUE(LockIsFree(s));
    EXPECT_TRUE(LockIsFree(copy));
}

// Two schedules assigned to each other from two threads at once finish.
TEST(QVScheduleTest, CrossAssignDoesNotDeadlock) {
    QVSchedule a, b;
    Fill(a);
    b.SetRecurrence(ScheduleRecurrenceHourly);
    // The two loops assign in opposite directions. If each call held its own record's lock while
    // waiting for the other's, both threads could wait for each other forever; many rounds make
    // that overlap likely.
    auto f1 = std::async(std::launch::async, [&] {
        for (int i = 0; i < 2000; ++i) a.Assign(b);
    });
    auto f2 = std::async(std::launch::async, [&] {
        for (int i = 0; i < 2000; ++i) b.Assign(a);
    });
    // With the async policy the status cannot be deferred, so ready means that the loop has run to
    // its end.
    ASSERT_EQ(f1.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace vl::qv::engine
