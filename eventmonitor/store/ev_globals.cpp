/*
 * Keeps the state that the event monitor's workers share: identity texts, the message signature,
 * two queues, and one wake-up signal per worker. Store paths are not kept but derived on each call
 * from the configured data path, so an unset data path comes out as an empty path at the end of
 * the chain. Getters and setters work under the object's own lock and hand out copies; when the
 * lock is not obtained, getters return an empty value and setters false. A worker attaches through
 * RebindWorker, which takes a counted reference and registers the worker's signal, and the
 * destructor waits until those references are gone.
 */
#include "eventmonitor/store/ev_globals.h"

#include <sys/stat.h>

#include "common/ext/vl_fs_names.h"
#include "common/ext/vl_text_ext.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_files.h"

namespace vl::qv::event_monitor {

namespace {

constexpr VLLogCategory kGlobalsLogCategory = 6;
// Pause between two looks at the reference count in the destructor, in milliseconds.
constexpr std::uint32_t kReferenceWaitMs = 100;

VLStringWCHAR WildCardMask(const char16_t* pszPrefix) {
    return VLStringWCHAR(pszPrefix) + VLStringWCHAR(20, u'?') + u".dat";
}

// An existing directory, creating it (with its parents) when missing.
bool EnsureDirectory(const VLStringWCHAR& sPath) {
    // A failed existence check is treated like a missing folder, so creation is tried then as
    // well.
    fs::VLFSObjExistsInfo xInfo;
    const VLResult r = fs::FSObjExists(fs::DefaultFSContext(), xInfo, sPath);
    if (VLFailed(r) || !xInfo.m_bExists || !xInfo.m_bIsDirectory)
        fs::CreateDir(fs::DefaultFSContext(), sPath, true);
    // The result of CreateDir is not used; what is there afterwards decides. A folder that someone
    // else made in the meantime counts as success, while a plain file at the path gives false.
    return fs::DirExists(sPath);
}

}  // namespace

EventGlobals::EventGlobals()
    : m_xLogHandle(kGlobalsLogCategory, u"Event Globals"),
      m_sEventRecordCacheFileWildCardMask(WildCardMask(kEventRecordFilePrefix)),
      m_sChangeNotifyCacheFileWildCardMask(WildCardMask(kChangeNotifyFilePrefix)),
      m_xDSContext(ds::ds_type_active_directory) {
    // The second lock is not initialised when the first fails. Both queues get the same flag, so
    // one is never marked ready while the other is not.
    m_bQueueLocksReady = m_xChangeNotifyQ.InitLock() && m_xEventRecordQ.InitLock();
    m_xChangeNotifyQ.SetReady(m_bQueueLocksReady);
    m_xEventRecordQ.SetReady(m_bQueueLocksReady);
}

// Blocks without a time limit until the count of VL_REFCOUNT_TYPE_1 is 0. Each worker must
// therefore have let go through RebindWorker first, and a thread that still holds such a reference
// itself would wait here forever.
EventGlobals::~EventGlobals() {
    // The workers hold a reference while they may still use this object.
    while (GetRefCount(VL_REFCOUNT_TYPE_1) > 0) AlertableSleep(kReferenceWaitMs);
    // Taken only after the wait: a worker needs this lock to clear its signal before it releases
    // its reference, so holding it during the wait would block that worker.
    CMTALock xLock(this);
    m_xLogHandle.Detach();
}

// --- Folders ---------------------------------------------------------------------------

VLStringWCHAR EventGlobals::JoinIfSet(const VLStringWCHAR& sFolder, const char16_t* pszName) {
    // An empty folder stays empty instead of turning into a bare file name relative to the working
    // directory. ReadMarkFile and WriteMarkFile rely on this: they refuse an empty spec.
    return sFolder.empty() ? VLStringWCHAR() : fs::CombineFSObjSpec(sFolder, pszName);
}

// The lock covers reading the data path from the configuration as well as the join. An empty
// result means either that no data path is set or that the lock was not obtained.
VLStringWCHAR EventGlobals::DataSubPath(const char16_t* pszName) {
    CMTALock xLock(this);
    if (!xLock) return {};
    return JoinIfSet(m_xConfig.GetDataPath(), pszName);
}

VLStringWCHAR EventGlobals::GetReplicaPathSpec() {
    return DataSubPath(u"replica");
}
VLStringWCHAR EventGlobals::GetCachePathSpec() {
    return DataSubPath(u"cache");
}
VLStringWCHAR EventGlobals::GetStatePathSpec() {
    return DataSubPath(u"state");
}
VLStringWCHAR EventGlobals::GetCacheCNEPathSpec() {
    // GetCachePathSpec locks the same object again on this thread, so the lock has to be
    // re-entrant.
    CMTALock xLock(this);
    return xLock ? JoinIfSet(GetCachePathSpec(), u"cne") : VLStringWCHAR();
}
VLStringWCHAR EventGlobals::GetCacheEREPathSpec() {
    CMTALock xLock(this);
    return xLock ? JoinIfSet(GetCachePathSpec(), u"ere") : VLStringWCHAR();
}
VLStringWCHAR EventGlobals::GetReplicaDataFileSpec() {
    return JoinIfSet(GetReplicaPathSpec(), u"replica.dat");
}
VLStringWCHAR EventGlobals::GetReplicaFilterFileSpec() {
    return JoinIfSet(GetReplicaPathSpec(), u"filter.dat");
}
VLStringWCHAR EventGlobals::GetReplicaGUIDPathSpec() {
    return JoinIfSet(GetReplicaPathSpec(), u"guid");
}
// Answers from the disk, not from memory: the object counts as held when its encoded GUID plus
// ".dat" is a file in the guid folder. An unset data path, an empty GUID or a failed existence
// check all give false.
bool EventGlobals::ReplicaHoldsObject(const VLStringWCHAR& sGUID) {
    const VLStringWCHAR sFolder = GetReplicaGUIDPathSpec();
    return !sFolder.empty() && !sGUID.empty() &&
           IsStoreFileThere(fs::CombineFSObjSpec(sFolder, fs::EncodeFSObjName(sGUID) + u".dat"));
}
VLStringWCHAR EventGlobals::GetReplicaFDNPathSpec() {
    return JoinIfSet(GetReplicaPathSpec(), u"fdn");
}
VLStringWCHAR EventGlobals::GetReplicaSAMPathSpec() {
    return JoinIfSet(GetReplicaPathSpec(), u"sam");
}
VLStringWCHAR EventGlobals::GetReplicaSIDPathSpec() {
    return JoinIfSet(GetReplicaPathSpec(), u"sid");
}
VLStringWCHAR EventGlobals::GetReplicaUPNPathSpec() {
    return JoinIfSet(GetReplicaPathSpec(), u"upn");
}
VLStringWCHAR EventGlobals::GetReplicaObjectTypesPathSpec() {
    return JoinIfSet(GetReplicaPathSpec(), u"object_types");
}
VLStringWCHAR EventGlobals::GetSaltFileSpec() {
    return JoinIfSet(GetStatePathSpec(), u"salt.dat");
}
VLStringWCHAR EventGlobals::GetDirSyncStateFileSpec() {
    return JoinIfSet(GetStatePathSpec(), u"dirsync.dat");
}
VLStringWCHAR EventGlobals::GetChangeNotifySequenceHighWaterFileSpec() {
    return JoinIfSet(GetStatePathSpec(), u"change_notify_sequence_high_water_mark.dat");
}
VLStringWCHAR EventGlobals::GetEventRecordSequenceHighWaterFileSpec() {
    return JoinIfSet(GetStatePathSpec(), u"event_record_sequence_high_water_mark.dat");
}
VLStringWCHAR EventGlobals::GetPendingChangeFileSpec() {
    return JoinIfSet(GetStatePathSpec(), u"pending_change.dat");
}
VLStringWCHAR EventGlobals::GetUnsavedPollFileSpec() {
    return JoinIfSet(GetStatePathSpec(), u"dirsync_poll.dat");
}

VLStringWCHAR EventGlobals::GetChangeNotifyCacheFileWildCardMask() {
    CMTALock xLock(this);
    return xLock ? m_sChangeNotifyCacheFileWildCardMask : VLStringWCHAR();
}
VLStringWCHAR EventGlobals::GetEventRecordCacheFileWildCardMask() {
    CMTALock xLock(this);
    return xLock ? m_sEventRecordCacheFileWildCardMask : VLStringWCHAR();
}

// Carries on after a failure so that the remaining folders are still created; the result is true
// only if no step failed. At the end the state folder is restricted to its owner, also when it
// already existed with a wider mode.
bool EventGlobals::ValidateDataPaths() {
    const VLStringWCHAR sState = GetStatePathSpec();
    // The loop recognises the replica folder by its position, index 1, so it must stay the second
    // element. Its path must still be set, but the folder is not created here.
    const VLStringWCHAR xPaths[] = {m_xConfig.GetDataPath(), GetReplicaPathSpec(),  GetCachePathSpec(),
                                    GetCacheCNEPathSpec(),   GetCacheEREPathSpec(), sState,
                                    m_xConfig.GetLogPath()};
    bool bResult = true;
    for (const VLStringWCHAR& sPath : xPaths) {
        if (sPath.empty()) {
            bResult = false;
            continue;
        }
        // The replica folder is built (or rebuilt) by the replica code.
        if (&sPath == &xPaths[1]) continue;
        if (!EnsureDirectory(sPath)) bResult = false;
    }
    // The state folder holds the salt from which the proxy password derives.
    if (!sState.empty() && fs::DirExists(sState) &&
        ::chmod(WStringToUTF8(fs::ConvertFSObjSpec(sState, false, true, false)).c_str(), 0700) != 0)
        bResult = false;
    return bResult;
}

// --- Identity ---------------------------------------------------------------------------

VLXMLMessageSignature EventGlobals::GetSignature() {
    // A default-constructed signature is returned when the lock is not obtained.
    VLXMLMessageSignature x;
    CMTALock xLock(this);
    if (xLock) x = m_xSignature;
    return x;
}

bool EventGlobals::SetSignature(const VLXMLMessageSignature& xSignature) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_xSignature = xSignature;
    return true;
}

// Takes the member by reference so that it is read only once the lock is held; passing it by value
// would copy it before that.
VLStringWCHAR EventGlobals::CopyText(const VLStringWCHAR& sMember) {
    CMTALock xLock(this);
    return xLock ? sMember : VLStringWCHAR();
}
VLStringWCHAR EventGlobals::GetConfigPathSpec() {
    return CopyText(m_sConfigPathSpec);
}
VLStringWCHAR EventGlobals::GetProgramPathSpec() {
    return CopyText(m_sProgramPathSpec);
}
VLStringWCHAR EventGlobals::GetInstanceName() {
    return CopyText(m_sInstanceName);
}
VLStringWCHAR EventGlobals::GetNetBIOSName() {
    return CopyText(m_sNetBIOSName);
}
VLStringWCHAR EventGlobals::GetFileVersion() {
    return CopyText(m_sFileVersion);
}
VLStringWCHAR EventGlobals::GetOSVersion() {
    return CopyText(m_sOSVersion);
}
VLStringWCHAR EventGlobals::GetDomainFDN() {
    return CopyText(m_sDomainFDN);
}
VLStringWCHAR EventGlobals::GetServerFDN() {
    return CopyText(m_sServerFDN);
}
VLStringWCHAR EventGlobals::GetServerGUID() {
    return CopyText(m_sServerGUID);
}

bool EventGlobals::SetConfigPathSpec(const VLStringWCHAR& sPath) {
    CMTALock xLock(this);
    if (!xLock) return false;
    // The converted form is stored, so the getter can return another spelling than the one passed
    // in. An empty path is stored as it is and clears the setting.
    m_sConfigPathSpec = sPath.empty() ? sPath : fs::ConvertFSObjSpec(sPath, false, false, false);
    return true;
}

bool EventGlobals::SetProgramPathSpec(const VLStringWCHAR& sPath) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_sProgramPathSpec = sPath.empty() ? sPath : fs::ConvertFSObjSpec(sPath, false, false, false);
    return true;
}

bool EventGlobals::SetInstanceName(const VLStringWCHAR& sName) {
    CMTALock xLock(this);
    if (!xLock) return false;
    // The name is kept here and in the configuration, both changed under one lock. The
    // configuration's answer is the result, and by then the member is already set.
    m_sInstanceName = sName;
    return m_xConfig.SetInstanceName(sName);
}

// --- Wake-ups ----------------------------------------------------------------------------

bool EventGlobals::SetSignal(CSignal*& pMember, CSignal* pSignal) {
    CMTALock xLock(this);
    if (!xLock) return false;
    pMember = pSignal;
    return true;
}

// Takes a pointer to member, not the signal itself, so that the current pointer is read under the
// lock. False also when no worker has registered.
bool EventGlobals::WakeUp(CSignal* EventGlobals::*pMember) {
    CMTALock xLock(this);
    if (!xLock || this->*pMember == nullptr) return false;
    return (this->*pMember)->Set();
}

bool EventGlobals::SetEventMonitorSignal(CSignal* pSignal) {
    return SetSignal(m_pxEventMonitorSignal, pSignal);
}
bool EventGlobals::SetEventProcessorSignal(CSignal* pSignal) {
    return SetSignal(m_pxEventProcessorSignal, pSignal);
}
bool EventGlobals::SetEventSenderSignal(CSignal* pSignal) {
    return SetSignal(m_pxEventSenderSignal, pSignal);
}
bool EventGlobals::SetEventHeartbeatSignal(CSignal* pSignal) {
    return SetSignal(m_pxEventHeartbeatSignal, pSignal);
}
bool EventGlobals::RebindWorker(EventGlobals*& pxBound, EventGlobals* pxNew,
                                bool (EventGlobals::*pfnSetSignal)(CSignal*), CSignal* pxSignal) {
    // The signal is cleared before the reference is released: after Release the old object's
    // destructor may finish, and the object must not be touched again.
    if (pxBound != nullptr) {
        (pxBound->*pfnSetSignal)(nullptr);
        pxBound->Release(VL_REFCOUNT_TYPE_1);
        pxBound = nullptr;
    }
    // Passing null only unbinds, and returns false although nothing failed.
    if (pxNew == nullptr || !pxNew->AddRef(VL_REFCOUNT_TYPE_1)) return false;
    pxBound = pxNew;
    // If registering the signal fails, the reference and pxBound stay in place, and the next call
    // releases them.
    return (pxNew->*pfnSetSignal)(pxSignal);
}

bool EventGlobals::WakeupEventMonitor() {
    return WakeUp(&EventGlobals::m_pxEventMonitorSignal);
}
bool EventGlobals::WakeupEventProcessor() {
    return WakeUp(&EventGlobals::m_pxEventProcessorSignal);
}
bool EventGlobals::WakeupEventSender() {
    // Counted before the signal is tried, so calls that find no registered sender are included.
    ++m_nEventSenderWakeups;
    return WakeUp(&EventGlobals::m_pxEventSenderSignal);
}
bool EventGlobals::WakeupEventHeartbeat() {
    ++m_nEventHeartbeatWakeups;
    return WakeUp(&EventGlobals::m_pxEventHeartbeatSignal);
}

}  // namespace vl::qv::event_monitor
