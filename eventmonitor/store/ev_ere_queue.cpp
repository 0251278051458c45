// The event-record queue: event processor to sender, and the authorization
// gate in front of it. Its files follow the change-notify queue's rules; the
// numbering never restarts, the start-up load refuses any damaged file, and
// the mark only ever moves past numbers that may have reached the engine; a
// new state folder starts its numbering from the clock.
#include <algorithm>
#include <chrono>

#include "common/ext/vl_fs_copy.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/store/ev_helpers.h"

namespace vl::qv::event_monitor {

namespace {

// The mark of a new state folder. The engine drops a record whose number and
// text it has seen from this monitor, so a lost folder or a reinstall must not
// start the numbering again: the clock in microseconds since 1970 lies above
// every number an earlier instance can have handed out (that would take more
// than a record per microsecond since it started).
std::uint64_t FirstMarkOfANewFolder() {
    using namespace std::chrono;
    const auto n = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace

std::uint64_t EventGlobals::GetNextEventRecordSequence() {
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return kNoSequence;
    return m_xEventRecordQ.m_nNext++;
}

bool EventGlobals::AddEntryToTailOfEventRecordQ(const EventRecordEntry& xEntry) {
    // Read and released before the queue lock is entered (lock order).
    if (GetAuthorizationState() == kAuthorizationUnauthorized) return true;
    return m_xEventRecordQ.Append(GetCacheEREPathSpec(), xEntry, [] {});
}

bool EventGlobals::AddEntriesToTailOfEventRecordQ(const std::vector<EventRecordEntry>& xEntries,
                                                  std::size_t& nAdded) {
    nAdded = 0;
    if (GetAuthorizationState() == kAuthorizationUnauthorized) {
        nAdded = xEntries.size();
        return true;
    }
    const VLStringWCHAR sFolder = GetCacheEREPathSpec();
    if (sFolder.empty()) return false;
    std::size_t nWritten = 0;
    while (nWritten < xEntries.size() &&
           xEntries[nWritten].SaveToFile(
               MakeEntryFileSpec(sFolder, m_xEventRecordQ.Prefix(), xEntries[nWritten].m_nSequence)))
        ++nWritten;
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    m_xEventRecordQ.m_xEntries.insert(m_xEventRecordQ.m_xEntries.end(), xEntries.begin(),
                                      xEntries.begin() + static_cast<std::ptrdiff_t>(nWritten));
    nAdded = nWritten;
    return nWritten == xEntries.size();
}

bool EventGlobals::RestoreEventRecords(const std::vector<EventRecordEntry>& xEntries) {
    if (GetAuthorizationState() == kAuthorizationUnauthorized) return true;
    const VLStringWCHAR sFolder = GetCacheEREPathSpec();
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered() || sFolder.empty()) return false;
    auto& xQueue = m_xEventRecordQ.m_xEntries;
    for (const EventRecordEntry& x : xEntries) {
        const std::uint64_t nMark = m_xEventRecordQ.m_nMark;
        if (nMark != kNoSequence && x.m_nSequence <= nMark) continue;
        const auto it =
            std::lower_bound(xQueue.begin(), xQueue.end(), x.m_nSequence,
                             [](const EventRecordEntry& e, std::uint64_t n) { return e.m_nSequence < n; });
        if (it != xQueue.end() && it->m_nSequence == x.m_nSequence) continue;
        if (!x.SaveToFile(MakeEntryFileSpec(sFolder, m_xEventRecordQ.Prefix(), x.m_nSequence))) return false;
        xQueue.insert(it, x);
        if (m_xEventRecordQ.m_nNext == kNoSequence || m_xEventRecordQ.m_nNext <= x.m_nSequence)
            m_xEventRecordQ.m_nNext = x.m_nSequence + 1;
    }
    return true;
}

bool EventGlobals::GetEntriesAtHeadOfEventRecordQ(std::vector<EventRecordEntry>& xEntries,
                                                  std::uint32_t nCount) {
    xEntries.clear();
    if (nCount == 0) return false;
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    for (std::size_t i = 0; i < m_xEventRecordQ.m_xEntries.size() && xEntries.size() < nCount; ++i)
        xEntries.push_back(m_xEventRecordQ.m_xEntries[i]);
    return !xEntries.empty();
}

bool EventGlobals::RemoveEntriesAtHeadOfEventRecordQ(std::uint32_t nCount, std::uint32_t& nRemoved) {
    nRemoved = 0;
    if (nCount == 0) return false;
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    // Only what the mark covers: a purge during the post may have emptied the
    // queue, and newer records must never go unsent. The files go later: an
    // unlink can cost milliseconds on a busy journal, and the written mark
    // already settles that these records are delivered.
    while (nRemoved < nCount && !m_xEventRecordQ.m_xEntries.empty() &&
           m_xEventRecordQ.m_nMark != kNoSequence &&
           m_xEventRecordQ.m_xEntries.front().m_nSequence <= m_xEventRecordQ.m_nMark) {
        m_xRetiredEventRecords.push_back(m_xEventRecordQ.m_xEntries.front().m_nSequence);
        m_xEventRecordQ.m_xEntries.pop_front();
        ++nRemoved;
    }
    return true;
}

bool EventGlobals::RemoveRetiredEventRecordFiles() {
    const VLStringWCHAR sFolder = GetCacheEREPathSpec();
    if (sFolder.empty() || !m_bQueueLocksReady) return false;
    std::deque<std::uint64_t> xRetired;
    {
        CCritSecLock xLock(m_xEventRecordQ.Lock());
        if (!xLock.Entered()) return false;
        // Above the mark on disk a file must stay: a start after a crash
        // would otherwise number new records from below it.
        const std::uint64_t nDurable = m_nEventRecordDurableMark;
        while (!m_xRetiredEventRecords.empty() && nDurable != kNoSequence &&
               m_xRetiredEventRecords.front() <= nDurable) {
            xRetired.push_back(m_xRetiredEventRecords.front());
            m_xRetiredEventRecords.pop_front();
        }
    }
    // Unlinked outside the lock, so that the producer and the sender go on.
    while (!xRetired.empty()) {
        if (!RemoveEntryFile(sFolder, kEventRecordFilePrefix, xRetired.front())) {
            CCritSecLock xLock(m_xEventRecordQ.Lock());
            m_xRetiredEventRecords.insert(m_xRetiredEventRecords.begin(), xRetired.begin(), xRetired.end());
            return false;
        }
        xRetired.pop_front();
    }
    return true;
}

std::size_t EventGlobals::GetRetiredEventRecordFileCount() {
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return 0;
    return m_xRetiredEventRecords.size();
}

bool EventGlobals::SetEventRecordSequenceHighWater(std::uint64_t nSequence) {
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    return AdvanceEventRecordSequenceHighWater(nSequence) && SaveEventRecordSequenceHighWaterToCache();
}

bool EventGlobals::AdvanceEventRecordSequenceHighWater(std::uint64_t nSequence) {
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    m_xEventRecordQ.m_nMark = nSequence;
    return true;
}

bool EventGlobals::IsEventRecordSequenceHighWaterLagging() {
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    return m_xEventRecordQ.m_nMark != m_nEventRecordDurableMark;
}

std::uint64_t EventGlobals::GetEventRecordSequenceHighWater() {
    return m_xEventRecordQ.GetMark();
}

std::size_t EventGlobals::GetEventRecordQueueSize() {
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return 0;
    return m_xEventRecordQ.m_xEntries.size();
}

bool EventGlobals::LoadEventRecordSequenceHighWaterFromCache() {
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_xEventRecordQ.LoadMark(GetEventRecordSequenceHighWaterFileSpec())) return false;
    m_nEventRecordDurableMark = m_xEventRecordQ.m_nMark;
    return true;
}

bool EventGlobals::SaveEventRecordSequenceHighWaterToCache(VLResult* pResult) {
    if (pResult != nullptr) *pResult = VLR_SUCCESS;
    const VLStringWCHAR sFile = GetEventRecordSequenceHighWaterFileSpec();
    // Written under the lock, so that a purge's higher mark is never
    // overwritten by an older one.
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered() || sFile.empty()) return false;
    const std::uint64_t nMark = m_xEventRecordQ.m_nMark;
    if (nMark == kNoSequence) return true;
    const VLResult r = WriteStoreFile(sFile, std::to_string(nMark));
    if (pResult != nullptr) *pResult = r;
    if (VLFailed(r)) return false;
    m_nEventRecordDurableMark = nMark;
    return true;
}

bool EventGlobals::LoadEventRecordQFromCache() {
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    if (!m_xEventRecordQ.m_xEntries.empty() || m_xEventRecordQ.m_nMark != kNoSequence) return false;
    const auto fail = [this] {
        m_xEventRecordQ.Reset();
        m_nEventRecordDurableMark = kNoSequence;
        return false;
    };
    const VLStringWCHAR sCache = GetCachePathSpec();
    const VLStringWCHAR sFolder = GetCacheEREPathSpec();
    if (!LoadEventRecordSequenceHighWaterFromCache() || sCache.empty() || sFolder.empty() ||
        GetEventRecordCacheFileWildCardMask().empty())
        return fail();

    RemoveTemporaryFiles(sFolder);
    m_xRetiredEventRecords.clear();  // the mark covers them: removed below
    EntryQueue<EventRecordEntry>::MoveStep eStep;
    VLStringWCHAR sStoppedAt;
    if (VLFailed(m_xEventRecordQ.MoveOldLayoutFiles(sCache, sFolder, eStep, sStoppedAt))) return fail();
    VLStringListW xFiles;
    if (VLFailed(ListStoreFiles(sFolder, m_xEventRecordQ.ListMask(), xFiles))) return fail();
    const VLXMLMessageSignature xSignature = GetSignature();
    std::uint64_t nLargest = 0;
    bool bQueued = false;
    VLStringWCHAR sAside;
    for (const VLStringWCHAR& sFile : xFiles) {
        const char16_t* pszMisnamed = nullptr;
        const std::uint64_t nSequence = m_xEventRecordQ.SequenceOfFile(sFile, pszMisnamed);
        if (nSequence == 0) return fail();
        if (m_xEventRecordQ.m_nMark == kNoSequence) {
            if (!SetAsideQueueFile(sFile, sAside, u"EventGlobals::LoadEventRecordQFromCache()"))
                return fail();
            continue;
        }
        if (nSequence <= m_xEventRecordQ.m_nMark) {
            if (VLFailed(fs::RemoveFile(fs::DefaultFSContext(), sFile, kRemoveOrdinary))) return fail();
            continue;
        }
        // A record the engine may not have: never dropped, the load fails.
        EventRecordEntry xEntry(xSignature);
        if (!xEntry.LoadFromFile(sFile)) return fail();
        m_xEventRecordQ.m_xEntries.push_back(xEntry);
        nLargest = std::max(nLargest, nSequence);
        bQueued = true;
    }
    if (m_xEventRecordQ.m_nMark == kNoSequence && !SetEventRecordSequenceHighWater(FirstMarkOfANewFolder()))
        return fail();
    m_xEventRecordQ.ContinueNumbering(bQueued, nLargest);
    return true;
}

bool EventGlobals::SaveEventRecordQToCache() {
    {
        CCritSecLock xLock(m_xEventRecordQ.Lock());
        if (!m_bQueueLocksReady || !xLock.Entered()) return false;
        bool bSaved = false;
        if (!m_xEventRecordQ.SaveToFolder(GetEventRecordSequenceHighWaterFileSpec(), GetCacheEREPathSpec(),
                                          bSaved))
            return false;
        m_nEventRecordDurableMark = m_xEventRecordQ.m_nMark;
        if (bSaved) m_xEventRecordQ.Reset();
    }
    // After the mark: a retired file that stays is removed by the next
    // start-up load.
    RemoveRetiredEventRecordFiles();
    return true;
}

bool EventGlobals::PurgeEventRecordQAndCache() {
    const VLStringWCHAR sFolder = GetCacheEREPathSpec();
    if (sFolder.empty()) return false;
    CCritSecLock xLock(m_xEventRecordQ.Lock());
    if (!m_bQueueLocksReady || !xLock.Entered()) return false;
    std::uint64_t nLastPurged = kNoSequence;
    bool bResult = true;
    while (!m_xEventRecordQ.m_xEntries.empty()) {
        const std::uint64_t nSequence = m_xEventRecordQ.m_xEntries.front().m_nSequence;
        if (!RemoveEntryFile(sFolder, kEventRecordFilePrefix, nSequence)) {
            bResult = false;
            break;
        }
        m_xEventRecordQ.m_xEntries.pop_front();
        nLastPurged = nSequence;
    }
    // A purged record may have reached the engine (its reply lost), and the
    // engine drops a repeated sequence as a duplicate: the mark moves past
    // every purged number so that none is handed out again after a restart.
    if (nLastPurged != kNoSequence &&
        (m_xEventRecordQ.m_nMark == kNoSequence || nLastPurged > m_xEventRecordQ.m_nMark)) {
        m_xEventRecordQ.m_nMark = nLastPurged;
        if (!SaveEventRecordSequenceHighWaterToCache()) bResult = false;
    }
    return bResult;
}

// --- Authorization gate ---------------------------------------------------------------------

std::int32_t EventGlobals::GetAuthorizationState() {
    CMTALock xLock(this);
    return xLock ? m_eAuthorizationState : kAuthorizationUnknown;
}

bool EventGlobals::SetAuthorizationState(std::int32_t eState) {
    {
        CMTALock xLock(this);
        if (!xLock) return false;
        m_eAuthorizationState = eState;
    }
    // The globals lock is released first: the purge takes the queue lock.
    return eState != kAuthorizationUnauthorized || PurgeEventRecordQAndCache();
}

std::uint32_t EventGlobals::GetEventRecordBatchSize() {
    CMTALock xLock(this);
    return xLock ? m_nEventRecordBatchSize : 0;
}

bool EventGlobals::SetEventRecordBatchSize(std::uint32_t nSize) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_nEventRecordBatchSize = nSize;
    return true;
}

}  // namespace vl::qv::event_monitor
