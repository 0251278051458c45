/*
 * Checks in memory, without a directory, how an object record keeps its validity mask, identity
 * kind and deleted flag in step while identifiers are set, emptied or replaced. Each test builds
 * its own records through the setters and reads the result back through the getters, so no state
 * passes between tests. The later tests cover copying, the ordering that sets of records rely on,
 * and the reset of a search request.
 */
#include "common/ds/vl_ds_object_info.h"

#include <gtest/gtest.h>

#include <set>

namespace vl::ds {
namespace {

TEST(ObjectInfo, IdentityKindRule) {
    // A non-primary FDN keeps the GUID identity; emptying the GUID makes the FDN the identity.
    VLDSObjectInfo a;
    a.SetObjectGUID(u"{G}", true);
    a.SetFDN(u"CN=a,DC=x", false);
    EXPECT_EQ(a.GetIdentityKind(), ds_object_id_type_object_guid);
    EXPECT_EQ(a.GetIdentity(), u"{G}");
    a.SetObjectGUID(u"", false);
    EXPECT_EQ(a.GetIdentityKind(), ds_object_id_type_fdn);
    EXPECT_EQ(a.GetValidMask(), ds_object_info_field_fdn);

    // sAMAccountName ranks before userPrincipalName in a recomputation.
    VLDSObjectInfo b;
    // The first identifier becomes the identity even with bPrimary false, so the name set after it
    // does not displace it until RecomputeIdentity ranks both.
    b.SetUserPrincipalName(u"a@x", false);
    b.SetSAMAccountName(u"a", false);
    EXPECT_EQ(b.GetIdentityKind(), ds_object_id_type_user_principal_name);
    EXPECT_TRUE(b.RecomputeIdentity());
    EXPECT_EQ(b.GetIdentityKind(), ds_object_id_type_sam_account_name);

    // A primary setter takes over; a DN must be valid and parsed to count.
    VLDSObjectInfo c;
    c.SetSAMAccountName(u"a", false);
    c.SetObjectSid(u"S-1-5-21-1-2-3-500", true);
    EXPECT_EQ(c.GetIdentityKind(), ds_object_id_type_object_sid);
    c.SetDN(VLDistinguishedName(1), true);
    EXPECT_EQ(c.GetValidMask() & ds_object_info_field_dn, 0u);
    EXPECT_EQ(c.GetIdentityKind(), ds_object_id_type_object_sid);
    c.SetDN(VLDistinguishedName(u"CN=a,DC=x"), false);
    EXPECT_EQ(c.GetIdentityKind(), ds_object_id_type_object_sid);
    // With the SID gone, both the DN and the account name are candidates; the DN wins, which fixes
    // its rank above sAMAccountName.
    c.SetObjectSid(u"", false);
    EXPECT_EQ(c.GetIdentityKind(), ds_object_id_type_dn);
    EXPECT_EQ(c.GetIdentity(), u"CN=a,DC=x");

    VLDSObjectInfo d;
    EXPECT_EQ(d.GetIdentityKind(), 0u);
    EXPECT_TRUE(d.GetIdentity().empty());
    EXPECT_FALSE(d.RecomputeIdentity());
}

TEST(ObjectInfo, DeletedRecords) {
    VLDSObjectInfo x;
    x.SetUserPrincipalName(u"a@x", false);
    EXPECT_TRUE(x.SetSAMAccountType(0x30000000));
    EXPECT_TRUE(x.SetWhenCreated(5));
    EXPECT_TRUE(x.SetManagedBy({u"CN=b", u"CN=a"}));
    EXPECT_TRUE(x.SetOperatingSystem(u""));
    // Naming a last known parent wipes what was set before: the mask held the UPN, account type,
    // creation time and managedBy bits and ends as 0x1000 alone.
    x.SetLastKnownParent(u"OU=Old,DC=x");
    EXPECT_TRUE(x.IsDeleted());
    EXPECT_EQ(x.GetIdentityKind(), 0u);
    EXPECT_TRUE(x.GetIdentity().empty());
    EXPECT_EQ(x.GetValidMask(), ds_object_info_field_last_known_parent);
    EXPECT_TRUE(x.GetManagedBy().empty());
    EXPECT_FALSE(x.SetSAMAccountType(1));
    EXPECT_FALSE(x.SetWhenChanged(1));
    EXPECT_FALSE(x.SetSIDHistory({u"S-1-1"}));
    EXPECT_FALSE(x.SetOperatingSystemVersion(u"10"));
    x.SetUserPrincipalName(u"b@x", true);
    EXPECT_EQ(x.GetValidMask(), ds_object_info_field_last_known_parent);

    // Taking the flag back reopens the setters but brings none of the dropped values back, hence
    // the empty mask.
    x.SetLastKnownParent(u"");
    EXPECT_FALSE(x.IsDeleted());
    EXPECT_EQ(x.GetValidMask(), 0u);
    EXPECT_TRUE(x.SetSAMAccountType(1));
}

TEST(ObjectInfo, FieldSetters) {
    VLDSObjectInfo x;
    x.SetPrimaryGroupID(513);
    EXPECT_NE(x.GetValidMask() & ds_object_info_field_primary_group_id, 0u);
    x.SetPrimaryGroupID(0);
    EXPECT_EQ(x.GetValidMask() & ds_object_info_field_primary_group_id, 0u);

    // Ordering is by character, not by number: at the first difference '1' sorts before '2', so
    // the SID ending in 10 precedes the one ending in 2. The repeated SID is kept twice.
    EXPECT_TRUE(x.SetSIDHistory({u"S-1-5-21-2", u"S-1-5-21-10", u"S-1-5-21-10"}));
    EXPECT_EQ(x.GetSIDHistory(), (VLStringListW{u"S-1-5-21-10", u"S-1-5-21-10", u"S-1-5-21-2"}));
    // An empty list is accepted with true yet sets no bit, so the return value tells refusal on a
    // deleted record, not presence of data.
    EXPECT_TRUE(x.SetManagedBy({}));
    EXPECT_EQ(x.GetValidMask() & ds_object_info_field_managed_by, 0u);
    EXPECT_NE(x.GetValidMask() & ds_object_info_field_sid_history, 0u);

    x.SetObjectClass(u"organizationalUnit");
    EXPECT_EQ(x.GetObjectType(), ds_object_class_organizational_unit);
    EXPECT_TRUE(x.IsContainer());
    x.SetObjectClass(u"User");  // exact names only
    EXPECT_EQ(x.GetObjectType(), ds_object_class_unknown);
    EXPECT_FALSE(x.IsContainer());
    x.SetObjectClass(u"");
    EXPECT_EQ(x.GetValidMask() & ds_object_info_field_object_class, 0u);
}

TEST(ObjectInfo, CopyToAndBasicInfo) {
    VLDSObjectInfo x;
    x.SetObjectSid(u"S-1-5-21-1", false);
    x.SetFDN(u"CN=a,DC=x", true);
    x.SetObjectSid(u"", false);  // clears bit 0x20 (the text is emptied too)
    x.SetObjectClass(u"group");
    VLDSObjectInfo y;
    y.SetSAMAccountName(u"old", true);
    x.CopyTo(y);
    EXPECT_EQ(y.GetValidMask(), x.GetValidMask());
    EXPECT_EQ(y.GetIdentityKind(), ds_object_id_type_fdn);
    EXPECT_TRUE(y.GetObjectSid().empty());
    EXPECT_TRUE(y.GetSAMAccountName().empty());
    EXPECT_EQ(y.GetObjectType(), ds_object_class_group);

    VLDSObjectInfo z;
    EXPECT_FALSE(z.SetBasicInfo(u"{G}", u"", u"user"));
    EXPECT_EQ(z.GetValidMask(), 0u);
    EXPECT_TRUE(z.SetBasicInfo(u"{G}", u"CN=a,DC=x", u"user"));
    EXPECT_EQ(z.GetIdentityKind(), ds_object_id_type_fdn);
    EXPECT_EQ(z.GetValidMask(), ds_object_info_field_fdn | ds_object_info_field_object_guid |
                                    ds_object_info_field_object_class);
}

TEST(ObjectInfo, CompareIdentity) {
    VLDSObjectInfo a, b, c, d;
    a.SetFDN(u"CN=A,DC=X", true);
    b.SetFDN(u"cn=a,dc=x", true);
    c.SetObjectGUID(u"{1}", true);
    // A DN is kind 1, so d sorts ahead of a (kind 2) although its text begins with z: texts are
    // compared only within one kind.
    d.SetDN(VLDistinguishedName(u"CN=z,DC=x"), true);
    EXPECT_EQ(a.CompareIdentity(b), 0);
    EXPECT_LT(a.CompareIdentity(c), 0);  // kind 2 before kind 5
    EXPECT_LT(d.CompareIdentity(a), 0);
    // a and b differ only in letter case and compare as equal, so the set keeps one of them: four
    // records, three entries.
    const std::set<VLDSObjectInfo> xSet{a, b, c, d};
    EXPECT_EQ(xSet.size(), 3u);
}

TEST(SearchRequest, ClearResets) {
    VLDSSearchRequest r;
    r.m_sLDAPFilter = u"(cn=*)";
    r.m_nBatchSize = 100;
    r.m_xObjectInfoRows.emplace_back();
    r.m_bTopLevel = true;
    r.Clear();
    EXPECT_TRUE(r.m_sLDAPFilter.empty());
    // Back to the member default of 0, not to the 100 that stands in for a caller's 0.
    EXPECT_EQ(r.m_nBatchSize, 0u);
    EXPECT_TRUE(r.m_xObjectInfoRows.empty());
    EXPECT_FALSE(r.m_bTopLevel);
    EXPECT_EQ(r.m_pxSearchBase, nullptr);
}

}  // namespace
}  // namespace vl::ds
