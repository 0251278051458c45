/*
 * Pins the exact text of a log line and the bytes written to a log file, using one fixed time and
 * literal ids so that whole strings can be compared.
 */
#include "common/runtime/vl_log_format.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

// 2024-03-01 12:00:00 UTC
constexpr std::int64_t kNoon = 1709294400;

TEST(LogLineFormat, FieldsAndControlCharacters) {
    struct Case {
        std::uint32_t type;
        std::int32_t bias;
        std::uint32_t level;
        std::uint32_t category;
        VLStringWCHAR message;
        VLStringWCHAR expected;
    };
    // Bias 3600 moves the printed noon to 13:00:00 and -18000 to 07:00:00. Type 0x03 is not a
    // known record type, so its line is empty.
    const Case cases[] = {
        {0x01, 0, 3, 0x8001, u"a\tb\r\nc", u"01 2024-03-01 12:00:00 0 3 8001 77 88 abc"},
        {0x01, 3600, 5, 1, u"local", u"01 2024-03-01 13:00:00 3600 5 0001 77 88 local"},
        {0x02, 0, 2, 0x800a, u"handle", u"02 2024-03-01 12:00:00 0 2 800a 77 88 handle"},
        {0x82, -18000, 0, 0xFF07, u"<CONFIG/>", u"82 2024-03-01 07:00:00 -18000 0 ff07 77 88 <CONFIG/>"},
        {0x81, 0, 0, 0x8001, u"", u"81 2024-03-01 12:00:00 0 0 8001 77 88 "},
        {0x03, 0, 1, 1, u"x", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatLogLine(c.type, c.bias, kNoon, c.level, c.category, 77, 88, c.message), c.expected)
            << "type " << c.type;
    }
}

TEST(LogLineFormat, FormattedVariantAndEntryLine) {
    EXPECT_EQ(FormatLogLineF(0x01, 0, kNoon, 4, 2, 1, 2, u"%ls = %d", VLStringWCHAR(u"rc"), -3),
              u"01 2024-03-01 12:00:00 0 4 0002 1 2 rc = -3");
    // A null format returns before any line is built, so not even the time and ids appear.
    EXPECT_EQ(FormatLogLineF(0x01, 0, kNoon, 4, 2, 1, 2, nullptr), u"");

    // The two levels differ on purpose: the line must print filter level 2, not shown level 5.
    VLLogEntry entry;
    entry.m_time = kNoon;
    entry.m_threadId = 1234;
    entry.m_filterLevel = 2;
    entry.m_shownLevel = 5;
    entry.m_category = 0x8004;
    entry.m_message = u"line\none";
    EXPECT_EQ(FormatEntryLine(entry, 0, 99), u"01 2024-03-01 12:00:00 0 2 8004 99 1234 lineone");
}

TEST(LogLineFormat, FileLineHasCrLfAndTracksSize) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::uint64_t size = 0;
    EXPECT_EQ(WriteLogFileLine(size, f, "abc"), 0);
    EXPECT_EQ(WriteLogFileLine(size, f, "\xC3\xA9"), 0);
    // Bytes count, not characters: 3 + 2 for "abc" with its CR LF, then 2 + 2 for one two-byte
    // UTF-8 character with its own.
    EXPECT_EQ(size, 9u);
    std::rewind(f);
    char buf[16] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), f), 9u);
    EXPECT_EQ(std::string(buf, 9), "abc\r\n\xC3\xA9\r\n");
    std::fclose(f);
    EXPECT_EQ(WriteLogFileLine(size, nullptr, "x"), 14);
}

}  // namespace
}  // namespace vl
