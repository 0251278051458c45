/*
 * Keeps one task's state in a reference-counted record that several handles can share. A handle
 * checks its own valid flag, then reads or writes the record; many accessors also touch it, which
 * restarts the time that IsExpired measures. Stop and interrupt requests are flags that
 * CheckInterrupt turns into result codes while a worker runs. SaveToFile writes the record as
 * signed XML; LoadFromFile parses such a file, rebuilds the text from the record and accepts it
 * only if the signature matches, so a signer must be set before either call.
 */
#include "common/runtime/vl_task_item.h"

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/core/vl_file_atomic.h"
#include "common/fs/vl_fs_objects.h"

namespace vl {

namespace {

std::atomic<VLTaskClock> g_pfnTaskClock{nullptr};

const char kXMLDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

}  // namespace

void SetTaskClock(VLTaskClock clock) {
    g_pfnTaskClock.store(clock);
}

std::int64_t TaskClockNow() {
    // Loaded once into a local: with two loads, a SetTaskClock(nullptr) in between could pass the
    // null test and then call a null pointer.
    VLTaskClock clock = g_pfnTaskClock.load();
    return clock != nullptr ? clock() : GetTime();
}

// --- VLTaskItemData -------------------------------------------------------------

VLTaskItemData::VLTaskItemData() {
    bool bMutex = m_xMutex.Create(false);
    m_bReady = bMutex && m_xThread.IsValid();
    Reset();
}

VLTaskItemData::~VLTaskItemData() = default;

void VLTaskItemData::AddRef() {
    m_nRefCount.fetch_add(1, std::memory_order_relaxed);
}

void VLTaskItemData::Release() {
    if (!m_bReady) {
        delete this;
        return;
    }
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    if (m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool VLTaskItemData::TakeMutex(std::uint32_t nMilliseconds) {
    if (!m_bReady || !m_xMutex.IsCreated()) return false;
    const std::uint32_t w = m_xMutex.Wait(nMilliseconds);
    return w == VL_WAIT_OBJECT_0 || w == VL_WAIT_ABANDONED;
}

bool VLTaskItemData::TryLock() {
    return TakeMutex(0);
}
bool VLTaskItemData::LockWait() {
    return TakeMutex(VL_INFINITE);
}
bool VLTaskItemData::LockWaitTimed() {
    return TakeMutex(1000);
}

bool VLTaskItemData::Unlock() {
    if (!m_bReady || !m_xMutex.IsCreated()) return false;
    return m_xMutex.Release();
}

// Clears the task's content only. Mutex, thread object, ready flag and reference count stay, so
// handles sharing the record remain usable.
void VLTaskItemData::Reset() {
    m_sInitialData.clear();
    m_sResultData.clear();
    m_sJobType.clear();
    m_nTimestamp = 0;
    m_nTTL = VL_TASK_TTL_UNLIMITED;
    m_nStatus = VLR_TASK_NOT_STARTED;
    m_bInterruptRequested = m_bStopRequested = m_bFinished = m_bPersistent = false;
    m_bTaskValid = m_bDirty = m_bFinishLogged = false;
    m_pSignature.reset();
    m_lstResults.clear();
    m_sOwner.clear();
}

// --- VLTaskItem -------------------------------------------------------------------

VLTaskItem::VLTaskItem() {
    ReleaseData();
}

VLTaskItem::VLTaskItem(const VLTaskItem& other) {
    Assign(other);
}

VLTaskItem& VLTaskItem::operator=(const VLTaskItem& other) {
    Assign(other);
    return *this;
}

VLTaskItem::~VLTaskItem() {
    if (m_pData != nullptr) m_pData->Release();
    m_pData = nullptr;
    m_bValid = false;
}

// Adds the new reference before dropping the old one: attaching the record already held, with a
// count of 1, goes 1, 2, 1 and avoids the zero that deletes it.
void VLTaskItem::Attach(VLTaskItemData* pData) {
    if (pData != nullptr) pData->AddRef();
    if (m_pData != nullptr) m_pData->Release();
    m_pData = pData;
}

// The record is shared but the task ID is copied, so a later SetTaskID on one handle leaves the
// other's ID alone. Copying also restarts the time to live.
bool VLTaskItem::Assign(const VLTaskItem& other) {
    if (this == &other) return m_bValid;
    Attach(other.m_pData);
    m_sTaskID = other.m_sTaskID;
    m_bValid = other.m_bValid;
    if (m_bValid) Touch(*m_pData);
    return m_bValid;
}

bool VLTaskItem::ReleaseData() {
    if (m_pData != nullptr) m_pData->Release();
    m_pData = nullptr;
    m_sTaskID.clear();
    // A new record starts with a count of 1, and that reference is this handle's, so no AddRef
    // follows.
    m_pData = new VLTaskItemData();
    m_bValid = m_pData->IsReady();
    if (!m_bValid) return false;
    return Reinitialize(std::string());
}

// Empties the record for every handle that shares it, signer and owner included. The ID goes too,
// so the task is not valid until SetTaskID is called, whatever sInitialData holds.
bool VLTaskItem::Reinitialize(const std::string& sInitialData) {
    m_sTaskID.clear();
    if (m_pData == nullptr || !m_pData->IsReady()) return false;
    m_pData->Reset();
    m_pData->m_sInitialData = sInitialData;
    UpdateTaskValid();
    Touch(*m_pData);
    return true;
}

bool VLTaskItem::LockWait() {
    return m_bValid && m_pData->LockWait();
}
bool VLTaskItem::LockWaitTimed() {
    return m_bValid && m_pData->LockWaitTimed();
}
bool VLTaskItem::TryLock() {
    return m_bValid && m_pData->TryLock();
}
bool VLTaskItem::Unlock() {
    return m_bValid && m_pData->Unlock();
}

bool VLTaskItem::IsTaskValid() const {
    return m_bValid && m_pData->m_bTaskValid;
}

// The flag sits in the shared record but is worked out from the calling handle's ID. Refresh it
// after each change to the ID or the initial data.
void VLTaskItem::UpdateTaskValid() {
    if (m_pData != nullptr) m_pData->m_bTaskValid = !m_sTaskID.empty() && !m_pData->m_sInitialData.empty();
}

// Restarts the time to live and marks a persistent task as having unsaved changes. On a task that
// is not persistent it clears the dirty flag instead.
void VLTaskItem::Touch(VLTaskItemData& d) {
    d.m_nTimestamp = TaskClockNow();
    d.m_bDirty = d.m_bPersistent.load();
}

void VLTaskItem::Touch() {
    if (m_bValid) Touch(*m_pData);
}

// A null signer, or one whose key is not set, removes the current signer and returns false;
// ToXML(true) then yields an empty string.
bool VLTaskItem::SetSignature(const VLTaskSignaturePtr& pSignature) {
    if (!m_bValid) return false;
    if (pSignature && pSignature->IsSet()) {
        m_pData->m_pSignature = pSignature;
        return true;
    }
    m_pData->m_pSignature.reset();
    return false;
}

VLTaskSignaturePtr VLTaskItem::GetSignature() const {
    return m_bValid ? m_pData->m_pSignature : VLTaskSignaturePtr();
}

void VLTaskItem::SetTaskID(const std::string& sTaskID) {
    if (!m_bValid) return;
    m_sTaskID = sTaskID;
    UpdateTaskValid();
    Touch(*m_pData);
}

std::string VLTaskItem::GetJobType() const {
    return m_bValid ? m_pData->m_sJobType : std::string();
}

void VLTaskItem::SetJobType(const std::string& sJobType) {
    if (!m_bValid) return;
    m_pData->m_sJobType = sJobType;
    Touch(*m_pData);
}

// Reading counts as use: this getter touches the record and so puts off expiry, unlike
// GetTaskStatus or IsFinished.
std::string VLTaskItem::GetInitialData() {
    if (!m_bValid) return std::string();
    Touch(*m_pData);
    return m_pData->m_sInitialData;
}

void VLTaskItem::SetInitialData(const std::string& sInitialData) {
    if (!m_bValid) return;
    m_pData->m_sInitialData = sInitialData;
    UpdateTaskValid();
    Touch(*m_pData);
}

std::string VLTaskItem::GetResultData() {
    if (!m_bValid) return std::string();
    Touch(*m_pData);
    return m_pData->m_sResultData;
}

void VLTaskItem::SetResultData(const std::string& sResultData) {
    if (!m_bValid) return;
    m_pData->m_sResultData = sResultData;
    Touch(*m_pData);
}

std::uint32_t VLTaskItem::GetTaskTTL() {
    if (!m_bValid) return 0;
    Touch(*m_pData);
    return m_pData->m_nTTL;
}

void VLTaskItem::SetTaskTTL(std::uint32_t nSeconds) {
    if (!m_bValid) return;
    m_pData->m_nTTL = nSeconds;
    Touch(*m_pData);
}

VLResult VLTaskItem::GetTaskStatus() const {
    return m_bValid ? m_pData->m_nStatus : VLR_INVALID_TASK_ITEM;
}

void VLTaskItem::SetTaskStatus(VLResult nStatus) {
    if (!m_bValid) return;
    m_pData->m_nStatus = nStatus;
    Touch(*m_pData);
}

bool VLTaskItem::IsFinished() const {
    return m_bValid && m_pData->m_bFinished;
}

void VLTaskItem::SetFinished(bool bFinished) {
    if (!m_bValid) return;
    m_pData->m_bFinished = bFinished;
    Touch(*m_pData);
}

bool VLTaskItem::IsPersistent() const {
    return m_bValid && m_pData->m_bPersistent;
}

void VLTaskItem::ClearPersistent() {
    SetPersistent(false);
}

void VLTaskItem::SetPersistent(bool bPersistent) {
    if (!m_bValid) return;
    m_pData->m_bPersistent = bPersistent;
    // Has to follow the assignment, since Touch copies the persistent flag into the dirty flag.
    Touch(*m_pData);
}

bool VLTaskItem::IsDirty() const {
    return m_bValid && m_pData->m_bDirty;
}
bool VLTaskItem::IsFinishLogged() const {
    return m_bValid && m_pData->m_bFinishLogged;
}

void VLTaskItem::SetFinishLogged() {
    if (m_bValid) m_pData->m_bFinishLogged = true;
}

std::int64_t VLTaskItem::GetTimestamp() const {
    return m_bValid ? m_pData->m_nTimestamp.load() : 0;
}

VLStringWCHAR VLTaskItem::GetOwner() const {
    return m_bValid ? m_pData->m_sOwner : VLStringWCHAR();
}

void VLTaskItem::SetOwner(const VLStringWCHAR& sOwner) {
    if (m_bValid) m_pData->m_sOwner = sOwner;
}

bool VLTaskItem::IsRunning() {
    if (!m_bValid) return false;
    std::int32_t st = m_pData->m_xThread.GetState();
    return st == VL_THREAD_STARTED || st == VL_THREAD_RUNNING;
}

// The order of the checks sets the rules: a task with the not-started status does not expire, even
// with a TTL of 0; otherwise a TTL of 0 expires even a persistent task, while any other TTL is
// ignored as long as it is persistent.
bool VLTaskItem::IsExpired() {
    if (!m_bValid) return false;
    const VLTaskItemData& d = *m_pData;
    if (d.m_nStatus == VLR_TASK_NOT_STARTED || d.m_nTTL == VL_TASK_TTL_UNLIMITED) return false;
    if (d.m_nTTL == 0) return true;
    if (d.m_bPersistent) return false;
    double e = static_cast<double>(TaskClockNow() - d.m_nTimestamp);
    // The e > 0 test keeps a negative age, from a clock set back, out of the unsigned conversion.
    // With a TTL of 300, an age of 300 seconds is kept and 301 has expired.
    return e > 0 && static_cast<std::uint32_t>(e) > d.m_nTTL;
}

bool VLTaskItem::IsStopPending() {
    return IsRunning() && (m_pData->m_bStopRequested || m_pData->m_bInterruptRequested);
}

bool VLTaskItem::IsStopRequested() const {
    return m_bValid && m_pData->m_bStopRequested;
}
bool VLTaskItem::IsInterruptRequested() const {
    return m_bValid && m_pData->m_bInterruptRequested;
}

// The first request wins: with an interrupt pending, an abort sets no flag. The record is touched
// either way.
void VLTaskItem::RequestAbort() {
    if (!m_bValid) return;
    if (!m_pData->m_bInterruptRequested) m_pData->m_bStopRequested = true;
    Touch(*m_pData);
}

void VLTaskItem::RequestInterrupt() {
    if (!m_bValid) return;
    if (!m_pData->m_bStopRequested) {
        if (m_pData->m_bPersistent) {
            m_pData->m_bInterruptRequested = true;
        } else {
            RequestAbort();
        }
    }
    Touch(*m_pData);
}

// Returns 0 when no worker runs, even if a request is pending, so a flag set on an idle task is
// not reported here.
VLResult VLTaskItem::CheckInterrupt() {
    if (!m_bValid) return VLR_INVALID_TASK_ITEM;
    if (!IsRunning()) return 0;
    if (m_pData->m_bStopRequested) return VLR_TASK_ABORTED;
    if (m_pData->m_bInterruptRequested) return VLR_TASK_INTERRUPTED;
    return 0;
}

// 0 means items may still arrive, because the worker runs or the task has yet to start. After
// VLR_BUCKET_END, items can still be waiting in the list.
VLResult VLTaskItem::GetTaskBucketStatus() {
    if (!m_bValid) return VLR_INVALID_TASK_ITEM;
    Touch(*m_pData);
    if (IsRunning() || m_pData->m_nStatus == VLR_TASK_NOT_STARTED) return 0;
    return VLR_BUCKET_END;
}

// Drops the result text on each call. Once the run is over and the list is empty, it sets the TTL
// to 0, which makes IsExpired true at once, persistent or not.
VLResult VLTaskItem::ExpireWhenConsumed() {
    if (!m_bValid) return VLR_INVALID_TASK_ITEM;
    m_pData->m_sResultData.clear();
    if (GetTaskBucketStatus() != 0 && m_pData->m_lstResults.empty()) m_pData->m_nTTL = 0;
    return 0;
}

void VLTaskItem::AddResultDataItem(const std::string& sItem) {
    if (m_bValid) m_pData->m_lstResults.push_back(sItem);
}

void VLTaskItem::AddResultDataItems(const std::vector<std::string>& lstItems) {
    if (!m_bValid) return;
    for (const auto& s : lstItems) m_pData->m_lstResults.push_back(s);
}

// Removes items without returning them. Copy them first with PeekResultDataItems and hold the lock
// across both calls, or the front may shift in between.
void VLTaskItem::TakeResultDataItems(std::uint64_t nCount) {
    if (!m_bValid) return;
    auto& l = m_pData->m_lstResults;
    std::uint64_t n = nCount < l.size() ? nCount : l.size();
    l.erase(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
}

std::uint64_t VLTaskItem::GetResultDataItemCount() const {
    return m_bValid ? m_pData->m_lstResults.size() : 0;
}

std::vector<std::string> VLTaskItem::PeekResultDataItems(std::uint64_t nCount) const {
    std::vector<std::string> out;
    if (!m_bValid) return out;
    for (const auto& s : m_pData->m_lstResults) {
        if (out.size() >= nCount) break;
        out.push_back(s);
    }
    return out;
}

bool VLTaskItem::StartWorkerThread(VLThreadFunction pfnThread, void* pData) {
    if (!m_bValid) return false;
    VLThread& t = m_pData->m_xThread;
    // A task left in its initial state by its last run starts again.
    if (t.IsFinished() && !t.Reset()) return false;
    if (!t.SetThreadFunction(pfnThread) || !t.SetThreadData(pData)) return false;
    return t.Start();
}

std::string VLTaskItem::GetStateData() {
    if (!m_bValid) return std::string();
    Touch(*m_pData);
    std::string s;
    // Finished counts only once the worker has ended. A task written out while its worker runs
    // gets 0 and loads as not started.
    int nFinished = m_pData->m_bFinished && !IsRunning() ? 1 : 0;
    FormatString(s,
                 "<TASKTTL>%u</TASKTTL><TASKFINALSTATUS>%d</TASKFINALSTATUS><TASKFINISHED>%d</TASKFINISHED>",
                 m_pData->m_nTTL, m_pData->m_nStatus, nFinished);
    return s;
}

std::string VLTaskItem::ToXML(bool bWithSignature) {
    if (!m_bValid) return std::string();
    std::string sSignature;
    if (bWithSignature) {
        // The signature covers the XML without its SIGNATURE element, the same form that
        // LoadFromFile rebuilds for its check.
        std::string sPlain = ToXML(false);
        if (!m_pData->m_pSignature || !m_pData->m_pSignature->GenerateSignature(sPlain, sSignature)) {
            return std::string();
        }
    }
    std::string x = "<TASKITEM>";
    x += PutXMLElementInt32A(1, "VERSION");
    if (bWithSignature) x += PutXMLElementA(sSignature, "SIGNATURE", false);
    x += PutXMLElementA(m_pData->m_sJobType, "JOBTYPE", false);
    x += PutXMLElementA(m_pData->m_sInitialData, "INITIALDATA", false);
    x += PutXMLElementA(m_pData->m_sResultData, "RESULTDATA", false);
    if (m_pData->m_lstResults.empty()) {
        x += "<RESULTDATALIST/>";
    } else {
        x += "<RESULTDATALIST>";
        for (const auto& s : m_pData->m_lstResults) x += PutXMLElementA(s, "RESULTDATAITEM", false);
        x += "</RESULTDATALIST>";
    }
    x += PutXMLElementA(GetStateData(), "STATEDATA", false);
    x += "</TASKITEM>";
    return x;
}

bool VLTaskItem::SaveToFile(const VLStringWCHAR& sFileSpec) {
    if (!IsTaskValid() || sFileSpec.empty()) return false;
    std::string sXML = ToXML(true);
    if (sXML.empty()) return false;
    // The file may hold request text with secrets: owner-only, replaced atomically.
    if (VLFailed(fs::WriteFileAtomic(WStringToUTF8(sFileSpec), kXMLDeclaration + sXML, 0600))) return false;
    // Cleared only after the write, because ToXML touches the record through GetStateData and so
    // raises the flag again on a persistent task.
    m_pData->m_bDirty = false;
    return true;
}

// Parses into locals first, so a missing element costs the record only its valid flag. The
// handle's worker must not be running: GetStateData would then write a finished task as 0 and the
// signature would not match.
bool VLTaskItem::LoadFromFile(const VLStringWCHAR& sFileSpec) {
    if (!m_bValid || sFileSpec.empty()) return false;
    if (!fs::FileExists(sFileSpec)) return false;
    const std::string sPath = WStringToUTF8(sFileSpec);
    VLTaskItemData& d = *m_pData;
    d.m_bTaskValid = false;

    std::string sFile;
    if (VLFailed(fs::ReadWholeFile(sPath, sFile, VL_TASK_FILE_MAX_BYTES))) return false;
    std::string sItem, sSignature, sJobType, sInitial, sResult, sList, sState;
    std::int32_t nVersion = 0, nStatus = 0, nFinished = 0;
    std::uint32_t nTTL = 0;
    if (GetXMLElementA(sFile, "TASKITEM", sItem) != 0) return false;
    if (GetXMLElementInt32A(sItem, "VERSION", nVersion) != 0 || nVersion != 1) return false;
    if (GetXMLElementA(sItem, "SIGNATURE", sSignature) != 0 || sSignature.size() != 32) return false;
    if (GetXMLElementA(sItem, "JOBTYPE", sJobType) != 0) sJobType.clear();
    if (GetXMLElementA(sItem, "INITIALDATA", sInitial) != 0) return false;
    if (GetXMLElementA(sItem, "RESULTDATA", sResult) != 0) return false;
    VLStringListA lstItems;
    if (GetXMLElementA(sItem, "RESULTDATALIST", sList) == 0 && !sList.empty()) {
        // An unreadable list counts as empty here. If the signed text held items, the rebuilt text
        // lacks them and the signature check fails.
        if (GetXMLElementListA(sList, "RESULTDATAITEM", lstItems) != 0) lstItems.clear();
    }
    if (GetXMLElementA(sItem, "STATEDATA", sState) != 0) return false;
    if (GetXMLElementUInt32A(sState, "TASKTTL", nTTL) != 0) return false;
    if (GetXMLElementInt32A(sState, "TASKFINALSTATUS", nStatus) != 0) return false;
    if (GetXMLElementInt32A(sState, "TASKFINISHED", nFinished) != 0) return false;

    d.m_sJobType = sJobType;
    d.m_sInitialData = sInitial;
    d.m_sResultData = sResult;
    d.m_lstResults.assign(lstItems.begin(), lstItems.end());
    d.m_nTTL = nTTL;
    d.m_bFinished = nFinished != 0;
    d.m_nStatus = nStatus;
    // ToXML(false) reads the record, so the parsed values, with the status exactly as stored, must
    // be in place before this check. It also touches the record: a TTL of 120 runs for 120 seconds
    // from the load.
    if (!d.m_pSignature || !d.m_pSignature->VerifySignature(ToXML(false), sSignature)) return false;
    // The status may change only after the check. A stored status of 42 with a finished flag of 0
    // becomes VLR_TASK_NOT_STARTED.
    d.m_nStatus = d.m_bFinished ? nStatus : VLR_TASK_NOT_STARTED;
    d.m_bPersistent = false;
    // Set directly, because the file carries no task ID and UpdateTaskValid would give false for a
    // handle without one.
    d.m_bTaskValid = true;
    return true;
}

}  // namespace vl
