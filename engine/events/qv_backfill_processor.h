// The backfill processor: a queue of report requests from the events page and
// a small pool of workers that works them off. A run lists the directory
// objects a request names (expanded through the directory under the
// requester's identity for most options) and writes one report row per object
// under the proxy account's identity.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/ds/vl_ds_context.h"

namespace vl::qv::engine {

// One queued request: its text (an XML fragment, see qv_backfill_request.h)
// and a directory context that shares the requester's logon.
class BackfillRequest {
public:
    BackfillRequest(const VLStringWCHAR& sRequest, const vl::ds::VLDSContext& xContext);

    VLStringWCHAR m_sRequest;
    vl::ds::VLDSContext m_xContext;
};

class BackfillProcessor : public CMTACritSecImpl {
public:
    // The folders a report may be written into (the actions and the
    // connection-check folders); asked at every run.
    using ReportFolders = std::function<std::vector<VLStringWCHAR>()>;

    // Without report folders every report is refused.
    explicit BackfillProcessor(ReportFolders pfnReportFolders = {});
    ~BackfillProcessor() override;
    BackfillProcessor(const BackfillProcessor&) = delete;
    BackfillProcessor& operator=(const BackfillProcessor&) = delete;

    // Sets the running flag and starts the workers (the configuration's
    // backfill worker count, 5; none when the configuration cannot be locked).
    // A second call while the workers run changes nothing. Always true.
    bool Start();
    // Clears the running flag, asks the workers to stop and waits until they
    // have left; queued requests stay queued for the next Start.
    void Stop();
    bool IsRunning() const { return m_bRunning.load(); }
    // Appends a request (a copy of the text, a context sharing xContext's
    // logon). 0.
    VLResult QueueRequest(const VLStringWCHAR& sRequest, const vl::ds::VLDSContext& xContext);
    std::size_t GetQueuedCount();

    // Runs one request on the calling thread as a worker does; pThread (may be
    // null) is the worker whose stop request ends the run between two
    // objects. The run's result: the first failure that ended it, else the
    // last row write's.
    VLResult RunRequest(BackfillRequest& xRequest, VLThread* pThread);

private:
    static VLResult WorkerLoop(VLThread* pThread, void* pData);
    bool TakeRequest(std::deque<BackfillRequest>& xTaken);
    // The set of FDNs a request reports, expanded through the directory.
    void ExpandObjects(vl::ds::VLDSContext& xContext, const VLStringListW& vObjects, std::int32_t nScope,
                       bool bSubtree, const VLStringWCHAR& sMask, std::set<VLStringWCHAR>& xOut);
    bool ShouldStop(VLThread* pThread);

    ReportFolders m_pfnReportFolders;
    std::deque<BackfillRequest> m_xQueue;
    VLThreadPool m_xPool;
    std::atomic<bool> m_bRunning{false};
};

}  // namespace vl::qv::engine
