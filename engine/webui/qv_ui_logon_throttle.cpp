#include "engine/webui/qv_ui_logon_throttle.h"

#include <algorithm>
#include <vector>

namespace vl::qv::ui {

namespace {

VLStringWCHAR AddressKey(const VLStringWCHAR& s) {
    return u"a:" + s;
}

// An account key in any case.
VLStringWCHAR AccountKey(const VLStringWCHAR& s) {
    return u"u:" + LowerCasedWString(s);
}

}  // namespace

LogonThrottle& LogonThrottle::Instance() {
    static LogonThrottle s_xThrottle;
    return s_xThrottle;
}

std::chrono::seconds LogonThrottle::Delay(std::uint32_t nFailures) {
    if (nFailures < kFreeFailures) return std::chrono::seconds(0);
    const std::uint32_t nDoublings = std::min<std::uint32_t>(nFailures - kFreeFailures, 16);
    return std::min<std::chrono::seconds>(kFirstDelay * (1LL << nDoublings), kLongestDelay);
}

std::chrono::seconds LogonThrottle::WaitFor(const VLStringWCHAR& sKey, Clock::time_point tNow) {
    const auto it = m_xRecords.find(sKey);
    if (it == m_xRecords.end()) return std::chrono::seconds(0);
    const Record& x = it->second;
    const Clock::time_point tFree = x.tLast + Delay(x.nFailures);
    if (tFree <= tNow) return std::chrono::seconds(0);
    // Rounded up: "wait 0 seconds" would be no help.
    return std::chrono::ceil<std::chrono::seconds>(tFree - tNow);
}

std::chrono::seconds LogonThrottle::Wait(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                         Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    return std::max(WaitFor(AddressKey(sAddress), tNow), WaitFor(AccountKey(sAccount), tNow));
}

std::chrono::seconds LogonThrottle::WaitForAddress(const VLStringWCHAR& sAddress, Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    return WaitFor(AddressKey(sAddress), tNow);
}

std::chrono::seconds LogonThrottle::Begin(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                          Clock::time_point tNow, std::uint32_t* pnFailures) {
    std::lock_guard<std::mutex> guard(m_xLock);
    const VLStringWCHAR sAddressKey = AddressKey(sAddress), sAccountKey = AccountKey(sAccount);
    const std::chrono::seconds tWait = std::max(WaitFor(sAddressKey, tNow), WaitFor(sAccountKey, tNow));
    if (tWait.count() > 0) return tWait;
    Prune(tNow);
    const std::uint32_t nAddress = Count(sAddressKey, tNow);
    const std::uint32_t nFailures = std::max(nAddress, Count(sAccountKey, tNow));
    if (pnFailures != nullptr) *pnFailures = nFailures;
    return std::chrono::seconds(0);
}

void LogonThrottle::Uncount(const VLStringWCHAR& sKey) {
    const auto it = m_xRecords.find(sKey);
    if (it == m_xRecords.end()) return;
    if (it->second.nFailures > 1) {
        --it->second.nFailures;
    } else {
        m_xRecords.erase(it);
    }
}

void LogonThrottle::Ended(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                          Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    for (const VLStringWCHAR& sKey : {AddressKey(sAddress), AccountKey(sAccount)}) {
        const auto it = m_xRecords.find(sKey);
        if (it != m_xRecords.end() && it->second.tLast < tNow) it->second.tLast = tNow;
    }
}

bool LogonThrottle::KnownAccountKey(const VLStringWCHAR& sTyped, VLStringWCHAR& sKey,
                                    Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    const auto it = m_xKnownKeys.find(LowerCasedWString(sTyped));
    if (it == m_xKnownKeys.end()) return false;
    if (it->second.tFound + kWindow <= tNow) {
        m_xKnownKeys.erase(it);
        return false;
    }
    sKey = it->second.sKey;
    return true;
}

void LogonThrottle::RememberAccountKey(const VLStringWCHAR& sTyped, const VLStringWCHAR& sKey,
                                       Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    if (m_xKnownKeys.size() >= kMaxKeys) {
        std::erase_if(m_xKnownKeys, [&](const auto& x) { return x.second.tFound + kWindow <= tNow; });
        // Flooded with names: they are looked up again.
        if (m_xKnownKeys.size() >= kMaxKeys) m_xKnownKeys.clear();
    }
    m_xKnownKeys[LowerCasedWString(sTyped)] = KnownKey{sKey, tNow};
}

void LogonThrottle::Withdraw(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount) {
    std::lock_guard<std::mutex> guard(m_xLock);
    Uncount(AddressKey(sAddress));
    Uncount(AccountKey(sAccount));
}

bool LogonThrottle::IsOver(const Record& x, Clock::time_point tNow) {
    // Its window has passed and its wait is over.
    return x.tFirst + kWindow <= tNow && x.tLast + Delay(x.nFailures) <= tNow;
}

std::uint32_t LogonThrottle::Count(const VLStringWCHAR& sKey, Clock::time_point tNow) {
    Record& x = m_xRecords[sKey];
    if (x.nFailures != 0 && IsOver(x, tNow)) x.nFailures = 0;
    if (x.nFailures == 0) x.tFirst = tNow;
    ++x.nFailures;
    x.tLast = tNow;
    return x.nFailures;
}

std::uint32_t LogonThrottle::Failed(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                    Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    Prune(tNow);
    const std::uint32_t nAddress = Count(AddressKey(sAddress), tNow);
    return std::max(nAddress, Count(AccountKey(sAccount), tNow));
}

void LogonThrottle::Succeeded(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount) {
    std::lock_guard<std::mutex> guard(m_xLock);
    m_xRecords.erase(AddressKey(sAddress));
    m_xRecords.erase(AccountKey(sAccount));
}

void LogonThrottle::Prune(Clock::time_point tNow) {
    if (m_xRecords.size() < kMaxKeys) return;
    std::erase_if(m_xRecords, [&](const auto& x) { return IsOver(x.second, tNow); });
    if (m_xRecords.size() < kMaxKeys / 2) return;
    // Flooded with names: the records that failed longest ago go first.
    std::vector<std::pair<Clock::time_point, VLStringWCHAR>> xByAge;
    xByAge.reserve(m_xRecords.size());
    for (const auto& [sKey, x] : m_xRecords) xByAge.emplace_back(x.tLast, sKey);
    std::sort(xByAge.begin(), xByAge.end());
    for (std::size_t i = 0; i + kMaxKeys / 2 < xByAge.size(); ++i) m_xRecords.erase(xByAge[i].second);
}

}  // namespace vl::qv::ui
