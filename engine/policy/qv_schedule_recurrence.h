// A schedule's recurrence rule and the computation of its next run time.
//
// Time values are signed seconds since 1970-01-01 UTC. The start date is the
// time value of that date's 00:00 UTC; the time of day and every calendar unit
// (day, week, month) are local wall-clock time of the machine's zone.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"

namespace vl::qv::engine {

// What the Recurrence field of a schedule holds.
enum ScheduleRecurrence : std::int32_t {
    ScheduleRecurrenceNone = 0,
    ScheduleRecurrenceOnce = 1,
    ScheduleRecurrenceDaily = 2,
    ScheduleRecurrenceWeekly = 3,
    ScheduleRecurrenceMonthly = 4,
    ScheduleRecurrenceHourly = 5,
};

// Kinds of a monthly rule, and the ordinal that means "last".
inline constexpr std::int32_t ScheduleMonthlyByDay = 1;
inline constexpr std::int32_t ScheduleMonthlyByOrdinal = 2;
inline constexpr std::int32_t ScheduleOrdinalLast = 5;

}  // namespace vl::qv::engine

namespace vl::schedule {

// The rule itself has no lock: the record that owns it serialises access.
class VLSchedule {
public:
    VLSchedule() = default;
    VLSchedule(const VLSchedule&) = default;
    VLSchedule& operator=(const VLSchedule&) = default;
    virtual ~VLSchedule() = default;

    // The first run after (or, while the first run is pending, at) the
    // reference time. The out value is 0 unless the result is 0. 14 when the
    // rule is incomplete or there is no further run; a failing local-time
    // conversion gives its translated C-library error.
    VLResult ComputeNextRun(std::int64_t nReference, std::int64_t& nNextRun) const;

    std::int64_t m_nStartDate = 0;           // 00:00 UTC of the start date
    std::uint32_t m_nTimeOffset = 0;         // seconds after local midnight
    std::int32_t m_nRecurrence = 0;          // vl::qv::engine::ScheduleRecurrence
    std::int32_t m_nWeeklyDay = -1;          // 0 Sunday .. 6 Saturday
    std::int32_t m_nMonthlyRecurrence = 0;   // 1 by day, 2 by ordinal weekday
    std::uint32_t m_nMonthlyDay = 1;         // 1 .. 31
    std::int32_t m_nMonthlyOrdinal = 0;      // 1 .. 4, 5 last
    std::int32_t m_nMonthlyOrdinalDay = -1;  // 0 Sunday .. 6 Saturday
};

}  // namespace vl::schedule
