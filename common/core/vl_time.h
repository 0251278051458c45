// Current time, UTC time stamps, the local-time offset with daylight saving
// (read from the tz database through tm_gmtoff), and the process-wide
// time-zone and random-number locks.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"

namespace vl {

// Time values are signed seconds since 1970-01-01 UTC; -1 means no valid time.
// Broken-down times are accepted from 1970 to the end of year 3000.
inline constexpr std::int64_t kMaxTimeValue = 32535215999;

std::int64_t GetTime();
std::uint64_t GetTimeMilliseconds();

// Empty text for an empty format, a time out of range or output beyond 2048
// characters.
VLStringWCHAR FormatTimeUTC(std::int64_t t, const VLStringWCHAR& format);
// "%Y:%m:%d:%H:%M:%S" in UTC.
VLStringWCHAR FormatTimeStamp(std::int64_t t);
// YYYYMMDDHHMMSS or YYYY:MM:DD:HH:MM:SS in UTC; -1 for anything else, a year
// below 1900, month or day 0, or a time before 1970.
std::int64_t ParseTimeStamp(const VLStringWCHAR& text);

VLResult GmTime(std::tm& out, std::int64_t t);
VLResult LocalTime(std::tm& out, std::int64_t t);
std::int64_t UTCToLocalTime(std::int64_t t);
// Seconds to add to UTC for local standard time (plus the daylight offset
// when the flag is set). 0 when the time-zone lock is unavailable.
std::int32_t GetLocalTimeOffset(bool daylight);
// Seconds daylight saving adds (3600 where the zone has none).
std::int32_t GetDaylightOffset();
bool IsDaylightTime(std::int64_t t);

// The lock that serialises every use of the C library's time-zone state;
// true when it is ready. Safe to call at any time (built on first use).
bool InitTimeZoneLock();
// The lock under which the C library's random generator is seeded and used.
CCritSec& GetRandomNumberLock();
// Seeds the generator with the current time once per process.
void SeedRandom();

// Proleptic Gregorian calendar arithmetic, valid for any year (months 1-12).
// Days since 1970-01-01 of a date, and the date of such a day count.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);
bool IsLeapYear(std::int64_t year);
unsigned DaysInMonth(std::int64_t year, unsigned month);

}  // namespace vl
