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
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return kNoSequence;
    const std::uint64_t n = m_nNextChangeNotifySequence++;
    m_setOutstandingChangeNotify.insert(n);
    return n;
}

bool EventGlobals::AddEntryToTailOfChangeNotifyQ(const ChangeNotifyEntry& xEntry) {
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    if (sFolder.empty() || !m_bQueueLocksReady) return false;
    // The file first: an entry in the queue always has its file.
    if (!xEntry.SaveToFile(MakeEntryFileSpec(sFolder, kChangeNotifyFilePrefix, xEntry.m_nSequence)))
        return false;
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!xLock.Entered()) return false;
    m_xChangeNotifyQueue.push_back(xEntry);
    m_setOutstandingChangeNotify.erase(xEntry.m_nSequence);
    return true;
}

bool EventGlobals::GetEntryAtHeadOfChangeNotifyQ(ChangeNotifyEntry& xEntry) {
    std::uint64_t nLastCovered = 0;
    return GetEntryAtHeadOfChangeNotifyQ(xEntry, nLastCovered);
}

bool EventGlobals::PeekChangeNotifyQ(std::size_t nCount, std::vector<VLStringWCHAR>& xGUIDs,
                                     std::uint64_t& nLast) {
    xGUIDs.clear();
    nLast = 0;
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered() || m_xChangeNotifyQueue.empty()) return false;
    for (std::size_t i = 0; i < m_xChangeNotifyQueue.size() && i < nCount; ++i) {
        const ChangeNotifyEntry& x = m_xChangeNotifyQueue[i];
        nLast = std::max(nLast, x.m_nSequence);
        if (!x.m_bIsTombstone && !x.m_bPurgePRE) xGUIDs.push_back(x.m_sGUID);
    }
    return true;
}

bool EventGlobals::GetEntryAtHeadOfChangeNotifyQ(ChangeNotifyEntry& xEntry, std::uint64_t& nLastCovered) {
    xEntry.Clear();
    nLastCovered = 0;
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered() || m_xChangeNotifyQueue.empty()) return false;
    ChangeNotifyEntry xCombined = m_xChangeNotifyQueue.front();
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
    const bool bHeadIsTombstone = xCombined.m_bIsTombstone;
    std::size_t nTakeUpTo = m_xChangeNotifyQueue.size();
    if (bHeadIsTombstone) {
        nTakeUpTo = 0;
        for (std::size_t i = 1; i < m_xChangeNotifyQueue.size() && nTakeUpTo == 0; ++i) {
            const ChangeNotifyEntry& x = m_xChangeNotifyQueue[i];
            if (x.m_bIsTombstone && CompareWString(x.m_sGUID, xCombined.m_sGUID) == 0) nTakeUpTo = i;
        }
    }
    std::vector<std::size_t> xRedundant;
    for (std::size_t i = 1; i < m_xChangeNotifyQueue.size() && i <= nTakeUpTo; ++i) {
        const ChangeNotifyEntry& x = m_xChangeNotifyQueue[i];
        if (CompareWString(x.m_sGUID, xCombined.m_sGUID) != 0) continue;
        xRedundant.push_back(i);
        nLastCovered = std::max(nLastCovered, x.m_nSequence);
        xCombined.m_setAttributeHints.insert(x.m_setAttributeHints.begin(), x.m_setAttributeHints.end());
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
        if (x.m_bIsTombstone) break;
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
    m_xChangeNotifyQueue.front() = xCombined;

    std::size_t nRemoved = 0;
    bool bResult = true;
    for (const std::size_t i : xRedundant) {
        const VLStringWCHAR sFile =
            MakeEntryFileSpec(sFolder, kChangeNotifyFilePrefix, m_xChangeNotifyQueue[i].m_nSequence);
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
    // Drop the entries whose files are gone, from the back so that the
    // remaining indices stay valid.
    for (std::size_t k = nRemoved; k > 0; --k) {
        m_xChangeNotifyQueue.erase(m_xChangeNotifyQueue.begin() +
                                   static_cast<std::ptrdiff_t>(xRedundant[k - 1]));
    }
    if (bResult) xEntry = xCombined;
    return bResult;
}

bool EventGlobals::SetChangeNotifySequenceHighWater(std::uint64_t nSequence) {
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    m_nChangeNotifySequenceHighWater = nSequence;
    return SaveChangeNotifySequenceHighWaterToCache();
}

std::uint64_t EventGlobals::GetChangeNotifySequenceHighWater() {
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return kNoSequence;
    return m_nChangeNotifySequenceHighWater;
}

std::size_t EventGlobals::GetChangeNotifyQueueSize() {
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return 0;
    return m_xChangeNotifyQueue.size() + m_xRetiredChangeNotify.size();
}

bool EventGlobals::LoadChangeNotifySequenceHighWaterFromCache() {
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    return ReadMarkFile(GetChangeNotifySequenceHighWaterFileSpec(), kNoSequence,
                        m_nChangeNotifySequenceHighWater);
}

bool EventGlobals::SaveChangeNotifySequenceHighWaterToCache() {
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    return WriteMarkFile(GetChangeNotifySequenceHighWaterFileSpec(), kNoSequence,
                         m_nChangeNotifySequenceHighWater);
}

bool EventGlobals::RestartChangeNotifyNumbering() {
    // A number handed out but not yet queued belongs to an entry on its way
    // in: restarting now would number new entries below it, and finishing it
    // would then raise the mark above them, leaving them stale.
    if (m_setOutstandingChangeNotify.empty()) {
        m_nChangeNotifySequenceHighWater = 0;
        m_nNextChangeNotifySequence = 1;
    }
    return SaveChangeNotifySequenceHighWaterToCache();
}

bool EventGlobals::RemoveEntryAtHeadOfChangeNotifyQ() {
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    if (sFolder.empty()) return false;
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    if (!m_xChangeNotifyQueue.empty()) {
        if (!RemoveEntryFile(sFolder, kChangeNotifyFilePrefix, m_xChangeNotifyQueue.front().m_nSequence))
            return false;
        m_xChangeNotifyQueue.pop_front();
    }
    return !m_xChangeNotifyQueue.empty() || !m_xRetiredChangeNotify.empty() || RestartChangeNotifyNumbering();
}

bool EventGlobals::PeekHeadOfChangeNotifyQ(std::uint64_t& nSequence, VLStringWCHAR& sGUID) {
    nSequence = 0;
    sGUID.clear();
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered() || m_xChangeNotifyQueue.empty()) return false;
    nSequence = m_xChangeNotifyQueue.front().m_nSequence;
    sGUID = m_xChangeNotifyQueue.front().m_sGUID;
    return true;
}

bool EventGlobals::RetireEntryAtHeadOfChangeNotifyQ(std::uint64_t& nSequence) {
    nSequence = 0;
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered() || m_xChangeNotifyQueue.empty()) return false;
    nSequence = m_xChangeNotifyQueue.front().m_nSequence;
    m_xRetiredChangeNotify.push_back(nSequence);
    m_xChangeNotifyQueue.pop_front();
    return true;
}

bool EventGlobals::RemoveRetiredChangeNotifyQ() {
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    if (sFolder.empty()) return false;
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    while (!m_xRetiredChangeNotify.empty()) {
        if (!RemoveEntryFile(sFolder, kChangeNotifyFilePrefix, m_xRetiredChangeNotify.back())) return false;
        m_xRetiredChangeNotify.pop_back();
    }
    return !m_xChangeNotifyQueue.empty() || RestartChangeNotifyNumbering();
}

bool EventGlobals::PurgeChangeNotifyQAndCache() {
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    if (sFolder.empty()) return false;
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered() || !RemoveRetiredChangeNotifyQ()) return false;
    while (!m_xChangeNotifyQueue.empty()) {
        if (!RemoveEntryFile(sFolder, kChangeNotifyFilePrefix, m_xChangeNotifyQueue.front().m_nSequence))
            return false;
        m_xChangeNotifyQueue.pop_front();
    }
    return RestartChangeNotifyNumbering();
}

bool EventGlobals::SaveChangeNotifyQToCache(bool bClearQueue) {
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    const bool bMarkSaved = SaveChangeNotifySequenceHighWaterToCache();
    if (m_xChangeNotifyQueue.empty() || m_nChangeNotifySequenceHighWater == kNoSequence) return bMarkSaved;
    if (!bMarkSaved) return false;
    const VLStringWCHAR sFolder = GetCacheCNEPathSpec();
    if (sFolder.empty()) return false;
    if (!WriteMissingEntryFiles(m_xChangeNotifyQueue, sFolder, kChangeNotifyFilePrefix)) return false;
    if (bClearQueue) {
        m_xChangeNotifyQueue.clear();
        m_xRetiredChangeNotify.clear();  // their files stay: processed again, or retired, at the next start
        m_nChangeNotifySequenceHighWater = kNoSequence;
        m_nNextChangeNotifySequence = kNoSequence;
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
        m_xLogHandle.Log(VL_LOG_LEVEL_CRITICAL,
                         VLStringWCHAR(pszContext) + u" - Called MoveStoreFileInto(L\"%ls\", L\"%ls\"), Result = %d.",
                         sFile, sAside, r);
        return false;
    }
    m_xLogHandle.Log(VL_LOG_LEVEL_WARNING,
                     VLStringWCHAR(pszContext) +
                         u" - The queue's high-water mark file is missing: queued file \"%ls\" is kept, moved "
                         u"aside into \"%ls\".",
                     sFile, sAside);
    return true;
}

void EventGlobals::FailChangeNotifyLoad() {
    m_xChangeNotifyQueue.clear();
    m_nChangeNotifySequenceHighWater = kNoSequence;
    m_nNextChangeNotifySequence = kNoSequence;
}

bool EventGlobals::LoadChangeNotifyQFromCache() {
    CCritSecLock xLock(m_xChangeNotifyQLock);
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    if (!m_xChangeNotifyQueue.empty() || m_nChangeNotifySequenceHighWater != kNoSequence) {
        m_xLogHandle.Log(VL_LOG_LEVEL_CRITICAL,
                         u"EventGlobals::LoadChangeNotifyQFromCache() - m_xChangeNotifyQueue.size() = %llu, "
                         u"m_nChangeNotifySequenceHighWater = %llu.",
                         static_cast<std::uint64_t>(m_xChangeNotifyQueue.size()),
                         m_nChangeNotifySequenceHighWater);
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
        FailChangeNotifyLoad();
        return false;
    }

    // Leftovers of writes that a crash interrupted; the complete files they
    // were to replace are still in place.
    RemoveTemporaryFiles(sCache);
    RemoveTemporaryFiles(sFolder);
    RemoveTemporaryFiles(GetStatePathSpec());

    // The listing takes every name with the prefix, so that misnamed files
    // are found and removed too; the checks below decide what is queued.
    const VLStringWCHAR sListMask = VLStringWCHAR(kChangeNotifyFilePrefix) + u"*.dat";
    const auto logListFailure = [&](const VLStringWCHAR& sDir, VLResult r) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_CRITICAL,
            u"EventGlobals::LoadChangeNotifyQFromCache() - Called DirList(L\"%ls\", L\"%ls\", ...), "
            u"Result = %d.",
            sDir, sListMask, r);
    };

    // Files of the older layout move into "cne" first.
    VLStringListW xFiles;
    VLResult r = ListStoreFiles(sCache, sListMask, xFiles);
    if (VLFailed(r)) {
        logListFailure(sCache, r);
        FailChangeNotifyLoad();
        return false;
    }
    for (const VLStringWCHAR& sOld : xFiles) {
        const VLStringWCHAR sNew = fs::CombineFSObjSpec(sFolder, fs::GetFSObjName(sOld));
        r = fs::CopySingleFile(sOld, sNew);
        if (VLFailed(r)) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_CRITICAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Called CopySingleFile(L\"%ls\", L\"%ls\", "
                u"...), Result = %d.",
                sOld, sNew, r);
            FailChangeNotifyLoad();
            return false;
        }
        r = fs::RemoveFile(fs::DefaultFSContext(), sOld, kRemoveResettingSecurity);
        if (VLFailed(r)) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_CRITICAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Called RemoveFile(L\"%ls\", ...), Result = "
                u"%d.",
                sOld, r);
            FailChangeNotifyLoad();
            return false;
        }
    }

    r = ListStoreFiles(sFolder, sListMask, xFiles);
    if (VLFailed(r)) {
        logListFailure(sFolder, r);
        FailChangeNotifyLoad();
        return false;
    }
    const std::size_t nPrefix = VLStringWCHAR(kChangeNotifyFilePrefix).size();
    const VLXMLMessageSignature xSignature = GetSignature();
    std::uint64_t nLargest = 0;
    bool bQueued = false;
    VLStringWCHAR sAside;
    for (const VLStringWCHAR& sFile : xFiles) {
        const VLStringWCHAR sName = fs::GetFSObjNameWithoutExtension(sFile);
        const char16_t* pszSkip = nullptr;
        std::uint64_t nSequence = 0;
        if (sName.empty()) {
            pszSkip = u"file name is an empty string";
        } else if (sName.size() != nPrefix + kSequenceDigits) {
            pszSkip = u"file name was not exactly 20 characters in length";
        } else if ((nSequence = LeadingDecimal(WStringToUTF8(sName.substr(nPrefix)))) == 0) {
            pszSkip = u"file name contains non-numeric characters";
        }
        bool bKeep = false;
        if (pszSkip != nullptr) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_INFORMATIONAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Skipping processing for CNE cache file "
                u"\"%ls\", %ls.",
                sFile, pszSkip);
        } else if (m_nChangeNotifySequenceHighWater == kNoSequence) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_INFORMATIONAL,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Skipping processing for CNE cache file "
                u"\"%ls\", m_nChangeNotifySequenceHighWater = -1.",
                sFile);
            if (!SetAsideQueueFile(sFile, sAside, u"EventGlobals::LoadChangeNotifyQFromCache()")) {
                FailChangeNotifyLoad();
                return false;
            }
            continue;
        } else if (nSequence <= m_nChangeNotifySequenceHighWater) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_WARNING,
                u"EventGlobals::LoadChangeNotifyQFromCache() - Skipping processing for CNE cache file "
                u"\"%ls\", the CNE Sequence # %llu is less than m_nChangeNotifySequenceHighWater (%llu).",
                sFile, nSequence, m_nChangeNotifySequenceHighWater);
        } else {
            ChangeNotifyEntry xEntry(xSignature);
            if (xEntry.LoadFromFile(sFile)) {
                m_xChangeNotifyQueue.push_back(xEntry);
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
            FailChangeNotifyLoad();
            return false;
        }
    }

    if (m_nChangeNotifySequenceHighWater == kNoSequence && !SetChangeNotifySequenceHighWater(0)) {
        FailChangeNotifyLoad();
        return false;
    }
    m_nNextChangeNotifySequence = bQueued ? nLargest + 1 : m_nChangeNotifySequenceHighWater + 1;
    return true;
}

}  // namespace vl::qv::event_monitor
