// Log levels, categories, queued entries and the message formatting hook that
// log handles and loggers share.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

#include "common/core/vl_result.h"
#include "common/core/vl_format.h"

namespace vl {

// Lower numbers are more severe; a threshold lets through every message whose
// level is less than or equal to it (0 lets nothing through, 8 everything).
using VLLogLevel = std::uint32_t;

inline constexpr VLLogLevel VL_LOG_LEVEL_DISABLED = 0;
inline constexpr VLLogLevel VL_LOG_LEVEL_FATAL = 1;
inline constexpr VLLogLevel VL_LOG_LEVEL_CRITICAL = 2;
inline constexpr VLLogLevel VL_LOG_LEVEL_ERROR = 3;
inline constexpr VLLogLevel VL_LOG_LEVEL_WARNING = 4;
inline constexpr VLLogLevel VL_LOG_LEVEL_INFORMATIONAL = 5;
inline constexpr VLLogLevel VL_LOG_LEVEL_SUCCESS = 6;
inline constexpr VLLogLevel VL_LOG_LEVEL_VERBOSE = 7;
inline constexpr VLLogLevel VL_LOG_LEVEL_DEBUG = 8;

// 0 is no category and never accepted; 1..0x7FFF belong to the programs,
// 0x8001..0x800C to the library; 0xFF01..0xFF10 mark settings records.
using VLLogCategory = std::uint16_t;

inline constexpr VLLogCategory VL_LOG_CATEGORY_NONE = 0;
inline constexpr VLLogCategory VL_LOG_CATEGORY_APPLICATION = 1;
inline constexpr VLLogCategory VL_LOG_CATEGORY_LOGGER = 0x8001;
inline constexpr VLLogCategory VL_LOG_CATEGORY_FSTOOLS = 0x8002;
inline constexpr VLLogCategory VL_LOG_CATEGORY_DSTOOLS = 0x8003;
inline constexpr VLLogCategory VL_LOG_CATEGORY_HTTPXSERVER = 0x8004;
inline constexpr VLLogCategory VL_LOG_CATEGORY_HTTPXCLIENT = 0x8005;
inline constexpr VLLogCategory VL_LOG_CATEGORY_TASKMGR = 0x8006;
inline constexpr VLLogCategory VL_LOG_CATEGORY_NWXPLAT = 0x8007;
inline constexpr VLLogCategory VL_LOG_CATEGORY_STORAGE_RESOURCES = 0x8008;
inline constexpr VLLogCategory VL_LOG_CATEGORY_SECURITY = 0x8009;
inline constexpr VLLogCategory VL_LOG_CATEGORY_THREAD = 0x800A;
inline constexpr VLLogCategory VL_LOG_CATEGORY_OS_UTIL = 0x800B;
inline constexpr VLLogCategory VL_LOG_CATEGORY_SCHEDULING_SERVICE = 0x800C;

// Settings-record codes (category field of a settings record).
inline constexpr VLLogCategory VL_LOG_RECORD_APPNAME = 0xFF01;
inline constexpr VLLogCategory VL_LOG_RECORD_USEUTCTIME = 0xFF02;
inline constexpr VLLogCategory VL_LOG_RECORD_CATEGORY = 0xFF03;
inline constexpr VLLogCategory VL_LOG_RECORD_LOGPATH = 0xFF04;
inline constexpr VLLogCategory VL_LOG_RECORD_LOGFILEBASENAME = 0xFF05;
inline constexpr VLLogCategory VL_LOG_RECORD_ROLLOVER = 0xFF07;
inline constexpr VLLogCategory VL_LOG_RECORD_LOGFILE_LEVEL = 0xFF08;
inline constexpr VLLogCategory VL_LOG_RECORD_CONERR_LEVEL = 0xFF09;
inline constexpr VLLogCategory VL_LOG_RECORD_EVENTLOG_LEVEL = 0xFF0E;
inline constexpr VLLogCategory VL_LOG_RECORD_DEBUGPORT_LEVEL = 0xFF0F;

// Rollover types (ROLLOVERTYPE).
inline constexpr std::uint32_t VL_LOG_ROLLOVER_NONE = 1;
inline constexpr std::uint32_t VL_LOG_ROLLOVER_BY_SIZE = 2;
inline constexpr std::uint32_t VL_LOG_ROLLOVER_DAILY = 3;
inline constexpr std::uint32_t VL_LOG_ROLLOVER_BY_AGE = 4;
inline constexpr std::uint32_t VL_LOG_ROLLOVER_HOURLY = 5;

// Values a settings record carries besides its text, so that the logger thread
// applies exactly what the setter stored.
struct VLLogSettingsValues {
    VLStringWCHAR m_text;         // APPNAME, LOGPATH, LOGFILEBASENAME, category NAME
    std::uint64_t m_number1 = 0;  // USEUTCTIME, CATEGORY, ROLLOVERTYPE, LEVEL
    std::uint64_t m_number2 = 0;  // FILESTORETAIN, CATEGORY of a level record
    std::uint64_t m_number3 = 0;  // FILESIZEMAX
    bool m_hasCategory = false;   // level record for one category
};

// One queued entry.
struct VLLogEntry {
    std::int64_t m_time = 0;          // seconds since 1970 UTC, -1 when the clock failed
    std::uint64_t m_threadId = 0;     // writer's thread id
    std::uint32_t m_filterLevel = 0;  // selects the sinks; the printed level
    std::uint32_t m_shownLevel = 0;   // selects the event type
    VLLogCategory m_category = 0;     // category or settings-record code
    VLStringWCHAR m_message;
    bool m_isSettingsRecord = false;
    std::unique_ptr<VLLogSettingsValues> m_settings;  // only for settings records
};

// A deferred message: a log call hands one of these down so that the text is
// formatted only when (and where) it is needed, outside every logger lock.
class VLLogMessageSource {
public:
    using Fn = bool (*)(const void* ctx, VLStringWCHAR& out);
    VLLogMessageSource(const void* ctx, Fn fn) : m_ctx(ctx), m_fn(fn) {}
    // False when there is nothing to format (no format string); exceptions pass.
    bool Produce(VLStringWCHAR& out) const { return m_fn(m_ctx, out); }

private:
    const void* m_ctx;
    Fn m_fn;
};

namespace log_detail {

template <typename... Args>
struct FormatCall {
    WFormat format;
    std::tuple<const Args&...> args;
    static bool Run(const void* ctx, VLStringWCHAR& out) {
        const auto* self = static_cast<const FormatCall*>(ctx);
        if (self->format.IsNull()) return false;
        // Formatted straight into the (reserved) target: one allocation per message.
        const auto packed = std::apply([](const Args&... a) { return MakeFormatArgs(a...); }, self->args);
        out.clear();
        out.reserve(self->format.size() + 96);
        if (!FormatAppendW(out, self->format, packed)) out.clear();
        return true;
    }
};

// A ready-made text; the context is the VLStringWCHAR itself.
struct TextCall {
    static bool Run(const void* ctx, VLStringWCHAR& out) {
        out = *static_cast<const VLStringWCHAR*>(ctx);
        return true;
    }
};

}  // namespace log_detail

}  // namespace vl
