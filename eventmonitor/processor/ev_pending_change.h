// The pending change record: what the event records of one CNE are made
// from, kept in a signed file of the state folder from before the replica
// entry is saved until every record of the CNE is queued. An entry saved
// ahead of its records would otherwise hide the change from every later
// pass: a crash, a failed reload or a lost record in between loses the
// records for good. A pass of the same CNE (same sequence and GUID) queues
// the pending records first; a record may come twice, none is lost.
//
// File: the 32-character signature, the XML declaration, CR LF, then one
// ENTRY element (type 3) with the CNE's sequence and GUID and one CHANGE
// element per pass whose records are still outstanding, oldest first.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/core/vl_string.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_xml_signature.h"

namespace vl::qv::event_monitor {

inline constexpr std::uint32_t kPendingChangeEntryType = 3;
inline constexpr std::uint32_t kPendingChangeEntryVersion = 1;

// The findings of one pass that the event step reads, by kind; the tables
// in ev_pending_change.cpp name each slot's ProcessorRun member and tag.
struct PendingChange {
    static constexpr std::size_t kFlags = 16;
    static constexpr std::size_t kSets = 6;
    static constexpr std::size_t kTexts = 8;
    static constexpr std::size_t kNumbers = 5;

    std::array<bool, kFlags> abFlags{};
    std::array<EventNameSet, kSets> axSets;
    std::array<VLStringWCHAR, kTexts> asTexts;
    std::array<std::uint32_t, kNumbers> anNumbers{};
    EventNameSet xHints;  // the CNE's attribute hints

    bool operator==(const PendingChange&) const = default;
    std::string SaveToXML() const;
    // False for a CHANGE text that lacks an element or holds a bad value.
    bool LoadFromXML(const std::string& sChange);
};

struct PendingChangeRecord {
    std::uint64_t m_nSequence = 0;
    VLStringWCHAR m_sGUID;
    std::vector<PendingChange> m_xChanges;

    bool operator==(const PendingChangeRecord&) const = default;
    // Signs and replaces the file atomically.
    bool SaveToFile(const VLXMLMessageSignature& xSignature, const VLStringWCHAR& sFileSpec) const;
    // Missing, damaged or unsigned: false, the record cleared.
    bool LoadFromFile(const VLXMLMessageSignature& xSignature, const VLStringWCHAR& sFileSpec);
    std::string SaveToXML() const;
    bool LoadFromXML(const std::string& sXML);
};

// The pending change journal: the file of the pending change records of a
// processor batch. The primary thread makes the files of many CNEs durable
// with one sync; until then a CNE's findings must survive its entry, so each
// record is appended here and synced before the entry is saved (one sync for
// the CNEs evaluated together)
// (an in-place append to a preallocated file: a data sync, no file system
// commit). Once a CNE's records are queued it is marked done (not synced);
// the journal goes as a whole once the batch's files are durable. A start
// that finds the change-notify queue empty removes the file before the
// queue's numbering restarts (EventGlobals::LoadChangeNotifyQFromCache).
//
// After a kill the page cache survives, so the done marks of this boot are
// believed: a CNE marked done needs nothing more. After a restart of the
// machine only synced bytes are known to be there: every record of the file
// is pending again (its records may come twice, none is lost).
//
// File: frames, each "QVPJ", a kind ('B' boot, 'F' findings, 'D' done, 'R'
// done with the records queued), the
// payload's length in 8 hex digits, the 32-character signature of kind and
// payload, then the payload; the first frame names the boot. Reading stops at
// the first frame that is short, unsigned or damaged (the zeros of the
// preallocation end it). A file without the frames is the older single
// pending change record, read as one record of an unknown boot.
class PendingChangeJournal {
public:
    // sBoot: the boot the journal writes and believes (this machine's).
    explicit PendingChangeJournal(std::string sBoot = CurrentBoot()) : m_sBoot(std::move(sBoot)) {}
    // Reads what an earlier run left at the path (nothing when missing); the
    // file itself is made with the first append. False when the file is
    // there but cannot be read.
    bool Open(const VLXMLMessageSignature& xSignature, const std::string& sPath);
    void Close();

    // The latest findings of the CNE that are not marked done; nullptr when
    // there are none.
    const PendingChangeRecord* Find(std::uint64_t nSequence, const VLStringWCHAR& sGUID) const;
    // Marked done by a run of this boot that did not empty the journal: its
    // records and entry are written, the CNE can only be retired.
    bool WasDoneBefore(std::uint64_t nSequence, const VLStringWCHAR& sGUID) const;
    // Durable when true; with bSync false written only, made durable by the
    // next Sync (a batch of CNEs shares one sync before their entries are
    // saved).
    bool Append(const PendingChangeRecord& xRecord, bool bSync = true);
    bool Sync();
    // Not synced: believed only within this boot.
    bool MarkDone(std::uint64_t nSequence, const VLStringWCHAR& sGUID);
    // The CNE's records (sequence, record), written before their queue files:
    // a CNE whose records are here is done, and a start of this boot
    // completes the files the records lack instead of making them again.
    bool MarkQueued(std::uint64_t nSequence, const VLStringWCHAR& sGUID,
                    const std::vector<std::pair<std::uint64_t, std::string>>& xRecords);
    // The records MarkQueued wrote for a CNE done before (empty for none).
    std::vector<std::pair<std::uint64_t, std::string>> QueuedBefore(std::uint64_t nSequence,
                                                                    const VLStringWCHAR& sGUID) const;
    // Everything the CNEs marked done needed is durable: the file goes, or
    // keeps only the findings of CNEs not done (rewritten and synced).
    bool Clear();
    bool IsEmpty() const { return m_nEnd == 0 && !m_bRewrite; }

    // This machine's boot: the kernel's boot id, "" when it cannot be read.
    static std::string CurrentBoot();

private:
    using Key = std::pair<std::uint64_t, VLStringWCHAR>;
    bool WriteFrame(char cKind, const std::string& sPayload, bool bSync);
    bool SyncData(bool bMetadata);
    bool Create();

    const std::string m_sBoot;
    VLXMLMessageSignature m_xSignature;
    std::string m_sPath;
    int m_fd = -1;
    std::uint64_t m_nEnd = 0;        // where the next frame goes; 0: no file of this run yet
    std::uint64_t m_nAllocated = 0;  // the preallocated size
    bool m_bGrown = false;           // grown by a write not synced yet
    bool m_bRewrite = false;         // a sync failed: what is held goes into a new file
    std::map<Key, PendingChangeRecord> m_xPending;
    // Marked done by a run of this boot; kept (and carried) until the journal
    // is emptied, since only the commit makes what they guard durable.
    std::map<Key, PendingChangeRecord> m_xDoneBefore;
    std::map<Key, std::vector<std::pair<std::uint64_t, std::string>>> m_xQueuedBefore;
};

}  // namespace vl::qv::event_monitor
