// The event monitor's DirSync poll thread: every poll interval it asks the
// DirSync host (a writable DC of this site, or this DC itself) for the users,
// groups, computers and containers that changed since the stored DirSync
// cookie, queues one change-notify entry per changed object for the
// processor, and stores the new cookie only once every entry of the poll is
// on disk, so a crash or a failed poll repeats changes but never loses one.
//
// The object owns the thread, its lock, the wake-up signal, the poll
// interval, the failure state and the statistics; the thread function and
// the poll live in ev_dirsync_poll.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/ds/adsi/vl_adsi_dirsync.h"
#include "common/ext/vl_ds_ext.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::qv::event_monitor {

class EventGlobals;

inline constexpr std::uint32_t kDefaultEMInterval = 30000;

// Seams for tests of the poll against the test DC, which is local to the
// test host and cannot be made to fail on cue. Unset members take the real
// calls.
struct EventMonitorTestHooks {
    std::function<VLResult(bool&)> fnIsDSRunningOnLocalSystem;
    // This DC's own directory host name (its certificate's name).
    std::function<VLResult(VLStringWCHAR&)> fnLocalDirectoryHost;
    std::function<VLResult(VLStringWCHAR, VLStringWCHAR&)> fnGetSiteName;
    std::function<VLResult(ds_ad::VLDCEnumerateRequest, std::vector<VLStringWCHAR>&)> fnGetDCsInSite;
    std::function<VLResult(ds_ad::VLDCLocateRequest, VLStringWCHAR&)> fnGetNearestDC;
    // Sees (and may replace) the result of a row's object look-up.
    std::function<VLResult(VLResult, const VLStringWCHAR& sGUID)> fnLookupResult;
    // Sees (and may replace) the result of the look-up of a changed member of
    // a reported group's row (by the member's DN).
    std::function<VLResult(VLResult, const VLStringWCHAR& sDN)> fnMemberLookupResult;
    // Sees (and may replace) the result of each schema load of a monitored
    // class or attribute (by its name).
    std::function<VLResult(VLResult, const VLStringWCHAR& sName)> fnSchemaResult;
    // Sees (and may change) the cookie column read after the last row.
    std::function<void(adsi::SearchColumn&)> fnCookieColumn;
    // Sees (and may replace) the result of each save of the DirSync state.
    std::function<VLResult(VLResult)> fnStateSaved;
    // Called at the named points of a poll: "row" (after a row, n = row
    // number), "queued" (after an entry is queued, n = entries queued in the
    // poll), "first-run" (the first-start mark is written, n = 1 when this
    // start reports every object), "search" (the search is about to be
    // executed, n = 1 for a poll of every object), "before-cookie", "after-cookie",
    // "note" (the note of the poll's rows about to be written before their
    // entries are queued, n = entries to queue), "write-retry" (a write of the store failed for a passing cause and is
    // tried again, n = the attempt), "after-save", "iteration-end"
    // (n = 1 after a good iteration, 0 after a problem), "wait" (about to
    // wait out the interval after the last look at the stop flags; n = the
    // interval in ms).
    std::function<void(const char* pszPoint, std::uint64_t n)> fnPoint;
};

class EventMonitor : public virtual VLThread {
public:
    EventMonitor();
    ~EventMonitor() override;
    EventMonitor(const EventMonitor&) = delete;
    EventMonitor& operator=(const EventMonitor&) = delete;

    // The construction check: thread function bound, lock and signal made.
    bool IsConstructed() const { return m_bValid; }
    bool Lock();
    bool Unlock();
    bool Initialize(EventGlobals* pxGlobalData);
    bool Uninitialize();
    bool SetGlobalData(EventGlobals* pxGlobalData);
    bool SetInterval(std::uint32_t nMilliseconds);
    bool SetSignature(const VLXMLMessageSignature& xSignature);
    bool ClearSignature();
    bool AttachLogger(VLLogger* pxLogger);
    bool DetachLogger();
    bool Start();
    void Terminate();
    bool IsStopped();
    bool ResetThread();
    bool HasCriticalFailure();
    bool HasFailed();
    std::int32_t GetFailureCount();
    void LogStats(VLLogLevel nLevel);
    // The watchdog's read of the activity time stamp (under the lock; -1 when
    // it cannot be taken).
    std::int64_t GetTimestamp();
    // Since when a poll waits on the directory (its start or its last row);
    // 0 between polls.
    std::int64_t GetAwaitingSince() const { return m_nAwaitingSince; }
    std::uint32_t GetInterval();

    void SetTestHooks(EventMonitorTestHooks xHooks) { m_xHooks = std::move(xHooks); }

    static VLResult ThreadFunction(VLThread* pxThread, void* pData);

    // Statistics totals (written back by the thread after each good poll).
    struct Totals {
        std::uint64_t nRowsProcessed = 0;
        std::uint64_t nRowsProcessed1stRun = 0;
        std::uint64_t nPollingIterations = 0;
        std::uint64_t nCNEsCreated = 0;
        std::uint64_t nCNEsCreated1stRun = 0;
        std::uint64_t nNonEventCNEsCreated = 0;
        std::uint64_t nObjectDeleteCNEsCreated = 0;
    };
    Totals GetTotals();
    std::uint64_t GetStartCount();

private:
    friend class DirSyncRun;
    bool BindThread();

    bool m_bValid = false;
    EventGlobals* m_pxGlobalData = nullptr;
    // Re-entrant for its owner (Initialize holds it while its setters take it
    // again); a std mutex has no abandoned state to report.
    std::recursive_mutex m_xMutex;
    std::uint32_t m_nLastError = 0;
    bool m_bMutexCreated = true;
    CSignal m_xWakeupSignal;
    std::atomic<bool> m_bTerminate{false};
    std::uint32_t m_nInterval = kDefaultEMInterval;
    std::atomic<bool> m_bFailed{false};
    std::atomic<std::int32_t> m_nFailureCount{0};
    std::atomic<std::int64_t> m_nTimeStamp{-1};
    std::atomic<std::int64_t> m_nAwaitingSince{0};
    VLLogHandle m_xLogHandle;
    std::int64_t m_nStartTime = 0;
    std::uint64_t m_nStartCount = 0;
    std::atomic<bool> m_bCriticalFailure{false};
    // Objects whose look-up the DC refused, by GUID: the polls in a row that
    // met the refusal (the thread's alone; kept across its restarts).
    std::map<VLStringWCHAR, std::uint32_t> m_xRefusedLookups;
    Totals m_xTotals;
    VLXMLMessageSignature m_xSignature;
    EventMonitorTestHooks m_xHooks;
};

}  // namespace vl::qv::event_monitor
