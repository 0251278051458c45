/*
 * Carries text lines from a writer to a shared output file, and back out of it to readers that
 * poll for new lines. Writers and readers attach themselves through the manager, which keeps one
 * action per key, and then pass every file operation to that action under its lock. Written lines
 * wait in the action's list until a batch is full or the writer is completed. A user's last result
 * is sticky: once it holds a failure, its writes are refused. Releasing the last user deletes the
 * action, so a user must drop its action pointer at that point. Actions call each other's locking
 * methods while holding their own lock, so that lock has to be re-entrant.
 */
#include "common/runtime/vl_action_log.h"

#include <chrono>
#include <thread>

#include "common/core/vl_xml.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_stream.h"
#include "common/runtime/vl_task_mgr.h"

namespace vl::qv::engine {

namespace {

// Atomic because it may be set while other threads look tasks up; while it is null, FindTask fails
// with VLR_INVALID_TASK_ITEM.
std::atomic<ActionTaskMgrProvider> g_pfnTaskMgrProvider{nullptr};
std::atomic<std::int32_t> g_nLastIdentifier{0};

const fs::VLFSContext& Ctx() {
    return fs::DefaultFSContext();
}

void SleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<std::string> ToUTF8Lines(const std::vector<VLStringWCHAR>& lstLines) {
    std::vector<std::string> lstUTF8;
    lstUTF8.reserve(lstLines.size());
    for (const auto& s : lstLines) lstUTF8.push_back(WStringToUTF8(s));
    return lstUTF8;
}

}  // namespace

void SetActionTaskMgrProvider(ActionTaskMgrProvider pfnProvider) {
    g_pfnTaskMgrProvider.store(pfnProvider);
}

// Counts up with compare-and-swap, so two threads cannot take the same value; a failed exchange
// reloads nOld and the next value is worked out again. After 0x7FFFFFFF the count restarts at 1.
// Zero is never handed out, because FindOrCreate reads an action id of 0 as an action that has
// been reset.
std::int32_t TakeActionIdentifier() {
    std::int32_t nOld = g_nLastIdentifier.load();
    std::int32_t nNew;
    do {
        nNew = nOld >= 0x7FFFFFFF || nOld < 0 ? 1 : nOld + 1;
    } while (!g_nLastIdentifier.compare_exchange_weak(nOld, nNew));
    return nNew;
}

// --- Writer --------------------------------------------------------------------------

VLActionWriter::VLActionWriter(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath, bool bNewFile) {
    Initialize(sTaskId, sFilePath, bNewFile);
}

// ReleaseWriter does the real work: it completes the log, closes the file and may delete the
// action. It also sets m_pAction to null, so the lines after it do not touch a deleted action;
// they only matter when the release returned early.
VLActionWriter::~VLActionWriter() {
    if (!IsSound()) return;
    VLActionManager::Instance().ReleaseWriter(*this);
    if (m_pFile != nullptr) {
        if (m_pAction != nullptr) m_pAction->CloseWriterFile(*this);
        if (m_pFile != nullptr) fs::FileClose(Ctx(), m_pFile);
    }
    Reset();
}

// Leaves the writer unsound and with a failed last result, so writes are refused until Initialize
// succeeds. m_bAppendLineEnd and m_bEndMarker keep the caller's values.
void VLActionWriter::Reset() {
    m_nStamp = 0;
    m_nLastResult = VLR_UNABLE_TO_OPEN_FILE;
    m_bToFile = true;
    m_bToTaskResultList = false;
    m_bCheckTask = false;
    m_nWriterId = 0;
    m_sTaskId.clear();
    m_sFilePath.clear();
    m_pFile = nullptr;
    m_pAction = nullptr;
    m_nLastTaskCheck = 0;
}

void VLActionWriter::Initialize(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath, bool bNewFile) {
    Reset();
    m_nWriterId = TakeActionIdentifier();
    m_sTaskId = sTaskId;
    m_sFilePath = sFilePath;
    m_bToFile = true;
    m_bToTaskResultList = false;
    // The stamp must be set before the manager is asked, since GetActionForWriter turns an unsound
    // writer away.
    m_nStamp = VL_ACTION_WRITER_STAMP;
    VLResult r = 0;
    VLAction* pAction = VLActionManager::Instance().GetActionForWriter(*this, bNewFile, r);
    // A failed open still returns the action, so both the pointer and the last result are tested
    // before task checks are switched on.
    if (pAction != nullptr && VLSucceeded(m_nLastResult)) m_bCheckTask = true;
    if (pAction == nullptr && VLSucceeded(m_nLastResult)) m_nLastResult = VLR_UNABLE_TO_OPEN_FILE;
}

// Sends the line to the file first and then to the task's result list, as the two switches say; a
// file failure skips the task copy. After an earlier failure the call returns
// VLR_UNABLE_TO_OPEN_FILE, and GetLastResult still gives the first cause.
VLResult VLActionWriter::WriteLine(const VLStringWCHAR& sLine) {
    if (!IsSound() || m_pAction == nullptr || !m_pAction->HasSoundStamp() || VLFailed(m_nLastResult)) {
        return VLR_UNABLE_TO_OPEN_FILE;
    }
    VLStringWCHAR s = sLine;
    if (m_bAppendLineEnd) s += u"\r\n";
    if (m_bToFile) {
        VLResult r = m_pAction->WriteLine(*this, s);
        if (VLFailed(r)) return m_nLastResult = r;
    }
    if (m_bToTaskResultList) {
        VLResult r = m_pAction->WriteTaskLine(*this, s);
        if (VLFailed(r)) return m_nLastResult = r;
    }
    return m_nLastResult;
}

// Hands the lines to the file as they are: m_bAppendLineEnd, m_bToFile and m_bToTaskResultList
// have no effect here.
VLResult VLActionWriter::WriteLines(const std::vector<VLStringWCHAR>& lstLines) {
    if (!IsSound() || m_pAction == nullptr || !m_pAction->HasSoundStamp() || VLFailed(m_nLastResult)) {
        return VLR_UNABLE_TO_OPEN_FILE;
    }
    return m_pAction->WriteLines(*this, lstLines);
}

// --- Reader ---------------------------------------------------------------------------

VLActionReader::VLActionReader(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath,
                               std::int32_t nWait) {
    Initialize(sTaskId, sFilePath, nWait);
}

VLActionReader::~VLActionReader() {
    if (!IsSound()) return;
    // Closed through the action while it still exists, because ReleaseReader may delete it.
    if (m_pAction != nullptr) m_pAction->CloseReaderFile(*this);
    if (m_pFile != nullptr) fs::FileClose(Ctx(), m_pFile);
    VLActionManager::Instance().ReleaseReader(*this);
    Reset();
}

void VLActionReader::Reset() {
    m_nStamp = 0;
    m_nLastResult = VLR_UNABLE_TO_OPEN_FILE;
    m_nReaderId = 0;
    m_pAction = nullptr;
    m_pFile = nullptr;
    m_sTaskId.clear();
    m_sFilePath.clear();
    m_nLastTaskCheck = 0;
    m_bCheckTask = false;
}

// Can block the calling thread: with a file path, GetActionForReader waits in one-second steps for
// the file to appear, for as many rounds as nWait gives.
void VLActionReader::Initialize(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath,
                                std::int32_t nWait) {
    Reset();
    m_nReaderId = TakeActionIdentifier();
    m_sTaskId = sTaskId;
    m_sFilePath = sFilePath;
    m_nWait = nWait;
    m_nStamp = VL_ACTION_READER_STAMP;
    VLResult r = 0;
    VLAction* pAction = VLActionManager::Instance().GetActionForReader(*this, r);
    if (pAction != nullptr) {
        m_bCheckTask = true;
    } else if (VLSucceeded(m_nLastResult)) {
        m_nLastResult = VLR_UNABLE_TO_OPEN_FILE;
    }
}

// Adds a line to the result list of the reader's own task, not the writer's. The task check comes
// first, so an interrupted task gets no further lines.
VLResult VLActionReader::AddResultLine(const VLStringWCHAR& sLine) {
    if (!IsSound() || m_pAction == nullptr || !m_pAction->HasSoundStamp() || VLFailed(m_nLastResult)) {
        return m_nLastResult;
    }
    if (m_bCheckTask) {
        VLResult r = CheckTask();
        if (VLFailed(r)) return r;
    }
    return m_nLastResult = m_pAction->AddTaskResultLine(m_sTaskId, sLine);
}

VLResult VLActionReader::CheckTask() {
    if (!IsSound() || m_pAction == nullptr || !m_pAction->HasSoundStamp() || VLFailed(m_nLastResult)) {
        return m_nLastResult;
    }
    return m_nLastResult = m_pAction->CheckReaderTask(*this);
}

// --- Action -----------------------------------------------------------------------------

VLAction::VLAction(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath) {
    Reset();
    m_nId = TakeActionIdentifier();
    m_sCreationTaskId = sTaskId;
    m_sFilePath = sFilePath;
    m_nState = 0;
    m_nBufferLimit = VL_ACTION_BUFFER_LIMIT;
    m_nStamp = VL_ACTION_STAMP;
}

VLAction::~VLAction() {
    Reset();
}

void VLAction::Reset() {
    CMTALock lock(this);
    m_nStamp = 0;
    m_nState = VLR_UNABLE_TO_OPEN_FILE;
    m_nId = 0;
    m_nWriterId = 0;
    m_pWriter = nullptr;
    m_sKey.clear();
    m_sFilePath.clear();
    m_sWriterTaskId.clear();
    m_lstPending.clear();
    m_nBufferLimit = VL_ACTION_BUFFER_LIMIT;
    m_mapReaders.clear();
}

std::size_t VLAction::GetPendingCount() {
    CMTALock lock(this);
    return m_lstPending.size();
}

bool VLAction::IsInUse() {
    CMTALock lock(this);
    return m_pWriter != nullptr || !m_mapReaders.empty();
}

// Links action and writer both ways. A second writer gets VLR_BUSY_NOW until the first is
// unregistered. The writer's id is kept beside the pointer, so CheckWrite also notices a writer
// object that was initialised again and has a new id.
VLResult VLAction::AttachWriter(VLActionWriter& xWriter) {
    if (m_nStamp != VL_ACTION_STAMP || VLFailed(m_nState) || !xWriter.IsSound()) return VLR_BUSY_NOW;
    CMTALock lock(this);
    if (!lock) return VLR_BUSY_NOW;
    if (m_pWriter != nullptr) return VLR_BUSY_NOW;
    m_nWriterId = xWriter.m_nWriterId;
    m_sWriterTaskId = xWriter.m_sTaskId;
    m_pWriter = &xWriter;
    xWriter.m_pAction = this;
    xWriter.m_nLastResult = 0;
    return 0;
}

// The caller holds the action's lock. The writer's m_pAction is left alone, because ReleaseWriter
// still needs it to remove the action.
void VLAction::Unregister(VLActionWriter& xWriter) {
    if (m_pWriter != &xWriter) return;
    m_nWriterId = 0;
    m_sWriterTaskId.clear();
    m_pWriter = nullptr;
}

// Only breaks the registration: pending lines are not written and the file stays open, which is
// the work of Complete.
VLResult VLAction::DetachWriter(VLActionWriter& xWriter) {
    if (m_nStamp != VL_ACTION_STAMP || !xWriter.IsSound()) return VLR_BUSY_NOW;
    CMTALock lock(this);
    if (!lock || m_pWriter != &xWriter) return VLR_BUSY_NOW;
    Unregister(xWriter);
    xWriter.m_nLastResult = 0;
    return 0;
}

VLResult VLAction::AttachReader(VLActionReader& xReader) {
    if (m_nStamp != VL_ACTION_STAMP || VLFailed(m_nState) || !xReader.IsSound()) return VLR_BUSY_NOW;
    CMTALock lock(this);
    if (!lock) return VLR_BUSY_NOW;
    if (m_mapReaders.count(xReader.m_nReaderId) != 0) return VLR_BUSY_NOW;
    m_mapReaders[xReader.m_nReaderId] = &xReader;
    xReader.m_pAction = this;
    xReader.m_nLastResult = 0;
    return 0;
}

// Clears the reader's action pointer but does not close its file; RemoveReader does the reverse
// and leaves the pointer to ReleaseReader.
VLResult VLAction::DetachReader(VLActionReader& xReader) {
    if (m_nStamp != VL_ACTION_STAMP || !xReader.IsSound()) return VLR_BUSY_NOW;
    CMTALock lock(this);
    if (!lock) return VLR_BUSY_NOW;
    xReader.m_pAction = nullptr;
    return m_mapReaders.erase(xReader.m_nReaderId) != 0 ? 0 : VLR_BUSY_NOW;
}

VLResult VLAction::RemoveReader(VLActionReader& xReader) {
    if (m_nStamp != VL_ACTION_STAMP || !xReader.IsSound()) return VLR_BUSY_NOW;
    VLResult r = CloseReaderFile(xReader);
    CMTALock lock(this);
    if (!lock) return VLR_BUSY_NOW;
    if (m_mapReaders.erase(xReader.m_nReaderId) == 0) r = VLR_BUSY_NOW;
    xReader.m_nReaderId = 0;
    return r;
}

// Only the registered writer may open the file, so AttachWriter has to come first. A file left
// from an earlier open is closed before the new one replaces it. Without bNewFile, lines are
// appended to what is there.
VLResult VLAction::OpenForWriter(VLActionWriter& xWriter, bool bNewFile) {
    if (!IsSound() || !xWriter.IsSound()) return VLR_UNABLE_TO_OPEN_FILE;
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    if (m_pWriter != &xWriter) return VLR_INVALID_COMPONENT_OP;
    if (xWriter.m_pFile != nullptr) fs::FileClose(Ctx(), xWriter.m_pFile);
    // "w" creates the file empty, replacing an old one.
    return fs::FileOpen(xWriter.m_sFilePath, xWriter.m_pFile, Ctx(), bNewFile ? u"w" : u"a", true,
                        fs::fs_share_deny_write);
}

// The caller holds the action's lock. A writer without a file path has no m_pFile and fails here,
// so a writer meant only for the task list must have m_bToFile cleared before its first line.
VLResult VLAction::CheckWrite(VLActionWriter& xWriter) {
    if (!IsSound() || !xWriter.IsSound()) return VLR_UNABLE_TO_OPEN_FILE;
    VLResult r = 0;
    if (m_pWriter != &xWriter || m_nWriterId != xWriter.m_nWriterId) {
        r = VLR_INVALID_COMPONENT_OP;
    } else if (m_bAborted.load()) {
        r = VLR_IO_ERROR;
    } else if (xWriter.m_pFile == nullptr) {
        r = VLR_UNABLE_TO_OPEN_FILE;
    }
    if (r != 0) {
        xWriter.m_nLastResult = r;
        return r;
    }
    if (VLSucceeded(xWriter.m_nLastResult) && xWriter.m_bCheckTask) {
        r = CheckWriterTask(xWriter);
        if (VLFailed(r)) return r;
    }
    return 0;
}

// The caller holds the action's lock. The list is emptied before the write, so a batch that fails
// is not tried again. With nothing pending, the writer's last result is returned unchanged.
VLResult VLAction::WritePending(VLActionWriter& xWriter) {
    const std::vector<std::string> lstUTF8 = ToUTF8Lines(m_lstPending);
    m_lstPending.clear();
    if (lstUTF8.empty()) return xWriter.m_nLastResult;
    return xWriter.m_nLastResult = fs::FileWriteLines(Ctx(), lstUTF8, xWriter.m_pFile);
}

// With the limit of 10, nine calls only collect their line; the tenth writes all ten and flushes,
// and only then are readers sure to find them. With a limit of 0 each line is written and flushed
// at once.
VLResult VLAction::WriteLine(VLActionWriter& xWriter, const VLStringWCHAR& sLine) {
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    VLResult r = CheckWrite(xWriter);
    if (r != 0) return r;
    if (m_nBufferLimit > 0) {
        m_lstPending.push_back(sLine);
        if (static_cast<std::int32_t>(m_lstPending.size()) >= m_nBufferLimit) {
            r = WritePending(xWriter);
            if (VLSucceeded(r)) r = fs::FileFlush(Ctx(), xWriter.m_pFile);
            xWriter.m_nLastResult = r;
        }
        return xWriter.m_nLastResult;
    }
    // Older pending lines go out first, so the file keeps the order of the calls.
    r = WritePending(xWriter);
    if (VLFailed(r)) return r;
    const std::string sUTF8 = WStringToUTF8(sLine);
    r = fs::FileWrite(Ctx(), sUTF8.data(), sUTF8.size(), xWriter.m_pFile, 1);
    if (VLSucceeded(r)) r = fs::FileFlush(Ctx(), xWriter.m_pFile);
    return xWriter.m_nLastResult = r;
}

// The empty list makes WriteLines write just the pending lines. The stream itself is not flushed;
// Complete does that in a separate step.
VLResult VLAction::Flush(VLActionWriter& xWriter) {
    return WriteLines(xWriter, {});
}

VLResult VLAction::WriteLines(VLActionWriter& xWriter, const std::vector<VLStringWCHAR>& lstLines) {
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    VLResult r = CheckWrite(xWriter);
    if (r != 0) return r;
    // The return value can be ignored because WritePending also stores it in m_nLastResult, which
    // the next line tests.
    WritePending(xWriter);
    if (VLSucceeded(xWriter.m_nLastResult) && !lstLines.empty()) {
        xWriter.m_nLastResult = fs::FileWriteLines(Ctx(), ToUTF8Lines(lstLines), xWriter.m_pFile);
    }
    return xWriter.m_nLastResult;
}

// Needs no open file, so it also serves writers that have only a task id. The task id is copied
// under the lock from the action's registration, and AddTaskResultLine takes the lock again by
// itself.
VLResult VLAction::WriteTaskLine(VLActionWriter& xWriter, const VLStringWCHAR& sLine) {
    if (!IsSound() || !xWriter.IsSound()) return VLR_UNABLE_TO_OPEN_FILE;
    if (m_bAborted.load()) return xWriter.m_nLastResult = VLR_IO_ERROR;
    {
        CMTALock lock(this);
        if (m_pWriter != &xWriter) return xWriter.m_nLastResult = VLR_INVALID_COMPONENT_OP;
    }
    if (xWriter.m_bCheckTask) {
        VLResult r = CheckWriterTask(xWriter);
        if (VLFailed(r)) return r;
    }
    VLStringWCHAR sTaskId;
    {
        CMTALock lock(this);
        sTaskId = m_sWriterTaskId;
    }
    return xWriter.m_nLastResult = AddTaskResultLine(sTaskId, sLine);
}

// Shared by writers and readers, so it checks no registration, only that the action is sound and
// not aborted. A line dropped for a busy task still gives 0, so a slow task does not stop the log.
VLResult VLAction::AddTaskResultLine(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sLine) {
    if (!IsSound()) return VLR_UNABLE_TO_OPEN_FILE;
    if (m_bAborted.load()) return VLR_IO_ERROR;
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    VLTaskItem xTask;
    VLResult r = FindTask(sTaskId, xTask);
    if (VLFailed(r)) return r;
    // A line is dropped when the task cannot be had in time.
    if (xTask.LockWaitTimed()) {
        xTask.AddResultDataItem(WStringToUTF8(sLine));
        xTask.Unlock();
    }
    return 0;
}

// Closing twice is harmless to the result: without a file the call gives 0 and leaves the last
// result alone. This and the later null tests rely on FileClose clearing the pointer it is given.
VLResult VLAction::CloseWriterFile(VLActionWriter& xWriter) {
    if (xWriter.m_pFile == nullptr) return 0;
    CMTALock lock(this);
    return xWriter.m_nLastResult = fs::FileClose(Ctx(), xWriter.m_pFile);
}

VLResult VLAction::CloseReaderFile(VLActionReader& xReader) {
    if (xReader.m_pFile == nullptr) return 0;
    CMTALock lock(this);
    return xReader.m_nLastResult = fs::FileClose(Ctx(), xReader.m_pFile);
}

// Ends the log in a fixed order: write pending lines, add the end marker if wanted, close the
// file, unregister the writer. All of it happens under the action's lock, so the next writer can
// attach only after the file is closed.
VLResult VLAction::Complete(VLActionWriter& xWriter) {
    if (m_nStamp != VL_ACTION_STAMP || !xWriter.IsSound()) return VLR_UNABLE_TO_OPEN_FILE;
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    // Whatever happens below, the writer leaves the action: a failed completion
    // must not lock later writers of the same key out.
    auto finish = [&](VLResult r) {
        if (xWriter.m_pFile != nullptr) fs::FileClose(Ctx(), xWriter.m_pFile);
        Unregister(xWriter);
        xWriter.m_nLastResult = r;
        return r;
    };
    if (VLFailed(m_nState)) return finish(VLR_UNABLE_TO_OPEN_FILE);
    // A writer that is not the registered one is sent away without touching its file or the
    // registration.
    if (m_pWriter != &xWriter) return VLR_INVALID_COMPONENT_OP;
    if (!m_lstPending.empty()) {
        VLResult r = Flush(xWriter);
        if (VLSucceeded(r) && xWriter.m_pFile != nullptr) r = fs::FileFlush(Ctx(), xWriter.m_pFile);
        if (VLFailed(r)) {
            // The failed state makes the whole action unsound: new writers and readers are
            // refused, and ReadLine fails for those already attached. After AbortAll this is the
            // path taken when lines are still pending, and they are discarded.
            m_nState = r;
            m_lstPending.clear();
            return finish(r);
        }
    }
    // Switches batching off so that the end marker goes straight to the file instead of waiting in
    // a list that no later call would write. The limit stays 0, so if readers keep the action
    // alive, its next writer writes every line at once.
    m_nBufferLimit = 0;
    VLResult r = 0;
    if (xWriter.m_bEndMarker) r = xWriter.WriteLine(u"<EOF>1</EOF>\r\n");
    if (VLFailed(r)) return finish(r);
    r = CloseWriterFile(xWriter);
    Unregister(xWriter);
    return r;
}

// Looks for the file, sleeping a second after each miss, then tries to open it even if it never
// appeared. With m_nWait 3 that is three looks and three sleeps; with 0 it is still one of each. A
// failing task check ends the wait early.
VLResult VLAction::OpenForReader(VLActionReader& xReader) {
    if (!IsSound()) return VLR_UNABLE_TO_OPEN_FILE;
    if (!xReader.IsSound()) return VLR_BUSY_NOW;
    CloseReaderFile(xReader);
    do {
        {
            CMTALock lock(this);
            if (fs::FileExists(xReader.m_sFilePath)) break;
        }
        // Slept without the action's lock, so the writer can create the file meanwhile.
        SleepMs(1000);
        VLStringWCHAR sTaskId = xReader.m_sTaskId;
        VLResult r = RefreshTask(xReader.m_nLastTaskCheck, sTaskId);
        if (VLFailed(r)) return xReader.m_nLastResult = r;
        if (xReader.m_nWait > 0) --xReader.m_nWait;
    } while (xReader.m_nWait > 0);
    CMTALock lock(this);
    VLResult r =
        fs::FileOpen(xReader.m_sFilePath, xReader.m_pFile, Ctx(), u"r", false, fs::fs_share_deny_none);
    if (xReader.m_pFile != nullptr) return 0;
    // An open that reports success but gives no stream must still count as a failure.
    if (r == 0) r = VLR_UNABLE_TO_OPEN_FILE;
    return xReader.m_nLastResult = r;
}

// Polls the file until a non-empty line is complete. With the defaults it reads up to 10 times
// with 250 ms after each, about 2.5 seconds, then returns with sLine empty. With m_bFollow it ends
// only on a line, a read error, an abort, a closed file or a failed task check. The end marker
// line sets bEndMarker and is returned in sLine as well.
VLResult VLAction::ReadLine(VLActionReader& xReader, VLStringWCHAR& sLine, bool& bEndOfFile, bool& bEndMarker,
                            std::uint32_t nDelayMs, std::uint32_t nAttempts) {
    bEndOfFile = false;
    bEndMarker = false;
    sLine.clear();
    if (!IsSound()) return VLR_UNABLE_TO_OPEN_FILE;
    if (!xReader.IsSound()) return VLR_BUSY_NOW;
    if (xReader.m_pFile == nullptr) return VLR_UNABLE_TO_OPEN_FILE;
    std::uint32_t nLeft = nAttempts == 0 ? 10 : nAttempts;
    const std::uint32_t nDelay = nDelayMs == 0 ? 250 : nDelayMs;
    for (;;) {
        if (!xReader.m_bFollow) {
            if (nLeft == 0) return xReader.m_nLastResult;
            --nLeft;
        }
        if (m_bAborted.load()) return xReader.m_nLastResult = VLR_IO_ERROR;
        std::string sBytes;
        bool bPartial = false;
        VLResult r;
        {
            CMTALock lock(this);
            // Tested again under the lock, because the file may have been closed during the last
            // sleep.
            if (xReader.m_pFile == nullptr) return VLR_UNABLE_TO_OPEN_FILE;
            // Forget an earlier end of file: the writer may have added lines since.
            std::clearerr(xReader.m_pFile);
            r = fs::FileReadLine(bPartial, sBytes, xReader.m_pFile);
        }
        xReader.m_nLastResult = r;
        // Reaching the end of the file is normal here, as the writer may still be adding lines;
        // only other results end the call.
        if (r != 0 && r != VLR_END_OF_FILE && r != VLR_END_OF_LINE_MARKER) return r;
        bEndOfFile = r != 0;
        xReader.m_nLastResult = 0;
        const bool bWhole = r == 0;
        // An empty read still matters when bytes are carried: it may be just the line end that
        // completes them. For example, C3 read without a line end is kept, and A9 with its line
        // end then gives the whole character U+00E9.
        if (!sBytes.empty() || (bWhole && !xReader.m_sCarried.empty())) {
            if (!bWhole) {
                // No line end yet: keep the bytes so that a character split across
                // two writes is decoded whole.
                xReader.m_sCarried += sBytes;
            } else {
                std::string sWhole;
                sWhole.swap(xReader.m_sCarried);
                sWhole += sBytes;
                VLStringWCHAR sText = UTF8ToWString(sWhole);
                std::int32_t nEOF = 0;
                if (GetXMLElementInt32(sText, u"EOF", nEOF) == 0) bEndMarker = nEOF == 1;
                // An empty line is not returned; the loop sleeps and reads on.
                if (!sText.empty()) {
                    sLine = std::move(sText);
                    return xReader.m_nLastResult;
                }
            }
        }
        // Reached only in rounds that gave no line, so steady output delays the check.
        // CheckReaderTask does nothing unless m_bCheckTask is set, so m_bFollow alone causes no
        // look-up.
        if (VLSucceeded(xReader.m_nLastResult) && (xReader.m_bFollow || xReader.m_bCheckTask)) {
            VLResult rc = CheckReaderTask(xReader);
            if (VLFailed(rc)) return rc;
        }
        // Slept after the lock's block has ended, so the writer can append between two reads.
        SleepMs(nDelay);
    }
}

// Every way of not finding the task gives a failure, including a missing provider or task manager;
// callers can use xTask whenever the result is not one.
VLResult VLAction::FindTask(const VLStringWCHAR& sTaskId, VLTaskItem& xTask) {
    ActionTaskMgrProvider pfn = g_pfnTaskMgrProvider.load();
    VLTaskMgr* pTaskMgr = pfn != nullptr ? pfn() : nullptr;
    if (pTaskMgr == nullptr) return VLR_INVALID_TASK_ITEM;
    VLResult r = pTaskMgr->GetTask(WStringToUTF8(sTaskId), xTask);
    if (VLFailed(r)) return r;
    return xTask.IsValid() ? 0 : VLR_INVALID_TASK_ITEM;
}

// Asks the task whether it was interrupted, at most once per interval: after a check at 1000,
// calls up to 1029 return 0 at once and the one at 1030 looks again. The time is stored before the
// look-up, so a busy task, which counts as not interrupted, is also left alone for a full
// interval.
VLResult VLAction::RefreshTask(std::int64_t& nLastCheck, const VLStringWCHAR& sTaskId) {
    if (!IsSound()) return VLR_UNABLE_TO_OPEN_FILE;
    const std::int64_t nNow = TaskClockNow();
    if (nNow < nLastCheck + VL_ACTION_TASK_CHECK_INTERVAL) return 0;
    nLastCheck = nNow;
    if (sTaskId.empty()) return 0;
    CMTALock lock(this);
    VLTaskItem xTask;
    VLResult r = FindTask(sTaskId, xTask);
    if (VLFailed(r)) return r;
    if (!xTask.LockWaitTimed()) return 0;
    r = xTask.CheckInterrupt();
    xTask.Unlock();
    return r;
}

// Uses the task id the action registered, copied under its lock; the reader's version uses the
// reader's own id. The result becomes the last result, so an interrupted task stops further
// writes.
VLResult VLAction::CheckWriterTask(VLActionWriter& xWriter) {
    if (!xWriter.m_bCheckTask) return 0;
    VLStringWCHAR sTaskId;
    {
        CMTALock lock(this);
        sTaskId = m_sWriterTaskId;
    }
    return xWriter.m_nLastResult = RefreshTask(xWriter.m_nLastTaskCheck, sTaskId);
}

VLResult VLAction::CheckReaderTask(VLActionReader& xReader) {
    if (!xReader.m_bCheckTask) return 0;
    return xReader.m_nLastResult = RefreshTask(xReader.m_nLastTaskCheck, xReader.m_sTaskId);
}

// --- Manager --------------------------------------------------------------------------

VLActionManager::VLActionManager() {
    m_nStamp = VL_ACTION_MANAGER_STAMP;
}

VLActionManager::~VLActionManager() {
    if (IsSound()) DestroyAll();
    m_nStamp = 0;
}

// Created on first use; C++ makes this initialisation happen once even when several threads arrive
// together.
VLActionManager& VLActionManager::Instance() {
    static VLActionManager s_xManager;
    return s_xManager;
}

// Deletes actions without asking IsInUse, so no writer or reader may use its action afterwards.
void VLActionManager::DestroyAll() {
    CMTALock lock(this);
    for (auto& entry : m_mapActions) delete entry.second;
    m_mapActions.clear();
}

std::size_t VLActionManager::GetActionCount() {
    CMTALock lock(this);
    return m_mapActions.size();
}

// Users with the same file path share an action even when their task ids differ. sKey is filled on
// a miss too, and FindOrCreate inserts under it.
VLAction* VLActionManager::Find(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath,
                                VLStringWCHAR& sKey) {
    sKey = sFilePath.empty() ? sTaskId : sFilePath;
    auto it = m_mapActions.find(sKey);
    return it == m_mapActions.end() ? nullptr : it->second;
}

VLAction* VLActionManager::FindOrCreate(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath,
                                        VLResult& nLastResult) {
    VLStringWCHAR sKey;
    VLAction* pAction = Find(sTaskId, sFilePath, sKey);
    if (pAction == nullptr) {
        pAction = new (std::nothrow) VLAction(sTaskId, sFilePath);
        if (pAction == nullptr) {
            nLastResult = VLR_BUSY_NOW;
            return nullptr;
        }
        pAction->m_sKey = sKey;
        m_mapActions[sKey] = pAction;
    } else if (pAction->m_nId == 0) {
        nLastResult = VLR_UNABLE_TO_OPEN_FILE;
        return nullptr;
    }
    return pAction;
}

// Unlike the reader's version, a failed open still returns the action: the writer stays attached,
// its last result holds the failure, and ReleaseWriter tidies up later.
VLAction* VLActionManager::GetActionForWriter(VLActionWriter& xWriter, bool bNewFile, VLResult& nResult) {
    nResult = VLR_BUSY_NOW;
    if (!IsSound() || !xWriter.IsSound()) return nullptr;
    VLAction* pAction = nullptr;
    {
        // Look-up and attachment happen under the manager's lock, so that an
        // action cannot be removed between them.
        CMTALock lock(this);
        if (!lock) return nullptr;
        pAction = FindOrCreate(xWriter.m_sTaskId, xWriter.m_sFilePath, xWriter.m_nLastResult);
        if (pAction == nullptr) return nullptr;
        if (pAction->AttachWriter(xWriter) != 0) {
            xWriter.m_nLastResult = VLR_BUSY_NOW;
            return nullptr;
        }
    }
    // The file is opened after the manager's lock is released; the attached writer makes IsInUse
    // true, which keeps RemoveIfUnused from deleting the action meanwhile.
    nResult = xWriter.m_sFilePath.empty() ? 0 : pAction->OpenForWriter(xWriter, bNewFile);
    xWriter.m_nLastResult = nResult;
    return pAction;
}

VLAction* VLActionManager::GetActionForReader(VLActionReader& xReader, VLResult& nResult) {
    nResult = VLR_BUSY_NOW;
    if (!IsSound() || !xReader.IsSound()) return nullptr;
    VLAction* pAction = nullptr;
    {
        CMTALock lock(this);
        if (!lock) return nullptr;
        pAction = FindOrCreate(xReader.m_sTaskId, xReader.m_sFilePath, xReader.m_nLastResult);
        if (pAction == nullptr) return nullptr;
        nResult = pAction->AttachReader(xReader);
        if (nResult != 0) {
            xReader.m_nLastResult = nResult;
            return nullptr;
        }
    }
    // Waiting for the file happens outside the manager's lock.
    nResult = xReader.m_sFilePath.empty() ? 0 : pAction->OpenForReader(xReader);
    if (VLFailed(nResult)) {
        // Detaching comes first: it clears the reader's action pointer, which would otherwise
        // dangle, and lets RemoveIfUnused see the action as free.
        pAction->DetachReader(xReader);
        xReader.m_nLastResult = nResult;
        RemoveIfUnused(pAction);
        return nullptr;
    }
    return pAction;
}

// Compares pointers without reading through pAction until it is found in the map. Returns 0 also
// when the action stays because it is in use. IsInUse takes the action's lock inside the
// manager's, so the caller must not hold the action's lock.
VLResult VLActionManager::RemoveIfUnused(VLAction* pAction) {
    if (!IsSound() || pAction == nullptr) return VLR_BUSY_NOW;
    CMTALock lock(this);
    if (!lock) return VLR_BUSY_NOW;
    // Found by identity first: another user may already have removed it.
    auto it = m_mapActions.begin();
    while (it != m_mapActions.end() && it->second != pAction) ++it;
    if (it == m_mapActions.end()) return VLR_BUSY_NOW;
    if (pAction->m_nStamp != VL_ACTION_STAMP) return VLR_BUSY_NOW;
    if (pAction->IsInUse()) return 0;
    m_mapActions.erase(it);
    delete pAction;
    return 0;
}

// Completes the log if the writer is still registered; after an earlier Complete or DetachWriter
// that step is skipped. A failed completion outranks the result of the removal.
VLResult VLActionManager::ReleaseWriter(VLActionWriter& xWriter) {
    if (!IsSound() || !xWriter.IsSound() || xWriter.m_pAction == nullptr) return VLR_BUSY_NOW;
    VLAction* pAction = xWriter.m_pAction;
    bool bAttached;
    {
        CMTALock lock(pAction);
        bAttached = pAction->m_pWriter == &xWriter;
    }
    VLResult rComplete = bAttached ? pAction->Complete(xWriter) : 0;
    // The writer's file is closed before its action may go away.
    if (xWriter.m_pFile != nullptr) pAction->CloseWriterFile(xWriter);
    VLResult r = RemoveIfUnused(pAction);
    // The action may be deleted by now, so the pointer is only cleared, not used.
    xWriter.m_pAction = nullptr;
    xWriter.m_nLastResult = VLFailed(rComplete) ? rComplete : r;
    return xWriter.m_nLastResult;
}

// The returned last result normally comes from closing the reader's file, since the results of
// RemoveReader and RemoveIfUnused are not passed on.
VLResult VLActionManager::ReleaseReader(VLActionReader& xReader) {
    if (!IsSound() || !xReader.IsSound() || xReader.m_pAction == nullptr) return VLR_BUSY_NOW;
    VLAction* pAction = xReader.m_pAction;
    pAction->RemoveReader(xReader);
    xReader.m_pAction = nullptr;
    RemoveIfUnused(pAction);
    return xReader.m_nLastResult;
}

// Sets a flag that writes test on entry and ReadLine tests in each round. The mark lasts for the
// life of an action; one created later starts without it.
VLResult VLActionManager::AbortAll() {
    bool bAny = false;
    {
        CMTALock lock(this);
        for (auto& entry : m_mapActions) entry.second->m_bAborted = true;
        bAny = !m_mapActions.empty();
    }
    // Slept without the manager's lock, so users can release their actions meanwhile. The pause
    // spans two of ReadLine's default 250 ms delays.
    if (bAny) SleepMs(500);
    return 0;
}

}  // namespace vl::qv::engine
