/*
 * Works out the next try from two marks, the end of the current period and an optional earlier
 * time. Failures reset that time to the timer, and handled requests can only bring it closer. Time
 * comes in with each call, so nothing here waits.
 */
#include "engine/events/qv_event_set_aside.h"

#include <algorithm>

namespace vl::qv::engine {

SetAsideSchedule::SetAsideSchedule(std::int64_t nShortestMs, std::int64_t nLongestMs,
                                   std::int64_t nEarlyDelayMs)
    : m_nShortest(std::max<std::int64_t>(nShortestMs, 1)),
      m_nLongest(std::max(nLongestMs, std::max<std::int64_t>(nShortestMs, 1))),
      m_nEarlyDelay(std::max<std::int64_t>(nEarlyDelayMs, 0)) {}

void SetAsideSchedule::SetAside(std::int64_t nNow) {
    m_bSetAside = true;
    m_nLastFailed = nNow;
    m_nPeriod = m_nShortest;
    m_nTimer = m_nNextTry = nNow + m_nPeriod;
    m_bEarlyTaken = false;
    m_nTries = 0;
}

void SetAsideSchedule::TryFailed(std::int64_t nNow) {
    ++m_nTries;
    m_nLastFailed = nNow;
    // Set aside at 0 with the default periods, a failure at minute 1 keeps the timer at 5; one at
    // minute 5 moves it to 15.
    if (nNow >= m_nTimer) {
        m_nPeriod = std::min(m_nPeriod * 2, m_nLongest);
        m_nTimer = nNow + m_nPeriod;
        m_bEarlyTaken = false;
    }
    m_nNextTry = m_nTimer;
}

void SetAsideSchedule::MonitorHandled(std::int64_t nNow) {
    if (!m_bSetAside || m_bEarlyTaken) return;
    const std::int64_t nEarly = std::max(nNow, m_nLastFailed + m_nEarlyDelay);
    if (nEarly >= m_nNextTry) return;
    m_bEarlyTaken = true;
    m_nNextTry = nEarly;
}

}  // namespace vl::qv::engine
