// The web log-on's defence against guessing: after a few failed log-ons from
// one client address or for one account within a window, every further
// attempt from that address or for that account waits out a delay that
// doubles with each failure. A waiting attempt is answered at once, without
// asking the directory, and counts as a failure of its address: an address
// that keeps trying waits as any guesser does. A success clears the address
// and the account.
//
// When the domain locks accounts out after a number of bad passwords, the
// failures of one account let through to the directory stay at the
// allowance (half that number) until the domain's observation window has
// passed since the last of them: then the directory's own count has started
// afresh. Guessing therefore never locks the account out there, and the
// administrator's own typos elsewhere have the other half.
//
// An attempt takes its place in the count before the directory is asked
// (Begin), so concurrent guesses never get past the free failures together;
// the account is keyed by whoever calls, and keys are taken as given (one
// key for every spelling of one account; an empty key counts the address
// alone). Addresses and accounts are kept in tables of their own, so that a
// flood of addresses never drops an account's count. Each table is bounded
// in keys and in bytes: an address's record may make way for newer ones, an
// account's never while its window runs; when the accounts' table is full of
// such records, an attempt for a new account waits until one is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/core/vl_string.h"

namespace vl::qv::ui {

class LogonThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // Failures that cost no wait, within the window.
    static constexpr std::uint32_t kFreeFailures = 5;
    static constexpr std::chrono::seconds kWindow{15 * 60};
    static constexpr std::chrono::seconds kFirstDelay{2};
    static constexpr std::chrono::seconds kLongestDelay{5 * 60};
    // Keys kept at most in each table, and bytes of their text (spellings:
    // with the keys they stand for).
    static constexpr std::size_t kMaxKeys = 10000;
    static constexpr std::size_t kMaxKeyBytes = std::size_t{1} << 20;
    // How long a reading of the domain's lockout policy stands.
    static constexpr std::chrono::seconds kPolicyLife{5 * 60};
    // Added to the domain's observation window: the directory stamps a bad
    // password before its answer reaches us, but clocks and rounding differ.
    static constexpr std::chrono::seconds kPolicySlack{1};

    // The domain's lockout policy: bad passwords that lock an account (0:
    // none) within the observation window.
    struct LockoutPolicy {
        std::uint32_t nThreshold = 0;
        std::chrono::seconds tWindow{0};
    };
    // Failures of one account let through to the directory within one
    // observation window under that policy (0: no bound of its own).
    static std::uint32_t Allowance(std::uint32_t nThreshold);

    void SetLockoutPolicy(const LockoutPolicy& x, Clock::time_point tNow = Clock::now());
    // A reading that failed: the last policy stands for another life.
    void KeepLockoutPolicy(Clock::time_point tNow = Clock::now());
    // Whether the policy was never read or its reading is older than its life.
    bool IsLockoutPolicyDue(Clock::time_point tNow = Clock::now());
    LockoutPolicy GetLockoutPolicy();

    // How long an attempt must still wait (zero: it may go ahead); counts
    // nothing.
    std::chrono::seconds Wait(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                              Clock::time_point tNow = Clock::now());
    // The same for the address alone.
    std::chrono::seconds WaitForAddress(const VLStringWCHAR& sAddress, Clock::time_point tNow = Clock::now());
    // An attempt looked at before the directory is asked (sAccount may be
    // empty): zero when it may go ahead; else it is refused, counts as a
    // failure of its address, and the wait is the one that then stands.
    std::chrono::seconds Check(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                               Clock::time_point tNow = Clock::now());
    // Under one lock: when the attempt need not wait, counts it as failed
    // until Succeeded or Withdrawn and returns zero (pnFailures: the failures
    // now counted for the address or the account, whichever is more); else
    // the refused attempt counts for its address only, as with Check.
    // A new account waits while the accounts' table is full.
    std::chrono::seconds Begin(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                               Clock::time_point tNow = Clock::now(), std::uint32_t* pnFailures = nullptr);
    // Counts a failed attempt that did not Begin; returns the failures now
    // counted for the address or the account, whichever is more (a new
    // account the full table cannot take counts for its address only).
    std::uint32_t Failed(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                         Clock::time_point tNow = Clock::now());
    // A begun attempt whose credential was refused: its wait runs from now,
    // not from its start, so a slow directory lets no further guess in early.
    void Ended(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
               Clock::time_point tNow = Clock::now());
    // A begun attempt that failed for another reason than its credential:
    // its place in the count goes back.
    void Withdraw(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount);
    void Succeeded(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount);

    // The account key found for an account as typed (in any case), kept for
    // the window, so that an attempt that must wait is answered before the
    // directory is asked even for the key. Spellings are bounded as the
    // tables are; when they are flooded, they are looked up again.
    bool KnownAccountKey(const VLStringWCHAR& sTyped, VLStringWCHAR& sKey,
                         Clock::time_point tNow = Clock::now());
    void RememberAccountKey(const VLStringWCHAR& sTyped, const VLStringWCHAR& sKey,
                            Clock::time_point tNow = Clock::now());

    // Bytes of key text the throttle keeps, in all its tables.
    std::size_t KeptBytes();

    // The engine's one throttle.
    static LogonThrottle& Instance();

private:
    struct Record {
        std::uint32_t nFailures = 0;
        // Failures since the directory's count last started afresh (accounts).
        std::uint32_t nRecent = 0;
        Clock::time_point tFirst;
        Clock::time_point tLast;
    };
    struct Table {
        explicit Table(bool bAccounts) : bAccounts(bAccounts) {}
        const bool bAccounts;
        std::map<VLStringWCHAR, Record> xRecords;
        std::size_t nKeyBytes = 0;
        // While the accounts' table is full of records in their window: the
        // first moment one of them is over (no new account before it).
        Clock::time_point tFullUntil;
    };
    static std::chrono::seconds Delay(std::uint32_t nFailures);
    static std::size_t Bytes(const VLStringWCHAR& s) { return s.size() * sizeof(char16_t); }
    static bool IsFull(const Table& xTable, std::size_t nMoreBytes);
    // When a record's window and wait are over (an account's: also the
    // domain's observation window).
    Clock::time_point OverAt(const Record& x, bool bAccount) const;
    // Whether the directory's count of the account has started afresh.
    bool IsPolicyWindowOver(const Record& x, Clock::time_point tNow) const;
    std::chrono::seconds WaitFor(const Table& xTable, const VLStringWCHAR& sKey,
                                 Clock::time_point tNow) const;
    std::chrono::seconds WaitForBoth(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                                     Clock::time_point tNow) const;
    // Room for a new key: the records that are over go; then an address's
    // records that failed longest ago. The wait of a new account when the
    // accounts' table stays full (zero: there is room).
    std::chrono::seconds MakeRoom(Table& xTable, const VLStringWCHAR& sKey, Clock::time_point tNow);
    void Erase(Table& xTable, std::map<VLStringWCHAR, Record>::iterator it);
    // Counts a refused attempt for its address; the wait that now stands.
    std::chrono::seconds Refuse(const VLStringWCHAR& sAddress, std::chrono::seconds tWait,
                                Clock::time_point tNow);
    std::uint32_t Count(Table& xTable, const VLStringWCHAR& sKey, Clock::time_point tNow);
    std::uint32_t CountBoth(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                            Clock::time_point tNow);
    void Uncount(Table& xTable, const VLStringWCHAR& sKey);
    static VLStringWCHAR Spelling(const VLStringWCHAR& sTyped) { return LowerCasedWString(sTyped); }

    std::mutex m_xLock;
    Table m_xAddresses{false};
    Table m_xAccounts{true};
    LockoutPolicy m_xPolicy;
    bool m_bPolicyRead = false;
    Clock::time_point m_tPolicyRead;
    struct KnownKey {
        VLStringWCHAR sKey;
        Clock::time_point tFound;
    };
    std::map<VLStringWCHAR, KnownKey> m_xKnownKeys;  // by the lower-cased account as typed
    std::size_t m_nKnownKeyBytes = 0;
};

}  // namespace vl::qv::ui
