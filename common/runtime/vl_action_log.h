// Action output logs: the engine's long-running jobs write progress lines into
// an action output file through a writer, and web requests follow the file
// line by line through readers until the writer marks its end.
//
// One writer and any number of readers of the same key (the file path, or the
// task id when there is no path) share one VLAction, owned by the process-wide
// VLActionManager. The action serialises every file access of its users,
// collects written lines in batches of ten and can copy lines into the result
// list of a task of the engine's task manager.
//
// Lock order: the manager's lock, then an action's lock, then the task
// manager's task-list lock and a task's own lock (1000 ms limit). Nothing
// takes the manager's lock while it holds an action's lock.
//
// File format: UTF-8 without a byte-order mark, CR LF line ends; a writer
// with the end marker set ends the file with the line "<EOF>1</EOF>".
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/runtime/vl_task_item.h"

namespace vl {
class VLTaskMgr;
}

namespace vl::qv::engine {

inline constexpr std::int32_t VL_ACTION_STAMP = 0xA5A5;
inline constexpr std::int32_t VL_ACTION_WRITER_STAMP = 0xA55A;
inline constexpr std::int32_t VL_ACTION_READER_STAMP = 0x5AA5;
inline constexpr std::int32_t VL_ACTION_MANAGER_STAMP = 0xA596;

// Lines collected before they are written out.
inline constexpr std::int32_t VL_ACTION_BUFFER_LIMIT = 10;
// Seconds between two task checks of one writer or reader.
inline constexpr std::int64_t VL_ACTION_TASK_CHECK_INTERVAL = 30;

// Where the actions find the engine's task manager (the engine's shell fills
// it when it starts; without it every task look-up gives 154).
using ActionTaskMgrProvider = vl::VLTaskMgr* (*)();
void SetActionTaskMgrProvider(ActionTaskMgrProvider pfnProvider);

// Next process-wide identifier of an action, writer or reader (1..0x7FFFFFFF).
std::int32_t TakeActionIdentifier();

class VLAction;
class VLActionManager;

class VLActionWriter : public CMTACritSecImpl {
public:
    VLActionWriter(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath, bool bNewFile);
    ~VLActionWriter() override;
    VLActionWriter(const VLActionWriter&) = delete;
    VLActionWriter& operator=(const VLActionWriter&) = delete;

    void Initialize(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath, bool bNewFile);
    void Reset();
    VLResult WriteLine(const VLStringWCHAR& sLine);
    VLResult WriteLines(const std::vector<VLStringWCHAR>& lstLines);

    VLResult GetLastResult() const { return m_nLastResult; }
    std::int32_t GetWriterId() const { return m_nWriterId; }
    VLAction* GetAction() const { return m_pAction; }
    bool IsSound() const { return m_nStamp == VL_ACTION_WRITER_STAMP; }

    // Settings the caller may change after construction.
    bool m_bToTaskResultList = false;
    bool m_bToFile = true;
    bool m_bCheckTask = false;
    bool m_bAppendLineEnd = false;
    bool m_bEndMarker = false;

private:
    friend class VLAction;
    friend class VLActionManager;

    VLResult m_nLastResult = 36;
    std::int32_t m_nWriterId = 0;
    VLStringWCHAR m_sTaskId;
    VLStringWCHAR m_sFilePath;
    std::FILE* m_pFile = nullptr;
    VLAction* m_pAction = nullptr;
    std::int64_t m_nLastTaskCheck = 0;
    std::int32_t m_nStamp = 0;
};

class VLActionReader : public CMTACritSecImpl {
public:
    VLActionReader(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath, std::int32_t nWait);
    ~VLActionReader() override;
    VLActionReader(const VLActionReader&) = delete;
    VLActionReader& operator=(const VLActionReader&) = delete;

    void Initialize(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath, std::int32_t nWait);
    void Reset();
    VLResult AddResultLine(const VLStringWCHAR& sLine);
    VLResult CheckTask();

    VLResult GetLastResult() const { return m_nLastResult; }
    std::int32_t GetReaderId() const { return m_nReaderId; }
    VLAction* GetAction() const { return m_pAction; }
    bool IsSound() const { return m_nStamp == VL_ACTION_READER_STAMP; }

    // While set, VLAction::ReadLine waits for new lines without limit.
    bool m_bFollow = false;

private:
    friend class VLAction;
    friend class VLActionManager;

    VLResult m_nLastResult = 36;
    std::int32_t m_nReaderId = -1;
    VLStringWCHAR m_sTaskId;
    VLStringWCHAR m_sFilePath;
    std::FILE* m_pFile = nullptr;
    std::int32_t m_nWait = 0;
    // Bytes of a line whose line end has not arrived yet (decoded only when whole).
    std::string m_sCarried;
    VLAction* m_pAction = nullptr;
    bool m_bCheckTask = false;
    std::int64_t m_nLastTaskCheck = 0;
    std::int32_t m_nStamp = 0;
};

class VLAction : public CMTACritSecImpl {
public:
    VLAction(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath);
    ~VLAction() override;
    VLAction(const VLAction&) = delete;
    VLAction& operator=(const VLAction&) = delete;

    void Reset();

    VLResult AttachWriter(VLActionWriter& xWriter);
    VLResult DetachWriter(VLActionWriter& xWriter);
    // Registers the reader; the manager opens its file afterwards (OpenForReader).
    VLResult AttachReader(VLActionReader& xReader);
    VLResult DetachReader(VLActionReader& xReader);
    VLResult RemoveReader(VLActionReader& xReader);
    VLResult OpenForWriter(VLActionWriter& xWriter, bool bNewFile);
    VLResult WriteLine(VLActionWriter& xWriter, const VLStringWCHAR& sLine);
    VLResult Flush(VLActionWriter& xWriter);
    VLResult WriteLines(VLActionWriter& xWriter, const std::vector<VLStringWCHAR>& lstLines);
    VLResult WriteTaskLine(VLActionWriter& xWriter, const VLStringWCHAR& sLine);
    VLResult AddTaskResultLine(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sLine);
    VLResult Complete(VLActionWriter& xWriter);
    VLResult OpenForReader(VLActionReader& xReader);
    // delay 0: 250 ms; attempts 0: 10.
    VLResult ReadLine(VLActionReader& xReader, VLStringWCHAR& sLine, bool& bEndOfFile, bool& bEndMarker,
                      std::uint32_t nDelayMs = 0, std::uint32_t nAttempts = 0);
    VLResult FindTask(const VLStringWCHAR& sTaskId, VLTaskItem& xTask);
    VLResult RefreshTask(std::int64_t& nLastCheck, const VLStringWCHAR& sTaskId);
    VLResult CheckWriterTask(VLActionWriter& xWriter);
    VLResult CheckReaderTask(VLActionReader& xReader);
    VLResult CloseWriterFile(VLActionWriter& xWriter);
    VLResult CloseReaderFile(VLActionReader& xReader);

    std::int32_t GetId() const { return m_nId; }
    VLStringWCHAR GetKey() const { return m_sKey; }
    VLStringWCHAR GetFilePath() const { return m_sFilePath; }
    VLResult GetState() const { return m_nState; }
    std::int32_t GetBufferLimit() const { return m_nBufferLimit; }
    std::size_t GetPendingCount();
    bool IsAborted() const { return m_bAborted.load(); }
    bool HasSoundStamp() const { return m_nStamp == VL_ACTION_STAMP; }
    // True while a writer or a reader is attached.
    bool IsInUse();

private:
    friend class VLActionManager;

    bool IsSound() const { return m_nStamp == VL_ACTION_STAMP && VLSucceeded(m_nState); }
    // The checks every write starts with; failures of the last three are kept
    // as the writer's last result.
    VLResult CheckWrite(VLActionWriter& xWriter);
    VLResult WritePending(VLActionWriter& xWriter);
    void Unregister(VLActionWriter& xWriter);

    std::int32_t m_nId = 0;
    VLStringWCHAR m_sKey;
    VLStringWCHAR m_sFilePath;
    VLStringWCHAR m_sCreationTaskId;
    VLStringWCHAR m_sWriterTaskId;
    std::int32_t m_nWriterId = 0;
    VLActionWriter* m_pWriter = nullptr;
    VLResult m_nState = 36;
    std::vector<VLStringWCHAR> m_lstPending;
    std::int32_t m_nBufferLimit = VL_ACTION_BUFFER_LIMIT;
    std::int32_t m_nStamp = 0;
    std::map<std::int32_t, VLActionReader*> m_mapReaders;
    std::atomic<bool> m_bAborted{false};
};

class VLActionManager : public CMTACritSecImpl {
public:
    VLActionManager();
    ~VLActionManager() override;
    VLActionManager(const VLActionManager&) = delete;
    VLActionManager& operator=(const VLActionManager&) = delete;

    // The process-wide instance.
    static VLActionManager& Instance();

    void DestroyAll();
    // Caller holds the manager's lock.
    VLAction* Find(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath, VLStringWCHAR& sKey);
    VLAction* GetActionForWriter(VLActionWriter& xWriter, bool bNewFile, VLResult& nResult);
    VLAction* GetActionForReader(VLActionReader& xReader, VLResult& nResult);
    VLResult RemoveIfUnused(VLAction* pAction);
    VLResult ReleaseWriter(VLActionWriter& xWriter);
    VLResult ReleaseReader(VLActionReader& xReader);
    // Marks every action aborted; sleeps 500 ms when any exists. Always 0.
    VLResult AbortAll();
    std::size_t GetActionCount();

private:
    bool IsSound() const { return m_nStamp == VL_ACTION_MANAGER_STAMP; }
    // Caller holds the manager's lock. The action of the key, created when
    // there is none; null (with the user's last result set) when it cannot be
    // created or is being torn down.
    VLAction* FindOrCreate(const VLStringWCHAR& sTaskId, const VLStringWCHAR& sFilePath,
                           VLResult& nLastResult);

    std::map<VLStringWCHAR, VLAction*> m_mapActions;
    std::int32_t m_nStamp = 0;
};

}  // namespace vl::qv::engine
