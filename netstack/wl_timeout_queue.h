// Deadlines of blocking calls: a call that takes a time-out registers an entry
// for its duration; when the entry falls due the queue's thread closes the
// socket the call blocks on, which makes the call fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace wirelane2 {

enum class TimeoutKind : int32_t { kServer = 0, kClient = 1, kUdp = 2, kSmtp = 3 };

struct TimeoutEntry {
    int64_t due = 0;  // calendar seconds since 1970
    int32_t kind = 0;
    void* object = nullptr;
    uint64_t connection_id = UINT64_MAX;
};

class TimeoutQueue {
public:
    using Token = uint64_t;  // 0 is no token
    using Clock = std::function<int64_t()>;
    using Expire = std::function<void(const TimeoutEntry&)>;

    // The default clock is the calendar time; the default expiry runs the
    // family's close action by kind.
    explicit TimeoutQueue(Clock clock = {}, Expire expire = {},
                          std::chrono::milliseconds tick = std::chrono::milliseconds(1000));
    ~TimeoutQueue();  // drops pending entries unfired; returns without waiting out a tick
    TimeoutQueue(const TimeoutQueue&) = delete;
    TimeoutQueue& operator=(const TimeoutQueue&) = delete;

    Token Register(const TimeoutEntry& entry);
    void Unregister(Token token);
    // Fires every entry that is due now; the thread runs this once a tick.
    void Pass();
    int64_t Now() const { return m_clock(); }
    // The queued entries in firing order.
    std::vector<TimeoutEntry> Pending();

    // The process-wide queue of InitWirelane (null when none).
    static TimeoutQueue* Instance();
    static TimeoutQueue* Create();  // the process-wide queue, made once
    static void Destroy();

private:
    struct Queued {
        TimeoutEntry entry;
        Token token;
    };
    void Run();

    Clock m_clock;
    Expire m_expire;
    std::chrono::milliseconds m_tick;
    std::mutex m_lock;  // the list and the running flag
    std::condition_variable m_wake;
    std::list<Queued> m_list;  // by due time; among equal ones the last registered first
    bool m_running = true;
    std::thread m_thread;
};

// Registers a time-out for one export call and removes it on every path.
class TimeoutGuard {
public:
    TimeoutGuard(int32_t seconds, TimeoutKind kind, void* object, uint64_t connection_id = UINT64_MAX);
    ~TimeoutGuard();
    TimeoutGuard(const TimeoutGuard&) = delete;
    TimeoutGuard& operator=(const TimeoutGuard&) = delete;

private:
    TimeoutQueue::Token m_token = 0;
};

// The expiry action of each kind (the families' close paths).
void ExpireByKind(const TimeoutEntry& entry);
void ExpireClient(void* object);
void ExpireSmtp(void* object);
void ExpireUdp(void* object);

}  // namespace wirelane2
