// The system log as the service programs' event log: one source per
// application name, messages sent to the local syslog socket in the format of
// syslog(3) ("<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT"). The source keeps its own
// ident, so several loggers of one process can report under their own names.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_format.h"
#include "common/core/vl_result.h"

namespace vl::platform {

// Event types as the logger's event type map holds them.
inline constexpr std::uint16_t VL_EVENTLOG_SUCCESS = 0;
inline constexpr std::uint16_t VL_EVENTLOG_ERROR = 1;
inline constexpr std::uint16_t VL_EVENTLOG_WARNING = 2;
inline constexpr std::uint16_t VL_EVENTLOG_INFORMATION = 4;

// The syslog severity for an event type: error LOG_ERR, warning LOG_WARNING,
// information LOG_INFO, success LOG_NOTICE (anything else LOG_INFO).
int SyslogSeverityForEventType(std::uint16_t eventType);

class VLSyslogSource {
public:
    // ident: the event source name (the application name).
    explicit VLSyslogSource(const VLStringWCHAR& ident);
    ~VLSyslogSource();
    VLSyslogSource(const VLSyslogSource&) = delete;
    VLSyslogSource& operator=(const VLSyslogSource&) = delete;

    // False (with errno in error) when no socket could be created.
    bool Open(std::uint32_t* error);
    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Ident() const { return m_ident; }

    // Sends "category=0x%04x event=%u: TEXT" at the type's severity. 0; 14 not
    // open; the translated errno of a failed send. As syslog(3), a missing or
    // refusing syslog daemon drops the message silently (0).
    VLResult Report(std::uint16_t eventType, std::uint16_t category, std::uint32_t eventId,
                    const VLStringWCHAR& text);

private:
    std::string m_ident;
    int m_fd = -1;
};

// The syslog socket path ("/dev/log"); tests point it at their own socket.
void SetSyslogSocketPath(const std::string& path);
std::string GetSyslogSocketPath();

// Facility used for every message (LOG_DAEMON: both programs are services).
inline constexpr int VL_SYSLOG_FACILITY = 3 << 3;

}  // namespace vl::platform
