#include "common/runtime/vl_task_mgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "tests/support/vl_task_test_support.h"

namespace vl {
namespace {

using testing_support::MakeTestSigner;
using testing_support::ScopedTestClock;
using testing_support::TestTaskMgr;
using testing_support::WaitUntil;

bool IsHexId(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

TEST(VLTaskMgr, TaskIdsFromOneSeedAreUnique) {
    TestTaskMgr mgr;
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        std::string id;
        ASSERT_TRUE(mgr.GenerateTaskID("<REQ/>", 12345, id));
        EXPECT_TRUE(IsHexId(id)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
}

TEST(VLTaskMgr, InitializeNeedsASignatureThatMatchesTheMode) {
    TestTaskMgr mgr;
    EXPECT_FALSE(mgr.Initialize());  // signed mode, no signature
    TestTaskMgr unsignedMgr;
    unsignedMgr.SetUnsignedMode(true);
    ASSERT_TRUE(unsignedMgr.Initialize());
    ASSERT_TRUE(WaitUntil([&] { return unsignedMgr.IsProcessing(); }));
    // Running unsigned, it still refuses tasks: they need a signature for their file.
    EXPECT_EQ(unsignedMgr.AddTask("<R/>", "T1"), VLR_INVALID_TASK_ITEM);
}

TEST(VLTaskMgr, InitializeFailsWithCacheEnabledAndNoDirectory) {
    TestTaskMgr mgr;
    mgr.m_bCache = true;
    mgr.SetSignature(MakeTestSigner());
    mgr.SetCacheDirectory(u"/nonexistent/qv-task-cache");
    EXPECT_FALSE(mgr.Initialize());
}

TEST(VLTaskMgr, AddTaskCodes) {
    std::atomic<bool> bRelease{false};
    TestTaskMgr mgr([&](TestTaskMgr&, const std::string&) {
        WaitUntil([&] { return bRelease.load(); });
        return 0;
    });
    ASSERT_TRUE(mgr.SetSignature(MakeTestSigner()));
    EXPECT_EQ(mgr.AddTask("<R/>", "T1"), VLR_TASK_MGR_NOT_RUNNING);  // thread not started yet
    ASSERT_TRUE(mgr.Initialize());
    ASSERT_TRUE(WaitUntil([&] { return mgr.IsProcessing(); }));

    EXPECT_EQ(mgr.AddTask("", "T1"), VLR_INVALID_PARAMETER);
    EXPECT_EQ(mgr.AddTask("<R/>", ""), VLR_INVALID_PARAMETER);
    EXPECT_EQ(mgr.AddTask("<R>first</R>", "T1"), 0);
    EXPECT_EQ(mgr.AddTask("<R>second</R>", "T1"), VLR_TASK_ID_EXISTS);
    VLTaskItem t;
    ASSERT_EQ(mgr.GetTask("T1", t), 0);
    EXPECT_EQ(t.GetInitialData(), "<R>first</R>");
    EXPECT_EQ(mgr.GetTask("nope", t), VLR_TASK_NOT_LISTED);
    EXPECT_FALSE(t.IsTaskValid());

    VLTaskItem* p = nullptr;
    VLTaskItem dummy;
    VLTaskItem* pSet = &dummy;
    EXPECT_EQ(mgr.LockTask("T1", pSet), VLR_INVALID_PARAMETER);
    EXPECT_EQ(mgr.UnlockTask(p), VLR_NULL_POINTER);

    bRelease = true;
    mgr.Shutdown(false);
    EXPECT_EQ(mgr.AddTask("<R/>", "T2"), VLR_TASK_MGR_NOT_RUNNING);
}

TEST(VLTaskMgr, TaskRunsOnceAndKeepsItsFinalStatus) {
    TestTaskMgr mgr([](TestTaskMgr& m, const std::string& id) {
        m.WithTask(id, [](VLTaskItem& t) { t.AddResultDataItem("r"); });
        return 42;
    });
    mgr.SetSignature(MakeTestSigner());
    ASSERT_TRUE(mgr.Initialize());
    ASSERT_TRUE(WaitUntil([&] { return mgr.IsProcessing(); }));
    ASSERT_EQ(mgr.AddTask("<R/>", "T1"), 0);
    ASSERT_TRUE(WaitUntil([&] { return mgr.IsTaskDone("T1"); }));
    mgr.WithTask("T1", [](VLTaskItem& t) {
        EXPECT_EQ(t.GetTaskStatus(), 42);
        EXPECT_EQ(t.GetResultDataItemCount(), 1u);
        EXPECT_EQ(t.GetTaskTTL(), 300u);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several more passes
    EXPECT_EQ(mgr.m_nProcessed.load(), 1);
}

TEST(VLTaskMgr, PauseBlocksStartAndExpiry) {
    ScopedTestClock clock;
    TestTaskMgr mgr;
    mgr.SetSignature(MakeTestSigner());
    ASSERT_TRUE(mgr.Initialize());
    ASSERT_TRUE(WaitUntil([&] { return mgr.IsProcessing(); }));

    // A finished task with a 300 s TTL.
    ASSERT_EQ(mgr.AddTask("<R>done</R>", "DONE"), 0);
    ASSERT_TRUE(WaitUntil([&] { return mgr.IsTaskDone("DONE"); }));

    // A handle on the finished task: only the manager's passes touch it from
    // here on (looking a task up touches it), and a paused pass does.
    VLTaskItem xDone;
    ASSERT_EQ(mgr.GetTask("DONE", xDone), 0);

    mgr.Pause();
    EXPECT_TRUE(mgr.IsPaused());
    // Added while paused: never started, even with TTL 0 and time passing.
    ASSERT_EQ(mgr.AddTask("<R>waiting</R>", "WAIT"), 0);
    mgr.WithTask("WAIT", [](VLTaskItem& t) { t.SetTaskTTL(0); });
    clock.Advance(10000);
    // A pass after the clock moved: it touched the finished task instead of
    // deleting it, and started nothing.
    ASSERT_TRUE(
        WaitUntil([&] { return xDone.GetTimestamp() == clock.Seconds() || mgr.GetTaskCount() != 2; }));
    EXPECT_EQ(mgr.m_nProcessed.load(), 1);
    EXPECT_EQ(mgr.GetTaskCount(), 2u);  // nothing expired during the pause
    mgr.WithTask("WAIT", [](VLTaskItem& t) { EXPECT_EQ(t.GetTaskStatus(), VLR_TASK_NOT_STARTED); });

    mgr.Resume();
    // The waiting task is started rather than deleted (a task never started
    // does not expire), by a pass that found the finished task alive: the
    // pause refreshed its timestamp, it lives another 300 s from then.
    ASSERT_TRUE(WaitUntil([&] { return mgr.IsTaskDone("WAIT"); }));
    EXPECT_EQ(mgr.m_nProcessed.load(), 2);
    EXPECT_EQ(mgr.GetTaskCount(), 2u);
    xDone.ReleaseData();
    // (The count, not a look-up, which would touch the tasks.)
    clock.Advance(301);
    EXPECT_TRUE(WaitUntil([&] { return mgr.GetTaskCount() == 0; }));
}

TEST(VLTaskMgr, ShutdownStopsARunningTask) {
    TestTaskMgr mgr([](TestTaskMgr& m, const std::string& id) {
        for (;;) {
            VLResult r = 0;
            m.WithTask(id, [&](VLTaskItem& t) { r = t.CheckInterrupt(); });
            if (r != 0) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    mgr.SetSignature(MakeTestSigner());
    ASSERT_TRUE(mgr.Initialize());
    ASSERT_TRUE(WaitUntil([&] { return mgr.IsProcessing(); }));
    ASSERT_EQ(mgr.AddTask("<R/>", "LOOP"), 0);
    ASSERT_TRUE(WaitUntil([&] { return mgr.m_nProcessed.load() == 1; }));
    mgr.Shutdown(false);
    EXPECT_TRUE(mgr.WaitForThread());
    EXPECT_EQ(mgr.GetTaskCount(), 0u);
    // It can start again afterwards.
    ASSERT_TRUE(mgr.Initialize());
    EXPECT_TRUE(WaitUntil([&] { return mgr.IsProcessing(); }));
}

TEST(VLTaskMgr, PersistentTasksSurviveARestartThroughTheCache) {
    char tmpl[] = "/tmp/qv_taskcache_XXXXXX";
    const std::string sDir = ::mkdtemp(tmpl);
    {
        TestTaskMgr mgr([](TestTaskMgr& m, const std::string& id) {
            m.WithTask(id, [](VLTaskItem& t) { t.AddResultDataItem("<I>1</I>"); });
            return 7;
        });
        mgr.m_bCache = true;
        mgr.SetCacheDirectory(UTF8ToWString(sDir));
        mgr.SetSignature(MakeTestSigner());
        ASSERT_TRUE(mgr.Initialize());
        ASSERT_TRUE(WaitUntil([&] { return mgr.IsProcessing(); }));
        ASSERT_EQ(mgr.AddTask("<R>keep</R>", "KEEP"), 0);
        ASSERT_TRUE(WaitUntil([&] { return mgr.IsTaskDone("KEEP"); }));
        mgr.WithTask("KEEP", [](VLTaskItem& t) { t.SetPersistent(true); });
        // A cache file without an id and one with a bad signature are dropped at load.
        std::system(
            ("echo x > '" + sDir + "/Task_.dat'; echo '<TASKITEM/>' > '" + sDir + "/Task_BAD.dat'").c_str());
    }
    EXPECT_EQ(::access((sDir + "/Task_KEEP.dat").c_str(), F_OK), 0);
    {
        TestTaskMgr mgr;
        mgr.m_bCache = true;
        mgr.SetCacheDirectory(UTF8ToWString(sDir));
        mgr.SetSignature(MakeTestSigner());
        ASSERT_TRUE(mgr.Initialize());
        ASSERT_TRUE(WaitUntil([&] { return mgr.IsProcessing(); }));
        EXPECT_EQ(mgr.GetTaskCount(), 1u);
        mgr.WithTask("KEEP", [](VLTaskItem& t) {
            EXPECT_EQ(t.GetInitialData(), "<R>keep</R>");
            EXPECT_EQ(t.GetTaskStatus(), 7);
            EXPECT_EQ(t.PeekResultDataItems(5), (std::vector<std::string>{"<I>1</I>"}));
        });
        EXPECT_NE(::access((sDir + "/Task_.dat").c_str(), F_OK), 0);
        EXPECT_NE(::access((sDir + "/Task_BAD.dat").c_str(), F_OK), 0);
        EXPECT_EQ(mgr.m_nProcessed.load(), 0);  // a finished task is not run again
    }
    std::system(("rm -rf '" + sDir + "'").c_str());
}

}  // namespace
}  // namespace vl
