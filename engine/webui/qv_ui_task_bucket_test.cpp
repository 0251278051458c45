/*
 * Checks when the bucket dumper delivers items to a task, when it holds them back, and how the
 * element walk ends. The fixture starts a test task manager and runs each test's lambda as the
 * work of task T1, so deliveries are counted from inside a running task. Results are captured by
 * reference and compared once Run has returned.
 */
#include "engine/webui/qv_ui_task_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "tests/support/vl_task_test_support.h"

namespace {

using vl::VLResult;
using vl::VLStringWCHAR;
using vl::VLTaskItem;
using vl::qv::ui::VLTaskBucketDumper;
using vl::testing_support::TestTaskMgr;
using vl::testing_support::WaitUntil;

std::string Item(int n) {
    return "<I>" + std::to_string(n) + "</I>";
}

// Runs fnWork as the task's work on a worker thread (a running task is what
// the dumper checks for stop requests), and waits for it to end.
class DumperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_xMgr.SetSignature(vl::testing_support::MakeTestSigner()));
        ASSERT_TRUE(m_xMgr.Initialize());
        ASSERT_TRUE(WaitUntil([&] { return m_xMgr.IsProcessing(); }));
    }

    void Run(const std::function<void(VLTaskItem&)>& fnWork) {
        // fnWork is captured by value because m_fnWork keeps the closure after Run returns; a
        // reference to the parameter would dangle.
        m_xMgr.m_fnWork = [fnWork](TestTaskMgr& xMgr, const std::string& sID) {
            VLTaskItem xTask;
            if (xMgr.GetTask(sID, xTask) != 0) return vl::VLR_INVALID_TASK_ITEM;
            fnWork(xTask);
            return VLResult(0);
        };
        ASSERT_EQ(m_xMgr.AddTask("<R/>", "T1"), 0);
        // The caller's locals are read right after Run, so the work has to be finished by then.
        ASSERT_TRUE(WaitUntil([&] { return m_xMgr.IsTaskDone("T1"); }));
    }

    std::size_t Delivered(VLTaskItem& xTask) {
        xTask.LockWait();
        const std::size_t n = xTask.GetResultDataItemCount();
        xTask.Unlock();
        return n;
    }

    TestTaskMgr m_xMgr;
};

TEST_F(DumperTest, DeliversFullBucketsWhileRunningAndTheRestAtDestruction) {
    std::vector<std::size_t> xAfterEach;
    std::size_t nAfterDestruction = 0;
    std::vector<std::string> xItems;
    Run([&](VLTaskItem& xTask) {
        {
            VLTaskBucketDumper xDumper(xTask, u"<NUMITEMS>3</NUMITEMS>");
            for (int i = 1; i <= 7; ++i) {
                EXPECT_EQ(xDumper.AddItemUTF8(Item(i)), 0);
                xAfterEach.push_back(Delivered(xTask));
            }
        }
        // The inner scope has closed, so the destructor's forced flush has already run. Items 3
        // and 6 each filled a bucket of three; item 7 arrives only through that flush.
        nAfterDestruction = Delivered(xTask);
        xTask.LockWait();
        xItems = xTask.PeekResultDataItems(100);
        xTask.Unlock();
    });
    EXPECT_EQ(xAfterEach, (std::vector<std::size_t>{0, 0, 3, 3, 3, 6, 6}));
    EXPECT_EQ(nAfterDestruction, 7u);
    ASSERT_EQ(xItems.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(xItems[i], Item(i + 1));
}

TEST_F(DumperTest, BucketSizeIsOneHundredWithoutANumber) {
    for (const char16_t* pszRequest : {u"<X/>", u"<NUMITEMS>many</NUMITEMS>"}) {
        // An empty task is enough here: no item is added, so the destructor's flush returns before
        // it looks at the task.
        VLTaskItem xTask;
        VLTaskBucketDumper xDumper(xTask, pszRequest);
        EXPECT_EQ(xDumper.GetBucketSize(), 100u) << vl::WStringToUTF8(pszRequest);
    }
}

TEST_F(DumperTest, StopRequestedKeepsItemsPendingAndDropsThem) {
    VLResult nFlush = 0;
    // Starts at a value the test cannot produce, so work that never ran is not mistaken for a
    // delivery of nothing.
    std::size_t nDelivered = 99;
    Run([&](VLTaskItem& xTask) {
        {
            VLTaskBucketDumper xDumper(xTask, u"<NUMITEMS>2</NUMITEMS>");
            EXPECT_EQ(xDumper.AddItemUTF8(Item(1)), 0);
            xTask.LockWait();
            xTask.RequestAbort();
            xTask.Unlock();
            // The second item fills the bucket of two, so this call gets as far as the interrupt
            // check; the first one returned before it.
            nFlush = xDumper.AddItemUTF8(Item(2));
        }
        nDelivered = Delivered(xTask);
    });
    EXPECT_EQ(nFlush, vl::VLR_TASK_ABORTED);
    EXPECT_EQ(nDelivered, 0u);
}

TEST(ExtractNextXMLElement, WalksElementsUntil147) {
    struct Case {
        const char16_t* pszText;
        std::vector<VLStringWCHAR> xValues;
    };
    const Case xCases[] = {
        {u"<R><Entry><ID>a</ID></Entry>x<Entry>b&amp;c</Entry></R>", {u"<ID>a</ID>", u"b&amp;c"}},
        {u"<R><Other>a</Other></R>", {}},
        // Unclosed: its value runs to the end, and the walk does not return to it.
        {u"<Entry>a</Entry><Entry>b<Entry>", {u"a", u"b<Entry>"}},
        {u"<Entry>open to the end", {u"open to the end"}},
    };
    for (const Case& c : xCases) {
        std::vector<VLStringWCHAR> xSeen;
        std::size_t nPosition = 0;
        VLStringWCHAR sValue;
        VLResult r;
        while ((r = vl::qv::ui::ExtractNextXMLElement(c.pszText, u"Entry", nPosition, sValue)) == 0) {
            xSeen.push_back(sValue);
            // Stops a walk whose position no longer advances. The longest case here has two
            // values, so five leaves room.
            ASSERT_LE(xSeen.size(), 5u);
        }
        EXPECT_EQ(r, vl::qv::ui::VLR_DATA_NOT_AVAILABLE);
        EXPECT_EQ(xSeen, c.xValues) << vl::WStringToUTF8(c.pszText);
    }
}

}  // namespace
