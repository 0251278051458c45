// The connection deadline watchdog: one process-wide object that keeps a
// deadline per registered connection and aborts the connections whose
// deadline has passed, so that a stalled peer cannot hold a thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/net/vl_comm_connection.h"

namespace vl::comm {

class VLNetwork : public CMTACritSecImpl {
public:
    VLNetwork();
    ~VLNetwork() override;
    VLNetwork(const VLNetwork&) = delete;
    VLNetwork& operator=(const VLNetwork&) = delete;

    static VLNetwork& Instance();

    // Deadline = now + the time-out; replaces an earlier one. Nothing for a
    // null connection or a time-out of 0 or less. Starts the watchdog.
    void Register(IVLCommConnection* pConnection, std::int32_t lTimeoutSeconds);
    // Removes the deadline. When the watchdog is aborting this connection at
    // that moment, waits until the abort has returned, so that the caller may
    // delete the connection afterwards.
    void Unregister(IVLCommConnection* pConnection);

    bool IsWatchdogRunning();
    bool HasDeadline(IVLCommConnection* pConnection);
    std::size_t GetRegisteredCount();

    static VLResult WatchdogThread(VLThread* pThread, void* pData);

private:
    // The deadlines are spread over shards by connection, each with its own
    // lock: every blocking call of every connection registers and
    // unregisters, and one lock for all of them made request threads queue
    // for it. The watchdog walks the shards in turn.
    struct Shard {
        std::mutex lock;
        std::vector<std::pair<IVLCommConnection*, std::int64_t>> deadlines;  // monotonic ms
        IVLCommConnection* pAborting = nullptr;
        std::condition_variable abortDone;
    };
    static constexpr std::size_t kShardCount = 64;

    Shard& ShardOf(IVLCommConnection* pConnection);
    void StartWatchdog();
    VLResult RunWatchdog(VLThread* pThread);
    static std::int64_t NowMs();

    VLThread m_xThread;  // under the base lock
    std::atomic<bool> m_bThreadStarted{false};
    std::atomic<std::thread::id> m_watchdogId{};
    std::array<Shard, kShardCount> m_shards;

    std::mutex m_xSleepLock;  // the watchdog's sleep, cut short by the destructor
    std::condition_variable m_xSleep;
    bool m_bStop = false;
};

}  // namespace vl::comm
