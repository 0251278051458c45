// Numbered command dispatcher: maps command numbers to handlers, lets the
// derived dispatcher prepare a per-command parameter and check access before
// and after the handler, and guards the handler against exceptions.
//
// A command registered as asynchronous is not run by the dispatcher: its
// request becomes a task of the task manager and the answer carries the task
// ID as BUCKET; later requests carrying that BUCKET fetch the task's result
// items piece by piece (BSTATUS 0 while more can come, 66 with the last piece,
// 65 for an unknown bucket). A task belongs to the session or user that
// started it (GetRequestOwner) and only that owner can fetch its bucket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/runtime/vl_log_handle.h"
#include "common/runtime/vl_task_mgr.h"

namespace vl {

template <class T>
class VLCommandDispatcher {
public:
    using Handler =
        std::function<VLResult(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, T& xParam)>;

    class VLCommandEntry : public CComparable<VLCommandEntry> {
    public:
        VLCommandEntry() = default;
        VLCommandEntry(std::int32_t nCommand, bool bAsync, std::int32_t nAccessLevel, Handler pfnHandler)
            : m_nCommand(nCommand),
              m_bAsync(bAsync),
              m_nAccessLevel(nAccessLevel),
              m_pfnHandler(std::move(pfnHandler)) {}

        std::int32_t Compare(const VLCommandEntry& other) const override {
            if (m_nCommand > other.m_nCommand) return 1;
            if (m_nCommand < other.m_nCommand) return -1;
            return 0;
        }

        std::int32_t m_nCommand = 0;
        bool m_bAsync = false;
        std::int32_t m_nAccessLevel = 0;
        Handler m_pfnHandler;
    };

    // The engine's logger knows "UI Session Manager" as category 3: a handle
    // attaches only under the number and name the logger has.
    VLCommandDispatcher() : m_xLog(3, u"UI Session Manager") {}
    VLCommandDispatcher(const VLCommandDispatcher&) = delete;
    VLCommandDispatcher& operator=(const VLCommandDispatcher&) = delete;

    virtual ~VLCommandDispatcher() {
        m_mapCommands.clear();
        m_xLog.Detach();
        m_pTaskMgr.store(nullptr);
    }

    // Fills the parameter for the command; a failure ends the command.
    virtual VLResult Prepare(std::int32_t nCommand, const VLStringWCHAR& sRequest, T& xParam,
                             void* pContext) = 0;
    virtual VLResult PreHook(std::int32_t /*nAccessLevel*/, T& /*xParam*/) { return 0; }
    virtual VLResult PostHook(std::int32_t /*nAccessLevel*/, T& /*xParam*/) { return 0; }
    // The session or user on whose behalf the prepared request runs. An
    // asynchronous command needs one: its task is bound to it.
    virtual VLStringWCHAR GetRequestOwner(const T& /*xParam*/) { return VLStringWCHAR(); }

    virtual VLResult StartAsyncCommand(std::int32_t nCommand, const std::string& sRequest,
                                       std::string& sResponse, const VLStringWCHAR& sOwner);
    virtual VLResult RetrieveBucket(std::int32_t nCommand, const std::string& sBucketID,
                                    const std::string& sRequest, std::string& sResponse,
                                    const VLStringWCHAR& sOwner);

    void RegisterCommand(std::int32_t nCommand, std::int32_t nAccessLevel, Handler pfnHandler) {
        m_mapCommands[nCommand] = VLCommandEntry(nCommand, false, nAccessLevel, std::move(pfnHandler));
    }
    // The scheduler's form: access level 1.
    void RegisterCommand(std::int32_t nCommand, Handler pfnHandler) {
        RegisterCommand(nCommand, 1, std::move(pfnHandler));
    }
    // A command whose requests run as tasks of the task manager.
    void RegisterAsyncCommand(std::int32_t nCommand, std::int32_t nAccessLevel, Handler pfnHandler) {
        m_mapCommands[nCommand] = VLCommandEntry(nCommand, true, nAccessLevel, std::move(pfnHandler));
    }

    VLResult ExecuteCommand(const std::string& sRequest, std::int32_t nCommand, std::string& sResponse,
                            void* pContext = nullptr);

    void SetTaskManager(VLTaskMgr* pTaskMgr) { m_pTaskMgr.store(pTaskMgr); }
    VLTaskMgr* GetTaskManager() const { return m_pTaskMgr.load(); }

protected:
    // How long RetrieveBucket waits once for a running task's first items.
    std::uint32_t m_nBucketWaitMs = 2000;
    std::map<std::int32_t, VLCommandEntry> m_mapCommands;
    std::atomic<VLTaskMgr*> m_pTaskMgr{nullptr};
    VLLogHandle m_xLog;
};

template <class T>
VLResult VLCommandDispatcher<T>::ExecuteCommand(const std::string& sRequest, std::int32_t nCommand,
                                                std::string& sResponse, void* pContext) {
    const VLStringWCHAR sWideRequest = UTF8ToWString(sRequest);
    auto it = m_mapCommands.find(nCommand);
    if (it == m_mapCommands.end()) return VLR_INVALID_COMMAND;
    const VLCommandEntry xEntry = it->second;
    T xParam{};
    VLResult r = Prepare(nCommand, sWideRequest, xParam, pContext);
    if (VLFailed(r)) return r;
    // The same access check for a synchronous run and an asynchronous one.
    r = PreHook(xEntry.m_nAccessLevel, xParam);
    if (VLFailed(r)) return r;

    if (!xEntry.m_bAsync) {
        VLStringWCHAR sWideResponse;
        VLResult nHandler;
        // Only C++ exceptions are caught here; a fault such as a bad pointer is never trapped to go on.
        try {
            nHandler = xEntry.m_pfnHandler ? xEntry.m_pfnHandler(sWideRequest, sWideResponse, xParam)
                                           : VLR_NULL_FUNCTION;
        } catch (...) {
            m_xLog.LogCritical(u"Session Mgr: Access Violation executing Command Handler for CMD #%d",
                               nCommand);
            nHandler = VLR_ACCESS_VIOLATION;
        }
        VLResult nPost = PostHook(xEntry.m_nAccessLevel, xParam);
        if (VLFailed(nHandler) || VLSucceeded(nPost)) {
            sResponse = WStringToUTF8(sWideResponse);
            return nHandler;
        }
        return nPost;
    }

    const VLStringWCHAR sOwner = GetRequestOwner(xParam);
    std::string sAsyncResponse;
    VLStringWCHAR sBucket;
    VLResult nAsync;
    if (GetXMLElement(sWideRequest, u"BUCKET", sBucket) != 0) {
        nAsync = StartAsyncCommand(nCommand, sRequest, sAsyncResponse, sOwner);
    } else {
        nAsync = RetrieveBucket(nCommand, WStringToUTF8(sBucket), sRequest, sAsyncResponse, sOwner);
    }
    VLResult nPost = PostHook(xEntry.m_nAccessLevel, xParam);
    if (VLFailed(nAsync) || VLSucceeded(nPost)) {
        if (VLFailed(nAsync) && sAsyncResponse.empty()) return nAsync;
        sResponse = sAsyncResponse;
        return nAsync;
    }
    return nPost;
}

template <class T>
VLResult VLCommandDispatcher<T>::StartAsyncCommand(std::int32_t nCommand, const std::string& sRequest,
                                                   std::string& sResponse, const VLStringWCHAR& sOwner) {
    VLTaskMgr* pTaskMgr = m_pTaskMgr.load();
    if (pTaskMgr == nullptr || !pTaskMgr->IsRunning()) return VLR_TASK_MGR_NOT_RUNNING;
    if (sOwner.empty()) {
        m_xLog.LogError(u"Session Mgr: CMD #%d is asynchronous but its request has no session or user",
                        nCommand);
        return VLR_ACCESS_DENIED;
    }
    std::string sTaskID;
    if (!pTaskMgr->GenerateTaskID(sRequest, static_cast<std::uint64_t>(GetTime()), sTaskID)) {
        m_xLog.LogError(u"Session Mgr: GenerateTaskID failed for CMD #%d", nCommand);
        return VLR_BUSY_NOW;
    }
    VLResult r = pTaskMgr->AddTask(sRequest, sTaskID);
    if (VLFailed(r)) {
        m_xLog.LogError(u"Session Mgr: AddTask failed for CMD #%d, Result = %d", nCommand, r);
        return r;
    }
    // Until the owner is set nobody can fetch the bucket (an empty owner never matches).
    VLTaskItem xTask;
    if (pTaskMgr->GetTask(sTaskID, xTask) == 0 && xTask.LockWait()) {
        xTask.SetOwner(sOwner);
        xTask.Unlock();
    }
    sResponse = PutXMLElementA(sTaskID, "BUCKET", true) + PutXMLElementInt32A(0, "BSTATUS");
    return r;
}

template <class T>
VLResult VLCommandDispatcher<T>::RetrieveBucket(std::int32_t /*nCommand*/, const std::string& sBucketID,
                                                const std::string& sRequest, std::string& sResponse,
                                                const VLStringWCHAR& sOwner) {
    VLTaskMgr* pTaskMgr = m_pTaskMgr.load();
    if (pTaskMgr == nullptr || !pTaskMgr->IsRunning()) return VLR_TASK_MGR_NOT_RUNNING;
    sResponse += PutXMLElementA(sBucketID, "BUCKET", true);

    VLTaskItem xTask;
    bool bLocked = false;
    VLResult nBucketStatus = 0;
    bool bFirstAttempt = true;
    for (;;) {
        VLResult r = pTaskMgr->GetTask(sBucketID, xTask);
        if (r == 0) {
            if (xTask.LockWait()) {
                bLocked = true;
            } else {
                r = VLR_SYNC_FAILURE;
            }
        }
        if (bLocked && (sOwner.empty() || xTask.GetOwner() != sOwner)) {
            // Someone else's task looks exactly like an unknown one.
            m_xLog.LogWarning(
                u"Session Mgr::RetrieveBucket() - Task ID \"%ls\" does not belong to the requester.",
                UTF8ToWString(sBucketID));
            xTask.Unlock();
            bLocked = false;
            xTask.ReleaseData();
            r = VLR_TASK_NOT_LISTED;
        }
        if (r != 0) {
            m_xLog.LogError(
                u"Session Mgr::RetrieveBucket() - GetAndLockTask() was called for Task ID \"%ls\", nResult = "
                u"%d.",
                UTF8ToWString(sBucketID), r);
            sResponse += PutXMLElementInt32A(VLR_BUCKET_NOT_FOUND, "BSTATUS");
            nBucketStatus = VLR_BUCKET_NOT_FOUND;
            break;
        }
        std::uint64_t nPieceSize = 100;
        if (GetXMLElementUInt64A(sRequest, "NUMITEMS", nPieceSize) != 0) nPieceSize = 100;
        xTask.Touch();
        nBucketStatus = xTask.GetTaskBucketStatus();
        const std::uint64_t nWaiting = xTask.GetResultDataItemCount();
        if (nPieceSize < nWaiting) {
            nBucketStatus = 0;
        } else if (nBucketStatus != 0) {
            // The task has ended: this piece is its last.
        } else if (nWaiting == 0 && bFirstAttempt) {
            bFirstAttempt = false;
            xTask.Unlock();
            bLocked = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_nBucketWaitMs));
            continue;
        }
        const std::vector<std::string> lstItems = xTask.PeekResultDataItems(nPieceSize);
        std::size_t nTotal = 0;
        for (const auto& s : lstItems) nTotal += s.size();
        xTask.TakeResultDataItems(lstItems.size());
        std::string sOut;
        sOut.reserve(nTotal + 1024);
        sOut += PutXMLElementA(sBucketID, "BUCKET", true);
        sOut += PutXMLElementInt32A(nBucketStatus, "BSTATUS");
        sOut += PutXMLElementUInt64A(nPieceSize, "BUCKETSIZE");
        sOut += PutXMLElementUInt64A(lstItems.size(), "BUCKETITEMS");
        sOut += PutXMLElementUInt64A(xTask.GetResultDataItemCount(), "BUCKETITEMSREMAINING");
        for (const auto& s : lstItems) sOut += s;
        sResponse.swap(sOut);
        break;
    }

    VLResult nResult = 0;
    if (nBucketStatus == VLR_BUCKET_NOT_FOUND || nBucketStatus == VLR_BUCKET_END) {
        xTask.Touch();
        nResult = xTask.IsValid() ? xTask.GetTaskStatus() : VLR_INVALID_TASK_ITEM;
        xTask.ExpireWhenConsumed();
    }
    if (bLocked) xTask.Unlock();
    return nResult;
}

}  // namespace vl
