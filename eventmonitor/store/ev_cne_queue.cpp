// The change-notify queue: change detector to event processor. Every queued
// entry is also a signed file in "cache/cne", written before it is queued
// and removed when it leaves the queue, so a restart loses nothing; the
// high-water mark in "state" says up to which number the processor has
// finished, and files at or below it are stale.
#include <algorithm>

#include "common/core/vl_time.h"
#include "common/ext/vl_fs_copy.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/store/ev_helpers.h"

namespace vl::qv::event_monitor {

std::uint64_t EventGlobals::GetNextChangeNotifySequence() {
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return kNoSequence;
    const std::uint64_t n = m_xChangeNotifyQ.m_nNext++;
    m_setOutstandingChangeNotify.insert(n);
    return n;
}

bool EventGlobals::AddEntryToTailOfChangeNotifyQ(const ChangeNotifyEntry& xEntry) {
    return m_xChangeNotifyQ.Append(GetCacheCNEPathSpec(), xEntry,
                                   [&] { m_setOutstandingChangeNotify.erase(xEntry.m_nSequence); });
}

bool EventGlobals::GetEntryAtHeadOfChangeNotifyQ(ChangeNotifyEntry& xEntry) {
    std::uint64_t nLastCovered = 0;
    return GetEntryAtHeadOfChangeNotifyQ(xEntry, nLastCovered);
}

bool EventGlobals::PeekChangeNotifyQ(std::size_t nCount, std::vector<VLStringWCHAR>& xGUIDs,
                                     std::uint64_t& nLast) {
    xGUIDs.clear();
    nLast = 0;
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered() || m_xChangeNotifyQ.m_xEntries.empty()) return false;
    for (std::size_t i = 0; i < m_xChangeNotifyQ.m_xEntries.size() && i < nCount; ++i) {
        const ChangeNotifyEntry& x = m_xChangeNotifyQ.m_xEntries[i];
        nLast = std::max(nLast, x.m_nSequence);
        if (!x.m_bIsTombstone && !x.m_bPurgePRE) xGUIDs.push_back(x.m_sGUID);
    }
    return true;
}

bool EventGlobals::PeekLoneChangeNotifyEntries(std::size_t nCount, std::vector<ChangeNotifyEntry>& xEntries) {
    xEntries.clear();
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    const auto& xQueue = m_xChangeNotifyQ.m_xEntries;
    for (std::size_t i = 1; i < xQueue.size() && xEntries.size() < nCount; ++i) {
        ++m_nChangeNotifyVisits;
        if (m_xChangeNotifyQ.EntriesOf(xQueue[i].m_sGUID).size() != 1) break;
        xEntries.push_back(xQueue[i]);
    }
    return !xEntries.empty();
}

bool EventGlobals::IsObjectInChangeNotifyQ(const VLStringWCHAR& sGUID) {
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    return !m_xChangeNotifyQ.EntriesOf(sGUID).empty();
}

bool EventGlobals::GetEntryAtHeadOfChangeNotifyQ(ChangeNotifyEntry& xEntry, std::uint64_t& nLastCovered) {
    xEntry.Clear();
    nLastCovered = 0;
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered() || m_xChangeNotifyQ.m_xEntries.empty()) return false;
    ChangeNotifyEntry xCombined = m_xChangeNotifyQ.m_xEntries.front();
    nLastCovered = xCombined.m_nSequence;
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    if (sFolder.empty()) return false;

    // Later changes of the same object are folded into the head, up to and
    // including its deletion; entries of other objects keep their places. A
    // deleted head takes its object's later entries only up to its next
    // deletion: a crash after a merge saved the combined head leaves the
    // merged entries (any number, the last of them a deletion) queued once
    // more, and that deletion must not be processed a second time. A later
    // change with no deletion after it is a re-animation and keeps its place.
    // The index names the object's later entries; their positions follow
    // from their numbers.
    const std::vector<std::uint64_t>& xLater = m_xChangeNotifyQ.EntriesOf(xCombined.m_sGUID);
    std::vector<std::size_t> xRedundant;
    bool bTombstoneTaken = false;
    std::size_t nFrom = 1;
    for (std::size_t k = 1; k < xLater.size() && !bTombstoneTaken; ++k) {
        const std::size_t i =
            m_xChangeNotifyQ.PositionOf(xCombined.m_sGUID, xLater[k], nFrom, m_nChangeNotifyVisits);
        if (i == ChangeNotifyQueue::npos) break;  // not reached: the index holds what the queue holds
        xRedundant.push_back(i);
        nFrom = i + 1;
        bTombstoneTaken = m_xChangeNotifyQ.m_xEntries[i].m_bIsTombstone;
    }
    if (xCombined.m_bIsTombstone && !bTombstoneTaken) xRedundant.clear();
    for (const std::size_t i : xRedundant) {
        const ChangeNotifyEntry& x = m_xChangeNotifyQ.m_xEntries[i];
        nLastCovered = std::max(nLastCovered, x.m_nSequence);
        xCombined.m_setAttributeHints.insert(x.m_setAttributeHints.begin(), x.m_setAttributeHints.end());
        xCombined.m_setChangedMembers.insert(x.m_setChangedMembers.begin(), x.m_setChangedMembers.end());
        if (!x.m_bIsNoEvent) xCombined.m_bIsNoEvent = false;
        if (x.m_bIsTombstone) {
            xCombined.m_bIsTombstone = true;
            xCombined.m_bIsNoEvent = false;
        }
        m_xLogHandle.Log(
            VL_LOG_LEVEL_INFORMATIONAL,
            u"EventGlobals::GetEntryAtHeadOfChangeNotifyQ() - Eliminating redundant CNE, Current CNE # = "
            u"%llu, Redundant CNE # = %llu, Object GUID = \"%ls\", Is Deleted = %u.",
            xCombined.m_nSequence, x.m_nSequence, xCombined.m_sGUID,
            static_cast<std::uint32_t>(xCombined.m_bIsTombstone ? 1 : 0));
    }
    if (xRedundant.empty()) {
        xEntry = xCombined;
        return true;
    }

    // The combined entry reaches the head's file before any merged file goes:
    // a crash in between leaves changes that are repeated, never lost.
    const VLStringWCHAR sHeadFile =
        MakeEntryFileSpec(sFolder, kChangeNotifyFilePrefix, xCombined.m_nSequence);
    if (!xCombined.SaveToFile(sHeadFile)) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"EventGlobals::GetEntryAtHeadOfChangeNotifyQ() - Called xEntry.SaveToFile(L\"%ls\", true, "
            u"true), bResult = false.  {Saving Combined CNE}",
            sHeadFile);
        return false;
    }
    m_xChangeNotifyQ.m_xEntries.front() = xCombined;

    std::size_t nRemoved = 0;
    bool bResult = true;
    for (const std::size_t i : xRedundant) {
        const VLStringWCHAR sFile =
            MakeEntryFileSpec(sFolder, kChangeNotifyFilePrefix, m_xChangeNotifyQ.m_xEntries[i].m_nSequence);
        if (IsStoreFileThere(sFile)) {
            const VLResult r = fs::RemoveFile(fs::DefaultFSContext(), sFile, kRemoveOrdinary);
            if (VLFailed(r)) {
                m_xLogHandle.Log(
                    VL_LOG_LEVEL_ERROR,
                    u"EventGlobals::GetEntryAtHeadOfChangeNotifyQ() - Called RemoveFile(..., L\"%ls\"), "
                    u"Result = %d.  {Removing Redundant CNE}",
                    sFile, r);
                bResult = false;
                break;
            }
        }
        ++nRemoved;
    }
    // Drop the entries whose files are gone.
    m_xChangeNotifyQ.EraseMerged(xRedundant, nRemoved);
    if (bResult) xEntry = xCombined;
    return bResult;
}

bool EventGlobals::SetChangeNotifySequenceHighWater(std::uint64_t nSequence) {
    return m_xChangeNotifyQ.SetMark(GetChangeNotifySequenceHighWaterFileSpec(), nSequence);
}

std::uint64_t EventGlobals::GetChangeNotifySequenceHighWater() {
    return m_xChangeNotifyQ.GetMark();
}

std::size_t EventGlobals::GetChangeNotifyQueueSize() {
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return 0;
    return m_xChangeNotifyQ.m_xEntries.size() + m_xRetiredChangeNotify.size();
}

std::uint64_t EventGlobals::GetChangeNotifyQueueVisits() {
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return 0;
    return m_nChangeNotifyVisits;
}

bool EventGlobals::LoadChangeNotifySequenceHighWaterFromCache() {
    return m_xChangeNotifyQ.LoadMark(GetChangeNotifySequenceHighWaterFileSpec());
}

bool EventGlobals::SaveChangeNotifySequenceHighWaterToCache() {
    return m_xChangeNotifyQ.SaveMark(GetChangeNotifySequenceHighWaterFileSpec());
}

bool EventGlobals::SyncChangeNotifyFolder(const char16_t* pszCaller) {
    // On a file system that does not order the removals and the mark's
    // write, a power loss would otherwise bring the removed entries back
    // above mark 0, to be processed a second time.
    const VLResult r = SyncStoreFolderEntries(GetCacheCNEPathSpec());
    if (VLFailed(r)) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_WARNING,
            u"EventGlobals::%ls - Failed to sync the Change Notify Queue's folder, Result = %d.  The "
            u"numbering goes on after the high-water mark.",
            pszCaller, r);
        return false;
    }
    if (m_fnChangeNotifyFolderSynced) m_fnChangeNotifyFolderSynced();
    return true;
}

bool EventGlobals::RestartChangeNotifyNumbering() {
    // A number handed out but not yet queued belongs to an entry on its way
    // in: restarting now would number new entries below it, and finishing it
    // would then raise the mark above them, leaving them stale. Where the
    // removals cannot be made durable, the numbering goes on as well.
    // The new numbering starts only once mark 0 is written: an entry numbered
    // anew while a higher mark stays on disk (the write failed, a full disk)
    // would be taken for stale and dropped at the next start.
    if (m_setOutstandingChangeNotify.empty() && !m_bUnsavedPollNoted &&
        SyncChangeNotifyFolder(u"RestartChangeNotifyNumbering()")) {
        if (!WriteMarkFile(GetChangeNotifySequenceHighWaterFileSpec(), kNoSequence, 0)) return false;
        m_xChangeNotifyQ.m_nMark = 0;
        m_xChangeNotifyQ.m_nNext = 1;
        return true;
    }
    return SaveChangeNotifySequenceHighWaterToCache();
}

bool EventGlobals::WasChangeNotifyQueued(std::uint64_t nSequence) {
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered() || m_setOutstandingChangeNotify.count(nSequence) != 0)
        return false;
    const std::uint64_t nMark = m_xChangeNotifyQ.m_nMark;
    if (nMark != kNoSequence && nSequence <= nMark) return true;
    if (m_xChangeNotifyQ.Holds(nSequence, m_nChangeNotifyVisits)) return true;
    return std::find(m_xRetiredChangeNotify.begin(), m_xRetiredChangeNotify.end(), nSequence) !=
           m_xRetiredChangeNotify.end();
}

bool EventGlobals::RemoveEntryAtHeadOfChangeNotifyQ() {
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    if (sFolder.empty()) return false;
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    if (!m_xChangeNotifyQ.m_xEntries.empty()) {
        if (!RemoveEntryFile(sFolder, kChangeNotifyFilePrefix,
                             m_xChangeNotifyQ.m_xEntries.front().m_nSequence))
            return false;
        m_xChangeNotifyQ.PopFront();
    }
    return !m_xChangeNotifyQ.m_xEntries.empty() || !m_xRetiredChangeNotify.empty() ||
           RestartChangeNotifyNumbering();
}

bool EventGlobals::PeekHeadOfChangeNotifyQ(std::uint64_t& nSequence, VLStringWCHAR& sGUID) {
    nSequence = 0;
    sGUID.clear();
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered() || m_xChangeNotifyQ.m_xEntries.empty()) return false;
    nSequence = m_xChangeNotifyQ.m_xEntries.front().m_nSequence;
    sGUID = m_xChangeNotifyQ.m_xEntries.front().m_sGUID;
    return true;
}

bool EventGlobals::RetireEntryAtHeadOfChangeNotifyQ(std::uint64_t& nSequence) {
    nSequence = 0;
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered() || m_xChangeNotifyQ.m_xEntries.empty()) return false;
    nSequence = m_xChangeNotifyQ.m_xEntries.front().m_nSequence;
    m_xRetiredChangeNotify.push_back(nSequence);
    m_xChangeNotifyQ.PopFront();
    return true;
}

bool EventGlobals::RemoveRetiredChangeNotifyQ() {
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    if (sFolder.empty()) return false;
    // The files go outside the queue lock: a batch retires up to a few
    // hundred, and the poll thread must not wait on their unlinks to queue
    // the next changes. Their numbers stay retired until their files are
    // gone, so the numbering cannot restart (and reuse a number, or lower
    // the mark below a file still there) in between.
    std::vector<std::uint64_t> xRetired;
    {
        CCritSecLock xLock(m_xChangeNotifyQ.Lock());
        if (!m_bQueueLocksReady || !xLock.Entered()) return false;
        xRetired = m_xRetiredChangeNotify;
    }
    std::set<std::uint64_t> xGone;
    for (const std::uint64_t nSequence : xRetired) {
        if (!RemoveEntryFile(sFolder, kChangeNotifyFilePrefix, nSequence)) break;
        xGone.insert(nSequence);
        if (m_fnRetiredChangeNotifyRemoved) m_fnRetiredChangeNotifyRemoved(nSequence);
    }
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    std::erase_if(m_xRetiredChangeNotify, [&](std::uint64_t n) { return xGone.count(n) != 0; });
    if (xGone.size() < xRetired.size()) return false;
    return !m_xChangeNotifyQ.m_xEntries.empty() || !m_xRetiredChangeNotify.empty() ||
           RestartChangeNotifyNumbering();
}

bool EventGlobals::PurgeChangeNotifyQAndCache() {
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    if (sFolder.empty()) return false;
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered() || !RemoveRetiredChangeNotifyQ()) return false;
    while (!m_xChangeNotifyQ.m_xEntries.empty()) {
        if (!RemoveEntryFile(sFolder, kChangeNotifyFilePrefix,
                             m_xChangeNotifyQ.m_xEntries.front().m_nSequence))
            return false;
        m_xChangeNotifyQ.PopFront();
    }
    return RestartChangeNotifyNumbering();
}

bool EventGlobals::SaveChangeNotifyQToCache(bool bClearQueue) {
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    bool bSaved = false;
    if (!m_xChangeNotifyQ.SaveToFolder(GetChangeNotifySequenceHighWaterFileSpec(), GetCacheCNEPathSpec(),
                                       bSaved))
        return false;
    if (bSaved && bClearQueue) {
        m_xChangeNotifyQ.Reset();
        m_xRetiredChangeNotify.clear();  // their files stay: processed again, or retired, at the next start
    }
    return true;
}

bool EventGlobals::RemoveTemporaryFiles(const VLStringWCHAR& sFolder) {
    VLStringListW xFiles;
    if (VLFailed(ListStoreFiles(sFolder, u"*.tmp.??????", xFiles))) return false;
    bool bResult = true;
    for (const VLStringWCHAR& sFile : xFiles) {
        const VLResult r = fs::RemoveFile(fs::DefaultFSContext(), sFile, kRemoveOrdinary);
        if (VLFailed(r)) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_WARNING,
                u"EventGlobals::RemoveTemporaryFiles() - Called RemoveFile(L\"%ls\"), Result = %d.", sFile,
                r);
            bResult = false;
        }
    }
    return bResult;
}

bool EventGlobals::SetAsideQueueFile(const VLStringWCHAR& sFile, VLStringWCHAR& sAside,
                                     const char16_t* pszContext) {
    if (sAside.empty()) {
        sAside = fs::CombineFSObjSpec(GetCachePathSpec(),
                                      u"set_aside_" + FormatTimeUTC(GetTime(), u"%Y%m%d_%H%M%S"));
    }
    const VLResult r = MoveStoreFileInto(sFile, sAside);
    if (VLFailed(r)) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_CRITICAL,
            VLStringWCHAR(pszContext) + u" - Called MoveStoreFileInto(L\"%ls\", L\"%ls\"), Result = %d.",
            sFile, sAside, r);
        return false;
    }
    m_xLogHandle.Log(
        VL_LOG_LEVEL_WARNING,
        VLStringWCHAR(pszContext) +
            u" - The queue's high-water mark file is missing: queued file \"%ls\" is kept, moved "
            u"aside into \"%ls\".",
        sFile, sAside);
    return true;
}

bool EventGlobals::LoadChangeNotifyQFromCache() {
    CCritSecLock xLock(m_xChangeNotifyQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    if (!m_xChangeNotifyQ.m_xEntries.empty() || m_xChangeNotifyQ.m_nMark != kNoSequence) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_CRITICAL,
            u"EventGlobals::LoadChangeNotifyQFromCache() - m_xChangeNotifyQ.m_xEntries.size() = %llu, "
            u"m_xChangeNotifyQ.m_nMark = %llu.",
            static_cast<std::uint64_t>(m_xChangeNotifyQ.m_xEntries.size()), m_xChangeNotifyQ.m_nMark);
        return false;
    }
    bool bResult = LoadChangeNotifySequenceHighWaterFromCache();
    if (!bResult) {
        m_xLogHandle.Log(VL_LOG_LEVEL_CRITICAL,
                         u"EventGlobals::LoadChangeNotifyQFromCache() - Called "
                         u"LoadChangeNotifySequenceHighWaterFromCache(), bResult = false.");
    }
    const VLStringWCHAR sCache = GetCachePathSpec();
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    const VLStringWCHAR sMask = GetChangeNotifyCacheFileWildCardMask();
    const struct {
        const VLStringWCHAR& s;
        const char16_t* pszName;
    } xNeeded[] = {{sCache, u"GetCachePathSpec"},
                   {sFolder, u"GetCacheCNEPathSpec"},
                   {sMask, u"GetChangeNotifyCacheFileWildCardMask"}};
    for (const auto& x : xNeeded) {
        if (x.s.empty()) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_CRITICAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Called %ls(), return value was an empty "
                u"string.",
                x.pszName);
            bResult = false;
        }
    }
    if (!bResult) {
        m_xChangeNotifyQ.Reset();
        return false;
    }

    // Leftovers of writes that a crash interrupted; the complete files they
    // were to replace are still in place.
    RemoveTemporaryFiles(sCache);
    RemoveTemporaryFiles(sFolder);
    RemoveTemporaryFiles(GetStatePathSpec());

    // The listing takes every name with the prefix, so that misnamed files
    // are found and removed too; the checks below decide what is queued.
    const VLStringWCHAR sListMask = m_xChangeNotifyQ.ListMask();
    const auto logListFailure = [&](const VLStringWCHAR& sDir, VLResult r) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_CRITICAL,
            u"EventGlobals::LoadChangeNotifyQFromCache() - Called DirList(L\"%ls\", L\"%ls\", ...), "
            u"Result = %d.",
            sDir, sListMask, r);
    };

    // Files of the older layout move into "cne" first.
    using MoveStep = EntryQueue<ChangeNotifyEntry>::MoveStep;
    MoveStep eStep = MoveStep::kList;
    VLStringWCHAR sOld;
    VLResult r = m_xChangeNotifyQ.MoveOldLayoutFiles(sCache, sFolder, eStep, sOld);
    if (VLFailed(r)) {
        if (eStep == MoveStep::kList) {
            logListFailure(sCache, r);
        } else if (eStep == MoveStep::kCopy) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_CRITICAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Called CopySingleFile(L\"%ls\", L\"%ls\", "
                u"...), Result = %d.",
                sOld, fs::CombineFSObjSpec(sFolder, fs::GetFSObjName(sOld)), r);
        } else {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_CRITICAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Called RemoveFile(L\"%ls\", ...), Result = "
                u"%d.",
                sOld, r);
        }
        m_xChangeNotifyQ.Reset();
        return false;
    }

    VLStringListW xFiles;
    r = ListStoreFiles(sFolder, sListMask, xFiles);
    if (VLFailed(r)) {
        logListFailure(sFolder, r);
        m_xChangeNotifyQ.Reset();
        return false;
    }
    const VLXMLMessageSignature xSignature = GetSignature();
    std::uint64_t nLargest = 0;
    bool bQueued = false;
    VLStringWCHAR sAside;
    for (const VLStringWCHAR& sFile : xFiles) {
        const char16_t* pszSkip = nullptr;
        const std::uint64_t nSequence = m_xChangeNotifyQ.SequenceOfFile(sFile, pszSkip);
        bool bKeep = false;
        if (pszSkip != nullptr) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_INFORMATIONAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Skipping processing for CNE cache file "
                u"\"%ls\", %ls.",
                sFile, pszSkip);
        } else if (m_xChangeNotifyQ.m_nMark == kNoSequence) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_INFORMATIONAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Skipping processing for CNE cache file "
                u"\"%ls\", m_xChangeNotifyQ.m_nMark = -1.",
                sFile);
            if (!SetAsideQueueFile(sFile, sAside, u"EventGlobals::LoadChangeNotifyQFromCache()")) {
                m_xChangeNotifyQ.Reset();
                return false;
            }
            continue;
        } else if (nSequence <= m_xChangeNotifyQ.m_nMark) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_WARNING,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Skipping processing for CNE cache file "
                u"\"%ls\", the CNE Sequence # %llu is less than m_xChangeNotifyQ.m_nMark (%llu).",
                sFile, nSequence, m_xChangeNotifyQ.m_nMark);
        } else {
            ChangeNotifyEntry xEntry(xSignature);
            if (xEntry.LoadFromFile(sFile)) {
                m_xChangeNotifyQ.PushBack(xEntry);
                nLargest = std::max(nLargest, nSequence);
                bQueued = true;
                bKeep = true;
            } else {
                m_xLogHandle.Log(
                    VL_LOG_LEVEL_ERROR,
                    u"EventGlobals::LoadChangeNotifyQFromCache() - Skipping processing for CNE cache "
                    u"file \"%ls\", xCNE.LoadFromFile() returned false.",
                    sFile);
            }
        }
        if (bKeep) continue;
        r = fs::RemoveFile(fs::DefaultFSContext(), sFile, kRemoveOrdinary);
        if (VLFailed(r)) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_CRITICAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Called RemoveFile(L\"%ls\"), Result = %d.",
                sFile, r);
            m_xChangeNotifyQ.Reset();
            return false;
        }
    }

    // Nothing left to process: the numbering restarts, as it does when the
    // processor's last removal empties the queue (a kill between that removal
    // and its restart must not leave a state that a clean run never does).
    // The pending change journal then speaks only of finished entries, by
    // numbers that come again: a new entry taken for one that its done marks
    // name would be retired unprocessed. It goes first, and the mark's write
    // syncs its folder; where it cannot go, the numbering goes on as it was.
    const auto dropFinishedJournal = [&] {
        const VLStringWCHAR sJournal = GetPendingChangeFileSpec();
        if (!IsStoreFileThere(sJournal)) return true;
        const VLResult rRemove = fs::RemoveFile(fs::DefaultFSContext(), sJournal, kRemoveOrdinary);
        if (VLSucceeded(rRemove)) return true;
        m_xLogHandle.Log(
            VL_LOG_LEVEL_WARNING,
            u"EventGlobals::LoadChangeNotifyQFromCache() - Called RemoveFile(L\"%ls\"), Result = %d.  "
            u"The numbering goes on after the high-water mark.",
            sJournal, rRemove);
        return false;
    };
    // The note of a poll whose cookie was not saved names entries by their
    // numbers: they keep their meaning until the poll from that cookie read it.
    m_bUnsavedPollNoted = IsStoreFileThere(GetUnsavedPollFileSpec());
    const bool bRestart = !bQueued && !m_bUnsavedPollNoted && dropFinishedJournal() &&
                          SyncChangeNotifyFolder(u"LoadChangeNotifyQFromCache()");
    if ((bRestart || m_xChangeNotifyQ.m_nMark == kNoSequence) && !SetChangeNotifySequenceHighWater(0)) {
        m_xChangeNotifyQ.Reset();
        return false;
    }
    m_xChangeNotifyQ.ContinueNumbering(bQueued, nLargest);
    return true;
}

}  // namespace vl::qv::event_monitor
