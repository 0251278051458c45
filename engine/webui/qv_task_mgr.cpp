/*
 * Runs queued web-interface requests as tasks. ProcessTask reads a task's XML request, finds the
 * command number and hands the request, with the task's ID appended, to the dispatcher, whose
 * table maps each number to an access level and a handler. Prepare fills the handler's parameter
 * block from that request, PreHook checks the session token and takes on the level's identity, and
 * PostHook gives both back. Manager and dispatcher hold counted references to the same globals,
 * and ProcessTask starts nothing until these are bound.
 */
#include "engine/webui/qv_task_mgr.h"

#include <atomic>

#include "common/core/vl_xml.h"
#include "common/net/vl_task_signature.h"
#include "common/runtime/vl_action_log.h"
#include "engine/webui/qv_ui_task_commands.h"

namespace vl::qv::ui {

QVTaskMgrCommandDispatcher::~QVTaskMgrCommandDispatcher() {
    SetGlobals(nullptr);
}

void QVTaskMgrCommandDispatcher::SetGlobals(vl::qv::engine::QVWebGlobalState* pGlobals) {
    CCritSecLock lock(m_xGlobalsLock);
    // The new object is referenced before the old one is released, so setting the pointer already
    // held cannot bring its count to zero in between.
    if (pGlobals != nullptr) pGlobals->AddRef(VL_REFCOUNT_TYPE_1);
    if (m_pGlobals != nullptr) m_pGlobals->Release(VL_REFCOUNT_TYPE_1);
    m_pGlobals = pGlobals;
}

vl::qv::engine::QVWebGlobalState* QVTaskMgrCommandDispatcher::GetGlobals() {
    CCritSecLock lock(m_xGlobalsLock);
    return m_pGlobals;
}

void QVTaskMgrCommandDispatcher::RegisterCommands(VLTaskMgr* pTaskMgr) {
    SetTaskManager(pTaskMgr);
    struct Entry {
        std::int32_t nCommand;
        std::int32_t nLevel;
        Handler pfn;
    };
    // The level in each row decides which identity PreHook sets up, so moving a command to another
    // level changes the rights its handler runs with. One handler may serve two numbers: 100013
    // runs at level 2 and 109001 at level 1.
    const Entry xTable[] = {
        {106004, 2, &TaskCmdSearchObjects},
        {106005, 2, &TaskCmdResolveObjects},
        {35, 2, &TaskCmdListUsers},
        {45, 2, &TaskCmdListGroups},
        {46, 2, &TaskCmdListContainers},
        {106002, 2, &TaskCmdGetObject},
        {100008, 2, &TaskCmdListDirectories},
        {100011, 2, &TaskCmdRemoveDirectory},
        {100012, 2, &TaskCmdListFiles},
        {100013, 2, &TaskCmdSummarizeFileTypes},
        {100014, 1, &TaskCmdEffectiveRights},
        {102007, 1, &TaskCmdEventList},
        {103009, 0, &TaskCmdReadReportFile},
        {102011, 0, &TaskCmdNoOperation},
        {109001, 1, &TaskCmdSummarizeFileTypes},
        {100004, 2, &TaskCmdListServers},
        {100005, 2, &TaskCmdListVolumes},
    };
    for (const Entry& x : xTable) RegisterCommand(x.nCommand, x.nLevel, x.pfn);
}

VLResult QVTaskMgrCommandDispatcher::Prepare(std::int32_t nCommand, const VLStringWCHAR& sRequest,
                                             TaskMgrCmdHandlerParam& xParam, void* /*pContext*/) {
    xParam.m_nCommand = nCommand;
    xParam.m_pGlobals = GetGlobals();
    xParam.m_xLog = m_xLog;
    // A missing token is not refused here; it is left empty, and PreHook turns the request down.
    if (GetXMLElement(sRequest, u"TOKEN", xParam.m_sToken) != 0) xParam.m_sToken.clear();
    VLStringWCHAR sTaskID;
    VLResult r = GetXMLElement(sRequest, u"__TASKID__", sTaskID);
    if (r != 0) return r;
    VLTaskMgr* pTaskMgr = GetTaskManager();
    if (pTaskMgr == nullptr) return VLR_TASK_MGR_NOT_RUNNING;
    r = pTaskMgr->GetTask(WStringToUTF8(sTaskID), xParam.m_xTask);
    if (r != 0) return r;
    // The lock is taken and dropped at once, which only proves that the task can be locked; the
    // handler receives it unlocked.
    if (!xParam.m_xTask.IsValid() || !xParam.m_xTask.LockWait()) {
        xParam.m_xTask.ReleaseData();
        return VLR_SYNC_FAILURE;
    }
    xParam.m_xTask.Unlock();
    return 0;
}

VLResult QVTaskMgrCommandDispatcher::PreHook(std::int32_t nAccessLevel, TaskMgrCmdHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr) return VLR_INVALID_TOKEN;
    vl::ds::VLAuthenticatedUserList& xUsers = xParam.m_pGlobals->GetAuthenticatedUsers();
    if (xParam.m_sToken.empty() || !xUsers.Contains(xParam.m_sToken)) return VLR_INVALID_TOKEN;
    vl::ds::VLAuthenticatedUser xUser;
    // A session that is listed but cannot be acquired is removed, so later requests with its token
    // already fail at the check above.
    if (!xUsers.Acquire(xUser, xParam.m_sToken)) {
        xUsers.Remove(xParam.m_sToken);
        return VLR_INVALID_TOKEN;
    }
    if (nAccessLevel == 1 || nAccessLevel == 2) {
        if (!xUser.GetDSContext(static_cast<std::uint32_t>(nAccessLevel), xParam.m_xDSContext)) {
            xUser.SetLoggedOut();
            xUser.EndUse();
            return VLR_INVALID_TOKEN;
        }
        const VLResult r = xParam.m_xDSContext.Impersonate();
        // This Release pairs with the Acquire above when impersonation fails. On success the
        // session stays in use until PostHook releases it.
        if (r != 0) xUsers.Release(xParam.m_sToken);
        return r;
    }
    if (xParam.m_xDSContext.UseDefaultSecurityCtx() != 0) xParam.m_xDSContext.UseDefaultSecurityCtx();
    return 0;
}

VLResult QVTaskMgrCommandDispatcher::PostHook(std::int32_t nAccessLevel, TaskMgrCmdHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr) return VLR_INVALID_TOKEN;
    vl::ds::VLAuthenticatedUserList& xUsers = xParam.m_pGlobals->GetAuthenticatedUsers();
    vl::ds::VLAuthenticatedUser xUser;
    if (!xUsers.Get(xUser, xParam.m_sToken)) return VLR_INVALID_TOKEN;
    // Only levels 1 and 2 impersonate; level 0 ran as the engine itself.
    if ((nAccessLevel == 1 || nAccessLevel == 2) && xParam.m_xDSContext.RevertToSelf() != 0) {
        xUser.SetLoggedOut();
        xUser.EndUse();
        return VLR_INVALID_TOKEN;
    }
    if (!xUsers.Release(xParam.m_sToken)) {
        xUsers.Remove(xParam.m_sToken);
        return VLR_INVALID_TOKEN;
    }
    return 0;
}

}  // namespace vl::qv::ui

namespace vl::qv::engine {

namespace {

// The manager the action logs append task results through.
std::atomic<QVTaskMgr*> g_pActionTaskMgr{nullptr};

VLTaskMgr* ActionTaskMgr() {
    return g_pActionTaskMgr.load();
}

}  // namespace

QVTaskMgr::QVTaskMgr() {
    SetUnsignedMode(true);
    SetSignature(nullptr);
    m_xDispatcher.RegisterCommands(this);
}

QVTaskMgr::~QVTaskMgr() {
    Shutdown(false);
    UnbindGlobals();
    QVTaskMgr* pSelf = this;
    // The exchange succeeds only if this manager is the published one, so destroying an older
    // manager leaves a newer one registered. It needs a local copy of the pointer because a failed
    // exchange overwrites its first argument.
    if (g_pActionTaskMgr.compare_exchange_strong(pSelf, nullptr)) SetActionTaskMgrProvider(nullptr);
    m_xDispatcher.SetTaskManager(nullptr);
}

bool QVTaskMgr::Initialize(QVWebGlobalState& xGlobals) {
    if (!xGlobals.IsConstructed()) return false;
    bool bOK = BindGlobals(xGlobals);
    SetUnsignedMode(false);
    // SetSignature stands left of the &&, so it runs even when binding has failed; bOK only
    // gathers the two results.
    bOK = SetSignature(MakeTaskSignature(xGlobals.GetSignature())) && bOK;
    g_pActionTaskMgr.store(this);
    SetActionTaskMgrProvider(&ActionTaskMgr);
    return bOK;
}

bool QVTaskMgr::BindGlobals(QVWebGlobalState& xGlobals) {
    if (!xGlobals.IsConstructed()) return false;
    // An earlier reference has to be released before m_pGlobals is overwritten, or its count would
    // never come down.
    UnbindGlobals();
    CCritSecLock lock(m_xGlobalsLock);
    if (!lock.Entered()) return false;
    xGlobals.AddRef(VL_REFCOUNT_TYPE_1);
    m_pGlobals = &xGlobals;
    m_xDispatcher.SetGlobals(&xGlobals);
    return true;
}

bool QVTaskMgr::UnbindGlobals() {
    CCritSecLock lock(m_xGlobalsLock);
    if (!lock.Entered()) return false;
    if (m_pGlobals != nullptr) m_pGlobals->Release(VL_REFCOUNT_TYPE_1);
    m_pGlobals = nullptr;
    m_xDispatcher.SetGlobals(nullptr);
    return true;
}

VLResult QVTaskMgr::ProcessTask(const std::string& sTaskID) {
    {
        // This check comes before the task is touched, so a task turned away here keeps its status
        // and lifetime.
        CCritSecLock lock(m_xGlobalsLock);
        if (m_pGlobals == nullptr) return VLR_TASK_NOT_STARTED;
    }
    VLTaskItem xTask;
    VLResult r = GetTask(sTaskID, xTask);
    if (r != 0) return r;
    if (!xTask.IsValid() || !xTask.LockWait()) return VLR_SYNC_FAILURE;
    // The request is copied out under the task's lock, and the lock is given up before the command
    // runs, because Prepare locks the same task again.
    VLStringWCHAR sRequest = UTF8ToWString(xTask.GetInitialData());
    if (!xTask.IsPersistent()) xTask.SetTaskTTL(kTaskTTLSeconds);
    xTask.SetTaskStatus(0);
    xTask.Touch();
    xTask.Unlock();
    xTask.ReleaseData();

    std::int32_t nCommand = 0;
    // UICMD is read only when Command cannot be; if both fail, the task ends with the error of the
    // second read.
    if (GetXMLElementInt32(sRequest, u"Command", nCommand) != 0) {
        r = GetXMLElementInt32(sRequest, u"UICMD", nCommand);
        if (r != 0) return r;
    }
    // The dispatcher is given only the request text and the command number, so the task's ID
    // travels inside the request, where Prepare reads it back.
    sRequest += PutXMLElementString(UTF8ToWString(sTaskID), u"__TASKID__", true);
    std::string sResponse;
    return m_xDispatcher.ExecuteCommand(WStringToUTF8(sRequest), nCommand, sResponse);
}

QVTaskMgrSubsystem::QVTaskMgrSubsystem() : m_pTaskMgr(new QVTaskMgr()) {
    m_pTaskMgr->AddRef(VL_REFCOUNT_TYPE_1);
}

QVTaskMgrSubsystem::~QVTaskMgrSubsystem() {
    m_pTaskMgr->Release(VL_REFCOUNT_TYPE_1);
}

std::unique_ptr<QVTaskMgrSubsystem> MakeTaskMgrSubsystem() {
    return std::make_unique<QVTaskMgrSubsystem>();
}

}  // namespace vl::qv::engine
