/*
 * Runs a real logger with its worker thread against a temporary folder and checks what reaches the
 * log files, the captured standard error and a local datagram socket. The fixture creates the
 * folder, starts a logger with fixed settings, and stops and releases it; the tests then read the
 * files back line by line. The worker writes asynchronously, so a test waits for an empty queue or
 * stops the logger before it reads. Some tests also pause the worker, hold one of its locks or
 * replace its clock, to fix the order of events.
 */
#include "common/runtime/vl_logger.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/core/vl_string.h"
#include "common/core/vl_time.h"
#include "common/platform/vl_os_info.h"
#include "common/platform/vl_syslog.h"
#include "common/runtime/vl_log_format.h"
#include "common/runtime/vl_log_handle.h"
#include "tests/support/wait_until.h"

namespace vl {
namespace {

// mkdtemp overwrites the six X characters in place, so the pattern must be a writable array. The
// path is copied into the returned string before the array goes away. Failure gives an empty
// string, which SetUp rejects.
std::string TempDir() {
    char pattern[] = "/tmp/qv_logger_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

void RemoveTree(const std::string& dir) {
    // An empty name means that SetUp got no folder, so there is nothing to delete and no command
    // is run.
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// readdir returns names in no fixed order, hence the sort. Log names of one base carry fixed-width
// time stamps, so sorted order is also time order and back() is the newest file. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> LogFiles(const std::string& dir, const std::string& base) {
    std::vector<std::string> out;
    for (const std::string& name : ListDir(dir)) {
        if (name.size() == base.size() + 20 && name.rfind(base + "-", 0) == 0 &&
            name.substr(name.size() - 4) == ".log") {
            out.push_back(name);
        }
    }
    return out;
}

// A file that cannot be opened reads as an empty string, so its absence shows up as a failed
// comparison in the caller.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Text that ends in CRLF gives no empty last element: two terminated lines give two elements. A
// tail without CRLF is kept as a line of its own, so back() would show an entry that was cut off.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The message field of a log line (after the seventh blank-separated field).
std::string MessageOf(const std::string& line) {
    // Eight blanks are passed, one after each of type, date, time, bias, level, category, process
    // id and thread id. A line with fewer blanks gives an empty string.
    std::size_t pos = 0;
    for (int field = 0; field < 8 && pos != std::string::npos; ++field) {
        // The time holds one blank itself.
        pos = line.find(' ', pos);
        if (pos != std::string::npos) ++pos;
    }
    return pos == std::string::npos ? std::string() : line.substr(pos);
}

// Counts lines, not occurrences: a line that holds the part twice counts once.
std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

using qvtest::WaitUntil;

VLStringWCHAR W(const std::string& s) {
    return UTF8ToWString(s);
}

// Holds the folder and at most one logger in logger_. The pointer is null once a test has released
// the logger, so TearDown stops and releases only what is left over, for example after a failed
// assertion.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (logger_ != nullptr) {
            logger_->Stop(false);
            logger_->Release();
            logger_ = nullptr;
        }
        // The folder goes last: until the logger is stopped, its thread may still write to a file
        // in there.
        RemoveTree(dir_);
    }
    // A started logger writing everything of category 1 and 0x8001 to the file.
    VLLogger* StartLogger(std::uint32_t rollover, std::uint64_t limit, std::uint32_t retain,
                          const std::string& base = "QVTest") {
        // Stored in logger_ at once, so that TearDown can release it whatever fails later. The
        // checks are EXPECT because gtest's ASSERT macros need a function that returns void.
        logger_ = new VLLogger();
        EXPECT_TRUE(logger_->SetUseUTCTime(true));
        EXPECT_TRUE(logger_->Configure(u"QVTest", W(dir_), W(base), rollover, limit, retain));
        // The levels are set before Start because the worker begins with the levels the logger had
        // at that moment. Level 8 lets entries of levels 1 to 8 into the file; 0 keeps them off
        // the console and the event log.
        EXPECT_TRUE(logger_->SetLogFileDefaultLevel(8));
        EXPECT_TRUE(logger_->SetConErrDefaultLevel(0));
        EXPECT_TRUE(logger_->SetEventlogDefaultLevel(0));
        EXPECT_TRUE(logger_->Start());
        return logger_;
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // For use before a test reads the files: the ordinary stop lets the worker write what is
    // queued and close the file. Clearing logger_ keeps TearDown from releasing the same logger
    // again.
    void StopAndRelease() {
        logger_->Stop(false);
        logger_->Release();
        logger_ = nullptr;
    }

    std::string dir_;
    VLLogger* logger_ = nullptr;
};

TEST_F(LoggerTest, SettersAdjustAndValidate) {
    // Kept in a local variable, not in logger_, so the test itself stops and releases it at the
    // end.
    VLLogger* logger = new VLLogger();
    EXPECT_FALSE(logger->Start());  // no application name
    EXPECT_TRUE(logger->IsReady());

    // A limit of 0 selects the default, and one that is too small is raised to the minimum. By
    // size that gives 10000000 for 0 and 65535 for 4096; by age it gives 3600 seconds for 0 and
    // 300 for 120.
    EXPECT_TRUE(logger->SetRolloverBySize(0, 1));
    EXPECT_EQ(logger->GetFileSizeMax(), 10000000u);
    EXPECT_TRUE(logger->SetRolloverBySize(4096, 1));
    EXPECT_EQ(logger->GetFileSizeMax(), 65535u);
    EXPECT_TRUE(logger->SetRolloverByAge(0, 1));
    EXPECT_EQ(logger->GetFileSizeMax(), 3600u);
    EXPECT_TRUE(logger->SetRolloverByAge(120, 1));
    EXPECT_EQ(logger->GetFileSizeMax(), 300u);

    // Number 0 and the library number 0x8001 are refused; 3 is free for the application to use.
    EXPECT_FALSE(logger->AddCategory(0x8001, u"Mine"));
    EXPECT_FALSE(logger->AddCategory(0, u"Mine"));
    EXPECT_TRUE(logger->AddCategory(3, u"UI Session Manager"));
    // The new category starts with levels of its own for the file, console, event log and debug
    // port. The syslog map gets no entry, just as the worker leaves that map alone when it applies
    // a category record.
    EXPECT_EQ(logger->GetLogFileLevelMap()[3], 3u);
    EXPECT_EQ(logger->GetConErrLevelMap()[3], 2u);
    EXPECT_EQ(logger->GetEventlogLevelMap()[3], 2u);
    EXPECT_EQ(logger->GetDebugPortLevelMap()[3], 0u);
    EXPECT_EQ(logger->GetSyslogLevelMap().count(3), 0u);
    EXPECT_EQ(logger->GetCategoryId(u"UI Session Manager"), 3);
    // Library categories past 0x8008 have names but no levels.
    EXPECT_TRUE(logger->HasCategory(0x800B));
    EXPECT_EQ(logger->GetLogFileLevelMap().count(0x800B), 0u);

    // The base name depends on the path: it is refused while no path is set, and a successful
    // change of path clears it. A path that does not exist is refused and leaves both values as
    // they were.
    EXPECT_FALSE(logger->SetLogFileBaseName(u"x"));  // no path yet
    EXPECT_TRUE(logger->SetLogPath(W(dir_)));
    EXPECT_TRUE(logger->SetLogFileBaseName(u"QV"));
    mkdir(Path("other").c_str(), 0700);
    EXPECT_FALSE(logger->SetLogPath(W(Path("missing"))));
    EXPECT_EQ(logger->GetLogPath(), W(dir_));
    EXPECT_EQ(logger->GetLogFileBaseName(), u"QV");
    EXPECT_TRUE(logger->SetLogPath(W(Path("other"))));
    EXPECT_EQ(logger->GetLogFileBaseName(), u"");

    // The queue is bounded (nothing drains it: the thread is not started).
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(logger->LogText(3, u"x", 1), 0);
    // The 100000 entries above fill the queue, so a further valid one is refused with 8. The bad
    // arguments that follow get 14 although the queue is still full, which shows that arguments
    // are checked before the room in the queue.
    EXPECT_EQ(logger->Enqueue(3, 1, u"%d", 100001), 8);
    EXPECT_EQ(logger->Enqueue(9, 1, u"bad level"), 14);
    EXPECT_EQ(logger->Enqueue(3, 0, u"no category"), 14);
    EXPECT_EQ(logger->Enqueue(3, 1, nullptr), 14);
    EXPECT_EQ(logger->LogText(3, u"", 1), 14);

    // Stopping a logger that was not started still empties its queue and clears the application
    // name. The name can be set again, but Start keeps failing.
    logger->Stop(false);
    EXPECT_EQ(logger->GetQueueLength(), 0u);
    EXPECT_EQ(logger->GetAppName(), u"");
    EXPECT_TRUE(logger->SetAppName(u"Again"));
    EXPECT_FALSE(logger->Start());  // a stopped logger is only released
    logger->Release();
}

TEST_F(LoggerTest, WritesHeaderGoldenLineAndLink) {
    VLLogger* logger = StartLogger(VL_LOG_ROLLOVER_NONE, 0, 0);
    VLLogHandle handle(1, u"Application");
    // The handle finds its logger through the current one, so this must come before the first
    // message.
    ASSERT_TRUE(logger->MakeCurrent());
    EXPECT_EQ(handle.LogError(u"value %d of %ls", 7, VLStringWCHAR(u"seven")), 0);
    // Stopping first makes the file complete: the queued entry, the shutdown notice and the
    // closing line are all in it before it is read.
    StopAndRelease();

    const auto files = LogFiles(dir_, "QVTest");
    ASSERT_EQ(files.size(), 1u);
    // readlink does not terminate its result. The zeroed buffer and the size reduced by one leave
    // room for the end of the string.
    char target[512] = {};
    ASSERT_GT(::readlink(Path("QVTest.log").c_str(), target, sizeof(target) - 1), 0);
    // The link holds the full path of the log file, not just its name.
    EXPECT_EQ(std::string(target), Path(files[0]));

    const std::string text = ReadFile(Path(files[0]));
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const auto lines = Lines(text);
    // Opening a file writes six lines on a first start: the open mark, the header, the opening
    // notice, the instance line, the system line and the first-start line. The indexes used below
    // rely on that order.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(MessageOf(lines[0]), "<LOGFILEOPEN/>");
    EXPECT_EQ(lines[0].substr(0, 3), "81 ");
    // Header: everything but the machine's own values is fixed.
    const std::string header = MessageOf(lines[1]);
    // The header line is split at white space into its eight leading fields. The thread id is that
    // of the worker, which the test cannot know beforehand, so it is read here and put into the
    // expected header.
    std::istringstream fields(lines[1]);
    std::string type, date, time, bias, level, category, pid, tid;
    fields >> type >> date >> time >> bias >> level >> category >> pid >> tid;
    EXPECT_EQ(type + " " + bias + " " + level + " " + category, "81 0 0 8001");
    EXPECT_EQ(pid, std::to_string(::getpid()));
    VLStringWCHAR exe;
    os_windows::GetModuleFileSpec(exe);
    bool os64 = false;
    os_windows::IsNativeArchitecture64Bit(os64);
    bool app64 = false;
    os_windows::IsProcess64Bit(app64);
    // One template serves the five sink maps because they hold the same ten categories: 0, 1 and
    // 32769 to 32776. The # marks stand where the level goes. Categories 32777 to 32780 have names
    // only and so do not appear here.
    const std::string sink =
        "<ENTRY><CATEGORY>0</CATEGORY><LEVEL>#</LEVEL></ENTRY>"
        "<ENTRY><CATEGORY>1</CATEGORY><LEVEL>#</LEVEL></ENTRY>"
        "<ENTRY><CATEGORY>32769</CATEGORY><LEVEL>#</LEVEL></ENTRY>"
        "<ENTRY><CATEGORY>32770</CATEGORY><LEVEL>#</LEVEL></ENTRY>"
        "<ENTRY><CATEGORY>32771</CATEGORY><LEVEL>#</LEVEL></ENTRY>"
        "<ENTRY><CATEGORY>32772</CATEGORY><LEVEL>#</LEVEL></ENTRY>"
        "<ENTRY><CATEGORY>32773</CATEGORY><LEVEL>#</LEVEL></ENTRY>"
        "<ENTRY><CATEGORY>32774</CATEGORY><LEVEL>#</LEVEL></ENTRY>"
        "<ENTRY><CATEGORY>32775</CATEGORY><LEVEL>#</LEVEL></ENTRY>"
        "<ENTRY><CATEGORY>32776</CATEGORY><LEVEL>#</LEVEL></ENTRY>";
    // Fills one level digit into each entry and wraps the result in the tag of the sink. The body
    // is a copy, so the template can be used again for the next map.
    auto sinkMap = [&](const std::string& tag, char lvl) {
        std::string body = sink;
        std::replace(body.begin(), body.end(), '#', lvl);
        return "<" + tag + ">" + body + "</" + tag + ">";
    };
    // Compared as one string, so a change in the order, the spelling or the number of header
    // elements fails the test. Only the system version, bit widths, program path, process id and
    // thread id come from the running machine.
    const std::string expected =
        "<LOGGER><VERSION>1</VERSION><APPNAME>QVTest</APPNAME><TZBIAS>0</TZBIAS><OSVERSIONINFO>" +
        WStringToUTF8(os_windows::GetOSVersionString()) + "</OSVERSIONINFO><OSBITS>" + (os64 ? "64" : "32") +
        "</OSBITS><APPBINARYFILESPEC>" + WStringToUTF8(exe) + "</APPBINARYFILESPEC><APPBITS>" +
        (app64 ? "64" : "32") + "</APPBITS><PROCESSID>" + pid + "</PROCESSID><THREADID>" + tid +
        "</THREADID><LOGFILEPARAMS><ROLLOVERTYPE>1</ROLLOVERTYPE><FILESTORETAIN>0</FILESTORETAIN>"
        "<FILESIZEMAX>0</FILESIZEMAX></LOGFILEPARAMS><LOGLEVELNAMEMAP>"
        "<ENTRY><LEVEL>0</LEVEL><NAME>Logging "
        "Disabled</NAME></ENTRY><ENTRY><LEVEL>1</LEVEL><NAME>Fatal</NAME></ENTRY>"
        "<ENTRY><LEVEL>2</LEVEL><NAME>Critical</NAME></ENTRY><ENTRY><LEVEL>3</LEVEL><NAME>Error</NAME></"
        "ENTRY>"
        "<ENTRY><LEVEL>4</LEVEL><NAME>Warning</NAME></ENTRY><ENTRY><LEVEL>5</LEVEL><NAME>Informational</"
        "NAME></ENTRY>"
        "<ENTRY><LEVEL>6</LEVEL><NAME>Success</NAME></ENTRY><ENTRY><LEVEL>7</LEVEL><NAME>Verbose</NAME></"
        "ENTRY>"
        "<ENTRY><LEVEL>8</LEVEL><NAME>Debug</NAME></ENTRY></LOGLEVELNAMEMAP><CATEGORYNAMEMAP>"
        "<ENTRY><CATEGORY>1</CATEGORY><NAME>Application</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32769</CATEGORY><NAME>Logger</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32770</CATEGORY><NAME>FSTools</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32771</CATEGORY><NAME>DSTools</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32772</CATEGORY><NAME>HTTPxServer</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32773</CATEGORY><NAME>HTTPxClient</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32774</CATEGORY><NAME>TaskMgr</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32775</CATEGORY><NAME>NWXPlat</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32776</CATEGORY><NAME>Storage Resources</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32777</CATEGORY><NAME>Security</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32778</CATEGORY><NAME>Thread</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32779</CATEGORY><NAME>OS Util</NAME></ENTRY>"
        "<ENTRY><CATEGORY>32780</CATEGORY><NAME>Scheduling Service</NAME></ENTRY></CATEGORYNAMEMAP>" +
        sinkMap("LOGFILELOGLEVELMAP", '8') + sinkMap("CONERRLOGLEVELMAP", '0') +
        sinkMap("SYSLOGLOGLEVELMAP", '0') + sinkMap("EVENTLOGLOGLEVELMAP", '0') +
        sinkMap("DEBUGPORTLOGLEVELMAP", '0') +
        "<SYSLOGPARAMS><SYSLOGLEVEL>0</SYSLOGLEVEL><SYSLOGFACILITY>0</SYSLOGFACILITY><SYSLOGLEVELMAP/></"
        "SYSLOGPARAMS>"
        "<EVENTLOGPARAMS><EVENTLOGTYPE>1</EVENTLOGTYPE><EVENTLOGTYPEMAP>"
        "<ENTRY><LEVEL>1</LEVEL><EVENTTYPE>1</EVENTTYPE></ENTRY><ENTRY><LEVEL>2</LEVEL><EVENTTYPE>1</"
        "EVENTTYPE></ENTRY>"
        "<ENTRY><LEVEL>3</LEVEL><EVENTTYPE>1</EVENTTYPE></ENTRY><ENTRY><LEVEL>4</LEVEL><EVENTTYPE>2</"
        "EVENTTYPE></ENTRY>"
        "<ENTRY><LEVEL>5</LEVEL><EVENTTYPE>4</EVENTTYPE></ENTRY><ENTRY><LEVEL>6</LEVEL><EVENTTYPE>0</"
        "EVENTTYPE></ENTRY>"
        "<ENTRY><LEVEL>7</LEVEL><EVENTTYPE>4</EVENTTYPE></ENTRY><ENTRY><LEVEL>8</LEVEL><EVENTTYPE>4</"
        "EVENTTYPE></ENTRY>"
        "</EVENTLOGTYPEMAP></EVENTLOGPARAMS></LOGGER>";
    EXPECT_EQ(header, expected);
    EXPECT_EQ(MessageOf(lines[2]), "Initializing Logger, opening new log file \"" + Path(files[0]) + "\".");
    EXPECT_EQ(CountContaining(lines, "This is the first time that a Logger thread has been started"), 1u);
    // The entry of the handle, its thread id and category.
    const std::size_t entries = CountContaining(lines, " 3 0001 " + pid + " ");
    // The pattern is level 3, then category 1 as four hexadecimal digits, then the process id.
    // LogError gives level 3; notices of the logger itself carry category 8001 and do not match.
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(CountContaining(lines, "value 7 of seven"), 1u);
    EXPECT_EQ(MessageOf(lines.back()), "<LOGFILECLOSE/>");
    // The shutdown notice comes just before the closing mark, so it is the last line but one.
    EXPECT_EQ(MessageOf(lines[lines.size() - 2]),
              "Shutting down the Logger.  Closing log file \"" + Path(files[0]) + "\".");
}

TEST_F(LoggerTest, SizeRolloverKeepsAtMostRetainPlusOneFiles) {
    // A limit of 1 byte is raised to 65535. Retaining 2 means two older files beside the one in
    // use.
    VLLogger* logger = StartLogger(VL_LOG_ROLLOVER_BY_SIZE, 1, 2);
    EXPECT_EQ(logger->GetFileSizeMax(), 65535u);
    // Each message has 5 + 1 + 200 = 206 characters, so 2000 of them make 412000 bytes even
    // without the leading fields. That is more than six times the limit and forces several
    // rollovers.
    const VLStringWCHAR filler(200, u'x');
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(logger->Enqueue(5, 1, u"%05d %ls", i, filler), 0);
        // Lets the worker catch up after entries 499, 999, 1499 and 1999.
        if (i % 500 == 499) {
            ASSERT_TRUE(WaitUntil([&] { return logger->GetQueueLength() == 0; }));
        }
    }
    StopAndRelease();
    const auto files = LogFiles(dir_, "QVTest");
    EXPECT_LE(files.size(), 3u);
    EXPECT_GE(files.size(), 2u);
    // The newest file holds the last line; the link points to it.
    char target[512] = {};
    ASSERT_GT(::readlink(Path("QVTest.log").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), Path(files.back()));
    // The message starts with the five-digit number and a blank, so this finds entry 1999, the
    // last one queued.
    EXPECT_NE(ReadFile(Path(files.back())).find("01999 "), std::string::npos);
    for (const std::string& name : files) {
        // A file only passes the limit by its last entry and the closing lines.
        EXPECT_LT(ReadFile(Path(name)).size(), 65535u + 2000u) << name;
        // Logs are not for every local user, the rolled-over files neither.
        struct stat st {};
        ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
        // The mask 0777 drops the file type bits and leaves only the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
    }
}

// Atomic because the test sets it while the worker reads it through TestClock. It lives outside
// the fixture because SetClock takes the address of a plain function, which cannot carry state of
// its own.
std::atomic<std::int64_t> g_clock{0};
std::int64_t TestClock() {
    return g_clock.load();
}

// Each case writes one entry, moves the clock past a boundary and writes another; the two must end
// up in two files named after the two times. With UTC in use, the names do not depend on the time
// zone of the machine.
TEST_F(LoggerTest, TimeRolloversWithInjectedClock) {
    struct Case {
        std::uint32_t type;
        std::uint64_t limit;
        std::int64_t before;  // UTC seconds
        std::int64_t after;
        std::string firstName;
        std::string secondName;
    };
    const Case cases[] = {
        // Daily: 2024-01-31 23:59:50 -> 2024-02-01 00:00:05.
        {VL_LOG_ROLLOVER_DAILY, 0, 1706745590, 1706745605, "Daily-20240131-235950.log",
         "Daily-20240201-000005.log"},
        // Hourly: 10:59:50 -> 11:00:05 on 2024-01-31.
        {VL_LOG_ROLLOVER_HOURLY, 0, 1706698790, 1706698805, "Hourly-20240131-105950.log",
         "Hourly-20240131-110005.log"},
        // By age, 300 s: 10:59:50 -> 11:04:51.
        {VL_LOG_ROLLOVER_BY_AGE, 300, 1706698790, 1706699091, "Age-20240131-105950.log",
         "Age-20240131-110451.log"},
    };
    for (const Case& c : cases) {
        // The base name is the part before the first dash, such as "Daily". Each case thus has its
        // own files in the shared folder.
        const std::string base = c.firstName.substr(0, c.firstName.find('-'));
        SCOPED_TRACE(base);
        // Set before Start, since the name of the first file is made from the clock at the time it
        // is opened.
        g_clock = c.before;
        logger_ = new VLLogger();
        logger_->SetClock(&TestClock);
        logger_->SetUseUTCTime(true);
        // Retaining 5 files keeps the purge from removing the old file that is examined below.
        ASSERT_TRUE(logger_->Configure(u"QVTest", W(dir_), W(base), c.type, c.limit, 5));
        logger_->SetConErrDefaultLevel(0);
        logger_->SetEventlogDefaultLevel(0);
        ASSERT_TRUE(logger_->Start());
        ASSERT_EQ(logger_->LogText(5, u"before the boundary", 1), 0);
        // The clock may move only after the first file exists and its entry has left the queue.
        // Otherwise the first file could be named after the later time and no rollover would take
        // place.
        ASSERT_TRUE(
            WaitUntil([&] { return logger_->GetQueueLength() == 0 && LogFiles(dir_, base).size() == 1; }));
        // For the age case this is 301 seconds after the start. The test for age is strictly
        // greater, so exactly 300 would not roll over.
        g_clock = c.after;
        ASSERT_EQ(logger_->LogText(5, u"after the boundary", 1), 0);
        ASSERT_TRUE(WaitUntil([&] { return logger_->GetQueueLength() == 0; }));
        StopAndRelease();

        const auto files = LogFiles(dir_, base);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0], c.firstName);
        EXPECT_EQ(files[1], c.secondName);
        const auto oldLines = Lines(ReadFile(Path(files[0])));
        EXPECT_EQ(CountContaining(oldLines, "before the boundary"), 1u);
        EXPECT_EQ(
            CountContaining(oldLines, "Log file rollover must be performed due to date/time or file size."),
            1u);
        EXPECT_EQ(MessageOf(oldLines.back()), "<LOGFILECLOSE/>");
        const auto newLines = Lines(ReadFile(Path(files[1])));
        EXPECT_EQ(CountContaining(newLines, "after the boundary"), 1u);
        EXPECT_EQ(CountContaining(newLines, "before the boundary"), 0u);
    }
}

TEST_F(LoggerTest, BadlyNamedNewestFileIsSkippedAndKept) {
    // Newest by name, but no valid time stamp (month 13), and a look-alike that
    // only begins like a log file.
    std::ofstream(Path("QVTest-20241399-000000.log")) << "not ours\r\n";
    std::ofstream(Path("QVTest-20240101-000000.log")) << "old\r\n";
    std::ofstream(Path("QVTest-20230101-000000.log.bak")) << "backup\r\n";
    std::ofstream(Path("QVTest-20220101-000000.log")) << "oldest\r\n";
    // Another logger's file whose base name differs in case only.
    std::ofstream(Path("qvtest-20210101-000000.log")) << "other case\r\n";
    // Without rollover the newest file with a valid time stamp is continued, here the one of
    // 2024-01-01, and nothing is purged. The name with month 13 sorts later but is passed over.
    VLLogger* logger = StartLogger(VL_LOG_ROLLOVER_NONE, 0, 0);
    ASSERT_EQ(logger->LogText(5, u"appended", 1), 0);
    StopAndRelease();
    EXPECT_EQ(ReadFile(Path("QVTest-20241399-000000.log")), "not ours\r\n");
    EXPECT_EQ(ReadFile(Path("QVTest-20230101-000000.log.bak")), "backup\r\n");
    const std::string appended = ReadFile(Path("QVTest-20240101-000000.log"));
    // The old content must still be at the start, which shows that the file was opened for
    // appending.
    EXPECT_EQ(appended.rfind("old\r\n", 0), 0u);
    EXPECT_NE(appended.find("appended"), std::string::npos);
    EXPECT_NE(appended.find("re-opening existing log file"), std::string::npos);
    EXPECT_EQ(ReadFile(Path("qvtest-20210101-000000.log")), "other case\r\n");
    EXPECT_EQ(ListDir(dir_).size(), 6u);  // five files and the link

    // With rollover by age and nothing to retain, the purge removes only
    // our own, readable names.
    VLLogger* purging = StartLogger(VL_LOG_ROLLOVER_BY_AGE, 300, 0);
    // Age is counted from the time stamp in the name, not from the last write. The file continued
    // above is therefore due although it was written to a moment ago.
    ASSERT_EQ(purging->LogText(5, u"new", 1), 0);
    StopAndRelease();
    EXPECT_TRUE(std::ifstream(Path("QVTest-20241399-000000.log")).good());
    EXPECT_TRUE(std::ifstream(Path("QVTest-20230101-000000.log.bak")).good());
    EXPECT_EQ(ReadFile(Path("qvtest-20210101-000000.log")), "other case\r\n");
    // The newest valid file is due, so it is not continued, and with nothing to retain both valid
    // names are deleted before the new file is opened.
    EXPECT_FALSE(std::ifstream(Path("QVTest-20240101-000000.log")).good());
    EXPECT_FALSE(std::ifstream(Path("QVTest-20220101-000000.log")).good());
    EXPECT_EQ(LogFiles(dir_, "QVTest").size(), 2u);  // the bad name and the new file
}

TEST_F(LoggerTest, OrdinaryStopWritesQueuedLinesImmediateStopNone) {
    for (bool immediate : {false, true}) {
        SCOPED_TRACE(immediate ? "immediate" : "ordinary");
        const std::string base = immediate ? "Immediate" : "Ordinary";
        VLLogger* logger = StartLogger(VL_LOG_ROLLOVER_NONE, 0, 0, base);
        ASSERT_EQ(logger->LogText(5, u"first", 1), 0);
        // The first entry makes sure that the file is open before the pause. Without it, the
        // immediate stop might leave no file to look into.
        ASSERT_TRUE(
            WaitUntil([&] { return logger->GetQueueLength() == 0 && LogFiles(dir_, base).size() == 1; }));
        // A paused worker takes nothing from the queue, so the 1000 entries are still waiting when
        // Stop is called, whatever the speed of the machine.
        ASSERT_TRUE(logger->Pause());
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(logger->Enqueue(5, 1, u"queued %d", i), 0);
        logger->Stop(immediate);
        logger->Release();
        // The logger was released by hand here, so the pointer is cleared to keep TearDown from
        // doing it again.
        logger_ = nullptr;
        const auto lines = Lines(ReadFile(Path(LogFiles(dir_, base)[0])));
        EXPECT_EQ(CountContaining(lines, "queued "), immediate ? 0u : 1000u);
        if (!immediate) {
            const auto shutdown = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("Shutting down the Logger.") != std::string::npos;
            });
            ASSERT_NE(shutdown, lines.end());
            // The line before the shutdown notice must be the last one queued, so the queue is
            // written out completely before the file is closed.
            EXPECT_NE((shutdown - 1)->find("queued 999"), std::string::npos);
        }
    }
}

TEST_F(LoggerTest, HandleAttachesOnlyToExactCategoryName) {
    VLLogger* logger = StartLogger(VL_LOG_ROLLOVER_NONE, 0, 0);
    // Gives category 1 a different name in the logger. The handle below asks for number 1 as
    // "Application" and so does not match, although the number exists.
    ASSERT_TRUE(logger->AddCategory(1, u"Engine Watchdog"));
    ASSERT_TRUE(logger->AddCategory(9, u"Scheduler"));
    ASSERT_TRUE(logger->MakeCurrent());

    VLLogHandle application(1, u"Application");
    VLLogHandle lowerCase(9, u"scheduler");
    VLLogHandle scheduler(9, u"Scheduler");
    // A handle without a logger filters by its own level. With 2, the critical message is printed
    // and the error is dropped; both calls still return 0.
    application.SetOwnLevel(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(application.LogCritical(u"to console %d", 1), 0);
    EXPECT_EQ(application.LogError(u"filtered"), 0);
    EXPECT_EQ(lowerCase.LogError(u"dropped"), 0);  // own level 0
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(application.GetLogger(), nullptr);
    EXPECT_EQ(lowerCase.GetLogger(), nullptr);
    EXPECT_NE(console.find("02 "), std::string::npos);
    // Bias 0, level 2 and category 1 as four hexadecimal digits, in the same field order as in a
    // log file.
    EXPECT_NE(console.find(" 0 2 0001 "), std::string::npos);
    EXPECT_NE(console.find("to console 1"), std::string::npos);
    EXPECT_EQ(console.find("filtered"), std::string::npos);

    EXPECT_EQ(scheduler.LogInformational(u"attached"), 0);
    // The number and the exact name both match, so logging the message has attached the handle to
    // the current logger.
    EXPECT_EQ(scheduler.GetLogger(), logger);
    EXPECT_TRUE(scheduler.IsAttachedToCurrent());
    // A copy holds its own reference.
    const std::uint32_t refs = logger->GetRefCount();
    {
        // The inner scope ends the copy, so the count must rise by one inside it and be back at
        // the old value after it.
        VLLogHandle copy(scheduler);
        EXPECT_EQ(copy.GetLogger(), logger);
        EXPECT_FALSE(copy.IsAttachedToCurrent());
        EXPECT_EQ(logger->GetRefCount(), refs + 1);
    }
    EXPECT_EQ(logger->GetRefCount(), refs);

    // Stopping the logger detaches the handles; messages fall back to the console.
    logger->Stop(false);
    // Stop alone takes the logger away from the handle, although the test still holds its own
    // reference.
    EXPECT_EQ(scheduler.GetLogger(), nullptr);
    EXPECT_EQ(VLLogger::GetCurrent(), nullptr);
    // Once detached, the handle filters by its own level again, so that must be raised to 5 for an
    // informational message to be shown.
    scheduler.SetOwnLevel(5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(scheduler.LogInformational(u"after stop"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("after stop"), std::string::npos);
    logger->Release();
    logger_ = nullptr;
}

TEST_F(LoggerTest, SettingsChangedAfterOpenApplyAtOnce) {
    VLLogger* logger = StartLogger(VL_LOG_ROLLOVER_NONE, 0, 0, "First");
    ASSERT_EQ(logger->LogText(5, u"one", 1), 0);
    // The first file must be open before the rename, or the logger would start with the second
    // name straight away.
    ASSERT_TRUE(
        WaitUntil([&] { return logger->GetQueueLength() == 0 && LogFiles(dir_, "First").size() == 1; }));
    // The change travels through the queue as a record. The worker still writes that record to the
    // first file, then closes it and opens the second on its next pass, before it handles the
    // entry queued below.
    ASSERT_TRUE(logger->SetLogFileBaseName(u"Second"));
    ASSERT_EQ(logger->LogText(5, u"the line after the rename", 1), 0);
    StopAndRelease();
    // at(0) throws when no file was found, so the test fails there and does not read past an empty
    // list.
    const auto first = Lines(ReadFile(Path(LogFiles(dir_, "First").at(0))));
    EXPECT_EQ(CountContaining(first, "Log file settings have changed."), 1u);
    EXPECT_EQ(CountContaining(first, "the line after the rename"), 0u);
    const auto second = Lines(ReadFile(Path(LogFiles(dir_, "Second").at(0))));
    EXPECT_EQ(CountContaining(second, "the line after the rename"), 1u);
    // The settings record itself is written as a line of type 82.
    EXPECT_EQ(CountContaining(first, "<CONFIG><LOGFILEBASENAME>Second</LOGFILEBASENAME></CONFIG>"), 1u);
}

TEST_F(LoggerTest, LevelChangesApplyInOrderWithTheEntriesBeforeAnyFileOpens) {
    // No log path: the thread keeps taking snapshots of the settings, which
    // must not filter an entry by a level set after it was queued.
    logger_ = new VLLogger();
    // An application name is enough to start; without a path no file is opened and the entries can
    // only show on the console.
    ASSERT_TRUE(logger_->SetAppName(u"QVTest"));
    ASSERT_TRUE(logger_->SetConErrDefaultLevel(8));
    ASSERT_TRUE(logger_->SetEventlogDefaultLevel(0));
    ASSERT_TRUE(logger_->Start());
    ASSERT_TRUE(WaitUntil([&] { return logger_->Pause(); }));  // once the thread runs
    testing::internal::CaptureStderr();
    // The queue now holds entry, level 0, entry, level 8, entry. With the levels applied in that
    // order, the first and third entries of level 2 are shown and the second is not.
    ASSERT_EQ(logger_->Enqueue(2, 1, u"queued while shown"), 0);
    ASSERT_TRUE(logger_->SetConErrDefaultLevel(0));
    ASSERT_EQ(logger_->Enqueue(2, 1, u"queued while hidden"), 0);
    ASSERT_TRUE(logger_->SetConErrDefaultLevel(8));
    ASSERT_EQ(logger_->Enqueue(2, 1, u"queued when shown again"), 0);
    // Resumed only when everything is queued. The logger's own level is 8 again by now, so a
    // worker that filtered by it would show the middle entry too.
    ASSERT_TRUE(logger_->Resume());
    StopAndRelease();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("queued while shown"), std::string::npos) << console;
    EXPECT_EQ(console.find("queued while hidden"), std::string::npos) << console;
    EXPECT_NE(console.find("queued when shown again"), std::string::npos) << console;
}

TEST_F(LoggerTest, LevelChangesApplyInOrderWithTheEntriesFromStartOn) {
    // A level set while the thread is being started, or before its first
    // pass, must not reach back to an entry queued before it. Each case holds
    // the thread at one point of its start with a lock, so nothing depends
    // on timing.
    struct Case {
        const char* name;
        // Plain function pointers are enough because the lambdas capture nothing and get the
        // logger as an argument.
        bool (*lock)(VLLogger&);
        bool (*unlock)(VLLogger&);
        // The thread state in which the worker gets stuck while the lock is held; the test waits
        // for it before it queues anything.
        std::int32_t heldIn;
    };
    const Case cases[] = {
        // Not yet running: the new thread waits for the thread state.
        {"started", [](VLLogger& l) { return l.LockState(); }, [](VLLogger& l) { return l.UnlockState(); },
         VL_THREAD_STARTED},
        // Running, its first snapshot waiting for the settings.
        {"before the first snapshot", [](VLLogger& l) { return l.LockSettings(); },
         [](VLLogger& l) { return l.UnlockSettings(); }, VL_THREAD_RUNNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger_ = new VLLogger();
        ASSERT_TRUE(logger_->SetAppName(u"QVTest"));
        ASSERT_TRUE(logger_->SetConErrDefaultLevel(8));
        ASSERT_TRUE(logger_->SetEventlogDefaultLevel(0));
        testing::internal::CaptureStderr();
        // Taken before Start, so the new thread runs into it. The test's own thread can still call
        // Start and the setters while it holds the lock.
        ASSERT_TRUE(c.lock(*logger_));
        ASSERT_TRUE(logger_->Start());
        ASSERT_TRUE(WaitUntil([&] { return logger_->GetState() == c.heldIn; }));
        ASSERT_EQ(logger_->Enqueue(2, 1, u"queued while shown"), 0);
        // The level drops to 0 before the worker has read any settings. The first entry is still
        // shown only because the worker begins with the levels of the moment of Start, here 8, and
        // reaches the change through the queue.
        ASSERT_TRUE(logger_->SetConErrDefaultLevel(0));
        ASSERT_EQ(logger_->Enqueue(2, 1, u"queued while hidden"), 0);
        ASSERT_TRUE(c.unlock(*logger_));
        StopAndRelease();
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_NE(console.find("queued while shown"), std::string::npos) << console;
        EXPECT_EQ(console.find("queued while hidden"), std::string::npos) << console;
    }
}

TEST_F(LoggerTest, CategoryLevelsDecideAndWarningLinesShareAPrefix) {
    VLLogger* logger = StartLogger(VL_LOG_ROLLOVER_NONE, 0, 0);
    // An accepted entry is not necessarily written: Enqueue returns 0 here, and the worker drops
    // the entry later because its level 1 is above 0, the level used for a category without one.
    ASSERT_EQ(logger->Enqueue(1, 0x800B, u"os util before"), 0);    // no level for 0x800B
    ASSERT_EQ(logger->Enqueue(1, 0x7000, u"unknown category"), 0);  // no name: dropped
    ASSERT_TRUE(WaitUntil([&] { return logger->GetQueueLength() == 0; }));
    // The category is found by its name. The change adds an entry for 0x800B to the level map,
    // after which level 4 passes and level 5 does not.
    ASSERT_TRUE(logger->SetLogFileCategoryLevel(u"OS Util", 4));
    ASSERT_EQ(logger->Enqueue(4, 0x800B, u"os util after"), 0);
    ASSERT_EQ(logger->Enqueue(5, 0x800B, u"os util too verbose"), 0);
    // Writes one warning of level 4 per text, each with "Scan - " in front. An empty title leaves
    // the prefix out, and an empty list of texts is refused with 14.
    ASSERT_EQ(logger->LogWarningLines(0x8002, u"Scan", {u"first", u"second"}), 0);
    ASSERT_EQ(logger->LogWarningLines(0x8002, u"", {u"bare"}), 0);
    EXPECT_EQ(logger->LogWarningLines(0x8002, u"Scan", {}), 14);
    StopAndRelease();
    const auto lines = Lines(ReadFile(Path(LogFiles(dir_, "QVTest").at(0))));
    EXPECT_EQ(CountContaining(lines, "os util before"), 0u);
    EXPECT_EQ(CountContaining(lines, "unknown category"), 0u);
    EXPECT_EQ(CountContaining(lines, " 4 800b "), 1u);
    EXPECT_EQ(CountContaining(lines, "too verbose"), 0u);
    // Two lines from the titled call and one from the bare call.
    EXPECT_EQ(CountContaining(lines, " 4 8002 "), 3u);
    EXPECT_EQ(CountContaining(lines, "Scan - first"), 1u);
    EXPECT_EQ(CountContaining(lines, "Scan - second"), 1u);
    // Category numbers in records are decimal, so 0x800B appears as 32779.
    EXPECT_EQ(CountContaining(lines, "<CONFIG><LEVEL>4</LEVEL><CATEGORY>32779</CATEGORY></CONFIG>"), 1u);
}

TEST_F(LoggerTest, SyslogReceivesEntriesUnderTheApplicationName) {
    const std::string socketPath = Path("syslog.sock");
    // A local datagram socket takes the place of the syslog service, so the test sees the exact
    // bytes that are sent.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    // recv gives up after five seconds, so a message that does not arrive fails the test and does
    // not block it.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // The socket path is a setting of the whole process, so it is remembered here and put back for
    // the tests that follow.
    const std::string previous = platform::GetSyslogSocketPath();
    platform::SetSyslogSocketPath(socketPath);

    logger_ = new VLLogger();
    logger_->SetUseUTCTime(true);
    ASSERT_TRUE(logger_->Configure(u"QVSyslogTest", W(dir_), u"QVTest", VL_LOG_ROLLOVER_NONE, 0, 0));
    logger_->SetConErrDefaultLevel(0);
    // Level 2 lets the first two entries pass and holds back the third, which has level 3.
    logger_->SetEventlogDefaultLevel(2);
    ASSERT_TRUE(logger_->Start());
    // The two numbers are separate levels: 2 decides whether the entry is written, 5 decides which
    // type of event it is reported as.
    ASSERT_EQ(logger_->EnqueueEx(2, 5, 1, u"started %ls", VLStringWCHAR(u"engine")), 0);
    ASSERT_EQ(logger_->Enqueue(1, 0x8002, u"fatal"), 0);
    ASSERT_EQ(logger_->Enqueue(3, 1, u"not for syslog"), 0);

    std::vector<std::string> received;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        // The length comes from recv, as a datagram has no terminating zero.
        received.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    StopAndRelease();
    platform::SetSyslogSocketPath(previous);
    ::close(fd);

    const std::string tag = "QVSyslogTest[" + std::to_string(::getpid()) + "]: ";
    // Shown level 5 is an information event; daemon facility (3 << 3).
    EXPECT_EQ(received[0].rfind("<30>", 0), 0u) << received[0];
    // The event number is the filter level 2, while the priority 30 checked above follows the
    // shown level: 24 for the facility plus 6 for information.
    EXPECT_NE(received[0].find(tag + "category=0x0001 event=2: 01 "), std::string::npos) << received[0];
    EXPECT_NE(received[0].find(" 2 0001 "), std::string::npos);
    EXPECT_NE(received[0].find("started engine"), std::string::npos);
    // 27 is the facility 24 plus 3, the syslog severity for errors, which level 1 is mapped to.
    EXPECT_EQ(received[1].rfind("<27>", 0), 0u) << received[1];
    EXPECT_NE(received[1].find(tag + "category=0x8002 event=1: "), std::string::npos) << received[1];
}

}  // namespace
}  // namespace vl
