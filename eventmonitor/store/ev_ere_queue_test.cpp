#include <gtest/gtest.h>

#include <chrono>

#include "eventmonitor/store/ev_globals.h"
#include "tests/support/ev_queue_test_support.h"

namespace vl::qv::event_monitor {
namespace {

namespace stdfs = std::filesystem;

class EventRecordQueueTest : public test::QueueFolderTest {
protected:
    EventRecordQueueTest()
        : QueueFolderTest(u"ere-test", "data/cache/ere", kEventRecordFilePrefix,
                          "data/state/event_record_sequence_high_water_mark.dat") {}
    static EventRecordEntry Entry(std::uint64_t seq) {
        EventRecordEntry x(test::TestSignature(u"ere-test"));
        x.m_nSequence = seq;
        x.m_sEventRecord = "<EVENT>" + std::to_string(seq) + "</EVENT>";
        return x;
    }
    // A state folder used before, whose records were all delivered up to n.
    void MarkDeliveredUpTo(std::uint64_t n) { WriteBytes(Path(m_sMarkFile), std::to_string(n)); }
    void Add(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(m_x->AddEntryToTailOfEventRecordQ(Entry(m_x->GetNextEventRecordSequence())));
    }
};

TEST_F(EventRecordQueueTest, BatchesAndTheMark) {
    MarkDeliveredUpTo(0);
    ASSERT_TRUE(m_x->LoadEventRecordQFromCache());
    EXPECT_EQ("0", Mark());
    Add(5);
    std::vector<EventRecordEntry> batch;
    EXPECT_FALSE(m_x->GetEntriesAtHeadOfEventRecordQ(batch, 0));
    ASSERT_TRUE(m_x->GetEntriesAtHeadOfEventRecordQ(batch, 3));
    ASSERT_EQ(3u, batch.size());
    EXPECT_EQ(1u, batch.front().m_nSequence);
    ASSERT_TRUE(m_x->GetEntriesAtHeadOfEventRecordQ(batch, 50));
    EXPECT_EQ(5u, batch.size());
    EXPECT_EQ(5u, m_x->GetEventRecordQueueSize());

    // Only what the mark covers goes.
    std::uint32_t removed = 9;
    ASSERT_TRUE(m_x->SetEventRecordSequenceHighWater(2));
    ASSERT_TRUE(m_x->RemoveEntriesAtHeadOfEventRecordQ(3, removed));
    EXPECT_EQ(2u, removed);
    EXPECT_EQ(3u, m_x->GetEventRecordQueueSize());
    // The files of removed entries are retired, then unlinked on their own.
    EXPECT_TRUE(stdfs::exists(File(2)));
    EXPECT_EQ(2u, m_x->GetRetiredEventRecordFileCount());
    ASSERT_TRUE(m_x->RemoveRetiredEventRecordFiles());
    EXPECT_FALSE(stdfs::exists(File(1)));
    EXPECT_FALSE(stdfs::exists(File(2)));
    EXPECT_TRUE(stdfs::exists(File(3)));
    EXPECT_EQ(0u, m_x->GetRetiredEventRecordFileCount());
    ASSERT_TRUE(m_x->SetEventRecordSequenceHighWater(5));
    ASSERT_TRUE(m_x->RemoveEntriesAtHeadOfEventRecordQ(10, removed));
    EXPECT_EQ(3u, removed);
    EXPECT_EQ("5", Mark());
    // Retired files that outlive the process (a kill) are covered by the
    // mark: the next load removes them and queues nothing.
    EXPECT_TRUE(stdfs::exists(File(5)));
    {
        auto y = Fresh();
        ASSERT_TRUE(y->LoadEventRecordQFromCache());
        EXPECT_EQ(0u, y->GetEventRecordQueueSize());
        EXPECT_EQ(6u, y->GetNextEventRecordSequence());
        EXPECT_TRUE(stdfs::is_empty(Path("data/cache/ere")));
    }
    ASSERT_TRUE(
        m_x->RemoveEntriesAtHeadOfEventRecordQ(1, removed));  // emptied meanwhile: nothing, no failure
    EXPECT_EQ(0u, removed);
    EXPECT_FALSE(m_x->RemoveEntriesAtHeadOfEventRecordQ(0, removed));
    EXPECT_EQ(6u, m_x->GetNextEventRecordSequence());  // draining does not restart the numbering
}

// The records of a change killed before all its files were written: the
// missing ones get their file and their place by number, the queued ones and
// those the mark covers stay as they are, and the numbering goes on after
// them; a change's records added together are queued whole.
// The mark moves in memory before it is written (the sender's lag): the file
// remover unlinks only what the mark on disk covers, since a start after a
// crash numbers new records above the highest file it finds or the mark,
// and a number the engine acknowledged must never come again.
TEST_F(EventRecordQueueTest, TheFileRemoverKeepsWhatTheMarkOnDiskDoesNotCover) {
    MarkDeliveredUpTo(0);
    ASSERT_TRUE(m_x->LoadEventRecordQFromCache());
    Add(4);
    ASSERT_TRUE(m_x->SetEventRecordSequenceHighWater(2));      // on disk: 2
    ASSERT_TRUE(m_x->AdvanceEventRecordSequenceHighWater(4));  // in memory: 4, all acknowledged
    std::uint32_t removed = 0;
    ASSERT_TRUE(m_x->RemoveEntriesAtHeadOfEventRecordQ(4, removed));
    EXPECT_EQ(4u, removed);
    m_x->RemoveRetiredEventRecordFiles();
    EXPECT_EQ("2", Mark());
    EXPECT_FALSE(stdfs::exists(File(2)));
    EXPECT_TRUE(stdfs::exists(File(4)));
    // A crash here, then a start.
    auto y = Fresh();
    ASSERT_TRUE(y->LoadEventRecordQFromCache());
    EXPECT_GT(y->GetNextEventRecordSequence(), 4u);
}

TEST_F(EventRecordQueueTest, RestoredRecordsFillTheirGapsInOrder) {
    MarkDeliveredUpTo(0);
    ASSERT_TRUE(m_x->LoadEventRecordQFromCache());
    std::size_t nAdded = 0;
    ASSERT_TRUE(m_x->AddEntriesToTailOfEventRecordQ({Entry(1), Entry(2), Entry(4)}, nAdded));
    EXPECT_EQ(3u, nAdded);
    ASSERT_TRUE(m_x->SetEventRecordSequenceHighWater(1));
    EventRecordEntry xOther = Entry(4);
    xOther.m_sEventRecord = "<EVENT>other</EVENT>";
    ASSERT_TRUE(m_x->RestoreEventRecords({Entry(1), Entry(3), xOther, Entry(5), Entry(6)}));
    std::vector<EventRecordEntry> xQueued;
    ASSERT_TRUE(m_x->GetEntriesAtHeadOfEventRecordQ(xQueued, 50));
    std::vector<std::string> xRecords;
    for (const EventRecordEntry& x : xQueued) xRecords.push_back(x.m_sEventRecord);
    EXPECT_EQ((std::vector<std::string>{"<EVENT>1</EVENT>", "<EVENT>2</EVENT>", "<EVENT>3</EVENT>",
                                        "<EVENT>4</EVENT>", "<EVENT>5</EVENT>", "<EVENT>6</EVENT>"}),
              xRecords);
    EXPECT_TRUE(stdfs::exists(File(3)));
    EXPECT_TRUE(stdfs::exists(File(6)));
    EXPECT_EQ(7u, m_x->GetNextEventRecordSequence());
}

TEST_F(EventRecordQueueTest, AuthorizationGate) {
    MarkDeliveredUpTo(0);
    ASSERT_TRUE(m_x->LoadEventRecordQFromCache());
    Add(3);
    ASSERT_TRUE(m_x->SetAuthorizationState(kAuthorizationUnauthorized));
    EXPECT_EQ(0u, m_x->GetEventRecordQueueSize());
    EXPECT_FALSE(stdfs::exists(File(3)));
    EXPECT_EQ("3", Mark());  // the purged numbers are never handed out again
    ASSERT_TRUE(m_x->AddEntryToTailOfEventRecordQ(Entry(m_x->GetNextEventRecordSequence())));
    EXPECT_EQ(0u, m_x->GetEventRecordQueueSize());
    EXPECT_TRUE(stdfs::is_empty(Path("data/cache/ere")));
    ASSERT_TRUE(m_x->SetAuthorizationState(kAuthorizationAuthorized));
    EXPECT_EQ(kAuthorizationAuthorized, m_x->GetAuthorizationState());
    const std::uint64_t next = m_x->GetNextEventRecordSequence();
    EXPECT_EQ(5u, next);
    ASSERT_TRUE(m_x->AddEntryToTailOfEventRecordQ(Entry(next)));
    ASSERT_TRUE(m_x->SaveEventRecordQToCache());

    auto y = Fresh();
    ASSERT_TRUE(y->LoadEventRecordQFromCache());
    EXPECT_EQ(1u, y->GetEventRecordQueueSize());
    EXPECT_EQ(6u, y->GetNextEventRecordSequence());
}

std::uint64_t MicrosecondsSince1970() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// The engine drops a record whose number and text it has seen from this
// monitor: a new state folder (lost, or a reinstall) must number above all
// that an earlier instance sent, and a folder kept goes on where it was.
TEST_F(EventRecordQueueTest, ANewStateFolderNumbersAboveAnythingSentBefore) {
    const std::uint64_t nBefore = MicrosecondsSince1970();
    ASSERT_TRUE(m_x->LoadEventRecordQFromCache());
    const std::uint64_t nMark = m_x->GetEventRecordSequenceHighWater();
    EXPECT_GE(nMark, nBefore);
    EXPECT_LE(nMark, MicrosecondsSince1970());
    EXPECT_EQ(std::to_string(nMark), Mark());
    Add(3);
    ASSERT_TRUE(m_x->SetEventRecordSequenceHighWater(nMark + 2));
    ASSERT_TRUE(m_x->SaveEventRecordQToCache());
    EXPECT_EQ(std::to_string(nMark + 2), Mark());

    // Restarted on the same folder: the numbering goes on, the 20-digit
    // file names take the larger numbers.
    {
        auto y = Fresh();
        ASSERT_TRUE(y->LoadEventRecordQFromCache());
        EXPECT_EQ(1u, y->GetEventRecordQueueSize());
        EXPECT_EQ(nMark + 4, y->GetNextEventRecordSequence());
        ASSERT_TRUE(y->SaveEventRecordQToCache());
    }
    // The state folder lost: the new instance starts above all of them.
    stdfs::remove(Path("data/state/event_record_sequence_high_water_mark.dat"));
    auto z = Fresh();
    ASSERT_TRUE(z->LoadEventRecordQFromCache());
    EXPECT_GT(z->GetNextEventRecordSequence(), nMark + 4);
}

// Records the engine may not have, with their mark file gone: none is
// queued, none destroyed; they move into a dated folder of the cache.
TEST_F(EventRecordQueueTest, StartUpWithoutMarkFileMovesEveryFileAside) {
    for (std::uint64_t n : {3, 4}) ASSERT_TRUE(Entry(n).SaveToFile(UTF8ToWString(File(n).string())));
    ASSERT_TRUE(m_x->LoadEventRecordQFromCache());
    EXPECT_EQ(0u, m_x->GetEventRecordQueueSize());
    EXPECT_GT(m_x->GetNextEventRecordSequence(), 4u);
    EXPECT_FALSE(stdfs::exists(File(3)));
    std::size_t nAside = 0;
    for (const auto& e : stdfs::directory_iterator(Path("data/cache")))
        if (e.path().filename().string().rfind("set_aside_", 0) == 0)
            nAside +=
                stdfs::exists(e.path() / File(3).filename()) && stdfs::exists(e.path() / File(4).filename());
    EXPECT_EQ(1u, nAside);
}

TEST_F(EventRecordQueueTest, StrictStartUpLoad) {
    WriteBytes(Path("data/state/event_record_sequence_high_water_mark.dat"), "10");
    for (std::uint64_t n : {9, 10, 11}) ASSERT_TRUE(Entry(n).SaveToFile(UTF8ToWString(File(n).string())));
    WriteBytes(Path("data/cache/ere/event_record_00000000000000000012.dat.tmp.abcdef"), "partial");
    ASSERT_TRUE(m_x->LoadEventRecordQFromCache());
    EXPECT_EQ(1u, m_x->GetEventRecordQueueSize());
    EXPECT_FALSE(stdfs::exists(File(9)));
    EXPECT_FALSE(stdfs::exists(File(10)));
    EXPECT_FALSE(stdfs::exists(Path("data/cache/ere/event_record_00000000000000000012.dat.tmp.abcdef")));
    EXPECT_EQ(12u, m_x->GetNextEventRecordSequence());
    EXPECT_FALSE(m_x->LoadEventRecordQFromCache());

    // A broken signature fails the whole load, and the file stays.
    std::string broken = ReadBytes(File(11));
    broken[40] ^= 1;
    WriteBytes(File(11), broken);
    auto y = Fresh();
    EXPECT_FALSE(y->LoadEventRecordQFromCache());
    EXPECT_EQ(0u, y->GetEventRecordQueueSize());
    EXPECT_EQ(kNoSequence, y->GetEventRecordSequenceHighWater());
    EXPECT_TRUE(stdfs::exists(File(11)));
    stdfs::remove(File(11));
    WriteBytes(Path("data/cache/ere/event_record_0000000000000000011.dat"), "19 digits");
    EXPECT_FALSE(Fresh()->LoadEventRecordQFromCache());
}

}  // namespace
}  // namespace vl::qv::event_monitor
