// What the monitor's two queues on disk (change notify, event record) share:
// the entries in memory, each also a file "<prefix><20 digits>.dat" in the
// queue's folder that is written before the entry is queued; the high-water
// mark (the last number finished: files at or below it are stale) in a file
// of its own; the next number to hand out; and the lock over them. What the
// queues do differently (merging, retiring, the load's verdict on a damaged
// file) stays in ev_cne_queue.cpp and ev_ere_queue.cpp.
//
// Every member takes the queue's lock itself; the lock is recursive, so a
// caller that holds it may call them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/ext/vl_fs_copy.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_entries.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_helpers.h"

namespace vl::qv::event_monitor {

// Unset sequence numbers and marks.
inline constexpr std::uint64_t kNoSequence = ~0ull;

template <class Entry>
class EntryQueue {
public:
    explicit EntryQueue(const char16_t* pszPrefix) : m_pszPrefix(pszPrefix) {}
    EntryQueue(const EntryQueue&) = delete;
    EntryQueue& operator=(const EntryQueue&) = delete;

    bool InitLock() { return m_xLock.Init(); }
    // Set once both queues' locks are made; nothing works before.
    void SetReady(bool bReady) { m_bReady = bReady; }
    CCritSec& Lock() { return m_xLock; }
    const char16_t* Prefix() const { return m_pszPrefix; }

    // The entry's file first, then the entry (an entry in the queue always
    // has its file); fnQueued runs under the lock once it is queued.
    template <class Fn>
    bool Append(const VLStringWCHAR& sFolder, const Entry& xEntry, Fn&& fnQueued) {
        if (sFolder.empty() || !m_bReady) return false;
        if (!xEntry.SaveToFile(MakeEntryFileSpec(sFolder, m_pszPrefix, xEntry.m_nSequence))) return false;
        CCritSecLock xLock(m_xLock);
        if (!xLock.Entered()) return false;
        m_xEntries.push_back(xEntry);
        fnQueued();
        return true;
    }

    std::uint64_t GetMark() {
        CCritSecLock xLock(m_xLock);
        if (!m_bReady || !xLock.Entered()) return kNoSequence;
        return m_nMark;
    }
    bool SetMark(const VLStringWCHAR& sMarkFile, std::uint64_t nMark) {
        CCritSecLock xLock(m_xLock);
        if (!m_bReady || !xLock.Entered()) return false;
        m_nMark = nMark;
        return WriteMarkFile(sMarkFile, kNoSequence, m_nMark);
    }
    bool LoadMark(const VLStringWCHAR& sMarkFile) {
        CCritSecLock xLock(m_xLock);
        if (!m_bReady || !xLock.Entered()) return false;
        return ReadMarkFile(sMarkFile, kNoSequence, m_nMark);
    }
    bool SaveMark(const VLStringWCHAR& sMarkFile) {
        CCritSecLock xLock(m_xLock);
        if (!m_bReady || !xLock.Entered()) return false;
        return WriteMarkFile(sMarkFile, kNoSequence, m_nMark);
    }

    // Shutdown: the mark, then the file of every queued entry that has none.
    // bSaved tells whether anything was left to write after the mark (the
    // caller then empties the queue).
    bool SaveToFolder(const VLStringWCHAR& sMarkFile, const VLStringWCHAR& sFolder, bool& bSaved) {
        bSaved = false;
        CCritSecLock xLock(m_xLock);
        if (!m_bReady || !xLock.Entered()) return false;
        const bool bMarkSaved = WriteMarkFile(sMarkFile, kNoSequence, m_nMark);
        if (m_xEntries.empty() || m_nMark == kNoSequence) return bMarkSaved;
        if (!bMarkSaved || sFolder.empty()) return false;
        if (!WriteMissingEntryFiles(m_xEntries, sFolder, m_pszPrefix)) return false;
        bSaved = true;
        return true;
    }

    // --- The start-up load's shared steps ----------------------------------

    // "<prefix>*.dat": every name with the prefix, so that misnamed files are
    // found (and dealt with) too.
    VLStringWCHAR ListMask() const { return VLStringWCHAR(m_pszPrefix) + u"*.dat"; }

    // Files of the older layout (in the cache folder itself) move into the
    // queue's folder; 0, or the failure with the step and the file it
    // stopped at (the cache folder for the listing).
    enum class MoveStep { kList, kCopy, kRemove };
    VLResult MoveOldLayoutFiles(const VLStringWCHAR& sCache, const VLStringWCHAR& sFolder, MoveStep& eStep,
                                VLStringWCHAR& sFile) {
        eStep = MoveStep::kList;
        sFile = sCache;
        VLStringListW xFiles;
        VLResult r = ListStoreFiles(sCache, ListMask(), xFiles);
        if (VLFailed(r)) return r;
        for (const VLStringWCHAR& sOld : xFiles) {
            sFile = sOld;
            eStep = MoveStep::kCopy;
            r = fs::CopySingleFile(sOld, fs::CombineFSObjSpec(sFolder, fs::GetFSObjName(sOld)));
            if (VLFailed(r)) return r;
            eStep = MoveStep::kRemove;
            r = fs::RemoveFile(fs::DefaultFSContext(), sOld, kRemoveResettingSecurity);
            if (VLFailed(r)) return r;
        }
        return 0;
    }

    // The sequence number a queue file's name carries; 0 for a misnamed file,
    // with the reason.
    std::uint64_t SequenceOfFile(const VLStringWCHAR& sFile, const char16_t*& pszWhy) const {
        const std::size_t nPrefix = VLStringWCHAR(m_pszPrefix).size();
        const VLStringWCHAR sName = fs::GetFSObjNameWithoutExtension(sFile);
        pszWhy = nullptr;
        if (sName.empty()) {
            pszWhy = u"file name is an empty string";
        } else if (sName.size() != nPrefix + kSequenceDigits) {
            pszWhy = u"file name was not exactly 20 characters in length";
        } else {
            const std::uint64_t n = LeadingDecimal(WStringToUTF8(sName.substr(nPrefix)));
            if (n != 0) return n;
            pszWhy = u"file name contains non-numeric characters";
        }
        return 0;
    }

    // A load that fails leaves nothing behind: no entries, no mark, no number.
    void Reset() {
        m_xEntries.clear();
        m_nMark = kNoSequence;
        m_nNext = kNoSequence;
    }

    // Numbering goes on after the largest queued number, or after the mark.
    void ContinueNumbering(bool bQueued, std::uint64_t nLargest) {
        m_nNext = bQueued ? nLargest + 1 : m_nMark + 1;
    }

    // Under the lock (Lock()).
    std::deque<Entry> m_xEntries;
    std::uint64_t m_nMark = kNoSequence;
    std::uint64_t m_nNext = kNoSequence;

private:
    const char16_t* const m_pszPrefix;
    bool m_bReady = false;
    CCritSec m_xLock;
};

}  // namespace vl::qv::event_monitor
