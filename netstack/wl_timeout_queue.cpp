/*
 * Keeps a list of deadlines sorted by due time and fires the expired ones from a background
 * thread. A TimeoutGuard registers an entry with the process-wide queue for the length of its
 * scope, and Run wakes once a tick to let Pass fire whatever is due. Two locks are involved:
 * g_instanceLock covers the shared pointer, m_lock the list, and guards take them in that order.
 */
#include "netstack/wl_timeout_queue.h"

#include <ctime>
#include <memory>

namespace wirelane2 {

namespace {
std::mutex g_instanceLock;
std::unique_ptr<TimeoutQueue> g_instance;
// Tokens are never reused, not even by a later queue.
std::atomic<TimeoutQueue::Token> g_nextToken{1};
int64_t CalendarSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}
}  // namespace

TimeoutQueue::TimeoutQueue(Clock clock, Expire expire, std::chrono::milliseconds tick)
    : m_clock(clock ? std::move(clock) : Clock(CalendarSeconds)),
      m_expire(expire ? std::move(expire) : Expire(ExpireByKind)),
      m_tick(tick) {
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        // Without its thread the queue still registers; nothing fires.
    }
}

TimeoutQueue::~TimeoutQueue() {
    {
        std::lock_guard lock(m_lock);
        m_running = false;
        m_list.clear();
    }
    // Notified and joined after m_lock is released, because Run must take that lock again before
    // it can see m_running false and leave.
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

TimeoutQueue::Token TimeoutQueue::Register(const TimeoutEntry& entry) {
    std::lock_guard lock(m_lock);
    auto it = m_list.begin();
    while (it != m_list.end() && it->entry.due < entry.due) ++it;
    Token token = g_nextToken++;
    m_list.insert(it, Queued{entry, token});
    return token;
}

void TimeoutQueue::Unregister(Token token) {
    if (token == 0) return;
    std::lock_guard lock(m_lock);
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
        if (it->token == token) {
            m_list.erase(it);
            return;
        }
    }
}

std::vector<TimeoutEntry> TimeoutQueue::Pending() {
    std::lock_guard lock(m_lock);
    std::vector<TimeoutEntry> entries;
    for (const Queued& queued : m_list) entries.push_back(queued.entry);
    return entries;
}

void TimeoutQueue::Pass() {
    int64_t now = m_clock();
    std::lock_guard lock(m_lock);
    // Expiry actions run under the list lock: an Unregister racing with them
    // waits, so the object named by an entry lives while its action runs.
    while (!m_list.empty() && m_list.front().entry.due <= now) {
        TimeoutEntry entry = m_list.front().entry;
        // Removed before its action runs, so an action that throws is not repeated on the next
        // pass.
        m_list.pop_front();
        try {
            m_expire(entry);
        } catch (...) {
        }
    }
}

void TimeoutQueue::Run() {
    std::unique_lock lock(m_lock);
    while (m_running) {
        m_wake.wait_for(lock, m_tick, [this] { return !m_running; });
        if (!m_running) break;
        // Pass locks m_lock itself and the mutex is not recursive.
        lock.unlock();
        Pass();
        lock.lock();
    }
}

TimeoutQueue* TimeoutQueue::Instance() {
    std::lock_guard lock(g_instanceLock);
    return g_instance.get();
}

TimeoutQueue* TimeoutQueue::Create() {
    std::lock_guard lock(g_instanceLock);
    if (!g_instance) g_instance = std::make_unique<TimeoutQueue>();
    return g_instance.get();
}

void TimeoutQueue::Destroy() {
    // Declared outside the block so that the queue's destructor, which joins the thread, runs
    // after g_instanceLock is released.
    std::unique_ptr<TimeoutQueue> gone;
    {
        std::lock_guard lock(g_instanceLock);
        gone = std::move(g_instance);
    }
}

TimeoutGuard::TimeoutGuard(int32_t seconds, TimeoutKind kind, void* object, uint64_t connection_id) {
    if (seconds <= 0) return;
    std::lock_guard lock(g_instanceLock);
    if (!g_instance) return;
    // Positive values below 5 are raised: 3 gives a due time of Now() + 5.
    if (seconds < 5) seconds = 5;
    try {
        m_token = g_instance->Register(
            TimeoutEntry{g_instance->Now() + seconds, static_cast<int32_t>(kind), object, connection_id});
    } catch (...) {
        m_token = 0;  // no memory: the call runs without a time-out
    }
}

TimeoutGuard::~TimeoutGuard() {
    if (m_token == 0) return;
    std::lock_guard lock(g_instanceLock);
    // If the queue was replaced meanwhile, the old token matches no entry in the new one.
    if (g_instance) g_instance->Unregister(m_token);
}

}  // namespace wirelane2
