// The engine's task manager: long web-interface commands (directory searches
// of the object pickers, look-ups of object references, file listings, the
// event list, report windows) run as tasks on worker threads, and the browser
// fetches their results bucket by bucket. A task's initial data is the XML
// request of one command (Command or UICMD, the session's TOKEN and the
// command's inputs); its command runs through the task command dispatcher
// under the identity of the session's access level.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/ds/vl_ds_context.h"
#include "common/runtime/vl_command_dispatcher.h"
#include "common/runtime/vl_log_handle.h"
#include "common/runtime/vl_task_item.h"
#include "common/runtime/vl_task_mgr.h"
#include "engine/core/qv_global_access.h"
#include "engine/webui/qv_ui_session_manager.h"  // VLR_INVALID_TOKEN

namespace vl::qv::ui {

// What one task command's handler gets; built afresh for every dispatch.
struct TaskMgrCmdHandlerParam {
    std::int32_t m_nCommand = 0;
    VLStringWCHAR m_sToken;
    // The task named by the request's __TASKID__.
    VLTaskItem m_xTask;
    // Runs as the identity of the command's access level (set by PreHook).
    vl::ds::VLDSContext m_xDSContext{vl::ds::ds_type_active_directory};
    vl::qv::engine::QVWebGlobalState* m_pGlobals = nullptr;
    VLLogHandle m_xLog;
};

class QVTaskMgrCommandDispatcher : public VLCommandDispatcher<TaskMgrCmdHandlerParam> {
public:
    QVTaskMgrCommandDispatcher() = default;
    ~QVTaskMgrCommandDispatcher() override;

    // The commands of the table, all run directly on the task's worker thread.
    void RegisterCommands(VLTaskMgr* pTaskMgr);
    // Adds one command (tests register their own probes this way).
    void Register(std::int32_t nCommand, std::int32_t nAccessLevel, Handler pfnHandler) {
        RegisterCommand(nCommand, nAccessLevel, std::move(pfnHandler));
    }

    // Holds one reference of the globals (null drops it).
    void SetGlobals(vl::qv::engine::QVWebGlobalState* pGlobals);
    vl::qv::engine::QVWebGlobalState* GetGlobals();

    VLResult Prepare(std::int32_t nCommand, const VLStringWCHAR& sRequest, TaskMgrCmdHandlerParam& xParam,
                     void* pContext) override;
    // The session of the token, and the identity of the level: 0 the engine's
    // own, 1 the session's proxy account, 2 the logged-on administrator.
    VLResult PreHook(std::int32_t nAccessLevel, TaskMgrCmdHandlerParam& xParam) override;
    VLResult PostHook(std::int32_t nAccessLevel, TaskMgrCmdHandlerParam& xParam) override;
    // A task belongs to the session that started it.
    VLStringWCHAR GetRequestOwner(const TaskMgrCmdHandlerParam& xParam) override { return xParam.m_sToken; }

private:
    CCritSec m_xGlobalsLock;
    bool m_bLockReady = m_xGlobalsLock.Init();
    vl::qv::engine::QVWebGlobalState* m_pGlobals = nullptr;
};

}  // namespace vl::qv::ui

namespace vl::qv::engine {

// Seconds a started task is kept.
inline constexpr std::uint32_t kTaskTTLSeconds = 300;

class QVTaskMgr : public VLTaskMgr, public CRefCountHeapOnly<CRefCountZeroBasedImpl> {
public:
    QVTaskMgr();
    ~QVTaskMgr() override;

    // Binds the globals and signs with their message signature; false when
    // the globals are not fully built or their signature is incomplete.
    bool Initialize(QVWebGlobalState& xGlobals);
    bool BindGlobals(QVWebGlobalState& xGlobals);
    bool UnbindGlobals();

    std::uint32_t GetPollInterval() override { return 5000; }
    bool IsCacheEnabled() override { return false; }
    // Runs the command of the task's request; 72 without globals, so the
    // task stays waiting and runs on a later pass.
    VLResult ProcessTask(const std::string& sTaskID) override;

    vl::qv::ui::QVTaskMgrCommandDispatcher& GetDispatcher() { return m_xDispatcher; }

private:
    CCritSec m_xGlobalsLock;
    bool m_bLockReady = m_xGlobalsLock.Init();
    QVWebGlobalState* m_pGlobals = nullptr;
    vl::qv::ui::QVTaskMgrCommandDispatcher m_xDispatcher;
};

// The task manager as a subsystem of the application shell.
class QVTaskMgrSubsystem : public QVShellSubsystem {
public:
    QVTaskMgrSubsystem();
    ~QVTaskMgrSubsystem() override;

    bool Initialize(QVWebGlobalState& xGlobals) override { return m_pTaskMgr->Initialize(xGlobals); }
    bool IsStopped() override { return m_pTaskMgr->WaitForThread(); }
    bool Start() override { return m_pTaskMgr->VLTaskMgr::Initialize(); }
    void Shutdown() override { m_pTaskMgr->Shutdown(true); }
    bool IsPaused() override { return m_pTaskMgr->IsPaused(); }
    void Pause() override { m_pTaskMgr->Pause(); }
    void Resume() override { m_pTaskMgr->Resume(); }

    QVTaskMgr& Manager() { return *m_pTaskMgr; }

private:
    QVTaskMgr* m_pTaskMgr;
};

// The shell's factory of the task manager.
std::unique_ptr<QVTaskMgrSubsystem> MakeTaskMgrSubsystem();

}  // namespace vl::qv::engine
