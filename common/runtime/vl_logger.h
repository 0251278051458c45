// The logger: one background thread, a bounded queue of entries, the settings
// of the rolling log file and the level thresholds of its sinks: log file,
// stderr, the event log (written to syslog under the application name) and the
// debugger output. The separate "SYSLOG" level map is configuration only: it
// appears in the header and nothing is sent by it.
//
//   auto* logger = new vl::VLLogger();
//   logger->Configure(u"QVEngine-AD", u"/var/opt/.../Logs", u"QVEngine", 3, 0, 7);
//   logger->Start();
//   logger->MakeCurrent();
//   ...
//   logger->Stop(false);
//   logger->Release();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/core/vl_thread.h"
#include "common/runtime/vl_log_types.h"

namespace vl {

class VLLogHandle;
struct VLLoggerThreadContext;

class VLLogger : public virtual VLThread {
public:
    using LevelMap = std::map<VLLogCategory, VLLogLevel>;

    VLLogger();
    VLLogger(const VLLogger&) = delete;
    VLLogger& operator=(const VLLogger&) = delete;
    ~VLLogger() override;

    bool IsValid() const { return m_loggerValid; }

    // Reference counting: the creator holds 1; the thread holds one while it runs.
    bool AddRef();
    bool Release();
    std::uint32_t GetRefCount();

    // Current-logger registry.
    bool MakeCurrent();
    bool ClearCurrent();
    bool IsCurrent();
    static VLLogger* GetCurrent();
    bool RegisterHandle(VLLogHandle* handle);
    bool UnregisterHandle(VLLogHandle* handle);

    // Thread control.
    bool CanStart();
    bool Start();
    void Stop(bool immediate);
    bool IsStopped();
    bool CompleteStop();
    void Wake();

    // Settings.
    bool LockSettings();
    bool UnlockSettings();
    bool Configure(const VLStringWCHAR& appName, const VLStringWCHAR& logPath, const VLStringWCHAR& baseName,
                   std::uint32_t rolloverType, std::uint64_t sizeOrAgeLimit, std::uint32_t filesToRetain);
    bool SetAppName(const VLStringWCHAR& name);
    VLStringWCHAR GetAppName();
    bool SetUseUTCTime(bool useUTC);
    bool GetUseUTCTime();
    bool SetLogPath(const VLStringWCHAR& path);
    VLStringWCHAR GetLogPath();
    bool ClearLogFileBaseName();
    bool SetLogFileBaseName(const VLStringWCHAR& name);
    VLStringWCHAR GetLogFileBaseName();
    std::uint64_t GetFileSizeMax();
    std::uint32_t GetRolloverType();
    std::uint32_t GetFilesToRetain();
    bool SetRolloverNone();
    bool SetRolloverBySize(std::uint64_t size, std::uint32_t retain);
    bool SetRolloverDaily(std::uint32_t retain);
    bool SetRolloverByAge(std::uint64_t ageSeconds, std::uint32_t retain);
    bool SetRolloverHourly(std::uint32_t retain);

    // Categories.
    bool AddCategory(VLLogCategory number, const VLStringWCHAR& name);
    bool HasCategory(VLLogCategory number);
    bool HasCategoryName(const VLStringWCHAR& name);
    VLStringWCHAR GetCategoryName(VLLogCategory number);
    VLLogCategory GetCategoryId(const VLStringWCHAR& name);

    // Levels per sink: default setters set every entry of the map (key 0 too);
    // by-number setters with category 0 act as the default setter.
    bool SetLogFileDefaultLevel(VLLogLevel level);
    bool SetLogFileCategoryLevelById(VLLogLevel level, VLLogCategory number);
    bool SetLogFileCategoryLevel(const VLStringWCHAR& name, VLLogLevel level);
    VLLogLevel GetLogFileDefaultLevel();
    bool SetConErrDefaultLevel(VLLogLevel level);
    bool SetConErrCategoryLevelById(VLLogLevel level, VLLogCategory number);
    bool SetConErrCategoryLevel(const VLStringWCHAR& name, VLLogLevel level);
    bool SetEventlogDefaultLevel(VLLogLevel level);
    bool SetDebugPortDefaultLevel(VLLogLevel level);
    bool SetDebugPortCategoryLevelById(VLLogLevel level, VLLogCategory number);
    bool SetDebugPortCategoryLevel(const VLStringWCHAR& name, VLLogLevel level);
    // Copies of the sink maps (a category without an entry counts as level 0).
    LevelMap GetLogFileLevelMap();
    LevelMap GetConErrLevelMap();
    LevelMap GetSyslogLevelMap();
    LevelMap GetEventlogLevelMap();
    LevelMap GetDebugPortLevelMap();

    // Queue. Formats are wide printf-style formats (vl::FormatWString).
    template <typename... Args>
    VLResult Enqueue(VLLogLevel level, VLLogCategory category, WFormat format, const Args&... args) {
        log_detail::FormatCall<Args...> call{format, std::tuple<const Args&...>(args...)};
        return EnqueueMessage(level, level, category,
                              VLLogMessageSource(&call, &log_detail::FormatCall<Args...>::Run), true);
    }
    template <typename... Args>
    VLResult EnqueueEx(VLLogLevel filterLevel, VLLogLevel shownLevel, VLLogCategory category, WFormat format,
                       const Args&... args) {
        log_detail::FormatCall<Args...> call{format, std::tuple<const Args&...>(args...)};
        return EnqueueMessage(filterLevel, shownLevel, category,
                              VLLogMessageSource(&call, &log_detail::FormatCall<Args...>::Run), true);
    }
    VLResult LogText(VLLogLevel level, const VLStringWCHAR& text, VLLogCategory category);
    VLResult LogErrorText(VLLogCategory category, const std::string& utf8Text);
    VLResult LogWarningLines(VLLogCategory category, const VLStringWCHAR& prefix,
                             const std::vector<VLStringWCHAR>& lines);
    template <typename... Args>
    VLResult LogAppError(WFormat format, const Args&... args) {
        return Enqueue(VL_LOG_LEVEL_ERROR, VL_LOG_CATEGORY_APPLICATION, format, args...);
    }
    template <typename... Args>
    VLResult LogInformational(VLLogCategory category, WFormat format, const Args&... args) {
        return Enqueue(VL_LOG_LEVEL_INFORMATIONAL, category, format, args...);
    }
    template <typename... Args>
    VLResult LogAppVerbose(WFormat format, const Args&... args) {
        return Enqueue(VL_LOG_LEVEL_VERBOSE, VL_LOG_CATEGORY_APPLICATION, format, args...);
    }

    // Queues one entry whose message the source produces (formatted outside every
    // lock). formatted selects the argument rules of Enqueue (levels 1..8) rather
    // than those of LogText (levels 0..8).
    VLResult EnqueueMessage(VLLogLevel filterLevel, VLLogLevel shownLevel, VLLogCategory category,
                            const VLLogMessageSource& source, bool formatted);
    // The process-wide registry lock (current logger and every logger's set of
    // attached handles).
    static std::recursive_mutex& RegistryLock();

    std::size_t GetQueueLength();
    std::int64_t GetLastPassTime();

    // Test and tuning hooks: the clock the thread and the queue use (seconds
    // since 1970 UTC; null = the system clock) and the thread's idle wait.
    using ClockFn = std::int64_t (*)();
    void SetClock(ClockFn clock);
    std::int64_t Now() const;
    bool SetWaitInterval(std::uint32_t milliseconds);
    bool SetQueueLimit(std::uint64_t limit);

    // Level and event-type tables as the header shows them.
    static const std::map<VLLogLevel, VLStringWCHAR>& LevelNames();

private:
    friend struct VLLoggerThreadContext;
    friend class VLLogHandle;

    static VLResult LoggerThreadEntry(VLThread* thread, void* data);
    static VLLogger*& CurrentSlot();
    void DetachHandlesAfterClear();
    bool ClearCurrentLocked();
    void ResetSettingsLocked();
    void BuildEventTypeMap();
    void QueueRecordLocked(VLLogCategory code, VLStringWCHAR text, VLLogSettingsValues values);
    bool SetDefaultLevel(LevelMap& map, VLLogLevel level, VLLogCategory code);
    bool SetCategoryLevel(LevelMap& map, VLLogLevel level, VLLogCategory number, VLLogCategory code);
    bool QueueRolloverRecordLocked();
    // A copy of a setting, taken under the settings lock.
    template <typename T>
    T ReadSetting(const T& setting);
    // Under the settings lock: a changed text setting is stored and queued.
    void SetTextLocked(VLStringWCHAR& setting, const VLStringWCHAR& value, VLLogCategory code,
                       const char16_t* tag);
    // Every rollover setter: the three values, recorded for the thread only
    // when one of them changes.
    bool SetRollover(std::uint32_t type, std::uint64_t fileSizeMax, std::uint32_t retain);
    // After any change of a sink's levels (under the settings lock).
    void UpdateHighestSinkLevelLocked();

    bool m_loggerValid = false;
    std::recursive_mutex m_settingsLock;
    std::recursive_mutex m_queueLock;
    // Wake-up signal: delivered only to a thread that is waiting.
    std::mutex m_wakeLock;
    std::condition_variable m_wakeCond;
    std::atomic<std::uint32_t> m_waiters{0};
    bool m_wakeSet = false;

    std::uint32_t m_refCount = 1;
    bool m_stopRequested = false;
    bool m_immediateStop = false;
    // Mirrors an immediate stop request for the thread's queue step, so that no
    // entry is taken once it was asked.
    std::atomic<bool> m_immediateStopAsked{false};
    std::uint32_t m_waitInterval = 5000;
    std::int64_t m_lastPassTime = 0;
    bool m_useUTCTime = false;
    VLStringWCHAR m_appName;
    VLStringWCHAR m_logPath;
    VLStringWCHAR m_logFileBaseName;
    std::uint32_t m_rolloverType = VL_LOG_ROLLOVER_NONE;
    std::uint64_t m_fileSizeMax = 0;
    std::uint32_t m_filesToRetain = 0;
    std::map<VLLogLevel, VLStringWCHAR> m_levelNames;
    std::map<VLLogCategory, VLStringWCHAR> m_categoryNames;
    std::map<VLStringWCHAR, VLLogCategory> m_categoryIds;
    LevelMap m_logFileLevels;
    LevelMap m_conErrLevels;
    LevelMap m_syslogLevels;
    LevelMap m_eventlogLevels;
    LevelMap m_debugPortLevels;
    // The highest level any sink writes for any category: a message above it
    // is neither formatted nor queued (a busy thread's verbose lines would
    // otherwise cost a formatting and a queue slot each, to be dropped).
    std::atomic<VLLogLevel> m_highestSinkLevel{VL_LOG_LEVEL_DEBUG};
    std::map<VLLogLevel, std::uint32_t> m_syslogPriorities;
    std::map<VLLogLevel, std::uint16_t> m_eventTypes;
    std::uint32_t m_eventLogType = 1;
    std::uint64_t m_queueLimit = 100000;
    // First in, first out: producers append, the thread takes the whole vector
    // at once (swapping in its own, emptied one, so storage is reused).
    std::vector<VLLogEntry> m_queue;
    // Entries the thread has taken from the queue and not yet handled.
    std::atomic<std::size_t> m_inFlight{0};
    std::int64_t m_constructionTime = 0;
    std::set<VLLogHandle*> m_handles;    // attached to this logger as the current one
    std::set<VLLogHandle*> m_detaching;  // still to be detached after ClearCurrent
    std::atomic<ClockFn> m_clock{nullptr};
    // Categories and sink levels as they were when Start was called: the
    // thread begins from these, and every later change reaches it as a
    // queued record, in order with the entries.
    struct LevelsAtStart {
        std::map<VLLogCategory, VLStringWCHAR> categoryNames;
        LevelMap logFile, conErr, eventlog, debugPort;
    };
    LevelsAtStart m_levelsAtStart;
};

}  // namespace vl
