// The watchdog's small rules that need no workers: the proxy logon schedule,
// the salt mask of its lines and the table of controls.
#pragma once

#include <cstdint>

#include "common/core/vl_string.h"

namespace vl::qv::event_monitor {

// When the watchdog tries the proxy logon again: at once, then after 5, 10,
// 15 ... minutes, at most every 40 minutes, until an attempt succeeds.
class ProxyLogonSchedule {
public:
    static constexpr std::int64_t kStepSeconds = 300;
    static constexpr std::int64_t kMaxDelaySeconds = 2400;
    static constexpr std::int64_t kLineIntervalSeconds = 60;

    bool IsDue(std::int64_t nNow) const { return nNow > m_nLastAttempt + m_nDelay; }
    // Records an attempt made at nNow and its outcome.
    void Attempted(std::int64_t nNow, bool bSucceeded);
    // True (and remembered) when the next-attempt line is due: at most once a minute.
    bool TakeNextAttemptLine(std::int64_t nNow);
    void Reset();

    std::int64_t NextAttempt() const { return m_nLastAttempt + m_nDelay; }
    std::uint32_t Failures() const { return m_nFailures; }
    std::int64_t Delay() const { return m_nDelay; }

private:
    std::int64_t m_nLastAttempt = 0;
    std::uint32_t m_nFailures = 0;
    std::int64_t m_nDelay = 0;
    std::int64_t m_nLastLine = 0;
};

// The salt as the watchdog's lines show it: a fixed mask (with the low
// sodium flag the salt is the proxy password itself). An empty salt stays empty.
VLStringWCHAR MaskSalt(const VLStringWCHAR& sSalt);

// The line SignalHandler logs for a control and whether the control wakes
// the watchdog (stop, pause, continue; Ctrl-C, Ctrl-Break).
bool DescribeControl(std::uint32_t nControl, bool bService, VLStringWCHAR& sLine);

}  // namespace vl::qv::event_monitor
