// The object through which every component writes log messages.
//
//   static vl::VLLogHandle g_log(0x8002, u"FSTools");
//   g_log.LogError(u"FileOpen() - Called fopen(\"%ls\"), Result = %d.", path, rc);
//
// A handle attaches lazily to the process-wide current logger (VLLogger::
// MakeCurrent) on its first message, provided that logger knows the handle's
// category number under exactly the handle's category name. Until then it writes
// ready-made lines (record type 02) to stderr, for messages within its own level.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/runtime/vl_log_types.h"

namespace vl {

class VLLogger;

class VLLogHandle {
public:
    VLLogHandle();
    VLLogHandle(VLLogCategory category, const VLStringWCHAR& categoryName);
    VLLogHandle(VLLogCategory category, const char16_t* categoryName);
    VLLogHandle(const VLLogHandle& other);
    VLLogHandle& operator=(const VLLogHandle& other);
    ~VLLogHandle();

    bool IsValid() const { return m_valid; }

    // Copies category, name and own level; takes its own reference on the other
    // handle's logger. A handle whose logger cannot be referenced stays detached.
    bool Assign(const VLLogHandle& other);

    bool SetCategory(const VLStringWCHAR& name, VLLogCategory number);
    VLLogCategory GetCategory() const;
    VLStringWCHAR GetCategoryName() const;
    void SetOwnLevel(VLLogLevel level);
    VLLogLevel GetOwnLevel() const;

    // Explicit attachment to a logger the caller holds (takes a reference).
    bool AttachLogger(VLLogger* logger);
    // Attachment to the current logger (no reference; the logger detaches it
    // when it stops being current).
    bool AttachToCurrentLogger();
    bool Detach();
    // Category 0, empty name, own level 0, detached. Always true.
    bool Reset();

    // The attached logger (null when detached), for inspection only.
    VLLogger* GetLogger() const;
    bool IsAttachedToCurrent() const;

    // Printf-style writers. Formats are printf-style wide formats as they stand
    // ("%ls", "%d", "%llu", ...), formatted type-safely by vl::FormatWString.
    template <typename... Args>
    VLResult Log(VLLogLevel level, WFormat format, const Args&... args) {
        return WriteFormatted(level, level, format, args...);
    }
    // filterLevel selects the sinks and is printed; shownLevel only selects the
    // syslog/event type.
    template <typename... Args>
    VLResult LogEx(VLLogLevel filterLevel, VLLogLevel shownLevel, WFormat format, const Args&... args) {
        return WriteFormatted(filterLevel, shownLevel, format, args...);
    }
    template <typename... Args>
    VLResult LogFatal(WFormat format, const Args&... args) {
        return WriteFormatted(VL_LOG_LEVEL_FATAL, VL_LOG_LEVEL_FATAL, format, args...);
    }
    template <typename... Args>
    VLResult LogCritical(WFormat format, const Args&... args) {
        return WriteFormatted(VL_LOG_LEVEL_CRITICAL, VL_LOG_LEVEL_CRITICAL, format, args...);
    }
    template <typename... Args>
    VLResult LogError(WFormat format, const Args&... args) {
        return WriteFormatted(VL_LOG_LEVEL_ERROR, VL_LOG_LEVEL_ERROR, format, args...);
    }
    template <typename... Args>
    VLResult LogWarning(WFormat format, const Args&... args) {
        return WriteFormatted(VL_LOG_LEVEL_WARNING, VL_LOG_LEVEL_WARNING, format, args...);
    }
    template <typename... Args>
    VLResult LogInformational(WFormat format, const Args&... args) {
        return WriteFormatted(VL_LOG_LEVEL_INFORMATIONAL, VL_LOG_LEVEL_INFORMATIONAL, format, args...);
    }
    template <typename... Args>
    VLResult LogSuccess(WFormat format, const Args&... args) {
        return WriteFormatted(VL_LOG_LEVEL_SUCCESS, VL_LOG_LEVEL_SUCCESS, format, args...);
    }
    template <typename... Args>
    VLResult LogVerbose(WFormat format, const Args&... args) {
        return WriteFormatted(VL_LOG_LEVEL_VERBOSE, VL_LOG_LEVEL_VERBOSE, format, args...);
    }
    template <typename... Args>
    VLResult LogDebug(WFormat format, const Args&... args) {
        return WriteFormatted(VL_LOG_LEVEL_DEBUG, VL_LOG_LEVEL_DEBUG, format, args...);
    }

    // Ready-made texts, queued or written unchanged (no formatting).
    VLResult WriteText(VLLogLevel level, const VLStringWCHAR& text);
    VLResult LogCriticalText(const VLStringWCHAR& text);
    VLResult LogErrorText(const VLStringWCHAR& text);
    VLResult LogErrorTextUTF8(const std::string& utf8Text);
    VLResult LogInformationalString(const VLStringWCHAR& text);
    VLResult LogDebugText(const VLStringWCHAR& text);

    // The non-template core of every writer. formatted selects the logger's
    // rules for a formatted message rather than those for a ready-made text.
    VLResult WriteMessage(VLLogLevel filterLevel, VLLogLevel shownLevel, const VLLogMessageSource& source,
                          bool formatted = true);

private:
    friend class VLLogger;

    template <typename... Args>
    VLResult WriteFormatted(VLLogLevel filterLevel, VLLogLevel shownLevel, WFormat format,
                            const Args&... args) {
        log_detail::FormatCall<Args...> call{format, std::tuple<const Args&...>(args...)};
        return WriteMessage(filterLevel, shownLevel,
                            VLLogMessageSource(&call, &log_detail::FormatCall<Args...>::Run));
    }
    bool DetachLocked();
    // Called by a logger that stops being current.
    void DetachFromCurrent(VLLogger* logger);

    bool m_valid = true;
    mutable std::recursive_mutex m_lock;
    VLLogCategory m_category = 0;
    VLStringWCHAR m_categoryName;
    VLLogLevel m_ownLevel = 0;
    bool m_attachedToCurrent = false;
    VLLogger* m_logger = nullptr;
};

}  // namespace vl
