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

LogonThrottle::Clock::time_point LogonThrottle::OverAt(const Record& x, bool bAccount) const {
    Clock::time_point t = std::max(x.tFirst + kWindow, x.tLast + Delay(x.nFailures));
    if (bAccount && m_xPolicy.nThreshold != 0) t = std::max(t, x.tLast + m_xPolicy.tWindow + kPolicySlack);
    return t;
}

bool LogonThrottle::IsFull(const Table& xTable, std::size_t nMoreBytes) {
    return xTable.xRecords.size() >= kMaxKeys || xTable.nKeyBytes + nMoreBytes > kMaxKeyBytes;
}

std::chrono::seconds LogonThrottle::WaitFor(const Table& xTable, const VLStringWCHAR& sKey,
                                            Clock::time_point tNow) const {
    const auto it = xTable.xRecords.find(sKey);
    if (it == xTable.xRecords.end()) return std::chrono::seconds(0);
    const Record& x = it->second;
    Clock::time_point tFree = x.tLast + Delay(x.nFailures);
    const std::uint32_t nAllowance = Allowance(m_xPolicy.nThreshold);
    if (xTable.bAccounts && nAllowance != 0 && x.nRecent >= nAllowance)
        tFree = std::max(tFree, x.tLast + m_xPolicy.tWindow + kPolicySlack);
    if (tFree <= tNow) return std::chrono::seconds(0);
    // Rounded up: "wait 0 seconds" would be no help.
    return std::chrono::ceil<std::chrono::seconds>(tFree - tNow);
}

std::chrono::seconds LogonThrottle::WaitForBoth(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                                Clock::time_point tNow) const {
    const std::chrono::seconds tAddress = WaitFor(m_xAddresses, sAddress, tNow);
    if (sAccount.empty()) return tAddress;
    return std::max(tAddress, WaitFor(m_xAccounts, sAccount, tNow));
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

std::chrono::seconds LogonThrottle::Refuse(const VLStringWCHAR& sAddress, std::chrono::seconds tWait,
                                           Clock::time_point tNow) {
    Count(m_xAddresses, sAddress, tNow);
    // The wait as it is after this refusal, so that it is the one to tell.
    return std::max(tWait, WaitFor(m_xAddresses, sAddress, tNow));
}

std::chrono::seconds LogonThrottle::Check(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                          Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    const std::chrono::seconds tWait = WaitForBoth(sAddress, sAccount, tNow);
    if (tWait.count() == 0) return tWait;
    return Refuse(sAddress, tWait, tNow);
}

std::chrono::seconds LogonThrottle::Begin(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                          Clock::time_point tNow, std::uint32_t* pnFailures) {
    std::lock_guard<std::mutex> guard(m_xLock);
    std::chrono::seconds tWait = WaitForBoth(sAddress, sAccount, tNow);
    if (tWait.count() == 0 && !sAccount.empty() && !m_xAccounts.xRecords.contains(sAccount))
        tWait = MakeRoom(m_xAccounts, sAccount, tNow);
    if (tWait.count() > 0) return Refuse(sAddress, tWait, tNow);
    const std::uint32_t nFailures = CountBoth(sAddress, sAccount, tNow);
    if (pnFailures != nullptr) *pnFailures = nFailures;
    return std::chrono::seconds(0);
}

void LogonThrottle::Erase(Table& xTable, std::map<VLStringWCHAR, Record>::iterator it) {
    xTable.nKeyBytes -= Bytes(it->first);
    xTable.xRecords.erase(it);
    xTable.tFullUntil = Clock::time_point();
}

void LogonThrottle::Uncount(Table& xTable, const VLStringWCHAR& sKey) {
    const auto it = xTable.xRecords.find(sKey);
    if (it == xTable.xRecords.end()) return;
    if (it->second.nRecent > 0) --it->second.nRecent;
    if (it->second.nFailures > 1) {
        --it->second.nFailures;
    } else {
        Erase(xTable, it);
    }
}

void LogonThrottle::Ended(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                          Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    const auto Stamp = [&](Table& xTable, const VLStringWCHAR& sKey) {
        const auto it = xTable.xRecords.find(sKey);
        if (it != xTable.xRecords.end() && it->second.tLast < tNow) it->second.tLast = tNow;
    };
    Stamp(m_xAddresses, sAddress);
    if (!sAccount.empty()) Stamp(m_xAccounts, sAccount);
}

bool LogonThrottle::KnownAccountKey(const VLStringWCHAR& sTyped, VLStringWCHAR& sKey,
                                    Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    const auto it = m_xKnownKeys.find(Spelling(sTyped));
    if (it == m_xKnownKeys.end()) return false;
    if (it->second.tFound + kWindow <= tNow) {
        m_nKnownKeyBytes -= Bytes(it->first) + Bytes(it->second.sKey);
        m_xKnownKeys.erase(it);
        return false;
    }
    sKey = it->second.sKey;
    return true;
}

void LogonThrottle::RememberAccountKey(const VLStringWCHAR& sTyped, const VLStringWCHAR& sKey,
                                       Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    VLStringWCHAR sSpelling = Spelling(sTyped);
    const std::size_t nBytes = Bytes(sSpelling) + Bytes(sKey);
    if (nBytes > kMaxKeyBytes) return;
    const auto Drop = [&](auto it) {
        m_nKnownKeyBytes -= Bytes(it->first) + Bytes(it->second.sKey);
        return m_xKnownKeys.erase(it);
    };
    if (const auto it = m_xKnownKeys.find(sSpelling); it != m_xKnownKeys.end()) Drop(it);
    if (m_xKnownKeys.size() >= kMaxKeys || m_nKnownKeyBytes + nBytes > kMaxKeyBytes) {
        for (auto it = m_xKnownKeys.begin(); it != m_xKnownKeys.end();)
            it = it->second.tFound + kWindow <= tNow ? Drop(it) : std::next(it);
        // Flooded with names: they are looked up again.
        if (m_xKnownKeys.size() >= kMaxKeys || m_nKnownKeyBytes + nBytes > kMaxKeyBytes) {
            m_xKnownKeys.clear();
            m_nKnownKeyBytes = 0;
        }
    }
    m_nKnownKeyBytes += nBytes;
    m_xKnownKeys.emplace(std::move(sSpelling), KnownKey{sKey, tNow});
}

std::size_t LogonThrottle::KeptBytes() {
    std::lock_guard<std::mutex> guard(m_xLock);
    return m_xAddresses.nKeyBytes + m_xAccounts.nKeyBytes + m_nKnownKeyBytes;
}

void LogonThrottle::Withdraw(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount) {
    std::lock_guard<std::mutex> guard(m_xLock);
    Uncount(m_xAddresses, sAddress);
    if (!sAccount.empty()) Uncount(m_xAccounts, sAccount);
}

std::chrono::seconds LogonThrottle::MakeRoom(Table& xTable, const VLStringWCHAR& sKey,
                                             Clock::time_point tNow) {
    const std::size_t nBytes = Bytes(sKey);
    if (!IsFull(xTable, nBytes)) return std::chrono::seconds(0);
    if (xTable.bAccounts && tNow < xTable.tFullUntil)
        return std::chrono::ceil<std::chrono::seconds>(xTable.tFullUntil - tNow);
    Clock::time_point tFirstOver = Clock::time_point::max();
    for (auto it = xTable.xRecords.begin(); it != xTable.xRecords.end();) {
        const Clock::time_point tOver = OverAt(it->second, xTable.bAccounts);
        if (tOver <= tNow) {
            const auto itNext = std::next(it);
            Erase(xTable, it);
            it = itNext;
        } else {
            tFirstOver = std::min(tFirstOver, tOver);
            ++it;
        }
    }
    if (!IsFull(xTable, nBytes)) return std::chrono::seconds(0);
    if (xTable.bAccounts) {
        // Every record still guards its account: none is forgotten for a
        // newcomer, which waits until the first of them is over.
        if (tFirstOver == Clock::time_point::max()) return kLongestDelay;  // a key beyond any table
        xTable.tFullUntil = tFirstOver;
        return std::max<std::chrono::seconds>(std::chrono::ceil<std::chrono::seconds>(tFirstOver - tNow),
                                              std::chrono::seconds(1));
    }
    // Flooded with addresses: those that failed longest ago go first, down
    // to half the table.
    std::vector<std::pair<Clock::time_point, VLStringWCHAR>> xByAge;
    xByAge.reserve(xTable.xRecords.size());
    for (const auto& [s, x] : xTable.xRecords) xByAge.emplace_back(x.tLast, s);
    std::sort(xByAge.begin(), xByAge.end());
    for (const auto& [t, s] : xByAge) {
        if (xTable.xRecords.size() <= kMaxKeys / 2 && xTable.nKeyBytes + nBytes <= kMaxKeyBytes / 2) break;
        Erase(xTable, xTable.xRecords.find(s));
    }
    return std::chrono::seconds(0);
}

std::uint32_t LogonThrottle::Count(Table& xTable, const VLStringWCHAR& sKey, Clock::time_point tNow) {
    auto it = xTable.xRecords.find(sKey);
    if (it == xTable.xRecords.end()) {
        if (MakeRoom(xTable, sKey, tNow).count() > 0) return 0;
        it = xTable.xRecords.emplace(sKey, Record()).first;
        xTable.nKeyBytes += Bytes(sKey);
    }
    Record& x = it->second;
    if (x.nFailures != 0 && OverAt(x, xTable.bAccounts) <= tNow) x.nFailures = 0;
    if (x.nFailures == 0) x.tFirst = tNow;
    if (x.nFailures == 0 || (xTable.bAccounts && IsPolicyWindowOver(x, tNow))) x.nRecent = 0;
    ++x.nFailures;
    ++x.nRecent;
    x.tLast = tNow;
    return x.nFailures;
}

std::uint32_t LogonThrottle::CountBoth(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                       Clock::time_point tNow) {
    const std::uint32_t nAddress = Count(m_xAddresses, sAddress, tNow);
    if (sAccount.empty()) return nAddress;
    return std::max(nAddress, Count(m_xAccounts, sAccount, tNow));
}

std::uint32_t LogonThrottle::Failed(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                    Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    return CountBoth(sAddress, sAccount, tNow);
}

void LogonThrottle::Succeeded(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount) {
    std::lock_guard<std::mutex> guard(m_xLock);
    if (const auto it = m_xAddresses.xRecords.find(sAddress); it != m_xAddresses.xRecords.end())
        Erase(m_xAddresses, it);
    if (const auto it = m_xAccounts.xRecords.find(sAccount);
        !sAccount.empty() && it != m_xAccounts.xRecords.end())
        Erase(m_xAccounts, it);
}

}  // namespace vl::qv::ui
