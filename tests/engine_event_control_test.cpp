// Control of the event processor and its views on a real dbase.db: the
// processing states, stop reasons and shutdown; aborting queued and stored
// events with their waiting dependents; the paged event list with its clause
// checks; the count. No worker runs here (WorkerThreadCount 0): execution is
// the DC tests' part.
#include <gtest/gtest.h>

#include "engine/events/qv_event_processor.h"
#include "tests/support/engine_events_env.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::engine::EventListQuery;
using vl::qv::engine::EventProcessor;
using namespace vl::qv::event;

// The global state as the processor and its events see it: the test's
// database and configuration, this processor.
class ProcessorGlobals : public vl::qv::engine::QVGlobalState {
public:
    explicit ProcessorGlobals(vl::qv::engine::QVConfig& xConfig) : m_xConfig(xConfig) {}
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::EventProcessing* GetEventProcessing() override { return m_pProcessor; }
    vl::qv::engine::EventProcessor* GetEventProcessor() override { return m_pProcessor; }
    vl::qv::engine::QVConfig& m_xConfig;
    EventProcessor* m_pProcessor = nullptr;
};

class EventControlTest : public ::testing::Test, public qvtest::EventsEnvironment {
protected:
    void SetUp() override {
        qvtest::EventsEnvironment::SetUp();
        m_globals.m_xConfig.m_nWorkerThreadCount = 0;
        m_pGlobals = std::make_unique<ProcessorGlobals>(m_globals.m_xConfig);
        m_pOuter = vl::qv::engine::SetGlobalState(m_pGlobals.get());
        m_pProcessor = std::make_unique<EventProcessor>();
        m_pGlobals->m_pProcessor = m_pProcessor.get();
    }
    void TearDown() override {
        m_pProcessor.reset();
        vl::qv::engine::SetGlobalState(m_pOuter);
        qvtest::EventsEnvironment::TearDown();
    }

    // Ids of an event list, read to its end (787).
    std::vector<std::int64_t> List(const VLStringWCHAR& sWhere, std::int64_t nLimit, std::int64_t nOffset,
                                   const VLStringWCHAR& sOrderBy, const vl::sql::SQLParamList& xParams = {}) {
        std::vector<std::int64_t> xIDs;
        EventListQuery* pQuery = nullptr;
        EXPECT_EQ(m_pProcessor->OpenEventListQuery(sWhere, nLimit, nOffset, sOrderBy, xParams, pQuery), 0);
        if (pQuery == nullptr) return xIDs;
        VLEventRef xEvent;
        vl::VLResult r = 0;
        while ((r = m_pProcessor->GetNextEventFromQuery(pQuery, xEvent)) == 0)
            xIDs.push_back(xEvent->GetTransactionID());
        EXPECT_EQ(r, 787);
        EXPECT_EQ(m_pProcessor->CloseEventListQuery(pQuery), 0);
        return xIDs;
    }

    std::unique_ptr<ProcessorGlobals> m_pGlobals;
    vl::qv::engine::QVGlobalState* m_pOuter = nullptr;
    std::unique_ptr<EventProcessor> m_pProcessor;
};

TEST_F(EventControlTest, ProcessingStatesAndStopReasons) {
    EventProcessor& x = *m_pProcessor;
    EXPECT_EQ(x.GetState(), 0);
    EXPECT_FALSE(x.IsProcessing());
    // Stopping what never ran changes nothing.
    EXPECT_EQ(x.StopProcessing(u"early"), 0);
    EXPECT_EQ(x.GetState(), 0);
    EXPECT_EQ(x.GetStopReason(), u"");

    EXPECT_EQ(x.StartProcessing(), 0);  // 0 -> 2 (loaded) -> 3
    EXPECT_EQ(x.GetState(), 3);
    EXPECT_TRUE(x.IsProcessing());
    EXPECT_EQ(x.StartProcessing(), 0);  // running: nothing changes
    EXPECT_EQ(x.GetState(), 3);

    EXPECT_EQ(x.StopProcessing(u"first"), 0);
    EXPECT_EQ(x.StopProcessing(u"second"), 0);
    EXPECT_EQ(x.GetState(), 2);
    EXPECT_FALSE(x.IsProcessing());
    EXPECT_EQ(x.GetStopReason(), u"first");

    // A shutdown while stopped keeps the reason; once more it returns at once.
    EXPECT_EQ(x.Shutdown(), 0);
    EXPECT_EQ(x.GetState(), 5);
    EXPECT_EQ(x.GetStopReason(), u"first");
    EXPECT_EQ(x.Shutdown(), 0);

    // Started again after a shutdown; a shutdown while running gives its reason.
    EXPECT_EQ(x.StartProcessing(), 0);
    EXPECT_EQ(x.GetState(), 3);
    EXPECT_EQ(x.GetStopReason(), u"");
    EXPECT_EQ(x.Shutdown(), 0);
    EXPECT_EQ(x.GetStopReason(), u"Engine Shutdown");
    EXPECT_FALSE(x.IsProcessing());
}

// The list: all by id, limits, offsets, caller's order and bound values; the
// checks refuse what is not a column comparison or column order, and a
// parameter count that does not fit, before anything runs.
TEST_F(EventControlTest, EventListsAndCount) {
    std::vector<std::int64_t> xIDs;
    for (int i = 0; i < 5; ++i) {
        const std::string s = std::to_string(i);
        VLEventRef x =
            Inserted<CreateUserEvent>(vl::UTF8ToWString("{G" + s + "}"), vl::UTF8ToWString("CN=u" + s));
        xIDs.push_back(x->GetTransactionID());
    }
    Exec("INSERT INTO transactions (event_type, object_guid) VALUES (9999, '{unknown type}')");
    const std::int64_t nUnknown = xIDs.back() + 1;

    std::int32_t nCount = -1;
    EXPECT_EQ(m_pProcessor->GetEventCount(nCount), 0);
    EXPECT_EQ(nCount, 6);

    const std::int64_t a = xIDs[0], b = xIDs[1], c = xIDs[2], d = xIDs[3], e = xIDs[4];
    EXPECT_EQ(List(u"event_type = ?", 0, 0, u"", {vl::CXMLPropertyValue(std::int32_t{1})}),
              (std::vector<std::int64_t>{a, b, c, d, e}));
    EXPECT_EQ(List(u"event_type = ?", 2, 0, u"", {vl::CXMLPropertyValue(std::int32_t{1})}),
              (std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(List(u"event_type = ?", 2, 3, u"id DESC", {vl::CXMLPropertyValue(std::int32_t{1})}),
              (std::vector<std::int64_t>{b, a}));
    EXPECT_EQ(
        List(u"object_guid IN (?, ?) OR object_fdn LIKE ?", 0, 0, u"object_fdn DESC",
             {vl::CXMLPropertyValue(VLStringWCHAR(u"{G1}")), vl::CXMLPropertyValue(VLStringWCHAR(u"{G3}")),
              vl::CXMLPropertyValue(VLStringWCHAR(u"CN=u0"))}),
        (std::vector<std::int64_t>{d, b, a}));

    // A row of no known type ends the walk with 45; the rest before it came.
    EventListQuery* pQuery = nullptr;
    ASSERT_EQ(m_pProcessor->OpenEventListQuery(u"", 0, 0, u"id DESC", {}, pQuery), 0);
    VLEventRef xEvent;
    EXPECT_EQ(m_pProcessor->GetNextEventFromQuery(pQuery, xEvent), 45);
    EXPECT_FALSE(xEvent);
    EXPECT_EQ(m_pProcessor->GetNextEventFromQuery(pQuery, xEvent), 0);
    EXPECT_EQ(xEvent->GetTransactionID(), e);
    EXPECT_EQ(m_pProcessor->CloseEventListQuery(pQuery), 0);
    EXPECT_EQ(m_pProcessor->GetNextEventFromQuery(nullptr, xEvent), 45);
    EXPECT_EQ(m_pProcessor->CloseEventListQuery(nullptr), 45);
    (void)nUnknown;

    struct Refused {
        const char16_t* pszWhere;
        const char16_t* pszOrderBy;
        std::size_t nParams;
    };
    const Refused aRefused[] = {
        {u"id = 1; DROP TABLE transactions", u"", 0},
        {u"id IN (SELECT id FROM transactions)", u"", 0},
        {u"object_fdn = 'CN=u0'", u"", 0},
        {u"no_such_column = ?", u"", 1},
        {u"", u"id; DROP TABLE transactions", 0},
        {u"", u"(SELECT 1)", 0},
        {u"id = ?", u"", 0},  // a placeholder without its value
        {u"id = ?", u"", 2},  // a value without its placeholder
    };
    for (const Refused& r : aRefused) {
        pQuery = reinterpret_cast<EventListQuery*>(1);
        vl::sql::SQLParamList xParams(r.nParams, vl::CXMLPropertyValue(std::int32_t{1}));
        EXPECT_EQ(m_pProcessor->OpenEventListQuery(r.pszWhere, 0, 0, r.pszOrderBy, xParams, pQuery), 45)
            << vl::WStringToUTF8(r.pszWhere) << vl::WStringToUTF8(r.pszOrderBy);
        EXPECT_EQ(pQuery, nullptr);
    }
    EXPECT_EQ(Rows("SELECT count(*) FROM transactions"), std::vector<std::string>{"6"});
}

// A list is the rows of its open, each event made as its stored row makes it
// (every column in its place) or, while queued, the event in memory: events
// queued, finished or aborted while an administrator reads it neither add
// rows nor take any away, and no row comes twice.
TEST_F(EventControlTest, EventListKeepsTheRowsOfItsOpenWhileEventsComeAndGo) {
    std::vector<VLEventRef> xEvents;
    for (int i = 0; i < 6; ++i) {
        const std::string s = std::to_string(i);
        xEvents.push_back(
            Inserted<CreateUserEvent>(vl::UTF8ToWString("{G" + s + "}"), vl::UTF8ToWString("CN=u" + s)));
    }
    const auto ID = [&](std::size_t i) { return xEvents[i]->GetTransactionID(); };
    Exec(
        "UPDATE transactions SET object_sam_account_name='sam', object_netbios_domain='NB', object_type=2, "
        "object_create_time=11, object_delete_time=12, event_trigger_time=13, next_eligible_time=14, "
        "state=2, event_source='Monitor', object_id=7, policy_id=8, try_count=3, last_state_change_time=15, "
        "dependent_transaction_id=" +
        std::to_string(ID(0)) +
        ", has_dependent_status=1, dependent_succeeded=1, dependent_last_status=53 WHERE id=" +
        std::to_string(ID(1)));
    ASSERT_EQ(m_pProcessor->QueueEvent(xEvents[4], false, false, false, nullptr), 0);
    ASSERT_EQ(m_pProcessor->QueueEvent(xEvents[5], false, false, false, nullptr), 0);

    EventListQuery* pQuery = nullptr;
    ASSERT_EQ(m_pProcessor->OpenEventListQuery(u"", 0, 0, u"", {}, pQuery), 0);
    std::vector<VLEventRef> xListed;
    VLEventRef xEvent;
    ASSERT_EQ(m_pProcessor->GetNextEventFromQuery(pQuery, xEvent), 0);
    xListed.push_back(xEvent);
    // Meanwhile: a new event, a stored one finished, a queued one aborted and
    // another queued one changed.
    VLEventRef xNew = Inserted<CreateUserEvent>(u"{GN}", u"CN=new");
    Exec("DELETE FROM transactions WHERE id=" + std::to_string(ID(2)));
    ASSERT_EQ(m_pProcessor->AbortEvent(ID(4)), 0);
    xEvents[5]->SetLastError(53);
    vl::VLResult r = 0;
    while ((r = m_pProcessor->GetNextEventFromQuery(pQuery, xEvent)) == 0) xListed.push_back(xEvent);
    EXPECT_EQ(r, 787);
    EXPECT_EQ(m_pProcessor->CloseEventListQuery(pQuery), 0);

    ASSERT_EQ(xListed.size(), 6u);
    for (std::size_t i = 0; i < xListed.size(); ++i) EXPECT_EQ(xListed[i]->GetTransactionID(), ID(i)) << i;
    EXPECT_EQ(xListed[2]->GetObjectFDN(), u"CN=u2");  // as read at the open
    EXPECT_EQ(xListed[5].Get(), xEvents[5].Get());    // still queued: the live event
    EXPECT_NE(xListed[4].Get(), xEvents[4].Get());    // no longer queued: its row
    EXPECT_EQ(xListed[4]->GetObjectGUID(), u"{G4}");

    // Every column in its place: the listed event is the one its row loads.
    VLEventRef xLoaded;
    ASSERT_EQ(VLEvent::LoadFromDatabase(xLoaded, ID(1)), 0);
    VLEvent& a = *xListed[1];
    VLEvent& b = *xLoaded;
    EXPECT_EQ(a.GetObjectGUID(), u"{G1}");
    EXPECT_EQ(a.GetSAMAccountName(), u"sam");
    EXPECT_EQ(a.GetDependentLastStatus(), 53);
    const auto Values = [](VLEvent& x) {
        return std::vector<std::int64_t>{x.GetEventType(),
                                         x.GetObjectType(),
                                         x.GetObjectCreateTime(),
                                         x.GetObjectDeleteTime(),
                                         x.GetEventTriggerTime(),
                                         x.GetNextEligibleTime(),
                                         x.GetState(),
                                         x.GetObjectID(),
                                         x.GetPolicyID(),
                                         x.GetTryCount(),
                                         x.GetLastStateChangeTime(),
                                         x.GetDependentTransactionID(),
                                         x.GetDependentSucceeded(),
                                         x.GetDependentLastStatus(),
                                         x.HasDependentStatus(),
                                         x.GetTransactionID()};
    };
    EXPECT_EQ(Values(a), Values(b));
    EXPECT_EQ(Values(a),
              (std::vector<std::int64_t>{1, 2, 11, 12, 13, 14, 2, 7, 8, 3, 15, ID(0), 1, 53, 1, ID(1)}));
    EXPECT_EQ(a.GetObjectFDN(), b.GetObjectFDN());
    EXPECT_EQ(a.GetEventSource(), u"Monitor");
    EXPECT_EQ(a.GetNetBIOSDomain(), u"NB");
    EXPECT_EQ(a.GetTransactionData(), b.GetTransactionData());
    // The next open sees what happened meanwhile.
    EXPECT_EQ(List(u"", 0, 0, u""),
              (std::vector<std::int64_t>{ID(0), ID(1), ID(3), ID(5), xNew->GetTransactionID()}));
}

// A stored event that is not queued is aborted from its row: the row goes and
// passes its outcome to the row waiting for it; an unknown id is 64.
TEST_F(EventControlTest, AbortOfAStoredEvent) {
    VLEventRef xMove = Inserted<MoveUserEvent>(u"CN=old", u"{GM}", u"CN=u");
    VLEventRef xDelete = Inserted<DeleteUserEvent>(u"{GM}", u"CN=u");
    const std::int64_t nMove = xMove->GetTransactionID(), nDelete = xDelete->GetTransactionID();
    ASSERT_EQ(xDelete->SetDependentTransactionID(nMove), 0);
    xMove->WriteLog(-1, u"line");
    ASSERT_TRUE(std::filesystem::exists(vl::WStringToUTF8(xMove->GetLogFileSpec())));

    EXPECT_EQ(m_pProcessor->AbortEvent(nMove), 0);
    EXPECT_EQ(Row(nMove, "id"), "<none>");
    EXPECT_EQ(Row(nDelete, "has_dependent_status, dependent_succeeded"), "1|0");
    EXPECT_FALSE(std::filesystem::exists(vl::WStringToUTF8(xMove->GetLogFileSpec())));
    EXPECT_EQ(m_pProcessor->AbortEvent(nMove), 64);
    EXPECT_FALSE(m_pProcessor->GetEvent(nMove));
    ASSERT_TRUE(m_pProcessor->GetEvent(nDelete));
    EXPECT_EQ(m_pProcessor->GetEvent(nDelete)->GetEventType(), 4);
}

}  // namespace
