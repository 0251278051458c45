#include "engine/policy/qv_schedule_recurrence.h"

#include <cerrno>
#include <ctime>

#include "common/core/vl_time.h"

namespace vl::schedule {

namespace {

using namespace vl::qv::engine;

constexpr std::int64_t kSecondsPerDay = 86400;

// A local calendar date (month 1..12). Calendar steps (next day, seven days
// on, next month) are plain date arithmetic; only midnights go through the
// zone.
struct CivilDay {
    std::int64_t year = 1970;
    std::int32_t month = 1;
    std::int32_t day = 1;
};

// Days since 1970-01-01 of a day, and back.
std::int64_t DayNumber(const CivilDay& c) {
    return vl::DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
}

CivilDay DayOf(std::int64_t n) {
    CivilDay c;
    unsigned m = 1, d = 1;
    vl::CivilFromDays(n, c.year, m, d);
    c.month = static_cast<std::int32_t>(m);
    c.day = static_cast<std::int32_t>(d);
    return c;
}

CivilDay AddDays(const CivilDay& c, std::int64_t n) {
    return DayOf(DayNumber(c) + n);
}

// 0 Sunday .. 6 Saturday; 1970-01-01 was a Thursday.
std::int32_t Weekday(const CivilDay& c) {
    const std::int64_t w = (DayNumber(c) + 4) % 7;
    return static_cast<std::int32_t>(w < 0 ? w + 7 : w);
}

std::int32_t MonthDays(std::int64_t year, std::int32_t month) {
    return static_cast<std::int32_t>(vl::DaysInMonth(year, static_cast<unsigned>(month)));
}

// The occurrence of a day's weekday within its month matches the ordinal
// (1-4), or the day is that weekday's last in the month (5).
bool QualifiesOrdinal(const CivilDay& c, std::int32_t ordinal, std::int32_t weekday) {
    if (Weekday(c) != weekday) return false;
    if (ordinal == ScheduleOrdinalLast) return c.day + 7 > MonthDays(c.year, c.month);
    return (c.day + 6) / 7 == ordinal;
}

// Seconds to add to a UTC time value for the local wall clock at that time.
std::int64_t LocalOffset(std::int64_t t) {
    return GetLocalTimeOffset(IsDaylightTime(t));
}

// The time value of a local broken-down time (mktime; -1 is a valid second,
// so only errno tells a failure).
VLResult MakeLocalTime(std::tm& tm, std::int64_t& t) {
    errno = 0;
    const std::time_t v = std::mktime(&tm);
    if (v == static_cast<std::time_t>(-1) && errno != 0) return TranslateOSStatus(OSStatusErrno, errno);
    t = static_cast<std::int64_t>(v);
    return VLR_SUCCESS;
}

// The time value of local 00:00:00 of a day, the zone deciding whether
// daylight saving applies.
VLResult LocalMidnight(const CivilDay& c, std::int64_t& t) {
    t = 0;
    std::tm tm{};
    tm.tm_year = static_cast<int>(c.year - 1900);
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_isdst = -1;
    return MakeLocalTime(tm, t);
}

// Midnight of a day plus the time offset as plain seconds: on a day whose
// daylight-saving change lies before the run time, the wall-clock run time
// moves by the size of the change.
VLResult RunOnDay(const CivilDay& c, std::uint32_t offset, std::int64_t& run) {
    std::int64_t midnight = 0;
    const VLResult r = LocalMidnight(c, midnight);
    run = VLSucceeded(r) ? midnight + offset : 0;
    return VLSucceeded(r) ? VLR_SUCCESS : r;
}

// Every time value the zone functions accept, with room for the offsets.
constexpr bool InComputableRange(std::int64_t t) {
    return t > -kMaxTimeValue && t < kMaxTimeValue;
}

}  // namespace

VLResult VLSchedule::ComputeNextRun(std::int64_t nReference, std::int64_t& nNextRun) const {
    nNextRun = 0;
    if (nReference < 0) return VLR_INVALID_PARAMETER;
    // A start date outside the calendar's range cannot be reckoned with.
    if (!InComputableRange(m_nStartDate)) return VLR_INVALID_PARAMETER;

    const std::int64_t nOffset = m_nTimeOffset;
    const std::int64_t nFirstLocal = m_nStartDate + nOffset;
    const std::int64_t nFirst = nFirstLocal - LocalOffset(nFirstLocal);
    const bool bPending = nReference < nFirst;
    const std::int64_t nBase = bPending ? nFirst : nReference;

    // The conversion refuses time values beyond the calendar's range, before
    // any arithmetic on them.
    std::tm tm{};
    VLResult r = LocalTime(tm, nBase);
    if (VLFailed(r)) return r;
    const std::int64_t nSinceMidnight = (nBase + LocalOffset(nBase)) % kSecondsPerDay;
    CivilDay today;
    today.year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    today.month = tm.tm_mon + 1;
    today.day = tm.tm_mday;
    const std::int32_t nWeekday = tm.tm_wday;

    // Today's run is still ahead when the local clock has not reached the time
    // offset, and the run reckoned from midnight (as the previous computation
    // placed it) has not passed either. The second test only matters on a day
    // with a daylight-saving change: without it a run that the change moved
    // earlier would be followed by a second run the same day, or by a "next"
    // run at the reference time itself.
    std::int64_t nTodaysRun = 0;
    auto todayAhead = [&](bool& bAhead) -> VLResult {
        bAhead = false;
        if (nSinceMidnight >= nOffset) return VLR_SUCCESS;
        const VLResult m = RunOnDay(today, m_nTimeOffset, nTodaysRun);
        if (VLFailed(m)) return m;
        bAhead = nTodaysRun > nBase;
        return VLR_SUCCESS;
    };

    std::int64_t nRun = 0;
    bool bAhead = false;
    switch (m_nRecurrence) {
        case ScheduleRecurrenceOnce:
            if (nBase > nFirst) return VLR_INVALID_PARAMETER;
            nRun = nFirst;
            break;

        case ScheduleRecurrenceHourly: {
            if (bPending) {
                nRun = nFirst;
                break;
            }
            std::tm hour = tm;
            hour.tm_hour += 1;
            hour.tm_min = 0;
            hour.tm_sec = 0;
            // tm_isdst keeps what the conversion produced.
            if (VLFailed(r = MakeLocalTime(hour, nRun))) return r;
            break;
        }

        case ScheduleRecurrenceDaily:
            if (bPending) {
                nRun = nFirst;
                break;
            }
            if (VLFailed(r = todayAhead(bAhead))) return r;
            if (bAhead) {
                nRun = nBase - nSinceMidnight + nOffset;
                break;
            }
            if (VLFailed(r = RunOnDay(AddDays(today, 1), m_nTimeOffset, nRun))) return r;
            break;

        case ScheduleRecurrenceWeekly: {
            if (m_nWeeklyDay < 0 || m_nWeeklyDay > 6) return VLR_INVALID_PARAMETER;
            if (nWeekday == m_nWeeklyDay) {
                if (bPending) {
                    nRun = nFirst;
                    break;
                }
                if (VLFailed(r = todayAhead(bAhead))) return r;
                if (bAhead) {
                    nRun = nBase - nSinceMidnight + nOffset;
                    break;
                }
                if (VLFailed(r = RunOnDay(AddDays(today, 7), m_nTimeOffset, nRun))) return r;
                break;
            }
            const std::int32_t nAhead = (m_nWeeklyDay - nWeekday + 7) % 7;
            if (VLFailed(r = RunOnDay(AddDays(today, nAhead), m_nTimeOffset, nRun))) return r;
            break;
        }

        case ScheduleRecurrenceMonthly:
            if (m_nMonthlyRecurrence == ScheduleMonthlyByDay) {
                if (m_nMonthlyDay == 0 || m_nMonthlyDay > 31) return VLR_INVALID_PARAMETER;
                const std::int32_t nDay = static_cast<std::int32_t>(m_nMonthlyDay);
                bool bNextMonth = false;
                if (today.day == nDay) {
                    if (bPending) {
                        nRun = nFirst;
                        break;
                    }
                    if (VLFailed(r = todayAhead(bAhead))) return r;
                    if (bAhead) {
                        nRun = nBase - nSinceMidnight + nOffset;
                        break;
                    }
                    bNextMonth = true;
                } else if (today.day > nDay) {
                    bNextMonth = true;
                } else if (nDay > MonthDays(today.year, today.month)) {
                    // This month lacks the day: the next month has it (every month
                    // shorter than 31 days is followed by one of 31).
                    bNextMonth = true;
                }
                CivilDay target = today;
                if (bNextMonth) {
                    target.month = today.month == 12 ? 1 : today.month + 1;
                    target.year = today.month == 12 ? today.year + 1 : today.year;
                }
                const std::int32_t nLast = MonthDays(target.year, target.month);
                target.day = nDay > nLast ? nLast : nDay;
                if (VLFailed(r = RunOnDay(target, m_nTimeOffset, nRun))) return r;
                break;
            }
            if (m_nMonthlyRecurrence == ScheduleMonthlyByOrdinal) {
                if (m_nMonthlyOrdinal == 0 || m_nMonthlyOrdinalDay == -1) return VLR_INVALID_PARAMETER;
                // Outside these ranges no day ever qualifies and the walk below
                // would not end.
                if (m_nMonthlyOrdinal < 1 || m_nMonthlyOrdinal > ScheduleOrdinalLast ||
                    m_nMonthlyOrdinalDay < 0 || m_nMonthlyOrdinalDay > 6)
                    return VLR_INVALID_PARAMETER;
                if (QualifiesOrdinal(today, m_nMonthlyOrdinal, m_nMonthlyOrdinalDay)) {
                    if (bPending) {
                        nRun = nFirst;
                        break;
                    }
                    if (VLFailed(r = todayAhead(bAhead))) return r;
                    if (bAhead) {
                        nRun = nTodaysRun;
                        break;
                    }
                }
                std::int32_t nAhead = (m_nMonthlyOrdinalDay - nWeekday + 7) % 7;
                if (nAhead == 0) nAhead = 7;
                CivilDay day = AddDays(today, nAhead);
                while (!QualifiesOrdinal(day, m_nMonthlyOrdinal, m_nMonthlyOrdinalDay)) day = AddDays(day, 7);
                if (VLFailed(r = RunOnDay(day, m_nTimeOffset, nRun))) return r;
                break;
            }
            return VLR_INVALID_PARAMETER;

        default:
            return VLR_INVALID_PARAMETER;
    }
    nNextRun = nRun;
    return VLR_SUCCESS;
}

}  // namespace vl::schedule
