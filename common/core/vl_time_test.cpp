/*
 * Checks the time functions against fixed points: time stamps parsed and formatted in UTC,
 * broken-down times, local offsets under chosen zones, the clocks and the calendar arithmetic.
 * Expected values are written out as numbers, so an error shared by a function and its inverse
 * still shows. The zone test changes TZ for the whole process, and its fixture saves the variable
 * before the test and puts it back afterwards.
 */
#include "common/core/vl_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vl {
namespace {

TEST(TimeStampTest, ParseTable) {
    const struct {
        const char16_t* text;
        std::int64_t expected;
    } cases[] = {
        {u"20240131235959", 1706745599},
        {u"2024:01:31:23:59:59", 1706745599},
        {u"1970:01:01:00:00:00", 0},
        {u"19700101000000", 0},
        {u"2024-01-31 23:59:59", -1},  // separators must be colons
        {u"20240031235959", -1},       // month 00
        {u"20240100235959", -1},       // day 00
        {u"18991231235959", -1},       // year below 1900
        {u"19691231235959", -1},       // before 1970
        {u"202401312359590", -1},      // 15 characters
        {u"2024013123595", -1},        // 13 characters
        {u"2024013123595x", -1},
        {u"", -1},
        {u"20240131236000", 1706745600},  // minute 60 rolls into the next hour
        {u"20241301000000", 1735689600},  // month 13 is January of the next year
        {u"30001231235959", kMaxTimeValue},
        {u"30010101000000", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, ParseTimeStamp(c.text)) << WStringToUTF8(c.text);
}

TEST(TimeStampTest, FormatTable) {
    EXPECT_EQ(u"1970:01:01:00:00:00", FormatTimeStamp(0));
    EXPECT_EQ(u"2024:01:31:23:59:59", FormatTimeStamp(1706745599));
    EXPECT_EQ(u"", FormatTimeStamp(-1));
    // kMaxTimeValue is the last second of year 3000, so one more second is already out of range.
    EXPECT_EQ(u"", FormatTimeStamp(kMaxTimeValue + 1));
    EXPECT_EQ(u"", FormatTimeUTC(0, u""));
    EXPECT_EQ(u"1970", FormatTimeUTC(0, u"%Y"));
    // Output longer than 2048 characters gives an empty text.
    EXPECT_EQ(u"", FormatTimeUTC(0, VLStringWCHAR(2100, u'x')));
    EXPECT_EQ(VLStringWCHAR(2000, u'x'), FormatTimeUTC(0, VLStringWCHAR(2000, u'x')));
    // The round trip covers a leap day (951782400 is 2000-02-29) and a time that does not fit in a
    // signed 32-bit number (4102444800 is 2100-01-01).
    for (std::int64_t t : {0LL, 951782400LL, 1706745599LL, 4102444800LL})
        EXPECT_EQ(t, ParseTimeStamp(FormatTimeStamp(t)));
}

TEST(TimeStampTest, BrokenDownTime) {
    std::tm tm{};
    EXPECT_EQ(0, GmTime(tm, 951782400));  // 2000-02-29
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 1 stand for February 2000.
    EXPECT_EQ(100, tm.tm_year);
    EXPECT_EQ(1, tm.tm_mon);
    EXPECT_EQ(29, tm.tm_mday);
    EXPECT_NE(0, GmTime(tm, -5));
    // A refused time must also clear the structure; otherwise the 29 of the call before would
    // still be here.
    EXPECT_EQ(0, tm.tm_mday);
}

// Runs with TZ switched; the zone's state is shared by the process, so the
// previous value is restored afterwards.
class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // An unset TZ differs from an empty one, so the flag records which of the two TearDown has
        // to restore.
        m_hadTZ = tz != nullptr;
        // The text is copied because a later setenv may invalidate the pointer that getenv
        // returned.
        if (m_hadTZ) m_oldTZ = tz;
    }
    void TearDown() override {
        if (m_hadTZ) {
            ::setenv("TZ", m_oldTZ.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    bool m_hadTZ = false;
    std::string m_oldTZ;
};

TEST_F(TimeZoneTest, OffsetsFromTheZoneDatabase) {
    ASSERT_TRUE(InitTimeZoneLock());
    ::setenv("TZ", "UTC", 1);
    // No tzset follows the setenv calls in this test, so the functions have to pick up the new
    // zone themselves.
    EXPECT_EQ(0, GetLocalTimeOffset(false));
    EXPECT_FALSE(IsDaylightTime(1719835200));
    EXPECT_EQ(1719835200, UTCToLocalTime(1719835200));

    // POSIX rule: standard UTC+1, daylight UTC+2 from the last Sunday of March
    // to the last Sunday of October.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // A POSIX zone text counts hours west of Greenwich as positive, so CET-1 lies one hour east,
    // 3600 seconds.
    EXPECT_EQ(3600, GetLocalTimeOffset(false));
    EXPECT_EQ(3600, GetDaylightOffset());
    EXPECT_EQ(7200, GetLocalTimeOffset(true));
    EXPECT_TRUE(IsDaylightTime(1719835200));   // 2024-07-01 12:00 UTC
    EXPECT_FALSE(IsDaylightTime(1704110400));  // 2024-01-01 12:00 UTC
    EXPECT_EQ(1719835200 + 7200, UTCToLocalTime(1719835200));
    EXPECT_EQ(1704110400 + 3600, UTCToLocalTime(1704110400));
    std::tm tm{};
    EXPECT_EQ(0, LocalTime(tm, 1719835200));
    // 12:00 UTC plus the two hours of summer time.
    EXPECT_EQ(14, tm.tm_hour);

    // Southern hemisphere, half-hour daylight shift (Lord Howe style rule).
    ::setenv("TZ", "LHST-10:30LHDT-11,M10.1.0,M4.1.0", 1);
    EXPECT_EQ(37800, GetLocalTimeOffset(false));
    // From 10:30 to 11:00 is 1800 seconds, so a daylight shift assumed to be one hour would fail
    // here.
    EXPECT_EQ(1800, GetDaylightOffset());
}

TEST(TimeTest, ClocksAndSeed) {
    const std::int64_t now = GetTime();
    const std::uint64_t ms = GetTimeMilliseconds();
    EXPECT_GT(now, 1700000000);
    // The seconds are read first; the extra 1000 ms tolerates a small difference between the two
    // clocks.
    EXPECT_LE(static_cast<std::uint64_t>(now) * 1000, ms + 1000);
    SeedRandom();
    SeedRandom();
    EXPECT_TRUE(GetRandomNumberLock().IsInitialized());
}

TEST(CalendarTest, DayNumbersLeapYearsAndMonthLengths) {
    struct Case {
        std::int64_t year;
        unsigned month, day;
        std::int64_t days;
    };
    // Each row is checked in both directions. The negative day counts catch a division that rounds
    // toward zero, and the two rows of 2000 lie on either side of the end of a leap February.
    const Case cases[] = {
        {1970, 1, 1, 0},     {1969, 12, 31, -1},    {2000, 2, 29, 11016},
        {2000, 3, 1, 11017}, {1601, 1, 1, -134774}, {3000, 12, 31, 376564},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
        std::int64_t y = 0;
        unsigned m = 0, d = 0;
        CivilFromDays(c.days, y, m, d);
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(m, c.month);
        EXPECT_EQ(d, c.day);
    }
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_EQ(DaysInMonth(2024, 2), 29u);
    EXPECT_EQ(DaysInMonth(2100, 2), 28u);
    EXPECT_EQ(DaysInMonth(2023, 4), 30u);
    EXPECT_EQ(DaysInMonth(2023, 12), 31u);
}

}  // namespace
}  // namespace vl
