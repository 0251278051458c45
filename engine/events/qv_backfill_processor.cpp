/*
 * Works off queued backfill requests on a pool of worker threads and appends rows to the report a
 * request names. A worker takes one request from the locked queue, parses it, checks the report
 * path, gathers the object names and writes a row per name. Expansion runs under the requester's
 * directory context and the writing under the proxy context, one after the other. Requests may be
 * queued before Start; Stop is noticed between requests and between rows.
 */
#include "engine/events/qv_backfill_processor.h"

#include <set>

#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_search.h"
#include "common/runtime/vl_action_log.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_backfill_expansion.h"
#include "engine/events/qv_backfill_report_path.h"
#include "engine/events/qv_backfill_request.h"
#include "engine/events/qv_event.h"

namespace vl::qv::engine {

using vl::qv::event::BackfillObjectClass;
using vl::qv::event::BackfillRequestData;

namespace {

// Idle workers look at the queue this often.
constexpr std::uint32_t kIdlePollMilliseconds = 3000;

// The container test comes first, so an object that reports itself as a container is classed so
// whatever its object type.
BackfillObjectClass ClassOf(const vl::ds::VLDSObjectInfo& xInfo) {
    if (xInfo.IsContainer()) return BackfillObjectClass::Container;
    switch (xInfo.GetObjectType()) {
        case vl::ds::ds_object_class_user:
            return BackfillObjectClass::User;
        case vl::ds::ds_object_class_group:
            return BackfillObjectClass::Group;
        default:
            return BackfillObjectClass::Other;
    }
}

// The naming value of the leaf RDN, unescaped ("CN=a\,b,OU=x" -> "a,b").
VLStringWCHAR LeafValue(const VLStringWCHAR& sFDN) {
    VLStringWCHAR sValue =
        vl::ds::VLDistinguishedName::GetLeafRDN(sFDN, vl::ds::ds_type_active_directory, true);
    // A value that cannot be unescaped becomes empty, so that the mask is not compared with
    // escaped text.
    if (!vl::ds::VLDistinguishedName::UnescapeValue(sValue, vl::ds::ds_type_active_directory)) sValue.clear();
    return sValue;
}

}  // namespace

BackfillRequest::BackfillRequest(const VLStringWCHAR& sRequest, const vl::ds::VLDSContext& xContext)
    : m_sRequest(sRequest) {
    m_xContext = xContext;
}

// Workers get this processor as their data, so it must outlive them; the destructor calls Stop for
// that reason. No thread starts here.
BackfillProcessor::BackfillProcessor(ReportFolders pfnReportFolders)
    : m_pfnReportFolders(std::move(pfnReportFolders)) {
    m_xPool.SetThreadFunction(&BackfillProcessor::WorkerLoop);
    m_xPool.SetThreadData(this);
    m_xPool.SetName(u"BackfillWorker");
}

BackfillProcessor::~BackfillProcessor() {
    Stop();
}

// Returns true even when no worker starts: without global state or the config lock the count stays
// 0, and requests then wait in the queue.
bool BackfillProcessor::Start() {
    m_bRunning.store(true);
    if (m_xPool.GetThreadCount() > 0) return true;
    std::uint32_t nCount = 0;
    QVGlobalState* pGlobals = GetGlobalState();
    if (pGlobals != nullptr) {
        QVConfig& xConfig = pGlobals->GetConfig();
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xConfig));
        if (xLock) nCount = xConfig.m_nBackfillThreadCount;
    }
    m_xPool.SetMaxThreadCount(nCount, true);
    if (nCount != 0 && nCount != 0xFFFFFFFFu && m_xPool.IsValid()) {
        m_xPool.StartAllThreads();
        m_xPool.WakeupAThread(nCount);
    }
    return true;
}

// The flag goes first so that a request in progress stops at its next row. Requests still queued
// are not removed.
void BackfillProcessor::Stop() {
    m_bRunning.store(false);
    m_xPool.RequestStopAll();
    m_xPool.SetMaxThreadCount(0, false);
}

// Takes the request unparsed, so a malformed one is refused later and shows up in the log, not in
// this return value. No worker is woken: an idle one may need up to 3000 ms to see it.
VLResult BackfillProcessor::QueueRequest(const VLStringWCHAR& sRequest, const vl::ds::VLDSContext& xContext) {
    CMTALock xLock(this);
    m_xQueue.emplace_back(sRequest, xContext);
    return VLR_SUCCESS;
}

std::size_t BackfillProcessor::GetQueuedCount() {
    CMTALock xLock(this);
    return m_xQueue.size();
}

// Moves the request out under the lock, so two workers cannot take the same one, and the run
// itself happens unlocked.
bool BackfillProcessor::TakeRequest(std::deque<BackfillRequest>& xTaken) {
    CMTALock xLock(this);
    if (!xLock || m_xQueue.empty()) return false;
    xTaken.push_back(std::move(m_xQueue.front()));
    m_xQueue.pop_front();
    return true;
}

VLResult BackfillProcessor::WorkerLoop(VLThread* pThread, void* pData) {
    auto* pThis = static_cast<BackfillProcessor*>(pData);
    for (;;) {
        if (pThread->IsStopRequested() || pThread->IsInterruptRequested()) return VLR_SUCCESS;
        std::deque<BackfillRequest> xTaken;
        if (!pThis->TakeRequest(xTaken)) {
            pThread->SleepUnlessStopped(kIdlePollMilliseconds);
            continue;
        }
        // The result is dropped: a failed request is not queued again and does not end the worker.
        pThis->RunRequest(xTaken.front(), pThread);
    }
}

bool BackfillProcessor::ShouldStop(VLThread* pThread) {
    return !m_bRunning.load() ||
           (pThread != nullptr && (pThread->IsStopRequested() || pThread->IsInterruptRequested()));
}

VLResult BackfillProcessor::RunRequest(BackfillRequest& xRequest, VLThread* pThread) {
    VLLogHandle& xLog = vl::qv::event::GetEventLogHandle();
    vl::ds::VLDSContext xProxy;
    QVGlobalState* pGlobals = GetGlobalState();
    if (pGlobals != nullptr) pGlobals->GetProxyDSContext(xProxy);

    BackfillRequestData xData;
    VLResult nResult = vl::qv::event::ParseBackfillRequest(xRequest.m_sRequest, xData);
    if (VLFailed(nResult)) {
        xLog.LogWarning(u"EP: Backfill request refused: %d.", nResult);
        return nResult;
    }
    // The report name travels with the request: only a file in one of the
    // report folders is ever opened.
    nResult = vl::qv::event::CheckBackfillReportPath(
        xData.sReportName, m_pfnReportFolders ? m_pfnReportFolders() : std::vector<VLStringWCHAR>());
    if (VLFailed(nResult)) {
        xLog.LogWarning(u"EP: Backfill report refused, not in a report folder: %ls.", xData.sReportName);
        return nResult;
    }
    xLog.LogInformational(u"EP: Backfill of %u object(s), option %d, scope %d, into %ls.",
                          static_cast<unsigned>(xData.vObjects.size()), xData.nOption, xData.nScope,
                          xData.sReportName);

    // Opened for appending: the events page has written the report's header.
    VLActionWriter xWriter(u"", xData.sReportName, false);
    xWriter.m_bAppendLineEnd = true;
    xWriter.m_bEndMarker = true;

    // A set, so that an object named twice or found by two searches gives one row; rows come out
    // in the set's order.
    std::set<VLStringWCHAR> xObjects;
    if (!vl::qv::event::IsExpandingBackfillOption(xData.nOption)) {
        xObjects.insert(xData.vObjects.begin(), xData.vObjects.end());
    } else {
        // The names are searched with the requester's identity, which must be given up before the
        // proxy's is taken below.
        nResult = xRequest.m_xContext.Impersonate();
        if (VLFailed(nResult)) return nResult;
        ExpandObjects(xRequest.m_xContext, xData.vObjects, xData.nScope, xData.nSubtree != 0, xData.sMask,
                      xObjects);
        xRequest.m_xContext.RevertToSelf();
    }

    nResult = xProxy.Impersonate();
    if (VLFailed(nResult)) return nResult;
    std::size_t nRows = 0;
    for (const VLStringWCHAR& sFDN : xObjects) {
        // A stop leaves the loop by break, as the option error does, so that RevertToSelf below
        // still runs; rows already written stay in the report.
        if (ShouldStop(pThread)) break;
        if (xData.nOption == 0) {
            nResult = VLR_INVALID_DATA;
            break;
        }
        const VLStringWCHAR sRow = vl::qv::event::FormatBackfillRow(sFDN, xData.nOption);
        // Objects without a row are passed over: they are not counted and do not change the
        // result.
        if (sRow.empty() || !xWriter.IsSound() || xWriter.GetAction() == nullptr) continue;
        nResult = xWriter.WriteLine(sRow);
        ++nRows;
    }
    xProxy.RevertToSelf();
    xLog.LogInformational(u"EP: Backfill into %ls ended with %u row(s): %d.", xData.sReportName,
                          static_cast<unsigned>(nRows), nResult);
    return nResult;
}

// Adds to xOut and reports no errors: an object that cannot be read or searched is passed over and
// the rest go on. Under scope 1 with bSubtree, a container is searched with kind 3 and depth 3 and
// is not reported itself.
void BackfillProcessor::ExpandObjects(vl::ds::VLDSContext& xContext, const VLStringListW& vObjects,
                                      std::int32_t nScope, bool bSubtree, const VLStringWCHAR& sMask,
                                      std::set<VLStringWCHAR>& xOut) {
    const VLStringWCHAR sFilter = vl::qv::event::GetBackfillSearchFilter(sMask);
    for (const VLStringWCHAR& sFDN : vObjects) {
        if (!xContext.m_bValid || xContext.m_nType != vl::ds::ds_type_active_directory || sFDN.empty())
            continue;
        vl::ds::VLDSObjectInfo xInfo;
        if (!VLSucceeded(vl::ds::GetObjectInfo(xContext, sFDN, xInfo,
                                               vl::ds::ds_object_info_field_object_guid |
                                                   vl::ds::ds_object_info_field_sam_account_name |
                                                   vl::ds::ds_object_info_field_object_class)))
            continue;
        const BackfillObjectClass eClass = ClassOf(xInfo);
        if (eClass == BackfillObjectClass::Container) {
            std::int32_t nKind = 0;
            std::int32_t nDepth = 0;
            if (vl::qv::event::GetBackfillContainerSearch(nScope, bSubtree, nKind, nDepth)) {
                // Collected apart from xOut, so a search that fails halfway adds nothing.
                std::set<VLStringWCHAR> xFound;
                if (VLSucceeded(vl::ds::GetObjectList(
                        xContext, sFDN, nKind, nDepth, vl::ds::DS_COLLECT_INTO_SET, sFilter, u"", true, 0,
                        vl::ds::ds_search_result_fdn, &xFound, vl::ds::CollectObjectListRows, 0, 0)))
                    xOut.insert(xFound.begin(), xFound.end());
            }
        } else if (eClass == BackfillObjectClass::Group && nScope == 1) {
            // The mask is not applied to members; it narrows container searches and the named
            // objects.
            VLStringListW xMembers;
            if (VLSucceeded(vl::ds::GetMembersOfGroupSet(xContext, &xMembers, sFDN,
                                                         vl::qv::event::GetBackfillMemberFlags(bSubtree))))
                xOut.insert(xMembers.begin(), xMembers.end());
        }
        // Reached even when the expansion above failed, so a named object's own row does not
        // depend on it.
        if (vl::qv::event::KeepNamedBackfillObject(eClass, nScope, sMask, LeafValue(sFDN))) xOut.insert(sFDN);
    }
}

}  // namespace vl::qv::engine
