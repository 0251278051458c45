/*
 * Pins literal values of the directory vocabulary and checks that class names and object-type
 * numbers map to each other without loss.
 */
#include "common/ds/vl_ds_vocabulary.h"

#include <gtest/gtest.h>

namespace vl::ds {
namespace {

TEST(Vocabulary, ConstantsAndClassMapping) {
    EXPECT_EQ(VLStringWCHAR(DS_DOMAIN_DN_PREFIX), VLStringWCHAR(DS_DN_DOMAIN_COMPONENT_PREFIX));
    EXPECT_EQ(VLStringWCHAR(DS_CRLF), VLStringWCHAR(DS_LINE_BREAK));
    EXPECT_EQ(VLStringWCHAR(DS_OID_EXT_99_1_100), u"1.3.6.1.4.1.32473.99.1.100");
    EXPECT_EQ(VLStringWCHAR(DS_NT4_SEPARATOR).size(), 1u);
    EXPECT_EQ(DSTOOLS_LOG_CATEGORY, 0x8003);
    // Types 1 to 13 must give a non-empty name that leads back to the same number; 0 and 14 lie
    // just outside and give an empty one.
    for (std::int32_t n = 1; n <= 13; ++n) {
        const VLStringWCHAR s = vl::ds_ad::GetClassFromObjectType(n);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(vl::ds_ad::GetObjectTypeFromClass(s), n);
    }
    EXPECT_TRUE(vl::ds_ad::GetClassFromObjectType(0).empty());
    EXPECT_TRUE(vl::ds_ad::GetClassFromObjectType(14).empty());
    EXPECT_EQ(vl::ds_ad::GetObjectTypeFromClass(u"server"), ds_object_class_unknown);
    EXPECT_EQ(vl::ds_ad::GetObjectTypeFromClass(u"domainDNS"), ds_object_class_domain_dns);
}

}  // namespace
}  // namespace vl::ds
