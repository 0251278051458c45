// The one log line layout shared by log files, stderr, syslog and the debugger
// output, and the sink writers.
//
// Line: "%02x %ls %d %u %04x %llu %llu %ls" = record type, printed time
// ("%Y-%m-%d %H:%M:%S" of time + bias as UTC), bias, level, category, process
// id, thread id, message with every CR, LF and TAB removed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/runtime/vl_log_types.h"

namespace vl {

inline constexpr std::uint32_t VL_LOG_RECORD_TYPE_ENTRY = 0x01;
inline constexpr std::uint32_t VL_LOG_RECORD_TYPE_HANDLE = 0x02;
inline constexpr std::uint32_t VL_LOG_RECORD_TYPE_STRUCTURE = 0x81;
inline constexpr std::uint32_t VL_LOG_RECORD_TYPE_SETTINGS = 0x82;

// Empty for a record type other than 01, 02, 81 and 82.
VLStringWCHAR FormatLogLine(std::uint32_t recordType, std::int32_t timeBias, std::int64_t time,
                            std::uint32_t level, std::uint32_t category, std::uint64_t processId,
                            std::uint64_t threadId, const VLStringWCHAR& message);

template <typename... Args>
VLStringWCHAR FormatLogLineF(std::uint32_t recordType, std::int32_t timeBias, std::int64_t time,
                             std::uint32_t level, std::uint32_t category, std::uint64_t processId,
                             std::uint64_t threadId, WFormat format, const Args&... args) {
    if (format.IsNull()) return VLStringWCHAR();
    VLStringWCHAR message;
    vl::FormatWString(message, format, args...);
    return FormatLogLine(recordType, timeBias, time, level, category, processId, threadId, message);
}

// The line of type 01 for a queued entry.
VLStringWCHAR FormatEntryLine(const VLLogEntry& entry, std::int32_t timeBias, std::uint64_t processId);

// Printed time: time + bias as UTC, "%Y-%m-%d %H:%M:%S".
VLStringWCHAR FormatLogTime(std::int64_t printedTime);

// Console writers, serialised process-wide. 0; 173; 253 the write failed.
VLResult WriteLineToStdErr(const VLStringWCHAR& line);
VLResult WriteLineToStdOut(const VLStringWCHAR& line);

// Writes the line and CR LF to the file and flushes it; size receives the
// file's length after the last successful write. 0; 14 no file; the failing
// file operation's result.
VLResult WriteLogFileLine(std::uint64_t& size, std::FILE* file, const std::string& utf8Line);

// Syslog (the Linux form of the event log): 0; 14 no open source.
VLResult ReportEventLine(void* eventSource, std::uint16_t eventType, VLLogCategory category,
                         std::uint32_t eventId, const VLStringWCHAR& line);

// Debugger output: stderr while a tracer is attached. 0; -3.
VLResult WriteDebuggerLine(const VLStringWCHAR& line);

// Process id and calling thread's id as the lines print them.
std::uint64_t GetLogProcessId();
std::uint64_t GetLogThreadId();

}  // namespace vl
