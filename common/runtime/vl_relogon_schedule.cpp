/*
 * Lengthens the retry delay and rate-limits notices.
 */
#include "common/runtime/vl_relogon_schedule.h"

#include <algorithm>

namespace vl {

void VLRelogonSchedule::Failed() {
    ++m_nFailures;
    // Widened first so the product cannot wrap; failure 8 reaches 2400.
    m_nDelay = std::min<std::int64_t>(static_cast<std::int64_t>(m_nFailures) * kStep, kCeiling);
}

bool VLRelogonSchedule::TakeNotice(std::int64_t nNow) {
    // After a notice at 100, 160 is still refused.
    if (nNow <= m_nLastNotice + kNoticeInterval) return false;
    m_nLastNotice = nNow;
    return true;
}

}  // namespace vl
