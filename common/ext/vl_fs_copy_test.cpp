// The metadata-preserving copy and its state, on real files in the build
// folder (its file system keeps POSIX ACLs and user extended attributes;
// tests that need them, or root for owners, say so when they skip).
#include "common/ext/vl_fs_copy.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ext/vl_fs_metadata.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_security.h"

namespace vl::fs {
namespace {

namespace stdfs = std::filesystem;

// CaptureLog appends under this lock. The test body clears and reads the vector without it, so it
// must do so while no copy is running.
std::mutex g_xLogLock;
// Each entry is the level, a space and the message. The vector lives as long as the process, so a
// test that counts entries has to clear it first.
std::vector<VLStringWCHAR> g_xLog;

VLResult CaptureLog(std::uint32_t nLevel, const VLStringWCHAR& sMessage) {
    std::lock_guard<std::mutex> x(g_xLogLock);
    g_xLog.push_back(UTF8ToWString(std::to_string(nLevel)) + u" " + sMessage);
    return 0;
}

// Gives each test a directory of its own under the build folder. The helpers take bare names and
// resolve them against m_dir, so a test's files and the temporary files written beside its targets
// land in one place that Entries can count.
class CopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the test name keeps the tests of one run
        // apart.
        m_dir =
            stdfs::path(QV_BINARY_DIR) / ("qv_copy_test_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a killed run may have left a directory of this name; stale
        // files would upset the tests that count entries.
        stdfs::remove_all(m_dir);
        stdfs::create_directories(m_dir);
        ::unsetenv("VLCOPYFILEBUFSIZE");
    }
    // GoogleTest calls this after a failed assertion or a skip in the test body too, so neither
    // the log writer nor the buffer size variable leaks into the next test.
    void TearDown() override {
        SetFSToolsLogWriters(nullptr, nullptr);
        ::unsetenv("VLCOPYFILEBUFSIZE");
        stdfs::remove_all(m_dir);
    }
    std::string P(const char* name) const { return (m_dir / name).string(); }
    VLStringWCHAR Spec(const char* name) const { return UTF8ToWString(P(name)); }
    void Write(const char* name, const std::string& bytes) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // bytes can be read as soon as Write returns. An existing file is truncated in place and
        // keeps its owner, mode and ACL.
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
    }
    // A missing file reads as an empty string, so a test that expects "" has to check separately
    // that the file exists.
    std::string Read(const char* name) const {
        std::ifstream in(m_dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::size_t Entries() const {
        return static_cast<std::size_t>(
            std::distance(stdfs::directory_iterator(m_dir), stdfs::directory_iterator()));
    }
    // Runs the copy on the default context at both ends with an empty transform, so principals are
    // not remapped. Tests that need mapping rules or another context call CopySingleFileAsync
    // directly.
    VLResult Copy(const char* src, const char* dst, std::uint32_t nOptions, std::uint32_t nMode,
                  VLFSCopyProgressCallback pfn = nullptr, void* pData = nullptr) {
        VLSecurityTransformEx x;
        return CopySingleFileAsync(DefaultFSContext(), Spec(src), DefaultFSContext(), Spec(dst), nOptions,
                                   nMode, x, pfn, pData);
    }
    // Sets access and modification time alike, with zero nanoseconds. The assertion inside leaves
    // just this helper when it fails; the calling test goes on.
    void SetMTime(const char* name, std::int64_t nSeconds) const {
        struct timespec t[2] = {{nSeconds, 0}, {nSeconds, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, P(name).c_str(), t, 0));
    }
    std::int64_t MTime(const char* name) const {
        struct stat st {};
        ::stat(P(name).c_str(), &st);
        return st.st_mtim.tv_sec;
    }
    stdfs::path m_dir;
};

TEST_F(CopyTest, CopiesAndReplacesTheTargetLeavingNoTemporaryFile) {
    // The length is needed because of the embedded NUL: built from the bare literal, the string
    // would end after "a" and hold 1 byte instead of 5.
    const std::string data("a\0b\r\n", 5);
    Write("src.dat", data);
    ::chmod(P("src.dat").c_str(), 0600);
    // At 26 bytes the old target is longer than the 5 new ones, so a copy that wrote over it
    // without truncating would leave a visible tail.
    Write("dst.dat", "old content that is longer");
    ASSERT_EQ(0, CopySingleFile(Spec("src.dat"), Spec("dst.dat")));
    EXPECT_EQ(data, Read("dst.dat"));
    EXPECT_EQ(data, Read("src.dat"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(P("dst.dat").c_str(), &st));
    // The mask 07777 drops the file type from st_mode; what remains must equal the mode given to
    // the source above.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Source and target make two; a third entry would be a temporary file left behind.
    EXPECT_EQ(2u, Entries());
    // An empty file, onto a new name.
    Write("empty.dat", "");
    ASSERT_EQ(0, CopySingleFile(Spec("empty.dat"), Spec("new.dat")));
    // Needed beside the content check, because Read also returns "" for a file that is not there.
    EXPECT_TRUE(stdfs::exists(m_dir / "new.dat"));
    EXPECT_EQ("", Read("new.dat"));
}

TEST_F(CopyTest, RefusedCopiesLeaveTheTargetAlone) {
    Write("src.dat", "new");
    Write("dst.dat", "old");
    stdfs::create_symlink(m_dir / "src.dat", m_dir / "link.dat");
    // Two names for one inode: the pair dst.dat and hard.dat below must be recognised as the same
    // file although the paths differ.
    stdfs::create_hard_link(m_dir / "dst.dat", m_dir / "hard.dat");
    stdfs::create_directory(m_dir / "folder");
    ::mkfifo(P("fifo").c_str(), 0600);
    struct Case {
        const char* source;
        const char* target;
        VLResult expected;
    };
    // The cases share one set of files and run in order, so each relies on the refusals before it
    // having changed nothing. The fifo has no writer: a plain blocking open for reading would wait
    // on it forever, so a copy that did this before looking at the file type would hang here.
    const Case cases[] = {
        {"src.dat", "src.dat", 14},   {"missing.dat", "dst.dat", 53}, {"link.dat", "dst.dat", 223},
        {"src.dat", "link.dat", 223}, {"folder", "dst.dat", 27},      {"src.dat", "folder", 27},
        {"dst.dat", "hard.dat", 14},  {"fifo", "dst.dat", 295},       {"src.dat", "no/such/dir/x.dat", 35},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, CopySingleFile(Spec(c.source), Spec(c.target)))
            << c.source << " -> " << c.target;
    }
    EXPECT_EQ(14, CopySingleFile(u"", Spec("dst.dat")));
    EXPECT_EQ(14, Copy("src.dat", "dst.dat", 0, 1));                    // no options
    EXPECT_EQ(14, Copy("src.dat", "dst.dat", fs_copy_option_data, 5));  // no such mode
    VLSecurityTransformEx x;
    // The default context has type 1, so this call mixes two types and gets 14. The next one uses
    // type 2 on both sides: the types agree, but the copy is still refused, with 182.
    EXPECT_EQ(14, CopySingleFileAsync(DefaultFSContext(), Spec("src.dat"), VLFSContext(2), u"/tmp/x", 0x100,
                                      1, x, nullptr, nullptr));
    EXPECT_EQ(182, CopySingleFileAsync(VLFSContext(2), Spec("src.dat"), VLFSContext(2), Spec("other.dat"),
                                       0x100, 1, x, nullptr, nullptr));
    EXPECT_EQ("old", Read("dst.dat"));
    EXPECT_EQ("new", Read("src.dat"));
    EXPECT_FALSE(stdfs::exists(m_dir / "other.dat"));
}

TEST_F(CopyTest, EveryCopySingleFileWarnsThatItsEmptyTransformIsIgnored) {
    g_xLog.clear();
    // Installed after the clear, so the count below covers this one copy. TearDown takes the
    // writer out again.
    SetFSToolsLogWriters(&CaptureLog, nullptr);
    Write("src.dat", "x");
    ASSERT_EQ(0, CopySingleFile(Spec("src.dat"), Spec("dst.dat")));
    // Has to be a fatal assertion, since g_xLog[0] is read next and would be out of bounds on an
    // empty log.
    ASSERT_EQ(1u, g_xLog.size());
    EXPECT_EQ(
        u"4 VLFSObjectMetaDataState::GetFSContextTypesAreCompatible() - The security transform must be "
        u"normalized before passing it to this method as a parameter.  Ignoring xSecurityTransform.",
        g_xLog[0]);
}

TEST_F(CopyTest, BufferSizeFromTheEnvironment) {
    // Both limits are inclusive: 4096 and 104857600 are taken, one less or one more falls back to
    // 1048576. Leading blanks are accepted, but trailing characters, a minus sign, an empty value
    // and a number of 20 digits, too big for 64 bits, give the default.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"4095", 1048576},
        {"4096", 4096},
        {"104857600", 104857600},
        {"104857601", 1048576},
        {"abc", 1048576},
        {"8192x", 1048576},
        {" 8192", 8192},
        {"-4096", 1048576},
        {"", 1048576},
        {"99999999999999999999", 1048576},
    };
    for (const auto& [value, expected] : cases) {
        ::setenv("VLCOPYFILEBUFSIZE", value, 1);
        // The value changes on each pass within one process, so the function has to read the
        // environment on each call; a cached size would fail here.
        EXPECT_EQ(expected, GetCopyFileBufferSize()) << '"' << value << '"';
    }
    VLStringWCHAR s;
    EXPECT_FALSE(GetEnvironmentValue(u"A=B", s));
    EXPECT_FALSE(GetEnvironmentValue(u"", s));
}

// State that a test hands to Record through pData. The phases reported start at 1, so the initial
// nCancelAtPhase of 0 matches none and the copy runs through.
struct Reports {
    std::vector<VLFSCopyProgress> xSeen;
    std::int32_t nCancelAtPhase = 0;
};

// Stores the report before deciding, so the one that cancels is kept as well. The 1 it returns is
// neither 0 nor -2 and therefore ends the copy.
VLResult Record(const VLFSCopyProgress& x, void* p) {
    auto* r = static_cast<Reports*>(p);
    r->xSeen.push_back(x);
    return x.m_ePhase == r->nCancelAtPhase ? 1 : 0;
}

TEST_F(CopyTest, ProgressEveryTenMebibytesAndCancel) {
    {
        std::ofstream f(m_dir / "big.dat", std::ios::binary);
        // Seeking to offset 26214399 and writing one byte gives a file of exactly 25 MiB (26214400
        // bytes) without writing the gap.
        f.seekp(25 * 1048576 - 1);
        f.put('z');
    }
    Reports r;
    ASSERT_EQ(0, Copy("big.dat", "copy.dat", fs_copy_option_data, 1, &Record, &r));
    EXPECT_EQ(25u * 1048576, stdfs::file_size(m_dir / "copy.dat"));
    std::vector<std::int32_t> xPhases;
    std::vector<std::uint64_t> xTotals;
    for (const auto& x : r.xSeen) {
        xPhases.push_back(x.m_ePhase);
        if (x.m_ePhase == 3) xTotals.push_back(x.m_nTotalBytesCopied);
    }
    // 25 MiB is two full steps of 10485760 and a rest of 5242880, so phase 3 comes three times,
    // the last at the full size instead of a multiple of the step.
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3, 3, 3, 4}), xPhases);
    EXPECT_EQ((std::vector<std::uint64_t>{10485760, 20971520, 26214400}), xTotals);
    const VLFSCopyProgress& x1 = r.xSeen.front();
    EXPECT_EQ(Spec("big.dat"), x1.m_sFSObjSpecSrc);
    EXPECT_EQ(Spec("copy.dat"), x1.m_sFSObjSpecTgt);
    EXPECT_EQ(1u, x1.m_xFSContextSrc.GetType());
    EXPECT_EQ(1u, x1.m_xFSContextTgt.GetType());
    EXPECT_EQ(0, x1.m_nFileCount);
    // The counters are unsigned, so a sum of 0 shows at once that the first report has them all at
    // zero.
    EXPECT_EQ(0u, x1.m_nTotalBytes + x1.m_nTotalBytesCopied + x1.m_nStreamBytes + x1.m_nStreamBytesCopied);
    EXPECT_EQ(1, r.xSeen[1].m_nFileCount);

    // Cancelled during the data copy: the result is the callback's, the old target stays.
    Write("keep.dat", "old");
    Reports c;
    // The first phase 3 report comes after 10 MiB were written, so this cancels with a partly
    // filled temporary file.
    c.nCancelAtPhase = 3;
    EXPECT_EQ(1, Copy("big.dat", "keep.dat", fs_copy_option_data, 1, &Record, &c));
    EXPECT_EQ("old", Read("keep.dat"));
    // big.dat, copy.dat and keep.dat: the cancelled copy has removed its temporary file.
    EXPECT_EQ(3u, Entries());
}

TEST_F(CopyTest, OverwriteModesCompareWholeSeconds) {
    Write("src.dat", "new data");
    SetMTime("src.dat", 1700000000);
    struct Case {
        std::uint32_t nMode;
        const char* pTargetData;
        std::int64_t nTargetTime;
        bool bCopied;
    };
    // The source holds 8 bytes, as does "old data", while "older data" holds 10. Mode 0 copies
    // when sizes differ, whatever the times. Mode 4 goes by time: with equal times it keeps a
    // target of another size, and a target one second older is replaced.
    const Case cases[] = {
        {0, "old data", 1600000000, false},                                          // same size
        {0, "older data", 1700000000, true},                                         // sizes differ
        {2, "old data", 1600000000, true},                                           // source newer
        {2, "old data", 1700000000, false},                                          // same time and size
        {3, "older data", 1600000000, false}, {4, "older data", 1700000000, false},  // equal times
        {4, "older data", 1699999999, true},
    };
    for (const Case& c : cases) {
        Write("dst.dat", c.pTargetData);
        // Has to follow Write, which sets the modification time to now.
        SetMTime("dst.dat", c.nTargetTime);
        // The result is 0 whether the data was copied or the target kept; the content alone tells
        // the two apart.
        EXPECT_EQ(0, Copy("src.dat", "dst.dat", fs_copy_option_data, c.nMode)) << c.nMode;
        EXPECT_EQ(c.bCopied ? "new data" : c.pTargetData, Read("dst.dat")) << c.nMode << " " << c.pTargetData;
    }
}

TEST_F(CopyTest, KeptTargetStillGetsTheMetadata) {
    Write("src.dat", "new data");
    Write("dst.dat", "old data!");
    SetMTime("src.dat", 1700000000);
    SetMTime("dst.dat", 1700000000);
    ::chmod(P("src.dat").c_str(), 0444);  // read-only
    // Mode 4 with equal times keeps the 9 old bytes, yet the attribute option is still carried
    // out: the source's missing write bits must appear on the kept target.
    ASSERT_EQ(0, Copy("src.dat", "dst.dat", fs_copy_option_data | fs_copy_option_attributes_low, 4));
    EXPECT_EQ("old data!", Read("dst.dat"));
    struct stat st {};
    ::stat(P("dst.dat").c_str(), &st);
    EXPECT_EQ(0u, st.st_mode & 0222);
}

TEST_F(CopyTest, ExtendedAttributesAndAttributeBits) {
    Write("src.dat", "x");
    // Also serves as the probe for attribute support, as the rest of the test has no meaning
    // without it.
    if (::setxattr(P("src.dat").c_str(), "user.note", "hello", 5, 0) != 0)
        GTEST_SKIP() << "the build folder's file system keeps no user extended attributes";
    // Hidden is 0x8 in this call but 0x2 in the native attributes read back below.
    ASSERT_EQ(0, SetFSObjectAttributes(DefaultFSContext(), Spec("src.dat"), false, false, 0x8, 1,
                                       false));  // hidden
    char buf[16] = {};
    ASSERT_EQ(0, CopySingleFile(Spec("src.dat"), Spec("data.dat")));
    EXPECT_EQ(5, ::getxattr(P("data.dat").c_str(), "user.note", buf, sizeof(buf)));
    // getxattr adds no terminating NUL, so the string is built with its length.
    EXPECT_EQ(std::string("hello"), std::string(buf, 5));
    EXPECT_LT(::getxattr(P("data.dat").c_str(), "user.qv.attributes", buf, sizeof(buf)), 0);
    for (std::uint32_t nOption : {fs_copy_option_attributes_low, fs_copy_option_attributes}) {
        ASSERT_EQ(0, Copy("src.dat", "attr.dat", fs_copy_option_data | nOption, 1));
        std::uint32_t nNative = 0;
        ASSERT_EQ(0, GetFSObjectNativeAttributes(DefaultFSContext(), Spec("attr.dat"), nNative));
        EXPECT_NE(0u, nNative & 0x2) << nOption;
    }
}

TEST_F(CopyTest, TimesTravelButTheCreationTimeCannotBeSet) {
    Write("src.dat", "x");
    SetMTime("src.dat", 1600000000);
    // The times option includes the creation time, hence 251; the data and the modification time
    // must have arrived all the same.
    EXPECT_EQ(251, Copy("src.dat", "dst.dat", fs_copy_option_data | fs_copy_option_times, 1));
    EXPECT_EQ("x", Read("dst.dat"));
    EXPECT_EQ(1600000000, MTime("dst.dat"));

    // Through the state: only the last-write time, the access time stays.
    Write("other.dat", "y");
    // Both times start at a value the source does not have, so an access time copied by mistake
    // would show as 1600000000. Nothing may read other.dat after this, as a read can move its
    // access time.
    struct timespec t[2] = {{1500000000, 0}, {1500000000, 0}};
    ::utimensat(AT_FDCWD, P("other.dat").c_str(), t, 0);
    VLFSObjectMetaDataState s;
    ASSERT_EQ(
        0, s.Assign(DefaultFSContext(), Spec("src.dat"), false, false, DefaultFSContext(), Spec("other.dat"),
                    false, false, fsobject_metadata_write_time, fsobject_metadata_operation_copy, nullptr));
    ASSERT_EQ(0, s.OpenSource());
    // The write time can be set through a target opened with the read-only flag.
    ASSERT_EQ(0, s.OpenTarget(fsobject_metadata_open_flag_read_only));
    VLFSObjectMetaDataInfo x;
    ASSERT_EQ(0, ManageFSObjectMetaData(x, fsobject_metadata_write_time, s, 4));
    s.Reset();
    struct stat st {};
    ::stat(P("other.dat").c_str(), &st);
    EXPECT_EQ(1600000000, st.st_mtim.tv_sec);
    EXPECT_EQ(1500000000, st.st_atim.tv_sec);
}

TEST_F(CopyTest, StateAssignOpensLocksAndPathRelation) {
    Write("file.dat", "x");
    stdfs::create_directory(m_dir / "folder");
    const VLFSContext& c = DefaultFSContext();
    VLFSObjectMetaDataState s;
    EXPECT_EQ(27,
              s.Assign(c, Spec("folder"), false, false, c, Spec("file.dat"), false, false, 0, 4, nullptr));
    EXPECT_EQ(52, s.Assign(c, Spec("file.dat"), true, false, c, Spec("x"), false, false, 0, 4, nullptr));
    EXPECT_EQ(14, s.Assign(c, Spec("file.dat"), false, false, c, Spec("x"), false, false, 0, 3, nullptr));
    EXPECT_EQ(14, s.Assign(c, u"", false, false, c, Spec("x"), false, false, 0, 4, nullptr));
    EXPECT_EQ(14, s.Assign(c, u"relative.dat", false, false, c, Spec("x"), false, false, 0, 4, nullptr));
    // None of the refused calls above may leave the state assigned, whichever argument was at
    // fault.
    EXPECT_FALSE(s.m_bAssigned);

    // The same object: only the source lock is taken, with type 2.
    ASSERT_EQ(0,
              s.Assign(c, Spec("file.dat"), false, false, c, Spec("file.dat"), false, false, 0, 4, nullptr));
    EXPECT_TRUE(s.m_bSameObject);
    EXPECT_NE(0u, s.m_nPathRelation & 0x8);
    ASSERT_EQ(0, s.OpenSource());
    ASSERT_EQ(0, s.OpenTarget(fsobject_metadata_open_flag_read_only));
    // Both ends are open, but they are one object: the source lock covers it and the target lock
    // stays at zero.
    EXPECT_EQ(1u, s.m_xFSALockSrc.GetLockCount());
    EXPECT_EQ(0u, s.m_xFSALockTgt.GetLockCount());
    EXPECT_EQ(14, s.OpenTarget(fsobject_metadata_open_flag_read_only | fsobject_metadata_open_flag_create));
    s.CloseSource();
    EXPECT_EQ(0u, s.m_xFSALockSrc.GetLockCount());

    // Another object: bit 3 clear; a failed open gives its hold back, and so
    // a later close gives none.
    ASSERT_EQ(
        0, s.Assign(c, Spec("missing.dat"), false, false, c, Spec("file.dat"), false, false, 0, 4, nullptr));
    EXPECT_EQ(0u, s.m_nPathRelation & 0x8);
    EXPECT_EQ(53, s.OpenSource());
    EXPECT_EQ(0u, s.m_xFSALockSrc.GetLockCount());
    EXPECT_EQ(0, s.CloseSource());
    EXPECT_EQ(0u, s.m_xFSALockSrc.GetLockCount());
    // Unlock answers false when there is no hold to give back, which confirms that neither the
    // failed open nor the close left one.
    EXPECT_FALSE(s.m_xFSALockSrc.Unlock());
    EXPECT_EQ(52, s.OpenTarget(fsobject_metadata_open_flag_create));
    EXPECT_EQ(0u, s.m_xFSALockTgt.GetLockCount());
    VLFSObjectMetaDataInfo x;
    EXPECT_EQ(14, ManageFSObjectMetaData(x, 0, s, 3));
}

TEST_F(CopyTest, OwnerGroupAndDACLEntriesThroughATransform) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    Write("src.dat", "x");
    // The named user entry makes the mask entry mandatory: a POSIX ACL with named entries and no
    // mask is invalid and would be rejected.
    acl_t p = acl_from_text("u::rw-,g::r--,o::---,u:12346:r--,m::r--");
    const bool bACL = p != nullptr && acl_set_file(P("src.dat").c_str(), ACL_TYPE_ACCESS, p) == 0;
    if (p) acl_free(p);
    if (!bACL) GTEST_SKIP() << "the build folder's file system keeps no POSIX ACLs";
    ASSERT_EQ(0, ::chown(P("src.dat").c_str(), 12345, 12347));
    const std::uint32_t nOptions = fs_copy_option_data | fs_copy_option_owners | fs_copy_option_dacl;
    // The empty transform leaves principals as they are, so the ids below must equal those of the
    // source.
    ASSERT_EQ(0, Copy("src.dat", "dst.dat", nOptions, 1));
    struct stat st {};
    ::stat(P("dst.dat").c_str(), &st);
    EXPECT_EQ(12345u, st.st_uid);
    EXPECT_EQ(12347u, st.st_gid);
    acl_t q = acl_get_file(P("dst.dat").c_str(), ACL_TYPE_ACCESS);
    char* psz = acl_to_any_text(q, nullptr, ',', 0);
    // The text lists the entries in ACL order, named users right after the owner, and so differs
    // from the order in which they were given above.
    EXPECT_STREQ("user::rw-,user:12346:r--,group::r--,mask::r--,other::---", psz);
    acl_free(psz);
    acl_free(q);

    // A rule mapping the named user to a SID without a uid: the file layer
    // refuses that DACL, the data is copied all the same and the result is 251.
    VLSecurityTransformEx x;
    // U+0004 separates the two SIDs of a rule: the one to replace, then its replacement.
    const VLStringWCHAR sSep(1, u'\u0004');
    ASSERT_EQ(
        0, x.LoadFromXML(u"<SecurityTransform><Version>2</Version><TrusteeSubList><ListItem>S-1-22-1-12346" +
                         sSep + u"S-1-5-21-1-2-3-4242</ListItem></TrusteeSubList></SecurityTransform>"));
    // Rewriting in place keeps the source's owner and ACL, so the second copy meets the same named
    // user 12346.
    Write("src.dat", "y");
    EXPECT_EQ(251, CopySingleFileAsync(DefaultFSContext(), Spec("src.dat"), DefaultFSContext(),
                                       Spec("dst.dat"), nOptions, 1, x, nullptr, nullptr));
    EXPECT_EQ("y", Read("dst.dat"));
    EXPECT_TRUE(x.GetIsNormalized());
}

// Holds the copy once 10 MiB are written, until it is killed.
VLResult StallAfterTenMebibytes(const VLFSCopyProgress& x, void*) {
    // Sleeps longer than the roughly 20 seconds for which the parent polls, so the child is still
    // inside the copy when the signal comes.
    if (x.m_ePhase == 3) std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

TEST_F(CopyTest, KilledMidCopyLeavesTheOldTargetWhole) {
    {
        std::ofstream f(m_dir / "big.dat", std::ios::binary);
        f.seekp(25 * 1048576 - 1);
        f.put('z');
    }
    Write("dst.dat", "old");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave by _exit: returning from the test body would run TearDown in the child
    // and delete the directory the parent is watching.
    if (pid == 0)
        ::_exit(Copy("big.dat", "dst.dat", fs_copy_option_data, 1, &StallAfterTenMebibytes) == 0 ? 0 : 1);
    // Kill it once its temporary file holds the first 10 MiB.
    bool bPartial = false;
    // At most 4000 rounds with 5 ms of sleep each, about 20 seconds, so a copy that never gets
    // this far fails the test instead of blocking it.
    for (int i = 0; i < 4000 && !bPartial; ++i) {
        for (const auto& e : stdfs::directory_iterator(m_dir)) {
            std::error_code ec;
            // rfind with position 0 tests for a prefix, since the temporary name ends in
            // characters that are not known beforehand.
            bPartial = bPartial || (e.path().filename().string().rfind("dst.dat.tmp.", 0) == 0 &&
                                    stdfs::file_size(e.path(), ec) >= 10485760);
        }
        if (!bPartial) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    // Checked after the kill and the wait, so that a failure here leaves no child running.
    ASSERT_TRUE(bPartial);
    EXPECT_EQ("old", Read("dst.dat"));
    // A later copy completes.
    ASSERT_EQ(0, CopySingleFile(Spec("big.dat"), Spec("dst.dat")));
    // SIGKILL gave the child no chance to clean up, so its temporary file may still lie in the
    // folder; the later copy has to succeed beside it.
    EXPECT_EQ(25u * 1048576, stdfs::file_size(m_dir / "dst.dat"));
}

}  // namespace
}  // namespace vl::fs
