// The DirSync poll thread: its run state, the loop, the proxy
// impersonation, the monitored attributes, the DirSync host, the search with
// its cookie and the change-notify entry made of each row.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "common/core/vl_format.h"
#include "common/core/vl_md5.h"
#include "common/core/vl_time.h"
#include "common/ds/adsi/vl_adsi_dirsync.h"
#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_schema.h"
#include "common/ext/vl_ds_ext.h"
#include "common/fs/vl_os_sid.h"
#include "eventmonitor/detect/ev_event_monitor.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/store/ev_write_retry.h"

namespace vl::qv::event_monitor {

namespace {

constexpr char16_t kLDAPFilter[] =
    u"(|(objectClass=user)(objectClass=group)(objectClass=computer)(objectCategory=container)"
    u"(objectClass=organization)(objectClass=organizationalUnit))";

constexpr const char16_t* kRequiredAttributes[] = {
    u"distinguishedName", u"groupType",      u"instanceType",   u"isDeleted",  u"lastKnownParent",
    u"managedBy",         u"member",         u"name",           u"objectGUID", u"objectSid",
    u"primaryGroupID",    u"sAMAccountName", u"sAMAccountType", u"sIDHistory", u"userAccountControl",
    u"userPrincipalName"};

constexpr std::uint32_t kObjectInfoMask = 0x0F000000;
constexpr std::uint32_t kNormalAccount = 0x200;
constexpr std::uint32_t kAttrNotReplicatedOrConstructed = 0x5;
constexpr std::uint64_t kSecondsPerDay = 86400;
// Polls in a row whose look-up of one object the DC refuses before that
// object's change is given up.
constexpr std::uint32_t kRefusedLookupPolls = 3;
// A column name without its options ("member;range=1-1" -> "member").
VLStringWCHAR WithoutOptions(const VLStringWCHAR& s) {
    return s.substr(0, s.find(u';'));
}

std::int32_t ObjectTypeOfClass(const VLStringWCHAR& sClass) {
    static const struct {
        const char16_t* psz;
        std::int32_t n;
    } kClasses[] = {{u"user", ds::ds_object_class_user},
                    {u"group", ds::ds_object_class_group},
                    {u"computer", ds::ds_object_class_computer},
                    {u"container", ds::ds_object_class_container},
                    {u"builtinDomain", ds::ds_object_class_builtin_domain},
                    {u"organization", ds::ds_object_class_organization},
                    {u"organizationalUnit", ds::ds_object_class_organizational_unit}};
    for (const auto& x : kClasses)
        if (sClass == x.psz) return x.n;
    return 0;
}

}  // namespace

// One run of the thread function: the run state and the steps.
class DirSyncRun {
public:
    explicit DirSyncRun(EventMonitor& xMonitor)
        : m(xMonitor),
          m_xLog(xMonitor.m_xLogHandle),
          m_xHooks(xMonitor.m_xHooks),
          m_xWrites(
              m_xLog, u"EM:", [this](bool bFailing, std::uint32_t n) { ReportWriteFailing(bFailing, n); },
              [this] { return StopRequested(); }) {}
    VLResult Run();

private:
    // --- frame
    bool StartUp();
    void Loop();
    bool Impersonate();
    void EndOfIteration();
    void Wait();
    void Termination();
    void CountFailure();
    bool StopRequested() { return m.m_bTerminate || m.IsStopRequested(); }
    void Critical() { m.m_bCriticalFailure = true; }
    void CriticalStop() {
        Critical();
        m_bPollOK = false;
        m_bTerminate = true;
        m_bInterrupted = true;
    }
    // A call into the search guarded as the poll's calls are: an exception is
    // logged Critical, ends the poll and the thread, and counts as E_UNEXPECTED.
    template <class F>
    HRESULT Guarded(const char16_t* pszCritical, F&& fn) {
        try {
            return fn();
        } catch (const std::exception&) {
            m_xLog.LogCritical(pszCritical);
            CriticalStop();
            return E_UNEXPECTED;
        }
    }
    VLResult SchemaResult(VLResult r, const VLStringWCHAR& sName) const {
        return m_xHooks.fnSchemaResult ? m_xHooks.fnSchemaResult(r, sName) : r;
    }
    void Point(const char* psz, std::uint64_t n) {
        if (m_xHooks.fnPoint) m_xHooks.fnPoint(psz, n);
    }
    bool MarkFirstStart();
    // While a write fails for a passing cause the thread reports itself
    // failed; once it is written, no longer.
    void ReportWriteFailing(bool bFailing, std::uint32_t nAttempt);
    // --- attributes
    void FillRequired();
    void RefreshAttributes();
    bool HintTest(const VLStringWCHAR& sName);
    void SchemaUnread();
    // --- host and state
    void HostAndState();
    bool ChooseHost();
    bool Bind(bool bSecond);
    VLResult LocateNearest(bool bForce, VLStringWCHAR& sHost);
    void ReleaseSearch();
    // --- search
    void Search();
    void ReadCookie();
    bool SaveState();
    void AfterFirstStartSave();
    void CloseSearch();
    // The row's outcome for the loop: go on, or the search was abandoned.
    // Next: the row is done; Retry: the search was abandoned and the poll
    // fails without its cookie; Failed: abandoned, and the loop ends as after
    // a failed row read.
    enum class RowOutcome { Next, Retry, Failed };
    // A row read from the search, held until its object is looked up.
    struct HeldRow {
        std::uint64_t nRow = 0;
        bool bOK = true;
        bool bSkip = false;
        bool bIsDeleted = false;
        bool bColumnsBad = false;
        VLStringWCHAR sGUID, sFDN, sRDN, sLastKnownFDN;
        EventNameSet setHints;
        std::string sDigest;  // of the row's columns and values
        // A group's members added or taken out (the incremental values),
        // carried by its entry.
        std::vector<std::string> xChangedMembers;
    };
    RowOutcome ReadRow();
    void ReadRowColumns(HeldRow& x);
    RowOutcome FlushRows();
    RowOutcome FinishRow(HeldRow& x, const ds::VLDSObjectInfo* pFound);
    bool ReadGUID(bool& bSkipRow, VLStringWCHAR& sGUID);
    RowOutcome AbandonForRetry();
    bool IsOutsideFilter(const VLStringWCHAR& sGUID) const;
    void ReadUnsavedPoll(const std::string& sFromCookie);
    bool QueuedBefore(const std::string& sDigest);
    bool IsNeverHeld(const VLStringWCHAR& sGUID);
    RowOutcome LookUpChangedMembers(const HeldRow& x, std::vector<ds::VLDSObjectInfo>& xMembers);
    void ReportChangedMembers(const HeldRow& x, const std::vector<ds::VLDSObjectInfo>& xMembers);
    RowOutcome QueueTaken();
    // Every column a hint: a poll that reports every object, or one that a
    // build of the replica may have overtaken.
    bool ReportsRows() const { return m_bReportAll || m_bWindow; }
    bool GiveUpRefusedLookup(const VLStringWCHAR& sGUID, VLResult r, unsigned long long nRow);

    EventMonitor& m;
    VLLogHandle& m_xLog;
    const EventMonitorTestHooks& m_xHooks;
    StoreWriteRetry m_xWrites;
    EventGlobals* g = nullptr;

    ds::VLDSContext m_xContext{ds::ds_type_active_directory};
    VLStringWCHAR m_sDomainFDN;
    VLStringWCHAR m_sDomainDNS;
    std::string m_sDirSyncCookie;
    std::int64_t m_nDirSyncTimestamp = 0;
    bool m_bLocalSystemIsDC = false;
    bool m_b1stRun = false;
    // This start's first poll reads every object and reports each as a
    // change; the first-start mark stays until it is saved.
    bool m_bReportAll = false;
    // The first-start mark is there for this run: it goes once a poll whose
    // search began with no build of the replica due or running has its state
    // saved.
    bool m_bFirstStart = false;
    // A build of the replica reads the directory as it is then: a change it
    // read after the cookie a poll starts from is in the replica already, and
    // the comparison no longer shows it. Such a poll, from a cookie whose
    // search began while a build was due or running, or with a build begun or
    // ended since, reports its rows (m_bWindow). The build turn counts the
    // builds begun and ended; at the search of the poll that gave the cookie,
    // and at this poll's search.
    bool m_bWindow = false;
    bool m_bBuildingAtCookie = false;
    std::uint64_t m_nBuildTurnAtCookie = 0;
    bool m_bBuildingAtSearch = false;
    std::uint64_t m_nBuildTurnAtSearch = 0;
    bool m_bNoEvent = false;
    std::int64_t m_nLastSaltHandling = 0;
    std::uint64_t m_nContextGeneration = 0;  // of the globals' context m_xContext copies
    bool m_bNewAuthentication = false;

    EventNameSet m_setRequired;
    EventNameSet m_setHints;
    EventNameSet m_setClasses;
    EventNameSet m_setAttributes;
    EventMonitorFilter m_xFilter;  // the configuration's, as last read
    std::int64_t m_nFilterTS = -1;
    std::vector<std::string> m_xAttributeNames;

    std::unique_ptr<adsi::DirectorySearch> m_pDirSearch;
    VLStringWCHAR m_sDirSyncHost;
    ds_ad::VLADsPath m_xPath;
    std::uint32_t m_nLifetime = 0;

    bool m_bPollOK = true;
    bool m_bTerminate = false;
    bool m_bInterrupted = false;
    bool m_bQueued = false;
    std::uint64_t m_nQueuedInPoll = 0;
    // Tombstones of objects never held that this poll passed over.
    std::uint64_t m_nNeverHeldTombstones = 0;
    EventMonitor::Totals m_xCounters;
    std::uint64_t m_nRow = 0;
    std::vector<HeldRow> m_xHeld;
    ChangeNotifyEntry m_xCNE;
    // Rows made entries of by a poll from the same cookie whose cookie was
    // not saved (all of them, and those this poll has not met again), and
    // whether the note of them is there.
    std::vector<EventGlobals::UnsavedPollRow> m_xUnsaved;
    std::multiset<std::string> m_xUnsavedLeft;
    bool m_bUnsavedNoted = false;
    // The entries of the rows being finished, queued together once the note
    // names their rows; each row's digest with the number of its last entry.
    std::vector<ChangeNotifyEntry> m_xTaken;
    std::vector<EventGlobals::UnsavedPollRow> m_xTakenRows;
};

VLResult EventMonitor::ThreadFunction(VLThread* /*pxThread*/, void* pData) {
    if (pData == nullptr) return VLR_NULL_POINTER;
    DirSyncRun xRun(*static_cast<EventMonitor*>(pData));
    return xRun.Run();
}

VLResult DirSyncRun::Run() {
    m_xContext.CreateSecurityContext();
    m_xLog.LogInformational(u"EM:  Thread has started.");
    if (m.Lock()) {
        m.m_nStartTime = GetTime();
        m.m_nTimeStamp = m.m_nStartTime;
        ++m.m_nStartCount;
        m_xCounters = m.m_xTotals;
        m_xCNE = ChangeNotifyEntry(m.m_xSignature);
        m.Unlock();
    }
    try {
        if (StartUp()) {
            Loop();
        } else if (!StopRequested()) {
            CountFailure();
        }
    } catch (const std::exception&) {
        m_xLog.LogCritical(u"EM:  Thread has encountered an exception.");
        Critical();
    }
    Termination();
    return VLR_SUCCESS;
}

bool DirSyncRun::StartUp() {
    g = m.m_pxGlobalData;
    if (g == nullptr) {
        m_xLog.LogError(u"EM:  Detected a configuration error and must terminate {m_pxGlobalData is NULL}.");
        return false;
    }
    VLResult r = ds_ad::GetDomainFDNFromFDN(m_sDomainFDN, g->GetServerFDN());
    if (!Succeeded(r)) {
        m_xLog.LogError(u"EM:  Failed to obtain the Domain FDN from the Local System FDN, Result = %d.", r);
        m_bTerminate = true;
    } else {
        r = ds_ad::ConvertFDNNameFormat(m_sDomainFDN, ds::ds_name_format_dns_domain, m_sDomainDNS);
        if (!Succeeded(r)) {
            m_xLog.LogError(u"EM:  Failed to obtain the Domain DNS name from the Domain FDN, Result = %d.",
                            r);
            m_bTerminate = true;
        }
    }
    m_sDirSyncCookie = g->GetDirSyncCookie();
    m_nDirSyncTimestamp = g->GetDirSyncTimestamp();
    try {
        r = m_xHooks.fnIsDSRunningOnLocalSystem ? m_xHooks.fnIsDSRunningOnLocalSystem(m_bLocalSystemIsDC)
                                                : ds_ad::IsDSRunningOnLocalSystem(m_bLocalSystemIsDC);
        if (Succeeded(r)) {
            m_xLog.LogInformational(
                u"EM:  Successfully tested for presence of DS running on local system, bLocalSystemIsDC = "
                u"%u.",
                U(m_bLocalSystemIsDC));
        } else {
            m_bLocalSystemIsDC = false;
            m_xLog.LogError(u"EM:  Failed to determine if DS is running on the local system, Result = %d.",
                            r);
        }
    } catch (const std::exception&) {
        m_bLocalSystemIsDC = false;
        m_xLog.LogCritical(u"EM:  Exception occurred while calling vl::ds_ad::IsDSRunningOnServer().");
        m_xLog.LogError(u"EM:  Failed to determine if DS is running on the local system, Result = %d.",
                        VLR_EXCEPTION);
        CriticalStop();
    }
    m_b1stRun = g->IsDirSyncFirstRun();
    m_bReportAll = g->IsFullReportDue(m_b1stRun);
    m_bFirstStart = m_b1stRun || m_bReportAll;
    // Durable before anything of the run is done: a stop from here on finds
    // the mark at the next start.
    if (m_bFirstStart && !MarkFirstStart()) return false;
    if (m_b1stRun) m_xLog.LogWarning(u"EM:  Detected 1st Run mode.");
    if (m_b1stRun || m_bReportAll) Point("first-run", m_bReportAll ? 1 : 0);
    if (m_bTerminate) return false;
    FillRequired();
    return true;
}

// Without its mark a stop would lose what the first start has not reported:
// it does not go on unmarked.
bool DirSyncRun::MarkFirstStart() {
    const WriteOutcome e = m_xWrites.Run(u"the note of the start of the 1st Run poll",
                                         [this] { return StoreWriteResult(g->MarkFirstPollStarted()); });
    if (e == WriteOutcome::kWritten) return true;
    if (e == WriteOutcome::kLasting) {
        m_xLog.LogError(u"EM:  Failed to note the start of the 1st Run poll, Result = %d.",
                        m_xWrites.LastResult());
        CriticalStop();
    } else {
        m_bPollOK = false;
        m_bTerminate = true;
    }
    return false;
}

void DirSyncRun::ReportWriteFailing(bool bFailing, std::uint32_t nAttempt) {
    if (m.Lock()) {
        m.m_bFailed = bFailing;
        m.m_nFailureCount = bFailing ? m.m_nFailureCount + 1 : 0;
        m.m_nTimeStamp = GetTime();
        m.Unlock();
    }
    if (bFailing) Point("write-retry", nAttempt);
}

void DirSyncRun::Loop() {
    for (;;) {
        if (m_bTerminate || m.m_bTerminate || m.IsStopRequested() || m.IsInterruptRequested()) return;
        if (m.Lock()) {
            m.m_nTimeStamp = GetTime();
            m.Unlock();
        }
        m_bPollOK = true;
        m_bNewAuthentication = false;
        m_bQueued = false;
        m_nQueuedInPoll = 0;
        m_nNeverHeldTombstones = 0;
        m_bNoEvent = g->GetAuthorizationState() == kAuthorizationUnauthorized;
        if (m.IsPaused()) {
            m_xLog.LogSuccess(u"EM:  Thread is paused.");
            Wait();
            continue;
        }
        m_xLog.LogSuccess(u"EM:  Thread is running.");
        m.m_nAwaitingSince = GetTime();
        if (Impersonate()) {
            RefreshAttributes();
            if (m_bPollOK) {
                HostAndState();
                if (m_bPollOK) Search();
            }
        }
        EndOfIteration();
        if (m_bTerminate) return;
        // A poll that queued changes is followed at once: under a burst the
        // next changes are already waiting, and the interval would hold each
        // of them back. The first poll that queues nothing waits.
        if (m_bPollOK && m_nQueuedInPoll > 0) continue;
        Wait();
    }
}

bool DirSyncRun::Impersonate() {
    if (g->IsProxyIdentityRenewed(m_nLastSaltHandling, m_xContext, m_nContextGeneration)) {
        m_xLog.LogVerbose(
            u"EM:  Releasing existing Proxy Account security context due to a new salt value being "
            u"received.");
        if (m_xContext.HasSecurityContext()) {
            m_xContext.RevertToSelf();
            m_xContext.CreateSecurityContext();
        }
    }
    if (m_xContext.HasSecurityContext()) return true;
    m_xLog.LogVerbose(u"EM:  Attempting to impersonate the proxy account.");
    if (!g->HasDSContext()) {
        m_xLog.LogError(u"EM:  Proxy Account impersonation cannot be performed at this time.");
        m_bPollOK = false;
        m_bTerminate = true;
        return false;
    }
    m_xContext = g->GetDSContext(m_nContextGeneration);
    const VLResult r = m_xContext.Impersonate();
    if (!Succeeded(r)) {
        m_xLog.LogError(u"EM:  Failed to impersonate the proxy account, Result = %d.", r);
        m_bPollOK = false;
        m_bTerminate = true;
        return false;
    }
    m_bNewAuthentication = true;
    m_xLog.LogSuccess(u"EM:  Successfully began impersonation of the proxy account.");
    return true;
}

void DirSyncRun::EndOfIteration() {
    m.m_nAwaitingSince = 0;
    if (!m_bPollOK) ReleaseSearch();
    if (m_bQueued) g->WakeupEventProcessor();
    bool bGood = m_bPollOK;
    if (bGood) {
        if (m.Lock()) {
            m.m_nTimeStamp = GetTime();
            m.m_bFailed = false;
            m.m_nFailureCount = 0;
            m.m_xTotals = m_xCounters;
            m.Unlock();
            m.LogStats(VL_LOG_LEVEL_VERBOSE);
        } else {
            m_xLog.LogError(u"EM:  Failed to obtain a lock on itself.");
            bGood = false;
        }
    } else {
        m_xLog.LogWarning(u"EM:  Encountered a problem.");
    }
    if (!bGood) CountFailure();
    Point("iteration-end", bGood ? 1 : 0);
}

void DirSyncRun::CountFailure() {
    m.m_bFailed = true;
    ++m.m_nFailureCount;
    m.m_nTimeStamp = GetTime();
}

void DirSyncRun::Wait() {
    if (m.m_bTerminate || m.IsStopRequested()) return;
    std::uint32_t nInterval = kDefaultEMInterval;
    if (m.Lock()) {
        nInterval = m.m_nInterval;
        m.Unlock();
    }
    Point("wait", nInterval);
    // Terminate sets the flag before its Set: a Set that comes between the
    // check above and this wait finds no waiter, the flag does not.
    m.m_xWakeupSignal.WaitUnless(nInterval, [this] { return m.m_bTerminate.load(); });
}

void DirSyncRun::Termination() {
    m_xLog.LogInformational(u"EM:  Thread is terminating...");
    try {
        CloseSearch();
        m_pDirSearch.reset();
    } catch (const std::exception&) {
        m_xLog.LogCritical(u"EM:  Exception occurred during COM object cleanup.");
        Critical();
    }
    // The failures in a row outlive the run: the watchdog's restart is no
    // success, only a good poll clears them.
    m.m_bTerminate = true;
    m.m_nAwaitingSince = 0;
    m.m_nTimeStamp = GetTime();
    m.LogStats(VL_LOG_LEVEL_INFORMATIONAL);
    if (m.m_bCriticalFailure) {
        m_xLog.LogError(
            u"EM:  Thread has terminated due to a critical error and will not be allowed to restart.");
    } else {
        m_xLog.LogInformational(u"EM:  Thread has terminated.");
    }
    m_xContext.RevertToSelf();
}

// --- Monitored classes and attributes -------------------------------------------

void DirSyncRun::FillRequired() {
    for (const char16_t* psz : kRequiredAttributes) m_setRequired.insert(psz);
}

void DirSyncRun::RefreshAttributes() {
    std::int64_t nTS = 0;
    if (!g->m_xConfig.GetEventMonitorFilterTS(nTS)) {
        m_xLog.LogCritical(u"EM:  Failed to obtain Event Monitor Filter Time Stamp value.");
        CriticalStop();
        return;
    }
    if (m_nFilterTS != -1 && nTS == m_nFilterTS) return;
    EventMonitorFilter xFilter;
    if (!g->m_xConfig.GetEventMonitorFilter(xFilter)) {
        m_xLog.LogCritical(u"EM:  Failed to obtain Event Monitor Filter.");
        CriticalStop();
        return;
    }
    const bool bFirst = m_nFilterTS == -1;
    m_nFilterTS = nTS;
    m_xFilter.Assign(xFilter);
    const EventNameSet setClasses = xFilter.GetClassSet();
    const EventNameSet setAttributes = xFilter.GetAttributeSet();
    if (!bFirst && setClasses == m_setClasses && setAttributes == m_setAttributes) return;
    m_setClasses = setClasses;
    m_setAttributes = setAttributes;
    m_setHints.clear();
    m_xLog.LogInformational(
        u"EM:  There are %llu object classes selected as candidates for unspecified change event reporting.",
        static_cast<unsigned long long>(m_setClasses.size()));
    m_xLog.LogInformational(
        u"EM:  There are %llu attributes selected as candidates for unspecified change event reporting.",
        static_cast<unsigned long long>(m_setAttributes.size()));
    for (const VLStringWCHAR& sClass : m_setClasses) {
        ds::schema::VLDSSchemaClass xClassDef;
        const VLResult r = SchemaResult(xClassDef.LoadFromDS(m_xContext, sClass, true), sClass);
        if (!Succeeded(r)) {
            m_xLog.LogWarning(u"EM:  Called xClassDef.LoadFromDS(..., L\"%ls\", true), Result = %d.", sClass,
                              r);
            if (ds::IsPassingDirectoryFailure(r)) return SchemaUnread();
            continue;
        }
        EventNameSet setCandidates;
        for (const auto& s : xClassDef.GetMustContain()) setCandidates.insert(s);
        for (const auto& s : xClassDef.GetMayContain()) setCandidates.insert(s);
        const auto nTotal = static_cast<unsigned long long>(setCandidates.size());
        m_xLog.LogInformational(
            u"EM:  Obtaining attribute hint information for object class \"%ls\", # of attributes to "
            u"evaluate is "
            u"%llu...",
            sClass, nTotal);
        unsigned long long n = 0;
        for (const VLStringWCHAR& sName : setCandidates) {
            if (!HintTest(sName)) return SchemaUnread();
            if (++n % 10 == 0) {
                m_xLog.LogInformational(
                    u"EM:  Evaluated hint information for # %llu out of # %llu attributes for object class "
                    u"\"%ls\".",
                    n, nTotal, sClass);
            }
        }
    }
    unsigned long long n = 0;
    const auto nTotal = static_cast<unsigned long long>(m_setAttributes.size());
    for (const VLStringWCHAR& sName : m_setAttributes) {
        if (!HintTest(sName)) return SchemaUnread();
        if (++n % 10 == 0) {
            m_xLog.LogInformational(
                u"EM:  Evaluated hint information for # %llu out of # %llu attributes in the unspecified "
                u"changes "
                u"attributes set.",
                n, nTotal);
        }
    }
    m_xLog.LogInformational(
        u"EM:  There are %llu required attributes and %llu hint attributes to be monitored for changes.",
        static_cast<unsigned long long>(m_setRequired.size()),
        static_cast<unsigned long long>(m_setHints.size()));
    m_xAttributeNames.clear();
    m_xAttributeNames.reserve(m_setRequired.size() + m_setHints.size());
    for (const auto& s : m_setRequired) m_xAttributeNames.push_back(WStringToUTF8(s));
    for (const auto& s : m_setHints) m_xAttributeNames.push_back(WStringToUTF8(s));
}

// False when the schema could not be read for a passing cause.
bool DirSyncRun::HintTest(const VLStringWCHAR& sName) {
    if (m_setRequired.count(sName) != 0 || m_setHints.count(sName) != 0) return true;
    ds::schema::VLDSSchemaAttribute xAttributeDef;
    const VLResult r = SchemaResult(xAttributeDef.LoadFromDS(m_xContext, sName), sName);
    if (!Succeeded(r)) {
        m_xLog.LogWarning(u"EM:  Called xAttributeDef.LoadFromDS(..., L\"%ls\"), Result = %d.", sName, r);
        return !ds::IsPassingDirectoryFailure(r);
    }
    if ((xAttributeDef.m_nSystemFlags & kAttrNotReplicatedOrConstructed) == 0) m_setHints.insert(sName);
    return true;
}

// Only a name the schema does not hold is left out of the lists: one left out
// because the DC did not answer (a bind refused while the proxy account's
// credentials are renewed, a lost connection) would go unwatched, its changes
// never reported, for the rest of the run. The iteration does not poll, and
// the next one reads the schema again.
void DirSyncRun::SchemaUnread() {
    m_nFilterTS = -1;
    m_bPollOK = false;
}

// --- DirSync host and state ---------------------------------------------------------

void DirSyncRun::HostAndState() {
    if (m_nLifetime == 0) {
        m_xLog.LogVerbose(
            u"EM:  Obtaining & testing the Deleted Object Lifetime value for the domain \"%ls\"...",
            m_sDomainFDN);
        const VLResult r = ds_ad::GetForestDeletedObjectLifetime(m_xContext, m_sDomainFDN, m_nLifetime);
        if (!Succeeded(r)) {
            m_nLifetime = 0;
            m_bPollOK = false;
            m_bTerminate = true;
            m_xLog.LogError(
                u"EM:  Failed to obtain the Deleted Object TTL [in days] for the local domain.  Called "
                u"GetForestDeletedObjectLifetime(..., L\"%ls\", ...), Result = %d.",
                m_sDomainFDN, r);
            return;
        }
        m_xLog.LogSuccess(u"EM:  Deleted Object TTL [in days] is %u.", m_nLifetime);
        if (!m_b1stRun) {
            const std::int64_t nNow = GetTime();
            if (m_nDirSyncTimestamp > nNow) {
                // The clock went back while the cookie still marks the DC's
                // position: keep the cookie (a 1st Run would drop every change
                // since the last poll) and take the state as fresh; the next
                // completed poll stores a time stamp from this clock.
                m_xLog.LogWarning(
                    u"EM:  Determined that the DirSync TS value is in the future, TS = %llu {\"%ls\" UTC}.",
                    static_cast<unsigned long long>(m_nDirSyncTimestamp),
                    FormatTimeStamp(m_nDirSyncTimestamp));
            } else {
                const std::uint64_t nAge = static_cast<std::uint64_t>(GetTime() - m_nDirSyncTimestamp);
                if (nAge > static_cast<std::uint64_t>(m_nLifetime) * kSecondsPerDay) {
                    // The changes of the gap are past the old cookie: every
                    // object is reported, as on a first start.
                    m_b1stRun = m_bFirstStart = m_bReportAll = true;
                    if (!MarkFirstStart()) return;
                    m_xLog.LogWarning(
                        u"EM:  Determined that the DirSync state information is stale, age > %u days.",
                        m_nLifetime);
                    m_xLog.LogWarning(
                        u"EM:  Purging stale DirSync state information and entering 1st Run mode.");
                }
            }
        }
    }
    if (m_bNewAuthentication) {
        if (m_pDirSearch && m_pDirSearch->IsSearchOpen()) {
            m_xLog.LogVerbose(
                u"EM:  Detected new authentication since last time DirSync COM interfaces were obtained.");
            m_pDirSearch->CloseSearchHandle();
        }
        m_pDirSearch.reset();
    }
    if (!m_bPollOK || m_pDirSearch) return;
    m_xLog.LogVerbose(u"EM:  Obtaining DirSync COM interfaces...");
    if (ChooseHost()) Bind(false);
}

VLResult DirSyncRun::LocateNearest(bool bForce, VLStringWCHAR& sHost) {
    ds_ad::VLDCLocateRequest x;
    x.m_sDomainName = m_sDomainDNS;
    x.m_bForceRediscovery = bForce;
    return m_xHooks.fnGetNearestDC ? m_xHooks.fnGetNearestDC(x, sHost) : ds_ad::GetNearestDC(x, sHost);
}

bool DirSyncRun::ChooseHost() {
    if (m_bLocalSystemIsDC) {
        // This DC's directory service, by the name its certificate carries.
        VLResult r = VLR_SUCCESS;
        if (m_xHooks.fnLocalDirectoryHost) {
            r = m_xHooks.fnLocalDirectoryHost(m_sDirSyncHost);
        } else {
            char szHost[256] = {};
            r = ::gethostname(szHost, sizeof(szHost) - 1) == 0 ? VLR_SUCCESS : VLR_OS_FAILURE;
            ds_ad::VLADsObjectPtr pRoot;
            if (Succeeded(r) &&
                ds_ad::xADsGetObject(m_xContext,
                                     ds_ad::VLADsPath(u"LDAP://" + UTF8ToWString(szHost) + u"/RootDSE"),
                                     pRoot) >= 0) {
                adsi::ValueList x;
                if (pRoot->Get("dnsHostName", x) >= 0 && !x.empty())
                    m_sDirSyncHost = UTF8ToWString(x.front());
            }
        }
        if (m_sDirSyncHost.empty()) {
            m_bPollOK = false;
            m_xLog.LogError(
                u"EM:  Unable to obtain an interface of type IID_IDirectorySearch.  \"sDirSyncHost\" is "
                u"empty {#1}.");
            g->SetDirSyncHost("");
            return false;
        }
        return true;
    }
    m_sDirSyncHost = Latin1ToWString(g->GetDirSyncHost());
    if (m_sDirSyncHost.empty()) {
        const VLResult r = LocateNearest(false, m_sDirSyncHost);
        if (!Succeeded(r)) {
            m_sDirSyncHost.clear();
            m_bPollOK = false;
            m_xLog.LogError(
                u"EM:  Failed to locate the nearest DC from cached domain information, Result = %d {#1}.", r);
        }
    } else {
        VLStringWCHAR sSite;
        VLResult r =
            m_xHooks.fnGetSiteName ? m_xHooks.fnGetSiteName(u"", sSite) : ds_ad::GetSiteName(u"", sSite);
        if (!Succeeded(r)) {
            m_sDirSyncHost.clear();
            m_bPollOK = false;
            m_xLog.LogError(u"EM:  Failed to obtain the local system's Site name, Result = %d.", r);
        } else {
            ds_ad::VLDCEnumerateRequest xRequest;
            xRequest.m_sDomainName = m_sDomainDNS;
            xRequest.m_sSiteName = sSite;
            std::vector<VLStringWCHAR> xDCs;
            r = m_xHooks.fnGetDCsInSite ? m_xHooks.fnGetDCsInSite(xRequest, xDCs)
                                        : ds_ad::GetDCsInSite(xRequest, xDCs);
            if (!Succeeded(r)) {
                m_sDirSyncHost.clear();
                m_bPollOK = false;
                m_xLog.LogError(
                    u"EM:  Failed to locate the list of DCs in the local computer's AD Site from cached "
                    u"domain "
                    u"information, Site = \"%ls\", Result = %d.",
                    sSite, r);
            } else {
                bool bFound = false;
                for (const auto& s : xDCs) bFound = bFound || CompareWStringNoCase(s, m_sDirSyncHost) == 0;
                if (!bFound) {
                    m_xLog.LogWarning(
                        u"EM:  The last DC used for DirSync is not available, Site = \"%ls\", Host = "
                        u"\"%ls\".",
                        sSite, m_sDirSyncHost);
                    r = LocateNearest(false, m_sDirSyncHost);
                    if (!Succeeded(r)) {
                        m_sDirSyncHost.clear();
                        m_bPollOK = false;
                        m_xLog.LogError(
                            u"EM:  Failed to locate the nearest DC from cached domain information, Result = "
                            u"%d {#2}.",
                            r);
                    }
                }
            }
        }
    }
    if (m_sDirSyncHost.empty()) {
        m_bPollOK = false;
        m_xLog.LogError(
            u"EM:  Unable to obtain an interface of type IID_IDirectorySearch.  \"sDirSyncHost\" is empty "
            u"{#1}.");
        g->SetDirSyncHost("");
        return false;
    }
    return true;
}

bool DirSyncRun::Bind(bool bSecond) {
    m_xPath = ds_ad::VLADsPath();
    m_xPath.Parse(u"", m_sDirSyncHost, u"", m_sDomainFDN);
    HRESULT hr = E_FAIL;
    ds_ad::VLADsObjectPtr pObject;
    try {
        hr = ds_ad::xADsGetObject(m_xContext, m_xPath, pObject);
        if (hr >= 0) hr = adsi::DirectorySearch::FromObject(*pObject, m_pDirSearch);
    } catch (const std::exception&) {
        m_xLog.LogCritical(
            u"EM:  Exception occurred while calling xADsGetObject() to obtain the COM interface "
            u"IID_IDirectorySearch "
            u"\"piDirSearch\".");
        CriticalStop();
        hr = E_UNEXPECTED;
    }
    if (hr >= 0) {
        m_xLog.LogInformational(
            u"EM:  The DirSync Host is \"%ls\".  All EM & EP related access to AD will be performed through "
            u"this host.",
            m_sDirSyncHost);
        m_xLog.LogSuccess(
            u"EM:  Successfully obtained the COM interface IID_IDirectorySearch w/the host \"%ls\".",
            m_sDirSyncHost);
        g->SetDirSyncHost(WStringToLatin1(m_sDirSyncHost));
        return true;
    }
    m_pDirSearch.reset();
    if (m_bLocalSystemIsDC || bSecond) {
        m_bPollOK = false;
        m_xLog.LogError(
            u"EM:  Failed to obtain an interface of type IID_IDirectorySearch w/the host \"%ls\", Result = "
            u"%d, HRESULT "
            u"= %x %ls.",
            m_sDirSyncHost, TranslateHRESULT(hr), static_cast<std::uint32_t>(hr),
            bSecond ? u"{#2}" : u"{#1}");
        return false;
    }
    const VLResult r = LocateNearest(true, m_sDirSyncHost);
    if (!Succeeded(r)) {
        m_sDirSyncHost.clear();
        m_bPollOK = false;
        m_xLog.LogError(
            u"EM:  Failed to locate the nearest DC from re-discovered domain information, Result = %d.", r);
    }
    if (m_sDirSyncHost.empty()) {
        m_bPollOK = false;
        m_xLog.LogError(
            u"EM:  Unable to obtain an interface of type IID_IDirectorySearch.  \"sDirSyncHost\" is empty "
            u"{#2}.");
        g->SetDirSyncHost("");
        return false;
    }
    return Bind(true);
}

void DirSyncRun::ReleaseSearch() {
    CloseSearch();
    m_pDirSearch.reset();
}

void DirSyncRun::CloseSearch() {
    if (m_pDirSearch && m_pDirSearch->IsSearchOpen()) {
        Guarded(u"EM:  Exception occurred while calling piDirSearch->CloseSearchHandle().",
                [&] { return m_pDirSearch->CloseSearchHandle(); });
    }
}

// --- DirSync search and cookie -------------------------------------------------------

void DirSyncRun::Search() {
    m_xLog.LogVerbose(u"EM:  Setting search preferences for DirSync COM interface...");
    // A full poll reads every object: the directory's whole state, no cookie.
    const bool bFullPoll = m_b1stRun || m_bReportAll;
    if (!bFullPoll && m_sDirSyncCookie.empty()) {
        m_xLog.LogError(u"EM:  Encountered an illogical condition:  DirSync Cookie is empty/NULL.");
        m_bPollOK = false;
        m_bTerminate = true;
        return;
    }
    using namespace adsi;
    const SearchPrefInfo xPrefs[] = {
        {ADS_SEARCHPREF_ASYNCHRONOUS, ADSTYPE_BOOLEAN, 0, true, {}},
        {ADS_SEARCHPREF_PAGED_TIME_LIMIT, ADSTYPE_INTEGER, 0, false, {}},
        {ADS_SEARCHPREF_DEREF_ALIASES, ADSTYPE_INTEGER, 0, false, {}},
        {ADS_SEARCHPREF_CHASE_REFERRALS, ADSTYPE_INTEGER, 0x60, false, {}},
        {ADS_SEARCHPREF_SEARCH_SCOPE, ADSTYPE_INTEGER, kScopeSubtree, false, {}},
        {ADS_SEARCHPREF_TOMBSTONE, ADSTYPE_BOOLEAN, 0, true, {}},
        {ADS_SEARCHPREF_DIRSYNC_FLAG,
         ADSTYPE_INTEGER,
         static_cast<std::int64_t>(LDAP_DIRSYNC_INCREMENTAL_VALUES | LDAP_DIRSYNC_ANCESTORS_FIRST_ORDER),
         false,
         {}},
        {ADS_SEARCHPREF_DIRSYNC, ADSTYPE_PROV_SPECIFIC, 0, false,
         bFullPoll ? std::string() : m_sDirSyncCookie},
    };
    HRESULT hr = Guarded(u"EM:  Exception occurred while calling piDirSearch->SetSearchPreference().",
                         [&] { return m_pDirSearch->SetSearchPreference(xPrefs, 8); });
    if (hr < 0) {
        m_xLog.LogError(
            u"EM:  Failed to set the search preferences for the IDirectorySearch interface, Result = %d, "
            u"HRESULT = %x.",
            TranslateHRESULT(hr), static_cast<std::uint32_t>(hr));
        m_bPollOK = false;
        return;
    }
    // Read before the search: a build after this moment may read a change
    // this poll brings.
    m_nBuildTurnAtSearch = g->GetReplicaBuildTurn();
    m_bBuildingAtSearch = (m_nBuildTurnAtSearch & 1) != 0 || g->GetReplicaRebuildRequired();
    const bool bWindow = !bFullPoll && (m_bBuildingAtCookie || m_bBuildingAtSearch ||
                                        m_nBuildTurnAtSearch != m_nBuildTurnAtCookie);
    if (bWindow && !m_bWindow) {
        m_xLog.LogWarning(
            u"EM:  The Partial Replica is built or rebuilt meanwhile: the changes of the polls are reported "
            u"until a poll begins after the build.");
    }
    m_bWindow = bWindow;
    Point("search", bFullPoll ? 1 : 0);
    m_xLog.LogSuccess(u"EM:  Executing the search operation for the DirSync COM interface...");
    hr = Guarded(u"EM:  Exception occurred while calling piDirSearch->ExecuteSearch().",
                 [&] { return m_pDirSearch->ExecuteSearch(WStringToUTF8(kLDAPFilter), m_xAttributeNames); });
    if (hr < 0) {
        m_xLog.LogError(
            u"EM:  Failed to execute the search operation for the IDirectorySearch interface, Result = %d, "
            u"HRESULT = "
            u"%x.",
            TranslateHRESULT(hr), static_cast<std::uint32_t>(hr));
        m_bPollOK = false;
        return;
    }
    m_nRow = 0;
    m_xHeld.clear();
    ReadUnsavedPoll(bFullPoll ? std::string() : m_sDirSyncCookie);
    // A first start (a new installation, a stale state), a start whose first
    // start, poll or replica build was cut short, or whose replica is built
    // from the directory as it is now, cannot tell what changed before its
    // cookie that the engine has not seen, so it turns every row into a CNE:
    // the processor compares each with the replica kept (or rebuilt) and the
    // hints ask the engine to check the object again. A 1st Run poll of a
    // process that saved a full poll already passes over what it reads.
    const bool bPassOver = m_b1stRun && !m_bReportAll;
    if (m_bReportAll) {
        m_xLog.LogWarning(
            u"EM:  A first start, a start after one cut short or a Partial Replica built anew: the objects "
            u"of this poll are reported as changes, so that no change the engine has not seen is lost.");
    }
    // The poll's CNE files are written unsynced and synced together before
    // the cookie is read and saved (outside this batch: the state is synced
    // on its own).
    std::optional<StoreWriteBatch> xWrites(std::in_place);
    const unsigned long long nPoll = ++m_xCounters.nPollingIterations;
    m_xLog.LogSuccess(u"EM:  Processing DirSync search results for poll #%llu...", nPoll);

    auto nextRow = [&] {
        return Guarded(u"EM:  Exception occurred while calling piDirSearch->GetNextRow().",
                       [&] { return m_pDirSearch->GetNextRow(); });
    };
    hr = nextRow();
    bool bComplete = false;
    for (;;) {
        if (hr < 0) {
            m_xLog.LogError(
                u"EM:  An error occurred while getting a row of data from the DirSync search result set, Row "
                u"= %llu, "
                u"Result = %d, HRESULT = %x.",
                static_cast<unsigned long long>(m_nRow), TranslateHRESULT(hr),
                static_cast<std::uint32_t>(hr));
            m_bPollOK = false;
            m_bTerminate = true;
            break;
        }
        if (hr == S_ADS_NOMORE_ROWS) {
            if (!m_bInterrupted && m_bPollOK && !m_xHeld.empty()) {
                const RowOutcome eOutcome = FlushRows();
                if (eOutcome == RowOutcome::Failed) {
                    hr = E_FAIL;
                    continue;
                }
            }
            bComplete = !m_bInterrupted && m_bPollOK;
            break;
        }
        if (m_bInterrupted || !m_bPollOK) break;
        if (StopRequested()) {
            m_xLog.LogError(
                u"EM:  An interrupt occurred during the processing of DirSync search results for poll #%llu. "
                u" Last row "
                u"processed was #%llu.  Abandoning current DirSync search operation.",
                nPoll, static_cast<unsigned long long>(m_nRow));
            m_bInterrupted = true;
            m_pDirSearch->AbandonSearch();
            hr = S_OK;
            continue;
        }
        ++m_nRow;
        ++m_xCounters.nRowsProcessed;
        if (m_b1stRun) ++m_xCounters.nRowsProcessed1stRun;
        if (!bPassOver) {
            RowOutcome eOutcome = ReadRow();
            if (eOutcome == RowOutcome::Next && m_xHeld.size() >= ds::DS_GUIDS_PER_SEARCH)
                eOutcome = FlushRows();
            if (eOutcome != RowOutcome::Next) {
                hr = eOutcome == RowOutcome::Failed ? E_FAIL : S_ADS_NOMORE_ROWS;
                continue;
            }
        }
        Point("row", m_nRow);
        m.m_nAwaitingSince = GetTime();
        hr = nextRow();
    }
    // Rows held by an interrupted or failed poll come again with the next
    // poll from the same cookie.
    m_xHeld.clear();
    // The entries of this poll are durable before the cookie moves past them.
    xWrites.reset();
    const bool bDurable = m_xWrites.Run(u"the CNE files of the poll", [] {
        return StoreWriteResult(CommitStoreWrites());
    }) == WriteOutcome::kWritten;
    if (bComplete && !bDurable) {
        m_xLog.LogError(u"EM:  Failed to make the CNE files of poll #%llu durable.", nPoll);
        bComplete = false;
        m_bPollOK = false;
    }
    if (bComplete) ReadCookie();
    CloseSearch();
    if (m_bInterrupted) {
        m_xLog.LogWarning(
            u"EM:  Did not complete processing DirSync search results for poll #%llu.  An interrupt occurred "
            u"after "
            u"only %llu rows were processed.",
            nPoll, static_cast<unsigned long long>(m_nRow));
        if (m_b1stRun) {
            m_xLog.LogWarning(u"EM:  1st Run mode processing has been interrupted.");
            m_xLog.LogWarning(
                u"EM:  The partial replica was not completely built and will be deleted the next time the EM "
                u"subsystem is started.");
            m_xLog.LogWarning(
                u"EM:  1st Run mode will remain enabled until the partial replica can be completely built.");
            m_xLog.LogWarning(
                u"EM:  The next 1st Run poll reports the objects it reads as changes, so that changes made "
                u"meanwhile are not lost.");
        } else {
            m_xLog.LogWarning(
                u"EM:  The DirSync polling process will be repeated again upon EM subsystem restart using "
                u"the current "
                u"DirSync state information.");
            m_xLog.LogWarning(
                u"EM:  There is a possibility that duplicate CNEs will be generated, and they will most "
                u"likely be "
                u"treated as NOOPs by the EP subsystem.");
        }
    } else {
        m_xLog.LogSuccess(
            u"EM:  Completed processing DirSync search results for poll #%llu.  A total of %llu rows were "
            u"processed.",
            nPoll, static_cast<unsigned long long>(m_nRow));
    }
    if (m_nNeverHeldTombstones > 0) {
        m_xLog.LogInformational(
            u"EM:  Poll #%llu passed over %llu tombstones of objects the Partial Replica does not hold.",
            nPoll, static_cast<unsigned long long>(m_nNeverHeldTombstones));
    }
}

void DirSyncRun::ReadCookie() {
    const unsigned long long nPoll = m_xCounters.nPollingIterations;
    m_xLog.LogVerbose(u"EM:  Obtaining the new Dirsync Cookie value poll #%llu...", nPoll);
    adsi::SearchColumn xColumn;
    const HRESULT hr = Guarded(
        u"EM:  Exception occurred while calling piDirSearch->GetColumn() for \"DirSync Cookie\" value.",
        [&] { return m_pDirSearch->GetColumn(adsi::ADS_DIRSYNC_COOKIE, xColumn); });
    if (m_xHooks.fnCookieColumn) m_xHooks.fnCookieColumn(xColumn);
    if (hr < 0) {
        m_xLog.LogError(
            u"EM:  Failed to obtain updated DirSync state information from AD {piDirSearch->GetColumn() "
            u"failed}, "
            u"Result = %d, HRESULT = %x.",
            TranslateHRESULT(hr), static_cast<std::uint32_t>(hr));
        m_bPollOK = false;
        m_bTerminate = true;
        return;
    }
    // An empty cookie is no position: storing it would end every later
    // Normal-mode poll before its search.
    if (xColumn.dwADsType != adsi::ADSTYPE_PROV_SPECIFIC || xColumn.xValues.empty() ||
        xColumn.xValues.front().empty()) {
        m_xLog.LogError(u"EM:  DirSync cookie obtained from AD has wrong syntax type, dwADsType = %u.",
                        xColumn.dwADsType);
        m_bPollOK = false;
        m_bTerminate = true;
        return;
    }
    const std::int64_t nTimestamp = GetTime();
    m_xLog.LogSuccess(u"EM:  Successfully obtained the new DirSync Cookie value poll #%llu.", nPoll);
    // Every entry of this poll is on disk by now: the poll's entry files were
    // synced together before, so the cookie never runs ahead of an entry.
    Point("before-cookie", m_nQueuedInPoll);
    if (!g->SetDirSyncTimestamp(nTimestamp)) {
        Critical();
        m_bPollOK = false;
        m_bTerminate = true;
        m_xLog.LogError(u"EM:  Failed to update DirSync TS in global data.");
        return;
    }
    if (!g->SetDirSyncCookie(xColumn.xValues.front())) {
        Critical();
        m_bPollOK = false;
        m_bTerminate = true;
        m_xLog.LogError(u"EM:  Failed to update DirSync Cookie in global data.");
        return;
    }
    Point("after-cookie", m_nQueuedInPoll);
    if (!SaveState()) return;
    Point("after-save", m_nQueuedInPoll);
    if (m_bUnsavedNoted) {
        if (g->ClearUnsavedPoll()) {
            m_bUnsavedNoted = false;
        } else {
            m_xLog.LogWarning(u"EM:  Failed to remove the note of the unsaved poll.");
        }
        m_xUnsaved.clear();
        m_xUnsavedLeft.clear();
    }
    m_sDirSyncCookie = xColumn.xValues.front();
    m_nDirSyncTimestamp = nTimestamp;
    m_bBuildingAtCookie = m_bBuildingAtSearch;
    m_nBuildTurnAtCookie = m_nBuildTurnAtSearch;
    AfterFirstStartSave();
}

// A failure that can pass (a full disk) is tried again while the monitor's
// status reports it to the engine; the entries of the poll are durable
// meanwhile and the cookie waits in memory. Any other failure ends the
// thread; a stop leaves the state unsaved, and the next start polls again
// from the saved cookie.
bool DirSyncRun::SaveState() {
    const WriteOutcome e = m_xWrites.Run(u"the DirSync state information", [this] {
        VLResult r = VLR_SUCCESS;
        const bool bSaved = g->SaveDirSyncState(&r);
        r = bSaved ? VLR_SUCCESS : r == VLR_SUCCESS ? StoreWriteResult(false) : r;
        return m_xHooks.fnStateSaved ? m_xHooks.fnStateSaved(r) : r;
    });
    if (e == WriteOutcome::kWritten) return true;
    m_bPollOK = false;
    if (e == WriteOutcome::kLasting) {
        Critical();
        m_bTerminate = true;
        m_xLog.LogError(u"EM:  Failed to save the DirSync state information in global data.");
        m_xLog.LogError(u"EM:  The DirSync state information cannot be saved, Result = %d.",
                        m_xWrites.LastResult());
    }
    return false;
}

// A poll of the first start is saved. After its full poll 1st Run mode ends;
// the first start ends, and its mark goes, with the first poll whose search
// began with the replica built: the polls up to it report their rows.
void DirSyncRun::AfterFirstStartSave() {
    if (!m_bFirstStart) return;
    if (m_b1stRun || m_bReportAll) {
        g->NoteFullPollSaved();
        m_bReportAll = false;
        if (m_b1stRun) {
            m_b1stRun = false;
            g->ClearDirSyncFirstRun();
            m_xLog.LogWarning(u"EM:  Leaving 1st Run mode and entering Normal mode.");
            // The replica's build waits for the first cookie.
            g->WakeupEventProcessor();
        }
    }
    if (m_bBuildingAtSearch) return;
    m_bFirstStart = false;
    if (!g->ClearFirstPollStarted())
        m_xLog.LogWarning(u"EM:  Failed to remove the note of the 1st Run poll.");
}

// --- DirSync result row to change-notify entry --------------------------------------------

// --- A poll repeated from a cookie that was not saved -----------------------------------

// The note of an earlier poll from the same cookie, if there is one: the rows
// whose entries were queued. One of another cookie is spent (its poll's
// cookie was saved) and goes.
void DirSyncRun::ReadUnsavedPoll(const std::string& sFromCookie) {
    m_xUnsavedLeft.clear();
    m_xUnsaved.clear();
    std::string sCookie;
    std::vector<EventGlobals::UnsavedPollRow> xRows;
    const bool bRead = g->LoadUnsavedPoll(sCookie, xRows);
    if (bRead && sCookie == sFromCookie) {
        // A row whose entry was not queued stays out; its number is handed
        // out again, so a note that keeps it (appended to) would later take
        // it for queued: such a note is saved whole at the next batch.
        m_bUnsavedNoted = true;
        for (EventGlobals::UnsavedPollRow& x : xRows) {
            if (x.nSequence != 0 && !g->WasChangeNotifyQueued(x.nSequence)) {
                m_bUnsavedNoted = false;
                continue;
            }
            m_xUnsavedLeft.insert(x.sDigest);
            m_xUnsaved.push_back({std::move(x.sDigest), 0});
        }
        m_xLog.LogWarning(
            u"EM:  The previous poll from this DirSync cookie queued %llu CNEs but its cookie was not saved: "
            u"its rows are not queued again.",
            static_cast<unsigned long long>(m_xUnsaved.size()));
        return;
    }
    if (g->HasUnsavedPollNote() && !g->ClearUnsavedPoll())
        m_xLog.LogWarning(u"EM:  Failed to remove the note of the unsaved poll.");
}

// The row was made an entry of, with the same columns and values, by a poll
// from the same cookie whose cookie was not saved: that entry is queued.
// A poll that reports every object reads every tombstone of the domain. One of
// an object that no queued entry names and the replica does not hold has
// nothing to report: the processor would find no entry to compare it with.
// The queue is asked first: the processor saves an entry before its CNE leaves
// the queue. A build begun since the search may have read the object before
// its deletion and save it after this look; one that begins later reads it
// deleted.
bool DirSyncRun::IsNeverHeld(const VLStringWCHAR& sGUID) {
    const std::uint64_t nTurn = g->GetReplicaBuildTurn();
    return nTurn == m_nBuildTurnAtSearch && (nTurn & 1) == 0 && !g->IsObjectInChangeNotifyQ(sGUID) &&
           !g->ReplicaHoldsObject(sGUID);
}

bool DirSyncRun::QueuedBefore(const std::string& sDigest) {
    if (sDigest.empty()) return false;
    const auto it = m_xUnsavedLeft.find(sDigest);
    if (it == m_xUnsavedLeft.end()) return false;
    m_xUnsavedLeft.erase(it);
    return true;
}

// The note names the batch's rows before any of their entries is queued, and
// is durable first: a kill in between finds every queued entry's row in it,
// and a row whose last entry it cannot find queued is read again. Without
// the note a row only comes twice. A write that fails for a passing cause
// holds the batch: the search waits, and no entry is queued after one that
// is not.
DirSyncRun::RowOutcome DirSyncRun::QueueTaken() {
    std::vector<ChangeNotifyEntry> xTaken;
    std::vector<EventGlobals::UnsavedPollRow> xRows;
    xTaken.swap(m_xTaken);
    xRows.swap(m_xTakenRows);
    if (xTaken.empty()) return RowOutcome::Next;
    if (!xRows.empty()) {
        Point("note", xTaken.size());
        // The batch's rows are added to the note there; a note not there (or
        // an append that failed) is saved whole.
        const WriteOutcome eNoted = m_xWrites.Run(u"the note of the CNEs of this poll", [&] {
            if (m_bUnsavedNoted && g->AppendUnsavedPoll(xRows)) return VLResult{VLR_SUCCESS};
            m_bUnsavedNoted = false;
            std::vector<EventGlobals::UnsavedPollRow> xNote = m_xUnsaved;
            xNote.insert(xNote.end(), xRows.begin(), xRows.end());
            const std::string sFrom = m_b1stRun || m_bReportAll ? std::string() : m_sDirSyncCookie;
            return StoreWriteResult(g->SaveUnsavedPoll(sFrom, xNote));
        });
        if (eNoted == WriteOutcome::kStopped) return AbandonForRetry();
        if (eNoted == WriteOutcome::kWritten) {
            m_bUnsavedNoted = true;
        } else {
            m_xLog.LogWarning(u"EM:  Failed to note the CNEs of this poll before its cookie is saved.");
        }
    }
    for (const ChangeNotifyEntry& x : xTaken) {
        VLStringWCHAR sWhat;
        const WriteOutcome eWritten =
            m_xWrites.Run(FormatWString(sWhat, u"the new CNE # %llu of object \"%ls\"",
                                        static_cast<unsigned long long>(x.m_nSequence), x.m_sGUID),
                          [&] { return StoreWriteResult(g->AddEntryToTailOfChangeNotifyQ(x)); });
        if (eWritten == WriteOutcome::kStopped) return AbandonForRetry();
        if (eWritten == WriteOutcome::kLasting) {
            m_xLog.LogError(
                u"EM:  Failed to add a new CNE to the tail of the CNE Queue, Sequence # = %llu, GUID = "
                u"\"%ls\".",
                static_cast<unsigned long long>(x.m_nSequence), x.m_sGUID);
            m_xLog.LogError(u"EM:  The CNE cannot be saved, Result = %d.", m_xWrites.LastResult());
            Critical();
            m_pDirSearch->AbandonSearch();
            return RowOutcome::Failed;
        }
        m_bQueued = true;
        Point("queued", ++m_nQueuedInPoll);
    }
    for (EventGlobals::UnsavedPollRow& x : xRows) m_xUnsaved.push_back({std::move(x.sDigest), 0});
    return RowOutcome::Next;
}

// The filter skips the object whatever type a row can name (ObjectTypeOfClass).
bool DirSyncRun::IsOutsideFilter(const VLStringWCHAR& sGUID) const {
    for (std::uint32_t eType = ds::ds_object_class_user; eType <= ds::ds_object_class_organizational_unit;
         ++eType)
        if (!m_xFilter.ShouldSkipObject(eType, sGUID)) return false;
    return true;
}

DirSyncRun::RowOutcome DirSyncRun::AbandonForRetry() {
    m_pDirSearch->AbandonSearch();
    m_bPollOK = false;
    return RowOutcome::Retry;
}

// A refused look-up (rights being changed, a DC that is not ready) keeps the
// cookie so that the next poll brings the change again; only an object
// refused poll after poll is given up, and the log says which.
bool DirSyncRun::GiveUpRefusedLookup(const VLStringWCHAR& sGUID, VLResult r, unsigned long long nRow) {
    const std::uint32_t nPolls = ++m.m_xRefusedLookups[sGUID];
    if (nPolls < kRefusedLookupPolls) {
        m_xLog.LogWarning(
            u"EM:  The directory refused the look-up of the object of DirSync search result row #%llu, "
            u"Result = %d, GUID = \"%ls\" (%u of %u polls).  The poll ends without its cookie and is "
            u"repeated.",
            nRow, r, sGUID, nPolls, kRefusedLookupPolls);
        return false;
    }
    m.m_xRefusedLookups.erase(sGUID);
    m_xLog.LogError(
        u"EM:  The directory refused the look-up of the object with GUID \"%ls\" in %u polls in a row, "
        u"Result = %d.  Its change in DirSync search result row #%llu is skipped.",
        sGUID, nPolls, r, nRow);
    return true;
}

bool DirSyncRun::ReadGUID(bool& bSkipRow, VLStringWCHAR& sGUID) {
    adsi::SearchColumn x;
    const HRESULT hr =
        Guarded(u"EM:  Exception occurred while calling piDirSearch->GetColumn() for \"GUID\" value.",
                [&] { return m_pDirSearch->GetColumn("objectGUID", x); });
    if (hr < 0) {
        bSkipRow = true;
        m_xLog.LogError(u"EM:  Failed to obtain value for attribute \"%ls\", Result = %d, HRESULT = %x.",
                        u"objectGUID", TranslateHRESULT(hr), static_cast<std::uint32_t>(hr));
    } else if (x.xValues.empty()) {
        bSkipRow = true;
        m_xLog.LogError(
            u"EM:  The DirSync result row is missing the \"GUID\" data even though the row contains a "
            u"\"GUID\" column.");
    } else if (x.dwADsType != adsi::ADSTYPE_OCTET_STRING) {
        bSkipRow = true;
        m_xLog.LogError(u"EM:  Value obtained from attribute \"%ls\" has wrong syntax type, dwADsType = %u.",
                        u"objectGUID", x.dwADsType);
    } else if (x.xValues.front().size() != 16) {
        bSkipRow = true;
        m_xLog.LogError(u"EM:  Value obtained from attribute \"%ls\" has wrong length, dwLength = %u.",
                        u"objectGUID", static_cast<std::uint32_t>(x.xValues.front().size()));
    } else {
        const VLResult r = os_windows::GetStringFromGUID(sGUID, x.xValues.front().data());
        if (!Succeeded(r)) {
            bSkipRow = true;
            m_xLog.LogError(
                u"EM:  Value obtained from attribute \"%ls\" could not be converted to a GUID string, "
                u"Result = %d.",
                u"objectGUID", r);
        }
    }
    m_xLog.LogSuccess(u"EM:  GUID value is \"%ls\" for DirSync search result row #%llu.", sGUID,
                      static_cast<unsigned long long>(m_nRow));
    return !bSkipRow;
}

// Rows are read as the search delivers them and held; the objects of the
// held rows are then looked up together (one search per DS_GUIDS_PER_SEARCH
// live objects instead of a read per row) and the entries made in row order.

DirSyncRun::RowOutcome DirSyncRun::ReadRow() {
    const unsigned long long nRow = m_nRow;
    m_xLog.LogSuccess(u"EM:  Processing DirSync search result row #%llu...", nRow);
    HeldRow x;
    x.nRow = m_nRow;
    ReadGUID(x.bSkip, x.sGUID);
    if (x.bOK && !x.bSkip) {
        adsi::SearchColumn c;
        if (Guarded(
                u"EM:  Exception occurred while calling piDirSearch->GetColumn() for \"Is Deleted\" value.",
                [&] { return m_pDirSearch->GetColumn("isDeleted", c); }) >= 0) {
            if (c.xValues.empty()) {
                m_xLog.LogWarning(
                    u"EM:  The DirSync result row is missing the \"Is Deleted\" data even though the row "
                    u"contains a "
                    u"\"Is Deleted\" column.  This may be a re-animated tombstone or an object that has been "
                    u"recovered "
                    u"from the recycle bin.");
            } else if (c.dwADsType == adsi::ADSTYPE_BOOLEAN) {
                x.bIsDeleted = c.GetBoolean();
            } else {
                x.bOK = false;
                m_xLog.LogError(
                    u"EM:  Value obtained from attribute \"%ls\" has wrong syntax type, dwADsType = %u.",
                    u"isDeleted", c.dwADsType);
            }
        }
        m_xLog.LogSuccess(u"EM:  \"Is Deleted\" value is %u for DirSync search result row #%llu.",
                          U(x.bIsDeleted), nRow);
    }
    if (x.bOK && !x.bSkip) ReadRowColumns(x);
    // A read that ended the poll holds nothing: the loop stops at its check.
    if (!m_bInterrupted && m_bPollOK) m_xHeld.push_back(std::move(x));
    return RowOutcome::Next;
}

// The columns the entry is made of, read while the row is current; a bad
// value skips the row once its look-up has had its say.
void DirSyncRun::ReadRowColumns(HeldRow& x) {
    const unsigned long long nRow = x.nRow;
    adsi::SearchColumn c;
    const HRESULT hr =
        Guarded(u"EM:  Exception occurred while calling piDirSearch->GetColumn() for \"FDN\" value.",
                [&] { return m_pDirSearch->GetColumn("distinguishedName", c); });
    if (hr < 0 || c.xValues.empty()) {
        x.bColumnsBad = true;
        m_xLog.LogError(u"EM:  Failed to obtain value for attribute \"%ls\", Result = %d, HRESULT = %x.",
                        u"distinguishedName", TranslateHRESULT(hr < 0 ? hr : E_ADS_PROPERTY_NOT_FOUND),
                        static_cast<std::uint32_t>(hr < 0 ? hr : E_ADS_PROPERTY_NOT_FOUND));
    } else if (c.dwADsType == adsi::ADSTYPE_DN_STRING) {
        ds::VLDistinguishedName xDN(ds::ds_type_active_directory);
        if (xDN.Parse(UTF8ToWString(c.xValues.front()))) {
            x.sFDN = xDN.GetDNString();
            x.sRDN = ds::GetEscapedLeafRDN(xDN);
        } else {
            x.bColumnsBad = true;
            m_xLog.LogError(u"EM:  Value obtained from attribute \"%ls\" has an invalid value.",
                            u"distinguishedName");
        }
    } else {
        x.bColumnsBad = true;
        m_xLog.LogError(u"EM:  Value obtained from attribute \"%ls\" has wrong syntax type, dwADsType = %u.",
                        u"distinguishedName", c.dwADsType);
    }
    m_xLog.LogSuccess(u"EM:  FDN value is \"%ls\" for DirSync search result row #%llu.", x.sFDN, nRow);
    if (!x.bColumnsBad && x.bIsDeleted) {
        c = {};
        if (Guarded(u"EM:  Exception occurred while calling piDirSearch->GetColumn() for \"Last Known Parent "
                    u"FDN\" "
                    u"value.",
                    [&] { return m_pDirSearch->GetColumn("lastKnownParent", c); }) >= 0 &&
            !c.xValues.empty()) {
            if (c.dwADsType == adsi::ADSTYPE_DN_STRING) {
                const std::size_t n = x.sRDN.find(u"\\0A");
                x.sLastKnownFDN = (n == VLStringWCHAR::npos ? x.sRDN : x.sRDN.substr(0, n)) + u"," +
                                  UTF8ToWString(c.xValues.front());
            } else {
                x.bColumnsBad = true;
                m_xLog.LogError(
                    u"EM:  Value obtained from attribute \"%ls\" has wrong syntax type, dwADsType = %u.",
                    u"lastKnownParent", c.dwADsType);
            }
        }
        m_xLog.LogSuccess(u"EM:  \"Last Known FDN\" value is \"%ls\" for DirSync search result row #%llu.",
                          x.sLastKnownFDN, nRow);
    }
    if (x.bColumnsBad) return;
    std::string sName;
    HRESULT hrName = S_OK;
    // The digest: the GUID, then each column's name and values in name order.
    std::map<std::string, std::vector<std::string>> xColumns;
    while ((hrName = m_pDirSearch->GetNextColumnName(sName)) == S_OK) {
        adsi::SearchColumn xValues;
        if (m_pDirSearch->GetColumn(sName, xValues) >= 0) xColumns[sName] = std::move(xValues.xValues);
        // Incremental values name changed links "member;range=1-1": the
        // attribute is the name without its options.
        const VLStringWCHAR sAttribute = WithoutOptions(UTF8ToWString(sName));
        // The members the row's group gained or lost go with the group's
        // entry: the replica holds the group as the last poll left it, and
        // compared with it a change may show nothing (a member the engine
        // put back and someone took out again within one poll). While a
        // build may have overtaken the poll, each is an entry of its own
        // too. A poll from no cookie reads every member as it is.
        if (!m_b1stRun && !m_bReportAll && sAttribute == u"member" && sName.find(';') != std::string::npos) {
            const auto it = xColumns.find(sName);
            if (it != xColumns.end())
                x.xChangedMembers.insert(x.xChangedMembers.end(), it->second.begin(), it->second.end());
        }
        // A reported row may hide any change: each of its columns is a hint.
        if (sAttribute.empty() || (!ReportsRows() && m_setRequired.count(sAttribute) != 0)) continue;
        if (x.setHints.insert(sAttribute).second) {
            m_xLog.LogSuccess(
                u"EM:  Attribute \"%ls\" has an unspecified value change in DirSync search result row "
                u"#%llu...",
                sAttribute, nRow);
        }
    }
    if (hrName < 0) {
        m_xLog.LogWarning(
            u"EM:  Called piDirSearch->GetNextColumnName(...), Row = %llu, hr = 0x%08x, Result = %d.", nRow,
            static_cast<std::uint32_t>(hrName), TranslateHRESULT(hrName));
        return;
    }
    std::string sText = WStringToUTF8(x.sGUID) + (x.bIsDeleted ? "\n1" : "\n0");
    for (auto& [sColumn, xList] : xColumns) {
        std::sort(xList.begin(), xList.end());
        sText += "\n" + sColumn + "\t" + std::to_string(xList.size());
        for (const std::string& v : xList)
            sText.append("\t").append(std::to_string(v.size())).append(":").append(v);
    }
    if (!MD5ToHexString(sText, x.sDigest)) x.sDigest.clear();
}

DirSyncRun::RowOutcome DirSyncRun::FlushRows() {
    std::vector<HeldRow> xRows;
    xRows.swap(m_xHeld);
    // The live objects and the tombstones of the rows, each kind in few
    // searches: a first start reads a whole domain and its tombstones.
    std::vector<VLStringWCHAR> xGUIDs, xDeletedGUIDs;
    for (const HeldRow& x : xRows)
        if (x.bOK && !x.bSkip && !(m_bReportAll && IsOutsideFilter(x.sGUID)))
            (x.bIsDeleted ? xDeletedGUIDs : xGUIDs).push_back(x.sGUID);
    std::map<VLStringWCHAR, ds::VLDSObjectInfo> xFound, xFoundDeleted;
    const auto fnLookUp = [&](const std::vector<VLStringWCHAR>& xOf,
                              std::map<VLStringWCHAR, ds::VLDSObjectInfo>& xOut, auto&& fnBatch) {
        if (xOf.empty()) return;
        VLResult r = VLR_SUCCESS;
        try {
            r = fnBatch();
        } catch (const std::exception&) {
            r = VLR_EXCEPTION;
        }
        if (r != VLR_SUCCESS) {
            // Each row then has its own look-up, with its own outcome.
            xOut.clear();
            m_xLog.LogWarning(
                u"EM:  Failed to look up the objects of %llu DirSync search result rows together, Result = "
                u"%d.  Looking them up one by one.",
                static_cast<unsigned long long>(xOf.size()), r);
        }
    };
    fnLookUp(xGUIDs, xFound, [&] {
        return ds::GetObjectInfosFromGUIDs(m_xContext, m_xPath, xGUIDs, kObjectInfoMask, xFound);
    });
    fnLookUp(xDeletedGUIDs, xFoundDeleted, [&] {
        return ds_ad::GetDeletedObjectInfosFromGUIDs(m_xContext, m_xPath, xDeletedGUIDs, xFoundDeleted);
    });
    // A group's row may stand for thousands of member records, a user's for
    // a few: the batch's groups are queued after its other rows, so that a
    // change found beside a large membership change is not held behind the
    // group's evaluation and records. Containers still come before their
    // contents; a row not found by the batch's look-up keeps its place.
    std::stable_partition(xRows.begin(), xRows.end(), [&](const HeldRow& x) {
        const auto it = xFound.find(x.sGUID);
        return it == xFound.end() ||
               ObjectTypeOfClass(it->second.GetObjectClass()) != ds::ds_object_class_group;
    });
    RowOutcome eOutcome = RowOutcome::Next;
    for (HeldRow& x : xRows) {
        const auto& xOf = x.bIsDeleted ? xFoundDeleted : xFound;
        const auto it = xOf.find(x.sGUID);
        eOutcome = FinishRow(x, it == xOf.end() ? nullptr : &it->second);
        if (eOutcome != RowOutcome::Next) break;
    }
    // The entries of the rows finished are queued also when a later row
    // ended the poll: their numbers are handed out.
    const RowOutcome eQueued = QueueTaken();
    return eOutcome != RowOutcome::Next ? eOutcome : eQueued;
}

DirSyncRun::RowOutcome DirSyncRun::FinishRow(HeldRow& x, const ds::VLDSObjectInfo* pFound) {
    const unsigned long long nRow = x.nRow;
    bool bOK = x.bOK;
    bool bSkipRow = x.bSkip;
    const bool bIsDeleted = x.bIsDeleted;
    const VLStringWCHAR& sGUID = x.sGUID;
    const VLStringWCHAR& sFDN = x.sFDN;
    std::int32_t nType = 0;
    ds::VLDSObjectInfo xInfo;
    m_xCNE.Clear();
    auto good = [&] { return bOK && !bSkipRow; };

    // A poll that reports every object reads every object and tombstone of
    // the domain: one the filter leaves out whatever its class is is passed
    // over before its look-up (FlushRows leaves it out of the batch too).
    if (good() && m_bReportAll && IsOutsideFilter(sGUID)) {
        m_xLog.LogVerbose(u"EM:  Skipping row: the object is outside the Event Monitor Filter, Row = %llu.",
                          nRow);
        return RowOutcome::Next;
    }
    if (good()) {
        VLResult r = VLR_SUCCESS;
        if (pFound != nullptr) {
            xInfo = *pFound;
        } else {
            // An object the batch did not find: its own read says what
            // became of it.
            try {
                r = bIsDeleted
                        ? ds_ad::GetDeletedObjectInfoFromGUID(m_xContext, m_xPath, sGUID, xInfo)
                        : ds::GetObjectInfoFromGUID(m_xContext, m_xPath, sGUID, xInfo, kObjectInfoMask);
            } catch (const std::exception&) {
                m_xLog.LogCritical(
                    bIsDeleted
                        ? u"EM:  Exception occurred while calling vl::ds_ad::GetDeletedObjectInfoFromGUID()."
                        : u"EM:  Exception occurred while calling vl::ds_ad::GetObjectInfoFromGUID().");
                CriticalStop();
                r = VLR_EXCEPTION;
            }
        }
        if (m_xHooks.fnLookupResult) r = m_xHooks.fnLookupResult(r, sGUID);
        if (r == VLR_SUCCESS) {
            m_xLog.LogSuccess(
                u"EM:  Successfully obtained object class information from AD for DirSync search result "
                u"row #%llu, Object class = \"%ls\".",
                nRow, xInfo.GetObjectClass());
            if (!m.m_xRefusedLookups.empty()) m.m_xRefusedLookups.erase(sGUID);
        } else if (!(r == VLR_DS_OBJECT_NOT_FOUND && bIsDeleted)) {
            m_xLog.LogError(
                u"EM:  Failed to obtain object class information from AD for DirSync search result, Row "
                u"# = %llu, Result = %d, GUID = \"%ls\", Is Deleted = %u.",
                nRow, r, sGUID, U(bIsDeleted));
            // A failure a later poll may not meet again must not lose the
            // change: the poll ends without its cookie and repeats.
            if (r != VLR_EXCEPTION && ds::IsPassingDirectoryFailure(r)) return AbandonForRetry();
            if ((r == VLR_ACCESS_DENIED || r == VLR_DS_NOT_ALLOWED) && !GiveUpRefusedLookup(sGUID, r, nRow)) {
                return AbandonForRetry();
            }
            bSkipRow = true;
        }
    }
    if (good()) {
        const VLStringWCHAR sClass = xInfo.GetObjectClass();
        nType = ObjectTypeOfClass(sClass);
        m_xLog.LogSuccess(
            u"EM:  Parsed object class value for DirSync search result row #%llu, Object Type = %d, "
            u"Object Class= \"%ls\", Object GUID = \"%ls\", Is Deleted = %u, Object FDN = \"%ls\".",
            nRow, nType, sClass, xInfo.GetObjectGUID(), U(bIsDeleted), xInfo.GetFDN());
        if (nType == 0 && !(sClass.empty() && bIsDeleted)) bSkipRow = true;
    }
    if (good() && x.bColumnsBad) bSkipRow = true;
    if (good() && nType == ds::ds_object_class_user) {
        if ((xInfo.GetUserAccountControl() & kNormalAccount) == 0) {
            m_xLog.LogSuccess(
                u"EM:  Skipping row due to user object UAC flags not having the ADS_UF_NORMALCCOUNT bit "
                u"set, Row = %llu, FDN = \"%lls\", GUID = \"%lls\", Class = \"%ls\", UAC Flags = %u.",
                nRow, sFDN, sGUID, xInfo.GetObjectClass(), xInfo.GetUserAccountControl());
            bSkipRow = true;
        }
        m_xLog.LogSuccess(u"EM:  Evaluated UAC flags for DirSync search result row #%llu.", nRow);
    }

    m_xLog.LogSuccess(u"EM:");
    m_xLog.LogSuccess(u"EM:  b1stRun                                     = %u", U(m_b1stRun));
    m_xLog.LogSuccess(u"EM:  bNoEvent                                    = %u", U(m_bNoEvent));
    m_xLog.LogSuccess(u"EM:  bOK                                         = %u", U(bOK));
    m_xLog.LogSuccess(u"EM:  bSkipRow                                    = %u", U(bSkipRow));
    m_xLog.LogSuccess(u"EM:  DirSync Result: Is Deleted                  = %u", U(bIsDeleted));
    m_xLog.LogSuccess(u"EM:  DirSync Result: Object GUID                 = \"%ls\"", sGUID);
    m_xLog.LogSuccess(u"EM:  DirSync Result: Object Class                = \"%ls\"", xInfo.GetObjectClass());
    m_xLog.LogSuccess(u"EM:  DirSync Result: Object FDN                  = \"%ls\"", sFDN);
    m_xLog.LogSuccess(u"EM:  DirSync Result: Object RDN                  = \"%ls\"", x.sRDN);
    if (!x.sLastKnownFDN.empty())
        m_xLog.LogVerbose(u"EM:  DirSync Result: Object Last Known FDN       = \"%ls\"", x.sLastKnownFDN);
    if (!xInfo.GetObjectSid().empty())
        m_xLog.LogVerbose(u"EM:  DirSync Result: Object SID                  = \"%ls\"",
                          xInfo.GetObjectSid());
    if (!xInfo.GetSAMAccountName().empty())
        m_xLog.LogVerbose(u"EM:  DirSync Result: Object SAM Account Name     = \"%ls\"",
                          xInfo.GetSAMAccountName());
    if (xInfo.GetSAMAccountType() != 0)
        m_xLog.LogVerbose(u"EM:  DirSync Result: Object SAM Account Type     = 0x%08x",
                          xInfo.GetSAMAccountType());
    if (xInfo.GetUserAccountControl() != 0)
        m_xLog.LogVerbose(u"EM:  DirSync Result: Object User Account Control = 0x%08x",
                          xInfo.GetUserAccountControl());
    if (xInfo.GetGroupType() != 0)
        m_xLog.LogVerbose(u"EM:  DirSync Result: Object Group Type           = 0x%08x", xInfo.GetGroupType());
    if (!xInfo.GetUserPrincipalName().empty())
        m_xLog.LogVerbose(u"EM:  DirSync Result: Object User Principal Name  = \"%ls\"",
                          xInfo.GetUserPrincipalName());

    if (!bOK) {
        m_xLog.LogError(
            u"EM:  Failed to process search result set row for an object, Row = %llu, FDN = \"%ls\", GUID "
            u"= \"%ls\".",
            nRow, sFDN, sGUID);
        return RowOutcome::Next;
    }
    if (bSkipRow) {
        m_xLog.LogVerbose(
            u"EM:  Skipping row due to \"bSkipRow\" being true, Row = %llu, FDN = \"%lls\", GUID = "
            u"\"%lls\", Class = \"%ls\", Is Deleted = %u.",
            nRow, sFDN, sGUID, xInfo.GetObjectClass(), U(bIsDeleted));
        return RowOutcome::Next;
    }

    // A poll that reports every object passes over those the processor's
    // filter would skip: only the monitor's scope costs entries.
    if (m_bReportAll && m_xFilter.ShouldSkipObject(static_cast<std::uint32_t>(nType), sGUID)) {
        m_xLog.LogVerbose(u"EM:  Skipping row: the object is outside the Event Monitor Filter, Row = %llu.",
                          nRow);
        return RowOutcome::Next;
    }
    if (QueuedBefore(x.sDigest)) {
        m_xLog.LogVerbose(
            u"EM:  Skipping row: its CNE was queued by the previous poll from this DirSync cookie, Row = "
            u"%llu, FDN = \"%ls\", GUID = \"%ls\".",
            nRow, sFDN, sGUID);
        return RowOutcome::Next;
    }
    if (bIsDeleted && m_bReportAll && IsNeverHeld(sGUID)) {
        ++m_nNeverHeldTombstones;
        m_xLog.LogVerbose(
            u"EM:  Skipping row: a tombstone of an object the Partial Replica does not hold, Row = %llu, "
            u"GUID "
            u"= \"%ls\".",
            nRow, sGUID);
        return RowOutcome::Next;
    }
    std::vector<ds::VLDSObjectInfo> xMembers;
    if (m_bWindow && nType == ds::ds_object_class_group) {
        if (const RowOutcome e = LookUpChangedMembers(x, xMembers); e != RowOutcome::Next) return e;
    }
    ++m_xCounters.nCNEsCreated;
    const std::uint64_t nSequence = g->GetNextChangeNotifySequence();
    if (nSequence == kNoSequence || nSequence == 0) {
        // The queue hands out -1 (then 0) while its start-up load has
        // failed; the changes come again with the next poll.
        m_xLog.LogError(u"EM:  CNE Sequence # is -1.  Integer overflow detected.");
        return AbandonForRetry();
    }
    m_xCNE.m_nSequence = nSequence;
    m_xCNE.m_nTimeStamp = GetTime();
    m_xCNE.m_sGUID = sGUID;
    m_xCNE.m_eObjectType = static_cast<std::uint32_t>(nType);
    m_xCNE.m_bIsTombstone = bIsDeleted;
    m_xCNE.m_bIsNoEvent = m_bNoEvent;
    m_xCNE.m_bPurgePRE = false;
    m_xCNE.m_setAttributeHints = x.setHints;
    m_xCNE.m_setChangedMembers.clear();
    if (nType == ds::ds_object_class_group) {
        for (const std::string& sMember : x.xChangedMembers)
            m_xCNE.m_setChangedMembers.insert(UTF8ToWString(sMember));
    }
    const auto nSeq = static_cast<unsigned long long>(nSequence);
    if (m_bNoEvent) {
        ++m_xCounters.nNonEventCNEsCreated;
        m_xLog.LogSuccess(
            u"EM:  Creating a CNE [non-Event] for object, Sequence # = %llu, Row # = %llu, FDN = "
            u"\"%lls\", GUID = \"%lls\", Class = \"%ls\".",
            nSeq, nRow, sFDN, sGUID, xInfo.GetObjectClass());
    } else {
        if (bIsDeleted) ++m_xCounters.nObjectDeleteCNEsCreated;
        m_xLog.LogInformational(
            u"EM:  Creating a CNE [Event] for object, Sequence # = %llu, Row # = %llu, FDN = "
            u"\"%lls\", GUID = \"%lls\", Class = \"%ls\".",
            nSeq, nRow, sFDN, sGUID, xInfo.GetObjectClass());
    }
    // Queued with the others of the batch (QueueTaken); the row counts as
    // queued with its last entry.
    m_xTaken.push_back(m_xCNE);
    if (nType == ds::ds_object_class_group) ReportChangedMembers(x, xMembers);
    if (!x.sDigest.empty()) m_xTakenRows.push_back({x.sDigest, m_xTaken.back().m_nSequence});
    return RowOutcome::Next;
}

// The members the row's group gained or lost, looked up before any entry of
// the row is taken. One the directory no longer holds as a monitored object is
// not reported; a look-up that fails for a passing cause ends the poll without
// its cookie, as a row's own look-up does: the repeat reports the member.
DirSyncRun::RowOutcome DirSyncRun::LookUpChangedMembers(const HeldRow& x,
                                                        std::vector<ds::VLDSObjectInfo>& xMembers) {
    for (const std::string& sMember : x.xChangedMembers) {
        const VLStringWCHAR sDN = UTF8ToWString(sMember);
        ds_ad::VLADsPath xPath;
        ds::VLDSObjectInfo xInfo;
        VLResult r = xPath.Parse(u"", m_sDirSyncHost, u"", sDN) ? VLR_SUCCESS : VLR_INVALID_PARAMETER;
        try {
            if (Succeeded(r)) r = ds::GetObjectInfo(m_xContext, xPath, xInfo, kObjectInfoMask);
        } catch (const std::exception&) {
            r = VLR_EXCEPTION;
        }
        if (m_xHooks.fnMemberLookupResult) r = m_xHooks.fnMemberLookupResult(r, sDN);
        if (r != VLR_EXCEPTION && ds::IsPassingDirectoryFailure(r)) {
            m_xLog.LogError(
                u"EM:  Failed to look up the changed member \"%ls\" of the group of DirSync search result "
                u"row #%llu, Result = %d.  The poll ends without its cookie and is repeated.",
                sDN, static_cast<unsigned long long>(x.nRow), r);
            return AbandonForRetry();
        }
        if (!Succeeded(r) || ObjectTypeOfClass(xInfo.GetObjectClass()) == 0) {
            m_xLog.LogVerbose(
                u"EM:  Not reporting the changed member \"%ls\" of the group of DirSync search result row "
                u"#%llu, Result = %d.",
                sDN, static_cast<unsigned long long>(x.nRow), r);
            continue;
        }
        xMembers.push_back(std::move(xInfo));
    }
    return RowOutcome::Next;
}

// Each member the row's group gained or lost becomes an entry whose hint asks
// the engine to check its groups again.
void DirSyncRun::ReportChangedMembers(const HeldRow& x, const std::vector<ds::VLDSObjectInfo>& xMembers) {
    for (const ds::VLDSObjectInfo& xInfo : xMembers) {
        const std::uint64_t nSequence = g->GetNextChangeNotifySequence();
        if (nSequence == kNoSequence || nSequence == 0) continue;
        ++m_xCounters.nCNEsCreated;
        ChangeNotifyEntry& c = m_xTaken.emplace_back(m_xCNE);
        c.m_nSequence = nSequence;
        c.m_nTimeStamp = GetTime();
        c.m_sGUID = xInfo.GetObjectGUID();
        c.m_eObjectType = static_cast<std::uint32_t>(ObjectTypeOfClass(xInfo.GetObjectClass()));
        c.m_bIsTombstone = false;
        c.m_setAttributeHints = {u"memberOf"};
        c.m_setChangedMembers.clear();
        m_xLog.LogInformational(
            u"EM:  Creating a CNE [Event] for a changed member of a group, Sequence # = %llu, FDN = \"%ls\", "
            u"GUID = \"%ls\", Group GUID = \"%ls\".",
            static_cast<unsigned long long>(nSequence), xInfo.GetFDN(), c.m_sGUID, x.sGUID);
    }
}

}  // namespace vl::qv::event_monitor
