// The second stage of a pass: the object's replica entry brought in line
// with what the directory said. It loads the entry, creates it for a new
// object, marks it deleted, discards it for a re-animated object, deals with
// a damaged file, records every difference (the values the links and the
// event records are made from), saves the entry and reads it back.
#include "common/core/vl_time.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ext/vl_fs_names.h"
#include "common/fs/vl_fs_objects.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/processor/ev_processor.h"

namespace vl::qv::event_monitor {

namespace {

// Comparison used for names where letter case carries no meaning: "ann" against "ANN" is no
// difference, so the entry keeps the spelling it already has.
bool DiffersNoCase(const VLStringWCHAR& a, const VLStringWCHAR& b) {
    return CompareWStringNoCase(a, b) != 0;
}

VLStringWCHAR ParentFDN(const VLStringWCHAR& sFDN) {
    VLStringWCHAR s;
    ds_ad::GetParentFDN(s, sFDN);
    return s;
}

VLStringWCHAR NameOf(const VLStringWCHAR& sFDN) {
    VLStringWCHAR s;
    ds_ad::GetNameFromFDN(s, sFDN);
    return s;
}

// One direction of a set difference. Callers run it twice with the arguments swapped: read {m2,
// m3} against stored {m1} gives {m2, m3} as added, and the swapped call gives {m1} as removed.
EventNameSet Minus(const EventNameSet& a, const EventNameSet& b) {
    EventNameSet x;
    for (const VLStringWCHAR& s : a) {
        if (b.find(s) == b.end()) x.insert(s);
    }
    return x;
}

// A deleted object's FDN before its deletion: the directory layer gives it
// as the former leaf RDN below lastKnownParent. A child deleted with its
// container has lastKnownParent moved to the container's tombstone
// ("\0ADEL:" in its RDN); the entry's own FDN is then the one it had.
VLStringWCHAR LastKnownFDN(const ds::VLDSObjectInfo& i, const PartialReplicaEntry& e) {
    // Without a last known parent the object's present FDN is all there is to go by.
    const VLStringWCHAR s = i.GetLastKnownParent().empty() ? i.GetFDN() : i.GetLastKnownParent();
    // Only the parent part is searched, because a tombstone's own RDN holds the same mark.
    // "CN=Ann\0ADEL:...,CN=Deleted Objects,..." therefore does not count as lying under a
    // tombstone, while a child of such a container does.
    const bool bUnderTombstone = UpperCasedWString(ParentFDN(s)).find(u"\\0ADEL:") != VLStringWCHAR::npos;
    // An entry without a stored FDN has nothing better to offer, so the directory's form is used
    // even below a tombstone.
    return bUnderTombstone && !e.m_sFDN.empty() ? e.m_sFDN : s;
}

// The members the CNE's row reported changed that the comparison shows no
// change for: the replica never saw a change the engine made itself (a member
// it put back, taken out again within one poll). Each is reported the way the
// directory shows it now; the replica entry stays as the comparison left it.
void ReportChangedMembers(ProcessorRun& xRun) {
    // Runs after the comparison has filled the added and removed sets. It leaves bPREChanged
    // alone, so a finding made only here does not cause the entry to be saved.
    for (const VLStringWCHAR& sGUID : xRun.xChangedMemberGUIDs) {
        // Present membership decides the direction: a reported GUID among the members read counts
        // as added, any other as removed.
        if (xRun.xDirectMemberGUIDs.count(sGUID) != 0) {
            // The insertion result is false for a member the comparison already found. Its flags
            // are set by then, and the set keeps it once.
            if (xRun.xMembersAdded.insert(sGUID).second) xRun.bAttributeChange = xRun.bMembersAdded = true;
        } else if (xRun.xMembersRemoved.insert(sGUID).second) {
            xRun.bAttributeChange = xRun.bMembersRemoved = true;
        }
    }
}

}  // namespace

// Runs the stage under the lock for this GUID. Loading, comparing and saving have to stay under
// one hold of it: a writer of the same entry let in between would have its change overwritten by
// the save.
void EventProcessor::UpdateReplicaEntry(ProcessorRun& xRun) {
    std::lock_guard<std::mutex> xEntryLock(EntryLock(xRun.xCNE.m_sGUID));
    PrepareReplicaEntry(xRun, true);
    // Several outcomes of the preparation leave nothing to write, and they all show as
    // bSavePending still being false.
    if (xRun.bSavePending) SaveEntry(xRun);
}

// Does everything up to the save and leaves the verdict in bSavePending. A follower run that meets
// something it must not handle gets bNotPlain and stops before the pending changes are written.
// The caller holds the entry's lock, as UpdateReplicaEntry does.
void EventProcessor::PrepareReplicaEntry(ProcessorRun& xRun, bool bSyncJournal) {
    ChangeNotifyEntry& c = xRun.xCNE;
    xRun.sEntryFileSpec = EntryFileOf(c.m_sGUID);
    // Cleared first, so that each early return below means "do not save", whatever an earlier pass
    // left here.
    xRun.bSavePending = false;
    // Whether the entry file exists separates an update from a creation. A deletion or purge
    // without a file has nothing to work on and ends with bOK untouched, which makes it a finished
    // pass and not a failed one.
    if (fs::FileExists(xRun.sEntryFileSpec)) {
        LoadExistingEntry(xRun);
    } else if (xRun.bFollower) {
        xRun.bNotPlain = true;  // a creation: its links and primary group touch other files
        return;
    } else if (c.m_bIsTombstone) {
        m_xLogHandle.LogWarning(
            u"EP:  Encountered a CNE for a deleted object, but there isn't an entry for it in the Partial "
            u"Replica, "
            u"CNE Sequence # = %llu, GUID = \"%ls\".  The object may have been created & immediately deleted "
            u"before it could be added to the Partial Replica.",
            c.m_nSequence, c.m_sGUID);
        return;
    } else if (c.m_bPurgePRE) {
        return;
    } else {
        CreateEntry(xRun);
    }
    // The load or the creation may have settled the pass already. Going on would be wrong above
    // all after a failed manager look-up in CreateEntry: bPREChanged is set by then, and a
    // half-filled group entry would be saved.
    if (!xRun.bOK || xRun.bNoWork || xRun.bSkip || xRun.bRestart || xRun.bNotPlain) return;
    // Asked after the comparison, when the run holds its findings. The entry file is still
    // untouched here, so the change can be left to the object's own pass.
    if (xRun.bFollower && !xRun.IsPlain()) {
        xRun.bNotPlain = true;
        return;
    }
    // An unchanged object costs no write: neither a pending change record nor a new entry file.
    if (!xRun.bPREChanged) return;
    // Findings equal to the last pending ones are that same change found
    // again: its entry was not saved before a stop (between the journal's
    // sync and the save). Its records come once, from these findings.
    if (!xRun.xPendingChanges.empty() && xRun.xPendingChanges.back() == xRun.Findings()) {
        // Dropping the older copy leaves the present findings as the single source of this
        // change's records.
        xRun.xPendingChanges.pop_back();
    }
    // What the records will be made from goes to the state folder first:
    // once the entry is saved, no later comparison finds this change again.
    if (!xRun.bNoEvents && !c.m_bIsNoEvent && xRun.FindingsMakeRecords() &&
        !WritePendingChanges(xRun, bSyncJournal)) {
        // The entry file still holds the old values at this point, so a later pass finds the same
        // difference again. bNoWork together with a false bOK makes the frame wait before it
        // retries.
        xRun.bOK = false;
        xRun.bNoWork = true;
        return;
    }
    xRun.bSavePending = true;
}

// Sorts an existing entry by what the CNE says and what the entry says. A purge comes first, then
// a deletion already recorded, a new deletion, a live object with a deleted entry, and last the
// ordinary update. Purge, new deletion and update go on to CompareEntry; the other cases return
// before it.
void EventProcessor::LoadExistingEntry(ProcessorRun& xRun) {
    ChangeNotifyEntry& c = xRun.xCNE;
    PartialReplicaEntry& e = xRun.xEntry;
    m_xLogHandle.LogVerbose(
        u"EP:  Loading Partial Replica Entry from file, CNE Sequence # = %llu, GUID = \"%ls\", FDN = "
        u"\"%ls\", file "
        u"= \"%ls\".",
        c.m_nSequence, c.m_sGUID, xRun.xObjectInfo.GetFDN(), xRun.sEntryFileSpec);
    // The result is looked at twice: a follower hands a damaged file back untouched, while an
    // ordinary run goes on to remove it.
    const bool bLoaded = e.LoadFromFile(xRun.sEntryFileSpec);
    if (xRun.bFollower && (!bLoaded || e.m_bIsDeleted || c.m_bPurgePRE || c.m_bIsTombstone)) {
        // Left to its own pass: each of these removes or rewrites files.
        xRun.bNotPlain = true;
        return;
    }
    if (!bLoaded) {
        HandleDamagedEntry(xRun);
        return;
    }
    m_xLogHandle.LogSuccess(
        u"EP:  Evaluating & updating Partial Replica Entry, CNE Sequence # = %llu, GUID = \"%ls\", FDN = "
        u"\"%ls\", "
        u"Class = \"%ls\".",
        c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass);
    if (c.m_bPurgePRE) {
        // Treated as a change so that the entry passes through the save. bPurgePRE stays set in
        // the run for the naming links stage, after which the file is gone.
        xRun.bPurgePRE = e.m_bIsDeleted = xRun.bPREChanged = true;
    } else if (c.m_bIsTombstone && e.m_bIsDeleted) {
        // Set before FinishDeletedEntry is called, because that method takes it back when its save
        // fails. The other order would turn a failed pass into an ignored one.
        xRun.bSkip = true;
        xRun.bPREChanged = xRun.bNewPRE = false;
        if (!FinishDeletedEntry(xRun)) return;
        m_xLogHandle.LogWarning(
            u"EP:  Encountered a CNE for a deleted object, but the Partial Replica Entry is already marked "
            u"as "
            u"deleted, CNE Sequence # = %llu, GUID = \"%ls\", FDN = \"%ls\", Class = \"%ls\".  This CNE will "
            u"be "
            u"ignored.",
            c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass);
        return;
    } else if (c.m_bIsTombstone) {
        // bObjectDeleted switches CompareEntry to recording former values even where nothing
        // differs.
        xRun.bObjectDeleted = true;
        // With no usable directory information CompareEntry returns at once, so the last known FDN
        // has to be taken from the entry here. The other names stay in the entry as they were.
        if (!IsValidInfo(xRun.xObjectInfo)) {
            xRun.bDeletedWithoutInfo = true;
            e.m_sLastKnownFDN = e.m_sFDN;
        }
        // Copies for the later steps, taken before the entry changes. The group type needs this
        // most: CompareEntry overwrites the stored one with whatever the tombstone shows, for
        // instance 0x80000004 with an unset value.
        xRun.xFormerManagedObjects = e.m_setManagedObjects;
        xRun.xFormerGroups = e.m_setGroups;
        xRun.nFormerGroupType = e.m_nGroupType;
        e.m_bIsDeleted = true;
        // This zero lasts, since CompareEntry leaves the primary group of a deleted object alone.
        e.m_nPrimaryGroupID = 0;
        xRun.bPREChanged = true;
    } else if (e.m_bIsDeleted) {
        m_xLogHandle.LogWarning(
            u"EP:  Encountered a CNE for a current object, but the Partial Replica Entry is marked as "
            u"deleted, CNE "
            u"Sequence # = %llu, GUID = \"%ls\", FDN = \"%ls\", Class = \"%ls\".  Re-animation of a deleted "
            u"object "
            u"has occurred.",
            c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass);
        e.Clear();
        // Outlives the reset between passes, so the following pass, which finds no file and
        // creates the entry, still knows that the object came back.
        xRun.bReAnimate = true;
        const VLResult r = fs::RemoveFile(xRun.sEntryFileSpec, kRemoveResettingSecurity);
        // A failed removal matters only when the file is still there. If it has gone by other
        // means, the restart can go ahead.
        if (!Succeeded(r) && fs::FileExists(xRun.sEntryFileSpec)) {
            m_xLogHandle.LogError(
                u"EP:  Failed to delete the stale Partial Replica Entry file \"%ls\" for a re-animated "
                u"tombstone.",
                xRun.sEntryFileSpec);
            // Restarting at once would meet the same file again: wait instead.
            xRun.bOK = false;
            xRun.bNoWork = true;
            return;
        }
        // The same CNE is taken again. With the file gone that pass reaches CreateEntry, and the
        // object is handled as a new one.
        xRun.bRestart = true;
        return;
    }
    CompareEntry(xRun);
}

// A stop after a deleted object's entry was saved, before its membership
// links were removed, leaves those links behind; the deletion's records are
// already safe, so only the links are removed here.
bool EventProcessor::FinishDeletedEntry(ProcessorRun& xRun) {
    PartialReplicaEntry& e = xRun.xEntry;
    // Nothing left over is the usual case and counts as success. Groups and managed objects are
    // looked at too, though only the members and managers need a delta below.
    if (e.m_setDirectMembers.empty() && e.m_setManagers.empty() && e.m_setGroups.empty() &&
        e.m_setManagedObjects.empty())
        return true;
    const ChangeNotifyEntry& c = xRun.xCNE;
    m_xLogHandle.LogWarning(
        u"EP:  The Partial Replica Entry of a deleted object still has membership links, CNE Sequence # = "
        u"%llu, GUID = \"%ls\", FDN = \"%ls\".  Finishing their removal.",
        c.m_nSequence, c.m_sGUID, e.m_sFDN);
    // The removal deltas, second for members and fourth for managers, must be set before the sets
    // are cleared, because they are filled from those sets.
    e.SetSecondMembershipDelta(e.m_setDirectMembers);
    e.SetFourthMembershipDelta(e.m_setManagers);
    e.m_setDirectMembers.clear();
    e.m_setManagers.clear();
    if (e.m_nVersion < kPartialReplicaEntryVersion) e.UpgradeToCurrentVersion();
    if (e.SaveToFile(xRun.sEntryFileSpec)) return true;
    xRun.bOK = false;
    xRun.bNoWork = true;
    // Takes back the caller's bSkip: the links are still there, so the pass has to count as failed
    // and be tried again.
    xRun.bSkip = false;
    m_xLogHandle.LogError(
        u"EP:  Failed to remove the membership links of a deleted object, CNE Sequence # = %llu, GUID = "
        u"\"%ls\", file = \"%ls\".",
        c.m_nSequence, c.m_sGUID, xRun.sEntryFileSpec);
    return false;
}

// Success is judged by the file's absence, not by the result of the removal, so a file that had
// already vanished counts as removed.
bool EventProcessor::RemoveEntryFile(ProcessorRun& xRun) {
    fs::RemoveFile(xRun.sEntryFileSpec, kRemoveResettingSecurity);
    if (!fs::FileExists(xRun.sEntryFileSpec)) return true;
    // A file that stays would bring the same pass back at once, for ever.
    xRun.bOK = false;
    xRun.bNoWork = true;
    return false;
}

// Decides what an unreadable entry file means for the CNE. A tombstone is ignored without an
// event; for a live object the file is removed and the pass fails, so that the next one creates
// the entry afresh.
void EventProcessor::HandleDamagedEntry(ProcessorRun& xRun) {
    ChangeNotifyEntry& c = xRun.xCNE;
    // Drops whatever a partial load may have left, so that no later step compares with it.
    xRun.xEntry.Clear();
    m_xLogHandle.LogError(
        u"EP:  Failed to load Partial Replica Entry from file, CNE Sequence # = %llu, GUID = \"%ls\", FDN = "
        u"\"%ls\", "
        u"file = \"%ls\".",
        c.m_nSequence, c.m_sGUID, xRun.xObjectInfo.GetFDN(), xRun.sEntryFileSpec);
    // A deleted object needs no new entry, and the former names an event would carry were in the
    // damaged file.
    if (c.m_bIsTombstone) {
        m_xLogHandle.LogWarning(
            u"EP:  Partial Replica Entry file \"%ls\" is corrupted.  The file will be deleted and "
            u"[tombstone] CNE "
            u"will be ignored.",
            xRun.sEntryFileSpec);
        // On failure RemoveEntryFile has already marked the run as failed and waiting. Skipping
        // the CNE as well would leave the damaged file behind for good.
        if (!RemoveEntryFile(xRun)) return;
        c.m_bIsNoEvent = true;
        xRun.bSkip = true;
        xRun.bPREChanged = xRun.bNewPRE = false;
        return;
    }
    std::uint64_t nSize = 0, nOnDisk = 0;
    const VLResult r = fs::GetFSObjSize(false, xRun.sEntryFileSpec, nSize, nOnDisk);
    // Both conditions are needed: when the size cannot be read, nSize is still its initial 0, and
    // the file must then count as corrupted, not as empty.
    if (Succeeded(r) && nSize == 0) {
        m_xLogHandle.LogWarning(
            u"EP:  Partial Replica Entry file \"%ls\" is zero bytes in length.  The file will be deleted and "
            u"CNE "
            u"will be processed as a new object and will generate a create object event.",
            xRun.sEntryFileSpec);
    } else {
        m_xLogHandle.LogWarning(
            u"EP:  Partial Replica Entry file \"%ls\" is corrupted.  The file will be deleted and CNE will "
            u"be "
            u"processed as new object but won't generate a create object event.",
            xRun.sEntryFileSpec);
        // Set on the CNE and not on the run's findings, so it is still in force when the next pass
        // creates the entry.
        c.m_bIsNoEvent = true;
    }
    // The result is not needed, as the pass fails either way. If the file stayed, bNoWork is now
    // set as well and the frame waits instead of returning at once.
    RemoveEntryFile(xRun);
    // A failed pass: the next one finds no file and makes a new entry.
    xRun.bOK = false;
}

// Compares field by field. Each difference that gets reported leaves its values in the run and its
// flag set, and the entry takes over the directory's value. bPREChanged alone means "must be
// saved"; the other flags say what to report, so a field may be stored without being reported.
void EventProcessor::CompareEntry(ProcessorRun& xRun) {
    PartialReplicaEntry& e = xRun.xEntry;
    const ds::VLDSObjectInfo& i = xRun.xObjectInfo;
    // A purge or a deletion may come without directory information. Comparing with empty values
    // would report every name as changed and wipe it from the entry.
    if (!IsValidInfo(i)) return;
    const std::uint32_t eType = xRun.xCNE.m_eObjectType;
    const bool bDeleted = xRun.bObjectDeleted;

    // FDN, without case: parent and leaf value decide the flags; a change of
    // letter case alone is not stored.
    const VLStringWCHAR sNew = bDeleted ? LastKnownFDN(i, e) : i.GetFDN();
    if (DiffersNoCase(e.m_sFDN, sNew)) {
        // Both flags are worked out before the stored FDN is replaced. From "CN=Anne,OU=Staff,..."
        // to "CN=Ann,OU=Sales,..." the parent and the leaf differ, so the object is both moved and
        // renamed.
        xRun.bMoved = DiffersNoCase(ParentFDN(e.m_sFDN), ParentFDN(sNew));
        xRun.bRenamed = DiffersNoCase(NameOf(e.m_sFDN), NameOf(sNew));
        xRun.sFormerFDN = e.m_sFDN;
        xRun.sNewFDN = sNew;
        // For a deletion sNew is the former FDN and not the tombstone's. It is kept as the last
        // known one, while the FDN field below takes the present place among the deleted objects.
        if (bDeleted) e.m_sLastKnownFDN = sNew;
        e.m_sFDN = i.GetFDN();
        xRun.bPREChanged = true;
    } else if (bDeleted) {
        // The ordinary deletion: the name was already right, so neither moved nor renamed is set,
        // but the former FDN is still handed on for the links and the records.
        xRun.sFormerFDN = e.m_sFDN;
        e.m_sLastKnownFDN = e.m_sFDN;
        e.m_sFDN = i.GetFDN();
        xRun.bPREChanged = true;
    }

    if (eType == kUser || eType == kGroup || eType == kComputer) {
        if (DiffersNoCase(e.m_sSAMAccountName, i.GetSAMAccountName())) {
            // A changed account name counts as a rename even when the FDN stayed the same.
            xRun.bRenamed = true;
            xRun.sNewSAMAccountName = i.GetSAMAccountName();
            xRun.sFormerSAMAccountName = e.m_sSAMAccountName;
            e.m_sSAMAccountName = i.GetSAMAccountName();
            xRun.bPREChanged = true;
        } else if (bDeleted) {
            // Without a difference the former name would stay empty in the run, and a deletion
            // needs it to find the link to remove.
            xRun.sFormerSAMAccountName = e.m_sSAMAccountName;
        }
        if (e.m_nSAMAccountType != i.GetSAMAccountType()) {
            // Stored without a reporting flag: this value alone leads to a save but sets no
            // attribute change.
            e.m_nSAMAccountType = i.GetSAMAccountType();
            xRun.bPREChanged = true;
        }
        // Compared exactly, unlike the names above.
        if (e.m_sSID != i.GetObjectSid()) {
            xRun.bAttributeChange = xRun.bSIDChanged = true;
            xRun.sNewSID = i.GetObjectSid();
            xRun.sFormerSID = e.m_sSID;
            e.m_sSID = i.GetObjectSid();
            xRun.bPREChanged = true;
        } else if (bDeleted) {
            xRun.sFormerSID = e.m_sSID;
        }
        if (e.m_setSIDHistory != xRun.xSIDHistory) {
            xRun.bAttributeChange = xRun.bSIDHistoryChanged = true;
            e.m_setSIDHistory = xRun.xSIDHistory;
            xRun.bPREChanged = true;
        }
    }
    // Saved without a reporting flag, and left out for a deletion so that the zero set by
    // LoadExistingEntry is not replaced.
    if ((eType == kUser || eType == kComputer) && !bDeleted && e.m_nPrimaryGroupID != xRun.nPrimaryGroupID) {
        e.m_nPrimaryGroupID = xRun.nPrimaryGroupID;
        xRun.bPREChanged = true;
    }
    if ((eType == kUser || eType == kComputer) && e.m_nUserAccountControl != i.GetUserAccountControl()) {
        xRun.bAttributeChange = xRun.bUACChanged = true;
        // The old value is taken before the entry is overwritten. 512 stored and 514 read gives
        // 512 as old and 514 as new.
        xRun.nOldUAC = e.m_nUserAccountControl;
        xRun.nNewUAC = i.GetUserAccountControl();
        e.m_nUserAccountControl = i.GetUserAccountControl();
        xRun.bPREChanged = true;
    }
    if (eType == kUser) {
        if (bDeleted) {
            // A deletion clears the UPN whatever the tombstone shows. The former value moves to
            // the run, from where its link can still be found.
            xRun.sFormerUPN = e.m_sUPN;
            e.m_sUPN.clear();
            xRun.bPREChanged = true;
        } else if (DiffersNoCase(e.m_sUPN, i.GetUserPrincipalName())) {
            xRun.bRenamed = true;
            xRun.sNewUPN = i.GetUserPrincipalName();
            xRun.sFormerUPN = e.m_sUPN;
            e.m_sUPN = i.GetUserPrincipalName();
            xRun.bPREChanged = true;
        }
    }
    if (eType == kGroup) {
        if (e.m_nGroupType != i.GetGroupType()) {
            xRun.bAttributeChange = xRun.bGroupTypeChanged = true;
            xRun.nOldGroupType = e.m_nGroupType;
            xRun.nNewGroupType = i.GetGroupType();
            e.m_nGroupType = i.GetGroupType();
            xRun.bPREChanged = true;
        }
        // A deleted group loses all managers and members at once. No delta is set on the entry
        // here, unlike in the live branch.
        if (bDeleted) {
            // Whole sets handed on; the save empties the folders.
            if (!e.m_setManagers.empty()) {
                xRun.bAttributeChange = xRun.bManagersRemoved = true;
                xRun.xManagersRemoved = e.m_setManagers;
                e.m_setManagers.clear();
                xRun.bPREChanged = true;
            }
            if (!e.m_setDirectMembers.empty()) {
                xRun.bAttributeChange = xRun.bMembersRemoved = true;
                xRun.xMembersRemoved = e.m_setDirectMembers;
                e.m_setDirectMembers.clear();
                xRun.bPREChanged = true;
            }
        } else {
            if (xRun.xManagerGUIDs != e.m_setManagers) {
                // Worked out while the entry still holds the old managers; once the set is
                // replaced below, both differences would be empty. The third delta takes added
                // managers and the fourth removed ones.
                xRun.xManagersAdded = Minus(xRun.xManagerGUIDs, e.m_setManagers);
                if (!xRun.xManagersAdded.empty()) {
                    xRun.bAttributeChange = xRun.bManagersAdded = true;
                    e.SetThirdMembershipDelta(xRun.xManagersAdded);
                }
                xRun.xManagersRemoved = Minus(e.m_setManagers, xRun.xManagerGUIDs);
                if (!xRun.xManagersRemoved.empty()) {
                    xRun.bAttributeChange = xRun.bManagersRemoved = true;
                    e.SetFourthMembershipDelta(xRun.xManagersRemoved);
                }
                e.m_setManagers = xRun.xManagerGUIDs;
                xRun.bPREChanged = true;
            }
            if (xRun.xDirectMemberGUIDs != e.m_setDirectMembers) {
                // The same for members, with the first delta for added and the second for removed.
                // Stored {m1} and read {m2, m3} gives two added, one removed.
                xRun.xMembersAdded = Minus(xRun.xDirectMemberGUIDs, e.m_setDirectMembers);
                if (!xRun.xMembersAdded.empty()) {
                    xRun.bAttributeChange = xRun.bMembersAdded = true;
                    e.SetFirstMembershipDelta(xRun.xMembersAdded);
                }
                xRun.xMembersRemoved = Minus(e.m_setDirectMembers, xRun.xDirectMemberGUIDs);
                if (!xRun.xMembersRemoved.empty()) {
                    xRun.bAttributeChange = xRun.bMembersRemoved = true;
                    e.SetSecondMembershipDelta(xRun.xMembersRemoved);
                }
                e.m_setDirectMembers = xRun.xDirectMemberGUIDs;
                xRun.bPREChanged = true;
            }
            ReportChangedMembers(xRun);
        }
    }
    // Touched only for a real change, so that the time by itself never makes an entry differ.
    if (xRun.bPREChanged) e.m_nModifyTS = GetTime();
}

// Fills a new entry from the directory's answer. For a group, initial managers and members are
// reported as added. It can fail only at the manager look-up, and then leaves the entry incomplete
// with bNoWork set, which keeps PrepareReplicaEntry from saving it.
void EventProcessor::CreateEntry(ProcessorRun& xRun) {
    const ChangeNotifyEntry& c = xRun.xCNE;
    PartialReplicaEntry& e = xRun.xEntry;
    const ds::VLDSObjectInfo& i = xRun.xObjectInfo;
    m_xLogHandle.LogSuccess(
        u"EP:  Creating a new Partial Replica Entry, CNE Sequence # = %llu, GUID = \"%ls\", FDN = \"%ls\", "
        u"Class = "
        u"\"%ls\".",
        c.m_nSequence, c.m_sGUID, i.GetFDN(), i.GetObjectClass());
    xRun.bObjectCreated = xRun.bNewPRE = xRun.bPREChanged = true;
    // Set by hand, since this entry did not come from a file.
    e.m_bLoaded = true;
    e.m_eObjectType = static_cast<ds::ds_object_class>(c.m_eObjectType);
    e.m_bIsDeleted = false;
    e.m_nCreateTS = e.m_nModifyTS = GetTime();
    e.m_sGUID = i.GetObjectGUID();
    e.m_sClass = i.GetObjectClass();
    e.m_sFDN = i.GetFDN();
    e.m_nWhenCreated = static_cast<std::int64_t>(i.GetWhenCreated());
    const std::uint32_t eType = c.m_eObjectType;
    if (eType == kUser || eType == kGroup || eType == kComputer) {
        e.m_sSAMAccountName = i.GetSAMAccountName();
        e.m_nSAMAccountType = i.GetSAMAccountType();
        e.m_sSID = i.GetObjectSid();
        e.m_setSIDHistory = xRun.xSIDHistory;
    }
    if (eType == kUser || eType == kComputer) {
        e.m_nPrimaryGroupID = xRun.nPrimaryGroupID;
        e.m_nUserAccountControl = i.GetUserAccountControl();
    }
    if (eType == kUser) e.m_sUPN = i.GetUserPrincipalName();
    // The rest concerns managers and members, which only groups have here.
    if (eType != kGroup) return;
    e.m_nGroupType = i.GetGroupType();
    const VLStringListW xManagedBy = i.GetManagedBy();
    if (!xManagedBy.empty()) {
        ds::VLDSObjectInfo xManager;
        // The directory gives the manager as a name while the entry stores GUIDs, so it has to be
        // looked up. Only the first value is used.
        const VLResult r = ds::GetObjectInfo(xRun.xDSContext, PathOf(xManagedBy.front()), xManager,
                                             ds::ds_object_info_field_object_guid);
        // A manager that no longer exists leaves the group without one and the creation goes on.
        // Other failures end the pass, because the missing manager would otherwise be stored as
        // fact.
        if (r == VLR_SUCCESS) {
            xRun.bAttributeChange = xRun.bManagersAdded = true;
            xRun.xManagersAdded.insert(xManager.GetObjectGUID());
            e.m_setManagers.insert(xManager.GetObjectGUID());
        } else if (r != VLR_DS_OBJECT_NOT_FOUND) {
            xRun.bOK = false;
            xRun.bNoWork = true;
            m_xLogHandle.LogError(
                u"EP:  Failed to obtain the group's manager [GUID], Result = %d, CNE Sequence # = %llu, GUID "
                u"= "
                u"\"%ls\", FDN = \"%ls\", Manager FDN = \"%ls\".",
                r, c.m_nSequence, c.m_sGUID, i.GetFDN(), xManagedBy.front());
            return;
        }
    }
    if (!xRun.xDirectMemberGUIDs.empty()) {
        xRun.bAttributeChange = xRun.bMembersAdded = true;
        // A new entry has no earlier state, so the whole set is the addition and no delta is set.
        xRun.xMembersAdded = e.m_setDirectMembers = xRun.xDirectMemberGUIDs;
    }
    // Can still add removals for a new group: a member reported changed but no longer present was
    // put in and taken out before the entry existed.
    ReportChangedMembers(xRun);
}

// Writes the entry, with retries, and loads it again from the file. A failure at either step marks
// the pass as failed and waiting.
void EventProcessor::SaveEntry(ProcessorRun& xRun) {
    const ChangeNotifyEntry& c = xRun.xCNE;
    PartialReplicaEntry& e = xRun.xEntry;
    // Taken before the write, so the processing time logged below runs from intake to here and
    // leaves out the write itself.
    xRun.nSaveTime = GetTime();
    const bool bNew = xRun.bNewPRE;
    m_xLogHandle.LogSuccess(
        bNew ? u"EP:  Saving newly created Partial Replica Entry, CNE Sequence # = %llu, GUID = "
               u"\"%ls\", FDN = \"%ls\", Class = \"%ls\", file = \"%ls\"..."
             : u"EP:  Saving updated Partial Replica Entry, CNE Sequence # = %llu, GUID = \"%ls\", "
               u"FDN = \"%ls\", Class = \"%ls\", file = \"%ls\"...",
        c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, xRun.sEntryFileSpec);
    // An entry of an older layout took no delta: it is written in the current
    // layout with its membership folders whole.
    if (e.m_nVersion < kPartialReplicaEntryVersion) e.UpgradeToCurrentVersion();
    // The attempt is handed over as a function so that RetryWrite can repeat it. Anything other
    // than kWritten counts as failure.
    if (RetryWrite(xRun, u"the Partial Replica Entry \"" + xRun.sEntryFileSpec + u"\"", [&] {
            return StoreWriteResult(e.SaveToFile(xRun.sEntryFileSpec));
        }) != WriteOutcome::kWritten) {
        xRun.bOK = false;
        xRun.bNoWork = true;
        m_xLogHandle.LogError(
            bNew ? u"EP:  Failed to save newly created Partial Replica Entry, CNE Sequence # = "
                   u"%llu, GUID = \"%ls\", FDN = \"%ls\", Class = \"%ls\", file = \"%ls\"."
                 : u"EP:  Failed to save updated Partial Replica Entry, CNE Sequence # = %llu, "
                   u"GUID = \"%ls\", FDN = \"%ls\", Class = \"%ls\", file = \"%ls\".",
            c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, xRun.sEntryFileSpec);
        return;
    }
    m_xLogHandle.Log(
        xRun.bPrimary ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_SUCCESS,
        bNew ? u"EP:  Saved newly created Partial Replica Entry, CNE Sequence # = %llu, GUID = \"%ls\", "
               u"FDN = \"%ls\", Class = \"%ls\", file = \"%ls\", PRE processing time = %llu seconds."
             : u"EP:  Saved updated Partial Replica Entry, CNE Sequence # = %llu, GUID = \"%ls\", FDN = "
               u"\"%ls\", Class = \"%ls\", file = \"%ls\", PRE processing time = %llu seconds.",
        c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, xRun.sEntryFileSpec,
        static_cast<std::uint64_t>(xRun.nSaveTime - xRun.nIntakeTime));
    if (xRun.bPrimary) ProcessorTestPoint("entry-saved", c.m_nSequence);
    // The naming links stage works with this entry next, so it gets what the file really holds and
    // not what was meant to be written.
    if (!e.LoadFromFile(xRun.sEntryFileSpec)) {
        xRun.bOK = false;
        xRun.bNoWork = true;
        m_xLogHandle.LogError(
            u"EP:  Failed to reload Partial Replica Entry from file after saving to file, CNE Sequence # = "
            u"%llu, "
            u"GUID = \"%ls\", FDN = \"%ls\", file = \"%ls\".",
            c.m_nSequence, c.m_sGUID, xRun.xObjectInfo.GetFDN(), xRun.sEntryFileSpec);
    }
}

}  // namespace vl::qv::event_monitor
