/*
 * Checks how the dispatcher combines the results of Prepare, the two hooks and the handler, and
 * how asynchronous commands are started and fetched as buckets. TestDispatcher returns whatever
 * codes a test plants in it and notes the access levels it is given. The asynchronous tests run a
 * real task manager whose tasks each produce five small items, and wait for a task to be done
 * before fetching, so the piece counts are predictable.
 */
#include "common/runtime/vl_command_dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/vl_task_test_support.h"

namespace vl {
namespace {

using testing_support::MakeTestSigner;
using testing_support::TestTaskMgr;
using testing_support::WaitUntil;

// The per-command parameter of the test dispatcher: the session the request names.
struct TestParam {
    // Stays empty when the request names no session, which later makes an asynchronous start fail
    // for want of an owner.
    VLStringWCHAR m_sSession;
};

class TestDispatcher : public VLCommandDispatcher<TestParam> {
public:
    // A missing SESSION element is not an error here, so the lookup result is ignored and only the
    // planted code decides.
    VLResult Prepare(std::int32_t, const VLStringWCHAR& sRequest, TestParam& xParam, void*) override {
        GetXMLElement(sRequest, u"SESSION", xParam.m_sSession);
        return m_nPrepare;
    }
    VLResult PreHook(std::int32_t nLevel, TestParam&) override {
        m_nPreLevel = nLevel;
        return m_nPre;
    }
    VLResult PostHook(std::int32_t nLevel, TestParam&) override {
        m_nPostLevel = nLevel;
        ++m_nPostCalls;
        return m_nPost;
    }
    VLStringWCHAR GetRequestOwner(const TestParam& xParam) override { return xParam.m_sSession; }

    VLResult m_nPrepare = 0, m_nPre = 0, m_nPost = 0;
    // Starting at -1 tells a hook that was not called from one called with level 0.
    std::int32_t m_nPreLevel = -1, m_nPostLevel = -1;
    int m_nPostCalls = 0;
};

VLResult Echo(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse, TestParam&) {
    sResponse = u"echo:" + sRequest;
    return 0;
}

TEST(VLCommandDispatcher, SynchronousCommandPaths) {
    TestDispatcher d;
    d.RegisterCommand(1, 2, Echo);
    d.RegisterCommand(2, 1, [](const VLStringWCHAR&, VLStringWCHAR& sResponse, TestParam&) -> VLResult {
        // Written before the throw: the dispatcher keeps the response outside its try block, so
        // this text survives the exception.
        sResponse = u"partial";
        throw std::runtime_error("boom");
    });
    d.RegisterCommand(3, 1, [](const VLStringWCHAR&, VLStringWCHAR& sResponse, TestParam&) -> VLResult {
        sResponse = u"failed";
        return 45;
    });

    std::string sResponse = "untouched";
    EXPECT_EQ(d.ExecuteCommand("<X/>", 99, sResponse), VLR_INVALID_COMMAND);
    EXPECT_EQ(sResponse, "untouched");

    // The two bytes C3 A9 are one character in UTF-8, so this also proves the conversion to wide
    // text and back.
    EXPECT_EQ(d.ExecuteCommand("<X>\xC3\xA9</X>", 1, sResponse), 0);
    EXPECT_EQ(sResponse, "echo:<X>\xC3\xA9</X>");
    EXPECT_EQ(d.m_nPreLevel, 2);
    EXPECT_EQ(d.m_nPostLevel, 2);

    // A throwing handler gives 231; the post-hook still runs; its partial response is returned.
    int nPost = d.m_nPostCalls;
    EXPECT_EQ(d.ExecuteCommand("<X/>", 2, sResponse), VLR_ACCESS_VIOLATION);
    EXPECT_EQ(d.m_nPostCalls, nPost + 1);
    EXPECT_EQ(sResponse, "partial");

    // A failing handler's response is returned even when the post-hook fails too.
    d.m_nPost = 55;
    EXPECT_EQ(d.ExecuteCommand("<X/>", 3, sResponse), 45);
    EXPECT_EQ(sResponse, "failed");

    // A handler that succeeds behind a failing post-hook: the post-hook's code, no response.
    sResponse = "untouched";
    // Echo did run, but its text stays in the dispatcher's local string when the post-hook's 55 is
    // returned.
    EXPECT_EQ(d.ExecuteCommand("<X/>", 1, sResponse), 55);
    EXPECT_EQ(sResponse, "untouched");
    d.m_nPost = 0;

    // Prepare and PreHook refuse before the handler.
    d.m_nPre = 54;
    // m_nPost is 0 again, so 54 can only come from the pre-hook.
    EXPECT_EQ(d.ExecuteCommand("<X/>", 1, sResponse), 54);
    d.m_nPre = 0;
    d.m_nPrepare = 8;
    EXPECT_EQ(d.ExecuteCommand("<X/>", 1, sResponse), 8);
    EXPECT_EQ(sResponse, "untouched");
}

std::string Element(const std::string& sXML, const std::string& sTag) {
    std::string s;
    GetXMLElementA(sXML, sTag, s);
    return s;
}

class AsyncDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The work of every task: items 0 to 4 are added under one WithTask call, and the returned
        // 0 becomes the task's final status.
        m_xMgr.m_fnWork = [](TestTaskMgr& m, const std::string& id) {
            m.WithTask(id, [](VLTaskItem& t) {
                for (int i = 0; i < 5; ++i) t.AddResultDataItem("<I>" + std::to_string(i) + "</I>");
            });
            return 0;
        };
        m_xMgr.SetSignature(MakeTestSigner());
        ASSERT_TRUE(m_xMgr.Initialize());
        // StartAsyncCommand refuses requests while the manager is not running, so the tests begin
        // only once it is processing.
        ASSERT_TRUE(WaitUntil([&] { return m_xMgr.IsProcessing(); }));
        m_xDispatcher.SetTaskManager(&m_xMgr);
        // Echo is only a placeholder: the dispatcher turns an asynchronous command into a task and
        // does not call its handler.
        m_xDispatcher.RegisterAsyncCommand(7, 2, Echo);
    }

    // Without a BUCKET element the request starts a task. BSTATUS is 0 at this point whether or
    // not there are items yet.
    std::string Start(const std::string& sSession) {
        std::string sResponse;
        EXPECT_EQ(m_xDispatcher.ExecuteCommand("<SESSION>" + sSession + "</SESSION><Q>go</Q>", 7, sResponse),
                  0);
        EXPECT_EQ(Element(sResponse, "BSTATUS"), "0");
        return Element(sResponse, "BUCKET");
    }

    // The same command number with a BUCKET element fetches instead of starting. An empty
    // sNumItems leaves NUMITEMS out, which gives the default piece of 100.
    VLResult Fetch(const std::string& sSession, const std::string& sBucket, const std::string& sNumItems,
                   std::string& sResponse) {
        std::string sRequest = "<SESSION>" + sSession + "</SESSION><BUCKET>" + sBucket + "</BUCKET>";
        if (!sNumItems.empty()) sRequest += "<NUMITEMS>" + sNumItems + "</NUMITEMS>";
        return m_xDispatcher.ExecuteCommand(sRequest, 7, sResponse);
    }

    // Declared before the dispatcher and so destroyed after it, because the dispatcher holds a
    // plain pointer to the manager.
    TestTaskMgr m_xMgr;
    TestDispatcher m_xDispatcher;
};

TEST_F(AsyncDispatcherTest, BucketIsPagedUntilItEndsAndIsThenDeleted) {
    const std::string sBucket = Start("s1");
    ASSERT_EQ(sBucket.size(), 32u);
    EXPECT_EQ(m_xDispatcher.m_nPreLevel, 2);  // the entry's level, not 0
    EXPECT_EQ(m_xDispatcher.m_nPostLevel, 2);
    ASSERT_TRUE(WaitUntil([&] { return m_xMgr.IsTaskDone(sBucket); }));

    std::string r;
    // A piece of 2 is smaller than the 5 waiting items, so BSTATUS is 0 although the task has
    // ended, and 3 remain. The next fetch finds 2 < 3 and leaves 1.
    EXPECT_EQ(Fetch("s1", sBucket, "2", r), 0);
    EXPECT_EQ(r, "<BUCKET>" + sBucket +
                     "</BUCKET><BSTATUS>0</BSTATUS><BUCKETSIZE>2</BUCKETSIZE><BUCKETITEMS>2</BUCKETITEMS>"
                     "<BUCKETITEMSREMAINING>3</BUCKETITEMSREMAINING><I>0</I><I>1</I>");
    EXPECT_EQ(Fetch("s1", sBucket, "2", r), 0);
    EXPECT_EQ(Element(r, "BSTATUS"), "0");
    EXPECT_EQ(Element(r, "BUCKETITEMSREMAINING"), "1");
    // The last piece of an ended task: BSTATUS 66 and the task's final status.
    EXPECT_EQ(Fetch("s1", sBucket, "", r), 0);
    EXPECT_EQ(r, "<BUCKET>" + sBucket +
                     "</BUCKET><BSTATUS>66</BSTATUS><BUCKETSIZE>100</BUCKETSIZE><BUCKETITEMS>1</BUCKETITEMS>"
                     "<BUCKETITEMSREMAINING>0</BUCKETITEMSREMAINING><I>4</I>");
    // Consumed: the manager's next pass deletes it.
    ASSERT_TRUE(WaitUntil([&] { return m_xMgr.GetTaskCount() == 0; }));
    // The returned code is the status of the blank task item left after the failed lookup. The
    // lookup's own error is only logged.
    EXPECT_EQ(Fetch("s1", sBucket, "", r), VLR_TASK_NOT_STARTED);
    EXPECT_EQ(r, "<BUCKET>" + sBucket + "</BUCKET><BSTATUS>65</BSTATUS>");
}

TEST_F(AsyncDispatcherTest, OnlyTheStartingSessionCanFetchTheBucket) {
    const std::string sBucket = Start("s1");
    ASSERT_TRUE(WaitUntil([&] { return m_xMgr.IsTaskDone(sBucket); }));
    std::string r;
    // Another session and no session at all must get the same answer as for an unknown bucket.
    for (const char* pszOther : {"s2", ""}) {
        SCOPED_TRACE(pszOther);
        EXPECT_EQ(Fetch(pszOther, sBucket, "", r), VLR_TASK_NOT_STARTED);
        EXPECT_EQ(r, "<BUCKET>" + sBucket + "</BUCKET><BSTATUS>65</BSTATUS>");
    }
    // Nothing was taken or expired by the refused requests.
    EXPECT_EQ(Fetch("s1", sBucket, "", r), 0);
    EXPECT_EQ(Element(r, "BSTATUS"), "66");
    // All five items are still there, so the refused fetches removed none.
    EXPECT_EQ(Element(r, "BUCKETITEMS"), "5");
}

TEST_F(AsyncDispatcherTest, StartNeedsAnOwnerAndARunningManager) {
    std::string r = "untouched";
    EXPECT_EQ(m_xDispatcher.ExecuteCommand("<Q>go</Q>", 7, r), VLR_ACCESS_DENIED);
    EXPECT_EQ(r, "untouched");
    // The owner is checked before a task ID is generated, so the refusal leaves no task behind.
    EXPECT_EQ(m_xMgr.GetTaskCount(), 0u);
    m_xDispatcher.SetTaskManager(nullptr);
    // This request does name a session, so the missing manager is the only reason left to refuse
    // it.
    EXPECT_EQ(m_xDispatcher.ExecuteCommand("<SESSION>s1</SESSION><Q>go</Q>", 7, r), VLR_TASK_MGR_NOT_RUNNING);
}

}  // namespace
}  // namespace vl
