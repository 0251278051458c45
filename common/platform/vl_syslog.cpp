/*
 * Sends event reports to the local syslog daemon as datagrams on a Unix socket, building the
 * message header itself. Open must succeed before Report, and the destructor closes the socket.
 * The socket is never connected: each report reads the process-wide path, guarded by a mutex, and
 * addresses its datagram to it, so a changed path or a restarted daemon takes effect with the next
 * report.
 */
#include "common/platform/vl_syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/core/vl_string.h"

namespace vl::platform {

namespace {

// Created on first use, so it is ready even for calls made while other files' globals are being
// initialised.
std::mutex& PathLock() {
    static std::mutex lock;
    return lock;
}

std::string& PathStorage() {
    static std::string path = "/dev/log";
    return path;
}

}  // namespace

void SetSyslogSocketPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(PathLock());
    PathStorage() = path;
}

// Returns a copy made under the lock, so a later change cannot alter it while the caller uses it.
std::string GetSyslogSocketPath() {
    std::lock_guard<std::mutex> guard(PathLock());
    return PathStorage();
}

// Success ranks as notice, one step above the info level given to all types not listed.
int SyslogSeverityForEventType(std::uint16_t eventType) {
    switch (eventType) {
        case VL_EVENTLOG_ERROR:
            return LOG_ERR;
        case VL_EVENTLOG_WARNING:
            return LOG_WARNING;
        case VL_EVENTLOG_SUCCESS:
            return LOG_NOTICE;
        default:
            return LOG_INFO;
    }
}

VLSyslogSource::VLSyslogSource(const VLStringWCHAR& ident) : m_ident(WStringToUTF8(ident)) {}

VLSyslogSource::~VLSyslogSource() {
    if (m_fd >= 0) ::close(m_fd);
}

// Calling it again keeps the open socket and leaves *error untouched.
bool VLSyslogSource::Open(std::uint32_t* error) {
    if (m_fd >= 0) return true;
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        if (error != nullptr) *error = static_cast<std::uint32_t>(errno);
        return false;
    }
    if (error != nullptr) *error = 0;
    return true;
}

VLResult VLSyslogSource::Report(std::uint16_t eventType, std::uint16_t category, std::uint32_t eventId,
                                const VLStringWCHAR& text) {
    if (m_fd < 0) return VLR_INVALID_PARAMETER;
    const int priority = VL_SYSLOG_FACILITY | SyslogSeverityForEventType(eventType);

    // Header as syslog(3) writes it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: ".
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    struct tm tmLocal {};
    localtime_r(&now, &tmLocal);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Month names come from the table, not strftime, so the locale cannot change them; the day is
    // padded with a blank, as in "Jan  5".
    std::snprintf(stamp, sizeof(stamp), "%s %2d %02d:%02d:%02d", kMonths[tmLocal.tm_mon % 12],
                  tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
    char head[96] = {};
    std::snprintf(head, sizeof(head), "<%d>%s ", priority, stamp);
    char tail[64] = {};
    // Category 3 and event 1000 give "category=0x0003 event=1000: ".
    std::snprintf(tail, sizeof(tail), "[%ld]: category=0x%04x event=%u: ", static_cast<long>(::getpid()),
                  static_cast<unsigned>(category), static_cast<unsigned>(eventId));
    std::string message = head;
    // The identifier and the text bypass the fixed buffers, so their length is not cut.
    message += m_ident;
    message += tail;
    message += WStringToUTF8(text);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = GetSyslogSocketPath();
    // The path must leave room for its terminating null, which the copy below includes.
    if (path.size() >= sizeof(addr.sun_path)) return VLR_INVALID_PARAMETER;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const ssize_t sent = ::sendto(m_fd, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    if (sent >= 0) return VLR_SUCCESS;
    const int err = errno;
    // No syslog daemon listening: dropped, as syslog(3) does.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTCONN) return VLR_SUCCESS;
    // Other errors reach the caller, for instance EMSGSIZE when the message is too long for one
    // datagram.
    return TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(err));
}

}  // namespace vl::platform
