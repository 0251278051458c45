/*
 * Keeps counts of failed log-ons in memory and turns them into waits. Begin compares the records
 * of the address and the account with the clock and, when neither must wait, counts the attempt as
 * failed in both. Its outcome then goes to Ended, which restarts the wait, Withdraw, which takes
 * one failure back, or Succeeded, which erases the records. Public methods that use the tables or
 * the policy take m_xLock once and the private helpers rely on it being held, since a std::mutex
 * must not be locked twice by one thread. Record pointers are valid only under that lock.
 */
#include "engine/webui/qv_ui_logon_throttle.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vl::qv::ui {

LogonThrottle& LogonThrottle::Instance() {
    static LogonThrottle s_xThrottle;
    return s_xThrottle;
}

// Half the threshold rounded down, but at least 1 so that a low threshold does not shut out every
// attempt: 10 gives 5, 3 gives 1 and 1 gives 1. Zero stays zero, which WaitFor reads as no bound.
std::uint32_t LogonThrottle::Allowance(std::uint32_t nThreshold) {
    if (nThreshold == 0) return 0;
    return std::max<std::uint32_t>(nThreshold / 2, 1);
}

// A threshold of 10 gives an allowance of 5 and so 2 for each name, 4 for two spellings of one
// account.
std::uint32_t LogonThrottle::NameAllowance(std::uint32_t nThreshold) {
    if (nThreshold == 0) return 0;
    return std::max<std::uint32_t>(Allowance(nThreshold) / 2, 1);
}

void LogonThrottle::SetLockoutPolicy(const LockoutPolicy& x, Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    m_xPolicy = x;
    // The window is added to tLast wherever a wait is worked out, so a negative one would pull the
    // end of the wait back.
    if (m_xPolicy.tWindow.count() < 0) m_xPolicy.tWindow = std::chrono::seconds(0);
    m_bPolicyRead = true;
    m_tPolicyRead = tNow;
}

// Renews only the time of the reading. If no reading ever succeeded, the default policy with
// threshold 0 stands, and accounts are held by Delay alone.
void LogonThrottle::KeepLockoutPolicy(Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    m_bPolicyRead = true;
    m_tPolicyRead = tNow;
}

bool LogonThrottle::IsLockoutPolicyDue(Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    // The flag is needed beside the time: a default time_point is the steady clock's epoch, which
    // may lie less than kPolicyLife back and would then pass for a fresh reading.
    return !m_bPolicyRead || m_tPolicyRead + kPolicyLife <= tNow;
}

LogonThrottle::LockoutPolicy LogonThrottle::GetLockoutPolicy() {
    std::lock_guard<std::mutex> guard(m_xLock);
    return m_xPolicy;
}

// The fifth failure costs 2 seconds, the sixth 4, the twelfth 256; the thirteenth would cost 512
// and is held at 300. Doublings stop at 16 so that the shift cannot overflow however high the
// count goes.
std::chrono::seconds LogonThrottle::Delay(std::uint32_t nFailures) {
    if (nFailures < kFreeFailures) return std::chrono::seconds(0);
    const std::uint32_t nDoublings = std::min<std::uint32_t>(nFailures - kFreeFailures, 16);
    return std::min<std::chrono::seconds>(kFirstDelay * (1LL << nDoublings), kLongestDelay);
}

bool LogonThrottle::IsPolicyWindowOver(const Record& x, Clock::time_point tNow) const {
    return x.tLast + m_xPolicy.tWindow + kPolicySlack <= tNow;
}

// The latest of the ends that apply. The window runs from the first failure but the delay from the
// last: with five failures, the first at 0 s and the last at 899 s, the record is over at 901 s,
// not at 900 s. A record dropped sooner would forget a wait still running.
LogonThrottle::Clock::time_point LogonThrottle::OverAt(const Record& x, bool bAccount) const {
    Clock::time_point t = std::max(x.tFirst + kWindow, x.tLast + Delay(x.nFailures));
    if (bAccount && m_xPolicy.nThreshold != 0) t = std::max(t, x.tLast + m_xPolicy.tWindow + kPolicySlack);
    return t;
}

// Asks whether one more key of nMoreBytes would break a bound, so a table can be full for a long
// key and still have room for a short one.
bool LogonThrottle::IsFull(const NameTable& xTable, std::size_t nMoreBytes) {
    return xTable.xRecords.size() >= kMaxKeys || xTable.nKeyBytes + nMoreBytes > kMaxKeyBytes;
}

namespace {

// The longest text of a GUID: braces, 32 digits and four hyphens.
constexpr std::size_t kGuidTextLength = 38;
// Each character's value as a hex digit, or one of these.
constexpr unsigned char kGuidSeparator = 16;  // a separator a GUID's text may hold
constexpr unsigned char kNotGuidText = 17;    // any other
// Built at compile time for the 128 ASCII characters only; a reader must check that a character is
// below the table's size before indexing with it.
constexpr std::array<unsigned char, 128> kGuidDigits = [] {
    std::array<unsigned char, 128> x{};
    x.fill(kNotGuidText);
    for (int c = 0; c < 10; ++c) x['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; ++c) x['A' + c] = x['a' + c] = static_cast<unsigned char>(10 + c);
    x['{'] = x['}'] = x['-'] = kGuidSeparator;
    return x;
}();

}  // namespace

// sName is a reference, so the key's string must outlive this object. Braces and hyphens are
// skipped and both cases of a digit give one value, so the spellings of a GUID end in the same 16
// bytes. A key that fails to parse keeps bDirectory false and is treated as a name.
LogonThrottle::AccountKey::AccountKey(const VLStringWCHAR& sKey) : sName(sKey) {
    // Read here rather than by the GUID parser: every call of a log-on reads
    // its key, and a key only needs its digits, in text order.
    constexpr std::size_t nPrefix = std::char_traits<char16_t>::length(kDirectoryKeyPrefix);
    if (sKey.size() > nPrefix + kGuidTextLength || sKey.compare(0, nPrefix, kDirectoryKeyPrefix) != 0) return;
    std::size_t nDigits = 0;
    for (std::size_t i = nPrefix; i < sKey.size(); ++i) {
        const unsigned n = sKey[i] < kGuidDigits.size() ? kGuidDigits[sKey[i]] : kNotGuidText;
        if (n == kGuidSeparator) continue;
        // The digit count is checked before the write below, so a 33rd digit makes the key a name
        // instead of writing past the end of xGuid.
        if (n == kNotGuidText || nDigits == 2 * xGuid.size()) return;
        // The first digit of a pair fills the high half of its byte, the second the low half: "A3"
        // gives 0xA0, then 0xA3.
        xGuid[nDigits / 2] = static_cast<unsigned char>(xGuid[nDigits / 2] | (nDigits % 2 == 0 ? n << 4 : n));
        ++nDigits;
    }
    bDirectory = nDigits == 2 * xGuid.size();
}

// No record means no wait. Once an account's recent failures reach the allowance, the policy's
// window outweighs the delay: with threshold 10, a window of 1800 s and a directory key, the fifth
// failure holds the account for 1801 s, where Delay alone would ask 2 s.
std::chrono::seconds LogonThrottle::WaitFor(const Record* p, bool bAccount, std::uint32_t nAllowance,
                                            Clock::time_point tNow) const {
    if (p == nullptr) return std::chrono::seconds(0);
    Clock::time_point tFree = p->tLast + Delay(p->nFailures);
    if (bAccount && nAllowance != 0 && p->nRecent >= nAllowance)
        tFree = std::max(tFree, p->tLast + m_xPolicy.tWindow + kPolicySlack);
    if (tFree <= tNow) return std::chrono::seconds(0);
    // Rounded up: "wait 0 seconds" would be no help.
    return std::chrono::ceil<std::chrono::seconds>(tFree - tNow);
}

// The longer of the two waits stands, and the kind of key picks the allowance. An empty account
// leaves the address alone to decide.
std::chrono::seconds LogonThrottle::WaitForBoth(const VLStringWCHAR& sAddress, const AccountKey& xAccount,
                                                Clock::time_point tNow) {
    const std::chrono::seconds tAddress = WaitFor(FindAddress(sAddress), false, 0, tNow);
    if (xAccount.sName.empty()) return tAddress;
    const std::uint32_t nAllowance =
        xAccount.bDirectory ? Allowance(m_xPolicy.nThreshold) : NameAllowance(m_xPolicy.nThreshold);
    return std::max(tAddress, WaitFor(FindAccount(xAccount), true, nAllowance, tNow));
}

std::chrono::seconds LogonThrottle::Wait(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                         Clock::time_point tNow) {
    const AccountKey xAccount(sAccount);
    std::lock_guard<std::mutex> guard(m_xLock);
    return WaitForBoth(sAddress, xAccount, tNow);
}

std::chrono::seconds LogonThrottle::WaitForAddress(const VLStringWCHAR& sAddress, Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    return WaitFor(FindAddress(sAddress), false, 0, tNow);
}

std::chrono::seconds LogonThrottle::Refuse(const VLStringWCHAR& sAddress, std::chrono::seconds tWait,
                                           Clock::time_point tNow) {
    // AddressRecord never returns null, as it makes room when the table is full. The account's
    // record is left alone here, so refused attempts do not prolong the account's wait.
    Record& x = *AddressRecord(sAddress, tNow);
    Count(x, false, tNow);
    // The wait as it is after this refusal, so that it is the one to tell.
    return std::max(tWait, WaitFor(&x, false, 0, tNow));
}

std::chrono::seconds LogonThrottle::Check(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                          Clock::time_point tNow) {
    const AccountKey xAccount(sAccount);
    std::lock_guard<std::mutex> guard(m_xLock);
    const std::chrono::seconds tWait = WaitForBoth(sAddress, xAccount, tNow);
    if (tWait.count() == 0) return tWait;
    return Refuse(sAddress, tWait, tNow);
}

// On a refusal *pnFailures is left as it was, so a caller should read it only after a zero result.
std::chrono::seconds LogonThrottle::Begin(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                          Clock::time_point tNow, std::uint32_t* pnFailures) {
    const AccountKey xAccount(sAccount);
    std::lock_guard<std::mutex> guard(m_xLock);
    if (const std::chrono::seconds tWait = WaitForBoth(sAddress, xAccount, tNow); tWait.count() > 0)
        return Refuse(sAddress, tWait, tNow);
    const std::uint32_t nFailures = CountBoth(sAddress, xAccount, tNow);
    if (pnFailures != nullptr) *pnFailures = nFailures;
    return std::chrono::seconds(0);
}

LogonThrottle::Record* LogonThrottle::FindAddress(const VLStringWCHAR& sAddress) {
    const auto it = m_xAddresses.xRecords.find(sAddress);
    return it == m_xAddresses.xRecords.end() ? nullptr : &it->second;
}

// May return the shared overflow record, so callers that erase or reset must compare the result
// with &m_xNames.xOverflow first.
LogonThrottle::Record* LogonThrottle::FindAccount(const AccountKey& xAccount) {
    if (xAccount.bDirectory) {
        const auto it = m_xAccounts.xRecords.find(xAccount.xGuid);
        return it == m_xAccounts.xRecords.end() ? nullptr : &it->second;
    }
    const auto it = m_xNames.xRecords.find(xAccount.sName);
    if (it != m_xNames.xRecords.end()) return &it->second;
    // A name the full table holds no record of waits as its overflow does.
    if (IsFull(m_xNames, Bytes(xAccount.sName)) && m_xNames.xOverflow.nFailures != 0)
        return &m_xNames.xOverflow;
    return nullptr;
}

void LogonThrottle::EraseAddress(const VLStringWCHAR& sAddress) {
    if (const auto it = m_xAddresses.xRecords.find(sAddress); it != m_xAddresses.xRecords.end()) {
        // The bytes are taken off before the erase, which destroys the key that it->first refers
        // to.
        m_xAddresses.nKeyBytes -= Bytes(it->first);
        m_xAddresses.xRecords.erase(it);
    }
}

void LogonThrottle::EraseAccount(const AccountKey& xAccount) {
    if (xAccount.bDirectory) {
        // The table of GUIDs keeps no byte count, so there is nothing to take off here.
        m_xAccounts.xRecords.erase(xAccount.xGuid);
    } else if (const auto it = m_xNames.xRecords.find(xAccount.sName); it != m_xNames.xRecords.end()) {
        m_xNames.nKeyBytes -= Bytes(it->first);
        m_xNames.xRecords.erase(it);
    }
}

bool LogonThrottle::Sweep(NameTable& xTable, bool bAccounts, const VLStringWCHAR& sKey,
                          Clock::time_point tNow) {
    const std::size_t nBytes = Bytes(sKey);
    if (!IsFull(xTable, nBytes)) return true;
    // After a sweep that left the table full, further newcomers are turned away without another
    // walk through up to kMaxKeys records under the lock.
    if (tNow < xTable.tFullUntil) return false;
    Clock::time_point tFirstOver = Clock::time_point::max();
    for (auto it = xTable.xRecords.begin(); it != xTable.xRecords.end();) {
        const Clock::time_point tOver = OverAt(it->second, bAccounts);
        if (tOver <= tNow) {
            xTable.nKeyBytes -= Bytes(it->first);
            it = xTable.xRecords.erase(it);
        } else {
            tFirstOver = std::min(tFirstOver, tOver);
            ++it;
        }
    }
    if (!IsFull(xTable, nBytes)) return true;
    // The earliest end among the records left; before it, another sweep would find nothing to
    // drop.
    xTable.tFullUntil = tFirstOver;
    return false;
}

LogonThrottle::Record* LogonThrottle::AddressRecord(const VLStringWCHAR& sAddress, Clock::time_point tNow) {
    if (Record* p = FindAddress(sAddress)) return p;
    // Going down to half pays for the copy and the sort: a table at 10000 keys drops to 5000, and
    // some 5000 new addresses then fit before the next round. The keys are copied into xByAge
    // because EraseAddress changes the map.
    if (!Sweep(m_xAddresses, false, sAddress, tNow)) {
        // Flooded with addresses: those that failed longest ago go first,
        // down to half the table.
        std::vector<std::pair<Clock::time_point, VLStringWCHAR>> xByAge;
        xByAge.reserve(m_xAddresses.xRecords.size());
        for (const auto& [s, x] : m_xAddresses.xRecords) xByAge.emplace_back(x.tLast, s);
        std::sort(xByAge.begin(), xByAge.end());
        const std::size_t nBytes = Bytes(sAddress);
        for (const auto& [t, s] : xByAge) {
            if (m_xAddresses.xRecords.size() <= kMaxKeys / 2 &&
                m_xAddresses.nKeyBytes + nBytes <= kMaxKeyBytes / 2)
                break;
            EraseAddress(s);
        }
    }
    // The key is known to be absent here, so its bytes are added once, together with the record
    // that operator[] makes.
    m_xAddresses.nKeyBytes += Bytes(sAddress);
    return &m_xAddresses.xRecords[sAddress];
}

LogonThrottle::Record* LogonThrottle::AccountRecord(const AccountKey& xAccount, Clock::time_point tNow) {
    if (Record* p = FindAccount(xAccount)) return p;
    if (xAccount.bDirectory) {
        GuidTable& xTable = m_xAccounts;
        // The next sweep waits for the table to double: 8000 records left set it at 16000, while
        // 3000 left set it at kMaxKeys. The cost of a walk is so spread over many insertions, and
        // live records are never dropped.
        if (xTable.xRecords.size() >= xTable.nSweepAt) {
            std::erase_if(xTable.xRecords, [&](const auto& x) { return OverAt(x.second, true) <= tNow; });
            // Erasing alone does not shrink the bucket array; rehash(0) lets it fit the records
            // that are left.
            xTable.xRecords.rehash(0);
            xTable.nSweepAt = std::max(kMaxKeys, 2 * xTable.xRecords.size());
        }
        return &xTable.xRecords[xAccount.xGuid];
    }
    // Every name in the table still guards its account: none is forgotten
    // for a newcomer, which counts with every other newcomer.
    if (!Sweep(m_xNames, true, xAccount.sName, tNow)) return &m_xNames.xOverflow;
    m_xNames.nKeyBytes += Bytes(xAccount.sName);
    return &m_xNames.xRecords[xAccount.sName];
}

// When the last failure goes, nFailures is left at 1 and true tells the caller to erase or reset
// the record. The times tFirst and tLast stay as they are.
bool LogonThrottle::Uncount(Record& x) {
    if (x.nRecent > 0) --x.nRecent;
    if (x.nFailures <= 1) return true;
    --x.nFailures;
    return false;
}

void LogonThrottle::Ended(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                          Clock::time_point tNow) {
    const AccountKey xAccount(sAccount);
    std::lock_guard<std::mutex> guard(m_xLock);
    const auto Stamp = [&](Record* p) {
        // Moves tLast forward only, since another attempt on the same key may already have stamped
        // a later time.
        if (p != nullptr && p->tLast < tNow) p->tLast = tNow;
    };
    Stamp(FindAddress(sAddress));
    // An empty account must not be looked up: with the names' table full, FindAccount could return
    // the overflow record and prolong the wait of unrelated names.
    if (!sAccount.empty()) Stamp(FindAccount(xAccount));
}

bool LogonThrottle::KnownAccountKey(const VLStringWCHAR& sTyped, VLStringWCHAR& sKey,
                                    Clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xLock);
    const auto it = m_xKnownKeys.find(Spelling(sTyped));
    if (it == m_xKnownKeys.end()) return false;
    // The age counts from when the key was found and is not renewed by use, so a spelling is
    // looked up again after kWindow at the latest.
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
    // A pair larger than the whole bound would not fit even in an emptied table, so it is not kept
    // and drops nothing.
    if (nBytes > kMaxKeyBytes) return;
    const auto Drop = [&](auto it) {
        m_nKnownKeyBytes -= Bytes(it->first) + Bytes(it->second.sKey);
        return m_xKnownKeys.erase(it);
    };
    // The old entry goes first: emplace would not replace it, and its bytes would be counted
    // twice.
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
    // Counts the text of the keys and 16 bytes for each directory account, not the records or the
    // containers' own overhead.
    return m_xAddresses.nKeyBytes + m_xNames.nKeyBytes + m_xAccounts.xRecords.size() * sizeof(Guid) +
           m_nKnownKeyBytes;
}

void LogonThrottle::Withdraw(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount) {
    const AccountKey xAccount(sAccount);
    std::lock_guard<std::mutex> guard(m_xLock);
    if (Record* p = FindAddress(sAddress); p != nullptr && Uncount(*p)) EraseAddress(sAddress);
    if (sAccount.empty()) return;
    if (Record* p = FindAccount(xAccount); p != nullptr && Uncount(*p)) {
        // The overflow record is a member of the table, not an entry of its map: it is reset in
        // place, as EraseAccount would find no such name and leave the failure counted.
        if (p == &m_xNames.xOverflow)
            *p = Record();
        else
            EraseAccount(xAccount);
    }
    // A record with a failure less may be over sooner.
    m_xNames.tFullUntil = Clock::time_point();
}

// The tests must come before tLast is overwritten, as they measure from the previous failure. The
// two counts restart separately: with a policy window of 60 s, a sixth failure 61 s after the
// fifth sets nRecent to 1 while nFailures goes on to 6, so the allowance is fresh but the delay
// keeps doubling.
std::uint32_t LogonThrottle::Count(Record& x, bool bAccount, Clock::time_point tNow) {
    if (x.nFailures != 0 && OverAt(x, bAccount) <= tNow) x.nFailures = 0;
    if (x.nFailures == 0) x.tFirst = tNow;
    if (x.nFailures == 0 || (bAccount && IsPolicyWindowOver(x, tNow))) x.nRecent = 0;
    ++x.nFailures;
    ++x.nRecent;
    x.tLast = tNow;
    return x.nFailures;
}

std::uint32_t LogonThrottle::CountBoth(const VLStringWCHAR& sAddress, const AccountKey& xAccount,
                                       Clock::time_point tNow) {
    const std::uint32_t nAddress = Count(*AddressRecord(sAddress, tNow), false, tNow);
    if (xAccount.sName.empty()) return nAddress;
    Record* p = AccountRecord(xAccount, tNow);
    return p == nullptr ? nAddress : std::max(nAddress, Count(*p, true, tNow));
}

std::uint32_t LogonThrottle::Failed(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                    Clock::time_point tNow) {
    const AccountKey xAccount(sAccount);
    std::lock_guard<std::mutex> guard(m_xLock);
    return CountBoth(sAddress, xAccount, tNow);
}

// Erases the records whole, so the failure that Begin counted goes along with the earlier ones. A
// key without a record is passed over.
void LogonThrottle::Succeeded(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount) {
    const AccountKey xAccount(sAccount);
    std::lock_guard<std::mutex> guard(m_xLock);
    EraseAddress(sAddress);
    // One name's success clears no other name's count.
    if (!sAccount.empty() && FindAccount(xAccount) != &m_xNames.xOverflow) EraseAccount(xAccount);
}

}  // namespace vl::qv::ui
