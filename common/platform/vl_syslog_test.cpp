/*
 * Checks the syslog source against a datagram socket the test binds itself, and the debugger
 * output helper against captured stderr. The syslog test swaps the process-wide socket path, so it
 * saves the old path first and puts it back at the end. The other tests need no set-up.
 */
#include "common/platform/vl_syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/platform/vl_debugger.h"

namespace vl::platform {
namespace {

TEST(Syslog, EventTypesMapToSeverities) {
    EXPECT_EQ(SyslogSeverityForEventType(VL_EVENTLOG_ERROR), LOG_ERR);
    EXPECT_EQ(SyslogSeverityForEventType(VL_EVENTLOG_WARNING), LOG_WARNING);
    EXPECT_EQ(SyslogSeverityForEventType(VL_EVENTLOG_INFORMATION), LOG_INFO);
    EXPECT_EQ(SyslogSeverityForEventType(VL_EVENTLOG_SUCCESS), LOG_NOTICE);
}

// One source goes through its states in order: not open (14), open with no listener (0, message
// lost), open with a bound socket (message received).
TEST(Syslog, SourceSendsInSyslogFormatAndDropsWithoutDaemon) {
    char dirPattern[] = "/tmp/qv_syslog_XXXXXX";
    ASSERT_NE(::mkdtemp(dirPattern), nullptr);
    const std::string path = std::string(dirPattern) + "/log";
    const std::string previous = GetSyslogSocketPath();

    VLSyslogSource source(u"QVEngine-AD");
    EXPECT_EQ(source.Report(VL_EVENTLOG_ERROR, 1, 3, u"x"), 14);  // not open
    ASSERT_TRUE(source.Open(nullptr));

    // Nobody listening: dropped as syslog(3) drops it.
    SetSyslogSocketPath(path);
    // The path was changed after Open, so the result depends on Report using the path in force
    // when it sends.
    EXPECT_EQ(source.Report(VL_EVENTLOG_ERROR, 1, 3, u"lost"), 0);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    // The text holds U+00E9, which must arrive as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(source.Report(VL_EVENTLOG_WARNING, 0x8004, 4, u"caf\u00e9"), 0);
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    const std::string message(buffer, static_cast<std::size_t>(n));
    // The facility is 3 << 3 = 24 and LOG_WARNING is 4, so the prefix is 24 + 4 = 28.
    EXPECT_EQ(message.rfind("<28>", 0), 0u) << message;  // daemon | warning
    EXPECT_NE(message.find(" QVEngine-AD[" + std::to_string(::getpid()) +
                           "]: category=0x8004 event=4: caf\xC3\xA9"),
              std::string::npos)
        << message;
    ::close(fd);
    SetSyslogSocketPath(previous);
    std::system(("rm -rf " + std::string(dirPattern)).c_str());
}

TEST(Debugger, NoOutputWithoutTracer) {
    // The tests do not run under a debugger (a tracer would make this moot).
    if (IsDebuggerAttached()) GTEST_SKIP() << "running under a tracer";
    testing::internal::CaptureStderr();
    EXPECT_EQ(OutputDebugLine(u"hidden"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vl::platform
