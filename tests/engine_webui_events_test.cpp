// The events' texts of the web interface on real files: display names from a
// strings database, the event dump, the event list written into a task's
// result data through the event processor on a real dbase.db, and the
// backfill request of a scheduled task.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "common/core/vl_time.h"
#include "common/runtime/vl_action_log.h"
#include "tests/support/vl_task_test_support.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_schedule.h"
#include "engine/policy/qv_scheduler_commands.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_ui_event_list.h"
#include "engine/webui/qv_ui_event_names.h"
#include "engine/webui/qv_ui_event_pages.h"
#include "tests/support/engine_events_env.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::engine::EventProcessor;
using namespace vl::qv::event;
using namespace vl::qv::ui;

std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}
VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

// The processor, the policy cache and the test's configuration.
class UIGlobals : public vl::qv::engine::QVGlobalState {
public:
    // The configuration, processor and cache are borrowed. The fixture creates them after this
    // object, fills in the pointers and destroys them itself.
    explicit UIGlobals(vl::qv::engine::QVConfig& xConfig) : m_xConfig(xConfig) {}
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::EventProcessing* GetEventProcessing() override { return m_pProcessor; }
    EventProcessor* GetEventProcessor() override { return m_pProcessor; }
    vl::qv::policy::PolicyCache* GetPolicyCache() override { return m_pCache; }
    vl::qv::engine::QVConfig& m_xConfig;
    EventProcessor* m_pProcessor = nullptr;
    vl::qv::policy::PolicyCache* m_pCache = nullptr;
};

class UIEventsTest : public ::testing::Test, public qvtest::EventsEnvironment {
protected:
    void SetUp() override {
        qvtest::EventsEnvironment::SetUp();
        // Set before the processor is created, so that it is built with this count and the tests
        // can examine events as they were inserted.
        m_globals.m_xConfig.m_nWorkerThreadCount = 0;
        m_pGlobals = std::make_unique<UIGlobals>(m_globals.m_xConfig);
        // The state installed before is kept, so that TearDown can put it back.
        m_pOuter = vl::qv::engine::SetGlobalState(m_pGlobals.get());
        m_pProcessor = std::make_unique<EventProcessor>();
        m_pGlobals->m_pProcessor = m_pProcessor.get();
        // The cache is reference counted and is given back with Release in TearDown, hence the
        // plain pointer beside the owning ones.
        m_pCache = new vl::qv::policy::PolicyCache(m_pGlobals.get());
        m_pGlobals->m_pCache = m_pCache;
    }
    void TearDown() override {
        // The order mirrors SetUp: cache and processor go while this test's global state is still
        // installed, then the outer state returns, and the environment that both were built on
        // goes last.
        m_pCache->Release(vl::VL_REFCOUNT_TYPE_1);
        m_pProcessor.reset();
        vl::qv::engine::SetGlobalState(m_pOuter);
        qvtest::EventsEnvironment::TearDown();
    }

    // A strings database of its own with the given statements.
    VLStringWCHAR Strings(const std::string& sRows) {
        // The file name is fixed and the tables are created without a check for existing ones, so
        // a second call in the same test would fail.
        const std::string sFile = (m_dir / "names.db").string();
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(sFile.c_str(), &db), SQLITE_OK);
        // The rows follow the table definitions in one string, which sqlite3_exec runs statement
        // by statement in that order.
        const std::string sql =
            "CREATE TABLE event_types (event_type INTEGER NOT NULL, type_string TEXT);"
            "CREATE TABLE event_states (event_type INTEGER NOT NULL, event_state INTEGER NOT NULL, "
            "state_string TEXT);" +
            sRows;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        return W(sFile);
    }

    std::unique_ptr<UIGlobals> m_pGlobals;
    vl::qv::engine::QVGlobalState* m_pOuter = nullptr;
    std::unique_ptr<EventProcessor> m_pProcessor;
    vl::qv::policy::PolicyCache* m_pCache = nullptr;
};

TEST_F(UIEventsTest, NamesComeFromTheTablesOrTheFixedTexts) {
    // The gaps are deliberate: type 5 has an empty name, type 3 has a state but no name, and type
    // 7 is in neither table.
    const VLStringWCHAR sDB = Strings(
        "INSERT INTO event_types VALUES (1, 'A & B'), (2, '<two>'), (5, '');"
        "INSERT INTO event_states VALUES (1, 0, 'New'), (1, 2, 'Done & <gone>'), (3, 1, 'x');");
    struct Case {
        int nType, nState;  // state -1: the type's name
        const char16_t* pszDB;
        std::u16string sName;
    } cases[] = {
        {1, -1, nullptr, u"A & B"},
        {2, -1, nullptr, u"<two>"},
        {5, -1, nullptr, u""},
        {7, -1, nullptr, u"7 <Unknown>"},
        {1, 2, nullptr, u"Done & <gone>"},
        {3, 9, nullptr, u"Type=3,State=9 <Unknown>"},
        {1, 0, u"/nonexistent/strings.db", u"Type=1,State=0 <Unknown>"},
        {1, -1, u"/nonexistent/strings.db", u"1 <Unknown>"},
    };
    for (const Case& c : cases) {
        const VLStringWCHAR sFile = c.pszDB ? VLStringWCHAR(c.pszDB) : sDB;
        // The old text must be replaced in every case, including type 5, where the right result is
        // an empty string and leftover text would otherwise go unnoticed.
        VLStringWCHAR sName = u"stale";
        const vl::VLResult r = c.nState < 0 ? GetEventTypeName(sName, sFile, c.nType)
                                            : GetEventStateName(sName, c.nState, sFile, c.nType);
        // A missing row and even a database that cannot be opened count as success here, because
        // the fixed text stands in for the name.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(sName, c.sName) << c.nType << "/" << c.nState;
    }
    // The rows: escaped values, type -1 lists everything whatever the state.
    VLStringWCHAR sRows;
    EXPECT_EQ(GetEventTypeRows(2, sRows, sDB), 0);
    EXPECT_EQ(sRows, u"<Row><Type>2</Type><String>&lt;two&gt;</String></Row>");
    EXPECT_EQ(GetEventStateRows(-1, 2, sRows, sDB), 0);
    EXPECT_EQ(sRows,
              u"<Row><Type>1</Type><State>0</State><String>New</String></Row>"
              u"<Row><Type>1</Type><State>2</State><String>Done &amp; &lt;gone&gt;</String></Row>"
              u"<Row><Type>3</Type><State>1</State><String>x</String></Row>");
    // The row functions have no fixed text to fall back on, so the same missing database is an
    // error for them, and the rows of the previous call are cleared.
    EXPECT_NE(GetEventTypeRows(1, sRows, u"/nonexistent/strings.db"), 0);
    EXPECT_EQ(sRows, u"");
    // The page's table reads them once and falls back the same way.
    const EventNameTable xTable(sDB);
    EXPECT_EQ(xTable.TypeName(2), u"<two>");
    EXPECT_EQ(xTable.TypeName(7), u"7 <Unknown>");
    EXPECT_EQ(xTable.StateName(1, 2), u"Done & <gone>");
    EXPECT_EQ(xTable.StateName(3, 9), u"Type=3,State=9 <Unknown>");
}

TEST_F(UIEventsTest, SqlFilterTakesTheFirstFilterAndItsParameters) {
    VLStringWCHAR sFilter = u"unchanged";
    vl::sql::SQLParamList xParams;
    // A parameter without a filter is no error, but it is not handed out either: both outputs stay
    // as the caller left them.
    EXPECT_EQ(ReadSqlFilter(u"<R><SqlParm>1</SqlParm></R>", sFilter, xParams), 0);
    EXPECT_EQ(sFilter, u"unchanged");
    EXPECT_TRUE(xParams.empty());
    EXPECT_EQ(ReadSqlFilter(u"<R><SqlFilter>id = ?</SqlFilter><SqlFilter>state = ?</SqlFilter>"
                            u"<SqlParm>5</SqlParm><SqlParm>a&amp;b</SqlParm></R>",
                            sFilter, xParams),
              0);
    // Of the two filters the first wins, while all parameters are collected in their order. The
    // values come back unescaped, so a&amp;b is bound as a&b.
    EXPECT_EQ(sFilter, u"id = ?");
    ASSERT_EQ(xParams.size(), 2u);
    EXPECT_EQ(xParams[0].GetWString(), u"5");
    EXPECT_EQ(xParams[1].GetWString(), u"a&b");
    // Empty text is not an XML document, so this is an error, unlike a document that simply holds
    // no filter.
    EXPECT_EQ(ReadSqlFilter(u"", sFilter, xParams), 14);
}

TEST_F(UIEventsTest, DumpHasSeventeenLabelledLinesAndEmptyTimesBefore1970) {
    // The name holds markup characters to show that the dump is plain text: it appears below
    // without escaping, as does the object's name.
    Exec("INSERT INTO policies (id, name) VALUES (4, 'Sales & <Co>')");
    ASSERT_EQ(m_pCache->LoadPolicy(4), 0);
    VLEventRef xEvent = Inserted<CreateUserEvent>(u"{G1}", u"CN=a<b,DC=x");
    // 400 days before 1970 gives a negative time, for which the dump prints the label and nothing
    // after it.
    xEvent->SetObjectCreateTime(-86400 * 400);
    xEvent->SetPolicyID(4);
    xEvent->SetLastError(0);

    // The dump adds its lines to the list and keeps what is there, so 1 line before and 17 new
    // ones make 18. Stopping on another size also keeps the loop below within the list.
    std::vector<VLStringWCHAR> xLines{u"kept"};
    EXPECT_EQ(DumpEvent(xLines, xEvent, *m_pGlobals), 0);
    ASSERT_EQ(xLines.size(), 18u);
    // One offset, worked out for the present moment, shifts all the times of the dump, so the
    // expected texts must use it as well and not one for each date.
    const std::int64_t nOffset = vl::GetLocalTimeOffset(vl::IsDaylightTime(vl::GetTime()));
    const VLStringWCHAR sTrigger = FormatShiftedTime(xEvent->GetEventTriggerTime(), nOffset, u"%c");
    const std::int64_t nID = xEvent->GetTransactionID();
    const std::vector<std::string> xExpected = {
        "kept",
        "Event:",
        "  Transaction ID= " + std::to_string(nID),
        "  Event Type= [1]   Create User",
        "  Event Source= Engine",
        "  Object ID= [-1]   Type: 1   Guid: {G1}",
        "  Object FDN= CN=a<b,DC=x",
        "  Object Created (Local)=          ",
        "  Event Trigger Time (Local)=      " + N(sTrigger),
        "  Last Attempt Time (Local)=       " + N(FormatShiftedTime(0, nOffset, u"%c")),
        "  Last Status Change Time (Local)= " +
            N(FormatShiftedTime(xEvent->GetLastStateChangeTime(), nOffset, u"%c")),
        "  Active= no",
        "  Deferred= " + std::string(xEvent->IsEligible() ? "no" : "yes"),
        "  Current Event State= [0]   " +
            N(EventNameTable(m_globals.m_xConfig.GetStringsDatabaseFileSpec()).StateName(1, 0)),
        "  Try Count= 0",
        "  Dependent Transaction ID= -1",
        "  Policy ID= [4]   Sales & <Co>",
        "  Last Error= 0 (Operation successful.)",
    };
    for (std::size_t i = 0; i < xExpected.size(); ++i) EXPECT_EQ(N(xLines[i]), xExpected[i]) << i;
    // The expected text comes from the same formatter as the dump, so two empty strings would have
    // matched above. This rules that out for the trigger time.
    EXPECT_FALSE(sTrigger.empty());

    // No policy: "Unknown"; a policy the cache does not hold: empty.
    VLStringWCHAR s;
    // Two kinds of missing name: -1 means no policy was assigned and has a text of its own, while
    // 0 is looked up in the cache and not found.
    EXPECT_EQ(GetPolicyNameText(s, -1, *m_pGlobals), u"Unknown");
    EXPECT_EQ(GetPolicyNameText(s, 0, *m_pGlobals), u"");
}

// ---- The events page ---------------------------------------------------------------

TEST_F(UIEventsTest, EventsPageRowsEscapeCellsAndMarkFailedAttempts) {
    VLStringWCHAR sBody;
    // The markers sit inside tags because ShowIfNone and HideIfNone turn into either nothing or
    // the attribute " hidden", depending on whether there are events.
    const VLStringWCHAR sPage = u"<t><Events/></t><a<ShowIfNone/>/><b<HideIfNone/>/><n><EventCount/></n>";
    const VLStringWCHAR sStrings = m_globals.m_xConfig.GetStringsDatabaseFileSpec();
    ASSERT_EQ(BuildEventsPageBody(sPage, *m_pProcessor, sStrings, sBody), 0);
    // With no events the ShowIfNone element stays visible, the HideIfNone one is hidden and the
    // count is 0. The Events marker is left in place, since there are no rows to put there.
    EXPECT_EQ(sBody, u"<t><Events/></t><a/><b hidden/><n>0</n>");

    // The name holds all three characters that would break the table if they reached the page
    // unescaped.
    VLEventRef xOK = Inserted<CreateUserEvent>(u"{G1}", u"CN=a<b>&c,DC=x");
    VLEventRef xFailed = Inserted<DeleteUserEvent>(u"{G2}", u"CN=d,DC=x");
    // A queued event is listed as it is in memory, with its last attempt's failure.
    ASSERT_EQ(m_pProcessor->QueueEvent(xFailed, false, false, false, nullptr), 0);
    // The error is set after the event was queued, so the page has to read the queued object to
    // show it.
    xFailed->SetLastError(53);
    ASSERT_EQ(BuildEventsPageBody(sPage, *m_pProcessor, sStrings, sBody), 0);
    const std::string s = N(sBody);
    const std::string sID0 = std::to_string(xOK->GetTransactionID());
    // The row number, starting at 0, supplies the row class, the checkbox name and the id that the
    // labels refer to, while the checkbox value carries the transaction id. The second cell holds
    // a blank because this event has no failed attempt.
    EXPECT_NE(s.find("<tr class=\"d0\"><td><input type=\"checkbox\" name=\"0\" id=\"id_0\" value=\"" + sID0 +
                     "\"></td><td>&nbsp;</td><td><label for='id_0'>" + sID0 + "</label></td>"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("<td><label for='id_0'>CN=a&lt;b&gt;&amp;c,DC=x</label></td></tr>"), std::string::npos);
    EXPECT_NE(s.find("<tr class=\"d1\"><td><input type=\"checkbox\" name=\"1\""), std::string::npos);
    // The failed event has an icon where the first has a blank. Its title joins the code and its
    // text, both from the last error.
    EXPECT_NE(s.find("class=\"icon\" alt=\"!\" title=\"53: " + N(VLStringWCHAR(vl::GetResultCodeText(53)))),
              std::string::npos)
        << s;
    // With two events the two markers have changed places compared with the empty page, and the
    // Events marker is gone, replaced by the rows.
    EXPECT_NE(s.find("<a hidden/><b/><n>2</n>"), std::string::npos);
    EXPECT_EQ(s.find("<Events/>"), std::string::npos);
}

// ---- The event list ----------------------------------------------------------

class UIEventListTest : public UIEventsTest {
protected:
    void SetUp() override {
        UIEventsTest::SetUp();
        m_xMgr.SetSignature(vl::testing_support::MakeTestSigner());
        ASSERT_TRUE(m_xMgr.Initialize());
        // The manager gets going in the background, so the test waits until it reports that it is
        // processing before adding tasks.
        ASSERT_TRUE(vl::testing_support::WaitUntil([&] { return m_xMgr.IsProcessing(); }));
        s_pMgr = &m_xMgr;
        // The lambda captures nothing and reaches the manager through the static pointer, which
        // therefore has to be set first.
        vl::qv::engine::SetActionTaskMgrProvider([]() -> vl::VLTaskMgr* { return s_pMgr; });
        // Events 1 to 4 are stored at positions 0 to 3, so ID(0) belongs to {G1}. The ampersand in
        // each name shows whether the list escapes its values.
        for (int i = 1; i <= 4; ++i)
            m_xIDs.push_back(Inserted<CreateUserEvent>(W("{G" + std::to_string(i) + "}"),
                                                       W("CN=u" + std::to_string(i) + "&x"))
                                 ->GetTransactionID());
    }
    void TearDown() override {
        // The provider is removed before the pointer is cleared and the manager destroyed, so the
        // engine cannot ask for a manager that is gone.
        vl::qv::engine::SetActionTaskMgrProvider(nullptr);
        s_pMgr = nullptr;
        UIEventsTest::TearDown();
    }
    // Runs the list for a new task; its result items.
    std::vector<std::string> List(const std::string& sRequest, vl::VLResult nExpected = 0) {
        // A new task for each call, T1, T2 and so on, keeps the items of an earlier list out of
        // the next result.
        const std::string sTask = "T" + std::to_string(++m_nTasks);
        EXPECT_EQ(m_xMgr.AddTask("<R/>", sTask), 0);
        EXPECT_EQ(BuildEventList(W(sRequest), W(sTask), *m_pGlobals), nExpected) << sRequest;
        std::vector<std::string> xItems;
        // The items are read through the manager, which hands the task to the callback. They are
        // copied out here because the reference is not for use after it.
        m_xMgr.WithTask(sTask, [&](vl::VLTaskItem& t) { xItems = t.PeekResultDataItems(1000); });
        return xItems;
    }
    // The transaction ids of the listed events.
    static std::vector<std::string> IDs(const std::vector<std::string>& xItems) {
        std::vector<std::string> xOut;
        for (const std::string& s : xItems) {
            const auto b = s.find("<TransactionID>"), e = s.find("</TransactionID>");
            // 15 is the length of the opening tag. Items without the tag, such as the total count,
            // are passed over, so the result holds events alone.
            if (b != std::string::npos) xOut.push_back(s.substr(b + 15, e - b - 15));
        }
        return xOut;
    }
    std::string ID(int i) const { return std::to_string(m_xIDs[static_cast<std::size_t>(i)]); }

    static inline vl::testing_support::TestTaskMgr* s_pMgr = nullptr;
    vl::testing_support::TestTaskMgr m_xMgr{
        [](vl::testing_support::TestTaskMgr&, const std::string&) { return 0; }};
    std::vector<std::int64_t> m_xIDs;
    int m_nTasks = 0;
};

TEST_F(UIEventListTest, IdFormStopsAtAMissingIdAndQueryFormCountsFirst) {
    auto xItems = List("<R><TransactionID>" + ID(1) +
                       "</TransactionID><TransactionID>999</TransactionID>"
                       "<TransactionID>" +
                       ID(0) + "</TransactionID></R>");
    // The ids are taken in the order of the request, and 999 does not exist. The event before it
    // is listed, ID(0) after it is not, and the call still returns 0.
    ASSERT_EQ(xItems.size(), 1u);
    // Searching backwards from position 0 can match at the very start only, so this is a test for
    // a prefix.
    EXPECT_EQ(xItems[0].rfind("<Event><TransactionID>" + ID(1) + "</TransactionID><Deferred>", 0), 0u)
        << xItems[0];
    EXPECT_NE(xItems[0].find("<ObjectFDN>CN=u2&amp;x</ObjectFDN>"), std::string::npos);
    EXPECT_NE(xItems[0].find("<Active>0</Active><VLStatus>0</VLStatus></Event>"), std::string::npos);
    EXPECT_EQ(xItems[0].find("EventSource"), std::string::npos);
    // With the missing id in first place the list is empty, and this too is a success.
    EXPECT_TRUE(List("<R><TransactionID>999</TransactionID><TransactionID>" + ID(0) + "</TransactionID></R>")
                    .empty());

    // Query form: the count first, then every event (count 0 is no limit).
    xItems = List("<R><TransactionCount>0</TransactionCount><AllProperties>YES</AllProperties></R>");
    // One item for the total and one for each of the four events.
    ASSERT_EQ(xItems.size(), 5u);
    EXPECT_EQ(xItems[0], "<TotalEventCount>4</TotalEventCount>");
    EXPECT_EQ(IDs(xItems), (std::vector<std::string>{ID(0), ID(1), ID(2), ID(3)}));
    EXPECT_NE(xItems[1].find("<EventSource>Engine</EventSource><ObjectType>1</ObjectType>"
                             "<ObjectGUID>{G1}</ObjectGUID>"),
              std::string::npos);
    EXPECT_NE(xItems[1].find("<PolicyID>-1</PolicyID><PolicyName>Unknown</PolicyName>"), std::string::npos);
    // A word that is not a yes leaves the details out; a page with its start.
    xItems = List(
        "<R><AllProperties>maybe</AllProperties><TransactionCount>2</TransactionCount>"
        "<TransactionOffset>1</TransactionOffset><OrderBy>id DESC</OrderBy></R>");
    // Sorted by descending id the events are 3, 2, 1, 0. An offset of 1 skips event 3 and a count
    // of 2 takes events 2 and 1.
    EXPECT_EQ(IDs(xItems), (std::vector<std::string>{ID(2), ID(1)}));
    EXPECT_EQ(xItems[1].find("EventSource"), std::string::npos);
}

TEST_F(UIEventListTest, OnlyCheckedOrderingsAndFiltersReachTheQuery) {
    // Accepted are known columns, each with an optional direction, and comparisons of a column
    // with a question mark, joined by AND or OR and grouped by brackets. Literal values, IN, IS
    // NULL, NOT, comments and further statements are refused. The number of parameters has to
    // match the question marks, so "id = ?" fails with none and with two.
    struct Case {
        std::string sRequest;
        bool bAccepted;
    } cases[] = {
        {"<OrderBy>event_type ASC, id desc</OrderBy>", true},
        {"<SqlFilter>(id = ? OR id &gt;= ?) AND object_fdn LIKE ?</SqlFilter><SqlParm>" + ID(0) +
             "</SqlParm><SqlParm>" + ID(3) + "</SqlParm><SqlParm>CN=u%</SqlParm>",
         true},
        {"<SqlFilter>state &lt;&gt; ?</SqlFilter><SqlParm>9</SqlParm>", true},
        {"<OrderBy>id; DROP TABLE transactions</OrderBy>", false},
        {"<OrderBy>(SELECT 1)</OrderBy>", false},
        {"<OrderBy>password</OrderBy>", false},
        {"<SqlFilter>1=1</SqlFilter>", false},
        {"<SqlFilter>id = 5</SqlFilter>", false},
        {"<SqlFilter>id = ?</SqlFilter>", false},
        {"<SqlFilter>id = ?</SqlFilter><SqlParm>1</SqlParm><SqlParm>2</SqlParm>", false},
        {"<SqlFilter>id IN (?)</SqlFilter><SqlParm>1</SqlParm>", false},
        {"<SqlFilter>policy_id IS NULL</SqlFilter>", false},
        {"<SqlFilter>NOT id = ?</SqlFilter><SqlParm>1</SqlParm>", false},
        {"<SqlFilter>id = ? OR 'a'='a'</SqlFilter><SqlParm>1</SqlParm>", false},
        {"<SqlFilter>id = ? --</SqlFilter><SqlParm>1</SqlParm>", false},
    };
    for (const Case& c : cases) {
        // A refusal is an error of the whole request, with code 45, and happens before anything is
        // written to the task, not even the total count.
        const auto xItems = List("<R>" + c.sRequest + "</R>", c.bAccepted ? 0 : 45);
        if (c.bAccepted) {
            // This shows that something was listed, but the total count alone would satisfy it.
            // The check after the loop looks at the events themselves.
            EXPECT_FALSE(xItems.empty()) << c.sRequest;
        } else {
            EXPECT_TRUE(xItems.empty()) << c.sRequest;
        }
    }
    // The parameters are bound in their order: id equal to ID(0) or at least ID(3), and a name
    // starting with CN=u. That selects the first and the last of the four events.
    EXPECT_EQ(IDs(List("<R><SqlFilter>(id = ? OR id &gt;= ?) AND object_fdn LIKE ?</SqlFilter><SqlParm>" +
                       ID(0) + "</SqlParm><SqlParm>" + ID(3) + "</SqlParm><SqlParm>CN=u%</SqlParm></R>")),
              (std::vector<std::string>{ID(0), ID(3)}));
    // The table and its four rows have survived the request that tried to drop it.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM transactions"), std::vector<std::string>{"4"});
}

TEST_F(UIEventListTest, WithoutATaskNothingIsListed) {
    EXPECT_NE(BuildEventList(u"<R/>", u"NO-SUCH-TASK", *m_pGlobals), 0);
}

// ---- Backfill requests of scheduled tasks -----------------------------------------

std::string ReadFileBytes(const std::filesystem::path& p) {
    // Binary mode, so that the line ends are compared byte for byte.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(UIBackfillTest, RequestNamesItsReportFolderAndTargetAndIsQueued) {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a string
    // constant.
    char tmpl[] = "/tmp/qv_bf_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    std::filesystem::create_directories(dir / "concheck");
    std::filesystem::create_directories(dir / "actions");
    // Reference counted: the Release at the end of the test gives back this reference, so there is
    // no delete.
    auto* pGlobals = new vl::qv::engine::QVGlobals();
    pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
    ASSERT_TRUE(pGlobals->SetConCheckPath(W((dir / "concheck").string())));
    ASSERT_TRUE(pGlobals->SetActionsPath(W((dir / "actions").string())));
    vl::ds::VLDSContext xContext;

    // Option 1 puts its report into concheck, options 2 and 7 put theirs into actions. The target
    // is the object's name if there is one, "Multiple Objects" for two, and "Unknown" for none.
    struct Case {
        std::string sAction;
        const char* pszFolder;
        std::string sHeaderPart;
    } cases[] = {
        {"<mrwBackfillOption>1</mrwBackfillOption><mrwBackfillObject>CN=a&amp;b</mrwBackfillObject>"
         "<TreeName>t.lan</TreeName>",
         "concheck", "<TargetObject>CN=a&amp;b</TargetObject><mrwBackfillOption>1</mrwBackfillOption>"},
        {"<mrwBackfillOption>2</mrwBackfillOption><mrwBackfillObject>CN=a</mrwBackfillObject>"
         "<mrwBackfillObject>CN=b</mrwBackfillObject>",
         "actions", "<TargetObject>Multiple Objects</TargetObject>"},
        {"<mrwBackfillOption>7</mrwBackfillOption>", "actions", "<TargetObject>Unknown</TargetObject>"},
    };
    // Counts across all cases, since they share one processor and nothing is taken out of its
    // queue during the test: 1, 2 and 3 after the three requests.
    std::size_t nQueued = 0;
    for (const Case& c : cases) {
        // The text in front shows that the request is appended to the caller's string. Its 7
        // characters are cut off again when the report file is compared.
        VLStringWCHAR sOut = u"before:";
        // Taken before the call as a lower bound for the time in the report's file name.
        const std::int64_t nBefore = vl::GetTime();
        ASSERT_EQ(BuildBackfillRequest(u"Scheduled <Task>", *pGlobals,
                                       W("<P><ManagementAction>" + c.sAction + "</ManagementAction></P>"),
                                       xContext, sOut),
                  0);
        EXPECT_EQ(pGlobals->GetBackfillProcessor()->GetQueuedCount(), ++nQueued);
        const std::string s = N(sOut);
        ASSERT_EQ(s.rfind("before:<Type>1</Type><TimeStamp>", 0), 0u) << s;
        EXPECT_NE(s.find(c.sHeaderPart), std::string::npos) << s;
        EXPECT_NE(s.find("<mrwBackfillAdmin>Scheduled &lt;Task&gt;</mrwBackfillAdmin><BackfillVersion>3"
                         "</BackfillVersion>"),
                  std::string::npos);
        // The tree name is optional: it appears in the request exactly when the action has one.
        EXPECT_EQ(s.find("<TreeName>") != std::string::npos, c.sAction.find("TreeName") != std::string::npos);
        EXPECT_NE(s.find("<MigrationMode>0</MigrationMode>\r\n"), std::string::npos);
        // The report file: named by the time and a random number, in the
        // option's folder, holding the header and the action.
        const auto b = s.find("<FileName>") + 10;
        const std::string sName = s.substr(b, s.find("</FileName>") - b);
        // The part before the hyphen is the time. The random part after it cannot be foreseen, so
        // the test takes the name from the request and does not build it.
        EXPECT_GE(std::stoll(sName.substr(0, sName.find('-'))), nBefore);
        EXPECT_NE(s.find("<mrwReportName>" + (dir / c.pszFolder / sName).string() + "</mrwReportName>"),
                  std::string::npos);
        // One encoding for the whole report: the run appends UTF-8 lines.
        EXPECT_EQ(ReadFileBytes(dir / c.pszFolder / sName), s.substr(7) + c.sAction + "\r\n");
    }
    // Without a readable action or option nothing is queued.
    for (const char* psz : {"<P/>",
                            "<P><ManagementAction><mrwBackfillOption>x</mrwBackfillOption>"
                            "</ManagementAction></P>"}) {
        VLStringWCHAR sOut;
        // The first text has no action and the second has an option that is not a number. Both
        // give 45, leave the output empty and add nothing to the queue.
        EXPECT_EQ(BuildBackfillRequest(u"S", *pGlobals, W(psz), xContext, sOut), 45);
        EXPECT_EQ(sOut, u"");
    }
    EXPECT_EQ(pGlobals->GetBackfillProcessor()->GetQueuedCount(), nQueued);

    // The scheduler's hook finds the action in the task's Schedule element.
    vl::qv::engine::QVSchedule xSchedule;
    ASSERT_TRUE(xSchedule.SetCommand(500002));
    ASSERT_TRUE(
        xSchedule.SetParamData(u"<ManagementAction><mrwBackfillOption>1</mrwBackfillOption>"
                               u"<mrwBackfillObject>CN=s</mrwBackfillObject></ManagementAction>"));
    VLStringWCHAR sSchedule, sReply;
    // Saving produces the Schedule element as the scheduler would pass it on, with the action
    // nested inside, instead of the simple wrapper used in the cases above.
    ASSERT_EQ(xSchedule.SaveToXML(sSchedule, 0, vl::XMLLayoutFragment), 0);
    vl::qv::engine::sched_cmd::SchedCmdHandlerParam xParam;
    xParam.m_pGlobals = pGlobals;
    EXPECT_EQ(BuildScheduledBackfillRequest(u"Scheduled Task", pGlobals, sSchedule, xParam, sReply), 0);
    EXPECT_NE(N(sReply).find("<TargetObject>CN=s</TargetObject>"), std::string::npos) << N(sReply);
    // The request went into the same queue, so it now holds the three from the cases and this one.
    EXPECT_EQ(pGlobals->GetBackfillProcessor()->GetQueuedCount(), nQueued + 1);
    // The globals hold paths inside the directory, so they are released before it is deleted.
    pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
    std::filesystem::remove_all(dir);
}

}  // namespace
