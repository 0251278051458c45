/*
 * Keeps events and their rows in the transactions table in step. Insert writes the row and learns
 * its id; after that the state-changing methods alter fields under the event's lock and call Save,
 * which updates the row, or deletes it once the event is complete or aborted. An EventSaveBatch on
 * the thread gathers such saves into one transaction, and EventWorkerScope lets retry waits end
 * when its worker must stop. Stored rows become events again in CreateFromColumns, and the Execute
 * methods move an event through its states, one step per call.
 */
#include "engine/events/qv_event.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "common/core/vl_format.h"
#include "common/core/vl_thread.h"
#include "common/core/vl_time.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_stream.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_event_processing.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_classes.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_sync.h"

namespace vl::qv::event {

using vl::sql::SQLParamList;
using vl::sql::SQLQuery;
using vl::sql::SQLRow;
using vl::sql::SQLRowList;
using vl::sql::SQLTable;

namespace {

// Set by EventWorkerScope and read by WaitOrStop. It is null on a thread without a scope, where
// only the engine's shutdown cuts a wait short.
thread_local VLThread* t_pWorkerThread = nullptr;
// The innermost open batch of this thread, or null. While it is set, Save hands the event to it
// instead of writing.
thread_local EventSaveBatch* t_pSaveBatch = nullptr;

// Null while there is no global state; callers test for that and go on without the processing.
vl::qv::engine::EventProcessing* GetProcessing() {
    vl::qv::engine::QVGlobalState* pGlobals = vl::qv::engine::GetGlobalState();
    return pGlobals != nullptr ? pGlobals->GetEventProcessing() : nullptr;
}

CXMLPropertyValue Int32Param(std::int32_t n) {
    return CXMLPropertyValue(n);
}
CXMLPropertyValue BoolParam(bool b) {
    CXMLPropertyValue x;
    x.SetBool(b);
    return x;
}
CXMLPropertyValue TextParam(const VLStringWCHAR& s) {
    return CXMLPropertyValue(s);
}
using vl::qv::Int64Param;

// Retries of a row write: the pause doubles from 500 ms to 30 s; the failure is
// logged the first time and then at most once a minute.
class WriteRetry {
public:
    // True when the failure should be logged now.
    bool ShouldLog() {
        const std::int64_t nNow = vl::GetTime();
        // Zero means nothing was logged yet, so the first failure is reported at once. Each
        // WriteRetry belongs to one save, so the minute is counted per save and not across events.
        if (m_nLastLog != 0 && nNow - m_nLastLog < 60) return false;
        m_nLastLog = nNow;
        return true;
    }
    // Waits before the next try; false when the caller must give up.
    bool Wait() {
        const bool bGoOn = WaitOrStop(m_nPauseMs);
        // Doubled after the wait, so the pauses run 500, 1000, 2000, 4000, 8000, 16000 and then
        // 30000 ms for every further try.
        m_nPauseMs = std::min<std::uint32_t>(m_nPauseMs * 2, 30000);
        return bGoOn;
    }

private:
    std::uint32_t m_nPauseMs = 500;
    std::int64_t m_nLastLog = 0;
};

// Display names never change while the engine runs: the strings database is
// deployment data.
class DisplayNameCache {
public:
    // Key (type, state); state -1 is the type's own name.
    bool Find(std::int32_t nType, std::int32_t nState, VLStringWCHAR& sOut) {
        // The name is copied out under the lock, because another thread may store into the map at
        // the same time.
        std::lock_guard<std::mutex> xLock(m_xLock);
        const auto it = m_xNames.find({nType, nState});
        if (it == m_xNames.end()) return false;
        sOut = it->second;
        return true;
    }
    void Store(std::int32_t nType, std::int32_t nState, const VLStringWCHAR& sName) {
        std::lock_guard<std::mutex> xLock(m_xLock);
        m_xNames[{nType, nState}] = sName;
    }

private:
    std::mutex m_xLock;
    std::map<std::pair<std::int32_t, std::int32_t>, VLStringWCHAR> m_xNames;
};

DisplayNameCache& GetDisplayNameCache() {
    // Allocated once and never deleted, so threads still running while the process exits do not
    // meet a destroyed cache.
    static DisplayNameCache* pCache = new DisplayNameCache();
    return *pCache;
}

// One column of a display-name table; empty when the statement fails or
// finds nothing (a failure is not cached, so a later call asks again).
VLStringWCHAR LookUpDisplayName(std::int32_t nType, std::int32_t nState) {
    VLStringWCHAR sName;
    if (GetDisplayNameCache().Find(nType, nState, sName)) return sName;
    vl::qv::engine::QVGlobalState* pGlobals = vl::qv::engine::GetGlobalState();
    if (pGlobals == nullptr) return VLStringWCHAR();
    SQLQuery xQuery(GetEventLogHandle());
    xQuery.SetDatabaseFileSpec(pGlobals->GetConfig().GetStringsDatabaseFileSpec());
    if (xQuery.Connect() != 0) return VLStringWCHAR();
    SQLRowList xRows;
    SQLParamList xParams{Int32Param(nType)};
    VLResult nResult;
    if (nState < 0) {
        nResult = xQuery.Execute(xRows, u"SELECT * FROM event_types WHERE event_type=?", xParams);
    } else {
        xParams.push_back(Int32Param(nState));
        nResult = xQuery.Execute(xRows, u"SELECT * FROM event_states WHERE event_type=? AND event_state=?",
                                 xParams);
    }
    if (VLFailed(nResult)) return VLStringWCHAR();
    if (!xRows.empty()) sName = xRows.front()[nState < 0 ? u"type_string" : u"state_string"];
    // A statement that succeeds without a row stores the empty name too, so a type or state
    // without a text is asked for once and not on every log line.
    GetDisplayNameCache().Store(nType, nState, sName);
    return sName;
}

// Whether a transactions row with that id exists; a failing statement counts
// as "exists" (nothing is dropped on a guess).
bool TransactionRowExists(std::int64_t nID) {
    SQLQuery xQuery(GetEventLogHandle());
    if (xQuery.Connect() != 0) return true;
    SQLRowList xRows;
    if (VLFailed(xQuery.Execute(xRows, u"SELECT id FROM transactions WHERE id=?", {Int64Param(nID)})))
        return true;
    return !xRows.empty();
}

}  // namespace

VLLogHandle& GetEventLogHandle() {
    static VLLogHandle* pLog = new VLLogHandle(8, u"Event Processor");
    return *pLog;
}

// ---------------------------------------------------------------------------
// Worker scope and waits

EventWorkerScope::EventWorkerScope(VLThread* pThread) : m_pPrevious(t_pWorkerThread) {
    // The pointer found before is put back by the destructor, so scopes may nest but must end in
    // reverse order on the thread that opened them.
    t_pWorkerThread = pThread;
}

EventWorkerScope::~EventWorkerScope() {
    t_pWorkerThread = m_pPrevious;
}

// True when the whole time has passed, false when the worker or the engine is stopping. The stop
// checks come before the clock, so even a wait of 0 ms reports a pending stop.
bool WaitOrStop(std::uint32_t nMilliseconds) {
    const auto xEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
    for (;;) {
        if (t_pWorkerThread != nullptr &&
            (t_pWorkerThread->IsStopRequested() || t_pWorkerThread->IsInterruptRequested()))
            return false;
        vl::qv::engine::EventProcessing* pProcessing = GetProcessing();
        if (pProcessing != nullptr && pProcessing->IsShuttingDown()) return false;
        const auto xNow = std::chrono::steady_clock::now();
        if (xNow >= xEnd) return true;
        // Sleeps in slices of at most 20 ms, which bounds how long a stop request goes unnoticed
        // during a 30 second pause.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(xEnd - xNow, std::chrono::milliseconds(20)));
    }
}

// ---------------------------------------------------------------------------
// VLEvent

VLEvent::VLEvent(std::int32_t nEventType, const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN,
                 std::int32_t nObjectType, std::int64_t nNextEligibleTime)
    : m_nEventType(nEventType),
      m_sObjectGUID(sGUID),
      m_sObjectFDN(sFDN),
      m_nObjectType(nObjectType),
      m_nEventTriggerTime(vl::GetTime()),
      m_nLastStateChangeTime(vl::GetTime()),
      m_nNextEligibleTime(nNextEligibleTime) {}

VLEvent::~VLEvent() = default;

// The base answers for classes without extras: no transaction data, no follow-on event, and below
// an empty reference in xOut, so a caller's old reference is released.
VLStringWCHAR VLEvent::GetTransactionData() {
    return VLStringWCHAR();
}

bool VLEvent::HasFollowOnEvent() {
    return false;
}

void VLEvent::CreateFollowOnEvent(VLEventRef& xOut) {
    xOut.Reset();
}

// Aborts when the transaction this event waited for failed. The result is VLR_NO_OPERATION in both
// cases, so it does not tell the caller whether an abort took place; IsAborted does.
VLResult VLEvent::RequestAbort(bool bDependentSucceeded, std::int32_t /*nDependentLastStatus*/) {
    if (!bDependentSucceeded) Abort();
    return VLR_NO_OPERATION;
}

// Called on a finished event after the deletion of its row has been committed, by SaveFinished and
// by EventSaveBatch::Commit.
void VLEvent::NoOperation() {}

// The getters return a copy taken under the event's lock, so strings stay valid after another
// thread changes the field. Two getter calls in a row are two separate snapshots.
#define QV_EVENT_GET(type, name, member) \
    type VLEvent::name() {               \
        CMTALock xLock(this);            \
        return member;                   \
    }
// These setters change memory and do not save. A field that BuildUpdate writes reaches the row
// with the next Save; others, such as event_source, are written as columns by InsertRow.
#define QV_EVENT_SET(type, name, member) \
    void VLEvent::name(type value) {     \
        CMTALock xLock(this);            \
        member = value;                  \
    }

QV_EVENT_GET(std::int32_t, GetEventType, m_nEventType)
QV_EVENT_GET(VLStringWCHAR, GetObjectGUID, m_sObjectGUID)
QV_EVENT_GET(VLStringWCHAR, GetObjectFDN, m_sObjectFDN)
QV_EVENT_GET(std::int32_t, GetObjectType, m_nObjectType)
QV_EVENT_GET(VLStringWCHAR, GetSAMAccountName, m_sSAMAccountName)
QV_EVENT_GET(VLStringWCHAR, GetNetBIOSDomain, m_sNetBIOSDomain)
QV_EVENT_GET(std::int64_t, GetObjectID, m_nObjectID)
QV_EVENT_GET(std::int64_t, GetPolicyID, m_nPolicyID)
QV_EVENT_GET(VLStringWCHAR, GetEventSource, m_sEventSource)
QV_EVENT_SET(const VLStringWCHAR&, SetEventSource, m_sEventSource)
QV_EVENT_GET(std::int64_t, GetTransactionID, m_nTransactionID)
QV_EVENT_SET(std::int64_t, SetTransactionID, m_nTransactionID)
QV_EVENT_GET(std::int64_t, GetDependentTransactionID, m_nDependentTransactionID)
QV_EVENT_GET(VLResult, GetLastError, m_nLastError)
QV_EVENT_SET(VLResult, SetLastError, m_nLastError)
QV_EVENT_GET(std::int32_t, GetState, m_nState)
QV_EVENT_GET(bool, IsAborted, m_bAbort)
QV_EVENT_GET(std::int64_t, GetNextEligibleTime, m_nNextEligibleTime)
QV_EVENT_GET(std::int64_t, GetLastAttemptTime, m_nLastAttemptTime)
QV_EVENT_GET(std::int64_t, GetLastStateChangeTime, m_nLastStateChangeTime)
QV_EVENT_GET(std::int64_t, GetTryCount, m_nTryCount)
QV_EVENT_GET(std::int32_t, GetRetryDelay, m_nRetryDelay)
QV_EVENT_SET(std::int32_t, SetRetryDelay, m_nRetryDelay)
QV_EVENT_GET(std::int64_t, GetObjectCreateTime, m_nObjectCreateTime)
QV_EVENT_SET(std::int64_t, SetObjectCreateTime, m_nObjectCreateTime)
QV_EVENT_GET(std::int64_t, GetObjectDeleteTime, m_nObjectDeleteTime)
QV_EVENT_SET(std::int64_t, SetObjectDeleteTime, m_nObjectDeleteTime)
QV_EVENT_GET(std::int64_t, GetEventTriggerTime, m_nEventTriggerTime)
QV_EVENT_SET(std::int64_t, SetEventTriggerTime, m_nEventTriggerTime)
QV_EVENT_GET(VLStringWCHAR, GetEventHash, m_sEventHash)
QV_EVENT_SET(const VLStringWCHAR&, SetEventHash, m_sEventHash)
QV_EVENT_GET(bool, HasDependentStatus, m_bHasDependentStatus)
QV_EVENT_GET(bool, GetDependentSucceeded, m_bDependentSucceeded)
QV_EVENT_GET(std::int32_t, GetDependentLastStatus, m_nDependentLastStatus)

void VLEvent::SetDependentStatus(bool bSucceeded, std::int32_t nLastStatus) {
    // Memory only: the stored counterpart is the UPDATE in DeleteFinishedRow. The three fields
    // change under one lock, so the flag is not seen without its outcome.
    CMTALock xLock(this);
    m_bHasDependentStatus = true;
    m_bDependentSucceeded = bSucceeded;
    m_nDependentLastStatus = nLastStatus;
}

#undef QV_EVENT_GET
#undef QV_EVENT_SET

// Does not save the event; the policy reaches the row with the next Save. The processing is told
// as well, with values copied under the lock and passed on after it is released, so that its code
// does not run while this event is locked.
void VLEvent::SetPolicyID(std::int64_t nPolicyID) {
    VLStringWCHAR sGUID;
    std::int64_t nTransactionID;
    {
        CMTALock xLock(this);
        m_nPolicyID = nPolicyID;
        sGUID = m_sObjectGUID;
        nTransactionID = m_nTransactionID;
    }
    if (vl::qv::engine::EventProcessing* pProcessing = GetProcessing())
        pProcessing->UpdateObjectTransactionPolicy(sGUID, nTransactionID, nPolicyID);
}

// The lock ends before Save here and in the setters below. Save may retry for a long time, and
// holding the lock meanwhile would block every other thread that reads the event.
VLResult VLEvent::SetDependentTransactionID(std::int64_t nID) {
    {
        CMTALock xLock(this);
        m_nDependentTransactionID = nID;
    }
    return Save();
}

// Entering a state starts its count afresh: tries and last error go back to 0. RefreshObjectFDN
// relies on this, since it acts only on failed tries within the current state.
VLResult VLEvent::SetState(std::int32_t nState) {
    {
        CMTALock xLock(this);
        m_nState = nState;
        m_nLastError = 0;
        m_nLastStateChangeTime = vl::GetTime();
        m_nTryCount = 0;
    }
    return Save();
}

// An aborted event counts as finished, so the Save here deletes its row and reports a failure to
// the rows that wait for it, unless the event has no row yet.
VLResult VLEvent::Abort() {
    {
        CMTALock xLock(this);
        m_bAbort = true;
    }
    return Save();
}

// The time is inclusive, and a value of 0 or any past time makes the event eligible at once.
bool VLEvent::IsEligible() {
    CMTALock xLock(this);
    return m_nNextEligibleTime <= vl::GetTime();
}

VLResult VLEvent::SetNextEligibleTime(std::int64_t nTime) {
    {
        CMTALock xLock(this);
        m_nNextEligibleTime = nTime;
    }
    return Save();
}

// This and IncrementTryCount touch memory only. The try count is stored by the next Save, while
// BuildUpdate has no column for the attempt time.
void VLEvent::SetLastAttemptTime() {
    CMTALock xLock(this);
    m_nLastAttemptTime = vl::GetTime();
}

void VLEvent::IncrementTryCount() {
    CMTALock xLock(this);
    ++m_nTryCount;
}

// False when the given context carries no security context; the event's context is then not
// replaced. The check runs on a copy, as the parameter is const.
bool VLEvent::SetDSContext(const vl::ds::VLDSContext& xOther) {
    CMTALock xLock(this);
    m_xDSContext.CreateSecurityContext();
    vl::ds::VLDSContext xSource(xOther);
    if (!xSource.HasSecurityContext()) return false;
    m_xDSContext = xSource;
    return true;
}

// ID, type and GUID are taken over in any case, the names only where the event has none. An event
// that already has an FDN keeps it even if xObject.DN differs.
VLResult VLEvent::SetObjectInfo(const vl::qv::DSObjectData& xObject) {
    {
        CMTALock xLock(this);
        m_nObjectID = xObject.ID;
        m_nObjectType = xObject.Type;
        m_sObjectGUID = xObject.GUID;
        if (m_sSAMAccountName.empty()) m_sSAMAccountName = xObject.SAMAccount;
        if (m_sNetBIOSDomain.empty()) m_sNetBIOSDomain = xObject.NetBiosDomain;
        if (m_sObjectFDN.empty()) m_sObjectFDN = xObject.DN;
    }
    return Save();
}

// The GUID and the FDN stay, so the object can still be looked up again. An id of -1 makes
// BuildUpdate store NULL.
VLResult VLEvent::ClearObjectInfo() {
    {
        CMTALock xLock(this);
        m_nObjectID = -1;
        m_sSAMAccountName.clear();
        m_sNetBIOSDomain.clear();
        m_nObjectType = 0;
    }
    return Save();
}

// ---------------------------------------------------------------------------
// Rows

VLResult VLEvent::Insert(SQLQuery& xQuery, bool bCopy) {
    // With bCopy the dependency is written exactly as given and not read back; otherwise the row
    // may end up with no dependency, and memory has to follow it.
    std::int64_t nDependent = -1;
    const VLResult nResult = InsertRow(xQuery, bCopy, nDependent);
    if (VLFailed(nResult) || bCopy || nDependent <= 0) return nResult;
    // The transaction it waits for may have finished (its row deleted) since
    // it was picked: the row then names none, and the event waits for nothing.
    SQLRowList xRows;
    const VLResult nRead =
        xQuery.Execute(xRows, u"SELECT dependent_transaction_id FROM transactions WHERE id = ?",
                       {Int64Param(GetTransactionID())});
    // A NULL column reads as no valid number. A failed read changes nothing, and the result of the
    // insert is returned either way.
    if (VLSucceeded(nRead) && !xRows.empty() && !IsValidInt64(xRows.front()[u"dependent_transaction_id"])) {
        CMTALock xLock(this);
        // Compared first, because another thread may have set a different dependency while the row
        // was being read; that one must survive.
        if (m_nDependentTransactionID == nDependent) m_nDependentTransactionID = -1;
    }
    return nResult;
}

// Column list, placeholders and parameters grow side by side, and each optional column must add to
// all three in the same order. nDependent returns the dependency that was used, so Insert can
// check it.
VLResult VLEvent::InsertRow(SQLQuery& xQuery, bool bCopy, std::int64_t& nDependent) {
    VLStringWCHAR sSQL =
        u"INSERT INTO transactions(event_type, object_guid, object_fdn, object_type, "
        u"object_sam_account_name, "
        u"object_netbios_domain, object_create_time, object_delete_time, event_trigger_time, "
        u"next_eligible_time, state, event_source, transaction_data";
    VLStringWCHAR sValues = u") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
    SQLParamList xParams;
    {
        // Held while all values are collected, so the row is one consistent snapshot, but released
        // before the statement runs.
        CMTALock xLock(this);
        VLStringWCHAR sXML;
        const VLResult nXML = SaveToXML(sXML, 0, 4);
        if (VLFailed(nXML)) return nXML;
        xParams = {Int32Param(m_nEventType),
                   TextParam(m_sObjectGUID),
                   TextParam(m_sObjectFDN),
                   Int32Param(m_nObjectType),
                   TextParam(m_sSAMAccountName),
                   TextParam(m_sNetBIOSDomain),
                   TimeParam(m_nObjectCreateTime),
                   TimeParam(m_nObjectDeleteTime),
                   TimeParam(m_nEventTriggerTime),
                   TimeParam(m_nNextEligibleTime),
                   Int32Param(m_nState),
                   TextParam(m_sEventSource),
                   TextParam(sXML)};
        // Ids that are not positive mean "none"; their columns are left out of the statement
        // instead of storing -1.
        if (m_nObjectID > 0) {
            sSQL += u", object_id";
            sValues += u", ?";
            xParams.push_back(Int64Param(m_nObjectID));
        }
        if (m_nPolicyID > 0) {
            sSQL += u", policy_id";
            sValues += u", ?";
            xParams.push_back(Int64Param(m_nPolicyID));
        }
        // The transaction it waits for lands with the row: a start after a
        // crash loads the row as it is and would let it run ahead. Only a
        // transaction whose row is there is named: one that finished (its row
        // deleted) before it left the per-object map is done.
        nDependent = m_nDependentTransactionID;
        if (nDependent > 0) {
            sSQL += u", dependent_transaction_id";
            // For a dependency of 42 the subquery gives 42 while that row exists and NULL once it
            // is gone, so the insert does not fail on a vanished row.
            sValues += bCopy ? u", ?" : u", (SELECT id FROM transactions WHERE id = ?)";
            xParams.push_back(Int64Param(nDependent));
        }
        // A record's duplicate key lands with the row: a start after a crash
        // restores a cache entry that did not.
        if (!m_sEventHash.empty()) {
            sSQL += u", event_hash";
            sValues += u", ?";
            xParams.push_back(TextParam(m_sEventHash));
        }
    }
    sSQL += sValues + u")";
    const VLResult nResult = xQuery.ExecuteNonQuery(sSQL, xParams);
    // From here on the event has a row. Before this its id is negative, and Save returns without
    // writing.
    if (VLSucceeded(nResult)) SetTransactionID(xQuery.GetLastInsertRowId());
    return nResult;
}

// Builds the statement for the current state of the event; nothing is sent. nDependent tells the
// caller which dependency went in, so that a constraint failure can be traced to it.
VLResult VLEvent::BuildUpdate(VLStringWCHAR& sSQL, SQLParamList& xParams, std::int64_t& nDependent) {
    CMTALock xLock(this);
    VLStringWCHAR sXML;
    const VLResult nXML = SaveToXML(sXML, 0, 4);
    if (VLFailed(nXML)) return nXML;
    sSQL = u"UPDATE transactions SET next_eligible_time=?,try_count=?,state=?,last_state_change_time=?";
    xParams = {TimeParam(m_nNextEligibleTime), Int64Param(m_nTryCount), Int32Param(m_nState),
               TimeParam(m_nLastStateChangeTime)};
    if (m_nPolicyID > 0) {
        sSQL += u",policy_id=?";
        xParams.push_back(Int64Param(m_nPolicyID));
    } else {
        // Written as NULL explicitly, so a policy or object that was cleared in memory also
        // disappears from the row.
        sSQL += u",policy_id=NULL";
    }
    if (m_nObjectID > 0) {
        sSQL += u",object_id=?,object_type=?,object_sam_account_name=?,object_netbios_domain=?";
        xParams.push_back(Int64Param(m_nObjectID));
        xParams.push_back(Int32Param(m_nObjectType));
        xParams.push_back(TextParam(m_sSAMAccountName));
        xParams.push_back(TextParam(m_sNetBIOSDomain));
    } else {
        sSQL += u",object_id=NULL";
    }
    sSQL += u",abort=?";
    xParams.push_back(BoolParam(m_bAbort));
    nDependent = m_nDependentTransactionID;
    // Unlike policy and object, a missing dependency leaves the column as it is: dropping it in
    // memory does not clear the stored link.
    if (nDependent > 0) {
        sSQL += u",dependent_transaction_id=?";
        xParams.push_back(Int64Param(nDependent));
    }
    sSQL += u",transaction_data=? WHERE id=?";
    xParams.push_back(TextParam(sXML));
    xParams.push_back(Int64Param(m_nTransactionID));
    return VLR_SUCCESS;
}

// Writes the event to its row, by one of four ways: nothing without a row, a place in the open
// batch, deletion when finished, or an update that is retried until it succeeds or the thread must
// stop.
VLResult VLEvent::Save() {
    bool bFinished;
    {
        CMTALock xLock(this);
        if (m_nTransactionID < 0) return VLR_SUCCESS;
        bFinished = IsComplete() || m_bAbort;
    }
    // The success returned here only means the event was noted; the write happens in the batch's
    // Commit, and a failure there does not reach this caller.
    if (t_pSaveBatch != nullptr) {
        t_pSaveBatch->Add(*this);
        return VLR_SUCCESS;
    }
    if (bFinished) return SaveFinished();

    WriteRetry xRetry;
    for (;;) {
        VLStringWCHAR sSQL;
        SQLParamList xParams;
        std::int64_t nDependent = -1;
        // Built again on each try, so a retry after a long pause stores the values of that moment.
        // An event that cannot be turned into XML ends the save without a retry.
        const VLResult nBuild = BuildUpdate(sSQL, xParams, nDependent);
        if (VLFailed(nBuild)) return nBuild;

        SQLQuery xQuery(GetEventLogHandle());
        VLResult nResult = xQuery.Connect();
        if (nResult == 0) nResult = xQuery.ExecuteNonQuery(sSQL, xParams);
        if (VLSucceeded(nResult)) return nResult;

        // A dependency on a transaction whose row is gone is dropped, whatever
        // memory still holds of that transaction; the next try then keeps the
        // stored link.
        if (nResult == vl::sql::SQL_CONSTRAINT && nDependent > 0 && !TransactionRowExists(nDependent)) {
            {
                CMTALock xLock(this);
                if (m_nDependentTransactionID == nDependent) m_nDependentTransactionID = -1;
            }
            // Tried again without a pause. Normally the dependency is now -1 and the next
            // statement leaves the column out, so the same constraint does not fail again.
            continue;
        }
        if (xRetry.ShouldLog()) {
            VLStringWCHAR sMessage;
            WriteLog(-1,
                     FormatWString(sMessage, u"Failed to update database: %d, dependent transaction: %lld\n",
                                   nResult, nDependent));
            GetEventLogHandle().LogError(u"EP:  Failed to update transaction %lld: %d (%ls).",
                                         GetTransactionID(), nResult, xQuery.GetLastErrorText().c_str());
        }
        // On a stop the row keeps its earlier content while memory holds the newer state, and the
        // last failure is returned.
        if (!xRetry.Wait()) return nResult;
    }
}

// Two statements that belong together, so the callers open a transaction around them. Otherwise a
// crash in between could leave waiting rows with an outcome while the finished row still exists.
VLResult VLEvent::DeleteFinishedRow(SQLQuery& xQuery) {
    std::int64_t nID;
    bool bSucceeded;
    VLResult nLastError;
    {
        CMTALock xLock(this);
        nID = m_nTransactionID;
        bSucceeded = !m_bAbort;
        nLastError = m_nLastError;
    }
    // Runs before the deletion, while the waiting rows can still be found by this id. Success
    // means "not aborted"; the last error travels along as the status.
    VLResult nResult = xQuery.ExecuteNonQuery(
        u"UPDATE transactions SET has_dependent_status=?, "
        u"dependent_succeeded=?,dependent_last_status=? "
        u"WHERE dependent_transaction_id = ?",
        {BoolParam(true), BoolParam(bSucceeded), Int32Param(nLastError), Int64Param(nID)});
    if (VLSucceeded(nResult))
        nResult = xQuery.ExecuteNonQuery(u"DELETE FROM transactions WHERE id = ?", {Int64Param(nID)});
    return nResult;
}

// One attempt inside the transaction of the batch, without Save's retries or its handling of a
// vanished dependency; Commit falls back to Save for that. An event without a row is a success
// with bFinished left unchanged.
VLResult VLEvent::WriteRow(SQLQuery& xQuery, bool& bFinished) {
    {
        CMTALock xLock(this);
        if (m_nTransactionID < 0) return VLR_SUCCESS;
        bFinished = IsComplete() || m_bAbort;
    }
    if (bFinished) return DeleteFinishedRow(xQuery);
    VLStringWCHAR sSQL;
    SQLParamList xParams;
    std::int64_t nDependent = -1;
    const VLResult nBuild = BuildUpdate(sSQL, xParams, nDependent);
    return VLFailed(nBuild) ? nBuild : xQuery.ExecuteNonQuery(sSQL, xParams);
}

// Each try opens a new connection and transaction, so either the dependents learn the outcome and
// the row is gone, or neither has happened.
VLResult VLEvent::SaveFinished() {
    const std::int64_t nID = GetTransactionID();
    WriteRetry xRetry;
    for (;;) {
        SQLQuery xQuery(GetEventLogHandle());
        VLResult nResult = xQuery.Connect();
        if (nResult == 0) nResult = xQuery.BeginWriteTransaction();
        if (nResult == 0) nResult = DeleteFinishedRow(xQuery);
        if (VLSucceeded(nResult)) nResult = xQuery.EndTransaction(true);
        if (VLSucceeded(nResult)) {
            NoOperation();
            return nResult;
        }
        // Rolled back before the pause; an open write transaction would keep other writers out for
        // up to 30 seconds.
        if (xQuery.IsInTransaction()) xQuery.EndTransaction(false);
        if (xRetry.ShouldLog())
            GetEventLogHandle().LogError(u"EP:  Failed to delete finished transaction %lld: %d (%ls).", nID,
                                         nResult, xQuery.GetLastErrorText().c_str());
        if (!xRetry.Wait()) return nResult;
    }
}

// ---------------------------------------------------------------------------
// Batched row writes

EventSaveBatch::EventSaveBatch() : m_pPrevious(t_pSaveBatch) {
    // A batch may open inside another. It must live and end on the thread that made it, because
    // the pointer it replaces belongs to that thread.
    t_pSaveBatch = this;
}

// Commits whatever is still noted, so leaving the scope is enough to write the events. The outer
// batch becomes current again only afterwards.
EventSaveBatch::~EventSaveBatch() {
    Commit();
    t_pSaveBatch = m_pPrevious;
}

// Notes the event, not its values. Going through states 1, 2 and 3 in one batch therefore costs a
// single write with the values found at Commit. The reference keeps the event alive until then.
void EventSaveBatch::Add(VLEvent& xEvent) {
    for (const VLEventRef& x : m_xEvents)
        if (x.Get() == &xEvent) return;
    VLEventRef xRef;
    xRef.Attach(&xEvent);
    m_xEvents.push_back(xRef);
}

void EventSaveBatch::Commit() {
    std::vector<VLEventRef> xEvents;
    // The list is emptied first, so the batch can gather new events after this Commit and a second
    // Commit does not write the old ones again.
    xEvents.swap(m_xEvents);
    if (xEvents.empty()) return;
    // The saves below are the events' own.
    EventSaveBatch* pSelf = t_pSaveBatch;
    // With this batch still current, the Save calls of the fallback would only add the events to
    // it again. In a nested batch they go to the outer one instead.
    t_pSaveBatch = m_pPrevious;
    SQLQuery xQuery(GetEventLogHandle());
    VLResult nResult = xQuery.Connect();
    if (nResult == 0) nResult = xQuery.BeginWriteTransaction();
    std::vector<bool> xFinished(xEvents.size(), false);
    // Stops at the first failure, since the whole transaction is then rolled back and every event,
    // including those already written, is saved on its own.
    for (std::size_t i = 0; i < xEvents.size() && VLSucceeded(nResult); ++i) {
        bool bFinished = false;
        nResult = xEvents[i]->WriteRow(xQuery, bFinished);
        xFinished[i] = bFinished;
    }
    if (VLSucceeded(nResult)) nResult = xQuery.EndTransaction(true);
    if (VLSucceeded(nResult)) {
        for (std::size_t i = 0; i < xEvents.size(); ++i)
            if (xFinished[i]) xEvents[i]->NoOperation();
    } else {
        // One row the transaction could not write (a dependency gone meanwhile,
        // a busy database): each event with Save's own handling and retries.
        if (xQuery.IsInTransaction()) xQuery.EndTransaction(false);
        for (const VLEventRef& x : xEvents) x->Save();
    }
    // The batch stays open after a Commit in the middle of its life; later saves on this thread
    // are gathered again.
    t_pSaveBatch = pSelf;
}

// Writes at once, even while a batch is open. Memory changes only after the row did, so a failure
// or a stop leaves the flag set in both.
VLResult VLEvent::ClearDependentStatus() {
    const std::int64_t nID = GetTransactionID();
    WriteRetry xRetry;
    for (;;) {
        SQLQuery xQuery(GetEventLogHandle());
        VLResult nResult = xQuery.Connect();
        if (nResult == 0)
            nResult = xQuery.ExecuteNonQuery(u"UPDATE transactions SET has_dependent_status=0 WHERE id=?",
                                             {Int64Param(nID)});
        if (VLSucceeded(nResult)) {
            CMTALock xLock(this);
            m_bHasDependentStatus = false;
            return nResult;
        }
        if (xRetry.ShouldLog())
            GetEventLogHandle().LogError(
                u"EP:  Failed to clear the dependent status of transaction %lld: %d (%ls).", nID, nResult,
                xQuery.GetLastErrorText().c_str());
        if (!xRetry.Wait()) return nResult;
    }
}

// Success does not promise an event: xOut is empty when no event can be made from the row's type,
// so callers must test it. A missing row is reported as VLR_PENDING_EVENT_NOT_FOUND.
VLResult VLEvent::LoadFromDatabase(VLEventRef& xOut, std::int64_t nTransactionID) {
    SQLQuery xQuery(GetEventLogHandle());
    VLResult nResult = xQuery.Connect();
    SQLRowList xRows;
    if (nResult == 0)
        nResult =
            xQuery.Execute(xRows, u"SELECT * FROM transactions WHERE id = ?", {Int64Param(nTransactionID)});
    if (VLFailed(nResult)) return nResult;
    if (xRows.empty()) return VLR_PENDING_EVENT_NOT_FOUND;
    xOut = CreateFromRow(xRows.front());
    return VLR_SUCCESS;
}

namespace {

// The stored columns an event is made from, in EventRowLayout's order.
enum EventColumn : std::size_t {
    // The values index both the name table below and the positions in EventRowLayout, so they must
    // start at 0 and have no gaps.
    kColID,
    kColEventType,
    kColObjectGUID,
    kColObjectFDN,
    kColNextEligible,
    kColTrigger,
    kColObjectCreate,
    kColObjectDelete,
    kColLastStateChange,
    kColDependent,
    kColState,
    kColEventSource,
    kColPolicy,
    kColObjectType,
    kColObjectID,
    kColSAMAccountName,
    kColNetBIOSDomain,
    kColTryCount,
    kColHasDependentStatus,
    kColDependentLastStatus,
    kColDependentSucceeded,
    kColTransactionData,
};
// Each name must stand at the place of its enum value; a new column goes into both lists at the
// same position.
constexpr const char16_t* kEventColumnNames[] = {
    u"id",
    u"event_type",
    u"object_guid",
    u"object_fdn",
    u"next_eligible_time",
    u"event_trigger_time",
    u"object_create_time",
    u"object_delete_time",
    u"last_state_change_time",
    u"dependent_transaction_id",
    u"state",
    u"event_source",
    u"policy_id",
    u"object_type",
    u"object_id",
    u"object_sam_account_name",
    u"object_netbios_domain",
    u"try_count",
    u"has_dependent_status",
    u"dependent_last_status",
    u"dependent_succeeded",
    u"transaction_data",
};
// Catches a name that was added or left out, but not two names in the wrong order.
static_assert(std::size(kEventColumnNames) == EventRowLayout::kColumns);

}  // namespace

EventRowLayout::EventRowLayout(const SQLTable& xTable) {
    // Finds each column once per table, so making many events from it needs no search by name for
    // each row. A negative position marks a column the table lacks.
    for (std::size_t i = 0; i < kColumns; ++i) m_xPositions[i] = xTable.FindColumn(kEventColumnNames[i]);
}

template <class CellOf>
VLEventRef VLEvent::CreateFromColumns(const CellOf& Cell) {
    // Shared by both row forms: Cell returns a pointer to the text of a column or null, and Column
    // turns null into an empty string, so absent and empty columns are read alike.
    VLEventRef xRef;
    const auto Column = [&Cell](EventColumn e) {
        const VLStringWCHAR* p = Cell(e);
        return p == nullptr ? VLStringWCHAR() : *p;
    };
    const VLStringWCHAR* pType = Cell(kColEventType);
    // Without a type no class can be chosen; the empty reference tells the caller so.
    if (pType == nullptr) return xRef;
    VLEvent* pEvent = CreateEventOfType(WStringToLong(*pType), Column(kColObjectGUID), Column(kColObjectFDN));
    if (pEvent == nullptr) return xRef;
    xRef.Attach(pEvent);

    CMTALock xLock(pEvent);
    pEvent->m_nNextEligibleTime = WStringToInt64(Column(kColNextEligible));
    pEvent->m_nEventTriggerTime = WStringToInt64(Column(kColTrigger));
    pEvent->m_nObjectCreateTime = WStringToInt64(Column(kColObjectCreate));
    pEvent->m_nObjectDeleteTime = WStringToInt64(Column(kColObjectDelete));
    pEvent->m_nLastStateChangeTime = WStringToInt64(Column(kColLastStateChange));
    const VLStringWCHAR sDependent = Column(kColDependent);
    // An empty cell keeps the value the constructor gave, so that "waits for nothing" is not
    // turned into a transaction id of 0. The object id below is treated the same way.
    if (!sDependent.empty()) pEvent->m_nDependentTransactionID = WStringToInt64(sDependent);
    pEvent->m_nState = WStringToLong(Column(kColState));
    pEvent->m_sEventSource = Column(kColEventSource);
    pEvent->m_nTransactionID = WStringToInt64(Column(kColID));
    const std::int64_t nPolicy = WStringToInt64(Column(kColPolicy));
    // A policy of 0 becomes -1, the value used in memory for none.
    pEvent->m_nPolicyID = nPolicy == 0 ? -1 : nPolicy;
    pEvent->m_nObjectType = WStringToLong(Column(kColObjectType));
    const VLStringWCHAR sObject = Column(kColObjectID);
    if (!sObject.empty()) pEvent->m_nObjectID = WStringToInt64(sObject);
    pEvent->m_sSAMAccountName = Column(kColSAMAccountName);
    pEvent->m_sNetBIOSDomain = Column(kColNetBIOSDomain);
    pEvent->m_nTryCount = WStringToInt64(Column(kColTryCount));
    pEvent->m_bHasDependentStatus = Column(kColHasDependentStatus) == u"1";
    pEvent->m_nDependentLastStatus = WStringToLong(Column(kColDependentLastStatus));
    pEvent->m_bDependentSucceeded = Column(kColDependentSucceeded) == u"1";
    const VLStringWCHAR sData = Column(kColTransactionData);
    // Read last, after the columns are in place, so the class's own data is loaded into an
    // otherwise complete event.
    if (!sData.empty()) pEvent->LoadFromXML(sData);
    return xRef;
}

VLEventRef VLEvent::CreateFromRow(const SQLRow& xRow) {
    return CreateFromColumns([&xRow](EventColumn e) -> const VLStringWCHAR* {
        const auto it = xRow.find(kEventColumnNames[e]);
        return it == xRow.end() ? nullptr : &it->second;
    });
}

// pCells must point to the cells of one row of the table the layout was made from, since the
// positions are applied to it unchecked.
VLEventRef VLEvent::CreateFromCells(const EventRowLayout& xLayout, const VLStringWCHAR* pCells) {
    return CreateFromColumns([&](EventColumn e) -> const VLStringWCHAR* {
        const std::ptrdiff_t n = xLayout.m_xPositions[e];
        return n < 0 ? nullptr : pCells + n;
    });
}

// ---------------------------------------------------------------------------
// Display names and the log file

VLStringWCHAR VLEvent::GetEventTypeString() {
    return LookUpDisplayName(GetEventType(), -1);
}

VLStringWCHAR VLEvent::GetEventStateString(std::int32_t nState) {
    // Negative states are refused here because LookUpDisplayName takes -1 as the request for the
    // type's own name.
    return nState < 0 ? VLStringWCHAR() : LookUpDisplayName(GetEventType(), nState);
}

VLStringWCHAR VLEvent::GetLogFileSpec() {
    vl::qv::engine::QVGlobalState* pGlobals = vl::qv::engine::GetGlobalState();
    const VLStringWCHAR sFolder = pGlobals != nullptr ? pGlobals->GetTransLogPath() : VLStringWCHAR();
    // Without a folder there is no log file; WriteLog and DeleteLogFile both take the empty result
    // as nothing to do.
    if (sFolder.empty()) return VLStringWCHAR();
    VLStringWCHAR sName;
    FormatWString(sName, u"%lld.log", GetTransactionID());
    return vl::fs::CombineFSObjSpec(sFolder, sName);
}

void VLEvent::WriteLog(std::int32_t nState, const VLStringWCHAR& sMessage) {
    // A negative state stands for the current one, so Save can log with -1. A caller that is
    // changing state can name the state it means.
    if (nState < 0) nState = GetState();
    const VLStringWCHAR sFile = GetLogFileSpec();
    if (sFile.empty()) return;

    VLStringWCHAR sLine = vl::FormatTimeUTC(vl::GetTime(), u"%Y:%m:%d:%H:%M:%S");
    AppendFormatWString(sLine, u" <0x%lx> Current State: %d",
                        static_cast<unsigned long>(GetCurrentThreadIdU64()), nState);
    const VLStringWCHAR sName = GetEventStateString(nState);
    if (!sName.empty()) sLine += u" (" + sName + u")";
    sLine += u" - " + sMessage + u"\n";

    std::FILE* pFile = nullptr;
    VLResult nOpen =
        vl::fs::FileOpen(sFile, pFile, m_xFSContext, u"a", true, vl::fs::fs_share_deny_write, 0640);
    if (nOpen != 0) {
        // The folder is made on first use.
        vl::fs::CreateDir(m_xFSContext, vl::fs::GetFSObjParentSpec(m_xFSContext, sFile), true);
        nOpen = vl::fs::FileOpen(sFile, pFile, m_xFSContext, u"a", true, vl::fs::fs_share_deny_write, 0640);
    }
    // The log is an aid only: if the second try to open it fails as well, the line is dropped and
    // the event goes on.
    if (nOpen != 0) return;
    vl::fs::FileWriteString(WStringToUTF8(sLine), pFile, m_xFSContext);
    vl::fs::FileClose(m_xFSContext, pFile);
}

VLResult VLEvent::DeleteLogFile() {
    const VLStringWCHAR sFile = GetLogFileSpec();
    if (sFile.empty()) return VLR_SUCCESS;
    return vl::fs::RemoveFile(vl::fs::VLFSContext(), sFile, 1);
}

// ---------------------------------------------------------------------------
// Directory work shared by the classes

bool VLEvent::HasDirectoryContext() {
    return m_xDSContext.m_bValid && m_xDSContext.m_nType == vl::ds::ds_type_active_directory;
}

// sFDN is changed only on success, so a caller's value survives a failed lookup. The lookup goes
// by GUID and therefore also finds an object that was renamed or moved.
VLResult VLEvent::LookUpObject(VLStringWCHAR& sFDN) {
    vl::ds::VLDSObjectInfo xInfo;
    const VLResult nResult = vl::ds::GetObjectInfoFromGUID(
        m_xDSContext, xInfo, GetObjectGUID(),
        vl::ds::ds_object_info_field_fdn | vl::ds::ds_object_info_field_object_guid);
    if (VLSucceeded(nResult)) sFDN = xInfo.GetFDN();
    return nResult;
}

// Looks the name up again after a try failed because the object or account was not found under it.
// Other errors, or no try yet in this state, give VLR_NO_OPERATION without asking the directory.
VLResult VLEvent::RefreshObjectFDN() {
    {
        CMTALock xLock(this);
        if (m_nTryCount == 0) return VLR_NO_OPERATION;
        if (m_nLastError != VLR_DS_OBJECT_NOT_FOUND && m_nLastError != VLR_NAME_TRANSLATION_FAILED &&
            m_nLastError != VLR_ACCOUNT_NOT_MAPPED)
            return VLR_NO_OPERATION;
    }
    if (!HasDirectoryContext()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sFDN;
    const VLResult nResult = LookUpObject(sFDN);
    if (VLSucceeded(nResult)) {
        CMTALock xLock(this);
        m_sObjectFDN = sFDN;
    } else if (nResult == VLR_DS_OBJECT_NOT_FOUND) {
        // The GUID is unknown as well, so no further try can succeed; the abort also removes the
        // row.
        Abort();
    }
    return nResult;
}

// State 1 looks the user up, state 2 synchronizes, state 3 is done. Each call does one step, and a
// failure keeps the state, so the next call repeats that step and not the ones before it.
VLResult VLEvent::ExecuteUserSynchronization(const VLStringWCHAR& sGroupFDN, bool bGoneIsDone) {
    if (GetState() == 0) SetState(1);
    switch (GetState()) {
        case 1: {
            if (!HasDirectoryContext()) return VLR_INVALID_PARAMETER;
            VLStringWCHAR sFDN;
            const VLResult nResult = LookUpObject(sFDN);
            if (VLSucceeded(nResult)) {
                // Renamed or moved since the record was made (a later event
                // of the user may not have run yet): synchronized where the
                // user is now, not under a name that no longer exists.
                if (!sFDN.empty()) {
                    CMTALock xLock(this);
                    m_sObjectFDN = sFDN;
                }
                SetState(2);
                return nResult;
            }
            if (nResult != VLR_DS_OBJECT_NOT_FOUND) return nResult;
            if (bGoneIsDone) {
                SetState(3);
                return VLR_SUCCESS;
            }
            // A new user the directory does not return yet: synchronized
            // anyway, a minute later.
            SetNextEligibleTime(vl::GetTime() + kEventLookupDelaySeconds);
            SetState(2);
            return VLR_SUCCESS;
        }
        case 2: {
            const VLResult nResult = vl::qv::policy::SynchronizeUser(GetObjectFDN(), m_xDSContext, sGroupFDN);
            // Only success moves on; after a failure the event stays in 2 and synchronizes again
            // on its next run.
            if (VLSucceeded(nResult)) SetState(3);
            return nResult;
        }
        default:
            return VLR_SUCCESS;
    }
}

// By default an event runs alone. The next two defaults go with this: no group, and a user who is
// gone is not taken as done.
bool VLEvent::JoinsUserBatch() {
    return false;
}

VLStringWCHAR VLEvent::GetUserBatchGroup() {
    return VLStringWCHAR();
}

bool VLEvent::IsDoneWhenUserIsGone() {
    return false;
}

// Does the work of ExecuteUserSynchronization for many events with one directory search. xResults
// gets one entry per event in the same order, success unless set otherwise below.
void VLEvent::ExecuteUserBatch(const std::vector<VLEventRef>& xEvents, std::vector<VLResult>& xResults) {
    xResults.assign(xEvents.size(), VLR_SUCCESS);
    if (xEvents.empty()) return;
    vl::qv::policy::GUIDSet xGUIDs;
    for (const VLEventRef& x : xEvents) {
        if (x->GetState() == 0) x->SetState(1);
        xGUIDs.insert(x->GetObjectGUID());
    }
    // The first event supplies the directory context and the group for all, so the caller must put
    // only events together that agree on both.
    VLEvent& xFirst = *xEvents.front();
    const VLStringWCHAR sGroupFDN = xFirst.GetUserBatchGroup();
    std::map<VLStringWCHAR, vl::qv::policy::SyncDirectory::FoundObject> xFound;
    VLResult nFind = xFirst.HasDirectoryContext() ? VLR_SUCCESS : VLR_INVALID_PARAMETER;
    if (VLSucceeded(nFind))
        nFind = vl::qv::policy::GetSyncDirectory().FindByGUIDs(xFirst.m_xDSContext, xGUIDs, xFound);
    if (VLFailed(nFind)) {
        // A failed search says nothing about single users, so every event gets the failure and
        // keeps its state for another try.
        xResults.assign(xEvents.size(), nFind);
        return;
    }

    std::vector<vl::qv::policy::UserSyncItem> xUsers;
    // Maps each user back to its event, as skipped events leave gaps. If the second of three
    // events is skipped, xUsers has two entries and xOwners holds 0 and 2, so the second user's
    // result goes to event 2.
    std::vector<std::size_t> xOwners;
    for (std::size_t i = 0; i < xEvents.size(); ++i) {
        VLEvent& x = *xEvents[i];
        const auto it = xFound.find(x.GetObjectGUID());
        if (it != xFound.end()) {
            // Synchronized where the directory has the user now (see
            // ExecuteUserSynchronization).
            CMTALock xLock(&x);
            x.m_sObjectFDN = it->second.sFDN;
        }
        if (x.GetState() == 1) {
            if (it == xFound.end() && x.IsDoneWhenUserIsGone()) {
                x.SetState(3);
                continue;
            }
            if (it == xFound.end()) {
                // A new user the directory does not return yet: a minute later.
                x.SetNextEligibleTime(vl::GetTime() + kEventLookupDelaySeconds);
                x.SetState(2);
                continue;
            }
            // Found users go on to be synchronized in this same pass, whereas the single form
            // returns here and waits for its next call.
            x.SetState(2);
        }
        // Events that are already past state 2 are left alone and keep the success set at the
        // start.
        if (x.GetState() != 2) continue;
        if (it == xFound.end()) {
            // Gone meanwhile: nothing left to synchronize.
            xResults[i] = VLR_NO_OPERATION;
            x.SetState(3);
            continue;
        }
        xUsers.push_back({x.GetObjectGUID(), it->second.sFDN, it->second.xGroups});
        xOwners.push_back(i);
    }
    vl::qv::policy::SynchronizeUsers(xUsers, xFirst.m_xDSContext, sGroupFDN);
    for (std::size_t k = 0; k < xUsers.size(); ++k) {
        // Each user has a result of its own, so one failure leaves that event in state 2 while the
        // others are completed.
        xResults[xOwners[k]] = xUsers[k].nResult;
        if (VLSucceeded(xUsers[k].nResult)) xEvents[xOwners[k]]->SetState(3);
    }
}

// Deletes the database record of an object after the directory has stopped returning it: state 1
// waits for that, state 2 removes the record, state 3 is done.
VLResult VLEvent::ExecuteObjectDeletion(const std::function<VLResult(vl::qv::DSObjectData&)>& pfnBefore) {
    if (GetState() == 0) SetState(1);
    switch (GetState()) {
        case 1: {
            if (!HasDirectoryContext()) return VLR_INVALID_PARAMETER;
            VLStringWCHAR sFDN;
            const VLResult nResult = LookUpObject(sFDN);
            if (VLSucceeded(nResult)) {
                // The deletion is not visible yet: looked at again a minute later.
                SetNextEligibleTime(vl::GetTime() + kEventLookupDelaySeconds);
                // Returns success without leaving state 1, so the lookup is repeated until the
                // object is no longer found.
                return nResult;
            }
            if (nResult != VLR_DS_OBJECT_NOT_FOUND) return nResult;
            SetState(2);
            return VLR_SUCCESS;
        }
        case 2: {
            vl::qv::DSObjectData xObject;
            SQLQuery xQuery(GetEventLogHandle());
            const VLResult nLoad = xObject.LoadFromDatabaseByGUID(GetObjectGUID(), xQuery);
            // No record to remove: the goal is already reached, and pfnBefore is not called.
            if (nLoad == VLR_DS_OBJECT_NOT_FOUND) {
                SetState(3);
                return VLR_SUCCESS;
            }
            if (VLFailed(nLoad)) return nLoad;
            if (pfnBefore) {
                // Runs while the record still exists and can stop the deletion. It may run more
                // than once for one object, since a failure here or in the deletion below leaves
                // the event in state 2.
                const VLResult nBefore = pfnBefore(xObject);
                if (VLFailed(nBefore)) return nBefore;
            }
            const VLResult nDelete = vl::qv::DSObjectData::DeleteFromDatabase(xObject.ID);
            if (VLSucceeded(nDelete)) SetState(3);
            return nDelete;
        }
        default:
            return VLR_SUCCESS;
    }
}

// ---------------------------------------------------------------------------
// VLEventRef

VLEventRef::VLEventRef(const VLEventRef& xOther) {
    // The copy takes a reference of its own, so either one may go first.
    Attach(xOther.m_pEvent);
}

VLEventRef& VLEventRef::operator=(const VLEventRef& xOther) {
    if (this != &xOther) Attach(xOther.m_pEvent);
    return *this;
}

VLEventRef::~VLEventRef() {
    Reset();
}

void VLEventRef::Attach(VLEvent* pEvent) {
    // The new reference is taken before the old one is released. Attaching the event already held
    // would otherwise drop its last reference and destroy it in between.
    if (pEvent != nullptr) pEvent->AddRef(VL_REFCOUNT_TYPE_1);
    VLEvent* pOld = m_pEvent;
    const bool bOwned = m_bOwns;
    // Both members are set before the release, so this object no longer points to the old event if
    // the release destroys it.
    m_pEvent = pEvent;
    m_bOwns = pEvent != nullptr;
    if (bOwned && pOld != nullptr) pOld->Release(VL_REFCOUNT_TYPE_1);
}

// Does in memory what DeleteFinishedRow does in the table: events waiting for this transaction
// learn its outcome. Empty references and xFinished itself are passed over, and xFinished needs
// the id of its row, since that is how the waiting events name it.
void PassOutcomeToDependents(const std::vector<VLEventRef>& xEvents, VLEvent& xFinished) {
    const std::int64_t nID = xFinished.GetTransactionID();
    const bool bSucceeded = !xFinished.IsAborted();
    const VLResult nLastError = xFinished.GetLastError();
    for (const VLEventRef& xWaiting : xEvents) {
        if (xWaiting && xWaiting.Get() != &xFinished && xWaiting->GetDependentTransactionID() == nID)
            xWaiting->SetDependentStatus(bSucceeded, nLastError);
    }
}

}  // namespace vl::qv::event
