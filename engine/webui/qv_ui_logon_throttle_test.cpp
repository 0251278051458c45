#include "engine/webui/qv_ui_logon_throttle.h"

#include "engine/webui/qv_ui_logon_pages_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vl::qv::ui {
namespace {

using std::chrono::seconds;
using Clock = LogonThrottle::Clock;

// Failures cost nothing up to the free ones; then each attempt from the
// address or for the account waits a delay that doubles per failure, up to
// the longest; a success clears both; other addresses and accounts are not
// touched; after the window a quiet key starts afresh.
TEST(LogonThrottle, FailuresWaitsResetAndOthers) {
    LogonThrottle x;
    const Clock::time_point t0 = Clock::now();
    Clock::time_point t = t0;
    for (std::uint32_t n = 1; n < LogonThrottle::kFreeFailures; ++n) {
        EXPECT_EQ(x.Failed(u"10.0.0.1", u"DOM\\alice", t), n);
        EXPECT_EQ(x.Wait(u"10.0.0.1", u"DOM\\alice", t), seconds(0)) << n;
    }
    struct Case {
        seconds wait;  // after this failure
    };
    for (const Case& c : {Case{seconds(2)}, Case{seconds(4)}, Case{seconds(8)}, Case{seconds(16)}}) {
        x.Failed(u"10.0.0.1", u"DOM\\alice", t);
        EXPECT_EQ(x.Wait(u"10.0.0.1", u"DOM\\alice", t), c.wait);
        // The same wait for the address with any account, and the account
        // from any address; keys are taken as given.
        EXPECT_EQ(x.Wait(u"10.0.0.1", u"DOM\\bob", t), c.wait);
        EXPECT_EQ(x.Wait(u"10.0.0.9", u"DOM\\alice", t), c.wait);
        EXPECT_EQ(x.Wait(u"10.0.0.9", u"dom\\ALICE", t), seconds(0));
        EXPECT_EQ(x.Wait(u"10.0.0.1", u"DOM\\alice", t + c.wait - seconds(1)), seconds(1));
        t += c.wait;
        EXPECT_EQ(x.Wait(u"10.0.0.1", u"DOM\\alice", t), seconds(0));
    }
    EXPECT_EQ(x.Wait(u"10.0.0.2", u"DOM\\bob", t), seconds(0));
    for (int i = 0; i < 20; ++i) x.Failed(u"10.0.0.1", u"DOM\\alice", t);
    EXPECT_EQ(x.Wait(u"10.0.0.1", u"DOM\\alice", t), LogonThrottle::kLongestDelay);

    x.Succeeded(u"10.0.0.1", u"DOM\\alice");
    EXPECT_EQ(x.Wait(u"10.0.0.1", u"DOM\\alice", t), seconds(0));
    EXPECT_EQ(x.Failed(u"10.0.0.1", u"DOM\\alice", t), 1u);

    // A few failures long apart never add up.
    LogonThrottle y;
    Clock::time_point u = t0;
    for (int i = 0; i < 3 * static_cast<int>(LogonThrottle::kFreeFailures); ++i) {
        EXPECT_LE(y.Failed(u"10.0.0.3", u"DOM\\carol", u), 2u) << i;
        EXPECT_EQ(y.Wait(u"10.0.0.3", u"DOM\\carol", u), seconds(0));
        u += LogonThrottle::kWindow / 2 + seconds(1);
    }
}

// Attempts begun at once take their places one by one: no more than the free
// failures go ahead, from any mix of addresses; a waiting attempt counts for
// its address only; a withdrawn attempt gives its place back, a success
// clears.
TEST(LogonThrottle, BegunAttemptsTakeTheirPlaceFirst) {
    LogonThrottle x;
    const Clock::time_point t = Clock::now();
    std::atomic<int> nAhead{0};
    std::vector<std::thread> xThreads;
    for (int i = 0; i < 24; ++i)
        xThreads.emplace_back([&, i] {
            if (x.Begin(UTF8ToWString("10.3.0." + std::to_string(i % 3)), u"guid:A", t) == seconds(0))
                ++nAhead;
        });
    for (std::thread& th : xThreads) th.join();
    EXPECT_EQ(nAhead.load(), static_cast<int>(LogonThrottle::kFreeFailures));
    EXPECT_EQ(x.Wait(u"10.3.0.9", u"guid:A", t), LogonThrottle::kFirstDelay);
    // The waits did not count for the account: the sixth failure's delay,
    // not a longer one.
    std::uint32_t nFailures = 0;
    EXPECT_EQ(x.Begin(u"10.3.0.9", u"guid:A", t + LogonThrottle::kFirstDelay, &nFailures), seconds(0));
    EXPECT_EQ(nFailures, LogonThrottle::kFreeFailures + 1);

    LogonThrottle y;
    for (std::uint32_t n = 1; n < LogonThrottle::kFreeFailures; ++n) {
        EXPECT_EQ(y.Begin(u"10.4.0.1", u"guid:B", t, &nFailures), seconds(0));
        EXPECT_EQ(nFailures, n);
    }
    y.Withdraw(u"10.4.0.1", u"guid:B");
    EXPECT_EQ(y.Begin(u"10.4.0.1", u"guid:B", t, &nFailures), seconds(0));
    EXPECT_EQ(nFailures, LogonThrottle::kFreeFailures - 1);
    y.Succeeded(u"10.4.0.1", u"guid:B");
    EXPECT_EQ(y.Begin(u"10.4.0.1", u"guid:B", t, &nFailures), seconds(0));
    EXPECT_EQ(nFailures, 1u);
}

// A refused credential's wait runs from the refusal: guesses begun at once
// with a slow directory do not let the next in while they are answered. An
// account's key found once stands, in any case, for the window only.
TEST(LogonThrottle, WaitRunsFromTheRefusalAndKeysAreKeptForTheWindow) {
    LogonThrottle x;
    const Clock::time_point t = Clock::now();
    for (std::uint32_t n = 0; n < LogonThrottle::kFreeFailures; ++n)
        EXPECT_EQ(x.Begin(u"10.5.0.1", u"guid:C", t), seconds(0));
    x.Ended(u"10.5.0.1", u"guid:C", t + seconds(10));
    EXPECT_EQ(x.Wait(u"10.5.0.2", u"guid:C", t + seconds(11)), seconds(1));
    EXPECT_EQ(x.Begin(u"10.5.0.2", u"guid:C", t + seconds(11)), seconds(1));

    VLStringWCHAR sKey;
    EXPECT_FALSE(x.KnownAccountKey(u"DOM\\carol", sKey, t));
    x.RememberAccountKey(u"DOM\\carol", u"guid:C", t);
    EXPECT_TRUE(x.KnownAccountKey(u"dom\\CAROL", sKey, t + LogonThrottle::kWindow - seconds(1)));
    EXPECT_EQ(sKey, u"guid:C");
    EXPECT_FALSE(x.KnownAccountKey(u"DOM\\carol", sKey, t + LogonThrottle::kWindow));
}

// A flood of names keeps the throttle bounded, and the newest failures stay.
TEST(LogonThrottle, ManyKeysStayBounded) {
    LogonThrottle x;
    const Clock::time_point t = Clock::now();
    for (std::size_t i = 0; i < LogonThrottle::kMaxKeys; ++i)
        x.Failed(u"10.1.0.1", UTF8ToWString("DOM\\u" + std::to_string(i)), t + seconds(i));
    for (std::uint32_t n = 0; n < LogonThrottle::kFreeFailures; ++n)
        x.Failed(u"10.2.0.1", u"DOM\\last", t + seconds(LogonThrottle::kMaxKeys));
    EXPECT_GT(x.Wait(u"10.2.0.1", u"DOM\\last", t + seconds(LogonThrottle::kMaxKeys)), seconds(0));
}

// Addresses never push an account's count out: a guesser with more fresh
// addresses than the table holds still finds the account waiting.
TEST(LogonThrottle, AddressesNeverPushAnAccountOut) {
    LogonThrottle x;
    const Clock::time_point t = Clock::now();
    for (std::uint32_t n = 0; n < LogonThrottle::kFreeFailures; ++n) x.Failed(u"10.7.0.1", u"guid:D", t);
    for (std::size_t i = 0; i < 2 * LogonThrottle::kMaxKeys; ++i)
        x.Failed(UTF8ToWString("10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250)), u"guid:E",
                 t + seconds(1));
    EXPECT_EQ(x.Wait(u"10.9.0.1", u"guid:D", t + seconds(1)), LogonThrottle::kFirstDelay - seconds(1));
}

// An account the directory named: its objectGUID.
VLStringWCHAR DirectoryAccount(std::size_t i) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "{%08zX-0000-4000-8000-0000000000AB}", i);
    return LogonThrottle::DirectoryKey(UTF8ToWString(sz));
}
// An account of Setup Mode: a name as typed.
VLStringWCHAR NamedAccount(std::size_t i) {
    return UTF8ToWString("name:dom\\user" + std::to_string(i));
}

// Nor do other accounts, and no account is refused because others fill a
// table: after one failure of each of as many accounts as a table holds, 5
// per address, within their windows, an account that used its allowance
// under the domain's policy still waits out the policy's window, and a new
// account's attempt goes ahead. A new account the directory named counts
// as any; a new name beyond its table's bound counts under the table's
// overflow, which it shares with every other name the table cannot take.
TEST(LogonThrottle, FullTablesRefuseNoNewAccountAndForgetNoWaitingOne) {
    const struct Case {
        const char* pszKeys;
        VLStringWCHAR (*fnKey)(std::size_t);
        std::uint32_t nAllowance;  // under a threshold of 10
    } cases[] = {{"directory", DirectoryAccount, LogonThrottle::Allowance(10)},
                 {"names", NamedAccount, LogonThrottle::NameAllowance(10)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszKeys);
        LogonThrottle x;
        const Clock::time_point t = Clock::now();
        const seconds tPolicyWindow = std::chrono::minutes(30);
        x.SetLockoutPolicy({10, tPolicyWindow}, t);
        const VLStringWCHAR sWaiting = c.fnKey(999'999), sNew = c.fnKey(888'888);
        for (std::uint32_t n = 0; n < LogonThrottle::kFreeFailures; ++n) x.Failed(u"10.13.0.1", sWaiting, t);
        const seconds tWaits = tPolicyWindow + LogonThrottle::kPolicySlack;
        ASSERT_EQ(x.Wait(u"10.13.0.2", sWaiting, t), tWaits);
        // With the waiting one, as many as the table holds.
        for (std::size_t i = 0; i + 1 < LogonThrottle::kMaxKeys; ++i) {
            const std::size_t nAddress = i / LogonThrottle::kFreeFailures;
            x.Failed(UTF8ToWString("10.14." + std::to_string(nAddress / 250) + "." +
                                   std::to_string(nAddress % 250)),
                     c.fnKey(i), t + seconds(1));
        }
        EXPECT_EQ(x.Wait(u"10.13.0.2", sWaiting, t + seconds(1)), tWaits - seconds(1));
        for (std::uint32_t n = 1; n <= c.nAllowance; ++n) {
            std::uint32_t nFailures = 0;
            const VLStringWCHAR sAddress = UTF8ToWString("10.15.0." + std::to_string(n));
            ASSERT_EQ(x.Begin(sAddress, sNew, t + seconds(2), &nFailures), seconds(0)) << n;
            EXPECT_EQ(nFailures, n);
            x.Ended(sAddress, sNew, t + seconds(2));
        }
        EXPECT_GT(x.Wait(u"10.15.0.9", sNew, t + seconds(2)), seconds(0));
        EXPECT_EQ(x.Wait(u"10.13.0.2", sWaiting, t + seconds(2)), tWaits - seconds(2));
    }
}

// A guesser who fills the names' table first and then tries a new name at
// every guess, from a fresh address every 5 guesses, a guess every 100 ms for
// the whole window, gets no more guesses through than one name would: with
// a lockout policy, no more than its allowance. Failures stay counted once a
// table name succeeds.
TEST(LogonThrottle, FullNamesTableLetsNoGuessThroughUncounted) {
    for (const std::uint32_t nThreshold : {0u, 10u}) {
        SCOPED_TRACE(nThreshold);
        LogonThrottle x;
        const Clock::time_point t = Clock::now();
        x.SetLockoutPolicy({nThreshold, std::chrono::minutes(30)}, t);
        for (std::size_t i = 0; i < LogonThrottle::kMaxKeys; ++i)
            x.Failed(UTF8ToWString("10.20." + std::to_string(i / 1250) + "." + std::to_string(i % 250)),
                     UTF8ToWString("name:junk" + std::to_string(i)), t);
        std::size_t nAhead = 0;
        for (std::size_t i = 0; i < 9000; ++i) {
            const Clock::time_point tGuess = t + std::chrono::milliseconds(100 * i);
            const VLStringWCHAR sAddress =
                UTF8ToWString("10.21." + std::to_string(i / 1250) + "." + std::to_string(i / 5 % 250));
            const VLStringWCHAR sName = UTF8ToWString("name:guess" + std::to_string(i));
            if (x.Begin(sAddress, sName, tGuess).count() != 0) continue;
            ++nAhead;
            x.Ended(sAddress, sName, tGuess);
        }
        // 5 free, then waits of 2, 4, ... 256 s and 5 minutes: 14 in 15 minutes.
        const std::size_t nMost = nThreshold == 0 ? 15 : LogonThrottle::NameAllowance(nThreshold);
        EXPECT_LE(nAhead, nMost);
        EXPECT_GE(nAhead, std::min<std::size_t>(nMost, LogonThrottle::kFreeFailures));
        x.Succeeded(u"10.22.0.1", u"name:guess-right");
        EXPECT_GT(x.Wait(u"10.22.0.2", u"name:another", t + std::chrono::seconds(899)), seconds(0));
    }
}

// Setup Mode counts a DN in one spelling: blanks around its separators and
// the case of its types and values make no other name.
TEST(LogonThrottle, SpellingsOfOneDNCountAsOne) {
    const char16_t* const kSpellings[] = {
        u"CN=Administrator,CN=Users,DC=qvtest,DC=lan",    u"cn=administrator, cn=users, dc=qvtest, dc=lan",
        u"CN=Administrator,  CN=Users ,DC=qvtest,DC=lan", u"CN = Administrator,CN=Users,DC=QVTEST,DC=LAN",
        u" CN=Administrator,CN=Users,DC=qvtest,DC=lan ",  u"CN=\\41dministrator,CN=Users,DC=qvtest,DC=lan",
    };
    const VLStringWCHAR sKey = SetupModeAccountKey(kSpellings[0]);
    for (const char16_t* psz : kSpellings) EXPECT_EQ(SetupModeAccountKey(psz), sKey) << WStringToUTF8(psz);
    // Other accounts stay apart, escaped separators too.
    for (const char16_t* psz : {u"CN=Administrator2,CN=Users,DC=qvtest,DC=lan",
                                u"CN=Administrator\\,CN=Users,DC=qvtest,DC=lan", u"QVTEST\\Administrator"})
        EXPECT_NE(SetupModeAccountKey(psz), sKey) << WStringToUTF8(psz);

    LogonThrottle x;
    const Clock::time_point t = Clock::now();
    for (std::uint32_t n = 0; n < LogonThrottle::kFreeFailures; ++n)
        x.Failed(UTF8ToWString("10.23.0." + std::to_string(n)), SetupModeAccountKey(kSpellings[n]), t);
    EXPECT_EQ(x.Wait(u"10.23.1.1", SetupModeAccountKey(kSpellings[5]), t), LogonThrottle::kFirstDelay);
}

// Setup Mode cannot ask whose a name is: an account's DN and its
// DOMAIN\name are two keys. A guesser who takes whichever of them does not
// wait, each time from a fresh address, and waits out the rest, gets no more
// bad passwords of the account into the directory's count than one key's
// allowance would: the pair stays below the threshold.
TEST(LogonThrottle, ADNAndItsNT4SpellingCountAsOneAccount) {
    using std::chrono::minutes;
    const VLStringWCHAR kSpellings[] = {SetupModeAccountKey(u"CN=Administrator,CN=Users,DC=qvtest,DC=lan"),
                                        u"name:qvtest\\administrator"};
    for (const std::uint32_t nThreshold : {10u, 4u, 3u}) {
        SCOPED_TRACE(nThreshold);
        const minutes tWindow(30);
        LogonThrottle x;
        const Clock::time_point t0 = Clock::now();
        x.SetLockoutPolicy({nThreshold, tWindow}, t0);
        std::uint32_t nCounted = 0, nMost = 0, nReached = 0;
        Clock::time_point tLastBad;
        int nAddress = 0;
        for (Clock::time_point t = t0; t < t0 + 3 * tWindow;) {
            const VLStringWCHAR sAddress = UTF8ToWString("10.24.0." + std::to_string(++nAddress % 250));
            const VLStringWCHAR* pKey = nullptr;
            seconds tWait = seconds::max();
            for (const VLStringWCHAR& sKey : kSpellings) {
                const seconds tKey = x.Wait(sAddress, sKey, t);
                if (tKey.count() == 0) {
                    pKey = &sKey;
                    break;
                }
                tWait = std::min(tWait, tKey);
            }
            if (pKey == nullptr) {
                t += tWait;
                continue;
            }
            ASSERT_EQ(x.Begin(sAddress, *pKey, t), seconds(0));
            // The directory counts the account's bad passwords, whatever the spelling.
            if (nCounted != 0 && tLastBad + tWindow < t) nCounted = 0;
            tLastBad = t;
            nMost = std::max(nMost, ++nCounted);
            ++nReached;
            x.Ended(sAddress, *pKey, t + std::chrono::milliseconds(300));
            t += std::chrono::milliseconds(300);
        }
        EXPECT_LT(nMost, nThreshold);
        EXPECT_LE(nMost, std::max(LogonThrottle::Allowance(nThreshold),
                                  2 * LogonThrottle::NameAllowance(nThreshold)));
        EXPECT_GT(nReached, nMost);
    }
}

// The directory's accounts are held while their windows run, and no longer:
// once over, new failures sweep them out.
TEST(LogonThrottle, DirectoryAccountsGoOnceTheirWindowsAreOver) {
    LogonThrottle x;
    const Clock::time_point t = Clock::now();
    for (std::size_t i = 0; i < 4 * LogonThrottle::kMaxKeys; ++i)
        x.Failed(u"10.16.0.1", DirectoryAccount(i), t);
    const std::size_t nHeld = x.KeptBytes();
    EXPECT_GE(nHeld, 4 * LogonThrottle::kMaxKeys * 16);
    const Clock::time_point tOver = t + LogonThrottle::kWindow;
    for (std::size_t i = 0; i < 4 * LogonThrottle::kMaxKeys; ++i)
        x.Failed(u"10.16.0.2", DirectoryAccount(1'000'000 + i), tOver);
    EXPECT_LT(x.KeptBytes(), nHeld + LogonThrottle::kMaxKeys * 16);
    EXPECT_EQ(x.Wait(u"10.16.0.3", DirectoryAccount(1'000'000), tOver), seconds(0));
}

// A guesser who sends ever new spellings of a waiting account from one
// address pays for each: the refused attempts count for the address, which
// soon waits the longest delay, and what the throttle keeps of the spellings
// stays within its bounds however long they are.
TEST(LogonThrottle, RefusedSpellingsCostTheAddressAndStayBounded) {
    LogonThrottle x;
    const Clock::time_point t = Clock::now();
    for (std::uint32_t n = 0; n < LogonThrottle::kFreeFailures; ++n)
        ASSERT_EQ(x.Begin(u"10.15.0.9", u"guid:H", t), seconds(0));
    for (int i = 0; i < 200; ++i) {
        const VLStringWCHAR sSpelling = u"CN=h," + VLStringWCHAR(16384 + i, u' ') + u"DC=x";
        x.RememberAccountKey(sSpelling, u"guid:H", t);
        EXPECT_GT(x.Begin(u"10.15.0.1", u"guid:H", t), seconds(0)) << i;
    }
    EXPECT_EQ(x.WaitForAddress(u"10.15.0.1", t), LogonThrottle::kLongestDelay);
    EXPECT_LE(x.KeptBytes(), 3 * LogonThrottle::kMaxKeyBytes);
    // A refused look before the directory is asked counts alike, and tells
    // the wait that then stands.
    for (std::uint32_t n = 0; n < LogonThrottle::kFreeFailures; ++n)
        EXPECT_EQ(x.Check(u"10.15.0.2", u"guid:H", t), x.Wait(u"10.15.0.2", u"guid:H", t));
    EXPECT_EQ(x.WaitForAddress(u"10.15.0.2", t), LogonThrottle::kFirstDelay);
}

// Under the domain's lockout policy a guesser who waits out every delay,
// each time from a fresh address, gets no more failures of one account into
// the directory's count than the allowance (half the threshold), counted as
// the directory counts: afresh once the observation window has passed since
// the last bad password. Guessing goes on window after window; a threshold
// of 0 leaves the schedule as it is.
TEST(LogonThrottle, LockoutPolicyKeepsTheDirectoryBelowItsThreshold) {
    using std::chrono::minutes;
    const struct Case {
        std::uint32_t nThreshold;
        seconds tWindow;
        std::uint32_t nAllowance;
    } cases[] = {{10, minutes(30), 5}, {3, seconds(60), 1}, {1, seconds(60), 1}, {4, seconds(60), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nThreshold) + " in " + std::to_string(c.tWindow.count()) + " s");
        EXPECT_EQ(LogonThrottle::Allowance(c.nThreshold), c.nAllowance);
        LogonThrottle x;
        const Clock::time_point t0 = Clock::now();
        x.SetLockoutPolicy({c.nThreshold, c.tWindow}, t0);
        std::uint32_t nReached = 0, nCounted = 0, nMost = 0;
        Clock::time_point tLastBad;
        int nAddress = 0;
        for (Clock::time_point t = t0; t < t0 + 3 * c.tWindow + seconds(1);) {
            const VLStringWCHAR sAddress = UTF8ToWString("10.10.0." + std::to_string(++nAddress % 250));
            if (const seconds tWait = x.Wait(sAddress, u"guid:F", t); tWait.count() > 0) {
                t += tWait;
                continue;
            }
            ASSERT_EQ(x.Begin(sAddress, u"guid:F", t), seconds(0));
            // The directory stamps the bad password; its answer comes later.
            if (nCounted != 0 && tLastBad + c.tWindow < t) nCounted = 0;
            tLastBad = t;
            nMost = std::max(nMost, ++nCounted);
            ++nReached;
            x.Ended(sAddress, u"guid:F", t + std::chrono::milliseconds(300));
            t += std::chrono::milliseconds(300);
        }
        EXPECT_LE(nMost, c.nAllowance);
        EXPECT_GT(nReached, c.nAllowance);
    }

    // No threshold: the schedule of its own.
    LogonThrottle y;
    const Clock::time_point t = Clock::now();
    y.SetLockoutPolicy({0, minutes(30)}, t);
    for (std::uint32_t n = 0; n < LogonThrottle::kFreeFailures; ++n) y.Failed(u"10.11.0.1", u"guid:G", t);
    EXPECT_EQ(y.Wait(u"10.11.0.2", u"guid:G", t), LogonThrottle::kFirstDelay);
    // The policy is read again once its reading has aged.
    EXPECT_FALSE(y.IsLockoutPolicyDue(t + LogonThrottle::kPolicyLife - seconds(1)));
    EXPECT_TRUE(y.IsLockoutPolicyDue(t + LogonThrottle::kPolicyLife));
    EXPECT_TRUE(LogonThrottle().IsLockoutPolicyDue(t));
}

}  // namespace
}  // namespace vl::qv::ui
