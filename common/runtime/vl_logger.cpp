/*
 * Takes messages and setting changes from callers and puts them into one queue for the logger
 * thread. A message is checked against the highest sink level, formatted outside the logger's
 * locks, then stamped and appended under the queue lock. A setter stores its value under the
 * settings lock and, once the thread has been started, also queues a record, so that the change
 * takes its place among the messages. One logger at a time is current, and the registry lock
 * guards that slot and the sets of attached handles. Locks are taken in the order handle,
 * registry, settings, queue; completing a stop restores the default settings.
 */
#include "common/runtime/vl_logger.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/core/vl_string.h"
#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/runtime/vl_log_handle.h"

namespace vl {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

VLStringWCHAR Config(const VLStringWCHAR& inner) {
    return u"<CONFIG>" + inner + u"</CONFIG>";
}

VLStringWCHAR Text(const VLStringWCHAR& value, const char16_t* tag) {
    return PutXMLElementString(value, tag, true);
}

VLStringWCHAR Num(std::uint64_t value, const char16_t* tag) {
    return PutXMLElementUInt64Flat(value, tag);
}

// A rollover limit: 0 asks for the default, a value up to the floor is
// raised to it.
std::uint64_t DefaultOrAtLeast(std::uint64_t value, std::uint64_t defaultValue, std::uint64_t floor) {
    // For a size limit (default 10000000, floor 65535), 0 gives 10000000, 1000 gives 65535 and
    // 70000 stays 70000.
    if (value == 0) return defaultValue;
    return value <= floor ? floor : value;
}

// Of these numbers only 1 lies in the range AddCategory accepts, so the library's own names cannot
// be replaced through it.
const std::map<VLLogCategory, VLStringWCHAR>& BuiltInCategories() {
    static const std::map<VLLogCategory, VLStringWCHAR> names = {
        {0x0001, u"Application"},       {0x8001, u"Logger"},      {0x8002, u"FSTools"}, {0x8003, u"DSTools"},
        {0x8004, u"HTTPxServer"},       {0x8005, u"HTTPxClient"}, {0x8006, u"TaskMgr"}, {0x8007, u"NWXPlat"},
        {0x8008, u"Storage Resources"}, {0x8009, u"Security"},    {0x800A, u"Thread"},  {0x800B, u"OS Util"},
        {0x800C, u"Scheduling Service"}};
    return names;
}

// Key 0 holds the sink's default level, which AddCategory copies to a new category. Categories
// 0x8009 to 0x800C get no entry here; SetCategoryLevel adds one when it is called for them.
VLLogger::LevelMap DefaultSinkMap(VLLogLevel level) {
    VLLogger::LevelMap map;
    map[0] = level;
    map[1] = level;
    for (VLLogCategory c = 0x8001; c <= 0x8008; ++c) map[c] = level;
    return map;
}

// The log handles of the library layers below the runtime, which reach the
// logger through writers installed here. They live to the end of the process
// (never destroyed, so that late messages at exit find them).
VLLogHandle& ThreadHandle() {
    // The own level stays 0, so without a logger this handle's messages from level 1 up are
    // dropped, unlike those of the two handles below.
    static VLLogHandle* handle = new VLLogHandle(VL_LOG_CATEGORY_THREAD, u"Thread");
    return *handle;
}

// Without a logger, the errors of these handles still reach stderr.
VLLogHandle* NewErrorReportingHandle(VLLogCategory category, const char16_t* name) {
    auto* h = new VLLogHandle(category, name);
    h->SetOwnLevel(VL_LOG_LEVEL_ERROR);
    return h;
}

VLLogHandle& FSToolsHandle() {
    static VLLogHandle* handle = NewErrorReportingHandle(VL_LOG_CATEGORY_FSTOOLS, u"FSTools");
    return *handle;
}

VLLogHandle& SecurityHandle() {
    static VLLogHandle* handle = NewErrorReportingHandle(VL_LOG_CATEGORY_SECURITY, u"Security");
    return *handle;
}

VLResult WriteSecurityLog(std::uint32_t level, const VLStringWCHAR& text) {
    return SecurityHandle().WriteText(level, text);
}

void WriteThreadLog(std::uint32_t level, const VLStringWCHAR& text) {
    ThreadHandle().WriteText(level, text);
}

VLResult WriteFSToolsLog(std::uint32_t level, const VLStringWCHAR& text) {
    return FSToolsHandle().WriteText(level, text);
}

// Each line is a separate message, so entries of other threads may fall between them, and the
// first failure ends the loop with the earlier lines already handed over. Caption "Copy" and line
// "a.txt" give "Copy - a.txt".
VLResult WriteFSToolsWarningLines(const VLStringWCHAR& caption, const std::vector<VLStringWCHAR>& lines) {
    for (const VLStringWCHAR& line : lines) {
        VLStringWCHAR text = line;
        if (!caption.empty()) FormatWString(text, u"%ls - %ls", caption, line);
        const VLResult rc = WriteFSToolsLog(VL_LOG_LEVEL_WARNING, text);
        if (VLFailed(rc)) return rc;
    }
    return VLR_SUCCESS;
}

// Installed when a program links the logger.
const bool g_hooksInstalled = [] {
    // A thread hook that is already set is kept, whereas the two writers below are set regardless.
    if (GetThreadLogHook() == nullptr) SetThreadLogHook(&WriteThreadLog);
    fs::SetFSToolsLogWriters(&WriteFSToolsLog, &WriteFSToolsWarningLines);
    fs::SetSecurityLogWriter(&WriteSecurityLog);
    return true;
}();

}  // namespace

// ---------------------------------------------------------------------------
// Registry

std::recursive_mutex& VLLogger::RegistryLock() {
    // Local to the function so that the lock exists on first use, whatever the order in which
    // static objects of other files are initialised.
    static std::recursive_mutex lock;
    return lock;
}

// Returns the slot itself, so callers read and assign it in place and must hold RegistryLock while
// they do.
VLLogger*& VLLogger::CurrentSlot() {
    static VLLogger* current = nullptr;
    return current;
}

// The setting comes in by reference so that it is read only once the lock is held. The returned
// copy is finished before the guard lets go.
template <typename T>
T VLLogger::ReadSetting(const T& setting) {
    Guard guard(m_settingsLock);
    return setting;
}

// The pointer carries no reference. Keep RegistryLock held while using it, as
// AttachToCurrentLogger does, or the logger may be gone.
VLLogger* VLLogger::GetCurrent() {
    Guard guard(RegistryLock());
    return CurrentSlot();
}

const std::map<VLLogLevel, VLStringWCHAR>& VLLogger::LevelNames() {
    static const std::map<VLLogLevel, VLStringWCHAR> names = {
        {0, u"Logging Disabled"}, {1, u"Fatal"},   {2, u"Critical"}, {3, u"Error"}, {4, u"Warning"},
        {5, u"Informational"},    {6, u"Success"}, {7, u"Verbose"},  {8, u"Debug"}};
    return names;
}

// ---------------------------------------------------------------------------
// Lifetime

VLLogger::VLLogger() {
    (void)g_hooksInstalled;
    m_constructionTime = Now();
    bool ok = VLThread::IsValid();
    if (ok && IsReady()) {
        ok = SetThreadFunction(&VLLogger::LoggerThreadEntry) && SetThreadData(this);
    }
    {
        Guard guard(m_settingsLock);
        // These are the same defaults that a completed stop restores, so a stopped logger has to
        // be configured again just like a new one.
        ResetSettingsLocked();
    }
    // When false, AddRef, MakeCurrent, Start, the setters and EnqueueMessage refuse to work, and
    // Release deletes the object whatever its count.
    m_loggerValid = ok;
}

VLLogger::~VLLogger() {
    if (m_loggerValid) {
        {
            // Entries still in the queue are discarded, not written.
            Guard queue(m_queueLock);
            m_queue.clear();
        }
        // Comes before the wait and before any member goes, so that no handle can register any
        // more and those attached lose their pointer.
        ClearCurrent();
        // The destructor may run on the logger thread itself (it released the
        // last reference on its way out): it cannot wait for itself.
        if (GetThreadId() != static_cast<std::uint32_t>(GetCurrentThreadIdU64())) {
            while (!IsStopped()) WaitForFinish(100);
        }
    }
}

// The result must be checked: after false no reference is held, and a matching Release would take
// away someone else's.
bool VLLogger::AddRef() {
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    // A logger whose count reached 0 is being destroyed.
    if (m_refCount == 0) return false;
    ++m_refCount;
    return true;
}

bool VLLogger::Release() {
    if (!m_loggerValid || !VLThread::IsValid()) {
        if (m_loggerValid) return false;
        // A logger that failed to construct never hands out references, so the first Release
        // deletes it.
        m_refCount = 0;
        delete this;
        return true;
    }
    bool destroy = false;
    {
        Guard guard(m_settingsLock);
        if (m_refCount > 0) --m_refCount;
        destroy = m_refCount == 0;
    }
    // Deleted only after the guard has ended, because the settings lock is a member of the object.
    // The caller must not touch the logger after its last Release.
    if (destroy) delete this;
    return true;
}

std::uint32_t VLLogger::GetRefCount() {
    return ReadSetting(m_refCount);
}

// ---------------------------------------------------------------------------
// Current logger

bool VLLogger::MakeCurrent() {
    if (!m_loggerValid) return false;
    Guard guard(RegistryLock());
    // The first logger wins: a second one gets false until the first is cleared. No reference is
    // taken for being current.
    if (CurrentSlot() == nullptr) CurrentSlot() = this;
    return CurrentSlot() == this;
}

bool VLLogger::IsCurrent() {
    Guard guard(RegistryLock());
    return CurrentSlot() == this;
}

// Emptying the slot and moving the handles to m_detaching happen under one hold of the registry
// lock. From then on RegisterHandle refuses, so the set to be detached can only shrink unless the
// logger is made current again. Call this without the settings or queue lock, since detaching
// needs the handles' locks, which come earlier in the order.
bool VLLogger::ClearCurrent() {
    {
        Guard guard(RegistryLock());
        if (CurrentSlot() != this) return false;
        CurrentSlot() = nullptr;
        m_detaching.insert(m_handles.begin(), m_handles.end());
        m_handles.clear();
    }
    DetachHandlesAfterClear();
    return true;
}

void VLLogger::DetachHandlesAfterClear() {
    // A handle's lock comes before the registry lock, so the registry lock is
    // only held to try a handle's lock: a handle that is busy is retried, and a
    // handle that detaches or dies meanwhile leaves the set on its own.
    for (;;) {
        VLLogHandle* handle = nullptr;
        {
            Guard guard(RegistryLock());
            if (m_detaching.empty()) return;
            for (VLLogHandle* candidate : m_detaching) {
                // Waiting for the lock here could block for good: the thread that holds the handle
                // may itself be waiting for the registry lock in UnregisterHandle.
                if (candidate->m_lock.try_lock()) {
                    handle = candidate;
                    break;
                }
            }
            // Removed while both locks are held. After the registry lock is released, the handle's
            // own lock keeps it alive, because its destructor needs that lock too.
            if (handle != nullptr) m_detaching.erase(handle);
        }
        if (handle == nullptr) {
            // Sleeps with the registry lock released, so that a busy handle can finish and
            // unregister itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        handle->DetachFromCurrent(this);
        handle->m_lock.unlock();
    }
}

// Refuses when this logger is not current, and also when the handle is already in the set.
bool VLLogger::RegisterHandle(VLLogHandle* handle) {
    if (handle == nullptr) return false;
    Guard guard(RegistryLock());
    if (CurrentSlot() != this) return false;
    return m_handles.insert(handle).second;
}

bool VLLogger::UnregisterHandle(VLLogHandle* handle) {
    Guard guard(RegistryLock());
    // Always forget the handle, so that a detach running after ClearCurrent never
    // meets a handle that is gone.
    m_detaching.erase(handle);
    const bool removed = m_handles.erase(handle) > 0;
    // False after ClearCurrent, although the handle has been forgotten all the same.
    return removed && CurrentSlot() == this;
}

// ---------------------------------------------------------------------------
// Thread control

bool VLLogger::CanStart() {
    if (!m_loggerValid || !VLThread::IsValid()) return false;
    Guard guard(m_settingsLock);
    // A thread that has finished is not READY, so a second run needs the reset done by
    // CompleteStop. That reset also clears the application name, which must be set again before
    // the next Start.
    return GetState() == VL_THREAD_READY && !m_stopRequested && !m_appName.empty() && VLThread::CanStart();
}

bool VLLogger::Start() {
    {
        // Under the settings lock, so that no setter falls between the copy of
        // the levels and the state from which on setters queue their records.
        Guard guard(m_settingsLock);
        // The reference taken here belongs to the thread and keeps the logger alive while it runs,
        // even if every other holder releases it.
        if (!CanStart() || !AddRef()) return false;
        // The thread's starting point for categories and levels; later changes reach it as records
        // on top of this copy.
        m_levelsAtStart = {m_categoryNames, m_logFileLevels, m_conErrLevels, m_eventlogLevels,
                           m_debugPortLevels};
        if (VLThread::Start()) return true;
    }
    // Gives back the thread's reference. It stands outside the block because Release may delete
    // the logger together with the lock the guard holds.
    Release();
    return false;
}

// Returns only when the thread has ended, so it must not be called on the logger thread. If a stop
// is already requested, the call returns at once without waiting for it to complete.
void VLLogger::Stop(bool immediate) {
    if (!m_loggerValid) return;
    {
        Guard guard(m_settingsLock);
        if (m_stopRequested) return;
        m_stopRequested = true;
        m_immediateStop = immediate;
        m_immediateStopAsked.store(immediate);
    }
    // A paused thread would not get to see the request, and the loop below would not end.
    if (IsPaused()) Resume();
    // IsStopped also completes the stop, so when the loop ends through the call that did the
    // reset, the settings are back to their defaults. On a logger that was never started, the
    // state is READY and the first check ends the loop.
    while (!IsStopped()) {
        Wake();
        WaitForFinish(100);
    }
}

// More than a query: when the thread has ended and a stop was requested, this call carries out the
// reset.
bool VLLogger::IsStopped() {
    if (!VLThread::IsValid()) return true;
    const std::int32_t state = GetState();
    if (state != VL_THREAD_READY && state != VL_THREAD_FINISHED) return false;
    CompleteStop();
    return true;
}

// True only for the call that did the reset. Without a requested stop nothing is touched, so a
// thread that ended by itself leaves the settings as they are.
bool VLLogger::CompleteStop() {
    bool reset = false;
    {
        Guard guard(m_settingsLock);
        if (!m_stopRequested) return false;
        if (VLThread::Reset()) {
            // Taken around the whole reset, so that no message is appended while the settings
            // change. ResetSettingsLocked locks it once more, which the recursive lock allows.
            Guard queue(m_queueLock);
            ResetSettingsLocked();
            m_stopRequested = false;
            reset = true;
        }
    }
    // Handles are detached only after the logger's locks are released (a
    // handle's lock comes first in the lock order).
    if (reset) ClearCurrent();
    return reset;
}

void VLLogger::Wake() {
    // The wake-up reaches only a thread that waits. The thread registers as a
    // waiter before it looks at the queue a last time, so an entry appended
    // before this check is seen either here or there.
    // (A read-modify-write, ordered with the thread's registration.)
    if (m_waiters.fetch_add(0) == 0) return;
    std::lock_guard<std::mutex> guard(m_wakeLock);
    // The flag is set under the wake lock so that a wake-up given just before the thread starts to
    // wait is remembered; a notification alone would be lost.
    m_wakeSet = true;
    m_wakeCond.notify_one();
}

// ---------------------------------------------------------------------------
// Settings

void VLLogger::BuildEventTypeMap() {
    // Maps the levels 1 to 8 to event types. Under setting 1, the default, the level decides: 1 to
    // 3 give 1, 4 gives 2, 6 gives 0, and 5, 7 and 8 give 4. Settings 2 to 5 give all levels one
    // fixed type instead, for example 2 for each level under setting 3.
    m_eventTypes.clear();
    std::uint16_t fixed = 0;
    bool useFixed = true;
    switch (m_eventLogType) {
        case 2:
            fixed = 1;
            break;
        case 3:
            fixed = 2;
            break;
        case 4:
            fixed = 4;
            break;
        case 5:
            fixed = 0;
            break;
        default:
            useFixed = false;
            break;
    }
    for (VLLogLevel level = 1; level <= 8; ++level) {
        if (useFixed) {
            m_eventTypes[level] = fixed;
        } else if (level <= 3) {
            m_eventTypes[level] = 1;
        } else if (level == 4) {
            m_eventTypes[level] = 2;
        } else if (level == 6) {
            m_eventTypes[level] = 0;
        } else {
            m_eventTypes[level] = 4;
        }
    }
}

// The caller holds the settings lock. The changes queue no records, and all waiting entries are
// thrown away at the end, so this must not run while the thread still works from the queue.
void VLLogger::ResetSettingsLocked() {
    m_stopRequested = false;
    m_immediateStop = false;
    m_immediateStopAsked.store(false);
    m_waitInterval = 5000;
    m_lastPassTime = 0;
    m_useUTCTime = false;
    m_appName.clear();
    m_logPath.clear();
    m_logFileBaseName.clear();
    m_rolloverType = VL_LOG_ROLLOVER_NONE;
    m_fileSizeMax = 0;
    m_filesToRetain = 0;
    m_levelNames = LevelNames();
    m_categoryNames = BuiltInCategories();
    m_categoryIds.clear();
    // The name lookup is rebuilt from the number table so that both agree after a reset.
    for (const auto& [number, name] : m_categoryNames) m_categoryIds[name] = number;
    // With these defaults the log file takes levels 1 to 3, stderr and the event log 1 and 2, and
    // syslog and the debugger output nothing.
    m_logFileLevels = DefaultSinkMap(3);
    m_conErrLevels = DefaultSinkMap(2);
    m_syslogLevels = DefaultSinkMap(0);
    m_eventlogLevels = DefaultSinkMap(2);
    m_debugPortLevels = DefaultSinkMap(0);
    // Has to follow the maps it reads. With the defaults the result is 3, so a warning is dropped
    // before it is formatted until some level is raised.
    UpdateHighestSinkLevelLocked();
    m_syslogPriorities.clear();
    m_eventLogType = 1;
    BuildEventTypeMap();
    m_queueLimit = 100000;
    Guard queue(m_queueLock);
    m_queue.clear();
}

// The caller holds the settings lock, which keeps the records in the order in which the values
// were stored.
void VLLogger::QueueRecordLocked(VLLogCategory code, VLStringWCHAR text, VLLogSettingsValues values) {
    // From Start on (also before the new thread runs, and while it is paused)
    // the thread learns of a change only through its record; before Start,
    // the copy that Start takes holds it.
    const std::int32_t state = GetState();
    if (state != VL_THREAD_STARTED && state != VL_THREAD_RUNNING && state != VL_THREAD_PAUSED) return;
    VLLogEntry entry;
    entry.m_time = Now();
    entry.m_threadId = 0;
    entry.m_category = code;
    entry.m_message = std::move(text);
    entry.m_isSettingsRecord = true;
    entry.m_settings = std::make_unique<VLLogSettingsValues>(std::move(values));
    {
        Guard queue(m_queueLock);
        // The queue limit is not applied to records: a lost one would leave the thread working
        // with other settings than those the getters report.
        m_queue.push_back(std::move(entry));
    }
    Wake();
}

// After true both locks are held, and the same thread must call UnlockSettings. Holding the queue
// lock as well keeps other threads' messages from landing between the records of one batch. False
// means an invalid logger or a stop in progress, with nothing locked.
bool VLLogger::LockSettings() {
    if (!m_loggerValid) return false;
    m_settingsLock.lock();
    if (m_stopRequested) {
        m_settingsLock.unlock();
        return false;
    }
    m_queueLock.lock();
    return true;
}

bool VLLogger::UnlockSettings() {
    if (!m_loggerValid) return false;
    m_queueLock.unlock();
    m_settingsLock.unlock();
    // Woken once more after both locks are free, when the thread can get at the complete batch.
    Wake();
    return true;
}

bool VLLogger::Configure(const VLStringWCHAR& appName, const VLStringWCHAR& logPath,
                         const VLStringWCHAR& baseName, std::uint32_t rolloverType,
                         std::uint64_t sizeOrAgeLimit, std::uint32_t filesToRetain) {
    if (!LockSettings()) return true;
    bool ok = SetAppName(appName);
    // Each setter stands left of the && so that it runs even after an earlier one failed; ok tells
    // whether all of them succeeded. The path must come before the base name, because a new path
    // clears the base name and a base name without a path is refused.
    ok = SetLogPath(logPath) && ok;
    ok = SetLogFileBaseName(baseName) && ok;
    // Sets all log file entries to 5, so levels chosen earlier for single categories are lost.
    ok = SetLogFileDefaultLevel(5) && ok;
    switch (rolloverType) {
        case VL_LOG_ROLLOVER_BY_SIZE:
            ok = SetRolloverBySize(sizeOrAgeLimit, filesToRetain) && ok;
            break;
        case VL_LOG_ROLLOVER_DAILY:
            ok = SetRolloverDaily(filesToRetain) && ok;
            break;
        case VL_LOG_ROLLOVER_BY_AGE:
            ok = SetRolloverByAge(sizeOrAgeLimit, filesToRetain) && ok;
            break;
        case VL_LOG_ROLLOVER_HOURLY:
            ok = SetRolloverHourly(filesToRetain) && ok;
            break;
        // Unknown types end up as no rollover and are not reported as an error.
        default:
            ok = SetRolloverNone() && ok;
            break;
    }
    UnlockSettings();
    return ok;
}

bool VLLogger::SetAppName(const VLStringWCHAR& name) {
    if (!m_loggerValid || name.empty()) return false;
    Guard guard(m_settingsLock);
    SetTextLocked(m_appName, name, VL_LOG_RECORD_APPNAME, u"APPNAME");
    return true;
}

// The caller holds the settings lock. A value equal to the stored one queues nothing, so repeating
// a setter costs the thread no work.
void VLLogger::SetTextLocked(VLStringWCHAR& setting, const VLStringWCHAR& value, VLLogCategory code,
                             const char16_t* tag) {
    if (value == setting) return;
    setting = value;
    VLLogSettingsValues values;
    values.m_text = value;
    QueueRecordLocked(code, Config(Text(value, tag)), values);
}

VLStringWCHAR VLLogger::GetAppName() {
    return ReadSetting(m_appName);
}

bool VLLogger::SetUseUTCTime(bool useUTC) {
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    if (useUTC != m_useUTCTime) {
        m_useUTCTime = useUTC;
        VLLogSettingsValues values;
        values.m_number1 = useUTC ? 1 : 0;
        QueueRecordLocked(VL_LOG_RECORD_USEUTCTIME, Config(Num(useUTC ? 1 : 0, u"USEUTCTIME")), values);
    }
    return true;
}

bool VLLogger::GetUseUTCTime() {
    return ReadSetting(m_useUTCTime);
}

// Accepts only a directory that exists; on failure the old path and base name stay. An empty path
// clears both settings.
bool VLLogger::SetLogPath(const VLStringWCHAR& path) {
    if (!LockSettings()) return false;
    bool ok = true;
    if (!path.empty()) {
        // The comparison and the stored value use the converted form, so another spelling that
        // converts to the current path counts as no change and keeps the base name.
        const VLStringWCHAR native = fs::ConvertFSObjSpec(path, false, false, false);
        if (native == m_logPath) {
            ok = true;
        } else if (!native.empty() && fs::DirExists(native)) {
            SetTextLocked(m_logPath, native, VL_LOG_RECORD_LOGPATH, u"LOGPATH");
            // The base name belongs to the old path. Callers must set it again after each change
            // of path.
            ClearLogFileBaseName();
        } else {
            ok = false;
        }
    } else if (!m_logPath.empty()) {
        m_logPath.clear();
        QueueRecordLocked(VL_LOG_RECORD_LOGPATH, u"<CONFIG><LOGPATH/></CONFIG>", VLLogSettingsValues());
        ClearLogFileBaseName();
    }
    UnlockSettings();
    return ok;
}

VLStringWCHAR VLLogger::GetLogPath() {
    return ReadSetting(m_logPath);
}

// Queues its record even when the name is already empty.
bool VLLogger::ClearLogFileBaseName() {
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    m_logFileBaseName.clear();
    QueueRecordLocked(VL_LOG_RECORD_LOGFILEBASENAME, u"<CONFIG><LOGFILEBASENAME/></CONFIG>",
                      VLLogSettingsValues());
    return true;
}

bool VLLogger::SetLogFileBaseName(const VLStringWCHAR& name) {
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    // A base name is accepted only once a log path is set.
    if (m_logPath.empty() || name.empty()) return false;
    SetTextLocked(m_logFileBaseName, name, VL_LOG_RECORD_LOGFILEBASENAME, u"LOGFILEBASENAME");
    return true;
}

VLStringWCHAR VLLogger::GetLogFileBaseName() {
    return ReadSetting(m_logFileBaseName);
}

std::uint64_t VLLogger::GetFileSizeMax() {
    return m_loggerValid ? ReadSetting(m_fileSizeMax) : 0;
}

std::uint32_t VLLogger::GetRolloverType() {
    return ReadSetting(m_rolloverType);
}

std::uint32_t VLLogger::GetFilesToRetain() {
    return ReadSetting(m_filesToRetain);
}

// All three values travel in one record, so the thread cannot meet a new type together with the
// old limits.
bool VLLogger::QueueRolloverRecordLocked() {
    VLLogSettingsValues values;
    values.m_number1 = m_rolloverType;
    values.m_number2 = m_filesToRetain;
    values.m_number3 = m_fileSizeMax;
    QueueRecordLocked(VL_LOG_RECORD_ROLLOVER,
                      Config(Num(m_rolloverType, u"ROLLOVERTYPE") + Num(m_filesToRetain, u"FILESTORETAIN") +
                             Num(m_fileSizeMax, u"FILESIZEMAX")),
                      values);
    return true;
}

// Compares all three values and queues one record if any of them differs. Types without a limit
// pass 0 for it.
bool VLLogger::SetRollover(std::uint32_t type, std::uint64_t fileSizeMax, std::uint32_t retain) {
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    if (m_rolloverType != type || m_fileSizeMax != fileSizeMax || m_filesToRetain != retain) {
        m_rolloverType = type;
        m_fileSizeMax = fileSizeMax;
        m_filesToRetain = retain;
        QueueRolloverRecordLocked();
    }
    return true;
}

bool VLLogger::SetRolloverNone() {
    return SetRollover(VL_LOG_ROLLOVER_NONE, 0, 0);
}

bool VLLogger::SetRolloverBySize(std::uint64_t size, std::uint32_t retain) {
    return SetRollover(VL_LOG_ROLLOVER_BY_SIZE, DefaultOrAtLeast(size, 10000000, 65535), retain);
}

bool VLLogger::SetRolloverDaily(std::uint32_t retain) {
    return SetRollover(VL_LOG_ROLLOVER_DAILY, 0, retain);
}

// The age in seconds is kept in m_fileSizeMax, so GetFileSizeMax returns seconds for this type. An
// age of 60 is stored as 300, and 0 as 3600.
bool VLLogger::SetRolloverByAge(std::uint64_t ageSeconds, std::uint32_t retain) {
    return SetRollover(VL_LOG_ROLLOVER_BY_AGE, DefaultOrAtLeast(ageSeconds, 3600, 300), retain);
}

bool VLLogger::SetRolloverHourly(std::uint32_t retain) {
    return SetRollover(VL_LOG_ROLLOVER_HOURLY, 0, retain);
}

// ---------------------------------------------------------------------------
// Categories

bool VLLogger::AddCategory(VLLogCategory number, const VLStringWCHAR& name) {
    if (!m_loggerValid || name.empty() || number < 1 || number > 0x7FFF) return false;
    Guard guard(m_settingsLock);
    auto it = m_categoryNames.find(number);
    // Adding the same pair again leaves the category's levels alone; without this return they
    // would fall back to the defaults below.
    if (it != m_categoryNames.end() && it->second == name) return true;
    m_categoryNames[number] = name;
    m_categoryIds[name] = number;
    // A new or renamed category starts at each sink's current default. After
    // SetLogFileDefaultLevel(5), a new category 7 gets log file level 5. Levels set earlier for
    // that number are overwritten.
    m_logFileLevels[number] = m_logFileLevels[0];
    m_conErrLevels[number] = m_conErrLevels[0];
    m_eventlogLevels[number] = m_eventlogLevels[0];
    m_debugPortLevels[number] = m_debugPortLevels[0];
    UpdateHighestSinkLevelLocked();
    VLLogSettingsValues values;
    values.m_number1 = number;
    values.m_text = name;
    QueueRecordLocked(VL_LOG_RECORD_CATEGORY, Config(Num(number, u"CATEGORY") + Text(name, u"NAME")), values);
    return true;
}

bool VLLogger::HasCategory(VLLogCategory number) {
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    return m_categoryNames.count(number) > 0;
}

bool VLLogger::HasCategoryName(const VLStringWCHAR& name) {
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    return m_categoryIds.count(name) > 0;
}

// An unknown number gives an empty name. Handles rely on this: their own name must not be empty,
// so they cannot match a category the logger lacks.
VLStringWCHAR VLLogger::GetCategoryName(VLLogCategory number) {
    if (!m_loggerValid) return VLStringWCHAR();
    Guard guard(m_settingsLock);
    auto it = m_categoryNames.find(number);
    return it != m_categoryNames.end() ? it->second : VLStringWCHAR();
}

// Returns 0 for an unknown name, which no category uses.
VLLogCategory VLLogger::GetCategoryId(const VLStringWCHAR& name) {
    if (!m_loggerValid) return 0;
    Guard guard(m_settingsLock);
    auto it = m_categoryIds.find(name);
    return it != m_categoryIds.end() ? it->second : 0;
}

// ---------------------------------------------------------------------------
// Levels

bool VLLogger::SetDefaultLevel(LevelMap& map, VLLogLevel level, VLLogCategory code) {
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    // Overwrites the entries of single categories as well, so the default has to be set before any
    // category level. With the default at 3 and one category at 8, a new default of 4 puts both at
    // 4.
    for (auto& entry : map) entry.second = level;
    UpdateHighestSinkLevelLocked();
    VLLogSettingsValues values;
    values.m_number1 = level;
    QueueRecordLocked(code, Config(Num(level, u"LEVEL") + u"<CATEGORY/>"), values);
    return true;
}

// Number 0 means the default and therefore changes every entry of the map. Other numbers must be
// known categories.
bool VLLogger::SetCategoryLevel(LevelMap& map, VLLogLevel level, VLLogCategory number, VLLogCategory code) {
    if (number == 0) return SetDefaultLevel(map, level, code);
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    if (m_categoryNames.count(number) == 0) return false;
    map[number] = level;
    UpdateHighestSinkLevelLocked();
    VLLogSettingsValues values;
    values.m_number1 = level;
    values.m_number2 = number;
    // Tells a record for one category from one for the whole sink, which leaves this false.
    values.m_hasCategory = true;
    QueueRecordLocked(code, Config(Num(level, u"LEVEL") + Num(number, u"CATEGORY")), values);
    return true;
}

// The caller holds the settings lock; the result is atomic because writers read it without one. It
// is a coarse filter over all categories: if the debugger output takes level 8 for a single
// category, debug messages of the others are queued too. The syslog map is not counted.
void VLLogger::UpdateHighestSinkLevelLocked() {
    VLLogLevel highest = VL_LOG_LEVEL_DISABLED;
    for (const LevelMap* map : {&m_logFileLevels, &m_conErrLevels, &m_eventlogLevels, &m_debugPortLevels}) {
        for (const auto& entry : *map) highest = std::max(highest, entry.second);
    }
    m_highestSinkLevel.store(highest);
}

bool VLLogger::SetLogFileDefaultLevel(VLLogLevel level) {
    return SetDefaultLevel(m_logFileLevels, level, VL_LOG_RECORD_LOGFILE_LEVEL);
}
bool VLLogger::SetLogFileCategoryLevelById(VLLogLevel level, VLLogCategory number) {
    return SetCategoryLevel(m_logFileLevels, level, number, VL_LOG_RECORD_LOGFILE_LEVEL);
}
bool VLLogger::SetLogFileCategoryLevel(const VLStringWCHAR& name, VLLogLevel level) {
    const VLLogCategory number = GetCategoryId(name);
    // The test for 0 matters: passed on, an unknown name would change the level of every category
    // instead of none.
    return number != 0 && SetLogFileCategoryLevelById(level, number);
}
VLLogLevel VLLogger::GetLogFileDefaultLevel() {
    Guard guard(m_settingsLock);
    auto it = m_logFileLevels.find(0);
    return it != m_logFileLevels.end() ? it->second : 0;
}
bool VLLogger::SetConErrDefaultLevel(VLLogLevel level) {
    return SetDefaultLevel(m_conErrLevels, level, VL_LOG_RECORD_CONERR_LEVEL);
}
bool VLLogger::SetConErrCategoryLevelById(VLLogLevel level, VLLogCategory number) {
    return SetCategoryLevel(m_conErrLevels, level, number, VL_LOG_RECORD_CONERR_LEVEL);
}
bool VLLogger::SetConErrCategoryLevel(const VLStringWCHAR& name, VLLogLevel level) {
    const VLLogCategory number = GetCategoryId(name);
    return number != 0 && SetConErrCategoryLevelById(level, number);
}
bool VLLogger::SetEventlogDefaultLevel(VLLogLevel level) {
    return SetDefaultLevel(m_eventlogLevels, level, VL_LOG_RECORD_EVENTLOG_LEVEL);
}
bool VLLogger::SetDebugPortDefaultLevel(VLLogLevel level) {
    return SetDefaultLevel(m_debugPortLevels, level, VL_LOG_RECORD_DEBUGPORT_LEVEL);
}
bool VLLogger::SetDebugPortCategoryLevelById(VLLogLevel level, VLLogCategory number) {
    return SetCategoryLevel(m_debugPortLevels, level, number, VL_LOG_RECORD_DEBUGPORT_LEVEL);
}
bool VLLogger::SetDebugPortCategoryLevel(const VLStringWCHAR& name, VLLogLevel level) {
    const VLLogCategory number = GetCategoryId(name);
    return number != 0 && SetDebugPortCategoryLevelById(level, number);
}

VLLogger::LevelMap VLLogger::GetLogFileLevelMap() {
    return ReadSetting(m_logFileLevels);
}
VLLogger::LevelMap VLLogger::GetConErrLevelMap() {
    return ReadSetting(m_conErrLevels);
}
VLLogger::LevelMap VLLogger::GetSyslogLevelMap() {
    return ReadSetting(m_syslogLevels);
}
VLLogger::LevelMap VLLogger::GetEventlogLevelMap() {
    return ReadSetting(m_eventlogLevels);
}
VLLogger::LevelMap VLLogger::GetDebugPortLevelMap() {
    return ReadSetting(m_debugPortLevels);
}

// ---------------------------------------------------------------------------
// Queue

VLResult VLLogger::EnqueueMessage(VLLogLevel filterLevel, VLLogLevel shownLevel, VLLogCategory category,
                                  const VLLogMessageSource& source, bool formatted) {
    // The cheap checks come first, and the text is produced only for a message that passes them. A
    // message dropped by level counts as a success, so the result does not tell whether anything
    // was queued.
    if (!m_loggerValid) return VLR_SYNC_FAILURE;
    if (category == 0) return VLR_INVALID_PARAMETER;
    // Formatted messages need levels from 1 to 8, while a ready-made text may also have level 0.
    if (formatted) {
        if (filterLevel < 1 || filterLevel > 8 || shownLevel < 1 || shownLevel > 8)
            return VLR_INVALID_PARAMETER;
    } else if (filterLevel > 8 || shownLevel > 8) {
        return VLR_INVALID_PARAMETER;
    }
    // No sink would write it: the thread applies level changes in queue
    // order, and a change made before this call is already in the highest.
    if (filterLevel > m_highestSinkLevel.load()) return VLR_SUCCESS;
    VLLogEntry entry;
    entry.m_threadId = GetCurrentThreadIdU64();
    entry.m_filterLevel = filterLevel;
    entry.m_shownLevel = shownLevel;
    entry.m_category = category;
    // Formatting happens here, outside every lock.
    try {
        // False means that there was no format string. An exception becomes a result code, so a
        // failing log call does not throw into the component that made it.
        if (!source.Produce(entry.m_message)) return VLR_INVALID_PARAMETER;
    } catch (...) {
        return VLR_EXCEPTION;
    }
    // An empty ready-made text is refused, but a formatted message that comes out empty is still
    // queued.
    if (!formatted && entry.m_message.empty()) return VLR_INVALID_PARAMETER;
    {
        Guard queue(m_queueLock);
        // Entries in m_inFlight count against the limit as well. A full queue loses the new
        // message and does not block the writer.
        if (m_queue.size() + m_inFlight.load() >= m_queueLimit) return VLR_BUSY_NOW;
        // Read under the queue lock, so that entries stand in the queue in the order in which
        // their times were taken.
        entry.m_time = Now();
        m_queue.push_back(std::move(entry));
    }
    Wake();
    return VLR_SUCCESS;
}

VLResult VLLogger::LogText(VLLogLevel level, const VLStringWCHAR& text, VLLogCategory category) {
    return EnqueueMessage(level, level, category, VLLogMessageSource(&text, &log_detail::TextCall::Run),
                          false);
}

VLResult VLLogger::LogErrorText(VLLogCategory category, const std::string& utf8Text) {
    return LogText(VL_LOG_LEVEL_ERROR, UTF8ToWString(utf8Text), category);
}

// The entries are built before the lock is taken and then appended under one hold of it with one
// common time, so the lines stay together. There is no check against the highest sink level here.
VLResult VLLogger::LogWarningLines(VLLogCategory category, const VLStringWCHAR& prefix,
                                   const std::vector<VLStringWCHAR>& lines) {
    if (!m_loggerValid) return VLR_SYNC_FAILURE;
    if (category == 0 || lines.empty()) return VLR_INVALID_PARAMETER;
    std::vector<VLLogEntry> entries;
    entries.reserve(lines.size());
    const std::uint64_t threadId = GetCurrentThreadIdU64();
    for (const VLStringWCHAR& line : lines) {
        VLLogEntry entry;
        entry.m_threadId = threadId;
        entry.m_filterLevel = VL_LOG_LEVEL_WARNING;
        entry.m_shownLevel = VL_LOG_LEVEL_WARNING;
        entry.m_category = category;
        if (prefix.empty()) {
            entry.m_message = line;
        } else {
            FormatWString(entry.m_message, u"%ls - %ls", prefix, line);
        }
        entries.push_back(std::move(entry));
    }
    {
        Guard queue(m_queueLock);
        // Checked once for the whole batch, which may therefore pass the limit: with 99999 entries
        // waiting and a limit of 100000, five lines bring the queue to 100004.
        if (m_queue.size() + m_inFlight.load() >= m_queueLimit) return VLR_BUSY_NOW;
        const std::int64_t now = Now();
        for (VLLogEntry& entry : entries) {
            entry.m_time = now;
            m_queue.push_back(std::move(entry));
        }
    }
    Wake();
    return VLR_SUCCESS;
}

std::size_t VLLogger::GetQueueLength() {
    Guard queue(m_queueLock);
    return m_queue.size() + m_inFlight.load();
}

std::int64_t VLLogger::GetLastPassTime() {
    return ReadSetting(m_lastPassTime);
}

// Null brings back the normal clock. The pointer is atomic because Now is also called without the
// settings lock.
void VLLogger::SetClock(ClockFn clock) {
    m_clock.store(clock);
}

std::int64_t VLLogger::Now() const {
    // Loaded once, so that a change between the test and the call cannot lead to calling a null
    // pointer.
    ClockFn clock = m_clock.load();
    return clock != nullptr ? clock() : GetTime();
}

bool VLLogger::SetWaitInterval(std::uint32_t milliseconds) {
    if (!m_loggerValid) return false;
    Guard guard(m_settingsLock);
    m_waitInterval = milliseconds;
    return true;
}

bool VLLogger::SetQueueLimit(std::uint64_t limit) {
    if (!m_loggerValid) return false;
    // The limit is guarded by the queue lock, under which the writers read it. Lowering it removes
    // nothing; new messages get VLR_BUSY_NOW until the queue has shrunk below it, and with 0 every
    // message that reaches the check does.
    Guard queue(m_queueLock);
    m_queueLimit = limit;
    return true;
}

}  // namespace vl
