// A stored filter that does not parse is reported once, and again after it
// changed or was mended in between; what is remembered stays bounded.
#include <gtest/gtest.h>

#include "engine/policy/qv_policy_sync.h"

namespace vl::qv::policy {
namespace {

TEST(BrokenFilterReports, OncePerTextAgainAfterAChangeAndBounded) {
    BrokenFilterReports x;
    EXPECT_TRUE(x.Note(1, u"(cn=a", false));
    EXPECT_FALSE(x.Note(1, u"(cn=a", false));  // every later search of the policy
    EXPECT_TRUE(x.Note(2, u"(cn=a", false));   // another policy
    EXPECT_TRUE(x.Note(1, u"(cn=b", false));   // changed, still broken
    EXPECT_FALSE(x.Note(1, u"(cn=b)", true));  // mended
    EXPECT_TRUE(x.Note(1, u"(cn=b", false));   // broken again the same way
    EXPECT_FALSE(x.Note(3, u"(cn=c)", true));  // a valid filter is not remembered
    EXPECT_EQ(x.GetCount(), 2u);

    for (PolicyID n = 10; n < 10 + static_cast<PolicyID>(BrokenFilterReports::kMaxPolicies) * 2; ++n)
        x.Note(n, u"(", false);
    EXPECT_LE(x.GetCount(), BrokenFilterReports::kMaxPolicies);
}

}  // namespace
}  // namespace vl::qv::policy
