// The per-object transaction map and the dependency and redundancy rules.
#include "engine/events/qv_event_worklist.h"

#include <gtest/gtest.h>

#include "engine/events/qv_event.h"

namespace {

using namespace vl::qv::engine;
using namespace vl::qv::event;
using vl::VLStringWCHAR;

const VLStringWCHAR kUser = u"{11111111-0000-0000-0000-000000000001}";
const VLStringWCHAR kOther = u"{11111111-0000-0000-0000-000000000002}";

// The type comes before the policy here, unlike in the struct, so that entries without a policy
// can leave it out and get 0.
ObjectTransactionEntry Entry(std::int64_t nID, std::int32_t nType, std::int64_t nPolicy = 0) {
    return ObjectTransactionEntry{nID, nPolicy, nType};
}

// Both outputs start at values that contradict each other (found, but id 0). A lookup that
// returned without writing them would fail the check below instead of passing as "nothing found".
std::int64_t Latest(const ObjectTransactionMap& x, const VLStringWCHAR& sGUID, const EventTypeSet& xTypes,
                    std::int64_t nID, std::int64_t nPolicy, bool bAnyOrder) {
    bool bFound = true;
    std::int64_t nLatest = 0;
    x.FindLatest(sGUID, xTypes, nID, nPolicy, bAnyOrder, bFound, nLatest);
    EXPECT_EQ(bFound, nLatest > 0);
    return nLatest;
}

TEST(ObjectTransactionMap, KeepsEachObjectsListInIdOrderWithoutRepeats) {
    ObjectTransactionMap x;
    // Ids go in as 7, 3, 5 and must read back as 3, 5, 7: the order comes from the id, not from
    // the arrival.
    EXPECT_EQ(x.Add(kUser, Entry(7, qv_event_move_user)), 0);
    EXPECT_EQ(x.Add(kUser, Entry(3, qv_event_create_user)), 0);
    EXPECT_EQ(x.Add(kUser, Entry(5, qv_event_set_policy_user)), 0);
    // The second add of id 5 carries another type. It is refused and the first entry stays, which
    // the type check on xList[1] proves.
    EXPECT_EQ(x.Add(kUser, Entry(5, qv_event_delete_user)), vl::VLR_NO_OPERATION);
    EXPECT_EQ(x.Add(kOther, Entry(4, qv_event_create_user)), 0);
    const ObjectTransactionList xList = x.Get(kUser);
    ASSERT_EQ(xList.size(), 3u);
    EXPECT_EQ(xList[0].nTransactionID, 3);
    EXPECT_EQ(xList[1].nTransactionID, 5);
    EXPECT_EQ(xList[1].nEventType, qv_event_set_policy_user);
    EXPECT_EQ(xList[2].nTransactionID, 7);

    EXPECT_TRUE(x.UpdatePolicy(kUser, 5, 42));
    // Read through Get again, since xList is a copy taken before the update.
    EXPECT_EQ(x.Get(kUser)[1].nPolicyID, 42);
    EXPECT_FALSE(x.UpdatePolicy(kUser, 6, 42));

    // Id 4 exists, but under kOther: a removal looks only in the given object's list, and the
    // entry must still be there for the removal two lines down.
    EXPECT_FALSE(x.Remove(kUser, 4));
    EXPECT_TRUE(x.Remove(kUser, 5));
    EXPECT_TRUE(x.Remove(kOther, 4));
    EXPECT_EQ(x.ObjectCount(), 1u) << "an object whose list empties leaves the map";
    EXPECT_FALSE(x.Remove(kOther, 4));
}

TEST(ObjectTransactionMap, FindLatestWalksOneObjectByTypePolicyAndOrder) {
    ObjectTransactionMap x;
    x.Add(kUser, Entry(10, qv_event_create_user, 1));
    x.Add(kUser, Entry(20, qv_event_move_user));
    x.Add(kUser, Entry(30, qv_event_set_policy_user, 2));
    x.Add(kUser, Entry(40, qv_event_remove_collaborative_member));
    // Id 35 lies between kUser's 30 and 40, so a search that mixed objects would answer 35 instead
    // of 30 in the first case.
    x.Add(kOther, Entry(35, qv_event_delete_user));

    // An empty type set matches every type, policy 0 turns the policy filter off, and -1 is the
    // answer when nothing matches.
    const struct {
        EventTypeSet types;
        std::int64_t id, policy;
        bool anyOrder;
        std::int64_t latest;
    } kCases[] = {
        {{}, 40, 0, false, 30},                        // earlier only, any type
        {{}, 30, 0, false, 20},                        // its own id is not earlier
        {{}, 30, 0, true, 40},                         // any order skips only its own id
        {{qv_event_create_user}, 50, 0, false, 10},    // type filter
        {{qv_event_delete_user}, 50, 0, false, -1},    // another object's delete does not count
        {{qv_event_create_user, 5}, 99, 1, true, 10},  // policy filter
        {{qv_event_create_user, 5}, 99, 3, true, -1},  // no transaction of that policy
        {{qv_event_create_user}, 10, 0, false, -1},    // nothing before the first
        {GetDependencyTypes(qv_event_delete_user), 50, 0, false, 30},
    };
    // The last case skips 40, although it is the latest id below 50, because its type is not in
    // the deletion's dependency set.
    for (const auto& c : kCases) {
        EXPECT_EQ(Latest(x, kUser, c.types, c.id, c.policy, c.anyOrder), c.latest)
            << "id " << c.id << " policy " << c.policy << " any order " << c.anyOrder;
    }
    EXPECT_EQ(Latest(x, u"{unknown}", {}, 99, 0, true), -1);
}

TEST(ObjectTransactionMap, DependencyAndRedundancyTypeSets) {
    // A creation does not wait for a creation (the second is redundant instead).
    EXPECT_EQ(GetDependencyTypes(qv_event_create_user), (EventTypeSet{2, 3, 4, 5}));
    EXPECT_EQ(GetDependencyTypes(qv_event_delete_user), (EventTypeSet{1, 2, 3, 5}));
    EXPECT_EQ(GetDependencyTypes(qv_event_move_user), (EventTypeSet{1, 2, 3, 4, 5}));
    EXPECT_EQ(GetDependencyTypes(99), (EventTypeSet{1, 2, 3, 4, 5}));
    // FindDependency must return early on these empty sets: passed on to FindLatest, an empty set
    // would match any type and make the event wait for an unrelated transaction.
    for (const std::int32_t nType : {0, -1, 100, 101, 200})
        EXPECT_TRUE(GetDependencyTypes(nType).empty()) << nType;

    EXPECT_EQ(GetRedundancyTypes(qv_event_create_user), (EventTypeSet{1, 5}));
    EXPECT_EQ(GetRedundancyTypes(qv_event_set_policy_user), (EventTypeSet{1, 4, 5}));
    // With an empty set IsRedundantEvent stops at once, so a move is queued even if an equal one
    // is waiting.
    EXPECT_TRUE(GetRedundancyTypes(qv_event_move_user).empty());
    // The arguments are the latest transaction's type and policy, then the new event's policy. A
    // waiting deletion covers the new event although 0 differs from 7, while a creation with
    // policy 6 does not cover policy 7.
    EXPECT_TRUE(IsRedundantSetPolicy(qv_event_delete_user, 0, 7));
    EXPECT_TRUE(IsRedundantSetPolicy(qv_event_set_policy_user, 7, 7));
    EXPECT_FALSE(IsRedundantSetPolicy(qv_event_create_user, 6, 7));
}

}  // namespace
