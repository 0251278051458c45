// The intake's writer of pending_events: one thread with one ecache.db
// connection stores the requests of every caller that is waiting, in one
// transaction, so that concurrent posts share one commit (and one fsync).
// It takes whoever waits when it is free and waits for nobody more: the
// callers of one group post again while the next commits, so that steadily
// posting monitors take turns in two groups whose round trips overlap the
// commits. A caller learns its
// outcome only after the commit: its row is on disk when it hears 0. A failed
// commit fails every caller of that group with the database's code and stores
// nothing of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::sql {
class SQLQuery;
}

namespace vl::qv::engine {

class PendingEventWriter {
public:
    // One stored row of a committed group: its id and the caller's tag.
    struct Stored {
        std::int64_t nID;
        void* pTag;
    };
    // Runs after a group's commit, before any caller of the group returns,
    // with the rows in id order (the event processor moves the callers'
    // requests into its incoming queue there).
    using CommittedHook = std::function<void(const std::vector<Stored>&)>;

    PendingEventWriter(VLLogHandle& xLog, CommittedHook fnCommitted);
    PendingEventWriter(const PendingEventWriter&) = delete;
    PendingEventWriter& operator=(const PendingEventWriter&) = delete;
    // Finishes the group in progress, fails the callers still waiting (8) and
    // ends the thread.
    ~PendingEventWriter();

    // Stores the text (UTF-8) as one pending_events row of the database and
    // returns once its group is committed (0) or has failed (the database's
    // code). The thread starts with the first call.
    VLResult Store(const VLStringWCHAR& sDatabaseFileSpec, const std::string& sEventData, void* pTag);

    // Callers waiting for a group to take them (tests).
    std::size_t GetWaitingCount();

    // The most rows one transaction takes (tests).
    static constexpr std::size_t kMaxGroupSize = 256;

private:
    struct Waiter {
        VLStringWCHAR sDatabaseFileSpec;
        // The insert's parameter, made by the caller: the writer thread, which
        // every request passes, only binds it.
        std::vector<CXMLPropertyValue> xParams;
        void* pTag;
        std::int64_t nID = 0;
        VLResult nResult = VLR_SUCCESS;
        // Each caller waits on its own lock and condition: a commit wakes
        // its group only, and the woken callers do not queue up for the
        // writer's lock, which new arrivals take meanwhile.
        std::mutex xDoneLock{};
        std::condition_variable xDone{};
        bool bDone = false;
        // The callers of its group this one answers once it is answered:
        // the writer wakes the first caller only, and the answers spread
        // as a tree instead of costing the writer a wake-up each.
        Waiter* pAnswers[2] = {nullptr, nullptr};
    };
    void Run();
    // Hands the caller its outcome (set before) and wakes it; the Waiter is
    // gone once the caller sees it done.
    static void Finish(Waiter& xWaiter);
    // Answers a group whose outcomes are set: wakes its first caller, who
    // wakes the next ones (each caller two).
    static void Answer(std::vector<Waiter*>& xGroup);
    // Inserts the group in one transaction on the thread's connection to the
    // group's database (opened anew for another file or after a failure);
    // every waiter's result is set.
    void StoreGroup(std::vector<Waiter*>& xGroup, std::unique_ptr<vl::sql::SQLQuery>& pQuery);

    VLLogHandle& m_xLog;
    CommittedHook m_fnCommitted;
    std::mutex m_xLock;
    std::condition_variable m_xWork;
    std::deque<Waiter*> m_xWaiting;
    // The number of waiting callers at which a Store wakes the writer: 1
    // while it waits for work, none (the largest size) while it writes; every
    // arrival waking it would cost a context switch each for nothing.
    std::size_t m_nWakeAt = 1;
    bool m_bStopping = false;
    std::thread m_xThread;
};

}  // namespace vl::qv::engine
