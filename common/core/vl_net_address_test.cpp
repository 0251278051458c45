/*
 * Covers address resolution and the field helpers. The quad cases are decided without a look-up,
 * while the non-canonical, unknown-name and localhost cases go through the system resolver and so
 * depend on the host's set-up. Outputs are often preloaded with "stale" to show that they are
 * cleared on failure.
 */
#include "common/core/vl_net_address.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

// The rejected quads cover both ends of the range: 256 is too large, and -1 reads back unchanged,
// so it counts as a number below 0 rather than as a name.
TEST(ResolveTest, DottedQuadsWithoutLookup) {
    const struct {
        const char* host;
        bool ok;
        std::list<std::string> addresses;
    } cases[] = {
        {"192.168.1.20", true, {"192.168.1.20"}},
        {"0.0.0.0", true, {"0.0.0.0"}},
        {"1.2.3.256", false, {}},
        {"1.2.-1.4", false, {}},
        {"255.255.255.255", true, {"255.255.255.255"}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        std::list<std::string> addresses{"stale"};
        EXPECT_EQ(c.ok, ResolveHostAddresses(c.host, addresses)) << c.host;
        EXPECT_EQ(c.addresses, addresses) << c.host;
    }
    std::string first = "stale";
    EXPECT_TRUE(ResolveFirstHostAddress("10.0.0.1", first));
    EXPECT_EQ("10.0.0.1", first);
    EXPECT_FALSE(ResolveFirstHostAddress("10.0.0.300", first));
    EXPECT_EQ("", first);
    EXPECT_EQ("", GetFirstHostAddress(""));
}

TEST(ResolveTest, NonCanonicalQuadGoesToTheResolver) {
    // "01" does not read back unchanged, so the text is looked up as a name;
    // the resolver reads it as the numeric address 1.2.3.4.
    std::list<std::string> addresses;
    // Whether the resolver accepts a leading zero is up to the platform, so only a successful
    // answer is checked.
    if (ResolveHostAddresses("01.2.3.4", addresses)) {
        ASSERT_FALSE(addresses.empty());
        EXPECT_EQ("1.2.3.4", addresses.front());
    }
    // The .invalid top-level domain is reserved and never resolves.
    EXPECT_FALSE(ResolveHostAddresses("no-such-host.invalid", addresses));
    EXPECT_TRUE(addresses.empty());
}

TEST(ResolveTest, LocalhostResolvesWhereOnlyLoopbackIsUp) {
    // A host (or network namespace) whose only interface is loopback must still
    // reach "localhost": address-configuration filtering would drop it.
    std::string first;
    ASSERT_TRUE(ResolveFirstHostAddress("localhost", first));
    EXPECT_EQ("127.0.0.1", first);
}

TEST(FieldTest, CountAndGetFields) {
    EXPECT_EQ(3, CountFieldsA(".", "a..b"));
    EXPECT_EQ(1, CountFieldsA(".", "abc"));
    EXPECT_EQ(0, CountFieldsA(".", ""));
    EXPECT_EQ(0, CountFieldsA("..", "a..b"));
    const struct {
        std::int32_t index;
        VLResult result;
        const char* field;
    } cases[] = {{1, 0, "a"}, {2, 0, ""}, {3, 0, "b"}, {-1, 0, "b"}, {4, 14, ""}, {0, 14, ""}, {-2, 14, ""}};
    // Result 0 is success and 14 an invalid parameter. Index 2 succeeds with an empty field, so
    // only the result tells an empty field from a missing one.
    for (const auto& c : cases) {
        std::string field = "stale";
        EXPECT_EQ(c.result, GetFieldA(".", "a..b", field, c.index)) << c.index;
        EXPECT_EQ(c.field, field) << c.index;
    }
    std::string field;
    // Without a separator in the text, the last field is the whole text.
    EXPECT_EQ(0, GetFieldA(".", "whole", field, -1));
    EXPECT_EQ("whole", field);
    EXPECT_EQ(14, GetFieldA("", "a.b", field, 1));
}

}  // namespace
}  // namespace vl
