#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "eventmonitor/store/ev_globals.h"
#include "tests/support/ev_queue_test_support.h"

namespace vl::qv::event_monitor {
namespace {

namespace stdfs = std::filesystem;

constexpr const char16_t* kA = u"{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr const char16_t* kB = u"{BBBBBBBB-0000-0000-0000-000000000002}";

class ChangeNotifyQueueTest : public test::QueueFolderTest {
protected:
    ChangeNotifyQueueTest()
        : QueueFolderTest(u"queue-test", "data/cache/cne", kChangeNotifyFilePrefix,
                          "data/state/change_notify_sequence_high_water_mark.dat") {}
    // A restart: the old process is gone, a new one loads from disk.
    void Restart() {
        m_x = Fresh();
        ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    }
    // An empty store whose queue then holds xQueued, numbered as queued.
    void QueueAfresh(const std::vector<ChangeNotifyEntry>& xQueued) {
        stdfs::remove_all(Path("data"));
        Restart();
        for (const auto& e : xQueued) {
            ASSERT_EQ(e.m_nSequence, m_x->GetNextChangeNotifySequence());
            ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(e));
        }
    }
    static ChangeNotifyEntry Entry(std::uint64_t seq, const char16_t* guid, bool tombstone = false,
                                   bool noEvent = false, EventNameSet hints = {}) {
        ChangeNotifyEntry x(test::TestSignature(u"queue-test"));
        x.m_nSequence = seq;
        x.m_sGUID = guid;
        x.m_eObjectType = 1;
        x.m_bIsTombstone = tombstone;
        x.m_bIsNoEvent = noEvent;
        x.m_setAttributeHints = std::move(hints);
        x.m_nTimeStamp = 1000 + static_cast<std::int64_t>(seq);
        return x;
    }
    void WriteEntryFile(std::uint64_t seq, const char16_t* guid = kA) {
        ASSERT_TRUE(Entry(seq, guid).SaveToFile(UTF8ToWString(File(seq).string())));
    }
    // Processes the whole queue the way the event processor does: take the
    // head, mark it, remove it. Returns the sequence and flags of each head.
    std::vector<ChangeNotifyEntry> Drain() {
        std::vector<ChangeNotifyEntry> out;
        ChangeNotifyEntry x(test::TestSignature(u"queue-test"));
        while (m_x->GetEntryAtHeadOfChangeNotifyQ(x)) {
            out.push_back(x);
            EXPECT_TRUE(m_x->SetChangeNotifySequenceHighWater(x.m_nSequence));
            EXPECT_TRUE(m_x->RemoveEntryAtHeadOfChangeNotifyQ());
        }
        return out;
    }
    static std::vector<std::uint64_t> Sequences(const std::vector<ChangeNotifyEntry>& xs) {
        std::vector<std::uint64_t> out;
        for (const auto& x : xs) out.push_back(x.m_nSequence);
        return out;
    }
};

TEST_F(ChangeNotifyQueueTest, StartUpLoad) {
    // mark 41, files 40-43, one broken, misnamed ones, one of the older layout
    WriteBytes(Path("data/state/change_notify_sequence_high_water_mark.dat"), "41");
    for (std::uint64_t n : {40, 41, 42, 43, 45}) WriteEntryFile(n);
    WriteBytes(File(44), ReadBytes(File(43)));  // signature matches 43's content under 44's name: still loads
    std::string broken = ReadBytes(File(45));
    broken[40] ^= 1;
    WriteBytes(File(45), broken);
    WriteBytes(Path("data/cache/cne/change_notify_0000000000000000046.dat"), "19 digits");
    WriteBytes(Path("data/cache/cne/change_notify_00000000000000000000.dat"), "twenty zeros");
    WriteBytes(Path("data/cache/cne/change_notify_0000000000000000004x.dat"), "4 then x");
    ASSERT_TRUE(Entry(47, kB).SaveToFile(Spec("data/cache/change_notify_00000000000000000047.dat")));
    WriteBytes(Path("data/cache/cne/change_notify_00000000000000000048.dat.tmp.AbC123"), "interrupted");
    WriteBytes(Path("data/state/dirsync.dat.tmp.Zz9999"), "interrupted");

    ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    EXPECT_EQ(4u, m_x->GetChangeNotifyQueueSize());  // 42, 43, 44, 47 (4x reads as 4 <= 41)
    std::vector<std::string> left;
    for (const auto& e : stdfs::recursive_directory_iterator(Path("data/cache")))
        if (e.is_regular_file()) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{
                  "change_notify_00000000000000000042.dat", "change_notify_00000000000000000043.dat",
                  "change_notify_00000000000000000044.dat", "change_notify_00000000000000000047.dat"}),
              left);
    EXPECT_FALSE(stdfs::exists(Path("data/state/dirsync.dat.tmp.Zz9999")));
    EXPECT_EQ(48u, m_x->GetNextChangeNotifySequence());
    EXPECT_FALSE(m_x->LoadChangeNotifyQFromCache());  // a second load refuses
    EXPECT_EQ(4u, m_x->GetChangeNotifyQueueSize());
}

// Without the mark file nothing is queued and numbering starts again, but
// the files the monitor had accepted are kept: moved, unchanged, into one
// dated folder of the cache that later loads leave alone.
TEST_F(ChangeNotifyQueueTest, StartUpWithoutMarkFileMovesEveryFileAside) {
    WriteEntryFile(5);
    WriteEntryFile(6);
    const std::string sFive = ReadBytes(File(5));
    ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    EXPECT_EQ(0u, m_x->GetChangeNotifyQueueSize());
    EXPECT_FALSE(stdfs::exists(File(5)));
    EXPECT_EQ("0", Mark());
    EXPECT_EQ(1u, m_x->GetNextChangeNotifySequence());
    std::vector<stdfs::path> xAside;
    for (const auto& e : stdfs::directory_iterator(Path("data/cache")))
        if (e.path().filename().string().rfind("set_aside_", 0) == 0) xAside.push_back(e.path());
    ASSERT_EQ(1u, xAside.size());
    EXPECT_EQ(sFive, ReadBytes(xAside[0] / File(5).filename()));
    EXPECT_TRUE(stdfs::exists(xAside[0] / File(6).filename()));
    Restart();
    EXPECT_EQ(0u, m_x->GetChangeNotifyQueueSize());
    EXPECT_TRUE(stdfs::exists(xAside[0] / File(6).filename()));
}

TEST_F(ChangeNotifyQueueTest, MergeOfLaterEntriesForTheHeadsObject) {
    struct Case {
        const char* name;
        std::vector<ChangeNotifyEntry> queued;
        std::uint64_t headSeq;
        bool tombstone;
        bool noEvent;
        EventNameSet hints;
        std::vector<std::uint64_t> left;  // still queued after the head, in order
    };
    const Case cases[] = {
        {"tombstone merged",
         {Entry(1, kA, false, false, {u"cn"}), Entry(2, kA, true, true, {u"member"})},
         1,
         true,
         false,
         {u"cn", u"member"},
         {}},
        {"other object keeps its place",
         {Entry(1, kA), Entry(2, kB), Entry(3, kA)},
         1,
         false,
         false,
         {},
         {2}},
        {"walk stops at the tombstone",
         {Entry(1, kA), Entry(2, kA, true), Entry(3, kA)},
         1,
         true,
         false,
         {},
         {3}},
        {"tombstone head merges nothing", {Entry(1, kA, true), Entry(2, kA)}, 1, true, false, {}, {2}},
        {"tombstone head takes a directly following tombstone only",
         {Entry(1, kA, true), Entry(2, kB, true), Entry(3, kA, true, false, {u"cn"}), Entry(4, kA)},
         1,
         true,
         false,
         {u"cn"},
         {2, 4}},
        {"tombstone head takes its object's entries up to its next tombstone",
         {Entry(1, kA, true), Entry(2, kA, false, false, {u"cn"}), Entry(3, kB), Entry(4, kA, true),
          Entry(5, kA)},
         1,
         true,
         false,
         {u"cn"},
         {3, 5}},
        {"all no-event stays no-event",
         {Entry(1, kA, false, true), Entry(2, kA, false, true)},
         1,
         false,
         true,
         {},
         {}},
        {"one event entry makes an event",
         {Entry(1, kA, false, true), Entry(2, kA, false, true), Entry(3, kA, false, false)},
         1,
         false,
         false,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueAfresh(c.queued);
        ChangeNotifyEntry head(test::TestSignature(u"queue-test"));
        ASSERT_TRUE(m_x->GetEntryAtHeadOfChangeNotifyQ(head));
        EXPECT_EQ(c.headSeq, head.m_nSequence);
        EXPECT_EQ(1001, head.m_nTimeStamp);
        EXPECT_EQ(c.tombstone, head.m_bIsTombstone);
        EXPECT_EQ(c.noEvent, head.m_bIsNoEvent);
        EXPECT_EQ(c.hints, head.m_setAttributeHints);
        // The head's file holds the combined entry.
        ChangeNotifyEntry onDisk(test::TestSignature(u"queue-test"));
        ASSERT_TRUE(onDisk.LoadFromFile(UTF8ToWString(File(1).string())));
        EXPECT_EQ(c.tombstone, onDisk.m_bIsTombstone);
        EXPECT_EQ(c.hints, onDisk.m_setAttributeHints);
        // Merged entries and their files are gone; the rest stay.
        EXPECT_EQ(1 + c.left.size(), m_x->GetChangeNotifyQueueSize());
        for (const auto& e : c.queued) {
            const bool kept =
                e.m_nSequence == 1 || std::find(c.left.begin(), c.left.end(), e.m_nSequence) != c.left.end();
            EXPECT_EQ(kept, stdfs::exists(File(e.m_nSequence))) << e.m_nSequence;
        }
        std::vector<std::uint64_t> expectedOrder{1};
        expectedOrder.insert(expectedOrder.end(), c.left.begin(), c.left.end());
        EXPECT_EQ(expectedOrder, Sequences(Drain()));
    }
}

TEST_F(ChangeNotifyQueueTest, LoneEntriesAfterTheHead) {
    // The processor's followers: entries after the head, in order, up to the
    // first of an object with another entry queued (before or after it).
    constexpr const char16_t* kC = u"{CCCCCCCC-0000-0000-0000-000000000003}";
    constexpr const char16_t* kD = u"{DDDDDDDD-0000-0000-0000-000000000004}";
    struct Case {
        const char* name;
        std::vector<ChangeNotifyEntry> queued;
        std::size_t count;
        std::vector<std::uint64_t> lone;
    };
    const Case cases[] = {
        {"all lone", {Entry(1, kA), Entry(2, kB), Entry(3, kC), Entry(4, kD)}, 63, {2, 3, 4}},
        {"at most count", {Entry(1, kA), Entry(2, kB), Entry(3, kC), Entry(4, kD)}, 2, {2, 3}},
        {"stops at the head's object", {Entry(1, kA), Entry(2, kB), Entry(3, kA), Entry(4, kC)}, 63, {2}},
        {"stops at an object queued again later",
         {Entry(1, kA), Entry(2, kB), Entry(3, kC), Entry(4, kB, true)},
         63,
         {}},
        {"a tombstone is lone too", {Entry(1, kA), Entry(2, kB, true), Entry(3, kC)}, 63, {2, 3}},
        {"the head alone", {Entry(1, kA)}, 63, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueAfresh(c.queued);
        std::vector<ChangeNotifyEntry> lone;
        EXPECT_EQ(!c.lone.empty(), m_x->PeekLoneChangeNotifyEntries(c.count, lone));
        EXPECT_EQ(c.lone, Sequences(lone));
    }
    // Once the head's later entry is merged into it, the entries behind it
    // are lone.
    QueueAfresh({Entry(1, kA), Entry(2, kB), Entry(3, kA), Entry(4, kC)});
    ChangeNotifyEntry head(test::TestSignature(u"queue-test"));
    ASSERT_TRUE(m_x->GetEntryAtHeadOfChangeNotifyQ(head));
    std::vector<ChangeNotifyEntry> lone;
    EXPECT_TRUE(m_x->PeekLoneChangeNotifyEntries(63, lone));
    EXPECT_EQ((std::vector<std::uint64_t>{2, 4}), Sequences(lone));
}

TEST_F(ChangeNotifyQueueTest, TakingAnEntryCostsTheSameWhateverTheQueuesLength) {
    // The processor's pass over nTaken heads, each with its followers'
    // peek, from a queue of nTaken and of ten times as many: the entries the
    // queue looks at grow with what is taken, not with what waits behind it
    // (a look-up by number, a binary search, adds the logarithm of the
    // length: 782 and 1,133 here, where a walk of the queue gave 4,673 and
    // 78,437).
    // The head taken halfway has a later entry at the queue's tail.
    constexpr std::size_t nTaken = 64;
    const auto visitsTaking = [&](std::size_t nQueued) -> std::uint64_t {
        stdfs::remove_all(Path("data"));
        const StoreWriteBatch xUnsynced;  // the files' syncs are not what is measured
        m_x = Fresh();
        EXPECT_TRUE(m_x->LoadChangeNotifyQFromCache());
        std::vector<VLStringWCHAR> guids;
        for (std::size_t i = 0; i < nQueued; ++i) {
            guids.push_back(
                UTF8ToWString("{" + std::to_string(10000000 + i) + "-0000-0000-0000-000000000000}"));
            EXPECT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(
                Entry(m_x->GetNextChangeNotifySequence(), guids.back().c_str())));
        }
        EXPECT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(
            Entry(m_x->GetNextChangeNotifySequence(), guids[nTaken / 2].c_str(), false, false, {u"cn"})));
        const std::uint64_t nBefore = m_x->GetChangeNotifyQueueVisits();
        for (std::size_t i = 0; i < nTaken; ++i) {
            ChangeNotifyEntry head(test::TestSignature(u"queue-test"));
            std::uint64_t nLastCovered = 0;
            EXPECT_TRUE(m_x->GetEntryAtHeadOfChangeNotifyQ(head, nLastCovered));
            EXPECT_EQ(guids[i], head.m_sGUID);
            EXPECT_EQ(i == nTaken / 2 ? nQueued + 1 : i + 1, nLastCovered);
            std::vector<ChangeNotifyEntry> lone;
            m_x->PeekLoneChangeNotifyEntries(8, lone);
            EXPECT_TRUE(m_x->WasChangeNotifyQueued(head.m_nSequence));
            std::uint64_t nSequence = 0;
            EXPECT_TRUE(m_x->RetireEntryAtHeadOfChangeNotifyQ(nSequence));
            EXPECT_TRUE(m_x->RemoveRetiredChangeNotifyQ());
        }
        EXPECT_EQ(nQueued - nTaken, m_x->GetChangeNotifyQueueSize());
        EXPECT_TRUE(CommitStoreWrites());  // nothing left to a later commit of this thread
        return m_x->GetChangeNotifyQueueVisits() - nBefore;
    };
    const std::uint64_t nShort = visitsTaking(nTaken);
    const std::uint64_t nLong = visitsTaking(10 * nTaken);
    EXPECT_LE(nLong, nShort * 2) << "from " << nTaken << " queued: " << nShort << " entries looked at; from "
                                 << 10 * nTaken << " queued: " << nLong;
}

TEST_F(ChangeNotifyQueueTest, DrainingRestartsTheNumberingUnlessANumberIsOutstanding) {
    ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(m_x->GetNextChangeNotifySequence(), kA)));
    EXPECT_EQ(1u, Drain().size());  // the three changes of one object merge
    EXPECT_EQ("0", Mark());
    EXPECT_EQ(1u, m_x->GetNextChangeNotifySequence());

    // Number 2 is handed out while the queue drains; its file comes later.
    ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(1, kA)));
    const std::uint64_t outstanding = m_x->GetNextChangeNotifySequence();
    ASSERT_EQ(2u, outstanding);
    EXPECT_EQ(std::vector<std::uint64_t>{1}, Sequences(Drain()));
    EXPECT_EQ("1", Mark());
    ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(outstanding, kB)));
    const std::uint64_t next = m_x->GetNextChangeNotifySequence();
    EXPECT_EQ(3u, next);  // no restart below the outstanding number
    ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(next, kA)));
    ChangeNotifyEntry head(test::TestSignature(u"queue-test"));
    ASSERT_TRUE(m_x->GetEntryAtHeadOfChangeNotifyQ(head));
    ASSERT_TRUE(m_x->SetChangeNotifySequenceHighWater(head.m_nSequence));
    // A crash here: the entry after the finished one must survive.
    Restart();
    EXPECT_EQ(std::vector<std::uint64_t>{3}, Sequences(Drain()));
    EXPECT_EQ("0", Mark());
}

// A start that finds nothing to process numbers from 1 again, as the removal
// that empties the queue does: a kill before that removal's restart must not
// leave the mark above 0 for good. The pending change journal, which then
// names finished entries by numbers that come again, goes with the restart;
// with an entry still queued, the numbering and the journal stay.
TEST_F(ChangeNotifyQueueTest, AStartWithNothingQueuedRestartsTheNumbering) {
    const stdfs::path journal = Path("data/state/pending_change.dat");
    struct Case {
        const char* name;
        std::vector<std::uint64_t> files;  // on disk at the kill, the mark at 14
        std::string mark;                  // after the next start
        std::uint64_t next;
        bool journalKept;
    };
    const Case cases[] = {
        {"killed after the last file went, before the restart", {}, "0", 1, false},
        {"killed after the mark, before the files went", {13, 14}, "0", 1, false},
        {"an entry still queued", {14, 15}, "14", 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(Path("data"));
        m_x = Fresh();
        WriteBytes(Path("data/state/change_notify_sequence_high_water_mark.dat"), "14");
        for (std::uint64_t n : c.files) WriteEntryFile(n);
        WriteBytes(journal, "done marks of 13 and 14");
        ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
        EXPECT_EQ(c.mark, Mark());
        EXPECT_EQ(c.journalKept, stdfs::exists(journal));
        const std::uint64_t next = m_x->GetNextChangeNotifySequence();
        EXPECT_EQ(c.next, next);
        ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(next, kB)));
        Drain();
        EXPECT_EQ("0", Mark());
    }
}

// The note of a poll whose cookie is not saved names its rows' entries by
// number before they are queued: a number counts as queued when it is in the
// queue, retired or at or below the mark, and not when it is handed out and
// its entry never came. While the note is there the numbering goes on, also
// across a start with nothing queued, so that its numbers keep their meaning.
TEST_F(ChangeNotifyQueueTest, TheUnsavedPollsNoteHoldsTheNumbering) {
    ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    const std::uint64_t a = m_x->GetNextChangeNotifySequence(), b = m_x->GetNextChangeNotifySequence();
    // Saved whole with the first batch, appended to with the next.
    ASSERT_TRUE(m_x->SaveUnsavedPoll("cookie", {{"da", a}, {"db", b}}));
    ASSERT_TRUE(m_x->AppendUnsavedPoll({{"dc", 0}}));
    EXPECT_FALSE(m_x->WasChangeNotifyQueued(a));  // handed out, not queued
    ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(a, kA)));
    EXPECT_TRUE(m_x->WasChangeNotifyQueued(a));
    EXPECT_EQ(std::vector<std::uint64_t>{a}, Sequences(Drain()));
    EXPECT_TRUE(m_x->WasChangeNotifyQueued(a));  // covered by the mark, the numbering held
    EXPECT_FALSE(m_x->WasChangeNotifyQueued(b));
    EXPECT_EQ(std::to_string(a), Mark());

    // A kill before b's entry came: the next start keeps the mark and finds
    // the rows as noted.
    Restart();
    EXPECT_EQ(std::to_string(a), Mark());
    std::string sCookie;
    std::vector<EventGlobals::UnsavedPollRow> xRows;
    ASSERT_TRUE(m_x->LoadUnsavedPoll(sCookie, xRows));
    EXPECT_EQ("cookie", sCookie);
    ASSERT_EQ(3u, xRows.size());
    EXPECT_EQ(a, xRows[0].nSequence);
    EXPECT_EQ("dc", xRows[2].sDigest);
    EXPECT_EQ(0u, xRows[2].nSequence);
    EXPECT_TRUE(m_x->WasChangeNotifyQueued(a));
    EXPECT_FALSE(m_x->WasChangeNotifyQueued(b));
    // An append cut short: a last line without its end is no row (its number
    // may be cut short too).
    {
        std::ofstream(Path("data/state/dirsync_poll.dat"), std::ios::app) << "dd " << a;
        ASSERT_TRUE(m_x->LoadUnsavedPoll(sCookie, xRows));
        EXPECT_EQ(3u, xRows.size());
    }

    // Once the note goes, an emptied queue numbers from 1 again.
    ASSERT_TRUE(m_x->ClearUnsavedPoll());
    EXPECT_FALSE(m_x->HasUnsavedPollNote());
    const std::uint64_t c = m_x->GetNextChangeNotifySequence();
    EXPECT_GT(c, a);
    ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(c, kB)));
    Drain();
    EXPECT_EQ("0", Mark());
    EXPECT_EQ(1u, m_x->GetNextChangeNotifySequence());
}

TEST_F(ChangeNotifyQueueTest, EveryInterruptionPointLosesNothing) {
    // Each case builds the on-disk state a crash can leave between two file
    // operations, then a restart must queue every unfinished change and
    // repeat at most the head.
    struct Case {
        const char* name;
        std::function<void()> crash;
        std::vector<std::uint64_t> heads;  // what the restarted processor takes, in order
        bool headTombstone;
    };
    const Case cases[] = {
        {"add: file written, not appended",
         [this] {
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(m_x->GetNextChangeNotifySequence(), kA)));
             ASSERT_TRUE(
                 Entry(m_x->GetNextChangeNotifySequence(), kB).SaveToFile(UTF8ToWString(File(2).string())));
         },
         {1, 2},
         false},
        {"merge: combined head saved, redundant files still there",
         [this] {
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(1, kA)));
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(2, kA, true)));
             ChangeNotifyEntry combined = Entry(1, kA, true);
             ASSERT_TRUE(combined.SaveToFile(UTF8ToWString(File(1).string())));
         },
         {1},
         true},
        {"merge of three: combined head saved, redundant files still there",
         [this] {
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(1, kA)));
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(2, kA)));
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(3, kA, true)));
             ChangeNotifyEntry combined = Entry(1, kA, true);
             ASSERT_TRUE(combined.SaveToFile(UTF8ToWString(File(1).string())));
         },
         {1},
         true},
        {"merge of four: combined head saved, the first redundant file removed",
         [this] {
             for (std::uint64_t n : {1, 2, 3}) ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(n, kA)));
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(4, kA, true)));
             ChangeNotifyEntry combined = Entry(1, kA, true);
             ASSERT_TRUE(combined.SaveToFile(UTF8ToWString(File(1).string())));
             stdfs::remove(File(2));
         },
         {1},
         true},
        {"finish: mark advanced, head file still there",
         [this] {
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(1, kA)));
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(2, kB)));
             ASSERT_TRUE(m_x->SetChangeNotifySequenceHighWater(1));
         },
         {2},
         false},
        {"mark file being replaced",
         [this] {
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(1, kA)));
             WriteBytes(Path("data/state/change_notify_sequence_high_water_mark.dat.tmp.q1w2e3"), "1");
         },
         {1},
         false},
        {"drain: number outstanding, queue emptied",
         [this] {
             ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(m_x->GetNextChangeNotifySequence(), kA)));
             const std::uint64_t outstanding = m_x->GetNextChangeNotifySequence();
             Drain();
             ASSERT_TRUE(Entry(outstanding, kB).SaveToFile(UTF8ToWString(File(outstanding).string())));
         },
         {2},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(Path("data"));
        m_x = Fresh();
        ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
        c.crash();
        Restart();
        const auto heads = Drain();
        EXPECT_EQ(c.heads, Sequences(heads));
        if (!heads.empty()) {
            EXPECT_EQ(c.headTombstone, heads.front().m_bIsTombstone);
        }
        std::size_t files = 0;
        for (const auto& e : stdfs::recursive_directory_iterator(Path("data/cache")))
            files += e.is_regular_file();
        EXPECT_EQ(0u, files);
    }
}

TEST_F(ChangeNotifyQueueTest, RetiredFilesGoWithoutHoldingTheQueueAndTheirNumbersStayRetired) {
    ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    const char16_t* guids[] = {kA, kB, u"{CCCCCCCC-0000-0000-0000-000000000003}"};
    for (const char16_t* g : guids)
        ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(m_x->GetNextChangeNotifySequence(), g)));
    ChangeNotifyEntry head(test::TestSignature(u"queue-test"));
    std::uint64_t retired = 0;
    while (m_x->GetEntryAtHeadOfChangeNotifyQ(head))
        ASSERT_TRUE(m_x->RetireEntryAtHeadOfChangeNotifyQ(retired));
    ASSERT_EQ(3u, retired);
    ASSERT_TRUE(m_x->SetChangeNotifySequenceHighWater(retired));

    // After the first file is gone: the poll thread queues a change while
    // the other two files are still there.
    std::uint64_t queued = 0;
    bool checked = false;
    m_x->m_fnRetiredChangeNotifyRemoved = [&](std::uint64_t n) {
        if (n != 1) return;
        checked = true;
        auto poll = std::async(std::launch::async, [&] {
            queued = m_x->GetNextChangeNotifySequence();
            return m_x->AddEntryToTailOfChangeNotifyQ(Entry(queued, kA));
        });
        ASSERT_EQ(std::future_status::ready, poll.wait_for(std::chrono::minutes(1)))
            << "the poll thread waited on the queue lock while retired files were removed";
        EXPECT_TRUE(poll.get());
        EXPECT_EQ(4u, queued) << "a retired number whose file is still there was handed out again";
        EXPECT_EQ(4u, m_x->GetChangeNotifyQueueSize());  // the three retired still count, one queued
        EXPECT_TRUE(stdfs::exists(File(2)));
        EXPECT_EQ("3", Mark());
        // A crash here: the retired files still there are not read again.
        auto after = Fresh();
        ASSERT_TRUE(after->LoadChangeNotifyQFromCache());
        EXPECT_EQ(1u, after->GetChangeNotifyQueueSize());
        EXPECT_TRUE(after->PeekHeadOfChangeNotifyQ(retired, head.m_sGUID));
        EXPECT_EQ(4u, retired);
    };
    ASSERT_TRUE(m_x->RemoveRetiredChangeNotifyQ());
    m_x->m_fnRetiredChangeNotifyRemoved = nullptr;
    EXPECT_TRUE(checked);
    for (std::uint64_t n : {1, 2, 3}) EXPECT_FALSE(stdfs::exists(File(n))) << n;
    EXPECT_EQ(1u, m_x->GetChangeNotifyQueueSize());
    EXPECT_EQ(5u, m_x->GetNextChangeNotifySequence());
    EXPECT_EQ("3", Mark());
}

// The numbering restarts only once the removals of the entry files are
// durable: the queue's folder is synced after the last file is gone and
// before the mark is 0 (a power loss could otherwise bring the files back
// above it), when the processor's removal empties the queue and when a start
// finds only stale files.
TEST_F(ChangeNotifyQueueTest, TheFolderIsSyncedBeforeTheMarkGoesToZero) {
    const auto Files = [&] {
        std::size_t n = 0;
        for (const auto& e : stdfs::directory_iterator(Path("data/cache/cne"))) n += e.is_regular_file();
        return n;
    };
    std::vector<std::string> xMarksAtSync;
    const auto Watch = [&](EventGlobals& g) {
        g.m_fnChangeNotifyFolderSynced = [&] {
            EXPECT_EQ(0u, Files()) << "synced before the last file went";
            xMarksAtSync.push_back(Mark());
        };
    };
    Watch(*m_x);
    ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    for (const char16_t* g : {kA, kB})
        ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(m_x->GetNextChangeNotifySequence(), g)));
    ChangeNotifyEntry head(test::TestSignature(u"queue-test"));
    std::uint64_t retired = 0;
    while (m_x->GetEntryAtHeadOfChangeNotifyQ(head))
        ASSERT_TRUE(m_x->RetireEntryAtHeadOfChangeNotifyQ(retired));
    ASSERT_TRUE(m_x->SetChangeNotifySequenceHighWater(retired));
    xMarksAtSync.clear();
    ASSERT_TRUE(m_x->RemoveRetiredChangeNotifyQ());
    EXPECT_EQ(std::vector<std::string>{"2"}, xMarksAtSync);
    EXPECT_EQ("0", Mark());

    // A start that finds a stale file (a kill after the mark, before its removal).
    WriteBytes(Path("data/state/change_notify_sequence_high_water_mark.dat"), "7");
    WriteEntryFile(7);
    m_x = Fresh();
    Watch(*m_x);
    xMarksAtSync.clear();
    ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    EXPECT_EQ(std::vector<std::string>{"7"}, xMarksAtSync);
    EXPECT_EQ("0", Mark());
    m_x->m_fnChangeNotifyFolderSynced = nullptr;
}

TEST_F(ChangeNotifyQueueTest, ShutdownSaveAndPurge) {
    ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(m_x->GetNextChangeNotifySequence(), kA)));
    ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(Entry(m_x->GetNextChangeNotifySequence(), kB)));
    stdfs::remove(File(2));  // a file lost under the running queue is written back
    ASSERT_TRUE(m_x->SaveChangeNotifyQToCache(true));
    EXPECT_EQ(0u, m_x->GetChangeNotifyQueueSize());
    EXPECT_TRUE(stdfs::exists(File(2)));

    Restart();
    EXPECT_EQ(2u, m_x->GetChangeNotifyQueueSize());
    ASSERT_TRUE(m_x->PurgeChangeNotifyQAndCache());
    EXPECT_EQ(0u, m_x->GetChangeNotifyQueueSize());
    EXPECT_FALSE(stdfs::exists(File(1)));
    EXPECT_EQ("0", Mark());
    EXPECT_EQ(1u, m_x->GetNextChangeNotifySequence());
}

// A group's later entry brings the members its row reported changed: the
// head takes them with its own, on disk too, so none goes unchecked.
TEST_F(ChangeNotifyQueueTest, AMergedGroupEntryKeepsEveryChangedMember) {
    ASSERT_TRUE(m_x->LoadChangeNotifyQFromCache());
    ChangeNotifyEntry xFirst = Entry(m_x->GetNextChangeNotifySequence(), kA);
    xFirst.m_setChangedMembers = {u"CN=one,DC=example,DC=com", u"CN=two,DC=example,DC=com"};
    ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(xFirst));
    ChangeNotifyEntry xSecond = Entry(m_x->GetNextChangeNotifySequence(), kA);
    xSecond.m_setChangedMembers = {u"CN=two,DC=example,DC=com", u"CN=three,DC=example,DC=com"};
    ASSERT_TRUE(m_x->AddEntryToTailOfChangeNotifyQ(xSecond));
    const EventNameSet xAll{u"CN=one,DC=example,DC=com", u"CN=two,DC=example,DC=com",
                            u"CN=three,DC=example,DC=com"};
    ChangeNotifyEntry xHead(test::TestSignature(u"queue-test"));
    ASSERT_TRUE(m_x->GetEntryAtHeadOfChangeNotifyQ(xHead));
    EXPECT_EQ(xAll, xHead.m_setChangedMembers);
    ChangeNotifyEntry xOnDisk(test::TestSignature(u"queue-test"));
    ASSERT_TRUE(xOnDisk.LoadFromFile(UTF8ToWString(File(1).string())));
    EXPECT_EQ(xAll, xOnDisk.m_setChangedMembers);
}

}  // namespace
}  // namespace vl::qv::event_monitor
