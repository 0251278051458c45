#include "engine/webui/qv_ui_logon_throttle.h"

#include <algorithm>
#include <vector>

namespace vl::qv::ui {

LogonThrottle& LogonThrottle::Instance() {
    static LogonThrottle s_xThrottle;
    return s_xThrottle;
}

std::uint32_t LogonThrottle::Allowance(std::uint32_t nThreshold) {
    if (nThreshold == 0) return 0;
    return std::max<std::uint32_t>(nThreshold / 2, 1);
}

void LogonThrottle::SetLockoutPolicy(const LockoutPolicy& x, Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    m_xPolicy = x;
    if (m_xPolicy.tWindow.count() < 0) m_xPolicy.tWindow = std::chrono::seconds(0);
    m_bPolicyRead = true;
    m_tPolicyRead = tNow;
}

void LogonThrottle::KeepLockoutPolicy(Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    m_bPolicyRead = true;
    m_tPolicyRead = tNow;
}

bool LogonThrottle::IsLockoutPolicyDue(Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    return !m_bPolicyRead || m_tPolicyRead + kPolicyLife <= tNow;
}

LogonThrottle::LockoutPolicy LogonThrottle::GetLockoutPolicy() {
    std::lock_guard<std::mutex> guard(m_xLock);
    return m_xPolicy;
}

std::chrono::seconds LogonThrottle::Delay(std::uint32_t nFailures) {
    if (nFailures < kFreeFailures) return std::chrono::seconds(0);
    const std::uint32_t nDoublings = std::min<std::uint32_t>(nFailures - kFreeFailures, 16);
    return std::min<std::chrono::seconds>(kFirstDelay * (1LL << nDoublings), kLongestDelay);
}

bool LogonThrottle::IsPolicyWindowOver(const Record& x, Clock::time_point tNow) const {
    return x.tLast + m_xPolicy.tWindow + kPolicySlack <= tNow;
}

std::chrono::seconds LogonThrottle::WaitFor(const Table& xTable, const VLStringWCHAR& sKey,
                                            Clock::time_point tNow) const {
    const auto it = xTable.find(sKey);
    if (it == xTable.end()) return std::chrono::seconds(0);
    const Record& x = it->second;
    Clock::time_point tFree = x.tLast + Delay(x.nFailures);
    const std::uint32_t nAllowance = Allowance(m_xPolicy.nThreshold);
    if (&xTable == &m_xAccounts && nAllowance != 0 && x.nRecent >= nAllowance)
        tFree = std::max(tFree, x.tLast + m_xPolicy.tWindow + kPolicySlack);
    if (tFree <= tNow) return std::chrono::seconds(0);
    // Rounded up: "wait 0 seconds" would be no help.
    return std::chrono::ceil<std::chrono::seconds>(tFree - tNow);
}

std::chrono::seconds LogonThrottle::WaitForBoth(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                                Clock::time_point tNow) const {
    const std::chrono::seconds tAddress = WaitFor(m_xAddresses, sAddress, tNow);
    if (sAccount.empty()) return tAddress;
    return std::max(tAddress, WaitFor(m_xAccounts, LowerCasedWString(sAccount), tNow));
}

std::chrono::seconds LogonThrottle::Wait(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                         Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    return WaitForBoth(sAddress, sAccount, tNow);
}

std::chrono::seconds LogonThrottle::WaitForAddress(const VLStringWCHAR& sAddress, Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    return WaitFor(m_xAddresses, sAddress, tNow);
}

std::chrono::seconds LogonThrottle::Begin(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                          Clock::time_point tNow, std::uint32_t* pnFailures) {
    std::lock_guard<std::mutex> guard(m_xLock);
    const std::chrono::seconds tWait = WaitForBoth(sAddress, sAccount, tNow);
    if (tWait.count() > 0) return tWait;
    const std::uint32_t nFailures = CountBoth(sAddress, sAccount, tNow);
    if (pnFailures != nullptr) *pnFailures = nFailures;
    return std::chrono::seconds(0);
}

void LogonThrottle::Uncount(Table& xTable, const VLStringWCHAR& sKey) {
    const auto it = xTable.find(sKey);
    if (it == xTable.end()) return;
    if (it->second.nRecent > 0) --it->second.nRecent;
    if (it->second.nFailures > 1) {
        --it->second.nFailures;
    } else {
        xTable.erase(it);
    }
}

void LogonThrottle::Ended(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                          Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    const auto Stamp = [&](Table& xTable, const VLStringWCHAR& sKey) {
        const auto it = xTable.find(sKey);
        if (it != xTable.end() && it->second.tLast < tNow) it->second.tLast = tNow;
    };
    Stamp(m_xAddresses, sAddress);
    if (!sAccount.empty()) Stamp(m_xAccounts, LowerCasedWString(sAccount));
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
    Uncount(m_xAddresses, sAddress);
    if (!sAccount.empty()) Uncount(m_xAccounts, LowerCasedWString(sAccount));
}

bool LogonThrottle::IsOver(const Record& x, bool bAccount, Clock::time_point tNow) const {
    // Its window has passed and its wait is over; an account's also the
    // domain's observation window.
    if (bAccount && m_xPolicy.nThreshold != 0 && !IsPolicyWindowOver(x, tNow)) return false;
    return x.tFirst + kWindow <= tNow && x.tLast + Delay(x.nFailures) <= tNow;
}

std::uint32_t LogonThrottle::Count(Table& xTable, const VLStringWCHAR& sKey, Clock::time_point tNow) {
    const bool bAccount = &xTable == &m_xAccounts;
    Prune(xTable, tNow);
    Record& x = xTable[sKey];
    if (x.nFailures != 0 && IsOver(x, bAccount, tNow)) x.nFailures = 0;
    if (x.nFailures == 0) x.tFirst = tNow;
    if (x.nFailures == 0 || (bAccount && IsPolicyWindowOver(x, tNow))) x.nRecent = 0;
    ++x.nFailures;
    ++x.nRecent;
    x.tLast = tNow;
    return x.nFailures;
}

std::uint32_t LogonThrottle::CountBoth(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                       Clock::time_point tNow) {
    const std::uint32_t nAddress = Count(m_xAddresses, sAddress, tNow);
    if (sAccount.empty()) return nAddress;
    return std::max(nAddress, Count(m_xAccounts, LowerCasedWString(sAccount), tNow));
}

std::uint32_t LogonThrottle::Failed(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                    Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    return CountBoth(sAddress, sAccount, tNow);
}

void LogonThrottle::Succeeded(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount) {
    std::lock_guard<std::mutex> guard(m_xLock);
    m_xAddresses.erase(sAddress);
    if (!sAccount.empty()) m_xAccounts.erase(LowerCasedWString(sAccount));
}

void LogonThrottle::Prune(Table& xTable, Clock::time_point tNow) {
    if (xTable.size() < kMaxKeys) return;
    const bool bAccount = &xTable == &m_xAccounts;
    std::erase_if(xTable, [&](const auto& x) { return IsOver(x.second, bAccount, tNow); });
    if (xTable.size() < kMaxKeys / 2) return;
    // Flooded with names: the records that failed longest ago go first.
    std::vector<std::pair<Clock::time_point, VLStringWCHAR>> xByAge;
    xByAge.reserve(xTable.size());
    for (const auto& [sKey, x] : xTable) xByAge.emplace_back(x.tLast, sKey);
    std::sort(xByAge.begin(), xByAge.end());
    for (std::size_t i = 0; i + kMaxKeys / 2 < xByAge.size(); ++i) xTable.erase(xByAge[i].second);
}

}  // namespace vl::qv::ui
