// The pending change journal: what a reopened journal gives back after a
// kill (same boot: done marks believed) and after a restart of the machine
// (only findings), and where a damaged file ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "eventmonitor/processor/ev_pending_change.h"
#include "eventmonitor/store/ev_write_retry.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {
namespace {

namespace stdfs = std::filesystem;

PendingChangeRecord Record(std::uint64_t nSequence, const VLStringWCHAR& sGUID,
                           const VLStringWCHAR& sNewFDN) {
    PendingChangeRecord x;
    x.m_nSequence = nSequence;
    x.m_sGUID = sGUID;
    PendingChange y;
    y.abFlags[3] = true;  // renamed
    y.asTexts[1] = sNewFDN;
    y.axSets[0] = {u"{0000000A-0000-4000-8000-000000000001}"};
    x.m_xChanges.push_back(y);
    return x;
}

class PendingChangeJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_journal_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_sPath = (m_dir / "pending_change.dat").string();
    }
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(m_dir, ec);
    }
    stdfs::path m_dir;
    std::string m_sPath;
};

const VLStringWCHAR kA = u"{0000000A-0000-4000-8000-00000000000A}";
const VLStringWCHAR kB = u"{0000000B-0000-4000-8000-00000000000B}";
const VLStringWCHAR kC = u"{0000000C-0000-4000-8000-00000000000C}";

TEST_F(PendingChangeJournalTest, ADoneMarkIsBelievedOnlyOnTheBootThatWroteIt) {
    {
        PendingChangeJournal j("boot-1");
        ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
        EXPECT_FALSE(stdfs::exists(m_sPath)) << "made by the first append";
        ASSERT_TRUE(j.Append(Record(5, kA, u"CN=a1")));
        ASSERT_TRUE(j.Append(Record(6, kB, u"CN=b1")));
        ASSERT_TRUE(j.Append(Record(5, kA, u"CN=a2")));  // a later pass of the same CNE
        ASSERT_TRUE(j.MarkDone(5, kA));
        EXPECT_EQ(nullptr, j.Find(5, kA));
        ASSERT_NE(nullptr, j.Find(6, kB));
    }
    // Killed and started again: the page cache held the done CNE's files.
    // Reopened twice, since a reopened journal is carried into a new file.
    for (int i = 0; i < 2; ++i) {
        PendingChangeJournal j("boot-1");
        ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
        EXPECT_TRUE(j.WasDoneBefore(5, kA));
        EXPECT_EQ(nullptr, j.Find(5, kA));
        ASSERT_NE(nullptr, j.Find(6, kB));
        EXPECT_EQ(Record(6, kB, u"CN=b1"), *j.Find(6, kB));
        EXPECT_FALSE(j.WasDoneBefore(6, kB));
    }
    // After a restart of the machine the done CNE's files may be lost: its
    // latest findings are pending again.
    {
        PendingChangeJournal j("boot-2");
        ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
        EXPECT_FALSE(j.WasDoneBefore(5, kA));
        ASSERT_NE(nullptr, j.Find(5, kA));
        EXPECT_EQ(Record(5, kA, u"CN=a2"), *j.Find(5, kA));
        ASSERT_NE(nullptr, j.Find(6, kB));
        // The commit keeps what is not done.
        ASSERT_TRUE(j.MarkDone(5, kA));
        ASSERT_TRUE(j.Clear());
    }
    {
        PendingChangeJournal j("boot-2");
        ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
        EXPECT_EQ(nullptr, j.Find(5, kA));
        EXPECT_FALSE(j.WasDoneBefore(5, kA));
        ASSERT_NE(nullptr, j.Find(6, kB));
        ASSERT_TRUE(j.MarkDone(6, kB));
        ASSERT_TRUE(j.Clear());
        EXPECT_FALSE(stdfs::exists(m_sPath)) << "nothing left to guard";
    }
}

// A CNE's records noted with its done mark come back after a kill (any
// bytes in them, a first note of a run making the file), are carried into
// the reopened file, and after a restart of the machine are not believed.
TEST_F(PendingChangeJournalTest, QueuedRecordsComeBackWithTheDoneMarkOfTheirBoot) {
    using Records = std::vector<std::pair<std::uint64_t, std::string>>;
    const Records xRecords{{41, "<A>x\n9:3:y</A>"}, {42, ""}, {43, "<B/>"}};
    {
        PendingChangeJournal j("boot-1");
        ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
        ASSERT_TRUE(j.MarkQueued(7, kC, xRecords));  // hint-only: no findings before
        ASSERT_TRUE(j.Append(Record(5, kA, u"CN=a1")));
        ASSERT_TRUE(j.MarkQueued(5, kA, {{44, "<C/>"}}));
        EXPECT_EQ(nullptr, j.Find(5, kA));
    }
    for (int i = 0; i < 2; ++i) {
        PendingChangeJournal j("boot-1");
        ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
        EXPECT_TRUE(j.WasDoneBefore(7, kC));
        EXPECT_EQ(xRecords, j.QueuedBefore(7, kC));
        EXPECT_TRUE(j.WasDoneBefore(5, kA));
        EXPECT_EQ((Records{{44, "<C/>"}}), j.QueuedBefore(5, kA));
    }
    PendingChangeJournal j("boot-2");
    ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
    EXPECT_FALSE(j.WasDoneBefore(7, kC));
    EXPECT_TRUE(j.QueuedBefore(7, kC).empty());
    EXPECT_NE(nullptr, j.Find(5, kA));
}

TEST_F(PendingChangeJournalTest, ADamagedFrameEndsTheJournalAndAnOlderRecordIsRead) {
    {
        PendingChangeJournal j("boot-1");
        ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
        ASSERT_TRUE(j.Append(Record(5, kA, u"CN=a")));
        ASSERT_TRUE(j.Append(Record(6, kB, u"CN=b")));
        ASSERT_TRUE(j.Append(Record(7, kC, u"CN=c")));
    }
    std::string sBytes;
    {
        std::ifstream in(m_sPath, std::ios::binary);
        sBytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t nB = sBytes.find("CN=b");
    ASSERT_NE(std::string::npos, nB);
    sBytes[nB + 3] = 'x';
    std::ofstream(m_sPath, std::ios::binary | std::ios::trunc) << sBytes;
    {
        PendingChangeJournal j("boot-1");
        ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
        EXPECT_NE(nullptr, j.Find(5, kA));
        EXPECT_EQ(nullptr, j.Find(6, kB));
        EXPECT_EQ(nullptr, j.Find(7, kC)) << "nothing after a damaged frame is believed";
    }

    // The single signed record an earlier version left is pending on any boot.
    const PendingChangeRecord xOld = Record(9, kC, u"CN=old");
    ASSERT_TRUE(xOld.SaveToFile(test::TestSignature(u"journal-test"), UTF8ToWString(m_sPath)));
    PendingChangeJournal j("boot-3");
    ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
    ASSERT_NE(nullptr, j.Find(9, kC));
    EXPECT_EQ(xOld, *j.Find(9, kC));
    // Signed with another key: nothing is read.
    PendingChangeJournal k("boot-3");
    VLXMLMessageSignature xOther;
    xOther.Set(u"journal-test", u"other", u"b");
    ASSERT_TRUE(k.Open(xOther, m_sPath));
    EXPECT_EQ(nullptr, k.Find(9, kC));
}

std::string FileBytes(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Occurrences(const std::string& s, const std::string& sWhat) {
    std::size_t n = 0;
    for (std::size_t i = s.find(sWhat); i != std::string::npos; i = s.find(sWhat, i + 1)) ++n;
    return n;
}

// A sync that fails after its write and drops what the write left unsynced
// (the page cache gives the error once; a second sync says nothing is
// wrong): the record is written again from what the journal holds, and a
// retried append holds its frame once.
TEST_F(PendingChangeJournalTest, AFailedSyncWritesItsFramesAgain) {
    struct Case {
        const char* pszName;
        bool bSyncedAppend;  // else an unsynced append, then Sync
    };
    for (const Case& c : {Case{"a synced append", true}, Case{"an append, then its sync", false}}) {
        SCOPED_TRACE(c.pszName);
        stdfs::remove(m_sPath);
        PendingChangeJournal j("boot-1");
        ASSERT_TRUE(j.Open(test::TestSignature(u"journal-test"), m_sPath));
        ASSERT_TRUE(j.Append(Record(5, kA, u"CN=a")));
        // The fault layer: the write goes through; the sync after it puts
        // the file back as it was before the write and fails.
        std::string sBefore;
        int nCalls = 0;
        SetStoreWriteFault([&](const std::string& sPath) {
            if (sPath != m_sPath) return VLResult{VLR_SUCCESS};
            if (++nCalls == 1) {
                sBefore = FileBytes(sPath);
                return VLResult{VLR_SUCCESS};
            }
            std::ofstream(sPath, std::ios::binary | std::ios::trunc) << sBefore;
            return VLResult{VLR_DISK_FULL};
        });
        if (c.bSyncedAppend) {
            EXPECT_FALSE(j.Append(Record(6, kB, u"CN=b1")));
        } else {
            ASSERT_TRUE(j.Append(Record(6, kB, u"CN=b1"), false));
            EXPECT_FALSE(j.Sync());
        }
        SetStoreWriteFault(nullptr);
        EXPECT_FALSE(j.IsEmpty());
        // The caller's retry.
        if (c.bSyncedAppend) {
            ASSERT_TRUE(j.Append(Record(6, kB, u"CN=b1")));
        } else {
            ASSERT_TRUE(j.Sync());
        }
        ASSERT_TRUE(j.Append(Record(7, kC, u"CN=c1")));
        const std::string sBytes = FileBytes(m_sPath);
        EXPECT_EQ(1u, Occurrences(sBytes, "CN=a"));
        EXPECT_EQ(1u, Occurrences(sBytes, "CN=b1"));
        EXPECT_EQ(1u, Occurrences(sBytes, "CN=c1"));
        PendingChangeJournal k("boot-1");
        ASSERT_TRUE(k.Open(test::TestSignature(u"journal-test"), m_sPath));
        EXPECT_NE(nullptr, k.Find(5, kA));
        EXPECT_NE(nullptr, k.Find(6, kB));
        EXPECT_NE(nullptr, k.Find(7, kC));
    }
}

}  // namespace
}  // namespace vl::qv::event_monitor
