/*
 * Holds pure functions that turn worker values into what the watchdog shows.
 */
#include "eventmonitor/program/ev_watchdog_rules.h"

namespace vl::qv::event_monitor {

// The mask's length is fixed, so it does not give away the length of the salt.
VLStringWCHAR MaskSalt(const VLStringWCHAR& sSalt) {
    return sSalt.empty() ? VLStringWCHAR() : VLStringWCHAR(u"********");
}

EventSubsystemStatus DetectorStatus(EventSubsystemStatus s, std::int64_t nAwaitingSince,
                                    std::uint32_t nIntervalMs, std::int64_t nNow) {
    if (!s.m_bIsRunning || nAwaitingSince <= 0 || nIntervalMs == 0) return s;
    // Seconds are scaled to milliseconds. With an interval of 30000, a wait of 30 s is still fine
    // and 31 s is reported.
    if ((nNow - nAwaitingSince) * 1000 <= static_cast<std::int64_t>(nIntervalMs)) return s;
    s.m_bHasFailed = true;
    s.m_nTimeStamp = static_cast<std::uint64_t>(nAwaitingSince);
    return s;
}

std::uint32_t ReportedReplicaState(std::uint32_t nProcessingMode, bool bBuildRequired) {
    if (nProcessingMode == ReplicaStateProcessing && bBuildRequired) return ReplicaStateNotStarted;
    return nProcessingMode;
}

}  // namespace vl::qv::event_monitor
