#include "common/ext/vl_fs_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vl::fs {
namespace {

namespace stdfs = std::filesystem;

class CopySingleFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir =
            stdfs::temp_directory_path() / ("qv_copy_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(m_dir);
        stdfs::create_directories(m_dir);
    }
    void TearDown() override { stdfs::remove_all(m_dir); }
    VLStringWCHAR Spec(const char* name) const { return UTF8ToWString((m_dir / name).string()); }
    void Write(const char* name, const std::string& bytes) const {
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
    }
    std::string Read(const char* name) const {
        std::ifstream in(m_dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    stdfs::path m_dir;
};

TEST_F(CopySingleFileTest, CopiesAndReplacesTheTargetLeavingNoTemporaryFile) {
    const std::string data("a\0b\r\n", 5);
    Write("src.dat", data);
    ::chmod((m_dir / "src.dat").c_str(), 0600);
    Write("dst.dat", "old content that is longer");
    ASSERT_EQ(0, CopySingleFile(Spec("src.dat"), Spec("dst.dat")));
    EXPECT_EQ(data, Read("dst.dat"));
    EXPECT_EQ(data, Read("src.dat"));
    struct stat st {};
    ASSERT_EQ(0, ::stat((m_dir / "dst.dat").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(2, std::distance(stdfs::directory_iterator(m_dir), stdfs::directory_iterator()));
}

TEST_F(CopySingleFileTest, RefusedCopiesLeaveTheTargetAlone) {
    Write("src.dat", "new");
    Write("dst.dat", "old");
    stdfs::create_symlink(m_dir / "src.dat", m_dir / "link.dat");
    stdfs::create_hard_link(m_dir / "dst.dat", m_dir / "hard.dat");
    stdfs::create_directory(m_dir / "folder");
    struct Case {
        const char* source;
        const char* target;
        VLResult expected;
    };
    const Case cases[] = {
        {"src.dat", "src.dat", 14},   {"missing.dat", "dst.dat", 53}, {"link.dat", "dst.dat", 223},
        {"src.dat", "link.dat", 223}, {"folder", "dst.dat", 27},      {"src.dat", "folder", 27},
        {"dst.dat", "hard.dat", 14},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, CopySingleFile(Spec(c.source), Spec(c.target)))
            << c.source << " -> " << c.target;
    }
    EXPECT_EQ(14, CopySingleFile(u"", Spec("dst.dat")));
    EXPECT_EQ("old", Read("dst.dat"));
    EXPECT_EQ("new", Read("src.dat"));
}

}  // namespace
}  // namespace vl::fs
