// The web log-on's throttle on its common path and under a flood of
// accounts, and the memory it holds per account, each beside its floor or
// peer measured in the same run:
// - a log-on's throttle calls (the address looked at, the known key, Begin,
//   Withdraw, Succeeded) with empty tables and with 10,000 other accounts
//   held, beside the floor of six lookups in a locked map of 10,000 keys;
// - the heap held per account while 100,000 accounts the directory named run
//   their windows, beside the same records in a map by key text.
//
//   build/rel/bench/logon_throttle_bench [rounds]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/webui/qv_ui_logon_throttle.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::ui::LogonThrottle;
using Clock = std::chrono::steady_clock;

VLStringWCHAR Account(std::size_t i) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "guid:{%08zX-1111-4222-8333-444455556666}", i);
    return vl::UTF8ToWString(sz);
}

VLStringWCHAR Address(std::size_t i) {
    return vl::UTF8ToWString("10." + std::to_string(i / 62500 % 250) + "." + std::to_string(i / 250 % 250) +
                             "." + std::to_string(i % 250));
}

template <class F>
double NanosPer(std::size_t nRounds, F&& fn) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < nRounds; ++i) fn(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(nRounds);
}

// A log-on's calls on the throttle, as LogOnWebUser makes them.
void LogOn(LogonThrottle& x, const VLStringWCHAR& sAddress, const VLStringWCHAR& sTyped,
           const VLStringWCHAR& sKey, Clock::time_point t) {
    VLStringWCHAR sKnown;
    x.Check(sAddress, VLStringWCHAR(), t);
    if (x.KnownAccountKey(sTyped, sKnown, t)) x.Check(sAddress, sKnown, t);
    x.Begin(sAddress, sKey, t);
    x.Withdraw(sAddress, sKey);
    x.Succeeded(sAddress, sKey);
}

std::size_t HeapBytes() {
    return mallinfo2().uordblks;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t nRounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200'000;
    const Clock::time_point t = Clock::now();

    // The floor: six lookups of a key in a locked map as large as a full table.
    std::map<VLStringWCHAR, int> xMap;
    std::mutex xLock;
    for (std::size_t i = 0; i < LogonThrottle::kMaxKeys; ++i) xMap[Account(i)] = 1;
    const VLStringWCHAR sProbe = Account(LogonThrottle::kMaxKeys / 2);
    volatile int nSink = 0;
    const double dFloor = NanosPer(nRounds, [&](std::size_t) {
        for (int n = 0; n < 6; ++n) {
            std::lock_guard<std::mutex> g(xLock);
            nSink = nSink + xMap.find(sProbe)->second;
        }
    });

    LogonThrottle xEmpty;
    const VLStringWCHAR sTyped = u"QVTEST\\admin", sKey = Account(77'777'777);
    xEmpty.RememberAccountKey(sTyped, sKey, t);
    const double dEmpty =
        NanosPer(nRounds, [&](std::size_t) { LogOn(xEmpty, u"192.0.2.1", sTyped, sKey, t); });

    LogonThrottle xFlooded;
    for (std::size_t i = 0; i < LogonThrottle::kMaxKeys; ++i)
        xFlooded.Failed(Address(i / LogonThrottle::kFreeFailures), Account(i), t);
    xFlooded.RememberAccountKey(sTyped, sKey, t);
    std::size_t nLetThrough = 0;
    const double dFlooded = NanosPer(nRounds, [&](std::size_t) {
        nLetThrough += xFlooded.Begin(u"192.0.2.1", sKey, t).count() == 0 ? 1 : 0;
        xFlooded.Withdraw(u"192.0.2.1", sKey);
        VLStringWCHAR sKnown;
        xFlooded.Check(u"192.0.2.1", VLStringWCHAR(), t);
        if (xFlooded.KnownAccountKey(sTyped, sKnown, t)) xFlooded.Check(u"192.0.2.1", sKnown, t);
        xFlooded.Succeeded(u"192.0.2.1", sKey);
    });

    std::printf("log-on's throttle calls, empty tables:        %8.0f ns  floor %6.0f ns  ratio %.2f\n",
                dEmpty, dFloor, dEmpty / dFloor);
    std::printf(
        "log-on's throttle calls, 10,000 accounts held: %8.0f ns  floor %6.0f ns  ratio %.2f"
        "  (new account let through %zu of %zu)\n",
        dFlooded, dFloor, dFlooded / dFloor, nLetThrough, nRounds);

    // Memory per held account: the throttle, then its peer (records in a map
    // by key text, as a table of names keeps them).
    constexpr std::size_t kAccounts = 100'000;
    std::vector<VLStringWCHAR> xAddresses;
    for (std::size_t i = 0; i < kAccounts / LogonThrottle::kFreeFailures; ++i)
        xAddresses.push_back(Address(i));
    std::size_t nBefore = HeapBytes();
    std::size_t nHeld = 0;
    {
        LogonThrottle x;
        for (std::size_t i = 0; i < kAccounts; ++i)
            x.Failed(xAddresses[i / LogonThrottle::kFreeFailures], Account(i), t);
        for (std::size_t i = 0; i < kAccounts; ++i) nHeld += x.Wait(u"192.0.2.9", Account(i), t).count() >= 0;
        const std::size_t nAfter = HeapBytes();
        struct Record {
            std::uint32_t a = 0, b = 0;
            Clock::time_point c, d;
        };
        std::map<VLStringWCHAR, Record> xPeer;
        const std::size_t nPeerBefore = HeapBytes();
        for (std::size_t i = 0; i < kAccounts; ++i) xPeer[Account(i)] = Record{};
        const std::size_t nPeerAfter = HeapBytes();
        const double dThrottle = static_cast<double>(nAfter - nBefore) / kAccounts;
        const double dPeer = static_cast<double>(nPeerAfter - nPeerBefore) / kAccounts;
        std::printf(
            "heap per account, %zu accounts in their windows (addresses included): %6.0f B"
            "  peer (map by key text) %6.0f B  ratio %.2f  (kept bytes %zu)\n",
            kAccounts, dThrottle, dPeer, dThrottle / dPeer, x.KeptBytes());
    }
    return nSink == -1 && nHeld == 0 ? 1 : 0;
}
