/*
 * Keeps a due time per connection and runs one background thread that wakes about once a second
 * and calls Abort on the connections that are late. Register and Unregister touch only the shard
 * their connection hashes to, and a Register that stores a deadline also starts the thread if it
 * is not yet running. A pass collects late entries under the shard lock, then checks each again,
 * removes it and marks it in pAborting before calling Abort with the lock released. Unregister
 * waits on that mark, which keeps the connection alive during its abort. The destructor stops the
 * thread and aborts what is still registered.
 */
#include "common/net/vl_network.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace vl::comm {

namespace {

constexpr int kWatchdogPeriodMs = 1000;

using Deadlines = std::vector<std::pair<IVLCommConnection*, std::int64_t>>;

Deadlines::iterator FindDeadline(Deadlines& deadlines, IVLCommConnection* pConnection) {
    return std::find_if(deadlines.begin(), deadlines.end(),
                        [&](const auto& entry) { return entry.first == pConnection; });
}

// The order does not matter: the last entry takes the removed one's place.
void EraseDeadline(Deadlines& deadlines, Deadlines::iterator it) {
    *it = deadlines.back();
    // If the entry is already the last one, it is assigned to itself and then popped. The iterator
    // must not be end().
    deadlines.pop_back();
}

}  // namespace

VLNetwork::VLNetwork() = default;

VLNetwork::~VLNetwork() {
    {
        // The flag is set under the sleep lock so that the watchdog cannot miss it between testing
        // its predicate and falling asleep.
        std::lock_guard<std::mutex> guard(m_xSleepLock);
        m_bStop = true;
    }
    m_xThread.RequestStop();
    m_xSleep.notify_all();
    for (Shard& shard : m_shards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        for (auto& [conn, deadline] : shard.deadlines) conn->Abort();
        shard.deadlines.clear();
    }
    if (m_bThreadStarted) {
        while (!m_xThread.IsFinished() && !m_xThread.IsReady()) m_xThread.WaitForFinish(500);
    }
}

VLNetwork& VLNetwork::Instance() {
    static VLNetwork s_xNetwork;
    return s_xNetwork;
}

std::int64_t VLNetwork::NowMs() {
    // Monotonic: a change of the wall clock neither aborts nor spares anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

VLNetwork::Shard& VLNetwork::ShardOf(IVLCommConnection* pConnection) {
    // Fibonacci hashing: connections are heap objects whose low address bits
    // repeat.
    const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pConnection));
    // The top 6 of 64 bits give an index from 0 to 63, so the shift of 58 must change together
    // with kShardCount.
    return m_shards[(key * 0x9E3779B97F4A7C15ull) >> 58];
}

void VLNetwork::StartWatchdog() {
    CMTALock lock(this);
    if (!lock || m_bThreadStarted) return;
    m_xThread = VLThread(&VLNetwork::WatchdogThread, this);
    m_xThread.SetName(u"Connection deadline watchdog");
    // A failed start leaves the flag false, so the next Register tries again.
    m_bThreadStarted = m_xThread.Start();
}

void VLNetwork::Register(IVLCommConnection* pConnection, std::int32_t lTimeoutSeconds) {
    if (pConnection == nullptr || lTimeoutSeconds <= 0) return;
    // Widened before multiplying: 3,000,000 seconds are 3,000,000,000 ms, past the 32-bit limit.
    const std::int64_t deadline = NowMs() + static_cast<std::int64_t>(lTimeoutSeconds) * 1000;
    {
        Shard& shard = ShardOf(pConnection);
        std::lock_guard<std::mutex> guard(shard.lock);
        auto it = FindDeadline(shard.deadlines, pConnection);
        if (it != shard.deadlines.end()) {
            it->second = deadline;
        } else {
            shard.deadlines.emplace_back(pConnection, deadline);
        }
    }
    if (!m_bThreadStarted) StartWatchdog();
}

void VLNetwork::Unregister(IVLCommConnection* pConnection) {
    if (pConnection == nullptr) return;
    Shard& shard = ShardOf(pConnection);
    std::unique_lock<std::mutex> guard(shard.lock);
    auto it = FindDeadline(shard.deadlines, pConnection);
    if (it != shard.deadlines.end()) EraseDeadline(shard.deadlines, it);
    // An Abort that itself unregisters runs on the watchdog thread, and waiting there for
    // pAborting to clear would be waiting for itself.
    if (std::this_thread::get_id() == m_watchdogId.load()) return;
    shard.abortDone.wait(guard, [&] { return shard.pAborting != pConnection; });
}

bool VLNetwork::IsWatchdogRunning() {
    CMTALock lock(this);
    return m_bThreadStarted && !m_xThread.IsFinished();
}

bool VLNetwork::HasDeadline(IVLCommConnection* pConnection) {
    Shard& shard = ShardOf(pConnection);
    std::lock_guard<std::mutex> guard(shard.lock);
    return FindDeadline(shard.deadlines, pConnection) != shard.deadlines.end();
}

std::size_t VLNetwork::GetRegisteredCount() {
    std::size_t count = 0;
    for (Shard& shard : m_shards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        count += shard.deadlines.size();
    }
    return count;
}

VLResult VLNetwork::WatchdogThread(VLThread* pThread, void* pData) {
    auto* pNetwork = static_cast<VLNetwork*>(pData);
    if (pNetwork == nullptr) return VLR_NULL_POINTER;
    return pNetwork->RunWatchdog(pThread);
}

VLResult VLNetwork::RunWatchdog(VLThread* pThread) {
    m_watchdogId = std::this_thread::get_id();
    std::vector<IVLCommConnection*> expired;
    for (;;) {
        {
            std::unique_lock<std::mutex> sleep(m_xSleepLock);
            m_xSleep.wait_for(sleep, std::chrono::milliseconds(kWatchdogPeriodMs), [&] { return m_bStop; });
        }
        if (pThread->IsStopRequested()) break;
        for (Shard& shard : m_shards) {
            expired.clear();
            {
                std::lock_guard<std::mutex> guard(shard.lock);
                const std::int64_t now = NowMs();  // read once: request threads wait for this lock
                for (const auto& [conn, deadline] : shard.deadlines) {
                    // Strictly less: a deadline of 35000 is late from 35001 on, and the next pass,
                    // about a second apart from the last, picks it up. Late connections are only
                    // collected here, because a slow Abort under this lock would hold up Register
                    // and Unregister on the shard.
                    if (deadline < now) expired.push_back(conn);
                }
            }
            for (IVLCommConnection* conn : expired) {
                if (pThread->IsStopRequested()) return VLR_SUCCESS;
                {
                    // Only a connection still registered and still late is
                    // aborted, and it stays alive: its Unregister waits until
                    // the abort has returned.
                    std::lock_guard<std::mutex> guard(shard.lock);
                    auto it = FindDeadline(shard.deadlines, conn);
                    // Between the two locks the connection may have been unregistered or given a
                    // new deadline, so the pointer is only compared, not dereferenced, until this
                    // test has passed.
                    if (it == shard.deadlines.end() || it->second >= NowMs()) continue;
                    EraseDeadline(shard.deadlines, it);
                    shard.pAborting = conn;
                }
                conn->Abort();
                {
                    std::lock_guard<std::mutex> guard(shard.lock);
                    shard.pAborting = nullptr;
                }
                shard.abortDone.notify_all();
            }
        }
    }
    return VLR_SUCCESS;
}

}  // namespace vl::comm
