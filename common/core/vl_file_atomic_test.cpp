/*
 * Exercises whole-file atomic writes and size-limited reads against real files on disk. Each test
 * starts in its own empty directory from the fixture, writes through WriteFileAtomic or
 * WriteFileAtomicKeepingOwner, then checks content with ReadWholeFile and mode or owner with stat.
 * The tests that replace files also count the directory entries at the end, so a temporary file
 * left behind by a success or a failure makes them fail.
 */
#include "common/core/vl_file_atomic.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vl::fs {
namespace {

namespace stdfs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir =
            stdfs::temp_directory_path() / ("qv_atomic_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run with the same process id would add entries and upset
        // EntryCount.
        stdfs::remove_all(m_dir);
        stdfs::create_directories(m_dir);
    }
    void TearDown() override { stdfs::remove_all(m_dir); }
    std::string Path(const char* name) const { return (m_dir / name).string(); }
    std::size_t EntryCount() const {
        return static_cast<std::size_t>(
            std::distance(stdfs::directory_iterator(m_dir), stdfs::directory_iterator()));
    }
    stdfs::path m_dir;
};

TEST_F(AtomicFileTest, WriteReplaceAndRead) {
    const std::string path = Path("a.dat");
    // The explicit length 9 keeps the bytes after the embedded NUL; built from a plain C string
    // the content would end after "one\r\n".
    ASSERT_EQ(0, WriteFileAtomic(path, std::string("one\r\n\0two", 9)));
    std::string bytes;
    ASSERT_EQ(0, ReadWholeFile(path, bytes, 1024));
    EXPECT_EQ(std::string("one\r\n\0two", 9), bytes);
    // bytes still holds nine characters here, so the next read must also empty it for a
    // zero-length file.
    ASSERT_EQ(0, WriteFileAtomic(path, "", 0640));
    ASSERT_EQ(0, ReadWholeFile(path, bytes, 1024));
    EXPECT_EQ("", bytes);
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_EQ(1u, EntryCount());
}

// A replace that keeps the owner: the old file's owner and group go to the
// new one (a plain replace gives the writer's), the mode is the one asked for,
// and a file that was not there yet is the writer's.
TEST_F(AtomicFileTest, ReplaceKeepingTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
    const std::string kept = Path("kept.cfg"), plain = Path("plain.cfg"), fresh = Path("fresh.cfg");
    for (const std::string& path : {kept, plain}) {
        ASSERT_EQ(0, WriteFileAtomic(path, "old", 0640));
        // These ids differ from root's, so a kept owner can be told apart from a new file owned by
        // the writer.
        ASSERT_EQ(0, ::chown(path.c_str(), 12345, 54321));
    }
    ASSERT_EQ(0, WriteFileAtomicKeepingOwner(kept, "new", 0600));
    ASSERT_EQ(0, WriteFileAtomic(plain, "new", 0600));
    ASSERT_EQ(0, WriteFileAtomicKeepingOwner(fresh, "new", 0600));
    struct Case {
        const std::string& path;
        uid_t uid;
        gid_t gid;
    };
    for (const Case& c :
         {Case{kept, 12345, 54321}, Case{plain, 0, ::getegid()}, Case{fresh, 0, ::getegid()}}) {
        struct stat st {};
        ASSERT_EQ(0, ::stat(c.path.c_str(), &st)) << c.path;
        EXPECT_EQ(st.st_uid, c.uid) << c.path;
        EXPECT_EQ(st.st_gid, c.gid) << c.path;
        // The wider mask also covers the set-user-id, set-group-id and sticky bits, which must
        // stay clear.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.path;
        std::string bytes;
        ASSERT_EQ(0, ReadWholeFile(c.path, bytes, 1024));
        EXPECT_EQ(bytes, "new");
    }
    EXPECT_EQ(EntryCount(), 3u);  // no temporary file left
}

TEST_F(AtomicFileTest, ReadErrors) {
    std::string bytes = "stale";
    EXPECT_EQ(VLR_FILE_NOT_FOUND, ReadWholeFile(Path("missing"), bytes, 10));
    EXPECT_EQ("", bytes);
    EXPECT_EQ(VLR_FILE_NOT_FOUND, ReadWholeFile(m_dir.string(), bytes, 10));
    EXPECT_EQ(VLR_INVALID_PARAMETER, ReadWholeFile("", bytes, 10));
    // Eleven bytes are refused with a limit of 10 and read with a limit of 11, so the limit is
    // inclusive.
    ASSERT_EQ(0, WriteFileAtomic(Path("big"), std::string(11, 'x')));
    EXPECT_EQ(VLR_FILE_SIZE_INVALID, ReadWholeFile(Path("big"), bytes, 10));
    EXPECT_EQ(0, ReadWholeFile(Path("big"), bytes, 11));
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so the call
    // has to report the error without blocking.
    ASSERT_EQ(0, ::mkfifo(Path("fifo").c_str(), 0600));
    EXPECT_EQ(VLR_NOT_A_FILE, ReadWholeFile(Path("fifo"), bytes, 10));
}

TEST_F(AtomicFileTest, FailuresLeaveTheOldFile) {
    const std::string path = Path("state.dat");
    ASSERT_EQ(0, WriteFileAtomic(path, "old content"));

    // The file-size limit cuts the write short half way.
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    // By default SIGXFSZ ends the process; ignored, it lets the write past the limit return an
    // error instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit drops, so the saved value can be set again without privileges.
    small.rlim_cur = 4;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const VLResult r = WriteFileAtomic(path, "new content that is longer");
    // The limit covers every regular file the process writes, so it is lifted before the result is
    // checked and anything else is written.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &saved));
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(VLFailed(r));

    // A directory in the way of the rename.
    stdfs::create_directory(m_dir / "dir.dat");
    EXPECT_TRUE(VLFailed(WriteFileAtomic(Path("dir.dat"), "x")));
    EXPECT_TRUE(VLFailed(WriteFileAtomic(Path("missing/x.dat"), "x")));
    EXPECT_EQ(VLR_INVALID_PARAMETER, WriteFileAtomic("", "x"));

    std::string bytes;
    ASSERT_EQ(0, ReadWholeFile(path, bytes, 1024));
    EXPECT_EQ("old content", bytes);
    EXPECT_EQ(2u, EntryCount());  // state.dat and dir.dat: no temporary files
}

}  // namespace
}  // namespace vl::fs
