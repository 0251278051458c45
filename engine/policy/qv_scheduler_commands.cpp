/*
 * Runs the commands of scheduled tasks, chosen by command number. The constructor maps numbers to
 * handlers; Prepare fills the parameter block that hooks and handlers share, and PreHook and
 * PostHook switch to the proxy account and back. Backfill is passed on to a builder installed from
 * outside, which one process-wide lock guards.
 */
#include "engine/policy/qv_scheduler_commands.h"

#include <mutex>

#include "common/runtime/vl_logger.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_policy_sync.h"
#include "engine/policy/qv_schedule.h"

namespace vl::qv::engine::sched_cmd {

namespace {

constexpr VLLogCategory kSchedulerCategory = 9;

std::mutex& BuilderLock() {
    // Created on first use and not deleted, so it works from static initializers and during
    // shutdown.
    static std::mutex* p = new std::mutex();
    return *p;
}
BackfillRequestBuilder& Builder() {
    static auto* p = new BackfillRequestBuilder();
    return *p;
}

}  // namespace

void SetBackfillRequestBuilder(BackfillRequestBuilder fnBuilder) {
    std::lock_guard<std::mutex> xGuard(BuilderLock());
    Builder() = std::move(fnBuilder);
}

QVSchedCmdDispatcher::QVSchedCmdDispatcher() {
    RegisterCommand(SCHED_CMD_BACKFILL, &RunScheduledBackfill);
    // Reserved numbers get a handler of their own, so they answer with VLR_NOT_IMPLEMENTED.
    RegisterCommand(SCHED_CMD_RESERVED_1, &RunNotImplemented);
    RegisterCommand(SCHED_CMD_RESERVED_2, &RunNotImplemented);
    RegisterCommand(SCHED_CMD_SYNC_POLICY_GROUPS, &RunPolicyGroupSync);
}

void QVSchedCmdDispatcher::AttachLogger(VLLogger* pLogger) {
    if (pLogger != nullptr)
        m_xLog.AttachLogger(pLogger);
    else
        m_xLog.Detach();
}

VLResult QVSchedCmdDispatcher::Prepare(std::int32_t /*nCommand*/, const VLStringWCHAR& /*sRequest*/,
                                       SchedCmdHandlerParam& xParam, void* /*pContext*/) {
    // Read once, so that the whole command works with the same globals even if they are replaced
    // meanwhile.
    xParam.m_pGlobals = m_pGlobals.load();
    xParam.m_xLog.SetCategory(u"Scheduler", kSchedulerCategory);
    if (xParam.m_pGlobals == nullptr) return 0;
    if (VLLogger* pLogger = xParam.m_pGlobals->GetLogger(); pLogger != nullptr) {
        xParam.m_xLog.AttachLogger(pLogger);
        pLogger->Release();
    }
    // The outcome is not checked here; PreHook tests whether there is a security context.
    xParam.m_pGlobals->GetProxyDSContext(xParam.m_xContext);
    return 0;
}

VLResult QVSchedCmdDispatcher::PreHook(std::int32_t /*nAccessLevel*/, SchedCmdHandlerParam& xParam) {
    if (!xParam.m_xContext.Lock()) return VLR_SYNC_FAILURE;
    const VLResult r = xParam.m_xContext.HasSecurityContext() ? xParam.m_xContext.Impersonate()
                                                              : vl::qv::policy::VLR_NO_SECURITY_CONTEXT;
    // Reached with or without a security context, so the lock is given back on both paths.
    xParam.m_xContext.Unlock();
    return r;
}

VLResult QVSchedCmdDispatcher::PostHook(std::int32_t /*nAccessLevel*/, SchedCmdHandlerParam& xParam) {
    return xParam.m_xContext.RevertToSelf();
}

VLResult RunNotImplemented(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& /*sReply*/,
                           SchedCmdHandlerParam& /*xParam*/) {
    return VLR_NOT_IMPLEMENTED;
}

VLResult RunScheduledBackfill(const VLStringWCHAR& sRequest, VLStringWCHAR& sReply,
                              SchedCmdHandlerParam& xParam) {
    BackfillRequestBuilder fnBuilder;
    {
        // Copied under the lock and called outside it, so a long backfill does not block
        // SetBackfillRequestBuilder, and a replacement takes effect from the next run.
        std::lock_guard<std::mutex> xGuard(BuilderLock());
        fnBuilder = Builder();
    }
    if (!fnBuilder) {
        xParam.m_xLog.LogError(u"Sched: Scheduled backfill is not available in this build.");
        return VLR_NOT_IMPLEMENTED;
    }
    return fnBuilder(u"Scheduled Task", xParam.m_pGlobals, sRequest, xParam, sReply);
}

VLResult RunPolicyGroupSync(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sReply*/,
                            SchedCmdHandlerParam& xParam) {
    QVSchedule xSchedule;
    VLResult r = xSchedule.LoadFromXML(sRequest);
    if (VLFailed(r)) return r;
    vl::qv::policy::PolicyCache* pCache =
        xParam.m_pGlobals != nullptr ? xParam.m_pGlobals->GetPolicyCache() : nullptr;
    if (pCache == nullptr) return VLR_NULL_POINTER;
    vl::qv::policy::PolicyDataRef xPolicy;
    r = pCache->GetPolicy(xSchedule.GetPolicyID(), xPolicy);
    if (VLFailed(r)) return r;
    vl::qv::policy::ObjectTextSet xFDNs;
    r = xPolicy->GetAssociatedFDNs(xFDNs);
    if (VLFailed(r)) return r;
    // Stops at the first failure: if the second of three groups fails, the first stays
    // synchronized and the third is not tried. With no groups, the success of GetAssociatedFDNs is
    // returned.
    for (const VLStringWCHAR& sFDN : xFDNs) {
        r = vl::qv::policy::SynchronizeGroup(sFDN, xParam.m_xContext);
        if (VLFailed(r)) return r;
    }
    return r;
}

}  // namespace vl::qv::engine::sched_cmd
