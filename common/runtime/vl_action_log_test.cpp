/*
 * Checks the action log on real files in a temporary directory made for each test. A writer and
 * the readers of one path share a single VLAction counted by VLActionManager. Lines gather in that
 * action, reach the file in tens, and the end of the writer's life writes what is left. Tests
 * therefore put the writer in an inner block and look at the file after it. Readers pull lines
 * through the shared action, and the last two tests route lines and a stop request through a task
 * manager handed out by a provider function.
 */
#include "common/runtime/vl_action_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/vl_task_test_support.h"

namespace vl::qv::engine {
namespace {

using testing_support::MakeTestSigner;
using testing_support::TestTaskMgr;
using testing_support::WaitUntil;

// TearDown runs after the test body's local writers and readers are destroyed, so the action count
// must be back at the value SetUp took; a leaked action fails the test that leaked it.
class ActionLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_action_XXXXXX";
        m_sDir = ::mkdtemp(tmpl);
        m_nBaseline = VLActionManager::Instance().GetActionCount();
    }
    void TearDown() override {
        EXPECT_EQ(VLActionManager::Instance().GetActionCount(), m_nBaseline);
        std::system(("rm -rf '" + m_sDir + "'").c_str());
    }
    std::string Path(const std::string& sName) const { return m_sDir + "/" + sName; }
    VLStringWCHAR WPath(const std::string& sName) const { return UTF8ToWString(Path(sName)); }
    // A missing file reads as an empty string, so a comparison with "" holds both for a file not
    // yet created and for one with no bytes. Binary mode keeps CR LF as two characters.
    std::string ReadAll(const std::string& sName) const {
        std::ifstream in(Path(sName), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void Append(const std::string& sName, const std::string& sBytes) const {
        std::ofstream out(Path(sName), std::ios::binary | std::ios::app);
        out << sBytes;
    }
    static std::string Lines(int nFrom, int nTo) {
        std::string s;
        for (int i = nFrom; i < nTo; ++i) s += "line " + std::to_string(i) + "\r\n";
        return s;
    }

    std::string m_sDir;
    std::size_t m_nBaseline = 0;
};

TEST_F(ActionLogTest, LinesAreWrittenTenAtATimeAndCompletionEndsTheFile) {
    {
        VLActionWriter w(u"", WPath("out.txt"), true);
        ASSERT_EQ(w.GetLastResult(), 0);
        w.m_bEndMarker = true;
        for (int i = 0; i < 9; ++i) ASSERT_EQ(w.WriteLine(u"line " + UTF8ToWString(std::to_string(i))), 0);
        // Nine lines are one short of a batch: all are still pending and the file has no bytes.
        // The tenth, written below, sends the whole batch out.
        EXPECT_EQ(ReadAll("out.txt"), "");
        EXPECT_EQ(w.GetAction()->GetPendingCount(), 9u);
        ASSERT_EQ(w.WriteLine(u"line 9"), 0);
        EXPECT_EQ(ReadAll("out.txt"), Lines(0, 10));
        EXPECT_EQ(w.WriteLine(u"line 10"), 0);
        EXPECT_EQ(w.WriteLine(u"in\r\nside \u00e9"), 0);  // inner CR LF removed
    }
    EXPECT_EQ(ReadAll("out.txt"), Lines(0, 11) + "inside \xC3\xA9\r\n<EOF>1</EOF>\r\n");
}

TEST_F(ActionLogTest, AppendLineEndWithEndMarkerGivesTwoLineEnds) {
    {
        VLActionWriter w(u"", WPath("out.txt"), true);
        w.m_bEndMarker = true;
        w.m_bAppendLineEnd = true;
        EXPECT_EQ(w.WriteLine(u"a"), 0);
    }
    EXPECT_EQ(ReadAll("out.txt"), "a\r\n<EOF>1</EOF>\r\n\r\n");
}

TEST_F(ActionLogTest, TwoReadersShareTheWritersAction) {
    // Declared outside the block so that it outlives the writer and r2 and keeps the action alive
    // for the second half.
    std::unique_ptr<VLActionReader> r1;
    {
        VLActionWriter w(u"", WPath("out.txt"), true);
        ASSERT_EQ(w.GetLastResult(), 0);
        w.m_bEndMarker = true;
        r1 = std::make_unique<VLActionReader>(u"", WPath("out.txt"), 0);
        VLActionReader r2(u"", WPath("out.txt"), 0);
        EXPECT_EQ(r1->GetAction(), w.GetAction());
        ASSERT_EQ(r2.GetLastResult(), 0);
        EXPECT_EQ(r2.GetAction(), w.GetAction());
        for (int i = 0; i < 12; ++i) ASSERT_EQ(w.WriteLine(u"line " + UTF8ToWString(std::to_string(i))), 0);
        VLStringWCHAR sLine;
        bool bEOF = false, bMarker = false;
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(w.GetAction()->ReadLine(r2, sLine, bEOF, bMarker, 1, 1), 0);
            EXPECT_EQ(sLine, u"line " + UTF8ToWString(std::to_string(i)));
        }
        // The last two are still pending: nothing more to read yet.
        EXPECT_EQ(w.GetAction()->ReadLine(r2, sLine, bEOF, bMarker, 1, 2), 0);
        EXPECT_EQ(sLine, u"");
        EXPECT_TRUE(bEOF);
    }
    // The action lives on for r1 after the writer and r2 have gone.
    ASSERT_EQ(r1->GetLastResult(), 0);
    VLAction* pAction = r1->GetAction();
    ASSERT_NE(pAction, nullptr);
    EXPECT_EQ(pAction->GetBufferLimit(), 0);  // completed
    VLStringWCHAR sLine;
    bool bEOF = false, bMarker = false;
    std::vector<VLStringWCHAR> lstRead;
    // Ends on an error, on an empty line or on the marker, which is stored before the break. Hence
    // 13 entries: twelve lines at 0 to 11 and the marker at 12.
    while (pAction->ReadLine(*r1, sLine, bEOF, bMarker, 1, 1) == 0 && !sLine.empty()) {
        lstRead.push_back(sLine);
        if (bMarker) break;
    }
    ASSERT_EQ(lstRead.size(), 13u);
    EXPECT_EQ(lstRead[11], u"line 11");
    EXPECT_EQ(lstRead[12], u"<EOF>1</EOF>");
    EXPECT_TRUE(bMarker);
    r1.reset();
}

TEST_F(ActionLogTest, ASecondWriterIsRefused) {
    VLActionWriter w1(u"", WPath("out.txt"), true);
    ASSERT_EQ(w1.GetLastResult(), 0);
    {
        VLActionWriter w2(u"", WPath("out.txt"), false);
        // The refusal shows in the constructor's result; the writer then has no action, and its
        // writes return the open error in place of the busy code.
        EXPECT_EQ(w2.GetLastResult(), VLR_BUSY_NOW);
        EXPECT_EQ(w2.GetAction(), nullptr);
        EXPECT_EQ(w2.WriteLine(u"x"), VLR_UNABLE_TO_OPEN_FILE);
        EXPECT_EQ(w2.WriteLine(u"y"), VLR_UNABLE_TO_OPEN_FILE);
    }
    EXPECT_EQ(w1.WriteLine(u"still fine"), 0);
    EXPECT_NE(w1.GetAction(), nullptr);
}

TEST_F(ActionLogTest, WriterWithoutFileRefusesFileWrites) {
    VLActionWriter w(u"", u"", true);
    EXPECT_EQ(w.WriteLine(u"x"), VLR_UNABLE_TO_OPEN_FILE);
    EXPECT_EQ(w.WriteLine(u"y"), VLR_UNABLE_TO_OPEN_FILE);
}

TEST_F(ActionLogTest, AbortAllFailsEveryWriteAndReadAndActionsStillGoAway) {
    {
        VLActionWriter w(u"", WPath("out.txt"), true);
        VLActionReader r(u"", WPath("out.txt"), 0);
        ASSERT_EQ(w.WriteLine(u"before"), 0);
        EXPECT_EQ(VLActionManager::Instance().AbortAll(), 0);
        // The first write after the abort reports the I/O error and the next one the open error,
        // so a caller gets the real cause only once.
        EXPECT_EQ(w.WriteLine(u"after"), VLR_IO_ERROR);
        EXPECT_EQ(w.WriteLine(u"later"), VLR_UNABLE_TO_OPEN_FILE);
        VLStringWCHAR sLine;
        bool bEOF = false, bMarker = false;
        EXPECT_EQ(r.GetAction()->ReadLine(r, sLine, bEOF, bMarker, 1, 1), VLR_IO_ERROR);
    }
    // The failed completion did not leave the writer registered: the key is free again.
    EXPECT_EQ(VLActionManager::Instance().GetActionCount(), m_nBaseline);
    VLActionWriter w(u"", WPath("out.txt"), true);
    EXPECT_EQ(w.GetLastResult(), 0);
    EXPECT_EQ(w.WriteLine(u"fresh"), 0);
}

TEST_F(ActionLogTest, APartialLineIsCarriedAndDecodedWhole) {
    Append("in.txt", "first\r\nab\xC3");  // "é" split across two writes
    VLActionReader r(u"", WPath("in.txt"), 0);
    ASSERT_EQ(r.GetLastResult(), 0);
    VLAction* pAction = r.GetAction();
    VLStringWCHAR sLine;
    bool bEOF = false, bMarker = false;
    ASSERT_EQ(pAction->ReadLine(r, sLine, bEOF, bMarker, 1, 2), 0);
    EXPECT_EQ(sLine, u"first");
    // What is left, "ab" and half a character, has no line end, so it is held back instead of
    // being returned or decoded early.
    EXPECT_EQ(pAction->ReadLine(r, sLine, bEOF, bMarker, 1, 2), 0);
    EXPECT_EQ(sLine, u"");
    EXPECT_TRUE(bEOF);
    // The literal is split after \xA9 because c and d are hex digits and would otherwise be read
    // as part of the escape.
    Append("in.txt",
           "\xA9"
           "cd\r\n");
    ASSERT_EQ(pAction->ReadLine(r, sLine, bEOF, bMarker, 1, 2), 0);
    EXPECT_EQ(sLine, u"ab\u00e9cd");
    EXPECT_FALSE(bEOF);
}

TEST_F(ActionLogTest, FollowingReaderWaitsForTheWriter) {
    VLActionWriter w(u"", WPath("out.txt"), true);
    VLActionReader r(u"", WPath("out.txt"), 0);
    r.m_bFollow = true;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < 10; ++i) w.WriteLine(u"line " + UTF8ToWString(std::to_string(i)));
    });
    VLStringWCHAR sLine;
    bool bEOF = false, bMarker = false;
    EXPECT_EQ(r.GetAction()->ReadLine(r, sLine, bEOF, bMarker, 5, 0), 0);
    EXPECT_EQ(sLine, u"line 0");
    // Joined before w leaves scope, since the thread uses it by reference and a std::thread
    // destroyed while joinable ends the program.
    writer.join();
}

// Lines written to the task's result list through a task of a stand-in task manager.
TEST_F(ActionLogTest, LinesGoToTheTaskResultList) {
    static TestTaskMgr* s_pMgr = nullptr;
    TestTaskMgr mgr([](TestTaskMgr&, const std::string&) { return 0; });
    mgr.SetSignature(MakeTestSigner());
    ASSERT_TRUE(mgr.Initialize());
    ASSERT_TRUE(WaitUntil([&] { return mgr.IsProcessing(); }));
    ASSERT_EQ(mgr.AddTask("<R/>", "TASK1"), 0);
    s_pMgr = &mgr;
    SetActionTaskMgrProvider([]() -> VLTaskMgr* { return s_pMgr; });
    {
        VLActionWriter w(u"TASK1", u"", true);
        ASSERT_EQ(w.GetLastResult(), 0);
        w.m_bToFile = false;
        w.m_bToTaskResultList = true;
        EXPECT_EQ(w.WriteLine(u"one"), 0);
        EXPECT_EQ(w.WriteLine(u"tw\u00f6"), 0);
    }
    // Taken back before mgr is destroyed, or the provider would keep handing out a dangling
    // pointer.
    SetActionTaskMgrProvider(nullptr);
    mgr.WithTask("TASK1", [](VLTaskItem& t) {
        EXPECT_EQ(t.PeekResultDataItems(10), (std::vector<std::string>{"one", "tw\xC3\xB6"}));
    });
}

// A stop request reaches the writer at its first task check after 30 seconds.
TEST_F(ActionLogTest, StopRequestOfTheTaskFailsTheWriter) {
    testing_support::ScopedTestClock clock;
    static TestTaskMgr* s_pMgr = nullptr;
    static std::atomic<bool> s_bRelease{false};
    s_bRelease = false;
    // The task runs until the writer has met its stop request: a task that
    // ended on its own no longer reports one.
    TestTaskMgr mgr([](TestTaskMgr& m, const std::string& id) {
        while (!s_bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        VLResult r = 0;
        m.WithTask(id, [&](VLTaskItem& t) { r = t.CheckInterrupt(); });
        return r;
    });
    mgr.SetSignature(MakeTestSigner());
    ASSERT_TRUE(mgr.Initialize());
    ASSERT_TRUE(WaitUntil([&] { return mgr.IsProcessing(); }));
    ASSERT_EQ(mgr.AddTask("<R/>", "RUN"), 0);
    ASSERT_TRUE(WaitUntil([&] { return mgr.m_nProcessed.load() == 1; }));
    s_pMgr = &mgr;
    SetActionTaskMgrProvider([]() -> VLTaskMgr* { return s_pMgr; });
    {
        VLActionWriter w(u"RUN", WPath("out.txt"), true);
        EXPECT_EQ(w.WriteLine(u"a"), 0);  // first check: the task runs
        mgr.WithTask("RUN", [](VLTaskItem& t) { t.RequestAbort(); });
        EXPECT_EQ(w.WriteLine(u"b"), 0);  // no check within 30 s
        clock.Advance(30);
        // By the test clock, "a" checks at 0, "b" is still at 0 and skips the check although the
        // stop is already requested, and after the advance by 30 "c" checks again and meets it.
        EXPECT_EQ(w.WriteLine(u"c"), VLR_TASK_ABORTED);
        EXPECT_EQ(w.WriteLine(u"d"), VLR_UNABLE_TO_OPEN_FILE);
    }
    // Without this the task function would loop on and the wait for the task's end below could not
    // succeed.
    s_bRelease = true;
    SetActionTaskMgrProvider(nullptr);
    EXPECT_TRUE(WaitUntil([&] { return mgr.IsTaskDone("RUN"); }));
}

}  // namespace
}  // namespace vl::qv::engine
