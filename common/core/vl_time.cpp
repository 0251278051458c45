/*
 * Converts seconds since 1970 to calendar fields and text and back, works out the local zone's
 * offsets, and turns dates into day numbers by arithmetic alone. Conversions to fields and from
 * text accept times from 0 to kMaxTimeValue; a refused one gives a cleared tm, an empty string or
 * -1. Code that consults the local zone takes one process-wide lock, because tzset and localtime_r
 * work on zone data shared by the whole process. A second lock covers seeding the C library's
 * random numbers.
 */
#include "common/core/vl_time.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>

namespace vl {

namespace {

// A process-wide lock, initialised when first used; its own initialised
// state is the "ready" flag.
struct ProcessLock {
    CCritSec section;
    ProcessLock() { section.Init(); }
};

// A function-local static is built once, on the first call, even with several threads calling or
// during static initialisation elsewhere.
CCritSec& TimeZone() {
    static ProcessLock lock;
    return lock.section;
}

bool InRange(std::int64_t t) {
    return t >= 0 && t <= kMaxTimeValue;
}

// The defaults stand when no sample succeeds; the one-hour bias also stays for a zone without
// daylight time.
struct ZoneOffsets {
    std::int32_t standard = 0;  // seconds east of UTC, standard time
    std::int32_t daylightBias = 3600;
};

// Standard offset and daylight bias of the current zone, sampled over the
// coming year (caller holds the time-zone lock).
ZoneOffsets ReadZoneOffsets() {
    ::tzset();
    const std::time_t now = std::time(nullptr);
    bool haveStandard = false, haveDaylight = false;
    long standard = 0, daylight = 0;
    // Looks at up to 13 points 30 days apart, day 0 to day 360, and stops once both kinds are
    // seen. A zone at 3600 in winter and 7200 in summer gives standard 3600 and bias 3600.
    for (int month = 0; month < 13 && !(haveStandard && haveDaylight); ++month) {
        const std::time_t t = now + static_cast<std::time_t>(month) * 30 * 86400;
        std::tm tm{};
        if (::localtime_r(&t, &tm) == nullptr) continue;
        if (tm.tm_isdst > 0) {
            if (!haveDaylight) daylight = tm.tm_gmtoff;
            haveDaylight = true;
        } else {
            if (!haveStandard) standard = tm.tm_gmtoff;
            haveStandard = true;
        }
    }
    ZoneOffsets z;
    if (haveStandard) {
        z.standard = static_cast<std::int32_t>(standard);
        if (haveDaylight) z.daylightBias = static_cast<std::int32_t>(daylight - standard);
    } else if (haveDaylight) {
        // Only daylight samples were found, so a one-hour shift is assumed: 7200 gives 3600.
        z.standard = static_cast<std::int32_t>(daylight - 3600);
    }
    return z;
}

std::u16string FromWide(const std::wstring& w) {
    std::u16string out;
    out.reserve(w.size());
    for (wchar_t c : w) out.push_back(static_cast<char16_t>(c));
    return out;
}

}  // namespace

std::int64_t GetTime() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Follows the system clock, so the value can jump when the clock is set; it is not meant for
// measuring intervals.
std::uint64_t GetTimeMilliseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

VLResult GmTime(std::tm& out, std::int64_t t) {
    // Cleared before the range check, so a refused time leaves no old fields behind.
    out = std::tm{};
    if (!InRange(t)) return TranslateOSStatus(OSStatusErrno, EINVAL);
    const std::time_t tt = static_cast<std::time_t>(t);
    if (::gmtime_r(&tt, &out) == nullptr) {
        out = std::tm{};
        return TranslateOSStatus(OSStatusErrno, EINVAL);
    }
    return VLR_SUCCESS;
}

VLResult LocalTime(std::tm& out, std::int64_t t) {
    out = std::tm{};
    if (!InRange(t)) return TranslateOSStatus(OSStatusErrno, EINVAL);
    const std::time_t tt = static_cast<std::time_t>(t);
    CCritSecLock scope(TimeZone());
    if (::localtime_r(&tt, &out) == nullptr) {
        out = std::tm{};
        return TranslateOSStatus(OSStatusErrno, EINVAL);
    }
    return VLR_SUCCESS;
}

VLStringWCHAR FormatTimeUTC(std::int64_t t, const VLStringWCHAR& format) {
    if (format.empty()) return VLStringWCHAR();
    std::tm tm{};
    if (GmTime(tm, t) != VLR_SUCCESS) return VLStringWCHAR();
    std::wstring wideFormat;
    wideFormat.reserve(format.size());
    for (char16_t c : format) wideFormat.push_back(static_cast<wchar_t>(c));
    // wcsftime returns 0 when the text does not fit, so the buffer grows from 128 to 2048
    // characters in steps of 64. An empty result also returns 0 and ends as an empty string after
    // the last size.
    for (std::size_t size = 128; size <= 2048; size += 64) {
        std::wstring buffer(size + 1, L'\0');
        const std::size_t n = std::wcsftime(buffer.data(), size + 1, wideFormat.c_str(), &tm);
        if (n > 0) {
            buffer.resize(n);
            return FromWide(buffer);
        }
    }
    return VLStringWCHAR();
}

// Time 0 gives "1970:01:01:00:00:00", the 19-character form that ParseTimeStamp reads back.
VLStringWCHAR FormatTimeStamp(std::int64_t t) {
    return FormatTimeUTC(t, u"%Y:%m:%d:%H:%M:%S");
}

// Reads 14 characters without separators or 19 with colons, as UTC: "19700102000000" gives 86400.
std::int64_t ParseTimeStamp(const VLStringWCHAR& text) {
    struct Field {
        std::size_t offset, length;
    };
    const Field* fields = nullptr;
    static const Field kCompact[6] = {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}};
    static const Field kColons[6] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    if (text.size() == 14) {
        fields = kCompact;
    } else if (text.size() == 19) {
        for (std::size_t colon : {4, 7, 10, 13, 16})
            if (text[colon] != u':') return -1;
        fields = kColons;
    } else {
        return -1;
    }
    std::int32_t values[6];
    for (int i = 0; i < 6; ++i) {
        const VLStringWCHAR part = text.substr(fields[i].offset, fields[i].length);
        if (!IsValidLong(part)) return -1;
        values[i] = WStringToLong(part);
    }
    if (values[0] < 1900 || values[1] <= 0 || values[2] == 0) return -1;
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = values[0] - 1900;
    tm.tm_mon = values[1] - 1;
    tm.tm_mday = values[2];
    tm.tm_hour = values[3];
    tm.tm_min = values[4];
    tm.tm_sec = values[5];
    tm.tm_isdst = 0;
    // timegm returns -1 both on failure and for the second before 1970, so errno must be cleared
    // first to tell them apart. The range check then refuses that second and earlier times.
    errno = 0;
    const std::time_t t = ::timegm(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0) return -1;
    if (!InRange(static_cast<std::int64_t>(t))) return -1;
    return static_cast<std::int64_t>(t);
}

std::int32_t GetLocalTimeOffset(bool daylight) {
    CCritSecLock scope(TimeZone());
    if (!scope.Entered()) return 0;
    // The zone is read anew on each call, so a changed TZ setting is picked up.
    const ZoneOffsets z = ReadZoneOffsets();
    return z.standard + (daylight ? z.daylightBias : 0);
}

std::int32_t GetDaylightOffset() {
    CCritSecLock scope(TimeZone());
    if (!scope.Entered()) return 0;
    return ReadZoneOffsets().daylightBias;
}

bool IsDaylightTime(std::int64_t t) {
    CCritSecLock scope(TimeZone());
    if (!scope.Entered()) return false;
    ::tzset();
    std::tm tm{};
    const std::time_t tt = static_cast<std::time_t>(t);
    if (!InRange(t) || ::localtime_r(&tt, &tm) == nullptr) return false;
    // A negative tm_isdst means unknown and counts as standard time.
    return tm.tm_isdst >= 1;
}

// The daylight choice is made for t itself, the offset comes from the coming year's samples. The
// lock is taken twice in turn, not held across both calls.
std::int64_t UTCToLocalTime(std::int64_t t) {
    return t + GetLocalTimeOffset(IsDaylightTime(t));
}

// The first call also builds the lock, so calling this early shows whether it could be
// initialised.
bool InitTimeZoneLock() {
    return TimeZone().IsInitialized();
}

CCritSec& GetRandomNumberLock() {
    static ProcessLock lock;
    return lock.section;
}

void SeedRandom() {
    static std::once_flag once;
    // Concurrent callers wait here until the first one is done, and later calls leave the sequence
    // alone.
    std::call_once(once, [] {
        CCritSec& lock = GetRandomNumberLock();
        if (!lock.Enter()) return;
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        lock.Leave();
    });
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last: January and February belong to the year before.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    // Division rounds toward zero, so 399 is subtracted first for negative years: year -1 falls in
    // era -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    // March becomes month 0 and February 11; the unsigned sum wraps to the right value for -3.
    // April, month 1, gives (153 + 2) / 5 = 31 days before it.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 is year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, by the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. Day 0 has doe 135080: (135080 - 92 + 3 - 0)
    // / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the following calendar year: 369 + 1600 + 1 = 1970.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

bool IsLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table unchecked. February has 29 days in 2000 but
// 28 in 1900.
unsigned DaysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace vl
