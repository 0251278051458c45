#include "common/core/vl_expiring_table.h"

#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace vl {
namespace {

using namespace std::chrono_literals;
using Table = VLExpiringTable<std::string, int>;

// A full table makes room for a new key by dropping the key put longest ago
// (a key put again is the newest), so that whoever filled it does not keep
// the next key out.
TEST(ExpiringTable, FullTableDropsTheKeyPutLongestAgo) {
    const auto t0 = Table::Clock::time_point{} + 1h;
    Table table(3, 10min);
    table.Put("a", t0) = 1;
    table.Put("b", t0 + 1s) = 2;
    table.Put("c", t0 + 2s) = 3;
    EXPECT_EQ(table.Put("a", t0 + 3s), 1);  // renewed, value kept
    table.Put("d", t0 + 4s) = 4;            // "b" gives way
    EXPECT_EQ(table.Size(), 3u);
    EXPECT_EQ(table.Find("b"), nullptr);
    for (const char* key : {"a", "c", "d"}) EXPECT_NE(table.FindFresh(key, t0 + 5s), nullptr) << key;
    table.Erase("c");
    EXPECT_EQ(table.Find("c"), nullptr);
    EXPECT_EQ(table.Size(), 2u);
}

// A key counts for its lifetime from its last put; after it, a fresh look-up
// drops it, and a put drops the expired keys before it counts the room.
TEST(ExpiringTable, KeysExpireAfterTheirLifetime) {
    const auto t0 = Table::Clock::time_point{} + 1h;
    Table table(2, 10s);
    table.Put("a", t0) = 1;
    table.Put("b", t0 + 5s) = 2;
    ASSERT_NE(table.Find("a"), nullptr);
    EXPECT_FALSE(table.IsFresh(*table.Find("a"), t0 + 10s));
    EXPECT_EQ(table.FindFresh("a", t0 + 10s), nullptr);
    EXPECT_EQ(table.Size(), 1u);
    table.Put("c", t0 + 16s);  // "b" has expired as well
    EXPECT_EQ(table.Size(), 1u);
    EXPECT_EQ(table.Find("b"), nullptr);
    EXPECT_EQ(table.FindFresh("c", t0 + 25s), &table.Find("c")->value);
}

// The index points into the table's own list: a copy would share the other
// table's nodes, so there is none; a moved table keeps working.
static_assert(!std::is_copy_constructible_v<Table> && !std::is_copy_assignable_v<Table>);
TEST(ExpiringTable, AMovedTableKeepsItsKeys) {
    const auto t0 = Table::Clock::time_point{} + 1h;
    Table first(2, 10min);
    first.Put("a", t0) = 1;
    first.Put("b", t0 + 1s) = 2;
    Table moved(std::move(first));
    moved.Put("c", t0 + 2s) = 3;  // "a" gives way, through the moved index
    EXPECT_EQ(moved.Find("a"), nullptr);
    ASSERT_NE(moved.FindFresh("b", t0 + 3s), nullptr);
    EXPECT_EQ(*moved.FindFresh("b", t0 + 3s), 2);
    Table assigned(1, 1s);
    assigned = std::move(moved);
    assigned.Erase("b");
    EXPECT_EQ(assigned.Size(), 1u);
    EXPECT_EQ(*assigned.FindFresh("c", t0 + 3s), 3);
}

}  // namespace
}  // namespace vl
