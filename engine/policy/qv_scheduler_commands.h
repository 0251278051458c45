// The commands a scheduled task runs: the scheduler's own command dispatcher,
// which binds each run to the engine's logger and the proxy account's
// directory context and impersonates the proxy account around the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/runtime/vl_command_dispatcher.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::qv::engine {
class QVGlobalState;
}

namespace vl::qv::engine::sched_cmd {

enum SchedulerCommand : std::int32_t {
    SCHED_CMD_BACKFILL = 500002,
    SCHED_CMD_RESERVED_1 = 500003,
    SCHED_CMD_RESERVED_2 = 500004,
    SCHED_CMD_SYNC_POLICY_GROUPS = 500007,
};

// The per-run parameter: the proxy account's context, the global state and a
// "Scheduler" log handle attached to the engine's logger.
struct SchedCmdHandlerParam {
    SchedCmdHandlerParam() { m_xContext.CreateSecurityContext(); }
    vl::ds::VLDSContext m_xContext;
    QVGlobalState* m_pGlobals = nullptr;
    VLLogHandle m_xLog;
};

// What turns a scheduled backfill task into a backfill request (the web
// subsystem's builder): source name, global state, the task's Schedule
// element, the run's parameter, reply.
using BackfillRequestBuilder = std::function<VLResult(const VLStringWCHAR& sSource, QVGlobalState* pGlobals,
                                                      const VLStringWCHAR& sRequest,
                                                      SchedCmdHandlerParam& xParam, VLStringWCHAR& sReply)>;
// Set once by the program at start; without one, 500002 answers 157.
void SetBackfillRequestBuilder(BackfillRequestBuilder fnBuilder);

class QVSchedCmdDispatcher : public VLCommandDispatcher<SchedCmdHandlerParam> {
public:
    // Registers 500002, 500003, 500004 and 500007.
    QVSchedCmdDispatcher();
    ~QVSchedCmdDispatcher() override = default;

    void SetGlobals(QVGlobalState* pGlobals) { m_pGlobals.store(pGlobals); }
    QVGlobalState* GetGlobals() const { return m_pGlobals.load(); }
    // Attaches the dispatcher's own log handle (null detaches it).
    void AttachLogger(VLLogger* pLogger);

    VLResult Prepare(std::int32_t nCommand, const VLStringWCHAR& sRequest, SchedCmdHandlerParam& xParam,
                     void* pContext) override;
    // 173 when the context's lock cannot be taken, 180 without an identity.
    VLResult PreHook(std::int32_t nAccessLevel, SchedCmdHandlerParam& xParam) override;
    VLResult PostHook(std::int32_t nAccessLevel, SchedCmdHandlerParam& xParam) override;

private:
    std::atomic<QVGlobalState*> m_pGlobals{nullptr};
};

// The handlers, registered by the dispatcher.
VLResult RunScheduledBackfill(const VLStringWCHAR& sRequest, VLStringWCHAR& sReply,
                              SchedCmdHandlerParam& xParam);
VLResult RunNotImplemented(const VLStringWCHAR& sRequest, VLStringWCHAR& sReply,
                           SchedCmdHandlerParam& xParam);
VLResult RunPolicyGroupSync(const VLStringWCHAR& sRequest, VLStringWCHAR& sReply,
                            SchedCmdHandlerParam& xParam);

}  // namespace vl::qv::engine::sched_cmd
