// The watchdogs' proxy re-logon schedule: an attempt whenever the time is
// past the last attempt plus the delay; each consecutive failure adds 300 s
// to the delay, up to 2400 s (attempts at once, then after 5, 10, 15 ...
// minutes, at most every 40); the next-attempt notice at most once a minute.
// Time is passed in (seconds), so the callers' clocks are their own.
#pragma once

#include <cstdint>

namespace vl {

class VLRelogonSchedule {
public:
    static constexpr std::int64_t kStep = 300;
    static constexpr std::int64_t kCeiling = 2400;
    static constexpr std::int64_t kNoticeInterval = 60;

    void Reset() { *this = VLRelogonSchedule(); }
    bool IsDue(std::int64_t nNow) const { return nNow > m_nLastAttempt + m_nDelay; }
    void Attempt(std::int64_t nNow) { m_nLastAttempt = nNow; }
    void Failed();
    // True (and the notice time taken) when a notice may be written now.
    bool TakeNotice(std::int64_t nNow);
    std::int64_t NextAttempt() const { return m_nLastAttempt + m_nDelay; }
    std::uint32_t Failures() const { return m_nFailures; }
    std::int64_t Delay() const { return m_nDelay; }

private:
    std::int64_t m_nLastAttempt = 0;
    std::int64_t m_nDelay = 0;
    std::uint32_t m_nFailures = 0;
    std::int64_t m_nLastNotice = 0;
};

}  // namespace vl
