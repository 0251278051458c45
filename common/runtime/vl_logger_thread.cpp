// The logger thread: takes the entries from the queue one at a time, applies
// settings records, writes the sinks, and owns the log file (naming, opening,
// header, rollover, purge, closing).

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/core/vl_string.h"
#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/fs/vl_fs_dirlist.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_stream.h"
#include "common/platform/vl_os_info.h"
#include "common/platform/vl_syslog.h"
#include "common/runtime/vl_log_format.h"
#include "common/runtime/vl_logger.h"

namespace vl {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Read and write for the owner, read for the group. Used both to create a log file and to narrow
// the rights of an existing one.
constexpr mode_t kLogFileMode = 0640;

// One bit per sink, so that a set of sinks fits in one number and can be tested with a single
// mask.
constexpr std::uint32_t kSinkFile = 1;
constexpr std::uint32_t kSinkConsole = 2;
constexpr std::uint32_t kSinkEventLog = 4;
constexpr std::uint32_t kSinkDebugger = 8;

// A category without an entry counts as level 0, which filters out its entries of level 1 and
// above.
VLLogLevel LevelFor(const VLLogger::LevelMap& map, VLLogCategory category) {
    auto it = map.find(category);
    return it != map.end() ? it->second : 0;
}

// The tag is passed twice, for the opening and the closing element: 32779 with CATEGORY gives
// <CATEGORY>32779</CATEGORY>. The cast makes the argument match %lld.
VLStringWCHAR XmlInt(std::int64_t value, const char16_t* tag) {
    VLStringWCHAR text;
    FormatWString(text, u"<%ls>%lld</%ls>", tag, static_cast<long long>(value), tag);
    return text;
}

VLStringWCHAR XmlText(const VLStringWCHAR& value, const char16_t* tag) {
    return PutXMLElementString(value, tag, true);
}

// A header map: "<TAG/>" when empty, else one "<ENTRY>" per pair, its
// elements written by entry(key, value).
template <class Map, class Entry>
VLStringWCHAR RenderMap(const Map& map, const char16_t* tag, Entry entry) {
    if (map.empty()) return VLStringWCHAR(u"<") + tag + u"/>";
    // The first literal is turned into a string object because two literals cannot be joined with
    // +.
    VLStringWCHAR out = VLStringWCHAR(u"<") + tag + u">";
    for (const auto& [key, value] : map) out += u"<ENTRY>" + entry(key, value) + u"</ENTRY>";
    return out + u"</" + tag + u">";
}

VLStringWCHAR RenderLevelMap(const VLLogger::LevelMap& map, const char16_t* tag) {
    return RenderMap(map, tag, [](VLLogCategory category, VLLogLevel level) {
        return XmlInt(category, u"CATEGORY") + XmlInt(level, u"LEVEL");
    });
}

// Appends the bare names of the files (and file links) in dir that match the
// whole-name mask. Case counts: the base names of two loggers sharing a folder
// may differ in case only, and one must never purge the other's files.
void ListLogFileNames(const VLStringWCHAR& dir, const VLStringWCHAR& mask, VLStringListW& names) {
    fs::DirListAsyncEx(fs::DefaultFSContext(), dir, mask, u"",
                       fs::dirlist_files | fs::dirlist_include_reparse | fs::dirlist_case_sensitive, true, 0,
                       0, &names, fs::CollectDirListEntry, 0);
}

// Size of a log file, links followed; 0 when there is none.
void GetLogFileSize(const VLStringWCHAR& path, std::uint64_t& size) {
    // Filled in by the call but not needed: rollover goes by the length of the file, not by the
    // space it takes on disk.
    std::uint64_t sizeOnDisk = 0;
    fs::GetFSObjSize(true, path, size, sizeOnDisk);
}

// Local offset in seconds at time t, daylight saving as in effect then.
std::int32_t LocalBias(std::int64_t t) {
    std::tm local{};
    // If the conversion fails the offset is 0, and times are then printed as UTC.
    if (LocalTime(local, t) != VLR_SUCCESS) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace

// The working state of one logger thread, created on its stack by LoggerThreadEntry. Its own
// fields are used by that thread alone and need no lock; the logger's settings and queue are
// shared and are read under their mutexes. Settings pass through two stages: pending values come
// from the logger or from records, and ComparePendingWithCurrent copies them to the current values
// and marks what has to be reopened or registered again.
struct VLLoggerThreadContext {
    VLLogger* logger;
    VLThread* thread;

    // Pending settings (last taken from the logger or from settings records).
    VLStringWCHAR pAppName;
    // Has no current counterpart: a change shows up as a different bias in the next pass, which
    // then reopens the file.
    bool useUTC = false;
    VLStringWCHAR pLogPath;
    VLStringWCHAR pBaseName;
    std::uint32_t pRolloverType = VL_LOG_ROLLOVER_NONE;
    std::uint64_t pFileSizeMax = 0;
    std::uint32_t pRetain = 0;
    std::uint32_t pEventLogType = 1;

    // Current settings (used for the file and the event log now).
    VLStringWCHAR cAppName;
    VLStringWCHAR cLogPath;
    VLStringWCHAR cBaseName;
    std::uint32_t cRolloverType = VL_LOG_ROLLOVER_NONE;
    std::uint64_t cFileSizeMax = 0;
    std::uint32_t cRetain = 0;
    // Differs from the pending default of 1 on purpose of the first comparison, which then asks
    // for the event log to be registered.
    std::uint32_t cEventLogType = 0;

    // Working copies of the maps.
    std::map<VLLogLevel, VLStringWCHAR> levelNames;
    // Also decides which entries are handled at all: HandleEntry drops an entry whose category has
    // no name here.
    std::map<VLLogCategory, VLStringWCHAR> categoryNames;
    VLLogger::LevelMap fileLevels, conErrLevels, syslogLevels, eventlogLevels, debugLevels;
    std::map<VLLogLevel, std::uint32_t> syslogPriorities;
    std::map<VLLogLevel, std::uint16_t> eventTypes;

    VLStringWCHAR header;  // empty: rebuild

    // Owned by this thread; null means that no file is open, and lines for the file are then
    // skipped.
    std::FILE* file = nullptr;
    VLStringWCHAR filePath;
    // The start time of the open file on the printed time scale, that is UTC plus bias, as it
    // stands in the file name.
    std::int64_t periodStart = 0;
    // Set from the end position when a file is opened and handed on with each line written; the
    // size rollover compares it with the limit.
    std::uint64_t fileSize = 0;

    std::int32_t bias = 0;
    // Taken once per pass, so the rollover test, the file name and the notices of that pass agree
    // on the time.
    std::int64_t now = 0;

    // Null means that the event log is off or could not be opened; entries then skip this sink.
    std::unique_ptr<platform::VLSyslogSource> eventSource;
    bool eventReregister = false;

    std::uint64_t processId = 0;
    std::uint64_t threadId = 0;
    VLStringWCHAR osDescription;
    VLStringWCHAR programPath;
    std::uint32_t osBits = 32;
    std::uint32_t appBits = 32;

    std::vector<VLLogEntry> batch;  // taken from the queue, handled from batchNext on
    std::size_t batchNext = 0;
    // Stays true until a log file has been opened, so that the settings are taken again on each
    // pass up to then. Later changes arrive as records.
    bool snapshotWanted = true;
    // Set with the first snapshot, since the levels of the moment of Start may be loaded only
    // once. Loading them again would undo records already applied.
    bool levelsTaken = false;
    // A settings record changed the file or event-log settings after the first
    // open: take the logger's settings again, so the change applies at once.
    bool resnapshotSettings = false;
    bool firstStart = false;
    bool stopping = false;
    bool reopenNeeded = false;
    bool rolloverNeeded = false;
    bool settingsChanged = false;

    VLLoggerThreadContext(VLLogger* l, VLThread* t) : logger(l), thread(t) {}

    // --- writing helpers ------------------------------------------------------

    VLStringWCHAR Line(std::uint32_t type, std::uint32_t level, const VLStringWCHAR& message) const {
        // Uses the time and bias of the current pass and the logger's own category, unlike a
        // queued entry, which carries its own time and category.
        return FormatLogLine(type, bias, now, level, VL_LOG_CATEGORY_LOGGER, processId, threadId, message);
    }

    VLResult WriteFile(const VLStringWCHAR& line) {
        // Reports a closed file as an error; the callers here test for an open file first.
        if (file == nullptr) return VLR_INVALID_PARAMETER;
        return WriteLogFileLine(fileSize, file, WStringToUTF8(line));
    }

    // A notice of the logger (category 0x8001) to the given sinks; failures of
    // these writes are not reported further.
    void Notice(std::uint32_t type, std::uint32_t level, const VLStringWCHAR& message, std::uint32_t sinks) {
        // Formatted once, so every chosen sink gets the same text. No level is checked here: the
        // caller picks the sinks, so a notice also reaches a sink whose level is 0.
        const VLStringWCHAR line = Line(type, level, message);
        if ((sinks & kSinkFile) != 0 && file != nullptr) WriteFile(line);
        if ((sinks & kSinkConsole) != 0) WriteLineToStdErr(line);
        if ((sinks & kSinkEventLog) != 0 && eventSource) {
            ReportEventLine(eventSource.get(), EventTypeFor(level), VL_LOG_CATEGORY_LOGGER, level, line);
        }
        if ((sinks & kSinkDebugger) != 0) WriteDebuggerLine(line);
    }

    std::uint16_t EventTypeFor(VLLogLevel level) const {
        auto it = eventTypes.find(level);
        // A level without a type of its own is reported as information.
        return it != eventTypes.end() ? it->second : platform::VL_EVENTLOG_INFORMATION;
    }

    void CloseFile() {
        // After this the file sink is skipped. If a write error was the cause, the file is opened
        // again only by a change of file settings or bias, or by a time-based rollover.
        if (file != nullptr) fs::FileClose(fs::DefaultFSContext(), file);
        file = nullptr;
    }

    // --- the pass -------------------------------------------------------------

    void Startup() {
        // Runs on the logger thread itself, because the thread id read here is the one that the
        // notices and the header show.
        processId = GetLogProcessId();
        threadId = GetLogThreadId();
        osDescription = os_windows::GetOSVersionString();
        os_windows::GetModuleFileSpec(programPath);
        bool is64 = false;
        osBits = (os_windows::IsNativeArchitecture64Bit(is64) == VLR_SUCCESS && is64) ? 64 : 32;
        // Reset before the second question, so that a failed call cannot pick up the answer to the
        // first. A call that fails counts as 32 bits.
        is64 = false;
        appBits = (os_windows::IsProcess64Bit(is64) == VLR_SUCCESS && is64) ? 64 : 32;
        Guard guard(logger->m_settingsLock);
        // Must be decided before the first Snapshot, which overwrites the time of the last pass.
        firstStart = logger->m_constructionTime > logger->m_lastPassTime;
        snapshotWanted = true;
    }

    // Copies the logger's settings into the pending values under the settings lock. It does so on
    // every pass until a file has been opened, and after that only when a record asked for it. The
    // pass time is noted in either case.
    void Snapshot() {
        Guard guard(logger->m_settingsLock);
        logger->m_lastPassTime = now;
        if (!snapshotWanted && !resnapshotSettings) return;
        resnapshotSettings = false;
        settingsChanged = true;
        useUTC = logger->m_useUTCTime;
        pAppName = logger->m_appName;
        pEventLogType = logger->m_eventLogType;
        pLogPath = logger->m_logPath;
        pBaseName = logger->m_logFileBaseName;
        pRolloverType = logger->m_rolloverType;
        pFileSizeMax = logger->m_fileSizeMax;
        pRetain = logger->m_filesToRetain;
        // A refresh asked for by a record ends here. The maps must not be taken again, since they
        // are kept up to date by the records themselves.
        if (!snapshotWanted) return;
        // Categories and sink levels start as they were at Start: every later
        // change comes as a queued record, in order with the entries. The
        // logger's own maps may already hold changes whose records are still
        // queued behind older entries.
        if (!levelsTaken) {
            levelsTaken = true;
            const VLLogger::LevelsAtStart& start = logger->m_levelsAtStart;
            categoryNames = start.categoryNames;
            fileLevels = start.logFile;
            conErrLevels = start.conErr;
            eventlogLevels = start.eventlog;
            debugLevels = start.debugPort;
            header.clear();
        }
        // These four maps are compared on each snapshot because no record announces a change to
        // them. The comparison keeps the header from being rebuilt on passes where nothing has
        // changed.
        if (levelNames != logger->m_levelNames || syslogLevels != logger->m_syslogLevels ||
            syslogPriorities != logger->m_syslogPriorities || eventTypes != logger->m_eventTypes) {
            levelNames = logger->m_levelNames;
            syslogLevels = logger->m_syslogLevels;
            syslogPriorities = logger->m_syslogPriorities;
            eventTypes = logger->m_eventTypes;
            header.clear();
        }
    }

    // Moves pending values to the current ones and works out the consequences: a new name or event
    // log type calls for a new registration, and any file setting calls for a reopen. Any change
    // at all drops the header, since it lists these values.
    void ComparePendingWithCurrent() {
        bool changed = false;
        if (pAppName != cAppName) {
            cAppName = pAppName;
            // The syslog ident is the application name: register it anew.
            eventReregister = true;
            changed = true;
        }
        if (pEventLogType != cEventLogType) {
            cEventLogType = pEventLogType;
            eventReregister = true;
            changed = true;
        }
        if (pLogPath != cLogPath) {
            if (!pLogPath.empty() && fs::DirExists(pLogPath)) {
                cLogPath = pLogPath;
            } else {
                // A folder that does not exist counts as no path, which closes an open file and
                // opens none. Until a first file is open, the next snapshot brings the path back,
                // so a folder created later is still picked up.
                pLogPath.clear();
                cLogPath.clear();
            }
            reopenNeeded = true;
            changed = true;
        }
        // Even a change of the retain count alone reopens the file, since the purge is done as
        // part of opening.
        if (pBaseName != cBaseName || pRolloverType != cRolloverType || pFileSizeMax != cFileSizeMax ||
            pRetain != cRetain) {
            cBaseName = pBaseName;
            cRolloverType = pRolloverType;
            cFileSizeMax = pFileSizeMax;
            cRetain = pRetain;
            reopenNeeded = true;
            changed = true;
        }
        if (changed) header.clear();
    }

    // Renders the current settings and the working maps, not the logger's own, so the header
    // describes what this thread applies at this point in the queue. The tests compare it
    // character by character, so the order of the elements matters.
    VLStringWCHAR BuildHeader() const {
        VLStringWCHAR h = u"<LOGGER>";
        h += XmlInt(1, u"VERSION");
        h += XmlText(cAppName, u"APPNAME");
        h += XmlInt(bias, u"TZBIAS");
        h += XmlText(osDescription, u"OSVERSIONINFO");
        h += XmlInt(osBits, u"OSBITS");
        h += XmlText(programPath, u"APPBINARYFILESPEC");
        h += XmlInt(appBits, u"APPBITS");
        h += XmlInt(static_cast<std::int64_t>(processId), u"PROCESSID");
        h += XmlInt(static_cast<std::int64_t>(threadId), u"THREADID");
        h += u"<LOGFILEPARAMS>" + XmlInt(cRolloverType, u"ROLLOVERTYPE") + XmlInt(cRetain, u"FILESTORETAIN") +
             XmlInt(static_cast<std::int64_t>(cFileSizeMax), u"FILESIZEMAX") + u"</LOGFILEPARAMS>";
        h += RenderMap(levelNames, u"LOGLEVELNAMEMAP", [](VLLogLevel level, const VLStringWCHAR& name) {
            return XmlInt(level, u"LEVEL") + XmlText(name, u"NAME");
        });
        h += RenderMap(categoryNames, u"CATEGORYNAMEMAP",
                       [](VLLogCategory category, const VLStringWCHAR& name) {
                           return XmlInt(category, u"CATEGORY") + XmlText(name, u"NAME");
                       });
        h += RenderLevelMap(fileLevels, u"LOGFILELOGLEVELMAP");
        h += RenderLevelMap(conErrLevels, u"CONERRLOGLEVELMAP");
        h += RenderLevelMap(syslogLevels, u"SYSLOGLOGLEVELMAP");
        h += RenderLevelMap(eventlogLevels, u"EVENTLOGLOGLEVELMAP");
        h += RenderLevelMap(debugLevels, u"DEBUGPORTLOGLEVELMAP");
        // Level and facility are written as a constant 0; only the map after them comes from
        // settings.
        h += u"<SYSLOGPARAMS>" + XmlInt(0, u"SYSLOGLEVEL") + XmlInt(0, u"SYSLOGFACILITY");
        h += RenderMap(syslogPriorities, u"SYSLOGLEVELMAP", [](VLLogLevel level, std::uint32_t priority) {
            return XmlInt(level, u"LEVEL") + XmlInt(priority, u"PRIORITY");
        });
        h += u"</SYSLOGPARAMS>";
        h += u"<EVENTLOGPARAMS>" + XmlInt(cEventLogType, u"EVENTLOGTYPE");
        h += RenderMap(eventTypes, u"EVENTLOGTYPEMAP", [](VLLogLevel level, std::uint16_t type) {
            return XmlInt(level, u"LEVEL") + XmlInt(type, u"EVENTTYPE");
        });
        h += u"</EVENTLOGPARAMS></LOGGER>";
        return h;
    }

    void RebuildHeader() {
        // A reopen or a new registration makes a fresh header even if the text had not been
        // dropped yet.
        if (reopenNeeded || eventReregister) header.clear();
        if (!header.empty()) return;
        header = BuildHeader();
        // An open file gets the new header at once, so a reader can see from which line on the
        // changed settings hold. When a reopen is due, this still goes to the old file;
        // ChooseAndOpen writes the header to the next one.
        if (file != nullptr) WriteFile(Line(VL_LOG_RECORD_TYPE_STRUCTURE, 0, header));
    }

    bool HasFileSettings() const { return !cLogPath.empty() && !cBaseName.empty(); }

    // True when a file of this period start and size is due for rollover.
    bool IsDue(std::int64_t start, std::uint64_t size) const {
        // Period starts are kept in printed time, so the present must be shifted in the same way.
        // Days and hours then change at the local boundary.
        const std::int64_t printed = now + bias;
        switch (cRolloverType) {
            case VL_LOG_ROLLOVER_BY_SIZE:
                // Strictly greater: a file of exactly the limit still takes one more entry.
                return size > cFileSizeMax;
            case VL_LOG_ROLLOVER_DAILY:
                // Subtracts the seconds since midnight. For 1706745605 that is 5, so midnight is
                // 1706745600 and a file started at 1706745590 is due. The second remainder is
                // there for negative times, where the first would be negative: -5 becomes 86395.
                return start < printed - (((printed % 86400) + 86400) % 86400);
            case VL_LOG_ROLLOVER_BY_AGE:
                // With a limit of 300, an age of 300 seconds is not due and 301 is.
                return printed - start > static_cast<std::int64_t>(cFileSizeMax);
            case VL_LOG_ROLLOVER_HOURLY:
                // The same as the daily test with the full hour as the boundary.
                return start < printed - (((printed % 3600) + 3600) % 3600);
            default:
                return false;
        }
    }

    // The open step that follows handles rollover and reopen alike. A size
    // rollover needs an open file whose size counts.
    void RolloverTest() {
        // Without a path and a base name there is no file that could roll over.
        if (!HasFileSettings()) return;
        if (cRolloverType == VL_LOG_ROLLOVER_BY_SIZE && file == nullptr) return;
        if (IsDue(periodStart, fileSize)) rolloverNeeded = true;
    }

    VLStringWCHAR FileNameFor(std::int64_t printed) const {
        // Fixed-width fields make the order of names the order of times. With the base Daily,
        // 1706745605 gives Daily-20240201-000005.log.
        return cBaseName + FormatTimeUTC(printed, u"-%Y%m%d-%H%M%S") + u".log";
    }

    // Period start from a listed name: the 16 characters after the base name,
    // without the dashes, as YYYYMMDDHHMMSS; -1 when they do not hold one.
    std::int64_t PeriodFromName(const VLStringWCHAR& name) const {
        // 16 characters are two dashes, eight digits for the date and six for the time; a shorter
        // name cannot hold them.
        if (name.size() < cBaseName.size() + 16) return -1;
        VLStringWCHAR digits;
        for (char16_t c : name.substr(cBaseName.size(), 16)) {
            if (c != u'-') digits.push_back(c);
        }
        if (digits.size() != 14) return -1;
        for (char16_t c : digits) {
            if (c < u'0' || c > u'9') return -1;
        }
        // The digits are read as if they were UTC, which gives printed time again, directly
        // comparable with now plus bias.
        const std::int64_t t = ParseTimeStamp(digits);
        // Only a time stamp that reads back the same (no month 13, no day 32).
        if (t < 0 || FormatTimeUTC(t, u"%Y%m%d%H%M%S") != digits) return -1;
        return t;
    }

    // Closes the open file with its notices, then decides between continuing the newest file and
    // starting a new one, purges old files, opens the choice, moves the link and writes the
    // opening lines. A rollover and a change of settings both come through here, and both flags
    // are cleared.
    void ChooseAndOpen() {
        if (file != nullptr) {
            // A rollover writes this notice and then the general closing notice below; a change of
            // settings writes only the latter.
            if (rolloverNeeded) {
                Notice(VL_LOG_RECORD_TYPE_ENTRY, 0,
                       u"Log file rollover must be performed due to date/time or file size.", kSinkFile);
            }
            VLStringWCHAR text;
            FormatWString(text, u"Log file settings have changed.  Closing log file \"%ls\".", filePath);
            Notice(VL_LOG_RECORD_TYPE_ENTRY, 0, text, kSinkFile);
            Notice(VL_LOG_RECORD_TYPE_STRUCTURE, 0, u"<LOGFILECLOSE/>", kSinkFile);
            CloseFile();
        }
        // Cleared before the attempt to open, so a failure is not repeated on each pass with the
        // same error.
        rolloverNeeded = false;
        reopenNeeded = false;
        filePath.clear();

        if (!HasFileSettings()) {
            periodStart = 0;
            fileSize = 0;
            return;
        }
        const VLStringWCHAR linkPath = fs::CombineFSObjSpec(cLogPath, cBaseName + u".log");
        const std::int64_t printed = now + bias;

        // Only names of our own pattern whose time stamp reads correctly take
        // part: anything else in the folder is neither appended to nor deleted.
        std::vector<VLStringWCHAR> listed;
        ListLogFileNames(cLogPath,
                         cBaseName +
                             u"-????????"
                             u"-??????.log",
                         listed);
        // The sort puts the oldest name first for the purge and the newest last for the choice
        // below.
        std::sort(listed.begin(), listed.end());
        std::vector<std::pair<VLStringWCHAR, std::int64_t>> names;
        for (const VLStringWCHAR& name : listed) {
            const std::int64_t start = PeriodFromName(name);
            if (start >= 0) names.emplace_back(name, start);
        }

        // Remembered before the purge, which may delete that file; a new name must still sort
        // after it. -1 stands for no earlier file.
        const std::int64_t newestStart = names.empty() ? -1 : names.back().second;
        VLStringWCHAR candidate;
        std::int64_t candidateStart = 0;
        std::uint64_t candidateSize = 0;
        if (!names.empty()) {
            candidate = fs::CombineFSObjSpec(cLogPath, names.back().first);
            candidateStart = names.back().second;
            GetLogFileSize(candidate, candidateSize);
        } else {
            candidateStart = printed;
            candidate = fs::CombineFSObjSpec(cLogPath, FileNameFor(printed));
            if (fs::FileExists(candidate)) GetLogFileSize(candidate, candidateSize);
        }
        // A newest file that is already due is not continued. An empty candidate marks that a new
        // file has to be named below.
        if (IsDue(candidateStart, candidateSize)) {
            candidate.clear();
            candidateStart = 0;
            candidateSize = 0;
        }

        // Without rollover no file is deleted, and the candidate is still set, because IsDue is
        // false for that type.
        if (cRolloverType != VL_LOG_ROLLOVER_NONE) {
            // The file to be continued does not count as retained. With 2 to retain, continuing
            // keeps 3 names; starting anew keeps 2, and the new file makes it 3 again.
            const std::size_t keep = static_cast<std::size_t>(cRetain) + (candidate.empty() ? 0 : 1);
            std::size_t first = 0;
            while (names.size() - first > keep) {
                const VLStringWCHAR oldest = fs::CombineFSObjSpec(cLogPath, names[first].first);
                // The result is not examined and the loop moves on either way, so a file that
                // cannot be deleted does not hold up the logger.
                if (oldest != candidate) fs::RemoveFile(fs::DefaultFSContext(), oldest, 1);
                ++first;
            }
            if (candidate.empty()) {
                // A new file; never reuse (or delete) a file that already carries the
                // name, e.g. one started within the same second: step to a free name.
                // Names stay in time order: a new file never sorts before an
                // existing one (the newest may carry a later second already).
                std::int64_t start = printed;
                // If the newest file carries 11:00:05 and it is still 11:00:05, the new one
                // becomes 11:00:06.
                if (newestStart >= start) start = newestStart + 1;
                VLStringWCHAR path = fs::CombineFSObjSpec(cLogPath, FileNameFor(start));
                for (int step = 0; step < 3600 && fs::FileExists(path); ++step) {
                    ++start;
                    path = fs::CombineFSObjSpec(cLogPath, FileNameFor(start));
                }
                candidate = path;
                candidateStart = start;
                candidateSize = 0;
            }
        }

        periodStart = candidateStart;
        fileSize = candidateSize;
        filePath = candidate;
        // Must be asked before opening, since opening for append creates the file. It decides
        // which of the two opening notices is written.
        const bool existed = fs::FileExists(candidate);
        std::FILE* stream = nullptr;
        // Logs hold names, filters and statements: owner and group only, also for
        // a file an earlier version left readable to everyone.
        const VLResult opened = fs::FileOpen(candidate, stream, fs::DefaultFSContext(), u"ab", false,
                                             fs::fs_share_deny_write, kLogFileMode);
        if (opened != VLR_SUCCESS || stream == nullptr) {
            VLStringWCHAR text;
            FormatWString(text, u"Failed to open the log file \"%ls\", RC = %d.", candidate, opened);
            // Goes to the console because there is no file to write it to.
            Notice(VL_LOG_RECORD_TYPE_ENTRY, 2, text, kSinkConsole);
            filePath.clear();
            return;
        }
        file = stream;
        struct stat st {};
        // Acts only when there are rights beyond 0640, and only takes rights away: 0644 becomes
        // 0640, while 0600 stays as it is.
        if (::fstat(::fileno(file), &st) == 0 && (st.st_mode & ~kLogFileMode & 0777) != 0)
            ::fchmod(::fileno(file), st.st_mode & kLogFileMode & 0777);
        std::uint64_t position = 0;
        // The position at the end of the opened file replaces the size found by name, so the count
        // starts from what is really there.
        if (fs::FileSeek(file, 0, 2) == VLR_SUCCESS && fs::FileTell(file, position) == VLR_SUCCESS) {
            fileSize = position;
        }
        // Moved only after the file has been opened, so after a failed attempt the link still
        // points to the earlier file.
        fs::ReplaceSymLink(linkPath, candidate);

        if (header.empty()) header = BuildHeader();
        // The open mark and the header come first, ahead of the notices; the tests read them by
        // position.
        Notice(VL_LOG_RECORD_TYPE_STRUCTURE, 0, u"<LOGFILEOPEN/>", kSinkFile);
        Notice(VL_LOG_RECORD_TYPE_STRUCTURE, 0, header, kSinkFile);
        VLStringWCHAR text;
        FormatWString(text,
                      existed ? u"Initializing Logger, re-opening existing log file \"%ls\"."
                              : u"Initializing Logger, opening new log file \"%ls\".",
                      candidate);
        Notice(VL_LOG_RECORD_TYPE_ENTRY, 0, text, kSinkFile);
        FormatWString(text, u"This Logger class instance [%p] was initialized at %ls in Process ID # %llu.",
                      static_cast<const void*>(logger), FormatTimeStamp(logger->m_constructionTime + bias),
                      static_cast<unsigned long long>(processId));
        Notice(VL_LOG_RECORD_TYPE_ENTRY, 0, text, kSinkFile);
        FormatWString(text,
                      u"OS Version Info = \"%ls\", OS Bits = %u, Application binary file spec = \"%ls\", "
                      u"Application Bits = %u.",
                      osDescription, osBits, programPath, appBits);
        Notice(VL_LOG_RECORD_TYPE_ENTRY, 0, text, kSinkFile);
        // Written to the first file only; the flag is dropped so that files opened later do not
        // repeat it.
        if (firstStart) {
            Notice(VL_LOG_RECORD_TYPE_ENTRY, 0,
                   u"This is the first time that a Logger thread has been started for this class instance.",
                   kSinkFile);
            firstStart = false;
        }
        // From the first open file on, changes come in as records, in order with the entries, and
        // the settings are no longer taken on each pass.
        snapshotWanted = false;
    }

    void RegisterEventLog() {
        if (!eventReregister) return;
        eventReregister = false;
        // The old source goes first, also when the new one is not wanted or cannot be opened.
        eventSource.reset();
        if (cAppName.empty()) {
            // Leaves the current type different from a pending type other than 0, so the next
            // comparison asks for registration again.
            cEventLogType = 0;
            return;
        }
        if (cEventLogType == 0) return;
        auto source = std::make_unique<platform::VLSyslogSource>(cAppName);
        std::uint32_t error = 0;
        if (!source->Open(&error)) {
            VLStringWCHAR text;
            FormatWString(text, u"Failed to open the Eventlog for application name \"%ls\", dwError = %u.",
                          cAppName, error);
            // After a failure the source stays empty. The next attempt comes when the name or the
            // type changes.
            Notice(VL_LOG_RECORD_TYPE_ENTRY, 2, text, kSinkFile | kSinkConsole);
            return;
        }
        eventSource = std::move(source);
    }

    void ApplyLevelRecord(VLLogger::LevelMap& map, const VLLogSettingsValues& v) {
        const VLLogLevel level = static_cast<VLLogLevel>(v.m_number1);
        // A record with a category sets that one and adds it if needed, as for 0x800B in the
        // tests. Without a category, or with 0, the level goes to the categories already in the
        // map; those with only a name stay without one.
        if (v.m_hasCategory && v.m_number2 != 0) {
            map[static_cast<VLLogCategory>(v.m_number2)] = level;
        } else {
            for (auto& entry : map) entry.second = level;
        }
        header.clear();
    }

    // Brings one settings record into the working state. Levels and categories take effect here,
    // before the next entry. Name, path, base name and rollover only change pending values and ask
    // for a new snapshot, so the following pass compares them and reopens or registers as needed.
    void ApplyRecord(const VLLogEntry& entry) {
        if (!entry.m_settings) return;
        const VLLogSettingsValues& v = *entry.m_settings;
        switch (entry.m_category) {
            case VL_LOG_RECORD_APPNAME:
                pAppName = v.m_text;
                resnapshotSettings = true;
                break;
            case VL_LOG_RECORD_USEUTCTIME:
                useUTC = v.m_number1 != 0;
                break;
            case VL_LOG_RECORD_CATEGORY: {
                const auto number = static_cast<VLLogCategory>(v.m_number1);
                categoryNames[number] = v.m_text;
                // A category takes the levels of category 0, also when it existed before and is
                // only given a new name.
                fileLevels[number] = LevelFor(fileLevels, 0);
                conErrLevels[number] = LevelFor(conErrLevels, 0);
                eventlogLevels[number] = LevelFor(eventlogLevels, 0);
                debugLevels[number] = LevelFor(debugLevels, 0);
                header.clear();
                break;
            }
            case VL_LOG_RECORD_LOGPATH:
                pLogPath = v.m_text;
                resnapshotSettings = true;
                break;
            case VL_LOG_RECORD_LOGFILEBASENAME:
                pBaseName = v.m_text;
                resnapshotSettings = true;
                break;
            case VL_LOG_RECORD_ROLLOVER:
                pRolloverType = static_cast<std::uint32_t>(v.m_number1);
                pRetain = static_cast<std::uint32_t>(v.m_number2);
                // The three rollover values travel in one record, so the file is not reopened with
                // a mixture of old and new ones.
                pFileSizeMax = v.m_number3;
                resnapshotSettings = true;
                break;
            case VL_LOG_RECORD_LOGFILE_LEVEL:
                ApplyLevelRecord(fileLevels, v);
                break;
            case VL_LOG_RECORD_CONERR_LEVEL:
                ApplyLevelRecord(conErrLevels, v);
                break;
            case VL_LOG_RECORD_EVENTLOG_LEVEL:
                ApplyLevelRecord(eventlogLevels, v);
                break;
            case VL_LOG_RECORD_DEBUGPORT_LEVEL:
                ApplyLevelRecord(debugLevels, v);
                break;
            default:
                break;
        }
    }

    void HandleEntry(const VLLogEntry& entry) {
        // The record itself is logged, to the file only and with the time at which it was queued.
        // As the file is switched on the next pass, the line about a new base name still lands in
        // the old file.
        if (entry.m_isSettingsRecord) {
            if (file != nullptr) {
                WriteFile(FormatLogLine(VL_LOG_RECORD_TYPE_SETTINGS, bias, entry.m_time, 0, entry.m_category,
                                        processId, threadId, entry.m_message));
            }
            return;
        }
        if (categoryNames.count(entry.m_category) == 0) return;
        const VLLogLevel level = entry.m_filterLevel;
        const VLLogCategory category = entry.m_category;
        std::uint32_t sinks = 0;
        // An entry passes when its level is not above that of its category: 4 passes at 4, 5 does
        // not. Each sink is decided by itself.
        if (file != nullptr && level <= LevelFor(fileLevels, category)) sinks |= kSinkFile;
        if (level <= LevelFor(conErrLevels, category)) sinks |= kSinkConsole;
        if (eventSource && level <= LevelFor(eventlogLevels, category)) sinks |= kSinkEventLog;
        if (level <= LevelFor(debugLevels, category)) sinks |= kSinkDebugger;
        // Leaves before the line is formatted, which saves that work for entries nobody wants.
        if (sinks == 0) return;

        const VLStringWCHAR line = FormatEntryLine(entry, bias, processId);
        if ((sinks & kSinkFile) != 0) {
            const VLResult rc = WriteFile(line);
            if (rc != VLR_SUCCESS) {
                VLStringWCHAR text;
                FormatWString(text, u"Failed to write to the log file \"%ls\", RC = %d.  Closing log file.",
                              filePath, rc);
                // The file has just failed, so the notice goes to the other sinks. The entry
                // itself is still given to them below.
                Notice(VL_LOG_RECORD_TYPE_ENTRY, 2, text, kSinkConsole | kSinkEventLog | kSinkDebugger);
                CloseFile();
            }
        }
        if ((sinks & kSinkConsole) != 0) WriteLineToStdErr(line);
        if ((sinks & kSinkEventLog) != 0 && eventSource) {
            // Two levels are in play: the shown level selects the event type, while the filter
            // level is reported as the event number.
            const VLResult rc = ReportEventLine(eventSource.get(), EventTypeFor(entry.m_shownLevel), category,
                                                entry.m_filterLevel, line);
            if (rc != VLR_SUCCESS) {
                VLStringWCHAR text;
                FormatWString(
                    text,
                    u"Failed to write to Eventlog for application name \"%ls\", RC = %d.  Closing Eventlog.",
                    cAppName, rc);
                Notice(VL_LOG_RECORD_TYPE_ENTRY, 2, text, kSinkFile | kSinkConsole | kSinkDebugger);
                // Dropped after the notice, so later entries skip the event log until it is
                // registered again.
                eventSource.reset();
            }
        }
        if ((sinks & kSinkDebugger) != 0) WriteDebuggerLine(line);
    }

    // Waits for the wake-up signal unless an entry arrived after the queue was
    // last looked at (the wake-up only reaches a thread that waits).
    void Idle(std::uint32_t interval) {
        {
            std::lock_guard<std::mutex> guard(logger->m_wakeLock);
            // The thread announces itself as waiting before it looks at the queue. An entry added
            // in between is then either seen here or can find a waiter to wake.
            logger->m_waiters.fetch_add(1);
        }
        // A paused thread waits even with entries queued.
        bool pending = false;
        if (!thread->IsPaused()) {
            Guard queue(logger->m_queueLock);
            pending = !logger->m_queue.empty();
        }
        std::unique_lock<std::mutex> lock(logger->m_wakeLock);
        if (!pending) {
            // The condition ends the wait at once if the signal was set before the wait began, and
            // ignores wake-ups without a signal. The interval bounds the wait, so time rollovers
            // are noticed without entries too.
            logger->m_wakeCond.wait_for(lock, std::chrono::milliseconds(interval),
                                        [this] { return logger->m_wakeSet; });
        }
        // Cleared under the lock in both cases, so a signal that was already answered does not cut
        // the next wait short.
        logger->m_wakeSet = false;
        logger->m_waiters.fetch_sub(1);
    }

    // One pass refreshes the settings, brings the file and the event log in line with them and
    // then handles at most one entry. This order makes a settings record take full effect before
    // the entry queued after it. The loop ends at once on an immediate stop, and on an ordinary
    // stop when the batch and the queue are empty.
    void Run() {
        Startup();
        std::int32_t previousBias = 0;
        for (;;) {
            bool idle = false;
            bool leave = false;
            std::uint32_t interval = 5000;

            // 1. Stop test.
            bool immediate = false;
            {
                Guard guard(logger->m_settingsLock);
                // A stop may come through the logger or through the thread object; either is
                // enough.
                if (logger->m_stopRequested || thread->IsStopRequested()) {
                    stopping = true;
                    immediate = logger->m_immediateStop;
                }
                interval = logger->m_waitInterval;
            }
            // Leaves before the queue is touched again; Shutdown accounts for the entries still in
            // the batch.
            if (immediate) break;

            // 2. Snapshot.
            now = logger->Now();
            Snapshot();

            // 3. Time bias.
            bias = useUTC ? 0 : LocalBias(now);
            // File names and period starts depend on the bias, so a change of daylight saving or
            // of the UTC setting starts from a fresh choice of file.
            if (bias != previousBias) reopenNeeded = true;
            previousBias = bias;

            // 4. Settings.
            if (settingsChanged) ComparePendingWithCurrent();
            settingsChanged = false;

            // 5. Header.
            RebuildHeader();

            // 6. Rollover test.
            RolloverTest();

            // 7. Open.
            if (reopenNeeded || rolloverNeeded) ChooseAndOpen();

            // 8. Event log.
            RegisterEventLog();

            // 9. Queue step.
            // (Paused first: an immediate stop sets its flag before it resumes.)
            if (thread->IsPaused()) {
                idle = true;
            } else if (logger->m_immediateStopAsked.load()) {
                break;
            } else {
                // Entries are taken from the queue all at once (one short lock for
                // many entries) and handled one per pass, in order.
                if (batchNext == batch.size()) {
                    batch.clear();
                    batchNext = 0;
                    Guard queue(logger->m_queueLock);
                    // Counted as in flight while the queue lock is still held, so nobody who holds
                    // that lock finds the entries in neither place.
                    logger->m_inFlight.fetch_add(logger->m_queue.size());
                    batch.swap(logger->m_queue);
                }
                if (batchNext < batch.size()) {
                    VLLogEntry& entry = batch[batchNext++];
                    // A time of -1 marks an entry to be passed over; it is still counted off as
                    // handled below.
                    if (entry.m_time != -1) {
                        // Applied before it is logged, but file settings are only pending at this
                        // point, so the line goes to the file still open.
                        if (entry.m_isSettingsRecord) ApplyRecord(entry);
                        HandleEntry(entry);
                    }
                    logger->m_inFlight.fetch_sub(1);
                }
                // Only when the batch is used up is the queue looked at again, under its lock. An
                // empty queue then means leaving if a stop was asked for, and waiting otherwise.
                if (batchNext == batch.size()) {
                    Guard queue(logger->m_queueLock);
                    if (logger->m_queue.empty()) {
                        if (stopping) {
                            leave = true;
                        } else {
                            idle = true;
                        }
                    }
                }
            }

            // 10. Pass time.
            {
                Guard guard(logger->m_settingsLock);
                logger->m_lastPassTime = logger->Now();
            }
            if (leave) break;
            // 11. Wait.
            if (idle && !stopping) Idle(interval);
        }
        Shutdown();
    }

    // Reached by both kinds of stop. It marks the logger as stopped, writes the closing lines,
    // gives up the event log and clears what is left of the batch.
    void Shutdown() {
        {
            Guard guard(logger->m_settingsLock);
            logger->m_stopRequested = true;
            logger->m_lastPassTime = -1;
        }
        if (file != nullptr) {
            // Taken afresh, because the time of the last pass may be well in the past by now.
            now = logger->Now();
            VLStringWCHAR text;
            FormatWString(text, u"Shutting down the Logger.  Closing log file \"%ls\".", filePath);
            // Also goes to the console, whatever its level, while the closing mark is for the file
            // alone.
            Notice(VL_LOG_RECORD_TYPE_ENTRY, 0, text, kSinkFile | kSinkConsole);
            Notice(VL_LOG_RECORD_TYPE_STRUCTURE, 0, u"<LOGFILECLOSE/>", kSinkFile);
            CloseFile();
        }
        eventSource.reset();
        // An immediate stop leaves entries unwritten.
        logger->m_inFlight.fetch_sub(batch.size() - batchNext);
        // Emptied together with the index below, so the two agree that nothing is left to handle.
        batch.clear();
        batchNext = 0;
    }
};

// The thread runs on a reference to the logger that it gives back itself, so the logger outlasts
// the whole loop even if other owners let go earlier. A null argument is refused before anything
// is used.
VLResult VLLogger::LoggerThreadEntry(VLThread* thread, void* data) {
    auto* logger = static_cast<VLLogger*>(data);
    if (logger == nullptr) return VLR_NULL_POINTER;
    // Linux allows at most 15 characters for a thread name; this one has 9.
    pthread_setname_np(pthread_self(), "vl-logger");
    {
        // The inner scope ends the context before the reference is given back, since the context
        // still points to the logger.
        VLLoggerThreadContext context(logger, thread);
        context.Run();
    }
    // The thread's reference; the logger may be gone after this.
    logger->Release();
    return VLR_SUCCESS;
}

}  // namespace vl
