/*
 * Builds the text of log lines and writes finished lines to the console, a log file, the system
 * log or the debugger. FormatEntryLine passes an entry's fields to FormatLogLine, which assembles
 * the line from the decimal, hex and time helpers. Console writers share one lock, while the time
 * text is cached per thread and needs none. The console, file and event writers turn exceptions
 * into result codes, so a failed log write does not throw into the caller.
 */
#include "common/runtime/vl_log_format.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/core/vl_string.h"
#include "common/core/vl_thread.h"
#include "common/fs/vl_fs_stream.h"
#include "common/platform/vl_debugger.h"
#include "common/platform/vl_syslog.h"

namespace vl {

namespace {

// Serialises all console output of the process, so that lines from different
// threads never interleave.
std::mutex& ConsoleLock() {
    // A local static is created on first use, so the lock is ready even for output during static
    // initialisation. It covers stdout and stderr together, since both may end on the same
    // terminal.
    static std::mutex lock;
    return lock;
}

constexpr VLResult kConsoleWriteFailed = 253;

VLResult WriteLineToStream(std::FILE* stream, const VLStringWCHAR& line) {
    std::lock_guard<std::mutex> guard(ConsoleLock());
    // The conversion and the append allocate memory and may throw; the caller gets the failure
    // code instead.
    try {
        std::string bytes = WStringToUTF8(line);
        bytes += '\n';
        if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) return kConsoleWriteFailed;
        std::fflush(stream);
        return VLR_SUCCESS;
    } catch (...) {
        return kConsoleWriteFailed;
    }
}

}  // namespace

VLStringWCHAR FormatLogTime(std::int64_t printedTime) {
    // The same second is printed many times in a row: keep the last text.
    thread_local std::int64_t cachedTime = -1;
    // The empty test below is needed because -1 is also a real time, one second before the epoch:
    // without it, a first call with -1 would return the empty initial text.
    thread_local VLStringWCHAR cachedText;
    if (printedTime == cachedTime && !cachedText.empty()) return cachedText;
    const std::time_t t = static_cast<std::time_t>(printedTime);
    struct tm tmUtc {};
    // Fails when the year does not fit into tm; the result is then empty and the cache keeps its
    // last good text.
    if (gmtime_r(&t, &tmUtc) == nullptr) return VLStringWCHAR();
    char buf[96];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tmUtc.tm_year + 1900, tmUtc.tm_mon + 1,
                  tmUtc.tm_mday, tmUtc.tm_hour, tmUtc.tm_min, tmUtc.tm_sec);
    // Widens byte by byte, which is correct because the text holds only ASCII digits, signs and
    // blanks.
    cachedText.assign(buf, buf + std::char_traits<char>::length(buf));
    cachedTime = printedTime;
    return cachedText;
}

namespace {

// Digits come out lowest first and are pushed in reverse. The largest 64-bit value has 20 digits,
// so 24 places are enough; the do loop makes 0 print as "0".
void AppendDecimal(VLStringWCHAR& out, std::uint64_t value) {
    char16_t digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out.push_back(digits[--n]);
}

// A 32-bit value has at most 8 hex digits, which fills the buffer exactly, so minDigits must not
// exceed 8. With minDigits 4, 0x1a gives "001a"; longer values are not cut.
void AppendHex(VLStringWCHAR& out, std::uint32_t value, int minDigits) {
    static const char16_t kHex[] = u"0123456789abcdef";
    char16_t digits[8];
    int n = 0;
    do {
        digits[n++] = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n < minDigits) digits[n++] = u'0';
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

// "%02x %ls %d %u %04x %llu %llu %ls", assembled directly: this runs once per
// written line.
VLStringWCHAR FormatLogLine(std::uint32_t recordType, std::int32_t timeBias, std::int64_t time,
                            std::uint32_t level, std::uint32_t category, std::uint64_t processId,
                            std::uint64_t threadId, const VLStringWCHAR& message) {
    // An unknown record type gives an empty line, so an empty result means that nothing was
    // formatted.
    if (recordType != VL_LOG_RECORD_TYPE_ENTRY && recordType != VL_LOG_RECORD_TYPE_HANDLE &&
        recordType != VL_LOG_RECORD_TYPE_STRUCTURE && recordType != VL_LOG_RECORD_TYPE_SETTINGS) {
        return VLStringWCHAR();
    }
    VLStringWCHAR line;
    line.reserve(64 + message.size());
    AppendHex(line, recordType, 2);
    line.push_back(u' ');
    // The bias, in seconds, is added before the UTC conversion, so the text shows local time: time
    // 0 with bias 3600 prints "1970-01-01 01:00:00", followed by the bias itself.
    line += FormatLogTime(time + timeBias);
    line.push_back(u' ');
    if (timeBias < 0) {
        line.push_back(u'-');
        // Widened before the sign change, because the negative of the smallest 32-bit value does
        // not fit into 32 bits.
        AppendDecimal(line, static_cast<std::uint64_t>(-static_cast<std::int64_t>(timeBias)));
    } else {
        AppendDecimal(line, static_cast<std::uint64_t>(timeBias));
    }
    line.push_back(u' ');
    AppendDecimal(line, level);
    line.push_back(u' ');
    AppendHex(line, category, 4);
    line.push_back(u' ');
    AppendDecimal(line, processId);
    line.push_back(u' ');
    AppendDecimal(line, threadId);
    line.push_back(u' ');
    // Line breaks and tabs are dropped, not replaced, so one record stays on one line: "a", tab,
    // "b" becomes "ab".
    for (char16_t c : message) {
        if (c != u'\r' && c != u'\n' && c != u'\t') line.push_back(c);
    }
    return line;
}

VLStringWCHAR FormatEntryLine(const VLLogEntry& entry, std::int32_t timeBias, std::uint64_t processId) {
    return FormatLogLine(VL_LOG_RECORD_TYPE_ENTRY, timeBias, entry.m_time, entry.m_filterLevel,
                         entry.m_category, processId, entry.m_threadId, entry.m_message);
}

VLResult WriteLineToStdErr(const VLStringWCHAR& line) {
    return WriteLineToStream(stderr, line);
}
VLResult WriteLineToStdOut(const VLStringWCHAR& line) {
    return WriteLineToStream(stdout, line);
}

VLResult WriteLogFileLine(std::uint64_t& size, std::FILE* file, const std::string& utf8Line) {
    if (file == nullptr) return VLR_INVALID_PARAMETER;
    try {
        // One write of the line with its CR LF: the same bytes as two writes, one
        // system call, and a reader never sees a line without its end.
        std::string bytes;
        bytes.reserve(utf8Line.size() + 2);
        bytes = utf8Line;
        bytes += "\r\n";
        const fs::VLFSContext& context = fs::DefaultFSContext();
        VLResult result = fs::FileWrite(context, bytes.data(), 1, bytes.size(), file);
        if (result != VLR_SUCCESS) return result;
        // size is a running total and grows by the line plus 2 bytes for CR LF. A failed write
        // leaves it unchanged; a failed flush does not take the bytes back.
        size += bytes.size();
        return fs::FileFlush(context, file);
    } catch (...) {
        return VLR_EXCEPTION;
    }
}

VLResult ReportEventLine(void* eventSource, std::uint16_t eventType, VLLogCategory category,
                         std::uint32_t eventId, const VLStringWCHAR& line) {
    if (eventSource == nullptr) return VLR_INVALID_PARAMETER;
    try {
        // The cast from void* is unchecked, so eventSource must have been made from a
        // VLSyslogSource pointer.
        return static_cast<platform::VLSyslogSource*>(eventSource)
            ->Report(eventType, category, eventId, line);
    } catch (...) {
        return VLR_EXCEPTION;
    }
}

VLResult WriteDebuggerLine(const VLStringWCHAR& line) {
    return platform::OutputDebugLine(line);
}

std::uint64_t GetLogProcessId() {
    return static_cast<std::uint64_t>(::getpid());
}
std::uint64_t GetLogThreadId() {
    return GetCurrentThreadIdU64();
}

}  // namespace vl
