// The build's pieces that need no directory: the partial rebuild's mask, the
// worker count, the row callback of the build's searches and the context
// check of the entry maker. The builds against the test DC are in
// tests/eventmonitor_processor_test.cpp.
#include <gtest/gtest.h>

#include "eventmonitor/processor/ev_processor.h"

namespace vl::qv::event_monitor {
namespace {

constexpr const char16_t* kG1 = u"{11111111-1111-1111-1111-111111111111}";
constexpr const char16_t* kG2 = u"{22222222-2222-2222-2222-222222222222}";

EventMonitorFilter FilterWith(std::initializer_list<std::uint32_t> xTypes) {
    EventMonitorFilter f;
    for (std::uint32_t e : xTypes) f.AddIncludedObject(kG1, e);
    return f;
}

TEST(RebuildMaskTest, BitsForIncludeListsThatWentAway) {
    struct Case {
        std::initializer_list<std::uint32_t> xOld, xNew;
        std::uint32_t nMask;
    };
    const Case xCases[] = {
        {{}, {}, 0},
        {{1}, {}, 4},          // users' include list dropped
        {{}, {1}, 0},          // a new include list adds no bit
        {{1, 2, 3}, {2}, 12},  // users and computers dropped
        {{4, 7}, {}, 1},       // containers under two types, dropped
        {{4}, {7}, 0},         // still a container include list
        {{9}, {}, 1},          // domainDNS counts as a container
        {{1, 2, 3, 5}, {}, 15},
    };
    for (const Case& c : xCases) {
        EXPECT_EQ(c.nMask, RebuildMask(FilterWith(c.xOld), FilterWith(c.xNew)))
            << "old " << c.xOld.size() << " new " << c.xNew.size();
    }
}

TEST(RebuildWorkerCountTest, PoolSizeBoundedByTheCNEs) {
    const struct {
        std::uint32_t nPoolSize;
        std::uint64_t nCNEs;
        std::uint32_t nWorkers;
    } xCases[] = {
        {50, 0, 1},           // nothing to build still runs the phases on one worker
        {0, 0, 1},            // the same with the default pool
        {0, 120, 50},         // 0 is the default pool of 50
        {50, 3, 3},           // no idle workers
        {8, 120, 8},          // the configured size holds
        {0, 1ull << 40, 50},  // no overflow on a huge count
    };
    for (const auto& c : xCases) {
        EXPECT_EQ(c.nWorkers, RebuildWorkerCount(c.nPoolSize, c.nCNEs)) << c.nPoolSize << " " << c.nCNEs;
    }
}

ds::VLDSObjectInfo Row(const VLStringWCHAR& sGUID, const VLStringWCHAR& sClass) {
    ds::VLDSObjectInfo x;
    x.SetBasicInfo(sGUID, u"CN=x,DC=example,DC=test", sClass);
    return x;
}

TEST(RebuildCallbackTest, ArgumentsEventsAndStop) {
    EventProcessor x;
    ds::VLDSContext xContext;
    xContext.m_bValid = true;
    ds::VLDSSearchRequest xRequest;
    xRequest.m_xObjectInfoRows.push_back(Row(kG1, u"user"));
    EXPECT_EQ(14, PartialReplicaRebuildObjectListCB(xContext, 2, xRequest, 1, 13, nullptr));
    EXPECT_EQ(14, PartialReplicaRebuildObjectListCB(xContext, 2, xRequest, 0, 13, &x));
    for (std::int32_t eEvent : {0, 1, 3, 4}) {
        EXPECT_EQ(0, PartialReplicaRebuildObjectListCB(xContext, eEvent, xRequest, 1, 13, &x));
    }
    EXPECT_TRUE(x.m_xRebuildUserCNEs.empty());
    x.m_bTerminate = true;
    EXPECT_EQ(67, PartialReplicaRebuildObjectListCB(xContext, 2, xRequest, 1, 13, &x));
    EXPECT_TRUE(x.m_xRebuildUserCNEs.empty());
}

TEST(RebuildCallbackTest, RowsGoToTheirTypesList) {
    EventProcessor x;
    ds::VLDSContext xContext;
    xContext.m_bValid = true;
    x.m_xReplicaGroupGUIDs.insert(kG2);  // already in the replica
    ds::VLDSSearchRequest xRequest;
    xRequest.m_xObjectInfoRows = {
        Row(kG1, u"user"),      Row(kG2, u"group"),    Row(kG1, u"computer"), Row(kG1, u"organizationalUnit"),
        Row(kG2, u"domainDNS"), Row(kG1, u"locality"), Row(kG2, u"container")};
    ASSERT_EQ(0, PartialReplicaRebuildObjectListCB(xContext, 2, xRequest, 1, 13, &x));
    ASSERT_EQ(1u, x.m_xRebuildUserCNEs.size());
    const ChangeNotifyEntry& c = x.m_xRebuildUserCNEs.front();
    EXPECT_EQ(0u, c.m_nSequence);
    EXPECT_EQ(1u, c.m_eObjectType);
    EXPECT_TRUE(c.m_bIsNoEvent);
    EXPECT_FALSE(c.m_bIsTombstone);
    EXPECT_FALSE(c.m_bPurgePRE);
    EXPECT_GT(c.m_nTimeStamp, 0);
    EXPECT_TRUE(x.m_xRebuildGroupCNEs.empty());
    EXPECT_EQ(1u, x.m_xRebuildComputerCNEs.size());
    // OU, domainDNS and container in the order given; the locality nowhere.
    ASSERT_EQ(3u, x.m_xRebuildContainerCNEs.size());
    std::vector<std::uint32_t> xTypes;
    for (const auto& e : x.m_xRebuildContainerCNEs) xTypes.push_back(e.m_eObjectType);
    EXPECT_EQ((std::vector<std::uint32_t>{7, 9, 4}), xTypes);
}

TEST(RebuildCallbackTest, FilterSkipsExcludedRows) {
    EventProcessor x;
    ds::VLDSContext xContext;
    xContext.m_bValid = true;
    x.m_xEventMonitorFilter.AddIncludedObject(kG2, 1);  // only kG2 among users
    ds::VLDSSearchRequest xRequest;
    xRequest.m_xObjectInfoRows = {Row(kG1, u"user"), Row(kG2, u"user"), Row(kG1, u"group")};
    ASSERT_EQ(0, PartialReplicaRebuildObjectListCB(xContext, 2, xRequest, 1, 13, &x));
    ASSERT_EQ(1u, x.m_xRebuildUserCNEs.size());
    EXPECT_EQ(VLStringWCHAR(kG2), x.m_xRebuildUserCNEs.front().m_sGUID);
    EXPECT_EQ(1u, x.m_xRebuildGroupCNEs.size());
}

TEST(RebuildCNEsTest, RefusesAnInactiveContextAndEmptiesItsLists) {
    EventProcessor x;
    x.m_xRebuildUserCNEs.emplace_back();
    x.m_xReplicaUserGUIDs.insert(kG1);
    ds::VLDSContext xContext;
    EXPECT_EQ(237, x.CreatePartialReplicaRebuildCNEs(xContext, 15));
    EXPECT_TRUE(x.m_xRebuildUserCNEs.empty());
    EXPECT_TRUE(x.m_xReplicaUserGUIDs.empty());
}

}  // namespace
}  // namespace vl::qv::event_monitor
