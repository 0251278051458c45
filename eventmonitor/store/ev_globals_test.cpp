/*
 * Checks the shared globals object from outside, through its public calls: the paths it builds,
 * the folders it creates, its wait for workers at destruction and the delivery of wake-ups. Each
 * test makes its own instances, and the path and folder tests configure them with locations inside
 * the fixture's temporary folder before asking for anything. The last two tests run a second
 * thread, and their outcome rests on the order in which the two threads act.
 */
#include "eventmonitor/store/ev_globals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {
namespace {

namespace stdfs = std::filesystem;

class EventGlobalsTest : public test::TempFolderTest {};

TEST_F(EventGlobalsTest, PathsJoinWithOneSeparatorAndNeedADataFolder) {
    EventGlobals x;
    EXPECT_EQ(u"", x.GetCacheCNEPathSpec());
    EXPECT_EQ(u"", x.GetReplicaDataFileSpec());
    EXPECT_EQ(u"", x.GetSaltFileSpec());

    // The trailing slash is deliberate: the expected values are built from the folder without it,
    // so a plain concatenation would give "data//replica" and fail.
    ASSERT_TRUE(x.m_xConfig.SetDataPath(Spec("data") + u"/"));
    const VLStringWCHAR d = Spec("data");
    const struct {
        VLStringWCHAR actual;
        VLStringWCHAR expected;
    } cases[] = {
        {x.GetReplicaPathSpec(), d + u"/replica"},
        {x.GetCachePathSpec(), d + u"/cache"},
        {x.GetCacheCNEPathSpec(), d + u"/cache/cne"},
        {x.GetCacheEREPathSpec(), d + u"/cache/ere"},
        {x.GetStatePathSpec(), d + u"/state"},
        {x.GetReplicaDataFileSpec(), d + u"/replica/replica.dat"},
        {x.GetReplicaGUIDPathSpec(), d + u"/replica/guid"},
        {x.GetReplicaFDNPathSpec(), d + u"/replica/fdn"},
        {x.GetReplicaSAMPathSpec(), d + u"/replica/sam"},
        {x.GetReplicaSIDPathSpec(), d + u"/replica/sid"},
        {x.GetReplicaUPNPathSpec(), d + u"/replica/upn"},
        {x.GetReplicaObjectTypesPathSpec(), d + u"/replica/object_types"},
        {x.GetSaltFileSpec(), d + u"/state/salt.dat"},
        {x.GetDirSyncStateFileSpec(), d + u"/state/dirsync.dat"},
        {x.GetChangeNotifySequenceHighWaterFileSpec(),
         d + u"/state/change_notify_sequence_high_water_mark.dat"},
        {x.GetEventRecordSequenceHighWaterFileSpec(),
         d + u"/state/event_record_sequence_high_water_mark.dat"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual);

    // The prefix "event_record_" has 13 characters, then come 20 wildcards, as many as the largest
    // 64-bit number has decimal digits, and 4 for ".dat": 37. The change-notify prefix is one
    // longer, hence 38.
    EXPECT_EQ(37u, x.GetEventRecordCacheFileWildCardMask().size());
    EXPECT_EQ(38u, x.GetChangeNotifyCacheFileWildCardMask().size());
    EXPECT_EQ(u"change_notify_????????????????????.dat", x.GetChangeNotifyCacheFileWildCardMask());

    EXPECT_TRUE(x.SetConfigPathSpec(u""));
    EXPECT_EQ(u"", x.GetConfigPathSpec());
}

TEST_F(EventGlobalsTest, ValidateDataPaths) {
    {
        EventGlobals x;  // no data folder: false, but the log folder is still made
        x.m_xConfig.SetLogPath(Spec("log"));
        EXPECT_FALSE(x.ValidateDataPaths());
        EXPECT_TRUE(stdfs::is_directory(Path("log")));
    }
    {
        EventGlobals x;
        x.m_xConfig.SetDataPath(Spec("deep/data"));
        x.m_xConfig.SetLogPath(Spec("log"));
        EXPECT_TRUE(x.ValidateDataPaths());
        for (const char* p : {"deep/data/cache/cne", "deep/data/cache/ere", "deep/data/state"})
            EXPECT_TRUE(stdfs::is_directory(Path(p))) << p;
        EXPECT_FALSE(stdfs::exists(Path("deep/data/replica")));
        struct stat st {};
        ASSERT_EQ(0, ::stat(Path("deep/data/state").c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777);
    }
    // The three spellings share one temporary folder, so only the first round starts with nothing;
    // the later ones must also succeed on folders that already exist.
    for (const char* pszSpelling : {"spelled//data", "spelled/./data/", "spelled/x/../data"}) {
        // Other spellings of one folder, as the system takes them (a run root
        // given with a trailing "/" made "<root>//var/...").
        EventGlobals x;
        ASSERT_TRUE(x.m_xConfig.SetDataPath(Spec(pszSpelling)));
        ASSERT_TRUE(x.m_xConfig.SetLogPath(Spec("spelled//log")));
        EXPECT_TRUE(x.ValidateDataPaths()) << pszSpelling;
        EXPECT_TRUE(stdfs::is_directory(Path("spelled/log")));
        for (const char* p : {"spelled/data/cache/cne", "spelled/data/cache/ere", "spelled/data/state"})
            EXPECT_TRUE(stdfs::is_directory(Path(p))) << pszSpelling << ": " << p;
    }
    {
        // A regular file stands where the data folder should be, so no subfolder can be made below
        // it and the check must fail.
        WriteBytes(Path("file"), "x");
        EventGlobals x;
        x.m_xConfig.SetDataPath(Spec("file"));
        x.m_xConfig.SetLogPath(Spec("log"));
        EXPECT_FALSE(x.ValidateDataPaths());
    }
}

TEST_F(EventGlobalsTest, DestructorWaitsForTheLastWorkerReference) {
    auto x = std::make_unique<EventGlobals>();
    // reset() empties the unique_ptr before it runs the destructor, so the worker needs a raw
    // pointer of its own.
    EventGlobals* pShared = x.get();  // what the worker keeps
    // Taken before the thread starts; otherwise the destructor could find no reference and finish
    // before the worker took one.
    ASSERT_TRUE(x->AddRef(1));
    std::atomic<bool> released{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Set before the release: the destructor may return as soon as the reference is gone, and
        // the check after reset() would then read false.
        released = true;
        pShared->Release(1);
    });
    const auto start = std::chrono::steady_clock::now();
    x.reset();
    EXPECT_TRUE(released.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    worker.join();
}

TEST_F(EventGlobalsTest, WakeupsReachOnlyRegisteredWaitingSignals) {
    EventGlobals x;
    EXPECT_FALSE(x.WakeupEventProcessor());
    CSignal signal;
    ASSERT_TRUE(signal.Create());
    ASSERT_TRUE(x.SetEventProcessorSignal(&signal));
    // True says only that a signal is registered, not that a thread woke; the zero-timeout wait
    // below shows that the wake-up was not kept.
    EXPECT_TRUE(x.WakeupEventProcessor());  // nobody waiting: dropped
    EXPECT_FALSE(signal.Wait(0));
    // The waker spins until the main thread is counted as waiting, since an earlier wake-up would
    // be dropped and the wait would run into its 10-second limit.
    std::thread waker([&] {
        while (signal.GetWaiterCount() == 0) std::this_thread::yield();
        x.WakeupEventProcessor();
    });
    EXPECT_TRUE(signal.Wait(10000));
    waker.join();
    // Null unregisters the signal, which the globals do not own; it is declared after them and so
    // is destroyed first.
    ASSERT_TRUE(x.SetEventProcessorSignal(nullptr));
    EXPECT_FALSE(x.WakeupEventProcessor());
}

}  // namespace
}  // namespace vl::qv::event_monitor
