#include "eventmonitor/store/ev_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eventmonitor/store/ev_write_retry.h"

namespace vl::qv::event_monitor {
namespace {

namespace stdfs = std::filesystem;

std::string BytesOf(const stdfs::path& x) {
    std::ifstream in(x, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StoreFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_store_files_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        SetStoreWriteFault(nullptr);
        std::error_code ec;
        stdfs::remove_all(m_dir, ec);
    }
    stdfs::path m_dir;
};

// A sync of a batch's files that fails after their writes and drops what the
// writes left unsynced (the page cache reports the error once; a second sync
// says nothing is wrong): the next commit writes the files again, so nothing
// that must follow them (a cookie, a mark) runs ahead of their bytes. A file
// removed or replaced by another writer since is left as it is.
TEST_F(StoreFilesTest, ACommitAfterAFailedSyncWritesTheFilesAgain) {
    struct Case {
        const char* pszName;
        int nFiles;  // a few are synced one by one; more by one sync of their file system
    };
    for (const Case& c : {Case{"one file", 1}, Case{"five files", 5}}) {
        SCOPED_TRACE(c.pszName);
        std::vector<stdfs::path> xFiles;
        StoreWriteBatch xBatch;
        for (int i = 0; i < c.nFiles; ++i) {
            xFiles.push_back(m_dir / (std::string(c.pszName) + std::to_string(i) + ".xml"));
            ASSERT_EQ(VLR_SUCCESS,
                      WriteStoreFile(UTF8ToWString(xFiles.back().string()), "bytes of " + std::to_string(i)));
        }
        // The fault layer: the sync's writeback fails and its data is gone.
        SetStoreWriteFault([&](const std::string&) {
            for (const stdfs::path& x : xFiles) std::ofstream(x, std::ios::binary | std::ios::trunc);
            return VLResult{VLR_DISK_FULL};
        });
        EXPECT_FALSE(CommitStoreWrites());
        SetStoreWriteFault(nullptr);
        EXPECT_TRUE(CommitStoreWrites());
        for (int i = 0; i < c.nFiles; ++i)
            EXPECT_EQ("bytes of " + std::to_string(i), BytesOf(xFiles[i])) << i;
        EXPECT_TRUE(CommitStoreWrites()) << "nothing left";
    }

    // Removed, or replaced by another writer, after the failed sync.
    StoreWriteBatch xBatch;
    const stdfs::path xRemoved = m_dir / "removed.xml", xReplaced = m_dir / "replaced.xml";
    ASSERT_EQ(VLR_SUCCESS, WriteStoreFile(UTF8ToWString(xRemoved.string()), "mine"));
    ASSERT_EQ(VLR_SUCCESS, WriteStoreFile(UTF8ToWString(xReplaced.string()), "mine"));
    SetStoreWriteFault([](const std::string&) { return VLResult{VLR_DISK_FULL}; });
    EXPECT_FALSE(CommitStoreWrites());
    SetStoreWriteFault(nullptr);
    stdfs::remove(xRemoved);
    std::ofstream(m_dir / "other.tmp", std::ios::binary) << "another writer's";
    stdfs::rename(m_dir / "other.tmp", xReplaced);
    EXPECT_TRUE(CommitStoreWrites());
    EXPECT_FALSE(stdfs::exists(xRemoved));
    EXPECT_EQ("another writer's", BytesOf(xReplaced));
}

// A batch larger than the bytes it may keep commits early; on a disk whose
// syncs fail, each write past the bound tries that commit again and says it
// failed, instead of keeping ever more bytes while it reports success.
TEST_F(StoreFilesTest, AWritePastTheKeptBoundCarriesTheEarlyCommitsFailure) {
    const std::string sMiB(1u << 20, 'x');
    const std::string sFolder = m_dir.string();
    int nSyncs = 0;
    SetStoreWriteFault([&](const std::string& sPath) {
        if (sPath != sFolder) return VLResult{0};
        ++nSyncs;
        return VLResult{VLR_DISK_FULL};
    });
    StoreWriteBatch xBatch;
    auto write = [&](int i) {
        return WriteStoreFile(UTF8ToWString((m_dir / std::to_string(i)).string()), sMiB);
    };
    for (int i = 0; i < 8; ++i) ASSERT_EQ(VLR_SUCCESS, write(i)) << i;
    EXPECT_EQ(0, nSyncs) << "within the bound nothing commits";
    for (int i = 8; i < 11; ++i) {
        EXPECT_EQ(VLR_DISK_FULL, write(i)) << i;
        EXPECT_EQ(i - 7, nSyncs) << i;
    }
    // The disk well again: the next write commits everything kept.
    SetStoreWriteFault(nullptr);
    EXPECT_EQ(VLR_SUCCESS, write(11));
    EXPECT_TRUE(CommitStoreWrites());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(sMiB, BytesOf(m_dir / std::to_string(i))) << i;
}

}  // namespace
}  // namespace vl::qv::event_monitor
