/*
 * Checks task handles in memory and through signed files. The in-memory tests cover sharing,
 * expiry, stop requests and the result list, with a controllable clock where time matters. The
 * file tests build one finished task, save it to a temporary directory and load it into a fresh
 * handle, which needs a matching signer first; they then alter bytes, the signer or the finished
 * flag to see what loading makes of it.
 */
#include "common/runtime/vl_task_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/vl_task_test_support.h"

namespace vl {
namespace {

using testing_support::MakeTestSigner;
using testing_support::ScopedTestClock;

// Gives a test its own temporary directory and removes it, with all it holds, when the test ends.
class TaskItemFolder {
public:
    TaskItemFolder() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qv_taskitem_XXXXXX";
        m_sPath = ::mkdtemp(tmpl);
    }
    ~TaskItemFolder() { std::system(("rm -rf '" + m_sPath + "'").c_str()); }
    std::string File(const std::string& sName) const { return m_sPath + "/" + sName; }

private:
    std::string m_sPath;
};

std::string ReadAll(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& sPath, const std::string& s) {
    std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
    out << s;
}

TEST(VLTaskItem, NewHandleIsFreshAndTaskValidNeedsIdAndData) {
    VLTaskItem t;
    EXPECT_TRUE(t.IsValid());
    EXPECT_EQ(t.GetTaskID(), "");
    EXPECT_EQ(t.GetTaskStatus(), VLR_TASK_NOT_STARTED);
    EXPECT_EQ(t.GetTaskTTL(), VL_TASK_TTL_UNLIMITED);
    EXPECT_FALSE(t.IsTaskValid());
    t.SetTaskID("ID1");
    EXPECT_FALSE(t.IsTaskValid());
    t.SetInitialData("<Q/>");
    EXPECT_TRUE(t.IsTaskValid());
    // The flag follows the data in both directions: emptying the initial data makes the task
    // invalid again although the ID is still set.
    t.SetInitialData("");
    EXPECT_FALSE(t.IsTaskValid());
}

TEST(VLTaskItem, CopiesShareOneRecord) {
    VLTaskItem a;
    a.SetTaskID("X");
    VLTaskItem b(a);
    b.AddResultDataItem("one");
    EXPECT_EQ(a.GetResultDataItemCount(), 1u);
    EXPECT_EQ(b.GetTaskID(), "X");
    a.ReleaseData();
    EXPECT_EQ(a.GetResultDataItemCount(), 0u);
    // Releasing a took the shared record's count from 2 to 1, so b still holds it with its item
    // while a has a new, empty one.
    EXPECT_EQ(b.GetResultDataItemCount(), 1u);
}

TEST(VLTaskItem, ExpiryRules) {
    ScopedTestClock clock;
    struct Case {
        const char* name;
        VLResult status;
        std::uint32_t ttl;
        bool persistent;
        std::int64_t advance;
        bool expired;
    };
    // The rows follow the order of checks in IsExpired; the last two sit on either side of the
    // strict limit, 300 against 301 seconds.
    const Case cases[] = {
        {"never started, TTL 0", VLR_TASK_NOT_STARTED, 0, false, 1000, false},
        {"unlimited TTL", 0, VL_TASK_TTL_UNLIMITED, false, 1000000, false},
        {"TTL 0 even persistent", 0, 0, true, 0, true},
        {"persistent outlives TTL", 0, 10, true, 1000, false},
        {"within TTL", 0, 300, false, 300, false},
        {"past TTL", 0, 300, false, 301, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLTaskItem t;
        t.SetPersistent(c.persistent);
        t.SetTaskStatus(c.status);
        t.SetTaskTTL(c.ttl);
        // Comes after the setters, since each of them touches the record: the age that IsExpired
        // sees is exactly c.advance.
        clock.Advance(c.advance);
        EXPECT_EQ(t.IsExpired(), c.expired);
    }
}

// Sends both requests in each order to a persistent task; the later one must leave no trace in the
// flags.
TEST(VLTaskItem, FirstOfStopAndInterruptWins) {
    VLTaskItem a;
    a.SetPersistent(true);
    a.RequestInterrupt();
    a.RequestAbort();
    EXPECT_TRUE(a.IsInterruptRequested());
    EXPECT_FALSE(a.IsStopRequested());

    VLTaskItem b;
    b.SetPersistent(true);
    b.RequestAbort();
    b.RequestInterrupt();
    EXPECT_TRUE(b.IsStopRequested());
    EXPECT_FALSE(b.IsInterruptRequested());

    // A task that is not persistent cannot be interrupted, only stopped.
    VLTaskItem c;
    c.RequestInterrupt();
    EXPECT_TRUE(c.IsStopRequested());
}

TEST(VLTaskItem, TakeResultItemsFromTheFront) {
    VLTaskItem t;
    t.AddResultDataItems({"a", "b", "c"});
    t.TakeResultDataItems(0);
    EXPECT_EQ(t.GetResultDataItemCount(), 3u);
    t.TakeResultDataItems(1);
    EXPECT_EQ(t.PeekResultDataItems(10), (std::vector<std::string>{"b", "c"}));
    // Asking for 99 with 2 items left removes those 2, as the count is clamped to the list size.
    t.TakeResultDataItems(99);
    EXPECT_EQ(t.GetResultDataItemCount(), 0u);
}

TEST(VLTaskItem, ExpireWhenConsumedOnlyAfterEndAndEmpty) {
    VLTaskItem t;
    t.AddResultDataItem("x");
    t.SetTaskStatus(0);  // ended (no worker running)
    t.ExpireWhenConsumed();
    // The item still in the list keeps the TTL at its unlimited default; only after it is taken
    // does the next call set 0.
    EXPECT_NE(t.GetTaskTTL(), 0u);
    t.TakeResultDataItems(1);
    t.ExpireWhenConsumed();
    EXPECT_EQ(t.GetTaskTTL(), 0u);
}

TEST(VLTaskItem, XMLLayoutOfEmptyParts) {
    VLTaskItem t;
    t.SetTaskTTL(5);
    // Empty parts appear as self-closing elements. The layout matters because the signature is
    // made over this exact text.
    EXPECT_EQ(
        t.ToXML(false),
        "<TASKITEM><VERSION>1</VERSION><JOBTYPE/><INITIALDATA/><RESULTDATA/><RESULTDATALIST/>"
        "<STATEDATA><TASKTTL>5</TASKTTL><TASKFINALSTATUS>72</TASKFINALSTATUS><TASKFINISHED>0</TASKFINISHED>"
        "</STATEDATA></TASKITEM>");
    // No signer: nothing to sign with.
    EXPECT_EQ(t.ToXML(true), "");
}

class SignedFileTest : public ::testing::Test {
protected:
    // Fills each part that the file stores. The ID is not among them, but SaveToFile refuses a
    // task without one.
    VLTaskItem MakeFinishedTask() {
        VLTaskItem t;
        t.SetTaskID("0123456789ABCDEF0123456789ABCDEF");
        t.SetInitialData("<REQ><A>1</A></REQ>");
        t.SetJobType("report");
        t.SetResultData("rd");
        t.AddResultDataItems({"<I>1</I>", "<I>2</I>"});
        t.SetTaskStatus(42);
        t.SetFinished(true);
        t.SetTaskTTL(120);
        EXPECT_TRUE(t.SetSignature(MakeTestSigner()));
        return t;
    }
    TaskItemFolder m_xDir;
};

TEST_F(SignedFileTest, RoundTrip) {
    VLTaskItem t = MakeFinishedTask();
    const std::string sPath = m_xDir.File("Task_X.dat");
    ASSERT_TRUE(t.SaveToFile(UTF8ToWString(sPath)));
    const std::string sFile = ReadAll(sPath);
    // rfind with position 0 can match only at the start, so this tests the prefix of the file.
    EXPECT_EQ(sFile.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<TASKITEM>", 0),
              0u);

    VLTaskItem u;
    // A new handle has no signer, and LoadFromFile refuses the file without one.
    ASSERT_TRUE(u.SetSignature(MakeTestSigner()));
    ASSERT_TRUE(u.LoadFromFile(UTF8ToWString(sPath)));
    EXPECT_TRUE(u.IsFinished());
    EXPECT_EQ(u.GetTaskStatus(), 42);
    EXPECT_EQ(u.GetTaskTTL(), 120u);
    EXPECT_EQ(u.GetJobType(), "report");
    EXPECT_EQ(u.GetInitialData(), "<REQ><A>1</A></REQ>");
    EXPECT_EQ(u.GetResultData(), "rd");
    EXPECT_EQ(u.PeekResultDataItems(10), (std::vector<std::string>{"<I>1</I>", "<I>2</I>"}));
    EXPECT_FALSE(u.IsPersistent());
}

TEST_F(SignedFileTest, OneChangedByteOrOtherKeyIsRefused) {
    VLTaskItem t = MakeFinishedTask();
    const std::string sPath = m_xDir.File("Task_X.dat");
    ASSERT_TRUE(t.SaveToFile(UTF8ToWString(sPath)));
    const std::string sGood = ReadAll(sPath);

    // One byte of an element value each: data, a result item, the TTL, the job type.
    const std::pair<const char*, std::size_t> changes[] = {
        {"<A>1</A>", 3}, {"<I>2</I>", 3}, {"<TASKTTL>120", 11}, {"report", 0}};
    for (const auto& [pszValue, nOffset] : changes) {
        SCOPED_TRACE(pszValue);
        std::string s = sGood;
        std::size_t nPos = s.find(pszValue);
        ASSERT_NE(nPos, std::string::npos);
        // Flipping the lowest bit turns one character into its neighbour, such as '1' into '0' or
        // the TTL 120 into 121. The XML stays well formed, so it is the signature check that must
        // refuse it.
        s[nPos + nOffset] ^= 0x01;
        WriteAll(sPath, s);
        VLTaskItem u;
        u.SetSignature(MakeTestSigner());
        EXPECT_FALSE(u.LoadFromFile(UTF8ToWString(sPath)));
        EXPECT_FALSE(u.IsTaskValid());
    }

    // With the original bytes back, the signer is the only thing that differs.
    WriteAll(sPath, sGood);
    VLTaskItem other;
    other.SetSignature(std::make_shared<testing_support::TestSigner>("zz", "cdefgh"));
    EXPECT_FALSE(other.LoadFromFile(UTF8ToWString(sPath)));
}

TEST_F(SignedFileTest, UnfinishedTaskLoadsAsNotStarted) {
    VLTaskItem t = MakeFinishedTask();
    t.SetFinished(false);
    const std::string sPath = m_xDir.File("Task_Y.dat");
    ASSERT_TRUE(t.SaveToFile(UTF8ToWString(sPath)));
    VLTaskItem u;
    u.SetSignature(MakeTestSigner());
    ASSERT_TRUE(u.LoadFromFile(UTF8ToWString(sPath)));
    // The file holds status 42, but with a finished flag of 0 the load replaces it.
    EXPECT_EQ(u.GetTaskStatus(), VLR_TASK_NOT_STARTED);
    EXPECT_FALSE(u.IsFinished());
}

TEST_F(SignedFileTest, SaveNeedsTaskValidAndSigner) {
    VLTaskItem t;
    t.SetSignature(MakeTestSigner());
    EXPECT_FALSE(t.SaveToFile(UTF8ToWString(m_xDir.File("a.dat"))));  // no id, no data
    VLTaskItem u = MakeFinishedTask();
    u.SetSignature(nullptr);
    EXPECT_FALSE(u.SaveToFile(UTF8ToWString(m_xDir.File("b.dat"))));
    // The save has to fail before anything is written, so no file may exist under that name.
    EXPECT_NE(::access(m_xDir.File("b.dat").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vl
