// The event processor: the primary thread that takes the change-notify
// entries from the head of the queue in order, brings the partial replica
// up to date for each and turns each change into event records, and the pool
// of rebuild workers that run the same thread function on temporary entries
// while the replica is built or partly rebuilt. A CNE leaves the queue only
// after a sound pass: the high-water mark is written first, the head removed
// second; otherwise it is held and tried again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"
#include "eventmonitor/store/ev_entries.h"
#include "eventmonitor/store/ev_write_retry.h"
#include "eventmonitor/processor/ev_pending_change.h"
#include "eventmonitor/replica/ev_replica_entry.h"

namespace vl::qv::event_monitor {

class EventGlobals;
enum class GroupRecordKind;  // ev_event_records.h

// Processing modes (m_eProcessingMode).
inline constexpr std::uint32_t kProcessingNotStarted = 0;
inline constexpr std::uint32_t kProcessingNormal = 1;
inline constexpr std::uint32_t kProcessingUpgrading = 2;
inline constexpr std::uint32_t kProcessingRebuilding = 3;

// Rebuild phases (m_eReplicaRebuildState), read by the workers' intake.
inline constexpr std::uint32_t kRebuildNone = 0;
inline constexpr std::uint32_t kRebuildPreparing = 1;
inline constexpr std::uint32_t kRebuildContainers = 2;
inline constexpr std::uint32_t kRebuildUsers = 3;
inline constexpr std::uint32_t kRebuildComputers = 4;
inline constexpr std::uint32_t kRebuildGroups = 5;
inline constexpr std::uint32_t kRebuildFinished = 6;

// The look-up of a changed object: the four per-class presets and whenCreated.
inline constexpr std::uint32_t kProcessorLookupFields = 0x0F000000u | 0x2000u;
// The same look-up carrying the SID history too (primaryGroupID is in the
// presets), so that a live object costs one request instead of three.
inline constexpr std::uint32_t kProcessorFoldedLookupFields = kProcessorLookupFields | 0x8000u;

// The working state of one run of the thread function: the values that live
// for the whole run and those of one pass (reset by ResetPass). The stages of
// a pass read and set them.
struct ProcessorRun {
    explicit ProcessorRun(bool bIsPrimary, const VLXMLMessageSignature& xSignature);
    // The per-pass values; the CNE, the times and bReAnimate survive.
    void ResetPass();
    // The findings the event records are made from (ev_pending_change.cpp),
    // taken and put back whole; the CNE's hints are part of them.
    PendingChange Findings() const;
    void AdoptFindings(const PendingChange& xFindings);
    bool FindingsMakeRecords() const;

    const bool bPrimary;
    ds::VLDSContext xDSContext;
    ChangeNotifyEntry xCNE;
    ds::VLDSObjectInfo xObjectInfo;
    PartialReplicaEntry xEntry;
    EventRecordEntry xERE;
    EventMonitorFilter xFilter;  // the configuration's filter as last read

    // Values of the whole run.
    bool bTerminate = false;
    std::int64_t nLastFilterTS = -1;
    std::int64_t nSaltHandledTime = 0;
    std::uint64_t nContextGeneration = 0;  // of the globals' context xDSContext copies
    bool bFilterChanged = false;
    bool bReAnimate = false;
    std::int64_t nIntakeTime = 0;
    std::int64_t nSaveTime = 0;
    std::int64_t nEndTime = 0;
    // The primary's look-ahead: the objects of the queue's first entries,
    // read together, valid for a CNE whose changes (its merged entries'
    // too) are all at or below nLookAheadUpTo; each is used once.
    std::map<VLStringWCHAR, ds::VLDSObjectInfo> xLookAhead;
    std::uint64_t nLookAheadUpTo = 0;
    // The sequence number of the last head taken: the queue numbers anew
    // from 1 once it ran empty, and a head at or below it starts a new window.
    std::uint64_t nLastHead = 0;
    // A rebuild worker's last look at the phases: the turn it saw.
    std::uint64_t nRebuildTurnSeen = 0;

    // Values of one pass.
    bool bOK = true;
    bool bNoWork = false;
    bool bSkip = false;
    bool bNoEvents = false;
    bool bRestart = false;  // abandon the pass and start the next one at once
    bool bEREsCreated = false;
    std::uint32_t nEREs = 0;
    bool bHasHints = false;
    bool bAttributeChange = false;
    bool bPREChanged = false;
    bool bNewPRE = false;
    bool bLookupHasReads = false;  // xObjectInfo holds the SID history and primary group answers
    // The CNE's object as a search of several objects found it (the
    // primary's look-ahead over the queue, a build's own search): the pass
    // reads it no more.
    bool bLookedUpAhead = false;
    bool bAheadHasReads = false;
    ds::VLDSObjectInfo xLookedUpAhead;
    EventNameSet xSIDHistory;
    std::uint32_t nPrimaryGroupID = 0;
    EventNameSet xDirectMemberGUIDs;
    // The members the CNE's row reported changed (its changed member DNs as
    // GUIDs): each is reported whatever the replica held.
    EventNameSet xChangedMemberGUIDs;
    EventNameSet xManagerGUIDs;

    // What the replica entry stage found (the values the links and the event
    // records are made from).
    VLStringWCHAR sEntryFileSpec;
    bool bObjectCreated = false;
    bool bObjectDeleted = false;
    bool bDeletedWithoutInfo = false;
    bool bPurgePRE = false;
    bool bRenamed = false;
    bool bMoved = false;
    bool bSIDChanged = false;
    bool bSIDHistoryChanged = false;
    bool bUACChanged = false;
    bool bGroupTypeChanged = false;
    bool bMembersAdded = false;
    bool bMembersRemoved = false;
    bool bManagersAdded = false;
    bool bManagersRemoved = false;
    EventNameSet xMembersAdded;
    EventNameSet xMembersRemoved;
    EventNameSet xManagersAdded;
    EventNameSet xManagersRemoved;
    VLStringWCHAR sFormerFDN, sNewFDN;
    VLStringWCHAR sFormerSAMAccountName, sNewSAMAccountName;
    VLStringWCHAR sFormerSID, sNewSID;
    VLStringWCHAR sFormerUPN, sNewUPN;
    std::uint32_t nOldUAC = 0, nNewUAC = 0;
    std::uint32_t nOldGroupType = 0, nNewGroupType = 0;
    EventNameSet xFormerGroups;
    EventNameSet xFormerManagedObjects;
    std::uint32_t nFormerGroupType = 0;

    // The findings of earlier passes of this CNE whose records are not all
    // queued yet (the pending change record), and whether this pass wrote
    // the record.
    std::vector<PendingChange> xPendingChanges;
    bool bPendingWritten = false;
    // The pass's records, made first and queued together: (record, kind and
    // FDNs for the log line).
    struct OutgoingRecord {
        std::string sRecord;
        VLStringWCHAR sKind, sFDNs;
    };
    std::vector<OutgoingRecord> xOutgoing;
    std::unordered_set<std::string> xOutgoingSeen;
    bool bRecordsMarked = false;  // noted in the journal with the CNE's done mark
    bool bEventsStopped = false;  // a stop came while the records' files could not be written
    // The entry stage's save is still to come (after the journal sync).
    bool bSavePending = false;
    // A CNE evaluated behind the head, before the head's entry is saved
    // (EventProcessor::PrepareFollowers): its entry stage stops before any
    // file is touched (bNotPlain) unless the findings touch only the object
    // itself.
    bool bFollower = false;
    bool bNotPlain = false;
    // True when the findings touch nothing but the object's own entry,
    // records and naming links: no creation, deletion, purge, re-animation,
    // membership or manager change, no pending findings.
    bool IsPlain() const;
};

// The directory reads of the evaluation, named for the test hook.
enum class ProcessorRead {
    ObjectLookup,
    DeletedObjectLookup,
    SIDHistory,
    PrimaryGroupID,
    Membership,
    MemberTranslation,
    Manager,
};

// Test seams: each hook, when set, sees the result of a directory read (and
// may act on the directory or replace the result) or a stage call of the
// frame. Set them only while no processor thread runs.
struct ProcessorTestHooks {
    std::function<VLResult(ProcessorRead eRead, VLResult rResult)> fnRead;
    // Called in place of the build stage with bFilterChanged as the frame
    // passes it; may clear bOK or set bNoWork like the build would.
    std::function<void(ProcessorRun& xRun, bool bFullBuild)> fnBuild;
    // Called after the evaluation of every CNE, whatever its outcome; may
    // set bSkip to pass the later stages by.
    std::function<void(ProcessorRun& xRun)> fnEvaluated;
    // Sees the result of each of the build's directory searches (by its
    // mask bit) and may replace it.
    std::function<VLResult(std::uint32_t nMaskBit, VLResult rResult)> fnRebuildSearch;
    // Called at the points of the primary thread where a crash must lose
    // nothing: "entry-saved" (n: the CNE's sequence), "record-queued" (n:
    // the record's count in the pass), "journal-synced" (the pending
    // records of a head and the CNEs evaluated behind it synced, none of
    // their entries saved yet; n: their count, at least 2) and
    // "mark-written" (after the high-water mark, before the queue head
    // goes; n: the CNE's sequence);
    // "primary-wait" (the primary thread about to wait out its interval,
    // after its last look at the stop flags); "rebuild-start" (a build or
    // partial rebuild about to read the directory; n: 1 for a full build).
    std::function<void(const char* pszPoint, std::uint64_t n)> fnPoint;
};
void SetProcessorTestHooks(const ProcessorTestHooks& xHooks);
ProcessorTestHooks GetProcessorTestHooks();
// Calls fnPoint when it is set.
void ProcessorTestPoint(const char* pszPoint, std::uint64_t n);

// The part of member resolution that reads the replica: the GUID that the
// FDN naming link of the member names, or "" when the link is missing,
// unreadable, empty, or the member is not in the domain sDomainFDN (its FDN
// from the first "DC=" must equal the domain FDN, compared without case).
// bDomainOK reports whether the member FDN has a usable "DC=" at all.
// The FDN naming key: the FDN before its first case-sensitive "DC=", every
// trailing "," removed; "" when there is no "DC=" or it starts the FDN.
VLStringWCHAR GetFDNNamingKey(const VLStringWCHAR& sFDN);

// The GUID a naming link leads to: a symlink's target file name decoded, or
// a link file's UTF-8 content; "" when missing or unreadable.
VLStringWCHAR ReadNamingLinkGUID(const VLStringWCHAR& sLink, bool bSymLinks);

VLStringWCHAR ReadMemberGUIDFromFDNLink(const VLStringWCHAR& sFDNFolder, bool bSymLinks,
                                        const VLStringWCHAR& sDomainFDN, const VLStringWCHAR& sMemberFDN,
                                        bool& bDomainOK);

// The partial rebuild's mask: the bit of each kind (1 containers, 2 groups,
// 4 users, 8 computers) whose include list the old filter had and the new
// one has not, since every object of that kind has become of interest.
std::uint32_t RebuildMask(const EventMonitorFilter& xOld, const EventMonitorFilter& xNew);

// The build's worker count: the pool size (0 for the default, 50), no more
// than there are temporary CNEs, and at least one.
std::uint32_t RebuildWorkerCount(std::uint32_t nPoolSize, std::uint64_t nCNEs);

// The row callback of the build's searches (mode 1, the processor as caller
// data): a temporary CNE per row the filter passes and the replica lacks.
VLResult PartialReplicaRebuildObjectListCB(ds::VLDSContext& xContext, std::int32_t eEvent,
                                           ds::VLDSSearchRequest& xRequest, std::int32_t nMode,
                                           std::int32_t eResultKind, void* pCallerData);

class EventProcessor : public virtual VLThread {
public:
    EventProcessor();
    ~EventProcessor() override;
    EventProcessor(const EventProcessor&) = delete;
    EventProcessor& operator=(const EventProcessor&) = delete;

    bool Lock();
    bool Unlock();
    bool Initialize(EventGlobals* pxGlobalData);
    bool Uninitialize();
    bool SetGlobalData(EventGlobals* pxGlobalData);
    bool Start();
    void Terminate();
    bool IsStopped();
    bool ResetThread();
    bool AttachLogger(VLLogger* pxLogger);
    void DetachLogger();
    bool ClearSignature();
    bool SetSignature(const VLXMLMessageSignature& xSignature);
    bool SetInterval(std::uint32_t nMilliseconds);
    bool HasCriticalFailure();
    bool SetProcessingMode(std::uint32_t eMode);

    // Watchdog reads, each under the lock (the defaults when it fails).
    bool HasFailed();
    std::uint32_t GetFailureCount();
    std::int64_t GetTimeStamp();
    std::uint32_t GetProcessingMode();
    std::uint64_t GetStartCount();
    std::uint32_t GetInterval();

    static VLResult PrimaryThreadProc(VLThread* pxThread, void* pData);
    static VLResult RebuildWorkerThreadProc(VLThread* pxThread, void* pData);
    static VLResult ThreadFunction(EventProcessor* pxProcessor, VLThread* pxThread, bool bPrimary);

    // Fills the four rebuild lists for the mask (ev_processor_rebuild.cpp);
    // run on the primary thread while no rebuild worker runs.
    VLResult CreatePartialReplicaRebuildCNEs(ds::VLDSContext& xDSContext, std::uint32_t nObjectTypeMask);
    // The list, included set and replica set of a build kind, in the order
    // containers (0), users (1), computers (2), groups (3).
    std::list<ChangeNotifyEntry>& RebuildList(std::size_t nKind);
    EventNameSet& IncludedSet(std::size_t nKind);
    EventNameSet& ReplicaSet(std::size_t nKind);
    // The list the workers take from in a rebuild state; nullptr outside the
    // four phases.
    std::list<ChangeNotifyEntry>* PhaseList(std::uint32_t eState);

    // Fields, in the order of the object's description. The threads and the
    // rebuild read and write them directly; m_xLock guards what they share.
    bool m_bValid = false;
    EventGlobals* m_pxGlobalData = nullptr;
    CCritSec m_xLock;
    CSignal m_xWakeupSignal;
    std::atomic<bool> m_bTerminate{false};
    std::uint32_t m_nInterval = 60000;
    // Written by the thread, partly without the lock (its start and end),
    // while the watchdog reads them.
    std::atomic<bool> m_bFailed{false};
    std::atomic<std::uint32_t> m_nFailureCount{0};
    std::atomic<std::int64_t> m_nTimeStamp{-1};
    VLLogHandle m_xLogHandle;
    std::int64_t m_nStartTime = 0;
    std::uint64_t m_nStartCount = 0;
    std::atomic<bool> m_bCriticalFailure{false};
    VLXMLMessageSignature m_xSignature;
    VLStringWCHAR m_sDomainFDN;
    VLStringWCHAR m_sDomainNT;
    VLStringWCHAR m_sDomainSID;
    ds_ad::VLADsPath m_xDomainPath;
    VLThreadPool m_xReplicaRebuildThreadPool;
    std::uint32_t m_eReplicaRebuildState = kRebuildNone;
    std::uint32_t m_nRebuildObjectsInProgress = 0;
    // A worker that finds no work waits for the next turn (a change of
    // phase, the build's end or a stop), not for a fixed time; the worker
    // that finishes a phase's last object wakes the primary thread.
    std::mutex m_xRebuildTurnLock;
    std::condition_variable m_xRebuildTurnChanged;
    std::atomic<std::uint64_t> m_nRebuildTurn{0};
    std::atomic<bool> m_bRebuildPhaseDrained{false};
    std::uint64_t m_nRebuildProcessingTime = 0;
    std::uint64_t m_nRebuildObjectsProcessed = 0;
    std::list<ChangeNotifyEntry> m_xRebuildContainerCNEs;
    std::list<ChangeNotifyEntry> m_xRebuildGroupCNEs;
    std::list<ChangeNotifyEntry> m_xRebuildUserCNEs;
    std::list<ChangeNotifyEntry> m_xRebuildComputerCNEs;
    // The objects as the build's searches found them, by GUID, for the
    // workers (under the lock); bRebuildInfosHaveReads: with SID history.
    std::map<VLStringWCHAR, ds::VLDSObjectInfo> m_xRebuildInfos;
    bool m_bRebuildInfosHaveReads = true;
    EventNameSet m_xIncludedContainerGUIDs;
    EventNameSet m_xReplicaContainerGUIDs;
    EventNameSet m_xIncludedUserGUIDs;
    EventNameSet m_xReplicaUserGUIDs;
    EventNameSet m_xIncludedComputerGUIDs;
    EventNameSet m_xReplicaComputerGUIDs;
    EventNameSet m_xIncludedGroupGUIDs;
    EventNameSet m_xReplicaGroupGUIDs;
    VLStringWCHAR m_sReplicaGUIDPathSpec;
    VLStringWCHAR m_sReplicaFDNPathSpec;
    VLStringWCHAR m_sReplicaSAMPathSpec;
    VLStringWCHAR m_sReplicaSIDPathSpec;
    VLStringWCHAR m_sReplicaUPNPathSpec;
    VLStringWCHAR m_sReplicaObjectTypesPathSpec;
    bool m_bReplicaUsesSymLinks = false;
    std::uint32_t m_eProcessingMode = kProcessingNotStarted;
    EventMonitorFilter m_xEventMonitorFilter;

private:
    friend struct ProcessorStageAccess;  // the stages' tests
    friend struct EventRecordsAccess;    // the event step's tests
    friend struct ProcessorWriteAccess;  // the failing report's test
    bool Usable() { return IsValid() && m_bValid; }
    // One lock per entry GUID (striped) around every load-modify-save of an
    // entry, so rebuild workers that add members to one group lose nothing.
    std::mutex& EntryLock(const VLStringWCHAR& sGUID);
    // The rebuild's turns (ev_processor_rebuild.cpp).
    void NextRebuildTurn();
    void WaitForRebuildTurn(std::uint64_t nSeen, std::uint32_t nMilliseconds);
    bool BindThreadFunction();

    // The frame (ev_processor_thread.cpp).
    void StartPrimary(ProcessorRun& xRun);
    void RunPass(ProcessorRun& xRun, VLThread* pxThread);
    bool Impersonate(ProcessorRun& xRun);
    bool PrimaryPrerequisites(ProcessorRun& xRun);
    void TakeCNE(ProcessorRun& xRun);
    void TakeLookedUpAhead(ProcessorRun& xRun, std::uint64_t nLastCovered);
    void RetireCNE(ProcessorRun& xRun);
    void EndPass(ProcessorRun& xRun, VLThread* pxThread);
    void EndPrimary();
    void EndWorker(ProcessorRun& xRun);

    // The evaluation of the CNE against the filter and the directory
    // (ev_processor_evaluate.cpp).
    void EvaluateCNE(ProcessorRun& xRun, VLThread* pxThread);
    void LookUpObject(ProcessorRun& xRun);
    void ReadSIDHistory(ProcessorRun& xRun);
    void ReadPrimaryGroupID(ProcessorRun& xRun);
    void ReadMembership(ProcessorRun& xRun, VLThread* pxThread);
    bool ReadFormerMemberGUID(ProcessorRun& xRun, const VLStringWCHAR& sMember);
    void ReadManager(ProcessorRun& xRun);
    // Restart as deleted: the held CNE becomes a deletion, the pass ends.
    void RestartAsDeleted(ProcessorRun& xRun);

    // The later stages of a pass: the build (ev_processor_rebuild.cpp), the
    // entry and its links (below), the event records (ev_event_records.cpp).
    void BuildReplica(ProcessorRun& xRun, bool bFullBuild);
    void RunRebuild(ProcessorRun& xRun, std::uint32_t nMask, std::int64_t nStepStart);
    bool RunRebuildPhase(ProcessorRun& xRun, std::uint32_t eState, std::size_t nKind,
                         const char16_t* pszWord);
    void CompleteRebuild(ProcessorRun& xRun, bool bFullBuild, std::int64_t nBuildStart);
    bool RebuildStopAsked();
    void UpdateReplicaEntry(ProcessorRun& xRun);
    // The entry stage up to the save: loads or creates, compares and writes
    // the pending change record (synced only with bSyncJournal); sets
    // bSavePending when the entry is to be saved. The caller holds the
    // entry's lock.
    void PrepareReplicaEntry(ProcessorRun& xRun, bool bSyncJournal);
    // The primary's pass: the CNEs behind a plain head that are plain too,
    // each the only one of its object in the queue and read by the
    // look-ahead, evaluated and their pending records written before the
    // head's entry is saved, so that one journal sync covers them all.
    void PrepareFollowers(ProcessorRun& xRun, VLThread* pxThread,
                          std::vector<std::unique_ptr<ProcessorRun>>& xFollowers);
    // The rest of a pass once the journal is synced: the entry saved, its
    // links, the records and their log line.
    void FinishPass(ProcessorRun& xRun);
    void UpdateNamingLinks(ProcessorRun& xRun);
    // The records of the CNE's pending findings, then of its own; a lost
    // record fails the pass (ev_event_records.cpp).
    void CreateEventRecords(ProcessorRun& xRun);
    void CreateRecordsOfFindings(ProcessorRun& xRun, bool& bEventsOK);
    // The pending change record of the CNE (ev_event_records.cpp): read at
    // intake (one of another CNE is stale and goes), written before the
    // entry is saved, removed once every record is queued or the CNE leaves.
    void LoadPendingChanges(ProcessorRun& xRun);
    bool WritePendingChanges(ProcessorRun& xRun, bool bSync);
    void RemovePendingChanges(const ChangeNotifyEntry& xCNE);
    // The journal of the pending change records, opened on first use.
    PendingChangeJournal& Journal();
    // The primary's batch (ev_processor_thread.cpp): retired CNEs whose files
    // are made durable together. A CNE counts into it once retired; the
    // commit writes the mark, removes the CNEs' files, empties the journal and
    // wakes the sender. False (a critical failure) when a step fails.
    void AddToBatch(ProcessorRun& xRun, std::uint64_t nSequence);
    bool CommitBatch(ProcessorRun& xRun);
    // Retires the queue's head CNEs that a run of this boot finished before
    // it was stopped (their records are queued); false when that fails.
    bool RetireFinishedHeads(ProcessorRun& xRun);
    // sFDNs: the end of the short log line, e.g. FDN = "...".
    // Numbers the pass's records, notes them in the journal (the primary's)
    // and queues them together.
    void QueueOutgoingRecords(ProcessorRun& xRun, bool& bEventsOK);
    void QueueEventRecord(ProcessorRun& xRun, const VLStringWCHAR& sXML, const VLStringWCHAR& sKind,
                          const VLStringWCHAR& sFDNs, bool& bEventsOK);
    // The loops of one membership kind (ev_event_records.cpp).
    void CreateGroupSideRecords(ProcessorRun& xRun, GroupRecordKind eKind, const EventNameSet& xTargets,
                                VLStringWCHAR& sXML, bool& bEventsOK);
    void CreateMemberSideRecords(ProcessorRun& xRun, GroupRecordKind eKind, const EventNameSet& xGroups,
                                 VLStringWCHAR& sXML, bool& bEventsOK);

    // The replica entry stage (ev_processor_replica.cpp).
    void LoadExistingEntry(ProcessorRun& xRun);
    void HandleDamagedEntry(ProcessorRun& xRun);
    void CompareEntry(ProcessorRun& xRun);
    void CreateEntry(ProcessorRun& xRun);
    void SaveEntry(ProcessorRun& xRun);
    // Removes a damaged or stale entry file; a file that stays defers the CNE.
    bool FinishDeletedEntry(ProcessorRun& xRun);
    bool RemoveEntryFile(ProcessorRun& xRun);

    // Naming links, placeholders, purge and the primary group's entry
    // (ev_processor_links.cpp).
    VLStringWCHAR EntryFileOf(const VLStringWCHAR& sGUID) const;
    void RemoveNamingLink(ProcessorRun& xRun, std::uint32_t eKind, const VLStringWCHAR& sName);
    void WriteNamingLink(ProcessorRun& xRun, std::uint32_t eKind, const VLStringWCHAR& sName, bool bNew);
    void WritePlaceholder(ProcessorRun& xRun, const VLStringWCHAR& sFolderName);
    void RemovePlaceholder(ProcessorRun& xRun, const VLStringWCHAR& sFolderName);
    void PurgeEntry(ProcessorRun& xRun);
    void AddToPrimaryGroup(ProcessorRun& xRun);

    // A store write of the pass, the primary's or a rebuild worker's: tried
    // again while it fails for a passing cause (ev_write_retry.h), the
    // processor reported failing meanwhile.
    WriteOutcome RetryWrite(const ProcessorRun& xRun, const VLStringWCHAR& sWhat,
                            const std::function<VLResult()>& fnWrite);
    // Failing, or no longer (a pass or a write that went well): cleared only
    // when no thread waits on a write. pbWaiting: the calling write's own
    // waiting flag, kept with the count of waiting writes.
    void ReportWriteFailing(bool bFailing, bool* pbWaiting = nullptr);

    std::array<std::mutex, 1024> m_xEntryLocks;
    PendingChangeJournal m_xJournal;
    bool m_bJournalOpen = false;
    std::uint32_t m_nBatchCNEs = 0;
    std::chrono::steady_clock::time_point m_xBatchStart;
    std::uint64_t m_nBatchLastSequence = 0;
    bool m_bBatchRecords = false;
    // Some of them are a CNE's other than a group's: a few records each,
    // which a group's long CNE is not to hold up.
    bool m_bBatchNonGroupRecords = false;
    // The threads waiting on a store write that fails for a passing cause
    // (the processor reports failing while there is one), and the lock that
    // keeps the count and the failing report in step.
    std::mutex m_xFailingLock;
    std::uint32_t m_nWritesWaiting = 0;
};

}  // namespace vl::qv::event_monitor
