// The state the event monitor's threads share: where its files live, who it
// is, its configuration, the proxy account's salt state and directory
// context, the message signature, the two work queues, the DirSync state and
// the replica's bookkeeping data. One instance, a member of the application
// shell; every worker holds a kind-1 reference on it while it is initialised.
//
// Lock order: a thread that holds a queue lock may take the globals lock
// (paths and file names come from here), so the globals lock is never held
// while a queue lock is entered, and the two queue locks are never held
// together. The configuration's lock is taken inside the globals lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/ds/vl_ds_context.h"
#include "common/ext/vl_refcount_ext.h"
#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"
#include "eventmonitor/store/ev_cne_queue.h"
#include "eventmonitor/store/ev_config.h"
#include "eventmonitor/store/ev_entries.h"
#include "eventmonitor/store/ev_entry_queue.h"

namespace vl::qv::event_monitor {

// Layout version of the partial replica that this monitor writes.
inline constexpr std::uint32_t kCurrentReplicaVersion = 5;

// Authorization states as the engine's replies set them.
inline constexpr std::int32_t kAuthorizationUnknown = 0;
inline constexpr std::int32_t kAuthorizationUnauthorized = 2;
inline constexpr std::int32_t kAuthorizationAuthorized = 3;
inline constexpr std::int32_t kAuthorizationBuffering = 4;

inline constexpr const char16_t* kChangeNotifyFilePrefix = u"change_notify_";
inline constexpr const char16_t* kEventRecordFilePrefix = u"event_record_";

class EventGlobals : public CMTACritSecImpl, public CRefCountHeapAndStack<CRefCountZeroBasedImpl> {
public:
    EventGlobals();
    // Waits (polling every 100 ms) until no worker holds a kind-1 reference.
    ~EventGlobals() override;
    EventGlobals(const EventGlobals&) = delete;
    EventGlobals& operator=(const EventGlobals&) = delete;

    // --- Folders (built anew on each call, never created here; empty when
    // the data folder is not configured or a lock cannot be taken) ----------
    VLStringWCHAR GetReplicaPathSpec();
    VLStringWCHAR GetCachePathSpec();
    VLStringWCHAR GetCacheCNEPathSpec();
    VLStringWCHAR GetCacheEREPathSpec();
    VLStringWCHAR GetStatePathSpec();
    VLStringWCHAR GetReplicaDataFileSpec();
    VLStringWCHAR GetReplicaFilterFileSpec();
    VLStringWCHAR GetReplicaGUIDPathSpec();
    // Whether the Partial Replica holds an entry of the object.
    bool ReplicaHoldsObject(const VLStringWCHAR& sGUID);
    VLStringWCHAR GetReplicaFDNPathSpec();
    VLStringWCHAR GetReplicaSAMPathSpec();
    VLStringWCHAR GetReplicaSIDPathSpec();
    VLStringWCHAR GetReplicaUPNPathSpec();
    VLStringWCHAR GetReplicaObjectTypesPathSpec();
    VLStringWCHAR GetSaltFileSpec();
    VLStringWCHAR GetDirSyncStateFileSpec();
    VLStringWCHAR GetChangeNotifySequenceHighWaterFileSpec();
    VLStringWCHAR GetEventRecordSequenceHighWaterFileSpec();
    // The processor's pending change record (state/pending_change.dat).
    VLStringWCHAR GetPendingChangeFileSpec();
    // The note of the DirSync poll whose cookie is not saved yet (state/dirsync_poll.dat).
    VLStringWCHAR GetUnsavedPollFileSpec();
    VLStringWCHAR GetChangeNotifyCacheFileWildCardMask();
    VLStringWCHAR GetEventRecordCacheFileWildCardMask();

    // Checks every data folder and the log folder and creates the missing
    // ones ("replica" is only checked for a name: the replica code builds
    // it). The state folder, which holds the salt, is owner-only (0700).
    bool ValidateDataPaths();

    // --- Identity ---------------------------------------------------------------
    VLXMLMessageSignature GetSignature();
    bool SetSignature(const VLXMLMessageSignature& xSignature);
    VLStringWCHAR GetConfigPathSpec();
    bool SetConfigPathSpec(const VLStringWCHAR& sPath);
    VLStringWCHAR GetProgramPathSpec();
    bool SetProgramPathSpec(const VLStringWCHAR& sPath);
    VLStringWCHAR GetInstanceName();
    // Also tells the configuration, whose default folders depend on it.
    bool SetInstanceName(const VLStringWCHAR& sName);
    VLStringWCHAR GetNetBIOSName();
    VLStringWCHAR GetFileVersion();
    VLStringWCHAR GetOSVersion();
    VLStringWCHAR GetDomainFDN();
    VLStringWCHAR GetServerFDN();
    VLStringWCHAR GetServerGUID();

    // --- Salt state (state/salt.dat) ------------------------------------------
    // True whenever the lock was taken; a missing or damaged file is no error.
    bool LoadSaltState();
    // Writes only when the salt state changed.
    bool SaveSaltState();
    VLSaltState GetSaltState();
    // Replaces the salt state and drops the proxy logon.
    bool SetSaltState(const VLSaltState& xSaltState);
    std::uint64_t GetSaltTimeStamp();

    // --- DirSync state (state/dirsync.dat) --------------------------------------
    // True whenever the lock was taken; a missing or damaged file empties the
    // state and sets the first-run flag.
    bool LoadDirSyncState();
    // pResult, when given, receives the write's result (0 when nothing failed).
    bool SaveDirSyncState(VLResult* pResult = nullptr);
    std::string GetDirSyncHost();
    bool SetDirSyncHost(const std::string& sHost);
    std::string GetDirSyncCookie();
    bool SetDirSyncCookie(const std::string& sCookie);
    std::int64_t GetDirSyncTimestamp();
    bool SetDirSyncTimestamp(std::int64_t nTimeStamp);
    bool IsDirSyncFirstRun();
    // The DirSync thread leaves 1st Run mode once a poll's cookie is saved.
    bool ClearDirSyncFirstRun();
    // The first-start mark (state/dirsync_first_poll.dat, synced): written as
    // a start enters 1st Run mode or has to report every object, it outlives
    // a stop until that start's full poll is saved and the replica built after
    // it is saved too. A start that finds it reports every object it reads.
    bool MarkFirstPollStarted();
    // The mark is there and no full poll of this process has been saved since.
    bool WasFirstPollCutShort();
    // This start's first poll reads every object and reports each as a change:
    // a start in 1st Run mode (the engine has not seen the objects as the
    // first cookie finds them: a change made before it would reach no group),
    // an earlier start left its mark, or the replica is to be built from the
    // directory while the cookie is past changes the replica never saw (a
    // built replica would already hold them). Once per process.
    bool IsFullReportDue(bool b1stRun);
    // Removes the mark: the first start is over. False when it stays.
    bool ClearFirstPollStarted();
    // The full poll's state is saved (the DirSync thread). The mark stays: the
    // first start ends once a poll whose search began with the replica built
    // has its state saved, and the polls before it report their rows (the
    // build may have taken in a change they bring).
    bool NoteFullPollSaved();
    // The builds and partial rebuilds of the replica begun and ended in this
    // process: odd while one runs (the processor counts on at each begin and
    // end). The DirSync thread reports the rows of a poll a build may have
    // overtaken.
    std::uint64_t GetReplicaBuildTurn() const { return m_nReplicaBuildTurn.load(); }
    void NextReplicaBuildTurn() { ++m_nReplicaBuildTurn; }
    // A build's turn: begun with the scope, ended with it.
    class ReplicaBuildTurn {
    public:
        explicit ReplicaBuildTurn(EventGlobals& g) : m_g(g) { m_g.NextReplicaBuildTurn(); }
        ~ReplicaBuildTurn() { m_g.NextReplicaBuildTurn(); }
        ReplicaBuildTurn(const ReplicaBuildTurn&) = delete;
        ReplicaBuildTurn& operator=(const ReplicaBuildTurn&) = delete;

    private:
        EventGlobals& m_g;
    };
    // The rows a poll made change-notify entries of while its cookie is not
    // saved yet (state/dirsync_poll.dat, synced): the cookie the poll started
    // from and a digest of each row. The note is written before the entries of
    // its rows, so a row may name the number of its last entry, which is then
    // not known to be queued; 0 once it is. A poll from that cookie again
    // (after a kill, a failed poll) passes over the rows whose entries were
    // queued. While the note is there the change-notify numbering does not
    // start again, so that the numbers it names keep their meaning. Load:
    // false when there is none or it does not read.
    struct UnsavedPollRow {
        std::string sDigest;
        std::uint64_t nSequence = 0;
    };
    bool LoadUnsavedPoll(std::string& sCookie, std::vector<UnsavedPollRow>& xRows);
    bool SaveUnsavedPoll(const std::string& sCookie, const std::vector<UnsavedPollRow>& xRows);
    // Adds the rows of a batch to the note saved (durably): a poll's note
    // costs time in proportion to its rows. False when it is not appended; the
    // note is then to be saved whole.
    bool AppendUnsavedPoll(const std::vector<UnsavedPollRow>& xRows);
    // Removed durably once the cookie is saved; true when it is gone.
    bool ClearUnsavedPoll();
    // A note may be there (one was found, loaded or written and not removed since).
    bool HasUnsavedPollNote() const { return m_bUnsavedPollNoted.load(); }
    // The change-notify entry of that number was queued: it is in the queue,
    // retired, or the mark covers it (and it is not a number handed out whose
    // entry never came).
    bool WasChangeNotifyQueued(std::uint64_t nSequence);

    // --- Replica data (replica/replica.dat) ------------------------------------
    // False for a missing, damaged or foreign file (its domain must equal the
    // one derived from the server FDN exactly); the rebuild flag then stays set.
    bool LoadReplicaData();
    bool SaveReplicaData();
    // The filter the replica was last built or rebuilt for (replica/filter.dat):
    // a change of the configuration's filter is rebuilt for until it is
    // written, also across a stop. False when the file is missing or damaged.
    bool LoadReplicaFilter(EventMonitorFilter& xFilter);
    // Written and synced; false when it cannot be.
    bool SaveReplicaFilter(const EventMonitorFilter& xFilter);
    bool SetReplicaDomainFDN();
    std::string GetReplicaDomainFDN();
    std::uint32_t GetReplicaVersion();
    // Raises the version (only upwards: false when it is already that high).
    bool SetReplicaVersion(std::uint32_t nVersion);
    bool GetReplicaIsUsingSymLinks();
    bool SetReplicaIsUsingSymLinks(bool bUsing);
    bool GetReplicaSymLinksNeedFixed();
    bool GetReplicaRebuildRequired();
    // Sets the rebuild flag (stored as "IsRebuildRequired"), as it is named.
    bool SetReplicaUpgradeRequired(bool bRequired);
    bool GetReplicaUpgradeRequired();

    // --- Replica structure and naming links ---------------------------------------
    // Symbolic links are always available on Linux.
    static bool GetReplicaCanUseSymLinks();
    // Folders of the stored version present; marks (never runs) an upgrade
    // and repairs the naming links when "replica.dat" asks for it.
    bool ValidateReplicaStructure();
    bool DeleteReplicaStructure();
    // An empty replica of the current version, marked for rebuilding.
    bool InitializeReplicaStructure();
    // Runs the marked upgrade chain up to the current version.
    bool UpgradeReplica(ds::VLDSContext& xDSContext);
    bool UpgradeReplicaFromV1ToV2();
    bool UpgradeReplicaFromV2(ds::VLDSContext& xDSContext);
    bool UpgradeReplicaFromV3();
    bool UpgradeReplicaFromV4();
    bool ConvertReplicaFilesToSymLinks();
    bool FixReplicaSymLinks();

    // --- Directory context and status -------------------------------------------
    bool HasDSContext();
    // A context that shares the proxy's security context when there is one.
    ds::VLDSContext GetDSContext();
    // The same, with the generation of the context it copies.
    ds::VLDSContext GetDSContext(std::uint64_t& nGeneration);
    // Whether a thread drops its copy of the proxy's context and takes up the
    // current one: a salt stamped after the thread's last salt handling (which
    // then becomes now), or a context replaced since the copy was taken (a new
    // salt stamped no later than that handling: the engine restarted within
    // the second).
    bool IsProxyIdentityRenewed(std::int64_t& nSaltHandled, ds::VLDSContext& xCopy,
                                std::uint64_t nCopyGeneration);
    // Drops the proxy logon and its cached directory objects.
    bool ReleaseDSContext();
    // -1 when the lock cannot be taken.
    std::int64_t GetMonitorStatus();
    // Checks the proxy account of the salt state in the domain, on this
    // server (repairing this server's part) and in its logon token, and logs
    // it on into the directory context; the context holds the identity
    // exactly when every check passed (ev_proxy_auth.cpp).
    VLResult AuthenticateProxy();

    // --- Change-notify queue ------------------------------------------------------
    // The next number (then increased); all ones when the queue lock is unusable.
    std::uint64_t GetNextChangeNotifySequence();
    // Writes the entry's file, then appends a copy.
    bool AddEntryToTailOfChangeNotifyQ(const ChangeNotifyEntry& xEntry);
    // A copy of the head with the later entries for the same object merged
    // into it (up to and including the first tombstone).
    bool GetEntryAtHeadOfChangeNotifyQ(ChangeNotifyEntry& xEntry);
    // The same, and the highest sequence number the copy covers (the head's
    // or a merged entry's).
    bool GetEntryAtHeadOfChangeNotifyQ(ChangeNotifyEntry& xEntry, std::uint64_t& nLastCovered);
    // The live objects (GUIDs) of up to nCount entries from the head, and the
    // highest sequence number among them; false when the queue is empty.
    bool PeekChangeNotifyQ(std::size_t nCount, std::vector<VLStringWCHAR>& xGUIDs, std::uint64_t& nLast);
    // Copies of up to nCount entries after the head, in order, as long as
    // each is the only entry of its object in the queue (none to merge, no
    // earlier change of it waiting); false when there are none.
    bool PeekLoneChangeNotifyEntries(std::size_t nCount, std::vector<ChangeNotifyEntry>& xEntries);
    // Whether an entry of the object is queued (not counting the retired).
    bool IsObjectInChangeNotifyQ(const VLStringWCHAR& sGUID);
    bool SetChangeNotifySequenceHighWater(std::uint64_t nSequence);
    std::uint64_t GetChangeNotifySequenceHighWater();
    bool RemoveEntryAtHeadOfChangeNotifyQ();
    // The head without merging: its sequence number and GUID; false when the
    // queue is empty.
    bool PeekHeadOfChangeNotifyQ(std::uint64_t& nSequence, VLStringWCHAR& sGUID);
    // The processor's batch: the head leaves the queue at once (its sequence
    // number in nSequence), its file stays until RemoveRetiredChangeNotifyQ,
    // called once the batch is durable and the mark written. Retired entries
    // still count in the queue's size.
    bool RetireEntryAtHeadOfChangeNotifyQ(std::uint64_t& nSequence);
    // Removes the retired entries' files outside the queue lock; their
    // numbers stay retired (counted in the size, holding the numbering back)
    // until the files are gone. False at the first file that stays (it and
    // the later ones stay retired).
    bool RemoveRetiredChangeNotifyQ();
    // Test seam: called, outside the queue lock, after each retired file is
    // removed (n: its number). Set only while no thread removes them.
    std::function<void(std::uint64_t n)> m_fnRetiredChangeNotifyRemoved;
    // Test seam: called once the queue's folder is synced for a restart of
    // the numbering, before the mark goes to 0.
    std::function<void()> m_fnChangeNotifyFolderSynced;
    // Start-up: rebuilds the queue from its folder; refuses a second load.
    // With nothing queued the numbering restarts (mark 0), the pending change
    // journal removed first.
    bool LoadChangeNotifyQFromCache();
    // Shutdown: writes the mark and any missing entry files.
    bool SaveChangeNotifyQToCache(bool bClearQueue);
    bool PurgeChangeNotifyQAndCache();
    bool LoadChangeNotifySequenceHighWaterFromCache();
    bool SaveChangeNotifySequenceHighWaterToCache();
    std::size_t GetChangeNotifyQueueSize();
    // The queued entries that taking heads, peeking after them and the
    // look-ups by number have looked at so far: what they cost, which must
    // not grow with the entries waiting behind them.
    std::uint64_t GetChangeNotifyQueueVisits();

    // --- Event-record queue and the authorization gate ------------------------------
    std::uint64_t GetNextEventRecordSequence();
    // File, then queue; in state 2 (unauthorized) true without doing anything.
    bool AddEntryToTailOfEventRecordQ(const EventRecordEntry& xEntry);
    // The records of one change: every file, then the entries under one
    // lock; nAdded of them (a prefix) are queued when a file write fails.
    bool AddEntriesToTailOfEventRecordQ(const std::vector<EventRecordEntry>& xEntries, std::size_t& nAdded);
    // Records a change queued before a kill: each that is neither queued nor
    // covered by the mark gets its file again and its place by number, and
    // the numbering goes on after it.
    bool RestoreEventRecords(const std::vector<EventRecordEntry>& xEntries);
    // Copies of up to nCount entries from the head; false when none.
    bool GetEntriesAtHeadOfEventRecordQ(std::vector<EventRecordEntry>& xEntries, std::uint32_t nCount);
    // Removes up to nCount head entries that the mark covers (sequence at or
    // below it); their files are retired, left to RemoveRetiredEventRecordFiles.
    // False for a count of 0; nRemoved 0 with true when nothing was covered
    // (purged meanwhile).
    bool RemoveEntriesAtHeadOfEventRecordQ(std::uint32_t nCount, std::uint32_t& nRemoved);
    // Removes the files of retired entries that the mark on disk covers,
    // oldest first; false at the first file that stays (it and the later ones
    // are kept for the next call). A retired file outlives a crash harmlessly:
    // the start-up load removes what the mark covers and sends the rest again.
    bool RemoveRetiredEventRecordFiles();
    std::size_t GetRetiredEventRecordFileCount();
    // Sets the mark and writes it durably.
    bool SetEventRecordSequenceHighWater(std::uint64_t nSequence);
    // Sets the mark in memory only: the file may lag behind it. A mark lost in
    // a crash only sends acknowledged records again (their files stay until a
    // mark on disk covers them), which the engine drops by their key.
    bool AdvanceEventRecordSequenceHighWater(std::uint64_t nSequence);
    // The mark in memory is ahead of the mark on disk.
    bool IsEventRecordSequenceHighWaterLagging();
    std::uint64_t GetEventRecordSequenceHighWater();
    // Start-up: a damaged, foreign or misnamed file fails the load and stays.
    bool LoadEventRecordQFromCache();
    // Shutdown: mark and missing files written, the queue emptied in memory.
    bool SaveEventRecordQToCache();
    // Deletes every queued entry with its file and raises the mark to the
    // last purged number; the numbering goes on.
    bool PurgeEventRecordQAndCache();
    bool LoadEventRecordSequenceHighWaterFromCache();
    // Writes the mark in memory durably; pResult, when given, receives the
    // write's result (0 when nothing failed).
    bool SaveEventRecordSequenceHighWaterToCache(VLResult* pResult = nullptr);
    std::size_t GetEventRecordQueueSize();
    std::int32_t GetAuthorizationState();
    // Entering state 2 purges the queue (its result).
    bool SetAuthorizationState(std::int32_t eState);
    std::uint32_t GetEventRecordBatchSize();
    bool SetEventRecordBatchSize(std::uint32_t nSize);

    // --- Wake-up signals (registered by the workers, not owned) -----------------
    bool SetEventMonitorSignal(CSignal* pSignal);
    bool SetEventProcessorSignal(CSignal* pSignal);
    bool SetEventSenderSignal(CSignal* pSignal);
    bool SetEventHeartbeatSignal(CSignal* pSignal);
    // A worker's binding: releases the one it held (clearing its signal
    // there), takes a kind-1 reference on pxNew and publishes the signal.
    static bool RebindWorker(EventGlobals*& pxBound, EventGlobals* pxNew,
                             bool (EventGlobals::*pfnSetSignal)(CSignal*), CSignal* pxSignal);
    bool WakeupEventMonitor();
    bool WakeupEventProcessor();
    bool WakeupEventSender();
    bool WakeupEventHeartbeat();
    // How many wake-ups the sender and the heartbeat were asked, counted
    // before the signal is set: a Set that finds the thread busy is dropped,
    // but a thread that reads the count before it looks for work and waits
    // only while it is unchanged misses none.
    std::uint64_t GetEventSenderWakeups() const { return m_nEventSenderWakeups.load(); }
    std::uint64_t GetEventHeartbeatWakeups() const { return m_nEventHeartbeatWakeups.load(); }

    // Members that the mainline, the watchdog and the heartbeat read and write
    // directly under the globals lock (no accessors).
    bool m_bTerminating = false;
    std::int32_t m_nServerPlatform = 0;
    VLStringWCHAR m_sNetBIOSName;
    VLStringWCHAR m_sFileVersion;
    VLStringWCHAR m_sOSVersion;
    VLStringWCHAR m_sDomainFDN;
    VLStringWCHAR m_sServerFDN;
    VLStringWCHAR m_sServerGUID;
    std::int32_t m_eAuthorizationState = kAuthorizationUnknown;
    std::uint32_t m_nEventRecordBatchSize = 0;
    std::int64_t m_nMonitorStatus = 0;
    VLStringListW m_lstIncompleteData;

    EventConfig m_xConfig;
    VLLogHandle m_xLogHandle;

private:
    VLStringWCHAR CopyText(const VLStringWCHAR& sMember);
    VLStringWCHAR DataSubPath(const char16_t* pszName);
    VLStringWCHAR JoinIfSet(const VLStringWCHAR& sFolder, const char16_t* pszName);
    bool WakeUp(CSignal* EventGlobals::*pMember);
    // Syncs the change-notify folder, so that the removals of its entry files
    // are durable before the mark goes to 0; false (logged) when it cannot.
    bool SyncChangeNotifyFolder(const char16_t* pszCaller);
    bool SetSignal(CSignal*& pMember, CSignal* pSignal);
    // The numbering starts again at 1 once the queue is empty and no number
    // handed out is still on its way in; under the queue lock.
    bool RestartChangeNotifyNumbering();
    // Removes leftovers of interrupted atomic writes in one folder.
    bool RemoveTemporaryFiles(const VLStringWCHAR& sFolder);
    // A queued file that no high-water mark covers (the mark file is gone):
    // what the monitor had accepted is not destroyed but moved into one
    // dated folder of the cache per load (sAside: empty until made).
    bool SetAsideQueueFile(const VLStringWCHAR& sFile, VLStringWCHAR& sAside, const char16_t* pszContext);
    bool IsTerminating();
    // The five replica folders present; the failure logged with the prefix.
    bool CheckReplicaFolders(const char16_t* pszPrefix);
    // Naming-link conversion and repair share one walk over the four folders.
    bool ConvertNamingLinks(const char16_t* pszPrefix, bool bRepair);
    // Shared end of an upgrade step: raise the version, save, log.
    bool FinishUpgradeStep(const char16_t* pszPrefix, bool bOk, std::uint32_t nVersion);
    template <class Fn>
    bool ForEachEntry(const char16_t* pszPrefix, Fn fn);
    template <class... A>
    void LogWith(VLLogLevel nLevel, const char16_t* pszPrefix, const char16_t* pszText, const A&... args) {
        m_xLogHandle.Log(nLevel, VLStringWCHAR(pszPrefix) + pszText, args...);
    }
    // A fresh security context for the directory context, under its own lock.
    void RenewDSSecurityContext();
    // One log entry per setup-wizard trace line, as "AuthenticateProxy - line".
    void LogTrace(VLLogLevel nLevel, const std::vector<VLStringWCHAR>& xTrace);

    bool m_bQueueLocksReady = false;
    VLStringWCHAR m_sConfigPathSpec;
    VLStringWCHAR m_sProgramPathSpec;
    VLStringWCHAR m_sInstanceName;

    ChangeNotifyQueue m_xChangeNotifyQ{kChangeNotifyFilePrefix};
    EntryQueue<EventRecordEntry> m_xEventRecordQ{kEventRecordFilePrefix};
    std::vector<std::uint64_t> m_xRetiredChangeNotify;  // files that go with the next commit
    std::uint64_t m_nChangeNotifyVisits = 0;            // under the queue's lock
    // Sequences of acknowledged entries whose files are still on disk.
    std::deque<std::uint64_t> m_xRetiredEventRecords;
    // The event-record mark as last written (under the queue's lock): only
    // the files it covers are removed.
    std::uint64_t m_nEventRecordDurableMark = kNoSequence;
    // Numbers handed out whose entries are not queued yet.
    std::set<std::uint64_t> m_setOutstandingChangeNotify;
    // The unsaved poll's note is there: the numbering goes on.
    std::atomic<bool> m_bUnsavedPollNoted{false};
    std::atomic<std::uint64_t> m_nReplicaBuildTurn{0};

    VLSaltState m_xSaltState;
    VLStringWCHAR m_sEventRecordCacheFileWildCardMask;
    VLStringWCHAR m_sChangeNotifyCacheFileWildCardMask;

    std::string m_sDirSyncHost;  // ISO-8859-1
    std::string m_xDirSyncCookie;
    std::int64_t m_nDirSyncTimestamp = 0;
    bool m_bDirSyncFirstRun = false;
    bool m_bDirSyncStateChanged = false;
    bool m_bFullPollSaved = false;  // since this process started

    std::uint32_t m_nReplicaVersion = 0;
    std::string m_sReplicaDomainFDN;  // UTF-8
    bool m_bReplicaIsUsingSymLinks = false;
    bool m_bReplicaSymLinksNeedFixed = false;
    bool m_bReplicaDataChanged = false;
    bool m_bReplicaUpgradeRequired = false;
    bool m_bReplicaRebuildRequired = false;

    CSignal* m_pxEventMonitorSignal = nullptr;
    CSignal* m_pxEventProcessorSignal = nullptr;
    CSignal* m_pxEventSenderSignal = nullptr;
    CSignal* m_pxEventHeartbeatSignal = nullptr;
    std::atomic<std::uint64_t> m_nEventSenderWakeups{0};
    std::atomic<std::uint64_t> m_nEventHeartbeatWakeups{0};

    VLXMLMessageSignature m_xSignature;
    ds::VLDSContext m_xDSContext;
    std::uint64_t m_nDSContextGeneration = 0;
};

}  // namespace vl::qv::event_monitor
