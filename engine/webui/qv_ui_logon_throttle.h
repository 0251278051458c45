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
// administrator's own typos elsewhere have the other half. A key that is a
// name (Setup Mode's) has half the allowance: one account's DN and its
// DOMAIN\name are two such keys, and together they stay within it.
//
// An attempt takes its place in the count before the directory is asked
// (Begin), so concurrent guesses never get past the free failures together;
// the account is keyed by whoever calls, and keys are taken as given (one
// key for every spelling of one account; an empty key counts the address
// alone). Addresses and accounts are kept in tables of their own, so that a
// flood of addresses never drops an account's count, and no account is ever
// refused because others fill a table:
// - addresses: bounded in keys and bytes; an address's record may make way
//   for newer ones;
// - accounts the directory named (DirectoryKey: the objectGUID): every one
//   is held while its window runs, however many; the domain bounds them, and
//   each takes a few dozen bytes;
// - any other account key (Setup Mode's names): bounded on its own; while
//   that table is full of records in their window, every name it does not
//   hold counts under one shared key, so that no guess goes ahead uncounted
//   however many names a guesser has put there first.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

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
    // Keys kept at most in the tables of addresses, of names and of
    // spellings, and bytes of their text (spellings: with the keys they
    // stand for). The directory's accounts have no such bound.
    static constexpr std::size_t kMaxKeys = 10000;
    static constexpr std::size_t kMaxKeyBytes = std::size_t{1} << 20;
    // How long a reading of the domain's lockout policy stands.
    static constexpr std::chrono::seconds kPolicyLife{5 * 60};
    // Added to the domain's observation window: the directory stamps a bad
    // password before its answer reaches us, but clocks and rounding differ.
    static constexpr std::chrono::seconds kPolicySlack{1};

    // The account key of a directory object: the prefix and its objectGUID
    // as text (32 hex digits, in braces and with hyphens or without).
    static constexpr char16_t kDirectoryKeyPrefix[] = u"guid:";
    static VLStringWCHAR DirectoryKey(const VLStringWCHAR& sGUID) { return kDirectoryKeyPrefix + sGUID; }

    // The domain's lockout policy: bad passwords that lock an account (0:
    // none) within the observation window.
    struct LockoutPolicy {
        std::uint32_t nThreshold = 0;
        std::chrono::seconds tWindow{0};
    };
    // Failures of one account let through to the directory within one
    // observation window under that policy (0: no bound of its own).
    static std::uint32_t Allowance(std::uint32_t nThreshold);
    // The same for a key that is a name: half the allowance (at least 1),
    // so that an account's two spellings together stay within it.
    static std::uint32_t NameAllowance(std::uint32_t nThreshold);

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
    std::chrono::seconds Begin(const VLStringWCHAR& sAddress, const VLStringWCHAR& sAccount,
                               Clock::time_point tNow = Clock::now(), std::uint32_t* pnFailures = nullptr);
    // Counts a failed attempt that did not Begin; returns the failures now
    // counted for the address or the account, whichever is more (a new name
    // the full table of names cannot take counts for its address only).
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
    // Addresses, and accounts by name: bounded in keys and bytes.
    struct NameTable {
        std::map<VLStringWCHAR, Record> xRecords;
        std::size_t nKeyBytes = 0;
        // While the table is full of records in their window: no record is
        // over before this moment, so no sweep before it either.
        Clock::time_point tFullUntil;
        // The names' table: the count of every name it cannot take.
        Record xOverflow;
    };
    using Guid = std::array<unsigned char, 16>;
    struct GuidHash {
        std::size_t operator()(const Guid& x) const {
            std::uint64_t a, b;
            std::memcpy(&a, x.data(), 8);
            std::memcpy(&b, x.data() + 8, 8);
            return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
        }
    };
    // The directory's accounts: swept of records that are over whenever the
    // table has doubled since the last sweep, so memory follows the accounts
    // that run their windows.
    struct GuidTable {
        std::unordered_map<Guid, Record, GuidHash> xRecords;
        std::size_t nSweepAt = kMaxKeys;
    };
    // An account key, read once: the directory's (its GUID), else a name.
    struct AccountKey {
        explicit AccountKey(const VLStringWCHAR& sKey);
        const VLStringWCHAR& sName;
        bool bDirectory = false;
        Guid xGuid{};
    };

    static std::chrono::seconds Delay(std::uint32_t nFailures);
    static std::size_t Bytes(const VLStringWCHAR& s) { return s.size() * sizeof(char16_t); }
    static bool IsFull(const NameTable& xTable, std::size_t nMoreBytes);
    // When a record's window and wait are over (an account's: also the
    // domain's observation window).
    Clock::time_point OverAt(const Record& x, bool bAccount) const;
    // Whether the directory's count of the account has started afresh.
    bool IsPolicyWindowOver(const Record& x, Clock::time_point tNow) const;
    // The wait of a record: an address's (nAllowance 0), or an account's with
    // the allowance of its kind of key.
    std::chrono::seconds WaitFor(const Record* p, bool bAccount, std::uint32_t nAllowance,
                                 Clock::time_point tNow) const;
    std::chrono::seconds WaitForBoth(const VLStringWCHAR& sAddress, const AccountKey& xAccount,
                                     Clock::time_point tNow);
    Record* FindAddress(const VLStringWCHAR& sAddress);
    Record* FindAccount(const AccountKey& xAccount);
    // The record of a key, made when there is none: an address always finds
    // room (those that failed longest ago make way); a name the names' table
    // cannot take, while it is full of records in their window, counts
    // under its overflow record.
    Record* AddressRecord(const VLStringWCHAR& sAddress, Clock::time_point tNow);
    Record* AccountRecord(const AccountKey& xAccount, Clock::time_point tNow);
    void EraseAddress(const VLStringWCHAR& sAddress);
    void EraseAccount(const AccountKey& xAccount);
    // Drops the records that are over; true when room is left for the key
    // (never while the table stays full until tFullUntil).
    bool Sweep(NameTable& xTable, bool bAccounts, const VLStringWCHAR& sKey, Clock::time_point tNow);
    // Counts a refused attempt for its address; the wait that now stands.
    std::chrono::seconds Refuse(const VLStringWCHAR& sAddress, std::chrono::seconds tWait,
                                Clock::time_point tNow);
    std::uint32_t Count(Record& x, bool bAccount, Clock::time_point tNow);
    std::uint32_t CountBoth(const VLStringWCHAR& sAddress, const AccountKey& xAccount,
                            Clock::time_point tNow);
    // One failure less; true when none is left.
    static bool Uncount(Record& x);
    static VLStringWCHAR Spelling(const VLStringWCHAR& sTyped) { return LowerCasedWString(sTyped); }

    std::mutex m_xLock;
    NameTable m_xAddresses;
    NameTable m_xNames;
    GuidTable m_xAccounts;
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
