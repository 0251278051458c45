// File access of the event monitor's store: every file is read whole with a
// size limit and replaced atomically, owner-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "eventmonitor/store/ev_entries.h"

namespace vl::qv::event_monitor {

// Largest queue entry, state or replica file the monitor reads; a larger
// one is damaged.
inline constexpr std::uint64_t kMaxStoreFileSize = 16ull * 1024 * 1024;

// The native path of a store file spec; false when the spec does not convert.
bool NativeStorePath(const VLStringWCHAR& sFileSpec, std::string& sPath);

// The whole file's bytes. 53 when missing or a folder, 234 above the limit,
// 14 for a spec that does not convert.
VLResult ReadStoreFile(const VLStringWCHAR& sFileSpec, std::string& sBytes);
// Replaces the file atomically (temporary file, fsync, rename), mode 0600.
// Inside a StoreWriteBatch of the calling thread the fsyncs wait for the
// batch's commit; past the bytes a batch keeps the write commits it early,
// and a failure of that commit is the write's result.
VLResult WriteStoreFile(const VLStringWCHAR& sFileSpec, const std::string& sBytes);

// Makes the folder and any missing parent (mode 0755); 0 also when a folder
// (or a link to one) is there. Inside a batch the new names are durable with
// its commit.
VLResult MakeStoreFolder(const VLStringWCHAR& sFolder);
// Removes a file (a link, not its target); 0 also when nothing or a folder is
// there. Inside a batch the removal is durable with its commit.
VLResult RemoveStoreFile(const VLStringWCHAR& sFileSpec);

// Makes every file written in the store's file system durable (one sync);
// the result of the sync.
VLResult SyncStoreFolder(const VLStringWCHAR& sFolder);

// Makes the folder's own entries durable (the names added to it or removed
// from it): an fsync of the folder. 0 or the failure.
VLResult SyncStoreFolderEntries(const VLStringWCHAR& sFolder);

// The store files this thread writes while a batch is open are made durable
// together by CommitStoreWrites (more than two by one sync of their file
// system) instead of one by one: a poll's or a pass's files cost one journal
// commit. Whatever must not run ahead of them (a cookie, a mark) is written
// after the commit.
// Batches nest. Closing a batch syncs nothing: writes left uncommitted are
// durable with the thread's next commit (or any sync of the file system).
class StoreWriteBatch {
public:
    StoreWriteBatch();
    ~StoreWriteBatch();
    StoreWriteBatch(const StoreWriteBatch&) = delete;
    StoreWriteBatch& operator=(const StoreWriteBatch&) = delete;
};

// Makes this thread's unsynced store writes durable; true when they are (and
// when there were none).
bool CommitStoreWrites();

// A file (not a folder) is at the path; a failed existence check counts as
// "not there".
bool IsStoreFileThere(const VLStringWCHAR& sFileSpec);
// Full paths of the files matching the mask, in ascending ordinal order.
VLResult ListStoreFiles(const VLStringWCHAR& sFolder, const VLStringWCHAR& sMask, VLStringListW& xFiles);
// Moves a file into a folder (made when missing, mode 0700) under its own
// name without replacing anything there; 0 or the failure.
VLResult MoveStoreFileInto(const VLStringWCHAR& sFileSpec, const VLStringWCHAR& sFolder);
// Leading decimal digits (none: 0), saturating at the largest value.
std::uint64_t LeadingDecimal(std::string_view sText);

// A queue's high-water-mark file: unsigned decimal text, no line end. A
// missing file reads as nUnset; a mark of nUnset writes nothing.
// Removes the entry file of a sequence number from a queue folder; true when
// it is gone (also when it was never there).
bool RemoveEntryFile(const VLStringWCHAR& sFolder, const char16_t* pszPrefix, std::uint64_t nSequence);
// Writes the file of every queued entry whose file is missing; false at the
// first failed write.
template <class Queue>
bool WriteMissingEntryFiles(const Queue& xQueue, const VLStringWCHAR& sFolder, const char16_t* pszPrefix) {
    for (const auto& x : xQueue) {
        const VLStringWCHAR sFile = MakeEntryFileSpec(sFolder, pszPrefix, x.m_nSequence);
        if (!IsStoreFileThere(sFile) && !x.SaveToFile(sFile)) return false;
    }
    return true;
}

bool ReadMarkFile(const VLStringWCHAR& sFileSpec, std::uint64_t nUnset, std::uint64_t& nMark);
bool WriteMarkFile(const VLStringWCHAR& sFileSpec, std::uint64_t nUnset, std::uint64_t nMark);

}  // namespace vl::qv::event_monitor
