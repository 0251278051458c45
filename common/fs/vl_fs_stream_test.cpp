/*
 * Exercises the stream layer against real files: opening with share kinds, reading and writing
 * lines, block transfers, seeking and closing. The fixture gives each test its own temporary
 * directory, plus helpers that fill and read files without going through the layer, so its results
 * are judged independently. Result codes are compared as plain numbers, and some calls are wrong
 * in two ways at once to pin down which check comes first.
 */
#include "common/fs/vl_fs_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/core/vl_string.h"

namespace vl::fs {
namespace {

class FSStream : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so they must end the template and the
        // string must be writable.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-fs-stream-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    VLStringWCHAR Path(const char* name) const { return UTF8ToWString((m_dir / name).string()); }
    // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
    // the file before the caller opens it.
    void Put(const char* name, const std::string& bytes) const {
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
    }
    // Reads through a separate stream, so it sees only bytes that have reached the file, not those
    // still in a FILE buffer. A missing or empty file gives "".
    std::string Get(const char* name) const {
        std::ifstream f(m_dir / name, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::filesystem::path m_dir;
    const VLFSContext m_ctx;
};

TEST_F(FSStream, ReadLineByteSequences) {
    struct Line {
        VLResult result;
        std::string line;
        bool hasData;
    };
    // Rows need not read to the end of the file: "abc\r\r\n" checks only that one CR goes with the
    // LF, leaving "abc\r". The last row shows that a 5000-byte line comes back in one piece and
    // that an unterminated "z" gives 252 with data.
    struct {
        std::string bytes;
        std::vector<Line> lines;
    } cases[] = {
        {"abc\r\n", {{0, "abc", false}, {252, "", false}}},
        {"abc\n", {{0, "abc", false}, {252, "", false}}},
        {"abc\r\r\n", {{0, "abc\r", false}}},
        {"abc", {{252, "abc", true}}},
        {"", {{252, "", false}}},
        {"\n\r\n", {{0, "", false}, {0, "", false}, {252, "", false}}},
        {"a\rb\n", {{0, "a\rb", false}}},
        {std::string(5000, 'x') + "\r\nz", {{0, std::string(5000, 'x'), false}, {252, "z", true}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        Put("lines.txt", c.bytes);
        std::FILE* f = nullptr;
        ASSERT_EQ(FileOpen(Path("lines.txt"), f, m_ctx, u"rb", true, fs_share_deny_write), 0);
        for (const auto& l : c.lines) {
            // Both outputs start with wrong values, so a call that leaves either one untouched
            // fails the row.
            std::string s = "junk";
            bool bHasData = !l.hasData;
            EXPECT_EQ(FileReadLine(m_ctx, f, s, bHasData), l.result);
            EXPECT_EQ(s, l.line);
            EXPECT_EQ(bHasData, l.hasData);
        }
        EXPECT_EQ(FileClose(m_ctx, f), 0);
    }
    std::string s;
    bool b = true;
    EXPECT_EQ(FileReadLine(b, s, nullptr), 11);
    EXPECT_FALSE(b);
}

TEST_F(FSStream, WriteLinesDropsEmbeddedLineEnds) {
    // Only the pair CR LF is dropped from an entry. In "x\ny\r" the lone LF and the lone CR both
    // stay, and the line end follows them.
    struct {
        std::vector<std::string> lines;
        std::string bytes;
    } cases[] = {
        {{"a", "", "b\r\nc"}, "a\r\n\r\nbc\r\n"},
        {{}, ""},
        {{"\r\n"}, "\r\n"},
        {{"x\ny\r"}, "x\ny\r\r\n"},
    };
    for (const auto& c : cases) {
        std::FILE* f = nullptr;
        // Mode "wb" truncates what the previous row wrote, so the comparison sees this row's bytes
        // alone.
        ASSERT_EQ(FileOpen(Path("out.txt"), f, m_ctx, u"wb", true, fs_share_deny_write), 0);
        EXPECT_EQ(FileWriteLines(c.lines, f), 0);
        EXPECT_EQ(FileClose(m_ctx, f), 0);
        EXPECT_EQ(Get("out.txt"), c.bytes);
    }
    EXPECT_EQ(FileWriteLines({"a"}, nullptr), 11);
    // Context and stream are both bad here; 14 instead of 11 shows that the context is checked
    // first.
    EXPECT_EQ(FileWriteLines(VLFSContext(0), {"a"}, nullptr), 14);
}

TEST_F(FSStream, OpenArgumentChecks) {
    std::FILE* f = nullptr;
    EXPECT_EQ(FileOpen(Path("missing"), f, m_ctx, u"rb", true, fs_share_deny_none), 53);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(FileOpen(u"", f, m_ctx, u"rb", true, 3), 14);
    EXPECT_EQ(FileOpen(Path("x"), f, VLFSContext(0), u"w", true, 3), 14);
    EXPECT_EQ(FileOpen(Path("x"), f, VLFSContext(2), u"w", true, 3), 182);
    EXPECT_EQ(FileOpen(Path("x"), f, VLFSContext(3), u"w", true, 3), 182);
    // 0 and 5 lie just outside the valid share kinds 1 to 4.
    EXPECT_EQ(FileOpen(Path("x"), f, m_ctx, u"w", true, 0), 14);
    EXPECT_EQ(FileOpen(Path("x"), f, m_ctx, u"w", true, 5), 14);
    EXPECT_EQ(FileOpen(Path("x"), f, m_ctx, u"q", true, 3), 14);
    EXPECT_EQ(FileOpen(Path("x"), f, m_ctx, u"", true, 3), 14);
    // None of the refused opens above may leave a file behind, even those with the creating mode
    // "w".
    EXPECT_FALSE(std::filesystem::exists(m_dir / "x"));
    EXPECT_EQ(FileOpen(UTF8ToWString(m_dir.string()), f, m_ctx, u"rb", true, 3), 54);  // a folder
    EXPECT_EQ(f, nullptr);

    ASSERT_EQ(FileOpen(Path("x"), f, m_ctx, u"w", true, 3), 0);
    std::FILE* const held = f;
    // An occupied slot is refused and keeps its stream; overwriting it would lose the only pointer
    // through which the first file can be closed.
    EXPECT_EQ(FileOpen(Path("y"), f, m_ctx, u"w", true, 3), 14);
    EXPECT_EQ(f, held);
    EXPECT_EQ(FileClose(m_ctx, f), 0);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(FileClose(m_ctx, f), 0);
    EXPECT_EQ(FileClose(VLFSContext(2), f), 0);  // empty slot: before the type check
}

// Share kinds become flock locks taken without waiting; a conflict is a
// sharing violation (54) and never truncates the other opener's file.
TEST_F(FSStream, ShareKindsExcludeConflictingOpeners) {
    // First openers use "a" or "r", never "w", so the content can only vanish if the second opener
    // truncates it.
    Put("s.txt", "keep");
    const VLStringWCHAR p = Path("s.txt");
    struct {
        const char16_t* firstMode;
        std::uint32_t firstShare;
        const char16_t* secondMode;
        std::uint32_t secondShare;
        VLResult second;
    } cases[] = {
        {u"a", 1, u"w", 1, 54},  // writer denying writers excludes another writer
        {u"a", 1, u"r", 1, 54},  // ...and a reader that denies writes
        {u"a", 1, u"r", 3, 0},   // a reader that denies nothing may read
        {u"r", 1, u"r", 1, 0},   // two readers denying writes coexist
        {u"r", 1, u"a", 1, 54},  // a writer cannot join readers that deny writes
        {u"r", 4, u"r", 1, 54},  // deny all
        {u"r", 2, u"r", 1, 54},  // deny read
        {u"r", 3, u"a", 3, 0},   // nothing denied
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WStringToUTF8(c.firstMode) + std::to_string(c.firstShare) + " then " +
                     WStringToUTF8(c.secondMode) + std::to_string(c.secondShare));
        std::FILE* a = nullptr;
        std::FILE* b = nullptr;
        // flock locks belong to the open file description, so two opens within this one process
        // conflict just as two processes would.
        ASSERT_EQ(FileOpen(p, a, m_ctx, c.firstMode, true, c.firstShare), 0);
        EXPECT_EQ(FileOpen(p, b, m_ctx, c.secondMode, true, c.secondShare), c.second);
        EXPECT_EQ(b != nullptr, c.second == 0);
        // In the conflict rows b is still null, and closing an empty slot gives 0.
        EXPECT_EQ(FileClose(m_ctx, b), 0);
        EXPECT_EQ(FileClose(m_ctx, a), 0);
        EXPECT_EQ(Get("s.txt"), "keep");
    }
    // Released on close.
    std::FILE* a = nullptr;
    ASSERT_EQ(FileOpen(p, a, m_ctx, u"w", true, 4), 0);
    EXPECT_EQ(FileClose(m_ctx, a), 0);
    EXPECT_EQ(Get("s.txt"), "");
}

TEST_F(FSStream, ReadWriteSeekTellAndSizeChecks) {
    std::FILE* f = nullptr;
    ASSERT_EQ(FileOpen(Path("rw.bin"), f, m_ctx, u"w+b", false, fs_share_deny_write), 0);
    // Unbuffered: the bytes are in the file without a flush.
    EXPECT_EQ(FileWriteString("hello", f), 0);
    // Get can read while f holds its exclusive lock, because flock is advisory and ifstream takes
    // no lock.
    EXPECT_EQ(Get("rw.bin"), "hello");
    std::uint64_t pos = 0;
    EXPECT_EQ(FileTell(f, pos), 0);
    EXPECT_EQ(pos, 5u);
    // Besides moving to "e", the seek is what C requires between writing and reading on an update
    // stream.
    EXPECT_EQ(FileSeek(f, 1, 0), 0);
    std::string s(3, '\0');
    EXPECT_EQ(FileRead(f, s), 0);
    EXPECT_EQ(s, "ell");
    // Ten bytes are asked for and one is left: the string shrinks to length 1 and the result is
    // still 0.
    std::string rest(10, '\0');
    EXPECT_EQ(FileRead(f, rest), 0);
    EXPECT_EQ(rest, "o");
    std::size_t n = 7;
    char buf[4];
    EXPECT_EQ(FileRead(buf, 1, sizeof buf, f, n), 0);  // at the end: 0 with nothing read
    EXPECT_EQ(n, 0u);

    // A count of 0 succeeds before the data pointer is looked at, and, as the later call with
    // context 2 shows, before the type check too. Reading differs: there a count of 0 gives 14.
    EXPECT_EQ(FileWrite(m_ctx, nullptr, 1, 0, f), 0);
    EXPECT_EQ(FileWrite(m_ctx, "x", 0, 1, f), 14);
    EXPECT_EQ(FileWrite(m_ctx, nullptr, 1, 1, f), 11);
    EXPECT_EQ(FileWrite(m_ctx, "x", 1, 1, nullptr), 11);
    EXPECT_EQ(FileWrite(m_ctx, "x", SIZE_MAX / 2, 3, f), 14);  // the product overflows
    EXPECT_EQ(FileWrite(VLFSContext(2), "x", 1, 0, f), 0);
    EXPECT_EQ(FileWrite(VLFSContext(2), "x", 1, 1, f), 182);
    EXPECT_EQ(FileRead(buf, 1, 0, f, n), 14);
    EXPECT_EQ(FileRead(buf, 0, 1, f, n), 14);
    EXPECT_EQ(FileRead(nullptr, 1, 1, f, n), 11);
    EXPECT_EQ(FileRead(buf, SIZE_MAX / 2, 3, f, n), 14);
    // Two times three is 6 bytes, more than the 4 in buf, so the span form refuses before reading.
    EXPECT_EQ(FileRead(std::as_writable_bytes(std::span(buf)), 2, 3, f, n), 13);
    const char data[2] = {'a', 'b'};
    EXPECT_EQ(FileWrite(m_ctx, std::as_bytes(std::span(data)), 1, 3, f), 13);
    // The position is still 5, since the refused calls moved nothing, so "ab" and then "cd" land
    // behind "hello". C allows this write without a seek because the last read met the end of the
    // file.
    EXPECT_EQ(FileWrite(m_ctx, std::as_bytes(std::span(data)), 1, 2, f), 0);
    EXPECT_EQ(FileWrite(m_ctx, "cd", 2, f, 1), 0);  // length first, element size last
    EXPECT_EQ(FileFlush(m_ctx, f), 0);
    EXPECT_EQ(Get("rw.bin"), "helloabcd");

    // Starts true to show that the refused call still resets the flag.
    bool bEOF = true;
    EXPECT_EQ(FileEOF(VLFSContext(3), f, bEOF), 182);
    EXPECT_FALSE(bEOF);
    EXPECT_EQ(FileFlush(m_ctx, nullptr), 11);
    EXPECT_EQ(FileFlush(VLFSContext(2), f), 182);
    EXPECT_EQ(FileTell(nullptr, pos), 11);
    EXPECT_EQ(FileSeek(nullptr, 0, 0), 11);
    EXPECT_EQ(FileClose(m_ctx, f), 0);
}

}  // namespace
}  // namespace vl::fs
