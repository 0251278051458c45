// When a stored request that was set aside after its failures is tried
// again: on a timer whose period doubles from the shortest to the longest,
// and besides at most once per period early, once a request of its monitor
// has been handled after its last failed try (whatever held it, a locked
// database most often, may then be gone). The early try comes no sooner than
// a while after that failed try: a success in the same second says nothing of
// a cause that is still there, and a cause that passes is noticed soon.
// Times are milliseconds of one monotonic clock, given by the caller.
#pragma once

#include <cstdint>

namespace vl::qv::engine {

class SetAsideSchedule {
public:
    static constexpr std::int64_t kShortestPeriodMs = 5 * 60 * 1000;
    static constexpr std::int64_t kLongestPeriodMs = 60 * 60 * 1000;
    static constexpr std::int64_t kEarlyDelayMs = 60 * 1000;

    explicit SetAsideSchedule(std::int64_t nShortestMs = kShortestPeriodMs,
                              std::int64_t nLongestMs = kLongestPeriodMs,
                              std::int64_t nEarlyDelayMs = kEarlyDelayMs);

    bool IsSetAside() const { return m_bSetAside; }
    // Set aside at nNow: the first try comes after the shortest period.
    void SetAside(std::int64_t nNow);
    // A try of the set-aside request failed at nNow. A try on the timer
    // starts the next, doubled period; an early try leaves the timer as it is.
    void TryFailed(std::int64_t nNow);
    // A request of the same monitor was handled at nNow: the next try comes
    // forward, once per period, to nNow or the early delay after the last
    // failed try (or the set-aside), whichever is later.
    void MonitorHandled(std::int64_t nNow);
    // When the request is tried next.
    std::int64_t NextTry() const { return m_nNextTry; }
    // Tries since it was set aside.
    std::uint32_t Tries() const { return m_nTries; }

private:
    std::int64_t m_nShortest;
    std::int64_t m_nLongest;
    std::int64_t m_nEarlyDelay;
    bool m_bSetAside = false;
    std::int64_t m_nLastFailed = 0;  // the last failed try, or the set-aside
    std::int64_t m_nPeriod = 0;
    std::int64_t m_nTimer = 0;    // the period's end: the try on the timer
    std::int64_t m_nNextTry = 0;  // the timer, or earlier for an early try
    bool m_bEarlyTaken = false;   // this period's early try is used
    std::uint32_t m_nTries = 0;
};

}  // namespace vl::qv::engine
