/*
 * Checks the lookups of the event-monitor filter on small filters filled through the map
 * accessors, with no XML involved. The first test pins how include and exclude entries combine
 * into a skip decision and which GUID spellings match. The others cover searches across types,
 * where the lowest type wins, and getters that must replace or empty their output set.
 */
#include <gtest/gtest.h>

#include "common/net/vl_event_component.h"

namespace vl::qv::event_monitor {
namespace {

constexpr const char16_t* kA = u"{0123ABCD-4567-89EF-0123-456789ABCDEF}";
constexpr const char16_t* kB = u"{FFFFFFFF-0000-1111-2222-333333333333}";

TEST(EventFilterEvaluation, SkipAndListLookups) {
    EventMonitorFilter f;
    f.IncludeMap()[2].insert(kA);  // groups restricted to A
    f.ExcludeMap()[2].insert(kB);
    f.IncludeMap()[3].insert(kB);  // computers restricted to B
    f.ExcludeMap()[3].insert(kB);  // ... and B excluded too: exclusion wins

    struct Case {
        std::uint32_t type;
        const char16_t* guid;
        bool skip;
    };
    const Case cases[] = {
        {1, kA, false},                                         // no user entry anywhere
        {2, kA, false},                                         // included
        {2, u"{0123abcd-4567-89ef-0123-456789abcdef}", false},  // lower case matches
        {2, u"0123ABCD456789EF0123456789ABCDEF", false},        // bare digits match
        {2, u"0123ABCD456789EF0123456789ABCDE", true},          // 31 digits: no GUID, not included
        {2, u"", true},
        {2, kB, true},  // excluded
        {3, kB, true},  // in both lists
        {3, kA, true},  // type has an include entry without it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.skip, f.ShouldSkipObject(c.type, c.guid)) << c.type;
    }
    EXPECT_TRUE(f.IsObjectInIncludeList(2, u"0123abcd-4567-89ef-0123-456789abcdef"));
    // The last group has 11 digits instead of 12, so the text gives no normalized GUID and cannot
    // match A.
    EXPECT_FALSE(f.IsObjectInIncludeList(2, u"{0123ABCD-4567-89EF-0123-456789ABCDE}"));
    EXPECT_TRUE(f.IsGUIDInExcludeList(kB));
    EXPECT_FALSE(f.IsGUIDInExcludeList(kA));
    // B is excluded under types 2 and 3, and neither is a container type, so this is false
    // although the general search finds B.
    EXPECT_FALSE(f.IsContainerInExcludeList(kB));
}

TEST(EventFilterEvaluation, TypeSearchesTakeTheLowestType) {
    EventMonitorFilter f;
    // Type 7 goes in before 2, yet the search has to answer 2: the key decides, not the order of
    // insertion.
    f.IncludeMap()[7].insert(kA);
    f.IncludeMap()[2].insert(kA);
    f.IncludeMap()[4].insert(kB);
    f.ExcludeMap()[9].insert(kA);
    EXPECT_EQ(2u, f.IsGUIDInIncludeList(kA));
    EXPECT_EQ(0u, f.IsGUIDInIncludeList(u"{00000000-0000-0000-0000-000000000001}"));
    EXPECT_TRUE(f.IsContainerInExcludeList(u"0123abcd456789ef0123456789abcdef"));

    // Starts filled, so a getter that added to the set instead of replacing it would be caught.
    EventNameSet out{u"stale"};
    ASSERT_TRUE(f.HasIncludedContainers());
    ASSERT_TRUE(f.GetIncludedContainers(out));
    EXPECT_EQ(EventNameSet{kB}, out);  // type 4 only, not 7
    ASSERT_TRUE(f.GetIncludedObjectsOfType(7, out));
    EXPECT_EQ(EventNameSet{kA}, out);
    // The set still holds A from the call before; a type without an entry must empty it.
    EXPECT_FALSE(f.GetIncludedObjectsOfType(5, out));
    EXPECT_TRUE(out.empty());

    EventMonitorFilter noContainers;
    noContainers.IncludeMap()[8].insert(kA);  // locality is no container type
    noContainers.IncludeMap()[1].insert(kA);
    out = {u"stale"};
    EXPECT_FALSE(noContainers.HasIncludedContainers());
    EXPECT_FALSE(noContainers.GetIncludedContainers(out));
    EXPECT_TRUE(out.empty());
}

TEST(EventFilterEvaluation, NameListsCopyOnlyWhenFilled) {
    EventMonitorFilter f;
    EventNameSet out{u"stale"};
    EXPECT_FALSE(f.GetClassList(out));
    EXPECT_TRUE(out.empty());
    f.AttributeSet().insert(u"member");
    EXPECT_TRUE(f.GetAttributeList(out));
    EXPECT_EQ(EventNameSet{u"member"}, out);
}

}  // namespace
}  // namespace vl::qv::event_monitor
