// Events: the engine's units of work (one user to re-synchronize, one deleted
// user or group to clean up, one policy to synchronize). Every event lives as
// one row of the main database's transactions table from queueing to its end,
// so a restart resumes the work, and writes its progress to a log file of its
// own in the transaction-log folder while it is pending.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_xml_persistence.h"
#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_fs_context.h"
#include "engine/core/sql/sql_query.h"

namespace vl {
class VLThread;
class VLLogHandle;
}  // namespace vl
namespace vl::qv {
class DSObjectData;
}

namespace vl::qv::event {

// Event types, as stored in event_type.
enum qv_event_type : std::int32_t {
    qv_event_create_user = 1,
    qv_event_move_user = 2,
    qv_event_delete_user = 4,
    qv_event_set_policy_user = 5,
    qv_event_remove_collaborative_member = 101,
    qv_event_delete_collaborative_storage = 104,
    qv_event_synchronize_policy = 200,
};

// Object types given to the base.
inline constexpr std::int32_t kEventObjectNone = 0;
inline constexpr std::int32_t kEventObjectUser = 1;

// Results of the events.
inline constexpr VLResult VLR_PENDING_EVENT_NOT_FOUND =
    64;  // "The requested pending event is no longer in the queue."
inline constexpr VLResult VLR_POLICY_INVALID = 512;     // "The policy is invalid."
inline constexpr VLResult VLR_POLICY_NOT_FOUND = 530;   // "The specified policy was not found."
inline constexpr VLResult VLR_NO_POLICIES_APPLY = 535;  // "No policies apply."
inline constexpr VLResult VLR_POLICY_IN_USE = 554;      // "The specified policy is currently in use."
inline constexpr VLResult VLR_NAME_TRANSLATION_FAILED = 169;
inline constexpr VLResult VLR_ACCOUNT_NOT_MAPPED = 215;

// A worker delay before the next attempt after the object was not found yet.
inline constexpr std::int64_t kEventLookupDelaySeconds = 60;

// The event processor's log category.
VLLogHandle& GetEventLogHandle();

class VLEventRef;

// Where the stored columns of a transactions row sit among a statement's
// columns, found once per statement: a long list then builds each event
// without looking up its values by name.
class EventRowLayout {
public:
    explicit EventRowLayout(const vl::sql::SQLTable& xTable);
    static constexpr std::size_t kColumns = 22;

private:
    friend class VLEvent;
    std::array<std::ptrdiff_t, kColumns> m_xPositions{};
};

// The abstract base of all events. Every field is guarded by the event's own
// recursive lock; getters return copies. Created on the heap and held only
// through VLEventRef handles (reference kind 1).
class VLEvent : public CRefCountHeapOnly<CRefCountZeroBasedImpl>, public CXMLObject, public CMTACritSecImpl {
public:
    VLEvent(const VLEvent&) = delete;
    VLEvent& operator=(const VLEvent&) = delete;
    ~VLEvent() override;

    // Text that tells this event from another of its type on the same object
    // (the duplicate filter's key); empty in the base.
    virtual VLStringWCHAR GetTransactionData();
    // True in a final state of the class.
    virtual bool IsComplete() = 0;
    virtual bool HasFollowOnEvent();
    virtual void CreateFollowOnEvent(VLEventRef& xOut);
    // The outcome of the transaction this event waited for: a failed one
    // aborts this event too. -2.
    virtual VLResult RequestAbort(bool bDependentSucceeded, std::int32_t nDependentLastStatus);
    // The work of the current state.
    virtual VLResult Execute() = 0;
    // After a failed attempt that could not find the object: its FDN again by
    // GUID (in memory only), or the abort when it is gone. -2 when there is
    // nothing to do.
    virtual VLResult RefreshObjectFDN();
    // Called once after the event's row was deleted.
    virtual void NoOperation();
    // Whether the event's work is the user synchronization that
    // ExecuteUserBatch does for many events at once (its Execute is
    // ExecuteUserSynchronization, limited to GetUserBatchGroup when that is
    // not empty); false in the base.
    virtual bool JoinsUserBatch();
    // The one group a batched user synchronization of the event is limited
    // to; empty: every group. Only events with the same group share a batch.
    virtual VLStringWCHAR GetUserBatchGroup();
    // A user the directory no longer has needs nothing more (a removal);
    // otherwise it is looked for again later (a new user). False in the base.
    virtual bool IsDoneWhenUserIsGone();

    std::int32_t GetEventType();
    VLStringWCHAR GetObjectGUID();
    VLStringWCHAR GetObjectFDN();
    std::int32_t GetObjectType();
    VLStringWCHAR GetSAMAccountName();
    VLStringWCHAR GetNetBIOSDomain();
    std::int64_t GetObjectID();
    std::int64_t GetPolicyID();
    // Sets the policy id, then (without the event's lock) has the event
    // processor update its per-object transaction map.
    void SetPolicyID(std::int64_t nPolicyID);
    VLStringWCHAR GetEventSource();
    void SetEventSource(const VLStringWCHAR& sSource);
    std::int64_t GetTransactionID();
    void SetTransactionID(std::int64_t nID);
    std::int64_t GetDependentTransactionID();
    // Saves.
    VLResult SetDependentTransactionID(std::int64_t nID);
    VLResult GetLastError();
    void SetLastError(VLResult nError);
    std::int32_t GetState();
    // The new state with a cleared last error and try count and a fresh state
    // change time; saves.
    VLResult SetState(std::int32_t nState);
    bool IsAborted();
    // Marks the event aborted and saves (which deletes its row).
    VLResult Abort();
    bool IsEligible();
    std::int64_t GetNextEligibleTime();
    // Saves.
    VLResult SetNextEligibleTime(std::int64_t nTime);
    std::int64_t GetLastAttemptTime();
    void SetLastAttemptTime();
    std::int64_t GetLastStateChangeTime();
    std::int64_t GetTryCount();
    void IncrementTryCount();
    std::int32_t GetRetryDelay();
    void SetRetryDelay(std::int32_t nSeconds);
    std::int64_t GetObjectCreateTime();
    void SetObjectCreateTime(std::int64_t nTime);
    std::int64_t GetObjectDeleteTime();
    void SetObjectDeleteTime(std::int64_t nTime);
    std::int64_t GetEventTriggerTime();
    void SetEventTriggerTime(std::int64_t nTime);
    VLStringWCHAR GetEventHash();
    void SetEventHash(const VLStringWCHAR& sHash);
    bool HasDependentStatus();
    bool GetDependentSucceeded();
    std::int32_t GetDependentLastStatus();
    // The outcome of the transaction this event waits for, in memory only: the
    // finished transaction's own save has written it to this event's row.
    void SetDependentStatus(bool bSucceeded, std::int32_t nLastStatus);

    // The context the event works under. Set before the event is queued and
    // not changed while workers use it.
    vl::ds::VLDSContext& GetDSContext() { return m_xDSContext; }
    const vl::fs::VLFSContext& GetFSContext() { return m_xFSContext; }
    // Re-creates the own security context, then shares the other's when it
    // holds one (true); false otherwise.
    bool SetDSContext(const vl::ds::VLDSContext& xOther);

    // Takes the object's id and type, its GUID, and its SAM account name,
    // NetBIOS domain and FDN where the event has none; saves.
    VLResult SetObjectInfo(const vl::qv::DSObjectData& xObject);
    // Forgets the object's record (id -1, type 0, no names); saves.
    VLResult ClearObjectInfo();

    // Adds the event's row, with the transaction it waits for, through the
    // caller's query (which picks the database); the new row id becomes the
    // transaction id. A transaction it waits for whose row is gone (finished)
    // is not named and no longer waited for; a copy (bCopy, the event cache's)
    // keeps the link as the event has it.
    VLResult Insert(vl::sql::SQLQuery& xQuery, bool bCopy = false);
    // Writes the event to its row, or, for a finished event, passes its
    // outcome to the rows that depend on it and deletes its row, both in one
    // database transaction. 0 for an event without row. A failing write is
    // retried (pause doubling from 500 ms to 30 s) until it lands or the
    // calling worker is asked to stop or the processor shuts down; then the
    // failure is returned and the row is unchanged.
    VLResult Save();
    VLResult ClearDependentStatus();

    // One attempt of each event (JoinsUserBatch, not aborted, in state 0, 1
    // or 2, all of the first one's identity and user batch group, which the
    // caller impersonates): one look-up of all their users by GUID, then the
    // synchronization of those found, at once (SynchronizeUsers). Each event
    // ends in the state its own attempts would have left, with its result in
    // xResults.
    static void ExecuteUserBatch(const std::vector<VLEventRef>& xEvents, std::vector<VLResult>& xResults);

    // The stored event with that transaction id; 64 when the row is missing.
    static VLResult LoadFromDatabase(VLEventRef& xOut, std::int64_t nTransactionID);
    // The event of a transactions row; an empty handle for an unknown type.
    static VLEventRef CreateFromRow(const vl::sql::SQLRow& xRow);
    // The same from one row of cells laid out as the layout says.
    static VLEventRef CreateFromCells(const EventRowLayout& xLayout, const VLStringWCHAR* pCells);

    // Display names from the strings database; empty when there are none.
    VLStringWCHAR GetEventTypeString();
    VLStringWCHAR GetEventStateString(std::int32_t nState);

    // Appends one line to the event's log file; a negative state means the
    // current one. A file that cannot be opened drops the line.
    void WriteLog(std::int32_t nState, const VLStringWCHAR& sMessage);
    VLResult DeleteLogFile();
    // The event's log file: the transaction-log folder + "<id>.log".
    VLStringWCHAR GetLogFileSpec();

protected:
    VLEvent(std::int32_t nEventType, const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN,
            std::int32_t nObjectType, std::int64_t nNextEligibleTime);

    // The directory context is usable for the look-ups (valid, Active
    // Directory).
    bool HasDirectoryContext();
    // Looks the event's object up by its GUID: 0/-2 found (its DN in sFDN), 15 not.
    VLResult LookUpObject(VLStringWCHAR& sFDN);
    // The user synchronization procedure of the user events: look-up in state
    // 1, synchronization (limited to sGroupFDN when not empty) in state 2.
    VLResult ExecuteUserSynchronization(const VLStringWCHAR& sGroupFDN, bool bGoneIsDone);
    // The deletion events: while the object is still found (state 1), the
    // next look-up a minute later; once it is gone (state 2), its ds_objects
    // record is deleted after pfnBefore (when given) succeeded for it; done
    // (3), also when there is no record.
    VLResult ExecuteObjectDeletion(const std::function<VLResult(vl::qv::DSObjectData&)>& pfnBefore);

private:
    // One insert; nDependent: the dependency it named.
    VLResult InsertRow(vl::sql::SQLQuery& xQuery, bool bCopy, std::int64_t& nDependent);
    // The update statement of Save, built under the lock.
    VLResult BuildUpdate(VLStringWCHAR& sSQL, vl::sql::SQLParamList& xParams, std::int64_t& nDependent);
    VLResult SaveFinished();
    // The statements of a finished event's save: its outcome to the rows
    // waiting for it, its row deleted (inside the caller's transaction).
    VLResult DeleteFinishedRow(vl::sql::SQLQuery& xQuery);
    // Save's statements on the caller's connection, without retries.
    VLResult WriteRow(vl::sql::SQLQuery& xQuery, bool& bFinished);
    // The event of a row whose cells Cell(column index of EventRowLayout)
    // gives (null for a column the row lacks).
    template <class CellOf>
    static VLEventRef CreateFromColumns(const CellOf& Cell);

    friend class EventSaveBatch;

    std::int32_t m_nEventType;
    VLStringWCHAR m_sObjectGUID;
    VLStringWCHAR m_sObjectFDN;
    std::int32_t m_nObjectType;
    VLStringWCHAR m_sSAMAccountName;
    VLStringWCHAR m_sNetBIOSDomain;
    std::int64_t m_nObjectID = -1;
    std::int64_t m_nPolicyID = -1;
    VLStringWCHAR m_sEventSource = u"Engine";
    std::int64_t m_nTransactionID = -1;
    std::int64_t m_nDependentTransactionID = -1;
    VLResult m_nLastError = 0;
    bool m_bAbort = false;
    std::int32_t m_nRetryDelay = 60;
    std::int64_t m_nTryCount = 0;
    std::int32_t m_nState = 0;
    std::int64_t m_nObjectCreateTime = 0;
    std::int64_t m_nObjectDeleteTime = 0;
    std::int64_t m_nEventTriggerTime;
    std::int64_t m_nLastAttemptTime = 0;
    std::int64_t m_nLastStateChangeTime;
    std::int64_t m_nNextEligibleTime;
    vl::ds::VLDSContext m_xDSContext;
    vl::fs::VLFSContext m_xFSContext;
    VLStringWCHAR m_sEventHash;
    bool m_bHasDependentStatus = false;
    bool m_bDependentSucceeded = false;
    std::int32_t m_nDependentLastStatus = 0;
};

// A counted handle to one event (reference kind 1).
class VLEventRef {
public:
    VLEventRef() = default;
    VLEventRef(const VLEventRef& xOther);
    VLEventRef& operator=(const VLEventRef& xOther);
    virtual ~VLEventRef();

    // Releases the held event and takes a reference to the new one (none for
    // null).
    void Attach(VLEvent* pEvent);
    void Reset() { Attach(nullptr); }
    VLEvent* Get() const { return m_pEvent; }
    VLEvent* operator->() const { return m_pEvent; }
    VLEvent& operator*() const { return *m_pEvent; }
    explicit operator bool() const { return m_pEvent != nullptr; }

private:
    VLEvent* m_pEvent = nullptr;
    bool m_bOwns = false;
};

// Gives each event of xEvents that waits for xFinished's transaction the
// outcome that xFinished's save wrote to its row (succeeded unless aborted,
// and its last error), so that a waiting event still in memory acts on it as
// one reloaded from its row would.
void PassOutcomeToDependents(const std::vector<VLEventRef>& xEvents, VLEvent& xFinished);

// While one lives, the row writes of the events the calling thread saves are
// gathered; Commit writes them in one database transaction (each finished
// event's row deleted with its outcome passed on, as Save does). When that
// transaction fails, each event is saved on its own. Scopes do not nest.
class EventSaveBatch {
public:
    EventSaveBatch();
    // Commits what Commit did not.
    ~EventSaveBatch();
    EventSaveBatch(const EventSaveBatch&) = delete;
    EventSaveBatch& operator=(const EventSaveBatch&) = delete;

    void Add(VLEvent& xEvent);
    void Commit();

private:
    EventSaveBatch* m_pPrevious;
    std::vector<VLEventRef> m_xEvents;
};

// The worker thread an event runs on, for the waits between retries of its row
// writes: a stop or interrupt request of that thread ends them. Set by the
// processor's workers for the duration of an attempt; none means that only the
// processor's shutdown ends them.
class EventWorkerScope {
public:
    explicit EventWorkerScope(VLThread* pThread);
    ~EventWorkerScope();
    EventWorkerScope(const EventWorkerScope&) = delete;
    EventWorkerScope& operator=(const EventWorkerScope&) = delete;

private:
    VLThread* m_pPrevious;
};

// Sleeps up to the given time; false (at once) when the calling worker is asked
// to stop or interrupted, or the event processor shuts down.
bool WaitOrStop(std::uint32_t nMilliseconds);

}  // namespace vl::qv::event
