/*
 * Keeps a process-wide table of advisory locks, keyed by spec text with one map per context type,
 * and wraps it in a handle that counts what one caller took. Both the single attempt and the
 * waiting call decide through TryLockLocked; the waiting call repeats it, sleeping on a condition
 * variable that is signalled when a thread's last hold on a spec ends. An entry exists only while
 * some thread holds it, and one mutex guards the maps, the wait step and the diagnostic state.
 * Holds are counted by thread id, so a lock has to be given back on the thread that took it. A
 * handle needs Assign before Lock.
 */
#include "common/fs/vl_fs_lock.h"

#include <unistd.h>

#include <limits>
#include <vector>

#include "common/core/vl_string.h"
#include "common/core/vl_thread.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"

namespace vl::fs {
namespace {

// Ceiling for the registry's per-thread count and for the handle's own count. Both refuse at this
// value, because one more would wrap to 0 and read as not held.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Releases the locks of a thread that ends without giving them back. Armed by
// the first lock the thread takes.
struct ThreadExitRelease {
    // 0 means not armed. The id is stored after each successful lock and is never reset, so a
    // thread that gave everything back still makes one pass through the maps when it ends.
    std::uint64_t nThreadID = 0;
    // Runs as the thread's storage is torn down. Finding nothing left to release is the normal
    // case and is not logged.
    ~ThreadExitRelease() {
        if (nThreadID == 0) return;
        std::uint64_t n = VLFSObjectSingleton::ReleaseThreadLocks(nThreadID);
        if (n != 0)
            LogFSTools(
                4,
                u"VLFSObjectSingleton - Released the advisory locks of an ending thread, nThreadID = %llu, "
                u"nLockCount = %llu.",
                nThreadID, n);
    }
};
thread_local ThreadExitRelease t_xExitRelease;

}  // namespace

VLFSObjectSingleton& VLFSObjectSingleton::Instance() {
    // Never destroyed: threads that end during process exit still release
    // their locks into it.
    static VLFSObjectSingleton* p = new VLFSObjectSingleton();
    return *p;
}

std::uint64_t VLFSObjectSingleton::CurrentThreadID() {
    // Asked after every request a server thread serves: the cached id.
    return GetCurrentThreadIdU64();
}

// The caller must hold m_lock while it uses the returned map. The choice rests on the type alone,
// so the native and the Windows syntax, both type 1, share m_mapWindows. An unknown type gives
// null.
std::map<VLStringWCHAR, VLFSObjectSyncItem>* VLFSObjectSingleton::MapFor(const VLFSContext& x) {
    switch (x.GetType()) {
        case fs_context_type_windows:
            return &m_mapWindows;
        case fs_context_type_unix:
            return &m_mapUnix;
        case fs_context_type_netware:
            return &m_mapNetWare;
        default:
            return nullptr;
    }
}

// Decides one request without waiting; the caller must hold m_lock. For example, with thread 7
// holding a spec shared, thread 8 gets shared at once and VLR_BUSY for exclusive, while thread 7
// itself gets VLR_FS_DEADLOCK for exclusive.
VLResult VLFSObjectSingleton::TryLockLocked(const VLStringWCHAR& sSpec, const VLFSContext& x,
                                            std::uint32_t eLockType, std::uint64_t nThreadID) {
    auto* pMap = MapFor(x);
    if (!pMap) return VLR_INVALID_PARAMETER;
    if (eLockType != fs_advisory_lock_shared && eLockType != fs_advisory_lock_exclusive)
        return VLR_INVALID_PARAMETER;
    auto it = pMap->find(sSpec);
    if (it == pMap->end()) {
        VLFSObjectSyncItem& item = (*pMap)[sSpec];
        item.sFSObjSpec = sSpec;
        item.mapThreadLockCounts[nThreadID] = 1;
        item.eLockType = eLockType;
        return 0;
    }
    VLFSObjectSyncItem& item = it->second;
    auto own = item.mapThreadLockCounts.find(nThreadID);
    const bool bHolds = own != item.mapThreadLockCounts.end();
    // A thread cannot change the type of a lock it holds, in either direction: it would be waiting
    // for its own hold to end. Only a thread without a hold gets VLR_BUSY, the one result that
    // waiting can cure.
    if (item.eLockType != eLockType) return bHolds ? VLR_FS_DEADLOCK : VLR_BUSY;
    if (eLockType == fs_advisory_lock_exclusive && !bHolds) return VLR_BUSY;
    // Waiters are not recorded in the entry, so a new shared holder joins even while another
    // thread is waiting for exclusive.
    if (!bHolds) {
        item.mapThreadLockCounts[nThreadID] = 1;
        return 0;
    }
    if (own->second == kMaxCount) return VLR_OUT_OF_RANGE;
    ++own->second;
    return 0;
}

VLResult VLFSObjectSingleton::TryLockFSObjSpec(const VLStringWCHAR& sSpec, const VLFSContext& x,
                                               std::uint32_t eLockType) {
    if (!x.IsValid() || sSpec.empty()) return VLR_INVALID_PARAMETER;
    VLFSObjectSingleton& self = Instance();
    const std::uint64_t nThreadID = CurrentThreadID();
    VLResult r;
    {
        std::lock_guard<std::mutex> g(self.m_lock);
        r = self.TryLockLocked(sSpec, x, eLockType, nThreadID);
    }
    // Only a granted lock arms the exit release; a refused thread has nothing to clean up.
    if (r == 0) t_xExitRelease.nThreadID = nThreadID;
    return r;
}

// The caller holds m_lock, which keeps the map stable during the walk. Logging happens under that
// mutex too, so a log writer must not call back into this class: the mutex is not recursive. There
// is one line per holding thread, so a spec shared by three threads gives three lines.
void VLFSObjectSingleton::DumpLocked() {
    std::vector<VLStringWCHAR> lines;
    lines.emplace_back(u"Enabling diagnostic logging for FS Tools Advisory Locks.");
    lines.emplace_back(u"Dumping the content of the Windows FS Object Specification Sync Item Map:");
    for (const auto& [key, item] : m_mapWindows) {
        for (const auto& [nThreadID, nCount] : item.mapThreadLockCounts) {
            VLStringWCHAR s;
            FormatWString(s,
                          u"Map entry \"%ls\" : sFSObjspec = \"%ls\", nThreadID = %llu, eLockType = %u, "
                          u"nLockCount = %llu.",
                          key, item.sFSObjSpec, nThreadID, item.eLockType, nCount);
            lines.push_back(std::move(s));
        }
    }
    LogFSToolsWarningLines(VLStringWCHAR(), lines);
}

VLResult VLFSObjectSingleton::LockFSObjSpec(const VLStringWCHAR& sSpec, const VLFSContext& x,
                                            std::uint32_t eLockType, std::int64_t nTimeoutMs) {
    if (!x.IsValid() || sSpec.empty()) {
        LogFSTools(3,
                   u"VLFSObjectSingleton::LockFSObjSpec() - Called TryLockFSObjSpec(..., L\"%ls\", %u), "
                   u"xFSContext.GetType() = %u, Result = %d.",
                   sSpec, eLockType, x.GetType(), VLR_INVALID_PARAMETER);
        return VLR_INVALID_PARAMETER;
    }
    // Beyond about 95 years the deadline would overflow the clock: no limit.
    if (nTimeoutMs > 3'000'000'000'000LL) nTimeoutMs = kFSLockWaitInfinite;
    VLFSObjectSingleton& self = Instance();
    const std::uint64_t nThreadID = CurrentThreadID();
    const auto tStart = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> l(self.m_lock);
    // Copied once, so a later SetWaitStep does not change the step count of a wait already
    // running.
    const auto tStep = self.m_tWaitStep;
    std::uint64_t nLastWarnBlock = 0;
    for (;;) {
        // The attempt comes before the deadline check, so a timeout of 0 still makes one try, and
        // a lock freed just as the time runs out is still granted.
        VLResult r = self.TryLockLocked(sSpec, x, eLockType, nThreadID);
        if (r == 0) break;
        if (r != VLR_BUSY) {
            l.unlock();
            LogFSTools(3,
                       u"VLFSObjectSingleton::LockFSObjSpec() - Called TryLockFSObjSpec(..., L\"%ls\", %u), "
                       u"xFSContext.GetType() = %u, Result = %d.",
                       sSpec, eLockType, x.GetType(), r);
            return r;
        }
        auto tNow = std::chrono::steady_clock::now();
        auto tWait = tStep;
        if (nTimeoutMs >= 0) {
            // The cap above keeps this sum in range: 3'000'000'000'000 ms is 3e18 ns, below the
            // 9.2e18 that a signed 64-bit count can hold.
            auto tLeft = tStart + std::chrono::milliseconds(nTimeoutMs) - tNow;
            if (tLeft <= decltype(tLeft)::zero()) return VLR_BUSY;
            // The cast drops fractions of a millisecond, so one is added back. With 0.4 ms left
            // the wait would otherwise be 0 and the loop would spin until the deadline; with it
            // the wait is 1 ms.
            if (tLeft < tWait)
                tWait = std::chrono::duration_cast<std::chrono::milliseconds>(tLeft) +
                        std::chrono::milliseconds(1);
        }
        // Woken by every release; otherwise one step passes.
        self.m_cvReleased.wait_for(l, tWait);
        tNow = std::chrono::steady_clock::now();
        // The try counter of the diagnostic schedule counts elapsed steps, so
        // wake-ups by releases do not speed it up.
        const std::uint64_t nTry = static_cast<std::uint64_t>((tNow - tStart) / tStep);
        // With the default step of 100 ms the diagnostics start once 51 whole steps, about 5.1
        // seconds, have passed.
        if (nTry <= 50) continue;
        // The flag is shared by all waiters, so the first one past the threshold writes the dump
        // and the others find the mode already on.
        if (!self.m_bDiagnostic) {
            self.m_bDiagnostic = true;
            self.DumpLocked();
            self.m_tDiagnosticExpiry = tNow + 600 * tStep;
        } else if (nTry / 300 > nLastWarnBlock) {
            // Integer division gives one warning per block of 300 steps: tries 300 to 599 are
            // block 1, 600 to 899 block 2. The block number is local, so each waiter warns for
            // itself.
            nLastWarnBlock = nTry / 300;
            // The line is written without holding the registry, as other
            // threads keep locking and unlocking meanwhile.
            l.unlock();
            LogFSTools(
                4,
                u"VLFSObjectSingleton::LockFSObjSpec() - Blocked waiting to acquire FS Tools Advisory Lock, "
                u"xFSContext.GetType() = %u, sFSObjSpec = \"%ls\", eLockType = %u, nLockTryCount = %llu.",
                x.GetType(), sSpec, eLockType, nTry);
            // No map iterator is kept across the gap; the next round looks the spec up again and
            // sees whatever changed meanwhile.
            l.lock();
            self.m_tDiagnosticExpiry = std::chrono::steady_clock::now() + 600 * tStep;
        }
    }
    // The expiry is looked at only here, on a granted waiting lock. Neither the passing of time
    // alone nor TryLockFSObjSpec switches the mode off.
    if (self.m_bDiagnostic && std::chrono::steady_clock::now() > self.m_tDiagnosticExpiry) {
        self.m_bDiagnostic = false;
        self.m_tDiagnosticExpiry = {};
        LogFSTools(4, u"Disabling diagnostic logging for FS Tools Advisory Locks.");
    }
    l.unlock();
    t_xExitRelease.nThreadID = nThreadID;
    return 0;
}

VLResult VLFSObjectSingleton::UnlockFSObjSpec(const VLStringWCHAR& sSpec, const VLFSContext& x) {
    if (!x.IsValid() || sSpec.empty()) return VLR_INVALID_PARAMETER;
    VLFSObjectSingleton& self = Instance();
    const std::uint64_t nThreadID = CurrentThreadID();
    {
        std::lock_guard<std::mutex> g(self.m_lock);
        auto* pMap = self.MapFor(x);
        if (!pMap) return VLR_INVALID_PARAMETER;
        auto it = pMap->find(sSpec);
        if (it == pMap->end()) return VLR_PATH_NOT_FOUND;
        auto& counts = it->second.mapThreadLockCounts;
        auto own = counts.find(nThreadID);
        if (own == counts.end()) return VLR_SYNC_FAILURE;
        // An inner release changes nothing for other threads, so nobody is woken.
        if (own->second > 1) {
            --own->second;
            return 0;
        }
        counts.erase(own);
        // Dropping the empty entry lets the next taker choose the type afresh, as eLockType is set
        // only when an entry is created. It also destroys the map that counts refers to, so counts
        // must not be used after this.
        if (counts.empty()) pMap->erase(it);
    }
    // Waiters for every spec share this condition variable, so all are woken and each retries its
    // own; notify_one could pick a thread waiting for another spec.
    self.m_cvReleased.notify_all();
    return 0;
}

std::uint64_t VLFSObjectSingleton::GetThreadLockCount(const VLStringWCHAR& sSpec, const VLFSContext& x,
                                                      std::uint64_t nThreadID) {
    VLFSObjectSingleton& self = Instance();
    std::lock_guard<std::mutex> g(self.m_lock);
    auto* pMap = self.MapFor(x);
    if (!pMap) return 0;
    auto it = pMap->find(sSpec);
    if (it == pMap->end()) return 0;
    auto own = it->second.mapThreadLockCounts.find(nThreadID);
    return own == it->second.mapThreadLockCounts.end() ? 0 : own->second;
}

// Walks all three maps, since a thread's holds are not indexed by thread. The result adds up
// counts, not entries: one spec locked twice gives 2.
std::uint64_t VLFSObjectSingleton::ReleaseThreadLocks(std::uint64_t nThreadID) {
    VLFSObjectSingleton& self = Instance();
    std::uint64_t n = 0;
    {
        std::lock_guard<std::mutex> g(self.m_lock);
        for (auto* pMap : {&self.m_mapWindows, &self.m_mapNetWare, &self.m_mapUnix}) {
            for (auto it = pMap->begin(); it != pMap->end();) {
                auto own = it->second.mapThreadLockCounts.find(nThreadID);
                if (own != it->second.mapThreadLockCounts.end()) {
                    n += own->second;
                    it->second.mapThreadLockCounts.erase(own);
                }
                // An entry this thread was the last to hold is erased, and erase supplies the next
                // iterator, because the old one is no longer valid.
                it = it->second.mapThreadLockCounts.empty() ? pMap->erase(it) : std::next(it);
            }
        }
    }
    if (n) self.m_cvReleased.notify_all();
    return n;
}

bool VLFSObjectSingleton::IsDiagnosticModeOn() {
    VLFSObjectSingleton& self = Instance();
    std::lock_guard<std::mutex> g(self.m_lock);
    return self.m_bDiagnostic;
}

void VLFSObjectSingleton::SetWaitStep(std::chrono::milliseconds step) {
    VLFSObjectSingleton& self = Instance();
    std::lock_guard<std::mutex> g(self.m_lock);
    // LockFSObjSpec divides by the step, so zero or a negative value falls back to 100 ms.
    self.m_tWaitStep = step.count() > 0 ? step : std::chrono::milliseconds(100);
}

// ---------------------------------------------------------------------------

VLFSObjectAdvisoryLock::VLFSObjectAdvisoryLock() {
    Init();
}

// Init stops at the first refused release and leaves the spec, the context and the remaining count
// in place, so the message can still name them.
VLFSObjectAdvisoryLock::~VLFSObjectAdvisoryLock() {
    VLResult r = Init();
    if (VLFailed(r) || m_nLockCount != 0) {
        LogFSTools(3,
                   u"VLFSObjectAdvisoryLock::~VLFSObjectAdvisoryLock() - Called Init(), "
                   u"m_xFSContext.GetType() = %u, "
                   u"m_sFSObjSpec = \"%ls\", m_nLockCount = %u, Result = %d.",
                   m_xFSContext.GetType(), m_sFSObjSpec, m_nLockCount, r);
    }
}

// Gives the holds back one at a time and counts down after each success. The binding is cleared
// only once the count is 0, because the remaining releases still need the spec and the context.
VLResult VLFSObjectAdvisoryLock::Init() {
    VLResult r = 0;
    while (m_nLockCount != 0) {
        r = VLFSObjectSingleton::UnlockFSObjSpec(m_sFSObjSpec, m_xFSContext);
        if (VLFailed(r)) return r;
        --m_nLockCount;
    }
    m_xFSContext.SetType(0);
    m_sFSObjSpec.clear();
    return 0;
}

// The old locks and binding go first, so the arguments must not refer to this handle's own
// members, which Init clears.
VLResult VLFSObjectAdvisoryLock::Assign(const VLStringWCHAR& sFSObjSpec, const VLFSContext& xFSContext) {
    VLResult r = Init();
    if (VLFailed(r)) {
        Init();
        return r;
    }
    if (!xFSContext.IsValid() || sFSObjSpec.empty()) {
        Init();
        return VLR_INVALID_PARAMETER;
    }
    m_xFSContext = xFSContext;
    VLStringWCHAR s = ConvertFSObjSpec(m_xFSContext, sFSObjSpec, true, true, true);
    switch (m_xFSContext.GetType()) {
        // The registry compares keys exactly, so spellings that mean the same object have to be
        // made equal here: C:\Data\File.TXT and c:\data\file.txt both end as \\?\c:\data\file.txt.
        case fs_context_type_windows:
        case fs_context_type_netware:
            // Windows-syntax and NetWare-style names are case-insensitive; native
            // names are not, so two native paths differing in case stay apart.
            if (!m_xFSContext.IsNative()) LowerCaseWString(s);
            break;
        case fs_context_type_unix:
            break;
        default:
            Init();
            return VLR_INVALID_PARAMETER;
    }
    if (s.empty()) {
        Init();
        return VLR_INVALID_DATA;
    }
    m_sFSObjSpec = s;
    return 0;
}

bool VLFSObjectAdvisoryLock::Unlock() {
    if (m_nLockCount == 0) return false;
    // The handle's count moves only after the registry agrees, which keeps the two in step.
    if (VLFailed(VLFSObjectSingleton::UnlockFSObjSpec(m_sFSObjSpec, m_xFSContext))) return false;
    --m_nLockCount;
    return true;
}

bool VLFSObjectAdvisoryLock::Lock(std::uint32_t eLockType) {
    return Lock(eLockType, kFSLockWaitInfinite, nullptr);
}

bool VLFSObjectAdvisoryLock::Lock(std::uint32_t eLockType, std::int64_t nTimeoutMs, VLResult* pResult) {
    if (m_nLockCount == kMaxCount) {
        if (pResult) *pResult = VLR_OUT_OF_RANGE;
        return false;
    }
    // An unassigned handle has an invalid context and an empty spec, so the registry refuses it
    // with VLR_INVALID_PARAMETER instead of waiting.
    VLResult r = VLFSObjectSingleton::LockFSObjSpec(m_sFSObjSpec, m_xFSContext, eLockType, nTimeoutMs);
    if (pResult) *pResult = r;
    if (VLFailed(r)) return false;
    ++m_nLockCount;
    return true;
}

}  // namespace vl::fs
